// Role dumps: the logins and roles of a database server as a script file.
//
// A dump lies in ROOT/roles/<YYYY-MM-DD>/<label>/roles_<label>_<stamp>.sql
// (the record of the server it was made of under ROOT/roles/.servers),
// where ROOT is the repository's path, else the runtime setting backup_dir,
// else BACKUP_DIR. PostgreSQL dumps come from pg_dumpall --roles-only (the
// client chosen for the server's version; the password only in the child's
// environment), SQL Server dumps from the adapter's script. The files hold
// password hashes: they are written 0600. A restore accepts only a
// "roles_*.sql" file that, links resolved, lies inside one of the roles
// folders of the backup folder and of the registered repositories.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "repo/record_id.hpp"

namespace quorvane::pipelines {

struct RoleDumpResult {
  std::string path;
  std::vector<std::string> warnings;
  std::string engine;
};

struct RoleRestoreResult {
  bool ok = true;
  std::vector<std::string> warnings;
  std::string engine;
};

// Dumps the roles of a registered server (or, without an id, of the
// application's configured database server). Nothing when no dump was
// taken (an engine without role dumps, an empty file). Every failure is
// logged and thrown again. The partial NAME.part is on the staging list of
// the thread's job (jobs::roles_part_staging_entry) while it is written,
// and is removed when the dump fails; a dump made outside a job runs as a
// job of its own ("roles_dump", holding no slot, its end its message), so
// that a console killed meanwhile removes the partial file when it starts.
std::optional<RoleDumpResult> dump_roles(const repo::RecordId& server_id = {},
                                         const repo::RecordId& repository_id = {});
// The checked real path of a role dump file; throws core::InvalidValueError
// with the user's message.
std::string checked_roles_file(const std::string& roles_file_path);
// Applies a dump to a server (without an id: the application's server).
// Throws on every failure, after logging it.
RoleRestoreResult restore_roles(const std::string& roles_file_path, const repo::RecordId& target_server_id = {});
// The roles of one registered server carried over to another: a dump of the
// source applied to the target, audited "roles_migrate" through `audit`.
struct RolesTransfer {
  enum class Failure { none, engines_differ, no_dump, restore_failed, error };
  bool ok = false;
  Failure failure = Failure::none;
  std::vector<std::string> warnings;  // of the dump and the restore
  std::string error;                  // the text to show when not ok
};
using RolesAuditFn =
    std::function<void(const std::string& action, const std::string& details, bool success)>;
// Two different engines are refused before anything is dumped. Never throws.
RolesTransfer migrate_roles(long long source_server_id, long long target_server_id, const RolesAuditFn& audit);

// The registered server a dump was made of, as the record written with it
// says (ROOT/roles/.servers/<date>/<label>/NAME.json, {"server_id": id,
// "file": NAME}); nothing for a
// dump without one (made of the application's server, or before the
// records were written), whose server cannot be proven: server names are
// no proof, two records may share one. Never throws.
std::optional<std::int64_t> role_dump_server(const std::string& dump_path);

// The folder name (<label>) that the dumps of a registered server go to.
std::string role_dump_label(const repo::RecordId& server_id);

// Every dump under ROOT/roles, newest first: {path, filename, date,
// server_name, size}. Never throws.
core::json list_role_dumps(const repo::RecordId& repository_id = {});

namespace detail {

// Runs pg_dumpall and psql of the role dumps and restores: the argument
// vector, the child's whole environment and its time limit
// (db_engines::run_client unless a test records the calls; an empty function
// puts it back).
using RolesClientRunner = std::function<core::RunResult(const std::vector<std::string>& argv,
                                                        const std::map<std::string, std::string>& env,
                                                        std::chrono::milliseconds limit)>;
void set_roles_client_runner(RolesClientRunner runner);
// The clock of the dump names and the wait for the next second when a name
// is taken (nullptr and an empty function put the real ones back).
using RolesSleep = std::function<void(std::chrono::milliseconds)>;
void set_roles_clock(const core::Clock* clock, RolesSleep sleep = {});

}  // namespace detail

}  // namespace quorvane::pipelines
