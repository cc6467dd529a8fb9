// restore_bench: times one whole restore run (staging, decoding, the target's
// drop and create, the import through psql, the records) of an .ozk archive
// into a new database on a PostgreSQL server.
//
//   restore_bench --host H --port P --user U --archive FILE --target DB --work DIR [--psql PATH]
//
// The server's password comes from QUORV_BENCH_PGPASSWORD, the archive key
// from QUORV_BENCH_KEY. Prints one line: "wall_seconds=<s> cpu_seconds=<s>
// peak_rss_mib=<MiB> child_peak_rss_mib=<MiB>" (the children are psql).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "jobs/history_log.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/restore.hpp"

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: restore_bench --host H --port P --user U --archive FILE --target DB --work DIR [--psql PATH]\n");
  std::exit(2);
}

double cpu_of(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host, port, user = "postgres", archive_file, target, work, psql = "psql";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const std::string val = argv[i + 1];
    if (opt == "--host") host = val;
    else if (opt == "--port") port = val;
    else if (opt == "--user") user = val;
    else if (opt == "--archive") archive_file = val;
    else if (opt == "--target") target = val;
    else if (opt == "--work") work = val;
    else if (opt == "--psql") psql = val;
    else usage();
  }
  if (host.empty() || port.empty() || archive_file.empty() || target.empty() || work.empty()) usage();
  try {
    const fs::path root = fs::absolute(work);
    const fs::path archive = fs::absolute(archive_file);
    fs::create_directories(root / "data");
    setenv("QUORV_DATA_DIR", (root / "data").c_str(), 1);
    setenv("QUORV_TEMP_DIR", (root / "staging").c_str(), 1);
    setenv("QUORV_IGNORE_CONFIG_LOCAL", "1", 1);
    config::load_configuration();
    // No application database here: its look-ups fail quietly.
    core::set_log_level(core::LogLevel::error);
    // The restore's settings in memory: the target server and the archive
    // key; the repository is the archive's own folder.
    appdb::detail::set_runtime_settings({{"db_host", host},
                                         {"db_port", port},
                                         {"db_user", user},
                                         {"db_password", env_or("QUORV_BENCH_PGPASSWORD", "")},
                                         {"db_server_active", "1"},
                                         {"backup_encryption_key", env_or("QUORV_BENCH_KEY", "")},
                                         {"active_repository_id", "bench"},
                                         {"report_language", "en"}});
    jobs::set_history_path(root / "data" / "history.csv");
    auto& s = pipelines::restore_services();
    s.pg_client = [psql](const db_engines::ServerCredentials&, std::optional<long long>) {
      return pipelines::PsqlChoice{psql, "exact_major", 15};
    };
    s.resolve_backup_file_path = [archive](const std::string&, const std::string&, const repo::RecordId&,
                                           const repo::RecordId&, bool) { return archive.string(); };
    s.log_audit = [](const std::string&, const std::string&, const std::string&, bool) {};
    s.finalize_operation_report = [](const pipelines::OperationReportRequest&) -> std::optional<core::json> {
      return std::nullopt;
    };
    s.inventory_report_cells = [](const std::string&, const std::optional<db_engines::ServerCredentials>&,
                                  const std::string&) { return std::pair<std::string, std::string>{"-", "-"}; };
    s.get_default_server_id = []() -> std::optional<long long> { return std::nullopt; };

    const auto start = std::chrono::steady_clock::now();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    pipelines::RestoreOptions o;
    o.user = "bench";
    o.target_db = target;
    o.send_email_report = false;
    const auto result = pipelines::run_restore("bench", archive.filename().string(), o);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage self{}, child{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &child);
    if (!result) {
      std::fprintf(stderr, "restore failed: %s\n", jobs::task_status().get_string("message").c_str());
      return 1;
    }
    std::printf("wall_seconds=%.3f cpu_seconds=%.3f peak_rss_mib=%.1f child_peak_rss_mib=%.1f\n", wall,
                cpu_of(self) - cpu_of(before), static_cast<double>(self.ru_maxrss) / 1024.0,
                static_cast<double>(child.ru_maxrss) / 1024.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "restore_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
