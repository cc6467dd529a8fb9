// The plans page and the plan editor's API through the real HTTP layer, with
// a real sign-in, against the test PostgreSQL server (the application
// database, and the registered source server of the database lists).
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "appdb/installation_key.hpp"
#include "appdb/pg.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/fernet.hpp"
#include "core/json.hpp"
#include "jobs/task_status.hpp"
#include "plans/app_timezone.hpp"
#include "plans/schedule_slots.hpp"
#include "plans/scheduler.hpp"
#include "pipelines/catalogue.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_folders.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/http.hpp"
#include "web/http_server.hpp"
#include "web/session.hpp"
#include "web/plans/folder_opener.hpp"
#include "web/plans/plans_routes.hpp"
#include "web/route_table.hpp"
#include "test_scratch.hpp"

namespace quorvane::web::plan_views {
namespace {

namespace fs = std::filesystem;
using core::json;

// Treats an unset variable and an empty one alike, so callers need just one empty() check.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Starts the real server on its own thread with a new application database for each test. Requests
// go through HTTP, while the tests also read and change rows directly with sql(). Configuration,
// environment and several caches are process-wide, so the order in SetUp and TearDown matters.
class PlansRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("QUORV_TEST_PG_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    // The page's logs and reports stay out of the source tree.
    base_ = quorvane::test_support::new_program_base("qv-plans-base-");
    // Set before load_configuration(), which would otherwise work with the folder of the source
    // tree.
    setenv("QUORV_BASE_DIR", base_.c_str(), 1);
    setenv("QUORV_IGNORE_CONFIG_LOCAL", "1", 1);
    config::load_configuration();
    config::set("SERVER", env("QUORV_TEST_PG_HOST"));
    config::set("PG_PORT", env("QUORV_TEST_PG_PORT"));
    config::set("PG_ADMIN_USER", env("QUORV_TEST_PG_USER").empty() ? "postgres" : env("QUORV_TEST_PG_USER"));
    config::set("PGPASSWORD", env("QUORV_TEST_PG_PASSWORD"));
    // Ten random hex digits let several test runs use one PostgreSQL server at the same time.
    // TearDown also takes an empty name as the sign that SetUp was skipped.
    db_name_ = "qv_plans_" + core::hex_encode(core::random_bytes(5));
    {
      auto maint = appdb::app_server_maintenance_connect(5);
      // CREATE DATABASE takes no bound parameters, so the name is put into the text as a quoted
      // identifier.
      maint.exec("CREATE DATABASE " + maint.quote_identifier(db_name_));
    }
    // Changed after the database exists: from here on the connections of app_db_connect() go to
    // it, both from the tests and from the server.
    config::set("DB_NAME", db_name_);
    // Must come before the first encrypted value is stored, because the server thread decrypts the
    // registered passwords with this key.
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    appdb::create_tables_if_not_exists();
    appdb::ensure_users_columns();
    appdb::ensure_backup_plans_columns();
    appdb::ensure_repositories_columns();
    ensure_sessions_schema();
    auth::add_user("root", "Root#Pass1", "admin");
    // The empty permissions object gives clerk no right to the plans, in contrast to the
    // administrator above.
    auth::add_user("clerk", "Clerk#Pass1", "user", nlohmann::ordered_json::object());
    // The cached database lists outlive a test, and server ids start again in each new database,
    // so an old entry could answer for a different server.
    pipelines::reset_server_db_list_cache();

    // The routes are all registered before the router is mounted and the server thread starts, so
    // no request can meet a half-filled router.
    add_route_table(router_, 0, route_table().size());
    auth::register_routes(router_);
    register_routes(router_);
    set_current_router(&router_);
    server_.mount(router_, "test-secret-key");
    // listen() gives the port before run() starts on the thread, so the clients below know where
    // to connect without waiting for the thread to report it.
    port_ = server_.listen();
    thread_ = std::thread([this] { server_.run(); });
    tree_ = fs::temp_directory_path() / ("qv-plans-" + db_name_);
    fs::create_directories(tree_);
  }
  void TearDown() override {
    if (db_name_.empty()) return;
    // run() has to return before the join can, and the thread must be gone before the router, the
    // folders and the database that it uses are taken away.
    server_.stop();
    if (thread_.joinable()) thread_.join();
    set_current_router(nullptr);
    set_folder_opener(nullptr);
    repo::clear_repo_context();
    repo::detail::reset_repo_access_state();
    pipelines::reset_server_db_list_cache();
    std::error_code ec;
    fs::remove_all(tree_, ec);
    fs::remove_all(base_, ec);
    try {
      auto maint = appdb::app_server_maintenance_connect(5);
      // FORCE closes connections the application may still hold. A failure is swallowed: the
      // database has a random name, so a leftover does not disturb a later run.
      maint.exec("DROP DATABASE IF EXISTS " + maint.quote_identifier(db_name_) + " WITH (FORCE)");
    } catch (const std::exception&) {
    }
    appdb::detail::set_installation_key_for_tests(std::nullopt);
  }

  // Opens a connection for each statement, so it sees what the server has committed and leaves no
  // transaction open that could block a request.
  appdb::PgResult sql(const std::string& statement, const std::vector<appdb::PgParam>& params = {}) {
    auto conn = appdb::app_db_connect();
    return conn.exec(statement, params);
  }
  // The test PostgreSQL server registered as a source server.
  int add_pg_server(const std::string& name) {
    // The password is stored encrypted and as bytes, the form in which the application reads it
    // back when it connects to the source server.
    const auto r = sql("INSERT INTO db_servers (name, engine, host, port, username, password) VALUES "
                       "($1, 'postgres', $2, $3, $4, $5) RETURNING id",
                       {name, env("QUORV_TEST_PG_HOST"), env("QUORV_TEST_PG_PORT").empty() ? "5432" : env("QUORV_TEST_PG_PORT"),
                        env("QUORV_TEST_PG_USER").empty() ? "postgres" : env("QUORV_TEST_PG_USER"),
                        appdb::PgParam::bytes(appdb::encrypt_value(env("QUORV_TEST_PG_PASSWORD")))});
    return std::stoi(r.at(0, 0).value());
  }
  int add_repository(const std::string& name, const std::string& path) {
    const auto r = sql("INSERT INTO repositories (name, path) VALUES ($1, $2) RETURNING id", {name, path});
    return std::stoi(r.at(0, 0).value());
  }
  httplib::Headers sign_in(const std::string& user = "root", const std::string& password = "Root#Pass1") {
    httplib::Client client("127.0.0.1", port_);
    auto r = client.Post("/", httplib::Params{{"username", user}, {"password", password}});
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    // Keeps the name and value and drops the attributes: "a=b; Path=/" becomes "a=b". Without a
    // semicolon find() gives npos and the whole text is kept.
    const std::string set = r->get_header_value("Set-Cookie");
    return {{"Cookie", set.substr(0, set.find(';'))}};
  }
  // The client is new for each call and stores no cookies, so who is signed in depends on the
  // headers passed in alone.
  httplib::Result post_json(const std::string& path, const json& body, const httplib::Headers& h) {
    httplib::Client client("127.0.0.1", port_);
    return client.Post(path, h, body.dump(), "application/json");
  }
  httplib::Result post_form(const httplib::Params& form, const httplib::Headers& h) {
    httplib::Client client("127.0.0.1", port_);
    return client.Post("/plans", h, form);
  }
  // The session lives in its signed cookie: a client keeps the one it was sent last.
  static void keep_cookie(const httplib::Result& r, httplib::Headers& h) {
    const std::string set = r ? r->get_header_value("Set-Cookie") : std::string();
    // An answer without a new cookie leaves the session as it was; a failed request is treated the
    // same way.
    if (set.empty()) return;
    // The headers are a multimap, so adding without erasing would send two Cookie lines, the old
    // session among them.
    h.erase("Cookie");
    h.emplace("Cookie", set.substr(0, set.find(';')));
  }
  // A form POST answers 303 to the plans page; the page then shows its
  // notice once (the text in one of the two languages).
  void expect_notice_once(const httplib::Result& posted, httplib::Headers& h, const std::string& en,
                          const std::string& pl) {
    // A failed ASSERT in a helper leaves the helper but not the test that called it, so the test
    // goes on after a failure here.
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 303) << posted->body;
    EXPECT_EQ(posted->get_header_value("Location"), "/plans");
    keep_cookie(posted, h);
    expect_page_notice(h, en, pl);
  }
  // The notice travels in the session cookie. The page's answer carries a cookie without it, and
  // that one has to be sent with the second request; with the old cookie the notice would be shown
  // again and the check for "once" would fail.
  void expect_page_notice(httplib::Headers& h, const std::string& en, const std::string& pl) {
    httplib::Client client("127.0.0.1", port_);
    auto page = client.Get("/plans", h);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    EXPECT_TRUE(page->body.find(en) != std::string::npos || page->body.find(pl) != std::string::npos) << en;
    keep_cookie(page, h);
    auto again = client.Get("/plans", h);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->body.find(en) == std::string::npos && again->body.find(pl) == std::string::npos)
        << "shown twice: " << en;
  }
  // The body is parsed for error answers too, so a test can pass 404 and compare the error object
  // that comes back.
  json get_plan(std::int64_t id, const httplib::Headers& h, int status = 200) {
    httplib::Client client("127.0.0.1", port_);
    auto r = client.Get("/api/plans/" + std::to_string(id), h);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, status) << r->body;
    return json::parse(r->body);
  }

  std::string db_name_;
  fs::path base_;
  // Declared before `server_` and `thread_`, so it is destroyed after them; the server handles its
  // requests with this router.
  Router router_;
  HttpServer server_{ServerOptions{}};
  std::thread thread_;
  int port_ = 0;
  fs::path tree_;
};

