/*
 * Gathers the mail server parameters for password-reset messages and sends one with them. Each
 * value comes from the runtime settings first, with the configuration, or for the CA file an
 * environment variable, as fallback. Nothing is cached here, so each send resolves the parameters
 * again.
 */
#include "notify/password_reset_email.hpp"

#include <cstdlib>
#include <exception>

#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace quorvane::notify {

namespace {

// A runtime setting (the table is loaded first when it is still empty).
std::string setting(const char* key) { return appdb::opt(key).value_or(""); }

std::string setting_or(const char* key, const char* fallback_name) {
  std::string value = setting(key);
  return value.empty() ? config::get(fallback_name) : value;
}

// White space alone counts as unset here, unlike in setting_or. Only the stored value is trimmed;
// the fallback is returned as configured.
std::string trimmed_setting_or(const char* key, const char* fallback_name) {
  std::string value = core::trim(setting(key));
  return value.empty() ? config::get(fallback_name) : value;
}

}  // namespace

SmtpParameters resolve_reset_mail_parameters() {
  SmtpParameters p;
  p.server = setting_or("smtp_server", "SMTP_SERVER");
  p.port = setting("smtp_port");
  // An empty or zero port falls back. Text that is not a number is kept and makes the send fail
  // later, in smtp_port_number.
  if (p.port.empty() || core::parse_python_int(p.port) == 0) p.port = config::get("SMTP_PORT");
  p.sender = setting_or("email_from", "EMAIL_FROM");
  p.login = trimmed_setting_or("email_user", "EMAIL_USER");
  p.password = trimmed_setting_or("email_pass", "EMAIL_PASS");
  // A cleared password makes the send skip the login instead of offering the placeholder to the
  // server.
  if (config::is_placeholder(p.password)) p.password.clear();
  // A private CA for the mail server's certificate (test installations).
  p.ca_file = core::trim(setting("smtp_ca_file"));
  if (p.ca_file.empty()) {
    const char* env = std::getenv("QUORV_SMTP_CA_FILE");
    if (env != nullptr) p.ca_file = core::trim(env);
  }
  return p;
}

bool send_password_reset_email(const std::string& to_email, const std::string& reset_link,
                               const std::string& username) {
  // Covers failures while the settings are read; the overload called here already turns its own
  // into false.
  try {
    return send_password_reset_email(resolve_reset_mail_parameters(), to_email, reset_link, username);
  } catch (const std::exception& e) {
    core::log_warning("Wysyłka e-maila resetu hasła: {}", e.what());
    return false;
  }
}

}  // namespace quorvane::notify
