// User administration API: block, role and permissions of other accounts.
#include <algorithm>
#include <exception>
#include <functional>

#include "appdb/database_rights.hpp"
#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "core/json_read.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/audit_log.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/permissions.hpp"
#include "web/http.hpp"
#include "web/session.hpp"

namespace quorvane::web::auth {

namespace {

bool caller_is_admin(const Request& request) {
  return request.session().contains("user") && request.session().get_string("role") == "admin";
}

std::string session_user(const Request& request) { return request.session().get_string("user").value_or(""); }

// Digits only (no sign, no blanks).
bool digit_text(const core::json& v) { return v.is_string() && core::is_ascii_digits(v.get<std::string>()); }

core::json digits_to_int(const std::string& text) {
  const auto value = core::parse_python_int(text);
  if (value) return *value;
  return text;  // too large for 64 bits: kept as the text it was
}

// A parsed JSON value that is not an array still becomes a list: nothing
// for null, the value itself as the one entry otherwise.
core::json as_list(core::json parsed) {
  if (parsed.is_array()) return parsed;
  if (parsed.is_null()) return core::json::array();
  return core::json::array({std::move(parsed)});
}

// A list sent as JSON text; a text that nests too deep is refused
// (InvalidValueError), one that is not JSON is read as a comma list.
std::optional<core::json> read_list_text(const std::string& text) {
  if (core::json_nesting_exceeds(text)) throw core::InvalidValueError("allowed list nested too deep");
  return core::read_json(text);
}

core::json databases_list(const core::json& v) {
  if (v.is_string()) {
    const std::string text = v.get<std::string>();
    if (auto parsed = read_list_text(text)) return as_list(std::move(*parsed));
    core::json out = core::json::array();
    for (const auto& item : core::split(text, ",")) {
      std::string name = core::trim(item);
      if (!name.empty()) out.push_back(name);
    }
    // Text made only of commas and blanks names no database: it stays a
    // blank entry, refused as one, never the empty list that grants every
    // database.
    if (out.empty() && !text.empty()) out.push_back("");
    return out;
  }
  if (v.is_array()) return v;
  return core::json::array();
}

core::json servers_list(const core::json& v) {
  if (v.is_string()) {
    const std::string text = v.get<std::string>();
    if (auto parsed = read_list_text(text)) return as_list(std::move(*parsed));
    core::json out = core::json::array();
    for (const auto& item : core::split(text, ",")) {
      const std::string id = core::trim(item);
      if (core::is_ascii_digits(id)) out.push_back(digits_to_int(id));
    }
    return out;
  }
  if (v.is_array()) {
    core::json out = core::json::array();
    for (const auto& entry : v) out.push_back(digit_text(entry) ? digits_to_int(entry.get<std::string>()) : entry);
    return out;
  }
  return core::json::array();
}

// Whether a database list holds an entry that names no database: blank
// text, or a server id and a colon before nothing but blanks. Such an entry
// grants nothing, and a form that shows the list drops it.
bool holds_blank_database(const nlohmann::ordered_json& doc) {
  const auto it = doc.find("allowed_databases");
  if (it == doc.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [](const nlohmann::ordered_json& e) {
    if (!e.is_string()) return false;
    return appdb::names_no_database(appdb::read_database_right(e.get_ref<const std::string&>()));
  });
}

struct Prologue {
  std::optional<Response> refusal;
  core::json data;
  std::int64_t user_id = 0;
};

// Access rule, request data and the user id; `zero_message` refuses id 0.
Prologue prologue(Request& request, const char* zero_message, const std::function<std::optional<Response>(const core::json&)>& before_id = {}) {
  Prologue p;
  if (!caller_is_admin(request)) {
    p.refusal = json_error("Brak uprawnień", 403);
    return p;
  }
  p.data = detail::request_data(request);
  if (before_id) {
    if (auto r = before_id(p.data)) {
      p.refusal = std::move(r);
      return p;
    }
  }
  const auto id = detail::parse_user_id(p.data.value("user_id", core::json(nullptr)));
  if (!id) {
    p.refusal = json_error("Nieprawidłowy user_id", 400);
    return p;
  }
  if (*id == 0) {
    p.refusal = json_error(zero_message, 400);
    return p;
  }
  p.user_id = *id;
  return p;
}

}  // namespace

namespace detail {

bool permission_flag(const core::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() == 1.0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return s == "on" || s == "true" || s == "1" || s == "yes";
  }
  return false;
}

nlohmann::ordered_json build_permissions_document(const core::json& data) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& section : PERMISSION_SECTIONS) {
    auto it = data.find(section.key);
    doc[std::string(section.key)] = it != data.end() && permission_flag(*it);
  }
  if (auto it = data.find("allowed_databases"); it != data.end() && !it->is_null())
    doc["allowed_databases"] = nlohmann::ordered_json(databases_list(*it));
  if (auto it = data.find("allowed_servers"); it != data.end() && !it->is_null())
    doc["allowed_servers"] = nlohmann::ordered_json(servers_list(*it));
  return doc;
}

void keep_unchanged_lists(nlohmann::ordered_json& doc, const core::json& data, const std::optional<std::string>& stored) {
  if (!stored) return;
  std::optional<core::json> before;
  for (const char* key : {"allowed_servers", "allowed_databases"}) {
    const auto flag = data.find(std::string("keep_") + key);
    if (flag == data.end() || !permission_flag(*flag)) continue;
    if (!before) {
      before = core::read_json(*stored).value_or(core::json::object());
      if (!before->is_object()) before = core::json::object();
    }
    if (const auto it = before->find(key); it != before->end()) doc[key] = nlohmann::ordered_json(*it);
  }
}

}  // namespace detail

