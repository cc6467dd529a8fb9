// SMTP session: one connection to an outgoing mail server, for one message.
//
// The transport security follows the port: 465 speaks TLS from the first
// byte; every other port starts plain and upgrades with STARTTLS when the
// server offers it. Server certificates are checked against the system's
// authorities (or a given CA file) and the host name. A login and password
// travel only over TLS, except to a loopback host: with credentials to a
// remote server that offers no STARTTLS the session fails with a
// not-supported error rather than send the password in the clear. A login
// asked of a server whose EHLO offers no AUTH fails with a not-supported
// error too, and the message is not sent.
//
// The session runs on libcurl, which makes the whole dialogue (greeting,
// EHLO, STARTTLS, AUTH, MAIL, RCPT, DATA, QUIT) in one transfer: the caller's
// block gives the login and the message, and the connection is made when the
// message is sent (or when verify() is called, for connection tests). Each
// session is used by one thread and never reused.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "notify/mail_message.hpp"

namespace quorvane::notify {

// A failure the SMTP dialogue reports: an unexpected reply, a refused sender
// or recipients, a connection broken or timed out during the dialogue, and
// the refusal of a mail-receiving port.
class SmtpError : public core::RuntimeFailure {
 public:
  using core::RuntimeFailure::RuntimeFailure;
};
// The server refused the login.
class SmtpAuthenticationError : public SmtpError {
 public:
  using SmtpError::SmtpError;
};
// The server lacks an extension a command needs (AUTH, or STARTTLS for a
// login).
class SmtpNotSupportedError : public SmtpError {
 public:
  using SmtpError::SmtpError;
};
// Not an SMTP error: name resolution, a refused connection, a time-out while
// connecting, a TLS handshake or certificate failure.
class SmtpConnectError : public core::RuntimeFailure {
 public:
  using core::RuntimeFailure::RuntimeFailure;
};

struct SmtpOptions {
  // CA bundle to check the server certificate against instead of the
  // system's authorities (test installations with their own CA).
  std::string ca_file;
  // The name the client gives in EHLO.
  std::string client_name = "quorvane";
  // The port that speaks TLS from the first byte (465; tests move it).
  int implicit_tls_port = 465;
  // Whether a loopback host may receive a login over a plain connection
  // (tests turn it off to stand for a remote server).
  bool plain_login_to_loopback = true;
};

class SmtpSession {
 public:
  SmtpSession(std::string host, int port, int timeout_seconds, SmtpOptions options);

  // Logs in with these credentials (the login happens at the transfer).
  void login(std::string user, std::string password);
  // Sends one message; the envelope sender is the From address and the
  // envelope recipients the addresses of To. Throws the error kinds above,
  // core::InvalidValueError for a message that cannot be rendered.
  void send_message(const MailMessage& message);
  // Opens the connection (greeting, EHLO, STARTTLS, login when given) and
  // ends it, sending nothing: the check of the connection tests.
  void verify();

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  bool implicit_tls() const { return port_ == options_.implicit_tls_port; }

 private:
  void transfer(const MailMessage* message);

  std::string host_;
  int port_;
  int timeout_;
  SmtpOptions options_;
  std::string user_, password_;
  bool logged_in_ = false;
};

// The port as an integer: an integer text (surrounding white space allowed).
// Throws core::InvalidValueError.
int smtp_port_number(std::string_view port);

// True for "localhost" and loopback addresses.
bool is_loopback_host(std::string_view host);

// The identity of a mail server, for the bound on the request workers that
// wait on one peer (core/peer_gate.hpp): its host, lower-cased, and port.
std::string smtp_peer(std::string_view host, int port);

// Opens a session on `host`:`port` and runs `block` with it. A port that is
// not an integer throws core::InvalidValueError; 110, 143, 993 and 995 throw
// SmtpError "Port N is for receiving mail (IMAP/POP3), not SMTP. Use 587
// (STARTTLS) or 465 (SSL) to send mail." before anything is opened. A
// failure of the block passes on unchanged.
void smtp_connection(std::string_view host, std::string_view port, int timeout_seconds,
                     const std::function<void(SmtpSession&)>& block, const SmtpOptions& options = {});

}  // namespace quorvane::notify
