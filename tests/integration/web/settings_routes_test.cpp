// The settings page, its forms, /settings_update and the settings actions
// through the real HTTP layer, signed in through the form, against the test
// PostgreSQL (and the HTTP stand-in for Gotify).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <regex>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "appdb/installation_key.hpp"
#include "archive/ozk_archive.hpp"
#include "appdb/key_history.hpp"
#include "appdb/key_store.hpp"
#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "config/staging.hpp"
#include "config/translations.hpp"
#include "core/crypto.hpp"
#include "core/fernet.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/process.hpp"
#include "db_engines/client_env.hpp"
#include "db_engines/pg_tools.hpp"
#include "jobs/database_staging.hpp"
#include "jobs/job_recovery.hpp"
#include "jobs/job_store.hpp"
#include "plans/app_timezone.hpp"
#include "../../notify/http_stand_in.hpp"
#include "../../update/stalling_server.hpp"
#include "notify/webhook_alerts.hpp"
#include "repo/repo_access.hpp"
#include "repo/repository_records.hpp"
#include "repo/smb_client.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/http.hpp"
#include "web/http_server.hpp"
#include "web/route_table.hpp"
#include "web/session.hpp"
#include "web/settings/settings_routes.hpp"
#include "web/settings_actions/settings_actions.hpp"
#include "integration/hostile_scripts.hpp"
#include "web_test_server.hpp"

namespace quorvane::web {
namespace {

namespace fs = std::filesystem;
using test_support::Browser;
using test_support::env;

constexpr const char* kRootPassword = "Root#Pass1";

// The text of an HTML attribute as the browser reads it.
std::string html_unescape(std::string t) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&#x27;", "'"}, {"&#x2F;", "/"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) t = core::replace_all(t, from, to);
  return t;
}

std::optional<std::string> attribute(const std::string& tag, const std::string& name) {
  const std::regex re("\\s" + name + "(?:=\"([^\"]*)\")?(?=[\\s>/])");
  std::smatch m;
  if (!std::regex_search(tag, m, re)) return std::nullopt;
  return html_unescape(m[1].str());
}

// One select of a rendered form: its options and which are marked selected.
struct RenderedSelect {
  std::string name;
  std::vector<std::string> values;
  std::vector<std::string> selected;
};

// What a browser sends for the form with the given id, untouched: every
// named text, hidden and password field, the ticked checkboxes and, of each
// select, the option marked selected (the first when none is); and the
// selects themselves.
std::pair<httplib::Params, std::vector<RenderedSelect>> form_as_sent(const std::string& page, const std::string& id) {
  const auto start = page.find("id=\"" + id + "\"");
  const auto end = page.find("</form>", start);
  if (start == std::string::npos || end == std::string::npos) return {};
  const std::string form = page.substr(start, end - start);
  httplib::Params sent;
  std::vector<RenderedSelect> selects;
  static const std::regex option(R"re(<option\b[^>]*>)re");
  for (std::size_t at = form.find('<'); at != std::string::npos; at = form.find('<', at + 1)) {
    const bool is_select = form.compare(at, 7, "<select") == 0;
    if (!is_select && form.compare(at, 6, "<input") != 0) continue;
    const std::string open = form.substr(at, form.find('>', at) - at + 1);
    const auto name = attribute(open, "name");
    if (!name || name->empty()) continue;
    if (is_select) {
      const auto close = form.find("</select>", at);
      const std::string html = form.substr(at, close - at);
      RenderedSelect s{*name, {}, {}};
      for (std::sregex_iterator o(html.begin(), html.end(), option), done; o != done; ++o) {
        const std::string value = attribute(o->str(), "value").value_or("");
        s.values.push_back(value);
        if (attribute(o->str(), "selected")) s.selected.push_back(value);
      }
      if (!s.values.empty()) sent.emplace(*name, s.selected.empty() ? s.values.front() : s.selected.back());
      selects.push_back(std::move(s));
      continue;
    }
    const std::string type = attribute(open, "type").value_or("text");
    if (type == "checkbox") {
      if (attribute(open, "checked")) sent.emplace(*name, attribute(open, "value").value_or("on"));
    } else if (type != "file" && type != "button" && type != "submit") {
      sent.emplace(*name, attribute(open, "value").value_or(""));
    }
  }
  return {sent, selects};
}

// Sets or clears an environment variable for the life of the guard.
class EnvValue {
 public:
  EnvValue(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) before_ = v;
    set(value);
  }
  ~EnvValue() { set(before_); }
  EnvValue(const EnvValue&) = delete;
  EnvValue& operator=(const EnvValue&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) setenv(name_, value->c_str(), 1);
    else unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> before_;
};

class SettingsRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (env("QUORV_TEST_PG_HOST").empty()) return;
    test_support::configure_for_test_pg(QV_SOURCE_DIR, test_support::test_pg_user());
    config::set("USERNAME", "");
    db_name = "qv_settings_" + core::hex_encode(core::random_bytes(5));
    test_support::create_database(db_name);
    config::set("DB_NAME", db_name);
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    appdb::create_tables_if_not_exists();
    appdb::ensure_users_columns();
    appdb::ensure_backup_plans_columns();
    appdb::ensure_db_servers_columns();
    appdb::ensure_repositories_columns();
    router = new Router();
    add_route_table(*router, 0, route_table().size());
    add_static_route(*router);
    auth::register_routes(*router);
    settings_page::register_routes(*router);
    settings_actions::register_routes(*router);
    set_current_router(router);
    auth::install_nav_context();
    ensure_sessions_schema();
    server = new test_support::TestServer();
    port = server->start(*router);
  }
  static void TearDownTestSuite() {
    if (server == nullptr) return;
    server->stop();
    delete server;
    server = nullptr;
    set_current_router(nullptr);
    delete router;
    test_support::drop_databases({db_name});
    appdb::detail::set_installation_key_for_tests(std::nullopt);
  }
  void SetUp() override {
    if (server == nullptr) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    auto conn = appdb::app_db_connect();
    conn.exec("DELETE FROM backup_plans");
    conn.exec("DELETE FROM db_servers");
    conn.exec("DELETE FROM repositories");
    conn.exec("DELETE FROM settings");
    conn.exec("DELETE FROM audit_log");
    conn.exec("DELETE FROM web_sessions");
    conn.exec("DELETE FROM users");
    session_store().forget_cache();
    appdb::invalidate_setting_cache();
    auth::add_user("root", kRootPassword, "admin");
  }

  static Browser signed_in(const std::string& user = "root", const std::string& password = kRootPassword) {
    return test_support::signed_in(port, user, password);
  }
  static std::string scalar(const std::string& sql, const std::vector<appdb::PgParam>& params = {}) {
    auto conn = appdb::app_db_connect();
    return conn.exec(sql, params).at(0, 0).value_or("");
  }
  static long long user_id(const std::string& name) {
    return std::stoll(scalar("SELECT id FROM users WHERE username=$1", {name}));
  }
  static std::vector<std::string> stored_keys() {
    auto conn = appdb::app_db_connect();
    const auto rows = conn.exec("SELECT key FROM settings WHERE category='app' ORDER BY key");
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < rows.rows(); ++i) keys.push_back(rows.at(i, 0).value_or(""));
    return keys;
  }
  static void add_server_row(const std::string& name, const std::string& port_text, const std::string& password) {
    auto conn = appdb::app_db_connect();
    conn.exec("INSERT INTO db_servers (name, engine, host, port, username, password) VALUES ($1,'postgres',$2,$3,$4,$5)",
              {name, env("QUORV_TEST_PG_HOST"), port_text, test_support::test_pg_user(),
               appdb::PgParam::bytes(appdb::encrypt_value(password))});
  }

  static inline std::string db_name;
  static inline Router* router = nullptr;
  static inline test_support::TestServer* server = nullptr;
  static inline int port = 0;
};

TEST_F(SettingsRoutesTest, PageShowsStatusesAndNoSecret) {
  const std::string pg_password = env("QUORV_TEST_PG_PASSWORD");
  add_server_row("reachable", env("QUORV_TEST_PG_PORT"), pg_password);
  add_server_row("closed", "1", "Closed-Port-S3cret");
  {
    auto conn = appdb::app_db_connect();
    conn.exec("INSERT INTO repositories (name, path, username, password) VALUES ('share', '//files/backup', 'bk', $1)",
              {appdb::PgParam::bytes(appdb::encrypt_value("Repo-S3cret-Pass"))});
  }
  appdb::set_setting("app", "gotify_token", "GotifyTok3n-Secret");
  appdb::set_setting("app", "backup_encryption_key", "ArchiveKey-Secret-0123456789abcdefghijklmnop");
  appdb::set_setting("app", "email_pass", "Smtp-Pass-Secret");
  appdb::set_setting("app", "report_language", "EN");

  Browser admin = signed_in();
  const auto page = admin.get("/settings");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  const std::string& html = page->body;
  std::size_t masks = 0;
  for (auto at = html.find("(ustawione)"); at != std::string::npos; at = html.find("(ustawione)", at + 1)) ++masks;
  EXPECT_EQ(masks, 2u);
  EXPECT_NE(html.find("🟢 Online"), std::string::npos);
  EXPECT_NE(html.find("🔴 Offline"), std::string::npos);
  for (const std::string& secret : {std::string("GotifyTok3n-Secret"), std::string("ArchiveKey-Secret"),
                                   std::string("Smtp-Pass-Secret"), std::string("Repo-S3cret-Pass"),
                                   std::string("Closed-Port-S3cret"), std::string("gAAAA")})
    EXPECT_EQ(html.find(secret), std::string::npos) << secret;
  if (!pg_password.empty()) {
    EXPECT_EQ(html.find(pg_password), std::string::npos);
  }
}

// An alert the background sender could not deliver is told beside the
// webhook's settings (without the address's path, where its token lives)
// until a send is delivered.
TEST_F(SettingsRoutesTest, TheLastFailedAlertIsToldBesideTheWebhook) {
  qv_test::StallingServer hook(qv_test::StallingServer::Mode::silent);
  notify::detail::reset_webhook_sender();
  struct Reset {
    ~Reset() {
      notify::detail::reset_webhook_sender();
      try {
        appdb::app_db_connect().exec(
            "DELETE FROM settings WHERE category = 'alerts' OR (category = 'app' AND key LIKE 'alert_webhook%')");
        appdb::invalidate_setting_cache();
      } catch (const std::exception&) {
      }
    }
  } reset;
  appdb::set_setting("app", "alert_webhook_enabled", std::string_view("true"));
  appdb::set_setting("app", "alert_webhook_url", std::string_view(hook.url("/Hook-Tok3n")));
  appdb::load_runtime_settings();
  Browser admin = signed_in();
  const std::string marker = "id=\"webhookLastFailure\"";
  EXPECT_EQ(admin.get("/settings")->body.find(marker), std::string::npos);

  notify::queue_webhook_alert("high", "Recovery Score 10/100 (critical)");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto status = notify::webhook_sender_status();
    if (status.attempts >= 1 && !status.sending) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(notify::webhook_sender_status().attempts, 1u);
  const auto page = admin.get("/settings");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find(marker), std::string::npos);
  EXPECT_EQ(page->body.find("Hook-Tok3n"), std::string::npos);
}

