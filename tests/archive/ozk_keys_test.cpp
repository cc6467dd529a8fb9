/*
 * Tests how a backup key is parsed, generated and refused, how an .ozk path is recognised, and how
 * progress texts are translated and filled. The key tests feed `ensure_key` either text or raw
 * bytes and compare the 32 bytes or the error message that comes back. Two local helpers support
 * them: one turns a refusal into a comparable string, the other encodes base64 independently of
 * the library.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/ozk_archive.hpp"
#include "archive_test_support.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"

namespace quorvane::archive {
namespace {

using testing::Bytes;

// Only `InvalidValueError` becomes a string; another exception type escapes and fails the test.
// The "<accepted>" marker makes a missing refusal show up as a plain mismatch.
std::string message_of(const KeyInput& key) {
  try {
    ensure_key(key);
  } catch (const core::InvalidValueError& e) {
    return e.what();
  }
  return "<accepted>";
}

// Packs three bytes into 24 bits and emits four 6-bit digits, with '=' for digits that have no
// input byte. A lone byte 1 gives n = 65536, digits 0 and 16, hence "AQ==".
std::string std_b64(const Bytes& b) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 3) {
    std::uint32_t n = std::uint32_t{b[i]} << 16;
    if (i + 1 < b.size()) n |= std::uint32_t{b[i + 1]} << 8;
    if (i + 2 < b.size()) n |= b[i + 2];
    out += a[(n >> 18) & 63];
    out += a[(n >> 12) & 63];
    out += i + 1 < b.size() ? a[(n >> 6) & 63] : '=';
    out += i + 2 < b.size() ? a[n & 63] : '=';
  }
  return out;
}

TEST(EnsureKey, AcceptsEveryTextFormOfTheSameKey) {
  const std::string made = generate_key();
  ASSERT_EQ(made.size(), 43u);
  EXPECT_EQ(made.find('='), std::string::npos);
  const Bytes raw = ensure_key(made);
  ASSERT_EQ(raw.size(), KEY_SIZE);
  const std::string standard = std_b64(raw);
  // 32 bytes encode to 44 characters, the last a single '=', so keeping 43 drops just the padding.
  const std::string standard_unpadded = standard.substr(0, 43);
  for (const std::string& form : {made, made + "=", standard, standard_unpadded, "  " + made + "\n", "\t" + made + "=\r\n",
                                  made.substr(0, 20) + "\n" + made.substr(20)}) {
    EXPECT_EQ(ensure_key(form), raw) << form;
  }
  EXPECT_EQ(ensure_key(raw), raw);
}

TEST(EnsureKey, RefusalsCarryTheirMessages) {
  struct Case {
    KeyInput key;
    std::string message;
  };
  // The reported length counts decoded bytes: "YWJj" decodes to "abc", hence 3, and blanks alone
  // count as 0. A lone "A" carries 6 bits, too few for a byte, so it fails in decoding before the
  // length matters.
  const std::vector<Case> cases = {
      {std::monostate{}, "Brak klucza szyfrowania kopii zapasowych (backup_encryption_key)"},
      {Bytes(31, 1), "Klucz musi mieć 32 bajtów (obecnie 31)"},
      {Bytes(33, 1), "Klucz musi mieć 32 bajtów (obecnie 33)"},
      {std::string(""), "Klucz musi mieć 32 bajtów (obecnie 0)"},
      {std::string("   "), "Klucz musi mieć 32 bajtów (obecnie 0)"},
      {std::string("YWJj"), "Klucz musi mieć 32 bajtów (obecnie 3)"},
      {std::string("ą") + std::string(42, 'A'), "string argument should contain only ASCII characters"},
      {std::string("A"), "Invalid base64-encoded string: number of data characters (1) cannot be 1 more than a "
                         "multiple of 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.key), c.message);
}

TEST(EnsureKey, GeneratedKeysDiffer) { EXPECT_NE(generate_key(), generate_key()); }

// The nonexistent directory shows that the file need not exist; "ozk" without its dot does not
// count as an ending.
TEST(IsOzkFile, ChecksTheEndingOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"backup.ozk", true}, {"BACKUP.OZK", true}, {"/no/such/dir/x.Ozk", true}, {"x.ozk.lztmp", false},
      {"x.sql", false},     {"ozk", false},       {"", false},
  };
  for (const auto& [p, expected] : cases) EXPECT_EQ(is_ozk_file(p), expected) << p;
}

TEST(OzkGetText, FillsEnglishAndPolishTexts) {
  EXPECT_EQ(detail::ozk_get_text("en", "Compressing LZMA (preset {preset})...", {{"preset", "6"}}),
            "Compressing LZMA (preset 6)...");
  // A key the table does not know comes back as the key, filled.
  EXPECT_EQ(detail::ozk_get_text("pl", "Unknown {x} text", {{"x", "1"}}), "Unknown 1 text");
  // With no arguments passed, braces stay in the text as they are.
  EXPECT_EQ(detail::ozk_get_text("en", "No {args} given"), "No {args} given");
  const auto& table = config::translations();
  auto pl = table.find("pl");
  // Guarded because a table without this entry would return the English key, filled, and the
  // Polish comparison would fail.
  if (pl != table.end() && pl->second.count("Compressing LZMA (preset {preset})...") != 0) {
    EXPECT_EQ(detail::ozk_get_text("pl", "Compressing LZMA (preset {preset})...", {{"preset", "6"}}),
              "Kompresuję LZMA (preset 6)...");
  }
}

}  // namespace
}  // namespace quorvane::archive
