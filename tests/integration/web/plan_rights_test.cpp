// Stored plans under a restricted user's server list, and stored plans that
// cannot be read: every plan route refuses a foreign server's plan and
// leaves it as it was; a plan stored nested too deep is listed with its
// error and read as 400, and the process stays up.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "appdb/pg.hpp"
#include "appdb/schema.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "jobs/job_store.hpp"
#include "plans/plan_start.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/http.hpp"
#include "web/plans/plan_run_routes.hpp"
#include "web/plans/plans_routes.hpp"
#include "web/route_table.hpp"
#include "web/session.hpp"
#include "web_test_server.hpp"

namespace quorvane::web::plan_views {
namespace {

namespace fs = std::filesystem;
using test_support::Browser;
using test_support::env;

// Runs the plan routes through an in-process server on a throwaway database shared by the whole
// suite. Plans get there two ways: add_plan writes the row directly, around the editor's checks,
// while expect_create posts it as a signed-in user. Tests then send requests as frank (limited by
// servers), dora and tess (limited by databases) or root (administrator), and compare row_of and
// plan_count snapshots taken before and after. SetUp empties only the plans, so servers,
// repositories, jobs and users carry over from one test to the next.
class PlanRightsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a test host the server never starts; SetUp and TearDownTestSuite both read that
    // state through server.running() to skip or do nothing.
    if (env("QUORV_TEST_PG_HOST").empty()) return;
    base = fs::temp_directory_path() / ("qv_planrights_" + core::hex_encode(core::random_bytes(4)));
    test_support::make_base_dir(base, {"logs", "tmp"});
    // A plan that runs stages its work here.
    setenv("QUORV_TEMP_DIR", (base / "tmp").c_str(), 1);
    test_support::configure_for_test_pg(base, test_support::test_pg_user());
    db_name = "qv_planrights_" + core::hex_encode(core::random_bytes(5));
    test_support::create_database(db_name);
    // Set once the database exists and before the schema calls: app_db_connect() takes no database
    // name, so the configured one decides where the tables go.
    config::set("DB_NAME", db_name);
    appdb::create_tables_if_not_exists();
    appdb::ensure_users_columns();
    jobs::ensure_operation_jobs_schema();
    auto conn = appdb::app_db_connect();
    test_support::create_audit_log_table(conn);
    // Leaves exactly the four accounts added below, whatever the schema step put there.
    conn.exec("DELETE FROM users");
    ensure_sessions_schema();
    auth::add_user("root", "Root#Pass1", "admin");
    // Frank's limit is a server list without any database list: every database of server 1 is his,
    // and none of server 2.
    auth::add_user("frank", "Frank#Pass1", "user",
                   nlohmann::ordered_json{{"can_dashboard", true},
                                          {"can_backup_restore", true},
                                          {"can_plans", true},
                                          {"allowed_servers", nlohmann::ordered_json::array({1})}});
    // Dora has no server list; her limit is two forms of database entry. "1:shopdb" counts on
    // server 1 alone, while the bare "logs" counts on any server, so "2:logs" is hers and
    // "2:shopdb" is not.
    auth::add_user("dora", "Dora#Pass1", "user",
                   nlohmann::ordered_json{{"can_backup_restore", true},
                                          {"can_plans", true},
                                          {"allowed_databases", nlohmann::ordered_json::array({"1:shopdb", "logs"})}});
    // Built by tess_rights so that a test which narrows her rights can put back the very same
    // value.
    auth::add_user("tess", "Tess#Pass1", "user", tess_rights());
    router = new Router();
    add_route_table(*router, 0, route_table().size());
    add_static_route(*router);
    auth::register_routes(*router);
    register_routes(*router);
    plan_runs::register_plan_run_routes(*router);
    require_sign_in_for_bodies(*router);
    set_current_router(router);
    auth::install_nav_context();
    // Started last, once the routes are registered and the router is current. Every Browser in the
    // tests connects to this port.
    port = server.start(*router);
  }

