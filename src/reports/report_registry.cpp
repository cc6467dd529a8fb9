/*
 * Stores operation reports and backup metrics in PostgreSQL and keeps the matching CSV and PDF
 * files on disk. Each table operation runs inside its own try block, where a thrown error becomes
 * a log line and a neutral result. Queries bind their values as parameters, and result cells come
 * back as optional text that is converted here into JSON records. File pairs are claimed by
 * exclusive creation before anything is written, and a failed write removes both. Retention joins
 * the two sides: it selects old rows, passes their checked files to a callback, deletes the rows
 * and commits once at the end.
 */
#include "reports/report_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "appdb/pool.hpp"
#include "archive/backup_naming.hpp"
#include "config/config.hpp"
#include "core/json_read.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "reports/report_csv.hpp"

namespace quorvane::reports {

namespace fs = std::filesystem;

// Only host and password are replaced in the local copy of the target; its other settings stay as
// configured. An open failure propagates, so callers make this call inside their own try block.
appdb::PgConnection report_db_connect(const std::string& pg_host, const std::string& pg_password) {
  appdb::AppDbTarget target = appdb::app_db_target();
  target.host = pg_host;
  target.password = pg_password;
  return appdb::PgConnection::open(appdb::app_db_params(target, kReportDbConnectTimeout));
}

namespace {

// PostgreSQL's timestamp text ("2026-01-02 03:04:05.5") with the fraction
// padded to six digits, or with "T" for the ISO form.
std::string timestamp_text(const std::string& pg, bool iso) {
  std::string out = pg;
  const auto dot = out.find('.');
  if (dot != std::string::npos) {
    // Trailing zeros are missing from the database text, so ".5" is padded to ".500000" and all
    // fractions have the same width.
    std::string frac = out.substr(dot + 1);
    while (frac.size() < 6) frac += '0';
    out = out.substr(0, dot + 1) + frac;
    // A fraction of zeros only is cut off together with its dot, leaving whole seconds.
    if (frac.find_first_not_of('0') == std::string::npos) out.resize(dot);
  }
  if (iso) {
    const auto sp = out.find(' ');
    if (sp != std::string::npos) out[sp] = 'T';
  }
  return out;
}

// SQL NULL becomes JSON null, which keeps it distinct from an empty string.
nlohmann::ordered_json opt_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Text that is not a number makes stoll throw; the table operation that asked for the record
// catches it.
nlohmann::ordered_json opt_int(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return std::stoll(*v);
}

// Reads cells by position, so the indexes 0 to 10 must follow the column order of kRecordColumns.
// Adding or moving a column there means changing the numbers here.
ReportRecord record_of(const appdb::PgResult& r, std::size_t i, bool iso) {
  ReportRecord rec = ReportRecord::object();
  rec["id"] = std::stoll(r.at(i, 0).value());
  rec["created_at"] = r.at(i, 1) ? nlohmann::ordered_json(timestamp_text(*r.at(i, 1), iso)) : nullptr;
  rec["operation_type"] = opt_text(r.at(i, 2));
  rec["user_name"] = opt_text(r.at(i, 3));
  rec["server_id"] = opt_int(r.at(i, 4));
  rec["repository_id"] = opt_int(r.at(i, 5));
  rec["title"] = opt_text(r.at(i, 6));
  rec["csv_path"] = opt_text(r.at(i, 7));
  rec["pdf_path"] = opt_text(r.at(i, 8));
  // PostgreSQL sends a boolean as the text "t" or "f"; NULL counts as false.
  rec["email_sent"] = r.at(i, 9).value_or("f") == "t";
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  // Metadata falls back to an empty object when the column is NULL or blank, when the reader
  // returns nothing, and when the stored JSON is a literal null.
  if (r.at(i, 10) && !core::trim(*r.at(i, 10)).empty()) {
    meta = core::read_ordered_json(*r.at(i, 10)).value_or(nlohmann::ordered_json::object());
    if (meta.is_null()) meta = nlohmann::ordered_json::object();
  }
  rec["metadata"] = meta;
  return rec;
}

// Shared by the list and the single lookup, which append their own WHERE clause.
constexpr const char* kRecordColumns =
    "SELECT id, created_at, operation_type, user_name, server_id, repository_id, title, csv_path, pdf_path, "
    "email_sent, metadata FROM operation_reports";

// An empty filter string counts the same as an absent one.
bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

// ---- Operation reports ----

namespace {

// A template so that the same transaction runs on a pool lease or on a connection of its own.
// Errors are left to the caller, which logs them.
template <typename Connection>
long long insert_report_row(Connection& conn, const ReportInsert& report) {
  // An empty array is stored as {} as well, because empty() is true for it too.
  const nlohmann::ordered_json meta =
      (report.metadata.is_null() || report.metadata.empty()) ? nlohmann::ordered_json::object() : report.metadata;
  conn.begin();
  // The new id comes from RETURNING in the same statement, so no second query is needed. The
  // metadata is dumped compactly with non-ASCII characters left as they are; dump throws on
  // invalid UTF-8, and then no row is inserted.
  const appdb::PgResult r = conn.query(
      "INSERT INTO operation_reports (operation_type, user_name, server_id, repository_id, title, csv_path, "
      "pdf_path, email_sent, metadata) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::jsonb) RETURNING id",
      report.operation_type, report.user_name, report.server_id, report.repository_id, report.title,
      report.csv_path, report.pdf_path, report.email_sent, meta.dump(-1, ' ', false));
  const long long id = std::stoll(r.at(0, 0).value());
  conn.commit();
  return id;
}

}  // namespace

std::optional<long long> insert_operation_report(const std::string& pg_host, const std::string& pg_password,
                                                 const ReportInsert& report) {
  try {
    // The application database as configured: a connection of the pool
    // serves (no fresh login); other values get a connection of their own.
    const appdb::AppDbTarget configured = appdb::app_db_target();
    // Both values must match; a different password alone is enough to take the separate
    // connection.
    if (pg_host == configured.host && pg_password == configured.password) {
      appdb::PgLease lease = appdb::app_db_pool().lease(kReportDbConnectTimeout);
      return insert_report_row(lease, report);
    }
    appdb::PgConnection conn = report_db_connect(pg_host, pg_password);
    return insert_report_row(conn, report);
  } catch (const std::exception& e) {
    core::log_error("insert_operation_report: {}", e.what());
    return std::nullopt;
  }
}

std::vector<ReportRecord> list_operation_reports(const std::string& pg_host, const std::string& pg_password,
                                                 const ReportFilter& filter) {
  try {
    // The constant condition keeps the WHERE clause valid when no filter is given.
    std::vector<std::string> conditions{"1=1"};
    std::vector<appdb::PgParam> params;
    // The value is pushed before the condition is formatted, so params.size() is already its
    // 1-based placeholder number. With only user_name and date_to given, they become $1 and $2,
    // and limit and offset follow as $3 and $4. Swapping the two steps would shift every number by
    // one.
    auto add = [&](const std::optional<std::string>& value, const char* condition) {
      if (!given(value)) return;
      params.emplace_back(*value);
      // The format string arrives as a function argument, not a compile-time constant, hence
      // fmt::runtime.
      conditions.push_back(fmt::format(fmt::runtime(condition), params.size()));
    };
    add(filter.operation_type, "operation_type = ${}");
    add(filter.user_name, "user_name = ${}");
    add(filter.date_from, "created_at >= ${}::date");
    // Adding a day to the end date includes all of it: "2026-01-31" matches everything before
    // 2026-02-01 00:00.
    add(filter.date_to, "created_at < (${}::date + interval '1 day')");
    params.emplace_back(filter.limit);
    params.emplace_back(filter.offset);
    // Only fixed condition text and placeholder numbers are formatted into the statement; filter
    // values travel separately in params. Limit and offset must be the last two parameters pushed,
    // since their numbers are taken from the end of the list.
    const std::string sql = fmt::format("{} WHERE {} ORDER BY created_at DESC LIMIT ${} OFFSET ${}", kRecordColumns,
                                        core::join(conditions, " AND "), params.size() - 1, params.size());
    appdb::PgConnection conn = report_db_connect(pg_host, pg_password);
    const appdb::PgResult r = conn.exec(sql, params);
    std::vector<ReportRecord> out;
    out.reserve(r.rows());
    for (std::size_t i = 0; i < r.rows(); ++i) out.push_back(record_of(r, i, true));
    return out;
  } catch (const std::exception& e) {
    core::log_error("list_operation_reports: {}", e.what());
    return {};
  }
}

std::optional<ReportRecord> get_operation_report(const std::string& pg_host, const std::string& pg_password,
                                                 long long report_id) {
  try {
    appdb::PgConnection conn = report_db_connect(pg_host, pg_password);
    const appdb::PgResult r = conn.query(std::string(kRecordColumns) + " WHERE id = $1", report_id);
    if (r.empty()) return std::nullopt;
    // Passing false keeps the blank between date and time, unlike the list, which returns the "T"
    // form.
    return record_of(r, 0, false);
  } catch (const std::exception& e) {
    core::log_error("get_operation_report: {}", e.what());
    return std::nullopt;
  }
}

bool delete_operation_report_row(const std::string& pg_host, const std::string& pg_password, long long report_id) {
  try {
    appdb::PgConnection conn = report_db_connect(pg_host, pg_password);
    conn.begin();
    // The number of deleted rows is not checked, so an unknown id also ends in a commit and true.
    conn.query("DELETE FROM operation_reports WHERE id = $1", report_id);
    conn.commit();
    return true;
  } catch (const std::exception& e) {
    core::log_warning("delete_operation_report_row: {}", e.what());
    return false;
  }
}

// ---- Backup metrics ----

void upsert_backup_metric(const std::string& pg_host, const std::string& pg_password, const BackupMetric& m) {
  try {
    std::optional<std::string> duration;
    // The duration is sent as text with two decimals, 12.5 as "12.50", and cast to numeric by the
    // statement. An absent duration stays NULL.
    if (m.duration_sec) duration = fmt::format("{:.2f}", *m.duration_sec);
    appdb::PgConnection conn = report_db_connect(pg_host, pg_password);
    conn.begin();
    // The conflict target needs a unique constraint or index on exactly these four columns.
    // Replacing a row also renews created_at, which the series query uses to order entries of the
    // same date, so a replaced entry moves behind the others of its day.
    conn.query(
        "INSERT INTO backup_metrics (database_name, server_id, repository_id, backup_file, backup_date, size_kb, "
        "duration_sec, status) VALUES ($1, $2, $3, $4, $5::date, $6, $7::numeric, $8) "
        "ON CONFLICT (database_name, server_id, repository_id, backup_file) DO UPDATE SET "
        "backup_date = EXCLUDED.backup_date, size_kb = EXCLUDED.size_kb, duration_sec = EXCLUDED.duration_sec, "
        "status = EXCLUDED.status, created_at = CURRENT_TIMESTAMP",
        m.database_name, m.server_id, m.repository_id, m.backup_file, m.backup_date, m.size_kb, duration, m.status);
    conn.commit();
  } catch (const std::exception& e) {
    core::log_warning("upsert_backup_metric: {}", e.what());
  }
}

std::vector<nlohmann::ordered_json> fetch_backup_metrics_series(const std::string& pg_host,
                                                                const std::string& pg_password,
                                                                const std::string& database_name,
                                                                std::optional<long long> server_id,
                                                                std::optional<long long> repository_id) {
  try {
    appdb::PgConnection conn = report_db_connect(pg_host, pg_password);
    // IS NOT DISTINCT FROM treats two NULLs as equal, so an absent id selects the rows stored
    // without one; a plain "=" would match no row there. The casts give the parameters a type even
    // when they are null.
    const appdb::PgResult r = conn.query(
        "SELECT backup_date, size_kb, duration_sec, backup_file, status FROM backup_metrics "
        "WHERE database_name = $1 AND (server_id IS NOT DISTINCT FROM $2::integer) "
        "AND (repository_id IS NOT DISTINCT FROM $3::integer) ORDER BY backup_date NULLS LAST, created_at",
        database_name, server_id, repository_id);
    std::vector<nlohmann::ordered_json> out;
    for (std::size_t i = 0; i < r.rows(); ++i) {
      nlohmann::ordered_json e = nlohmann::ordered_json::object();
      const std::string file = r.at(i, 3).value_or("");
      if (r.at(i, 0)) {
        e["date"] = *r.at(i, 0);
      } else if (!file.empty()) {
        // Without a stored date, the first ten characters of the file name stand in for it. They
        // are cut in code points so that a multi-byte character is not split, and a shorter name
        // is used whole. The result is not checked to be a date.
        const std::u32string u = core::utf8_to_u32(file);
        e["date"] = core::u32_to_utf8(u.substr(0, 10));
      } else {
        e["date"] = nullptr;
      }
      // A missing size is reported as 0, while a missing duration stays null.
      e["size_kb"] = r.at(i, 1) ? std::stoll(*r.at(i, 1)) : 0LL;
      e["duration_sec"] = r.at(i, 2) ? nlohmann::ordered_json(std::stod(*r.at(i, 2))) : nullptr;
      e["file"] = r.at(i, 3) ? nlohmann::ordered_json(*r.at(i, 3)) : nullptr;
      e["status"] = opt_text(r.at(i, 4));
      out.push_back(std::move(e));
    }
    return out;
  } catch (const std::exception& e) {
    core::log_warning("fetch_backup_metrics_series: {}", e.what());
    return {};
  }
}

// Accepts a positive JSON integer or a string of digits with optional blanks around it: 7 and " 42
// " give 7 and 42, while true, 4.0, -3 and "12a" give nothing.
std::optional<long long> metric_id_of(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number_integer()) {
    const long long v = value.get<long long>();
    if (v == 0 || v < 0) return std::nullopt;
    return v;
  }
  if (value.is_number_float()) return std::nullopt;
  if (!value.is_string()) return std::nullopt;
  const std::string text = core::trim(value.get<std::string>());
  // Eighteen digits fit into a long long, so stoll below cannot overflow; longer text is refused.
  if (value.get<std::string>().empty() || !core::is_ascii_digits(text) || text.size() > 18) return std::nullopt;
  return std::stoll(text);
}

void save_backup_metric(const std::string& db, const std::string& file_name, std::optional<double> size_kb,
                        std::optional<double> duration_sec, const std::string& status,
                        const nlohmann::json& server_id, const nlohmann::json& repository_id) {
  BackupMetric m;
  m.database_name = db;
  m.backup_file = file_name;
  // The fraction is cut off, not rounded: 1536.9 is stored as 1536. An unknown size is stored as
  // 0.
  m.size_kb = size_kb ? static_cast<long long>(*size_kb) : 0;
  m.duration_sec = duration_sec;
  m.status = status;
  m.server_id = metric_id_of(server_id);
  m.repository_id = metric_id_of(repository_id);
  // The date comes from the file name, not from the clock. When none can be parsed, backup_date
  // stays NULL and the series falls back to the start of the file name.
  if (const auto dt = archive::parse_backup_datetime(file_name)) {
    m.backup_date = fmt::format("{:04}-{:02}-{:02}", dt->year, dt->month, dt->day);
  }
  upsert_backup_metric(config::get("SERVER"), config::get("PGPASSWORD"), m);
}

// ---- Report files ----

std::string safe_report_stem(std::string_view filename_stem) {
  // Working on code points makes the limit count characters rather than bytes and keeps the cut
  // from splitting a UTF-8 sequence.
  std::u32string u = core::utf8_to_u32(filename_stem);
  for (char32_t& c : u) {
    // With both kinds of slash replaced, the stem cannot add a folder level to the path: "a/b c"
    // becomes "a_b_c".
    if (c == U' ' || c == U'/' || c == U'\\') c = U'_';
  }
  if (u.size() > 80) u.resize(80);
  return core::u32_to_utf8(u);
}

// The text has minute resolution, so two reports with the same stem in one minute get the same
// base name; write_report_files resolves that with a number.
std::string report_timestamp_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M", &tm);
  return buf;
}

