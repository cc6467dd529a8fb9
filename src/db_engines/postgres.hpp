// PostgreSQL engine adapter.
//
// Connection test, user databases, client sessions and the ending of one
// session, each over its own short libpq connection to the database
// "postgres". Dumps, restores and SQL execution go through the PostgreSQL
// client programs instead (see pg_tools.hpp).
#pragma once

#include "db_engines/base.hpp"
#include "db_engines/pg_driver.hpp"

namespace quorvane::db_engines {

class PostgresAdapter : public DatabaseAdapter {
 public:
  using DatabaseAdapter::DatabaseAdapter;
  static constexpr const char* kEngine = "postgres";
  const char* engine() const override { return kEngine; }

  // Connects to "postgres" with a 2 s (quick) or 4 s time-out.
  ConnectionTestResult test_connection(bool quick = false) override;
  // Non-template databases except "postgres" and the application database,
  // in the server's order of datname. Throws PgDriverError.
  std::vector<std::string> list_databases() override;
  // Sessions of pg_stat_activity with a database other than "postgres" and
  // the application database, by database then user. Throws PgDriverError.
  std::vector<SessionRow> list_active_connections() override;
  // pg_terminate_backend(pid): true when the server answers true.
  bool terminate_connection(long long pid) override;

  // The connection parameters the adapter uses (password included).
  PgParams connection_params(const std::string& dbname, int timeout) const;

 private:
  PgSession connect(const std::string& dbname = "postgres", int timeout = 5) const;
};

}  // namespace quorvane::db_engines
