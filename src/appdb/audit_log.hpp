// Audit log writer without a request.
//
// The one writer of the `audit_log` table: each entry goes through its own
// connection to the application database, and a failure is logged as a
// warning and swallowed, so no caller is ever disturbed by it. Background
// work (backups, restores, plan runs) writes here directly; the web layer's
// log_audit adds the request's address and formats structured details.
#pragma once

#include <optional>
#include <string>

namespace quorvane::appdb {

// ---- Functions ----

// One entry; `ip_address` nothing stores NULL. Never throws.
void log_audit(const std::optional<std::string>& user_name, const std::string& action_type,
               const std::string& details = {}, bool success = true,
               const std::optional<std::string>& ip_address = std::nullopt);

}  // namespace quorvane::appdb
