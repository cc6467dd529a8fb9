// The backup-list summary PDF of the backup export.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "reports/pdf_document.hpp"

namespace quorvane::reports {

struct BackupStats {
  long long count = 0;
  long long total_kb = 0;
  std::optional<std::string> last;  // "YYYY-MM-DD" of the newest dated file
  // A root that failed: its only entry, with the fault in a few words.
  std::optional<std::string> fault = std::nullopt;
};
// Repository label -> database name -> statistics (an empty map: scanned,
// no backups). std::map keeps the names in character-code order.
using BackupSummary = std::map<std::string, std::map<std::string, BackupStats>>;

// A size in KiB as "<n> KB", "<x.xx> MB" or "<x.xx> GB" ("0 KB" for 0 or
// less).
std::string format_size_kb(long long size_kb);

// The summary table, 36 rows on the first A4 page and 41 on each further
// one, the header row repeated on every page.
std::string generate_backups_summary_pdf(const BackupSummary& summary, const std::string& lang = "en");
void draw_backups_summary(PdfDocument& pdf, const BackupSummary& summary, const std::string& lang,
                          const std::filesystem::path& base_dir);

}  // namespace quorvane::reports
