// PDF document: shared position and font state, the Cairo/Pango file and
// the recording fake.
#include "reports/pdf_document.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvane::reports {

namespace {

// A PDF point is 1/72 inch and an inch is 25.4 mm, so this is about 2.8346: a page 210 mm wide
// becomes 595.28 points. Page size, drawing scale and font size must all use this one factor.
constexpr double kPtPerMm = 72.0 / 25.4;

// Reads just the first 24 bytes. Width and height sit at offsets 16 and 20, high byte first, so 00
// 00 01 2C gives 300. A shorter file, a wrong signature or a zero side gives false.
bool png_size(const std::filesystem::path& path, unsigned& width, unsigned& height) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[24];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return false;
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (!std::equal(sig, sig + 8, head)) return false;
  width = (head[16] << 24) | (head[17] << 16) | (head[18] << 8) | head[19];
  height = (head[20] << 24) | (head[21] << 16) | (head[22] << 8) | head[23];
  return width > 0 && height > 0;
}

// Fontconfig's configuration is process-wide: adding files is serialised.
std::mutex g_fontconfig_mutex;

// The family name fontconfig reads from a font file it was given.
std::optional<std::string> add_font_file(const std::filesystem::path& path) {
  std::lock_guard lock(g_fontconfig_mutex);
  FcConfig* config = FcConfigGetCurrent();
  const auto* file = reinterpret_cast<const FcChar8*>(path.c_str());
  if (!FcConfigAppFontAddFile(config, file)) return std::nullopt;
  // The application set holds every file added so far, so the new one is found by comparing paths
  // as exact text. Fontconfig owns the strings, hence the copy made on return.
  FcFontSet* set = FcConfigGetFonts(config, FcSetApplication);
  for (int i = 0; set && i < set->nfont; ++i) {
    FcChar8* f = nullptr;
    FcChar8* family = nullptr;
    if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &f) == FcResultMatch &&
        std::string(reinterpret_cast<char*>(f)) == path.string() &&
        FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch)
      return std::string(reinterpret_cast<char*>(family));
  }
  return std::nullopt;
}

}  // namespace

}  // namespace quorvane::reports


namespace quorvane::reports {

// ---- PdfDocument ----

PdfDocument::PdfDocument(double page_w, double page_h) : page_w_(page_w), page_h_(page_h) {}

// These names, in any letter case, pass set_font without being added first, and they limit text to
// code points up to 0xFF.
bool PdfDocument::is_core_font(const std::string& family) const {
  const std::string f = core::ascii_lower(family);
  return f == "helvetica" || f == "arial" || f == "times" || f == "courier";
}

// Fonts outside the core four skip the check. With a core font "é" (U+00E9) passes, while "Błąd"
// throws for "ł" (U+0142) at index 1; the index counts characters, not bytes.
void PdfDocument::check_encodable(std::string_view text) const {
  if (!is_core_font(family_)) return;
  const std::u32string cps = core::utf8_to_u32(text);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] > 0xFF) {
      std::string ch;
      core::append_utf8(ch, cps[i]);
      throw core::InvalidValueError(fmt::format(
          "Character \"{}\" at index {} in text is outside the range of characters supported by the font used: "
          "\"{}\". Please consider using a Unicode font.",
          ch, i, core::ascii_lower(family_)));
    }
  }
}

// The number goes up before begin_page, so the first page is 1. Font and colours carry over; the
// position alone returns to the top left margins.
void PdfDocument::add_page() {
  ++page_no_;
  begin_page(page_no_);
  x_ = l_margin_;
  y_ = t_margin_;
}

void PdfDocument::add_font(const std::string& family, const std::string& /*style*/, const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    throw core::OsError(fmt::format("TTF Font file not found: {}", path.string()), ENOENT);
  // Registration comes first because it may throw: a refused file then leaves no entry in fonts_,
  // and set_font goes on rejecting the name.
  register_font(family, path);
  fonts_[core::ascii_lower(family)] = path;
}

// Loads and checks nothing: the empty path merely marks the name as known, so that set_font and
// has_font accept it.
void PdfDocument::add_system_font(const std::string& family) { fonts_[core::ascii_lower(family)] = std::filesystem::path(); }

bool PdfDocument::has_font(const std::string& family) const { return fonts_.count(core::ascii_lower(family)) != 0; }