// Without a session the API answers 401 in JSON while the page redirects. With a session but
// without the plans right it is 403 for the API and a redirect to the dashboard for the page.
TEST_F(PlansRoutesTest, AccessChecksComeFirst) {
  httplib::Client client("127.0.0.1", port_);
  // The bodies are empty objects, which a signed-in user would get refused as bad data. A 401 here
  // therefore shows that the session is checked before the body.
  for (const auto& path : {"/api/plans/create", "/api/plans/databases", "/api/plans/backup_points"}) {
    auto r = client.Post(path, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << path;
    EXPECT_EQ(json::parse(r->body), (json{{"error", "Brak autoryzacji"}}));
  }
  auto page = client.Get("/plans");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 302);

  const auto clerk = sign_in("clerk", "Clerk#Pass1");
  auto refused = post_json("/api/plans/create", json{{"name", "P"}}, clerk);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(json::parse(refused->body), (json{{"error", "Brak uprawnień"}}));
  auto page_refused = client.Get("/plans", clerk);
  ASSERT_TRUE(page_refused);
  EXPECT_EQ(page_refused->status, 302);
  EXPECT_NE(page_refused->get_header_value("Location").find("/dashboard"), std::string::npos);
  // The refused request must also have left the table empty; the status alone would not show that.
  EXPECT_EQ(sql("SELECT count(*) FROM backup_plans").at(0, 0), "0");
}

TEST_F(PlansRoutesTest, CreateReadAndUpdateAPlan) {
  const int server = add_pg_server("Prod");
  const int repo = add_repository("local", tree_.string());
  const auto h = sign_in();
  // Leaves out the scope, the retention and the report flags on purpose, so the row shows the
  // defaults, such as 30 days. The blanks around the name must not be stored.
  const json body = {{"name", " P "},         {"servers", {server}},       {"repositories", {repo}},
                     {"schedule", "weekly"}, {"schedule_time", "23:45"}, {"schedule_weekday", 4}};
  auto created = post_json("/api/plans/create", body, h);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  const json answer = json::parse(created->body);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["message"], "Plan utworzony pomyślnie");
  const std::int64_t id = answer["plan_id"].get<std::int64_t>();
  const auto row = sql("SELECT name, schedule_cron, retention_days, servers_json, enabled FROM backup_plans WHERE id=$1",
                       {static_cast<long long>(id)});
  ASSERT_EQ(row.rows(), 1u);
  EXPECT_EQ(row.at(0, 0), "P");
  // Time and weekday are folded into cron order, minute first: 23:45 on weekday 4 becomes "45 23 *
  // * 4". Reading the plan back has to take that text apart into the same two fields.
  EXPECT_EQ(row.at(0, 1), "45 23 * * 4");
  EXPECT_EQ(row.at(0, 2), "30");
  EXPECT_EQ(row.at(0, 3), "[" + std::to_string(server) + "]");

  json plan = get_plan(id, h)["plan"];
  EXPECT_EQ(plan["schedule"], "weekly");
  EXPECT_EQ(plan["schedule_time"], "23:45");
  EXPECT_EQ(plan["schedule_weekday"], 4);
  EXPECT_EQ(plan["send_email_report"], true);
  EXPECT_EQ(plan["enabled"], true);

  // A second identical body is a second plan.
  auto again = post_json("/api/plans/create", body, h);
  ASSERT_TRUE(again);
  EXPECT_NE(json::parse(again->body)["plan_id"], id);

  // Disabled by the page, then edited with a minimal body: defaults, still disabled.
  ASSERT_EQ(post_form({{"form_type", "toggle_plan"}, {"plan_id", std::to_string(id)}}, h)->status, 303);
  // Plants a run time and a slot key that the editor does not send, so it can be seen below that
  // an edit leaves both alone. Losing the slot key could let the scheduler start the plan again
  // for a slot it has had.
  sql("UPDATE backup_plans SET last_run_at='2026-12-01 02:00:00', schedule_slot_key='k1' WHERE id=$1",
      {static_cast<long long>(id)});
  httplib::Client client("127.0.0.1", port_);
  // The body asks for enabled = true, yet the plan must stay disabled: the switch belongs to the
  // page's toggle, and an edit does not turn a plan on.
  auto put = client.Put("/api/plans/" + std::to_string(id), h,
                        json{{"name", "Q"}, {"servers", {server}}, {"repositories", {repo}}, {"enabled", true}}.dump(),
                        "application/json");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  EXPECT_EQ(json::parse(put->body), (json{{"ok", true}, {"message", "Plan zaktualizowany pomyślnie"}}));
  plan = get_plan(id, h)["plan"];
  EXPECT_EQ(plan["name"], "Q");
  EXPECT_EQ(plan["schedule"], "manual");
  EXPECT_EQ(plan["schedule_time"], "02:00");
  EXPECT_EQ(plan["db_scope"], "all");
  EXPECT_EQ(plan["retention_config"], (json{{"type", "days"}, {"value", 30}}));
  EXPECT_EQ(plan["send_email_report"], true);
  EXPECT_EQ(plan["send_gotify_report"], false);
  EXPECT_EQ(plan["plan_mode"], "backup");
  EXPECT_EQ(plan["enabled"], false);
  const auto kept = sql("SELECT schedule_cron, last_run_at, schedule_slot_key FROM backup_plans WHERE id=$1",
                        {static_cast<long long>(id)});
  // The edit names no schedule, so the weekly one becomes manual and its cron text must be cleared
  // to NULL, not left behind.
  EXPECT_FALSE(kept.at(0, 0).has_value());
  EXPECT_EQ(kept.at(0, 1), "2026-12-01 02:00:00");
  EXPECT_EQ(kept.at(0, 2), "k1");

  // A plan id without a row.
  auto missing = client.Put("/api/plans/999999", h, json{{"name", "Q"}, {"servers", {server}}, {"repositories", {repo}}}.dump(),
                            "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(json::parse(missing->body), (json{{"error", "Plan nie istnieje"}}));
  // Reading and updating a missing plan word their errors differently, so the two texts are
  // compared separately.
  EXPECT_EQ(get_plan(999999, h, 404), (json{{"error", "Plan nie znaleziony"}}));
}

