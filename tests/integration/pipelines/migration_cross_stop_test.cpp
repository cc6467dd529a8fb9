// Copies between engines (MariaDB to PostgreSQL and back, on servers of the
// test's own) ended before they are complete: a stop in the first or in the
// last table, a source or a target that falls silent, and a stop while the
// target is frozen. Each ends as it should (cancelled or failed, the silent
// server named), says what became of its target, and leaves the target as
// it says: a PostgreSQL target that was there keeps its rows, a MariaDB one
// was dropped and is incomplete, and a new one is removed (once its server
// answers again).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup_fixture.hpp"
#include "core/text.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/database_staging.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/migration.hpp"
#include "private_mariadb.hpp"
#include "private_pg_cluster.hpp"

namespace {

using quorvane::jobs::task_status;
using quorvane::pipelines::MigrationOutcome;
using quorvane::pipelines::MigrationRequest;
using quorvane::pipelines::run_migration;
using quorvane::test_support::PrivateMariaDb;
using quorvane::test_support::PrivatePgCluster;

// Adds to the backup fixture an empty task status, English messages and a way to register servers.
// The task status is shared by the process: the run reports through it, and the test both watches
// it and asks for the stop in it.
class CrossMigrationStopTest : public qv_test::BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    // A skip inside the base SetUp returns only from that function, so it has to be checked here
    // before going on.
    if (IsSkipped()) return;
    task_status().reset();
    task_status().set("lang", "en");
    set("report_language", "en");
    // Loaded after the setting is written, so that the stored report language is the one in use.
    quorvane::appdb::load_runtime_settings();
  }
  void TearDown() override {
    if (!IsSkipped()) task_status().reset();
    BackupFixture::TearDown();
  }
  // Returns the new record's id as text, which the request turns into a number later. The password
  // is stored as an encrypted token in a binary column.
  std::string add_server(const std::string& name, const std::string& host, const std::string& port,
                         const std::string& user, const std::string& password, const std::string& engine) {
    return insert_id(
        "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
        {name, host, port, user, quorvane::appdb::PgParam::bytes(token(password)), engine});
  }
};

// Rows of each of the two source tables: enough for a stop to land inside
// a table, copied in batches of 2000.
constexpr int kRows = 300000;

