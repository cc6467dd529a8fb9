// The backup report and backup list PDFs: page geometry, rows per page and
// the retention note, read back from the documents.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "appdb/runtime_settings.hpp"
#include "core/crypto.hpp"
#include "reports/backup_list_pdf.hpp"
#include "reports/backup_report_pdf.hpp"
#include "reports/generic_report_pdf.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "reports/pdf_document.hpp"

namespace fs = std::filesystem;
namespace qr = quorvane::reports;
using nlohmann::ordered_json;

namespace {

// Collects the command's standard output until fread returns zero, so output of any length is kept
// in full. The exit status from pclose is dropped and a failed popen gives an empty string, so a
// command that did not work shows up as a failed search in the calling test.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Each test gets its own accent colour setting and its own temporary folder. The folder also
// serves as the base directory handed to the draw functions.
class ReportPdfs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings of the branding come from the runtime table, not a database.
    quorvane::appdb::detail::set_runtime_settings({{"report_accent_color", "#1a4d8c"}});
    // Four random bytes become eight hex digits, which keeps test processes sharing the temp
    // directory out of each other's folders.
    dir = fs::temp_directory_path() / ("qv_pdf_" + quorvane::core::hex_encode(quorvane::core::random_bytes(4)));
    fs::create_directories(dir);
  }
  void TearDown() override {
    quorvane::appdb::detail::reset_runtime_settings();
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path save(const std::string& name, const std::string& bytes) {
    const fs::path p = dir / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // an outside tool opens the returned path. Binary mode keeps the PDF bytes unchanged.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir;
};

// Builds one repository, "repo", with n databases. The two-digit names keep db02 ahead of db10
// when sorted as text. The day is 1 + i % 9, so it stays a single digit after the fixed zero: i =
// 8 gives 2026-01-09 and i = 9 starts again at 2026-01-01.
qr::BackupSummary summary_of(int n) {
  qr::BackupSummary s;
  for (int i = 0; i < n; ++i) s["repo"][fmt::format("db{:02}", i)] = {3, 2048, "2026-01-0" + std::to_string(1 + i % 9)};
  return s;
}

// A page holds 36 rows, so 37 is the smallest count that needs a second page. Each row prints the
// repository name once, which lets the count of "repo" stand for the count of rows, and
// "Repository" marks one header.
TEST_F(ReportPdfs, SummaryOf37DatabasesFillsTwoPagesWithTheHeaderRepeated) {
  qr::RecordingPdfDocument rec;
  qr::draw_backups_summary(rec, summary_of(37), "en", dir);
  std::map<int, int> rows_per_page, headers_per_page;
  for (const auto& op : rec.ops_of("text")) {
    if (op.text == "repo") ++rows_per_page[op.page];
    if (op.text == "Repository") ++headers_per_page[op.page];
  }
  EXPECT_EQ(rows_per_page[1], 36);
  EXPECT_EQ(rows_per_page[2], 1);
  EXPECT_EQ(headers_per_page[1], 1);
  EXPECT_EQ(headers_per_page[2], 1);

  // The real document, also with the process working in "/".
  const fs::path before = fs::current_path();
  // With "/" as working directory, anything looked up by a relative path would not be found. The
  // directory belongs to the whole process, so it is put back before anything else runs.
  fs::current_path("/");
  const std::string bytes = qr::generate_backups_summary_pdf(summary_of(37), "pl");
  fs::current_path(before);
  const fs::path pdf = save("summary.pdf", bytes);
  const std::string info = run("pdfinfo '" + pdf.string() + "'");
  // pdfinfo pads its labels to a column, so the run of spaces is part of the match.
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  const std::string text = run("pdftotext -layout '" + pdf.string() + "' -");
  EXPECT_NE(text.find("Repozytorium"), std::string::npos) << text;
  EXPECT_NE(text.find("Wygenerowano:"), std::string::npos);
}

TEST_F(ReportPdfs, SummaryRowsOfEmptyRepositoriesAndLongNames) {
  qr::BackupSummary s;
  // The bare operator[] inserts a repository with no databases, which must still be drawn by name.
  s["b"];
  s["B"];
  s[std::string(33, 'r')]["x"] = {1, 0, std::nullopt};
  qr::RecordingPdfDocument rec;
  qr::draw_backups_summary(rec, s, "en", dir);
  std::vector<std::string> texts;
  for (const auto& op : rec.ops_of("text")) texts.push_back(op.text);
  // Gives the position of the first match, or texts.size() when there is none. If "B" or "b" were
  // not drawn, one of the two comparisons below would fail.
  const auto at = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) - texts.begin(); };
  // Names sort by character code: "B" is 0x42 and "b" is 0x62.
  EXPECT_LT(at("B"), at("b"));
  // The 33-letter name is cut to 29 letters plus an ellipsis, 30 characters in all. The ellipsis
  // is three bytes in UTF-8, hence the escapes.
  EXPECT_LT(at("b"), at(std::string(29, 'r') + "\xE2\x80\xA6"));
  EXPECT_NE(std::find(texts.begin(), texts.end(), "0 KB"), texts.end());
}

