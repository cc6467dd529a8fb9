// Catalogue readers, row counters and connection openers of the
// cross-engine copy.
#include "db_engines/cross_catalogue.hpp"

#include "core/errors.hpp"
#include "core/text.hpp"
#include "db_engines/cross_copy.hpp"

namespace quorvane::db_engines {

// The table type keeps views out. mssql rows are read by position, schema first.
const char* const kMssqlListTablesSql =
    "SELECT TABLE_SCHEMA, TABLE_NAME\n"
    "FROM INFORMATION_SCHEMA.TABLES\n"
    "WHERE TABLE_TYPE = 'BASE TABLE'\n"
    "ORDER BY TABLE_SCHEMA, TABLE_NAME";

// The two placeholders take schema and table in that order, and mssql_table_columns reads the
// seven results by position, so a change to the select list must be made there too. QUOTENAME lets
// OBJECT_ID resolve names that contain dots, spaces or brackets.
const char* const kMssqlColumnsSql =
    "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.CHARACTER_MAXIMUM_LENGTH,\n"
    "c.NUMERIC_PRECISION, c.NUMERIC_SCALE, c.IS_NULLABLE,\n"
    "COLUMNPROPERTY(OBJECT_ID(QUOTENAME(c.TABLE_SCHEMA) + '.' + QUOTENAME(c.TABLE_NAME)), c.COLUMN_NAME, "
    "'IsIdentity') AS is_identity\n"
    "FROM INFORMATION_SCHEMA.COLUMNS c\n"
    "WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ?\n"
    "ORDER BY c.ORDINAL_POSITION";

namespace {

// A catalogue integer given as text (absent stays absent).
CatalogueNumber number_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string t = core::trim(*text);
  // Blank text is treated like NULL, so it never reaches the integer parser.
  if (t.empty()) return std::nullopt;
  return core::python_int(t);
}

// A missing or empty answer counts as nullable, the more permissive choice: the copy then does not
// demand values the source may lack.
bool nullable_of(const std::optional<std::string>& text) {
  const std::string t = text && !text->empty() ? *text : std::string("YES");
  return core::ascii_upper(t) == "YES";
}

// Only the text is lower-cased, so `needle` must be given in lower case. Absent text never
// matches.
bool contains_lower(const std::optional<std::string>& text, std::string_view needle) {
  return text && core::ascii_lower(*text).find(needle) != std::string::npos;
}

std::int64_t count_of(const std::optional<std::string>& text) {
  const CatalogueNumber n = number_of(text);
  return n ? *n : 0;
}

// ---- ODBC values -------------------------------------------------------------

std::string odbc_text(const odbc::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (odbc::is_null(v)) return {};
  return odbc::describe(v);
}

// The driver may deliver the same catalogue column as different types, so each numeric form is
// accepted. Decimals go through their text, which avoids rounding in a double; a double loses its
// fraction (10.9 gives 10). NULL and other types count as absent.
CatalogueNumber odbc_number(const odbc::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const auto* d = std::get_if<odbc::Decimal>(&v)) return number_of(d->text);
  if (const auto* s = std::get_if<std::string>(&v)) return number_of(*s);
  if (const auto* f = std::get_if<double>(&v)) return static_cast<std::int64_t>(*f);
  return std::nullopt;
}

}  // namespace

// ---- Connections -------------------------------------------------------------

appdb::PgConnection cross_pg_connect(const ServerCredentials& creds, const std::string& database,
                                     const std::function<bool()>& should_stop) {
  const std::string port = core::trim(creds.port);
  // A blank port or "0" becomes 5432 and an empty user becomes "postgres"; the host and password
  // are passed as stored.
  const appdb::PgConnectParams params{{"host", creds.host},
                                      {"port", port.empty() || port == "0" ? "5432" : port},
                                      {"user", creds.username.empty() ? "postgres" : creds.username},
                                      {"password", creds.password},
                                      {"dbname", database},
                                      {"connect_timeout", "30"}};
  // With a stop check the opening can be broken off while it waits, within 30 seconds overall.
  // Without one only the `connect_timeout` parameter limits the wait.
  if (should_stop) return appdb::PgConnection::open_within(params, std::chrono::seconds(30), should_stop);
  return appdb::PgConnection::open(params);
}

