#include "notify/error_email.hpp"

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "notify/error_kind.hpp"
#include "notify/smtp_session.hpp"

namespace quorvane::notify {

namespace {

std::string setting(const char* key) { return appdb::opt(key).value_or(""); }

std::string setting_or(const char* key, const char* fallback_name) {
  std::string value = setting(key);
  return value.empty() ? config::get(fallback_name) : value;
}

// The setting when it holds anything but blanks, else the configuration
// value; trimmed either way.
std::string trimmed_setting_or(const char* key, const char* fallback_name) {
  std::string value = core::trim(setting(key));
  return value.empty() ? core::trim(config::get(fallback_name)) : value;
}

// The password never shows in a text that is logged.
std::string without_secret(std::string_view text, const std::string& secret) {
  if (secret.empty()) return std::string(text);
  return core::replace_all(text, secret, "***");
}

// The failure with the failures it was raised from, one per line.
std::string failure_trace(const std::exception& e, int depth = 0) {
  std::string out = error_kind_name(e) + ": " + e.what();
  if (depth < 8) {
    try {
      std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
      out += "\n  raised from " + failure_trace(inner, depth + 1);
    } catch (...) {
      out += "\n  raised from an unknown failure";
    }
  }
  return out;
}

}  // namespace

ErrorEmailParameters resolve_error_email_parameters() {
  ErrorEmailParameters p;
  p.server = setting_or("smtp_server", "SMTP_SERVER");
  p.port = setting("smtp_port");
  if (p.port.empty() || core::parse_python_int(p.port) == 0) p.port = config::get("SMTP_PORT");
  p.sender = setting_or("email_from", "EMAIL_FROM");
  p.recipients = setting_or("email_to", "EMAIL_TO");
  p.login = trimmed_setting_or("email_user", "EMAIL_USER");
  // The configuration's "not set" marker, which the runtime table holds
  // when nothing was saved, is no saved password either.
  const std::string saved_password = setting("email_pass");
  p.password_setting_set = !saved_password.empty() && !config::is_placeholder(core::trim(saved_password));
  p.password = trimmed_setting_or("email_pass", "EMAIL_PASS");
  // The configuration's "not set" marker is no password.
  if (config::is_placeholder(p.password)) p.password.clear();
  p.ca_file = core::trim(setting("smtp_ca_file"));
  if (p.ca_file.empty()) {
    const char* env = std::getenv("QUORV_SMTP_CA_FILE");
    if (env != nullptr) p.ca_file = core::trim(env);
  }
  return p;
}

MailAttachment file_attachment(const std::filesystem::path& path, std::string main_type, std::string sub_type) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw core::os_error_from_errno("cannot open " + path.string());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw core::os_error_from_errno("cannot read " + path.string());
  return MailAttachment{path.filename().string(), std::move(content), std::move(main_type), std::move(sub_type)};
}

bool send_error_email(const std::string& subject, const std::string& body,
                      const std::vector<MailAttachment>& attachments, std::string* failure) {
  std::string password;
  std::string login;
  const auto fail = [&failure](std::string reason) {
    core::log_error("{}", reason);
    if (failure) *failure = std::move(reason);
  };
  try {
    const ErrorEmailParameters p = resolve_error_email_parameters();
    password = p.password;
    login = p.login;
    appdb::log_debug(fmt::format("Wysyłanie e-maila: SMTP={}:{}, From={}, To={}, User={}", p.server, p.port,
                                 p.sender, p.recipients, p.login));
    appdb::log_debug(fmt::format("Hasło z bazy: {}, używam: {}", p.password_setting_set ? "***" : "(None/brak)",
                                 p.password.empty() ? "(brak)" : "***"));
    if (p.sender.empty() || p.recipients.empty()) {
      fail("Brak adresu nadawcy lub odbiorcy w ustawieniach e-mail");
      return false;
    }
    if (p.login.empty() || p.password.empty()) {
      fail("Brak loginu lub hasła SMTP w ustawieniach e-mail");
      return false;
    }

    MailMessage message;
    message.subject = subject;
    message.from = p.sender;
    message.to = p.recipients;
    message.body = body;
    message.attachments = attachments;
    // A malformed message fails here, before any connection.
    (void)render_message(message);

    SmtpOptions options;
    options.ca_file = p.ca_file;
    smtp_connection(p.server, p.port, kErrorEmailTimeout, [&](SmtpSession& session) {
      appdb::log_debug("Próba logowania SMTP: user='" + p.login + "'");
      session.login(p.login, p.password);
      // The session logs in as part of the one transfer that sends, so a
      // refused login surfaces from send_message.
      session.send_message(message);
      appdb::log_debug("✅ Logowanie SMTP zakończone sukcesem");
    }, options);
    core::log_info("✅ E-mail wysłany pomyślnie do {}", p.recipients);
    return true;
  } catch (const SmtpAuthenticationError& e) {
    fail(fmt::format("❌ Błąd autoryzacji SMTP: {}", without_secret(e.what(), password)));
    appdb::log_debug("DEBUG: user='" + login + "'");
  } catch (const SmtpError& e) {
    fail(fmt::format("Błąd SMTP: {}", without_secret(e.what(), password)));
  } catch (const std::exception& e) {
    fail(fmt::format("Błąd wysyłki e-mail: {}: {}", error_kind_name(e), without_secret(e.what(), password)));
    core::log_error("Przebieg błędu: {}", without_secret(failure_trace(e), password));
  } catch (...) {
    fail("Błąd wysyłki e-mail: nieznany błąd");
  }
  return false;
}

}  // namespace quorvane::notify
