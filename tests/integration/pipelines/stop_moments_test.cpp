// Stops of runs that replace an existing database, asked at each moment of
// the run through the moment seam. Into PostgreSQL: before the import, in
// it, once the data are in (right before the swap) and after the swap; up to
// the swap a stop is taken and the target stays as it was, after it the stop
// is answered as too late and the run ends as the replacement it is. Into
// MariaDB, whose target is dropped and filled again, from before the drop to
// after the run's last look for a stop. Into a new database, on either side
// of the last look it gets once its data are in.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "backup_fixture.hpp"
#include "core/text.hpp"
#include "db_engines/mysql.hpp"
#include "db_engines/mysql_session.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/database_staging.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/backup.hpp"
#include "pipelines/migration.hpp"
#include "pipelines/pg_target_swap.hpp"
#include "pipelines/restore.hpp"
#include "pipelines/run_moments.hpp"

namespace {

using quorvane::core::json;
using quorvane::jobs::task_status;
using quorvane::pipelines::RunMoment;

class StopMomentsTest : public qv_test::BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    if (IsSkipped()) return;
    task_status().reset();
    task_status().set("lang", "en");
    set("report_language", "en");
    quorvane::appdb::load_runtime_settings();
    quorvane::pipelines::set_migration_audit([](const std::string&, const std::string&, const std::string&, bool) {});
  }
  void TearDown() override {
    if (!IsSkipped()) {
      quorvane::pipelines::detail::set_run_moment_hook({});
      quorvane::pipelines::set_migration_audit({});
      for (const auto& name : mysql_dbs_) {
        try {
          quorvane::db_engines::MysqlAdapter(mysql_).drop_database(name);
        } catch (const std::exception&) {
        }
      }
      task_status().reset();
    }
    BackupFixture::TearDown();
  }
  // A database of the test server with three rows of its own.
  // A backup of `db` (the source database by default) of the server
  // `server_id` (the fixture's PostgreSQL by default), made as alice: its
  // file name, empty when it failed.
  std::string backup_of_source(const std::string& db = {}, const std::string& server_id = {}) {
    quorvane::pipelines::BackupArgs backup;
    backup.db = db.empty() ? source_db_ : db;
    backup.user = "alice";
    backup.server_id = server_id.empty() ? server_id_ : server_id;
    backup.send_email_report = false;
    const json done = quorvane::pipelines::run_backup(backup).value_or(json::object());
    EXPECT_EQ(done.value("status", ""), "OK") << done.dump();
    return done.value("file", std::string());
  }

  // The run of a case, as the job `job_id`: a restore of `file` (a backup
  // of `source_db`) into `target` on the server `target_server`, or a
  // replacing migration of `source_db` from `source_server` into it. A
  // restore that gives no result counts as stopped.
  quorvane::pipelines::MigrationOutcome run_as_job(const std::string& job_id, bool restore, const std::string& source_db,
                                                   const std::string& file, const std::string& source_server,
                                                   const std::string& target_server, const std::string& target) {
    quorvane::jobs::JobThreadScope scope(job_id);
    if (restore) {
      quorvane::pipelines::RestoreOptions o;
      o.target_db = target;
      o.server_id = std::stoll(target_server);
      o.send_email_report = false;
      return quorvane::pipelines::run_restore(source_db, file, o).has_value()
                 ? quorvane::pipelines::MigrationOutcome::completed
                 : quorvane::pipelines::MigrationOutcome::stopped;
    }
    quorvane::pipelines::MigrationRequest r;
    r.source_server_id = std::stoll(source_server);
    r.source_db = source_db;
    r.target_server_id = std::stoll(target_server);
    r.target_db_name = target;
    r.replace_if_exists = true;
    r.user = "alice";
    return quorvane::pipelines::run_migration(r);
  }

  std::string existing_target() {
    const std::string name = "qvstop_" + quorvane::core::hex_encode(quorvane::core::random_bytes(4));
    extra_dbs_.push_back(name);
    admin().exec("CREATE DATABASE " + name);
    auto conn = source(name);
    conn.exec("CREATE TABLE items (id int PRIMARY KEY, name text, price numeric(10,2))");
    conn.exec("INSERT INTO items VALUES (1, 'own', 1), (2, 'own', 2), (3, 'own', 3)");
    return name;
  }
  std::string scalar(const std::string& sql, const std::vector<quorvane::appdb::PgParam>& params = {}) {
    const auto r = admin().exec(sql, params);
    return r.empty() ? std::string() : r.at(0, 0).value_or("");
  }
  std::string oid_of(const std::string& name) {
    return scalar("SELECT oid::text FROM pg_database WHERE datname = $1", {name});
  }
  // The scratch copies of job `job_id` (named after its last twelve letters
  // and digits).
  std::string scratch_copies(const std::string& job_id) {
    std::string tag;
    for (const char c : job_id)
      if (std::isalnum(static_cast<unsigned char>(c))) tag.push_back(c);
    tag = tag.substr(tag.size() > 12 ? tag.size() - 12 : 0);
    return scalar("SELECT count(*)::text FROM pg_database WHERE datname LIKE $1", {"qv\\_restore\\_" + tag + "\\_%"});
  }
  // A MariaDB source database of 2,000 items, or nothing without a MariaDB.
  // A MariaDB database `name` (dropped at the end) with an empty items
  // table, and a session on it.
  quorvane::db_engines::MysqlSession maria_items_database(const std::string& name) {
    mysql_dbs_.push_back(name);
    quorvane::db_engines::MysqlAdapter(mysql_).create_database(name);
    quorvane::db_engines::MysqlOpenOptions o;
    o.database = name;
    o.autocommit = true;
    auto session = quorvane::db_engines::MysqlSession::open(mysql_, o);
    session.exec("CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(40), price DECIMAL(10,2))");
    return session;
  }

  std::optional<std::string> mariadb_source() {
    if (qv_test::env_or("QUORV_TEST_MYSQL_HOST").empty()) return std::nullopt;
    mysql_.engine = "mysql";
    mysql_.host = qv_test::env_or("QUORV_TEST_MYSQL_HOST");
    mysql_.port = qv_test::env_or("QUORV_TEST_MYSQL_PORT");
    mysql_.username = qv_test::env_or("QUORV_TEST_MYSQL_USER");
    mysql_.password = qv_test::env_or("QUORV_TEST_MYSQL_PASSWORD");
    const std::string db = "qvstopsrc_" + quorvane::core::hex_encode(quorvane::core::random_bytes(4));
    auto session = maria_items_database(db);
    session.exec("SET SESSION max_recursive_iterations = 100000");
    session.exec(
        "INSERT INTO items WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 2000) "
        "SELECT n, CONCAT('item ', n), n * 1.25 FROM s");
    mysql_id_ = insert_id(
        "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
        {"Maria", mysql_.host, mysql_.port, mysql_.username, quorvane::appdb::PgParam::bytes(token(mysql_.password)),
         "mysql"});
    return db;
  }

  // A MariaDB database with three rows of its own.
  std::string existing_maria_target() {
    const std::string name = "qvstopt_" + quorvane::core::hex_encode(quorvane::core::random_bytes(4));
    auto session = maria_items_database(name);
    session.exec("INSERT INTO items VALUES (1, 'own', 1), (2, 'own', 2), (3, 'own', 3)");
    return name;
  }
  // The rows of `db`'s items as "count/own rows", or "gone" without the
  // database or its table.
  std::string maria_rows(const std::string& db) {
    try {
      quorvane::db_engines::MysqlOpenOptions o;
      o.database = db;
      auto session = quorvane::db_engines::MysqlSession::open(mysql_, o);
      const auto rows = session.query("SELECT CONCAT(COUNT(*), '/', SUM(name = 'own')) FROM items");
      return rows.empty() || rows[0].empty() ? "" : rows[0][0].value_or("NULL");
    } catch (const std::exception&) {
      return "gone";
    }
  }

  quorvane::db_engines::ServerCredentials mysql_;
  std::string mysql_id_;
  std::vector<std::string> mysql_dbs_;
};

