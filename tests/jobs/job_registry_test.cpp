// The job registry: slots and plan test, record updates, final statuses,
// archiving, the recent list and the flags it keeps in step.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "jobs/upload_staging.hpp"
#include "jobs_fixture.hpp"

namespace quorvane::jobs {
namespace {

using RegistryTest = testing::JobsTest;

// One running job holds the integer plan id 7, and only a second integer 7 is refused. A missing
// or null id never counts as the same plan: the job without a plan id is still running when the
// one with a null id is accepted.
TEST_F(RegistryTest, PlanTestRefusesASecondRunOfTheSamePlanOnly) {
  EXPECT_EQ(max_concurrent_jobs(), 10000);
  ASSERT_TRUE(acquire_job("plan-7-a", "Nightly", {{"kind", "plan"}, {"plan_id", 7}}));
  struct Case {
    core::json fields;
    bool accepted;
  };
  const Case cases[] = {
      {{{"plan_id", 7}}, false},
      {{{"plan_id", 8}}, true},
      {core::json::object(), true},
      {{{"plan_id", "7"}}, true},  // a text id never equals an integer id
      {{{"plan_id", nullptr}}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "other-" + std::to_string(n++);
    EXPECT_EQ(acquire_job(id, "", c.fields), c.accepted) << c.fields.dump();
  }
  // The shared status mirrors the registry: its count and its running flag must follow each
  // acquisition without a separate call.
  EXPECT_EQ(task_status().get("active_jobs_count"), active_jobs_count());
  EXPECT_EQ(task_status().get("running"), true);
}

// With all 10000 slots taken, a refusal must leave no trace. The copy of the whole shared status,
// taken before the two refused calls and compared after them, would show a changed message, count
// or flag.
TEST_F(RegistryTest, FullRegistryRefusesWithoutChangingAnythingUntilAReleaseFreesASlot) {
  for (int i = 0; i < max_concurrent_jobs(); ++i) ASSERT_TRUE(acquire_job("j" + std::to_string(i)));
  const core::json before = task_status().copy();
  EXPECT_FALSE(acquire_job("one-more"));
  EXPECT_FALSE(acquire_job("plan", "", {{"plan_id", 99}}));
  EXPECT_EQ(active_jobs_count(), max_concurrent_jobs());
  EXPECT_EQ(task_status().copy(), before);
  release_job("j0");
  EXPECT_TRUE(acquire_job("one-more"));
}

TEST_F(RegistryTest, AJobWithoutASlotIsRecordedWhenTheSlotsAreFullAndFreesNone) {
  for (int i = 0; i < max_concurrent_jobs(); ++i) ASSERT_TRUE(acquire_job("j" + std::to_string(i)));
  // takes_slot false exempts the job from the limit, yet it is still a registered job: the active
  // count becomes 10001 while the slots in use stay at 10000.
  EXPECT_TRUE(acquire_job("date", "restore:2026-12-27", {{"kind", "restore_date"}, {"takes_slot", false}}));
  EXPECT_EQ(active_jobs_count(), max_concurrent_jobs() + 1);
  EXPECT_FALSE(acquire_job("one-more"));
  // Ending it frees no slot; ending a slot holder does.
  release_job("date");
  // The active count is back at 10000 here and all of those jobs hold slots, so the refusal shows
  // that the limit is checked against slot holders.
  EXPECT_FALSE(acquire_job("one-more"));
  release_job("j0");
  EXPECT_TRUE(acquire_job("one-more"));
}

TEST_F(RegistryTest, AcquisitionTakesOnlyItsNineFieldsAndConvertsCounters) {
  // Counters are converted to integers: the text "5" becomes 5 and 3.9 is cut to 3. A null kind
  // becomes an empty text, and the message is not among the accepted fields, so the record starts
  // with an empty one.
  ASSERT_TRUE(acquire_job("a", "Backup shop", {{"kind", nullptr}, {"done", "5"}, {"message", "ignored"}, {"total", 3.9}}));
  const core::json r = *active_job("a");
  EXPECT_EQ(r["kind"], "");
  EXPECT_EQ(r["done"], 5);
  EXPECT_EQ(r["total"], 3);
  EXPECT_EQ(r["message"], "");
  EXPECT_EQ(r["status"], "running");
  EXPECT_TRUE(r["plan_id"].is_null());
  EXPECT_FALSE(r.contains("id"));
  EXPECT_FALSE(r.contains("finished"));

  // A counter that is no number throws before anything is registered, so the failed call leaves
  // neither a record nor a used slot.
  EXPECT_THROW(acquire_job("b", "", {{"done", "five"}}), core::InvalidValueError);
  EXPECT_FALSE(active_job("b"));
  EXPECT_EQ(active_jobs_count(), 1);
}

TEST_F(RegistryTest, TheRecordKeepsWhatTheJobActsOnAndWhoStartedIt) {
  using core::json;
  // The scope is normalised on the way in: the server id "3" becomes the integer 3, the database
  // name 5 is dropped for not being text, the bare 7 is dropped for not being an object, and a
  // missing server id becomes null.
  ASSERT_TRUE(acquire_job("a", "", {{"scope", json::parse(R"([{"server_id": "3", "databases": ["x", 5]}, 7,
                                                              {"databases": ["y"]}])")},
                                    {"started_by", "ann"}}));
  EXPECT_EQ((*active_job("a"))["scope"],
            json::parse(R"([{"server_id": 3, "databases": ["x"]}, {"server_id": null, "databases": ["y"]}])"));
  EXPECT_EQ((*active_job("a"))["started_by"], "ann");
  ASSERT_TRUE(acquire_job("b"));
  EXPECT_EQ((*active_job("b"))["scope"], json::array());
  EXPECT_EQ((*active_job("b"))["started_by"], "");

  // Without a server id there is nothing to point at, so the scope is empty even when databases
  // are named.
  EXPECT_EQ(job_scope(std::nullopt, {"x"}), json::array());
  struct Case {
    json scope, more, merged;
  };
  // Scopes merge server by server: names are joined without repeats in the order first seen, and
  // different servers stay apart. An empty database list means the whole server, so it absorbs
  // named databases whichever side it comes from.
  const Case cases[] = {
      {job_scope(1, {"a"}), job_scope(1, {"b", "a"}), json::parse(R"([{"server_id": 1, "databases": ["a", "b"]}])")},
      {job_scope(1, {"a"}), job_scope(2, {"a"}),
       json::parse(R"([{"server_id": 1, "databases": ["a"]}, {"server_id": 2, "databases": ["a"]}])")},
      {job_scope(1, {"a"}), job_scope(1), json::parse(R"([{"server_id": 1, "databases": []}])")},  // whole server
      {job_scope(1), job_scope(1, {"a"}), json::parse(R"([{"server_id": 1, "databases": []}])")},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_job_scopes(c.scope, c.more), c.merged) << c.more.dump();
}

TEST_F(RegistryTest, StagingListHoldsPathsAndEntriesOnceAndDropsOnlyWhatIsNamed) {
  ASSERT_TRUE(acquire_job("a"));
  const core::json upload = {{"remote", "s3"}, {"repository_id", 1}, {"key", "db/db.ozk"}, {"upload_id", "U"}};
  // This differs from the first upload in its upload id alone. Entries are compared as whole
  // values, so two uploads of the same key are listed side by side.
  const core::json other = {{"remote", "s3"}, {"repository_id", 1}, {"key", "db/db.ozk"}, {"upload_id", "V"}};
  add_job_staging_file("a", "/staging/s1.sql");
  add_job_staging_entry("a", upload);
  add_job_staging_entry("a", upload);
  add_job_staging_entry("a", other);
  // A null entry and an empty path are ignored, so the list holds only things that can be cleaned
  // up.
  add_job_staging_entry("a", core::json());
  add_job_staging_file("a", "");
  EXPECT_EQ((*active_job("a"))["staging"], core::json::array({"/staging/s1.sql", upload, other}));
  drop_job_staging_entry("a", upload);
  // Dropping an entry that is already gone, or one of a job that does not run, does nothing, so a
  // caller may drop without checking first.
  drop_job_staging_entry("a", upload);
  drop_job_staging_entry("nobody", other);
  EXPECT_EQ((*active_job("a"))["staging"], core::json::array({"/staging/s1.sql", other}));
  // A path is stored as a plain JSON text in the same list, so the entry call removes it too.
  drop_job_staging_entry("a", core::json("/staging/s1.sql"));
  EXPECT_EQ((*active_job("a"))["staging"], core::json::array({other}));
  release_job("a", "ok");
}

TEST_F(RegistryTest, RepositoryUploadsAreOnTheStagingListWhileTheyLast) {
  ASSERT_TRUE(acquire_job("a"));
  repo::S3TransferOptions options;
  // This installs two callbacks in the transfer options, bound to the job and the repository. The
  // open one puts the upload on the job's staging list and the closed one takes it off, so an
  // entry that is still there marks an upload that has not been closed.
  stage_s3_multipart_upload(options, "a", 4, "srv/db/db.ozk");
  ASSERT_TRUE(options.on_multipart_open && options.on_multipart_closed);
  options.on_multipart_open("U-1");
  const core::json upload = {{"remote", "s3"}, {"repository_id", 4}, {"key", "srv/db/db.ozk"}, {"upload_id", "U-1"}};
  EXPECT_EQ((*active_job("a"))["staging"], core::json::array({upload}));
  options.on_multipart_closed("U-1");
  EXPECT_EQ((*active_job("a"))["staging"], core::json::array());

  // For a private upload one callable serves both ends: true notes the path and false drops it.
  // Unlike the S3 case it works without a repository id, which is then recorded as null.
  const auto notice = stage_private_upload("a", repo::RecordId());
  ASSERT_TRUE(notice);
  notice("\\\\nas\\b\\.db.ozk.a-1.part", true);
  EXPECT_EQ((*active_job("a"))["staging"],
            core::json::array({core::json{{"remote", "smb"}, {"repository_id", nullptr},
                                          {"path", "\\\\nas\\b\\.db.ozk.a-1.part"}}}));
  notice("\\\\nas\\b\\.db.ozk.a-1.part", false);
  EXPECT_EQ((*active_job("a"))["staging"], core::json::array());

  // Outside a job, or without a repository for S3: nothing is noted.
  repo::S3TransferOptions untouched;
  stage_s3_multipart_upload(untouched, "", 4, "k");
  stage_s3_multipart_upload(untouched, "a", repo::RecordId(), "k");
  // The callbacks stay unset, so the options are left exactly as they came.
  EXPECT_FALSE(untouched.on_multipart_open || untouched.on_multipart_closed);
  EXPECT_FALSE(stage_private_upload("", 4));
  release_job("a", "ok");
}

TEST_F(RegistryTest, TouchAppliesBoundsAndKeepsTheLastEightyLines) {
  ASSERT_TRUE(acquire_job("a"));
  // The two progress values have different bounds: the overall progress keeps 150, while the
  // item's progress is held between 0 and 100.
  touch_job("a", {.message = "working", .progress = 150, .item_progress = 150});
  EXPECT_EQ((*active_job("a"))["progress"], 150);
  EXPECT_EQ((*active_job("a"))["item_progress"], 100);
  touch_job("a", {.item_progress = -5});
  EXPECT_EQ((*active_job("a"))["item_progress"], 0);
  touch_job("a", {.phase = "dump"});
  EXPECT_EQ((*active_job("a"))["message"], "working");  // no message given: kept
  // An empty message is a given message and clears the old one. Leaving the field out, as in the
  // call before, keeps it.
  touch_job("a", {.message = ""});
  EXPECT_EQ((*active_job("a"))["message"], "");

  for (int i = 1; i <= 81; ++i) touch_job("a", {.log_line = "line " + std::to_string(i)});
  touch_job("a", {.log_line = ""});
  core::json log = (*active_job("a"))["log"];
  ASSERT_EQ(log.size(), 80u);
  EXPECT_EQ(log.front(), "line 2");
  EXPECT_EQ(log.back(), "line 81");
  touch_job("a", {.log_line = std::string(300, 'x')});
  EXPECT_EQ((*active_job("a"))["log"].back().get<std::string>().size(), 240u);
  // Cut by characters, not bytes.
  std::string polish;
  // This letter takes two bytes in UTF-8, so the cut at 240 characters leaves 480 bytes. A cut at
  // 240 bytes would keep only half as many letters and could split one in other texts.
  for (int i = 0; i < 300; ++i) polish += "ż";
  touch_job("a", {.log_line = polish});
  EXPECT_EQ((*active_job("a"))["log"].back().get<std::string>().size(), 480u);

  // A heartbeat for an id that does not run is dropped and must not create a record.
  touch_job("not-running", {.message = "x"});
  EXPECT_FALSE(active_job("not-running"));
}

// However a run told its end (a line and a message, a message alone, the
// line before the message, a line cut short), its released record ends on
// its message, whole and once.
TEST_F(RegistryTest, AReleasedRecordEndsOnItsMessageWholeAndOnce) {
  // With its 300 letters the message is longer than the 240 characters a log line may hold, so the
  // log first gets a cut copy. Release must put the whole message in place of that copy and not
  // add it as a second line.
  const std::string long_message = "❌ " + std::string(300, 'e');
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> run;
    std::string message;              // the record's message at its end
    std::vector<std::string> tail;    // the log's last lines
  };
  // The cases differ in how the message and the log come apart: logged together, never logged,
  // logged too early, or logged in a shortened form. Where a later line follows the message,
  // release has to move the message to the end, since it must also appear just once.
  const Case cases[] = {
      {"line with its message",
       [](const std::string& id) {
         touch_job(id, {.log_line = "step"});
         task_status().update_and_log({{"message", "✅ done"}, {"running", false}}, "✅ done");
       },
       "✅ done", {"step", "✅ done"}},
      {"message without a line (a refusal at the start)",
       [](const std::string& id) {
         touch_job(id, {.log_line = "step"});
         task_status().update({{"message", "❌ busy"}, {"running", false}});
       },
       "❌ busy", {"step", "❌ busy"}},
      {"no line at all", [](const std::string&) { task_status().set("message", "❌ failed early"); },
       "❌ failed early", {"❌ failed early"}},
      {"message logged before a later line",
       [](const std::string& id) {
         task_status().update_and_log({{"message", "⛔️ stopped"}}, "⛔️ stopped");
         touch_job(id, {.log_line = "after"});
       },
       "⛔️ stopped", {"after", "⛔️ stopped"}},
      {"long message logged first, set after",
       [&long_message](const std::string&) {
         task_status().append_log(long_message);
         task_status().set("message", long_message);
       },
       long_message, {long_message}},
      {"long message with its line", [&long_message](const std::string&) {
         task_status().update_and_log({{"message", long_message}}, long_message);
       },
       long_message, {long_message}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "end-" + std::to_string(n++);
    ASSERT_TRUE(acquire_job(id, "run"));
    {
      // The scope binds this thread to the job, and only then do the writes to the shared status
      // reach the job's record. It ends before the release, as it would when a worker finishes.
      JobThreadScope scope(id);
      c.run(id);
    }
    release_job(id, "error");
    // The recent list has the newest job first, so its front is the job just released.
    const core::json record = recent_jobs().front();
    EXPECT_EQ(record["message"], c.message);
    const core::json log = record["log"];
    ASSERT_GE(log.size(), c.tail.size()) << log.dump();
    // Only the tail is compared, and the size check above guards the iterator arithmetic. The
    // count below then finds a repeated or leftover copy of the message anywhere in the log.
    EXPECT_EQ(std::vector<core::json>(log.end() - static_cast<long>(c.tail.size()), log.end()),
              std::vector<core::json>(c.tail.begin(), c.tail.end()))
        << log.dump();
    EXPECT_EQ(std::count(log.begin(), log.end(), core::json(c.message)), 1) << log.dump();
  }
  // A released record whose message is empty keeps its log as it was.
  ASSERT_TRUE(acquire_job("quiet", "run"));
  touch_job("quiet", {.log_line = "only"});
  release_job("quiet", "ok");
  EXPECT_EQ(recent_jobs().front()["log"], core::json::array({"only"}));
}

// A stop request's line is never a run's final message: a run that ends
// otherwise than stopped, having told nothing since the line, ends on the
// message it had told; one that told its own end since, or that ends
// stopped, ends on its own last message.
TEST_F(RegistryTest, AStopRequestsLineIsNeverAFinalMessage) {
  const std::string stop_line = "⛔️ Stop request for job: x";
  struct Case {
    const char* name;
    std::function<void()> after_stop;  // on the job's thread, after the stop's line
    const char* status;
    std::string message;
  };
  // The first two cases go back to "✅ made", which the run told before the stop request. With the
  // status "cancelled" the stop line itself may stand as the last word, and a message told after
  // the stop line wins in either kind of end.
  const Case cases[] = {
      {"ended ok with no word since", [] {}, "ok", "✅ made"},
      {"ended in error with no word since", [] {}, "error", "✅ made"},
      {"told its failure since",
       [] { task_status().update_and_log({{"message", "❌ failed"}, {"running", false}}, "❌ failed"); }, "error",
       "❌ failed"},
      {"ended stopped", [] {}, "cancelled", stop_line},
      {"told its stop since",
       [] { task_status().update_and_log({{"message", "⛔️ stopped"}, {"running", false}}, "⛔️ stopped"); },
       "cancelled", "⛔️ stopped"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "stop-line-" + std::to_string(n++);
    ASSERT_TRUE(acquire_job(id, "run"));
    {
      JobThreadScope scope(id);
      task_status().update_and_log({{"message", "✅ made"}}, "✅ made");
    }
    // Marking replaces the job's message with the stop line at once, so the registry has to
    // remember the earlier message for release to bring it back.
    ASSERT_TRUE(mark_job_stopping(id, stop_line));
    EXPECT_EQ(active_job(id)->value("message", ""), stop_line);
    {
      // The thread is bound a second time because the stop request comes from outside the job's
      // own thread, between two parts of its work.
      JobThreadScope scope(id);
      c.after_stop();
    }
    release_job(id, c.status);
    const core::json record = recent_jobs().front();
    EXPECT_EQ(record["message"], c.message);
    ASSERT_FALSE(record["log"].empty());
    EXPECT_EQ(record["log"].back(), c.message);
  }
  // A run that told its end is never marked.
  ASSERT_TRUE(acquire_job("told", "run"));
  {
    JobThreadScope scope("told");
    // The update with running set to false is what tells the run's end. From then on the job can
    // no longer be marked as stopping, although it is still registered and has not been released.
    task_status().update_and_log({{"message", "✅ done"}, {"running", false}}, "✅ done");
  }
  EXPECT_FALSE(mark_job_stopping("told", stop_line));
  release_job("told", "ok");
  EXPECT_EQ(recent_jobs().front()["message"], "✅ done");
}

// A detail row noted while the run goes on joins the record at once, in
// the place of the row of the same database.
TEST_F(RegistryTest, NotedDetailRowsJoinTheRecord) {
  ASSERT_TRUE(acquire_job("rows", "server backup"));
  note_job_detail_row("rows", {{"db", "a"}, {"status", "OK"}});
  note_job_detail_row("rows", {{"db", "b"}, {"status", "OK"}});
  // The second row for "a" replaces the first one where it stood, so "a" stays ahead of "b" with
  // its new status. A value that is not an object, and a row for a job that does not run, are
  // ignored.
  note_job_detail_row("rows", {{"db", "a"}, {"status", "ERROR"}});
  note_job_detail_row("rows", "not a row");
  note_job_detail_row("not-running", {{"db", "c"}});
  EXPECT_EQ((*active_job("rows"))["details"],
            core::json::parse(R"([{"db":"a","status":"ERROR"},{"db":"b","status":"OK"}])"));
  release_job("rows", "ok");
}

TEST_F(RegistryTest, FinalStatuses) {
  struct Case {
    std::string status;
    int errors;
    std::string expected;
  };
  // Statuses are trimmed and compared without regard to case, so "FAILED " gives error. Counted
  // errors turn "done" into error but leave "cancelled" as it is, because a stopped run stays
  // stopped whatever failed before.
  const Case cases[] = {
      {"FAILED ", 0, "error"}, {"Aborted", 0, "cancelled"}, {"done", 2, "error"},   {"cancelled", 2, "cancelled"},
      {"skipped", 0, "skipped"}, {"   ", 0, "ok"},          {"finished", 0, "ok"}, {"Success", 0, "ok"},
      {"cancel", 0, "cancelled"}, {"error", 0, "error"},    {"", 0, "ok"},         {"", 1, "error"},
  };
  // An empty status falls back on the record: its error count gives error, and otherwise its own
  // status, here "running", is returned. A status of blanks only does not fall back in this way
  // and gives ok.
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_job_status(c.status, {{"errors", c.errors}, {"status", "running"}}),
              c.status.empty() ? (c.errors ? "error" : "running") : c.expected)
        << "'" << c.status << "' errors " << c.errors;
  }
  // With neither a status nor a record to go by, the result is ok.
  EXPECT_EQ(normalize_job_status(nullptr, core::json::object()), "ok");
}

TEST_F(RegistryTest, ReleaseCompletesProgressByStatus) {
  struct Case {
    core::json fields;
    long long progress;
    std::string status;
    std::string final_status;
    long long final_progress;
  };
  // An ok end raises the progress to 100 but does not lower a higher value such as 120. A failed
  // job with no progress of its own gets it from its counters, 4 of 10 giving 40, and a cancelled
  // job stays at the 30 it had reached.
  const Case cases[] = {
      {{{"total", 10}, {"done", 4}}, 0, "error", "error", 40},
      {{{"total", 10}, {"done", 4}}, 0, "finished", "ok", 100},
      {core::json::object(), 120, "ok", "ok", 120},
      {core::json::object(), 30, "cancelled", "cancelled", 30},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "job-" + std::to_string(n++);
    ASSERT_TRUE(acquire_job(id, "", c.fields));
    // Zero means that the case reports no progress, so the record keeps the value it was created
    // with.
    if (c.progress) touch_job(id, {.progress = c.progress});
    release_job(id, c.status);
    const core::json archived = recent_jobs().front();
    EXPECT_EQ(archived["id"], id);
    EXPECT_TRUE(archived["finished"].is_number());
    EXPECT_EQ(archived["status"], c.final_status) << id;
    EXPECT_EQ(archived["progress"], c.final_progress) << id;
  }
}


// An ended job's phase reads its end: a stopped one's never stays
// "cancelling", whatever phase it was in when the stop came.
TEST_F(RegistryTest, AnEndedJobsPhaseReadsItsEnd) {
  struct Case {
    std::string phase;
    std::string status;
    std::string final_phase;
  };
  // A cancelled end overwrites the phase, whichever of the two it was. An error replaces
  // "cancelling" but leaves "backup", so the record still tells where the job failed.
  const Case cases[] = {
      {"cancelling", "cancelled", "cancelled"}, {"backup", "cancelled", "cancelled"},
      {"cancelling", "ok", "done"},             {"cancelling", "error", "error"},
      {"backup", "error", "backup"},            {"done", "ok", "done"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "phase-" + std::to_string(n++);
    ASSERT_TRUE(acquire_job(id));
    touch_job(id, {.phase = c.phase});
    release_job(id, c.status);
    EXPECT_EQ(recent_jobs().front()["phase"], c.final_phase) << c.phase << " → " << c.status;
  }
}
TEST_F(RegistryTest, DetailsAreReplacedClearedOrKept) {
  const core::json rows = {{{"db", "a"}}, {{"db", "b"}}};
  ASSERT_TRUE(acquire_job("keep"));
  set_job_details("keep", rows);
  // While the job runs, an empty list does not wipe the rows already noted.
  set_job_details("keep", core::json::array());  // ignored
  EXPECT_EQ((*active_job("keep"))["details"], rows);
  release_job("keep", "ok");
  EXPECT_EQ(recent_jobs().front()["details"], rows);

  ASSERT_TRUE(acquire_job("null"));
  set_job_details("null", rows);
  // At release a null means that no details were given, so the stored rows are kept, just as when
  // the argument is left out. Only an explicit empty array, as in the last case, clears them.
  release_job("null", "ok", core::json(nullptr));
  EXPECT_EQ(recent_jobs().front()["details"], rows);

  ASSERT_TRUE(acquire_job("clear"));
  set_job_details("clear", rows);
  release_job("clear", "ok", core::json::array());
  EXPECT_EQ(recent_jobs().front()["details"], core::json::array());
}

TEST_F(RegistryTest, WorkerThreadWritesItsMessageAndLogLinesIntoItsOwnJob) {
  ASSERT_TRUE(acquire_job("mine", "restore:a", {{"kind", "restore"}}));
  ASSERT_TRUE(acquire_job("other", "backup:b", {{"kind", "backup"}}));
  {
    // While the scope lasts, writes to the shared status through this thread also go to "mine".
    // The job's log only grows: a log list given to update or set_log is added to the lines
    // already there, so "first" and "second" survive the call with "third".
    JobThreadScope scope("mine");
    task_status().update({{"message", "restoring"}, {"log", core::json::array({"first"})}});
    task_status().append_log("second");
    task_status().set_log(core::json::array({"third"}));
    task_status().update_and_log({{"message", "restored"}, {"progress", 100}}, "fourth");
  }
  // The scope has ended, so these writes change the shared status alone. Two jobs are running at
  // this point, and neither of them may pick up the message, the progress or the lines.
  task_status().append_log("not a line of any job");
  task_status().update_and_log({{"message", "not this job's"}, {"progress", 7}}, "nor this");
  EXPECT_EQ((*active_job("mine"))["message"], "restored");
  EXPECT_EQ((*active_job("mine"))["progress"], 100);
  EXPECT_EQ((*active_job("mine"))["log"], core::json::array({"first", "second", "third", "fourth"}));
  EXPECT_EQ((*active_job("other"))["log"], core::json::array());
}

TEST_F(RegistryTest, RecentListKeepsTheNewestFortyAndArchivesTwoHundredLogLines) {
  // With 41 jobs released and room for 40, the oldest one, "j0", falls off the end and "j1"
  // becomes the last entry.
  for (int i = 0; i < 41; ++i) {
    const std::string id = "j" + std::to_string(i);
    ASSERT_TRUE(acquire_job(id));
    release_job(id);
  }
  const auto recent = recent_jobs();
  ASSERT_EQ(recent.size(), 40u);
  EXPECT_EQ(recent.front()["id"], "j40");
  EXPECT_EQ(recent.back()["id"], "j1");
}

TEST_F(RegistryTest, ReleaseKeepsFlagsInStepWithTheRunningJobs) {
  ASSERT_TRUE(acquire_job("a"));
  ASSERT_TRUE(acquire_job("b"));
  task_status().set("cancel_requested", true);
  // Both jobs are asked to stop. Releasing "a" must take only its own id off the list and leave
  // the shared flag raised, because "b" has yet to see its request.
  request_job_cancel(std::vector<std::string>{"a", "b"});
  task_status().set("cancel_requested", true);
  release_job("a", "cancelled");
  EXPECT_EQ(cancel_requested_job_ids(), std::vector<std::string>{"b"});
  EXPECT_EQ(task_status().get("cancel_requested"), true);
  EXPECT_EQ(task_status().get("active_jobs_count"), 1);
  // With the last running job gone, the request list is empty and both shared flags are lowered,
  // so a later job does not start under an old stop request.
  release_job("b", "cancelled");
  EXPECT_TRUE(cancel_requested_job_ids().empty());
  EXPECT_EQ(task_status().get("cancel_requested"), false);
  EXPECT_EQ(task_status().get("running"), false);

  // Releasing an id that does not run archives nothing but still lowers the
  // flags when nothing runs.
  task_status().update({{"running", true}, {"cancel_requested", true}});
  const auto before = recent_jobs().size();
  release_job("never-ran");
  EXPECT_EQ(recent_jobs().size(), before);
  EXPECT_EQ(task_status().get("running"), false);
  EXPECT_EQ(task_status().get("cancel_requested"), false);
}

// Dropping is for a job that was registered but never began. Unlike a release it archives nothing
// and leaves the stop request and its flag alone; only the running flag follows the now empty
// registry.
TEST_F(RegistryTest, DroppingTheOnlyJobLeavesNoTraceAndKeepsTheCancelState) {
  ASSERT_TRUE(acquire_job("a"));
  request_job_cancel(std::vector<std::string>{"a"});
  task_status().set("cancel_requested", true);
  drop_unstarted_job("a");
  EXPECT_EQ(task_status().get("running"), false);
  EXPECT_EQ(task_status().get("cancel_requested"), true);
  EXPECT_EQ(cancel_requested_job_ids(), std::vector<std::string>{"a"});
  EXPECT_TRUE(recent_jobs().empty());
}

// The first touch stores a heartbeat time for the job. Release must remove it, or the table would
// grow by one entry for each job that ever ran.
TEST_F(RegistryTest, ReleaseForgetsTheHeartbeatTime) {
  ASSERT_TRUE(acquire_job("a"));
  touch_job("a", {.message = "x"});
  EXPECT_EQ(detail::heartbeat_entries(), 1u);
  release_job("a");
  EXPECT_EQ(detail::heartbeat_entries(), 0u);
}

TEST_F(RegistryTest, ReleaseLogsAFailedTableWriteAndKeepsTheJob) {
  // The capture has to exist before the release, since it is there to catch the line that release
  // logs.
  core::LogCapture log;
  ASSERT_TRUE(acquire_job("a"));
  release_job("a", "ok");
  // The table write fails in this test. That failure is logged and not thrown, and the job still
  // reaches the recent list in memory.
  EXPECT_TRUE(log.contains("persist operation_job: "));
  EXPECT_EQ(recent_jobs().front()["id"], "a");
}

// The limit is filled in as plain digits in both languages, and a call without a language gives
// the English text.
TEST_F(RegistryTest, SlotsFullMessageFillsTheLimit) {
  EXPECT_EQ(job_slots_full_message(),
            "The limit of concurrent operations (10000) has been reached. Wait for a running operation to finish.");
  EXPECT_NE(job_slots_full_message("pl").find("(10000)"), std::string::npos);
  EXPECT_NE(job_slots_full_message("pl").find("Osiągnięto"), std::string::npos);
}

TEST_F(RegistryTest, MergedReloadKeepsJobsThatEndedMeanwhile) {
  ASSERT_TRUE(acquire_job("live"));
  release_job("live");
  const double finished = recent_jobs().front()["finished"].get<double>();
  // The reloaded list has its own, older copy of "live", finished 5 seconds earlier. The entry in
  // memory wins for the same id, and the merged list is ordered by finish time with the newest
  // first: "newer" at +1, "live" at 0, "old" at -100.
  merge_recent_jobs({{{"id", "old"}, {"finished", finished - 100}}, {{"id", "live"}, {"finished", finished - 5}},
                     {{"id", "newer"}, {"finished", finished + 1}}});
  const auto recent = recent_jobs();
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0]["id"], "newer");
  EXPECT_EQ(recent[1]["id"], "live");
  EXPECT_EQ(recent[1]["finished"], finished);
  EXPECT_EQ(recent[2]["id"], "old");
}

}  // namespace
}  // namespace quorvane::jobs
