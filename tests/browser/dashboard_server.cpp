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

#include "browser_server.hpp"

namespace fs = std::filesystem;
using namespace quorvane;
using qv_browser::env;

namespace {

std::string day(int days_ago) {
  return date::format("%F", date::floor<date::days>(std::chrono::system_clock::now()) - date::days{days_ago});
}

}  // namespace

int main() {
  return qv_browser::run_console("dashboard_server", "dash", [](qv_browser::BrowserConsole& console) {
    const fs::path repo = console.base() / "repo";
    fs::create_directories(repo);
    config::set("BACKUP_DIR", repo.string());
    appdb::detail::set_installation_key_for_tests(appdb::generate_master_encryption_key());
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
                {repo.string()});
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
    web::ensure_sessions_schema();
    web::auth::add_user("root", "Root#Dash1", "admin");
    console.serve([](web::Router& router) {
      web::general::register_routes(router);
      web::dashboard_pages::register_routes(router);
    });
  });
}
