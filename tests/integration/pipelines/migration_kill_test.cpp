// A migration that replaces an existing PostgreSQL database, its process
// killed before it has read the target, during the dump or during the
// import, or during a copy of its tables from MariaDB: the target keeps its
// rows and its OID, and the sweep that closes the job as interrupted drops
// the scratch copy the run made and says so. A MariaDB target, dropped first, is told as dropped and
// incomplete when the process is killed during its import.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "appdb/installation_key.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "core/crypto.hpp"
#include "core/fernet.hpp"
#include "core/json_read.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "integration/jobs/jobs_db_fixture.hpp"
#include "integration/kill_child.hpp"
#include "integration/test_servers.hpp"
#include "jobs/job_recovery.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "db_engines/mysql_session.hpp"
#include "pipelines/migration.hpp"
#include "pipelines/run_moments.hpp"
#include "private_mariadb.hpp"
#include "private_pg_cluster.hpp"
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

// The child half: a replacing migration run as job QV_KILL_JOB from
// QV_KILL_SOURCE (on server QV_KILL_SOURCE_SERVER, else the target's) into
// QV_KILL_TARGET on server QV_KILL_SERVER (1 when not given), until it is
// killed; held as a copy's last table is in ("data_in"), at its import's
// end ("import_end"), after it ("after"), right before its final message
// ("before_end") or after it ("end") when QV_KILL_AT says so, its pid noted
// in QV_KILL_HELD.
TEST(MigrationKillChild, MigrateUntilKilled) {
  const std::string job = env_or("QV_KILL_JOB");
  if (job.empty()) GTEST_SKIP() << "helper of AKilledReplacingMigrationLeavesTheTargetWhole";
  test_support::use_parents_application_database();
  appdb::detail::set_installation_key_for_tests(env_or("QV_KILL_KEY"));
  if (const std::string at = env_or("QV_KILL_AT"); !at.empty()) {
    const RunMoment held = at == "data_in"      ? RunMoment::data_in
                           : at == "import_end" ? RunMoment::before_swap
                           : at == "before_end" ? RunMoment::before_end
                           : at == "end"        ? RunMoment::after_end
                                                : RunMoment::after_swap;
    const std::string note = env_or("QV_KILL_HELD");
    detail::set_run_moment_hook([held, note](RunMoment m) {
      if (m != held) return;
      std::ofstream(note) << ::getpid() << "\n";
      std::this_thread::sleep_for(std::chrono::seconds(120));
    });
  }
  ASSERT_TRUE(jobs::acquire_job(job, "migration", {{"kind", "migration"}}));
  jobs::JobThreadScope scope(job);
  MigrationRequest r;
  const long long server = std::stoll(env_or("QV_KILL_SERVER", "1"));
  r.source_server_id = env_or("QV_KILL_SOURCE_SERVER").empty() ? server : std::stoll(env_or("QV_KILL_SOURCE_SERVER"));
  r.source_db = env_or("QV_KILL_SOURCE");
  r.target_server_id = server;
  r.target_db_name = env_or("QV_KILL_TARGET");
  r.replace_if_exists = true;
  run_migration(r);
}

class MigrationKillTest : public jobs::testing::JobsDbTest {
 protected:
  void SetUp() override {
    JobsDbTest::SetUp();
    if (IsSkipped()) return;
    key_ = core::Fernet::generate_key();
    appdb::detail::set_installation_key_for_tests(key_);
    ASSERT_TRUE(appdb::ensure_application_schema(true));
    exec("DELETE FROM db_servers WHERE id = 1");
    exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) "
         "VALUES (1, 'Test', 'postgres', $1, $2, $3, $4)",
         {env_or("QUORV_TEST_PG_HOST"), std::stoi(env_or("QUORV_TEST_PG_PORT")),
          env_or("QUORV_TEST_PG_USER", "postgres"),
          appdb::PgParam::bytes(appdb::encrypt_value(env_or("QUORV_TEST_PG_PASSWORD")))});
  }
  void TearDown() override {
    appdb::detail::set_installation_key_for_tests(std::nullopt);
    JobsDbTest::TearDown();
  }
  std::string key_;
};

