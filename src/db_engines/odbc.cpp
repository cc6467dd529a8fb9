/*
 * Runs SQL through the system's ODBC driver manager and turns its C handles, status codes and
 * UTF-16 text into C++ objects, UTF-8 strings and `OdbcError`. A driver holds the environment
 * handle and opens connections, a connection makes cursors, and a cursor executes a statement,
 * learns its column types and then reads rows cell by cell. Parameters go the other way: each
 * `Value` becomes a typed buffer that must outlive the execution it is bound to. Cursors share a
 * flag with their connection, so closing the connection first leaves them refusing work instead of
 * touching a freed handle. Callers reach a driver through `default_driver`, which can be replaced
 * at run time.
 */
#include "db_engines/odbc.hpp"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "core/text.hpp"

namespace quorvane::db_engines::odbc {

namespace {

using WString = std::basic_string<SQLWCHAR>;

// A code point above U+FFFF becomes a surrogate pair. For U+1F600, subtracting 0x10000 leaves
// 0xF600; its high bits give 0xD83D and its low ten bits 0xDE00. Lengths taken from the result
// therefore count UTF-16 units, not characters.
WString to_wide(std::string_view utf8) {
  WString out;
  out.reserve(utf8.size());
  for (char32_t cp : core::utf8_to_u32(utf8)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<SQLWCHAR>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<SQLWCHAR>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<SQLWCHAR>(cp));
    }
  }
  return out;
}

// `n` counts UTF-16 units, not bytes. A high surrogate is joined with the low one after it, and
// the extra `++i` skips the unit already used. A surrogate without its partner, including a high
// one at the very end, becomes U+FFFD so that the output stays valid UTF-8.
std::string from_wide(const SQLWCHAR* data, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t cp = data[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && data[i + 1] >= 0xDC00 && data[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (data[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    core::append_utf8(out, cp);
  }
  return out;
}

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Collects every diagnostic record of a handle into one error.
[[noreturn]] void throw_diag(SQLSMALLINT type, SQLHANDLE handle, const char* what) {
  std::string text;
  std::string first_state;
  long first_native = 0;
  // ODBC numbers diagnostic records from 1. The loop stops at the first number without a record,
  // and at 20 at the latest.
  for (SQLSMALLINT rec = 1; rec <= 20; ++rec) {
    SQLWCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLWCHAR msg[2048];
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, handle, rec, state, &native, msg, 2048, &len);
    if (!ok(rc)) break;
    std::string st = from_wide(state, 5);
    // The reported length is that of the full message even when it was cut to fit, so it is
    // limited to the 2047 units that fit before the terminator.
    std::size_t n = len < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(len), 2047);
    if (!text.empty()) text += "; ";
    text += "[" + st + "] " + from_wide(msg, n) + " (" + std::to_string(native) + ")";
    // The texts of all records are joined with "; ", but the state and native code callers can
    // test come from the first record alone.
    if (rec == 1) {
      first_state = st;
      first_native = native;
    }
  }
  // A handle may hold no record at all; the error then reads like "[HY000] connect failed (0)", in
  // the same shape as the others.
  if (text.empty()) text = std::string("[HY000] ") + what + " failed (0)";
  throw OdbcError(text, first_state.empty() ? "HY000" : first_state, first_native);
}

// SQL_NO_DATA passes as no error: ODBC 3 returns it, for example, for an UPDATE or DELETE that
// touched no rows. Callers for whom it means "the end" must test for it themselves before or
// instead of this call.
void check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const char* what) {
  if (!ok(rc) && rc != SQL_NO_DATA) throw_diag(type, handle, what);
}

std::string two(int v) {
  char buf[16];  // room for any int, so the text is never cut
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string timestamp_text(const Timestamp& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.microsecond);
  std::string s = buf;
  // The sign is written apart from the digits so that hours and minutes are both formatted as
  // positive numbers: an offset of -330 gives "-05:30".
  if (t.offset_minutes) {
    int off = *t.offset_minutes;
    s += off < 0 ? "-" : "+";
    off = off < 0 ? -off : off;
    s += two(off / 60) + ":" + two(off % 60);
  }
  return s;
}

