// Database staging: the databases a running job creates, on its staging list.
//
// A run that creates a database (a restore's new target, the scratch copy a
// restore imports into before it takes the target's place, the previous copy
// it puts aside in that swap, a test restore's database) names it on its
// job's staging list before the CREATE (or the rename that makes it), and
// takes it off once the database is gone or is meant to stay. A process
// killed in between leaves the entry to the sweep that closes the job as
// interrupted (job_recovery.hpp), which drops the database and says so in
// the job's message. An entry is written for a database the run itself
// makes; the one exception is a MySQL target a restore drops and fills
// again (role "refill"), which is never dropped: its entry lets the sweep
// tell that the database holds an incomplete import of the named backup.
//
// The entry names the server as the run resolved it, never "the active
// server": its record's id, its engine and the address the run connected to
// (host, port, SQL Server instance), and the database's identity read right
// after its CREATE (a PostgreSQL database's OID; a SQL Server database's id
// and creation time); MySQL has no identity, so the run writes a proof of
// its own into the database right after its CREATE (a random token as the
// database's comment, or a marker table where the server keeps no database
// comments: db_engines/mysql.hpp) and the entry records it. The proof comes
// off the database with the entry once the database keeps its data. An entry:
//   {"remote": "database", "server_id": 3, "engine": "postgres", "host": "db1", "port": "5432", "instance": "",
//    "database": "qv_restore_...", "role": "scratch", "target": "shop", "identity": "16384"}
// role: "new" (the run's own new database), "scratch" (a copy standing in
// for `target` until the swap), "old" (the target's previous copy after the
// swap), "test" (a test database), "refill" (a MySQL or SQL Server target
// dropped and made again for a restore or a migration, with "run": which of
// the two, "backup": a restore's backup file name, "dropped": whether its
// DROP had returned, "filled": whether its import had returned complete,
// and "unchecked": a copy between engines whose rows were in but not yet
// counted against the source), "kept" (an existing PostgreSQL target a run is to replace by a
// swap, on the list from before any step that could change it until the
// scratch copy's entry takes its place: without an identity until the run
// has read it; never dropped, only told).
//
// A database is dropped for an entry only while the server's record still
// names that address and the database of that name still has that
// identity (MySQL: still holds that proof): a database of the same name
// made since (by hand, by a later run, on another server, or after the
// record was edited) is left, and so is one whose identity the run did not
// get to read or write; the job's message says so. Which job rows name a
// database never counts. An entry of an earlier version (no server id or no
// address) is never acted on.
//
// An entry read back from a job row is outside input: it names the server
// by its id only (the login is the record's own), the name must pass the
// engine's name rule and must not be a protected database; `target` is
// used in the message only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "config/translations.hpp"
#include "core/json.hpp"
#include "db_engines/base.hpp"

namespace quorvane::db_engines {
class MssqlAdapter;
}

