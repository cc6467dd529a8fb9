/*
 * Checks text helpers of quorvane::core against fixed expected values: Python-style rendering and
 * parsing, trimming and splitting, and checks on text meant for display or storage. Most tests
 * walk a table of inputs and results and compare with EXPECT, so one bad row does not hide the
 * rows after it. The tests share no state and can run in any order.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace qc = quorvane::core;

// The quote mark depends on the content: single quotes by default, double quotes when the text
// holds a single quote but no double one. With both present, single quotes stay and the inner
// single quote is escaped. Printable non-ASCII letters pass through, while NBSP and the zero-width
// space come out as escapes.
TEST(Text, PythonReprMatchesPython) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"a\\b", "'a\\\\b'"},
      {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
      {"\x01\x7f", "'\\x01\\x7f'"},
      {"zażółć", "'zażółć'"},
      {"\xc2\xa0", "'\\xa0'"},
      {"\xe2\x80\x8b", "'\\u200b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(qc::python_repr(c.in), c.out) << c.in;
}

// An underscore is accepted only between two digits, so 1_000 reads as 1000 while 1__0, _1 and 1_
// are refused. The result is a 64-bit integer, so the twenty-digit number yields nullopt, although
// Python's own int has no such bound.
TEST(Text, PythonIntAcceptsWhatPythonAccepts) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> out;
  } cases[] = {
      {"42", 42},        {" 9000 ", 9000}, {"+7", 7},       {"-3", -3},      {"1_000", 1000},
      {"\t12\n", 12},    {"", std::nullopt}, {" ", std::nullopt}, {"abc", std::nullopt},
      {"1.5", std::nullopt}, {"1__0", std::nullopt}, {"_1", std::nullopt}, {"1_", std::nullopt},
      {"+", std::nullopt}, {"0x10", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"\xd9\xa3", 3},  // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& c : cases) EXPECT_EQ(qc::parse_python_int(c.in), c.out) << c.in;
  // The throwing variant must quote its argument untrimmed, hence the blank kept inside the quotes
  // of the message.
  try {
    qc::python_int(" x");
    FAIL();
  } catch (const qc::InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: ' x'");
  }
}

TEST(Text, TrimSplitAndTrueWords) {
  EXPECT_EQ(qc::trim("  a b \t\n"), "a b");
  EXPECT_EQ(qc::trim("\xc2\xa0x\xe3\x80\x80"), "x");  // NBSP and ideographic space
  EXPECT_EQ(qc::trim(""), "");
  // Splitting on a separator keeps the empty field between two commas, whereas split_whitespace
  // treats a run of blanks as one break and yields no empty fields.
  EXPECT_EQ(qc::split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(qc::split_whitespace("  a  b\tc "), (std::vector<std::string>{"a", "b", "c"}));
  for (const char* t : {"1", "true", " TRUE ", "Yes", "on"}) EXPECT_TRUE(qc::is_true_word(t)) << t;
  for (const char* t : {"", "0", "no", "off", "y", "enabled"}) EXPECT_FALSE(qc::is_true_word(t)) << t;
  // With false as second argument the surrounding blank is no longer forgiven; by default " TRUE "
  // above is accepted.
  EXPECT_FALSE(qc::is_true_word(" on", false));
  EXPECT_EQ(qc::unicode_lower("ŻÓŁW"), "żółw");
  EXPECT_TRUE(qc::is_ascii_digits("0123"));
  EXPECT_FALSE(qc::is_ascii_digits("12a"));
  EXPECT_FALSE(qc::is_ascii_digits(""));
}

// The rows sit around the switch to exponent form: 0.0001 is still written out, 1e-5 is not, and
// its exponent is padded to two digits. Whole numbers keep a trailing .0.
TEST(Text, PythonFloatStr) {
  struct Case {
    double v;
    const char* s;
  } cases[] = {{1.0, "1.0"}, {0.1, "0.1"}, {1e16, "1e+16"}, {123.456, "123.456"}, {1e-5, "1e-05"}, {-2.5, "-2.5"},
               {0.0001, "0.0001"}};
  for (const auto& c : cases) EXPECT_EQ(qc::python_float_str(c.v), c.s);
}

TEST(Text, PythonBytesRepr) {
  EXPECT_EQ(qc::python_bytes_repr("PK"), "b'PK'");
  // The explicit length 3 is needed because construction from a plain literal would stop at the
  // NUL and lose the last byte.
  EXPECT_EQ(qc::python_bytes_repr(std::string("\x1f\x8b\x00", 3)), "b'\\x1f\\x8b\\x00'");
  EXPECT_EQ(qc::python_bytes_repr("it's"), "b\"it's\"");
  EXPECT_EQ(qc::python_bytes_repr("a\\b\t"), "b'a\\\\b\\t'");
}

// Characters that set the direction of the text around them are drawn as
// spaces; every other character, right-to-left letters included, stays.
TEST(Text, DirectionControlsBecomeSpaces) {
  struct Case {
    const char* why;
    std::string text;
    std::string shown;
  };
  // The neighbours row holds code points directly beside the replaced ranges, such as U+2029
  // before U+202A and U+206A after U+2069, so a range that is one too wide fails here. The cut row
  // ends in the first two bytes of a three-byte sequence, which must come back unchanged.
  const std::vector<Case> cases = {
      {"right-to-left override", "\u202Egnp.exe", " gnp.exe"},
      {"embeddings and pop", "\u202Aa\u202Bb\u202Cc\u202Dd", " a b c d"},
      {"isolates", "\u2066x\u2067y\u2068z\u2069", " x y z "},
      {"marks", "a\u200Eb\u200Fc\u061Cd", "a b c d"},
      {"plain text", "shop_2026.ozk", "shop_2026.ozk"},
      {"Hebrew and Arabic letters", "\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627",
       "\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627"},
      {"neighbours of the controls", "\u2029\u202F\u2065\u206A\u061B\u200D", "\u2029\u202F\u2065\u206A\u061B\u200D"},
      {"a cut sequence at the end", "a\xE2\x80", "a\xE2\x80"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qc::neutral_direction_text(c.text), c.shown) << c.why;
}

// A text stored in a column of a given length: refused for a NUL (it would
// be cut there), bytes that are no UTF-8, or more characters than the
// column holds, counted in characters, not bytes.
TEST(Text, StoredTextFaults) {
  struct Case {
    const char* why;
    std::string text;
    std::size_t max;
    std::optional<qc::StoredTextFault> fault;
  };
  // U+017C takes two bytes in UTF-8, so this text is 200 bytes but 100 characters and just fits a
  // limit of 100.
  std::string hundred_letters;
  for (int i = 0; i < 100; ++i) hundred_letters += "\u017C";
  // Where two faults apply, NUL is reported before length: 200 letters plus a NUL exceed the limit
  // of 100, yet the expected fault is nul.
  const std::vector<Case> cases = {
      {"fits", "PG main", 100, std::nullopt},
      {"empty", "", 100, std::nullopt},
      {"a hundred two-byte letters in a hundred", hundred_letters, 100, std::nullopt},
      {"one more", hundred_letters + "x", 100, qc::StoredTextFault::too_long},
      {"ten thousand characters", std::string(10000, 's'), 100, qc::StoredTextFault::too_long},
      {"NUL inside", std::string("pg\0main", 7), 100, qc::StoredTextFault::nul},
      {"NUL at the end of a long text", std::string(200, 'x') + std::string(1, '\0'), 100, qc::StoredTextFault::nul},
      {"no UTF-8", "pg\xFF", 100, qc::StoredTextFault::not_utf8},
  };
  for (const auto& c : cases) EXPECT_EQ(qc::stored_text_fault(c.text, c.max), c.fault) << c.why;
}
