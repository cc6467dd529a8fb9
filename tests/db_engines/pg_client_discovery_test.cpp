/*
 * Checks how PostgreSQL client folders are found and mapped from major version to bin folder, with
 * the Windows and Linux layouts both simulated through FakeClientFs. The tests fill the fake with
 * files, runnable programs and search-path entries, call list_available_pg_clients with a platform
 * flag and compare the returned map. Scan answers are cached outside the test objects, so a change
 * to the fake is noticed after a cache reset or with different arguments. The last test reads the
 * real file system instead and skips itself where the PostgreSQL 15 client is missing.
 */
#include "db_engines/pg_client_discovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_client_fs.hpp"

namespace qe = quorvane::db_engines;
using quorvane::tests::FakeClientFs;

namespace {

// Cached answers outlive a test, and many tests here ask with the same "/app" or "C:\\app"
// arguments. Without the reset on both sides, a leftover entry could answer for a different fake.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override { qe::detail::reset_client_scan_cache(); }
  void TearDown() override { qe::detail::reset_client_scan_cache(); }
  FakeClientFs fs_;
};

// The major is the first number of the version, so "9.6.24" gives 9, and digits end at the first
// other character, so "18devel" gives 18. Standard error is read when standard output is empty,
// and a non-zero exit code discards even a readable version.
TEST(ClientMajorFromVersion, Table) {
  struct Case {
    std::string out;
    std::string err;
    int exit_code;
    std::optional<int> major;
  };
  for (const Case& c : std::vector<Case>{
           {"pg_dump (PostgreSQL) 16.2", "", 0, 16},
           {"pg_dump (PostgreSQL) 9.6.24", "", 0, 9},
           {"pg_dump (PostgreSQL) 17.0 (Debian 17.0-1.pgdg120+1)", "", 0, 17},
           {"pg_dump (PostgreSQL) 18devel", "", 0, 18},
           {"pg_dump PostgreSQL 15.4", "", 0, 15},
           {"16.2", "", 0, 16},
           {"pg_dump (PostgreSQL) 16.2\n", "", 0, 16},
           {"", "pg_dump (PostgreSQL) 14.1\n", 0, 14},
           {"pg_dump (PostgreSQL) 16.2", "", 1, std::nullopt},
           {"", "", 0, std::nullopt},
           {"pg_dump (PostgreSQL)", "", 0, std::nullopt},
       }) {
    FakeClientFs fs;
    // The reader gets the folder and appends the tool name itself; the true argument selects the
    // Linux name without ".exe".
    fs.add_program("/opt/pg/bin/pg_dump", c.out, c.err, c.exit_code);
    EXPECT_EQ(qe::detail::read_client_major_from_dump("/opt/pg/bin", true, fs), c.major) << c.out << c.err;
  }
  // A program that does not finish counts as having no version; the caller sees neither an
  // exception nor an endless wait.
  FakeClientFs hanging;
  hanging.add_hanging_program("/opt/pg/bin/pg_dump");
  EXPECT_EQ(qe::detail::read_client_major_from_dump("/opt/pg/bin", true, hanging), std::nullopt);
  FakeClientFs none;
  EXPECT_EQ(qe::detail::read_client_major_from_dump("/opt/pg/bin", true, none), std::nullopt);
  // A missing pg_dump must be noticed before anything is started, hence the run count of zero.
  EXPECT_EQ(none.runs(), 0);
}

// The slashes directly before the last component are dropped, while a doubled slash further left
// stays: "/opt/pg//pg_dump" gives "/opt/pg", but "/usr//bin/pg_dump" gives "/usr//bin". A parent
// made of slashes alone is kept whole, because an empty result stands for a path without a folder.
TEST(LinuxParentFolder, Table) {
  struct Case {
    std::string path, folder;
  };
  for (const Case& c : std::vector<Case>{{"/usr/local/bin/pg_dump", "/usr/local/bin"},
                                         {"/opt/pg//pg_dump", "/opt/pg"},
                                         {"/usr//bin/pg_dump", "/usr//bin"},
                                         {"/pg_dump", "/"},
                                         {"//pg_dump", "//"},
                                         {"pg_dump", ""}}) {
    EXPECT_EQ(qe::detail::linux_parent_folder(c.path), c.folder) << c.path;
  }
}

