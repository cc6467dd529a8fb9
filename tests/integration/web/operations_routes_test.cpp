// The operations routes through the in-process server with real sign-ins:
// /status, /operations, the history API, /cancel with real children, and a
// history line shown on /history_html, and what a user limited to one
// server may see and stop.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "dashboard/dashboard_data.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/history_log.hpp"
#include "jobs/job_recovery.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"
#include "jobs/task_status.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/general/history_pages.hpp"
#include "web/http.hpp"
#include "web/session.hpp"
#include "web/http_server.hpp"
#include "web/operations/multi_routes.hpp"
#include "web/operations/operations_views.hpp"
#include "web/reports/report_views.hpp"
#include "web/route_table.hpp"
#include "web_test_server.hpp"

namespace quorvane::web::operations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::Browser;
using test_support::env;

const httplib::Headers kJson = {{"Accept", "application/json"}};

std::shared_ptr<core::Process> start(const std::vector<std::string>& argv) {
  core::ProcessOptions options;
  options.argv = argv;
  options.stdout_to = core::Redirect::null();
  options.stderr_to = core::Redirect::null();
  return std::make_shared<core::Process>(options);
}

class OperationsRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (env("QUORV_TEST_PG_HOST").empty()) return;
    base = fs::temp_directory_path() / ("qv_ops_" + core::hex_encode(core::random_bytes(4)));
    test_support::make_base_dir(base, {"logs"});
    test_support::configure_for_test_pg(base, test_support::test_pg_user());
    db_name = "qv_ops_" + core::hex_encode(core::random_bytes(5));
    test_support::create_database(db_name);
    config::set("DB_NAME", db_name);
    appdb::create_tables_if_not_exists();
    appdb::ensure_users_columns();
    jobs::ensure_operation_jobs_schema();
    auto conn = appdb::app_db_connect();
    test_support::create_audit_log_table(conn);
    conn.exec("DELETE FROM users");
    auth::add_user("root", "Root#Pass1", "admin");
    auth::add_user("dash", "Dash#Pass1", "user", nlohmann::ordered_json{{"can_dashboard", true}});
    auth::add_user("planner", "Plan#Pass1", "user", nlohmann::ordered_json{{"can_plans", true}});
    auth::add_user("nobody", "Nobody#Pass1", "user", nlohmann::ordered_json{{"can_logs", true}});
    // Limited to server 2 (the MariaDB server of the rights tests).
    auth::add_user("limited", "Limit#Pass1", "user",
                   nlohmann::ordered_json{{"can_dashboard", true},
                                          {"can_backup_restore", true},
                                          {"can_history", true},
                                          {"can_reports", true},
                                          {"allowed_servers", {2}}});
    // Limited to databases: "shop" of server 1 only, and "shop" on every server.
    for (const auto& [name, database] : {std::pair{"shop1", "1:shop"}, std::pair{"anyshop", "shop"}})
      auth::add_user(name, "Shop#Pass1", "user",
                     nlohmann::ordered_json{{"can_backup_restore", true},
                                            {"can_history", true},
                                            {"allowed_databases", {database}}});
    jobs::set_history_path(base / "logs" / "history.csv");
    jobs::ensure_history_file();

    router = new Router();
    add_route_table(*router, 0, route_table().size());
    add_static_route(*router);
    auth::register_routes(*router);
    general::register_history_routes(*router);
    report_pages::register_routes(*router);
    register_routes(*router);
    register_multi_routes(*router);
    set_current_router(router);
    auth::install_nav_context();
    ensure_sessions_schema();
    port = server.start(*router);
  }

  static void TearDownTestSuite() {
    if (!server.running()) return;
    server.stop();
    test_support::drop_databases({db_name});
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  void SetUp() override {
    if (!server.running()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    auth::login_throttle().clear();
    jobs::detail::reset_registry();
    appdb::app_db_connect().exec("DELETE FROM operation_jobs");
  }

  // A running job on `server` acting on `db`, started by `user`.
  static void start_job(const std::string& id, long long server, const std::string& db, const std::string& user) {
    ASSERT_TRUE(jobs::acquire_job(id, "backup:" + db,
                                  {{"kind", "backup"}, {"scope", jobs::job_scope(server, {db})}, {"started_by", user}}));
  }
  void TearDown() override { jobs::detail::reset_registry(); }

  Browser signed_in(const std::string& user, const std::string& password) {
    return test_support::signed_in(port, user, password);
  }
  static core::json body_of(const httplib::Result& r) { return test_support::body_of(r); }

  static inline fs::path base;
  static inline std::string db_name;
  static inline Router* router = nullptr;
  static inline test_support::TestServer server;
  static inline int port = 0;
};

TEST_F(OperationsRoutesTest, WhoMayWatchAndWhoMayStop) {
  Browser anonymous(port);
  Browser root = signed_in("root", "Root#Pass1");
  Browser dash = signed_in("dash", "Dash#Pass1");
  Browser planner = signed_in("planner", "Plan#Pass1");
  Browser nobody = signed_in("nobody", "Nobody#Pass1");
  struct Case {
    Browser* who;
    int status;
    int operations;  // status of GET /operations
    std::string operations_location;
    int history;
    int cancel;
  };
  const Case cases[] = {
      {&anonymous, 401, 302, "/", 401, 401},
      {&nobody, 403, 302, "/dashboard", 403, 403},
      {&dash, 200, 200, "", 200, 403},
      {&planner, 200, 200, "", 200, 200},
      {&root, 200, 200, "", 200, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.who->get("/status")->status, c.status);
    auto page = c.who->get("/operations");
    EXPECT_EQ(page->status, c.operations);
    if (!c.operations_location.empty()) {
      EXPECT_EQ(page->get_header_value("Location"), c.operations_location);
    }
    EXPECT_EQ(c.who->get("/api/operations/history")->status, c.history);
    EXPECT_EQ(c.who->post("/cancel", R"({"all": true})", "application/json", kJson)->status, c.cancel);
  }
  EXPECT_EQ(body_of(anonymous.get("/status")), core::json({{"error", "Unauthorized"}}));
  EXPECT_EQ(body_of(nobody.get("/status")), core::json({{"error", "Forbidden"}}));
  EXPECT_EQ(body_of(anonymous.get("/api/operations/history")), core::json({{"error", "unauthorized"}}));
  EXPECT_EQ(body_of(nobody.get("/api/operations/history/x")), core::json({{"error", "forbidden"}}));
  EXPECT_EQ(body_of(anonymous.post("/cancel", "", "text/plain", kJson)),
            core::json({{"ok", false}, {"error", "unauthorized"}}));
  EXPECT_EQ(body_of(dash.post("/cancel", "{}", "application/json", kJson)),
            core::json({{"ok", false}, {"error", "forbidden"}}));
  // Browsers: a JSON content type alone is not a JSON caller for the login
  // answer; the dashboard-only user is sent to the dashboard.
  auto login = anonymous.post("/cancel", "{}", "application/json");
  EXPECT_EQ(login->status, 302);
  EXPECT_EQ(login->get_header_value("Location"), "/");
  auto refused = dash.post_form("/cancel", {{"job_id", "a"}});
  EXPECT_EQ(refused->status, 302);
  EXPECT_EQ(refused->get_header_value("Location"), "/dashboard");
}

TEST_F(OperationsRoutesTest, StatusCopiesTheRecordAndFillsTheIdleMessage) {
  Browser dash = signed_in("dash", "Dash#Pass1");
  core::json s = body_of(dash.get("/status"));
  EXPECT_EQ(s["message"], "No active operations.");
  EXPECT_EQ(s["max_concurrent_jobs"], 10000);
  EXPECT_EQ(s["jobs"], core::json::array());
  ASSERT_EQ(dash.post("/api/set_language", R"({"language": "pl"})", "application/json")->status, 200);
  EXPECT_EQ(body_of(dash.get("/status"))["message"], "Brak aktywnych operacji.");

  jobs::task_status().set("message", "Last backup done");
  EXPECT_EQ(body_of(dash.get("/status"))["message"], "Last backup done");

  ASSERT_TRUE(jobs::acquire_job("a", "Backup a"));
  ASSERT_TRUE(jobs::acquire_job("b", "Backup b"));
  jobs::task_status().update({{"message", ""}, {"active_jobs_count", 5}});
  s = body_of(dash.get("/status"));
  EXPECT_EQ(s["message"], "");
  EXPECT_EQ(s["active_jobs_count"], 2);
  ASSERT_EQ(s["jobs"].size(), 2u);
  EXPECT_EQ(s["jobs"][0]["id"], "a");
  EXPECT_EQ(jobs::task_status().get("active_jobs_count"), 5);  // the record itself is not changed
}

TEST_F(OperationsRoutesTest, StoppingOneJobThenEverythingThenNothing) {
  Browser root = signed_in("root", "Root#Pass1");
  ASSERT_TRUE(jobs::acquire_job("a", "Backup a"));
  ASSERT_TRUE(jobs::acquire_job("b", "Backup b"));
  auto child_a = start({"sleep", "30"});
  auto child_b = start({"sh", "-c", "trap '' TERM; sleep 30"});
  jobs::register_cancelable_proc(child_a, "a");
  jobs::register_cancelable_proc(child_b, "b");

  auto one = root.post("/cancel", R"({"job_ids": "a"})", "application/json", kJson);
  ASSERT_EQ(one->status, 200);
  EXPECT_EQ(body_of(one), core::json::parse(R"({"ok":true,"cancelled":true,"all":false,"job_ids":["a"],)"
                                            R"("message":"⛔️ Stop request for job: a"})"));
  EXPECT_TRUE(child_a->wait(600ms).has_value());
  EXPECT_FALSE(child_b->finished());
  EXPECT_TRUE(jobs::backup_cancel_requested("a"));
  EXPECT_FALSE(jobs::backup_cancel_requested("b"));
  const core::json detail = body_of(root.get("/api/operations/history/a"));
  EXPECT_EQ(detail["phase"], "cancelling");
  EXPECT_EQ(detail["log"].back(), "⛔️ Stop request for job: a");

  auto all = root.post("/cancel", R"({"all": true})", "application/json", kJson);
  ASSERT_EQ(all->status, 200);
  EXPECT_EQ(body_of(all), core::json::parse(R"({"ok":true,"cancelled":true,"all":true,"job_ids":[],)"
                                            R"("message":"⛔️ Stop request – finishing current operation..."})"));
  EXPECT_TRUE(child_b->wait(600ms).has_value());
  EXPECT_TRUE(jobs::backup_cancel_requested("anything"));
  jobs::unregister_cancelable_proc(child_a, "a");
  jobs::unregister_cancelable_proc(child_b, "b");

  jobs::release_job("a", "cancelled");
  jobs::release_job("b", "cancelled");
  jobs::task_status().set("running", false);
  auto idle = root.post("/cancel", R"({"all": true})", "application/json", kJson);
  EXPECT_EQ(body_of(idle), core::json::parse(R"({"ok":true,"cancelled":false,"message":"No active operations."})"));
  EXPECT_EQ(jobs::task_status().get("cancel_requested"), false);
}

// A run that has written its end keeps it as its last line and message: a
// stop that comes between its end and its release writes nothing.
TEST_F(OperationsRoutesTest, AStopAfterTheRunToldItsEndLeavesTheEndLast) {
  Browser root = signed_in("root", "Root#Pass1");
  ASSERT_TRUE(jobs::acquire_job("ending", "Restore ending"));
  std::thread([] {
    jobs::JobThreadScope scope("ending");
    jobs::task_status().update({{"message", "Database shop is unchanged."}, {"running", false}});
    jobs::task_status().append_log("Database shop is unchanged.");
  }).join();
  auto r = root.post("/cancel", R"({"job_id": "ending"})", "application/json", kJson);
  EXPECT_EQ(r->status, 200);
  const core::json record = *jobs::active_job("ending");
  EXPECT_EQ(record["message"], "Database shop is unchanged.");
  EXPECT_EQ(record["log"].back(), "Database shop is unchanged.");
  EXPECT_NE(record.value("phase", ""), "cancelling");
  jobs::release_job("ending", "cancelled");
}

// A run that ends on a stop writes its final message last: the shared
// status shows it, not the stop request's message, for a stop of the job
// and for a stop of everything.
TEST_F(OperationsRoutesTest, AStoppedRunsFinalMessageStaysInTheStatus) {
  Browser root = signed_in("root", "Root#Pass1");
  for (const char* body : {R"({"job_id": "ends-on-stop"})", R"({"all": true})"}) {
    SCOPED_TRACE(body);
    ASSERT_TRUE(jobs::acquire_job("ends-on-stop", "Restore ends on stop"));
    jobs::task_status().update({{"running", true}, {"message", "Importing"}});
    const std::string final_message = "⛔️ Operation cancelled. Database shop is unchanged.";
    std::thread run([&] {
      jobs::JobThreadScope scope("ends-on-stop");
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!jobs::run_stop_requested() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      jobs::task_status().update_and_log({{"message", final_message}, {"running", false}, {"error", true}},
                                         final_message);
    });
    auto r = root.post("/cancel", body, "application/json", kJson);
    run.join();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(body_of(r)["cancelled"], true);
    jobs::release_job("ends-on-stop", "cancelled");
    EXPECT_EQ(body_of(root.get("/status"))["message"], final_message);
    EXPECT_EQ(jobs::task_status().get_string("message"), final_message);
    jobs::task_status().set("cancel_requested", false);
  }
}

// A run past its point of no return is not stopped: a stop that names it,
// or one of everything, is answered as too late with what the run did, and
// its record does not say it is stopping.
TEST_F(OperationsRoutesTest, AStopAfterThePointOfNoReturnIsToldAsTooLate) {
  Browser root = signed_in("root", "Root#Pass1");
  ASSERT_TRUE(jobs::acquire_job("late", "Restore late"));
  ASSERT_TRUE(jobs::acquire_job("b", "Backup b"));
  const std::string sentence = "The stop came after database shop was replaced.";
  std::thread([&] {
    jobs::JobThreadScope scope("late");
    EXPECT_FALSE(jobs::stop_before_point_of_no_return(sentence));
  }).join();
  const core::json too_late = core::json::array({core::json{{"job_id", "late"}, {"message", sentence}}});
  auto one = root.post("/cancel", R"({"job_id": "late"})", "application/json", kJson);
  ASSERT_EQ(one->status, 200);
  EXPECT_EQ(body_of(one), core::json({{"ok", true},
                                      {"cancelled", false},
                                      {"all", false},
                                      {"job_ids", core::json::array({"late"})},
                                      {"message", "⛔️ " + sentence},
                                      {"answered_job_ids", core::json::array({"late"})},
                                      {"too_late", too_late}}));
  EXPECT_FALSE(jobs::backup_cancel_requested("late"));
  EXPECT_NE(jobs::active_job("late")->value("phase", ""), "cancelling");
  auto all = root.post("/cancel", R"({"all": true})", "application/json", kJson);
  ASSERT_EQ(all->status, 200);
  const core::json answer = body_of(all);
  EXPECT_EQ(answer["cancelled"], true);
  EXPECT_EQ(answer["too_late"], too_late);
  // A stop of everything names no job it was asked for, and lists every job
  // it answered, the one it came too late for too.
  EXPECT_EQ(answer["job_ids"], core::json::array());
  EXPECT_EQ(answer["answered_job_ids"], core::json::array({"b", "late"}));
  EXPECT_EQ(jobs::cancel_requested_job_ids(), std::vector<std::string>{"b"});
  std::thread([&] {
    jobs::JobThreadScope scope("late");
    EXPECT_EQ(jobs::stop_refused_as_too_late(), std::optional<std::string>(sentence));
  }).join();
  jobs::release_job("b", "cancelled");
  auto only_late = root.post("/cancel", R"({"all": true})", "application/json", kJson);
  ASSERT_EQ(only_late->status, 200);
  const core::json late_answer = body_of(only_late);
  EXPECT_EQ(late_answer["cancelled"], false);
  EXPECT_EQ(late_answer["job_ids"], core::json::array());
  EXPECT_EQ(late_answer["answered_job_ids"], core::json::array({"late"}));
  EXPECT_EQ(late_answer["too_late"], too_late);
  jobs::release_job("late", "ok");
}

// A series past its point for one database with more to come: the stop is
// answered as taken for the job, with the too-late sentence of the database
// it missed; the job's record says it is stopping, and the next database
// sees the stop.
TEST_F(OperationsRoutesTest, AStopTooLateForOneDatabaseOfASeriesIsTakenForTheRest) {
  Browser root = signed_in("root", "Root#Pass1");
  ASSERT_TRUE(jobs::acquire_job("series", "Restore of a date"));
  const std::string sentence = "The stop came after database shop was replaced.";
  std::thread([&] {
    jobs::JobThreadScope scope("series");
    jobs::note_series_goes_on(true);
    EXPECT_FALSE(jobs::stop_before_point_of_no_return(sentence));
  }).join();
  auto r = root.post("/cancel", R"({"job_id": "series"})", "application/json", kJson);
  ASSERT_EQ(r->status, 200);
  const core::json answer = body_of(r);
  EXPECT_EQ(answer["cancelled"], true);
  EXPECT_EQ(answer["too_late"], core::json::array({core::json{{"job_id", "series"}, {"message", sentence}}}));
  EXPECT_EQ(answer["message"], "⛔️ Stop request for job: series");
  EXPECT_EQ(jobs::active_job("series")->value("phase", ""), "cancelling");
  EXPECT_FALSE(jobs::backup_cancel_requested("series"));
  std::thread([&] {
    jobs::JobThreadScope scope("series");
    jobs::leave_point_of_no_return();
    EXPECT_TRUE(jobs::run_stop_requested());
  }).join();
  jobs::release_job("series", "cancelled");
}

// A stop that came too late says so in the job's record, whether or not the
// run had told its end, and leaves its phase as it was: in memory, in its
// row at once, and in its final record before its end. A run that had told
// its end tells the stop in that final message at once, still the log's
// last line; any other tells it in its final message at its release.
TEST_F(OperationsRoutesTest, ATooLateStopIsWrittenIntoTheJobsRecord) {
  Browser root = signed_in("root", "Root#Pass1");
  const std::string sentence = "The stop came after database shop was replaced.";
  const std::string line = "⛔️ " + sentence;
  for (const bool end_told : {false, true}) {
    SCOPED_TRACE(end_told ? "end told" : "end not told");
    jobs::detail::reset_registry();
    const std::string id = end_told ? "late-told" : "late";
    ASSERT_TRUE(jobs::acquire_job(id, "Restore late", {{"kind", "restore"}}));
    jobs::JobUpdate swap;
    swap.phase = "swap";
    jobs::touch_job(id, swap);
    std::thread([&] {
      jobs::JobThreadScope scope(id);
      jobs::task_status().update_and_log({{"message", "Swapping database shop."}}, "Swapping database shop.");
      EXPECT_FALSE(jobs::stop_before_point_of_no_return(sentence));
      if (end_told) {
        jobs::task_status().update_and_log({{"message", "Database shop replaced."}, {"running", false}},
                                           "Database shop replaced.");
      }
    }).join();
    const std::string told = end_told ? "Database shop replaced." : "Swapping database shop.";
    const std::string stop = core::json({{"job_id", id}}).dump();
    auto r = root.post("/cancel", stop, "application/json", kJson);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(body_of(r)["cancelled"], false);
    const std::string told_late = told + " " + sentence;
    const core::json record = *jobs::active_job(id);
    EXPECT_EQ(record["message"], end_told ? told_late : told);
    EXPECT_EQ(record["log"].back(), end_told ? told_late : line);
    EXPECT_EQ(record["phase"], "swap");
    const auto row = jobs::get_operation_job_from_db(id);
    ASSERT_TRUE(row);
    const core::json stored = jobs::operation_job_row_to_meta(*row);
    EXPECT_EQ(stored["log"].back(), end_told ? told_late : line);
    EXPECT_EQ(stored["status"], "running");
    // A second stop adds no second line.
    root.post("/cancel", stop, "application/json", kJson);
    jobs::release_job(id, "ok");
    const core::json final_record = jobs::operation_job_row_to_meta(*jobs::get_operation_job_from_db(id));
    const core::json final_log = final_record["log"];
    ASSERT_GE(final_log.size(), 2u);
    EXPECT_EQ(final_record["message"], told_late);
    EXPECT_EQ(final_log.back(), told_late);
    EXPECT_EQ(final_log[final_log.size() - 2], line);
    EXPECT_EQ(std::count(final_log.begin(), final_log.end(), core::json(line)), 1);
  }
}

// A stop request never waits on the job table: while another session holds
// a job's row, a stop of that job is taken at once, a run at its point of no
// return passes meanwhile and a stop that comes too late for it is
// answered; the row tells the stop once it is let go.
TEST_F(OperationsRoutesTest, AStopNeverWaitsOnTheJobTable) {
  Browser root = signed_in("root", "Root#Pass1");
  ASSERT_TRUE(jobs::acquire_job("held", "Backup held", {{"kind", "backup"}}));
  ASSERT_TRUE(jobs::acquire_job("swapping", "Restore swapping", {{"kind", "restore"}}));
  ASSERT_TRUE(jobs::persist_running_job_now("held", ""));
  appdb::PgConnection locker = appdb::app_db_connect();
  locker.begin();
  ASSERT_EQ(locker.exec("SELECT id FROM operation_jobs WHERE id = $1 FOR UPDATE", {"held"}).rows(), 1);
  auto answered = std::async(std::launch::async, [&] {
    return root.post("/cancel", R"({"job_id": "held"})", "application/json", kJson);
  });
  for (int i = 0; i < 1000 && !jobs::backup_cancel_requested("held"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(jobs::backup_cancel_requested("held"));
  auto passed = std::async(std::launch::async, [] {
    jobs::JobThreadScope scope("swapping");
    return jobs::stop_before_point_of_no_return("The stop came after database shop was replaced.");
  });
  const bool passed_in_time = passed.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(passed_in_time);
  std::future<jobs::StopRequestOutcome> late;
  if (passed_in_time) {
    EXPECT_FALSE(passed.get());
    late = std::async(std::launch::async,
                      [] { return jobs::request_job_cancel(std::vector<std::string>{"swapping"}); });
    EXPECT_EQ(late.wait_for(30s), std::future_status::ready);
  }
  locker.commit();
  if (late.valid()) {
    EXPECT_EQ(late.get().too_late.size(), 1u);
  }
  auto r = answered.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body_of(r)["cancelled"], true);
  const core::json stored = jobs::operation_job_row_to_meta(*jobs::get_operation_job_from_db("held"));
  EXPECT_EQ(stored["phase"], "cancelling");
  EXPECT_EQ(stored["message"], "⛔️ Stop request for job: held");
  jobs::release_job("held", "cancelled");
  jobs::release_job("swapping", "ok");
}

TEST_F(OperationsRoutesTest, CancelRequestFormsTable) {
  Browser root = signed_in("root", "Root#Pass1");
  ASSERT_TRUE(jobs::acquire_job("a"));
  ASSERT_TRUE(jobs::acquire_job("b"));
  struct Case {
    std::string body;
    core::json expected;
  };
  const Case cases[] = {
      {R"({"job_ids": " a , ,b "})",
       {{"ok", true}, {"cancelled", true}, {"all", false}, {"job_ids", {"a", "b"}}, {"message", "⛔️ Stop request for 2 jobs."}}},
      {R"({"job_ids": ["a", 7], "job_id": "a"})",
       {{"ok", true}, {"cancelled", true}, {"all", false}, {"job_ids", {"a", "7"}}, {"message", "⛔️ Stop request for job: a"}}},
      {R"({"job_ids": "a,a"})",
       {{"ok", true}, {"cancelled", true}, {"all", false}, {"job_ids", {"a", "a"}}, {"message", "⛔️ Stop request for 2 jobs."}}},
      {R"({"job_ids": "gone"})",
       {{"ok", false}, {"error", "job_not_found"}, {"message", "No active operations."}}},
      {R"({"job_id": "x", "all": "false"})",
       {{"ok", true}, {"cancelled", true}, {"all", true}, {"job_ids", core::json::array()},
        {"message", "⛔️ Stop request – finishing current operation..."}}},
  };
  for (const auto& c : cases) {
    jobs::detail::reset_cancellation();
    auto r = root.post("/cancel", c.body, "application/json", kJson);
    EXPECT_EQ(body_of(r), c.expected) << c.body;
  }
  EXPECT_EQ((*jobs::active_job("b"))["phase"], "cancelling");

  // A form post naming a job goes back to the page it came from.
  jobs::detail::reset_cancellation();
  const std::string self = "http://127.0.0.1:" + std::to_string(port) + "/operations";
  auto form = root.post_form("/cancel", {{"job_id", "a"}}, {{"Referer", self}});
  EXPECT_EQ(form->status, 302);
  EXPECT_EQ(form->get_header_value("Location"), self);
  auto elsewhere = root.post_form("/cancel", {{"job_id", "a"}}, {{"Referer", "http://evil.example/x"}});
  EXPECT_EQ(elsewhere->get_header_value("Location"), "/dashboard");
  auto not_running = root.post_form("/cancel", {{"job_id", "gone"}});
  EXPECT_EQ(not_running->get_header_value("Location"), "/operations");

  // A body that cannot be read, or a job id that is not a text, stops
  // nothing: the caller is told, and every job runs on.
  jobs::detail::reset_cancellation();
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string json = "application/json";
  const std::string no_ids = "Name the job to stop (job_id), or send all to stop every job.";
  const std::tuple<std::string, std::string, std::string> refused[] = {
      {"hello", json, "The request body is not valid JSON."},
      {R"({"job_id": "a")", json, "The request body is not valid JSON."},
      {deep, json, "The request body is not valid JSON."},
      {"[1]", json, "The request body must be a JSON object."},
      {R"({"job_id": 123})", json, "job_id must be a string"},
      {R"({"job_id": null})", json, "job_id must be a string"},
      {R"({"job_id": " "})", json, "job_id must not be empty"},
      {R"({"job_id": ["a"]})", json, "job_id must be a string"},
      {"job_id=+", "application/x-www-form-urlencoded", "job_id must not be empty"},
      {R"({"job_ids": []})", json, no_ids},
      {R"({"job_ids": " , "})", json, no_ids},
      {R"({"job_ids": [""]})", json, no_ids},
      {R"({"job_ids": 5})", json, no_ids},
      {R"({"job_id": "a"})", "text/plain", "The request body cannot be read."},
      {"job_id=a", "", "The request body cannot be read."},
      {"--x\r\nnothing", "multipart/form-data", "The request body cannot be read."},
      {"--x\r\nnothing", "multipart/form-data; boundary=other", "The request body cannot be read."},
  };
  for (const auto& [body, type, error] : refused) {
    auto r = root.post("/cancel", body, type, kJson);
    EXPECT_EQ(r->status, 400) << body.substr(0, 40);
    EXPECT_EQ(body_of(r), (core::json{{"ok", false}, {"error", error}})) << body.substr(0, 40);
  }
  EXPECT_FALSE(jobs::task_status().flag("cancel_requested"));
  EXPECT_FALSE(jobs::backup_cancel_requested("a"));
  EXPECT_FALSE(jobs::backup_cancel_requested("b"));
}

// A stop that names no job (no body, an empty object, no ids) stops
// everything that runs, and tells when nothing runs.
TEST_F(OperationsRoutesTest, AStopThatNamesNoJobStopsEverything) {
  Browser root = signed_in("root", "Root#Pass1");
  struct Case {
    const char* name;
    std::string body, type;
  };
  const Case cases[] = {
      {"no body", "", ""},
      {"an empty JSON body", "", "application/json"},
      {"a blank JSON body", " \n", "application/json"},
      {"an empty object", "{}", "application/json"},
      {"an empty form", "", "application/x-www-form-urlencoded"},
      {"a form without a job field", "note=1", "application/x-www-form-urlencoded"},
      {"a multipart form without a job field", "--AbC\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n1\r\n--AbC--\r\n",
       "multipart/form-data; boundary=AbC"},
      {"ids with all", R"({"job_ids": [], "all": true})", "application/json"},
  };
  const core::json idle = {{"ok", true}, {"cancelled", false}, {"message", "No active operations."}};
  for (const Case& c : cases) {
    jobs::detail::reset_cancellation();
    auto r = root.post("/cancel", c.body, c.type, kJson);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 200) << c.name;
    EXPECT_EQ(body_of(r), idle) << c.name;
  }

  // Two jobs run, each with its child program: both are stopped.
  ASSERT_TRUE(jobs::acquire_job("a", "Backup a"));
  ASSERT_TRUE(jobs::acquire_job("b", "Backup b"));
  const core::json stopped = {{"ok", true},
                              {"cancelled", true},
                              {"all", true},
                              {"job_ids", core::json::array()},
                              {"message", "⛔️ Stop request – finishing current operation..."}};
  for (const Case& c : cases) {
    jobs::detail::reset_cancellation();
    auto child_a = start({"sleep", "30"});
    auto child_b = start({"sleep", "30"});
    jobs::register_cancelable_proc(child_a, "a");
    jobs::register_cancelable_proc(child_b, "b");
    auto r = root.post("/cancel", c.body, c.type, kJson);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 200) << c.name;
    EXPECT_EQ(body_of(r), stopped) << c.name;
    EXPECT_TRUE(child_a->wait(10s).has_value()) << c.name;
    EXPECT_TRUE(child_b->wait(10s).has_value()) << c.name;
    EXPECT_TRUE(jobs::backup_cancel_requested("a")) << c.name;
    EXPECT_TRUE(jobs::backup_cancel_requested("b")) << c.name;
    jobs::unregister_cancelable_proc(child_a, "a");
    jobs::unregister_cancelable_proc(child_b, "b");
  }
  // A form post from the page goes back to it; one with an empty job
  // field names a job badly and stops nothing.
  jobs::detail::reset_cancellation();
  auto form = root.post_form("/cancel", {{"all", "1"}});
  EXPECT_EQ(form->status, 302);
  EXPECT_TRUE(jobs::backup_cancel_requested("a"));
  jobs::detail::reset_cancellation();
  auto empty_field = root.post_form("/cancel", {{"job_id", ""}});
  EXPECT_EQ(empty_field->status, 302);
  EXPECT_FALSE(jobs::backup_cancel_requested("a"));

  // What cannot be read, or names a job by something not a text, stops
  // nothing.
  for (const std::string& body : {std::string("{"), std::string(R"({"job_id": 7})")}) {
    jobs::detail::reset_cancellation();
    auto r = root.post("/cancel", body, "application/json", kJson);
    EXPECT_EQ(r->status, 400) << body;
    EXPECT_FALSE(jobs::backup_cancel_requested("a")) << body;
    EXPECT_FALSE(jobs::backup_cancel_requested("b")) << body;
  }
  jobs::release_job("a", "cancelled");
  jobs::release_job("b", "cancelled");
}

