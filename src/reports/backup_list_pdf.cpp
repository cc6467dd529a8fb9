/*
 * Draws the backup summary as one bordered table, with a row for each database of each repository
 * label. generate_backups_summary_pdf hands draw_backups_summary to render_pdf, which supplies the
 * document. Inside, small lambdas share the font and the column widths: data_row calls page_check
 * first, which starts a new page and repeats the header when little room is left. Texts are
 * shortened before they are drawn, because the cells have fixed widths and do not wrap.
 */
#include "reports/backup_list_pdf.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/text.hpp"
#include "reports/backup_report_pdf.hpp"
#include "reports/generic_report_pdf.hpp"
#include "reports/pdf_report_util.hpp"

namespace quorvane::reports {

std::string format_size_kb(long long size_kb) {
  if (size_kb <= 0) return "0 KB";
  if (size_kb >= 1048576) return fmt::format("{:.2f} GB", static_cast<double>(size_kb) / 1048576.0);
  if (size_kb >= 1024) return fmt::format("{:.2f} MB", static_cast<double>(size_kb) / 1024.0);
  return fmt::format("{} KB", size_kb);
}

namespace {

// Lengths are counted in code points, not bytes, so a multi-byte letter is never split. With 28,
// 25 and a mark, a name of 28 characters stays whole, while one of 29 becomes 25 plus the
// ellipsis.
std::string cut(const std::string& text, std::size_t max, std::size_t keep, bool mark) {
  const std::u32string u = core::utf8_to_u32(text);
  if (u.size() <= max) return text;
  return core::u32_to_utf8(u.substr(0, keep)) + (mark ? "\xE2\x80\xA6" : "");
}

}  // namespace

void draw_backups_summary(PdfDocument& pdf, const BackupSummary& summary, const std::string& lang,
                          const std::filesystem::path& base_dir) {
  pdf.add_page();
  pdf.set_auto_page_break(true, 15);
  const std::string title = config::get_text(lang, "Quorvane \xE2\x80\x93 Database backup console");
  const std::string subtitle = config::get_text(lang, "Backup list summary (all repositories)");
  const std::string generated = config::get_text(lang, "Generated:");
  const std::string font = select_report_font(pdf, base_dir, 14, "B");
  auto safe = [&](const std::string& t) { return font_safe(font, t); };
  pdf.cell(0, 10, safe(title), 0, true, "C");
  pdf.set_font(font, "", 11);
  pdf.cell(0, 8, safe(subtitle), 0, true, "C");
  pdf.set_font(font, "", 9);
  pdf.cell(0, 6, safe(generated + " " + report_time_now_text()), 0, true, "C");
  pdf.ln(6);

  const double widths[] = {60, 50, 20, 30, 28};
  std::vector<std::string> headers;
  for (const char* key : {"Repository", "Database", "Backups", "Last date", "Size"}) {
    headers.push_back(safe(cut(config::get_text(lang, key), 30, 30, false)));
  }
  auto header_row = [&] {
    pdf.set_fill_color(220, 230, 220);
    pdf.set_font(font, "", 8);
    for (std::size_t i = 0; i < headers.size(); ++i) pdf.cell(widths[i], 7, headers[i], 1, false, "C", true);
    pdf.ln(7);
  };
  header_row();
  auto page_check = [&] {
    // Tested before the first cell, so a row never splits across pages. A row starting at 260 ends
    // at 266, ahead of the automatic break 15 above the page's bottom edge, which would bring no
    // header row.
    if (pdf.get_y() > 260) {
      pdf.add_page();
      pdf.set_font(font, "", 8);
      header_row();
    }
  };
  auto data_row = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                      const std::string& e) {
    page_check();
    pdf.cell(widths[0], 6, safe(a), 1, false, "L");
    pdf.cell(widths[1], 6, safe(b), 1, false, "L");
    pdf.cell(widths[2], 6, safe(c), 1, false, "R");
    pdf.cell(widths[3], 6, safe(d), 1, false, "C");
    pdf.cell(widths[4], 6, safe(e), 1, false, "R");
    pdf.ln(6);
  };
  for (const auto& [label, dbs] : summary) {
    const std::string short_label = cut(label, 32, 29, true);
    if (dbs.empty()) {
      data_row(short_label, "-", "0", "-", "0 KB");
      continue;
    }
    for (const auto& [name, stats] : dbs) {
      // A fault entry has no meaningful numbers, so dashes are shown instead of its zero count and
      // size.
      if (stats.fault) {
        data_row(short_label, cut("(" + *stats.fault + ")", 28, 25, true), "-", "-", "-");
        continue;
      }
      data_row(short_label, cut(name, 28, 25, true), std::to_string(stats.count),
               stats.last ? stats.last->substr(0, 10) : "-", cut(format_size_kb(stats.total_kb), 12, 12, false));
    }
  }
}

std::string generate_backups_summary_pdf(const BackupSummary& summary, const std::string& lang) {
  const std::filesystem::path base = config::base_dir();
  return render_pdf([&](PdfDocument& pdf) { draw_backups_summary(pdf, summary, lang, base); });
}

}  // namespace quorvane::reports