// Finds the file of an installed family, or nothing when that family is absent. It takes the same
// lock as add_font_file, so a look-up and an addition never overlap.
std::optional<std::filesystem::path> fontconfig_font_file(const std::string& family) {
  std::lock_guard lock(g_fontconfig_mutex);
  FcConfig* config = FcConfigGetCurrent();
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
  if (pattern == nullptr) return std::nullopt;
  // Fontconfig expects both substitutions before a match is asked for.
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  FcPatternDestroy(pattern);
  if (match == nullptr) return std::nullopt;
  std::optional<std::filesystem::path> out;
  FcChar8* found_family = nullptr;
  FcChar8* file = nullptr;
  // A match is fontconfig's nearest font, not necessarily the one asked for, so a missing family
  // comes back as some other one. Comparing the names without case turns that into no result.
  if (FcPatternGetString(match, FC_FAMILY, 0, &found_family) == FcResultMatch &&
      FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
      core::ascii_lower(reinterpret_cast<char*>(found_family)) == core::ascii_lower(family)) {
    out = std::filesystem::path(reinterpret_cast<char*>(file));
  }
  // The family and file strings belong to the match, so it is released after the path has been
  // copied.
  FcPatternDestroy(match);
  return out;
}

// Loads the fontconfig configuration in the background, once per process. A report that looks up a
// font meanwhile waits on the mutex until this look-up ends.
void start_report_fonts() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      // Only process-wide objects are used: the thread may outlive any run.
      std::thread([] {
        // An exception that left the thread's function would end the whole process.
        try {
          (void)fontconfig_font_file("DejaVu Sans");
        } catch (const std::exception&) {
          // The report's own look-up says what is wrong.
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread now: the first report reads the configuration itself.
    }
  });
}

// The family must be a core font or have been added before; otherwise this throws and the previous
// font stays set. The style is ignored.
void PdfDocument::set_font(const std::string& family, const std::string& /*style*/, double size_pt) {
  if (!is_core_font(family) && !fonts_.count(core::ascii_lower(family)))
    throw core::InvalidValueError(fmt::format("Undefined font: {} - Use built-in fonts or FPDF.add_font() beforehand",
                                              core::ascii_lower(family)));
  family_ = family;
  size_pt_ = size_pt;
}

void PdfDocument::set_text_color(int r, int g, int b) { text_rgb_ = {r, g, b}; }
void PdfDocument::set_fill_color(int r, int g, int b) { fill_rgb_ = {r, g, b}; }
void PdfDocument::set_draw_color(int r, int g, int b) { draw_rgb_ = {r, g, b}; }

// "F" fills without an outline, "DF" and "FD" do both, and any other style, the empty one
// included, draws the outline alone.
void PdfDocument::rect(double x, double y, double w, double h, std::string_view style) {
  const bool fill = style == "F" || style == "DF" || style == "FD";
  const bool stroke = style != "F";
  draw_rect(x, y, w, h, fill, stroke);
}

void PdfDocument::image(const std::filesystem::path& path, double x, double y, double w) { draw_image(path, x, y, w); }

// Width in user units at the current font. Direction overrides are replaced here as in cell, so
// the measured text is the text that gets drawn.
double PdfDocument::get_string_width(std::string_view text) const {
  if (family_.empty()) throw core::InvalidValueError("No font set, you need to call set_font() beforehand");
  check_encodable(text);
  return measure(core::neutral_direction_text(text));
}

void PdfDocument::cell(double w, double h, std::string_view raw, int border, bool ln, std::string_view align,
                       bool fill) {
  // A direction override in a name is drawn as a space: the layout would
  // otherwise show the name's characters in reverse.
  const std::string shown = core::neutral_direction_text(raw);
  const std::string_view text = shown;
  // Zero means "up to the right margin": at x 50 on a page 210 wide with a right margin of 10, w
  // becomes 150.
  if (w == 0) w = page_w_ - r_margin_ - x_;
  double text_w = 0;
  // Measured before the box is drawn, so text the font cannot carry throws with nothing put on the
  // page.
  if (!text.empty()) text_w = get_string_width(text);
  // The box goes first, or its fill would cover the text.
  if (fill || border == 1) draw_rect(x_, y_, w, h, fill, border == 1);
  if (!text.empty()) {
    // With x 10, w 40, a cell margin of 1 and text 10 wide, the text starts at 11 on the left, 39
    // for "R" and 25 for "C". Wider text is neither cut nor wrapped.
    double tx = x_ + c_margin_;
    if (align == "R") tx = x_ + w - c_margin_ - text_w;
    else if (align == "C") tx = x_ + (w - text_w) / 2.0;
    draw_text(tx, y_, h, text);
  }
  // No page is started here however far y_ grows; the caller has to call add_page.
  if (ln) {
    x_ = l_margin_;
    y_ += h;
  } else {
    x_ += w;
  }
}

