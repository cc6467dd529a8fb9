// The global task status: its initial keys, task messages, the cancelled
// display and the cancelled backup result.
#include <gtest/gtest.h>

#include <thread>

#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "jobs_fixture.hpp"

namespace quorvane::jobs {
namespace {

using TaskStatusTest = testing::JobsTest;

// The whole object is compared, so a key added to or missing from the initial status fails here.
// The plan keys are present and null at this point, unlike after a removal, when they are absent.
TEST_F(TaskStatusTest, StartsWithTheElevenKeysAndNoLanguage) {
  const core::json s = task_status().copy();
  const core::json expected = {{"running", false},       {"message", ""},          {"error", false},
                               {"progress", 0},          {"server_name", ""},      {"repository_name", ""},
                               {"log", core::json::array()}, {"cancel_requested", false}, {"plan_id", nullptr},
                               {"plan_name", nullptr},   {"active_jobs_count", 0}};
  EXPECT_EQ(s, expected);
  EXPECT_FALSE(s.contains("lang"));
}

TEST_F(TaskStatusTest, TaskMessagesFollowTheRecordLanguage) {
  struct Case {
    std::optional<std::string> lang;
    std::string key;
    config::TextArgs args;
    std::string expected;
  };
  // Without a language, with a blank one and with "de", the key itself comes back as the text.
  // Placeholders are filled even when the text has no translation: "Not a key {x}" with x = 1
  // gives "Not a key 1" under "pl".
  const Case cases[] = {
      {std::nullopt, "Operation cancelled by user.", {}, "Operation cancelled by user."},
      {"pl", "Operation cancelled by user.", {}, "Operacja zatrzymana przez użytkownika."},
      {"", "Operation cancelled by user.", {}, "Operation cancelled by user."},
      {"de", "Operation cancelled by user.", {}, "Operation cancelled by user."},
      {"pl", "Backup database: {db}", {{"db", "shop"}}, "Backup bazy: shop"},
      {"pl", "Not a key {x}", {{"x", "1"}}, "Not a key 1"},
  };
  for (const auto& c : cases) {
    // Each case starts from a reset record and sets lang only when it has one, so nullopt tests a
    // missing key and "" a blank value.
    task_status().reset();
    if (c.lang) task_status().set("lang", *c.lang);
    EXPECT_EQ(task_msg(c.key, c.args), c.expected) << c.key << " / " << c.lang.value_or("(none)");
  }
}

TEST_F(TaskStatusTest, MarkCancelledKeepsTheCancelFlag) {
  task_status().update({{"lang", "en"}, {"cancel_requested", true}});
  // Two held jobs keep running at true through the cancelled display. Once both are dropped below,
  // the same call leaves it false.
  ASSERT_TRUE(acquire_job("a"));
  ASSERT_TRUE(acquire_job("b"));
  mark_cancelled_ui();
  EXPECT_EQ(task_status().get("message"), "⛔️ Operation cancelled by user.");
  EXPECT_EQ(task_status().get("running"), true);
  EXPECT_EQ(task_status().get("error"), true);
  EXPECT_EQ(task_status().get("cancel_requested"), true);

  drop_unstarted_job("a");
  drop_unstarted_job("b");
  // An empty text selects the default message, while a text of the caller's own is shown as it is,
  // without the sign in front.
  mark_cancelled_ui("");
  EXPECT_EQ(task_status().get("running"), false);
  EXPECT_EQ(task_status().get("message"), "⛔️ Operation cancelled by user.");
  mark_cancelled_ui("Stopped by the plan");
  EXPECT_EQ(task_status().get("message"), "Stopped by the plan");
}

TEST_F(TaskStatusTest, CancelledBackupResultHasExactlySevenKeys) {
  const core::json r = cancelled_backup_result("shop", 3);
  // Only the database name and the server id come from the arguments. repository_id must be
  // present as null, not left out.
  const core::json expected = {{"db", "shop"},       {"file", "-"},          {"size_kb", 0},
                               {"status", "CANCELLED"},  {"compression_info", "CANCELLED"},
                               {"server_id", 3},     {"repository_id", nullptr}};
  EXPECT_EQ(r, expected);
}

// Result records of every kind and age: a stopped database reads as stopped,
// in the form stored before its own status existed too, and never as an error.
TEST_F(TaskStatusTest, StoppedResultsAreCountedApartFromErrors) {
  struct Case {
    core::json record;
    bool stopped;
  };
  // A record is stopped when its status is CANCELLED, or when its status is ERROR and
  // compression_info or detail is exactly "CANCELLED". A longer text, another status such as
  // SKIPPED, or a bare string does not qualify.
  const std::vector<Case> cases = {
      {{{"db", "a"}, {"status", "OK"}, {"compression_info", "xz"}}, false},
      {{{"db", "b"}, {"status", "ERROR"}, {"compression_info", "ERROR: disk full"}}, false},
      {cancelled_backup_result("c", 1), true},
      {{{"db", "d"}, {"status", "ERROR"}, {"compression_info", "CANCELLED"}}, true},
      {{{"db", "e"}, {"status", "ERROR"}, {"detail", "CANCELLED"}}, true},
      {{{"db", "f"}, {"status", "CANCELLED"}, {"detail", "CANCELLED"}}, true},
      {{{"db", "g"}, {"status", "SKIPPED"}, {"compression_info", "CANCELLED"}}, false},
      {{{"db", "h"}, {"status", "ERROR"}, {"detail", "CANCELLED by the server"}}, false},
      {"CANCELLED", false},
  };
  core::json all = core::json::array();
  for (const auto& c : cases) {
    EXPECT_EQ(is_cancelled_result(c.record), c.stopped) << c.record.dump();
    all.push_back(c.record);
  }
  // Of the nine entries a is OK and c, d, e and f are stopped. The other four, b, g, h and the
  // bare string, count as errors, so SKIPPED lands there too.
  const ResultCounts counts = count_results(all);
  EXPECT_EQ(counts.ok, 1);
  EXPECT_EQ(counts.cancelled, 4);
  EXPECT_EQ(counts.errors, 4);
  // The rows a job shows name a stopped database by the one status.
  const core::json rows = backup_results_to_job_details(all);
  // Nine entries give eight rows, as the bare string yields none. Row 3 is d, stored as ERROR and
  // shown as CANCELLED; row 1 is b, a real error that keeps its status.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[3]["status"], "CANCELLED");
  EXPECT_EQ(rows[3]["compression_info"], "CANCELLED");
  EXPECT_EQ(rows[1]["status"], "ERROR");
  // Row 4 is e, whose mark stands in detail instead of compression_info.
  EXPECT_EQ(test_restore_results_to_job_details(all)[4]["status"], "CANCELLED");
}

TEST_F(TaskStatusTest, LogKeepsTheLastTenLinesEvenUnderConcurrentWriters) {
  for (int i = 1; i <= 11; ++i) task_status().append_log("line " + std::to_string(i));
  core::json log = task_status().get("log");
  ASSERT_EQ(log.size(), 10u);
  EXPECT_EQ(log.front(), "line 2");
  EXPECT_EQ(log.back(), "line 11");

  std::vector<std::thread> writers;
  // Four threads make 2000 appends, each followed by a copy, so reads and trims of the log
  // overlap.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        task_status().append_log("w" + std::to_string(t));
        (void)task_status().copy();
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(task_status().get("log").size(), 10u);
}

TEST_F(TaskStatusTest, RemovedPlanKeysReadAsNull) {
  task_status().update({{"plan_id", 7}, {"plan_name", "Nightly"}});
  task_status().remove("plan_id");
  task_status().remove("plan_name");
  const core::json s = task_status().copy();
  // The key is really gone, yet get() answers null for it, so a reader of plan_id sees the same
  // value as in a fresh status.
  EXPECT_FALSE(s.contains("plan_id"));
  EXPECT_TRUE(task_status().get("plan_id").is_null());
}

}  // namespace
}  // namespace quorvane::jobs
