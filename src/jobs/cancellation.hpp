// Cancellation: stop requests, the checks the pipelines poll, and the dump
// child processes a stop terminates.
//
// A stop raises either the global flag (`cancel_requested` of the task
// status, everything that runs) or per-job flags (a set of job ids). The
// pipelines look at the flags at their checkpoints and end themselves with
// BackupCancelled. Dump children (pg_dump, mysqldump) are registered with
// their job so that a stop can end them: TERM to the process group, KILL
// 0.4 seconds later to whatever still lives. The registry holds shared
// ownership of each registered handle, so a stop never signals through a
// handle whose owner has already destroyed it; the owner still waits for its
// child and unregisters it on every path.
//
// Lock order: the registry lock, then the cancel-set lock, then the task
// status lock. The process-registry lock is never held with another lock and
// never while signalling or waiting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/process.hpp"

namespace quorvane::jobs {

// The user asked to stop the operation.
class BackupCancelled : public core::RuntimeFailure {
 public:
  explicit BackupCancelled(const std::string& message = "cancelled") : core::RuntimeFailure(message) {}
};

using ProcessHandle = std::shared_ptr<core::Process>;

// ---- Functions ----

// Stops everything when `cancel_all` or when `job_ids` is empty or absent:
// raises the global flag, sets the per-job set to the jobs running now (so
// that each of them still sees its stop once another run has lowered the
// global flag) and ends every registered child. Otherwise flags each named job (ids trimmed, empty ones skipped)
// and ends that job's children, once per named id (duplicates included).
void request_job_cancel(const std::optional<std::vector<std::string>>& job_ids = std::nullopt,
                        bool cancel_all = false);

// True when the global flag is up, or when `job_id` (trimmed) is flagged.
bool backup_cancel_requested(const std::optional<std::string>& job_id = std::nullopt);
// Throws BackupCancelled("cancelled") when a stop applies to `job_id`.
void raise_if_backup_cancelled(const std::optional<std::string>& job_id = std::nullopt);

// The one question a run asks at its checkpoints: does a stop apply to the
// job of the calling thread's scope (its own flag, or the global one)?
// Outside a job scope only the global flag counts.
bool run_stop_requested();
// The same check bound to this thread's job now, for a helper thread or a
// callback that may run elsewhere.
std::function<bool()> run_stop_check();

// Registers a running dump child, with its job when one is named.
void register_cancelable_proc(const ProcessHandle& proc, const std::optional<std::string>& job_id = std::nullopt);
// Forgets a child (null, unknown or already forgotten handles are ignored).
// Without a job (or an unknown one) the handle leaves every job's set.
void unregister_cancelable_proc(const ProcessHandle& proc, const std::optional<std::string>& job_id = std::nullopt);
// TERM to the registered children of `job_id` (all of them without an id)
// that have not ended, a pause of kill_grace(), then KILL to those still
// alive. Failures are logged at debug level; nothing is thrown.
void kill_cancelable_procs(const std::optional<std::string>& job_id = std::nullopt);

// ---- Getters ----

// The job ids flagged now (sorted).
std::vector<std::string> cancel_requested_job_ids();
// Number of registered children, in all and per job id (-1: no entry).
std::size_t cancelable_proc_count();
long cancelable_proc_count(const std::string& job_id);

// The pause between TERM and KILL (0.4 seconds).
std::chrono::milliseconds kill_grace();

namespace detail {
// The per-job set's lock and contents for the registry's release step (the
// caller already holds the registry lock; this takes the cancel-set lock).
void remove_cancel_flag(const std::string& job_id);
void clear_cancel_flags();
// Empties both registries and lowers every flag (tests).
void reset_cancellation();
}  // namespace detail

}  // namespace quorvane::jobs
