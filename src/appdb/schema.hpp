// Application database and its schema.
//
// Creates the application database on the configured server when missing,
// its five base tables (settings, users, db_servers, repositories,
// backup_plans), and brings a database of any earlier layout up to date
// (columns added by later releases, password_reset_tokens, audit_log,
// chart_cache). Modules above this one add their own tables through schema
// extensions that the application registers at start-up; a schema run calls
// them after the base steps, the "reports" step before the "jobs" step.
//
// Consoles that share the application database start as one: the database
// is created, and the schema created or upgraded, under an advisory lock
// that every console takes (pg_advisory_lock on one fixed key, held for the
// whole run and given back after it), so a console that comes second waits
// and then finds what the first one made.
//
// ensure_application_schema() remembers its outcome: once a run succeeded,
// later calls without `force` return at once without touching the database
// or the lock; after a failed run, calls without `force` return false for
// 15 seconds from the start of that run.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace quorvane::appdb {

class PgConnection;

inline constexpr double kSchemaRetrySec = 15.0;

// ---- Functions ----

// Creates the database (named DB_NAME, "Quorvane" by default, as a quoted
// identifier) when missing, under the schema lock of the maintenance
// database. Never throws; errors are logged.
void create_database_if_not_exists();
// Creates the base tables when missing. Never throws; errors are logged.
void create_tables_if_not_exists();

// The change counter (table settings_changes) and the statement triggers on
// settings, db_servers and repositories that move it. Never throws; a failure
// is logged as a warning.
void ensure_settings_change_counter();

// Upgrade steps. The users and repositories steps log and return; the
// db_servers and backup_plans steps log and rethrow.
void ensure_users_columns();
void ensure_db_servers_columns();
void ensure_backup_plans_columns();
void ensure_repositories_columns();
// The chart_cache table, its index, and one row per (database, server,
// repository) with NULL matching NULL (unique index on the ids with NULL
// read as -1). Throws PgError.
void ensure_chart_cache_table(PgConnection& conn);

// A whole schema run (see the unit comment). Never throws.
bool ensure_application_schema(bool force = false);

// Registers (or replaces) a schema step of a higher module, run after the
// base steps: "reports" first, then "jobs", then any other in registration
// order. A step that throws fails the run.
void set_schema_extension(std::string name, std::function<void()> step);

namespace detail {
// One schema run under the schema lock, without the process's readiness
// state (what ensure_application_schema runs; tests run it as another
// console would). Never throws: false after a failure, logged.
bool run_schema_steps();
// Called with "database" and "schema" once the lock of that step is held
// (tests: two consoles meeting there). Null removes it.
void set_schema_step_hook(std::function<void(std::string_view step)> hook);
// Forgets readiness and the last attempt (tests).
void reset_schema_state();
// The clock of the retry interval (null = the system clock).
void set_schema_clock(core::Clock* clock);
// Removes every registered extension (tests).
void clear_schema_extensions();
}  // namespace detail

}  // namespace quorvane::appdb
