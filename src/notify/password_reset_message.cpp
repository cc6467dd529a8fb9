/*
 * Composes the password-reset message and sends it through one SMTP session with parameters
 * resolved beforehand. The block given to smtp_connection records the login, if there is one, and
 * then sends, which is when the connection is made. Failures on the way arrive as exceptions and
 * end as a logged warning and a false result.
 */
#include "notify/password_reset_email.hpp"

#include <exception>

#include "core/log.hpp"
#include "core/text.hpp"
#include "notify/smtp_session.hpp"

namespace quorvane::notify {

namespace {
// In seconds. The session applies it separately to connecting, to each server reply and to stalls,
// so a whole send can take longer.
constexpr int kResetMailTimeout = 10;
}  // namespace

MailMessage password_reset_message(const std::string& sender, const std::string& to_email,
                                   const std::string& reset_link, const std::string& username) {
  MailMessage m;
  m.subject = kPasswordResetSubject;
  m.from = sender;
  m.to = to_email;
  // Lines end in a bare LF; render_message encodes the body as base64, so these never appear as
  // line ends of the mail itself.
  m.body = "Witaj " + username + ",\n"
           "\n"
           "Otrzymujesz tę wiadomość, ponieważ zgłoszono żądanie przywrócenia dostępu do konta w Quorvane Backup Console.\n"
           "\n"
           "Kliknij poniższy link, aby ustawić nowe hasło (link jest ważny 1 godzinę):\n"
           "\n" +
           reset_link + "\n"
           "\n"
           "Jeśli to nie Ty zgłaszałeś/aś tę prośbę, zignoruj ten e-mail.\n"
           "\n"
           "—\n"
           "Quorvane Backup Console\n";
  return m;
}

bool send_password_reset_email(const SmtpParameters& parameters, const std::string& to_email,
                               const std::string& reset_link, const std::string& username) {
  try {
    const MailMessage message = password_reset_message(parameters.sender, to_email, reset_link, username);
    SmtpOptions options;
    options.ca_file = parameters.ca_file;
    smtp_connection(parameters.server, parameters.port, kResetMailTimeout, [&](SmtpSession& session) {
      // Trimming only decides whether both values are present; login receives them untrimmed. It
      // must come before send_message, which runs the whole dialogue.
      if (!core::trim(parameters.login).empty() && !core::trim(parameters.password).empty())
        session.login(parameters.login, parameters.password);
      session.send_message(message);
    }, options);
    core::log_info("E-mail resetu hasła wysłany do {}", to_email);
    return true;
  } catch (const std::exception& e) {
    // The failure texts come from the session and the server; none of them
    // carries the link (it is only in the message body).
    core::log_warning("Wysyłka e-maila resetu hasła: {}", e.what());
    return false;
  }
}

}  // namespace quorvane::notify
