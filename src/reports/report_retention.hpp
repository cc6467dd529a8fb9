// Report retention: removal of operation reports older than the configured
// number of days.
#pragma once

namespace quorvane::reports {

// Removes the reports older than `report_retention_days` and returns how
// many were removed; 0 when retention is off. Failures are logged and
// swallowed. Until the report store is built there are no reports to remove.
int run_report_retention_job();

}  // namespace quorvane::reports
