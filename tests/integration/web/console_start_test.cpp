// Two consoles starting together on one new application database: the
// database and its schema are made once (the console that comes second waits
// and finds them), and both sign sessions with the one stored secret, so a
// sign-in made on one holds on the other.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "appdb/installation_key.hpp"
#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/crypto.hpp"
#include "core/fernet.hpp"
#include "core/log.hpp"
#include "jobs/jobs_schema.hpp"
#include "reports/report_schema.hpp"
#include "web/app.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/http.hpp"
#include "web/route_table.hpp"
#include "web/session.hpp"
#include "web_test_server.hpp"

namespace quorvane::web {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRootPassword = "Root#Pass1";

// Where both consoles meet: the first to arrive waits until the second
// arrives too (or the deadline passes), then both go on.
class Meeting {
 public:
  bool arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(lock, 60s, [&] { return arrived_ >= 2; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
};

// How many sessions wait for the schema lock (an advisory lock on one fixed
// key, in whichever database).
long long schema_lock_waiters() {
  auto maint = appdb::app_server_maintenance_connect(5);
  const auto r = maint.exec(
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND classid = 20822 AND "
      "objid = 1599292232");
  return std::stoll(r.at(0, 0).value_or("0"));
}

class ConsoleStart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test_support::env("QUORV_TEST_PG_HOST").empty()) return;
    test_support::configure_for_test_pg(QV_SOURCE_DIR, test_support::test_pg_user());
    config::set("USERNAME", "");
    ::unsetenv("QUORV_SECRET_KEY");
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    // The steps of the modules above the application database, as the
    // program registers them.
    appdb::set_schema_extension("reports", [] { reports::ensure_reports_schema(); });
    appdb::set_schema_extension("jobs", [] { jobs::ensure_operation_jobs_schema(); });
    appdb::set_schema_extension("sessions", [] { ensure_sessions_schema(); });
    router = new Router();
    add_route_table(*router, 0, route_table().size());
    add_static_route(*router);
    auth::register_routes(*router);
    set_current_router(router);
    auth::install_nav_context();
    ready = true;
  }
  static void TearDownTestSuite() {
    if (!ready) return;
    set_current_router(nullptr);
    delete router;
    router = nullptr;
    appdb::detail::clear_schema_extensions();
    appdb::detail::set_installation_key_for_tests(std::nullopt);
  }
  void SetUp() override {
    if (!ready) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    // A database no console has made yet.
    db_name = "qv_start_" + core::hex_encode(core::random_bytes(5));
    config::set("DB_NAME", db_name);
    appdb::invalidate_setting_cache();
  }
  void TearDown() override {
    appdb::detail::set_schema_step_hook(nullptr);
    appdb::detail::set_before_conditional_write_for_tests(nullptr);
    appdb::app_db_pool().clear();
    test_support::drop_databases({db_name});
  }

  static inline Router* router = nullptr;
  static inline bool ready = false;
  std::string db_name;
};

