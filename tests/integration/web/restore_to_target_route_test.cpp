// POST /restore_to_target end to end through the in-process server with a real
// sign-in: a seeded three-table database on the test PostgreSQL is dumped,
// archived by the archive writer into a local repository folder and restored
// by the real restore pipeline into a new database.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "appdb/installation_key.hpp"
#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "archive/ozk_archive.hpp"
#include "config/config.hpp"
#include "config/staging.hpp"
#include "core/look_alike.hpp"
#include "core/crypto.hpp"
#include "core/fernet.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "jobs/history_log.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"
#include "jobs/jobs_schema.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/backup_seams.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/restore.hpp"
#include "reports/report_schema.hpp"
#include "web/app.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/audit_log.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/http.hpp"
#include "web/http_server.hpp"
#include "web/operations/backup_routes.hpp"
#include "web/operations/catalogue_api.hpp"
#include "web/operations/multi_routes.hpp"
#include "web/operations/operations_views.hpp"
#include "web/route_table.hpp"
#include "web/session.hpp"
#include "web_test_server.hpp"

namespace quorvane::web::operations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::env;

std::string psql_path() {
  for (const char* p : {"/usr/lib/postgresql/15/bin/psql", "/usr/bin/psql"})
    if (fs::exists(p)) return p;
  return "psql";
}

std::string pg_dump_path() {
  for (const char* p : {"/usr/lib/postgresql/15/bin/pg_dump", "/usr/bin/pg_dump"})
    if (fs::exists(p)) return p;
  return "pg_dump";
}

core::RunResult psql(const std::string& db, const std::string& sql) {
  return core::run_capture({psql_path(), "-h", env("QUORV_TEST_PG_HOST"), "-p", env("QUORV_TEST_PG_PORT"), "-U",
                            env("QUORV_TEST_PG_USER"), "-d", db, "-tA", "-v", "ON_ERROR_STOP=1", "-c", sql},
                           {{"PGPASSWORD", env("QUORV_TEST_PG_PASSWORD")}}, std::chrono::seconds(60));
}

std::string query(const std::string& db, const std::string& sql) { return core::trim(psql(db, sql).out); }

class RestoreToTargetRouteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (env("QUORV_TEST_PG_HOST").empty()) return;
    const std::string tag = core::hex_encode(core::random_bytes(5));
    base = fs::temp_directory_path() / ("qvrtt" + tag);
    test_support::make_base_dir(base, {"logs", "backups", "tmp"});
    setenv("QUORV_TEMP_DIR", (base / "tmp").c_str(), 1);
    test_support::configure_for_test_pg(base, "postgres");
    config::set("BACKUP_DIR", (base / "backups").string());
    db_name = "qv_rtt_" + tag;
    source_db = "qv_rtt_src_" + tag;
    target_db = "shop_copy_" + tag;
    config::set("DB_NAME", db_name);
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    appdb::create_database_if_not_exists();
    appdb::ensure_application_schema(true);
    reports::ensure_reports_schema();
    jobs::ensure_operation_jobs_schema();
    auto conn = appdb::app_db_connect();
    test_support::create_audit_log_table(conn);
    conn.exec("DELETE FROM users");
    ensure_sessions_schema();
    auth::add_user("root", "Root#Pass1", "admin");
    jobs::set_history_path(base / "logs" / "history.csv");
    jobs::ensure_history_file();
    archive_key = archive::generate_key();
    appdb::set_setting("app", "backup_encryption_key", archive_key);
    appdb::detail::set_runtime_settings(
        {{"backup_dir", (base / "backups").string()}, {"backup_encryption_key", archive_key}});

    // Server 3 "Old" is the test PostgreSQL, its password stored encrypted.
    conn.exec(
        "INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES ($1,$2,$3,$4,$5,$6,$7)",
        {3, "Old", "postgres", env("QUORV_TEST_PG_HOST"), std::stoi(env("QUORV_TEST_PG_PORT")), "postgres",
         appdb::PgParam::bytes(appdb::encrypt_value(env("QUORV_TEST_PG_PASSWORD")))});
    // Repository 1: a local folder.
    local_root = base / "repo_local";
    fs::create_directories(local_root / "server_3_Old" / "shop");
    conn.exec("INSERT INTO repositories (id, name, path, storage_type) VALUES (1, 'local', $1, 'filesystem')",
              {local_root.string()});
    conn.close();

    // The wiring of the application's start: the real restore pipeline behind
    // the routes, its audit entries in the audit log.
    connect_operation_pipelines();
    pipelines::reset_restore_services();
    pipelines::restore_services().log_audit = [](const std::string& user, const std::string& action,
                                                 const std::string& details, bool success) {
      auth::log_audit(user, action, details, success);
    };

    router = new Router();
    add_route_table(*router, 0, route_table().size());
    add_static_route(*router);
    auth::register_routes(*router);
    register_routes(*router);
    register_catalogue_api(*router);
    register_multi_routes(*router);
    register_backup_routes(*router);
    set_current_router(router);
    auth::install_nav_context();
    port = server_.start(*router);
  }

  static void TearDownTestSuite() {
    if (!server_.running()) return;
    server_.stop();
    pipelines::reset_restore_services();
    set_operation_slots({});
    appdb::detail::reset_runtime_settings();
    test_support::drop_databases({db_name, source_db, target_db});
    unsetenv("QUORV_TEMP_DIR");
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  void SetUp() override {
    if (!server_.running()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    auth::login_throttle().clear();
    jobs::detail::reset_registry();
    pipelines::reset_server_db_list_cache();
  }

  static std::string history_text() {
    std::ifstream in(base / "logs" / "history.csv");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The job that ended last, once no job runs.
  static core::json ended_job() {
    for (int i = 0; i < 1200 && (jobs::recent_jobs().empty() || jobs::active_jobs_count() > 0); ++i)
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(jobs::active_jobs_count(), 0);
    return jobs::recent_jobs().empty() ? core::json::object() : jobs::recent_jobs().front();
  }

  static std::string counts(const std::string& db) {
    return query(db,
                 "SELECT (SELECT count(*) FROM customers) || ',' || (SELECT count(*) FROM orders) || ',' || "
                 "(SELECT count(*) FROM notes) || ',' || (SELECT md5(string_agg(body, '|' ORDER BY id)) FROM notes)");
  }

  static inline fs::path base, local_root;
  static inline std::string db_name, source_db, target_db, archive_key;
  static inline Router* router = nullptr;
  static inline test_support::TestServer server_;
  static inline int port = 0;
};

TEST_F(RestoreToTargetRouteTest, ArchiveRestoresIntoNewDatabase) {
  // A seeded database of three tables, dumped and archived into the folder of
  // server 3's "shop".
  ASSERT_EQ(psql("postgres", "CREATE DATABASE " + source_db).exit_code, 0);
  ASSERT_EQ(psql(source_db,
                 "CREATE TABLE customers(id int primary key, name text);"
                 "CREATE TABLE orders(id int primary key, customer int references customers(id));"
                 "CREATE TABLE notes(id serial, body text);"
                 "INSERT INTO customers SELECT g, 'c' || g FROM generate_series(1, 50) g;"
                 "INSERT INTO orders SELECT g, 1 + g % 50 FROM generate_series(1, 200) g;"
                 "INSERT INTO notes(body) SELECT repeat('n', g) FROM generate_series(1, 30) g;")
                .exit_code,
            0);
  const fs::path dump = base / "dump.sql";
  auto dumped = core::run_capture({pg_dump_path(), "-h", env("QUORV_TEST_PG_HOST"), "-p", env("QUORV_TEST_PG_PORT"),
                                   "-U", env("QUORV_TEST_PG_USER"), "-f", dump.string(), source_db},
                                  {{"PGPASSWORD", env("QUORV_TEST_PG_PASSWORD")}}, std::chrono::seconds(60));
  ASSERT_EQ(dumped.exit_code, 0) << dumped.err;
  const std::string file = "shop_2026-12-26_10-00-00.ozk";
  const fs::path archive_path = local_root / "server_3_Old" / "shop" / file;
  archive::create_archive(dump, archive_path, archive_key);
  ASSERT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + target_db + "'"), "0");

  // Sign in and start the restore.
  httplib::Client client("127.0.0.1", port);
  auto login = client.Post("/", httplib::Params{{"username", "root"}, {"password", "Root#Pass1"}});
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 302);
  const std::string set = login->get_header_value("Set-Cookie");
  const httplib::Headers headers = {{"Cookie", set.substr(0, set.find(';'))}, {"Accept", "application/json"}};
  auto started = client.Post("/restore_to_target", headers,
                             httplib::Params{{"source_db", "shop"},
                                             {"backup_file", file},
                                             {"target_db_name", target_db},
                                             {"source_server_id", "3"},
                                             {"repository_id", "1"},
                                             {"send_email_report", "off"}});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  EXPECT_EQ(core::json::parse(started->body)["ok"], true);

  // Wait for the job to end (a restore of this size takes seconds).
  bool ended = false;
  for (int i = 0; i < 1200 && !ended; ++i) {
    ended = !jobs::recent_jobs().empty() && jobs::active_jobs_count() == 0;
    if (!ended) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ended) << jobs::task_status().get_string("message");
  const core::json job = jobs::recent_jobs().front();
  EXPECT_EQ(job["label"], "restore:shop");
  EXPECT_EQ(job["status"], "ok");
  // What the operations page lists: its kind, its server and its own lines.
  EXPECT_EQ(job["kind"], "restore");
  EXPECT_FALSE(job["server_name"].get<std::string>().empty());
  // Its counts and its result row: the target, the archive and what it holds.
  EXPECT_EQ(job["done"], 1);
  EXPECT_EQ(job["ok"], 1);
  EXPECT_EQ(job["errors"], 0);
  ASSERT_EQ(job["details"].size(), 1u) << job["details"].dump();
  const core::json row = job["details"][0];
  EXPECT_EQ(row["db"], target_db);
  EXPECT_EQ(row["status"], "OK");
  EXPECT_EQ(row["file"], file);
  EXPECT_GT(row["size_kb"].get<long long>(), 0) << row.dump();
  EXPECT_EQ(row["tables"], "3") << row.dump();
  bool import_line = false;
  for (const auto& line : job["log"]) import_line |= line.get<std::string>().find(file) != std::string::npos;
  EXPECT_TRUE(import_line) << job["log"].dump();

  // The status record, the rows, the history line, the audit entry.
  const std::string message = jobs::task_status().get_string("message");
  EXPECT_FALSE(jobs::task_status().flag("running")) << message;
  EXPECT_FALSE(jobs::task_status().flag("error")) << message;
  EXPECT_EQ(jobs::task_status().get("progress"), 100) << message;
  EXPECT_EQ(counts(target_db), counts(source_db));
  EXPECT_EQ(counts(target_db).rfind("50,200,30,", 0), 0u);
  EXPECT_NE(history_text().find(",Restore," + target_db + "," + file + ",OK,root"), std::string::npos)
      << history_text();
  auto conn = appdb::app_db_connect();
  auto audit = conn.query(
      "SELECT details, success, user_name FROM audit_log WHERE details LIKE 'Restore completed:%' ORDER BY id");
  ASSERT_EQ(audit.rows(), 1u);
  const std::string details = audit.at(0, 0).value_or("");
  EXPECT_EQ(details.rfind("Restore completed: " + target_db + " from file " + file + ", time: ", 0), 0u) << details;
  EXPECT_TRUE(core::ends_with(details, "s")) << details;
  EXPECT_EQ(audit.at(0, 1).value_or(""), "t");
  EXPECT_EQ(audit.at(0, 2).value_or(""), "root");
  conn.close();

  // Nothing is left in staging; the repository copy stays.
  const fs::path staging = pipelines::restore_temp_dir();
  EXPECT_EQ(staging.parent_path(), base / "tmp" / config::kOwnStagingFolder);
  EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
  EXPECT_TRUE(fs::exists(archive_path));
}