MysqlSession cross_mysql_connect(const ServerCredentials& creds, const std::optional<std::string>& database) {
  MysqlOpenOptions options;
  options.database = database;
  options.connect_timeout = 30;
  // With autocommit off, rows written to transactional tables stay uncommitted until the caller
  // commits; closing the session before that loses them.
  options.autocommit = false;
  return MysqlSession::open(creds, options);
}

// ---- PostgreSQL ----------------------------------------------------------------

std::vector<CrossTable> list_pg_tables(appdb::PgConnection& conn) {
  // Partitioned parents (relkind 'p') are left out because their partitions appear in the list as
  // base tables of their own; with both listed, the same rows would be handled twice. The
  // information schema shows only tables the login has some right on, so others are missing from
  // the list without an error.
  const appdb::PgResult r = conn.exec(
      "SELECT t.table_schema, t.table_name FROM information_schema.tables t WHERE t.table_type = 'BASE TABLE' AND "
      "t.table_schema NOT IN ('pg_catalog', 'information_schema') AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_class c "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = t.table_schema AND "
      "c.relname = t.table_name AND c.relkind = 'p') ORDER BY t.table_schema, t.table_name");
  std::vector<CrossTable> out;
  out.reserve(r.rows());
  for (std::size_t i = 0; i < r.rows(); ++i) out.push_back({r.at(i, 0).value_or(""), r.at(i, 1).value_or("")});
  return out;
}

std::vector<CrossColumn> pg_table_columns(appdb::PgConnection& conn, const std::string& schema,
                                          const std::string& table) {
  const appdb::PgResult r = conn.query(
      "SELECT column_name, data_type, udt_name, character_maximum_length, numeric_precision, numeric_scale, "
      "is_nullable, column_default FROM information_schema.columns WHERE table_schema = $1 AND table_name = $2 "
      "ORDER BY ordinal_position",
      schema, table);
  std::vector<CrossColumn> out;
  out.reserve(r.rows());
  for (std::size_t i = 0; i < r.rows(); ++i) {
    CrossColumn c;
    c.name = r.at(i, 0).value_or("");
    c.data_type = r.at(i, 1).value_or("");
    c.udt_name = r.at(i, 2).value_or("");
    // Numbers that do not apply to a type are NULL and stay absent: varchar(40) has a max_len of
    // 40 and no precision, while integer has precision 32, scale 0 and no max_len.
    c.max_len = number_of(r.at(i, 3));
    c.precision = number_of(r.at(i, 4));
    c.scale = number_of(r.at(i, 5));
    c.nullable = nullable_of(r.at(i, 6));
    // A serial column shows in its default, such as nextval('orders_id_seq'::regclass).
    c.is_identity = contains_lower(r.at(i, 7), "nextval(");
    out.push_back(std::move(c));
  }
  return out;
}

std::int64_t count_pg_rows(appdb::PgConnection& conn, const std::string& schema, const std::string& table) {
  // ONLY leaves out rows of inheriting tables, which list_pg_tables names separately. A parent
  // with 10 rows of its own and a child with 5 counts 10, not 15.
  const appdb::PgResult r =
      conn.exec("SELECT COUNT(*) FROM ONLY " + conn.quote_identifier(schema) + "." + conn.quote_identifier(table));
  return r.empty() ? 0 : count_of(r.at(0, 0));
}

// ---- MySQL ---------------------------------------------------------------------

namespace {

// Runs a prepared statement and reads all its rows as text before the statement goes out of scope,
// so the session is free for the next one when this returns. `params` are bound to the question
// marks in order.
std::vector<MysqlTextRow> mysql_rows(MysqlSession& session, const char* sql,
                                     const std::vector<std::optional<std::string>>& params) {
  MysqlStatement stmt = session.prepare(sql);
  stmt.execute(params);
  std::vector<MysqlTextRow> rows;
  while (auto row = stmt.fetch()) {
    MysqlTextRow out;
    for (const CrossValue& v : *row) {
      bool binary = false;
      // The binary flag is required by the call but not used here, as the catalogue queries read
      // names, types and numbers.
      out.push_back(mysql_param_text(v, binary));
    }
    rows.push_back(std::move(out));
  }
  return rows;
}

}  // namespace

// TABLE_SCHEMA holds the database name in MySQL, which is why tables are listed by name alone,
// without a schema.
std::vector<std::string> list_mysql_tables(MysqlSession& session, const std::string& database) {
  const auto rows = mysql_rows(session,
                               "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND "
                               "TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME",
                               {database});
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row.at(0).value_or(""));
  return out;
}