TEST_F(OperationsRoutesTest, HistoryApiParsesItsArgumentsAndLooksInMemory) {
  Browser dash = signed_in("dash", "Dash#Pass1");
  appdb::app_db_connect().exec(
      "INSERT INTO operation_jobs (id, status, started_at, finished_at) "
      "SELECT 'j-' || g, 'ok', g, 1000 + g FROM generate_series(1, 120) AS g");
  struct Case {
    std::string query;
    long long limit;
    long long offset;
    std::size_t size;
  };
  const Case cases[] = {
      {"", 80, 0, 80}, {"?limit=abc", 80, 0, 80}, {"?limit=0", 0, 0, 100},
      {"?limit=1000", 1000, 0, 120}, {"?limit=-5", -5, 0, 1}, {"?offset=-3&limit=2", 2, -3, 2},
  };
  for (const auto& c : cases) {
    const core::json page = body_of(dash.get("/api/operations/history" + c.query));
    EXPECT_EQ(page["limit"], c.limit) << c.query;
    EXPECT_EQ(page["offset"], c.offset) << c.query;
    EXPECT_EQ(page["jobs"].size(), c.size) << c.query;
  }
  EXPECT_EQ(body_of(dash.get("/api/operations/history?offset=-3&limit=2"))["jobs"][0]["id"], "j-120");

  ASSERT_TRUE(jobs::acquire_job("mem", "In memory"));
  const core::json running = body_of(dash.get("/api/operations/history/mem"));
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["details"], core::json::array());
  auto missing = dash.get("/api/operations/history/nowhere");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(body_of(missing), core::json({{"error", "not_found"}}));
}

