// MySQL client sessions (MariaDB Connector/C).
//
// The one place that talks to the MySQL client library: a session is opened
// from a server's credentials record (utf8mb4, always TCP, a connect
// time-out, autocommit on or off), runs plain statements, answers whole
// results as text, and prepares statements. A prepared statement reads its
// rows in the binary protocol without buffering the result on the client
// (each fetch takes the next row from the server), every cell made into a
// `CrossValue` by its field type; and it inserts a chunk of rows as one
// array-bound execution (MariaDB's bulk mode), or row by row on a server
// without it. Every failure is a MysqlError with the library's message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_engines/base.hpp"
#include "db_engines/cross_values.hpp"
#include "db_engines/mysql.hpp"

struct st_mysql;
struct st_mysql_stmt;

namespace quorvane::db_engines {

struct MysqlOpenOptions {
  std::optional<std::string> database;  // default database; none selects none
  unsigned int connect_timeout = 30;    // seconds
  unsigned int read_timeout = 0;        // seconds a read may wait; 0: the library's default
  bool autocommit = false;
};

// One result column of a prepared statement.
struct MysqlField {
  std::string name;
  int type = 0;              // enum_field_types
  unsigned int flags = 0;    // UNSIGNED_FLAG, BINARY_FLAG ...
  unsigned int charset = 0;  // 63 for binary data
  unsigned long length = 0;  // declared display length (BIT(1): 1)
};

using MysqlTextRow = std::vector<std::optional<std::string>>;

class MysqlStatement;

// Rows as parameter texts, column by column (nullopt for NULL), ready for
// MysqlStatement::insert_batch. Made without a connection, so that the next
// rows can be made ready while earlier ones are being written.
struct MysqlRowBatch {
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::vector<std::vector<std::optional<std::string>>> cells;  // [column][row]
  std::vector<bool> binary_column;                             // a column holding bytes

  // Throws core::InvalidValueError for rows of differing lengths.
  static MysqlRowBatch of(const std::vector<std::vector<CrossValue>>& rows);
};

class MysqlSession {
 public:
  // ---- Constructors ----

  // Port from the record (3306 when empty or 0), user "root" when empty.
  // Throws MysqlError; core::InvalidValueError for a port out of range.
  static MysqlSession open(const ServerCredentials& creds, const MysqlOpenOptions& options = {});
  MysqlSession(MysqlSession&&) noexcept;
  MysqlSession& operator=(MysqlSession&&) noexcept;
  MysqlSession(const MysqlSession&) = delete;
  MysqlSession& operator=(const MysqlSession&) = delete;
  ~MysqlSession();

  // ---- Functions ----

  // Runs one statement and drops any result.
  void exec(std::string_view sql);
  // Runs one statement and answers its whole result, cells as text.
  std::vector<MysqlTextRow> query(std::string_view sql);
  // Prepares one statement ("?" markers).
  MysqlStatement prepare(std::string_view sql);
  void commit();
  void rollback();

  // A session that reads a database for a copy: times in UTC, a long
  // write time-out (the server waits while the reader writes elsewhere),
  // and one consistent read-only snapshot for everything it reads.
  void begin_snapshot_source();
  // A session that writes a copy: STRICT_ALL_TABLES (a value the column
  // cannot hold fails) and NO_AUTO_VALUE_ON_ZERO (a 0 id stays 0) added to
  // the session's sql_mode, times in UTC.
  void prepare_copy_target();
  // True when the server compares table names without letter case.
  bool table_names_ignore_case();
  // The server's max_allowed_packet (read once).
  std::size_t packet_limit();
  // True when the server takes array-bound executions (MariaDB 10.2+);
  // `force_per_row` makes inserts go row by row regardless.
  bool supports_bulk() const;
  void force_per_row(bool on) { force_per_row_ = on; }

  // ---- Getters ----

  st_mysql* native() const noexcept { return m_; }

 private:
  explicit MysqlSession(st_mysql* m) : m_(m) {}
  friend class MysqlStatement;
  st_mysql* m_ = nullptr;
  bool force_per_row_ = false;
  std::size_t packet_limit_ = 0;
};

// A prepared statement of one session (which must outlive it).
class MysqlStatement {
 public:
  MysqlStatement(MysqlStatement&&) noexcept;
  MysqlStatement& operator=(MysqlStatement&&) noexcept;
  MysqlStatement(const MysqlStatement&) = delete;
  MysqlStatement& operator=(const MysqlStatement&) = delete;
  ~MysqlStatement();

  // Executes with text parameters (NULL for none) and leaves the result
  // on the server for fetch().
  void execute(const std::vector<std::optional<std::string>>& params = {});
  const std::vector<MysqlField>& fields() const { return fields_; }
  // The next row, or nullopt at the end. TINYINT..BIGINT and YEAR as
  // integers (an UNSIGNED BIGINT above the signed range as a decimal),
  // FLOAT as the double of its shortest text, DOUBLE exact, DECIMAL as
  // decimal text, DATE, DATETIME and TIMESTAMP as dates and timestamps,
  // TIME as a duration, BIT(1) as a truth value and longer BITs as bytes,
  // binary strings and BLOBs as bytes, every other column as text.
  std::optional<std::vector<CrossValue>> fetch();
  // Up to `max_rows` further rows (fewer only at the end).
  std::vector<std::vector<CrossValue>> fetch_chunk(std::size_t max_rows);
  // Ends reading the result (the rest is drained from the server).
  void close_result();

  // Executes the statement once for all `rows` (each a row of parameter
  // values, already in a kind MySQL takes), array-bound when the server
  // can (split into several executions only where the rows exceed the
  // server's packet limit); any warning an execution leaves fails it with
  // the first warning's text. Answers the rows the server reports written.
  std::int64_t insert_rows(const std::vector<std::vector<CrossValue>>& rows);
  // The same for rows already made parameter texts.
  std::int64_t insert_batch(const MysqlRowBatch& batch);

 private:
  friend class MysqlSession;
  MysqlStatement(MysqlSession* session, st_mysql_stmt* stmt);
  void bind_results();
  MysqlSession* session_ = nullptr;
  st_mysql_stmt* stmt_ = nullptr;
  std::vector<MysqlField> fields_;
  struct ResultBuffers;
  std::unique_ptr<ResultBuffers> buffers_;
  bool result_open_ = false;
};

// The port of a server record: 3306 when empty or 0; InvalidValueError
// outside 0-65535.
unsigned int mysql_port_number(const std::string& port_text);

// A parameter's text as MySQL takes it (decimal digits, shortest exact
// double, "YYYY-MM-DD HH:MM:SS.ffffff" ...); nullopt for NULL. `binary`
// is set for bytes.
std::optional<std::string> mysql_param_text(const CrossValue& value, bool& binary);

}  // namespace quorvane::db_engines
