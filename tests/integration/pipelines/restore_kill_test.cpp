// A restore whose process is killed while psql imports: the job's row names
// the database the run made, and the sweep that closes the job as
// interrupted drops that database and nothing else. Over an existing
// database the target keeps its rows; a new target is gone, unless a later
// run has made a database of its name since. On MariaDB a new target is
// dropped only while it holds the run's proof, and a target dropped for the
// import is told.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "appdb/installation_key.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "core/fernet.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "db_engines/mysql.hpp"
#include "db_engines/mysql_session.hpp"
#include "integration/jobs/jobs_db_fixture.hpp"
#include "integration/kill_child.hpp"
#include "integration/test_servers.hpp"
#include "jobs/job_recovery.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/restore.hpp"
#include "pipelines/run_moments.hpp"
#include "test_scratch.hpp"

namespace quorvane::pipelines {
namespace {

namespace fs = std::filesystem;
using jobs::testing::env_or;

std::string psql_path() {
  for (const char* p : {"/usr/lib/postgresql/15/bin/psql", "/usr/bin/psql"})
    if (fs::exists(p)) return p;
  return "psql";
}

core::RunResult psql(const std::string& db, const std::string& sql) {
  return core::run_capture({psql_path(), "-h", env_or("QUORV_TEST_PG_HOST"), "-p", env_or("QUORV_TEST_PG_PORT"), "-U",
                            env_or("QUORV_TEST_PG_USER", "postgres"), "-d", db, "-tA", "-v", "ON_ERROR_STOP=1", "-c",
                            sql},
                           {{"PGPASSWORD", env_or("QUORV_TEST_PG_PASSWORD")}}, std::chrono::seconds(60));
}
std::string query(const std::string& db, const std::string& sql) { return core::trim(psql(db, sql).out); }

// The active server of the settings: the test PostgreSQL.
void use_test_server() {
  appdb::detail::set_runtime_settings({{"db_host", env_or("QUORV_TEST_PG_HOST")},
                                       {"db_port", env_or("QUORV_TEST_PG_PORT")},
                                       {"db_user", env_or("QUORV_TEST_PG_USER", "postgres")},
                                       {"db_password", env_or("QUORV_TEST_PG_PASSWORD")},
                                       {"db_server_active", "1"},
                                       {"db_server_id", "1"},
                                       {"report_language", "en"}});
}

// The child half: a restore run as job QV_KILL_JOB into QV_KILL_TARGET,
// with a psql that hangs on the import, until it is killed.
TEST(RestoreKillChild, RestoreUntilKilled) {
  const std::string job = env_or("QV_KILL_JOB");
  if (job.empty()) GTEST_SKIP() << "helper of AKilledRestoreLeavesNoDatabaseBehind";
  test_support::use_parents_application_database();
  use_test_server();
  reset_restore_services();
  auto& s = restore_services();
  const std::string fake = env_or("QV_KILL_PSQL"), sql = env_or("QV_KILL_SQL");
  s.pg_client = [fake](const db_engines::ServerCredentials&, std::optional<long long>) {
    return PsqlChoice{fake, "exact_major", 15};
  };
  s.resolve_backup_file_path = [sql](const std::string&, const std::string&, const repo::RecordId&,
                                     const repo::RecordId&, bool) { return sql; };
  s.log_audit = [](const std::string&, const std::string&, const std::string&, bool) {};
  s.finalize_operation_report = [](const OperationReportRequest&) -> std::optional<core::json> { return {}; };
  // The parent's record of the active server 1, without its installation
  // key.
  s.get_server_credentials = [](const repo::RecordId&) {
    db_engines::ServerCredentials c;
    c.engine = "postgres";
    c.host = env_or("QUORV_TEST_PG_HOST");
    c.port = env_or("QUORV_TEST_PG_PORT");
    c.username = env_or("QUORV_TEST_PG_USER", "postgres");
    c.password = env_or("QUORV_TEST_PG_PASSWORD");
    return std::optional(c);
  };
  s.get_server_name = [](const repo::RecordId&) { return std::optional<std::string>("Test"); };
  ASSERT_TRUE(jobs::acquire_job(job, "restore"));
  jobs::JobThreadScope scope(job);
  RestoreOptions o;
  o.target_db = env_or("QV_KILL_TARGET");
  run_restore("shop", fs::path(sql).filename().string(), o);
}

db_engines::ServerCredentials test_mysql() { return test_support::test_mysql_credentials(); }

// The child half on MariaDB (server 2): a restore whose MySQL client hangs
// on the import, or that is held at the moment QV_KILL_AT names (the real
// client imports), until it is killed. A held run notes its pid in
// QV_KILL_HELD.
TEST(RestoreKillChild, MysqlRestoreUntilKilled) {
  const std::string job = env_or("QV_KILL_JOB");
  const std::string at = env_or("QV_KILL_AT");
  if (job.empty() || (env_or("QV_KILL_MYSQL_ROOT").empty() && at.empty()))
    GTEST_SKIP() << "helper of AKilledMariaDbRestore";
  test_support::use_parents_application_database();
  use_test_server();
  if (at.empty()) {
    db_engines::detail::set_mysql_app_root(fs::path(env_or("QV_KILL_MYSQL_ROOT")));
  } else {
    const RunMoment held = at == "before_drop"  ? RunMoment::before_drop
                           : at == "import_end" ? RunMoment::before_swap
                           : at == "end"        ? RunMoment::after_end
                                                : RunMoment::after_swap;
    const std::string note = env_or("QV_KILL_HELD");
    detail::set_run_moment_hook([held, note](RunMoment m) {
      if (m != held) return;
      std::ofstream(note) << ::getpid() << "\n";
      std::this_thread::sleep_for(std::chrono::seconds(120));
    });
  }
  reset_restore_services();
  auto& s = restore_services();
  const std::string sql = env_or("QV_KILL_SQL");
  s.resolve_backup_file_path = [sql](const std::string&, const std::string&, const repo::RecordId&,
                                     const repo::RecordId&, bool) { return sql; };
  s.log_audit = [](const std::string&, const std::string&, const std::string&, bool) {};
  s.finalize_operation_report = [](const OperationReportRequest&) -> std::optional<core::json> { return {}; };
  // The parent's record of server 2, without its installation key.
  s.get_server_credentials = [](const repo::RecordId&) { return std::optional(test_mysql()); };
  s.get_server_name = [](const repo::RecordId&) { return std::optional<std::string>("M"); };
  s.list_databases_on_server = [](const repo::RecordId&, bool) {
    return db_engines::MysqlAdapter(test_mysql()).list_databases();
  };
  ASSERT_TRUE(jobs::acquire_job(job, "restore"));
  jobs::JobThreadScope scope(job);
  RestoreOptions o;
  o.server_id = 2;
  o.target_db = env_or("QV_KILL_TARGET");
  run_restore("shop", fs::path(sql).filename().string(), o);
}

// The console that starts after the kill knows the active server as server
// 1.
class RestoreKillTest : public jobs::testing::JobsDbTest {
 protected:
  void SetUp() override {
    JobsDbTest::SetUp();
    if (IsSkipped()) return;
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    ASSERT_TRUE(appdb::ensure_application_schema(true));
    exec("DELETE FROM db_servers WHERE id = 1");
    exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) "
         "VALUES (1, 'Test', 'postgres', $1, $2, $3, $4)",
         {env_or("QUORV_TEST_PG_HOST"), std::stoi(env_or("QUORV_TEST_PG_PORT")),
          env_or("QUORV_TEST_PG_USER", "postgres"),
          appdb::PgParam::bytes(appdb::encrypt_value(env_or("QUORV_TEST_PG_PASSWORD")))});
    use_test_server();
  }
  void TearDown() override {
    appdb::detail::reset_runtime_settings();
    appdb::detail::set_installation_key_for_tests(std::nullopt);
    JobsDbTest::TearDown();
  }
};

