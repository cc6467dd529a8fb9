// A plan's test restore and a test database whose process is killed while
// psql imports: once the sweep has closed the job as interrupted, neither
// the database the run made nor its work folder is left. The child half of
// each case is this program itself, started with the case in its
// environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/staging.hpp"
#include "appdb/installation_key.hpp"
#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "archive/ozk_archive.hpp"
#include "core/fernet.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "integration/jobs/jobs_db_fixture.hpp"
#include "integration/kill_child.hpp"
#include "jobs/job_recovery.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/test_database.hpp"
#include "plans/plan_steps.hpp"
#include "plans/test_restore.hpp"
#include "test_scratch.hpp"

namespace quorvane::plans {
namespace {

namespace fs = std::filesystem;
using jobs::testing::env_or;

// Takes the first path that exists, and falls back to the bare program name when neither does.
std::string psql_path() {
  for (const char* p : {"/usr/lib/postgresql/15/bin/psql", "/usr/bin/psql"})
    if (fs::exists(p)) return p;
  return "psql";
}

// With -tA psql prints bare values, so a count comes back as "1". Only standard output is returned
// and the exit code is not looked at: a query against a database that does not exist yet gives an
// empty string, which the polling loop below relies on.
std::string query(const std::string& db, const std::string& sql) {
  return core::trim(core::run_capture({psql_path(), "-h", env_or("QUORV_TEST_PG_HOST"), "-p",
                                       env_or("QUORV_TEST_PG_PORT"), "-U", env_or("QUORV_TEST_PG_USER", "postgres"),
                                       "-d", db, "-tA", "-c", sql},
                                      {{"PGPASSWORD", env_or("QUORV_TEST_PG_PASSWORD")}}, std::chrono::seconds(60))
                        .out);
}

db_engines::ServerCredentials test_server() {
  db_engines::ServerCredentials c;
  c.engine = "postgres";
  c.host = env_or("QUORV_TEST_PG_HOST");
  c.port = env_or("QUORV_TEST_PG_PORT");
  c.username = env_or("QUORV_TEST_PG_USER", "postgres");
  c.password = env_or("QUORV_TEST_PG_PASSWORD");
  return c;
}

// Both processes: the test PostgreSQL is the active server, the backups lie
// in `backups` and are sealed with `key`.
void use_settings(const fs::path& backups, const std::string& key) {
  const auto c = test_server();
  // The server id has to match the db_servers row with id 1 that SetUp inserts.
  appdb::detail::set_runtime_settings({{"backup_dir", backups.string()},
                                       {"backup_encryption_key", key},
                                       {"db_host", c.host},
                                       {"db_port", c.port},
                                       {"db_user", c.username},
                                       {"db_password", c.password},
                                       {"db_server_active", "1"},
                                       {"db_server_id", "1"},
                                       {"report_language", "en"}});
}

// The child half: QV_KILL_KIND run as job QV_KILL_JOB, until it is killed.
TEST(TestRunKillChild, RunUntilKilled) {
  // Set only by the parent. In an ordinary run of the whole program the variable is empty and this
  // test skips itself.
  const std::string job = env_or("QV_KILL_JOB");
  if (job.empty()) GTEST_SKIP() << "helper of AKilledRunLeavesNoDatabaseNorWorkFolder";
  test_support::use_parents_application_database();
  // The parent's installation key opens its record of the active server.
  appdb::detail::set_installation_key_for_tests(env_or("QV_KILL_INSTALLATION_KEY"));
  use_settings(env_or("QV_KILL_BACKUPS"), env_or("QV_KILL_KEY"));
  const std::string source = env_or("QV_KILL_SOURCE"), file = env_or("QV_KILL_FILE");
  if (env_or("QV_KILL_KIND") == "test_database") {
    // The job is taken under the id the parent chose, before any work starts: the parent later
    // expects the sweep to close exactly this one.
    ASSERT_TRUE(jobs::acquire_job(job, "test_database:" + source, {{"kind", "test_database"}}));
    pipelines::TestDbArgs args;
    args.source_db = source;
    args.test_db = env_or("QV_KILL_TARGET");
    args.backup_file = file;
    args.user = "bob";
    args.job_id = job;
    pipelines::run_create_test_db(args);
    return;
  }
  ASSERT_TRUE(jobs::acquire_job(job, "plan:kill", {{"kind", "plan"}}));
  PlanRunServices services = detail::default_step_services();
  // The parent has already placed this archive under the backups folder, in a subfolder named
  // after the source.
  services.list_backups = [file](const std::string&, ServerId, RepoId) { return std::vector<std::string>{file}; };
  services.pick_backup_for_restore = [](const std::vector<std::string>& list, const std::string&,
                                        const std::optional<std::string>&) -> std::optional<std::string> {
    return list.front();
  };
  services.get_server_credentials = [](long long) { return std::optional(test_server()); };
  services.psql_executable = [](const db_engines::ServerCredentials&, ServerId) { return psql_path(); };
  TestRestoreRequest r;
  r.db = source;
  r.target_server_id = 1;
  // The target's name is not passed for this kind: source "qv_kill_<tag>_tr" plus this suffix must
  // equal the target in the parent's case table, which is the database the parent polls.
  r.suffix = "_test";
  r.cleanup = true;
  r.job_id = job;
  // A named local, so that it lasts through the run below; an unnamed temporary would end at once.
  jobs::JobThreadScope scope(job);
  run_test_restore_single(r, services);
}

// The console that starts after the kill knows the test server as server 1.
class TestRunKillTest : public jobs::testing::JobsDbTest {
 protected:
  void SetUp() override {
    JobsDbTest::SetUp();
    if (IsSkipped()) return;
    installation_key = core::Fernet::generate_key();
    appdb::detail::set_installation_key_for_tests(installation_key);
    ASSERT_TRUE(appdb::ensure_application_schema(true));
    const auto c = test_server();
    // Clears a row that may already hold id 1, on which the insert would fail.
    exec("DELETE FROM db_servers WHERE id = 1");
    // The password is sealed under the installation key set above, so the key has to come first.
    exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) "
         "VALUES (1, 'Test', 'postgres', $1, $2, $3, $4)",
         {c.host, std::stoi(c.port), c.username, appdb::PgParam::bytes(appdb::encrypt_value(c.password))});
  }
  void TearDown() override {
    ::unsetenv("QUORV_TEMP_DIR");
    appdb::detail::reset_runtime_settings();
    appdb::detail::set_installation_key_for_tests(std::nullopt);
    JobsDbTest::TearDown();
  }
  // Kept so the test can hand it to the child, which could not open the sealed password with a key
  // of its own.
  std::string installation_key;
};

