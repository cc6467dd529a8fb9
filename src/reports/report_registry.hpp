// Report store: the operation-report rows, the backup metrics, the report
// file pairs and report retention.
//
// Every table operation takes the application database's host and password
// first, opens its own connection (the configured port, user and database,
// with a connect time-out), and never throws: failures are logged once and
// answered with a neutral value (nothing, false, an empty list).
//
// Report files live in a reports folder named "_raporty". A stored path is
// only ever read, sent or removed when it resolves (symlinks followed) to a
// regular file with the expected extension directly inside such a folder;
// anything else counts as missing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "appdb/pg.hpp"

namespace quorvane::reports {

using ReportRecord = nlohmann::ordered_json;

inline constexpr const char* kReportsFolderName = "_raporty";
inline constexpr int kReportDbConnectTimeout = 10;

// ---- Connection ----

// The application database with `pg_host` and `pg_password` in place of the
// configured ones. Throws appdb::PgError.
appdb::PgConnection report_db_connect(const std::string& pg_host, const std::string& pg_password);

// ---- Operation reports ----

struct ReportInsert {
  std::string operation_type;
  std::optional<std::string> user_name;
  std::string title;
  std::string csv_path;
  std::string pdf_path;
  bool email_sent = false;
  std::optional<long long> server_id;
  std::optional<long long> repository_id;
  nlohmann::ordered_json metadata = nullptr;  // null or {} stores {}
};
// The new row's id, nothing on failure ("insert_operation_report: ...").
std::optional<long long> insert_operation_report(const std::string& pg_host, const std::string& pg_password,
                                                 const ReportInsert& report);

struct ReportFilter {
  std::optional<std::string> operation_type;
  std::optional<std::string> user_name;
  std::optional<std::string> date_from;  // "YYYY-MM-DD", its whole day on
  std::optional<std::string> date_to;    // up to the next midnight, excluded
  long long limit = 100;
  long long offset = 0;
};
// Records newest first (created_at as ISO text); empty on failure.
std::vector<ReportRecord> list_operation_reports(const std::string& pg_host, const std::string& pg_password,
                                                 const ReportFilter& filter = {});
// The record (created_at as "YYYY-MM-DD HH:MM:SS[.ffffff]"), nothing for no
// row (no log line) and on failure.
std::optional<ReportRecord> get_operation_report(const std::string& pg_host, const std::string& pg_password,
                                                 long long report_id);
// True when the delete committed (also for an id without a row).
bool delete_operation_report_row(const std::string& pg_host, const std::string& pg_password, long long report_id);

// ---- Backup metrics ----

struct BackupMetric {
  std::string database_name;
  std::string backup_file;
  long long size_kb = 0;
  std::optional<double> duration_sec;
  std::string status;
  std::optional<long long> server_id;
  std::optional<long long> repository_id;
  std::optional<std::string> backup_date;  // "YYYY-MM-DD"
};
// Inserts or, for the same key with both ids present, replaces the values.
// Failures are logged ("upsert_backup_metric: ...") and swallowed.
void upsert_backup_metric(const std::string& pg_host, const std::string& pg_password, const BackupMetric& metric);
// Entries {date, size_kb, duration_sec, file, status} of one database in one
// server and repository (nothing matches exactly the null ids), by date,
// undated last. Empty on failure.
std::vector<nlohmann::ordered_json> fetch_backup_metrics_series(const std::string& pg_host,
                                                                const std::string& pg_password,
                                                                const std::string& database_name,
                                                                std::optional<long long> server_id = std::nullopt,
                                                                std::optional<long long> repository_id = std::nullopt);
// The backup pipeline's record of one completed backup, with the configured
// application database. Ids: a whole number (text with blanks allowed)
// counts, anything else (none, 0, negative, letters) stores null.
void save_backup_metric(const std::string& db, const std::string& file_name, std::optional<double> size_kb,
                        std::optional<double> duration_sec, const std::string& status,
                        const nlohmann::json& server_id = nullptr, const nlohmann::json& repository_id = nullptr);
// The id rule of save_backup_metric.
std::optional<long long> metric_id_of(const nlohmann::json& value);

// ---- Report files ----

// The file stem as the names use it: spaces and slashes to "_", at most 80
// characters.
std::string safe_report_stem(std::string_view filename_stem);
// The local time as "%Y-%m-%d_%H-%M".
std::string report_timestamp_now();

// Writes "<stem>_<timestamp>.csv" then ".pdf" into `report_dir` (created
// with its parents). A name pair already taken gets "_2", "_3" ... before
// both extensions; names are claimed by exclusive creation, so no report
// overwrites another. Returns (csv path, pdf path). Throws on failure.
std::pair<std::string, std::string> write_report_files(const std::filesystem::path& report_dir,
                                                       std::string_view filename_stem,
                                                       const std::vector<std::string>& csv_headers,
                                                       const std::vector<std::vector<nlohmann::ordered_json>>& csv_rows,
                                                       std::string_view pdf_bytes);

// The stored path as a file that may be read or removed: symlinks resolved,
// a regular file with `extension` (".csv", ".pdf") directly inside a folder
// named "_raporty". Nothing otherwise.
std::optional<std::filesystem::path> checked_report_file(const std::optional<std::string>& stored_path,
                                                         std::string_view extension);

// ---- Retention ----

using RemoveFileFn = std::function<void(const std::string& path)>;
using AuditFn = std::function<void(const std::string& user, const std::string& action, const std::string& details,
                                   bool success)>;
// Removes the reports created more than `retention_days` days ago by the
// database clock: their files (through `remove_file_fn`, only files that
// pass checked_report_file; its filesystem errors ignored) and their rows,
// in one transaction; one audit entry when any was removed. Returns the
// rows processed; 0 at once for 0 or fewer days.
int run_report_retention(const std::string& pg_host, const std::string& pg_password, long long retention_days,
                         const RemoveFileFn& remove_file_fn, const AuditFn& log_audit_fn = nullptr);

}  // namespace quorvane::reports
