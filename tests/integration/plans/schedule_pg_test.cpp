// Slot claims, the scheduler's plan query and whole cycles against the test
// PostgreSQL, and two console processes sharing one application database.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/log.hpp"
#include "core/process.hpp"
#include "jobs/job_recovery.hpp"
#include "jobs/job_store.hpp"
#include "integration/appdb/appdb_pg_support.hpp"
#include "integration/plans/plan_run_recorder.hpp"
#include "plans/plans_test_support.hpp"
#include "plans/scheduler.hpp"
#include "plans/schedule_slots.hpp"

namespace qp = quorvane::plans;
namespace qc = quorvane::core;

namespace {

// The text is Warsaw wall-clock time, not UTC: "2025-06-02 10:00:00" is the instant 08:00 UTC, as
// June has a two-hour offset. The stored last_run_at values are UTC, so the two must not be
// compared digit by digit.
qp::ZonedTime warsaw(const std::string& text) {
  return qp::ZonedTime(date::locate_zone("Europe/Warsaw"), qv_test::local_seconds_of(text).value());
}

// Gives each test the application tables, the run recorder's table and a fixed schedule zone. The
// zone reader and the log level belong to the whole process, so TearDown has to put both back for
// the tests that follow.
class SchedulePgTest : public qv_test::AppdbPgTest {
 protected:
  void SetUp() override {
    AppdbPgTest::SetUp();
    // A skip in the base SetUp returns from that function only. Without this check the lines below
    // would go on to use a server that is not configured.
    if (IsSkipped()) return;
    quorvane::appdb::create_database_if_not_exists();
    quorvane::appdb::create_tables_if_not_exists();
    db().exec(qv_test::kCreateRunsSeen);
    // Slot keys hold local time, so the zone must be pinned for an expected key such as
    // "daily:2025-06-02T02:00" to hold on every host. This reaches only the test process; the peer
    // processes set a zone of their own.
    qp::detail::set_timezone_setting_reader([] { return std::optional<std::string>("Europe/Warsaw"); });
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, so these resets use no database.
    qp::detail::set_timezone_setting_reader({});
    qc::set_log_level(qc::LogLevel::warning);
    AppdbPgTest::TearDown();
  }
  // An empty optional is stored as NULL, which for `enabled` is a third state beside true and
  // false. `last_run` is UTC: "2025-06-02 00:10:00" is 02:10 in Warsaw, ten minutes after the
  // 02:00 slot.
  int add_plan(const std::string& name, std::optional<std::string> type, std::optional<std::string> cron,
               std::optional<std::string> last_run = {}, std::optional<std::string> key = {},
               std::optional<bool> enabled = true) {
    auto r = db().query(
        "INSERT INTO backup_plans (name, schedule_type, schedule_cron, last_run_at, schedule_slot_key, enabled) "
        "VALUES ($1, $2, $3, $4::timestamp, $5, $6) RETURNING id",
        name, type, cron, last_run, key, enabled);
    return std::stoi(*r.at(0, 0));
  }
  // Returns nullopt for a NULL key. The plan's row must exist, as the first row is read without a
  // check.
  std::optional<std::string> stored_key(int id) {
    return db().query("SELECT schedule_slot_key FROM backup_plans WHERE id = $1", id).at(0, 0);
  }
};

// A claim answers true in two situations: it took a due slot and wrote its key, or no slot is due
// and there is nothing to guard, in which case the key stays NULL. It answers false when the due
// slot's key is already stored.
TEST_F(SchedulePgTest, ClaimTable) {
  const auto at10 = warsaw("2025-06-02 10:00:00");  // a Monday
  struct Case {
    const char* what;
    std::optional<std::string> type, cron, last_run, key;
    bool claimed;
    std::optional<std::string> key_after;
  };
  // At 10:00 on Monday, "0 2 * * *" gives the key "daily:2025-06-02T02:00". "0 11 * * *" has not
  // come round yet, "0 2 * * 3" means Wednesday, and a star hour names no single daily slot, so
  // these leave no key. In the last row the run at 22:00 UTC is midnight in Warsaw, two hours
  // before the slot, and the stored key still refuses the claim.
  const Case cases[] = {
      {"manual", "manual", "0 2 * * *", {}, {}, true, std::nullopt},
      {"star hour", "daily", "0 * * * *", {}, {}, true, std::nullopt},
      {"before slot", "daily", "0 11 * * *", {}, {}, true, std::nullopt},
      {"other weekday", "weekly", "0 2 * * 3", {}, {}, true, std::nullopt},
      {"never run, no key", "daily", "0 2 * * *", {}, {}, true, "daily:2025-06-02T02:00"},
      {"earlier key", "daily", "0 2 * * *", "2025-06-01 00:10:00", "daily:2025-06-01T02:00", true,
       "daily:2025-06-02T02:00"},
      {"same key, has run", "daily", "0 2 * * *", "2025-06-02 00:10:00", "daily:2025-06-02T02:00", false,
       "daily:2025-06-02T02:00"},
      // A first run that never ended waits for the next slot.
      {"same key, never run", "daily", "0 2 * * *", {}, "daily:2025-06-02T02:00", false, "daily:2025-06-02T02:00"},
      {"same key, run before slot", "daily", "0 2 * * *", "2025-06-01 22:00:00", "daily:2025-06-02T02:00", false,
       "daily:2025-06-02T02:00"},
  };
  for (const auto& c : cases) {
    const int id = add_plan(c.what, c.type, c.cron, c.last_run, c.key);
    EXPECT_EQ(qp::claim_due_schedule_slot(id, c.type, c.cron, at10), c.claimed) << c.what;
    // The return value alone can't tell a slot that was taken from one that was not due; the
    // stored key does.
    EXPECT_EQ(stored_key(id), c.key_after) << c.what;
  }
  // The slot is due but no plan has this id, so no row can take the key and the claim is refused.
  EXPECT_FALSE(qp::claim_due_schedule_slot(999999, "daily", "0 2 * * *", at10));
}

// A first run that was interrupted (its job ended, the plan never finished
// a run) is retried once; a run still under way is not.
TEST_F(SchedulePgTest, AnInterruptedFirstRunIsClaimedAgainOnce) {
  quorvane::jobs::ensure_operation_jobs_schema();
  const auto at10 = warsaw("2025-06-02 10:00:00");
  const int id = add_plan("first run", "daily", "0 2 * * *");
  ASSERT_TRUE(qp::claim_due_schedule_slot(id, "daily", "0 2 * * *", at10));
  // Adds a job row for the plan that started five seconds ago. With `finished` false, finished_at
  // stays NULL, which is how a run still under way looks.
  const auto job = [&](const std::string& job_id, const std::string& status, bool finished) {
    db().query(
        "INSERT INTO operation_jobs (id, kind, plan_id, status, started_at, finished_at) VALUES ($1, 'plan', $2, $3, "
        "extract(epoch FROM now()) - 5, CASE WHEN $4 THEN extract(epoch FROM clock_timestamp()) END)",
        job_id, id, status, finished);
  };
  job("plan-" + std::to_string(id) + "-running", "running", false);
  EXPECT_FALSE(qp::claim_due_schedule_slot(id, "daily", "0 2 * * *", at10)) << "the first run goes on";
  // Closed as interrupted by a later start.
  db().query("UPDATE operation_jobs SET status = 'error', phase = 'interrupted', finished_at = extract(epoch FROM "
             "clock_timestamp()) WHERE plan_id = $1",
             id);
  // Leaves a gap between the finished_at just written and the next claim, so that the result does
  // not hang on two times falling together.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The arguments and the stored key are the same as in the refused claim above; only the job row
  // has changed, so it is the ended job that opens the slot again.
  EXPECT_TRUE(qp::claim_due_schedule_slot(id, "daily", "0 2 * * *", at10)) << "the interrupted run is retried";
  EXPECT_EQ(stored_key(id), "daily:2025-06-02T02:00");
  // The same ended job must not open the slot a second time, or an interrupted plan would be
  // started in every cycle.
  EXPECT_FALSE(qp::claim_due_schedule_slot(id, "daily", "0 2 * * *", at10)) << "and claimed once";
  db().query("DELETE FROM operation_jobs WHERE plan_id = $1", id);
}

// At 01:00 on 3 June that day's 02:00 slot is still ahead, so the key of 2 June stays; at 10:00 it
// moves on to 3 June. The weekly plan is set for Sunday and 3 June is a Tuesday, so its key stays
// NULL.
TEST_F(SchedulePgTest, MarkWritesOnlyADueKey) {
  const int id = add_plan("by hand", "daily", "0 2 * * *", {}, "daily:2025-06-02T02:00");
  qp::mark_due_schedule_slot(id, "daily", "0 2 * * *", warsaw("2025-06-03 01:00:00"));
  EXPECT_EQ(stored_key(id), "daily:2025-06-02T02:00");
  qp::mark_due_schedule_slot(id, "daily", "0 2 * * *", warsaw("2025-06-03 10:00:00"));
  EXPECT_EQ(stored_key(id), "daily:2025-06-03T02:00");
  const int weekly = add_plan("weekly", "weekly", "0 2 * * 0");
  qp::mark_due_schedule_slot(weekly, "weekly", "0 2 * * 0", warsaw("2025-06-03 10:00:00"));
  EXPECT_EQ(stored_key(weekly), std::nullopt);
}

// With the database out of reach a claim is refused, since a granted one could start a plan that
// another console has also taken. Marking has no result to report and must not throw. Plan 1 needs
// no row here because no query gets through.
TEST_F(SchedulePgTest, DatabaseFailureRefusesTheClaimWithAWarning) {
  qc::LogCapture cap;
  point_at_closed_port();
  EXPECT_FALSE(qp::claim_due_schedule_slot(1, "daily", "0 2 * * *", warsaw("2025-06-02 10:00:00")));
  EXPECT_TRUE(cap.contains("execute_plan_internal: could not claim schedule slot for plan 1: "));
  EXPECT_NO_THROW(qp::mark_due_schedule_slot(1, "daily", "0 2 * * *", warsaw("2025-06-02 10:00:00")));
}

// Two claims of one slot at the same moment: a third connection holds the
// row lock while both claims start, so both wait on the lock and run their
// statement against the same committed row once it is released.
TEST_F(SchedulePgTest, TwoConcurrentClaimsOneWinner) {
  const auto at10 = warsaw("2025-06-02 10:00:00");
  // Runs the race for a plan that has never run and for one that last ran before the slot, both
  // with a NULL key, as the claim has to pick one winner in either state.
  for (std::optional<std::string> last_run : {std::optional<std::string>{}, std::optional<std::string>("2025-06-01 00:10:00")}) {
    const int id = add_plan("race", "daily", "0 2 * * *", last_run, std::nullopt);
    auto holder = db();
    holder.begin();
    holder.query("SELECT id FROM backup_plans WHERE id = $1 FOR UPDATE", id);
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&] {
        if (qp::claim_due_schedule_slot(id, "daily", "0 2 * * *", at10)) ++wins;
      });
    // Both claims are waiting on the row lock once the server shows them.
    for (int tries = 0; tries < 500; ++tries) {
      auto waiting = db().query(
          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
      if (*waiting.at(0, 0) == "2") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The lock must be released before the join: both threads wait on this transaction, and
    // joining first would hang the test.
    holder.commit();
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1) << (last_run ? "has run" : "never run");
  }
}

