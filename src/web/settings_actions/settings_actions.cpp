/*
 * Runs the settings page's live tests of a database server, Gotify, a webhook, e-mail and a backup
 * repository, and also deletes a server, shows the backup key and previews a backup name. Each
 * handler checks access first and returns the refusal as it stands. The tests then gather the
 * typed values, fill gaps from stored settings, call the matching adapter or delivery function and
 * turn its result into a status and message answer. A stored Gotify token or repository password
 * is filled in only when the typed target is the stored one. The Gotify, webhook and e-mail tests
 * must also obtain a peer pass before they send. The router reaches the handlers by the view names
 * bound at the end.
 */
#include "web/settings_actions/settings_actions.hpp"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "appdb/pool.hpp"
#include "appdb/runtime_settings.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/factory.hpp"
#include "notify/code_point_cut.hpp"
#include "notify/http_post.hpp"
#include "notify/smtp_test_params.hpp"
#include "notify/test_delivery.hpp"
#include "notify/webhook_alerts.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include <date/tz.h>
#include <cstdlib>
#include "archive/backup_naming.hpp"
#include "pipelines/run_context.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_s3.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_records.hpp"
#include "core/peer_gate.hpp"
#include "web/archive_key_answer.hpp"
#include "web/peer_answer.hpp"
#include "web/auth/access_guard.hpp"
#include "web/settings/settings_routes.hpp"
#include "web/auth/audit_log.hpp"
#include "web/auth/permissions.hpp"
#include "web/session.hpp"

