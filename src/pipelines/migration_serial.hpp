// Serial migration: several databases of one server migrated one after the
// other under the same names onto another server.
//
// One overall status is kept around the single runs; a stop request is
// honoured before each database, and a database whose run a stop ended
// counts as cancelled and ends the series; a failed or throwing database is
// counted and the series goes on. The series ends with one closing status
// (the last line of its log, a stop's too), one audit entry and one summary
// report (the single runs store their own reports but send none).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pipelines/migration.hpp"

namespace quorvane::pipelines {

struct SerialMigrationRequest {
  long long source_server_id = 0;
  // Every database of the source server instead of `databases`.
  bool all_databases = false;
  std::vector<std::string> databases;
  long long target_server_id = 0;
  bool replace_if_exists = false;
  std::string user = "system";
  bool send_email_report = false;
  bool send_gotify_report = false;
  // The roles carried once, before the first database's data.
  bool include_roles = false;
};

using SingleMigrationFn = std::function<MigrationOutcome(const MigrationRequest&)>;

// completed when every database was migrated; failed when one or more
// failed; stopped after a stop request; refused when there was nothing to
// migrate. `one` runs a single database (run_migration unless a test says
// otherwise). Never throws.
MigrationOutcome run_migration_serial(const SerialMigrationRequest& request, const SingleMigrationFn& one = {});

// The progress before the database at 0-based `position` of `total`.
int serial_progress(std::size_t position, std::size_t total);

}  // namespace quorvane::pipelines
