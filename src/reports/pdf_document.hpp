// PDF document: the drawing surface of the report PDFs.
//
// A page-oriented document in millimetres (A4 portrait by default, 10 mm
// side and top margins, the page-break line 20 mm above the bottom edge, at
// 277 mm) with a current position, a current font (size in points) and
// current text, fill and draw colours, offering the few operations the
// report toolkit draws with: cells of one line with the text vertically
// centred, wrapped text blocks, rectangles, images, line feeds and text
// measuring in the current font. Two implementations: CairoPdfDocument
// writes a real PDF through Cairo with Pango text, RecordingPdfDocument
// measures every character as 1 mm and records what was drawn, for tests.
//
// Fonts: "DejaVu" must be registered with add_font (a TrueType file) before
// it is selected; "Helvetica" (and the other core names) is always
// available and, like the single-byte core fonts of PDF, writes only
// characters up to U+00FF: any other character makes measuring and writing
// fail with core::InvalidValueError.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::reports {

using Rgb = std::array<int, 3>;

class PdfDocument {
 public:
  virtual ~PdfDocument() = default;
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  // ---- Functions ----

  // Starts a new page; the position goes to the top-left margin corner;
  // font and colours stay.
  void add_page();
  // Registers a TrueType file as `family` (regular style ""). Throws
  // core::OsError when the file is missing, core::RuntimeFailure when it is
  // not a usable font.
  void add_font(const std::string& family, const std::string& style, const std::filesystem::path& path);
  // Registers `family` as a name for fontconfig's own sans-serif face (no
  // file): the text is drawn with whatever fontconfig gives for it.
  void add_system_font(const std::string& family);
  // Whether `family` was registered by add_font or add_system_font.
  bool has_font(const std::string& family) const;
  // Selects a registered or core family. Throws core::InvalidValueError for
  // any other family.
  void set_font(const std::string& family, const std::string& style, double size_pt);
  // The automatic page break's bottom margin (the break line moves to the
  // page height less `margin`).
  void set_auto_page_break(bool on, double margin) { b_margin_ = on ? margin : 0.0; }
  void set_text_color(int r, int g, int b);
  void set_fill_color(int r, int g, int b);
  void set_draw_color(int r, int g, int b);
  // The outline of a rectangle ("" or "D"), filled without outline ("F"),
  // or both ("DF").
  void rect(double x, double y, double w, double h, std::string_view style = "");
  // Places an image `w` wide (height from its aspect ratio); the position
  // does not move. Throws core::RuntimeFailure when the file is not an
  // image the document can place (PNG).
  void image(const std::filesystem::path& path, double x, double y, double w);
  // One line in a box w × h at the current position (w 0: to the right
  // margin), text vertically centred, aligned "L" (default), "C" or "R";
  // border 1 frames the box, `fill` paints it. Afterwards x moves right by w
  // or, with `ln`, to the left margin on the next line.
  void cell(double w, double h, std::string_view text = "", int border = 0, bool ln = false,
            std::string_view align = "", bool fill = false);
  // The text wrapped to width w (at spaces, and inside words too long for a
  // line), each line h high; afterwards y is below the last line and x at
  // the block's right edge.
  void multi_cell(double w, double h, std::string_view text, std::string_view align = "L");
  // x to the left margin, y down by h.
  void ln(double h);
  void set_x(double x);
  // Also returns x to the left margin.
  void set_y(double y);
  void set_xy(double x, double y);
  // Width of `text` in the current font and size, in millimetres. Throws
  // core::InvalidValueError without a font or for a character the font
  // cannot write.
  double get_string_width(std::string_view text) const;

  // ---- Getters ----

  double get_x() const { return x_; }
  double get_y() const { return y_; }
  double w() const { return page_w_; }
  double h() const { return page_h_; }
  double l_margin() const { return l_margin_; }
  double r_margin() const { return r_margin_; }
  double t_margin() const { return t_margin_; }
  // The y of the page-break line (page height less the bottom margin).
  std::optional<double> page_break_trigger() const { return page_h_ - b_margin_; }
  // Inner horizontal padding of cell text.
  double c_margin() const { return c_margin_; }
  int page_no() const { return page_no_; }
  const std::string& font_family() const { return family_; }
  double font_size_pt() const { return size_pt_; }
  Rgb text_color() const { return text_rgb_; }
  Rgb fill_color() const { return fill_rgb_; }

