#include "jobs/cancellation.hpp"

#include <algorithm>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "core/text.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"

namespace quorvane::jobs {

namespace {

// Held while a stop request decides and raises its flags, and while a run
// passes its point of no return: the two never interleave.
std::mutex g_stop_guard;

struct PastPoint {
  std::string sentence;   // what the run did, for a stop that comes too late
  bool refused = false;   // a stop came and was answered as too late
  std::string told;       // the sentence the first such stop was answered with
};

std::mutex g_cancel_jobs_mutex;
std::set<std::string> g_cancel_requested_jobs;  // guarded by g_cancel_jobs_mutex
std::map<std::string, PastPoint> g_past_point;  // guarded by g_cancel_jobs_mutex
// Jobs of a series with databases still to come after the one they work on.
std::set<std::string> g_series_goes_on;  // guarded by g_cancel_jobs_mutex
// The sentence of a stop answered as too late for an earlier database of
// the job's series (kept once the job left that point).
std::map<std::string, std::string> g_told_earlier;  // guarded by g_cancel_jobs_mutex

std::mutex g_procs_mutex;
std::set<ProcessHandle> g_cancelable_procs;                      // guarded by g_procs_mutex
std::map<std::string, std::set<ProcessHandle>> g_procs_by_job;  // guarded by g_procs_mutex

std::string normalize_job_id(const std::optional<std::string>& job_id) {
  return job_id ? core::trim(*job_id) : std::string();
}

// The registered children of no job in `spared_jobs` (a child of no job
// among them).
std::vector<ProcessHandle> procs_except(const std::vector<std::string>& spared_jobs);
// TERM to those of `snapshot` that have not ended, the pause, then KILL to
// those still alive.
void signal_procs(const std::vector<ProcessHandle>& snapshot);

}  // namespace

std::chrono::milliseconds kill_grace() { return std::chrono::milliseconds(400); }

StopRequestOutcome request_job_cancel(const std::optional<std::vector<std::string>>& job_ids, bool cancel_all,
                                      const std::function<void(const std::vector<std::string>&)>& before_flags) {
  StopRequestOutcome outcome;
  const bool all = cancel_all || !job_ids || job_ids->empty();
  bool spares_some = false;
  bool takes_nothing = false;
  {
    std::lock_guard guard(g_stop_guard);
    // A stop of everything is also kept for each job running now: a run
    // that ends on the stop lowers the global flag, and the others must
    // still see theirs. (Read before the cancel-set lock: the registry lock
    // comes first.)
    std::vector<std::string> named;
    if (all) {
      named = active_job_ids();
    } else {
      for (const auto& raw : *job_ids) {
        std::string id = core::trim(raw);
        if (!id.empty()) named.push_back(std::move(id));
      }
    }
    // The jobs whose flags go up: those taken, but not a series past its
    // point for its current database (that one's later databases see the
    // stop once it leaves the point).
    std::vector<std::string> flagged;
    {
      // Jobs past their point of no return are told, not stopped.
      std::lock_guard lock(g_cancel_jobs_mutex);
      std::set<std::string> seen;
      for (auto& id : named) {
        auto past = g_past_point.find(id);
        if (past == g_past_point.end()) {
          outcome.taken.push_back(id);
          flagged.push_back(id);
          continue;
        }
        if (!past->second.refused) past->second.told = past->second.sentence;
        past->second.refused = true;
        if (!seen.insert(id).second) continue;
        outcome.too_late.emplace_back(id, past->second.sentence);
        if (g_series_goes_on.count(id)) outcome.taken.push_back(id);
      }
      spares_some = !outcome.too_late.empty();
    }
    // A stop of everything raises the global flag, for the runs of no job
    // too, unless it took nothing (every job running is past its point):
    // the jobs it spared do not look at that flag while they are past it.
    takes_nothing = spares_some && outcome.taken.empty();
    if (before_flags && (all ? !takes_nothing : !outcome.taken.empty())) before_flags(outcome.taken);
    std::lock_guard lock(g_cancel_jobs_mutex);
    if (all && !takes_nothing) {
      task_status().set("cancel_requested", true);
      g_cancel_requested_jobs.clear();
      g_cancel_requested_jobs.insert(flagged.begin(), flagged.end());
    } else {
      g_cancel_requested_jobs.insert(flagged.begin(), flagged.end());
    }
  }
  if (all && takes_nothing) {
    // Nothing was stopped: no child is ended.
  } else if (all) {
    // Every child but those of the runs it spares, a child of no job too.
    std::vector<std::string> spared;
    for (const auto& entry : outcome.too_late) spared.push_back(entry.first);
    signal_procs(procs_except(spared));
  } else {
    for (const auto& id : outcome.taken) {
      // A series past its point for its current database keeps that
      // database's children.
      const bool spared = std::any_of(outcome.too_late.begin(), outcome.too_late.end(),
                                      [&id](const auto& late) { return late.first == id; });
      if (!spared) kill_cancelable_procs(id);
    }
  }
  return outcome;
}

bool stop_before_point_of_no_return(const std::string& too_late_sentence) {
  return stop_before_point_of_no_return_of(thread_job_id(), too_late_sentence);
}

bool stop_before_point_of_no_return_of(const std::string& job_id, const std::string& too_late_sentence) {
  const std::string id = core::trim(job_id);
  std::lock_guard guard(g_stop_guard);
  if (backup_cancel_requested(id)) return true;
  if (id.empty()) return false;
  std::lock_guard lock(g_cancel_jobs_mutex);
  g_past_point[id] = PastPoint{too_late_sentence, false, {}};
  return false;
}

void passed_point_of_no_return(const std::string& too_late_sentence) {
  const std::string id = core::trim(thread_job_id());
  if (id.empty()) return;
  std::lock_guard guard(g_stop_guard);
  std::lock_guard lock(g_cancel_jobs_mutex);
  const auto it = g_past_point.find(id);
  if (it != g_past_point.end()) it->second.sentence = too_late_sentence;
}

bool stopped_instead_of(const std::function<void()>& step) {
  const std::string id = core::trim(thread_job_id());
  std::lock_guard guard(g_stop_guard);
  if (backup_cancel_requested(id)) return true;
  step();
  return false;
}

void leave_point_of_no_return() { leave_point_of_no_return_of(thread_job_id()); }

void leave_point_of_no_return_of(const std::string& job_id) {
  const std::string id = core::trim(job_id);
  std::lock_guard lock(g_cancel_jobs_mutex);
  const auto it = g_past_point.find(id);
  if (it == g_past_point.end()) return;
  // A stop that came too late for the job's last database still holds for
  // its next one: a series does not go on replacing after it.
  if (it->second.refused) {
    g_cancel_requested_jobs.insert(id);
    if (!g_told_earlier.count(id)) g_told_earlier[id] = it->second.told;
  }
  g_past_point.erase(it);
}

void note_series_goes_on(bool more) { note_series_goes_on_of(thread_job_id(), more); }

void note_series_goes_on_of(const std::string& job_id, bool more) {
  const std::string id = core::trim(job_id);
  if (id.empty()) return;
  std::lock_guard guard(g_stop_guard);
  std::lock_guard lock(g_cancel_jobs_mutex);
  if (more) {
    g_series_goes_on.insert(id);
  } else {
    g_series_goes_on.erase(id);
  }
}

std::optional<std::string> stop_refused_as_too_late() { return detail::refused_stop_sentence(thread_job_id()); }

std::optional<std::string> stop_refused_as_too_late_of(const std::string& job_id) {
  return detail::refused_stop_sentence(job_id);
}

std::string with_late_stop(const std::string& message, std::string_view joint) {
  const auto late = stop_refused_as_too_late();
  if (!late || message.find(*late) != std::string::npos) return message;
  return message.empty() ? *late : message + std::string(joint) + *late;
}

bool backup_cancel_requested(const std::optional<std::string>& job_id) {
  const std::string id = normalize_job_id(job_id);
  if (!id.empty()) {
    std::lock_guard lock(g_cancel_jobs_mutex);
    if (g_cancel_requested_jobs.count(id) > 0) return true;
    // A job that a stop was answered as too late for, past its point of no
    // return, looks at its own flag only: that stop may have raised the
    // global one.
    const auto past = g_past_point.find(id);
    if (past != g_past_point.end() && past->second.refused) return false;
  }
  return task_status().flag("cancel_requested");
}

void raise_if_backup_cancelled(const std::optional<std::string>& job_id) {
  if (backup_cancel_requested(job_id)) throw BackupCancelled("cancelled");
}

bool run_stop_requested() { return backup_cancel_requested(thread_job_id()); }

std::function<bool()> run_stop_check() {
  return [job_id = thread_job_id()] { return backup_cancel_requested(job_id); };
}

void register_cancelable_proc(const ProcessHandle& proc, const std::optional<std::string>& job_id) {
  if (!proc) return;
  const std::string id = normalize_job_id(job_id);
  std::lock_guard lock(g_procs_mutex);
  g_cancelable_procs.insert(proc);
  if (!id.empty()) g_procs_by_job[id].insert(proc);
}

void unregister_cancelable_proc(const ProcessHandle& proc, const std::optional<std::string>& job_id) {
  if (!proc) return;
  const std::string id = normalize_job_id(job_id);
  std::lock_guard lock(g_procs_mutex);
  g_cancelable_procs.erase(proc);
  auto it = id.empty() ? g_procs_by_job.end() : g_procs_by_job.find(id);
  if (it != g_procs_by_job.end()) {
    it->second.erase(proc);
    if (it->second.empty()) g_procs_by_job.erase(it);
  } else {
    for (auto& entry : g_procs_by_job) entry.second.erase(proc);
  }
}

void kill_cancelable_procs(const std::optional<std::string>& job_id) {
  const std::string id = normalize_job_id(job_id);
  std::vector<ProcessHandle> snapshot;
  {
    std::lock_guard lock(g_procs_mutex);
    if (!id.empty()) {
      auto it = g_procs_by_job.find(id);
      if (it != g_procs_by_job.end()) snapshot.assign(it->second.begin(), it->second.end());
    } else {
      snapshot.assign(g_cancelable_procs.begin(), g_cancelable_procs.end());
    }
  }
  signal_procs(snapshot);
}

namespace {

std::vector<ProcessHandle> procs_except(const std::vector<std::string>& spared_jobs) {
  std::lock_guard lock(g_procs_mutex);
  std::set<ProcessHandle> spared;
  for (const auto& id : spared_jobs) {
    const auto it = g_procs_by_job.find(core::trim(id));
    if (it != g_procs_by_job.end()) spared.insert(it->second.begin(), it->second.end());
  }
  std::vector<ProcessHandle> out;
  for (const auto& proc : g_cancelable_procs)
    if (!spared.count(proc)) out.push_back(proc);
  return out;
}

void signal_procs(const std::vector<ProcessHandle>& snapshot) {
  for (const auto& proc : snapshot) {
    try {
      if (!proc->finished()) proc->send_signal(SIGTERM);
    } catch (const std::exception& e) {
      core::log_debug("terminate dump proc: {}", e.what());
    }
  }
  std::this_thread::sleep_for(kill_grace());
  for (const auto& proc : snapshot) {
    try {
      if (!proc->finished()) proc->send_signal(SIGKILL);
    } catch (const std::exception& e) {
      core::log_debug("kill dump proc: {}", e.what());
    }
  }
}

}  // namespace

std::vector<std::string> cancel_requested_job_ids() {
  std::lock_guard lock(g_cancel_jobs_mutex);
  return {g_cancel_requested_jobs.begin(), g_cancel_requested_jobs.end()};
}

std::size_t cancelable_proc_count() {
  std::lock_guard lock(g_procs_mutex);
  return g_cancelable_procs.size();
}

long cancelable_proc_count(const std::string& job_id) {
  std::lock_guard lock(g_procs_mutex);
  auto it = g_procs_by_job.find(job_id);
  return it == g_procs_by_job.end() ? -1 : static_cast<long>(it->second.size());
}

namespace detail {

void remove_cancel_flag(const std::string& job_id) {
  std::lock_guard lock(g_cancel_jobs_mutex);
  const std::string id = core::trim(job_id);
  g_cancel_requested_jobs.erase(id);
  g_past_point.erase(id);
  g_series_goes_on.erase(id);
  g_told_earlier.erase(id);
}

std::optional<std::string> refused_stop_sentence(const std::string& job_id) {
  std::lock_guard lock(g_cancel_jobs_mutex);
  const std::string id = core::trim(job_id);
  const auto it = g_past_point.find(id);
  if (it != g_past_point.end() && it->second.refused) return it->second.told;
  const auto earlier = g_told_earlier.find(id);
  if (earlier != g_told_earlier.end()) return earlier->second;
  return std::nullopt;
}

void clear_cancel_flags() {
  std::lock_guard lock(g_cancel_jobs_mutex);
  g_cancel_requested_jobs.clear();
  g_past_point.clear();
  g_series_goes_on.clear();
  g_told_earlier.clear();
}

void reset_cancellation() {
  {
    std::lock_guard lock(g_cancel_jobs_mutex);
    g_cancel_requested_jobs.clear();
    g_past_point.clear();
    g_series_goes_on.clear();
    g_told_earlier.clear();
  }
  {
    std::lock_guard lock(g_procs_mutex);
    g_cancelable_procs.clear();
    g_procs_by_job.clear();
  }
  task_status().set("cancel_requested", false);
}

}  // namespace detail

}  // namespace quorvane::jobs
