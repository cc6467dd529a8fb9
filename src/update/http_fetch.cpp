#include "update/http_fetch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "config/version.hpp"
#include "core/text.hpp"
#include "notify/http_post.hpp"

namespace quorvane::update {

namespace {

std::atomic<bool> g_stopping{false};

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Transfer {
  const FetchRequest* request = nullptr;
  CURL* curl = nullptr;
  bool stopped = false;
  std::uint64_t received = 0;
  std::string stop_text;  // set when the bound, not the sink, stopped it
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n == 0) return 0;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 && status < 400) return n;  // a redirect's own body is dropped
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  const std::uint64_t announced = length > 0 ? static_cast<std::uint64_t>(length) : 0;
  // Never more than announced, never more than the bound.
  t->received += n;
  if ((announced != 0 && t->received > announced) ||
      (t->request->max_bytes != 0 && t->received > t->request->max_bytes)) {
    t->stopped = true;
    t->stop_text = "the answer is longer than its announced length or bound";
    return 0;
  }
  if (t->request->sink && !t->request->sink(std::string_view(data, n), announced)) {
    t->stopped = true;
    return 0;
  }
  return n;
}

int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return g_stopping.load() ? 1 : 0; }

std::string scheme_of(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  return core::ascii_lower(url.substr(0, colon));
}

// Replaces every copy of the address in a client text by its display form.
std::string clean(std::string text, std::string_view url) {
  const std::string shown = display_url(url);
  if (!url.empty() && shown.size() != url.size()) text = core::replace_all(text, std::string(url), shown);
  // A redirect target may carry a query of its own: cut every "?..." word.
  std::string out;
  bool in_query = false;
  for (char c : text) {
    if (c == '?') in_query = true;
    if (in_query && (c == ' ' || c == '\'' || c == '"' || c == ')')) in_query = false;
    if (!in_query) out += c;
  }
  return out;
}


constexpr int kMaxRedirects = 5;

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One GET without following redirects: the empty text when the body went to
// the sink, else the address a redirect names. Throws FetchError.
std::string fetch_once(const FetchRequest& request, const std::string& url, const std::string& scheme,
                       std::chrono::milliseconds remaining) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw FetchError("HTTP client could not be initialised");
  CURL* c = curl.get();
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Transfer transfer;
  transfer.request = &request;
  transfer.curl = c;
  const std::string agent = std::string("Quorvane/") + config::APP_VERSION;
  const long limit_ms = std::max<long>(1, static_cast<long>(remaining.count()));
  const long connect_ms = std::min<long>(
      limit_ms, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(request.connect_timeout).count()));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, connect_ms));
  // No byte for read_timeout seconds ends the transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.read_timeout.count()));
  if (request.max_bytes != 0)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  const char* ca_file = std::getenv("QUORV_UPDATE_CA_FILE");
  if (ca_file != nullptr && *ca_file != '\0') {
    // The extra authority beside the system's own.
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file);
    curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (transfer.stopped) throw FetchError(transfer.stop_text.empty() ? request.stop_text : transfer.stop_text);
    if (rc == CURLE_FILESIZE_EXCEEDED) throw FetchError("the answer is larger than " + std::to_string(request.max_bytes) + " bytes");
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc);
    throw FetchError(clean(std::move(text), url));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (!is_redirect(status)) return {};
  char* location = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr || *location == '\0')
    throw FetchError("redirect without a target (HTTP " + std::to_string(status) + ")");
  return location;
}

}  // namespace

std::string display_url(std::string_view url) {
  const auto q = url.find('?');
  return std::string(q == std::string_view::npos ? url : url.substr(0, q));
}

bool plain_http_allowed() {
  const char* v = std::getenv("QUORV_UPDATE_ALLOW_HTTP");
  return v != nullptr && std::string_view(v) == "1";
}

void stop_all_fetches() { g_stopping.store(true); }

namespace detail {
void allow_fetches_again() { g_stopping.store(false); }
}  // namespace detail

void fetch(const FetchRequest& request) {
  if (g_stopping.load()) throw FetchError("the program is shutting down");
  const std::string scheme = scheme_of(request.url);
  if (request.url.find_first_of(std::string_view("\0\r\n \t", 5)) != std::string::npos ||
      (scheme != "https" && scheme != "http"))
    throw FetchError("not an http:// or https:// address");
  if (scheme == "http" && !plain_http_allowed())
    throw FetchError("plain http:// is refused (set QUORV_UPDATE_ALLOW_HTTP=1 to allow it)");
  const std::string origin = notify::url_origin(request.url);
  const auto deadline = std::chrono::steady_clock::now() + request.total_timeout;

  ensure_curl_global();
  std::string url = request.url;
  for (int hops = 0;; ++hops) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0)
      throw FetchError("Operation timed out after " + std::to_string(request.total_timeout.count()) +
                       " milliseconds");
    std::string next = fetch_once(request, url, scheme, remaining);
    if (next.empty()) return;
    if (hops + 1 > kMaxRedirects) throw FetchError("Maximum (5) redirects followed");
    const std::string next_scheme = scheme_of(next);
    if (next.find_first_of(std::string_view("\0\r\n \t", 5)) != std::string::npos ||
        (next_scheme != "https" && (next_scheme != "http" || scheme == "https")))
      throw FetchError("redirect to a refused address");
    if (request.same_origin_redirects && notify::url_origin(next) != origin)
      throw FetchError("redirect to another origin refused (" + notify::url_origin(next) + ")");
    url = std::move(next);
  }
}

}  // namespace quorvane::update
