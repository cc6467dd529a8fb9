// The placement calls of folders that refuse some of them, for tests.
#pragma once

#include <cerrno>
#include <functional>

#include "core/files.hpp"

namespace quorvane::test_support {

// A link() or rename call that the file system refuses with `error_number`.
inline std::function<int(const char*, const char*)> refused_with(int error_number) {
  return [error_number](const char*, const char*) {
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

}  // namespace quorvane::test_support
