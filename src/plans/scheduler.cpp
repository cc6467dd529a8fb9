// Plan scheduler.
#include "plans/scheduler.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>

#include "core/log.hpp"
#include "jobs/job_recovery.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"
#include "plans/app_timezone.hpp"
#include "plans/due_rule.hpp"
#include "plans/plan_start.hpp"
#include "reports/report_retention.hpp"

namespace quorvane::plans {

namespace {

// The order decides who gets the free job slots: plans that never ran come first, then those whose
// last run is oldest. A NULL enabled counts as enabled, while a NULL schedule_type fails the
// comparison and leaves the plan out.
constexpr const char* kPlansQuery =
    "SELECT id, name, schedule_type, schedule_cron, last_run_at, schedule_slot_key FROM backup_plans "
    "WHERE schedule_type != 'manual' AND schedule_cron IS NOT NULL AND COALESCE(enabled, true) "
    "ORDER BY last_run_at NULLS FIRST, id";
// The first five columns keep the order of kPlansQuery, because read_scheduled_plans reads both
// results by the same indexes.
constexpr const char* kPlansFallbackQuery =
    "SELECT id, name, schedule_type, schedule_cron, last_run_at FROM backup_plans "
    "WHERE schedule_type != 'manual' AND schedule_cron IS NOT NULL AND COALESCE(enabled, true) "
    "ORDER BY last_run_at NULLS FIRST, id";

// Fills only the slots left empty, so a caller can replace one service and keep the real others.
// The constructor runs it once, after which no cycle can call an empty function.
SchedulerServices with_defaults(SchedulerServices s) {
  if (!s.execute_plan) s.execute_plan = execute_plan_internal;
  if (!s.is_plan_running) s.is_plan_running = is_plan_running;
  if (!s.active_jobs_count) s.active_jobs_count = jobs::active_jobs_count;
  if (!s.max_concurrent_jobs) s.max_concurrent_jobs = jobs::max_concurrent_jobs;
  if (!s.run_report_retention) s.run_report_retention = reports::run_report_retention_job;
  if (!s.connect) s.connect = [] { return appdb::app_db_connect(); };
  return s;
}

// Python's str() of a stored timestamp ("None" for NULL).
std::string last_run_text(const std::optional<std::string>& v) {
  if (!v) return "None";
  return *v;
}

std::string opt_text(const std::optional<std::string>& v) { return v ? *v : "None"; }

std::optional<int> plan_id_of(const std::optional<std::string>& cell) {
  // Ten digits are at most 9999999999, which a long long holds, so the loop cannot overflow; the
  // int limit is tested after it. A sign, a space or zero as the id gives nothing.
  if (!cell || cell->empty() || cell->size() > 10) return std::nullopt;
  long long v = 0;
  for (const char c : *cell) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 0 || v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(v);
}

// The plans whose run some console is carrying on now: a running job row of
// the plan whose heartbeat is fresh. Such a slot is in flight, not stale.
// Nothing when the job table cannot be read (the slot claim still decides).
std::set<int> plans_in_flight(appdb::PgConnection& conn) {
  std::set<int> plans;
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The oldest heartbeat that still counts as live: a whole number of persist intervals may be
  // missed before a running job is taken as stale.
  const double fresh_after = now - jobs::JOB_STALE_HEARTBEATS * jobs::JOB_PERSIST_INTERVAL;
  try {
    const auto r = conn.query(
        "SELECT DISTINCT plan_id FROM operation_jobs WHERE status = 'running' AND finished_at IS NULL "
        "AND plan_id IS NOT NULL AND heartbeat_at >= $1::double precision",
        fmt::format("{:.6f}", fresh_after));
    for (std::size_t i = 0; i < r.rows(); ++i) {
      if (const auto id = plan_id_of(r.at(i, 0))) plans.insert(*id);
    }
  } catch (const std::exception& e) {
    // The set stays empty on failure, so no plan is passed over as in flight and the cycle goes
    // on.
    core::log_debug("backup_plans_scheduler: running jobs not read: {}", e.what());
  }
  return plans;
}

// Guards the two variables below. It is separate from the mutex inside PlanScheduler, which guards
// that object's own state.
std::mutex g_global_mutex;
std::unique_ptr<PlanScheduler> g_scheduler;
// Stays true after a stop, so repeated starts and stops register the exit handler only once.
bool g_atexit_registered = false;

}  // namespace

PlanScheduler::PlanScheduler(core::Clock& clock, SchedulerServices services, std::chrono::milliseconds interval,
                             std::chrono::milliseconds error_pause)
    : clock_(clock), services_(with_defaults(std::move(services))), interval_(interval), error_pause_(error_pause) {}

// The thread uses this object, so it must have ended before the members are destroyed. Destroying
// a std::thread that is still joinable would also end the process.
PlanScheduler::~PlanScheduler() { stop(); }

long PlanScheduler::check_count() const {
  std::lock_guard lock(mutex_);
  return check_count_;
}

bool PlanScheduler::running() const {
  std::lock_guard lock(mutex_);
  // The handle stays joinable until stop() takes it, so this tells whether the scheduler was
  // started and not stopped, not whether a cycle is under way.
  return thread_.joinable() && !stop_requested_;
}

// True means the time ran out and work may go on, false means stop was asked for. The predicate is
// tested before sleeping too, so a stop made between two waits is not missed, and a spurious
// wake-up does not shorten the wait.
bool PlanScheduler::wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, d, [this] { return stop_requested_; });
  return !stop_requested_;
}