// Plans that have never run come first, then the others from the oldest last run to the newest. A
// NULL `enabled` counts as enabled, while manual plans and those without a cron, without a type or
// switched off are left out.
TEST_F(SchedulePgTest, CycleReadsOnlyEnabledScheduledPlansInOrder) {
  const int never = add_plan("never", "daily", "0 2 * * *");
  const int old_run = add_plan("old", "daily", "0 2 * * *", "2025-05-01 00:00:00");
  const int newer = add_plan("newer", "daily", "0 2 * * *", "2025-05-20 00:00:00");
  const int null_enabled = add_plan("null enabled", "weekly", "0 2 * * 0", {}, {}, std::nullopt);
  add_plan("manual", "manual", "0 2 * * *");
  add_plan("no cron", "daily", std::nullopt);
  add_plan("null type", std::nullopt, "0 2 * * *");
  add_plan("disabled", "daily", "0 2 * * *", {}, {}, false);
  qc::ManualClock clock;
  qp::PlanScheduler s(clock);
  std::vector<int> ids;
  for (const auto& r : s.read_scheduled_plans()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<int>{never, null_enabled, old_run, newer}));
}

TEST_F(SchedulePgTest, CycleStartsAsManyDuePlansAsThereAreFreeSlots) {
  // The messages checked below include ones under the fixture's usual warning level, which would
  // otherwise not be captured.
  qc::set_log_level(qc::LogLevel::debug);
  const int a = add_plan("a", "daily", "0 2 * * *", "2025-05-01 00:00:00");
  const int b = add_plan("b", "daily", "0 2 * * *");
  const int c = add_plan("c", "daily", "0 2 * * *", "2025-05-20 00:00:00");
  qc::ManualClock clock;
  clock.set(warsaw("2025-06-02 10:00:00").get_sys_time());
  int active = 0;
  std::vector<int> started;
  qp::SchedulerServices services;
  // Captures `active` by reference, so a start made earlier in the same cycle already counts when
  // the next plan is considered.
  services.active_jobs_count = [&] { return active; };
  services.max_concurrent_jobs = [] { return 1; };
  services.execute_plan = [&](int id, const std::string& user) {
    EXPECT_EQ(user, "scheduler");
    started.push_back(id);
    ++active;  // the start holds its job slot
    return true;
  };
  qp::PlanScheduler s(clock, services);
  qc::LogCapture cap;
  EXPECT_TRUE(s.run_cycle());
  // The order is b (never run), a, c. With a limit of 1, starting b fills the only slot, and a and
  // c are put off to a later cycle.
  EXPECT_EQ(started, (std::vector<int>{b}));
  EXPECT_TRUE(cap.contains("backup_plans_scheduler: brak wolnych slotów (1) — pozostałe plany w kolejnej rundzie"));
  EXPECT_TRUE(cap.contains(fmt::format("⏰ Scheduler: uruchamianie planu {} 'b' (harmonogram: daily, cron: 0 2 * * *)", b)));
  active = 0;
  started.clear();
  services.max_concurrent_jobs = [] { return 10; };
  // There is now room for ten jobs, so b is held back only because it is reported as running; a
  // and c start, the older last run first.
  services.is_plan_running = [&](int id) { return id == b; };
  qp::PlanScheduler s2(clock, services);
  EXPECT_TRUE(s2.run_cycle());
  EXPECT_EQ(started, (std::vector<int>{a, c}));
  EXPECT_TRUE(cap.contains(fmt::format("backup_plans_scheduler: plan {} 'b' już działa – pomijam", b)));
}

