// The web application: its one-time load sequence and its mounting on the
// HTTP server.
//
// load_application() runs once, on the launcher's thread, before the server
// exists: configuration, log/report/staging folders, logging and the start
// records, the installation key, the application database and its schema
// (when the server answers), the session secret, the hooks and the whole
// route table, the background start-up thread, and (unless
// QUORV_SKIP_BACKGROUND is exactly "1") the plan scheduler and the chart
// cache. install() then mounts the application on the launcher's server.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace quorvane::web {

class Router;
class HttpServer;

// The whole load sequence. Throws on a start failure (the program must not
// start): the error is the one the failing step raised.
void load_application();

// Mounts the application on `server`: every request goes through the
// application's router.
void install(HttpServer& server);

// The application's router (complete after load_application).
Router& app_router();

// Registration in the order of the load sequence: the setup hook and the
// first rules; then everything else: "/cleanup_repository/<int:repo_id>",
// `install_page_context` (the template-context hook; may be empty), the
// rules up to "/favicon.ico", the status-500 handler, the last rules, the
// static rule and the feature views.
void register_early_routes(Router& router);
void register_remaining_routes(Router& router, const std::function<void()>& install_page_context = {});

// The background start-up work: database, schema, runtime settings, archive
// key, job reload, report retention, staging clean-up. Never throws.
void run_application_startup();

// Hands the restore, date restore, roles dump and same-server rule to the
// operation routes (done by register_remaining_routes; tests that build
// their own router call it).
void connect_operation_pipelines();

// Waits at most `limit` for a running start-up work to end; true when none
// runs (any more). For an orderly process end (and tests): a process that
// exits while the work runs may tear down what the work still uses.
bool wait_for_startup_work(std::chrono::milliseconds limit);

namespace detail {
// The session secret: QUORV_SECRET_KEY, else the stored setting, else a new
// one stored only where none is stored yet and then read back, so that
// consoles starting together all use the one that went in. Without a
// configured application database (the setup wizard) a new secret serves
// this process only (warned). Empty when the store cannot be read or
// written: the error is logged and the console serves no sign-in.
// Never logs the value.
std::string choose_session_secret();
// Creates history.csv with its heading line when missing. Throws on failure.
void ensure_history_file(const std::string& path);
// True unless QUORV_SKIP_BACKGROUND holds exactly "1" (nullptr: unset).
bool background_services_enabled(const char* skip_value);
// True when retention should run for this setting value.
bool retention_configured(const std::string& value);
}  // namespace detail

}  // namespace quorvane::web