TEST_F(StopMomentsTest, AStopIsTakenUpToTheSwapAndToldAsTooLateAfterIt) {
  const std::string file = backup_of_source();
  ASSERT_FALSE(file.empty());
  const std::optional<std::string> maria_db = mariadb_source();

  enum class Kind { restore, pg_migration, cross_migration };
  struct Case {
    Kind kind;
    const char* kind_name;
    RunMoment moment;
    const char* moment_name;
    bool replaced;  // the stop comes after the point of no return
    bool fresh;     // into a new database (nothing replaced)
  };
  std::vector<Case> cases;
  const std::pair<Kind, const char*> kinds[] = {{Kind::restore, "restore"},
                                                {Kind::pg_migration, "PostgreSQL migration"},
                                                {Kind::cross_migration, "MariaDB to PostgreSQL migration"}};
  const std::pair<RunMoment, const char*> moments[] = {{RunMoment::before_import, "before the import"},
                                                       {RunMoment::in_import, "in the import"},
                                                       {RunMoment::before_swap, "after the import, before the swap"},
                                                       {RunMoment::after_swap, "after the swap"}};
  for (const auto& [kind, kind_name] : kinds)
    for (const auto& [moment, moment_name] : moments)
      cases.push_back({kind, kind_name, moment, moment_name, moment == RunMoment::after_swap, false});
  // Into a new database: its last look comes once its data are in.
  for (const auto& [kind, kind_name] : kinds) {
    cases.push_back({kind, kind_name, RunMoment::before_swap, "new target, after the import, before its last look",
                     false, true});
    cases.push_back({kind, kind_name, RunMoment::after_swap, "new target, after its last look", true, true});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind_name) + ", " + c.moment_name);
    if (c.kind == Kind::cross_migration && !maria_db) {
      std::cout << "no MariaDB (QUORV_TEST_MYSQL_*): " << c.kind_name << " left out\n";
      continue;
    }
    task_status().reset();
    task_status().set("lang", "en");
    std::string target;
    if (c.fresh) {
      target = "qvstopn_" + quorvane::core::hex_encode(quorvane::core::random_bytes(4));
      extra_dbs_.push_back(target);
    } else {
      target = existing_target();
    }
    const std::string oid_before = oid_of(target), rows_before = c.fresh ? "" : fingerprint(target);
    const std::string job_id = "stop-" + quorvane::core::hex_encode(quorvane::core::random_bytes(6));
    ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, c.kind_name));
    // The stop is asked, as the stop route asks it, the first time the run
    // passes the case's moment.
    std::optional<quorvane::jobs::StopRequestOutcome> answer;
    quorvane::pipelines::detail::set_run_moment_hook([&](RunMoment m) {
      if (m == c.moment && !answer) answer = quorvane::jobs::request_job_cancel(std::vector<std::string>{job_id});
    });
    const bool completed =
        run_as_job(job_id, c.kind == Kind::restore, c.kind == Kind::cross_migration ? *maria_db : source_db_, file,
                   c.kind == Kind::cross_migration ? mysql_id_ : server_id_, server_id_,
                   target) == quorvane::pipelines::MigrationOutcome::completed;
    quorvane::pipelines::detail::set_run_moment_hook({});
    const std::string message = task_status().get_string("message");
    ASSERT_TRUE(answer.has_value()) << message;
    const std::string late = "The stop came after database " + target + " was replaced.";
    const std::string made = "The stop came after database " + target + " was created.";
    EXPECT_EQ(completed, c.replaced) << message;
    if (c.fresh && c.replaced) {
      EXPECT_TRUE(answer->taken.empty());
      ASSERT_EQ(answer->too_late.size(), 1u);
      EXPECT_EQ(answer->too_late[0].second, made);
      EXPECT_TRUE(quorvane::core::ends_with(message, made)) << message;
      EXPECT_EQ(message.find("replaced"), std::string::npos) << message;
      EXPECT_EQ(source(target).exec("SELECT count(*)::text FROM items").at(0, 0).value_or(""), "2000");
    } else if (c.fresh) {
      EXPECT_EQ(answer->taken, std::vector<std::string>{job_id});
      EXPECT_TRUE(answer->too_late.empty());
      EXPECT_NE(message.find("ncomplete " + std::string(c.kind == Kind::restore ? "" : "target ") + "database " +
                             target + " removed (was new)."),
                std::string::npos)
          << message;
      EXPECT_EQ(oid_of(target), "");
    } else if (c.replaced) {
      EXPECT_TRUE(answer->taken.empty());
      ASSERT_EQ(answer->too_late.size(), 1u);
      EXPECT_EQ(answer->too_late[0].first, job_id);
      EXPECT_EQ(answer->too_late[0].second, late);
      EXPECT_NE(message.find("Database " + target + " replaced."), std::string::npos) << message;
      EXPECT_NE(message.find(late), std::string::npos) << message;
      EXPECT_NE(oid_of(target), oid_before);
      EXPECT_EQ(source(target).exec("SELECT count(*)::text FROM items").at(0, 0).value_or(""), "2000");
    } else {
      EXPECT_EQ(answer->taken, std::vector<std::string>{job_id});
      EXPECT_TRUE(answer->too_late.empty());
      EXPECT_TRUE(quorvane::core::ends_with(message, "Database " + target + " is unchanged.")) << message;
      EXPECT_EQ(message.find("replaced"), std::string::npos) << message;
      EXPECT_EQ(oid_of(target), oid_before);
      EXPECT_EQ(fingerprint(target), rows_before);
    }
    EXPECT_EQ(scratch_copies(job_id), "0");
    quorvane::jobs::release_job(job_id, completed ? "ok" : "error");
  }
}

