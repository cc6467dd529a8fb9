/*
 * Draws the backup report: a page head, a table coloured by outcome, and a retention footer.
 * draw_backup_report first settles the columns from the layout and from whether any row has a
 * reason, then splits the input into table rows and retention notes, and only then draws from top
 * to bottom. backup_size_value_kb turns the size text back into a number for the colouring. The
 * font name from select_report_font goes to each later set_font and font_safe call, so the font
 * must be selected before text is drawn.
 */
#include "reports/backup_report_pdf.hpp"

#include <cmath>
#include <limits>

#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/text.hpp"
#include "reports/generic_report_pdf.hpp"
#include "reports/operation_reports.hpp"
#include "reports/pdf_report_util.hpp"
#include "reports/report_csv.hpp"
#include "reports/report_layout.hpp"

namespace quorvane::reports {

namespace fs = std::filesystem;

std::string select_report_font(PdfDocument& pdf, const fs::path& base_dir, double size,
                               const std::string& /*helvetica_style*/) {
  // The font is registered once per document; later calls only select it at the new size.
  if (pdf.has_font("DejaVu")) {
    pdf.set_font("DejaVu", "", size);
  } else {
    register_dejavu(pdf, base_dir, size);
  }
  return "DejaVu";
}

std::string font_safe(const std::string& family, const std::string& text) {
  // Only a core font needs its text brought to Latin-1; reports never
  // select one.
  if (!(family == "Helvetica" || family == "Arial" || family == "Times" || family == "Courier")) return text;
  std::u32string u = core::utf8_to_u32(text);
  for (char32_t& c : u) {
    if (c > 0xFF) c = U'?';
  }
  return core::u32_to_utf8(u);
}

namespace {

// The integer part (towards zero) of a finite KiB value; values beyond the
// integer range stay at its ends instead of wrapping round.
long long whole_kb(double kb) {
  // Casting a double beyond the target's range is undefined in C++, so the limits are tested
  // before the cast. The caller's multiplication may even reach infinity, which the first test
  // also catches.
  constexpr double kMax = 9.2e18;  // just inside the range of long long
  if (kb >= kMax) return std::numeric_limits<long long>::max();
  if (kb <= -kMax) return std::numeric_limits<long long>::min();
  return static_cast<long long>(kb);
}

}  // namespace

// Reads a size as people write it: "1,5 GB" becomes 1.5 and then 1572864, and a bare "512" counts
// as KB. Empty, unreadable or unknown text gives 0, which the report colours like a missing
// backup.
long long backup_size_value_kb(const nlohmann::ordered_json& size_text) {
  try {
    const std::string s = core::ascii_upper(core::trim(size_text.is_null() ? "" : csv_cell_text(size_text)));
    if (s.empty() || core::starts_with(s, "0 ")) return 0;
    const auto words = core::split_whitespace(s);
    if (words.empty()) return 0;
    const auto number = core::parse_python_float(core::replace_all(words[0], ",", "."));
    if (!number || !std::isfinite(*number)) return 0;
    const std::string unit = words.size() >= 2 ? words[1] : "KB";
    const double n = *number;
    if (core::starts_with(unit, "GB")) return whole_kb(n * 1024 * 1024);
    if (core::starts_with(unit, "MB")) return whole_kb(n * 1024);
    if (core::starts_with(unit, "KB")) return whole_kb(n);
    // A few bytes are raised to 1 KB: 200 B would otherwise round down to 0 and be coloured as an
    // empty backup.
    if (core::starts_with(unit, "B")) return n <= 0 ? 0 : std::max<long long>(1, whole_kb(n / 1024));
    return 0;
  } catch (const std::exception&) {
    return 0;
  }
}

namespace {

// Null, false, zero and empty values count as unset, so they leave no stray words in the retention
// text.
bool cell_set(const nlohmann::ordered_json& c) {
  if (c.is_null()) return false;
  if (c.is_boolean()) return c.get<bool>();
  if (c.is_number()) return c.get<double>() != 0.0;
  if (c.is_string()) return !c.get<std::string>().empty();
  return !c.empty();
}

}  // namespace

void draw_backup_report(PdfDocument& pdf, const std::vector<std::vector<nlohmann::ordered_json>>& csv_rows,
                        const std::string& lang, const fs::path& base_dir) {
  const Layout layout = get_report_layout();
  const Layout flags = common_flags(layout);
  // A flag missing from the layout counts as on, so only an explicit setting hides a part.
  auto flag = [&](const char* name) { return !flags.contains(name) || as_bool(flags[name], true); };
  const Rgb accent = parse_hex_rgb(appdb::opt("report_accent_color").value_or("#1a4d8c"));
  const Rgb header_fill = lighten_rgb(accent, 0.78);
  pdf.add_page();
  pdf.set_auto_page_break(true, 15);

  const std::string default_title = config::get_text(lang, "Quorvane \xE2\x80\x93 Database backup console");
  const std::string title = config::get_text(lang, "Database backup report");
  const std::string generated_label = config::get_text(lang, "Generated:");
  const std::vector<std::string> all_headers = backup_report_headers(lang);
  const std::string retention_label = config::get_text(lang, "Backup retention:");

  // The reason column takes its room only when a database failed.
  bool any_reason = false;
  for (const auto& row : csv_rows) {
    if (row.size() >= 8 && !core::trim(csv_cell_text(row[7])).empty()) any_reason = true;
  }
  // Both sets add up to 190, so the table keeps its full width with or without the reason column.
  // A change to one width needs a matching change in the same set.
  const double plain_widths[] = {28, 62, 20, 20, 20, 20, 20, 0};
  const double reason_widths[] = {24, 40, 16, 16, 18, 16, 16, 44};
  const double* full_widths = any_reason ? reason_widths : plain_widths;
  const char* full_align[] = {"L", "L", "R", "C", "C", "R", "R", "L"};
  const std::vector<std::string> enabled = enabled_column_keys(layout, std::string_view("backup"));
  const auto* columns = report_columns("backup");
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; columns && i < columns->size(); ++i) {
    for (const auto& k : enabled) {
      // Indices follow the order of the registered columns, not that of the enabled keys. They
      // also index the widths, alignments and headers, so those lists must keep the same order.
      // Index 7 is the reason column.
      if (k == (*columns)[i].key && (i < 7 || any_reason)) indices.push_back(i);
    }
  }
  // With no column enabled, or none registered, the first one is still shown so that the table is
  // never without columns.
  if (indices.empty()) indices.push_back(0);

