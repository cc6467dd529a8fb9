// Application-database connections (libpq).
//
// A small RAII wrapper over libpq: a connection is opened from keyword/value
// pairs (never a concatenated connection string), statements take `$n`
// parameters that are always bound, results hold their cells as optional
// text, and every failure is a PgError that keeps the server's SQLSTATE.
// Each operation of the application opens its own connection and lets it
// close on every path when the object goes out of scope; there is no pool.
// Server notices go to the debug log, not to standard error.
//
// app_db_connect() opens the application database with the one set of
// connection values the whole program uses: host SERVER, port PG_PORT, user
// PG_ADMIN_USER, database DB_NAME and password PGPASSWORD, read from the
// configuration at the moment of the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"

struct pg_conn;
struct pg_result;

namespace quorvane::appdb {

// A failure reported by libpq or the server. what() is the server's message
// without its severity prefix ("ERROR:  "), as a caller shows it;
// `raw_message()` is libpq's whole text (trimmed) with the prefix, byte for
// byte as it arrived (it may be in a server's Windows code page).
// `sqlstate()` is the five-letter code when the server sent one (empty for
// connection failures without it). `connection_broken()` is true for a
// failed open and for a statement after which the connection is gone.
class PgError : public core::RuntimeFailure {
 public:
  PgError(const std::string& message, std::string sqlstate)
      : core::RuntimeFailure(message), sqlstate_(std::move(sqlstate)), raw_message_(message) {}
  PgError(const std::string& message, std::string sqlstate, std::string raw_message, bool connection_broken)
      : core::RuntimeFailure(message), sqlstate_(std::move(sqlstate)), raw_message_(std::move(raw_message)),
        connection_broken_(connection_broken) {}
  const std::string& sqlstate() const noexcept { return sqlstate_; }
  const std::string& raw_message() const noexcept { return raw_message_; }
  bool connection_broken() const noexcept { return connection_broken_; }

 private:
  std::string sqlstate_;
  std::string raw_message_;
  bool connection_broken_ = false;
};

// A bounded wait that was given up because its caller asked to stop (a
// subclass of PgError with connection_broken() true: the connection it
// happened on is closed or its statement cancelled).
class PgWaitStopped : public PgError {
 public:
  PgWaitStopped() : PgError("stopped while waiting for the server", "", "stopped while waiting for the server", true) {}
};

// One bound statement parameter: text, raw bytes (sent in binary form, for
// BYTEA columns) or NULL.
struct PgParam {
  std::optional<std::string> value;
  bool binary = false;

  PgParam() = default;
  PgParam(std::nullopt_t) {}
  PgParam(std::string v) : value(std::move(v)) {}
  PgParam(std::string_view v) : value(std::string(v)) {}
  PgParam(const char* v) : value(std::string(v)) {}
  PgParam(int v) : value(std::to_string(v)) {}
  PgParam(long v) : value(std::to_string(v)) {}
  PgParam(long long v) : value(std::to_string(v)) {}
  PgParam(bool v) : value(v ? "true" : "false") {}
  template <typename T>
  PgParam(const std::optional<T>& v) {
    if (v) *this = PgParam(*v);
  }
  static PgParam bytes(std::string_view raw) {
    PgParam p(raw);
    p.binary = true;
    return p;
  }
};

// The rows of one statement, cells as text (NULL as nothing). BYTEA cells
// arrive in the server's hex (or older escape) output form; `bytes()`
// decodes them.
class PgResult {
 public:
  PgResult() = default;
  std::size_t rows() const { return rows_.size(); }
  std::size_t columns() const { return column_names_.size(); }
  bool empty() const { return rows_.empty(); }
  const std::vector<std::string>& column_names() const { return column_names_; }
  // The type OID of each column (pg_type.oid: 23 int4, 1700 numeric ...).
  const std::vector<unsigned>& column_types() const { return column_types_; }
  const std::optional<std::string>& at(std::size_t row, std::size_t column) const {
    return rows_.at(row).at(column);
  }
  bool is_null(std::size_t row, std::size_t column) const { return !at(row, column).has_value(); }
  // The raw bytes of a BYTEA cell (nothing for NULL). Throws PgError for a
  // cell in neither output form.
  std::optional<std::string> bytes(std::size_t row, std::size_t column) const;
  // Rows changed by an INSERT/UPDATE/DELETE.
  std::int64_t affected() const { return affected_; }
  // All rows at once (the engine layer hands them on as they are).
  std::vector<std::vector<std::optional<std::string>>>& cells() { return rows_; }

 private:
  friend class PgConnection;
  std::vector<std::string> column_names_;
  std::vector<unsigned> column_types_;
  std::vector<std::vector<std::optional<std::string>>> rows_;
  std::int64_t affected_ = 0;
};

// Keyword/value pairs for libpq (host, port, user, dbname, password,
// connect_timeout ...). Empty values are left out.
using PgConnectParams = std::vector<std::pair<std::string, std::string>>;

class PgConnection {
 public:
  // ---- Constructors ----

