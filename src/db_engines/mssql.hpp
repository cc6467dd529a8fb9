// SQL Server engine adapter.
//
// The adapter through which the program reaches Microsoft SQL Server over
// ODBC: the connect operation with driver and address fallback under one
// login deadline, the connection test, database and session administration,
// the logins and roles script (export and import), the SQL script that
// backups carry (export, and import through sqlcmd or over ODBC with batch
// recovery) and the direct copy of a database between servers. The text
// helpers (literals, column types, batch and statement splitting, date
// repair) are pure functions and live in mssql_script.cpp.
//
// Every operation opens its own connection through the adapter's ODBC
// driver seam and closes it; wall-clock deadlines read the adapter's clock
// and every wait goes through its sleep function, so tests run the
// operations against a scripted fake session without waiting.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "db_engines/base.hpp"
#include "db_engines/odbc.hpp"

namespace quorvane::db_engines {

// An error the script import raises itself ("CANCELLED", the texts that
// begin with "MS SQL import", the import-mode text). The error it replaces,
// if any, is kept as its nested cause.
class MssqlImportError : public core::RuntimeFailure {
 public:
  using core::RuntimeFailure::RuntimeFailure;
};

// A column catalogue row, fields by position: COLUMN_NAME, DATA_TYPE,
// IS_NULLABLE, CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, NUMERIC_SCALE,
// IS_IDENTITY (and IS_COMPUTED for the direct copy).
using ColumnRow = odbc::Row;

// Waits the given number of seconds (the real one sleeps the thread).
using SleepFunction = std::function<void(double seconds)>;

class MssqlAdapter : public DatabaseAdapter {
 public:
  static constexpr const char* kEngine = "mssql";

  explicit MssqlAdapter(std::optional<ServerCredentials> credentials = std::nullopt);
  // With an ODBC driver seam, a clock and a sleep of the caller's (tests).
  MssqlAdapter(std::optional<ServerCredentials> credentials, odbc::Driver& driver, core::Clock& clock,
               SleepFunction sleep);

  const char* engine() const override { return kEngine; }

  // --- connection
  // Connects with driver and address fallback under a login deadline of
  // 20 s (8 s quick). Throws core::RuntimeFailure "MS SQL connection failed
  // for server '...'. Installed ODBC drivers: ...; last error: ..." or the
  // port's conversion error (core::InvalidValueError).
  std::unique_ptr<odbc::Connection> connect(const std::optional<std::string>& database = std::nullopt,
                                            int timeout = 5, bool quick = false);
  ConnectionTestResult test_connection(bool quick = false) override;
  // Sets the connection's query time-out; never throws.
  static void apply_query_timeout(odbc::Connection& conn, double seconds = 30);

  // --- administration (errors of the ODBC layer pass through)
  std::vector<std::string> list_databases() override;
  std::vector<SessionRow> list_active_connections() override;
  bool terminate_connection(long long pid) override;
  // As above for a pid given as text; core::InvalidValueError when it holds
  // no whole number (no statement is sent then).
  bool terminate_connection(const std::string& pid);
  // The existing database that `name` means as the server compares names
  // (DB_ID under its collation), in the server's own spelling; nothing when
  // there is none.
  std::optional<std::string> database_named(const std::string& name);
  // Creates the database when missing and waits (30 s) until it is ONLINE.
  void create_database(const std::string& db_name);
  // Drops the database when present (other sessions are rolled back first).
  void drop_database(const std::string& db_name);

  // --- logins and roles
  // Writes the roles script (0600, through NAME.part renamed when complete)
  // and returns the warnings.
  std::vector<std::string> export_roles_sql(const std::string& output_sql_path);
  // Runs a roles script batch by batch; returns the warnings.
  std::vector<std::string> execute_roles_sql_file(const std::string& sql_path);