TEST_F(RestoreKillTest, AKilledRestoreLeavesNoDatabaseBehind) {
  const fs::path scratch = test_support::new_scratch_dir("qv-restore-kill-");
  const fs::path sql = scratch / "shop.sql";
  std::ofstream(sql) << "CREATE TABLE keep(a int);\nINSERT INTO keep VALUES (9);\n";
  const fs::path pid_file = scratch / "psql.pid";
  const fs::path fake = scratch / "psql";
  // The import's psql notes its pid and hangs; every other call is psql.
  std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = \"-f\" ] && { echo $$ > '" << pid_file.string()
                      << "'; trap '' TERM; exec sleep 120; }; done\nexec '" << psql_path() << "' \"$@\"\n";
  fs::permissions(fake, fs::perms::owner_all);
  fs::create_directories(scratch / "tmp");
  const std::string tag = core::hex_encode(core::random_bytes(4));
  struct Case {
    const char* name;
    bool existed;
    bool remade;           // a later run makes a database of the target's name before the sweep
    std::string sentence;  // what the closed job's message ends with
  };
  const Case cases[] = {
      {"over an existing database", true, false,
       "Database qv_kill_" + tag + "_0 unchanged; its restore copy qv_restore_"},
      {"into a new database", false, false, "Removed database qv_kill_" + tag + "_1 left by the interrupted run."},
      {"into a new database made again since", false, true,
       "Left database qv_kill_" + tag + "_2 on server Test: it is not the one the interrupted run made."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "qv_kill_" + tag + "_" + std::to_string(n);
    // The scratch copy's name carries the job id's last twelve letters and
    // digits.
    const std::string job = "kill-" + tag + "000" + std::to_string(n++);
    if (c.existed) {
      psql("postgres", "CREATE DATABASE " + target);
      psql(target, "CREATE TABLE keep(a int); INSERT INTO keep VALUES (1),(2),(3);");
    }
    fs::remove(pid_file);
    const std::vector<std::pair<std::string, std::string>> child_env = {
        {"QV_KILL_JOB", job},           {"QV_KILL_DB", db_name},     {"QV_KILL_TMP", (scratch / "tmp").string()},
        {"QV_KILL_PSQL", fake.string()}, {"QV_KILL_SQL", sql.string()}, {"QV_KILL_TARGET", target}};
    const pid_t child = test_support::spawn_child_test("RestoreKillChild.RestoreUntilKilled", child_env);
    ASSERT_GT(child, 0);
    // Killed once psql imports.
    int status = 0;
    const bool importing = test_support::kill_once_noted(child, pid_file, std::chrono::seconds(30), &status);
    if (importing) {
      long psql_pid = 0;
      std::ifstream(pid_file) >> psql_pid;
      if (psql_pid > 0) ::kill(static_cast<pid_t>(psql_pid), SIGKILL);
    }
    ASSERT_TRUE(importing) << "the import never began";
    EXPECT_TRUE(WIFSIGNALED(status));
    const std::string made = "qv\\_restore\\_" + tag + "000" + std::to_string(n - 1) + "\\_%";
    EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname LIKE '" + made + "'"),
              c.existed ? "1" : "0");
    EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + target + "'"), "1");
    if (c.remade) {
      psql("postgres", "DROP DATABASE " + target);
      psql("postgres", "CREATE DATABASE " + target);
      psql(target, "CREATE TABLE keep(a int); INSERT INTO keep VALUES (7);");
    }

    EXPECT_EQ(jobs::finalize_stale_running_operation_jobs(), 1);
    EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname LIKE '" + made + "'"), "0");
    EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + target + "'"),
              c.existed || c.remade ? "1" : "0");
    if (c.existed || c.remade) {
      EXPECT_EQ(query(target, "SELECT string_agg(a::text, ',' ORDER BY a) FROM keep"), c.remade ? "7" : "1,2,3");
    }
    const auto row = exec("SELECT phase, message FROM operation_jobs WHERE id = $1", {job});
    ASSERT_EQ(row.rows(), 1u);
    EXPECT_EQ(row.at(0, 0).value_or(""), "interrupted");
    EXPECT_NE(row.at(0, 1).value_or("").find(c.sentence), std::string::npos) << row.at(0, 1).value_or("");
    psql("postgres", "DROP DATABASE IF EXISTS " + target);
  }
  fs::remove_all(scratch);
}