TEST_F(SchedulePgTest, SlotInFlightOnAnotherConsoleIsNeitherStaleNorStarted) {
  quorvane::jobs::ensure_operation_jobs_schema();
  const int fresh = add_plan("fresh", "daily", "0 2 * * *", {}, "daily:2025-06-02T02:00");
  const int stale = add_plan("stale", "daily", "0 2 * * *", {}, "daily:2025-06-02T02:00");
  // Heartbeats are written in real time although the scheduler's own clock stands at June 2025:
  // their age is measured against the real present, not against the ManualClock.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Adds a running job owned by another host, started 100 seconds before its last heartbeat. Both
  // plans hold the key of the due slot and have never run, so the heartbeat's age, 5 s against 120
  // s, is all that sets them apart.
  const auto running_row = [&](const std::string& id, int plan, double beat) {
    db().query(
        "INSERT INTO operation_jobs (id, label, kind, plan_id, status, started_at, heartbeat_at, owner_host, "
        "owner_process) VALUES ($1, 'plan', 'plan', $2, 'running', $3::double precision, $4::double precision, "
        "'other-host', '1-peer')",
        id, plan, fmt::format("{:.6f}", beat - 100), fmt::format("{:.6f}", beat));
  };
  running_row("peer-fresh", fresh, now - 5);
  running_row("peer-stale", stale, now - 120);
  qc::ManualClock clock;
  clock.set(warsaw("2025-06-02 10:00:00").get_sys_time());
  std::vector<int> started;
  qp::SchedulerServices services;
  services.execute_plan = [&](int pid, const std::string&) { return started.push_back(pid), true; };
  qp::PlanScheduler s(clock, services);
  qc::LogCapture cap;
  EXPECT_TRUE(s.run_cycle());
  // The crashed peer's slot may be retried; the live one is left alone and
  // not called stale.
  EXPECT_EQ(started, (std::vector<int>{stale}));
  // Counts the lines instead of looking for one, so that a second stale message, about the live
  // plan, would fail the test.
  int stale_lines = 0;
  for (const auto& line : cap.lines()) stale_lines += line.message.find("stale schedule_slot_key") != std::string::npos;
  EXPECT_EQ(stale_lines, 1);
}

