// The unixODBC layer against the test PostgreSQL through its ODBC driver:
// parameters, typed fetches, several result sets, error texts, the query
// time-out, commit, rollback and execute many.
#include <gtest/gtest.h>

#include <cstdlib>

#include "db_engines/odbc.hpp"
#include "integration/db_engines/odbc_test_env.hpp"

namespace {

namespace odbc = quorvane::db_engines::odbc;
using odbc::Value;

// Null from getenv becomes "", so SetUp needs a single check for both unset and empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Each test gets a fresh connection and one cursor. After a skip both pointers are still null, so
// TearDown checks them before closing, the cursor ahead of the connection it belongs to.
class OdbcPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("QUORV_TEST_PG_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    quorvane::testing::odbc_test_ini_dir();
    // BoolsAsChar=0 makes the driver report boolean columns as bits instead of text; FetchedKinds
    // relies on it when it expects true as a bool.
    conn_ = odbc::unix_odbc().connect("DRIVER={PostgreSQL Unicode};Server=" + env("QUORV_TEST_PG_HOST") +
                                          ";Port=" + env("QUORV_TEST_PG_PORT") + ";Database=postgres;Uid=" +
                                          env("QUORV_TEST_PG_USER") + ";Pwd={" + env("QUORV_TEST_PG_PASSWORD") + "};BoolsAsChar=0;",
                                      5);
    cur_ = conn_->cursor();
  }
  void TearDown() override {
    if (cur_) cur_->close();
    if (conn_) conn_->close();
  }
  // Runs a statement and gives the first column of its first row. The check is an EXPECT because a
  // fatal assertion cannot be used in a function that returns a value; a missing row is recorded
  // as a failure and Null stands in for the value.
  Value one(const std::string& sql, const std::vector<Value>& params = {}) {
    cur_->execute(sql, params);
    auto row = cur_->fetch_one();
    EXPECT_TRUE(row.has_value());
    return row ? row->at(0) : Value(odbc::Null{});
  }
  std::unique_ptr<odbc::Connection> conn_;
  std::unique_ptr<odbc::Cursor> cur_;
};

quorvane::testing::OdbcTestIniCleanup cleanup_ini;

TEST_F(OdbcPostgres, DriversListTheTestIni) {
  auto names = odbc::unix_odbc().drivers();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "FreeTDS");
  EXPECT_EQ(names[1], "PostgreSQL Unicode");
}

TEST_F(OdbcPostgres, ParametersRoundTrip) {
  const std::vector<Value> values = {std::string("O'Brien; DROP TABLE x; --"), std::string("Zażółć gęślą jaźń"),
                                     std::string("emoji 🐘"), std::string(5000, 'q')};
  // The cast tells the server the parameter's type, which it could not infer from a bare SELECT ?.
  // The quote and semicolons of the first value must come back as plain data.
  for (const auto& v : values) EXPECT_EQ(one("SELECT CAST(? AS text)", {v}), v);
  EXPECT_TRUE(odbc::is_null(one("SELECT CAST(? AS text)", {odbc::Null{}})));
  EXPECT_EQ(one("SELECT CAST(? AS bigint) + 1", {std::int64_t{41}}), Value(std::int64_t{42}));
  EXPECT_EQ(one("SELECT CAST(? AS text) || CAST(? AS text)", {std::string("a"), std::string("ą")}),
            Value(std::string("aą")));
}

TEST_F(OdbcPostgres, FetchedKinds) {
  // 9000000000 does not fit in 32 bits, and the numeric must keep its trailing zero as "12.50".
  // Fractions of a second are counted in microseconds, so .12 becomes 120000.
  cur_->execute(
      "SELECT 7::int, 9000000000::bigint, true, 1.5::float8, 12.50::numeric(10,2), 'łódź'::text, "
      "'\\x01ab'::bytea, DATE '2024-03-05', TIME '07:08:09.12', TIMESTAMP '2024-03-05 07:08:09.123456', "
      "NULL::int");
  auto row = cur_->fetch_one();
  ASSERT_TRUE(row);
  ASSERT_EQ(row->size(), 11u);
  EXPECT_EQ((*row)[0], Value(std::int64_t{7}));
  EXPECT_EQ((*row)[1], Value(std::int64_t{9000000000}));
  EXPECT_EQ((*row)[2], Value(true));
  EXPECT_EQ((*row)[3], Value(1.5));
  EXPECT_EQ((*row)[4], Value(odbc::Decimal{"12.50"}));
  EXPECT_EQ((*row)[5], Value(std::string("łódź")));
  EXPECT_EQ((*row)[6], Value(odbc::Bytes{0x01, 0xab}));
  EXPECT_EQ((*row)[7], Value(odbc::Date{2024, 3, 5}));
  EXPECT_EQ((*row)[8], Value(odbc::TimeOfDay{7, 8, 9, 120000}));
  EXPECT_EQ((*row)[9], Value(odbc::Timestamp{2024, 3, 5, 7, 8, 9, 123456, std::nullopt}));
  EXPECT_TRUE(odbc::is_null((*row)[10]));
  EXPECT_FALSE(cur_->fetch_one());
}

