// Plan run steps: one database's backup, one server's group of databases,
// the parallel dispatch of groups, the test-restore progress reporter and
// the roles dumps after a backup run.
//
// The steps of one backup run share one BackupRunState: its counters are
// read and written only under `results_lock`, which is always taken before
// the job registry's own lock (inside touch_job), never the reverse.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "plans/plan_run.hpp"

namespace quorvane::plans::detail {

struct BackupRunState {
  std::string job_id;
  std::string plan_name;
  std::string user;
  RepoId primary_repo;
  std::vector<RepoId> extra_repos;
  long long total = 0;
  std::mutex results_lock;
  // Written under results_lock; the progress callback reads them without
  // it, hence atomics.
  std::atomic<long long> n{0};
  std::atomic<long long> ok{0};
  std::atomic<long long> errors{0};
  // Databases started so far (under results_lock): the servers' groups run
  // side by side, so each start takes its own position from here.
  long long started = 0;
};

// ---- Functions ----

// The real services this module can reach; the plan run adds the rest.
PlanRunServices default_step_services();

// The lock of the plan keys of the task status (plan_id, plan_name): the
// start writes them and the clean-up compares and removes them under it.
std::mutex& plan_status_mutex();

// The engine of a registered server (trimmed, lower case, "postgres" when
// unset), or none when the server is unknown or no id is given.
std::optional<std::string> server_engine_type(ServerId server_id, const PlanRunServices& services);

// The label of a server for messages: its name, else the translated
// "Default server" for no id.
std::string server_label(ServerId sid, const PlanRunServices& services);

// Backs up one database and copies it to the extra repositories. Never
// throws for a failed database.
core::json backup_one_db(BackupRunState& state, const PlanRunServices& services, ServerId sid, const std::string& db);

// Backs up the databases of one server in order; stops before the next
// database on a cancel request. An error escaping one database's step
// becomes that database's ERROR result.
std::vector<core::json> backup_server_group(BackupRunState& state, const PlanRunServices& services, ServerId sid,
                                            const std::vector<std::string>& dbs);

// Runs the groups on `workers` threads; results in group order. A group
// that yields nothing gives an ERROR result per database.
std::vector<std::vector<core::json>> run_server_groups(
    BackupRunState& state, const PlanRunServices& services,
    const std::vector<std::pair<ServerId, std::vector<std::string>>>& groups, int workers);

// The progress reporter of one database of a test-restore run.
ProgressCallback make_db_progress(const std::string& job_id, long long total, long long idx, const std::string& db);

// Roles dumps of the distinct PostgreSQL servers of the pairs (ascending
// ids), lines into the task status log.
void dump_roles_for_plan(const std::vector<DbPair>& pairs, RepoId primary_repo, const PlanRunServices& services);

// The backup result record of a database the step could not back up.
core::json backup_error_record(const std::string& db, ServerId sid, RepoId repo, const std::string& info);

}  // namespace quorvane::plans::detail
