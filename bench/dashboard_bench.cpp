// Times the dashboard, the charts page and the charts data over a large
// local repository, and the chart cache's full rebuild at three sizes.
//
// Repositories: 50 databases x D days of backups in the folder of one
// server (D = 50, 100, 200: 2,500, 5,000 and 10,000 backups), backup
// metrics for half of the databases. The registered server lists the 50
// databases, which exist on the bench's PostgreSQL. Each full rebuild runs
// in a child process of its own so that its peak memory can be read;
// then the 10,000-backup cache serves the pages over loopback HTTP to an
// administrator and to a user limited to ten databases, N requests each.
//
// Environment: QV_BENCH_PG_HOST, QV_BENCH_PG_PORT, QV_BENCH_PG_PASSWORD (a
// PostgreSQL server the bench may create databases on), QV_BENCH_WORK
// (scratch folder), QV_BENCH_REQUESTS (default 300).
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <date/date.h>

#include "appdb/installation_key.hpp"
#include "appdb/pg.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/fernet.hpp"
#include "dashboard/chart_cache.hpp"
#include "jobs/jobs_schema.hpp"
#include "reports/report_schema.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/dashboard/dashboard_pages.hpp"
#include "web/http.hpp"
#include "web/http_server.hpp"
#include "web/route_table.hpp"
#include "web/session.hpp"

namespace fs = std::filesystem;
using namespace quorvane;
using Clock = std::chrono::steady_clock;

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

struct Figures {
  double p50 = 0, p99 = 0;
};

// Times each call separately. A throw from `once` passes straight through, so a failed request
// ends the run and is never counted.
Figures measure(int n, const std::function<void()>& once) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    once();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With 300 requests p50 is the sorted element 150 and p99 element 297; min stops the index at
  // the last element.
  auto at = [&](double q) { return ms[std::min<std::size_t>(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  return {at(0.50), at(0.99)};
}

// Zero-padded to three digits, which the lpad in the metrics INSERT repeats; the two must agree
// for the metrics to belong to these databases.
std::string db_of(int d) {
  char db[16];
  std::snprintf(db, sizeof db, "db_%03d", d);
  return db;
}

// 50 databases x `days` backups (sparse files of growing size) under `root`.
void make_repository(const fs::path& root, int days) {
  for (int d = 0; d < 50; ++d) {
    const fs::path folder = root / "server_3_Bench" / db_of(d);
    fs::create_directories(folder);
    for (int i = 0; i < days; ++i) {
      const auto day = date::sys_days{date::year{2024} / 1 / 1} + date::days{i};
      const std::string name = db_of(d) + "_" + date::format("%F", day) + "_01-00-00.ozk";
      std::ofstream(folder / name).close();
      // Growing the empty file sets its size without writing data, so the repositories take little
      // disk space. Database 2 on day index 3 gets 1024 * 105 = 107,520 bytes, and the size_kb of
      // the metrics rows uses the same sum, 105.
      fs::resize_file(folder / name, static_cast<std::uintmax_t>(1024) * (100 + d + i));
    }
  }
}

struct RunFigures {
  double seconds = 0;
  long peak_kb = 0;
};

// One full rebuild of repository `id` in a child process.
RunFigures rebuild_in_child(std::int64_t id) {
  // The child sends its figures back through this pipe, as its own memory is gone when it exits.
  // An id of 0 skips the rebuild, which gives the baseline for the memory figures.
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  // main calls this before it starts the listener thread; a forked child has only the thread that
  // called fork. If fork fails, the parent path below reads end of file and throws.
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    RunFigures f;
    const auto t0 = Clock::now();
    int code = 0;
    try {
      if (id > 0) dashboard::rebuild_charts_cache(std::nullopt, std::nullopt, repo::RecordId(id));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "rebuild: %s\n", e.what());
      code = 1;
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    rusage u{};
    // ru_maxrss never falls during a process's life, so a rebuild measured in the parent would
    // also show the peak of the ones before it.
    getrusage(RUSAGE_SELF, &u);
    f.peak_kb = u.ru_maxrss;
    if (write(fds[1], &f, sizeof f) != sizeof f) code = 2;
    // _exit leaves without running destructors or flushing stdio, so text the parent had buffered
    // for stdout is not printed a second time by the child.
    _exit(code);
  }
  // The parent must drop its own write end: otherwise read would wait forever on a child that died
  // before writing.
  close(fds[1]);
  RunFigures f;
  const bool got = read(fds[0], &f, sizeof f) == sizeof f;
  close(fds[0]);
  int status = 0;
  // The child is reaped before the check throws. A run counts only with complete figures and exit
  // status 0, so code 1 from a failed rebuild is refused even though its figures arrived.
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("rebuild child failed");
  return f;
}

}  // namespace

