#include "web/settings_actions/settings_actions.hpp"

#include <exception>

#include "appdb/pool.hpp"
#include "appdb/runtime_settings.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/factory.hpp"
#include "notify/code_point_cut.hpp"
#include "notify/test_delivery.hpp"
#include "web/auth/access_guard.hpp"
#include "web/auth/audit_log.hpp"
#include "web/auth/permissions.hpp"
#include "web/session.hpp"

namespace quorvane::web::settings_actions {

namespace {

Response test_answer(bool ok, const std::string& message, int status = 200) {
  return json_response({{"status", ok ? "OK" : "ERROR"}, {"message", message}}, status);
}

// The access answers of the JSON tests: 401 without a login, 403 without
// the settings section.
std::optional<Response> require_settings_json(Request& request) {
  if (!auth::is_signed_in(request)) return test_answer(false, "Brak autoryzacji", 401);
  if (!auth::can_access_section(request, "can_settings")) return test_answer(false, "Brak uprawnień", 403);
  return std::nullopt;
}

// The request's values: a non-empty JSON object body, else the form fields.
core::json request_values(const Request& request) {
  if (request.is_json()) {
    const auto body = request.json();
    if (body && body->is_object() && !body->empty()) return *body;
  }
  core::json form = core::json::object();
  for (const char* key : {"gotify_enabled", "gotify_url", "gotify_token", "gotify_priority", "alert_webhook_url",
                          "alert_webhook_format", "alert_webhook_enabled"})
    if (auto v = request.form(key)) form[key] = *v;
  return form;
}

// A request value as trimmed text; empty when absent, null or blank.
std::string from_form(const core::json& values, const std::string& key) {
  if (!values.is_object() || !values.contains(key)) return {};
  const auto& v = values.at(key);
  if (v.is_null()) return {};
  if (v.is_string()) return core::trim(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return v.dump();
  return core::trim(v.dump());
}

std::string without_trailing_slashes(std::string url) {
  url = core::trim(url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

Response test_server(Request& request) {
  if (auto refused = require_settings_json(request)) return *refused;
  std::string engine = request.form_or("engine");
  if (engine.empty()) engine = "postgres";
  engine = core::unicode_lower(core::trim(engine));
  db_engines::ServerCredentials c;
  c.engine = engine;
  c.instance = core::trim(request.form_or("instance"));
  c.host = request.form_or("host");
  c.port = request.form_or("port");
  c.username = request.form_or("username");
  c.password = request.form_or("password");
  try {
    auto adapter = db_engines::get_adapter(engine, c);
    const auto [ok, message] = adapter->test_connection(false);
    if (ok) return test_answer(true, "✅ Połączenie z serwerem bazy danych działa poprawnie.");
    return test_answer(false, "❌ " + message);
  } catch (const std::exception& e) {
    return test_answer(false, std::string("❌ ") + e.what());
  }
}

Response delete_server(Request& request) {
  if (auto refused = auth::require_page_section(request, "can_settings")) return *refused;
  const std::int64_t id = request.view_arg_int("server_id");
  auto db = appdb::app_db_lease();
  db.exec("DELETE FROM db_servers WHERE id=$1", {static_cast<long long>(id)});
  db.close();
  return redirect("/settings");
}

Response api_test_gotify(Request& request) {
  if (auto refused = require_settings_json(request)) return *refused;
  try {
    appdb::load_runtime_settings();
  } catch (const std::exception& e) {
    core::log_warning("api_test_gotify: load_runtime_settings: {}", e.what());
  }
  const core::json values = request_values(request);
  const std::string typed_enabled = from_form(values, "gotify_enabled");
  bool enabled = false;
  if (!typed_enabled.empty()) {
    const std::string l = core::unicode_lower(typed_enabled);
    enabled = l == "1" || l == "true" || l == "on" || l == "yes";
  } else {
    enabled = appdb::opt_bool("gotify_enabled", false);
  }
  const std::string typed_url = from_form(values, "gotify_url");
  const std::string typed_token = from_form(values, "gotify_token");
  if (!enabled && (typed_url.empty() || typed_token.empty()))
    return test_answer(false, "Powiadomienia Gotify są wyłączone. Włącz je i zapisz ustawienia.", 400);

  const std::string stored_url = without_trailing_slashes(appdb::opt("gotify_url").value_or(""));
  const std::string url = typed_url.empty() ? stored_url : without_trailing_slashes(typed_url);
  std::string token = typed_token;
  // The stored token goes only to the stored server.
  if (token.empty() && url == stored_url) token = core::trim(appdb::opt("gotify_token").value_or(""));
  std::string priority_text = from_form(values, "gotify_priority");
  if (priority_text.empty()) priority_text = core::trim(appdb::opt("gotify_priority").value_or(""));
  if (url.empty() || token.empty())
    return test_answer(false, "Uzupełnij URL serwera Gotify i token aplikacji, następnie zapisz.", 400);

  notify::GotifyTestDelivery d;
  d.base_url = url;
  d.token = token;
  d.priority = notify::gotify_test_priority(priority_text);
  d.title = "Quorvane – Test";
  d.message = "Test powiadomienia z Ustawień.";
  d.timeout_seconds = 10;
  const auto result = notify::gotify_test_delivery(d);
  switch (result.outcome) {
    case notify::GotifyTestOutcome::delivered:
      return test_answer(true, "Powiadomienie testowe wysłane do Gotify.");
    case notify::GotifyTestOutcome::refused: {
      const std::string text = "Gotify odpowiedź " + std::to_string(result.status) + ": " + result.body;
      core::log_warning("Gotify test: {}", text);
      return test_answer(false, text, 500);
    }
    case notify::GotifyTestOutcome::failed:
      core::log_warning("Gotify test: {}", result.details);
      return test_answer(false, "Połączenie: " + result.details, 500);
    case notify::GotifyTestOutcome::no_http_client:
      break;
  }
  return test_answer(false, "Brak klienta HTTP — zainstaluj zależności aplikacji.", 500);
}

Response api_get_backup_key(Request& request) {
  if (auto refused = auth::require_json_admin(request)) return *refused;
  const std::string key = core::trim(appdb::backup_encryption_key());
  if (key.empty()) return json_error("Klucz nie jest ustawiony", 404);
  const std::string viewer = request.session().get_string("user").value_or("");
  core::log_info("api_get_backup_key: klucz wyświetlony przez {}", viewer);
  auth::log_audit(request, viewer, "backup_key_view", std::string("Backup key viewed"), true);
  return json_response({{"ok", true}, {"key", key}});
}

void register_routes(Router& router) {
  router.set_view("test_server", &test_server);
  router.set_view("delete_server", &delete_server);
  router.set_view("api_test_gotify", &api_test_gotify);
  router.set_view("api_get_backup_key", &api_get_backup_key);
  router.set_view("backup_settings", &backup_settings);
  router.set_view("restore_settings", &restore_settings);
}

}  // namespace quorvane::web::settings_actions
