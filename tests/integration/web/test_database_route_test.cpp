// POST /create_test_db end to end through the in-process server with a real
// sign-in: backups of a seeded database on the test PostgreSQL (an .ozk
// archive, a .sql.gz file, a .7z holding a pg_dump -Fc archive) become
// `<name>_test` databases with the same rows, reported in the task status,
// the history file and a job of their own, with nothing left in the staging
// root; a stopped or killed creation leaves no test database behind.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/staging.hpp"
#include "appdb/installation_key.hpp"
#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "archive/ozk_archive.hpp"
#include "config/config.hpp"
#include "config/expansion_limit.hpp"
#include "core/crypto.hpp"
#include "core/fernet.hpp"
#include "core/json.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "dashboard/dashboard_data.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/database_staging.hpp"
#include "jobs/history_log.hpp"
#include "jobs/job_recovery.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"
#include "jobs/target_claim.hpp"
#include "jobs/task_status.hpp"
#include "link_swap.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/run_moments.hpp"
#include "pipelines/test_database.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "repo/server_folders.hpp"
#include "repo/smb_client.hpp"
#include "reports/report_schema.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/connections/connection_views.hpp"
#include "web/operations/operations_views.hpp"
#include "web/http.hpp"
#include "web/route_table.hpp"
#include "web/session.hpp"
#include "integration/hostile_scripts.hpp"
#include "web_test_server.hpp"

namespace quorvane::web::connection_views {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Browser;
using test_support::env;

constexpr const char* kPassword = "Test#Db1pass";

std::string pg_bin(const std::string& tool) {
  const std::string p = "/usr/lib/postgresql/15/bin/" + tool;
  return fs::exists(p) ? p : tool;
}

core::RunResult pg_tool(const std::vector<std::string>& args) {
  return core::run_capture(args, {{"PGPASSWORD", env("QUORV_TEST_PG_PASSWORD")}}, 120s);
}

std::vector<std::string> conn_args() {
  return {"-h", env("QUORV_TEST_PG_HOST"), "-p", env("QUORV_TEST_PG_PORT"), "-U", test_support::test_pg_user()};
}

std::string query(const std::string& db, const std::string& sql) {
  std::vector<std::string> argv = {pg_bin("psql")};
  for (auto& a : conn_args()) argv.push_back(a);
  for (const char* a : {"-tA", "-v", "ON_ERROR_STOP=1", "-d"}) argv.emplace_back(a);
  argv.push_back(db);
  argv.emplace_back("-c");
  argv.push_back(sql);
  return core::trim(pg_tool(argv).out);
}

class TestDatabaseRouteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (env("QUORV_TEST_PG_HOST").empty()) return;
    tag = core::hex_encode(core::random_bytes(4));
    base = fs::temp_directory_path() / ("qvtdb" + tag);
    test_support::make_base_dir(base, {"logs", "tmp", "backups"});
    setenv("QUORV_TEMP_DIR", (base / "tmp").c_str(), 1);
    test_support::configure_for_test_pg(base, test_support::test_pg_user());
    // The application database is named like the test database of `app`.
    app = "qvtd" + tag;
    db_name = app + "_test";
    source = "shop" + tag;
    config::set("DB_NAME", db_name);
    // The values a reload of the runtime settings falls back to.
    config::set("BACKUP_DIR", (base / "backups").string());
    config::set("SEVEN_ZIP", "7zz");
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    appdb::create_database_if_not_exists();
    appdb::ensure_application_schema(true);
    ensure_sessions_schema();
    jobs::ensure_operation_jobs_schema();
    {
      auto conn = appdb::app_db_connect();
      conn.exec("DELETE FROM users");
    }
    auth::add_user("root", kPassword, "admin");
    auth::add_user("clerk", kPassword, "user",
                   nlohmann::ordered_json{{"can_connections", true},
                                          {"can_backup_restore", true},
                                          {"allowed_databases", {"other"}}});
    // Rights on the source and test names: on the active server (1), or on
    // another server only.
    for (const auto& [name, server] : {std::pair<const char*, const char*>{"here", "1"}, {"elsewhere", "2"}})
      auth::add_user(name, kPassword, "user",
                     nlohmann::ordered_json{{"can_connections", true},
                                            {"can_backup_restore", true},
                                            {"allowed_databases",
                                             {std::string(server) + ":" + source,
                                              std::string(server) + ":" + source + "_test"}}});
    jobs::set_history_path(base / "logs" / "history.csv");
    jobs::ensure_history_file();
    archive_key = archive::generate_key();
    appdb::set_setting("app", "backup_encryption_key", archive_key);
    // The active server is the test PostgreSQL, registered like any other.
    {
      auto conn = appdb::app_db_connect();
      conn.exec("DELETE FROM db_servers WHERE id = 1");
      conn.exec(
          "INSERT INTO db_servers (id, name, engine, host, port, username, password) "
          "VALUES (1, 'Test', 'postgres', $1, $2, $3, $4)",
          {env("QUORV_TEST_PG_HOST"), std::stoi(env("QUORV_TEST_PG_PORT")), test_support::test_pg_user(),
           appdb::PgParam::bytes(appdb::encrypt_value(env("QUORV_TEST_PG_PASSWORD")))});
    }
    appdb::set_setting("app", "active_db_server_id", "1");
    appdb::detail::set_runtime_settings({{"backup_dir", (base / "backups").string()},
                                         {"backup_encryption_key", archive_key},
                                         {"seven_zip", "7zz"},
                                         {"db_host", env("QUORV_TEST_PG_HOST")},
                                         {"db_port", env("QUORV_TEST_PG_PORT")},
                                         {"db_user", test_support::test_pg_user()},
                                         {"db_password", env("QUORV_TEST_PG_PASSWORD")},
                                         {"db_server_active", "1"},
                                         {"db_server_id", "1"}});

