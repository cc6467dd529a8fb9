// The catalogue API and the multi-operation routes through the in-process
// server with real sign-ins, over one backup fixture laid out in a local
// folder, on the test Samba share and in the test S3 bucket; role dumps
// against the test PostgreSQL; the database-list cache on a manual clock.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "appdb/installation_key.hpp"
#include "archive/ozk_archive.hpp"
#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/fernet.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "jobs/history_log.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/jobs_schema.hpp"
#include "jobs/target_claim.hpp"
#include "jobs/task_status.hpp"
#include "db_engines/preflight.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/prepared_sql.hpp"
#include "pipelines/restore.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "repo/smb_client.hpp"
#include "../../update/stalling_server.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/http.hpp"
#include "web/session.hpp"
#include "web/http_server.hpp"
#include "web/operations/catalogue_api.hpp"
#include "web/operations/multi_routes.hpp"
#include "web/operations/operations_views.hpp"
#include "web/dashboard/dashboard_pages.hpp"
#include "web/plans/folder_opener.hpp"
#include "web/plans/plans_routes.hpp"
#include "web/reports/report_views.hpp"
#include "web/repository/archive_routes.hpp"
#include "web/route_table.hpp"
#include "exfat_mount.hpp"
#include "integration/hostile_scripts.hpp"
#include "integration/pipelines/private_mariadb.hpp"
#include "misbehaving_repository.hpp"
#include "web_test_server.hpp"

namespace quorvane::web::operations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::Browser;
using test_support::body_of;
using test_support::env;

const httplib::Headers kXhr = {{"X-Requested-With", "XMLHttpRequest"}, {"Accept", "application/json"}};
const httplib::Headers kAcceptJson = {{"Accept", "application/json"}};

// Backups of "shop" and "Shop", as one folder that ignores case holds them.
const std::vector<std::string> kCaseFixture = {"shop_2024-03-07_10-00-00.ozk", "Shop_2024-03-09_10-00-00.ozk",
                                               "Shop_2024-03-07_10-00-00_2.ozk"};

const std::vector<std::string> kFixture = {"shop_2024-03-07_10-00-00.ozk", "shop_2024-03-08_09-00-00.sql.gz",
                                           "notes.txt", "shop.bak"};

class CatalogueRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (env("QUORV_TEST_PG_HOST").empty()) return;
    std::random_device rd;
    run = "qvcat" + std::to_string(rd() % 100000000);
    base = fs::temp_directory_path() / run;
    test_support::make_base_dir(base, {"logs", "backups"});
    test_support::configure_for_test_pg(base, "postgres");
    config::set("BACKUP_DIR", (base / "backups").string());
    db_name = "qv_cat_" + core::hex_encode(core::random_bytes(5));
    config::set("DB_NAME", db_name);
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    appdb::create_database_if_not_exists();
    extra_db = db_name + "_crm";
    test_support::create_database(extra_db);
    appdb::ensure_application_schema(true);
    jobs::ensure_operation_jobs_schema();
    auto conn = appdb::app_db_connect();
    test_support::create_audit_log_table(conn);
    conn.exec("DELETE FROM users");
    ensure_sessions_schema();
    auth::add_user("root", "Root#Pass1", "admin");
    auth::add_user("crm", "Crm#Pass12", "user",
                   nlohmann::ordered_json{{"can_backup_restore", true}, {"allowed_databases", {"3:crm"}}});
    auth::add_user("limited", "Limit#Pass1", "user",
                   nlohmann::ordered_json{{"can_backup_restore", true}, {"allowed_servers", {5}}});
    auth::add_user("viewer", "View#Pass12", "user", nlohmann::ordered_json{{"can_dashboard", true}});
    // Users of one of two databases whose names differ in letter case only.
    for (const std::string db : {"shop", "Shop"})
      auth::add_user(db + "user", "Case#Pass12", "user",
                     nlohmann::ordered_json{
                         {"can_backup_restore", true}, {"can_reports", true}, {"allowed_databases", {"6:" + db}}});
    jobs::set_history_path(base / "logs" / "history.csv");
    jobs::ensure_history_file();
    appdb::detail::set_runtime_settings({{"backup_dir", (base / "backups").string()}});

    // Servers: 3 "Old", 5 "Other" and 6 "Case" on the test PostgreSQL, 7 and 8 MySQL.
    const std::string pw = env("QUORV_TEST_PG_PASSWORD");
    auto server = [&](int id, const std::string& name, const std::string& engine, const std::string& host,
                      const std::string& port, const std::string& user, const std::string& password) {
      conn.exec(
          "INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES ($1,$2,$3,$4,$5,$6,$7)",
          {id, name, engine, host, std::stoi(port), user, appdb::PgParam::bytes(appdb::encrypt_value(password))});
    };
    server(3, "Old", "postgres", env("QUORV_TEST_PG_HOST"), env("QUORV_TEST_PG_PORT"), "postgres", pw);
    server(5, "Other", "postgres", env("QUORV_TEST_PG_HOST"), env("QUORV_TEST_PG_PORT"), "postgres", pw);
    server(6, "Case", "postgres", env("QUORV_TEST_PG_HOST"), env("QUORV_TEST_PG_PORT"), "postgres", pw);
    if (!env("QUORV_TEST_MYSQL_HOST").empty()) {
      server(7, "My1", "mysql", env("QUORV_TEST_MYSQL_HOST"), env("QUORV_TEST_MYSQL_PORT"), "root",
             env("QUORV_TEST_MYSQL_PASSWORD"));
      server(8, "My2", "mysql", env("QUORV_TEST_MYSQL_HOST"), env("QUORV_TEST_MYSQL_PORT"), "root",
             env("QUORV_TEST_MYSQL_PASSWORD"));
    }

    // Repository 1: a local folder.
    local_root = base / "repo_local";
    write_fixture(local_root);
    conn.exec("INSERT INTO repositories (id, name, path, storage_type) VALUES (1, 'local', $1, 'filesystem')",
              {local_root.string()});
    // Repository 2: the Samba share.
    if (!env("QUORV_TEST_SMB_SHARE_DIR").empty()) {
      repo::set_smb_connector(repo::make_libsmbclient_connector(std::atoi(env("QUORV_TEST_SMB_PORT").c_str())));
      smb_dir = fs::path(env("QUORV_TEST_SMB_SHARE_DIR")) / run;
      write_fixture(smb_dir);
      std::error_code ec;
      for (const auto& p : fs::recursive_directory_iterator(smb_dir)) fs::permissions(p.path(), fs::perms::all, ec);
      fs::permissions(smb_dir, fs::perms::all, ec);
      conn.exec(
          "INSERT INTO repositories (id, name, path, username, password, storage_type) "
          "VALUES (2, 'nas', $1, $2, $3, 'filesystem')",
          {"//" + env("QUORV_TEST_SMB_HOST") + "/" + env("QUORV_TEST_SMB_SHARE") + "/" + run,
           env("QUORV_TEST_SMB_USER"), appdb::PgParam::bytes(appdb::encrypt_value(env("QUORV_TEST_SMB_PASSWORD")))});
    }
    // Server 6's "shop" and "Shop" in one folder: on the share (Samba
    // ignores case, so both land in the folder first made) and, where it can
    // be mounted, in repository 6 on exFAT.
    if (!smb_dir.empty()) {
      for (const std::string& f : kCaseFixture) write_case_file(smb_dir / "server_6_Case" / "shop", f);
      std::error_code ec;
      for (const auto& p : fs::recursive_directory_iterator(smb_dir)) fs::permissions(p.path(), fs::perms::all, ec);
    }
    exfat = new quorvane::test_support::ExfatMount(base / "exfat");
    if (const std::string why = exfat->mount(); why.empty()) {
      const fs::path root = exfat->path() / "repo";
      for (const std::string& f : kCaseFixture) write_case_file(root / "server_6_Case" / f.substr(0, 4), f);
      conn.exec("INSERT INTO repositories (id, name, path, storage_type) VALUES (6, 'exfat', $1, 'filesystem')",
                {root.string()});
    } else {
      exfat_skipped = why;
    }
    // Repository 4: the S3 bucket, under a prefix of this run.
    if (!env("QUORV_TEST_S3_ENDPOINT").empty()) {
      s3cfg = *repo::parse_s3_config(core::json{{"endpoint", env("QUORV_TEST_S3_ENDPOINT")},
                                                {"bucket", env("QUORV_TEST_S3_BUCKET")},
                                                {"prefix", run},
                                                {"region", env("QUORV_TEST_S3_REGION")}});
      const fs::path tmp = base / "s3src";
      write_fixture(tmp);
      for (const std::string& f : kFixture)
        repo::put_file(s3cfg, env("QUORV_TEST_S3_ACCESS_KEY"), env("QUORV_TEST_S3_SECRET_KEY"),
                       (tmp / "server_3_Old" / "shop" / f).string(), repo::object_key(s3cfg, "server_3_Old", "shop", f));
      conn.exec(
          "INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) "
          "VALUES (4, 's3', '', $1, $2, 's3', $3)",
          {env("QUORV_TEST_S3_ACCESS_KEY"),
           appdb::PgParam::bytes(appdb::encrypt_value(env("QUORV_TEST_S3_SECRET_KEY"))),
           repo::s3_config_document(s3cfg)});
    }
    conn.close();

    router = new Router();
    add_route_table(*router, 0, route_table().size());
    add_static_route(*router);
    auth::register_routes(*router);
    register_routes(*router);
    register_catalogue_api(*router);
    register_multi_routes(*router);
    repository::register_archive_routes(*router);
    report_pages::register_routes(*router);
    dashboard_pages::register_routes(*router);
    plan_views::register_routes(*router);
    set_current_router(router);
    auth::install_nav_context();
    port = server_.start(*router);
  }

  static void write_case_file(const fs::path& dir, const std::string& file) {
    fs::create_directories(dir);
    std::ofstream(dir / file) << "data of " << file;
  }

  static void write_fixture(const fs::path& root) {
    fs::create_directories(root / "server_3_Old" / "shop");
    for (const std::string& f : kFixture) std::ofstream(root / "server_3_Old" / "shop" / f) << "data of " << f;
  }

  static void TearDownTestSuite() {
    if (!server_.running()) return;
    server_.stop();
    if (!env("QUORV_TEST_S3_ENDPOINT").empty()) {
      try {
        for (const auto& o : repo::list_keys(s3cfg, env("QUORV_TEST_S3_ACCESS_KEY"), env("QUORV_TEST_S3_SECRET_KEY"),
                                             repo::object_key(s3cfg, "server_3_Old", "shop")))
          repo::delete_key(s3cfg, env("QUORV_TEST_S3_ACCESS_KEY"), env("QUORV_TEST_S3_SECRET_KEY"), o.key);
      } catch (const std::exception&) {
      }
    }
    repo::set_smb_connector(nullptr);
    appdb::detail::reset_runtime_settings();
    test_support::drop_databases({db_name, extra_db});
    delete exfat;  // unmounted before its folder goes
    exfat = nullptr;
    std::error_code ec;
    fs::remove_all(base, ec);
    if (!smb_dir.empty()) fs::remove_all(smb_dir, ec);
  }

  void SetUp() override {
    if (!server_.running()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    auth::login_throttle().clear();
    jobs::detail::reset_registry();
    pipelines::reset_server_db_list_cache();
  }
  void TearDown() override {
    jobs::detail::reset_registry();
    pipelines::set_database_lister(nullptr);
    pipelines::set_catalogue_clock(nullptr);
  }

  Browser signed_in(const std::string& user, const std::string& password) {
    return test_support::signed_in(port, user, password);
  }

  std::vector<int> repositories() const {
    std::vector<int> ids = {1};
    if (!smb_dir.empty()) ids.push_back(2);
    if (!env("QUORV_TEST_S3_ENDPOINT").empty()) ids.push_back(4);
    return ids;
  }

  static std::string history_text() {
    std::ifstream in(base / "logs" / "history.csv");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  static inline std::string run;
  static inline fs::path base, local_root, smb_dir;
  static inline quorvane::test_support::ExfatMount* exfat = nullptr;
  static inline std::string exfat_skipped;
  static inline repo::S3Config s3cfg;
  static inline std::string db_name, extra_db;
  static inline Router* router = nullptr;
  static inline test_support::TestServer server_;
  static inline int port = 0;
};

TEST_F(CatalogueRoutesTest, OneFixtureOnEveryRepositoryKind) {
  Browser root = signed_in("root", "Root#Pass1");
  Browser crm = signed_in("crm", "Crm#Pass12");
  for (int id : repositories()) {
    SCOPED_TRACE("repository " + std::to_string(id));
    const std::string q = "server_id=3&repository_id=" + std::to_string(id);
    auto files = root.get("/api/backup_files?db=shop&" + q);
    ASSERT_EQ(files->status, 200);
    EXPECT_EQ(body_of(files)["files"],
              core::json({"shop_2024-03-08_09-00-00.sql.gz", "shop_2024-03-07_10-00-00.ozk"}));
    EXPECT_EQ(body_of(root.get("/api/available_dates?" + q))["dates"], core::json({"2024-03-08", "2024-03-07"}));
    EXPECT_EQ(body_of(root.get("/api/databases_with_backups?" + q))["databases"], core::json({"shop"}));
    EXPECT_EQ(body_of(root.get("/api/restore_databases_for_date?date=2024-03-07&" + q))["databases"],
              core::json({"shop"}));
    EXPECT_EQ(body_of(root.get("/api/restore_databases_for_date?date=%20&" + q))["databases"], core::json::array());
    // Another server's folder holds nothing.
    EXPECT_EQ(body_of(root.get("/api/backup_files?db=shop&server_id=5&repository_id=" + std::to_string(id)))["files"],
              core::json::array());

    auto refused = crm.get("/api/backup_files?db=shop&" + q);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(body_of(refused), core::json({{"error", "Brak uprawnień do tej bazy danych"}}));
    EXPECT_EQ(body_of(crm.get("/api/available_dates?" + q))["dates"], core::json::array());
    EXPECT_EQ(body_of(crm.get("/api/databases_with_backups?" + q))["databases"], core::json::array());
    EXPECT_EQ(body_of(crm.get("/api/restore_databases_for_date?date=2024-03-07&" + q))["databases"],
              core::json::array());
  }
  // A blank database name answers an empty list before any right is read.
  EXPECT_EQ(body_of(crm.get("/api/backup_files?db=%20&server_id=3"))["files"], core::json::array());
}

// An S3 service that takes the connection and never answers: every listing
// a page waits for answers that the repository did not answer, after one
// try of its own (never the retries of a transfer, nor a second ask by the
// live walk after the index's), in the session's language.
TEST_F(CatalogueRoutesTest, ListingsOfASilentS3ServiceAnswerAnErrorAfterOneTry) {
  qv_test::StallingServer silent(qv_test::StallingServer::Mode::silent);
  repo::S3Config cfg;
  cfg.endpoint = silent.url("");
  cfg.bucket = "quiet";
  {
    auto conn = appdb::app_db_connect();
    conn.exec(
        "INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) "
        "VALUES (29, 'silent', '', 'AK', $1, 's3', $2)",
        {appdb::PgParam::bytes(appdb::encrypt_value("SK")), repo::s3_config_document(cfg)});
  }
  const test_support::RepositoryRowRemover removed{29};
  const std::string key = "The repository did not answer. Check its service and try again.";
  Browser root = signed_in("root", "Root#Pass1");
  // The account keeps the language it chose: the other tests read English.
  struct English {
    Browser& b;
    ~English() { b.post_json("/api/set_language", {{"language", "en"}}); }
  } english{root};
  struct Case {
    std::string path, lang;
  };
  const std::vector<Case> cases = {
      {"/api/available_dates?server_id=3&repository_id=29", "en"},
      {"/api/databases_with_backups?server_id=3&repository_id=29", "en"},
      {"/api/restore_databases_for_date?date=2024-03-07&server_id=3&repository_id=29", "en"},
      {"/api/backup_files?db=shop&server_id=3&repository_id=29", "en"},
      {"/api/available_dates?repository_id=29", "en"},
      {"/api/databases_with_backups?server_id=3&repository_id=29", "pl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.lang);
    if (c.lang == "pl") {
      ASSERT_EQ(root.post_json("/api/set_language", {{"language", "pl"}})->status, 200);
    }
    const int before = silent.connections();
    auto answer = root.get(c.path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 504);
    EXPECT_EQ(body_of(answer), core::json({{"error", config::get_text(c.lang, key)},
                                           {"repository", "silent"},
                                           {"fault", "did not answer"}}));
    EXPECT_EQ(silent.connections() - before, 1);
  }
  EXPECT_EQ(config::get_text("pl", key), "Repozytorium nie odpowiedziało. Sprawdź jego usługę i spróbuj ponownie.");
}

// Backups written into the repository from outside: a local folder shows
// them at once; SMB and S3 at the next walk (the console's own change, one
// made by another process on the same database, the index's age, or Show).
TEST_F(CatalogueRoutesTest, IndexFollowsChangesMadeFromOutside) {
  Browser root = signed_in("root", "Root#Pass1");
  const std::string extra = "shop_2024-03-09_10-00-00.ozk";
  const std::string key = env("QUORV_TEST_S3_ACCESS_KEY"), secret = env("QUORV_TEST_S3_SECRET_KEY");
  auto add = [&](int id) {
    if (id == 1) std::ofstream(local_root / "server_3_Old" / "shop" / extra) << "x";
    if (id == 2) {
      std::ofstream(smb_dir / "server_3_Old" / "shop" / extra) << "x";
      fs::permissions(smb_dir / "server_3_Old" / "shop" / extra, fs::perms::all);
    }
    if (id == 4) {
      std::ofstream(base / "extra.ozk") << "x";
      repo::put_file(s3cfg, key, secret, (base / "extra.ozk").string(),
                     repo::object_key(s3cfg, "server_3_Old", "shop", extra));
    }
  };
  auto remove = [&](int id) {
    if (id == 1) fs::remove(local_root / "server_3_Old" / "shop" / extra);
    if (id == 2) fs::remove(smb_dir / "server_3_Old" / "shop" / extra);
    if (id == 4) repo::delete_key(s3cfg, key, secret, repo::object_key(s3cfg, "server_3_Old", "shop", extra));
  };
  const core::json before = {"2024-03-08", "2024-03-07"};
  const core::json after = {"2024-03-09", "2024-03-08", "2024-03-07"};
  core::ManualClock clock;
  pipelines::set_catalogue_clock(&clock);
  for (int id : repositories()) {
    SCOPED_TRACE("repository " + std::to_string(id));
    const std::string q = "/api/available_dates?server_id=3&repository_id=" + std::to_string(id);
    auto dates = [&] { return body_of(root.get(q))["dates"]; };
    ASSERT_EQ(dates(), before);
    add(id);
    if (id == 1) {
      EXPECT_EQ(dates(), after);  // a local folder's change time tells
    } else {
      EXPECT_EQ(dates(), before);
      clock.advance(std::chrono::seconds(61));
      EXPECT_EQ(dates(), after);
    }
    remove(id);
    if (id != 1) {
      EXPECT_EQ(dates(), after);
      // Another console on the same database changed a repository.
      auto conn = appdb::app_db_connect();
      conn.exec("UPDATE catalogue_changes SET generation = generation + 1");
    }
    EXPECT_EQ(dates(), before);
    add(id);
    pipelines::note_repository_change();  // this console's own write
    EXPECT_EQ(dates(), after);
    remove(id);
    if (id != 1) {
      EXPECT_EQ(dates(), after);
      ASSERT_EQ(root.get("/multi_ui?server_id=3")->status, 200);  // Show
    }
    EXPECT_EQ(dates(), before);
  }
}

TEST_F(CatalogueRoutesTest, SessionsAndRights) {
  Browser anonymous(port);
  for (const char* path : {"/api/available_dates", "/api/databases_with_backups", "/api/restore_databases_for_date",
                           "/api/backup_files", "/api/list_databases", "/api/database_exists"}) {
    auto r = anonymous.get(path);
    EXPECT_EQ(r->status, 401) << path;
    EXPECT_EQ(body_of(r), core::json({{"error", "Brak autoryzacji"}})) << path;
  }
  EXPECT_EQ(anonymous.get("/api/list_databases_and_servers")->status, 403);
  Browser crm = signed_in("crm", "Crm#Pass12");
  EXPECT_EQ(body_of(crm.get("/api/list_databases_and_servers")), core::json({{"error", "Brak uprawnień"}}));
  Browser viewer = signed_in("viewer", "View#Pass12");
  EXPECT_EQ(body_of(viewer.get("/api/database_exists?server_id=3&db=crm")), core::json({{"error", "Brak uprawnień"}}));

  // The per-database rule holds for the existence test too.
  auto exists = crm.get("/api/database_exists?server_id=3&db_name=" + db_name);
  EXPECT_EQ(exists->status, 403);
  EXPECT_EQ(body_of(exists), core::json({{"error", "Brak uprawnień do tej bazy danych"}}));
  EXPECT_EQ(body_of(crm.get("/api/database_exists?server_id=3&db_name=crm")), core::json({{"exists", false}}));
  EXPECT_EQ(body_of(crm.get("/api/database_exists?server_id=x&db_name=crm")), core::json({{"exists", false}}));
  Browser limited = signed_in("limited", "Limit#Pass1");
  EXPECT_EQ(body_of(limited.get("/api/database_exists?server_id=3&db=crm")),
            core::json({{"error", "Brak uprawnień do tego serwera"}}));
  EXPECT_EQ(body_of(limited.get("/api/list_databases?server_id=3"))["databases"], core::json::array());

  Browser root = signed_in("root", "Root#Pass1");
  // db_name wins over db; the application database is never reported.
  EXPECT_EQ(body_of(root.get("/api/database_exists?server_id=3&db_name=" + extra_db + "&db=zzz")),
            core::json({{"exists", true}}));
  EXPECT_EQ(body_of(root.get("/api/database_exists?server_id=3&db=" + extra_db)), core::json({{"exists", true}}));
  EXPECT_EQ(body_of(root.get("/api/database_exists?server_id=3&db=" + db_name)), core::json({{"exists", false}}));
  EXPECT_EQ(body_of(root.get("/api/database_exists?server_id=3&db=POSTGRES")), core::json({{"exists", false}}));
  // An id past 64 bits is not a number, as "abc" is, for every caller.
  for (Browser* who : {&root, &limited})
    for (const char* id : {"abc", "9223372036854775808", "99999999999999999999"}) {
      auto r = who->get(std::string("/api/database_exists?server_id=") + id + "&db=" + extra_db);
      EXPECT_EQ(r->status, 200) << id;
      EXPECT_EQ(body_of(r), core::json({{"exists", false}})) << id;
    }
  auto all = body_of(root.get("/api/list_databases_and_servers"));
  EXPECT_EQ(all["ok"], true);
  ASSERT_GE(all["servers"].size(), 2u);
  EXPECT_EQ(all["servers"][0], core::json({{"id", 3}, {"name", "Old"}, {"host", env("QUORV_TEST_PG_HOST")},
                                           {"engine", "postgres"}}));
  EXPECT_EQ(all["databases_by_server"][0]["server_name"], "Old");
  EXPECT_EQ(body_of(root.get("/api/list_databases?server_id=abc"))["databases"], core::json::array());
}

TEST_F(CatalogueRoutesTest, ListCacheAndUnreachableServer) {
  core::ManualClock clock;
  pipelines::set_catalogue_clock(&clock);
  int calls = 0;
  pipelines::set_database_lister([&](const db_engines::ServerCredentials& c) {
    ++calls;
    EXPECT_EQ(c.engine, "postgres");
    return std::vector<std::string>{"crm", "Gmina_test", "", "shop"};
  });
  EXPECT_EQ(pipelines::list_databases_on_server(3), (std::vector<std::string>{"crm", "shop"}));
  clock.advance(20s);
  auto copy = pipelines::list_databases_on_server(" 3 ");
  EXPECT_EQ(calls, 1);  // 20.0 s is still fresh; the text id shares the entry
  copy.push_back("changed");
  EXPECT_EQ(pipelines::list_databases_on_server(3).size(), 2u);
  clock.advance(1ms);
  pipelines::list_databases_on_server(3);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(pipelines::list_databases_on_server("abc").empty());
  EXPECT_TRUE(pipelines::list_databases_on_server(99).empty());  // no such server: nothing stored
  EXPECT_EQ(calls, 2);

  // A failed uncached listing answers [] and leaves the stored entry.
  pipelines::set_database_lister([&](const db_engines::ServerCredentials&) -> std::vector<std::string> {
    throw core::RuntimeFailure("server gone");
  });
  EXPECT_TRUE(pipelines::list_databases_on_server(3, false).empty());
  EXPECT_EQ(pipelines::list_databases_on_server(3).size(), 2u);
  pipelines::set_database_lister(nullptr);
  pipelines::reset_server_db_list_cache();
  // The real adapter against an unreachable server.
  appdb::app_db_connect().exec(
      "INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES "
      "(11, 'Gone', 'postgres', '127.0.0.1', 1, 'postgres', $1) ON CONFLICT (id) DO NOTHING",
      {appdb::PgParam::bytes(appdb::encrypt_value("x"))});
  core::LogCapture log;
  EXPECT_TRUE(pipelines::list_databases_on_server(11).empty());
  EXPECT_TRUE(log.contains("list_databases_on_server(11): "));
  auto batch = pipelines::batch_list_databases_on_servers({11, repo::RecordId(), 3, 11});
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_FALSE(batch["11"].has_value());
  ASSERT_TRUE(batch["3"].has_value());
  EXPECT_TRUE(batch["3"]->count(db_name) == 0);  // the application database is never listed
  EXPECT_TRUE(batch["3"]->count(extra_db) == 1);
  EXPECT_TRUE(pipelines::database_exists_on_server(11, "any"));  // cannot ask: counts as existing
  EXPECT_FALSE(pipelines::database_exists_on_server(99, "any"));
  EXPECT_FALSE(pipelines::database_exists_on_server(3, "  "));
}

// The existence check the pages ask before a replace compares names as the
// server does: on a MariaDB that keeps names in lower case another spelling
// of an existing database exists, and the answer names the server's own
// spelling; a MariaDB that tells case apart and PostgreSQL take only the
// exact name.
TEST_F(CatalogueRoutesTest, TheExistenceCheckComparesNamesAsTheServerDoes) {
  if (env("QUORV_TEST_MYSQL_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
  quorvane::test_support::PrivateMariaDb folding({"--lower-case-table-names=1"});
  quorvane::test_support::PrivateMariaDb exact;
  auto conn = appdb::app_db_connect();
  for (const auto& [id, maria] : {std::pair<int, const quorvane::test_support::PrivateMariaDb*>{41, &folding},
                                  std::pair<int, const quorvane::test_support::PrivateMariaDb*>{42, &exact}}) {
    conn.exec(
        "INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES "
        "($1, $2, 'mysql', $3, $4, 'qv', $5)",
        {id, "Maria" + std::to_string(id), maria->host(), std::stoi(maria->port()),
         appdb::PgParam::bytes(appdb::encrypt_value("qv"))});
    ASSERT_EQ(maria->root("CREATE DATABASE shop_lc").exit_code, 0);
  }
  const std::string upper_pg = core::ascii_upper(extra_db);
  const struct Case {
    int server;
    std::string asked;
    bool exists;
    std::string named;
  } cases[] = {
      {41, "shop_lc", true, "shop_lc"}, {41, "Shop_LC", true, "shop_lc"}, {41, "shop_other", false, ""},
      {42, "shop_lc", true, "shop_lc"}, {42, "Shop_LC", false, ""},
      {3, extra_db, true, extra_db},     {3, upper_pg, false, ""},
  };
  Browser root = signed_in("root", "Root#Pass1");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.server) + " " + c.asked);
    auto r = root.get("/api/database_exists?server_id=" + std::to_string(c.server) + "&db_name=" + c.asked, kXhr);
    ASSERT_EQ(r->status, 200) << r->body;
    const auto answer = core::json::parse(r->body);
    EXPECT_EQ(answer.at("exists"), c.exists);
    // The server's spelling comes along where it differs from the asked one.
    if (c.named != c.asked && c.exists) EXPECT_EQ(answer.at("name"), c.named);
    else EXPECT_FALSE(answer.contains("name"));
  }
  conn.exec("DELETE FROM db_servers WHERE id IN (41, 42)");
}

// A right "<server id>:<name>" is the database <name> of that MariaDB server
// only: a database literally named "71:<name>" (on another server, and on
// server 71 itself) is neither listed nor told to exist for its holder.
TEST_F(CatalogueRoutesTest, AQualifiedRightIsNoDatabaseNameOnAnyServer) {
  if (env("QUORV_TEST_MYSQL_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
  const auto maria_sql = [](const std::string& statement) {
    const auto r = core::run_capture({"mariadb", "--no-defaults", "-h", env("QUORV_TEST_MYSQL_HOST"), "-P",
                                      env("QUORV_TEST_MYSQL_PORT"), "-u", env("QUORV_TEST_MYSQL_USER"), "-N", "-e",
                                      statement},
                                     {{"MYSQL_PWD", env("QUORV_TEST_MYSQL_PASSWORD")}}, 20s);
    EXPECT_EQ(r.exit_code, 0) << statement << ": " << r.err;
  };
  const std::string name = "qvq_" + core::hex_encode(core::random_bytes(4)), colon = "71:" + name;
  maria_sql("CREATE DATABASE `" + name + "`; CREATE DATABASE `" + colon + "`");
  auto conn = appdb::app_db_connect();
  for (const int id : {71, 72})
    conn.exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES "
              "($1, $2, 'mysql', $3, $4, 'root', $5)",
              {id, "Q" + std::to_string(id), env("QUORV_TEST_MYSQL_HOST"), std::stoi(env("QUORV_TEST_MYSQL_PORT")),
               appdb::PgParam::bytes(appdb::encrypt_value(env("QUORV_TEST_MYSQL_PASSWORD")))});
  auth::add_user("qualified", "Qual#Pass12", "user",
                 nlohmann::ordered_json{{"can_backup_restore", true}, {"allowed_databases", {colon}}});
  const auto listed = [](Browser& who, int server, const std::string& db) {
    const core::json names = body_of(who.get("/api/list_databases?server_id=" + std::to_string(server), kXhr))["databases"];
    return std::find(names.begin(), names.end(), core::json(db)) != names.end();
  };
  Browser root = signed_in("root", "Root#Pass1"), qualified = signed_in("qualified", "Qual#Pass12");
  EXPECT_TRUE(listed(root, 72, colon));
  for (const int server : {71, 72}) {
    SCOPED_TRACE(server);
    EXPECT_FALSE(listed(qualified, server, colon));
    EXPECT_EQ(listed(qualified, server, name), server == 71);
    auto r = qualified.get("/api/database_exists?server_id=" + std::to_string(server) + "&db_name=" + colon, kXhr);
    EXPECT_EQ(r->status, 403) << r->body;
  }
  EXPECT_EQ(body_of(qualified.get("/api/database_exists?server_id=71&db_name=" + name, kXhr)),
            core::json({{"exists", true}}));
  maria_sql("DROP DATABASE `" + name + "`; DROP DATABASE `" + colon + "`");
  conn.exec("DELETE FROM db_servers WHERE id IN (71, 72)");
  conn.exec("DELETE FROM users WHERE username = 'qualified'");
}

// Only regular files are backups: a fifo, a folder or a link leading out of
// the repository under a backup's name in a local repository is never
// listed, so a restore of a date never picks one as its date's file.
TEST_F(CatalogueRoutesTest, OnlyRegularFilesAreListedAsBackups) {
  const fs::path folder = local_root / "server_3_Old" / "shop";
  const fs::path outside = base / "outside.ozk";
  std::ofstream(outside) << "data";
  const fs::path fifo = folder / "shop_2024-03-09_10-00-00.ozk";
  const fs::path dir = folder / "shop_2024-03-10_10-00-00.sql.gz";
  const fs::path link = folder / "shop_2024-03-11_10-00-00.ozk";
  const fs::path inside_link = folder / "shop_2024-03-12_10-00-00.ozk";
  const fs::path regular = folder / "shop_2024-03-13_10-00-00.ozk";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir);
  fs::create_symlink(outside, link);
  fs::create_symlink(folder / kFixture[0], inside_link);
  std::ofstream(regular) << "data";
  const auto listed = pipelines::list_backups("shop", 3, 1);
  const auto has = [&](const fs::path& p) {
    return std::find(listed.begin(), listed.end(), p.filename().string()) != listed.end();
  };
  EXPECT_TRUE(has(regular));
  EXPECT_TRUE(has(inside_link));
  EXPECT_TRUE(has(folder / kFixture[0]));
  EXPECT_FALSE(has(fifo));
  EXPECT_FALSE(has(dir));
  EXPECT_FALSE(has(link));
  for (const auto& p : {fifo, dir, link, inside_link, regular, outside}) fs::remove(p);
  // A regular file in a database folder that is a link leading out of the
  // repository is no backup either: nothing could read it.
  fs::create_directories(base / "outside_db");
  std::ofstream(base / "outside_db" / "linkeddb_2024-03-13_10-00-00.ozk") << "data";
  fs::create_directory_symlink(base / "outside_db", local_root / "server_3_Old" / "linkeddb");
  pipelines::note_repository_change();
  EXPECT_TRUE(pipelines::list_backups("linkeddb", 3, 1).empty());
  Browser b = signed_in("root", "Root#Pass1");
  auto files = b.get("/api/backup_files?db=linkeddb&server_id=3&repository_id=1");
  ASSERT_EQ(files->status, 200) << files->body;
  EXPECT_EQ(body_of(files)["files"], core::json::array());
  fs::remove(local_root / "server_3_Old" / "linkeddb");
  fs::remove_all(base / "outside_db");
  pipelines::note_repository_change();
}

// A name with a blank at either end is listed from its own folder, never
// from the folder of the name without it.
TEST_F(CatalogueRoutesTest, BackupFilesReadTheDatabaseNameWhole) {
  const fs::path server = local_root / "server_3_Old";
  const std::pair<std::string, std::string> padded[] = {{" shop", "shop_2024-03-20_10-00-00.ozk"},
                                                        {"shop ", "shop_2024-03-21_10-00-00.ozk"}};
  for (const auto& [db, file] : padded) {
    fs::create_directories(server / db);
    std::ofstream(server / db / file) << "data";
  }
  pipelines::note_repository_change();
  Browser root = signed_in("root", "Root#Pass1");
  const std::pair<std::string, core::json> cases[] = {
      {"%20shop", core::json({"shop_2024-03-20_10-00-00.ozk"})},
      {"shop%20", core::json({"shop_2024-03-21_10-00-00.ozk"})},
      {"shop", core::json({"shop_2024-03-08_09-00-00.sql.gz", "shop_2024-03-07_10-00-00.ozk"})},
  };
  for (const auto& [spelled, expected] : cases) {
    SCOPED_TRACE(spelled);
    auto files = root.get("/api/backup_files?db=" + spelled + "&server_id=3&repository_id=1");
    ASSERT_EQ(files->status, 200) << files->body;
    EXPECT_EQ(body_of(files)["files"], expected);
  }
  for (const auto& [db, file] : padded) fs::remove_all(server / db);
  pipelines::note_repository_change();
}

// Several servers are asked at once (so unreachable ones cost one connect
// time-out together), and each failure keeps its own text.
TEST_F(CatalogueRoutesTest, ServersAreListedInParallelWithTheirErrors) {
  for (int id : {21, 22, 23, 24}) {
    appdb::app_db_connect().exec(
        "INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES "
        "($1, $2, 'postgres', $3, 5432, 'postgres', $4) ON CONFLICT (id) DO NOTHING",
        {std::to_string(id), "P" + std::to_string(id), "h" + std::to_string(id),
         appdb::PgParam::bytes(appdb::encrypt_value("x"))});
  }
  std::mutex m;
  std::condition_variable cv;
  int in_flight = 0, most = 0;
  // Each call waits until all four are in flight (or gives up after 10 s):
  // one at a time, `most` stays 1.
  pipelines::set_database_lister([&](const db_engines::ServerCredentials& c) -> std::vector<std::string> {
    std::unique_lock lock(m);
    most = std::max(most, ++in_flight);
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return most >= 4; });
    --in_flight;
    if (c.host == "h22") throw core::RuntimeFailure("connection refused");
    return {"db_" + c.host};
  });
  const auto listed = pipelines::list_databases_on_servers({21, 22, 23, 24}, false);
  EXPECT_EQ(most, 4);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].names, std::vector<std::string>{"db_h21"});
  EXPECT_FALSE(listed[0].error.has_value());
  EXPECT_TRUE(listed[1].names.empty());
  EXPECT_EQ(listed[1].error.value_or(""), "connection refused");
  EXPECT_EQ(listed[3].names, std::vector<std::string>{"db_h24"});

  most = 0;
  pipelines::reset_server_db_list_cache();
  auto batch = pipelines::batch_list_databases_on_servers({21, 22, 23, 24});
  EXPECT_EQ(most, 4);
  EXPECT_FALSE(batch["22"].has_value());
  ASSERT_TRUE(batch["23"].has_value());
  EXPECT_EQ(batch["23"]->count("db_h23"), 1u);
  appdb::app_db_connect().exec("DELETE FROM db_servers WHERE id IN (21, 22, 23, 24)");
}