  const std::string font = select_report_font(pdf, base_dir, 9);

  std::string logo;
  if (flag("show_logo")) {
    const auto configured = appdb::opt("report_logo_path");
    fs::path p = configured ? fs::path(*configured) : (base_dir / "static" / "logo.png");
    if (!p.is_absolute()) p = base_dir / p;
    logo = p.string();
  }
  std::string header_text;
  if (flag("show_header_text")) {
    header_text = appdb::opt("report_header_text").value_or(default_title);
    // A stored text with this beginning gives way to the default title in the report's language.
    if (core::starts_with(header_text, "Quorvane \xE2\x80\x93 Panel backup")) header_text = default_title;
  }
  // The page head picks its own font by the base folder's font file.
  const std::string chrome_font = pdf_font_name(base_dir);
  ChromeOptions chrome;
  chrome.base_dir = base_dir;
  chrome.title = font_safe(chrome_font, title);
  chrome.header_text = font_safe(chrome_font, header_text);
  chrome.logo_path = logo;
  chrome.show_logo = flag("show_logo");
  chrome.show_generated_at = flag("show_generated_at");
  chrome.generated_label = font_safe(chrome_font, generated_label);
  chrome.accent_rgb = accent;
  draw_report_chrome(pdf, chrome);

  std::string retention_text;
  std::vector<const std::vector<nlohmann::ordered_json>*> table_rows;
  for (const auto& row : csv_rows) {
    if (row.empty()) continue;
    const std::string first = csv_cell_text(row.front());
    // Retention and simulation notes arrive among the data rows and are known only by words in
    // their first cell, in Polish or English. They are gathered for the footer and kept out of the
    // table.
    if (first.find("Retencja") != std::string::npos || first.find("symulacji") != std::string::npos ||
        first.find("Retention") != std::string::npos || first.find("simulation") != std::string::npos) {
      std::vector<std::string> parts;
      for (const auto& c : row) {
        if (cell_set(c)) parts.push_back(csv_cell_text(c));
      }
      retention_text += core::trim(core::join(parts, " ")) + "\n";
      continue;
    }
    // Only the address is stored, which holds because csv_rows outlives the drawing and is not
    // changed.
    table_rows.push_back(&row);
  }

