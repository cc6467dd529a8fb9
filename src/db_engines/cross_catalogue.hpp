// Catalogue readers, row counters and connection openers of the
// cross-engine copy.
//
// The copy between PostgreSQL, MySQL and SQL Server reads, on each side,
// the list of base tables, the columns of one table (in ordinal order, with
// the facts the column type maps need) and exact row counts. Every name
// reaches the catalogue queries as a bound parameter; the counters quote
// the table by the engine's own rule. The readers borrow the caller's
// connection and neither commit nor roll back, so on a source read in one
// snapshot they see that snapshot. Errors of the client libraries pass
// through unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "appdb/pg.hpp"
#include "db_engines/base.hpp"
#include "db_engines/cross_types.hpp"
#include "db_engines/mssql.hpp"
#include "db_engines/mysql_session.hpp"
#include "db_engines/odbc.hpp"

namespace quorvane::db_engines {

// ---- Data -----------------------------------------------------------------

// One source column as its catalogue describes it.
struct CrossColumn {
  std::string name;
  std::string data_type;  // as the catalogue gives it, letter case kept
  std::string udt_name;   // PostgreSQL's underlying type name; empty elsewhere
  CatalogueNumber max_len;
  CatalogueNumber precision;
  CatalogueNumber scale;
  bool nullable = true;
  bool is_identity = false;  // from a sequence default, auto_increment or IDENTITY
  bool operator==(const CrossColumn&) const = default;
};

// A base table: its schema (for MySQL the database) and its name.
struct CrossTable {
  std::string schema;
  std::string name;
  bool operator==(const CrossTable&) const = default;
};

// ---- Connections -----------------------------------------------------------

// A PostgreSQL connection to `database`: port 5432 when the record has none
// (or 0), user "postgres" when empty, connect time-out 30 s, UTF8. A
// `should_stop` that answers true gives the wait for the server up
// (appdb::PgWaitStopped).
appdb::PgConnection cross_pg_connect(const ServerCredentials& creds, const std::string& database,
                                     const std::function<bool()>& should_stop = {});
// A MySQL session: port 3306 when none (or 0), user "root" when empty,
// connect time-out 30 s, utf8mb4, autocommit off.
MysqlSession cross_mysql_connect(const ServerCredentials& creds, const std::optional<std::string>& database);

// ---- PostgreSQL -------------------------------------------------------------

// Base tables of every user schema, by schema and then name. A partitioned
// table holds no rows of its own: it is left out and its partitions are
// listed, so that each row is read once, from the table that holds it.
std::vector<CrossTable> list_pg_tables(appdb::PgConnection& conn);
std::vector<CrossColumn> pg_table_columns(appdb::PgConnection& conn, const std::string& schema,
                                          const std::string& table);
// SELECT COUNT(*) FROM ONLY the table, both names as quoted identifiers:
// the rows of an inheritance parent without those of its children.
std::int64_t count_pg_rows(appdb::PgConnection& conn, const std::string& schema, const std::string& table);

// ---- MySQL -------------------------------------------------------------------

// Base table names of `database`, by name.
std::vector<std::string> list_mysql_tables(MysqlSession& session, const std::string& database);
std::vector<CrossColumn> mysql_table_columns(MysqlSession& session, const std::string& database,
                                             const std::string& table);
// SELECT COUNT(*) of `table` in the session's current database.
std::int64_t count_mysql_rows(MysqlSession& session, const std::string& table);

// ---- SQL Server ----------------------------------------------------------------

// Base tables, by schema and then name.
std::vector<CrossTable> list_mssql_tables(odbc::Connection& conn);
// Columns in ordinal order; the identity flag is looked up under the
// bracket-quoted two-part name, so names holding "." or "]" find theirs.
std::vector<CrossColumn> mssql_table_columns(odbc::Connection& conn, const std::string& schema,
                                             const std::string& table);
// The rows of schema.table counted on a connection of its own (the
// adapter's default time-outs: a count may run 60 s), which sees what
// other connections have committed.
std::int64_t count_mssql_rows(MssqlAdapter& adapter, const std::string& database, const std::string& schema,
                              const std::string& table);

// The SQL Server catalogue statements (exact texts, for the readers above
// and for tests of scripted servers).
extern const char* const kMssqlListTablesSql;
extern const char* const kMssqlColumnsSql;

}  // namespace quorvane::db_engines
