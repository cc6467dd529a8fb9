// Backup list exports: every repository folder's backup files as a CSV list
// and as a PDF summary (with a copy kept in the log directory's reports
// folder).
//
// The repository roots come from the repositories table, read over the
// configured application-database connection; a local path is used as a
// folder as it stands, a share and a bucket are read through their own
// clients with the repository's login (never as a local path), each folder is scanned once (the repository first in
// name order keeps it), and when no repository gives a folder the backup
// directory of the settings is exported as "Default (settings)".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reports/backup_list_pdf.hpp"
#include "reports/report_scan.hpp"

namespace quorvane::reports {

// Which scanned backup files an export lists (the caller's rights); unset:
// every file.
using ScanFilter = std::function<bool(const ScanRecord&)>;

struct ExportRoot {
  std::string path;   // canonical (absolute, normalised) folder; a share's or bucket's path as stored
  std::string label;  // repository name, else its normalised path (or "Repo <id>")
  // The repository whose client reads a remote root (an SMB share with the
  // row's login, an S3 bucket with its configuration); nothing for a local
  // folder.
  std::optional<std::int64_t> repository_id = std::nullopt;
  bool s3 = false;
};

// A repository row as the exports read it (name, path, id; any may be null).
struct RepositoryRow {
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<std::int64_t> id{};
  std::string storage_type = {};  // lower-case; "s3" for a bucket
};

// The rows of "SELECT name, path, id, storage_type FROM repositories ORDER BY name";
// throws on failure.
std::vector<RepositoryRow> load_repository_rows();

// The roots the exports scan, from the given rows (see the header comment);
// `fallback_dir` is the backup directory of the settings. Without
// `with_paths` (a user who does not see host paths) a repository without a
// name is labelled "Repo <id>", never by its path.
std::vector<ExportRoot> export_roots_from_rows(const std::vector<RepositoryRow>& rows,
                                               const std::string& fallback_dir, bool with_paths = true);
// The same over the repositories table; a failed query is logged with
// "<log_prefix>: błąd pobierania repozytoriów: <error>" and counts as no rows.
std::vector<ExportRoot> export_roots(const std::string& log_prefix, bool with_paths = true);

// Lexical normalisation of a path: repeated separators, "." parts and a
// trailing separator removed, ".." resolved; "." for an empty result.
std::string normalize_path_text(const std::string& path);

// The CSV text (CR LF, UTF-8) of the roots' backup files: header
// "Repozytorium", "Baza", "Plik", "Rozmiar", one row per file, a
// "-", "(brak kopii)", "0 KB" row for a root without backup files, and a
// "-", "(<fault>)", "-" row for a remote root that failed ("did not
// answer", "HTTP 500 InternalError"): never a failing root as an empty one.
// With `keep` (a user limited to some databases), only the files it keeps
// are listed, and a root where it keeps none is left out.
std::string backup_list_csv(const std::vector<ExportRoot>& roots, const ScanFilter& keep = {});

// Hands every backup file of one root to `visit` in the layout of
// report_scan.hpp, through the root's own client; failures are logged and
// end that root's walk, and a remote root's failure is told in `fault`
// (when given) in a few words.
std::size_t scan_export_root(const ExportRoot& root, const ScanVisitor& visit, std::string* fault = nullptr);

// The summary of the roots' backup files per label and database; with
// `keep`, only the files it keeps, and no entry for a root without them.
BackupSummary backup_list_summary(const std::vector<ExportRoot>& roots, const ScanFilter& keep = {});
// The date of the first "_YYYY-MM-DD" in a file name, when it is a calendar
// date.
std::optional<std::string> backup_name_date(const std::string& file_name);

// The summary PDF of the roots in `lang`; a copy
// "backup_list_<YYYYmmdd_HHMMSS>.pdf" is written into `copy_dir` (a failure
// to write it is logged and ignored). Errors of the PDF are thrown.
std::string backup_list_pdf_with_copy(const std::vector<ExportRoot>& roots, const std::string& lang,
                                      const std::filesystem::path& copy_dir, const ScanFilter& keep = {});

}  // namespace quorvane::reports
