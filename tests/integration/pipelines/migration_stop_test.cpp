// Migration runs that a stop or a silent server ends in their import or
// copy: a MariaDB-to-MariaDB import (a stop, a stop of its job by id, a stop while the target is
// frozen, a frozen target), the SQL Server direct copy's stop between
// tables and its roles, a series stopped in its second database, and the
// definers a MariaDB copy names when the target lacks them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "backup_fixture.hpp"
#include "core/text.hpp"
#include "db_engines/fake_odbc.hpp"
#include "db_engines/mysql.hpp"
#include "db_engines/mysql_session.hpp"
#include "db_engines/odbc.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/database_staging.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/target_claim.hpp"
#include "jobs/job_store.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/migration.hpp"
#include "pipelines/migration_serial.hpp"
#include "private_mariadb.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::core::json;
using quorvane::jobs::task_status;
using quorvane::pipelines::MigrationOutcome;
using quorvane::pipelines::MigrationRequest;
using quorvane::pipelines::run_migration;

struct Audit {
  std::string action, details;
  bool success;
};

class MigrationStopTest : public qv_test::BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    if (IsSkipped()) return;
    task_status().reset();
    task_status().set("lang", "en");
    set("report_language", "en");
    quorvane::appdb::load_runtime_settings();
    quorvane::pipelines::set_migration_audit(
        [this](const std::string&, const std::string& action, const std::string& details, bool success) {
          std::lock_guard lock(mutex_);
          audits_.push_back({action, details, success});
        });
  }
  void TearDown() override {
    if (!IsSkipped()) {
      quorvane::pipelines::set_migration_audit({});
      task_status().reset();
    }
    BackupFixture::TearDown();
  }
  std::string add_server(const std::string& name, const std::string& host, const std::string& port,
                         const std::string& user, const std::string& password, const std::string& engine) {
    return insert_id(
        "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
        {name, host, port, user, quorvane::appdb::PgParam::bytes(token(password)), engine});
  }
  std::vector<Audit> audits() {
    std::lock_guard lock(mutex_);
    return audits_;
  }
  // The database entries on a job's staging list.
  static std::vector<quorvane::jobs::DatabaseLeftover> staged(const std::string& job_id) {
    std::vector<quorvane::jobs::DatabaseLeftover> out;
    const auto record = quorvane::jobs::active_job(job_id);
    if (!record) return out;
    for (const auto& item : record->value("staging", json::array()))
      if (auto left = quorvane::jobs::parse_database_leftover(item)) out.push_back(*left);
    return out;
  }
  // The CSV report whose name starts with `head`.
  std::string csv_named_like(const std::string& head) {
    for (const auto& e : fs::recursive_directory_iterator(data_dir_))
      if (const std::string n = e.path().filename().string();
          n.rfind(head, 0) == 0 && quorvane::core::ends_with(n, ".csv")) {
        std::ifstream in(e.path());
        return {std::istreambuf_iterator<char>(in), {}};
      }
    return {};
  }
  // The job's message is `closing`, and so is the last line of its log.
  static void expect_closing_line(const std::string& job_id, const std::string& closing) {
    const auto record = quorvane::jobs::active_job(job_id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->value("message", ""), closing);
    const json log = record->value("log", json::array());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), closing);
  }
  // A series of "a", "b" and "c" on the test server by alice, each database's
  // run played by `one`, on the job `job_id`'s thread.
  MigrationOutcome run_series_abc(const std::string& job_id, const quorvane::pipelines::SingleMigrationFn& one) {
    quorvane::pipelines::SerialMigrationRequest r;
    r.source_server_id = std::stoll(server_id_);
    r.target_server_id = std::stoll(server_id_);
    r.databases = {"a", "b", "c"};
    r.user = "alice";
    quorvane::jobs::JobThreadScope scope(job_id);
    return quorvane::pipelines::run_migration_serial(r, one);
  }

  std::mutex mutex_;
  std::vector<Audit> audits_;
};