TEST_F(SettingsRoutesTest, AccessIsCheckedBeforeAnything) {
  auth::add_user("alice", "Alice#Pass1", "user", nlohmann::ordered_json{{"can_dashboard", true}});
  Browser anonymous(port);
  Browser alice = signed_in("alice", "Alice#Pass1");
  struct Case {
    Browser* who;
    std::string path;
    int status;
    std::string location_or_message;
  };
  const std::vector<Case> cases = {
      {&anonymous, "/settings", 302, "/"},
      {&alice, "/settings", 302, "/dashboard"},
      {&alice, "/settings_update", 302, "/dashboard"},
      {&anonymous, "/test_server", 401, "Brak autoryzacji"},
      {&alice, "/test_server", 403, "Brak uprawnień"},
      {&alice, "/api/test_gotify", 403, "Brak uprawnień"},
      {&anonymous, "/upload_report_branding", 401, "Brak autoryzacji"},
      {&alice, "/upload_report_branding", 403, "Brak uprawnień"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = c.who->post_form(c.path, {{"form_type", "add_server"}, {"name", "x"}, {"host", "h"}, {"username", "u"},
                                       {"password", "p"}, {"gotify_priority", "9"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 302) {
      EXPECT_EQ(r->get_header_value("Location"), c.location_or_message);
    } else {
      EXPECT_EQ(test_support::body_of(r).value("message", ""), c.location_or_message);
    }
  }
  auto get = alice.get("/settings");
  EXPECT_EQ(get->status, 302);
  EXPECT_EQ(scalar("SELECT count(*) FROM db_servers"), "0");
  EXPECT_TRUE(stored_keys().empty());
  EXPECT_EQ(alice.get("/api/backup_name_preview")->status, 403);
  auto key = alice.get("/api/get_backup_key");
  EXPECT_EQ(key->status, 403);
  EXPECT_EQ(anonymous.get("/api/pg_clients")->status, 401);
  auto probe = alice.post_json("/api/pg_tool_probe", {{"host", "h"}});
  EXPECT_EQ(probe->status, 403);
  EXPECT_EQ(test_support::body_of(probe)["error"], "Forbidden");

  // A foreign Origin is refused before the view: nothing stored.
  Browser admin = signed_in();
  auto foreign = admin.post_form("/settings_update", {{"gotify_url", "http://evil.example"}},
                                 {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign->status, 403);
  EXPECT_TRUE(stored_keys().empty());
}

TEST_F(SettingsRoutesTest, ServerFormsNormaliseAndRefuse) {
  Browser admin = signed_in();
  auto r = admin.post_form("/settings", {{"form_type", "add_server"}, {"name", " Sklep "}, {"engine", " MSSQL "},
                                         {"host", "127.0.0.1"}, {"port", ""}, {"username", "sa"}, {"password", ""}});
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(scalar("SELECT engine || ':' || port || ':' || name FROM db_servers"), "mssql:1433: Sklep ");

  // SQL Server on PostgreSQL's port is refused before the user name is read.
  r = admin.post_form("/settings", {{"form_type", "add_server"}, {"name", "x"}, {"engine", "mssql"},
                                    {"host", "h"}, {"port", "5432"}});
  ASSERT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("Port 5432 is the PostgreSQL default."), std::string::npos);
  EXPECT_NE(r->body.find("data-focus=\"servers\""), std::string::npos);
  EXPECT_EQ(scalar("SELECT count(*) FROM db_servers"), "1");

  // A missing required field is a bad request.
  r = admin.post_form("/settings", {{"form_type", "add_server"}, {"name", "x"}, {"host", "h"}, {"username", "u"}});
  EXPECT_EQ(r->status, 400);

  // Editing with a blank password keeps the stored one for the same endpoint.
  const std::string id = scalar("SELECT id FROM db_servers");
  const std::string before = scalar("SELECT encode(password, 'hex') FROM db_servers");
  r = admin.post_form("/settings", {{"form_type", "edit_server"}, {"server_id", id}, {"name", " Shop "},
                                    {"engine", " MSSQL "}, {"host", " 127.0.0.1 "}, {"username", " sa "},
                                    {"password", "   "}});
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(scalar("SELECT name || ':' || host || ':' || port FROM db_servers"), "Shop:127.0.0.1:1433");
  EXPECT_EQ(scalar("SELECT encode(password, 'hex') FROM db_servers"), before);

  // The tests of typed values.
  auto test = admin.post_form("/test_server", {{"engine", "oracle"}});
  EXPECT_EQ(test->status, 200);
  EXPECT_EQ(test_support::body_of(test)["message"], "❌ Unsupported database engine: oracle");
  test = admin.post_form("/test_server", {{"engine", "postgres"}, {"host", env("QUORV_TEST_PG_HOST")},
                                          {"port", env("QUORV_TEST_PG_PORT")}, {"username", test_support::test_pg_user()},
                                          {"password", env("QUORV_TEST_PG_PASSWORD")}});
  EXPECT_EQ(test_support::body_of(test)["status"], "OK");

  auto del = admin.post_form("/delete_server/" + id, {});
  EXPECT_EQ(del->status, 302);
  EXPECT_EQ(del->get_header_value("Location"), "/settings");
  EXPECT_EQ(scalar("SELECT count(*) FROM db_servers"), "0");
}

// A stand-in PostgreSQL server on a port of its own: it answers the
// encryption requests with "no", asks every client for its password in
// clear and keeps every byte it receives.
class PasswordCatcher {
 public:
  PasswordCatcher() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~PasswordCatcher() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      for (int round = 0; round < 6; ++round) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        const std::string got(buf, static_cast<std::size_t>(n));
        {
          std::lock_guard lock(mutex_);
          received_ += got;
        }
        if (got.size() == 8 && got[0] == 0 && got[3] == 8) {
          (void)::send(c, "N", 1, MSG_NOSIGNAL);  // no SSL, no GSS encryption
        } else if (got.size() >= 8 && got[4] == 0 && got[5] == 3) {
          const char ask[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};  // cleartext password, please
          (void)::send(c, ask, sizeof ask, MSG_NOSIGNAL);
        }
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string received_;
};

TEST_F(SettingsRoutesTest, StoredSecretsFollowOnlyTheirOwnEndpoint) {
  auth::add_user("sam", "Sam#Pass1", "user", nlohmann::ordered_json{{"can_settings", true}});
  Browser sam = signed_in("sam", "Sam#Pass1");
  const std::string stored_password = "stored-" + core::hex_encode(core::random_bytes(6));
  add_server_row("db2", env("QUORV_TEST_PG_PORT"), stored_password);
  const std::string id = scalar("SELECT id FROM db_servers");
  const std::string row_sql = "SELECT engine||':'||host||':'||port||':'||username||':'||encode(password,'hex') FROM db_servers";
  const std::string before = scalar(row_sql);
  PasswordCatcher catcher;
  const std::string pg_host = env("QUORV_TEST_PG_HOST"), pg_port = env("QUORV_TEST_PG_PORT");
  const std::string user = test_support::test_pg_user();
  const std::string listener_port = std::to_string(catcher.port());
  struct Case {
    const char* name;
    std::string engine, host, port, username;
  };
  const std::vector<Case> moved = {
      {"another host and port", "postgres", "localhost", listener_port, user},
      {"another port", "postgres", pg_host, listener_port, user},
      {"another host", "postgres", "localhost", pg_port, user},
      {"another engine", "mysql", pg_host, pg_port, user},
      {"another user", "postgres", pg_host, pg_port, "someone_else"},
  };
  for (const auto& c : moved) {
    auto r = sam.post_form("/settings", {{"form_type", "edit_server"}, {"server_id", id}, {"name", "db2"},
                                         {"engine", c.engine}, {"host", c.host}, {"port", c.port},
                                         {"username", c.username}, {"password", ""}});
    ASSERT_EQ(r->status, 200) << c.name;
    EXPECT_NE(r->body.find("Podaj hasło dla zmienionego adresu serwera."), std::string::npos) << c.name;
    EXPECT_EQ(scalar(row_sql), before) << c.name;
  }
  // The page's status probe reaches only the stored endpoint.
  ASSERT_EQ(sam.get("/settings")->status, 200);
  EXPECT_EQ(catcher.received().find(stored_password), std::string::npos);

  // A password typed for the new address goes there (the catcher works).
  auto r = sam.post_form("/settings", {{"form_type", "edit_server"}, {"server_id", id}, {"name", "db2"},
                                       {"engine", "postgres"}, {"host", pg_host}, {"port", listener_port},
                                       {"username", user}, {"password", "typed-for-the-catcher"}});
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(scalar("SELECT port::text FROM db_servers"), listener_port);
  ASSERT_EQ(sam.get("/settings")->status, 200);
  EXPECT_NE(catcher.received().find("typed-for-the-catcher"), std::string::npos);
  EXPECT_EQ(catcher.received().find(stored_password), std::string::npos);
  appdb::app_db_connect().exec("DELETE FROM db_servers");

  // SMTP: a new host or port without the password is not stored, and a test
  // message to another port goes without the stored password.
  appdb::set_setting("app", "smtp_server", "127.0.0.1");
  appdb::set_setting("app", "smtp_port", "2525");
  appdb::set_setting("app", "email_user", "mailer");
  appdb::set_setting("app", "email_pass", "smtp-secret");
  for (const httplib::Params& form : std::vector<httplib::Params>{{{"smtp_server", "mail.elsewhere.test"}},
                                                                  {{"smtp_port", "2526"}},
                                                                  {{"email_user", "other"}},
                                                                  {{"smtp_server", "127.0.0.1"}, {"smtp_port", "x"}}}) {
    r = sam.post_form("/settings_update", form);
    EXPECT_EQ(r->status, 302);
    appdb::invalidate_setting_cache();
    EXPECT_EQ(appdb::get_setting("app", "smtp_server").value_or(""), "127.0.0.1") << form.begin()->second;
    EXPECT_EQ(appdb::get_setting("app", "smtp_port").value_or(""), "2525") << form.begin()->second;
    EXPECT_EQ(appdb::get_setting("app", "email_user").value_or(""), "mailer") << form.begin()->second;
  }
  EXPECT_NE(sam.get("/settings")->body.find("Podaj hasło dla zmienionego adresu serwera."), std::string::npos);
  sam.post_form("/settings_update", {{"smtp_server", "127.0.0.1"}, {"smtp_port", "2525"}, {"email_user", "mailer"}});
  appdb::invalidate_setting_cache();
  EXPECT_EQ(appdb::get_setting("app", "email_pass").value_or(""), "smtp-secret");
  sam.post_form("/settings_update", {{"smtp_port", "2526"}, {"email_pass", "new-secret"}});
  appdb::invalidate_setting_cache();
  EXPECT_EQ(appdb::get_setting("app", "smtp_port").value_or(""), "2526");
  appdb::load_runtime_settings();
  r = sam.post_form("/test_email", {{"smtp_port", "2527"}, {"email_from", "a@example.test"}, {"email_to", "b@example.test"}});
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(test_support::body_of(r)["message"], "❌ Brak hasła SMTP (email_pass) w ustawieniach i config");

  // Gotify: another server needs its token typed again.
  appdb::set_setting("app", "gotify_url", "https://gotify.example/");
  appdb::set_setting("app", "gotify_token", "gotify-secret");
  sam.post_form("/settings_update", {{"gotify_url", "https://evil.example/"}, {"gotify_token", "(ustawione)"}});
  appdb::invalidate_setting_cache();
  EXPECT_EQ(appdb::get_setting("app", "gotify_url").value_or(""), "https://gotify.example/");
  sam.post_form("/settings_update", {{"gotify_url", "https://gotify.example/sub"}});
  appdb::invalidate_setting_cache();
  EXPECT_EQ(appdb::get_setting("app", "gotify_url").value_or(""), "https://gotify.example/sub");
  sam.post_form("/settings_update", {{"gotify_url", "https://other.example/"}, {"gotify_token", "new-token"}});
  appdb::invalidate_setting_cache();
  EXPECT_EQ(appdb::get_setting("app", "gotify_url").value_or(""), "https://other.example/");
  EXPECT_EQ(appdb::get_setting("app", "gotify_token").value_or(""), "new-token");

  // Webhooks: the page shows the address masked; the mask stands for the
  // stored address on its own host only.
  const std::string hook = "https://hooks.example:8443/services/T1/B2/hook-secret?token=query-secret";
  appdb::set_setting("app", "alert_webhook_url", hook);
  appdb::invalidate_setting_cache();
  const std::string page = sam.get("/settings")->body;
  EXPECT_EQ(page.find("hook-secret"), std::string::npos);
  EXPECT_EQ(page.find("query-secret"), std::string::npos);
  EXPECT_NE(page.find("https://hooks.example:8443/(ustawione)"), std::string::npos);
  sam.post_form("/settings_update", {{"alert_webhook_url", "https://hooks.example:8443/(ustawione)"}});
  appdb::invalidate_setting_cache();
  EXPECT_EQ(appdb::get_setting("app", "alert_webhook_url").value_or(""), hook);
  sam.post_form("/settings_update", {{"alert_webhook_url", "https://evil.example/(ustawione)"}});
  appdb::invalidate_setting_cache();
  EXPECT_EQ(appdb::get_setting("app", "alert_webhook_url").value_or(""), hook);
  r = sam.post_form("/api/test_webhook", {{"alert_webhook_url", "https://evil.example/(ustawione)"}});
  EXPECT_EQ(test_support::body_of(r)["message"], "Podaj URL webhooka.");
  sam.post_form("/settings_update", {{"alert_webhook_url", "https://new.example/h?k=v"}});
  appdb::invalidate_setting_cache();
  EXPECT_EQ(appdb::get_setting("app", "alert_webhook_url").value_or(""), "https://new.example/h?k=v");
}

TEST_F(SettingsRoutesTest, RepositoryUsedByPlansIsNotDeleted) {
  Browser admin = signed_in();
  long long repo = 0;
  {
    auto conn = appdb::app_db_connect();
    repo = std::stoll(conn.exec("INSERT INTO repositories (name, path) VALUES ('r', '/nonexistent') RETURNING id")
                          .at(0, 0).value());
    for (int i = 1; i <= 7; ++i)
      conn.exec("INSERT INTO backup_plans (name, repositories_json) VALUES ($1, $2)",
                {"plan" + std::to_string(i), "[" + std::to_string(repo) + "]"});
    conn.exec("INSERT INTO backup_plans (name, repositories_json) VALUES ('other', $1)",
              {"[" + std::to_string(repo) + "2]"});
  }
  auto r = admin.post_form("/settings", {{"form_type", "delete_repo"}, {"repo_id", std::to_string(repo)}});
  ASSERT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("&quot;plan5&quot; i 2 innych."), std::string::npos) << r->body.substr(0, 200);
  EXPECT_EQ(r->body.find("plan6"), std::string::npos);
  EXPECT_EQ(scalar("SELECT count(*) FROM repositories"), "1");

  r = admin.post_form("/settings", {{"form_type", "delete_repo"}});
  EXPECT_EQ(r->status, 400);
  r = admin.post_form("/settings", {{"form_type", "cleanup_repo"}, {"repo_id", " 12 "}});
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/cleanup_repository/12");
  r = admin.post_form("/settings", {{"form_type", "add_repo"}, {"name", ""}, {"path", "/x"}});
  EXPECT_NE(r->body.find("data-focus=\"repos\""), std::string::npos);
}

// Deleting a repository clears the active choice only when it was that one.
TEST_F(SettingsRoutesTest, DeletingTheActiveRepositoryClearsTheActiveChoice) {
  Browser admin = signed_in();
  auto add = [] {
    return scalar("INSERT INTO repositories (name, path) VALUES ('gone', '/nonexistent') RETURNING id");
  };
  const std::string other = add(), active = add();
  for (const auto& [deleted, left] : {std::pair{other, std::optional<std::string>(active)},
                                      std::pair{active, std::optional<std::string>()}}) {
    appdb::set_setting("app", "active_repository_id", active);
    auto r = admin.post_form("/settings", {{"form_type", "delete_repo"}, {"repo_id", deleted}});
    ASSERT_EQ(r->status, 200) << deleted;
    EXPECT_EQ(scalar("SELECT count(*) FROM repositories WHERE id=" + deleted), "0");
    EXPECT_EQ(appdb::get_setting("app", "active_repository_id"), left) << deleted;
  }
}

// The active server's record deleted (by either form) or a stored choice that
// names no record: the page says that no active server is set; deleting
// another server's record says nothing of the kind.
TEST_F(SettingsRoutesTest, DeletingTheActiveServerSaysNoActiveServerIsSet) {
  Browser admin = signed_in();
  const auto add = [] {
    return scalar("INSERT INTO db_servers (name, host, port, username) VALUES ('s', 'h', 5432, 'u') RETURNING id");
  };
  const std::string deleted_notice = "The active server was deleted: no active server is set now.";
  const std::string unset = "No active server is set.";
  struct Case {
    const char* what;
    bool active;   // the deleted record is the active server's
    bool by_form;  // the settings page's form, else POST /delete_server/<id>
  };
  for (const Case c : {Case{"other, form", false, true}, Case{"active, form", true, true},
                       Case{"other, route", false, false}, Case{"active, route", true, false}}) {
    SCOPED_TRACE(c.what);
    const std::string active = add(), other = add();
    appdb::set_setting("app", "active_db_server_id", active);
    const std::string gone = c.active ? active : other;
    std::string page;
    if (c.by_form) {
      auto r = admin.post_form("/settings", {{"form_type", "delete_server"}, {"server_id", gone}});
      ASSERT_EQ(r->status, 200);
      page = r->body;
    } else {
      auto r = admin.post_form("/delete_server/" + gone, {});
      ASSERT_EQ(r->status, 302);
      page = admin.get("/settings")->body;
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM db_servers WHERE id=" + gone), "0");
    EXPECT_EQ(page.find(deleted_notice) != std::string::npos, c.active);
    EXPECT_EQ(page.find(unset) != std::string::npos, c.active);
    if (c.active) {
      EXPECT_FALSE(appdb::active_server_id().has_value());  // no run is the deleted server's
    }
  }
  appdb::set_setting("app", "active_db_server_id", "abc");
  EXPECT_NE(admin.get("/settings")->body.find(unset), std::string::npos);
}

TEST_F(SettingsRoutesTest, SettingsUpdateWritesItsKeysAndClampsThreshold) {
  Browser admin = signed_in();
  auto r = admin.post_form("/settings_update", {});
  ASSERT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/settings");
  // The page it leads to says so.
  const std::string saved = admin.get("/settings")->body;
  EXPECT_TRUE(saved.find("Settings saved.") != std::string::npos ||
              saved.find("Ustawienia zostały zapisane.") != std::string::npos);
  const std::vector<std::string> eight = {"alert_webhook_enabled", "alert_webhook_format", "archive_format",
                                          "backup_filename_pattern", "chart_anomaly_highlight", "gotify_enabled",
                                          "gotify_priority", "verbose_logging"};
  EXPECT_EQ(stored_keys(), eight);

  const std::vector<std::pair<std::string, std::string>> drops = {
      {"0", "1"}, {"100", "99"}, {"050", "50"}, {std::string(30, '9'), "99"}, {"-5", "99"}, {"4.5", "99"}};
  for (const auto& [typed, expected] : drops) {
    SCOPED_TRACE(typed);
    admin.post_form("/settings_update", {{"chart_anomaly_drop_percent", typed}});
    appdb::invalidate_setting_cache();
    EXPECT_EQ(appdb::get_setting("app", "chart_anomaly_drop_percent").value_or(""), expected);
  }
  admin.post_form("/settings_update", {{"gotify_token", "tok-1"}, {"alert_webhook_format", " Slack "},
                                       {"timezone", "Nowhere/Atlantis"}, {"gotify_enabled", "True"}});
  appdb::invalidate_setting_cache();
  EXPECT_EQ(appdb::get_setting("app", "alert_webhook_format").value_or(""), "slack");
  EXPECT_EQ(appdb::get_setting("app", "gotify_enabled").value_or(""), "false");
  EXPECT_FALSE(appdb::get_setting("app", "timezone").has_value());
  admin.post_form("/settings_update", {{"gotify_token", "(ustawione)"}, {"timezone", "Asia/Tokyo"}});
  appdb::invalidate_setting_cache();
  EXPECT_EQ(appdb::get_setting("app", "gotify_token").value_or(""), "tok-1");
  EXPECT_EQ(appdb::get_setting("app", "timezone").value_or(""), "Asia/Tokyo");
}

// The settings form saved as the page sends it, untouched, changes no
// setting in force: the time-zone list holds the zone in force, whatever its
// source and whenever it was stored, and marks it; every select of the
// settings forms shows the value in force.
TEST_F(SettingsRoutesTest, AnUntouchedSaveKeepsTheZoneAndEverySelectInForce) {
  struct Case {
    const char* name;
    std::optional<std::string> quorv, tz, stored;
    bool stored_after_a_page;
    const char* in_force;
  };
  const Case cases[] = {
      {"QUORV_TIMEZONE", "America/Toronto", "Asia/Tokyo", std::nullopt, false, "America/Toronto"},
      {"TZ", std::nullopt, "America/Toronto", std::nullopt, false, "America/Toronto"},
      {"stored, in the short list", std::nullopt, "America/Toronto", "Asia/Tokyo", false, "Asia/Tokyo"},
      {"stored, outside it", std::nullopt, "Asia/Tokyo", "America/Toronto", false, "America/Toronto"},
      {"stored after a page was shown", "Europe/London", std::nullopt, "Asia/Tashkent", true, "Asia/Tashkent"},
  };
  Browser admin = signed_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvValue quorv("QUORV_TIMEZONE", c.quorv);
    EnvValue tz("TZ", c.tz);
    {
      auto conn = appdb::app_db_connect();
      conn.exec("DELETE FROM settings");
    }
    appdb::invalidate_setting_cache();
    // Stored forms the sender reads as its own: "Teams " sends as teams.
    appdb::set_setting("app", "alert_webhook_format", std::string_view("Teams "));
    appdb::set_setting("app", "cert_mode", std::string_view("pfx"));
    if (c.stored_after_a_page) {
      ASSERT_EQ(admin.get("/settings")->status, 200);
    }
    // Another console's (or an import's) write, straight into the store.
    if (c.stored) appdb::set_setting("app", "timezone", std::string_view(*c.stored));
    appdb::invalidate_setting_cache();

    const auto page = admin.get("/settings");
    ASSERT_EQ(page->status, 200);
    auto [sent, selects] = form_as_sent(page->body, "appSettingsForm");
    ASSERT_FALSE(sent.empty());
    const auto [cert_sent, cert_selects] = form_as_sent(page->body, "certForm");
    selects.insert(selects.end(), cert_selects.begin(), cert_selects.end());
    std::map<std::string, std::string> shown;
    // A select marks the value in force; one that opens on a blank choice
    // (no active repository or server) may show that one unmarked.
    for (const auto& select : selects) {
      if (select.values.empty() || !select.values.front().empty()) EXPECT_EQ(select.selected.size(), 1u) << select.name;
      else EXPECT_LE(select.selected.size(), 1u) << select.name;
      if (!select.values.empty())
        shown[select.name] = select.selected.empty() ? select.values.front() : select.selected.front();
    }
    EXPECT_EQ(shown["timezone"], c.in_force);
    EXPECT_EQ(shown["alert_webhook_format"], "teams");
    EXPECT_EQ(shown["cert_mode"], "pfx");

    ASSERT_EQ(admin.post_form("/settings_update", sent)->status, 302);
    appdb::invalidate_setting_cache();
    EXPECT_EQ(appdb::get_setting("app", "timezone"), c.stored);
    EXPECT_EQ(quorvane::plans::get_app_timezone_name(), c.in_force);
    EXPECT_EQ(appdb::get_setting("app", "alert_webhook_format").value_or(""), "teams");
    EXPECT_EQ(appdb::get_setting("app", "cert_mode").value_or(""), "pfx");
  }
}

// A save that refuses a value says which and why, beside "Settings saved."
// for the rest; the page shows what is stored.
TEST_F(SettingsRoutesTest, EachRefusedSettingIsToldBesideTheSavedOnes) {
  auth::add_user("dora", "Dora#Pass1", "user", nlohmann::ordered_json{{"can_settings", true}});
  Browser dora = signed_in("dora", "Dora#Pass1");
  Browser admin = signed_in();
  const std::string stored_key = "A" + std::string(42, 'b');
  const std::string hook = "https://hooks.example/services/hook-secret";
  struct Case {
    const char* name;
    bool admin;
    httplib::Params form;
    std::string told;     // the warning, as the page shows it
    const char* setting;  // the setting that keeps its stored value
    std::optional<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"a passphrase as the archive key", true, {{"backup_encryption_key", "my secret words"}},
       "The archive key you typed was not saved: it is not a key the archive format can use",
       "backup_encryption_key", stored_key},
      {"an archive key from a user", false, {{"backup_encryption_key", "B" + std::string(42, 'c')}},
       "The archive key was not saved: only an administrator may set it.", "backup_encryption_key", stored_key},
      {"a generated key asked by a user", false, {{"generate_backup_key", "1"}},
       "The archive key was not saved: only an administrator may set it.", "backup_encryption_key", stored_key},
      {"an unknown time zone", true, {{"timezone", "Nowhere/Atlantis"}},
       "The time zone “Nowhere/Atlantis” was not saved: it is not a known time zone.", "timezone", "Europe/Warsaw"},
      {"a Gotify address without its token", false, {{"gotify_url", "https://evil.example/"}},
       "The Gotify address “https://evil.example/” was not saved", "gotify_url", "https://gotify.example/"},
      {"a masked webhook under another host", true, {{"alert_webhook_url", "https://evil.example/(ustawione)"}},
       "The webhook address was not saved", "alert_webhook_url", hook},
      {"an unknown certificate mode", true, {{"cert_mode", "bogus"}},
       "The certificate mode “bogus” was not saved: it must be internal, pem or pfx.", "cert_mode", "internal"},
      {"a retention that is not a number", true, {{"report_retention_days", "ten"}},
       "The report retention “ten” was not saved: it must be a whole number of days.", "report_retention_days", "30"},
      {"a drop threshold that is not a number", true, {{"chart_anomaly_drop_percent", "4.5"}},
       "The chart drop threshold “4.5” was not saved: it must be a whole number of percent.",
       "chart_anomaly_drop_percent", "20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    appdb::set_setting("app", "backup_encryption_key", stored_key);
    appdb::set_setting("app", "timezone", "Europe/Warsaw");
    appdb::set_setting("app", "gotify_url", "https://gotify.example/");
    appdb::set_setting("app", "gotify_token", "gotify-secret");
    appdb::set_setting("app", "alert_webhook_url", hook);
    appdb::set_setting("app", "cert_mode", "internal");
    appdb::set_setting("app", "report_retention_days", "30");
    appdb::set_setting("app", "chart_anomaly_drop_percent", "20");
    Browser& who = c.admin ? admin : dora;
    httplib::Params form = c.form;
    form.emplace("email_from", "saved@example.test");  // a value that is saved beside it
    auto r = who.post_form("/settings_update", form);
    ASSERT_EQ(r->status, 302);
    appdb::invalidate_setting_cache();
    EXPECT_EQ(appdb::get_setting("app", c.setting), c.kept);
    EXPECT_EQ(appdb::get_setting("app", "email_from").value_or(""), "saved@example.test");
    const std::string page = who.get("/settings")->body;
    EXPECT_NE(page.find("alert alert-warning alert-dismissible fade show\" role=\"alert\">\n  " + c.told),
              std::string::npos);
    EXPECT_NE(page.find("Settings saved."), std::string::npos);
    appdb::set_setting("app", "email_from", "");
  }
  // One save that refuses six values tells all six, none pushed out by
  // another.
  {
    auto r = admin.post_form("/settings_update", {{"backup_encryption_key", "my secret words"},
                                                  {"timezone", "Nowhere/Atlantis"},
                                                  {"alert_webhook_url", "https://evil.example/(ustawione)"},
                                                  {"cert_mode", "bogus"},
                                                  {"report_retention_days", "ten"},
                                                  {"chart_anomaly_drop_percent", "4.5"}});
    ASSERT_EQ(r->status, 302);
    const std::string page = admin.get("/settings")->body;
    for (const Case& c : cases)
      if (c.admin) {
        EXPECT_NE(page.find(c.told), std::string::npos) << c.name;
      }
    EXPECT_NE(page.find("Settings saved."), std::string::npos);
  }
  // Values it takes are told as saved, and nothing more.
  auto r = admin.post_form("/settings_update", {{"timezone", "Europe/Berlin"}, {"report_retention_days", "7"},
                                                {"backup_encryption_key", "C" + std::string(42, 'd')}});
  ASSERT_EQ(r->status, 302);
  const std::string page = admin.get("/settings")->body;
  EXPECT_NE(page.find("Settings saved."), std::string::npos);
  EXPECT_EQ(page.find("was not saved"), std::string::npos);
  appdb::invalidate_setting_cache();
  EXPECT_EQ(appdb::get_setting("app", "timezone").value_or(""), "Europe/Berlin");
  EXPECT_EQ(appdb::get_setting("app", "backup_encryption_key").value_or(""), "C" + std::string(42, 'd'));
}

TEST_F(SettingsRoutesTest, ArchiveKeyIsForAdministratorsAndKeepsItsHistory) {
  auth::add_user("carol", "Carol#Pass1", "user", nlohmann::ordered_json{{"can_settings", true}});
  Browser carol = signed_in("carol", "Carol#Pass1");
  Browser admin = signed_in();
  const std::string first = "A" + std::string(42, 'b');  // 43 characters of base64: 32 bytes
  ASSERT_EQ(admin.post_form("/settings_update", {{"backup_encryption_key", first}})->status, 302);
  appdb::invalidate_setting_cache();
  EXPECT_EQ(appdb::get_setting("app", "backup_encryption_key").value_or(""), first);

  // Not an administrator: neither a typed nor a generated key is taken.
  carol.post_form("/settings_update", {{"backup_encryption_key", "B" + std::string(42, 'c')}, {"generate_backup_key", "1"}});
  // A key the archive cannot use is not stored.
  admin.post_form("/settings_update", {{"backup_encryption_key", "too-short"}});
  appdb::invalidate_setting_cache();
  EXPECT_EQ(appdb::get_setting("app", "backup_encryption_key").value_or(""), first);

  admin.post_form("/settings_update", {{"generate_backup_key", "1"}});
  appdb::invalidate_setting_cache();
  const std::string generated = appdb::get_setting("app", "backup_encryption_key").value_or("");
  EXPECT_EQ(generated.size(), 43u);
  EXPECT_NE(generated, first);
  appdb::load_runtime_settings();
  EXPECT_EQ(appdb::backup_encryption_key_candidates(),
            (std::vector<std::string>{generated, first, appdb::installation_key_text()}));

  // An archive written under the replaced key still opens through the
  // candidates; a key outside them does not.
  const fs::path dir = fs::temp_directory_path() / ("qv-settings-keys-" + db_name);
  fs::create_directories(dir);
  std::ofstream(dir / "dump.sql") << "SELECT 1;\n";
  archive::create_archive(dir / "dump.sql", dir / "old.ozk", archive::KeyInput(first));
  appdb::extract_archive_trying_keys(dir / "old.ozk", dir / "out.sql", appdb::backup_encryption_key_candidates());
  std::ifstream in(dir / "out.sql");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "SELECT 1;\n");
  EXPECT_ANY_THROW(appdb::extract_archive_trying_keys(dir / "old.ozk", dir / "out2.sql", {generated}));
  EXPECT_FALSE(fs::exists(dir / "out2.sql"));
  fs::remove_all(dir);

  // The key view: administrators only, and audited.
  EXPECT_EQ(carol.get("/api/get_backup_key")->status, 403);
  auto view = admin.get("/api/get_backup_key");
  ASSERT_EQ(view->status, 200);
  EXPECT_EQ(test_support::body_of(view)["key"], generated);
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type='backup_key_view' AND details='Backup key viewed' "
                   "AND user_name='root'"),
            "1");

  // A stored key this installation's key cannot read is told as such, and
  // nothing is shown or audited as viewed.
  const std::string foreign = core::Fernet(appdb::generate_master_encryption_key()).encrypt("another-installations-key");
  {
    auto conn = appdb::app_db_connect();
    conn.exec("DELETE FROM settings WHERE category = 'app' AND key = 'backup_encryption_key'");
    conn.exec("INSERT INTO settings (category, key, value) VALUES ('app', 'backup_encryption_key', $1)",
              {appdb::PgParam::bytes(foreign)});
  }
  appdb::invalidate_setting_cache();
  appdb::load_runtime_settings();
  ASSERT_EQ(admin.post_json("/api/set_language", {{"language", "pl"}})->status, 200);
  view = admin.get("/api/get_backup_key");
  EXPECT_EQ(view->status, 500);
  EXPECT_EQ(test_support::body_of(view),
            (core::json{{"error", config::get_text("pl", appdb::kBackupKeyUnreadableMessage)}}))
      << view->body;
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type='backup_key_view'"), "1");
  {
    auto conn = appdb::app_db_connect();
    conn.exec("DELETE FROM settings WHERE category = 'app' AND key = 'backup_encryption_key'");
  }
  appdb::set_setting("app", "backup_encryption_key", generated);
  appdb::invalidate_setting_cache();
  appdb::load_runtime_settings();
}