// The result rows of a job, stored now or by earlier versions: a database a
// stop ended reads as stopped, never as an error.
TEST_F(OperationsRoutesTest, AStoppedDatabaseReadsAsStoppedInTheJobDetails) {
  Browser root = signed_in("root", "Root#Pass1");
  struct Case {
    core::json record;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {{{"db", "a"}, {"status", "OK"}, {"compression_info", "xz"}}, "OK"},
      {{{"db", "b"}, {"status", "ERROR"}, {"compression_info", "ERROR: disk full"}}, "ERROR"},
      {jobs::cancelled_backup_result("c", 1), "CANCELLED"},
      {{{"db", "d"}, {"status", "ERROR"}, {"compression_info", "CANCELLED"}}, "CANCELLED"},
      {{{"db", "e"}, {"status", "ERROR"}, {"target_db", "e_test"}, {"detail", "CANCELLED"}}, "CANCELLED"},
  };
  core::json stored = core::json::array();
  for (const auto& c : cases) stored.push_back(c.record);
  appdb::app_db_connect().exec(
      "INSERT INTO operation_jobs (id, kind, status, started_at, finished_at, details_json) "
      "VALUES ('stopped-plan', 'plan', 'cancelled', 1, 2, $1)",
      {stored.dump()});
  // The same rows on a job that ended in this process.
  ASSERT_TRUE(jobs::acquire_job("stopped-mem", "Nightly", {{"kind", "plan"}}));
  jobs::set_job_details("stopped-mem", stored);
  jobs::release_job("stopped-mem", "cancelled");
  for (const char* id : {"stopped-plan", "stopped-mem"}) {
    SCOPED_TRACE(id);
    const core::json detail = body_of(root.get(std::string("/api/operations/history/") + id));
    EXPECT_EQ(detail["status"], "cancelled");
    ASSERT_EQ(detail["details"].size(), cases.size()) << detail.dump();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(detail["details"][i]["status"], cases[i].shown) << detail["details"][i].dump();
      if (cases[i].record.contains("compression_info")) {
        EXPECT_EQ(detail["details"][i]["compression_info"], cases[i].record["compression_info"]);
      }
    }
  }
  // The page names the stopped status in its language.
  const std::string page = root.get("/operations")->body;
  EXPECT_NE(page.find(R"("result_status":{"CANCELLED":"Stopped"})"), std::string::npos);
  appdb::app_db_connect().exec("DELETE FROM operation_jobs WHERE id IN ('stopped-plan', 'stopped-mem')");
}