// A MariaDB restore killed during its import: a new target the run made is
// dropped while it holds the run's proof; one made again since, by hand or
// by a restore of the server's date, keeps its table; an existing target
// the run dropped and was filling again stays, and the closed job tells
// what it holds.
TEST_F(RestoreKillTest, AKilledMariaDbRestore) {
  if (env_or("QUORV_TEST_MYSQL_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
  const auto c = test_mysql();
  exec("DELETE FROM db_servers WHERE id = 2");
  exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (2, 'M', 'mysql', $1, $2, $3, "
       "$4)",
       {c.host, std::stoi(c.port), c.username, appdb::PgParam::bytes(appdb::encrypt_value(c.password))});
  const auto sql = [&](const std::string& statement) {
    db_engines::MysqlOpenOptions o;
    o.autocommit = true;
    return db_engines::MysqlSession::open(c, o).query(statement);
  };
  const auto tables = [&](const std::string& db) {
    std::string out;
    for (const auto& r : sql("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db +
                             "' ORDER BY TABLE_NAME"))
      out += (out.empty() ? "" : ",") + r[0].value_or("");
    return out;
  };
  const auto there = [&](const std::string& db) {
    return !sql("SELECT 1 FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + db + "'").empty();
  };
  const fs::path scratch = test_support::new_scratch_dir("qv-restore-kill-my-");
  const fs::path sql_file = scratch / "shop.sql";
  std::ofstream(sql_file) << "CREATE TABLE fresh(a INT);\nINSERT INTO fresh VALUES (9);\n";
  const fs::path pid_file = scratch / "mysql.pid";
  // The client beside the dump program: its import notes its pid and hangs;
  // asked for its options, it is the real client.
  const fs::path bin = scratch / "root" / "tools" / "mysql" / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "mysqldump") << "#!/bin/sh\nexit 1\n";
  std::ofstream(bin / "mysql") << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = \"--help\" ] && exec '"
                               << db_engines::resolve_mysql_client() << "' \"$@\"; done\necho $$ > '"
                               << pid_file.string() << "'; trap '' TERM; exec sleep 120\n";
  for (const char* p : {"mysqldump", "mysql"}) fs::permissions(bin / p, fs::perms::owner_all);
  fs::create_directories(scratch / "tmp");
  const std::string tag = core::hex_encode(core::random_bytes(4));
  // What happens to the target between the kill and the sweep.
  const auto by_hand = [&](const std::string& target) {
    sql("DROP DATABASE `" + target + "`");
    sql("CREATE DATABASE `" + target + "`");
    sql("CREATE TABLE `" + target + "`.precious (a INT)");
  };
  // A restore of the whole server's date: its row names no database.
  const auto by_a_restore = [&](const std::string& target) {
    reset_restore_services();
    auto& s = restore_services();
    s.get_server_credentials = [](const repo::RecordId&) { return std::optional(test_mysql()); };
    s.get_server_name = [](const repo::RecordId&) { return std::optional<std::string>("M"); };
    s.list_databases_on_server = [](const repo::RecordId&, bool) {
      return db_engines::MysqlAdapter(test_mysql()).list_databases();
    };
    s.resolve_backup_file_path = [&](const std::string&, const std::string&, const repo::RecordId&,
                                     const repo::RecordId&, bool) { return sql_file.string(); };
    s.log_audit = [](const std::string&, const std::string&, const std::string&, bool) {};
    s.finalize_operation_report = [](const OperationReportRequest&) -> std::optional<core::json> { return {}; };
    RestoreOptions o;
    o.server_id = 2;
    o.target_db = target;
    EXPECT_TRUE(run_restore("shop", "shop.sql", o).has_value()) << jobs::task_status().get_string("message");
    reset_restore_services();
  };
  struct Case {
    const char* name;
    bool existed;
    std::function<void(const std::string&)> meanwhile;  // before the sweep; none for nothing
    std::string tables_after;                           // of the target after the sweep
    std::string sentence;                               // what the closed job's message ends with
    std::string held_at = {};  // the moment the run is held and killed at; none: in its import
  };
  const auto target_of = [&](int n) { return "qv_kill_my_" + tag + "_" + std::to_string(n); };
  const std::string not_its = " on server M: it is not the one the interrupted run made.";
  const Case cases[] = {
      {"into a new database", false, nullptr, "", "Removed database " + target_of(0) + " left by the interrupted run."},
      {"into a new database made again by hand since", false, by_hand, "precious",
       "Left database " + target_of(1) + not_its},
      {"into a new database restored again since", false, by_a_restore, "fresh",
       "Left database " + target_of(2) + not_its},
      {"over an existing database", true, nullptr, "",
       "Database " + target_of(3) +
           " was dropped for the restore and is incomplete; the restored backup is shop.sql."},
      {"over an existing database, before its drop", true, nullptr, "own", "", "before_drop"},
      {"over an existing database, at its import's end", true, nullptr, "fresh",
       "Database " + target_of(5) + " was dropped for the restore and filled again: its import of shop.sql had completed.",
       "import_end"},
      {"over an existing database, after its import's end", true, nullptr, "fresh",
       "Database " + target_of(6) + " was dropped for the restore and filled again: its import of shop.sql had completed.",
       "after"},
      // Closed as its final message tells: done, the target replaced.
      {"over an existing database, after its final message", true, nullptr, "fresh",
       "Database " + target_of(7) + " replaced.", "end"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string target = target_of(n);
    const std::string job = "kill-my-" + tag + "-" + std::to_string(n++);
    if (k.existed) {
      sql("CREATE DATABASE `" + target + "`");
      sql("CREATE TABLE `" + target + "`.own (a INT)");
    }
    fs::remove(pid_file);
    const bool held = !k.held_at.empty();
    const pid_t child = test_support::spawn_child_test(
        "RestoreKillChild.MysqlRestoreUntilKilled",
        {{"QV_KILL_JOB", job},
         {"QV_KILL_DB", db_name},
         {"QV_KILL_TMP", (scratch / "tmp").string()},
         {"QV_KILL_MYSQL_ROOT", held ? std::string() : (scratch / "root").string()},
         {"QV_KILL_AT", k.held_at},
         {"QV_KILL_HELD", held ? pid_file.string() : std::string()},
         {"QV_KILL_SQL", sql_file.string()},
         {"QV_KILL_TARGET", target}});
    ASSERT_GT(child, 0);
    int status = 0;
    const bool importing = test_support::kill_once_noted(child, pid_file, std::chrono::seconds(30), &status);
    if (importing && !held) {
      long client_pid = 0;
      std::ifstream(pid_file) >> client_pid;
      if (client_pid > 0) ::kill(static_cast<pid_t>(client_pid), SIGKILL);
    }
    ASSERT_TRUE(importing) << "the run never reached its moment";
    // The target was dropped and made again for the import (and filled once
    // its import returned), or not yet touched.
    EXPECT_TRUE(there(target));
    EXPECT_EQ(tables(target), held ? k.tables_after : "");
    if (k.meanwhile) k.meanwhile(target);

    EXPECT_EQ(jobs::finalize_stale_running_operation_jobs(), 1);
    EXPECT_EQ(there(target), k.existed || k.meanwhile != nullptr);
    if (there(target)) {
      EXPECT_EQ(tables(target), k.tables_after);
    }
    const auto row = exec("SELECT phase, message, staging_json, status FROM operation_jobs WHERE id = $1", {job});
    ASSERT_EQ(row.rows(), 1u);
    const bool ended = k.held_at == "end";
    EXPECT_EQ(row.at(0, 0).value_or(""), ended ? "done" : "interrupted");
    EXPECT_EQ(row.at(0, 3).value_or(""), ended ? "ok" : "error");
    if (!ended) {
      EXPECT_TRUE(core::ends_with(row.at(0, 1).value_or(""), k.sentence)) << row.at(0, 1).value_or("");
    } else {
      EXPECT_NE(row.at(0, 1).value_or("").find(k.sentence), std::string::npos) << row.at(0, 1).value_or("");
      EXPECT_EQ(row.at(0, 1).value_or("").rfind("✅ ", 0), 0u) << row.at(0, 1).value_or("");
      EXPECT_EQ(row.at(0, 1).value_or("").find("interrupted"), std::string::npos) << row.at(0, 1).value_or("");
    }
    if (k.sentence.find("incomplete") == std::string::npos) {
      EXPECT_EQ(row.at(0, 1).value_or("").find("incomplete"), std::string::npos) << row.at(0, 1).value_or("");
    }
    // Every database entry is settled and off the row.
    EXPECT_EQ(row.at(0, 2).value_or("").find("\"remote\":\"database\""), std::string::npos) << row.at(0, 2).value_or("");
    sql("DROP DATABASE IF EXISTS `" + target + "`");
  }
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace quorvane::pipelines
