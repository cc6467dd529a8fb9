// Sign-in, throttle, password reset by e-mail and the account APIs, through
// the real HTTP layer, against the test PostgreSQL and SMTP servers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <sstream>
#include <thread>

#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/log.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/audit_log.hpp"
#include "web/auth/permissions.hpp"
#include "web/context.hpp"
#include "web/session.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/password_hash.hpp"
#include "web/auth/password_rules.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/http.hpp"
#include "test_scratch.hpp"
#include "web/http_server.hpp"
#include "web/route_table.hpp"

namespace quorvane::web::auth {
namespace {

namespace fs = std::filesystem;

// An unset variable and one set to an empty value both come back as an empty string, so callers
// need a single empty() test, and no std::string is built from a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

constexpr const char* kAlicePassword = "Alice#Pass1";

// The mails the test SMTP server holds for `address` (raw messages), waiting
// up to 20 s for at least `expected` of them: reset mails are sent in the
// background after the answer.
std::vector<std::string> mails_to(const std::string& address, std::size_t expected) {
  std::vector<std::string> found;
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Each round reads the whole directory again, so a message found in the round before has to be
    // dropped first or it would be counted twice.
    found.clear();
    // This iterator throws when the directory does not exist, which is also the case for an unset
    // variable. The tests that read mail therefore skip themselves before they call this function.
    for (const auto& entry : fs::directory_iterator(env("QUORV_TEST_SMTP_MAILDIR"))) {
      if (entry.path().extension() != ".json") continue;
      std::ifstream in(entry.path());
      // The last argument turns parse exceptions off: an envelope that is only partly written
      // gives a discarded value, is passed over now and is read again in a later round.
      const auto envelope = core::json::parse(in, nullptr, false);
      if (envelope.is_discarded() || envelope["to"] != core::json::array({address})) continue;
      auto eml = entry.path();
      eml.replace_extension(".eml");
      std::ifstream raw(eml);
      std::stringstream ss;
      ss << raw.rdbuf();
      // The blank line between headers and body must be present, because the reset test cuts the
      // body out right after it without looking whether it was found.
      if (ss.str().find("\r\n\r\n") == std::string::npos) continue;  // still being written
      found.push_back(ss.str());
    }
    // Returns as soon as enough messages are there. After the last attempt it returns whatever it
    // has, possibly nothing, so the caller has to check the result.
    if (found.size() >= expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return found;
}

// A browser: keeps the session cookie between requests.
struct Browser {
  explicit Browser(int port) : client("127.0.0.1", port) {}
  // Each request takes its headers from headers() and passes its answer through finish(), so a
  // cookie set by one answer goes out with the next request.
  httplib::Result get(const std::string& path) { return finish(client.Get(path, headers())); }
  httplib::Result post_form(const std::string& path, const httplib::Params& form) {
    return finish(client.Post(path, headers(), form));
  }
  httplib::Result post_json(const std::string& path, const core::json& body) {
    return finish(client.Post(path, headers(), body.dump(), "application/json"));
  }
  // Before the first Set-Cookie there is no Cookie header at all, so a fresh Browser looks like a
  // visitor without a session.
  httplib::Headers headers() const {
    httplib::Headers h;
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    return h;
  }
  httplib::Result finish(httplib::Result r) {
    // A result is false when the exchange itself failed, for example on a refused connection. The
    // stored cookie then stays as it is and the failed result goes back to the caller.
    if (r && r->has_header("Set-Cookie")) {
      const std::string set = r->get_header_value("Set-Cookie");
      // Keeps the name and value and drops the attributes: "s=abc; Path=/; HttpOnly" becomes
      // "s=abc". Without a semicolon find gives npos and the whole text is kept. The new cookie
      // replaces the old one, so one is held at a time.
      cookie = set.substr(0, set.find(';'));
    }
    return r;
  }
  httplib::Client client;
  std::string cookie;
};

// One scratch database, one server and one server thread serve the whole suite and live in the
// static members. SetUp brings the tables and the in-memory state back to two known accounts
// before each test, so tests do not depend on their order.
class AuthFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves server null, which SetUp reads as the reason to skip each test and TearDownTestSuite
    // as having nothing to undo.
    if (env("QUORV_TEST_PG_HOST").empty()) return;
    // The console's logs stay out of the checkout.
    base = quorvane::test_support::new_program_base("qv-auth-flow-");
    // The final 1 replaces a value inherited from the shell. Both variables are set before the
    // configuration is loaded and before the server thread starts, since setenv must not run
    // beside getenv calls in other threads.
    setenv("QUORV_BASE_DIR", base.c_str(), 1);
    setenv("QUORV_IGNORE_CONFIG_LOCAL", "1", 1);
    config::load_configuration();
    // The connection calls below take no host or account, so these settings must be in place
    // before the first of them, and after load_configuration so that loaded values do not replace
    // them.
    config::set("SERVER", env("QUORV_TEST_PG_HOST"));
    config::set("PG_PORT", env("QUORV_TEST_PG_PORT"));
    config::set("PG_ADMIN_USER", env("QUORV_TEST_PG_USER").empty() ? "postgres" : env("QUORV_TEST_PG_USER"));
    config::set("PGPASSWORD", env("QUORV_TEST_PG_PASSWORD"));
    config::set("USERNAME", "cfgadmin");
    config::set("PASSWORD", "Cfg#Admin9");
    // Five random bytes give ten hex digits, so two runs against the same PostgreSQL server work
    // in databases of different names.
    db_name = "qv_auth_" + core::hex_encode(core::random_bytes(5));
    {
      auto maint = appdb::app_server_maintenance_connect(5);
      // A database name cannot be passed as a query parameter in CREATE DATABASE, so it is quoted
      // as an identifier and put into the text.
      maint.exec("CREATE DATABASE " + maint.quote_identifier(db_name));
    }
    // The name is switched only once the database exists. From here on app_db_connect leads to it,
    // both for the tests and for the handlers in the server thread.
    config::set("DB_NAME", db_name);
    appdb::create_tables_if_not_exists();
    appdb::ensure_users_columns();
    auto conn = appdb::app_db_connect();
    // The foreign key needs the users table, so this comes after create_tables_if_not_exists.
    // Deleting a user also deletes that user's tokens.
    conn.exec(
        "CREATE TABLE IF NOT EXISTS password_reset_tokens (token VARCHAR(64) PRIMARY KEY, user_id INTEGER NOT NULL "
        "REFERENCES users(id) ON DELETE CASCADE, expires_at TIMESTAMP NOT NULL)");
    // The width of action_type matters to AuditPermissionsAndOnboardingReads, which provokes a
    // failed insert with a value one character too long.
    conn.exec(
        "CREATE TABLE IF NOT EXISTS audit_log (id SERIAL PRIMARY KEY, timestamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
        "user_name VARCHAR(255), ip_address VARCHAR(45), action_type VARCHAR(100) NOT NULL, details TEXT, success "
        "BOOLEAN DEFAULT true)");

    // The router is filled before it is mounted. TwoAdministratorsRemovingEachOtherAtOnceLeaveOne
    // mounts this same router on a second server.
    router = new Router();
    add_route_table(*router, 0, route_table().size());
    add_static_route(*router);
    register_routes(*router);
    set_current_router(router);
    install_nav_context();
    server = new HttpServer(ServerOptions{});
    server->mount(*router, "test-secret-key");
    // listen gives the port before the thread is created, so the tests can read it without any
    // locking, and run then serves on that port until stop is called.
    port = server->listen();
    thread = new std::thread([] { server->run(); });
  }

