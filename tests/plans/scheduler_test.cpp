// The scheduler on a manual clock with fake services: cycle counting,
// retention and heartbeat, the job-slot test before any query, the error
// guard, and a stop that ends the wait at once.
#include <gtest/gtest.h>

#include <atomic>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "plans/scheduler.hpp"

namespace qp = quorvane::plans;
namespace qc = quorvane::core;

namespace {

// The lambdas keep a pointer to this object, so it must outlive the scheduler that uses them. The
// counters are atomic because the scheduler's own thread raises them while the test reads;
// `active` and `limit` are plain and are set before the cycles begin.
struct Fakes {
  std::atomic<int> retention{0}, connects{0}, starts{0};
  int active = 0, limit = 1;
  qp::SchedulerServices services() {
    qp::SchedulerServices s;
    // Counts the call, then returns 0 through the comma operator.
    s.run_report_retention = [this] { return ++retention, 0; };
    s.active_jobs_count = [this] { return active; };
    s.max_concurrent_jobs = [this] { return limit; };
    s.execute_plan = [this](int, const std::string&) { return ++starts, true; };
    s.is_plan_running = [](int) { return false; };
    // The return type is written out because the body only throws. With no connection there are no
    // plans to start, so `starts` stays at 0.
    s.connect = [this]() -> quorvane::appdb::PgConnection {
      ++connects;
      throw qc::RuntimeFailure("connection refused");
    };
    return s;
  }
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { qc::set_log_level(qc::LogLevel::debug); }
  void TearDown() override { qc::set_log_level(qc::LogLevel::warning); }
  // The clock and the fakes belong to the fixture, so they outlive the scheduler that each test
  // creates locally.
  qc::ManualClock clock_;
  Fakes fakes_;
};

TEST_F(SchedulerTest, FullJobSlotsSkipTheQueryButKeepRetentionAndHeartbeat) {
  fakes_.active = 1;  // limit 1: every slot in use
  qp::PlanScheduler s(clock_, fakes_.services());
  qc::LogCapture cap;
  // run_cycle is called directly, with no thread and no waiting. At 30 seconds a cycle, 5760
  // cycles would be two days: two retention runs, one per 2880 cycles, and 5760 / 20 = 288
  // heartbeats.
  for (int i = 0; i < 5760; ++i) EXPECT_TRUE(s.run_cycle());
  EXPECT_EQ(s.check_count(), 5760);
  EXPECT_EQ(fakes_.retention.load(), 2);
  // The slot limit is tested before the database is opened; otherwise the throwing connect would
  // also make the cycles fail.
  EXPECT_EQ(fakes_.connects.load(), 0);
  int heartbeats = 0, limit_lines = 0;
  for (const auto& l : cap.lines()) {
    // Only the start is compared, because the check number after "#" changes.
    if (l.message.rfind("backup_plans_scheduler: scheduler działa (sprawdzenie #", 0) == 0) ++heartbeats;
    if (l.message == "backup_plans_scheduler: limit równoległych zadań (1) — pomijam nowe plany") ++limit_lines;
  }
  EXPECT_EQ(heartbeats, 288);
  EXPECT_EQ(limit_lines, 5760);
  EXPECT_TRUE(cap.contains("backup_plans_scheduler: scheduler działa (sprawdzenie #20)"));
}

TEST_F(SchedulerTest, FailedQueryIsOneErrorLineAndTheCycleReportsFailure) {
  qp::PlanScheduler s(clock_, fakes_.services());
  qc::LogCapture cap;
  EXPECT_FALSE(s.run_cycle());
  // One attempt per cycle: the failure is logged and returned as false, with no retry inside the
  // cycle.
  EXPECT_EQ(fakes_.connects.load(), 1);
  EXPECT_TRUE(cap.contains("backup_plans_scheduler: błąd: connection refused"));
  EXPECT_EQ(fakes_.starts.load(), 0);
}

TEST_F(SchedulerTest, RetentionFailureIsAWarningAndTheCycleGoesOn) {
  auto services = fakes_.services();
  services.run_report_retention = []() -> int { throw qc::RuntimeFailure("disk gone"); };
  // Five jobs over a limit of one keep the cycles away from the failing connect, so a false result
  // could come only from the retention error.
  fakes_.active = 5;
  qp::PlanScheduler s(clock_, services);
  qc::LogCapture cap;
  for (int i = 0; i < 2880; ++i) EXPECT_TRUE(s.run_cycle());
  EXPECT_TRUE(cap.contains("backup_plans_scheduler: report retention: disk gone"));
}

TEST_F(SchedulerTest, StopEndsTheWaitAtOnce) {
  qp::PlanScheduler s(clock_, fakes_.services(), std::chrono::seconds(30));
  s.start();
  EXPECT_TRUE(s.running());
  // Real time is measured here, since clock_ is manual.
  const auto t0 = std::chrono::steady_clock::now();
  s.stop();
  // Well inside the 30-second wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  EXPECT_FALSE(s.running());
  // The first wait comes before the first cycle, so a stop during it leaves the count at zero.
  EXPECT_EQ(s.check_count(), 0);
}

TEST_F(SchedulerTest, TheThreadSurvivesFailingCyclesAndStops) {
  // Short interval and pause: cycles fail on the connection, the thread
  // keeps going until stopped.
  qp::PlanScheduler s(clock_, fakes_.services(), std::chrono::milliseconds(1), std::chrono::milliseconds(1));
  s.start();
  while (fakes_.connects.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s.stop();
  // At least three, not exactly: more cycles may pass between the last look at the counter and the
  // stop.
  EXPECT_GE(s.check_count(), 3);
}

}  // namespace
