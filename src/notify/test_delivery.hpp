// Test deliveries: the one-off messages that the connection tests of the
// settings page and of the setup wizard send to check a mail server or a
// Gotify server before (or after) its values are saved.
//
// Each delivery answers a typed result instead of throwing, so that every
// caller words its own answer. The SMTP delivery always logs in, and only
// over TLS (or to a loopback host), as `smtp_session` rules. The Gotify
// delivery posts one message with the token in its header, under one time
// limit for the whole exchange, and follows a redirect only within the
// URL's own scheme, host and port: a redirect elsewhere comes back as the
// server's 3xx answer, so the token never reaches another host. No result
// text holds the password or the token.
#pragma once

#include <string>

#include "notify/smtp_session.hpp"

namespace quorvane::notify {

// ---- SMTP ----

enum class SmtpTestFailure {
  none,
  authentication,  // the server refused the credentials
  smtp,            // any other failure of the SMTP dialogue
  network,         // the connection could not be set up (name, connect, TLS)
  unexpected,      // anything else (a header value with a line break)
};

struct SmtpTestDelivery {
  std::string host;
  int port = 25;
  int timeout_seconds = 15;
  std::string user;
  std::string password;
  std::string from;  // header text; its address is the envelope sender
  std::string to;    // header text; each listed address is a recipient
  std::string subject;
  std::string body;
  SmtpOptions options;
};

struct SmtpTestResult {
  SmtpTestFailure failure = SmtpTestFailure::none;
  std::string details;  // the error's description; empty on success
  bool ok() const { return failure == SmtpTestFailure::none; }
};

// Logs in and sends one plain-text UTF-8 message. Never throws.
SmtpTestResult smtp_test_delivery(const SmtpTestDelivery& delivery);

// ---- Gotify ----

enum class GotifyTestOutcome {
  delivered,       // status 200
  refused,         // any other status (3xx of a redirect not followed too)
  failed,          // no answer: bad URL, name, connection, TLS, time limit
  no_http_client,  // the outgoing HTTP client cannot be used at all
};

struct GotifyTestDelivery {
  std::string base_url;  // trimmed, without trailing "/"
  std::string token;
  long priority = 5;  // already limited to 0..10
  std::string title;
  std::string message;
  int timeout_seconds = 12;
};

struct GotifyTestResult {
  GotifyTestOutcome outcome = GotifyTestOutcome::failed;
  long status = 0;      // refused: the answer's status
  std::string body;     // refused: the answer's body, first 250 characters
  std::string details;  // failed: the error's description, first 300 characters
};

inline constexpr std::size_t kGotifyAnswerChars = 250;
inline constexpr std::size_t kGotifyErrorChars = 300;

// Posts {"title", "message", "priority"} to base_url + "/message" with the
// token in "X-Gotify-Key". Never throws.
GotifyTestResult gotify_test_delivery(const GotifyTestDelivery& delivery);

// A typed priority text as the test sends it: an optional sign and decimal
// digits (white space around them ignored), else 5; then limited to 0..10,
// however large the number.
long gotify_test_priority(std::string_view text);

}  // namespace quorvane::notify