TEST_F(MigrationKillTest, AKilledReplacingMigrationLeavesTheTargetWhole) {
  const fs::path scratch = test_support::new_scratch_dir("qv-migration-kill-");
  fs::create_directories(scratch / "tmp");
  const std::string tag = core::hex_encode(core::random_bytes(4));
  const std::string source = "qv_msrc_" + tag;
  // Each row's check sleeps outside the source: the import takes minutes.
  psql("postgres", "CREATE DATABASE " + source);
  psql(source,
       "CREATE FUNCTION slow_ok(int) RETURNS boolean LANGUAGE sql AS $$SELECT true FROM pg_sleep(CASE WHEN "
       "current_database() = '" + source + "' THEN 0 ELSE 1 END)$$;"
       "CREATE TABLE items (id int CHECK (public.slow_ok(id)));"
       "INSERT INTO items SELECT g FROM generate_series(1, 300) g;");
  struct Case {
    const char* name;
    const char* client;  // the client program at work when the process is killed
    const char* on;      // the database it works on: "source" or "scratch"
    std::string sentence;  // what the closed job's message holds
  };
  const Case cases[] = {
      {"during the dump", "pg_dump", "source", "Database qv_mkill_" + tag + "_0 is unchanged."},
      {"during the import", "psql", "scratch", "Database qv_mkill_" + tag + "_1 unchanged; its restore copy qv_restore_"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "qv_mkill_" + tag + "_" + std::to_string(n);
    // The scratch copy's name carries the job id's last twelve letters and
    // digits.
    const std::string job = "mkill-" + tag + "000" + std::to_string(n++);
    const std::string copies = "qv\\_restore\\_" + tag + "000" + std::to_string(n - 1) + "\\_%";
    psql("postgres", "CREATE DATABASE " + target);
    psql(target, "CREATE TABLE keep(a int); INSERT INTO keep VALUES (1),(2),(3);");
    const std::string oid = query("postgres", "SELECT oid FROM pg_database WHERE datname = '" + target + "'");
    // The dump waits for a lock on the source while the test holds it.
    const bool hold = std::string(c.on) == "source";
    std::optional<appdb::PgConnection> holder;
    if (hold) {
      holder.emplace(appdb::PgConnection::open({{"host", env_or("QUORV_TEST_PG_HOST")},
                                                {"port", env_or("QUORV_TEST_PG_PORT")},
                                                {"user", env_or("QUORV_TEST_PG_USER", "postgres")},
                                                {"dbname", source},
                                                {"password", env_or("QUORV_TEST_PG_PASSWORD")}}));
      holder->exec("BEGIN");
      holder->exec("LOCK TABLE items IN ACCESS EXCLUSIVE MODE");
    }
    const pid_t child = test_support::spawn_child_test(
        "MigrationKillChild.MigrateUntilKilled",
        {{"QV_KILL_JOB", job}, {"QV_KILL_DB", db_name}, {"QV_KILL_TMP", (scratch / "tmp").string()},
         {"QV_KILL_KEY", key_}, {"QV_KILL_SOURCE", source}, {"QV_KILL_TARGET", target}});
    ASSERT_GT(child, 0);
    // Killed once the client is at work on its database.
    const std::string at_work =
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + std::string(c.client) +
        "' AND datname " + (hold ? "= '" + source + "'" : "LIKE '" + copies + "'") + " AND state = 'active'";
    bool working = false;
    for (int i = 0; i < 1200 && !working; ++i) {
      working = query("postgres", at_work) != "0";
      if (!working) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The client the killed process left behind ends with its session.
    psql("postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" +
                         std::string(c.client) + "' AND (datname = '" + source + "' OR datname LIKE '" + copies +
                         "')");
    holder.reset();
    ASSERT_TRUE(working) << "the " << c.client << " never began";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname LIKE '" + copies + "'"),
              hold ? "0" : "1");

    EXPECT_EQ(jobs::finalize_stale_running_operation_jobs(), 1);
    EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname LIKE '" + copies + "'"), "0");
    EXPECT_EQ(query("postgres", "SELECT oid FROM pg_database WHERE datname = '" + target + "'"), oid);
    EXPECT_EQ(query(target, "SELECT string_agg(a::text, ',' ORDER BY a) FROM keep"), "1,2,3");
    const auto row = exec("SELECT phase, message FROM operation_jobs WHERE id = $1", {job});
    ASSERT_EQ(row.rows(), 1u);
    EXPECT_EQ(row.at(0, 0).value_or(""), "interrupted");
    EXPECT_NE(row.at(0, 1).value_or("").find(c.sentence), std::string::npos) << row.at(0, 1).value_or("");
    psql("postgres", "DROP DATABASE IF EXISTS " + target + " WITH (FORCE)");
  }
  psql("postgres", "DROP DATABASE IF EXISTS " + source + " WITH (FORCE)");
  fs::remove_all(scratch);
}

// A replacing migration killed before it has read its target (its server
// does not answer yet): the job's row names the target as kept from the
// run's first write, and the sweep tells it unchanged once the server
// answers.
TEST_F(MigrationKillTest, AReplacingMigrationKilledBeforeItReadsItsTargetTellsItUnchanged) {
  const fs::path scratch = test_support::new_scratch_dir("qv-migration-kill-early-");
  fs::create_directories(scratch / "tmp");
  const std::string tag = core::hex_encode(core::random_bytes(4));
  const std::string source = "qv_esrc_" + tag, target = "qv_ekill_" + tag;
  psql("postgres", "CREATE DATABASE " + source);
  test_support::PrivatePgCluster cluster;
  ASSERT_EQ(cluster.psql("postgres", "CREATE DATABASE " + target).exit_code, 0);
  ASSERT_EQ(cluster.psql(target, "CREATE TABLE keep(a int); INSERT INTO keep VALUES (1),(2),(3)").exit_code, 0);
  const auto oid = [&] {
    return core::trim(cluster.psql("postgres", "SELECT oid FROM pg_database WHERE datname = '" + target + "'").out);
  };
  const std::string oid_before = oid();
  exec("DELETE FROM db_servers WHERE id = 2");
  exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) "
       "VALUES (2, 'Private', 'postgres', $1, $2, 'postgres', $3)",
       {cluster.host(), std::stoi(cluster.port()), appdb::PgParam::bytes(appdb::encrypt_value(""))});
  const std::string job = "mkearly-" + tag;
  cluster.freeze();
  const pid_t child = test_support::spawn_child_test(
      "MigrationKillChild.MigrateUntilKilled",
      {{"QV_KILL_JOB", job}, {"QV_KILL_DB", db_name}, {"QV_KILL_TMP", (scratch / "tmp").string()},
       {"QV_KILL_KEY", key_}, {"QV_KILL_SOURCE", source}, {"QV_KILL_TARGET", target}, {"QV_KILL_SERVER", "2"},
       {"QV_KILL_SOURCE_SERVER", "1"}});
  ASSERT_GT(child, 0);
  // Killed as soon as its row names the target, while its look at the
  // target waits for the frozen server.
  const std::string named = "id = '" + job + "' AND staging_json LIKE '%\"role\":\"kept\"%'";
  bool staged = false;
  for (int i = 0; i < 2400 && !staged; ++i) {
    staged = exec("SELECT 1 FROM operation_jobs WHERE " + named).rows() == 1;
    if (!staged) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  cluster.resume();
  ASSERT_TRUE(staged) << "the row never named the target";
  EXPECT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(jobs::finalize_stale_running_operation_jobs(), 1);
  EXPECT_EQ(oid(), oid_before);
  EXPECT_EQ(core::trim(cluster.psql(target, "SELECT string_agg(a::text, ',' ORDER BY a) FROM keep").out), "1,2,3");
  const auto row = exec("SELECT phase, message FROM operation_jobs WHERE id = $1", {job});
  ASSERT_EQ(row.rows(), 1u);
  EXPECT_EQ(row.at(0, 0).value_or(""), "interrupted");
  EXPECT_TRUE(core::ends_with(row.at(0, 1).value_or(""),
                              "(application restarted before the job finished) Database " + target + " is unchanged."))
      << row.at(0, 1).value_or("");
  exec("DELETE FROM db_servers WHERE id = 2");
  psql("postgres", "DROP DATABASE IF EXISTS " + source + " WITH (FORCE)");
  fs::remove_all(scratch);
}