    // The source database and its backups in the backup folder.
    test_support::create_database(source);
    query(source,
          "CREATE TABLE items(id int primary key, name text);"
          "INSERT INTO items SELECT g, 'item ' || g FROM generate_series(1, 250) g;");
    const fs::path folder = base / "backups" / source;
    fs::create_directories(folder);
    const fs::path plain = base / "plain.sql";
    std::vector<std::string> dump = {pg_bin("pg_dump")};
    for (auto& a : conn_args()) dump.push_back(a);
    auto plain_args = dump;
    plain_args.insert(plain_args.end(), {"-f", plain.string(), source});
    ASSERT_EQ(pg_tool(plain_args).exit_code, 0);
    archive::create_archive(plain, folder / (source + ".ozk"), archive_key);
    fs::copy_file(plain, base / (source + ".sql"));
    ASSERT_EQ(core::run_capture({"gzip", "-k", (base / (source + ".sql")).string()}).exit_code, 0);
    fs::rename(base / (source + ".sql.gz"), folder / (source + ".sql.gz"));
    auto custom_args = dump;
    custom_args.insert(custom_args.end(), {"-Fc", "-f", (base / (source + ".dump")).string(), source});
    ASSERT_EQ(pg_tool(custom_args).exit_code, 0);
    ASSERT_EQ(core::run_capture({"7zz", "a", (folder / (source + ".7z")).string(), (base / (source + ".dump")).string()})
                  .exit_code,
              0);
    // A plain dump whose third statement fails, and one that switches database.
    write_gz(folder / "broken.sql.gz", "broken.sql",
             "CREATE TABLE a(i int);\nCREATE TABLE b(i int);\nINSERT INTO missing VALUES (1);\nCREATE TABLE c(i int);\n");
    write_gz(folder / "switch.sql.gz", "switch.sql", "\\connect postgres\nCREATE TABLE escaped(i int);\n");
    // An application-database backup, for the refusal of its name.
    fs::create_directories(base / "backups" / app);
    fs::copy_file(folder / (source + ".ozk"), base / "backups" / app / "app.ozk");

