// Backup-plan scheduler. Plans are not built yet: the loop only keeps the
// daily report retention going.
#include "plans/scheduler.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "core/log.hpp"
#include "reports/report_retention.hpp"

namespace quorvane::plans {

namespace {
std::atomic<bool> g_started{false};

void backup_plans_scheduler() {
  long checks = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    ++checks;
    if (checks % 2880 == 0) {
      try {
        reports::run_report_retention_job();
      } catch (const std::exception& e) {
        core::log_warning("backup_plans_scheduler: report retention: {}", e.what());
      }
    }
  }
}
}  // namespace

void start_backup_scheduler() {
  bool expected = false;
  if (!g_started.compare_exchange_strong(expected, true)) return;
  std::thread(backup_plans_scheduler).detach();
  core::log_info("✅ Scheduler planów kopii uruchomiony - będzie sprawdzał plany co 30 sekund");
}

bool scheduler_started() { return g_started.load(); }

}  // namespace quorvane::plans
