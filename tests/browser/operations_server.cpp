// A console for the operations monitor's browser test: the real web layer
// and operations views on a free port, against a fresh database on the test
// PostgreSQL, with one running job ("Backup shop") that owns a real child
// process and stops itself when asked to, and one run of a backup plan
// ("Local PG", on the server of that name) whose second database is under
// way until the plan is stopped.
//
// Prints "PORT <port>" and "CHILD <pid>" on standard output once it serves;
// ends on SIGTERM or SIGINT, dropping its database.
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "appdb/pg.hpp"
#include "appdb/schema.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/process.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"
#include "jobs/task_status.hpp"
#include "plans/plan_run.hpp"
#include "plans/plan_start.hpp"
#include "plans/plan_steps.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/http.hpp"
#include "web/session.hpp"
#include "web/http_server.hpp"
#include "web/operations/operations_views.hpp"
#include "web/route_table.hpp"

#include "browser_server.hpp"

namespace fs = std::filesystem;
using namespace quorvane;
using namespace std::chrono_literals;

namespace {

constexpr const char* kJobId = "browser-demo";

// The job's worker: reports progress until a stop request reaches it, then
// waits for its child to end and releases the job as cancelled.
void run_job(std::shared_ptr<core::Process> child, std::atomic<bool>& quit) {
  try {
    for (int step = 1; !quit; ++step) {
      if (jobs::backup_cancel_requested(kJobId)) {
        child->wait(5s);
        jobs::unregister_cancelable_proc(child, kJobId);
        jobs::mark_cancelled_ui();
        jobs::release_job(kJobId, "cancelled");
        return;
      }
      if (step % 5 == 0) {
        const long long progress = std::min(95, step / 5);
        jobs::touch_job(kJobId, {.message = "Backing up shop", .progress = progress, .phase = std::string("dump"),
                                 .current_item = std::string("shop </script><b>x</b>"),
                                 .log_line = "dump step " + std::to_string(step / 5)});
      }
      std::this_thread::sleep_for(100ms);
    }
  } catch (const std::exception& e) {
    std::cerr << "job worker: " << e.what() << std::endl;
  }
}

constexpr const char* kPlanJobId = "plan-5-browser";
std::atomic<bool> g_quit{false};

// The plan's steps: "orders" is backed up at once; the dump of "bigdemo"
// goes on until the run is stopped, then answers what a stopped dump
// answers. Reports, notices and roles go nowhere.
plans::PlanRunServices plan_services() {
  plans::PlanRunServices s = plans::detail::default_step_services();
  s.run_backup = [](const plans::BackupRequest& r) -> core::json {
    if (r.db != "bigdemo")
      return {{"db", r.db},          {"file", r.db + "_2026-12-28.ozk"}, {"size_kb", 12},
              {"status", "OK"},      {"compression_info", "xz 40%"},     {"server_id", r.server_id.value_or(0)},
              {"repository_id", 1}};
    if (r.progress_callback) r.progress_callback(10, "bigdemo 10%");
    while (!jobs::backup_cancel_requested(r.job_id) && !g_quit) std::this_thread::sleep_for(50ms);
    return jobs::cancelled_backup_result(r.db, r.server_id, 1);
  };
  s.finalize_backup_batch_report = [](const core::json&, const std::string&, const core::json&) {};
  s.get_report_language = [] { return std::string("en"); };
  s.send_gotify_notification = [](const std::string&, const std::string&, const core::json&) { return true; };
  s.send_webhook_alert = [](const std::string&, const std::string&, const std::vector<core::json>&) { return true; };
  s.get_server_credentials = [](long long) -> std::optional<db_engines::ServerCredentials> {
    db_engines::ServerCredentials c;
    c.engine = "postgres";
    return c;
  };
  s.get_server_name = [](long long) { return std::optional<std::string>("Local PG"); };
  s.get_repository_name = [](plans::RepoId) { return std::optional<std::string>("Local"); };
  s.refresh_caches = [] {};
  s.max_concurrent_jobs = [] { return 4; };
  s.stamp_last_run = [](int) {};
  s.clear_plan_delay = std::chrono::milliseconds(0);
  return s;
}

}  // namespace

int main() {
  return qv_browser::run_console("operations_server", "ops", [](qv_browser::BrowserConsole& console) {
    appdb::create_tables_if_not_exists();
    appdb::ensure_users_columns();
    jobs::ensure_operation_jobs_schema();

    core::ProcessOptions options;
    options.argv = {"sleep", "300"};
    options.stdout_to = core::Redirect::null();
    options.stderr_to = core::Redirect::null();
    auto child = std::make_shared<core::Process>(options);
    if (!jobs::acquire_job(kJobId, "Backup shop", {{"kind", "backup"}})) throw std::runtime_error("no job slot");
    jobs::touch_job(kJobId, {.server_name = std::string("Main server")});
    jobs::register_cancelable_proc(child, kJobId);
    std::atomic<bool> quit{false};
    std::thread worker([&] { run_job(child, quit); });

    plans::PlanRunContext plan;
    plan.plan_id = 5;
    plan.plan_name = "Local PG";
    plan.user = "admin";
    plan.job_id = kPlanJobId;
    plan.db_pairs = {{1, "orders"}, {1, "bigdemo"}};
    plan.repositories_for_plan = {1};
    plan.server_id = 1;
    plan.send_email_report = false;
    if (!jobs::acquire_job(kPlanJobId, plan.plan_name,
                           {{"kind", "plan"}, {"plan_id", 5}, {"phase", "starting"}, {"total", 2}, {"done", 0}}))
      throw std::runtime_error("no job slot for the plan");
    jobs::touch_job(kPlanJobId, {.server_name = std::string("Local PG")});
    plans::add_running_plan(plan.plan_id);
    std::thread plan_worker([plan] { plans::run_plan(plan, plan_services()); });

    web::ensure_sessions_schema();
    web::auth::add_user("admin", "Ops#Admin1", "admin", nlohmann::ordered_json::object());
    console.serve([](web::Router& router) { web::operations::register_routes(router); },
                  "\nCHILD " + std::to_string(child->pid()), [&] {
                    quit = true;
                    g_quit = true;
                    worker.join();
                    plan_worker.join();
                    plans::wait_for_plan_cleanups();
                  });
    child->kill();
  });
}
