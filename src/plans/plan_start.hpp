// Plan start and the set of running plans.
//
// `execute_plan_internal` is the one entry through which every run of a plan
// begins: the manual start route calls it with the signed-in user's name,
// the scheduler with the user "scheduler". It reads and checks the plan,
// expands its (server, database) pairs, takes the plan's job slot (the job
// registry refuses a second job of the same plan, which keeps two
// concurrent starts apart), claims the schedule slot (scheduler) or marks it
// (manual start after today's slot time), records the plan as running and
// starts `run_plan` on a thread of its own, then returns. Run threads are
// ordinary threads: `join_plan_runs` waits for them at shutdown.
//
// `running_plans` is the process-wide set of plans whose run is in
// progress, guarded by its own lock.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/json.hpp"
#include "plans/app_timezone.hpp"
#include "plans/plan_run.hpp"

namespace quorvane::plans {

// ---- Functions ----

// True when a run of the plan was started.
bool execute_plan_internal(int plan_id, const std::string& user);
// The same, with the language of the web session that asks for the start.
bool execute_plan_internal_with_lang(int plan_id, const std::string& user,
                                     const std::optional<std::string>& session_lang);
// The same; when no run starts, `refusal` (when given) receives why, in the
// session's language, for the page that asked.
bool execute_plan_internal_with_lang(int plan_id, const std::string& user,
                                     const std::optional<std::string>& session_lang, std::string* refusal);

// The test-target server map of a plan: engine (trimmed, lower case) to
// server id from the stored JSON object, else {"__default__": fallback}.
// Never throws.
std::map<std::string, long long> parse_test_target_servers_map(const core::json& raw_json,
                                                               const core::json& fallback_id = nullptr);

// The (server, database) pairs of a plan's database selection (the
// "all"/empty selection lists every server through the services).
std::vector<DbPair> expand_db_pairs(const std::optional<std::string>& databases_json,
                                    const std::vector<long long>& servers_for_plan, ServerId server_id,
                                    const PlanRunServices& services);

// Waits for every run thread started so far (shutdown; tests).
void join_plan_runs();

// The running-plans set.
bool is_plan_running(int plan_id);
// Adds the id; false when it was already there.
bool add_running_plan(int plan_id);
void remove_running_plan(int plan_id);
std::set<int> running_plans();

namespace detail {
// Whether a manual start at local time `now_local` marks the schedule slot:
// the cron has a numeric minute and hour and `now_local` is at or after
// today's slot time. Throws core::InvalidValueError for an hour or minute
// out of range.
bool manual_start_marks_slot(LocalTime now_local, const std::optional<std::string>& schedule_cron);
}  // namespace detail

}  // namespace quorvane::plans