// A MariaDB-to-MariaDB migration on a server of the test's own, ended in
// its import: by a stop (the new database goes), by a stop of its job by id
// as the operations page sends it, by a stop while the target is frozen (the
// run ends at once), and by the target's silence (the failure names the
// server). A new database on a frozen server stays on its job's list, its
// name claimed (a migration into it is refused as busy), until the server
// answers again: then it is dropped and the job's message says so.
TEST_F(MigrationStopTest, AStopOrASilentTargetEndsAMariaDbImport) {
  quorvane::test_support::PrivateMariaDb maria;
  const auto filled = maria.root(
      "SET SESSION max_recursive_iterations = 1000000; CREATE DATABASE rvsrc; CREATE TABLE rvsrc.big (id INT PRIMARY KEY, v VARCHAR(40)); "
      "INSERT INTO rvsrc.big WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 200000) "
      "SELECT n, MD5(n) FROM s");
  ASSERT_EQ(filled.exit_code, 0) << filled.err;
  const std::string server = add_server("Maria own", maria.host(), maria.port(), "qv", "qv", "mysql");
  const std::string label = "Maria own, " + maria.host() + ":" + maria.port();
  enum class Hold { lock, freeze };
  enum class Stop { none, everything, job };
  struct Case {
    const char* what;
    Hold hold;  // what holds the import: a global read lock, or a frozen server
    Stop stop;  // everything: the global flag; job: the run's own job by id
    MigrationOutcome outcome;
    std::string message;
    bool target_left;  // the new database is still there (and on the job's list)
    std::chrono::seconds bound;
  };
  const std::vector<Case> cases = {
      {"a stop", Hold::lock, Stop::everything, MigrationOutcome::stopped,
       "⛔️ Migration stopped. Incomplete target database rvtgt_a removed (was new).", false, std::chrono::seconds(60)},
      {"a stop while the target is frozen", Hold::freeze, Stop::everything, MigrationOutcome::stopped,
       "⛔️ Migration stopped. Target database may be incomplete. Database rvtgt_b stays on the list to be removed "
       "once its server answers.",
       true, std::chrono::seconds(60)},
      {"a stop of its job", Hold::lock, Stop::job, MigrationOutcome::stopped,
       "⛔️ Migration stopped. Incomplete target database rvtgt_c removed (was new).", false, std::chrono::seconds(60)},
      {"a frozen target", Hold::freeze, Stop::none, MigrationOutcome::failed,
       "❌ Migration error: Serwer " + label + " nie odpowiada od 45 s; import przerwano. Database rvtgt_d stays on "
       "the list to be removed once its server answers.",
       true, std::chrono::seconds(120)},
  };
  char suffix = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = std::string("rvtgt_") + suffix++;
    task_status().reset();
    task_status().set("lang", "en");
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point asked{};
    const std::string job_id = std::string("migration-import-") + c.what;
    std::thread holder([&] {
      while (!done && task_status().get_string("message") != "📥 Importing SQL into " + target + "...")
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (done) return;
      std::optional<quorvane::db_engines::MysqlSession> lock;
      if (c.hold == Hold::lock) {
        quorvane::db_engines::ServerCredentials root{};
        root.host = maria.host();
        root.port = maria.port();
        root.username = "qv";
        root.password = "qv";
        lock.emplace(quorvane::db_engines::MysqlSession::open(root));
        lock->exec("FLUSH TABLES WITH READ LOCK");
      } else {
        maria.freeze();
      }
      if (c.stop != Stop::none) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (c.stop == Stop::job) {
          quorvane::jobs::request_job_cancel(std::vector<std::string>{job_id});
        } else {
          task_status().set("cancel_requested", true);
        }
      }
      asked = std::chrono::steady_clock::now();
      // A run that never sees the stop or the silence fails the test
      // instead of holding it.
      for (int i = 0; !done && i < (c.hold == Hold::lock ? 20 : 3000); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (lock) lock->exec("UNLOCK TABLES");
      // A frozen server goes on when the test has read what the run left.
    });
    ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, "migration", {{"kind", "migration"}}));
    MigrationRequest r;
    r.source_server_id = r.target_server_id = std::stoll(server);
    r.source_db = "rvsrc";
    r.target_db_name = target;
    r.user = "alice";
    MigrationOutcome outcome;
    {
      quorvane::jobs::JobThreadScope scope(job_id);
      outcome = run_migration(r);
    }
    const auto ended = std::chrono::steady_clock::now();
    done = true;
    holder.join();
    ASSERT_NE(asked, std::chrono::steady_clock::time_point{}) << task_status().get_string("message");
    EXPECT_LT(ended - asked, c.bound);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(task_status().get_string("message"), c.message);
    EXPECT_EQ(task_status().get("log").back(), c.message);
    const auto record = quorvane::jobs::active_job(job_id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->value("message", ""), c.message);
    const std::string history = std::string(",Migration,") + target + ",rvsrc," +
                                (c.outcome == MigrationOutcome::stopped ? "CANCELLED" : "ERROR") + ",alice\n";
    EXPECT_NE(history_text().find(history), std::string::npos) << history_text();
    const auto entries = staged(job_id);
    ASSERT_EQ(entries.size(), c.target_left ? 1u : 0u);
    if (c.target_left) {
      EXPECT_EQ(entries[0].database, target);
      EXPECT_EQ(entries[0].role, "new");
    }
    // A stop of the job by id leaves no global flag behind.
    if (c.stop == Stop::job) {
      EXPECT_FALSE(task_status().flag("cancel_requested"));
    }
    quorvane::jobs::release_job(job_id, outcome == MigrationOutcome::stopped ? "cancelled" : "error");
    const auto count_target = [&] {
      return quorvane::core::trim(
          maria.root("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + target + "'").out);
    };
    if (c.target_left) {
      // Meanwhile the name is the stopped run's: a migration into it is
      // refused as busy before it touches anything.
      const std::string next_job = job_id + " again";
      ASSERT_TRUE(quorvane::jobs::acquire_job(next_job, "migration", {{"kind", "migration"}}));
      {
        quorvane::jobs::JobThreadScope scope(next_job);
        EXPECT_EQ(run_migration(r), MigrationOutcome::refused);
      }
      EXPECT_EQ(task_status().get_string("message"),
                "❌ Baza " + target + " na serwerze Maria own jest już celem innej trwającej operacji.");
      quorvane::jobs::release_job(next_job, "error");
      maria.resume();
      // Dropped once the server answers (a drop that never comes fails
      // the test after a generous bound).
      const std::string sentence = "Database " + target + " was removed once its server answered again.";
      const auto told = [&] {
        const auto row = quorvane::jobs::get_operation_job_from_db(job_id);
        return row && row->value("message", "").find(sentence) != std::string::npos;
      };
      for (int i = 0; i < 1200 && !(told() && count_target() == "0" &&
                                    !quorvane::jobs::target_claimed(server, target));
           ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(told());
      EXPECT_FALSE(quorvane::jobs::target_claimed(server, target));
      EXPECT_FALSE(db().exec("SELECT staging_json FROM operation_jobs WHERE id = $1", {job_id}).at(0, 0));
    }
    EXPECT_EQ(count_target(), "0");
  }
  EXPECT_EQ(quorvane::core::trim(maria.root("SELECT COUNT(*) FROM rvsrc.big").out), "200000");
}

// A replacing MariaDB-to-MariaDB migration stopped in each of its phases
// says what became of its target: stopped while it dumps (the source's
// table locked holds the dump), the target is unchanged and keeps its rows;
// stopped while it imports (a global read lock holds it), the target was
// dropped for the migration and is incomplete. Into a new name, a stop
// while it dumps says that the database was not created.
TEST_F(MigrationStopTest, AReplacingMariaDbMigrationStoppedInEachPhaseTellsItsTarget) {
  quorvane::test_support::PrivateMariaDb maria;
  const auto filled = maria.root(
      "SET SESSION max_recursive_iterations = 1000000; CREATE DATABASE phsrc; CREATE TABLE phsrc.big (id INT PRIMARY "
      "KEY, v VARCHAR(40)); INSERT INTO phsrc.big WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s "
      "WHERE n < 100000) SELECT n, MD5(n) FROM s");
  ASSERT_EQ(filled.exit_code, 0) << filled.err;
  const std::string server = add_server("Maria own", maria.host(), maria.port(), "qv", "qv", "mysql");
  struct Case {
    const char* phase;
    std::string at;    // the message of the phase, at which the stop is asked
    std::string hold;  // what holds the phase: the statement of a session of the test's own
    std::string ending;
    bool keeps_rows;
    std::string target;
    bool exists = true;  // the target is there before the run
  };
  const std::vector<Case> cases = {
      {"the dump", "📤 Dumping database phsrc", "LOCK TABLES phsrc.big WRITE",
       "⛔️ Operation cancelled. Database phtgt_dump is unchanged.", true, "phtgt_dump"},
      {"the import", "📥 Importing SQL into phtgt_import", "FLUSH TABLES WITH READ LOCK",
       "⛔️ Migration stopped. Target database may be incomplete. Database phtgt_import was dropped for the "
       "migration and is incomplete.",
       false, "phtgt_import"},
      {"the dump into a new name", "📤 Dumping database phsrc", "LOCK TABLES phsrc.big WRITE",
       "⛔️ Operation cancelled. Database phtgt_new was not created.", false, "phtgt_new", false},
  };
  quorvane::db_engines::ServerCredentials own{};
  own.engine = "mysql";
  own.host = maria.host();
  own.port = maria.port();
  own.username = own.password = "qv";
  quorvane::db_engines::MysqlOpenOptions open;
  open.autocommit = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    const bool dump = c.at.find("Dumping") != std::string::npos;
    const std::string& target = c.target;
    if (c.exists) {
      ASSERT_EQ(maria.root("CREATE DATABASE " + target + "; CREATE TABLE " + target + ".own (a INT); INSERT INTO " +
                           target + ".own VALUES (1), (2), (3)")
                    .exit_code,
                0);
    }
    task_status().reset();
    task_status().set("lang", "en");
    const std::string job_id = std::string("migration-phase-") + c.phase;
    std::atomic<bool> done{false};
    std::thread holder([&] {
      std::optional<quorvane::db_engines::MysqlSession> lock;
      // The dump's lock is taken before the run starts; the import's once
      // its phase has begun.
      if (dump) {
        lock.emplace(quorvane::db_engines::MysqlSession::open(own, open));
        lock->exec(c.hold);
      }
      while (!done && task_status().get_string("message").rfind(c.at, 0) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (done) return;
      if (!lock) {
        lock.emplace(quorvane::db_engines::MysqlSession::open(own, open));
        lock->exec(c.hold);
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      task_status().set("cancel_requested", true);
      for (int i = 0; !done && i < 1200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      lock->exec("UNLOCK TABLES");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, "migration", {{"kind", "migration"}}));
    MigrationRequest r;
    r.source_server_id = r.target_server_id = std::stoll(server);
    r.source_db = "phsrc";
    r.target_db_name = target;
    r.replace_if_exists = true;
    r.user = "alice";
    MigrationOutcome outcome;
    {
      quorvane::jobs::JobThreadScope scope(job_id);
      outcome = run_migration(r);
    }
    done = true;
    holder.join();
    EXPECT_EQ(outcome, MigrationOutcome::stopped);
    EXPECT_EQ(task_status().get_string("message"), c.ending);
    EXPECT_EQ(task_status().get("log").back(), c.ending);
    EXPECT_EQ(quorvane::core::trim(maria.root("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                                              target + "' AND TABLE_NAME = 'own'")
                                       .out),
              c.keeps_rows ? "1" : "0");
    if (!c.exists) {
      EXPECT_EQ(quorvane::core::trim(
                    maria.root("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + target + "'")
                        .out),
                "0");
    }
    if (c.keeps_rows) {
      EXPECT_EQ(quorvane::core::trim(maria.root("SELECT COUNT(*) FROM " + target + ".own").out), "3");
    }
    quorvane::jobs::release_job(job_id, "cancelled");
  }
}

// SQL Server to SQL Server through the scripted ODBC fake: the database the
// direct copy makes is on the job's list with its identity while it fills;
// a stop in the first table (asked as it is read, or while its first batch
// is written) ends the copy before its next batch and before the second
// table, and drops it; roles asked for are carried before the copy.
TEST_F(MigrationStopTest, SqlServerDirectCopyStopsBetweenTablesAndCarriesRoles) {
  namespace odbc = quorvane::db_engines::odbc;
  using quorvane::testing::FakeOdbc;
  using quorvane::testing::FakeResult;
  const std::string source = add_server("MS", "sql01", "1433", "sa", "Ms#Secret1", "mssql");
  const std::string target = add_server("MS2", "sql01", "1433", "sa", "Ms#Secret1", "mssql");
  const std::string identity = "7 2026-12-29T08:00:00.123";
  struct Case {
    const char* what;
    bool stop;   // asked while the first table is read
    bool roles;  // include_roles
    MigrationOutcome outcome;
    std::string message;  // the closing message, or its start
    bool in_batch = false;  // the stop is asked while the first table's first batch is written
  };
  const std::vector<Case> cases = {
      {"a stop in the first table", true, false, MigrationOutcome::stopped,
       "⛔️ Migration stopped. Incomplete target database shop_copy removed (was new)."},
      {"a stop in the first table's first batch", true, false, MigrationOutcome::stopped,
       "⛔️ Migration stopped. Incomplete target database shop_copy removed (was new).", true},
      {"roles", false, true, MigrationOutcome::completed, "✅ Migration completed: shop → shop_copy (MS2) in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOdbc fake;
    odbc::set_default_driver(&fake);
    struct Restore {
      ~Restore() { odbc::set_default_driver(nullptr); }
    } restore;
    const std::string job_id = std::string("mssql-copy-") + c.what;
    ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, "migration", {{"kind", "migration"}}));
    bool created = false;
    std::vector<quorvane::jobs::DatabaseLeftover> while_filling;
    fake.handler = [&](const std::string& sql, const std::vector<odbc::Value>&) -> std::optional<FakeResult> {
      if (sql.rfind("CREATE DATABASE", 0) == 0) created = true;
      if (sql.find("CAST(database_id") != std::string::npos)
        return created ? FakeResult::value(identity) : FakeResult::rows({});
      if (sql.find("FROM sys.databases") != std::string::npos)
        return FakeResult::rows(created ? std::vector<odbc::Row>{{std::string("shop")}, {std::string("shop_copy")}}
                                        : std::vector<odbc::Row>{{std::string("shop")}});
      if (sql.find("@@SERVERNAME") != std::string::npos) return FakeResult::value(std::string("SQL01"));
      if (sql.find("FROM sys.server_principals sp") != std::string::npos)
        return FakeResult::rows({{std::string("app_login"), std::string("SQL_LOGIN"), odbc::Bytes{0x02, 0x00, 0xab},
                                  std::int64_t{0}, std::string("master")}});
      if (sql.rfind("SELECT TABLE_SCHEMA, TABLE_NAME", 0) == 0)
        return FakeResult::rows({{std::string("dbo"), std::string("a")}, {std::string("dbo"), std::string("b")}});
      if (sql.find("INFORMATION_SCHEMA.COLUMNS") != std::string::npos)
        return FakeResult::rows({{std::string("id"), std::string("int"), std::string("NO"), odbc::Null{}, odbc::Null{},
                                  odbc::Null{}, std::int64_t{0}, std::int64_t{0}}});
      if (sql == "SELECT [id] FROM [dbo].[a]") {
        while_filling = staged(job_id);
        if (c.stop && !c.in_batch) task_status().set("cancel_requested", true);
        std::vector<odbc::Row> rows;
        for (std::int64_t id = 1; id <= 2500; ++id) rows.push_back({id});
        return FakeResult::rows(rows);
      }
      if (c.in_batch && sql.rfind("INSERT INTO [dbo].[a]", 0) == 0) task_status().set("cancel_requested", true);
      if (sql == "SELECT [id] FROM [dbo].[b]") return FakeResult::rows({{std::int64_t{2}}});
      return std::nullopt;
    };
    task_status().reset();
    task_status().set("lang", "en");
    {
      std::lock_guard lock(mutex_);
      audits_.clear();
    }
    MigrationRequest r;
    r.source_server_id = std::stoll(source);
    r.target_server_id = std::stoll(target);
    r.source_db = "shop";
    r.target_db_name = "shop_copy";
    r.include_roles = c.roles;
    r.user = "alice";
    MigrationOutcome outcome;
    {
      quorvane::jobs::JobThreadScope scope(job_id);
      outcome = run_migration(r);
    }
    EXPECT_EQ(outcome, c.outcome);
    const std::string message = task_status().get_string("message");
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    EXPECT_EQ(task_status().get("log").back(), message);
    EXPECT_EQ(fake.open_connections, 0);
    // The new database was on the list with its identity while it filled,
    // and is off it at the end.
    ASSERT_EQ(while_filling.size(), 1u);
    EXPECT_EQ(while_filling[0].database, "shop_copy");
    EXPECT_EQ(while_filling[0].role, "new");
    EXPECT_EQ(while_filling[0].identity, identity);
    EXPECT_TRUE(staged(job_id).empty());
    const auto& ex = fake.executed;
    const auto at = [&](const std::string& head) {
      return std::find_if(ex.begin(), ex.end(), [&](const std::string& e) { return e.rfind(head, 0) == 0; });
    };
    const auto create = at("CREATE DATABASE [shop_copy]");
    ASSERT_NE(create, ex.end());
    const bool second_table = at("SELECT [id] FROM [dbo].[b]") != ex.end();
    EXPECT_EQ(second_table, !c.stop);
    // Batches of 1000 rows of the first table: none once stopped as it is
    // read, one once stopped in its first batch, three when not stopped.
    const auto batches = std::count_if(fake.log.begin(), fake.log.end(), [](const std::string& e) {
      return e.rfind("execute_many: INSERT INTO [dbo].[a]", 0) == 0;
    });
    EXPECT_EQ(batches, c.in_batch ? 1 : c.stop ? 0 : 3);
    const auto drop_after = std::find_if(create, ex.end(), [](const std::string& e) {
      return e.find("DROP DATABASE") != std::string::npos;
    });
    EXPECT_EQ(drop_after != ex.end(), c.stop);
    // The login came over before the copy's drop and create.
    const auto login = std::find_if(ex.begin(), ex.end(), [](const std::string& e) {
      return e.find("CREATE LOGIN [app_login]") != std::string::npos;
    });
    EXPECT_EQ(login != ex.end(), c.roles);
    if (c.roles) {
      EXPECT_LT(login - ex.begin(), create - ex.begin());
      const auto a = audits();
      EXPECT_TRUE(std::any_of(a.begin(), a.end(), [](const Audit& x) { return x.action == "roles_migrate"; }));
    }
    quorvane::jobs::release_job(job_id, outcome == MigrationOutcome::stopped ? "cancelled" : "ok");
  }
}

// A SQL Server direct copy that fails tells what became of its target: one
// that was there is dropped and incomplete once its DROP returned, and is
// still there when the DROP failed; a new one the copy made is removed, its
// identity read back first.
TEST_F(MigrationStopTest, SqlServerDirectCopyFailureTellsWhatBecameOfTheTarget) {
  namespace odbc = quorvane::db_engines::odbc;
  using quorvane::testing::FakeOdbc;
  using quorvane::testing::FakeResult;
  const std::string source = add_server("MS", "sql01", "1433", "sa", "Ms#Secret1", "mssql");
  const std::string target = add_server("MS2", "sql01", "1433", "sa", "Ms#Secret1", "mssql");
  const std::string identity = "7 2026-12-29T08:00:00.123";
  struct Case {
    const char* what;
    bool existed;     // shop_copy is there before the run
    bool drop_fails;  // else the second table's read fails
    std::string told;       // what the failure says of the target
    bool dropped_after;     // a DROP DATABASE follows the CREATE
    bool refill_while_filling;  // the target was on the list as dropped while it filled
  };
  const std::vector<Case> cases = {
      {"an existing target, a failure after its drop", true, false,
       "Database shop_copy was dropped for the migration and is incomplete.", false, true},
      {"an existing target whose drop fails", true, true,
       "Database shop_copy is still there: its drop for the migration was not done.", false, false},
      {"a new target", false, false, "; the incomplete target database shop_copy was removed (it was new).", true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOdbc fake;
    odbc::set_default_driver(&fake);
    struct Restore {
      ~Restore() { odbc::set_default_driver(nullptr); }
    } restore;
    const std::string job_id = std::string("mssql-fail-") + c.what;
    ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, "migration", {{"kind", "migration"}}));
    bool there = c.existed;
    std::vector<quorvane::jobs::DatabaseLeftover> while_filling;
    fake.handler = [&](const std::string& sql, const std::vector<odbc::Value>&) -> std::optional<FakeResult> {
      if (sql.find("DROP DATABASE") != std::string::npos) {
        if (c.drop_fails && there) return FakeResult::fail("Cannot drop database because it is currently in use.");
        there = false;
      }
      if (sql.rfind("CREATE DATABASE", 0) == 0) there = true;
      if (sql.find("CAST(database_id") != std::string::npos)
        return there ? FakeResult::value(identity) : FakeResult::rows({});
      if (sql.find("FROM sys.databases") != std::string::npos)
        return FakeResult::rows(there ? std::vector<odbc::Row>{{std::string("shop")}, {std::string("shop_copy")}}
                                      : std::vector<odbc::Row>{{std::string("shop")}});
      if (sql.find("@@SERVERNAME") != std::string::npos) return FakeResult::value(std::string("SQL01"));
      if (sql.rfind("SELECT TABLE_SCHEMA, TABLE_NAME", 0) == 0)
        return FakeResult::rows({{std::string("dbo"), std::string("a")}, {std::string("dbo"), std::string("b")}});
      if (sql.find("INFORMATION_SCHEMA.COLUMNS") != std::string::npos)
        return FakeResult::rows({{std::string("id"), std::string("int"), std::string("NO"), odbc::Null{}, odbc::Null{},
                                  odbc::Null{}, std::int64_t{0}, std::int64_t{0}}});
      if (sql == "SELECT [id] FROM [dbo].[a]") {
        while_filling = staged(job_id);
        return FakeResult::rows({{std::int64_t{1}}});
      }
      if (sql == "SELECT [id] FROM [dbo].[b]") return FakeResult::fail("The connection was lost.");
      return std::nullopt;
    };
    task_status().reset();
    task_status().set("lang", "en");
    MigrationRequest r;
    r.source_server_id = std::stoll(source);
    r.target_server_id = std::stoll(target);
    r.source_db = "shop";
    r.target_db_name = "shop_copy";
    r.replace_if_exists = true;
    r.user = "alice";
    MigrationOutcome outcome;
    {
      quorvane::jobs::JobThreadScope scope(job_id);
      outcome = run_migration(r);
    }
    EXPECT_EQ(outcome, MigrationOutcome::failed);
    const std::string message = task_status().get_string("message");
    EXPECT_EQ(message.rfind("❌ Migration error: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.told), std::string::npos) << message;
    if (!c.refill_while_filling) {
      EXPECT_EQ(message.find("was dropped"), std::string::npos) << message;
    }
    EXPECT_EQ(task_status().get("log").back(), message);
    EXPECT_EQ(fake.open_connections, 0);
    const bool refilled = std::any_of(while_filling.begin(), while_filling.end(), [](const auto& e) {
      return e.role == "refill" && e.run == "migration" && e.dropped == std::optional(true);
    });
    EXPECT_EQ(refilled, c.refill_while_filling);
    EXPECT_TRUE(staged(job_id).empty());
    const auto& ex = fake.executed;
    const auto create = std::find_if(ex.begin(), ex.end(), [](const std::string& e) {
      return e.rfind("CREATE DATABASE [shop_copy]", 0) == 0;
    });
    const bool dropped_after = create != ex.end() && std::any_of(create, ex.end(), [](const std::string& e) {
      return e.find("DROP DATABASE") != std::string::npos;
    });
    EXPECT_EQ(dropped_after, c.dropped_after);
    EXPECT_EQ(there, !c.dropped_after);
    quorvane::jobs::release_job(job_id, "error");
  }
}

// A series whose second database's run is stopped: that database counts as
// cancelled, in the closing line (the job's last), the audit line and the
// report, and the third is never started and is named as not migrated.
TEST_F(MigrationStopTest, ASeriesStoppedInItsSecondDatabaseCountsItCancelled) {
  const std::string job_id = "migration-serial-stopped";
  ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, "migration", {{"kind", "migration"}}));
  std::vector<std::string> started;
  const auto one = [&](const MigrationRequest& r) {
    started.push_back(r.source_db);
    if (r.source_db != "b") return MigrationOutcome::completed;
    task_status().update_and_log({{"message", "⛔️ Stopped."}, {"cancel_requested", false}}, "⛔️ Stopped.");
    return MigrationOutcome::stopped;
  };
  const MigrationOutcome outcome = run_series_abc(job_id, one);
  EXPECT_EQ(outcome, MigrationOutcome::stopped);
  EXPECT_EQ(started, (std::vector<std::string>{"a", "b"}));
  const std::string closing = "⛔️ Serial migration stopped. Completed 1/3 databases. Cancelled: b. Not migrated: c.";
  expect_closing_line(job_id, closing);
  const auto a = audits();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].details, "Serial migration stopped: 1 of 3 databases (Main PG → Main PG), cancelled: b, not migrated: c");
  EXPECT_FALSE(a[0].success);
  const std::string csv = csv_named_like("raport_migration_migration_serial_");
  EXPECT_NE(csv.find("Main PG,b,Main PG,b,CANCELLED"), std::string::npos) << csv;
  EXPECT_EQ(csv.find("Main PG,c,"), std::string::npos) << csv;
  quorvane::jobs::release_job(job_id, "cancelled");
}

// A series whose second database's run is stopped after it dropped that
// database's target says what the run said of it: its closing line and its
// report row tell the target dropped and left incomplete.
TEST_F(MigrationStopTest, ASeriesStoppedInADatabaseItsRunLeftIncompleteSaysSo) {
  const std::string job_id = "migration-serial-incomplete";
  ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, "migration", {{"kind", "migration"}}));
  const std::string said =
      "Migration stopped. Target database may be incomplete. Database b was dropped for the migration and is "
      "incomplete.";
  const auto one = [&](const MigrationRequest& r) {
    if (r.source_db != "b") return MigrationOutcome::completed;
    task_status().update_and_log({{"message", "⛔️ " + said}, {"cancel_requested", false}}, "⛔️ " + said);
    if (r.end_message) *r.end_message = "⛔️ " + said;
    return MigrationOutcome::stopped;
  };
  EXPECT_EQ(run_series_abc(job_id, one), MigrationOutcome::stopped);
  expect_closing_line(job_id,
                      "⛔️ Serial migration stopped. Completed 1/3 databases. Cancelled: b. b: " + said + " Not migrated: c.");
  const std::string csv = csv_named_like("raport_migration_migration_serial_");
  EXPECT_NE(csv.find("Main PG,b,Main PG,b,CANCELLED: " + said), std::string::npos) << csv;
  quorvane::jobs::release_job(job_id, "cancelled");
}

