/*
 * Checks the column type chosen for each pair of source and target among PostgreSQL, SQL Server
 * and MySQL. Each test is a table for one source engine, and every row goes through both mapping
 * functions of that source. The inputs are a type name and the catalogue's length, precision and
 * scale, and the result is the type text, compared whole. Where a length does not fit the target's
 * bounded type, the mapping moves to an unbounded one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_engines/cross_types.hpp"

namespace quorvane::db_engines {
namespace {

// Stands for a number the catalogue leaves empty. It is not the same as 0: a numeric with scale 0
// keeps it, while one with neither precision nor scale gets the default.
constexpr CatalogueNumber kNone = std::nullopt;

// One PostgreSQL column and what it becomes on SQL Server and on MySQL.
struct PgCase {
  const char* data_type;
  // The underlying type name can overrule data_type: integer with _int4 is treated as an array and
  // becomes text. When it is empty, data_type decides alone.
  const char* udt;
  // Rows are filled by position, so length, precision and scale must stay in this order.
  CatalogueNumber max_len, precision, scale;
  // Asks for the IDENTITY or AUTO_INCREMENT suffix. Arrays, ranges and user-defined types ignore
  // it, and so does JSON on MySQL, but the fallback for an absent type takes it.
  bool identity;
  const char* mssql;
  const char* mysql;
};

// The two targets have different limits. A length of 10000 is past NVARCHAR's 4000 but still a
// VARCHAR on MySQL, where 16383 characters of four bytes make 65532, just inside the 65535-byte
// row limit; 20000 becomes LONGTEXT. For fixed-width text, 300 fits NCHAR but not MySQL's CHAR,
// and a length of 0 or none counts as 1. The precision of integer types is ignored.
TEST(CrossTypes, PostgresColumnsOnSqlServerAndMysql) {
  const std::vector<PgCase> cases = {
      {"character varying", "varchar", kNone, kNone, kNone, false, "NVARCHAR(MAX)", "LONGTEXT"},
      {"character varying", "varchar", 255, kNone, kNone, false, "NVARCHAR(255)", "VARCHAR(255)"},
      {"character varying", "varchar", 4000, kNone, kNone, false, "NVARCHAR(4000)", "VARCHAR(4000)"},
      // A length past the bounded type's reach takes the unbounded type, so
      // that no value is cut.
      {"character varying", "varchar", 10000, kNone, kNone, false, "NVARCHAR(MAX)", "VARCHAR(10000)"},
      {"character varying", "varchar", 16383, kNone, kNone, false, "NVARCHAR(MAX)", "VARCHAR(16383)"},
      {"character varying", "varchar", 20000, kNone, kNone, false, "NVARCHAR(MAX)", "LONGTEXT"},
      {"character", "bpchar", kNone, kNone, kNone, false, "NCHAR(1)", "CHAR(1)"},
      {"character", "bpchar", 0, kNone, kNone, false, "NCHAR(1)", "CHAR(1)"},
      {"character", "bpchar", 255, kNone, kNone, false, "NCHAR(255)", "CHAR(255)"},
      {"character", "bpchar", 300, kNone, kNone, false, "NCHAR(300)", "LONGTEXT"},
      {"character", "bpchar", 5000, kNone, kNone, false, "NVARCHAR(MAX)", "LONGTEXT"},
      // A numeric without precision holds any value: the widest decimal.
      {"numeric", "numeric", kNone, kNone, kNone, false, "DECIMAL(38,18)", "DECIMAL(65,30)"},
      {"numeric", "numeric", kNone, 12, 3, false, "DECIMAL(12,3)", "DECIMAL(12,3)"},
      {"numeric", "numeric", kNone, 12, 0, false, "DECIMAL(12,0)", "DECIMAL(12,0)"},
      {"decimal", "numeric", kNone, 20, 6, false, "DECIMAL(20,6)", "DECIMAL(20,6)"},
      {"integer", "int4", kNone, 32, 0, true, "INT IDENTITY(1,1)", "INT AUTO_INCREMENT"},
      {"integer", "int4", kNone, 32, 0, false, "INT", "INT"},
      {"bigint", "int8", kNone, 64, 0, true, "BIGINT IDENTITY(1,1)", "BIGINT AUTO_INCREMENT"},
      {"smallint", "int2", kNone, 16, 0, false, "SMALLINT", "SMALLINT"},
      {"boolean", "bool", kNone, kNone, kNone, false, "BIT", "TINYINT(1)"},
      {"text", "text", kNone, kNone, kNone, false, "NVARCHAR(MAX)", "LONGTEXT"},
      {"uuid", "uuid", kNone, kNone, kNone, false, "UNIQUEIDENTIFIER", "CHAR(36)"},
      {"timestamp without time zone", "timestamp", kNone, kNone, kNone, false, "DATETIME2", "DATETIME(6)"},
      {"timestamp with time zone", "timestamptz", kNone, kNone, kNone, false, "DATETIMEOFFSET", "DATETIME(6)"},
      {"date", "date", kNone, kNone, kNone, false, "DATE", "DATE"},
      {"time without time zone", "time", kNone, kNone, kNone, false, "TIME", "TIME(6)"},
      {"time with time zone", "timetz", kNone, kNone, kNone, false, "NVARCHAR(MAX)", "LONGTEXT"},
      {"double precision", "float8", kNone, 53, kNone, false, "FLOAT", "DOUBLE"},
      {"real", "float4", kNone, 24, kNone, false, "REAL", "FLOAT"},
      {"bytea", "bytea", kNone, kNone, kNone, false, "VARBINARY(MAX)", "LONGBLOB"},
      {"json", "json", kNone, kNone, kNone, false, "NVARCHAR(MAX)", "JSON"},
      {"jsonb", "jsonb", kNone, kNone, kNone, true, "NVARCHAR(MAX) IDENTITY(1,1)", "JSON"},
      {"money", "money", kNone, kNone, kNone, false, "MONEY", "DECIMAL(19,4)"},
      {"xml", "xml", kNone, kNone, kNone, false, "NVARCHAR(MAX)", "LONGTEXT"},
      // Final rules: no suffix even for an identity column.
      {"ARRAY", "_int4", kNone, kNone, kNone, true, "NVARCHAR(MAX)", "LONGTEXT"},
      {"integer", "_int4", kNone, kNone, kNone, true, "NVARCHAR(MAX)", "LONGTEXT"},
      {"tstzrange", "tstzrange", kNone, kNone, kNone, false, "NVARCHAR(128)", "VARCHAR(128)"},
      {"int4range", "INT4RANGE", kNone, kNone, kNone, true, "NVARCHAR(128)", "VARCHAR(128)"},
      {"inet", "inet", kNone, kNone, kNone, false, "NVARCHAR(MAX)", "LONGTEXT"},
      {"interval", "interval", kNone, kNone, kNone, false, "NVARCHAR(MAX)", "LONGTEXT"},
      {"USER-DEFINED", "mood", kNone, kNone, kNone, true, "NVARCHAR(MAX)", "LONGTEXT"},
      {"USER-DEFINED", "", kNone, kNone, kNone, false, "NVARCHAR(MAX)", "LONGTEXT"},
      // Letter case does not matter; an absent type takes the fallback.
      {"INTEGER", "", kNone, kNone, kNone, false, "INT", "INT"},
      {"Character Varying", "", 10, kNone, kNone, false, "NVARCHAR(10)", "VARCHAR(10)"},
      {"", "", kNone, kNone, kNone, false, "NVARCHAR(MAX)", "LONGTEXT"},
      {"", "", kNone, kNone, kNone, true, "NVARCHAR(MAX) IDENTITY(1,1)", "LONGTEXT AUTO_INCREMENT"},
  };
  for (const PgCase& c : cases) {
    // Names the row in a failure message. Rows that differ just in length share this label and are
    // told apart by the expected type.
    SCOPED_TRACE(std::string(c.data_type) + "/" + c.udt);
    // The function takes udt last, although the row holds it second.
    EXPECT_EQ(pg_column_to_mssql_type(c.data_type, c.max_len, c.precision, c.scale, c.identity, c.udt), c.mssql);
    EXPECT_EQ(pg_column_to_mysql_type(c.data_type, c.max_len, c.precision, c.scale, c.identity, c.udt), c.mysql);
  }
}

// One SQL Server column on PostgreSQL and MySQL.
struct MssqlCase {
  const char* data_type;
  // SQL Server's catalogue gives -1 as the length of a MAX column. It must lead to the unbounded
  // type, as an absent length does, and never be printed as a length.
  CatalogueNumber max_len, precision, scale;
  // Reaches the MySQL mapping alone. The PostgreSQL one has no such parameter, so an identity int
  // is expected there as a plain INTEGER.
  bool identity;
  const char* pg;
  const char* mysql;
};

// PostgreSQL gets VARCHAR(4000), but 8000 already turns into TEXT, while MySQL keeps
// VARCHAR(8000). tinyint widens to SMALLINT because SQL Server's runs from 0 to 255, past the 127
// of a signed byte. A numeric without precision becomes (18,0), SQL Server's own default, unlike
// the wide decimal used for a PostgreSQL source. smallmoney takes the same (19,4) as money,
// whatever its catalogue precision.
TEST(CrossTypes, SqlServerColumnsOnPostgresAndMysql) {
  const std::vector<MssqlCase> cases = {
      {"int", kNone, 10, 0, true, "INTEGER", "INT AUTO_INCREMENT"},
      {"INT", kNone, 10, 0, false, "INTEGER", "INT"},
      {"bigint", kNone, 19, 0, false, "BIGINT", "BIGINT"},
      {"tinyint", kNone, 3, 0, false, "SMALLINT", "SMALLINT"},
      {"smallint", kNone, 5, 0, false, "SMALLINT", "SMALLINT"},
      {"bit", kNone, kNone, kNone, false, "BOOLEAN", "TINYINT(1)"},
      {"nvarchar", -1, kNone, kNone, false, "TEXT", "LONGTEXT"},
      {"varchar", -1, kNone, kNone, false, "TEXT", "LONGTEXT"},
      {"nvarchar", kNone, kNone, kNone, false, "TEXT", "LONGTEXT"},
      {"nvarchar", 4000, kNone, kNone, false, "VARCHAR(4000)", "VARCHAR(4000)"},
      {"varchar", 8000, kNone, kNone, false, "TEXT", "VARCHAR(8000)"},
      {"nchar", 10, kNone, kNone, false, "VARCHAR(10)", "VARCHAR(10)"},
      {"char", 20000, kNone, kNone, false, "TEXT", "LONGTEXT"},
      {"varbinary", -1, kNone, kNone, false, "BYTEA", "LONGBLOB"},
      {"image", kNone, kNone, kNone, false, "BYTEA", "LONGBLOB"},
      {"uniqueidentifier", kNone, kNone, kNone, false, "UUID", "CHAR(36)"},
      {"datetime2", kNone, kNone, kNone, false, "TIMESTAMP", "DATETIME(6)"},
      {"smalldatetime", kNone, kNone, kNone, false, "TIMESTAMP", "DATETIME(6)"},
      {"datetimeoffset", kNone, kNone, kNone, false, "TIMESTAMPTZ", "DATETIME(6)"},
      {"date", kNone, kNone, kNone, false, "DATE", "DATE"},
      {"time", kNone, kNone, kNone, false, "TIME", "TIME(6)"},
      {"decimal", kNone, 12, 3, false, "NUMERIC(12,3)", "DECIMAL(12,3)"},
      {"numeric", kNone, kNone, kNone, false, "NUMERIC(18,0)", "DECIMAL(18,0)"},
      {"float", kNone, 53, kNone, false, "DOUBLE PRECISION", "DOUBLE"},
      {"real", kNone, 24, kNone, false, "DOUBLE PRECISION", "DOUBLE"},
      {"money", kNone, 19, 4, false, "NUMERIC(19,4)", "DECIMAL(19,4)"},
      {"smallmoney", kNone, 10, 4, false, "NUMERIC(19,4)", "DECIMAL(19,4)"},
      {"ntext", kNone, kNone, kNone, false, "TEXT", "LONGTEXT"},
      {"xml", -1, kNone, kNone, true, "TEXT", "LONGTEXT AUTO_INCREMENT"},
      {"", kNone, kNone, kNone, false, "TEXT", "LONGTEXT"},
  };
  for (const MssqlCase& c : cases) {
    SCOPED_TRACE(c.data_type);
    // Both calls get the same catalogue numbers, so a difference between the two results comes
    // from the target's rules.
    EXPECT_EQ(mssql_column_to_pg_type(c.data_type, c.max_len, c.precision, c.scale), c.pg);
    EXPECT_EQ(mssql_column_to_mysql_type(c.data_type, c.max_len, c.precision, c.scale, c.identity), c.mysql);
  }
}

// One MySQL column on PostgreSQL and SQL Server.
struct MysqlCase {
  const char* data_type;
  // The numbers must be wider than 32-bit signed: longtext reports a length of 4294967295.
  CatalogueNumber max_len, precision, scale;
  // Used for SQL Server alone; the PostgreSQL type is the same with or without it.
  bool identity;
  const char* pg;
  const char* mssql;
};

// Lengths matter for char and varchar: 4000 is kept on both targets, 20000 is unbounded on both.
// For enum, set and varbinary the length is ignored, so enum with 5 is TEXT and not VARCHAR(5).
// year has no counterpart and falls back to text. Type names are matched in any letter case, as
// the last row shows.
TEST(CrossTypes, MysqlColumnsOnPostgresAndSqlServer) {
  const std::vector<MysqlCase> cases = {
      {"int", kNone, 10, 0, true, "INTEGER", "INT IDENTITY(1,1)"},
      {"mediumint", kNone, 7, 0, false, "INTEGER", "INT"},
      {"bigint", kNone, 19, 0, true, "BIGINT", "BIGINT IDENTITY(1,1)"},
      {"tinyint", kNone, 3, 0, false, "SMALLINT", "SMALLINT"},
      {"bit", kNone, 1, kNone, false, "BOOLEAN", "BIT"},
      {"varchar", 255, kNone, kNone, false, "VARCHAR(255)", "NVARCHAR(255)"},
      {"char", 10, kNone, kNone, false, "VARCHAR(10)", "NVARCHAR(10)"},
      {"varchar", 4000, kNone, kNone, false, "VARCHAR(4000)", "NVARCHAR(4000)"},
      // Past SQL Server's bounded length: the unbounded type.
      {"varchar", 20000, kNone, kNone, false, "TEXT", "NVARCHAR(MAX)"},
      {"varchar", kNone, kNone, kNone, false, "TEXT", "NVARCHAR(MAX)"},
      {"longtext", 4294967295, kNone, kNone, false, "TEXT", "NVARCHAR(MAX)"},
      {"datetime", kNone, kNone, kNone, false, "TIMESTAMP", "DATETIME2"},
      {"timestamp", kNone, kNone, kNone, false, "TIMESTAMP", "DATETIME2"},
      {"date", kNone, kNone, kNone, false, "DATE", "DATE"},
      {"time", kNone, kNone, kNone, false, "TIME", "TIME"},
      {"decimal", kNone, 20, 6, false, "NUMERIC(20,6)", "DECIMAL(20,6)"},
      {"double", kNone, 22, kNone, false, "DOUBLE PRECISION", "FLOAT"},
      {"longblob", kNone, kNone, kNone, false, "BYTEA", "VARBINARY(MAX)"},
      {"varbinary", 16, kNone, kNone, false, "BYTEA", "VARBINARY(MAX)"},
      {"json", kNone, kNone, kNone, false, "JSONB", "NVARCHAR(MAX)"},
      {"enum", 5, kNone, kNone, false, "TEXT", "NVARCHAR(MAX)"},
      {"set", 5, kNone, kNone, false, "TEXT", "NVARCHAR(MAX)"},
      {"year", kNone, kNone, kNone, false, "TEXT", "NVARCHAR(MAX)"},
      {"Int", kNone, kNone, kNone, false, "INTEGER", "INT"},
  };
  for (const MysqlCase& c : cases) {
    // The type name alone labels the row, so the varchar rows are told apart by their expected
    // types.
    SCOPED_TRACE(c.data_type);
    EXPECT_EQ(mysql_column_to_pg_type(c.data_type, c.max_len, c.precision, c.scale), c.pg);
    // Identity matters here: the first row expects INT IDENTITY(1,1), where the call above gives a
    // plain INTEGER.
    EXPECT_EQ(mysql_column_to_mssql_type(c.data_type, c.max_len, c.precision, c.scale, c.identity), c.mssql);
  }
}

}  // namespace
}  // namespace quorvane::db_engines
