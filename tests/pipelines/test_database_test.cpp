// The test-database worker's rules that need no server: the dump choice, the
// staging listing, the importer choice, the progress of the import output,
// the \connect rule of plain-SQL dumps and the name checks before any work.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/sql_script_check.hpp"
#include "pipelines/test_database.hpp"

namespace quorvane::pipelines {
namespace {

namespace fs = std::filesystem;

// Feeds the worker's helpers small hand-made inputs and checks their results, so no database
// server takes part. The dump choice, the folder listing and the script check are plain calls,
// while the import progress and the worker itself report through the process-wide task status.
// Tests that use that status reset it before and after, and the last test also clears the
// configuration and environment it changed. The endings below are those tried on the names as
// first listed, in order of preference.
const std::vector<std::string> kFirstEndings = {".sql", ".dump", ".backup", ".tar", ".gz"};

TEST(TestDatabaseDump, ChoiceFollowsEndingsThenSourceName) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> chosen;
  };
  const std::vector<Case> cases = {
      // The ending order comes before the source-name preference.
      {{"shop.dump", "other.sql"}, "other.sql"},
      // Among .sql files the source's own is preferred, wherever it is listed.
      {{"other.sql", "shop_2026.sql"}, "shop_2026.sql"},
      // The preference is case-sensitive.
      {{"other.sql", "SHOP.sql"}, "other.sql"},
      {{"Notes.TXT", "shop.SQL"}, "shop.SQL"},
      {{"readme.txt"}, std::nullopt},
      {{"shop.sql.gz"}, "shop.sql.gz"},
      {{"a.backup", "b.tar", "c.gz"}, "a.backup"},
      {{}, std::nullopt},
  };
  // The earliest ending with a match decides, then the source name picks among equals. With
  // shop.dump and other.sql, .sql is tried first, so other.sql wins although it does not carry the
  // name shop.
  for (const auto& c : cases)
    EXPECT_EQ(detail::choose_dump_file(c.names, "shop", kFirstEndings, true), c.chosen) << core::join(c.names, ",");
  // After the inner gzip: no preference, and .gz is no candidate.
  EXPECT_EQ(detail::choose_dump_file({"other.sql", "shop.sql"}, "shop", {".sql", ".dump"}, false), "other.sql");
  // The name ends in .gz, not .sql, so without .gz in the list nothing matches and a second gzip
  // layer is not taken for a dump.
  EXPECT_EQ(detail::choose_dump_file({"shop.sql.gz"}, "shop", {".sql", ".dump", ".backup", ".tar"}, false),
            std::nullopt);
}

TEST(TestDatabaseDump, ListingHoldsRegularFilesOnly) {
  // A random suffix keeps test runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("qv-testdb-list-" + core::hex_encode(core::random_bytes(4)));
  // A folder whose name ends like a dump: the ending alone must not get an entry listed. The call
  // creates dir as well.
  fs::create_directories(dir / "folder.sql");
  std::ofstream(dir / "real.dump") << "x";
  fs::create_symlink("/etc/passwd", dir / "link.sql");
  // Even a link to a listed file of the same folder is left out; taking it would offer the same
  // dump twice.
  fs::create_symlink(dir / "real.dump", dir / "link2.dump");
  EXPECT_EQ(detail::list_regular_files(dir), std::vector<std::string>{"real.dump"});
  fs::remove_all(dir);
  // With the folder gone the listing throws instead of returning an empty list, which would look
  // like a folder without files.
  EXPECT_THROW(detail::list_regular_files(dir), core::OsError);
}

TEST(TestDatabaseDump, ImporterByEnding) {
  // Letter case is ignored and .sql may be followed by more, as a.sql.txt and a.sql.gz have it,
  // but the dot is needed: asql does not count.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/t/a.sql", true},  {"/t/A.SQL", true},     {"/t/a.sql.txt", true}, {"/t/a.sql.gz", true},
      {"/t/a.dump", false}, {"/t/a.backup", false}, {"/t/a.tar", false},    {"/t/asql", false}};
  for (const auto& [path, psql] : cases) EXPECT_EQ(detail::loads_with_psql(path), psql) << path;
}

class ImportProgressTest : public ::testing::Test {
 protected:
  // Starts from 50 with one log entry, so the first imported line lands at log[1]. The first test
  // also calls this by hand between its cases, because the status outlives each of them.
  void SetUp() override {
    jobs::task_status().reset();
    jobs::task_status().set("progress", 50);
    jobs::task_status().set_log(core::json::array({"📥 start"}));
  }
  void TearDown() override { jobs::task_status().reset(); }
};

TEST_F(ImportProgressTest, OneStepPerTwentyCountedLinesUpToNinety) {
  // The expected value is 50 plus one for each full twenty lines, at most 90: 799 lines give 50 +
  // 39 = 89, 800 give 90, and 2000 would give 150 but stay at 90.
  const std::vector<std::pair<int, int>> cases = {{1, 50}, {19, 50}, {20, 51}, {39, 51}, {40, 52},
                                                  {799, 89}, {800, 90}, {2000, 90}};
  for (const auto& [lines, progress] : cases) {
    SetUp();
    detail::ImportProgress p;
    for (int i = 0; i < lines; ++i) {
      p.on_line("line " + std::to_string(i) + "\n");
      if (i % 7 == 0) p.on_line("   \t\r");  // blank lines are not counted
      // With 19 counted lines the loop also sends 3 blank and 4 empty ones, 26 calls in all;
      // counting those would move the progress to 51 instead of 50.
      if (i % 5 == 0) p.on_line("");
    }
    EXPECT_EQ(p.lines_processed(), lines);
    EXPECT_EQ(jobs::task_status().get("progress"), progress) << lines;
  }
  // The progress is the import's own: from 50, whatever another run left
  // in the status meanwhile.
  for (const core::json& left : {core::json(), core::json(85)}) {
    SetUp();
    if (left.is_null()) jobs::task_status().remove("progress");
    else jobs::task_status().set("progress", left);
    detail::ImportProgress p;
    for (int i = 0; i < 20; ++i) p.on_line("x");
    EXPECT_EQ(jobs::task_status().get("progress"), 51) << left;
  }
}