namespace quorvane::web::settings_actions {

namespace {

// The default status is 200, so a test that ran and failed can still answer 200 with "ERROR"
// inside; a caller has to read the status field, not just the HTTP code.
Response test_answer(bool ok, const std::string& message, int status = 200) {
  return json_response({{"status", ok ? "OK" : "ERROR"}, {"message", message}}, status);
}

// The access answers of the JSON tests: 401 without a login, 403 without
// the settings section.
std::optional<Response> require_settings_json(Request& request) {
  if (!auth::is_signed_in(request)) return test_answer(false, "Brak autoryzacji", 401);
  if (!auth::can_access_section(request, "can_settings")) return test_answer(false, "Brak uprawnień", 403);
  // An empty optional means "go on"; a handler returns the held response otherwise.
  return std::nullopt;
}

// The request's values: a non-empty JSON object body, else the form fields.
core::json request_values(const Request& request) {
  if (request.is_json()) {
    const auto body = request.json();
    // An empty object counts as no body, so a JSON post of {} falls through to the form fields.
    if (body && body->is_object() && !body->empty()) return *body;
  }
  core::json form = core::json::object();
  // Form posts are limited to these names while a JSON body passes whole, so a new Gotify or
  // webhook field must be added here to work from a form.
  for (const char* key : {"gotify_enabled", "gotify_url", "gotify_token", "gotify_priority", "alert_webhook_url",
                          "alert_webhook_format", "alert_webhook_enabled"})
    if (auto v = request.form(key)) form[key] = *v;
  // Fields not sent stay absent instead of becoming empty entries; from_form reads both as empty,
  // which makes the handlers fall back to the stored setting.
  return form;
}

// A request value as trimmed text; empty when absent, null or blank.
std::string from_form(const core::json& values, const std::string& key) {
  if (!values.is_object() || !values.contains(key)) return {};
  const auto& v = values.at(key);
  if (v.is_null()) return {};
  if (v.is_string()) return core::trim(v.get<std::string>());
  // JSON true becomes the text "true", one of the words the Gotify test accepts for its switch, so
  // JSON and form posts are judged by the same comparison.
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // A number keeps its JSON spelling: a priority of 5 becomes "5", the same text a form field
  // would give.
  if (v.is_number()) return v.dump();
  return core::trim(v.dump());
}

// Both the stored and the typed Gotify address pass through here before they are compared, so a
// trailing slash alone does not make them differ.
std::string without_trailing_slashes(std::string url) {
  // Trimming comes first, because a blank after the last slash would otherwise stop the loop below
  // at once.
  url = core::trim(url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// Tests the typed credentials alone: nothing is looked up among the stored servers, so a password
// left blank is tried as blank.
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
  // Taken untrimmed, since blanks can be part of a password.
  c.password = request.form_or("password");
  // Creating the adapter is inside the try as well, so an exception from either call becomes an
  // ERROR answer with status 200, like a refused connection.
  try {
    auto adapter = db_engines::get_adapter(engine, c);
    const auto [ok, message] = adapter->test_connection(false);
    if (ok) return test_answer(true, "✅ Połączenie z serwerem bazy danych działa poprawnie.");
    return test_answer(false, "❌ " + message);
  } catch (const std::exception& e) {
    return test_answer(false, std::string("❌ ") + e.what());
  }
}

// Answers with a page refusal or a redirect rather than JSON, unlike the tests around it.
Response delete_server(Request& request) {
  if (auto refused = auth::require_page_section(request, "can_settings")) return *refused;
  const std::int64_t id = request.view_arg_int("server_id");
  auto db = appdb::app_db_lease();
  // The id is bound as a parameter. An id with no row deletes nothing and still ends in the
  // redirect; an exception here leaves before the deletion is noted.
  db.exec("DELETE FROM db_servers WHERE id=$1", {static_cast<long long>(id)});
  // The lease is closed explicitly so that this handler is done with the connection before it
  // notes the deletion.
  db.close();
  settings_page::note_server_deleted(request, std::to_string(id));
  return redirect("/settings");
}

Response api_test_gotify(Request& request) {
  if (auto refused = require_settings_json(request)) return *refused;
  try {
    appdb::load_runtime_settings();
  } catch (const std::exception& e) {
    // A failed reload is only logged, because the test can still run on typed values or on the
    // settings already loaded.
    core::log_warning("api_test_gotify: load_runtime_settings: {}", e.what());
  }
  const core::json values = request_values(request);
  const std::string typed_enabled = from_form(values, "gotify_enabled");
  bool enabled = false;
  // A typed switch wins over the stored one in both directions: "0" or "no" turns the test off
  // even when Gotify is enabled in the settings.
  if (!typed_enabled.empty()) {
    const std::string l = core::unicode_lower(typed_enabled);
    enabled = l == "1" || l == "true" || l == "on" || l == "yes";
  } else {
    enabled = appdb::opt_bool("gotify_enabled", false);
  }
  const std::string typed_url = from_form(values, "gotify_url");
  std::string typed_token = from_form(values, "gotify_token");
  // The page's mask stands for the stored token, not for a typed one.
  if (typed_token == settings_page::kSecretMask) typed_token.clear();
  // With Gotify off, a test still runs if both address and token were typed, which allows trying
  // them before saving. The masked token was cleared above and so does not count as typed.
  if (!enabled && (typed_url.empty() || typed_token.empty()))
    return test_answer(false, "Powiadomienia Gotify są wyłączone. Włącz je i zapisz ustawienia.", 400);

  const std::string stored_url = without_trailing_slashes(appdb::opt("gotify_url").value_or(""));
  const std::string url = typed_url.empty() ? stored_url : without_trailing_slashes(typed_url);
  std::string token = typed_token;
  // The stored token goes only to the stored server.
  if (token.empty() && url == stored_url) token = core::trim(appdb::opt("gotify_token").value_or(""));
  // The typed priority comes first, then the stored one; if both are empty, the empty text goes on
  // to gotify_test_priority, which has to choose the number.
  std::string priority_text = from_form(values, "gotify_priority");
  if (priority_text.empty()) priority_text = core::trim(appdb::opt("gotify_priority").value_or(""));
  // Also reached when a new address was typed without a token, since the stored token was not
  // filled in for it.
  if (url.empty() || token.empty())
    return test_answer(false, "Uzupełnij URL serwera Gotify i token aplikacji, następnie zapisz.", 400);

  // Entered only after the input checks, so incomplete input never gets this far. The pass is a
  // local of the whole function and therefore lives until after the delivery below.
  const core::PeerPass pass = core::enter_peer(notify::web_peer(url));
  if (!pass) return test_answer(false, peer_unanswered_text(request, kGotifyUnanswered), kPeerUnansweredStatus);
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
    // The server answered but did not accept the message: its own status goes into the text, while
    // this answer is 500.
    case notify::GotifyTestOutcome::refused: {
      const std::string text = "Gotify odpowiedź " + std::to_string(result.status) + ": " + result.body;
      core::log_warning("Gotify test: {}", text);
      return test_answer(false, text, 500);
    }
    case notify::GotifyTestOutcome::failed:
      core::log_warning("Gotify test: {}", result.details);
      return test_answer(false, "Połączenie: " + result.details, 500);
    // Leaves the switch for the return below it, which also catches an outcome that has no case
    // here.
    case notify::GotifyTestOutcome::no_http_client:
      break;
  }
  return test_answer(false, "Brak klienta HTTP — zainstaluj zależności aplikacji.", 500);
}

// Requires an administrator, not just the settings section that the tests ask for.
Response api_get_backup_key(Request& request) {
  if (auto refused = auth::require_json_admin(request)) return *refused;
  ArchiveKeyAnswer stored_key = archive_key_for(request);
  // The refusal is moved out of the optional, which is why stored_key is not const.
  if (stored_key.refusal) return std::move(*stored_key.refusal);
  const std::string key = stored_key.key;
  if (key.empty()) return json_error("Klucz nie jest ustawiony", 404);
  const std::string viewer = request.session().get_string("user").value_or("");
  // The log line and the audit entry name the viewer but must never hold the key itself.
  core::log_info("api_get_backup_key: klucz wyświetlony przez {}", viewer);
  // The audit entry comes before the answer, so an exception from it keeps the key from being
  // sent.
  auth::log_audit(request, viewer, "backup_key_view", std::string("Backup key viewed"), true);
  return json_response({{"ok", true}, {"key", key}});
}

Response api_test_webhook(Request& request) {
  if (auto refused = require_settings_json(request)) return *refused;
  const core::json values = request_values(request);
  std::string url = from_form(values, "alert_webhook_url");
  const std::string stored_url = core::trim(appdb::opt("alert_webhook_url").value_or(""));
  // The page's masked address stands for the stored one; a mask under
  // another host is no address to send to.
  if (url.empty() || url == settings_page::masked_webhook_url(stored_url)) url = stored_url;
  else if (url.find(settings_page::kSecretMask) != std::string::npos) url.clear();
  // Empty here means that nothing was typed or stored, or that a masked address did not match the
  // stored one.
  if (url.empty()) return test_answer(false, "Podaj URL webhooka.", 400);
  std::string format = from_form(values, "alert_webhook_format");
  if (format.empty()) format = core::trim(appdb::opt("alert_webhook_format").value_or(""));
  if (format.empty()) format = "generic";

  notify::WebhookAlert alert;
  alert.level = "info";
  alert.summary = "Quorvane – test webhook";
  alert.items = std::vector<core::json>{core::json("settings")};
  // The time is cut to microseconds, then split: whole seconds go through date::format, the rest
  // is added as a fraction.
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  std::string stamp = date::format("%Y-%m-%dT%H:%M:%S", std::chrono::floor<std::chrono::seconds>(now));
  const auto micros = (now - std::chrono::floor<std::chrono::seconds>(now)).count();
  // The fraction is padded to six digits and left out when it is zero: 1500 microseconds give
  // ".001500", while an exact second ends directly in "Z".
  if (micros != 0) stamp += fmt::format(".{:06d}", micros);
  alert.timestamp = stamp + "Z";

  notify::HttpPostRequest post;
  post.url = url;
  // The format name is wrapped as a JSON string because build_webhook_payload takes a JSON value
  // for it.
  post.body = notify::build_webhook_payload(core::json(format), alert).dump();
  post.time_limit = std::chrono::seconds(8);
  // As the alerts themselves: never posted beyond the address's origin.
  post.redirects = notify::RedirectPolicy::same_origin;
  const core::PeerPass pass = core::enter_peer(notify::web_peer(url));
  if (!pass) return test_answer(false, peer_unanswered_text(request, kWebhookUnanswered), kPeerUnansweredStatus);
  try {
    const auto answer = notify::http_post(post);
    // A 3xx status that comes back from http_post counts as a failure too. The reply is cut to 200
    // code points, so a long error page does not fill the message.
    if (answer.status >= 300)
      return test_answer(false,
                         "HTTP " + std::to_string(answer.status) + ": " + notify::first_code_points(answer.body, 200),
                         500);
  } catch (const std::exception& e) {
    return test_answer(false, "Połączenie: " + notify::first_code_points(e.what(), 300), 500);
  }
  const std::string lang = request.session().get_string("lang").value_or("pl");
  // value_or covers a session without a language; this check covers one that holds an empty text.
  // Both end in "pl".
  return test_answer(true, config::get_text(lang.empty() ? "pl" : lang, "Test webhook sent."));
}

Response test_email(Request& request) {
  // The login check is written out because this answer spells its status "error" in lower case,
  // where the shared helper would send "ERROR".
  if (!auth::is_signed_in(request))
    return json_response({{"status", "error"}, {"message", "Brak autoryzacji"}}, 401);
  if (!auth::can_access_section(request, "can_settings")) return test_answer(false, "Brak uprawnień", 403);
  try {
    // Stays empty for a request that is not JSON; the body and the form fields are both handed to
    // smtp_test_request_data, which merges them into one set of values.
    std::optional<core::json> body;
    if (request.is_json()) body = request.json();
    std::map<std::string, std::string> form;
    // Login and password are each accepted under two names, email_user or smtp_user and email_pass
    // or smtp_password.
    for (const char* key : {"smtp_server", "smtp_port", "email_from", "email_to", "email_user", "smtp_user",
                            "email_pass", "smtp_password"})
      if (auto v = request.form(key)) form[key] = *v;
    const auto p = notify::smtp_params_for_test(notify::smtp_test_request_data(body, form));
    appdb::log_debug("=== TEST E-MAIL ===");
    appdb::log_debug(fmt::format("SMTP Server: {}:{}", p.server, p.port));
    appdb::log_debug(fmt::format("From: {}, To: {}", p.sender, p.recipients));
    // The login is logged but the password is not; keep it out of these debug lines.
    appdb::log_debug(fmt::format("User: '{}'", p.login));
    // Logs and answers 400 with the same text. The checks below stop at the first missing value,
    // so the user is told of one at a time.
    auto refuse = [](const std::string& text) {
      core::log_error("{}", text);
      return test_answer(false, text, 400);
    };
    if (p.server.empty()) return refuse("❌ Brak serwera SMTP");
    if (p.sender.empty()) return refuse("❌ Brak adresu nadawcy (email_from) w ustawieniach");
    if (p.recipients.empty()) return refuse("❌ Brak adresu odbiorcy (email_to) w ustawieniach");
    if (p.login.empty()) return refuse("❌ Brak loginu SMTP (email_user) w ustawieniach i config");
    if (p.password.empty()) return refuse("❌ Brak hasła SMTP (email_pass) w ustawieniach i config");
    // Catches the literal text "Password:" in place of a password before any connection is made.
    if (p.password == "Password:") {
      const std::string text = "Hasło SMTP wygląda na niepoprawne (dosłownie 'Password:'). Sprawdź ustawienia.";
      core::log_error("{}", text);
      return test_answer(false, "❌ " + text + "\n\nWskazówka: Wpisz hasło ponownie w polu 'Hasło SMTP' i zapisz ustawienia.", 400);
    }
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // The stamp is in the server's local time zone, unlike the webhook test, which sends UTC.
    const std::string stamp = date::format("%Y-%m-%d %H:%M:%S", date::zoned_time{date::current_zone(), now});
    const core::PeerPass pass = core::enter_peer(notify::smtp_peer(p.server, static_cast<int>(p.port)));
    if (!pass) return test_answer(false, peer_unanswered_text(request, kMailServerUnanswered), kPeerUnansweredStatus);
    notify::SmtpTestDelivery d;
    d.host = p.server;
    d.port = static_cast<int>(p.port);
    d.timeout_seconds = 10;
    d.user = p.login;
    d.password = p.password;
    d.from = p.sender;
    d.to = p.recipients;
    d.subject = "[Test] Quorvane – Test wysyłki e-mail – " + stamp;
    // The mail repeats the settings that were used so the reader can check them, with the password
    // replaced by asterisks.
    d.body = "To jest testowy e-mail z systemu Quorvane.\n\nUstawienia SMTP:\n- Serwer: " + p.server +
             "\n- Port: " + std::to_string(p.port) + "\n- Nadawca: " + p.sender + "\n- Odbiorca: " + p.recipients +
             "\n- Login SMTP: " + p.login +
             "\n- Hasło: ***\n\nJeśli otrzymałeś ten e-mail, oznacza to, że konfiguracja SMTP działa poprawnie.\n\n"
             "---\nQuorvane – Panel kopii zapasowych baz danych\nWygenerowano: " + stamp + "\n";
    d.options.ca_file = core::trim(appdb::opt("smtp_ca_file").value_or(""));
    if (d.options.ca_file.empty()) {
      // The environment variable is read only when the setting is blank. getenv gives null for an
      // unset variable, and then ca_file stays empty.
      if (const char* env = std::getenv("QUORV_SMTP_CA_FILE")) d.options.ca_file = core::trim(env);
    }
    appdb::log_debug(fmt::format("Próba połączenia z SMTP {}:{}", p.server, p.port));
    const auto result = notify::smtp_test_delivery(d);
    // Each kind of failure gets its own hint: a rejected login points to the credentials, a
    // network error to the host and port.
    switch (result.failure) {
      case notify::SmtpTestFailure::none:
        core::log_info("✅ Testowy e-mail wysłany pomyślnie!");
        return test_answer(true, "✅ Testowy e-mail został wysłany do: " + p.recipients);
      case notify::SmtpTestFailure::authentication: {
        const std::string text = "Błąd autoryzacji SMTP: " + result.details;
        core::log_error("{}", text);
        return test_answer(false, "❌ " + text + "\nSprawdź login i hasło SMTP.", 500);
      }
      case notify::SmtpTestFailure::smtp: {
        const std::string text = "Błąd SMTP: " + result.details;
        core::log_error("{}", text);
        return test_answer(false, "❌ " + text, 500);
      }
      case notify::SmtpTestFailure::network: {
        const std::string text =
            "Nie można połączyć się z serwerem SMTP " + p.server + ":" + std::to_string(p.port) + ": " + result.details;
        core::log_error("{}", text);
        return test_answer(false, "❌ " + text + "\nSprawdź czy serwer SMTP jest dostępny i port jest poprawny.", 500);
      }
      case notify::SmtpTestFailure::unexpected:
        // Thrown so that the catch below logs and words it like any other unexpected error.
        throw core::RuntimeFailure(result.details);
    }
    // Reached only if the result holds a value that has no case above.
    throw core::RuntimeFailure("unknown SMTP test result");
  } catch (const std::exception& e) {
    core::log_error("Nieoczekiwany błąd w test_email: {}", e.what());
    return test_answer(false, std::string("❌ Błąd: ") + e.what() + "\nSzczegóły zapisane w logach.", 500);
  }
}

// Tests a repository from the form, whether new or already saved. A saved one sends its repo_id,
// which allows the password field to stay blank.
Response test_repo(Request& request) {
  if (auto refused = require_settings_json(request)) return *refused;
  std::string lang = request.session().get_string("lang").value_or("");
  if (lang.empty()) lang = config::get("DEFAULT_LANGUAGE");
  if (lang.empty()) lang = "en";
  std::string storage = core::unicode_lower(core::trim(request.form_or("storage_type")));
  if (storage.empty()) storage = "filesystem";
  const std::string path = core::trim(request.form_or("path"));
  const std::string username = core::trim(request.form_or("username"));
  std::string password = request.form_or("password");
  nlohmann::ordered_json raw;
  raw["endpoint"] = request.form_or("s3_endpoint");
  raw["bucket"] = request.form_or("s3_bucket");
  raw["prefix"] = request.form_or("s3_prefix");
  const std::string region = request.form_or("s3_region");
  raw["region"] = region.empty() ? "us-east-1" : region;
  const std::string style = request.form_or("s3_force_path_style");
  // An absent field, as a form sends for an unticked box, gives false.
  raw["force_path_style"] = style == "1" || style == "on" || style == "true";
  const std::string days = request.form_or("s3_object_lock_days");
  // A typed number of days is passed on as text, a blank one as the number 0, so parse_s3_config
  // has to accept both.
  raw["object_lock_days"] = days.empty() ? core::json(0) : core::json(days);
  const std::string mode = request.form_or("s3_object_lock_mode");
  raw["object_lock_mode"] = mode.empty() ? "GOVERNANCE" : mode;
  // Going through text turns the ordered_json into core::json. The result can be empty, so it is
  // checked before its fields are compared below.
  const auto cfg = repo::parse_s3_config(core::json::parse(raw.dump()));

  const std::string repo_id = core::trim(request.form_or("repo_id"));
  // Only plain digits count as an id: "12" is looked up, while "12a" or "-1" is treated as a
  // repository not yet saved.
  const bool digits = !repo_id.empty() && std::all_of(repo_id.begin(), repo_id.end(), [](char c) { return c >= '0' && c <= '9'; });
  // A password made only of blanks counts as not typed, and a typed one is never replaced by the
  // stored one.
  if (core::trim(password).empty() && digits) {
    // The stored secret goes only to its own target: the same user, and the
    // same SMB share or the same S3 endpoint and bucket.
    password.clear();
    const repo::RecordId id(repo_id);
    const auto stored = repo::get_repository_credentials(id);
    // A repository stored without a username never matches, so its password is not filled in.
    bool same_target = stored.username && *stored.username == username;
    if (same_target && storage == "s3") {
      const auto stored_cfg = repo::get_repository_s3_config(id);
      // Both sides must be S3 with equal endpoint and bucket. Prefix, region and lock settings may
      // differ, so changes to those can be tested without typing the secret again.
      same_target = repo::get_repository_storage_type(id) == "s3" && stored_cfg && cfg &&
                    stored_cfg->endpoint == cfg->endpoint && stored_cfg->bucket == cfg->bucket;
    } else if (same_target) {
      const auto stored_path = repo::get_repository_path(id);
      // Only the share is compared, so another folder on the same share still gets the stored
      // password.
      same_target = repo::get_repository_storage_type(id) != "s3" && stored_path &&
                    settings_page::smb_share_of(*stored_path) == settings_page::smb_share_of(path);
    }
    // Without a match the password stays empty and the test runs with that.
    if (same_target) password = stored.password.value_or("");
  }
  const auto [ok, message] = storage == "s3" ? repo::test_s3_access(cfg, username, password)
                                             : repo::test_repository_access(path, username, password, lang);
  // A failed test answers 200 as well; only the status field tells it apart.
  return test_answer(ok, message);
}

Response api_backup_name_preview(Request& request) {
  if (!auth::is_signed_in(request)) return json_error("Brak autoryzacji", 401);
  if (!auth::can_access_section(request, "can_settings")) return json_error("Brak uprawnień", 403);
  const std::string pattern = core::trim(request.arg_or("pattern"));
  std::string database = core::trim(request.arg_or("database"));
  // A sample name, so the preview shows something before a database is chosen.
  if (database.empty()) database = "shop";
  const std::string server_text = core::trim(request.arg_or("server_id"));
  std::optional<std::int64_t> server_id;
  std::optional<std::string> server_name;
  // Eighteen digits at most: 999999999999999999 still fits in 64 bits, so stoll cannot overflow.
  // The empty check is needed because all_of is true for an empty text. Other input leaves the id
  // unset instead of failing.
  if (!server_text.empty() && server_text.size() <= 18 &&
      std::all_of(server_text.begin(), server_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    server_id = std::stoll(server_text);
  // An id of 0 is not looked up, but it is still passed to build_backup_basename as the server id.
  if (server_id && *server_id != 0) server_name = repo::get_server_name(*server_id);
  const std::string base = archive::build_backup_basename(pattern, database, server_name, server_id);
  // The second part of the compression plan is the file extension, so the preview follows the
  // current compression settings.
  const std::string extension = pipelines::backup_compression_plan().second;
  // The pattern goes back in its normalized form, which may differ from what was typed.
  return json_response({{"ok", true}, {"preview", base + extension}, {"pattern", archive::normalize_pattern(pattern)}});
}

// Each view is bound under the name of its function, by plain function pointer, so handlers carry
// no object state and take all they need from the request and the settings.
void register_routes(Router& router) {
  router.set_view("test_server", &test_server);
  router.set_view("delete_server", &delete_server);
  router.set_view("api_test_gotify", &api_test_gotify);
  router.set_view("api_get_backup_key", &api_get_backup_key);
  router.set_view("backup_settings", &backup_settings);
  router.set_view("api_test_webhook", &api_test_webhook);
  router.set_view("test_email", &test_email);
  router.set_view("test_repo", &test_repo);
  router.set_view("upload_certificates", &upload_certificates);
  router.set_view("api_backup_name_preview", &api_backup_name_preview);
  router.set_view("restore_settings", &restore_settings);
  router.set_view("upload_report_branding", &upload_report_branding);
  router.set_view("api_pg_clients", &api_pg_clients);
  router.set_view("api_pg_tool_probe", &api_pg_tool_probe);
}

}  // namespace quorvane::web::settings_actions
