// The dashboard and charts through the in-process server and the chart
// cache's rebuild worker on the test PostgreSQL: two registered servers
// listing "shop" and "crm" (the listing seam decides what each server
// answers, or makes one fail), a local and a Samba repository with backup
// files, a legacy folder, backup metrics, users signed in through the form,
// and an HTTP stand-in for the alert webhook.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <date/date.h>

#include "appdb/installation_key.hpp"
#include "appdb/key_store.hpp"
#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "dashboard/backup_alerts.hpp"
#include "dashboard/chart_cache.hpp"
#include "dashboard/dashboard_data.hpp"
#include "jobs/job_registry.hpp"
#include "notify/http_stand_in.hpp"
#include "notify/webhook_alerts.hpp"
#include "../../update/stalling_server.hpp"
#include "pipelines/catalogue.hpp"
#include "reports/report_schema.hpp"
#include "repo/smb_client.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/dashboard/dashboard_pages.hpp"
#include "web/http.hpp"
#include "web/route_table.hpp"
#include "web/session.hpp"
#include "web_test_server.hpp"

namespace quorvane::web::dashboard_pages {
namespace {

namespace fs = std::filesystem;
namespace dsh = quorvane::dashboard;
using core::json;
using test_support::Browser;
using test_support::body_of;
using test_support::env;

// The same day SetUp puts on the dashboard clock, so a cached entry with this date counts as a
// backup of today. Change the two together.
constexpr const char* kToday = "2024-05-10";

// While true, the suite's lister throws for the user beta_u. It is atomic because the test thread
// sets it while the rebuild worker or a server thread may be reading it; SetUp clears it.
std::atomic<bool> g_beta_fails{false};

// One database, one running server and one set of repositories serve the whole suite, while SetUp
// resets clocks, faults, alert settings and the worker for each test. The contents of chart_cache
// are not reset, so a test that depends on them must first rebuild, delete or call set_cache.
class DashboardRoutesTest : public ::testing::Test {
 protected:
  // Without the PostgreSQL variables this returns before creating anything. The server then does
  // not run, and that is what SetUp and TearDownTestSuite check. Otherwise the order matters:
  // configuration first, then the schema, then the rows that need its tables, and the server last.
  static void SetUpTestSuite() {
    if (env("QUORV_TEST_PG_HOST").empty()) return;
    // Four random bytes give eight hex digits. The same name serves the temporary directory, the
    // database and the folder on the Samba share, so two runs on one machine do not meet.
    run = "qv_dash_" + core::hex_encode(core::random_bytes(4));
    base = fs::temp_directory_path() / run;
    test_support::make_base_dir(base, {fs::path("logs"), fs::path("repo_local")});
    test_support::configure_for_test_pg(base, test_support::test_pg_user());
    local_root = base / "repo_local";
    config::set("BACKUP_DIR", local_root.string());
    db_name = run;
    test_support::create_database(db_name);
    config::set("DB_NAME", db_name);
    appdb::detail::set_installation_key_for_tests(appdb::generate_master_encryption_key());
    appdb::create_tables_if_not_exists();
    appdb::ensure_users_columns();
    appdb::ensure_db_servers_columns();
    appdb::ensure_repositories_columns();
    appdb::ensure_backup_plans_columns();  // chart_cache with its unique triple index
    reports::ensure_reports_schema();
    auto conn = appdb::app_db_connect(5);
    test_support::create_audit_log_table(conn);
    // Leaves exactly the six accounts added below, so what a sign-in may see depends on nothing
    // the schema steps could have inserted.
    conn.exec("DELETE FROM users");
    auth::add_user("root", "Root#Pass1", "admin");
    auth::add_user("ann", "Ann#Pass1", "user",
                   nlohmann::ordered_json{{"can_dashboard", true}, {"can_charts", true}, {"can_backup_restore", true},
                                          {"allowed_databases", {"shop"}}});
    // The entry "3:shop" ties the right to server 3, which is not registered here, so pat gets an
    // empty chart list. The bare "shop" given to ann names no server and does match.
    auth::add_user("pat", "Pat#Pass1", "user",
                   nlohmann::ordered_json{{"can_charts", true}, {"can_backup_restore", true},
                                          {"allowed_databases", {"3:shop"}}});
    // Has both page rights but neither the restore right nor any allowed database: the chart
    // request is accepted and yields no series.
    auth::add_user("vic", "Vic#Pass1", "user", nlohmann::ordered_json{{"can_charts", true}, {"can_dashboard", true}});
    auth::add_user("nobody", "Nobody#Pass1", "user", nlohmann::ordered_json{{"can_logs", true}});
    // Limited by server instead of by database name: on server 1 both listed databases are
    // offered, and server 2 does not appear.
    auth::add_user("sam", "Sam#Pass1", "user",
                   nlohmann::ordered_json{{"can_dashboard", true}, {"can_backup_restore", true}, {"allowed_servers", {1}}});

    const std::string pw = env("QUORV_TEST_PG_PASSWORD");
    // Both rows point at the same test PostgreSQL with the same password. The differing user names
    // are what the lister uses to tell the servers apart.
    for (const auto& [id, name, user] : std::vector<std::tuple<int, std::string, std::string>>{{1, "alpha", "alpha_u"},
                                                                                                {2, "beta", "beta_u"}}) {
      conn.exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES ($1,$2,'postgres',$3,$4,$5,$6)",
                {id, name, env("QUORV_TEST_PG_HOST"), std::stoi(env("QUORV_TEST_PG_PORT")), user,
                 appdb::PgParam::bytes(appdb::encrypt_value(pw))});
    }
    // Both servers list both names, though backups exist for only some of the pairs. That
    // separates being listed from having files: crm on alpha can be chosen on the dashboard but
    // gets no cache row.
    pipelines::set_database_lister([](const db_engines::ServerCredentials& c) -> std::vector<std::string> {
      if (c.username == "beta_u" && g_beta_fails.load()) throw core::RuntimeFailure("connection refused");
      return {"shop", "crm"};
    });

