/*
 * Converts bytes to and from text and wraps OpenSSL's random, digest and HMAC calls. The public
 * base64 functions differ only in the alphabet and padding rule they pass to one shared encoder
 * and decoder. Malformed text raises InvalidValueError, while a failing OpenSSL call raises
 * RuntimeFailure. Digests are returned as raw bytes, and hex is a separate step on top.
 */
#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

#include "core/errors.hpp"

namespace quorvane::core {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended, which would set the higher
  // bits of the group.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  // One byte leaves 8 bits for two characters, the last filled with zero bits: "f" (0x66) gives 25
  // and 32, so "Zg", then "==" if padded.
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

int value_of(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (url) {
    if (c == '-') return 62;
    if (c == '_') return 63;
  } else {
    if (c == '+') return 62;
    if (c == '/') return 63;
  }
  // "=" also ends here, so padding in the middle of a text is refused as an invalid character.
  return -1;
}

std::string decode(std::string_view text, bool url, bool require_padding) {
  std::size_t len = text.size();
  std::size_t pads = 0;
  while (len > 0 && text[len - 1] == '=') {
    --len;
    ++pads;
  }
  if (pads > 2) throw InvalidValueError("Invalid base64 padding");
  if (require_padding && (len + pads) % 4 != 0) throw InvalidValueError("Incorrect base64 padding");
  // A lone last character holds 6 bits, too few for a byte.
  if (len % 4 == 1) throw InvalidValueError("Invalid base64 length");
  // Reached with optional padding: "Zg" and "Zg==" pass, but "Zg=" is refused because padding,
  // once begun, must complete the group.
  if (pads && (len + pads) % 4 != 0) throw InvalidValueError("Incorrect base64 padding");
  std::string out;
  out.reserve(len * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    int v = value_of(text[i], url);
    if (v < 0) throw InvalidValueError("Invalid base64 character");
    // Old bits shift out of the top without harm, since at most the lowest 12 are still needed.
    // Bits left over after the last character are dropped.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view data) { return encode(data, kStd, true); }
std::string base64_decode(std::string_view text) { return decode(text, false, true); }
std::string base64url_encode(std::string_view data, bool pad) { return encode(data, kUrl, pad); }
std::string base64url_decode(std::string_view text) { return decode(text, true, false); }

std::string hex_encode(std::string_view data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // Unsigned, so that the shift yields an index from 0 to 15 for every byte value.
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string hex_encode(const Bytes& data) { return hex_encode(as_chars(data)); }

std::string hex_decode(std::string_view text) {
  // Checked first because the loop reads two characters at a time; an empty text passes and gives
  // an empty result.
  if (text.size() % 2) throw InvalidValueError("Odd-length hex string");
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int h = nib(text[i]), l = nib(text[i + 1]);
    if (h < 0 || l < 0) throw InvalidValueError("Non-hexadecimal digit found");
    out += static_cast<char>((h << 4) | l);
  }
  return out;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // A count of zero skips the random source and returns an empty string.
  if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw RuntimeFailure("Secure random source failed");
  return out;
}

namespace {
std::string digest(const EVP_MD* md, std::string_view data) {
  // Sized for the largest digest OpenSSL has; `len` then tells how many bytes this one filled.
  std::array<unsigned char, EVP_MAX_MD_SIZE> buf{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), buf.data(), &len, md, nullptr) != 1)
    throw RuntimeFailure("Digest failed");
  return std::string(reinterpret_cast<char*>(buf.data()), len);
}
}  // namespace

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }
std::string md5(std::string_view data) { return digest(EVP_md5(), data); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> buf{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), buf.data(), &len))
    throw RuntimeFailure("HMAC failed");
  return std::string(reinterpret_cast<char*>(buf.data()), len);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The comparison below reads a.size() bytes from both sides, so unequal lengths must leave
  // before it.
  if (a.size() != b.size()) {
    // Still touch the bytes so the time depends on lengths only.
    volatile unsigned char sink = 0;
    for (unsigned char c : a) sink = static_cast<unsigned char>(sink | c);
    (void)sink;
    return false;
  }
  // CRYPTO_memcmp does not stop at the first difference, so the time does not tell how many
  // leading bytes match.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvane::core
