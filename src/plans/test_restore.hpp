// Single-database test restore: a backup restored into a scratch database.
//
// One call picks the chosen backup of one source database, restores it
// into "<db><suffix>" on a test server, counts the scratch database's
// tables and rows, drops it again when asked and returns one result record
// {db, target_db, file, status ("OK", "ERROR", "NO_BACKUP"), detail, and
// elapsed, cleaned_up, tables, rows as the outcome has them}.
//
// A PostgreSQL target is reached only through psql children started from an
// argument vector with the test server's own password in their environment;
// a SQL Server target through a TestTargetAdapter; other engines are
// refused. Before anything is dropped the scratch name must be valid, differ
// from the source database and not be a protected database. With `cleanup`
// set, a scratch database once created is dropped on every road (a
// cancellation included, after the import child has stopped). Work files
// live in a private folder under the staging root, removed on every road.
// A script carrying psql meta-commands other than \connect, \restrict and
// \unrestrict is refused before the import.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json.hpp"
#include "pipelines/psql_script_run.hpp"
#include "plans/plan_run.hpp"

namespace quorvane::db_engines {
class MssqlAdapter;
}

namespace quorvane::plans {

// ---- Functions ----

core::json run_test_restore_single(const TestRestoreRequest& request, const PlanRunServices& services);

// The first psql meta-command of `script` (outside quotes, comments and COPY
// data) that is not \connect, \restrict or \unrestrict, as written
// ("\!"); nothing when the script has none.
std::optional<std::string> find_disallowed_psql_meta_command(std::string_view script);
// The same over a file, read in chunks. Throws core::OsError when it cannot
// be read.
std::optional<std::string> find_disallowed_psql_meta_command_in_file(const std::string& path);

// Tables and estimated rows of the scratch database, measured by its own
// engine's catalogue: PostgreSQL directly, SQL Server over `mssql_adapter`
// when given, MySQL through the report inventory; an unknown engine gives
// detail "unsupported engine: <engine>". Never throws.
core::json collect_test_database_inventory(const std::string& engine, const db_engines::ServerCredentials& creds,
                                           const std::string& db, TestTargetAdapter* mssql_adapter);

// The SQL Server test target over the engine adapter for `creds`: its
// connection test (quick), drop, create, script import (USE statements
// skipped) and inventory. Throws when the build has no SQL Server adapter.
std::unique_ptr<TestTargetAdapter> make_mssql_test_target(const db_engines::ServerCredentials& creds);
// The same over a given adapter (one with its own ODBC seam, in tests).
std::unique_ptr<TestTargetAdapter> make_mssql_test_target(std::unique_ptr<db_engines::MssqlAdapter> adapter);

// The psql child commands against one test server.
class PsqlTarget {
 public:
  // `label` names the server in a failure (its name and address).
  PsqlTarget(std::string psql, const db_engines::ServerCredentials& creds, std::string label = {});

  struct Captured {
    int exit_code = 0;
    std::string out;
    std::string err;
  };
  // "-c SELECT 1" on "postgres" (15 s). Throws on a time-out.
  Captured probe();
  // Ends the target's connections (status ignored), drops and creates it.
  // Throws on a failed drop/create or a time-out.
  void prepare(const std::string& target_db);
  // Imports `sql_path` with ON_ERROR_STOP, polling `cancel_check` every
  // `poll`; on a cancel: TERM, up to 5 s, KILL, then psql's server session
  // is ended too (its statement cancelled, the session terminated and
  // awaited), then BackupCancelled; so is the session of a psql ended by a
  // signal. The server is watched meanwhile: one gone silent ends psql the
  // same way and the import throws core::RuntimeFailure naming the server.
  // Returns (exit status, last 4000 bytes of the error output). The error
  // file `err_path` is removed on every road.
  std::pair<int, std::string> import(const std::string& target_db, const std::string& sql_path,
                                     const std::string& err_path, const CancelCheck& cancel_check,
                                     std::chrono::milliseconds poll = std::chrono::milliseconds(200));
  // The same with the script pulled from `reader` (an archive's stream).
  // A read error of `reader` ends psql and is raised once it has ended.
  std::pair<int, std::string> import(const std::string& target_db, pipelines::PsqlScriptFeed::Reader reader,
                                     const std::string& err_path, const CancelCheck& cancel_check,
                                     std::chrono::milliseconds poll = std::chrono::milliseconds(200));
  // Drop (with the connections ended first when `terminate_first`).
  // Returns true when the drop exited 0. Throws on a time-out.
  bool drop(const std::string& target_db, bool terminate_first);
  // The last import's psql was ended before its end and its server session
  // could not be ended after it (it may still be at work).
  bool session_left() const { return session_left_; }

 private:
  std::pair<int, std::string> import_fed(
      const std::string& target_db,
      const std::function<std::unique_ptr<pipelines::PsqlScriptFeed>(core::Process&)>& make_feed,
      const std::string& err_path, const CancelCheck& cancel_check, std::chrono::milliseconds poll);
  Captured run(const std::string& database, const std::vector<std::string>& extra, std::chrono::milliseconds limit,
               const char* what);
  std::string psql_;
  db_engines::ServerCredentials creds_;
  std::string label_;
  std::string user_, host_, port_;
  std::map<std::string, std::string> env_;
  bool session_left_ = false;
};

}  // namespace quorvane::plans
