/*
 * Builds the HTML answers for failed requests and for views that do not exist yet. A status is
 * looked up in one table of titles and descriptions, which are handed to the error.html template;
 * if rendering throws, a page assembled from plain strings takes its place. answer_routing_failure
 * uses this path to turn an unmatched request into a 404 or 405, and returns nothing when the
 * request should go on. not_built_yet checks the login first and then answers 501 as JSON or HTML.
 */
#include "web/error_pages.hpp"

#include <string>

#include "core/log.hpp"
#include "core/text.hpp"
#include "web/auth/access_guard.hpp"

namespace quorvane::web {

namespace {

// The template receives these texts as translation keys, while plain_error_page prints them as
// they stand. They must therefore be readable English, and rewording one also changes its key.
struct StatusText {
  int status;
  const char* title;        // translation key
  const char* description;  // translation key
};

constexpr StatusText kStatusTexts[] = {
    {400, "Bad request", "The request could not be understood."},
    {401, "Sign-in required", "Sign in to open this page."},
    {403, "Access denied", "You do not have permission to open this page."},
    {404, "Page not found", "The page you asked for does not exist. Check the address or go back to the console."},
    {405, "Method not allowed", "This address does not accept this kind of request."},
    {408, "Request timeout", "The request did not arrive in time."},
    {410, "Page removed", "This page was removed from the console."},
    {413, "Request too large", "The request is larger than the console accepts."},
    {500, "Server error", "The console could not complete the request. The details are in the application log."},
    {501, "Not available yet", "This part of the console is not available in this version yet."},
    {503, "Service unavailable", "The console cannot answer right now. Try again in a moment."},
};

// Null for a status outside the table, such as 418, so callers need their own fallback. The
// pointer refers to static data and stays valid.
const StatusText* status_text(int status) {
  for (const auto& t : kStatusTexts)
    if (t.status == status) return &t;
  return nullptr;
}

// Works in one pass over the input, so the ampersands it writes are not escaped again: "<b>"
// becomes "&lt;b&gt;". Quotes are covered too, which makes the result usable inside quoted
// attributes.
std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The built-in page: no template needed, still readable on a phone.
Response plain_error_page(int status, std::string_view description) {
  const StatusText* t = status_text(status);
  const std::string title = std::to_string(status) + " " + (t ? t->title : "Error");
  // The caller's description wins over the table's; an unlisted status without one leaves the
  // paragraph empty.
  const std::string text = description.empty() ? (t ? t->description : "") : std::string(description);
  Response r;
  r.status = status;
  r.body = "<!doctype html>\n<html lang=en>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
           escape_html(title) + "</title>\n<h1>" + escape_html(title) + "</h1>\n<p>" + escape_html(text) + "</p>\n";
  return r;
}

Response render_error(Request& request, int status, std::string_view description) {
  const StatusText* t = status_text(status);
  core::json vars{{"page_title_key", t ? t->title : "Error"},
                  {"error_status", std::to_string(status)},
                  {"error_title_key", t ? t->title : "Error"}};
  // Exactly one of the two members is set: error_text carries finished text from the caller,
  // error_text_key a key to translate.
  if (!description.empty()) vars["error_text"] = std::string(description);
  else vars["error_text_key"] = t ? t->description : "";
  // A broken or missing template must not replace the error being reported with a new exception,
  // so the failure is logged and the built-in page keeps the same status and description.
  try {
    return render(request, "error.html", vars, status);
  } catch (const std::exception& e) {
    core::log_warning("Strona błędu {}: {}", status, e.what());
    return plain_error_page(status, description);
  }
}

}  // namespace

namespace detail {

// A prefix test: every endpoint whose name begins with "setup" skips the login check in
// not_built_yet, so the naming of new endpoints matters.
bool is_public_endpoint(std::string_view endpoint) { return core::starts_with(endpoint, "setup"); }

}  // namespace detail

Response error_page(int status, std::string_view description) {
  // No request at hand: a signed-out visitor's page.
  Request blank("GET", "/");
  return render_error(blank, status, description);
}

Response error_page_for(Request& request, int status, std::string_view description) {
  return render_error(request, status, description);
}

// An empty result means the request should go on. A path that exists under other methods gives
// 405, for example a POST to a path with only a GET route, and an unknown path gives 404.
std::optional<Response> answer_routing_failure(Request& request) {
  if (!request.endpoint().empty()) return std::nullopt;
  const Match m = current_router().match(request.method(), request.path());
  if (m.rule) return std::nullopt;
  if (m.path_known) {
    Response r = error_page_for(request, 405);
    // HTTP requires a 405 answer to list the methods the path does accept.
    r.set_header("Allow", core::join(m.allowed, ", "));
    return r;
  }
  return error_page_for(request, 404);
}

bool is_browser_request(const Request& request) {
  if (request.wants_json()) return false;
  const std::string accept = core::ascii_lower(request.header("accept"));
  return accept.find("text/html") != std::string::npos;
}

Response not_built_yet(Request& request) {
  // The login check precedes the 501, so a signed-out visitor gets the guard's refusal instead.
  // JSON callers and pages use separate guards, each returning a response only when it refuses.
  if (!detail::is_public_endpoint(request.endpoint())) {
    if (request.wants_json()) {
      if (auto refused = auth::require_json_login(request)) return *refused;
    } else if (auto refused = auth::require_page_login(request)) {
      return *refused;
    }
  }
  if (request.wants_json()) return json_error("Not implemented yet", 501);
  try {
    return render(request, "not_built.html",
                  core::json{{"page_title_key", "Not available yet"}, {"endpoint", request.endpoint()}}, 501);
  } catch (const std::exception&) {
    // The empty description makes the built-in page take its text from the table's 501 entry.
    return plain_error_page(501, {});
  }
}

}  // namespace quorvane::web
