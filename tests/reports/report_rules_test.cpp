// Rules of the report store and builders that need no database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "jobs/task_status.hpp"
#include "reports/backup_list_pdf.hpp"
#include "reports/backup_report_pdf.hpp"
#include "reports/operation_reports.hpp"
#include "reports/report_csv.hpp"
#include "reports/report_metrics.hpp"
#include "reports/report_registry.hpp"
#include "reports/report_retention.hpp"

namespace fs = std::filesystem;
namespace qr = quorvane::reports;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Quotes appear only around fields holding a comma, a quote or a line break, and around a lone
// empty field, which would otherwise look like a blank line. A cell starting like a formula gets
// an apostrophe, but a single "-" and plain negative numbers such as -12 and -1.5 stay as they
// are, while "-x" is guarded. Text direction characters each become a space.
TEST(ReportCsv, RecordsQuoteOnlyWhenNeededAndGuardFormulas) {
  struct Case {
    std::vector<std::string> fields;
    std::string expected;
  };
  const Case cases[] = {
      {{"a", "b"}, "a,b\r\n"},
      {{"a,b", "say \"hi\""}, "\"a,b\",\"say \"\"hi\"\"\"\r\n"},
      {{"line\nbreak"}, "\"line\nbreak\"\r\n"},
      {{""}, "\"\"\r\n"},
      {{"", ""}, ",\r\n"},
      {{"=SUM(A1)", "+1+1", "@x", "-", "-12", "-1.5", "-x"}, "'=SUM(A1),'+1+1,'@x,-,-12,-1.5,'-x\r\n"},
      {{"\tx"}, "'\tx\r\n"},
      {{"\u202Egnp.exe", "a\u2067b\u2069", "\u200F=1"}, " gnp.exe,a b , =1\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(qr::csv_record(c.fields), c.expected);
  // The JSON form writes null as an empty field and numbers in their plain form, without quotes.
  EXPECT_EQ(qr::csv_record(std::vector<ordered_json>{nullptr, 3, 2.5, "x"}), ",3,2.5,x\r\n");
}

// The reader must undo what csv_record writes and also accept looser text: a bare line feed ends a
// row, a blank line gives no row, and the last row needs no line end.
TEST(ReportCsv, LenientReaderRoundTrips) {
  // The first record puts a comma, a quote and a line break inside quoted fields. The blank line
  // between "x,y" and "z" adds nothing, so three rows are expected.
  const std::string text = qr::csv_record(std::vector<std::string>{"a,b", "c\"d", "e\r\nf"}) + "x,y\n\nz";
  const auto rows = qr::read_csv(text);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"a,b", "c\"d", "e\r\nf"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"z"}));
}

// A CSV served again through the guard: formula cells guarded, a text the
// guard already wrote (a report file of this console) left as it was.
TEST(ReportCsv, ServedTextIsGuardedOnce) {
  // The input mixes CRLF endings with one bare line feed, and the output uses CRLF throughout. The
  // cell starting with "+cmd" loses its quotes because it holds no comma, double quote or line
  // break, while the HYPERLINK cell keeps them for the quotes inside it.
  const std::string raw = "A,B\r\n=1+2,@SUM(1+1)\r\n\"+cmd|' /C calc'!A0\",-5\r\n\"=HYPERLINK(\"\"x\"\")\",-\n";
  const std::string once = qr::guarded_csv_text(raw);
  EXPECT_EQ(once, "A,B\r\n'=1+2,'@SUM(1+1)\r\n'+cmd|' /C calc'!A0,-5\r\n\"'=HYPERLINK(\"\"x\"\")\",-\r\n");
  // A guarded cell starts with an apostrophe, which is not itself guarded, so a second pass
  // changes nothing: '=1+2 stays '=1+2.
  EXPECT_EQ(qr::guarded_csv_text(once), once);
  const std::string written = qr::csv_record(std::vector<std::string>{"=a", "b"});
  EXPECT_EQ(qr::guarded_csv_text(written), written);
}

