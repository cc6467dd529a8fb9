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

namespace fs = std::filesystem;
using namespace quorvane;
using namespace std::chrono_literals;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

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
  const std::string source = env("QV_SOURCE_DIR");
  const fs::path base = fs::temp_directory_path() / ("qv-ops-browser-" + core::hex_encode(core::random_bytes(4)));
  fs::create_directories(base / "logs");
  fs::create_directory_symlink(fs::path(source) / "templates", base / "templates");
  fs::create_directory_symlink(fs::path(source) / "static", base / "static");
  setenv("QUORV_BASE_DIR", base.c_str(), 1);
  setenv("QUORV_IGNORE_CONFIG_LOCAL", "1", 1);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  config::load_configuration();
  config::set("SERVER", env("QUORV_TEST_PG_HOST"));
  config::set("PG_PORT", env("QUORV_TEST_PG_PORT"));
  config::set("PG_ADMIN_USER", env("QUORV_TEST_PG_USER").empty() ? "postgres" : env("QUORV_TEST_PG_USER"));
  config::set("PGPASSWORD", env("QUORV_TEST_PG_PASSWORD"));
  const std::string db_name = "qv_ops_browser_" + core::hex_encode(core::random_bytes(5));
  {
    auto maint = appdb::app_server_maintenance_connect(5);
    maint.exec("CREATE DATABASE " + maint.quote_identifier(db_name));
  }
  config::set("DB_NAME", db_name);
  int rc = 0;
  try {
    appdb::create_tables_if_not_exists();
    appdb::ensure_users_columns();
    jobs::ensure_operation_jobs_schema();

    web::Router router;
    web::add_route_table(router, 0, web::route_table().size());
    web::add_static_route(router);
    web::auth::register_routes(router);
    web::operations::register_routes(router);
    web::set_current_router(&router);
    web::auth::install_nav_context();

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
    web::HttpServer server(web::ServerOptions{});
    server.mount(router, env("QV_SECRET"));
    const int port = server.listen();
    std::thread listener([&] { server.run(); });
    std::cout << "PORT " << port << "\nCHILD " << child->pid() << std::endl;

    int sig = 0;
    sigwait(&stop_signals, &sig);
    quit = true;
    worker.join();
    server.stop();
    listener.join();
    child->kill();
  } catch (const std::exception& e) {
    std::cerr << "operations_server: " << e.what() << std::endl;
    rc = 1;
  }
  try {
    auto maint = appdb::app_server_maintenance_connect(5);
    maint.exec("DROP DATABASE IF EXISTS " + maint.quote_identifier(db_name) + " WITH (FORCE)");
  } catch (const std::exception&) {
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return rc;
}
