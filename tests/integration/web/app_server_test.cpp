// The application loaded against the test PostgreSQL and served over HTTP
// on a free port: start records, history file, routing answers, pages with a
// signed session, the cross-site refusal.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "appdb/pg.hpp"
#include "appdb/schema.hpp"
#include "config/config.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "dashboard/chart_cache.hpp"
#include "plans/scheduler.hpp"
#include "web/app.hpp"
#include "web/auth/accounts.hpp"
#include "web/http_server.hpp"
#include "web/session.hpp"

namespace quorvane::web {
namespace {

namespace fs = std::filesystem;

// An empty variable counts as unset, so callers have one null test for both. The pointer leads
// into the process environment and is good until that variable is changed.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The server signs its sessions with this key and session_headers uses the same one, which is why
// cookies made in the test are accepted. StartRecordsAndHistoryFile also searches the log for it.
constexpr const char* kSecret = "integration-test-secret";

// Starts the real application once for the suite, on its own database, base folder and port, and
// sends it HTTP requests from the tests. The server runs on a thread of this process, so tests can
// also reach its session store, database and log files directly. Server and database are shared
// between tests, so a test that needs exact rows has to set them up itself.
class AppServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!env("QUORV_TEST_PG_HOST") || !env("QUORV_TEST_PG_PORT") || !env("QUORV_TEST_PG_PASSWORD")) return;
    for (const char* name : kTouchedEnv) {
      const char* v = std::getenv(name);
      // Saved before the first change. An unset variable is kept as nullopt, so that the restore
      // removes it again and does not leave it behind as an empty one.
      saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // The process id keeps parallel runs apart, in the folder and in the database name. A folder
    // left by an earlier process with the same id is removed first.
    base_ = fs::temp_directory_path() / ("qv-web-it-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_);
    // Pages and static files come from the source tree by link, while logs and data go to the
    // temporary folder. Removing that folder later deletes the links, not what they point to.
    fs::create_directory_symlink(fs::path(QV_SOURCE_DIR) / "templates", base_ / "templates");
    fs::create_directory_symlink(fs::path(QV_SOURCE_DIR) / "static", base_ / "static");
    db_name_ = "qv_web_it_" + std::to_string(::getpid());
    ::setenv("QUORV_BASE_DIR", base_.c_str(), 1);
    ::setenv("QUORV_DATA_DIR", (base_ / "data").c_str(), 1);
    ::setenv("QUORV_TEMP_DIR", (base_ / "tmp").c_str(), 1);
    ::setenv("QUORV_IGNORE_CONFIG_LOCAL", "1", 1);
    ::setenv("QUORV_SERVER", env("QUORV_TEST_PG_HOST"), 1);
    ::setenv("QUORV_PG_PORT", env("QUORV_TEST_PG_PORT"), 1);
    ::setenv("QUORV_PGPASSWORD", env("QUORV_TEST_PG_PASSWORD"), 1);
    ::setenv("QUORV_DB_NAME", db_name_.c_str(), 1);
    ::setenv("QUORV_SECRET_KEY", kSecret, 1);
    ::setenv("QUORV_SKIP_BACKGROUND", "1", 1);
    // A configured installation: the configuration administrator is set.
    ::setenv("QUORV_PASSWORD", "Config#Admin1", 1);
    ::unsetenv("QUORV_FERNET_KEY");
    // The environment has to be complete by now, because loading takes its settings from there.
    load_application();
    server_ = new HttpServer(ServerOptions{});
    install(*server_);
    // The port is known once listen returns, before the thread starts, so tests can build their
    // addresses right away. run occupies its thread until stop is called.
    port_ = server_->listen();
    thread_ = new std::thread([] { server_->run(); });
  }

  static void TearDownTestSuite() {
    if (!server_) return;
    // The background start-up work must end before the database goes.
    EXPECT_TRUE(wait_for_startup_work(std::chrono::seconds(120)));
    // Stop, join, delete, in this order: run still uses the server object until its thread has
    // ended.
    server_->stop();
    thread_->join();
    delete thread_;
    delete server_;
    try {
      auto conn = appdb::app_server_maintenance_connect(5);
      conn.exec("DROP DATABASE IF EXISTS " + conn.quote_identifier(db_name_) + " WITH (FORCE)");
    } catch (const std::exception& e) {
      // A database that cannot be dropped is reported on stderr but does not fail the suite, and
      // the folder and environment are still put back.
      std::fprintf(stderr, "drop test database: %s\n", e.what());
    }
    fs::remove_all(base_);
    // Later suites of this program see the environment as it was.
    for (const auto& [name, value] : saved_env_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  void SetUp() override {
    if (!server_) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    // Without keep-alive no connection stays open between requests, so none is left to hold up the
    // server when it stops.
    c.set_keep_alive(false);
    return c;
  }

  // A signed-in browser's cookie: the account (made when missing, with the
  // session's role) and a server-side session of it.
  static httplib::Headers session_headers(const core::json& session) {
    // EXPECT and not ASSERT, since ASSERT can be used only in a function that returns nothing.
    EXPECT_TRUE(wait_for_startup_work(std::chrono::seconds(120)));
    // A request that came before the database existed may have put the
    // schema's next try off; make it now.
    EXPECT_TRUE(appdb::ensure_application_schema(true));
    const std::string user = session.value("user", "admin");
    {
      auto conn = appdb::app_db_connect(5);
      // An account that exists keeps its role: the session's role is used just when the account is
      // made, and is "user" if the session names none.
      if (conn.query("SELECT 1 FROM users WHERE username=$1", user).empty())
        auth::add_user(user, "Test#Pass123", session.value("role", "user"));
    }
    core::json data = session;
    // The id of the server-side session is added before signing, so the signature covers it. The
    // cookie then belongs to a session the server's own store knows.
    data[kSessionIdKey] = session_store().create(user);
    return {{"Cookie", std::string("session=") + sign_session(data, kSecret)}};
  }

  // Variables this suite sets, or the load sequence sets for the staging folder.
  static constexpr const char* kTouchedEnv[] = {
      "QUORV_BASE_DIR", "QUORV_DATA_DIR", "QUORV_TEMP_DIR", "QUORV_IGNORE_CONFIG_LOCAL", "QUORV_SERVER",
      "QUORV_PG_PORT", "QUORV_PGPASSWORD", "QUORV_DB_NAME", "QUORV_SECRET_KEY", "QUORV_SKIP_BACKGROUND",
      "QUORV_FERNET_KEY", "TMPDIR", "TMP", "TEMP", "QUORV_PASSWORD"};
  static inline std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  static inline fs::path base_;
  static inline std::string db_name_;
  static inline HttpServer* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(AppServer, StartRecordsAndHistoryFile) {
  const std::string log = core::read_file(base_ / "logs" / "app.log");
  const auto lines = core::split(log, "\n");
  // The three start records directly followed by the START line.
  std::size_t start = log.rfind(" - START - Aplikacja Quorvane uruchomiona (log_dir: ");
  ASSERT_NE(start, std::string::npos);
  std::size_t i = 0;
  for (; i < lines.size(); ++i)
    if (lines[i].find(" - START - ") != std::string::npos) break;
  // The lines before the START line are read by i - 1 to i - 3, and with an unsigned index a
  // smaller i would wrap round to a huge one. That the loop found a line at all is ensured by the
  // search above it.
  ASSERT_GE(i, 3u);
  EXPECT_TRUE(core::ends_with(lines[i - 3], " - WARNING - =================================================="));
  EXPECT_TRUE(core::ends_with(lines[i - 2], " - WARNING - Aplikacja Quorvane uruchomiona"));
  EXPECT_NE(lines[i - 1].find(" - WARNING - Logi zapisywane do: "), std::string::npos);
  EXPECT_TRUE(core::ends_with(lines[i], "(log_dir: " + (base_ / "logs").string() + ")"));
  EXPECT_EQ(log.find(kSecret), std::string::npos);  // the secret is never logged

  // Just the header line: starting the application creates the history file but adds no entry.
  EXPECT_EQ(core::read_file(base_ / "logs" / "history.csv"), "Data,Typ,Baza,Plik,Status,Użytkownik\n");
  EXPECT_TRUE(fs::is_directory(base_ / "logs" / "reports"));
}

TEST_F(AppServer, StartUpWorkRunsInTheBackgroundEvenWhenServicesAreSkipped) {
  // The background thread creates the database and its schema; wait for it.
  bool ready = false;
  // Up to 300 tries with a pause of 100 ms make about 30 seconds, plus the time the connections
  // take. An exception is expected while the database does not exist yet and simply leads to the
  // next try.
  for (int i = 0; i < 300 && !ready; ++i) {
    try {
      auto conn = appdb::app_db_connect(5);
      ready = !conn.exec("SELECT 1 FROM information_schema.tables WHERE table_name = 'audit_log'").empty();
    } catch (const std::exception&) {
    }
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ready);
  // The database work has run, but QUORV_SKIP_BACKGROUND keeps the plan scheduler and the
  // dashboard's start-up off.
  EXPECT_FALSE(plans::scheduler_started());
  EXPECT_FALSE(dashboard::detail::init_started());
}

TEST_F(AppServer, GeneratedSessionSecretIsStoredAndReused) {
  ASSERT_TRUE(wait_for_startup_work(std::chrono::seconds(120)));  // the settings table exists now
  ::unsetenv("QUORV_SECRET_KEY");
  core::LogCapture capture;
  // With the variable unset a secret is made: 64 lower-case hex digits, that is 32 bytes. The log
  // warns about the missing setting but must not show the value.
  const std::string first = detail::choose_session_secret();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(capture.contains("⚠️ SECRET_KEY nie został ustawiony w zmiennych środowiskowych."));
  EXPECT_FALSE(capture.contains(first));
  capture.clear();
  // The second call finds the stored secret, so it returns the same one and has nothing to warn
  // about. A new secret on each start would end the sessions signed before.
  EXPECT_EQ(detail::choose_session_secret(), first);
  EXPECT_FALSE(capture.contains("SECRET_KEY"));
  ::setenv("QUORV_SECRET_KEY", kSecret, 1);
}

TEST_F(AppServer, RoutingAnswers) {
  auto c = client();
  auto h = c.Get("/healthz");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "ok");

  auto del = c.Delete("/api/plans/7");
  ASSERT_TRUE(del);
  // The path exists, but not for DELETE, so the answer is 405 and not 404, with the methods it
  // does take in alphabetical order.
  EXPECT_EQ(del->status, 405);
  EXPECT_EQ(del->get_header_value("Allow"), "GET, HEAD, OPTIONS, PUT");

  auto night = c.Get("/night");
  ASSERT_TRUE(night);
  // The removed address answers 410 with a hint to its replacements. The body is compared as a
  // whole, including the order of the keys and the final line break.
  EXPECT_EQ(night->status, 410);
  EXPECT_EQ(night->body,
            "{\"error\":\"This endpoint was removed (/night). Use Plans for scheduled backups and the Backup/restore "
            "wizard for manual jobs.\",\"replaced_by\":[\"/plans\",\"/multi_ui\"],\"status\":\"gone\"}\n");
  auto post_multi = c.Post("/multi", "", "text/plain");
  ASSERT_TRUE(post_multi);
  EXPECT_EQ(post_multi->status, 410);

  auto slash = c.Get("/logs/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->status, 404);

  auto opts = c.Options("/api/plans/7");
  ASSERT_TRUE(opts);
  EXPECT_EQ(opts->status, 200);
  EXPECT_EQ(opts->get_header_value("Allow"), "GET, HEAD, OPTIONS, PUT");

  auto head = c.Head("/logs", session_headers({{"user", "admin"}, {"role", "admin"}}));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());

  auto css = c.Get("/static/vendor/bootstrap5/css/bootstrap.min.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  auto etag = css->get_header_value("ETag");
  ASSERT_FALSE(etag.empty());
  // Sending back the ETag from the first answer asks whether the file has changed; it has not, so
  // the server answers 304.
  auto again = c.Get("/static/vendor/bootstrap5/css/bootstrap.min.css", {{"If-None-Match", etag}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  // Three spellings of a way out of the static folder: directly, from deeper inside, and
  // percent-encoded. The last names logs/app.log, which does exist under the base folder, so its
  // 404 cannot come from a missing file.
  for (const char* bad : {"/static/../app.log", "/static/vendor/../../etc/passwd", "/static/%2e%2e/logs/app.log"}) {
    auto r = c.Get(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << bad;
  }
}

TEST_F(AppServer, PagesWithASignedSession) {
  auto c = client();
  const core::json admin = {{"user", "admin"}, {"role", "admin"}, {"permissions", nullptr}, {"lang", "pl"}};
  // A start date that cannot be read does not break the page: it is shown with status 200 and
  // still lists the start record.
  auto logs = c.Get("/logs?from=abc", session_headers(admin));
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->status, 200);
  EXPECT_NE(logs->body.find("id=\"auditTable\""), std::string::npos);
  EXPECT_NE(logs->body.find("Aplikacja Quorvane uruchomiona"), std::string::npos);

  auto history = c.Get("/history_html", session_headers(admin));
  ASSERT_TRUE(history);
  EXPECT_EQ(history->status, 200);
  EXPECT_NE(history->body.find("Baza danych"), std::string::npos);

  // session_headers is called here for its effect, so that the account and a session of it exist.
  // Its result is not empty, so the request carries the same user data signed with another key,
  // and is sent to "/" instead of being shown the page.
  auto forged = c.Get("/logs", session_headers(admin).empty()
                                   ? httplib::Headers{}
                                   : httplib::Headers{{"Cookie", "session=" + sign_session(admin, "another")}});
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 302);
  EXPECT_EQ(forged->get_header_value("Location"), "/");
}

TEST_F(AppServer, AuditListingFilters) {
  ASSERT_TRUE(wait_for_startup_work(std::chrono::seconds(120)));
  {
    auto conn = appdb::app_db_connect(5);
    // Start-up and other tests write to this table as well, so it is emptied to make the counts
    // below exact.
    conn.exec("DELETE FROM audit_log");
    // 250 entries one minute apart, more than one page shows; the newest is n250. Their details
    // begin with a tag so that the page's escaping can be checked.
    conn.exec(
        "INSERT INTO audit_log (timestamp, user_name, ip_address, action_type, details, success) "
        "SELECT TIMESTAMP '2026-03-01 00:00:00' + (n || ' minutes')::interval, 'bulk', '10.0.0.1', 'backup', "
        "'<b>n' || n, n % 2 = 0 FROM generate_series(1, 250) AS n");
    // Entries on the edges of January 2025: its first second, its last full second, half a second
    // later, and the first moment of February.
    conn.exec(
        "INSERT INTO audit_log (timestamp, user_name, action_type, success) VALUES "
        "('2025-01-01 00:00:00', 'jan', 'login', true), ('2025-01-31 23:59:59', 'jan', 'login', false), "
        "('2025-01-31 23:59:59.5', 'jan', 'login', true), ('2025-02-01 00:00:00', 'jan', 'logout', true)");
  }
  auto c = client();
  const auto admin = session_headers({{"user", "admin"}, {"role", "admin"}});
  auto rows_of = [&](const std::string& query) {
    auto r = c.Get("/logs" + query, admin);
    EXPECT_TRUE(r && r->status == 200);
    const std::string& body = r->body;
    // Counts the rows between the body tags of the audit table alone, so its header row and other
    // tables on the page are left out.
    const auto start = body.find("<tbody>", body.find("id=\"auditTable\""));
    const auto end = body.find("</tbody>", start);
    int n = 0;
    for (auto p = body.find("<tr>", start); p != std::string::npos && p < end; p = body.find("<tr>", p + 1)) ++n;
    return std::make_pair(n, r->body);
  };
  EXPECT_EQ(rows_of("").first, 200);
  // Two of jan's four entries: an end date reaches to 23:59:59 exactly, so the one half a second
  // later is outside, as is 1 February.
  EXPECT_EQ(rows_of("?user=jan&from=2025-01-01&to=2025-01-31").first, 2);
  EXPECT_EQ(rows_of("?user=jan&success=0").first, 1);
  // "yes" is not a value this filter knows, so it is ignored and all four entries of jan are
  // shown.
  EXPECT_EQ(rows_of("?user=jan&success=yes").first, 4);
  EXPECT_EQ(rows_of("?action=logout").first, 1);
  auto [n, body] = rows_of("?user=bulk");
  EXPECT_EQ(n, 200);
  EXPECT_NE(body.find("&lt;b&gt;n250"), std::string::npos);  // newest first, escaped
  EXPECT_EQ(body.find("<b>n"), std::string::npos);
  EXPECT_NE(rows_of("?user=jan").second.find("<option value=\"jan\" selected>"), std::string::npos);
}

TEST_F(AppServer, CrossSiteStateChangesAreRefused) {
  auto c = client();
  // The foreign Origin gets 403 even though this address would answer 410, so the check comes
  // before the route's own answer.
  auto foreign = c.Post("/night", {{"Origin", "http://evil.example"}}, "", "text/plain");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  // The port is part of an origin, so it has to be in the text. With the server's own origin the
  // request passes the check and reaches the 410.
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  auto same = c.Post("/night", {{"Origin", own}}, "", "text/plain");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 410);
}

}  // namespace
}  // namespace quorvane::web
