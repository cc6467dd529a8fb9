// Plan start and the set of running plans.
//
// `execute_plan_internal` starts one run of a plan on its own thread and
// returns at once; the scheduler starts plans through it under the user name
// "scheduler". The run body arrives with the plan runs; until then the start
// refuses every plan (logged) and starts nothing. `running_plans` is the
// process-wide set of plans whose run is in progress, guarded by its own
// lock.
#pragma once

#include <set>
#include <string>

namespace quorvane::plans {

// ---- Functions ----

// True when a run of the plan was started. Never starts a second run of a
// plan in `running_plans`.
bool execute_plan_internal(int plan_id, const std::string& user);

// The running-plans set.
bool is_plan_running(int plan_id);
// Adds the id; false when it was already there.
bool add_running_plan(int plan_id);
void remove_running_plan(int plan_id);
std::set<int> running_plans();

}  // namespace quorvane::plans