// Covers a refusal at each level: the web layer (content type, broken JSON), the checks on the
// fields, and the database, where an unregistered server ends as a 500. The count at the end shows
// that none of them left a row.
TEST_F(PlansRoutesTest, RefusedBodiesStoreNothing) {
  const int server = add_pg_server("Prod");
  const int repo = add_repository("local", tree_.string());
  const auto h = sign_in();
  struct Case {
    std::string body;
    std::string content_type;
    int status;
    std::string error_prefix;  // empty: the web layer's own page
  };
  // A piece of JSON that starts inside the servers array: for server 3 and repository 2 it reads
  // `3], "repositories": [2]`. The bodies below open the array before it and close the object
  // after it.
  const std::string ids = std::to_string(server) + "], \"repositories\": [" + std::to_string(repo) + "]";
  const std::vector<Case> cases = {
      {"{}", "application/json", 400, "Brak danych"},
      {R"({"name": "P"})", "application/json", 400, "Wybierz co najmniej jeden serwer"},
      {R"({"name": 5, "servers": [)" + ids + "}", "application/json", 400, "Nieprawidłowe dane planu: name"},
      {R"({"name": "P", "servers": 7, "repositories": [1]})", "application/json", 400, "Nieprawidłowe dane planu: servers"},
      {R"({"name": "P", "schedule": "daily", "schedule_time": "25:70", "servers": [)" + ids + "}", "application/json", 400,
       "Nieprawidłowa godzina harmonogramu (GG:MM)"},
      {R"({"name": "P", "servers": [987654], "repositories": [1]})", "application/json", 500, "Błąd tworzenia planu: "},
      {R"({"name": "P"})", "text/plain", 415, ""},
      {R"({"name": )", "application/json", 400, ""},
  };
  httplib::Client client("127.0.0.1", port_);
  for (const auto& c : cases) {
    auto r = client.Post("/api/plans/create", h, c.body, c.content_type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    if (!c.error_prefix.empty()) {
      const json answer = json::parse(r->body);
      // rfind() with position 0 can match at the start alone, so this is a test for a prefix; what
      // follows the prefix in a database error is left open.
      EXPECT_EQ(answer["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << r->body;
    }
  }
  auto get = client.Get("/api/plans/create", h);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(sql("SELECT count(*) FROM backup_plans").at(0, 0), "0");
}

TEST_F(PlansRoutesTest, RestrictedUsersAndRefusedUpdates) {
  const int allowed = add_pg_server("Allowed");
  const int other = add_pg_server("Other");
  const int repo = add_repository("local", tree_.string());
  // Has the plans right but may use one of the two servers, so a refusal for the other cannot come
  // from a missing plans right.
  auth::add_user("planner", "Planner#Pass1", "user",
                 nlohmann::ordered_json{{"can_plans", true}, {"allowed_servers", {allowed}}});
  const auto planner = sign_in("planner", "Planner#Pass1");
  auto own = post_json("/api/plans/create", json{{"name", "mine"}, {"servers", {allowed}}, {"repositories", {repo}}}, planner);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->status, 200) << own->body;
  const std::int64_t id = json::parse(own->body)["plan_id"].get<std::int64_t>();
  // One permitted server does not carry the other: the request is refused as a whole and no
  // smaller plan is stored.
  auto foreign = post_json("/api/plans/create",
                           json{{"name", "theirs"}, {"servers", {allowed, other}}, {"repositories", {repo}}}, planner);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(json::parse(foreign->body), (json{{"error", "Brak uprawnień do wybranego serwera."}}));
  // The source server is allowed and the test target is not. The 403 below shows that targets are
  // held to the same server list as sources.
  const json target_body = {{"name", "verify"},
                            {"servers", {allowed}},
                            {"repositories", {repo}},
                            {"plan_mode", "test_restore"},
                            {"schedule", "daily"},
                            {"test_target_servers", {{"postgres", other}}}};
  httplib::Client client("127.0.0.1", port_);
  auto target = client.Put("/api/plans/" + std::to_string(id), planner, target_body.dump(), "application/json");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->status, 403);
  // An administrator may name any server; the table still refuses an unregistered one.
  const auto root = sign_in();
  auto admin = client.Put("/api/plans/" + std::to_string(id), root, target_body.dump(), "application/json");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->status, 200) << admin->body;
  EXPECT_EQ(get_plan(id, root)["plan"]["test_target_servers"], (json{{"postgres", other}}));
  // Passes the permission check, since an administrator may name any server, and then fails in the
  // database.
  auto broken = client.Put("/api/plans/" + std::to_string(id), root,
                           json{{"name", "x"}, {"servers", {987654}}, {"repositories", {repo}}}.dump(), "application/json");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);
  EXPECT_EQ(json::parse(broken->body)["error"].get<std::string>().rfind("Błąd aktualizacji planu: ", 0), 0u);
  // The failed update must not have been applied in part: the name is still the one from the last
  // edit that worked.
  EXPECT_EQ(get_plan(id, root)["plan"]["name"], "verify");
  EXPECT_EQ(sql("SELECT count(*) FROM backup_plans").at(0, 0), "1");
}

TEST_F(PlansRoutesTest, ReadOfARowWithOnlyAName) {
  const auto id = sql("INSERT INTO backup_plans (name) VALUES ('bare') RETURNING id").at(0, 0).value();
  // The insert above fills these columns from the table's defaults, so they are set to NULL by
  // hand. The values in the answer then have to come from the reading code.
  sql("UPDATE backup_plans SET retention_days=NULL, schedule_type=NULL, send_email_report=NULL, send_gotify_report=NULL, "
      "include_roles_backup=NULL, enabled=NULL, plan_mode=NULL, test_db_suffix=NULL, test_cleanup=NULL, "
      "test_backup_selection=NULL WHERE id=$1",
      {id});
  const json answer = get_plan(std::stoll(id), sign_in());
  EXPECT_EQ(answer["ok"], true);
  // The whole object is compared, so a field added to or dropped from the answer fails here as
  // well as a changed default.
  const json expected = json::parse(R"({
    "id": )" + id + R"(, "name": "bare", "servers": [], "repositories": [], "db_scope": "all", "databases": [],
    "schedule": "manual", "schedule_time": "02:00", "schedule_weekday": 0, "schedule_day": 1,
    "retention": "simple", "retention_config": {"type": "days", "value": 30},
    "send_email_report": true, "send_gotify_report": false, "include_roles_backup": false, "enabled": true,
    "plan_mode": "backup", "test_target_server_id": null, "test_target_servers": {}, "test_db_suffix": "_test",
    "test_cleanup": true, "test_backup_selection": "latest", "test_backup_point": null})");
  EXPECT_EQ(answer["plan"], expected);
}

