// Password-reset e-mail: the message carrying a reset link to an account.
//
// Composes one Polish plain-text message and sends it through one SMTP
// session, logging in only when both a login and a password are configured.
// Answers true when the server accepted the message; never throws. Neither
// the link, nor the token in it, nor any password is written to the log.
#pragma once

#include <string>

#include "notify/mail_message.hpp"

namespace quorvane::notify {

inline constexpr const char* kPasswordResetSubject = "Quorvane – przywracanie dostępu do konta";

// The mail server parameters, resolved at each call.
struct SmtpParameters {
  std::string server;
  std::string port;
  std::string sender;
  std::string login;
  std::string password;
  std::string ca_file;  // test installations: CA bundle for the server certificate
};

// Runtime settings smtp_server, smtp_port, email_from, email_user,
// email_pass (smtp_ca_file), falling back to the configuration values.
SmtpParameters resolve_reset_mail_parameters();

// The message: Subject, From, To and the twelve body lines.
MailMessage password_reset_message(const std::string& sender, const std::string& to_email,
                                   const std::string& reset_link, const std::string& username);

bool send_password_reset_email(const std::string& to_email, const std::string& reset_link,
                               const std::string& username);
// The same with parameters given (tests, and callers that resolved them).
bool send_password_reset_email(const SmtpParameters& parameters, const std::string& to_email,
                               const std::string& reset_link, const std::string& username);

}  // namespace quorvane::notify