// Starts a restore of shop's backup `file` of server 3 into `target` and
// waits for its job to end: true once it has ended.
bool restore_shop_and_wait(test_support::Browser& root, const std::string& file, const std::string& target) {
  auto started = root.post_form("/restore_to_target",
                                {{"source_db", "shop"},
                                 {"backup_file", file},
                                 {"target_db_name", target},
                                 {"source_server_id", "3"},
                                 {"repository_id", "1"},
                                 {"send_email_report", "off"}},
                                {{"Accept", "application/json"}});
  if (!started || started->status != 200) {
    ADD_FAILURE() << "the restore did not start: " << (started ? started->body : std::string("no answer"));
    return false;
  }
  for (int i = 0; i < 600; ++i) {
    if (!jobs::recent_jobs().empty() && jobs::active_jobs_count() == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}
// A backup name that is a link to an archive outside the repository is not
// read: the restore ends as a missing file and no database is made.
TEST_F(RestoreToTargetRouteTest, ABackupNameLinkingOutOfTheRepositoryIsNotRestored) {
  const fs::path outside = base / "elsewhere";
  fs::create_directories(outside);
  const fs::path dump = outside / "other.sql";
  std::ofstream(dump) << "CREATE TABLE leaked(id int);\nINSERT INTO leaked VALUES (1);\n";
  archive::create_archive(dump, outside / "other.ozk", archive_key);
  const std::string file = "shop_2026-12-26_11-00-00.ozk";
  fs::create_symlink(outside / "other.ozk", local_root / "server_3_Old" / "shop" / file);
  const std::string linked_db = target_db + "_link";

  test_support::Browser root = test_support::signed_in(port, "root", "Root#Pass1");
  ASSERT_TRUE(restore_shop_and_wait(root, file, linked_db));
  EXPECT_EQ(jobs::recent_jobs().front()["status"], "error");
  EXPECT_NE(jobs::task_status().get_string("message").find("Plik archiwum nie istnieje"), std::string::npos)
      << jobs::task_status().get_string("message");
  EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + linked_db + "'"), "0");
  EXPECT_EQ(history_text().find("," + file + ",OK,"), std::string::npos) << history_text();
  test_support::drop_databases({linked_db});
}