TEST_F(PlansRoutesTest, PageFormsAddToggleAndDelete) {
  // Not const: each notice check replaces the cookie in these headers, and later posts have to use
  // the latest one.
  auto h = sign_in();
  auto added = post_form({{"form_type", "add_plan"}, {"name", "  Quick  "}}, h);
  expect_notice_once(added, h, "Plan added.", "Plan został dodany.");
  {
    // Reloading the page that follows adds nothing: one plan, listed.
    httplib::Client client("127.0.0.1", port_);
    auto page = client.Get("/plans", h);
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("Quick"), std::string::npos);
    EXPECT_EQ(sql("SELECT count(*) FROM backup_plans WHERE name='Quick'").at(0, 0), "1");
  }
  auto row = sql("SELECT id, server_id, repository_id, databases_json, schedule_cron, retention_days, "
                 "send_email_report, schedule_type, enabled FROM backup_plans WHERE name='Quick'");
  ASSERT_EQ(row.rows(), 1u);
  const std::string id = row.at(0, 0).value();
  // The form sent no server and no repository; they are stored as NULL, not as 0, which would name
  // a row that does not exist.
  EXPECT_FALSE(row.at(0, 1).has_value());
  EXPECT_FALSE(row.at(0, 2).has_value());
  EXPECT_EQ(row.at(0, 3), "[]");
  EXPECT_FALSE(row.at(0, 4).has_value());
  EXPECT_EQ(row.at(0, 5), "30");
  EXPECT_EQ(row.at(0, 6), "t");
  EXPECT_EQ(row.at(0, 7), "manual");
  EXPECT_EQ(row.at(0, 8), "t");

  struct AddCase {
    httplib::Params form;
    std::string databases, retention, email;
  };
  // Shows how the form's text is read. "1" for databases_all wins over the JSON list, but "true"
  // does not count. The days are trimmed (" 14 " gives 14), "abc" falls back to 30 and "-5" is
  // stored unchanged. "On" is accepted in any case, but " on" with a blank is not.
  const std::vector<AddCase> adds = {
      {{{"databases_all", "1"}, {"databases_json", "[\"1:x\"]"}, {"retention_days", " 14 "}, {"send_email_report", "On"}},
       "all", "14", "t"},
      {{{"databases_all", "true"}, {"databases_json", " [\"1:x\"] "}, {"retention_days", "abc"}, {"send_email_report", " on"}},
       "[\"1:x\"]", "30", "f"},
      {{{"retention_days", "-5"}, {"send_email_report", "false"}}, "[]", "-5", "f"},
  };
  for (std::size_t i = 0; i < adds.size(); ++i) {
    httplib::Params form = adds[i].form;
    form.emplace("form_type", "add_plan");
    form.emplace("name", "case" + std::to_string(i));
    ASSERT_EQ(post_form(form, h)->status, 303);
    const auto r = sql("SELECT databases_json, retention_days, send_email_report FROM backup_plans WHERE name=$1",
                       {"case" + std::to_string(i)});
    ASSERT_EQ(r.rows(), 1u);
    EXPECT_EQ(r.at(0, 0), adds[i].databases) << i;
    EXPECT_EQ(r.at(0, 1), adds[i].retention) << i;
    EXPECT_EQ(r.at(0, 2), adds[i].email) << i;
  }

  // A toggle flips the stored flag each time; NULL counts as enabled.
  sql("UPDATE backup_plans SET enabled=NULL WHERE id=$1", {id});
  // The flag was just set to NULL, which counts as enabled, so the first toggle must store false;
  // flipping NULL in SQL would give NULL again.
  auto toggled = post_form({{"form_type", "toggle_plan"}, {"plan_id", id}}, h);
  expect_notice_once(toggled, h, "Plan disabled.", "Plan został wyłączony.");
  EXPECT_EQ(sql("SELECT enabled FROM backup_plans WHERE id=$1", {id}).at(0, 0), "f");
  expect_notice_once(post_form({{"form_type", "toggle_plan"}, {"plan_id", id}}, h), h, "Plan enabled.",
                     "Plan został włączony.");
  EXPECT_EQ(sql("SELECT enabled FROM backup_plans WHERE id=$1", {id}).at(0, 0), "t");
  expect_notice_once(post_form({{"form_type", "toggle_plan"}, {"plan_id", "999999"}}, h), h,
                     "The plan was not found.", "Nie znaleziono planu.");

  // No action without a plan id or with another form type.
  for (const httplib::Params& form : std::vector<httplib::Params>{
           {{"form_type", "delete_plan"}}, {{"form_type", "delete_plan"}, {"plan_id", ""}}, {{"form_type", "other"}, {"plan_id", id}}, {}})
    EXPECT_EQ(post_form(form, h)->status, 303);
  // Quick and the three case plans: the posts just sent, one of which named a real plan with an
  // unknown form type, changed nothing.
  EXPECT_EQ(sql("SELECT count(*) FROM backup_plans").at(0, 0), "4");

  auto deleted = post_form({{"form_type", "delete_plan"}, {"plan_id", id}}, h);
  expect_notice_once(deleted, h, "Plan deleted.", "Plan został usunięty.");
  EXPECT_EQ(sql("SELECT count(*) FROM backup_plans WHERE id=$1", {id}).at(0, 0), "0");

  // A server id that is no number is refused with the plans page's error and adds nothing.
  auto bad = post_form({{"form_type", "add_plan"}, {"name", "bad"}, {"server_id", "x"}}, h);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // The error text names the field at fault, so the user can tell which entry of the form was
  // refused.
  EXPECT_NE(bad->body.find("Nieprawidłowe dane planu: server_id"), std::string::npos);
  EXPECT_EQ(sql("SELECT count(*) FROM backup_plans WHERE name='bad'").at(0, 0), "0");
}

