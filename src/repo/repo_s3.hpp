// S3 object storage back-end.
//
// Repositories of storage type "s3" keep their archives as objects in a
// bucket of an S3-compatible store (AWS, MinIO, R2, Wasabi ...), under an
// optional key prefix and optionally with Object Lock retention on every
// upload. Every operation is given the configuration and both keys, makes
// its own client, does its work and returns: nothing is cached, nothing is
// logged.
//
// Transport: libcurl with SigV4 signing (repo/s3_signing.hpp), TLS
// verification on, explicit connect and stall time-outs, retries with
// back-off on 5xx answers, throttling and broken connections. Uploads above
// a threshold go as multipart uploads, each part with its SHA-256 and
// Content-MD5. XML answers are read with pugixml.
//
// Errors: a refused request throws S3Error whose text reads
// "An error occurred (Code) when calling the Op operation: Message"; a
// transport failure throws core::RuntimeFailure; a missing configuration
// throws core::InvalidValueError.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "repo/repo_fault.hpp"

namespace quorvane::repo {

// The normalised S3 configuration of one repository.
struct S3Config {
  std::string endpoint;
  std::string bucket;
  std::string prefix;
  std::string region = "us-east-1";
  bool force_path_style = true;
  std::int64_t object_lock_days = 0;
  std::string object_lock_mode = "GOVERNANCE";
  bool operator==(const S3Config&) const = default;
};

// The configuration document: a JSON object with the seven fields in their
// fixed order, non-ASCII characters written as they are.
std::string s3_config_document(const S3Config& cfg);
void to_json(core::json& out, const S3Config& cfg);

// Normalises a configuration given as a JSON object, a JSON document text
// (a JSON string value) or nothing. Nothing comes back for missing, empty or
// unreadable input, and for JSON that is not an object. Never throws.
std::optional<S3Config> parse_s3_config(const core::json& raw);
std::optional<S3Config> parse_s3_config(const S3Config& cfg);

// Anything an operation accepts as its configuration; normalised first.
class S3ConfigInput {
 public:
  S3ConfigInput(const S3Config& cfg) : cfg_(parse_s3_config(cfg)) {}                 // NOLINT
  S3ConfigInput(const std::optional<S3Config>& cfg)                                  // NOLINT
      : cfg_(cfg ? parse_s3_config(*cfg) : std::nullopt) {}
  S3ConfigInput(const core::json& raw) : cfg_(parse_s3_config(raw)) {}              // NOLINT
  S3ConfigInput(const std::string& document) : cfg_(parse_s3_config(core::json(document))) {}  // NOLINT
  S3ConfigInput(const char* document) : cfg_(parse_s3_config(core::json(std::string(document)))) {}  // NOLINT
  const std::optional<S3Config>& get() const { return cfg_; }

 private:
  std::optional<S3Config> cfg_;
};

// "s3://bucket[/prefix]"; the record is used as it is.
std::string display_s3_path(const std::optional<S3Config>& cfg);
// The record's prefix and the parts, each stripped of slashes at both ends
// (backslashes of the parts become slashes), joined by "/".
std::string object_key(const S3Config& cfg, const std::vector<std::optional<std::string>>& parts);
template <typename... Parts>
std::string object_key(const S3Config& cfg, const Parts&... parts) {
  return object_key(cfg, std::vector<std::optional<std::string>>{std::optional<std::string>(parts)...});
}

// A refused S3 request.
// A call that the service never answered: the endpoint could not be
// reached, or took the connection and sent too little in the time given.
class S3Unanswered : public RepositoryUnanswered {
 public:
  using RepositoryUnanswered::RepositoryUnanswered;
};

class S3Error : public core::RuntimeFailure {
 public:
  S3Error(std::string code, std::string operation, std::string message, long http_status);
  const std::string& code() const { return code_; }
  const std::string& operation() const { return operation_; }
  long http_status() const { return http_status_; }