 protected:
  PdfDocument(double page_w = 210.0, double page_h = 297.0);

  // ---- Implementation hooks ----
  virtual double measure(std::string_view text) const = 0;
  virtual void begin_page(int page_no) = 0;
  virtual void register_font(const std::string& family, const std::filesystem::path& path) = 0;
  // Writes one line in the box (x, y, w, h), vertically centred; `text_x`
  // is where the text starts.
  virtual void draw_text(double text_x, double box_y, double box_h, std::string_view text) = 0;
  virtual void draw_rect(double x, double y, double w, double h, bool fill, bool stroke) = 0;
  virtual void draw_image(const std::filesystem::path& path, double x, double y, double w) = 0;

  bool is_core_font(const std::string& family) const;
  void check_encodable(std::string_view text) const;

  double page_w_, page_h_;
  double l_margin_ = 10.0, r_margin_ = 10.0, t_margin_ = 10.0, b_margin_ = 20.0, c_margin_ = 1.0;
  double x_ = 10.0, y_ = 10.0;
  int page_no_ = 0;
  std::string family_;
  double size_pt_ = 0.0;
  Rgb text_rgb_{0, 0, 0}, fill_rgb_{0, 0, 0}, draw_rgb_{0, 0, 0};
  std::map<std::string, std::filesystem::path> fonts_;
};

// A PDF file written through Cairo and Pango.
class CairoPdfDocument : public PdfDocument {
 public:
  // ---- Constructors ----
  // The file is written at `path` (created now, complete after save()).
  // Throws core::RuntimeFailure when Cairo cannot create it.
  explicit CairoPdfDocument(const std::filesystem::path& path, double page_w = 210.0, double page_h = 297.0);
  ~CairoPdfDocument() override;

  // ---- Functions ----
  // Finishes the file. Throws core::RuntimeFailure on a write failure.
  void save();

  struct Impl;

 protected:
  double measure(std::string_view text) const override;
  void begin_page(int page_no) override;
  void register_font(const std::string& family, const std::filesystem::path& path) override;
  void draw_text(double text_x, double box_y, double box_h, std::string_view text) override;
  void draw_rect(double x, double y, double w, double h, bool fill, bool stroke) override;
  void draw_image(const std::filesystem::path& path, double x, double y, double w) override;

 private:
  std::unique_ptr<Impl> impl_;
};

// A document that draws nothing: every character measures 1 mm, and each
// drawing operation is recorded with the state it used.
class RecordingPdfDocument : public PdfDocument {
 public:
  struct Op {
    std::string kind;  // "text", "rect", "image", "page"
    double x = 0, y = 0, w = 0, h = 0;
    std::string text;
    Rgb color{0, 0, 0};  // text colour for text, fill colour for filled rects
    bool fill = false;
    bool stroke = false;
    int page = 0;
    std::string font;
    double size_pt = 0;
  };

  explicit RecordingPdfDocument(double page_w = 210.0, double page_h = 297.0) : PdfDocument(page_w, page_h) {}

  const std::vector<Op>& ops() const { return ops_; }
  std::vector<Op> ops_of(std::string_view kind) const;
  void clear_ops() { ops_.clear(); }
  // When set, every measurement throws (the fallback-estimate tests).
  bool fail_measure = false;

 protected:
  double measure(std::string_view text) const override;
  void begin_page(int page_no) override;
  void register_font(const std::string& family, const std::filesystem::path& path) override;
  void draw_text(double text_x, double box_y, double box_h, std::string_view text) override;
  void draw_rect(double x, double y, double w, double h, bool fill, bool stroke) override;
  void draw_image(const std::filesystem::path& path, double x, double y, double w) override;

 private:
  std::vector<Op> ops_;
};

// The file fontconfig holds for `family` when its best match really is that
// family (no substitute); nothing otherwise.
std::optional<std::filesystem::path> fontconfig_font_file(const std::string& family);

// Starts fontconfig's configuration (its files and font caches, read once
// per process) and the report font's look-up on a thread of their own, so
// that a report written later finds them ready. Once per process; without
// a thread the first report starts them itself.
void start_report_fonts();

}  // namespace quorvane::reports