// A stop of a restore that has written its final message, asked as the
// stop route asks it (the stop's line goes into the record of a job it
// takes), is too late: nothing is taken, and the job ends on the run's own
// final message, which tells the stop, never on a stop request's line.
TEST_F(StopMomentsTest, AStopAfterARestoresFinalMessageIsTooLateAndTheMessageTellsIt) {
  const std::string file = backup_of_source();
  ASSERT_FALSE(file.empty());
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "into a new database" : "over an existing database");
    task_status().reset();
    task_status().set("lang", "en");
    std::string target;
    if (fresh) {
      target = "qvstopn_" + quorvane::core::hex_encode(quorvane::core::random_bytes(4));
      extra_dbs_.push_back(target);
    } else {
      target = existing_target();
    }
    const std::string job_id = "stop-end-" + quorvane::core::hex_encode(quorvane::core::random_bytes(6));
    ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, "restore"));
    std::optional<quorvane::jobs::StopRequestOutcome> answer;
    std::string final_message;
    quorvane::pipelines::detail::set_run_moment_hook([&](RunMoment m) {
      if (m != RunMoment::after_end || answer) return;
      final_message = task_status().get_string("message");
      answer = quorvane::jobs::request_job_cancel(std::vector<std::string>{job_id}, false,
                                                  [&](const std::vector<std::string>& taken) {
                                                    for (const auto& id : taken)
                                                      quorvane::jobs::mark_job_stopping(id, "⛔️ Stop request for job: " + id);
                                                  });
    });
    const auto outcome = run_as_job(job_id, true, source_db_, file, server_id_, server_id_, target);
    quorvane::pipelines::detail::set_run_moment_hook({});
    EXPECT_EQ(outcome, quorvane::pipelines::MigrationOutcome::completed);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->taken.empty());
    ASSERT_EQ(answer->too_late.size(), 1u);
    EXPECT_EQ(answer->too_late[0].second,
              "The stop came after database " + target + (fresh ? " was created." : " was replaced."));
    quorvane::jobs::release_job(job_id, "ok");
    const json ended = quorvane::jobs::recent_jobs().front();
    EXPECT_EQ(ended.value("status", ""), "ok");
    ASSERT_FALSE(final_message.empty());
    const std::string told = final_message + (final_message.back() == '.' ? " " : ". ") + answer->too_late[0].second;
    EXPECT_EQ(ended.value("message", ""), told);
    EXPECT_EQ(final_message.rfind("✅ ", 0), 0u) << final_message;
    EXPECT_EQ(ended.value("log", json::array()).back(), told);
    EXPECT_EQ(source(target).exec("SELECT count(*)::text FROM items").at(0, 0).value_or(""), "2000");
  }
}