  static void TearDownTestSuite() {
    if (!server.running()) return;
    // The order matters: with the server stopped no request can start another run, and the runs
    // already going are joined before their temp folder variable, database and files are taken
    // away.
    server.stop();
    plans::join_plan_runs();
    unsetenv("QUORV_TEMP_DIR");
    test_support::drop_databases({db_name});
    // The error_code overload keeps a folder that cannot be removed from throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  void SetUp() override {
    if (!server.running()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    // The throttle lives in this process and outlasts a test; clearing it keeps the sign-ins of
    // earlier tests from counting against this one.
    auth::login_throttle().clear();
    // An empty plan table lets a test state absolute counts. The other tables keep their rows,
    // which is why the inserts of servers and repositories use ON CONFLICT DO NOTHING.
    appdb::app_db_connect().exec("DELETE FROM backup_plans");
  }

  // Stores a plan no route has checked, so a test can hold one its user could never create, or one
  // that is not readable at all. The servers come from servers_json alone (server_id stays NULL),
  // and databases is written as given: a JSON array, the word "all", or broken text.
  static long long add_plan(const std::string& name, const std::string& servers, const std::string& databases) {
    auto r = appdb::app_db_connect().query(
        "INSERT INTO backup_plans (name, server_id, servers_json, databases_json, repositories_json, send_email_report) "
        "VALUES ($1, NULL, $2, $3, '[5]', false) RETURNING id",
        name, servers, databases);
    return std::stoll(*r.at(0, 0));
  }
  static std::string row_of(long long id) {
    // The whole row as JSON makes a change in any column show up in a comparison. A deleted plan
    // gives an empty string, which differs from any snapshot of a stored one.
    auto r = appdb::app_db_connect().query("SELECT row_to_json(p)::text FROM backup_plans p WHERE id=$1", id);
    return r.empty() ? "" : r.at(0, 0).value_or("");
  }
  static long long plan_count() {
    return std::stoll(*appdb::app_db_connect().query("SELECT count(*) FROM backup_plans").at(0, 0));
  }
  // A user whose rights name one database and its test database.
  static nlohmann::ordered_json tess_rights(nlohmann::ordered_json databases = {"1:shop", "1:shop_test"}) {
    // The second default entry is the first with "_test" appended: the database a test restore of
    // shop writes to.
    return {{"can_backup_restore", true}, {"can_plans", true}, {"allowed_databases", std::move(databases)}};
  }
  static void add_servers_and_repository() {
    // The ids are fixed because rights and plan bodies name them: 1 is the server the limited
    // users hold rights on, 2 the foreign one, 5 the repository in the plan bodies.
    auto conn = appdb::app_db_connect();
    conn.exec("INSERT INTO db_servers (id, name, engine, host, port, username) VALUES "
              "(1, 'one', 'postgres', '127.0.0.1', 5432, 'u'), (2, 'two', 'postgres', '127.0.0.1', 5433, 'u') "
              "ON CONFLICT DO NOTHING");
    conn.exec("INSERT INTO repositories (id, name, path) VALUES (5, 'five', 'repo-five') ON CONFLICT DO NOTHING");
  }
  // Creates a plan through the editor as `user` and checks the answer: a
  // refusal stores nothing, an acceptance one plan (its id returned).
  static std::optional<long long> expect_create(const std::string& name, Browser& user, const core::json& body,
                                                int status) {
    const long long before = plan_count();
    auto r = user.post_json("/api/plans/create", body);
    // GoogleTest's ASSERT macros need a function returning void, so this one records the failure
    // with EXPECT and leaves by hand before the result is dereferenced.
    EXPECT_TRUE(r) << name;
    if (!r) return std::nullopt;
    EXPECT_EQ(r->status, status) << name << ": " << r->body;
    // Only 403 is treated as a refusal here. Any other expected status, 400 included, goes on to
    // demand one new plan, so bodies that are refused as malformed need a check of their own.
    if (status == 403) {
      EXPECT_EQ(test_support::body_of(r), (core::json{{"error", "Brak uprawnień do wybranego serwera."}})) << name;
      EXPECT_EQ(plan_count(), before) << name;
      return std::nullopt;
    }
    EXPECT_EQ(plan_count(), before + 1) << name;
    const core::json answer = test_support::body_of(r);
    // An answer without an id gives nullopt, as a refusal does; callers that go on with the plan
    // assert on the result first.
    if (!answer.contains("plan_id")) return std::nullopt;
    return answer.at("plan_id").get<long long>();
  }
  // A table of plan bodies, each created through the editor by its user.
  struct CreateCase {
    const char* name;
    // Not owned: the browser, which carries the user's session cookie, must outlive the table.
    Browser* user;
    core::json body;
    int status;
  };
  static void expect_creates(const std::vector<CreateCase>& cases) {
    // Accepted plans stay in the table from case to case. That does no harm, as expect_create
    // takes its own count before each request.
    for (const auto& c : cases) expect_create(c.name, *c.user, c.body, c.status);
  }
  static std::pair<std::string, std::string> last_job_of(long long plan_id) {
    // The newest job by start time. A plan without jobs gives two empty strings, and a NULL column
    // reads as empty too.
    auto r = appdb::app_db_connect().query(
        "SELECT status, message FROM operation_jobs WHERE plan_id=$1 ORDER BY started_at DESC LIMIT 1", plan_id);
    if (r.empty()) return {};
    return {r.at(0, 0).value_or(""), r.at(0, 1).value_or("")};
  }

  static inline fs::path base;
  static inline std::string db_name;
  static inline Router* router = nullptr;
  static inline test_support::TestServer server;
  static inline int port = 0;
};

// A plan body the editor cannot take is answered with a JSON error naming
// what is wrong (a name too long names its limit), and nothing is stored.
TEST_F(PlanRightsTest, APlanBodyThatCannotBeStoredIsRefusedWithAJsonError) {
  Browser root = test_support::signed_in(port, "root", "Root#Pass1");
  const core::json too_long = {{"name", std::string(100000, 'p')}, {"servers", {1}}, {"repositories", {5}}};
  // 200,000 opening brackets and as many closing ones: well-formed JSON by its grammar, but nested
  // so deep that a parser recursing per level could exhaust the stack. The expected answer is the
  // one for text that is not JSON.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The explicit length 9 in the NUL case counts seven letters, the NUL and the x. Without it the
  // string would end at "nightly" and be a valid name.
  const struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {too_long.dump(), "Nazwa planu może mieć najwyżej 200 znaków."},
      {core::json{{"name", std::string("nightly\0x", 9)}, {"servers", {1}}, {"repositories", {5}}}.dump(),
       "Nazwa planu nie może zawierać znaku NUL."},
      {deep, "Failed to decode JSON object."},
      {"hello", "Failed to decode JSON object."},
      // A body's texts are UTF-8 or the body is not JSON.
      {"{\"name\": \"nightly\xFF\", \"servers\": [1], \"repositories\": [5]}", "Failed to decode JSON object."},
  };
  for (const auto& c : cases) {
    auto r = root.post("/api/plans/create", c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.error;
    EXPECT_EQ(core::json::parse(r->body).value("error", ""), c.error);
  }
  // The same names sent as form fields. A form is not parsed as JSON, so the stray 0xFF byte gets
  // as far as the name check and has its own message instead of the decoding error.
  const struct FormCase {
    std::string name;
    std::string error;
  } form_cases[] = {
      {std::string(100000, 'p'), "Nazwa planu może mieć najwyżej 200 znaków."},
      {std::string("nightly\0x", 9), "Nazwa planu nie może zawierać znaku NUL."},
      {"nightly\xFF", "Nazwa planu nie jest poprawnym tekstem UTF-8."},
  };
  for (const auto& c : form_cases) {
    auto form = root.post_form("/plans", {{"form_type", "add_plan"}, {"name", c.name}});
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 400) << c.error;
    EXPECT_NE(form->body.find(c.error), std::string::npos) << c.error;
    // "value too long" is PostgreSQL's wording for an overlong column value; its absence shows
    // that the database's own error does not reach the page.
    EXPECT_EQ(form->body.find("value too long"), std::string::npos) << c.error;
  }
  // One count covers all the cases above, since the table was empty when the test began.
  EXPECT_EQ(plan_count(), 0);
}