TEST_F(CrossMigrationStopTest, AStopOrASilentServerEndsACopyBetweenEngines) {
  PrivateMariaDb maria;
  PrivatePgCluster pg;
  const std::string rows = std::to_string(kRows);
  // The recursion takes 300000 steps, so the session's limit is raised well above that. The table
  // names also fix the order of the copy: a_first is table 1 of 2 and z_last is 2 of 2.
  const auto my_filled = maria.root(
      "SET SESSION max_recursive_iterations = 1000000; CREATE DATABASE xsrc; "
      "CREATE TABLE xsrc.a_first (id INT PRIMARY KEY, v VARCHAR(40)); "
      "INSERT INTO xsrc.a_first WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < " + rows +
      ") SELECT n, MD5(n) FROM s; CREATE TABLE xsrc.z_last LIKE xsrc.a_first; "
      "INSERT INTO xsrc.z_last SELECT * FROM xsrc.a_first");
  ASSERT_EQ(my_filled.exit_code, 0) << my_filled.err;
  ASSERT_EQ(pg.psql("postgres", "CREATE DATABASE xsrc").exit_code, 0);
  const auto pg_filled = pg.psql("xsrc",
                                 "CREATE TABLE a_first (id int PRIMARY KEY, v text); INSERT INTO a_first SELECT g, "
                                 "md5(g::text) FROM generate_series(1, " + rows +
                                 ") g; CREATE TABLE z_last AS SELECT * FROM a_first;");
  ASSERT_EQ(pg_filled.exit_code, 0) << pg_filled.err;
  const std::string my_server = add_server("Maria own", maria.host(), maria.port(), "qv", "qv", "mysql");
  const std::string pg_server = add_server("PG own", pg.host(), pg.port(), "postgres", "unused", "postgres");
  // The error message names a silent server as name, host and port, so the labels are built in the
  // same form.
  const std::string my_label = "Maria own, " + maria.host() + ":" + maria.port();
  const std::string pg_label = "PG own, " + pg.host() + ":" + pg.port();

  enum class Pair { my_to_pg, pg_to_my };
  enum class Event { stop_first, stop_last, silent_source, silent_target, stop_frozen_target };
  struct Case {
    Pair pair;
    bool replace;  // the target is there (with 777 rows of its own) and is replaced
    Event event;
  };
  // The loops give eight cases, two directions by new or replaced by two stops. The six added by
  // hand bring in the silent and frozen servers, for 14 in all.
  std::vector<Case> cases;
  for (Pair p : {Pair::my_to_pg, Pair::pg_to_my})
    for (bool replace : {false, true})
      for (Event e : {Event::stop_first, Event::stop_last}) cases.push_back({p, replace, e});
  cases.push_back({Pair::my_to_pg, true, Event::silent_source});
  cases.push_back({Pair::my_to_pg, false, Event::silent_target});
  cases.push_back({Pair::pg_to_my, false, Event::silent_source});
  cases.push_back({Pair::pg_to_my, true, Event::silent_target});
  cases.push_back({Pair::my_to_pg, true, Event::stop_frozen_target});
  cases.push_back({Pair::pg_to_my, false, Event::stop_frozen_target});

  int n = 0;
  for (const Case& c : cases) {
    const bool to_pg = c.pair == Pair::my_to_pg;
    // Every case has a target of its own, xtgt_0 onwards, so what one leaves behind cannot affect
    // the next.
    const std::string target = "xtgt_" + std::to_string(n++);
    // Indexed by the value of Event, so the order has to match the enum's.
    const char* events[] = {"a stop in the first table", "a stop in the last table", "a silent source",
                            "a silent target", "a stop while the target is frozen"};
    SCOPED_TRACE(std::string(to_pg ? "MariaDB → PostgreSQL, " : "PostgreSQL → MariaDB, ") +
                 (c.replace ? "replacing, " : "new, ") + events[static_cast<int>(c.event)] + " (" + target + ")");
    // The target's own rows, and its OID on PostgreSQL.
    std::string oid;
    if (c.replace) {
      if (to_pg) {
        ASSERT_EQ(pg.psql("postgres", "CREATE DATABASE " + target).exit_code, 0);
        ASSERT_EQ(pg.psql(target, "CREATE TABLE own AS SELECT g AS a FROM generate_series(1, 777) g").exit_code, 0);
        // A database created again under the same name gets another OID. An equal OID at the end
        // therefore shows that this very database was kept, not replaced by one that looks the
        // same.
        oid = quorvane::core::trim(pg.psql("postgres", "SELECT oid FROM pg_database WHERE datname = '" + target + "'").out);
      } else {
        ASSERT_EQ(maria.root("SET SESSION max_recursive_iterations = 1000; CREATE DATABASE " + target +
                             "; CREATE TABLE " + target + ".own (a INT); INSERT INTO " + target +
                             ".own WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 777) "
                             "SELECT n FROM s")
                      .exit_code,
                  0);
      }
    }
    const auto freeze_source = [&] { to_pg ? maria.freeze() : pg.freeze(); };
    const auto freeze_target = [&] { to_pg ? pg.freeze() : maria.freeze(); };
    const auto resume_all = [&] {
      maria.resume();
      pg.resume();
    };
    task_status().reset();
    task_status().set("lang", "en");
    const std::string label = to_pg ? "MySQL → PostgreSQL: " : "PostgreSQL → MySQL: ";
    const std::string first_key = to_pg ? "xsrc.a_first" : "public.a_first";
    const std::string last_key = to_pg ? "xsrc.z_last" : "public.z_last";
    const std::string at_key = c.event == Event::stop_last ? last_key : first_key;
    // The exact progress message to wait for, such as "MySQL → PostgreSQL: xsrc.a_first (1/2)". If
    // the wording changes, the actor never acts and the check on asked fails.
    const std::string started = label + at_key + (c.event == Event::stop_last ? " (2/2)" : " (1/2)");
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point asked{};
    // Works beside the migration: it waits until the chosen table is reported, lets some rows
    // through and then causes the event. It also ends when done is set, so a run that finishes
    // early cannot leave the join waiting.
    std::thread actor([&] {
      while (!done && task_status().get_string("message") != started)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (done) return;
      // Some batches into the table.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      switch (c.event) {
        case Event::stop_first:
        case Event::stop_last: task_status().set("cancel_requested", true); break;
        case Event::silent_source: freeze_source(); break;
        case Event::silent_target: freeze_target(); break;
        case Event::stop_frozen_target:
          // The stop comes two seconds into the freeze, far below the 45 seconds after which a
          // server counts as silent, so the run has to end as cancelled and not as failed.
          freeze_target();
          std::this_thread::sleep_for(std::chrono::seconds(2));
          task_status().set("cancel_requested", true);
          break;
      }
      // A plain variable is enough, because the main thread reads it only after the join. It stays
      // at its initial value when the actor left without acting.
      asked = std::chrono::steady_clock::now();
    });
    const std::string job_id = "xcopy-" + target;
    ASSERT_TRUE(quorvane::jobs::acquire_job(job_id, "migration", {{"kind", "migration"}}));
    MigrationRequest r;
    r.source_server_id = std::stoll(to_pg ? my_server : pg_server);
    r.target_server_id = std::stoll(to_pg ? pg_server : my_server);
    r.source_db = "xsrc";
    r.target_db_name = target;
    r.replace_if_exists = c.replace;
    r.user = "alice";
    MigrationOutcome outcome;
    {
      // The job's id is tied to this thread only while the migration runs. The job itself is
      // released further down, with the status that matches the outcome.
      quorvane::jobs::JobThreadScope scope(job_id);
      outcome = run_migration(r);
    }
    const auto ended = std::chrono::steady_clock::now();
    done = true;
    actor.join();
    const std::string message = task_status().get_string("message");
    // An untouched time means the copy ended before the event took place, so the case would prove
    // nothing about stopping.
    ASSERT_NE(asked, std::chrono::steady_clock::time_point{}) << message;

    // The end, and what it says of the target.
    const bool silent = c.event == Event::silent_source || c.event == Event::silent_target;
    // In both events the target cannot answer while the run cleans up, so whatever should be
    // removed there has to wait.
    const bool target_frozen = c.event == Event::silent_target || c.event == Event::stop_frozen_target;
    std::string told;
    // A replaced PostgreSQL target is filled through a scratch database named qv_restore_ and
    // something more, which is why the target itself can be reported as unchanged.
    if (c.replace && to_pg) {
      told = silent ? "Database " + target + " is unchanged." : "Operation cancelled. Database " + target + " is unchanged.";
    } else if (c.replace) {
      // A replaced MariaDB target is dropped before the copy, so there is nothing to go back to
      // and the message has to say so, whether the server is frozen or not.
      told = (silent ? "" : "Migration stopped. Target database may be incomplete. ") + std::string("Database ") +
             target + " was dropped for the migration and is incomplete.";
    } else if (target_frozen) {
      // A new target on a frozen server cannot be removed at once, so the message promises it for
      // later. The loop near the end waits for that promise to be kept.
      told = (silent ? "" : "Migration stopped. Target database may be incomplete. ") + std::string("Database ") +
             target + " stays on the list to be removed once its server answers.";
    } else {
      told = silent ? "Removed incomplete database " + target + " (was new)."
                    : "Migration stopped. Incomplete target database " + target + " removed (was new).";
    }
    // The silent server depends on the event and the direction: a silent source when copying to
    // PostgreSQL is the MariaDB server, a silent target is the PostgreSQL one.
    const std::string silent_label =
        c.event == Event::silent_source ? (to_pg ? my_label : pg_label) : (to_pg ? pg_label : my_label);
    // The sentence about the silent server is in Polish even with the language set to English,
    // while the text around it follows the setting.
    const std::string expected =
        silent ? "❌ Migration error: Serwer " + silent_label + " nie odpowiada od 45 s; kopiowanie przerwano. " + told
               : "⛔️ " + told;
    EXPECT_EQ(outcome, silent ? MigrationOutcome::failed : MigrationOutcome::stopped);
    // True for one of the cases, the stop with a frozen, replaced PostgreSQL target. The full name
    // of the scratch database is not known here, so the message is checked by its beginning and
    // its end.
    if (c.replace && to_pg && target_frozen) {
      // The scratch copy on the frozen server is named as left until it answers.
      EXPECT_EQ(message.rfind(expected + " Database qv_restore_", 0), 0u) << message;
      EXPECT_TRUE(quorvane::core::ends_with(message, " stays on the list to be removed once its server answers."))
          << message;
    } else {
      EXPECT_EQ(message, expected);
    }
    EXPECT_EQ(task_status().get("log").back(), message);
    // A stop has to be done within 40 seconds, less than the 45 that a silent server is given, so
    // it cannot have waited for that limit. A silent server gets those 45 seconds and time to
    // clean up.
    EXPECT_LT(ended - asked, silent ? std::chrono::seconds(120) : std::chrono::seconds(40));
    // The table the run was in was never reported copied.
    const std::string log = task_status().get("log").dump();
    EXPECT_EQ(log.find(label + at_key + " OK"), std::string::npos) << log;
    // Stopped in the first table, the run must not even have begun the second, so no message may
    // name it.
    if (c.event == Event::stop_first) {
      EXPECT_EQ(log.find(label + last_key), std::string::npos) << log;
    }
    // One history line under the target, as the end counts it.
    const std::string history = ",Migration," + target + ",xsrc," + (silent ? "ERROR" : "CANCELLED") + ",alice\n";
    EXPECT_NE(history_text().find(history), std::string::npos) << history_text();
    quorvane::jobs::release_job(job_id, outcome == MigrationOutcome::stopped ? "cancelled" : "error");
    // Both servers run again before anything is asked of them, since a query to a frozen one would
    // not return.
    resume_all();

    // The target as the end told it, once anything left to a silent server
    // is done (a generous bound).
    const auto pg_count = [&](const std::string& sql) { return quorvane::core::trim(pg.psql("postgres", sql).out); };
    const auto my_count = [&](const std::string& sql) { return quorvane::core::trim(maria.root(sql).out); };
    const std::string my_there = "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + target + "'";
    const std::string pg_there = "SELECT count(*) FROM pg_database WHERE datname = '" + target + "'";
    // An underscore matches any character in LIKE, so each is escaped to stand for itself. The
    // second backslash is for the C++ literal.
    const std::string pg_scratch = "SELECT count(*) FROM pg_database WHERE datname LIKE 'qv\\_restore\\_%'";
    // Says whether the delayed removals are done: no scratch database is left and a new target is
    // gone. A replaced MariaDB target has nothing to wait for and counts as settled at once.
    const auto settled = [&] {
      if (to_pg) return pg_count(pg_scratch) == "0" && (c.replace || pg_count(pg_there) == "0");
      return c.replace || my_count(my_there) == "0";
    };
    // Waits up to 900 times 100 ms, about 90 seconds plus the queries. Running out is no failure
    // here: the expectations below then report what is still there.
    for (int i = 0; i < 900 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (to_pg) {
      EXPECT_EQ(pg_count(pg_scratch), "0");
      if (c.replace) {
        // The same OID and the 777 rows together show that the target was neither dropped nor
        // written to.
        EXPECT_EQ(pg_count("SELECT oid FROM pg_database WHERE datname = '" + target + "'"), oid);
        EXPECT_EQ(quorvane::core::trim(pg.psql(target, "SELECT count(*) FROM own").out), "777");
      } else {
        EXPECT_EQ(pg_count(pg_there), "0");
      }
    } else if (c.replace) {
      // Dropped for the copy and not filled again: its own table is gone.
      EXPECT_EQ(my_count(my_there), "1");
      EXPECT_EQ(my_count("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + target +
                         "' AND TABLE_NAME = 'own'"),
                "0");
    } else {
      EXPECT_EQ(my_count(my_there), "0");
    }
  }
  // The sources are as they were.
  EXPECT_EQ(quorvane::core::trim(maria.root("SELECT COUNT(*) FROM xsrc.z_last").out), rows);
  // Both source tables were filled with the same rows, and z_last is counted on each server after
  // all the cases, to show that no stop or freeze cost the source any.
  EXPECT_EQ(quorvane::core::trim(pg.psql("xsrc", "SELECT count(*) FROM z_last").out), rows);
}

}  // namespace
