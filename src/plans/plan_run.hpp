// Plan runs: the body of one run of a backup plan and the services it uses.
//
// `execute_plan_internal` (plan_start.hpp) prepares a PlanRunContext and runs
// `run_plan` on a thread of its own. The body works in one of two modes:
// backup mode backs every (server, database) pair up into the plan's primary
// repository and copies it to the others, servers in parallel; test-restore
// mode restores each database's chosen backup into a scratch database on a
// test server. Either way it ends with the completion: the plan leaves the
// running set, its job is released, `last_run_at` is stamped and, five
// seconds later, the plan's keys leave the task status.
//
// Everything the run reaches outside the plans module (the backup pipeline,
// reports, notifications, roles dump, server lookups, the catalogue) goes
// through one PlanRunServices value, so that tests drive runs with fakes.
// Services whose owners are not part of this build fail clearly with
// "... is not available in this build".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "db_engines/base.hpp"

namespace quorvane::plans {

using ServerId = std::optional<long long>;
using RepoId = std::optional<long long>;

// One database of a run.
struct DbPair {
  ServerId server_id;
  std::string db;
  bool operator==(const DbPair&) const = default;
};

// Progress of one database: a percentage (may be missing or fractional) and
// a message.
using ProgressCallback = std::function<void(std::optional<double> pct, const std::string& message)>;
using CancelCheck = std::function<bool()>;

// The arguments of one backup by the pipeline.
struct BackupRequest {
  std::string db;
  std::string user;
  ServerId server_id;
  RepoId repository_id;
  bool send_email_report = false;
  bool batch_mode = true;
  std::function<void(int pct, const std::string& message)> progress_callback;
  std::string job_id;
};

// The arguments of one single-database test restore.
struct TestRestoreRequest {
  std::string db;
  ServerId source_server_id;
  RepoId repo_id;
  ServerId target_server_id;
  std::string suffix;
  bool cleanup = true;
  std::string backup_selection = "latest";
  std::optional<std::string> backup_point;
  ProgressCallback progress_callback;
  CancelCheck cancel_check;
  // The job the run belongs to (empty: the calling thread's): its work
  // folder is on that job's staging list.
  std::string job_id;
};

// A SQL Server test target (the engine adapter behind a small interface).
class TestTargetAdapter {
 public:
  virtual ~TestTargetAdapter() = default;
  // (ok, message) of a quick connection test.
  virtual std::pair<bool, std::string> test_connection() = 0;
  // Each throws on failure.
  virtual void drop_database(const std::string& name) = 0;
  virtual void create_database(const std::string& name) = 0;
  virtual void execute_sql_file(const std::string& name, const std::string& sql_path,
                                const std::function<void(std::optional<double>, const std::string&)>& progress,
                                const CancelCheck& cancel_check) = 0;
  // Tables and rows of `name` measured over the target's own connection
  // ({tables, rows, rows_approx, detail}, errors in detail); nothing when
  // the target has no measure of its own.
  virtual std::optional<core::json> inventory(const std::string&) { return std::nullopt; }
  // The identity of database `name` as the staging list records it
  // (jobs::read_database_identity); nothing when there is none of that
  // name. Throws on failure.
  virtual std::optional<std::string> database_identity(const std::string& name) = 0;
};

// The options of a report producer call (lang, elapsed, plan_name, ...).
using ReportOptions = core::json;

// The report was written, the e-mail asked for was not sent (the reason).
class ReportEmailNotSent : public core::RuntimeFailure {
 public:
  using core::RuntimeFailure::RuntimeFailure;
};

// The report was written, its e-mail sent or not asked, and the Gotify
// message asked for was not sent (the reason).
class ReportGotifyNotSent : public core::RuntimeFailure {
 public:
  using core::RuntimeFailure::RuntimeFailure;
};

struct PlanRunServices;
using TestRestoreFunction = std::function<core::json(const TestRestoreRequest&, const PlanRunServices&)>;

struct PlanRunServices {
  // Backup pipeline: one database; a result record, never throws for a
  // failed backup.
  std::function<core::json(const BackupRequest&)> run_backup;
  // The single-database test restore (test_restore.hpp by default).
  TestRestoreFunction run_test_restore_single;
  // Report producers (may throw; the run logs and goes on). A report that
  // was written but whose e-mail was not sent throws ReportEmailNotSent;
  // one whose Gotify message alone was not sent, ReportGotifyNotSent.
  std::function<void(const core::json& results, const std::string& user, const ReportOptions& options)>
      finalize_test_restore_report;
  std::function<void(const core::json& results, const std::string& user, const ReportOptions& options)>
      finalize_backup_batch_report;
  std::function<std::string()> get_report_language;
  // Notifications.
  std::function<bool(const std::string& title, const std::string& message, const core::json& priority)>
      send_gotify_notification;
  std::function<bool(const std::string& level, const std::string& summary, const std::vector<core::json>& items)>
      send_webhook_alert;
  // Roles dump of one server into the repository: {path, warnings, engine}
  // or null; throws on failure.
  std::function<core::json(ServerId server_id, RepoId repository_id)> dump_roles;
  // Server records.
  std::function<std::optional<db_engines::ServerCredentials>(long long server_id)> get_server_credentials;
  std::function<std::optional<std::string>(long long server_id)> get_server_name;
  // Copies a finished backup file of the primary repository into another
  // repository for job `job_id` and returns the name it got there (the
  // first free one, never replacing a backup); throws on failure.
  std::function<std::string(ServerId sid, const std::string& db, const std::string& file, RepoId primary_repo,
                            RepoId destination_repo, const std::string& job_id)>
      copy_backup_to_repository;
  std::function<std::optional<std::string>(RepoId repository_id)> get_repository_name;
  // Background cache refreshes after a backup run, and per copied file.
  std::function<void()> refresh_caches;
  std::function<void(const std::string& db, ServerId sid, RepoId repository_id)> update_charts_cache;
  // The job limit.
  std::function<int()> max_concurrent_jobs;
  // Stamps backup_plans.last_run_at with the UTC end of the run (whole
  // seconds). Throws on failure (the run logs it).
  std::function<void(int plan_id)> stamp_last_run;
  // Catalogue: databases of a server (whole-server plans), backups of a
  // database (names, newest first), the choice of one.
  std::function<std::vector<std::string>(long long server_id)> list_databases_on_server;
  std::function<std::vector<std::string>(const std::string& db, ServerId server_id, RepoId repository_id)>
      list_backups;
  std::function<std::optional<std::string>(const std::vector<std::string>& backups, const std::string& selection,
                                           const std::optional<std::string>& point)>
      pick_backup_for_restore;
  // Table and row counts of a database: {tables, rows, detail}.
  std::function<core::json(const std::string& engine, const db_engines::ServerCredentials& creds,
                           const std::string& db, TestTargetAdapter* mssql_adapter)>
      collect_database_inventory;
  // A SQL Server test target for the credentials.
  std::function<std::unique_ptr<TestTargetAdapter>(const db_engines::ServerCredentials& creds)> make_mssql_target;
  // The psql program for a test server.
  std::function<std::string(const db_engines::ServerCredentials& creds, ServerId server_id)> psql_executable;
  // The delay of the status clean-up after a run (5 s).
  std::chrono::milliseconds clear_plan_delay{5000};
};

// The services of this build (the real ones where they exist).
PlanRunServices default_plan_run_services();
// The process's services, used by the runs started from now on.
PlanRunServices plan_run_services();
void set_plan_run_services(PlanRunServices services);
// Back to default_plan_run_services() (tests).
void reset_plan_run_services();

// Everything one run works on, fixed before its thread starts.
struct PlanRunContext {
  int plan_id = 0;
  std::string plan_name;
  std::string user;
  std::string job_id;
  std::vector<DbPair> db_pairs;
  std::vector<RepoId> repositories_for_plan{std::nullopt};
  ServerId server_id;
  RepoId repository_id;
  bool send_email_report = true;
  bool send_gotify_report = false;
  bool include_roles_backup = false;
  std::string schedule_type = "manual";
  std::string plan_mode = "backup";
  std::string test_db_suffix = "_test";
  bool test_cleanup = true;
  std::string test_backup_selection = "latest";
  std::optional<std::string> test_backup_point;
  std::map<std::string, long long> test_target_servers_map;
};

// ---- Functions ----

// The body of one run: the mode, then the completion. Never throws.
void run_plan(const PlanRunContext& ctx, const PlanRunServices& services);

// Percentages of a run, in double precision, truncated toward zero.
// finished / total * 100 (`when_empty` for a total of 0).
long long plan_progress(long long finished, long long total, long long when_empty);
// The item percentage: missing or zero gives 0, a fraction is cut, then
// bounded to 0..100.
int item_percent(std::optional<double> pct);
// ((base + item / 100) / total) * 100, or the item when total is 0.
long long overall_percent(long long base, int item, long long total);

// The test-restore target for a source server: the map's entry for the
// source engine, else "__default__"; none for an empty map.
std::optional<long long> test_target_server_for_source(ServerId source_server_id,
                                                       const std::map<std::string, long long>& target_map,
                                                       const PlanRunServices& services);

// Removes task status plan_id and plan_name when plan_id still names the
// plan (one locked step).
void clear_plan_id_now(int plan_id);

// Waits until the status clean-ups started by ended runs have finished
// (tests; shutdown).
void wait_for_plan_cleanups();

}  // namespace quorvane::plans