// A padded target is a name of its own, never the trimmed one: the run
// refuses its blanks and no database of the trimmed name is made.
TEST_F(RestoreToTargetRouteTest, APaddedTargetIsRefusedAndNeverRestoresTheTrimmedName) {
  const fs::path dump = base / "padded.sql";
  std::ofstream(dump) << "CREATE TABLE padded(id int);\n";
  const std::string file = "shop_2026-12-26_13-00-00.ozk";
  archive::create_archive(dump, local_root / "server_3_Old" / "shop" / file, archive_key);
  const std::string trimmed = target_db + "_pad";
  test_support::Browser root = test_support::signed_in(port, "root", "Root#Pass1");
  ASSERT_TRUE(restore_shop_and_wait(root, file, " " + trimmed + " "));
  EXPECT_EQ(jobs::recent_jobs().front()["status"], "error");
  EXPECT_NE(jobs::task_status().get_string("message").find("Invalid database name"), std::string::npos)
      << jobs::task_status().get_string("message");
  EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + trimmed + "'"), "0");
  fs::remove(local_root / "server_3_Old" / "shop" / file);
  test_support::drop_databases({trimmed});
}

// Waits for a restore of one date to end and gives its final message: the
// run's own summary, not a database's line within it.
std::string date_restore_end() {
  for (int i = 0; i < 1200; ++i) {
    const std::string m = jobs::task_status().get_string("message");
    if (!jobs::task_status().flag("running") &&
        (m.rfind("✅ Restored databases from", 0) == 0 || m.rfind("❌ Restore from", 0) == 0))
      return m;
    std::this_thread::sleep_for(100ms);
  }
  return "(no end)";
}
// A restore of one date from the page carries each chosen name whole to the
// run: a database whose name is another's with a blank, a comma, a dot or
// another letter case is restored from its own backup, and the other
// database, which has a backup of the date too, is left as it was. An older
// caller's comma text that is exactly the database's name means it; one that
// is only a trimmed spelling of a database starts nothing.
TEST_F(RestoreToTargetRouteTest, ARestoreOfOneDateCarriesEachNameWhole) {
  const std::string tag = core::hex_encode(core::random_bytes(3));
  const std::string other = "shop" + tag;
  const std::string date = "2026-12-29";
  auto backup_of = [&](const std::string& db) {
    const fs::path folder = local_root / "server_3_Old" / db;
    fs::create_directories(folder);
    const fs::path sql = base / ("date_" + tag + ".sql");
    std::ofstream(sql) << "CREATE TABLE t(v text);\nINSERT INTO t VALUES ('backup of " << db << "');\n";
    archive::create_archive(sql, folder / (db + "_" + date + "_10-00-00.ozk"), archive_key);
  };
  auto make = [&](const std::string& db, const std::string& row) {
    test_support::create_database(db);
    ASSERT_EQ(psql(db, "CREATE TABLE t(v text); INSERT INTO t VALUES ('" + row + "')").exit_code, 0) << db;
  };
  auto rows = [&](const std::string& db) { return query(db, "SELECT string_agg(v, '|' ORDER BY v) FROM t"); };
  // The other database has its own backup of the date and a row written since.
  backup_of(other);
  make(other, "backup of " + other);
  ASSERT_EQ(psql(other, "INSERT INTO t VALUES ('written after')").exit_code, 0);
  const std::string other_rows = rows(other);

  test_support::Browser root = test_support::signed_in(port, "root", "Root#Pass1");
  const auto ended = date_restore_end;
  struct Case {
    std::string name;
    bool as_text;   // sent as an older caller's comma text
    bool restored;  // else refused by the server's name rule, left as it was
  };
  const std::string twin = "S" + other.substr(1);
  const Case cases[] = {{other + " ", false, false}, {" " + other, false, false}, {"crm," + other, false, false},
                        {other + ".", false, false}, {twin, false, true},         {"crm," + other, true, false},
                        {other + " ", true, false},  {twin, true, true}};
  std::vector<std::string> made;
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.name + "]" + (c.as_text ? " as text" : ""));
    if (std::find(made.begin(), made.end(), c.name) == made.end()) {
      backup_of(c.name);
      made.push_back(c.name);
    }
    test_support::drop_databases({c.name});
    make(c.name, "before the restore");
    jobs::task_status().reset();
    auto r = root.post_form("/restore_selected",
                            {{"restore_date", date},
                             {"source_server_id", "3"},
                             {"target_server_id", "3"},
                             {"repository_id", "1"},
                             {c.as_text ? "databases" : "database", c.name},
                             {"send_email_report", "0"}},
                            {{"X-Requested-With", "XMLHttpRequest"}, {"Accept", "application/json"}});
    ASSERT_EQ(r->status, 200) << r->body;
    const std::string end = ended();
    if (c.restored) {
      EXPECT_EQ(end, "✅ Restored databases from " + date);
      EXPECT_EQ(rows(c.name), "backup of " + c.name);
    } else {
      // The message marks the name's blanks, so that it reads apart from its twin.
      EXPECT_EQ(end.rfind("❌ Restore from " + date + " finished with errors (1): " + core::shown_with_blanks(c.name) + ": ",
                          0),
                0u)
          << end;
      EXPECT_EQ(rows(c.name), "before the restore");
    }
    EXPECT_EQ(rows(other), other_rows);
  }
  // A trimmed spelling of a database of the date is no name of it: the
  // text starts nothing and names what it cannot read.
  test_support::drop_databases({other + " "});
  fs::remove_all(local_root / "server_3_Old" / (other + " "));
  jobs::task_status().reset();
  auto r = root.post_form("/restore_selected",
                          {{"restore_date", date}, {"source_server_id", "3"}, {"repository_id", "1"},
                           {"databases", other + " "}},
                          {{"X-Requested-With", "XMLHttpRequest"}, {"Accept", "application/json"}});
  EXPECT_EQ(r->status, 400) << r->body;
  EXPECT_NE(r->body.find("is not exactly the name of a database with a backup of this date"), std::string::npos)
      << r->body;
  EXPECT_FALSE(jobs::task_status().flag("running"));
  EXPECT_EQ(rows(other), other_rows);
  made.push_back(other);
  test_support::drop_databases(made);
  for (const std::string& db : made) fs::remove_all(local_root / "server_3_Old" / db);
}