// Wraps greedily at spaces. All lines are built and measured before the first is drawn, so a
// measuring error leaves the page untouched.
void PdfDocument::multi_cell(double w, double h, std::string_view text, std::string_view align) {
  if (w == 0) w = page_w_ - r_margin_ - x_;
  const double usable = w - 2 * c_margin_;
  const double x0 = x_;
  std::vector<std::string> lines;
  for (const auto& para : core::split(text, "\n")) {
    std::string line;
    for (const auto& word : core::split(para, " ")) {
      // If each character is 1 wide and 10 fit, "abc defg hi" keeps "abc defg" (8) and moves "hi"
      // down, since the whole would need 11.
      const std::string trial = line.empty() ? word : line + " " + word;
      if (get_string_width(trial) <= usable) {
        line = trial;
        continue;
      }
      if (!line.empty()) lines.push_back(line);
      line.clear();
      if (get_string_width(word) <= usable) {
        line = word;
        continue;
      }
      // A word wider than the line: broken between characters.
      for (char32_t cp : core::utf8_to_u32(word)) {
        std::string next = line;
        core::append_utf8(next, cp);
        // A 25-character word where 10 fit gives lines of 10 and 10, and the last 5 stay open for
        // the next word. The empty test puts at least one character on each line, even in a column
        // narrower than a character.
        if (!line.empty() && get_string_width(next) > usable) {
          lines.push_back(line);
          line.clear();
          core::append_utf8(line, cp);
        } else {
          line = next;
        }
      }
    }
    lines.push_back(line);
  }
  for (const auto& line : lines) {
    // cell moves x_ right by w each time; resetting it keeps the lines under each other at the
    // starting column, not at the left margin.
    x_ = x0;
    cell(w, h, line, 0, false, align.empty() ? "L" : align, false);
    y_ += h;
  }
  // Ends at the block's right edge with y_ already below the last line, so a following ln(h) adds
  // a further gap.
  x_ = x0 + w;
}

void PdfDocument::ln(double h) {
  x_ = l_margin_;
  y_ += h;
}

void PdfDocument::set_x(double x) { x_ = x; }
// Also returns x to the left margin, so a set_x made before it is lost; use set_xy to place both.
void PdfDocument::set_y(double y) {
  x_ = l_margin_;
  y_ = y;
}
void PdfDocument::set_xy(double x, double y) {
  x_ = x;
  y_ = y;
}

// ---- CairoPdfDocument ----

struct CairoPdfDocument::Impl {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  PangoFontMap* font_map = nullptr;
  PangoContext* context = nullptr;
  std::map<std::string, std::string> pango_families;  // registered family (lower case) -> fontconfig family
  bool finished = false;

  // Users go before what they use. The null tests matter when the constructor throws after making
  // the surface but before cr exists.
  ~Impl() {
    if (context) g_object_unref(context);
    if (font_map) g_object_unref(font_map);
    if (cr) cairo_destroy(cr);
    if (surface) cairo_surface_destroy(surface);
  }

  // Run by the constructor and again after each registered font. It needs cr to exist already.
  void reset_context() {
    if (context) g_object_unref(context);
    if (font_map) g_object_unref(font_map);
    // A font map of this document's own, which sees the files added to
    // fontconfig before it was made.
    font_map = pango_cairo_font_map_new();
    context = pango_font_map_create_context(font_map);
    cairo_font_options_t* opts = cairo_font_options_create();
    // With hinting off, glyph widths are not rounded to whole device units, so measured widths
    // scale evenly with the font size.
    cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(context, opts);
    pango_context_set_round_glyph_positions(context, FALSE);
    cairo_font_options_destroy(opts);
    pango_cairo_update_context(cr, context);
  }
};

CairoPdfDocument::CairoPdfDocument(const std::filesystem::path& path, double page_w, double page_h)
    : PdfDocument(page_w, page_h), impl_(std::make_unique<Impl>()) {
  impl_->surface = cairo_pdf_surface_create(path.c_str(), page_w * kPtPerMm, page_h * kPtPerMm);
  if (cairo_surface_status(impl_->surface) != CAIRO_STATUS_SUCCESS)
    throw core::RuntimeFailure(fmt::format("cannot create PDF {}: {}", path.string(),
                                           cairo_status_to_string(cairo_surface_status(impl_->surface))));
  impl_->cr = cairo_create(impl_->surface);
  // Must come before reset_context, which passes the drawing transformation on to Pango.
  cairo_scale(impl_->cr, kPtPerMm, kPtPerMm);  // user units: millimetres
  impl_->reset_context();
}