    // Local repository: shop on alpha, crm on beta, the legacy folder "legacy".
    write_backups(local_root / "server_1_alpha" / "shop", "shop", {"2024-05-08", "2024-05-09", "2024-05-10"});
    // write_backups makes each later file larger, so these two are 2048 and 4096 bytes; the
    // refresh test relies on the second being 4 KB.
    write_backups(local_root / "server_2_beta" / "crm", "crm", {"2024-05-09", "2024-05-10"});
    // Lies directly under the repository root with no server folder above it, so its cache row has
    // a NULL server.
    write_backups(local_root / "legacy", "legacy", {"2024-05-01"});
    // The id is fixed at 1 because the metrics rows, set_cache, expected_triples and the active
    // repository setting all refer to it.
    conn.exec("INSERT INTO repositories (id, name, path, storage_type) VALUES (1, 'local', $1, 'filesystem')",
              {local_root.string()});
    // The Samba half is optional. When it is left out smb_dir stays empty, and expected_triples
    // and TearDownTestSuite read that as the sign that there is no second repository.
    if (!env("QUORV_TEST_SMB_SHARE_DIR").empty()) {
      repo::set_smb_connector(repo::make_libsmbclient_connector(std::atoi(env("QUORV_TEST_SMB_PORT").c_str())));
      smb_dir = fs::path(env("QUORV_TEST_SMB_SHARE_DIR")) / run;
      write_backups(smb_dir / "server_1_alpha" / "shop", "shop", {"2024-05-07", "2024-05-10"});
      std::error_code ec;
      // The files belong to the account running the tests, but the Samba server reads them under
      // its own mapping of users, so access is opened to everyone. Passing an error code keeps a
      // refused change from throwing.
      for (const auto& p : fs::recursive_directory_iterator(smb_dir)) fs::permissions(p.path(), fs::perms::all, ec);
      fs::permissions(smb_dir, fs::perms::all, ec);
      // The repository is addressed as //host/share/run, while the files above were written
      // through the local directory behind the share. Both paths must end in the same run name.
      conn.exec(
          "INSERT INTO repositories (id, name, path, username, password, storage_type) VALUES (2, 'nas', $1, $2, $3, "
          "'filesystem')",
          {"//" + env("QUORV_TEST_SMB_HOST") + "/" + env("QUORV_TEST_SMB_SHARE") + "/" + run, env("QUORV_TEST_SMB_USER"),
           appdb::PgParam::bytes(appdb::encrypt_value(env("QUORV_TEST_SMB_PASSWORD")))});
    }
    // Metrics for shop on alpha in the local repository: 1000 then 400 KB (a drop).
    conn.exec(
        "INSERT INTO backup_metrics (database_name, server_id, repository_id, backup_file, backup_date, size_kb, "
        "duration_sec, status) VALUES ('shop', 1, 1, 'a.sql', '2024-05-09', 1000, 12.5, 'success'), "
        "('shop', 1, 1, 'b.sql', '2024-05-10', 400, 10, 'success')");
    conn.close();
    appdb::set_setting("app", "active_repository_id", std::string_view("1"));

    router = new Router();
    add_route_table(*router, 0, route_table().size());
    add_static_route(*router);
    auth::register_routes(*router);
    register_routes(*router);
    set_current_router(router);
    auth::install_nav_context();
    ensure_sessions_schema();
    // Started last, so that the routes, the lister and the tables are in place before a server
    // thread can handle a request.
    port = server.start(*router);
  }

  // The worker is reset and the server stopped before the database is dropped, since both work on
  // it. The Samba folder is outside the base directory and has to be removed separately.
  static void TearDownTestSuite() {
    if (!server.running()) return;
    dsh::detail::reset_charts_cache_worker();
    server.stop();
    pipelines::set_database_lister(nullptr);
    test_support::drop_databases({db_name});
    std::error_code ec;
    fs::remove_all(base, ec);
    if (!smb_dir.empty()) fs::remove_all(smb_dir, ec);
  }

