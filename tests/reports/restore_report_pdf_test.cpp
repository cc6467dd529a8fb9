// The restore report PDF: columns chosen by the layout, rows coloured by
// their status, short rows, and the real landscape document read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/crypto.hpp"
#include "reports/pdf_document.hpp"
#include "reports/restore_report_pdf.hpp"

namespace fs = std::filesystem;
namespace qr = quorvane::reports;
using nlohmann::ordered_json;

namespace {

// Same contract as a plain shell capture: only standard output is kept, and an empty result stands
// for a command that could not be started.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Supplies the settings shared by the tests, with all eleven columns on unless a test names fewer.
// The time is fixed so that the printed line can be compared word for word.
qr::RestorePdfOptions options(std::vector<std::string> columns = {"repository", "source_server", "target_server",
                                                                   "source_database", "target_database", "file",
                                                                   "size", "time", "tables", "rows", "status"}) {
  qr::RestorePdfOptions o;
  o.base_dir = QV_SOURCE_DIR;
  o.enabled_columns = std::move(columns);
  o.generated_at = "2026-12-26 10:00:00";
  return o;
}

// The cells follow the order of the default columns. The target name, such as "a_copy", appears in
// one row only, so the tests can find a row's colour by it.
qr::Row full_row(const std::string& db, const std::string& status) {
  return {"repo", "src", "dst", db, db + "_copy", db + ".ozk", "12 KB", "3s", "4", "100", status};
}

// The table's header cells: filled rects on the header row's line.
std::vector<double> header_widths(const qr::RecordingPdfDocument& rec, const std::string& first_header) {
  // If the header is not drawn, y stays at -1, no rect on the page spans that line, and the empty
  // result fails the caller's comparison.
  double y = -1;
  for (const auto& op : rec.ops_of("text"))
    if (op.text == first_header) y = op.y;
  // A rect counts when it spans the header text's line, with 0.01 allowed for rounding, and is
  // taller than 6, which leaves out thin ones. The widths keep the drawing order.
  std::vector<double> widths;
  for (const auto& op : rec.ops_of("rect"))
    if (op.fill && op.y <= y + 0.01 && op.y + op.h >= y - 0.01 && op.h > 6) widths.push_back(op.w);
  return widths;
}

// Widths do not stretch when columns are left out: "file" is 42 wide alone with "status" as well
// as among all eleven. An empty choice still leaves the repository column, so the table is never
// without one.
TEST(RestoreReportPdf, LayoutChoosesColumnsWithTheirFixedWidths) {
  struct Case {
    std::vector<std::string> columns;
    std::string first_header;
    std::vector<double> widths;
  };
  const Case cases[] = {
      {{"file", "status"}, "File", {42, 18}},
      {{}, "Repository", {28}},
      {{"repository", "source_server", "target_server", "source_database", "target_database", "file", "size", "time",
        "tables", "rows", "status"},
       "Repository",
       {28, 24, 24, 24, 24, 42, 14, 16, 14, 18, 18}},
  };
  for (const auto& c : cases) {
    // 297 by 210 mm is A4 on its side, and the full set of widths adds up to 246.
    qr::RecordingPdfDocument rec(297, 210);
    qr::draw_restore_report(rec, {}, "en", options(c.columns));
    EXPECT_EQ(header_widths(rec, c.first_header), c.widths) << c.first_header;
  }
}

// The status decides the colour of the whole row, read here from the target name. A row of nine or
// ten cells has its status in the ninth, a row of eight is skipped, and a full row has it in the
// eleventh.
TEST(RestoreReportPdf, RowsTakeTheirStatusColourAndShortRowsFillTablesAndRows) {
  // The status is trimmed and compared without regard to case, so "  ok " counts as OK.
  qr::Rows rows = {
      full_row("a", "  ok "),
      {"r", "s", "t", "nine", "nine_t", "nine.ozk", "1 KB", "1s", "SKIPPED"},
      {"only", "eight", "cells", "x", "x", "x", "x", "x"},
      full_row("c", "CANCELLED"),
      {"r", "s", "t", "ten", "ten_t", "ten.ozk", "1 KB", "1s", "ERROR", "ignored"},
      full_row("e", "-"),
      full_row("f", "connection refused"),
  };
  qr::RecordingPdfDocument rec(297, 210);
  qr::draw_restore_report(rec, rows, "en", options());
  // The map keeps the last colour seen for a text, so only texts that occur in a single row are
  // looked up.
  std::map<std::string, qr::Rgb> colour_of;
  std::vector<std::string> texts;
  for (const auto& op : rec.ops_of("text")) {
    colour_of[op.text] = op.color;
    texts.push_back(op.text);
  }
  EXPECT_EQ(colour_of["a_copy"], (qr::Rgb{22, 120, 60}));
  EXPECT_EQ(colour_of["nine_t"], (qr::Rgb{180, 110, 20}));
  EXPECT_EQ(colour_of["c_copy"], (qr::Rgb{180, 40, 40}));
  EXPECT_EQ(colour_of["ten_t"], (qr::Rgb{180, 40, 40}));
  // A dash or an unknown status such as "connection refused" leaves the row in neutral grey.
  EXPECT_EQ(colour_of["e_copy"], (qr::Rgb{50, 50, 50}));
  EXPECT_EQ(colour_of["f_copy"], (qr::Rgb{50, 50, 50}));
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "eight"), 0);
  // The tenth cell of a ten-cell row is dropped, not moved into another column.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "ignored"), 0);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "-"), 2 * 2 + 1);  // nine, ten: Tables and Rows; e: status
  // Zebra fill on odd positions, counted over every element (the skipped
  // eight-cell row at 2 included): rows 1, 3 and 5 are shaded.
  int zebra = 0;
  for (const auto& op : rec.ops_of("rect"))
    if (op.fill && op.color == qr::Rgb{245, 248, 252}) ++zebra;
  EXPECT_EQ(zebra, 3);
  // The closing line must be the last text drawn, after all rows.
  EXPECT_EQ(texts.back(), "Quorvane – Database backup console");
}