TEST_F(OperationsRoutesTest, TheOperationsPageEmbedsJobListsSafely) {
  Browser planner = signed_in("planner", "Plan#Pass1");
  ASSERT_TRUE(jobs::acquire_job("x", "</script><script>alert(1)</script>"));
  jobs::touch_job("x", {.message = "</script><img src=x onerror=alert(2)>"});
  auto page = planner.get("/operations");
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->body.find("<script>alert(1)"), std::string::npos);
  EXPECT_EQ(page->body.find("<img src=x"), std::string::npos);
  EXPECT_NE(page->body.find("\\u003c/script\\u003e"), std::string::npos);
  EXPECT_NE(page->body.find("/static/js/operations.js"), std::string::npos);
}

// After start-up recovery, a job an earlier process left running is the
// newest finished job of /status, closed as interrupted, though another
// console's jobs ended after its last heartbeat, and the dashboard counts
// it; a job this process registered before recovery ran keeps running.
TEST_F(OperationsRoutesTest, RecoveredJobsHeadTheStatusAnswer) {
  Browser dash = signed_in("dash", "Dash#Pass1");
  const double now = jobs::now_epoch();
  appdb::app_db_connect().exec(
      "INSERT INTO operation_jobs (id, label, status, message, started_at, heartbeat_at, owner_host, owner_process) "
      "VALUES ('earlier', 'Backup shop', 'running', 'Backing up shop', $1, $2, 'other-host', '1-1')",
      {std::to_string(now - 3600), std::to_string(now - 3000)});
  appdb::app_db_connect().exec(
      "INSERT INTO operation_jobs (id, label, status, started_at, finished_at, owner_host, owner_process) "
      "SELECT 'later-' || g, 'Backup cart', 'ok', $1::double precision + g, $1::double precision + 60 * g, "
      "'other-host', '2-1' FROM generate_series(1, 45) AS g",
      {std::to_string(now - 2990)});
  ASSERT_TRUE(jobs::acquire_job("live", "Backup here"));
  jobs::maybe_persist_running_job("live", true);

  jobs::hydrate_recent_jobs_from_db();

  const core::json s = body_of(dash.get("/status"));
  ASSERT_FALSE(s["recent_jobs"].empty());
  const core::json& first = s["recent_jobs"][0];
  EXPECT_EQ(first["id"], "earlier");
  EXPECT_EQ(first["status"], "error");
  EXPECT_EQ(first["phase"], "interrupted");
  EXPECT_EQ(first["message"], "Backing up shop — interrupted (application restarted before the job finished)");
  ASSERT_EQ(s["jobs"].size(), 1u);
  EXPECT_EQ(s["jobs"][0]["id"], "live");
  EXPECT_EQ(s["jobs"][0]["status"], "running");
  const core::json score = dashboard::build_dashboard_recovery_score(core::json::array(), {}, {});
  std::string errors;
  for (const auto& c : score["components"])
    if (c["id"] == "jobs") errors = c["detail"].get<std::string>();
  EXPECT_EQ(errors, "errors=1");
}