std::vector<ScheduledPlanRow> PlanScheduler::read_scheduled_plans() {
  auto conn = services_.connect();
  appdb::PgResult res;
  bool with_slot = true;
  try {
    res = conn.query(kPlansQuery);
  } catch (const appdb::PgError& e) {
    // Only class 42, which holds undefined columns and tables, leads to the second query. Other
    // errors go on to run_cycle, which logs them and reports the cycle as failed.
    if (e.sqlstate().rfind("42", 0) != 0) throw;
    // An application database whose schema has not been upgraded yet.
    with_slot = false;
    res = conn.query(kPlansFallbackQuery);
  }
  const std::set<int> in_flight = plans_in_flight(conn);
  // Closed before the rows are built and returned, so this connection is not held open while plans
  // are started.
  conn.close();
  std::vector<ScheduledPlanRow> rows;
  rows.reserve(res.rows());
  for (std::size_t i = 0; i < res.rows(); ++i) {
    // A row that cannot be read is skipped alone.
    const auto id = plan_id_of(res.at(i, 0));
    if (!id) {
      core::log_warning("backup_plans_scheduler: pomijam plan o nieczytelnym id {}", res.at(i, 0).value_or("None"));
      continue;
    }
    ScheduledPlanRow r;
    r.id = *id;
    r.name = res.at(i, 1).value_or("");
    r.schedule_type = res.at(i, 2);
    r.schedule_cron = res.at(i, 3);
    r.last_run_at = res.at(i, 4);
    // The fallback result has no column 5. Without the column the key stays empty, as it does for
    // a plan whose slot was never claimed.
    if (with_slot) r.schedule_slot_key = res.at(i, 5);
    r.in_flight = in_flight.count(r.id) > 0;
    rows.push_back(std::move(r));
  }
  return rows;
}

// Failures are caught at three levels: retention by itself, each plan by itself, and the cycle as
// a whole. Only the last gives false and so the longer pause; one bad plan does not hold up the
// others.
bool PlanScheduler::run_cycle() {
  try {
    long count;
    {
      std::lock_guard lock(mutex_);
      // The number is copied under the lock and the lock dropped before the slow work, so
      // check_count() and stop() do not wait for a cycle to end.
      count = ++check_count_;
    }
    // At 30 s a cycle, 2880 cycles make 24 hours. The count starts at 0 with each new object, so
    // the first retention run comes about a day after the start, and it comes before the job limit
    // test so that a full house does not skip it.
    if (count % 2880 == 0) {
      try {
        services_.run_report_retention();
      } catch (const std::exception& e) {
        core::log_warning("backup_plans_scheduler: report retention: {}", e.what());
      }
    }
    if (count % 20 == 0) core::log_debug("backup_plans_scheduler: scheduler działa (sprawdzenie #{})", count);
    int limit = services_.max_concurrent_jobs();
    if (services_.active_jobs_count() >= limit) {
      core::log_debug("backup_plans_scheduler: limit równoległych zadań ({}) — pomijam nowe plany", limit);
      // Full job slots are a normal state, not a failure, so the next try comes after the usual
      // interval.
      return true;
    }
    const auto rows = read_scheduled_plans();
    if (!rows.empty()) core::log_debug("backup_plans_scheduler: znaleziono {} planów z harmonogramem", rows.size());
    for (const auto& row : rows) {
      try {
        if (services_.is_plan_running(row.id)) {
          core::log_debug("backup_plans_scheduler: plan {} '{}' już działa – pomijam", row.id, row.name);
          continue;
        }
        // Another console runs this plan now: its slot is taken, not stale.
        if (row.in_flight) continue;
        limit = services_.max_concurrent_jobs();
        // Tested again for each plan, since plans started earlier in this loop may have used up
        // the free slots. The loop ends here because the remaining plans would meet the same
        // limit.
        if (services_.active_jobs_count() >= limit) {
          core::log_debug("backup_plans_scheduler: brak wolnych slotów ({}) — pozostałe plany w kolejnej rundzie",
                          limit);
          break;
        }
        // Read anew for each plan, because earlier starts take time and a slot may have come due
        // meanwhile.
        const auto now = now_app_tz(clock_);
        if (should_run_plan(row.schedule_type, row.schedule_cron, row.last_run_at, row.schedule_slot_key, now)) {
          core::log_info("⏰ Scheduler: uruchamianie planu {} '{}' (harmonogram: {}, cron: {})", row.id, row.name,
                         opt_text(row.schedule_type), opt_text(row.schedule_cron));
          // The result is not used: a start that is refused does not end the round, and the next
          // plan is looked at.
          services_.execute_plan(row.id, "scheduler");
        } else {
          core::log_debug(
              "backup_plans_scheduler: plan {} '{}' nie wymaga uruchomienia (schedule_type={}, cron={}, last_run={})",
              row.id, row.name, opt_text(row.schedule_type), opt_text(row.schedule_cron),
              last_run_text(row.last_run_at));
        }
      } catch (const std::exception& e) {
        core::log_error("backup_plans_scheduler: błąd sprawdzania planu {}: {}", row.id, e.what());
      }
    }
    return true;
  } catch (const std::exception& e) {
    core::log_error("backup_plans_scheduler: błąd: {}", e.what());
  } catch (...) {
    // Catches what does not derive from std::exception, so nothing thrown in a cycle can end the
    // scheduler thread.
    core::log_error("backup_plans_scheduler: błąd: unknown error");
  }
  return false;
}

