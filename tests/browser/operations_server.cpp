// A console for the operations monitor's browser test: the real web layer
// and operations views on a free port, against a fresh database on the test
// PostgreSQL, with one running job ("Backup shop") that owns a real child
// process and stops itself when asked to.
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

    web::ensure_sessions_schema();
    web::auth::add_user("admin", "Ops#Admin1", "admin", nlohmann::ordered_json::object());
    console.serve([](web::Router& router) { web::operations::register_routes(router); },
                  "\nCHILD " + std::to_string(child->pid()), [&] {
                    quit = true;
                    worker.join();
                  });
    child->kill();
  });
}