    router = new Router();
    add_route_table(*router, 0, route_table().size());
    auth::register_routes(*router);
    register_routes(*router);
    operations::register_routes(*router);
    set_current_router(router);
    auth::install_nav_context();
    port = server_.start(*router);
  }

  static void write_gz(const fs::path& target, const std::string& inner, const std::string& sql) {
    std::ofstream(base / inner) << sql;
    ASSERT_EQ(core::run_capture({"gzip", "-f", (base / inner).string()}).exit_code, 0);
    fs::rename(base / (inner + ".gz"), target);
  }

  static void TearDownTestSuite() {
    if (!server_.running()) return;
    pipelines::join_test_db_worker();
    server_.stop();
    set_current_router(nullptr);
    appdb::detail::reset_runtime_settings();
    appdb::app_db_pool().clear();
    test_support::drop_databases({db_name, source, source + "_test"});
    unsetenv("QUORV_TEMP_DIR");
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  void SetUp() override {
    if (!server_.running()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    auth::login_throttle().clear();
    jobs::detail::reset_registry();
  }

  // Posts the request, waits for the worker and answers the final status.
  static core::json create(Browser& browser, const std::string& database, const std::string& file) {
    auto r = browser.post_form("/create_test_db", {{"database", database}, {"backup_file", file}});
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->get_header_value("Location"), "/dashboard");
    pipelines::join_test_db_worker();
    return jobs::task_status().copy();
  }

  // The final message of a creation of `test_db` that succeeds, asked
  // before it starts: one over a test database of that name says it
  // replaced it.
  static std::string created_message(const std::string& test_db) {
    const bool there = query("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + test_db + "'") == "1";
    return "✅ Test database created: " + test_db +
           (there ? ". It replaced the test database " + test_db + " that was there before." : "");
  }

  static std::string last_history_line() {
    std::ifstream in(base / "logs" / "history.csv");
    std::string line, last;
    while (std::getline(in, line))
      if (!line.empty()) last = line;
    return last;
  }

  // The job row of the newest finished job.
  static core::json last_job_row() {
    const auto recent = jobs::recent_jobs();
    if (recent.empty()) return nullptr;
    auto conn = appdb::app_db_connect();
    const auto r = conn.exec("SELECT kind, status, scope_json, started_by, label FROM operation_jobs WHERE id = $1",
                             {recent.front().value("id", "")});
    if (r.rows() != 1) return nullptr;
    return {{"kind", r.at(0, 0).value_or("")},
            {"status", r.at(0, 1).value_or("")},
            {"scope", core::read_json(r.at(0, 2).value_or("")).value_or(nullptr)},
            {"started_by", r.at(0, 3).value_or("")},
            {"label", r.at(0, 4).value_or("")}};
  }

  // An S3 repository of the test store, the active one while it is set.
  static std::optional<repo::S3Config> add_s3_repository(int id) {
    if (env("QUORV_TEST_S3_ENDPOINT").empty() || env("QUORV_TEST_S3_BUCKET").empty()) return std::nullopt;
    const std::string prefix = "qv-testdb-" + tag + "-" + std::to_string(id);
    const core::json config = {{"endpoint", env("QUORV_TEST_S3_ENDPOINT")},
                               {"bucket", env("QUORV_TEST_S3_BUCKET")},
                               {"prefix", "/" + prefix + "/"},
                               {"region", env("QUORV_TEST_S3_REGION")}};
    auto conn = appdb::app_db_connect();
    conn.exec(
        "INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) "
        "VALUES ($1, 'bucket', $2, $3, $4, 's3', $5)",
        {id, "s3://" + env("QUORV_TEST_S3_BUCKET") + "/" + prefix, env("QUORV_TEST_S3_ACCESS_KEY"),
         appdb::PgParam::bytes(appdb::encrypt_value(env("QUORV_TEST_S3_SECRET_KEY"))), config.dump()});
    appdb::set_setting("app", "active_repository_id", std::to_string(id));
    return *repo::parse_s3_config(config);
  }
  static void remove_repository(int id) {
    appdb::set_setting("app", "active_repository_id", "none");
    appdb::app_db_connect().exec("DELETE FROM repositories WHERE id = $1", {id});
  }

  static std::vector<std::string> staging_entries() {
    std::vector<std::string> names;
    std::error_code ec;
    // The console works in its own folder inside the staging folder; its mark is no work.
    for (const auto& e : fs::directory_iterator(base / "tmp" / quorvane::config::kOwnStagingFolder, ec))
      if (e.path().filename() != quorvane::config::kOwnStagingMarker) names.push_back(e.path().filename().string());
    return names;
  }

  static inline fs::path base;
  static inline std::string tag, app, db_name, source, archive_key;
  static inline Router* router = nullptr;
  static inline test_support::TestServer server_;
  static inline int port = 0;
};

TEST_F(TestDatabaseRouteTest, BackupsOfEveryKindBecomeTheTestDatabase) {
  Browser root = test_support::signed_in(port, "root", kPassword);
  const std::string test_db = source + "_test";
  for (const std::string ending : {".ozk", ".sql.gz", ".7z"}) {
    // Rows left by the previous round are replaced.
    query(test_db, "DELETE FROM items WHERE id > 100");
    const std::string created = created_message(test_db);
    const core::json status = create(root, source, source + ending);
    EXPECT_EQ(status.at("message"), created) << ending << " " << status.dump();
    EXPECT_EQ(status.at("running"), false);
    EXPECT_EQ(status.at("error"), false);
    EXPECT_EQ(status.at("progress"), 100);
    EXPECT_TRUE(status.at("current_db").is_null());
    EXPECT_EQ(status.at("log").back(), status.at("message"));
    EXPECT_EQ(query(test_db, "SELECT count(*) || ',' || max(name) FROM items"), "250,item 99") << ending;
    EXPECT_TRUE(core::ends_with(last_history_line(), ",CreateTestDB," + source + "," + test_db + ",OK,root"))
        << last_history_line();
    EXPECT_EQ(staging_entries(), std::vector<std::string>{}) << ending;
  }
}

// A test database is a test restore: the dashboard's last test restore
// follows one that succeeded, and not one that failed.
TEST_F(TestDatabaseRouteTest, TheDashboardsLastTestRestoreFollowsATestDatabase) {
  reports::ensure_reports_schema();
  {
    auto conn = appdb::app_db_connect();
    conn.exec("DELETE FROM operation_reports WHERE operation_type = 'test_restore'");
  }
  const auto verify_points = [] {
    const core::json score = dashboard::build_dashboard_recovery_score(core::json::array(), {}, {});
    for (const auto& c : score["components"])
      if (c["id"] == "verify") return std::make_pair(c["points"].get<int>(), c["detail"].get<std::string>());
    return std::make_pair(-1, std::string());
  };
  Browser root = test_support::signed_in(port, "root", kPassword);
  create(root, source, "missing.ozk");
  EXPECT_FALSE(dashboard::last_verified_test_restore_at());
  EXPECT_EQ(verify_points(), std::make_pair(0, std::string("never")));
  const std::string created = created_message(source + "_test");
  const core::json status = create(root, source, source + ".ozk");
  EXPECT_EQ(status.at("message"), created) << status.dump();
  EXPECT_TRUE(dashboard::last_verified_test_restore_at());
  EXPECT_EQ(verify_points(), std::make_pair(25, std::string("age_days=0")));
}

TEST_F(TestDatabaseRouteTest, FailingImportsAreReported) {
  Browser root = test_support::signed_in(port, "root", kPassword);
  const std::string test_db = source + "_test";
  struct Case {
    std::string file;
    std::string details;
  };
  const std::vector<Case> cases = {
      {"broken.sql.gz", "Proces przywracania zakończył się kodem 3"},
      {"switch.sql.gz", "Skrypt SQL zawiera niedozwolone polecenie psql \\connect (wiersz 1)."},
      {"missing.7z", "7-Zip could not unpack missing.7z: it returned non-zero exit status"},
      // A plain SQL backup is read as SQL: its failure is psql's.
      {"broken_upl.sql", "Proces przywracania zakończył się kodem 3"},
      {"missing.ozk", "missing.ozk"},
      // 64 MiB of zeros with the staging file system 16 MiB over its reserve.
      {"bomb.sql.gz", "Unpacking stopped: the unpacked data passed the limit of 16.0 MiB"},
  };
  write_gz(base / "backups" / source / "bomb.sql.gz", "bomb.sql", std::string(std::size_t{64} << 20, '\0'));
  std::ofstream(base / "backups" / source / "broken_upl.sql")
      << "CREATE TABLE a(i int);\nINSERT INTO missing VALUES (1);\n";
  config::detail::set_space_probe([](const fs::path&) {
    return config::SpaceInfo{std::uint64_t{100} << 30, (std::uint64_t{1} << 30) + (std::uint64_t{16} << 20)};
  });
  for (const auto& c : cases) {
    const core::json status = create(root, source, c.file);
    const std::string message = status.at("message");
    EXPECT_EQ(message.rfind("❌ Error creating test database " + test_db + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(c.details), std::string::npos) << message;
    // A client's failure is told in its own words: no command line, no
    // path of the run's staging (a repository path is the file the
    // message is about, shown to administrators only).
    EXPECT_EQ(message.find("Command '"), std::string::npos) << message;
    EXPECT_EQ(message.find((base / "tmp").string()), std::string::npos) << message;
    EXPECT_EQ(message.find("7zz"), std::string::npos) << message;
    EXPECT_EQ(status.at("running"), false);
    EXPECT_EQ(status.at("error"), true);
    EXPECT_EQ(status.at("progress"), 0);
    EXPECT_TRUE(core::ends_with(last_history_line(), ",CreateTestDB," + source + "," + test_db + ",ERROR,root"))
        << last_history_line();
    EXPECT_EQ(staging_entries(), std::vector<std::string>{}) << c.file;
  }
  config::detail::set_space_probe(nullptr);
  // The broken dump loaded its first two statements; the refused one ran
  // nothing anywhere.
  EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_class WHERE relname = 'escaped'"), "0");
}

// A backup name that is not a regular file (a fifo, a folder) is refused
// before it is opened: the creation ends at once saying the file does not
// exist, and the test database's claim is free again.
TEST_F(TestDatabaseRouteTest, ABackupNameThatIsNoRegularFileIsRefused) {
  Browser root = test_support::signed_in(port, "root", kPassword);
  const std::string test_db = source + "_test";
  const fs::path folder = base / "backups" / source;
  const struct Case {
    std::string file;
    bool fifo;
  } cases[] = {{"held.ozk", true}, {"held.sql.gz", true}, {"folder.ozk", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = folder / c.file;
    if (c.fifo) ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    else fs::create_directories(path);
    const core::json status = create(root, source, c.file);
    const std::string message = status.at("message");
    EXPECT_EQ(message.rfind("❌ Error creating test database " + test_db + ": ", 0), 0u) << message;
    EXPECT_NE(message.find("Plik nie istnieje: " + path.string()), std::string::npos) << message;
    EXPECT_FALSE(jobs::target_claimed(jobs::server_claim_key(1), test_db));
    EXPECT_EQ(staging_entries(), std::vector<std::string>{});
    fs::remove(path);
  }
}

// A test database another console is filling is refused before the
// creation starts: nothing runs and no job row is written.
TEST_F(TestDatabaseRouteTest, ATestDatabaseAnotherConsoleFillsIsRefusedBeforeItStarts) {
  Browser root = test_support::signed_in(port, "root", kPassword);
  const std::string test_db = source + "_test";
  auto other_console = appdb::app_db_connect();
  std::vector<std::string> locks;
  for (const auto& facet : core::split(jobs::server_claim_key(1), std::string(1, jobs::kFacetSeparator)))
    locks.push_back(std::to_string(jobs::detail::target_lock_key(facet, test_db)));
  for (const auto& key : locks) other_console.exec("SELECT pg_advisory_lock(" + key + ")");
  const auto rows = [] {
    return *appdb::app_db_connect().exec("SELECT count(*) FROM operation_jobs WHERE id LIKE 'testdb-%'").at(0, 0);
  };
  const std::string before = rows();
  const core::json status = create(root, source, source + ".ozk");
  EXPECT_EQ(status.at("message"), "❌ Baza " + test_db + " na serwerze Test jest już celem innej trwającej operacji.");
  EXPECT_EQ(status.at("error"), true);
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(jobs::active_jobs_count(), 0);
  for (const auto& key : locks) other_console.exec("SELECT pg_advisory_unlock(" + key + ")");
}

TEST_F(TestDatabaseRouteTest, HostileScriptsEndWithTheirErrorAndRunNothing) {
  Browser root = test_support::signed_in(port, "root", kPassword);
  const fs::path marker = base / "marker";
  int n = 0;
  for (const auto& c : ::quorvane::test_support::hostile_psql_scripts(marker.string())) {
    SCOPED_TRACE(c.what);
    const std::string file = "evil" + std::to_string(++n) + ".sql.gz";
    write_gz(base / "backups" / source / file, "evil.sql", c.text);
    const core::json status = create(root, source, file);
    const std::string message = status.at("message");
    EXPECT_EQ(message.rfind("❌ Error creating test database " + source + "_test: Skrypt SQL zawiera", 0), 0u)
        << message;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(staging_entries(), std::vector<std::string>{});
  }
}

// An archive streams into psql through the same check: a hostile script in
// it (or one that switches database) ends with its error and runs nothing.
TEST_F(TestDatabaseRouteTest, HostileScriptsInArchivesAreRefusedOnTheStream) {
  Browser root = test_support::signed_in(port, "root", kPassword);
  const fs::path marker = base / "marker";
  auto scripts = ::quorvane::test_support::hostile_psql_scripts(marker.string());
  int n = 0;
  for (const auto& c : scripts) {
    SCOPED_TRACE(c.what);
    const fs::path plain = base / "hostile.sql";
    std::ofstream(plain, std::ios::binary | std::ios::trunc) << c.text;
    const std::string file = "evil" + std::to_string(++n) + ".ozk";
    archive::create_archive(plain, base / "backups" / source / file, archive_key);
    const core::json status = create(root, source, file);
    const std::string message = status.at("message");
    EXPECT_EQ(message.rfind("❌ Error creating test database " + source + "_test: Skrypt SQL zawiera", 0), 0u)
        << message;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(staging_entries(), std::vector<std::string>{});
  }
  const fs::path plain = base / "switch.sql";
  std::ofstream(plain, std::ios::binary | std::ios::trunc) << "\\connect postgres\nCREATE TABLE escaped(i int);\n";
  archive::create_archive(plain, base / "backups" / source / "switch.ozk", archive_key);
  const std::string message = create(root, source, "switch.ozk").at("message");
  EXPECT_NE(message.find("Skrypt SQL zawiera niedozwolone polecenie psql \\connect"), std::string::npos) << message;
  EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_tables WHERE tablename = 'escaped'"), "0");
}

TEST_F(TestDatabaseRouteTest, WithoutAnActiveServerNothingIsMadeOnTheConsolesCluster) {
  Browser root = test_support::signed_in(port, "root", kPassword);
  const std::string test_db = source + "_test";
  query("postgres", "DROP DATABASE IF EXISTS \"" + test_db + "\"");
  const auto settings = *appdb::runtime_settings();
  auto without = settings;
  for (auto& [key, value] : without)
    if (key == "db_server_active") value = "";
  appdb::set_setting("app", "active_db_server_id", "");
  appdb::detail::set_runtime_settings(without);
  const core::json status = create(root, source, source + ".sql.gz");
  // In the session's language (English here).
  EXPECT_EQ(status.at("message"), "❌ No server selected.");
  EXPECT_EQ(status.at("error"), true);
  EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + test_db + "'"), "0");
  // The worker refuses as well, should it be started without the route.
  ASSERT_TRUE(pipelines::start_create_test_db({source, test_db, source + ".sql.gz", "root"}));
  pipelines::join_test_db_worker();
  EXPECT_NE(jobs::task_status().get_string("message").find("No server selected."), std::string::npos)
      << jobs::task_status().get_string("message");
  EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + test_db + "'"), "0");
  appdb::set_setting("app", "active_db_server_id", "1");
  appdb::detail::set_runtime_settings(settings);
}

