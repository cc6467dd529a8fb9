// backup_bench: times one whole backup run (pg_dump, archive, placement in a
// local-folder repository, verification, records) of a database on a
// PostgreSQL server, with its own application database on the same server.
//
//   backup_bench --host H --port P --user U --db DB --work DIR --workers N --preset P [--runs R]
//
// Prints one line per run: "wall_seconds=<s> cpu_seconds=<s> peak_rss_mib=<MiB>
// child_peak_rss_mib=<MiB> archive_bytes=<n> sql_bytes=<n> dump_complete=<0|1>"
// (the child is pg_dump). The wall time runs until the run's last work, the
// repository-usage refresh it starts, is done; the archive is then read back
// (untimed) with the installation's key: the SQL it holds, in bytes, and
// whether that SQL ends as a whole pg_dump does.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "appdb/installation_key.hpp"
#include "archive/ozk_archive.hpp"
#include "appdb/key_store.hpp"
#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "jobs/history_log.hpp"
#include "jobs/job_store.hpp"
#include "pipelines/backup.hpp"
#include "repo/repo_usage.hpp"
#include "reports/report_schema.hpp"

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: backup_bench --host H --port P --user U --db DB --work DIR --workers N --preset P [--runs R]\n");
  std::exit(2);
}

double cpu_of(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host, port, user = "postgres", db, work;
  int workers = 1, preset = 6, runs = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const std::string val = argv[i + 1];
    if (opt == "--host") host = val;
    else if (opt == "--port") port = val;
    else if (opt == "--user") user = val;
    else if (opt == "--db") db = val;
    else if (opt == "--work") work = val;
    else if (opt == "--workers") workers = std::atoi(val.c_str());
    else if (opt == "--preset") preset = std::atoi(val.c_str());
    else if (opt == "--runs") runs = std::atoi(val.c_str());
    else usage();
  }
  if (host.empty() || port.empty() || db.empty() || work.empty()) usage();
  try {
    const fs::path root = fs::absolute(work);
    fs::create_directories(root / "data");
    fs::create_directories(root / "repo");
    setenv("QUORV_DATA_DIR", (root / "data").c_str(), 1);
    setenv("QUORV_TEMP_DIR", (root / "staging").c_str(), 1);
    setenv("QUORV_IGNORE_CONFIG_LOCAL", "1", 1);
    config::load_configuration();
    config::set("SERVER", host);
    config::set("PG_PORT", port);
    config::set("PG_ADMIN_USER", user);
    config::set("PGPASSWORD", std::getenv("QUORV_BENCH_PGPASSWORD") ? std::getenv("QUORV_BENCH_PGPASSWORD") : "");
    const std::string app_db = "qv_bench_app_" + std::to_string(::getpid());
    config::set("DB_NAME", app_db);
    core::set_log_level(core::LogLevel::warning);
    appdb::detail::set_installation_key_for_tests(appdb::generate_master_encryption_key());
    appdb::create_database_if_not_exists();
    appdb::ensure_application_schema(true);
    reports::ensure_reports_schema();
    jobs::ensure_operation_jobs_schema();
    jobs::set_history_path(root / "data" / "history.csv");
    jobs::ensure_history_file();
    {
      auto conn = appdb::app_db_connect();
      conn.exec("DELETE FROM repositories");
      const auto id = conn.exec("INSERT INTO repositories (name, path) VALUES ('bench', $1) RETURNING id",
                                {appdb::PgParam((root / "repo").string())});
      appdb::set_setting("app", "active_repository_id", std::string_view(*id.at(0, 0)));
      // The server the run backs up is a registered record, the active one,
      // as a console's run names it.
      conn.exec("DELETE FROM db_servers");
      const auto server = conn.exec(
          "INSERT INTO db_servers (name, engine, host, port, username, password) VALUES ('bench', 'postgres', $1, "
          "$2::integer, $3, $4) RETURNING id",
          {appdb::PgParam(host), appdb::PgParam(port), appdb::PgParam(user),
           appdb::PgParam::bytes(appdb::encrypt_value(config::get("PGPASSWORD")))});
      appdb::set_setting("app", "active_db_server_id", std::string_view(*server.at(0, 0)));
    }
    appdb::set_setting("app", "ozk_compression_workers", std::string_view(std::to_string(workers)));
    appdb::set_setting("app", "ozk_compression_level", std::string_view(std::to_string(preset)));
    appdb::load_runtime_settings();
    for (int r = 0; r < runs; ++r) {
      const auto start = std::chrono::steady_clock::now();
      rusage before{};
      getrusage(RUSAGE_SELF, &before);
      pipelines::BackupArgs args;
      args.db = db;
      args.user = "bench";
      args.send_email_report = false;
      const auto result = pipelines::run_backup(args);
      // The run's last work: the repository-usage refresh it started.
      repo::detail::wait_for_repo_usage_refresh(std::chrono::minutes(5));
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      rusage self{}, child{};
      getrusage(RUSAGE_SELF, &self);
      getrusage(RUSAGE_CHILDREN, &child);
      if (!result || result->value("status", "") != "OK") {
        std::fprintf(stderr, "backup failed: %s\n", result ? result->dump().c_str() : "cancelled");
        return 1;
      }
      // The archive read back: the SQL it holds and how that SQL ends.
      const std::string file = result->value("file", "");
      fs::path archive;
      for (const auto& entry : fs::recursive_directory_iterator(root / "repo"))
        if (entry.is_regular_file() && entry.path().filename() == file) archive = entry.path();
      if (archive.empty()) {
        std::fprintf(stderr, "backup_bench: the archive %s is not in the repository\n", file.c_str());
        return 1;
      }
      unsigned long long sql_bytes = 0;
      std::string tail;
      archive::stream_archive(archive, archive::KeyInput(appdb::backup_encryption_key()),
                              [&](const std::uint8_t* data, std::size_t size) {
                                sql_bytes += size;
                                tail.append(reinterpret_cast<const char*>(data), size);
                                if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
                              });
      const bool complete = tail.find("-- PostgreSQL database dump complete") != std::string::npos;
      std::printf(
          "wall_seconds=%.3f cpu_seconds=%.3f peak_rss_mib=%.1f child_peak_rss_mib=%.1f archive_bytes=%lld "
          "sql_bytes=%llu dump_complete=%d\n",
          wall, cpu_of(self) - cpu_of(before), static_cast<double>(self.ru_maxrss) / 1024.0,
          static_cast<double>(child.ru_maxrss) / 1024.0, result->value("size_bytes", 0LL), sql_bytes,
          complete ? 1 : 0);
      std::fflush(stdout);
      fs::remove_all(archive.parent_path());
    }
    auto maint = appdb::app_server_maintenance_connect(5);
    maint.exec("DROP DATABASE IF EXISTS " + maint.quote_identifier(app_db) + " WITH (FORCE)");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "backup_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
