// Log pages: /logs (tails of app.log and restore_error.log, the newest audit
// entries with filters) and the two old addresses that point into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "web/http.hpp"

namespace quorvane::web::general {

inline constexpr std::size_t kErrorLogTailChars = 5000;
inline constexpr std::size_t kAppLogTailLines = 200;

// Sets the views of logs, app_log and error_log.
void register_log_routes(Router& router);

namespace detail {
// UTF-8 decoding that drops undecodable bytes, CR LF and lone CR read as LF.
std::string decode_log_text(std::string_view bytes);
// The last `max_chars` characters of a file, reading only its tail.
// Throws core::OsError when the file cannot be read.
std::string read_tail_chars(const std::filesystem::path& file, std::size_t max_chars);
// The last `max_lines` lines of a file (line ends kept), reading only its
// tail. Throws core::OsError when the file cannot be read.
std::string read_tail_lines(const std::filesystem::path& file, std::size_t max_lines);

// The two log sections as the page shows them.
std::string error_log_section(const std::filesystem::path& log_dir);
std::string app_log_section(const std::filesystem::path& log_dir);

struct AuditFilters {
  std::string user, action, success, from, to;
};
// The listing statement and its parameters for the filters.
std::pair<std::string, std::vector<std::string>> audit_listing_sql(const AuditFilters& filters);
}  // namespace detail

}  // namespace quorvane::web::general
