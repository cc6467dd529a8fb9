// A stand-in plan start for the scheduler tests against the real database:
// it claims the plan's slot as a scheduled start does, records the run in
// the table plan_runs_seen, holds the run for `run_time`, then stamps
// last_run_at (the completion) with the clock's time.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "appdb/pg.hpp"
#include "core/clock.hpp"
#include "plans/app_timezone.hpp"
#include "plans/schedule_slots.hpp"

namespace qv_test {

inline constexpr const char* kCreateRunsSeen =
    "CREATE TABLE IF NOT EXISTS plan_runs_seen (plan_id INTEGER, runner TEXT, slot_key TEXT)";

inline bool recorded_plan_start(int plan_id, const std::string& runner, const quorvane::core::Clock& clock,
                                std::chrono::milliseconds run_time) {
  namespace qp = quorvane::plans;
  auto conn = quorvane::appdb::app_db_connect();
  auto plan = conn.query("SELECT schedule_type, schedule_cron FROM backup_plans WHERE id = $1", plan_id);
  if (plan.empty()) return false;
  const auto now = qp::now_app_tz(clock);
  if (!qp::claim_due_schedule_slot(plan_id, plan.at(0, 0), plan.at(0, 1), now)) return false;
  conn.query("INSERT INTO plan_runs_seen (plan_id, runner, slot_key) "
             "SELECT id, $2, schedule_slot_key FROM backup_plans WHERE id = $1",
             plan_id, runner);
  std::this_thread::sleep_for(run_time);
  const auto stamp = date::format("%Y-%m-%d %H:%M:%S", date::floor<std::chrono::seconds>(clock.now()));
  conn.query("UPDATE backup_plans SET last_run_at = $1 WHERE id = $2", stamp, plan_id);
  return true;
}

}  // namespace qv_test
