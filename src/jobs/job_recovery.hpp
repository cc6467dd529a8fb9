// Job recovery at start-up: closes the jobs an earlier process left running,
// writes partial test-restore reports for them, and reloads the newest
// finished jobs into the recent list.
//
// A running row is closed ("error", phase "interrupted", message ending in
// " — interrupted (application restarted before the job finished)") only
// when its writer is gone: never a job of this process, and for a row
// written by another process only when that process is this host's earlier
// one (gone from its pid: ended, even if not reaped, or followed there by a
// process that started after it took its token) or
// its last heartbeat is older than three heartbeat intervals (another
// console on the same database keeps its live jobs; the heartbeat thread
// keeps silent jobs fresh). A row without a writer's mark that started at
// or after this process's start is left alone. The staging files a closed
// row of this host names are removed then, whatever their age; the
// remote uploads any closed row names are removed through their
// repository's own record, and its databases through their server's record
// when they are still the ones its run made (database_staging.hpp). The
// row's message tells which databases went and which were left, and why;
// the partial file of a roles dump it names goes too (this host's rows);
// each settled entry comes off the row. A closed row ends (its finish time, its elapsed time
// and the partial report's) where its process was last heard of, its last
// heartbeat, not at the restart that found it; a backup, restore, test
// database or migration gets its history line, status "INTERRUPTED", under
// the database it worked on. The same
// rule runs at start-up and in the heartbeat's sweep every minute. A closed
// row heads the recent list (it joins when it is closed), and a row a sweep
// closed is that sweep's to settle for a minute: no other console's sweep
// takes the databases it names meanwhile. Each sentence joins a message
// once.
//
// Each sweep also removes this console's own staged work that no job
// holds: what lies in its staging folder from before this process started,
// unchanged for two minutes, on no list of this process's running jobs nor
// of a live running row (config::remove_unheld_staging). A killed console
// leaves its run folders, whoever closes their rows; it removes them when
// it starts again.
//
// The test-restore report is produced by the reports module; the web
// application hands its function to set_test_restore_report_function at
// start-up. Until then the call fails with a clear text, which recovery logs.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace quorvane::jobs {

// A row written by another process counts as abandoned once its last
// heartbeat is older than this many heartbeat intervals.
inline constexpr double JOB_STALE_HEARTBEATS = 3.0;

// The arguments of a test-restore report after the rows and the user.
struct TestRestoreReportOptions {
  bool send_email_report = false;
  double elapsed = 0.0;
  std::string lang;
  std::string plan_name;
  long long plan_id = 0;
  std::optional<long long> server_id;
  std::optional<long long> repository_id;
  bool send_gotify_report = false;
};

// (rows, user, options); throws when the report cannot be produced.
using TestRestoreReportFunction =
    std::function<void(const core::json& rows, const std::string& user, const TestRestoreReportOptions& options)>;

// ---- Constructors ----

// The staging entry of a roles dump's partial file (NAME.part in a roles
// folder of a repository: ROOT/roles/<date>/<label>/roles_*.sql.part):
// {"roles_part": path}. A closed row of this host removes the file it
// names, and only a regular file of that shape, reached through no link.
core::json roles_part_staging_entry(const std::string& path);

// ---- Functions ----

// Whether the process a token ("<pid>-<start µs>-<pid space>") names
// still runs on this host, in this pid space: its pid is alive and not a
// zombie, and the process there did not start after the writer was last
// heard of: the later of the token's time and `heard_at` (its row's
// heartbeat), with a few seconds' tolerance. A token without a time and no
// heartbeat is judged by its pid alone.
bool process_of_token_runs(const std::string& token, std::optional<double> heard_at = std::nullopt);

void set_test_restore_report_function(TestRestoreReportFunction function);

// The whole recovery: close stale rows, then reload the recent list. Never
// throws.
// (Declared in job_registry.hpp as well, for the start-up code.)
void hydrate_recent_jobs_from_db();

// Closes the stale running rows; the number closed (0 on failure).
int finalize_stale_running_operation_jobs();

// The partial report of one closed row (id, label, plan_id, details_json,
// started_at as a JSON array). Throws when the report cannot be produced.
void emit_partial_test_restore_report_from_stale_job(const core::json& row, double finished_at);

}  // namespace quorvane::jobs
