// Backup metrics.
#include "reports/report_metrics.hpp"

#include <fmt/format.h>

#include "appdb/pg.hpp"
#include "archive/backup_naming.hpp"
#include "core/log.hpp"

namespace quorvane::reports {

namespace {

appdb::PgParam opt_id(const std::optional<long long>& v) {
  return v ? appdb::PgParam(std::to_string(*v)) : appdb::PgParam(std::optional<std::string>());
}

std::optional<long long> digits_id(const repo::RecordId& id) {
  if (!id.is_digits()) return std::nullopt;
  return id.to_int();
}

}  // namespace

void upsert_backup_metric(const BackupMetric& m) {
  try {
    auto conn = appdb::app_db_connect();
    const std::vector<appdb::PgParam> params = {
        appdb::PgParam(m.database_name), opt_id(m.server_id), opt_id(m.repository_id),
        appdb::PgParam(m.backup_file),   appdb::PgParam(m.backup_date), appdb::PgParam(std::to_string(m.size_kb)),
        appdb::PgParam(fmt::format("{:.2f}", m.duration_sec)), appdb::PgParam(m.status)};
    // NULL ids never collide under the unique key, so the row is matched by
    // hand first.
    auto updated = conn.exec(
        "UPDATE backup_metrics SET backup_date = $5::date, size_kb = $6::bigint, duration_sec = $7::numeric, "
        "status = $8, created_at = CURRENT_TIMESTAMP WHERE database_name = $1 AND server_id IS NOT DISTINCT FROM "
        "$2::integer AND repository_id IS NOT DISTINCT FROM $3::integer AND backup_file = $4",
        params);
    if (updated.affected() == 0) {
      conn.exec(
          "INSERT INTO backup_metrics (database_name, server_id, repository_id, backup_file, backup_date, size_kb, "
          "duration_sec, status) VALUES ($1, $2::integer, $3::integer, $4, $5::date, $6::bigint, $7::numeric, $8)",
          params);
    }
  } catch (const std::exception& e) {
    core::log_warning("upsert_backup_metric: {}", e.what());
  }
}

void save_backup_metric(const std::string& db, const std::string& file_name, long long size_kb, double duration_sec,
                        const std::string& status, const repo::RecordId& server_id,
                        const repo::RecordId& repository_id) {
  try {
    BackupMetric m;
    m.database_name = db;
    m.server_id = digits_id(server_id);
    m.repository_id = digits_id(repository_id);
    m.backup_file = file_name;
    if (const auto dt = archive::extract_backup_date(file_name)) {
      m.backup_date = archive::format_datetime(*dt).substr(0, 10);
    }
    m.size_kb = size_kb;
    m.duration_sec = duration_sec;
    m.status = status;
    upsert_backup_metric(m);
  } catch (const std::exception& e) {
    core::log_warning("upsert_backup_metric: {}", e.what());
  }
}

}  // namespace quorvane::reports
