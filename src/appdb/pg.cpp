/*
 * Runs statements over libpq and turns the outcome into PgResult values or PgError exceptions. The
 * plain calls wait inside libpq; those ending in "_within" drive its non-blocking interface step
 * by step, waiting on the socket against one deadline and asking a stop callback in between. Query
 * results pass through result_rows, which checks the status, frees the libpq result and lets
 * rows_of copy the cells out first. The application database's address comes from the
 * configuration, or from an override held per thread, and becomes the keyword list that opening a
 * connection needs. The shared state is that override pointer and an atomic counter of connection
 * attempts.
 */
#include "appdb/pg.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "config/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace quorvane::appdb {

namespace {

// A null text counts as empty. Trimming takes off the line end that libpq puts after its messages.
std::string trimmed_message(const char* text) {
  return core::trim(text ? std::string_view(text) : std::string_view());
}

// Raised before each attempt to connect, so failed attempts count too. Atomic, because connections
// may be opened on several threads at once.
std::atomic<std::uint64_t> g_connections_opened{0};

// Server notices (a ROLLBACK outside a transaction, an IF NOT EXISTS that
// skipped) go to the debug log instead of libpq's default of standard error.
void notice_to_debug_log(void* /*arg*/, const char* message) {
  // The level is asked first, so a notice costs no string work while debug logging is off.
  if (core::log_enabled(core::LogLevel::debug)) core::log_message(core::LogLevel::debug, trimmed_message(message));
}

// Gives -1 for a character that is no hex digit, which bytes() turns into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int octal_value(char c) { return c >= '0' && c <= '7' ? c - '0' : -1; }

// Undoes the escape form in one pass. The four characters \101 become 1*64 + 0*8 + 1 = 65, the
// byte "A"; a doubled backslash becomes one. A backslash followed by anything else is an error and
// is not passed through, so damaged data cannot come back as a plausible value.
std::string decode_bytea_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
      continue;
    }
    // The bound makes sure that all three digits exist: a text ending in \10 fails here and
    // reaches the throw below.
    if (i + 3 < text.size() && octal_value(text[i + 1]) >= 0 && octal_value(text[i + 2]) >= 0 &&
        octal_value(text[i + 3]) >= 0) {
      int v = octal_value(text[i + 1]) * 64 + octal_value(text[i + 2]) * 8 + octal_value(text[i + 3]);
      // Three octal digits reach 777, which is 511, while a byte ends at 377, which is 255.
      if (v > 255) throw PgError("BYTEA value is not in escape form", "");
      out.push_back(static_cast<char>(v));
      // Skips the three digits; the loop's own step then moves past the backslash.
      i += 3;
      continue;
    }
    throw PgError("BYTEA value is not in escape form", "");
  }
  return out;
}

}  // namespace