TEST_F(PlanRightsTest, EveryPlanRouteRefusesAForeignServersPlanAndLeavesItUnchanged) {
  const long long foreign = add_plan("secret", "[2]", "[\"2:secretdb\"]");
  const long long own = add_plan("mine", "[1]", "[\"1:a\"]");
  // Snapshots of the foreign row and of the plan count, compared again after each request below.
  const std::string before = row_of(foreign);
  const long long plans_before = plan_count();
  Browser frank = test_support::signed_in(port, "frank", "Frank#Pass1");
  const std::string id = std::to_string(foreign);
  // The new body names only server 1, which is frank's. A 403 to the PUT can therefore come only
  // from the server of the stored plan, not from what the update asks for.
  const core::json update = {{"name", "secret"},        {"servers", {1}},     {"repositories", {5}},
                             {"db_scope", "all"},       {"schedule", "manual"}, {"plan_mode", "backup"}};
  struct Case {
    const char* name;
    std::function<httplib::Result()> send;
    // Tells the two shapes of refusal apart: true expects exactly a JSON error object, false a
    // page that contains the message.
    bool json;
  };
  // The last id, 9223372036854775808, is one more than the largest signed 64-bit value. It has to
  // be refused like a foreign server rather than wrap, be dropped or end in a server error.
  const std::vector<Case> cases = {
      {"GET /api/plans/<id>", [&] { return frank.get("/api/plans/" + id); }, true},
      {"PUT /api/plans/<id>",
       [&] { return frank.client.Put("/api/plans/" + id, frank.with_cookie({}), update.dump(), "application/json"); },
       true},
      {"form toggle_plan", [&] { return frank.post_form("/plans", {{"form_type", "toggle_plan"}, {"plan_id", id}}); },
       false},
      {"form delete_plan", [&] { return frank.post_form("/plans", {{"form_type", "delete_plan"}, {"plan_id", id}}); },
       false},
      {"form add_plan on server 2",
       [&] {
         return frank.post_form("/plans", {{"form_type", "add_plan"}, {"name", "sneak"}, {"server_id", "2"}});
       },
       false},
      {"POST /plan_run/<id>", [&] { return frank.post_form("/plan_run/" + id, {}); }, false},
      {"POST /plan_open_folder/<id>", [&] { return frank.post_form("/plan_open_folder/" + id, {}); }, false},
      {"databases of server 2", [&] { return frank.post_json("/api/plans/databases", {{"server_ids", {2}}}); }, true},
      {"backup points of server 2",
       [&] { return frank.post_json("/api/plans/backup_points", {{"servers", {"2"}}}); }, true},
      {"backup points of an id past 64 bits",
       [&] { return frank.post_json("/api/plans/backup_points", {{"servers", {"9223372036854775808"}}}); }, true},
  };
  for (const auto& c : cases) {
    auto r = c.send();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 403) << c.name << ": " << r->body.substr(0, 300);
    if (c.json) {
      EXPECT_EQ(test_support::body_of(r), (core::json{{"error", "Brak uprawnień do wybranego serwera."}})) << c.name;
    } else {
      EXPECT_NE(r->body.find("Brak uprawnień do wybranego serwera."), std::string::npos) << c.name;
    }
    // Checked inside the loop so that a failure names the request that changed the plan.
    EXPECT_EQ(row_of(foreign), before) << c.name;
    EXPECT_EQ(plan_count(), plans_before) << c.name;
  }
  // A refused run leaves no job record either. The count spans the whole table, which SetUp does
  // not empty, so it also relies on no earlier test having started a run.
  EXPECT_EQ(std::stoll(*appdb::app_db_connect().query("SELECT count(*) FROM operation_jobs").at(0, 0)), 0);
  // The user's own plan stays readable; the administrator reads both.
  EXPECT_EQ(frank.get("/api/plans/" + std::to_string(own))->status, 200);
  Browser root = test_support::signed_in(port, "root", "Root#Pass1");
  // Reading the same plan as administrator shows that the refusals came from frank's rights and
  // not from a plan that cannot be read.
  EXPECT_EQ(root.get("/api/plans/" + id)->status, 200);
}

