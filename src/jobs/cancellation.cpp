#include "jobs/cancellation.hpp"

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

std::mutex g_cancel_jobs_mutex;
std::set<std::string> g_cancel_requested_jobs;  // guarded by g_cancel_jobs_mutex

std::mutex g_procs_mutex;
std::set<ProcessHandle> g_cancelable_procs;                      // guarded by g_procs_mutex
std::map<std::string, std::set<ProcessHandle>> g_procs_by_job;  // guarded by g_procs_mutex

std::string normalize_job_id(const std::optional<std::string>& job_id) {
  return job_id ? core::trim(*job_id) : std::string();
}

}  // namespace

std::chrono::milliseconds kill_grace() { return std::chrono::milliseconds(400); }

void request_job_cancel(const std::optional<std::vector<std::string>>& job_ids, bool cancel_all) {
  bool everything = false;
  std::vector<std::string> targets;
  // A stop of everything is also kept for each job running now: a run that
  // ends on the stop lowers the global flag, and the others must still see
  // theirs. (Read before the cancel-set lock: the registry lock comes first.)
  const bool all = cancel_all || !job_ids || job_ids->empty();
  const std::vector<std::string> running = all ? active_job_ids() : std::vector<std::string>{};
  {
    std::lock_guard lock(g_cancel_jobs_mutex);
    if (all) {
      task_status().set("cancel_requested", true);
      g_cancel_requested_jobs.clear();
      g_cancel_requested_jobs.insert(running.begin(), running.end());
      everything = true;
    } else {
      for (const auto& raw : *job_ids) {
        std::string id = core::trim(raw);
        if (id.empty()) continue;
        g_cancel_requested_jobs.insert(id);
        targets.push_back(std::move(id));
      }
    }
  }
  if (everything) {
    kill_cancelable_procs(std::nullopt);
  } else {
    for (const auto& id : targets) kill_cancelable_procs(id);
  }
}

bool backup_cancel_requested(const std::optional<std::string>& job_id) {
  if (task_status().flag("cancel_requested")) return true;
  const std::string id = normalize_job_id(job_id);
  if (id.empty()) return false;
  std::lock_guard lock(g_cancel_jobs_mutex);
  return g_cancel_requested_jobs.count(id) > 0;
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
  g_cancel_requested_jobs.erase(core::trim(job_id));
}

void clear_cancel_flags() {
  std::lock_guard lock(g_cancel_jobs_mutex);
  g_cancel_requested_jobs.clear();
}

void reset_cancellation() {
  {
    std::lock_guard lock(g_cancel_jobs_mutex);
    g_cancel_requested_jobs.clear();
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
