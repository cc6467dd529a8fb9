// The job table on the test PostgreSQL: snapshots and final rows, the
// upsert's rule, pruning, listing limits and the heartbeat interval.
#include <gtest/gtest.h>

#include <chrono>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"
#include "jobs_db_fixture.hpp"

namespace quorvane::jobs {
namespace {

using JobStoreTest = testing::JobsDbTest;
using namespace std::chrono_literals;

// Leaves the finished key out altogether when no finish time is given, the shape the tests pass
// for a job still running. The status is "ok" either way, so a snapshot built here is told from a
// final row by finished_at, not by its status.
core::json record(const std::string& id, double started, std::optional<double> finished = std::nullopt) {
  core::json r = {{"id", id},           {"label", "Backup " + id}, {"started", started}, {"status", "ok"},
                  {"log", {"a", "b"}},  {"details", core::json::array()}};
  if (finished) r["finished"] = *finished;
  return r;
}

// Three forms of no usable id: the key absent, only spaces, and null. Each is skipped quietly, so
// the log must not hold the prefix that a failed write leaves.
TEST_F(JobStoreTest, EmptyIdsStoreNothingAndLogNothing) {
  core::LogCapture log;
  for (const core::json& r : {core::json::object(), core::json{{"id", "   "}}, core::json{{"id", nullptr}}}) {
    persist_operation_job(r);
  }
  EXPECT_EQ(count(), 0);
  EXPECT_FALSE(log.contains("persist operation_job"));
}

TEST_F(JobStoreTest, RowsRoundTripThroughTheReaders) {
  // The spaces around the id are there to be trimmed: the row is looked up below as "shop-1".
  core::json r = record(" shop-1 ", 1000.5, 1065.75);
  r["label"] = "";
  r["message"] = std::string(2500, 'm');
  core::json log = core::json::array();
  // 250 lines go in and the last 200 are kept, so the first one left is number 250 - 200 + 1 = 51.
  // The Polish letters show whether log_json holds them as plain UTF-8.
  for (int i = 1; i <= 250; ++i) log.push_back("zażółć " + std::to_string(i));
  r["log"] = log;
  r["details"] = {{{"db", "shop"}, {"status", "OK"}}};
  r["plan_id"] = 7;
  r["errors"] = 1;
  persist_operation_job(r);

  const auto row = get_operation_job_from_db("shop-1");
  ASSERT_TRUE(row);
  // An empty label falls back to the trimmed id, and the message of 2500 characters is cut to 2000
  // instead of failing the write.
  EXPECT_EQ((*row)["label"], "shop-1");
  EXPECT_EQ((*row)["message"].get<std::string>().size(), 2000u);
  // 1065.75 - 1000.5 is 65.25, stored as whole seconds.
  EXPECT_EQ((*row)["elapsed_sec"], 65);
  // The record's "errors" lives in the column error_count and comes back as "errors" in the meta
  // form.
  EXPECT_EQ((*row)["error_count"], 1);
  EXPECT_NE((*row)["log_json"].get<std::string>().find("zażółć 51"), std::string::npos);  // not escaped

  const core::json meta = operation_job_row_to_meta(*row);
  EXPECT_EQ(meta["log"].size(), 200u);
  EXPECT_EQ(meta["log"].front(), "zażółć 51");
  EXPECT_EQ(meta["started"], 1000.5);
  EXPECT_EQ(meta["finished"], 1065.75);
  EXPECT_EQ(meta["plan_id"], 7);
  EXPECT_EQ(meta["errors"], 1);
  EXPECT_EQ(meta["details"][0]["db"], "shop");
  EXPECT_FALSE(meta.contains("item_progress"));

  EXPECT_FALSE(get_operation_job_from_db("nope"));
  EXPECT_FALSE(get_operation_job_from_db("  "));

  // Spoils the only row by hand to test the reader's fallbacks: a null label gives the id,
  // unreadable log text gives an empty array, and a start of 0 gives null, not a time in 1970.
  exec("UPDATE operation_jobs SET label = NULL, log_json = 'not json', started_at = 0");
  const core::json odd = operation_job_row_to_meta(*get_operation_job_from_db("shop-1"));
  EXPECT_EQ(odd["label"], "shop-1");
  EXPECT_EQ(odd["log"], core::json::array());
  EXPECT_TRUE(odd["started"].is_null());
}

TEST_F(JobStoreTest, ASnapshotNeverReplacesAFinishedRow) {
  persist_operation_job(record("j", 1000.0), true);
  EXPECT_EQ(count("id = 'j' AND finished_at IS NULL AND status = 'ok'"), 1);
  // Read before the final write, so that the comparison below shows the upsert keeping the
  // creation time of the row it replaces.
  const std::string created = exec("SELECT created_at FROM operation_jobs WHERE id = 'j'").at(0, 0).value();

  persist_operation_job(record("j", 1000.0, 1010.0));
  EXPECT_EQ(count("id = 'j' AND finished_at = 1010 AND elapsed_sec = 10"), 1);
  EXPECT_EQ(exec("SELECT created_at FROM operation_jobs WHERE id = 'j'").at(0, 0).value(), created);

  // This late snapshot differs from the stored row in both status and finish time, so a write that
  // got through in either column would show.
  core::json late = record("j", 1000.0);
  late["status"] = "running";
  persist_operation_job(late, true);
  EXPECT_EQ(count("id = 'j' AND finished_at = 1010 AND status = 'ok'"), 1);
}

// What becomes of a job's database after the job ended joins its message,
// in its row (an empty message takes the sentence alone), and the message
// stays the last line of its log, once.
TEST_F(JobStoreTest, ASentenceAddedToAnEndedJobReachesItsRow) {
  // The message is also the last log line. The added sentence must therefore replace that line
  // with the longer text, not append a second one.
  core::json ended = record("told", 1000.0, 1010.0);
  ended["message"] = "⛔️ Database shop may be damaged.";
  ended["log"] = core::json::array({"📥 Importing", "⛔️ Database shop may be damaged."});
  persist_operation_job(ended);
  add_to_ended_job_message("told", "Database shop was removed.");
  const std::string told = "⛔️ Database shop may be damaged. Database shop was removed.";
  EXPECT_EQ(exec("SELECT message FROM operation_jobs WHERE id = 'told'").at(0, 0).value(), told);
  // Compared as parsed JSON, so the spacing and escaping of the stored text do not matter.
  EXPECT_EQ(core::json::parse(exec("SELECT log_json FROM operation_jobs WHERE id = 'told'").at(0, 0).value()),
            core::json::array({"📥 Importing", told}));
  core::json silent = record("silent", 1000.0, 1010.0);
  silent["message"] = "";
  persist_operation_job(silent);
  add_to_ended_job_message("silent", "Database shop was removed.");
  EXPECT_EQ(exec("SELECT message FROM operation_jobs WHERE id = 'silent'").at(0, 0).value(), "Database shop was removed.");
}

TEST_F(JobStoreTest, MissingTimesTakeTheTimeOfTheWrite) {
  // Only an id, written without the snapshot flag, so it counts as a final row. Start and finish
  // both take the moment of the write, which makes them equal and the elapsed time 0.
  core::json r = {{"id", "nostart"}};
  persist_operation_job(r);
  auto row = *get_operation_job_from_db("nostart");
  EXPECT_EQ(row["elapsed_sec"], 0);
  EXPECT_EQ(row["status"], "finished");
  EXPECT_EQ(row["started_at"], row["finished_at"]);

  // A finish before its start would give -1000 seconds; the elapsed time stops at 0.
  persist_operation_job(record("backwards", 2000.0, 1000.0));
  EXPECT_EQ((*get_operation_job_from_db("backwards"))["elapsed_sec"], 0);
}

TEST_F(JobStoreTest, TooLongValuesFailTheWholeWrite) {
  core::LogCapture log;
  // The id has 97 characters and the label, with "Backup " in front, 104. Unlike a long message,
  // these are not cut: the write fails as a whole, is logged without throwing, and leaves no row.
  core::json r = record(std::string(97, 'x'), 1.0, 2.0);
  persist_operation_job(r);
  EXPECT_TRUE(log.contains("persist operation_job: "));
  EXPECT_EQ(count(), 0);
}

TEST_F(JobStoreTest, PruningKeepsTheNewestFiveHundredFinishedRowsAndEveryRunningRow) {
  // Inserted by plain SQL, so no pruning runs yet. The finish times go from 1001 to 1500, which
  // makes old-1 the first to go.
  exec(
      "INSERT INTO operation_jobs (id, status, started_at, finished_at) "
      "SELECT 'old-' || g, 'ok', g, 1000 + g FROM generate_series(1, 500) AS g");
  persist_operation_job(record("running", 1.0), true);
  EXPECT_EQ(count(), 501);

  // This is the 501st finished row, so exactly one is removed, the one that finished earliest. The
  // running row has the lowest start time but no finish time, and it is not counted.
  persist_operation_job(record("new", 5000.0, 5001.0));
  EXPECT_EQ(count("finished_at IS NOT NULL"), 500);
  EXPECT_EQ(count("id = 'old-1'"), 0);
  EXPECT_EQ(count("id = 'running'"), 1);

  // Rewriting a row that exists replaces it and deletes nothing.
  persist_operation_job(record("new", 5000.0, 5002.0));
  // old-2 is now the oldest finished row; it would be gone if the rewrite had been counted as one
  // more row.
  EXPECT_EQ(count("finished_at IS NOT NULL"), 500);
  EXPECT_EQ(count("id = 'old-2'"), 1);
}

TEST_F(JobStoreTest, ListingClampsItsLimitAndOffset) {
  exec(
      "INSERT INTO operation_jobs (id, status, started_at, finished_at) "
      "SELECT 'j-' || g, 'ok', g, 1000 + g FROM generate_series(1, 350) AS g");
  // A row without a finish time must not appear in any listing below.
  persist_operation_job(record("live", 1.0), true);
  struct Case {
    long long limit;
    long long offset;
    std::size_t size;
    std::string first;
  };
  // A limit of 0 means the default of 100, 1000 is cut to 300, and -5 is raised to 1. An offset of
  // -3 counts as 0, while an offset of 2 skips j-350 and j-349, so the page starts at j-348.
  const Case cases[] = {
      {0, 0, 100, "j-350"}, {1000, 0, 300, "j-350"}, {-5, 0, 1, "j-350"}, {10, -3, 10, "j-350"}, {5, 2, 5, "j-348"},
  };
  for (const auto& c : cases) {
    const auto rows = list_operation_jobs_from_db(c.limit, c.offset);
    // Asserted, not just expected, because front() on an empty result would be undefined.
    ASSERT_EQ(rows.size(), c.size) << c.limit << "/" << c.offset;
    EXPECT_EQ(rows.front()["id"], c.first);
    for (const auto& r : rows) EXPECT_NE(r["id"], "live");
  }
}

TEST_F(JobStoreTest, HeartbeatIntervalTable) {
  core::ManualClock clock;
  detail::set_job_clock(&clock);
  ASSERT_TRUE(acquire_job("hb", "Heartbeat"));
  // MAX without grouping returns one row even when nothing matches, and COALESCE turns its null
  // into 0, so 0 means that no heartbeat was written.
  const auto writes = [] {
    return std::stoll(exec("SELECT COALESCE(MAX(heartbeat_at), 0) FROM operation_jobs WHERE id = 'hb'").at(0, 0).value());
  };
  // The first heartbeat of a job is written at once; the interval is counted from there.
  maybe_persist_running_job("hb");
  const long long first = writes();
  EXPECT_GT(first, 0);
  clock.advance(5s);
  maybe_persist_running_job("hb");
  EXPECT_EQ(writes(), first);
  clock.advance(5s);  // exactly 10.0 s after the first write
  maybe_persist_running_job("hb");
  // The stored value moves by exactly the manual clock's ten seconds, so the heartbeat carries the
  // job clock's time and the interval includes its boundary.
  EXPECT_EQ(writes(), first + 10);
  clock.advance(1s);
  // The flag forces a write only one second after the last one.
  maybe_persist_running_job("hb", true);
  EXPECT_EQ(writes(), first + 11);
  EXPECT_EQ(count("id = 'hb' AND status = 'running' AND finished_at IS NULL"), 1);

  // A heartbeat for a job that does not run writes nothing but counts.
  maybe_persist_running_job("ghost");
  EXPECT_EQ(count("id = 'ghost'"), 0);
  // The two entries are "hb" and "ghost": the call is remembered for an id even when it stores no
  // row.
  EXPECT_EQ(detail::heartbeat_entries(), 2u);
}

// A job that enters a step (a new phase, a logged line) has its row tell it
// within the step interval, not only at the next heartbeat: a run killed
// then is closed with the step it was in and its time up to it.
TEST_F(JobStoreTest, AStepReachesTheRowWithinTheStepInterval) {
  core::ManualClock clock;
  clock.set(std::chrono::system_clock::now());
  detail::set_job_clock(&clock);
  ASSERT_TRUE(acquire_job("steps", "Test database", {{"kind", "test_database"}}));
  // Forced, so that a row exists from the start and the time of the last write is known for the
  // steps below.
  maybe_persist_running_job("steps", true);
  // Joins message, phase and elapsed seconds, with nulls as empty text: "||0" is a fresh row with
  // neither message nor phase.
  const auto stored = [] {
    const auto r = exec("SELECT message, phase, elapsed_sec FROM operation_jobs WHERE id = 'steps'");
    return r.at(0, 0).value_or("") + "|" + r.at(0, 1).value_or("") + "|" + r.at(0, 2).value_or("");
  };
  EXPECT_EQ(stored(), "||0");
  // A message alone waits for the heartbeat.
  clock.advance(2s);
  touch_job("steps", {.message = std::string("20%")});
  EXPECT_EQ(stored(), "||0");
  // A logged step right after a write waits for the step interval...
  touch_job("steps", {.message = std::string("Preparing shop_test"), .log_line = std::string("Preparing shop_test")});
  // The last write was two seconds ago, so this step is stored by touch_job itself, with no call
  // to persist_waiting_steps.
  EXPECT_EQ(stored(), "Preparing shop_test||2");
  clock.advance(500ms);
  touch_job("steps", {.message = std::string("Importing"), .phase = std::string("import"),
                      .log_line = std::string("Importing")});
  EXPECT_EQ(stored(), "Preparing shop_test||2");
  // Only half a second has passed since the last write, so the step stays waiting here too.
  persist_waiting_steps();
  EXPECT_EQ(stored(), "Preparing shop_test||2");
  // ...and is written once it has passed.
  clock.advance(600ms);
  persist_waiting_steps();
  // 1.1 seconds after the last write the step is due. The elapsed time is 2 + 0.5 + 0.6 = 3.1
  // seconds, stored as 3.
  EXPECT_EQ(stored(), "Importing|import|3");
  persist_waiting_steps();
  clock.advance(3s);
  // The same phase again is no step.
  touch_job("steps", {.message = std::string("Importing 50%"), .phase = std::string("import")});
  // Three seconds have passed, well over the step interval, yet the row stays as it was: repeating
  // the phase without a log line leaves the text to the heartbeat.
  EXPECT_EQ(stored(), "Importing|import|3");
  // The job code was given a pointer to the local clock, so it is taken back before the clock goes
  // out of scope.
  detail::set_job_clock(nullptr);
}

TEST_F(JobStoreTest, AnUnpublishedJobReachesTheTableOnlyOncePublished) {
  // A start that may still be refused holds its slot without a row; dropped
  // then, it leaves no trace.
  ASSERT_TRUE(acquire_job("lost", "Lost start", {{"plan_id", 7}, {"unpublished", true}}));
  // Being unpublished does not free the plan: a second job with the same plan_id is refused while
  // the first holds its slot.
  EXPECT_FALSE(acquire_job("twin", "Same plan", {{"plan_id", 7}}));
  // Even the forcing flag does not get an unpublished job into the table, although active_job
  // still reports it.
  maybe_persist_running_job("lost", true);
  EXPECT_TRUE(active_job("lost").has_value());
  EXPECT_EQ(count("id = 'lost'"), 0);
  drop_unstarted_job("lost");
  maybe_persist_running_job("lost", true);
  EXPECT_EQ(count("id = 'lost'"), 0);

  // Published, its snapshots are written as every other job's.
  ASSERT_TRUE(acquire_job("won", "Won start", {{"plan_id", 8}, {"unpublished", true}}));
  maybe_persist_running_job("won", true);
  EXPECT_EQ(count("id = 'won'"), 0);
  publish_job("won");
  maybe_persist_running_job("won", true);
  EXPECT_EQ(count("id = 'won' AND status = 'running'"), 1);
  // Releasing writes the final status to the row with no separate persist call.
  release_job("won", "ok");
  EXPECT_EQ(count("id = 'won' AND status = 'ok'"), 1);
}

TEST_F(JobStoreTest, AnOlderTableGetsTheWriterColumnsAndKeepsItsRows) {
  // Makes the table look like one from before the writer columns. The row added next has to
  // survive the schema call that puts them back.
  exec("ALTER TABLE operation_jobs DROP COLUMN heartbeat_at, DROP COLUMN owner_host, DROP COLUMN owner_process");
  exec("INSERT INTO operation_jobs (id, status, finished_at) VALUES ('kept', 'ok', 5)");
  ensure_operation_jobs_schema();
  persist_operation_job(record("after", 1.0), true);
  EXPECT_EQ(count("id = 'kept'"), 1);
  EXPECT_EQ(count("id = 'after' AND owner_process = '" + process_token() + "' AND heartbeat_at IS NOT NULL"), 1);
}

TEST_F(JobStoreTest, ScopeAndStarterRoundTripAndTheListingCountsOnlyKeptRows) {
  // Odd numbers go to server 1 and even ones to server 2, with finish times 11 to 17, so j7 is the
  // newest.
  for (int i = 1; i <= 7; ++i) {
    core::json r = record("j" + std::to_string(i), 1.0, 10.0 + i);
    r["scope"] = job_scope(i % 2 ? 1 : 2, {"db" + std::to_string(i)});
    r["started_by"] = "u" + std::to_string(i);
    persist_operation_job(r);
  }
  // The server_id column is filled from the record's scope.
  EXPECT_EQ(count("id = 'j3' AND server_id = 1 AND started_by = 'u3'"), 1);
  const core::json meta = operation_job_row_to_meta(*get_operation_job_from_db("j2"));
  EXPECT_EQ(meta["scope"], core::json::parse(R"([{"server_id": 2, "databases": ["db2"]}])"));
  EXPECT_EQ(meta["started_by"], "u2");

  // The filter gets the meta form of a row, in which scope is already parsed JSON.
  const auto on_server_1 = [](const core::json& m) { return m["scope"][0]["server_id"] == 1; };
  std::vector<std::string> ids;
  // Newest first, server 1 has j7, j5, j3 and j1. The limit counts rows the filter kept: were j6
  // counted as well, a page of two would end at j5.
  for (const auto& row : list_operation_jobs_from_db(2, 1, on_server_1)) ids.push_back(row["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"j5", "j3"}));  // j7 skipped by the offset
  EXPECT_EQ(list_operation_jobs_from_db(100, 0, on_server_1).size(), 4u);
}

TEST_F(JobStoreTest, AnUnreachableDatabaseGivesEmptyResults) {
  // Points the connection at a path that does not exist. Each call below must then log under its
  // own prefix and return empty or nothing instead of throwing.
  config::set("SERVER", "/nonexistent/quorvane");
  core::LogCapture log;
  persist_operation_job(record("x", 1.0, 2.0));
  EXPECT_TRUE(list_operation_jobs_from_db().empty());
  EXPECT_FALSE(get_operation_job_from_db("x"));
  EXPECT_TRUE(log.contains("persist operation_job: "));
  EXPECT_TRUE(log.contains("list operation_jobs: "));
  EXPECT_TRUE(log.contains("get operation_job: "));
  ensure_operation_jobs_schema();  // logs, does not throw
  EXPECT_TRUE(log.contains("ensure_operation_jobs_schema: "));
}

}  // namespace
}  // namespace quorvane::jobs