namespace quorvane::jobs {

// The server a run acts on, as it resolved it.
struct StagedServer {
  long long id = 0;
  std::string engine;  // "postgres", "mysql" or "mssql"
  std::string host, port, instance;
  bool operator==(const StagedServer&) const = default;
};

// One entry, read and checked for its shape.
struct DatabaseLeftover {
  std::optional<long long> server_id;  // none: an entry of an earlier version
  std::string engine, host, port, instance;  // empty host: an entry of an earlier version
  std::string database;
  std::string role;      // "new", "scratch", "old" or "test"
  std::string target;    // the database a scratch or old copy belongs to
  std::string backup;    // the backup a refilled target is restored from
  std::string identity;  // empty: not read or written
  std::string run;       // a refilled target's run: "restore" (also for none) or "migration"
  std::optional<bool> dropped;  // a refilled target's DROP had returned; none: not recorded
  bool filled = false;          // a refilled target's import had returned complete
  bool unchecked = false;       // filled by a copy whose row check was not made
  bool operator==(const DatabaseLeftover&) const = default;
};

// What became of an entry's database.
enum class LeftoverEnd {
  dropped,  // it was the run's, and it is gone now
  absent,   // there was none of that name
  left,     // one of that name is there, but it may not be the run's: kept
  refused,  // a name the engine's rule or the protected list refuses (logged)
  failed,   // the server or the drop failed (logged)
};

struct LeftoverOutcome {
  LeftoverEnd end = LeftoverEnd::failed;
  std::string sentence;  // for the job's message; empty for absent and failed
};

// The identity of a PostgreSQL database (its OID as text), of the name $1.
inline constexpr const char* kPgDatabaseIdentityQuery =
    "SELECT oid::text FROM pg_catalog.pg_database WHERE datname = $1";

// ---- Constructors ----

// The entry (without an identity yet); nothing for no server, an empty or
// too long name, an unknown role or a server id that is not positive.
// `backup` names the backup of a "refill" entry.
std::optional<core::json> database_staging_entry(const std::optional<StagedServer>& server, std::string_view database,
                                                 std::string_view role, std::string_view target = {},
                                                 std::string_view backup = {});

// The entry of a target that run `run` ("restore" or "migration") drops and
// makes again (role "refill"), its DROP not yet done; `backup` names a
// restore's backup. with_target_dropped: the same entry once the DROP has
// returned; with_target_filled: once its import has returned complete
// (`checked` false: a copy between engines whose rows are in, its row check
// still to come). Nothing for no entry.
std::optional<core::json> refill_staging_entry(const std::optional<StagedServer>& server, std::string_view database,
                                               std::string_view run, std::string_view backup = {});
std::optional<core::json> with_target_dropped(const std::optional<core::json>& entry);
std::optional<core::json> with_target_filled(const std::optional<core::json>& entry, bool checked = true);

// What became of a target that a run drops and makes again, and the
// sentence that tells it (a key of the translations with its values):
// dropped and made again (incomplete), dropped and filled again whole (its
// import had returned complete; filled_unchecked: a copy's rows were in,
// its row check not made), dropped and not made again, still there (its
// DROP not done), or not known.
enum class RefillState { incomplete, filled, filled_unchecked, gone, there, unknown };
struct RefillText {
  const char* key;
  config::TextArgs args;
};
RefillText refill_text(std::string_view run, const std::string& database, const std::string& backup,
                       RefillState state);

// The state of a refilled target's database on the server `creds` reach:
// incomplete when its DROP had returned (`dropped`), else gone or there (for
// an entry that did not record its DROP, there is not known); not known
// when the server does not answer within `limit`. Never throws.
RefillState refill_state(const db_engines::ServerCredentials& creds, const std::string& database,
                         std::optional<bool> dropped, std::chrono::seconds limit = std::chrono::seconds(5));

// The entry with `identity` (as read_database_identity gives it); nothing
// for no entry.
std::optional<core::json> with_database_identity(const std::optional<core::json>& entry, const std::string& identity);

// ---- Getters ----

// The server a run acts on: the record `server_id`, or for none the active
// server of the settings (its id), at the address in `connected` (the values
// the run connects with). Nothing when there is no such id.
std::optional<StagedServer> staged_server(std::optional<long long> server_id,
                                          const db_engines::ServerCredentials& connected);

// The identity of database `name` on the server `creds` reach: a
// PostgreSQL database's OID, a SQL Server database's id and creation time,
// the proof a run wrote into a MySQL database (empty for none). Nothing when
// there is no database of that name. Waits at most `limit` for the server
// (MySQL: 15 s); throws on failure.
std::optional<std::string> read_database_identity(const db_engines::ServerCredentials& creds, const std::string& name,
                                                  std::chrono::seconds limit = std::chrono::seconds(15));

// The same for a SQL Server database through `adapter` (its ODBC seam).
std::optional<std::string> read_database_identity(db_engines::MssqlAdapter& adapter, const std::string& name,
                                                  std::chrono::seconds limit = std::chrono::seconds(15));

// ---- Functions ----

// Puts the entry on job `job_id`'s staging list (written to its row at
// once) / takes it off; off the list, a MySQL database that is still there
// sheds the run's proof (a failure to is logged). Nothing for an empty job
// id or no entry.
void stage_database(const std::string& job_id, const std::optional<core::json>& entry);
void unstage_database(const std::string& job_id, const std::optional<core::json>& entry);
// Puts `entry` in the place of `old` on the job's list, in one write.
void restage_database(const std::string& job_id, const std::optional<core::json>& old,
                      const std::optional<core::json>& entry);

// Right after the CREATE of the database `entry` names: reads its identity
// through `creds` (a MySQL database: writes the run's proof into it) and
// puts the entry with it in the place of `entry`, on the job's list and in
// `entry`. A failure is logged, and the entry stays as it was (a kill then
// leaves the database where it is). Never throws.
void note_database_identity(const std::string& job_id, std::optional<core::json>& entry,
                            const db_engines::ServerCredentials& creds);
// The same with an identity the caller read (nothing for no entry or an
// empty identity): the entry with it takes the place of `entry`, in one
// write.
void note_database_identity(const std::string& job_id, std::optional<core::json>& entry,
                            const std::string& identity);

// True for an item of the staging list that is a database entry (of any
// shape); such items are never upload leftovers.
bool is_database_staging_item(const core::json& item);

// The entry of a staging list item; nothing for anything else, a name that
// no engine's name rule accepts, a role outside the list, a control
// character, or a server id that is not a positive whole number. An entry
// of an earlier version (no server id, no address) is read with them empty.
std::optional<DatabaseLeftover> parse_database_leftover(const core::json& item);

// Drops the database an entry names on its server (a PostgreSQL server:
// after its sessions are ended; MySQL and SQL Server through their
// adapters) when it is the one the run made: the server's record still
// names the entry's engine and address, and the database of that name has
// the entry's identity (MySQL: holds the entry's proof). The name must pass
// the server's engine rule and not be a protected database; waits at most
// `limit` for each step. The sentence for the job's message, in the default
// language: "Removed database ... left by the interrupted run." and the like
// when it was dropped, "Left database ... on server ...: ..." when one of
// that name is there but is left; a "refill" entry drops nothing and tells
// what became of its database: dropped and incomplete once its DROP had
// returned, else whether it is still there (refill_text). Failures are
// logged as warnings; never throws.
// For a scratch or previous copy of a PostgreSQL target that was not there
// when its interrupted run was settled: "Database {target} replaced." when
// the target shows that the run's swap went through (a scratch copy's
// identity now under the target's name, or a target no longer the database
// put aside as the previous copy); empty otherwise, or when it cannot be
// told (the server's record gone or moved, the server silent). Never throws.
std::string swap_went_through_sentence(const DatabaseLeftover& leftover,
                                       std::chrono::seconds limit = std::chrono::seconds(5));

struct LeftoverRow {
  std::string job_id;                // the row that named the entry (named in the log)
  std::optional<double> started_at;  // when its run started; none: not known
};
LeftoverOutcome remove_database_leftover(const DatabaseLeftover& leftover, const LeftoverRow& row,
                                         std::chrono::seconds limit = std::chrono::seconds(5));

}  // namespace quorvane::jobs