// A stop that comes while the swap runs is told the target is being
// replaced: the swap may still fail, and a swap that fails (its connection
// lost before its COMMIT) leaves the target as it was and never says it was
// replaced; one that succeeds ends as the replacement it is.
TEST_F(StopMomentsTest, AStopDuringTheSwapIsToldTheTargetIsBeingReplaced) {
  const std::string file = backup_of_source();
  ASSERT_FALSE(file.empty());
  struct Case {
    bool restore;
    bool swap_fails;
    const char* name;
  };
  const Case cases[] = {{true, false, "restore, the swap succeeds"},
                        {true, true, "restore, the swap fails"},
                        {false, false, "migration, the swap succeeds"},
                        {false, true, "migration, the swap fails"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task_status().reset();
    task_status().set("lang", "en");
    const std::string target = existing_target();
    const std::string oid_before = oid_of(target), rows_before = fingerprint(target);
    const std::string job_id = "stop-" + quorvane::core::hex_encode(quorvane::core::random_bytes(6));
    ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, c.name));
    // The stop is asked inside the swap, right before its COMMIT.
    std::optional<quorvane::jobs::StopRequestOutcome> answer;
    quorvane::pipelines::detail::set_swap_lost_connection_override([&](bool committed) {
      if (committed) return false;
      if (!answer) answer = quorvane::jobs::request_job_cancel(std::vector<std::string>{job_id});
      return c.swap_fails;
    });
    const bool completed = run_as_job(job_id, c.restore, source_db_, file, server_id_, server_id_, target) ==
                           quorvane::pipelines::MigrationOutcome::completed;
    quorvane::pipelines::detail::set_swap_lost_connection_override({});
    const std::string message = task_status().get_string("message");
    ASSERT_TRUE(answer.has_value()) << message;
    const std::string during = "The stop came while database " + target + " was being replaced.";
    EXPECT_TRUE(answer->taken.empty());
    ASSERT_EQ(answer->too_late.size(), 1u);
    EXPECT_EQ(answer->too_late[0].second, during);
    EXPECT_EQ(completed, !c.swap_fails) << message;
    EXPECT_EQ(message.find("The stop came after database"), std::string::npos) << message;
    if (c.swap_fails) {
      EXPECT_TRUE(quorvane::core::ends_with(message, "Database " + target + " is unchanged.")) << message;
      EXPECT_EQ(message.find("replaced"), std::string::npos) << message;
      EXPECT_EQ(oid_of(target), oid_before);
      EXPECT_EQ(fingerprint(target), rows_before);
    } else {
      EXPECT_NE(message.find("Database " + target + " replaced."), std::string::npos) << message;
      EXPECT_TRUE(quorvane::core::ends_with(message, during)) << message;
      EXPECT_NE(oid_of(target), oid_before);
    }
    const auto record = quorvane::jobs::active_job(job_id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->value("message", ""), message) << record->dump();
    EXPECT_EQ(scratch_copies(job_id), "0");
    quorvane::jobs::release_job(job_id, completed ? "ok" : "error");
  }
}