TEST_F(SettingsRoutesTest, LastAdministratorAndOwnAccountStay) {
  Browser root = signed_in();
  const long long root_id = user_id("root");
  auto r = root.post_form("/settings", {{"form_type", "delete_user"}, {"user_id", std::to_string(root_id)}});
  EXPECT_NE(r->body.find("Nie możesz usunąć własnego konta"), std::string::npos);

  auth::add_user("dave", "Dave#Pass1", "user");
  // A role outside admin/user is refused.
  r = root.post_form("/settings", {{"form_type", "add_user"}, {"username", "eve"}, {"password", "Eve#Pass12"},
                                   {"password_confirm", "Eve#Pass12"}, {"role", "superuser"}});
  EXPECT_NE(r->body.find("Nieprawidłowa rola (admin lub user)"), std::string::npos);
  r = root.post_form("/settings", {{"form_type", "add_user"}, {"username", " eve "}, {"password", "Eve#Pass12"},
                                   {"password_confirm", "Eve#Pass12"}, {"role", " Admin "}});
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(scalar("SELECT role FROM users WHERE username='eve'"), "admin");
  EXPECT_EQ(scalar("SELECT details FROM audit_log WHERE action_type='user_create'"),
            "User created: eve, role: admin, email: none");

  // eve deletes root: allowed (eve stays an administrator); root's session ends.
  Browser eve = signed_in("eve", "Eve#Pass12");
  r = eve.post_form("/settings", {{"form_type", "delete_user"}, {"user_id", std::to_string(root_id)}});
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE username='root'"), "0");
  EXPECT_EQ(root.get("/settings")->status, 302);

  // eve is now the only administrator row. The configuration administrator
  // (who has no row) counts as an administrator too, so it may demote her.
  const long long eve_id = user_id("eve");
  config::set("USERNAME", "cfgadmin");
  config::set("PASSWORD", "Cfg#Admin9");
  Browser cfg = signed_in("cfgadmin", "Cfg#Admin9");
  EXPECT_EQ(cfg.post_json("/api/change_role", {{"user_id", eve_id}, {"role", "user"}})->status, 200);
  EXPECT_EQ(cfg.post_json("/api/change_role", {{"user_id", eve_id}, {"role", "admin"}})->status, 200);
  EXPECT_EQ(scalar("SELECT role FROM users WHERE username='eve'"), "admin");

  // With a second administrator the first can go.
  const long long dave_id = user_id("dave");
  EXPECT_EQ(cfg.post_json("/api/change_role", {{"user_id", dave_id}, {"role", "admin"}})->status, 200);
  EXPECT_EQ(cfg.post_json("/api/change_role", {{"user_id", eve_id}, {"role", "user"}})->status, 200);
  r = cfg.post_form("/settings", {{"form_type", "delete_user"}, {"user_id", std::to_string(eve_id)}});
  EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE username='eve'"), "0");
  config::set("USERNAME", "");
  config::set("PASSWORD", "");
}

