// Database inventory for the operation reports: the number of user tables
// and the catalogue's row estimate, one catalogue statement each, on
// PostgreSQL, MySQL/MariaDB and SQL Server.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "db_engines/base.hpp"

namespace quorvane::db_engines {
class MssqlAdapter;
}

namespace quorvane::reports {

struct Inventory {
  std::optional<long long> tables;
  std::optional<long long> rows;
  bool rows_approx = true;
  std::string detail;  // empty after a measurement, else the reason
};

// One open SQL Server connection as the inventory uses it: the first value
// of one statement (nothing for NULL or no row), and close.
class InventoryConnection {
 public:
  virtual ~InventoryConnection() = default;
  virtual std::optional<std::string> first_value(const std::string& sql) = 0;
  virtual void close() = 0;
};
// Opens a connection whose current database is the one named. Throws.
using MssqlConnector = std::function<std::unique_ptr<InventoryConnection>(const std::string& database)>;
// The connector of a SQL Server adapter made for `creds`.
MssqlConnector mssql_adapter_connector(const db_engines::ServerCredentials& creds);
// The connector of an existing adapter (with its own driver seam); the
// adapter must outlive the connector.
MssqlConnector mssql_adapter_connector(db_engines::MssqlAdapter& adapter);

// Measures `database`; errors end in `detail` (at most 200 characters) and
// one warning "collect_database_inventory(<engine>/<db>): <error>". An
// engine other than postgres/postgresql/pg, mysql and mssql gives
// "unsupported engine: <name>" without a connection.
Inventory collect_database_inventory(std::optional<std::string_view> engine,
                                     const db_engines::ServerCredentials& creds, const std::string& database,
                                     const MssqlConnector& mssql_adapter = nullptr);

// "-" for null; whole numbers grouped by threes with spaces ("1 234 567",
// "-1 234", 12.9 gives "12"); anything else its plain text.
std::string format_int(const nlohmann::json& n);
std::string format_int(std::optional<long long> n);

// (tables text, rows text) of the database's inventory.
std::pair<std::string, std::string> inventory_report_cells(std::optional<std::string_view> engine,
                                                           const db_engines::ServerCredentials& creds,
                                                           const std::string& database,
                                                           const MssqlConnector& mssql_adapter = nullptr);

}  // namespace quorvane::reports