// Covers the making of a file stem, the writing of CSV and PDF pairs that do not overwrite each
// other, and the check made before a stored path is used.
TEST(ReportFiles, StemsAndExclusiveNames) {
  EXPECT_EQ(qr::safe_report_stem("a b/c\\d"), "a_b_c_d");
  EXPECT_EQ(qr::safe_report_stem(std::string(90, 'x') ), std::string(80, 'x'));
  // The cut comes at 80 characters: the 85 letters alone go past it, so the two-byte letters at
  // the end are dropped whole.
  EXPECT_EQ(qr::safe_report_stem(std::string(85, 'z') + "ąę"), std::string(80, 'z'));
  // Neither "deep" nor "_raporty" exists yet, so write_report_files has to create the whole chain.
  // The last folder's name matters to checked_report_file further down.
  const fs::path dir = fs::temp_directory_path() / ("qv_rf_" + quorvane::core::hex_encode(quorvane::core::random_bytes(4))) /
                       "deep" / "_raporty";
  const auto [c1, p1] = qr::write_report_files(dir, "raport x/y", {"A"}, {}, "%PDF-1");
  // The same stem is used again on purpose. The second pair must take a new name, and the CSV and
  // the PDF must share it, so one free number has to be chosen for both.
  const auto [c2, p2] = qr::write_report_files(dir, "raport x/y", {"A"}, {{ordered_json("v")}}, "%PDF-2");
  EXPECT_NE(c1, c2);
  EXPECT_EQ(fs::path(c1).parent_path(), dir);
  EXPECT_EQ(fs::path(c1).stem(), fs::path(p1).stem());
  EXPECT_EQ(fs::path(c2).stem(), fs::path(p2).stem());
  // With no rows the CSV still has its header line.
  EXPECT_EQ(quorvane::core::read_file(c1), "A\r\n");
  EXPECT_EQ(quorvane::core::read_file(p1), "%PDF-1");
  EXPECT_EQ(quorvane::core::read_file(c2), "A\r\nv\r\n");
  // Compares the last two characters of the stem: the second pair of the same name ends in "_2".
  EXPECT_EQ(fs::path(c2).stem().string().substr(fs::path(c2).stem().string().size() - 2), "_2");

  // Only regular files of the field's extension directly in "_raporty".
  EXPECT_TRUE(qr::checked_report_file(c1, ".csv"));
  EXPECT_FALSE(qr::checked_report_file(c1, ".pdf"));
  EXPECT_FALSE(qr::checked_report_file(std::nullopt, ".csv"));
  EXPECT_FALSE(qr::checked_report_file((dir / "missing.csv").string(), ".csv"));
  // This file exists and has the right extension but lies one folder above "_raporty", so only its
  // place can cause the refusal.
  const fs::path outside = dir.parent_path() / "secret.csv";
  std::ofstream(outside) << "s";
  EXPECT_FALSE(qr::checked_report_file(outside.string(), ".csv"));
  // The link lies in the right folder and has the right extension, yet it is refused because it is
  // not a regular file itself.
  fs::create_symlink(outside, dir / "link.csv");
  EXPECT_FALSE(qr::checked_report_file((dir / "link.csv").string(), ".csv"));
  // Two levels above "_raporty" is the random folder made for this test, so the whole tree goes at
  // once.
  fs::remove_all(dir.parent_path().parent_path());
}

// Retention text is trimmed and must be a whole number with an optional sign. Anything else counts
// as 0, the same as an unset value, so "1.5" gives 0 and not 1, while "-3" stays negative.
TEST(ReportRules, RetentionDaysAndIds) {
  const std::pair<std::optional<std::string>, long long> days[] = {
      {" 30 ", 30}, {"", 0}, {std::nullopt, 0}, {"abc", 0}, {"1.5", 0}, {"-3", -3}, {"+7", 7}};
  for (const auto& [text, n] : days) EXPECT_EQ(qr::parse_retention_days(text), n) << text.value_or("<none>");
  // An id as text may hold digits only, after trimming. Zero depends on its type: the number 0
  // gives no id, while the text "0" gives 0.
  const std::pair<json, std::optional<long long>> ids[] = {
      {12, 12}, {"12", 12}, {" 12 ", 12}, {"1a", std::nullopt}, {"-3", std::nullopt}, {0, std::nullopt},
      {nullptr, std::nullopt}, {"0", 0}};
  for (const auto& [v, id] : ids) EXPECT_EQ(qr::metric_id_of(v), id) << v.dump();
  EXPECT_EQ(qr::report_id_of(json(" 12 ")), 12);
  EXPECT_EQ(qr::report_id_of(json(0)), std::nullopt);
}

