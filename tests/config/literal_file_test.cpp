/*
 * Checks parse_config_local, which evaluates assignments of Python-style literals and returns them
 * as name and value pairs. One table compares the kind and printed form of single values, and
 * another compares complete error messages with their line numbers. The remaining tests cover
 * comments, the order and visibility of names, and text that is refused before anything is
 * evaluated. Failures arrive as core::InvalidValueError.
 */
#include "config/literal_file.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace quorvane::config {
namespace {

using K = LiteralValue::Kind;
// The parser receives the text directly, so this path need not exist. It matters here because the
// messages quote it.
const std::string kPath = "/opt/qv/config_local";

// The printed form is normalised, so different spellings can share one: both 0x1F and 31 would
// print as 31.
struct ValueCase {
  const char* source;  // assigns X
  std::string repr;    // repr() of X
  K kind;
};

class LiteralValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(LiteralValues, EvaluatesLiteral) {
  const auto& c = GetParam();
  Assignments a = parse_config_local(std::string("X = ") + c.source + "\n", kPath);
  // Stops the test here if no pair came back, since reading a[0] would then be out of bounds.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].first, "X");
  EXPECT_EQ(a[0].second.kind, c.kind);
  EXPECT_EQ(a[0].second.repr(), c.repr);
}

// A repeated set element is dropped, and a repeated key keeps its last value. An unknown escape
// such as \d keeps its backslash. In the last two cases the sign of zero matters: -0.0 plus the
// 0.0 real part of 1j is 0.0, which is left out and prints 1j, while -0.0 minus 0.0 stays -0.0 and
// prints (-0-1j).
INSTANTIATE_TEST_SUITE_P(
    Grammar, LiteralValues,
    ::testing::Values(
        ValueCase{"5433", "5433", K::integer}, ValueCase{"'5433'", "'5433'", K::text},
        ValueCase{"\"db.local\"", "'db.local'", K::text}, ValueCase{"0x1F", "31", K::integer},
        ValueCase{"0o17", "15", K::integer}, ValueCase{"0b101", "5", K::integer},
        ValueCase{"1_000", "1000", K::integer}, ValueCase{"00", "0", K::integer},
        ValueCase{"-5", "-5", K::integer}, ValueCase{"+7", "7", K::integer}, ValueCase{"1.5", "1.5", K::real},
        ValueCase{"1e3", "1000.0", K::real}, ValueCase{"1e16", "1e+16", K::real}, ValueCase{".5", "0.5", K::real},
        ValueCase{"2j", "2j", K::complex}, ValueCase{"1+2j", "(1+2j)", K::complex},
        ValueCase{"-1-2.5j", "(-1-2.5j)", K::complex}, ValueCase{"True", "True", K::boolean},
        ValueCase{"False", "False", K::boolean}, ValueCase{"None", "None", K::none},
        ValueCase{"...", "Ellipsis", K::ellipsis}, ValueCase{"[1, 'a', [2]]", "[1, 'a', [2]]", K::list},
        ValueCase{"(1,)", "(1,)", K::tuple}, ValueCase{"()", "()", K::tuple}, ValueCase{"(1, 2,)", "(1, 2)", K::tuple},
        ValueCase{"{1, 2, 1}", "{1, 2}", K::set}, ValueCase{"set()", "set()", K::set},
        ValueCase{"{'a': 1, 'a': 2}", "{'a': 2}", K::mapping}, ValueCase{"{}", "{}", K::mapping},
        ValueCase{"'a' \"b\"", "'ab'", K::text}, ValueCase{"r'C:\\new'", "'C:\\\\new'", K::text},
        ValueCase{"b'\\x00a'", "b'\\x00a'", K::bytes}, ValueCase{"'\\x41\\u0105\\101\\t'", "'AąA\\t'", K::text},
        ValueCase{"'\\N{LATIN SMALL LETTER A WITH OGONEK}'", "'ą'", K::text},
        ValueCase{"'\\d'", "'\\\\d'", K::text}, ValueCase{"'''two\nlines'''", "'two\\nlines'", K::text},
        ValueCase{"[1,\n  2]", "[1, 2]", K::list}, ValueCase{"1 + \\\n 2j", "(1+2j)", K::complex},
        ValueCase{"-0.0+1j", "1j", K::complex}, ValueCase{"-0.0-1j", "(-0-1j)", K::complex}));

TEST(LiteralFile, CommentsAndBlankLinesChangeNothing) {
  EXPECT_TRUE(parse_config_local("# -*- coding: utf-8 -*-\n\n   # indented comment\n\n", kPath).empty());
}

TEST(LiteralFile, NamesAssignedEarlierAreVisibleAndLastAssignmentWins) {
  // B receives the value A has at that moment, 1, and keeps it when A becomes 'x'. The reassigned
  // A stays in first place, so the order is A, B, C. A bare string or number is allowed as a
  // statement and adds no pair.
  Assignments a = parse_config_local("A = 1\nB = A\nA = 'x'; C = 3;\n\"\"\"doc\"\"\"\n42\n", kPath);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].first, "A");
  EXPECT_EQ(a[0].second.repr(), "'x'");
  EXPECT_EQ(a[1].first, "B");
  EXPECT_EQ(a[1].second.repr(), "1");
  EXPECT_EQ(a[2].second.repr(), "3");
}

