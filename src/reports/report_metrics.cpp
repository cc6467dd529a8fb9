/*
 * Counts the tables and rows of one database on PostgreSQL, MySQL or SQL Server and formats the
 * counts for report cells. collect_database_inventory picks a collector by engine name; the
 * collector opens its own connection, runs two queries and turns the returned texts into numbers
 * through to_count. Standard exceptions raised on the way end there as a logged warning and a
 * detail text. SQL Server is reached through a connector function that the caller may supply, with
 * one built from the credentials as the default.
 */
#include "reports/report_metrics.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "appdb/pg.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/factory.hpp"
#include "db_engines/mssql.hpp"
#include "db_engines/mysql_session.hpp"
#include "db_engines/odbc.hpp"

namespace quorvane::reports {

namespace {

// SQL NULL or a missing row counts as 0. The integer reading comes first so that large counts do
// not lose digits in a double; a decimal text such as "12.0" then gives 12, and anything else
// throws.
long long to_count(const std::optional<std::string>& value) {
  if (!value) return 0;
  const std::string t = core::trim(*value);
  if (const auto i = core::parse_python_int(t)) return *i;
  if (const auto d = core::parse_python_float(t); d && std::isfinite(*d)) return static_cast<long long>(*d);
  throw core::InvalidValueError("invalid count: " + *value);
}

// A blank port gives the engine's default; "abc" or "70000" throws before a connection is tried.
int port_of(const std::string& port, int def) {
  const std::string t = core::trim(port);
  if (t.empty()) return def;
  const auto p = core::parse_python_int(t);
  if (!p || *p < 0 || *p > 65535) throw core::InvalidValueError("invalid literal for int() with base 10: '" + port + "'");
  return static_cast<int>(*p);
}

Inventory pg_inventory(const db_engines::ServerCredentials& c, const std::string& database) {
  appdb::PgConnectParams params{{"host", c.host.empty() ? "localhost" : c.host},
                                {"port", std::to_string(port_of(c.port, 5432))},
                                {"user", c.username.empty() ? "postgres" : c.username},
                                {"password", c.password},
                                {"dbname", database},
                                {"connect_timeout", "10"}};
  appdb::PgConnection conn = appdb::PgConnection::open(params);
  Inventory inv;
  inv.tables = to_count(conn.exec("SELECT COUNT(*) FROM information_schema.tables WHERE table_type = 'BASE TABLE' "
                                  "AND table_schema NOT IN ('pg_catalog', 'information_schema')")
                            .at(0, 0));
  // Sums the planner's stored estimates, so no table is scanned and the figure can lag behind the
  // real row count. GREATEST keeps a negative estimate from lowering the total.
  inv.rows = to_count(conn.exec("SELECT COALESCE(SUM(GREATEST(c.reltuples, 0))::bigint, 0) FROM pg_class c "
                                "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind = 'r' "
                                "AND n.nspname NOT IN ('pg_catalog', 'information_schema')")
                          .at(0, 0));
  conn.close();
  return inv;
}

// The first value of `sql` with the schema name bound to its one "?", as
// text.
std::optional<std::string> mysql_first_value(db_engines::MysqlSession& session, const char* sql,
                                             const std::string& schema) {
  db_engines::MysqlStatement stmt = session.prepare(sql);
  stmt.execute({schema});
  const auto row = stmt.fetch();
  stmt.close_result();
  // No row leads to a count of 0 in to_count, the same as a NULL value.
  if (!row || row->empty()) return std::nullopt;
  bool binary = false;
  return db_engines::mysql_param_text(row->front(), binary);
}

Inventory mysql_inventory(const db_engines::ServerCredentials& c, const std::string& database) {
  port_of(c.port, 3306);  // a port that is no number fails as before anything opens
  try {
    db_engines::MysqlOpenOptions options;
    options.database = database;
    options.connect_timeout = 10;
    options.read_timeout = 10;
    options.autocommit = true;
    db_engines::MysqlSession session = db_engines::MysqlSession::open(c, options);
    Inventory inv;
    inv.tables = to_count(mysql_first_value(
        session, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = ? AND table_type = 'BASE TABLE'",
        database));
    // table_rows is an estimate for InnoDB tables, so this total is approximate. COALESCE covers a
    // schema without tables, where SUM gives NULL.
    inv.rows = to_count(mysql_first_value(session,
                                          "SELECT COALESCE(SUM(table_rows), 0) FROM information_schema.tables "
                                          "WHERE table_schema = ? AND table_type = 'BASE TABLE'",
                                          database));
    return inv;
  } catch (const db_engines::MysqlError& e) {
    // Puts the server's error number next to its message, in the shape (1049, "text"); this
    // becomes the detail text of the inventory.
    throw core::RuntimeFailure(fmt::format("({}, \"{}\")", e.error_number(), e.what()));
  }
}

Inventory mssql_inventory(const db_engines::ServerCredentials& c, const std::string& database,
                          const MssqlConnector& connector) {
  // An empty connector selects the default one, which builds an adapter from the credentials.
  const MssqlConnector connect = connector ? connector : mssql_adapter_connector(c);
  std::unique_ptr<InventoryConnection> conn = connect(database);
  Inventory inv;
  try {
    inv.tables = to_count(conn->first_value(
        "SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'BASE TABLE' "
        "AND TABLE_CATALOG = DB_NAME()"));
    // Index ids 0 and 1 are the heap and the clustered index, and a table has one or the other.
    // Without the filter each further index would count the rows again: 100 rows with two
    // nonclustered indexes would add 300.
    inv.rows = to_count(conn->first_value(
        "SELECT COALESCE(SUM(p.rows), 0) FROM sys.tables t INNER JOIN sys.partitions p "
        "ON t.object_id = p.object_id WHERE p.index_id IN (0, 1)"));
  } catch (...) {
    // A failure to close is swallowed so that the bare throw below passes on the query's own
    // error.
    try {
      conn->close();
    } catch (...) {
    }
    throw;
  }
  // Both counts are already read, so a failing close does not discard them.
  try {
    conn->close();
  } catch (...) {
  }
  return inv;
}

class OdbcInventoryConnection : public InventoryConnection {
 public:
  explicit OdbcInventoryConnection(std::unique_ptr<db_engines::odbc::Connection> conn) : conn_(std::move(conn)) {}
  std::optional<std::string> first_value(const std::string& sql) override {
    auto cur = conn_->cursor();
    cur->execute(sql);
    const auto row = cur->fetch_one();
    cur->close();
    // No row and SQL NULL both become an empty optional, which to_count reads as 0.
    if (!row || row->empty() || db_engines::odbc::is_null(row->front())) return std::nullopt;
    const auto& v = row->front();
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    // A decimal is passed on as its own text instead of through a double, so long values keep
    // their digits.
    if (const auto* d = std::get_if<db_engines::odbc::Decimal>(&v)) return d->text;
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* f = std::get_if<double>(&v)) return fmt::format("{}", *f);
    return db_engines::odbc::describe(v);
  }
  void close() override { conn_->close(); }

