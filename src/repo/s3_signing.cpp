/*
 * Turns a request, credentials and a timestamp into an AWS Signature Version 4 Authorization value
 * through pure text functions that share no state. The request is reduced to canonical text, its
 * hash goes into the string to sign, and a key derived from the secret signs that string. The
 * header block and the list of signed names come from the same sorted headers, so they agree. The
 * request sent must carry the same values and timestamp, or the service computes another
 * signature.
 */
#include "repo/s3_signing.hpp"

#include <algorithm>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace quorvane::repo {

namespace {

// Header values: surrounding blanks trimmed, inner runs of blanks collapsed.
std::string canonical_header_value(std::string_view value) {
  std::string out;
  bool in_space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      in_space = true;
      continue;
    }
    // A blank is written only when a later character arrives, so trailing blanks vanish, and the
    // empty test drops leading ones: "  a \t b " becomes "a b".
    if (in_space && !out.empty()) out.push_back(' ');
    in_space = false;
    out.push_back(c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> canonical_headers(const SigV4Request& request) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.headers)
    headers.emplace_back(core::ascii_lower(name), canonical_header_value(value));
  // Names are lower-cased before sorting, because the order must be that of the lower-case names.
  // The stable sort keeps headers of equal name in their given order.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return headers;
}

std::string date_of(std::string_view amz_date) { return std::string(amz_date.substr(0, 8)); }

}  // namespace

std::string sigv4_uri_encode(std::string_view text, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char would give a negative index into the hex table. The
  // bytes C3 A9 become "%C3%A9".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string sigv4_canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [name, value] : query) encoded.emplace_back(sigv4_uri_encode(name, false), sigv4_uri_encode(value, false));
  // Sorting follows encoding because the two orders can differ: "a:" becomes "a%3A" and sorts
  // before "a1", although ":" comes after "1" in ASCII.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name + "=" + value;
  }
  return out;
}

std::string sigv4_signed_headers(const SigV4Request& request) {
  std::string out;
  for (const auto& [name, value] : canonical_headers(request)) {
    if (!out.empty()) out.push_back(';');
    out += name;
  }
  return out;
}

std::string sigv4_canonical_request(const SigV4Request& request) {
  std::string out = request.method + "\n";
  // The path is taken as already encoded; encoding it again would turn "%20" into "%2520".
  out += (request.path.empty() ? std::string("/") : request.path) + "\n";
  out += sigv4_canonical_query(request.query) + "\n";
  for (const auto& [name, value] : canonical_headers(request)) out += name + ":" + value + "\n";
  // Every header line already ends in a newline, so this one makes the blank line that closes the
  // header block.
  out += "\n";
  out += sigv4_signed_headers(request) + "\n";
  out += request.payload_hash;
  return out;
}

std::string sigv4_string_to_sign(const SigV4Request& request, const SigV4Credentials& credentials,
                                 std::string_view amz_date) {
  std::string scope = date_of(amz_date) + "/" + credentials.region + "/" + credentials.service + "/aws4_request";
  return "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" +
         core::sha256_hex(sigv4_canonical_request(request));
}

std::string sigv4_signature(const SigV4Request& request, const SigV4Credentials& credentials,
                            std::string_view amz_date) {
  // Each HMAC result is the key of the next, so the order date, region, service, "aws4_request" is
  // fixed and must match the scope in the string to sign.
  std::string k_date = core::hmac_sha256("AWS4" + credentials.secret_key, date_of(amz_date));
  std::string k_region = core::hmac_sha256(k_date, credentials.region);
  std::string k_service = core::hmac_sha256(k_region, credentials.service);
  std::string k_signing = core::hmac_sha256(k_service, "aws4_request");
  return core::hex_encode(core::hmac_sha256(k_signing, sigv4_string_to_sign(request, credentials, amz_date)));
}

std::string sigv4_authorization(const SigV4Request& request, const SigV4Credentials& credentials,
                                std::string_view amz_date) {
  // This scope must equal the one in sigv4_string_to_sign, since the service rebuilds the signed
  // text from it.
  std::string scope = date_of(amz_date) + "/" + credentials.region + "/" + credentials.service + "/aws4_request";
  return "AWS4-HMAC-SHA256 Credential=" + credentials.access_key + "/" + scope +
         ",SignedHeaders=" + sigv4_signed_headers(request) +
         ",Signature=" + sigv4_signature(request, credentials, amz_date);
}

}  // namespace quorvane::repo
