// ODBC access layer.
//
// A small seam over the ODBC driver manager: the list of installed drivers,
// connections by connection string with a login time-out, autocommit, a
// per-connection query time-out applied to every statement, cursors with
// question-mark parameters, typed fetches (exact decimals as text, text as
// UTF-8 read through wide characters), further result sets, execute many,
// commit and rollback, and per-connection output converters keyed by SQL
// type code. `unix_odbc()` is the one real implementation (one process-wide
// environment, no pooling); tests drive the SQL Server code through a
// scripted fake of the same interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/errors.hpp"

namespace quorvane::db_engines::odbc {

// Value kinds as the layer fetches and binds them.
struct Decimal {
  std::string text;  // exact decimal text as the driver gives it ("12.50")
  bool operator==(const Decimal&) const = default;
};
struct Date {
  int year = 1, month = 1, day = 1;
  bool operator==(const Date&) const = default;
};
struct TimeOfDay {
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  bool operator==(const TimeOfDay&) const = default;
};
struct Timestamp {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
  std::optional<int> offset_minutes;  // set for zoned values (date-time-offset)
  bool operator==(const Timestamp&) const = default;
};
using Bytes = std::vector<std::uint8_t>;
struct Null {
  bool operator==(const Null&) const = default;
};
using Value = std::variant<Null, bool, std::int64_t, double, Decimal, std::string, Bytes, Date, TimeOfDay, Timestamp>;
using Row = std::vector<Value>;

inline bool is_null(const Value& v) { return std::holds_alternative<Null>(v); }
// A short readable rendering of a value (for test records and messages).
std::string describe(const Value& v);

// SQL type code of SQL Server's date-time-with-offset values.
inline constexpr int kSqlSsTimestampOffset = -155;

// An error of the driver manager, a driver or a server. The text holds one
// "[SQLSTATE] message (native)" part per diagnostic record, joined by "; ".
class OdbcError : public core::RuntimeFailure {
 public:
  OdbcError(const std::string& message, std::string sqlstate, long native)
      : core::RuntimeFailure(message), sqlstate_(std::move(sqlstate)), native_(native) {}
  const std::string& sqlstate() const noexcept { return sqlstate_; }
  long native_error() const noexcept { return native_; }

 private:
  std::string sqlstate_;
  long native_;
};

class Cursor {
 public:
  virtual ~Cursor() = default;
  // Executes `sql` with the parameters bound to its `?` marks, under the
  // connection's query time-out. Throws OdbcError.
  virtual void execute(const std::string& sql, const std::vector<Value>& params = {}) = 0;
  // Executes a prepared `sql` once per parameter row. Throws OdbcError.
  virtual void execute_many(const std::string& sql, const std::vector<Row>& rows) = 0;
  // The next row of the current result, or nothing at its end. Throws
  // OdbcError (also when the current result carries no rows).
  virtual std::optional<Row> fetch_one() = 0;
  // Up to `n` further rows. Throws as fetch_one.
  virtual std::vector<Row> fetch_many(std::size_t n) = 0;
  // All remaining rows. Throws as fetch_one.
  virtual std::vector<Row> fetch_all() = 0;
  // Moves to the next result; false when there is none. Throws OdbcError
  // when the statement behind that result failed.
  virtual bool next_result() = 0;
  virtual void close() = 0;
  // Asks the driver, from another thread, to end the call that waits on
  // this statement (a server that gives no answer); that call then throws
  // OdbcError. Does nothing when no call is in progress. Never throws.
  virtual void cancel() noexcept {}
};

// Converter of fetched values of one SQL type code (raw bytes or null in).
using OutputConverter = std::function<Value(const Value&)>;

class Connection {
 public:
  virtual ~Connection() = default;
  // A new cursor (statement) on the connection. Throws OdbcError.
  virtual std::unique_ptr<Cursor> cursor() = 0;
  virtual void set_autocommit(bool on) = 0;
  virtual bool autocommit() const = 0;
  // Seconds every later statement may run (0: no limit).
  virtual void set_query_timeout(int seconds) = 0;
  virtual int query_timeout() const = 0;
  // Values of `sql_type` reach callers through `converter` (raw bytes in).
  virtual void add_output_converter(int sql_type, OutputConverter converter) = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  // Closes the connection; later calls do nothing.
  virtual void close() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Installed driver names in the driver manager's order. Throws OdbcError.
  virtual std::vector<std::string> drivers() = 0;
  // Opens a connection (autocommit off) with the login time-out in seconds.
  // Throws OdbcError; the error text never holds the connection string.
  virtual std::unique_ptr<Connection> connect(const std::string& connection_string, int login_timeout_seconds) = 0;
};

// The driver manager of this machine (unixODBC): one environment for the
// process, connection pooling off. Throws core::RuntimeFailure when the
// environment cannot be allocated.
Driver& unix_odbc();

// The driver of adapters built without one of their own: unix_odbc() unless
// a test has put a fake in its place (nullptr puts the real one back). The
// fake must outlive every adapter that may still connect through it.
Driver& default_driver();
void set_default_driver(Driver* driver);

}  // namespace quorvane::db_engines::odbc
