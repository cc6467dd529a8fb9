// Times the catalogue over a large local repository: QV_BENCH_BACKUPS
// backups (default 10,000) as databases of 200 backups each of the default
// naming pattern (plus files that are not backups) in the folder of one
// server. The catalogue's answers from its index are first compared with
// those of a walk of the folders. The console's routes are served in process
// over loopback HTTP; an administrator and a user limited to ten databases
// sign in, and each catalogue endpoint is asked N times by each. The
// listing and the restore-point choice are also timed in process.
//
// Environment: QV_BENCH_PG_HOST, QV_BENCH_PG_PORT, QV_BENCH_PG_PASSWORD
// (a PostgreSQL server the bench may create a database on),
// QV_BENCH_WORK (scratch folder), QV_BENCH_REQUESTS (default 300),
// QV_BENCH_BACKUPS (default 10000).
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "appdb/installation_key.hpp"
#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/fernet.hpp"
#include "core/log.hpp"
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
using Clock = std::chrono::steady_clock;

namespace {

// An empty variable counts as unset, so QV_BENCH_PG_PASSWORD= gives the fallback. The value is
// copied into the string, so the setenv calls in main cannot change it afterwards.
std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

struct Figures {
  double p50 = 0, p99 = 0;
};

// Runs `once` n times in a row, timing each call on its own, and reads the percentiles from the
// sorted times. An exception from `once` leaves through measure, so a failed request ends the run
// instead of counting as a fast one.
Figures measure(int n, const std::function<void()>& once) {
  std::vector<double> ms;
  ms.reserve(n);
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    once();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // 300 times give index 150 for p50 and 297 for p99. The min stops the index at the last element.
  auto at = [&](double q) { return ms[std::min<std::size_t>(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  return {at(0.50), at(0.99)};
}

// The 50 ms mark is only printed: a p99 of exactly 50.0 reads as over, and neither outcome changes
// the exit code.
void report(const std::string& what, const Figures& f) {
  std::printf("%-58s p50 %7.2f ms   p99 %7.2f ms   %s\n", what.c_str(), f.p50, f.p99, f.p99 < 50.0 ? "ok" : "OVER 50 ms");
}

}  // namespace

int main() {
  const fs::path work = env("QV_BENCH_WORK", "/tmp/qv-catalogue-bench");
  const int n = std::atoi(env("QV_BENCH_REQUESTS", "300").c_str());
  // Whole databases only: 10,000 / 200 gives 50, 1,999 gives 9, and anything below 200, or text
  // that atoi reads as 0, still gives one.
  const int databases = std::max(1, std::atoi(env("QV_BENCH_BACKUPS", "10000").c_str()) / 200);
  // Creating a symlink where one already exists fails, so an earlier run's app folder goes first.
  // remove_all deletes the links themselves, not the templates and static folders they lead to.
  fs::remove_all(work / "app");
  fs::create_directories(work / "app" / "logs");
  const fs::path source = fs::path(QV_BENCH_SOURCE_DIR);
  fs::create_directory_symlink(source / "templates", work / "app" / "templates");
  fs::create_directory_symlink(source / "static", work / "app" / "static");
  setenv("QUORV_BASE_DIR", (work / "app").c_str(), 1);
  setenv("QUORV_IGNORE_CONFIG_LOCAL", "1", 1);
  config::load_configuration();
  config::set("SERVER", env("QV_BENCH_PG_HOST", "127.0.0.1"));
  config::set("PG_PORT", env("QV_BENCH_PG_PORT", "5432"));
  config::set("PG_ADMIN_USER", "postgres");
  config::set("PGPASSWORD", env("QV_BENCH_PG_PASSWORD"));
  // Four random bytes, eight hex digits, keep runs on one server from sharing a database. The name
  // is declared outside the try because the drop at the end needs it.
  const std::string db_name = "qv_catalogue_bench_" + core::hex_encode(core::random_bytes(4));
  config::set("DB_NAME", db_name);
  int rc = 0;
  try {
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    appdb::create_database_if_not_exists();
    appdb::ensure_application_schema(true);
    jobs::ensure_operation_jobs_schema();
    web::ensure_sessions_schema();

    // The repository: databases x 200 backups, plus other files.
    const fs::path repo = work / "repo";
    fs::remove_all(repo);
    int backups = 0, others = 0;
    for (int d = 0; d < databases; ++d) {
      char db[16];
      std::snprintf(db, sizeof db, "db_%03d", d);
      const fs::path folder = repo / "server_3_Bench" / db;
      fs::create_directories(folder);
      for (int i = 0; i < 200; ++i) {
        // Months of 28 days keep every date valid: i = 62 gives day 1 + 62 % 28 = 7 and month 1 +
        // 62 / 28 = 3, the 2024-03-07 asked for later, in each database. With 200 backups i / 336
        // stays 0, so the files run from 2024-01-01 to 2024-08-04.
        const int day = 1 + i % 28, month = 1 + (i / 28) % 12, year = 2024 - i / 336;
        char name[96];
        // For db_005 and i = 62 the name is db_005_2024-03-07_06-02-00.ozk: the hour comes from
        // the database number, the minute from i. Every third file is a .sql.gz.
        std::snprintf(name, sizeof name, "%s_%04d-%02d-%02d_%02d-%02d-00.%s", db, year, month, day, 1 + d % 20,
                      i % 60, i % 3 == 0 ? "sql.gz" : "ozk");
        std::ofstream(folder / name) << "x";
        ++backups;
      }
      std::ofstream(folder / "notes.txt") << "x";
      std::ofstream(folder / (std::string(db) + ".bak")) << "x";
      others += 2;
    }
    fs::create_directories(repo / "roles");
    std::printf("repository: %d backups and %d other files in %s\n", backups, others, repo.c_str());

    {
      auto conn = appdb::app_db_connect();
      conn.exec(
          "INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES "
          "(3, 'Bench', 'postgres', '127.0.0.1', 1, 'postgres', $1)",
          {appdb::PgParam::bytes(appdb::encrypt_value("x"))});
      conn.exec("INSERT INTO repositories (id, name, path, storage_type) VALUES (1, 'bench', $1, 'filesystem')",
                {repo.string()});
      conn.exec("DELETE FROM users");
    }
    web::auth::add_user("admin", "Admin#Bench1", "admin");
    nlohmann::ordered_json allowed = nlohmann::ordered_json::array();
    for (int d = 0; d < 50 && d < databases * 5; d += 5) {
      char e[24];
      std::snprintf(e, sizeof e, "3:db_%03d", d);
      allowed.push_back(e);
    }
    web::auth::add_user("limited", "Limit#Bench1", "user",
                        nlohmann::ordered_json{{"can_backup_restore", true}, {"allowed_databases", allowed}});

    {
      // The index answers as a walk does, for an administrator and for the limited user's ten databases.
      pipelines::CatalogueAccess everyone, limited;
      // Must pick the same databases as the `allowed` list: "db_005" reads as 5 from its fourth
      // character and passes, db_007 is no multiple of 5, db_055 is past 50. `everyone` keeps the
      // default access.
      limited.can_access_database = [](const std::string& db, const std::optional<std::int64_t>&) {
        return db.size() == 6 && std::atoi(db.c_str() + 3) % 5 == 0 && std::atoi(db.c_str() + 3) < 50;
      };
      auto answers = [&] {
        std::vector<std::vector<std::string>> out;
        for (const pipelines::CatalogueAccess* a : {&everyone, &limited}) {
          out.push_back(pipelines::available_backup_dates(3, 1, *a));
          out.push_back(pipelines::databases_with_backups(3, 1, *a));
        }
        // Files exist only for the first date; the other two make the comparison cover dates
        // without any backup.
        for (const char* date : {"2024-03-07", "2023-11-20", "2019-01-01"})
          out.push_back(pipelines::databases_with_backup_for_date(3, date, 1));
        return out;
      };
      // The walk comes first and the index is switched back on after it, so the HTTP timings below
      // run with the index on.
      pipelines::set_catalogue_index_enabled(false);
      const auto walked = answers();
      pipelines::set_catalogue_index_enabled(true);
      const auto indexed = answers();
      std::printf("index answers equal to a walk's: %s\n", indexed == walked ? "yes" : "NO");
      if (indexed != walked) rc = 1;
    }
    web::Router router;
    web::add_route_table(router, 0, web::route_table().size());
    web::add_static_route(router);
    web::auth::register_routes(router);
    web::operations::register_routes(router);
    web::operations::register_catalogue_api(router);
    web::operations::register_multi_routes(router);
    web::set_current_router(&router);
    web::HttpServer server(web::ServerOptions{});
    server.mount(router, "bench-secret");
    const int port = server.listen();
    std::thread listener([&] { server.run(); });

    // A sign-in counts as done only when the answer is a redirect that sets a cookie; anything
    // else throws.
    auto sign_in = [&](const std::string& user, const std::string& password) {
      httplib::Client c("127.0.0.1", port);
      auto r = c.Post("/", httplib::Params{{"username", user}, {"password", password}});
      if (!r || r->status != 302 || !r->has_header("Set-Cookie")) throw std::runtime_error("sign-in failed: " + user);
      const std::string set = r->get_header_value("Set-Cookie");
      // Cuts the attributes off: "name=value; Path=/" becomes "name=value", which is what a Cookie
      // request header carries.
      return set.substr(0, set.find(';'));
    };
    const std::vector<std::pair<std::string, std::string>> who = {
        {"admin", sign_in("admin", "Admin#Bench1")}, {"limited", sign_in("limited", "Limit#Bench1")}};
    const std::vector<std::string> paths = {"/api/backup_files?db=",  // signed in, reads nothing more
                                            "/api/available_dates?server_id=3",
                                            "/api/databases_with_backups?server_id=3",
                                            "/api/restore_databases_for_date?server_id=3&date=2024-03-07",
                                            "/api/backup_files?server_id=3&db=db_005"};
    for (const auto& [user, cookie] : who) {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);  // as browsers do
      for (const std::string& p : paths) {
        // One untimed request first: it checks the answer, gives the body size for the report and
        // takes any first-use cost out of the figures.
        auto first = c.Get(p, httplib::Headers{{"Cookie", cookie}});
        if (!first || first->status != 200) throw std::runtime_error(p + " answered " + (first ? std::to_string(first->status) : "nothing"));
        const std::size_t size = first->body.size();
        Figures f = measure(n, [&] {
          auto r = c.Get(p, httplib::Headers{{"Cookie", cookie}});
          if (!r || r->status != 200) throw std::runtime_error(p + " failed");
        });
        // Without a name of its own the baseline would be cut to /api/backup_files, the same as
        // the last path.
        const std::string name = p == "/api/backup_files?db=" ? std::string("baseline (no db)") : p.substr(0, p.find('?'));
        report(user + " " + name + " (" + std::to_string(size) + " B)", f);
      }
    }
    Figures f = measure(n, [&] {
      // No HTTP here. This needs db_005, thus at least six databases (QV_BENCH_BACKUPS of 1,200 or
      // more). The count of 200 also shows that notes.txt and the .bak file are left out.
      std::vector<std::string> list = pipelines::list_backups("db_005", 3);
      if (list.size() != 200) throw std::runtime_error("list_backups gave " + std::to_string(list.size()));
      auto pick = pipelines::pick_backup_for_restore(list, "specific", "2023-06-15T12:00:00");
      if (!pick) throw std::runtime_error("no pick");
    });
    report("in process list_backups + pick_backup_for_restore(specific)", f);
    server.stop();
    listener.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "catalogue_bench: %s\n", e.what());
    rc = 1;
  }
  // Runs after success and failure alike. WITH (FORCE) ends sessions still open on the database,
  // which would otherwise block the drop; a failed drop is ignored and leaves rc as it was.
  try {
    auto maint = appdb::app_server_maintenance_connect(5);
    maint.exec("DROP DATABASE IF EXISTS " + maint.quote_identifier(db_name) + " WITH (FORCE)");
  } catch (const std::exception&) {
  }
  return rc;
}
