// Log tails, the audit statement and the history table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "web/general/history_pages.hpp"
#include "web/general/log_pages.hpp"

namespace quorvane::web::general::detail {
namespace {

namespace fs = std::filesystem;

// A directory that lives as long as the object. The process id in its name keeps parallel test
// processes apart, and the shared counter keeps apart several objects within one process.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("qv-web-logs-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // A process that got the same id earlier may have left a directory of this name; its files
    // would change what the tests read.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path write(const std::string& name, const std::string& bytes) const {
    // The unnamed stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before the path is returned. Binary mode keeps "\r\n" and invalid bytes as
    // given, and an existing file is overwritten.
    std::ofstream(path_ / name, std::ios::binary) << bytes;
    return path_ / name;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  static inline int counter_ = 0;
};

// Both ends are included: lines(51, 250) gives 200 lines. Another line end can be passed to build
// input that decoding has to normalise.
std::string lines(int from, int to, const char* end = "\n") {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + end;
  return s;
}

TEST(LogText, DecodingDropsBadBytesAndUnifiesLineEnds) {
  // "\r\n" becomes one line end, not two, and a lone "\r" counts as a line end as well.
  EXPECT_EQ(decode_log_text("a\r\nb\rc\n"), "a\nb\nc\n");
  EXPECT_EQ(decode_log_text("x\xff" "y\xc3\xb3z"), "xy\xc3\xb3z");
  EXPECT_EQ(decode_log_text("\xe2\x82"), "");           // cut sequence
  // The three bytes ED A0 80 would encode U+D800, which UTF-8 does not allow. They are dropped
  // together and the text behind them stays.
  EXPECT_EQ(decode_log_text("\xed\xa0\x80ok"), "ok");   // surrogate
  // A valid four-byte character must come through whole.
  EXPECT_EQ(decode_log_text("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

TEST(LogText, AppLogTail) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {lines(1, 250), lines(51, 250)},
      {lines(1, 200), lines(1, 200)},
      {lines(1, 250, "\r\n"), lines(51, 250)},
      {lines(1, 3) + "tail", lines(1, 3) + "tail"},
      {lines(1, 300) + "tail", lines(102, 300) + "tail"},
  };
  for (const auto& c : cases) {
    fs::remove(dir.path() / "app.log");
    dir.write("app.log", c.content);
    EXPECT_EQ(app_log_section(dir.path()), c.expected);
  }
  // Only blank lines, or no file: the replacement text.
  dir.write("app.log", "\n\n  \n");
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The other checks of this form work the same way.
  EXPECT_EQ(app_log_section(dir.path()).rfind("Brak wpisów w pliku.", 0), 0u);
  fs::remove(dir.path() / "app.log");
  EXPECT_NE(app_log_section(dir.path()).find("(START - Aplikacja Quorvane uruchomiona)."), std::string::npos);
}

TEST(LogText, LargeFilesAreReadFromTheEnd) {
  TempDir dir;
  // Long lines in a file far bigger than the first read window.
  std::string big;
  const std::string pad(2000, 'x');
  // Each line from 1000 on is 4 digits, 2000 characters and a line end, 2005 bytes. The last 200
  // lines therefore take 401,000 bytes of a file of about 6 MB.
  for (int i = 1; i <= 3000; ++i) big += std::to_string(i) + pad + "\n";
  dir.write("app.log", big);
  const std::string tail = read_tail_lines(dir.path() / "app.log", 200);
  EXPECT_EQ(tail.rfind("2801" + pad, 0), 0u);
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 200);

  std::string text(12000, 'a');
  // Index 7000 is the first of the last 5000 characters. A tail off by one would begin with 'a' or
  // lose the 'B'.
  text[12000 - 5000] = 'B';
  dir.write("big_error.log", text);
  const std::string chars = read_tail_chars(dir.path() / "big_error.log", 5000);
  EXPECT_EQ(chars.size(), 5000u);
  EXPECT_EQ(chars.front(), 'B');

  // 5000 characters of two bytes each, behind a long prefix.
  std::string utf(200000, 'p');
  // Each character takes two bytes, so the last 5000 characters are 10,000 bytes. A tail counted
  // in bytes would return half of them, and one that took too much would include some of the 'p'
  // prefix.
  for (int i = 0; i < 5000; ++i) utf += "\xc5\x82";
  dir.write("utf.log", utf);
  const std::string u = read_tail_chars(dir.path() / "utf.log", 5000);
  EXPECT_EQ(u.size(), 10000u);
}

TEST(LogText, ErrorLogSection) {
  TempDir dir;
  EXPECT_EQ(error_log_section(dir.path()).rfind("Brak wpisów. Przy normalnym", 0), 0u);
  // An empty file gives the same replacement text as a missing one.
  dir.write("restore_error.log", "");
  EXPECT_EQ(error_log_section(dir.path()).rfind("Brak wpisów. Przy normalnym", 0), 0u);
  dir.write("restore_error.log", "bad\xff byte\r\n");
  // The section is decoded like any log text: the invalid byte is dropped and "\r\n" becomes "\n".
  EXPECT_EQ(error_log_section(dir.path()), "bad byte\n");
  fs::remove(dir.path() / "restore_error.log");
  fs::create_directory(dir.path() / "restore_error.log");  // exists but cannot be read as a file
  EXPECT_EQ(error_log_section(dir.path()), "Brak wpisów. Przy normalnym działaniu zapisywane są tylko błędy i ostrzeżenia.\n"
                                           "Włącz „Szczegółowe logowanie” w Ustawieniach, aby zobaczyć więcej.");
}

TEST(AuditStatement, ConditionsInFixedOrderAllBound) {
  // With no filter set there is neither a WHERE clause nor a parameter, but the limit of 200 rows
  // stays.
  auto [none_sql, none_params] = audit_listing_sql({});
  EXPECT_EQ(none_sql,
            "SELECT timestamp, user_name, ip_address, action_type, details, success FROM audit_log ORDER BY "
            "timestamp DESC LIMIT 200");
  EXPECT_TRUE(none_params.empty());

  // The quote and the dashes in the user name would change the statement if they were pasted into
  // it. They have to appear in the parameters only, with $1 in their place.
  auto [sql, params] = audit_listing_sql({"anna'--", "login", "0", "2025-01-01", "2025-01-31"});
  EXPECT_EQ(sql,
            "SELECT timestamp, user_name, ip_address, action_type, details, success FROM audit_log WHERE "
            "user_name = $1 AND action_type = $2 AND success = $3 AND timestamp >= $4::timestamp AND timestamp "
            "<= $5::timestamp ORDER BY timestamp DESC LIMIT 200");
  // Parameters stand in the order of their placeholders. "0" is bound as false, and the bare dates
  // are widened to 00:00:00 and 23:59:59, so that the last day is included up to its final second.
  EXPECT_EQ(params, (std::vector<std::string>{"anna'--", "login", "false", "2025-01-01 00:00:00", "2025-01-31 23:59:59"}));

  // "yes" is not a value the success filter knows, so it adds no condition instead of being read
  // as true or false.
  auto [yes_sql, yes_params] = audit_listing_sql({"", "", "yes", "", ""});
  EXPECT_EQ(yes_sql.find("WHERE"), std::string::npos);
}

TEST(HistoryDate, Table) {
  using namespace std::chrono;
  // Builds the expected time from calendar fields. Hours, minutes and seconds default to zero,
  // which gives midnight for the cases where only the day is read.
  auto at = [](int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return NaiveTime{sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s}};
  };
  // Outer spaces and fractions of a second are ignored. When the day is valid but the rest does
  // not read as a time after a space, as with the "T" form, the result is midnight of that day. An
  // impossible day such as February 30 gives no value.
  const std::vector<std::pair<std::string, std::optional<NaiveTime>>> cases = {
      {"2025-02-12 10:30:00.123456", at(2025, 2, 12, 10, 30, 0)},
      {"  2025-02-12 10:30:00  ", at(2025, 2, 12, 10, 30, 0)},
      {"2025-02-12T10:30:00", at(2025, 2, 12)},
      {"2025-02-12", at(2025, 2, 12)},
      {"12.02.2025", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"2025-02-30 10:00:00", std::nullopt},
      {"2025-13-01", std::nullopt},
      // A leap second is no time of day: the day alone is read.
      {"2025-02-12 10:30:60", at(2025, 2, 12)},
      {"2025-02-12 24:00:00", at(2025, 2, 12)},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_history_date(text), expected) << text;
}

