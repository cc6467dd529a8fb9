// MySQL engine adapter.
//
// Connection test, user databases, live connections, ending a connection,
// creating and dropping a database, each over one short MariaDB Connector/C
// connection; and the two file operations through the MySQL client
// programs: a plain SQL dump with mysqldump (with progress, cancellation and
// the process hooks) and the load of a SQL file with mysql. Passwords reach
// the programs only through MYSQL_PWD in their environment.
#pragma once

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "db_engines/base.hpp"

namespace quorvane::db_engines {

// An error reported by the client library or the server (errno kept).
class MysqlError : public core::RuntimeFailure {
 public:
  MysqlError(const std::string& message, unsigned int error_number)
      : core::RuntimeFailure(message), errno_(error_number) {}
  unsigned int error_number() const noexcept { return errno_; }

 private:
  unsigned int errno_;
};

class MysqlAdapter : public DatabaseAdapter {
 public:
  using DatabaseAdapter::DatabaseAdapter;
  static constexpr const char* kEngine = "mysql";
  const char* engine() const override { return kEngine; }

  // Connect time-out 2 s (quick) or 5 s.
  ConnectionTestResult test_connection(bool quick = false) override;
  // SHOW DATABASES without the system schemas and the application database,
  // in code-point order. Throws MysqlError.
  std::vector<std::string> list_databases() override;
  // The process list in the server's order (the adapter's own connection
  // included). Throws MysqlError.
  std::vector<SessionRow> list_active_connections() override;
  // KILL CONNECTION <pid>; true whenever the statement succeeds.
  bool terminate_connection(long long pid) override;

  // CREATE DATABASE IF NOT EXISTS / DROP DATABASE IF EXISTS, the name
  // quoted as a MySQL identifier. Throws MysqlError.
  void create_database(const std::string& db_name);
  // The default character set and collation of a database; nothing when it
  // does not exist.
  std::optional<std::pair<std::string, std::string>> database_charset(const std::string& db_name);
  // The bytes the tables of `db_name` hold (data and indexes, as the server
  // estimates them); nothing when they cannot be read within 5 s.
  std::optional<std::uint64_t> database_size_estimate(const std::string& db_name);
  // CREATE DATABASE with that character set and collation.
  void create_database_with_charset(const std::string& db_name, const std::string& charset,
                                    const std::string& collation);
  // Ends the other sessions on the database (KILL CONNECTION of their ids,
  // never this session's), then drops it waiting at most
  // kDropLockWaitSeconds (detail::mysql_drop_lock_wait) for its locks; a
  // wait that runs out throws core::RuntimeFailure saying so. `ended`, when
  // given, gets the sessions it ended: each by its user, one without a user
  // by its process id ("pid 12").
  void drop_database(const std::string& db_name, std::vector<std::string>* ended = nullptr);
  static constexpr unsigned int kDropLockWaitSeconds = 60;

  // The proof that a database is the one a run made (mysql_proof.cpp): a
  // random token the run writes right after its CREATE, as the database's
  // comment where the server keeps database comments, else as a marker
  // table. write_database_proof answers the proof written ("comment:..." or
  // "marker:...") once it has read it back; database_proof answers the
  // proof a database of exactly that name holds ("" for none) or nothing
  // when there is none of that name; release_database_proof clears the
  // comment or drops the marker while it is still that proof (a database
  // that keeps its data). Each waits at most 15 s for the server; throws
  // MysqlError or core::RuntimeFailure.
  std::string write_database_proof(const std::string& db_name);
  std::optional<std::string> database_proof(const std::string& db_name);
  void release_database_proof(const std::string& db_name, const std::string& proof);

