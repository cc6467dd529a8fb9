// A test-restore plan started through the plan start: the plan row, the
// registered test server (its password encrypted), the archive in the
// plan's repository, the scratch database on the test PostgreSQL, and the
// job that ends with one "OK" detail row; and the same plan aimed at a test
// server of each engine: PostgreSQL for real, SQL Server on the scripted
// ODBC layer, MySQL refused.
#include <gtest/gtest.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>

#include "config/staging.hpp"
#include "appdb/installation_key.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "archive/ozk_archive.hpp"
#include "core/clock.hpp"
#include "core/fernet.hpp"
#include "db_engines/fake_odbc.hpp"
#include "db_engines/mssql.hpp"
#include "integration/appdb/appdb_pg_support.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"
#include "plans/plan_run.hpp"
#include "plans/plan_start.hpp"
#include "plans/test_restore.hpp"

namespace qp = quorvane::plans;
namespace qj = quorvane::jobs;
namespace fs = std::filesystem;
using quorvane::core::json;

namespace {

// Gives each test its own source name, work folder and archive key, and uses the test PostgreSQL
// server both for the application's tables and as the restore target. What the tests leave outside
// the application database, such as the scratch database and the staging folder, is removed in
// TearDown.
class PlanTestRestorePgTest : public qv_test::AppdbPgTest {
 protected:
  void SetUp() override {
    AppdbPgTest::SetUp();
    if (IsSkipped()) return;
    // Must be in place before a test calls encrypt_value(): the plan run has to decrypt the server
    // password with the same key.
    quorvane::appdb::detail::set_installation_key_for_tests(quorvane::core::Fernet::generate_key());
    create_current_schema();
    qj::ensure_operation_jobs_schema();
    qj::detail::reset_registry();
    // Five random bytes give ten hex digits, so databases and folders of test runs that share a
    // server or a temporary directory do not meet.
    tag = quorvane::core::hex_encode(quorvane::core::random_bytes(5));
    source = "qv_planshop_" + tag;
    work = fs::temp_directory_path() / ("qv-plan-tr-" + tag);
    fs::create_directories(work / "staging");
    ::setenv("QUORV_TEMP_DIR", (work / "staging").c_str(), 1);
    key = quorvane::archive::generate_key();
    auto table = quorvane::appdb::detail::runtime_defaults();
    // The same key goes into the runtime settings and, through `key`, into create_archive(). With
    // two different keys the run could not open the archive it is asked to verify.
    for (auto& entry : table)
      if (entry.first == "backup_encryption_key") entry.second = key;
    quorvane::appdb::detail::set_runtime_settings(table);
  }
  void TearDown() override {
    // An empty tag means SetUp returned at the skip, before anything below was set up.
    if (!tag.empty()) {
      // The runs and clean-ups are waited for first, because they use the services, the scratch
      // database and the staging folder that the next lines take away.
      qp::join_plan_runs();
      qp::wait_for_plan_cleanups();
      qp::reset_plan_run_services();
      qj::detail::reset_registry();
      try {
        auto conn = admin();
        // The scratch database sits on the server beside the application database, so a failed
        // clean-up would leave it behind. FORCE ends sessions that are still connected to it,
        // which would otherwise block the drop.
        conn.exec("DROP DATABASE IF EXISTS " + conn.quote_identifier(source + "_test") + " WITH (FORCE)");
      } catch (const std::exception& e) {
        // Recorded as a failure instead of thrown on, so that the environment, the settings and
        // the folder are still put back.
        ADD_FAILURE() << e.what();
      }
      ::unsetenv("QUORV_TEMP_DIR");
      quorvane::appdb::detail::reset_runtime_settings();
      std::error_code ec;
      fs::remove_all(work, ec);
    }
    AppdbPgTest::TearDown();
  }
  std::string tag, source, key;
  fs::path work;
};

TEST_F(PlanTestRestorePgTest, PlanVerifiesItsBackupIntoAScratchDatabase) {
  // The archive of three tables in repository 31, folder of server 1.
  const fs::path repo_root = work / "repo";
  const std::string file = source + "_20250101_0200.ozk";
  const fs::path archive = repo_root / "server_1" / source / file;
  fs::create_directories(archive.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the script is complete
  // on disk before create_archive() reads it. Its three tables are what the report's count is
  // checked against.
  std::ofstream(work / "src.sql") << "CREATE TABLE customers (id int);\nCREATE TABLE orders (id int);\n"
                                     "CREATE TABLE items (id int);\nINSERT INTO items VALUES (1), (2), (3);\n";
  quorvane::archive::create_archive(work / "src.sql", archive, quorvane::archive::KeyInput(key));

  auto conn = db();
  // Server 1 is both the plan's source and its test target, so the restore lands on the same
  // server and only the suffix keeps the scratch database apart from the source name.
  conn.exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) "
            "VALUES (1, 'test pg', 'postgres', $1, $2, 'postgres', $3)",
            {server_.host, server_.port,
             quorvane::appdb::PgParam::bytes(quorvane::appdb::encrypt_value(server_.password))});
  conn.query("INSERT INTO repositories (id, name, path) VALUES (31, 'Local', $1)", repo_root.string());
  const int id = std::stoi(*conn.query("INSERT INTO backup_plans (name, servers_json, databases_json, "
                                       "repositories_json, plan_mode, test_target_servers_json, test_db_suffix) "
                                       "VALUES ('Verify', '[1]', $1, '[31]', 'test_restore', "
                                       "'{\"postgres\": 1}', '') RETURNING id",
                                       json::array({"1:" + source}).dump())
                              .at(0, 0));