int main() {
  const fs::path work = env("QV_BENCH_WORK", "/tmp/qv-dashboard-bench");
  const int n = std::atoi(env("QV_BENCH_REQUESTS", "300").c_str());
  // The whole work folder is emptied here and deleted again at the end, so QV_BENCH_WORK must name
  // a folder with nothing else in it.
  fs::remove_all(work);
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
  config::set("BACKUP_DIR", (work / "empty").string());
  const std::string db_name = "qv_dashboard_bench_" + core::hex_encode(core::random_bytes(4));
  config::set("DB_NAME", db_name);
  int rc = 0;
  try {
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    appdb::create_database_if_not_exists();
    appdb::ensure_application_schema(true);
    reports::ensure_reports_schema();
    jobs::ensure_operation_jobs_schema();
    web::ensure_sessions_schema();
    {
      auto maint = appdb::app_server_maintenance_connect(5);
      // PostgreSQL refuses to create a name that exists, so the server must have no db_000 to
      // db_049 yet.
      for (int d = 0; d < 50; ++d) maint.exec("CREATE DATABASE " + maint.quote_identifier(db_of(d)));
    }
    // Repository id and days: 50 databases x 50 days is 2,500 backups. Each size is twice the one
    // before, which the doubling check relies on.
    const std::vector<std::pair<int, int>> sizes = {{1, 50}, {2, 100}, {3, 200}};
    {
      auto conn = appdb::app_db_connect();
      // The record with id 3, as in server_3_Bench, points at the bench's own server, where the 50
      // databases were just created.
      conn.exec(
          "INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES "
          "(3, 'Bench', 'postgres', $1, $2, 'postgres', $3)",
          {config::get("SERVER"), std::stoi(config::get("PG_PORT")),
           appdb::PgParam::bytes(appdb::encrypt_value(config::get("PGPASSWORD")))});
      for (const auto& [id, days] : sizes) {
        const fs::path root = work / ("repo_" + std::to_string(days * 50));
        make_repository(root, days);
        conn.exec("INSERT INTO repositories (id, name, path, storage_type) VALUES ($1, $2, $3, 'filesystem')",
                  {id, "bench" + std::to_string(id), root.string()});
        // Metrics for the first 25 databases.
        conn.exec(
            "INSERT INTO backup_metrics (database_name, server_id, repository_id, backup_file, backup_date, size_kb, "
            "duration_sec, status) SELECT 'db_' || lpad(d::text, 3, '0'), 3, $1::integer, 'f' || i || '.ozk', "
            "DATE '2024-01-01' + i, 100 + d + i, 5 + (i % 7), 'success' FROM generate_series(0, 24) d, "
            "generate_series(0, $2::integer - 1) i",
            {id, days});
      }
      conn.exec("DELETE FROM users");
    }
    appdb::set_setting("app", "active_repository_id", std::string_view("3"));
    std::printf("backups: 2,500 / 5,000 / 10,000 in three local repositories; metrics for 25 of 50 databases\n");

    const RunFigures idle = rebuild_in_child(0);
    std::printf("%-40s %8.2f s   peak %7ld KB\n", "child process without a rebuild", idle.seconds, idle.peak_kb);
    std::vector<RunFigures> runs;
    for (const auto& [id, days] : sizes) {
      runs.push_back(rebuild_in_child(id));
      std::printf("%-40s %8.2f s   peak %7ld KB\n", ("full rebuild, " + std::to_string(days * 50) + " backups").c_str(),
                  runs.back().seconds, runs.back().peak_kb);
    }
    for (std::size_t i = 1; i < runs.size(); ++i) {
      // The floors of 1e-6 here and 1.0 below keep a zero time, or a peak no higher than the idle
      // child's, from becoming a zero or negative divisor.
      const double t = runs[i].seconds / std::max(1e-6, runs[i - 1].seconds);
      // With peaks of 20,000 KB idle, then 24,000 and 28,000, the factor is 8,000 / 4,000 = 2.00.
      // Without subtracting the idle peak it would be 1.17 and hide the growth.
      const double m = static_cast<double>(runs[i].peak_kb - idle.peak_kb) /
                       std::max(1.0, static_cast<double>(runs[i - 1].peak_kb - idle.peak_kb));
      // Linear growth gives about 2; up to 2.2 is accepted. The verdict is only printed and leaves
      // rc alone.
      std::printf("doubling %zu: time x%.2f, memory above the idle child x%.2f   %s\n", i, t, m,
                  t <= 2.2 && m <= 2.2 ? "ok" : "OVER 2.2");
    }

    web::auth::add_user("admin", "Admin#Bench1", "admin");
    nlohmann::ordered_json allowed = nlohmann::ordered_json::array();
    for (int d = 0; d < 50; d += 5) allowed.push_back("3:" + db_of(d));
    web::auth::add_user("limited", "Limit#Bench1", "user",
                        nlohmann::ordered_json{{"can_dashboard", true}, {"can_charts", true}, {"can_backup_restore", true},
                                               {"allowed_databases", allowed}});
    web::Router router;
    web::add_route_table(router, 0, web::route_table().size());
    web::add_static_route(router);
    web::auth::register_routes(router);
    web::dashboard_pages::register_routes(router);
    web::set_current_router(&router);
    web::auth::install_nav_context();
    web::HttpServer server(web::ServerOptions{});
    server.mount(router, "bench-secret");
    const int port = server.listen();
    std::thread listener([&] { server.run(); });
    // Expects a redirect with a cookie and returns just its name=value part, dropping attributes
    // such as Path, for use as a Cookie header.
    auto sign_in = [&](const std::string& user, const std::string& password) {
      httplib::Client c("127.0.0.1", port);
      auto r = c.Post("/", httplib::Params{{"username", user}, {"password", password}});
      if (!r || r->status != 302 || !r->has_header("Set-Cookie")) throw std::runtime_error("sign-in failed: " + user);
      const std::string set = r->get_header_value("Set-Cookie");
      return set.substr(0, set.find(';'));
    };
    const std::vector<std::pair<std::string, std::string>> who = {
        {"admin", sign_in("admin", "Admin#Bench1")}, {"limited", sign_in("limited", "Limit#Bench1")}};
    for (const auto& [user, cookie] : who) {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      for (const std::string p : {"/dashboard", "/charts", "/charts_data"}) {
        // This untimed request checks that the user gets the page, gives its size and keeps any
        // first-use cost out of the figures.
        auto first = c.Get(p, httplib::Headers{{"Cookie", cookie}});
        if (!first || first->status != 200) throw std::runtime_error(p + " answered " + (first ? std::to_string(first->status) : "nothing"));
        const std::size_t size = first->body.size();
        const Figures f = measure(n, [&] {
          auto r = c.Get(p, httplib::Headers{{"Cookie", cookie}});
          if (!r || r->status != 200) throw std::runtime_error(p + " failed");
        });
        std::printf("%-40s p50 %7.2f ms   p99 %7.2f ms   %s\n", (user + " " + p + " (" + std::to_string(size) + " B)").c_str(),
                    f.p50, f.p99, f.p99 < 50.0 ? "ok" : "OVER 50 ms");
      }
    }
    // The cache worker, the server and the listener thread are ended in turn, before the database
    // is dropped below.
    dashboard::stop_charts_cache_worker();
    server.stop();
    listener.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dashboard_bench: %s\n", e.what());
    rc = 1;
  }
  // Reached after a failure too. One try covers all the drops: if one throws, the rest are skipped
  // and rc stays as it was. WITH (FORCE) ends sessions that would block a drop.
  try {
    auto maint = appdb::app_server_maintenance_connect(5);
    maint.exec("DROP DATABASE IF EXISTS " + maint.quote_identifier(db_name) + " WITH (FORCE)");
    for (int d = 0; d < 50; ++d) maint.exec("DROP DATABASE IF EXISTS " + maint.quote_identifier(db_of(d)) + " WITH (FORCE)");
  } catch (const std::exception&) {
  }
  fs::remove_all(work);
  return rc;
}
