/*
 * Thin wrappers that hand file writing and trimming to the core helpers and copy environment
 * values into owned strings.
 */
#include "config/private_file.hpp"

#include <cstdlib>

#include "core/files.hpp"
#include "core/text.hpp"

namespace quorvane::config::detail {

void write_private_file(const std::filesystem::path& path, std::string_view data) {
  core::write_file_atomic(path, data, core::kSecretFileMode);
}

std::string trim_ws(std::string_view s) { return core::trim(s); }

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to an empty string yields an empty string, not nullopt.
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace quorvane::config::detail
