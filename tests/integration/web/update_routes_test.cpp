// The in-app update endpoints through the in-process server with real
// sign-ins: the access rules, the release check with its readiness answer,
// one run for two starts with two audit rows, and the refusal of the
// installer path off Windows.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "appdb/installation_key.hpp"
#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "appdb/schema.hpp"
#include "config/config.hpp"
#include "config/test_env.hpp"
#include "config/version.hpp"
#include "core/crypto.hpp"
#include "core/fernet.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "update/app_updater.hpp"
#include "update/http_fetch.hpp"
#include "update/update_checker.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/reports/report_views.hpp"
#include "web/route_table.hpp"
#include "web/update/update_views.hpp"
#include "web_test_server.hpp"
#include "../../update/stalling_server.hpp"

namespace quorvane::web::update_views {
namespace {

namespace fs = std::filesystem;
namespace upd = quorvane::update;
using test_support::body_of;
using test_support::Browser;
using test_support::env;

// Both accounts get this one password, so as() can sign in either of them by user name alone.
constexpr const char* kPassword = "Upd#Pass1";

// The database, router and server are built once for the suite, while the environment, version
// facts, status cache, update job and apply hooks are set back around each test. Accounts and
// audit rows therefore carry over from test to test, and job state does not.
class UpdateRoutesTest : public ::testing::Test {
 protected:
  // Returning early without a PostgreSQL host leaves server_ not running. SetUp and
  // TearDownTestSuite both test that state, the one to skip and the other to find nothing to undo.
  static void SetUpTestSuite() {
    if (env("QUORV_TEST_PG_HOST").empty()) return;
    // Four random bytes give eight hex digits, which go into both the directory and the database
    // name so that two runs on one machine do not share either.
    tag = core::hex_encode(core::random_bytes(4));
    base = fs::temp_directory_path() / ("qvupd" + tag);
    test_support::make_base_dir(base, {"logs", "tmp"});
    test_support::configure_for_test_pg(base, test_support::test_pg_user());
    db_name = "qv_upd_" + tag;
    config::set("DB_NAME", db_name);
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    appdb::create_database_if_not_exists();
    appdb::ensure_application_schema(true);
    auto conn = appdb::app_db_connect();
    test_support::create_audit_log_table(conn);
    // Empties the table so that the two accounts added below are the only ones, whatever the
    // schema step put there.
    conn.exec("DELETE FROM users");
    conn.close();
    auth::add_user("root", kPassword, "admin");
    // The viewer holds a dashboard right and nothing more, which makes it the signed-in user whom
    // the apply and job endpoints must refuse with 403.
    auth::add_user("viewer", kPassword, "user", nlohmann::ordered_json{{"can_dashboard", true}});

    // Every route and the navigation context are in place before start(), so no request can meet a
    // half-filled router.
    router = new Router();
    add_route_table(*router, 0, route_table().size());
    auth::register_routes(*router);
    register_routes(*router);
    report_pages::register_routes(*router);  // a page with the navigation
    set_current_router(router);
    auth::install_nav_context();
    port = server_.start(*router);
  }
  static void TearDownTestSuite() {
    if (!server_.running()) return;
    // The server stops first, so that no request is still using the router, the pool or the
    // database when they are taken away below.
    server_.stop();
    set_current_router(nullptr);
    appdb::app_db_pool().clear();
    test_support::drop_databases({db_name});
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  void SetUp() override {
    if (!server_.running()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    auth::login_throttle().clear();
    // No manifest address: the check makes no request.
    env_.set("QUORV_UPDATE_MANIFEST_URL", std::string(""));
    // The version facts are reset after each change of the environment, here and in the tests;
    // without that, a value worked out under the earlier variables could still be in force.
    config::detail::reset_version_facts();
    upd::detail::reset_status_cache();
    upd::detail::reset_update_job();
    upd::reset_apply_paths();
  }
  void TearDown() override {
    // A test that ends early on a failed ASSERT may leave the worker waiting on cv_. Letting it go
    // has to come before the job is reset.
    release();
    upd::detail::reset_update_job();
    upd::reset_apply_paths();
    env_.set("QUORV_UPDATE_MANIFEST_URL", std::nullopt);
    config::detail::reset_version_facts();
  }
  // The flag is set under the mutex, so a waiter between its test of the flag and its sleep cannot
  // miss the wake-up. It stays true, so a worker that arrives later does not wait, and a second
  // call from TearDown does no harm.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  static Browser as(const std::string& user) { return test_support::signed_in(port, user, kPassword); }
  // Counts the rows of the whole suite, so a test that starts updates compares with a count taken
  // beforehand. An unreadable count becomes -1, which no real count can equal.
  static long long audit_rows() {
    auto conn = appdb::app_db_connect();
    const auto r = conn.query("SELECT COUNT(*) FROM audit_log WHERE action_type = 'update'");
    return core::parse_python_int(*r.at(0, 0)).value_or(-1);
  }

  static inline std::string tag, db_name;
  static inline fs::path base;
  static inline Router* router = nullptr;
  static inline int port = 0;
  static inline test_support::TestServer server_;
  config::testing::ScopedEnv env_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(UpdateRoutesTest, AccessRules) {
  Browser anonymous(port);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/app/update_check"}, {"POST", "/api/app/update_apply"}, {"GET", "/api/app/update_job"}}) {
    auto r = method == "GET" ? anonymous.get(path) : anonymous.post(path, "", "application/json");
    EXPECT_EQ(r->status, 401) << path;
    EXPECT_EQ(body_of(r), (core::json{{"error", "Brak autoryzacji"}})) << path;
  }
  Browser viewer = as("viewer");
  // The value decodes to a 1 with a space on each side, so this also covers a padded flag.
  auto check = viewer.get("/api/app/update_check?refresh=%201%20");
  EXPECT_EQ(check->status, 200);
  const core::json update = body_of(check)["update"];
  EXPECT_EQ(update["current_version"], config::APP_VERSION);
  EXPECT_FALSE(update["manifest_ok"].get<bool>());
  EXPECT_TRUE(update["apply"].contains("supported"));
  EXPECT_FALSE(update.contains("apply_job"));
  auto apply = viewer.post("/api/app/update_apply", "", "application/json");
  auto job = viewer.get("/api/app/update_job");
  // An anonymous caller got 401 above; a known user without the right gets 403 and a different
  // message.
  for (const auto* r : {&apply, &job}) {
    EXPECT_EQ((*r)->status, 403);
    EXPECT_EQ(body_of(*r), (core::json{{"error", "Brak uprawnień"}}));
  }
  // A refused start must leave neither an audit row nor a job. The zero relies on no earlier test
  // in the suite having started an update.
  EXPECT_EQ(audit_rows(), 0);
  EXPECT_FALSE(upd::get_update_job().has_value());
  EXPECT_EQ(body_of(as("root").get("/api/app/update_job")), (core::json{{"ok", true}, {"job", nullptr}}));
}

TEST_F(UpdateRoutesTest, TwoStartsMakeOneRunAndTwoAuditRows) {
  std::atomic<int> runs{0};
  // The three hooks replace the status, the probe and the run itself, so the real endpoints and
  // job handling are exercised without a release server or Docker.
  upd::apply_paths().get_status = [](bool) {
    return upd::ojson{{"update_available", true}, {"latest_version", "1.0.45"}, {"distribution", "docker"}};
  };
  upd::apply_paths().probe = [](const upd::ojson&) { return upd::ojson{{"supported", true}, {"mode", "docker_socket"}}; };
  // The run blocks until release(), which keeps the first job unfinished while the second start
  // arrives.
  upd::apply_paths().run_docker = [&](const upd::ojson&) {
    ++runs;
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return released_; });
  };
  Browser root = as("root");
  const long long before = audit_rows();
  auto first = root.post("/api/app/update_apply", "", "application/json");
  auto second = root.post("/api/app/update_apply", "", "application/json");
  ASSERT_EQ(first->status, 200);
  ASSERT_EQ(second->status, 200);
  // Equal start times show that the second request was given the first one's job and not a new
  // one.
  EXPECT_EQ(body_of(first)["job"]["started"], body_of(second)["job"]["started"]);
  EXPECT_EQ(body_of(first)["job"]["id"], "app-update");
  // Each accepted request is recorded, even the one that joined a running job: two posts, two
  // rows, one run.
  EXPECT_EQ(audit_rows(), before + 2);
  EXPECT_TRUE(body_of(root.get("/api/app/update_check"))["update"].contains("apply_job"));
  // This must come before the join, which would otherwise wait for a worker that is itself waiting
  // for the flag.
  release();
  upd::join_update_worker();
  EXPECT_EQ(runs.load(), 1);
  const core::json job = body_of(root.get("/api/app/update_job"))["job"];
  // The hook reports nothing itself, so the final status and the full progress come from the job
  // code once the run returns.
  EXPECT_EQ(job["status"], "restarting");
  EXPECT_EQ(job["progress"], 100);
}

TEST_F(UpdateRoutesTest, TheInstallerPathIsRefusedOffWindows) {
  const fs::path old = config::detail::dockerenv_path();
  // No such file is made under base, and both variables are cleared below, so a test host that is
  // itself a container does not sway the result.
  config::detail::set_dockerenv_path(base / "no-dockerenv");
  env_.set("QUORV_DISTRIBUTION", std::nullopt);
  env_.set("QUORV_IN_DOCKER", std::nullopt);
  config::detail::reset_version_facts();
  // Only the status is replaced. The real probe stays in place and has to find that a Windows
  // distribution is not running on Windows.
  upd::apply_paths().get_status = [](bool) {
    return upd::ojson{{"update_available", true}, {"latest_version", "1.0.45"}, {"distribution", "windows"}};
  };
  Browser root = as("root");
  const core::json check = body_of(root.get("/api/app/update_check"));
  EXPECT_EQ(check["update"]["distribution"], "windows");
  EXPECT_EQ(check["update"]["apply"]["reason_key"], "update_windows_not_windows");
  // The start itself is answered with 200; the refusal shows up in the job after the worker has
  // ended, hence the join before reading it.
  ASSERT_EQ(root.post("/api/app/update_apply", "", "application/json")->status, 200);
  upd::join_update_worker();
  const core::json job = body_of(root.get("/api/app/update_job"))["job"];
  EXPECT_EQ(job["status"], "error");
  EXPECT_EQ(job["reason_key"], "update_windows_not_windows");
  EXPECT_EQ(job["mode"], "windows_installer");
  config::detail::set_dockerenv_path(old);
}

TEST_F(UpdateRoutesTest, OnlyANamedManifestThatFailsShowsTheBadge) {
  Browser root = as("root");
  config::testing::ScopedEnv vars;
  // SetUp gave this variable an empty value; here it is removed altogether, which is the case of
  // no manifest being named.
  vars.set("QUORV_UPDATE_MANIFEST_URL", std::nullopt);
  vars.set("QUORV_RELEASE_PAGE_URL", std::nullopt);
  config::detail::reset_version_facts();
  // No manifest named: no check is made and no page says one failed.
  core::json check = body_of(root.get("/api/app/update_check?refresh=1"));
  EXPECT_EQ(check["update"]["manifest_ok"], false);
  EXPECT_EQ(check["update"]["latest_version"], "");
  EXPECT_EQ(check["update"]["update_available"], false);
  // manifest_ok is false in both halves of this test, so it is the empty or filled check_error
  // that tells "not checked" from "failed".
  EXPECT_EQ(check["update"]["check_error"], "");
  auto page = root.get("/reports");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->body.find("id=\"qvUpdateCheckFailed\""), std::string::npos);

