// A console for the browser test of the multi-operation page: one
// registered server "Old" (id 3) whose databases come from a fixed list,
// one server "Closed" (id 4) on a local port where nothing listens (asked
// for real), and one local repository holding backups of "shop" in the
// folder of server 3. The status starts as a finished earlier run. Prints
// "PORT <n>" when it listens; ends on SIGTERM.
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
#include "web/route_table.hpp"

namespace fs = std::filesystem;
using namespace quorvane;
using namespace std::chrono_literals;

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

int main() {
  const std::string source = env("QV_SOURCE_DIR");
  const fs::path base = fs::temp_directory_path() / ("qv-multi-browser-" + core::hex_encode(core::random_bytes(4)));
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
  config::set("PG_ADMIN_USER", "postgres");
  config::set("PGPASSWORD", env("QUORV_TEST_PG_PASSWORD"));
  config::set("BACKUP_DIR", (base / "backups").string());
  const std::string db_name = "qv_multi_browser_" + core::hex_encode(core::random_bytes(5));
  config::set("DB_NAME", db_name);
  int rc = 0;
  try {
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    appdb::create_database_if_not_exists();
    appdb::ensure_application_schema(true);
    jobs::ensure_operation_jobs_schema();
    web::ensure_sessions_schema();
    web::auth::add_user("admin", "Multi#Admin1", "admin", nlohmann::ordered_json::object());
    const fs::path repo_root = base / "repo";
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

    web::Router router;
    web::add_route_table(router, 0, web::route_table().size());
    web::add_static_route(router);
    web::auth::register_routes(router);
    web::operations::register_routes(router);
    web::operations::register_catalogue_api(router);
    web::operations::register_multi_routes(router);
    web::set_current_router(&router);
    web::auth::install_nav_context();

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
    std::cerr << "multi_ui_server: " << e.what() << std::endl;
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