TEST_F(OdbcPostgres, TwoResultSetsOfOneExecution) {
  cur_->execute("SELECT 1 UNION ALL SELECT 2; SELECT 'x'");
  // Reads the first result to its end; next_result then moves the same cursor to the second
  // SELECT, and its false afterwards marks the end of the batch.
  EXPECT_EQ(cur_->fetch_all().size(), 2u);
  ASSERT_TRUE(cur_->next_result());
  auto rows = cur_->fetch_all();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], Value(std::string("x")));
  EXPECT_FALSE(cur_->next_result());
}

TEST_F(OdbcPostgres, ErrorTextCarriesStateAndNumber) {
  try {
    cur_->execute("SELECT * FROM qv_no_such_table_anywhere");
    FAIL() << "no error";
  } catch (const odbc::OdbcError& e) {
    const std::string text = e.what();
    // The text opens with the SQLSTATE in brackets; 42P01 is PostgreSQL's code for an undefined
    // table.
    EXPECT_EQ(text.rfind("[42P01] ", 0), 0u) << text;
    EXPECT_NE(text.find("qv_no_such_table_anywhere"), std::string::npos);
    EXPECT_EQ(text.back(), ')');
    EXPECT_EQ(e.sqlstate(), "42P01");
  }
  // The cursor is usable after the error.
  EXPECT_EQ(one("SELECT 1"), Value(std::int64_t{1}));
}

TEST_F(OdbcPostgres, QueryTimeOutEndsALongStatement) {
  conn_->set_query_timeout(1);
  EXPECT_THROW(cur_->execute("SELECT pg_sleep(30)"), odbc::OdbcError);
  // Ends the transaction the stopped statement ran in, so SELECT 2 begins in a new one. The
  // time-out of 0 set next means no limit.
  conn_->rollback();
  conn_->set_query_timeout(0);
  EXPECT_EQ(one("SELECT 2"), Value(std::int64_t{2}));
}

TEST_F(OdbcPostgres, CommitRollbackAndExecuteMany) {
  EXPECT_FALSE(conn_->autocommit());
  cur_->execute("CREATE TEMP TABLE qv_odbc_t (id int, name text)");
  // Table creation is transactional in PostgreSQL: without this commit the rollback below would
  // remove the table along with the row.
  conn_->commit();
  cur_->execute("INSERT INTO qv_odbc_t VALUES (?, ?)", {std::int64_t{1}, std::string("gone")});
  conn_->rollback();
  EXPECT_EQ(one("SELECT count(*) FROM qv_odbc_t"), Value(std::int64_t{0}));
  // The second row binds a null where its neighbours bind text, so the parameter's kind has to be
  // handled row by row.
  cur_->execute_many("INSERT INTO qv_odbc_t VALUES (?, ?)",
                     {{std::int64_t{1}, std::string("a")}, {std::int64_t{2}, odbc::Null{}},
                      {std::int64_t{3}, std::string("ż'")}});
  conn_->commit();
  cur_->execute("SELECT id, name FROM qv_odbc_t ORDER BY id");
  auto rows = cur_->fetch_all();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(odbc::is_null(rows[1][1]));
  EXPECT_EQ(rows[2][1], Value(std::string("ż'")));
  conn_->set_autocommit(true);
  EXPECT_TRUE(conn_->autocommit());
}

TEST_F(OdbcPostgres, LongTextKeepsEveryCharacterAcrossReadChunks) {
  std::string big;
  // Repeats ż🐘🐘: 2 and 4 bytes in UTF-8, one and two units in UTF-16. The 5000 characters make
  // 16666 bytes or 8333 units, so a read that ends at a fixed size can fall inside a character,
  // whose halves must be joined again.
  for (int i = 0; i < 5000; ++i) big += i % 3 ? "🐘" : "ż";
  EXPECT_EQ(one("SELECT CAST(? AS text)", {big}), Value(big));
  // Here the server builds the text, so only the fetch is tested, apart from parameter binding.
  EXPECT_EQ(one("SELECT repeat('🐘', 3000)"), Value([] {
              std::string s;
              for (int i = 0; i < 3000; ++i) s += "🐘";
              return s;
            }()));
}

TEST_F(OdbcPostgres, CursorOutlivingItsConnectionIsHarmless) {
  auto extra = conn_->cursor();
  extra->execute("SELECT 1");
  // Closes the connection while extra and cur_ are both still open on it; using extra afterwards
  // must throw.
  conn_->close();
  EXPECT_THROW(extra->execute("SELECT 2"), odbc::OdbcError);
  extra.reset();
  // With cur_ null, TearDown skips the cursor but still calls close on conn_ a second time, so
  // closing twice has to be allowed.
  cur_.reset();
}

TEST_F(OdbcPostgres, FetchWithoutResultIsAnError) {
  cur_->execute("SET search_path TO public");
  // SET produces no result set, which must differ from a result that has run out of rows: that one
  // gives an empty optional, as in FetchedKinds.
  EXPECT_THROW(cur_->fetch_one(), odbc::OdbcError);
}

}  // namespace