 private:
  std::unique_ptr<db_engines::odbc::Connection> conn_;
};

}  // namespace

MssqlConnector mssql_adapter_connector(const db_engines::ServerCredentials& creds) {
  // The credentials are captured by value, so the connector may outlive the object it was made
  // from.
  return [creds](const std::string& database) -> std::unique_ptr<InventoryConnection> {
    auto adapter = db_engines::get_adapter("mssql", creds);
    auto* mssql = dynamic_cast<db_engines::MssqlAdapter*>(adapter.get());
    if (!mssql) throw core::RuntimeFailure("no SQL Server adapter");
    return std::make_unique<OdbcInventoryConnection>(mssql->connect(database));
  };
}

MssqlConnector mssql_adapter_connector(db_engines::MssqlAdapter& adapter) {
  // The adapter is captured by reference and must outlive the connector and every copy of it.
  return [&adapter](const std::string& database) -> std::unique_ptr<InventoryConnection> {
    return std::make_unique<OdbcInventoryConnection>(adapter.connect(database));
  };
}

Inventory collect_database_inventory(std::optional<std::string_view> engine,
                                     const db_engines::ServerCredentials& creds, const std::string& database,
                                     const MssqlConnector& mssql_adapter) {
  std::string name = core::ascii_lower(core::trim(engine.value_or("")));
  // A missing engine and a blank one both mean PostgreSQL.
  if (name.empty()) name = "postgres";
  Inventory inv;
  try {
    if (name == "postgres" || name == "postgresql" || name == "pg") return pg_inventory(creds, database);
    if (name == "mssql") return mssql_inventory(creds, database, mssql_adapter);
    if (name == "mysql") return mysql_inventory(creds, database);
    // An unknown engine is reported through the detail text alone, with no exception and no log
    // entry.
    inv.detail = "unsupported engine: " + name;
    return inv;
  } catch (const std::exception& e) {
    core::log_warning("collect_database_inventory({}/{}): {}", name, database, e.what());
    const std::u32string u = core::utf8_to_u32(e.what());
    inv = Inventory{};
    // The message is cut at 200 code points and not bytes, so a multi-byte character is never
    // split.
    inv.detail = core::u32_to_utf8(u.substr(0, 200));
    return inv;
  }
}

std::string format_int(std::optional<long long> n) {
  if (!n) return "-";
  const bool neg = *n < 0;
  // Negating in unsigned arithmetic also covers the smallest long long, which has no positive
  // counterpart in the signed type.
  const unsigned long long v = neg ? 0ULL - static_cast<unsigned long long>(*n) : static_cast<unsigned long long>(*n);
  const std::string digits = std::to_string(v);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A space goes in wherever the digits left are a multiple of three: 1234567 gets one before
    // the 2 and one before the 5, giving "1 234 567".
    if (i && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return neg ? "-" + out : out;
}

std::string format_int(const nlohmann::json& n) {
  if (n.is_null()) return "-";
  if (n.is_number_integer()) return format_int(std::optional<long long>(n.get<long long>()));
  if (n.is_number_float()) {
    const double d = n.get<double>();
    // The bound lies just under 2^63, so the cast stays in range; NaN, infinities and larger
    // values keep their float text. The fraction is cut, not rounded: 12.7 gives "12".
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return format_int(std::optional<long long>(static_cast<long long>(d)));
    return core::python_float_str(d);
  }
  if (n.is_boolean()) return n.get<bool>() ? "1" : "0";
  if (n.is_string()) {
    const std::string s = n.get<std::string>();
    // A text that reads as an integer is grouped like a number, "1234" giving "1 234"; others,
    // such as "n/a", return unchanged.
    if (const auto i = core::parse_python_int(s)) return format_int(std::optional<long long>(*i));
    return s;
  }
  return n.dump();
}

std::pair<std::string, std::string> inventory_report_cells(std::optional<std::string_view> engine,
                                                           const db_engines::ServerCredentials& creds,
                                                           const std::string& database,
                                                           const MssqlConnector& mssql_adapter) {
  const Inventory inv = collect_database_inventory(engine, creds, database, mssql_adapter);
  // The detail text is not part of the result; a caller that needs the reason for a failure has to
  // use collect_database_inventory.
  return {format_int(inv.tables), format_int(inv.rows)};
}

}  // namespace quorvane::reports
