/*
 * Turns an optional raw server value into a server id. Text that parses as a digit id is taken as
 * it stands; anything else goes to a lookup that tries the stored setting first and the db_servers
 * table second. A failed lease or query on that table becomes a debug line and a plain result
 * instead of an exception.
 */
#include "appdb/default_server.hpp"

#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "appdb/settings.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace quorvane::appdb {

namespace {

std::optional<std::int64_t> digits_id(std::string_view text) {
  std::string t = core::trim(text);
  if (!core::is_ascii_digits(t)) return std::nullopt;
  return core::parse_python_int(t);
}

void debug_line(const std::string& message) {
  if (core::log_enabled(core::LogLevel::debug)) core::log_message(core::LogLevel::debug, message);
}

}  // namespace

std::optional<std::int64_t> get_default_server_id() {
  auto stored = get_setting("app", "active_db_server_id");
  if (stored) {
    if (auto candidate = digits_id(*stored)) {
      try {
        PgLease conn = app_db_pool().lease(std::nullopt);
        if (!conn.query("SELECT 1 FROM db_servers WHERE id=$1", std::to_string(*candidate)).empty()) return candidate;
      } catch (const std::exception& e) {
        debug_line(fmt::format("get_default_server_id: verify active id failed: {}", e.what()));
        // A check that fails keeps the stored id; only a query that ran and found no row, as for a
        // deleted server, moves on to the fallback.
        return candidate;
      }
    }
  }
  try {
    PgLease conn = app_db_pool().lease(std::nullopt);
    PgResult r = conn.exec(
        "SELECT id FROM db_servers WHERE LOWER(COALESCE(engine, 'postgres')) IN ('postgres', 'postgresql', 'pg') "
        "ORDER BY id LIMIT 1");
    // Reached only when no row has a PostgreSQL engine name; a null engine already counted as one
    // above.
    if (r.empty()) r = conn.exec("SELECT id FROM db_servers ORDER BY id LIMIT 1");
    if (r.empty() || !r.at(0, 0)) return std::nullopt;
    return core::parse_python_int(*r.at(0, 0));
  } catch (const std::exception& e) {
    debug_line(fmt::format("get_default_server_id: fallback failed: {}", e.what()));
    return std::nullopt;
  }
}

std::optional<std::int64_t> request_server_id(std::optional<std::string_view> value) {
  if (value) {
    if (auto id = digits_id(*value)) return id;
  }
  return get_default_server_id();
}

}  // namespace quorvane::appdb