TEST_F(CatalogueRoutesTest, DeleteStaysInsideTheRepository) {
  Browser root = signed_in("root", "Root#Pass1");
  const fs::path shop = local_root / "server_3_Old" / "shop";
  std::ofstream(local_root / "server_3_Old" / "x.ozk") << "x";
  const fs::path outside = base / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "shop_2024-01-01_00-00-00.ozk") << "x";
  fs::create_directory_symlink(outside, local_root / "server_3_Old" / "linked");
  std::ofstream(base / "backups" / "x.ozk") << "x";

  struct Case {
    std::string database, file;
    fs::path must_stay;
  };
  const std::vector<Case> cases = {
      {"shop", "../x.ozk", local_root / "server_3_Old" / "x.ozk"},
      {"..", "x.ozk", local_root / "server_3_Old" / "x.ozk"},
      {"linked", "shop_2024-01-01_00-00-00.ozk", outside / "shop_2024-01-01_00-00-00.ozk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.database + "/" + c.file);
    auto r = root.post_form("/delete", {{"database", c.database}, {"backup_file", c.file}, {"server_id", "3"},
                                        {"repository_id", "1"}});
    EXPECT_EQ(r->status, 302);
    EXPECT_TRUE(fs::exists(c.must_stay));
    EXPECT_NE(history_text().find("Delete," + c.database + "," + c.file + ",ERROR,root"), std::string::npos);
  }
  // Without a server id the older layout of the backup folder is used.
  root.post_form("/delete", {{"database", ".."}, {"backup_file", "x.ozk"}});
  EXPECT_TRUE(fs::exists(base / "backups" / "x.ozk"));

  // A user without the database is sent to the dashboard; the file stays.
  Browser crm = signed_in("crm", "Crm#Pass12");
  auto refused = crm.post_form("/delete", {{"database", "shop"}, {"backup_file", "shop.bak"}, {"server_id", "3"},
                                           {"repository_id", "1"}});
  EXPECT_EQ(refused->get_header_value("Location"), "/dashboard?error=brak_uprawnien");
  EXPECT_TRUE(fs::exists(shop / "shop.bak"));

  // Good ones, on every repository kind.
  for (int id : repositories()) {
    SCOPED_TRACE("repository " + std::to_string(id));
    auto r = root.post_form("/delete", {{"database", "shop"}, {"backup_file", "shop.bak"}, {"server_id", "3"},
                                        {"repository_id", std::to_string(id)}});
    EXPECT_EQ(r->status, 302);
    if (id == 1) {
      EXPECT_FALSE(fs::exists(shop / "shop.bak"));
    }
    if (id == 2) {
      EXPECT_FALSE(fs::exists(smb_dir / "server_3_Old" / "shop" / "shop.bak"));
    }
    if (id == 4) {
      auto left = repo::list_keys(s3cfg, env("QUORV_TEST_S3_ACCESS_KEY"), env("QUORV_TEST_S3_SECRET_KEY"),
                                  repo::object_key(s3cfg, "server_3_Old", "shop"));
      for (const auto& o : left) EXPECT_NE(o.name, "shop.bak");
      EXPECT_EQ(left.size(), 3u);
    }
  }
  const std::string history = history_text();
  std::size_t ok_lines = 0;
  for (std::size_t at = 0; (at = history.find("Delete,shop,shop.bak,OK,root", at)) != std::string::npos; ++at)
    ++ok_lines;
  EXPECT_EQ(ok_lines, repositories().size());
}