// A series whose second database's run is stopped once its target, dropped
// and filled again, holds the whole copy: that database counts as migrated
// (as a restore of a date counts it restored), in the closing line, the
// audit line and the report, and the third is named as not migrated.
TEST_F(MigrationStopTest, ASeriesStoppedWithItsSecondTargetFilledAgainCountsItMigrated) {
  const std::string job_id = "migration-serial-filled";
  ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, "migration", {{"kind", "migration"}}));
  std::vector<std::string> started;
  const auto one = [&](const MigrationRequest& r) {
    started.push_back(r.source_db);
    if (r.source_db != "b") return MigrationOutcome::completed;
    if (r.target_filled) *r.target_filled = true;
    task_status().update_and_log({{"message", "⛔️ Operation cancelled."}, {"cancel_requested", false}},
                                 "⛔️ Operation cancelled.");
    return MigrationOutcome::stopped;
  };
  EXPECT_EQ(run_series_abc(job_id, one), MigrationOutcome::stopped);
  EXPECT_EQ(started, (std::vector<std::string>{"a", "b"}));
  const std::string closing = "⛔️ Serial migration stopped. Completed 2/3 databases. Not migrated: c.";
  expect_closing_line(job_id, closing);
  const auto a = audits();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].details, "Serial migration stopped: 2 of 3 databases (Main PG → Main PG), not migrated: c");
  const std::string csv = csv_named_like("raport_migration_migration_serial_");
  EXPECT_NE(csv.find("Main PG,b,Main PG,b,OK"), std::string::npos) << csv;
  EXPECT_EQ(csv.find("CANCELLED"), std::string::npos) << csv;
  quorvane::jobs::release_job(job_id, "cancelled");
}