// The configuration administrator counts in the last-administrator rule
// whether or not it has a row: without one it signs in as an administrator;
// with one it counts as its row says. Its row cannot be deleted, so the
// configuration's password never signs in again through a deletion.
TEST_F(SettingsRoutesTest, ConfigurationAdministratorCountsWithAndWithoutItsRow) {
  auth::add_user("eve", "Eve#Pass12", "admin");
  {
    auto conn = appdb::app_db_connect();
    conn.exec("DELETE FROM users WHERE username='root'");  // eve: the only administrator row
  }
  config::set("USERNAME", "cfgadmin");
  config::set("PASSWORD", "Cfg#Admin9");
  const auto eve_is_last = [] {
    auto lease = appdb::app_db_lease();
    lease.begin();
    auth::lock_administrators(lease);
    const bool last = auth::is_last_unblocked_administrator(lease, user_id("eve"));
    lease.rollback();
    return last;
  };
  struct Case {
    const char* state;
    const char* row_sql;  // the configuration administrator's row, if any
    const char* sign_in;  // its password that signs in (empty: none does)
    bool eve_is_last;
  };
  const Case cases[] = {
      {"no row", nullptr, "Cfg#Admin9", false},
      {"an administrator row", "UPDATE users SET role='admin', blocked=false WHERE username='cfgadmin'", "Cfg#Row#Pass2",
       false},
      {"a blocked row", "UPDATE users SET role='admin', blocked=true WHERE username='cfgadmin'", "", true},
      {"a user row", "UPDATE users SET role='user', blocked=false WHERE username='cfgadmin'", "Cfg#Row#Pass2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    {
      auto conn = appdb::app_db_connect();
      conn.exec("DELETE FROM users WHERE username='cfgadmin'");
      conn.exec("UPDATE users SET role='admin', blocked=false WHERE username='eve'");
      conn.exec("DELETE FROM web_sessions");
    }
    session_store().forget_cache();
    if (c.row_sql) {
      auth::add_user("cfgadmin", "Cfg#Row#Pass2", "admin");
      appdb::app_db_connect().exec(c.row_sql);
    }
    EXPECT_EQ(eve_is_last(), c.eve_is_last);
    EXPECT_EQ(auth::verify_user("cfgadmin", "Cfg#Admin9").ok, c.row_sql == nullptr);
    if (c.eve_is_last) continue;
    // An administrator that counts may block, demote and delete the one
    // other administrator.
    Browser cfg = signed_in("cfgadmin", c.sign_in);
    const long long eve_id = user_id("eve");
    EXPECT_EQ(cfg.post_json("/api/toggle_block", {{"user_id", eve_id}})->status, 200);
    EXPECT_EQ(scalar("SELECT blocked::text FROM users WHERE username='eve'"), "true");
    EXPECT_EQ(cfg.post_json("/api/toggle_block", {{"user_id", eve_id}})->status, 200);
    EXPECT_EQ(cfg.post_json("/api/change_role", {{"user_id", eve_id}, {"role", "user"}})->status, 200);
    EXPECT_EQ(cfg.post_json("/api/change_role", {{"user_id", eve_id}, {"role", "admin"}})->status, 200);
    cfg.post_form("/settings", {{"form_type", "delete_user"}, {"user_id", std::to_string(eve_id)}});
    EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE username='eve'"), "0");
    auth::add_user("eve", "Eve#Pass12", "admin");
  }

  // The row made an administrator again, then deleted by the other one.
  {
    Browser eve = signed_in("eve", "Eve#Pass12");
    const long long cfg_id = user_id("cfgadmin");  // the user row of the last case
    EXPECT_EQ(eve.post_json("/api/change_role", {{"user_id", cfg_id}, {"role", "admin"}})->status, 200);
    // Its row cannot be deleted, by any administrator: the configuration's
    // password would sign in again.
    const auto r = eve.post_form("/settings", {{"form_type", "delete_user"}, {"user_id", std::to_string(cfg_id)}});
    EXPECT_NE(r->body.find("Nie można usunąć konta administratora z pliku konfiguracji"), std::string::npos);
    EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE username='cfgadmin'"), "1");
    EXPECT_FALSE(auth::verify_user("cfgadmin", "Cfg#Admin9").ok);
    EXPECT_TRUE(auth::verify_user("cfgadmin", "Cfg#Row#Pass2").ok);
  }

  // Without a configured password there is no configuration administrator.
  {
    auto conn = appdb::app_db_connect();
    conn.exec("DELETE FROM users WHERE username='cfgadmin'");
  }
  config::set("PASSWORD", "");
  EXPECT_TRUE(eve_is_last());
  config::set("USERNAME", "");
}