// Takes "HH:MM" or "HH:MM:SS" with an optional fraction; text with fewer than two numbers leaves
// the hour, minute and second as `TimeOfDay` sets them.
TimeOfDay parse_time_text(const std::string& s) {
  TimeOfDay t;
  int h = 0, m = 0, sec = 0;
  if (std::sscanf(s.c_str(), "%d:%d:%d", &h, &m, &sec) >= 2) {
    t.hour = h;
    t.minute = m;
    t.second = sec;
  }
  auto dot = s.find('.');
  if (dot != std::string::npos) {
    std::string frac;
    for (std::size_t i = dot + 1; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) frac += s[i];
    // Padding and then cutting brings any number of digits to microseconds: "5" becomes 500000,
    // and "1234567" becomes 123456, dropping the seventh digit without rounding.
    frac = (frac + "000000").substr(0, 6);
    t.microsecond = std::stoi(frac);
  }
  return t;
}

// One bound parameter and the buffer behind it.
struct ParamBuf {
  // The defaults describe character data sent as VARCHAR. NULLs, times and timestamps with an
  // offset keep them, while the other kinds set their own types.
  SQLSMALLINT c_type = SQL_C_CHAR;
  SQLSMALLINT sql_type = SQL_VARCHAR;
  // Never left at 0, since drivers may reject a zero size for a character or binary parameter;
  // empty strings and bytes are therefore declared with size 1.
  SQLULEN column_size = 1;
  SQLSMALLINT digits = 0;
  std::vector<char> data;
  // Length of the data in bytes without any terminator, or SQL_NULL_DATA. The driver manager is
  // given the address of this field, so the object must stay where it is from binding until the
  // execution is over.
  SQLLEN ind = 0;
};

// For values of fixed size: copies the object's bytes, so T must be a plain C type or struct laid
// out as the chosen `c_type` expects.
template <typename T>
void put(ParamBuf& p, const T& v) {
  p.data.resize(sizeof(T));
  std::memcpy(p.data.data(), &v, sizeof(T));
  p.ind = sizeof(T);
}