// Stops of runs that drop an existing MariaDB database and fill it again
// (a restore of a MySQL backup, a migration from PostgreSQL), asked at each
// of their moments. Before the DROP a stop is taken and the target stays as
// it was; in the import the stop is taken and the target is told dropped
// and incomplete; from the import's end on (the moment its data are in, and
// after) it is answered as too late and the run ends as the replacement it
// is, never told incomplete.
TEST_F(StopMomentsTest, AStopIsTakenUpToTheImportsEndOfARefilledTargetAndToldAsTooLateAfterIt) {
  const std::optional<std::string> maria_db = mariadb_source();
  if (!maria_db) GTEST_SKIP() << "no MariaDB (QUORV_TEST_MYSQL_*)";
  const std::string file = backup_of_source(*maria_db, mysql_id_);
  ASSERT_FALSE(file.empty());

  enum class End { unchanged, dropped, replaced, removed_new, created };
  struct Case {
    bool restore;
    RunMoment moment;
    const char* name;
    End end;
    bool from_maria = false;  // a migration from the MariaDB source (else from PostgreSQL)
  };
  const Case cases[] = {
      {true, RunMoment::before_drop, "restore, before the drop", End::unchanged},
      {true, RunMoment::in_import, "restore, in the import", End::dropped},
      {true, RunMoment::before_swap, "restore, at the import's end", End::replaced},
      {true, RunMoment::after_swap, "restore, after the import's end", End::replaced},
      {false, RunMoment::before_drop, "migration, before the drop", End::unchanged},
      {false, RunMoment::in_import, "migration, in the copy", End::dropped},
      {false, RunMoment::before_swap, "migration, at the copy's end", End::replaced},
      {false, RunMoment::after_swap, "migration, after the copy's end", End::replaced},
      {false, RunMoment::before_drop, "MariaDB migration, before the drop", End::unchanged, true},
      {false, RunMoment::before_swap, "MariaDB migration, at the import's end", End::replaced, true},
      {false, RunMoment::after_swap, "MariaDB migration, after the import's end", End::replaced, true},
      {true, RunMoment::before_swap, "restore into a new target, before its last look", End::removed_new},
      {true, RunMoment::after_swap, "restore into a new target, after its last look", End::created},
      {false, RunMoment::before_swap, "migration into a new target, before its last look", End::removed_new},
      {false, RunMoment::after_swap, "migration into a new target, after its last look", End::created},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task_status().reset();
    task_status().set("lang", "en");
    const bool fresh = c.end == End::removed_new || c.end == End::created;
    std::string target;
    if (fresh) {
      target = "qvstopn_" + quorvane::core::hex_encode(quorvane::core::random_bytes(4));
      mysql_dbs_.push_back(target);
    } else {
      target = existing_maria_target();
    }
    const std::string job_id = "stop-" + quorvane::core::hex_encode(quorvane::core::random_bytes(6));
    ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, c.name));
    std::optional<quorvane::jobs::StopRequestOutcome> answer;
    quorvane::pipelines::detail::set_run_moment_hook([&](RunMoment m) {
      if (m == c.moment && !answer) answer = quorvane::jobs::request_job_cancel(std::vector<std::string>{job_id});
    });
    const bool completed = run_as_job(job_id, c.restore, c.restore || c.from_maria ? *maria_db : source_db_, file,
                                      c.from_maria ? mysql_id_ : server_id_, mysql_id_,
                                      target) == quorvane::pipelines::MigrationOutcome::completed;
    quorvane::pipelines::detail::set_run_moment_hook({});
    const std::string message = task_status().get_string("message");
    ASSERT_TRUE(answer.has_value()) << message;
    const std::string late = "The stop came after database " + target + " was replaced.";
    const std::string made = "The stop came after database " + target + " was created.";
    EXPECT_EQ(completed, c.end == End::replaced || c.end == End::created) << message;
    switch (c.end) {
      case End::removed_new:
        EXPECT_EQ(answer->taken, std::vector<std::string>{job_id});
        EXPECT_EQ(message, c.restore ? "⛔️ Operation cancelled. Incomplete database " + target + " removed (was new)."
                                     : "⛔️ Migration stopped. Incomplete target database " + target +
                                           " removed (was new).");
        EXPECT_EQ(maria_rows(target), "gone");
        break;
      case End::created:
        EXPECT_TRUE(answer->taken.empty());
        ASSERT_EQ(answer->too_late.size(), 1u);
        EXPECT_EQ(answer->too_late[0].second, made);
        EXPECT_TRUE(quorvane::core::ends_with(message, made)) << message;
        EXPECT_EQ(message.find("replaced"), std::string::npos) << message;
        EXPECT_EQ(maria_rows(target), "2000/0");
        break;
      case End::unchanged:
        EXPECT_EQ(answer->taken, std::vector<std::string>{job_id});
        EXPECT_EQ(message, "⛔️ Operation cancelled. Database " + target + " is unchanged.");
        EXPECT_EQ(maria_rows(target), "3/3");
        break;
      case End::dropped:
        EXPECT_EQ(answer->taken, std::vector<std::string>{job_id});
        EXPECT_NE(message.find("Database " + target + " was dropped for the " +
                               std::string(c.restore ? "restore" : "migration") + " and is incomplete"),
                  std::string::npos)
            << message;
        EXPECT_EQ(message.find("replaced"), std::string::npos) << message;
        EXPECT_NE(maria_rows(target), "3/3");
        break;
      case End::replaced:
        EXPECT_TRUE(answer->taken.empty());
        ASSERT_EQ(answer->too_late.size(), 1u);
        EXPECT_EQ(answer->too_late[0].first, job_id);
        EXPECT_EQ(answer->too_late[0].second, late);
        EXPECT_NE(message.find("Database " + target + " replaced."), std::string::npos) << message;
        EXPECT_NE(message.find(late), std::string::npos) << message;
        EXPECT_EQ(message.find("ncomplete"), std::string::npos) << message;
        EXPECT_EQ(maria_rows(target), "2000/0");
        break;
    }
    // The job's record and the run's log end on the same words.
    const auto record = quorvane::jobs::active_job(job_id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->value("message", ""), message) << record->dump();
    const json log = task_status().get("log");
    ASSERT_TRUE(log.is_array() && !log.empty());
    EXPECT_EQ(log.back().get<std::string>(), message);
    quorvane::jobs::release_job(job_id, completed ? "ok" : "error");
  }
}

