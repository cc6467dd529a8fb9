// MySQL client sessions (MariaDB Connector/C).
#include "db_engines/mysql_session.hpp"

#include <mysql.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvane::db_engines {

namespace {

// The number the protocol gives the binary character set. fetch asks for it together with
// BINARY_FLAG, because text columns with a _bin collation carry that flag too.
constexpr unsigned int kBinaryCharset = 63;
// First buffer for a text or byte cell; fetch reads a longer one again at its full length.
constexpr unsigned long kInitialCell = 256;

// Copies the message and number off the handle, so it has to run before another call on that
// handle replaces them.
[[noreturn]] void throw_mysql(MYSQL* m) { throw MysqlError(mysql_error(m), mysql_errno(m)); }
[[noreturn]] void throw_stmt(MYSQL_STMT* s) { throw MysqlError(mysql_stmt_error(s), mysql_stmt_errno(s)); }

// The library's initialisation is not thread-safe, so sessions opened at the same time on several
// threads must share one call.
void ensure_library() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Without a precision, to_chars writes the shortest text that reads back as the same double,
// whatever the locale: 0.1 gives "0.1". The 64 bytes are more than such a text needs.
std::string shortest_double(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// bind_results and fetch both branch on this test, so a type added here changes the buffer bound
// and the one read together. YEAR is handled as a number, not as a date.
bool is_integer_type(int t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_INT24 ||
         t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}
// As with the integer test, binding and reading must agree: these types land in MYSQL_TIME
// buffers.
bool is_time_type(int t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_TIME ||
         t == MYSQL_TYPE_NEWDATE;
}

// The first warning the last statement left, as an error.
[[noreturn]] void throw_first_warning(MYSQL* m) {
  // Stands if SHOW WARNINGS itself fails or returns no row, so the caller still gets an exception.
  std::string text = "MySQL warning";
  unsigned int code = 0;
  // The columns are level, code and message; 13 is the length of the statement's text.
  if (mysql_real_query(m, "SHOW WARNINGS", 13) == 0) {
    if (MYSQL_RES* r = mysql_store_result(m)) {
      if (MYSQL_ROW row = mysql_fetch_row(r)) {
        if (row[1]) code = static_cast<unsigned int>(std::strtoul(row[1], nullptr, 10));
        // The row's memory belongs to the result, so the text is copied before the result is
        // freed.
        text = std::string(row[0] ? row[0] : "Warning") + ": " + (row[2] ? row[2] : "");
      }
      mysql_free_result(r);
    }
  }
  throw MysqlError(text, code);
}

}  // namespace

// Blank text and "0" both give the default 3306, "3307" gives 3307, and "70000" throws. The range
// is checked on 64 bits, before the value is narrowed.
unsigned int mysql_port_number(const std::string& port_text) {
  const std::string t = core::trim(port_text);
  if (t.empty()) return 3306;
  const std::int64_t port = core::python_int(t);
  if (port == 0) return 3306;
  if (port < 0 || port > 65535) throw core::InvalidValueError("port out of range 0-65535");
  return static_cast<unsigned int>(port);
}

// ---- Parameters -------------------------------------------------------------

std::optional<std::string> mysql_param_text(const CrossValue& value, bool& binary) {
  // Values travel as text for the server to convert to the column's type, and an empty optional
  // stands for SQL NULL. The flag is cleared first, so a caller may reuse its variable; CrossBytes
  // alone sets it.
  binary = false;
  const CrossKind& k = value.kind;
  if (std::holds_alternative<CrossNull>(k)) return std::nullopt;
  if (const auto* b = std::get_if<CrossBytes>(&k)) {
    binary = true;
    return b->bytes;
  }
  if (const auto* v = std::get_if<bool>(&k)) return std::string(*v ? "1" : "0");
  if (const auto* v = std::get_if<std::int64_t>(&k)) return std::to_string(*v);
  if (const auto* v = std::get_if<double>(&k)) return shortest_double(*v);
  if (const auto* v = std::get_if<CrossDecimal>(&k)) return v->text;
  if (const auto* v = std::get_if<CrossUuid>(&k)) return uuid_text(*v);
  if (const auto* v = std::get_if<CrossTimestamp>(&k)) {
    // The offset is dropped from a copy, with no shift of the clock digits, before the text is
    // made.
    CrossTimestamp t = *v;
    t.time.offset_minutes.reset();
    return timestamp_text(t);
  }
  if (const auto* v = std::get_if<CrossDate>(&k)) return date_text(*v);
  if (const auto* v = std::get_if<CrossTime>(&k)) {
    CrossTime t = *v;
    t.offset_minutes.reset();
    return time_text(t);
  }
  if (const auto* v = std::get_if<CrossDuration>(&k)) return duration_text(*v);
  // JSON values and lists both end as JSON text, so a list needs a target column that takes such
  // text.
  if (const auto* v = std::get_if<CrossJson>(&k)) return json_text_of(v->text);
  if (const auto* v = std::get_if<CrossList>(&k)) return json_text_of(*v);
  if (const auto* v = std::get_if<CrossRange>(&k)) return v->text;
  if (const auto* v = std::get_if<std::string>(&k)) return *v;
  if (const auto* v = std::get_if<CrossOther>(&k)) return v->text;
  return std::nullopt;
}

// ---- Session ------------------------------------------------------------------

MysqlSession MysqlSession::open(const ServerCredentials& c, const MysqlOpenOptions& options) {
  // Checked before a handle exists, so a bad port throws with nothing to release.
  const unsigned int port = mysql_port_number(c.port);
  ensure_library();
  MYSQL* m = mysql_init(nullptr);
  if (!m) throw core::RuntimeFailure("MySQL client library: out of memory");
  // The session owns the handle from here on, and a throw further down closes it.
  MysqlSession session(m);
  unsigned int timeout = options.connect_timeout;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // Zero leaves the library's own read timeout in force.
  if (options.read_timeout > 0) {
    unsigned int read_timeout = options.read_timeout;
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  }
  // Has to be set before connecting, as the character set is agreed in the handshake.
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Always TCP to host:port: without a host (or with "localhost") the
  // library would take its local socket and ignore the port.
  const unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  const std::string user = c.username.empty() ? "root" : c.username;
  if (!mysql_real_connect(m, c.host.empty() ? nullptr : c.host.c_str(), user.c_str(), c.password.c_str(),
                          options.database ? options.database->c_str() : nullptr, port, nullptr, 0)) {
    // The exception takes its text from the handle before unwinding destroys the session and
    // closes it.
    throw_mysql(m);
  }
  // Set in both cases, so the session does not depend on the server's default.
  if (mysql_autocommit(m, options.autocommit ? 1 : 0) != 0) throw_mysql(m);
  return session;
}

// The null left behind tells the other object's destructor that there is nothing to close.
MysqlSession::MysqlSession(MysqlSession&& o) noexcept
    : m_(o.m_), force_per_row_(o.force_per_row_), packet_limit_(o.packet_limit_) {
  o.m_ = nullptr;
}
// The connection held so far is closed first; without the self-assignment test the object would
// close the handle it is about to keep.
MysqlSession& MysqlSession::operator=(MysqlSession&& o) noexcept {
  if (this != &o) {
    if (m_) mysql_close(m_);
    m_ = o.m_;
    force_per_row_ = o.force_per_row_;
    packet_limit_ = o.packet_limit_;
    o.m_ = nullptr;
  }
  return *this;
}
MysqlSession::~MysqlSession() {
  if (m_) mysql_close(m_);
}

void MysqlSession::exec(std::string_view sql) {
  if (mysql_real_query(m_, sql.data(), sql.size()) != 0) throw_mysql(m_);
  // A result has to be taken off the connection even when unwanted, or the next command fails as
  // out of sync. A null result is an error only if the statement has columns; for an UPDATE the
  // field count is 0.
  MYSQL_RES* r = mysql_store_result(m_);
  if (r) {
    mysql_free_result(r);
  } else if (mysql_field_count(m_) != 0) {
    throw_mysql(m_);
  }
}

// The whole result is held in client memory, which suits settings and short lists; large reads go
// through prepare and fetch.
std::vector<MysqlTextRow> MysqlSession::query(std::string_view sql) {
  if (mysql_real_query(m_, sql.data(), sql.size()) != 0) throw_mysql(m_);
  MYSQL_RES* r = mysql_store_result(m_);
  if (!r) {
    if (mysql_field_count(m_) != 0) throw_mysql(m_);
    return {};
  }
  const unsigned int n = mysql_num_fields(r);
  std::vector<MysqlTextRow> rows;
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    // These lengths belong to the row just fetched. Using them instead of a terminator keeps cells
    // with NUL bytes whole.
    const unsigned long* lengths = mysql_fetch_lengths(r);
    MysqlTextRow out;
    out.reserve(n);
    for (unsigned int i = 0; i < n; ++i) {
      // A null pointer is SQL NULL; an empty string comes as a valid pointer with length 0.
      if (row[i] == nullptr) {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::string(row[i], lengths[i]));
      }
    }
    rows.push_back(std::move(out));
  }
  mysql_free_result(r);
  return rows;
}