TEST_F(Discovery, NothingFoundIsAnEmptyMap) {
  EXPECT_TRUE(qe::list_available_pg_clients("C:\\app", false, std::nullopt, true, fs_).empty());
  EXPECT_TRUE(qe::list_available_pg_clients("/app", true, std::nullopt, true, fs_).empty());
}

// Two folders claim major 16 here: the single set, whose pg_dump reports 16.4, and the folder
// named 16. The named one wins. Its major comes from the folder name, as its pg_dump.exe is added
// as a plain file with no version output.
TEST_F(Discovery, WindowsPerMajorFolderWinsOverTheSingleSet) {
  fs_.add_program("C:\\app\\tools\\postgres\\bin\\pg_dump.exe", "pg_dump (PostgreSQL) 16.4");
  fs_.add_file("C:\\app\\tools\\postgres\\16\\bin\\pg_dump.exe");
  fs_.add_file("C:\\app\\tools\\postgres\\14\\bin\\pg_dump.exe");
  fs_.add_dir("C:\\app\\tools\\postgres\\17");      // no bin\pg_dump.exe
  fs_.add_dir("C:\\app\\tools\\postgres\\latest");
  // This folder does hold pg_dump.exe, so its absence from the map shows that a name other than a
  // whole number is enough to rule a folder out.
  fs_.add_file("C:\\app\\tools\\postgres\\17.2\\bin\\pg_dump.exe");
  const auto map = qe::list_available_pg_clients("C:\\app", false, std::nullopt, true, fs_);
  EXPECT_EQ(map, (qe::AvailableClients{{14, "C:\\app\\tools\\postgres\\14\\bin"},
                                       {16, "C:\\app\\tools\\postgres\\16\\bin"}}));
}

// No folder is named 17, so the major printed by the single set's own pg_dump is free and its bin
// folder joins the map beside 14.
TEST_F(Discovery, WindowsSingleSetKeepsItsOwnMajor) {
  fs_.add_program("C:\\app\\tools\\postgres\\bin\\pg_dump.exe", "pg_dump (PostgreSQL) 17.1");
  fs_.add_file("C:\\app\\tools\\postgres\\14\\bin\\pg_dump.exe");
  const auto map = qe::list_available_pg_clients("C:\\app", false, std::nullopt, true, fs_);
  EXPECT_EQ(map, (qe::AvailableClients{{14, "C:\\app\\tools\\postgres\\14\\bin"},
                                       {17, "C:\\app\\tools\\postgres\\bin"}}));
}

TEST_F(Discovery, WindowsProgramFilesComeLastAndOnlyWhenAsked) {
  fs_.add_file("C:\\app\\tools\\postgres\\16\\bin\\pg_dump.exe");
  // Major 16 also exists under the program's own folder and must keep that path. 8 and 20 lie
  // outside the accepted range and vanish from the result, while 19 is still inside it.
  for (int major : {8, 15, 16, 19, 20}) {
    fs_.add_file("C:\\Program Files\\PostgreSQL\\" + std::to_string(major) + "\\bin\\pg_dump.exe");
  }
  const auto with = qe::list_available_pg_clients("C:\\app", false, std::nullopt, true, fs_);
  EXPECT_EQ(with, (qe::AvailableClients{{15, "C:\\Program Files\\PostgreSQL\\15\\bin"},
                                        {16, "C:\\app\\tools\\postgres\\16\\bin"},
                                        {19, "C:\\Program Files\\PostgreSQL\\19\\bin"}}));
  // The flag is part of what identifies a cached scan, so this call gets its own answer without a
  // reset.
  const auto without = qe::list_available_pg_clients("C:\\app", false, std::nullopt, false, fs_);
  EXPECT_EQ(without, (qe::AvailableClients{{16, "C:\\app\\tools\\postgres\\16\\bin"}}));
}