std::vector<CrossColumn> mysql_table_columns(MysqlSession& session, const std::string& database,
                                             const std::string& table) {
  const auto rows = mysql_rows(session,
                               "SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, "
                               "NUMERIC_SCALE, IS_NULLABLE, EXTRA FROM information_schema.COLUMNS WHERE "
                               "TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                               {database, table});
  std::vector<CrossColumn> out;
  out.reserve(rows.size());
  // The indexes follow the select list above. MySQL has no udt_name, so that field keeps its
  // default. For decimal(10,2) this gives precision 10, scale 2 and no max_len.
  for (const auto& row : rows) {
    CrossColumn c;
    c.name = row.at(0).value_or("");
    c.data_type = row.at(1).value_or("");
    c.max_len = number_of(row.at(2));
    c.precision = number_of(row.at(3));
    c.scale = number_of(row.at(4));
    c.nullable = nullable_of(row.at(5));
    // EXTRA can hold several words, so the marker is searched for within the text rather than
    // compared with the whole.
    c.is_identity = contains_lower(row.at(6), "auto_increment");
    out.push_back(std::move(c));
  }
  return out;
}

// The statement names no database, so the session must have the right one selected, as
// cross_mysql_connect does when it is given one.
std::int64_t count_mysql_rows(MysqlSession& session, const std::string& table) {
  const auto rows = session.query("SELECT COUNT(*) FROM " + mysql_q(table));
  return rows.empty() || rows[0].empty() ? 0 : count_of(rows[0][0]);
}

// ---- SQL Server ----------------------------------------------------------------

std::vector<CrossTable> list_mssql_tables(odbc::Connection& conn) {
  auto cur = conn.cursor();
  cur->execute(kMssqlListTablesSql);
  // All rows are fetched before the cursor is closed, so the connection can run its next statement
  // without an open result in the way.
  const auto rows = cur->fetch_all();
  cur->close();
  std::vector<CrossTable> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back({odbc_text(row.at(0)), odbc_text(row.at(1))});
  return out;
}

std::vector<CrossColumn> mssql_table_columns(odbc::Connection& conn, const std::string& schema,
                                             const std::string& table) {
  auto cur = conn.cursor();
  cur->execute(kMssqlColumnsSql, {schema, table});
  const auto rows = cur->fetch_all();
  cur->close();
  std::vector<CrossColumn> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    CrossColumn c;
    c.name = odbc_text(row.at(0));
    c.data_type = odbc_text(row.at(1));
    // SQL Server reports -1 as the length of the (max) types, such as nvarchar(max); it is passed
    // on unchanged, so users of max_len must expect a negative value.
    c.max_len = odbc_number(row.at(2));
    c.precision = odbc_number(row.at(3));
    c.scale = odbc_number(row.at(4));
    // NULL has to become an absent value first; nullable_of then applies its default of nullable.
    c.nullable = nullable_of(odbc::is_null(row.at(5)) ? std::nullopt : std::optional(odbc_text(row.at(5))));
    // COLUMNPROPERTY gives 1 for an identity column, 0 for others and NULL when it cannot resolve
    // the name; NULL counts as no identity.
    const CatalogueNumber identity = odbc_number(row.at(6));
    c.is_identity = identity && *identity != 0;
    out.push_back(std::move(c));
  }
  return out;
}

// Unlike the PostgreSQL and MySQL counters, this one opens a connection of its own for each call,
// so it does not see uncommitted work of the caller's connection as its own. Schema and table are
// quoted separately, since quoting "dbo.orders" as one name would look for a table with a dot in
// it.
std::int64_t count_mssql_rows(MssqlAdapter& adapter, const std::string& database, const std::string& schema,
                              const std::string& table) {
  auto conn = adapter.connect(database);
  auto cur = conn->cursor();
  cur->execute("SELECT COUNT(*) FROM " + MssqlAdapter::q_ident(schema) + "." + MssqlAdapter::q_ident(table));
  const auto row = cur->fetch_one();
  cur->close();
  conn->close();
  // A missing row or a NULL count is reported as 0, as in the other two counters.
  if (!row || row->empty()) return 0;
  const CatalogueNumber n = odbc_number(row->front());
  return n ? *n : 0;
}

}  // namespace quorvane::db_engines