TEST_F(CatalogueRoutesTest, RestoreRefusals) {
  Browser root = signed_in("root", "Root#Pass1");
  const httplib::Params form = {{"source_db", "shop"},       {"backup_file", "shop_2024-03-08_09-00-00.sql.gz"},
                                {"source_server_id", "3"},   {"target_server_id", "5"},
                                {"target_db_name", "shop_copy"}};
  auto json = root.post_form("/restore_to_target", form, kXhr);
  EXPECT_EQ(json->status, 400);
  EXPECT_EQ(body_of(json)["error"],
            "Restore must use the same server as the backup source. To move data to another server or engine, use "
            "Migration.");
  // An Accept header alone is not enough for the JSON refusal.
  auto page = root.post_form("/restore_to_target", form, kAcceptJson);
  EXPECT_EQ(page->status, 302);
  EXPECT_EQ(page->get_header_value("Location"), "/multi_ui?error=restore_server");

  for (int i = 0; i < jobs::max_concurrent_jobs(); ++i) ASSERT_TRUE(jobs::acquire_job("filler-" + std::to_string(i)));
  httplib::Params same = form;
  for (auto& [k, v] : same)
    if (k == "target_server_id") v = "3";
  auto full = root.post_form("/restore_to_target", same, kXhr);
  EXPECT_EQ(full->status, 409);
  EXPECT_EQ(body_of(full)["error"], jobs::job_slots_full_message("en"));
  auto full_page = root.post_form("/restore_to_target", same);
  EXPECT_EQ(full_page->get_header_value("Location"), "/multi_ui?error=job_limit");
  jobs::detail::reset_registry();

  // Date restores: a date that is not a real day is answered like an empty one.
  std::vector<std::string> seen;
  OperationSlots slots;
  slots.run_restore_all = [&](const std::string& date, const std::string&, std::optional<std::int64_t>,
                              std::optional<std::int64_t>, std::optional<std::int64_t>,
                              std::optional<std::vector<std::string>>, bool, bool) { seen.push_back(date); };
  set_operation_slots(slots);
  for (const char* date : {"2", "2024-13-01", "", "2024-03-0"}) {
    auto r = root.post_form("/restore_all", {{"restore_date", date}, {"source_server_id", "3"}}, kXhr);
    EXPECT_EQ(r->status, 302) << date;
  }
  auto started = root.post_form("/restore_all", {{"restore_date", "2024-03-08"}, {"source_server_id", "3"}}, kXhr);
  EXPECT_EQ(body_of(started), core::json({{"ok", true}, {"message", "Restore operation started. Watch the monitor below."}}));
  auto other = root.post_form("/restore_all", {{"restore_date", "2024-03-08"}, {"source_server_id", "3"},
                                               {"target_server_id", "5"}}, kXhr);
  EXPECT_EQ(other->status, 400);
  for (int i = 0; i < 200 && seen.empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen, std::vector<std::string>{"2024-03-08"});
  set_operation_slots({});
}

// A restore of a date into a database another run writes is refused before
// it starts, the claim held through another record of the same server: a
// named database, and every database with a backup of the date; 409 with
// the claim's refusal for a script, the page's message for a browser.
TEST_F(CatalogueRoutesTest, ADateRestoreIntoABusyTargetIsRefusedBeforeItStarts) {
  std::atomic<int> runs{0};
  OperationSlots slots;
  slots.run_restore_all = [&](const std::string&, const std::string&, std::optional<std::int64_t>,
                              std::optional<std::int64_t>, std::optional<std::int64_t>,
                              std::optional<std::vector<std::string>>, bool, bool) { ++runs; };
  set_operation_slots(slots);
  Browser root = signed_in("root", "Root#Pass1");
  std::optional<jobs::TargetClaim> other;
  other.emplace(jobs::server_claim_key(5), "shop", "Other", "restore-elsewhere");
  const std::string busy = "Baza shop na serwerze Old jest już celem innej trwającej operacji.";
  struct Case {
    const char* path;
    httplib::Params form;
  };
  const Case cases[] = {
      {"/restore_selected",
       {{"restore_date", "2024-03-08"}, {"source_server_id", "3"}, {"database", "crm"}, {"database", "shop"}}},
      {"/restore_all", {{"restore_date", "2024-03-08"}, {"source_server_id", "3"}, {"databases", "shop"}}},
      {"/restore_all", {{"restore_date", "2024-03-08"}, {"source_server_id", "3"}, {"repository_id", "1"}}},
      {"/restore_all",
       {{"restore_date", "2024-03-08"}, {"server_id", "3"}, {"databases", "all"}, {"repository_id", "1"}}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.path) + " #" + std::to_string(i));
    auto r = root.post_form(c.path, c.form, kXhr);
    ASSERT_EQ(r->status, 409) << r->body;
    EXPECT_EQ(body_of(r)["error"], busy);
    auto page = root.post_form(c.path, c.form);
    EXPECT_EQ(page->get_header_value("Location"), "/multi_ui?error=target_busy");
  }
  // A date none of whose databases is busy starts, with the claim still held.
  auto free = root.post_form("/restore_all", {{"restore_date", "2024-03-07"}, {"source_server_id", "3"},
                                              {"database", "crm"}}, kXhr);
  EXPECT_EQ(free->status, 200) << free->body;
  for (int i = 0; i < 300 && runs == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runs, 1);
  other.reset();
  EXPECT_EQ(jobs::active_jobs_count(), 0);
  set_operation_slots({});
}

