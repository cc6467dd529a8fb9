#include "repo/repo_s3.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <pugixml.hpp>

#include "core/json_read.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/peer_gate.hpp"
#include "core/text.hpp"
#include "repo/s3_signing.hpp"

namespace quorvane::repo {

namespace {

using core::json;

constexpr std::uint64_t kMinPartSize = 5ull << 20;
constexpr std::uint64_t kMaxParts = 10000;
constexpr std::size_t kHashBlock = 1 << 20;

// ---- Normalisation ----

bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// A value taken as text; a missing or empty one gives empty text.
std::string as_text(const json& v) {
  if (!truthy(v)) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return core::python_float_str(v.get<double>());
  return v.dump();
}

std::int64_t as_days(const json& v) {
  std::int64_t days = 0;
  if (!truthy(v)) {
    days = 0;
  } else if (v.is_boolean()) {
    days = 1;
  } else if (v.is_number_integer()) {
    days = v.get<std::int64_t>();
  } else if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    days = u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d)) days = d >= 9.2e18 ? INT64_MAX : (d <= -9.2e18 ? INT64_MIN : static_cast<std::int64_t>(d));
  } else if (v.is_string()) {
    days = core::parse_python_int(v.get<std::string>()).value_or(0);
  }
  return std::max<std::int64_t>(0, days);
}

const json& field(const json& obj, const char* name) {
  static const json null_value;
  auto it = obj.find(name);
  return it == obj.end() ? null_value : *it;
}

S3Config normalise_object(const json& obj) {
  S3Config cfg;
  cfg.endpoint = core::trim(as_text(field(obj, "endpoint")));
  while (!cfg.endpoint.empty() && cfg.endpoint.back() == '/') cfg.endpoint.pop_back();
  cfg.bucket = core::trim(as_text(field(obj, "bucket")));
  cfg.prefix = core::trim_chars(core::trim(as_text(field(obj, "prefix"))), "/");
  std::string region = core::trim(as_text(field(obj, "region")));
  cfg.region = region.empty() ? "us-east-1" : region;
  const json& fps = field(obj, "force_path_style");
  cfg.force_path_style = fps.is_null() ? true : truthy(fps);
  cfg.object_lock_days = as_days(field(obj, "object_lock_days"));
  std::string mode = as_text(field(obj, "object_lock_mode"));
  mode = core::ascii_upper(core::trim(mode.empty() ? std::string("GOVERNANCE") : mode));
  cfg.object_lock_mode = (mode == "COMPLIANCE") ? mode : std::string("GOVERNANCE");
  return cfg;
}

const S3Config& require(const std::optional<S3Config>& cfg) {
  if (!cfg) throw core::InvalidValueError("S3 configuration is missing or unreadable: no bucket");
  return *cfg;
}

// ---- Time ----

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

std::string amz_date(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  std::int64_t rem = secs - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
}

// ---- Hashes of a file range ----

struct RangeDigest {
  std::string sha256_hex;
  std::string md5_base64;
};

RangeDigest digest_range(int fd, std::uint64_t offset, std::uint64_t length, const std::string& path) {
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
  std::vector<char> buffer(kHashBlock);
  std::uint64_t done = 0;
  while (done < length) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      EVP_MD_CTX_free(sha);
      EVP_MD_CTX_free(md5);
      throw core::OsError(fmt::format("[Errno {}] {}: {}", e, std::strerror(e), core::python_repr(path)), e);
    }
    EVP_DigestUpdate(sha, buffer.data(), static_cast<std::size_t>(n));
    EVP_DigestUpdate(md5, buffer.data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  RangeDigest result;
  EVP_DigestFinal_ex(sha, out, &len);
  result.sha256_hex = core::hex_encode(std::string_view(reinterpret_cast<char*>(out), len));
  EVP_DigestFinal_ex(md5, out, &len);
  result.md5_base64 = core::base64_encode(std::string_view(reinterpret_cast<char*>(out), len));
  EVP_MD_CTX_free(sha);
  EVP_MD_CTX_free(md5);
  return result;
}

// ---- Transport ----

struct Body {
  const std::string* memory = nullptr;  // either a text ...
  int fd = -1;                          // ... or a range of a file
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t sent = 0;
  std::string path;
};

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct Transfer {
  Body* body = nullptr;
  Response* response = nullptr;
  int sink_fd = -1;  // the answer's body of a successful GET goes here
  CURL* curl = nullptr;
  int sink_errno = 0;
  bool too_large = false;  // the answer's body went past kS3AnswerLimit
};

size_t read_body(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  Body* b = t->body;
  std::size_t room = size * count;
  std::uint64_t left = b->length - b->sent;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
  if (n == 0) return 0;
  if (b->memory != nullptr) {
    std::memcpy(buffer, b->memory->data() + b->offset + b->sent, n);
  } else {
    ssize_t got;
    do {
      got = ::pread(b->fd, buffer, n, static_cast<off_t>(b->offset + b->sent));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return CURL_READFUNC_ABORT;
    n = static_cast<std::size_t>(got);
  }
  b->sent += n;
  return n;
}

size_t write_answer(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (t->sink_fd >= 0 && status >= 200 && status < 300) {
    std::size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(t->sink_fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        t->sink_errno = errno;
        return 0;
      }
      done += static_cast<std::size_t>(w);
    }
    return n;
  }
  if (t->response->body.size() + n > kS3AnswerLimit) {
    t->too_large = true;
    return 0;  // ends the transfer: a body this long is no answer to read
  }
  t->response->body.append(data, n);
  return n;
}