CairoPdfDocument::~CairoPdfDocument() = default;

void CairoPdfDocument::save() {
  if (impl_->finished) return;
  // Set before finishing, so a second call does nothing, even after a failure. Drawing must be
  // complete by then, as a finished surface takes no more.
  impl_->finished = true;
  cairo_surface_finish(impl_->surface);
  if (cairo_surface_status(impl_->surface) != CAIRO_STATUS_SUCCESS)
    throw core::RuntimeFailure(
        fmt::format("cannot write PDF: {}", cairo_status_to_string(cairo_surface_status(impl_->surface))));
}

void CairoPdfDocument::begin_page(int page_no) {
  // A Cairo surface starts with its first page open, so showing a page closes the previous one.
  // Finishing the surface emits the last.
  if (page_no > 1) cairo_show_page(impl_->cr);
}

void CairoPdfDocument::register_font(const std::string& family, const std::filesystem::path& path) {
  auto name = add_font_file(path);
  if (!name) throw core::RuntimeFailure(fmt::format("{} is not a usable font file", path.string()));
  // The name inside the file may differ from the one the caller chose, and Pango knows only the
  // former.
  impl_->pango_families[core::ascii_lower(family)] = *name;
  impl_->reset_context();
}

namespace {
// Frees the layout when measure or draw_text ends, also on an exception. Keep it uncopied: each
// copy would drop the same single reference.
struct LayoutPtr {
  PangoLayout* p;
  ~LayoutPtr() { g_object_unref(p); }
};
}  // namespace

// The caller owns the returned layout. No width is set on it, so Pango never wraps the text;
// multi_cell does that.
static PangoLayout* make_layout(CairoPdfDocument::Impl& impl, const std::string& family, double size_pt,
                                std::string_view text) {
  std::string pango_family = "Sans";  // the core fonts
  auto it = impl.pango_families.find(core::ascii_lower(family));
  if (it != impl.pango_families.end()) pango_family = it->second;
  PangoLayout* layout = pango_layout_new(impl.context);
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, pango_family.c_str());
  // User units are millimetres, so the point size is converted: 10 pt is about 3.53 mm, times 1024
  // Pango units. An absolute size keeps Pango's resolution setting out of it.
  pango_font_description_set_absolute_size(desc, size_pt / kPtPerMm * PANGO_SCALE);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  // The length is passed because a string_view need not end in a null byte.
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  return layout;
}

double CairoPdfDocument::measure(std::string_view text) const {
  if (text.empty()) return 0.0;
  LayoutPtr layout{make_layout(*impl_, family_, size_pt_, text)};
  PangoRectangle logical;
  pango_layout_get_extents(layout.p, nullptr, &logical);
  return static_cast<double>(logical.width) / PANGO_SCALE;
}

void CairoPdfDocument::draw_text(double text_x, double box_y, double box_h, std::string_view text) {
  LayoutPtr layout{make_layout(*impl_, family_, size_pt_, text)};
  PangoRectangle logical;
  pango_layout_get_extents(layout.p, nullptr, &logical);
  const double text_h = static_cast<double>(logical.height) / PANGO_SCALE;
  cairo_set_source_rgb(impl_->cr, text_rgb_[0] / 255.0, text_rgb_[1] / 255.0, text_rgb_[2] / 255.0);
  // Centres the text's logical height in the box: a box 6 high at y 20 with text 4 high starts the
  // text at 21.
  cairo_move_to(impl_->cr, text_x, box_y + (box_h - text_h) / 2.0);
  pango_cairo_show_layout(impl_->cr, layout.p);
  cairo_new_path(impl_->cr);
}

void CairoPdfDocument::draw_rect(double x, double y, double w, double h, bool fill, bool stroke) {
  cairo_t* cr = impl_->cr;
  cairo_rectangle(cr, x, y, w, h);
  if (fill) {
    cairo_set_source_rgb(cr, fill_rgb_[0] / 255.0, fill_rgb_[1] / 255.0, fill_rgb_[2] / 255.0);
    // Keeps the path for the outline below; a plain fill would clear it and leave nothing to
    // stroke.
    if (stroke) cairo_fill_preserve(cr);
    else cairo_fill(cr);
  }
  if (stroke) {
    cairo_set_source_rgb(cr, draw_rgb_[0] / 255.0, draw_rgb_[1] / 255.0, draw_rgb_[2] / 255.0);
    // In millimetres, centred on the edge: 0.1 falls on either side.
    cairo_set_line_width(cr, 0.2);
    cairo_stroke(cr);
  }
  cairo_new_path(cr);
}

