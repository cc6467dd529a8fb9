// The application-settings form's endpoint, and the route registration of
// the settings page.
#include <exception>
#include <map>
#include <vector>

#include <date/tz.h>

#include "appdb/installation_key.hpp"
#include "appdb/key_history.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/settings.hpp"
#include "archive/backup_naming.hpp"
#include "archive/ozk_archive.hpp"
#include "core/log.hpp"
#include "config/translations.hpp"
#include "core/text.hpp"
#include "notify/smtp_test_params.hpp"
#include "notify/webhook_alerts.hpp"
#include "plans/app_timezone.hpp"
#include "web/auth/access_guard.hpp"
#include "web/auth/permissions.hpp"
#include "web/context.hpp"
#include "web/display.hpp"
#include "web/settings/settings_routes.hpp"

namespace quorvane::web::settings_page {

namespace {

// Each save in this file goes through here under the "app" category, one key at a time, so a
// refusal further down does not undo the keys already written.
void write(std::string_view key, const std::string& value) { appdb::set_setting("app", key, value); }

// A browser sends nothing for an unticked checkbox, so an absent value becomes "false". The match
// is exact: "ON" or "yes" also gives "false".
std::string flag(const std::optional<std::string>& v) {
  return v && (*v == "on" || *v == "true" || *v == "1") ? "true" : "false";
}

// Empty text is refused explicitly, since the loop alone would let it pass. A sign, a point or an
// inner space fails too, so "-3" and "1.5" are not digits.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Stores a new archive key; the key it replaces joins the key history first,
// so that archives written under it still open (with no key stored, the
// installation key was the one in force). True when a key was replaced.
bool replace_backup_key(const std::string& new_key) {
  const auto current = appdb::get_setting("app", "backup_encryption_key");
  // The fallback applies only when no setting exists at all. A stored blank value stays blank here
  // and does not turn into the installation key.
  const std::string replaced = current ? core::trim(*current) : core::trim(appdb::installation_key_text());
  // Typing the key already in force changes nothing: no history entry, no write and no notice.
  if (replaced == new_key) return false;
  // This has to come before the write. If it throws, the old key is still the stored one, whereas
  // the other order could leave archives whose key is recorded nowhere.
  appdb::remember_replaced_backup_key(replaced);
  write("backup_encryption_key", new_key);
  // A blank earlier key means there is no previous key to announce, although the new one has been
  // stored.
  return !replaced.empty();
}

// The part of a URL up to its path ("https://host:port"), lower-cased.
std::string origin_of(std::string_view url) {
  const std::string text = core::ascii_lower(core::trim(url));
  const auto scheme = text.find("://");
  // Without "://" the whole lower-cased text is compared, path included.
  if (scheme == std::string::npos) return text;
  auto end = text.find_first_of("/?#", scheme + 3);
  std::string authority = text.substr(scheme + 3, end == std::string::npos ? std::string::npos : end - scheme - 3);
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  return text.substr(0, scheme + 3) + authority;
}

// Letter case is ignored for the check only: the caller stores the value as it was typed.
bool is_cert_mode(const std::string& value) {
  const std::string mode = core::unicode_lower(value);
  return mode == "internal" || mode == "pem" || mode == "pfx";
}

// A missing setting and a blank one both come back as empty text, so callers need a single test
// for "nothing stored".
std::string stored(const char* key) { return core::trim(appdb::get_setting("app", key).value_or("")); }

// A typed value as a refusal quotes it: at most 64 characters.
std::string quoted(const std::string& typed) {
  std::string cut = typed.substr(0, 64);
  while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
  if (!cut.empty() && static_cast<unsigned char>(cut.back()) >= 0xC0) cut.pop_back();
  return cut.size() < typed.size() ? cut + "…" : cut;
}

// The values a save refused, each told with why, in the page's language.
struct Refusals {
  std::string lang;
  std::vector<std::string> texts;
  // The English text is the lookup key for the translation, and the values fill its {value}
  // placeholder. Changing the wording here means changing the translation's key as well.
  void add(const char* text, const config::TextArgs& values = {}) {
    texts.push_back(config::get_text(lang, text, values));
  }
};

}  // namespace

// The save compares the submitted address with this function's result, so the page and the save
// must both use it; otherwise an untouched field would look like an edit.
std::string masked_webhook_url(std::string_view url) {
  const std::string text(core::trim(url));
  if (text.empty()) return text;
  const auto scheme = text.find("://");
  // With no scheme it is unclear where the host ends, so nothing of the text is shown.
  if (scheme == std::string::npos) return kSecretMask;
  const auto end = text.find_first_of("/?#", scheme + 3);
  std::string authority = text.substr(scheme + 3, end == std::string::npos ? std::string::npos : end - scheme - 3);
  const auto at = authority.rfind('@');
  const std::string rest = end == std::string::npos ? std::string() : text.substr(end);
  // Only a bare host, with or without a closing "/", is returned unchanged. User information alone
  // is enough to go on to the masking, even when no path follows it.
  if (at == std::string::npos && (rest.empty() || rest == "/")) return text;
  if (at != std::string::npos) authority = authority.substr(at + 1);
  return text.substr(0, scheme + 3) + authority + "/" + kSecretMask;
}

Response settings_update(Request& request) {
  // The permission check comes before any form field is read or stored.
  if (auto refused = auth::require_page_section(request, "can_settings")) return *refused;
  Refusals refusals{page_language(request), {}};

  // These fields share one rule: trimmed, and stored only when not blank, so an empty box keeps
  // the saved value. Fields with a default, a secret or a format of their own are handled
  // separately below.
  static const char* kPlainFields[] = {
      "active_repository_id", "pg_bin", "seven_zip", "pg_dumpall_path", "active_db_server_id",
      "ozk_compression_level", "ozk_compression_workers", "smtp_server", "smtp_port", "email_from", "email_to",
      "email_user", "waitress_host", "waitress_port", "waitress_threads", "proxy_port", "cert_mode",
      "tls_server_name", "report_header_text"};
  // The stored SMTP password stays with its host, port and login: a change
  // of them without the password typed again is not stored.
  const std::string email_pass = core::trim(request.form_or("email_pass"));
  bool keep_smtp_endpoint = false;
  if (email_pass.empty()) {
    try {
      appdb::load_runtime_settings();  // the stored endpoint as it is now
    } catch (const std::exception& e) {
      core::log_warning("settings_update: load_runtime_settings: {}", e.what());
    }
    // Blank becomes "no value" here because the loop below does not store blanks; the check must
    // judge the endpoint that would really result from the save.
    const auto typed_or_saved = [&](const char* field) {
      const std::string typed = core::trim(request.form_or(field));
      return typed.empty() ? std::optional<std::string>() : std::optional<std::string>(typed);
    };
    const auto server = typed_or_saved("smtp_server");
    const auto port = typed_or_saved("smtp_port");
    const auto login = typed_or_saved("email_user");
    const notify::SmtpTestParams now = notify::smtp_params_for_test(core::json::object());
    // With no password in force there is nothing to protect, so the endpoint may change freely.
    if ((server || port || login) && !now.password.empty()) {
      // A blank port means the current one. A typed port that is not a number leaves this empty,
      // and the test below then holds the endpoint back before the value is dereferenced.
      const auto port_number = port ? core::parse_python_int(*port) : std::optional<std::int64_t>(now.port);
      // Untyped parts are filled from the current settings, so changing only the host is checked
      // as new host, old port and old login.
      keep_smtp_endpoint = !port_number || !notify::stored_smtp_password_follows(server.value_or(now.server),
                                                                                 static_cast<long>(*port_number),
                                                                                 login.value_or(now.login));
    }
  }
  for (const char* field : kPlainFields) {
    const std::string_view name(field);
    // All three are held back together even if one alone changed, so the stored password never
    // ends up beside a half-changed endpoint.
    if (keep_smtp_endpoint && (name == "smtp_server" || name == "smtp_port" || name == "email_user")) continue;
    const std::string value = core::trim(request.form_or(field));
    if (name == "cert_mode" && !value.empty() && !is_cert_mode(value)) {
      core::log_warning("settings_update: unknown cert_mode {} — ignored", core::python_repr(value));
      refusals.add("The certificate mode “{value}” was not saved: it must be internal, pem or pfx.",
                   {{"value", quoted(value)}});
      continue;
    }
    if (!value.empty()) write(field, value);
  }
  // The archive format is not read from the form; each save sets it to this value.
  write("archive_format", "ozk");
  const std::string pattern = core::trim(request.form_or("backup_filename_pattern"));
  // Unlike the plain fields, a blank pattern is not ignored: it restores the default one.
  write("backup_filename_pattern", pattern.empty() ? std::string(archive::DEFAULT_PATTERN) : pattern);

  // The stored Gotify token goes only to the stored server.
  const std::string gotify_url = core::trim(request.form_or("gotify_url"));
  const std::string gotify_token = core::trim(request.form_or("gotify_token"));
  // The mask coming back from the page means the token was left alone. Without this test the mask
  // itself would be stored as the token.
  const bool new_token = !gotify_token.empty() && gotify_token != kSecretMask;
  if (!gotify_url.empty()) {
    // Only the origin matters: another path on the same server is accepted without retyping the
    // token. With a new token typed, or none stored, any server is accepted.
    if (!new_token && !stored("gotify_token").empty() && origin_of(gotify_url) != origin_of(stored("gotify_url")))
      refusals.add("The Gotify address “{value}” was not saved: the stored token goes only to the server it was given "
                   "for; type the token again for another server.",
                   {{"value", quoted(gotify_url)}});
    else
      write("gotify_url", gotify_url);
  }
  if (new_token) write("gotify_token", gotify_token);
  const std::string priority = core::trim(request.form_or("gotify_priority"));
  write("gotify_priority", priority.empty() ? "5" : priority);
  write("gotify_enabled", flag(request.form("gotify_enabled")));

  // The page shows the webhook's address masked: the masked text stands for
  // the stored address, and a mask under another host is not an address.
  const std::string webhook_url = core::trim(request.form_or("alert_webhook_url"));
  // Equal text means the field was not edited, so nothing is written and the full stored address
  // survives.
  if (!webhook_url.empty() && webhook_url != masked_webhook_url(stored("alert_webhook_url"))) {
    if (webhook_url.find(kSecretMask) != std::string::npos)
      refusals.add("The webhook address was not saved: a masked address stands only for the stored one on its own "
                   "host; type the whole address.");
    else
      write("alert_webhook_url", webhook_url);
  }
  write("alert_webhook_enabled", flag(request.form("alert_webhook_enabled")));
  const auto format = request.form("alert_webhook_format");
  write("alert_webhook_format", notify::normalize_webhook_format(format ? core::json(*format) : core::json(nullptr)));

  const std::string retention = core::trim(request.form_or("report_retention_days"));
  // A blank field keeps the stored retention without a notice; only text that is present and not
  // all digits is refused.
  if (all_digits(retention)) {
    write("report_retention_days", retention);
  } else if (!retention.empty()) {
    refusals.add("The report retention “{value}” was not saved: it must be a whole number of days.",
                 {{"value", quoted(retention)}});
  }
  const std::string drop_typed = core::trim(request.form_or("chart_anomaly_drop_percent"));
  // Out-of-range numbers are adjusted, not refused: "250" is stored as "99" and "0" as "1".
  if (const auto drop = clamp_drop_percent(drop_typed)) {
    write("chart_anomaly_drop_percent", *drop);
  } else if (!drop_typed.empty()) {
    refusals.add("The chart drop threshold “{value}” was not saved: it must be a whole number of percent.",
                 {{"value", quoted(drop_typed)}});
  }
  write("chart_anomaly_highlight", flag(request.form("chart_anomaly_highlight")));

  const bool verbose = request.form_or("verbose_logging", "off") == "on";
  write("verbose_logging", verbose ? "true" : "false");

  // The zone already in force (stored, or from the environment) is no
  // change: nothing is stored for it.
  const std::string zone = core::trim(request.form_or("timezone"));
  if (!zone.empty() && zone != quorvane::plans::get_app_timezone_name()) {
    // The lookup throws for an unknown name, and the write comes after it, so such a zone is never
    // stored.
    try {
      (void)date::locate_zone(zone);
      write("timezone", zone);
    } catch (const std::exception&) {
      core::log_warning("settings_update: invalid timezone {} — ignored", core::python_repr(zone));
      refusals.add("The time zone “{value}” was not saved: it is not a known time zone.", {{"value", quoted(zone)}});
    }
  }

  // The level changes at once, without a restart. It is set before the message, and each message
  // uses a severity that its new level still lets through.
  if (verbose) {
    core::set_log_level(core::LogLevel::info);
    core::log_info("Szczegółowe logowanie włączone");
  } else {
    core::set_log_level(core::LogLevel::warning);
    core::log_warning("Szczegółowe logowanie wyłączone (tylko błędy i ostrzeżenia)");
  }

  // The archive key unlocks every backup: only an administrator sets it, and
  // a key the archive format cannot use is not stored.
  bool key_replaced = false;
  const std::string typed_key = core::trim(request.form_or("backup_encryption_key"));
  const bool key_typed = !typed_key.empty() && typed_key != kSecretMask;
  const bool key_generated = request.form_or("generate_backup_key") == "1";
  if (auth::session_is_admin(request)) {
    if (key_typed) {
      bool usable = true;
      try {
        (void)archive::ensure_key(archive::KeyInput(typed_key));
      } catch (const std::exception&) {
        usable = false;
        core::log_warning("settings_update: wpisany klucz szyfrowania kopii jest nieprawidłowy — nie zapisano");
        refusals.add("The archive key you typed was not saved: it is not a key the archive format can use (base64 of 32 "
                     "bytes). Archives go on under the stored key.");
      }
      if (usable) key_replaced = replace_backup_key(typed_key);
    }
    // The call stands left of "||" so that it always runs. If a key was typed and generation was
    // also asked for, the typed key is stored first, then joins the history as the generated one
    // replaces it.
    if (key_generated) key_replaced = replace_backup_key(archive::generate_key()) || key_replaced;
  } else if (key_typed || key_generated) {
    core::log_warning("settings_update: klucz szyfrowania kopii od użytkownika bez roli administratora — nie zapisano");
    refusals.add("The archive key was not saved: only an administrator may set it. Archives go on under the stored "
                 "key.");
  }

  // A blank password keeps the stored one. A typed one also lifted the endpoint check above, so
  // host, port, login and password change together.
  if (!email_pass.empty()) {
    write("email_pass", email_pass);
    appdb::log_debug("Hasło SMTP zostało zaktualizowane w bazie");
  }

  // This reload follows the last write so that the running console picks up everything saved. A
  // failure is only logged, because the values are already stored.
  try {
    appdb::load_runtime_settings();
  } catch (const std::exception& e) {
    core::log_error("settings_update: błąd przeładowania ustawień: {}", e.what());
  }
  // Every refusal is told, in one notice beside the saved message.
  std::vector<std::string> notes;
  if (keep_smtp_endpoint) notes.emplace_back(kRetypeSecret);
  for (auto& text : refusals.texts) notes.push_back(std::move(text));
  flash_notes(request, notes, "warning");
  // This appears even when some values were refused, since the others were saved; the warning
  // beside it names the exceptions.
  flash(request, config::get_text(page_language(request), "Settings saved."), "success");
  if (key_replaced)
    flash(request,
          config::get_text(page_language(request),
                           "The archive key was replaced: the previous key is kept for older backups."),
          "info");
  return redirect("/settings");
}

void register_routes(Router& router) {
  router.set_view("settings", &settings);
  router.set_view("settings_update", &settings_update);
}

}  // namespace quorvane::web::settings_page