// Names longer than their column, or holding a NUL, are refused by the
// form with a message naming the field, and nothing is stored or cut.
TEST_F(SettingsRoutesTest, NamesThatTheirColumnsCannotHoldAreRefused) {
  Browser admin = signed_in();
  const std::string nul_name("pg\0main", 7);
  struct Case {
    const char* why;
    httplib::Params form;
    const char* message;
    const char* count_sql;
  };
  const httplib::Params server = {{"form_type", "add_server"}, {"engine", "postgres"}, {"host", "127.0.0.1"},
                                  {"port", "5432"}, {"username", "u"}, {"password", "p"}};
  const auto with = [](httplib::Params form, const std::string& key, const std::string& value) {
    form.erase(key);
    form.emplace(key, value);
    return form;
  };
  const httplib::Params repo = {{"form_type", "add_repo"}, {"path", "/nonexistent/qv"}, {"username", ""}};
  const httplib::Params user = {{"form_type", "add_user"}, {"password", "Eve#Pass12"},
                                {"password_confirm", "Eve#Pass12"}, {"role", "user"}};
  const Case cases[] = {
      {"a server name of 10,000 characters", with(server, "name", std::string(10000, 's')),
       "The server name can have at most 100 characters. Nothing was saved.", "SELECT count(*) FROM db_servers"},
      {"a NUL in a server name", with(server, "name", nul_name),
       "The server name cannot contain a NUL character. Nothing was saved.", "SELECT count(*) FROM db_servers"},
      {"a server address too long", with(with(server, "name", "pg"), "host", std::string(256, 'h')),
       "The server address can have at most 255 characters. Nothing was saved.", "SELECT count(*) FROM db_servers"},
      {"a NUL in a server login", with(with(server, "name", "pg"), "username", std::string("sa\0x", 4)),
       "The server login cannot contain a NUL character. Nothing was saved.", "SELECT count(*) FROM db_servers"},
      {"bytes that are no UTF-8 in a server name", with(server, "name", "pg\xFF"),
       "The server name is not valid UTF-8 text. Nothing was saved.", "SELECT count(*) FROM db_servers"},
      {"a repository name too long", with(repo, "name", std::string(101, 'r')),
       "The repository name can have at most 100 characters. Nothing was saved.",
       "SELECT count(*) FROM repositories"},
      {"a NUL in a repository name", with(repo, "name", nul_name),
       "The repository name cannot contain a NUL character. Nothing was saved.", "SELECT count(*) FROM repositories"},
      {"a login too long", with(user, "username", std::string(256, 'l')),
       "The login can have at most 255 characters. Nothing was saved.", "SELECT count(*) FROM users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string before = scalar(c.count_sql);
    auto r = admin.post_form("/settings", c.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find(c.message), std::string::npos);
    EXPECT_EQ(scalar(c.count_sql), before);
  }

  // An edit is refused alike and leaves the stored server as it was.
  auto r = admin.post_form("/settings", with(server, "name", "pg"));
  ASSERT_EQ(scalar("SELECT count(*) FROM db_servers"), "1");
  const std::string id = scalar("SELECT id FROM db_servers");
  r = admin.post_form("/settings", {{"form_type", "edit_server"}, {"server_id", id}, {"name", nul_name},
                                    {"engine", "postgres"}, {"host", "127.0.0.1"}, {"port", "5432"},
                                    {"username", "u"}, {"password", "p2"}});
  EXPECT_NE(r->body.find("The server name cannot contain a NUL character."), std::string::npos);
  EXPECT_EQ(scalar("SELECT name FROM db_servers"), "pg");
  // A name of exactly its column's length is stored whole.
  r = admin.post_form("/settings", with(server, "name", std::string(100, 'n')));
  EXPECT_EQ(scalar("SELECT count(*) FROM db_servers WHERE name = $1", {std::string(100, 'n')}), "1");
}

TEST_F(SettingsRoutesTest, GotifyTestUsesTheStoredTokenOnlyForTheStoredServer) {
  qv_test::HttpStandIn gotify;
  gotify.answer(200);
  appdb::set_setting("app", "gotify_url", gotify.url("/g/"));
  appdb::set_setting("app", "gotify_token", "stored-token");
  appdb::set_setting("app", "gotify_enabled", "true");
  Browser admin = signed_in();

  auto r = admin.post_json("/api/test_gotify", {{"gotify_priority", 15}});
  ASSERT_EQ(r->status, 200) << r->body;
  auto requests = gotify.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/g/message");
  EXPECT_EQ(requests[0].header("X-Gotify-Key"), "stored-token");
  EXPECT_EQ(core::json::parse(requests[0].body)["priority"], 10);

  // Another server typed without a token: the stored token is not sent there.
  qv_test::HttpStandIn other;
  other.answer(200);
  r = admin.post_form("/api/test_gotify", {{"gotify_url", other.url()}});
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(test_support::body_of(r)["message"], "Uzupełnij URL serwera Gotify i token aplikacji, następnie zapisz.");
  EXPECT_TRUE(other.requests().empty());

  gotify.answer(204);
  r = admin.post_form("/api/test_gotify", {});
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(test_support::body_of(r)["message"], "Gotify odpowiedź 204: ");
}


TEST_F(SettingsRoutesTest, WebhookAndMailTestsAnswerWhatTheReceiverDid) {
  Browser admin = signed_in();
  qv_test::HttpStandIn target;
  qv_test::HttpStandIn hook;
  target.answer(200);
  // A redirect within the address's origin is followed; one to another
  // host or port is not, and the test says what the receiver answered.
  hook.redirect("/moved", 302, hook.url("/final"));
  auto r = admin.post_form("/api/test_webhook", {{"alert_webhook_url", hook.url("/moved")}, {"alert_webhook_format", " Slack "}});
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(test_support::body_of(r)["status"], "OK");
  EXPECT_EQ(hook.requests().back().path, "/final");
  for (const int status : {302, 307, 308}) {
    hook.redirect("/moved", status, target.url("/final"));
    r = admin.post_form("/api/test_webhook", {{"alert_webhook_url", hook.url("/moved")}});
    EXPECT_EQ(r->status, 500) << r->body;
    EXPECT_EQ(test_support::body_of(r)["message"], "HTTP " + std::to_string(status) + ": ");
  }
  EXPECT_TRUE(target.requests().empty());
  hook.answer(404);
  r = admin.post_form("/api/test_webhook", {{"alert_webhook_url", hook.url("/x")}});
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(test_support::body_of(r)["message"], "HTTP 404: ");
  r = admin.post_form("/api/test_webhook", {});
  EXPECT_EQ(test_support::body_of(r)["message"], "Podaj URL webhooka.");
  const auto posted = core::json::parse(hook.requests().front().body);
  EXPECT_TRUE(posted.contains("attachments")) << posted.dump();

  if (env("QUORV_TEST_SMTP_HOST").empty()) return;
  // The test server's own CA (the installation's CA file variable).
  setenv("QUORV_SMTP_CA_FILE", env("QUORV_TEST_SMTP_CA_FILE").c_str(), 1);
  const httplib::Params mail = {{"smtp_server", env("QUORV_TEST_SMTP_HOST")},
                                {"smtp_port", env("QUORV_TEST_SMTP_STARTTLS_PORT")},
                                {"email_from", "console@example.test"},
                                {"email_to", "ops@example.test"},
                                {"email_user", env("QUORV_TEST_SMTP_USER")},
                                {"email_pass", env("QUORV_TEST_SMTP_PASSWORD")}};
  r = admin.post_form("/test_email", mail);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(test_support::body_of(r)["message"], "✅ Testowy e-mail został wysłany do: ops@example.test");
  auto on_995 = mail;
  for (auto& [k, v] : on_995)
    if (k == "smtp_port") v = "995";
  r = admin.post_form("/test_email", on_995);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(test_support::body_of(r)["message"].get<std::string>().rfind("❌ Błąd SMTP: Port 995 ", 0), 0u) << r->body;
  auto wrong = mail;
  for (auto& [k, v] : wrong)
    if (k == "email_pass") v = "not-the-password";
  r = admin.post_form("/test_email", wrong);
  EXPECT_NE(test_support::body_of(r)["message"].get<std::string>().find("Sprawdź login i hasło SMTP."), std::string::npos);
  EXPECT_EQ(r->body.find("not-the-password"), std::string::npos);
  unsetenv("QUORV_SMTP_CA_FILE");
}

TEST_F(SettingsRoutesTest, StoredRepositoryPasswordGoesOnlyToItsShare) {
  const std::string host = env("QUORV_TEST_SMB_HOST");
  if (host.empty() || env("QUORV_TEST_SMB_SHARE_DIR").empty()) GTEST_SKIP() << "QUORV_TEST_SMB_* not set";
  repo::set_smb_connector(repo::make_libsmbclient_connector(std::atoi(env("QUORV_TEST_SMB_PORT").c_str())));
  const std::string share = "//" + host + "/" + env("QUORV_TEST_SMB_SHARE");
  const std::string user = env("QUORV_TEST_SMB_USER");
  std::string id;
  {
    auto conn = appdb::app_db_connect();
    id = conn.exec("INSERT INTO repositories (name, path, username, password) VALUES ('nas', $1, $2, $3) RETURNING id",
                   {share, user, appdb::PgParam::bytes(appdb::encrypt_value(env("QUORV_TEST_SMB_PASSWORD")))})
             .at(0, 0).value();
  }
  Browser admin = signed_in();
  struct Case {
    std::string path, user;
    bool ok;
  };
  const std::vector<Case> cases = {
      {share, user, true},                                                       // the stored target
      {"//localhost/" + env("QUORV_TEST_SMB_SHARE"), user, false},               // another server name
      {share, "someone-else", false},                                            // another user
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.user);
    repo::detail::reset_repo_access_state();
    auto r = admin.post_form("/test_repo", {{"path", c.path}, {"username", c.user}, {"password", " "}, {"repo_id", id}});
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(test_support::body_of(r)["status"], c.ok ? "OK" : "ERROR") << r->body;
  }
  repo::detail::reset_repo_access_state();
  repo::set_smb_connector(nullptr);
}

TEST_F(SettingsRoutesTest, CertificateUploadChecksThePairBeforeWriting) {
  const fs::path work = fs::temp_directory_path() / ("qv-settings-certs-" + db_name);
  fs::create_directories(work);
  setenv("QUORV_DATA_DIR", (work / "data").c_str(), 1);
  auto openssl = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto run = core::run_capture(argv, {}, std::chrono::seconds(60), work);
    ASSERT_TRUE(run.exit_code && *run.exit_code == 0) << run.err;
  };
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "rsa.key", "-out", "rsa.crt", "-days", "2",
           "-subj", "/CN=console.example.test"});
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-out", "other.crt", "-days", "2",
           "-subj", "/CN=other.example.test"});
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ec.key",
           "-out", "ec.crt", "-days", "2", "-subj", "/CN=ec.example.test"});
  openssl({"pkcs12", "-export", "-legacy", "-inkey", "rsa.key", "-in", "rsa.crt", "-out", "legacy.pfx", "-passout",
           "pass:Pfx#Secret1"});
  openssl({"pkcs12", "-export", "-inkey", "ec.key", "-in", "ec.crt", "-out", "ec.pfx", "-passout", "pass:"});
  openssl({"pkcs12", "-export", "-nokeys", "-in", "rsa.crt", "-out", "certonly.pfx", "-passout", "pass:x"});
  // A full-chain file (the certificate, then two more), a bundle with the
  // same chain, a certificate file that also holds the private key, and an
  // empty file field.
  std::ofstream(work / "fullchain.pem", std::ios::binary) << read(work / "rsa.crt") << read(work / "ec.crt")
                                                          << read(work / "other.crt");
  std::ofstream(work / "chain.pem", std::ios::binary) << read(work / "ec.crt") << read(work / "other.crt");
  std::ofstream(work / "withkey.pem", std::ios::binary) << read(work / "rsa.crt") << read(work / "rsa.key");
  std::ofstream(work / "empty", std::ios::binary);
  openssl({"pkcs12", "-export", "-inkey", "rsa.key", "-in", "rsa.crt", "-certfile", "chain.pem", "-out", "chain.pfx",
           "-passout", "pass:"});

  Browser admin = signed_in();
  auto upload = [&](const std::string& mode, const std::vector<std::pair<std::string, std::string>>& files,
                    const std::string& password = "") {
    httplib::MultipartFormDataItems items = {{"cert_mode", mode, "", ""}, {"pfx_password", password, "", ""}};
    for (const auto& [field, file] : files) items.push_back({field, read(work / file), file, "application/octet-stream"});
    return admin.client.Post("/upload_certificates", admin.with_cookie({}), items);
  };
  const fs::path folder = work / "data" / "certs" / "uploaded";
  struct Case {
    std::string name, mode;
    std::vector<std::pair<std::string, std::string>> files;
    std::string password;
    int status;
    std::string message;   // exact, or the beginning for 500
    std::string key_head;  // the stored key's first line after a success
    std::vector<std::string> stored_cert = {};  // files whose bytes, joined, the stored certificate is
    std::string stored_key = {};                // the file whose bytes the stored key is
  };
  const std::vector<Case> cases = {
      {"legacy RSA bundle", " PFX ", {{"pfx_file", "legacy.pfx"}}, "Pfx#Secret1", 200,
       "Ustawienia certyfikatów zapisane poprawnie", "-----BEGIN RSA PRIVATE KEY-----"},
      {"EC bundle without password", "pfx", {{"pfx_file", "ec.pfx"}}, "", 200, "Ustawienia certyfikatów zapisane poprawnie",
       "-----BEGIN EC PRIVATE KEY-----"},
      {"PEM pair", "pem", {{"cert_file", "rsa.crt"}, {"key_file", "rsa.key"}}, "", 200,
       "Ustawienia certyfikatów zapisane poprawnie", "-----BEGIN PRIVATE KEY-----", {"rsa.crt"}, "rsa.key"},
      {"full-chain PEM pair", "pem", {{"cert_file", "fullchain.pem"}, {"key_file", "rsa.key"}}, "", 200,
       "Ustawienia certyfikatów zapisane poprawnie", "-----BEGIN PRIVATE KEY-----", {"fullchain.pem"}, "rsa.key"},
      {"bundle with a chain", "pfx", {{"pfx_file", "chain.pfx"}}, "", 200,
       "Ustawienia certyfikatów zapisane poprawnie", "-----BEGIN RSA PRIVATE KEY-----",
       {"rsa.crt", "ec.crt", "other.crt"}},
      {"certificate file holding the key", "pem", {{"cert_file", "withkey.pem"}, {"key_file", "rsa.key"}}, "", 400,
       "Nieprawidłowy certyfikat lub klucz prywatny (PEM)", ""},
      {"empty bundle field", "pfx", {{"pfx_file", "empty"}}, "", 400, "Brak pliku PFX/P12", ""},
      {"empty key field", "pem", {{"cert_file", "rsa.crt"}, {"key_file", "empty"}}, "", 400,
       "W trybie CRT/KEY wymagane są oba pliki", ""},
      {"mismatched PEM pair", "pem", {{"cert_file", "rsa.crt"}, {"key_file", "other.key"}}, "", 400,
       "Klucz prywatny nie pasuje do certyfikatu", ""},
      {"not PEM", "pem", {{"cert_file", "legacy.pfx"}, {"key_file", "rsa.key"}}, "", 400,
       "Nieprawidłowy certyfikat lub klucz prywatny (PEM)", ""},
      {"one PEM file", "pem", {{"cert_file", "rsa.crt"}}, "", 400, "W trybie CRT/KEY wymagane są oba pliki", ""},
      {"certificate-only bundle", "pfx", {{"pfx_file", "certonly.pfx"}}, "x", 400,
       "Nie udało się odczytać certyfikatu z PFX/P12", ""},
      {"wrong bundle password", "pfx", {{"pfx_file", "legacy.pfx"}}, "wrong", 500, "Błąd importu certyfikatów: ", ""},
      {"unknown mode", "bogus", {}, "", 400, "Nieprawidłowy tryb certyfikatu (internal, pem lub pfx)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key_before = read(folder / "uploaded_key.pem");
    auto r = upload(c.mode, c.files, c.password);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    const std::string message = test_support::body_of(r)["message"];
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    EXPECT_EQ(r->body.find("Pfx#Secret1"), std::string::npos);
    const std::string key_after = read(folder / "uploaded_key.pem");
    if (c.status != 200) {
      EXPECT_EQ(key_after, key_before);
      continue;
    }
    EXPECT_EQ(key_after.rfind(c.key_head, 0), 0u) << key_after.substr(0, 40);
    if (!c.stored_cert.empty()) {
      std::string expected;
      for (const auto& file : c.stored_cert) expected += read(work / file);
      EXPECT_EQ(read(folder / "uploaded_cert.pem"), expected);
    }
    if (!c.stored_key.empty()) {
      EXPECT_EQ(key_after, read(work / c.stored_key));
    }
    EXPECT_EQ(fs::status(folder / "uploaded_key.pem").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(folder / "uploaded_key.pem.tmp"));
    appdb::invalidate_setting_cache();
    EXPECT_EQ(appdb::get_setting("app", "key_pem_path").value_or(""), fs::absolute(folder / "uploaded_key.pem").string());
  }
  // An unknown mode from the settings form leaves the stored one as it was.
  appdb::invalidate_setting_cache();
  const std::string mode_before = appdb::get_setting("app", "cert_mode").value_or("");
  EXPECT_TRUE(mode_before == "pem" || mode_before == "pfx") << mode_before;
  admin.post_form("/settings_update", {{"cert_mode", "bogus"}});
  appdb::invalidate_setting_cache();
  EXPECT_EQ(appdb::get_setting("app", "cert_mode").value_or(""), mode_before);
  // A certificate that cannot take its name leaves no temporary file behind.
  fs::remove(folder / "uploaded_cert.pem");
  fs::create_directories(folder / "uploaded_cert.pem" / "in-the-way");
  auto blocked = upload("pem", {{"cert_file", "rsa.crt"}, {"key_file", "rsa.key"}});
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, 500) << blocked->body;
  EXPECT_FALSE(fs::exists(folder / "uploaded_cert.pem.tmp"));
  fs::remove_all(folder / "uploaded_cert.pem");
  unsetenv("QUORV_DATA_DIR");
  std::error_code ec;
  fs::remove_all(work, ec);
}