// The add form's cron text sets the schedule by the editor's rules: a
// repeating text starts at its next slot, a fixed time is a daily plan, and a
// text that could not run is refused and adds nothing.
TEST_F(PlansRoutesTest, AddFormCronSetsTheScheduleAndRunsAtTheNextSlot) {
  auto h = sign_in();
  ASSERT_EQ(post_form({{"form_type", "add_plan"}, {"name", "quarter"}, {"schedule_cron", " */15 * * * * "}}, h)->status,
            303);
  ASSERT_EQ(post_form({{"form_type", "add_plan"}, {"name", "nightly"}, {"schedule_cron", "30 2 * * *"}}, h)->status, 303);
  // "30 2 * * *" is one fixed time a day, so it is stored as a daily plan. No slot is marked for
  // it, unlike for the repeating text checked further down.
  const auto nightly = sql("SELECT schedule_type, schedule_cron, schedule_slot_key FROM backup_plans WHERE name='nightly'");
  ASSERT_EQ(nightly.rows(), 1u);
  EXPECT_EQ(nightly.at(0, 0), "daily");
  EXPECT_EQ(nightly.at(0, 1), "30 2 * * *");
  EXPECT_FALSE(nightly.at(0, 2).has_value());

  // The first text has five fields but a minute of 99, the second has four fields. Each gets its
  // own message.
  const struct {
    const char* cron;
    const char* refusal;
  } refused[] = {{"99 * * * *", "Nieprawidłowa godzina harmonogramu (GG:MM)"},
                 {"0 2 * *", "Nieprawidłowy harmonogram cron"}};
  for (const auto& r : refused) {
    auto bad = post_form({{"form_type", "add_plan"}, {"name", "wrong"}, {"schedule_cron", r.cron}}, h);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << r.cron;
    EXPECT_NE(bad->body.find(r.refusal), std::string::npos) << r.cron;
    // The status alone does not rule out a page that shows the error and the success notice
    // together.
    EXPECT_EQ(bad->body.find("Plan added."), std::string::npos) << r.cron;
  }
  EXPECT_EQ(sql("SELECT count(*) FROM backup_plans WHERE name='wrong'").at(0, 0), "0");

  const auto row = sql("SELECT id, schedule_type, schedule_cron, schedule_slot_key FROM backup_plans WHERE name='quarter'");
  ASSERT_EQ(row.rows(), 1u);
  const int id = std::stoi(row.at(0, 0).value());
  EXPECT_EQ(row.at(0, 1), "cron");
  EXPECT_EQ(row.at(0, 2), "*/15 * * * *");
  // The quarter hour just past is taken: the plan waits for the next one.
  // "cron:YYYY-MM-DDTHH:MM" read field by field (date::parse trips GCC 12's
  // -Wmaybe-uninitialized at -O2).
  const auto slot_of = [](const std::string& key) -> std::optional<date::local_seconds> {
    int y = 0, mo = 0, d = 0, hh = 0, mi = 0, used = 0;
    // %n stores how many characters were read and is not counted in the result, so a full match
    // returns 5. Comparing it with the length refuses trailing text: "cron:2026-03-01T10:15" has
    // 21 characters and all must be used.
    if (std::sscanf(key.c_str(), "cron:%d-%d-%dT%d:%d%n", &y, &mo, &d, &hh, &mi, &used) != 5 ||
        static_cast<std::size_t>(used) != key.size())
      return std::nullopt;
    const date::year_month_day day{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                   date::day{static_cast<unsigned>(d)}};
    // sscanf takes any numbers, so an impossible date such as 30 February is turned away here.
    if (!day.ok()) return std::nullopt;
    return date::local_days{day} + std::chrono::hours{hh} + std::chrono::minutes{mi};
  };
  // A NULL key becomes an empty string, which slot_of() refuses, so a missing mark fails the
  // assertion below instead of throwing.
  const std::string key = row.at(0, 3).value_or("");
  const auto parsed_slot = slot_of(key);
  ASSERT_TRUE(parsed_slot) << key;
  const date::local_seconds slot = *parsed_slot;
  // Minutes are counted from a midnight, and a day has 1440 of them, a multiple of 15. The
  // remainder is therefore 0 exactly when the slot falls on a quarter hour.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::minutes>(slot.time_since_epoch()).count() % 15, 0) << key;

  // The plan editor's typed text starts at its next slot too: on creation,
  // and when an edit changes the text.
  const int server = add_pg_server("Cron");
  const int repo = add_repository("local", tree_.string());
  auto created = post_json("/api/plans/create",
                           json{{"name", "editor"}, {"servers", {server}}, {"repositories", {repo}},
                                {"schedule", "cron"}, {"schedule_cron", "*/15 * * * *"}},
                           h);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  const long long editor_id = json::parse(created->body)["plan_id"].get<long long>();
  // Reads the row anew on each call, so the same lambda shows the key after the creation and after
  // the edit.
  const auto editor_key = [&] {
    return sql("SELECT schedule_slot_key FROM backup_plans WHERE id=$1", {editor_id}).at(0, 0).value_or("");
  };
  EXPECT_TRUE(slot_of(editor_key())) << editor_key();
  // Cleared so that the key found after the edit must have been written by the edit and cannot be
  // left from the creation.
  sql("UPDATE backup_plans SET schedule_slot_key=NULL WHERE id=$1", {editor_id});
  httplib::Client client("127.0.0.1", port_);
  auto put = client.Put("/api/plans/" + std::to_string(editor_id), h,
                        json{{"name", "editor"}, {"servers", {server}}, {"repositories", {repo}}, {"schedule", "cron"},
                             {"schedule_cron", "*/5 * * * *"}}
                            .dump(),
                        "application/json");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  const auto edited = slot_of(editor_key());
  ASSERT_TRUE(edited) << editor_key();
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::minutes>(edited->time_since_epoch()).count() % 5, 0);
  // The list shows when each runs next.
  auto page = client.Get("/plans", h);
  ASSERT_TRUE(page);
  // The page's markup is followed by the first two digits of a year, enough to show that a date
  // stands there without fixing which one.
  EXPECT_NE(page->body.find("plan-next-run\">20"), std::string::npos);

  std::vector<int> started;
  quorvane::plans::SchedulerServices services;
  services.active_jobs_count = [] { return 0; };
  services.max_concurrent_jobs = [] { return 10; };
  services.is_plan_running = [](int) { return false; };
  services.execute_plan = [&](int plan_id, const std::string&) {
    started.push_back(plan_id);
    return true;
  };
  core::ManualClock clock;
  quorvane::plans::PlanScheduler scheduler(clock, services);
  // Sets the clock to a moment counted from the stored slot, runs one scheduler cycle and says
  // whether this plan was started exactly once. The slot is local time, so it goes through the
  // application's time zone to become the clock's system time.
  const auto at = [&](std::chrono::seconds after_slot) {
    const auto local = date::local_time<std::chrono::microseconds>(slot + after_slot);
    clock.set(quorvane::plans::zoned_from_local(quorvane::plans::get_app_tz(), local).get_sys_time());
    started.clear();
    EXPECT_TRUE(scheduler.run_cycle());
    // Other plans of this test may be due in the same cycle, so only the starts of `id` are
    // counted.
    return std::count(started.begin(), started.end(), id) == 1;
  };
  // With a stored slot of 10:15 this is 10:29:59, still inside the slot that is taken; one second
  // later, at 10:30, the plan is due.
  EXPECT_FALSE(at(std::chrono::seconds(14 * 60 + 59)));
  EXPECT_TRUE(at(std::chrono::minutes(15)));
  EXPECT_TRUE(at(std::chrono::minutes(16)));  // the fake start claims nothing
  // Does what a real start would have done and takes the 10:30 slot. At 10:44 the plan must then
  // rest, and at 10:45 it is due again.
  sql("UPDATE backup_plans SET schedule_slot_key=$1 WHERE id=$2",
      {quorvane::plans::schedule_slot_key("cron", slot + std::chrono::minutes(15)), id});
  EXPECT_FALSE(at(std::chrono::minutes(29)));
  EXPECT_TRUE(at(std::chrono::minutes(30)));
}

