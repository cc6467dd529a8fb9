// Audit log writer.
//
// Security-relevant and operational events (sign-ins, account changes,
// backups, restores, downloads, deletions, setup unlocks) become rows of the
// `audit_log` table. log_audit is the table's only writer: it opens its own
// connection for each entry and never disturbs its caller — a failure is
// logged as a warning and swallowed.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/json.hpp"
#include "core/json_text.hpp"

namespace quorvane::web {
class Request;
}

namespace quorvane::web::auth {

// Free text, a JSON object (stored as its JSON text with non-ASCII letters
// as themselves, ", " and ": " separators), or nothing (the empty text). An
// ordered_json object keeps its members in the order they were set; a
// core::json object lists them by name.
using AuditDetails = std::variant<std::monostate, std::string, core::json, nlohmann::ordered_json>;

// One entry. `ip_address` nothing stores NULL (background threads).
void log_audit(const std::optional<std::string>& user_name, const std::string& action_type,
               const AuditDetails& details = {}, bool success = true,
               const std::optional<std::string>& ip_address = std::nullopt);

// One entry from a request thread: the address is the request's peer
// address unless `ip_address` is given.
void log_audit(const Request& request, const std::optional<std::string>& user_name,
               const std::string& action_type, const AuditDetails& details = {}, bool success = true,
               const std::optional<std::string>& ip_address = std::nullopt);

// The details text as stored.
std::string audit_details_text(const AuditDetails& details);

// The stored documents' JSON form lives in core (core/json_text.hpp); the
// name stays reachable here for the callers of this module.
using core::python_json_dump;

}  // namespace quorvane::web::auth