  auto services = qp::default_plan_run_services();
  // The catalogue's part: the one backup there is.
  services.list_backups = [file](const std::string&, qp::ServerId, qp::RepoId) {
    return std::vector<std::string>{file};
  };
  services.pick_backup_for_restore = [](const std::vector<std::string>& l, const std::string&,
                                        const std::optional<std::string>&) {
    return std::optional<std::string>(l.front());
  };
  // Written by the run through a reference to this local, so it must be read after
  // join_plan_runs() has returned. It stays null if the report step is never reached, which the
  // size check then catches.
  json report;
  services.finalize_test_restore_report = [&report](const json& results, const std::string&, const json&) {
    report = results;
  };
  services.send_webhook_alert = [](const std::string&, const std::string&, const std::vector<json>&) {
    return false;
  };
  services.clear_plan_delay = std::chrono::milliseconds(0);
  qp::set_plan_run_services(services);

  ASSERT_TRUE(qp::execute_plan_internal(id, "alice"));
  qp::join_plan_runs();

  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["status"], "OK") << report.dump();
  EXPECT_EQ(report[0]["target_db"], source + "_test");  // a blank suffix is the default one
  EXPECT_EQ(report[0]["tables"], 3);
  EXPECT_EQ(report[0]["cleaned_up"], true);
  // Asks the server's own catalogue, so the clean-up is proved by the missing database and not
  // just by the report's cleaned_up flag.
  EXPECT_TRUE(admin().query("SELECT 1 FROM pg_database WHERE datname = $1", source + "_test").empty());
  auto job = qj::recent_jobs().front();
  EXPECT_EQ(job["status"], "ok");
  EXPECT_EQ(job["kind"], "test_restore_plan");  // listed as a test restore, not as a backup plan
  EXPECT_EQ(job["done"], 1);
  EXPECT_EQ(job["ok"], 1);
  ASSERT_EQ(job["details"].size(), 1u);
  EXPECT_EQ(job["details"][0]["status"], "OK");
  // Whatever the run unpacked on its way to the restore must be gone once the plan is done.
  EXPECT_TRUE(fs::is_empty(work / "staging" / quorvane::config::kOwnStagingFolder));
}

