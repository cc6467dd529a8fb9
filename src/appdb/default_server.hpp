// Default database server.
//
// Which registered server a request means when it names none: the active
// server of the settings (app.active_db_server_id) while it exists, else the
// PostgreSQL server with the lowest id, else the lowest id of any engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::appdb {

// The default server's id, or nothing when no server is registered or the
// application database cannot be read. Never throws.
std::optional<std::int64_t> get_default_server_id();

// The id in a request's raw server value (digits, surrounding blanks
// allowed), else the default server. Never throws.
std::optional<std::int64_t> request_server_id(std::optional<std::string_view> value);

}  // namespace quorvane::appdb
