// history.csv: creation, line form, quoting of fields that could split or
// forge a line, and concurrent writers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/errors.hpp"
#include "jobs/history_log.hpp"

namespace quorvane::jobs {
namespace {

namespace fs = std::filesystem;

// Each test works on its own history.csv in a temporary folder. The folder's name joins the
// process id and the test's name, so test processes running side by side do not share one. The
// log's path is global to the process and one test points it at a missing folder, so SetUp sets it
// again before each test.
class HistoryLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qv_history_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    set_history_path(dir / "history.csv");
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string content() const {
    // Binary mode keeps the bytes as written, so the comparisons see the real line ends and any
    // carriage return inside a field.
    std::ifstream in(dir / "history.csv", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir;
};

TEST_F(HistoryLogTest, HeaderOnlyOnAFirstStart) {
  ensure_history_file();
  EXPECT_EQ(content(), "Data,Typ,Baza,Plik,Status,Użytkownik\n");
  { std::ofstream(dir / "history.csv", std::ios::trunc); }
  ensure_history_file();
  EXPECT_EQ(content(), "");  // an existing empty file stays empty
}

TEST_F(HistoryLogTest, OneLinePerEventWithTheLocalTimeFirst) {
  ensure_history_file();
  log_history("Backup", "shop", "shop_1.ozk", "OK", "admin");
  const std::string text = content();
  // The header is the first line, so the event starts right after the first newline.
  const std::string line = text.substr(text.find('\n') + 1);
  // The microseconds are optional: a time with or without the six digits passes.
  const std::regex form(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})?,Backup,shop,shop_1\.ozk,OK,admin\n$)");
  EXPECT_TRUE(std::regex_match(line, form)) << line;
}

TEST_F(HistoryLogTest, FieldsThatCouldSplitALineAreQuoted) {
  struct Case {
    std::string value;
    std::string written;
  };
  // A comma, a quote, a newline or a carriage return puts the field in quotes, and a quote inside
  // is doubled: x"y.ozk is written as "x""y.ozk". Plain, empty and non-ASCII values stay bare.
  const Case cases[] = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"x\"y.ozk", "\"x\"\"y.ozk\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"", ""},
      {"zażółć", "zażółć"},
  };
  for (const auto& c : cases) EXPECT_EQ(history_field(c.value), c.written) << c.value;

  log_history("Backup", "a,b", "x\"y.ozk", "OK", "admin");
  const std::string text = content();
  // The header was not created in this test, so a first newline at the very end means the file
  // holds the event's line and nothing else.
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // exactly one line
  EXPECT_NE(text.find(",Backup,\"a,b\",\"x\"\"y.ozk\",OK,admin\n"), std::string::npos) << text;
}

// Only ensure_history_file writes the header. Logging an event creates the file again if it has
// gone, but starts it with the event itself.
TEST_F(HistoryLogTest, ARemovedFileComesBackWithoutHeader) {
  ensure_history_file();
  fs::remove(dir / "history.csv");
  log_history("Delete", "shop", "f.ozk", "OK", "system");
  EXPECT_EQ(content().find("Data,"), std::string::npos);
  EXPECT_NE(content().find(",Delete,shop,f.ozk,OK,system\n"), std::string::npos);
}

// log_history does not create the parent folder, and it throws the failure to its caller.
TEST_F(HistoryLogTest, AMissingFolderIsTheCallersFailure) {
  set_history_path(dir / "missing" / "history.csv");
  EXPECT_THROW(log_history("Backup", "a", "b", "OK", "u"), core::OsError);
}

TEST_F(HistoryLogTest, ConcurrentWritersAddWholeLines) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      // The 300-character field makes the lines long, which gives interleaved writes a better
      // chance to show.
      for (int i = 0; i < 200; ++i) log_history("Backup", "db" + std::to_string(t), std::string(300, 'f'), "OK", "u");
    });
  }
  for (auto& w : writers) w.join();
  std::istringstream in(content());
  std::string line;
  int lines = 0;
  // The form covers a whole line, so two writers mixed into one line fail the match. The count
  // below, 4 threads with 200 events each, catches lost or split lines.
  const std::regex form(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})?,Backup,db[0-3],f{300},OK,u$)");
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_TRUE(std::regex_match(line, form)) << line;
  }
  EXPECT_EQ(lines, 800);
}

}  // namespace
}  // namespace quorvane::jobs
