// The wizard's SMTP and Gotify tests: one message with the typed values
// (never a stored secret) through the shared test deliveries.
#include <cstdlib>
#include <ctime>
#include <string>

#include "config/translations.hpp"
#include "core/peer_gate.hpp"
#include "core/text.hpp"
#include "notify/http_post.hpp"
#include "notify/smtp_session.hpp"
#include "notify/test_delivery.hpp"
#include "web/peer_answer.hpp"
#include "web/setup/setup_routes.hpp"
#include "web/setup/wizard_support.hpp"

namespace quorvane::web::setup {

namespace {

std::string tr(const std::string& lang, std::string_view key, const config::TextArgs& args = {}) {
  return config::get_text(lang, key, args);
}

// The flag is kept apart from the value because default-constructed options are a valid override
// and could not be told from "none set".
notify::SmtpOptions g_smtp_options_override;
bool g_smtp_options_overridden = false;

// An override replaces the options as a whole, and QUORV_SMTP_CA_FILE is then not read. Otherwise
// the variable is looked up on each call, and ca_file keeps its default when it is unset.
notify::SmtpOptions wizard_smtp_options() {
  if (g_smtp_options_overridden) return g_smtp_options_override;
  notify::SmtpOptions options;
  // A test or private installation may name its own CA, as the mail senders do.
  if (const char* ca = std::getenv("QUORV_SMTP_CA_FILE")) options.ca_file = core::trim(ca);
  return options;
}

// localtime_r fills the caller's own tm, so concurrent requests share no buffer. The text, such as
// "2024-01-31 09:05:00", takes 19 characters plus the terminator and fits in buf.
std::string local_time_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// An empty optional clears the flag and resets the stored options, after which
// wizard_smtp_options() builds them from the environment again.
void detail_set_smtp_test_options(std::optional<notify::SmtpOptions> options) {
  g_smtp_options_overridden = options.has_value();
  g_smtp_options_override = options.value_or(notify::SmtpOptions{});
}

// Works from cheap to costly: guard, field checks, the peer gate, then the delivery. Faulty input
// is answered with 400 before the mail server is involved, and each delivery failure is turned
// into a translated message by its kind.
Response setup_api_test_smtp(Request& request) {
  const std::string lang = setup_wizard_lang(request);
  // Has to stay ahead of the field checks and the delivery, since a refused caller must not be
  // able to make the server send anything.
  if (auto refused = setup_api_guard_response(request, lang)) return *refused;
  const std::string server = core::trim(request.form_or("smtp_server"));
  std::string port_text = request.form_or("smtp_port");
  // Only a missing or empty field becomes 25; other text goes to the parser as typed.
  if (port_text.empty()) port_text = "25";
  const auto port = parse_setup_int(port_text);
  if (!port) return setup_result("ERROR", tr(lang, "Invalid port number."), 400);
  const std::string user = core::trim(request.form_or("smtp_user"));
  const std::string password = core::trim(request.form_or("smtp_password"));
  const std::string from = core::trim(request.form_or("email_from"));
  const std::string to = core::trim(request.form_or("email_to"));
  if (server.empty()) return setup_result("ERROR", tr(lang, "Enter the SMTP server host to run the test."), 400);
  if (from.empty() || to.empty())
    return setup_result("ERROR", tr(lang, "Enter sender and recipient addresses for the test."), 400);
  // Both are required, so a server that takes mail without a login cannot be tried with this test.
  if (user.empty() || password.empty())
    return setup_result("ERROR", tr(lang, "Enter SMTP username and password for the test."), 400);
  // These ports lie within 1 to 65535 and would pass the range check below, so they get their own
  // message that names the ports to use instead.
  if (*port == 110 || *port == 143 || *port == 993 || *port == 995)
    return setup_result("ERROR",
                        tr(lang,
                           "Port {port} is for receiving mail (IMAP/POP3), not SMTP. Use 587 (STARTTLS) or 465 (SSL) "
                           "to send mail.",
                           {{"port", std::to_string(*port)}}),
                        400);
  // Needed before the casts to int below. A typed 0 or 70000 ends here with 400 and does not reach
  // the peer gate.
  if (*port < 1 || *port > 65535)
    return setup_result("ERROR", tr(lang, "Invalid port number."), 400);
  // The pass is a named local so that it lives until the function returns and so covers the whole
  // delivery. A temporary would be gone before the message is sent.
  const core::PeerPass pass = core::enter_peer(notify::smtp_peer(server, static_cast<int>(*port)));
  if (!pass)
    return setup_result("ERROR", peer_unanswered_text(request, kMailServerUnanswered, lang), kPeerUnansweredStatus);
  notify::SmtpTestDelivery d;
  d.host = server;
  d.port = static_cast<int>(*port);
  d.timeout_seconds = 15;
  d.user = user;
  d.password = password;
  d.from = from;
  d.to = to;
  d.subject = "[Test] Quorvane \u2013 " + local_time_text();
  d.body = tr(lang, "This is a test email from the Quorvane setup wizard.");
  d.options = wizard_smtp_options();
  const auto result = notify::smtp_test_delivery(d);
  // A detail that would hold a typed secret shows "***".
  std::string details = result.details;
  // The password goes first because the user name may be part of it: with "bob" and "bobcat1",
  // masking "bob" first would turn the password into "***cat1" and the rest would stay readable.
  // The search resumes 3 characters on, just past the inserted "***", so a value made of asterisks
  // cannot match its own mask for ever.
  for (const std::string& secret : {password, user}) {
    if (secret.size() < 3) continue;
    for (std::size_t at = details.find(secret); at != std::string::npos; at = details.find(secret, at + 3))
      details.replace(at, secret.size(), "***");
  }
  switch (result.failure) {
    case notify::SmtpTestFailure::none:
      return setup_result("OK", tr(lang, "Test email sent successfully."), 200);
    case notify::SmtpTestFailure::authentication:
      return setup_result("ERROR", tr(lang, "SMTP authentication failed: {details}", {{"details", details}}), 400);
    case notify::SmtpTestFailure::smtp:
      return setup_result("ERROR", tr(lang, "SMTP error: {details}", {{"details", details}}), 400);
    case notify::SmtpTestFailure::network:
      return setup_result("ERROR", tr(lang, "Cannot reach SMTP server: {details}", {{"details", details}}), 400);
    // Leaves the switch for the 500 below; the other failures answer 400, as they come from the
    // typed values or the mail server.
    case notify::SmtpTestFailure::unexpected:
      break;
  }
  return setup_result("ERROR", tr(lang, "Unexpected error: {details}", {{"details", details}}), 500);
}

// Follows the same order as the SMTP test: guard, fields, peer gate, delivery.
Response setup_api_test_gotify(Request& request) {
  const std::string lang = setup_wizard_lang(request);
  if (auto refused = setup_api_guard_response(request, lang)) return *refused;
  std::string url = core::trim(request.form_or("gotify_url"));
  while (!url.empty() && url.back() == '/') url.pop_back();
  const std::string token = core::trim(request.form_or("gotify_token"));
  std::string priority = request.form_or("gotify_priority");
  // The text is not checked here; gotify_test_priority() turns it into the number that is sent.
  if (priority.empty()) priority = "5";
  if (url.empty() || token.empty())
    return setup_result("ERROR", tr(lang, "Enter Gotify server URL and application token to run the test."), 400);
  // Uses the same cleaned URL as the delivery, and the pass is held until the function returns.
  const core::PeerPass pass = core::enter_peer(notify::web_peer(url));
  if (!pass) return setup_result("ERROR", peer_unanswered_text(request, kGotifyUnanswered, lang), kPeerUnansweredStatus);
  notify::GotifyTestDelivery d;
  d.base_url = url;
  d.token = token;
  d.priority = notify::gotify_test_priority(priority);
  d.title = "Quorvane \u2013 " + tr(lang, "Test notification");
  d.message = tr(lang, "Test message from the Quorvane setup wizard.");
  d.timeout_seconds = 12;
  const auto result = notify::gotify_test_delivery(d);
  // Works on its own copy, so result stays unchanged. Both the server's reply and a connection
  // error go through it, since either may repeat the token. Stepping 3 past each hit skips the
  // inserted mask: a token "*" is replaced once per occurrence and the loop ends.
  auto hide_token = [&](std::string text) {
    for (std::size_t at = text.find(token); !token.empty() && at != std::string::npos; at = text.find(token, at + 3))
      text.replace(at, token.size(), "***");
    return text;
  };
  switch (result.outcome) {
    case notify::GotifyTestOutcome::delivered:
      return setup_result("OK", tr(lang, "Test notification sent to Gotify."), 200);
    // Here the server did answer, so its status and body are shown; a failed connection has only
    // details.
    case notify::GotifyTestOutcome::refused:
      return setup_result(
          "ERROR",
          tr(lang, "Gotify returned {code}: {body}", {{"code", std::to_string(result.status)}, {"body", hide_token(result.body)}}),
          400);
    case notify::GotifyTestOutcome::failed:
      return setup_result("ERROR", tr(lang, "Connection error: {details}", {{"details", hide_token(result.details)}}), 400);
    case notify::GotifyTestOutcome::no_http_client:
      break;
  }
  return setup_result(
      "ERROR", tr(lang, "The HTTP client is not available; install the program's dependencies and try again."), 500);
}

}  // namespace quorvane::web::setup