// Forty ordinary seven-cell rows are followed by two shorter rows that belong to the note below
// the table. The PDF is made for real and its text searched from the note's label onward.
TEST_F(ReportPdfs, BackupReportOf40RowsWithRetentionNote) {
  std::vector<std::vector<ordered_json>> rows;
  for (int i = 0; i < 40; ++i) {
    rows.push_back({fmt::format("db{}", i), fmt::format("db{}_2026.ozk", i), i % 2 ? "2.00 MB" : "50 KB", "OK",
                    "60%", "0h 0min 5s", "-"});
  }
  // Note rows may hold empty, null and numeric cells, and these must not stop the text from being
  // drawn. In the next row the two text cells come out joined by one space.
  rows.push_back({"Retention: removed 3 old backups", "", nullptr, 0});
  rows.push_back({"Retencja symulacji", "keeps 7"});
  const fs::path pdf = save("backup.pdf", qr::generate_pdf_report(rows, "en"));
  const std::string info = run("pdfinfo '" + pdf.string() + "'");
  EXPECT_NE(info.find("595.276 x 841.89 pts (A4)"), std::string::npos) << info;
  const std::string text = run("pdftotext '" + pdf.string() + "' -");
  const auto label = text.find("Backup retention:");
  // Stops the test here, because the searches below start at this position and mean nothing
  // without it.
  ASSERT_NE(label, std::string::npos) << text;
  const auto first = text.find("Retention: removed 3 old backups", label);
  const auto second = text.find("Retencja symulacji keeps 7", label);
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  // The last of the forty rows, i = 39, must be there too, so the page break loses nothing at the
  // end.
  EXPECT_NE(text.find("db39_2026.ozk"), std::string::npos);
}

// The colour of a row depends on status first and size second: "error: x" is red and "WARN" amber
// even with megabytes of data. With "OK" the size decides: 0 B is red, 99 KB is still orange and
// 100 KB is the first green. The name cell "dbx" is used to read the colour.
TEST_F(ReportPdfs, BackupReportRowColours) {
  struct Case {
    std::string size;
    std::string status;
    qr::Rgb colour;
  };
  const Case cases[] = {{"0 B", "OK", {180, 0, 0}},      {"2.00 MB", "error: x", {180, 0, 0}},
                        {"300 B", "OK", {200, 100, 0}}, {"99 KB", "OK", {200, 100, 0}},
                        {"100 KB", "OK", {22, 120, 60}}, {"5 MB", "WARN", {180, 110, 20}},
                        // beyond the integer range: a large size, not a small one
                        {"1e30 GB", "OK", {22, 120, 60}}, {"1e300 KB", "OK", {22, 120, 60}},
                        {"-1e30 GB", "OK", {200, 100, 0}}};
  for (const auto& c : cases) {
    qr::RecordingPdfDocument rec;
    qr::draw_backup_report(rec, {{"dbx", "f.ozk", c.size, c.status, "-", "-", "-"}}, "en", dir);
    // Without this flag the test would pass when the row was not drawn at all, since the colour
    // check sits inside the search.
    bool found = false;
    for (const auto& op : rec.ops_of("text")) {
      if (op.text == "dbx") {
        found = true;
        EXPECT_EQ(op.color, c.colour) << c.size << " " << c.status;
      }
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace

// A report file lies in the staging folder only while it is drawn, and all
// that time it is on the staging list of the job drawing it: a process
// killed meanwhile leaves it to the recovery of that job.
TEST_F(ReportPdfs, AReportFileIsOnItsJobsStagingListWhileItLasts) {
  namespace jobs = quorvane::jobs;
  // A random job name keeps the record apart from those of other runs.
  const std::string job = "report-pdf-" + quorvane::core::hex_encode(quorvane::core::random_bytes(4));
  ASSERT_TRUE(jobs::acquire_job(job, "Report", {{"takes_slot", false}}));
  std::vector<std::string> listed;
  bool there = false;
  {
    // Ties this thread to the job. render_pdf is not given a job name, so this scope is how its
    // file reaches the right staging list.
    jobs::JobThreadScope scope(job);
    // The callback runs while the report file exists, the only moment at which the list and the
    // file can be seen together. A failed ASSERT inside it leaves just the lambda, and the size
    // check after the scope then stops the test.
    const std::string bytes = qr::render_pdf([&](qr::PdfDocument& pdf) {
      pdf.add_page();
      const auto record = jobs::active_job(job);
      ASSERT_TRUE(record);
      for (const auto& item : record->value("staging", ordered_json::array()))
        if (item.is_string()) listed.push_back(item.get<std::string>());
      // The size is tested first because front() on an empty vector is undefined.
      there = listed.size() == 1 && fs::exists(listed.front());
    });
    // rfind with position 0 can match only at the start, so it works as a starts-with test.
    EXPECT_EQ(bytes.rfind("%PDF", 0), 0u);
  }
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(there);
  EXPECT_EQ(fs::path(listed.front()).parent_path(), fs::temp_directory_path());
  // The process id is part of the file name, which shows which process the file came from.
  EXPECT_EQ(fs::path(listed.front()).filename().string().rfind("quorvane-report-" + std::to_string(::getpid()) + "-", 0),
            0u);
  // Once render_pdf has returned, the file must be gone and the list below empty again.
  EXPECT_FALSE(fs::exists(listed.front()));
  EXPECT_EQ(jobs::active_job(job)->value("staging", ordered_json::array()), ordered_json::array());
  // Released last, because the lookup above reads the record of a job that is still active.
  jobs::release_job(job, "ok");
}