// SQL NULL gives nothing, while an empty value gives an empty string. The prefix decides the form
// without doubt, since in escape form a backslash is followed by another one or by an octal digit,
// not by "x". In hex form \x4142 yields the two bytes "AB".
std::optional<std::string> PgResult::bytes(std::size_t row, std::size_t column) const {
  const auto& cell = at(row, column);
  if (!cell) return std::nullopt;
  const std::string& text = *cell;
  // A server (or database) set to bytea_output = 'escape' sends the older
  // form: bytes as they are, two backslashes for one, a backslash and three
  // octal digits for the others.
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x') return decode_bytea_escape(text);
  // The prefix takes two characters, so an even total means that the digits pair up; this also
  // keeps text[i + 1] inside the string below.
  if (text.size() % 2 != 0) throw PgError("BYTEA value is not in hex form", "");
  std::string out;
  out.reserve((text.size() - 2) / 2);
  for (std::size_t i = 2; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) throw PgError("BYTEA value is not in hex form", "");
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

namespace {

// The rows of a result, or the PgError of a failed one (which it clears).
PgResult result_rows(pg_conn* conn, PGresult* res) {
  // No result means that libpq has failed on the connection itself. Callers in this unit also pass
  // nullptr on purpose to raise the connection's current error, so with nullptr this function
  // never returns.
  if (res == nullptr) {
    const std::string message = trimmed_message(PQerrorMessage(conn));
    throw PgError(detail::strip_severity(message), "", message, PQstatus(conn) != CONNECTION_OK);
  }
  // Frees the result on both the return and the throw; rows_of has copied the cells by then, and
  // the message and state are copied into the error.
  std::unique_ptr<PGresult, void (*)(PGresult*)> guard(res, PQclear);
  ExecStatusType status = PQresultStatus(res);
  // An empty statement counts as success without rows. Every other status, the COPY states
  // included, ends as an error.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
    std::string message = trimmed_message(PQresultErrorMessage(res));
    if (message.empty()) message = trimmed_message(PQerrorMessage(conn));
    // The error carries the shortened message, the SQLSTATE, the full message and whether the
    // connection is lost, which lets a caller tell a refused statement from a broken connection.
    throw PgError(detail::strip_severity(message, severity ? severity : ""), state ? state : "", message,
                  PQstatus(conn) != CONNECTION_OK);
  }
  return PgConnection::rows_of(res);
}

// The keyword arrays of `params`: empty values left out, client_encoding
// UTF8 unless given (server messages about UTF-8 text stay UTF-8; set in
// the start-up packet, so it costs no extra round trip).
struct ConnectKeywords {
  // These pointers borrow the strings of `params`, so the list must stay alive and unchanged until
  // libpq has been given the arrays.
  std::vector<const char*> keys, values;
  explicit ConnectKeywords(const PgConnectParams& params) {
    bool encoding_given = false;
    for (const auto& [k, v] : params) {
      // A keyword left out falls back to libpq's own default. An empty client_encoding is skipped
      // before it is noted as given, so it still ends as UTF8.
      if (v.empty()) continue;
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
      if (k == "client_encoding") encoding_given = true;
    }
    if (!encoding_given) {
      keys.push_back("client_encoding");
      values.push_back("UTF8");
    }
    // libpq finds the end of both arrays by this null entry.
    keys.push_back(nullptr);
    values.push_back(nullptr);
  }
};

// Waits until the connection's socket is ready to be read (or written) or
// `deadline` has passed; false on the time-out.
bool wait_socket(pg_conn* conn, bool for_write, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each turn, because an interrupted or shortened poll has used up part of
    // the time. Less than one millisecond left rounds down to 0 and counts as passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{PQsocket(conn), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    // poll takes an int, so a long wait is cut into pieces of at most 60 seconds; the loop goes on
    // until the deadline.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the next libpq call reports it
  }
}

// A stop and a time-out stay apart because callers raise PgWaitStopped for the one and a PgError
// for the other.
enum class Wait { ready, timed_out, stopped };

// wait_socket in slices of 200 ms, asking `should_stop` between them.
Wait wait_socket_or_stop(pg_conn* conn, bool for_write, std::chrono::steady_clock::time_point deadline,
                         const std::function<bool()>& should_stop) {
  for (;;) {
    // Asked before the deadline and before the first wait, so a stop wins over a time-out that
    // falls at the same moment. An empty function means that nothing can stop the wait. With 450
    // ms left the slices are about 200, 200 and 50 ms.
    if (should_stop && should_stop()) return Wait::stopped;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Wait::timed_out;
    if (wait_socket(conn, for_write, std::min(deadline, now + std::chrono::milliseconds(200)))) return Wait::ready;
  }
}

// Names the whole limit the caller gave, not the time left, and marks the connection as lost.
[[noreturn]] void throw_time_out(std::chrono::milliseconds limit) {
  const std::string message = "timeout expired after " + std::to_string(limit.count()) + " ms";
  throw PgError(message, "", message, true);
}

}  // namespace

// Waits inside libpq for as long as the parameters allow; a limit has to come in as the
// connect_timeout keyword.
PgConnection PgConnection::open(const PgConnectParams& params) {
  const ConnectKeywords words(params);
  g_connections_opened.fetch_add(1);
  PGconn* conn = PQconnectdbParams(words.keys.data(), words.values.data(), 0);
  if (conn == nullptr) throw PgError("out of memory while connecting", "", "out of memory while connecting", true);
  if (PQstatus(conn) != CONNECTION_OK) {
    // Copied before PQfinish, which frees the message's buffer. libpq hands out an object even for
    // a failed connection, and it must be finished too.
    std::string message = trimmed_message(PQerrorMessage(conn));
    PQfinish(conn);
    throw PgError(message, "", message, true);
  }
  PQsetNoticeProcessor(conn, notice_to_debug_log, nullptr);
  return PgConnection(conn);
}

