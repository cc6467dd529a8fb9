// PDF table toolkit.
#include "reports/pdf_report_util.hpp"

#include <cmath>
#include <mutex>
#include <regex>

#include <date/date.h>
#include <unicode/uchar.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "reports/pdf_text_forms.hpp"

namespace quorvane::reports {

namespace {

const char* const kEllipsis = "\u2026";

// Counts code points, not bytes, so a two-byte letter counts once in the estimated width.
std::size_t cp_len(std::string_view s) { return core::utf8_to_u32(s).size(); }

// Cuts between code points, so the result never ends in a broken UTF-8 sequence. An n beyond the
// end gives the whole string.
std::string cp_prefix(const std::u32string& s, std::size_t n) { return core::u32_to_utf8(std::u32string_view(s).substr(0, n)); }

// One line, single spaces, no white space at the ends.
std::string normalise_cell(const Cell& value) {
  std::string text = value.is_null() ? std::string() : cell_text(value);
  text = core::replace_all(core::replace_all(text, "\r", " "), "\n", " ");
  return core::join(unicode_split(text), " ");
}

// The one test of whether text fits, shared by cutting and wrapping. It keeps 0.5 mm in reserve: a
// 10 mm limit accepts text up to 9.5 mm wide.
bool fits(const PdfDocument& pdf, std::string_view text, double max_width_mm) {
  return string_width(pdf, text) <= max_width_mm - 0.5;
}

// Expects text already put on one line by normalise_cell. Text that fits comes back unchanged;
// otherwise a binary search finds the longest prefix that still fits with the ellipsis added,
// which relies on width growing with length. With 1 mm characters, 12 of them and a limit of 10,
// the search tries 6, 9, 7 and 8 and keeps 8 characters plus the ellipsis, 9 mm in all.
std::string fit_normalised(const PdfDocument& pdf, const std::string& text, double max_width_mm) {
  if (text.empty()) return "";
  if (fits(pdf, text, max_width_mm)) return text;
  const std::u32string cps = core::utf8_to_u32(text);
  std::size_t lo = 0, hi = cps.size();
  while (lo < hi) {
    // Rounded up so that mid is above lo; rounded down, lo = 7 and hi = 8 would give mid = 7 again
    // and the loop would not end.
    const std::size_t mid = (lo + hi + 1) / 2;
    if (fits(pdf, cp_prefix(cps, mid) + kEllipsis, max_width_mm)) lo = mid;
    else hi = mid - 1;
  }
  if (lo > 0) return cp_prefix(cps, lo) + kEllipsis;
  // Not even one character fits beside the ellipsis, so the ellipsis stands alone, even in a
  // column too narrow for it.
  return kEllipsis;
}

// The form in which headings are compared: trimmed and lower case. Null, zero and false count as
// an empty heading, which matches none of the column words.
std::string header_key(const Cell& h) {
  std::string text;
  if (h.is_null()) text = "";
  else if (h.is_string()) text = h.get<std::string>();
  else if (h.is_number() && h.get<double>() == 0.0) text = "";
  else if (h.is_boolean() && !h.get<bool>()) text = "";
  else text = cell_text(h);
  return core::unicode_lower(unicode_strip(text));
}

std::string remove_all(std::string_view s, char c) {
  std::string out;
  for (char ch : s)
    if (ch != c) out.push_back(ch);
  return out;
}

std::mutex g_time_mutex;
std::function<std::string()> g_time_source;

// Now as the console shows times: in the application zone once the start-up
// has handed over its source, UTC before that.
std::string app_time_text() {
  // The source is copied under the lock and called after its release, so a slow source does not
  // hold up set_report_time_source, and a source that itself calls that function does not
  // deadlock.
  std::function<std::string()> source;
  {
    std::lock_guard lock(g_time_mutex);
    source = g_time_source;
  }
  if (source) {
    try {
      return source();
    } catch (const std::exception&) {
      // fall through to UTC
    }
  }
  // Flooring to whole seconds matters: %S would otherwise print the clock's fraction as well.
  return date::format("%Y-%m-%d %H:%M:%S", date::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

}  // namespace

std::string report_time_now_text() { return app_time_text(); }

// May be called at any time from any thread; the next time text uses the new source. An empty
// function brings back UTC.
void set_report_time_source(std::function<std::string()> source) {
  std::lock_guard lock(g_time_mutex);
  g_time_source = std::move(source);
}

// ---- Fonts and colours ----

std::filesystem::path dejavu_font_path(const std::filesystem::path& base_dir) {
  return base_dir / "static" / "fonts" / "DejaVuSans.ttf";
}

std::optional<std::filesystem::path> report_font_file(const std::filesystem::path& base_dir) {
  std::error_code ec;
  const auto own = dejavu_font_path(base_dir);
  // With the error code overload an unreadable path counts as absent instead of throwing.
  if (std::filesystem::is_regular_file(own, ec)) return own;
  return fontconfig_font_file("DejaVu Sans");
}

// Registers and selects the family "DejaVu" from the first file that works: the one under
// base_dir, then fontconfig's. The family is selected at `size` when false is returned too; false
// only tells that the system sans-serif face stands in for it.
bool register_dejavu(PdfDocument& pdf, const std::filesystem::path& base_dir, double size) {
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  if (const auto own = dejavu_font_path(base_dir); std::filesystem::is_regular_file(own, ec)) {
    candidates.push_back(own);
  }
  if (const auto system = fontconfig_font_file("DejaVu Sans")) candidates.push_back(*system);
  for (const auto& path : candidates) {
    // A file that exists may still be rejected by add_font. That is logged and the next candidate
    // gets its turn, so one damaged file does not stop the report.
    try {
      pdf.add_font("DejaVu", "", path);
      pdf.set_font("DejaVu", "", size);
      return true;
    } catch (const std::exception& e) {
      core::log_warning("PDF font {} not usable: {}", path.string(), e.what());
    }
  }
  // No DejaVu file at all: said once, and the text goes to fontconfig's own
  // sans-serif face, which still draws every character it has.
  static std::once_flag logged;
  std::call_once(logged, [&] {
    core::log_warning("PDF font DejaVu Sans not found (neither {} nor fontconfig); using the system sans-serif font",
                      dejavu_font_path(base_dir).string());
  });
  // Registered under the same name as the real file, so callers select "DejaVu" without knowing
  // which face stands behind it.
  pdf.add_system_font("DejaVu");
  pdf.set_font("DejaVu", "", size);
  return false;
}

std::string pdf_font_name(const std::filesystem::path& /*base_dir*/) { return "DejaVu"; }

// Accepts three or six hex digits, with or without "#" and surrounding white space. Missing, empty
// or malformed text gives `def`, never an exception.
Rgb parse_hex_rgb(std::optional<std::string_view> value, Rgb def) {
  std::string text = unicode_strip(value.value_or(""));
  if (text.empty()) return def;
  if (text[0] != '#') text = "#" + text;
  static const std::regex re("#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})");
  // The whole text must match, so the std::stoi calls below see nothing but hex digits and cannot
  // throw.
  if (!std::regex_match(text, re)) return def;
  std::string digits = text.substr(1);
  // The short form doubles each digit: "#1af" becomes "11aaff", which is 17, 170, 255.
  if (digits.size() == 3) digits = {digits[0], digits[0], digits[1], digits[1], digits[2], digits[2]};
  Rgb out{};
  for (int i = 0; i < 3; ++i) out[i] = std::stoi(digits.substr(i * 2, 2), nullptr, 16);
  return out;
}

// Moves each channel towards 255 by `factor` of the remaining distance: 0 leaves the colour, 1
// gives white. At 0.5 a channel of 100 becomes 177.5, rounded to 178.
std::vector<int> lighten_rgb(const std::vector<int>& rgb, double factor) {
  factor = std::clamp(factor, 0.0, 1.0);
  std::vector<int> out;
  for (int c : rgb) out.push_back(static_cast<int>(std::nearbyint(c + (255 - c) * factor)));  // half to even
  return out;
}

Rgb lighten_rgb(const Rgb& rgb, double factor) {
  const auto v = lighten_rgb(std::vector<int>(rgb.begin(), rgb.end()), factor);
  return {v[0], v[1], v[2]};
}

namespace {
// The order of the tests decides texts that match several of them. Matching ignores case, since
// the text is upper-cased first.
Rgb status_rgb_of(std::string_view status_text) {
  const std::string t = core::unicode_upper(unicode_strip(status_text));
  if (t.empty() || t == "-" || t == "\u2014" || t == "\u2013") return {50, 50, 50};
  // "OK" has to stand alone or be followed by a space, so a word that merely begins with it, such
  // as "OKAY", does not turn green.
  if (t == "OK" || core::starts_with(t, "OK ") || t == "SUCCESS" || t == "PASSED") return {22, 120, 60};
  // Looked for anywhere in the text and before the warnings, so "Failed with warnings" is red, not
  // amber.
  for (const char* word : {"ERROR", "FAIL", "NO_BACKUP", "CANCEL", "DENIED"})
    if (t.find(word) != std::string::npos) return {180, 40, 40};
  if (t.find("WARN") != std::string::npos || t == "SKIPPED") return {180, 110, 20};
  return {50, 50, 50};
}
}  // namespace

Rgb status_rgb(const Cell& status_text) {
  if (status_text.is_null()) return status_rgb_of("");
  return status_rgb_of(cell_text(status_text));
}

// ---- Chrome ----

double page_content_width(const PdfDocument& pdf) { return pdf.w() - pdf.l_margin() - pdf.r_margin(); }

// Leaves the position at the left margin, 3 mm below the bar, and the accent as the current fill
// colour.
void draw_accent_bar(PdfDocument& pdf, const Rgb& accent_rgb, double height) {
  const double x = pdf.l_margin();
  const double y = pdf.get_y();
  pdf.set_fill_color(accent_rgb[0], accent_rgb[1], accent_rgb[2]);
  pdf.rect(x, y, page_content_width(pdf), height, "F");
  pdf.set_y(y + height + 3);
}

void draw_report_chrome(PdfDocument& pdf, const ChromeOptions& o) {
  const std::string font = pdf_font_name(o.base_dir);
  // Registers the font only once per document, so the chrome can be drawn on a document whose font
  // is already set up.
  if (!pdf.has_font(font)) register_dejavu(pdf, o.base_dir, 10);
  const double usable = o.content_width ? *o.content_width : page_content_width(pdf);
  draw_accent_bar(pdf, o.accent_rgb);
  bool logo_drawn = false;
  if (o.show_logo) {
    std::filesystem::path logo = o.logo_path.empty() ? o.base_dir / "static" / "logo.png"
                                                     : std::filesystem::path(o.logo_path);
    if (logo.is_relative()) logo = o.base_dir / logo;
    std::error_code ec;
    if (std::filesystem::exists(logo, ec)) {
      try {
        pdf.image(logo, pdf.l_margin(), pdf.get_y(), 38);
        logo_drawn = true;
      } catch (...) {
        logo_drawn = false;  // an unplaceable logo counts as none
      }
    }
  }
  // The logo is 38 mm wide, and 42 leaves a 4 mm gap before the title. On A4 portrait with the
  // default margins the title block then starts at x = 52 and is 148 mm wide; the 40 mm minimum
  // keeps it usable when the content width is small.
  const double title_x = logo_drawn ? pdf.l_margin() + 42 : pdf.l_margin();
  const double title_w = logo_drawn ? std::max(40.0, usable - 42) : std::max(40.0, usable);
  const double y0 = pdf.get_y();
  pdf.set_xy(title_x, y0);
  pdf.set_text_color(o.accent_rgb[0], o.accent_rgb[1], o.accent_rgb[2]);
  pdf.set_font(font, "", 13);
  const std::string brand = unicode_strip(o.header_text);
  if (!brand.empty()) pdf.multi_cell(title_w, 6, brand, "C");
  // multi_cell leaves x at the right edge of its block, so x has to be set back before each
  // further block of the title.
  pdf.set_x(title_x);
  pdf.set_font(font, "", 12);
  pdf.multi_cell(title_w, 6, o.title, "C");
  if (!o.subtitle.empty()) {
    pdf.set_x(title_x);
    pdf.set_text_color(70, 70, 70);
    pdf.set_font(font, "", 10);
    pdf.multi_cell(title_w, 5, o.subtitle, "C");
  }
  pdf.set_text_color(0, 0, 0);
  // Placing the image did not move the position, and a title of one line ends only 6 mm below y0.
  // The 22 mm minimum keeps the following content from starting beside the logo. Both branches
  // return x to the left margin.
  if (logo_drawn) pdf.set_y(std::max(pdf.get_y(), y0 + 22));
  else pdf.ln(2);
  if (o.show_generated_at) {
    pdf.set_font(font, "", 8);
    pdf.set_text_color(90, 90, 90);
    const std::string when = o.generated_at.empty() ? app_time_text() : o.generated_at;
    pdf.cell(usable, 5, o.generated_label + " " + when, 0, true, "C");
    pdf.set_text_color(0, 0, 0);
    pdf.ln(3);
  } else {
    pdf.ln(2);
  }
}

// ---- Cell text ----

double string_width(const PdfDocument& pdf, std::string_view text) {
  try {
    return pdf.get_string_width(text);
  } catch (...) {
    return static_cast<double>(cp_len(text)) * 2.2;
  }
}

std::string fit_cell_text(const PdfDocument& pdf, const Cell& text, double max_width_mm) {
  return fit_normalised(pdf, normalise_cell(text), max_width_mm);
}

// Fills lines greedily, word by word, and returns at least one line and at most max_lines, where a
// value below 1 counts as 1. Empty text gives one empty line, so callers can size a row without a
// special case.
std::vector<std::string> wrap_cell_lines(const PdfDocument& pdf, const Cell& text, double max_width_mm,
                                         int max_lines) {
  const std::string norm = normalise_cell(text);
  if (norm.empty()) return {""};
  const auto limit = static_cast<std::size_t>(std::max(max_lines, 1));
  std::vector<std::string> lines;
  std::string current;
  for (const auto& word : core::split(norm, " ")) {
    const std::string trial = current.empty() ? word : current + " " + word;
    if (fits(pdf, trial, max_width_mm)) {
      current = trial;
      continue;
    }
    if (!current.empty()) {
      lines.push_back(current);
      if (lines.size() >= limit) {
        // The last allowed line is full but words remain. Adding the next word makes the line too
        // wide on purpose, so that fit_normalised cuts it and marks the cut. With 1 mm characters,
        // width 10 and one line, "alpha beta gamma" gives "alpha be" and the ellipsis; the
        // remaining words are dropped.
        lines.back() = fit_normalised(pdf, lines.back() + " " + word, max_width_mm);
        return lines;
      }
      current = word;
      continue;
    }
    // The line is empty and the word alone is too wide, so it is split between code points. With 1
    // mm characters and width 10, a word of 20 letters gives pieces of 9, 9 and 2.
    std::string chunk;
    for (char32_t cp : core::utf8_to_u32(word)) {
      std::string next = chunk;
      core::append_utf8(next, cp);
      if (!fits(pdf, next, max_width_mm)) {
        // When a single character is already too wide, the chunk is still empty. No blank line is
        // added and the character is taken anyway, so even a very narrow column makes progress.
        if (!chunk.empty()) {
          lines.push_back(chunk);
          if (lines.size() >= limit) return lines;
        }
        chunk.clear();
        core::append_utf8(chunk, cp);
      } else {
        chunk = next;
      }
    }
    // The last piece stays open, so the next word can join it on the same line.
    current = chunk;
  }
  if (!current.empty()) lines.push_back(current);
  if (lines.empty()) lines.push_back("");
  return lines;
}

// ---- Table ----

void draw_table_header(PdfDocument& pdf, const std::vector<Cell>& headers, const std::vector<double>& widths,
                       double line_height, std::optional<Rgb> fill_rgb) {
  const Rgb fill = fill_rgb ? *fill_rgb : lighten_rgb(DEFAULT_ACCENT_RGB, 0.78);
  pdf.set_fill_color(fill[0], fill[1], fill[2]);
  pdf.set_text_color(30, 40, 55);
  // Surplus headers or widths are ignored, which keeps both indexes in range.
  const std::size_t n = std::min(headers.size(), widths.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string text = fit_cell_text(pdf, Cell(cell_text(headers[i])), widths[i] - 1);
    pdf.cell(widths[i], line_height, text, 1, false, "C", true);
  }
  // Each cell moved x right by its own width; this returns x to the left margin, below the header.
  pdf.ln(line_height);
  pdf.set_text_color(0, 0, 0);
}

void draw_wrapped_table_header(PdfDocument& pdf, const std::vector<Cell>& headers, const std::vector<double>& widths,
                               double line_height, std::optional<Rgb> fill_rgb) {
  const Rgb fill = fill_rgb ? *fill_rgb : lighten_rgb(DEFAULT_ACCENT_RGB, 0.78);
  const std::size_t n = std::min(headers.size(), widths.size());
  // All headers are wrapped before anything is drawn, because the tallest one sets the height of
  // the whole row.
  std::vector<std::vector<std::string>> wrapped;
  std::size_t lines = 1;
  for (std::size_t i = 0; i < n; ++i) {
    wrapped.push_back(wrap_cell_lines(pdf, Cell(cell_text(headers[i])), widths[i], 3));
    lines = std::max(lines, wrapped.back().size());
  }
  // Two lines of 4 mm give a row of 9 mm; a single one would give 5 and is raised to the minimum
  // of 7.
  const double row_h = std::max(7.0, static_cast<double>(lines) * line_height + 1);
  const double x0 = pdf.get_x(), y0 = pdf.get_y();
  pdf.set_fill_color(fill[0], fill[1], fill[2]);
  pdf.set_text_color(30, 40, 55);
  double x = x0;
  for (std::size_t i = 0; i < n; ++i) {
    pdf.rect(x, y0, widths[i], row_h, "DF");
    // Centred vertically: fewer lines start lower.
    const double top = y0 + 0.5 + static_cast<double>(lines - wrapped[i].size()) * line_height / 2;
    for (std::size_t li = 0; li < wrapped[i].size(); ++li) {
      pdf.set_xy(x + 0.5, top + static_cast<double>(li) * line_height);
      pdf.cell(widths[i] - 1, line_height, wrapped[i][li], 0, false, "C", false);
    }
    x += widths[i];
  }
  pdf.set_text_color(0, 0, 0);
  // Returns to the x the header started at, not to the left margin, so rows drawn next line up
  // with it.
  pdf.set_xy(x0, y0 + row_h);
}

// Draws one row at the current position and leaves the position at its lower left corner, so
// successive calls stack into a table. Everything is wrapped and measured first, as the height
// decides whether the row still fits on the page.
void draw_table_row(PdfDocument& pdf, const std::vector<Cell>& cells, const std::vector<double>& widths,
                    const RowOptions& o) {
  const std::vector<std::string> alignments = o.alignments ? *o.alignments : std::vector<std::string>(widths.size(), "L");
  double x0 = pdf.get_x(), y0 = pdf.get_y();
  const double page_bottom = pdf.page_break_trigger().value_or(280.0);
  const std::size_t n = std::min(cells.size(), widths.size());
  std::vector<std::vector<std::string>> wrapped;
  for (std::size_t i = 0; i < n; ++i) wrapped.push_back(wrap_cell_lines(pdf, cells[i], widths[i], o.max_lines_per_cell));
  std::size_t max_line_count = 1;
  if (!wrapped.empty()) {
    max_line_count = 0;
    for (const auto& w : wrapped) max_line_count = std::max(max_line_count, w.size());
  }
  const double row_h = std::max(o.min_row_height, static_cast<double>(max_line_count) * o.line_height);
  // A row is not split across pages. With the break line at 277, a row of 8 mm at y = 270 would
  // end at 278 and moves to a new page, while one ending exactly at 277 stays. The position is
  // read again because add_page has moved it. Column headers are not repeated here.
  if (y0 + row_h > page_bottom) {
    pdf.add_page();
    y0 = pdf.get_y();
    x0 = pdf.get_x();
  }
  // Painted before the outlines and text, which would otherwise be covered. It spans all widths,
  // including columns for which the row has no cell.
  if (o.zebra_fill) {
    double total = 0;
    for (double w : widths) total += w;
    pdf.set_fill_color((*o.zebra_fill)[0], (*o.zebra_fill)[1], (*o.zebra_fill)[2]);
    pdf.rect(x0, y0, total, row_h, "F");
  }
  double x = x0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = widths[i];
    pdf.rect(x, y0, w, row_h);
    Rgb color = o.text_rgb ? *o.text_rgb : Rgb{20, 20, 20};
    // The status column takes its colour from the cell's text and overrides text_rgb. A negative
    // index selects no column.
    if (o.status_col_index && *o.status_col_index >= 0 && static_cast<std::size_t>(*o.status_col_index) == i)
      color = status_rgb(cells[i]);
    pdf.set_text_color(color[0], color[1], color[2]);
    const std::string align = i < alignments.size() ? alignments[i] : "L";
    // Anything other than "R" or "C" is drawn left-aligned, as are columns beyond the end of the
    // alignments list.
    const std::string code = (align == "R" || align == "C") ? align : "L";
    for (std::size_t li = 0; li < wrapped[i].size(); ++li) {
      pdf.set_xy(x + 0.5, y0 + 0.5 + static_cast<double>(li) * o.line_height);
      pdf.cell(w - 1, o.line_height, wrapped[i][li], 0, false, code == "L" ? "" : code, false);
    }
    x += w;
  }
  pdf.set_text_color(0, 0, 0);
  pdf.set_xy(x0, y0 + row_h);
}

std::vector<double> suggest_col_widths(const std::vector<Cell>& headers, double usable) {
  struct Kind {
    std::vector<const char*> words;
    double weight;
  };
  // Tried from top to bottom, and the first kind with a word found anywhere in the heading wins:
  // "Database size" gets 1.5, not 1.0. Reordering the entries changes widths.
  static const std::vector<Kind> kinds = {
      {{"file", "plik", "backup file"}, 2.6},
      {{"database", "baza", "target", "docel", "server", "serwer", "repo"}, 1.5},
      {{"status", "dump", "verification", "weryfik"}, 1.1},
      {{"result", "wynik", "detail"}, 1.8},
      {{"size", "rozmiar", "tables", "tabele", "rows", "wiersz", "duration", "czas", "time"}, 1.0},
  };
  std::vector<double> weights;
  for (const auto& h : headers) {
    const std::string key = header_key(h);
    double weight = 1.2;
    for (const auto& k : kinds) {
      bool hit = false;
      for (const char* w : k.words) hit = hit || key.find(w) != std::string::npos;
      if (hit) {
        weight = k.weight;
        break;
      }
    }
    weights.push_back(weight);
  }
  double total_w = 0;
  for (double w : weights) total_w += w;
  if (total_w == 0) total_w = 1.0;
  std::vector<double> widths;
  for (double w : weights) widths.push_back(std::max(14.0, usable * (w / total_w)));
  double sum = 0;
  for (double w : widths) sum += w;
  // What the 14 mm minimum and rounding add or lose is settled in the last column. That column
  // keeps the minimum too, which takes precedence over an exact sum.
  const double drift = usable - sum;
  if (!widths.empty()) widths.back() = std::max(14.0, widths.back() + drift);
  return widths;
}

// Finds the leftmost match. "Status" may be followed by more words, but "dump" has to be the whole
// heading, and "Backup status" does not match.
std::optional<std::size_t> find_status_column_index(const std::vector<Cell>& headers) {
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::string key = header_key(headers[i]);
    if (key == "status" || key == "dump" || core::starts_with(key, "status")) return i;
  }
  return std::nullopt;
}

// ---- Backup report rows ----

std::pair<std::string, std::string> parse_backup_status_columns(const Cell& status_str) {
  std::string raw;
  if (status_str.is_null() || (status_str.is_number() && status_str.get<double>() == 0.0) ||
      (status_str.is_boolean() && !status_str.get<bool>()))
    raw = "";
  else raw = cell_text(status_str);
  const std::string t = unicode_strip(raw);
  // The label usually sits in brackets that the split tears apart, so the opening one is removed
  // from the first part and the closing one from the second.
  auto clean = [](std::string_view before, std::string_view after) {
    return std::make_pair(unicode_strip(remove_all(before, '(')), unicode_strip(remove_all(after, ')')));
  };
  if (auto pos = t.find("kompresja:"); pos != std::string::npos)
    return clean(std::string_view(t).substr(0, pos), std::string_view(t).substr(pos + 10));
  const std::u32string cps = core::utf8_to_u32(t);
  std::u32string lower;
  // Lowered one code point at a time so that `lower` and `cps` keep equal lengths and an index
  // found in one is valid in the other. Lowering a whole string may change its length.
  for (char32_t c : cps) lower.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  if (auto idx = lower.find(U"compression:"); idx != std::u32string::npos) {
    const std::string before = core::u32_to_utf8(std::u32string_view(cps).substr(0, idx));
    const std::string after = core::u32_to_utf8(std::u32string_view(cps).substr(idx + 12));
    return clean(before, after);
  }
  return {t, "-"};
}

// Brings rows of different lengths to seven columns. A value that is not an array becomes the
// first cell, short rows are padded with empty cells so that cells[3] exists, missing sixth and
// seventh cells become "-", and cells after the seventh are ignored.
std::array<std::string, 7> normalize_backup_report_row(const Cell& row) {
  std::vector<Cell> cells;
  if (row.is_array()) cells.assign(row.begin(), row.end());
  else cells.push_back(row);
  while (cells.size() < 4) cells.emplace_back("");
  std::string dump_status, compression;
  // With five or more cells the status and compression are already separate. With four, the last
  // holds both and is split, so "OK (compression: gzip)" fills the fourth and fifth columns.
  if (cells.size() >= 5) {
    dump_status = cell_text(cells[3]);
    compression = cell_text(cells[4]);
  } else {
    std::tie(dump_status, compression) = parse_backup_status_columns(cells[3]);
  }
  return {cell_text(cells[0]),
          cell_text(cells[1]),
          cell_text(cells[2]),
          dump_status,
          compression,
          cells.size() >= 6 ? cell_text(cells[5]) : std::string("-"),
          cells.size() >= 7 ? cell_text(cells[6]) : std::string("-")};
}

}  // namespace quorvane::reports
