/*
 * Sends one test message by SMTP or to a Gotify server and turns each exception of the exchange
 * into a result that names the kind of failure. Both deliveries are independent and share only
 * without_secret, which masks the credential in texts that a caller may show.
 */
#include "notify/test_delivery.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "notify/code_point_cut.hpp"
#include "notify/http_post.hpp"
#include "notify/mail_message.hpp"

namespace quorvane::notify {

namespace {

std::string without_secret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "***");
  return text;
}

}  // namespace

SmtpTestResult smtp_test_delivery(const SmtpTestDelivery& d) {
  SmtpTestResult result;
  // Shared by the handlers below, so that no error text reaches the result with the password still
  // in it.
  auto fail = [&](SmtpTestFailure kind, const std::exception& e) {
    result.failure = kind;
    result.details = without_secret(e.what(), d.password);
  };
  try {
    smtp_connection(d.host, std::to_string(d.port), d.timeout_seconds, [&](SmtpSession& session) {
      session.login(d.user, d.password);
      MailMessage message;
      message.subject = d.subject;
      message.from = d.from;
      message.to = d.to;
      message.body = d.body;
      session.send_message(message);
    }, d.options);
  } catch (const SmtpAuthenticationError& e) {
    // Handlers are tried in order, so the specific ones must stay above std::exception, which
    // would otherwise take every error and report it as unexpected.
    fail(SmtpTestFailure::authentication, e);
  } catch (const SmtpError& e) {
    fail(SmtpTestFailure::smtp, e);
  } catch (const SmtpConnectError& e) {
    fail(SmtpTestFailure::network, e);
  } catch (const core::OsError& e) {
    fail(SmtpTestFailure::network, e);
  } catch (const std::exception& e) {
    fail(SmtpTestFailure::unexpected, e);
  }
  return result;
}

// Works on the text digit by digit, so a number of any length cannot overflow: " +007 " gives 7,
// "12" gives 10, "-5" gives 0 and "5x" gives 5.
long gotify_test_priority(std::string_view text) {
  const std::string trimmed = core::trim(text);
  if (trimmed.empty()) return 5;
  std::size_t i = 0;
  bool negative = false;
  if (trimmed[0] == '+' || trimmed[0] == '-') {
    negative = trimmed[0] == '-';
    i = 1;
  }
  if (i == trimmed.size()) return 5;
  bool nonzero = false;
  for (; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (c < '0' || c > '9') return 5;
    if (c != '0') nonzero = true;
  }
  if (!nonzero) return 0;
  if (negative) return 0;
  // Any positive number: at most 10. Only short texts need their value.
  const std::string digits = trimmed.substr(trimmed[0] == '+' ? 1 : 0);
  // Always finds a digit, since texts of zeros only have returned above. Without the leading zeros
  // the length tells the size: three or more digits are at least 100.
  std::size_t first = digits.find_first_not_of('0');
  const std::string significant = digits.substr(first);
  if (significant.size() > 2) return 10;
  const long value = std::stol(significant);
  return value > 10 ? 10 : value;
}

GotifyTestResult gotify_test_delivery(const GotifyTestDelivery& d) {
  GotifyTestResult result;
  const std::string url = d.base_url + "/message";
  try {
    nlohmann::ordered_json body;
    body["title"] = d.title;
    body["message"] = d.message;
    body["priority"] = d.priority;

    HttpPostRequest request;
    request.url = url;
    // Invalid UTF-8 in the title or message is substituted instead of making dump throw.
    request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    request.headers = {{"X-Gotify-Key", d.token}};
    // A zero or negative timeout becomes one second.
    request.time_limit = std::chrono::seconds(d.timeout_seconds > 0 ? d.timeout_seconds : 1);
    request.redirects = RedirectPolicy::same_origin;

    const HttpAnswer answer = http_post(request);
    if (answer.status == 200) {
      result.outcome = GotifyTestOutcome::delivered;
      return result;
    }
    result.outcome = GotifyTestOutcome::refused;
    result.status = answer.status;
    // The token is masked before the cut; the other way round, a token lying across the limit
    // would leave its first part unmasked.
    result.body = first_code_points(without_secret(answer.body, d.token), kGotifyAnswerChars);
  } catch (const std::exception& e) {
    result.outcome = GotifyTestOutcome::failed;
    result.details = first_code_points(clean_error_text(e.what(), url, {d.token}), kGotifyErrorChars);
  }
  return result;
}

}  // namespace quorvane::notify