ParamBuf make_param(const Value& v) {
  ParamBuf p;
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Null>) {
          // One unused byte gives the binding a real buffer address; the indicator alone makes the
          // value NULL.
          p.data.resize(1);
          p.ind = SQL_NULL_DATA;
        } else if constexpr (std::is_same_v<X, bool>) {
          p.c_type = SQL_C_BIT;
          p.sql_type = SQL_BIT;
          unsigned char b = x ? 1 : 0;
          put(p, b);
        } else if constexpr (std::is_same_v<X, std::int64_t>) {
          p.c_type = SQL_C_SBIGINT;
          p.sql_type = SQL_BIGINT;
          p.column_size = 19;
          put(p, x);
        } else if constexpr (std::is_same_v<X, double>) {
          p.c_type = SQL_C_DOUBLE;
          p.sql_type = SQL_DOUBLE;
          p.column_size = 15;
          put(p, x);
        } else if constexpr (std::is_same_v<X, Decimal>) {
          p.c_type = SQL_C_CHAR;
          p.sql_type = SQL_DECIMAL;
          // Precision and scale are counted from the digits of the text, with sign and point left
          // out: "-123.45" gives size 5 and scale 2, "0.001" gives 4 and 3. The value itself
          // travels as characters, so no digit is lost through a binary floating-point number.
          std::size_t digits = 0, scale = 0;
          bool after = false;
          for (char c : x.text) {
            if (c == '.') after = true;
            if (std::isdigit(static_cast<unsigned char>(c))) {
              ++digits;
              if (after) ++scale;
            }
          }
          p.column_size = std::max<std::size_t>(1, digits);
          p.digits = static_cast<SQLSMALLINT>(scale);
          p.data.assign(x.text.begin(), x.text.end());
          p.data.push_back('\0');
          p.ind = static_cast<SQLLEN>(x.text.size());
        } else if constexpr (std::is_same_v<X, std::string>) {
          WString w = to_wide(x);
          p.c_type = SQL_C_WCHAR;
          // SQL Server's nvarchar(n) ends at 4000 units, so longer text is declared as the long
          // type. The count is in UTF-16 units, so a character outside the basic plane counts as
          // two.
          p.sql_type = w.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
          p.column_size = std::max<std::size_t>(1, w.size());
          p.data.resize((w.size() + 1) * sizeof(SQLWCHAR));
          std::memcpy(p.data.data(), w.c_str(), (w.size() + 1) * sizeof(SQLWCHAR));
          // The indicator is in bytes while `column_size` is in units: "abc" has size 3 and, with
          // two-byte units, indicator 6. The terminator is in the buffer but in neither number.
          p.ind = static_cast<SQLLEN>(w.size() * sizeof(SQLWCHAR));
        } else if constexpr (std::is_same_v<X, Bytes>) {
          p.c_type = SQL_C_BINARY;
          // The same choice for bytes, where SQL Server's varbinary(n) ends at 8000.
          p.sql_type = x.size() > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY;
          p.column_size = std::max<std::size_t>(1, x.size());
          p.data.assign(x.begin(), x.end());
          // An empty value still needs a buffer address; the indicator stays 0, which keeps it an
          // empty value and not NULL.
          if (p.data.empty()) p.data.resize(1);
          p.ind = static_cast<SQLLEN>(x.size());
        } else if constexpr (std::is_same_v<X, Date>) {
          SQL_DATE_STRUCT d{static_cast<SQLSMALLINT>(x.year), static_cast<SQLUSMALLINT>(x.month),
                            static_cast<SQLUSMALLINT>(x.day)};
          p.c_type = SQL_C_TYPE_DATE;
          p.sql_type = SQL_TYPE_DATE;
          p.column_size = 10;
          put(p, d);
        } else if constexpr (std::is_same_v<X, TimeOfDay>) {
          // Sent as text because ODBC's standard time struct has no field for fractions. The
          // fraction is added only when it is not zero: "08:05:00", but "08:05:00.250000".
          std::string s = two(x.hour) + ":" + two(x.minute) + ":" + two(x.second);
          if (x.microsecond) {
            char buf[16];
            std::snprintf(buf, sizeof buf, ".%06d", x.microsecond);
            s += buf;
          }
          p.column_size = s.size();
          p.data.assign(s.begin(), s.end());
          p.data.push_back('\0');
          p.ind = static_cast<SQLLEN>(s.size());
        } else if constexpr (std::is_same_v<X, Timestamp>) {
          // The timestamp struct has no room for a UTC offset, so such a value goes as text with
          // the offset at its end, and the server converts it.
          if (x.offset_minutes) {
            std::string s = timestamp_text(x);
            p.column_size = s.size();
            p.data.assign(s.begin(), s.end());
            p.data.push_back('\0');
            p.ind = static_cast<SQLLEN>(s.size());
          } else {
            SQL_TIMESTAMP_STRUCT t{};
            t.year = static_cast<SQLSMALLINT>(x.year);
            t.month = static_cast<SQLUSMALLINT>(x.month);
            t.day = static_cast<SQLUSMALLINT>(x.day);
            t.hour = static_cast<SQLUSMALLINT>(x.hour);
            t.minute = static_cast<SQLUSMALLINT>(x.minute);
            t.second = static_cast<SQLUSMALLINT>(x.second);
            // ODBC counts the fraction in billionths of a second, so 123456 microseconds become
            // 123456000.
            t.fraction = static_cast<SQLUINTEGER>(x.microsecond) * 1000u;
            p.c_type = SQL_C_TYPE_TIMESTAMP;
            p.sql_type = SQL_TYPE_TIMESTAMP;
            // 26 is the length of "YYYY-MM-DD HH:MM:SS.ffffff", and the 6 below is its number of
            // fractional digits.
            p.column_size = 26;
            p.digits = 6;
            put(p, t);
          }
        }
      },
      v);
  return p;
}

class UnixConnection;

class UnixCursor : public Cursor {
 public:
  UnixCursor(SQLHDBC dbc, UnixConnection& conn);
  ~UnixCursor() override { close(); }
  void execute(const std::string& sql, const std::vector<Value>& params) override;
  void execute_many(const std::string& sql, const std::vector<Row>& rows) override;
  std::optional<Row> fetch_one() override;
  std::vector<Row> fetch_many(std::size_t n) override;
  std::vector<Row> fetch_all() override;
  bool next_result() override;
  void close() override {
    // A statement of a closed connection was freed with it.
    if (stmt_ && *alive_) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    stmt_ = nullptr;
  }
  void cancel() noexcept override {
    // Does nothing on a closed cursor or connection. The return code is dropped, so a caller does
    // not learn whether the cancel took effect.
    if (stmt_ && *alive_) SQLCancel(stmt_);
  }