// The right that counts is the right on the active server, where the test
// database is made.
TEST_F(TestDatabaseRouteTest, TheRightIsTheRightOnTheActiveServer) {
  Browser here = test_support::signed_in(port, "here", kPassword);
  Browser elsewhere = test_support::signed_in(port, "elsewhere", kPassword);
  const std::string test_db = source + "_test";
  query("postgres", "DROP DATABASE IF EXISTS \"" + test_db + "\"");
  core::json status = create(elsewhere, source, source + ".sql.gz");
  EXPECT_EQ(status.at("message"), "❌ Brak uprawnień do tej bazy.");
  EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + test_db + "'"), "0");
  status = create(here, source, source + ".sql.gz");
  EXPECT_EQ(status.at("message"), "✅ Test database created: " + test_db) << status.dump();
}

// Both names are read whole: a test database asked for " shop" or "shop "
// is never made from shop's backup (the engine's rule would trim the name,
// so it is refused), nor is a backup named with blanks taken for the file
// without them; one asked for "shop" still is.
TEST_F(TestDatabaseRouteTest, ATestDatabaseIsMadeOnlyFromTheNamesAsGiven) {
  Browser root = test_support::signed_in(port, "root", kPassword);
  const std::string test_db = source + "_test";
  const auto made = [&] {
    return query("postgres", "SELECT count(*) FROM pg_database WHERE datname LIKE '%" + source + "%_test%'");
  };
  query("postgres", "DROP DATABASE IF EXISTS \"" + test_db + "\"");
  struct Case {
    std::string database, file, message_start, message_part;
  };
  const std::string padded = " (odstęp na początku lub końcu nazwy)";
  const std::vector<Case> cases = {
      {" " + source, source + ".sql.gz", "❌ Invalid database name", "nazwa bazy: ' " + source + "'" + padded},
      {source + " ", source + ".sql.gz", "❌ Invalid database name", "nazwa bazy: '" + source + " '" + padded},
      {source, " " + source + ".sql.gz", "❌ Nieprawidłowa nazwa pliku kopii", padded},
      {source, source + ".sql.gz ", "❌ Nieprawidłowa nazwa pliku kopii", padded},
  };
  for (const auto& c : cases) {
    jobs::task_status().reset();
    const core::json status = create(root, c.database, c.file);
    const std::string message = status.at("message").get<std::string>();
    EXPECT_EQ(status.at("error"), true) << "[" << c.database << "] [" << c.file << "]";
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    EXPECT_EQ(made(), "0") << "[" << c.database << "] [" << c.file << "]";
  }
  EXPECT_TRUE(jobs::recent_jobs().empty());
  const std::string created = created_message(test_db);
  const core::json status = create(root, source, source + ".sql.gz");
  EXPECT_EQ(status.at("message"), created) << status.dump();
  EXPECT_EQ(query(test_db, "SELECT count(*) FROM items"), "250");
}

