// Fernet tokens: authenticated symmetric encryption of small secrets.
//
// The published token format: a version byte 0x80, the creation time as a
// big-endian 64-bit count of seconds since the Unix epoch, a 16-byte random
// IV, the AES-128-CBC ciphertext (PKCS#7 padding) and an HMAC-SHA256 over all
// of the above, the whole encoded as URL-safe base64 with padding. A key is
// the URL-safe base64 text of 32 bytes: the first half signs, the second
// half encrypts. Tokens made by any other implementation of the format
// decrypt here, and the other way round.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace quorvane::core {

// A token that does not verify under the key: wrong key, damaged or
// truncated data, bad padding, or (with a time limit) too old or too far in
// the future.
class InvalidToken : public RuntimeFailure {
 public:
  InvalidToken() : RuntimeFailure("Invalid Fernet token") {}
};

class Fernet {
 public:
  // ---- Constructors ----

  // From the key text (URL-safe base64 of 32 bytes, padding required; the
  // standard alphabet's "+" and "/" are accepted too). Throws
  // InvalidValueError "Fernet key must be 32 url-safe base64-encoded bytes."
  explicit Fernet(std::string_view key);

  // ---- Functions ----

  // A fresh key text: 32 random bytes, URL-safe base64, 44 characters.
  static std::string generate_key();

  // The token (ASCII) of `plaintext` (any bytes), stamped with the current time.
  std::string encrypt(std::string_view plaintext) const;
  // As encrypt, with the time stamp and IV given (tests, known vectors).
  std::string encrypt_at_time(std::string_view plaintext, std::int64_t unix_seconds,
                              std::string_view iv16) const;

  // The plaintext bytes of `token`. With `ttl_seconds`, a token older than
  // that, or stamped more than 60 seconds in the future, is refused; without
  // it, any age is accepted. Throws InvalidToken.
  std::string decrypt(std::string_view token, std::optional<std::int64_t> ttl_seconds = {}) const;
  std::string decrypt_at_time(std::string_view token, std::int64_t ttl_seconds,
                              std::int64_t now_unix_seconds) const;

  // ---- Getters ----

  // The token's time stamp, after verifying its signature. Throws InvalidToken.
  std::int64_t extract_timestamp(std::string_view token) const;

 private:
  std::string verified_payload(std::string_view token, std::int64_t* timestamp) const;

  std::string signing_key_;     // 16 bytes
  std::string encryption_key_;  // 16 bytes
};

}  // namespace quorvane::core
