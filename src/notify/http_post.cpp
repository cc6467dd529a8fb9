#include "notify/http_post.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/peer_gate.hpp"
#include "core/text.hpp"

namespace quorvane::notify {

namespace {

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The parts of a web URL that the redirect checks and the log cleaning need.
struct WebUrl {
  std::string scheme, host, port, user_info, path_and_query;
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string value(out);
  curl_free(out);
  return value;
}

std::optional<WebUrl> parse_web_url(std::string_view text) {
  ensure_curl_global();
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string s(text);
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  WebUrl w;
  w.scheme = core::ascii_lower(url_part(u.get(), CURLUPART_SCHEME).value_or(""));
  if (w.scheme != "http" && w.scheme != "https") return std::nullopt;
  w.host = core::ascii_lower(url_part(u.get(), CURLUPART_HOST).value_or(""));
  if (w.host.empty()) return std::nullopt;
  w.port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  const auto user = url_part(u.get(), CURLUPART_USER);
  const auto password = url_part(u.get(), CURLUPART_PASSWORD);
  if (user) w.user_info = *user;
  if (password) w.user_info += ":" + *password;
  w.path_and_query = url_part(u.get(), CURLUPART_PATH).value_or("");
  if (auto query = url_part(u.get(), CURLUPART_QUERY)) w.path_and_query += "?" + *query;
  return w;
}

bool same_origin(const WebUrl& a, const WebUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// A stopping process ends a request's exchange at its next progress tick.
int stop_check(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return core::process_stop_requested() && core::on_request_path() ? 1 : 0;
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  if (body->size() < kMaxAnswerBody) body->append(data, std::min(n, kMaxAnswerBody - body->size()));
  return n;  // the rest is read and dropped
}

std::vector<std::string> secrets_of(const HttpPostRequest& request, const WebUrl& url) {
  std::vector<std::string> secrets;
  for (const auto& [name, value] : request.headers)
    if (!core::trim(value).empty()) secrets.push_back(value);
  if (!url.user_info.empty()) secrets.push_back(url.user_info);
  return secrets;
}

struct Hop {
  long status = 0;
  std::string body;
  std::string redirect_url;
};

// One request without redirect following. Throws HttpTransportError with a
// cleaned text.
Hop send_once(const std::string& url, bool post, bool own_headers, const HttpPostRequest& request,
              std::chrono::milliseconds remaining, const std::vector<std::string>& secrets) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw HttpTransportError("HTTP client could not be initialised");
  CURL* c = curl.get();
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Hop hop;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) throw HttpTransportError("HTTP client out of memory");
    (void)headers.release();
    headers.reset(next);
  };
  // No "Expect: 100-continue" round trip for larger bodies.
  add_header("Expect:");
  for (const auto& [name, value] : request.headers) {
    if (!own_headers) break;
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      throw HttpTransportError("invalid header " + name);
    add_header(name + ": " + value);
  }
  if (post) add_header("Content-Type: " + request.content_type);

  const long limit_ms = std::max<long>(1, static_cast<long>(remaining.count()));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop.body);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Quorvane");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stop_check);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc);
    throw HttpTransportError(clean_error_text(text, url, secrets));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop.status);
  char* location = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
    hop.redirect_url = location;
  return hop;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string web_peer(std::string_view url) { return "web:" + url_origin(url); }

bool is_web_url(std::string_view url) { return parse_web_url(url).has_value(); }

std::string url_origin(std::string_view url) {
  const auto w = parse_web_url(url);
  if (!w) return "(invalid URL)";
  return w->scheme + "://" + w->host + ":" + w->port;
}

std::string clean_error_text(std::string_view text, std::string_view url,
                             const std::vector<std::string>& secrets) {
  std::string out(text);
  std::vector<std::string> pieces;
  if (!url.empty()) pieces.emplace_back(url);
  if (const auto w = parse_web_url(url)) {
    if (w->path_and_query.size() > 1) pieces.push_back(w->path_and_query);
    if (!w->user_info.empty()) pieces.push_back(w->user_info);
  }
  for (const auto& s : secrets)
    if (!s.empty()) pieces.push_back(s);
  // Longest first, so that a piece holding another goes as a whole.
  std::sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& p : pieces) out = core::replace_all(out, p, "***");
  return out;
}

HttpAnswer http_post(const HttpPostRequest& request) {
  const auto first = parse_web_url(request.url);
  if (!first) throw HttpTransportError("only http:// and https:// URLs are allowed");
  const std::vector<std::string> secrets = secrets_of(request, *first);
  // A request's worker waits on this address only beside a few others.
  const core::PeerPass pass = core::enter_peer(web_peer(request.url));
  if (!pass)
    throw HttpTransportError(fmt::format("{} did not answer: {} requests wait on it already", url_origin(request.url),
                                         core::peer_limit()));
  const auto deadline = std::chrono::steady_clock::now() + request.time_limit;

  std::string url = request.url;
  WebUrl current = *first;
  bool post = true;
  for (int hops = 0;; ++hops) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0)
      throw HttpTransportError("Operation timed out after " + std::to_string(request.time_limit.count()) +
                               " milliseconds");
    // The sender's own headers (tokens) never travel to another origin.
    Hop hop = send_once(url, post, same_origin(*first, current), request, remaining, secrets);
    if (!is_redirect(hop.status) || hop.redirect_url.empty()) return HttpAnswer{hop.status, std::move(hop.body)};

    const auto target = parse_web_url(hop.redirect_url);
    const bool allowed = target && (request.redirects == RedirectPolicy::any_web_origin ||
                                    same_origin(*first, *target));
    if (!allowed) return HttpAnswer{hop.status, std::move(hop.body)};
    if (hops + 1 > request.max_redirects)
      throw HttpTransportError("Exceeded " + std::to_string(request.max_redirects) + " redirects.");
    if (hop.status == 303 || ((hop.status == 301 || hop.status == 302) && post)) post = false;
    url = hop.redirect_url;
    current = *target;
  }
}

}  // namespace quorvane::notify
