/*
 * Turns an audit event into one stored entry: the details are rendered to text first, then passed
 * to appdb::log_audit with the user, action, outcome and address. The request overload only
 * settles the address and then calls the other one.
 */
#include "web/auth/audit_log.hpp"

#include <cmath>
#include <exception>

#include "appdb/audit_log.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "web/http.hpp"

namespace quorvane::web::auth {

std::string audit_details_text(const AuditDetails& details) {
  if (const auto* text = std::get_if<std::string>(&details)) return *text;
  if (const auto* object = std::get_if<core::json>(&details)) return python_json_dump(*object, false);
  if (const auto* ordered = std::get_if<nlohmann::ordered_json>(&details)) return python_json_dump(*ordered, false);
  return "";
}

void log_audit(const std::optional<std::string>& user_name, const std::string& action_type,
               const AuditDetails& details, bool success, const std::optional<std::string>& ip_address) {
  std::string text;
  try {
    // Rendering can throw, for instance on a JSON text with malformed UTF-8; the entry is then
    // dropped with a warning and the caller carries on.
    text = audit_details_text(details);
  } catch (const std::exception& e) {
    core::log_warning("log_audit: błąd zapisu do audit_log: {}", e.what());
    return;
  }
  appdb::log_audit(user_name, action_type, text, success, ip_address);
}

void log_audit(const Request& request, const std::optional<std::string>& user_name, const std::string& action_type,
               const AuditDetails& details, bool success, const std::optional<std::string>& ip_address) {
  std::optional<std::string> address = ip_address;
  // An explicit address wins over the peer's. An empty peer address stays nothing, so it is not
  // passed on as an empty text.
  if (!address && !request.remote_addr().empty()) address = request.remote_addr();
  log_audit(user_name, action_type, details, success, address);
}

}  // namespace quorvane::web::auth