// A running row no job here holds shows on /status as the row tells it: the
// job of a console that ended (here one in another container of this host
// name, killed ten minutes ago) until the sweep closes it, and another
// console's live job, each to those with a right to it. Once the sweep has
// closed the first, it is among the recent jobs instead.
TEST_F(OperationsRoutesTest, RunningRowsOfOtherProcessesShowAsTheyTellUntilTheSweepClosesThem) {
  Browser root = signed_in("root", "Root#Pass1");
  Browser limited = signed_in("limited", "Limit#Pass1");
  const double now = jobs::now_epoch();
  appdb::app_db_connect().exec(
      "INSERT INTO operation_jobs (id, label, kind, status, message, started_at, heartbeat_at, elapsed_sec, "
      "owner_host, owner_process, scope_json, started_by) VALUES "
      "('killed-PGSECRET', 'Upload shop', 'upload', 'running', 'Importing shop', $1, $2, 300, $3, "
      "'999999999-1-17', $4, 'root'), "
      "('other-MARIAOK', 'Backup cart', 'backup', 'running', 'Dumping cart', $1, $5, 895, 'other-host', '1-1', $6, "
      "'root')",
      {std::to_string(now - 900), std::to_string(now - 600), jobs::process_host(),
       jobs::job_scope(1, {"shop"}).dump(), std::to_string(now - 5), jobs::job_scope(2, {"cart"}).dump()});
  start_job("here", 2, "cart", "root");

  const auto ids = [](const core::json& list) {
    std::vector<std::string> out;
    for (const auto& j : list) out.push_back(j["id"]);
    return out;
  };
  core::json s = body_of(root.get("/status"));
  EXPECT_EQ(ids(s["jobs"]), (std::vector<std::string>{"here", "killed-PGSECRET", "other-MARIAOK"}));
  const core::json& killed = s["jobs"][1];
  EXPECT_EQ(killed["message"], "Importing shop");
  EXPECT_EQ(killed["status"], "running");
  EXPECT_EQ(killed["elapsed_sec"], 300);
  EXPECT_EQ(killed["elsewhere"], true);
  EXPECT_FALSE(s["jobs"][0].contains("elsewhere"));
  EXPECT_EQ(ids(body_of(limited.get("/status"))["jobs"]), (std::vector<std::string>{"here", "other-MARIAOK"}));
  const auto page = root.get("/operations");
  EXPECT_NE(page->body.find("killed-PGSECRET"), std::string::npos);

  // The periodic sweep closes the killed job's row: it leaves the running
  // list and heads the recent jobs.
  EXPECT_EQ(jobs::finalize_stale_running_operation_jobs(), 1);
  s = body_of(root.get("/status"));
  EXPECT_EQ(ids(s["jobs"]), (std::vector<std::string>{"here", "other-MARIAOK"}));
  ASSERT_FALSE(s["recent_jobs"].empty());
  EXPECT_EQ(s["recent_jobs"][0]["id"], "killed-PGSECRET");
  EXPECT_EQ(s["recent_jobs"][0]["status"], "error");
  EXPECT_EQ(s["recent_jobs"][0]["phase"], "interrupted");
  EXPECT_EQ(s["recent_jobs"][0]["elapsed_sec"], 300);
  EXPECT_EQ(ids(body_of(limited.get("/status"))["recent_jobs"]), std::vector<std::string>{});
}

