#include "db_engines/mssql.hpp"

#include "core/errors.hpp"

namespace quorvane::db_engines {

ConnectionTestResult MssqlAdapter::test_connection(bool) { return {false, kMssqlNotAvailable}; }

std::vector<std::string> MssqlAdapter::list_databases() { throw core::RuntimeFailure(kMssqlNotAvailable); }

std::vector<SessionRow> MssqlAdapter::list_active_connections() {
  throw core::RuntimeFailure(kMssqlNotAvailable);
}

bool MssqlAdapter::terminate_connection(long long) { throw core::RuntimeFailure(kMssqlNotAvailable); }

}  // namespace quorvane::db_engines
