// Plan scheduler: the background thread that starts due plans.
//
// Every interval (30 s) one cycle reads the enabled scheduled plans, asks
// the due-plan rule for each, and starts the due ones through the plan start
// under the user name "scheduler" while job slots are free. A plan whose run
// some console carries on (a running job row with a fresh heartbeat) is
// passed over without a word, and a row that cannot be read is skipped alone. Every 2880th
// cycle runs the report retention, every 20th logs a heartbeat. A failed
// cycle pauses 60 s. The services it calls are function slots (the real
// ones by default) and the clock is injectable, so tests drive cycles by
// hand; the wait between cycles ends at once on stop().
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "appdb/pg.hpp"
#include "core/clock.hpp"

namespace quorvane::plans {

// One scheduled plan as a cycle reads it (times as stored text).
struct ScheduledPlanRow {
  int id = 0;
  std::string name;
  std::optional<std::string> schedule_type;
  std::optional<std::string> schedule_cron;
  std::optional<std::string> last_run_at;
  std::optional<std::string> schedule_slot_key;
  // A running job of the plan keeps its heartbeat fresh (any console).
  bool in_flight = false;
};

// What the scheduler calls; every empty slot takes the real service.
struct SchedulerServices {
  std::function<bool(int plan_id, const std::string& user)> execute_plan;  // execute_plan_internal
  std::function<bool(int plan_id)> is_plan_running;                       // running_plans membership
  std::function<int()> active_jobs_count;                                  // jobs held now
  std::function<int()> max_concurrent_jobs;                                // job slot limit
  std::function<int()> run_report_retention;                               // report retention job
  std::function<appdb::PgConnection()> connect;                            // application database
};

// The job-slot limit the scheduler compares against.
inline constexpr int kMaxConcurrentJobs = 10000;

class PlanScheduler {
 public:
  // ---- Constructors ----
  explicit PlanScheduler(core::Clock& clock, SchedulerServices services = {},
                         std::chrono::milliseconds interval = std::chrono::seconds(30),
                         std::chrono::milliseconds error_pause = std::chrono::seconds(60));
  ~PlanScheduler();
  PlanScheduler(const PlanScheduler&) = delete;
  PlanScheduler& operator=(const PlanScheduler&) = delete;

  // ---- Functions ----

  // One cycle after its sleep: counts, retention, heartbeat, slot test,
  // query, due tests and starts. False when the cycle failed (logged).
  // Never throws.
  bool run_cycle();
  // The plan rows of one cycle, with the fallback query when the slot column
  // is missing (SQLSTATE class 42). Throws on other failures.
  std::vector<ScheduledPlanRow> read_scheduled_plans();
  // The thread body: start line, then wait and cycle until stop().
  void run();
  // Starts the thread unless it runs; stop() ends the wait at once and
  // joins.
  void start();
  void stop();

  // ---- Getters ----
  long check_count() const;
  bool running() const;

 private:
  bool wait(std::chrono::milliseconds d);

  core::Clock& clock_;
  SchedulerServices services_;
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds error_pause_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_requested_ = false;
  long check_count_ = 0;
  std::thread thread_;
};

// ---- Functions ----

// Starts the process's scheduler thread unless it already runs; it is
// stopped and joined at process exit (or by stop_backup_scheduler).
void start_backup_scheduler();
void stop_backup_scheduler();

// True while the process's scheduler thread runs.
bool scheduler_started();

}  // namespace quorvane::plans
