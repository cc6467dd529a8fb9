// The manual plan start through the in-process server with real sign-ins:
// who may start, where the browser is sent, whose name the run carries, and
// four simultaneous posts starting one run.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <condition_variable>
#include <mutex>

#include "appdb/pg.hpp"
#include "appdb/schema.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/history_log.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"
#include "jobs/task_status.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/general/history_pages.hpp"
#include "web/http.hpp"
#include "web/http_server.hpp"
#include "web/session.hpp"
#include "plans/plan_run.hpp"
#include "plans/plan_start.hpp"
#include "web/plans/plan_run_routes.hpp"
#include "web/plans/plans_routes.hpp"
#include "web/route_table.hpp"
#include "web_test_server.hpp"

namespace quorvane::web::plan_runs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::Browser;
using test_support::env;

const httplib::Headers kJson = {{"Accept", "application/json"}};

// Holds every backup until opened, and remembers who asked for it.
struct Gate {
  // Guards open and users. The tests read users without it only after joining the runs.
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> users;
  // The flag changes under the lock, so a backup that has just found the gate closed cannot miss
  // the wake-up. The gate stays open afterwards, so a second call, as in TearDown, does no harm.
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

// The database, users and server are shared by the whole suite, while each test gets its own gate
// and service set. A POST starts a run whose backup stops at the gate; the test looks at the
// running state, releases the gate, joins the run and then checks what was stored.
class PlanRunRouteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without PostgreSQL the server never starts, and server.running() is what SetUp and
    // TearDownTestSuite use to tell.
    if (env("QUORV_TEST_PG_HOST").empty()) return;
    base = fs::temp_directory_path() / ("qv_planrun_" + core::hex_encode(core::random_bytes(4)));
    test_support::make_base_dir(base, {"logs"});
    test_support::configure_for_test_pg(base, test_support::test_pg_user());
    db_name = "qv_planrun_" + core::hex_encode(core::random_bytes(5));
    test_support::create_database(db_name);
    // Has to precede the schema calls, since app_db_connect takes its database from the
    // configuration.
    config::set("DB_NAME", db_name);
    appdb::create_tables_if_not_exists();
    appdb::ensure_users_columns();
    jobs::ensure_operation_jobs_schema();
    auto conn = appdb::app_db_connect();
    test_support::create_audit_log_table(conn);
    conn.exec("DELETE FROM users");
    ensure_sessions_schema();
    auth::add_user("root", "Root#Pass1", "admin");
    auth::add_user("dash", "Dash#Pass1", "user", nlohmann::ordered_json{{"can_dashboard", true}});
    // Of the users without the admin role, only this one holds can_plans; "nobody" can sign in but
    // has just can_logs, which separates a missing permission from a missing session.
    auth::add_user("planner", "Plan#Pass1", "user", nlohmann::ordered_json{{"can_plans", true}});
    auth::add_user("nobody", "Nobody#Pass1", "user", nlohmann::ordered_json{{"can_logs", true}});