TEST_F(SchedulePgTest, FallbackQueryWithoutTheSlotColumn) {
  const int id = add_plan("old schema", "daily", "0 2 * * *", {}, "daily:2025-06-02T02:00");
  // Stands for a database whose table lacks this column. The plan list must still be read, with
  // the key reported as absent although the row held one before.
  db().exec("ALTER TABLE backup_plans DROP COLUMN schedule_slot_key");
  qc::ManualClock clock;
  clock.set(warsaw("2025-06-02 10:00:00").get_sys_time());
  std::vector<int> started;
  qp::SchedulerServices services;
  services.execute_plan = [&](int pid, const std::string&) { return started.push_back(pid), true; };
  qp::PlanScheduler s(clock, services);
  const auto rows = s.read_scheduled_plans();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].schedule_slot_key, std::nullopt);
  EXPECT_TRUE(s.run_cycle());
  EXPECT_EQ(started, (std::vector<int>{id}));
}

TEST_F(SchedulePgTest, RecordedRunStampsLastRunWithoutFraction) {
  const int id = add_plan("stamp", "daily", "0 2 * * *");
  qc::ManualClock clock;
  // The extra 250 ms must not show up in the stored value: 10:00:00.250 in Warsaw is saved as
  // 08:00:00 UTC with no fraction.
  clock.set(warsaw("2025-06-02 10:00:00").get_sys_time() + std::chrono::milliseconds(250));
  ASSERT_TRUE(qv_test::recorded_plan_start(id, "me", clock, std::chrono::milliseconds(0)));
  EXPECT_EQ(db().query("SELECT last_run_at FROM backup_plans WHERE id = $1", id).at(0, 0), "2025-06-02 08:00:00");
  // The slot is served: neither the rule nor a second claim starts it again.
  EXPECT_FALSE(qv_test::recorded_plan_start(id, "me", clock, std::chrono::milliseconds(0)));
}