  static void TearDownTestSuite() {
    if (server == nullptr) return;
    // The order is fixed: stop makes run return, join waits for that, and only then may the server
    // go, because the thread's function uses it to the end.
    server->stop();
    thread->join();
    delete thread;
    delete server;
    server = nullptr;
    std::error_code ec;
    // With an error_code a directory that cannot be removed does not throw, so the database below
    // is still dropped.
    fs::remove_all(base, ec);
    try {
      auto maint = appdb::app_server_maintenance_connect(5);
      // PostgreSQL refuses to drop a database that has open connections; FORCE closes them first.
      // A failure here is swallowed, so a leftover database does not turn a passed run into a
      // failed one.
      maint.exec("DROP DATABASE IF EXISTS " + maint.quote_identifier(db_name) + " WITH (FORCE)");
    } catch (const std::exception&) {
    }
  }

  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and GoogleTest then does not run the test body, so nothing
    // below ever meets a null server.
    if (server == nullptr) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    // Both counters live in the memory of this process and outlast a test. All requests come from
    // the loopback address, so failures of one test would otherwise lock out the next.
    login_throttle().clear();
    detail::clear_reset_request_counters();
    auto conn = appdb::app_db_connect();
    conn.exec("DELETE FROM password_reset_tokens");
    conn.exec("DELETE FROM audit_log");
    conn.exec("DELETE FROM users");
    // The table must exist before it can be emptied, also in the first test, when nobody has
    // signed in yet.
    ensure_sessions_schema();
    conn.exec("DELETE FROM web_sessions");
    // The rows were deleted behind the store's back; without this it could go on accepting
    // sessions that it still has in its cache.
    session_store().forget_cache();
    conn.exec("DELETE FROM db_servers");
    // The blanks around the address and its capitals are part of the tests: /api/me must answer it
    // without the blanks and with the capitals.
    add_user("alice", kAlicePassword, "user", nlohmann::ordered_json{{"can_dashboard", true}}, " Alice@Example.test ");
    add_user("root", "Root#Pass1", "admin");
    // Puts the working mail port back, since ForgotPasswordAnswersWithoutWaitingForTheMailServer
    // points the settings at a socket of its own.
    use_mail_port(env("QUORV_TEST_SMTP_STARTTLS_PORT"));
  }

  // The runtime settings of the test mail server, on `smtp_port`.
  static void use_mail_port(const std::string& smtp_port) {
    // The base URL ends in a slash, while the reset link is expected to have just one slash before
    // its path. The port in the URL is also the one expected in the link.
    appdb::detail::set_runtime_settings({
        {"smtp_server", env("QUORV_TEST_SMTP_HOST")},
        {"smtp_port", smtp_port},
        {"email_from", "Quorvane <noreply@example.test>"},
        {"email_user", env("QUORV_TEST_SMTP_USER")},
        {"email_pass", env("QUORV_TEST_SMTP_PASSWORD")},
        {"smtp_ca_file", env("QUORV_TEST_SMTP_CA_FILE")},
        {"app_base_url", "https://console.example.test:8445/"},
        {"proxy_port", "8445"},
    });
  }

  static std::int64_t count(const std::string& sql) {
    auto conn = appdb::app_db_connect();
    // The first cell must hold a number: value() throws on NULL and stoll on other text. A boolean
    // therefore needs a cast in the query, such as ::int. Each call opens its own connection and
    // so sees only what others have committed.
    return std::stoll(conn.exec(sql).at(0, 0).value());
  }
  static std::int64_t user_id(const std::string& name) {
    auto conn = appdb::app_db_connect();
    // SetUp inserts the accounts anew for each test, so an id is looked up by name and not written
    // into a test.
    return std::stoll(conn.query("SELECT id FROM users WHERE username=$1", name).at(0, 0).value());
  }
  // Signs in and answers the browser.
  Browser signed_in(const std::string& user, const std::string& password) {
    Browser b(port);
    auto r = b.post_form("/", {{"username", user}, {"password", password}});
    // A redirect means the sign-in was accepted; a refused one answers 200 with the form again.
    // EXPECT is used because ASSERT cannot return from a function that has a result.
    EXPECT_EQ(r->status, 302);
    return b;
  }

  static inline std::string db_name;
  static inline fs::path base;
  static inline Router* router = nullptr;
  static inline HttpServer* server = nullptr;
  static inline std::thread* thread = nullptr;
  static inline int port = 0;
};

TEST_F(AuthFlowTest, FiveFailuresThrottleThenGoodSignInOpensTheDashboard) {
  Browser b(port);
  ASSERT_EQ(b.get("/")->status, 200);
  // `/login` leads to the sign-in page.
  auto moved = b.get("/login");
  ASSERT_EQ(moved->status, 302);
  EXPECT_EQ(moved->get_header_value("Location"), "/");
  // Five failures fill the throttle for this address. The next attempt has the right password and
  // is refused all the same, so the throttle decides before the password does.
  for (int i = 0; i < 5; ++i) {
    auto r = b.post_form("/", {{"username", "alice"}, {"password", "wrong"}});
    ASSERT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("Wrong username or password."), std::string::npos);
    // The refused form keeps the typed name, never the password.
    EXPECT_NE(r->body.find("value=\"alice\""), std::string::npos);
    // A password echoed into the form would read value="wrong". The closing quote in the search
    // text keeps ordinary words on the page from matching.
    EXPECT_EQ(r->body.find("wrong\""), std::string::npos);
  }
  auto refused = b.post_form("/", {{"username", "alice"}, {"password", kAlicePassword}});
  EXPECT_EQ(refused->status, 200);
  // The text is cut after the first digit of the seconds: anything from 4min 59 down to 4min 50
  // passes, so a somewhat slow run does not fail.
  EXPECT_NE(refused->body.find("Too many failed attempts. Try again in 4min 5"), std::string::npos) << refused->body;
  // Nobody is signed in at a failed attempt, so the user column stays empty and the typed name
  // appears only in the details. The throttled sixth attempt is logged under its own action and
  // leaves this count at five.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action_type='login_failed' AND user_name IS NULL AND "
                  "details='IP: 127.0.0.1, username: alice' AND NOT success"),
            5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action_type='login_failed_rate_limit'"), 1);

  // The same browser in Polish sees the Polish text.
  ASSERT_EQ(b.get("/?lang=pl")->status, 200);
  refused = b.post_form("/", {{"username", "alice"}, {"password", kAlicePassword}});
  EXPECT_NE(refused->body.find("Zbyt wiele nieudanych prób logowania"), std::string::npos);

  // Lifts the throttle at once, without waiting the minutes the page speaks of. The sign-in that
  // follows has blanks around the name, which must be ignored.
  login_throttle().clear();
  auto ok = b.post_form("/", {{"username", "  alice "}, {"password", kAlicePassword}});
  ASSERT_EQ(ok->status, 302);
  EXPECT_EQ(ok->get_header_value("Location"), "/dashboard");
  ASSERT_FALSE(b.cookie.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action_type='login' AND user_name='alice' AND details='Role: user'"), 1);

  auto me = b.get("/api/me");
  ASSERT_EQ(me->status, 200);
  const auto body = core::json::parse(me->body);
  EXPECT_EQ(body["username"], "alice");
  EXPECT_EQ(body["email"], "Alice@Example.test");
  EXPECT_EQ(body["user_id"], user_id("alice"));

  // Language choice, then logout keeps the language and ends the sign-in.
  auto lang = b.post_json("/api/set_language", {{"language", " PL "}});
  // The body is compared as text, so key order, the missing blanks and the final newline all
  // count. The value " PL " comes back trimmed and in lower case.
  EXPECT_EQ(lang->body, "{\"language\":\"pl\",\"ok\":true}\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username='alice' AND language='pl'"), 1);
  auto out = b.get("/logout");
  EXPECT_EQ(out->status, 302);
  EXPECT_EQ(out->get_header_value("Location"), "/");
  EXPECT_EQ(b.get("/api/me")->status, 401);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action_type='logout' AND user_name='alice'"), 1);
}

