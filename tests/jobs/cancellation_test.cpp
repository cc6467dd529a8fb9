// Stop requests, the checks the pipelines poll and the ending of real dump
// children.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "jobs/cancellation.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "jobs_fixture.hpp"

namespace quorvane::jobs {
namespace {

using CancellationTest = testing::JobsTest;
using namespace std::chrono_literals;

ProcessHandle start(const std::vector<std::string>& argv) {
  core::ProcessOptions options;
  options.argv = argv;
  options.stdout_to = core::Redirect::null();
  options.stderr_to = core::Redirect::null();
  return std::make_shared<core::Process>(options);
}

TEST_F(CancellationTest, StopRequestsTable) {
  struct Case {
    std::optional<std::vector<std::string>> ids;
    bool all;
    bool global;
    std::vector<std::string> flagged;
  };
  const Case cases[] = {
      {std::nullopt, false, true, {}},
      {std::vector<std::string>{}, false, true, {}},
      {std::vector<std::string>{"a", " b ", "", "  "}, false, false, {"a", "b"}},
      {std::vector<std::string>{"a", "a"}, false, false, {"a"}},
      {std::vector<std::string>{"a"}, true, true, {}},
  };
  for (const auto& c : cases) {
    detail::reset_cancellation();
    request_job_cancel(std::vector<std::string>{"stale"});
    request_job_cancel(c.ids, c.all);
    EXPECT_EQ(task_status().get("cancel_requested").get<bool>(), c.global);
    std::vector<std::string> expected = c.flagged;
    if (!c.global) expected.insert(expected.begin(), "stale");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(cancel_requested_job_ids(), expected);
  }
}

TEST_F(CancellationTest, ChecksTable) {
  request_job_cancel(std::vector<std::string>{"a"});
  struct Case {
    std::optional<std::string> id;
    bool expected;
  };
  for (const auto& c : {Case{"a", true}, Case{"b", false}, Case{std::nullopt, false}, Case{"  a ", true}}) {
    EXPECT_EQ(backup_cancel_requested(c.id), c.expected) << c.id.value_or("(none)");
  }
  EXPECT_THROW(raise_if_backup_cancelled("a"), BackupCancelled);
  EXPECT_NO_THROW(raise_if_backup_cancelled("b"));
  try {
    raise_if_backup_cancelled("a");
  } catch (const BackupCancelled& e) {
    EXPECT_STREQ(e.what(), "cancelled");
  }
  task_status().set("cancel_requested", true);
  for (const auto& id : {std::optional<std::string>{}, std::optional<std::string>{"zzz"}}) {
    EXPECT_TRUE(backup_cancel_requested(id));
  }
}

// A stop lands either before a run's point of no return, and the run sees
// it there, or after it, and is then answered as too late and never applied
// to the run; a released job or the next run of the job is past no point.
TEST_F(CancellationTest, AStopLandsBeforeOrAfterThePointOfNoReturn) {
  struct Case {
    const char* name;
    bool stop_first;    // the stop comes before the run looks
    bool leave;         // the job starts its next run before the stop
    bool stopped;       // the run sees the stop at its point
    bool told_too_late; // the stop is answered as too late
  };
  const Case cases[] = {
      {"a stop before the point", true, false, true, false},
      {"a stop after the point", false, false, false, true},
      {"a stop in the job's next run", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::reset_cancellation();
    ASSERT_TRUE(acquire_job("run", "Restore run"));
    StopRequestOutcome answer;
    if (c.stop_first) answer = request_job_cancel(std::vector<std::string>{"run"});
    bool stopped = false;
    std::thread([&] {
      JobThreadScope scope("run");
      stopped = stop_before_point_of_no_return("replaced");
      if (c.leave) leave_point_of_no_return();
    }).join();
    if (!c.stop_first) answer = request_job_cancel(std::vector<std::string>{"run"});
    EXPECT_EQ(stopped, c.stopped);
    EXPECT_EQ(answer.too_late.size(), c.told_too_late ? 1u : 0u);
    EXPECT_EQ(answer.taken.size(), c.told_too_late ? 0u : 1u);
    EXPECT_EQ(backup_cancel_requested("run"), !c.told_too_late);
    std::optional<std::string> refused;
    std::thread([&] {
      JobThreadScope scope("run");
      refused = stop_refused_as_too_late();
    }).join();
    EXPECT_EQ(refused, c.told_too_late ? std::optional<std::string>("replaced") : std::nullopt);
    release_job("run", "ok");
    ASSERT_TRUE(acquire_job("run", "Restore run"));
    EXPECT_TRUE(request_job_cancel(std::vector<std::string>{"run"}).too_late.empty());
    release_job("run", "ok");
  }
}

// Past its point a run first says what it is doing, then what it did once
// that returned: a stop is answered with the sentence of its moment, and the
// run's end repeats the one the first such stop was told.
TEST_F(CancellationTest, AStopPastThePointIsToldWhatTheRunWasDoingThen) {
  struct Case {
    const char* name;
    bool stop_while_doing;  // a stop while the run does what it passed the point for
    bool stop_after_done;   // a stop once that has returned
    const char* repeated;   // what the run's end repeats
  };
  const Case cases[] = {
      {"a stop while it is done", true, false, "being replaced"},
      {"a stop once it is done", false, true, "replaced"},
      {"a stop at both moments", true, true, "being replaced"},
      {"no stop", false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::reset_cancellation();
    ASSERT_TRUE(acquire_job("run", "Restore run"));
    std::vector<StopRequestOutcome> answers;
    std::optional<std::string> refused;
    // A run's last line, composed before the stop came and after it.
    std::string composed_before, composed_after;
    std::thread([&] {
      JobThreadScope scope("run");
      EXPECT_FALSE(stop_before_point_of_no_return("being replaced"));
      if (c.stop_while_doing) answers.push_back(request_job_cancel(std::vector<std::string>{"run"}));
      passed_point_of_no_return("replaced");
      if (c.stop_after_done) answers.push_back(request_job_cancel(std::vector<std::string>{"run"}));
      refused = stop_refused_as_too_late();
      composed_before = with_late_stop("Done.");
      composed_after = with_late_stop(refused ? "Done. " + *refused : "Done.");
    }).join();
    EXPECT_EQ(composed_before, c.repeated ? "Done. " + std::string(c.repeated) : "Done.");
    EXPECT_EQ(composed_after, composed_before);
    std::vector<std::string> told;
    for (const auto& a : answers) {
      EXPECT_TRUE(a.taken.empty());
      ASSERT_EQ(a.too_late.size(), 1u);
      told.push_back(a.too_late[0].second);
    }
    std::vector<std::string> expected;
    if (c.stop_while_doing) expected.emplace_back("being replaced");
    if (c.stop_after_done) expected.emplace_back("replaced");
    EXPECT_EQ(told, expected);
    EXPECT_EQ(refused, c.repeated ? std::optional<std::string>(c.repeated) : std::nullopt);
    EXPECT_FALSE(backup_cancel_requested("run"));
    release_job("run", "ok");
  }
  // Outside a job scope, and before a point of no return, it does nothing.
  detail::reset_cancellation();
  ASSERT_TRUE(acquire_job("run", "Restore run"));
  std::thread([] {
    JobThreadScope scope("run");
    passed_point_of_no_return("replaced");
  }).join();
  passed_point_of_no_return("replaced");
  EXPECT_EQ(request_job_cancel(std::vector<std::string>{"run"}).taken, std::vector<std::string>{"run"});
  release_job("run", "cancelled");
}

// A stop that came too late for one database of a series stops the series'
// next database; a stop of everything that came too late for one job takes
// the others and raises the global flag, which the spared job does not look
// at while it is past its point.
TEST_F(CancellationTest, AStopThatCameTooLateHoldsForTheNextRunAndSparesLaterJobs) {
  detail::reset_cancellation();
  ASSERT_TRUE(acquire_job("series", "Restore of a date"));
  ASSERT_TRUE(acquire_job("other", "Backup"));
  std::thread([] {
    JobThreadScope scope("series");
    EXPECT_FALSE(stop_before_point_of_no_return("replaced"));
  }).join();
  const StopRequestOutcome answer = request_job_cancel(std::nullopt, true);
  ASSERT_EQ(answer.too_late.size(), 1u);
  EXPECT_EQ(answer.too_late[0].first, "series");
  EXPECT_EQ(answer.taken, std::vector<std::string>{"other"});
  EXPECT_TRUE(task_status().flag("cancel_requested"));
  EXPECT_TRUE(backup_cancel_requested("other"));
  EXPECT_TRUE(backup_cancel_requested());  // a run of no job
  EXPECT_FALSE(backup_cancel_requested("series"));
  std::thread([] {
    JobThreadScope scope("series");
    EXPECT_FALSE(run_stop_requested());
    leave_point_of_no_return();  // the series' next database
    EXPECT_TRUE(run_stop_requested());
  }).join();
  // Lowered by a run that ended on it, the flag leaves the jobs it took.
  task_status().set("cancel_requested", false);
  EXPECT_TRUE(backup_cancel_requested("other"));
  EXPECT_TRUE(backup_cancel_requested("series"));
  EXPECT_FALSE(backup_cancel_requested());
  release_job("series", "cancelled");
  release_job("other", "cancelled");
}

// A series with databases still to come is answered as taken for them and
// too late for the one past its point, by job id and by a stop of
// everything; neither flags it nor ends its children until it leaves that
// point, and its later databases still tell the too-late sentence. A series
// at its last database is only too late.
TEST_F(CancellationTest, ASeriesWithDatabasesToComeIsTakenForThemAndTooLateForTheOnePastItsPoint) {
  struct Case {
    const char* name;
    bool all;
    bool more;
  };
  const Case cases[] = {{"by job id, more to come", false, true},
                        {"a stop of everything, more to come", true, true},
                        {"by job id, the last database", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::reset_cancellation();
    ASSERT_TRUE(acquire_job("series", "Restore of a date"));
    const ProcessHandle child = start({"sleep", "30"});
    register_cancelable_proc(child, "series");
    std::thread([&c] {
      JobThreadScope scope("series");
      note_series_goes_on(c.more);
      EXPECT_FALSE(stop_before_point_of_no_return("replaced"));
    }).join();
    const StopRequestOutcome answer =
        c.all ? request_job_cancel(std::nullopt, true) : request_job_cancel(std::vector<std::string>{"series"});
    ASSERT_EQ(answer.too_late.size(), 1u);
    EXPECT_EQ(answer.too_late[0], (std::pair<std::string, std::string>("series", "replaced")));
    EXPECT_EQ(answer.taken, c.more ? std::vector<std::string>{"series"} : std::vector<std::string>{});
    EXPECT_FALSE(backup_cancel_requested("series"));
    EXPECT_FALSE(child->finished());
    std::thread([&c] {
      JobThreadScope scope("series");
      leave_point_of_no_return();
      EXPECT_TRUE(run_stop_requested());
      EXPECT_EQ(with_late_stop("Not restored: b."), "Not restored: b. replaced");
    }).join();
    child->kill();
    unregister_cancelable_proc(child, "series");
    release_job("series", "cancelled");
  }
}

// A run that ends right after a stop was answered as too late for it, before
// the line saying so was written, still has the line in its final record,
// before its end; written twice, it is there once. The line is the sentence
// the stop was told, though the run has done more since, and the final
// message tells it too.
TEST_F(CancellationTest, ATooLateStopIsInTheFinalRecordOfARunThatEndedFirst) {
  const std::string doing = "The stop came while database shop was being replaced.";
  const std::string done = "The stop came after database shop was replaced.";
  struct Case {
    const char* name;
    bool noted;        // the run wrote the line itself while running
    bool while_doing;  // the stop came while the swap ran, which then returned
  };
  const Case cases[] = {{"ended first", false, false},
                        {"noted while running", true, false},
                        {"told while the swap ran", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::reset_cancellation();
    ASSERT_TRUE(acquire_job("late", "Restore late"));
    std::thread([&] {
      JobThreadScope scope("late");
      EXPECT_FALSE(stop_before_point_of_no_return(c.while_doing ? doing : done));
    }).join();
    ASSERT_EQ(request_job_cancel(std::vector<std::string>{"late"}).too_late.size(), 1u);
    std::thread([&] {
      JobThreadScope scope("late");
      passed_point_of_no_return(done);
      task_status().update_and_log({{"message", "Database shop replaced."}}, "Database shop replaced.");
    }).join();
    const std::string told = c.while_doing ? doing : done;
    if (c.noted) {
      EXPECT_TRUE(note_stop_too_late("late", told));
    }
    release_job("late", "ok");
    EXPECT_FALSE(note_stop_too_late("late", told));
    const core::json log = recent_jobs().front()["log"];
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "⛔️ " + told);
    EXPECT_EQ(log.back(), "Database shop replaced. " + told);
    EXPECT_EQ(std::count(log.begin(), log.end(), log[log.size() - 2]), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "⛔️ " + (c.while_doing ? done : doing)), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Database shop replaced."), 0);
    EXPECT_EQ(recent_jobs().front()["message"], "Database shop replaced. " + told);
  }
}

// A stop that comes too late, after the run has told its end, is in that
// final message too, once, and the message stays the log's last line: in
// memory at once, and in the record the release leaves.
TEST_F(CancellationTest, AStopTooLateAfterTheEndIsInTheFinalMessage) {
  const std::string done = "The stop came after database shop was replaced.";
  detail::reset_cancellation();
  ASSERT_TRUE(acquire_job("told", "Migration told"));
  std::thread([&] {
    JobThreadScope scope("told");
    EXPECT_FALSE(stop_before_point_of_no_return(done));
    task_status().update_and_log({{"message", "✅ Migration completed: shop → shop. Database shop replaced."},
                                  {"running", false}},
                                 "✅ Migration completed: shop → shop. Database shop replaced.");
  }).join();
  const auto outcome = request_job_cancel(std::nullopt, true);
  ASSERT_EQ(outcome.too_late.size(), 1u);
  EXPECT_TRUE(outcome.taken.empty());
  EXPECT_TRUE(note_stop_too_late("told", done));
  EXPECT_TRUE(note_stop_too_late("told", done));
  const std::string expected = "✅ Migration completed: shop → shop. Database shop replaced. " + done;
  const auto running = active_job("told");
  ASSERT_TRUE(running);
  EXPECT_EQ((*running)["message"], expected);
  EXPECT_EQ((*running)["log"].back(), expected);
  release_job("told", "ok");
  const core::json record = recent_jobs().front();
  EXPECT_EQ(record["status"], "ok");
  EXPECT_EQ(record["message"], expected);
  const core::json log = record["log"];
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.back(), expected);
  EXPECT_EQ(log[log.size() - 2], "⛔️ " + done);
  EXPECT_EQ(std::count(log.begin(), log.end(), "⛔️ " + done), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "✅ Migration completed: shop → shop. Database shop replaced."), 0);
}

// A step that takes a database away runs only while no stop applies, and a
// stop asked while it runs is answered once it has run, as taken: the run
// sees it at its next look.
TEST_F(CancellationTest, AStepThatTakesADatabaseAwayRunsOnlyWithoutAStop) {
  struct Case {
    const char* name;
    bool stop_first;  // the stop comes before the run looks
  };
  const Case cases[] = {{"a stop before the step", true}, {"a stop while the step runs", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::reset_cancellation();
    ASSERT_TRUE(acquire_job("run", "Restore run"));
    if (c.stop_first) request_job_cancel(std::vector<std::string>{"run"});
    bool ran = false, stopped = false;
    std::atomic<bool> answered{false};
    bool answered_in_step = false;
    StopRequestOutcome answer;
    std::thread stopper;
    std::thread([&] {
      JobThreadScope scope("run");
      stopped = stopped_instead_of([&] {
        ran = true;
        if (c.stop_first) return;
        stopper = std::thread([&] {
          answer = request_job_cancel(std::vector<std::string>{"run"});
          answered = true;
        });
        answered_in_step = answered;
      });
    }).join();
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(stopped, c.stop_first);
    EXPECT_EQ(ran, !c.stop_first);
    EXPECT_FALSE(answered_in_step);
    EXPECT_EQ(answer.taken, c.stop_first ? std::vector<std::string>{} : std::vector<std::string>{"run"});
    EXPECT_TRUE(backup_cancel_requested("run"));
    release_job("run", "ok");
  }
}

// A stop of everything stays with each job that ran at the time, even once
// a run that ended on it has lowered the global flag; a run's own check
// sees it through its thread's job.
TEST_F(CancellationTest, AStopOfEverythingStaysWithEveryRunningJob) {
  ASSERT_TRUE(acquire_job("first", "Restore a"));
  ASSERT_TRUE(acquire_job("second", "Restore b"));
  request_job_cancel(std::nullopt, true);
  task_status().set("cancel_requested", false);  // "first" ended on the stop
  EXPECT_TRUE(backup_cancel_requested("second"));
  EXPECT_FALSE(backup_cancel_requested("later"));
  {
    JobThreadScope scope("second");
    EXPECT_TRUE(run_stop_requested());
    const auto check = run_stop_check();
    std::thread([&] { EXPECT_TRUE(check()); }).join();
  }
  EXPECT_FALSE(run_stop_requested());
  release_job("first", "cancelled");
  release_job("second", "cancelled");
}

TEST_F(CancellationTest, RegistrationBookkeeping) {
  auto p = start({"sleep", "30"});
  register_cancelable_proc(p, "j");
  EXPECT_EQ(cancelable_proc_count("j"), 1);
  unregister_cancelable_proc(p, "j");
  EXPECT_EQ(cancelable_proc_count("j"), -1);
  EXPECT_EQ(cancelable_proc_count(), 0u);

  register_cancelable_proc(p, "j");
  unregister_cancelable_proc(p);
  EXPECT_EQ(cancelable_proc_count("j"), 0);  // the job keeps an empty set
  EXPECT_EQ(cancelable_proc_count(), 0u);
  unregister_cancelable_proc(nullptr);
  unregister_cancelable_proc(p, "never");
  p->kill();
}

TEST_F(CancellationTest, StoppingAJobEndsOnlyItsChildren) {
  auto mine = start({"sleep", "30"});
  auto other = start({"sleep", "30"});
  register_cancelable_proc(mine, "j");
  register_cancelable_proc(other);
  kill_cancelable_procs("j");
  EXPECT_TRUE(mine->wait(5s).has_value());
  EXPECT_FALSE(other->finished());
  kill_cancelable_procs();
  EXPECT_TRUE(other->wait(5s).has_value());
  unregister_cancelable_proc(mine, "j");
  unregister_cancelable_proc(other);
}

// A stop of everything that spares a run past its point of no return and
// takes another ends every other child, those registered without a job too,
// and none of the spared run's; one that takes nothing (every running job is
// past its point) raises no flag and ends no child.
TEST_F(CancellationTest, AStopOfEverythingThatSparesARunEndsEveryOtherChild) {
  for (const bool takes_another : {true, false}) {
    SCOPED_TRACE(takes_another ? "another job is taken" : "nothing is taken");
    detail::reset_cancellation();
    ASSERT_TRUE(acquire_job("late", "Restore late"));
    if (takes_another) {
      ASSERT_TRUE(acquire_job("taken", "Backup taken"));
    }
    std::thread([] {
      JobThreadScope scope("late");
      EXPECT_FALSE(stop_before_point_of_no_return("replaced"));
    }).join();
    auto spared = start({"sleep", "30"});
    auto of_taken = start({"sleep", "30"});
    auto of_no_job = start({"sleep", "30"});
    register_cancelable_proc(spared, "late");
    register_cancelable_proc(of_taken, "taken");
    register_cancelable_proc(of_no_job);
    const StopRequestOutcome answer = request_job_cancel(std::nullopt, true);
    ASSERT_EQ(answer.too_late.size(), 1u);
    EXPECT_EQ(answer.taken, takes_another ? std::vector<std::string>{"taken"} : std::vector<std::string>{});
    EXPECT_EQ(task_status().flag("cancel_requested"), takes_another);
    // A run of no job sees the stop; the spared job does not.
    EXPECT_EQ(backup_cancel_requested(), takes_another);
    EXPECT_FALSE(backup_cancel_requested("late"));
    if (takes_another) {
      EXPECT_TRUE(of_taken->wait(5s).has_value());
      EXPECT_TRUE(of_no_job->wait(5s).has_value());
    } else {
      // A child signalled would have ended within the grace the request
      // waits before it returns.
      EXPECT_FALSE(of_taken->finished());
      EXPECT_FALSE(of_no_job->finished());
    }
    EXPECT_FALSE(spared->finished());
    for (const auto& [p, job] : {std::pair{spared, "late"}, std::pair{of_taken, "taken"}, std::pair{of_no_job, ""}}) {
      unregister_cancelable_proc(p, job[0] ? std::optional<std::string>(job) : std::nullopt);
      p->kill();
    }
    release_job("late", "ok");
    if (takes_another) release_job("taken", "cancelled");
  }
}

TEST_F(CancellationTest, AChildIgnoringTermIsKilledAndAnEndedChildIsNotSignalled) {
  auto stubborn = start({"sh", "-c", "trap '' TERM; sleep 30"});
  auto ended = start({"true"});
  ASSERT_TRUE(ended->wait(5s).has_value());
  register_cancelable_proc(stubborn, "b");
  register_cancelable_proc(ended, "b");
  request_job_cancel(std::vector<std::string>{"b"});
  // The request returns after TERM, the pause and KILL: the child is gone.
  const auto code = stubborn->wait(5s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, -SIGKILL);
  EXPECT_EQ(*ended->exit_code(), 0);
}

TEST_F(CancellationTest, TheRegistryKeepsAHandleAliveAfterItsOwnerLetsGo) {
  {
    auto p = start({"sleep", "30"});
    register_cancelable_proc(p, "j");
  }  // the owner's reference is gone; the registry still holds the process
  EXPECT_EQ(cancelable_proc_count("j"), 1);
  EXPECT_NO_THROW(kill_cancelable_procs("j"));
}

}  // namespace
}  // namespace quorvane::jobs