// A stop asked the moment the client's line that a MariaDB import completed
// shows (by job id, and as a stop of everything) comes after the refill's
// point of no return: it is answered as too late, and the run completes with
// the whole backup in its target, never told incomplete.
TEST_F(StopMomentsTest, AStopAsTheImportIsToldCompleteIsTooLateForARefilledTarget) {
  const std::optional<std::string> maria_db = mariadb_source();
  if (!maria_db) GTEST_SKIP() << "no MariaDB (QUORV_TEST_MYSQL_*)";
  const std::string file = backup_of_source(*maria_db, mysql_id_);
  ASSERT_FALSE(file.empty());
  struct Case {
    bool restore;
    bool all;
    const char* name;
  };
  const Case cases[] = {{true, false, "restore, stopped by job id"},
                        {true, true, "restore, a stop of everything"},
                        {false, false, "MariaDB migration, stopped by job id"},
                        {false, true, "MariaDB migration, a stop of everything"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task_status().reset();
    task_status().set("lang", "en");
    const std::string target = existing_maria_target();
    const std::string job_id = "stop-" + quorvane::core::hex_encode(quorvane::core::random_bytes(6));
    ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, c.name));
    std::atomic<bool> ended{false};
    std::optional<quorvane::jobs::StopRequestOutcome> answer;
    std::thread stopper([&] {
      const auto shown = [] {
        for (const auto& line : task_status().get("log"))
          if (line.is_string() && line.get<std::string>() == "MySQL import completed") return true;
        return false;
      };
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!ended && !shown() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!shown()) return;
      answer = c.all ? quorvane::jobs::request_job_cancel(std::nullopt, true)
                     : quorvane::jobs::request_job_cancel(std::vector<std::string>{job_id});
    });
    const bool completed = run_as_job(job_id, c.restore, *maria_db, file, mysql_id_, mysql_id_, target) ==
                           quorvane::pipelines::MigrationOutcome::completed;
    ended = true;
    stopper.join();
    const std::string message = task_status().get_string("message");
    ASSERT_TRUE(answer.has_value()) << message;
    EXPECT_TRUE(completed) << message;
    EXPECT_TRUE(answer->taken.empty());
    ASSERT_EQ(answer->too_late.size(), 1u);
    EXPECT_EQ(answer->too_late[0].second, "The stop came after database " + target + " was replaced.");
    EXPECT_EQ(message.find("ncomplete"), std::string::npos) << message;
    EXPECT_EQ(maria_rows(target), "2000/0");
    quorvane::jobs::release_job(job_id, "ok");
    task_status().set("cancel_requested", false);
  }
}