// One plan per engine of its source and test server (both registered with
// that engine); the SQL Server target is an adapter over the scripted ODBC
// layer, which answers the catalogue counts of the scratch database.
TEST_F(PlanTestRestorePgTest, EachTargetEngineRestoresMeasuresAndCleansUpOrIsRefused) {
  // One row of the table: the engine given to source and target, and what the report must say.
  // `tables` and `rows` are null for the refused engine, where nothing is measured, and the check
  // below skips them.
  struct Case {
    const char* engine;
    const char* status;
    json tables, rows;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"postgres", "OK", 3, 3, ""},  // rows counted after ANALYZE
      // The scripted catalogue knows a test database of the name before the
      // run: the clean-up removed it with the run's own.
      {"mssql", "OK", 4, 1234, "The test database " + source + "_test that was there before was removed."},
      {"mysql", "ERROR", nullptr, nullptr, "Test restore target engine MYSQL is not supported yet."},
  };
  const char* old_mode = std::getenv("QUORV_MSSQL_IMPORT");
  // Copied before setenv() runs, since the pointer from getenv() may refer to text that the change
  // replaces. Afterwards `old_mode` is tested for null and no longer read.
  const std::string saved_mode = old_mode ? old_mode : "";
  ::setenv("QUORV_MSSQL_IMPORT", "pyodbc", 1);
  // Raised twice in each pass, so the cases share one application database without clashing ids:
  // servers 11 and 12, then 13 and 14, then 15 and 16.
  int server_id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    const std::string engine = c.engine;
    const bool pg = engine == "postgres";
    const fs::path repo_root = work / ("repo_" + engine);
    const std::string file = source + "_20250101_0200.ozk";
    const int source_id = ++server_id, target_id = ++server_id;
    const fs::path archive = repo_root / ("server_" + std::to_string(source_id)) / source / file;
    fs::create_directories(archive.parent_path());
    {
      // The same script file is rewritten for each engine, hence the truncation. The block closes
      // the stream before the archive is made from it.
      std::ofstream sql(work / "src.sql", std::ios::trunc);
      if (pg)
        sql << "CREATE TABLE customers (id int);\nCREATE TABLE orders (id int);\n"
               "CREATE TABLE items (id int);\nINSERT INTO items VALUES (1), (2), (3);\n";
      else
        sql << "USE [" << source << "];\nGO\nCREATE TABLE customers (id int);\nGO\n"
            << "INSERT INTO customers VALUES (1);\nGO\n";
    }
    quorvane::archive::create_archive(work / "src.sql", archive, quorvane::archive::KeyInput(key));

    auto conn = db();
    // Registers source and target alike. For the engines other than PostgreSQL the host ends in
    // .invalid, a name reserved never to resolve, so a connection that bypassed the scripted layer
    // would fail instead of reaching a server.
    for (int id : {source_id, target_id})
      conn.exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) "
                "VALUES ($1, $2, $3, $4, $5, 'postgres', $6)",
                {std::to_string(id), "srv " + std::to_string(id), engine, pg ? server_.host : "mssql.invalid",
                 pg ? server_.port : "1433",
                 quorvane::appdb::PgParam::bytes(quorvane::appdb::encrypt_value(server_.password))});
    // `server_id` has already moved on by two, so the repositories become 52, 54 and 56, one for
    // each case.
    const std::string repo_id = std::to_string(40 + server_id);
    conn.query("INSERT INTO repositories (id, name, path) VALUES ($1, $2, $3)", repo_id, "Local " + engine,
               repo_root.string());
    // In the first pass the plan names database "11:<source>" and the target map {"postgres": 12},
    // so here, unlike in the test above, source and target are two registered servers.
    const int id = std::stoi(*conn.query("INSERT INTO backup_plans (name, servers_json, databases_json, "
                                         "repositories_json, plan_mode, test_target_servers_json, test_db_suffix) "
                                         "VALUES ($1, $2, $3, $4, 'test_restore', $5, '_test') RETURNING id",
                                         "Verify " + engine, json::array({source_id}).dump(),
                                         json::array({std::to_string(source_id) + ":" + source}).dump(),
                                         "[" + repo_id + "]", json{{engine, target_id}}.dump())
                                .at(0, 0));

    // New in each pass, so the statements and connections recorded belong to one engine's run.
    quorvane::testing::FakeOdbc odbc;
    quorvane::core::ManualClock clock;
    odbc.on("SELECT state_desc", quorvane::testing::FakeResult::value(std::string("ONLINE")));
    // The script restored below makes one table with one row, while the scripted answers say 4 and
    // 1234. A match in the report therefore shows that the figures were read from the target's
    // catalogue and not worked out from the archive.
    odbc.on("INFORMATION_SCHEMA.TABLES", quorvane::testing::FakeResult::value(std::int64_t{4}));
    odbc.on("sys.partitions", quorvane::testing::FakeResult::value(std::int64_t{1234}));
    odbc.on("CONVERT(varchar(30), create_date", quorvane::testing::FakeResult::value(std::string("5 2025-01-01")));

    auto services = qp::default_plan_run_services();
    services.list_backups = [file](const std::string&, qp::ServerId, qp::RepoId) {
      return std::vector<std::string>{file};
    };
    services.pick_backup_for_restore = [](const std::vector<std::string>& l, const std::string&,
                                          const std::optional<std::string>&) {
      return std::optional<std::string>(l.front());
    };
    // Only the connection layer is replaced: the adapter is the real one, so the statements it
    // records are those it would send to a server.
    services.make_mssql_target = [&odbc, &clock](const quorvane::db_engines::ServerCredentials& creds) {
      return qp::make_mssql_test_target(
          std::make_unique<quorvane::db_engines::MssqlAdapter>(creds, odbc, clock, [](double) {}));
    };
    json report;
    services.finalize_test_restore_report = [&report](const json& results, const std::string&, const json&) {
      report = results;
    };
    services.send_webhook_alert = [](const std::string&, const std::string&, const std::vector<json>&) {
      return false;
    };
    services.clear_plan_delay = std::chrono::milliseconds(0);
    qp::set_plan_run_services(services);

    ASSERT_TRUE(qp::execute_plan_internal(id, "alice"));
    qp::join_plan_runs();
    qp::wait_for_plan_cleanups();

    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0]["status"], c.status) << report.dump();
    EXPECT_EQ(report[0]["detail"], c.detail);
    EXPECT_EQ(report[0]["target_db"], source + "_test");
    // The refused engine creates nothing, so its report is checked for status, detail and target
    // name alone.
    if (std::string(c.status) == "OK") {
      EXPECT_EQ(report[0]["tables"], c.tables);
      if (!c.rows.is_null()) {
        EXPECT_EQ(report[0]["rows"], c.rows);
      }
      EXPECT_EQ(report[0]["cleaned_up"], true);
    }
    if (engine == "mssql") {
      // Dropped, created, filled (the script's USE skipped), measured in the
      // scratch database and dropped again.
      const std::string target = source + "_test";
      // Keeps the statements that name the scratch database in a DATABASE clause, in the order
      // they ran; catalogue queries and the script's own statements are left out.
      std::vector<std::string> admin_statements;
      for (const auto& text : odbc.executed)
        if (text.find("DATABASE [" + target + "]") != std::string::npos) admin_statements.push_back(text);
      // The order is what matters: the old database is closed to others and dropped, the new one
      // is created, and the same pair of statements removes it at the end. A missing first pair
      // would restore over leftovers.
      EXPECT_EQ(admin_statements,
                (std::vector<std::string>{
                    "IF DB_ID(N'" + target + "') IS NOT NULL ALTER DATABASE [" + target +
                        "] SET SINGLE_USER WITH ROLLBACK IMMEDIATE",
                    "IF DB_ID(N'" + target + "') IS NOT NULL DROP DATABASE [" + target + "]",
                    "IF DB_ID(N'" + target + "') IS NULL CREATE DATABASE [" + target + "]",
                    "IF DB_ID(N'" + target + "') IS NOT NULL ALTER DATABASE [" + target +
                        "] SET SINGLE_USER WITH ROLLBACK IMMEDIATE",
                    "IF DB_ID(N'" + target + "') IS NOT NULL DROP DATABASE [" + target + "]"}));
      // Looked up among the committed statements, since one that was run and then rolled back
      // would have restored nothing.
      EXPECT_NE(std::find(odbc.committed.begin(), odbc.committed.end(), "INSERT INTO customers VALUES (1);"),
                odbc.committed.end());
      // The script opens with USE of the source database. If that reached the server, the tables
      // would be created in the source instead of the scratch database.
      for (const auto& text : odbc.executed) EXPECT_EQ(text.find("USE ["), std::string::npos) << text;
      // The counts are true of the scratch database only if some connection was opened with it as
      // the current database, so one such connection string must exist.
      bool measured_in_target = false;
      for (const auto& [cs, timeout] : odbc.connects)
        measured_in_target = measured_in_target || cs.find("DATABASE=" + target + ";") != std::string::npos;
      EXPECT_TRUE(measured_in_target);
      EXPECT_EQ(odbc.open_connections, 0);
    } else {
      // PostgreSQL does not go through ODBC, and the MySQL plan must be refused before anything is
      // sent.
      EXPECT_TRUE(odbc.executed.empty());
    }
    EXPECT_TRUE(admin().query("SELECT 1 FROM pg_database WHERE datname = $1", source + "_test").empty());
    auto job = qj::recent_jobs().front();
    EXPECT_EQ(job["status"], pg || engine == "mssql" ? "ok" : "error");
    EXPECT_TRUE(fs::is_empty(work / "staging" / quorvane::config::kOwnStagingFolder));
    // The services hold references to this pass's `odbc`, `clock` and `report`, which are about to
    // be destroyed, so they are replaced before the pass ends.
    qp::reset_plan_run_services();
  }
  // Puts the variable back to its old value, or removes it where it was not set; an empty string
  // would not be the same as unset.
  if (old_mode) ::setenv("QUORV_MSSQL_IMPORT", saved_mode.c_str(), 1);
  else ::unsetenv("QUORV_MSSQL_IMPORT");
}

}  // namespace
