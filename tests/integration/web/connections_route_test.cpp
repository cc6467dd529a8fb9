// The connections page's endpoints through the in-process server with real
// sign-ins: sessions of the test PostgreSQL (psql children holding
// pg_sleep) and of the test MariaDB, a SQL Server stand-in through the
// services struct, and the ending of sessions by users of different rights.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "appdb/installation_key.hpp"
#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/fernet.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "db_engines/factory.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/connections/connection_views.hpp"
#include "web/http.hpp"
#include "web/route_table.hpp"
#include "web/session.hpp"
#include "web_test_server.hpp"

namespace quorvane::web::connection_views {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::body_of;
using test_support::Browser;
using test_support::env;

// One password for the accounts the tests add. as() signs in with it, so an account added with
// another password could not use that helper.
constexpr const char* kPassword = "Conn#Pass1";

// Tries the two fixed paths in order and takes the first that exists. With neither present it
// gives the bare name, which leaves the lookup to the search path when the child is started.
std::string psql_path() {
  for (const char* p : {"/usr/lib/postgresql/15/bin/psql", "/usr/bin/psql"})
    if (fs::exists(p)) return p;
  return "psql";
}

// A SQL Server stand-in: fixed seven-value rows, every KILL recorded.
class FakeMssqlAdapter : public db_engines::DatabaseAdapter {
 public:
  // The vector is borrowed, not owned, and must outlive the adapter. The factory below builds a
  // new adapter at each call, so the record of kills has to live outside it, in the fixture's
  // static `killed`.
  explicit FakeMssqlAdapter(std::vector<long long>* killed) : killed_(killed) {}
  const char* engine() const override { return "mssql"; }
  db_engines::ConnectionTestResult test_connection(bool) override { return {true, "OK"}; }
  std::vector<std::string> list_databases() override { return {"erp"}; }
  std::vector<db_engines::SessionRow> list_active_connections() override {
    db_engines::SessionRow a;
    a.pid = 812;
    a.database = "erp";
    a.user = "sa";
    // A workstation name rather than an address; the listing test expects this text unchanged in
    // the entry's "ip" field.
    a.client_address = "WS-17";
    a.application_name = "SSMS";
    a.state = "sleeping";
    // The listing gives this time without its fraction: the expected entry below ends at the
    // seconds, "10:11:12".
    a.started_at = "2026-12-26 10:11:12.347";
    return {a};
  }
  // Reports success for whatever pid it is given, listed or not, so `killed` shows exactly which
  // requests got as far as the adapter and in what order.
  bool terminate_connection(long long pid) override {
    killed_->push_back(pid);
    return true;
  }