// A loopback connection to `port` that has sent `head`; its reads give up
// after five seconds. -1 when it cannot connect.
int send_raw(int port, const std::string& head) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // The timeout is set before connecting and holds for each later read on this socket, so a server
  // that never answers cannot hang the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // send is tried only after a successful connect, and a partial send counts as failure.
  // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that would
  // end the test program. On success the caller owns the descriptor and has to close it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(AuthFlowTest, UnsentBodiesLockNobodyOut) {
  Browser alice = signed_in("alice", kAlicePassword);
  // 16777216 is 16 * 1024 * 1024. The empty line ends the headers, so the server sees a complete
  // request head and then waits for a body that does not come.
  const std::string length = "Content-Length: 16777216\r\n\r\n";
  // Seventeen posts to the sign-in form and seventeen signed-in posts, each
  // announcing 16 MB and sending nothing, held open: they cost nothing of
  // the body budget ...
  std::vector<int> held;
  // Each round opens two connections, 34 in the end. If announced lengths were reserved, each kind
  // alone would take 17 * 16 = 272 MB.
  for (int i = 0; i < 17; ++i) {
    for (const std::string& head :
         {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" + length,
          "POST /api/set_language HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nCookie: " +
              alice.cookie + "\r\n" + length}) {
      const int fd = send_raw(port, head);
      ASSERT_GE(fd, 0);
      held.push_back(fd);
    }
  }
  // ... so that signed-in posts and sign-ins are answered beside them.
  for (int i = 0; i < 3; ++i) {
    auto lang = alice.post_json("/api/set_language", {{"language", "pl"}});
    // A request that got no answer gives an empty result, and reading its status would be invalid,
    // so this check has to come first.
    ASSERT_TRUE(lang);
    EXPECT_EQ(lang->status, 200);
  }
  Browser again = signed_in("alice", kAlicePassword);
  EXPECT_FALSE(again.cookie.empty());
  // Read while the 34 connections are still open; after closing them a zero would say nothing
  // about what waiting requests reserve.
  EXPECT_EQ(server->body_bytes_reserved(), 0u);
  for (int fd : held) ::close(fd);
}

