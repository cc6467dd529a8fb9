// Plan runs driven with fake services: progress arithmetic, server groups,
// both modes, the error path, the completion and the status clean-up; the
// start's parsing helpers; the psql meta-command check.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "appdb/runtime_settings.hpp"
#include "archive/ozk_archive.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "plans/plan_run.hpp"
#include "plans/plan_start.hpp"
#include "plans/plan_steps.hpp"
#include "plans/test_restore.hpp"
#include "reports/operation_reports.hpp"

namespace qp = quorvane::plans;
namespace qj = quorvane::jobs;
using quorvane::core::json;

namespace {

// What the fakes saw.
struct Seen {
  // The plan runs each server's databases in a group of their own, possibly side by side, so
  // several threads may call the fakes at once. The test bodies read these members without the
  // lock, which holds because they do so after run_plan has returned.
  std::mutex mutex;
  std::vector<std::string> backups;
  std::vector<long long> roles;
  // The json members start as null and are filled when the matching report service is called. A
  // null batch_results after a run therefore means that no report was made, which the cancel test
  // relies on.
  json batch_results;
  json batch_options;
  json test_results;
  // One entry per alert: the summary line and the items it names. The items are database names, or
  // the plan id when the run itself failed.
  std::vector<std::pair<std::string, std::vector<json>>> webhooks;
  std::vector<std::pair<std::string, json>> gotify;
  std::vector<int> stamped;
  std::vector<json> snapshots;  // job state at moments the fakes choose
};

// Fixture for whole runs on the test's own thread. The order is context(), then start(), then
// run_plan(), then released(), which reads the finished job. The job registry, the running plans
// and the task status are shared by the process, so set-up and tear-down have to bring them back
// to a known state.
class PlanRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quorvane::config::set("SERVER", "/nonexistent/quorvane-plan-run-test");
    // The tests reuse one job id, so a job left by an earlier test must be gone before start()
    // acquires that id again.
    qj::detail::reset_registry();
    // A new recorder must exist before the services are built: the fakes copy this pointer when
    // they are made, and would otherwise go on writing into the previous recorder.
    seen = std::make_shared<Seen>();
    services = base_services(seen);
  }
  void TearDown() override {
    // The status clean-up can outlast run_plan. It is waited for first, so that it cannot remove
    // status keys while the next test is already running.
    qp::wait_for_plan_cleanups();
    qj::detail::reset_registry();
    // A test that failed between start() and the end of its run may leave its plan marked as
    // running, which would show up in the next test's is_plan_running check.
    for (int id : qp::running_plans()) qp::remove_running_plan(id);
  }

  // Starts from the default services and replaces those that the runs here reach. Each recording
  // fake holds its own shared pointer to the recorder, so the recorder lives as long as a copy of
  // the services does. A test overrides single members afterwards.
  static qp::PlanRunServices base_services(std::shared_ptr<Seen> seen) {
    qp::PlanRunServices s = qp::detail::default_step_services();
    s.run_backup = [seen](const qp::BackupRequest& r) {
      {
        // The inner block releases the mutex before the progress callback below is called. The
        // callback leads back into the run's code, which should not be entered with the recorder
        // locked.
        std::lock_guard lock(seen->mutex);
        seen->backups.push_back(r.db);
      }
      // The callback is optional, and calling an empty std::function would throw
      // std::bad_function_call, which the run would then take for a failed backup.
      if (r.progress_callback) r.progress_callback(50, "half");
      return json{{"db", r.db}, {"status", "OK"}, {"file", r.db + ".ozk"}, {"server_id", r.server_id.value_or(0)}};
    };
    s.finalize_backup_batch_report = [seen](const json& results, const std::string&, const json& options) {
      std::lock_guard lock(seen->mutex);
      seen->batch_results = results;
      seen->batch_options = options;
    };
    s.finalize_test_restore_report = [seen](const json& results, const std::string&, const json&) {
      std::lock_guard lock(seen->mutex);
      seen->test_results = results;
    };
    // This is the language of the report. The final lines of finished plans are still expected in
    // Polish by the tests below, so the two must not be confused.
    s.get_report_language = [] { return std::string("en"); };
    s.send_gotify_notification = [seen](const std::string& title, const std::string&, const json& priority) {
      std::lock_guard lock(seen->mutex);
      seen->gotify.push_back({title, priority});
      return true;
    };
    s.send_webhook_alert = [seen](const std::string&, const std::string& summary, const std::vector<json>& items) {
      std::lock_guard lock(seen->mutex);
      seen->webhooks.push_back({summary, items});
      return true;
    };
    // The server id is an optional that is dereferenced here, so this fake suits plans whose pairs
    // name a server.
    s.dump_roles = [seen](qp::ServerId sid, qp::RepoId) {
      std::lock_guard lock(seen->mutex);
      seen->roles.push_back(*sid);
      return json{{"path", "/r/roles_" + std::to_string(*sid) + ".sql"}, {"warnings", json::array()}};
    };
    // The id chooses the case: 9 is a MySQL server, 404 is an unknown server with no credentials,
    // and other ids are PostgreSQL. Id 1, for example, gives host h1 with engine postgres. The
    // test-restore runs look up their target by this engine.
    s.get_server_credentials = [](long long id) -> std::optional<quorvane::db_engines::ServerCredentials> {
      quorvane::db_engines::ServerCredentials c;
      c.host = "h" + std::to_string(id);
      c.engine = id == 9 ? "mysql" : "postgres";
      if (id == 404) return std::nullopt;
      return c;
    };
    s.get_server_name = [](long long id) { return std::optional<std::string>("srv" + std::to_string(id)); };
    // Returning the file name unchanged means that the copy kept its name. A different name
    // returned here would be reported in the job's log.
    s.copy_backup_to_repository = [](qp::ServerId, const std::string&, const std::string& file, qp::RepoId,
                                     qp::RepoId, const std::string&) { return file; };
    s.get_repository_name = [](qp::RepoId) { return std::optional<std::string>("repo"); };
    s.refresh_caches = [] {};
    // Four slots are more than the three server groups of the largest backup plan here, so the
    // limit does not hold a group back.
    s.max_concurrent_jobs = [] { return 4; };
    s.stamp_last_run = [seen](int id) {
      std::lock_guard lock(seen->mutex);
      seen->stamped.push_back(id);
    };
    // Without the zero delay, the plan id would stay in the status for a while after the run, and
    // each wait for the clean-ups would take that long.
    s.clear_plan_delay = std::chrono::milliseconds(0);
    return s;
  }

  // The plan id and the job id are the same for each context. A test that runs a second plan and
  // wants to tell the two jobs apart must set its own job_id before start().
  qp::PlanRunContext context(std::vector<qp::DbPair> pairs, std::string mode = "backup") {
    qp::PlanRunContext ctx;
    ctx.plan_id = 41;
    ctx.plan_name = "Nightly";
    ctx.user = "alice";
    ctx.job_id = "plan-41-0123456789ab";
    ctx.db_pairs = std::move(pairs);
    ctx.plan_mode = std::move(mode);
    return ctx;
  }

  // What the start does before the thread: the job and the running entry.
  void start(const qp::PlanRunContext& ctx) {
    // The job must exist before run_plan, and before a cancel request can find it. A run stopped
    // before its first database still shows the total and the done count of 0 given here.
    // ASSERT_TRUE needs a function returning void, and a failure leaves start() alone, not the
    // calling test.
    ASSERT_TRUE(qj::acquire_job(ctx.job_id, ctx.plan_name,
                                {{"kind", "plan"}, {"plan_id", ctx.plan_id}, {"phase", "starting"},
                                 {"total", static_cast<long long>(ctx.db_pairs.size())}, {"done", 0}}));
    qp::add_running_plan(ctx.plan_id);
    // The clean-up after the run compares this plan_id with its own plan before it removes the two
    // keys.
    qj::task_status().update({{"plan_id", ctx.plan_id}, {"plan_name", ctx.plan_name}});
  }

  // Finds a finished job by its id and returns the first match, or null json if there is none.
  // Some tests run the same id twice without a reset, so the first match has to be the latest run.
  json released(const std::string& job_id) {
    for (const auto& r : qj::recent_jobs())
      if (r.value("id", "") == job_id) return r;
    return json();
  }

  std::shared_ptr<Seen> seen;
  qp::PlanRunServices services;
};