// The message is compared in full, path and line number included, so rewording an error in the
// parser means changing this table.
struct ErrorCase {
  const char* text;
  std::string message;
};

class LiteralErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(LiteralErrors, FailsWithExactText) {
  try {
    parse_config_local(GetParam().text, kPath);
    FAIL() << "no error for " << GetParam().text;
  } catch (const core::InvalidValueError& e) {
    EXPECT_EQ(e.what(), GetParam().message);
  }
}

// Shared by cases whose second line is refused. The valid X = 1 before it shows that lines are
// really counted.
const std::string kUnsupported2 = "Unsupported config statement in /opt/qv/config_local: line 2";
INSTANTIATE_TEST_SUITE_P(
    Grammar, LiteralErrors,
    ::testing::Values(
        ErrorCase{"B = A\nA = 1\n", "Unknown name 'A' in /opt/qv/config_local: line 1"},
        ErrorCase{"X = 1\nB = SERVER\n", "Unknown name 'SERVER' in /opt/qv/config_local: line 2"},
        ErrorCase{"X = 1\nA = B = 1\n", kUnsupported2}, ErrorCase{"X = 1\nA += 1\n", kUnsupported2},
        ErrorCase{"X = 1\nA\n", kUnsupported2}, ErrorCase{"X = 1\nprint('x')\n", kUnsupported2},
        ErrorCase{"X = 1\n-1\n", kUnsupported2}, ErrorCase{"X = 1\n[1, 2]\n", kUnsupported2},
        ErrorCase{"X = 1\nimport os\n", kUnsupported2}, ErrorCase{"X = 1\nA: int = 1\n", kUnsupported2},
        ErrorCase{"X = 1\nA.b = 1\n", kUnsupported2}, ErrorCase{"X = 1\nA, B = 1, 2\n", kUnsupported2},
        ErrorCase{"X = 1\nA = [\n 1,\n B]\n", "Not a literal value in /opt/qv/config_local: line 2"},
        ErrorCase{"A = 1 + 2\n", "Not a literal value in /opt/qv/config_local: line 1"},
        ErrorCase{"A = f'{x}'\n", "Not a literal value in /opt/qv/config_local: line 1"},
        ErrorCase{"A = open('x')\n", "Not a literal value in /opt/qv/config_local: line 1"},
        ErrorCase{"A = {[1]: 2}\n", "Not a literal value in /opt/qv/config_local: line 1"},
        ErrorCase{"A = 1\n  B = 2\n", "Syntax error in /opt/qv/config_local: line 2: unexpected indent"},
        ErrorCase{"A = 'open\n", "Syntax error in /opt/qv/config_local: line 1: unterminated string literal"},
        ErrorCase{"A = 012\n",
                  "Syntax error in /opt/qv/config_local: line 1: leading zeros in decimal integer literals are not permitted"},
        ErrorCase{"A = (1,\n", "Syntax error in /opt/qv/config_local: line 1: unexpected end of file (a bracket is not closed)"},
        ErrorCase{"A = 'a' b'b'\n", "Syntax error in /opt/qv/config_local: line 1: cannot mix bytes and nonbytes literals"},
        ErrorCase{"A =\n", "Syntax error in /opt/qv/config_local: line 1: invalid syntax"},
        ErrorCase{"A = (1,\n 2); B = C\n", "Unknown name 'C' in /opt/qv/config_local: line 2"},
        ErrorCase{"A = [1,\n 2]; print()\n", "Unsupported config statement in /opt/qv/config_local: line 2"},
        ErrorCase{"X = 1\nTrue = 1\n", "Syntax error in /opt/qv/config_local: line 2: cannot assign to True"},
        // A compound statement is one statement, reported at its first line.
        ErrorCase{"X = 1\nif X:\n    Y = 2\nelse:\n    Y = 3\n", kUnsupported2},
        ErrorCase{"X = 1\ntry:\n  import os\nexcept Exception:\n  pass\nZ = 3\n", kUnsupported2},
        ErrorCase{"X = 1\nY = 2\n  Z = 3\n", "Syntax error in /opt/qv/config_local: line 3: unexpected indent"}));

TEST(LiteralFile, ErrorOnLastLineLeavesNothingApplied) {
  // A syntax error anywhere fails before any statement is evaluated.
  EXPECT_THROW(parse_config_local("A = 1\nB = 2\nC = (\n", kPath), core::InvalidValueError);
}

TEST(LiteralFile, RejectsInvalidUtf8AndNullBytes) {
  // The byte 0xFF cannot occur in UTF-8, so the text fails even though the byte is inside a quoted
  // string.
  EXPECT_THROW(parse_config_local("A = '\xff'\n", kPath), core::InvalidValueError);
  try {
    // The explicit length is needed because a string made from the bare literal would end at the
    // null byte. Six characters for the first line and nine for the second make 15, which leaves
    // out the final newline.
    parse_config_local(std::string("A = 1\nB = 'a\0b'\n", 15), kPath);
    FAIL() << "no error for a null byte";
  } catch (const core::InvalidValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Syntax error in /opt/qv/config_local: line 2: source text cannot contain null bytes");
  }
}

}  // namespace
}  // namespace quorvane::config