// A stop that comes as the second database's run begins, before that run
// has touched anything: the series names that database and the rest as not
// migrated, not as cancelled, and the run says its target is as it was.
TEST_F(MigrationStopTest, ASeriesStoppedAsARunBeginsNamesItNotMigrated) {
  const std::string job_id = "migration-serial-not-begun";
  ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, "migration", {{"kind", "migration"}}));
  std::string run_end;
  const auto one = [&](const MigrationRequest& r) {
    if (r.source_db == "a") return MigrationOutcome::completed;
    quorvane::jobs::request_job_cancel(std::vector<std::string>{job_id});
    const MigrationOutcome outcome = run_migration(r);
    run_end = task_status().get_string("message");
    return outcome;
  };
  EXPECT_EQ(run_series_abc(job_id, one), MigrationOutcome::stopped);
  EXPECT_EQ(run_end, "⛔️ Operation cancelled. Database b was not created.");
  const std::string closing = "⛔️ Serial migration stopped. Completed 1/3 databases. Not migrated: b, c.";
  expect_closing_line(job_id, closing);
  quorvane::jobs::release_job(job_id, "cancelled");
}

// A stop that comes after a database of the series was replaced is too late
// for it; with databases still to come it is taken for them: the answer
// says both, the next database is never started, and the closing line
// repeats the too-late stop and names the databases not migrated. For the
// series' last database it is only too late, and the closing line tells it.
TEST_F(MigrationStopTest, AStopTooLateForOneDatabaseOfASeriesIsTakenForTheRest) {
  struct Case {
    const char* name;
    std::string stopped_in;  // the database past whose point of no return the stop comes
    bool taken;
    std::vector<std::string> started;
    std::string closing;
    bool in_audit = false;  // the stop comes as the series writes its audit line, after the last run
  };
  const std::string after_last = "✅ Serial migration completed: 3 databases. The stop came after database c was replaced.";
  const Case cases[] = {
      {"after the first database", "a", true, {"a"},
       "⛔️ Serial migration stopped. Completed 1/3 databases. Not migrated: b, c. The stop came after database a was "
       "replaced."},
      {"after the last database", "c", false, {"a", "b", "c"}, after_last},
      {"as the series audits its end", "c", false, {"a", "b", "c"}, after_last, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task_status().reset();
    task_status().set("lang", "en");
    const std::string job_id = std::string("migration-serial-late-") + c.stopped_in + (c.in_audit ? "-audit" : "");
    ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, "migration", {{"kind", "migration"}}));
    std::vector<std::string> started;
    std::optional<quorvane::jobs::StopRequestOutcome> answer;
    quorvane::pipelines::set_migration_audit([&](const std::string&, const std::string&, const std::string& details,
                                                 bool) {
      if (c.in_audit && details.rfind("Serial migration", 0) == 0)
        answer = quorvane::jobs::request_job_cancel(std::vector<std::string>{job_id});
    });
    // Each database's run passes its point of no return as a replacing run
    // does; the stop comes after it.
    const auto one = [&](const MigrationRequest& r) {
      started.push_back(r.source_db);
      quorvane::jobs::leave_point_of_no_return();
      if (quorvane::jobs::stop_before_point_of_no_return("The stop came after database " + r.source_db +
                                                         " was replaced."))
        return MigrationOutcome::stopped;
      if (r.source_db == c.stopped_in && !c.in_audit)
        answer = quorvane::jobs::request_job_cancel(std::vector<std::string>{job_id});
      return MigrationOutcome::completed;
    };
    const MigrationOutcome outcome = run_series_abc(job_id, one);
    EXPECT_EQ(outcome, c.taken ? MigrationOutcome::stopped : MigrationOutcome::completed);
    EXPECT_EQ(started, c.started);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->taken, c.taken ? std::vector<std::string>{job_id} : std::vector<std::string>{});
    ASSERT_EQ(answer->too_late.size(), 1u);
    EXPECT_EQ(answer->too_late[0].second, "The stop came after database " + c.stopped_in + " was replaced.");
    const auto record = quorvane::jobs::active_job(job_id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->value("message", ""), c.closing);
    const json log = record->value("log", json::array());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), c.closing);
    quorvane::jobs::release_job(job_id, c.taken ? "cancelled" : "ok");
  }
}

