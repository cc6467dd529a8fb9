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
// A run that replaces a database passes its point of no return (a swap, a
// drop) through stop_before_point_of_no_return, under the stop guard that
// request_job_cancel takes too: a stop lands either before it (the run sees
// it and ends stopped, nothing replaced) or after it, and is then answered
// as too late and never applied to that job.
//
// Lock order: the stop guard, then the registry lock, then the cancel-set
// lock, then the task status lock. The process-registry lock is never held
// with another lock and never while signalling or waiting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// What a stop request did: the jobs it asked to stop, and the jobs it came
// too late for (past their point of no return), each with the sentence that
// says what that run did. A series past its point for one database with
// more to come is in both: too late for that database, taken for the rest.
struct StopRequestOutcome {
  std::vector<std::string> taken;
  std::vector<std::pair<std::string, std::string>> too_late;
};

// ---- Functions ----

// Stops everything when `cancel_all` or when `job_ids` is empty or absent:
// raises the global flag, sets the per-job set to the jobs running now (so
// that each of them still sees its stop once another run has lowered the
// global flag) and ends every registered child. Otherwise flags each named job (ids trimmed, empty ones skipped)
// and ends that job's children, once per named id (duplicates included).
// A job past its point of no return is neither flagged nor signalled: it is
// answered in `too_late`, and from then on, while it is past that point,
// does not look at the global flag; when it is a series with databases
// still to come (note_series_goes_on) it is also answered as taken, and its
// next database sees the stop (leave_point_of_no_return). A stop of
// everything that spares such a job and takes another raises the global
// flag, flags the jobs it took and ends every registered child but the
// spared jobs' (a child of no job too); one that takes nothing (every job
// running is past its point) raises no flag and ends no child.
// `before_flags`, when given, is called under the stop guard with the jobs
// that will be flagged (a stop of everything: whenever it raises the global
// flag), before their flags go up (so that their records and the shared
// status say so before a run can end on it and write its final message
// over it); it changes records in memory only and never waits on
// the application database, which a run at its point of no return would
// wait on too: the caller writes the rows once this returns.
StopRequestOutcome request_job_cancel(
    const std::optional<std::vector<std::string>>& job_ids = std::nullopt, bool cancel_all = false,
    const std::function<void(const std::vector<std::string>& taken)>& before_flags = {});

// The run's last look for a stop before its point of no return, for the job
// of the calling thread's scope: true when a stop applies (the run must end
// stopped without replacing anything). Otherwise the job is past its point
// of no return from here until it is released, and a stop asked for it later
// is answered as too late with `too_late_sentence`. Outside a job scope only
// the global flag is looked at.
bool stop_before_point_of_no_return(const std::string& too_late_sentence);
// The same for job `job_id`, for a run whose thread has no job scope (a
// plan's run); an empty id looks at the global flag only.
bool stop_before_point_of_no_return_of(const std::string& job_id, const std::string& too_late_sentence);
// The look for a stop right before a step that takes a database away (the
// DROP of a target that is filled again), for the job of the calling
// thread's scope: true when a stop applies, and `step` is not run. Otherwise
// `step` runs under the stop guard, so that a stop request waits for it and
// is never answered as taken before a drop that follows it; the run sees
// that stop at its next look.
bool stopped_instead_of(const std::function<void()>& step);
// The calling thread's job has done what it passed its point of no return
// for (a swap that returned): a stop asked from here is answered with
// `too_late_sentence`. A stop answered before keeps the sentence it was
// told, which stop_refused_as_too_late repeats. Nothing outside a job scope
// or before the point of no return.
void passed_point_of_no_return(const std::string& too_late_sentence);
// The calling thread's job starts its next run (of several): it is past no
// point of no return from here. A stop that came too late for the run before
// holds for this one.
void leave_point_of_no_return();
void leave_point_of_no_return_of(const std::string& job_id);
// The calling thread's job is a series and has (`more`) or has not
// databases to work on after the one it starts now: a stop that comes too
// late for this one is answered as taken for those.
void note_series_goes_on(bool more);
void note_series_goes_on_of(const std::string& job_id, bool more);
// The sentence of a stop that came after the calling thread's job passed its
// point of no return, for this database of its series or an earlier one;
// nothing when no stop came since.
std::optional<std::string> stop_refused_as_too_late();
// The same for job `job_id`.
std::optional<std::string> stop_refused_as_too_late_of(const std::string& job_id);
// `message` with the sentence of a stop that came after the calling
// thread's job passed its point of no return, when one came and `message`
// does not say it yet: a run's last line, composed before that stop came,
// still tells it. `joint` stands between the two (". " after a base text
// without a full stop of its own).
std::string with_late_stop(const std::string& message, std::string_view joint = " ");

// True when `job_id` (trimmed) is flagged, or when the global flag is up and
// the job is not one a stop was answered as too late for since it passed its
// point of no return (a stop of everything that spared it raises that flag).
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
// caller already holds the registry lock; this takes the cancel-set lock); a
// released job is no longer past its point of no return.
void remove_cancel_flag(const std::string& job_id);
void clear_cancel_flags();
// The sentence the first stop answered as too late for `job_id` since it
// passed its point of no return was told; nothing otherwise (takes the cancel-set lock).
std::optional<std::string> refused_stop_sentence(const std::string& job_id);
// Empties both registries and lowers every flag (tests).
void reset_cancellation();
}  // namespace detail

}  // namespace quorvane::jobs