  // --- SQL script and copy
  // Writes the SQL script of `database`. Throws core::RuntimeFailure
  // kCancelled when `cancel_check` asks to stop.
  void export_database_sql(const std::string& database, const std::string& output_sql_path,
                           const ProgressCallback& progress_callback = {}, const CancelCheck& cancel_check = {});
  // What a direct copy tells its caller and asks it: `before_drop` runs
  // before an existing target's DROP DATABASE, `after_drop` once it
  // returned, `before_create` before the target's CREATE DATABASE,
  // `after_create` right after it, and `should_stop` is asked before each
  // table and before each batch of rows.
  struct DirectCopyHooks {
    std::function<void()> before_drop;
    std::function<void()> after_drop;
    std::function<void()> before_create;
    std::function<void()> after_create;
    CancelCheck should_stop;
    // When given, runs the drop (before_drop included) or, for a stop,
    // returns true without it: the copy then ends kCancelled.
    std::function<bool(const std::function<void()>& drop)> drop_unless_stopped;
  };
  // Copies `source_database` into `target_database` on the target's server
  // (which is dropped and re-created first). Refuses a target that is the
  // source itself. A stop throws core::RuntimeFailure kCancelled before the
  // next table or batch; what was copied so far stays.
  void copy_database_to(const std::string& source_database, MssqlAdapter& target_adapter,
                        const std::string& target_database, const ProgressCallback& progress_callback = {},
                        const DirectCopyHooks& hooks = {});
  // "tcp:<host>,<port>" for the sqlcmd client.
  std::string sqlcmd_server_arg() const;
  // Runs the script through the sqlcmd client (-X -x). A script line that
  // is a sqlcmd command (detail::sqlcmd_command_in_line) throws
  // core::InvalidValueError "Skrypt SQL zawiera niedozwolone polecenie
  // sqlcmd <command> (wiersz <n>)." before the client starts.
  void execute_sql_file_sqlcmd(const std::string& database, const std::string& sql_path,
                               const ProgressCallback& progress_callback = {}, bool force_database = true,
                               const CancelCheck& cancel_check = {});
  // Runs the script through sqlcmd or over ODBC with batch recovery, as the
  // import mode says (a script sqlcmd refuses is not run over ODBC instead:
  // its core::InvalidValueError is thrown as it is). Returns the texts of the batches and rows that the
  // recovery skipped (empty when none was).
  std::vector<std::string> execute_sql_file(const std::string& database, const std::string& sql_path,
                                            const ProgressCallback& progress_callback = {},
                                            bool force_database = true, const CancelCheck& cancel_check = {});

  // --- text helpers (no state)
  static std::string q_ident(std::string_view name);
  static std::string sql_escape(std::string_view text);
  static std::string sql_literal(const odbc::Value& value);
  static std::string sql_literal_typed(const odbc::Value& value, std::string_view data_type);
  static std::string nullify_bad_date_literals_in_sql(std::string_view sql_text);
  static std::string normalize_datetime_literals_in_sql(std::string_view sql_text);
  static std::vector<std::string> split_sql_statements_safe(std::string_view sql_text);
  static std::string column_type_sql(const ColumnRow& row);
  static bool sql_file_needs_use_strip(const std::string& sql_path);
  static void write_sql_without_use(const std::string& src_path, const std::string& dest_path);

  // Seams of this adapter (the target of a copy uses its own).
  odbc::Driver& driver() const { return *driver_; }
  core::Clock& clock() const { return *clock_; }
  void sleep(double seconds) const { sleep_(seconds); }

