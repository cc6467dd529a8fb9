// A real report PDF through Cairo and Pango: chrome, header and 60 rows of
// Polish text over several pages, read back with poppler's pdftotext and
// rendered with pdftoppm.
#include <gtest/gtest.h>

#include <fstream>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "reports/pdf_report_util.hpp"

namespace qr = quorvane::reports;
namespace qc = quorvane::core;

namespace {

// Each test draws a PDF through CairoPdfDocument into a scratch folder of its own, and the fixture
// skips the test when the poppler tools or the system font are not installed. Two tests save the
// document, let it go out of scope and only then hand the file to outside programs, so they judge
// the bytes on disk. The other two question the live object about refused characters and text
// widths. Drawing follows one order: add a page, choose a font, draw, save.
constexpr const char* kDebianDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

class RealPdfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qc::find_program("pdftotext") || !qc::find_program("pdftoppm")) GTEST_SKIP() << "poppler-utils missing";
    if (!std::filesystem::exists(kDebianDejaVu)) GTEST_SKIP() << "fonts-dejavu-core missing";
    // Set only after both skip checks, so a skipped test leaves it empty, which TearDown tests
    // before it removes anything.
    dir_ = qc::unique_path(std::filesystem::temp_directory_path(), "qv-realpdf-", "");
    std::filesystem::create_directories(dir_ / "static" / "fonts");
    // The folder gets the static/fonts layout because dir_ itself is passed as the base folder to
    // register_dejavu and to the chrome options.
    std::filesystem::create_symlink(kDebianDejaVu, dir_ / "static" / "fonts" / "DejaVuSans.ttf");
  }
  void TearDown() override {
    std::error_code ec;
    // QV_KEEP_TEST_PDF=1 keeps the files for a look by eye.
    const char* keep = std::getenv("QV_KEEP_TEST_PDF");
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    if (!dir_.empty() && !(keep && std::string(keep) == "1")) std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

TEST_F(RealPdfTest, PolishTableOverSeveralPages) {
  const auto pdf_path = dir_ / "report.pdf";
  // Declared outside the block because the document is gone by the time the count is checked.
  int pages = 0;
  {
    qr::CairoPdfDocument pdf(pdf_path);
    pdf.add_page();
    ASSERT_TRUE(qr::register_dejavu(pdf, dir_, 9));
    qr::ChromeOptions chrome;
    chrome.base_dir = dir_;
    chrome.title = "Raport kopii zapasowych";
    chrome.subtitle = "Plan „Nocny” — serwer główny";
    chrome.header_text = "Quorvane";
    chrome.generated_label = "Wygenerowano:";
    qr::draw_report_chrome(pdf, chrome);
    const std::vector<qr::Cell> headers = {"Baza danych", "Plik backupu", "Status", "Szczegóły"};
    const auto widths = qr::suggest_col_widths(headers);
    pdf.set_font("DejaVu", "", 9);
    qr::draw_table_header(pdf, headers, widths);
    qr::RowOptions row;
    // -1 stands for a table in which no header is recognised as the status column.
    row.status_col_index = qr::find_status_column_index(headers).value_or(-1);
    row.max_lines_per_cell = 2;
    for (int i = 0; i < 60; ++i) {
      // One RowOptions serves the whole loop, so even rows must clear the fill: without the reset,
      // row 2 would keep the colour set for row 1.
      if (i % 2) row.zebra_fill = qr::Rgb{245, 247, 250};
      else row.zebra_fill.reset();
      qr::draw_table_row(pdf,
                         {"baza_" + std::to_string(i), "Zażółć gęślą jaźń " + std::to_string(i) + ".ozk",
                          i % 7 ? "OK" : "ERROR",
                          "Zażółć gęślą jaźń — długi opis, który nie mieści się w dwóch wierszach komórki i musi "
                          "zostać ucięty na końcu wielokropkiem, bo tak działa zawijanie tekstu w raporcie"},
                         widths, row);
    }
    pages = pdf.page_no();
    pdf.save();
  }
  EXPECT_GE(pages, 2);
  const auto text = qc::run_capture({"pdftotext", "-enc", "UTF-8", pdf_path.string(), "-"}, {},
                                    std::chrono::seconds(60));
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("Zażółć gęślą jaźń"), std::string::npos);
  // No text passed in holds this character, so finding it shows that the long description was cut
  // to max_lines_per_cell.
  EXPECT_NE(text.out.find("…"), std::string::npos);
  EXPECT_NE(text.out.find("Raport kopii zapasowych"), std::string::npos);
  EXPECT_NE(text.out.find("Wygenerowano:"), std::string::npos);
  // The loop ends at i = 59, so this name proves that the last row was drawn and not lost at a
  // page break.
  EXPECT_NE(text.out.find("baza_59"), std::string::npos);
  // Form feeds separate the pages.
  EXPECT_GE(std::count(text.out.begin(), text.out.end(), '\f'), 2);

  const auto png_prefix = dir_ / "page";
  const auto render = qc::run_capture(
      {"pdftoppm", "-f", "1", "-l", "1", "-r", "40", "-png", pdf_path.string(), png_prefix.string()}, {},
      std::chrono::seconds(60));
  ASSERT_EQ(render.exit_code, 0) << render.err;
  bool rendered = false;
  // pdftoppm adds a page number to the prefix, padded according to the page count, so the image is
  // found by prefix and extension. The size floor rules out an empty or stub file.
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    if (e.path().filename().string().rfind("page", 0) == 0 && e.path().extension() == ".png")
      rendered = std::filesystem::file_size(e.path()) > 1000;
  EXPECT_TRUE(rendered);
}