TEST(PlanProgress, TruncatedDoublePrecision) {
  struct Case {
    long long finished, total, empty, want;
  };
  // The share is computed in floating point and then cut, not rounded. 29 of 100 gives 0.29 * 100
  // = 28.999..., hence 28, and 2 of 3 gives 66. With a total of 0 there is nothing to divide, and
  // the third number is returned as it is. Integer arithmetic or rounding would break the 28.
  const Case cases[] = {{3, 4, 100, 75}, {29, 100, 100, 28}, {4, 4, 100, 100}, {0, 0, 100, 100},
                        {0, 0, 0, 0},    {1, 3, 0, 33},      {2, 3, 0, 66}};
  for (const auto& c : cases)
    EXPECT_EQ(qp::plan_progress(c.finished, c.total, c.empty), c.want) << c.finished << "/" << c.total;

  struct Item {
    std::optional<double> pct;
    int want;
  };
  // A missing percentage counts as 0, values outside 0 to 100 are brought to the nearer end, and
  // fractions are cut: 45.9 becomes 45.
  const Item items[] = {{std::nullopt, 0}, {0.0, 0}, {150.0, 100}, {-5.0, 0}, {45.9, 45}, {100.0, 100}};
  for (const auto& c : items) EXPECT_EQ(qp::item_percent(c.pct), c.want);

  // The running item counts as a fraction of one item: (1 + 0.50) / 4 = 0.375, which is cut to 37.
  // In the same way (2 + 0.50) / 4 gives 62, and (0 + 0.29) / 1 gives 28.
  EXPECT_EQ(qp::overall_percent(1, 50, 4), 37);
  EXPECT_EQ(qp::overall_percent(0, 29, 1), 28);
  EXPECT_EQ(qp::overall_percent(2, 50, 4), 62);
  EXPECT_EQ(qp::overall_percent(0, 100, 1), 100);
  // With a total of 0 the finished count is left out and the item's own percentage is the answer,
  // here 40.
  EXPECT_EQ(qp::overall_percent(3, 40, 0), 40);
}

TEST_F(PlanRunTest, TestRestoreProgressReporter) {
  ASSERT_TRUE(qj::acquire_job("job-p", "p"));
  // The shared status gets a text of its own so that the check further down can tell whether the
  // job took its message from there.
  qj::task_status().set("message", "from the status");
  // The arguments are the job, the total of 4, the 1 database already finished and the name of the
  // current one. A report of 50 % must therefore give (1 + 0.5) / 4, cut to 37.
  auto report = qp::detail::make_db_progress("job-p", 4, 1, "sales");
  report(50.0, "halfway");
  auto job = *qj::active_job("job-p");
  EXPECT_EQ(job["progress"], 37);
  EXPECT_EQ(job["item_progress"], 50);
  EXPECT_EQ(job["done"], 1);
  EXPECT_EQ(job["phase"], "test_restore");
  EXPECT_EQ(job["current_item"], "sales");
  EXPECT_EQ(job["message"], "halfway");
  EXPECT_EQ(job["log"].size(), 1u);

  // No message: the job keeps its own, never the shared status's; no log
  // line.
  report(std::nullopt, "");
  job = *qj::active_job("job-p");
  EXPECT_EQ(job["message"], "halfway");
  // A report without a percentage sets the item back to 0; it does not keep the 50 from the report
  // before.
  EXPECT_EQ(job["item_progress"], 0);
  EXPECT_EQ(job["log"].size(), 1u);

  // The last database at 100 % stays at 99.
  qp::detail::make_db_progress("job-p", 1, 0, "x")(100.0, "");
  // One of one database at 100 % works out as 100, but the reporter holds it at 99. The job shows
  // 100 once the run has ended.
  EXPECT_EQ((*qj::active_job("job-p"))["progress"], 99);

  // A long message: whole as the message, 240 characters in the log.
  const std::string long_text(300, 'm');
  report(10.0, long_text);
  job = *qj::active_job("job-p");
  EXPECT_EQ(job["message"], long_text);
  EXPECT_EQ(job["log"].back().get<std::string>().size(), 240u);
}

TEST_F(PlanRunTest, BackupResultsInServerOrderAndRolesAscending) {
  // The plan starts with server 2, so results are expected by server in order of first appearance:
  // a and c from server 2, then b from server 1. Roles are dumped by ascending server id instead,
  // 1 before 2, and once per server although server 2 has two databases.
  auto ctx = context({{2, "a"}, {1, "b"}, {2, "c"}});
  ctx.include_roles_backup = true;
  start(ctx);
  qp::run_plan(ctx, services);

  // A fatal check, because the lines below index the results. With fewer entries they would
  // compare against nulls and hide the real cause.
  ASSERT_EQ(seen->batch_results.size(), 3u);
  EXPECT_EQ(seen->batch_results[0]["db"], "a");
  EXPECT_EQ(seen->batch_results[1]["db"], "c");
  EXPECT_EQ(seen->batch_results[2]["db"], "b");
  EXPECT_EQ(seen->roles, (std::vector<long long>{1, 2}));
  // The report names the plan's first server and its primary repository.
  EXPECT_EQ(seen->batch_options["server_id"], 2);
  EXPECT_TRUE(seen->batch_options["repository_id"].is_null());
  auto job = released(ctx.job_id);
  EXPECT_EQ(job["status"], "ok");
  EXPECT_EQ(job["done"], 3);
  EXPECT_EQ(job["ok"], 3);
  EXPECT_EQ(job["progress"], 100);
  EXPECT_TRUE(seen->webhooks.empty());
  EXPECT_FALSE(qp::is_plan_running(41));
  // The last run is stamped once for the plan, not once per database or server.
  EXPECT_EQ(seen->stamped, std::vector<int>{41});
  EXPECT_EQ(qj::task_status().get_string("message"), "✅ Plan Nightly zakończony (OK: 3)");
  // The groups write to one log, so the order of their lines can differ from run to run. Comparing
  // sets keeps the test independent of that order.
  std::set<std::string> lines;
  for (const auto& line : job["log"]) lines.insert(line.get<std::string>());
  // The two servers' groups run side by side; each database still has its
  // own position.
  std::set<std::string> positions;
  // The start line continues with the position, such as 2/3. Searching with rfind from position 0
  // is a test for the beginning of the line, and the three characters after it are the position.
  // This works for totals of one digit.
  const std::string start_line = "🔄 Plan Nightly: backup ";
  for (const auto& line : lines) {
    if (line.rfind(start_line, 0) == 0) positions.insert(line.substr(start_line.size(), 3));
  }
  EXPECT_EQ(positions, (std::set<std::string>{"1/3", "2/3", "3/3"}));
  EXPECT_TRUE(lines.count("✅ Plan Nightly zakończony (OK: 3)"));
  // The run may return before its status clean-up has finished, so the plan id may be checked only
  // after this wait.
  qp::wait_for_plan_cleanups();
  EXPECT_TRUE(qj::task_status().get("plan_id").is_null());
}

// A plan's report carries its primary repository (the first of its list).
TEST_F(PlanRunTest, BackupReportNamesThePrimaryRepository) {
  auto ctx = context({{3, "a"}});
  ctx.repositories_for_plan = {7, 9};
  start(ctx);
  qp::run_plan(ctx, services);
  EXPECT_EQ(seen->batch_options["server_id"], 3);
  EXPECT_EQ(seen->batch_options["repository_id"], 7);
  released(ctx.job_id);
}

TEST_F(PlanRunTest, SkippedResultEndsInErrorAndNamesTheDatabase) {
  // The replaced fake returns a result without throwing, so this covers the verdict drawn from the
  // status field: a database that was skipped has no backup and counts as an error next to the two
  // that are OK.
  services.run_backup = [](const qp::BackupRequest& r) {
    return json{{"db", r.db}, {"status", r.db == "b" ? "SKIPPED" : "OK"}, {"file", "-"}};
  };
  auto ctx = context({{1, "a"}, {1, "b"}, {1, "c"}});
  start(ctx);
  qp::run_plan(ctx, services);
  auto job = released(ctx.job_id);
  EXPECT_EQ(job["status"], "error");
  EXPECT_EQ(job["ok"], 2);
  EXPECT_EQ(job["errors"], 1);
  ASSERT_EQ(seen->webhooks.size(), 1u);
  EXPECT_EQ(seen->webhooks[0].first, "Backup plan 'Nightly' errors=1");
  EXPECT_EQ(seen->webhooks[0].second, std::vector<json>{"b"});
  EXPECT_EQ(qj::task_status().get_string("message"), "⚠️ Plan Nightly zakończony (OK: 2, błędy: 1)");
}