// Stop buttons are offered to those who may stop; a watcher gets the lists
// without them.
TEST_F(OperationsRoutesTest, StopButtonsOnlyForThoseWhoMayStop) {
  struct Case {
    const char* user;
    const char* password;
    bool can_stop;
  };
  const Case cases[] = {
      {"dash", "Dash#Pass1", false},
      {"planner", "Plan#Pass1", true},
      {"root", "Root#Pass1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    Browser b = signed_in(c.user, c.password);
    auto page = b.get("/operations");
    ASSERT_EQ(page->status, 200);
    EXPECT_EQ(page->body.find("id=\"opsStopAll\"") != std::string::npos, c.can_stop);
    EXPECT_NE(page->body.find(c.can_stop ? "data-can-stop=\"1\"" : "data-can-stop=\"\""), std::string::npos);
  }
}

TEST_F(OperationsRoutesTest, AHistoryLineWithCommasAndQuotesIsOneRow) {
  Browser root = signed_in("root", "Root#Pass1");
  jobs::log_history("Backup", "a,b", "x\"y.ozk", "OK", "admin");
  auto page = root.get("/history_html");
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<span id=\"historyCount\">1</span>"), std::string::npos) << page->body.substr(0, 3000);
  EXPECT_NE(page->body.find("<td>a,b</td>"), std::string::npos);
  EXPECT_NE(page->body.find("x&quot;y.ozk"), std::string::npos);
}