    router = new Router();
    add_route_table(*router, 0, route_table().size());
    add_static_route(*router);
    auth::register_routes(*router);
    register_plan_run_routes(*router);
    // Serves the /plans page on which the last test looks for the start messages.
    plan_views::register_routes(*router);
    set_current_router(router);
    auth::install_nav_context();
    port = server.start(*router);
  }

  static void TearDownTestSuite() {
    if (!server.running()) return;
    // Stopped before the drop, so no request is still using the database.
    server.stop();
    test_support::drop_databases({db_name});
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  void SetUp() override {
    if (!server.running()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    auth::login_throttle().clear();
    // Registry and job table both start empty, so the tests can compare job counts with exact
    // numbers.
    jobs::detail::reset_registry();
    appdb::app_db_connect().exec("DELETE FROM operation_jobs");
    gate = std::make_shared<Gate>();
    auto s = plans::default_plan_run_services();
    // The lambda holds its own reference, so the gate lives as long as the service set that uses
    // it, whatever happens to the fixture member.
    auto g = gate;
    s.run_backup = [g](const plans::BackupRequest& r) {
      std::unique_lock lock(g->mutex);
      // The user is noted before the wait, so it is on record while the backup is still held. The
      // wait gives up the mutex, which lets release() take it.
      g->users.push_back(r.user);
      g->cv.wait(lock, [&] { return g->open; });
      return core::json{{"db", r.db}, {"status", "OK"}, {"file", r.db + ".ozk"}};
    };
    // Reports, cache refreshes and webhooks are replaced with stubs that do nothing, so a run has
    // no effects there.
    s.finalize_backup_batch_report = [](const core::json&, const std::string&, const core::json&) {};
    s.refresh_caches = [] {};
    s.send_webhook_alert = [](const std::string&, const std::string&, const std::vector<core::json>&) {
      return false;
    };
    s.clear_plan_delay = 0ms;
    plans::set_plan_run_services(s);
  }
  void TearDown() override {
    // Must come before the join: if a test stopped at a failed assertion with the gate closed, the
    // join would wait forever. The gate is null when SetUp skipped.
    if (gate) gate->release();
    plans::join_plan_runs();
    plans::wait_for_plan_cleanups();
    plans::reset_plan_run_services();
    jobs::detail::reset_registry();
  }
  int add_plan(const std::string& name) {
    // The plan names one database, "1:a", so one run asks for one backup. No server 1 or
    // repository 5 is inserted here; the replaced run_backup does not look them up.
    auto r = appdb::app_db_connect().query(
        "INSERT INTO backup_plans (name, servers_json, databases_json, repositories_json, send_email_report) "
        "VALUES ($1, '[1]', '[\"1:a\"]', '[5]', false) RETURNING id",
        name);
    return std::stoi(*r.at(0, 0));
  }
  long long stored_jobs(int plan_id) {
    // Counts by the id prefix "plan-<id>-"; the closing dash keeps plan 1 from counting the jobs
    // of plan 12.
    return std::stoll(*appdb::app_db_connect()
                           .query("SELECT count(*) FROM operation_jobs WHERE id LIKE $1",
                                  "plan-" + std::to_string(plan_id) + "-%")
                           .at(0, 0));
  }
  std::shared_ptr<Gate> gate;

  Browser signed_in(const std::string& user, const std::string& password) {
    return test_support::signed_in(port, user, password);
  }
  static core::json body_of(const httplib::Result& r) { return test_support::body_of(r); }

  static inline fs::path base;
  static inline std::string db_name;
  static inline Router* router = nullptr;
  static inline test_support::TestServer server;
  static inline int port = 0;
};

TEST_F(PlanRunRouteTest, WhoMayStartAndWhereTheBrowserGoes) {
  const int id = add_plan("Route");
  const std::string path = "/plan_run/" + std::to_string(id);
  Browser anonymous(port);
  Browser nobody = signed_in("nobody", "Nobody#Pass1");
  auto r = anonymous.post(path, "", "application/x-www-form-urlencoded");
  EXPECT_EQ(r->status, 302);
  // No session leads to the sign-in page, a session without the permission to the dashboard. The
  // job count below shows that neither started a run.
  EXPECT_EQ(r->get_header_value("Location"), "/");
  r = nobody.post(path, "", "application/x-www-form-urlencoded");
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/dashboard");
  EXPECT_EQ(jobs::active_jobs_count(), 0);

  Browser planner = signed_in("planner", "Plan#Pass1");
  // An unknown plan gets the same redirect as a successful start, so only the job count tells them
  // apart.
  r = planner.post("/plan_run/999999", "", "application/x-www-form-urlencoded");
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/plans");
  EXPECT_EQ(jobs::active_jobs_count(), 0);
  // A GET is refused, so merely opening the address starts nothing.
  EXPECT_EQ(planner.get(path)->status, 405);

  r = planner.post(path, "", "application/x-www-form-urlencoded");
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/plans");
  // The redirect above arrived with the gate still closed, which shows that the request does not
  // wait for the backup.
  gate->release();
  plans::join_plan_runs();
  EXPECT_EQ(gate->users, std::vector<std::string>{"planner"});
  EXPECT_EQ(stored_jobs(id), 1);
}

TEST_F(PlanRunRouteTest, FourSimultaneousPostsStartOneJob) {
  const int id = add_plan("Busy");
  const std::string path = "/plan_run/" + std::to_string(id);
  Browser root = signed_in("root", "Root#Pass1");
  // A start line: each thread reports ready and spins until all four have, so that the posts
  // overlap as closely as possible.
  std::atomic<int> ready{0};
  std::vector<int> statuses(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      Browser b(port);
      // All four send the same session cookie, like one user clicking in several tabs.
      b.cookie = root.cookie;
      ready.fetch_add(1);
      while (ready.load() < 4) std::this_thread::yield();
      auto r = b.post(path, "", "application/x-www-form-urlencoded");
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed; 0 stands for no response.
      statuses[i] = r ? r->status : 0;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{302, 302, 302, 302}));
  // The closed gate keeps the one run active while it is counted. The posts that started nothing
  // got a 302 as well, so the statuses alone would not show this.
  EXPECT_EQ(jobs::active_jobs_count(), 1);
  gate->release();
  plans::join_plan_runs();
  EXPECT_EQ(stored_jobs(id), 1);
  EXPECT_EQ(gate->users.size(), 1u);
}

// A start that does nothing says why on the plans page it leads back to,
// once; a start that runs says so.
TEST_F(PlanRunRouteTest, ThePlansPageSaysWhatCameOfAStart) {
  const int runs = add_plan("Runs");
  const int off = add_plan("Off");
  appdb::app_db_connect().exec("UPDATE backup_plans SET enabled=false WHERE id=$1", {std::to_string(off)});
  const int lonely = add_plan("Lonely");
  // Both columns are cleared, so neither the server list nor the single server id is left to give
  // the plan a server.
  appdb::app_db_connect().exec("UPDATE backup_plans SET servers_json=NULL, server_id=NULL WHERE id=$1",
                               {std::to_string(lonely)});
  struct Case {
    std::string plan;
    const char* en;
    const char* pl;
  };
  // The page may come in either language, so each case accepts the English or the Polish text.
  const std::vector<Case> cases = {
      {"999999", "The plan was not found.", "Nie znaleziono planu."},
      {std::to_string(off), "The plan is disabled.", "Plan jest wyłączony."},
      {std::to_string(lonely), "The plan has no server.", "Plan nie ma przypisanego serwera."},
      {std::to_string(runs), "Plan run started.", "Plan został uruchomiony."},
  };
  Browser planner = signed_in("planner", "Plan#Pass1");
  for (const auto& c : cases) {
    auto r = planner.post("/plan_run/" + c.plan, "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    auto page = planner.get("/plans");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200) << c.plan;
    EXPECT_TRUE(page->body.find(c.en) != std::string::npos || page->body.find(c.pl) != std::string::npos) << c.en;
    // The first view uses the message up, so a second load must show it in neither language. That
    // also keeps it out of the next case.
    auto again = planner.get("/plans");
    EXPECT_TRUE(again->body.find(c.en) == std::string::npos && again->body.find(c.pl) == std::string::npos) << c.en;
  }
  // The started run has been held since the last case, so both of its page loads happened while it
  // was active.
  gate->release();
  plans::join_plan_runs();
  EXPECT_EQ(stored_jobs(runs), 1);
}

}  // namespace
}  // namespace quorvane::web::plan_runs
