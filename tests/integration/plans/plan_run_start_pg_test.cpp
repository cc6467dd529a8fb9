// The plan start against a real application database: refusals, concurrent
// starts of one plan, the first job snapshot, the last-run stamp, and a plan
// table of an older installation.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "appdb/schema.hpp"
#include "core/log.hpp"
#include "integration/appdb/appdb_pg_support.hpp"
#include "jobs/job_heartbeat.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"
#include "jobs/task_status.hpp"
#include "plans/plan_run.hpp"
#include "plans/plan_start.hpp"
#include "plans/plan_steps.hpp"
#include "plans/schedule_slots.hpp"

namespace qp = quorvane::plans;
namespace qj = quorvane::jobs;
using quorvane::core::json;

namespace {

// Holds every backup until opened.
struct Gate {
  // Guards `open`; `backups` is atomic and is read by the tests without it.
  std::mutex mutex;
  std::condition_variable cv;
  // Never set back to false, so a backup that arrives after release() passes straight through.
  // Tests that need no hold call release() before they start the plan.
  bool open = false;
  std::atomic<int> backups{0};
  void wait() {
    std::unique_lock lock(mutex);
    // The predicate covers both a release() that came before the wait and a spurious wake-up; a
    // bare wait would sleep for good in the first case.
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    {
      // The flag changes under the mutex so that a backup thread between its check of `open` and
      // its sleep cannot miss the notification. The inner block ends the lock before notify_all(),
      // so woken threads do not run into a mutex that is still held.
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

// Runs the plan start on real tables but with the backup itself replaced by the gate, so a test
// decides how long a run stays in progress. Services and registry are process-wide state, which is
// why both SetUp and TearDown put them back.
class PlanStartPgTest : public qv_test::AppdbPgTest {
 protected:
  void SetUp() override {
    AppdbPgTest::SetUp();
    // A skip in the base SetUp returns from that function alone; without this check the set-up
    // would go on with no database. `gate` then stays null, which TearDown tests for.
    if (IsSkipped()) return;
    quorvane::appdb::create_database_if_not_exists();
    quorvane::appdb::create_tables_if_not_exists();
    qj::ensure_operation_jobs_schema();
    qj::detail::reset_registry();
    gate = std::make_shared<Gate>();
    auto s = qp::default_plan_run_services();
    // The lambda holds its own shared_ptr, so the gate stays alive for a run thread whatever
    // happens to the fixture's member.
    auto g = gate;
    s.run_backup = [g](const qp::BackupRequest& r) {
      // Counted before the wait, so the number means backups entered, not backups finished, and a
      // refused start can be shown to have reached none.
      g->backups.fetch_add(1);
      g->wait();
      return json{{"db", r.db}, {"status", "OK"}, {"file", r.db + ".ozk"}};
    };
    s.finalize_backup_batch_report = [](const json&, const std::string&, const json&) {};
    s.refresh_caches = [] {};
    s.send_webhook_alert = [](const std::string&, const std::string&, const std::vector<json>&) { return false; };
    s.clear_plan_delay = std::chrono::milliseconds(0);
    qp::set_plan_run_services(s);
  }
  void TearDown() override {
    // The gate has to open before the join: a test that left early through a failed ASSERT may
    // still have a run waiting in it, and join_plan_runs() would then hang. The services are put
    // back after the runs and clean-ups have ended, since those may still call them.
    if (gate) gate->release();
    qp::join_plan_runs();
    qp::wait_for_plan_cleanups();
    qp::reset_plan_run_services();
    qp::detail::set_timezone_setting_reader({});
    qj::detail::reset_registry();
    AppdbPgTest::TearDown();
  }
  // `databases` is the JSON text stored as it stands, with entries such as "1:a" for database a of
  // server 1. Server 1 and repository 5 are fixed for each plan made here.
  int add_plan(const std::string& name, const std::string& databases, bool enabled = true) {
    auto r = db().query(
        "INSERT INTO backup_plans (name, servers_json, databases_json, repositories_json, enabled, "
        "send_email_report) VALUES ($1, '[1]', $2, '[5]', $3, false) RETURNING id",
        name, databases, enabled);
    return std::stoi(*r.at(0, 0));
  }
  // The dash after the id keeps plans apart: for plan 1 the pattern is "plan-1-%", which does not
  // match a job of plan 12.
  long long stored_jobs(int plan_id) {
    return std::stoll(*db().query("SELECT count(*) FROM operation_jobs WHERE id LIKE $1",
                                  "plan-" + std::to_string(plan_id) + "-%")
                           .at(0, 0));
  }
  std::shared_ptr<Gate> gate;
};

TEST_F(PlanStartPgTest, FourSimultaneousStartsStartOneRun) {
  db().query("INSERT INTO db_servers (id, name, engine, host, port, username) VALUES (1, 'Main PG', 'postgres', "
             "'localhost', 5432, 'u') ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name");
  const int id = add_plan("Nightly", R"(["1:a", "1:b"])");
  std::atomic<int> ready{0}, started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // A spin barrier: no thread goes on until all four have arrived, so the four starts overlap
      // as closely as possible instead of running one after the other.
      ready.fetch_add(1);
      while (ready.load() < 4) std::this_thread::yield();
      if (qp::execute_plan_internal(id, "alice")) started.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_TRUE(qp::is_plan_running(id));
  // The run is still held at the gate, so its job must be active here. The total of 2 below is one
  // step for each of the databases 1:a and 1:b.
  ASSERT_EQ(qj::active_jobs_count(), 1);
  const auto job = *qj::active_job(qj::active_job_ids().front());
  EXPECT_EQ(job["kind"], "plan");
  EXPECT_EQ(job["total"], 2);
  EXPECT_EQ(job["server_name"], "Main PG");  // named from the start
  EXPECT_EQ(qj::task_status().get_string("message"), "🔄 Wykonywanie planu: Nightly");
  const std::string job_id = qj::active_job_ids().front();
  // The id is "plan-", the plan's number, a dash and 12 more characters: for plan 7 that is 5 + 1
  // + 1 + 12 = 19.
  EXPECT_EQ(job_id.size(), std::string("plan-") .size() + std::to_string(id).size() + 1 + 12);

  // A start while the run goes on is refused.
  EXPECT_FALSE(qp::execute_plan_internal(id, "bob"));

  gate->release();
  qp::join_plan_runs();
  EXPECT_FALSE(qp::is_plan_running(id));
  EXPECT_EQ(stored_jobs(id), 1);
  auto row = db().query("SELECT status, done, total FROM operation_jobs WHERE id = $1", job_id);
  ASSERT_EQ(row.rows(), 1u);
  EXPECT_EQ(*row.at(0, 0), "ok");
  auto stamp = db().query("SELECT last_run_at::text FROM backup_plans WHERE id = $1", id).at(0, 0);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->find('.'), std::string::npos) << *stamp;  // whole seconds
}

TEST_F(PlanStartPgTest, RefusalsTakeNoJob) {
  // The notice about the disabled plan is looked for in the captured log, so the level is lowered
  // to info for this test and set to warning again at its end.
  quorvane::core::set_log_level(quorvane::core::LogLevel::info);
  quorvane::core::LogCapture log;
  EXPECT_FALSE(qp::execute_plan_internal(999999, "alice"));

  const int disabled = add_plan("Off", R"(["1:a"])", false);
  EXPECT_FALSE(qp::execute_plan_internal(disabled, "alice"));
  EXPECT_TRUE(log.contains("jest wyłączony – pomijam wykonanie"));

  const int empty = add_plan("Empty", "[]");
  // The language is read from the shared task status, so setting it here turns the refusal text
  // English, while the first test sees the Polish one.
  qj::task_status().set("lang", "en");
  EXPECT_FALSE(qp::execute_plan_internal(empty, "alice"));
  EXPECT_EQ(qj::task_status().get_string("message"),
            "⚠️ Plan 'Empty' has no databases in scope — nothing to run.");
  EXPECT_EQ(qj::task_status().get("progress"), 100);
  EXPECT_EQ(qj::task_status().get("error"), true);

  // The entry "a" has no server prefix and the plan's server list is empty, so no server can be
  // found for the database although the list is not empty.
  const int no_server = std::stoi(*db().query("INSERT INTO backup_plans (name, servers_json, databases_json) "
                                              "VALUES ('NoServer', '[]', '[\"a\"]') RETURNING id")
                                       .at(0, 0));
  EXPECT_FALSE(qp::execute_plan_internal(no_server, "alice"));
  EXPECT_EQ(qj::active_jobs_count(), 0);
  EXPECT_EQ(gate->backups.load(), 0);
  quorvane::core::set_log_level(quorvane::core::LogLevel::warning);
}

TEST_F(PlanStartPgTest, ScheduleSlotClaimAndManualMark) {
  qp::detail::set_timezone_setting_reader([] { return std::optional<std::string>("UTC"); });
  const auto due = qp::due_schedule_slot_key("daily", "0 0 * * *");
  ASSERT_TRUE(due.has_value());
  // A scheduled start whose slot is already claimed gives its job back.
  const int claimed = add_plan("Claimed", R"(["1:a"])");
  // The stored slot key equals the one that is due now, which is how the plan looks when another
  // start has already taken the slot.
  db().query("UPDATE backup_plans SET schedule_type = 'daily', schedule_cron = '0 0 * * *', "
             "schedule_slot_key = $1, last_run_at = now() WHERE id = $2",
             *due, claimed);
  // The job heartbeat runs as in a console: the refused start leaves no
  // row that would later read "running" or be swept as interrupted.
  qj::start_job_heartbeat();
  EXPECT_FALSE(qp::execute_plan_internal(claimed, "scheduler"));
  EXPECT_EQ(qj::active_jobs_count(), 0);
  EXPECT_EQ(qj::task_status().get("running"), false);
  EXPECT_FALSE(qp::is_plan_running(claimed));
  qj::stop_job_heartbeat();
  EXPECT_EQ(stored_jobs(claimed), 0);

  // A manual start after the slot time marks the slot for the scheduler.
  const int manual = add_plan("ByHand", R"(["1:a"])");
  db().query("UPDATE backup_plans SET schedule_type = 'daily', schedule_cron = '0 0 * * *' WHERE id = $1", manual);
  gate->release();
  ASSERT_TRUE(qp::execute_plan_internal(manual, "alice"));
  qp::join_plan_runs();
  // Both sides are optional strings, so a key that was never written would compare unequal to
  // `due` as well.
  EXPECT_EQ(db().query("SELECT schedule_slot_key FROM backup_plans WHERE id = $1", manual).at(0, 0), due);
  qp::detail::set_timezone_setting_reader({});
}

TEST_F(PlanStartPgTest, OlderPlanTableRunsInBackupMode) {
  const int id = add_plan("Old", R"(["1:a"])");
  // The mode is set before the column goes, so the row asks for a test restore that the reduced
  // table can no longer describe. One pass through the gate then shows that a backup ran instead.
  db().exec("UPDATE backup_plans SET plan_mode = 'test_restore' WHERE id = " + std::to_string(id));
  db().exec("ALTER TABLE backup_plans DROP COLUMN test_target_servers_json");
  gate->release();
  ASSERT_TRUE(qp::execute_plan_internal(id, "scheduler"));
  qp::join_plan_runs();
  EXPECT_EQ(gate->backups.load(), 1);  // the narrow read knows no test-restore mode
  EXPECT_EQ(stored_jobs(id), 1);
}

}  // namespace
