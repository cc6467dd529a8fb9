// Report and error e-mail: one plain-text message with optional attachments
// to the configured recipients.
//
// The SMTP parameters are resolved at every call from the runtime settings,
// falling back to the configuration values; the message is only ever sent
// with a login. The answer is a boolean (true when the server accepted the
// message); every failure is logged and answered with false, never thrown.
// No log line or error text carries the SMTP password.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "notify/mail_message.hpp"

namespace quorvane::notify {

inline constexpr int kErrorEmailTimeout = 10;

// The resolved SMTP parameters of the report and error e-mail.
struct ErrorEmailParameters {
  std::string server;
  std::string port;
  std::string sender;
  std::string recipients;  // one text, addresses separated by commas
  std::string login;       // trimmed
  std::string password;    // trimmed
  bool password_setting_set = false;  // the runtime setting email_pass is not empty
  std::string ca_file;  // test installations: CA bundle for the server certificate
};

// ---- Functions ----

// Runtime settings smtp_server, smtp_port, email_from, email_to, email_user,
// email_pass (and smtp_ca_file), each falling back to its configuration
// value. Throws what the settings read throws.
ErrorEmailParameters resolve_error_email_parameters();

// Sends `body` with `subject` and the attachments, in their order, to the
// recipients. Never throws. On failure `failure`, when given, receives the
// logged reason (never the password).
bool send_error_email(const std::string& subject, const std::string& body,
                      const std::vector<MailAttachment>& attachments = {}, std::string* failure = nullptr);

// An attachment of a file's whole content. Throws core::OsError when the
// file cannot be read.
MailAttachment file_attachment(const std::filesystem::path& path, std::string main_type, std::string sub_type);

}  // namespace quorvane::notify
