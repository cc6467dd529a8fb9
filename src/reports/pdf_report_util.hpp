// PDF table toolkit: fonts, colours, report chrome, fitted and wrapped cell
// text, table header and rows, column widths and backup report rows.
//
// Every drawing function takes the document first, keeps no state, draws at
// the document's current position and leaves the text colour black; errors
// of the document reach the caller. Lengths are millimetres, font sizes
// points, colours (r, g, b) of 0-255.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "reports/pdf_document.hpp"

namespace quorvane::reports {

using Cell = nlohmann::ordered_json;

inline constexpr const char* DEFAULT_ACCENT_HEX = "#1a4d8c";
inline constexpr Rgb DEFAULT_ACCENT_RGB{26, 77, 140};

// The current time as the generated-at line shows it, "%Y-%m-%d %H:%M:%S"
// in the application time zone; the start-up hands it over (the zone lives
// with the scheduler, above this module). Until then the line shows UTC.
void set_report_time_source(std::function<std::string()> source);
// That text now.
std::string report_time_now_text();

// ---- Fonts and colours ----

// base_dir/static/fonts/DejaVuSans.ttf
std::filesystem::path dejavu_font_path(const std::filesystem::path& base_dir);
// The one font lookup of every report: base_dir/static/fonts/DejaVuSans.ttf
// when it is a file, else the file fontconfig holds for "DejaVu Sans";
// nothing when neither exists.
std::optional<std::filesystem::path> report_font_file(const std::filesystem::path& base_dir);
// Registers and selects "DejaVu" from the first usable file of that lookup
// (true). Without one (false), "DejaVu" names fontconfig's own sans-serif
// face, logged once; there is no Latin-1 core-font fallback.
bool register_dejavu(PdfDocument& pdf, const std::filesystem::path& base_dir, double size = 10);
// "DejaVu", the family every report draws with; registers nothing.
std::string pdf_font_name(const std::filesystem::path& base_dir);

// "#1a4d8c", "1A4D8C" or "#abc" (trimmed); `def` for anything else.
Rgb parse_hex_rgb(std::optional<std::string_view> value, Rgb def = DEFAULT_ACCENT_RGB);
// Each channel moved towards 255 by `factor` (clamped 0-1), half to even.
std::vector<int> lighten_rgb(const std::vector<int>& rgb, double factor = 0.82);
Rgb lighten_rgb(const Rgb& rgb, double factor = 0.82);
// Green for OK, red for errors and cancels, amber for warnings and
// "SKIPPED", dark grey otherwise.
Rgb status_rgb(const Cell& status_text);

// ---- Chrome ----

double page_content_width(const PdfDocument& pdf);
void draw_accent_bar(PdfDocument& pdf, const Rgb& accent_rgb, double height = 2.4);

struct ChromeOptions {
  std::filesystem::path base_dir;
  std::string title;
  std::string subtitle;
  std::string header_text;
  std::string logo_path;  // empty: base_dir/static/logo.png; relative: under base_dir
  bool show_logo = true;
  bool show_generated_at = true;
  std::string generated_label = "Generated:";
  Rgb accent_rgb = DEFAULT_ACCENT_RGB;
  std::optional<double> content_width;
  // The generated-at time text; empty: now from the report time source.
  std::string generated_at;
};
void draw_report_chrome(PdfDocument& pdf, const ChromeOptions& options);

// ---- Cell text ----

// The width in the current font; 2.2 mm per character when measuring fails.
double string_width(const PdfDocument& pdf, std::string_view text);
// One line fitting `max_width_mm` − 0.5, cut with "…" when needed.
std::string fit_cell_text(const PdfDocument& pdf, const Cell& text, double max_width_mm);
// Lines fitting the width, at most `max_lines` (at least one), a cut at the
// limit marked with "…".
std::vector<std::string> wrap_cell_lines(const PdfDocument& pdf, const Cell& text, double max_width_mm,
                                         int max_lines = 4);

// ---- Table ----

void draw_table_header(PdfDocument& pdf, const std::vector<Cell>& headers, const std::vector<double>& widths,
                       double line_height = 7, std::optional<Rgb> fill_rgb = std::nullopt);

// The same header row with each text wrapped onto up to three lines of
// `line_height` mm instead of cut: the row is as tall as its longest header
// (7 mm at least).
void draw_wrapped_table_header(PdfDocument& pdf, const std::vector<Cell>& headers, const std::vector<double>& widths,
                               double line_height = 4.5, std::optional<Rgb> fill_rgb = std::nullopt);

struct RowOptions {
  double line_height = 5;
  double min_row_height = 7;
  int max_lines_per_cell = 4;
  std::optional<std::vector<std::string>> alignments;
  std::optional<Rgb> text_rgb;
  std::optional<int> status_col_index;
  std::optional<Rgb> zebra_fill;
};
void draw_table_row(PdfDocument& pdf, const std::vector<Cell>& cells, const std::vector<double>& widths,
                    const RowOptions& options = {});

// Widths from the header texts (English or Polish keywords), at least 14 mm
// each, the last column absorbing the excess.
std::vector<double> suggest_col_widths(const std::vector<Cell>& headers, double usable = 190.0);
// The first header that is "status", "dump" or begins with "status".
std::optional<std::size_t> find_status_column_index(const std::vector<Cell>& headers);

// ---- Backup report rows ----

// (dump status, compression) of a combined status text.
std::pair<std::string, std::string> parse_backup_status_columns(const Cell& status_str);
// The seven texts of a backup report row from a row of any shape.
std::array<std::string, 7> normalize_backup_report_row(const Cell& row);

}  // namespace quorvane::reports
