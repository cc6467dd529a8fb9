// Small private files of the configuration (owner read/write only).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::config::detail {

// Writes `data` to `path`.tmp with mode 0600 and renames it over `path`, so a
// reader sees the old file or the new one. Throws core::OsError.
void write_private_file(const std::filesystem::path& path, std::string_view data);

// Removes white space at both ends (as Python's str.strip()).
std::string trim_ws(std::string_view s);

// The environment variable, or nothing when it is absent.
std::optional<std::string> env(const char* name);

}  // namespace quorvane::config::detail
