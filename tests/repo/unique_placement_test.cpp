// Placing a file in a local repository folder under the first free name:
// a taken name is never replaced, on folders that take hard links, only
// no-replace renames, or neither; a copy keeps its source, a move does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "link_swap.hpp"
#include "placement_seam.hpp"
#include "repo/unique_placement.hpp"
#include "test_scratch.hpp"

namespace quorvane::repo {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string numbered(int n) { return n == 1 ? std::string("a.ozk") : "a_" + std::to_string(n) + ".ozk"; }

// Every name in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class UniquePlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = test_support::new_scratch_dir("qv-unique-placement-");
    dir = root / "repo";
    fs::create_directories(dir);
    std::ofstream(dir / "a.ozk", std::ios::binary) << "the first backup";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root, dir;
};

TEST_F(UniquePlacementTest, ATakenNameGoesToTheNextFreeOneOnEveryFolderKind) {
  struct Case {
    const char* folder;
    core::PlacementCalls calls;
    SourceUse use;
  };
  const Case cases[] = {
      {"links, copy", core::system_placement_calls(), SourceUse::copy},
      {"links, move", core::system_placement_calls(), SourceUse::move},
      {"no links, copy", test_support::folder_without_links(true), SourceUse::copy},
      {"neither, move", test_support::folder_without_links(false), SourceUse::move},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path src = root / "staged.ozk";
    const std::string data = std::string("copy through ") + c.folder;
    std::ofstream(src, std::ios::binary) << data;
    core::PlacementCallsOverride seam(c.calls);
    ++n;
    EXPECT_EQ(place_local_unique(src, dir.string(), numbered, c.use), numbered(n));
    EXPECT_EQ(read(dir / numbered(n)), data);
    EXPECT_EQ(read(dir / "a.ozk"), "the first backup");
    EXPECT_EQ(fs::exists(src), c.use == SourceUse::copy);
    fs::remove(src);
  }
  // Only the backups: no private file stays.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a.ozk", "a_2.ozk", "a_3.ozk", "a_4.ozk", "a_5.ozk"}));
}

TEST_F(UniquePlacementTest, AFailedPlacementKeepsTheSourceAndEveryBackup) {
  const fs::path src = root / "staged.ozk";
  std::ofstream(src, std::ios::binary) << "second";
  core::PlacementCalls calls = test_support::folder_without_links(false);
  calls.rename = test_support::refused_with(ENOSPC);
  core::PlacementCallsOverride seam(calls);
  try {
    place_local_unique(src, dir.string(), numbered, SourceUse::copy);
    ADD_FAILURE() << "the placement went through";
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.error_number(), ENOSPC);
    EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read(src), "second");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a.ozk"}));
  // No name among those allowed is free.
  EXPECT_THROW(place_local_unique(src, dir.string(), numbered, SourceUse::copy, 1), core::RuntimeFailure);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a.ozk"}));
}

// A folder exchanged for a link to a folder outside over and over while
// files are placed in it, on every folder kind: a placement either holds
// the folder itself and lands in it, or meets the link and is refused;
// nothing ever reaches the folder outside, a private file neither.
TEST_F(UniquePlacementTest, AFolderSwappedForALinkNeverTakesAFileOutside) {
  struct Case {
    const char* folder;
    core::PlacementCalls calls;
  };
  const Case cases[] = {
      {"links", core::system_placement_calls()},
      {"no links", test_support::folder_without_links(true)},
      {"neither", test_support::folder_without_links(false)},
  };
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  const fs::path shop = dir / "server_1" / "shop";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    fs::remove_all(dir / "server_1");
    fs::create_directories(shop);
    core::PlacementCallsOverride seam(c.calls);
    int placed = 0, refused = 0;
    {
      test_support::FolderLinkSwap swap(shop, outside);
      for (int i = 0; i < 150 && (i < 60 || refused == 0 || placed == 0); ++i) {
        const fs::path src = root / "staged.ozk";
        std::ofstream(src, std::ios::binary) << "backup " << i;
        try {
          const core::HeldFolder held = core::HeldFolder::open(dir).below("server_1/shop", true);
          place_local_unique(src, held, numbered, i % 2 ? SourceUse::move : SourceUse::copy);
          ++placed;
        } catch (const core::OsError& e) {
          EXPECT_EQ(e.error_number(), ELOOP) << e.what();
          ++refused;
        }
        fs::remove(src);
      }
      swap.stop();
      EXPECT_EQ(swap.failure(), 0);
    }
    EXPECT_TRUE(fs::is_directory(shop) && !fs::is_symlink(shop));
    EXPECT_EQ(test_support::entries_under(outside), std::vector<std::string>{});
    // Every placed file is in the folder, under a name of its own.
    EXPECT_EQ(names_in(shop).size(), static_cast<std::size_t>(placed));
    for (const std::string& name : names_in(shop)) EXPECT_EQ(name.front(), 'a') << name;
    EXPECT_GT(placed, 0);
  }
}

}  // namespace
}  // namespace quorvane::repo
