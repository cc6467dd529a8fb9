/*
 * Turns the configured backup repositories into a list of roots, walks each one through the client
 * that fits it, and turns the files found into CSV text or per-database totals for a PDF. Control
 * runs from export_roots, which loads the rows or falls back to the settings folder, to
 * scan_export_root, which picks the local, share or bucket walk and catches remote failures. The
 * exports pass in lambdas as visitors, and a visitor that returns false stops the walk. Scan
 * results are not kept between calls, so each export reads the repositories anew.
 */
#include "reports/backup_exports.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <system_error>
#include <tuple>

#include "appdb/runtime_settings.hpp"
#include "archive/backup_naming.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "reports/report_csv.hpp"
#include "reports/report_registry.hpp"
#include "reports/report_scan.hpp"
#include "repo/database_files.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "repo/repository_records.hpp"

namespace quorvane::reports {

namespace fs = std::filesystem;

namespace {

// The month is checked before it indexes the table, so m - 1 stays within 0 to 11. 2024-02-29
// passes, while 1900-02-29 fails because 1900 divides by 100 but not by 400.
bool valid_date(int y, int m, int d) {
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int limit = (m == 2 && leap) ? 29 : days[m - 1];
  return d <= limit;
}

// Makes a relative and an absolute spelling of one folder compare equal. Symbolic links are not
// resolved, so two links to the same folder still count as two.
std::string canonical_text(const std::string& normalized) {
  std::error_code ec;
  const fs::path abs = fs::absolute(normalized, ec);
  if (ec) return normalized;
  return normalize_path_text(abs.string());
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// A remote root's failure in a few words: the repository's fault, an S3
// refusal's status, the system's text of an errno.
std::string remote_fault(const std::exception& e) {
  // An errno has its own system text, so it is answered before the S3 translation is tried.
  if (const auto* os = dynamic_cast<const core::OsError*>(&e)) return std::strerror(os->error_number());
  try {
    repo::throw_s3_fault(e);
  } catch (const repo::RepositoryFault& fault) {
    // (An error told only by its own text is not repeated: it may name paths.)
    if (fault.fault() != e.what()) return fault.fault();
  }
  return "failed";
}

// The walk of report_scan over a bucket: one listing of every key under
// the repository's prefix, read as folders and files in the walk's order.
// The export waits for it: one bounded try per page.
std::size_t scan_s3_root(const ExportRoot& root, const ScanVisitor& visit) {
  // repository_id is dereferenced unchecked here, so the caller must have tested it, as
  // scan_export_root does.
  const std::optional<repo::S3Config> cfg = repo::get_repository_s3_config(*root.repository_id);
  if (!cfg) throw core::RuntimeFailure("S3 configuration missing");
  const repo::RepositoryCredentials creds = repo::get_repository_credentials(*root.repository_id);
  // Without the closing slash a prefix "backups" would also match keys under "backups2/". An empty
  // prefix stays empty and lists the whole bucket.
  std::string top = repo::object_key(*cfg, std::vector<std::optional<std::string>>{});
  if (!top.empty()) top += "/";
  struct Entry {
    std::string top, db, file;
    std::int64_t size;
    bool operator<(const Entry& o) const { return std::tie(top, db, file) < std::tie(o.top, o.db, o.file); }
  };
  std::vector<Entry> entries;
  for (const repo::S3Object& o :
       repo::list_keys_starting(*cfg, creds.username.value_or(""), creds.password.value_or(""), top,
                                repo::s3_check_options())) {
    const std::vector<std::string> parts = core::split(o.name, "/");
    if (parts.size() < 2 || scan_skips_folder(parts[0]) || !is_backup_name(parts.back())) continue;
    const bool server = core::starts_with(parts[0], "server_");
    // Depth decides which keys count: server_x/db/file has three parts, any other top folder gives
    // db/file with two. A key such as shop/old/file is skipped.
    if (parts.size() != (server ? 3u : 2u)) continue;
    // An empty database part must be dropped, because an empty db marks a plain folder in the loop
    // below and the file would be reported under the server folder's name.
    if (server && (parts[1].empty() || scan_skips_folder(parts[1]))) continue;
    entries.push_back({parts[0], server ? parts[1] : std::string(), parts.back(), o.size});
  }
  std::sort(entries.begin(), entries.end());
  std::size_t count = 0;
  for (const Entry& e : entries) {
    // Counted before the visit, so the result includes the record at which the visitor stopped and
    // those it chose to ignore.
    ++count;
    const bool server = !e.db.empty();
    if (!visit(ScanRecord{server ? e.db : e.top, e.file, e.size / 1024,
                          server ? server_folder_id(e.top) : std::nullopt}))
      return count;
  }
  return count;
}

// The walk of report_scan over a share, with the repository's login.
std::size_t scan_share_root(const ExportRoot& root, const ScanVisitor& visit) {
  const repo::RepositoryCredentials creds = root.repository_id
                                                ? repo::get_repository_credentials(*root.repository_id)
                                                : repo::RepositoryCredentials{};
  const repo::OptText user = creds.username.value_or(""), pass = creds.password.value_or("");
  std::size_t count = 0;
  // The kept folders of `dir`, and whether `dir` ignores letter case.
  // Each folder is read in one listing, its entries' kinds and sizes with it.
  const auto folders = [&](const std::string& dir, bool& folds) {
    std::vector<std::string> entries, kept;
    for (repo::RepoDirEntry& e : repo::r_list_entries(dir, user, pass)) {
      // The name is copied into kept before the next line moves it away; in the other order kept
      // would receive a moved-from string. The case check gets the names of files as well as
      // folders.
      if (e.is_dir && !scan_skips_folder(e.name)) kept.push_back(e.name);
      entries.push_back(std::move(e.name));
    }
    folds = repo::folder_ignores_case(dir, entries, user, pass);
    return sorted(std::move(kept));
  };
  // Where the folder ignores case, each file counts for the database it names.
  const auto database = [&](const std::string& dir, const std::string& db, std::optional<std::int64_t> sid,
                            bool folds) {
    std::vector<repo::RepoDirEntry> entries = repo::r_list_entries(dir, user, pass);
    std::sort(entries.begin(), entries.end(),
              [](const repo::RepoDirEntry& a, const repo::RepoDirEntry& b) { return a.name < b.name; });
    for (const repo::RepoDirEntry& e : entries) {
      if (!is_backup_name(e.name) || e.is_dir) continue;
      ++count;
      // The size from the listing is preferred; a further request is made only for an entry that
      // came without one.
      const std::uint64_t size = e.size ? *e.size : repo::r_getsize(repo::r_join(dir, e.name), user, pass);
      const std::string owner = folds ? archive::database_named_in_backup(e.name, db) : db;
      if (!visit(ScanRecord{owner, e.name, static_cast<long long>(size / 1024), sid})) return false;
    }
    return true;
  };
  bool root_folds = false;
  for (const std::string& name : folders(root.path, root_folds)) {
    const std::string top = repo::r_join(root.path, name);
    if (core::starts_with(name, "server_")) {
      bool folds = false;
      // folders sets folds while the range is evaluated, once and before the first pass, so the
      // body reads the finished value. Databases below a server folder follow that folder's case
      // rule, not the root's.
      for (const std::string& db : folders(top, folds))
        if (!database(repo::r_join(top, db), db, server_folder_id(name), folds)) return count;
    } else if (!database(top, name, std::nullopt, root_folds)) {
      return count;
    }
  }
  return count;
}

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The _r form fills the local tm, so concurrent exports share no static buffer. The stamp, such
  // as 20240305_140709, takes 15 characters and a terminator.
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

}  // namespace

std::string normalize_path_text(const std::string& path) {
  if (path.empty()) return ".";
  // A trailing separator survives lexically_normal, so the loop strips it:
  // "/srv/./backups//daily/../" becomes "/srv/backups/" and then "/srv/backups". The size test
  // keeps the root "/" from ending up empty.
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::vector<RepositoryRow> load_repository_rows() {
  appdb::PgConnection conn = report_db_connect(config::get("SERVER"), config::get("PGPASSWORD"));
  // Reading storage_type through to_jsonb yields null where the table has no such column, instead
  // of failing the query; COALESCE makes that an empty text, which is not a bucket.
  const appdb::PgResult r =
      conn.exec("SELECT name, path, id, COALESCE(to_jsonb(r) ->> 'storage_type', '') FROM repositories r ORDER BY name");
  std::vector<RepositoryRow> rows;
  for (std::size_t i = 0; i < r.rows(); ++i) {
    const std::string id = core::trim(r.at(i, 2).value_or(""));
    rows.push_back(RepositoryRow{r.at(i, 0), r.at(i, 1),
                                 core::is_ascii_digits(id) ? core::parse_python_int(id) : std::nullopt,
                                 core::ascii_lower(core::trim(r.at(i, 3).value_or("")))});
  }
  return rows;
}

std::vector<ExportRoot> export_roots_from_rows(const std::vector<RepositoryRow>& rows,
                                               const std::string& fallback_dir, bool with_paths) {
  std::vector<ExportRoot> roots;
  std::set<std::string> seen;
  for (const auto& row : rows) {
    const std::string raw = core::trim(row.path.value_or(""));
    const bool s3 = row.storage_type == "s3";
    // A bucket and a share are never read as local folders.
    if (s3 && !row.id) continue;
    if (raw.empty() && !s3) continue;
    const bool share = !s3 && repo::is_smb_path(raw);
    const std::string normalized = s3 || share ? raw : normalize_path_text(raw);
    // The key that tells duplicates apart: a bucket goes by its repository id, such as "s3:7", so
    // two repositories on one bucket both stay. A share is compared by its trimmed text and a
    // local folder by its absolute path.
    const std::string canonical = s3 ? "s3:" + std::to_string(*row.id) : share ? raw : canonical_text(normalized);
    if (!seen.insert(canonical).second) continue;
    const std::string name = row.name.value_or("");
    std::string label = name;
    if (label.empty()) label = with_paths ? normalized : "Repo" + (row.id ? " " + std::to_string(*row.id) : "");
    ExportRoot root{s3 ? raw : canonical, label};
    if (s3 || share) root.repository_id = row.id;
    root.s3 = s3;
    roots.push_back(std::move(root));
  }
  // Also reached when rows exist but each was skipped, for instance for an empty path.
  if (roots.empty()) {
    roots.push_back(ExportRoot{canonical_text(normalize_path_text(fallback_dir)), "Default (settings)"});
  }
  return roots;
}

std::vector<ExportRoot> export_roots(const std::string& log_prefix, bool with_paths) {
  std::vector<RepositoryRow> rows;
  try {
    // A failed query must not stop the export: with no rows, the fallback folder is exported
    // instead.
    rows = load_repository_rows();
  } catch (const std::exception& e) {
    core::log_warning("{}: błąd pobierania repozytoriów: {}", log_prefix, e.what());
    rows.clear();
  }
  std::string fallback = appdb::opt("backup_dir").value_or("");
  if (fallback.empty()) fallback = config::get("BACKUP_DIR");
  return export_roots_from_rows(rows, fallback, with_paths);
}

std::string backup_list_csv(const std::vector<ExportRoot>& roots, const ScanFilter& keep) {
  std::string out = csv_record(std::vector<std::string>{"Repozytorium", "Baza", "Plik", "Rozmiar"});
  for (const auto& root : roots) {
    std::size_t found = 0;
    std::string fault;
    scan_export_root(
        root,
        [&](const ScanRecord& rec) {
          // Returning true for a file left out keeps the walk going; false would end it and lose
          // the files after it.
          if (keep && !keep(rec)) return true;
          ++found;
          out += csv_record(std::vector<std::string>{root.label, rec.database, rec.file_name, format_size_kb(rec.size_kb)});
          return true;
        },
        &fault);
    // Rows already written for a root that failed midway stay in the list, and the fault row
    // follows them. It is written even when keep is set.
    if (!fault.empty()) out += csv_record(std::vector<std::string>{root.label, "-", "(" + fault + ")", "-"});
    else if (found == 0 && !keep) out += csv_record(std::vector<std::string>{root.label, "-", "(brak kopii)", "0 KB"});
  }
  return out;
}

std::size_t scan_export_root(const ExportRoot& root, const ScanVisitor& visit, std::string* fault) {
  // Local roots are walked outside the try, so fault is set only for remote ones. It is not
  // cleared on success either, so callers pass a fresh string for each root.
  if (!root.s3 && !repo::is_smb_path(root.path)) return scan_repo_files(root.path, visit);
  try {
    if (root.s3) {
      if (!root.repository_id) return 0;
      return scan_s3_root(root, visit);
    }
    return scan_share_root(root, visit);
  } catch (const std::exception& e) {
    core::log_warning("_scan_repo_files: {}: {}", root.label, e.what());
    if (fault != nullptr) *fault = remote_fault(e);
    // Records may have reached visit before the failure, so 0 here does not mean that none were
    // handed over.
    return 0;
  }
}

std::optional<std::string> backup_name_date(const std::string& file_name) {
  static const std::regex pattern("_(\\d{4})-(\\d{2})-(\\d{2})");
  std::smatch m;
  // Only the first match is considered: "a_2024-13-01_2024-01-05.bak" gives nothing, since month
  // 13 is refused and the later date is not tried.
  if (!std::regex_search(file_name, m, pattern)) return std::nullopt;
  const int y = std::stoi(m[1].str()), mo = std::stoi(m[2].str()), d = std::stoi(m[3].str());
  if (!valid_date(y, mo, d)) return std::nullopt;
  return m[1].str() + "-" + m[2].str() + "-" + m[3].str();
}

BackupSummary backup_list_summary(const std::vector<ExportRoot>& roots, const ScanFilter& keep) {
  BackupSummary summary;
  for (const auto& root : roots) {
    // Creates the entry even if no file follows, which is how a root without backups shows up in
    // the summary.
    auto& databases = summary[root.label];
    std::string fault;
    scan_export_root(
        root,
        [&](const ScanRecord& rec) {
          if (keep && !keep(rec)) return true;
          BackupStats& stats = databases[rec.database];
          stats.count += 1;
          stats.total_kb += rec.size_kb;
          // Comparing as text gives date order because the parts are zero-padded and run from year
          // to day. A file without a date still counts in the totals but leaves last alone.
          if (auto date = backup_name_date(rec.file_name); date && (!stats.last || *date > *stats.last)) stats.last = date;
          return true;
        },
        &fault);
    if (!fault.empty()) {
      // Totals gathered before the failure would read as complete, so they give way to a single
      // "-" entry carrying the fault.
      databases.clear();
      databases["-"].fault = fault;
      continue;
    }
    // Erasing destroys the map that databases refers to, so this must remain its last use in the
    // pass.
    if (keep && databases.empty()) summary.erase(root.label);
  }
  return summary;
}

std::string backup_list_pdf_with_copy(const std::vector<ExportRoot>& roots, const std::string& lang,
                                      const fs::path& copy_dir, const ScanFilter& keep) {
  // Built outside the try, so a PDF error reaches the caller, while a failed copy only logs a
  // warning.
  const std::string pdf = generate_backups_summary_pdf(backup_list_summary(roots, keep), lang);
  try {
    const fs::path copy = copy_dir / ("backup_list_" + local_stamp() + ".pdf");
    // The stream creates no folders, so copy_dir has to exist for the copy to be written.
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot open " + copy.string());
    out.write(pdf.data(), static_cast<std::streamsize>(pdf.size()));
    // Closing flushes the buffered bytes, so a full disk may show only now; the stream is
    // therefore tested after it.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + copy.string());
    core::log_info("Zapisano kopię PDF do: {}", copy.string());
  } catch (const std::exception& e) {
    core::log_warning("Nie udało się zapisać kopii PDF na dysku: {}", e.what());
  }
  return pdf;
}

}  // namespace quorvane::reports