// A history file that is there but cannot be read (here a folder in its
// place) is told as such by both pages, for every reader, with the reason.
TEST_F(OperationsRoutesTest, TheHistoryPagesSayWhenTheHistoryFileCannotBeRead) {
  const fs::path file = config::log_dir() / "history.csv";
  const fs::path kept = base / "history.kept";
  fs::rename(file, kept);
  fs::create_directory(file);
  Browser root = signed_in("root", "Root#Pass1");
  Browser limited = signed_in("shop1", "Shop#Pass1");
  for (Browser* who : {&root, &limited}) {
    for (const char* path : {"/history", "/history_html"}) {
      SCOPED_TRACE(path);
      const auto r = who->get(path);
      EXPECT_EQ(r->status, 500);
      EXPECT_EQ(r->body, "The history file cannot be read: history.csv: Is a directory");
    }
  }
  fs::remove(file);
  fs::rename(kept, file);
  EXPECT_EQ(root.get("/history_html")->status, 200);
}

// A user limited to server 2 stops only the jobs within their rights and
// their own; another server's job is answered as one that does not run, and
// keeps running (its child too).
TEST_F(OperationsRoutesTest, ALimitedUserStopsOnlyJobsWithinTheirRights) {
  Browser limited = signed_in("limited", "Limit#Pass1");
  start_job("admin-pg", 1, "shop", "root");
  start_job("maria", 2, "cart", "root");
  start_job("mine", 1, "shop", "limited");
  auto child = start({"sleep", "30"});
  jobs::register_cancelable_proc(child, "admin-pg");

  for (const char* body : {R"({"job_id": "admin-pg"})", R"({"job_ids": ["admin-pg", "gone"]})"}) {
    auto refused = limited.post("/cancel", body, "application/json", kJson);
    EXPECT_EQ(refused->status, 404) << body;
    EXPECT_EQ(body_of(refused)["error"], "job_not_found") << body;
  }
  EXPECT_FALSE(jobs::backup_cancel_requested("admin-pg"));
  EXPECT_EQ((*jobs::active_job("admin-pg"))["phase"], "");

  auto all = limited.post("/cancel", R"({"all": true})", "application/json", kJson);
  ASSERT_EQ(all->status, 200);
  const core::json answer = body_of(all);
  EXPECT_EQ(answer["cancelled"], true);
  EXPECT_EQ(answer["cancelled_count"], 2);
  EXPECT_TRUE(jobs::backup_cancel_requested("maria"));
  EXPECT_TRUE(jobs::backup_cancel_requested("mine"));
  EXPECT_FALSE(jobs::backup_cancel_requested("admin-pg"));
  EXPECT_FALSE(jobs::backup_cancel_requested("anything"));  // no global stop
  EXPECT_FALSE(child->wait(300ms).has_value());
  jobs::unregister_cancelable_proc(child, "admin-pg");
  child->kill();

  jobs::release_job("maria", "cancelled");
  jobs::release_job("mine", "cancelled");
  jobs::release_job("admin-pg", "ok");
  EXPECT_EQ(jobs::recent_jobs().front()["status"], "ok");

  // With nothing of theirs running, a stop-all stops nothing and says so.
  start_job("admin-pg-2", 1, "shop", "root");
  const core::json none = body_of(limited.post("/cancel", R"({"all": true})", "application/json", kJson));
  EXPECT_EQ(none["cancelled"], false);
  EXPECT_EQ(none["cancelled_count"], 0);
  EXPECT_FALSE(jobs::backup_cancel_requested("admin-pg-2"));
}

// A limited user's monitor follows that user's own run to its end: once no
// run of theirs goes on, the status tells how the newest one they may see
// ended (its final message, its log, whether it failed), never "No active
// operations." and never another server's run that ended after it.
TEST_F(OperationsRoutesTest, ALimitedUsersStatusTellsTheEndOfTheirOwnRun) {
  Browser shop1 = signed_in("shop1", "Shop#Pass1");
  EXPECT_EQ(body_of(shop1.get("/status"))["running"], false);
  start_job("shop-done", 1, "shop", "shop1");
  jobs::touch_job("shop-done", {.message = "📦 Backing up shop", .progress = 40, .log_line = "shop: dumping"});
  core::json s = body_of(shop1.get("/status"));
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["message"], "📦 Backing up shop");
  jobs::touch_job("shop-done", {.message = "✅ Backup finished: shop", .log_line = "shop: stored"});
  jobs::release_job("shop-done", "ok");
  // Another server's run that ends after it is not theirs to see.
  start_job("PGSECRET-after", 2, "cart", "root");
  jobs::touch_job("PGSECRET-after", {.message = "PGSECRET ended"});
  jobs::release_job("PGSECRET-after", "ok");
  jobs::task_status().update({{"message", "PGSECRET shared"}, {"running", false}});

  struct Case {
    const char* id;
    const char* status;
    const char* message;
    bool error;
  };
  for (const Case& c : {Case{"", "ok", "✅ Backup finished: shop", false},
                        Case{"shop-failed", "error", "❌ Backup failed: shop", true},
                        Case{"shop-stopped", "cancelled", "⛔️ Stopped: shop", true}}) {
    SCOPED_TRACE(c.status);
    if (*c.id) {
      start_job(c.id, 1, "shop", "shop1");
      jobs::touch_job(c.id, {.message = c.message});
      jobs::release_job(c.id, c.status);
    }
    auto r = shop1.get("/status");
    EXPECT_EQ(r->body.find("PGSECRET"), std::string::npos) << r->body;
    s = body_of(r);
    EXPECT_EQ(s["running"], false);
    EXPECT_EQ(s["message"], c.message);
    EXPECT_EQ(s["error"], c.error);
    ASSERT_TRUE(s["log"].is_array() && !s["log"].empty()) << s.dump();
    EXPECT_EQ(s["log"].back(), c.message);
    EXPECT_EQ(s["cancel_requested"], false);
  }
  EXPECT_EQ(body_of(shop1.get("/status"))["progress"], 0);
  // Those who see every job read the shared record as it is.
  Browser root = signed_in("root", "Root#Pass1");
  EXPECT_EQ(body_of(root.get("/status"))["message"], "PGSECRET shared");
}

