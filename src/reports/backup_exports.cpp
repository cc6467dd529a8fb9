#include "reports/backup_exports.hpp"

#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <system_error>

#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "reports/report_csv.hpp"
#include "reports/report_registry.hpp"
#include "reports/report_scan.hpp"

namespace quorvane::reports {

namespace fs = std::filesystem;

namespace {

bool valid_date(int y, int m, int d) {
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int limit = (m == 2 && leap) ? 29 : days[m - 1];
  return d <= limit;
}

std::string canonical_text(const std::string& normalized) {
  std::error_code ec;
  const fs::path abs = fs::absolute(normalized, ec);
  if (ec) return normalized;
  return normalize_path_text(abs.string());
}

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

}  // namespace

std::string normalize_path_text(const std::string& path) {
  if (path.empty()) return ".";
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::vector<RepositoryRow> load_repository_rows() {
  appdb::PgConnection conn = report_db_connect(config::get("SERVER"), config::get("PGPASSWORD"));
  const appdb::PgResult r = conn.exec("SELECT name, path, id FROM repositories ORDER BY name");
  std::vector<RepositoryRow> rows;
  for (std::size_t i = 0; i < r.rows(); ++i) {
    const std::string id = core::trim(r.at(i, 2).value_or(""));
    rows.push_back(RepositoryRow{r.at(i, 0), r.at(i, 1),
                                 core::is_ascii_digits(id) ? core::parse_python_int(id) : std::nullopt});
  }
  return rows;
}

std::vector<ExportRoot> export_roots_from_rows(const std::vector<RepositoryRow>& rows,
                                               const std::string& fallback_dir, bool with_paths) {
  std::vector<ExportRoot> roots;
  std::set<std::string> seen;
  for (const auto& row : rows) {
    const std::string raw = core::trim(row.path.value_or(""));
    if (raw.empty()) continue;
    const std::string normalized = normalize_path_text(raw);
    const std::string canonical = canonical_text(normalized);
    if (!seen.insert(canonical).second) continue;
    const std::string name = row.name.value_or("");
    std::string label = name;
    if (label.empty()) label = with_paths ? normalized : "Repo" + (row.id ? " " + std::to_string(*row.id) : "");
    roots.push_back(ExportRoot{canonical, label});
  }
  if (roots.empty()) {
    roots.push_back(ExportRoot{canonical_text(normalize_path_text(fallback_dir)), "Default (settings)"});
  }
  return roots;
}

std::vector<ExportRoot> export_roots(const std::string& log_prefix, bool with_paths) {
  std::vector<RepositoryRow> rows;
  try {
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
    scan_repo_files(root.path, [&](const ScanRecord& rec) {
      if (keep && !keep(rec)) return true;
      ++found;
      out += csv_record(std::vector<std::string>{root.label, rec.database, rec.file_name, format_size_kb(rec.size_kb)});
      return true;
    });
    if (found == 0 && !keep) out += csv_record(std::vector<std::string>{root.label, "-", "(brak kopii)", "0 KB"});
  }
  return out;
}

std::optional<std::string> backup_name_date(const std::string& file_name) {
  static const std::regex pattern("_(\\d{4})-(\\d{2})-(\\d{2})");
  std::smatch m;
  if (!std::regex_search(file_name, m, pattern)) return std::nullopt;
  const int y = std::stoi(m[1].str()), mo = std::stoi(m[2].str()), d = std::stoi(m[3].str());
  if (!valid_date(y, mo, d)) return std::nullopt;
  return m[1].str() + "-" + m[2].str() + "-" + m[3].str();
}

BackupSummary backup_list_summary(const std::vector<ExportRoot>& roots, const ScanFilter& keep) {
  BackupSummary summary;
  for (const auto& root : roots) {
    auto& databases = summary[root.label];
    scan_repo_files(root.path, [&](const ScanRecord& rec) {
      if (keep && !keep(rec)) return true;
      BackupStats& stats = databases[rec.database];
      stats.count += 1;
      stats.total_kb += rec.size_kb;
      if (auto date = backup_name_date(rec.file_name); date && (!stats.last || *date > *stats.last)) stats.last = date;
      return true;
    });
    if (keep && databases.empty()) summary.erase(root.label);
  }
  return summary;
}

std::string backup_list_pdf_with_copy(const std::vector<ExportRoot>& roots, const std::string& lang,
                                      const fs::path& copy_dir, const ScanFilter& keep) {
  const std::string pdf = generate_backups_summary_pdf(backup_list_summary(roots, keep), lang);
  try {
    const fs::path copy = copy_dir / ("backup_list_" + local_stamp() + ".pdf");
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot open " + copy.string());
    out.write(pdf.data(), static_cast<std::streamsize>(pdf.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + copy.string());
    core::log_info("Zapisano kopię PDF do: {}", copy.string());
  } catch (const std::exception& e) {
    core::log_warning("Nie udało się zapisać kopii PDF na dysku: {}", e.what());
  }
  return pdf;
}

}  // namespace quorvane::reports