// The plans page names repositories by their paths to an administrator only.
TEST_F(PlanRightsTest, OnlyAdministratorsSeeRepositoryPathsOnThePlansPage) {
  appdb::app_db_connect().exec(
      "INSERT INTO repositories (id, name, path) VALUES (6, 'six', '/srv/qv-six-root') ON CONFLICT DO NOTHING");
  Browser frank = test_support::signed_in(port, "frank", "Frank#Pass1");
  Browser root = test_support::signed_in(port, "root", "Root#Pass1");
  const auto mine = frank.get("/plans");
  ASSERT_TRUE(mine);
  // The status is checked before the path, because an error page would lack the path as well.
  EXPECT_EQ(mine->status, 200);
  EXPECT_EQ(mine->body.find("/srv/qv-six-root"), std::string::npos);
  // The counterpart that gives the check above its meaning: the path does appear on this page for
  // someone allowed to see it.
  EXPECT_NE(root.get("/plans")->body.find("/srv/qv-six-root"), std::string::npos);
}

// Every database entry of a plan is checked against the user's servers and
// databases on create, update and run, and on the plans page's form.
TEST_F(PlanRightsTest, DatabaseEntriesOfAPlanStayWithinTheUsersRights) {
  add_servers_and_repository();
  Browser frank = test_support::signed_in(port, "frank", "Frank#Pass1");
  Browser dora = test_support::signed_in(port, "dora", "Dora#Pass1");
  Browser root = test_support::signed_in(port, "root", "Root#Pass1");
  const auto body = [](core::json servers, core::json databases) {
    core::json b = {{"name", "p"}, {"servers", std::move(servers)}, {"repositories", {5}}, {"schedule", "manual"},
                    {"plan_mode", "backup"}};
    // A string stands for the scope itself, such as "all", and sends no list; an array means the
    // scope "selected" with those entries.
    if (databases.is_string()) {
      b["db_scope"] = databases;
    } else {
      b["db_scope"] = "selected";
      b["databases"] = std::move(databases);
    }
    return b;
  };
  // A single foreign entry refuses the whole plan. The prefix of twenty nines is beyond 64 bits
  // and, unlike "2:", is not taken for another server, so frank's plan is accepted. For dora,
  // "shopdb" without a prefix is judged on the plan's server: hers with server 1, refused with
  // server 2. The scope "all" is refused for her because her rights name single databases, though
  // frank may use it on server 1.
  expect_creates({
      {"another server's database by its prefix", &frank, body({1}, {"2:secretdb"}), 403},
      {"a prefix past 64 bits", &frank, body({1}, {"99999999999999999999:secretdb"}), 200},
      {"own server's database", &frank, body({1}, {"1:a", "b"}), 200},
      {"one foreign entry among own", &frank, body({1}, {"1:a", "2:secretdb"}), 403},
      {"listed database with its server", &dora, body({1}, {"1:shopdb"}), 200},
      {"listed database on the plan's server", &dora, body({1}, {"shopdb", "logs", "2:logs"}), 200},
      {"listed name on another server", &dora, body({2}, {"shopdb"}), 403},
      {"listed name under another prefix", &dora, body({1}, {"2:shopdb"}), 403},
      {"an unlisted database", &dora, body({1}, {"1:other"}), 403},
      {"every database of a server", &dora, body({1}, "all"), 403},
      {"an administrator", &root, body({1}, {"2:secretdb"}), 200},
  });

  // An update of the user's own plan that names another server's database.
  const long long own = add_plan("own", "[1]", "[\"1:a\"]");
  const std::string before = row_of(own);
  auto r = frank.client.Put("/api/plans/" + std::to_string(own), frank.with_cookie({}),
                            body({1}, {"2:secretdb"}).dump(), "application/json");
  EXPECT_EQ(r->status, 403) << r->body;
  // The refused update must not have been applied in part: every column still matches.
  EXPECT_EQ(row_of(own), before);

  // A stored plan on the user's server whose entries reach beyond the rights
  // (stored by an administrator, or before the rights were narrowed) is
  // neither run nor read nor changed.
  const long long stored = add_plan("reach", "[1]", "[\"2:secretdb\"]");
  const long long whole = add_plan("whole", "[1]", "all");
  struct Stored {
    long long id;
    Browser* user;
  };
  // The plan "whole" is paired with dora only. It covers all of server 1, which is beyond her
  // named databases but within frank's server list, as his successful read further down confirms.
  for (const Stored s : {Stored{stored, &frank}, Stored{stored, &dora}, Stored{whole, &dora}}) {
    const std::string id = std::to_string(s.id);
    const std::string row = row_of(s.id);
    EXPECT_EQ(s.user->post_form("/plan_run/" + id, {})->status, 403) << id;
    EXPECT_EQ(s.user->get("/api/plans/" + id)->status, 403) << id;
    EXPECT_EQ(s.user->post_form("/plans", {{"form_type", "delete_plan"}, {"plan_id", id}})->status, 403) << id;
    // Compared after the run, the read and the delete, so one check covers all three; a delete
    // that went through would give an empty row.
    EXPECT_EQ(row_of(s.id), row) << id;
  }
  EXPECT_EQ(std::stoll(*appdb::app_db_connect().query("SELECT count(*) FROM operation_jobs").at(0, 0)), 0);
  EXPECT_EQ(frank.get("/api/plans/" + std::to_string(whole))->status, 200);

  // The plans page's own form.
  const long long plans_before = plan_count();
  // The form carries its databases in two ways, and each is tried with server 1, which itself is
  // allowed: here a list holding a foreign entry, then for dora the databases_all flag.
  auto page = frank.post_form("/plans", {{"form_type", "add_plan"}, {"name", "sneak"}, {"server_id", "1"},
                                         {"repository_id", "5"}, {"databases_json", "[\"2:secretdb\"]"}});
  EXPECT_EQ(page->status, 403);
  EXPECT_NE(page->body.find("Brak uprawnień do wybranego serwera."), std::string::npos);
  page = dora.post_form("/plans", {{"form_type", "add_plan"}, {"name", "sneak"}, {"server_id", "1"},
                                   {"repository_id", "5"}, {"databases_all", "1"}});
  EXPECT_EQ(page->status, 403);
  EXPECT_EQ(plan_count(), plans_before);
}