  pdf.set_font(font, "", 8);
  std::vector<Cell> headers;
  std::vector<double> widths;
  std::vector<std::string> aligns;
  for (std::size_t i : indices) {
    headers.emplace_back(font_safe(font, all_headers[i]));
    widths.push_back(full_widths[i]);
    aligns.emplace_back(full_align[i]);
  }
  draw_wrapped_table_header(pdf, headers, widths, 4.5, header_fill);
  for (std::size_t ri = 0; ri < table_rows.size(); ++ri) {
    const Cell row_cell(*table_rows[ri]);
    const auto cells7 = normalize_backup_report_row(row_cell);
    const long long size_val = backup_size_value_kb(Cell(cells7[2]));
    Rgb colour;
    // The first match wins: no size or an error status is red, then anything under 100 KB is
    // orange whatever its status, and only larger backups take the status colour. An "80 KB"
    // backup that succeeded is thus orange.
    if (size_val == 0 || core::starts_with(core::ascii_upper(cells7[3]), "ERROR")) colour = {180, 0, 0};
    else if (size_val < 100) colour = {200, 100, 0};
    else colour = status_rgb(Cell(cells7[3]));
    std::vector<Cell> cells;
    // Taken from the raw row, because index 7 lies beyond the seven normalised cells used for the
    // other columns; shorter rows get an empty reason.
    const std::string reason = table_rows[ri]->size() >= 8 ? csv_cell_text((*table_rows[ri])[7]) : std::string();
    for (std::size_t i : indices) cells.emplace_back(font_safe(font, i < 7 ? cells7[i] : reason));
    RowOptions ro;
    ro.line_height = 5;
    ro.min_row_height = 7;
    // Reasons can be long, so rows may grow to 12 lines when that column is shown.
    ro.max_lines_per_cell = any_reason ? 12 : 3;
    ro.alignments = aligns;
    ro.text_rgb = colour;
    // ri counts table rows only, so retention notes between them do not disturb the alternating
    // shade.
    if (ri % 2 == 1) ro.zebra_fill = Rgb{245, 248, 252};
    draw_table_row(pdf, cells, widths, ro);
  }
  // Rows set their own text colour, so black is restored before the footer is drawn.
  pdf.set_text_color(0, 0, 0);
  pdf.ln(10);
  if (!retention_text.empty() && flag("show_retention_footer")) {
    pdf.set_font(font, "", 9);
    pdf.multi_cell(0, 8,
                   font_safe(font, "\xF0\x9F\xA7\xB9 " + retention_label + "\n" + core::trim(retention_text)));
    pdf.ln(5);
  }
  pdf.set_text_color(accent[0], accent[1], accent[2]);
  pdf.set_font(font, "", 9);
  pdf.cell(200, 10, font_safe(font, default_title), 0, true, "R");
  pdf.set_text_color(0, 0, 0);
}

std::string generate_pdf_report(const std::vector<std::vector<nlohmann::ordered_json>>& csv_rows,
                                const std::string& lang) {
  const fs::path base = config::base_dir();
  return render_pdf([&](PdfDocument& pdf) { draw_backup_report(pdf, csv_rows, lang, base); });
}

}  // namespace quorvane::reports
