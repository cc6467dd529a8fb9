// Account API: password and e-mail change, the current user, the interface
// language, the onboarding banner and the e-mail column.
#include <cmath>
#include <exception>

#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/audit_log.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/password_hash.hpp"
#include "web/auth/password_rules.hpp"
#include "web/http.hpp"
#include "web/session.hpp"

namespace quorvane::web::auth {

namespace {

// Null, false, 0, [] and {} count as no value. Callers use this to treat such a body or field as
// if it had not been sent.
bool json_is_empty_value(const core::json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return v.empty();
  return false;
}

// A field as text: strings as they are, other JSON values as their text.
std::string text_field(const core::json& data, const char* name) {
  // A missing field and an explicit null both give "", so callers need only one emptiness test. A
  // number such as 12 becomes "12".
  auto it = data.find(name);
  if (it == data.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

bool signed_in(const Request& request) { return request.session().contains("user"); }

// The role comes from the session, not from the users table, so a changed role takes effect here
// only once the account's old sessions are gone.
bool session_role_is_admin(const Request& request) { return request.session().get_string("role") == "admin"; }

}  // namespace

namespace detail {

// Gives the handlers one object to read, whether the client sent JSON or a form. A JSON body with
// content wins; an empty one such as {} falls through to the form fields. A body such as [1] is
// neither empty nor an object and throws.
core::json request_data(const Request& request) {
  if (request.is_json()) {
    if (auto body = request.json(); body && !json_is_empty_value(*body)) {
      if (!body->is_object()) throw core::RuntimeFailure("request body is not a JSON object");
      return *body;
    }
  }
  core::json fields = core::json::object();
  // First value of each form field.
  {
    // Only the names listed here are taken from a form, so a handler that reads a new form field
    // needs its name added. A field the form lacks stays out of the object, which keeps "not sent"
    // apart from "sent empty".
    for (const auto& name : {"user_id", "role", "new_password", "new_password_confirm", "username", "email",
                             "allowed_databases", "allowed_servers", "can_dashboard", "can_backup_restore",
                             "can_history", "can_reports", "can_charts", "can_connections", "can_plans",
                             "can_settings", "can_logs", "language"}) {
      if (auto v = request.form(name)) fields[name] = *v;
    }
  }
  return fields;
}

// Turns the loosely typed user_id of a request into a number. Null, booleans, arrays and objects
// give nothing, which the handlers answer with 400.
std::optional<std::int64_t> parse_user_id(const core::json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bound of 9.0e18 lies below the int64 maximum of about 9.22e18, so the cast below cannot
    // overflow. NaN and infinity are refused for the same reason. A value of 7.9 is cut to 7.
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value.is_string()) return core::parse_python_int(value.get<std::string>());
  return std::nullopt;
}

}  // namespace detail

// Validates the input first, then checks permission, writes the new hash, and finally replaces the
// sessions. An administrator may change another account's password, while other users may change
// only their own.
Response api_change_password(Request& request) {
  if (!signed_in(request)) return json_error("Brak autoryzacji", 401);
  const core::json data = detail::request_data(request);
  const auto user_id = detail::parse_user_id(data.value("user_id", core::json(nullptr)));
  if (!user_id) return json_error("Nieprawidłowy user_id", 400);
  // The trimmed text is what gets checked and hashed, so spaces around the password never become
  // part of it.
  const std::string password = core::trim(text_field(data, "new_password"));
  const std::string confirm = core::trim(text_field(data, "new_password_confirm"));
  if (password.empty()) return json_error("Hasło nie może być puste", 400);
  if (password != confirm) return json_error("Hasło i potwierdzenie hasła muszą być identyczne", 400);
  const auto verdict = validate_password_strength(password);
  if (!verdict.ok) return json_error("Słabe hasło: " + verdict.message, 400);

  const bool admin = session_role_is_admin(request);
  const std::string session_user = request.session().get_string("user").value_or("");
  // This compares only the name the client sent. The name belonging to user_id is compared again
  // below, because a client could send its own name together with another account's id.
  if (!admin && text_field(data, "username") != session_user) return json_error("Brak uprawnień", 403);

  std::string target;
  auto conn = appdb::app_db_lease();
  // Id 0 stands for the configuration administrator, who is found by name because the account may
  // have no row.
  if (*user_id == 0) {
    target = config::get("USERNAME");
    if (!admin && target != session_user) return json_error("Brak uprawnień", 403);
    const auto row = conn.query("SELECT id FROM users WHERE username=$1", target);
    // Without a row, add_user creates one with the role admin. From then on verify_user checks
    // this stored hash for that name and no longer the configured password.
    if (!row.empty()) conn.query("UPDATE users SET password_hash=$1 WHERE username=$2", hash_password(password), target);
    else add_user(target, password, "admin");
  } else {
    const auto row = conn.query("SELECT username FROM users WHERE id=$1", static_cast<long long>(*user_id));
    if (row.empty()) return json_error("Użytkownik nie znaleziony", 404);
    target = row.at(0, 0).value_or("");
    // The row's own name decides here: if user_id 7 belongs to someone else, a user without the
    // admin role gets 403 even when the username field was right.
    if (!admin && target != session_user) return json_error("Brak uprawnień", 403);
    conn.query("UPDATE users SET password_hash=$1 WHERE id=$2", hash_password(password), static_cast<long long>(*user_id));
  }
  conn.close();
  // Copies of the account's cookies stop working; the person who changed
  // their own password stays signed in on a new session.
  end_all_sessions(target);
  // The new session must be created after the old ones are ended, or it would be ended with them.
  // An administrator who changes another account's password keeps the current session.
  if (target == session_user) {
    try {
      request.session().set(kSessionIdKey, session_store().create(target));
    } catch (const std::exception& e) {
      // The password is already stored, so a failure to open the new session is logged and the
      // request still answers ok.
      core::log_error("Nowa sesja po zmianie hasła: {}", e.what());
    }
  }
  log_audit(request, session_user, "password_change", "Password changed for user: " + target, true);
  return json_response({{"ok", true}});
}

// Stores or clears an account's e-mail address. When the users table has no email column yet, it
// adds the column and repeats the update.
Response api_update_user_email(Request& request) {
  if (!signed_in(request)) return json_error("Brak autoryzacji", 401);
  const core::json data = detail::request_data(request);
  const auto user_id = detail::parse_user_id(data.value("user_id", core::json(nullptr)));
  if (!user_id) return json_error("Nieprawidłowy user_id", 400);
  std::optional<std::string> address;
  // A blank address leaves the optional unset, so the update writes no address instead of an empty
  // string.
  if (std::string e = core::trim(text_field(data, "email")); !e.empty()) address = std::move(e);
  const bool admin = session_role_is_admin(request);
  const std::string session_user = request.session().get_string("user").value_or("");
  if (!admin && text_field(data, "username") != session_user)
    return json_error("Możesz zmienić tylko własny adres e-mail", 403);
  // The configuration administrator's id 0 names no row to update by id.
  if (*user_id == 0) return json_error("E-mail konta z config nie jest edytowalny tutaj", 400);

  auto conn = appdb::app_db_lease();
  const long long id = *user_id;
  conn.begin();
  try {
    const auto row = conn.query("SELECT username FROM users WHERE id=$1", id);
    if (row.empty()) return json_error("Użytkownik nie znaleziony", 404);
    // The id's real owner is checked here, since the earlier test saw only the name sent by the
    // client.
    if (!admin && row.at(0, 0).value_or("") != session_user) return json_error("Brak uprawnień", 403);
    conn.query("UPDATE users SET email=$1 WHERE id=$2", address, id);
    conn.commit();
    return json_response({{"ok", true}});
  } catch (const appdb::PgError& e) {
    // Only SQLSTATE class 42 can mean a missing column (42703, for example). Other failures, such
    // as a lost connection, go to the caller.
    if (e.sqlstate().rfind("42", 0) != 0) throw;
    // PostgreSQL refuses further statements in a transaction after one has failed, so the rollback
    // must come before the ALTER TABLE below.
    conn.rollback();
    const std::string text = core::unicode_lower(e.what());
    auto has = [&](const char* part) { return text.find(part) != std::string::npos; };
    // Class 42 also covers other faults, such as a missing table (42P01), so the message text is
    // examined too. The server may word it in English or Polish, hence both sets of phrases,
    // matched in lower case.
    const bool column_missing = (has("column") && has("email") && has("does not exist")) ||
                                (has("kolumna") && has("email") && has("nie istnieje")) || has("column email");
    if (!column_missing) {
      core::log_error("api_update_user_email: ProgrammingError: {}", e.what());
      return json_error(std::string("Błąd SQL: ") + e.what(), 500);
    }
    try {
      core::log_info("api_update_user_email: dodawanie kolumny email do tabeli users");
      // The column is committed on its own: it stays even when the update
      // after it fails.
      conn.exec("ALTER TABLE users ADD COLUMN email VARCHAR(255)");
      conn.query("UPDATE users SET email=$1 WHERE id=$2", address, id);
      core::log_info("api_update_user_email: kolumna email dodana i zaktualizowana dla user_id={}", id);
      return json_response({{"ok", true}});
    } catch (const std::exception& e2) {
      core::log_error("api_update_user_email: błąd dodawania kolumny email: {}", e2.what());
      return json_error(std::string("Błąd dodawania kolumny email: ") + e2.what(), 500);
    }
  }
}

// Tries the ALTER TABLE without looking for the column first. A repeated call therefore fails in
// the database with an "already exists" message, which is answered as success.
Response api_ensure_email_column(Request& request) {
  if (!signed_in(request) || !session_role_is_admin(request)) return json_error("Brak uprawnień", 403);
  try {
    auto conn = appdb::app_db_lease();
    try {
      conn.exec("ALTER TABLE users ADD COLUMN email VARCHAR(255)");
      core::log_info("api_ensure_email_column: kolumna email dodana");
      return json_response({{"ok", true}, {"message", "Kolumna email została dodana"}});
    } catch (const appdb::PgError& e) {
      const std::string text = core::unicode_lower(e.what());
      for (const char* marker : {"already exists", "duplicate_column", "już istnieje", "istnieje"})
        if (text.find(marker) != std::string::npos)
          return json_response({{"ok", true}, {"message", "Kolumna email już istnieje"}});
      core::log_error("api_ensure_email_column: błąd: {}", e.what());
      return json_error(std::string("Błąd dodawania kolumny: ") + e.what(), 500);
    }
  } catch (const std::exception& e) {
    // Reached when no connection can be leased, for example, so the client still gets a JSON
    // error.
    core::log_error("api_ensure_email_column: wyjątek: {}", e.what());
    return json_error(std::string("Błąd: ") + e.what(), 500);
  }
}

// Starts from the session's values and lets the table's row replace them. If the table cannot be
// read, the answer still holds the name and the session's user id, with an empty e-mail.
Response api_me(Request& request) {
  if (!signed_in(request)) return json_error("Brak autoryzacji", 401);
  const auto& session = request.session();
  // If the session's user is not a text, its JSON form serves as the name.
  const std::string username = session.get_string("user").value_or(session.get("user").dump());
  core::json user_id = session.contains("user_id") ? session.get("user_id") : core::json(nullptr);
  std::string email;
  try {
    auto conn = appdb::app_db_lease();
    const auto row = conn.query("SELECT id, email FROM users WHERE username=$1", username);
    // An account without a row, such as the configuration administrator, keeps the session's user
    // id and gets an empty e-mail.
    if (!row.empty()) {
      user_id = row.at(0, 0) ? core::json(core::python_int(*row.at(0, 0))) : core::json(nullptr);
      email = core::trim(row.at(0, 1).value_or(""));
    }
  } catch (const std::exception&) {
    // The session's values stand.
  }
  return json_response({{"email", email}, {"user_id", user_id}, {"username", username}});
}

// Sets the language in the session first and then tries to save it in the account's row. The
// answer is ok even when the save fails, since the session already has the language.
Response api_set_language(Request& request) {
  if (!signed_in(request)) return json_error("Brak autoryzacji", 401);
  core::json body = request.get_json();
  if (json_is_empty_value(body)) body = core::json::object();
  if (!body.is_object()) throw core::RuntimeFailure("api_set_language: body is not a JSON object");
  core::json value = body.value("language", core::json(nullptr));
  if (json_is_empty_value(value)) value = "";
  if (!value.is_string()) throw core::RuntimeFailure("api_set_language: language is not a text");
  // Case and outer spaces do not matter: " PL " becomes "pl". Another code, such as "de", gives
  // the default language instead of an error.
  std::string language = core::unicode_lower(core::trim(value.get<std::string>()));
  if (language != "en" && language != "pl") language = config::DEFAULT_LANGUAGE;
  request.session().set("lang", language);

  try {
    auto conn = appdb::app_db_lease();
    conn.begin();
    try {
      // Without a user id (the configuration administrator) no row matches.
      const core::json id = request.session().get("user_id");
      std::optional<std::string> id_text;
      // An id that is not an integer leaves id_text unset, and the update then changes nothing.
      if (id.is_number_integer()) id_text = id.dump();
      conn.query("UPDATE users SET language=$1 WHERE id=$2", language, id_text);
      conn.commit();
    } catch (const appdb::PgError& e) {
      // A table that cannot run this statement, for example one without a language column, is
      // tolerated without a log entry. Other failures reach the outer handler, which logs a
      // warning.
      if (!is_programming_error(e)) throw;
      conn.rollback();
    }
  } catch (const std::exception& e) {
    core::log_warning("api_set_language: {}", e.what());
  }
  return json_response({{"language", language}, {"ok", true}});
}

Response api_dismiss_server_onboarding(Request& request) {
  if (!signed_in(request)) return json_error("Brak autoryzacji", 401);
  // The dismissal is kept in the session only; the users table is not touched.
  request.session().set("dismiss_server_onboarding", true);
  return json_response({{"ok", true}});
}

}  // namespace quorvane::web::auth