PgConnection PgConnection::open_within(const PgConnectParams& params, std::chrono::milliseconds limit,
                                       const std::function<bool()>& should_stop) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const ConnectKeywords words(params);
  g_connections_opened.fetch_add(1);
  PGconn* raw = PQconnectStartParams(words.keys.data(), words.values.data(), 0);
  if (raw == nullptr) throw PgError("out of memory while connecting", "", "out of memory while connecting", true);
  // Owned from here on, so each throw below closes the half-open connection.
  PgConnection conn(raw);
  PQsetNoticeProcessor(raw, notice_to_debug_log, nullptr);
  // libpq wants the first wait to be for writing, before PQconnectPoll is called at all. Each
  // later step says which direction to wait for. The socket is asked for again at every wait,
  // since libpq may change it while it tries another address.
  for (PostgresPollingStatusType step = PGRES_POLLING_WRITING;;) {
    if (PQstatus(raw) == CONNECTION_BAD || step == PGRES_POLLING_FAILED) {
      const std::string message = trimmed_message(PQerrorMessage(raw));
      throw PgError(message, "", message, true);
    }
    if (step == PGRES_POLLING_OK) break;
    switch (wait_socket_or_stop(raw, step == PGRES_POLLING_WRITING, deadline, should_stop)) {
      case Wait::ready: break;
      case Wait::timed_out: throw_time_out(limit);
      case Wait::stopped: throw PgWaitStopped();
    }
    step = PQconnectPoll(raw);
  }
  return conn;
}

PgResult PgConnection::exec_within(std::string_view sql, std::chrono::milliseconds limit,
                                   const std::function<bool()>& should_stop) {
  if (!conn_) throw PgError("connection already closed", "");
  // One deadline covers sending the statement and reading its whole answer.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string statement(sql);
  // A wait given up closes the connection, whose state is unknown then. No
  // cancel request is sent: it goes through the server's listener, and a
  // frozen one would hold it (and this thread) forever; a statement that
  // must not outlive its client is bounded on the server (statement_timeout).
  const auto give_up = [this, limit](Wait why) {
    // close() clears conn_, so the Blocking guard below leaves it alone and a later call on this
    // object reports "connection already closed".
    close();
    if (why == Wait::stopped) throw PgWaitStopped();
    throw_time_out(limit);
  };
  if (PQsetnonblocking(conn_, 1) != 0) return result_rows(conn_, nullptr);
  // The connection is a blocking one again for the next exec, however this
  // one ends (a closed one needs nothing).
  struct Blocking {
    PgConnection& c;
    ~Blocking() {
      if (c.conn_) PQsetnonblocking(c.conn_, 0);
    }
  } blocking{*this};
  // The form with parameters is used although there are none: it accepts a single statement, so a
  // text with two joined by a semicolon is refused by the server.
  if (PQsendQueryParams(conn_, statement.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) {
    return result_rows(conn_, nullptr);
  }
  for (;;) {
    // PQflush gives 1 while bytes are still queued, 0 when all have gone out and -1 on failure. In
    // non-blocking mode the send call may leave part of a long statement queued, and without this
    // loop the server would wait for the rest.
    const int flushed = PQflush(conn_);
    if (flushed < 0) return result_rows(conn_, nullptr);
    if (flushed == 0) break;
    if (const Wait w = wait_socket_or_stop(conn_, true, deadline, should_stop); w != Wait::ready) give_up(w);
  }
  std::optional<PgResult> rows;
  std::optional<PgError> failure;
  for (;;) {
    // PQgetResult would block while libpq is busy, beyond the reach of the deadline and the stop
    // callback, so input is taken in until a result is complete.
    while (PQisBusy(conn_) != 0) {
      if (const Wait w = wait_socket_or_stop(conn_, false, deadline, should_stop); w != Wait::ready) give_up(w);
      if (PQconsumeInput(conn_) != 1) return result_rows(conn_, nullptr);
    }
    PGresult* res = PQgetResult(conn_);
    if (res == nullptr) break;
    // A failure is kept instead of thrown at once, because results must be read until the null one
    // before this connection accepts another statement.
    try {
      PgResult got = result_rows(conn_, res);
      if (!rows && !failure) rows = std::move(got);
    } catch (const PgError& e) {
      if (!failure) failure = e;
    }
  }
  // A failure outweighs rows that arrived before it; the first failure and the first rows are the
  // ones kept.
  if (failure) throw *failure;
  if (!rows) return result_rows(conn_, nullptr);
  return std::move(*rows);
}

// The source is left without a connection, so its destructor closes nothing and PQfinish runs
// once.
PgConnection::PgConnection(PgConnection&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }

PgConnection& PgConnection::operator=(PgConnection&& other) noexcept {
  // Without this check an assignment to itself would close the connection it is meant to keep.
  if (this != &other) {
    close();
    conn_ = other.conn_;
    other.conn_ = nullptr;
  }
  return *this;
}

PgConnection::~PgConnection() { close(); }

// May be called repeatedly: the pointer is cleared, and the destructor relies on that after an
// explicit close.
void PgConnection::close() noexcept {
  if (conn_) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
}


// Copies names, types and cells, and leaves `res` to the caller to free.
PgResult PgConnection::rows_of(pg_result* res) {
  PgResult out;
  int ncols = PQnfields(res);
  int nrows = PQntuples(res);
  for (int c = 0; c < ncols; ++c) {
    out.column_names_.emplace_back(PQfname(res, c));
    out.column_types_.push_back(static_cast<unsigned>(PQftype(res, c)));
  }
  out.rows_.reserve(static_cast<std::size_t>(nrows));
  for (int r = 0; r < nrows; ++r) {
    std::vector<std::optional<std::string>> row;
    row.reserve(static_cast<std::size_t>(ncols));
    for (int c = 0; c < ncols; ++c) {
      // NULL becomes an empty slot, distinct from an empty string. The other cells take their
      // length from libpq instead of looking for a closing zero byte.
      if (PQgetisnull(res, r, c)) row.emplace_back(std::nullopt);
      else row.emplace_back(std::string(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c))));
    }
    out.rows_.push_back(std::move(row));
  }
  const char* tuples = PQcmdTuples(res);
  // The count is an empty text for commands that have none, such as CREATE TABLE, and stoll would
  // throw on it. After an insert of three rows it is "3".
  if (tuples && *tuples) out.affected_ = std::stoll(tuples);
  return out;
}