 private:
  // Must come before any use of `stmt_` or `conn_`: once the connection is closed the handle is
  // gone, and `conn_` may refer to a destroyed object.
  void require_open() const {
    if (!stmt_ || !*alive_) throw OdbcError("[HY010] Attempt to use a closed cursor (0)", "HY010", 0);
  }
  void prepare_run();
  void bind(const std::vector<Value>& params, std::vector<ParamBuf>& bufs);
  void describe_columns();
  Value get_column(SQLUSMALLINT col);
  std::string get_text(SQLUSMALLINT col, bool& is_null);
  std::optional<Bytes> get_binary(SQLUSMALLINT col);

  SQLHSTMT stmt_ = nullptr;
  UnixConnection& conn_;
  // A shared copy of the connection's flag, not a look through `conn_`, so it can still be read
  // after the connection object has been destroyed.
  std::shared_ptr<bool> alive_;
  // ODBC type codes of the current result, column 1 at index 0. `describe_columns` refills it for
  // each result, and `get_column` picks its conversion from it.
  std::vector<SQLSMALLINT> col_types_;
  // Tells a query that returned no rows from a statement that has no result at all; `fetch_one`
  // answers the first with nullopt and the second with an error.
  bool has_columns_ = false;
};

class UnixConnection : public Connection {
 public:
  explicit UnixConnection(SQLHDBC dbc) : dbc_(dbc) {}
  ~UnixConnection() override { close(); }
  std::unique_ptr<Cursor> cursor() override {
    if (!dbc_) throw OdbcError("[08003] Connection is closed (0)", "08003", 0);
    return std::make_unique<UnixCursor>(dbc_, *this);
  }
  void set_autocommit(bool on) override {
    check(SQLSetConnectAttrW(dbc_, SQL_ATTR_AUTOCOMMIT,
                             reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF),
                             SQL_IS_UINTEGER),
          SQL_HANDLE_DBC, dbc_, "autocommit");
    autocommit_ = on;
  }
  bool autocommit() const override { return autocommit_; }
  // Only stored here; `prepare_run` hands it to the statement, so a change takes effect at a
  // cursor's next execution. A negative value becomes 0, which ODBC takes as no limit.
  void set_query_timeout(int seconds) override { timeout_ = seconds < 0 ? 0 : seconds; }
  int query_timeout() const override { return timeout_; }
  // The key is the ODBC type code reported for the column. A second converter for the same code
  // replaces the first.
  void add_output_converter(int sql_type, OutputConverter converter) override {
    converters_[sql_type] = std::move(converter);
  }
  const OutputConverter* converter(int sql_type) const {
    auto it = converters_.find(sql_type);
    return it == converters_.end() ? nullptr : &it->second;
  }
  void commit() override {
    if (!dbc_) throw OdbcError("[08003] Connection is closed (0)", "08003", 0);
    check(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT), SQL_HANDLE_DBC, dbc_, "commit");
  }
  void rollback() override {
    if (!dbc_) throw OdbcError("[08003] Connection is closed (0)", "08003", 0);
    check(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK), SQL_HANDLE_DBC, dbc_, "rollback");
  }
  const std::shared_ptr<bool>& alive() const { return alive_; }
  void close() override {
    if (!dbc_) return;
    *alive_ = false;
    // With autocommit off, ODBC refuses to disconnect while a transaction is open, so the pending
    // work is rolled back first. Whatever the caller has not committed is lost here.
    if (!autocommit_) SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    // Makes a second `close`, such as the one from the destructor, return at once.
    dbc_ = nullptr;
  }

 private:
  SQLHDBC dbc_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // ODBC itself starts a connection with autocommit on; this value becomes true to the facts when
  // `connect` calls `set_autocommit(false)`.
  bool autocommit_ = false;
  int timeout_ = 0;
  std::map<int, OutputConverter> converters_;
};

UnixCursor::UnixCursor(SQLHDBC dbc, UnixConnection& conn) : conn_(conn), alive_(conn.alive()) {
  check(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt_), SQL_HANDLE_DBC, dbc, "cursor");
}

// Brings the statement handle back to a clean start so it can be reused: it closes the open
// result, drops bindings to buffers of an earlier execution, and forgets the old columns. Rows of
// the previous result that were not fetched are gone.
void UnixCursor::prepare_run() {
  require_open();
  SQLFreeStmt(stmt_, SQL_CLOSE);
  SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
  SQLSetStmtAttrW(stmt_, SQL_ATTR_QUERY_TIMEOUT,
                  reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(conn_.query_timeout())), SQL_IS_UINTEGER);
  has_columns_ = false;
  col_types_.clear();
}