// What the run makes of its databases' results: a database a stop ended is
// stopped, in the form earlier versions stored too; it is no error, no
// failure alert, and a run with only stopped and OK databases is stopped.
TEST_F(PlanRunTest, StoppedDatabasesReadAsStoppedNotAsErrors) {
  const json ok = {{"status", "OK"}, {"file", "x.ozk"}};
  const json failed = {{"status", "ERROR"}, {"compression_info", "ERROR: disk full"}};
  const json stopped = qj::cancelled_backup_result("");
  // Here the status alone reads as an error; what marks it as stopped is the CANCELLED text in
  // compression_info. A reader that looks at the status only would count this database as failed
  // and send an alert.
  const json stopped_old = {{"status", "ERROR"}, {"compression_info", "CANCELLED"}};
  struct Case {
    std::vector<json> results;  // for databases a, b, c ...
    std::string status;
    long long errors;
    std::string message;
    std::vector<json> alerted;
    std::string gotify_title;
  };
  // The rows fix the priority of the outcomes. A stopped database makes the run cancelled even
  // beside a real failure, as in the third row, yet that failure still counts as 1 error, still
  // names b in the alert and still turns the notification's title into the ERROR one.
  const std::vector<Case> cases = {
      {{ok, stopped}, "cancelled", 0, "⛔️ Plan Nightly stopped (OK: 1, errors: 0, stopped: 1)", {}, "Quorvane – Plan"},
      {{ok, stopped_old, stopped_old}, "cancelled", 0, "⛔️ Plan Nightly stopped (OK: 1, errors: 0, stopped: 2)", {},
       "Quorvane – Plan"},
      {{ok, failed, stopped}, "cancelled", 1, "⛔️ Plan Nightly stopped (OK: 1, errors: 1, stopped: 1)", {"b"},
       "Quorvane – Plan ERROR"},
      {{ok, failed}, "error", 1, "⚠️ Plan Nightly zakończony (OK: 1, błędy: 1)", {"b"}, "Quorvane – Plan ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The cases share one job id and count alerts and notifications from zero, so each gets a new
    // registry and recorder. SetUp also rebuilds the services, so overrides must come after it.
    TearDown();
    SetUp();
    std::vector<qp::DbPair> pairs;
    // Databases are named a, b, c by position, and all are on server 1, which keeps the run in one
    // sequential group.
    for (std::size_t i = 0; i < c.results.size(); ++i) pairs.push_back({1, std::string(1, static_cast<char>('a' + i))});
    services.run_backup = [&c](const qp::BackupRequest& r) {
      // The name leads back to the row's result: b is 'b' - 'a' = 1, the second one. The entry is
      // copied, so adding the database name leaves the table as it was, and at() throws if the
      // name has no result.
      json result = c.results.at(static_cast<std::size_t>(r.db[0] - 'a'));
      result["db"] = r.db;
      return result;
    };
    auto ctx = context(pairs);
    ctx.send_gotify_report = true;
    start(ctx);
    qp::run_plan(ctx, services);
    const json job = released(ctx.job_id);
    EXPECT_EQ(job["status"], c.status);
    EXPECT_EQ(job["errors"], c.errors);
    EXPECT_EQ(job["ok"], 1);
    EXPECT_EQ(qj::task_status().get_string("message"), c.message);
    std::vector<json> alerted;
    // The items of the alerts are joined into one list, so that a run without an alert compares
    // equal to the empty list in the table.
    for (const auto& w : seen->webhooks) alerted.insert(alerted.end(), w.second.begin(), w.second.end());
    EXPECT_EQ(alerted, c.alerted);
    ASSERT_EQ(seen->gotify.size(), 1u);
    EXPECT_EQ(seen->gotify[0].first, c.gotify_title);
    // The job's rows name each stopped database by the one status.
    const json details = job.value("details", json::array());
    ASSERT_EQ(details.size(), c.results.size());
    // Both stored forms of a stop must appear as CANCELLED in the job's rows, while the disk full
    // error must not. In the second case the results at index 1 and 2 have the status ERROR and
    // are still expected as CANCELLED.
    for (std::size_t i = 0; i < details.size(); ++i)
      EXPECT_EQ(details[i]["status"] == "CANCELLED", qj::is_cancelled_result(c.results[i])) << details[i].dump();
  }
}

TEST_F(PlanRunTest, CancelBeforeTheFirstDatabase) {
  auto ctx = context({{1, "a"}, {2, "b"}});
  ctx.include_roles_backup = true;
  start(ctx);
  // The request comes after start(), since it needs the acquired job, and before run_plan, so the
  // first look for a stop already finds it.
  qj::request_job_cancel(std::vector<std::string>{ctx.job_id});
  qp::run_plan(ctx, services);
  EXPECT_TRUE(seen->backups.empty());
  EXPECT_TRUE(seen->roles.empty());  // a stopped run dumps no roles
  EXPECT_TRUE(seen->batch_results.is_null());  // no report without results
  EXPECT_TRUE(seen->webhooks.empty());
  auto job = released(ctx.job_id);
  EXPECT_EQ(job["status"], "cancelled");
  EXPECT_EQ(job["total"], 2);
  EXPECT_EQ(job["done"], 0);
}

TEST_F(PlanRunTest, FailingDatabaseInParallelGroupsKeepsTheOthers) {
  services.run_backup = [](const qp::BackupRequest& r) -> json {
    // A std::exception from a backup becomes that database's own result: status ERROR with the
    // exception's text behind "ERROR: ". The group then goes on, so the other three databases
    // still end OK.
    if (r.db == "b") throw std::runtime_error("disk full");
    return json{{"db", r.db}, {"status", "OK"}, {"file", r.db + ".ozk"}};
  };
  // Three servers make three groups. Whichever ends first, the results follow the servers' order,
  // so b stays at index 1, behind a of the same server.
  auto ctx = context({{1, "a"}, {1, "b"}, {2, "c"}, {3, "d"}});
  start(ctx);
  qp::run_plan(ctx, services);
  ASSERT_EQ(seen->batch_results.size(), 4u);
  EXPECT_EQ(seen->batch_results[1]["db"], "b");
  EXPECT_EQ(seen->batch_results[1]["status"], "ERROR");
  EXPECT_EQ(seen->batch_results[1]["compression_info"], "ERROR: disk full");
  auto job = released(ctx.job_id);
  EXPECT_EQ(job["status"], "error");
  EXPECT_EQ(job["ok"], 3);
}

TEST_F(PlanRunTest, GroupWithoutResultReportsEachOfItsDatabases) {
  // Something that is no std::exception ends server 1's group.
  services.run_backup = [](const qp::BackupRequest& r) -> json {
    // An int gets past handlers for std::exception, so it ends the whole group and not one
    // database. The group then has no results, and the run must make up an error for both a and b,
    // or they would be missing from the report and the alert.
    if (r.server_id == 1) throw 42;
    return json{{"db", r.db}, {"status", "OK"}, {"file", r.db + ".ozk"}};
  };
  auto ctx = context({{1, "a"}, {1, "b"}, {2, "c"}});
  start(ctx);
  qp::run_plan(ctx, services);
  ASSERT_EQ(seen->batch_results.size(), 3u);
  EXPECT_EQ(seen->batch_results[0]["db"], "a");
  EXPECT_EQ(seen->batch_results[0]["compression_info"], "ERROR: unknown error");
  EXPECT_EQ(seen->batch_results[1]["db"], "b");
  EXPECT_EQ(seen->batch_results[2]["status"], "OK");
  ASSERT_EQ(seen->webhooks.size(), 1u);
  EXPECT_EQ(seen->webhooks[0].second, (std::vector<json>{"a", "b"}));
  EXPECT_EQ(released(ctx.job_id)["status"], "error");

  // One server only: sequential, the error takes the run's error path.
  seen->webhooks.clear();
  // With a single server there is no group to absorb the int, so it reaches the handler around the
  // whole run. The phase "error" shows that path; a run that merely counted failed databases ends
  // with the status "error" too.
  auto single = context({{1, "a"}});
  // A job id of its own keeps released() from returning the first plan's job.
  single.job_id = "plan-41-bbbbbbbbbbbb";
  start(single);
  qp::run_plan(single, services);
  EXPECT_EQ(released(single.job_id)["status"], "error");
  EXPECT_EQ(released(single.job_id)["phase"], "error");
}

TEST_F(PlanRunTest, ExtraRepositoriesGetCopiesAndAFailedCopyIsLogged) {
  // Recorded without a lock, which is enough here: one server means that the databases are backed
  // up one after another.
  std::vector<std::pair<std::string, long long>> copies;
  services.copy_backup_to_repository = [&copies](qp::ServerId, const std::string& db, const std::string& file,
                                                 qp::RepoId, qp::RepoId dest, const std::string&) {
    // Repository 7 stands between two others in the plan, so the failure also shows that the copy
    // to repository 8 after it still takes place.
    if (*dest == 7) throw std::runtime_error("share offline");
    copies.push_back({db, *dest});
    // The name was taken there: the copy took the next free one.
    return file.substr(0, file.size() - 4) + "_2.ozk";
  };
  auto ctx = context({{1, "a"}});
  // The first repository, 5, receives the backup itself. Copies are made for 7 and 8, so 5 must
  // not appear among the copies.
  ctx.repositories_for_plan = {5, 7, 8};
  start(ctx);
  qp::run_plan(ctx, services);
  EXPECT_EQ(copies, (std::vector<std::pair<std::string, long long>>{{"a", 8}}));
  auto job = released(ctx.job_id);
  EXPECT_EQ(job["status"], "ok");
  bool logged = false;
  for (const auto& line : job["log"])
    if (line.get<std::string>().find("Replikacja a do repo 7: share offline") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
  // The copy's stored name is in the job's own log.
  bool named = false;
  for (const auto& line : job["log"])
    if (line.get<std::string>().find(" a copied to repo as a_2.ozk") != std::string::npos) named = true;
  EXPECT_TRUE(named) << job["log"].dump();
  // The failed copy is a warning of the end, of the database's row of the
  // details and of the report, naming the repository and the cause; the
  // backup stays ok.
  const std::string warning = "The copy to repository repo failed: share offline";
  const std::string message = job["message"].get<std::string>();
  // The message begins with the plain success line, and the warnings follow it, which is why the
  // start and the warning are checked separately.
  EXPECT_EQ(message.rfind("✅ Plan Nightly zakończony (OK: 1)", 0), 0u) << message;
  EXPECT_NE(message.find("⚠️ Warning: a: " + warning), std::string::npos) << message;
  ASSERT_EQ(seen->batch_results.size(), 1u);
  const json& result = seen->batch_results[0];
  EXPECT_EQ(result["status"], "OK");
  EXPECT_EQ(result["copy_warnings"], json::array({warning}));
  EXPECT_EQ(qj::backup_results_to_job_details(seen->batch_results)[0]["warnings"], json::array({warning}));
  // The warning must travel with the result into the last column of the CSV row, while the failure
  // reason stays empty: a failed copy does not make the backup a failed one.
  const auto row = quorvane::reports::backup_report_csv_row(result);
  EXPECT_EQ(row.back(), warning);
  EXPECT_EQ(quorvane::reports::backup_failure_reason(result), "");
}

TEST_F(PlanRunTest, RaisingModeTakesTheErrorPath) {
  // The limit is read by the run itself and not for one database, so throwing here fails the run
  // before there is a result. The long text shows where messages are cut: 200 characters in the
  // job, 180 of the cause in the alert, and the whole text in the task status.
  services.max_concurrent_jobs = []() -> int { throw std::runtime_error(std::string(500, 'x')); };
  services.send_gotify_notification = [this](const std::string& title, const std::string&, const json& p) {
    seen->gotify.push_back({title, p});
    return true;
  };
  auto ctx = context({{1, "a"}});
  ctx.send_gotify_report = true;
  start(ctx);
  qp::run_plan(ctx, services);
  auto job = released(ctx.job_id);
  EXPECT_EQ(job["status"], "error");
  EXPECT_EQ(job["phase"], "error");
  EXPECT_EQ(job["message"].get<std::string>().size(), 200u);
  EXPECT_EQ(qj::task_status().get_string("message"), "❌ Błąd wykonania planu Nightly: " + std::string(500, 'x'));
  ASSERT_EQ(seen->webhooks.size(), 1u);
  EXPECT_EQ(seen->webhooks[0].first, "Plan 'Nightly' failed: " + std::string(180, 'x'));
  // No single database is to blame, so the alert names the plan by its id, as text.
  EXPECT_EQ(seen->webhooks[0].second, std::vector<json>{"41"});
  ASSERT_EQ(seen->gotify.size(), 1u);
  EXPECT_EQ(seen->gotify[0].first, "Quorvane – Plan ERROR");
  // The failed run must still stamp its time and give up its running entry; otherwise the plan
  // would look busy and could not be told from one still at work.
  EXPECT_EQ(seen->stamped, std::vector<int>{41});
  EXPECT_FALSE(qp::is_plan_running(41));
}

TEST_F(PlanRunTest, FailingStampIsLoggedAndTheRunStillEnds) {
  // The stamp is bookkeeping at the end of the run. Its exception must not change the result or
  // keep the job from being released.
  services.stamp_last_run = [](int) { throw std::runtime_error("no database"); };
  auto ctx = context({{1, "a"}});
  start(ctx);
  qp::run_plan(ctx, services);
  EXPECT_EQ(released(ctx.job_id)["status"], "ok");
}

TEST_F(PlanRunTest, FourDatabaseTestRestoreProgressTable) {
  // Job and status at chosen moments: at the start of each restore, while
  // it reports 50 % (first database) or 100 % (last one), and after it.
  std::vector<std::tuple<std::string, long long, long long, long long, long long>> rows;
  // Adds one row: label, progress in the status, then the job's progress, done count and item
  // progress. It dereferences the active job, so it may be called only while the run is going on,
  // that is from inside the fake.
  auto snap = [&rows](const std::string& what, const std::string& job_id) {
    auto job = *qj::active_job(job_id);
    rows.push_back({what, qj::task_status().get("progress").get<long long>(), job["progress"].get<long long>(),
                    job["done"].get<long long>(), job["item_progress"].get<long long>()});
  };
  int calls = 0;
  services.run_test_restore_single = [&](const qp::TestRestoreRequest& r, const qp::PlanRunServices&) {
    ++calls;
    // This repeats the id that context() sets, because the fake is defined before the context
    // exists. The two must be changed together.
    const std::string job_id = "plan-41-0123456789ab";
    snap("before " + r.db, job_id);
    if (r.db == "d1") {
      // With no database finished, 50 % of the first of four gives (0 + 0.5) / 4, cut to 12, for
      // the job. The shared status moves only when a database is finished, so it still shows 0
      // here and 25 before d2.
      r.progress_callback(50.0, "half");
      snap("d1 at 50", job_id);
    }
    if (r.db == "d4") {
      r.progress_callback(100.0, "full");
      snap("d4 at 100", job_id);
    }
    return json{{"db", r.db}, {"target_db", r.db + r.suffix}, {"file", "f"}, {"status", "OK"}, {"detail", ""}};
  };
  auto ctx = context({{1, "d1"}, {1, "d2"}, {1, "d3"}, {1, "d4"}}, "test_restore");
  ctx.test_target_servers_map = {{"postgres", 3}};
  start(ctx);
  qp::run_plan(ctx, services);
  using Row = std::tuple<std::string, long long, long long, long long, long long>;
  // Six rows are expected, as d1 and d4 add one each: index 1 is d1 at 50 %, indexes 2 to 4 are
  // the starts of d2, d3 and d4, and index 5 is d4 at 100 %. The count of calls is checked first
  // because the rows are indexed.
  ASSERT_EQ(calls, 4);
  EXPECT_EQ(rows[0], Row("before d1", 0, 0, 0, 0));
  EXPECT_EQ(rows[1], Row("d1 at 50", 0, 12, 0, 50));
  EXPECT_EQ(rows[2], Row("before d2", 25, 25, 1, 0));
  // Three finished plus one at 100 % would make 100, but the job is held at 99 until the end, when
  // it shows 100. The status counts finished databases only: 3 / 4 = 75.
  EXPECT_EQ(rows[5], Row("d4 at 100", 75, 99, 3, 100));
  auto job = released(ctx.job_id);
  EXPECT_EQ(job["progress"], 100);
  EXPECT_EQ(job["done"], 4);
  EXPECT_EQ(job["status"], "ok");
  EXPECT_EQ(qj::task_status().get("progress"), 100);
  EXPECT_EQ(qj::task_status().get("running"), false);
  EXPECT_EQ(seen->test_results.size(), 4u);
}

// Every database's result is in before the report: a scratch database the
// clean-up could not drop and a report that fails are warnings of a plan
// that still ends "ok", named in its final message.
TEST_F(PlanRunTest, TestRestoreBookkeepingAfterTheResultsOnlyWarns) {
  // Database b reports that its test database was not cleaned up, although its restore is OK. The
  // suffix is not set in this context, so the target is b_test by default.
  services.run_test_restore_single = [](const qp::TestRestoreRequest& r, const qp::PlanRunServices&) {
    return json{{"db", r.db},   {"target_db", r.db + r.suffix}, {"file", "f"},
                {"status", "OK"}, {"detail", ""},                {"cleaned_up", r.db != "b"}};
  };
  services.finalize_test_restore_report = [](const json&, const std::string&, const json&) {
    throw quorvane::core::RuntimeFailure("no room for the PDF");
  };
  auto ctx = context({{1, "a"}, {1, "b"}}, "test_restore");
  ctx.test_target_servers_map = {{"postgres", 3}};
  start(ctx);
  qp::run_plan(ctx, services);
  const json job = released(ctx.job_id);
  EXPECT_EQ(job["status"], "ok") << job.dump();
  EXPECT_EQ(job["ok"], 2);
  // Both warnings share one prefix and are joined by a semicolon, the clean-up first and the
  // report second, in the order in which they arise.
  const std::string expected =
      "✅ Plan weryfikacji Nightly zakończony (OK: 2) ⚠️ Warning: The test database was not removed: b_test; The "
      "report was not completed: no room for the PDF";
  EXPECT_EQ(job["message"], expected);
  EXPECT_EQ(qj::task_status().get_string("message"), expected);
  EXPECT_FALSE(qj::task_status().flag("error"));
}

// A backup plan's report that fails after its backups are published is a
// warning of a plan that ends "ok".
TEST_F(PlanRunTest, BackupPlanReportFailureOnlyWarns) {
  services.finalize_backup_batch_report = [](const json&, const std::string&, const json&) {
    throw quorvane::core::RuntimeFailure("mail server gone");
  };
  auto ctx = context({{1, "a"}});
  start(ctx);
  qp::run_plan(ctx, services);
  const json job = released(ctx.job_id);
  EXPECT_EQ(job["status"], "ok") << job.dump();
  EXPECT_EQ(job["message"], "✅ Plan Nightly zakończony (OK: 1) ⚠️ Warning: The report was not completed: mail server gone");
}

// A report written whose e-mail was not sent is told in the plan's message
// and log, after its results, as a warning of a plan that ends "ok": a
// backup plan and a test-restore plan alike.
TEST_F(PlanRunTest, AReportEmailNotSentIsAWarningOfThePlan) {
  const auto refused = [](const json&, const std::string&, const json&) {
    // The exception's type chooses the wording. This one says that the e-mail was not sent, while
    // other exceptions from the report lead to "The report was not completed", as in the two tests
    // above.
    throw qp::ReportEmailNotSent("Błąd SMTP: 554 refused");
  };
  struct Case {
    std::string mode;
    std::string opening;
  };
  for (const Case& c : {Case{"backup", "✅ Plan Nightly zakończony (OK: 1)"},
                        Case{"test_restore", "✅ Plan weryfikacji Nightly zakończony (OK: 1)"}}) {
    SCOPED_TRACE(c.mode);
    // Both report services get the same lambda, which is possible because they take the same
    // arguments. The mode decides which one the run calls.
    services.finalize_backup_batch_report = refused;
    services.finalize_test_restore_report = refused;
    services.run_test_restore_single = [](const qp::TestRestoreRequest& r, const qp::PlanRunServices&) {
      return json{{"db", r.db},     {"target_db", r.db + r.suffix}, {"file", "f"},
                  {"status", "OK"}, {"detail", ""},                 {"cleaned_up", true}};
    };
    auto ctx = c.mode == "backup" ? context({{1, "a"}}) : context({{1, "a"}}, "test_restore");
    if (c.mode != "backup") {
      ctx.test_target_servers_map = {{"postgres", 3}};
      // The second round runs without a reset, so it takes another job id, and released() cannot
      // find the first round's job.
      ctx.job_id = "plan-41-0123456789ac";
    }
    start(ctx);
    qp::run_plan(ctx, services);
    const json job = released(ctx.job_id);
    EXPECT_EQ(job["status"], "ok") << job.dump();
    const std::string expected = c.opening + " ⚠️ Warning: The report e-mail was not sent: Błąd SMTP: 554 refused";
    EXPECT_EQ(job["message"], expected);
    // The run's own log ends with the same line.
    const json log = job.value("log", json::array());
    ASSERT_TRUE(log.is_array() && !log.empty()) << job.dump();
    EXPECT_EQ(log.back(), expected);
  }
}

TEST_F(PlanRunTest, TestRestoreTargetsSelectionAndRepositories) {
  // Whole requests are kept as copies so that the values the run chose can be checked after it has
  // ended.
  std::vector<qp::TestRestoreRequest> requests;
  services.run_test_restore_single = [&](const qp::TestRestoreRequest& r, const qp::PlanRunServices&) {
    requests.push_back(r);
    return json{{"db", r.db}, {"target_db", r.db + r.suffix}, {"file", "f"}, {"status", "OK"}, {"detail", ""}};
  };
  // Server 9 is MySQL with no target; 404 is not registered.
  auto ctx = context({{1, "a"}, {9, "b"}, {1, "c"}, {404, "d"}, {1, "e"}}, "test_restore");
  // There is a target for PostgreSQL and no default entry. Server 9 is MySQL and finds none, and
  // for 404 not even the engine is known, so b and d get an error result without a restore being
  // called.
  ctx.test_target_servers_map = {{"postgres", 3}};
  ctx.repositories_for_plan = {10, 20};
  // With a schedule, the stored choice of a specific backup is set aside: each run verifies the
  // latest one, and the stored point is not passed on. The manual plan below has no schedule and
  // keeps both values.
  ctx.schedule_type = "daily";
  ctx.test_backup_selection = "specific";
  ctx.test_backup_point = "2025-01-01T00:00:00";
  ctx.test_db_suffix = "  ";  // blank: the default suffix
  start(ctx);
  qp::run_plan(ctx, services);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].repo_id, 10);
  EXPECT_EQ(requests[1].repo_id, 10);  // the third pair: index 2
  EXPECT_EQ(requests[2].repo_id, 10);  // index 4
  EXPECT_EQ(requests[0].backup_selection, "latest");
  EXPECT_FALSE(requests[0].backup_point);
  EXPECT_EQ(requests[0].suffix, "_test");
  EXPECT_EQ(requests[0].target_server_id, 3);
  // All five databases have a result, including the two that were not restored. Unlike backup
  // mode, the results keep the plan's order and are not grouped by server: b is at index 1 and d
  // at index 3.
  ASSERT_EQ(seen->test_results.size(), 5u);
  EXPECT_EQ(seen->test_results[1]["detail"], "Missing test target server for engine: MYSQL");
  // For an unknown server the message shows a question mark in place of the engine name, which is
  // otherwise written in capitals.
  EXPECT_EQ(seen->test_results[3]["detail"], "Missing test target server for engine: ?");
  EXPECT_EQ(seen->test_results[1]["target_db"], "b_test");
  ASSERT_EQ(seen->webhooks.size(), 1u);
  EXPECT_EQ(seen->webhooks[0].second, (std::vector<json>{"b", "d"}));
  EXPECT_EQ(released(ctx.job_id)["status"], "error");

  // A manual plan uses its own selection.
  requests.clear();
  auto manual = context({{1, "a"}}, "test_restore");
  manual.job_id = "plan-41-aaaaaaaaaaaa";
  // The __default__ entry serves an engine that has no entry of its own, here postgres.
  manual.test_target_servers_map = {{"__default__", 3}};
  manual.test_backup_selection = "specific";
  manual.test_backup_point = "2025-01-01T00:00:00";
  start(manual);
  qp::run_plan(manual, services);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].backup_selection, "specific");
  EXPECT_EQ(requests[0].backup_point, "2025-01-01T00:00:00");
}

