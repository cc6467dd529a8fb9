// A console for the dashboard's browser test: the real web layer with the
// dashboard views on a free port, against a fresh database on the test
// PostgreSQL, with one registered server (its listing answers "shop" and
// "crm"), one local repository and a chart cache holding a sharp size drop
// for "shop" and a stale backup for "crm", dated from today.
//
// Prints "PORT <port>" on standard output once it serves; ends on SIGTERM or
// SIGINT, dropping its database and folders.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include <date/date.h>

#include "appdb/installation_key.hpp"
#include "appdb/key_store.hpp"
#include "appdb/pg.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "pipelines/catalogue.hpp"
#include "reports/report_schema.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/dashboard/dashboard_pages.hpp"
#include "web/general/general_pages.hpp"
#include "web/http.hpp"
#include "web/http_server.hpp"
#include "web/route_table.hpp"
#include "web/session.hpp"

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string day(int days_ago) {
  return date::format("%F", date::floor<date::days>(std::chrono::system_clock::now()) - date::days{days_ago});
}

}  // namespace

int main() {
  const std::string source = env("QV_SOURCE_DIR");
  const fs::path base = fs::temp_directory_path() / ("qv-dash-browser-" + core::hex_encode(core::random_bytes(4)));
  fs::create_directories(base / "logs");
  fs::create_directories(base / "repo");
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
  config::set("BACKUP_DIR", (base / "repo").string());
  const std::string db_name = "qv_dash_browser_" + core::hex_encode(core::random_bytes(5));
  {
    auto maint = appdb::app_server_maintenance_connect(5);
    maint.exec("CREATE DATABASE " + maint.quote_identifier(db_name));
  }
  config::set("DB_NAME", db_name);
  appdb::detail::set_installation_key_for_tests(appdb::generate_master_encryption_key());
  int rc = 0;
  try {
    appdb::create_tables_if_not_exists();
    appdb::ensure_users_columns();
    appdb::ensure_db_servers_columns();
    appdb::ensure_repositories_columns();
    appdb::ensure_backup_plans_columns();
    reports::ensure_reports_schema();
    pipelines::set_database_lister([](const db_engines::ServerCredentials&) {
      return std::vector<std::string>{"shop", "crm"};
    });
    {
      auto conn = appdb::app_db_connect(5);
      conn.exec("INSERT INTO db_servers (id, name, engine, host, port, username) VALUES (1, 'alpha', 'postgres', $1, $2, 'postgres')",
                {env("QUORV_TEST_PG_HOST"), std::stoi(env("QUORV_TEST_PG_PORT"))});
      conn.exec("INSERT INTO repositories (id, name, path, storage_type) VALUES (1, 'local', $1, 'filesystem')",
                {(base / "repo").string()});
      const core::json shop = core::json::array(
          {{{"date", day(2)}, {"size_kb", 1000}, {"duration_sec", 12.0}},
           {{"date", day(1)}, {"size_kb", 950}, {"duration_sec", 11.5}},
           {{"date", day(0)}, {"size_kb", 300}, {"duration_sec", 4.0}, {"anomaly", true}, {"anomaly_reason", "drop"},
            {"drop_percent", 68.4}}});
      const core::json crm = core::json::array({{{"date", day(10)}, {"size_kb", 640}, {"duration_sec", nullptr}},
                                                {{"date", day(9)}, {"size_kb", 650}, {"duration_sec", nullptr}}});
      conn.exec("INSERT INTO chart_cache (database_name, server_id, repository_id, chart_data) VALUES "
                "('shop', 1, 1, $1::jsonb), ('crm', 1, 1, $2::jsonb)",
                {shop.dump(), crm.dump()});
    }
    appdb::set_setting("app", "active_repository_id", std::string_view("1"));

    web::Router router;
    web::add_route_table(router, 0, web::route_table().size());
    web::add_static_route(router);
    web::auth::register_routes(router);
    web::general::register_routes(router);
    web::dashboard_pages::register_routes(router);
    web::set_current_router(&router);
    web::auth::install_nav_context();

    web::ensure_sessions_schema();
    web::auth::add_user("root", "Root#Dash1", "admin");
    web::HttpServer server(web::ServerOptions{});
    server.mount(router, env("QV_SECRET"));
    const int port = server.listen();
    std::thread listener([&] { server.run(); });
    std::cout << "PORT " << port << std::endl;

    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
    listener.join();
  } catch (const std::exception& e) {
    std::cerr << "dashboard_server: " << e.what() << std::endl;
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
