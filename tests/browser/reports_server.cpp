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

#include "browser_server.hpp"
#include "web/session.hpp"

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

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
  return qv_browser::run_console("reports_server", "rep", [](qv_browser::BrowserConsole& console) {
    const fs::path dir = console.base() / "backups" / "_raporty";
    fs::create_directories(console.base() / "logs" / "reports");
    fs::create_directories(dir);
    config::set("BACKUP_DIR", (console.base() / "backups").string());
    appdb::create_tables_if_not_exists();
    appdb::ensure_users_columns();
    reports::ensure_reports_schema();

    const reports::Rows rows = {{"main", "pg1", "pg2", "shop", "shop_copy", "shop.ozk", "12 KB", "3s", "4", "100", "OK"}};
    const std::string restore_pdf = reports::generate_pdf_restore_report(rows, "en");
    store(dir, "raport_restore_1", "restore", "ann", "Restore of shop",
          "Repository,Target database,Status\r\nmain,shop_copy,OK\r\nmain,\"<b>bold</b>\",ERROR\r\n", restore_pdf);
    store(dir, "raport_backup_1", "backup", "ann", "Backup of pg1", "Database,Status\r\nshop,OK\r\n", restore_pdf);
    store(dir, "raport_backup_2", "backup", "bob", "Backup of bob's server", "Database,Status\r\nhr,OK\r\n", restore_pdf);

    web::ensure_sessions_schema();
    web::auth::add_user("ann", "Ann#Reports1", "user", nlohmann::ordered_json{{"can_reports", true}});
    web::auth::add_user("bob", "Bob#Reports1", "user", nlohmann::ordered_json{{"can_reports", true}});
    console.serve([](web::Router& router) { web::report_pages::register_routes(router); });
  });
}
