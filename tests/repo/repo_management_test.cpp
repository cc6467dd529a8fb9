// The backup-file rule and the walk over a repository folder: names at any
// depth, matched without letter case, with the folders that lead to them,
// linked folders never entered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "repo/repo_management.hpp"

namespace quorvane::repo {
namespace {

namespace fs = std::filesystem;

TEST(RepositoryBackupFiles, NameRule) {
  for (const char* n : {"DB_2024-01-01.OZK", "X.SQL.GZ", "a.sql.7z", "b.7z", "c.ozk"})
    EXPECT_TRUE(is_repository_backup_file(n)) << n;
  for (const char* n : {"roles.sql", "a.txt", "a.zip", "a.tar.gz", "a.gz", "a.pdf", "a.ozk.tmp"})
    EXPECT_FALSE(is_repository_backup_file(n)) << n;
}

TEST(RepositoryBackupFiles, WalkListsEveryDepthAndSkipsLinkedFolders) {
  const fs::path base = fs::temp_directory_path() / ("qvrm_" + core::hex_encode(core::random_bytes(5)));
  const fs::path root = base / "repo", outside = base / "outside";
  for (const fs::path& d : {root / "server_1" / "shop" / "deep", root / ".hidden", outside}) fs::create_directories(d);
  for (const fs::path& f : {root / "a.ozk", root / "server_1" / "shop" / "b.SQL.GZ",
                            root / "server_1" / "shop" / "deep" / "c.sql.7z", root / ".hidden" / "d.7z",
                            root / "server_1" / "roles.sql", outside / "victim.ozk"})
    std::ofstream(f) << "x";
  fs::create_directory_symlink(outside, root / "link");
  using Folders = std::vector<std::string>;
  // Each file with the folders between the root and it, whether or not the
  // root is written with a closing separator.
  const std::map<std::string, Folders> expected = {{"a.ozk", {}},
                                                   {"b.SQL.GZ", {"server_1", "shop"}},
                                                   {"c.sql.7z", {"server_1", "shop", "deep"}},
                                                   {"d.7z", {".hidden"}}};
  for (const std::string& top : {root.string(), root.string() + "/"}) {
    std::map<std::string, Folders> met;
    BackupFileWalk walk = repository_backup_files(top);
    while (std::optional<BackupFileItem> item = walk.next()) {
      met[item->name] = item->folders;
      EXPECT_TRUE(fs::exists(item->path)) << item->path;
    }
    EXPECT_EQ(met, expected) << top;
  }
  BackupFileWalk empty = repository_backup_files((outside / "none").string());
  EXPECT_FALSE(empty.next());
  fs::remove_all(base);
}

}  // namespace
}  // namespace quorvane::repo