// A stopping process ends a request's transfers at their next progress
// tick. A run's transfer goes on until the process ends, so that its row is
// closed as interrupted, never as a failure of the service.
int stop_check(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return core::process_stop_requested() && core::on_request_path() ? 1 : 0;
}

size_t header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string line(data, n);
  if (core::starts_with(line, "HTTP/")) {
    t->response->headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos)
    t->response->headers[core::ascii_lower(core::trim(line.substr(0, colon)))] = core::trim(line.substr(colon + 1));
  return n;
}

std::string reason_phrase(long status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

struct ErrorInfo {
  std::string code;
  std::string message;
};

ErrorInfo error_of(const Response& r) {
  ErrorInfo info;
  pugi::xml_document doc;
  if (!r.body.empty() && doc.load_buffer(r.body.data(), r.body.size())) {
    pugi::xml_node err = doc.child("Error");
    info.code = err.child_value("Code");
    info.message = err.child_value("Message");
  }
  if (info.code.empty()) info.code = std::to_string(r.status);
  if (info.message.empty()) info.message = reason_phrase(r.status);
  return info;
}

bool retryable_code(const std::string& code) {
  static const char* codes[] = {"Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
                                "TooManyRequestsException", "ProvisionedThroughputExceededException",
                                "TransactionInProgressException", "RequestLimitExceeded", "BandwidthLimitExceeded",
                                "LimitExceededException", "RequestThrottled", "SlowDown", "PriorRequestNotComplete",
                                "EC2ThrottledException", "RequestTimeout", "RequestTimeoutException",
                                "InternalError"};
  for (const char* c : codes)
    if (code == c) return true;
  return false;
}

bool retryable_curl(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_COULDNT_RESOLVE_HOST:
      return true;
    default:
      return false;
  }
}

void curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlHandle {
  CURL* h = curl_easy_init();
  ~CurlHandle() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

struct CurlHeaders {
  curl_slist* list = nullptr;
  ~CurlHeaders() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// One S3 client: the address and keys of one configuration, used for the
// requests of one operation call.
class S3Client {
 public:
  S3Client(const S3Config& cfg, std::string access_key, std::string secret_key, const S3TransferOptions& options)
      : cfg_(cfg), address_(detail::s3_address(cfg)), options_(options) {
    creds_.access_key = std::move(access_key);
    creds_.secret_key = std::move(secret_key);
    creds_.region = cfg.region.empty() ? "us-east-1" : cfg.region;
    curl_global();
  }

  const S3Config& cfg() const { return cfg_; }
  const S3TransferOptions& options() const { return options_; }

  // Sends one request, retrying transient failures, and returns a 2xx
  // answer; every other answer throws S3Error.
  Response call(std::string_view operation, const std::string& method, const std::optional<std::string>& key,
                std::vector<std::pair<std::string, std::string>> query,
                std::vector<std::pair<std::string, std::string>> headers, Body* body,
                const std::string& payload_hash, int sink_fd = -1) {
    std::string path = address_.base_path;
    if (key) {
      path += "/" + sigv4_uri_encode(*key, true);
    } else if (path.empty()) {
      path = "/";
    }
    std::string query_text = sigv4_canonical_query(query);
    std::string url = address_.scheme_host + path + (query_text.empty() ? "" : "?" + query_text);

    // A request's worker waits on this service only beside a few others:
    // past the bound it hears at once that the service did not answer.
    const core::PeerPass pass = core::enter_peer("s3:" + address_.scheme_host + "/" + cfg_.bucket);
    if (!pass)
      throw S3Unanswered(fmt::format("The endpoint URL \"{}\" did not answer: {} requests wait on it already",
                                     address_.scheme_host, core::peer_limit()));

    int attempts = std::max(1, options_.max_attempts);
    for (int attempt = 1;; ++attempt) {
      if (body != nullptr) body->sent = 0;
      if (sink_fd >= 0) {
        if (::ftruncate(sink_fd, 0) != 0 || ::lseek(sink_fd, 0, SEEK_SET) < 0)
          throw core::OsError(fmt::format("[Errno {}] {}", errno, std::strerror(errno)), errno);
      }
      Response response;
      CURLcode rc = perform(method, url, path, query, headers, body, payload_hash, sink_fd, response);
      bool last = attempt >= attempts;
      if (rc != CURLE_OK) {
        if (!last && retryable_curl(rc) && !core::process_stop_requested()) {
          back_off(attempt);
          continue;
        }
        throw S3Unanswered(
            fmt::format("Could not connect to the endpoint URL: \"{}\": {}", url, curl_easy_strerror(rc)));
      }
      if (response.status >= 200 && response.status < 300) return response;
      ErrorInfo err = error_of(response);
      bool transient = response.status == 429 || response.status == 500 || response.status == 502 ||
                       response.status == 503 || response.status == 504 || retryable_code(err.code);
      if (!last && transient) {
        back_off(attempt);
        continue;
      }
      throw S3Error(err.code, std::string(operation), err.message, response.status);
    }
  }

 private:
  CURLcode perform(const std::string& method, const std::string& url, const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& query,
                   const std::vector<std::pair<std::string, std::string>>& extra, Body* body,
                   const std::string& payload_hash, int sink_fd, Response& response) {
    auto clock_now = options_.clock ? options_.clock->now() : core::system_clock().now();
    std::string date = amz_date(clock_now);
    SigV4Request req;
    req.method = method;
    req.path = path;
    req.query = query;
    req.headers = {{"host", address_.host}, {"x-amz-date", date}, {"x-amz-content-sha256", payload_hash}};
    for (const auto& h : extra) req.headers.push_back(h);
    req.payload_hash = payload_hash;

    CurlHeaders headers;
    headers.add("Host: " + address_.host);
    for (const auto& [name, value] : req.headers)
      if (name != "host") headers.add(name + ": " + value);
    headers.add("Authorization: " + sigv4_authorization(req, creds_, date));
    headers.add("Expect:");
    headers.add("Accept:");

    CurlHandle curl;
    if (curl.h == nullptr) return CURLE_FAILED_INIT;
    Body no_body;
    Transfer transfer;
    transfer.body = body;
    transfer.response = &response;
    transfer.sink_fd = sink_fd;
    transfer.curl = curl.h;
    curl_easy_setopt(curl.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.h, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl.h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl.h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl.h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl.h, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_s);
    curl_easy_setopt(curl.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.h, CURLOPT_LOW_SPEED_TIME,
                     method == "GET" ? std::min(options_.stall_timeout_s, options_.read_stall_timeout_s)
                                     : options_.stall_timeout_s);
    if (options_.overall_timeout_s > 0) curl_easy_setopt(curl.h, CURLOPT_TIMEOUT, options_.overall_timeout_s);
    curl_easy_setopt(curl.h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.h, CURLOPT_WRITEFUNCTION, &write_answer);
    curl_easy_setopt(curl.h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl.h, CURLOPT_HEADERFUNCTION, &header_line);
    curl_easy_setopt(curl.h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl.h, CURLOPT_XFERINFOFUNCTION, &stop_check);
    curl_easy_setopt(curl.h, CURLOPT_NOPROGRESS, 0L);
    if (method == "HEAD") {
      curl_easy_setopt(curl.h, CURLOPT_NOBODY, 1L);
    } else if (body != nullptr || method == "PUT" || method == "POST") {
      if (body == nullptr) transfer.body = &no_body;
      curl_easy_setopt(curl.h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl.h, CURLOPT_READFUNCTION, &read_body);
      curl_easy_setopt(curl.h, CURLOPT_READDATA, &transfer);
      curl_easy_setopt(curl.h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(transfer.body->length));
      if (method != "PUT") curl_easy_setopt(curl.h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(curl.h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    CURLcode rc = curl_easy_perform(curl.h);
    if (transfer.too_large)
      throw core::RuntimeFailure(fmt::format("Too large an answer from \"{}\" (over {} bytes)", url, kS3AnswerLimit));
    if (transfer.sink_errno != 0)
      throw core::OsError(fmt::format("[Errno {}] {}", transfer.sink_errno, std::strerror(transfer.sink_errno)),
                          transfer.sink_errno);
    curl_easy_getinfo(curl.h, CURLINFO_RESPONSE_CODE, &response.status);
    return rc;
  }

  void back_off(int attempt) const {
    static thread_local std::mt19937 rng{std::random_device{}()};
    double base = options_.retry_base_delay_ms * std::pow(2.0, attempt - 1);
    std::uniform_real_distribution<double> jitter(0.5, 1.0);
    auto ms = static_cast<long>(std::min(20000.0, base * jitter(rng)));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  S3Config cfg_;
  detail::S3Address address_;
  S3TransferOptions options_;
  SigV4Credentials creds_;
};

// The answers of s3_conditional_writes, per endpoint and bucket.
struct ConditionalWriteAnswers {
  std::mutex mutex;
  std::map<std::string, bool> answers;
};

ConditionalWriteAnswers& conditional_write_answers() {
  static ConditionalWriteAnswers& answers = *new ConditionalWriteAnswers;
  return answers;
}

const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string text_sha256(const std::string& text) { return core::sha256_hex(text); }

pugi::xml_node load_xml(pugi::xml_document& doc, const Response& r, const char* root, std::string_view operation) {
  if (!doc.load_buffer(r.body.data(), r.body.size()))
    throw core::RuntimeFailure(fmt::format("Unreadable answer to the {} operation", operation));
  pugi::xml_node node = doc.child(root);
  if (!node) {
    pugi::xml_node err = doc.child("Error");
    if (err) throw S3Error(err.child_value("Code"), std::string(operation), err.child_value("Message"), r.status);
    throw core::RuntimeFailure(fmt::format("Unexpected answer to the {} operation", operation));
  }
  return node;
}

class FileGuard {
 public:
  explicit FileGuard(int fd) : fd_(fd) {}
  ~FileGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

[[noreturn]] void throw_errno_path(int e, const std::string& path) {
  throw core::OsError(fmt::format("[Errno {}] {}: {}", e, std::strerror(e), core::python_repr(path)), e);
}

std::string cut_chars(const std::string& text, std::size_t count) {
  std::u32string cps = core::utf8_to_u32(text);
  if (cps.size() <= count) return text;
  return core::u32_to_utf8(cps.substr(0, count));
}

}  // namespace

// ---- Records ----

S3Error::S3Error(std::string code, std::string operation, std::string message, long http_status)
    : core::RuntimeFailure(
          fmt::format("An error occurred ({}) when calling the {} operation: {}", code, operation, message)),
      code_(std::move(code)),
      operation_(std::move(operation)),
      http_status_(http_status) {}

std::string s3_config_document(const S3Config& cfg) {
  nlohmann::ordered_json doc;
  doc["endpoint"] = cfg.endpoint;
  doc["bucket"] = cfg.bucket;
  doc["prefix"] = cfg.prefix;
  doc["region"] = cfg.region;
  doc["force_path_style"] = cfg.force_path_style;
  doc["object_lock_days"] = cfg.object_lock_days;
  doc["object_lock_mode"] = cfg.object_lock_mode;
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void to_json(core::json& out, const S3Config& cfg) {
  out = core::json{{"endpoint", cfg.endpoint},
                   {"bucket", cfg.bucket},
                   {"prefix", cfg.prefix},
                   {"region", cfg.region},
                   {"force_path_style", cfg.force_path_style},
                   {"object_lock_days", cfg.object_lock_days},
                   {"object_lock_mode", cfg.object_lock_mode}};
}

std::optional<S3Config> parse_s3_config(const core::json& raw) {
  try {
    if (!truthy(raw)) return std::nullopt;
    if (raw.is_object()) return normalise_object(raw);
    if (!raw.is_string()) return std::nullopt;
    const auto parsed = core::read_json(raw.get<std::string>());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return normalise_object(*parsed);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<S3Config> parse_s3_config(const S3Config& cfg) {
  core::json j;
  to_json(j, cfg);
  return parse_s3_config(j);
}

std::string display_s3_path(const std::optional<S3Config>& cfg) {
  std::string bucket = cfg && !cfg->bucket.empty() ? cfg->bucket : "bucket";
  std::string prefix = cfg ? cfg->prefix : "";
  return "s3://" + bucket + (prefix.empty() ? "" : "/" + prefix);
}

std::string object_key(const S3Config& cfg, const std::vector<std::optional<std::string>>& parts) {
  std::vector<std::string> chunks;
  if (!cfg.prefix.empty()) {
    std::string p = core::trim_chars(cfg.prefix, "/");
    if (!p.empty()) chunks.push_back(p);
  }
  for (const auto& part : parts) {
    std::string p = core::trim_chars(core::replace_all(part.value_or(""), "\\", "/"), "/");
    if (!p.empty()) chunks.push_back(p);
  }
  return core::join(chunks, "/");
}

namespace detail {

std::string iso8601_utc(std::chrono::system_clock::time_point t) {
  std::string compact = amz_date(t);  // YYYYMMDDTHHMMSSZ
  return compact.substr(0, 4) + "-" + compact.substr(4, 2) + "-" + compact.substr(6, 2) + "T" + compact.substr(9, 2) +
         ":" + compact.substr(11, 2) + ":" + compact.substr(13, 2) + "Z";
}

std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view text) {
  std::string s = core::trim(text);
  int y, mo, d, h, mi, se;
  int consumed = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &consumed) != 6) return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::string rest = s.substr(static_cast<std::size_t>(consumed));
  std::int64_t micros = 0;
  if (!rest.empty() && rest[0] == '.') {
    std::size_t i = 1;
    std::string digits;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) digits.push_back(rest[i++]);
    digits = (digits + "000000").substr(0, 6);
    micros = std::stoll(digits);
    rest = rest.substr(i);
  }
  std::int64_t offset = 0;
  if (rest == "Z" || rest == "z" || rest.empty()) {
    offset = 0;
  } else if ((rest[0] == '+' || rest[0] == '-') && rest.size() >= 5) {
    int oh = 0, om = 0;
    if (std::sscanf(rest.c_str() + 1, "%2d:%2d", &oh, &om) != 2 && std::sscanf(rest.c_str() + 1, "%2d%2d", &oh, &om) != 2)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                      mi * 60 + se - offset;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs) +
                                                                      std::chrono::microseconds(micros)));
}

S3Address s3_address(const S3Config& cfg) {
  std::string endpoint = cfg.endpoint;
  std::string region = cfg.region.empty() ? "us-east-1" : cfg.region;
  if (endpoint.empty())
    endpoint = region == "us-east-1" ? "https://s3.amazonaws.com" : "https://s3." + region + ".amazonaws.com";
  std::string scheme = "https";
  std::string rest = endpoint;
  auto sep = endpoint.find("://");
  if (sep != std::string::npos) {
    scheme = core::ascii_lower(endpoint.substr(0, sep));
    rest = endpoint.substr(sep + 3);
  }
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string base = slash == std::string::npos ? "" : rest.substr(slash);
  while (!base.empty() && base.back() == '/') base.pop_back();

  const std::string& b = cfg.bucket;
  bool dns_ok = b.size() >= 3 && b.size() <= 63 && std::isalnum(static_cast<unsigned char>(b.front())) &&
                std::isalnum(static_cast<unsigned char>(b.back()));
  for (char c : b)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' ||
          (c == '.' && scheme == "http")))
      dns_ok = false;

  S3Address out;
  if (!cfg.force_path_style && dns_ok) {
    out.host = b + "." + authority;
    out.base_path = base;
  } else {
    out.host = authority;
    out.base_path = base + "/" + sigv4_uri_encode(b, false);
  }
  out.scheme_host = scheme + "://" + out.host;
  return out;
}

}  // namespace detail

// ---- Operations ----

void put_file(const S3ConfigInput& cfg_in, const std::string& access_key, const std::string& secret_key,
              const std::string& local_path, const std::string& key, const S3TransferOptions& options) {
  const S3Config& cfg = require(cfg_in.get());
  if (cfg.bucket.empty()) throw core::InvalidValueError("S3 bucket is required.");
  S3Client client(cfg, access_key, secret_key, options);

  std::vector<std::pair<std::string, std::string>> lock_headers;
  if (cfg.object_lock_days > 0) {
    if (cfg.object_lock_days > 3000000) throw core::InvalidValueError("object_lock_days is too large");
    auto now = options.clock ? options.clock->now() : core::system_clock().now();
    // Whole seconds, rounded up: the retention never falls short.
    auto until = std::chrono::ceil<std::chrono::seconds>(now + std::chrono::hours(24) * cfg.object_lock_days);
    lock_headers = {{"x-amz-object-lock-mode", cfg.object_lock_mode.empty() ? "GOVERNANCE" : cfg.object_lock_mode},
                    {"x-amz-object-lock-retain-until-date", detail::iso8601_utc(until)}};
  }

  // Only a regular file is sent (a fifo at its name never holds the open).
  const int fd = core::open_regular_file(local_path, O_RDONLY);
  FileGuard guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno_path(errno, local_path);
  auto size = static_cast<std::uint64_t>(st.st_size);

  if (size < std::max<std::uint64_t>(1, options.multipart_threshold)) {
    RangeDigest digest = digest_range(fd, 0, size, local_path);
    Body body;
    body.fd = fd;
    body.length = size;
    body.path = local_path;
    auto headers = lock_headers;
    headers.emplace_back("content-md5", digest.md5_base64);
    if (options.only_if_absent) headers.emplace_back("if-none-match", "*");
    client.call("PutObject", "PUT", key, {}, headers, &body, digest.sha256_hex);
    return;
  }

  std::uint64_t part_size = std::max(options.part_size, kMinPartSize);
  part_size = std::max(part_size, (size + kMaxParts - 1) / kMaxParts);

  Response created = client.call("CreateMultipartUpload", "POST", key, {{"uploads", ""}}, lock_headers, nullptr,
                                 kEmptySha256);
  pugi::xml_document created_doc;
  std::string upload_id =
      load_xml(created_doc, created, "InitiateMultipartUploadResult", "CreateMultipartUpload").child_value("UploadId");
  if (upload_id.empty()) throw core::RuntimeFailure("CreateMultipartUpload answered without an UploadId");

  try {
    if (options.on_multipart_open) options.on_multipart_open(upload_id);
    std::vector<std::pair<int, std::string>> etags;
    int number = 1;
    for (std::uint64_t offset = 0; offset < size; offset += part_size, ++number) {
      std::uint64_t length = std::min(part_size, size - offset);
      RangeDigest digest = digest_range(fd, offset, length, local_path);
      Body body;
      body.fd = fd;
      body.offset = offset;
      body.length = length;
      body.path = local_path;
      Response part = client.call("UploadPart", "PUT", key,
                                  {{"partNumber", std::to_string(number)}, {"uploadId", upload_id}},
                                  {{"content-md5", digest.md5_base64}}, &body, digest.sha256_hex);
      auto it = part.headers.find("etag");
      if (it == part.headers.end() || it->second.empty())
        throw core::RuntimeFailure("UploadPart answered without an ETag");
      etags.emplace_back(number, it->second);
    }
    std::string xml = "<CompleteMultipartUpload>";
    for (const auto& [n, etag] : etags) {
      std::string quoted = etag;
      quoted = core::replace_all(quoted, "&", "&amp;");
      quoted = core::replace_all(quoted, "\"", "&quot;");
      xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", n, quoted);
    }
    xml += "</CompleteMultipartUpload>";
    Body body;
    body.memory = &xml;
    body.length = xml.size();
    std::vector<std::pair<std::string, std::string>> done_headers = {{"content-type", "application/xml"}};
    if (options.only_if_absent) done_headers.emplace_back("if-none-match", "*");
    Response done = client.call("CompleteMultipartUpload", "POST", key, {{"uploadId", upload_id}}, done_headers,
                                &body, text_sha256(xml));
    // The service may answer 200 and still report a failure in the body.
    pugi::xml_document done_doc;
    load_xml(done_doc, done, "CompleteMultipartUploadResult", "CompleteMultipartUpload");
  } catch (...) {
    try {
      S3TransferOptions once = options;
      once.max_attempts = 1;
      abort_multipart_upload(cfg, access_key, secret_key, key, upload_id, once);
      if (options.on_multipart_closed) options.on_multipart_closed(upload_id);
    } catch (...) {
      // The failure that matters is the one being reported.
    }
    throw;
  }
  if (options.on_multipart_closed) options.on_multipart_closed(upload_id);
}

void abort_multipart_upload(const S3ConfigInput& cfg_in, const std::string& access_key,
                            const std::string& secret_key, const std::string& key, const std::string& upload_id,
                            const S3TransferOptions& options) {
  const S3Config& cfg = require(cfg_in.get());
  if (cfg.bucket.empty()) throw core::InvalidValueError("S3 bucket is required.");
  if (key.empty() || upload_id.empty()) throw core::InvalidValueError("A key and an upload id are required.");
  S3Client client(cfg, access_key, secret_key, options);
  client.call("AbortMultipartUpload", "DELETE", key, {{"uploadId", upload_id}}, {}, nullptr, kEmptySha256);
}

void download_file(const S3ConfigInput& cfg_in, const std::string& access_key, const std::string& secret_key,
                   const std::string& key, const std::string& local_path, const S3TransferOptions& options) {
  const S3Config& cfg = require(cfg_in.get());
  std::filesystem::path target(local_path);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw_errno_path(ec.value(), folder.string());
  if (cfg.bucket.empty()) throw core::InvalidValueError("S3 bucket is required.");
  S3Client client(cfg, access_key, secret_key, options);

  std::string part = local_path + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno_path(errno, part);
  FileGuard guard(fd);
  try {
    Response r = client.call("GetObject", "GET", key, {}, {}, nullptr, kEmptySha256, fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_errno_path(errno, part);
    auto it = r.headers.find("content-length");
    if (it != r.headers.end()) {
      auto expected = core::parse_python_int(it->second);
      if (expected && *expected != static_cast<std::int64_t>(st.st_size))
        throw core::RuntimeFailure(fmt::format("Download of {} ended after {} of {} bytes", key, st.st_size, *expected));
    }
    if (::fsync(fd) != 0) throw_errno_path(errno, part);
    if (::close(guard.release()) != 0) throw_errno_path(errno, part);
    if (::rename(part.c_str(), local_path.c_str()) != 0) throw_errno_path(errno, local_path);
  } catch (...) {
    ::unlink(part.c_str());
    throw;
  }
}

struct S3RangeReader::Impl {
  S3Config cfg;
  S3Client client;
  std::string key;
  std::uint64_t size;
  std::size_t range;
  std::uint64_t offset = 0;  // of the next range to fetch
  std::string held;
  std::size_t pos = 0;
  Impl(S3Config c, std::string access, std::string secret, std::string k, std::uint64_t n, std::size_t r,
       const S3TransferOptions& options)
      : cfg(std::move(c)),
        client(cfg, std::move(access), std::move(secret), options),
        key(std::move(k)),
        size(n),
        range(std::max<std::size_t>(r, 1)) {}
};

S3RangeReader::S3RangeReader(const S3ConfigInput& cfg, std::string access_key, std::string secret_key,
                             std::string key, std::uint64_t size, std::size_t range_bytes,
                             const S3TransferOptions& options)
    : impl_(std::make_unique<Impl>(require(cfg.get()), std::move(access_key), std::move(secret_key), std::move(key),
                                   size, range_bytes, options)) {
  if (impl_->cfg.bucket.empty()) throw core::InvalidValueError("S3 bucket is required.");
}

S3RangeReader::~S3RangeReader() = default;

std::size_t S3RangeReader::read(char* buffer, std::size_t size) {
  Impl& d = *impl_;
  if (d.pos == d.held.size()) {
    if (d.offset >= d.size || size == 0) return 0;
    const std::uint64_t last = std::min<std::uint64_t>(d.offset + d.range, d.size) - 1;
    Response r = d.client.call("GetObject", "GET", d.key, {},
                               {{"range", fmt::format("bytes={}-{}", d.offset, last)}}, nullptr, kEmptySha256);
    if (r.body.size() != last - d.offset + 1)
      throw core::RuntimeFailure(
          fmt::format("Download of {} gave {} bytes at {} instead of {}", d.key, r.body.size(), d.offset, last - d.offset + 1));
    d.held = std::move(r.body);
    d.pos = 0;
    d.offset = last + 1;
  }
  const std::size_t n = std::min(size, d.held.size() - d.pos);
  std::memcpy(buffer, d.held.data() + d.pos, n);
  d.pos += n;
  return n;
}

namespace {

// Each page of a ListObjectsV2 of `query` (its continuation followed),
// handed to `page`. A page marked truncated without a token cannot be
// continued; ending quietly would pass an incomplete listing off as
// complete.
void for_each_list_page(const S3ConfigInput& cfg_in, const std::string& access_key, const std::string& secret_key,
                        const std::vector<std::pair<std::string, std::string>>& query,
                        const S3TransferOptions& options, const std::function<void(pugi::xml_node)>& page) {
  const S3Config& cfg = require(cfg_in.get());
  if (cfg.bucket.empty()) throw core::InvalidValueError("S3 bucket is required.");
  S3Client client(cfg, access_key, secret_key, options);
  std::string token;
  for (;;) {
    std::vector<std::pair<std::string, std::string>> q = query;
    q.insert(q.begin(), {"list-type", "2"});
    if (!token.empty()) q.emplace_back("continuation-token", token);
    if (options.list_page_size > 0) q.emplace_back("max-keys", std::to_string(options.list_page_size));
    Response r = client.call("ListObjectsV2", "GET", std::nullopt, q, {}, nullptr, kEmptySha256);
    pugi::xml_document doc;
    pugi::xml_node root = load_xml(doc, r, "ListBucketResult", "ListObjectsV2");
    page(root);
    std::string truncated = core::ascii_lower(core::trim(root.child_value("IsTruncated")));
    if (truncated != "true") return;
    token = root.child_value("NextContinuationToken");
    if (token.empty())
      throw core::RuntimeFailure("ListObjectsV2 answered a truncated page without a continuation token");
  }
}

std::string folder_of(const std::string& prefix) {
  return prefix.empty() || core::ends_with(prefix, "/") ? prefix : prefix + "/";
}

}  // namespace

std::vector<S3Object> list_keys(const S3ConfigInput& cfg_in, const std::string& access_key,
                                const std::string& secret_key, const std::string& prefix,
                                const S3TransferOptions& options) {
  const std::string folder = folder_of(prefix);
  std::vector<S3Object> out;
  for_each_list_page(cfg_in, access_key, secret_key, {{"prefix", folder}, {"delimiter", "/"}}, options,
                     [&](pugi::xml_node root) {
                       for (pugi::xml_node c : root.children("Contents")) {
                         std::string k = c.child_value("Key");
                         std::string name;
                         if (core::starts_with(k, folder)) {
                           name = k.substr(folder.size());
                         } else {
                           auto cut = k.rfind('/');
                           name = cut == std::string::npos ? k : k.substr(cut + 1);
                         }
                         if (name.empty() || name.back() == '/') continue;
                         std::int64_t size = core::parse_python_int(c.child_value("Size")).value_or(0);
                         out.push_back({k, name, size});
                       }
                     });
  return out;
}

std::vector<S3Object> list_keys_starting(const S3ConfigInput& cfg_in, const std::string& access_key,
                                         const std::string& secret_key, const std::string& key_start,
                                         const S3TransferOptions& options) {
  std::vector<S3Object> out;
  for_each_list_page(cfg_in, access_key, secret_key, {{"prefix", key_start}}, options, [&](pugi::xml_node root) {
    for (pugi::xml_node c : root.children("Contents")) {
      std::string k = c.child_value("Key");
      if (!core::starts_with(k, key_start)) continue;
      std::string name = k.substr(key_start.size());
      if (name.empty()) continue;
      std::int64_t size = core::parse_python_int(c.child_value("Size")).value_or(0);
      out.push_back({k, name, size});
    }
  });
  return out;
}

std::vector<std::string> list_prefixes(const S3ConfigInput& cfg_in, const std::string& access_key,
                                       const std::string& secret_key, const std::string& prefix,
                                       const S3TransferOptions& options) {
  const std::string folder = folder_of(prefix);
  std::vector<std::string> out;
  for_each_list_page(cfg_in, access_key, secret_key, {{"prefix", folder}, {"delimiter", "/"}}, options,
                     [&](pugi::xml_node root) {
                       for (pugi::xml_node c : root.children("CommonPrefixes")) {
                         std::string k = c.child_value("Prefix");
                         if (!core::starts_with(k, folder)) continue;
                         std::string name = k.substr(folder.size());
                         while (!name.empty() && name.back() == '/') name.pop_back();
                         if (!name.empty() && name.find('/') == std::string::npos) out.push_back(name);
                       }
                     });
  return out;
}

std::pair<bool, std::string> delete_key(const S3ConfigInput& cfg_in, const std::string& access_key,
                                        const std::string& secret_key, const std::string& key,
                                        const S3TransferOptions& options) {
  const std::optional<S3Config>& cfg = cfg_in.get();
  try {
    const S3Config& c = require(cfg);
    S3Client client(c, access_key, secret_key, options);
    client.call("DeleteObject", "DELETE", key, {}, {}, nullptr, kEmptySha256);
    return {true, "OK"};
  } catch (const std::exception& e) {
    std::string msg = e.what();
    if (msg.find("AccessDenied") != std::string::npos || msg.find("ObjectLocked") != std::string::npos ||
        core::ascii_lower(msg).find("worm") != std::string::npos)
      return {false, "Object Lock / access denied: " + cut_chars(msg, 220)};
    return {false, cut_chars(msg, 300)};
  }
}

bool s3_conditional_writes(const S3ConfigInput& cfg_in, const std::string& access_key, const std::string& secret_key,
                           const S3TransferOptions& options) {
  const S3Config& cfg = require(cfg_in.get());
  const std::string cache_key = cfg.endpoint + "\n" + cfg.bucket;
  auto& known = conditional_write_answers();
  {
    std::lock_guard lock(known.mutex);
    auto it = known.answers.find(cache_key);
    if (it != known.answers.end()) return it->second;
  }
  S3TransferOptions once = options;
  once.max_attempts = std::min(std::max(1, options.max_attempts), 2);
  once.only_if_absent = false;
  S3Client client(cfg, access_key, secret_key, once);
  const std::string key = object_key(cfg, ".conditional-write-probe-" + core::hex_encode(core::random_bytes(8)));
  const std::string payload = "probe";
  auto put = [&] {
    Body body;
    body.memory = &payload;
    body.length = payload.size();
    client.call("PutObject", "PUT", key, {}, {{"if-none-match", "*"}}, &body, text_sha256(payload));
  };
  bool supported = false;
  bool written = false;
  try {
    put();
    written = true;
    put();  // a service that ignores the condition replaces the probe
  } catch (const S3Error& e) {
    supported = written && (e.http_status() == 412 || e.code() == "PreconditionFailed");
  } catch (const std::exception&) {
  }
  if (written) {
    try {
      client.call("DeleteObject", "DELETE", key, {}, {}, nullptr, kEmptySha256);
    } catch (const std::exception&) {
      // A probe that stays behind is five bytes under a name no backup has.
    }
  }
  std::lock_guard lock(known.mutex);
  known.answers[cache_key] = supported;
  return supported;
}

void reset_s3_conditional_writes() {
  auto& known = conditional_write_answers();
  std::lock_guard lock(known.mutex);
  known.answers.clear();
}

std::optional<std::int64_t> head_object_size(const S3ConfigInput& cfg_in, const std::string& access_key,
                                             const std::string& secret_key, const std::string& key,
                                             const S3TransferOptions& options) {
  const S3Config& c = require(cfg_in.get());
  S3Client client(c, access_key, secret_key, options);
  try {
    const Response r = client.call("HeadObject", "HEAD", key, {}, {}, nullptr, kEmptySha256);
    // An object's answer always tells its length: one that does not (a
    // service that says 200 and then garbage) cannot be read, and is never
    // taken for an object that exists, nor for a name that is taken.
    const auto it = r.headers.find("content-length");
    const std::string length = it == r.headers.end() ? std::string() : core::trim(it->second);
    if (length.empty() || length.size() > 18 || !core::is_ascii_digits(length))
      throw core::RuntimeFailure(fmt::format("Unreadable answer to the HeadObject operation of {}: no object length",
                                             display_s3_path(c) + "/" + key));
    return static_cast<std::int64_t>(std::stoll(length));
  } catch (const S3Error& e) {
    if (e.http_status() == 404) return std::nullopt;
    throw;
  }
}

std::optional<std::chrono::system_clock::time_point> object_locked_until(const S3ConfigInput& cfg_in,
                                                                         const std::string& access_key,
                                                                         const std::string& secret_key,
                                                                         const std::string& key,
                                                                         const S3TransferOptions& options) {
  try {
    const S3Config& cfg = require(cfg_in.get());
    S3Client client(cfg, access_key, secret_key, options);
    Response r = client.call("GetObjectRetention", "GET", key, {{"retention", ""}}, {}, nullptr, kEmptySha256);
    pugi::xml_document doc;
    if (r.body.empty() || !doc.load_buffer(r.body.data(), r.body.size())) return std::nullopt;
    std::string until = doc.child("Retention").child_value("RetainUntilDate");
    if (until.empty()) return std::nullopt;
    return detail::parse_iso8601(until);
  } catch (...) {
    return std::nullopt;
  }
}

void throw_s3_fault(const std::exception& e) {
  // (Rethrown as it is, never as a sliced copy: S3Unanswered stays itself.)
  if (dynamic_cast<const RepositoryFault*>(&e) != nullptr) throw;
  if (const auto* refused = dynamic_cast<const S3Error*>(&e)) {
    std::string fault = fmt::format("HTTP {}", refused->http_status());
    if (!refused->code().empty() && refused->code() != std::to_string(refused->http_status()))
      fault += " " + refused->code();
    throw RepositoryFault(e.what(), fault);
  }
  const std::string text = e.what();
  if (core::starts_with(text, "Unreadable answer") || core::starts_with(text, "Unexpected answer") ||
      core::starts_with(text, "Too large an answer"))
    throw RepositoryFault(text, "unreadable answer");
  throw RepositoryFault(text, text);
}

S3TransferOptions s3_check_options() {
  S3TransferOptions o;
  o.max_attempts = 1;
  o.connect_timeout_s = kS3CheckLimitSeconds;
  o.stall_timeout_s = kS3CheckLimitSeconds;
  o.overall_timeout_s = kS3CallLimitSeconds;
  return o;
}

std::pair<bool, std::string> test_s3_access(const S3ConfigInput& cfg_in, const std::string& access_key,
                                            const std::string& secret_key, const S3TransferOptions& options) {
  const std::optional<S3Config>& cfg = cfg_in.get();
  if (!cfg || cfg->bucket.empty()) return {false, "S3 bucket is required."};
  if (core::trim(access_key).empty() || core::trim(secret_key).empty())
    return {false, "S3 access key and secret key are required."};
  try {
    S3Client client(*cfg, core::trim(access_key), core::trim(secret_key), options);
    client.call("HeadBucket", "HEAD", std::nullopt, {}, {}, nullptr, kEmptySha256);
    std::string folder = core::trim_chars(cfg->prefix, "/");
    if (!folder.empty()) folder += "/";
    client.call("ListObjectsV2", "GET", std::nullopt, {{"list-type", "2"}, {"prefix", folder}, {"max-keys", "1"}}, {},
                nullptr, kEmptySha256);
    return {true, "OK"};
  } catch (const std::exception& e) {
    return {false, cut_chars(e.what(), 300)};
  }
}

}  // namespace quorvane::repo