  // Dumps `database` (routines, triggers and events included, no CREATE DATABASE /
  // USE) into `output_sql_path`; a database with system-versioned tables is
  // dumped with their history (--dump-history). Throws core::RuntimeFailure
  // with the program's error text, "mysqldump exit code N", kCancelled, or
  // (for such a database) that the dump program has no --dump-history.
  void export_database_sql(const std::string& database, const std::string& output_sql_path,
                           const ProgressCallback& progress_callback = {}, const CancelCheck& cancel_check = {});
  // When set, the dump passes through the console on its way to the file:
  // each piece is given to it, in order, before it is written. What it
  // throws ends the dump (its program killed) and comes out of
  // export_database_sql as it was thrown.
  std::function<void(std::string_view piece)> observe_dump;

  // Runs the SQL file into `database` with the mysql client, the whole file
  // checked first (assert_mysql_script_safe: core::InvalidValueError before
  // the client starts). A dump of another database gets its views,
  // routines, triggers and events qualified with `database` instead
  // (MysqlDefinitionRename; the source is the dump's header, else
  // import_source_database). Throws core::RuntimeFailure with the client's
  // error text or "mysql exit code N", or kCancelled once `cancel_check`
  // (asked about every 200 ms) has ended the client.
  void execute_sql_file(const std::string& database, const std::string& sql_path,
                        const ProgressCallback& progress_callback = {}, const CancelCheck& cancel_check = {});

  // Fills `buffer` with up to `size` bytes of a script and returns how many
  // (0 at its end); throws on a read error.
  using SqlReader = std::function<std::size_t(char* buffer, std::size_t size)>;
  // The same with the script pulled from `reader` into the client's
  // standard input, each piece checked (MysqlScriptCheck) before the client
  // reads it. A read error or a refused piece ends the client (killed) and
  // is raised once it has ended.
  void execute_sql_stream(const std::string& database, const SqlReader& reader,
                          const ProgressCallback& progress_callback = {}, const CancelCheck& cancel_check = {});

  // The database the scripts of later imports were dumped from, when the
  // caller knows it (a script without a mysqldump header).
  void set_import_source_database(std::optional<std::string> name) { import_source_database_ = std::move(name); }

 private:
  std::optional<std::string> import_source_database_;
};

// The dump program: tools/mysql/bin/mysqldump under the program root when
// it is a regular file, else the one found on PATH, else "mysqldump".
std::string resolve_mysqldump();
// The import program: the file "mysql" beside the dump program when it
// exists, else the one found on PATH, else "mysql".
std::string resolve_mysql_client();

// True when a client's or mysqldump's "--help" text lists `option`
// ("--binary-mode", "--dump-history").
bool mysql_client_help_has_option(std::string_view help_text, std::string_view option);
// True when a client's "--help" text lists the --sandbox option.
bool mysql_client_help_has_sandbox(std::string_view help_text);
// Checks (once per program path, the answer kept) that the MySQL client
// knows --sandbox and --binary-mode, which every script run with it gets.
// Throws core::RuntimeFailure "Klient MySQL (...) nie ma opcji --sandbox
// ..." (or "--binary-mode") otherwise, or when the client cannot be run.
void assert_mysql_client_sandbox(const std::string& program);

namespace detail {
// One session row from the process-list values ID, DB, USER, HOST, COMMAND,
// STATE, TIME (NULLs already turned into "" and 0), at the local time `now`.
SessionRow mysql_session_row(const std::vector<std::string>& cells, std::chrono::system_clock::time_point now);
// The program root (config::base_dir() unless a test replaced it).
std::filesystem::path mysql_app_root();
void set_mysql_app_root(std::optional<std::filesystem::path> root);
// The lock wait of drop_database in seconds (kDropLockWaitSeconds unless a
// test shortened it; nothing puts the default back).
unsigned int mysql_drop_lock_wait();
void set_mysql_drop_lock_wait(std::optional<unsigned int> seconds);
// Tests: the proof in the comment (true) or as a marker table (false)
// whatever the server keeps; nothing asks the server again.
void set_mysql_proof_in_comment(std::optional<bool> on);
}  // namespace detail

}  // namespace quorvane::db_engines
