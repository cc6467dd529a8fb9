// Outgoing HTTP POST: the one request shape of the push and webhook senders.
//
// A POST of a body to an http:// or https:// URL under one time limit that
// covers the whole exchange (name resolution, connecting, TLS, every
// redirect hop, reading the answer). Certificates and host names are always
// checked against the system's authorities. Redirects are followed by hand,
// at most five, and only to http:// or https:// targets; a sender that
// carries a secret header can keep them to the first URL's origin, in which
// case a redirect elsewhere is not followed and its 3xx answer is returned.
// Like a browser, 301 and 302 after a POST and every 303 continue as a GET
// without body; 307 and 308 repeat the POST.
//
// Failure texts never hold the URL's path or query (where webhook tokens
// live) nor any of the request's secret texts; the host may stay.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace quorvane::notify {

enum class RedirectPolicy {
  any_web_origin,  // follow to any http:// or https:// URL
  same_origin,     // follow only to the same scheme, host and port
};

struct HttpPostRequest {
  std::string url;
  std::string body;
  std::string content_type = "application/json";
  // Further headers (name, value). Their values count as secrets.
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds time_limit{5000};
  RedirectPolicy redirects = RedirectPolicy::any_web_origin;
  int max_redirects = 5;
};

struct HttpAnswer {
  long status = 0;
  std::string body;  // at most kMaxAnswerBody bytes are kept
};

inline constexpr std::size_t kMaxAnswerBody = 64 * 1024;

// The request ended without an answer: a URL that is not http:// or
// https://, name resolution, connection, TLS, the time limit, too many
// redirects. The text is already cleaned (see the unit comment).
class HttpTransportError : public core::RuntimeFailure {
 public:
  using core::RuntimeFailure::RuntimeFailure;
};

// ---- Functions ----

// Sends the request and answers the final answer (a 3xx answer when its
// redirect is not followed). Throws HttpTransportError.
HttpAnswer http_post(const HttpPostRequest& request);

// True when `url` parses as an absolute http:// or https:// URL with a host.
bool is_web_url(std::string_view url);

// The identity of the address a URL posts to, for the bound on the request
// workers that wait on one peer (core/peer_gate.hpp): its origin.
std::string web_peer(std::string_view url);

// "scheme://host:port" of a web URL (no user, path or query), for log lines;
// "(invalid URL)" when it does not parse.
std::string url_origin(std::string_view url);

// `text` with every occurrence of the URL, of its path-and-query and of each
// secret replaced by "***".
std::string clean_error_text(std::string_view text, std::string_view url,
                             const std::vector<std::string>& secrets);

}  // namespace quorvane::notify
