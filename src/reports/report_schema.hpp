// The report and metrics tables.
//
// `operation_reports` holds one row per produced report (indexed by creation
// time and kind); `backup_metrics` one row per backup file of a database in
// a server and repository, for the backup-trend charts. The application's
// schema run calls ensure_reports_schema() before the job table's step.
#pragma once

#include <string>

namespace quorvane::reports {

// Creates both tables and their indexes when missing, in one transaction, on
// the configured application database. On failure logs
// "ensure_reports_schema: <error>" and returns (the schema run goes on).
void ensure_reports_schema();
// The same on host `pg_host` with password `pg_password` (port, user and
// database as configured).
void ensure_reports_schema(const std::string& pg_host, const std::string& pg_password);

}  // namespace quorvane::reports