// The configured folder's major is found by running its pg_dump, and that entry then displaces the
// one found in a standard location. The three calls differ in their arguments, so none is answered
// from another's cache entry.
TEST_F(Discovery, ConfiguredFolderReplacesItsMajorOnBothPlatforms) {
  fs_.add_file("C:\\Program Files\\PostgreSQL\\15\\bin\\pg_dump.exe");
  fs_.add_program("D:\\pg15\\pg_dump.exe", "pg_dump (PostgreSQL) 15.3");
  // Exit code 3 leaves this folder without a major, so it contributes nothing and the 15 from
  // Program Files stays in place.
  fs_.add_program("D:\\broken\\pg_dump.exe", "garbage", "", 3);
  EXPECT_EQ(qe::list_available_pg_clients("C:\\app", false, std::string("D:\\pg15"), true, fs_),
            (qe::AvailableClients{{15, "D:\\pg15"}}));
  EXPECT_EQ(qe::list_available_pg_clients("C:\\app", false, std::string("D:\\broken"), true, fs_),
            (qe::AvailableClients{{15, "C:\\Program Files\\PostgreSQL\\15\\bin"}}));

  fs_.add_file("/usr/lib/postgresql/15/bin/pg_dump");
  fs_.add_program("/opt/pg15/pg_dump", "pg_dump (PostgreSQL) 15.9");
  EXPECT_EQ(qe::list_available_pg_clients("/app", true, std::string("/opt/pg15"), true, fs_),
            (qe::AvailableClients{{15, "/opt/pg15"}}));
}

TEST_F(Discovery, LinuxSystemFoldersBeforeTheSearchPath) {
  fs_.add_file("/usr/lib/postgresql/15/bin/pg_dump");
  fs_.add_file("/usr/lib/postgresql/16/bin/pg_dump");
  // This program also reports major 16, but the entry already taken by /usr/lib/postgresql/16/bin
  // is not replaced.
  fs_.add_program("/usr/bin/pg_dump", "pg_dump (PostgreSQL) 16.1");
  fs_.put_on_path("pg_dump", "/usr/bin/pg_dump");
  fs_.add_file("/app/tools/postgres/14/bin/pg_dump");  // ignored on Linux
  const auto map = qe::list_available_pg_clients("/app", true, std::nullopt, true, fs_);
  EXPECT_EQ(map, (qe::AvailableClients{{15, "/usr/lib/postgresql/15/bin"}, {16, "/usr/lib/postgresql/16/bin"}}));
}

// The system's wrapper is not run where the folders gave clients (its answer
// is one of theirs); without them it is read like any search-path program.
TEST_F(Discovery, LinuxWrapperOnTheSearchPathRunsOnlyWithoutSystemFolders) {
  fs_.add_program("/usr/bin/pg_dump", "pg_dump (PostgreSQL) 16.1");
  fs_.put_on_path("pg_dump", "/usr/bin/pg_dump");
  fs_.mark_wrapper("/usr/bin/pg_dump");
  EXPECT_EQ(qe::list_available_pg_clients("/app", true, std::nullopt, false, fs_),
            (qe::AvailableClients{{16, "/usr/bin"}}));
  // One run was needed to learn the major, since the path /usr/bin says nothing about the version.
  EXPECT_EQ(fs_.runs(), 1);
  qe::detail::reset_client_scan_cache();
  // The folder is found although the fourth argument is false: that flag holds back Program Files
  // on Windows but not the Linux system folders.
  fs_.add_file("/usr/lib/postgresql/15/bin/pg_dump");
  EXPECT_EQ(qe::list_available_pg_clients("/app", true, std::nullopt, false, fs_),
            (qe::AvailableClients{{15, "/usr/lib/postgresql/15/bin"}}));
  // Still 1 after the second scan: major 15 was taken from the folder name, and the wrapper was
  // left alone.
  EXPECT_EQ(fs_.runs(), 1);
  // An older client's folder ("9.6") is not recorded: the wrapper, which may
  // start that one, is asked again.
  qe::detail::reset_client_scan_cache();
  fs_.add_file("/usr/lib/postgresql/9.6/bin/pg_dump");
  fs_.add_program("/usr/bin/pg_dump", "pg_dump (PostgreSQL) 9.6.24");
  // The wrapper now reports 9.6.24, so major 9 is recorded under /usr/bin, next to the 15 from its
  // folder. That one extra start brings the count to 2.
  EXPECT_EQ(qe::list_available_pg_clients("/app", true, std::nullopt, false, fs_),
            (qe::AvailableClients{{9, "/usr/bin"}, {15, "/usr/lib/postgresql/15/bin"}}));
  EXPECT_EQ(fs_.runs(), 2);
}

