// AWS Signature Version 4 for S3 requests.
//
// Builds the canonical request, the string to sign and the Authorization
// header of one request, on OpenSSL's SHA-256 and HMAC. Kept apart from the
// transport so that the signing can be checked against the published test
// vectors.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::repo {

struct SigV4Request {
  std::string method;                                         // "GET", "PUT" ...
  std::string path;                                           // already URI-encoded ("/bucket/a%20b")
  std::vector<std::pair<std::string, std::string>> query;     // raw names and values
  std::vector<std::pair<std::string, std::string>> headers;   // every header to sign, "host" included
  std::string payload_hash;                                   // hex SHA-256, or "UNSIGNED-PAYLOAD"
};

struct SigV4Credentials {
  std::string access_key;
  std::string secret_key;
  std::string region;
  std::string service = "s3";
};

// RFC 3986 encoding as SigV4 wants it: unreserved characters stay, every
// other byte becomes %XY (upper-case hex); "/" stays when `keep_slash`.
std::string sigv4_uri_encode(std::string_view text, bool keep_slash);
// "name=value&..." with encoded names and values, sorted.
std::string sigv4_canonical_query(const std::vector<std::pair<std::string, std::string>>& query);
// The canonical request text.
std::string sigv4_canonical_request(const SigV4Request& request);
// Lower-case header names joined by ";", sorted.
std::string sigv4_signed_headers(const SigV4Request& request);
// "AWS4-HMAC-SHA256\n<amz_date>\n<scope>\n<hex hash of canonical request>".
std::string sigv4_string_to_sign(const SigV4Request& request, const SigV4Credentials& credentials,
                                 std::string_view amz_date);
// Hex signature.
std::string sigv4_signature(const SigV4Request& request, const SigV4Credentials& credentials,
                            std::string_view amz_date);
// The Authorization header value.
std::string sigv4_authorization(const SigV4Request& request, const SigV4Credentials& credentials,
                                std::string_view amz_date);

}  // namespace quorvane::repo
