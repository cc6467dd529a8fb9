// Jobs within a user's rights.
//
// Every job a request starts records who started it and the servers and
// databases it acts on; the listings of jobs and the stop requests of a user
// limited to some servers or databases keep to the jobs within those rights
// (auth::can_access_job), and the shared status record shows such a user
// only what its own jobs wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "jobs/job_registry.hpp"

namespace quorvane::web {
class Request;
}  // namespace quorvane::web

namespace quorvane::web::operations {

// ---- Functions ----

// `fields` (for jobs::acquire_job) with started_by, the signed-in user, and
// scope: `server_id` (the default server when none is given) with
// `databases` (none: the whole server).
core::json job_fields(const Request& request, core::json fields, std::optional<std::int64_t> server_id,
                      const std::vector<std::string>& databases = {});

// The server a run that a request starts acts on: `given` (a positive id),
// else the active server as stored now, whichever console stored it; nothing
// when none is selected or the stored one names no record (deleted since,
// or never a server's id). A route resolves it once, before it checks
// rights, and hands that id to the run's scope, its claim and the run
// itself, as the server the run names: the run connects with that record's
// address, login and engine, and is labelled, recorded and filed (its
// repository folder) as that server's. A run never falls back to the
// application database's own connection.
std::optional<std::int64_t> resolve_run_server(std::optional<long long> given);

// The same for a page that lists a server's databases or backups: the
// settings as this console follows them (looked at every few seconds), not
// a fresh look at the store for every view.
std::optional<std::int64_t> resolve_listed_server();

// The refusal of a request whose run needs the active server while none is
// set ("No server selected.", in the session's language).
std::string no_server_message(const Request& request);

// The repository the same way: `given`, else the active repository as stored
// now (nothing when there is none).
std::optional<std::int64_t> resolve_run_repository(std::optional<long long> given);

// jobs::job_scope of `server_id`, the default server when none is given.
core::json server_scope(std::optional<std::int64_t> server_id, const std::vector<std::string>& databases = {});

// The same with a scope already built (jobs::job_scope, merge_job_scopes).
core::json job_fields_with_scope(const Request& request, core::json fields, const core::json& scope);

// The jobs the request's user may see and stop: unset (every job) for
// administrators and users without server or database limits.
jobs::JobFilter visible_jobs(const Request& request);

// Whether the user may see the job of `record`.
bool may_see_job(const Request& request, const core::json& record);

// A copy of the shared status record as the user may read it: whole for
// those who see every job; for a limited user the keys other operations
// write (message, progress, log, names of servers, databases and plans ...)
// come from the newest running job they may see, or are blank.
core::json visible_task_status(const Request& request);

}  // namespace quorvane::web::operations
