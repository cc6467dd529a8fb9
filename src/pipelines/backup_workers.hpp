// Job bodies of the manual operations: the backup of one database, the
// backup of a server's databases, the restore into another database and the
// migrations.
//
// Each body runs on its own thread, holds the job slot its starter took and
// releases it once, in every outcome, with "ok", "error" or "cancelled".
// Nothing thrown inside a body leaves its thread: it is logged and the job
// released as failed.
//
// The restore, the migrations and the roles dump are reached through seams
// that their own modules fill at start-up; an empty seam means the
// operation is not available yet.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "pipelines/migration.hpp"

namespace quorvane::pipelines {

struct SingleBackupJob {
  std::string db;
  std::string job_id;
  std::optional<long long> server_id;
  std::string user;
  // Without server_id: the active server as the request found it stored,
  // whose backup the run is (see BackupArgs). The repository the request
  // resolved.
  std::optional<long long> active_server_id = std::nullopt;
  std::optional<long long> repository_id = std::nullopt;
};

struct ServerBackupJob {
  std::vector<std::string> databases;
  long long server_id = 0;
  std::string server_id_text;
  std::string server_name;
  std::optional<std::string> repository_id;
  std::string user;
  std::string job_id;
  bool send_email_report = true;
  bool send_gotify_report = false;
  bool include_roles_backup = false;
};

struct RestoreArgs {
  std::string database;
  std::string file_name;
  std::string user = "system";
  std::optional<long long> server_id;
  std::optional<long long> repository_id;
  std::optional<std::string> target_db;
  std::optional<long long> source_server_id;
  // What "the active server" and "the active repository" named when the
  // request came (see RestoreOptions).
  std::optional<long long> active_server_id;
  std::optional<long long> active_repository_id;
  bool send_email_report = true;
  bool send_gotify_report = false;
  std::function<void()> on_started;  // RestoreOptions::on_started
};

struct RestoreJob {
  RestoreArgs args;
  std::string job_id;
};

struct MigrationArgs {
  long long source_server_id = 0;
  std::string source_db;
  long long target_server_id = 0;
  std::string target_db_name;
  bool replace_if_exists = false;
  bool include_roles = false;
  std::string user;
  bool send_email_report = true;
  bool send_gotify_report = false;
};

struct MigrationJob {
  MigrationArgs args;
  std::string job_id;
};

struct SerialMigrationArgs {
  long long source_server_id = 0;
  std::vector<std::string> databases;
  long long target_server_id = 0;
  bool replace_if_exists = false;
  bool include_roles = false;
  std::string user;
  bool send_email_report = true;
  bool send_gotify_report = false;
};

struct SerialMigrationJob {
  SerialMigrationArgs args;
  std::string job_id;
};

// The restore result record, or nothing when the restore failed.
using RunRestoreFn = std::function<std::optional<core::json>(const RestoreArgs&)>;
// {path, warnings, engine} of the roles dump, or nothing.
using DumpRolesFn = std::function<std::optional<core::json>(long long, const std::optional<long long>&)>;
// The migration workers give the run's outcome.
using MigrationWorkerFn = std::function<MigrationOutcome(const MigrationArgs&)>;
using SerialMigrationWorkerFn = std::function<MigrationOutcome(const SerialMigrationArgs&)>;

// ---- Seams ----

void set_run_restore(RunRestoreFn fn);
RunRestoreFn run_restore_seam();
void set_dump_roles(DumpRolesFn fn);
void set_migration_workers(MigrationWorkerFn single, SerialMigrationWorkerFn serial);
MigrationWorkerFn run_then_roles_seam();
SerialMigrationWorkerFn run_serial_then_roles_seam();

// ---- Job bodies ----

void run_single_backup(const SingleBackupJob& job);
void run_all(const ServerBackupJob& job);
// Runs the restore and releases the job: "ok" only when the restore gave a
// result, "cancelled" after a stop, else "error".
void run_restore_job(const RestoreJob& job);

// Run a migration (one database, or a series) as the job `job_id` and
// release the job: "ok" when every database came over, "cancelled" after a
// stop, else "error".
void run_migration_job(const MigrationJob& job);
void run_serial_migration_job(const SerialMigrationJob& job);

// Starts `body` on a detached thread. False when the thread cannot start.
bool start_detached(std::function<void()> body);

namespace detail {
// Tests: runs on each thread start_detached starts, before its body (a
// settings change that lands between a request and its run); unset: none.
void set_worker_start_hook(std::function<void()> hook);
}  // namespace detail

}  // namespace quorvane::pipelines