namespace {

// Creates `path` only when it does not exist; -1 with EEXIST when taken.
// A new report file, readable by its owner and group only (whatever the
// umask says).
int create_exclusive(const fs::path& path) {
  // O_EXCL makes the existence check and the creation one atomic step, so two processes cannot
  // both claim a name. O_CLOEXEC keeps the descriptor out of programs started by exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd >= 0) ::fchmod(fd, 0640);
  return fd;
}

// Takes over the descriptor: it is closed on success and on failure alike, so a caller must not
// close it again.
void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before any byte was written; the same data is tried again.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      throw core::OsError(fmt::format("{}: {}", path.string(), std::strerror(err)), err);
    }
    // write may accept only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a write error only at close, so a failure here counts as a failed
  // write.
  if (::close(fd) != 0) {
    const int err = errno;
    throw core::OsError(fmt::format("{}: {}", path.string(), std::strerror(err)), err);
  }
}

}  // namespace

std::pair<std::string, std::string> write_report_files(const fs::path& report_dir, std::string_view filename_stem,
                                                       const std::vector<std::string>& csv_headers,
                                                       const std::vector<std::vector<nlohmann::ordered_json>>& csv_rows,
                                                       std::string_view pdf_bytes) {
  fs::create_directories(report_dir);
  const std::string base = safe_report_stem(filename_stem) + "_" + report_timestamp_now();
  // The whole CSV text is built before any file is created, so an error while formatting leaves
  // nothing on disk.
  std::string csv_text = csv_record(csv_headers);
  for (const auto& row : csv_rows) csv_text += csv_record(row);

  // The first try uses the plain base name, later ones "_2" up to "_9999". Both extensions share
  // the same number, so a pair stays recognisable by its name.
  for (int n = 1; n < 10000; ++n) {
    const std::string name = n == 1 ? base : fmt::format("{}_{}", base, n);
    const fs::path csv_path = report_dir / (name + ".csv");
    const fs::path pdf_path = report_dir / (name + ".pdf");
    const int csv_fd = create_exclusive(csv_path);
    if (csv_fd < 0) {
      const int err = errno;
      if (err == EEXIST) continue;
      throw core::OsError(fmt::format("{}: {}", csv_path.string(), std::strerror(err)), err);
    }
    // The PDF name is claimed before the CSV is written, so content is only written once the
    // complete pair is reserved.
    const int pdf_fd = create_exclusive(pdf_path);
    if (pdf_fd < 0) {
      const int err = errno;
      ::close(csv_fd);
      std::error_code ec;
      // The empty CSV was created by this call and is removed, or a half pair would stay behind
      // and block the name. The error_code overload keeps a failed removal from throwing over the
      // original error.
      fs::remove(csv_path, ec);
      if (err == EEXIST) continue;
      throw core::OsError(fmt::format("{}: {}", pdf_path.string(), std::strerror(err)));
    }
    // A report that cannot be written whole leaves neither file behind.
    try {
      write_all(csv_fd, csv_text, csv_path);
    } catch (...) {
      ::close(pdf_fd);
      // write_all has already closed the CSV descriptor, so only the PDF descriptor needed closing
      // here.
      std::error_code ec;
      fs::remove(csv_path, ec);
      fs::remove(pdf_path, ec);
      throw;
    }
    try {
      write_all(pdf_fd, pdf_bytes, pdf_path);
    } catch (...) {
      // Both descriptors are closed by now; the finished CSV goes as well, because a report counts
      // only as a pair.
      std::error_code ec;
      fs::remove(csv_path, ec);
      fs::remove(pdf_path, ec);
      throw;
    }
    return {csv_path.string(), pdf_path.string()};
  }
  throw core::OsError("write_report_files: no free report file name for " + base);
}