Response api_toggle_block(Request& request) {
  auto p = prologue(request, "Nie można zablokować konta z config (najpierw zmień hasło \xE2\x80\x93 zapisze się w bazie)");
  if (p.refusal) return std::move(*p.refusal);
  const long long id = p.user_id;
  auto conn = appdb::app_db_lease();
  conn.begin();
  bool blocked = false;
  std::string username;
  try {
    // Under the administrators' lock, so that two administrators blocking
    // each other at once (here or on another console) cannot both pass.
    lock_administrators(conn);
    const auto row = conn.query("SELECT username, COALESCE(blocked, false) FROM users WHERE id=$1", id);
    if (row.empty()) return json_error("Użytkownik nie znaleziony", 404);
    username = row.at(0, 0).value_or("");
    if (username == session_user(request)) return json_error("Nie możesz zablokować własnego konta", 400);
    blocked = row.at(0, 1).value_or("f") != "t";
    if (blocked && is_last_unblocked_administrator(conn, id))
      return json_error("Nie można zablokować ostatniego niezablokowanego administratora.", 400);
    conn.query("UPDATE users SET blocked=$1 WHERE id=$2", blocked, id);
    conn.commit();
  } catch (const appdb::PgError& e) {
    if (e.sqlstate().rfind("42", 0) != 0) throw;
    conn.rollback();
    return json_error("Kolumna blocked nie istnieje w tabeli users", 500);
  }
  conn.close();
  if (blocked) end_all_sessions(username);
  log_audit(request, session_user(request), "user_block",
            std::string(blocked ? "Zablokowano" : "Odblokowano") + " użytkownika: " + username, true);
  return json_response({{"blocked", blocked}, {"ok", true}});
}

Response api_change_role(Request& request) {
  std::string role;
  auto p = prologue(request, "Roli konta z config nie można zmienić tutaj", [&](const core::json& data) -> std::optional<Response> {
    const core::json value = data.value("role", core::json(nullptr));
    if (!value.is_null() && !value.is_string()) throw core::RuntimeFailure("api_change_role: role is not a text");
    role = value.is_string() ? core::unicode_lower(core::trim(value.get<std::string>())) : "";
    if (role != "admin" && role != "user") return json_error("Nieprawidłowa rola (admin lub user)", 400);
    return std::nullopt;
  });
  if (p.refusal) return std::move(*p.refusal);
  const long long id = p.user_id;
  auto conn = appdb::app_db_lease();
  conn.begin();
  // The last unblocked administrator keeps the role. The administrators' lock
  // comes first, so that two demotions, or a demotion and a block, at once
  // (here or on another console) are decided one after the other.
  if (role != "admin") lock_administrators(conn);
  const auto row = conn.query("SELECT username FROM users WHERE id=$1", id);
  if (row.empty()) return json_error("Użytkownik nie znaleziony", 404);
  const std::string username = row.at(0, 0).value_or("");
  if (username == session_user(request)) return json_error("Nie możesz zmienić własnej roli", 400);
  if (role != "admin" && is_last_unblocked_administrator(conn, id))
    return json_error("Nie można odebrać roli ostatniemu administratorowi.", 400);
  conn.query("UPDATE users SET role=$1 WHERE id=$2", role, id);
  conn.commit();
  conn.close();
  end_all_sessions(username);
  log_audit(request, session_user(request), "role_change", "User " + username + " role changed to: " + role, true);
  return json_response({{"ok", true}});
}

Response api_update_permissions(Request& request) {
  auto p = prologue(request, "Uprawnienia dla admina z config nie są edytowalne");
  if (p.refusal) return std::move(*p.refusal);
  nlohmann::ordered_json built;
  try {
    built = detail::build_permissions_document(p.data);
  } catch (const core::InvalidValueError&) {
    // A list sent as JSON text nested past the reader's limit.
    return json_error("Nieprawidłowe dane uprawnień", 400);
  }
  if (holds_blank_database(built))
    return json_error("Pusty wpis na liście baz danych: każdy wpis to nazwa bazy albo id serwera, dwukropek i nazwa "
                      "bazy (3:sales). Nic nie zapisano.",
                      400);
  const long long id = p.user_id;
  auto conn = appdb::app_db_lease();
  conn.begin();
  std::string username;
  std::string document;
  try {
    const auto row = conn.query("SELECT username, permissions FROM users WHERE id=$1 FOR UPDATE", id);
    // An id without a row is refused like in the other two views.
    if (row.empty()) return json_error("Użytkownik nie znaleziony", 404);
    username = row.at(0, 0).value_or("");
    try {
      detail::keep_unchanged_lists(built, p.data, row.at(0, 1));
      document = python_json_dump(built, true);
    } catch (const core::InvalidValueError&) {
      return json_error("Nieprawidłowe dane uprawnień", 400);
    }
    conn.query("UPDATE users SET permissions=$1 WHERE id=$2", document, id);
    conn.commit();
  } catch (const appdb::PgError& e) {
    if (e.sqlstate().rfind("42", 0) != 0) throw;
    conn.rollback();
    return json_error("Kolumna permissions nie istnieje", 500);
  }
  conn.close();
  // The account keeps its sessions; their next request reads the new document.
  session_store().forget_user(username);
  log_audit(request, session_user(request), "permission_change",
            "Permissions changed for user: " + username + ", permissions: " + document, true);
  return json_response({{"ok", true}});
}

}  // namespace quorvane::web::auth