TEST_F(PlanRunTest, TestRestoreCancelledBeforeTheFirstDatabase) {
  int calls = 0;
  services.run_test_restore_single = [&](const qp::TestRestoreRequest&, const qp::PlanRunServices&) {
    ++calls;
    return json();
  };
  auto ctx = context({{1, "a"}, {1, "b"}}, "test_restore");
  ctx.test_target_servers_map = {{"postgres", 3}};
  start(ctx);
  qj::request_job_cancel(std::vector<std::string>{ctx.job_id});
  qp::run_plan(ctx, services);
  EXPECT_EQ(calls, 0);
  // A stopped backup plan without results makes no report, but a test-restore plan reports a
  // stopped row for each of its databases, so both appear here although neither was started.
  ASSERT_EQ(seen->test_results.size(), 2u);
  EXPECT_EQ(seen->test_results[0]["detail"], "CANCELLED");
  EXPECT_EQ(seen->test_results[0]["status"], "CANCELLED");
  EXPECT_EQ(released(ctx.job_id)["status"], "cancelled");
  EXPECT_EQ(released(ctx.job_id)["errors"], 0);
  EXPECT_EQ(qj::task_status().get_string("message"), "⛔️ Plan Nightly stopped (OK: 0, errors: 0, stopped: 2)");
  EXPECT_TRUE(seen->webhooks.empty());
}

