/*
 * Decides which sections, servers, databases and jobs a user may reach. session_identity gathers
 * user, role and permissions from the session; the checks on that identity let an admin through
 * first and then read the section flags and the lists allowed_servers and allowed_databases. An
 * absent, null or empty list narrows nothing, while a value that is not a list grants nothing. The
 * Request overloads build the identity and delegate. effective_session_is_admin and
 * load_user_permissions also query the users table.
 */
#include "web/auth/permissions.hpp"

#include <algorithm>
#include <exception>

#include "appdb/database_rights.hpp"
#include "appdb/default_server.hpp"
#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "web/auth/name_folding.hpp"
#include "web/http.hpp"
#include "web/session.hpp"

namespace quorvane::web::auth {

namespace {

// Folds three cases into nullptr: a document that is not an object, a missing key and a null
// value. The result points into the document, which has to outlive it.
const core::json* member(const core::json& document, std::string_view key) {
  if (!document.is_object()) return nullptr;
  auto it = document.find(key);
  if (it == document.end() || it->is_null()) return nullptr;
  return &*it;
}

// Numbers compare by value, so 4 and 4.0 both match id 4. The text "4" matches no id.
bool json_equals_id(const core::json& entry, std::int64_t id) {
  if (entry.is_number_integer()) return entry.get<std::int64_t>() == id;
  if (entry.is_number_unsigned()) return id >= 0 && entry.get<std::uint64_t>() == static_cast<std::uint64_t>(id);
  if (entry.is_number_float()) return entry.get<double>() == static_cast<double>(id);
  return false;
}

// A right's database name and a request's, as the server compares them: the
// same spelling, or (on a server that folds letter case) one that differs in
// case alone.
bool names_one_database(std::string_view right, std::string_view name, std::optional<std::int64_t> server_id) {
  if (right == name) return true;
  // The order keeps the possible server query last: "SHOP" against "shop" gets that far, "sales"
  // against "shop" stops at the comparison.
  return server_id && core::ascii_lower(right) == core::ascii_lower(name) && server_folds_database_names(*server_id);
}

// Whether one entry of allowed_databases grants `name`: on `server_id` its
// own qualified entry or a plain one (as that server compares names);
// without a server a plain entry of that exact name, or a qualified entry of
// any server naming it.
bool entry_grants(const core::json& e, std::string_view name, std::optional<std::int64_t> server_id) {
  if (!e.is_string()) return false;
  const appdb::DatabaseRightEntry entry = appdb::read_database_right(e.get_ref<const std::string&>());
  if (appdb::names_no_database(entry)) return false;
  if (!server_id) return entry.database == name;
  // An entry tied to another server is ruled out here, before its name could cause a query to this
  // one.
  if (entry.server_qualified && !appdb::names_server(entry, *server_id)) return false;
  return names_one_database(entry.database, name, server_id);
}

}  // namespace

// Roles are compared in this form, so " Admin " and "admin" are the same role.
std::string normalized_role(const std::optional<std::string>& value) {
  if (!value || value->empty()) return "user";
  return core::unicode_lower(core::trim(*value));
}

std::string normalized_role(const core::json& value) {
  if (value.is_string()) return normalized_role(std::optional<std::string>(value.get<std::string>()));
  // Values without content (null, false, zero, empty lists and objects)
  // count as absent.
  if (value.is_null() || (value.is_boolean() && !value.get<bool>()) || (value.is_number() && value.get<double>() == 0.0) ||
      ((value.is_array() || value.is_object()) && value.empty()))
    return "user";
  // Other values become their JSON text. A list holding "admin" keeps its brackets and quotes and
  // therefore never equals the admin role.
  return core::unicode_lower(core::trim(value.dump()));
}

bool session_is_admin(const SessionIdentity& identity) {
  return normalized_role(identity.role) == "admin";
}

bool can_access_section(const SessionIdentity& identity, std::string_view permission_key) {
  if (session_is_admin(identity)) return true;
  const core::json* flag = member(identity.permissions, permission_key);
  // Only a JSON true opens a section; the number 1 and the text "true" do not.
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

// Callers must tell two results apart: nothing means the databases are not narrowed, while an
// empty array means no database is granted.
std::optional<core::json> get_user_allowed_databases(const SessionIdentity& identity) {
  if (session_is_admin(identity)) return std::nullopt;
  const core::json* list = member(identity.permissions, "allowed_databases");
  if (list == nullptr) return std::nullopt;
  if (!list->is_array()) return core::json::array();  // not a list: nothing is granted
  if (list->empty()) return std::nullopt;
  return *list;
}

// Both lists must agree. With allowed_servers [4] and allowed_databases ["4:shop"], "shop" on
// server 4 is granted; on server 5 it is refused by the server list and by the qualified entry
// alike.
bool can_access_database(const SessionIdentity& identity, std::string_view db_name,
                         std::optional<std::int64_t> server_id) {
  if (session_is_admin(identity)) return true;
  if (!can_access_section(identity, "can_backup_restore")) return false;

  const core::json* d = member(identity.permissions, "allowed_databases");
  if (d != nullptr && !d->is_array()) return false;  // a malformed restriction grants nothing
  const core::json* s = member(identity.permissions, "allowed_servers");

  bool server_forbidden = false;
  // Without a server id the server list cannot be applied and is passed over here;
  // can_access_database_on is the variant that refuses a limited user in that case.
  if (server_id && s != nullptr) {
    if (!s->is_array())
      server_forbidden = true;  // unreadable server list: refuse rather than guess
    else if (!s->empty())
      server_forbidden = std::none_of(s->begin(), s->end(), [&](const core::json& e) { return json_equals_id(e, *server_id); });
  }

  // With no database list, the server list alone decides.
  if (d == nullptr || d->empty()) return !server_forbidden;
  const bool granted = std::any_of(d->begin(), d->end(), [&](const core::json& e) { return entry_grants(e, db_name, server_id); });
  return granted && !server_forbidden;
}

bool is_limited_to_some_databases(const SessionIdentity& identity) {
  if (session_is_admin(identity)) return false;
  for (const char* key : {"allowed_servers", "allowed_databases"}) {
    const core::json* list = member(identity.permissions, key);
    // A malformed value counts as a limit, so that such a user goes on to the stricter checks
    // instead of being taken for unrestricted.
    if (list != nullptr && !(list->is_array() && list->empty())) return true;
  }
  return false;
}

bool can_see_database_item(const SessionIdentity& identity, std::string_view db_name,
                           std::optional<std::int64_t> server_id) {
  if (!is_limited_to_some_databases(identity)) return true;
  // A limited user is not shown an item whose server is unknown, since neither list could be
  // checked against it.
  return server_id.has_value() && can_access_database(identity, db_name, server_id);
}

// The empty name passed below is never compared with an entry: can_access_database is reached only
// when no database list narrows the user, and there it returns on the server list alone.
bool can_see_server_item(const SessionIdentity& identity, std::optional<std::int64_t> server_id) {
  if (!is_limited_to_some_databases(identity)) return true;
  // Every database of the server: only a user whose databases are not
  // narrowed, on a server of their list.
  return server_id.has_value() && !get_user_allowed_databases(identity) &&
         can_access_database(identity, "", server_id);
}

// Limited users reach a job they started themselves, or one whose whole scope they may see. For a
// scope of server 4 with "shop" and "crm", a right to "shop" alone is not enough.
bool can_access_job(const SessionIdentity& identity, const core::json& record) {
  if (!is_limited_to_some_databases(identity)) return true;
  if (!record.is_object()) return false;
  const core::json* by = member(record, "started_by");
  if (identity.user && !identity.user->empty() && by != nullptr && by->is_string() &&
      by->get_ref<const std::string&>() == *identity.user)
    return true;
  const core::json* scope = member(record, "scope");
  // The empty scope needs its own refusal, because all_of over an empty range is true.
  if (scope == nullptr || !scope->is_array() || scope->empty()) return false;
  return std::all_of(scope->begin(), scope->end(), [&](const core::json& entry) {
    const core::json* id = member(entry, "server_id");
    if (id == nullptr || !id->is_number_integer()) return false;
    const std::int64_t server = id->get<std::int64_t>();
    const core::json* names = member(entry, "databases");
    if (names == nullptr || !names->is_array()) return false;
    // An empty database list stands for the whole server and asks for the wider right; left to the
    // all_of below, it would pass for everyone.
    if (names->empty()) return can_see_server_item(identity, server);
    return std::all_of(names->begin(), names->end(), [&](const core::json& name) {
      return name.is_string() && can_see_database_item(identity, name.get_ref<const std::string&>(), server);
    });
  });
}

bool can_access_database_on(const SessionIdentity& identity, std::string_view db_name,
                            std::optional<std::int64_t> server_id) {
  // Closes the case in which can_access_database would answer on the name alone; users without
  // limits may still leave the server out.
  if (!server_id && is_limited_to_some_databases(identity)) return false;
  return can_access_database(identity, db_name, server_id);
}

bool can_access_whole_server(const SessionIdentity& identity, std::optional<std::int64_t> server_id) {
  if (session_is_admin(identity)) return true;
  // Checked here because can_see_server_item returns true for an unrestricted user without looking
  // at the section flag.
  if (!can_access_section(identity, "can_backup_restore")) return false;
  return can_see_server_item(identity, server_id);
}

// A weaker question than can_access_whole_server: it is enough that some right could apply on this
// server. With only "4:shop" in allowed_databases, server 4 is reachable and server 5 is not;
// adding a plain "crm" makes both reachable, unless allowed_servers excludes one. No section flag
// is checked, so this does not replace can_access_database.
bool can_reach_server(const SessionIdentity& identity, std::int64_t server_id) {
  if (!is_limited_to_some_databases(identity)) return true;
  const core::json* s = member(identity.permissions, "allowed_servers");
  if (s != nullptr) {
    if (!s->is_array()) return false;
    if (!s->empty() &&
        std::none_of(s->begin(), s->end(), [&](const core::json& e) { return json_equals_id(e, server_id); }))
      return false;
  }
  const core::json* d = member(identity.permissions, "allowed_databases");
  if (d == nullptr) return true;
  if (!d->is_array()) return false;
  if (d->empty()) return true;
  return std::any_of(d->begin(), d->end(), [&](const core::json& e) {
    if (!e.is_string()) return false;
    const appdb::DatabaseRightEntry entry = appdb::read_database_right(e.get_ref<const std::string&>());
    if (appdb::names_no_database(entry)) return false;
    // A plain name is on any server of the list.
    return !entry.server_qualified || appdb::names_server(entry, server_id);
  });
}

// A file at a repository's top names no server: which server's data it
// holds is not known (the active server it was made of may have changed
// since), so it is no server's in a right's terms and only a user whose
// rights are not narrowed reaches it.
std::optional<std::int64_t> repository_top_owner() { return std::nullopt; }

// ---- The same on a request's session ----

SessionIdentity session_identity(const Session& session) {
  // A missing role stays unset and later reads as "user". If the permissions are not an object,
  // member finds no flag in them, so each section check fails for a non-admin.
  SessionIdentity identity;
  if (session.contains("user")) {
    const core::json user = session.get("user");
    identity.user = user.is_string() ? user.get<std::string>() : user.dump();
  }
  const core::json role = session.get("role");
  if (!role.is_null()) identity.role = role.is_string() ? role.get<std::string>() : normalized_role(role);
  identity.permissions = session.get("permissions");
  return identity;
}

// This and the overloads below build a new identity on each call; code that checks many items can
// call session_identity once and use the identity versions.
bool session_is_admin(const Request& request) { return session_is_admin(session_identity(request.session())); }

bool can_access_section(const Request& request, std::string_view permission_key) {
  return can_access_section(session_identity(request.session()), permission_key);
}

std::optional<core::json> get_user_allowed_databases(const Request& request) {
  return get_user_allowed_databases(session_identity(request.session()));
}

bool can_access_database(const Request& request, std::string_view db_name, std::optional<std::int64_t> server_id) {
  return can_access_database(session_identity(request.session()), db_name, server_id);
}

bool is_limited_to_some_databases(const Request& request) {
  return is_limited_to_some_databases(session_identity(request.session()));
}

bool can_access_database_on(const Request& request, std::string_view db_name, std::optional<std::int64_t> server_id) {
  return can_access_database_on(session_identity(request.session()), db_name, server_id);
}

bool can_access_whole_server(const Request& request, std::optional<std::int64_t> server_id) {
  return can_access_whole_server(session_identity(request.session()), server_id);
}

bool can_reach_server(const Request& request, std::int64_t server_id) {
  return can_reach_server(session_identity(request.session()), server_id);
}

// ---- Stored documents ----

bool effective_session_is_admin(const Request& request) {
  // A session that already says admin is accepted without a query. The table is read only for the
  // others, so a role granted after sign-in takes effect here.
  if (session_is_admin(request)) return true;
  const auto user = request.session().get_string("user");
  if (!user || user->empty()) return false;
  try {
    auto conn = appdb::app_db_lease();
    const auto r = conn.query("SELECT role FROM users WHERE username=$1", *user);
    std::optional<std::string> role;
    if (!r.empty()) role = r.at(0, 0);
    // No row and a NULL role both leave the value unset, which normalizes to "user".
    return normalized_role(role) == "admin";
  } catch (const std::exception&) {
    return false;
  }
}

// Does not pass standard exceptions on: a failed connection, query or parse gives an empty object,
// in which a non-admin has no section flag set.
core::json load_user_permissions(const std::string& username) {
  try {
    auto conn = appdb::app_db_lease();
    appdb::PgResult r;
    try {
      r = conn.query("SELECT permissions FROM users WHERE username=$1;", username);
    } catch (const appdb::PgError& e) {
      // SQLSTATE class 42 covers errors such as an undefined table or column. These count as
      // having no stored document and return without a warning; other database errors go to the
      // outer handler, which logs them.
      if (e.sqlstate().rfind("42", 0) == 0) return core::json::object();
      throw;
    }
    if (r.empty() || !r.at(0, 0)) return core::json::object();
    const std::string text = core::trim(*r.at(0, 0));
    // A blank text is not valid JSON, so it is treated like NULL before the parser could reject
    // it.
    if (text.empty()) return core::json::object();
    return core::read_json_or_throw(text, "permissions");
  } catch (const std::exception& e) {
    core::log_warning("load_user_permissions: {}", e.what());
    return core::json::object();
  }
}

}  // namespace quorvane::web::auth
