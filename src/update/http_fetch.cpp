#include "update/http_fetch.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "config/version.hpp"
#include "core/text.hpp"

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
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n == 0) return 0;
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  const std::uint64_t announced = length > 0 ? static_cast<std::uint64_t>(length) : 0;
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

void fetch(const FetchRequest& request) {
  if (g_stopping.load()) throw FetchError("the program is shutting down");
  const std::string scheme = scheme_of(request.url);
  if (request.url.find_first_of(std::string_view("\0\r\n \t", 5)) != std::string::npos ||
      (scheme != "https" && scheme != "http"))
    throw FetchError("not an http:// or https:// address");
  if (scheme == "http" && !plain_http_allowed())
    throw FetchError("plain http:// is refused (set QUORV_UPDATE_ALLOW_HTTP=1 to allow it)");

  ensure_curl_global();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw FetchError("HTTP client could not be initialised");
  CURL* c = curl.get();
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Transfer transfer{&request, c, false};
  const std::string agent = std::string("Quorvane/") + config::APP_VERSION;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout.count()));
  // No byte for read_timeout seconds ends the transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.read_timeout.count()));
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
  if (rc == CURLE_OK) return;
  if (transfer.stopped) throw FetchError(request.stop_text);
  std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc);
  throw FetchError(clean(std::move(text), request.url));
}

}  // namespace quorvane::update