// Draws the report twice with one options object: first with an old brand text and a short accent
// colour, then with the brand line off and a colour that cannot be read.
TEST(RestoreReportPdf, BrandLineAndAccent) {
  auto o = options();
  o.report_header_text = "Quorvane – Panel backup (old)";
  // The three-digit form doubles each digit: aa is 170, bb is 187 and cc is 204.
  o.accent_color = "#abc";
  qr::RecordingPdfDocument rec(297, 210);
  qr::draw_restore_report(rec, {}, "en", o);
  int brand = 0;
  for (const auto& op : rec.ops_of("text")) {
    if (op.text.find("Database backup console") != std::string::npos) ++brand;
    if (op.text == "Database restore report") {
      EXPECT_EQ(op.color, (qr::Rgb{170, 187, 204}));
    }
  }
  EXPECT_EQ(brand, 2);  // brand line replaced, and the closing line
  // Turning the header text off removes the brand line at the top only, so one match remains.
  o.show_header_text = false;
  // A value that is no colour must not stop the report. The fill checked at the end shows that a
  // default is used instead.
  o.accent_color = "nonsense";
  qr::RecordingPdfDocument plain(297, 210);
  qr::draw_restore_report(plain, {}, "en", o);
  brand = 0;
  // The comparison gives a bool, which adds 1 for each text that matches.
  for (const auto& op : plain.ops_of("text")) brand += op.text.find("Database backup console") != std::string::npos;
  EXPECT_EQ(brand, 1);
  bool fill_seen = false;
  for (const auto& op : plain.ops_of("rect")) fill_seen = fill_seen || (op.fill && op.color == qr::Rgb{205, 216, 230});
  EXPECT_TRUE(fill_seen);
}