// The same on MariaDB: each name is the database it names, and the database
// it is a padded, dotted or other-case spelling of is left as it was.
TEST_F(RestoreToTargetRouteTest, ARestoreOfOneDateOnMariaDbCarriesEachNameWhole) {
  const std::string host = env("QUORV_TEST_MYSQL_HOST");
  if (host.empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
  const std::string my_port = env("QUORV_TEST_MYSQL_PORT").empty() ? "3306" : env("QUORV_TEST_MYSQL_PORT");
  const std::string user = env("QUORV_TEST_MYSQL_USER").empty() ? "root" : env("QUORV_TEST_MYSQL_USER");
  const std::string password = env("QUORV_TEST_MYSQL_PASSWORD");
  const auto run_sql = [&](const std::string& sql) {
    return core::run_capture({"mariadb", "--no-defaults", "-h", host, "-P", my_port, "-u", user, "-N", "-B", "-e", sql},
                             {{"MYSQL_PWD", password}}, std::chrono::seconds(60));
  };
  const auto maria = [&](const std::string& sql) {
    const auto r = run_sql(sql);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return core::trim(r.out);
  };
  const auto quoted = [](const std::string& db) { return "`" + db + "`"; };
  {
    auto conn = appdb::app_db_connect();
    conn.exec(
        "INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES ($1,$2,$3,$4,$5,$6,$7) "
        "ON CONFLICT (id) DO NOTHING",
        {9, "Maria", "mysql", host, std::stoi(my_port), user, appdb::PgParam::bytes(appdb::encrypt_value(password))});
    conn.close();
  }
  const std::string tag = core::hex_encode(core::random_bytes(3));
  const std::string other = "shop" + tag;
  const std::string twin = "S" + other.substr(1);
  const std::string date = "2026-12-28";
  auto backup_of = [&](const std::string& db) {
    const fs::path folder = local_root / "server_9_Maria" / db;
    fs::create_directories(folder);
    const fs::path sql = base / ("maria_" + tag + ".sql");
    std::ofstream(sql) << "CREATE TABLE t(v varchar(100));\nINSERT INTO t VALUES ('backup of " << db << "');\n";
    archive::create_archive(sql, folder / (db + "_" + date + "_10-00-00.ozk"), archive_key);
  };
  // Whether the server takes the name (MariaDB takes none ending in a blank).
  auto make = [&](const std::string& db, const std::string& row) {
    return run_sql("DROP DATABASE IF EXISTS " + quoted(db) + "; CREATE DATABASE " + quoted(db) + "; CREATE TABLE " +
                   quoted(db) + ".t(v varchar(100)); INSERT INTO " + quoted(db) + ".t VALUES ('" + row + "')")
               .exit_code == 0;
  };
  auto rows = [&](const std::string& db) {
    return maria("SELECT GROUP_CONCAT(v ORDER BY v SEPARATOR '|') FROM " + quoted(db) + ".t");
  };
  backup_of(other);
  ASSERT_TRUE(make(other, "backup of " + other));
  maria("INSERT INTO " + quoted(other) + ".t VALUES ('written after')");
  const std::string other_rows = rows(other);
  test_support::Browser root = test_support::signed_in(port, "root", "Root#Pass1");
  const auto ended = date_restore_end;
  struct Case {
    std::string name;
    bool restored;
  };
  const Case cases[] = {{other + " ", false}, {" " + other, false}, {other + ".", false}, {twin, true}};
  std::vector<std::string> made = {other};
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.name + "]");
    backup_of(c.name);
    made.push_back(c.name);
    const bool exists = make(c.name, "before the restore");
    jobs::task_status().reset();
    auto r = root.post_form("/restore_selected",
                            {{"restore_date", date},
                             {"source_server_id", "9"},
                             {"repository_id", "1"},
                             {"database", c.name},
                             {"send_email_report", "0"}},
                            {{"X-Requested-With", "XMLHttpRequest"}, {"Accept", "application/json"}});
    ASSERT_EQ(r->status, 200) << r->body;
    const std::string end = ended();
    if (c.restored) {
      ASSERT_TRUE(exists);
      EXPECT_EQ(end, "✅ Restored databases from " + date);
      EXPECT_EQ(rows(c.name), "backup of " + c.name);
    } else {
      // The message marks the name's blanks, so that it reads apart from its twin.
      EXPECT_EQ(end.rfind("❌ Restore from " + date + " finished with errors (1): " + core::shown_with_blanks(c.name) + ": ",
                          0),
                0u)
          << end;
      if (exists) {
        EXPECT_EQ(rows(c.name), "before the restore");
      }
    }
    EXPECT_EQ(rows(other), other_rows);
  }
  for (const std::string& db : made) {
    run_sql("DROP DATABASE IF EXISTS " + quoted(db));
    fs::remove_all(local_root / "server_9_Maria" / db);
  }
  auto conn = appdb::app_db_connect();
  conn.exec("DELETE FROM db_servers WHERE id = 9");
  conn.close();
}

