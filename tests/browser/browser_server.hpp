// What every small console of the browser tests shares: a scratch program
// folder (templates and static files linked from the sources) and an
// application database of its own on the test PostgreSQL, the routes every
// page needs, "PORT <port>" on standard output once it serves, and an end on
// SIGTERM or SIGINT that drops the database and removes the folder.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "appdb/pg.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/http.hpp"
#include "web/http_server.hpp"
#include "web/route_table.hpp"

namespace qv_browser {

namespace fs = std::filesystem;

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class BrowserConsole {
 public:
  // `tag` names the folder (qv-<tag>-browser-…) and the database
  // (qv_<tag>_browser_…); the database is made at once.
  explicit BrowserConsole(const std::string& tag)
      : base_(fs::temp_directory_path() /
              ("qv-" + tag + "-browser-" + quorvane::core::hex_encode(quorvane::core::random_bytes(4)))),
        db_name_("qv_" + tag + "_browser_" + quorvane::core::hex_encode(quorvane::core::random_bytes(5))) {
    namespace config = quorvane::config;
    const fs::path source = env("QV_SOURCE_DIR");
    fs::create_directories(base_ / "logs");
    fs::create_directory_symlink(source / "templates", base_ / "templates");
    fs::create_directory_symlink(source / "static", base_ / "static");
    setenv("QUORV_BASE_DIR", base_.c_str(), 1);
    setenv("QUORV_IGNORE_CONFIG_LOCAL", "1", 1);
    // Before any thread starts, so that only sigwait takes them.
    sigemptyset(&stop_signals_);
    sigaddset(&stop_signals_, SIGTERM);
    sigaddset(&stop_signals_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals_, nullptr);

    config::load_configuration();
    config::set("SERVER", env("QUORV_TEST_PG_HOST"));
    config::set("PG_PORT", env("QUORV_TEST_PG_PORT"));
    config::set("PG_ADMIN_USER", env("QUORV_TEST_PG_USER").empty() ? "postgres" : env("QUORV_TEST_PG_USER"));
    config::set("PGPASSWORD", env("QUORV_TEST_PG_PASSWORD"));
    {
      auto maint = quorvane::appdb::app_server_maintenance_connect(5);
      maint.exec("CREATE DATABASE " + maint.quote_identifier(db_name_));
    }
    config::set("DB_NAME", db_name_);
  }
  BrowserConsole(const BrowserConsole&) = delete;
  BrowserConsole& operator=(const BrowserConsole&) = delete;
  ~BrowserConsole() {
    try {
      auto maint = quorvane::appdb::app_server_maintenance_connect(5);
      maint.exec("DROP DATABASE IF EXISTS " + maint.quote_identifier(db_name_) + " WITH (FORCE)");
    } catch (const std::exception&) {
      // the test server may be gone already
    }
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  const fs::path& base() const { return base_; }

  // Serves the shared routes and those `add_pages` adds until a stop
  // signal; `port_line` follows "PORT <port>" on standard output;
  // `before_stop` runs once the signal came, before the server stops.
  void serve(const std::function<void(quorvane::web::Router&)>& add_pages, const std::string& port_line = "",
             const std::function<void()>& before_stop = {}) {
    namespace web = quorvane::web;
    web::Router router;
    web::add_route_table(router, 0, web::route_table().size());
    web::add_static_route(router);
    web::auth::register_routes(router);
    add_pages(router);
    web::set_current_router(&router);
    web::auth::install_nav_context();

    web::HttpServer server(web::ServerOptions{});
    server.mount(router, env("QV_SECRET"));
    const int port = server.listen();
    std::thread listener([&] { server.run(); });
    std::cout << "PORT " << port << port_line << std::endl;
    int sig = 0;
    sigwait(&stop_signals_, &sig);
    if (before_stop) before_stop();
    server.stop();
    listener.join();
  }

 private:
  fs::path base_;
  std::string db_name_;
  sigset_t stop_signals_{};
};

// Runs one small console: 0 when it ended on its stop signal, 1 (the error
// on standard error, after `program`) when it could not be set up or serve.
inline int run_console(const char* program, const std::string& tag,
                       const std::function<void(BrowserConsole&)>& body) {
  try {
    BrowserConsole console(tag);
    body(console);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << program << ": " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace qv_browser