 private:
  std::vector<long long>* killed_;
};

// A psql child holding a session open in `db` with a recognisable
// application name.
struct SleepingSession {
  std::unique_ptr<core::Process> process;
  // The server's backend pid as pg_stat_activity gives it, not the process id of the psql child.
  // It stays 0 when no backend showed up in time.
  long long pid = 0;
};

class ConnectionsRouteTest : public ::testing::Test {
 protected:
  // Runs once for the suite. Without a test PostgreSQL it returns at once and the server is not
  // started; SetUp() and TearDownTestSuite() both read that from server_.running() instead of
  // keeping a flag of their own.
  static void SetUpTestSuite() {
    if (env("QUORV_TEST_PG_HOST").empty()) return;
    // Eight random hex digits go into the directory and database names, so runs that share a
    // database server do not take each other's names.
    tag = core::hex_encode(core::random_bytes(4));
    base = fs::temp_directory_path() / ("qvconn" + tag);
    test_support::make_base_dir(base, {"logs", "tmp"});
    test_support::configure_for_test_pg(base, test_support::test_pg_user());
    db_name = "qv_conn_" + tag;
    sales = "sales_" + tag;
    hr = "hr_" + tag;
    // The name has to be configured before the next steps, which create that database and its
    // schema.
    config::set("DB_NAME", db_name);
    // The key has to be in place before the first encrypt_value() below: server passwords stored
    // under one key cannot be read under another, which is the state server 6 is put into.
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    appdb::create_database_if_not_exists();
    appdb::ensure_application_schema(true);
    ensure_sessions_schema();
    test_support::create_database(sales);
    test_support::create_database(hr);

    auto conn = appdb::app_db_connect();
    // Accounts the schema step may have left go first, so the ones added below start from an empty
    // table.
    conn.exec("DELETE FROM users");
    const std::string pg_port = env("QUORV_TEST_PG_PORT");
    const auto pg_password = appdb::PgParam::bytes(appdb::encrypt_value(env("QUORV_TEST_PG_PASSWORD")));
    // Ids are given explicitly because the access lists and the tests name servers by number. The
    // password is taken by value and moved into the statement, so one encrypted value can be
    // passed for both server 2 and server 3. std::stoi throws on an empty port, so the port
    // variable must be set along with the host.
    auto add_server = [&](int id, const std::string& name, const std::string& engine, const std::string& host,
                          const std::string& port, const std::string& user, appdb::PgParam password,
                          const std::string& instance) {
      conn.exec(
          "INSERT INTO db_servers (id, name, engine, host, port, username, password, instance) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
          {id, name, engine, host, std::stoi(port), user, std::move(password), instance});
    };
    // Servers 2 and 3 reach the same PostgreSQL under different ids and names. One real session
    // therefore appears under both, which lets the tests show that rights go by server id and not
    // by host.
    add_server(2, "Main", "postgres", env("QUORV_TEST_PG_HOST"), pg_port, test_support::test_pg_user(), pg_password,
               "");
    add_server(3, "Copy", "postgres", env("QUORV_TEST_PG_HOST"), pg_port, test_support::test_pg_user(), pg_password,
               "");
    // Without a test MariaDB id 4 is simply absent; the tests that expect it check the same
    // variable.
    if (!env("QUORV_TEST_MYSQL_HOST").empty()) {
      add_server(4, "Maria", "mysql", env("QUORV_TEST_MYSQL_HOST"), env("QUORV_TEST_MYSQL_PORT"),
                 env("QUORV_TEST_MYSQL_USER"),
                 appdb::PgParam::bytes(appdb::encrypt_value(env("QUORV_TEST_MYSQL_PASSWORD"))), "");
    }
    add_server(5, "Sales", "mssql", "192.0.2.20", "1433", "sa", appdb::PgParam::bytes(appdb::encrypt_value("x")),
               "SQLEXPRESS");
    // A password token of another installation key: the listing skips it.
    add_server(6, "Broken", "postgres", env("QUORV_TEST_PG_HOST"), pg_port, "postgres",
               appdb::PgParam::bytes(core::Fernet(core::Fernet::generate_key()).encrypt("other")), "");
    conn.close();

    auth::add_user("root", kPassword, "admin");
    // An entry of allowed_databases is the server id, a colon and the database name, so this user
    // is held to `sales` as reached through server 2. The same database seen through server 3 is
    // outside the list.
    auth::add_user("seller", kPassword, "user",
                   nlohmann::ordered_json{{"can_connections", true},
                                          {"can_backup_restore", true},
                                          {"allowed_databases", {"2:" + sales}}});
    // No server has id 99, so this user has the section but nothing to see in it: both the server
    // list and the session listing come back empty.
    auth::add_user("held", kPassword, "user",
                   nlohmann::ordered_json{{"can_connections", true},
                                          {"can_backup_restore", true},
                                          {"allowed_servers", {99}}});
    // With neither allowed_servers nor allowed_databases the user is not narrowed and sees the
    // same server list as the administrator. The maintenance and application databases are still
    // refused when ending sessions.
    auth::add_user("wide", kPassword, "user",
                   nlohmann::ordered_json{{"can_connections", true}, {"can_backup_restore", true}});
    // Narrowed by server alone: sees servers 2 and 5 and is refused on server 4.
    auth::add_user("viewer", kPassword, "user",
                   nlohmann::ordered_json{{"can_connections", true},
                                          {"can_backup_restore", true},
                                          {"allowed_servers", {2, 5}}});
    // Can sign in but lacks can_connections, which separates the 403 answers from the 401 given to
    // a visitor who is not signed in.
    auth::add_user("nosection", kPassword, "user", nlohmann::ordered_json{{"can_backup_restore", true}});

    // The active server, and so the default one, is the test PostgreSQL.
    appdb::set_setting("app", "active_db_server_id", "2");
    // The runtime settings describe the same server as id 2. Kill requests without a server_id
    // rely on it: they are expected to act on this PostgreSQL.
    appdb::detail::set_runtime_settings({{"db_host", env("QUORV_TEST_PG_HOST")},
                                         {"db_port", pg_port},
                                         {"db_user", test_support::test_pg_user()},
                                         {"db_password", env("QUORV_TEST_PG_PASSWORD")},
                                         {"db_server_active", "1"}});

    connections_services().make_adapter = [](std::optional<std::string_view> engine,
                                             std::optional<db_engines::ServerCredentials> creds)
        -> std::unique_ptr<db_engines::DatabaseAdapter> {
      if (engine && *engine == "mssql") return std::make_unique<FakeMssqlAdapter>(&killed);
      return db_engines::get_adapter(engine, std::move(creds));
    };

    router = new Router();
    add_route_table(*router, 0, route_table().size());
    auth::register_routes(*router);
    register_routes(*router);
    set_current_router(router);
    auth::install_nav_context();
    // Started last, once the routes and the navigation context are in place, so no request can
    // arrive at a half-filled router. as() and the tests connect to this port.
    port = server_.start(*router);
  }

  static void TearDownTestSuite() {
    if (!server_.running()) return;
    // The server stops before the router, services and settings are taken away, because a request
    // still running would use them.
    server_.stop();
    set_current_router(nullptr);
    reset_connections_services();
    appdb::detail::reset_runtime_settings();
    // PostgreSQL refuses to drop a database that still has sessions in it, so the pooled
    // connections are closed before the drop.
    appdb::app_db_pool().clear();
    test_support::drop_databases({db_name, sales, hr});
    std::error_code ec;
    // The overload with an error code does not throw, so a leftover file cannot turn the cleanup
    // into a failure.
    fs::remove_all(base, ec);
  }