TEST_F(AuthFlowTest, BlockedAccountsAndBrokenHashesCannotSignIn) {
  Browser admin = signed_in("root", "Root#Pass1");
  // The id is sent as text here and as a number in the refused call on root below; the endpoint
  // takes both forms.
  auto r = admin.post_json("/api/toggle_block", {{"user_id", std::to_string(user_id("alice"))}});
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(core::json::parse(r->body), (core::json{{"blocked", true}, {"ok", true}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action_type='user_block' AND details LIKE 'Zablokowano%alice'"), 1);
  EXPECT_FALSE(verify_user("alice", kAlicePassword).ok);
  // root is the sole administrator here and names its own account; the answer is 400 and not a
  // block.
  EXPECT_EQ(admin.post_json("/api/toggle_block", {{"user_id", user_id("root")}})->status, 400);

  // The configuration administrator signs in while no row has its name...
  EXPECT_TRUE(verify_user("cfgadmin", "Cfg#Admin9").ok);
  EXPECT_FALSE(verify_user("cfgadmin", "Cfg#Admin").ok);
  // ...but a row of that name decides alone, even when its hash is unreadable.
  auto conn = appdb::app_db_connect();
  conn.exec("INSERT INTO users (username, password_hash, role) VALUES ('cfgadmin', 'not-a-hash', 'admin')");
  // The capture has to exist before the call whose message it is to hold. The unreadable hash must
  // show up as a refused sign-in plus a log line, not as an exception out of verify_user.
  core::LogCapture capture;
  EXPECT_FALSE(verify_user("cfgadmin", "Cfg#Admin9").ok);
  EXPECT_TRUE(capture.contains("verify_user: błąd odczytu użytkowników z bazy: "));
}

TEST_F(AuthFlowTest, ForgotPasswordAnswersWithoutWaitingForTheMailServer) {
  if (env("QUORV_TEST_SMTP_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_SMTP_* not set";
  // A mail server that takes connections and never speaks.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address is zero-initialised, so the port is 0 and the system picks a free one; getsockname
  // below reads which one it was.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // No accept is needed: the kernel completes connections into the backlog, so the mail client
  // gets connected and then waits for a greeting.
  ASSERT_EQ(::listen(silent, 8), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  use_mail_port(std::to_string(ntohs(address.sin_port)));
  Browser b(port);
  // The request runs in a thread of its own so that its time can be measured. The future of
  // std::async waits in its destructor, so the silent socket has to be closed before the scope
  // ends, or a request stuck on the mail server could hold up the test.
  auto answer = std::async(std::launch::async, [&] { return b.post_form("/forgot_password", {{"email", "alice@example.test"}}); });
  const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (answered) {
    auto r = answer.get();
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("forgotSuccess"), std::string::npos);
    // The token is stored by the time the answer arrives, although its mail can never be
    // delivered.
    EXPECT_EQ(count("SELECT COUNT(*) FROM password_reset_tokens"), 1);
  }
  ::close(silent);  // the mail, still waiting for a greeting, now fails
  EXPECT_TRUE(answered) << "the answer waited for the mail server";
}

TEST_F(AuthFlowTest, ForgotPasswordMailsALinkThatResetsOnce) {
  if (env("QUORV_TEST_SMTP_MAILDIR").empty()) GTEST_SKIP() << "QUORV_TEST_SMTP_* not set";
  // A unique address, so the test finds its own message among the server's.
  const std::string address = "alice" + core::hex_encode(core::random_bytes(4)) + "@example.test";
  {
    auto conn = appdb::app_db_connect();
    // The stored address has blanks around it and the typed one below is in capitals with blanks
    // of its own; the two must still be found equal.
    conn.query("UPDATE users SET email=$1 WHERE username='alice'", "  " + address + " ");
  }
  Browser b(port);
  auto r = b.post_form("/forgot_password", {{"email", " " + core::ascii_upper(address) + " "}});
  ASSERT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("forgotSuccess"), std::string::npos);
  ASSERT_EQ(count("SELECT COUNT(*) FROM password_reset_tokens"), 1);
  // A lifetime of one hour is checked with a minute to spare for the time the test takes. The
  // column has no time zone and holds UTC, so now() is converted before the comparison.
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_reset_tokens WHERE length(token)=64 AND expires_at > "
                  "(now() AT TIME ZONE 'utc') + interval '59 minutes'"),
            1);

  // The message on the SMTP server, and the link inside it.
  std::string link;
  for (const std::string& text : mails_to(address, 1)) {
    std::string b64;
    // The body starts four characters on, after the empty line. It is base64 broken into lines, so
    // the line ends are taken out before decoding.
    for (char c : text.substr(text.find("\r\n\r\n") + 4))
      if (c != '\r' && c != '\n') b64 += c;
    const std::string body = core::base64_decode(b64);
    const auto start = body.find("https://");
    // The link runs from its scheme to the end of its line. If no newline follows, the length is
    // larger than the rest of the text and substr takes everything up to the end.
    link = body.substr(start, body.find('\n', start) - start);
  }
  ASSERT_FALSE(link.empty()) << "no reset mail arrived";
  const std::string prefix = "https://console.example.test:8445/reset_password?token=";
  // rfind with position 0 can match only at the start of the link, so this is a starts-with test.
  ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
  const std::string token = link.substr(prefix.size());
  EXPECT_EQ(token.size(), 32u);
  // The link carries a token of 32 characters, while the table holds its digest of 64. A look at
  // the table therefore gives no usable link, and a lookup has to hash the token first.
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_reset_tokens WHERE token='" + reset_token_digest(token) + "'"), 1);

  const std::string path = "/reset_password?token=" + token;
  EXPECT_EQ(b.get(path)->status, 200);
  // Two different passwords are refused without using up the token: the next post goes to the same
  // path and succeeds.
  auto mismatch = b.post_form(path, {{"new_password", "x"}, {"new_password_confirm", "y"}});
  EXPECT_NE(mismatch->body.find("Hasło i potwierdzenie muszą być identyczne."), std::string::npos);
  // The first password has blanks around it and the second has none. They count as equal, and the
  // sign-in check below uses the trimmed form.
  auto done = b.post_form(path, {{"new_password", " Nowe#Haslo2 "}, {"new_password_confirm", "Nowe#Haslo2"}});
  ASSERT_EQ(done->status, 302);
  EXPECT_EQ(done->get_header_value("Location"), "/?reset=ok");
  EXPECT_TRUE(verify_user("alice", "Nowe#Haslo2").ok);
  EXPECT_FALSE(verify_user("alice", kAlicePassword).ok);
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_reset_tokens"), 0);

  auto again = b.post_form(path, {{"new_password", "Inne#Haslo3"}, {"new_password_confirm", "Inne#Haslo3"}});
  EXPECT_EQ(again->status, 200);
  EXPECT_NE(again->body.find("Link wygasł lub jest nieprawidłowy. Poproś o nowy link."), std::string::npos);
  EXPECT_TRUE(verify_user("alice", "Nowe#Haslo2").ok);

  // An expired token is refused the same way.
  const std::string old_token = new_reset_token();
  {
    auto conn = appdb::app_db_connect();
    // The row is inserted directly because the expiry has to lie in the past; the negative
    // argument puts it there. The digest is stored, as complete_password_reset is given the plain
    // token.
    conn.query("INSERT INTO password_reset_tokens (token, user_id, expires_at) VALUES ($1, $2, $3)",
               reset_token_digest(old_token), static_cast<long long>(user_id("alice")), utc_timestamp_text(-1));
  }
  EXPECT_EQ(complete_password_reset(old_token, "Inne#Haslo3"), ResetOutcome::invalid_or_expired);
  // Without any token in the address the post is redirected and no form is shown.
  EXPECT_EQ(b.post_form("/reset_password", {{"new_password", "a"}, {"new_password_confirm", "a"}})->status, 302);

  // Unknown addresses get the same answer as known ones, and no token.
  auto unknown = b.post_form("/forgot_password", {{"email", "nobody@example.test"}});
  EXPECT_EQ(unknown->status, 200);
  // The whole page must be equal to the one for the known address, so nothing in it, neither a
  // message nor the typed address, may tell whether an account exists.
  EXPECT_EQ(unknown->body, r->body);
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_reset_tokens"), 1);  // the expired one only
}

TEST_F(AuthFlowTest, AccountApisCheckTheCaller) {
  const std::string alice = std::to_string(user_id("alice"));
  const std::string root = std::to_string(user_id("root"));
  Browser user = signed_in("alice", kAlicePassword);

  // One refused request. The answer must be an object with the single key "error", so any further
  // key fails the comparison.
  struct Case {
    const char* name;
    std::string path;
    core::json body;
    int status;
    std::string error;
  };
  // All of these are sent by alice. The first two show that both the id and the claimed name must
  // be her own: root's id with her name fails, and so does her id with root's name. The weak
  // password has eight lower-case letters, so the message lists only the three kinds of character
  // it lacks.
  const std::vector<Case> cases = {
      {"other user's password", "/api/change_password",
       {{"user_id", root}, {"new_password", "Inne#Haslo3"}, {"new_password_confirm", "Inne#Haslo3"}, {"username", "alice"}},
       403, "Brak uprawnień"},
      {"claims another name", "/api/change_password",
       {{"user_id", alice}, {"new_password", "Inne#Haslo3"}, {"new_password_confirm", "Inne#Haslo3"}, {"username", "root"}},
       403, "Brak uprawnień"},
      {"config account", "/api/change_password",
       {{"user_id", 0}, {"new_password", "Inne#Haslo3"}, {"new_password_confirm", "Inne#Haslo3"}, {"username", "alice"}},
       403, "Brak uprawnień"},
      {"weak", "/api/change_password",
       {{"user_id", alice}, {"new_password", "abcdefgh"}, {"new_password_confirm", "abcdefgh"}, {"username", "alice"}},
       400, "Słabe hasło: Hasło musi zawierać: wielką literę, cyfrę, znak specjalny (!@#$%^&*()_+-=[]{}|;:,.<>?)"},
      {"bad id", "/api/change_password", {{"user_id", "x"}}, 400, "Nieprawidłowy user_id"},
      {"no such id", "/api/change_password",
       {{"user_id", 999999}, {"new_password", "Inne#Haslo3"}, {"new_password_confirm", "Inne#Haslo3"}, {"username", "alice"}},
       404, "Użytkownik nie znaleziony"},
      {"other user's e-mail", "/api/update_user_email", {{"user_id", root}, {"email", "x@y"}, {"username", "alice"}}, 403,
       "Brak uprawnień"},
      {"admin api", "/api/change_role", {{"user_id", root}, {"role", "user"}}, 403, "Brak uprawnień"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = user.post_json(c.path, c.body);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(core::json::parse(r->body), (core::json{{"error", c.error}}));
  }
  // Blanks around the id and the first password are ignored. The session survives the change,
  // since the next request goes out from the same browser.
  auto own = user.post_json("/api/change_password", {{"user_id", " " + alice + " "},
                                                      {"new_password", " Inne#Haslo3 "},
                                                      {"new_password_confirm", "Inne#Haslo3"},
                                                      {"username", "alice"}});
  EXPECT_EQ(own->status, 200);
  EXPECT_TRUE(verify_user("alice", "Inne#Haslo3").ok);
  // This endpoint also reads form fields, not just JSON. An address of blanks only is stored as
  // NULL and not as empty text.
  EXPECT_EQ(user.post_form("/api/update_user_email", {{"user_id", alice}, {"email", "  "}, {"username", "alice"}})->status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username='alice' AND email IS NULL"), 1);

  // The administrator sets the configuration account's password: it gets a row.
  Browser admin = signed_in("root", "Root#Pass1");
  // Id 0 stands for the administrator named in the configuration. Setting a password creates a row
  // with the administrator role, and from then on the row decides: the configured password stops
  // working.
  EXPECT_EQ(admin.post_json("/api/change_password",
                            {{"user_id", 0}, {"new_password", "Cfg#Nowe12"}, {"new_password_confirm", "Cfg#Nowe12"}})
                ->status,
            200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username='cfgadmin' AND role='admin'"), 1);
  EXPECT_TRUE(verify_user("cfgadmin", "Cfg#Nowe12").ok);
  EXPECT_FALSE(verify_user("cfgadmin", "Cfg#Admin9").ok);
}

TEST_F(AuthFlowTest, AdministrationApi) {
  Browser admin = signed_in("root", "Root#Pass1");
  const auto alice = user_id("alice");

  // Of the two flags only "on" counts as granted, "True" does not. In the lists blanks are trimmed
  // and unusable entries dropped: " sales , ,3:hr" gives sales and 3:hr, and "3, x, 4" gives 3 and
  // 4.
  auto perms = admin.post_form("/api/update_permissions", {{"user_id", std::to_string(alice)},
                                                           {"can_logs", "on"},
                                                           {"can_dashboard", "True"},
                                                           {"allowed_databases", " sales , ,3:hr"},
                                                           {"allowed_servers", "3, x, 4"}});
  ASSERT_EQ(perms->status, 200) << perms->body;
  {
    auto conn = appdb::app_db_connect();
    // The stored text is compared exactly, so key order and spacing are part of the check. Flags
    // absent from the form are stored as false, not left out.
    EXPECT_EQ(conn.query("SELECT permissions FROM users WHERE id=$1", static_cast<long long>(alice)).at(0, 0).value(),
              "{\"can_dashboard\": false, \"can_backup_restore\": false, \"can_history\": false, \"can_reports\": "
              "false, \"can_charts\": false, \"can_connections\": false, \"can_plans\": false, \"can_settings\": false, "
              "\"can_logs\": true, \"allowed_databases\": [\"sales\", \"3:hr\"], \"allowed_servers\": [3, 4]}");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action_type='permission_change' AND details LIKE "
                  "'Permissions changed for user: alice, permissions: {%'"),
            1);
  struct Case {
    const char* path;
    core::json body;
    int status;
    std::string error;
  };
  // The text of 200 000 nested arrays is well-formed JSON, so it is not a syntax error that gets
  // it refused; it must end in a 400 and not exhaust the stack. In the change_role rows, an
  // unknown role on an unknown id answers 400, so the role is checked before the account.
  const std::vector<Case> cases = {
      {"/api/update_permissions", {{"user_id", 999999}}, 404, "Użytkownik nie znaleziony"},
      {"/api/update_permissions", {{"user_id", "0"}}, 400, "Uprawnienia dla admina z config nie są edytowalne"},
      {"/api/update_permissions",
       {{"user_id", alice}, {"allowed_databases", std::string(200'000, '[') + std::string(200'000, ']')}},
       400,
       "Nieprawidłowe dane uprawnień"},
      {"/api/update_permissions",
       {{"user_id", alice}, {"allowed_servers", std::string(100, '{') + std::string(100, '}')}},
       400,
       "Nieprawidłowe dane uprawnień"},
      {"/api/change_role", {{"user_id", 999999}, {"role", "bogus"}}, 400, "Nieprawidłowa rola (admin lub user)"},
      {"/api/change_role", {{"user_id", 0}, {"role", "user"}}, 400, "Roli konta z config nie można zmienić tutaj"},
      {"/api/change_role", {{"user_id", user_id("root")}, {"role", "user"}}, 400, "Nie możesz zmienić własnej roli"},
      {"/api/toggle_block", {{"user_id", nullptr}}, 400, "Nieprawidłowy user_id"},
      {"/api/toggle_block", {{"user_id", 999999}}, 404, "Użytkownik nie znaleziony"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + c.body.dump());
    auto r = admin.post_json(c.path, c.body);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(core::json::parse(r->body), (core::json{{"error", c.error}}));
  }
  // The refused documents left the stored one as it was.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username='alice' AND permissions LIKE "
                  "'%\"allowed_databases\": [\"sales\", \"3:hr\"], \"allowed_servers\": [3, 4]}'"),
            1);
  // The role is trimmed and put in lower case before it is checked and stored: " ADMIN " becomes
  // admin.
  EXPECT_EQ(admin.post_json("/api/change_role", {{"user_id", alice}, {"role", " ADMIN "}})->status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username='alice' AND role='admin'"), 1);

  // The e-mail column endpoint answers the existing column.
  auto column = admin.post_json("/api/ensure_email_column", core::json::object());
  EXPECT_EQ(core::json::parse(column->body), (core::json{{"message", "Kolumna email już istnieje"}, {"ok", true}}));
}

// The sign-in pages in Chromium: five wrong passwords show the throttle
// text; then a correct sign-in, a switch to Polish and a sign-out.
TEST_F(AuthFlowTest, BrowserSignInThrottleLanguageAndSignOut) {
  const fs::path dir = fs::path(QV_SOURCE_DIR) / "tests/browser";
  const auto node = core::find_program("node");
  const char* chromium = std::getenv("QV_CHROMIUM");
  const fs::path chromium_path = chromium ? chromium : "/usr/bin/chromium";
  // Node, the npm package and a Chromium binary are all needed; with one of them missing the test
  // is skipped, not failed.
  if (!node || !fs::exists(dir / "node_modules/playwright-core") || !fs::exists(chromium_path))
    GTEST_SKIP() << "node, playwright-core (npm ci in " << dir << ") or Chromium missing";
  // Chromium gets an empty home of its own, so no profile, cache or setting of the person running
  // the test has a part in it, and nothing is left in theirs.
  const fs::path home = fs::temp_directory_path() / ("qv-auth-browser-" + core::hex_encode(core::random_bytes(4)));
  fs::create_directories(home);
  const std::map<std::string, std::string> browser_env = {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"TMPDIR", home.string()},
      {"QV_CHROMIUM", chromium_path.string()},
  };
  // Runs one stage of the script in a new process with a limit of two minutes. Only the last line
  // of its output is read as JSON, so earlier lines may hold anything. Text that does not parse
  // gives a discarded value, which the is_object checks below catch.
  auto run_stage = [&](const std::string& stage) {
    const auto r = core::run_capture({node->string(), (dir / "sign_in_flow.cjs").string(),
                                      "http://127.0.0.1:" + std::to_string(port), stage, "alice", kAlicePassword},
                                     browser_env, std::chrono::seconds(120), dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto lines = core::split(core::trim(r.out), "\n");
    return core::json::parse(lines.empty() ? "{}" : lines.back(), nullptr, false);
  };

  const auto throttle = run_stage("throttle");
  ASSERT_TRUE(throttle.is_object()) << throttle.dump();
  ASSERT_EQ(throttle["wrong"].size(), 5u);
  for (const auto& text : throttle["wrong"]) EXPECT_EQ(core::trim(text.get<std::string>()), "Wrong username or password.");
  EXPECT_EQ(core::trim(throttle["throttle"].get<std::string>()).rfind("Too many failed attempts. Try again in 4min ", 0), 0u)
      << throttle.dump();

  login_throttle().clear();  // the five minutes pass
  // The browser comes from the same loopback address that has just failed five times, so this
  // sign-in depends on the throttle having been cleared.
  const auto session = run_stage("session");
  ASSERT_TRUE(session.is_object());
  EXPECT_EQ(session["after_login"], "/dashboard");
  EXPECT_EQ(session["lang_before"], "en");
  EXPECT_EQ(session["lang_after"], "pl");
  EXPECT_EQ(session["after_logout"], "/");
  EXPECT_EQ(session["login_form"], true);
  EXPECT_EQ(session["me_after_logout"], 401);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username='alice' AND language='pl'"), 1);
  std::error_code ec;
  fs::remove_all(home, ec);
}


TEST_F(AuthFlowTest, AuditPermissionsAndOnboardingReads) {
  // Audit entries: details forms, no address off a request, and refusals.
  log_audit(std::string("system"), "report_retention", core::json{{"baza", "zażółć"}}, true);
  // Details given as {} are stored as empty text, as the count below shows, and the address given
  // here is taken although there is no request.
  log_audit(std::nullopt, "setup_unlock_failed", {}, false, std::string("10.1.2.3"));
  core::LogCapture capture;
  // The action column takes 100 characters and this has 101, so the insert fails. The failure is
  // logged and not thrown, and the total of two entries below shows that no row was added.
  log_audit(std::string("x"), std::string(101, 'a'));
  EXPECT_TRUE(capture.contains("log_audit: błąd zapisu do audit_log: "));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE user_name='system' AND ip_address IS NULL AND "
                  "details='{\"baza\": \"zażółć\"}' AND success"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE user_name IS NULL AND details='' AND ip_address='10.1.2.3' "
                  "AND NOT success"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 2);

  // Stored permissions documents.
  auto conn = appdb::app_db_connect();
  struct Case {
    std::optional<std::string> stored;
    core::json loaded;
    bool warns;
  };
  // NULL, empty and blank text all mean no permissions and are no reason to warn. Broken JSON
  // gives the same empty object, but with a warning.
  const std::vector<Case> cases = {
      {std::nullopt, core::json::object(), false},
      {"", core::json::object(), false},
      {"   ", core::json::object(), false},
      {"{\"can_plans\": true}", {{"can_plans", true}}, false},
      {"{not json", core::json::object(), true},
  };
  for (const auto& c : cases) {
    conn.query("UPDATE users SET permissions=$1 WHERE username='alice'", c.stored);
    // Drops what an earlier case logged, so that each case is judged by its own messages.
    capture.clear();
    EXPECT_EQ(load_user_permissions("alice"), c.loaded);
    EXPECT_EQ(capture.contains("load_user_permissions: "), c.warns);
  }
  EXPECT_EQ(load_user_permissions("nobody"), core::json::object());

  // The effective administrator test reads the stored role by name.
  Request request("GET", "/connections_ui");
  request.session() = Session(core::json{{"user", "alice"}, {"role", "user"}});
  EXPECT_FALSE(effective_session_is_admin(request));
  // Only the database row changes here, while the session goes on saying "user". The result still
  // turns to true, so the role comes from the table, with blanks and capitals ignored.
  conn.exec("UPDATE users SET role=' Admin ' WHERE username='alice'");
  EXPECT_TRUE(effective_session_is_admin(request));

  // The add-a-server banner: shown to a settings user while no server exists.
  Request page("GET", "/dashboard");
  page.session() = Session(core::json{{"user", "root"}, {"role", "admin"}, {"user_id", 1}});
  PageContext ctx;
  inject_nav_permissions(page, ctx);
  EXPECT_EQ(ctx.values["needs_server_onboarding"], true);
  page.session().set("dismiss_server_onboarding", true);
  // The same context is filled a second time, so the value from the first call has to be
  // overwritten, not kept.
  inject_nav_permissions(page, ctx);
  EXPECT_EQ(ctx.values["needs_server_onboarding"], false);
  // There is still no server, so the banner went away because it was dismissed and for no other
  // reason.
  EXPECT_EQ(count_servers(conn), 0);
}

// A users table of an early release: no blocked, permissions, email or
// language columns.
TEST_F(AuthFlowTest, OlderUsersTable) {
  const std::string legacy = db_name + "_old";
  {
    auto maint = appdb::app_server_maintenance_connect(5);
    maint.exec("CREATE DATABASE " + maint.quote_identifier(legacy));
  }
  // The setting is shared by the whole process, so the running server's handlers move to the old
  // database together with the test's own connections.
  config::set("DB_NAME", legacy);
  struct Restore {
    // Runs also when a check ends the test early; otherwise the tests after it would go on in the
    // old database. Exceptions are caught because one that leaves a destructor ends the program.
    ~Restore() {
      config::set("DB_NAME", db_name);
      try {
        auto maint = appdb::app_server_maintenance_connect(5);
        maint.exec("DROP DATABASE IF EXISTS " + maint.quote_identifier(name) + " WITH (FORCE)");
      } catch (const std::exception&) {
      }
    }
    std::string name;
  } restore{legacy};
  {
    auto conn = appdb::app_db_connect();
    // Neither a session table nor a reset token table is created here, and the sign-in below still
    // has to work.
    conn.exec(
        "CREATE TABLE users (id SERIAL PRIMARY KEY, username VARCHAR(255) UNIQUE NOT NULL, password_hash "
        "VARCHAR(255) NOT NULL, role VARCHAR(50) DEFAULT 'user')");
    conn.exec("CREATE TABLE audit_log (id SERIAL PRIMARY KEY, user_name VARCHAR(255), ip_address VARCHAR(45), "
              "action_type VARCHAR(100) NOT NULL, details TEXT, success BOOLEAN DEFAULT true)");
  }
  // The permissions and the address have no column to go to; the account must be created
  // regardless.
  add_user("olduser", "Old#Pass12", "user", nlohmann::ordered_json{{"can_plans", true}}, "old@example.test");
  add_user("oldadmin", "Old#Pass12", "admin");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 2);
  // The UNIQUE constraint on the name refuses the second insert, and the database error reaches
  // the caller.
  EXPECT_THROW(add_user("olduser", "Old#Pass12"), appdb::PgError);
  EXPECT_TRUE(verify_user("olduser", "Old#Pass12").ok);

  Browser admin = signed_in("oldadmin", "Old#Pass12");
  EXPECT_EQ(core::json::parse(admin.get("/api/me")->body)["email"], "");
  const std::string old_id = std::to_string(user_id("olduser"));
  auto toggle = admin.post_json("/api/toggle_block", {{"user_id", old_id}});
  // Blocking and permissions do not add their missing column: they answer 500 and name it. The
  // e-mail update further down does add its own.
  EXPECT_EQ(toggle->status, 500);
  EXPECT_EQ(core::json::parse(toggle->body), (core::json{{"error", "Kolumna blocked nie istnieje w tabeli users"}}));
  auto perms = admin.post_json("/api/update_permissions", {{"user_id", old_id}});
  EXPECT_EQ(perms->status, 500);
  EXPECT_EQ(core::json::parse(perms->body), (core::json{{"error", "Kolumna permissions nie istnieje"}}));
  EXPECT_EQ(admin.post_json("/api/set_language", {{"language", "pl"}})->status, 200);

  Browser b(port);
  auto forgot = b.post_form("/forgot_password", {{"email", "old@example.test"}});
  EXPECT_NE(forgot->body.find("Password recovery is not configured (email column missing)."), std::string::npos);

  // The e-mail update adds the missing column; the column stays when the
  // update after it fails (an address too long for it).
  auto too_long = admin.post_json("/api/update_user_email", {{"user_id", old_id}, {"email", std::string(300, 'a')}});
  EXPECT_EQ(too_long->status, 500);
  EXPECT_EQ(core::json::parse(too_long->body)["error"].get<std::string>().rfind("Błąd dodawania kolumny email: ", 0), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM information_schema.columns WHERE table_name='users' AND column_name='email'"), 1);
  // The same request with a short address succeeds on the column that the failed one left behind,
  // and the blanks around the address are dropped.
  auto email = admin.post_json("/api/update_user_email", {{"user_id", old_id}, {"email", " new@example.test "}});
  EXPECT_EQ(email->status, 200) << email->body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE email='new@example.test'"), 1);
  auto column = admin.post_json("/api/ensure_email_column", core::json::object());
  EXPECT_EQ(core::json::parse(column->body)["message"], "Kolumna email już istnieje");
}

}  // namespace
}  // namespace quorvane::web::auth

namespace quorvane::web::auth {
namespace {

// A copy of a signed-in cookie, used from another "machine".
Browser copy_of(const Browser& original, int port) {
  Browser copy(port);
  // Only the text of the cookie is copied. A new cookie that the original receives later does not
  // reach the copy, which goes on sending the old one.
  copy.cookie = original.cookie;
  return copy;
}

TEST_F(AuthFlowTest, CopiedCookiesStopWorkingWhenTheSessionOrTheAccountChanges) {
  // Two sign-ins of one account: two sessions, two cookies.
  Browser first = signed_in("root", "Root#Pass1");
  Browser second = signed_in("root", "Root#Pass1");
  EXPECT_NE(first.cookie, second.cookie);
  EXPECT_EQ(count("SELECT COUNT(*) FROM web_sessions WHERE username='root'"), 2);

  // One event that has to end a session. The change gets the browser that owns the session; most
  // cases act through the administrator "first" and leave it unused.
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    std::function<void(Browser& own)> change;
  };
  // A second administrator, so that the demotion below is not refused for taking away the last
  // one.
  add_user("boss", "Boss#Pass1", "admin");
  const std::vector<Case> cases = {
      {"logout", "alice", kAlicePassword, [](Browser& own) { EXPECT_EQ(own.get("/logout")->status, 302); }},
      {"blocking", "alice", kAlicePassword,
       [&](Browser&) {
         // The first call blocks and the second unblocks, so alice can sign in again for the next
         // case.
         EXPECT_EQ(first.post_json("/api/toggle_block", {{"user_id", user_id("alice")}})->status, 200);
         // Unblocking does not bring the old session back.
         EXPECT_EQ(first.post_json("/api/toggle_block", {{"user_id", user_id("alice")}})->status, 200);
       }},
      {"password reset", "alice", kAlicePassword,
       [&](Browser&) {
         const std::string token = new_reset_token();
         {
           auto conn = appdb::app_db_connect();
           store_reset_token(conn, token, user_id("alice"));
         }
         // The reset sets the same password again, so the session ends because of the reset
         // itself, and the password in the table of cases stays right.
         EXPECT_EQ(complete_password_reset(token, kAlicePassword), ResetOutcome::done);
       }},
      {"demotion", "boss", "Boss#Pass1",
       [&](Browser&) {
         EXPECT_EQ(first.post_json("/api/change_role", {{"user_id", user_id("boss")}, {"role", "user"}})->status, 200);
       }},
  };
  for (const auto& c : cases) {
    Browser own = signed_in(c.user, c.password);
    Browser copy = copy_of(own, port);
    // The copy has to work before the change; only then does the 401 after it show that the change
    // ended the session.
    ASSERT_EQ(copy.get("/api/me")->status, 200) << c.name;
    c.change(own);
    EXPECT_EQ(copy.get("/api/me")->status, 401) << c.name;
    // Nor can the copy act as an administrator.
    auto act = copy.post_json("/api/toggle_block", {{"user_id", user_id("root")}});
    EXPECT_EQ(act->status, 403) << c.name;
    EXPECT_EQ(core::json::parse(act->body)["error"], "Brak uprawnień") << c.name;
  }
  // A demoted administrator signing in again is an ordinary user.
  Browser demoted = signed_in("boss", "Boss#Pass1");
  EXPECT_EQ(demoted.post_json("/api/toggle_block", {{"user_id", user_id("alice")}})->status, 403);
  // Had any of the refused calls gone through, alice would be blocked now. The cast to int gives
  // count() the number it needs.
  EXPECT_EQ(count("SELECT COALESCE(blocked, false)::int FROM users WHERE username='alice'"), 0);
}

// Two administrators, each on a console of its own (two servers on one
// application database), block or demote each other at the same moment:
// one change passes, the other is refused, and an administrator who can
// sign in stays. The configuration administrator is one of the two once its
// password is changed (it has a row then). The two requests are held at the
// administrators' rows until both wait there, then let go together.
TEST_F(AuthFlowTest, TwoAdministratorsRemovingEachOtherAtOnceLeaveOne) {
  HttpServer other(ServerOptions{});
  // Same router and same key as the first server, so the two differ only in their port and work on
  // the same application database.
  other.mount(*router, "test-secret-key");
  const int other_port = other.listen();
  std::thread other_thread([&] { other.run(); });
  // Declared after the server and the thread, so it is destroyed before them, also when a check
  // returns early. Destroying a thread that has not been joined would end the program.
  struct Stop {
    HttpServer& server;
    std::thread& thread;
    ~Stop() {
      server.stop();
      thread.join();
    }
  } stop{other, other_thread};

  struct Case {
    const char* name;
    const char* root_does;  // to cfgadmin, on the first console
    const char* cfg_does;   // to root, on the second console
  };
  const Case cases[] = {
      {"two blocks", "block", "block"},
      {"two demotions", "demote", "demote"},
      {"a block and a demotion", "block", "demote"},
  };
  const std::map<std::string, std::string> passwords = {{"root", "Root#Pass1"}, {"cfgadmin", "Cfg#Row#Pass2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto conn = appdb::app_db_connect();
      // With its row gone, the password change below creates the account anew as an unblocked
      // administrator, however the previous case ended. root is put back by the update that
      // follows.
      conn.exec("DELETE FROM users WHERE username = 'cfgadmin'");
      conn.exec("UPDATE users SET role='admin', blocked=false WHERE username='root'");
      conn.exec("DELETE FROM web_sessions");
    }
    session_store().forget_cache();
    Browser root = signed_in("root", "Root#Pass1");
    auto changed = root.post_json("/api/change_password", {{"user_id", 0},
                                                            {"new_password", passwords.at("cfgadmin")},
                                                            {"new_password_confirm", passwords.at("cfgadmin")}});
    ASSERT_EQ(changed->status, 200) << changed->body;
    Browser cfg(other_port);
    // signed_in always goes to the first server's port, so the sign-in on the second one is
    // written out here.
    ASSERT_EQ(cfg.post_form("/", {{"username", "cfgadmin"}, {"password", passwords.at("cfgadmin")}})->status, 302);
    const auto root_id = user_id("root");
    const auto cfg_id = user_id("cfgadmin");

    const auto act = [](Browser& by, const std::string& what, std::int64_t target) {
      return what == "block" ? by.post_json("/api/toggle_block", {{"user_id", target}})
                             : by.post_json("/api/change_role", {{"user_id", target}, {"role", "user"}});
    };
    auto holder = appdb::app_db_connect();
    holder.begin();
    // The open transaction locks the rows of both administrators. A request that wants to lock or
    // change them has to wait until the rollback, which changes nothing itself.
    holder.exec("SELECT id FROM users WHERE role='admin' FOR UPDATE");
    auto by_root = std::async(std::launch::async, [&] { return act(root, c.root_does, cfg_id); });
    auto by_cfg = std::async(std::launch::async, [&] { return act(cfg, c.cfg_does, root_id); });
    // Both requests wait behind the held rows.
    bool both_wait = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !both_wait && std::chrono::steady_clock::now() < deadline;) {
      // Counts the sessions in this database that are waiting for a lock. The holder is not
      // waiting, so two means that both requests have arrived. It is asked every 20 ms for at most
      // 30 seconds.
      both_wait = count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                        "wait_event_type = 'Lock'") >= 2;
      if (!both_wait) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // This must not be an ASSERT: returning here would destroy the futures first, and they would
    // wait for requests that are still blocked by the holder's open transaction.
    EXPECT_TRUE(both_wait);
    holder.rollback();
    const auto a = by_root.get();
    const auto b = by_cfg.get();
    ASSERT_TRUE(a && b);
    // Each comparison counts as 0 or 1, so the sum is 1 when exactly one of the two requests
    // passed.
    EXPECT_EQ((a->status == 200) + (b->status == 200), 1) << a->body << " | " << b->body;
    const bool root_passed = a->status == 200;
    const auto& refused = root_passed ? b : a;
    EXPECT_EQ(refused->status, 400);
    // The message depends on what the refused side tried. In the third case, if root's block
    // passes, the demotion sent by cfgadmin is refused and the demotion text is expected; if the
    // demotion passes, the blocking text is.
    const std::string reason = root_passed ? c.cfg_does : c.root_does;
    EXPECT_EQ(core::json::parse(refused->body)["error"],
              reason == "block" ? "Nie można zablokować ostatniego niezablokowanego administratora."
                                : "Nie można odebrać roli ostatniemu administratorowi.");
    // One unblocked administrator stays, and signs in as one.
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE role='admin' AND NOT COALESCE(blocked, false)"), 1);
    const std::string stays = root_passed ? "root" : "cfgadmin";
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE role='admin' AND NOT COALESCE(blocked, false) AND username='" +
                    stays + "'"),
              1);
    Browser again = signed_in(stays, passwords.at(stays));
    // A request only an administrator may make shows that the remaining account can really act,
    // not just that its row looks right.
    EXPECT_EQ(again.post_json("/api/toggle_block", {{"user_id", user_id("alice")}})->status, 200);
  }
}