std::optional<fs::path> checked_report_file(const std::optional<std::string>& stored_path,
                                            std::string_view extension) {
  if (!stored_path || stored_path->empty()) return std::nullopt;
  std::error_code ec;
  // canonical fails for a path that does not exist. The checks below run on the resolved path, so
  // a link named "x.csv" is judged by the file it points to.
  const fs::path resolved = fs::canonical(fs::path(*stored_path), ec);
  if (ec) return std::nullopt;
  if (!fs::is_regular_file(resolved, ec) || ec) return std::nullopt;
  // The comparison is case-sensitive: ".CSV" does not pass for ".csv".
  if (resolved.extension().string() != extension) return std::nullopt;
  // Only the immediate parent counts: "_raporty/a.csv" passes, "_raporty/old/a.csv" does not.
  if (resolved.parent_path().filename() != kReportsFolderName) return std::nullopt;
  return resolved;
}

// ---- Retention ----

int run_report_retention(const std::string& pg_host, const std::string& pg_password, long long retention_days,
                         const RemoveFileFn& remove_file_fn, const AuditFn& log_audit_fn) {
  if (retention_days <= 0) return 0;
  int removed = 0;
  try {
    appdb::PgConnection conn = report_db_connect(pg_host, pg_password);
    conn.begin();
    const appdb::PgResult r = conn.query(
        "SELECT id, csv_path, pdf_path FROM operation_reports "
        "WHERE created_at < LOCALTIMESTAMP - make_interval(days => $1::integer)",
        retention_days);
    for (std::size_t i = 0; i < r.rows(); ++i) {
      // Pairs the column positions of the SELECT above with the extension each stored path must
      // have.
      const std::pair<std::size_t, const char*> fields[] = {{1, ".csv"}, {2, ".pdf"}};
      for (const auto& [col, ext] : fields) {
        const auto file = checked_report_file(r.at(i, col), ext);
        // A file that is missing or fails the check is skipped, but its row is still deleted
        // below.
        if (!file) continue;
        try {
          // Only these two error types are ignored, so one file that cannot be removed does not
          // stop the run. Any other exception reaches the outer handler and skips the commit.
          remove_file_fn(file->string());
        } catch (const fs::filesystem_error&) {
        } catch (const core::OsError&) {
        }
      }
      conn.query("DELETE FROM operation_reports WHERE id = $1", std::stoll(r.at(i, 0).value()));
      ++removed;
    }
    conn.commit();
    // The audit entry follows the commit, so it is written only for deletions that took effect,
    // and not for a run that found nothing.
    if (removed > 0 && log_audit_fn) {
      log_audit_fn("system", "report_retention",
                   fmt::format("Removed {} report(s) older than {} days", removed, retention_days), true);
    }
  } catch (const std::exception& e) {
    core::log_error("run_report_retention: {}", e.what());
  }
  return removed;
}

}  // namespace quorvane::reports