TEST_F(SettingsRoutesTest, S3RepositoryIsTestedAndStoredWithItsDocument) {
  const std::string endpoint = env("QUORV_TEST_S3_ENDPOINT");
  const std::string bucket = env("QUORV_TEST_S3_BUCKET");
  if (endpoint.empty() || bucket.empty()) GTEST_SKIP() << "QUORV_TEST_S3_* not set";
  Browser admin = signed_in();
  httplib::Params form = {{"form_type", "add_repo"},          {"name", "Bucket"},
                          {"storage_type", " S3 "},           {"path", "/ignored"},
                          {"username", env("QUORV_TEST_S3_ACCESS_KEY")},
                          {"password", env("QUORV_TEST_S3_SECRET_KEY")},
                          {"s3_endpoint", endpoint + "/"},    {"s3_bucket", " " + bucket + " "},
                          {"s3_prefix", "/qv-settings/"},     {"s3_region", ""},
                          {"s3_force_path_style", "on"},      {"s3_object_lock_days", "x"},
                          {"s3_object_lock_mode", "compliance"}};
  auto r = admin.post_form("/settings", form);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->body.find("repoError"), std::string::npos) << r->body.substr(0, 300);
  std::string stripped = endpoint;
  while (!stripped.empty() && stripped.back() == '/') stripped.pop_back();
  EXPECT_EQ(scalar("SELECT path || '|' || storage_type || '|' || username FROM repositories"),
            "s3://" + bucket + "/qv-settings|s3|" + env("QUORV_TEST_S3_ACCESS_KEY"));
  EXPECT_EQ(scalar("SELECT config_json FROM repositories"),
            "{\"endpoint\": \"" + stripped + "\", \"bucket\": \"" + bucket +
                "\", \"prefix\": \"qv-settings\", \"region\": \"us-east-1\", \"force_path_style\": true, "
                "\"object_lock_days\": 0, \"object_lock_mode\": \"COMPLIANCE\"}");
  const auto id = scalar("SELECT id FROM repositories");
  EXPECT_EQ(repo::get_repository_credentials(repo::RecordId(id)).password.value_or(""),
            env("QUORV_TEST_S3_SECRET_KEY"));

  // A bucket the service does not have stores nothing and opens the
  // repository section.
  for (auto& [k, v] : form)
    if (k == "s3_bucket") v = "qv-no-such-bucket-" + db_name;
  r = admin.post_form("/settings", form);
  EXPECT_NE(r->body.find("data-focus=\"repos\""), std::string::npos);
  EXPECT_NE(r->body.find("repoError"), std::string::npos);
  EXPECT_EQ(scalar("SELECT count(*) FROM repositories"), "1");
}

TEST_F(SettingsRoutesTest, ReportBrandingStoresWhatIsValidAndTheWholeLayout) {
  const fs::path work = fs::temp_directory_path() / ("qv-settings-brand-" + db_name);
  setenv("QUORV_DATA_DIR", (work / "data").c_str(), 1);
  const fs::path folder = work / "data" / "static" / "uploaded";
  Browser admin = signed_in();
  auto post = [&](httplib::MultipartFormDataItems items) {
    return admin.client.Post("/upload_report_branding", admin.with_cookie({}), items);
  };
  auto stored = [](const std::string& key) {
    appdb::invalidate_setting_cache();
    return appdb::get_setting("app", key).value_or("");
  };
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "image";
  const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + "image";

  // A colour or language the save refuses is told beside the saved answer,
  // with the value; the stored one stays.
  struct Typed {
    const char* field;
    std::string typed, expected;  // stored after the post ("" = none)
  };
  const Typed typed_values[] = {
      {"report_accent_color", "#ABC", "#aabbcc"},  {"report_accent_color", "1A4D8C", "#1a4d8c"},
      {"report_accent_color", "  #1a4d8c  ", "#1a4d8c"}, {"report_accent_color", "#abcd", ""},
      {"report_accent_color", "#12345g", ""},     {"report_accent_color", "#", ""},
      {"report_language", " EN", "en"},           {"report_language", "de", ""},
      {"report_language", "polski", ""},
  };
  for (const auto& c : typed_values) {
    SCOPED_TRACE(c.typed);
    appdb::app_db_connect().exec("DELETE FROM settings WHERE key IN ('report_accent_color', 'report_language')");
    auto r = post({{c.field, c.typed, "", ""}});
    ASSERT_EQ(r->status, 200) << r->body;
    const auto body = test_support::body_of(r);
    EXPECT_EQ(body["message"], "Ustawienia raportów zapisane");
    EXPECT_EQ(stored(c.field), c.expected);
    const auto& warnings = body["warnings"];
    ASSERT_EQ(warnings.size(), c.expected.empty() ? 1u : 0u) << body.dump();
    if (c.expected.empty()) {
      EXPECT_NE(warnings[0].get<std::string>().find(std::string(core::trim(c.typed))), std::string::npos);
      EXPECT_NE(warnings[0].get<std::string>().find(std::string(c.field) == "report_language" ? "pl" : "#"),
                std::string::npos);
    }
  }

  // Header, language, a logo and a layout where only exact "1" ticks a box.
  auto r = post({{"report_header_text", "  Acme  ", "", ""},
                 {"report_language", "EN ", "", ""},
                 {"rl_common_show_logo", "1", "", ""},
                 {"rl_backup_file", "1", "", ""},
                 {"rl_backup_database", "on", "", ""},
                 {"report_logo_file", png, "Logo.PNG", "image/png"}});
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(stored("report_header_text"), "Acme");
  EXPECT_EQ(stored("report_language"), "en");
  const std::string first_logo = stored("report_logo_path");
  EXPECT_EQ(fs::path(first_logo).parent_path(), fs::absolute(folder));
  EXPECT_EQ(fs::path(first_logo).filename().string().size(), std::string("report_logo_").size() + 32 + 4);
  EXPECT_EQ(fs::path(first_logo).extension(), ".png");
  const auto layout = core::json::parse(stored("report_content_json"));
  EXPECT_EQ(layout["common"], (core::json{{"show_logo", true}, {"show_header_text", false},
                                          {"show_generated_at", false}, {"show_retention_footer", false}}));
  EXPECT_EQ(layout["backup"]["file"], true);
  EXPECT_EQ(layout["backup"]["database"], false);
  EXPECT_EQ(layout["restore"]["repository"], true);  // a type with nothing ticked keeps its first column
  EXPECT_EQ(layout["restore"]["file"], false);
  EXPECT_EQ(appdb::opt("report_header_text").value_or(""), "Acme");
  EXPECT_EQ(appdb::opt("report_logo_path").value_or(""), first_logo);

  // A logo of another format, or whose bytes are not its extension's: 400
  // after the header is stored, the layout and the logo unchanged.
  const std::string layout_before = stored("report_content_json");
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"logo.gif", "GIF89a"}, {"logo.png", jpeg}, {".png", png}}) {
    SCOPED_TRACE(name);
    r = post({{"report_header_text", "Second " + name, "", ""},
              {"report_language", "de", "", ""},
              {"report_logo_file", bytes, name, "image/png"}});
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(test_support::body_of(r)["message"], "Dozwolone formaty logo: PNG/JPG/JPEG/WEBP");
    EXPECT_EQ(stored("report_header_text"), "Second " + name);
    EXPECT_EQ(stored("report_language"), "en");
    EXPECT_EQ(stored("report_content_json"), layout_before);
    EXPECT_EQ(stored("report_logo_path"), first_logo);
  }

  // A second accepted logo is a new file, and the setting names it.
  r = post({{"report_logo_file", jpeg, "photo.JPEG", "image/jpeg"}});
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string second_logo = stored("report_logo_path");
  EXPECT_NE(second_logo, first_logo);
  EXPECT_EQ(fs::path(second_logo).extension(), ".jpeg");
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    ++files;
    EXPECT_EQ(entry.path().extension() == ".tmp", false);
  }
  EXPECT_EQ(files, 2u);
  unsetenv("QUORV_DATA_DIR");
  std::error_code ec;
  fs::remove_all(work, ec);
}