// Renders the real document without rows in both languages. Title, table header and date must be
// there even when there is nothing to list.
TEST(RestoreReportPdf, EmptyReportIsOneLandscapeA4Page) {
  const fs::path dir = fs::temp_directory_path() / ("qv_restore_pdf_" + quorvane::core::hex_encode(quorvane::core::random_bytes(4)));
  fs::create_directories(dir);
  for (const std::string lang : {"en", "pl"}) {
    const std::string bytes = qr::generate_pdf_restore_report({}, lang, options());
    const fs::path pdf = dir / (lang + ".pdf");
    // The file is closed at the end of this statement, so pdfinfo reads a complete document.
    std::ofstream(pdf, std::ios::binary) << bytes;
    const std::string info = run("pdfinfo '" + pdf.string() + "'");
    EXPECT_NE(info.find("Pages:           1"), std::string::npos) << info;
    // The width comes first: 297 mm are 841.89 points, which tells landscape from portrait.
    EXPECT_NE(info.find("Page size:       841.89 x 595.276 pts (A4)"), std::string::npos) << info;
    const std::string text = run("pdftotext -layout '" + pdf.string() + "' -");
    EXPECT_NE(text.find(lang == "pl" ? "Raport przywracania baz danych" : "Database restore report"), std::string::npos)
        << text;
    EXPECT_NE(text.find(lang == "pl" ? "Repozytorium" : "Repository"), std::string::npos) << text;
    EXPECT_NE(text.find(lang == "pl" ? "Wygenerowano: 2026-12-26 10:00:00" : "Generated: 2026-12-26 10:00:00"),
              std::string::npos);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Sixty rows do not fit on one page. The exact number of pages is left open, and only the break
// itself is required.
TEST(RestoreReportPdf, ManyRowsBreakOntoFurtherPages) {
  qr::Rows rows;
  for (int i = 0; i < 60; ++i) rows.push_back(full_row("db" + std::to_string(i), "OK"));
  qr::RecordingPdfDocument rec(297, 210);
  qr::draw_restore_report(rec, rows, "en", options());
  int pages = 0, headers = 0;
  // Pages are counted by the recorded "page" operations, each match adding 1.
  for (const auto& op : rec.ops()) pages += op.kind == "page";
  for (const auto& op : rec.ops_of("text")) headers += op.text == "Repository";
  EXPECT_GE(pages, 2);
  EXPECT_EQ(headers, 1);  // later pages carry no header row
}

// Headers that do not fit their column wrap onto more lines instead of being
// cut, and a size stored in KiB is shown with its unit.
TEST(RestoreReportPdf, HeadersWrapAndSizesCarryTheirUnit) {
  // The size cell holds only "95", without a unit, so the "95 KB" looked for below must come from
  // the drawing code.
  qr::Rows rows = {{"repo", "src", "dst", "db", "db_copy", "db.ozk", "95", "3s", "4", "100", "OK"}};
  qr::RecordingPdfDocument rec(297, 210);
  // The Polish headers have words too long to stand side by side in their columns.
  qr::draw_restore_report(rec, rows, "pl", options());
  std::string all;
  bool cut = false;
  bool sized = false;
  for (const auto& op : rec.ops_of("text")) {
    // A wrapped header is recorded as several texts. Joining everything with spaces lets each word
    // be searched for without knowing where the lines break.
    all += op.text + " ";
    // An ellipsis in any text would mean that something was cut.
    cut = cut || op.text.find("\xE2\x80\xA6") != std::string::npos;
    sized = sized || op.text == "95 KB";
  }
  EXPECT_FALSE(cut) << all;
  for (const char* word : {"Serwer", "źródłowy", "docelowy", "Baza", "źródłowa", "docelowa"})
    EXPECT_NE(all.find(word), std::string::npos) << word << " in " << all;
  EXPECT_TRUE(sized) << all;
}

}  // namespace