// A stopped test restore whose test database stays names it in the plan's
// final line, as its result tells it.
TEST_F(PlanRunTest, AStoppedTestRestoreNamesTheTestDatabaseItKeeps) {
  const std::string note = "Test database a_test is left incomplete: the stop came during its import.";
  std::string job_id;
  // The lambda holds job_id by reference, so the id may be filled in after the lambda is made, as
  // long as that happens before run_plan.
  services.run_test_restore_single = [&](const qp::TestRestoreRequest& r, const qp::PlanRunServices&) {
    // The stop arrives while the first database is being restored, so the fake can answer as a
    // restore broken off halfway: CANCELLED, with a note about what it leaves behind.
    qj::request_job_cancel(std::vector<std::string>{job_id});
    return json{{"db", r.db},           {"target_db", r.db + r.suffix}, {"file", "f"},
                {"status", "CANCELLED"}, {"detail", "CANCELLED"},        {"kept_note", note}};
  };
  auto ctx = context({{1, "a"}, {1, "b"}}, "test_restore");
  ctx.test_target_servers_map = {{"postgres", 3}};
  job_id = ctx.job_id;
  start(ctx);
  qp::run_plan(ctx, services);
  const json job = released(ctx.job_id);
  EXPECT_EQ(job["status"], "cancelled") << job.dump();
  // The note stands behind the counts as a sentence of its own, once, and without the Warning
  // prefix that bookkeeping problems get.
  const std::string expected = "⛔️ Plan Nightly stopped (OK: 0, errors: 0, stopped: 2). " + note;
  EXPECT_EQ(job["message"], expected);
  EXPECT_EQ(qj::task_status().get_string("message"), expected);
}