// Values travel beside the statement, not inside its text, so they need no quoting. The arrays
// only borrow from `params`, which outlives the blocking call. A parameter without a value is sent
// as SQL NULL. Results are requested as text, the form that bytes() decodes.
PgResult PgConnection::exec(std::string_view sql, const std::vector<PgParam>& params) {
  if (!conn_) throw PgError("connection already closed", "");
  std::string statement(sql);
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const auto& p : params) {
    values.push_back(p.value ? p.value->data() : nullptr);
    lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
    formats.push_back(p.binary ? 1 : 0);
  }
  PGresult* res = PQexecParams(conn_, statement.c_str(), static_cast<int>(params.size()), nullptr,
                               values.empty() ? nullptr : values.data(),
                               lengths.empty() ? nullptr : lengths.data(),
                               formats.empty() ? nullptr : formats.data(), 0);
  return result_rows(conn_, res);
}

// Connects, runs one statement and closes again, all under a single deadline: with a limit of 2000
// ms, a connection that took 1500 leaves 500 for the query. The values go out as text, so SQL NULL
// cannot be passed.
PgResult query_within(const PgConnectParams& params, std::string_view sql, const std::vector<std::string>& values,
                      std::chrono::milliseconds limit, const std::function<bool()>& should_stop) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const ConnectKeywords words(params);
  g_connections_opened.fetch_add(1);
  // Closes the connection on every way out, so a wait given up needs no clean-up of its own.
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectStartParams(words.keys.data(), words.values.data(), 0),
                                                  PQfinish);
  if (!conn) throw PgError("out of memory while connecting", "", "out of memory while connecting", true);
  PQsetNoticeProcessor(conn.get(), notice_to_debug_log, nullptr);
  // Returns only when the socket is ready; the other two outcomes leave as exceptions.
  const auto wait_ready = [&](bool for_write) {
    switch (wait_socket_or_stop(conn.get(), for_write, deadline, should_stop)) {
      case Wait::ready: return;
      case Wait::timed_out: throw_time_out(limit);
      case Wait::stopped: throw PgWaitStopped();
    }
  };
  for (PostgresPollingStatusType step = PGRES_POLLING_WRITING;;) {
    if (PQstatus(conn.get()) == CONNECTION_BAD || step == PGRES_POLLING_FAILED) {
      const std::string message = trimmed_message(PQerrorMessage(conn.get()));
      throw PgError(message, "", message, true);
    }
    if (step == PGRES_POLLING_OK) break;
    wait_ready(step == PGRES_POLLING_WRITING);
    step = PQconnectPoll(conn.get());
  }
  const std::string statement(sql);
  std::vector<const char*> pointers;
  for (const auto& v : values) pointers.push_back(v.c_str());
  // The order counts: non-blocking mode must be on before the statement is sent, or the send
  // itself could wait past the deadline.
  if (PQsetnonblocking(conn.get(), 1) != 0 ||
      PQsendQueryParams(conn.get(), statement.c_str(), static_cast<int>(pointers.size()), nullptr,
                        pointers.empty() ? nullptr : pointers.data(), nullptr, nullptr, 0) != 1) {
    return result_rows(conn.get(), nullptr);
  }
  // The statement goes out, then its answer comes in, both by the deadline.
  for (;;) {
    const int flushed = PQflush(conn.get());
    if (flushed < 0) return result_rows(conn.get(), nullptr);
    if (flushed == 0) break;
    wait_ready(true);
  }
  std::optional<PgResult> rows;
  for (;;) {
    while (PQisBusy(conn.get()) != 0) {
      wait_ready(false);
      if (PQconsumeInput(conn.get()) != 1) return result_rows(conn.get(), nullptr);
    }
    PGresult* res = PQgetResult(conn.get());
    if (res == nullptr) break;
    // Unlike exec_within, a failed result throws at once and leaves the rest unread, since this
    // connection is not used again.
    PgResult got = result_rows(conn.get(), res);
    if (!rows) rows = std::move(got);
  }
  if (!rows) return result_rows(conn.get(), nullptr);
  return std::move(*rows);
}