  void SetUp() override {
    if (!server_.running()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    // The throttle's state and the record of kills outlive a single test. Sign-ins of earlier
    // tests must not count against this one, and RequestFieldsAndTheirAnswers compares the whole
    // content of `killed`.
    auth::login_throttle().clear();
    killed.clear();
  }

  // Signs in anew at each call and returns a separate browser, so two calls for one user give two
  // independent sessions.
  static Browser as(const std::string& user) { return test_support::signed_in(port, user, kPassword); }

  // A psql child sleeping in `db`; its backend pid once it shows.
  static SleepingSession sleep_in(const std::string& db) {
    // A random name for each child, so that the query below finds this session and not another
    // sleeper in the same database.
    const std::string app = "qv_sleep_" + core::hex_encode(core::random_bytes(4));
    core::ProcessOptions o;
    // The sleep of 120 seconds only has to outlast the test; it keeps the session listed with a
    // running statement.
    o.argv = {psql_path(), "-h", env("QUORV_TEST_PG_HOST"), "-p", env("QUORV_TEST_PG_PORT"), "-U",
              test_support::test_pg_user(), "-d", db, "-c", "SELECT pg_sleep(120)"};
    // libpq reads both variables: the password stays out of the command line, and PGAPPNAME
    // becomes the application_name the query searches for.
    o.env_add = {{"PGPASSWORD", env("QUORV_TEST_PG_PASSWORD")}, {"PGAPPNAME", app}};
    o.stdout_to = core::Redirect::null();
    o.stderr_to = core::Redirect::null();
    SleepingSession s;
    s.process = std::make_unique<core::Process>(o);
    // Up to 200 looks with 25 ms between them, so about 5 seconds plus the time of the queries.
    // The child needs a moment to connect, and one look right after the start would often find
    // nothing.
    for (int i = 0; i < 200 && s.pid == 0; ++i) {
      auto r = maintenance().query("SELECT pid FROM pg_stat_activity WHERE application_name=$1", app);
      if (!r.empty()) s.pid = core::python_int(*r.at(0, 0));
      else std::this_thread::sleep_for(25ms);
    }
    // A non-fatal check: the test goes on with pid 0, and its later expectations fail as well.
    EXPECT_NE(s.pid, 0) << "no backend for " << db;
    return s;
  }

  // Opens a new connection per call, outside the application's pool, so the helpers below keep
  // working whatever a test does to the pooled connections.
  static appdb::PgConnection maintenance() { return appdb::app_server_maintenance_connect(5); }

  static bool backend_alive(long long pid) {
    return !maintenance().query("SELECT 1 FROM pg_stat_activity WHERE pid=$1", std::to_string(pid)).empty();
  }

  // Waits up to 5 s for a backend to go.
  static bool backend_gone(long long pid) {
    // Ending a backend is not immediate: it leaves pg_stat_activity a little after it is told to
    // stop. A single look after the answer could still find it.
    for (int i = 0; i < 200; ++i) {
      if (!backend_alive(pid)) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  // Gives nullptr both when the group is missing and when the group lacks the pid. The pointer
  // leads into `groups`, so the caller must keep that object alive and must not pass a temporary.
  static const core::json* entry_with_pid(const core::json& groups, const std::string& key, long long pid) {
    auto it = groups.find(key);
    if (it == groups.end()) return nullptr;
    for (const auto& e : *it)
      if (e.at("pid") == pid) return &e;
    return nullptr;
  }

  // Builds the listing's group key for a PostgreSQL server, in the form "Main (host:port) /
  // database". It has to match the page's key character for character, since the lookup is by
  // exact key.
  static std::string pg_key(const std::string& name, const std::string& db) {
    return name + " (" + env("QUORV_TEST_PG_HOST") + ":" + env("QUORV_TEST_PG_PORT") + ") / " + db;
  }

  // Static because the suite's set-up fills them once and the static helpers read them; the tests
  // share one server and one set of databases.
  static inline fs::path base;
  static inline std::string tag, db_name, sales, hr;
  static inline Router* router = nullptr;
  static inline test_support::TestServer server_;
  static inline int port = 0;
  static inline std::vector<long long> killed;
};

TEST_F(ConnectionsRouteTest, SignInAndSectionAreChecked) {
  Browser anonymous(port);
  struct Case {
    std::string method, path;
    int status;
    core::json body;
  };
  // The listing answers a refusal with an empty object, while the other two endpoints give an
  // error text. The loop uses an empty expected body to tell the two kinds apart.
  const std::vector<Case> cases = {
      {"GET", "/connections", 401, core::json::object()},
      {"GET", "/api/connections_servers", 401, {{"error", "Brak autoryzacji"}}},
      {"POST", "/kill_connection", 401, {{"error", "Brak autoryzacji"}}},
  };
  Browser nosection = as("nosection");
  for (const auto& c : cases) {
    auto r = c.method == "GET" ? anonymous.get(c.path) : anonymous.post_json(c.path, {{"pid", 1}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(body_of(r), c.body) << c.path;
    auto refused = c.method == "GET" ? nosection.get(c.path) : nosection.post_json(c.path, {{"pid", 1}});
    EXPECT_EQ(refused->status, 403) << c.path;
    // The same shape as for 401, with the other text: an empty object stays empty, an error body
    // becomes the message about missing rights.
    const core::json expected =
        c.body.empty() ? core::json::object() : core::json{{"error", "Brak uprawnień"}};
    EXPECT_EQ(body_of(refused), expected) << c.path;
  }
  // The page itself redirects instead of answering 401 or 403: a visitor who is not signed in goes
  // to the sign-in page, a signed-in user without the section to the dashboard.
  auto page = anonymous.get("/connections_ui");
  EXPECT_EQ(page->status, 302);
  EXPECT_EQ(page->get_header_value("Location"), "/");
  auto redirected = nosection.get("/connections_ui");
  EXPECT_EQ(redirected->status, 302);
  EXPECT_EQ(redirected->get_header_value("Location"), "/dashboard");
  auto shown = as("root").get("/connections_ui");
  EXPECT_EQ(shown->status, 200);
  EXPECT_NE(shown->body.find("connections.js"), std::string::npos);
}

TEST_F(ConnectionsRouteTest, ServerListFollowsVisibility) {
  // Keeps the order of the answer, so the comparisons below check the sorting as well as the
  // visibility.
  auto ids = [](const httplib::Result& r) {
    std::vector<int> out;
    const auto body = body_of(r);
    EXPECT_EQ(body.at("ok"), true);
    for (const auto& s : body.at("servers")) out.push_back(s.at("id").get<int>());
    return out;
  };
  const bool maria = !env("QUORV_TEST_MYSQL_HOST").empty();
  // By name, then id: Broken, Copy, Main, Maria, Sales.
  std::vector<int> all = {6, 3, 2};
  if (maria) all.push_back(4);
  // Sales comes last by name whether or not Maria is present. Server 6 is expected at the front
  // although its password cannot be decrypted: the server list includes it, and only the session
  // listing leaves it out.
  all.push_back(5);
  EXPECT_EQ(ids(as("root").get("/api/connections_servers")), all);
  EXPECT_EQ(ids(as("wide").get("/api/connections_servers")), all);
  EXPECT_EQ(ids(as("viewer").get("/api/connections_servers")), (std::vector<int>{2, 5}));
  EXPECT_EQ(ids(as("held").get("/api/connections_servers")), std::vector<int>{});

  const auto servers = body_of(as("viewer").get("/api/connections_servers")).at("servers");
  // Index 1 is Sales, since Main sorts before it. With an instance the label shows host, backslash
  // and instance and drops the port; without one, as for Main below, it shows host and port.
  EXPECT_EQ(servers[1], (core::json{{"id", 5},
                                    {"name", "Sales"},
                                    {"engine", "mssql"},
                                    {"label", "Sales [MSSQL] (192.0.2.20\\SQLEXPRESS)"}}));
  EXPECT_EQ(servers[0].at("label"),
            "Main [POSTGRES] (" + env("QUORV_TEST_PG_HOST") + ":" + env("QUORV_TEST_PG_PORT") + ")");
}

TEST_F(ConnectionsRouteTest, ListingGroupsSearchesAndFilters) {
  // Must stay in scope to the end of the test, because each later request looks for this session's
  // pid.
  SleepingSession s = sleep_in(sales);
  Browser root = as("root");

  // A server_id that is not a number counts as no filter, so this one answer holds the groups of
  // Main, Copy and Sales that are checked below.
  const core::json all = body_of(root.get("/connections?server_id=abc"));
  const core::json* entry = entry_with_pid(all, pg_key("Main", sales), s.pid);
  ASSERT_NE(entry, nullptr) << all.dump();
  EXPECT_EQ(entry->at("server_id"), 2);
  EXPECT_EQ(entry->at("server_engine"), "postgres");
  EXPECT_EQ(entry->at("database"), sales);
  // Holds when the test PostgreSQL is reached over loopback, as the address is the one the server
  // sees for the psql child.
  EXPECT_EQ(entry->at("ip"), "127.0.0.1");
  // Exact pid and start time differ per run, so only the form is checked: date and time to the
  // second, with no fraction and no zone.
  EXPECT_TRUE(std::regex_match(entry->at("since").get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << entry->at("since");
  // Server 3 reaches the same PostgreSQL: the session shows under it too.
  EXPECT_NE(entry_with_pid(all, pg_key("Copy", sales), s.pid), nullptr);
  // The SQL Server stand-in, grouped by host and port.
  ASSERT_TRUE(all.contains("Sales (192.0.2.20:1433) / erp"));
  EXPECT_EQ(all.at("Sales (192.0.2.20:1433) / erp")[0],
            (core::json{{"pid", 812}, {"server_id", 5}, {"server_engine", "mssql"}, {"database", "erp"},
                        {"user", "sa"}, {"ip", "WS-17"}, {"app", "SSMS"}, {"state", "sleeping"},
                        {"since", "2026-12-26 10:11:12"}}));
  // The server whose password does not decrypt gives no group.
  for (const auto& [key, group] : all.items()) EXPECT_NE(group[0].at("server_id"), 6) << key;

  struct Case {
    std::string query;
    bool finds_sales_on_main;
    bool finds_mssql;
  };
  const std::vector<Case> cases = {
      {"q=SALES", true, true},  // the SQL Server stand-in is named Sales
      {"q=postgres%20sales", true, false},
      {"q=%20%20", true, true},
      {"server_id=2", true, false},
      {"server_id=5", false, true},
      {"server_id=-1", true, true},
      {"server_id=", true, true},
      {"q=mssql%20erp", false, true},
      {"q=local", false, false},
  };
  for (const auto& c : cases) {
    const core::json groups = body_of(root.get("/connections?" + c.query));
    EXPECT_EQ(entry_with_pid(groups, pg_key("Main", sales), s.pid) != nullptr, c.finds_sales_on_main) << c.query;
    EXPECT_EQ(groups.contains("Sales (192.0.2.20:1433) / erp"), c.finds_mssql) << c.query;
  }

  // A user held to 2:sales sees sales on server 2 only; one held to server 99
  // sees nothing.
  const core::json seller = body_of(as("seller").get("/connections"));
  EXPECT_NE(entry_with_pid(seller, pg_key("Main", sales), s.pid), nullptr);
  EXPECT_EQ(entry_with_pid(seller, pg_key("Copy", sales), s.pid), nullptr);
  EXPECT_FALSE(seller.contains("Sales (192.0.2.20:1433) / erp"));
  // No visible server is an empty object, not an error.
  EXPECT_EQ(body_of(as("held").get("/connections")), core::json::object());
}

TEST_F(ConnectionsRouteTest, MariaDbSessionWithoutDatabase) {
  if (env("QUORV_TEST_MYSQL_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
  // Used as a column alias in the sleeping statement, so it appears in the process list's INFO
  // column and identifies the session.
  const std::string marker = "qv_marker_" + tag;
  core::ProcessOptions o;
  // --no-defaults has to be the client's first option; it keeps option files from changing the
  // connection. No database is named, so the session has none.
  o.argv = {"mariadb", "--no-defaults", "-h", env("QUORV_TEST_MYSQL_HOST"), "-P", env("QUORV_TEST_MYSQL_PORT"),
            "-u", env("QUORV_TEST_MYSQL_USER"), "-e", "SELECT SLEEP(120) AS " + marker};
  o.env_add = {{"MYSQL_PWD", env("QUORV_TEST_MYSQL_PASSWORD")}};
  o.stdout_to = core::Redirect::null();
  o.stderr_to = core::Redirect::null();
  core::Process sleeper(o);
  // The lookup's own statement contains the marker too, so its connection is excluded by id;
  // without that the search would find itself. No match prints nothing and becomes 0.
  auto find_id = [&]() -> long long {
    auto r = core::run_capture({"mariadb", "--no-defaults", "-h", env("QUORV_TEST_MYSQL_HOST"), "-P",
                                env("QUORV_TEST_MYSQL_PORT"), "-u", env("QUORV_TEST_MYSQL_USER"), "-N", "-e",
                                "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE '%" + marker +
                                    "%' AND ID <> CONNECTION_ID()"},
                               {{"MYSQL_PWD", env("QUORV_TEST_MYSQL_PASSWORD")}}, 20s);
    const std::string out = core::trim(r.out);
    return out.empty() ? 0 : core::python_int(out);
  };
  long long id = 0;
  // Up to 100 looks with 50 ms between them, plus the time of each client run. The id is then
  // asserted, because the rest of the test cannot work without it.
  for (int i = 0; i < 100 && id == 0; ++i) {
    id = find_id();
    if (id == 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(id, 0);

  const std::string key =
      "Maria (" + env("QUORV_TEST_MYSQL_HOST") + ":" + env("QUORV_TEST_MYSQL_PORT") + ") / (no-db)";
  const core::json groups = body_of(as("root").get("/connections?server_id=4"));
  const core::json* entry = entry_with_pid(groups, key, id);
  ASSERT_NE(entry, nullptr) << groups.dump();
  EXPECT_EQ(entry->at("database"), "(no-db)");
  EXPECT_EQ(entry->at("server_engine"), "mysql");

  // A user held to servers 2 and 5 may not end it; an administrator does.
  auto refused = as("viewer").post_json("/kill_connection", {{"pid", id}, {"server_id", 4}});
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(body_of(refused), (core::json{{"error", "Brak uprawnień do tej bazy."}}));
  // Sends server_id as text where the refused request sent a number; both forms are accepted.
  auto ended = as("root").post_json("/kill_connection", {{"pid", id}, {"server_id", "4"}});
  ASSERT_EQ(ended->status, 200) << ended->body;
  EXPECT_EQ(body_of(ended),
            (core::json{{"message", "Połączenie " + std::to_string(id) + " zakończone."}, {"status", "OK"}}));
  bool gone = false;
  // The session may stay in the process list for a moment after the answer, hence the polling.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = find_id() == 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
  // Ended already: the same answer as for PostgreSQL.
  auto again = as("root").post_json("/kill_connection", {{"pid", id}, {"server_id", 4}});
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(body_of(again), (core::json{{"error", "Połączenie " + std::to_string(id) + " nie istnieje."}}));
}

// Ending a session follows the listing's rule: a user narrowed to databases
// ends a session only in one of them, never one in another database or in
// none (that is the whole server's); a user narrowed to the server alone
// ends a session in no database. What may be ended is what the user is
// shown.
TEST_F(ConnectionsRouteTest, SessionEndsFollowTheListing) {
  const bool maria = !env("QUORV_TEST_MYSQL_HOST").empty();
  const std::string mine = "qv_mine_" + tag, theirs = "qv_theirs_" + tag;
  // Puts the connection options in front and the caller's arguments behind them, so --no-defaults
  // stays first.
  auto mariadb = [](std::vector<std::string> args) {
    std::vector<std::string> argv = {"mariadb", "--no-defaults", "-h", env("QUORV_TEST_MYSQL_HOST"), "-P",
                                     env("QUORV_TEST_MYSQL_PORT"), "-u", env("QUORV_TEST_MYSQL_USER")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  // Returns the client's trimmed output. No rows give an empty string, which the loops below read
  // as "no such session".
  auto maria_sql = [&](const std::string& statement) {
    auto r = core::run_capture(mariadb({"-N", "-e", statement}), {{"MYSQL_PWD", env("QUORV_TEST_MYSQL_PASSWORD")}}, 20s);
    return core::trim(r.out);
  };
  // Holds the client processes for the whole test; the lambda returns just the session id, not the
  // process.
  std::vector<std::unique_ptr<core::Process>> maria_sleepers;
  // A MariaDB client sleeping in `db` (none: no database chosen); its id.
  auto maria_sleep = [&](const std::string& db) -> long long {
    // Its own marker for each sleeper, because several run side by side and a shared one would
    // match more than one session.
    const std::string marker = "qv_end_" + core::hex_encode(core::random_bytes(4));
    std::vector<std::string> args;
    if (!db.empty()) args = {"-D", db};
    args.insert(args.end(), {"-e", "SELECT SLEEP(120) AS " + marker});
    core::ProcessOptions o;
    o.argv = mariadb(args);
    o.env_add = {{"MYSQL_PWD", env("QUORV_TEST_MYSQL_PASSWORD")}};
    o.stdout_to = core::Redirect::null();
    o.stderr_to = core::Redirect::null();
    maria_sleepers.push_back(std::make_unique<core::Process>(o));
    for (int i = 0; i < 100; ++i) {
      const std::string id = maria_sql("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE '%" + marker +
                                       "%' AND ID <> CONNECTION_ID()");
      if (!id.empty()) return core::python_int(id);
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no MariaDB session in " << db;
    return 0;
  };
  // Both are bound to server 4, one through a single database and one through the whole server.
  // They are added even without a MariaDB, where no case uses them.
  auth::add_user("mshop", kPassword, "user",
                 nlohmann::ordered_json{{"can_connections", true},
                                        {"can_backup_restore", true},
                                        {"allowed_databases", {"4:" + mine}}});
  auth::add_user("mserver", kPassword, "user",
                 nlohmann::ordered_json{{"can_connections", true},
                                        {"can_backup_restore", true},
                                        {"allowed_servers", {4}}});

  struct Case {
    const char* what;
    std::string user;
    int server;
    long long pid;
    std::string group;  // the listing's group of the session
    // Expected for both questions at once: whether the user's listing shows the session and
    // whether the user may end it.
    bool ends;
  };
  SleepingSession sale = sleep_in(sales);
  SleepingSession human = sleep_in(hr);
  // PostgreSQL's own helper processes have no database and so a null datname; the lowest pid among
  // them is taken.
  const long long background = core::python_int(
      *maintenance().exec("SELECT pid FROM pg_stat_activity WHERE datname IS NULL ORDER BY pid LIMIT 1").at(0, 0));
  std::vector<Case> cases = {
      {"PostgreSQL, no database", "seller", 2, background, pg_key("Main", ""), false},
      {"PostgreSQL, another database", "seller", 2, human.pid, pg_key("Main", hr), false},
      {"PostgreSQL, the user's database", "seller", 2, sale.pid, pg_key("Main", sales), true},
  };
  const std::string maria_key = "Maria (" + env("QUORV_TEST_MYSQL_HOST") + ":" + env("QUORV_TEST_MYSQL_PORT") + ") / ";
  if (maria) {
    maria_sql("CREATE DATABASE `" + mine + "`");
    maria_sql("CREATE DATABASE `" + theirs + "`");
    const long long none = maria_sleep(""), other = maria_sleep(theirs), own = maria_sleep(mine);
    // A second session without a database: mserver is going to end this one, while `none`, refused
    // to mshop, must still be running when the results are checked.
    const long long whole = maria_sleep("");
    cases.push_back({"MariaDB, no database", "mshop", 4, none, maria_key + "(no-db)", false});
    cases.push_back({"MariaDB, another database", "mshop", 4, other, maria_key + theirs, false});
    cases.push_back({"MariaDB, the user's database", "mshop", 4, own, maria_key + mine, true});
    cases.push_back({"MariaDB, no database, the server's user", "mserver", 4, whole, maria_key + "(no-db)", true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Browser user = as(c.user);
    // The listing is read before the kill request, since a session that was ended would be missing
    // from it.
    const core::json listed = body_of(user.get("/connections?server_id=" + std::to_string(c.server)));
    EXPECT_EQ(entry_with_pid(listed, c.group, c.pid) != nullptr, c.ends) << listed.dump();
    auto r = user.post_json("/kill_connection", {{"pid", c.pid}, {"server_id", c.server}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.ends ? 200 : 403) << r->body;
  }
  // Every refused session still runs; every ended one is gone.
  for (const Case& c : cases) {
    if (c.server != 2) continue;
    // An ended backend gets up to 5 seconds to go; a refused one is looked at once and must be
    // there.
    EXPECT_EQ(c.ends ? backend_gone(c.pid) : backend_alive(c.pid), true) << c.what;
  }
  if (maria) {
    for (const Case& c : cases) {
      if (c.server != 4) continue;
      bool alive = true;
      for (int i = 0; i < 100; ++i) {
        alive = !maria_sql("SELECT ID FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(c.pid)).empty();
        // Stops as soon as the expected state is seen. A refused session (ends false) that is
        // alive stops at the first look; an ended one (ends true) that is still alive is looked
        // for again, up to 100 times.
        if (alive != c.ends) break;
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(alive, !c.ends) << c.what;
      // Clears the sessions that were refused, so that no sleeper is left in the two databases
      // dropped next.
      maria_sql("KILL " + std::to_string(c.pid));
    }
    maria_sql("DROP DATABASE `" + mine + "`");
    maria_sql("DROP DATABASE `" + theirs + "`");
  }
}

TEST_F(ConnectionsRouteTest, AdministratorEndsABackend) {
  SleepingSession s = sleep_in(sales);
  auto r = as("root").post_json("/kill_connection", {{"pid", s.pid}, {"server_id", 2}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "{\"message\":\"Po\\u0142\\u0105czenie " + std::to_string(s.pid) +
                         " zako\\u0144czone.\",\"status\":\"OK\"}\n");
  EXPECT_TRUE(backend_gone(s.pid));

  // The same pid again: no such backend any more.
  auto again = as("root").post_json("/kill_connection", {{"pid", s.pid}});
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(body_of(again), (core::json{{"error", "Połączenie " + std::to_string(s.pid) + " nie istnieje."}}));
}

TEST_F(ConnectionsRouteTest, UsersEndOnlyWhatTheyMay) {
  SleepingSession sale = sleep_in(sales);
  SleepingSession human = sleep_in(hr);
  // These two stand for the databases that stay closed even to a user without access lists.
  SleepingSession maint = sleep_in("postgres");
  SleepingSession app = sleep_in(db_name);
  Browser seller = as("seller");
  // A server process without a database (the server refuses to end it
  // anyway, should the check ever let it through).
  const long long background = core::python_int(
      *maintenance().exec("SELECT pid FROM pg_stat_activity WHERE datname IS NULL ORDER BY pid LIMIT 1").at(0, 0));

  // Refusals leave every backend running.
  struct Refusal {
    std::string user;
    core::json body;
  };
  // What decides is the database the pid is really in, not the db_name of the request: the first
  // case names `sales` but points at a session in `hr` and is refused. An unknown pid gets the
  // same 403 as a forbidden one, so the answer does not reveal which pids exist.
  const std::vector<Refusal> refusals = {
      {"seller", {{"pid", human.pid}, {"server_id", 2}, {"db_name", sales}}},  // hr behind a sales name
      {"seller", {{"pid", human.pid}, {"server_id", 2}}},
      {"seller", {{"pid", sale.pid}, {"server_id", 3}}},  // sales, but on server 3
      {"held", {{"pid", sale.pid}}},                       // default server outside [99]
      {"wide", {{"pid", maint.pid}, {"server_id", 2}}},    // maintenance database
      {"wide", {{"pid", app.pid}}},                        // the application database
      {"wide", {{"pid", background}, {"server_id", 2}}},   // no database at all
      {"wide", {{"pid", 2147480000}, {"server_id", 2}}},   // no such backend
  };
  for (const auto& c : refusals) {
    auto r = as(c.user).post_json("/kill_connection", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << c.user << " " << c.body.dump() << " " << r->body;
    EXPECT_EQ(body_of(r), (core::json{{"error", "Brak uprawnień do tej bazy."}})) << c.body.dump();
  }
  // Looked at before the permitted requests below, which end two of these same sessions.
  for (long long pid : {sale.pid, human.pid, maint.pid, app.pid, background}) EXPECT_TRUE(backend_alive(pid)) << pid;

  // A form request of the allowed user ends sales on server 2.
  auto ended = seller.post_form("/kill_connection", {{"pid", " " + std::to_string(sale.pid) + " "}, {"server_id", "2"}});
  ASSERT_EQ(ended->status, 200) << ended->body;
  EXPECT_TRUE(backend_gone(sale.pid));
  // A user of every database may end hr on the default server.
  auto wide = as("wide").post_form("/kill_connection", {{"pid", std::to_string(human.pid)}});
  ASSERT_EQ(wide->status, 200) << wide->body;
  EXPECT_TRUE(backend_gone(human.pid));
}

TEST_F(ConnectionsRouteTest, RequestFieldsAndTheirAnswers) {
  Browser root = as("root");
  // Form pid 812 and JSON 812 end the same SQL Server session.
  auto form = root.post_form("/kill_connection", {{"pid", "812"}, {"server_id", "5"}});
  auto json = root.post_json("/kill_connection", {{"pid", 812}, {"server_id", 5}});
  // A fraction is cut, not rounded: 812.9 ends 812. Blanks around a server_id in text are ignored.
  auto fraction = root.post_json("/kill_connection", {{"pid", 812.9}, {"server_id", " 5 "}});
  // Goes over pointers because httplib::Result can be moved but not copied, and an initializer
  // list copies its elements.
  for (const auto* r : {&form, &json, &fraction}) {
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->status, 200) << (*r)->body;
    EXPECT_EQ(body_of(*r), (core::json{{"message", "Połączenie 812 zakończone."}, {"status", "OK"}}));
  }
  // Read after the three answers have arrived, so the server's thread has already recorded the
  // kills.
  EXPECT_EQ(killed, (std::vector<long long>{812, 812, 812}));

  struct Case {
    core::json body;
    int status;
  };
  // An absent or null pid is a missing parameter (400); text that is no number, the empty string
  // included, fails in the conversion (500). An unknown server and an unknown backend both give
  // 404 to an administrator. A body that is an array instead of an object gives 500.
  const std::vector<Case> cases = {
      {core::json::object(), 400},
      {{{"pid", nullptr}}, 400},
      {{{"pid", "abc"}}, 500},
      {{{"pid", ""}}, 500},
      {{{"pid", 5}, {"server_id", 77}}, 404},
      {{{"pid", 2147480000}, {"server_id", 2}}, 404},
      {core::json::array({1}), 500},
  };
  for (const auto& c : cases) {
    auto r = root.post_json("/kill_connection", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body.dump() << " " << r->body;
    EXPECT_TRUE(body_of(r).contains("error")) << c.body.dump();
  }
  // The message has the wording of Python's int(), quotes included.
  EXPECT_EQ(body_of(root.post_json("/kill_connection", {{"pid", "abc"}})).at("error"),
            "invalid literal for int() with base 10: 'abc'");
  EXPECT_EQ(body_of(root.post_json("/kill_connection", {{"server_id", 2}})),
            (core::json{{"error", "Brak parametru pid"}}));
  EXPECT_EQ(body_of(root.post_json("/kill_connection", {{"pid", 5}, {"server_id", 77}})),
            (core::json{{"error", "Nie znaleziono konfiguracji serwera."}}));
  EXPECT_EQ(killed.size(), 3u);
}

TEST_F(ConnectionsRouteTest, UnreachableApplicationDatabase) {
  Browser root = as("root");
  ASSERT_EQ(root.get("/api/connections_servers")->status, 200);  // the session is now cached
  const std::string real_port = config::get("PG_PORT");
  // Points new connections at a port where no PostgreSQL is expected, so they fail.
  config::set("PG_PORT", "1");
  // Connections already open in the pool would go on working despite the changed port, so they are
  // dropped.
  appdb::app_db_pool().clear();
  core::LogCapture log;
  auto listing = root.get("/connections");
  auto servers = root.get("/api/connections_servers");
  // Put back before the first assertion: a failed ASSERT leaves the test at once, and later tests
  // and the suite's cleanup would then run with the wrong port.
  config::set("PG_PORT", real_port);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 200);
  // Both endpoints answer 200 with an empty result when the application database is away; the
  // failure shows in the log alone, which is why the log is checked too.
  EXPECT_EQ(body_of(listing), core::json::object());
  EXPECT_TRUE(log.contains("Błąd pobierania połączeń: "));
  ASSERT_TRUE(servers);
  EXPECT_EQ(servers->status, 200);
  EXPECT_EQ(body_of(servers), (core::json{{"ok", true}, {"servers", core::json::array()}}));
  EXPECT_TRUE(log.contains("api_connections_servers: "));
}

}  // namespace
}  // namespace quorvane::web::connection_views