// The operation name is trimmed and matched without regard to case, and an unknown one falls back
// to "Operation". The escaped bytes are an en dash.
TEST(ReportRules, TitlesAndFormats) {
  EXPECT_EQ(qr::gotify_title_for_operation("BACKUP ", false), "Quorvane \xE2\x80\x93 Backup");
  EXPECT_EQ(qr::gotify_title_for_operation("test_restore", true), "Quorvane \xE2\x80\x93 Test Restore ERROR");
  EXPECT_EQ(qr::gotify_title_for_operation("other", false), "Quorvane \xE2\x80\x93 Operation");

  // Digits are grouped in threes from the right, with the sign kept in front. Fractions are cut,
  // not rounded, so 12.9 gives 12, and text that is no number passes through.
  const std::pair<json, std::string> ints[] = {{nullptr, "-"}, {0, "0"}, {999, "999"}, {1000, "1 000"},
                                               {1234567, "1 234 567"}, {-1234, "-1 234"}, {"abc", "abc"},
                                               {12.9, "12"}};
  for (const auto& [v, t] : ints) EXPECT_EQ(qr::format_int(v), t) << v.dump();
  // The unit is chosen before rounding: 1048575 is below 1048576 and stays in MB, where 1023.999
  // rounds up to 1024.00. Negative sizes show as 0 KB.
  const std::pair<long long, std::string> kb[] = {{0, "0 KB"}, {-5, "0 KB"}, {1023, "1023 KB"}, {1024, "1.00 MB"},
                                                  {1048575, "1024.00 MB"}, {1048576, "1.00 GB"}, {3670016, "3.50 GB"}};
  for (const auto& [v, t] : kb) EXPECT_EQ(qr::format_size_kb(v), t);
  // Kilobytes are cut to a whole number, so 1536 bytes show as 1 KB, while megabytes carry two
  // decimals.
  const std::pair<long long, std::string> bytes[] = {{0, "0 B"}, {500, "500 B"}, {1536, "1 KB"}, {2 << 20, "2.00 MB"}};
  for (const auto& [v, t] : bytes) EXPECT_EQ(quorvane::core::format_byte_size(v), t);
  // 3725 seconds are 3600 + 2 * 60 + 5.
  EXPECT_EQ(quorvane::core::format_seconds(3725), "1h 2min 5s");
}

