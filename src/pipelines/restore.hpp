// Restore pipeline.
//
// One restore run takes one backup file of a repository (an .ozk archive, an
// older 7-Zip or gzip file, or plain SQL), checks the target before anything
// is changed, stages the file into a private folder of its own, prepares
// the target database and imports the SQL, and ends with a history line, an
// audit entry and a report. The history line names the target, whichever
// way the run ends once it has begun (done, failed or refused in its
// preparation, stopped), and the run counts itself with a result row on the
// job of its thread. Its progress moves through the download of a repository
// archive (10 to 30 %) and the import (70 to 99 %) by the bytes that pass. Over an existing PostgreSQL database the import
// goes into a scratch copy made with the target's attributes
// ("qv_restore_<job>_<random>"), and only once the import is in do the two
// swap names (ALTER DATABASE ... RENAME, in one transaction), after which the
// previous copy is dropped: a failure, a stop or a kill before the swap
// leaves the target as it was (pipelines/pg_target_swap.hpp, shared with the
// migration). MySQL and SQL Server targets are dropped and
// re-created through their adapters; a failure after a MySQL drop says that
// the database is incomplete and which backup holds it. Every database the
// run makes is on its job's staging list before its CREATE
// (jobs/database_staging.hpp), so that a kill leaves none behind. A failed
// run says so and removes a target that it created itself; its staging
// folder is removed on every end. Into PostgreSQL an .ozk archive streams: its SQL goes from the
// decoder through the script guard into psql's standard input, with no plain
// SQL written, and the target is prepared while the first blocks decode
// (pipelines/restore_stream.hpp); other files are unpacked to SQL first. The
// restore of one date runs one restore per database and ends
// with one summary.
//
// A run executes in its caller's thread and shows itself through the global
// task status (jobs/task_status.hpp), which the pages read; its caller
// learns how it ended from the run's own answer (RestoreEnd). It stops for
// that record's `cancel_requested` flag and for a stop of the job of its thread's scope,
// in every step, and a stop ends it as stopped. It claims its target
// database (jobs/target_claim.hpp) before it looks at it: a second run into
// the same database is refused. Its waits for the target server are
// bounded (kServerConnectLimit, kPrepareStatementLimit); while psql
// imports, a ServerWatch (pipelines/server_watch.hpp) ends an import into a
// server that has stopped answering, and the clean-up after a stop or a
// failure does not wait for such a server (kCleanupProbeLimit): what it
// would drop is dropped once the server answers again, and stays on the
// job's staging list until then.
//
// The services a run uses from modules above or beside this one (audit log,
// report production, catalogue look-ups, engine adapters, the psql choice)
// go through RestoreServices: the real ones by default, fakes in tests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/ozk_archive.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "db_engines/base.hpp"
#include "db_engines/pg_driver.hpp"
#include "jobs/target_claim.hpp"
#include "repo/record_id.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"

namespace quorvane::core {
class Clock;
}
namespace quorvane::db_engines::odbc {
class Driver;
}

