// SQL Server engine adapter (placeholder).
//
// SQL Server servers are known to the factory under "mssql"; until the ODBC
// adapter is built, every operation refuses with a clear message.
#pragma once

#include "db_engines/base.hpp"

namespace quorvane::db_engines {

// The message every refused SQL Server operation carries.
inline constexpr const char* kMssqlNotAvailable =
    "Obsługa serwerów SQL Server nie jest jeszcze dostępna w tej wersji.";

class MssqlAdapter : public DatabaseAdapter {
 public:
  using DatabaseAdapter::DatabaseAdapter;
  static constexpr const char* kEngine = "mssql";
  const char* engine() const override { return kEngine; }

  // (false, kMssqlNotAvailable).
  ConnectionTestResult test_connection(bool quick = false) override;
  // These throw core::RuntimeFailure(kMssqlNotAvailable).
  std::vector<std::string> list_databases() override;
  std::vector<SessionRow> list_active_connections() override;
  bool terminate_connection(long long pid) override;
};

}  // namespace quorvane::db_engines