// The search path yields the full path of pg_dump; its output gives the major and its parent
// folder becomes the map value.
TEST_F(Discovery, LinuxSearchPathClientAlone) {
  fs_.add_program("/usr/local/bin/pg_dump", "pg_dump (PostgreSQL) 17.2");
  fs_.put_on_path("pg_dump", "/usr/local/bin/pg_dump");
  EXPECT_EQ(qe::list_available_pg_clients("/app", true, std::nullopt, false, fs_),
            (qe::AvailableClients{{17, "/usr/local/bin"}}));
}

TEST_F(Discovery, AnswersAreCachedPerArgumentSet) {
  fs_.add_program("/usr/local/bin/pg_dump", "pg_dump (PostgreSQL) 17.2");
  fs_.put_on_path("pg_dump", "/usr/local/bin/pg_dump");
  auto first = qe::list_available_pg_clients("/app", true, std::nullopt, true, fs_);
  const int runs = fs_.runs();
  const int listings = fs_.listings();
  // Editing the returned map must not reach the cached entry, so the second answer has to come
  // back without key 99.
  first[99] = "/changed";
  fs_.add_file("/usr/lib/postgresql/15/bin/pg_dump");  // installed later: not seen
  // An empty configured folder shares the cache entry of std::nullopt; both mean that none is
  // configured. The unchanged run and listing counts show that the file system was not consulted
  // again.
  const auto second = qe::list_available_pg_clients("/app", true, std::string(), true, fs_);
  EXPECT_EQ(second, (qe::AvailableClients{{17, "/usr/local/bin"}}));
  EXPECT_EQ(fs_.runs(), runs);
  EXPECT_EQ(fs_.listings(), listings);
  // Another base folder is another entry.
  EXPECT_EQ(qe::list_available_pg_clients("/other", true, std::nullopt, true, fs_).size(), 2u);
}

}  // namespace

namespace {

// The Linux branch on this machine's own installation.
TEST(DiscoveryOnThisMachine, FindsTheSystemClient) {
  // The check goes through std::filesystem rather than the discovery code, so a failure in
  // discovery cannot pass as a skipped test.
  if (!std::filesystem::is_regular_file("/usr/lib/postgresql/15/bin/pg_dump")) {
    GTEST_SKIP() << "no PostgreSQL 15 client installed";
  }
  qe::detail::reset_client_scan_cache();
  EXPECT_EQ(qe::detail::read_client_major_from_dump("/usr/lib/postgresql/15/bin", true,
                                                    qe::real_client_file_system()),
            15);
  const auto map = qe::list_available_pg_clients("/nonexistent-app", true);
  // Just major 15 is examined, because the machine may have other clients too. The assertion stops
  // the test before at(15) could throw on a missing key.
  ASSERT_EQ(map.count(15), 1u);
  EXPECT_EQ(map.at(15), "/usr/lib/postgresql/15/bin");
  qe::detail::reset_client_scan_cache();
}

}  // namespace