  void SetUp() override {
    if (!server.running()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    auth::login_throttle().clear();
    g_beta_fails = false;
    // Database lists are cached per server. Without this a test could be answered from a list
    // fetched under an earlier test's lister or failure flag.
    pipelines::reset_server_db_list_cache();
    // Noon UTC on the day of kToday. Being far from midnight, it falls on the same date in time
    // zones up to eleven hours either way.
    clock.set(date::sys_days{date::year{2024} / 5 / 10} + std::chrono::hours(12));
    dsh::detail::set_dashboard_clock(&clock);
    dsh::detail::set_rebuild_fault(nullptr);
    // Also puts the count of started rebuilds back to zero, which the tests comparing
    // rebuild_runs_started with fixed numbers rely on.
    dsh::detail::reset_charts_cache_worker();
    appdb::detail::set_runtime_settings({{"backup_dir", local_root.string()}});
    // Removes alert dismissals left by an earlier test. The row is deleted by plain SQL, behind
    // the back of the setting cache, so that cache has to be invalidated afterwards.
    exec("DELETE FROM settings WHERE category = 'alerts'");
    appdb::invalidate_setting_cache();
  }
  // GoogleTest also runs this after a skip in SetUp, so nothing here may depend on what
  // SetUpTestSuite creates. Waiting comes first, so a rebuild still under way does not lose its
  // clock or fault hook halfway, or run on into the next test.
  void TearDown() override {
    dsh::detail::wait_for_charts_idle(std::chrono::seconds(60));
    // The clock is a member of the fixture object, which is destroyed right after this method;
    // leaving it registered would leave a dangling pointer.
    dsh::detail::set_dashboard_clock(nullptr);
    dsh::detail::set_rebuild_fault(nullptr);
    appdb::detail::reset_runtime_settings();
  }

  // The n-th day gets a file of n times 2048 bytes, so three days give 2, 4 and 6 KB. Pass the
  // days oldest first to get a series that grows. The date in the file name is the backup's date.
  static void write_backups(const fs::path& dir, const std::string& db, const std::vector<std::string>& days) {
    fs::create_directories(dir);
    int i = 1;
    for (const auto& d : days) std::ofstream(dir / (db + "_" + d + "_10-00-00.sql")) << std::string(2048 * i++, 'x');
  }

  // Works on the tables directly, past the application's caches. After changing settings this way,
  // call appdb::invalidate_setting_cache.
  static appdb::PgResult exec(const std::string& sql, const std::vector<appdb::PgParam>& p = {}) {
    auto conn = appdb::app_db_connect(5);
    return conn.exec(sql, p);
  }

  // "db|server|repo" -> number of rows, for every row of the table.
  static std::map<std::string, int> triples() {
    std::map<std::string, int> out;
    // In SQL, joining text with NULL gives NULL, so without COALESCE the legacy row would have no
    // key to read. With it the key is "legacy||1", and repeated rows show up as a count above one.
    const auto r = exec(
        "SELECT database_name || '|' || COALESCE(server_id::text, '') || '|' || COALESCE(repository_id::text, ''), "
        "COUNT(*) FROM chart_cache GROUP BY 1");
    for (std::size_t i = 0; i < r.rows(); ++i) out[*r.at(i, 0)] = std::stoi(*r.at(i, 1));
    return out;
  }

  // A row is expected where a repository holds files for a database its server lists, plus the
  // legacy folder. The pairs shop on beta and crm on alpha are listed but have no files, so they
  // are absent.
  static std::map<std::string, int> expected_triples() {
    std::map<std::string, int> want = {{"shop|1|1", 1}, {"crm|2|1", 1}, {"legacy||1", 1}};
    if (!smb_dir.empty()) want["shop|1|2"] = 1;
    return want;
  }

  // Queues a run over all repositories and waits up to a minute for the worker to come to rest. A
  // run that fails also ends in rest, so this does not prove success. The ASSERT returns from this
  // helper alone, not from the calling test.
  static void rebuild_everything() {
    dsh::update_charts_cache_async();
    ASSERT_TRUE(dsh::detail::wait_for_charts_idle(std::chrono::seconds(60)));
  }

  // Replaces the cache with rows of the active repository.
  static void set_cache(const std::vector<std::tuple<std::string, std::optional<int>, json>>& rows) {
    // Emptying the table first avoids a clash with the unique index on database, server and
    // repository, which rows of an earlier rebuild would otherwise cause.
    exec("DELETE FROM chart_cache");
    // A missing server id is bound as NULL, the form the rebuild gives to legacy folders, and the
    // cast to integer gives that NULL a type.
    for (const auto& [name, sid, data] : rows)
      exec("INSERT INTO chart_cache (database_name, server_id, repository_id, chart_data) VALUES ($1, $2::integer, 1, $3::jsonb)",
           {name, sid ? appdb::PgParam(*sid) : appdb::PgParam(), data.dump()});
  }

  Browser signed_in(const std::string& user, const std::string& password) {
    return test_support::signed_in(port, user, password);
  }

  // GoogleTest builds a new fixture object for each test, so whatever must outlive one test is
  // static. The clock below is not, and each test starts with its own.
  static inline std::string run, db_name;
  static inline fs::path base, local_root, smb_dir;
  static inline Router* router = nullptr;
  static inline test_support::TestServer server;
  static inline int port = 0;
  core::ManualClock clock;
};

TEST_F(DashboardRoutesTest, RefreshBuildsOneRowPerTripleAndKeepsItOneAcrossRuns) {
  exec("DELETE FROM chart_cache");
  Browser root = signed_in("root", "Root#Pass1");
  auto r = root.post_json("/api/charts/refresh_cache", json::object());
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(body_of(r), (json{{"ok", true}, {"message", "Odświeżanie cache wykresów rozpoczęte w tle"}}));
  // The 200 above means that the rebuild was accepted, not that it has finished, so the table may
  // be read only after this wait.
  ASSERT_TRUE(dsh::detail::wait_for_charts_idle(std::chrono::seconds(60)));
  EXPECT_EQ(triples(), expected_triples());

  // From the metrics: the second day dropped by 60 %.
  const auto shop = exec("SELECT chart_data FROM chart_cache WHERE database_name = 'shop' AND repository_id = 1");
  const json entries = json::parse(*shop.at(0, 0));
  // The files for shop cover three days and the metrics two. Two entries therefore show that
  // metrics, where present, are used instead of the files.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["anomaly_reason"], "drop");
  // (1000 - 400) / 1000 is 0.6, or 60 percent.
  EXPECT_DOUBLE_EQ(entries[1]["drop_percent"].get<double>(), 60.0);
  // From the files: whole KB of 1024 bytes per date.
  const auto crm = exec("SELECT chart_data FROM chart_cache WHERE database_name = 'crm'");
  EXPECT_EQ(json::parse(*crm.at(0, 0))[1]["size_kb"], 4);

  // Further runs must replace rows rather than add to them: a duplicate would turn a count in
  // triples() into 2.
  rebuild_everything();
  rebuild_everything();
  EXPECT_EQ(triples(), expected_triples());

  // Bodies the refresh refuses or reads as "every repository".
  EXPECT_EQ(root.post("/api/charts/refresh_cache", "[1]", "application/json")->status, 400);
  EXPECT_EQ(root.post("/api/charts/refresh_cache", "{", "application/json")->status, 400);
  // This accepted request starts one more rebuild, which TearDown waits for.
  EXPECT_EQ(root.post_json("/api/charts/refresh_cache", json{{"repository_id", 0}})->status, 200);
}

TEST_F(DashboardRoutesTest, TenRefreshesAtOnceCoalesceIntoAtMostTwoRebuilds) {
  exec("DELETE FROM chart_cache");
  Browser root = signed_in("root", "Root#Pass1");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      Browser b(port);
      // Each thread has its own client and borrows the one session, so ten requests do not mean
      // ten sign-ins.
      b.cookie = root.cookie;
      auto r = b.post_json("/api/charts/refresh_cache", json::object());
      // A request that got no answer at all gives a null result and is simply not counted, which
      // the check for ten below then reports.
      if (r && r->status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(dsh::detail::wait_for_charts_idle(std::chrono::seconds(60)));
  EXPECT_EQ(ok.load(), 10);
  EXPECT_GE(dsh::detail::rebuild_runs_started(), 1);
  // Requests arriving during a run share one follow-up run, so ten requests cost at most the
  // current run and the next. The count starts from zero because SetUp reset the worker.
  EXPECT_LE(dsh::detail::rebuild_runs_started(), 2);
  EXPECT_EQ(triples(), expected_triples());
}

TEST_F(DashboardRoutesTest, AFailingRunChangesNothing) {
  rebuild_everything();
  auto before = exec("SELECT id, chart_data::text, updated_at::text FROM chart_cache ORDER BY id");
  // Alpha lists crm, so a successful run would add the row crm|1|1. Without such a pending change,
  // an unchanged table would not show that the failed run was discarded as a whole.
  const fs::path extra = local_root / "server_1_alpha" / "crm" / "crm_2024-05-10_10-00-00.sql";
  fs::create_directories(extra.parent_path());
  std::ofstream(extra) << std::string(4096, 'y');
  dsh::detail::set_rebuild_fault([](const std::string& db) {
    if (db == "legacy") throw core::RuntimeFailure("disk gone");
  });
  core::LogCapture logs;
  rebuild_everything();
  EXPECT_TRUE(logs.contains("Błąd aktualizacji cache wykresów: disk gone"));
  // Comparing id and updated_at as well as the data also catches rows that were deleted and
  // written again with the same content.
  auto after = exec("SELECT id, chart_data::text, updated_at::text FROM chart_cache ORDER BY id");
  EXPECT_EQ(after.cells(), before.cells());
  // Later tests compare against expected_triples, which has no crm on alpha.
  fs::remove_all(extra.parent_path());
}

TEST_F(DashboardRoutesTest, AnUnreachableServerKeepsItsRowsAndStaysVisible) {
  rebuild_everything();
  g_beta_fails = true;
  // The earlier rebuild left beta's list in the cache; only after this reset is the lister asked
  // again, and then it fails.
  pipelines::reset_server_db_list_cache();
  rebuild_everything();
  // A failed listing tells nothing about which databases exist, so crm|2|1 has to survive. The
  // second half of the test covers the opposite case, an answer that lacks the name.
  EXPECT_EQ(triples(), expected_triples());
  Browser root = signed_in("root", "Root#Pass1");
  const json data = body_of(root.get("/charts_data"));
  EXPECT_TRUE(data.contains("crm")) << data.dump();
  // A server that answers without the database drops its row.
  g_beta_fails = false;
  pipelines::set_database_lister([](const db_engines::ServerCredentials& c) -> std::vector<std::string> {
    if (c.username == "beta_u") return {"shop"};
    return {"shop", "crm"};
  });
  pipelines::reset_server_db_list_cache();
  rebuild_everything();
  EXPECT_EQ(triples().count("crm|2|1"), 0u);
  // SetUp does not install the lister again, so the suite's usual one is put back here for the
  // tests that follow.
  pipelines::set_database_lister([](const db_engines::ServerCredentials& c) -> std::vector<std::string> {
    if (c.username == "beta_u" && g_beta_fails.load()) throw core::RuntimeFailure("connection refused");
    return {"shop", "crm"};
  });
}

TEST_F(DashboardRoutesTest, ChartsDataShowsWhatEachUserMaySee) {
  rebuild_everything();
  struct Case { std::string user, password; int status; std::vector<std::string> names; };
  // Names are compared in sequence, so they stand in key order, crm before shop. The rebuild also
  // stores a row for legacy, which no server lists, and even root does not get it.
  const std::vector<Case> cases = {
      {"root", "Root#Pass1", 200, {"crm", "shop"}},
      {"ann", "Ann#Pass1", 200, {"shop"}},
      {"pat", "Pat#Pass1", 200, {}},
      {"vic", "Vic#Pass1", 200, {}},
      {"nobody", "Nobody#Pass1", 403, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    Browser b = signed_in(c.user, c.password);
    auto r = b.get("/charts_data");
    ASSERT_EQ(r->status, c.status);
    const json body = body_of(r);
    if (c.status == 403) {
      EXPECT_EQ(body, (json{{"error", "Brak uprawnień"}}));
      continue;
    }
    std::vector<std::string> names;
    for (auto it = body.begin(); it != body.end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names, c.names);
  }
  Browser anon(port);
  auto r = anon.get("/charts_data");
  // Without a session the answer is 401; a signed-in user who lacks the right gets 403.
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(body_of(r), (json{{"error", "Brak autoryzacji"}}));
  EXPECT_EQ(anon.post_json("/api/charts/refresh_cache", json::object())->status, 401);
  EXPECT_EQ(signed_in("nobody", "Nobody#Pass1").post_json("/api/charts/refresh_cache", json::object())->status, 403);
}

TEST_F(DashboardRoutesTest, WarmPagesOpenNoApplicationDatabaseConnection) {
  rebuild_everything();
  Browser root = signed_in("root", "Root#Pass1");
  const std::vector<std::string> paths = {"/dashboard", "/dashboard?server_id=1&database=shop&repository_id=1",
                                          "/charts", "/charts_data"};
  for (const auto& path : paths) ASSERT_EQ(root.get(path)->status, 200) << path;  // fills the pool
  // The counter runs for the whole process, so the difference is what counts. The rebuild has
  // already come to rest, which keeps the worker from opening a connection between the two
  // readings.
  const auto before = appdb::detail::connections_opened();
  for (const auto& path : paths) ASSERT_EQ(root.get(path)->status, 200) << path;
  EXPECT_EQ(appdb::detail::connections_opened() - before, 0u);
}

TEST_F(DashboardRoutesTest, ChartsServeTheCachedSeriesAsStoredEscaped) {
  const json odd = json::array({{{"date", "2024-05-10"}, {"size_kb", 12.5}, {"note", "zażółć </script><b>&"}}});
  // Empty series are left out.
  set_cache({{"shop", 1, odd}, {"crm", 2, json::array()}, {"legacy", std::nullopt, json(nullptr)}});
  Browser root = signed_in("root", "Root#Pass1");
  auto r = root.get("/charts_data");
  ASSERT_EQ(r->status, 200);
  // rfind with position 0 tests for a prefix, so a charset after the media type is accepted.
  EXPECT_EQ(r->get_header_value("Content-Type").rfind("application/json", 0), 0u);
  EXPECT_EQ(json::parse(r->body), (json{{"shop", odd}}));
  // Where char is signed, a byte of 0x80 or more is negative and would pass the comparison, hence
  // the cast.
  EXPECT_TRUE(std::all_of(r->body.begin(), r->body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_NE(r->body.find("za\\u017c\\u00f3\\u0142\\u0107"), std::string::npos) << r->body;

  const std::string page = root.get("/charts")->body;
  EXPECT_EQ(page.find("</script><b>"), std::string::npos);
  EXPECT_NE(page.find("\\u003c/script\\u003e\\u003cb\\u003e\\u0026"), std::string::npos);
  rebuild_everything();
}

TEST_F(DashboardRoutesTest, PagesRedirectWithoutTheirRights) {
  Browser anon(port);
  for (const char* path : {"/dashboard", "/charts"}) {
    auto r = anon.get(path);
    EXPECT_EQ(r->status, 302) << path;
    EXPECT_EQ(r->get_header_value("Location"), "/") << path;
  }
  Browser nobody = signed_in("nobody", "Nobody#Pass1");
  EXPECT_EQ(nobody.get("/dashboard")->get_header_value("Location"), "/");
  // The charts page sends a user without its right to the dashboard, which for this user redirects
  // on to the start page.
  EXPECT_EQ(nobody.get("/charts")->get_header_value("Location"), "/dashboard");
  Browser root = signed_in("root", "Root#Pass1");
  EXPECT_EQ(root.get("/charts")->status, 200);
}

TEST_F(DashboardRoutesTest, AServerLimitedUserSeesOnlyItsServers) {
  Browser sam = signed_in("sam", "Sam#Pass1");
  std::string page = sam.get("/dashboard")->body;
  EXPECT_NE(page.find("<option value=\"1\">alpha"), std::string::npos);
  EXPECT_EQ(page.find("<option value=\"2\">beta"), std::string::npos);
  EXPECT_EQ(page.find("id=\"dbAudit\""), std::string::npos);  // no audit without the logs right
  // Naming a server in the address must not widen the user's rights. The same option does appear
  // for server 1 below, so its absence here is not due to a changed page layout.
  page = sam.get("/dashboard?server_id=2")->body;
  EXPECT_EQ(page.find("<option value=\"crm\">"), std::string::npos);
  page = sam.get("/dashboard?server_id=1")->body;
  EXPECT_NE(page.find("<option value=\"crm\">"), std::string::npos);
  page = signed_in("root", "Root#Pass1").get("/dashboard")->body;
  EXPECT_NE(page.find("<option value=\"2\">beta"), std::string::npos);
  EXPECT_NE(page.find("id=\"dbAudit\""), std::string::npos);
}

TEST_F(DashboardRoutesTest, ScoreWebhookOnlyFromARenderThatSeesEverything) {
  qv_test::HttpStandIn hook;
  // Sign-ins reload the runtime settings from the store: the webhook is configured there.
  appdb::set_setting("app", "alert_webhook_enabled", std::string_view("true"));
  appdb::set_setting("app", "alert_webhook_url", std::string_view(hook.url("/hook")));
  appdb::load_runtime_settings();
  // Two empty newest backups: two critical alerts; 40 + 15 + 10 - 30 = 35.
  set_cache({{"crm", 2, json::array({json{{"date", "2024-05-09"}, {"size_kb", 0}}})},
             {"legacy", std::nullopt, json::array({json{{"date", kToday}, {"size_kb", 500}}})},
             {"shop", 1, json::array({json{{"date", "2024-05-09"}, {"size_kb", 300}}, json{{"date", kToday}, {"size_kb", 0}}})}});
  exec("INSERT INTO audit_log (user_name, action_type, details) VALUES ('root', 'backup', '<b>crm</b> & more')");

  Browser ann = signed_in("ann", "Ann#Pass1");
  auto page = ann.get("/dashboard");
  ASSERT_EQ(page->status, 200);
  // The audit entry inserted above also contains "crm", so this one search covers the database
  // lists, the alerts and the audit section together.
  EXPECT_EQ(page->body.find("crm"), std::string::npos);
  EXPECT_NE(page->body.find("data-db=\"shop\""), std::string::npos);
  // Sending happens in the background, so a late alert from this page could still follow; the
  // exact count of one after root's visit would reveal it.
  EXPECT_TRUE(hook.requests().empty());

  Browser root = signed_in("root", "Root#Pass1");
  core::LogCapture logs;
  page = root.get("/dashboard");
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("data-db=\"crm\""), std::string::npos);
  EXPECT_NE(page->body.find("&lt;b&gt;crm&lt;/b&gt; &amp; more"), std::string::npos);
  EXPECT_EQ(page->body.find("<b>crm</b>"), std::string::npos);
  // The page handed the alert to the background sender.
  ASSERT_TRUE(notify::detail::wait_webhook_sender_idle(std::chrono::seconds(30)));
  std::string seen;
  for (const auto& l : logs.lines()) seen += l.message + "\n";
  ASSERT_EQ(hook.requests().size(), 1u) << seen;
  const json sent = json::parse(hook.requests()[0].body);
  EXPECT_NE(sent.dump().find("Recovery Score 35/100 (critical)"), std::string::npos) << sent.dump();
  EXPECT_NE(sent.dump().find("high"), std::string::npos);
  root.get("/dashboard");
  ASSERT_TRUE(notify::detail::wait_webhook_sender_idle(std::chrono::seconds(30)));
  EXPECT_EQ(hook.requests().size(), 1u);  // once per hour at the same level
  // SetUp clears only the 'alerts' category, so these 'app' settings would otherwise keep the
  // webhook switched on for later tests.
  exec("DELETE FROM settings WHERE category = 'app' AND key LIKE 'alert_webhook%'");
  appdb::invalidate_setting_cache();
}

// A receiver that takes the alert's connection and never answers: eight
// dashboards at once each answer without waiting for it, while the
// background sender makes one send; the failure is recorded and the next
// send waits for the back-off, however many pages are viewed meanwhile.
TEST_F(DashboardRoutesTest, AlertsToASilentReceiverGoOffThePagePathWithABackOff) {
  qv_test::StallingServer hook(qv_test::StallingServer::Mode::silent);
  // Separate from the fixture's dashboard clock: it drives the sender's back-off alone, so the
  // waiting periods pass without real delay.
  core::ManualClock alert_clock;
  notify::detail::set_webhook_clock(&alert_clock);
  notify::detail::reset_webhook_sender();
  // Runs on every way out, including a failed ASSERT. Being declared after the receiver and the
  // clock, it is destroyed before them, and it resets the sender before taking its clock away.
  struct Restore {
    ~Restore() {
      notify::detail::reset_webhook_sender();
      notify::detail::set_webhook_clock(nullptr);
    }
  } restore;
  appdb::set_setting("app", "alert_webhook_enabled", std::string_view("true"));
  appdb::set_setting("app", "alert_webhook_url", std::string_view(hook.url("/hook")));
  appdb::load_runtime_settings();
  // An empty newest backup: the score is critical.
  set_cache({{"shop", 1, json::array({json{{"date", kToday}, {"size_kb", 0}}})}});

  std::vector<std::unique_ptr<Browser>> pages;
  const Browser root = signed_in("root", "Root#Pass1");
  for (int i = 0; i < 8; ++i) {
    pages.push_back(std::make_unique<Browser>(port));
    pages.back()->cookie = root.cookie;
  }
  // Each thread writes to its own element, so no lock is needed. An answer that never came leaves
  // 0, which fails the check for 200.
  std::vector<int> answers(pages.size(), 0);
  std::vector<std::chrono::steady_clock::duration> took(pages.size());
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < pages.size(); ++i)
      threads.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        if (auto r = pages[i]->get("/dashboard")) answers[i] = r->status;
        took[i] = std::chrono::steady_clock::now() - start;
      });
    for (auto& t : threads) t.join();
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(answers[i], 200);
    EXPECT_LT(took[i], std::chrono::seconds(10));
  }
  // The sender's own end of a send, whatever the pages did meanwhile.
  auto sends_ended = [](std::uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const auto now = notify::webhook_sender_status();
      if ((now.attempts >= count && !now.sending) || std::chrono::steady_clock::now() > deadline) return now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  auto status = sends_ended(1);
  EXPECT_EQ(hook.connections(), 1);
  EXPECT_EQ(status.attempts, 1u);
  ASSERT_TRUE(status.last_failure.has_value());
  EXPECT_EQ(status.last_failure->find("/hook"), std::string::npos) << *status.last_failure;  // no URL path
  ASSERT_TRUE(status.next_try_at.has_value());
  // Exact equality is possible because the manual clock has not moved since the send began.
  EXPECT_EQ(*status.next_try_at, alert_clock.now() + notify::kWebhookFirstBackOff);

  // Within the back-off a page's alert waits; no second send goes out.
  alert_clock.advance(notify::kWebhookFirstBackOff - std::chrono::seconds(1));
  ASSERT_EQ(pages[0]->get("/dashboard")->status, 200);
  EXPECT_TRUE(notify::webhook_sender_status().waiting);
  EXPECT_EQ(hook.connections(), 1);
  // Once it has passed the waiting alert goes, fails again and doubles it.
  alert_clock.advance(std::chrono::seconds(2));
  status = sends_ended(2);
  EXPECT_EQ(status.attempts, 2u);
  EXPECT_EQ(hook.connections(), 2);
  ASSERT_TRUE(status.next_try_at.has_value());
  EXPECT_EQ(*status.next_try_at, alert_clock.now() + 2 * notify::kWebhookFirstBackOff);
  exec("DELETE FROM settings WHERE category = 'app' AND key LIKE 'alert_webhook%'");
  appdb::invalidate_setting_cache();
}

TEST_F(DashboardRoutesTest, DismissalsAreKeyedCheckedAndAllKeptUnderLoad) {
  Browser root = signed_in("root", "Root#Pass1");
  struct Case { json body; int status; std::string key; };
  // The key is server, database and kind joined by bars. Server ids may be text or number, outer
  // blanks are trimmed, and "None" or a missing id means no server. Kinds are case-sensitive, and
  // a name that is empty, not text, 256 characters long or holds a line break is refused.
  const std::vector<Case> cases = {
      {{{"db", "shop"}, {"kind", "stale"}, {"server_id", " 7 "}}, 200, "7|shop|stale"},
      {{{"db", " shop "}, {"kind", " zero_size "}, {"server_id", "None"}}, 200, "|shop|zero_size"},
      {{{"db", "shop"}, {"kind", "size_drop"}, {"server_id", 3}}, 200, "3|shop|size_drop"},
      {{{"db", "shop"}, {"kind", "Stale"}}, 400, ""},
      {{{"db", ""}, {"kind", "stale"}}, 400, ""},
      {{{"db", 5}, {"kind", "stale"}}, 400, ""},
      {{{"db", "shop"}, {"kind", json::array()}}, 400, ""},
      {{{"db", std::string(256, 'a')}, {"kind", "stale"}}, 400, ""},
      {{{"db", "sh\nop"}, {"kind", "stale"}}, 400, ""},
      {json::array({1}), 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = root.post_json("/api/dismiss_backup_alert", c.body);
    ASSERT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(body_of(r), (json{{"ok", true}, {"key", c.key}}));
    } else {
      EXPECT_EQ(body_of(r), (json{{"error", "invalid"}}));
    }
  }
  // Being allowed the dashboard is not enough: ann may see shop but not crm, so she cannot dismiss
  // an alert for it.
  EXPECT_EQ(signed_in("ann", "Ann#Pass1").post_json("/api/dismiss_backup_alert", json{{"db", "crm"}, {"kind", "stale"}})->status, 403);
  EXPECT_EQ(Browser(port).post_json("/api/dismiss_backup_alert", json{{"db", "crm"}, {"kind", "stale"}})->status, 401);

  std::vector<std::thread> threads;
  // All dismissals live in one stored setting, so two requests that read and wrote it at the same
  // time without coordination would lose one of the keys.
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] {
      Browser b(port);
      b.cookie = root.cookie;
      b.post_json("/api/dismiss_backup_alert", json{{"db", "db" + std::to_string(i)}, {"kind", "stale"}, {"server_id", 1}});
    });
  }
  for (auto& t : threads) t.join();
  const auto keys = dsh::get_dismissed_backup_alerts();
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(keys.count("1|db" + std::to_string(i) + "|stale")) << i;
  // Three accepted cases from the table above plus twelve from the threads.
  EXPECT_EQ(keys.size(), 15u);
}

