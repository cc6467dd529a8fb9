// The multi-operation page and its hand-started operations.
//
// GET /multi_ui renders the page: the allowed servers, the repositories,
// the databases of the chosen server and its backup dates. The POST routes
// restore the backups of one date (/restore_all, /restore_selected) or one
// backup into another database (/restore_to_target, in a job slot), dump,
// list and restore roles, copy roles between two servers, and delete one
// backup file. The migration workers carry the roles over after a migration
// that was asked to.
//
// The restore and migration pipelines are reached through the slots below,
// which web/app.cpp points at the pipelines; an unset slot makes the worker
// report in the status record that the operation is not available.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "pipelines/migration.hpp"
#include "web/operations/backup_routes.hpp"

namespace quorvane::web {
class Router;
class Request;
}  // namespace quorvane::web

namespace quorvane::web::operations {

// ---- Slots of the neighbouring pipelines ----

// run_restore_all(date, user, source, target, repository, databases, email, gotify)
using RunRestoreAll = std::function<void(const std::string&, const std::string&, std::optional<std::int64_t>,
                                         std::optional<std::int64_t>, std::optional<std::int64_t>,
                                         std::optional<std::vector<std::string>>, bool, bool)>;
// run_restore(db, file, user, server, repository, target_db, source_server, email, gotify):
// true when the restore gave its result.
using RunRestore = std::function<bool(const std::string&, const std::string&, const std::string&,
                                      std::optional<std::int64_t>, std::optional<std::int64_t>, const std::string&,
                                      std::optional<std::int64_t>, bool, bool)>;
// run_migration(sid, source_db, tid, target_db, replace, user, email, gotify,
// include_roles): how the run ended (the run carries the roles before the
// data).
using RunMigration = std::function<pipelines::MigrationOutcome(std::int64_t, const std::string&, std::int64_t, const std::string&, bool,
                                        const std::string&, bool, bool, bool)>;
// run_migration_serial(sid, databases, tid, replace, user, email, gotify,
// include_roles): completed only when every database was migrated.
using RunMigrationSerial = std::function<pipelines::MigrationOutcome(std::int64_t, const std::vector<std::string>&, std::int64_t, bool,
                                              const std::string&, bool, bool, bool)>;
// _enforce_restore_same_server(source, target, lang): the id to restore
// onto; throws core::InvalidValueError with the user's message.
using EnforceSameServer = std::function<std::optional<std::int64_t>(
    const std::optional<std::string>&, const std::optional<std::string>&, const std::optional<std::string>&)>;

struct OperationSlots {
  RunRestoreAll run_restore_all;
  RunRestore run_restore;
  RunMigration run_migration;
  RunMigrationSerial run_migration_serial;
  EnforceSameServer enforce_restore_same_server;  // unset: the built-in rule below
};
void set_operation_slots(OperationSlots slots);
OperationSlots operation_slots();

// The same-server rule of restores: digits read as ids; no target gives the
// source, no source the target; two different ids throw
// core::InvalidValueError with the translated message.
std::optional<std::int64_t> enforce_restore_same_server(const std::optional<std::string>& source,
                                                        const std::optional<std::string>& target,
                                                        const std::optional<std::string>& lang = std::nullopt);

// ---- Request helpers ----

// Only the "X-Requested-With" test (the restore refusals).
bool is_xhr(const Request& request);
// The databases a request names one to a field (the field `database`, sent
// once per name, as the pages send them), each read whole: never trimmed or
// split. Empty fields name nothing and are left out; nothing when the
// request sends no such field.
std::optional<std::vector<std::string>> database_fields(const Request& request);

// An older caller's comma text of database names, read against `known`, the
// databases the request can mean. It is read as the whole text when that is
// exactly one of them, else as its comma pieces when each is exactly one of
// them (no piece trimmed); with neither reading, or both, it is not read.
struct CommaDatabaseList {
  bool read = false;
  std::vector<std::string> names;    // the one reading, when `read`
  bool ambiguous = false;            // both readings hold
  std::vector<std::string> unknown;  // the first pieces (six at most) that are none of `known`
};
CommaDatabaseList read_comma_databases(const std::string& text, const std::vector<std::string>& known);

// The refusal of a comma text that was not read: what it cannot mean, and
// how to send the names instead. `of_date` tells whether `known` were the
// databases with a backup of one date, else the databases of one server.
std::string comma_list_refusal(const std::string& lang, const std::string& text, const CommaDatabaseList& list,
                               bool of_date);
// A YYYY-MM-DD text that names a real calendar day.
bool is_valid_date_text(const std::string& text);

// ---- Role transfer and migration workers ----

// (true, warnings) or (false, failure text); never throws.
std::pair<bool, std::variant<std::vector<std::string>, std::string>> migrate_roles_internal(
    std::int64_t source_server_id, std::int64_t target_server_id, const std::string& user = "system");

struct MigrationWork {
  std::int64_t sid = 0;
  std::int64_t tid = 0;
  std::string source_db;
  std::string target_db_name;
  std::vector<std::string> databases_list;
  bool replace_if_exists = false;
  std::string user = "system";
  bool send_email_report = true;
  bool send_gotify_report = false;
  bool include_roles = false;
};
// The run's outcome (failed when the run is not wired in).
pipelines::MigrationOutcome run_then_roles(const MigrationWork& work);
pipelines::MigrationOutcome run_serial_then_roles(const MigrationWork& work);

void register_multi_routes(Router& router);

}  // namespace quorvane::web::operations
