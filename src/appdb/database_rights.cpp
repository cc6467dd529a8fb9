/*
 * Splits one rights entry into an optional server id and a database name, and answers questions
 * about the result without parsing the text again.
 */
#include "appdb/database_rights.hpp"

#include "core/text.hpp"

namespace quorvane::appdb {

namespace {
// Digits beyond this are a number no server id reaches (int64 has 19).
constexpr std::size_t kMaxIdDigits = 18;
}  // namespace

DatabaseRightEntry read_database_right(std::string_view entry) {
  DatabaseRightEntry out;
  out.database = entry;
  const std::size_t colon = entry.find(':');
  if (colon == std::string_view::npos || colon == 0) return out;
  const std::string_view prefix = entry.substr(0, colon);
  if (!core::is_ascii_digits(prefix)) return out;
  out.server_qualified = true;
  out.database = entry.substr(colon + 1);
  // Leading zeros do not count towards the digit limit: "007:sales" gives id 7, and "000:sales"
  // keeps its last zero and gives id 0.
  std::size_t first = prefix.find_first_not_of('0');
  if (first == std::string_view::npos) first = prefix.size() - 1;
  const std::string_view digits = prefix.substr(first);
  // Eighteen digits cannot overflow int64. A longer number leaves the entry qualified without an
  // id, so names_server matches it to no server.
  if (digits.size() <= kMaxIdDigits) {
    std::int64_t id = 0;
    for (const char c : digits) id = id * 10 + (c - '0');
    out.server_id = id;
  }
  return out;
}

bool names_no_database(const DatabaseRightEntry& entry) { return core::trim(entry.database).empty(); }

bool names_server(const DatabaseRightEntry& entry, std::int64_t server_id) {
  return entry.server_qualified && entry.server_id && *entry.server_id == server_id;
}

}  // namespace quorvane::appdb