// A stored plan that takes its server's roles along is not run by a user whose
// rights name only some of that server's databases, though the plan's
// databases are the user's: the run is refused and nothing starts.
TEST_F(PlanRightsTest, APlanTakingRolesIsNotRunByAUserNarrowedToSomeDatabases) {
  {
    auto conn = appdb::app_db_connect();
    conn.exec("INSERT INTO db_servers (id, name, engine, host, port, username) VALUES "
              "(1, 'one', 'postgres', '127.0.0.1', 5432, 'u') ON CONFLICT DO NOTHING");
    conn.exec("INSERT INTO repositories (id, name, path) VALUES (5, 'five', 'repo-five') ON CONFLICT DO NOTHING");
  }
  Browser dora = test_support::signed_in(port, "dora", "Dora#Pass1");
  const long long roles = add_plan("roles", "[1]", "[\"1:shopdb\"]");
  // add_plan does not write this column, so it is set afterwards, and the snapshot below has to
  // follow it. The database 1:shopdb is on dora's list, which leaves the roles flag as the only
  // reason to refuse.
  appdb::app_db_connect().query("UPDATE backup_plans SET include_roles_backup=true WHERE id=$1", roles);
  const std::string id = std::to_string(roles);
  const std::string row = row_of(roles);
  const long long jobs_before =
      std::stoll(*appdb::app_db_connect().query("SELECT count(*) FROM operation_jobs").at(0, 0));
  auto run = dora.post_form("/plan_run/" + id, {});
  EXPECT_EQ(run->status, 403);
  EXPECT_NE(run->body.find("Brak uprawnień do wybranego serwera."), std::string::npos);
  EXPECT_EQ(row_of(roles), row);
  EXPECT_EQ(std::stoll(*appdb::app_db_connect().query("SELECT count(*) FROM operation_jobs").at(0, 0)), jobs_before);
}