// A replacing MariaDB-to-PostgreSQL copy killed while it copies its table:
// the target keeps its rows and its OID, and the sweep drops the scratch
// copy the run was filling.
TEST_F(MigrationKillTest, AKilledCopyBetweenEnginesLeavesThePostgresTargetWhole) {
  if (env_or("QUORV_TEST_MYSQL_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
  const fs::path scratch = test_support::new_scratch_dir("qv-migration-kill-x-");
  fs::create_directories(scratch / "tmp");
  const std::string tag = core::hex_encode(core::random_bytes(4));
  const std::string source = "qv_xkill_src_" + tag, target = "qv_xkill_" + tag;
  const db_engines::ServerCredentials maria = test_support::test_mysql_credentials();
  db_engines::MysqlOpenOptions open;
  open.autocommit = true;
  auto my = db_engines::MysqlSession::open(maria, open);
  my.exec("SET SESSION max_recursive_iterations = 1000000");
  my.exec("CREATE DATABASE `" + source + "`");
  my.exec("CREATE TABLE `" + source + "`.big (id INT PRIMARY KEY, v VARCHAR(40))");
  my.exec("INSERT INTO `" + source + "`.big WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < "
          "1000000) SELECT n, MD5(n) FROM s");
  exec("DELETE FROM db_servers WHERE id = 3");
  exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (3, 'Maria', 'mysql', $1, $2, "
       "$3, $4)",
       {maria.host, std::stoi(maria.port), maria.username, appdb::PgParam::bytes(appdb::encrypt_value(maria.password))});
  psql("postgres", "CREATE DATABASE " + target);
  psql(target, "CREATE TABLE keep(a int); INSERT INTO keep SELECT generate_series(1, 777);");
  const std::string oid = query("postgres", "SELECT oid FROM pg_database WHERE datname = '" + target + "'");
  // The scratch copy's name carries the job id's last twelve letters and
  // digits.
  const std::string job = "mkx-" + tag + "0000";
  const std::string copies = "qv\\_restore\\_" + tag + "0000\\_%";
  const pid_t child = test_support::spawn_child_test(
      "MigrationKillChild.MigrateUntilKilled",
      {{"QV_KILL_JOB", job}, {"QV_KILL_DB", db_name}, {"QV_KILL_TMP", (scratch / "tmp").string()},
       {"QV_KILL_KEY", key_}, {"QV_KILL_SOURCE", source}, {"QV_KILL_TARGET", target}, {"QV_KILL_SOURCE_SERVER", "3"}});
  ASSERT_GT(child, 0);
  // Killed once rows arrive in the scratch copy.
  const std::string copying = "SELECT count(*) FROM pg_stat_activity WHERE datname LIKE '" + copies +
                              "' AND query LIKE 'COPY%'";
  bool working = false;
  for (int i = 0; i < 2400 && !working; ++i) {
    working = query("postgres", copying) != "0";
    if (!working) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  psql("postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname LIKE '" + copies + "'");
  ASSERT_TRUE(working) << "the copy never began";
  EXPECT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(jobs::finalize_stale_running_operation_jobs(), 1);
  EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname LIKE '" + copies + "'"), "0");
  EXPECT_EQ(query("postgres", "SELECT oid FROM pg_database WHERE datname = '" + target + "'"), oid);
  EXPECT_EQ(query(target, "SELECT count(*) FROM keep"), "777");
  const auto row = exec("SELECT phase, message FROM operation_jobs WHERE id = $1", {job});
  ASSERT_EQ(row.rows(), 1u);
  EXPECT_EQ(row.at(0, 0).value_or(""), "interrupted");
  EXPECT_NE(row.at(0, 1).value_or("").find("Database " + target + " unchanged; its restore copy qv_restore_"),
            std::string::npos)
      << row.at(0, 1).value_or("");
  psql("postgres", "DROP DATABASE IF EXISTS " + target + " WITH (FORCE)");
  my.exec("DROP DATABASE IF EXISTS `" + source + "`");
  exec("DELETE FROM db_servers WHERE id = 3");
  fs::remove_all(scratch);
}

// A replacing MariaDB-to-MariaDB migration killed while its import waits
// (a global read lock holds it): the target was dropped and is being filled,
// and the sweep's message says so.
TEST_F(MigrationKillTest, AKilledReplacingMariaDbMigrationTellsItsTargetIncomplete) {
  const fs::path scratch = test_support::new_scratch_dir("qv-migration-kill-my-");
  fs::create_directories(scratch / "tmp");
  test_support::PrivateMariaDb maria;
  const auto filled = maria.root(
      "SET SESSION max_recursive_iterations = 1000000; CREATE DATABASE kmsrc; CREATE TABLE kmsrc.big (id INT PRIMARY "
      "KEY, v VARCHAR(40)); INSERT INTO kmsrc.big WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s "
      "WHERE n < 200000) SELECT n, MD5(n) FROM s; CREATE DATABASE kmtgt; CREATE TABLE kmtgt.keep (a INT); INSERT INTO "
      "kmtgt.keep VALUES (1), (2), (3)");
  ASSERT_EQ(filled.exit_code, 0) << filled.err;
  exec("DELETE FROM db_servers WHERE id = 2");
  exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (2, 'Maria', 'mysql', $1, $2, "
       "'qv', $3)",
       {maria.host(), std::stoi(maria.port()), appdb::PgParam::bytes(appdb::encrypt_value("qv"))});
  db_engines::ServerCredentials c;
  c.engine = "mysql";
  c.host = maria.host();
  c.port = maria.port();
  c.username = c.password = "qv";
  db_engines::MysqlOpenOptions open;
  open.autocommit = true;
  auto watcher = db_engines::MysqlSession::open(c, open);
  const auto count = [&](const std::string& sql) {
    const auto rows = watcher.query(sql);
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0].value_or("");
  };
  const std::string job = "mkill-my-" + core::hex_encode(core::random_bytes(4));
  const pid_t child = test_support::spawn_child_test(
      "MigrationKillChild.MigrateUntilKilled",
      {{"QV_KILL_JOB", job}, {"QV_KILL_DB", db_name}, {"QV_KILL_TMP", (scratch / "tmp").string()},
       {"QV_KILL_KEY", key_}, {"QV_KILL_SOURCE", "kmsrc"}, {"QV_KILL_TARGET", "kmtgt"}, {"QV_KILL_SERVER", "2"}});
  ASSERT_GT(child, 0);
  // Once the target is made again, empty, a global read lock holds the
  // import's first table until the process is killed.
  auto holder = db_engines::MysqlSession::open(c, open);
  bool remade = false, held = false;
  for (int i = 0; i < 12000 && !remade; ++i) {
    remade = count("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'kmtgt' AND NOT EXISTS "
                   "(SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'kmtgt')") != "0";
    if (!remade) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (remade) {
    // (Seen as its DROP ends, the lock holds the CREATE that follows.)
    const auto own = holder.query("SELECT CONNECTION_ID()");
    const std::string holder_id = own.empty() || own[0].empty() ? "0" : own[0][0].value_or("0");
    holder.exec("FLUSH TABLES WITH READ LOCK");
    for (int i = 0; i < 1500 && !held; ++i) {
      held = count("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE LIKE '%lock%' AND ID <> " +
                   holder_id) != "0";
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string sessions;  // what the server was doing, for a failure's text
  for (const auto& row : watcher.query("SELECT CONCAT_WS(' ', ID, DB, COMMAND, STATE, LEFT(INFO, 60)) FROM "
                                       "information_schema.PROCESSLIST"))
    if (!row.empty() && row[0]) sessions += *row[0] + "\n";
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The client the killed process left behind ends with its session.
  for (const auto& row : watcher.query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = 'kmtgt'"))
    if (!row.empty() && row[0]) watcher.exec("KILL CONNECTION " + *row[0]);
  holder.exec("UNLOCK TABLES");
  ASSERT_TRUE(remade) << "the target was never made again";
  ASSERT_TRUE(held) << "the import was not held:\n" << sessions;
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(count("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'kmtgt' AND TABLE_NAME = "
                  "'keep'"),
            "0");

  EXPECT_EQ(jobs::finalize_stale_running_operation_jobs(), 1);
  const auto row = exec("SELECT phase, message FROM operation_jobs WHERE id = $1", {job});
  ASSERT_EQ(row.rows(), 1u);
  EXPECT_EQ(row.at(0, 0).value_or(""), "interrupted");
  const std::string message = row.at(0, 1).value_or("");
  EXPECT_NE(message.find("Database kmtgt was dropped for the migration and is incomplete."), std::string::npos)
      << message;
  // The target stays: nothing of it is dropped by the sweep.
  EXPECT_EQ(count("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'kmtgt'"), "1");
  exec("DELETE FROM db_servers WHERE id = 2");
  fs::remove_all(scratch);
}

// A replacing migration into MariaDB killed once its data are in, from
// MariaDB (a dump and its import) and from PostgreSQL (a copy between
// engines): held as the copy's last table is in, before its row check, at
// the import's end, after it, right before the final message and after it.
// The target holds the whole copy; the sweep's message says it was filled
// again (and, before the row check, that the check was not made), never
// incomplete; a run killed after its final message is closed as that
// message tells.
TEST_F(MigrationKillTest, AReplacingMigrationIntoMariaDbKilledOnceItsDataAreInTellsItsTargetFilled) {
  if (env_or("QUORV_TEST_MYSQL_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
  const db_engines::ServerCredentials c = test_support::test_mysql_credentials();
  exec("DELETE FROM db_servers WHERE id = 2");
  exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (2, 'Maria', 'mysql', $1, $2, "
       "$3, $4)",
       {c.host, std::stoi(c.port), c.username, appdb::PgParam::bytes(appdb::encrypt_value(c.password))});
  db_engines::MysqlOpenOptions open;
  open.autocommit = true;
  auto session = db_engines::MysqlSession::open(c, open);
  const auto count = [&](const std::string& sql) {
    const auto rows = session.query(sql);
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0].value_or("");
  };
  const fs::path scratch = test_support::new_scratch_dir("qv-migration-kill-end-");
  fs::create_directories(scratch / "tmp");
  const std::string tag = core::hex_encode(core::random_bytes(4));
  const std::string my_source = "kesrc_" + tag, pg_source = "qv_kepg_" + tag;
  session.exec("CREATE DATABASE `" + my_source + "`");
  session.exec("CREATE TABLE `" + my_source + "`.big (id INT PRIMARY KEY)");
  session.exec("INSERT INTO `" + my_source + "`.big VALUES (1), (2), (3), (4)");
  psql("postgres", "CREATE DATABASE " + pg_source);
  psql(pg_source, "CREATE TABLE small (id int PRIMARY KEY); INSERT INTO small VALUES (1); "
                  "CREATE TABLE big (id int PRIMARY KEY); INSERT INTO big SELECT generate_series(1, 4);");
  const std::string filled = "was dropped for the migration and filled again: its import had completed.";
  const std::string unchecked =
      "was dropped for the migration and filled again: its copy had completed, but its row check was not made.";
  struct Case {
    const char* source_server;  // "2": MariaDB, "1": PostgreSQL
    const char* at;
    std::string phase;     // of the closed row
    std::string sentence;  // the end of its message, after the target's name ("" for a run ended as told)
  };
  const Case cases[] = {
      {"2", "import_end", "interrupted", filled},  {"2", "after", "interrupted", filled},
      {"2", "before_end", "interrupted", filled},  {"2", "end", "done", ""},
      {"1", "data_in", "interrupted", unchecked},  {"1", "import_end", "interrupted", filled},
      {"1", "after", "interrupted", filled},       {"1", "before_end", "interrupted", filled},
      {"1", "end", "done", ""},
  };
  const fs::path note = scratch / "held.pid";
  int n = 0;
  for (const Case& k : cases) {
    const bool from_pg = std::string(k.source_server) == "1";
    SCOPED_TRACE(std::string(from_pg ? "from PostgreSQL, " : "from MariaDB, ") + k.at);
    const std::string target = "ketgt_" + std::to_string(n++) + "_" + tag;
    session.exec("CREATE DATABASE `" + target + "`");
    session.exec("CREATE TABLE `" + target + "`.keep (a INT)");
    fs::remove(note);
    const std::string job = "mkill-end-" + core::hex_encode(core::random_bytes(4));
    const pid_t child = test_support::spawn_child_test(
        "MigrationKillChild.MigrateUntilKilled",
        {{"QV_KILL_JOB", job}, {"QV_KILL_DB", db_name}, {"QV_KILL_TMP", (scratch / "tmp").string()},
         {"QV_KILL_KEY", key_}, {"QV_KILL_SOURCE", from_pg ? pg_source : my_source}, {"QV_KILL_TARGET", target},
         {"QV_KILL_SERVER", "2"}, {"QV_KILL_SOURCE_SERVER", k.source_server}, {"QV_KILL_AT", k.at},
         {"QV_KILL_HELD", note.string()}});
    ASSERT_GT(child, 0);
    const bool held = test_support::kill_once_noted(child, note, std::chrono::seconds(60));
    ASSERT_TRUE(held) << "the run never reached its moment";
    EXPECT_EQ(jobs::finalize_stale_running_operation_jobs(), 1);
    const auto row = exec("SELECT phase, message, status, staging_json FROM operation_jobs WHERE id = $1", {job});
    ASSERT_EQ(row.rows(), 1u);
    EXPECT_EQ(row.at(0, 0).value_or(""), k.phase);
    const std::string message = row.at(0, 1).value_or("");
    if (k.sentence.empty()) {
      EXPECT_EQ(row.at(0, 2).value_or(""), "ok");
      EXPECT_EQ(message.rfind("✅ ", 0), 0u) << message;
      EXPECT_NE(message.find("Database " + target + " replaced."), std::string::npos) << message;
      EXPECT_EQ(message.find("interrupted"), std::string::npos) << message;
      const auto log = core::read_json(exec("SELECT log_json FROM operation_jobs WHERE id = $1", {job}).at(0, 0)
                                           .value_or(""))
                           .value_or(core::json::array());
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.back(), message);
    } else {
      EXPECT_EQ(row.at(0, 2).value_or(""), "error");
      EXPECT_TRUE(core::ends_with(message, "Database " + target + " " + k.sentence)) << message;
    }
    EXPECT_EQ(message.find("incomplete"), std::string::npos) << message;
    EXPECT_EQ(row.at(0, 3).value_or("").find("\"remote\":\"database\""), std::string::npos)
        << row.at(0, 3).value_or("");
    EXPECT_EQ(count("SELECT COUNT(*) FROM `" + target + "`.big"), "4");
    if (from_pg) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM `" + target + "`.small"), "1");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + target +
                    "' AND TABLE_NAME = 'keep'"),
              "0");
    session.exec("DROP DATABASE IF EXISTS `" + target + "`");
  }
  session.exec("DROP DATABASE IF EXISTS `" + my_source + "`");
  psql("postgres", "DROP DATABASE IF EXISTS " + pg_source + " WITH (FORCE)");
  exec("DELETE FROM db_servers WHERE id = 2");
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace quorvane::pipelines