TEST_F(SettingsRoutesTest, PgClientListAndToolProbe) {
  const std::string pg_password = env("QUORV_TEST_PG_PASSWORD");
  add_server_row("pg main", env("QUORV_TEST_PG_PORT"), pg_password);
  const long long pg_id = std::stoll(scalar("SELECT id FROM db_servers"));
  {
    auto conn = appdb::app_db_connect();
    conn.exec("INSERT INTO db_servers (name, engine, host, port, username, password) VALUES ('maria', 'mysql', 'h', "
              "3306, 'root', $1)",
              {appdb::PgParam::bytes(appdb::encrypt_value("x"))});
  }
  const long long mysql_id = std::stoll(scalar("SELECT id FROM db_servers WHERE engine='mysql'"));
  Browser admin = signed_in();

  auto list = admin.get("/api/pg_clients");
  ASSERT_EQ(list->status, 200);
  const auto listed = test_support::body_of(list);
  EXPECT_EQ(listed["ok"], true);
  EXPECT_EQ(listed["platform"], "linux");
  ASSERT_FALSE(listed["majors"].empty()) << list->body;
  EXPECT_EQ(listed["clients"].size(), listed["majors"].size());

  struct Case {
    std::string name;
    core::json body;
    int status;
    std::string reason_or_error;  // selection_reason for 200, else the error (a part of it for 400)
    std::string server_name;
  };
  const std::vector<Case> cases = {
      {"id as a number", {{"server_id", pg_id}}, 200, "exact_major", "pg main"},
      {"id as text with blanks, host ignored", {{"server_id", " " + std::to_string(pg_id) + " "}, {"host", "nowhere.invalid"}},
       200, "exact_major", "pg main"},
      {"typed server", {{"server_id", " "}, {"host", env("QUORV_TEST_PG_HOST")}, {"port", env("QUORV_TEST_PG_PORT")},
                        {"username", test_support::test_pg_user()}, {"password", pg_password}},
       200, "exact_major", ""},
      {"id 0", {{"server_id", 0}}, 404, "Server id=0 not found", ""},
      {"id with letters", {{"server_id", "7x"}}, 500, "invalid literal for int() with base 10: '7x'", ""},
      {"not PostgreSQL", {{"server_id", mysql_id}}, 400, "(", ""},
      {"nothing to probe", {{"server_id", nullptr}, {"host", "  "}}, 400, "host or server_id required", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = admin.post_json("/api/pg_tool_probe", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    const auto body = test_support::body_of(r);
    if (!pg_password.empty()) {
      EXPECT_EQ(r->body.find(pg_password), std::string::npos);
    }
    if (c.status != 200) {
      EXPECT_EQ(body["ok"], false);
      if (c.status == 400 && c.reason_or_error == "(") {
        EXPECT_NE(body["error"].get<std::string>().find("MYSQL"), std::string::npos) << r->body;
      } else {
        EXPECT_EQ(body["error"], c.reason_or_error);
      }
      continue;
    }
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["selection_reason"], c.reason_or_error) << r->body;
    EXPECT_EQ(body["server_major"], body["client_major"]);
    EXPECT_EQ(body["server_name"], c.server_name);
    EXPECT_FALSE(body["clients"].empty());
    EXPECT_FALSE(body["pg_dump"].get<std::string>().empty());
  }
  // A body that is not JSON counts as an empty one.
  auto form = admin.post_form("/api/pg_tool_probe", {{"host", "h"}});
  EXPECT_EQ(form->status, 400);
  EXPECT_EQ(test_support::body_of(form)["error"], "host or server_id required");
}

TEST_F(SettingsRoutesTest, ApplicationDatabaseDumpAndRestore) {
  const fs::path backups = fs::temp_directory_path() / ("qv-settings-dump-" + db_name);
  fs::create_directories(backups);
  config::set("BACKUP_DIR", backups.string());
  add_server_row("original-name", "5432", "pw");
  Browser admin = signed_in();

  auto dump = admin.get("/backup_settings");
  ASSERT_TRUE(dump);
  ASSERT_EQ(dump->status, 200) << dump->body.substr(0, 300);
  const std::string disposition = dump->get_header_value("Content-Disposition");
  const auto at = disposition.find("Quorvane_settings_");
  ASSERT_NE(at, std::string::npos) << disposition;
  const std::string name = disposition.substr(at, std::string("Quorvane_settings_2026-01-01_00-00-00.sql").size());
  EXPECT_TRUE(name.size() == 41 && name[22] == '-' && name[28] == '_' && name.substr(37) == ".sql") << name;
  const fs::path stored = backups / "_quorvan" / name;
  ASSERT_TRUE(fs::exists(stored));
  EXPECT_EQ(fs::status(stored).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(stored.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(fs::path(stored.string() + ".part")));
  EXPECT_NE(dump->body.find("DROP TABLE IF EXISTS"), std::string::npos);

  auto restore = [&](const std::string& file_name, const std::string& content) {
    httplib::MultipartFormDataItems items = {{"settings_file", content, file_name, "application/sql"}};
    return admin.client.Post("/restore_settings", admin.with_cookie({}), items);
  };
  {
    auto conn = appdb::app_db_connect();
    conn.exec("UPDATE db_servers SET name='renamed'");
  }
  auto r = restore("SETTINGS.SQL", dump->body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302) << r->body.substr(0, 500);
  EXPECT_EQ(r->get_header_value("Location"), "/settings#section-app");
  EXPECT_EQ(scalar("SELECT name FROM db_servers"), "original-name");

  // A meta-command that runs a program is refused before psql starts.
  const fs::path marker = backups / "touched";
  r = restore("evil.sql", "SELECT 1;\n\\! touch " + marker.string() + "\n");
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("niedozwolone polecenie psql"), std::string::npos) << r->body;
  EXPECT_FALSE(fs::exists(marker));
  for (const auto& c : ::quorvane::test_support::hostile_psql_scripts(marker.string())) {
    SCOPED_TRACE(c.what);
    r = restore("evil.sql", c.text);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body.rfind("Skrypt SQL zawiera", 0), 0u) << r->body;
    EXPECT_FALSE(fs::exists(marker));
  }
  EXPECT_EQ(scalar("SELECT name FROM db_servers"), "original-name");

  // A failing statement undoes the ones before it.
  r = restore("broken.sql", "UPDATE db_servers SET name='half-restored';\nSELECT * FROM no_such_table;\n");
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find("no_such_table"), std::string::npos);
  EXPECT_EQ(scalar("SELECT name FROM db_servers"), "original-name");

  // Not a .sql upload: nothing runs.
  r = restore("dump.txt", "UPDATE db_servers SET name='txt';");
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(scalar("SELECT name FROM db_servers"), "original-name");
  // No staged upload of this test's restores is left (another console's,
  // or another test's, may be in flight beside them).
  for (const auto& e : fs::directory_iterator(config::app_temp_root())) {
    if (e.path().filename().string().rfind("restore_quorvan", 0) != 0) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(marker.string()), std::string::npos) << e.path();
  }

  // A backup operator who is not an administrator gets neither.
  auth::add_user("olga", "Olga#Pass1", "user", nlohmann::ordered_json{{"can_backup_restore", true}, {"can_settings", true}});
  Browser olga = signed_in("olga", "Olga#Pass1");
  auto refused = olga.get("/backup_settings");
  EXPECT_EQ(refused->status, 302);
  EXPECT_EQ(refused->get_header_value("Location"), "/dashboard");
  httplib::MultipartFormDataItems items = {{"settings_file", "UPDATE db_servers SET name='olga';", "x.sql", "application/sql"}};
  refused = olga.client.Post("/restore_settings", olga.with_cookie({}), items);
  EXPECT_EQ(refused->status, 302);
  EXPECT_EQ(scalar("SELECT name FROM db_servers"), "original-name");
  std::error_code ec;
  fs::remove_all(backups, ec);
}

// The archive keys in force before a restore of the application database
// stay usable: they join a restored history this installation reads, and
// stay beside one it cannot read (another installation's dump), written in
// the restore's own transaction.
TEST_F(SettingsRoutesTest, ARestoreOfTheApplicationDatabaseKeepsTheArchiveKeysInForce) {
  Browser admin = signed_in();
  const std::string installation = appdb::installation_key_text();
  const auto hex = [](const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) out += {kHex[c >> 4], kHex[c & 0xF]};
    return out;
  };
  // A dump's settings rows for the archive key and its history, under `key`.
  const auto dump_with_keys = [&](const std::string& key, const std::string& archive_key,
                                  const std::string& older) {
    const core::Fernet cipher(key);
    return "DELETE FROM settings WHERE category = 'app' AND key LIKE 'backup_encryption_key%';\n"
           "INSERT INTO settings (category, key, value) VALUES ('app', 'backup_encryption_key', decode('" +
           hex(cipher.encrypt(archive_key)) + "', 'hex')), ('app', 'backup_encryption_key_history', decode('" +
           hex(cipher.encrypt(nlohmann::json::array({older}).dump())) + "', 'hex'));\n";
  };
  const std::string other_installation = appdb::generate_master_encryption_key();
  struct Case {
    const char* what;
    std::string key;  // the key the dump's settings are under
    bool readable;
  };
  const Case cases[] = {{"this installation's older dump", installation, true},
                        {"another installation's dump", other_installation, false}};
  const fs::path dir = fs::temp_directory_path() / ("qv-restore-keys-" + db_name);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string now = archive::generate_key(), before = archive::generate_key();
    const std::string dumped = archive::generate_key(), dumped_older = archive::generate_key();
    appdb::set_setting("app", "backup_encryption_key", now);
    appdb::set_setting("app", "backup_encryption_key_history", nlohmann::json::array({before}).dump());
    fs::create_directories(dir);
    std::ofstream(dir / "dump.sql") << "SELECT 1;\n";
    for (const auto& [label, key] : {std::pair{"now", now}, std::pair{"before", before}})
      archive::create_archive(dir / "dump.sql", dir / (std::string(label) + ".ozk"), archive::KeyInput(key));

    httplib::MultipartFormDataItems items = {
        {"settings_file", dump_with_keys(c.key, dumped, dumped_older), "settings.sql", "application/sql"}};
    auto r = admin.client.Post("/restore_settings", admin.with_cookie({}), items);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302) << r->body.substr(0, 500);
    appdb::invalidate_setting_cache();
    auto conn = appdb::app_db_connect(5);
    const auto kept = conn.query("SELECT 1 FROM settings WHERE category = 'app' AND key = $1",
                                 std::string(appdb::kKeptKeyHistorySetting));
    const auto history = appdb::backup_key_history();
    for (const std::string& key : {now, before, installation})
      EXPECT_NE(std::find(history.begin(), history.end(), key), history.end());
    if (c.readable) {
      // Folded into the restored history, beside the restored keys.
      EXPECT_TRUE(kept.empty());
      EXPECT_EQ(appdb::get_setting("app", "backup_encryption_key"), dumped);
      EXPECT_NE(std::find(history.begin(), history.end(), dumped_older), history.end());
    } else {
      // The restored history stays as the other installation wrote it.
      EXPECT_FALSE(kept.empty());
      const auto theirs = conn.query(
          "SELECT value FROM settings WHERE category = 'app' AND key = 'backup_encryption_key_history'");
      ASSERT_EQ(theirs.rows(), 1u);
      EXPECT_EQ(core::Fernet(other_installation).decrypt(*theirs.bytes(0, 0)),
                nlohmann::json::array({dumped_older}).dump());
    }
    appdb::load_runtime_settings();
    for (const char* label : {"now", "before"}) {
      fs::remove(dir / "out.sql");
      EXPECT_NO_THROW(appdb::extract_archive_trying_keys(dir / (std::string(label) + ".ozk"), dir / "out.sql",
                                                         appdb::backup_key_candidates_after({})))
          << label;
    }
    fs::remove_all(dir);
  }
}