// The statement keeps a pointer to this session object, so the session must neither move nor end
// while the statement is in use. The handle is wrapped before it is prepared, so a syntax error
// closes it as well.
MysqlStatement MysqlSession::prepare(std::string_view sql) {
  MYSQL_STMT* s = mysql_stmt_init(m_);
  if (!s) throw_mysql(m_);
  MysqlStatement stmt(this, s);
  if (mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) throw_stmt(s);
  return stmt;
}

void MysqlSession::commit() {
  if (mysql_commit(m_) != 0) throw_mysql(m_);
}
void MysqlSession::rollback() {
  if (mysql_rollback(m_) != 0) throw_mysql(m_);
}

// Order matters: the isolation level applies to transactions started after it, and a consistent
// snapshot takes effect only under REPEATABLE READ. UTC makes TIMESTAMP values independent of the
// server's zone, and the write timeout of 3600 seconds lets the reader pause for up to an hour
// without being cut off.
void MysqlSession::begin_snapshot_source() {
  exec("SET SESSION time_zone = '+00:00'");
  exec("SET SESSION net_write_timeout = 3600");
  exec("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ");
  exec("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
}

// CONCAT_WS keeps the session's modes and appends two: ANSI_QUOTES becomes
// ANSI_QUOTES,STRICT_ALL_TABLES,NO_AUTO_VALUE_ON_ZERO. The strict mode turns unfit values into
// errors for all storage engines; the other stores a 0 in an AUTO_INCREMENT column as 0 instead of
// drawing a new number.
void MysqlSession::prepare_copy_target() {
  exec("SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), 'STRICT_ALL_TABLES', "
       "'NO_AUTO_VALUE_ON_ZERO')");
  exec("SET SESSION time_zone = '+00:00'");
}

// Zero means not asked yet. The fallback for an unreadable value is 1 << 24, or 16777216 bytes, so
// after one successful query the server is not asked again.
std::size_t MysqlSession::packet_limit() {
  if (packet_limit_ == 0) {
    const auto rows = query("SELECT @@max_allowed_packet");
    std::int64_t v = 0;
    if (!rows.empty() && rows[0][0]) v = core::parse_python_int(*rows[0][0]).value_or(0);
    packet_limit_ = v > 0 ? static_cast<std::size_t>(v) : std::size_t{1} << 24;
  }
  return packet_limit_;
}

// The setting 0 compares names by case, while 1 and 2 both ignore it; no answer counts as
// comparing by case.
bool MysqlSession::table_names_ignore_case() {
  const auto rows = query("SELECT @@lower_case_table_names");
  return !rows.empty() && rows[0][0] && *rows[0][0] != "0";
}

// Chooses between the two paths of insert_batch. Both words start at zero, so capabilities that
// could not be read mean one execution per row.
bool MysqlSession::supports_bulk() const {
  if (force_per_row_) return false;
  unsigned long caps = 0;
  unsigned long ext = 0;
  mariadb_get_infov(m_, MARIADB_CONNECTION_SERVER_CAPABILITIES, &caps);
  mariadb_get_infov(m_, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &ext);
  if (caps & CLIENT_MYSQL) return false;  // a MySQL server, not MariaDB
  // The constant is a flag of the 64-bit capability set, while ext holds its upper half, hence the
  // shift by 32.
  return (ext & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
}

// ---- Statement ----------------------------------------------------------------

struct MysqlStatement::ResultBuffers {
  // The vectors have one entry per column, and binds points into the others. They are sized before
  // binding and must not be resized while a result is bound.
  std::vector<MYSQL_BIND> binds;
  std::vector<std::int64_t> ints;
  std::vector<double> doubles;
  std::vector<float> floats;
  std::vector<MYSQL_TIME> times;
  std::vector<std::string> texts;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;
};

MysqlStatement::MysqlStatement(MysqlSession* session, st_mysql_stmt* stmt) : session_(session), stmt_(stmt) {}

// The bound buffers sit behind a pointer, so their addresses, known to the library, survive the
// move.
MysqlStatement::MysqlStatement(MysqlStatement&& o) noexcept
    : session_(o.session_), stmt_(o.stmt_), fields_(std::move(o.fields_)), buffers_(std::move(o.buffers_)),
      result_open_(o.result_open_) {
  o.stmt_ = nullptr;
}
MysqlStatement& MysqlStatement::operator=(MysqlStatement&& o) noexcept {
  if (this != &o) {
    // Closed before buffers_ is replaced, because the old handle still points into the old
    // buffers.
    if (stmt_) mysql_stmt_close(stmt_);
    session_ = o.session_;
    stmt_ = o.stmt_;
    fields_ = std::move(o.fields_);
    buffers_ = std::move(o.buffers_);
    result_open_ = o.result_open_;
    o.stmt_ = nullptr;
  }
  return *this;
}
MysqlStatement::~MysqlStatement() {
  if (stmt_) mysql_stmt_close(stmt_);
}

// A result still open is closed first, since its unread rows would block the new execution. The
// count is checked because the library reads as many binds as the statement has markers, whatever
// the vector holds.
void MysqlStatement::execute(const std::vector<std::optional<std::string>>& params) {
  close_result();
  if (mysql_stmt_param_count(stmt_) != params.size()) {
    throw core::InvalidValueError("statement takes " + std::to_string(mysql_stmt_param_count(stmt_)) +
                                  " parameters, " + std::to_string(params.size()) + " given");
  }
  std::vector<MYSQL_BIND> binds(params.size());
  // Sized in advance, as the binds keep addresses into these vectors until the execution is over.
  std::vector<unsigned long> lengths(params.size());
  std::vector<my_bool> nulls(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    std::memset(&binds[i], 0, sizeof(MYSQL_BIND));
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    nulls[i] = params[i] ? 0 : 1;
    binds[i].is_null = &nulls[i];
    if (params[i]) {
      // The text is borrowed, not copied; params must stay unchanged during the call.
      binds[i].buffer = const_cast<char*>(params[i]->data());
      lengths[i] = params[i]->size();
      binds[i].buffer_length = lengths[i];
      binds[i].length = &lengths[i];
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0) throw_stmt(stmt_);
  if (mysql_stmt_execute(stmt_) != 0) throw_stmt(stmt_);
  bind_results();
}

// Prepares one typed buffer per column after an execution. Without metadata, as after an INSERT,
// the fields stay empty and fetch returns nothing.
void MysqlStatement::bind_results() {
  fields_.clear();
  buffers_.reset();
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
  if (!meta) return;
  const unsigned int n = mysql_num_fields(meta);
  const MYSQL_FIELD* fs = mysql_fetch_fields(meta);
  auto b = std::make_unique<ResultBuffers>();
  b->binds.resize(n);
  b->ints.resize(n);
  b->doubles.resize(n);
  b->floats.resize(n);
  b->times.resize(n);
  b->texts.resize(n);
  b->lengths.resize(n);
  b->nulls.resize(n);
  b->errors.resize(n);
  for (unsigned int i = 0; i < n; ++i) {
    MysqlField f;
    f.name = std::string(fs[i].name, fs[i].name_length);
    f.type = fs[i].type;
    f.flags = fs[i].flags;
    f.charset = fs[i].charsetnr;
    f.length = fs[i].length;
    MYSQL_BIND& bind = b->binds[i];
    std::memset(&bind, 0, sizeof(MYSQL_BIND));
    bind.length = &b->lengths[i];
    bind.is_null = &b->nulls[i];
    bind.error = &b->errors[i];
    if (is_integer_type(f.type)) {
      // Integers of all widths are widened to 64 bits; the unsigned mark keeps large values from
      // being taken as out of range.
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &b->ints[i];
      bind.is_unsigned = (f.flags & UNSIGNED_FLAG) ? 1 : 0;
    } else if (f.type == MYSQL_TYPE_DOUBLE) {
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &b->doubles[i];
    } else if (f.type == MYSQL_TYPE_FLOAT) {
      bind.buffer_type = MYSQL_TYPE_FLOAT;
      bind.buffer = &b->floats[i];
    } else if (is_time_type(f.type)) {
      bind.buffer_type = static_cast<enum_field_types>(f.type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : f.type);
      bind.buffer = &b->times[i];
      bind.buffer_length = sizeof(MYSQL_TIME);
    } else {
      // Remaining types, decimals and JSON included, arrive as bytes, and fetch picks their kind
      // from the column's type.
      b->texts[i].resize(kInitialCell);
      bind.buffer_type = MYSQL_TYPE_BLOB;
      bind.buffer = b->texts[i].data();
      bind.buffer_length = kInitialCell;
    }
    fields_.push_back(std::move(f));
  }
  mysql_free_result(meta);
  if (mysql_stmt_bind_result(stmt_, b->binds.data()) != 0) throw_stmt(stmt_);
  // Moving the pointer leaves the buffers where the library was told to write.
  buffers_ = std::move(b);
  result_open_ = true;
}

// Rows stream from the server and are not stored on the client, so the connection is busy until
// the last row is read or close_result runs.
std::optional<std::vector<CrossValue>> MysqlStatement::fetch() {
  if (!result_open_ || !buffers_) return std::nullopt;
  const int rc = mysql_stmt_fetch(stmt_);
  if (rc == MYSQL_NO_DATA) {
    result_open_ = false;
    return std::nullopt;
  }
  // A truncation code passes on purpose: it means a cell outgrew its first buffer, and that cell
  // is read again below.
  if (rc == 1) throw_stmt(stmt_);
  ResultBuffers& b = *buffers_;
  std::vector<CrossValue> row;
  row.reserve(fields_.size());
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const MysqlField& f = fields_[i];
    if (b.nulls[i]) {
      row.emplace_back(CrossNull{});
      continue;
    }
    if (is_integer_type(f.type)) {
      // An unsigned value above the signed maximum shows up as negative: 18446744073709551615 is
      // read as -1 and goes on as decimal text with its true digits.
      if ((f.flags & UNSIGNED_FLAG) && b.ints[i] < 0) {
        row.emplace_back(CrossDecimal{std::to_string(static_cast<std::uint64_t>(b.ints[i]))});
      } else {
        row.emplace_back(b.ints[i]);
      }
    } else if (f.type == MYSQL_TYPE_DOUBLE) {
      row.emplace_back(b.doubles[i]);
    } else if (f.type == MYSQL_TYPE_FLOAT) {
      // The float's shortest text read as a double: 0.1f is 0.1, not
      // 0.10000000149011612.
      char buf[32];
      const auto r = std::to_chars(buf, buf + sizeof buf, b.floats[i]);
      double d = 0;
      std::from_chars(buf, r.ptr, d);
      row.emplace_back(d);
    } else if (is_time_type(f.type)) {
      const MYSQL_TIME& t = b.times[i];
      if (f.type == MYSQL_TYPE_TIME) {
        // TIME can exceed a day and has its sign apart from its parts. For -26:00:00 as day 1,
        // hour 2, the sum is 26 hours, and the sign is applied last: -93600000000 microseconds.
        const std::int64_t hours = static_cast<std::int64_t>(t.day) * 24 + t.hour;
        std::int64_t micros = ((hours * 60 + t.minute) * 60 + t.second) * 1000000 + t.second_part;
        if (t.neg) micros = -micros;
        row.emplace_back(make_duration(0, micros));
      } else if (t.year == 0 && t.month == 0 && t.day == 0) {
        // A zero date has no calendar value: it travels as the server shows it.
        row.emplace_back(std::string(f.type == MYSQL_TYPE_DATE ? "0000-00-00" : "0000-00-00 00:00:00"));
      } else if (f.type == MYSQL_TYPE_DATE || f.type == MYSQL_TYPE_NEWDATE) {
        row.emplace_back(CrossDate{static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day)});
      } else {
        // The protocol sends no offset, so none is recorded; after begin_snapshot_source a
        // TIMESTAMP column's digits are UTC.
        CrossTimestamp ts;
        ts.date = CrossDate{static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day)};
        ts.time = CrossTime{static_cast<int>(t.hour), static_cast<int>(t.minute), static_cast<int>(t.second),
                            static_cast<int>(t.second_part), std::nullopt};
        row.emplace_back(ts);
      }
    } else {
      // This is the cell's full length, even if only part of it fitted.
      const unsigned long len = b.lengths[i];
      std::string cell;
      // For a cell of 1000 bytes the first buffer holds 256, so the whole value is fetched again
      // from offset 0. This works only while the statement stands on this row.
      if (len > b.binds[i].buffer_length) {
        cell.resize(len);
        MYSQL_BIND one;
        std::memset(&one, 0, sizeof one);
        unsigned long got = 0;
        one.buffer_type = MYSQL_TYPE_BLOB;
        one.buffer = cell.data();
        one.buffer_length = len;
        one.length = &got;
        if (mysql_stmt_fetch_column(stmt_, &one, static_cast<unsigned int>(i), 0) != 0) throw_stmt(stmt_);
      } else {
        cell.assign(b.texts[i].data(), len);
      }
      if (f.type == MYSQL_TYPE_BIT) {
        // For BIT the length counts bits: BIT(1) becomes a boolean, wider ones keep their bytes.
        if (f.length == 1) {
          row.emplace_back(!cell.empty() && cell.back() != 0);
        } else {
          row.emplace_back(CrossBytes{std::move(cell)});
        }
      } else if (f.type == MYSQL_TYPE_DECIMAL || f.type == MYSQL_TYPE_NEWDECIMAL) {
        row.emplace_back(CrossDecimal{std::move(cell)});
      } else if (f.type == MYSQL_TYPE_NULL) {
        row.emplace_back(CrossNull{});
      } else if (f.type == MYSQL_TYPE_JSON) {
        // MySQL 8 sends JSON with the binary character set; it is UTF-8 text
        row.emplace_back(std::move(cell));
      } else if (f.charset == kBinaryCharset && (f.flags & BINARY_FLAG)) {
        row.emplace_back(CrossBytes{std::move(cell)});
      } else {
        row.emplace_back(std::move(cell));
      }
    }
  }
  return row;
}

