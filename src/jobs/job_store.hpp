// Job persistence: the table `operation_jobs`, the durable copy of every job.
//
// Running jobs are written as snapshots (heartbeats, at most one unforced
// write per job every JOB_PERSIST_INTERVAL seconds), ended jobs as finished
// rows; every final write prunes the finished rows to the newest
// OPERATION_JOBS_KEEP. A running snapshot never replaces a finished row.
// Besides the columns the history reads, each write records when it was
// made and which process made it (host and process token), so that the
// start-up recovery of one console never closes the live jobs of another
// console sharing the database.
//
// Every operation opens its own application-database connection with a
// 5-second connect time-out and closes it on every path; none of them
// throws to its caller: failures are logged and give the empty result.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace quorvane::jobs {

inline constexpr int OPERATION_JOBS_KEEP = 500;
inline constexpr double JOB_PERSIST_INTERVAL = 10.0;
inline constexpr int APP_DB_CONNECT_TIMEOUT = 5;
inline constexpr int OPERATION_JOBS_SCAN_MAX = 5000;

// ---- Functions ----

// Creates the table and its two indexes when missing (and the bookkeeping
// columns of the heartbeat), in one transaction. A failure is logged as
// "ensure_operation_jobs_schema: <error>" and not thrown.
void ensure_operation_jobs_schema();

// Writes one job record (it carries its id under `id`): a running snapshot
// when `running`, else the final row followed by the pruning.
void persist_operation_job(const core::json& archived, bool running = false);
// Writes the running row of job `job_id` from `snapshot()`, taken once this
// job's earlier running writes are done and under the same lock as the
// write, so that the rows of one job are written in the order their
// snapshots were taken: a snapshot taken before a run told its end never
// lands after the row that tells it. Nothing is written when the snapshot is
// nothing. `then`, when given, runs after the write under the same lock
// (a change shown in memory only once its row is written).
void persist_running_snapshot(const std::string& job_id, const std::function<std::optional<core::json>()>& snapshot,
                              const std::function<void()>& then = {});

// Takes `item` off the staging list stored in a job's row (for a job that
// is no longer running here); a failure is logged.
void drop_stored_staging_entry(const std::string& job_id, const core::json& item);

// Writes a snapshot of a running job unless one was written less than
// JOB_PERSIST_INTERVAL seconds ago (`force` skips that test). A `step` (the
// job entered a new phase or logged a line) is written once
// JOB_STEP_PERSIST_INTERVAL has passed since the last write; one that comes
// sooner waits for persist_waiting_steps, so that the row of a run killed a
// moment later still tells the step it was in and its time up to it.
inline constexpr double JOB_STEP_PERSIST_INTERVAL = 1.0;
void maybe_persist_running_job(const std::string& job_id, bool force = false, bool step = false);
// Writes the jobs whose step waits and whose step interval has passed (the
// heartbeat's thread calls it every JOB_STEP_PERSIST_INTERVAL).
void persist_waiting_steps();

// Forgets a job's heartbeat time (the registry calls it at release).
void forget_job_heartbeat(const std::string& job_id);

// The stored row of one job (22 columns by name), or nothing.
std::optional<core::json> get_operation_job_from_db(const std::string& job_id);
// Finished rows, newest finish first. limit: 0/null gives 100, then 1..300;
// offset below 0 gives 0. With `keep` (called with operation_job_row_to_meta
// of a row), the limit and offset count only the rows it keeps; at most
// OPERATION_JOBS_SCAN_MAX rows are read for them.
std::vector<core::json> list_operation_jobs_from_db(long long limit = 100, long long offset = 0,
                                                    const std::function<bool(const core::json&)>& keep = {});
// The running rows of jobs that no job of this process holds: another
// console's live jobs, and the jobs of a process that ended until a sweep
// closes them. Newest start first, at most RUNNING_ROWS_SHOWN; each row has
// heartbeat_at besides the columns of get_operation_job_from_db. Read over
// a leased pooled connection (a request's path); nothing on a failure.
inline constexpr int RUNNING_ROWS_SHOWN = 100;
std::vector<core::json> list_running_rows_of_others();
// A stored row back as a job record.
core::json operation_job_row_to_meta(const core::json& row);

// ---- Getters ----

// This process: its host name, its token ("<pid>-<start microseconds>",
// then "-<pid namespace>" where the system names one) and its start time
// (epoch seconds).
const std::string& process_host();
const std::string& process_token();
double process_started_at();

namespace detail {
// The clock of the heartbeat interval and of the stored times (tests).
void set_job_clock(core::Clock* clock);
core::Clock& job_clock();
// Number of heartbeat times remembered (tests).
std::size_t heartbeat_entries();
void reset_heartbeats();
// Pretends this process started at `epoch` (tests of recovery).
void set_process_started_at(double epoch);
}  // namespace detail

}  // namespace quorvane::jobs