  // Opens a connection from keyword arrays (never a connection string: a
  // database name is not expanded); empty values are left out and
  // client_encoding is UTF8 unless given. Throws PgError with libpq's
  // message (connection_broken() true).
  static PgConnection open(const PgConnectParams& params);
  // The same without blocking: the connection's steps are given up once
  // `limit` has passed (PgError with connection_broken() true and a text
  // "timeout expired after N ms") or when `should_stop` answers true
  // (PgWaitStopped; asked about every 200 ms).
  static PgConnection open_within(const PgConnectParams& params, std::chrono::milliseconds limit,
                                  const std::function<bool()>& should_stop = {});
  PgConnection(PgConnection&&) noexcept;
  PgConnection& operator=(PgConnection&&) noexcept;
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection();

  // ---- Functions ----

  // Runs one statement with bound parameters ($1, $2 ...). libpq runs each
  // statement in its own transaction unless begin() opened one. An empty
  // statement is answered with no rows. Throws PgError.
  PgResult exec(std::string_view sql, const std::vector<PgParam>& params = {});
  // exec with the answer awaited at most `limit` and only while
  // `should_stop` answers false; then the connection is closed (time-out:
  // PgError, connection_broken() true, "timeout expired after N ms"; stop:
  // PgWaitStopped). The server learns of it only when it next talks to the
  // client: bound the statement there too (statement_timeout, lock_timeout).
  PgResult exec_within(std::string_view sql, std::chrono::milliseconds limit,
                       const std::function<bool()>& should_stop = {});
  template <typename... Args>
  PgResult query(std::string_view sql, Args&&... args) {
    return exec(sql, std::vector<PgParam>{PgParam(std::forward<Args>(args))...});
  }
  // Runs `copy_statement` (a "COPY ... FROM STDIN" in text form) and sends
  // `data`, rows in COPY's text form, as its whole input; returns the rows
  // the server took. A refusal of the data throws PgError with the server's
  // message; the connection stays usable (in a failed transaction when one
  // is open).
  std::int64_t copy_in(std::string_view copy_statement, std::string_view data);
  void begin() { exec("BEGIN"); }
  void commit() { exec("COMMIT"); }
  // Rolls back the open transaction; a failure throws PgError.
  void rollback() { exec("ROLLBACK"); }
  // Closes now (the destructor does it otherwise).
  void close() noexcept;

  // ---- Getters ----

  bool is_open() const noexcept { return conn_ != nullptr; }
  // The libpq handle (null once closed), for callers that need a libpq
  // call of their own.
  pg_conn* native() const noexcept { return conn_; }
  // Quotes an identifier for this server (libpq's own quoting).
  std::string quote_identifier(std::string_view name) const;
  // The rows of a successful libpq result (which stays the caller's).
  static PgResult rows_of(pg_result* res);

 private:
  explicit PgConnection(pg_conn* conn) : conn_(conn) {}
  pg_conn* conn_ = nullptr;
};

// Opens a connection from `params` (as PgConnection::open does), runs `sql`
// with `values` bound to $1, $2 ... and closes it, all of it given up once
// `limit` has passed (the connection's steps, the statement and its answer;
// a host name's look-up excepted). Throws PgError; a time-out is one with
// connection_broken() true. A `should_stop` that answers true ends the wait
// too (PgWaitStopped; asked about every 200 ms).
PgResult query_within(const PgConnectParams& params, std::string_view sql, const std::vector<std::string>& values,
                      std::chrono::milliseconds limit, const std::function<bool()>& should_stop = {});

// The application database's connection values at this moment.
struct AppDbTarget {
  std::string host;      // SERVER
  std::string port;      // PG_PORT
  std::string user;      // PG_ADMIN_USER ("postgres" when blank)
  std::string dbname;    // DB_NAME ("Quorvane" when blank)
  std::string password;  // PGPASSWORD ("" for the placeholder)
};
AppDbTarget app_db_target();

// Points app_db_target() of the current thread only at `target` while the
// object lives (the setup wizard prepares and fills a database the process
// does not use yet). Other threads keep the configured values. Not nested.
class ScopedAppDbTarget {
 public:
  explicit ScopedAppDbTarget(AppDbTarget target);
  ~ScopedAppDbTarget();
  ScopedAppDbTarget(const ScopedAppDbTarget&) = delete;
  ScopedAppDbTarget& operator=(const ScopedAppDbTarget&) = delete;

 private:
  AppDbTarget target_;
  const AppDbTarget* previous_;
};

// True when a database password is configured: PGPASSWORD is not the
// placeholder and has at least 3 characters. Without one the program has no
// application database yet (the setup wizard asks for it).
bool app_db_configured();

// Connection parameters for `target`, with `dbname` replaced when given.
PgConnectParams app_db_params(const AppDbTarget& target, std::optional<int> connect_timeout = {},
                              std::optional<std::string> dbname = {});

// Opens the application database with the current configuration.
PgConnection app_db_connect(std::optional<int> connect_timeout = {});

// Opens the server's maintenance database "postgres" with the same host,
// port, user and password.
PgConnection app_server_maintenance_connect(std::optional<int> connect_timeout = {});

namespace detail {
// The server's message without a leading severity ("ERROR:  ",
// "FATAL:  ", "PANIC:  ", or the `severity` the server reported, which may
// be localised) that libpq puts before it.
std::string strip_severity(std::string_view message, std::string_view severity = {});
// How many connections PgConnection::open has attempted in this process
// (tests count the connections of an operation by the difference).
std::uint64_t connections_opened();
}  // namespace detail

}  // namespace quorvane::appdb
