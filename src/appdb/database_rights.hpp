// Entries of an account's database rights.
//
// An account's `allowed_databases` list holds two kinds of entry. One whose
// text before its first colon is a server id in decimal digits ("3:sales",
// "3:eu:sales") is server-qualified: it grants the database after that colon
// on that server only, and never the whole text as a name on some other
// server. Any other entry ("sales", "eu:sales") is plain: that name on every
// server the account may use. Every reader of the list (the rights check,
// the lists of servers and databases, the plan rules) reads entries here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::appdb {

// ---- Types ----

struct DatabaseRightEntry {
  bool server_qualified = false;
  // The server a qualified entry names (nothing for a number past any id).
  std::optional<std::int64_t> server_id;
  // The database name the entry grants (for a qualified entry, the text
  // after the first colon).
  std::string_view database;
};

// ---- Functions ----

// The entry as the rights read it; `entry` must outlive the result.
DatabaseRightEntry read_database_right(std::string_view entry);

// Whether the entry names no database: blank text, or a server id and a
// colon before nothing but blanks. Such an entry grants no database and
// reaches no server.
bool names_no_database(const DatabaseRightEntry& entry);

// Whether a qualified entry names `server_id`.
bool names_server(const DatabaseRightEntry& entry, std::int64_t server_id);

}  // namespace quorvane::appdb
