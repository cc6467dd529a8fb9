/*
 * Checks against a real PostgreSQL server that the application schema is created, upgraded and
 * then left alone. Most tests make a database, register steps under a name with
 * set_schema_extension, call ensure_application_schema and read the result back from the server's
 * catalogues or from captured log lines. The schema run keeps state between calls: a readiness
 * flag that lets later calls return at once, and a cooling-down time after a failure; passing true
 * gets past both. Registered steps and the log level are shared state as well, so a test sets what
 * it needs before its first run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "appdb/schema.hpp"
#include "integration/appdb/appdb_pg_support.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "jobs/jobs_schema.hpp"
#include "reports/report_schema.hpp"

namespace qa = quorvane::appdb;
namespace qc = quorvane::core;

namespace {

class Schema : public qv_test::AppdbPgTest {
 protected:
  // The catalogue is filtered by table name alone, so tables of that name in several schemas would
  // be merged in the set. An unknown table gives an empty set and no error.
  std::set<std::string> columns(const std::string& table) {
    auto conn = db();
    auto r = conn.query("SELECT column_name FROM information_schema.columns WHERE table_name=$1", table);
    std::set<std::string> out;
    for (std::size_t i = 0; i < r.rows(); ++i) out.insert(*r.at(i, 0));
    return out;
  }
  bool table_exists(const std::string& table) {
    auto conn = db();
    return !conn.query("SELECT 1 FROM information_schema.tables WHERE table_name=$1", table).empty();
  }
  bool index_exists(const std::string& index) {
    auto conn = db();
    return !conn.query("SELECT 1 FROM pg_indexes WHERE indexname=$1", index).empty();
  }
  // The names are the keys of the steps: registering "jobs" or "reports" again replaces the step
  // set here, as the failing-step test does.
  void register_higher_modules() {
    qa::set_schema_extension("jobs", [] { quorvane::jobs::ensure_operation_jobs_schema(); });
    qa::set_schema_extension("reports", [] { quorvane::reports::ensure_reports_schema(); });
  }
};

// rfind with position 0 can match at the start of the message and nowhere else, so this is a
// starts-with test that does not search the whole line.
std::size_t count_prefix(const qc::LogCapture& log, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& l : log.lines())
    if (l.message.rfind(prefix, 0) == 0) ++n;
  return n;
}

}  // namespace

TEST_F(Schema, CreatesTheDatabaseOnceAndByItsExactName) {
  {
    auto conn = admin();
    // CREATE DATABASE takes no bound parameter, so the name goes into the text as a quoted
    // identifier. Unquoted, PostgreSQL would fold its capitals to lower case.
    conn.exec("CREATE DATABASE " + conn.quote_identifier(qc::unicode_lower(dbname_) + "_lc"));
  }
  // The two messages checked below are captured at info. The level goes back to warning once both
  // calls are done.
  qc::set_log_level(qc::LogLevel::info);
  qc::LogCapture log;
  qa::create_database_if_not_exists();
  // The second call has to find the database under its exact name and take the "już istnieje"
  // branch; a wrong lookup would try to create it again and fail.
  qa::create_database_if_not_exists();
  qc::set_log_level(qc::LogLevel::warning);
  EXPECT_TRUE(log.contains("Baza " + dbname_ + " została utworzona."));
  EXPECT_TRUE(log.contains("Baza " + dbname_ + " już istnieje."));
  auto conn = admin();
  conn.exec("DROP DATABASE " + conn.quote_identifier(qc::unicode_lower(dbname_) + "_lc"));
}

TEST_F(Schema, FreshDatabaseGetsEveryTableAndASecondRunTouchesNothing) {
  // operation_jobs and operation_reports, checked below, belong to these modules, so their steps
  // have to be registered before the run.
  register_higher_modules();
  qa::create_database_if_not_exists();
  qc::set_log_level(qc::LogLevel::info);
  qc::LogCapture log;
  EXPECT_TRUE(qa::ensure_application_schema());
  qc::set_log_level(qc::LogLevel::warning);
  // A new users table gets these four columns from the upgrade step too, and that step logs each
  // one it adds. Looking for the log lines shows which code made the columns.
  for (const char* col : {"blocked", "permissions", "email", "language"})
    EXPECT_TRUE(log.contains(std::string("ensure_users_columns: dodano kolumnę ") + col)) << col;
  EXPECT_EQ(count_prefix(log, "ensure_application_schema: schemat aplikacji gotowy"), 1u);
  for (const char* t : {"settings", "users", "db_servers", "repositories", "backup_plans", "password_reset_tokens",
                        "audit_log", "chart_cache", "operation_jobs", "operation_reports", "backup_metrics"})
    EXPECT_TRUE(table_exists(t)) << t;
  for (const char* i : {"idx_audit_log_timestamp", "idx_audit_log_user", "idx_audit_log_action",
                        "idx_chart_cache_db_repo", "idx_operation_jobs_finished", "idx_operation_jobs_plan",
                        "idx_operation_reports_created", "idx_operation_reports_type", "idx_backup_metrics_db"})
    EXPECT_TRUE(index_exists(i)) << i;
  {
    auto conn = db();
    auto r = conn.exec(
        "SELECT character_maximum_length FROM information_schema.columns "
        "WHERE table_name='repositories' AND column_name='path'");
    // Values come back as text, so the length is compared with a string. The old layout in the
    // next test has 255 here.
    EXPECT_EQ(r.at(0, 0), "512");
  }
  // The 20 columns of the job history, the writer bookkeeping of the
  // heartbeat (heartbeat_at, owner_host, owner_process), the staging
  // files a running job holds (staging_json) and what the job acts on and
  // who started it (server_id, scope_json, started_by), and the end its
  // final message told (end_status).
  EXPECT_EQ(columns("operation_jobs").size(), 28u);
  // These exact counts fail when a column is added or lost, so a change to the table definitions
  // has to be repeated here.
  EXPECT_EQ(columns("operation_reports").size(), 11u);
  EXPECT_EQ(columns("backup_metrics").size(), 10u);

  // Ready: the next call neither connects nor logs, even with the server gone.
  point_at_closed_port();
  // A new capture starts empty. With the port closed a connection attempt could not succeed, so a
  // true result has to come from the remembered readiness.
  qc::LogCapture quiet;
  EXPECT_TRUE(qa::ensure_application_schema());
  EXPECT_TRUE(quiet.lines().empty());
}

TEST_F(Schema, UpgradesAnOldLayout) {
  create_empty_database();
  {
    auto conn = db();
    conn.exec(
        "CREATE TABLE settings (id SERIAL PRIMARY KEY, category VARCHAR(50) NOT NULL, key VARCHAR(255) NOT NULL, "
        "value BYTEA NOT NULL, UNIQUE(category, key))");
    // This old users table already has email but lacks blocked, permissions and language, so the
    // upgrade has to skip one column and add three in the same table.
    conn.exec(
        "CREATE TABLE users (id SERIAL PRIMARY KEY, username VARCHAR(255) UNIQUE NOT NULL, "
        "password_hash VARCHAR(255) NOT NULL, role VARCHAR(50) DEFAULT 'user', email VARCHAR(255))");
    conn.exec(
        "CREATE TABLE db_servers (id SERIAL PRIMARY KEY, name VARCHAR(100), host VARCHAR(255), "
        "port INTEGER DEFAULT 5432, username VARCHAR(100), password BYTEA)");
    conn.exec(
        "CREATE TABLE repositories (id SERIAL PRIMARY KEY, name VARCHAR(100), path VARCHAR(255), "
        "username VARCHAR(100), password BYTEA)");
    // Nine columns here against 27 after the upgrade, so 18 are added. The two references need
    // db_servers and repositories to exist first.
    conn.exec(
        "CREATE TABLE backup_plans (id SERIAL PRIMARY KEY, name VARCHAR(200) NOT NULL, "
        "server_id INTEGER REFERENCES db_servers(id), repository_id INTEGER REFERENCES repositories(id), "
        "databases_json TEXT, schedule_cron VARCHAR(100), retention_days INTEGER DEFAULT 30, "
        "last_run_at TIMESTAMP, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
    // Rows go in before the upgrade, so the checks below see what the new columns hold in old rows
    // and not just in rows inserted later.
    conn.exec("INSERT INTO db_servers (name, host) VALUES ('a', 'h1'), ('b', 'h2')");
    conn.exec("INSERT INTO backup_plans (name) VALUES ('nightly')");
  }
  qc::LogCapture log;
  EXPECT_TRUE(qa::ensure_application_schema());
  {
    // After the engine column exists, blanks are back-filled too; named engines stay.
    auto conn = db();
    conn.exec("UPDATE db_servers SET engine='  ' WHERE name='a'");
    conn.exec("INSERT INTO db_servers (name, engine) VALUES ('m', 'mysql')");
  }
  // The first run left the schema marked ready, so a plain call would return without looking at
  // the blank engine. Passing true makes the steps run again.
  EXPECT_TRUE(qa::ensure_application_schema(true));
  {
    auto conn = db();
    auto r = conn.exec("SELECT name, engine FROM db_servers ORDER BY id");
    ASSERT_EQ(r.rows(), 3u);
    // Row a had its engine blanked to two spaces and was filled by the second run, row b was
    // filled by the first, and m keeps the engine it was given.
    EXPECT_EQ(r.at(0, 1), "postgres");
    EXPECT_EQ(r.at(1, 1), "postgres");
    EXPECT_EQ(r.at(2, 1), "mysql");
    auto plan = conn.exec("SELECT schedule_type, enabled, test_db_suffix, plan_mode FROM backup_plans");
    EXPECT_EQ(plan.at(0, 0), "manual");
    EXPECT_EQ(plan.at(0, 1), "t");
    EXPECT_EQ(plan.at(0, 2), "_test");
    EXPECT_EQ(plan.at(0, 3), "backup");
  }
  auto users = columns("users");
  for (const char* c : {"blocked", "permissions", "email", "language"}) EXPECT_TRUE(users.count(c)) << c;
  auto repos = columns("repositories");
  EXPECT_TRUE(repos.count("storage_type") && repos.count("config_json"));
  // The upgraded tables have the columns of freshly created ones.
  EXPECT_EQ(columns("backup_plans").size(), 27u);
  EXPECT_TRUE(columns("backup_plans").count("author_user_id"));
  // The old table had six columns; the upgrade adds two, engine among them.
  EXPECT_EQ(columns("db_servers").size(), 8u);
}

TEST_F(Schema, AFailingStepFailsTheRunAndKeepsReadinessFalse) {
  qa::create_database_if_not_exists();
  // The exception must not leave ensure_application_schema: the run turns it into a false result
  // and a log line carrying its text.
  qa::set_schema_extension("jobs", [] { throw qc::RuntimeFailure("jobs table refused"); });
  qc::LogCapture log;
  EXPECT_FALSE(qa::ensure_application_schema());
  EXPECT_TRUE(log.contains("ensure_application_schema: jobs table refused"));
  // The same name replaces the throwing step, so the next false comes from the cooling-down time
  // and not from the step. The forced call then succeeds.
  qa::set_schema_extension("jobs", [] {});
  EXPECT_FALSE(qa::ensure_application_schema());  // cooling down
  EXPECT_TRUE(qa::ensure_application_schema(true));
}

TEST_F(Schema, ExtensionsRunReportsBeforeJobs) {
  qa::create_database_if_not_exists();
  std::vector<std::string> order;
  // Registered as jobs, other, reports but expected to run as reports, jobs, other, so the order
  // does not follow registration. The steps refer to the local vector and may run only while this
  // test does.
  qa::set_schema_extension("jobs", [&] { order.push_back("jobs"); });
  qa::set_schema_extension("other", [&] { order.push_back("other"); });
  qa::set_schema_extension("reports", [&] { order.push_back("reports"); });
  EXPECT_TRUE(qa::ensure_application_schema());
  EXPECT_EQ(order, (std::vector<std::string>{"reports", "jobs", "other"}));
}

TEST_F(Schema, TwoCallersMakeOneRun) {
  qa::create_database_if_not_exists();
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  qa::set_schema_extension("jobs", [&] {
    // Counting before the wait tells the main thread that the run has begun; the loop then holds
    // it open until release is set.
    ++runs;
    while (!release.load()) std::this_thread::yield();
  });
  // A plain bool is enough, because the thread writes it and this one reads it after join.
  bool first = false;
  std::thread a([&] { first = qa::ensure_application_schema(); });
  while (runs.load() == 0) std::this_thread::yield();
  // A call while the run is going on, within 15 s of its start: false at once.
  EXPECT_FALSE(qa::ensure_application_schema());
  // This has to come before join, or the step would spin for good and join would not return.
  release = true;
  a.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(qa::ensure_application_schema());
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(Schema, JobAndReportStepsFailLoudly) {
  // No database: both steps log their warning and return, so the schema run
  // goes on with its next step.
  qc::LogCapture log;
  EXPECT_NO_THROW(quorvane::jobs::ensure_operation_jobs_schema());
  EXPECT_NO_THROW(quorvane::reports::ensure_reports_schema());
  // One line per step shows that the failure was reported once and not repeated.
  EXPECT_EQ(count_prefix(log, "ensure_operation_jobs_schema: "), 1u);
  EXPECT_EQ(count_prefix(log, "ensure_reports_schema: "), 1u);
  create_current_schema();
  // Here the reports step is given its host and password by the caller, while the jobs step below
  // finds the server by itself.
  EXPECT_NO_THROW(quorvane::reports::ensure_reports_schema(server_.host, server_.password));
  EXPECT_NO_THROW(quorvane::jobs::ensure_operation_jobs_schema());
}

TEST_F(Schema, WorksThroughASocketFolder) {
  const char* socket_dir = std::getenv("QUORV_TEST_PG_SOCKET_DIR");
  if (!socket_dir) GTEST_SKIP() << "QUORV_TEST_PG_SOCKET_DIR not set";
  // libpq takes a host that begins with a slash as the folder of a Unix socket, so the same
  // setting serves for both kinds of connection.
  quorvane::config::set("SERVER", socket_dir);
  qa::create_database_if_not_exists();
  EXPECT_TRUE(qa::ensure_application_schema());
  EXPECT_TRUE(table_exists("settings"));
  auto t = target();
  t.host = socket_dir;
  // A freshly made schema holds no encrypted value yet, so the answer is false; getting one at all
  // shows that this call reaches the server through the socket too.
  EXPECT_FALSE(qa::database_has_encrypted_secrets(t));
}