TEST_F(TestDatabaseRouteTest, RequestsThatStartNothing) {
  Browser root = test_support::signed_in(port, "root", kPassword);
  Browser clerk = test_support::signed_in(port, "clerk", kPassword);
  struct Case {
    Browser* browser;
    std::string database, file;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {&root, app, "app.ozk", "❌ "},  // its test name is the application database
      {&root, std::string(59, 's'), "x.ozk", "❌ Invalid database name"},
      {&root, "1shop", "x.ozk", "❌ Invalid database name"},
      {&root, "", "x.ozk", "❌ Invalid database name"},
      {&root, source, "", "❌ Nie wybrano pliku kopii zapasowej do przywrócenia."},
      {&root, source, "../x.ozk", "❌ Niedozwolona nazwa pliku kopii"},
      {&clerk, source, source + ".ozk", "❌ Brak uprawnień do tej bazy."},
  };
  for (const auto& c : cases) {
    jobs::task_status().reset();
    auto r = c.browser->post_form("/create_test_db", {{"database", c.database}, {"backup_file", c.file}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_FALSE(pipelines::test_db_creation_running());
    pipelines::join_test_db_worker();
    const core::json status = jobs::task_status().copy();
    EXPECT_EQ(status.at("running"), false) << c.database;
    EXPECT_EQ(status.at("error"), true) << c.database;
    EXPECT_EQ(status.at("message").get<std::string>().rfind(c.message_start, 0), 0u) << status.at("message");
  }
  // No job was entered for any of them.
  EXPECT_TRUE(jobs::active_job_ids().empty());
  EXPECT_TRUE(jobs::recent_jobs().empty());
  // The application database keeps its tables.
  EXPECT_EQ(query(db_name, "SELECT count(*) > 0 FROM information_schema.tables WHERE table_name = 'users'"), "t");
  EXPECT_EQ(staging_entries(), std::vector<std::string>{});

  Browser anonymous(port);
  auto r = anonymous.post_form("/create_test_db", {{"database", source}, {"backup_file", source + ".ozk"}});
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/");
}

// Archives of an SMB share or an S3 bucket are read through the repository
// layer and decrypted as they download into the run's own staging; the
// repository keeps its copy.
TEST_F(TestDatabaseRouteTest, RemoteRepositoriesFeedTheTestDatabase) {
  Browser root = test_support::signed_in(port, "root", kPassword);
  const std::string test_db = source + "_test";
  const fs::path archive = base / "backups" / source / (source + ".ozk");
  const auto settings = *appdb::runtime_settings();
  auto with = [&](std::vector<std::pair<std::string, std::string>> changes) {
    auto table = settings;
    for (auto& [key, value] : table)
      for (const auto& [k, v] : changes)
        if (key == k) value = v;
    for (const auto& [k, v] : changes)
      if (std::none_of(table.begin(), table.end(), [&](const auto& e) { return e.first == k; })) table.emplace_back(k, v);
    appdb::detail::set_runtime_settings(table);
  };
  int ran = 0;

  const std::string host = env("QUORV_TEST_SMB_HOST"), share_dir = env("QUORV_TEST_SMB_SHARE_DIR");
  if (!host.empty() && !share_dir.empty()) {
    ++ran;
    repo::set_smb_connector(repo::make_libsmbclient_connector(std::atoi(env("QUORV_TEST_SMB_PORT").c_str())));
    const std::string folder = "qv-testdb-" + tag;
    const fs::path on_share = fs::path(share_dir) / folder;
    fs::create_directories(on_share / source);
    fs::copy_file(archive, on_share / source / "from_smb.ozk");
    std::error_code ec;
    for (const auto& p : fs::recursive_directory_iterator(on_share)) fs::permissions(p.path(), fs::perms::all, ec);
    fs::permissions(on_share, fs::perms::all, ec);
    with({{"backup_dir", "//" + host + "/" + env("QUORV_TEST_SMB_SHARE") + "/" + folder},
          {"repo_user", env("QUORV_TEST_SMB_USER")},
          {"repo_password", env("QUORV_TEST_SMB_PASSWORD")}});
    const std::string created = created_message(test_db);
    const core::json status = create(root, source, "from_smb.ozk");
    EXPECT_EQ(status.at("message"), created) << status.dump();
    EXPECT_TRUE(fs::exists(on_share / source / "from_smb.ozk"));
    EXPECT_EQ(staging_entries(), std::vector<std::string>{});
    fs::remove_all(on_share, ec);
    repo::set_smb_connector(nullptr);
    repo::detail::reset_repo_access_state();
  }

  if (!env("QUORV_TEST_S3_ENDPOINT").empty() && !env("QUORV_TEST_S3_BUCKET").empty()) {
    ++ran;
    const core::json config = {{"endpoint", env("QUORV_TEST_S3_ENDPOINT")},
                               {"bucket", env("QUORV_TEST_S3_BUCKET")},
                               {"prefix", "/qv-testdb-" + tag + "/"},
                               {"region", env("QUORV_TEST_S3_REGION")}};
    const auto cfg = *repo::parse_s3_config(config);
    const std::string access = env("QUORV_TEST_S3_ACCESS_KEY"), secret_key = env("QUORV_TEST_S3_SECRET_KEY");
    {
      auto conn = appdb::app_db_connect();
      conn.exec(
          "INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) "
          "VALUES (6, 'bucket', $1, $2, $3, 's3', $4)",
          {"s3://" + env("QUORV_TEST_S3_BUCKET") + "/qv-testdb-" + tag, access,
           appdb::PgParam::bytes(appdb::encrypt_value(secret_key)), config.dump()});
    }
    appdb::set_setting("app", "active_repository_id", "6");
    const std::string object = repo::object_key(cfg, source, "from_s3.ozk");
    repo::put_file(cfg, access, secret_key, archive.string(), object);
    with({{"backup_dir", "s3://" + env("QUORV_TEST_S3_BUCKET") + "/qv-testdb-" + tag}});
    const std::string created = created_message(test_db);
    const core::json status = create(root, source, "from_s3.ozk");
    EXPECT_EQ(status.at("message"), created) << status.dump();
    EXPECT_EQ(staging_entries(), std::vector<std::string>{});
    repo::delete_key(cfg, access, secret_key, object);
    appdb::set_setting("app", "active_repository_id", "none");
    // Left in place, the only repository would be the one in effect.
    appdb::app_db_connect().exec("DELETE FROM repositories WHERE id = 6");
  }
  appdb::detail::set_runtime_settings(settings);
  if (ran == 0) GTEST_SKIP() << "QUORV_TEST_SMB_* and QUORV_TEST_S3_* not set";
}

TEST_F(TestDatabaseRouteTest, OneCreationAtATime) {
  // A 7-Zip that takes its time keeps the first creation running.
  const fs::path slow = base / "slow7z.sh";
  std::ofstream(slow) << "#!/bin/sh\nsleep 2\nexit 2\n";
  fs::permissions(slow, fs::perms::owner_all);
  config::set("SEVEN_ZIP", slow.string());
  auto settings = *appdb::runtime_settings();
  for (auto& [key, value] : settings)
    if (key == "seven_zip") value = slow.string();
  appdb::detail::set_runtime_settings(settings);

  Browser root = test_support::signed_in(port, "root", kPassword);
  auto first = root.post_form("/create_test_db", {{"database", source}, {"backup_file", source + ".7z"}});
  EXPECT_EQ(first->status, 302);
  ASSERT_TRUE(pipelines::test_db_creation_running());
  std::string running_message;
  for (int i = 0; i < 100 && running_message.rfind("🗜️ ", 0) != 0; ++i) {
    std::this_thread::sleep_for(10ms);
    running_message = jobs::task_status().get_string("message");
  }
  ASSERT_EQ(running_message.rfind("🗜️ ", 0), 0u) << running_message;
  // A second request, valid or not, starts nothing and writes nothing.
  for (const std::string& database : {source, std::string("1bad")}) {
    auto second = root.post_form("/create_test_db", {{"database", database}, {"backup_file", source + ".ozk"}});
    EXPECT_EQ(second->status, 302);
    EXPECT_EQ(jobs::task_status().get_string("message"), running_message);
    EXPECT_EQ(jobs::task_status().get("running"), true);
  }
  EXPECT_EQ(jobs::active_job_ids().size(), 1u);  // the first creation's alone
  EXPECT_FALSE(pipelines::start_create_test_db({source, source + "_test", "y.ozk", "root"}));
  pipelines::join_test_db_worker();
  EXPECT_FALSE(pipelines::test_db_creation_running());
  EXPECT_NE(jobs::task_status().get_string("message").find("returned non-zero exit status 2"), std::string::npos);
  EXPECT_EQ(staging_entries(), std::vector<std::string>{});

  config::set("SEVEN_ZIP", "7zz");
  for (auto& [key, value] : settings)
    if (key == "seven_zip") value = "7zz";
  appdb::detail::set_runtime_settings(settings);
}

// A backup the console wrote lies in the active server's folder of the
// repository in effect (local or S3): the creation finds it there, runs as a
// job naming the server and both databases, and ends "ok".
TEST_F(TestDatabaseRouteTest, BackupsInTheServerFolderBecomeTheTestDatabaseAsAJob) {
  Browser root = test_support::signed_in(port, "root", kPassword);
  const std::string test_db = source + "_test";
  const fs::path archive = base / "backups" / source / (source + ".ozk");
  const std::string file = source + "_console.ozk";  // only in the server folder
  struct Case {
    std::string name;
    std::function<bool()> place;  // false: the store is not there
    std::function<void()> remove;
  };
  std::optional<repo::S3Config> s3;
  const fs::path folder = base / "backups" / repo::get_server_folder_name(1, (base / "backups").string(), true).value();
  const std::vector<Case> cases = {
      {"local",
       [&] {
         fs::create_directories(folder / source);
         fs::copy_file(archive, folder / source / file, fs::copy_options::overwrite_existing);
         return true;
       },
       [&] { fs::remove_all(folder); }},
      {"s3",
       [&] {
         s3 = add_s3_repository(7);
         if (!s3) return false;
         repo::put_file(*s3, env("QUORV_TEST_S3_ACCESS_KEY"), env("QUORV_TEST_S3_SECRET_KEY"), archive.string(),
                        repo::s3_backup_key(repo::RecordId(7), source, file, repo::RecordId(1)));
         return true;
       },
       [&] {
         repo::delete_key(*s3, env("QUORV_TEST_S3_ACCESS_KEY"), env("QUORV_TEST_S3_SECRET_KEY"),
                          repo::s3_backup_key(repo::RecordId(7), source, file, repo::RecordId(1)));
         remove_repository(7);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.place()) continue;
    query(test_db, "DELETE FROM items WHERE id > 100");
    const std::string created = created_message(test_db);
    const core::json status = create(root, source, file);
    EXPECT_EQ(status.at("message"), created) << status.dump();
    EXPECT_EQ(query(test_db, "SELECT count(*) FROM items"), "250");
    const core::json job = last_job_row();
    ASSERT_TRUE(job.is_object());
    EXPECT_EQ(job.at("kind"), "test_database");
    EXPECT_EQ(job.at("status"), "ok");
    EXPECT_EQ(job.at("scope"), jobs::job_scope(1, {source, test_db}));
    EXPECT_EQ(job.at("started_by"), "root");
    EXPECT_NE(job.at("label").get<std::string>().find(source), std::string::npos) << job.at("label");
    EXPECT_NE(job.at("label").get<std::string>().find("Test"), std::string::npos) << job.at("label");
    EXPECT_EQ(staging_entries(), std::vector<std::string>{});
    c.remove();
  }
}

// A stop of the job while 7-Zip unpacks or psql imports ends the client
// program, leaves no test database (the partial one removed) and ends the
// job "cancelled".
TEST_F(TestDatabaseRouteTest, AStoppedCreationLeavesNoTestDatabase) {
  Browser root = test_support::signed_in(port, "root", kPassword);
  const std::string test_db = source + "_test";
  write_gz(base / "backups" / source / "slow.sql.gz", "slow.sql",
           "CREATE TABLE partial(i int);\nSELECT pg_sleep(60);\nCREATE TABLE after(i int);\n");
  const fs::path slow = base / "slow7z.sh";
  std::ofstream(slow) << "#!/bin/sh\nsleep 60\nexit 2\n";
  fs::permissions(slow, fs::perms::owner_all);
  const auto use_seven_zip = [](const std::string& program) {
    config::set("SEVEN_ZIP", program);
    auto settings = *appdb::runtime_settings();
    for (auto& [key, value] : settings)
      if (key == "seven_zip") value = program;
    appdb::detail::set_runtime_settings(settings);
  };
  struct Case {
    std::string name, file, seven_zip;
    std::function<bool()> busy;  // true once the step to stop runs
  };
  const std::vector<Case> cases = {
      {"while 7-Zip unpacks", source + ".7z", slow.string(),
       [] { return jobs::task_status().get_string("message").rfind("🗜️ ", 0) == 0; }},
      {"while psql imports", "slow.sql.gz", "7zz",
       [&] { return query(test_db, "SELECT count(*) FROM pg_tables WHERE tablename = 'partial'") == "1"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jobs::detail::reset_registry();
    query("postgres", "DROP DATABASE IF EXISTS \"" + test_db + "\"");
    use_seven_zip(c.seven_zip);
    auto r = root.post_form("/create_test_db", {{"database", source}, {"backup_file", c.file}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    const auto ids = jobs::active_job_ids();
    ASSERT_EQ(ids.size(), 1u);
    for (int i = 0; i < 300 && !c.busy(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(c.busy());
    std::this_thread::sleep_for(200ms);
    const auto started = std::chrono::steady_clock::now();
    jobs::request_job_cancel(std::vector<std::string>{ids.front()});
    pipelines::join_test_db_worker();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + test_db + "'"), "0");
    const core::json status = jobs::task_status().copy();
    EXPECT_EQ(status.at("running"), false);
    EXPECT_EQ(status.at("message").get<std::string>().rfind("⛔️ ", 0), 0u) << status.at("message");
    EXPECT_TRUE(core::ends_with(last_history_line(), ",CreateTestDB," + source + "," + test_db + ",CANCELLED,root"))
        << last_history_line();
    const core::json job = last_job_row();
    ASSERT_TRUE(job.is_object());
    EXPECT_EQ(job.at("status"), "cancelled");
    // The message tells what became of the database the import had made; a
    // stopped run does not read as complete.
    const core::json ended = jobs::recent_jobs().front();
    if (c.seven_zip == "7zz") {
      EXPECT_NE(ended.value("message", "").find("Incomplete database " + test_db + " removed"), std::string::npos)
          << ended.value("message", "");
    }
    EXPECT_NE(ended.value("progress", core::json(0)), core::json(100));
    EXPECT_EQ(staging_entries(), std::vector<std::string>{});
  }
  use_seven_zip("7zz");
}

// A plain SQL backup (an upload in import mode lies in the database's folder
// as a .sql file) becomes the test database as it is restored: read as SQL,
// with no archive step, and left in the repository as it was.
TEST_F(TestDatabaseRouteTest, APlainSqlBackupBecomesTheTestDatabase) {
  Browser root = test_support::signed_in(port, "root", kPassword);
  const std::string test_db = source + "_test";
  const fs::path upload = base / "backups" / source / ("upl_" + tag + ".sql");
  fs::copy_file(base / (source + ".sql"), upload);
  const auto size = fs::file_size(upload);
  const std::string created = created_message(test_db);
  const core::json status = create(root, source, upload.filename().string());
  EXPECT_EQ(status.at("message"), created) << status.dump();
  EXPECT_EQ(query(test_db, "SELECT count(*) FROM items"), "250");
  EXPECT_EQ(fs::file_size(upload), size);
  const core::json job = last_job_row();
  ASSERT_TRUE(job.is_object());
  EXPECT_EQ(job.at("status"), "ok");
  EXPECT_EQ(staging_entries(), std::vector<std::string>{});
}

// The backup's folder exchanged for a link to a folder outside the
// repository that holds backups of the same names, right between the
// creation's checks by path and its open: no test database is made of
// the outside file, the creation is told why, and once the folder is back
// its own backup becomes the test database.
TEST_F(TestDatabaseRouteTest, AFolderSwappedForALinkBetweenCheckAndOpenIsNeverLoaded) {
  Browser root = test_support::signed_in(port, "root", kPassword);
  const std::string test_db = source + "_test";
  const fs::path folder = base / "backups" / source;
  const fs::path outside = base / ("outside_" + tag);
  fs::create_directories(outside);
  const std::string sql_file = "swap_" + tag + ".sql";
  fs::copy_file(base / (source + ".sql"), folder / sql_file);
  core::write_file_atomic(base / "outside.sql", "CREATE TABLE outside_marker(a int);\n");
  fs::copy_file(base / "outside.sql", outside / sql_file);
  archive::create_archive(base / "outside.sql", outside / (source + ".ozk"), appdb::backup_encryption_key());
  for (const std::string& file : {source + ".ozk", sql_file}) {
    SCOPED_TRACE(file);
    query("postgres", "DROP DATABASE IF EXISTS \"" + test_db + "\"");
    {
      quorvane::test_support::FolderLinkOnce swap(folder, outside);
      pipelines::BeforeBackupOpen seam([&](const std::string& path) {
        if (path.find("/" + source + "/") != std::string::npos) swap.exchange();
      });
      const core::json status = create(root, source, file);
      EXPECT_EQ(swap.exchanges(), 1);
      const std::string message = status.at("message");
      EXPECT_NE(message.find("leads out of the repository through a link"), std::string::npos) << message;
    }
    EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + test_db + "'"), "0");
    const std::string created = created_message(test_db);
    const core::json status = create(root, source, file);
    EXPECT_EQ(status.at("message"), created) << status.dump();
    EXPECT_EQ(query(test_db, "SELECT count(*) FROM items"), "250");
    EXPECT_EQ(query(test_db, "SELECT count(*) FROM pg_tables WHERE tablename = 'outside_marker'"), "0");
  }
  EXPECT_EQ(staging_entries(), std::vector<std::string>{});
  fs::remove(folder / sql_file);
  fs::remove_all(outside);
}

// A stop of a creation by its job id through the stop route, at each moment
// after the run drops the test database of that name: up to the last look
// once its data are in it is taken, the database the run made goes and the
// message says the one that was there before is gone (a new one "was
// new"); after that look it is answered as too late, the job ends "ok" on
// its own final message (which tells the late stop, whether it came before
// that message or after it), and the stop's line is never that message.
TEST_F(TestDatabaseRouteTest, AStopAfterTheTestDatabaseIsMadeIsAnsweredTooLate) {
  Browser root = test_support::signed_in(port, "root", kPassword);
  Browser stopper = test_support::signed_in(port, "root", kPassword);
  const std::string test_db = source + "_test";
  const std::string created = "✅ Test database created: " + test_db;
  const std::string late = "The stop came after database " + test_db + " was created.";
  const std::string gone = "It replaced the test database " + test_db + " that was there before.";
  using pipelines::RunMoment;
  struct Case {
    const char* name;
    RunMoment moment;
    bool there_before;
    bool taken;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"after the drop, before the CREATE", RunMoment::before_import, true, true,
       "⛔️ Operation cancelled by user. The test database " + test_db + " that was there before was removed."},
      {"once its data are in, before its last look", RunMoment::before_swap, true, true,
       "⛔️ Operation cancelled. Incomplete database " + test_db + " removed. " + gone},
      {"a new one, once its data are in, before its last look", RunMoment::before_swap, false, true,
       "⛔️ Operation cancelled. Incomplete database " + test_db + " removed (was new)."},
      {"after its last look", RunMoment::after_swap, true, false, created + ". " + gone + " " + late},
      {"a new one, after its last look", RunMoment::after_swap, false, false, created + ". " + late},
      {"after its final message", RunMoment::after_end, true, false, created + ". " + gone + " " + late},
      {"a new one, after its final message", RunMoment::after_end, false, false, created + ". " + late},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jobs::detail::reset_registry();
    query("postgres", "DROP DATABASE IF EXISTS \"" + test_db + "\"");
    if (c.there_before) query("postgres", "CREATE DATABASE \"" + test_db + "\"");
    // The stop is asked as the operations page asks it, the first time the
    // run passes the case's moment.
    std::optional<core::json> answer;
    pipelines::detail::set_run_moment_hook([&](RunMoment m) {
      const auto ids = jobs::active_job_ids();
      if (m != c.moment || answer || ids.size() != 1) return;
      auto r = stopper.post_json("/cancel", {{"job_id", ids.front()}}, {{"Accept", "application/json"}});
      answer = r ? core::json::parse(r->body) : core::json("no answer");
    });
    create(root, source, source + ".ozk");
    pipelines::detail::set_run_moment_hook({});
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->is_object()) << answer->dump();
    EXPECT_EQ(answer->value("cancelled", !c.taken), c.taken) << answer->dump();
    if (!c.taken) {
      ASSERT_TRUE(answer->contains("too_late")) << answer->dump();
      EXPECT_EQ(answer->at("too_late").at(0).value("message", ""), late) << answer->dump();
    }
    const core::json ended = jobs::recent_jobs().front();
    EXPECT_EQ(ended.value("status", ""), c.taken ? "cancelled" : "ok");
    EXPECT_EQ(ended.value("message", ""), c.message);
    const core::json log = ended.value("log", core::json::array());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), c.message);
    const auto row = appdb::app_db_connect().exec("SELECT status, message FROM operation_jobs WHERE id = $1",
                                                  {ended.value("id", "")});
    ASSERT_EQ(row.rows(), 1u);
    EXPECT_EQ(row.at(0, 0).value_or(""), c.taken ? "cancelled" : "ok");
    EXPECT_EQ(row.at(0, 1).value_or(""), c.message);
    if (c.taken) {
      EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + test_db + "'"), "0");
    } else {
      EXPECT_EQ(query(test_db, "SELECT count(*) FROM items"), "250");
    }
    EXPECT_EQ(staging_entries(), std::vector<std::string>{});
  }
}

