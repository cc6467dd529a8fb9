// Migration of one database between registered servers.
//
// A run copies `source_db` of one server into `target_db_name` on another
// (or the same) server along one of three paths: the table copy between two
// different engines, the SQL Server direct copy, or a dump of the source
// into a private file and its import into the prepared target (PostgreSQL
// and MySQL). It works in its caller's thread, shows its progress in the
// global task status, handles its own stop requests (`cancel_requested`),
// and ends with an audit entry and a migration report, or with a refusal, a
// stop, or a failure with its error report.
//
// Only a target confirmed by `replace_if_exists` is replaced, never the
// source itself: a target of the source's name on the source's own server
// is refused before anything is dumped. Into PostgreSQL an existing target
// stays as it was until the data are in: they go into a scratch copy made
// with the target's attributes, which takes the target's place by rename
// (pipelines/pg_target_swap.hpp), the sessions it ends named; a failure, a
// stop or a kill before that leaves the target whole, and the message says
// that it is unchanged. A MySQL or SQL Server target is dropped first, and a
// failure after the drop says that it was dropped and is incomplete. A new
// target of the same engine is made as the source database is (PostgreSQL
// owner, access list, comment and settings; MySQL character set and
// collation). A table copy that fails removes a target that the run made.
// Every import and copy asks for stops (the copies before each table and
// each batch of rows), the imports watch their server and a copy between
// engines both of its servers (a silent one ends it, named); a stop before
// the target is touched says that a target that is there is unchanged; a
// stop once the target is made
// drops a target the run made (checked to be the one it made) and says so; a
// MySQL copy names the views, routines, triggers and events whose definer
// the target server lacks as warnings of its final message. On a job's
// thread a run writes
// the job's row before it touches the target and keeps its work folder and a
// target it makes on the job's staging list; every run ends with one history
// line ("Migration", the target, the source, OK, CANCELLED or ERROR). The
// dump lies in a 0700 folder of its own under config::migration_temp_dir(),
// removed on every way out.
// Client programs run with their own environment only, the password in it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "jobs/end_warnings.hpp"

namespace quorvane::pipelines {

enum class MigrationOutcome { completed, refused, stopped, failed };
const char* to_string(MigrationOutcome outcome);

struct MigrationRequest {
  long long source_server_id = 0;
  std::string source_db;
  long long target_server_id = 0;
  std::string target_db_name;
  bool replace_if_exists = false;
  std::string user = "system";
  bool send_email_report = false;
  bool send_gotify_report = false;
  // The roles of the source server carried to the target (another server
  // record only) once the target is confirmed and before the data, so that
  // owners and grants exist when the data arrives.
  bool include_roles = false;
  // When given, set to true if the run ends on a stop it found at its first
  // look, before it touched anything (a series names that database as not
  // migrated rather than cancelled).
  bool* stopped_before_start = nullptr;
  // When given, set to the run's final message (a refusal's sentence too),
  // so that a series can say why a database was not migrated.
  std::string* end_message = nullptr;
  // When given, set to true if the run ends on a stop while its target,
  // dropped and filled again, holds the whole copy (its import had
  // returned complete): a series counts it migrated, as a restore does.
  bool* target_filled = nullptr;
};

// One run; never throws (anything escaping is logged and shown as failed).
MigrationOutcome run_migration(const MigrationRequest& request);

// The roles of one server carried to another before a migration's data:
// nothing for the same server record; the outcome ("Roles migration
// warnings: N" or "Roles migration error: ...") goes to the task log and the
// transfer is audited for `user`. The error text when roles were to be
// carried between PostgreSQL servers and did not come over; the caller then
// stops before anything on the target is dropped. Roles that cannot be
// carried on the route (engines that differ, a MySQL source) or a transfer
// between SQL Server servers that failed let the run go on, and are kept in
// `warnings` for its final message. Never throws.
std::optional<std::string> carry_roles_before_data(long long source_server_id, long long target_server_id,
                                                   const std::string& user, jobs::EndWarnings* warnings = nullptr);

// Runs of this process hold their databases while they work: a database
// that one run drops and fills may be neither the source nor the target of
// another. The refusal text for a run that would meet such a database
// (names compared trimmed and without regard to letter case, per server
// record); empty when none stands in the way.
std::string migration_conflict(long long source_server_id, const std::string& source_db,
                               long long target_server_id, const std::string& target_db_name);
// Whether a run of this process is at work (runs share the one task status,
// which the first of two to end shows as finished).
bool migration_runs_active();

// The audit writer of the runs (the web layer installs the audit log; until
// then entries go to the program log).
using MigrationAuditFn =
    std::function<void(const std::string& user, const std::string& action, const std::string& details, bool success)>;
void set_migration_audit(MigrationAuditFn fn);
void migration_audit(const std::string& user, const std::string& action, const std::string& details, bool success);

}  // namespace quorvane::pipelines