TEST_F(CatalogueRoutesTest, RoleDumpsAgainstPostgres) {
  Browser root = signed_in("root", "Root#Pass1");
  auto dump = root.post_form("/dump_roles", {{"server_id", " 3 "}});
  ASSERT_EQ(dump->status, 200) << dump->body;
  const core::json d = body_of(dump);
  EXPECT_EQ(d["success"], true);
  EXPECT_EQ(d["server"], "Old");
  EXPECT_EQ(d["message"], "✅ Zrzut ról zapisany pomyślnie");
  const fs::path path = d["path"].get<std::string>();
  EXPECT_EQ(path.parent_path().filename(), "Old");
  EXPECT_EQ(path.parent_path().parent_path().parent_path(), base / "backups" / "roles");
  EXPECT_EQ(path.filename().string().rfind("roles_Old_", 0), 0u);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  for (const fs::path& folder : {path.parent_path(), path.parent_path().parent_path()}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700) << folder;
  }
  for (const auto& entry : fs::directory_iterator(path.parent_path()))
    EXPECT_EQ(entry.path().extension(), ".sql") << entry.path();

  auto list = body_of(root.get("/api/list_role_dumps"));
  ASSERT_EQ(list["dumps"].size(), 1u);
  EXPECT_EQ(list["dumps"][0]["path"], path.string());
  EXPECT_EQ(list["dumps"][0]["server_name"], "Old");

  auto applied = root.post_form("/restore_roles", {{"roles_file_path", path.string()}, {"target_server_id", "5"}});
  EXPECT_EQ(applied->status, 200) << applied->body;
  EXPECT_EQ(body_of(applied)["message"], "✅ Role przywrócone pomyślnie na serwer: Other");
  // The login role kept its password: the server still answers with it.
  const char* own_password = std::getenv("PGPASSWORD");
  auto again = root.post_form("/restore_roles", {{"roles_file_path", path.string()}, {"target_server_id", "5"}});
  EXPECT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(std::getenv("PGPASSWORD") == nullptr, own_password == nullptr);

  // A planted shell escape in a roles file of the roles folder is refused.
  const fs::path planted = path.parent_path() / "roles_planted_2026.sql";
  std::ofstream(planted) << "SELECT 1;\n\\! touch " << (base / "escaped").string() << "\n";
  auto escape = root.post_form("/restore_roles", {{"roles_file_path", planted.string()}, {"target_server_id", "5"}});
  EXPECT_EQ(escape->status, 500);
  EXPECT_NE(body_of(escape)["error"].get<std::string>().find("niedozwolone polecenie psql"), std::string::npos);
  EXPECT_FALSE(fs::exists(base / "escaped"));
  for (const auto& c : ::quorvane::test_support::hostile_psql_scripts((base / "escaped").string())) {
    SCOPED_TRACE(c.what);
    std::ofstream(planted, std::ios::binary | std::ios::trunc) << c.text;
    escape = root.post_form("/restore_roles", {{"roles_file_path", planted.string()}, {"target_server_id", "5"}});
    EXPECT_EQ(escape->status, 500);
    EXPECT_NE(body_of(escape)["error"].get<std::string>().find("Skrypt SQL zawiera"), std::string::npos)
        << escape->body;
    EXPECT_FALSE(fs::exists(base / "escaped"));
  }
  fs::remove(planted);

  std::ofstream(base / "roles_foreign.sql") << "SELECT 1;";
  auto foreign = root.post_form("/restore_roles", {{"roles_file_path", (base / "roles_foreign.sql").string()},
                                                   {"target_server_id", "5"}});
  EXPECT_EQ(foreign->status, 500);
  EXPECT_EQ(body_of(foreign)["error"], "Błąd przywracania ról: Plik zrzutu ról poza dozwolonym katalogiem roles/");
  EXPECT_EQ(body_of(root.post_form("/dump_roles", {{"server_id", "1a"}, {"repository_id", "x"}}))["error"],
            "Nieprawidłowy server_id");
  EXPECT_EQ(body_of(root.post_form("/restore_roles", {{"target_server_id", "x"}}))["error"],
            "Brak ścieżki do pliku zrzutu ról");

  // A user limited to server 5 may not dump server 3, nor the application's own server.
  Browser limited = signed_in("limited", "Limit#Pass1");
  EXPECT_EQ(limited.post_form("/dump_roles", {{"server_id", "3"}})->status, 403);
  auto own = limited.post_form("/restore_roles", {{"roles_file_path", path.string()}});
  EXPECT_EQ(own->status, 403);
  EXPECT_EQ(body_of(own)["error"], "Brak uprawnień do wybranego serwera.");
  // Nor see or apply server 3's dump (its password hashes) on its own server.
  auto foreign_dump =
      limited.post_form("/restore_roles", {{"roles_file_path", path.string()}, {"target_server_id", "5"}});
  EXPECT_EQ(foreign_dump->status, 403) << foreign_dump->body;
  const auto other = body_of(root.post_form("/dump_roles", {{"server_id", "5"}}));
  ASSERT_EQ(other["success"], true) << other.dump();
  auto seen = body_of(limited.get("/api/list_role_dumps"));
  ASSERT_EQ(seen["dumps"].size(), 1u) << seen.dump();
  EXPECT_EQ(seen["dumps"][0]["path"], other["path"]);
  EXPECT_EQ(body_of(root.get("/api/list_role_dumps"))["dumps"].size(), 2u);
  auto mine = limited.post_form("/restore_roles",
                                {{"roles_file_path", other["path"].get<std::string>()}, {"target_server_id", "5"}});
  EXPECT_EQ(mine->status, 200) << mine->body;

  auto engines = root.post_json("/migrate_roles_between_servers", {{"source_server_id", 3}, {"target_server_id", "5"}});
  EXPECT_EQ(engines->status, 200) << engines->body;
  EXPECT_EQ(body_of(engines)["ok"], true);
  EXPECT_EQ(body_of(root.post_form("/migrate_roles_between_servers", {{"source_server_id", "-3"},
                                                                      {"target_server_id", "5"}}))["error"],
            "Wybierz serwer źródłowy i docelowy.");
  if (!env("QUORV_TEST_MYSQL_HOST").empty()) {
    auto mixed = root.post_form("/migrate_roles_between_servers", {{"source_server_id", "3"}, {"target_server_id", "7"}});
    EXPECT_EQ(body_of(mixed)["error"],
              "Migracja ról między różnymi silnikami nie jest jeszcze obsługiwana (postgres → mysql).");
    auto mysql = root.post_form("/migrate_roles_between_servers", {{"source_server_id", "7"}, {"target_server_id", "8"}});
    EXPECT_EQ(mysql->status, 500);
    EXPECT_EQ(body_of(mysql)["error"], "Nie udało się utworzyć zrzutu ról ze źródłowego serwera.");
    // Roles dumps are PostgreSQL only: the reason, as a request error.
    auto mysql_dump = root.post_form("/dump_roles", {{"server_id", "7"}});
    EXPECT_EQ(mysql_dump->status, 400);
    EXPECT_EQ(body_of(mysql_dump)["error"], "Zrzut ról jest dostępny tylko dla PostgreSQL.");
  }
}

TEST_F(CatalogueRoutesTest, DateRestoreWorkOrders) {
  struct Order {
    std::string date, user;
    std::optional<std::int64_t> source, target, repository;
    std::optional<std::vector<std::string>> databases;
    bool email, gotify;
  };
  std::mutex mutex;
  std::vector<Order> orders;
  OperationSlots slots;
  slots.run_restore_all = [&](const std::string& date, const std::string& user, std::optional<std::int64_t> source,
                              std::optional<std::int64_t> target, std::optional<std::int64_t> repository,
                              std::optional<std::vector<std::string>> databases, bool email, bool gotify) {
    std::lock_guard lock(mutex);
    orders.push_back({date, user, source, target, repository, databases, email, gotify});
  };
  set_operation_slots(slots);
  auto next_order = [&]() -> std::optional<Order> {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(mutex);
        if (!orders.empty()) {
          Order o = orders.front();
          orders.erase(orders.begin());
          return o;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  };
  Browser root = signed_in("root", "Root#Pass1");
  Browser crm = signed_in("crm", "Crm#Pass12");

  // An administrator's "ALL" is no list; server_id stands in for a missing source.
  auto r = root.post_form("/restore_all", {{"restore_date", "2024-03-07"}, {"server_id", "3"}, {"databases", "ALL"},
                                           {"repository_id", " 1 "}, {"send_email_report", "off"}}, kXhr);
  ASSERT_EQ(r->status, 200);
  auto o = next_order();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->user, "root");
  EXPECT_EQ(o->source, 3);
  EXPECT_EQ(o->target, 3);
  EXPECT_EQ(o->repository, 1);
  EXPECT_FALSE(o->databases.has_value());
  EXPECT_FALSE(o->email);
  EXPECT_FALSE(o->gotify);

  // The page's list, one field a name, each whole (an empty field names
  // nothing); a browser is sent back to the page.
  r = root.post_form("/restore_all", {{"restore_date", "2024-03-07"}, {"source_server_id", "3"},
                                      {"database", "db1 "}, {"database", ""}, {"database", "a,b"},
                                      {"databases", "shop"}, {"send_gotify_report", "YES"}});
  EXPECT_EQ(r->get_header_value("Location"), "/multi_ui");
  o = next_order();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->databases, (std::vector<std::string>{"db1 ", "a,b"}));
  EXPECT_TRUE(o->email);
  EXPECT_TRUE(o->gotify);
  // An older caller's comma text whose entries are no databases of the date
  // (here only "shop" has backups) starts nothing, told why.
  for (const char* path : {"/restore_all", "/restore_selected"}) {
    SCOPED_TRACE(path);
    r = root.post_form(path, {{"restore_date", "2024-03-07"}, {"source_server_id", "3"}, {"databases", "db1, ,db2,"}},
                       kXhr);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(body_of(r)["error"],
              "The database list 'db1, ,db2,' cannot be read: 'db1', ' ', 'db2', '' is not exactly the name of a "
              "database with a backup of this date. Send each name in a field of its own. Nothing was started.");
    r = root.post_form(path, {{"restore_date", "2024-03-07"}, {"source_server_id", "3"}, {"databases", "shop "}});
    EXPECT_EQ(r->get_header_value("Location"), "/multi_ui");
    EXPECT_NE(jobs::task_status().get_string("message").find("'shop ' is not exactly the name"), std::string::npos)
        << jobs::task_status().get_string("message");
    EXPECT_FALSE(next_order().has_value());
  }
  // The text that is exactly a database of the date is that database.
  r = root.post_form("/restore_selected", {{"restore_date", "2024-03-07"}, {"source_server_id", "3"},
                                           {"databases", "shop"}}, kXhr);
  ASSERT_EQ(r->status, 200) << r->body;
  o = next_order();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->databases, std::vector<std::string>{"shop"});

  // A user limited to 3:crm: "all" gives the databases of the date that the
  // user may restore, here none of them.
  r = crm.post_form("/restore_all", {{"restore_date", "2024-03-07"}, {"source_server_id", "3"},
                                     {"repository_id", "1"}});
  EXPECT_EQ(r->get_header_value("Location"), "/dashboard?error=brak_uprawnien_bazy");
  r = crm.post_form("/restore_selected", {{"restore_date", "2024-03-07"}, {"source_server_id", "3"},
                                          {"database", "shop"}, {"database", "crm"}}, kXhr);
  ASSERT_EQ(r->status, 200);
  o = next_order();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->databases, std::vector<std::string>{"crm"});
  EXPECT_EQ(o->target, 3);
  // A comma text is read against the databases of the date the user may
  // restore: one it may not reach reads as no database of the date.
  r = crm.post_form("/restore_selected", {{"restore_date", "2024-03-07"}, {"source_server_id", "3"},
                                          {"databases", "shop"}}, kXhr);
  EXPECT_EQ(r->status, 400) << r->body;
  EXPECT_FALSE(next_order().has_value());
  // /restore_selected reads no server_id and needs a list; without a source
  // it is the active server's.
  {
    // The active server of this console's settings: server 3.
    appdb::set_setting("app", "active_db_server_id", "3");
    auto table = *appdb::runtime_settings();
    std::erase_if(table, [](const auto& e) { return e.first == "db_server_active" || e.first == "db_server_id"; });
    table.emplace_back("db_server_active", "1");
    table.emplace_back("db_server_id", "3");
    appdb::detail::set_runtime_settings(table);
  }
  r = root.post_form("/restore_selected", {{"restore_date", "2024-03-07"}, {"server_id", "5"}, {"database", "all"}});
  ASSERT_EQ(r->status, 302);
  o = next_order();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->databases, std::vector<std::string>{"all"});
  EXPECT_EQ(o->source, 3);  // the active server
  // Lists that name no database start nothing: blank text, text of commas,
  // fields that are all empty.
  const std::vector<httplib::Params> blank = {
      {{"databases", " , "}}, {{"databases", ","}}, {{"databases", ""}}, {{"database", ""}, {"database", ""}}};
  for (const char* path : {"/restore_selected", "/restore_all"}) {
    for (httplib::Params form : blank) {
      form.emplace("restore_date", "2024-03-07");
      form.emplace("source_server_id", "3");
      // An administrator's empty text is every database of the date, as before.
      if (std::string(path) == "/restore_all" && form.find("databases") != form.end() &&
          form.find("databases")->second.empty())
        continue;
      r = root.post_form(path, form);
      EXPECT_EQ(r->get_header_value("Location"), "/multi_ui") << path;
      EXPECT_FALSE(next_order().has_value()) << path;
    }
  }
  set_operation_slots({});
}