// The caller owns `bufs` and must keep it alive and unchanged until the statement has run, since
// ODBC stores addresses and reads the values only at execution.
void UnixCursor::bind(const std::vector<Value>& params, std::vector<ParamBuf>& bufs) {
  SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
  bufs.clear();
  bufs.reserve(params.size());
  // All buffers are built before the first is bound. Binding inside this loop would depend on the
  // vector never moving its elements, because the address of each `ind` is handed out.
  for (const auto& v : params) bufs.push_back(make_param(v));
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    auto& p = bufs[i];
    check(SQLBindParameter(stmt_, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, p.c_type, p.sql_type,
                           p.column_size, p.digits, p.data.data(), static_cast<SQLLEN>(p.data.size()), &p.ind),
          SQL_HANDLE_STMT, stmt_, "bind");
  }
}

// Runs after each new result. No columns, as after an INSERT, leaves `has_columns_` false, and a
// later fetch then fails with state 24000.
void UnixCursor::describe_columns() {
  SQLSMALLINT n = 0;
  check(SQLNumResultCols(stmt_, &n), SQL_HANDLE_STMT, stmt_, "columns");
  has_columns_ = n > 0;
  col_types_.assign(static_cast<std::size_t>(n), SQL_VARCHAR);
  for (SQLSMALLINT c = 1; c <= n; ++c) {
    SQLSMALLINT type = 0, digits = 0, nullable = 0, name_len = 0;
    SQLULEN size = 0;
    SQLWCHAR name[256];
    // Only the type is kept. A column name longer than the buffer merely gives
    // SQL_SUCCESS_WITH_INFO, which `check` accepts.
    check(SQLDescribeColW(stmt_, static_cast<SQLUSMALLINT>(c), name, 256, &name_len, &type, &size, &digits, &nullable),
          SQL_HANDLE_STMT, stmt_, "describe");
    col_types_[static_cast<std::size_t>(c - 1)] = type;
  }
}

void UnixCursor::execute(const std::string& sql, const std::vector<Value>& params) {
  prepare_run();
  std::vector<ParamBuf> bufs;
  if (!params.empty()) bind(params, bufs);
  WString w = to_wide(sql);
  check(SQLExecDirectW(stmt_, const_cast<SQLWCHAR*>(w.c_str()), static_cast<SQLINTEGER>(w.size())), SQL_HANDLE_STMT,
        stmt_, "execute");
  // Describes the first result only. When a batch begins with a statement that yields just a row
  // count, the caller has to go on with `next_result` to reach the rows.
  describe_columns();
}

// Prepares once and executes once per row. A failing row throws and ends the run, with the earlier
// rows already executed; whether they remain is decided by the connection's transaction. No
// columns are described, so rows cannot be fetched afterwards.
void UnixCursor::execute_many(const std::string& sql, const std::vector<Row>& rows) {
  prepare_run();
  WString w = to_wide(sql);
  check(SQLPrepareW(stmt_, const_cast<SQLWCHAR*>(w.c_str()), static_cast<SQLINTEGER>(w.size())), SQL_HANDLE_STMT,
        stmt_, "prepare");
  for (const auto& row : rows) {
    std::vector<ParamBuf> bufs;
    bind(row, bufs);
    check(SQLExecute(stmt_), SQL_HANDLE_STMT, stmt_, "execute");
    // Errors of later statements in a batch appear only when their results are reached, so every
    // result is walked through before the next row is bound.
    for (;;) {
      SQLRETURN rc = SQLMoreResults(stmt_);
      if (rc == SQL_NO_DATA) break;
      check(rc, SQL_HANDLE_STMT, stmt_, "more results");
    }
    SQLFreeStmt(stmt_, SQL_CLOSE);
  }
}

