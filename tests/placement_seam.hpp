// The placement calls of folders that refuse some of them, for tests.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "core/files.hpp"

namespace quorvane::test_support {

// A link() or rename call that the file system refuses with `error_number`.
inline std::function<int(int, const char*, const char*)> refused_with(int error_number) {
  return [error_number](int, const char*, const char*) {
    errno = error_number;
    return -1;
  };
}

// A folder without hard links (EPERM) that renames without replacing when
// `renames`, else refuses that too (EINVAL), as exFAT through FUSE does.
inline core::PlacementCalls folder_without_links(bool renames) {
  core::PlacementCalls calls = core::system_placement_calls();
  calls.link = refused_with(EPERM);
  if (!renames) calls.rename_no_replace = refused_with(EINVAL);
  return calls;
}

// How a test places a private file of a folder under a name of it: by
// paths, or inside the folder held open.
enum class PlaceBy { paths, held_folder };

inline bool place_in(const std::filesystem::path& folder, PlaceBy by, const std::string& from, const std::string& to) {
  if (by == PlaceBy::paths) return core::place_no_replace(folder / from, folder / to);
  return core::place_no_replace(core::HeldFolder::open(folder), from, to);
}

// Places `data` in `folder` as "archive.ozk", then a second file at that
// name, which is taken: it is refused, both files kept, and it goes to
// "archive_2.ozk". The folder holds no file of these names before.
inline void expect_placed_then_taken_name_kept(const std::filesystem::path& folder, const std::string& data,
                                               PlaceBy by = PlaceBy::paths) {
  core::write_file_atomic(folder / ".first.part", data, core::kSecretFileMode);
  ASSERT_TRUE(place_in(folder, by, ".first.part", "archive.ozk"));
  EXPECT_EQ(core::read_file(folder / "archive.ozk"), data);
  EXPECT_FALSE(std::filesystem::exists(folder / ".first.part"));
  core::write_file_atomic(folder / ".second.part", "second");
  EXPECT_FALSE(place_in(folder, by, ".second.part", "archive.ozk"));
  EXPECT_EQ(core::read_file(folder / "archive.ozk"), data);
  EXPECT_EQ(core::read_file(folder / ".second.part"), "second");
  EXPECT_TRUE(place_in(folder, by, ".second.part", "archive_2.ozk"));
  EXPECT_EQ(core::read_file(folder / "archive_2.ozk"), "second");
}

}  // namespace quorvane::test_support