TEST_F(DashboardRoutesTest, DismissedZeroSizeAlertsAreHiddenThenForgotten) {
  set_cache({{"shop", 1, json::array({json{{"date", kToday}, {"size_kb", 0}}})},
             {"crm", 2, json::array({json{{"date", kToday}, {"size_kb", 50}}})}});
  Browser root = signed_in("root", "Root#Pass1");
  EXPECT_NE(root.get("/dashboard")->body.find("data-db=\"shop\" data-server-id=\"1\" data-kind=\"zero_size\""), std::string::npos);
  ASSERT_EQ(root.post_json("/api/dismiss_backup_alert", json{{"db", "shop"}, {"kind", "zero_size"}, {"server_id", 1}})->status, 200);
  ASSERT_EQ(root.post_json("/api/dismiss_backup_alert", json{{"db", "crm"}, {"kind", "zero_size"}, {"server_id", 1}})->status, 200);
  EXPECT_EQ(root.get("/dashboard")->body.find("data-kind=\"zero_size\""), std::string::npos);
  // shop grows again: its key goes; crm's key names server 1 while crm's source is server 2, so it stays.
  set_cache({{"shop", 1, json::array({json{{"date", kToday}, {"size_kb", 10}}})},
             {"crm", 2, json::array({json{{"date", kToday}, {"size_kb", 50}}})}});
  // Rendering the page is what removes outdated dismissals, so the request is made for its effect
  // and its answer is ignored.
  root.get("/dashboard");
  EXPECT_EQ(dsh::get_dismissed_backup_alerts(), (std::set<std::string>{"1|crm|zero_size"}));
  const auto stored = exec("SELECT 1 FROM settings WHERE category = 'alerts' AND key = 'dismissed_json'");
  EXPECT_EQ(stored.rows(), 1u);
}