// A result becomes eight cells: database, file, size, status, compression, duration, SQL size and
// failure reason. Results come with different keys, so the size may be in KB or bytes, and the
// compression rate may have its own key or be taken out of the info text. A duration that is no
// number, such as "abc", is shown as it stands.
TEST(ReportRules, BackupRowCells) {
  struct Case {
    json result;
    std::vector<std::string> cells;
  };
  const Case cases[] = {
      // A stopped database, in either form of its result, is "CANCELLED"
      // under the status column and has no failure reason.
      {{{"db", "shop"}, {"file", "-"}, {"size_kb", 0}, {"status", "ERROR"}, {"compression_info", "CANCELLED"}},
       {"shop", "-", "0 B", "CANCELLED", "-", "-", "-", ""}},
      {quorvane::jobs::cancelled_backup_result("shop"), {"shop", "-", "0 B", "CANCELLED", "-", "-", "-", ""}},
      {{{"db", "a"}, {"file", "f"}, {"size_kb", 2048}, {"compression_info", "OK (kompresja: 63.25%)"},
        {"duration_sec", 3725}, {"sql_size_bytes", 1536}},
       {"a", "f", "2.00 MB", "OK", "63.25%", "1h 2min 5s", "1 KB", ""}},
      {{{"db", "b"}, {"size_bytes", 0}, {"compression_pct", "63.25%"}, {"status", "OK"}, {"duration_sec", "abc"}},
       {"b", "", "0 B", "OK", "63.25%", "abc", "-", ""}},
      // A failed database carries its reason, without the mark and secrets.
      {{{"db", "fid_src"}, {"file", "-"}, {"size_kb", 0}, {"status", "ERROR"},
        {"compression_info", "ERROR: pg_dump: connection to postgres://qv:s3cret@db/x failed, password=hunter2"}},
       {"fid_src", "-", "0 B", "ERROR", "-", "-", "-",
        "pg_dump: connection to postgres://qv:***@db/x failed, password=***"}},
  };
  for (const auto& c : cases) {
    const auto row = qr::backup_report_csv_row(c.result);
    // The loop below indexes eight cells, so another size has to end the test first.
    ASSERT_EQ(row.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(qr::csv_cell_text(row[i]), c.cells[i]) << c.result.dump() << " " << i;
  }
  // Text is turned back into whole KB. A few bytes still count as 1, so 300 B does not look empty,
  // while 0.5 KB is cut to 0. A comma works as a decimal point: 2.5 * 1024 = 2560. A number
  // without a unit is taken as KB.
  const std::pair<std::string, long long> sizes[] = {{"0 B", 0}, {"", 0}, {"-", 0}, {"0.5 KB", 0}, {"300 B", 1},
                                                     {"99 KB", 99}, {"2,5 MB", 2560}, {"1.00 GB", 1048576},
                                                     {"150", 150}};
  for (const auto& [t, v] : sizes) EXPECT_EQ(qr::backup_size_value_kb(ordered_json(t)), v) << t;
  // The reason is cut to 500 characters on a character boundary.
  json long_result = {{"db", "d"}, {"status", "ERROR"}, {"compression_info", "ERROR: " + std::string(200, 'a') + [] {
                        std::string s;
                        // Each of these letters takes two bytes. With the 200 single-byte letters
                        // before them the reason is 600 characters but 1000 bytes long, so a limit
                        // counted in bytes would give a different result.
                        for (int i = 0; i < 400; ++i) s += "\u0142";
                        return s;
                      }()}};
  const std::string reason = qr::backup_failure_reason(long_result);
  // 500 characters remain: the 200 plain letters and 300 of the two-byte ones.
  EXPECT_EQ(quorvane::core::utf8_to_u32(reason).size(), 500u);
  EXPECT_EQ(reason.substr(0, 200), std::string(200, 'a'));
}

// Stands in for a database connection. It tells queries apart by whether their text names
// sys.tables, and can be told to throw on that one.
class FakeMssql : public qr::InventoryConnection {
 public:
  explicit FakeMssql(bool fail, int* closed) : fail_(fail), closed_(closed) {}
  std::optional<std::string> first_value(const std::string& sql) override {
    if (fail_ && sql.find("sys.tables") != std::string::npos) throw std::runtime_error("statement failed");
    return sql.find("sys.tables") != std::string::npos ? std::optional<std::string>("1234") : std::nullopt;
  }
  // Counts the call before throwing, so a test can see both that close was reached and that its
  // exception did not spoil the result.
  void close() override {
    ++*closed_;
    throw std::runtime_error("close failed");
  }

 private:
  bool fail_;
  // Points to a counter owned by the test, because the connection itself is handed over and may be
  // gone when the test looks at the count.
  int* closed_;
};

// The connection comes from a callback, so the inventory can run without a server. The callback
// also records which database it was asked for.
TEST(ReportInventory, SqlServerThroughTheConnectionSeam) {
  int closed = 0;
  std::string asked;
  const auto inv = qr::collect_database_inventory("mssql", {}, "shop", [&](const std::string& db) {
    asked = db;
    return std::make_unique<FakeMssql>(false, &closed);
  });
  EXPECT_EQ(asked, "shop");
  // A query that returns no value counts as 0 here, while the query naming sys.tables supplies the
  // 1234 rows.
  EXPECT_EQ(inv.tables, 0);
  EXPECT_EQ(inv.rows, 1234);
  // The detail stays empty although close threw.
  EXPECT_EQ(inv.detail, "");
  EXPECT_EQ(closed, 1);
  const auto failed = qr::collect_database_inventory(
      "mssql", {}, "shop", [&](const std::string&) { return std::make_unique<FakeMssql>(true, &closed); });
  // The count reaches 2, so the connection is closed after a failed statement as well.
  EXPECT_EQ(closed, 2);
  // The statement's message is reported and not the later one from close, and the table count is
  // left unset instead of 0.
  EXPECT_EQ(failed.detail, "statement failed");
  EXPECT_FALSE(failed.tables);
  // Only the name "mssql" is known for this engine. The refusal comes back as a detail text, not
  // as an exception.
  const auto unsupported = qr::collect_database_inventory("sqlserver", {}, "x");
  EXPECT_EQ(unsupported.detail, "unsupported engine: sqlserver");
}

}  // namespace
