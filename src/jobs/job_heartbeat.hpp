// Job heartbeat: the one thread per process that keeps the rows of its
// running jobs fresh and closes the rows other processes left behind.
//
// Every JOB_PERSIST_INTERVAL seconds, and at once after a job starts, the
// thread writes a snapshot of each running job of this process (its
// heartbeat), so that a job whose worker is silent for long (a pg_dump
// without output) is never taken for abandoned. Every
// JOB_STEP_PERSIST_INTERVAL it writes the jobs that entered a step since
// their last write (job_store.hpp), so that a killed run's row ends with the
// step it was in. Every JOB_SWEEP_INTERVAL
// seconds it runs the stale-row sweep of job_recovery.hpp, which closes the
// rows whose heartbeat is older than three intervals or whose owner is this
// host's earlier process.
#pragma once

namespace quorvane::jobs {

inline constexpr double JOB_SWEEP_INTERVAL = 60.0;

// ---- Functions ----

// Starts the thread (a second call does nothing).
void start_job_heartbeat();
// Stops and joins the thread (shutdown, tests); it may be started again.
void stop_job_heartbeat();
// Wakes the thread to write the rows of newly started jobs now.
void notify_job_started();

// ---- Getters ----

bool job_heartbeat_running();

}  // namespace quorvane::jobs
