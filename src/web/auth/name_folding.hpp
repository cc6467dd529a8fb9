// Database names in rights, as their server compares them.
//
// A right names a database as its server names it: on a server that folds
// letter case (MySQL with lower_case_table_names 1 or 2, SQL Server under a
// case-insensitive collation) `4:SHOP` is the database `shop`. Whether a
// server folds is asked of the server through its record (a bounded
// connection of its own) only when two names differ in case alone, and kept
// a minute per server and address; a server that cannot be asked compares
// exactly for a few seconds, which only ever grants less.
#pragma once

#include <cstdint>
#include <functional>

namespace quorvane::web::auth {

// True when the server of record `server_id` compares database names
// without regard to letter case. Never throws.
bool server_folds_database_names(std::int64_t server_id);

namespace detail {
// Replaces the look-up (tests); nullptr restores the real one and forgets
// what it has read.
void set_database_name_folding(std::function<bool(std::int64_t server_id)> folding);
}  // namespace detail

}  // namespace quorvane::web::auth