// A dump taken while a restore into a new database ran (its row running, the
// database on its staging list with its OID) and a session was open, restored
// after the run ended and the session was signed out: the restore brings back
// neither, so no sweep (this console's, another's, the one at the next start)
// drops the database the run made, and the session stays ended. It holds for
// the console's own dump, which leaves those rows out, and for a dump that
// holds them (an older one's).
TEST_F(SettingsRoutesTest, ARestoredApplicationDatabaseBringsBackNoRunAndNoSession) {
  const fs::path backups = fs::temp_directory_path() / ("qv-settings-live-" + db_name);
  fs::create_directories(backups);
  config::set("BACKUP_DIR", backups.string());
  jobs::ensure_operation_jobs_schema();
  auth::add_user("sam", "Sam#Pass123", "admin");
  const std::string made = "qv_live_" + core::hex_encode(core::random_bytes(4));
  auto maint = appdb::app_server_maintenance_connect(5);
  maint.exec("CREATE DATABASE " + maint.quote_identifier(made));
  const auto oid_of = [&] {
    const auto r = maint.exec("SELECT oid::text FROM pg_database WHERE datname = $1", {made});
    return r.rows() ? r.at(0, 0).value_or("") : std::string();
  };
  const std::string oid = oid_of();
  add_server_row("A", env("QUORV_TEST_PG_PORT"), env("QUORV_TEST_PG_PASSWORD"));
  const long long server_id = std::stoll(scalar("SELECT id FROM db_servers WHERE name = 'A'"));
  const auto entry = jobs::with_database_identity(
      jobs::database_staging_entry(
          jobs::StagedServer{server_id, "postgres", env("QUORV_TEST_PG_HOST"), env("QUORV_TEST_PG_PORT"), ""}, made,
          "new"),
      oid);
  ASSERT_TRUE(entry);
  Browser admin = signed_in();

  // The console's own dump, and one that holds every row (pg_dump's plain
  // whole-database dump, as older consoles took it).
  const auto t = appdb::app_db_target();
  db_engines::ServerCredentials creds;
  creds.engine = "postgres";
  creds.host = t.host;
  creds.port = t.port;
  creds.username = t.user;
  creds.password = t.password;
  struct Case {
    const char* what;
    std::function<std::string()> dump;
  };
  const Case cases[] = {
      {"the console's dump",
       [&] {
         auto r = admin.get("/backup_settings");
         EXPECT_EQ(r->status, 200);
         return r->body;
       }},
      {"a dump with every row",
       [&] {
         const auto run = db_engines::run_client({db_engines::pg_executable("pg_dump", creds), "-h", t.host, "-U", t.user,
                                                  "-p", t.port, "-d", t.dbname, "--clean", "--if-exists"},
                                                 db_engines::pg_subprocess_env(t.password), std::chrono::minutes(2));
         EXPECT_EQ(run.exit_code, 0) << run.err;
         return run.out;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The run as the dump sees it: running, its heartbeat gone quiet since
    // (no sweep runs until after the restore), its database listed.
    auto conn = appdb::app_db_connect();
    conn.exec("DELETE FROM operation_jobs");
    conn.exec("INSERT INTO operation_jobs (id, label, kind, status, message, started_at, heartbeat_at, owner_host, "
              "owner_process, staging_json) VALUES ('restore-new', 'Restore', 'restore', 'running', 'Restoring shop', "
              "1, 1, 'other-host', '1-1', $1)",
              {core::json::array({*entry}).dump()});
    Browser user = signed_in("sam", "Sam#Pass123");
    ASSERT_EQ(user.get("/settings")->status, 200);
    const std::string dump = c.dump();
    if (std::string(c.what) == "a dump with every row") {
      ASSERT_NE(dump.find("restore-new"), std::string::npos);
    } else {
      EXPECT_EQ(dump.find("restore-new"), std::string::npos);
    }
    // The run ends, its database taken into use; the session signs out.
    conn.exec("UPDATE operation_jobs SET status = 'done', finished_at = 2, staging_json = NULL WHERE id = 'restore-new'");
    user.get("/logout");
    EXPECT_EQ(user.get("/settings")->status, 302);
    const std::string sessions = scalar("SELECT count(*) FROM web_sessions");

    httplib::MultipartFormDataItems items = {{"settings_file", dump, "settings.sql", "application/sql"}};
    auto r = admin.client.Post("/restore_settings", admin.with_cookie({}), items);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 302) << r->body.substr(0, 800);
    EXPECT_EQ(scalar("SELECT status || ':' || coalesce(staging_json, '-') FROM operation_jobs"), "done:-");
    EXPECT_EQ(scalar("SELECT count(*) FROM web_sessions"), sessions);
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_namespace WHERE nspname = 'quorvane_restore_keep'"), "0");
    EXPECT_EQ(user.get("/settings")->status, 302);
    EXPECT_EQ(admin.get("/settings")->status, 200);

    // This console's sweep, another console's (the same rule on the shared
    // rows) and a restart's recovery.
    jobs::finalize_stale_running_operation_jobs();
    jobs::finalize_stale_running_operation_jobs();
    jobs::hydrate_recent_jobs_from_db();
    EXPECT_EQ(oid_of(), oid);
    EXPECT_EQ(user.get("/settings")->status, 302);
  }
  maint.exec("DROP DATABASE IF EXISTS " + maint.quote_identifier(made));
  std::error_code ec;
  fs::remove_all(backups, ec);
}

TEST_F(SettingsRoutesTest, RightsFormShowsTheRoleAndListsAsTheyAct) {
  Browser root = signed_in();
  auth::add_user("ann", "Ann#Pass12", "user");
  auth::add_user("bob", "Bob#Pass12", "user");
  auth::add_user("cid", "Cid#Pass12", "user");
  scalar("UPDATE users SET role=' Admin' WHERE username='ann' RETURNING id");
  scalar("UPDATE users SET role=NULL WHERE username='bob' RETURNING id");
  const std::string odd = R"({"can_backup_restore": true, "allowed_servers": "3", "allowed_databases": {"x": 1}})";
  scalar("UPDATE users SET permissions=$1 WHERE username='cid' RETURNING id", {odd});
  const auto row_of = [&](const std::string& name) {
    const std::string page = root.get("/settings")->body;
    const auto at = page.find("<tr data-user-id=\"" + std::to_string(user_id(name)) + "\">");
    EXPECT_NE(at, std::string::npos) << name;
    return at == std::string::npos ? std::string() : page.substr(at, page.find("</tr>", at) - at);
  };
  // The role as signing in reads it: what the select shows is what a save sends.
  struct RoleCase {
    const char* name;
    const char* role;
  };
  for (const RoleCase c : {RoleCase{"ann", "admin"}, RoleCase{"bob", "user"}}) {
    SCOPED_TRACE(c.name);
    const std::string row = row_of(c.name);
    EXPECT_NE(row.find(std::string("data-role=\"") + c.role + "\""), std::string::npos);
    EXPECT_NE(row.find(std::string("<option value=\"") + c.role + "\" selected>"), std::string::npos);
  }
  // Lists that are not lists refuse everything: shown so, and kept by a
  // save that leaves their fields alone.
  const std::string row = row_of("cid");
  for (const char* shown : {"qv-servers-unreadable", "qv-databases-unreadable", "name=\"keep_allowed_servers\"",
                            "name=\"keep_allowed_databases\""})
    EXPECT_NE(row.find(shown), std::string::npos) << shown;
  EXPECT_EQ(row.find(">All<"), std::string::npos);
  const long long cid = user_id("cid");
  struct SaveCase {
    core::json body;
    const char* stored;
  };
  const SaveCase saves[] = {
      {{{"user_id", cid}, {"can_backup_restore", true}, {"keep_allowed_servers", true}, {"keep_allowed_databases", true}},
       R"("allowed_servers": "3", "allowed_databases": {"x": 1}})"},
      {{{"user_id", cid}, {"can_backup_restore", true}, {"allowed_servers", {"1"}}, {"keep_allowed_databases", true}},
       R"("allowed_servers": [1], "allowed_databases": {"x": 1}})"},
  };
  for (const auto& save : saves) {
    scalar("UPDATE users SET permissions=$1 WHERE username='cid' RETURNING id", {odd});
    ASSERT_EQ(root.post_json("/api/update_permissions", save.body)->status, 200);
    const std::string stored = scalar("SELECT permissions FROM users WHERE username='cid'");
    EXPECT_TRUE(core::ends_with(stored, save.stored)) << stored;
  }
}

// A stored database list the form cannot show as it is (blank, padded, not
// text, a line break inside) is kept by a save that leaves the field alone,
// and the interface refuses entries that name no database, storing nothing.
TEST_F(SettingsRoutesTest, NoSaveOfTheRightsWidensThem) {
  Browser root = signed_in();
  auth::add_user("cid", "Cid#Pass12", "user");
  const long long cid = user_id("cid");
  const auto row_of = [&] {
    const std::string page = root.get("/settings")->body;
    const auto at = page.find("<tr data-user-id=\"" + std::to_string(cid) + "\">");
    EXPECT_NE(at, std::string::npos);
    return at == std::string::npos ? std::string() : page.substr(at, page.find("</tr>", at) - at);
  };
  const auto stored_lists = [&] {
    const core::json doc = core::json::parse(scalar("SELECT permissions FROM users WHERE id=$1", {cid}));
    return core::json{{"databases", doc.value("allowed_databases", core::json())},
                      {"servers", doc.value("allowed_servers", core::json())}};
  };
  struct FormCase {
    const char* databases;
    const char* servers;
    bool databases_kept, servers_kept;
  };
  const FormCase forms[] = {
      {R"([""])", "null", true, false},
      {R"([" "])", "null", true, false},
      {R"(["shop", ""])", "null", true, false},
      {R"([" shop"])", "null", true, false},
      {R"(["shop\u00a0"])", "null", true, false},
      {R"(["a\nb"])", "null", true, false},
      {R"([7])", "null", true, false},
      {R"(["shop", "1:crm", "eu:logs"])", "[1, 2]", false, false},
      {"[]", "[]", false, false},
      {"null", R"(["2"])", false, true},
      {"null", "[2.5]", false, true},
  };
  for (const auto& c : forms) {
    SCOPED_TRACE(std::string(c.databases) + " " + c.servers);
    core::json doc = {{"can_backup_restore", true}};
    if (std::string(c.databases) != "null") doc["allowed_databases"] = core::json::parse(c.databases);
    if (std::string(c.servers) != "null") doc["allowed_servers"] = core::json::parse(c.servers);
    scalar("UPDATE users SET permissions=$1 WHERE id=$2 RETURNING id", {doc.dump(), cid});
    const std::string row = row_of();
    EXPECT_EQ(row.find("name=\"keep_allowed_databases\"") != std::string::npos, c.databases_kept);
    EXPECT_EQ(row.find("qv-databases-kept") != std::string::npos, c.databases_kept);
    EXPECT_EQ(row.find("name=\"keep_allowed_servers\"") != std::string::npos, c.servers_kept);
    EXPECT_EQ(row.find("qv-servers-kept") != std::string::npos, c.servers_kept);
    // Such a list is summed up as stored, never as "every database".
    EXPECT_EQ(row.find("qv-databases-summary\">[") != std::string::npos, c.databases_kept) << row;
    if (!c.databases_kept && !c.servers_kept) continue;
    // What the page sends when only a section is ticked.
    const core::json before = stored_lists();
    core::json save = {{"user_id", cid}, {"can_backup_restore", true}, {"can_history", true}};
    if (c.databases_kept) save["keep_allowed_databases"] = true;
    if (c.servers_kept) save["keep_allowed_servers"] = true;
    ASSERT_EQ(root.post_json("/api/update_permissions", save)->status, 200);
    EXPECT_EQ(stored_lists(), before);
  }

  // Entries that name no database are refused, and nothing is stored.
  const std::string kept = R"({"can_backup_restore": true, "allowed_databases": ["shop"]})";
  struct ApiCase {
    core::json databases;
    int status;
    core::json stored;  // null: the document before
  };
  const ApiCase calls[] = {
      {core::json::array({"", " "}), 400, nullptr},
      {core::json::array({"shop", "\t"}), 400, nullptr},
      {core::json::array({"1:"}), 400, nullptr},
      {core::json::array({"1: "}), 400, nullptr},
      {R"(["crm", ""])", 400, nullptr},
      // Text of commas and blanks names no database either: it never
      // becomes the empty list, which grants every database.
      {",", 400, nullptr},
      {" , ", 400, nullptr},
      {" ", 400, nullptr},
      {R"("")", 400, nullptr},
      {"shop,, crm ,", 200, core::json::array({"shop", "crm"})},
      {core::json::array({" crm "}), 200, core::json::array({" crm "})},
      {core::json::array({"eu:", "1:crm"}), 200, core::json::array({"eu:", "1:crm"})},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.databases.dump());
    scalar("UPDATE users SET permissions=$1 WHERE id=$2 RETURNING id", {kept, cid});
    auto r = root.post_json("/api/update_permissions",
                            {{"user_id", cid}, {"can_backup_restore", true}, {"allowed_databases", c.databases}});
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 400) {
      EXPECT_EQ(test_support::body_of(r)["error"],
                "Pusty wpis na liście baz danych: każdy wpis to nazwa bazy albo id serwera, dwukropek i nazwa bazy "
                "(3:sales). Nic nie zapisano.");
      EXPECT_EQ(scalar("SELECT permissions FROM users WHERE id=$1", {cid}), kept);
    } else {
      EXPECT_EQ(stored_lists()["databases"], c.stored);
    }
  }
  // The form's text field is read the same way.
  for (const char* text : {",", " , ", ",,"}) {
    SCOPED_TRACE(text);
    scalar("UPDATE users SET permissions=$1 WHERE id=$2 RETURNING id", {kept, cid});
    auto r = root.post_form("/api/update_permissions", {{"user_id", std::to_string(cid)},
                                                        {"can_backup_restore", "on"},
                                                        {"allowed_databases", text}});
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(scalar("SELECT permissions FROM users WHERE id=$1", {cid}), kept);
  }
}

// The configuration administrator's name is not given to a new account:
// the configuration password still signs in, as an administrator.
TEST_F(SettingsRoutesTest, TheConfigurationAdministratorsNameIsNoNewAccount) {
  config::set("USERNAME", "cfgadmin");
  config::set("PASSWORD", "Cfg#Admin9");
  struct Reset {
    ~Reset() { config::set("USERNAME", ""); }
  } reset;
  Browser cfg = signed_in("cfgadmin", "Cfg#Admin9");
  Browser root = signed_in();
  for (const char* name : {"cfgadmin", " cfgadmin "}) {
    for (Browser* by : {&root, &cfg}) {
      auto r = by->post_form("/settings", {{"form_type", "add_user"}, {"username", name}, {"password", "Eve#Pass12"},
                                           {"password_confirm", "Eve#Pass12"}, {"role", "user"}});
      ASSERT_EQ(r->status, 200);
      EXPECT_NE(r->body.find("Login cfgadmin należy do administratora z pliku konfiguracji; wybierz inny login."),
                std::string::npos);
      EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE username='cfgadmin'"), "0");
    }
  }
  // A name that reads as it is refused alike: invisible characters,
  // compatibility forms and confusable letters are folded first.
  const std::string users_before = scalar("SELECT count(*) FROM users");
  struct LookAlike {
    const char* why;
    std::string name;
  };
  const std::vector<LookAlike> look_alikes = {
      {"zero-width space", "cfg\u200Badmin"},
      {"soft hyphen and word joiner", "cfg\u00ADad\u2060min"},
      {"fullwidth letters", "\uFF43\uFF46\uFF47admin"},
      {"left-to-right mark and Hangul filler", "\u200Ecfgadmin\u3164"},
      {"Cyrillic a", "cfg\u0430dmin"},
      {"dotless i", "cfgadm\u0131n"},
      {"r and n for m", "cfgadrnin"},
      {"blank braille pattern", "cfgadmin\u2800"},
      {"halfwidth Hangul filler before", "\uFFA0cfgadmin"},
      {"dotless i with a combining dot above", "cfgadm\u0131\u0307n"},
  };
  for (const auto& l : look_alikes) {
    SCOPED_TRACE(l.why);
    auto r = root.post_form("/settings", {{"form_type", "add_user"}, {"username", l.name}, {"password", "Eve#Pass12"},
                                          {"password_confirm", "Eve#Pass12"}, {"role", "user"}});
    ASSERT_EQ(r->status, 200);
    EXPECT_NE(r->body.find(" wygląda jak login cfgadmin, który należy do administratora z pliku konfiguracji; wybierz "
                           "inny login."),
              std::string::npos);
    EXPECT_EQ(scalar("SELECT count(*) FROM users"), users_before);
  }
  // A name with a control character or a direction override is no name: a
  // NUL would cut it to the configuration administrator's own name where it
  // is stored, and an override shows it as that name.
  const std::vector<LookAlike> controlled = {
      {"NUL after the name", std::string("cfgadmin\0x", 10)},
      {"right-to-left override", "\u202Enimdagfc"},
      {"a control character inside", "cfg\x01" "admin"},
  };
  for (const auto& l : controlled) {
    SCOPED_TRACE(l.why);
    auto r = root.post_form("/settings", {{"form_type", "add_user"}, {"username", l.name}, {"password", "Eve#Pass12"},
                                          {"password_confirm", "Eve#Pass12"}, {"role", "admin"}});
    ASSERT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("Login nie może zawierać znaków sterujących ani znaków zmiany kierunku tekstu."),
              std::string::npos);
    EXPECT_EQ(scalar("SELECT count(*) FROM users"), users_before);
    EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE username='cfgadmin'"), "0");
  }
  // Another spelling is another account.
  root.post_form("/settings", {{"form_type", "add_user"}, {"username", "CfgAdmin"}, {"password", "Eve#Pass12"},
                                        {"password_confirm", "Eve#Pass12"}, {"role", "user"}});
  EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE username='CfgAdmin'"), "1");
  root.post_form("/settings", {{"form_type", "add_user"}, {"username", "cfg admin"}, {"password", "Eve#Pass12"},
                               {"password_confirm", "Eve#Pass12"}, {"role", "user"}});
  EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE username='cfg admin'"), "1");
  // The open session and a new sign-in are the configuration administrator's.
  auth::add_user("dan", "Dan#Pass12", "user");
  EXPECT_EQ(cfg.post_json("/api/update_permissions", {{"user_id", user_id("dan")}, {"can_history", true}})->status, 200);
  Browser again = signed_in("cfgadmin", "Cfg#Admin9");
  EXPECT_EQ(again.post_json("/api/update_permissions", {{"user_id", user_id("dan")}})->status, 200);
}

}  // namespace
}  // namespace quorvane::web
