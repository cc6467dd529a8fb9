// Database staging: the databases a running job creates, on its staging list.
//
// A run that creates a database (a restore's new target, the scratch copy a
// restore imports into before it takes the target's place, the previous copy
// it puts aside in that swap, a test restore's database) names it on its
// job's staging list before the CREATE (or the rename that makes it), and
// takes it off once the database is gone or is meant to stay. A process
// killed in between leaves the entry to the sweep that closes the job as
// interrupted (job_recovery.hpp), which drops the database and says so in
// the job's message. An entry is written only for a database the run itself
// makes: a database that was there before the run is never named.
//
// The entry:
//   {"remote": "database", "server_id": 3, "database": "qv_restore_...", "role": "scratch", "target": "shop"}
// server_id null: the active server of the settings. role: "new" (the run's
// own new database), "scratch" (a copy standing in for `target` until the
// swap), "old" (the target's previous copy after the swap), "test" (a test
// database).
//
// An entry read back from a job row is outside input: it names the server
// by its id only (the engine, address and login are the record's own), the
// name must pass the engine's name rule and must not be a protected
// database; `target` is used in the message only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quorvane::jobs {

// One entry, read and checked for its shape.
struct DatabaseLeftover {
  std::optional<long long> server_id;  // none: the active server of the settings
  std::string database;
  std::string role;    // "new", "scratch", "old" or "test"
  std::string target;  // the database a scratch or old copy belongs to
  bool operator==(const DatabaseLeftover&) const = default;
};

// ---- Constructors ----

// The entry; nothing for an empty or too long name, an unknown role or a
// server id that is not positive.
std::optional<core::json> database_staging_entry(std::optional<long long> server_id, std::string_view database,
                                                 std::string_view role, std::string_view target = {});

// ---- Functions ----

// Puts the entry on job `job_id`'s staging list (written to its row at
// once) / takes it off. Nothing for an empty job id or no entry.
void stage_database(const std::string& job_id, const std::optional<core::json>& entry);
void unstage_database(const std::string& job_id, const std::optional<core::json>& entry);

// True for an item of the staging list that is a database entry (of any
// shape); such items are never upload leftovers.
bool is_database_staging_item(const core::json& item);

// The entry of a staging list item; nothing for anything else, a name that
// no engine's name rule accepts, a role outside the list, a control
// character, or a server id that is not a positive whole number.
std::optional<DatabaseLeftover> parse_database_leftover(const core::json& item);

// Drops the database an entry names on its server (a PostgreSQL server:
// after its sessions are ended; MySQL and SQL Server through their
// adapters), when the name passes the server's engine rule and is not a
// protected database; waits at most `limit` for each step. The sentence for the job's
// message ("Removed database ... left by the interrupted run." and the like,
// in the default language) when the database was there and is gone now;
// empty when it was not there. Refusals and failures are logged as warnings
// and give empty; never throws.
std::string remove_database_leftover(const DatabaseLeftover& leftover,
                                     std::chrono::seconds limit = std::chrono::seconds(5));

}  // namespace quorvane::jobs