// Runs stopped in their first moments: a restore stopped as it starts says
// that its target is unchanged, and a migration stopped while its scratch
// copy's CREATE waits on the server (a lock held on the template) leaves no
// copy behind, whichever way the CREATE ends; so does a restore into a new
// database, whose end says what became of it.
TEST_F(StopMomentsTest, ARunStoppedInItsFirstMomentsSaysItsTargetIsUnchangedAndLeavesNoCopy) {
  {
    SCOPED_TRACE("a restore stopped as it starts");
    const std::string target = existing_target();
    const std::string oid_before = oid_of(target);
    const std::string job_id = "stop-" + quorvane::core::hex_encode(quorvane::core::random_bytes(6));
    ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, "restore"));
    quorvane::pipelines::RestoreOptions o;
    o.target_db = target;
    o.server_id = std::stoll(server_id_);
    o.on_started = [&] { quorvane::jobs::request_job_cancel(std::vector<std::string>{job_id}); };
    {
      quorvane::jobs::JobThreadScope scope(job_id);
      EXPECT_FALSE(quorvane::pipelines::run_restore(source_db_, "any.sql", o).has_value());
    }
    EXPECT_EQ(task_status().get_string("message"), "⛔️ Operation cancelled. Database " + target + " is unchanged.");
    EXPECT_EQ(oid_of(target), oid_before);
    // The target was named on the job's list only while the run lasted.
    for (const auto& item : quorvane::jobs::active_job(job_id)->value("staging", json::array()))
      EXPECT_FALSE(quorvane::jobs::parse_database_leftover(item).has_value()) << item.dump();
    quorvane::jobs::release_job(job_id, "cancelled");
  }
  // The CREATE waits on the template's lock; the lock is let go as soon as
  // the stop is asked, or only once the run has ended, long after its
  // bounded wait for the CREATE. A migration makes a scratch copy of its
  // target; a restore into a new name makes the target itself, which goes
  // again when the CREATE went through and is told as not created when it
  // was ended.
  struct Held {
    const char* name;
    bool released_at_stop;
    bool restore_new;  // a restore into a new database
  };
  const Held helds[] = {{"a migration stopped while its copy is being made", true, false},
                        {"a migration stopped while its copy's CREATE outlives the run's wait", false, false},
                        {"a restore into a new database stopped while it is being made", true, true},
                        {"a restore into a new database stopped while its CREATE outlives the run's wait", false, true}};
  std::string file;
  for (const Held& h : helds) {
    SCOPED_TRACE(h.name);
    if (h.restore_new && file.empty()) {
      file = backup_of_source();
      ASSERT_FALSE(file.empty());
    }
    task_status().reset();
    task_status().set("lang", "en");
    std::string target;
    if (h.restore_new) {
      target = "qvstopn_" + quorvane::core::hex_encode(quorvane::core::random_bytes(4));
      extra_dbs_.push_back(target);
    } else {
      target = existing_target();
    }
    const std::string oid_before = oid_of(target);
    // The database the run makes, as its CREATE names it.
    const std::string made_pattern =
        h.restore_new ? "CREATE DATABASE%" + target + "%" : "CREATE DATABASE%qv\\_restore\\_%";
    const std::string job_id = "stop-" + quorvane::core::hex_encode(quorvane::core::random_bytes(6));
    ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, h.restore_new ? "restore" : "migration"));
    auto holder = admin();
    holder.exec("BEGIN");
    holder.exec("COMMENT ON DATABASE template0 IS NULL");
    std::atomic<bool> ended{false};
    std::thread stopper([&] {
      auto watch = admin();
      while (!ended && watch
                           .exec("SELECT 1 FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE $1",
                                 {made_pattern})
                           .empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      quorvane::jobs::request_job_cancel(std::vector<std::string>{job_id});
      if (h.released_at_stop) holder.exec("ROLLBACK");
    });
    const bool stopped = run_as_job(job_id, h.restore_new, source_db_, file, server_id_, server_id_, target) ==
                         quorvane::pipelines::MigrationOutcome::stopped;
    ended = true;
    stopper.join();
    if (!h.released_at_stop) {
      holder.exec("ROLLBACK");
      // A CREATE left at work would go on now: wait until none is.
      auto watch = admin();
      for (int i = 0; i < 250 && !watch
                                      .exec("SELECT 1 FROM pg_stat_activity WHERE query LIKE $1 AND pid <> "
                                            "pg_backend_pid()",
                                            {made_pattern})
                                      .empty();
           ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(stopped);
    const std::string message = task_status().get_string("message");
    if (!h.restore_new) {
      EXPECT_EQ(message, "⛔️ Operation cancelled. Database " + target + " is unchanged.");
      EXPECT_EQ(oid_of(target), oid_before);
      EXPECT_EQ(scratch_copies(job_id), "0");
    } else if (h.released_at_stop) {
      EXPECT_EQ(message, "⛔️ Operation cancelled. Incomplete database " + target + " removed (was new).");
      EXPECT_EQ(oid_of(target), "");
    } else {
      EXPECT_EQ(message, "⛔️ Operation cancelled. Database " + target + " was not created.");
      EXPECT_EQ(oid_of(target), "");
    }
    for (const auto& item : quorvane::jobs::active_job(job_id)->value("staging", json::array()))
      EXPECT_FALSE(quorvane::jobs::parse_database_leftover(item).has_value()) << item.dump();
    quorvane::jobs::release_job(job_id, "cancelled");
  }
}

}  // namespace
