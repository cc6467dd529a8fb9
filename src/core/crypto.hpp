// Cryptographic and encoding primitives on OpenSSL: base64 and base64url,
// hex, secure random bytes, SHA-256, MD5, HMAC-SHA256 and a constant-time
// comparison.
//
// Bytes travel as std::string (any byte values) or std::vector<uint8_t>.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core {

using Bytes = std::vector<std::uint8_t>;

inline std::string_view as_chars(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Standard alphabet, with padding.
std::string base64_encode(std::string_view data);
// Strict standard base64 (padding required, no other characters; ASCII
// white space is NOT accepted). Throws InvalidValueError.
std::string base64_decode(std::string_view text);
// URL-safe alphabet ("-" and "_"), padded unless `pad` is false.
std::string base64url_encode(std::string_view data, bool pad = true);
// URL-safe base64; padding optional. Throws InvalidValueError.
std::string base64url_decode(std::string_view text);

std::string hex_encode(std::string_view data);
std::string hex_encode(const Bytes& data);
// Throws InvalidValueError for odd length or non-hex characters.
std::string hex_decode(std::string_view text);

// Bytes from the operating system's secure random source. Throws RuntimeFailure.
std::string random_bytes(std::size_t count);

std::string sha256(std::string_view data);       // 32 raw bytes
std::string sha256_hex(std::string_view data);   // 64 lower-case hex digits
std::string md5(std::string_view data);          // 16 raw bytes
std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 raw bytes

// Compares in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace quorvane::core