// A verified test restore whose test database replaced one of its name
// says so in the plan's final line, finished or stopped after it.
TEST_F(PlanRunTest, AVerifiedTestRestoreThatReplacedATestDatabaseSaysSo) {
  const std::string note = "It replaced the test database a_test that was there before.";
  struct Case {
    const char* name;
    bool stop_after_first;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"finished", false, "✅ Plan weryfikacji Nightly zakończony (OK: 2). " + note},
      {"stopped after it", true, "⛔️ Plan Nightly stopped (OK: 1, errors: 0, stopped: 1). " + note},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string job_id;
    services.run_test_restore_single = [&](const qp::TestRestoreRequest& r, const qp::PlanRunServices&) {
      if (r.db == "a") {
        // The stop is requested during the first restore, which still ends OK. That result counts,
        // and the stop takes effect on b. The note about the replaced database must survive in the
        // stopped plan's line as well.
        if (c.stop_after_first) qj::request_job_cancel(std::vector<std::string>{job_id});
        // The same note is in detail and in kept_note, but the final line is expected to contain
        // it once.
        return json{{"db", r.db},    {"target_db", r.db + r.suffix}, {"file", "f"}, {"status", "OK"},
                    {"detail", note}, {"cleaned_up", false},          {"kept_note", note}};
      }
      return json{{"db", r.db},   {"target_db", r.db + r.suffix}, {"file", "f"},
                  {"status", "OK"}, {"detail", ""},                {"cleaned_up", false}};
    };
    auto ctx = context({{1, "a"}, {1, "b"}}, "test_restore");
    ctx.test_target_servers_map = {{"postgres", 3}};
    // Because the plan keeps its test databases on purpose, a result with cleaned_up false is no
    // warning here, unlike in the bookkeeping test above.
    ctx.test_cleanup = false;  // the test databases are kept
    job_id = ctx.job_id;
    start(ctx);
    qp::run_plan(ctx, services);
    const json job = released(ctx.job_id);
    EXPECT_EQ(job["message"], c.expected) << job.dump();
    EXPECT_EQ(qj::task_status().get_string("message"), c.expected);
  }
}

// A stop that comes once a database's test restore is verified (during its
// clean-up) is too late for that database: the stop is answered so, the
// database counts as the OK it is, and the plan's final message tells the
// stop, its status "ok"; with a database still to come the stop is taken
// for that one, which is stopped.
TEST_F(PlanRunTest, AStopDuringATestRestoresCleanUpIsTooLateForThatDatabase) {
  struct Case {
    const char* name;
    std::vector<qp::DbPair> pairs;
    std::string status, message;
  };
  const std::string late = "The stop came after database a_test was restored.";
  const std::vector<Case> cases = {
      {"the last database", {{1, "a"}}, "ok", "✅ Plan weryfikacji Nightly zakończony (OK: 1). " + late},
      {"one to come", {{1, "a"}, {1, "b"}}, "cancelled",
       "⛔️ Plan Nightly stopped (OK: 1, errors: 0, stopped: 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A request's outcome lists the stops that were accepted and those that came too late, each of
    // the latter with the sentence that answers it. A new one is used for each case.
    qj::StopRequestOutcome outcome;
    services.run_test_restore_single = [&](const qp::TestRestoreRequest& r, const qp::PlanRunServices&) {
      // As the test restore does: its last look, then its clean-up, which
      // the stop meets.
      EXPECT_FALSE(qj::stop_before_point_of_no_return_of(
          r.job_id, qj::task_msg("The stop came after database {db} was restored.", {{"db", r.db + r.suffix}})));
      // The look above has already passed the point of no return and left its sentence for later
      // requests, so this stop meets a database that can no longer be stopped. Asking before that
      // look would stop the database instead.
      if (r.db == "a") outcome = qj::request_job_cancel(std::vector<std::string>{r.job_id});
      // The request must not reach the restore that is finishing: its cancel check still says no,
      // although a stop is known to the job.
      EXPECT_FALSE(r.cancel_check());
      return json{{"db", r.db},     {"target_db", r.db + r.suffix}, {"file", "f"},
                  {"status", "OK"}, {"detail", ""},                {"cleaned_up", true}};
    };
    auto ctx = context(c.pairs, "test_restore");
    ctx.test_target_servers_map = {{"postgres", 3}};
    start(ctx);
    qp::run_plan(ctx, services);
    ASSERT_EQ(outcome.too_late.size(), 1u);
    EXPECT_EQ(outcome.too_late[0].second, late);
    // The stop is too late for a in both cases. It is also taken when another database is still to
    // come: 1 for the pair a and b, 0 for a alone.
    EXPECT_EQ(outcome.taken.size(), c.pairs.size() > 1 ? 1u : 0u);
    const json job = released(ctx.job_id);
    EXPECT_EQ(job["status"], c.status) << job.dump();
    // The sentence about the late stop belongs in the plan's message only when the stop had no
    // effect. With b still to come the stop did work, and the stopped count tells it.
    EXPECT_EQ(job["message"], c.message);
    EXPECT_EQ(job["ok"], 1);
    ASSERT_TRUE(job["log"].is_array() && !job["log"].empty());
    EXPECT_EQ(job["log"].back(), c.message);
  }
}

TEST_F(PlanRunTest, OtherModeNamesRunBackupMode) {
  // A mode name other than test_restore falls through to a backup run; it is not refused.
  auto ctx = context({{1, "a"}}, "anything");
  start(ctx);
  qp::run_plan(ctx, services);
  EXPECT_EQ(seen->backups, std::vector<std::string>{"a"});
}

TEST_F(PlanRunTest, DefaultServerLabel) {
  // The label's language follows the lang key of the task status, not the report language of the
  // services. It matters only when no server id is given, since a known id yields the server's
  // name.
  qj::task_status().set("lang", "pl");
  EXPECT_EQ(qp::detail::server_label(std::nullopt, services), "Domyślny serwer");
  qj::task_status().set("lang", "en");
  EXPECT_EQ(qp::detail::server_label(std::nullopt, services), "Default server");
  EXPECT_EQ(qp::detail::server_label(3, services), "srv3");
}

TEST_F(PlanRunTest, StatusCleanUpLeavesANewerRunsKeys) {
  qj::task_status().update({{"plan_id", 41}, {"plan_name", "Nightly"}});
  qp::clear_plan_id_now(41);
  EXPECT_TRUE(qj::task_status().get("plan_id").is_null());
  EXPECT_TRUE(qj::task_status().get("plan_name").is_null());
  // The status now belongs to plan 42. A late clean-up for 41 compares the ids and must leave both
  // keys, or the newer run would lose its name while it is working.
  qj::task_status().update({{"plan_id", 42}, {"plan_name", "Other"}});
  qp::clear_plan_id_now(41);
  EXPECT_EQ(qj::task_status().get("plan_id"), 42);
  EXPECT_EQ(qj::task_status().get("plan_name"), "Other");
  qj::task_status().remove("plan_name");
  qp::clear_plan_id_now(42);  // plan_name already gone: no error
  EXPECT_TRUE(qj::task_status().get("plan_id").is_null());
}

TEST(PlanStartHelpers, TestTargetServerMap) {
  struct Case {
    const char* what;
    // raw is the stored JSON text, and fallback is a single server id used under __default__ when
    // raw yields no usable entry.
    json raw, fallback;
    std::map<std::string, long long> want;
  };
  // Keys are trimmed and put in lower case, so " Postgres " becomes postgres, and two spellings of
  // one engine end in the later value. The text "12" becomes 12 and 2.9 is cut to 2, while null,
  // empty and unreadable values are skipped. Usable entries keep the fallback out; a fallback of 0
  // counts as a value.
  const Case cases[] = {
      {"nothing, fallback", nullptr, 7, {{"__default__", 7}}},
      {"empty text", "", 7, {{"__default__", 7}}},
      {"empty object", "{}", nullptr, {}},
      {"members", R"({" Postgres ": "12", "mysql": 4})", nullptr, {{"postgres", 12}, {"mysql", 4}}},
      {"all skipped", R"({"postgres": null, "mysql": ""})", 3, {{"__default__", 3}}},
      {"unreadable and fraction", R"({"postgres": "abc", "mssql": 2.9})", nullptr, {{"mssql", 2}}},
      {"no default beside entries", R"({"postgres": 5})", 3, {{"postgres", 5}}},
      {"array", "[1,2]", 3, {{"__default__", 3}}},
      {"not json", "{oops", nullptr, {}},
      {"fallback 0", nullptr, 0, {{"__default__", 0}}},
      {"fallback unreadable", nullptr, "x", {}},
      {"later wins", R"({"Postgres": 1, "postgres": 2})", nullptr, {{"postgres", 2}}},
      {"stored default", R"({"__default__": 9})", 3, {{"__default__", 9}}},
  };
  for (const auto& c : cases) EXPECT_EQ(qp::parse_test_target_servers_map(c.raw, c.fallback), c.want) << c.what;
}

TEST(PlanStartHelpers, DatabaseSelectionExpansion) {
  auto services = qp::detail::default_step_services();
  // An entry is split at its first colon. "3:sales" names server 3, "4:a:b" gives database a:b on
  // server 4 even though 4 is not in the list, and "crm" or the unreadable prefix in "x:hr" falls
  // back to server 5. The name ending in _test is left out.
  auto pairs = qp::expand_db_pairs(R"(["3:sales", "x:hr", "crm", "3:sales_test", "4:a:b"])", {5}, 5, services);
  EXPECT_EQ(pairs, (std::vector<qp::DbPair>{{3, "sales"}, {5, "hr"}, {5, "crm"}, {4, "a:b"}}));
  // An empty list selects nothing. It must not be confused with an empty text, which selects all
  // databases as shown below.
  EXPECT_TRUE(qp::expand_db_pairs("[]", {1}, 1, services).empty());

  services.list_databases_on_server = [](long long sid) -> std::vector<std::string> {
    // A server that cannot be reached is passed over, and the databases of the next server are
    // still listed. The exception must not end the expansion.
    if (sid == 1) throw std::runtime_error("unreachable");
    return {"shop", "shop_test", "crm"};
  };
  for (const char* all : {"", "all"}) {
    auto listed = qp::expand_db_pairs(std::string(all), {1, 2}, std::nullopt, services);
    EXPECT_EQ(listed, (std::vector<qp::DbPair>{{2, "shop"}, {2, "crm"}})) << all;
  }
  EXPECT_EQ(qp::expand_db_pairs(std::nullopt, {2}, std::nullopt, services).size(), 2u);
}

TEST(PlanStartHelpers, ManualStartMarksTheSlotAfterItsTime) {
  // Builds a local time on a fixed day, 2 June 2025, so the results do not depend on the clock of
  // the machine.
  auto at = [](int h, int m, int sec) {
    return qp::LocalTime(date::local_days(date::year(2025) / 6 / 2) + std::chrono::hours(h) +
                         std::chrono::minutes(m) + std::chrono::seconds(sec));
  };
  // The daily slot is at 02:00. A manual start at 10:00 comes after it and marks it, one at
  // 01:59:59 does not, and 02:00:00 exactly already does.
  EXPECT_TRUE(qp::detail::manual_start_marks_slot(at(10, 0, 0), "0 2 * * *"));
  EXPECT_FALSE(qp::detail::manual_start_marks_slot(at(1, 59, 59), "0 2 * * *"));
  EXPECT_TRUE(qp::detail::manual_start_marks_slot(at(2, 0, 0), "0 2 * * *"));
  // A star in the minute field leaves no single time of day to compare with, so nothing is marked.
  // A missing schedule and a text that is not a cron line are answered in the same way.
  EXPECT_FALSE(qp::detail::manual_start_marks_slot(at(10, 0, 0), "* 2 * * *"));
  EXPECT_FALSE(qp::detail::manual_start_marks_slot(at(10, 0, 0), std::nullopt));
  EXPECT_FALSE(qp::detail::manual_start_marks_slot(at(10, 0, 0), "bad"));
  // Five fields with an hour out of range are different from an unreadable text: they throw, so a
  // caller has to be ready for the exception.
  EXPECT_THROW(qp::detail::manual_start_marks_slot(at(10, 0, 0), "0 24 * * *"), std::invalid_argument);
}

TEST(PsqlMetaCommandCheck, Table) {
  struct Case {
    const char* what;
    const char* script;
    // The command as found, with its backslash and without its arguments: "\i /etc/passwd" gives
    // "\i". No value means that the script contains nothing disallowed.
    std::optional<std::string> found;
  };
  // The strings are C++ literals, so each doubled backslash is one in the script. Backslashes
  // count only outside strings, quoted names, comments, dollar bodies and COPY data. In E'x\\' the
  // second backslash is escaped and the quote closes the string, so the command after it is real;
  // in E'it\'s the quote does not close it.
  const Case cases[] = {
      {"plain dump", "SET x = 1;\nCREATE TABLE t (a text);\n", std::nullopt},
      {"connect and restrict", "\\connect shop\n\\restrict abc\nSELECT 1;\n\\unrestrict abc\n", std::nullopt},
      {"shell escape", "SELECT 1;\n\\! touch /tmp/x\n", "\\!"},
      {"include", "\\i /etc/passwd\n", "\\i"},
      {"in a string", "SELECT 'a \\! b';\n", std::nullopt},
      {"in an E string", "SELECT E'it\\'s \\! here';\n", std::nullopt},
      {"after an E string", "SELECT E'x\\\\';\n\\! id\n", "\\!"},
      {"in an identifier", "CREATE TABLE \"a\\!b\" (x int);\n", std::nullopt},
      {"in a comment", "-- \\! not run\n/* \\! nor /* nested */ this */ SELECT 1;\n", std::nullopt},
      {"in a dollar body", "CREATE FUNCTION f() RETURNS int AS $fn$ SELECT 1; -- \\!\n $fn$ LANGUAGE sql;\n",
       std::nullopt},
      {"copy data", "COPY public.t (a) FROM stdin;\nx\\!y\n\\N\n\\.\nSELECT 1;\n", std::nullopt},
      {"after copy data", "COPY t (a) FROM stdin;\n1\n\\.\n\\o /tmp/out\n", "\\o"},
      {"copy to stdout is not data", "COPY t TO stdout;\n\\! id\n", "\\!"},
      {"on one line", "SELECT 1; \\gexec\n", "\\gexec"},
  };
  for (const auto& c : cases) EXPECT_EQ(qp::find_disallowed_psql_meta_command(c.script), c.found) << c.what;
}

TEST(PsqlMetaCommandCheck, LargeFilesAreReadInChunks) {
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's file.
  const auto path = std::filesystem::temp_directory_path() / ("qv-meta-" + std::to_string(::getpid()) + ".sql");
  auto check = [&path](const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the check opens the file for reading.
    std::ofstream(path, std::ios::binary) << text;
    return qp::find_disallowed_psql_meta_command_in_file(path.string());
  };
  std::string filler;
  // Each round adds four characters, x, a backslash, an exclamation mark and y, so the text has
  // 1,200,000 bytes. That is more than 1 << 20 = 1,048,576, so a scanner reading chunks of that
  // size must carry its state, inside a string or inside COPY data, from one chunk to the next.
  for (int i = 0; i < 300000; ++i) filler += "x\\!y";  // 1.5 MB of backslashes
  // Inside a string that crosses the chunk boundaries, then a real one.
  EXPECT_EQ(check("SELECT '" + filler + "';\n\\! id\n"), "\\!");
  EXPECT_EQ(check("SELECT '" + filler + "';\n"), std::nullopt);
  // COPY data across the boundaries, then clean text.
  EXPECT_EQ(check("COPY t (a) FROM stdin;\n" + filler + "\n\\.\nSELECT 1;\n"), std::nullopt);
  // A meta-command just past the first chunk.
  EXPECT_EQ(check(std::string((1 << 20) - 2, ' ') + "\n\\gexec\n"), "\\gexec");
  // A file that cannot be read must raise an error. Returning no value would look the same as a
  // script in which nothing was found.
  EXPECT_THROW(qp::find_disallowed_psql_meta_command_in_file("/nonexistent/x.sql"), std::runtime_error);
  std::filesystem::remove(path);
}

}  // namespace