TEST_F(CatalogueRoutesTest, TargetRestoreReleasesItsJob) {
  std::atomic<int> calls{0};
  OperationSlots slots;
  slots.run_restore = [&](const std::string& db, const std::string& file, const std::string& user,
                          std::optional<std::int64_t> server, std::optional<std::int64_t>, const std::string& target,
                          std::optional<std::int64_t> source, bool, bool) -> bool {
    EXPECT_EQ(db, "shop");
    EXPECT_EQ(file, "f.ozk");
    EXPECT_EQ(user, "root");
    EXPECT_EQ(server, 3);
    EXPECT_EQ(source, 3);
    EXPECT_EQ(target, "shop");
    ++calls;
    throw core::RuntimeFailure("restore failed");
  };
  set_operation_slots(slots);
  Browser root = signed_in("root", "Root#Pass1");
  auto r = root.post_form("/restore_to_target", {{"source_db", "shop"}, {"backup_file", "f.ozk"},
                                                 {"target_db_name", "  "}, {"source_server_id", "3"},
                                                 {"target_server_id", "x"}}, kAcceptJson);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(body_of(r)["ok"], true);
  for (int i = 0; i < 300 && (calls == 0 || jobs::active_jobs_count() > 0); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(jobs::active_jobs_count(), 0);
  ASSERT_FALSE(jobs::recent_jobs().empty());
  EXPECT_EQ(jobs::recent_jobs().front()["label"], "restore:shop");
  EXPECT_EQ(jobs::recent_jobs().front()["status"], "error");  // a failed restore is no "ok" job
  // Missing fields: back to the page, no job.
  EXPECT_EQ(root.post_form("/restore_to_target", {{"source_db", "shop"}})->get_header_value("Location"), "/multi_ui");
  set_operation_slots({});
}

// The workers hand the roles request to the run, which carries the roles
// before the data; they write nothing of their own.
TEST_F(CatalogueRoutesTest, MigrationWorkersHandTheRolesRequestToTheRun) {
  for (const bool include_roles : {false, true}) {
    SCOPED_TRACE(include_roles);
    std::vector<bool> asked;
    OperationSlots slots;
    slots.run_migration = [&](std::int64_t, const std::string&, std::int64_t, const std::string&, bool,
                              const std::string&, bool, bool, bool roles) {
      asked.push_back(roles);
      jobs::task_status().update({{"running", false}, {"error", false}});
      return pipelines::MigrationOutcome::completed;
    };
    slots.run_migration_serial = [&](std::int64_t, const std::vector<std::string>&, std::int64_t, bool,
                                     const std::string&, bool, bool, bool roles) {
      asked.push_back(roles);
      jobs::task_status().update({{"running", false}, {"error", true}});
      return pipelines::MigrationOutcome::failed;
    };
    set_operation_slots(slots);
    for (bool serial : {false, true}) {
      jobs::task_status().set_log(core::json::array({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}));
      MigrationWork work;
      work.sid = 3;
      work.tid = 5;
      work.source_db = "shop";
      work.target_db_name = "shop2";
      work.databases_list = {"shop", "crm"};
      work.include_roles = include_roles;
      work.user = "root";
      serial ? run_serial_then_roles(work) : run_then_roles(work);
      const core::json log = jobs::task_status().get("log");
      ASSERT_EQ(log.size(), 10u);
      EXPECT_EQ(log.back(), "j");
    }
    EXPECT_EQ(asked, (std::vector<bool>{include_roles, include_roles}));
  }
  set_operation_slots({});
  jobs::task_status().reset();
}

TEST_F(CatalogueRoutesTest, MultiUiPage) {
  Browser root = signed_in("root", "Root#Pass1");
  pipelines::set_database_lister(
      [](const db_engines::ServerCredentials&) { return std::vector<std::string>{"crm", "shop"}; });
  auto page = root.get("/multi_ui?server_id=3");
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Old (PostgreSQL"), std::string::npos);
  EXPECT_NE(page->body.find("<title>Backup and restore · Quorvane</title>"), std::string::npos);
  // A listing that worked, fresh or from the cache, has no error line.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(root.get("/multi_ui?server_id=3")->body.find("muDatabasesError"), std::string::npos);
  // One that failed names its reason.
  pipelines::set_database_lister([](const db_engines::ServerCredentials&) -> std::vector<std::string> {
    throw core::RuntimeFailure("server gone");
  });
  pipelines::reset_server_db_list_cache();
  const std::string failed = root.get("/multi_ui?server_id=3")->body;
  EXPECT_NE(failed.find("muDatabasesError"), std::string::npos);
  EXPECT_NE(failed.find("server gone"), std::string::npos);
  pipelines::set_database_lister(nullptr);
  pipelines::reset_server_db_list_cache();
  Browser anonymous(port);
  EXPECT_EQ(anonymous.get("/multi_ui")->get_header_value("Location"), "/");
  Browser viewer = signed_in("viewer", "View#Pass12");
  EXPECT_EQ(viewer.get("/multi_ui")->get_header_value("Location"), "/dashboard");
  Browser limited = signed_in("limited", "Limit#Pass1");
  auto restricted = limited.get("/multi_ui?server_id=3");
  EXPECT_EQ(restricted->body.find("Old (PostgreSQL"), std::string::npos);
  EXPECT_NE(restricted->body.find("Other (PostgreSQL"), std::string::npos);
  // Markup in any query value stays data inside the page's script block.
  const std::string hostile = "%3C%2Fscript%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E";
  auto reflected = root.get("/multi_ui?error=" + hostile + "&server_id=" + hostile + "&repository_id=" + hostile);
  ASSERT_EQ(reflected->status, 200);
  EXPECT_EQ(reflected->body.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(reflected->body.find("\\u003c/script\\u003e\\u003cscript\\u003ealert(1)"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::web::operations

namespace quorvane::web::operations {
namespace {

TEST(MultiRouteRules, DatabaseListsDatesAndTheSameServerRule) {
  // An older caller's comma text is read only where it can mean one thing:
  // each name exactly one of the databases it may mean, nothing trimmed.
  {
    using Names = std::vector<std::string>;
    struct ListCase {
      std::string text;
      Names known;
      bool read;
      Names names;    // when read
      Names unknown;  // when not
      bool ambiguous;
    };
    const Names date = {"shop", "shop ", " shop", "crm,shop", "shop.", "Shop", "crm", "all"};
    const ListCase lists[] = {
        {"shop", date, true, {"shop"}, {}, false},
        {"shop ", date, true, {"shop "}, {}, false},
        {" shop", date, true, {" shop"}, {}, false},
        {"shop.", date, true, {"shop."}, {}, false},
        {"Shop", date, true, {"Shop"}, {}, false},
        {"all", date, true, {"all"}, {}, false},
        {"crm,Shop", date, true, {"crm", "Shop"}, {}, false},
        {"shop ,crm", date, true, {"shop ", "crm"}, {}, false},
        // Both one name and a list of two: no reading is sure.
        {"crm,shop", date, false, {}, {}, true},
        {"crm,shop", {"crm,shop"}, true, {"crm,shop"}, {}, false},
        {"crm,shop", {"crm", "shop"}, true, {"crm", "shop"}, {}, false},
        // A name that is only a trimmed or folded spelling of a database.
        {"shop ", {"shop"}, false, {}, {"shop "}, false},
        {"SHOP", {"shop", "Shop"}, false, {}, {"SHOP"}, false},
        {"crm, shop", {"crm", "shop"}, false, {}, {" shop"}, false},
        {"db1, ,db2,", {"db1", "db2"}, false, {}, {" ", ""}, false},
        {" , ,, ", date, false, {}, {" ", ""}, false},
        {",", date, false, {}, {""}, false},
        {"", date, false, {}, {""}, false},
    };
    for (const ListCase& c : lists) {
      SCOPED_TRACE("[" + c.text + "]");
      const CommaDatabaseList got = read_comma_databases(c.text, c.known);
      EXPECT_EQ(got.read, c.read);
      EXPECT_EQ(got.ambiguous, c.ambiguous);
      if (c.read) EXPECT_EQ(got.names, c.names);
      else EXPECT_EQ(got.unknown, c.unknown);
    }
    // A long text is read piece by piece; its answer names the first few.
    std::string many;
    for (int i = 0; i < 200000; ++i) many += "db" + std::to_string(i) + ",";
    const CommaDatabaseList long_list = read_comma_databases(many, date);
    EXPECT_FALSE(long_list.read);
    EXPECT_EQ(long_list.unknown, (Names{"db0", "db1", "db2", "db3", "db4", "db5"}));
    const std::string told = comma_list_refusal("en", many, long_list, false);
    EXPECT_NE(told.find("'db0', 'db1', 'db2', 'db3', 'db4', … is not exactly"), std::string::npos) << told;
    EXPECT_LT(told.size(), 400u);
    EXPECT_EQ(comma_list_refusal("en", "shop ", read_comma_databases("shop ", {"shop"}), true),
              "The database list 'shop ' cannot be read: 'shop ' is not exactly the name of a database with a backup "
              "of this date. Send each name in a field of its own. Nothing was started.");
    EXPECT_EQ(comma_list_refusal("pl", "crm,shop", read_comma_databases("crm,shop", date), true),
              "Lista baz 'crm,shop' jest zarówno nazwą jednej bazy, jak i listą kilku: wyślij każdą nazwę w osobnym "
              "polu. Niczego nie uruchomiono.");
  }
  for (const char* good : {"2024-03-08", "2024-02-29"}) EXPECT_TRUE(is_valid_date_text(good)) << good;
  for (const char* bad : {"", "2", "2024", "2024-03-8", "2023-02-29", "2024-13-01", "2024-03-08 ", "2024/03/08",
                          "2024-03-08_10"})
    EXPECT_FALSE(is_valid_date_text(bad)) << bad;

  struct Case {
    std::optional<std::string> source, target;
    std::optional<std::int64_t> expected;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"3", "3", 3, false},          {"3", std::nullopt, 3, false}, {"3", "", 3, false},
      {"3", "x", 3, false},          {std::nullopt, "7", 7, false}, {std::nullopt, std::nullopt, std::nullopt, false},
      {" 3 ", " 3", 3, false},       {"3", "7", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.value_or("<none>") + " / " + c.target.value_or("<none>"));
    if (c.refused) {
      try {
        enforce_restore_same_server(c.source, c.target, "pl");
        ADD_FAILURE() << "accepted";
      } catch (const core::InvalidValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  config::get_text("pl", "Restore must use the same server as the backup source. To move data to "
                                         "another server or engine, use Migration."));
        EXPECT_EQ(std::string(e.what()).rfind("Przywracanie musi używać tego samego serwera", 0), 0u);
      }
    } else {
      EXPECT_EQ(enforce_restore_same_server(c.source, c.target), c.expected);
    }
  }
}

// On a share and a disk that ignore letter case, "shop"'s and "Shop"'s
// backups share one folder: every list, download, export and deletion keeps
// them apart, for an administrator and for users of one of them.
TEST_F(CatalogueRoutesTest, CaseVariantsStayApartWhereTheFolderIgnoresCase) {
  std::vector<std::pair<int, fs::path>> repos;  // id, the folder holding both
  if (!smb_dir.empty()) repos.emplace_back(2, smb_dir / "server_6_Case" / "shop");
  if (exfat_skipped.empty()) repos.emplace_back(6, exfat->path() / "repo" / "server_6_Case" / "shop");
  if (repos.empty()) GTEST_SKIP() << "no SMB share; exFAT: " << exfat_skipped;
  const core::json shop_files = {"shop_2024-03-07_10-00-00.ozk"};
  const core::json shop2_files = {"Shop_2024-03-09_10-00-00.ozk", "Shop_2024-03-07_10-00-00_2.ozk"};
  struct Case {
    std::string user, password;
    std::optional<core::json> shop, shop2;  // file lists; nothing: refused
    core::json databases, dates;
  };
  const std::vector<Case> cases = {
      {"root", "Root#Pass1", shop_files, shop2_files, {"Shop", "shop"}, {"2024-03-09", "2024-03-07"}},
      {"shopuser", "Case#Pass12", shop_files, std::nullopt, {"shop"}, {"2024-03-07"}},
      {"Shopuser", "Case#Pass12", std::nullopt, shop2_files, {"Shop"}, {"2024-03-09", "2024-03-07"}},
  };
  for (const auto& [id, folder] : repos) {
    const std::string q = "server_id=6&repository_id=" + std::to_string(id);
    for (const Case& c : cases) {
      SCOPED_TRACE("repository " + std::to_string(id) + ", " + c.user);
      Browser b = signed_in(c.user, c.password);
      for (const auto& [db, expected] : {std::pair{"shop", c.shop}, std::pair{"Shop", c.shop2}}) {
        auto files = b.get("/api/backup_files?db=" + std::string(db) + "&" + q);
        if (expected) {
          ASSERT_EQ(files->status, 200) << db;
          EXPECT_EQ(body_of(files)["files"], *expected) << db;
        } else {
          EXPECT_EQ(files->status, 403) << db;
        }
      }
      EXPECT_EQ(body_of(b.get("/api/databases_with_backups?" + q))["databases"], c.databases);
      EXPECT_EQ(body_of(b.get("/api/available_dates?" + q))["dates"], c.dates);
      // The other database's backup, asked for under one's own name.
      const std::string own = c.user == "Shopuser" ? "Shop" : "shop";
      const std::string other_file = own == "shop" ? "Shop_2024-03-09_10-00-00.ozk" : "shop_2024-03-07_10-00-00.ozk";
      const std::string own_file = own == "shop" ? "shop_2024-03-07_10-00-00.ozk" : "Shop_2024-03-09_10-00-00.ozk";
      auto stolen = b.get("/download_ozk_file?file=" + other_file + "&database=" + own + "&" + q);
      EXPECT_EQ(stolen->status, 404);
      auto mine = b.get("/download_ozk_file?file=" + own_file + "&database=" + own + "&" + q);
      ASSERT_EQ(mine->status, 200);
      EXPECT_EQ(mine->body, "data of " + own_file);
      // The export names each backup by its own database.
      auto csv = b.get("/export_backups/csv");
      ASSERT_EQ(csv->status, 200);
      for (const std::string& f : kCaseFixture) {
        const std::string db = f.substr(0, 4);
        const bool seen = c.user == "root" || db == own;
        EXPECT_EQ(csv->body.find(db + "," + f) != std::string::npos, seen) << f;
        if (c.user != "root" && db != own) {
          EXPECT_EQ(csv->body.find(f), std::string::npos) << f;
        }
      }
      if (c.user == "root") {
        EXPECT_EQ(body_of(b.get("/api/restore_databases_for_date?date=2024-03-09&" + q))["databases"],
                  core::json({"Shop"}));
        // A chosen backup named under the other database is not found.
        auto chosen = b.post_json("/api/repository/delete_backups",
                                  {{"repository_id", id},
                                   {"items", {{{"database", "shop"}, {"filename", "Shop_2024-03-09_10-00-00.ozk"},
                                               {"server_id", 6}}}}});
        EXPECT_EQ(body_of(chosen)["deleted_count"], 0);
        EXPECT_TRUE(fs::exists(folder / "Shop_2024-03-09_10-00-00.ozk"));
        continue;
      }
      // Deleting the other's backup under one's own name removes nothing.
      b.post_form("/delete", {{"database", own}, {"backup_file", other_file}, {"server_id", "6"},
                              {"repository_id", std::to_string(id)}});
      EXPECT_TRUE(fs::exists(folder / other_file));
    }
    // Each user deletes their own database's backup.
    for (const auto& [user, db, file] : {std::tuple{"shopuser", "shop", "shop_2024-03-07_10-00-00.ozk"},
                                         std::tuple{"Shopuser", "Shop", "Shop_2024-03-07_10-00-00_2.ozk"}}) {
      Browser b = signed_in(user, "Case#Pass12");
      b.post_form("/delete", {{"database", db}, {"backup_file", file}, {"server_id", "6"},
                              {"repository_id", std::to_string(id)}});
      // Read from the folder's listing: the kernel may still hold a name
      // of the other spelling that a disk which ignores case has removed.
      bool listed = false;
      for (const auto& e : fs::directory_iterator(folder)) listed = listed || e.path().filename() == file;
      EXPECT_FALSE(listed) << file;
    }
    EXPECT_TRUE(fs::exists(folder / "Shop_2024-03-09_10-00-00.ozk"));
  }
}

// A spelled file name is judged by the entry the folder holds: where the
// folder ignores case, a spelling of "Shop"'s backup under "shop" reaches
// nothing on any route that takes a file name, for any user.
TEST_F(CatalogueRoutesTest, ASpellingIsJudgedByTheEntryTheFolderHolds) {
  std::vector<std::pair<int, fs::path>> repos;  // id, the folder holding both
  if (!smb_dir.empty()) repos.emplace_back(2, smb_dir / "server_6_Case" / "shop");
  if (exfat_skipped.empty()) repos.emplace_back(6, exfat->path() / "repo" / "server_6_Case" / "shop");
  if (repos.empty()) GTEST_SKIP() << "no SMB share; exFAT: " << exfat_skipped;
  struct NoFolderOpener : plan_views::FolderOpener {
    void open(const std::string&) override {}
  };
  plan_views::set_folder_opener(std::make_shared<NoFolderOpener>());
  const std::string key = core::Fernet::generate_key();
  const auto settings = *appdb::runtime_settings();
  appdb::set_setting("app", "backup_encryption_key", key);
  auto with_key = settings;
  with_key.emplace_back("backup_encryption_key", key);
  appdb::detail::set_runtime_settings(with_key);
  // Two real archives whose names differ in the database's letter case.
  const std::string own = "shop_2026-12-30_09-08-17.ozk", other = "Shop_2026-12-30_09-08-20.ozk";
  const std::map<std::string, std::string> sql = {{own, "SELECT 'of shop';\n"}, {other, "SELECT 'of Shop, its own';\n"}};
  std::map<std::string, std::string> bytes;
  for (const auto& [name, text] : sql) {
    std::ofstream(base / "case.sql", std::ios::trunc) << text;
    archive::create_archive(base / "case.sql", base / name, key);
    bytes[name] = core::read_file(base / name);
  }
  const auto listed = [](const fs::path& folder, const std::string& name) {
    // The folder's own listing: the kernel may hold a name of the other
    // spelling that a disk which ignores case has removed.
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename() == name) return true;
    return false;
  };
  const auto lay = [&](const fs::path& folder) {
    for (const auto& [name, data] : bytes) {
      if (listed(folder, name)) continue;
      // Renamed into place: the kernel may still hold the removed name,
      // which an open would take for the file.
      std::ofstream(folder / "laid.tmp", std::ios::binary) << data;
      std::error_code ec;
      fs::permissions(folder / "laid.tmp", fs::perms::all, ec);
      fs::rename(folder / "laid.tmp", folder / name);
      ASSERT_TRUE(listed(folder, name)) << name;
    }
  };
  struct Spelling {
    std::string file, database;
    std::string opens;                   // the entry the spelling reaches where the folder ignores case
    std::optional<std::string> reaches;  // what a route may read for it; nothing: refused
  };
  const std::vector<Spelling> spellings = {
      {own, "shop", own, own},                                    // exact
      {"shop_2026-12-30_09-08-17.OZK", "shop", own, own},         // extension in capitals
      {"SHOP_2026-12-30_09-08-17.ozk", "shop", own, own},         // other case: "shop"'s own file
      {other, "Shop", other, other},                              // exact
      {"Shop_2026-12-30_09-08-20.OZK", "Shop", other, other},     // extension in capitals
      {"shop_2026-12-30_09-08-20.ozk", "shop", other, {}},        // other case: "Shop"'s file
      {"shop_2026-12-30_09-08-20.OZK", "shop", other, {}},        // other case, extension in capitals
      {"sHoP_2026-12-30_09-08-20.ozk", "shop", other, {}},        // mixed case
      {"Shop_2026-12-30_09-08-17.ozk", "Shop", own, {}},          // other case: "shop"'s file
  };
  struct User {
    std::string name, password;
    std::set<std::string> databases;
  };
  const std::vector<User> users = {{"root", "Root#Pass1", {"shop", "Shop"}},
                                   {"shopuser", "Case#Pass12", {"shop"}},
                                   {"Shopuser", "Case#Pass12", {"Shop"}}};
  for (const auto& [id, folder] : repos) {
    lay(folder);
    const std::string rid = std::to_string(id);
    for (const User& u : users) {
      Browser b = signed_in(u.name, u.password);
      for (const Spelling& c : spellings) {
        SCOPED_TRACE("repository " + rid + ", " + u.name + ", " + c.database + " / " + c.file);
        const std::optional<std::string> reaches =
            u.databases.count(c.database) ? c.reaches : std::optional<std::string>();
        const std::string q = "?file=" + c.file + "&database=" + c.database + "&server_id=6&repository_id=" + rid;
        const core::json named = {{"file_name", c.file}, {"database", c.database}, {"server_id", 6}, {"repository_id", id}};
        auto r = b.get("/download_ozk_file" + q);
        EXPECT_EQ(r->status == 200, reaches.has_value()) << r->status << " " << r->body;
        if (reaches) {
          EXPECT_EQ(r->body, bytes[*reaches]);
        }
        r = b.get("/download_ozk_sql" + q);
        EXPECT_EQ(r->status == 200, reaches.has_value()) << r->status << " " << r->body;
        if (reaches) {
          EXPECT_EQ(r->body, sql.at(*reaches));
        }
        r = b.post_json("/api/ozk_sql_size", named);
        EXPECT_EQ(r->status == 200, reaches.has_value()) << r->status << " " << r->body;
        if (reaches) {
          EXPECT_EQ(body_of(r).value("sql_bytes", 0u), sql.at(*reaches).size());
        }
        r = b.post_json("/api/extract_ozk", named);
        EXPECT_EQ(r->status == 200, reaches.has_value()) << r->status << " " << r->body;
        if (reaches && r->status == 200) {
          // A user who is not an administrator is told the path under the
          // temporary folder only.
          fs::path out = body_of(r).value("path", "");
          if (out.is_relative()) out = fs::temp_directory_path() / out;
          EXPECT_EQ(core::read_file(out), sql.at(*reaches));
          fs::remove_all(out.parent_path());
        }
        r = b.post_json("/api/prepare_ozk_sql", named);
        EXPECT_EQ(r->status == 200, reaches.has_value()) << r->status << " " << r->body;
        if (reaches && r->status == 200) {
          pipelines::join_archive_threads();
          const core::json status =
              body_of(b.get("/api/prepare_ozk_sql/status/" + body_of(r).value("job_id", "")));
          ASSERT_EQ(status.value("status", ""), "ready") << status.dump();
          EXPECT_EQ(b.get("/download_prepared_sql/" + status.value("token", ""))->body, sql.at(*reaches));
        }
        // What restores and test restores open: both resolvers of a name
        // give the entry the folder holds, when it is the database's own.
        if (u.name == "root") {
          const auto resolved = [&](auto&& resolve) -> std::optional<std::string> {
            try {
              const std::string path = resolve();
              return path.substr(path.find_last_of("/\\") + 1);
            } catch (const db_engines::PreflightError& e) {
              EXPECT_EQ(e.code(), "file_missing");
              return std::nullopt;
            }
          };
          // The entry reached when it is the spelled database's own, nothing
          // when it is the other database's.
          EXPECT_EQ(resolved([&] { return pipelines::resolve_backup_file_path(c.database, c.file, 6, id); }), c.reaches);
          EXPECT_EQ(resolved([&] {
                      return pipelines::restore_services().resolve_backup_file_path(c.database, c.file, 6, id, false);
                    }),
                    c.reaches);
        }
        // Deletions remove the entry reached, or nothing.
        b.post_form("/delete", {{"database", c.database}, {"backup_file", c.file}, {"server_id", "6"},
                                {"repository_id", rid}});
        for (const auto& [name, data] : bytes) EXPECT_EQ(listed(folder, name), reaches != name) << "/delete " << name;
        lay(folder);
        // The chosen deletions of the clean-up page are an administrator's.
        const std::optional<std::string> chosen = u.name == "root" ? reaches : std::nullopt;
        r = b.post_json("/api/repository/delete_backups",
                        {{"repository_id", id},
                         {"items", {{{"database", c.database}, {"filename", c.file}, {"server_id", 6}}}}});
        EXPECT_EQ(body_of(r).value("deleted_count", 0), chosen ? 1 : 0) << r->body;
        for (const auto& [name, data] : bytes)
          EXPECT_EQ(listed(folder, name), chosen != name) << "delete_backups " << name;
        lay(folder);
      }
    }
    for (const auto& [name, data] : bytes) fs::remove(folder / name);
  }
  appdb::detail::set_runtime_settings(settings);
  plan_views::set_folder_opener(nullptr);
}

// ---- Repositories whose service misbehaves ----

using test_support::Misbehaviour;
using test_support::misbehaviour_name;

// A misbehaving repository of one kind behind its own row.
struct MisbehavingCase {
  bool s3;
  Misbehaviour m;
  std::string name() const { return std::string(s3 ? "s3-" : "smb-") + misbehaviour_name(m); }
};

// How long a route may take at most on a failing repository: the call
// limits of a request (15 s in all) and some room for a loaded machine.
constexpr auto kFailingRepositoryDeadline = 25s;

// The fault a listing names for an S3 service of each misbehaviour; SMB
// faults are those of the library ("did not answer", "could not be
// reached").
std::string expected_s3_fault(Misbehaviour m) {
  switch (m) {
    case Misbehaviour::error: return "HTTP 500 InternalError";
    case Misbehaviour::redirect: return "HTTP 307";
    case Misbehaviour::garbage:
    case Misbehaviour::huge: return "unreadable answer";
    default: return "did not answer";
  }
}

// Every misbehaviour of an S3 service, and those an SMB server can show, in
// front of a listing: the answer names the repository and its fault (504
// for a service that did not answer, 502 for one that answered wrongly),
// never an empty list, and within the request's bound. The cases run four
// at a time: SMB calls share one library, and a silent share waits its turn
// within the same bound.
TEST_F(CatalogueRoutesTest, AListingOfAMisbehavingRepositoryNamesItsFaultWithinItsBound) {
  std::vector<MisbehavingCase> cases;
  for (Misbehaviour m : {Misbehaviour::silent, Misbehaviour::trickle, Misbehaviour::drip, Misbehaviour::error,
                         Misbehaviour::garbage, Misbehaviour::close, Misbehaviour::redirect, Misbehaviour::huge})
    cases.push_back({true, m});
  for (Misbehaviour m : {Misbehaviour::silent, Misbehaviour::trickle, Misbehaviour::drip, Misbehaviour::garbage,
                         Misbehaviour::close, Misbehaviour::huge})
    cases.push_back({false, m});
  for (std::size_t start = 0; start < cases.size(); start += 4) {
    std::vector<std::thread> threads;
    std::mutex seen_mutex;
    std::vector<std::string> failures;
    for (std::size_t i = start; i < std::min(cases.size(), start + 4); ++i) {
      threads.emplace_back([&, i] {
        const MisbehavingCase& c = cases[i];
        const int id = 40 + static_cast<int>(i);
        test_support::MisbehavingPeer peer(c.m, !c.s3);
        test_support::insert_misbehaving_repository(id, c.name(), c.s3, peer);
        const test_support::RepositoryRowRemover removed{id};
        Browser root = signed_in("root", "Root#Pass1");
        const auto began = std::chrono::steady_clock::now();
        auto r = root.get("/api/backup_files?db=shop&server_id=3&repository_id=" + std::to_string(id));
        const auto took = std::chrono::steady_clock::now() - began;
        std::string failure;
        if (!r) {
          failure = "no answer";
        } else {
          const core::json body = core::json::parse(r->body, nullptr, false);
          const std::string fault = body.is_object() ? body.value("fault", "") : "";
          if (r->status != 502 && r->status != 504) failure = "status " + std::to_string(r->status) + " " + r->body;
          else if (body.value("repository", "") != c.name()) failure = "repository not named: " + r->body;
          else if (c.s3 && fault != expected_s3_fault(c.m)) failure = "fault " + r->body;
          else if (!c.s3 && fault != "did not answer" && fault != "could not be reached") failure = "fault " + r->body;
          else if ((r->status == 504) != (fault == "did not answer")) failure = "status and fault " + r->body;
        }
        if (took > kFailingRepositoryDeadline) failure += " after " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(took).count()) + " s";
        std::lock_guard lock(seen_mutex);
        if (!failure.empty()) failures.push_back(c.name() + ": " + failure);
      });
    }
    for (std::thread& t : threads) t.join();
    for (const std::string& f : failures) ADD_FAILURE() << f;
  }
}

// The other pages that read a repository, on a silent S3 service, one that
// answers 500 InternalError, and a silent share: each ends within the
// request's bound and names the repository and its fault (a JSON answer
// with `repository` and `fault`, an export row, a notice on the page, or an
// error instead of a download), never an empty list.
TEST_F(CatalogueRoutesTest, EveryPageThatReadsAFailingRepositoryTellsItWithinItsBound) {
  struct Route {
    std::string name;
    bool s3_too;  // the clean-up page is of folders and shares only
    std::function<std::string(Browser&, int id, const std::string& repo, const std::string& fault)> check;
  };
  const auto named_json = [](const httplib::Result& r, const std::string& repo, const std::string& fault) {
    if (!r) return std::string("no answer");
    const core::json body = core::json::parse(r->body, nullptr, false);
    if ((r->status != 502 && r->status != 504) || !body.is_object() || body.value("repository", "") != repo ||
        body.value("fault", "") != fault)
      return std::to_string(r->status) + " " + r->body;
    return std::string();
  };
  const auto page_names = [](const httplib::Result& r, const std::string& marker, const std::string& repo) {
    if (!r) return std::string("no answer");
    if (r->status != 200 || r->body.find(marker) == std::string::npos || r->body.find(repo) == std::string::npos)
      return std::to_string(r->status) + " " + r->body.substr(0, 300);
    return std::string();
  };
  const std::vector<Route> routes = {
      {"backup points", true,
       [&](Browser& b, int id, const std::string& repo, const std::string& fault) {
         return named_json(b.post_json("/api/plans/backup_points", {{"servers", {3}},
                                                                   {"repositories", {id}},
                                                                   {"db_scope", "selected"},
                                                                   {"databases", {"3:shop"}}}),
                           repo, fault);
       }},
      {"export csv", true,
       [](Browser& b, int, const std::string& repo, const std::string& fault) {
         auto r = b.get("/export_backups/csv");
         if (!r || r->status != 200 || r->body.find(repo + ",-,(" + fault + "),-") == std::string::npos)
           return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
         return std::string();
       }},
      {"export pdf", true,
       [](Browser& b, int, const std::string&, const std::string&) {
         auto r = b.get("/export_backups/pdf");
         return r && r->status == 200 && r->body.starts_with("%PDF") ? std::string() : std::string("no PDF");
       }},
      {"dashboard", true,
       [&](Browser& b, int id, const std::string& repo, const std::string&) {
         return page_names(b.get("/dashboard?server_id=3&database=shop&repository_id=" + std::to_string(id)),
                           "id=\"dbRepositoryFault\"", repo);
       }},
      {"clean-up", false,
       [&](Browser& b, int id, const std::string& repo, const std::string&) {
         return page_names(b.get("/cleanup_repository/" + std::to_string(id)), "id=\"cleanupAccessError\"", repo);
       }},
      {"download", true,
       [](Browser& b, int id, const std::string&, const std::string&) {
         auto r = b.get("/download_ozk_file?file=shop_2024-03-07_10-00-00.ozk&database=shop&server_id=3&repository_id=" +
                        std::to_string(id));
         return r && r->status >= 500 ? std::string() : r ? std::to_string(r->status) : std::string("no answer");
       }},
  };
  const std::vector<MisbehavingCase> peers = {
      {true, Misbehaviour::silent}, {true, Misbehaviour::error}, {false, Misbehaviour::silent}};
  Browser root = signed_in("root", "Root#Pass1");
  for (const MisbehavingCase& c : peers) {
    test_support::MisbehavingPeer peer(c.m, !c.s3);
    test_support::insert_misbehaving_repository(38, c.name(), c.s3, peer);
    const test_support::RepositoryRowRemover removed{38};
    const std::string fault = c.s3 ? expected_s3_fault(c.m) : "did not answer";
    for (const Route& route : routes) {
      if (c.s3 && !route.s3_too) continue;
      SCOPED_TRACE(c.name() + " " + route.name);
      const auto began = std::chrono::steady_clock::now();
      EXPECT_EQ(route.check(root, 38, c.name(), fault), "");
      EXPECT_LT(std::chrono::steady_clock::now() - began, kFailingRepositoryDeadline);
    }
  }
}

}  // namespace
}  // namespace quorvane::web::operations