  // A named manifest that cannot be read is told in the navigation.
  vars.set("QUORV_UPDATE_MANIFEST_URL", "http://127.0.0.1:9/release_manifest.json");
  config::detail::reset_version_facts();
  check = body_of(root.get("/api/app/update_check?refresh=1"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The check runs in the background. Polling leaves out refresh so as not to ask for another one,
  // and after 60 seconds the loop gives up and the expectation on checking reports it.
  while (check["update"]["checking"] == true && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    check = body_of(root.get("/api/app/update_check"));
  }
  EXPECT_EQ(check["update"]["checking"], false);
  EXPECT_EQ(check["update"]["manifest_ok"], false);
  const std::string reason = check["update"]["check_error"].get<std::string>();
  ASSERT_FALSE(reason.empty());
  page = root.get("/reports");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("id=\"qvUpdateCheckFailed\""), std::string::npos);
  EXPECT_NE(page->body.find("Release check failed: "), std::string::npos);
  vars.set("QUORV_UPDATE_MANIFEST_URL", std::nullopt);
  config::detail::reset_version_facts();
}

// A release server that sends its manifest a byte at a time: eight signed-in
// users asking for a fresh check leave the sign-in page answering, the
// checks answer at once with the last record, a user without the settings
// section starts no fetch, and an administrator's starts exactly one.
TEST_F(UpdateRoutesTest, ASlowReleaseServerHoldsNoWorker) {
  qv_test::StallingServer slow(qv_test::StallingServer::Mode::slow);
  config::testing::ScopedEnv vars;
  vars.set("QUORV_UPDATE_ALLOW_HTTP", std::string("1"));
  vars.set("QUORV_UPDATE_MANIFEST_URL", slow.url("/release_manifest.json"));
  config::detail::reset_version_facts();
  upd::detail::reset_status_cache();
  upd::join_status_refresh();
  // A record in force, so that a plain user's check starts nothing.
  upd::detail::set_manifest_fetch_limit(std::chrono::milliseconds(300));
  (void)upd::get_update_status(true);
  // The 300 ms limit cut the first fetch short, leaving a finished record. Ten minutes now keeps
  // the next fetch running through all the expectations below.
  upd::detail::set_manifest_fetch_limit(std::chrono::minutes(10));
  // Taken after that first fetch, so before + 1 further down counts only what the administrators
  // cause.
  const int before = slow.connections();

  std::vector<Browser> viewers;
  for (int i = 0; i < 8; ++i) viewers.push_back(as("viewer"));
  for (auto& v : viewers) {
    auto r = v.get("/api/app/update_check?refresh=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(body_of(r)["update"]["checking"], false);
  }
  EXPECT_EQ(slow.connections(), before);

  Browser root = as("root");
  std::vector<std::thread> askers;
  std::atomic<int> answered{0};
  // Each thread signs in with its own Browser and only raises an atomic counter; a missing answer,
  // another status or checking not being true leaves the count below eight.
  for (int i = 0; i < 8; ++i)
    askers.emplace_back([&] {
      Browser admin = as("root");
      auto r = admin.get("/api/app/update_check?refresh=1");
      if (r && r->status == 200 && body_of(r)["update"]["checking"] == true) ++answered;
    });
  for (auto& t : askers) t.join();
  EXPECT_EQ(answered.load(), 8);
  // While the fetch runs, the pages answer.
  EXPECT_TRUE(upd::status_refresh_running());
  Browser anonymous(port);
  auto login = anonymous.get("/login");
  ASSERT_TRUE(login);
  EXPECT_LT(login->status, 500);
  auto me = root.get("/reports");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The checks answer without waiting for the fetch, so its connection may reach the server a
  // little later. After the wait, exactly one more connection shows that eight requests shared one
  // fetch.
  while (slow.connections() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(slow.connections(), before + 1);
  EXPECT_TRUE(upd::status_refresh_running());

  // Stopping comes before the join, which could otherwise last as long as the ten-minute limit.
  // Fetches are then allowed again for whatever runs next in this process.
  upd::stop_all_fetches();
  upd::join_status_refresh();
  upd::detail::allow_fetches_again();
  upd::detail::set_manifest_fetch_limit(std::chrono::milliseconds(0));
  upd::detail::reset_status_cache();
}

}  // namespace
}  // namespace quorvane::web::update_views