// A test-restore plan drops and fills a test database (each database's name
// with the plan's suffix) on each target server: creating and changing one
// checks every target server and every test database name against the
// rights of the user who stores it, for users limited by servers and by
// databases alike, as a test database made by hand is checked.
TEST_F(PlanRightsTest, ATestRestorePlansTargetsAndTestDatabasesStayWithinItsAuthorsRights) {
  add_servers_and_repository();
  Browser frank = test_support::signed_in(port, "frank", "Frank#Pass1");
  Browser dora = test_support::signed_in(port, "dora", "Dora#Pass1");
  Browser tess = test_support::signed_in(port, "tess", "Tess#Pass1");
  Browser root = test_support::signed_in(port, "root", "Root#Pass1");
  // The source is always server 1 and its databases; the cases vary only where the test database
  // goes and what suffix it gets. Targets are keyed by engine, so "postgres" matches the engine of
  // both stored servers.
  const auto body = [](core::json databases, long long target, const std::string& suffix) {
    return core::json{{"name", "verify"},
                      {"servers", {1}},
                      {"repositories", {5}},
                      {"schedule", "manual"},
                      {"plan_mode", "test_restore"},
                      {"db_scope", "selected"},
                      {"databases", std::move(databases)},
                      {"test_target_servers", {{"postgres", target}}},
                      {"test_db_suffix", suffix},
                      {"send_email_report", false}};
  };
  // The name checked is the entry plus the suffix, on the target server. For tess, shop with
  // "_test" gives shop_test on server 1, which is listed; "_prod" gives shop_prod, which is not;
  // and target 2 fails whatever the name. Dora may use shopdb and logs but has neither shopdb_test
  // nor logs_test. Frank's limit is by server, so any name passes on server 1.
  expect_creates({
      {"a test database within the rights", &tess, body({"1:shop"}, 1, "_test"), 200},
      {"the same name on a server outside the rights", &tess, body({"1:shop"}, 2, "_test"), 403},
      {"a suffix naming a database outside the rights", &tess, body({"1:shop"}, 1, "_prod"), 403},
      {"a blank suffix (the run's _test)", &tess, body({"1:shop"}, 1, " "), 200},
      {"a listed database whose test database is not", &dora, body({"1:shopdb"}, 1, "_test"), 403},
      {"a plain entry whose test database is not", &dora, body({"logs"}, 1, "_test"), 403},
      {"a server-limited user's target on its own server", &frank, body({"1:a"}, 1, "_prod"), 200},
      {"a server-limited user's target on another server", &frank, body({"1:a"}, 2, "_test"), 403},
      {"an administrator's plan onto any server and name", &root, body({"1:shop"}, 2, "_prod"), 200},
  });

  // Updates: the stored plan is left as it was when the new one reaches
  // beyond the rights, and takes a change within them.
  const auto own = expect_create("tess's plan", tess, body({"1:shop"}, 1, "_test"), 200);
  ASSERT_TRUE(own);
  const std::string path = "/api/plans/" + std::to_string(*own);
  const std::string stored = row_of(*own);
  // Each pair breaks one rule alone: the first keeps the allowed name but moves to server 2, the
  // second stays on server 1 with a name outside the list.
  for (const auto& [target, suffix] : std::vector<std::pair<long long, std::string>>{{2, "_test"}, {1, "_prod"}}) {
    auto r = tess.client.Put(path, tess.with_cookie({}), body({"1:shop"}, target, suffix).dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << target << suffix << ": " << r->body;
    EXPECT_EQ(row_of(*own), stored);
  }
  // Frank may use 1:a as a source, so it is the target on server 2 that refuses this update.
  auto r = frank.client.Put(path, frank.with_cookie({}), body({"1:a"}, 2, "_test").dump(), "application/json");
  EXPECT_EQ(r->status, 403) << r->body;
  // Only the name differs from the stored plan. Its success shows that the refusals above were
  // about rights and that tess can still change her own plan.
  core::json renamed = body({"1:shop"}, 1, "_test");
  renamed["name"] = "verify again";
  r = tess.client.Put(path, tess.with_cookie({}), renamed.dump(), "application/json");
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_NE(row_of(*own).find("verify again"), std::string::npos);

  // A plan reaching beyond a user's rights is not listed, read or run by it.
  core::json roots = body({"1:shop"}, 1, "_prod");
  roots["name"] = "root-only";
  const auto foreign = expect_create("root's plan", root, roots, 200);
  ASSERT_TRUE(foreign);
  const std::string id = std::to_string(*foreign);
  EXPECT_EQ(tess.get("/api/plans/" + id)->status, 403);
  EXPECT_EQ(tess.post_form("/plan_run/" + id, {})->status, 403);
  EXPECT_EQ(tess.get("/plans")->body.find("root-only"), std::string::npos);
  // The administrator's page does show the name, so its absence from tess's page means the plan
  // was left out for her.
  EXPECT_NE(root.get("/plans")->body.find("root-only"), std::string::npos);
  EXPECT_EQ(std::stoll(*appdb::app_db_connect().query("SELECT count(*) FROM operation_jobs").at(0, 0)), 0);
}

// A stored plan runs within the rights of the user who stored it last: when
// that user has lost them (or is gone), a run by hand, even an
// administrator's, and a run on schedule are refused before anything is read
// or made, and the run's record says why. An administrator's plan keeps
// its meaning.
TEST_F(PlanRightsTest, APlanWhoseAuthorLostTheRightsIsRefusedAtRun) {
  add_servers_and_repository();
  Browser tess = test_support::signed_in(port, "tess", "Tess#Pass1");
  Browser root = test_support::signed_in(port, "root", "Root#Pass1");
  // No suffix is given, and the test database is then shop_test. That is why taking this one entry
  // from tess is enough to have the plan refused.
  const core::json plan = {{"name", "verify"},
                           {"servers", {1}},
                           {"repositories", {5}},
                           {"schedule", "manual"},
                           {"plan_mode", "test_restore"},
                           {"db_scope", "selected"},
                           {"databases", {"1:shop"}},
                           {"test_target_servers", {{"postgres", 1}}},
                           {"send_email_report", false}};
  const auto id = expect_create("tess's plan", tess, plan, 200);
  ASSERT_TRUE(id);
  // Puts tess's rights back when the test ends, even if an ASSERT leaves it early. SetUp does not
  // reset users, so narrowed rights would otherwise carry over into later tests.
  struct Restore {
    ~Restore() {
      appdb::app_db_connect().query("UPDATE users SET permissions=$1 WHERE username='tess'", tess_rights().dump());
    }
  } restore;
  // Tess keeps shop but loses shop_test: the plan would drop and fill a
  // database she may no longer touch.
  appdb::app_db_connect().query("UPDATE users SET permissions=$1 WHERE username='tess'",
                                tess_rights({"1:shop"}).dump());
  const std::string row = row_of(*id);
  auto r = root.post_form("/plan_run/" + std::to_string(*id), {});
  ASSERT_TRUE(r);
  // A redirect and not a 403: root may run plans, so the request itself is accepted. The refusal
  // concerns the plan's author and is found in the job record instead.
  EXPECT_EQ(r->status, 302);
  const auto [status, message] = last_job_of(*id);
  EXPECT_EQ(status, "error");
  EXPECT_NE(message.find("⛔"), std::string::npos) << message;
  EXPECT_NE(message.find("tess"), std::string::npos) << message;
  // A refused run must not leave the plan marked as running.
  EXPECT_FALSE(plans::is_plan_running(static_cast<int>(*id)));
  // On schedule, the same.
  appdb::app_db_connect().exec("DELETE FROM operation_jobs");
  std::string refusal;
  // Called directly, as no request is involved on schedule. A refusal returns false and puts its
  // reason in the last argument, in the language passed in, hence the English text expected below.
  EXPECT_FALSE(plans::execute_plan_internal_with_lang(static_cast<int>(*id), "scheduler", "en", &refusal));
  EXPECT_NE(refusal.find("The plan reaches beyond the rights of tess"), std::string::npos) << refusal;
  EXPECT_EQ(last_job_of(*id).first, "error");
  // An author who is gone has no rights at all.
  appdb::app_db_connect().query("UPDATE backup_plans SET author_user_id=987654 WHERE id=$1", *id);
  // With no user row there is no name to give, so the reason carries the id with a number sign.
  EXPECT_FALSE(plans::execute_plan_internal_with_lang(static_cast<int>(*id), "scheduler", "en", &refusal));
  EXPECT_NE(refusal.find("#987654"), std::string::npos) << refusal;
  // Stored again by an administrator, it is the administrator's plan.
  appdb::app_db_connect().exec("DELETE FROM operation_jobs");
  // The content is the same plan as before; what changes is the author, who becomes the user of
  // this request.
  r = root.client.Put("/api/plans/" + std::to_string(*id), root.with_cookie({}), plan.dump(), "application/json");
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(appdb::app_db_connect()
                .query("SELECT author_user_id FROM backup_plans WHERE id=$1", *id)
                .at(0, 0)
                .value_or(""),
            *appdb::app_db_connect().query("SELECT id FROM users WHERE username='root'").at(0, 0));
  EXPECT_TRUE(plans::execute_plan_internal_with_lang(static_cast<int>(*id), "scheduler", "en", &refusal)) << refusal;
  // The run goes on after the call has returned, so it is joined before its record is read.
  plans::join_plan_runs();
  // Checks only that the rights did not stop the run. Whether the restore itself succeeds depends
  // on the servers it names and is not tested here.
  EXPECT_EQ(last_job_of(*id).second.find("reaches beyond"), std::string::npos);
}

TEST_F(PlanRightsTest, APlanStoredTooDeepIsListedWithItsErrorAndFormInputIsChecked) {
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  // Written straight to the table, since the editor answers a body nested this deep with 400 and
  // stores nothing.
  const long long stored = add_plan("deep", "[1]", deep);
  Browser root = test_support::signed_in(port, "root", "Root#Pass1");
  auto got = root.get("/api/plans/" + std::to_string(stored));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 400);
  EXPECT_EQ(test_support::body_of(got), (core::json{{"error", "Nieprawidłowe dane planu: databases_json"}}));
  auto page = root.get("/plans");
  ASSERT_TRUE(page);
  // One unreadable plan must not take the whole page down: the list still answers 200 and shows
  // the error with the plan.
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Nieprawidłowe dane planu: databases_json"), std::string::npos);
  auto run = root.post_form("/plan_run/" + std::to_string(stored), {});
  EXPECT_EQ(run->status, 400);

  struct Case {
    const char* name;
    httplib::Params form;
    int status;
    std::string message;
  };
  // Each case breaks a single field, and the message must name that field. The last plan_id is one
  // past the largest signed 64-bit value and is answered like "abc", not cut down to some other
  // plan's id and deleted.
  const std::vector<Case> cases = {
      {"databases_json nested 200,000 deep", {{"form_type", "add_plan"}, {"name", "x"}, {"databases_json", deep}}, 400,
       "Nieprawidłowe dane planu: databases_json"},
      {"databases_json not JSON", {{"form_type", "add_plan"}, {"name", "x"}, {"databases_json", "[oops"}}, 400,
       "Nieprawidłowe dane planu: databases_json"},
      {"server_id not a number", {{"form_type", "add_plan"}, {"name", "x"}, {"server_id", "abc"}}, 400,
       "Nieprawidłowe dane planu: server_id"},
      {"plan_id not a number", {{"form_type", "toggle_plan"}, {"plan_id", "abc"}}, 400,
       "Nieprawidłowe dane planu: plan_id"},
      {"plan_id past 64 bits", {{"form_type", "delete_plan"}, {"plan_id", "9223372036854775808"}}, 400,
       "Nieprawidłowe dane planu: plan_id"},
  };
  // Includes the deep plan stored above. An unchanged count covers both directions: no broken form
  // adds a plan, and the delete removes none.
  const long long plans_before = plan_count();
  for (const auto& c : cases) {
    auto r = root.post_form("/plans", c.form);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_NE(r->body.find(c.message), std::string::npos) << c.name;
    EXPECT_EQ(plan_count(), plans_before) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::web::plan_views