// Fewer rows than asked for means the result has ended.
std::vector<std::vector<CrossValue>> MysqlStatement::fetch_chunk(std::size_t max_rows) {
  std::vector<std::vector<CrossValue>> rows;
  while (rows.size() < max_rows) {
    auto row = fetch();
    if (!row) break;
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Discards unread rows and frees the connection for other commands; calling it with no open result
// does nothing.
void MysqlStatement::close_result() {
  if (result_open_ && stmt_) mysql_stmt_free_result(stmt_);
  result_open_ = false;
}

// Turns rows into columns, cells[column][row], because array binding takes one array per column.
// The first row sets the width, and a row of another width throws.
MysqlRowBatch MysqlRowBatch::of(const std::vector<std::vector<CrossValue>>& rows) {
  MysqlRowBatch batch;
  batch.rows = rows.size();
  batch.columns = rows.empty() ? 0 : rows.front().size();
  batch.cells.assign(batch.columns, std::vector<std::optional<std::string>>(batch.rows));
  batch.binary_column.assign(batch.columns, false);
  for (std::size_t r = 0; r < batch.rows; ++r) {
    if (rows[r].size() != batch.columns) {
      throw core::InvalidValueError("row of " + std::to_string(rows[r].size()) + " values for " +
                                    std::to_string(batch.columns) + " columns");
    }
    for (std::size_t c = 0; c < batch.columns; ++c) {
      bool binary = false;
      batch.cells[c][r] = mysql_param_text(rows[r][c], binary);
      // A bind has one type for the whole column, so a single byte value marks all of it: text,
      // bytes, NULL gives a binary column.
      if (binary) batch.binary_column[c] = true;
    }
  }
  return batch;
}

std::int64_t MysqlStatement::insert_rows(const std::vector<std::vector<CrossValue>>& rows) {
  return insert_batch(MysqlRowBatch::of(rows));
}

std::int64_t MysqlStatement::insert_batch(const MysqlRowBatch& batch) {
  // Returns before the width check, which an empty batch with its 0 columns would fail.
  if (batch.rows == 0) return 0;
  close_result();
  MYSQL* m = session_->m_;
  const std::size_t ncols = mysql_stmt_param_count(stmt_);
  const std::size_t nrows = batch.rows;
  if (batch.columns != ncols) {
    throw core::InvalidValueError("row of " + std::to_string(batch.columns) + " values for " +
                                  std::to_string(ncols) + " columns");
  }
  const auto& cells = batch.cells;
  const auto& binary_column = batch.binary_column;
  // A warning, such as for a clipped value, ends the insert with an exception. Rows already
  // executed are not undone here; that is left to the caller's transaction.
  auto check_warnings = [&] {
    if (mysql_warning_count(m) > 0) throw_first_warning(m);
  };
  std::vector<MYSQL_BIND> binds(ncols);
  std::int64_t written = 0;
  if (session_->supports_bulk()) {
    std::vector<std::vector<char*>> ptrs(ncols, std::vector<char*>(nrows, nullptr));
    std::vector<std::vector<unsigned long>> lens(ncols, std::vector<unsigned long>(nrows, 0));
    std::vector<std::vector<char>> inds(ncols, std::vector<char>(nrows, STMT_INDICATOR_NONE));
    for (std::size_t c = 0; c < ncols; ++c) {
      for (std::size_t r = 0; r < nrows; ++r) {
        if (cells[c][r]) {
          ptrs[c][r] = const_cast<char*>(cells[c][r]->data());  // parameters are only read
          lens[c][r] = cells[c][r]->size();
        } else {
          // The pointer stays null and the indicator alone tells the server that the cell is NULL.
          inds[c][r] = STMT_INDICATOR_NULL;
        }
      }
      std::memset(&binds[c], 0, sizeof(MYSQL_BIND));
      binds[c].buffer_type = binary_column[c] ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
      binds[c].buffer = ptrs[c].data();
      binds[c].length = lens[c].data();
      binds[c].u.indicator = inds[c].data();
    }
    // Rows go in as few executions as the server's packet limit allows
    // (one for ordinary rows); the caller commits them together.
    const std::size_t budget = std::max<std::size_t>(session_->packet_limit() / 2, 1);
    std::size_t begin = 0;
    // With a limit of 16777216 the budget is 8388608. One-column rows of 3000000 bytes count
    // 3000010 each: two make 6000020, a third would pass the budget, so two go per execution.
    while (begin < nrows) {
      std::size_t end = begin;
      std::size_t bytes = 0;
      while (end < nrows) {
        std::size_t row_bytes = 0;
        // The 10 added per cell makes rows of empty or NULL cells count as well.
        for (std::size_t c = 0; c < ncols; ++c) row_bytes += lens[c][end] + 10;
        // The first row is taken whatever its size, so an oversized one goes alone and the loop
        // still advances.
        if (end > begin && bytes + row_bytes > budget) break;
        bytes += row_bytes;
        ++end;
      }
      // The arrays stay in place; moving their start to the chunk's first row selects the slice,
      // which then has to be bound again.
      for (std::size_t c = 0; c < ncols; ++c) {
        binds[c].buffer = ptrs[c].data() + begin;
        binds[c].length = lens[c].data() + begin;
        binds[c].u.indicator = inds[c].data() + begin;
      }
      unsigned int array_size = static_cast<unsigned int>(end - begin);
      if (mysql_stmt_attr_set(stmt_, STMT_ATTR_ARRAY_SIZE, &array_size) != 0) throw_stmt(stmt_);
      if (mysql_stmt_bind_param(stmt_, binds.data()) != 0) throw_stmt(stmt_);
      if (mysql_stmt_execute(stmt_) != 0) throw_stmt(stmt_);
      check_warnings();
      written += static_cast<std::int64_t>(mysql_stmt_affected_rows(stmt_));
      begin = end;
    }
    // Back to plain binding, so a later execute on this statement does not read its single values
    // as arrays.
    unsigned int no_array = 0;
    mysql_stmt_attr_set(stmt_, STMT_ATTR_ARRAY_SIZE, &no_array);
    return written;
  }
  // One execution per row on a server without array binding.
  std::vector<unsigned long> lens(ncols, 0);
  std::vector<my_bool> nulls(ncols, 0);
  for (std::size_t r = 0; r < nrows; ++r) {
    for (std::size_t c = 0; c < ncols; ++c) {
      // Clearing the bind removes the previous row's pointers, which a NULL cell would otherwise
      // keep.
      std::memset(&binds[c], 0, sizeof(MYSQL_BIND));
      binds[c].buffer_type = binary_column[c] ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
      nulls[c] = cells[c][r] ? 0 : 1;
      binds[c].is_null = &nulls[c];
      if (cells[c][r]) {
        binds[c].buffer = const_cast<char*>(cells[c][r]->data());
        lens[c] = cells[c][r]->size();
        binds[c].buffer_length = lens[c];
        binds[c].length = &lens[c];
      }
    }
    if (mysql_stmt_bind_param(stmt_, binds.data()) != 0) throw_stmt(stmt_);
    if (mysql_stmt_execute(stmt_) != 0) throw_stmt(stmt_);
    check_warnings();
    // Counts are added up per execution, as the library reports the last one only.
    written += static_cast<std::int64_t>(mysql_stmt_affected_rows(stmt_));
  }
  return written;
}

}  // namespace quorvane::db_engines
