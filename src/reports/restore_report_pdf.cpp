/*
 * Draws the restore report as a PDF table from rows of cells. Options come from the caller or are
 * read from the layout and branding settings; the drawing then picks the enabled columns, writes
 * the page head, the table header and the rows, and closes with the product title. A fixed column
 * table ties everything together: its order gives the cell positions in a row, the headers and the
 * order on the page.
 */
#include "reports/restore_report_pdf.hpp"

#include <algorithm>
#include <array>

#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/text.hpp"
#include "reports/backup_list_pdf.hpp"
#include "reports/backup_report_pdf.hpp"
#include "reports/generic_report_pdf.hpp"
#include "reports/pdf_report_util.hpp"
#include "reports/report_csv.hpp"
#include "reports/report_layout.hpp"

namespace quorvane::reports {

namespace {

struct RestoreColumn {
  const char* key;
  const char* header_key;
  double width;
  const char* align;
};

// The position in this array is also the cell's index in an eleven-cell row. The drawing code uses
// 6 for the size and 10 for the status directly, so moving or inserting a column means changing
// those indexes and the handling of short rows as well. All widths together make 246, within the
// content width of 270.
constexpr std::array<RestoreColumn, 11> kColumns = {{
    {"repository", "Repository", 28, "L"},
    {"source_server", "Source server", 24, "L"},
    {"target_server", "Target server", 24, "L"},
    {"source_database", "Source database", 24, "L"},
    {"target_database", "Target database", 24, "L"},
    {"file", "File", 42, "L"},
    {"size", "Size", 14, "R"},
    {"time", "Time", 16, "R"},
    {"tables", "Tables", 14, "R"},
    {"rows", "Rows", 18, "R"},
    {"status", "Status", 18, "C"},
}};

constexpr const char* kProductTitleKey = "Quorvane – Database backup console";
constexpr double kContentWidth = 270.0;

std::string cell_text(const Cell& c) { return c.is_null() ? std::string() : csv_cell_text(c); }

}  // namespace

std::vector<std::string> restore_report_headers(const std::string& lang) {
  std::vector<std::string> out;
  for (const auto& c : kColumns) out.push_back(config::get_text(lang, c.header_key));
  return out;
}

RestorePdfOptions restore_pdf_options_from_settings() {
  RestorePdfOptions o;
  const Layout layout = get_report_layout();
  const Layout flags = common_flags(layout);
  // A flag missing from the layout counts as on.
  auto flag = [&](const char* name) { return !flags.contains(name) || as_bool(flags[name], true); };
  o.base_dir = config::base_dir();
  o.enabled_columns = enabled_column_keys(layout, "restore");
  o.show_logo = flag("show_logo");
  o.show_header_text = flag("show_header_text");
  o.show_generated_at = flag("show_generated_at");
  // The logo path and the header text are looked up only when their part is shown; otherwise they
  // stay empty.
  if (o.show_logo) o.report_logo_path = appdb::opt("report_logo_path").value_or("");
  if (o.show_header_text) o.report_header_text = appdb::opt("report_header_text").value_or("");
  o.accent_color = core::trim(appdb::opt("report_accent_color").value_or(""));
  return o;
}

void draw_restore_report(PdfDocument& pdf, const Rows& rows, const std::string& lang, const RestorePdfOptions& o) {
  const Rgb accent = parse_hex_rgb(o.accent_color.empty() ? std::string("#1a4d8c") : o.accent_color);
  const Rgb header_fill = lighten_rgb(accent, 0.78);
  const std::string product_title = config::get_text(lang, kProductTitleKey);
  const std::vector<std::string> headers = restore_report_headers(lang);

  std::vector<std::size_t> selected;
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    // Walking kColumns rather than the enabled list keeps the fixed column order whatever order
    // the layout gives, and ignores unknown or repeated keys.
    if (std::find(o.enabled_columns.begin(), o.enabled_columns.end(), kColumns[i].key) != o.enabled_columns.end())
      selected.push_back(i);
  }
  // A table needs at least one column, so an empty selection falls back to the repository column.
  if (selected.empty()) selected.push_back(0);

  pdf.add_page();
  pdf.set_auto_page_break(true, 12);
  const std::string font = select_report_font(pdf, o.base_dir, 8);