// Reads a cell of any length in pieces. SQLGetData continues where its last call stopped, so a
// cell can be read through only once per row.
std::string UnixCursor::get_text(SQLUSMALLINT col, bool& is_null) {
  WString out;
  is_null = false;
  std::vector<SQLWCHAR> buf(4096);
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(stmt_, col, SQL_C_WCHAR, buf.data(), static_cast<SQLLEN>(buf.size() * sizeof(SQLWCHAR)),
                              &ind);
    if (rc == SQL_NO_DATA) break;
    check(rc, SQL_HANDLE_STMT, stmt_, "fetch");
    if (ind == SQL_NULL_DATA) {
      is_null = true;
      return {};
    }
    // One unit of each piece is the terminator. A cell of 5000 units comes as 4095 and then 905:
    // the first call reports the whole length, more than fits, and the second reports what was
    // left.
    std::size_t cap = buf.size() - 1;
    std::size_t got = (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) / sizeof(SQLWCHAR) > cap)
                          ? cap
                          : static_cast<std::size_t>(ind) / sizeof(SQLWCHAR);
    out.append(buf.data(), got);  // converted whole, so no surrogate pair is split
    // SQL_SUCCESS marks the last piece; SQL_SUCCESS_WITH_INFO means the text was cut and another
    // call is needed.
    if (rc == SQL_SUCCESS) break;
  }
  return from_wide(out.data(), out.size());
}

std::optional<Bytes> UnixCursor::get_binary(SQLUSMALLINT col) {
  Bytes out;
  std::vector<std::uint8_t> buf(8192);
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(stmt_, col, SQL_C_BINARY, buf.data(), static_cast<SQLLEN>(buf.size()), &ind);
    if (rc == SQL_NO_DATA) break;
    check(rc, SQL_HANDLE_STMT, stmt_, "fetch");
    if (ind == SQL_NULL_DATA) return std::nullopt;
    // Binary data has no terminator, so the full buffer counts: 20000 bytes arrive as 8192, 8192
    // and 3616.
    std::size_t got = (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) > buf.size())
                          ? buf.size()
                          : static_cast<std::size_t>(ind);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
    if (rc == SQL_SUCCESS) break;
  }
  return out;
}

Value UnixCursor::get_column(SQLUSMALLINT col) {
  SQLSMALLINT type = col_types_[col - 1u];
  // A registered converter goes before the built-in handling of its type. It receives the raw
  // bytes, or Null for a NULL cell, and so must deal with both.
  if (const OutputConverter* conv = conn_.converter(type)) {
    auto raw = get_binary(col);
    return (*conv)(raw ? Value(*raw) : Value(Null{}));
  }
  SQLLEN ind = 0;
  switch (type) {
    case SQL_BIT: {
      unsigned char b = 0;
      check(SQLGetData(stmt_, col, SQL_C_BIT, &b, 1, &ind), SQL_HANDLE_STMT, stmt_, "fetch");
      if (ind == SQL_NULL_DATA) return Null{};
      return b != 0;
    }
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    // All integer widths are read as 64-bit, and the driver widens the smaller ones.
    case SQL_BIGINT: {
      std::int64_t v = 0;
      check(SQLGetData(stmt_, col, SQL_C_SBIGINT, &v, sizeof v, &ind), SQL_HANDLE_STMT, stmt_, "fetch");
      if (ind == SQL_NULL_DATA) return Null{};
      return v;
    }
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: {
      double v = 0;
      check(SQLGetData(stmt_, col, SQL_C_DOUBLE, &v, sizeof v, &ind), SQL_HANDLE_STMT, stmt_, "fetch");
      if (ind == SQL_NULL_DATA) return Null{};
      return v;
    }
    case SQL_DECIMAL:
    case SQL_NUMERIC: {
      // Read as characters to keep the exact digits, where a double would round longer ones.
      char buf[128];
      check(SQLGetData(stmt_, col, SQL_C_CHAR, buf, sizeof buf, &ind), SQL_HANDLE_STMT, stmt_, "fetch");
      if (ind == SQL_NULL_DATA) return Null{};
      std::string text(buf);
      // Some drivers write ".50" and "-.01".
      if (!text.empty() && text[0] == '.') text.insert(0, "0");
      else if (text.size() > 1 && text[0] == '-' && text[1] == '.') text.insert(1, "0");
      return Decimal{text};
    }
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
    case -151: {  // SQL Server's user-defined types (geography, hierarchyid ...) as their bytes
      auto b = get_binary(col);
      if (!b) return Null{};
      return *b;
    }
    case SQL_TYPE_DATE: {
      SQL_DATE_STRUCT d{};
      check(SQLGetData(stmt_, col, SQL_C_TYPE_DATE, &d, sizeof d, &ind), SQL_HANDLE_STMT, stmt_, "fetch");
      if (ind == SQL_NULL_DATA) return Null{};
      return Date{d.year, d.month, d.day};
    }
    case SQL_TYPE_TIMESTAMP: {
      SQL_TIMESTAMP_STRUCT t{};
      check(SQLGetData(stmt_, col, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &ind), SQL_HANDLE_STMT, stmt_, "fetch");
      if (ind == SQL_NULL_DATA) return Null{};
      // Billionths are cut to microseconds: a fraction of 123456700 becomes 123456.
      return Timestamp{t.year, t.month, t.day, t.hour, t.minute, t.second, static_cast<int>(t.fraction / 1000), std::nullopt};
    }
    case SQL_TYPE_TIME:
    // Read as text, since the standard time struct would lose the fraction.
    case -154: {  // SQL Server's time with fractional seconds
      bool null = false;
      std::string s = get_text(col, null);
      if (null) return Null{};
      return parse_time_text(s);
    }
    // A type without a case above is returned as the driver's text for it.
    default: {
      bool null = false;
      std::string s = get_text(col, null);
      if (null) return Null{};
      return s;
    }
  }
}