void PlanScheduler::run() {
  try {
    core::log_info("🕐 Scheduler planów kopii rozpoczął pracę (timezone={}, now={})", get_app_timezone_name(),
                   format_zoned(now_app_tz(clock_), "%Y-%m-%d %H:%M:%S %Z"));
  } catch (const std::exception& e) {
    // A failure to read the zone or format the time costs only the start line; the loop below
    // still begins.
    core::log_error("backup_plans_scheduler: błąd: {}", e.what());
  }
  // The wait comes first, so the first cycle runs one interval after the start. After a failed
  // cycle both waits apply: 60 s and then 30 s with the default times.
  while (wait(interval_)) {
    if (!run_cycle() && !wait(error_pause_)) break;
  }
}

void PlanScheduler::start() {
  std::lock_guard lock(mutex_);
  // A joinable handle means that stop() has not taken the thread yet, so a second start changes
  // nothing. After a stop the handle is empty and the object can be started again, which is why
  // the flag is reset below.
  if (thread_.joinable()) return;
  stop_requested_ = false;
  thread_ = std::thread([this] {
    try {
      run();
    } catch (...) {
      // run() guards itself; nothing may leave the thread.
    }
  });
}

void PlanScheduler::stop() {
  std::thread t;
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
    // The handle is taken under the lock, so of two callers only one gets a thread to join. The
    // join must come after the lock is released, because the thread needs the same mutex in wait()
    // to see the flag and would otherwise never end.
    t = std::move(thread_);
  }
  cv_.notify_all();
  // Joining waits for a cycle in progress to finish. A thread cannot join itself, so a stop called
  // from within a cycle detaches instead.
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  else if (t.joinable()) t.detach();
}

void start_backup_scheduler() {
  std::lock_guard lock(g_global_mutex);
  if (g_scheduler && g_scheduler->running()) return;
  g_scheduler = std::make_unique<PlanScheduler>(core::system_clock());
  g_scheduler->start();
  if (!g_atexit_registered) {
    g_atexit_registered = true;
    // The handler is registered after the static pointer exists, so at exit it runs before that
    // pointer is destroyed.
    std::atexit(stop_backup_scheduler);
  }
  core::log_info("✅ Scheduler planów kopii uruchomiony - będzie sprawdzał plany co 30 sekund");
}

void stop_backup_scheduler() {
  std::unique_ptr<PlanScheduler> s;
  {
    std::lock_guard lock(g_global_mutex);
    // Taking the pointer out first keeps the global lock free during the join, so
    // scheduler_started() answers at once. A second call finds nothing to stop, as at process exit
    // after a stop by hand.
    s = std::move(g_scheduler);
  }
  if (s) s->stop();
}

bool scheduler_started() {
  std::lock_guard lock(g_global_mutex);
  return g_scheduler && g_scheduler->running();
}

}  // namespace quorvane::plans
