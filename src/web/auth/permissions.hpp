// Roles, section permissions and database access rules.
//
// Every view decides for itself, from the session written at sign-in, whether
// the signed-in user may act: first the section (one of the nine
// PERMISSION_SECTIONS), then each database it touches. Administrators pass
// every test; an ordinary user passes what the permissions document of the
// session grants. The decisions are pure functions over a SessionIdentity so
// that they can be tested as tables; the Request overloads read the session.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace quorvane::web {
class Request;
class Session;
}  // namespace quorvane::web

namespace quorvane::web::auth {

struct PermissionSection {
  std::string_view key;
  std::string_view label;
};

// The nine sections, in the order they are listed wherever permissions are
// edited or shown.
inline constexpr std::array<PermissionSection, 9> PERMISSION_SECTIONS = {{
    {"can_dashboard", "Dashboard"},
    {"can_backup_restore", "Backup / restore"},
    {"can_history", "History"},
    {"can_reports", "Reports"},
    {"can_charts", "Charts"},
    {"can_connections", "Connections"},
    {"can_plans", "Backup plans"},
    {"can_settings", "Settings"},
    {"can_logs", "Logs"},
}};

// What the checks read of a session: the role stored at sign-in (absent when
// signed out) and the permissions document (null for administrators).
struct SessionIdentity {
  std::optional<std::string> user;
  std::optional<std::string> role;
  core::json permissions;  // object, or null when absent
};

// The role as text, "user" when absent or empty, trimmed and lower-cased.
std::string normalized_role(const std::optional<std::string>& value);
std::string normalized_role(const core::json& value);

// ---- Decisions on an identity ----

bool session_is_admin(const SessionIdentity& identity);
// True for an administrator; otherwise the document's flag for `permission_key`
// (only a JSON true grants). Unknown keys are refused to ordinary users.
bool can_access_section(const SessionIdentity& identity, std::string_view permission_key);
// nullopt (no restriction) for administrators and for an absent or empty
// list; otherwise the stored entries unchanged.
std::optional<core::json> get_user_allowed_databases(const SessionIdentity& identity);
// May the identity work on `db_name` (on server `server_id` when given)?
// An `allowed_databases` value that is not a list grants nothing. A
// server-qualified entry ("<id>:<name>", appdb/database_rights.hpp) grants
// its name on its own server only; a plain entry, its whole text on every
// server the identity may use.
bool can_access_database(const SessionIdentity& identity, std::string_view db_name,
                         std::optional<std::int64_t> server_id);
// Whether the identity is limited to some servers or databases: not an
// administrator, with a non-empty allowed_servers or allowed_databases (a
// value that is not a list limits too).
bool is_limited_to_some_databases(const SessionIdentity& identity);

// What a user limited to some servers or databases may see or stop of the
// work of others. An administrator and a user without such limits see every
// item (their section rights decide); a limited user sees an item only when
// it names its server and every database it names passes
// can_access_database on that server. An item that names no server (older
// rows, folders without a server) is shown to a limited user only when it is
// their own.

// A database on a server (nullopt: no server known).
bool can_see_database_item(const SessionIdentity& identity, std::string_view db_name,
                           std::optional<std::int64_t> server_id);
// A whole server (every database on it).
bool can_see_server_item(const SessionIdentity& identity, std::optional<std::int64_t> server_id);
// A job record: its starting user (started_by) is the identity's user, or
// every entry of its scope ({"server_id", "databases"}; no databases: the
// whole server) passes the rules above. An empty scope passes for nobody
// but the starting user, administrators and users without limits.
bool can_access_job(const SessionIdentity& identity, const core::json& record);

// ---- Rights on the server a request resolved ----
//
// A request that reads or writes a server's databases or backups resolves its
// server once (the one it names, else the stored active one) and checks the
// right on that server. Without a resolved server nothing names the server
// the work would reach, so only a user whose rights are not narrowed passes.

// can_access_database on `server`, strictly: a limited user never passes
// without a server.
bool can_access_database_on(const SessionIdentity& identity, std::string_view db_name,
                            std::optional<std::int64_t> server_id);
// Work on a whole server (its roles, every database on it): an
// administrator, or a user with the section "can_backup_restore" whose
// databases are not narrowed and whose server list (if any) holds `server_id`.
bool can_access_whole_server(const SessionIdentity& identity, std::optional<std::int64_t> server_id);
// Whether the identity's lists reach `server_id` at all: the server is on a
// non-empty allowed_servers list (or there is none) and a narrowed
// allowed_databases list names a database on it (a qualified entry of that
// server, or a plain name). Lists of servers show a limited user only these. Sections are the
// caller's test.
bool can_reach_server(const SessionIdentity& identity, std::int64_t server_id);
// The server that owns backups kept at a repository's top (made by earlier
// runs that named no server): none, since the server they were made of is not
// recorded; a right narrowed to servers or databases does not reach them.
std::optional<std::int64_t> repository_top_owner();

// ---- The same on a request's session ----

SessionIdentity session_identity(const Session& session);
bool session_is_admin(const Request& request);
bool can_access_section(const Request& request, std::string_view permission_key);
std::optional<core::json> get_user_allowed_databases(const Request& request);
bool can_access_database(const Request& request, std::string_view db_name,
                         std::optional<std::int64_t> server_id = std::nullopt);
bool is_limited_to_some_databases(const Request& request);
bool can_access_database_on(const Request& request, std::string_view db_name, std::optional<std::int64_t> server_id);
bool can_access_whole_server(const Request& request, std::optional<std::int64_t> server_id);
bool can_reach_server(const Request& request, std::int64_t server_id);
// Like session_is_admin, but a session that does not say "admin" asks the
// users table for the stored role of the session's user (by name). False on
// any database failure, silently.
bool effective_session_is_admin(const Request& request);

// ---- Stored documents ----

// The stored permissions document of `username` (an empty object when there
// is none, when the column or table is missing, and on failure, which logs
// the warning "load_user_permissions: ...").
core::json load_user_permissions(const std::string& username);

}  // namespace quorvane::web::auth