TEST_F(ConsoleStart, TwoConsolesMakeOneSchemaAndShareOneSessionSecret) {
  // At each locked step the first console holds the lock until the second
  // is seen waiting for it; the second then finds the step done.
  std::mutex steps_mutex;
  std::map<std::string, int> entered;
  std::map<std::string, bool> other_waited;
  appdb::detail::set_schema_step_hook([&](std::string_view step) {
    {
      std::lock_guard lock(steps_mutex);
      if (entered[std::string(step)]++ > 0) return;
    }
    bool waited = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         !waited && std::chrono::steady_clock::now() < deadline;) {
      waited = schema_lock_waiters() >= 1;
      if (!waited) std::this_thread::sleep_for(20ms);
    }
    std::lock_guard lock(steps_mutex);
    other_waited[std::string(step)] = waited;
  });
  core::LogCapture log;
  const auto start = [] {
    appdb::create_database_if_not_exists();
    return appdb::detail::run_schema_steps();
  };
  auto first = std::async(std::launch::async, start);
  auto second = std::async(std::launch::async, start);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  for (const char* step : {"database", "schema"}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(entered[step], 2);
    EXPECT_TRUE(other_waited[step]);
  }
  // Neither console met an error on the way.
  for (const auto& line : log.lines())
    EXPECT_LT(static_cast<int>(line.level), static_cast<int>(core::LogLevel::warning)) << line.message;
  {
    auto conn = appdb::app_db_connect(5);
    for (const char* table : {"settings", "users", "audit_log", "web_sessions", "operation_jobs"})
      EXPECT_FALSE(conn.query("SELECT 1 FROM information_schema.tables WHERE table_name = $1", table).empty())
          << table;
  }

  // Both find no secret and write their own at the same moment: one goes in,
  // and both serve with it.
  Meeting at_write;
  bool both_met = true;
  std::mutex met_mutex;
  appdb::detail::set_before_conditional_write_for_tests([&] {
    const bool met = at_write.arrive();
    std::lock_guard lock(met_mutex);
    both_met = both_met && met;
  });
  auto secret_a = std::async(std::launch::async, [] { return detail::choose_session_secret(); });
  auto secret_b = std::async(std::launch::async, [] { return detail::choose_session_secret(); });
  const std::string a = secret_a.get();
  const std::string b = secret_b.get();
  appdb::detail::set_before_conditional_write_for_tests(nullptr);
  EXPECT_TRUE(both_met);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  appdb::invalidate_setting_cache();
  EXPECT_EQ(appdb::get_setting("app", "flask_secret_key"), a);
  EXPECT_EQ(detail::choose_session_secret(), a);  // a console started later too

  auth::add_user("root", kRootPassword, "admin");
  test_support::TestServer one;
  test_support::TestServer other;
  const int one_port = one.start(*router, a);
  const int other_port = other.start(*router, b);
  test_support::Browser browser = test_support::signed_in(one_port, "root", kRootPassword);
  test_support::Browser on_other(other_port);
  on_other.cookie = browser.cookie;
  const auto me = on_other.get("/api/me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200) << me->body;
  EXPECT_EQ(test_support::body_of(me)["username"], "root");
  // What a console with a secret of its own would answer.
  test_support::TestServer stray;
  test_support::Browser on_stray(stray.start(*router, core::hex_encode(core::random_bytes(32))));
  on_stray.cookie = browser.cookie;
  EXPECT_EQ(on_stray.get("/api/me")->status, 401);
  stray.stop();
  other.stop();
  one.stop();
}

TEST_F(ConsoleStart, AConsoleThatCannotReadTheSecretSignsNobodyIn) {
  appdb::create_database_if_not_exists();
  ASSERT_TRUE(appdb::detail::run_schema_steps());
  auth::add_user("root", kRootPassword, "admin");
  // A stored secret this console cannot decrypt (another installation key).
  {
    auto conn = appdb::app_db_connect(5);
    conn.query("INSERT INTO settings (category, key, value) VALUES ('app', 'flask_secret_key', $1)",
               appdb::PgParam::bytes(core::Fernet(core::Fernet::generate_key()).encrypt("theirs")));
  }
  core::LogCapture log;
  const std::string secret = detail::choose_session_secret();
  EXPECT_TRUE(secret.empty());
  EXPECT_TRUE(log.contains("Logowanie jest wyłączone"));
  // The stored secret stays for the consoles that can read it.
  {
    auto conn = appdb::app_db_connect(5);
    EXPECT_EQ(conn.exec("SELECT count(*) FROM settings WHERE key = 'flask_secret_key'").at(0, 0), "1");
  }

  test_support::TestServer console;
  test_support::Browser browser(console.start(*router, secret));
  const auto r = browser.post_form("/", {{"username", "root"}, {"password", kRootPassword}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->has_header("Set-Cookie"));
  EXPECT_NE(r->body.find(config::get_text("en", "An error occurred. Contact the administrator.")), std::string::npos);
  EXPECT_EQ(browser.get("/api/me")->status, 401);
  console.stop();
}

}  // namespace
}  // namespace quorvane::web
