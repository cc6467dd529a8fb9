// Every request that reads or writes a server's databases or backups acts on
// one server (the one it names, else the stored active one) and checks the
// user's right there; lists of servers, plans, the dashboard and the logs
// show a limited user only what its rights reach. Run through the whole
// application router with real sign-ins, a local repository and the test
// PostgreSQL registered twice (server 1, the active one, and server 2).
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "appdb/installation_key.hpp"
#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "archive/ozk_archive.hpp"
#include "core/crypto.hpp"
#include "core/fernet.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "jobs/history_log.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/jobs_schema.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/prepared_sql.hpp"
#include "reports/report_schema.hpp"
#include "web/app.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/http.hpp"
#include "web/plans/folder_opener.hpp"
#include "web/route_table.hpp"
#include "web/session.hpp"
#include "web/setup/setup_guard.hpp"
#include "web_test_server.hpp"

namespace quorvane::web {
namespace {

namespace fs = std::filesystem;
using test_support::Browser;
using test_support::env;

class NoFolderOpener : public plan_views::FolderOpener {
 public:
  void open(const std::string&) override {}
};

// The four kinds of user every row is tried as.
enum Who { kAdmin, kActive, kOther, kOneDb };
constexpr std::array<const char*, 4> kWhoNames = {"admin", "limited to the active server", "limited to another server",
                                                  "limited to one database"};

class ServerRightsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (env("QUORV_TEST_PG_HOST").empty()) return;
    tag = core::hex_encode(core::random_bytes(4));
    base = fs::temp_directory_path() / ("qvrights" + tag);
    test_support::make_base_dir(base, {"logs", "tmp", "repo"});
    setenv("QUORV_TEMP_DIR", (base / "tmp").c_str(), 1);
    setenv("TMPDIR", (base / "tmp").c_str(), 1);
    setenv("QUORV_SKIP_BACKGROUND", "1", 1);
    test_support::configure_for_test_pg(base, test_support::test_pg_user());
    repo_root = base / "repo";
    config::set("BACKUP_DIR", repo_root.string());
    app_db = "qv_rights_app_" + tag;
    db = "qv_rights_" + tag;
    config::set("DB_NAME", app_db);
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    appdb::create_database_if_not_exists();
    appdb::ensure_application_schema(true);
    reports::ensure_reports_schema();
    jobs::ensure_operation_jobs_schema();
    test_support::create_database(db);
    test_support::create_database(db + "_b");  // a database of server 1 outside the one-database right
    auto conn = appdb::app_db_connect();
    test_support::create_audit_log_table(conn);
    conn.exec("DELETE FROM users");
    ensure_sessions_schema();
    const nlohmann::ordered_json sections = {{"can_dashboard", true}, {"can_backup_restore", true},
                                             {"can_logs", true},      {"can_plans", true},
                                             {"can_connections", true}, {"can_settings", true},
                                             {"can_reports", true}};
    const auto with = [&](const char* key, nlohmann::ordered_json list) {
      nlohmann::ordered_json doc = sections;
      doc[key] = std::move(list);
      return doc;
    };
    auth::add_user("root", "Root#Pass1", "admin");
    auth::add_user("act", "Act#Pass1", "user", with("allowed_servers", {1}));
    auth::add_user("other", "Other#Pass1", "user", with("allowed_servers", {2}));
    auth::add_user("onedb", "OneDb#Pass1", "user", with("allowed_databases", {"1:" + db}));
    jobs::set_history_path(base / "logs" / "history.csv");
    jobs::ensure_history_file();
    archive_key = core::Fernet::generate_key();
    appdb::set_setting("app", "backup_encryption_key", archive_key);
    const std::string pw = env("QUORV_TEST_PG_PASSWORD");
    for (const auto& [id, name] : std::vector<std::pair<int, std::string>>{{1, "alpha-srv"}, {2, "beta-srv"}})
      conn.exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES "
                "($1, $2, 'postgres', $3, $4, $5, $6)",
                {id, name, env("QUORV_TEST_PG_HOST"), std::stoi(env("QUORV_TEST_PG_PORT")), test_support::test_pg_user(),
                 appdb::PgParam::bytes(appdb::encrypt_value(pw))});
    conn.exec("INSERT INTO repositories (id, name, path, storage_type) VALUES (1, 'local', $1, 'filesystem')",
              {repo_root.string()});
    // A plan of each server; their names are what the page must keep apart.
    conn.exec("INSERT INTO backup_plans (name, server_id, repository_id, databases_json, schedule_cron, retention_days) "
              "VALUES ('alpha-plan', 1, 1, 'all', '0 3 * * *', 7), ('beta-plan', 2, 1, 'all', '0 3 * * *', 7)");
    conn.close();
    appdb::set_setting("app", "active_db_server_id", "1");
    appdb::set_setting("app", "active_repository_id", "1");
    appdb::detail::set_runtime_settings({{"backup_dir", repo_root.string()},
                                         {"backup_encryption_key", archive_key},
                                         {"db_host", env("QUORV_TEST_PG_HOST")},
                                         {"db_port", env("QUORV_TEST_PG_PORT")},
                                         {"db_user", test_support::test_pg_user()},
                                         {"db_password", pw},
                                         {"db_server_active", "1"},
                                         {"db_server_id", "1"}});
    sql_text = "-- the dump of " + db + " " + core::hex_encode(core::random_bytes(16)) + "\n";
    std::ofstream(base / "dump.sql") << sql_text;
    archive::create_archive(base / "dump.sql", base / "archive.ozk", archive_key);
    archive_bytes = core::read_file(base / "archive.ozk");
    plan_views::set_folder_opener(std::make_shared<NoFolderOpener>());