TEST_F(AuthFlowTest, APermissionChangeReachesTheAccountsNextRequest) {
  Browser admin = signed_in("root", "Root#Pass1");
  Browser alice = signed_in("alice", kAlicePassword);
  // Each page below is asked for within the few seconds that the session's
  // authority is cached for after the one before.
  ASSERT_EQ(alice.get("/?lang=en")->status, 200);
  struct Case {
    const char* name;
    core::json grant;
    const char* notice;  // what the sign-in page tells the account; null: the form
    bool logs_link;
  };
  // The order matters: the second case sends no permission at all and has to take away the logs
  // granted by the first.
  const std::vector<Case> cases = {
      {"logs only", {{"can_logs", true}}, "Your account has no access to the dashboard. Choose a section from the menu.", true},
      {"nothing", core::json::object(), "Your account has no section of the panel granted yet. Ask an administrator to grant you access.", false},
      {"dashboard", {{"can_dashboard", true}}, nullptr, false},
  };
  for (const auto& c : cases) {
    // The request is the granted flags plus the id; a flag that is not in it ends up not granted.
    core::json body = c.grant;
    body["user_id"] = user_id("alice");
    ASSERT_EQ(admin.post_json("/api/update_permissions", body)->status, 200) << c.name;
    auto page = alice.get("/?lang=en");
    ASSERT_EQ(page->status, 200) << c.name;
    // Compares two truth values: the notice must be there when a text is expected and must be
    // absent when notice is null.
    EXPECT_EQ(page->body.find("id=\"signedInNotice\"") != std::string::npos, c.notice != nullptr) << c.name;
    if (c.notice) {
      EXPECT_NE(page->body.find(c.notice), std::string::npos) << c.name;
      EXPECT_NE(page->body.find("href=\"/logout\" id=\"signOutButton\""), std::string::npos) << c.name;
      EXPECT_EQ(page->body.find("id=\"loginSubmit\""), std::string::npos) << c.name;
    }
    EXPECT_EQ(page->body.find("href=\"/logs\"") != std::string::npos, c.logs_link) << c.name;
  }
}