 private:
  std::string code_;
  std::string operation_;
  long http_status_;
};

// Throws a failed S3 call's error as the repository fault it tells: a
// RepositoryFault (S3Unanswered) as it is, a refusal as "HTTP <status>
// <code>", an answer that cannot be read as "unreadable answer", anything
// else with its own text. Called while `e` is the exception being handled
// (inside its catch block).
[[noreturn]] void throw_s3_fault(const std::exception& e);

// Transfer and transport settings.
struct S3TransferOptions {
  std::uint64_t multipart_threshold = 8ull << 20;  // files of this size or more go in parts
  std::uint64_t part_size = 8ull << 20;            // at least 5 MiB; grows to stay under 10000 parts
  int max_attempts = 5;                            // per request
  int retry_base_delay_ms = 200;                   // doubled on each retry
  long connect_timeout_s = 60;
  long stall_timeout_s = 60;                       // a transfer below 1 byte/s this long fails
  long read_stall_timeout_s = 10;                  // the same for a body read (GET): no byte this long ends it
  long overall_timeout_s = 0;                      // each try ends after this long; 0: no limit
  int list_page_size = 0;                          // keys per listing page; 0 leaves it to the service
  // Uploads only when no object has the key (If-None-Match: * on the put
  // and on the completion of a multipart upload); a taken key throws
  // S3Error with status 412. Services that ignore the condition replace the
  // object: ask s3_conditional_writes first.
  bool only_if_absent = false;
  const core::Clock* clock = nullptr;              // the system clock when null
  // A multipart upload's id as soon as the service made it, before the
  // first part is sent (a throw aborts the upload), and again once the
  // upload is complete or aborted, so that the caller can name what a
  // killed process would leave open.
  std::function<void(const std::string& upload_id)> on_multipart_open;
  std::function<void(const std::string& upload_id)> on_multipart_closed;
};

// One listed object.
struct S3Object {
  std::string key;
  std::string name;
  std::int64_t size = 0;
  bool operator==(const S3Object&) const = default;
};

// Uploads `local_path` to `key`; with object_lock_days > 0 the object gets
// the lock mode and a retain-until date days x 24 h after the start, in UTC.
void put_file(const S3ConfigInput& cfg, const std::string& access_key, const std::string& secret_key,
              const std::string& local_path, const std::string& key, const S3TransferOptions& options = {});
// Aborts the multipart upload `upload_id` of `key` (one request, no
// retries beyond options.max_attempts). Throws S3Error when the service
// refuses (an unknown upload id is NoSuchUpload, 404), core::RuntimeFailure
// for transport failures.
void abort_multipart_upload(const S3ConfigInput& cfg, const std::string& access_key, const std::string& secret_key,
                            const std::string& key, const std::string& upload_id,
                            const S3TransferOptions& options = {});
// Downloads `key` into `local_path` (folders made as needed); the file
// appears under its name only when complete.
void download_file(const S3ConfigInput& cfg, const std::string& access_key, const std::string& secret_key,
                   const std::string& key, const std::string& local_path, const S3TransferOptions& options = {});
// Reads the first `size` bytes of `key` in order, one ranged GET of at most
// `range_bytes` at a time (so at most that much is held), for an answer that
// streams an object without a local copy. read() throws S3Error or
// core::RuntimeFailure as the other calls do, also for a range answered
// with more or fewer bytes than asked. An answer's body held in memory
// (a range, a listing) is at most kS3AnswerLimit bytes: a longer one fails
// the call as "Too large an answer", never read on.
inline constexpr std::size_t kS3AnswerLimit = (4u << 20) + (64u << 10);
class S3RangeReader {
 public:
  S3RangeReader(const S3ConfigInput& cfg, std::string access_key, std::string secret_key, std::string key,
                std::uint64_t size, std::size_t range_bytes = 4u << 20, const S3TransferOptions& options = {});
  ~S3RangeReader();
  S3RangeReader(const S3RangeReader&) = delete;
  S3RangeReader& operator=(const S3RangeReader&) = delete;
  // Up to `size` bytes; 0 at the end.
  std::size_t read(char* buffer, std::size_t size);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The objects directly under the folder `prefix`, page after page.
std::vector<S3Object> list_keys(const S3ConfigInput& cfg, const std::string& access_key,
                                const std::string& secret_key, const std::string& prefix,
                                const S3TransferOptions& options = {});
// Every object whose key begins with `key_start` (no delimiter: at any
// depth), page after page; each name is the key after `key_start`.
std::vector<S3Object> list_keys_starting(const S3ConfigInput& cfg, const std::string& access_key,
                                         const std::string& secret_key, const std::string& key_start,
                                         const S3TransferOptions& options = {});
// The names of the "folders" directly under `prefix` (the common prefixes
// of a delimiter listing, without the prefix and the trailing "/"), page
// after page, in the service's order.
std::vector<std::string> list_prefixes(const S3ConfigInput& cfg, const std::string& access_key,
                                       const std::string& secret_key, const std::string& prefix,
                                       const S3TransferOptions& options = {});
// (true, "OK"), or (false, message) naming an Object Lock refusal.
std::pair<bool, std::string> delete_key(const S3ConfigInput& cfg, const std::string& access_key,
                                        const std::string& secret_key, const std::string& key,
                                        const S3TransferOptions& options = {});
// True when the service refuses a conditional upload onto a taken key
// (If-None-Match: *), as AWS S3 does; false for services that ignore the
// condition or do not know it, and when the probe fails. Found out once per
// endpoint and bucket by writing a small probe object twice under the
// configuration's prefix and removing it; the answer is remembered for the
// process.
bool s3_conditional_writes(const S3ConfigInput& cfg, const std::string& access_key, const std::string& secret_key,
                           const S3TransferOptions& options = {});
// Forgets the remembered answers of s3_conditional_writes (tests).
void reset_s3_conditional_writes();

// The stored size of `key`, or nothing when there is no such object.
// Throws S3Error for other refusals, core::RuntimeFailure for transport
// failures and for an answer without a readable length ("Unreadable
// answer to the HeadObject operation ...").
std::optional<std::int64_t> head_object_size(const S3ConfigInput& cfg, const std::string& access_key,
                                             const std::string& secret_key, const std::string& key,
                                             const S3TransferOptions& options = {});
// The object's retain-until moment, or nothing (no retention, or any error).
std::optional<std::chrono::system_clock::time_point> object_locked_until(const S3ConfigInput& cfg,
                                                                         const std::string& access_key,
                                                                         const std::string& secret_key,
                                                                         const std::string& key,
                                                                         const S3TransferOptions& options = {});
// The options of a check or a listing that a request waits for: one
// attempt per call, given up after kS3CheckLimitSeconds without a byte and
// after kS3CallLimitSeconds in all, so that a silent or dripping service
// holds the request for seconds, not for the retries of a transfer.
inline constexpr long kS3CheckLimitSeconds = 10;
inline constexpr long kS3CallLimitSeconds = 15;
S3TransferOptions s3_check_options();
// Checks the configuration and keys: HeadBucket, then a one-key listing.
std::pair<bool, std::string> test_s3_access(const S3ConfigInput& cfg, const std::string& access_key,
                                            const std::string& secret_key,
                                            const S3TransferOptions& options = s3_check_options());

namespace detail {
// "YYYY-MM-DDTHH:MM:SSZ" (UTC) and back; the reader also takes fractions
// and numeric offsets.
std::string iso8601_utc(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view text);
// The request URL's base and Host header for a bucket.
struct S3Address {
  std::string scheme_host;  // "https://bucket.s3.amazonaws.com"
  std::string host;         // Host header value
  std::string base_path;    // "" or "/bucket" (encoded), without trailing slash
};
S3Address s3_address(const S3Config& cfg);
}  // namespace detail

}  // namespace quorvane::repo
