#include "reports/report_metrics.hpp"

#include <mysql.h>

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
#include "db_engines/odbc.hpp"

namespace quorvane::reports {

namespace {

long long to_count(const std::optional<std::string>& value) {
  if (!value) return 0;
  const std::string t = core::trim(*value);
  if (const auto i = core::parse_python_int(t)) return *i;
  if (const auto d = core::parse_python_float(t); d && std::isfinite(*d)) return static_cast<long long>(*d);
  throw core::InvalidValueError("invalid count: " + *value);
}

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
  inv.rows = to_count(conn.exec("SELECT COALESCE(SUM(GREATEST(c.reltuples, 0))::bigint, 0) FROM pg_class c "
                                "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind = 'r' "
                                "AND n.nspname NOT IN ('pg_catalog', 'information_schema')")
                          .at(0, 0));
  conn.close();
  return inv;
}

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};

[[noreturn]] void mysql_fail(MYSQL* m) { throw core::RuntimeFailure(fmt::format("({}, \"{}\")", mysql_errno(m), mysql_error(m))); }
[[noreturn]] void stmt_fail(MYSQL_STMT* s) {
  throw core::RuntimeFailure(fmt::format("({}, \"{}\")", mysql_stmt_errno(s), mysql_stmt_error(s)));
}

// The first value of `sql` with the schema name bound to its one "?".
std::optional<std::string> mysql_first_value(MYSQL* m, const char* sql, const std::string& schema) {
  std::unique_ptr<MYSQL_STMT, StmtCloser> stmt(mysql_stmt_init(m));
  if (!stmt) mysql_fail(m);
  if (mysql_stmt_prepare(stmt.get(), sql, std::strlen(sql)) != 0) stmt_fail(stmt.get());
  MYSQL_BIND param{};
  unsigned long param_len = schema.size();
  param.buffer_type = MYSQL_TYPE_STRING;
  param.buffer = const_cast<char*>(schema.data());
  param.buffer_length = schema.size();
  param.length = &param_len;
  if (mysql_stmt_bind_param(stmt.get(), &param) != 0) stmt_fail(stmt.get());
  if (mysql_stmt_execute(stmt.get()) != 0) stmt_fail(stmt.get());
  char buf[64] = {};
  unsigned long len = 0;
  my_bool is_null = 0;
  MYSQL_BIND result{};
  result.buffer_type = MYSQL_TYPE_STRING;
  result.buffer = buf;
  result.buffer_length = sizeof buf - 1;
  result.length = &len;
  result.is_null = &is_null;
  if (mysql_stmt_bind_result(stmt.get(), &result) != 0) stmt_fail(stmt.get());
  const int rc = mysql_stmt_fetch(stmt.get());
  if (rc == MYSQL_NO_DATA) return std::nullopt;
  if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) stmt_fail(stmt.get());
  if (is_null) return std::nullopt;
  return std::string(buf, std::min<unsigned long>(len, sizeof buf - 1));
}

Inventory mysql_inventory(const db_engines::ServerCredentials& c, const std::string& database) {
  std::unique_ptr<MYSQL, MysqlCloser> m(mysql_init(nullptr));
  if (!m) throw core::RuntimeFailure("mysql_init failed");
  const unsigned int timeout = 10;
  mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m.get(), MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_options(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  const std::string host = c.host.empty() ? "localhost" : c.host;
  const std::string user = c.username.empty() ? "root" : c.username;
  const int port = port_of(c.port, 3306);
  if (!mysql_real_connect(m.get(), host.c_str(), user.c_str(), c.password.c_str(), database.c_str(),
                          static_cast<unsigned int>(port), nullptr, 0)) {
    mysql_fail(m.get());
  }
  Inventory inv;
  inv.tables = to_count(mysql_first_value(
      m.get(), "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = ? AND table_type = 'BASE TABLE'",
      database));
  inv.rows = to_count(mysql_first_value(m.get(),
                                        "SELECT COALESCE(SUM(table_rows), 0) FROM information_schema.tables "
                                        "WHERE table_schema = ? AND table_type = 'BASE TABLE'",
                                        database));
  return inv;
}

Inventory mssql_inventory(const db_engines::ServerCredentials& c, const std::string& database,
                          const MssqlConnector& connector) {
  const MssqlConnector connect = connector ? connector : mssql_adapter_connector(c);
  std::unique_ptr<InventoryConnection> conn = connect(database);
  Inventory inv;
  try {
    inv.tables = to_count(conn->first_value(
        "SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'BASE TABLE' "
        "AND TABLE_CATALOG = DB_NAME()"));
    inv.rows = to_count(conn->first_value(
        "SELECT COALESCE(SUM(p.rows), 0) FROM sys.tables t INNER JOIN sys.partitions p "
        "ON t.object_id = p.object_id WHERE p.index_id IN (0, 1)"));
  } catch (...) {
    try {
      conn->close();
    } catch (...) {
    }
    throw;
  }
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
    if (!row || row->empty() || db_engines::odbc::is_null(row->front())) return std::nullopt;
    const auto& v = row->front();
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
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
  return [creds](const std::string& database) -> std::unique_ptr<InventoryConnection> {
    auto adapter = db_engines::get_adapter("mssql", creds);
    auto* mssql = dynamic_cast<db_engines::MssqlAdapter*>(adapter.get());
    if (!mssql) throw core::RuntimeFailure("no SQL Server adapter");
    return std::make_unique<OdbcInventoryConnection>(mssql->connect(database));
  };
}

Inventory collect_database_inventory(std::optional<std::string_view> engine,
                                     const db_engines::ServerCredentials& creds, const std::string& database,
                                     const MssqlConnector& mssql_adapter) {
  std::string name = core::ascii_lower(core::trim(engine.value_or("")));
  if (name.empty()) name = "postgres";
  Inventory inv;
  try {
    if (name == "postgres" || name == "postgresql" || name == "pg") return pg_inventory(creds, database);
    if (name == "mssql") return mssql_inventory(creds, database, mssql_adapter);
    if (name == "mysql") return mysql_inventory(creds, database);
    inv.detail = "unsupported engine: " + name;
    return inv;
  } catch (const std::exception& e) {
    core::log_warning("collect_database_inventory({}/{}): {}", name, database, e.what());
    const std::u32string u = core::utf8_to_u32(e.what());
    inv = Inventory{};
    inv.detail = core::u32_to_utf8(u.substr(0, 200));
    return inv;
  }
}

std::string format_int(std::optional<long long> n) {
  if (!n) return "-";
  const bool neg = *n < 0;
  const unsigned long long v = neg ? 0ULL - static_cast<unsigned long long>(*n) : static_cast<unsigned long long>(*n);
  const std::string digits = std::to_string(v);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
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
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return format_int(std::optional<long long>(static_cast<long long>(d)));
    return core::python_float_str(d);
  }
  if (n.is_boolean()) return n.get<bool>() ? "1" : "0";
  if (n.is_string()) {
    const std::string s = n.get<std::string>();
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
  return {format_int(inv.tables), format_int(inv.rows)};
}

}  // namespace quorvane::reports
