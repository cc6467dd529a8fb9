// A console for the reports page's browser test: the real web layer and
// report views on a free port, against a fresh database on the test
// PostgreSQL, with three stored reports (two of user "ann", one of "bob")
// whose files lie in the reports folder of a temporary backup directory.
//
// Prints "PORT <port>" on standard output once it serves; ends on SIGTERM or
// SIGINT, dropping its database and folders.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "appdb/pg.hpp"
#include "appdb/schema.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "reports/report_registry.hpp"
#include "reports/report_schema.hpp"
#include "reports/restore_report_pdf.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/http.hpp"
#include "web/http_server.hpp"
#include "web/reports/report_views.hpp"
#include "web/route_table.hpp"
#include "web/session.hpp"

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void store(const fs::path& dir, const std::string& stem, const std::string& type, const std::string& user,
           const std::string& title, const std::string& csv, const std::string& pdf) {
  std::ofstream(dir / (stem + ".csv"), std::ios::binary) << csv;
  std::ofstream(dir / (stem + ".pdf"), std::ios::binary) << pdf;
  reports::ReportInsert row;
  row.operation_type = type;
  row.user_name = user;
  row.title = title;
  row.csv_path = (dir / (stem + ".csv")).string();
  row.pdf_path = (dir / (stem + ".pdf")).string();
  if (!reports::insert_operation_report(config::get("SERVER"), config::get("PGPASSWORD"), row))
    throw std::runtime_error("report row not stored");
}

}  // namespace

int main() {
  const std::string source = env("QV_SOURCE_DIR");
  const fs::path base = fs::temp_directory_path() / ("qv-rep-browser-" + core::hex_encode(core::random_bytes(4)));
  fs::create_directories(base / "logs" / "reports");
  fs::create_directories(base / "backups" / "_raporty");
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
  config::set("BACKUP_DIR", (base / "backups").string());
  const std::string db_name = "qv_rep_browser_" + core::hex_encode(core::random_bytes(5));
  {
    auto maint = appdb::app_server_maintenance_connect(5);
    maint.exec("CREATE DATABASE " + maint.quote_identifier(db_name));
  }
  config::set("DB_NAME", db_name);
  int rc = 0;
  try {
    appdb::create_tables_if_not_exists();
    appdb::ensure_users_columns();
    reports::ensure_reports_schema();

    const fs::path dir = base / "backups" / "_raporty";
    const reports::Rows rows = {{"main", "pg1", "pg2", "shop", "shop_copy", "shop.ozk", "12 KB", "3s", "4", "100", "OK"}};
    const std::string restore_pdf = reports::generate_pdf_restore_report(rows, "en");
    store(dir, "raport_restore_1", "restore", "ann", "Restore of shop",
          "Repository,Target database,Status\r\nmain,shop_copy,OK\r\nmain,\"<b>bold</b>\",ERROR\r\n", restore_pdf);
    store(dir, "raport_backup_1", "backup", "ann", "Backup of pg1", "Database,Status\r\nshop,OK\r\n", restore_pdf);
    store(dir, "raport_backup_2", "backup", "bob", "Backup of bob's server", "Database,Status\r\nhr,OK\r\n", restore_pdf);

    web::Router router;
    web::add_route_table(router, 0, web::route_table().size());
    web::add_static_route(router);
    web::auth::register_routes(router);
    web::report_pages::register_routes(router);
    web::set_current_router(&router);
    web::auth::install_nav_context();

    web::ensure_sessions_schema();
    web::auth::add_user("ann", "Ann#Reports1", "user", nlohmann::ordered_json{{"can_reports", true}});
    web::auth::add_user("bob", "Bob#Reports1", "user", nlohmann::ordered_json{{"can_reports", true}});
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
    std::cerr << "reports_server: " << e.what() << std::endl;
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
