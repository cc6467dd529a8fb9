// Backup dating, restorable names, test-restore leftovers, the restore-point
// choice, server id normalisation, folder names and the joined-path rule.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "db_engines/preflight.hpp"
#include "pipelines/catalogue.hpp"
#include "repo/fake_smb.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_io.hpp"
#include "repo/smb_client.hpp"

namespace quorvane::pipelines {
namespace {

using archive::DateTime;
using Opt = std::optional<std::string>;

// Seconds may be missing and count as 0, the compact form without dashes is read too, and a date
// alone means midnight. An impossible date such as month 13 gives neither a time nor a day; the
// day is not copied from the text unchecked.
TEST(CatalogueDating, NamesToDatesAndDays) {
  struct Case {
    std::optional<std::string_view> name;
    std::optional<DateTime> when;
    Opt day;
  };
  const std::vector<Case> cases = {
      {"shop_2024-03-07_21-15-09.ozk", DateTime{2024, 3, 7, 21, 15, 9}, "2024-03-07"},
      {"shop_2024-03-07_21-15.sql", DateTime{2024, 3, 7, 21, 15, 0}, "2024-03-07"},
      {"shop_20240307_211509.sql.gz", DateTime{2024, 3, 7, 21, 15, 9}, "2024-03-07"},
      {"shop_2024-03-07.sql", DateTime{2024, 3, 7, 0, 0, 0}, "2024-03-07"},
      {"shop_2024-13-07_21-15-09.ozk", std::nullopt, std::nullopt},
      {"shop.sql", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.value_or("<none>")));
    EXPECT_EQ(parse_backup_datetime(c.name), c.when);
    EXPECT_EQ(backup_date_from_filename(c.name), c.day);
  }
}

TEST(CatalogueDating, RestorableNames) {
  struct Case {
    std::optional<std::string_view> name;
    bool restorable;
  };
  const std::vector<Case> cases = {
      {"SHOP.SQL.GZ", true}, {"shop.ozk", true},      {"shop.sql.7z", true}, {"shop.7z", true},
      {"shop.sql", true},    {"shop.gz", false},      {"shop.tar.gz", false}, {"shop.bak", false},
      {"shop.sql ", false},  {std::nullopt, false},   {"", false},           {"notes.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.value_or("<none>")));
    EXPECT_EQ(is_restore_backup_file(c.name), c.restorable);
  }
}

// Without a suffix, or with a blank one, the ending is _test, compared without regard to case or
// outer blanks. A given suffix replaces it, so sales_test is no leftover under _verify, yet the
// doubled ending of sales_test_test is recognised even then. A system name alone does not match,
// but master_test does.
TEST(CatalogueDating, TestRestoreLeftovers) {
  struct Case {
    std::optional<std::string_view> name;
    std::optional<std::string_view> suffix;
    bool leftover;
  };
  const std::vector<Case> cases = {
      {"Gmina_test", std::nullopt, true},   {"SALES_TEST", std::nullopt, true},
      {"  sales_test  ", std::nullopt, true}, {"sales", std::nullopt, false},
      {"postgres", std::nullopt, false},    {"TEMPDB", std::nullopt, false},
      {"Quorvane", std::nullopt, false},    {"master_test", std::nullopt, true},
      {"", std::nullopt, false},            {std::nullopt, std::nullopt, false},
      {"sales_verify", "_verify", true},    {"sales_test_test", "_verify", true},
      {"sales_test", "_verify", false},     {"sales_test", "   ", true},
      {"sales_verify", "   ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.value_or("<none>")) + " / " + std::string(c.suffix.value_or("<none>")));
    EXPECT_EQ(is_verify_artifact_database(c.name, c.suffix), c.leftover);
  }
}

TEST(CatalogueChoice, PickBackupForRestore) {
  // The lists run from newest to oldest, so "latest" and every fallback to the newest mean the
  // first entry.
  const std::vector<std::string> two = {"db_2024-03-08_09-00-00.ozk", "db_2024-03-07_09-00-00.ozk"};
  const std::vector<std::string> three = {"db_2024-03-08_09-00-00.ozk", "db_2024-03-07_11-59-59.ozk",
                                          "db_2024-03-06_23-00-00.ozk"};
  // An undated name stands first here to show that a choice by date passes over it, and two equal
  // times show that the earlier entry in the list wins.
  const std::vector<std::string> same = {"undated.sql", "a_2024-03-07_10-00-00.ozk", "b_2024-03-07_10-00-00.ozk"};
  struct Case {
    const char* what;
    std::vector<std::string> list;
    std::optional<std::string_view> selection;
    std::optional<std::string_view> point;
    Opt expected;
  };
  // For the point 2024-03-07 12:00 in the list of three, the entry of 8 March is too late, and
  // 11:59:59 on the 7th is nearer than the 6th, so three[1] is chosen. An entry exactly at the
  // point counts as before it. When everything is later, the earliest dated entry is taken; when
  // the point is missing or unreadable, or nothing is dated, the first entry is.
  const std::vector<Case> cases = {
      {"empty list", {}, "latest", std::nullopt, std::nullopt},
      {"latest", two, "latest", std::nullopt, two[0]},
      {"default selection", two, std::nullopt, "2024-03-07T10:00:00", two[0]},
      {"other selection", two, "oldest", "2024-03-07T10:00:00", two[0]},
      {"specific without point", two, "specific", std::nullopt, two[0]},
      {"specific, empty point", two, "specific", "", two[0]},
      {"unreadable point", two, "specific", "yesterday", two[0]},
      {"nearest before", three, "specific", "2024-03-07T12:00:00", three[1]},
      {"capitals and blanks", three, "  SPECIFIC ", "2024-03-07T12:00:00", three[1]},
      {"blank between date and time", three, "specific", "2024-03-07 12:00", three[1]},
      {"all later: earliest", three, "specific", "2024-03-01", three[2]},
      {"exactly at the point", three, "specific", "2024-03-07T11:59:59", three[1]},
      {"equal times: first listed", same, "specific", "2024-03-08T00:00:00", same[1]},
      {"undated never chosen", same, "specific", "2020-01-01", same[1]},
      {"nothing dated", {"x.sql", "y.sql"}, "specific", "2024-03-08", "x.sql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pick_backup_for_restore(c.list, c.selection, c.point), c.expected);
  }
  // A point with a time zone is an error and does not fall back to the first entry as unreadable
  // text does. The times in the names carry no zone, so comparing the two could pick the wrong
  // backup.
  EXPECT_THROW(pick_backup_for_restore(three, "specific", "2024-03-07T12:00:00Z"), core::InvalidValueError);
  EXPECT_THROW(pick_backup_for_restore(three, "specific", "2024-03-07T12:00:00+02:00"), core::InvalidValueError);
}

// Only a whole number above zero names a server, given as a number or as text. Text may have outer
// blanks and leading zeros (" 12 " is 12, "007" is 7); the other values mean no server and do not
// throw.
TEST(CatalogueLocations, ServerIdNormalisation) {
  struct Case {
    RecordId id;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {RecordId(), std::nullopt}, {5, 5},           {0, std::nullopt},    {-2, std::nullopt},
      {" 12 ", 12},              {"007", 7},       {"0", 0},             {"-3", std::nullopt},
      {"abc", std::nullopt},     {"1.5", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.display());
    EXPECT_EQ(normalize_server_id_param(c.id), c.expected);
  }
}

TEST(CatalogueLocations, DatabaseFolderNames) {
  for (const char* bad : {"..", ".", "a/b", "a\\b", "", "   "}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(checked_database_folder(bad), core::InvalidValueError);
  }
  // The length is given so that the zero byte stays in the string; built from the literal alone it
  // would end at "a", an acceptable name.
  EXPECT_THROW(checked_database_folder(std::string("a\0b", 3)), core::InvalidValueError);
  EXPECT_EQ(checked_database_folder("shop"), "shop");
  // A name of blanks alone is refused, but blanks around a real name are kept, because trimming
  // them would point to a different folder.
  EXPECT_EQ(checked_database_folder(" my shop "), " my shop ");
  EXPECT_EQ(checked_database_folder("shop "), "shop ");
  // Listing a refused folder name gives an empty list, not the exception of the check itself.
  EXPECT_TRUE(list_backups("..").empty());
  EXPECT_TRUE(list_backups("a/b").empty());
}

// Backslashes and drive letters count on every platform, so "C:x" and "\share" are absolute here
// as well. A part that is just ".." is a bad component, while a ".." inside a longer part is
// traversal. The step itself is refused, not merely its result: "a\..\x" would end at x inside the
// base and still fails.
TEST(CatalogueLocations, SafeJoinWithin) {
  struct Case {
    std::string base;
    std::vector<std::string> parts;
    std::string code;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"/data/b", {"shop", "x.ozk"}, ""},
      {"", {"shop"}, "bad_base_dir"},
      {"/data/b", {""}, "path_component"},
      {"/data/b", {"."}, "path_component"},
      {"/data/b", {".."}, "path_component"},
      {"/data/b", {std::string("a\0b", 3)}, "null_byte"},
      {"/data/b", {"/etc"}, "absolute_path"},
      {"/data/b", {"\\share"}, "absolute_path"},
      {"/data/b", {"C:x"}, "absolute_path"},
      {"/data/b", {"a/../../x"}, "path_traversal"},
      {"/data/b", {"a\\..\\x"}, "path_traversal"},
      {"/data/b", {"../x.ozk"}, "path_traversal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + (c.parts.empty() ? "" : c.parts[0]));
    if (c.code.empty()) {
      // One case in the table is accepted, so its joined path is written out here; a further
      // accepted case would need its own expected path.
      EXPECT_EQ(db_engines::safe_join_within(c.base, c.parts), "/data/b/shop/x.ozk");
      continue;
    }
    try {
      db_engines::safe_join_within(c.base, c.parts);
      // This line is reached only when the join returned without throwing, which is the failure
      // for these cases.
      ADD_FAILURE() << "accepted";
    } catch (const db_engines::PreflightError& e) {
      EXPECT_EQ(e.code(), c.code);
    }
  }
}

}  // namespace
}  // namespace quorvane::pipelines

namespace quorvane::pipelines {
namespace {

// A backup name read from a local repository must stay inside the server
// and database folder it is asked in once links are resolved; a link out of
// it (to another server's folder or out of the repository) reads as a
// missing file.
TEST(BackupInsideRoot, LinksOutOfTheRepositoryReadAsMissing) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on side by side out of each other's folders, and a
  // leftover under a reused id is removed first.
  const fs::path top = fs::temp_directory_path() / ("qv-inside-" + std::to_string(::getpid()));
  fs::remove_all(top);
  const fs::path root = top / "repo", outside = top / "elsewhere";
  fs::create_directories(root / "shop");
  fs::create_directories(outside / "secretdb");
  std::ofstream(root / "shop" / "shop_1.ozk") << "x";
  std::ofstream(outside / "secretdb" / "secret.ozk") << "y";
  fs::create_symlink(outside / "secretdb" / "secret.ozk", root / "shop" / "link_out.ozk");
  // A link is not refused for being a link: this one ends in the same database folder.
  fs::create_symlink(root / "shop" / "shop_1.ozk", root / "shop" / "link_in.ozk");
  fs::create_directory_symlink(outside / "secretdb", root / "linked_db");
  // The repository itself may be reached through a link; what counts is where a path leads
  // compared with the resolved root.
  fs::create_directory_symlink(root, top / "root_link");
  // Another server's folder inside the same repository.
  fs::create_directories(root / "server_1_a" / "shopdb");
  fs::create_directories(root / "server_2_b" / "secretdb");
  std::ofstream(root / "server_2_b" / "secretdb" / "y.ozk") << "z";
  // A relative target is read from the link's own folder: two steps up from server_1_a/shopdb is
  // the repository, then down into server_2_b. It stays in the repository but leaves its server's
  // folder.
  fs::create_symlink("../../server_2_b/secretdb/y.ozk", root / "server_1_a" / "shopdb" / "x.ozk");
  fs::create_directory_symlink(root / "server_2_b" / "secretdb", root / "server_1_a" / "linked");
  fs::create_directory_symlink(root / "server_2_b", root / "server_3_c");
  struct Case {
    fs::path root;
    fs::path path;
    bool refused;
  };
  // The same file y.ozk is accepted or refused by how it is reached. Named directly, or through
  // ".." steps that plainly spell out server_2_b, it is accepted; through a link under server_1_a
  // or the linked server_3_c it is refused, since the path names one folder and ends in another.
  // Steps of ".." that leave the repository are refused without any link.
  const std::vector<Case> cases = {
      {root, root / "shop" / "shop_1.ozk", false},
      {root, root / "shop" / "missing.ozk", false},  // the caller reports it missing
      {root, root / "shop" / "link_in.ozk", false},
      {root, root / "shop" / "link_out.ozk", true},
      {root, root / "linked_db" / "secret.ozk", true},
      {root, root / "shop" / ".." / ".." / "elsewhere" / "secretdb" / "secret.ozk", true},
      {top / "root_link", top / "root_link" / "shop" / "shop_1.ozk", false},
      {top / "root_link", top / "root_link" / "shop" / "link_out.ozk", true},
      {root, root / "server_2_b" / "secretdb" / "y.ozk", false},
      {root, root / "server_1_a" / "shopdb" / "x.ozk", true},
      {root, root / "server_1_a" / "linked" / "y.ozk", true},
      {root, root / "server_3_c" / "secretdb" / "y.ozk", true},
      {root, root / "server_1_a" / "shopdb" / ".." / ".." / "server_2_b" / "secretdb" / "y.ozk", false},
  };
  for (const auto& c : cases) {
    if (c.refused) {
      try {
        require_backup_inside_root(c.root.string(), c.path.string());
        // Without this a path wrongly let through would pass unnoticed, because the call would
        // simply return.
        ADD_FAILURE() << c.path;
      } catch (const db_engines::PreflightError& e) {
        EXPECT_EQ(e.code(), "file_missing") << c.path;
      }
    } else {
      EXPECT_NO_THROW(require_backup_inside_root(c.root.string(), c.path.string())) << c.path;
    }
  }
  // The same rule for the folder a backup is to be written in, made yet or
  // not.
  const std::vector<Case> folders = {
      {root, root / "shop", false},
      {root, root / "server_1_a" / "shopdb", false},
      {root, root / "server_9_new" / "newdb", false},
      {top / "root_link", top / "root_link" / "server_1_a" / "shopdb", false},
      {root, root / "linked_db", true},
      {root, root / "linked_db" / "newdb", true},
      {root, root / "server_1_a" / "linked", true},
      {root, root / "server_3_c", true},
      {root, root / "server_3_c" / "secretdb", true},
      {root, root / ".." / "elsewhere" / "secretdb", true},
  };
  // Here a refusal is a RuntimeFailure known by its message, not a PreflightError with a code. A
  // folder still to be made, such as server_9_new/newdb, is accepted, while linked_db/newdb is
  // refused although newdb does not exist: the link above it already leads out.
  for (const auto& c : folders) {
    if (c.refused) {
      try {
        require_folder_inside_root(c.root.string(), c.path.string());
        ADD_FAILURE() << c.path;
      } catch (const core::RuntimeFailure& e) {
        EXPECT_NE(std::string(e.what()).find("leads out of the repository through a link"), std::string::npos)
            << e.what();
      }
    } else {
      EXPECT_NO_THROW(require_folder_inside_root(c.root.string(), c.path.string())) << c.path;
    }
  }
  // The check must create nothing. The loop below also depends on this, as it needs the folder
  // still missing to show that holding it makes it.
  EXPECT_FALSE(fs::exists(root / "server_9_new"));
  // The writer holds the folder by the same rule, made where it is missing:
  // a link on the way refuses it and nothing is made through it.
  for (const auto& c : folders) {
    SCOPED_TRACE(c.path);
    if (c.refused) {
      try {
        hold_folder_inside_root(c.root.string(), c.path.string());
        ADD_FAILURE() << "held";
      } catch (const core::RuntimeFailure& e) {
        EXPECT_NE(std::string(e.what()).find("leads out of the repository through a link"), std::string::npos)
            << e.what();
      }
    } else {
      // The held folder owns an open descriptor, so it has to stay alive while fd() is used.
      const core::HeldFolder held = hold_folder_inside_root(c.root.string(), c.path.string());
      struct stat by_fd {}, by_path {};
      ASSERT_EQ(::fstat(held.fd(), &by_fd), 0);
      ASSERT_EQ(::stat(c.path.c_str(), &by_path), 0);
      // Equal inode numbers show that the descriptor refers to the folder the path names and not
      // to some other one opened on the way.
      EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
    }
  }
  // Both missing levels, the server's folder and the database's, were made by the one hold.
  EXPECT_TRUE(fs::is_directory(root / "server_9_new" / "newdb"));
  // A plain creation of linked_db/newdb would have followed the link and left a folder here, so
  // the refusal has to come before anything is made.
  EXPECT_FALSE(fs::exists(outside / "secretdb" / "newdb"));
  EXPECT_FALSE(fs::exists(root / "server_2_b" / "secretdb" / "newdb"));
  fs::remove_all(top);
}

// On a share a backup folder is listed once and each entry's kind read from
// that listing: only an entry listed as empty (a share speaking SMB2 lists a
// fifo so) is looked at on its own, and a special one is never listed.
TEST(CatalogueListing, AShareFolderIsReadInOneListing) {
  using repo::testing::FakeSmbWorld;
  // The world is shared with the connector, so the test can read the calls recorded while the code
  // under test runs.
  auto world = std::make_shared<FakeSmbWorld>();
  world->accounts = {{"alice", "pw-a"}};
  const std::string root = "\\\\nas\\backups", dir = root + "\\server_1\\shop";
  world->add_dir(root);
  world->add_dir(root + "\\server_1");
  world->add_dir(dir);
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    // The day runs from 10 to 27 and repeats, so the running number is what keeps names apart: i =
    // 19 gives shop_2026-12-11_19.ozk.
    const std::string name = "shop_2026-12-" + std::to_string(10 + i % 18) + "_" + std::to_string(i) + ".ozk";
    world->add_file(dir + "\\" + name, "archive");
    expected.push_back(name);
  }
  // The three entries that follow all end in .ozk, so the name cannot tell them apart: an empty
  // file is a backup, a fifo and a folder are not.
  world->add_file(dir + "\\empty.ozk", "");
  world->add_special(dir + "\\fifo.ozk");
  world->add_dir(dir + "\\folder.ozk");
  // The connector and the access state are global. The state is reset after the fake is installed,
  // so that the calls below start without anything kept from earlier use.
  repo::set_smb_connector(std::make_shared<repo::testing::FakeSmbConnector>(world));
  repo::detail::reset_repo_access_state();
  {
    // The counts below should cover just the work of this listing.
    world->calls.clear();
    const ListedBackupFolder listed(root, dir, std::string("alice"), std::string("pw-a"));
    std::vector<std::string> names;
    // names() can hold entries that are no backups; lists() decides, and leaves out the fifo and
    // the folder.
    for (const std::string& n : listed.names())
      if (listed.lists(n)) names.push_back(n);
    std::vector<std::string> with_empty = expected;
    with_empty.push_back("empty.ozk");
    // Both sides are sorted because the order of the listing is not what is tested here.
    std::sort(names.begin(), names.end());
    std::sort(with_empty.begin(), with_empty.end());
    EXPECT_EQ(names, with_empty);
    // The 203 entries cost one listing; asking for each kind separately would mean a round trip
    // per file on a real share.
    EXPECT_EQ(world->calls_of("list").size(), 1u);
    // The two empty entries alone are looked at, one by one.
    std::vector<std::string> looked_at;
    // The trailing backslash limits this to entries inside the folder, so a look at the folder
    // itself or at its parents does not count. Only the last part of the path is kept for the
    // comparison.
    for (const std::string& c : world->calls_of("stat"))
      if (c.find(dir + "\\") != std::string::npos) looked_at.push_back(c.substr(c.rfind('\\') + 1));
    std::sort(looked_at.begin(), looked_at.end());
    EXPECT_EQ(looked_at, (std::vector<std::string>{"empty.ozk", "fifo.ozk"}));
    // Opening the fifo by name is refused as well, so leaving it out of the list is not the sole
    // guard; a read from a fifo could wait without end.
    EXPECT_THROW(repo::r_open(dir + "\\fifo.ozk", "rb", std::string("alice"), std::string("pw-a")), core::OsError);
  }
  // The block above has ended, so the listed folder is gone before the state is reset and the fake
  // connector taken out for later tests.
  repo::detail::reset_repo_access_state();
  repo::set_smb_connector(nullptr);
}

}  // namespace
}  // namespace quorvane::pipelines
