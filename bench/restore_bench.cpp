// restore_bench: times one whole restore run of an .ozk archive into a new
// database on a PostgreSQL server, as the console runs it: the psql choice by
// the server's version, staging, decoding, the target's drop and create, the
// import through psql, the inventory of the restored database, the report,
// the audit entry and the history line.
//
//   restore_bench --host H --port P --user U --archive FILE --target DB --work DIR [--appdb NAME]
//
// The server also holds the application database NAME (default
// "qv_restore_bench", made with its schema before the timing starts). The
// server's password comes from QUORV_BENCH_PGPASSWORD, the archive key from
// QUORV_BENCH_KEY. Only the archive's place is given rather than looked up in
// a repository. Prints one line: "wall_seconds=<s> cpu_seconds=<s>
// peak_rss_mib=<MiB> child_peak_rss_mib=<MiB>" (the children are psql).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "appdb/installation_key.hpp"
#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "core/fernet.hpp"
#include "core/log.hpp"
#include "jobs/history_log.hpp"
#include "jobs/jobs_schema.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/restore.hpp"
#include "reports/report_schema.hpp"
#include "web/auth/audit_log.hpp"

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: restore_bench --host H --port P --user U --archive FILE --target DB --work DIR [--appdb NAME]\n");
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
  std::string host, port, user = "postgres", archive_file, target, work,
              appdb_name = "qv_restore_bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const std::string val = argv[i + 1];
    if (opt == "--host") host = val;
    else if (opt == "--port") port = val;
    else if (opt == "--user") user = val;
    else if (opt == "--archive") archive_file = val;
    else if (opt == "--target") target = val;
    else if (opt == "--work") work = val;
    else if (opt == "--appdb") appdb_name = val;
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
    core::set_log_level(core::LogLevel::error);
    // The application database on the same server, as the console keeps it.
    config::set("SERVER", host);
    config::set("PG_PORT", port);
    config::set("PG_ADMIN_USER", user);
    config::set("PGPASSWORD", env_or("QUORV_BENCH_PGPASSWORD", ""));
    config::set("DB_NAME", appdb_name);
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    appdb::set_schema_extension("reports", [] { reports::ensure_reports_schema(); });
    appdb::set_schema_extension("jobs", [] { jobs::ensure_operation_jobs_schema(); });
    appdb::create_database_if_not_exists();
    appdb::ensure_application_schema(true);
    // The target server is a registered record, the active one, as a
    // console's run names it.
    // Only the record made here is removed again: the database named by
    // --appdb may hold records of its own.
    std::string server_id;
    struct OwnRecord {
      const std::string& id;
      ~OwnRecord() {
        if (id.empty()) return;
        try {
          appdb::app_db_connect().exec("DELETE FROM db_servers WHERE id=$1::integer", {appdb::PgParam(id)});
        } catch (const std::exception& e) {
          std::fprintf(stderr, "restore_bench: cannot remove its server record %s: %s\n", id.c_str(), e.what());
        }
      }
    } own_record{server_id};
    {
      auto conn = appdb::app_db_connect();
      const auto row = conn.exec(
          "INSERT INTO db_servers (name, engine, host, port, username, password) VALUES ('bench', 'postgres', $1, "
          "$2::integer, $3, $4) RETURNING id",
          {appdb::PgParam(host), appdb::PgParam(port), appdb::PgParam(user),
           appdb::PgParam::bytes(appdb::encrypt_value(env_or("QUORV_BENCH_PGPASSWORD", "")))});
      server_id = *row.at(0, 0);
    }
    // The restore's settings in memory: the target server and the archive
    // key; the repository is the archive's own folder.
    appdb::detail::set_runtime_settings({{"db_host", host},
                                         {"db_port", port},
                                         {"db_user", user},
                                         {"db_password", env_or("QUORV_BENCH_PGPASSWORD", "")},
                                         {"db_server_active", "1"},
                                         {"db_server_id", server_id},
                                         {"backup_encryption_key", env_or("QUORV_BENCH_KEY", "")},
                                         {"active_repository_id", "bench"},
                                         {"report_language", "en"}});
    jobs::set_history_path(root / "data" / "history.csv");
    auto& s = pipelines::restore_services();
    s.resolve_backup_file_path = [archive](const std::string&, const std::string&, const repo::RecordId&,
                                           const repo::RecordId&, bool) { return archive.string(); };
    // The audit writer the console installs at start.
    s.log_audit = [](const std::string& who, const std::string& action, const std::string& details, bool success) {
      web::auth::log_audit(who, action, details, success);
    };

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