std::optional<Row> UnixCursor::fetch_one() {
  require_open();
  if (!has_columns_) throw OdbcError("[24000] No results. Previous SQL was not a query. (0)", "24000", 0);
  SQLRETURN rc = SQLFetch(stmt_);
  if (rc == SQL_NO_DATA) return std::nullopt;
  check(rc, SQL_HANDLE_STMT, stmt_, "fetch");
  Row row;
  row.reserve(col_types_.size());
  // Columns are read from left to right, because many drivers allow SQLGetData only in ascending
  // column order.
  for (std::size_t c = 1; c <= col_types_.size(); ++c) row.push_back(get_column(static_cast<SQLUSMALLINT>(c)));
  return row;
}

// Returns fewer than `n` rows only at the end of the result. With `n` 0 nothing is fetched, and
// the checks in `fetch_one` do not run.
std::vector<Row> UnixCursor::fetch_many(std::size_t n) {
  std::vector<Row> out;
  while (out.size() < n) {
    auto r = fetch_one();
    if (!r) break;
    out.push_back(std::move(*r));
  }
  return out;
}

std::vector<Row> UnixCursor::fetch_all() {
  std::vector<Row> out;
  while (auto r = fetch_one()) out.push_back(std::move(*r));
  return out;
}

bool UnixCursor::next_result() {
  require_open();
  SQLRETURN rc = SQLMoreResults(stmt_);
  if (rc == SQL_NO_DATA) {
    // After the last result a fetch fails with state 24000 instead of reading from a finished
    // statement.
    has_columns_ = false;
    return false;
  }
  check(rc, SQL_HANDLE_STMT, stmt_, "more results");
  describe_columns();
  // True means another result exists, not that it has rows or even columns; a plain row count also
  // counts as one.
  return true;
}

