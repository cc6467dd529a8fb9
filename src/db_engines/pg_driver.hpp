// PostgreSQL driver: short-lived libpq sessions for the engine layer.
//
// The libpq work itself (keyword arrays, bound parameters, results, errors
// with SQLSTATE and raw bytes) is the application's one core in appdb/pg;
// this layer keeps what is the engines' own: statements run with bound text
// parameters, and failures
// become PgDriverError (the base kind) or PgOperationalError (connection
// failures), keeping the library's raw message bytes so that callers can
// decode texts a server sent in a Windows code page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appdb/pg.hpp"
#include "core/errors.hpp"

namespace quorvane::db_engines {

// Connection parameters in libpq's naming (host, port, user, password,
// dbname, connect_timeout ...), in order.
using PgParams = std::vector<std::pair<std::string, std::string>>;

// Any error of the driver. what() is readable text; the raw bytes stay in
// pgerror() (the server's own error text, may be absent) and args() (the
// first element is the library's message).
class PgDriverError : public core::RuntimeFailure {
 public:
  PgDriverError(const std::string& text, std::optional<std::string> pgerror, std::vector<std::string> args,
                std::string sqlstate = {})
      : core::RuntimeFailure(text), pgerror_(std::move(pgerror)), args_(std::move(args)),
        sqlstate_(std::move(sqlstate)) {}
  const std::optional<std::string>& pgerror() const noexcept { return pgerror_; }
  const std::vector<std::string>& args() const noexcept { return args_; }
  const std::string& sqlstate() const noexcept { return sqlstate_; }

 private:
  std::optional<std::string> pgerror_;
  std::vector<std::string> args_;
  std::string sqlstate_;
};

// A failed connection (refused, time-out, wrong password, missing database).
class PgOperationalError : public PgDriverError {
 public:
  using PgDriverError::PgDriverError;
};

// The rows of one statement; every value is its text form or absent (NULL).
struct PgRows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

// One engine-layer session over the application's libpq core
// (appdb::PgConnection), with the engine's own error kinds.
class PgSession {
 public:
  // Opens a connection; throws PgOperationalError with the library's text
  // (raw bytes in args()).
  static PgSession open(const PgParams& params);
  // open and exec with bounded waits (appdb::PgConnection::open_within and
  // exec_within): a time-out is a PgOperationalError ("timeout expired
  // after N ms"); a stop is appdb::PgWaitStopped, passed on as it is.
  static PgSession open_within(const PgParams& params, std::chrono::milliseconds limit,
                               const std::function<bool()>& should_stop = {});
  PgRows exec_within(std::string_view sql, std::chrono::milliseconds limit,
                     const std::function<bool()>& should_stop = {});

  PgSession(PgSession&& other) noexcept = default;
  PgSession& operator=(PgSession&& other) noexcept = default;
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;
  ~PgSession() = default;

  // Runs one statement with $1.. bound to `params`. Throws PgDriverError
  // (PgOperationalError when the connection is gone afterwards); what() is
  // the server's message without its severity prefix, pgerror() the whole
  // raw text when the server sent an error.
  PgRows exec(std::string_view sql, const std::vector<std::optional<std::string>>& params = {});

  // Closes the connection now (also done by the destructor).
  void close();
  bool is_open() const { return conn_.is_open(); }
  pg_conn* native() const { return conn_.native(); }

 private:
  explicit PgSession(appdb::PgConnection conn) : conn_(std::move(conn)) {}
  appdb::PgConnection conn_;
};

// Decodes bytes strictly as the first encoding that accepts them: UTF-8,
// Windows-1250, Windows-1252, Latin-1 (which accepts every byte). An absent
// value gives the empty text.
std::string decode_maybe_bytes(std::optional<std::string_view> bytes);

}  // namespace quorvane::db_engines