void CairoPdfDocument::draw_image(const std::filesystem::path& path, double x, double y, double w) {
  unsigned pw = 0, ph = 0;
  if (!png_size(path, pw, ph)) throw core::RuntimeFailure(fmt::format("{}: not a PNG image", path.string()));
  cairo_surface_t* img = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(img) != CAIRO_STATUS_SUCCESS) {
    const std::string why = cairo_status_to_string(cairo_surface_status(img));
    cairo_surface_destroy(img);
    throw core::RuntimeFailure(fmt::format("{}: {}", path.string(), why));
  }
  const double iw = cairo_image_surface_get_width(img);
  // One factor for both directions keeps the proportions: 300 by 100 pixels at w 30 gives 0.1, so
  // the picture is 10 high.
  const double scale = w / iw;
  cairo_t* cr = impl_->cr;
  // Confines the shift and scale to this picture; without the restore all later drawing would be
  // moved and shrunk.
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, scale, scale);
  cairo_set_source_surface(cr, img, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(img);
}

// ---- RecordingPdfDocument ----

std::vector<RecordingPdfDocument::Op> RecordingPdfDocument::ops_of(std::string_view kind) const {
  std::vector<Op> out;
  for (const auto& op : ops_)
    if (op.kind == kind) out.push_back(op);
  return out;
}

// Each code point counts as 1 whatever the font and size, so wrapping and alignment can be worked
// out by hand. With fail_measure set, draw_text throws too.
double RecordingPdfDocument::measure(std::string_view text) const {
  if (fail_measure) throw core::RuntimeFailure("measure failed");
  return static_cast<double>(core::utf8_to_u32(text).size());
}

void RecordingPdfDocument::begin_page(int page_no) {
  Op op;
  op.kind = "page";
  op.page = page_no;
  ops_.push_back(op);
}

void RecordingPdfDocument::register_font(const std::string&, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char head[4] = {};
  in.read(head, 4);
  // Judges by the first four bytes alone. An empty or shorter file leaves zeros in the buffer and
  // matches none of the three marks.
  const bool ttf = (head[0] == 0 && head[1] == 1 && head[2] == 0 && head[3] == 0) || std::string(head, 4) == "true" ||
                   std::string(head, 4) == "OTTO";
  if (!ttf) throw core::RuntimeFailure(fmt::format("{} is not a usable font file", path.string()));
}

void RecordingPdfDocument::draw_text(double text_x, double box_y, double box_h, std::string_view text) {
  Op op;
  op.kind = "text";
  op.x = text_x;
  // y and h are those of the box, not of the centred text; x is where the text itself starts,
  // after alignment.
  op.y = box_y;
  op.h = box_h;
  op.w = measure(text);
  op.text = std::string(text);
  op.color = text_rgb_;
  op.page = page_no_;
  op.font = family_;
  op.size_pt = size_pt_;
  ops_.push_back(op);
}

void RecordingPdfDocument::draw_rect(double x, double y, double w, double h, bool fill, bool stroke) {
  Op op;
  op.kind = "rect";
  op.x = x;
  op.y = y;
  op.w = w;
  op.h = h;
  op.fill = fill;
  op.stroke = stroke;
  // A box both filled and outlined records its fill colour alone.
  op.color = fill ? fill_rgb_ : draw_rgb_;
  op.page = page_no_;
  ops_.push_back(op);
}

void RecordingPdfDocument::draw_image(const std::filesystem::path& path, double x, double y, double w) {
  unsigned pw = 0, ph = 0;
  if (!png_size(path, pw, ph)) throw core::RuntimeFailure(fmt::format("{}: not a PNG image", path.string()));
  Op op;
  op.kind = "image";
  op.x = x;
  op.y = y;
  op.w = w;
  // Same proportions as the Cairo drawing: w 30 with 300 by 100 pixels gives 10. Just the header
  // is read, so a picture damaged further on is still recorded.
  op.h = w * ph / pw;
  op.text = path.string();
  op.page = page_no_;
  ops_.push_back(op);
}

}  // namespace quorvane::reports