TEST_F(PlansRoutesTest, PageListsTestRestorePlansFirstWithDisplayFields) {
  const int server = add_pg_server("Prod");
  const int repo = add_repository("local", tree_.string());
  // The names are chosen against the alphabet: b-plan sorts before z-verify, so the test-restore
  // plan can come first only because of its mode. Server 99 is not registered, and the page has to
  // show its number in place of a name.
  sql("INSERT INTO backup_plans (name, servers_json, repositories_json, schedule_type, schedule_cron, "
      "retention_config_json, plan_mode) VALUES ('b-plan', $1, $2, 'daily', '30 2 * * *', "
      "'{\"type\": \"gfs\", \"config\": {}}', 'backup'), ('z-verify', '[]', '[]', 'manual', NULL, NULL, 'test_restore')",
      {"[" + std::to_string(server) + ", 99]", "[" + std::to_string(repo) + "]"});
  // Stored in UTC. With the zone set below, 02:00 in December is shown as 03:00 CET.
  sql("UPDATE backup_plans SET last_run_at='2026-12-01 02:00:00' WHERE name='b-plan'");
  appdb::set_setting("app", "timezone", "Europe/Warsaw");
  httplib::Client client("127.0.0.1", port_);
  auto page = client.Get("/plans", sign_in());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  const std::string& html = page->body;
  EXPECT_LT(html.find("z-verify"), html.find("b-plan"));
  // The running task's status is shown above the list.
  jobs::task_status().update(json{{"running", true}, {"message", "🔄 Kopia w toku"}, {"progress", 42}});
  auto busy = client.Get("/plans", sign_in());
  // Reset before the assertions, because a failed ASSERT would leave the test and hand a running
  // task to the ones that follow.
  jobs::task_status().reset();
  ASSERT_TRUE(busy);
  EXPECT_NE(busy->body.find("🔄 Kopia w toku"), std::string::npos);
  EXPECT_NE(busy->body.find("42%"), std::string::npos);
  // Looks at the page fetched before the status was set: with no task running the block must be
  // absent, not merely empty.
  EXPECT_EQ(html.find("planTaskStatus"), std::string::npos);

  // A plan of the simple add form shows its single server by name.
  const auto quick_session = sign_in();
  ASSERT_EQ(post_form({{"form_type", "add_plan"}, {"name", "quick"}, {"server_id", std::to_string(server)}},
                      quick_session)->status, 303);
  httplib::Client quick_client("127.0.0.1", port_);
  auto quick = quick_client.Get("/plans", quick_session);
  ASSERT_TRUE(quick);
  // Cuts the text from the plan's name to the end of its table row. The server's name also stands
  // in the row of b-plan, so a search of the whole page would prove nothing.
  const std::size_t at = quick->body.find(">quick<");
  ASSERT_NE(at, std::string::npos);
  const std::string row = quick->body.substr(at, quick->body.find("</tr>", at) - at);
  EXPECT_NE(row.find("Prod"), std::string::npos);
  // The retention text comes from a plan whose "gfs" config is an empty object, so the 7, 12 and 3
  // are defaults filled in for the display.
  for (const std::string& text : std::vector<std::string>{"Prod", "Serwer 99", "02:30", "7 dziennych, 12 miesięcznych, 3 rocznych", tree_.string(),
                                                      "2026-12-01 03:00 CET", "Europe/Warsaw"})
    EXPECT_NE(html.find(text), std::string::npos) << text;
}