// A process killed while it made a test database leaves its running row with
// the work folder (and the payload in it) and the database on the staging
// list: the sweep closes the job as interrupted and removes both.
TEST_F(TestDatabaseRouteTest, AKilledCreationIsSweptAway) {
  const std::string test_db = source + "_test";
  query("postgres", "DROP DATABASE IF EXISTS \"" + test_db + "\"");
  query("postgres", "CREATE DATABASE \"" + test_db + "\"");
  const fs::path work = base / "tmp" / quorvane::config::kOwnStagingFolder / (std::string(pipelines::kTestDbStagingPrefix) + tag);
  fs::create_directories(work);
  std::ofstream(work / "payload") << "decrypted rows";
  // The run had read its database's OID right after making it.
  const auto made = jobs::database_staging_entry(
      jobs::StagedServer{1, "postgres", env("QUORV_TEST_PG_HOST"), env("QUORV_TEST_PG_PORT"), ""}, test_db, "test");
  const std::string oid = query("postgres", "SELECT oid FROM pg_database WHERE datname = '" + test_db + "'");
  const core::json staging = core::json::array({work.string(), *jobs::with_database_identity(made, oid)});
  const double now = jobs::now_epoch();
  appdb::app_db_connect().exec(
      "INSERT INTO operation_jobs (id, label, kind, status, started_at, heartbeat_at, owner_host, owner_process, "
      "staging_json) VALUES ('killed-testdb', 'test_database:x', 'test_database', 'running', $1, $2, $3, "
      "'999999999-1', $4)",
      {fmt::format("{:.6f}", now - 60), fmt::format("{:.6f}", now - 5), jobs::process_host(), staging.dump()});
  EXPECT_EQ(jobs::finalize_stale_running_operation_jobs(), 1);
  EXPECT_FALSE(fs::exists(work));
  EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + test_db + "'"), "0");
  const auto row = appdb::app_db_connect().exec("SELECT phase FROM operation_jobs WHERE id = 'killed-testdb'");
  ASSERT_EQ(row.rows(), 1u);
  EXPECT_EQ(row.at(0, 0).value_or(""), "interrupted");
}

}  // namespace
}  // namespace quorvane::web::connection_views
