// A restore whose process is killed while psql imports: the job's row names
// the database the run made, and the sweep that closes the job as
// interrupted drops that database and nothing else. Over an existing
// database the target keeps its rows; a new target is gone, unless a later
// run has made a database of its name since.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "appdb/installation_key.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "core/fernet.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "integration/jobs/jobs_db_fixture.hpp"
#include "integration/kill_child.hpp"
#include "jobs/job_recovery.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/restore.hpp"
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
  ASSERT_TRUE(jobs::acquire_job(job, "restore"));
  jobs::JobThreadScope scope(job);
  RestoreOptions o;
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
    bool importing = false;
    for (int i = 0; i < 600 && !importing; ++i) {
      importing = fs::exists(pid_file) && fs::file_size(pid_file) > 0;
      if (!importing) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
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

}  // namespace
}  // namespace quorvane::pipelines
