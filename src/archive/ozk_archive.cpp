// Archive keys, archive names and progress texts.
#include "archive/ozk_archive.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <string>

#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvane::archive {

namespace {

// Turns an archive key in any of its accepted forms into raw bytes, makes new keys, recognises
// archive names and produces progress texts. Key text takes two attempts through one lenient
// decoder, and the length is checked only on the decoded bytes, so stray characters alone do not
// make a key invalid. New keys are written in the alphabet the first attempt reads, so they decode
// back to the same bytes. Progress texts fall back to filling the key itself when the lookup
// throws.
constexpr const char* kMissingKey = "Brak klucza szyfrowania kopii zapasowych (backup_encryption_key)";

std::string length_message(std::size_t count) {
  return "Klucz musi mieć " + std::to_string(KEY_SIZE) + " bajtów (obecnie " + std::to_string(count) + ")";
}

// Lenient base64 decoding in the manner of a non-validating decoder:
// characters outside the alphabet are skipped, a pad sequence that completes
// a group ends the data, a group left with one data character is an error,
// and a group of two or three without its padding is "Incorrect padding".
// `url_safe` also accepts "-" and "_" (as "+" and "/").
std::vector<std::uint8_t> lenient_b64decode(std::string_view text, bool url_safe) {
  // Checked up front because the loop below would otherwise skip these bytes like any other
  // character outside the alphabet.
  for (unsigned char c : text) {
    if (c >= 0x80) throw core::InvalidValueError("string argument should contain only ASCII characters");
  }
  auto value_of = [url_safe](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (url_safe && c == '-') return 62;
    if (url_safe && c == '_') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0;
  int pads = 0;
  std::uint32_t left = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      ++pads;
      // A group of two characters needs two pads and a group of three needs one: "QQ==" yields the
      // single byte 0x41. Pads that come at the start of a group or after one character are
      // ignored, and whatever follows a completed group is never decoded.
      if (quad_pos >= 2 && quad_pos + pads >= 4) return out;
      continue;
    }
    int v = value_of(c);
    if (v < 0) continue;
    // Only pads with no data character between them count together; skipped characters do not
    // reset the count.
    pads = 0;
    switch (quad_pos) {
      case 0:
        left = static_cast<std::uint32_t>(v);
        quad_pos = 1;
        break;
      case 1:
        out.push_back(static_cast<std::uint8_t>((left << 2) | (static_cast<std::uint32_t>(v) >> 4)));
        left = static_cast<std::uint32_t>(v) & 0x0f;
        quad_pos = 2;
        break;
      case 2:
        out.push_back(static_cast<std::uint8_t>((left << 4) | (static_cast<std::uint32_t>(v) >> 2)));
        left = static_cast<std::uint32_t>(v) & 0x03;
        quad_pos = 3;
        break;
      default:
        out.push_back(static_cast<std::uint8_t>((left << 6) | static_cast<std::uint32_t>(v)));
        quad_pos = 0;
        break;
    }
  }
  // One character carries 6 bits, too few for a byte. Here the output is whole groups of three
  // bytes, so "QUJDR" (3 bytes out) reports 3 / 3 * 4 + 1 = 5 characters.
  if (quad_pos == 1) {
    throw core::InvalidValueError(
        "Invalid base64-encoded string: number of data characters (" + std::to_string(out.size() / 3 * 4 + 1) +
        ") cannot be 1 more than a multiple of 4");
  }
  if (quad_pos != 0) throw core::InvalidValueError("Incorrect padding");
  return out;
}

// A 32-byte key gives ten full groups (40 characters) and two bytes left over (3 characters), 43
// in all.
std::string b64url_unpadded(const std::uint8_t* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (size - i == 1) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (size - i == 2) {
    std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// Fills "{name}" placeholders; the text comes back unfilled when one has no
// value.
std::string fill_placeholders(std::string_view text, const MessageArgs& args) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '{') {
      std::size_t close = text.find('}', i + 1);
      if (close == std::string_view::npos) return std::string(text);
      std::string_view name = text.substr(i + 1, close - i - 1);
      const std::string* value = nullptr;
      // No early exit, so the last of several entries with the same name wins.
      for (const auto& [k, v] : args) {
        if (k == name) value = &v;
      }
      if (value == nullptr) return std::string(text);
      out += *value;
      // Continues after the brace in the source text, so braces inside an inserted value are not
      // expanded.
      i = close + 1;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> ensure_key(const KeyInput& key) {
  if (std::holds_alternative<std::monostate>(key)) throw core::InvalidValueError(kMissingKey);
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&key)) {
    if (bytes->size() != KEY_SIZE) throw core::InvalidValueError(length_message(bytes->size()));
    return *bytes;
  }
  const std::string stripped = core::trim(std::get<std::string>(key));
  std::vector<std::uint8_t> decoded;
  try {
    // The added "==" completes a group of two or three characters and is harmless after existing
    // padding. This attempt therefore fails only on non-ASCII text or a lone last character.
    decoded = lenient_b64decode(stripped + "==", true);
  } catch (const core::InvalidValueError&) {
    // Here "-" and "_" are skipped instead of decoded, which changes the character count; an error
    // from this second attempt is the one the caller sees.
    decoded = lenient_b64decode(stripped, false);
  }
  // Empty text ends up here as 0 bytes, not as a missing key.
  if (decoded.size() != KEY_SIZE) throw core::InvalidValueError(length_message(decoded.size()));
  return decoded;
}

std::string generate_key() {
  std::array<std::uint8_t, KEY_SIZE> raw{};
  // The buffer starts zeroed, so going on after a failure could return a predictable key.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    throw core::RuntimeFailure("secure random source unavailable");
  }
  return b64url_unpadded(raw.data(), raw.size());
}

bool is_ozk_file(std::string_view filepath) {
  return core::ends_with(core::unicode_lower(filepath), ".ozk");
}

std::string detail::ozk_get_text(std::string_view lang, std::string_view key, const MessageArgs& args) {
  try {
    return config::get_text(lang, key, config::TextArgs(args.begin(), args.end()));
  } catch (const std::exception&) {
    if (args.empty()) return std::string(key);
    return fill_placeholders(key, args);
  }
}

}  // namespace quorvane::archive
