// Audit log writer without a request.
#include "appdb/audit_log.hpp"

#include <exception>

#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "core/log.hpp"

namespace quorvane::appdb {

void log_audit(const std::optional<std::string>& user_name, const std::string& action_type,
               const std::string& details, bool success, const std::optional<std::string>& ip_address) {
  // Taking the connection lies inside the try as well, so an unreachable database ends in the same
  // warning as a refused insert.
  try {
    auto conn = app_db_lease();
    // The values must follow the column list, where the address comes second, although it is the
    // function's last parameter.
    conn.exec(
        "INSERT INTO audit_log (user_name, ip_address, action_type, details, success) VALUES ($1, $2, $3, $4, $5)",
        {PgParam(user_name), PgParam(ip_address), PgParam(action_type), PgParam(details), PgParam(success)});
  } catch (const std::exception& e) {
    core::log_warning("log_audit: błąd zapisu do audit_log: {}", e.what());
  }
}

}  // namespace quorvane::appdb
