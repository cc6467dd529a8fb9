// Plan start (waiting for the plan run body) and the running-plans set.
#include "plans/plan_start.hpp"

#include <mutex>

#include "core/log.hpp"

namespace quorvane::plans {

namespace {
std::mutex g_running_mutex;
std::set<int> g_running_plans;
}  // namespace

bool execute_plan_internal(int plan_id, const std::string& user) {
  core::log_warning("execute_plan_internal: plan {} not started by {}: plan runs are not available in this build",
                    plan_id, user);
  return false;
}

bool is_plan_running(int plan_id) {
  std::lock_guard lock(g_running_mutex);
  return g_running_plans.count(plan_id) > 0;
}

bool add_running_plan(int plan_id) {
  std::lock_guard lock(g_running_mutex);
  return g_running_plans.insert(plan_id).second;
}

void remove_running_plan(int plan_id) {
  std::lock_guard lock(g_running_mutex);
  g_running_plans.erase(plan_id);
}

std::set<int> running_plans() {
  std::lock_guard lock(g_running_mutex);
  return g_running_plans;
}

}  // namespace quorvane::plans