TEST_F(DashboardRoutesTest, InitialiserRebuildsAnEmptyOrSizelessCacheAndKeepsAUsefulOne) {
  // The delay and the log level belong to the whole process. The start-up delay is removed to keep
  // the test short, and info is needed for the lines it looks for; both are set again at the end.
  dsh::detail::set_init_delay(std::chrono::milliseconds(0));
  const core::LogLevel level = core::log_level();
  core::set_log_level(core::LogLevel::info);
  struct Case { std::function<void()> prepare; std::string line; bool rebuilds; };
  const std::vector<Case> cases = {
      {[] { exec("DELETE FROM chart_cache"); }, "Cache wykresów: pusty — uruchamiam przebudowę w tle", true},
      {[] { set_cache({{"shop", 1, json::array({json{{"date", kToday}, {"size_kb", 0}}})}}); },
       "Cache wykresów: nieaktualny (zerowe rozmiary) — uruchamiam przebudowę w tle", true},
      {[] {
         std::vector<std::tuple<std::string, std::optional<int>, json>> rows;
         // Of the twelve rows only number 5 has a size, which shows that a single non-zero size is
         // enough for the cache to be kept.
         for (int i = 0; i < 12; ++i)
           rows.emplace_back("db" + std::to_string(i), 1, json::array({json{{"date", kToday}, {"size_kb", i == 5 ? 7 : 0}}}));
         set_cache(rows);
       },
       "Cache wykresów zawiera 12 wpisów — pomijam inicjalizację", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Sets the run count back to zero for each case, so that the final check sees the runs of that
    // case alone.
    dsh::detail::reset_charts_cache_worker();
    c.prepare();
    core::LogCapture logs;
    dsh::init_charts_cache();
    // The initialiser works in the background, so its line is awaited for up to 200 times 25 ms,
    // that is five seconds.
    for (int i = 0; i < 200 && !logs.contains(c.line); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(logs.contains(c.line));
    ASSERT_TRUE(dsh::detail::wait_for_charts_idle(std::chrono::seconds(60)));
    EXPECT_EQ(dsh::detail::rebuild_runs_started() > 0, c.rebuilds);
  }
  dsh::detail::set_init_delay(std::chrono::milliseconds(5000));
  core::set_log_level(level);
}

TEST_F(DashboardRoutesTest, LastVerifiedTestRestoreIsTheNewestErrorFreeOne) {
  // Reports newest first: (created_at, metadata or NULL, operation type).
  struct Report { std::string at; std::optional<std::string> metadata; std::string type = "test_restore"; };
  struct Case { std::vector<Report> reports; std::optional<std::string> want; };
  // A report counts when its metadata is NULL, has no error count, or has a count of zero, even as
  // the text "0". The newest that counts wins: with 3 errors on the 9th and 0 on the 8th, the
  // answer is the 8th.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"2024-05-09 10:00:00", R"({"errors": 3})"}, {"2024-05-08 10:00:00", R"({"errors": 0})"}}, "2024-05-08 10:00:00"},
      {{{"2024-05-09 10:00:00", R"({"restored": 2})"}, {"2024-05-08 10:00:00", R"({"errors": 0})"}}, "2024-05-09 10:00:00"},
      {{{"2024-05-09 10:00:00", std::nullopt}}, "2024-05-09 10:00:00"},
      {{{"2024-05-09 10:00:00", R"({"errors": "0"})"}}, "2024-05-09 10:00:00"},
      // A count that is no integer is not error-free, and it breaks nothing for the older reports.
      {{{"2024-05-09 10:00:00", R"({"errors": "n/a"})"}, {"2024-05-08 10:00:00", R"({"errors": 3})"}}, std::nullopt},
      {{{"2024-05-09 10:00:00", R"({"errors": "n/a"})"}, {"2024-05-07 10:00:00", R"({"errors": 0})"}}, "2024-05-07 10:00:00"},
      {{{"2024-05-09 10:00:00", R"({"errors": 0})", "backup"}}, std::nullopt},
      // A run stopped before its end verified nothing whole.
      {{{"2024-05-09 10:00:00", R"({"errors": 0, "stopped": 1})"}, {"2024-05-08 10:00:00", R"({"errors": 0})"}},
       "2024-05-08 10:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.value_or("none") + " of " + std::to_string(c.reports.size()));
    exec("DELETE FROM operation_reports");
    for (const auto& r : c.reports)
      exec("INSERT INTO operation_reports (created_at, operation_type, title, metadata) VALUES ($1::timestamp, $2, 't', $3::jsonb)",
           {r.at, r.type, r.metadata ? appdb::PgParam(*r.metadata) : appdb::PgParam()});
    EXPECT_EQ(dsh::last_verified_test_restore_at(), c.want);
  }
  exec("DELETE FROM operation_reports");
}

// The score's recent job errors: a stopped job is none, also one that
// counted its stopped databases among its errors when it was stored.
TEST_F(DashboardRoutesTest, StoppedJobsAreNoRecentJobErrors) {
  // The registry is shared by the process, and jobs left by other tests would change the error
  // count checked below.
  jobs::detail::reset_registry();
  struct Job {
    std::string id, status;
    long long errors;
  };
  const std::vector<Job> finished = {
      {"run-ok", "ok", 0}, {"run-failed", "error", 1}, {"run-stopped", "cancelled", 0}, {"run-stopped-old", "cancelled", 2}};
  for (const auto& j : finished) {
    ASSERT_TRUE(jobs::acquire_job(j.id, j.id, {{"kind", "plan"}, {"errors", j.errors}}));
    jobs::release_job(j.id, j.status);
  }
  const std::string page = signed_in("root", "Root#Pass1").get("/dashboard")->body;
  EXPECT_NE(page.find(R"(<tr data-component="jobs">)"), std::string::npos);
  // Of the four jobs only run-failed counts. If cancelled jobs were included, run-stopped-old with
  // its two stored errors would change this number.
  EXPECT_NE(page.find(R"(data-detail="errors=1")"), std::string::npos);
  jobs::detail::reset_registry();
}

TEST_F(DashboardRoutesTest, SchemaStepKeepsTheNewestOfRepeatedTriples) {
  exec("DELETE FROM chart_cache");
  // The unique index would refuse the repeated rows this test has to insert.
  exec("DROP INDEX IF EXISTS uq_chart_cache_triple");
  for (int i = 0; i < 3; ++i)
    exec("INSERT INTO chart_cache (database_name, server_id, repository_id, chart_data, updated_at) VALUES "
         "('legacy', NULL, NULL, $1::jsonb, TIMESTAMP '2024-05-01' + $2::integer * INTERVAL '1 day')",
         {json::array({json{{"date", kToday}, {"size_kb", i + 1}}}).dump(), i});
  auto conn = appdb::app_db_connect(5);
  // Has to remove the repeats before it can create the unique index again. The rows are dated 1, 2
  // and 3 May with sizes 1, 2 and 3, so the survivor has size 3. It also gives later tests their
  // index back.
  appdb::ensure_chart_cache_table(conn);
  const auto r = exec("SELECT chart_data FROM chart_cache");
  ASSERT_EQ(r.rows(), 1u);
  EXPECT_EQ(json::parse(*r.at(0, 0))[0]["size_kb"], 3);
  // The surviving row has neither server nor repository. A plain unique index treats NULLs as
  // different from each other, so the refusal shows that here two missing ids count as equal.
  EXPECT_THROW(exec("INSERT INTO chart_cache (database_name, chart_data) VALUES ('legacy', '[]')"), appdb::PgError);
}

}  // namespace
}  // namespace quorvane::web::dashboard_pages