namespace {

// The PgError of a failed result (or of the connection when there is none).
[[noreturn]] void throw_result_error(pg_conn* conn, PGresult* res) {
  // Does not free `res`: callers hold it in a guard, which clears it while the exception passes.
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const char* severity = res ? PQresultErrorField(res, PG_DIAG_SEVERITY) : nullptr;
  std::string message = res ? trimmed_message(PQresultErrorMessage(res)) : std::string();
  if (message.empty()) message = trimmed_message(PQerrorMessage(conn));
  throw PgError(detail::strip_severity(message, severity ? severity : ""), state ? state : "", message,
                PQstatus(conn) != CONNECTION_OK);
}

}  // namespace

// Sends `data` as the input of a COPY ... FROM STDIN, already in the format that the statement
// names, and returns the row count reported by the server. Empty data is a valid copy of no rows.
std::int64_t PgConnection::copy_in(std::string_view copy_statement, std::string_view data) {
  if (!conn_) throw PgError("connection already closed", "");
  const std::string statement(copy_statement);
  {
    PGresult* res = PQexec(conn_, statement.c_str());
    std::unique_ptr<PGresult, void (*)(PGresult*)> guard(res, PQclear);
    // Such a status means that the text was an ordinary statement, which the server has already
    // run by now.
    if (res != nullptr && (PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK)) {
      throw PgError("statement is not a COPY FROM STDIN", "");
    }
    if (res == nullptr || PQresultStatus(res) != PGRES_COPY_IN) throw_result_error(conn_, res);
  }
  // The data goes in slices (libpq takes int lengths); a failed send still
  // ends the copy so that the connection leaves the COPY state.
  constexpr std::size_t kSlice = std::size_t{1} << 20;
  const char* failure = nullptr;
  // Slices are cut by size, not at row ends; the server reads them as one stream. Data of 2.5 MiB
  // goes out as 1, 1 and 0.5 MiB.
  for (std::size_t pos = 0; pos < data.size() && failure == nullptr; pos += kSlice) {
    const std::size_t n = std::min(kSlice, data.size() - pos);
    if (PQputCopyData(conn_, data.data() + pos, static_cast<int>(n)) != 1) failure = "sending COPY data failed";
  }
  // A null `failure` ends the copy normally. Otherwise the text makes the server abort the COPY,
  // and the error then arrives among the results read below.
  if (PQputCopyEnd(conn_, failure) != 1) throw_result_error(conn_, nullptr);
  std::int64_t rows = 0;
  bool failed = false;
  std::optional<PgError> error;
  // Every result of the COPY is read so that the connection is free again.
  while (PGresult* res = PQgetResult(conn_)) {
    std::unique_ptr<PGresult, void (*)(PGresult*)> guard(res, PQclear);
    if (PQresultStatus(res) == PGRES_COMMAND_OK) {
      const char* tuples = PQcmdTuples(res);
      if (tuples && *tuples) rows = std::stoll(tuples);
    } else if (!failed) {
      failed = true;
      // Thrown and caught on the spot to build the same PgError as elsewhere while the loop goes
      // on reading.
      try {
        throw_result_error(conn_, res);
      } catch (const PgError& e) {
        error.emplace(e);
      }
    }
  }
  if (error) throw *error;
  return rows;
}

