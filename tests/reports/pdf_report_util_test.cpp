// PDF toolkit on the recording document (1 mm per character): colours,
// chrome geometry, fitting and wrapping, table rows and header, column
// widths and backup report rows.
#include <gtest/gtest.h>

#include <fstream>

#include "core/files.hpp"
#include "reports/backup_report_pdf.hpp"
#include "reports/pdf_report_util.hpp"

namespace qr = quorvane::reports;
using qr::Cell;
using qr::Rgb;
using Doc = qr::RecordingPdfDocument;

namespace {

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A fake document with a page and a Unicode font selected (or the core font).
struct Page {
  Doc pdf;
  // The core font branch is used where text outside its encoding must fail, such as the ellipsis.
  // Both branches select a font at 10 pt after the page is added, so a test can measure and draw
  // at once.
  explicit Page(bool unicode = true) {
    pdf.add_page();
    if (unicode) {
      pdf.add_font("DejaVu", "", kDejaVu);
      pdf.set_font("DejaVu", "", 10);
    } else {
      pdf.set_font("Helvetica", "", 10);
    }
  }
};

TEST(PdfColours, ParseHex) {
  const Rgb other{1, 2, 3};
  // Each pair of hex digits is one channel: 1a is 26, 4d is 77 and 8c is 140. The leading # is
  // optional, case does not matter and outer spaces are ignored. A three-digit form doubles each
  // digit, so "#abc" reads as aa, bb, cc, which is 170, 187, 204.
  EXPECT_EQ(qr::parse_hex_rgb("#1a4d8c"), (Rgb{26, 77, 140}));
  EXPECT_EQ(qr::parse_hex_rgb("1A4D8C"), (Rgb{26, 77, 140}));
  EXPECT_EQ(qr::parse_hex_rgb(" #abc "), (Rgb{170, 187, 204}));
  // Input of the wrong length, a second #, a digit outside 0-f, empty text and an absent value
  // return the caller's fallback colour. Nothing is partly parsed: "#12345" does not yield its
  // first two channels.
  for (std::optional<std::string_view> bad :
       {std::optional<std::string_view>(""), std::optional<std::string_view>{}, std::optional<std::string_view>("#12345"),
        std::optional<std::string_view>("#12345678"), std::optional<std::string_view>("##abc"),
        std::optional<std::string_view>("#ggg")})
    EXPECT_EQ(qr::parse_hex_rgb(bad, other), other) << bad.value_or("<none>");
}

TEST(PdfColours, LightenHalfToEven) {
  // Each channel moves towards 255 by the given share: 26 + 229 * 0.78 = 204.62, which rounds to
  // 205.
  EXPECT_EQ(qr::lighten_rgb(Rgb{26, 77, 140}, 0.78), (Rgb{205, 216, 230}));
  EXPECT_EQ(qr::lighten_rgb(Rgb{26, 77, 140}), (Rgb{214, 223, 234}));
  // These channels land on exact halves with a share of 0.82: 30 + 225 * 0.82 = 214.5, 80 + 175 *
  // 0.82 = 223.5 and 130 + 125 * 0.82 = 232.5. Rounding half to even gives 214, 224 and 232;
  // rounding half up would give 215 and 233 and fail here.
  EXPECT_EQ(qr::lighten_rgb(Rgb{30, 80, 130}), (Rgb{214, 224, 232}));
  EXPECT_EQ(qr::lighten_rgb(Rgb{30, 80, 130}, 0), (Rgb{30, 80, 130}));
  // Shares outside 0 to 1 are clamped: -2 leaves the colour as it is and 1.5 gives white, so no
  // channel leaves 0 to 255.
  EXPECT_EQ(qr::lighten_rgb(Rgb{30, 80, 130}, -2), (Rgb{30, 80, 130}));
  EXPECT_EQ(qr::lighten_rgb(Rgb{30, 80, 130}, 1.5), (Rgb{255, 255, 255}));
  // The vector overload works on however many channels it is given and returns the same number,
  // here two.
  EXPECT_EQ(qr::lighten_rgb(std::vector<int>{0, 0}, 1.0), (std::vector<int>{255, 255}));
}

TEST(PdfColours, StatusTable) {
  const Rgb green{22, 120, 60}, red{180, 40, 40}, amber{180, 110, 20}, grey{50, 50, 50};
  // The order of the checks shows where two words meet: "OK ERROR" is green because a leading OK
  // wins, and "ERROR WARN" is red because red comes before amber. OK must stand alone or be
  // followed by a space, so "OK," is grey. Red words may stand inside longer text, as in "access
  // denied", while "skipped" with a note after it no longer counts as amber.
  const std::pair<Cell, Rgb> cases[] = {
      {"ok", green},        {" Passed ", green},       {"OK (3 tables)", green}, {"OK ERROR", green},
      {"OK,", grey},        {"SUCCESSFUL", grey},      {"FAILED", red},          {"Cancelled", red},
      {"access denied", red}, {"NO_BACKUP", red},      {"warning", amber},       {"skipped", amber},
      {"SKIPPED (no changes)", grey}, {"\u2014", grey}, {"", grey},             {nullptr, grey},
      {"ERROR WARN", red},
  };
  for (const auto& [text, rgb] : cases) EXPECT_EQ(qr::status_rgb(text), rgb) << text.dump();
}

TEST(PdfChrome, WidthsAndAccentBar) {
  Doc portrait, landscape(297, 210);
  // The margins are 10 mm on both sides: 210 - 20 = 190 in portrait and 297 - 20 = 277 in
  // landscape.
  EXPECT_DOUBLE_EQ(qr::page_content_width(portrait), 190);
  EXPECT_DOUBLE_EQ(qr::page_content_width(landscape), 277);
  portrait.add_page();
  qr::draw_accent_bar(portrait, Rgb{1, 2, 3});
  const auto rects = portrait.ops_of("rect");
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_DOUBLE_EQ(rects[0].y, 10);
  EXPECT_DOUBLE_EQ(rects[0].h, 2.4);
  EXPECT_DOUBLE_EQ(rects[0].w, 190);
  EXPECT_TRUE(rects[0].fill);
  EXPECT_FALSE(rects[0].stroke);
  // The cursor ends below the bar with a 3 mm gap, 10 + 2.4 + 3 = 15.4, and back at the left
  // margin. The heights in the chrome tests build on these 5.4 mm.
  EXPECT_DOUBLE_EQ(portrait.get_y(), 15.4);
  EXPECT_DOUBLE_EQ(portrait.get_x(), 10);
}

// A base folder with a PNG logo (the smallest valid 2×1 image) and an
// optional font file.
struct BaseDir {
  // A unique name gives each instance its own folder, so tests running side by side do not see
  // each other's logos or fonts. The member is initialised before the constructor body, which
  // already writes into it.
  std::filesystem::path dir =
      quorvane::core::unique_path(std::filesystem::temp_directory_path(), "qv-pdf-", "");
  BaseDir() {
    // Creating the nested folder also creates "static", which add_default_logo needs as its
    // target.
    std::filesystem::create_directories(dir / "static" / "fonts");
    static const unsigned char png[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x7b, 0x40, 0xe8, 0xdd, 0x00, 0x00, 0x00,
        0x0e, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
        0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // The array has not decayed to a pointer here, so sizeof is its full byte count. The temporary
    // stream is closed at the end of the statement, so the data is on disk before a test opens the
    // file, and binary mode keeps the bytes unchanged.
    std::ofstream(dir / "logo-art.png", std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof png);
    std::ofstream(dir / "not-an-image.png") << "hello";
  }
  ~BaseDir() {
    // The error_code overload reports a failed removal without throwing. An exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // copy_file throws if the target already exists, so this can be called once per folder.
  void add_default_logo() { std::filesystem::copy_file(dir / "logo-art.png", dir / "static" / "logo.png"); }
};

struct ChromeCase {
  const char* what;
  bool default_logo;
  std::string logo_path;
  bool show_logo, show_generated_at;
  double height;  // below the start
  bool logo;
};

TEST(PdfChrome, HeightTable) {
  // The heights add up from fixed parts. Without a logo: 5.4 for the bar, 6 for the title, a 2 mm
  // feed, then 5 + 3 for the generated-at line, which makes 21.4. With a logo the title area is at
  // least 22 mm high and swallows the title and its feed: 5.4 + 22 + 5 + 3 = 35.4. A logo file
  // that cannot be read as an image gives the same layout as no logo.
  const ChromeCase cases[] = {
      {"no logo file", false, "", true, true, 21.4, false},
      // Without the generated-at line: the 2 mm feed after the title and the
      // 2 mm feed in place of the line.
      {"no generated-at", false, "", true, false, 15.4, false},
      {"default logo", true, "", true, true, 35.4, true},
      {"relative logo", false, "logo-art.png", true, true, 35.4, true},
      {"logo off", true, "", false, true, 21.4, false},
      {"not an image", false, "not-an-image.png", true, true, 21.4, false},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps the default logo of one case from turning up in the next.
    BaseDir base;
    if (c.default_logo) base.add_default_logo();
    Page p;
    qr::ChromeOptions o;
    o.base_dir = base.dir;
    o.title = "Backup report";
    o.logo_path = c.logo_path;
    o.show_logo = c.show_logo;
    o.show_generated_at = c.show_generated_at;
    o.generated_at = "2025-06-02 10:00:00";
    qr::draw_report_chrome(p.pdf, o);
    // A new page starts at y = 10, so this subtracts the top margin to compare only the height
    // that the chrome used.
    EXPECT_NEAR(p.pdf.get_y() - 10, c.height, 1e-9) << c.what;
    EXPECT_DOUBLE_EQ(p.pdf.get_x(), 10) << c.what;
    EXPECT_EQ(p.pdf.ops_of("image").size(), c.logo ? 1u : 0u) << c.what;
    // The accent and grey used for the chrome must not leak into what the caller writes next, so
    // the text colour ends as black.
    EXPECT_EQ(p.pdf.text_color(), (Rgb{0, 0, 0})) << c.what;
    const auto texts = p.pdf.ops_of("text");
    // This has to stop the test, because the next lines read the first and last elements, which do
    // not exist in an empty vector.
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0].text, "Backup report");
    EXPECT_EQ(texts[0].color, qr::DEFAULT_ACCENT_RGB);
    if (c.show_generated_at) {
      EXPECT_EQ(texts.back().text, "Generated: 2025-06-02 10:00:00");
      EXPECT_EQ(texts.back().color, (Rgb{90, 90, 90}));
      EXPECT_DOUBLE_EQ(texts.back().size_pt, 8);
    }
  }
}

TEST(PdfChrome, TitleAreaHeaderTextSubtitleAndContentWidth) {
  BaseDir base;
  base.add_default_logo();
  Doc pdf(297, 210);
  pdf.add_page();
  pdf.set_font("Helvetica", "", 10);
  qr::ChromeOptions o;
  o.base_dir = base.dir;
  o.title = "T";
  o.header_text = "  Acme  ";
  o.subtitle = "   ";
  o.generated_label = "";
  o.generated_at = "X";
  // The content width narrows the text but not the accent bar. Beside the logo the text starts 42
  // mm in from the margin, at x = 52, which leaves 270 - 42 = 228 mm.
  o.content_width = 270;
  qr::draw_report_chrome(pdf, o);
  EXPECT_DOUBLE_EQ(pdf.ops_of("rect")[0].w, 277);  // the bar spans the page
  const auto texts = pdf.ops_of("text");
  ASSERT_EQ(texts.size(), 3u);  // header, title, generated-at; the blank subtitle writes nothing visible
  EXPECT_EQ(texts[0].text, "Acme");
  // Centred in the area beside the logo: x from 52 over 228 mm.
  EXPECT_DOUBLE_EQ(texts[0].x, 52 + (228 - 4) / 2.0);
  // An empty label drops the word but keeps the separating space before the time.
  EXPECT_EQ(texts[2].text, " X");
  // Title area of at least 22 mm beside the logo, then 5 + 3.
  EXPECT_NEAR(pdf.get_y(), 15.4 + 22 + 5 + 3, 1e-9);
}

TEST(PdfChrome, HeaderTextOfSpacesDrawsNothingAndSubtitleOfSpacesTakesALine) {
  BaseDir base;
  Page p;
  qr::ChromeOptions o;
  o.base_dir = base.dir;
  o.title = "T";
  o.header_text = "   ";
  o.subtitle = "  ";
  o.show_generated_at = false;
  qr::draw_report_chrome(p.pdf, o);
  // No logo is found in this folder, so the height is the sum of the text lines: 5.4 for the bar,
  // 6 for the title, 5 for the blank subtitle, the 2 mm feed and 2 mm in place of the generated-at
  // line. The blank header is trimmed away and adds nothing.
  EXPECT_NEAR(p.pdf.get_y() - 10, 5.4 + 6 + 5 + 2 + 2, 1e-9);
}

TEST(PdfFonts, OneLookupWithoutACoreFontFallback) {
  BaseDir base;
  Doc pdf;
  pdf.add_page();
  // This only joins paths and does not look at the disk, so the base folder need not exist.
  EXPECT_EQ(qr::dejavu_font_path("/b"), std::filesystem::path("/b/static/fonts/DejaVuSans.ttf"));
  // No file under the base folder: fontconfig's DejaVu Sans, never the
  // Latin-1 core font.
  const auto system = qr::fontconfig_font_file("DejaVu Sans");
  // Both sides are optional, so the comparison also covers a system where fontconfig finds no such
  // font.
  EXPECT_EQ(qr::report_font_file(base.dir), system);
  EXPECT_EQ(qr::register_dejavu(pdf, base.dir, 9), system.has_value());
  EXPECT_EQ(pdf.font_family(), "DejaVu");
  EXPECT_EQ(qr::pdf_font_name(base.dir), "DejaVu");
  // With the Unicode family the text passes through unchanged, including the en dash and the
  // Polish letters.
  EXPECT_EQ(qr::font_safe("DejaVu", "Quorvane \u2013 \u0142\u00f3d\u017a"), "Quorvane \u2013 \u0142\u00f3d\u017a");
  // Fontconfig matching normally answers with a substitute family, so an unknown name must come
  // back empty and not as the path of some other font.
  EXPECT_FALSE(qr::fontconfig_font_file("No Such Family Qv"));
  // A file that is not a font: the next candidate registers.
  std::ofstream(base.dir / "static" / "fonts" / "DejaVuSans.ttf") << "junk";
  // The lookup goes by the presence of the file and does not check its content, so it returns the
  // junk file. It is register_dejavu that notices the failure and moves on.
  EXPECT_EQ(qr::report_font_file(base.dir), base.dir / "static" / "fonts" / "DejaVuSans.ttf");
  // A new document is needed because the first one already has the family registered and would
  // pass without loading anything.
  Doc second;
  EXPECT_NO_THROW(qr::register_dejavu(second, base.dir));
  EXPECT_EQ(second.font_family(), "DejaVu");
  // The real file registers.
  std::filesystem::remove(base.dir / "static" / "fonts" / "DejaVuSans.ttf");
  // create_symlink fails if the name is taken, which is why the junk file is removed first.
  std::filesystem::create_symlink("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                  base.dir / "static" / "fonts" / "DejaVuSans.ttf");
  EXPECT_TRUE(qr::register_dejavu(pdf, base.dir, 9));
  EXPECT_EQ(pdf.font_family(), "DejaVu");
  EXPECT_DOUBLE_EQ(pdf.font_size_pt(), 9);
  // Selecting a family that was never registered is an error.
  Doc other;
  EXPECT_ANY_THROW(other.set_font("DejaVu", "", 10));
}

TEST(CellText, Fitting) {
  Page p;
  struct Case {
    Cell text;
    double width;
    const char* expected;
  };
  // Fitting keeps 0.5 mm free: at 6.5 the six characters of "abcdef" just fit into 6.0, at 6.4
  // they do not and "abcd…" takes 5 of the 5.9 mm. The ellipsis is returned even when it is itself
  // too wide, as at 1.4. Runs of whitespace and control characters, including the no-break space
  // and U+2028, become one space, and null gives empty text.
  const Case cases[] = {
      {nullptr, 10, ""},
      {"  a\r\n\tb  ", 10, "a b"},
      {"abcdef", 6.5, "abcdef"},
      {"abcdef", 6.4, "abcd…"},
      {"Hello world", 11, "Hello wor…"},
      {"Hello world", 12, "Hello world"},
      {"abc defgh", 5.5, "abc …"},
      {"abcdef", 1.4, "…"},
      {"a\u00a0\u2028b\u001f\u0085c", 10, "a b c"},
      {12.0, 10, "12.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(qr::fit_cell_text(p.pdf, c.text, c.width), c.expected) << c.text.dump();
}

TEST(CellText, FailedMeasureUsesTheEstimate) {
  Page p;
  p.pdf.fail_measure = true;
  // When measuring fails, the width is estimated at 2.2 mm per character, so "abc" is 6.6.
  EXPECT_NEAR(qr::string_width(p.pdf, "abc"), 6.6, 1e-9);
  // Of the 10 mm, 9.5 are usable. Four characters take 8.8 and five would take 11, so three
  // letters and the ellipsis remain.
  EXPECT_EQ(qr::fit_cell_text(p.pdf, "abcdefgh", 10), "abc…");
  // With the core font the ellipsis itself cannot be measured either.
  Page q(false);
  // The estimate counts characters and not bytes: the ellipsis is three bytes in UTF-8 but adds
  // only 2.2. Plain "ab" can be measured and keeps its real width of 2.
  EXPECT_NEAR(qr::string_width(q.pdf, "ab…"), 6.6, 1e-9);
  EXPECT_NEAR(qr::string_width(q.pdf, "ab"), 2, 1e-9);
}

TEST(CellText, Wrapping) {
  Page p;
  using L = std::vector<std::string>;
  struct Case {
    Cell text;
    double width;
    int max_lines;
    L expected;
  };
  // Wrapping also leaves 0.5 mm free: at 8.5 "five six" fits with 8 characters and "four five"
  // with 9 does not. When lines run out, the last one takes the remaining text and is cut with an
  // ellipsis, as in "three f…". A long first word is split by characters, at least one per line,
  // and its rest can share a line with the next word, as in "ef g". A limit of 0 lines acts as 1.
  const Case cases[] = {
      {"", 10, 4, {""}},
      {nullptr, 10, 4, {""}},
      {"alpha beta gamma delta", 11.5, 4, {"alpha beta", "gamma delta"}},
      {"one two three four five six", 8.5, 4, {"one two", "three", "four", "five six"}},
      {"one two three four five six", 8.5, 2, {"one two", "three f…"}},
      {"alpha beta gamma", 11.5, 1, {"alpha beta…"}},
      {"abcdefghijk xyz", 12, 1, {"abcdefghij…"}},
      {"abcdefghij", 4.5, 4, {"abcd", "efgh", "ij"}},
      {"abcdefghij", 4.5, 2, {"abcd", "efgh"}},
      {"abcdef g", 4.5, 4, {"abcd", "ef g"}},
      {"ab cdefghij", 4.5, 4, {"ab", "cdefghij"}},
      {"abc", 1.2, 4, {"a", "b", "c"}},
      {"aa bb cc", 100, 0, {"aa bb cc"}},
      {"aa bb cc", 3.5, 0, {"aa…"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qr::wrap_cell_lines(p.pdf, c.text, c.width, c.max_lines), c.expected) << c.text.dump() << " " << c.width;
}

// Naming the element type here makes each item in the braces one cell. Passed on directly, a
// braced list could also be taken by the JSON type's own list constructor as a single array or
// object.
std::vector<Cell> cells(std::initializer_list<Cell> v) { return v; }

TEST(PdfTable, RowHeightsFramesAndPosition) {
  Page p;
  const std::vector<double> widths = {5, 5, 5};
  // 1, 3 and 2 lines: a 15 mm row.
  qr::draw_table_row(p.pdf, cells({"a", "aaaa bbbb cccc", "aaaa bbbb"}), widths);
  const auto frames = p.pdf.ops_of("rect");
  ASSERT_EQ(frames.size(), 3u);
  // The tallest cell sets the height for the whole row, three lines of 5 mm here, and shorter
  // cells get a frame of the same height so that the borders line up.
  for (const auto& f : frames) {
    EXPECT_DOUBLE_EQ(f.h, 15);
    EXPECT_TRUE(f.stroke);
  }
  EXPECT_DOUBLE_EQ(frames[2].x, 20);
  EXPECT_DOUBLE_EQ(p.pdf.get_y(), 25);
  EXPECT_DOUBLE_EQ(p.pdf.get_x(), 10);
  const auto texts = p.pdf.ops_of("text");
  // One text operation is recorded per wrapped line, 1 + 3 + 2, in column order. The second cell
  // therefore owns the entries 1 to 3.
  ASSERT_EQ(texts.size(), 6u);
  // Text starts 0.5 mm inside the frame and each further line is 5 mm lower, so the third line is
  // at 10.5 + 2 * 5 = 20.5.
  EXPECT_DOUBLE_EQ(texts[0].y, 10.5);
  EXPECT_DOUBLE_EQ(texts[3].y, 20.5);  // third line of the second cell
  EXPECT_EQ(texts[0].color, (Rgb{20, 20, 20}));
  EXPECT_EQ(p.pdf.text_color(), (Rgb{0, 0, 0}));
}

TEST(PdfTable, EmptyRowsAndShapeMismatches) {
  Page p;
  qr::RowOptions o;
  o.zebra_fill = Rgb{240, 240, 240};
  qr::draw_table_row(p.pdf, {}, {20, 30}, o);
  auto rects = p.pdf.ops_of("rect");
  ASSERT_EQ(rects.size(), 1u);
  // A row without cells still draws its background over the sum of the widths, 20 + 30, at the
  // minimum height of 7 mm.
  EXPECT_TRUE(rects[0].fill);
  EXPECT_DOUBLE_EQ(rects[0].w, 50);
  EXPECT_DOUBLE_EQ(rects[0].h, 7);
  EXPECT_DOUBLE_EQ(p.pdf.get_y(), 17);
  // Only the recorded operations are cleared. The cursor stays at 17, so the next row is drawn
  // below the first and the counts cover that row alone.
  p.pdf.clear_ops();
  qr::draw_table_row(p.pdf, cells({"x", nullptr, "ignored"}), {20, 30}, o);
  rects = p.pdf.ops_of("rect");
  EXPECT_EQ(rects.size(), 3u);  // background and two frames
  // The widths decide how many cells are drawn, so the third cell is left out. The null cell gets
  // its frame but no text operation.
  EXPECT_EQ(p.pdf.ops_of("text").size(), 1u);
  // Unlike the text colour, the fill colour is left as the row set it.
  EXPECT_EQ(p.pdf.fill_color(), (Rgb{240, 240, 240}));
}

TEST(PdfTable, AlignmentsAndStatusColour) {
  Page p;
  qr::RowOptions o;
  // Alignments may be fewer than the cells, and the codes are case-sensitive: "R" works, "c" falls
  // back to left.
  o.alignments = std::vector<std::string>{"R", "c"};
  o.text_rgb = Rgb{1, 1, 1};
  o.status_col_index = 2;
  qr::draw_table_row(p.pdf, cells({"ab", "ab", "FAILED", "ab"}), {20, 20, 20, 20}, o);
  const auto t = p.pdf.ops_of("text");
  ASSERT_EQ(t.size(), 4u);
  // The text box is 1 mm narrower than the column and starts 0.5 mm in. A further 1 mm inner
  // margin and the 2 mm text width give x = 26.5.
  EXPECT_DOUBLE_EQ(t[0].x, 10.5 + 19 - 1 - 2);  // right-aligned in its 19 mm box
  EXPECT_DOUBLE_EQ(t[1].x, 30.5 + 1);           // "c" is not a code: left
  EXPECT_EQ(t[2].color, (Rgb{180, 40, 40}));
  EXPECT_EQ(t[0].color, (Rgb{1, 1, 1}));
  // A status index outside the row is ignored, so the cell keeps the row's text colour.
  for (int bad : {-1, 9}) {
    Page q;
    o.status_col_index = bad;
    qr::draw_table_row(q.pdf, cells({"ab", "ab", "FAILED"}), {20, 20, 20}, o);
    EXPECT_EQ(q.pdf.ops_of("text")[2].color, (Rgb{1, 1, 1})) << bad;
  }
}

TEST(PdfTable, PageBreakBeforeARowThatWouldCrossTheLine) {
  // The line is at 277 on A4 with the default bottom margin; the cases of a
  // 282 line are the same geometry shifted by 5 mm.
  const std::vector<double> widths = {30};
  const Cell four_lines = "aaaa bbbb cccc dddd";
  // Four lines make a 20 mm row. From 257.0 it ends exactly on the line at 277 and stays on the
  // page; from 257.1 it would end at 277.1 and moves to the next one. After a break the row starts
  // at the left margin, so the indent of 25 is lost.
  for (double y0 : {257.0, 257.1}) {
    Page p;
    p.pdf.set_xy(25, y0);  // indented
    qr::draw_table_row(p.pdf, {four_lines}, {4.5});
    const bool broke = y0 > 257.0;
    EXPECT_EQ(p.pdf.page_no(), broke ? 2 : 1) << y0;
    const auto frame = p.pdf.ops_of("rect")[0];
    EXPECT_DOUBLE_EQ(frame.y, broke ? 10 : y0);
    EXPECT_DOUBLE_EQ(frame.x, broke ? 10 : 25);
    EXPECT_EQ(frame.page, broke ? 2 : 1);
    EXPECT_DOUBLE_EQ(frame.h, 20);
  }
  // A row taller than a page starts one new page and is drawn past the line.
  Page p;
  qr::RowOptions tall;
  tall.min_row_height = 300;
  qr::draw_table_row(p.pdf, {Cell("x")}, widths, tall);
  EXPECT_EQ(p.pdf.page_no(), 2);
  // The row begins at the top margin of the second page and ends at 10 + 300 = 310, below the page
  // edge, without a second break.
  EXPECT_DOUBLE_EQ(p.pdf.get_y(), 310);
}

TEST(PdfTable, Header) {
  Page p;
  p.pdf.set_xy(40, 50);
  qr::draw_table_header(p.pdf, cells({"Database", "A very long header", "dropped"}), {20, 10});
  const auto rects = p.pdf.ops_of("rect");
  ASSERT_EQ(rects.size(), 2u);
  // This is the colour that LightenHalfToEven gets from 26, 77, 140 with a share of 0.78.
  EXPECT_EQ(rects[0].color, (Rgb{205, 216, 230}));
  // The header paints background and border in one operation, where a zebra row records a
  // background and separate frames.
  EXPECT_TRUE(rects[0].fill && rects[0].stroke);
  const auto texts = p.pdf.ops_of("text");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].color, (Rgb{30, 40, 55}));
  EXPECT_EQ(texts[0].text, "Database");
  EXPECT_EQ(texts[1].text, "A very …");  // fits 10 - 1.5 mm
  // The default header height is 7 mm. The x position returns to the page margin and not to the 40
  // where the header began, so the first data row would start at 10.
  EXPECT_DOUBLE_EQ(p.pdf.get_y(), 57);
  EXPECT_DOUBLE_EQ(p.pdf.get_x(), 10);
  EXPECT_EQ(p.pdf.text_color(), (Rgb{0, 0, 0}));
  // No fill given: the lightened accent; a header row without headers only
  // moves down.
  Page q(false);
  qr::draw_table_header(q.pdf, {}, {}, 6, Rgb{9, 9, 9});
  EXPECT_EQ(q.pdf.fill_color(), (Rgb{9, 9, 9}));
  EXPECT_DOUBLE_EQ(q.pdf.get_y(), 16);
  // The core font cannot write the ellipsis that fitting adds: the
  // document's encoding error reaches the caller.
  EXPECT_ANY_THROW(qr::draw_table_header(q.pdf, cells({"A very long header"}), {10}));
}

TEST(PdfWidths, SuggestedWidthsTable) {
  struct Case {
    std::vector<Cell> headers;
    double usable;
    std::vector<double> widths;
  };
  // Each header has a weight and shares the usable width by it. In the first case the weights are
  // four times 1.5, three times 1 and once 1.1, in all 10.1, and 190 / 10.1 = 18.81 per unit. No
  // column goes below 14 mm. For 60 mm, "Size" is raised from 11.11 to 14 and the last column
  // gives up the difference, 20 - 2.89 = 17.11. Polish headers get the same weights in the first
  // two pairs of cases.
  const Case cases[] = {
      {cells({"Source server", "Source database", "Target server", "Target database", "Time", "Tables", "Rows",
              "Status"}),
       190, {28.22, 28.22, 28.22, 28.22, 18.81, 18.81, 18.81, 20.69}},
      {cells({"Serwer źródłowy", "Baza źródłowa", "Serwer docelowy", "Baza docelowa", "Czas", "Tabele",
              "Wiersze (ok.)", "Status"}),
       190, {28.22, 28.22, 28.22, 28.22, 18.81, 18.81, 18.81, 20.69}},
      {cells({"Database", "Backup file", "Size", "Dump", "Compression", "Duration", "SQL size"}), 190,
       {30.32, 52.55, 20.21, 22.23, 24.26, 20.21, 20.21}},
      {cells({"Baza danych", "Plik backupu", "Rozmiar", "Dump", "Kompresja", "Czas trwania", "Rozmiar SQL"}), 190,
       {30.32, 52.55, 20.21, 22.23, 24.26, 20.21, 20.21}},
      {cells({"Repository", "Source server", "Target server", "Source database", "Target database", "File", "Size",
              "Time", "Tables", "Rows", "Status"}),
       190, {18.75, 18.75, 18.75, 18.75, 18.75, 32.5, 14, 14, 14, 14, 14}},
      {cells({"File", "Size", "Result"}), 60, {28.89, 14, 17.11}},
      {cells({"File", "Size", "Result"}), 50, {24.07, 14, 14}},
      {cells({"x"}), 10, {14}},
      {{}, 190, {}},
      {cells({nullptr, "Profile", "Details", "Szczegóły"}), 190, {33.53, 72.65, 50.29, 33.53}},
  };
  for (const auto& c : cases) {
    const auto w = qr::suggest_col_widths(c.headers, c.usable);
    ASSERT_EQ(w.size(), c.widths.size());
    // The table holds values rounded to two decimals, so the tolerance is half of the last digit
    // plus a little for floating point.
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], c.widths[i], 0.0051) << i << " of " << c.headers.size();
  }
  std::vector<Cell> fourteen(14, Cell("Other"));
  double total = 0;
  for (double w : qr::suggest_col_widths(fourteen)) total += w;
  // The minimum takes precedence over the usable width: 190 / 14 is 13.57, each column is raised
  // to 14 and the total becomes 196.
  EXPECT_DOUBLE_EQ(total, 196.0);
}

TEST(PdfWidths, StatusColumn) {
  EXPECT_EQ(qr::find_status_column_index(cells({"Source server", "Status"})), 1u);
  // "Dump" counts as a status column as well. The whole header must match after trimming and
  // without regard to case, so "Backup status" does not qualify, and the leftmost match wins.
  EXPECT_EQ(qr::find_status_column_index(cells({"Database", "Backup file", "Size", "Dump"})), 3u);
  EXPECT_EQ(qr::find_status_column_index(cells({"Dump", "Status"})), 0u);
  EXPECT_EQ(qr::find_status_column_index(cells({"x", " STATUSES "})), 1u);
  EXPECT_EQ(qr::find_status_column_index(cells({"Backup status", "Pg dump", nullptr})), std::nullopt);
  EXPECT_EQ(qr::find_status_column_index({}), std::nullopt);
}

TEST(BackupRows, StatusColumns) {
  using P = std::pair<std::string, std::string>;
  // The text splits at the compression marker into status and ratio, and without a marker the
  // ratio is "-". The Polish marker is tried first: in the last case it takes the 2% and the
  // English one stays in the status. Null, 0 and blank text give an empty status.
  const std::pair<Cell, P> cases[] = {
      {"OK (kompresja: 45.2%)", {"OK", "45.2%"}},
      {"OK (kompresja: n/a)", {"OK", "n/a"}},
      {"ERROR (Compression: 12%)", {"ERROR", "12%"}},
      {"ERROR (COMPRESSION: 12%)", {"ERROR", "12%"}},
      {"CANCELLED", {"CANCELLED", "-"}},
      {"ERROR: disk full", {"ERROR: disk full", "-"}},
      {"", {"", "-"}},
      {"   ", {"", "-"}},
      {nullptr, {"", "-"}},
      {0, {"", "-"}},
      {"  OK  ", {"OK", "-"}},
      {"ERROR (timeout) (kompresja: n/a)", {"ERROR timeout)", "n/a"}},
      {"kompresja: 10%", {"", "10%"}},
      {"OK (Kompresja: 45%)", {"OK (Kompresja: 45%)", "-"}},
      {"x compression: 1% kompresja: 2%", {"x compression: 1%", "2%"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(qr::parse_backup_status_columns(in), out) << in.dump();
}

TEST(BackupRows, Normalisation) {
  using R = std::array<std::string, 7>;
  // Rows of up to four cells have the fourth cell split into status and compression, while from
  // five cells on the values are taken as they stand. Missing cells among the first four become
  // empty text, the last three become "-", and cells after the seventh are cut. Null turns into
  // "None", except as the fourth of four cells, where the status split makes it empty. A value
  // that is not an array counts as a row of one cell.
  const std::pair<Cell, R> cases[] = {
      {Cell::array({"db", "f", "1 MB", "OK (kompresja: 45.2%)"}), {"db", "f", "1 MB", "OK", "45.2%", "-", "-"}},
      {Cell::array({"db", "f", "1 MB", "OK", "45.2%"}), {"db", "f", "1 MB", "OK", "45.2%", "-", "-"}},
      {Cell::array({"db", "f", "1 MB", "OK", "45.2%", "3 s"}), {"db", "f", "1 MB", "OK", "45.2%", "3 s", "-"}},
      {Cell::array({"db", "f", "1", "OK", "4", "3 s", "9 MB", "extra"}), {"db", "f", "1", "OK", "4", "3 s", "9 MB"}},
      {Cell::array({"db"}), {"db", "", "", "", "-", "-", "-"}},
      {Cell::array(), {"", "", "", "", "-", "-", "-"}},
      {"only", {"only", "", "", "", "-", "-", "-"}},
      {nullptr, {"None", "", "", "", "-", "-", "-"}},
      {Cell::array({"db", nullptr, 5, nullptr, 1.5}), {"db", "None", "5", "None", "1.5", "-", "-"}},
      {Cell::array({"db", "f", 12.0, nullptr}), {"db", "f", "12.0", "", "-", "-", "-"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(qr::normalize_backup_report_row(in), out) << in.dump();
}

}  // namespace

namespace {

TEST(PdfChrome, GeneratedAtComesFromTheReportTimeSource) {
  Page p;
  qr::set_report_time_source([] { return std::string("2025-10-26 02:30:00"); });
  // The generated-at option stays unset, which is what makes the chrome ask the time source. The
  // earlier tests set it and never reach the source.
  qr::ChromeOptions o;
  o.base_dir = "/nonexistent-base";
  o.title = "T";
  qr::draw_report_chrome(p.pdf, o);
  // The source is shared by the whole program, so it is cleared before the test ends. Otherwise
  // later reports would carry this fixed time.
  qr::set_report_time_source({});
  EXPECT_EQ(p.pdf.ops_of("text").back().text, "Generated: 2025-10-26 02:30:00");
}

}  // namespace