class UnixDriver : public Driver {
 public:
  UnixDriver() {
    // Pooling is a setting of the whole process and has to be made before the environment is
    // allocated.
    SQLSetEnvAttr(SQL_NULL_HENV, SQL_ATTR_CONNECTION_POOLING, reinterpret_cast<SQLPOINTER>(SQL_CP_OFF),
                  SQL_IS_UINTEGER);
    if (!ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_))) {
      // The constructor does not throw; `unix_odbc` asks `usable` and reports the failure.
      env_ = nullptr;
      return;
    }
    // The version must be declared before a connection handle can be allocated from this
    // environment.
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  }
  ~UnixDriver() override {
    if (env_) SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  bool usable() const { return env_ != nullptr; }

  std::vector<std::string> drivers() override {
    std::vector<std::string> out;
    // The position in the driver list is kept in the shared environment handle, so two listings at
    // the same time would take entries from each other.
    std::lock_guard<std::mutex> lock(list_mutex_);
    SQLUSMALLINT dir = SQL_FETCH_FIRST;
    // The limit ends the loop even if a driver manager never reports the end of its list.
    for (int guard = 0; guard < 1000; ++guard) {
      SQLWCHAR name[512];
      SQLWCHAR attrs[2048];
      SQLSMALLINT name_len = 0, attrs_len = 0;
      SQLRETURN rc = SQLDriversW(env_, dir, name, 512, &name_len, attrs, 2048, &attrs_len);
      if (rc == SQL_NO_DATA) break;
      check(rc, SQL_HANDLE_ENV, env_, "drivers");
      out.push_back(from_wide(name, static_cast<std::size_t>(std::max<SQLSMALLINT>(0, std::min<SQLSMALLINT>(name_len, 511)))));
      dir = SQL_FETCH_NEXT;
    }
    return out;
  }

  std::unique_ptr<Connection> connect(const std::string& connection_string, int login_timeout_seconds) override {
    SQLHDBC dbc = nullptr;
    check(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc), SQL_HANDLE_ENV, env_, "connect");
    // A negative time-out becomes 0, which ODBC takes as waiting without limit. The same value
    // also bounds later requests on the connection, not just the login.
    SQLULEN t = static_cast<SQLULEN>(std::max(0, login_timeout_seconds));
    SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(t), SQL_IS_UINTEGER);
    SQLSetConnectAttrW(dbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(t), SQL_IS_UINTEGER);
    WString w = to_wide(connection_string);
    SQLWCHAR out[1024];
    SQLSMALLINT out_len = 0;
    SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, const_cast<SQLWCHAR*>(w.c_str()), static_cast<SQLSMALLINT>(w.size()),
                                     out, 1024, &out_len, SQL_DRIVER_NOPROMPT);
    std::memset(out, 0, sizeof out);  // the completed string may hold the password
    if (!ok(rc)) {
      try {
        // The diagnostics belong to the handle, so they are read before it is freed, and the
        // handle is freed before the error goes on to the caller.
        throw_diag(SQL_HANDLE_DBC, dbc, "connect");
      } catch (...) {
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        throw;
      }
    }
    // From here the object owns the handle: if `set_autocommit` throws, its destructor disconnects
    // and frees it.
    auto conn = std::make_unique<UnixConnection>(dbc);
    // The connection starts with autocommit off, as callers expect.
    conn->set_autocommit(false);
    return conn;
  }

 private:
  SQLHENV env_ = nullptr;
  std::mutex list_mutex_;
};

}  // namespace

// The prefixes keep values of different kinds apart that would otherwise print alike: the decimal
// 1.5 gives "dec:1.5" and the text gives "'1.5'". Quotes inside a string are not escaped, so the
// result is for reading, not for use as SQL.
std::string describe(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Null>) {
          return "NULL";
        } else if constexpr (std::is_same_v<X, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<X, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<X, double>) {
          return core::python_float_str(x);
        } else if constexpr (std::is_same_v<X, Decimal>) {
          return "dec:" + x.text;
        } else if constexpr (std::is_same_v<X, std::string>) {
          return "'" + x + "'";
        } else if constexpr (std::is_same_v<X, Bytes>) {
          std::string s = "0x";
          static const char* hex = "0123456789abcdef";
          for (auto b : x) {
            // High half first: the bytes 10 and 255 give "0x0aff".
            s += hex[b >> 4];
            s += hex[b & 15];
          }
          return s;
        } else if constexpr (std::is_same_v<X, Date>) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "date:%04d-%02d-%02d", x.year, x.month, x.day);
          return buf;
        } else if constexpr (std::is_same_v<X, TimeOfDay>) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "time:%02d:%02d:%02d.%06d", x.hour, x.minute, x.second, x.microsecond);
          return buf;
        } else {
          return "ts:" + timestamp_text(x);
        }
      },
      v);
}

Driver& unix_odbc() {
  // Made on the first call, and only once even if threads race. If the environment could not be
  // allocated, every later call throws as well, since there is no second attempt.
  static UnixDriver* driver = new UnixDriver();  // lives for the process
  if (!driver->usable()) throw core::RuntimeFailure("ODBC environment could not be allocated");
  return *driver;
}

namespace {
std::atomic<Driver*> g_default_driver{nullptr};
}  // namespace

Driver& default_driver() {
  // The ODBC environment is not created as long as a replacement driver is set.
  if (Driver* d = g_default_driver.load()) return *d;
  return unix_odbc();
}

// Takes no ownership: the driver must live for as long as it is set or in use. A null pointer
// brings back the built-in driver.
void set_default_driver(Driver* driver) { g_default_driver.store(driver); }

}  // namespace quorvane::db_engines::odbc