// The backup page offers the roles controls only to those the roles routes
// serve: a user narrowed to some databases gets none, and the page's script
// asks nothing of those routes for them.
TEST_F(OperationsRoutesTest, TheBackupPageShowsRolesControlsOnlyToThoseWhoMayUseThem) {
  struct Case {
    const char* user;
    const char* password;
    bool roles;
  };
  for (const Case& c : {Case{"root", "Root#Pass1", true}, Case{"limited", "Limit#Pass1", true},
                        Case{"shop1", "Shop#Pass1", false}, Case{"anyshop", "Shop#Pass1", false}}) {
    SCOPED_TRACE(c.user);
    Browser b = signed_in(c.user, c.password);
    auto page = b.get("/multi_ui");
    ASSERT_EQ(page->status, 200);
    for (const char* id : {"id=\"muRolesCard\"", "id=\"muDumpRoles\"", "id=\"muRestoreRoles\"", "id=\"muCopyRoles\"",
                           "id=\"muRoles\"", "id=\"muMigRoles\""})
      EXPECT_EQ(page->body.find(id) != std::string::npos, c.roles) << id;
    EXPECT_NE(page->body.find(c.roles ? "\"can_roles\":true" : "\"can_roles\":false"), std::string::npos);
    // The list the page would ask for answers as the page expects.
    EXPECT_EQ(b.get("/api/list_role_dumps")->status == 403, !c.roles);
  }
}

// Every listing of jobs and backups shows the limited user nothing of server
// 1 (all marked PGSECRET), while the administrator sees it.
TEST_F(OperationsRoutesTest, ListingsShowALimitedUserOnlyTheirServers) {
  Browser root = signed_in("root", "Root#Pass1");
  Browser limited = signed_in("limited", "Limit#Pass1");
  start_job("PGSECRET-done", 1, "shop", "root");
  jobs::touch_job("PGSECRET-done", {.log_line = "PGSECRET dumping"});
  jobs::release_job("PGSECRET-done", "ok");
  start_job("MARIAOK-done", 2, "cart", "root");
  jobs::release_job("MARIAOK-done", "ok");
  appdb::app_db_connect().exec(
      "INSERT INTO operation_jobs (id, label, status, started_at, finished_at) "
      "VALUES ('legacy-PGSECRET', 'old row', 'ok', 1, 2)");
  start_job("PGSECRET-run", 1, "shop", "root");
  start_job("MARIAOK-run", 2, "cart", "root");
  jobs::touch_job("MARIAOK-run", {.message = "MARIAOK working", .log_line = "MARIAOK line"});
  jobs::task_status().update({{"message", "PGSECRET message"}, {"current_db", "PGSECRET"}});
  jobs::task_status().append_log("PGSECRET log line");
  jobs::log_history("Backup", "shop", "shop_PGSECRET.ozk", "OK", "root");
  jobs::log_history("Backup", "cart", "cart_MARIAOK.ozk", "OK", "limited");
  const fs::path backups = appdb::opt("backup_dir").value_or(config::get("BACKUP_DIR"));
  for (const auto& [folder, file] : {std::pair{"server_1_pg/shop", "shop_2026-01-01_PGSECRET.ozk"},
                                     std::pair{"server_2_maria/cart", "cart_2026-01-01_MARIAOK.ozk"},
                                     std::pair{"legacy/shop", "shop_2026-01-01_PGSECRET.ozk"}}) {
    fs::create_directories(backups / folder);
    std::ofstream(backups / folder / file) << "x";
  }

  struct Case {
    std::string path;
    int limited_status;
    bool limited_sees_maria;
    bool admin_sees_pg = true;
  };
  const Case cases[] = {
      {"/status", 200, true},
      {"/operations", 200, true},
      {"/api/operations/history", 200, true},
      {"/api/operations/history/PGSECRET-done", 404, false},
      {"/api/operations/history/PGSECRET-run", 404, false},
      {"/api/operations/history/legacy-PGSECRET", 404, false},
      {"/api/operations/history/MARIAOK-done", 200, true, false},
      {"/history_html", 200, true},
      {"/history", 200, true},
      {"/export_backups/csv", 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto admin = root.get(c.path);
    ASSERT_EQ(admin->status, 200);
    EXPECT_EQ(admin->body.find("PGSECRET") != std::string::npos, c.admin_sees_pg);
    auto mine = limited.get(c.path);
    EXPECT_EQ(mine->status, c.limited_status);
    EXPECT_EQ(mine->body.find("PGSECRET"), std::string::npos) << mine->body.substr(0, 2000);
    EXPECT_EQ(mine->body.find("MARIAOK") != std::string::npos, c.limited_sees_maria);
  }
  // The shared status tells the limited user their own job's story.
  const core::json status = body_of(limited.get("/status"));
  EXPECT_EQ(status["message"], "MARIAOK working");
  EXPECT_EQ(status["log"], core::json::array({"MARIAOK line"}));
  EXPECT_EQ(status["active_jobs_count"], 1);
  // The PDF summary of the backups is drawn from the same filtered list.
  EXPECT_EQ(limited.get("/export_backups/pdf")->status, 200);
}

// A history line names no server: only a right to the database on every
// server shows another user's line of it, a right on one server does not.
TEST_F(OperationsRoutesTest, HistoryLinesWithoutAServerNeedARightOnEveryServer) {
  jobs::log_history("Backup", "shop", "shop_ROOTLINE.ozk", "OK", "root");
  jobs::log_history("Backup", "shop", "shop_SHOP1LINE.ozk", "OK", "shop1");
  jobs::log_history("Backup", "shop", "=HYPERLINK(\"http://evil.test\")", "OK", "shop1");
  struct Case {
    const char* user;
    bool sees_root_line;
  };
  for (const Case& c : {Case{"shop1", false}, Case{"anyshop", true}}) {
    SCOPED_TRACE(c.user);
    Browser who = signed_in(c.user, "Shop#Pass1");
    const auto r = who.get("/history");
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->body.find("ROOTLINE") != std::string::npos, c.sees_root_line) << r->body;
    EXPECT_NE(r->body.find("SHOP1LINE"), std::string::npos) << r->body;
    // A limited user's lines are guarded as the whole file is.
    EXPECT_NE(r->body.find(",\"'=HYPERLINK(\"\"http://evil.test\"\")\","), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find(",\"=HYPERLINK"), std::string::npos) << r->body;
  }
}

}  // namespace
}  // namespace quorvane::web::operations