TEST_F(ImportProgressTest, LogKeepsTheLastTenCutLines) {
  detail::ImportProgress p;
  // Trailing blanks and the line end are dropped, and the remaining 500 characters are cut to 300.
  p.on_line(std::string(500, 'a') + "  \r\n");
  core::json log = jobs::task_status().get("log");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "[restore] " + std::string(300, 'a'));
  // Code points, not bytes; a bad byte becomes U+FFFD.
  std::string polish;
  for (int i = 0; i < 301; ++i) polish += "ż";
  p.on_line(polish);
  p.on_line("bad \xff byte");
  log = jobs::task_status().get("log");
  // Each ż takes two bytes, so the text is 602 bytes but 301 code points. It is cut to 300, and
  // the prefix with its space adds 10.
  EXPECT_EQ(core::utf8_to_u32(log[2].get<std::string>()).size(), 310u);
  EXPECT_EQ(log[3], "[restore] bad \xEF\xBF\xBD byte");
  // Four entries exist by now, so eight more make twelve and the two oldest, the start entry and
  // the line of a's, fall out.
  for (int i = 0; i < 8; ++i) p.on_line("n" + std::to_string(i));
  log = jobs::task_status().get("log");
  ASSERT_EQ(log.size(), 10u);
  EXPECT_NE(log[0], "📥 start");
  EXPECT_EQ(log[9], "[restore] n7");
}

TEST(TestDatabaseScript, ConnectIsRefusedWhereTheLoadMustStayInOneDatabase) {
  struct Case {
    std::string script;
    bool allowed_by_default;
    bool allowed_without_connect;
  };
  // The long \connect passes by default and is refused once the rules forbid it, while \c and the
  // shell command are refused either way. In the SELECT the same text is data inside a quoted
  // string, not a command.
  const std::vector<Case> cases = {
      {"CREATE TABLE t(i int);\n", true, true},
      {"\\connect other\nCREATE TABLE t(i int);\n", true, false},
      {"\\restrict abc\nSELECT 1;\n\\unrestrict abc\n", true, true},
      {"SELECT '\\connect x';\n", true, true},
      {"\\c other\n", false, false},
      {"\\! rm -rf /\n", false, false},
  };
  for (const auto& c : cases) {
    // A check reads its stream onward, so the second one needs its own to see the script from the
    // start.
    std::istringstream a(c.script), b(c.script);
    // The check returns the forbidden command it found, so an empty result means that the script
    // is allowed.
    EXPECT_EQ(!find_forbidden_psql_meta_command(a).has_value(), c.allowed_by_default) << c.script;
    EXPECT_EQ(!find_forbidden_psql_meta_command(b, PsqlScriptRules{false, {}, {}}).has_value(), c.allowed_without_connect)
        << c.script;
  }
}

TEST(TestDatabaseWorker, NamesAreRefusedBeforeAnyWork) {
  jobs::task_status().reset();
  // Makes the test name of the first case the application's own database.
  config::set("DB_NAME", "Qv_test");
  const fs::path root = fs::temp_directory_path() / ("qv-testdb-root-" + core::hex_encode(core::random_bytes(4)));
  // The folder is named here but not created, so finding it after a run would mean that staging
  // had begun.
  setenv("QUORV_TEMP_DIR", root.c_str(), 1);
  struct Case {
    std::string source, test;
    std::string message_start;
  };
  // The name of 59 letters is within PostgreSQL's limit of 63 bytes, but _test brings the derived
  // name to 64, so that row is refused for its target.
  const std::vector<Case> cases = {
      {"Qv", "Qv_test", "❌ "},                       // the application database
      {"postgres", "postgres", "❌ "},               // a system database
      {std::string(59, 'a'), std::string(59, 'a') + "_test", "❌ Nieprawidłowa nazwa bazy"},
      {"1shop", "1shop_test", "❌ Nieprawidłowa nazwa bazy"},
  };
  for (const auto& c : cases) {
    // Set first so that false afterwards must come from the run itself: a refusal also has to
    // release the flag, or the status would go on showing a job.
    jobs::task_status().set("running", true);
    run_create_test_db({c.source, c.test, "x.ozk", "root"});
    const core::json status = jobs::task_status().copy();
    EXPECT_EQ(status.at("running"), false) << c.test;
    EXPECT_EQ(status.at("error"), true) << c.test;
    // With position 0, rfind can match only at the start, which makes this a prefix test.
    EXPECT_EQ(status.at("message").get<std::string>().rfind(c.message_start, 0), 0u) << status.at("message");
    EXPECT_FALSE(fs::exists(root)) << "no staging for " << c.test;
  }
  // Environment, configuration and status belong to the whole process, so later tests would
  // otherwise see the values set here.
  unsetenv("QUORV_TEMP_DIR");
  config::set("DB_NAME", "");
  jobs::task_status().reset();
}

}  // namespace
}  // namespace quorvane::pipelines
