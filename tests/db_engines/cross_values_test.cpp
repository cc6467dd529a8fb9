/*
 * Checks how values are written as text and how they are reshaped before they are stored in
 * another engine. The text functions cover durations, decimals, JSON, dates, times and UUIDs. The
 * normalisers for SQL Server, PostgreSQL and MySQL turn a value the target does not take as it is
 * into a string, number or timestamp, and pass the others through unchanged.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "db_engines/cross_values.hpp"

namespace quorvane::db_engines {
namespace {

// The input is in capitals so that the tests also show the text coming out in lower case. The
// dereference relies on the parse succeeding.
CrossUuid sample_uuid() { return *parse_uuid("123E4567-E89B-12D3-A456-426614174000"); }

// The days carry the sign and the clock part is never negative: minus one second is -1 day plus
// 86399 seconds, hence "-1 day, 23:59:59". A fraction appears just when there is one, with six
// digits.
TEST(CrossValues, DurationTexts) {
  const std::vector<std::pair<CrossDuration, const char*>> cases = {
      {make_duration(1, (2 * 3600 + 3 * 60 + 4) * 1000000LL), "1 day, 2:03:04"},
      {make_duration(0, 90 * 60 * 1000000LL), "1:30:00"},
      {make_duration(2, 0), "2 days, 0:00:00"},
      {make_duration(0, 1500000), "0:00:01.500000"},
      {make_duration(0, -1000000), "-1 day, 23:59:59"},
      {make_duration(-2, 0), "-2 days, 0:00:00"},
      {make_duration(0, 0), "0:00:00"},
      // A month counted as 30 days, a year as 365 (the reader's rule).
      {make_duration(365 + 30, 0), "395 days, 0:00:00"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(duration_text(d), text);
}

// Trailing zeros are kept and leading ones dropped. The exponent form starts when the first
// significant digit is past the sixth decimal place: 0.000001 stays plain, 0.0000001 becomes 1E-7,
// and 0.00000010 keeps its last zero as 1.0E-7.
TEST(CrossValues, DecimalsInScientificForm) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"1.50", "1.50"},         {"-12.3400", "-12.3400"}, {"0", "0"},          {"0.00", "0.00"},
      {"0012.5", "12.5"},       {"0.000001", "0.000001"}, {"0.0000001", "1E-7"}, {"0.00000010", "1.0E-7"},
      {"123456789012345678901234567890.123", "123456789012345678901234567890.123"},
      {"1E+3", "1E+3"},         {"NaN", "NaN"},           {"Infinity", "Infinity"}, {"-Infinity", "-Infinity"},
      {"-0.5", "-0.5"},
  };
  for (const auto& [plain, text] : cases) EXPECT_EQ(decimal_sci_text(plain), text) << plain;
}

// Spacing is rebuilt outside strings and left alone inside them. Numbers with a point or exponent
// are rewritten as floats (1e2 becomes 100.0), while integers keep all their digits. Escaped
// letters become UTF-8, a surrogate pair becoming one four-byte character, but control characters
// stay escaped.
TEST(CrossValues, JsonTextLikeThePythonWriter) {
  const std::vector<std::pair<const char*, const char*>> docs = {
      {R"({"a":1,"b":[true,null,"x"]})", R"({"a": 1, "b": [true, null, "x"]})"},
      {R"({"żółć": "gęś"})", R"({"żółć": "gęś"})"},
      {R"(["\u017c\u00f3\u0142\u0107", "\ud83d\ude00"])", "[\"żółć\", \"\xF0\x9F\x98\x80\"]"},
      {R"([1.0, 1.10, 1e2, -0, 123456789012345678901234567890])", "[1.0, 1.1, 100.0, 0, 123456789012345678901234567890]"},
      {R"(["a\"b\\c\n\u0001/"])", R"(["a\"b\\c\n\u0001/"])"},
      {R"(  { "k" : { } , "l" : [ ] } )", R"({"k": {}, "l": []})"},
      {R"(["a, b: c"])", R"(["a, b: c"])"},
  };
  for (const auto& [doc, text] : docs) EXPECT_EQ(json_text_of(doc), text) << doc;

  CrossList list{{CrossValue(std::int64_t{1}), CrossValue(std::int64_t{2}), CrossValue(std::int64_t{3})}};
  EXPECT_EQ(json_text_of(list), "[1, 2, 3]");
  // Inside a list, a decimal is written as a string, which keeps its trailing zero, while a nested
  // JSON document is inserted as JSON and not quoted.
  CrossList mixed{{CrossValue(CrossDecimal{"1.50"}), CrossValue(CrossDate{2024, 3, 5}), CrossValue(CrossNull{}),
                   CrossValue(std::string("zażółć")), CrossValue(CrossList{{CrossValue(true)}}),
                   CrossValue(CrossJson{R"({"x":[1,2]})"}), CrossValue(0.1), CrossValue(sample_uuid())}};
  EXPECT_EQ(json_text_of(mixed),
            R"(["1.50", "2024-03-05", null, "zażółć", [true], {"x": [1, 2]}, 0.1, "123e4567-e89b-12d3-a456-426614174000"])");
}

TEST(CrossValues, TimeTexts) {
  const CrossTimestamp plain{{2026, 10, 25}, {2, 30, 0, 0, std::nullopt}};
  const CrossTimestamp fine{{2026, 10, 25}, {2, 30, 0, 250, 120}};
  // A negative offset in minutes and a year below 1000: -330 reads -05:30 and 999 is padded to
  // 0999.
  const CrossTimestamp west{{999, 1, 2}, {23, 0, 5, 0, -330}};
  EXPECT_EQ(timestamp_text(plain), "2026-10-25 02:30:00");
  EXPECT_EQ(timestamp_text(fine), "2026-10-25 02:30:00.000250+02:00");
  EXPECT_EQ(timestamp_text(west), "0999-01-02 23:00:05-05:30");
  EXPECT_EQ(time_text(CrossTime{7, 8, 9, 123456, std::nullopt}), "07:08:09.123456");
}

TEST(CrossValues, TextsOfEveryFieldWidthAsPrintfWritesThem) {
  // Zero-padded fields, wider values and negative ones (which a reader of a
  // damaged row may hand on) read as "%04d", "%02d" and "%06d" write them;
  // the appending forms add the same text.
  const int values[] = {0, 7, 42, 999, 9999, 10000, 123456, 999999999, 1000000000, -1, -42, -123456};
  // The longest text has six fields of ten digits and five separators, 65 characters, well inside
  // the buffer.
  char want[160];
  for (const int v : values) {
    const CrossTimestamp t{{v, v, v}, {v, v, v, v, std::nullopt}};
    std::snprintf(want, sizeof want, "%04d-%02d-%02d %02d:%02d:%02d", v, v, v, v, v, v);
    std::string expected = want;
    // Zero microseconds leave the fraction out altogether. For -1 the fraction is ".-00001", as
    // the sign counts towards the six places.
    if (v != 0) {
      std::snprintf(want, sizeof want, ".%06d", v);
      expected += want;
    }
    EXPECT_EQ(timestamp_text(t), expected) << v;
    // The leading letter shows that the text is added to the string and does not replace it.
    std::string appended = "x";
    append_timestamp_text(appended, t);
    EXPECT_EQ(appended, "x" + expected) << v;
    std::snprintf(want, sizeof want, "%04d-%02d-%02d", v, v, v);
    std::string date = "y";
    append_date_text(date, t.date);
    EXPECT_EQ(date_text(t.date), want) << v;
    EXPECT_EQ(date, std::string("y") + want) << v;
  }
  std::string time;
  // The sign is taken off before the split into hours and minutes; otherwise both parts of -61
  // would be negative.
  append_time_text(time, CrossTime{0, 0, 0, 0, -61});
  EXPECT_EQ(time, "00:00:00-01:01");
  EXPECT_EQ(time_text(CrossTime{23, 59, 59, 1, 14 * 60}), "23:59:59.000001+14:00");
}

// Expected results are wrapped in CrossValue so that the kind is compared too: a UUID and its text
// are different results.
TEST(CrossValues, NormalisersPerTarget) {
  const CrossTimestamp at_ten{{2024, 3, 5}, {10, 0, 0, 0, 120}};
  const CrossDuration span = make_duration(1, 0);
  const CrossList ints{{CrossValue(std::int64_t{1}), CrossValue(std::int64_t{2})}};

  // SQL Server targets.
  EXPECT_EQ(normalize_for_mssql(CrossDate{2024, 3, 5}), CrossValue(CrossTimestamp{{2024, 3, 5}, {}}));
  EXPECT_EQ(normalize_for_mssql(at_ten), CrossValue(at_ten));
  EXPECT_EQ(normalize_for_mssql(true), CrossValue(true));
  EXPECT_EQ(normalize_for_mssql(span), CrossValue(std::string("1 day, 0:00:00")));
  EXPECT_EQ(normalize_for_mssql(CrossJson{R"({"a":1})"}), CrossValue(std::string(R"({"a": 1})")));
  EXPECT_EQ(normalize_for_mssql(ints), CrossValue(std::string("[1, 2]")));
  EXPECT_EQ(normalize_for_mssql(CrossRange{"[1,5)"}), CrossValue(std::string("[1,5)")));
  EXPECT_EQ(normalize_for_mssql(CrossOther{"10.0.0.1/32"}), CrossValue(std::string("10.0.0.1/32")));
  EXPECT_EQ(normalize_for_mssql(sample_uuid()), CrossValue(sample_uuid()));
  // Empty bytes stay bytes and do not turn into null.
  EXPECT_EQ(normalize_for_mssql(CrossBytes{""}), CrossValue(CrossBytes{""}));
  EXPECT_EQ(normalize_for_mssql(CrossNull{}), CrossValue(CrossNull{}));

  // PostgreSQL targets.
  EXPECT_EQ(normalize_for_pg(sample_uuid()), CrossValue(std::string("123e4567-e89b-12d3-a456-426614174000")));
  // A duration is kept for PostgreSQL, whereas SQL Server gets its text.
  EXPECT_EQ(normalize_for_pg(span), CrossValue(span));
  EXPECT_EQ(normalize_for_pg(CrossJson{"{}"}), CrossValue(CrossJson{"{}"}));
  EXPECT_EQ(normalize_for_pg(CrossNull{}), CrossValue(CrossNull{}));

  // MySQL targets: the wall-clock time, not the UTC one.
  EXPECT_EQ(normalize_for_mysql(at_ten), CrossValue(CrossTimestamp{{2024, 3, 5}, {10, 0, 0, 0, std::nullopt}}));
  // MySQL gets booleans as the integers 1 and 0, while SQL Server keeps them as booleans.
  EXPECT_EQ(normalize_for_mysql(true), CrossValue(std::int64_t{1}));
  EXPECT_EQ(normalize_for_mysql(false), CrossValue(std::int64_t{0}));
  EXPECT_EQ(normalize_for_mysql(sample_uuid()), CrossValue(std::string("123e4567-e89b-12d3-a456-426614174000")));
  EXPECT_EQ(normalize_for_mysql(CrossDecimal{"1.50"}), CrossValue(CrossDecimal{"1.50"}));
  EXPECT_EQ(normalize_for_mysql(CrossTime{10, 0, 0, 0, std::nullopt}), CrossValue(CrossTime{10, 0, 0, 0, std::nullopt}));
  EXPECT_EQ(normalize_for_mysql(ints), CrossValue(std::string("[1, 2]")));
  // Unlike for SQL Server, this kind is passed on without being turned into a string.
  EXPECT_EQ(normalize_for_mysql(CrossOther{"x"}), CrossValue(CrossOther{"x"}));
}

TEST(CrossValues, UuidTexts) {
  EXPECT_EQ(uuid_text(sample_uuid()), "123e4567-e89b-12d3-a456-426614174000");
  // Braces are accepted and dashes may be missing. The two refusals below are one digit short and
  // hold a letter that is not hexadecimal.
  EXPECT_TRUE(parse_uuid("{123e4567e89b12d3a456426614174000}"));
  EXPECT_FALSE(parse_uuid("123e4567-e89b-12d3-a456-42661417400"));
  EXPECT_FALSE(parse_uuid("g23e4567-e89b-12d3-a456-426614174000"));
}

}  // namespace
}  // namespace quorvane::db_engines
