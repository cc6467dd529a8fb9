// Result column types and COPY FROM STDIN on a real server.
#include <gtest/gtest.h>

#include "appdb_pg_support.hpp"

namespace {

using quorvane::appdb::PgError;

class PgCopyTest : public qv_test::AppdbPgTest {};

TEST_F(PgCopyTest, ColumnTypesAreTheServersOids) {
  create_empty_database();
  auto conn = db();
  const auto res = conn.exec("SELECT 1::int4, 2::int8, 1.5::numeric, 'x'::text, true, now(), ARRAY[1,2]::int4[], NULL::uuid");
  EXPECT_EQ(res.column_types(), (std::vector<unsigned>{23, 20, 1700, 25, 16, 1184, 1007, 2950}));
}

TEST_F(PgCopyTest, CopyInTakesRowsAndARefusalLeavesTheConnectionUsable) {
  create_empty_database();
  auto conn = db();
  conn.exec("CREATE TABLE t (id int PRIMARY KEY, name text, raw bytea)");
  conn.begin();
  EXPECT_EQ(conn.copy_in("COPY t (id, name, raw) FROM STDIN", "1\tżółć\t\\\\x00ff\n2\t\\N\t\\N\n"), 2);
  conn.commit();
  const auto rows = conn.exec("SELECT id, name, raw FROM t ORDER BY id");
  ASSERT_EQ(rows.rows(), 2u);
  EXPECT_EQ(rows.at(0, 1), "żółć");
  EXPECT_EQ(rows.bytes(0, 2), std::string("\x00\xff", 2));
  EXPECT_TRUE(rows.is_null(1, 1));

  // A duplicate key: the whole chunk is refused with the server's message,
  // the transaction rolls back, and the connection goes on.
  conn.begin();
  try {
    conn.copy_in("COPY t (id, name) FROM STDIN", "3\ta\n1\tb\n");
    ADD_FAILURE() << "the duplicate was taken";
  } catch (const PgError& e) {
    EXPECT_EQ(e.sqlstate(), "23505");
    EXPECT_NE(std::string(e.what()).find("duplicate key"), std::string::npos) << e.what();
  }
  conn.rollback();
  EXPECT_EQ(conn.exec("SELECT count(*) FROM t").at(0, 0), "2");

  // A statement that is not a COPY FROM STDIN is refused before any data.
  EXPECT_THROW(conn.copy_in("SELECT 1", "x\n"), PgError);
  EXPECT_EQ(conn.exec("SELECT 1").at(0, 0), "1");
}

}  // namespace
