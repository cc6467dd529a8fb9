// SMB path forms, repository joins and local normalisation.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "repo/database_files.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_io.hpp"
#include "repo/smb_client.hpp"
#include "repo/storage_names.hpp"
#include "test_scratch.hpp"

namespace quorvane::repo {
namespace {

// Checks how share and local paths are recognised, taken apart, joined and normalised, and which
// names a storage would alter or treat as equal. Nearly all of it works on text alone, in tables
// of input and expected result; the tests about storage kinds also make scratch folders, since a
// local folder is judged by its real file system. Recognising a share, parsing it and writing it
// in UNC form are separate steps that accept different sets of spellings. Joining builds on them
// and also keeps a result below its root.
TEST(SmbPathTest, RecognisesTheThreeForms) {
  struct Case {
    const char* path;
    bool smb;
  };
  const Case cases[] = {
      {"  \\\\nas\\backups  ", true}, {"SMB://nas/x", true},   {"smb:nas/x", false}, {"/srv/backups", false},
      {"C:\\backups", false},         {"", false},             {"//nas", true},      {"//", true},
      {"\\\\nas", true},              {"backups", false},      {"/\\nas\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_smb_path(c.path), c.smb) << c.path;
}

TEST(SmbPathTest, ParsesServerShareAndSubpath) {
  struct Case {
    const char* path;
    std::optional<SmbPath> parsed;
  };
  // Both kinds of slash separate, repeated ones count once, and the subpath comes out with
  // backslashes: "  //nas//share///a//b/  " gives nas, share and a\b. Letter case is kept. A
  // server without a share gives nullopt, as does a path with a drive letter.
  const Case cases[] = {
      {"//nas/backups/daily/db", SmbPath{"nas", "backups", "daily\\db"}},
      {"\\\\nas\\backups\\", SmbPath{"nas", "backups", ""}},
      {"\\\\\\\\nas\\\\backups", SmbPath{"nas", "backups", ""}},
      {"\\\\nas", std::nullopt},
      {"smb://NAS/Backups/x", SmbPath{"NAS", "Backups", "x"}},
      {"smb:nas/share", SmbPath{"nas", "share", ""}},
      {"C:\\backups", std::nullopt},
      {"/\\nas\\backups\\x", SmbPath{"nas", "backups", "x"}},
      {"", std::nullopt},
      {"  //nas//share///a//b/  ", SmbPath{"nas", "share", "a\\b"}},
      {"backups", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_smb_path(c.path), c.parsed) << c.path;
}

TEST(SmbPathTest, UncForm) {
  EXPECT_EQ(to_unc_path("//nas/backups/a/b"), "\\\\nas\\backups\\a\\b");
  EXPECT_EQ(to_unc_path("//nas/Backups/daily/"), "\\\\nas\\Backups\\daily");
  // What does not parse as a share comes back unchanged, even with its closing blank.
  EXPECT_EQ(to_unc_path("/srv/backups "), "/srv/backups ");
  EXPECT_EQ(to_unc_path("\\\\nas"), "\\\\nas");
}

TEST(SmbPathTest, ShareRoot) {
  EXPECT_EQ(detail::smb_share_root("\\\\nas\\backups\\sql\\daily"), "\\\\nas\\backups");
  EXPECT_EQ(detail::smb_share_root("smb://NAS/Backups/x"), "\\\\NAS\\Backups");
  // A local path has no share root, so the trimmed path itself is returned.
  EXPECT_EQ(detail::smb_share_root("  /srv/x  "), "/srv/x");
}

TEST(SmbPathTest, LibraryUrls) {
  // Percent and question mark are escaped because they have a meaning in a URL; the blank is left
  // as it is. Port 445 is the standard SMB port and is not written out.
  EXPECT_EQ(detail::unc_to_smb_url("\\\\nas\\backups\\a b\\c%d?.ozk", 445), "smb://nas/backups/a b/c%25d%3F.ozk");
  EXPECT_EQ(detail::unc_to_smb_url("\\\\nas\\share", 4455), "smb://nas:4455/share");
  // A port that is already part of the server name wins over the one passed in.
  EXPECT_EQ(detail::unc_to_smb_url("\\\\nas:139\\share", 4455), "smb://nas:139/share");
}

TEST(RepoJoinTest, Table) {
  using P = std::vector<OptText>;
  struct Case {
    P parts;
    std::string joined;
  };
  // Below a share root, empty and absent parts are skipped and slashes inside a part become
  // backslashes. Below a local root an empty last part adds a closing separator instead. Two dots
  // within a name, as in "a..b.ozk", are not a step upwards and are allowed.
  const Case cases[] = {
      {{}, ""},
      {{"\\\\nas\\backups", "server_1", "orders"}, "\\\\nas\\backups\\server_1\\orders"},
      {{"//nas/backups/", "/server_1/", "", std::nullopt, "orders_2024-01-31.ozk"},
       "\\\\nas\\backups\\server_1\\orders_2024-01-31.ozk"},
      {{"  \\\\nas\\backups\\  "}, "\\\\nas\\backups\\"},
      {{"\\\\nas\\backups", "a/b\\c"}, "\\\\nas\\backups\\a\\b\\c"},
      {{"smb://nas/backups", "server_1"}, "\\\\nas\\backups\\server_1"},
      {{"/srv/backups", "server_1", "orders"}, "/srv/backups/server_1/orders"},
      {{"/srv/backups/", "server_1"}, "/srv/backups/server_1"},
      {{"/srv/backups", ""}, "/srv/backups/"},
      {{"backups", "a..b.ozk"}, "backups/a..b.ozk"},
  };
  for (const auto& c : cases) EXPECT_EQ(r_join(c.parts), c.joined);
}

TEST(RepoJoinTest, RefusesPartsThatLeaveTheRoot) {
  using P = std::vector<OptText>;
  // Each row would leave the root or has no usable part: an absolute path, a drive letter, another
  // share or too many steps up. In "a/../../b" the first ".." cancels a and the second climbs out
  // of the root. An absent part is an error below a local root, though a share root skips it.
  const P refused[] = {
      {"/srv/backups", "/tmp/x"},          {"/srv/backups", "../etc"},     {"/srv/backups", "a/../../b"},
      {"/srv/backups", "C:\\x"},           {"/srv/backups", "\\\\nas\\x"}, {"\\\\nas\\backups", ".."},
      {"\\\\nas\\backups", "a\\..\\..\\b"}, {"\\\\nas\\backups", "//other/share"},
      {"\\\\nas\\backups", "smb://other/share"}, {"\\\\nas\\backups", "d:evil"},
      {"/srv/backups", std::nullopt}, {std::nullopt, "x"}, {std::nullopt},
  };
  for (const auto& parts : refused)
    EXPECT_THROW(r_join(parts), core::InvalidValueError) << parts[0].value_or("(absent)");
}

TEST(RepoJoinTest, VariadicFormAndWalkRoots) {
  std::string path = r_join("\\\\nas\\backups\\server_1", std::string("orders.ozk"));
  EXPECT_EQ(path, "\\\\nas\\backups\\server_1\\orders.ozk");
  // The joined path must still be recognised as a share, because that decides which kind of input
  // and output handles it.
  EXPECT_TRUE(uses_smbclient_io(path));
}

TEST(LocalPathTest, Normalisation) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The work is done on the text without asking the file system. In "a/../.." the first ".."
  // removes a and the second has nothing left to remove, so it stays; at the top of an absolute
  // path it is dropped. An empty path becomes ".".
  const Case cases[] = {
      {"/srv/backups/", "/srv/backups"}, {"/srv//backups/./x/", "/srv/backups/x"}, {"/srv/a/../b", "/srv/b"},
      {"/..", "/"},                      {"a/../..", ".."},                       {"", "."},
      {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::normalize_local_path(c.in), c.out) << c.in;
}

TEST(LocalPathTest, IoPathOfLocalPaths) {
  // A blank path stays empty here and does not become ".", which would silently mean the current
  // folder.
  EXPECT_EQ(detail::io_path("   "), "");
  EXPECT_EQ(detail::io_path("  /srv/backups/./x/  "), "/srv/backups/x");
  EXPECT_EQ(detail::local_abs("/a/b/../c"), "/a/c");
  // A relative path is completed from the current folder, which the test does not know, so only
  // the leading slash is checked.
  EXPECT_EQ(detail::local_abs("x/y").front(), '/');
}

TEST(NetUseTest, CommandKeepsThePasswordOffTheCommandLine) {
  auto cmd = detail::windows_net_use_command("\\\\nas\\backups", " admin ", "s3cret");
  // The user name is passed with its blanks untouched. The password appears in none of the
  // arguments, which other processes could list, and goes to standard input with a line end.
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{"net", "use", "\\\\nas\\backups", "/user: admin ", "/persistent:no"}));
  EXPECT_EQ(cmd.stdin_text, "s3cret\n");
}

TEST(NetUseTest, Outcomes) {
  struct Case {
    int status;
    const char* out;
    const char* err;
    bool ok;
    const char* message;
  };
  // Status 2, 85 and 1219 count as success beside 0, whatever was printed. For other values the
  // message is the trimmed error text, then the trimmed output if there is no error text, and a
  // fixed sentence if both are empty.
  const Case cases[] = {
      {0, "", "", true, ""},
      {2, "x", "y", true, ""},
      {85, "", "", true, ""},
      {1219, "", "", true, ""},
      {5, "  denied by output \n", "", false, "denied by output"},
      {5, "out", " System error 53 \r\n", false, "System error 53"},
      {1, "", "", false, "net use failed"},
  };
  for (const auto& c : cases) {
    auto [ok, message] = detail::windows_net_use_outcome(c.status, c.out, c.err);
    EXPECT_EQ(ok, c.ok) << c.status;
    EXPECT_EQ(message, c.message) << c.status;
  }
}

TEST(StorageNamesTest, WindowsNamingRulesTellWhatAShareWouldChange) {
  struct Case {
    const char* name;
    bool changed;
  };
  // Blanks and dots count only at the end of a name, so " shop" and ".shop" stay as they are.
  // Characters that Windows reserves and control characters, 0x7F among them, count anywhere;
  // letters outside ASCII do not.
  const Case cases[] = {
      {"shop", false},  {" shop", false}, {"sh op", false}, {"shop ", true}, {"shop.", true},  {"shop. ", true},
      {"a:b", true},    {"a*b", true},    {"a\"b", true},   {"a<b", true},   {"a>b", true},    {"a?b", true},
      {"a|b", true},    {"a\\b", true},  {"a\x01b", true}, {"a\tb", true},  {"a\x7f", true}, {"sklep-łódź", false},
      {".shop", false}, {"shop.x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_name_change(c.name).has_value(), c.changed) << c.name;
  // The returned text is the reason itself, worded to be placed in a message, so the exact wording
  // is checked.
  EXPECT_EQ(windows_name_change("shop ").value_or(""), "it ends with a blank");
  EXPECT_EQ(windows_name_change("a:b").value_or(""), "it holds the character ':'");
}

TEST(StorageNamesTest, AShareFollowsWindowsNamesAndAPlainFolderKeepsEveryName) {
  // The share is recognised from its path alone, so no connection is needed to judge a name.
  EXPECT_TRUE(folder_name_change("\\\\nas\\share\\server_1", "shop ").has_value());
  EXPECT_TRUE(folder_name_change("//nas/share", "a?b").has_value());
  EXPECT_FALSE(folder_name_change("\\\\nas\\share", " shop").has_value());
  // The scratch folder lies on the test machine's own file system, which
  // keeps these names; a folder not made yet is judged by its parent.
  const std::string local = (test_support::new_scratch_dir("storage_names") / "not" / "yet").string();
  EXPECT_FALSE(storage_follows_windows_names(local));
  EXPECT_FALSE(folder_name_change(local, "shop ").has_value());
}

// Whether a folder ignores case is what its storage is, in every script: a
// share does, a folder of the test machine's own file system does not,
// whatever letters its names hold.
TEST(StorageNamesTest, CaseIsJudgedByTheStorageKindInEveryScript) {
  EXPECT_TRUE(storage_ignores_case("\\\\nas\\share\\server_1"));
  EXPECT_TRUE(storage_ignores_case("//nas/share"));
  const std::vector<std::string> cyrillic = {"\u041C\u0418\u0420"};  // МИР: no ASCII letter to swap
  EXPECT_TRUE(folder_ignores_case("//nas/share/server_2", cyrillic));
  const auto local = test_support::new_scratch_dir("storage_case");
  std::filesystem::create_directories(local / "\u041C\u0418\u0420");
  EXPECT_FALSE(storage_ignores_case(local.string()));
  EXPECT_FALSE(folder_ignores_case(local.string(), cyrillic));
  // A folder that keeps case holds both spellings; each is its own folder.
  std::filesystem::create_directories(local / "\u043C\u0438\u0440");
  // The exact spelling wins although the other one stands first in the list.
  EXPECT_EQ(stored_database_folder({"\u041C\u0418\u0420", "\u043C\u0438\u0440"}, "\u043C\u0438\u0440"),
            "\u043C\u0438\u0440");
  // Both spellings exist in this folder, and the files object must treat the capital one as a
  // different database's folder and not as its own under another spelling.
  const DatabaseFiles files(local.string(), "\u043C\u0438\u0440");
  EXPECT_FALSE(files.ignores_case());
  EXPECT_FALSE(files.folder_of_other_spelling());
}

// The folder another spelling's is, found in the folded form.
TEST(StorageNamesTest, TheFolderOfAnotherSpellingIsFoundInTheFoldedForm) {
  struct Case {
    std::vector<std::string> entries;
    const char* db;
    const char* folder;
  };
  // Folding goes beyond swapping single letters: the final sigma equals the capital one, and "ß"
  // equals "SS". An exact match is preferred to an earlier folded one. Full-width letters match
  // each other but not their ASCII counterparts, so the last row finds nothing and returns the
  // database's own name.
  const std::vector<Case> cases = {
      {{"\u041C\u0418\u0420"}, "\u043C\u0438\u0440", "\u041C\u0418\u0420"},
      {{"\u0398\u0395\u039F\u03A3"}, "\u03B8\u03B5\u03BF\u03C2", "\u0398\u0395\u039F\u03A3"},
      {{"STRASSE"}, "stra\u00DFe", "STRASSE"},
      {{"\u0130ZM\u0130R"}, "izmir", "\u0130ZM\u0130R"},
      {{"\uFF33\uFF28\uFF2F\uFF30"}, "\uFF53\uFF48\uFF4F\uFF50", "\uFF33\uFF28\uFF2F\uFF30"},
      {{"shop", "Shop"}, "Shop", "Shop"},
      {{"shop"}, "\uFF53\uFF48\uFF4F\uFF50", "\uFF53\uFF48\uFF4F\uFF50"},
  };
  for (const Case& c : cases) EXPECT_EQ(stored_database_folder(c.entries, c.db), c.folder) << c.db;
}

}  // namespace
}  // namespace quorvane::repo
