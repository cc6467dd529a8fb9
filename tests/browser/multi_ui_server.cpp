// A console for the browser test of the multi-operation page: one
// registered server "Old" (id 3) whose databases come from a fixed list,
// one server "Closed" (id 4) on a local port where nothing listens (asked
// for real), and one local repository holding backups of "shop" in the
// folder of server 3. The status starts as a finished earlier run. Besides
// the administrator, "clerk" may back up and restore "crm" only and "viewer"
// sees the dashboard only. Prints "PORT <n>" when it listens; ends on SIGTERM.
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "appdb/installation_key.hpp"
#include "appdb/pg.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/fernet.hpp"
#include "db_engines/factory.hpp"
#include "jobs/task_status.hpp"
#include "jobs/jobs_schema.hpp"
#include "pipelines/catalogue.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/http.hpp"
#include "web/session.hpp"
#include "web/http_server.hpp"
#include "web/operations/catalogue_api.hpp"
#include "web/operations/multi_routes.hpp"
#include "web/operations/operations_views.hpp"
#include "web/repository/archive_routes.hpp"
#include "web/route_table.hpp"

#include "browser_server.hpp"

namespace fs = std::filesystem;
using namespace quorvane;
using namespace std::chrono_literals;

int main() {
  return qv_browser::run_console("multi_ui_server", "multi", [](qv_browser::BrowserConsole& console) {
    config::set("BACKUP_DIR", (console.base() / "backups").string());
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    appdb::ensure_application_schema(true);
    jobs::ensure_operation_jobs_schema();
    web::ensure_sessions_schema();
    web::auth::add_user("admin", "Multi#Admin1", "admin", nlohmann::ordered_json::object());
    web::auth::add_user("clerk", "Multi#Clerk1", "user",
                        nlohmann::ordered_json{{"can_backup_restore", true}, {"allowed_databases", nlohmann::ordered_json::array({"3:crm"})}});
    web::auth::add_user("viewer", "Multi#Viewer1", "user", nlohmann::ordered_json{{"can_dashboard", true}});
    const fs::path repo_root = console.base() / "repo";
    fs::create_directories(repo_root / "server_3_Old" / "shop");
    fs::create_directories(repo_root / "server_3_Old" / "crm");
    for (const char* f : {"shop_2024-03-07_10-00-00.ozk", "shop_2024-03-08_09-00-00.sql.gz", "notes.txt"})
      std::ofstream(repo_root / "server_3_Old" / "shop" / f) << "x";
    std::ofstream(repo_root / "server_3_Old" / "crm" / "crm_2024-02-01_08-00-00.ozk") << "x";
    {
      auto conn = appdb::app_db_connect();
      conn.exec(
          "INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES "
          "(3, 'Old', 'postgres', 'db.example', 5432, 'postgres', $1)",
          {appdb::PgParam::bytes(appdb::encrypt_value("x"))});
      conn.exec(
          "INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES "
          "(4, 'Closed', 'postgres', '127.0.0.1', 1, 'postgres', $1)",
          {appdb::PgParam::bytes(appdb::encrypt_value("x"))});
      conn.exec("INSERT INTO repositories (id, name, path, storage_type) VALUES (1, 'Local', $1, 'filesystem')",
                {repo_root.string()});
    }
    pipelines::set_database_lister([](const db_engines::ServerCredentials& creds) {
      if (creds.host == "db.example") return std::vector<std::string>{"crm", "shop"};
      return db_engines::get_adapter(creds.engine, creds)->list_databases();
    });
    jobs::task_status().update(
        {{"running", false}, {"progress", 100}, {"error", false}, {"message", "✅ Earlier run completed"}});
    console.serve([](web::Router& router) {
      web::operations::register_routes(router);
      web::operations::register_catalogue_api(router);
      web::operations::register_multi_routes(router);
      web::repository::register_archive_routes(router);
    });
  });
}