namespace {

// A test restore whose archive, catalogue and target are all stand-ins.
class TestRestoreSeams : public ::testing::Test {
 protected:
  // Builds a small repository on disk: a temporary directory, runtime settings that point to it,
  // and a real archive encrypted with the key from those settings. The services then only name
  // that archive, so run_test_restore_single has to open and decrypt it itself.
  void SetUp() override {
    quorvane::config::set("SERVER", "/nonexistent/quorvane-test-restore-unit");
    // The process id separates parallel test processes, and the counter separates the tests within
    // one process.
    dir = std::filesystem::temp_directory_path() /
          ("qv-tr-unit-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir / "staging");
    ::setenv("QUORV_TEMP_DIR", (dir / "staging").c_str(), 1);
    key = quorvane::archive::generate_key();
    auto table = quorvane::appdb::detail::runtime_defaults();
    for (auto& entry : table) {
      if (entry.first == "backup_dir") entry.second = (dir / "repo").string();
      if (entry.first == "backup_encryption_key") entry.second = key;
    }
    // The defaults may have no backup_dir entry for the loop to change, so one is added. If there
    // are two, they hold the same path, and it does not matter which one is read.
    table.push_back({"backup_dir", (dir / "repo").string()});
    quorvane::appdb::detail::set_runtime_settings(table);
    auto sql = dir / "in.sql";
    std::ofstream(sql) << "CREATE TABLE t (a int);\n";
    // The place and the name must agree with what is asked for later: a folder named after the
    // database under backup_dir, and the same file name that list_backups returns below.
    auto out = dir / "repo" / "shop" / "shop_20250101_0200.ozk";
    std::filesystem::create_directories(out.parent_path());
    quorvane::archive::create_archive(sql, out, quorvane::archive::KeyInput(key));

    services = qp::detail::default_step_services();
    services.list_backups = [](const std::string&, qp::ServerId, qp::RepoId) {
      return std::vector<std::string>{"shop_20250101_0200.ozk"};
    };
    services.pick_backup_for_restore = [](const std::vector<std::string>& l, const std::string&,
                                          const std::optional<std::string>&) {
      // Takes the first entry without looking at the selection, which needs a list that is not
      // empty; the fake above returns one name.
      return std::optional<std::string>(l.front());
    };
    // The member is read when the service is called, not when it is set up, so a test can put its
    // own program into psql after SetUp.
    services.psql_executable = [this](const quorvane::db_engines::ServerCredentials&, qp::ServerId) {
      return psql;
    };
  }
  void TearDown() override {
    ::unsetenv("QUORV_TEMP_DIR");
    quorvane::appdb::detail::reset_runtime_settings();
    std::error_code ec;
    // The form with an error code does not throw, so a file that cannot be removed does not fail
    // the test during tear-down.
    std::filesystem::remove_all(dir, ec);
  }
  qp::TestRestoreRequest request() {
    qp::TestRestoreRequest r;
    r.db = "shop";
    r.target_server_id = 3;
    r.suffix = "_test";
    return r;
  }
  static inline int counter = 0;
  std::filesystem::path dir;
  std::string key, psql = "psql";
  qp::PlanRunServices services;
};

struct FakeMssql : qp::TestTargetAdapter {
  // A pointer to the test's list, not owned here. The list must outlive the adapter, which the run
  // owns and destroys.
  std::vector<std::string>* calls;
  explicit FakeMssql(std::vector<std::string>* c) : calls(c) {}
  std::pair<bool, std::string> test_connection() override { return {true, "OK"}; }
  void drop_database(const std::string& n) override { calls->push_back("drop " + n); }
  void create_database(const std::string& n) override { calls->push_back("create " + n); }
  // The identity tells a database from another of the same name. It stays the same between calls
  // unless a test changes the member, which stands for the database having been replaced in the
  // meantime.
  std::optional<std::string> database_identity(const std::string&) override { return identity; }
  std::string identity = "5 2025-01-01T02:00:00";
  void execute_sql_file(const std::string& n, const std::string&,
                        const std::function<void(std::optional<double>, const std::string&)>& progress,
                        const qp::CancelCheck&) override {
    // The import reports its own scale from 0 to 100, which the run has to fit into its overall
    // progress. The last report has no text, so it must move the progress without adding a line to
    // the log.
    calls->push_back("import " + n);
    progress(0.0, "start");
    progress(50.0, "half");
    progress(100.0, "");
  }
};

TEST_F(TestRestoreSeams, SqlServerTargetMapsTheAdapterProgress) {
  std::vector<std::string> calls;
  services.get_server_credentials = [](long long) {
    quorvane::db_engines::ServerCredentials c;
    c.host = "127.0.0.1";
    c.port = "1433";
    c.engine = "MSSQL";
    return std::optional(c);
  };
  services.make_mssql_target = [&calls](const quorvane::db_engines::ServerCredentials&) {
    return std::unique_ptr<qp::TestTargetAdapter>(new FakeMssql(&calls));
  };
  services.collect_database_inventory = [](const std::string&, const quorvane::db_engines::ServerCredentials&,
                                           const std::string&, qp::TestTargetAdapter* adapter) {
    // A table count of 1 in the result proves that the adapter was handed to the inventory;
    // without it the count would be 0.
    return json{{"tables", adapter ? 1 : 0}, {"rows", 5}};
  };
  std::vector<int> reports;
  auto r = request();
  r.progress_callback = [&reports](std::optional<double> pct, const std::string&) {
    // Dereferences the percentage directly, so this test expects each report of the restore to
    // carry one.
    reports.push_back(static_cast<int>(*pct));
  };
  // The log belongs to the process-wide status, and it must be empty here for the count of lines
  // below to be right.
  qj::task_status().set_log(json::array());
  auto result = qp::run_test_restore_single(r, services);
  EXPECT_EQ(result["status"], "OK") << result.dump();
  EXPECT_EQ(result["tables"], 1);
  EXPECT_EQ(result["cleaned_up"], true);
  // The import's 0, 50 and 100 appear as 12, 55 and 98, that is 12 + 0.86 * p: for 50 this is 12 +
  // 43 = 55. The steps around it report 2, 4, 6 and 12 before the import and 96, 98 and 100 after
  // it. A change to a step or to the import's share has to change this list.
  EXPECT_EQ(reports, (std::vector<int>{2, 4, 6, 12, 12, 55, 98, 96, 98, 100}));
  // The first drop removes a database of the same name left from before, so that create starts
  // from nothing. The last one is the clean-up after the check.
  EXPECT_EQ(calls, (std::vector<std::string>{"drop shop_test", "create shop_test", "import shop_test",
                                             "drop shop_test"}));
  const auto log = qj::task_status().get("log");
  // Three import reports give two lines, because the last one has no text. The restore's own steps
  // add none.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "start");
}

// The scratch database is dropped only while it is the one the run made:
// one of its name made since (another identity) is left, and told.
TEST_F(TestRestoreSeams, SqlServerScratchDatabaseIsDroppedOnlyWhileItIsTheRunsOwn) {
  services.get_server_credentials = [](long long) {
    quorvane::db_engines::ServerCredentials c;
    c.host = "127.0.0.1";
    c.port = "1433";
    c.engine = "MSSQL";
    return std::optional(c);
  };
  struct Case {
    const char* what;
    bool replaced;
  };
  for (const Case& c : {Case{"its own", false}, Case{"replaced", true}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> calls;
    services.make_mssql_target = [&calls](const quorvane::db_engines::ServerCredentials&) {
      return std::unique_ptr<qp::TestTargetAdapter>(new FakeMssql(&calls));
    };
    // The inventory runs after the import and before the clean-up, so this is the moment at which
    // a test can exchange the database behind the run's back.
    services.collect_database_inventory = [&c](const std::string&, const quorvane::db_engines::ServerCredentials&,
                                               const std::string&, qp::TestTargetAdapter* adapter) {
      // The new identity differs from the one noted for the created database. The cast to a
      // reference throws std::bad_cast if the adapter is of another type, so a wrong one cannot
      // pass unnoticed.
      if (c.replaced) dynamic_cast<FakeMssql&>(*adapter).identity = "6 2025-01-01T02:05:00";
      return json{{"tables", 1}, {"rows", 5}};
    };
    auto result = qp::run_test_restore_single(request(), services);
    EXPECT_EQ(result["status"], "OK") << result.dump();
    EXPECT_EQ(result["cleaned_up"], !c.replaced);
    std::vector<std::string> want = {"drop shop_test", "create shop_test", "import shop_test"};
    // Only the closing drop depends on the identity. In the replaced case the list ends with the
    // import, since dropping by name alone would delete a database that the run did not make.
    if (!c.replaced) want.push_back("drop shop_test");
    EXPECT_EQ(calls, want);
    EXPECT_EQ(result.value("cleanup_note", ""),
              c.replaced ? "Left database shop_test: it is not known to be the one the run made." : "");
  }
}

TEST_F(TestRestoreSeams, PsqlGetsOnlyTheTestServersPassword) {
  const auto env_file = dir / "env.txt";
  // Replaces the program that the fixture's psql_executable service returns; the service looks at
  // this member at the time of the call.
  psql = (dir / "psql-env").string();
  // The shell form ${NAME-unset} prints unset only if the variable does not exist, so an empty
  // password can be told from a missing one. The script then writes a line to stderr and exits
  // with 2, which ends the restore as an error after the environment has been recorded.
  std::ofstream(psql) << "#!/bin/sh\necho \"pw=${PGPASSWORD-unset} q=${QUORV_SECRET-unset}\" > '" << env_file.string()
                      << "'\necho 'refused' >&2\nexit 2\n";
  // The stream above is closed by now, and the script needs the execute permission before the run
  // can start it.
  std::filesystem::permissions(psql, std::filesystem::perms::owner_all);
  ::setenv("PGPASSWORD", "console-secret", 1);
  ::setenv("QUORV_SECRET", "console-secret", 1);
  struct Case {
    std::string password, want;
  };
  // The console's own variables are set in both cases. The second server has an empty password,
  // and PGPASSWORD must then be passed as empty: if the variable were simply left alone, psql
  // would receive the console's value.
  for (const Case& c : {Case{"own-pass", "pw=own-pass q=unset"}, Case{"", "pw= q=unset"}}) {
    services.get_server_credentials = [&c](long long) {
      quorvane::db_engines::ServerCredentials creds;
      creds.host = "127.0.0.2";
      creds.port = "9";
      creds.username = "tester";
      creds.password = c.password;
      creds.engine = "postgres";
      return std::optional(creds);
    };
    auto result = qp::run_test_restore_single(request(), services);
    EXPECT_EQ(result["status"], "ERROR");
    // The detail of a failed restore is what psql wrote to stderr, unchanged, including the
    // newline at the end.
    EXPECT_EQ(result["detail"], "refused\n");
    // The script rewrites this file on each run, so the line read here belongs to the current
    // case.
    std::ifstream in(env_file);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, c.want);
  }
  ::unsetenv("PGPASSWORD");
  ::unsetenv("QUORV_SECRET");
}

}  // namespace