TEST(HistoryCsv, QuotesBlankLinesAndExtraFields) {
  // A blank line yields an empty record and is not skipped, a doubled quote inside quotes stands
  // for one quote, and the last record needs no line end. That makes four records.
  auto recs = parse_csv("a,b\n\n\"x,y\",\"q\"\"q\"\nlast");
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(recs[1].empty());
  EXPECT_EQ(recs[2], (std::vector<std::string>{"x,y", "q\"q"}));
  EXPECT_EQ(recs[3], (std::vector<std::string>{"last"}));
}

TEST(HistoryTable, CutOffOptionsAndHeadings) {
  using namespace std::chrono;
  // A fixed present moment, so the age limit gives the same rows whatever day the test runs.
  const NaiveTime now{sys_days{year{2026} / 6 / 1} + hours{12}};
  // Writes the moment a number of days before now in the form the history file uses. Rounding down
  // to whole days splits it into a calendar date and a time of day.
  auto stamp = [&](int days_ago) {
    const auto t = now - days{days_ago};
    const auto dp = floor<days>(t);
    const year_month_day ymd{dp};
    const hh_mm_ss hms{t - dp};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), long(hms.hours().count()), long(hms.minutes().count()),
                  long(hms.seconds().count()));
    return std::string(buf);
  };
  // The row of 366 days ago is cut off and the one of 364 days ago stays. The blank line makes no
  // row, and the last row stays because its date cannot be read. Four rows are left of the five
  // with data.
  const std::string text = "Data,Typ,Baza,Plik,Status,Użytkownik\n" + stamp(366) + ",backup,old,a,OK,x\n" +
                           stamp(364) + ",backup,zeta,b,OK,Ola\n" + stamp(1) + ",restore,Alpha,c,ERROR,ola\n" +
                           stamp(2) + ",backup,ąbaza,my,file.ozk,OK,ola\n" + "\n" +
                           "12.02.2000,delete, spaced ,d,OK,\n";
  HistoryTable t = build_history_table(text, "en", now);
  EXPECT_EQ(t.headers, core::json({"Date", "Type", "Database", "File", "Status", "User"}));
  ASSERT_EQ(t.rows.size(), 4u);
  EXPECT_EQ(t.rows[0][2], "zeta");
  EXPECT_EQ(t.rows[2].size(), 7u);   // comma inside the file name
  EXPECT_EQ(t.rows[3][2], " spaced ");  // fields as read
  ASSERT_EQ(t.column_options.size(), 6u);
  // Options are trimmed and sorted: " spaced " is offered as "spaced", although the row itself
  // keeps its spaces.
  EXPECT_EQ(t.column_options[2], core::json({"Alpha", "spaced", "zeta", "ąbaza"}));
  // "OK" comes from the row whose file name holds a comma: its fields are shifted by one, so the
  // status lands in the sixth column. "Ola" and "ola" stay two options, and the empty user gives
  // none.
  EXPECT_EQ(t.column_options[5], core::json({"OK", "Ola", "ola"}));

  // With a heading line only, each of the six columns still gets its own empty option list. For
  // "de" the database heading comes out in English.
  HistoryTable only = build_history_table("Data,Typ,Baza,Plik,Status,Użytkownik\n", "de", now);
  EXPECT_EQ(only.headers.size(), 6u);
  EXPECT_EQ(only.headers[2], "Database");
  EXPECT_TRUE(only.rows.empty());
  EXPECT_EQ(only.column_options, core::json({core::json::array(), core::json::array(), core::json::array(),
                                             core::json::array(), core::json::array(), core::json::array()}));
  // A heading without a translation, like Extra, is passed on as it stands.
  HistoryTable pl = build_history_table("Data,Typ,Baza,Plik,Status,Użytkownik,Extra\n", "pl", now);
  EXPECT_EQ(pl.headers, core::json({"Data", "Typ", "Baza danych", "Plik", "Status", "Użytkownik", "Extra"}));
}

}  // namespace
}  // namespace quorvane::web::general::detail