TEST_F(AuthFlowTest, OwnPasswordChangeKeepsThisBrowserAndEndsTheCopies) {
  Browser own = signed_in("alice", kAlicePassword);
  Browser copy = copy_of(own, port);
  Browser elsewhere = signed_in("alice", kAlicePassword);
  // If the answer sets a new cookie, finish() stores it in this browser only. The copy keeps the
  // old text, and the other sign-in has a session of its own that ends too.
  auto r = own.post_json("/api/change_password", {{"user_id", user_id("alice")},
                                                  {"username", "alice"},
                                                  {"new_password", "Nowe#Haslo2"},
                                                  {"new_password_confirm", "Nowe#Haslo2"}});
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(own.get("/api/me")->status, 200);
  EXPECT_EQ(copy.get("/api/me")->status, 401);
  EXPECT_EQ(elsewhere.get("/api/me")->status, 401);
}

TEST_F(AuthFlowTest, SessionsEndAfterIdleTimeAndAfterTheirLifetime) {
  // A store of its own with a clock moved by hand, so that days pass at once. It uses the same
  // database tables as the server's store.
  core::ManualClock clock;
  SessionStore store(clock);
  store.set_limits(SessionLimits{});  // 12 h idle, 7 days in all
  auto authorized = [&](const std::string& sid) {
    // The data passed in has neither role nor permissions, so a true result also shows that
    // authorize filled both in from the account.
    const core::json data = store.authorize({{"user", "alice"}, {kSessionIdKey, sid}, {"lang", "pl"}});
    return data.contains("user") && data.value("role", "") == "user" && data["permissions"]["can_dashboard"] == true;
  };
  const std::string idle = store.create("alice");
  EXPECT_TRUE(authorized(idle));
  // Uses at 0:00, 11:59 and 23:58 are each less than 12 hours apart, so the session lives. The
  // next gap is exactly 12 hours and ends it: the limit itself is already too late.
  clock.advance(std::chrono::hours(11) + std::chrono::minutes(59));
  EXPECT_TRUE(authorized(idle)) << "used within 12 h";
  clock.advance(std::chrono::hours(11) + std::chrono::minutes(59));
  EXPECT_TRUE(authorized(idle)) << "the last use counts, not the sign-in";
  clock.advance(std::chrono::hours(12));
  EXPECT_FALSE(authorized(idle)) << "12 h without use";
  clock.advance(std::chrono::minutes(1));
  EXPECT_FALSE(authorized(idle)) << "an ended session stays ended";

  const std::string busy = store.create("alice");
  // Fifteen steps of 11 hours make 165 hours, none of them long enough for the idle limit. The 3
  // hours after the loop reach 168, so it is the total lifetime that ends the session.
  for (int i = 0; i < 15; ++i) {
    clock.advance(std::chrono::hours(11));
    ASSERT_TRUE(authorized(busy)) << i;  // 165 h of steady use
  }
  clock.advance(std::chrono::hours(3));  // 168 h = 7 days after sign-in
  EXPECT_FALSE(authorized(busy));
  // Both ended sessions are also gone from the table, not just refused.
  EXPECT_EQ(count("SELECT COUNT(*) FROM web_sessions WHERE username='alice'"), 0);

  // The cookie's own claims count for nothing.
  const std::string sid = store.create("alice");
  const core::json claimed =
      store.authorize({{"user", "alice"}, {kSessionIdKey, sid}, {"role", "admin"}, {"permissions", nullptr}});
  EXPECT_EQ(claimed["role"], "user");
  EXPECT_TRUE(claimed["permissions"].is_object());
  const core::json other_name = store.authorize({{"user", "root"}, {kSessionIdKey, sid}});
  EXPECT_FALSE(other_name.contains("user")) << "a session id belongs to one user name";
}

