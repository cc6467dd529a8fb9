// Backup metrics: one row per backup file of a database in `backup_metrics`
// (size, duration, status, the date the file name carries), the series the
// charts and the recovery score read.
#pragma once

#include <optional>
#include <string>

#include "repo/record_id.hpp"

namespace quorvane::reports {

struct BackupMetric {
  std::string database_name;
  std::optional<long long> server_id;
  std::optional<long long> repository_id;
  std::string backup_file;
  std::optional<std::string> backup_date;  // "YYYY-MM-DD"
  long long size_kb = 0;
  double duration_sec = 0;
  std::string status;
};

// ---- Functions ----

// Writes or updates the row of (database, server, repository, file); a
// failure is logged as the warning "upsert_backup_metric: ..." and
// swallowed.
void upsert_backup_metric(const BackupMetric& metric);

// The metric of one backup: ids as integers when all digits (else none),
// the date from the file name. Never throws.
void save_backup_metric(const std::string& db, const std::string& file_name, long long size_kb, double duration_sec,
                        const std::string& status, const repo::RecordId& server_id = {},
                        const repo::RecordId& repository_id = {});

}  // namespace quorvane::reports