    setup::detail::set_setup_state_for_tests(setup::SetupState::configured);
    router = new Router();
    register_early_routes(*router);
    register_remaining_routes(*router, [] { auth::install_nav_context(); });
    set_current_router(router);
    port = server_.start(*router);
  }

  static void TearDownTestSuite() {
    if (!server_.running()) return;
    server_.stop();
    pipelines::join_archive_threads();
    plan_views::set_folder_opener(nullptr);
    setup::detail::set_setup_state_for_tests(std::nullopt);
    appdb::detail::reset_runtime_settings();
    test_support::drop_databases({app_db, db, db + "_b"});
    unsetenv("QUORV_TEMP_DIR");
    unsetenv("TMPDIR");
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  void SetUp() override {
    if (!server_.running()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    auth::login_throttle().clear();
    jobs::detail::reset_registry();
    pipelines::reset_prepared_registries();
    // A test's databases are listed as they are now, not as an earlier
    // test's request (a backup reading its list) left them in the cache.
    pipelines::reset_server_db_list_cache();
    place_backups();
  }

  // A backup at the repository's top (made by an earlier run that named no server), one in
  // server 1's folder and one in server 2's.
  static void place_backups() {
    for (const fs::path& p : {top_file(), one_file(), two_file()}) {
      fs::create_directories(p.parent_path());
      std::error_code ec;
      fs::remove(p, ec);
      fs::copy_file(base / "archive.ozk", p);
    }
    pipelines::note_repository_change();
  }
  static fs::path top_file() { return repo_root / db / (db + "_2024-05-10_12-00-00.ozk"); }
  static fs::path one_file() { return repo_root / "server_1_alpha-srv" / db / (db + "_2024-05-11_12-00-00.ozk"); }
  static fs::path two_file() { return repo_root / "server_2_beta-srv" / db / (db + "_2024-05-12_12-00-00.ozk"); }

  static Browser as(Who who) {
    static const std::array<std::pair<const char*, const char*>, 4> logins = {
        {{"root", "Root#Pass1"}, {"act", "Act#Pass1"}, {"other", "Other#Pass1"}, {"onedb", "OneDb#Pass1"}}};
    return test_support::signed_in(port, logins[who].first, logins[who].second);
  }

  // An upload to have decrypted (the one kind a limited user may send).
  static httplib::Result upload(Browser& b, std::vector<std::pair<std::string, std::string>> fields) {
    httplib::MultipartFormDataItems items;
    items.push_back({"file", archive_bytes, "up.ozk", "application/octet-stream"});
    for (auto& [k, v] : fields) items.push_back({k, v, "", ""});
    // The query names the mode before the body is read.
    return b.finish(b.client.Post("/api/repository/upload_backup?mode=extract_sql", b.with_cookie({}), items));
  }

  static inline fs::path base, repo_root;
  static inline std::string tag, app_db, db, archive_key, sql_text, archive_bytes;
  static inline Router* router = nullptr;
  static inline test_support::TestServer server_;
  static inline int port = 0;
};

// One route tried as each kind of user. `allowed[who]`: whether the user
// gets the content; an allowed answer carries `marker` (and removes `gone`),
// a refused one has `refused_status`, no marker, and leaves `gone` in place.
struct Row {
  using Call = std::function<httplib::Result(Browser&)>;
  Row(std::string n, Call c, std::array<bool, 4> a, int refused = 403, std::function<std::string()> m = {},
      std::function<fs::path()> g = {}, int ok = 200)
      : name(std::move(n)), call(std::move(c)), allowed(a), refused_status(refused), marker(std::move(m)),
        gone(std::move(g)), ok_status(ok) {}
  std::string name;
  Call call;
  std::array<bool, 4> allowed;
  int refused_status;                   // 0: anything but 200
  std::function<std::string()> marker;  // text an allowed answer holds; empty: none
  std::function<fs::path()> gone;       // the file an allowed call deletes
  int ok_status;
};

TEST_F(ServerRightsTest, EveryRouteWithAnOptionalServerChecksTheRightOnTheServerItResolved) {
  const std::string top = top_file().filename().string(), one = one_file().filename().string(),
                    two = two_file().filename().string();
  const auto q = [&](const std::string& file, const std::string& extra = "") {
    return "?file=" + file + "&database=" + db + extra;
  };
  const auto sql = [] { return sql_text; };
  const auto raw = [] { return archive_bytes; };
  const auto text = [](std::string t) { return [t] { return t; }; };
  // A file at the top names no server: only rights that are not narrowed reach it.
  const std::array<bool, 4> active{true, true, false, true}, whole_active{true, true, false, false},
      on_two{true, false, true, false}, top_only{true, false, false, false};
  const std::vector<Row> rows = {
      // Downloads naming no server: the active server's folder, then the top.
      {"raw archive at the top", [&](Browser& b) { return b.get("/download_ozk_file" + q(top)); }, top_only, 403, raw},
      {"SQL at the top", [&](Browser& b) { return b.get("/download_ozk_sql" + q(top)); }, top_only, 403, sql},
      {"SQL in the active server's folder", [&](Browser& b) { return b.get("/download_ozk_sql" + q(one)); }, active,
       403, sql},
      {"SQL of server 2 named", [&](Browser& b) { return b.get("/download_ozk_sql" + q(two, "&server_id=2")); },
       on_two, 403, sql},
      {"SQL of server 2 unnamed is not found through server 1",
       [&](Browser& b) { return b.get("/download_ozk_file" + q(two)); }, {false, false, false, false}, 0, {}},
      {"SQL size",
       [&](Browser& b) { return b.post_json("/api/ozk_sql_size", {{"file_name", top}, {"database", db}}); }, top_only, 403,
       text("\"sql_bytes\":" + std::to_string(sql_text.size()))},
      {"extraction",
       [&](Browser& b) { return b.post_json("/api/extract_ozk", {{"file_name", top}, {"database", db}}); }, top_only, 403,
       text("Plik rozpakowany")},
      {"prepared SQL",
       [&](Browser& b) {
         auto r = b.post_json("/api/prepare_ozk_sql", {{"file_name", top}, {"database", db}});
         pipelines::join_archive_threads();
         return r;
       },
       top_only, 403, text("\"job_id\"")},
      // Catalogue listings and details.
      {"backup files", [&](Browser& b) { return b.get("/api/backup_files?db=" + db); }, active, 403, text(one)},
      {"backup files of server 2", [&](Browser& b) { return b.get("/api/backup_files?db=" + db + "&server_id=2"); },
       on_two, 403, text(two)},
      {"dates", [&](Browser& b) { return b.get("/api/available_dates"); }, active, 200, text("2024-05-11")},
      {"databases with backups", [&](Browser& b) { return b.get("/api/databases_with_backups"); }, active, 200,
       text(db)},
      {"databases of a date", [&](Browser& b) { return b.get("/api/restore_databases_for_date?date=2024-05-11"); },
       active, 200, text(db)},
      {"databases on the server", [&](Browser& b) { return b.get("/api/list_databases"); }, active, 200, text(db)},
      // Uploads naming no server are the active server's.
      {"upload to extract",
       [&](Browser& b) {
         auto r = upload(b, {{"mode", "extract_sql"}, {"database", db}, {"encryption_key", archive_key}});
         pipelines::join_archive_threads();
         return r;
       },
       active, 403, text("\"job_id\"")},
      // Role work needs the whole server.
      {"roles dump", [&](Browser& b) { return b.post_form("/dump_roles", {{"server_id", ""}, {"repository_id", "1"}}); },
       whole_active, 403, text("\"success\":true")},
      {"roles dumps listed", [&](Browser& b) { return b.get("/api/list_role_dumps"); }, {true, true, true, false}, 403,
       text("\"success\":true")},
      // The export lists the top's backups only to rights that are not narrowed.
      {"export", [&](Browser& b) { return b.get("/export_backups/csv"); }, top_only, 200, text(top)},
      // Deletions naming no server remove the top's file only for them.
      {"delete", [&](Browser& b) { return b.post_form("/delete", {{"database", db}, {"backup_file", top}}); }, top_only,
       302, {}, [] { return top_file(); }, 302},
      // ... and the active server's folder first.
      {"delete in the active server's folder",
       [&](Browser& b) { return b.post_form("/delete", {{"database", db}, {"backup_file", one}}); }, active, 302, {},
       [] { return one_file(); }, 302},
      {"delete of server 2 unnamed is not found through server 1",
       [&](Browser& b) { return b.post_form("/delete", {{"database", db}, {"backup_file", two}}); },
       {false, false, false, false}, 302, {}, [] { return two_file(); }},
      {"delete chosen backups",
       [&](Browser& b) {
         return b.post_json("/api/repository/delete_backups",
                            {{"repository_id", 1}, {"items", {{{"database", db}, {"filename", top}}}}});
       },
       top_only, 200, text("\"deleted_count\":1"), [] { return top_file(); }},
  };
  for (const Row& row : rows) {
    for (Who who : {kAdmin, kActive, kOther, kOneDb}) {
      SCOPED_TRACE(row.name + " as a user " + kWhoNames[who]);
      place_backups();
      Browser b = as(who);
      const httplib::Result r = row.call(b);
      ASSERT_TRUE(r);
      const std::string marker = row.marker ? row.marker() : std::string();
      if (row.allowed[who]) {
        EXPECT_EQ(r->status, row.ok_status) << r->body.substr(0, 300);
        if (!marker.empty()) {
          EXPECT_NE(r->body.find(marker), std::string::npos) << r->body.substr(0, 300);
        }
        if (row.gone) {
          EXPECT_FALSE(fs::exists(row.gone()));
        }
      } else {
        if (row.refused_status) {
          EXPECT_EQ(r->status, row.refused_status) << r->body.substr(0, 300);
        } else {
          EXPECT_NE(r->status, 200) << r->body.substr(0, 300);
        }
        if (!marker.empty()) {
          EXPECT_EQ(r->body.find(marker), std::string::npos) << r->body.substr(0, 300);
        }
        EXPECT_EQ(r->body.find(sql_text), std::string::npos);
        if (row.gone) {
          EXPECT_TRUE(fs::exists(row.gone())) << "nothing is deleted";
        }
      }
    }
  }
}

// A roles dump of the active server is restored only by those with the
// right on the whole server; its list shows a server-limited user only the
// dumps of its own servers.
TEST_F(ServerRightsTest, RoleRestoresNeedTheWholeServer) {
  Browser admin = as(kAdmin);
  auto r = admin.post_form("/dump_roles", {{"repository_id", "1"}});
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string path = test_support::body_of(r).at("path").get<std::string>();
  for (Who who : {kOther, kOneDb}) {
    SCOPED_TRACE(kWhoNames[who]);
    Browser b = as(who);
    r = b.post_form("/restore_roles", {{"roles_file_path", path}});
    EXPECT_EQ(r->status, 403) << r->body;
    r = b.post_form("/restore_roles", {{"roles_file_path", path}, {"target_server_id", "2"}});
    EXPECT_EQ(r->status, 403) << r->body;
    r = b.get("/api/list_role_dumps");
    EXPECT_EQ(r->body.find(path), std::string::npos);
  }
  Browser act = as(kActive);
  r = act.get("/api/list_role_dumps");
  EXPECT_NE(r->body.find(fs::path(path).filename().string()), std::string::npos) << r->body;
  // Restored onto the server it names, or the active one.
  r = act.post_form("/restore_roles", {{"roles_file_path", path}, {"target_server_id", "2"}});
  EXPECT_EQ(r->status, 403) << r->body;
  r = act.post_form("/restore_roles", {{"roles_file_path", path}});
  EXPECT_EQ(r->status, 200) << r->body;
}

// A roles dump belongs to the server record it was made of, not to a name two
// records may share: a user with the whole of the second of two servers
// named alike is neither listed nor can restore the first one's dump, and
// still sees and restores its own; a dump whose server cannot be proven (no
// record beside it) is reached by administrators only.
TEST_F(ServerRightsTest, ARolesDumpIsReachedByTheRecordOfItsOwnServerOnly) {
  auto conn = appdb::app_db_connect();
  conn.exec("UPDATE db_servers SET name='alpha-srv' WHERE id=2");
  struct Rename {
    ~Rename() { appdb::app_db_connect().exec("UPDATE db_servers SET name='beta-srv' WHERE id=2"); }
  } rename;
  Browser admin = as(kAdmin), act = as(kActive), other = as(kOther);
  const auto dump_of = [](Browser& b, const char* server) {
    auto r = b.post_form("/dump_roles", {{"server_id", server}, {"repository_id", "1"}});
    EXPECT_EQ(r->status, 200) << r->body;
    return r->status == 200 ? test_support::body_of(r).at("path").get<std::string>() : std::string();
  };
  const auto listed = [](Browser& b, const std::string& path) {
    auto r = b.get("/api/list_role_dumps");
    EXPECT_EQ(r->status, 200) << r->body;
    return r->body.find(fs::path(path).filename().string()) != std::string::npos;
  };
  const std::string first = dump_of(admin, "1");
  const std::string second = dump_of(other, "2");
  ASSERT_FALSE(first.empty() || second.empty());
  // One folder holds both: the name is the same.
  EXPECT_EQ(fs::path(first).parent_path(), fs::path(second).parent_path());
  EXPECT_FALSE(listed(other, first));
  EXPECT_TRUE(listed(other, second));
  EXPECT_TRUE(listed(act, first));
  EXPECT_FALSE(listed(act, second));
  EXPECT_TRUE(listed(admin, first) && listed(admin, second));
  auto r = other.post_form("/restore_roles", {{"roles_file_path", first}, {"target_server_id", "2"}});
  EXPECT_EQ(r->status, 403) << r->body;
  r = other.post_form("/restore_roles", {{"roles_file_path", second}, {"target_server_id", "2"}});
  EXPECT_EQ(r->status, 200) << r->body;
  // Each dump's record: ROOT/roles/.servers/<date>/<label>/<name>.json.
  const auto record_of = [](const std::string& dump) {
    const fs::path p(dump);
    return p.parent_path().parent_path().parent_path() / ".servers" / p.parent_path().parent_path().filename() /
           p.parent_path().filename() / (p.filename().string() + ".json");
  };
  ASSERT_TRUE(fs::exists(record_of(first)));
  // A record copied to another dump's name proves nothing of it.
  fs::copy_file(record_of(second), record_of(first), fs::copy_options::overwrite_existing);
  EXPECT_FALSE(listed(other, first));
  // Without its record (a dump made before records were kept) the first
  // dump is no one's but the administrators'.
  fs::remove(record_of(first));
  EXPECT_FALSE(listed(act, first));
  r = act.post_form("/restore_roles", {{"roles_file_path", first}, {"target_server_id", "1"}});
  EXPECT_EQ(r->status, 403) << r->body;
  EXPECT_TRUE(listed(admin, first));
  r = admin.post_form("/restore_roles", {{"roles_file_path", first}, {"target_server_id", "1"}});
  EXPECT_EQ(r->status, 200) << r->body;
}

// The plan editor's lists (databases and backup times) tell a limited user
// only what its rights reach: the backup times of a database outside them
// are never told, those of its own databases are.
TEST_F(ServerRightsTest, ThePlanEditorsListsFollowTheUsersRights) {
  const fs::path other_db = repo_root / "server_1_alpha-srv" / (db + "_b") / (db + "_b_2024-05-13_12-00-00.ozk");
  fs::create_directories(other_db.parent_path());
  fs::copy_file(base / "archive.ozk", other_db, fs::copy_options::overwrite_existing);
  pipelines::note_repository_change();
  const std::string own_time = "2024-05-11T12:00:00", b_time = "2024-05-13T12:00:00", two_time = "2024-05-12T12:00:00";
  const auto points = [](const core::json& servers, const core::json& databases) {
    core::json body = {{"servers", servers}, {"repositories", {1}}};
    if (databases.is_string()) {
      body["db_scope"] = databases;
    } else {
      body["db_scope"] = "selected";
      body["databases"] = databases;
    }
    return body;
  };
  struct Case {
    const char* name;
    core::json body;
    std::string time;
    std::array<int, 4> status;  // per Who; 0: 200 with the time, 1: 200 without it
  };
  const std::vector<Case> cases = {
      {"another database of server 1", points({1}, {"1:" + db + "_b"}), b_time, {0, 0, 403, 1}},
      {"every database of server 1 (the other one)", points({1}, "all"), b_time, {0, 0, 403, 1}},
      {"every database of server 1 (the user's own)", points({1}, "all"), own_time, {0, 0, 403, 0}},
      {"the user's own database", points({1}, {"1:" + db}), own_time, {0, 0, 403, 0}},
      {"the same name on server 2", points({2}, {"2:" + db}), two_time, {0, 403, 0, 1}},
      {"every database of server 2", points({2}, "all"), two_time, {0, 403, 0, 1}},
  };
  for (Who who : {kAdmin, kActive, kOther, kOneDb}) {
    SCOPED_TRACE(kWhoNames[who]);
    Browser b = as(who);
    for (const auto& c : cases) {
      auto r = b.post_json("/api/plans/backup_points", c.body);
      ASSERT_TRUE(r) << c.name;
      const int expected = c.status[who];
      EXPECT_EQ(r->status, expected == 403 ? 403 : 200) << c.name << ": " << r->body;
      if (expected == 403) continue;
      EXPECT_EQ(r->body.find(c.time) != std::string::npos, expected == 0) << c.name << ": " << r->body;
    }
    // The database list of server 2: a right qualified to server 1 names
    // nothing there.
    auto r = b.post_json("/api/plans/databases", {{"server_ids", {2}}});
    EXPECT_EQ(r->status, who == kActive ? 403 : 200) << r->body;
    if (r->status == 200) {
      EXPECT_EQ(r->body.find("\"" + db + "\"") != std::string::npos, who != kOneDb) << r->body;
    }
  }
  std::error_code ec;
  fs::remove_all(other_db.parent_path(), ec);
  pipelines::note_repository_change();
}

// A backup that takes the server's roles along is a whole server's work: a
// user narrowed to one of its databases is refused before any run starts,
// as the roles routes refuse it; the same backup without roles is the
// user's to start.
TEST_F(ServerRightsTest, ABackupWithRolesNeedsTheWholeServer) {
  Browser onedb = as(kOneDb);
  jobs::detail::reset_registry();
  auto r = onedb.post_form("/backup_server", {{"server_id", "1"}, {"databases", db}, {"include_roles_backup", "1"}},
                           {{"Accept", "application/json"}});
  EXPECT_EQ(r->status, 403) << r->body;
  EXPECT_EQ(test_support::body_of(r), core::json({{"error", "Brak uprawnień do wybranego serwera."}}));
  EXPECT_EQ(jobs::active_jobs_count(), 0);
  EXPECT_TRUE(jobs::recent_jobs().empty());
  // A page's form is sent back to the dashboard with the reason.
  r = onedb.post_form("/backup_server", {{"server_id", "1"}, {"databases", db}, {"include_roles_backup", "1"}});
  EXPECT_EQ(r->status, 302);
  EXPECT_NE(r->get_header_value("Location").find("error=brak_uprawnien_serwer"), std::string::npos);
  EXPECT_EQ(jobs::active_jobs_count(), 0);
}

// A right written "<server id>:<name>" is that server's database only: a
// database literally named "1:<name>" (on server 2, and on server 1 itself)
// is neither listed, nor told to exist, nor backed up for the user holding
// that right; an administrator sees it on both.
TEST_F(ServerRightsTest, AQualifiedRightNamesItsServersDatabaseOnly) {
  const std::string colon_db = "1:" + db;
  test_support::create_database(colon_db);
  struct Drop {
    std::string name;
    ~Drop() { test_support::drop_databases({name}); }
  } drop{colon_db};
  const auto lists = [](const core::json& answer, const std::string& name) {
    const core::json& names = answer.at("databases");
    return std::find(names.begin(), names.end(), core::json(name)) != names.end();
  };
  Browser admin = as(kAdmin), onedb = as(kOneDb);
  for (const std::string server : {"1", "2"}) {
    SCOPED_TRACE("server " + server);
    auto r = admin.get("/api/list_databases?server_id=" + server);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_TRUE(lists(test_support::body_of(r), colon_db)) << r->body;
    r = onedb.get("/api/list_databases?server_id=" + server);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_FALSE(lists(test_support::body_of(r), colon_db)) << r->body;
    EXPECT_EQ(lists(test_support::body_of(r), db), server == "1") << r->body;
    r = onedb.get("/api/database_exists?server_id=" + server + "&db_name=" + colon_db);
    EXPECT_EQ(r->status, 403) << r->body;
    EXPECT_EQ(r->body.find("exists"), std::string::npos) << r->body;
    r = onedb.post_form("/backup_server", {{"server_id", server}, {"database", colon_db}},
                        {{"Accept", "application/json"}});
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(test_support::body_of(r), core::json({{"error", "Brak dozwolonych baz do backupu."}}));
    // As a comma text it is no database this user may back up on the server.
    r = onedb.post_form("/backup_server", {{"server_id", server}, {"databases", colon_db}},
                        {{"Accept", "application/json"}});
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_NE(test_support::body_of(r).value("error", "").find("is not exactly the name of a database on this server"),
              std::string::npos)
        << r->body;
  }
  EXPECT_EQ(test_support::body_of(admin.get("/api/database_exists?server_id=2&db_name=" + colon_db)),
            core::json({{"exists", true}}));
}

// Lists of servers and plans, the dashboard and the logs, for each user.
TEST_F(ServerRightsTest, ListsShowALimitedUserOnlyWhatItsRightsReach) {
  struct Seen {
    bool alpha, beta;
  };
  const std::array<Seen, 4> servers = {{{true, true}, {true, false}, {false, true}, {true, false}}};
  const std::array<Seen, 4> plans = {{{true, true}, {true, false}, {false, true}, {false, false}}};
  {
    // The administrator's backup of another server, as the audit trail tells
    // it (the newest line, ahead of the sign-ins that follow); the users' own
    // lines of earlier cases (which name the paths they tried) go.
    auto conn = appdb::app_db_connect();
    conn.exec("DELETE FROM audit_log");
    conn.exec("INSERT INTO audit_log (timestamp, user_name, action_type, details, success) VALUES "
              "(now() + interval '1 day', 'root', 'backup', 'Backup completed: secretdb on beta-srv', true)");
  }
  for (Who who : {kAdmin, kActive, kOther, kOneDb}) {
    SCOPED_TRACE(kWhoNames[who]);
    Browser b = as(who);
    for (const char* page : {"/api/connections_servers", "/multi_ui", "/dashboard"}) {
      auto r = b.get(page);
      ASSERT_EQ(r->status, 200) << page;
      EXPECT_EQ(r->body.find("alpha-srv") != std::string::npos, servers[who].alpha) << page;
      EXPECT_EQ(r->body.find("beta-srv") != std::string::npos, servers[who].beta) << page;
    }
    auto r = b.get("/connections");
    ASSERT_EQ(r->status, 200);
    const core::json groups = test_support::body_of(r);
    for (const auto& [key, group] : groups.items()) {
      if (!servers[who].beta) {
        EXPECT_EQ(key.find("beta-srv"), std::string::npos) << key;
      }
      if (!servers[who].alpha) {
        EXPECT_EQ(key.find("alpha-srv"), std::string::npos) << key;
      }
    }
    // A plan's database choice lists what the user may back up.
    r = b.post_json("/api/plans/databases", {{"server_ids", {1}}});
    EXPECT_EQ(r->status, who == kOther ? 403 : 200) << r->body;
    EXPECT_EQ(r->body.find("\"" + db + "\"") != std::string::npos, who != kOther) << r->body;
    EXPECT_EQ(r->body.find("\"" + db + "_b\"") != std::string::npos, who == kAdmin || who == kActive) << r->body;
    r = b.get("/plans");
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->body.find("alpha-plan") != std::string::npos, plans[who].alpha);
    EXPECT_EQ(r->body.find("beta-plan") != std::string::npos, plans[who].beta);
    // The dashboard's recent activity and the logs tell other servers' work.
    r = b.get("/dashboard");
    EXPECT_EQ(r->body.find("secretdb") != std::string::npos, who == kAdmin);
    r = b.get("/logs");
    if (who == kAdmin) {
      EXPECT_EQ(r->status, 200);
      EXPECT_NE(r->body.find("secretdb"), std::string::npos);
    } else {
      EXPECT_EQ(r->status, 302);
      EXPECT_EQ(r->body.find("secretdb"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quorvane::web
