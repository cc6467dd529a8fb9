// Job public views, the two snapshots and the detail-row converters.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "jobs/job_registry.hpp"
#include "jobs_fixture.hpp"

namespace quorvane::jobs {
namespace {

using ViewsTest = testing::JobsTest;

TEST_F(ViewsTest, EmptyRecordViewedAsRunningAndAsFinished) {
  // The third argument is the current time. A record without a start takes it as its start, so the
  // elapsed time is 0, and a missing label falls back to the id.
  const core::json v = job_public_view("j1", core::json::object(), 5000.0);
  const core::json expected = {
      {"id", "j1"},           {"label", "j1"},     {"message", ""},      {"progress", 0},    {"server_name", ""},
      {"elapsed_sec", 0},     {"kind", ""},        {"plan_id", nullptr}, {"phase", ""},      {"done", 0},
      {"total", 0},           {"ok", 0},           {"errors", 0},        {"current_item", ""}, {"item_progress", 0},
      {"status", "running"},  {"log", core::json::array()}, {"started", 5000.0}, {"finished", nullptr},
      {"has_details", false}};
  EXPECT_EQ(v, expected);
  // The finished flag only chooses the default status. A status in the record itself wins, as the
  // next check shows with the flag off.
  EXPECT_EQ(job_public_view("j1", core::json::object(), 5000.0, true)["status"], "finished");
  EXPECT_EQ(job_public_view("j1", {{"status", "error"}}, 5000.0, false)["status"], "error");
}

TEST_F(ViewsTest, ElapsedAndProgressTable) {
  struct Case {
    core::json meta;
    long long elapsed;
    long long progress;
  };
  // Elapsed time runs from the start to the finish, or to the given 5000 if there is none, cut to
  // whole seconds and never below 0: 1065.9 - 1000 gives 65. A progress of 0 or less is worked out
  // from the counters, 2 of 8 giving 25, and capped at 100. For 29 of 100 the floating-point
  // result lies just under 29 and is cut to 28.
  const Case cases[] = {
      {{{"started", 1000.0}, {"finished", 1065.9}}, 65, 0},
      {{{"started", 1000.0}, {"finished", 900.0}}, 0, 0},
      {{{"started", 4000.0}}, 1000, 0},
      {{{"total", 8}, {"done", 2}, {"progress", 0}}, 0, 25},
      {{{"total", 0}, {"progress", 0}}, 0, 0},
      {{{"total", 4}, {"done", 6}, {"progress", 0}}, 0, 100},
      {{{"progress", 130}}, 0, 100},
      {{{"total", 10}, {"done", 3}, {"progress", -5}}, 0, 30},
      {{{"total", 100}, {"done", 29}, {"progress", 0}}, 0, 28},
      {{{"progress", 42.9}}, 0, 42},
      {{{"progress", "17"}}, 0, 17},
  };
  for (const auto& c : cases) {
    const core::json v = job_public_view("j", c.meta, 5000.0);
    EXPECT_EQ(v["elapsed_sec"], c.elapsed) << c.meta.dump();
    EXPECT_EQ(v["progress"], c.progress) << c.meta.dump();
  }
  // The item's progress has no counters to fall back on: it is held between 0 and 100, and null
  // counts as 0.
  for (const auto& [raw, bounded] : std::vector<std::pair<core::json, int>>{{250, 100}, {-1, 0}, {nullptr, 0}}) {
    EXPECT_EQ(job_public_view("j", {{"item_progress", raw}}, 1.0)["item_progress"], bounded) << raw.dump();
  }
  // A start that is no number is an error for the caller and is not replaced by the current time.
  EXPECT_THROW(job_public_view("j", {{"started", "soon"}}, 1.0), core::InvalidValueError);
}

TEST_F(ViewsTest, LogIsCutToTwelveLinesUnlessDetailsAreAsked) {
  core::json log = core::json::array();
  for (int i = 1; i <= 30; ++i) log.push_back("l" + std::to_string(i));
  const core::json rows = {{{"db", "a"}}, {{"db", "b"}}};
  const core::json meta = {{"log", log}, {"details", rows}};
  // The brief view keeps the last 12 of the 30 lines, so it starts at "l19". It leaves out the
  // detail rows but tells through has_details that they can be asked for.
  const core::json brief = job_public_view("j", meta, 1.0);
  ASSERT_EQ(brief["log"].size(), 12u);
  EXPECT_EQ(brief["log"].front(), "l19");
  EXPECT_TRUE(brief["has_details"].get<bool>());
  EXPECT_FALSE(brief.contains("details"));
  // The last argument asks for the details, and with them comes the full log.
  const core::json full = job_public_view("j", meta, 1.0, true, true);
  EXPECT_EQ(full["log"].size(), 30u);
  EXPECT_EQ(full["details"], rows);
}

TEST_F(ViewsTest, SnapshotsKeepRegistrationOrderAndClampTheRecentCount) {
  EXPECT_EQ(jobs_snapshot(), core::json::array());
  // The ids are out of alphabetical order on purpose: a snapshot sorted by id would put "a" first.
  for (const char* id : {"c", "a", "b"}) ASSERT_TRUE(acquire_job(id));
  const core::json running = jobs_snapshot();
  ASSERT_EQ(running.size(), 3u);
  EXPECT_EQ(running[0]["id"], "c");
  EXPECT_EQ(running[2]["id"], "b");
  // Equal elapsed times fit one clock reading shared by all the views of a snapshot.
  EXPECT_EQ(running[0]["elapsed_sec"], running[2]["elapsed_sec"]);

  // More jobs are released than the recent list keeps, so a limit of 100 can return no more than
  // 40.
  for (int i = 0; i < 45; ++i) {
    const std::string id = "r" + std::to_string(i);
    ASSERT_TRUE(acquire_job(id));
    release_job(id);
  }
  struct Case {
    core::json limit;
    std::size_t size;
  };
  // Zero and null both mean the default of 20, while a negative limit is raised to 1.
  for (const auto& c : {Case{0, 20}, Case{nullptr, 20}, Case{-3, 1}, Case{100, 40}, Case{12, 12}}) {
    EXPECT_EQ(recent_jobs_snapshot(c.limit).size(), c.size) << c.limit.dump();
  }
  EXPECT_EQ(recent_jobs_snapshot(12)[0]["id"], "r44");
  EXPECT_EQ(recent_jobs_snapshot(12)[0]["status"], "ok");

  // This record has no id, and its huge finish time puts it first. The view must still give texts
  // for the id and the label, not null or an error.
  merge_recent_jobs({{{"finished", 1e12}}});
  const core::json nameless = recent_jobs_snapshot(1)[0];
  EXPECT_EQ(nameless["id"], "");
  EXPECT_EQ(nameless["label"], "");
}

TEST_F(ViewsTest, BackupResultsBecomeEightKeyRows) {
  EXPECT_EQ(backup_results_to_job_details(nullptr), core::json::array());
  // Entries that are not objects are skipped, so only two of the five become rows. The first has
  // an empty "db" and takes its name from "database".
  const core::json input = {"text",
                            7,
                            nullptr,
                            {{"db", ""}, {"database", "shop"}, {"status", "SKIPPED"}, {"compression_info", nullptr}},
                            {{"db", "crm"}, {"status", "OK"}, {"file", "crm.ozk"}, {"size_kb", 12.5},
                             {"compression_pct", 40}, {"compression_info", "xz"}, {"server_id", 2},
                             {"repository_id", 3}}};
  const core::json rows = backup_results_to_job_details(input);
  ASSERT_EQ(rows.size(), 2u);
  // Every row has the same eight keys. Missing texts become empty, a null compression_info
  // included, while missing numbers and ids stay null, so an unknown size is not taken for 0.
  const core::json first = {{"db", "shop"},          {"status", "SKIPPED"},         {"file", ""},
                            {"size_kb", nullptr},    {"compression_pct", nullptr},  {"compression_info", ""},
                            {"server_id", nullptr},  {"repository_id", nullptr}};
  EXPECT_EQ(rows[0], first);
  EXPECT_EQ(rows[1]["size_kb"], 12.5);
  EXPECT_EQ(rows[1]["repository_id"], 3);
  // An empty object is still an object and gives a row, with an empty name.
  EXPECT_EQ(backup_results_to_job_details(core::json::array({core::json::object()}))[0]["db"], "");
}

TEST_F(ViewsTest, TestRestoreResultsBecomeFiveKeyRowsWithTheDetailCut) {
  // The two details lie on either side of the limit of 800: the one of 1000 is cut to it, and the
  // one of exactly 800 passes whole.
  const core::json rows = test_restore_results_to_job_details(
      {{{"db", "shop"}, {"status", "OK"}, {"file", "f.ozk"}, {"detail", std::string(1000, 'd')}},
       {{"db", "crm"}, {"status", "ERROR"}, {"target_db", "crm_test"}, {"detail", std::string(800, 'e')}}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["target_db"], "");
  EXPECT_EQ(rows[0]["detail"].get<std::string>().size(), 800u);
  EXPECT_EQ(rows[1]["detail"].get<std::string>().size(), 800u);
  EXPECT_EQ(rows[1].size(), 5u);
}

}  // namespace
}  // namespace quorvane::jobs