// Needs an open connection because the escaping follows its encoding. The result includes the
// surrounding quotes, and a quote inside the name is doubled: a"b becomes "a""b".
std::string PgConnection::quote_identifier(std::string_view name) const {
  if (!conn_) throw PgError("connection already closed", "");
  char* quoted = PQescapeIdentifier(conn_, name.data(), name.size());
  if (!quoted) throw PgError(trimmed_message(PQerrorMessage(conn_)), "");
  std::string out(quoted);
  // The buffer belongs to libpq and must go back through its own function.
  PQfreemem(quoted);
  return out;
}

// Looks at the configuration alone; an override set by ScopedAppDbTarget does not change the
// answer.
bool app_db_configured() {
  const std::string password = config::get("PGPASSWORD");
  if (config::is_placeholder(password)) return false;
  std::size_t code_points = 0;
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx). The password
  // "é1" has three bytes but two characters, and so is too short.
  for (unsigned char c : password)
    if ((c & 0xC0) != 0x80) ++code_points;
  return code_points >= 3;
}

namespace {
// Null means that the configuration applies. The pointer leads into a living ScopedAppDbTarget and
// is seen by its own thread only, so work handed to another thread does not inherit the override.
thread_local const AppDbTarget* t_target_override = nullptr;
}  // namespace

// Remembers the override in force before, so that scopes can nest. They must end in reverse order
// and on the thread that made them, or the pointer would be left on a target that is gone.
ScopedAppDbTarget::ScopedAppDbTarget(AppDbTarget target) : target_(std::move(target)), previous_(t_target_override) {
  t_target_override = &target_;
}

ScopedAppDbTarget::~ScopedAppDbTarget() { t_target_override = previous_; }

AppDbTarget app_db_target() {
  // An override is returned as it stands: none of the defaults below are filled in.
  if (t_target_override) return *t_target_override;
  AppDbTarget t;
  t.host = config::get("SERVER");
  t.port = core::trim(config::get("PG_PORT"));
  t.user = core::trim(config::get("PG_ADMIN_USER"));
  if (t.user.empty()) t.user = "postgres";
  t.dbname = config::get("DB_NAME");
  // Trimming serves only the test for blank; a name that is not blank keeps its spaces, unlike
  // port and user.
  if (core::trim(t.dbname).empty()) t.dbname = "Quorvane";
  t.password = config::get("PGPASSWORD");
  // A cleared password is later left out of the connection keywords, so the placeholder is never
  // sent to the server.
  if (config::is_placeholder(t.password)) t.password.clear();
  return t;
}

PgConnectParams app_db_params(const AppDbTarget& target, std::optional<int> connect_timeout,
                              std::optional<std::string> dbname) {
  PgConnectParams p{{"host", target.host},
                    {"port", target.port},
                    {"user", target.user},
                    {"dbname", dbname ? *dbname : target.dbname},
                    {"password", target.password}};
  // The value is in seconds. Without it, a blocking open has no limit of its own.
  if (connect_timeout) p.emplace_back("connect_timeout", std::to_string(*connect_timeout));
  return p;
}

PgConnection app_db_connect(std::optional<int> connect_timeout) {
  return PgConnection::open(app_db_params(app_db_target(), connect_timeout));
}

// Goes to the database "postgres" with the same server and login, which works even while the
// application's own database does not exist.
PgConnection app_server_maintenance_connect(std::optional<int> connect_timeout) {
  return PgConnection::open(app_db_params(app_db_target(), connect_timeout, std::string("postgres")));
}

// Takes off one leading severity word, so "FATAL:  no such role" becomes "no such role". The
// severity reported by the server is tried first because it may be translated; the English words
// cover messages that come without one. A message that is nothing but the prefix stays whole, so
// the result does not turn empty.
std::string detail::strip_severity(std::string_view message, std::string_view severity) {
  auto strip = [&](std::string_view word) -> std::optional<std::string> {
    if (word.empty()) return std::nullopt;
    const std::string prefix = std::string(word) + ":  ";
    if (message.size() > prefix.size() && message.substr(0, prefix.size()) == prefix)
      return std::string(message.substr(prefix.size()));
    return std::nullopt;
  };
  if (auto s = strip(severity)) return *s;
  for (std::string_view word : {"ERROR", "FATAL", "PANIC"})
    if (auto s = strip(word)) return *s;
  return std::string(message);
}

std::uint64_t detail::connections_opened() { return g_connections_opened.load(); }

}  // namespace quorvane::appdb