#ifdef QV_SCHEDULER_PEER
TEST_F(SchedulePgTest, TwoProcessesRunEachSlotOnce) {
  std::vector<int> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(add_plan("shared " + std::to_string(i), "daily", "0 2 * * *"));
  // The peer takes its fixed time as UTC seconds on the command line, so both processes see the
  // same 10:00 in Warsaw and work out the same slot.
  const auto epoch = std::chrono::duration_cast<std::chrono::seconds>(
                         warsaw("2025-06-02 10:00:00").get_sys_time().time_since_epoch())
                         .count();
  std::vector<std::unique_ptr<qc::Process>> peers;
  // Both peers are started before either is waited for; otherwise the first could finish all its
  // cycles alone and nothing would compete for the slots.
  for (const char* runner : {"peer-a", "peer-b"}) {
    qc::ProcessOptions o;
    // "12" and "20" are the number of cycles and the pause between them in milliseconds, so each
    // peer comes back to the same slots many times after they have been served.
    o.argv = {QV_SCHEDULER_PEER, server_.host, server_.port, dbname_, std::to_string(epoch), "12", "20", runner};
    o.env_add["QV_PEER_PGPASSWORD"] = server_.password;
    o.stdout_to = qc::Redirect::null();
    o.stderr_to = qc::Redirect::pipe();
    peers.push_back(std::make_unique<qc::Process>(o));
  }
  for (auto& p : peers) {
    // Reads the piped stderr while it waits, so a peer that writes a lot can't block on a full
    // pipe.
    auto out = p->communicate(std::chrono::minutes(2));
    EXPECT_EQ(out.exit_code, 0) << out.err.substr(0, 2000);
  }
  auto runs = db().query("SELECT plan_id, count(*), min(slot_key) FROM plan_runs_seen GROUP BY plan_id ORDER BY plan_id");
  ASSERT_EQ(runs.rows(), 5u);
  // The plans were added one after another, so their ids rise and the rows ordered by plan_id line
  // up with `ids`. As each count must be 1, min(slot_key) is simply the key of that one run.
  for (std::size_t i = 0; i < runs.rows(); ++i) {
    EXPECT_EQ(*runs.at(i, 0), std::to_string(ids[i]));
    EXPECT_EQ(*runs.at(i, 1), "1") << "plan " << ids[i];
    EXPECT_EQ(*runs.at(i, 2), "daily:2025-06-02T02:00");
  }
}
// Two consoles with the real plan start on one application database: each
// due plan runs once, and the console that loses a slot's claim leaves no
// job row behind, neither running nor to be swept as interrupted later.
TEST_F(SchedulePgTest, TwoConsolesLeaveOneFinishedJobPerDuePlan) {
  quorvane::jobs::ensure_operation_jobs_schema();
  std::vector<int> ids;
  for (int i = 0; i < 5; ++i) {
    // A daily slot at midnight is already due at any time of day, which this test needs because
    // its peers run on the real clock with the zone UTC.
    auto r = db().query(
        "INSERT INTO backup_plans (name, servers_json, databases_json, repositories_json, enabled, "
        "send_email_report, schedule_type, schedule_cron) "
        "VALUES ($1, '[1]', '[\"1:a\"]', '[5]', true, false, 'daily', '0 0 * * *') RETURNING id",
        "console plan " + std::to_string(i));
    ids.push_back(std::stoi(*r.at(0, 0)));
  }
  std::vector<std::unique_ptr<qc::Process>> peers;
  for (const char* runner : {"console-a", "console-b"}) {
    qc::ProcessOptions o;
    // The "0" only fills the place of the epoch argument, which the peer does not use in
    // plan-start mode.
    o.argv = {QV_SCHEDULER_PEER, server_.host, server_.port, dbname_, "0", "12", "20", runner, "plan-start"};
    o.env_add["QV_PEER_PGPASSWORD"] = server_.password;
    o.stdout_to = qc::Redirect::null();
    o.stderr_to = qc::Redirect::pipe();
    peers.push_back(std::make_unique<qc::Process>(o));
  }
  for (auto& p : peers) {
    auto out = p->communicate(std::chrono::minutes(2));
    EXPECT_EQ(out.exit_code, 0) << out.err.substr(0, 2000);
  }
  const auto check_rows = [&](const char* when) {
    for (int id : ids) {
      // The dash after the id keeps plan 1 from also matching the jobs of plan 10. Exactly one row
      // per plan shows both that the plan ran and that the console which lost the claim left none.
      auto rows = db().query("SELECT status, COALESCE(phase, ''), COALESCE(message, '') FROM operation_jobs "
                             "WHERE id LIKE $1",
                             "plan-" + std::to_string(id) + "-%");
      ASSERT_EQ(rows.rows(), 1u) << when << ": plan " << id;
      EXPECT_EQ(*rows.at(0, 0), "ok") << when << ": plan " << id;
      EXPECT_EQ(rows.at(0, 1)->find("interrupted"), std::string::npos) << when << ": plan " << id;
      EXPECT_EQ(rows.at(0, 2)->find("interrupted"), std::string::npos) << when << ": plan " << id;
    }
  };
  check_rows("after both consoles");
  // A later start-up of a console on this host finds nothing to close.
  EXPECT_EQ(quorvane::jobs::finalize_stale_running_operation_jobs(), 0);
  check_rows("after the start-up sweep");
  // Looks at the whole table, so an open job that belongs to none of the five plans would be found
  // as well.
  EXPECT_EQ(*db().query("SELECT count(*) FROM operation_jobs WHERE status IN ('running', 'starting')").at(0, 0), "0");
}
#endif

}  // namespace
