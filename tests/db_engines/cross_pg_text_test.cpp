/*
 * Checks both directions of PostgreSQL's text format. pg_text_value picks the kind of CrossValue
 * from the type's oid and parses the cell, while append_pg_copy_field writes a CrossValue as one
 * field of COPY text. Text that the chosen kind cannot hold comes back as a plain string instead
 * of raising an error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "db_engines/cross_pg_text.hpp"

namespace quorvane::db_engines {
namespace {

struct Case {
  unsigned oid;
  const char* text;
  // The comparison covers the kind as well as the content: oid 3802 with text 7 must give an
  // integer, not the string "7".
  CrossValue want;
};

TEST(CrossPgText, CellsBecomeValuesByTheirType) {
  // Fractions are scaled to microseconds (.25 becomes 250000) and offsets are held in minutes
  // (+05:30 becomes 330). An offset written with seconds, an infinite date and an array without
  // its closing brace all stay strings.
  const std::vector<Case> cases = {
      {16, "t", true},
      {16, "f", false},
      {20, "-9223372036854775808", std::int64_t{INT64_MIN}},
      {23, "42", std::int64_t{42}},
      {701, "0.1", 0.1},
      {701, "-Infinity", -HUGE_VAL},
      {1700, "12345678901234.123456", CrossDecimal{"12345678901234.123456"}},
      {1700, "NaN", CrossDecimal{"NaN"}},
      {17, "\\x00ff10", CrossBytes{std::string("\x00\xff\x10", 3)}},
      {1082, "2024-03-05", CrossDate{2024, 3, 5}},
      {1082, "infinity", std::string("infinity")},
      {1083, "23:59:59.999999", CrossTime{23, 59, 59, 999999, std::nullopt}},
      {1266, "10:00:00+05:30", CrossTime{10, 0, 0, 0, 330}},
      {1114, "2024-03-05 10:00:00.25", CrossTimestamp{{2024, 3, 5}, {10, 0, 0, 250000, std::nullopt}}},
      {1184, "2024-10-27 01:30:00+00", CrossTimestamp{{2024, 10, 27}, {1, 30, 0, 0, 0}}},
      {1184, "1900-01-01 00:00:00+01:24:00", std::string("1900-01-01 00:00:00+01:24:00")},
      // A month is 30 days and a year 365.
      {1186, "1 year 2 mons 3 days 04:05:06.5", make_duration(365 + 60 + 3, (4 * 3600 + 5 * 60 + 6) * 1000000LL + 500000)},
      {1186, "-1 days +02:00:00", make_duration(-1, 2 * 3600 * 1000000LL)},
      {1186, "-00:00:01", make_duration(0, -1000000)},
      {2950, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", *parse_uuid("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")},
      {114, "{\"k\": [1, \"ł\"]}", CrossJson{"{\"k\": [1, \"ł\"]}"}},
      {3802, "\"text\"", std::string("text")},
      {3802, "7", std::int64_t{7}},
      {3802, "null", CrossNull{}},
      {1007, "{1,NULL,3}", CrossList{{std::int64_t{1}, CrossNull{}, std::int64_t{3}}}},
      {1007, "{{1,2},{3,4}}",
       CrossList{{CrossList{{std::int64_t{1}, std::int64_t{2}}}, CrossList{{std::int64_t{3}, std::int64_t{4}}}}}},
      {1009, "{\"a,b\",\"q\\\"\",NULL,plain}", CrossList{{std::string("a,b"), std::string("q\""), CrossNull{}, std::string("plain")}}},
      {1007, "{}", CrossList{}},
      {1007, "{1,2", std::string("{1,2")},
      {3904, "[1,5)", CrossRange{"[1,5)"}},
      {869, "10.0.0.1/32", CrossOther{"10.0.0.1/32"}},
      {25, "tekst", std::string("tekst")},
  };
  for (const auto& c : cases) EXPECT_EQ(pg_text_value(c.oid, c.text), c.want) << c.oid << " " << c.text;
  // A double NaN is not equal to itself, so it cannot stand in the table. The decimal NaN can,
  // because it is held as text.
  EXPECT_TRUE(std::isnan(std::get<double>(pg_text_value(701, "NaN").kind)));
}

// A bare \N means null, so the string \N has its backslash doubled to stay a string. Bytes also
// start with two backslashes: COPY removes one, and the bytea reader then sees its \x prefix. A
// duration with days uses the worded form, one without days the clock form.
TEST(CrossPgText, CopyFields) {
  const std::vector<std::pair<CrossValue, const char*>> cases = {
      {CrossNull{}, "\\N"},
      {true, "t"},
      {std::int64_t{-5}, "-5"},
      {0.1, "0.1"},
      {HUGE_VAL, "Infinity"},
      {CrossDecimal{"12.50"}, "12.50"},
      {CrossBytes{std::string("\x00\xff", 2)}, "\\\\x00ff"},
      {std::string("a\\b\tc\nd\re"), "a\\\\b\\tc\\nd\\re"},
      {CrossTimestamp{{2024, 3, 5}, {10, 0, 0, 250000, 120}}, "2024-03-05 10:00:00.250000+02:00"},
      {make_duration(0, 36000LL * 1000000), "10:00:00"},
      {make_duration(1, 0), "1 days 0 seconds 0 microseconds"},
      {std::string("\\N"), "\\\\N"},
  };
  for (const auto& [value, text] : cases) {
    // The writer appends, so each case needs an empty string of its own.
    std::string out;
    append_pg_copy_field(out, value);
    EXPECT_EQ(out, text);
  }
}

}  // namespace
}  // namespace quorvane::db_engines