// Each round builds a slow archive, starts the child, waits until the import is visibly under way
// and kills it. It first checks that the database and the work files were left behind, then runs
// the sweep and checks that they are gone.
TEST_F(TestRunKillTest, AKilledRunLeavesNoDatabaseNorWorkFolder) {
  const fs::path scratch = test_support::new_scratch_dir("qv-test-run-kill-");
  const fs::path tmp = scratch / "tmp", backups = scratch / "backups";
  fs::create_directories(tmp);
  // This process's staging folder is the child's: the sweep removes only
  // what lies in its own.
  ::setenv("QUORV_TEMP_DIR", tmp.c_str(), 1);
  const std::string key = archive::generate_key();
  use_settings(backups, key);
  const std::string tag = core::hex_encode(core::random_bytes(4));
  // For test_restore the target must be source plus "_test", since the child derives it; for
  // test_database it is handed over as QV_KILL_TARGET and can be any name.
  struct Case {
    const char* kind;
    std::string source, target;
  };
  const Case cases[] = {
      {"test_restore", "qv_kill_" + tag + "_tr", "qv_kill_" + tag + "_tr_test"},
      {"test_database", "qv_kill_" + tag + "_td", "qv_kill_" + tag + "_td_made"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string job = "kill-" + tag + "-" + std::to_string(n++);
    // The import makes a table, then waits on the server.
    const std::string file = c.source + "_20250101_0200.ozk";
    const fs::path sql = scratch / "slow.sql";
    // The poll runs in another session and sees "partial" only once it is committed, so the import
    // must not wrap the script in one transaction. From then on the sleep leaves about 60 seconds
    // in which the kill lands mid-import.
    std::ofstream(sql) << "CREATE TABLE partial(i int);\nSELECT pg_sleep(60);\nCREATE TABLE after(i int);\n";
    fs::create_directories(backups / c.source);
    archive::create_archive(sql, backups / c.source / file, archive::KeyInput(key));
    const std::vector<std::pair<std::string, std::string>> child_env = {
        {"QV_KILL_JOB", job},        {"QV_KILL_KIND", c.kind},     {"QV_KILL_DB", db_name},
        {"QV_KILL_TMP", tmp.string()}, {"QV_KILL_BACKUPS", backups.string()}, {"QV_KILL_KEY", key},
        {"QV_KILL_SOURCE", c.source}, {"QV_KILL_FILE", file},       {"QV_KILL_TARGET", c.target},
        {"QV_KILL_INSTALLATION_KEY", installation_key}};
    // Must match the suite and test name of the child half above. After a rename on one side only,
    // no import would begin and the poll would run out.
    const pid_t child = test_support::spawn_child_test("TestRunKillChild.RunUntilKilled", child_env);
    // Also guards the kill below: a pid of -1 would signal every process this user may signal, and
    // 0 the test's own process group.
    ASSERT_GT(child, 0);
    // Killed once psql has begun the import.
    bool importing = false;
    // 1200 rounds with 50 ms pauses make at least 60 seconds, plus the time psql takes each round.
    // Until the target database exists the query returns nothing and the loop goes on.
    for (int i = 0; i < 1200 && !importing; ++i) {
      importing = query(c.target, "SELECT count(*) FROM pg_tables WHERE tablename = 'partial'") == "1";
      if (!importing) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(child, SIGKILL);
    // Waiting reaps the child. Until then it would stay a zombie whose pid still looks alive to a
    // probe with signal 0.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Asserted only after the kill and the wait, so a failure here leaves no child running.
    ASSERT_TRUE(importing) << "the import never began";
    EXPECT_TRUE(WIFSIGNALED(status));
    const std::string made = "SELECT count(*) FROM pg_database WHERE datname = '" + c.target + "'";
    // Shows that there is something to clean up; without this and the next check, the ones after
    // the sweep could pass on a run that had made nothing.
    EXPECT_EQ(query("postgres", made), "1");
    EXPECT_FALSE(fs::is_empty(tmp));

    // One in each round: the previous round's job is already closed and does not count again.
    EXPECT_EQ(jobs::finalize_stale_running_operation_jobs(), 1);
    // The server session can still be inside pg_sleep, as PostgreSQL does not normally notice a
    // lost client in mid-statement, so the sweep's drop has to cope with an open connection.
    EXPECT_EQ(query("postgres", made), "0");
    const fs::path own = tmp / config::kOwnStagingFolder;  // the folder the child's console worked in
    EXPECT_TRUE(!fs::exists(own) || fs::is_empty(own));
    const auto row = exec("SELECT phase FROM operation_jobs WHERE id = $1", {job});
    ASSERT_EQ(row.rows(), 1u);
    EXPECT_EQ(row.at(0, 0).value_or(""), "interrupted");
    // For the case where the sweep left the database: the EXPECT above lets the test go on. The
    // name can stand unquoted because it holds only letters, digits and underscores.
    query("postgres", "DROP DATABASE IF EXISTS " + c.target + " WITH (FORCE)");
  }
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace quorvane::plans