// A restore says in the audit log that it started only once its checks
// have passed: one refused for its protected target leaves no such line,
// one that passed them has it even when it fails later on.
TEST_F(RestoreToTargetRouteTest, OnlyARestorePastItsChecksIsAuditedAsStarted) {
  struct Case {
    std::string target, file;
    std::string started;  // the count of its "Started restore" lines
  };
  const std::vector<Case> cases = {
      {"template1", "shop_2026-12-26_12-00-00.ozk", "0"},
      {target_db + "_gone", "shop_2026-12-26_12-30-00.ozk", "1"},
  };
  test_support::Browser root = test_support::signed_in(port, "root", "Root#Pass1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto started = root.post_form("/restore", {{"database", "shop"},
                                               {"backup_file", c.file},
                                               {"server_id", "3"},
                                               {"repository_id", "1"},
                                               {"target_db", c.target},
                                               {"send_email_report", "off"}});
    ASSERT_TRUE(started);
    EXPECT_EQ(started->get_header_value("Location"), "/multi_ui");
    const core::json job = ended_job();
    EXPECT_EQ(job.value("status", ""), "error") << job.dump();
    auto conn = appdb::app_db_connect();
    EXPECT_EQ(conn.query("SELECT count(*) FROM audit_log WHERE details LIKE $1",
                         "Started restore: " + c.target + " from file: " + c.file + "%")
                  .at(0, 0)
                  .value_or(""),
              c.started);
  }
}

