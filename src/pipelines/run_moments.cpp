/*
 * Holds one process-wide hook, swapped under a mutex and called on the thread that passes the
 * moment.
 */
#include "pipelines/run_moments.hpp"

#include <mutex>

namespace quorvane::pipelines {

namespace {
std::mutex g_hook_mutex;
std::function<void(RunMoment)> g_hook;  // guarded by g_hook_mutex
}  // namespace

void at_run_moment(RunMoment moment) {
  std::function<void(RunMoment)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    // Copied so the call runs unlocked: a hook that blocks or replaces itself cannot deadlock on
    // g_hook_mutex.
    hook = g_hook;
  }
  if (hook) hook(moment);
}

void detail::set_run_moment_hook(std::function<void(RunMoment)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

}  // namespace quorvane::pipelines
