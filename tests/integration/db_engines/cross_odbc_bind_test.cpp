// Every value kind of the cross-engine copy, normalised for a SQL Server
// target, bound for real through unixODBC into the test PostgreSQL (its
// ODBC driver stands in for SQL Server's) and read back.
#include <gtest/gtest.h>

#include <cstdlib>

#include "db_engines/cross_engine.hpp"
#include "db_engines/odbc.hpp"
#include "integration/db_engines/odbc_test_env.hpp"

namespace {

namespace qe = quorvane::db_engines;
namespace odbc = quorvane::db_engines::odbc;

// An unset variable reads as "", the same as an empty one, so callers need only empty(); building
// a std::string from the null that getenv returns would be undefined.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(CrossOdbcBind, EveryKindReachesTheServer) {
  if (env("QUORV_TEST_PG_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
  quorvane::testing::odbc_test_ini_dir();
  auto conn = odbc::unix_odbc().connect("DRIVER={PostgreSQL Unicode};Server=" + env("QUORV_TEST_PG_HOST") +
                                            ";Port=" + env("QUORV_TEST_PG_PORT") + ";Database=postgres;Uid=" +
                                            env("QUORV_TEST_PG_USER") + ";Pwd={" + env("QUORV_TEST_PG_PASSWORD") +
                                            "};BoolsAsChar=0;",
                                        5);
  auto cur = conn->cursor();
  // The session zone decides how timestamptz prints as text. At UTC, the case of 10:00 with an
  // offset of 120 minutes reads back as 08:00 with +00.
  cur->execute("SET TimeZone = 'UTC'");
  // One column per server type; a case fills k and its own column and leaves the rest NULL. A
  // temporary table belongs to the session, so it goes when conn closes.
  cur->execute(
      "CREATE TEMP TABLE kinds (k text, i bigint, b boolean, f float8, n numeric(30,10), by bytea, s text, "
      "ts timestamp(6), tz timestamptz, t time(6))");
  struct Case {
    const char* column;
    qe::CrossValue value;
    const char* want;  // the column read back as text
  };
  // -9007199254740993 is one past 2^53 in size, so a detour through double would change its last
  // digit. The byte string states its length because the constructor would otherwise stop at the
  // leading NUL. Kinds with no column type of their own land in s as text.
  const std::vector<Case> cases = {
      {"i", std::int64_t{-9007199254740993}, "-9007199254740993"},
      {"b", true, "true"},
      {"f", 0.1, "0.1"},
      {"n", qe::CrossDecimal{"12345678901234567890.0123456789"}, "12345678901234567890.0123456789"},
      {"by", qe::CrossBytes{std::string("\x00\xff", 2)}, "\\x00ff"},
      {"s", std::string("Zażółć 🐘"), "Zażółć 🐘"},
      {"s", *qe::parse_uuid("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {"s", qe::make_duration(1, 1500000), "1 day, 0:00:01.500000"},
      {"s", qe::CrossJson{"{\"a\":[1,2]}"}, "{\"a\": [1, 2]}"},
      {"s", qe::CrossList{{std::int64_t{1}, std::string("x")}}, "[1, \"x\"]"},
      {"s", qe::CrossRange{"[1,5)"}, "[1,5)"},
      {"ts", qe::CrossTimestamp{{2024, 3, 5}, {10, 0, 0, 123456, std::nullopt}}, "2024-03-05 10:00:00.123456"},
      {"ts", qe::CrossDate{2024, 3, 5}, "2024-03-05 00:00:00"},
      {"tz", qe::CrossTimestamp{{2024, 3, 5}, {10, 0, 0, 250000, 120}}, "2024-03-05 08:00:00.25+00"},
      {"t", qe::CrossTime{23, 59, 59, 999999, std::nullopt}, "23:59:59.999999"},
      {"s", qe::CrossNull{}, "NULL"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string key = std::to_string(i);
    // A column name cannot be a parameter, so it is spliced in from the fixed table above; the
    // value itself is normalised first and only then turned into an ODBC parameter.
    cur->execute("INSERT INTO kinds (k, " + std::string(c.column) + ") VALUES (?, ?)",
                 {key, qe::odbc_param_of(qe::normalize_for_mssql(c.value))});
    // COALESCE turns a stored NULL into the text 'NULL', so the CrossNull case also yields a
    // string and the std::get below does not throw.
    cur->execute("SELECT COALESCE(" + std::string(c.column) + "::text, 'NULL') FROM kinds WHERE k = ?", {key});
    const auto row = cur->fetch_one();
    ASSERT_TRUE(row) << key;
    EXPECT_EQ(std::get<std::string>(row->at(0)), c.want) << c.column << " case " << key;
  }
  // What SQL Server would hand back becomes the copy's own kinds.
  EXPECT_EQ(qe::cross_value_of(odbc::Timestamp{2024, 3, 5, 10, 0, 0, 5, -90}),
            qe::CrossValue(qe::CrossTimestamp{{2024, 3, 5}, {10, 0, 0, 5, -90}}));
  EXPECT_EQ(qe::cross_value_of(odbc::Decimal{"1.50"}), qe::CrossValue(qe::CrossDecimal{"1.50"}));
  EXPECT_EQ(qe::cross_value_of(odbc::Bytes{1, 2}), qe::CrossValue(qe::CrossBytes{"\x01\x02"}));
  cur->close();
  conn->close();
}

}  // namespace