TEST_F(AuthFlowTest, SignInInputsAreBoundedBeforeAnyLookup) {
  Browser b(port);
  // Each case has one value that is too long and one that is not, so each limit is tried by
  // itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(257, 'u'), "x"},
      {"alice", std::string(1025, 'p')},
  };
  for (const auto& [user, password] : cases) {
    auto r = b.post_form("/", {{"username", user}, {"password", password}});
    ASSERT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("Wrong username or password."), std::string::npos);
  }
  // The page says the same as for a wrong password, but nothing was logged and no failure counted,
  // so such input is turned away before either step.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
  EXPECT_TRUE(login_throttle().failures("127.0.0.1").empty());
  // Names and passwords within the limits still sign in (the users table
  // holds names of up to 255 characters).
  add_user(std::string(255, 'u'), "Long#Pass1" + std::string(1014, 'p'));
  EXPECT_EQ(b.post_form("/", {{"username", std::string(255, 'u')}, {"password", "Long#Pass1" + std::string(1014, 'p')}})->status,
            302);
}

TEST_F(AuthFlowTest, ResetKeepsThePasswordRulesAndTheToken) {
  const std::string token = new_reset_token();
  {
    auto conn = appdb::app_db_connect();
    store_reset_token(conn, token, user_id("alice"));
  }
  Browser b(port);
  const std::string path = "/reset_password?token=" + token;
  auto weak = b.post_form(path, {{"new_password", "a"}, {"new_password_confirm", "a"}});
  ASSERT_EQ(weak->status, 200);
  // The expected text comes from the validator that states the rule, so a new wording of the
  // message does not break this test.
  const std::string rule = validate_password_strength("a").message;
  ASSERT_FALSE(rule.empty());
  EXPECT_NE(weak->body.find(rule), std::string::npos) << weak->body;
  EXPECT_TRUE(verify_user("alice", kAlicePassword).ok);
  // Uses the same token as the weak attempt, which shows that a refused password does not use it
  // up.
  auto strong = b.post_form(path, {{"new_password", "Nowe#Haslo2"}, {"new_password_confirm", "Nowe#Haslo2"}});
  EXPECT_EQ(strong->status, 302) << "the token still works";
  EXPECT_TRUE(verify_user("alice", "Nowe#Haslo2").ok);
}