  std::string brand;
  if (o.show_header_text) {
    brand = o.report_header_text.empty() ? product_title : o.report_header_text;
    // A stored header text that begins with this wording gives way to the translated product
    // title.
    if (core::starts_with(brand, "Quorvane – Panel backup")) brand = product_title;
  }
  // The page head writes in the font of the base folder (Helvetica without
  // it), whatever the table's font.
  const std::string chrome_font = pdf_font_name(o.base_dir);
  ChromeOptions chrome;
  chrome.base_dir = o.base_dir;
  chrome.title = font_safe(chrome_font, config::get_text(lang, "Database restore report"));
  chrome.header_text = font_safe(chrome_font, brand);
  chrome.logo_path = o.show_logo ? o.report_logo_path : std::string();
  chrome.show_logo = o.show_logo;
  chrome.show_generated_at = o.show_generated_at;
  chrome.generated_label = font_safe(chrome_font, config::get_text(lang, "Generated:"));
  chrome.accent_rgb = accent;
  chrome.content_width = kContentWidth;
  chrome.generated_at = o.generated_at;
  draw_report_chrome(pdf, chrome);

  // The page head may have used another font, so the table font is set again before the header
  // row.
  pdf.set_font(font, "", 8);
  std::vector<Cell> head;
  std::vector<double> widths;
  std::vector<std::string> aligns;
  for (std::size_t i : selected) {
    head.emplace_back(font_safe(font, headers[i]));
    widths.push_back(kColumns[i].width);
    aligns.emplace_back(kColumns[i].align);
  }
  draw_wrapped_table_header(pdf, head, widths, 4.5, header_fill);

  for (std::size_t ri = 0; ri < rows.size(); ++ri) {
    const Row& row = rows[ri];
    // Nine cells is the shortest layout understood below; with fewer, the status cell row[8] would
    // not exist.
    if (row.size() < 9) continue;
    std::vector<std::string> full;
    if (row.size() >= 11) {
      for (std::size_t k = 0; k < 11; ++k) full.push_back(cell_text(row[k]));
    } else {
      // A row of nine or ten cells has no table and row counts: its first eight cells keep their
      // places, "-" fills positions 8 and 9, and its cell 8, the status, moves to position 10.
      // From here on every row has eleven texts.
      for (std::size_t k = 0; k < 8; ++k) full.push_back(cell_text(row[k]));
      full.emplace_back("-");
      full.emplace_back("-");
      full.push_back(cell_text(row[8]));
    }
    // The size is stored in KiB: shown with its unit.
    if (const auto kb = core::parse_python_int(full[6])) full[6] = format_size_kb(*kb);
    std::vector<Cell> cells;
    // Cells are picked by the same indexes as the headers, widths and alignments, so the four
    // lists stay in step.
    for (std::size_t i : selected) cells.emplace_back(font_safe(font, full[i]));
    RowOptions ro;
    ro.line_height = 5;
    ro.min_row_height = 7;
    ro.max_lines_per_cell = 3;
    ro.alignments = aligns;
    // Taken from the full row, so the colour follows the status even when the status column is not
    // selected.
    ro.text_rgb = status_rgb(Cell(full[10]));
    if (ri % 2 == 1) ro.zebra_fill = Rgb{245, 248, 252};
    draw_table_row(pdf, cells, widths, ro);
  }

  pdf.set_text_color(accent[0], accent[1], accent[2]);
  pdf.ln(8);
  pdf.set_font(font, "", 9);
  pdf.cell(kContentWidth, 10, font_safe(font, product_title), 0, true, "R");
  // Back to black, so the accent colour does not carry over to anything drawn later on the same
  // document.
  pdf.set_text_color(0, 0, 0);
}

std::string generate_pdf_restore_report(const Rows& rows, const std::string& lang, const RestorePdfOptions& options) {
  // Page width and height in millimetres, A4 landscape.
  return render_pdf([&](PdfDocument& pdf) { draw_restore_report(pdf, rows, lang, options); }, 297.0, 210.0);
}

std::string generate_pdf_restore_report(const Rows& rows, const std::string& lang) {
  return generate_pdf_restore_report(rows, lang, restore_pdf_options_from_settings());
}

PdfGenerator make_restore_pdf_generator() {
  // Settings are read at each call of the generator, not when it is made, so a changed layout or
  // logo shows in the next report.
  return [](const Rows& rows, const std::string& lang) { return generate_pdf_restore_report(rows, lang); };
}

}  // namespace quorvane::reports