// A MariaDB copy onto a server that lacks the account its view, procedure
// and trigger run as: each is named as a warning of the completed run.
TEST_F(MigrationStopTest, AMariaDbCopyNamesDefinersTheTargetLacks) {
  if (qv_test::env_or("QUORV_TEST_MYSQL_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
  quorvane::db_engines::ServerCredentials maria{};
  maria.engine = "mysql";
  maria.host = qv_test::env_or("QUORV_TEST_MYSQL_HOST");
  maria.port = qv_test::env_or("QUORV_TEST_MYSQL_PORT");
  maria.username = qv_test::env_or("QUORV_TEST_MYSQL_USER");
  maria.password = qv_test::env_or("QUORV_TEST_MYSQL_PASSWORD");
  const std::string tag = quorvane::core::hex_encode(quorvane::core::random_bytes(4));
  const std::string source_db = "qv_def_" + tag, account = "qv_def_" + tag;
  quorvane::db_engines::MysqlOpenOptions o;
  o.autocommit = true;
  auto admin_session = quorvane::db_engines::MysqlSession::open(maria, o);
  struct Cleanup {
    quorvane::db_engines::MysqlSession& s;
    std::string db, account;
    ~Cleanup() {
      try {
        s.exec("DROP DATABASE IF EXISTS `" + db + "`");
        s.exec("DROP USER IF EXISTS `" + account + "`@`%`");
      } catch (const std::exception&) {
      }
    }
  } cleanup{admin_session, source_db, account};
  admin_session.exec("CREATE USER `" + account + "`@`%`");
  admin_session.exec("CREATE DATABASE `" + source_db + "`");
  admin_session.exec("USE `" + source_db + "`");
  admin_session.exec("CREATE TABLE t (id INT PRIMARY KEY)");
  // The target's own account: no warning.
  admin_session.exec("CREATE DEFINER = `qv`@`127.0.0.1` PROCEDURE p_kept() SELECT 2");
  const std::string as = "CREATE DEFINER = `" + account + "`@`%` ";
  admin_session.exec(as + "VIEW v_away AS SELECT id FROM t");
  admin_session.exec(as + "PROCEDURE p_away() SELECT 1");
  admin_session.exec(as + "TRIGGER t_away BEFORE INSERT ON t FOR EACH ROW SET NEW.id = NEW.id");
  quorvane::test_support::PrivateMariaDb target;
  MigrationRequest r;
  r.source_server_id = std::stoll(add_server("Maria", maria.host, maria.port, maria.username, maria.password, "mysql"));
  r.target_server_id = std::stoll(add_server("Maria own", target.host(), target.port(), "qv", "qv", "mysql"));
  r.source_db = source_db;
  r.target_db_name = "copied";
  r.user = "alice";
  ASSERT_EQ(run_migration(r), MigrationOutcome::completed) << task_status().get_string("message");
  const std::string message = task_status().get_string("message");
  EXPECT_EQ(message.rfind("✅ Migration completed: ", 0), 0u) << message;
  const std::string definer = " (" + account + "@%)";
  const std::string warnings = " ⚠️ Warning: Definer missing on the target server: procedure p_away" + definer +
                               "; Definer missing on the target server: trigger t_away" + definer +
                               "; Definer missing on the target server: view v_away" + definer;
  ASSERT_GE(message.size(), warnings.size());
  EXPECT_EQ(message.substr(message.size() - warnings.size()), warnings) << message;
  EXPECT_EQ(task_status().get("log").back(), message);
}

}  // namespace