TEST_F(PlansRoutesTest, DatabaseListOfChosenServers) {
  const int server = add_pg_server("Prod");
  // The application database is never offered; a source database of its own is.
  const std::string source = db_name_ + "_src";
  {
    auto maint = appdb::app_server_maintenance_connect(5);
    maint.exec("CREATE DATABASE " + maint.quote_identifier(source));
  }
  // A guard, because a failed ASSERT returns from the test at once and the source database would
  // stay on the server. The exception is caught since one that leaves a destructor ends the
  // program.
  struct DropSource {
    std::string name;
    ~DropSource() {
      try {
        auto maint = appdb::app_server_maintenance_connect(5);
        maint.exec("DROP DATABASE IF EXISTS " + maint.quote_identifier(name) + " WITH (FORCE)");
      } catch (const std::exception&) {
      }
    }
  } drop{source};
  const auto h = sign_in();
  // The same server as a number and as text, an id that is no number, and one that is not
  // registered. None of them may make the whole request fail.
  auto r = post_json("/api/plans/databases", json{{"server_ids", {server, std::to_string(server), "abc", 987654}}}, h);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const json answer = json::parse(r->body);
  const std::string key = std::to_string(server);
  ASSERT_TRUE(answer["databases_by_server"].contains(key)) << r->body;
  EXPECT_EQ(answer["databases_by_server"]["abc"], json::array());
  EXPECT_EQ(answer["databases_by_server"]["987654"], json::array());
  // Four ids give three keys, since JSON object keys are text and the two spellings of the real
  // server fall together.
  EXPECT_EQ(answer["databases_by_server"].size(), 3u);
  // In the flat list each entry repeats the id in the type it was sent in, so the source database
  // appears once with a number and once with text. JSON values of different types never compare
  // equal, which keeps the two counts apart.
  int as_number = 0, as_text = 0;
  for (const auto& entry : answer["databases"])
    if (entry["name"] == source) {
      if (entry["server_id"] == server) ++as_number;
      if (entry["server_id"] == key) ++as_text;
    }
  EXPECT_EQ(as_number, 1) << r->body;
  EXPECT_EQ(as_text, 1);

  struct Case {
    std::string body, content_type;
    int status;
  };
  httplib::Client client("127.0.0.1", port_);
  // A missing list is an error, but an empty one is a valid question with an empty answer. A body
  // that is an array instead of an object ends as a 500.
  for (const auto& c : std::vector<Case>{{"{}", "application/json", 400},
                                         {R"({"server_ids": []})", "application/json", 200},
                                         {R"({"server_ids": [1]})", "text/plain", 415},
                                         {"[1]", "application/json", 500}}) {
    auto res = client.Post("/api/plans/databases", h, c.body, c.content_type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body;
  }
}

TEST_F(PlansRoutesTest, BackupPointsAreTheNewestThreeHundred) {
  const int server = add_pg_server("Prod");
  const int repo = add_repository("local", tree_.string());
  // The layout the application looks for in a local repository: the server's folder, then the
  // database's.
  const fs::path folder = tree_ / ("server_" + std::to_string(server)) / "shop";
  fs::create_directories(folder);
  // 301 distinct seconds, one of them twice (in another extension), plus names without a date.
  for (int i = 0; i < 301; ++i) {
    char name[64];
    // Day and hour together run through i, so each name is a different time. The last one, i =
    // 300, gives day 1 + 12 = 13, hour 12, minute 0 and second 300 % 7 = 6, the newest point
    // expected below.
    std::snprintf(name, sizeof name, "shop_2026-11-%02d_%02d-%02d-%02d.ozk", 1 + i / 24, i % 24, i % 60, i % 7);
    std::ofstream(folder / name) << "x";
  }
  // The same moment as i = 0 in another extension, which must not count as a further point.
  std::ofstream(folder / "shop_2026-11-01_00-00-00.sql.gz") << "x";
  std::ofstream(folder / "readme.ozk") << "x";
  // Would be the newest of all if its extension were accepted, so the check of the first point
  // also shows that it was ignored.
  std::ofstream(folder / "shop_2026-12-31_23-59-59.txt") << "x";

  const auto h = sign_in();
  // The scope has blanks and a capital and is still read as "selected". Of the databases the first
  // is usable; the others have a server that is no number, no colon, a wrong type and a blank
  // name, and are passed over.
  const json body = {{"servers", {server}},
                     {"repositories", {repo}},
                     {"db_scope", " Selected "},
                     {"databases", {std::to_string(server) + ":shop", "x:shop", "nocolon", 5, std::to_string(server) + ":  "}}};
  auto r = post_json("/api/plans/backup_points", body, h);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const json points = json::parse(r->body)["points"];
  ASSERT_EQ(points.size(), 300u);
  EXPECT_EQ(points[0]["value"], "2026-11-13T12:00:06");
  EXPECT_EQ(points[0]["label"], "2026-11-13 12:00:06");
  // The values have a fixed width with the year first, so comparing them as text compares the
  // times. Strictly greater also rules out duplicates.
  for (std::size_t i = 1; i < points.size(); ++i)
    EXPECT_GT(points[i - 1]["value"].get<std::string>(), points[i]["value"].get<std::string>());
  // The oldest point is the one left out.
  for (const auto& p : points) EXPECT_NE(p["value"], "2026-11-01T00:00:00");

  // An entry's name is read as the plan's run reads it, blanks and all: a
  // padded spelling is another database, with no backups here.
  json padded = body;
  padded["databases"] = {std::to_string(server) + ": shop "};
  r = post_json("/api/plans/backup_points", padded, h);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(json::parse(r->body)["points"].empty()) << r->body;

  // No server is named, so there is nowhere to look: the answer is an empty list and not an error.
  auto none = post_json("/api/plans/backup_points", json{{"repositories", {repo}}}, h);
  ASSERT_TRUE(none);
  EXPECT_EQ(json::parse(none->body), (json{{"points", json::array()}}));
}

TEST_F(PlansRoutesTest, BackupPointsOfAnS3Repository) {
  if (env("QUORV_TEST_S3_ENDPOINT").empty() || env("QUORV_TEST_S3_BUCKET").empty())
    GTEST_SKIP() << "QUORV_TEST_S3_* not set";
  const int server = add_pg_server("Prod");
  // The database's random name serves as prefix and keeps test runs that share a bucket apart. The
  // slashes around it are deliberate: the keys are built from the configuration as the application
  // reads it back.
  const json config = {{"endpoint", env("QUORV_TEST_S3_ENDPOINT")},
                       {"bucket", env("QUORV_TEST_S3_BUCKET")},
                       {"prefix", "/" + db_name_ + "/"},
                       {"region", env("QUORV_TEST_S3_REGION")}};
  const std::string access = env("QUORV_TEST_S3_ACCESS_KEY"), secret = env("QUORV_TEST_S3_SECRET_KEY");
  const int repo = std::stoi(sql("INSERT INTO repositories (name, path, storage_type, config_json, username, password) "
                                 "VALUES ('s3', '', 's3', $1, $2, $3) RETURNING id",
                                 {config.dump(), access, appdb::PgParam::bytes(appdb::encrypt_value(secret))})
                                 .at(0, 0)
                                 .value());
  const auto cfg = repo::get_repository_s3_config(repo::RecordId(repo));
  ASSERT_TRUE(cfg);
  // Takes the folder name from the application's own function, so the objects are stored where the
  // request will look for them.
  const std::string folder = repo::get_server_folder_name(repo::RecordId(server), "", true).value();
  std::ofstream(tree_ / "x.ozk") << "x";
  std::vector<std::string> keys;
  for (const char* name : {"shop_2026-10-01_01-02-03.ozk", "shop_2026-10-02_01-02-03.sql.gz", "notes.txt"}) {
    keys.push_back(repo::object_key(*cfg, folder, "shop", name));
    repo::put_file(*cfg, access, secret, (tree_ / "x.ozk").string(), keys.back());
  }
  const auto h = sign_in();
  auto r = post_json("/api/plans/backup_points",
                     json{{"servers", {server}}, {"repositories", {std::to_string(repo)}}, {"db_scope", "selected"},
                          {"databases", {std::to_string(server) + ":shop"}}},
                     h);
  // Deleted before the answer is checked, because a failed ASSERT would leave the test and the
  // objects would remain in the bucket.
  for (const auto& key : keys) repo::delete_key(*cfg, access, secret, key);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // Newest first, both archive extensions accepted, and notes.txt missing from the list.
  EXPECT_EQ(json::parse(r->body)["points"],
            json::parse(R"([{"value": "2026-10-02T01:02:03", "label": "2026-10-02 01:02:03"},
                            {"value": "2026-10-01T01:02:03", "label": "2026-10-01 01:02:03"}])"));
}

TEST_F(PlansRoutesTest, FolderOpenerGetsTheNormalisedAbsoluteRoot) {
  // A stand-in xdg-open first on the search path records its arguments.
  const fs::path bin = tree_ / "bin";
  fs::create_directories(bin);
  const fs::path record = tree_ / "opened.txt";
  {
    // The block closes the file before the script is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream script(bin / "xdg-open");
    // Its arguments one a line, then how many sockets it inherited.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string() << ".tmp'\n"
           << "n=0; for f in /proc/$$/fd/*; do case \"$(readlink \"$f\")\" in socket:*) n=$((n+1));; esac; done\n"
           << "echo \"sockets=$n\" >> '" << record.string() << ".tmp'\nmv '" << record.string() << ".tmp' '"
           << record.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string old_path = env("PATH");
  // The server shares this process and its environment, so the change reaches the request handler.
  // The old path is kept behind the new folder because the script itself needs tools such as
  // readlink and mv.
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  // The opener runs only where there is a desktop to show the folder on.
  const std::string old_display = env("DISPLAY"), old_wayland = env("WAYLAND_DISPLAY");
  setenv("DISPLAY", ":0", 1);
  unsetenv("WAYLAND_DISPLAY");

  const fs::path repo_dir = tree_ / "repo root";
  fs::create_directories(repo_dir);
  // Blanks at both ends, doubled slashes, "./" and "sub/.." must all disappear. The folder "sub"
  // is never created, so the path has to be tidied as text, without asking the file system.
  const int primary = add_repository("local", "  " + tree_.string() + "//./repo root/sub/..//  ");
  const int other = add_repository("other", "/nonexistent");
  // The list mixes text, a negative number, a fraction and a boolean before the padded id of the
  // right repository. The unusable entries are passed over and the first usable one wins, ahead of
  // `other`.
  const auto id = sql("INSERT INTO backup_plans (name, repositories_json) VALUES ('p', $1) RETURNING id",
                      {"[\"x\", -1, 2.5, true, \" " + std::to_string(primary) + " \", " + std::to_string(other) + "]"})
                      .at(0, 0)
                      .value();
  httplib::Client client("127.0.0.1", port_);
  auto h = sign_in();
  auto r = client.Post("/plan_open_folder/" + id, h, "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_NE(r->get_header_value("Location").find("/plans"), std::string::npos);
  // The redirect does not wait for the opener, so its file is polled for, up to 500 times 20 ms,
  // about ten seconds. The script writes under a temporary name and then renames, so the file is
  // complete as soon as it exists.
  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  setenv("PATH", old_path.c_str(), 1);
  std::ifstream in(record);
  std::stringstream got;
  got << in.rdbuf();
  // The whole path on one line shows that the blank in "repo root" did not split it into two
  // arguments. A count of 0 shows that the started program inherited none of the server's sockets,
  // which it could otherwise hold open after the server has stopped.
  EXPECT_EQ(got.str(), repo_dir.string() + "\nsockets=0\n");

  // An unreadable list falls back to the plan's single repository.
  fs::remove(record);
  // 'nope' is not JSON, so the plan's single repository has to be used instead.
  const auto fallback = sql("INSERT INTO backup_plans (name, repository_id, repositories_json) VALUES ('f', $1, 'nope') "
                            "RETURNING id",
                            {std::to_string(primary)}).at(0, 0).value();
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  auto via_single = client.Post("/plan_open_folder/" + fallback, h, "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(via_single);
  EXPECT_EQ(via_single->status, 302);
  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(fs::exists(record));

  // Without an opener on the search path the answer is the same redirect.
  fs::remove(record);
  // The folder "empty" is never created, so nothing can be found on this path. It is put back
  // before the assertions, since a failed one would leave it in force for later tests.
  setenv("PATH", (tree_ / "empty").string().c_str(), 1);
  auto no_opener = client.Post("/plan_open_folder/" + id, h, "", "application/x-www-form-urlencoded");
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(no_opener);
  EXPECT_EQ(no_opener->status, 302);
  keep_cookie(no_opener, h);
  expect_page_notice(h, "The folder could not be opened", "Nie udało się otworzyć folderu");

  // Plans without a usable folder are answered with the same redirect and open nothing.
  const auto missing = sql("INSERT INTO backup_plans (name, repository_id) VALUES ('q', $1) RETURNING id",
                           {std::to_string(other)}).at(0, 0).value();
  // ... and the plans page says why.
  const std::vector<std::tuple<std::string, std::string, std::string>> refusals = {
      {missing, "The repository folder does not exist: /nonexistent", "Folder repozytorium nie istnieje: /nonexistent"},
      {"999999", "The plan was not found.", "Nie znaleziono planu."},
  };
  // Each pass takes over the cookie that came with the redirect, since that is what carries the
  // notice to the page.
  for (const auto& [plan, en, pl] : refusals) {
    auto res = client.Post("/plan_open_folder/" + plan, h, "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    keep_cookie(res, h);
    expect_page_notice(h, en, pl);
  }
  auto get = client.Get("/plan_open_folder/" + id, h);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_FALSE(fs::exists(record));

  // Without a desktop nothing is started: the page says where the folder is.
  unsetenv("DISPLAY");
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  auto headless = client.Post("/plan_open_folder/" + id, h, "", "application/x-www-form-urlencoded");
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(headless);
  EXPECT_EQ(headless->status, 302);
  keep_cookie(headless, h);
  // The English text is searched from after its apostrophe, as the page may write that character
  // in escaped form.
  expect_page_notice(h, "s folder is on the console", "Folder planu znajduje się na komputerze konsoli");
  // An opener started by mistake would write its file a little after the answer, so checking at
  // once could miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(record));
  // The variables are written back only where they had a value; both are unset at this point,
  // which is already right for the other case.
  if (!old_display.empty()) setenv("DISPLAY", old_display.c_str(), 1);
  if (!old_wayland.empty()) setenv("WAYLAND_DISPLAY", old_wayland.c_str(), 1);
}

// A stand-in opener: a desktop or none, a start that works or fails naming
// the folder.
class StandInOpener : public FolderOpener {
 public:
  StandInOpener(bool desktop, bool fails) : desktop_(desktop), fails_(fails) {}
  void open(const std::string& folder) override {
    // The folder is part of the error text, so a test can see whether the notice passes that path
    // on to the user.
    if (fails_) throw core::OsError("cannot start the opener for " + folder, EACCES);
  }
  bool has_desktop() const override { return desktop_; }

 private:
  bool desktop_, fails_;
};

// The folder opener's notices name the folder on the console's machine only
// to an administrator; any other user with the plans right reads the
// repository's name.
TEST_F(PlansRoutesTest, FolderNoticesNameHostPathsOnlyToAdministrators) {
  auth::add_user("opener", "Opener#Pass1", "user", nlohmann::ordered_json{{"can_plans", true}});
  const fs::path folder = tree_ / "hidden root";
  fs::create_directories(folder);
  // This path is never created, so the plan that points to it meets the missing-folder notice
  // before an opener is asked.
  const std::string gone = (tree_ / "gone root").string();
  const int present = add_repository("Archive", folder.string());
  const int missing = add_repository("Vanished", gone);
  auto plan_of = [&](int repository) {
    return sql("INSERT INTO backup_plans (name, repository_id) VALUES ('n', $1) RETURNING id",
               {std::to_string(repository)})
        .at(0, 0)
        .value();
  };
  const std::string at_present = plan_of(present), at_missing = plan_of(missing);
  // One situation with both forms of its notice. `key` is the English text that is looked up for
  // translation, `field` the placeholder in it, `path` the value an administrator reads and `name`
  // the one for other users.
  struct Case {
    const char* what;
    std::string plan;
    bool desktop, fails;
    std::string key, field;  // the notice, and where it puts the folder
    std::string path, name;
  };
  const std::vector<Case> cases = {
      {"opened", at_present, true, false, "Folder opened on the console's machine: {path}", "path", folder.string(),
       "Archive"},
      {"no desktop", at_present, false, false, "The plan's folder is on the console's machine: {path}", "path",
       folder.string(), "Archive"},
      {"the opener fails", at_present, true, true, "The folder could not be opened: {error}", "error",
       "cannot start the opener for " + folder.string(), "cannot start the opener for Archive"},
      {"no folder", at_missing, true, false, "The repository folder does not exist: {path}", "path", gone,
       "Vanished"},
  };
  for (const auto& [user, password, admin] : {std::tuple{"root", "Root#Pass1", true},
                                              std::tuple{"opener", "Opener#Pass1", false}}) {
    auto h = sign_in(user, password);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(user) + ", " + c.what);
      // The opener is replaced before each request, so desktop and failure are set for each case
      // and no real program is started.
      set_folder_opener(std::make_shared<StandInOpener>(c.desktop, c.fails));
      httplib::Client client("127.0.0.1", port_);
      auto r = client.Post("/plan_open_folder/" + c.plan, h, "", "application/x-www-form-urlencoded");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 302);
      keep_cookie(r, h);
      auto page = client.Get("/plans", h);
      ASSERT_TRUE(page);
      // Takes over the cookie from which the shown notice has been removed; otherwise the next
      // case could find the text of this one.
      keep_cookie(page, h);
      const std::string shown = admin ? c.path : c.name;
      bool found = false;
      for (const char* lang : {"en", "pl"}) {
        // From the last apostrophe on, however the page escapes it.
        const std::string text = config::get_text(lang, c.key, {{c.field, shown}});
        // With no apostrophe in the text the whole of it is searched for. Otherwise the search
        // starts behind the last one, and the part that is left still contains the folder or the
        // name.
        const std::size_t quote = text.rfind('\'');
        found = found || page->body.find(quote == std::string::npos ? text : text.substr(quote + 1)) != std::string::npos;
      }
      EXPECT_TRUE(found) << shown;
      // Both folders lie under `tree_`, so in each case an administrator's page must contain that
      // path. For the other user it may stand nowhere on the page, not even outside the notice.
      EXPECT_EQ(page->body.find(tree_.string()) != std::string::npos, admin);
    }
  }
}

// The paths are worked out as text alone. ".." cannot climb above the root, so "/.." stays "/",
// but a relative path keeps what it cannot resolve: "a/../../b" becomes "../b". Exactly two
// leading slashes are kept, as POSIX gives them a meaning of their own, while three or more count
// as one.
TEST(FolderPaths, LexicalNormalForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/srv//backups/./daily/", "/srv/backups/daily"}, {"/srv/a/../b", "/srv/b"}, {"/..", "/"},
      {"a/../../b", "../b"},                           {"//nas/share/", "//nas/share"}, {"///srv", "/srv"},
      {"/", "/"},                                      {"rel/./x", "rel/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_folder_path(in), out) << in;
}

}  // namespace
}  // namespace quorvane::web::plan_views