namespace quorvane::pipelines {

// ---- Records ----

// The arguments of one run.
struct RestoreOptions {
  std::string user = "system";
  std::optional<long long> server_id;         // target server; none: the default server of the settings
  std::optional<long long> repository_id;     // none: the active repository
  std::optional<std::string> target_db;       // empty or none: the source name
  std::optional<long long> source_server_id;  // folder of the backup; none: server_id's
  // Without server_id (or repository_id): the active server (repository) as
  // the request that started the run found it stored; none: as the settings
  // name it when the run starts. The run is that server's in every respect
  // (its record's address, login and engine, its name, its folder, where an
  // older backup at the repository's top is still found); without an active
  // server it is refused ("No server selected.").
  std::optional<long long> active_server_id;
  std::optional<long long> active_repository_id;
  bool send_email_report = true;
  bool send_gotify_report = false;
  std::optional<std::string> local_archive_path;       // a file already on local disk
  std::optional<std::string> encryption_key_override;  // key instead of the backup key
  // Called on the run's thread once its checks before any work have passed
  // (name, protection, target claim): a refused run never calls it.
  std::function<void()> on_started;
};

// What a successful run returns.
struct RestoreResult {
  std::optional<std::string> repo_name;
  std::optional<std::string> source_server_name;
  std::optional<std::string> target_server_name;
  std::string source_db;
  std::string target_db;
  std::string file;
  long long size_kb = 0;
  double elapsed_sec = 0;
  std::string tables = "-";
  std::string rows = "-";
  std::string status = "OK";
};
void to_json(core::json& j, const RestoreResult& r);

// The arguments of a restore of one date.
struct RestoreAllOptions {
  std::string user = "system";
  std::optional<long long> source_server_id;
  std::optional<long long> target_server_id;
  std::optional<long long> repository_id;
  std::vector<std::string> databases;  // empty: all
  bool send_email_report = true;
  bool send_gotify_report = false;
};

// One operation report as the report production receives it.
struct OperationReportRequest {
  std::string operation_type;
  std::string title;
  std::string user;
  std::vector<std::string> csv_headers;
  std::vector<std::vector<core::json>> csv_rows;
  std::string lang;
  std::optional<long long> server_id;
  std::optional<long long> repository_id;
  bool send_email_report = true;
  bool send_gotify_report = false;
  std::string email_subject;
  std::string email_body;
  core::json metadata;
  std::string filename_stem;
};

// The target operations a restore needs of a MySQL or SQL Server adapter.
class RestoreTargetAdapter {
 public:
  virtual ~RestoreTargetAdapter() = default;
  virtual void drop_database(const std::string& name) = 0;
  // The same, answering the sessions on the database it ended (each by its
  // user, one without a user by its process id) where the engine names them.
  virtual std::vector<std::string> drop_database_ending_sessions(const std::string& name) {
    drop_database(name);
    return {};
  }
  virtual void create_database(const std::string& name) = 0;
  // The default character set and collation of an existing database (MySQL);
  // nothing when it does not exist or the engine has none to keep.
  virtual std::optional<std::pair<std::string, std::string>> database_charset(const std::string& /*name*/) {
    return std::nullopt;
  }
  // CREATE with that character set and collation; plain create_database
  // where the engine has none.
  virtual void create_database_with_charset(const std::string& name, const std::string& /*charset*/,
                                            const std::string& /*collation*/) {
    create_database(name);
  }
  // Runs the script into `database`; `force_database` keeps every statement
  // in that database (SQL Server). Throws with the engine's error text.
  virtual void execute_sql_file(const std::string& database, const std::string& sql_path,
                                const db_engines::ProgressCallback& progress, bool force_database) = 0;
  // Fills a buffer with up to `size` bytes of SQL; 0 at the end. Throws on a
  // read error.
  using SqlReader = std::function<std::size_t(char* buffer, std::size_t size)>;
  // True when the engine's client takes a script as a stream (MySQL).
  virtual bool takes_sql_stream() const { return false; }
  // Runs the script pulled from `reader` into `database`; a read error ends
  // the client and is raised. Only where takes_sql_stream().
  virtual void execute_sql_stream(const std::string& /*database*/, const SqlReader& /*reader*/,
                                  const db_engines::ProgressCallback& /*progress*/) {
    throw core::RuntimeFailure("SQL stream import is not supported for this engine");
  }
  // The server's user databases, read now. Throws the driver's error.
  virtual std::vector<std::string> list_databases() = 0;
  // The existing database that `name` means as the server compares names
  // (MySQL by its lower_case_table_names, SQL Server by its collation), in
  // the server's own spelling; nothing when there is none. Throws when the
  // server cannot tell.
  virtual std::optional<std::string> database_named(const std::string& name);
  // The proof that database `name`, just made by the run, is the run's:
  // written into it (MySQL) or read from the server (SQL Server's id and
  // creation time), as the staging list and every drop check it. "" when
  // the engine keeps none; nothing when there is no database of that name.
  // Throws when it cannot be had.
  virtual std::optional<std::string> mark_new_database(const std::string& name);
  // The proof database `name` holds now, read as mark_new_database made it:
  // nothing when there is none of that name. Throws when it cannot be read.
  virtual std::optional<std::string> database_proof(const std::string& name);
  // The database the scripts were dumped from, when known: a MySQL import
  // renames its qualifiers in definitions (a dump's own header wins).
  virtual void set_import_source_database(const std::string& /*name*/) {}
};

// The real SQL Server target over `adapter` (tests give one on the scripted
// ODBC layer).
std::unique_ptr<RestoreTargetAdapter> mssql_restore_target(const db_engines::ServerCredentials& creds,
                                                           db_engines::odbc::Driver& driver, core::Clock& clock,
                                                           std::function<void(double seconds)> sleep);

// The psql client chosen for a PostgreSQL server.
struct PsqlChoice {
  std::string psql;
  std::string selection_reason;
  std::optional<int> server_major;
};

// The services a run calls. Every member is set (the real services) after
// reset_restore_services().
struct RestoreServices {
  std::function<std::optional<db_engines::ServerCredentials>(const repo::RecordId&)> get_server_credentials;
  std::function<std::optional<std::string>(const repo::RecordId&)> get_server_name;
  std::function<std::optional<std::string>(const repo::RecordId&)> get_repository_name;
  // Catalogue: full path of a backup (file name checked, file not required).
  std::function<std::string(const std::string& db, const std::string& file, const repo::RecordId& server_id,
                            const repo::RecordId& repository_id, bool for_writing)>
      resolve_backup_file_path;
  // Catalogue: restorable backup names of a database, descending.
  std::function<std::vector<std::string>(const std::string& db, const repo::RecordId& server_id,
                                         const repo::RecordId& repository_id)>
      list_backups;
  // Catalogue: databases on a registered server. Throws when the list
  // cannot be read with use_cache false.
  std::function<std::vector<std::string>(const repo::RecordId& server_id, bool use_cache)> list_databases_on_server;
  std::function<std::optional<long long>()> get_default_server_id;
  std::function<void(const std::string& user, const std::string& action, const std::string& details, bool success)>
      log_audit;
  // Report production; returns the report record or nothing.
  std::function<std::optional<core::json>(const OperationReportRequest&)> finalize_operation_report;
  // (tables text, rows text) of a restored database.
  std::function<std::pair<std::string, std::string>(const std::string& engine,
                                                    const std::optional<db_engines::ServerCredentials>& creds,
                                                    const std::string& db)>
      inventory_report_cells;
  // A MySQL or SQL Server adapter for the target. Throws for other engines.
  std::function<std::unique_ptr<RestoreTargetAdapter>(const std::string& engine,
                                                      const std::optional<db_engines::ServerCredentials>& creds)>
      make_adapter;
  // The psql program for a server.
  std::function<PsqlChoice(const db_engines::ServerCredentials& creds, std::optional<long long> server_id)> pg_client;
  // A repository backup read once from its start (open_backup_archive_source).
  std::function<std::unique_ptr<archive::ArchiveSource>(const std::string& db, const std::string& file,
                                                        const repo::RecordId& server_id,
                                                        const repo::RecordId& repository_id,
                                                        const std::function<bool()>& should_stop)>
      open_backup_source;
  // Sees every progress value the run shows (the whole run's percent, also
  // the values that move within the download and the import); unset by
  // default.
  std::function<void(int percent)> on_progress;
};

// A repository read that was told to stop.
class BackupReadStopped : public core::RuntimeFailure {
 public:
  BackupReadStopped() : core::RuntimeFailure("Odczyt archiwum został przerwany.") {}
};

// ---- Constants ----

inline constexpr const char* kActiveRepositoryLabel = "Aktywne (z ustawień)";
// Longest import output line kept; the rest of a longer line is dropped.
inline constexpr std::size_t kImportLineMax = 64 * 1024;
inline constexpr std::chrono::seconds kSevenZipLimit{600};
inline constexpr std::chrono::seconds kImportTerminateGrace{5};
// Limits of the target preparation: the connection, each statement's answer
// and the server's wait for a lock.
inline constexpr std::chrono::seconds kServerConnectLimit{15};
inline constexpr std::chrono::seconds kPrepareStatementLimit{40};
inline constexpr const char* kPrepareSessionLimits[] = {"SET lock_timeout = '15s'", "SET statement_timeout = '40s'"};
// How long the clean-up after a stop or a failure waits for the target
// server's answer before it hands the databases it would drop to a thread
// that drops them once the server answers (its tries wait the watch's
// kWatchProbeLimit), short so that a stop ends the run at once.
inline constexpr std::chrono::milliseconds kCleanupProbeLimit{700};
// How long a database left so waits for its server to answer again before
// it is left to its job's staging list.
inline constexpr std::chrono::minutes kDeferredDropLimit{10};

// ---- Functions ----

// One restore run. The result after a success; nothing after every end the
// run reports itself (refusal, cancellation, failure). Failures of the
// set-up (an unloadable target server, no compatible psql, a refused file
// name or repository) close the status record and are raised.
std::optional<RestoreResult> run_restore(const std::string& db, const std::string& file,
                                         const RestoreOptions& options = {});

// How one run ended, as the run itself tells its caller (never read back
// from the shared status, which every other run writes too).
struct RestoreEnd {
  enum class Kind { ok, error, cancelled };
  Kind kind = Kind::error;
  // The run's final message ("✅ …", "❌ …", "⛔️ …").
  std::string message;
  // The run has left its target other than it was: dropped, created and
  // kept, partly filled or replaced. A stop that removed the new database it
  // made again, or whose import went into a scratch copy, leaves it false.
  bool target_touched = false;
  // A stopped run whose target was dropped and filled again holds the whole
  // backup: its import had returned complete.
  bool target_filled = false;
  std::optional<RestoreResult> result;  // after ok
};

// run_restore with the run's end returned: the same run, the same raises.
RestoreEnd run_restore_with_end(const std::string& db, const std::string& file, const RestoreOptions& options = {});

// Restores every database that has a backup of `date` (a name containing the
// date text), then writes one summary report.
void run_restore_all(const std::string& date, const RestoreAllOptions& options = {});

// The accepted target name for the engine (trimmed). Throws
// core::InvalidValueError with the rule's message.
std::string validate_db_name_for_engine(const std::optional<std::string>& name,
                                        const std::optional<std::string>& engine);

// The name as the engine's rule accepts it, when that is the name as given:
// a name the rule would change (blanks around it trimmed) means another
// database, and is refused with core::InvalidValueError like a name the
// rule refuses.
std::string validate_db_name_as_given(const std::optional<std::string>& name,
                                      const std::optional<std::string>& engine);

// The server to restore on (see the unit comment): throws
// core::InvalidValueError with the translated same-server message when both
// ids are usable and differ.
std::optional<long long> enforce_restore_same_server(const core::json& source_server_id,
                                                     const core::json& target_server_id,
                                                     const std::optional<std::string>& lang = std::nullopt);

// The eleven restore report headers in `lang`.
std::vector<std::string> restore_report_headers(const std::string& lang);

// "h" + "h " + m + "min " + s + "s" of an elapsed time.
std::string restore_elapsed_text(double seconds);
// Seconds to two decimals in their shortest form with at least one decimal.
std::string restore_seconds_text(double seconds);

// The services the runs use; reset puts the real ones back.
RestoreServices& restore_services();
void reset_restore_services();

// The restore staging root (the "restore" folder of the staging root).
std::filesystem::path restore_temp_dir();

// A database `name` that a stopped or failed run could not drop because its
// server (reached with `params`; psql run as `psql_base` with `env`) gave no
// answer is dropped once the server answers again, by a thread of its own:
// it asks every second for at most kDeferredDropLimit, then tries the drop
// once, only while the database of that name still has the identity `entry`
// recorded (one made since, or one whose identity was never read, is left
// and logged), and takes `entry` off job `job_id`'s staging list once it is
// settled. Whatever it could not drop stays on that list. `claim`, the
// run's claim of its target, is held until then: a run into that name is
// refused as busy meanwhile, never started over a database about to go.
void drop_once_server_answers(db_engines::PgParams params, std::vector<std::string> psql_base,
                              std::map<std::string, std::string> env, std::string name, std::string job_id,
                              std::optional<core::json> entry, std::shared_ptr<jobs::TargetClaim> claim = nullptr);

// The same for a database of any engine, settled as the sweep settles a
// leftover (jobs::remove_database_leftover: the server's record and the
// database's identity or proof checked): the staging entry `entry` of job
// `job_id` names it and its server, reached with `creds`. The thread asks
// the server (server_probe; an engine without a probe is tried each few
// seconds) for at most kDeferredDropLimit; once it answers, the database is
// dropped or left, the entry comes off the list and the job's message says
// which. `claim` is held until then.
void drop_leftover_once_server_answers(db_engines::ServerCredentials creds, std::string job_id, core::json entry,
                                       std::shared_ptr<jobs::TargetClaim> claim = nullptr);

// Tells those threads that the process ends: each gives up before its next
// try, leaving its database to its job's row for the sweep at the next
// start.
void end_deferred_drops();

// ---- Staging and unpacking ----

// The folder the backup `file` of `db` for the server `server_id` is read
// from, as the catalogue lists it: the server's own folder; the older layout
// at the repository's top (no server folder) when only that one holds the
// file; the server's own when neither does, so that the failure names it.
// None for no server.
repo::RecordId backup_folder_server(const std::string& db, const std::string& file,
                                    const std::optional<std::int64_t>& server_id, const repo::RecordId& repository);

// Copies or downloads the backup into `staging_dir`; returns the staged path
// and the size in KiB. Streams in bounded memory.
std::pair<std::string, long long> materialize_backup_archive(const std::string& db, const std::string& file,
                                                             const repo::RecordId& source_server_id,
                                                             const repo::RecordId& repository_id,
                                                             const std::filesystem::path& staging_dir);

// A backup of a repository as bytes read once, in order, from its start:
// an S3 object through ranged GETs of bounded size, an SMB or local file
// through the repository layer. Nothing is written to disk. size() is the
// size the store gives; a read that ends short of it throws
// core::RuntimeFailure, and `should_stop` is asked before every piece (a
// stop throws BackupReadStopped). Throws PreflightError("file_empty") for
// an empty file, and the store's errors.
std::unique_ptr<archive::ArchiveSource> open_backup_archive_source(const std::string& db, const std::string& file,
                                                                   const repo::RecordId& source_server_id,
                                                                   const repo::RecordId& repository_id,
                                                                   const std::function<bool()>& should_stop);

// The same for an S3 object, and for a file of a repository path (SMB or
// local) read with the given login.
std::unique_ptr<archive::ArchiveSource> open_s3_archive_source(const repo::S3ConfigInput& cfg,
                                                               const std::string& access_key,
                                                               const std::string& secret_key, const std::string& key,
                                                               const std::function<bool()>& should_stop = {});
std::unique_ptr<archive::ArchiveSource> open_repository_archive_source(const std::string& path,
                                                                       const repo::OptText& user,
                                                                       const repo::OptText& password,
                                                                       const std::function<bool()>& should_stop = {});
// The same for the file `path` of the repository under `root`: a local one
// is opened inside its held folder, no link followed below the root
// (open_backup_inside_root), and read from that open file.
std::unique_ptr<archive::ArchiveSource> open_repository_archive_source(const std::string& root,
                                                                       const std::string& path,
                                                                       const repo::OptText& user,
                                                                       const repo::OptText& password,
                                                                       const std::function<bool()>& should_stop = {});

// The SQL of a decrypted archive payload (used up) as "restore_extract.sql"
// inside `staging_dir`, readable by this process alone; returns its path.
std::string extract_sql_from_payload(archive::detail::DecryptedArchive&& payload,
                                     const std::filesystem::path& staging_dir);

// Turns the staged file into SQL inside `staging_dir`: an .ozk archive
// through the archive reader, a plain ".sql" as it is, anything else through
// 7-Zip (killed after 600 s). Returns the SQL path.
std::string extract_sql_from_backup_file(const std::string& file, const std::string& local_archive_path,
                                         const std::optional<std::string>& encryption_key,
                                         const std::filesystem::path& staging_dir);

namespace detail {
// The import output reader: splits `fd`'s bytes into lines (each cut at
// kImportLineMax, undecodable bytes dropped), calls `on_line` for each, and
// calls `should_stop` before each line and at least four times a second while the
// pipes are silent; `fd2` (when not -1) is read alongside, its lines
// merged. Returns false when `should_stop` said stop, true at the
// end of the output.
bool read_lines(int fd, const std::function<void(const std::string&)>& on_line,
                const std::function<bool()>& should_stop, int fd2 = -1);
}  // namespace detail

}  // namespace quorvane::pipelines
