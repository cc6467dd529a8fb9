// Manual backup, restore and migration requests.
//
// POST /backup (one database), /backup_server (several or all databases of
// one server), /restore, /migrate_database and /migrate_databases. Each view
// checks the sign-in, the backup/restore section and the server and
// database rights, writes its audit entries, stores the session language in
// the task status, takes a job slot where the operation has one, and starts
// the operation on a new thread; it answers at once.
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"

namespace quorvane::web {
class Request;
class Router;
struct Response;
}  // namespace quorvane::web

namespace quorvane::web::operations {

// Sets the views of backup, backup_server, restore, migrate_database and
// migrate_databases.
void register_backup_routes(Router& router);

// ---- Views ----

Response backup(Request& request);
Response backup_server(Request& request);
Response restore(Request& request);
Response migrate_database(Request& request);
Response migrate_databases(Request& request);

// ---- Helpers ----

// "X-Requested-With: XMLHttpRequest" or an Accept header naming
// application/json.
bool is_scripted_caller(const Request& request);

// "backup-<db>-<ns>" cut to fit the job table's 96 characters (the
// database part gives way).
std::string backup_job_id(const std::string& db, long long nanos);

}  // namespace quorvane::web::operations
