// Removing a file of a repository through its folders held open.
#pragma once

#include <string_view>

#include "repo/repo_io.hpp"

namespace quorvane::repo {

// Removes the file `path` of the repository under `root`. On a local
// repository the root is opened (its own links followed) and each folder
// from it down to the file's folder opened without following a link, and
// the file is removed from that held folder, so that a folder exchanged for
// a link meanwhile removes nothing outside the repository: OsError ELOOP for
// a link on the way, EISDIR for a folder at the name, EINVAL for a path not
// below `root`. On a share, as r_remove.
void r_remove_inside(std::string_view root, std::string_view path, const OptText& username = std::nullopt,
                     const OptText& password = std::nullopt);

}  // namespace quorvane::repo