// A name with a right-to-left override is drawn in the order it is spelt,
// in cells and in wrapped cells alike.
TEST_F(RealPdfTest, DirectionOverridesAreDrawnAsSpaces) {
  const auto pdf_path = dir_ / "names.pdf";
  {
    qr::CairoPdfDocument pdf(pdf_path);
    pdf.add_page();
    ASSERT_TRUE(qr::register_dejavu(pdf, dir_, 10));
    pdf.set_font("DejaVu", "", 10);
    pdf.cell(80, 8, "baza \u202Egnp.exe", 0, true);
    pdf.multi_cell(80, 8, "plik \u2067\u202Efdp.ozk\u2069");
    // Equal widths show that measuring replaces the override with a space too, so layout and
    // drawing agree.
    EXPECT_DOUBLE_EQ(pdf.get_string_width("\u202Egnp.exe"), pdf.get_string_width(" gnp.exe"));
    pdf.save();
  }
  const auto text = qc::run_capture({"pdftotext", "-enc", "UTF-8", pdf_path.string(), "-"}, {},
                                    std::chrono::seconds(60));
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("gnp.exe"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("fdp.ozk"), std::string::npos) << text.out;
  // This is how "gnp.exe" would read if the override still reversed it.
  EXPECT_EQ(text.out.find("exe.png"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("ozk.pdf"), std::string::npos) << text.out;
}

TEST_F(RealPdfTest, CoreFontRefusesCharactersOutsideLatin1) {
  qr::CairoPdfDocument pdf(dir_ / "core.pdf");
  pdf.add_page();
  pdf.set_font("Helvetica", "", 10);
  EXPECT_NO_THROW(pdf.cell(40, 6, "Caf\u00e9"));
  // "ó" exists in Latin-1, but "ż", "ł", "ś" and "ć" do not, so the text is refused; the save
  // below shows that the document survives the exception.
  EXPECT_THROW(pdf.cell(40, 6, "Zażółć"), qc::InvalidValueError);
  EXPECT_NO_THROW(pdf.save());
}

TEST_F(RealPdfTest, MeasuresGrowWithTextAndFontSize) {
  qr::CairoPdfDocument pdf(dir_ / "m.pdf");
  pdf.add_page();
  ASSERT_TRUE(qr::register_dejavu(pdf, dir_, 10));
  // No set_font call comes first, so this relies on register_dejavu leaving the font selected at
  // size 10; the doubling check at size 20 rests on that.
  const double a = pdf.get_string_width("Zażółć");
  const double b = pdf.get_string_width("Zażółć gęślą");
  EXPECT_GT(a, 5);
  EXPECT_LT(a, 30);
  EXPECT_GT(b, a);
  pdf.set_font("DejaVu", "", 20);
  EXPECT_NEAR(pdf.get_string_width("Zażółć"), 2 * a, 0.2);
  pdf.save();
}

}  // namespace