 private:
  odbc::Driver* driver_;
  core::Clock* clock_;
  SleepFunction sleep_;
};

// --- module functions

// The sqlcmd client on PATH, else at /opt/mssql-tools18/bin/sqlcmd or
// /opt/mssql-tools/bin/sqlcmd; nothing when none is found.
std::optional<std::string> resolve_sqlcmd();
// QUORV_MSSQL_IMPORT as "auto", "auto-fallback", "sqlcmd" or "pyodbc".
std::string mssql_import_mode();
// Value rows per INSERT for a table's columns: 1, 10, 25 or 50.
int mssql_rows_per_insert(const std::vector<ColumnRow>& cols);
// Server address forms in trial order. The port is decimal text (empty:
// 1433); core::InvalidValueError when it is no whole number.
std::vector<std::string> mssql_server_candidates(std::string_view host, std::string_view port,
                                                 std::string_view instance = {}, bool quick = false);
// The script cut at its GO lines; with `skip_use`, USE lines that start
// outside literals and comments are dropped.
std::vector<std::string> split_go_batches(std::string_view content, bool skip_use = false);
// Drains every pending result of the cursor. Only "no more results" ends
// the drain: an error of moving to the next result (a later statement of
// the batch failed) is raised. Errors of fetching rows of a result that
// carries none are ignored. A null cursor returns at once.
void consume_odbc_results(odbc::Cursor* cur);
// One line of at most `limit` code points ("…" marks a cut).
std::string safe_err_preview(std::string_view text, int limit = 400);
// True for a dropped link or an expired time-out.
bool is_transient_odbc_error(std::string_view text);
// Raw 20-byte date-time-offset value to a zoned Timestamp; other values
// come back unchanged. Throws core::InvalidValueError on malformed bytes.
odbc::Value mssql_datetimeoffset_converter(const odbc::Value& raw_value);
// Registers the converter for SQL type -155; never throws.
void register_mssql_odbc_converters(odbc::Connection& conn);

namespace detail {
// One connection string of an attempt (see connect()).
std::string mssql_connection_string(const std::string& driver, const std::string& server_candidate,
                                    const std::string& host, int port, const std::string& instance,
                                    const std::string& user, const std::string& password,
                                    const std::optional<std::string>& database);
// Driver names in trial order for the preferred driver and the installed ones.
std::vector<std::string> mssql_driver_candidates(const std::string& preferred,
                                                 const std::vector<std::string>& installed, bool quick);
// The default preferred driver: ODBC Driver 18 when installed, else the
// installed FreeTDS, else "ODBC Driver 18 for SQL Server".
std::string mssql_default_driver(const std::vector<std::string>& installed);
// The most characters of a plain nvarchar: 4,000 UTF-16 code units.
inline constexpr std::size_t kNvarcharUnits = 4000;
// The length of UTF-8 text as SQL Server counts it: UTF-16 code units, two
// for a character outside the Basic Multilingual Plane.
std::size_t utf16_units(std::string_view text);
// A text literal: N'...' pieces, CR and LF as NCHAR(13)/NCHAR(10) between
// them, the first piece cast to nvarchar(max) above kNvarcharUnits.
std::string mssql_text_literal(std::string_view text);
// Collapsed excerpt of `limit` code points (white space runs as one blank).
std::string collapsed_excerpt(std::string_view text, std::size_t limit);
// The error of a script that cannot be opened, after the failed open:
// "[Errno N] <reason>: '<path>'".
core::OsError script_open_error(const std::string& path);
// The error of a script whose reading failed after it was opened, from the
// errno of the failed read: "MS SQL import failed: [Errno N] <reason>".
MssqlImportError script_read_error(int err);
// Reads a script as UTF-8, undecodable bytes dropped, CR LF and CR as LF.
// A read error throws script_read_error.
std::string read_script_text(const std::string& path);
// Line-start scanner for USE-line tests: which lines begin outside any
// literal, quoted identifier or comment.
class SqlLineScanner {
 public:
  // True when the line begins outside literals and comments; then the
  // scan moves past the line.
  bool feed(std::string_view line);

 private:
  enum class State { normal, quote, bracket, dquote, block };
  State state_ = State::normal;
  int depth_ = 0;
};
// True when the line is a USE line ("USE " after trimming, any case).
bool is_use_line(std::string_view line);
// Drops byte sequences that are not valid UTF-8.
std::string drop_invalid_utf8(std::string_view bytes);
// The sqlcmd command a script line is to sqlcmd, as written (cut to 20
// bytes): sqlcmd reads one at the start of any line, after blanks, in any
// case, even inside a literal or comment that began on an earlier line:
// a ':' command, "!!", or ED, RESET, QUIT or EXIT without their colon.
// Bytes that are not UTF-8 are dropped first (as the client is fed), a
// bare carriage return starts a line, and ASCII and Unicode blanks (a
// no-break space, a byte-order mark) may come before the command.
// Nothing for any other line (GO among them).
std::optional<std::string> sqlcmd_command_in_line(std::string_view line);
// Reads GO batches from a stream one at a time (the cut of
// split_go_batches), holding only the batch being gathered.
class GoBatchReader {
 public:
  GoBatchReader(std::istream& in, bool skip_use) : in_(in), skip_use_(skip_use) {}
  // The next batch, or nothing at the end of the stream. A read error
  // throws script_read_error.
  std::optional<std::string> next();

 private:
  bool next_line(std::string& line);
  std::istream& in_;
  bool skip_use_;
  SqlLineScanner scanner_;
  std::vector<std::string> pending_;  // pieces of the current physical line, reversed
};
}  // namespace detail

}  // namespace quorvane::db_engines