TEST_F(AuthFlowTest, ResetRequestsAreThrottledPerAddress) {
  if (env("QUORV_TEST_SMTP_MAILDIR").empty()) GTEST_SKIP() << "QUORV_TEST_SMTP_* not set";
  // The mail directory is not emptied between tests, so a random address keeps messages of other
  // tests and runs out of the count.
  const std::string address = "alice" + core::hex_encode(core::random_bytes(4)) + "@example.test";
  {
    auto conn = appdb::app_db_connect();
    conn.query("UPDATE users SET email=$1 WHERE username='alice'", address);
  }
  Browser b(port);
  std::string first_body;
  for (int i = 0; i < 4; ++i) {
    auto r = b.post_form("/forgot_password", {{"email", address}});
    ASSERT_EQ(r->status, 200);
    if (i == 0) first_body = r->body;
    // All four answers must be equal, so the page does not reveal that the fourth request was held
    // back.
    EXPECT_EQ(r->body, first_body) << "request " << i + 1;
  }
  // Each accepted request adds a token and leaves the earlier ones in place, so three requests
  // give three rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_reset_tokens"), 3) << "the fourth request sends nothing";
  // mails_to returns as soon as three messages are there and does not wait for a fourth; that none
  // was sent follows from the token count above.
  EXPECT_EQ(mails_to(address, 3).size(), 3u);
}

}  // namespace
}  // namespace quorvane::web::auth