// POST /migrate_database runs the migration and, when asked, carries the
// roles over before the data.
TEST_F(RestoreToTargetRouteTest, MigrationFromTheRouteThenRoles) {
  const std::string src = source_db + "_m";
  const std::string dst = target_db + "_m";
  ASSERT_EQ(psql("postgres", "CREATE DATABASE " + src).exit_code, 0);
  ASSERT_EQ(psql(src, "CREATE TABLE t(id int); INSERT INTO t SELECT generate_series(1, 500);").exit_code, 0);
  {
    auto conn = appdb::app_db_connect();
    conn.exec(
        "INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES ($1,$2,$3,$4,$5,$6,$7)",
        {4, "Dst", "postgres", env("QUORV_TEST_PG_HOST"), std::stoi(env("QUORV_TEST_PG_PORT")), "postgres",
         appdb::PgParam::bytes(appdb::encrypt_value(env("QUORV_TEST_PG_PASSWORD")))});
  }
  httplib::Client client("127.0.0.1", port);
  auto login = client.Post("/", httplib::Params{{"username", "root"}, {"password", "Root#Pass1"}});
  ASSERT_TRUE(login);
  const std::string set = login->get_header_value("Set-Cookie");
  const httplib::Headers headers = {{"Cookie", set.substr(0, set.find(';'))}, {"X-Requested-With", "XMLHttpRequest"}};
  const core::json body = {{"source_server_id", 3}, {"source_db", src}, {"target_server_id", 4},
                           {"target_db_name", dst},  {"include_roles", true}, {"send_email_report", false}};
  auto started = client.Post("/migrate_database", headers, body.dump(), "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  EXPECT_EQ(core::json::parse(started->body)["ok"], true);
  std::string roles;
  for (int i = 0; i < 1200 && roles.empty(); ++i) {
    auto conn = appdb::app_db_connect();
    auto r = conn.query("SELECT details FROM audit_log WHERE action_type = 'roles_migrate' ORDER BY id");
    if (r.rows() > 0) roles = r.at(0, 0).value_or("");
    conn.close();
    if (roles.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(roles, "Roles migrated Old → Dst");
  for (int i = 0; i < 1200 && jobs::task_status().flag("running"); ++i) std::this_thread::sleep_for(100ms);
  const std::string message = jobs::task_status().get_string("message");
  EXPECT_EQ(message.rfind("✅ Migration completed: " + src + " → " + dst + " (Dst) in ", 0), 0u) << message;
  EXPECT_EQ(query(dst, "SELECT count(*) FROM t"), "500");
  // The run is a job of its target, listed and stored as the other runs are,
  // with its history line under the database it wrote.
  const core::json job = ended_job();
  EXPECT_EQ(job["kind"], "migration");
  EXPECT_EQ(job["status"], "ok");
  EXPECT_EQ(job["server_name"], "Dst");
  EXPECT_EQ(job["scope"], core::json::parse(R"([{"server_id":4,"databases":[")" + dst + R"("]}])"));
  EXPECT_EQ(job["started_by"], "root");
  EXPECT_EQ(job["done"], 1);
  EXPECT_EQ(job["ok"], 1);
  // The stored row follows the list once the ending job has written it.
  auto stored = jobs::get_operation_job_from_db(job["id"].get<std::string>());
  for (int i = 0; i < 100 && stored && (*stored)["status"] == "running"; ++i) {
    std::this_thread::sleep_for(50ms);
    stored = jobs::get_operation_job_from_db(job["id"].get<std::string>());
  }
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["status"], "ok");
  EXPECT_EQ((*stored)["kind"], "migration");
  EXPECT_NE(history_text().find(",Migration," + dst + "," + src + ",OK,root\n"), std::string::npos) << history_text();
  const fs::path work = config::migration_temp_dir();
  EXPECT_EQ(work.parent_path(), base / "tmp" / config::kOwnStagingFolder);
  EXPECT_TRUE(!fs::exists(work) || fs::is_empty(work));
  test_support::drop_databases({src, dst});
}

// A migration stopped while it dumps the source is a cancelled job with its
// history line, and its target was never made.
TEST_F(RestoreToTargetRouteTest, AStoppedMigrationIsACancelledJob) {
  const std::string src = source_db + "_ms";
  const std::string dst = target_db + "_ms";
  ASSERT_EQ(psql("postgres", "CREATE DATABASE " + src).exit_code, 0);
  const fs::path slow = base / "slow_pg_dump";
  std::ofstream(slow) << "#!/bin/sh\nexec sleep 60\n";
  fs::permissions(slow, fs::perms::owner_all);
  pipelines::set_pg_dump_override(slow.string());
  test_support::Browser root = test_support::signed_in(port, "root", "Root#Pass1");
  auto started = root.post_json("/migrate_database", {{"source_server_id", 3},
                                                      {"source_db", src},
                                                      {"target_server_id", 3},
                                                      {"target_db_name", dst},
                                                      {"send_email_report", false}},
                                {{"X-Requested-With", "XMLHttpRequest"}});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  std::vector<std::string> running;
  for (int i = 0; i < 600; ++i) {
    running = jobs::active_job_ids();
    if (!running.empty() && jobs::task_status().get_string("message").rfind("📤 ", 0) == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(running.size(), 1u) << jobs::task_status().get_string("message");
  jobs::request_job_cancel(running);
  const core::json job = ended_job();
  pipelines::set_pg_dump_override(std::nullopt);
  EXPECT_EQ(job["id"], running[0]);
  EXPECT_EQ(job["kind"], "migration");
  EXPECT_EQ(job["status"], "cancelled") << job.dump();
  EXPECT_EQ(job["errors"], 0);
  EXPECT_NE(history_text().find(",Migration," + dst + "," + src + ",CANCELLED,root\n"), std::string::npos)
      << history_text();
  EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + dst + "'"), "0");
  test_support::drop_databases({src, dst});
}

}  // namespace
}  // namespace quorvane::web::operations
