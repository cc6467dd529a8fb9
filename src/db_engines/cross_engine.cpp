// Cross-engine migration: readers, writers and the table copy they share.
#include "db_engines/cross_engine.hpp"

#include <libpq-fe.h>
#include <mysql.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/cross_catalogue.hpp"
#include "db_engines/cross_pg_text.hpp"
#include "db_engines/cross_types.hpp"
#include "db_engines/cross_values.hpp"
#include "db_engines/mysql_session.hpp"

namespace quorvane::db_engines {

namespace {

using Chunk = std::vector<std::vector<CrossValue>>;
using TypeMap = std::function<std::string(const CrossColumn&)>;

// The first `n` characters of a UTF-8 text.
std::string utf8_prefix(const std::string& text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

// The socket of a PostgreSQL or MySQL connection, held by the copy's guard.
CopyStopGuard::Hold hold_socket(CopyStopGuard& guard, const appdb::PgConnection& conn) {
  return guard.hold(conn.native() ? PQsocket(conn.native()) : -1);
}
CopyStopGuard::Hold hold_socket(CopyStopGuard& guard, const MysqlSession& session) {
  return guard.hold(session.native() ? static_cast<int>(mysql_get_socket(session.native())) : -1);
}
// The statement of a SQL Server connection: the driver has no socket to
// give, so the cut cancels the call that waits on the statement.
CopyStopGuard::Hold hold_statement(CopyStopGuard& guard, odbc::Cursor& cursor) {
  return guard.hold(std::function<void()>([&cursor] { cursor.cancel(); }));
}

// A PostgreSQL connection of the copy: its wait for the server ends with
// the copy's stop.
appdb::PgConnection guarded_pg_connect(const ServerCredentials& creds, const std::string& database,
                                       CopyStopGuard& guard) {
  return cross_pg_connect(creds, database, [&guard] { return guard.stopped(); });
}

// ---- Reader and writer seams --------------------------------------------------

class TableReader {
 public:
  virtual ~TableReader() = default;
  virtual std::vector<CrossTable> tables() = 0;
  virtual std::vector<CrossColumn> columns(const CrossTable& table) = 0;
  // Starts reading every row of `table`, the columns in this order.
  virtual void open_rows(const CrossTable& table, std::size_t index, const std::vector<CrossColumn>& columns) = 0;
  // Up to kCrossChunkSize rows; none at the end.
  virtual Chunk next_chunk() = 0;
  virtual void close_rows() = 0;
  virtual std::int64_t count(const CrossTable& table) = 0;
};

// A chunk made ready for its target by the work that needs no connection
// (normalising the values, encoding them as the target takes them).
struct PreparedChunk {
  std::string copy_text;           // PostgreSQL targets: the chunk as COPY text
  MysqlRowBatch mysql_rows;        // MySQL targets: parameter texts
  std::vector<odbc::Row> params;   // SQL Server targets: bound parameters
};

class TableWriter {
 public:
  virtual ~TableWriter() = default;
  // The target table a source table lands in, as the target names it.
  virtual std::string target_of(const CrossTable& table) const = 0;
  // Its schema where the target has schemas, else "".
  virtual std::string target_schema(const CrossTable& table) const = 0;
  virtual bool ignores_case() = 0;
  // Drops and creates the target table, committed.
  virtual void create(const CrossTable& table, const std::vector<CrossColumn>& columns) = 0;
  // Makes a chunk ready for write_chunk. Uses no connection and no state
  // of the writer, so it may run on another thread while a chunk is being
  // written.
  virtual PreparedChunk prepare(const Chunk& rows) const = 0;
  // Writes one chunk as one batch and commits it; a refused chunk is
  // rolled back and its error thrown.
  virtual void write_chunk(const PreparedChunk& chunk) = 0;

  // A target that loads one table on several connections at once: lanes()
  // of them, numbered from 0. With one lane only write_chunk is used.
  virtual std::size_t lanes() const { return 1; }
  // Makes lane `lane` ready (once; lane 0 is the writer's own connection).
  // False when its connection cannot be had: the copy goes on without it.
  virtual bool open_lane(std::size_t lane) { return lane == 0; }
  // Writes one chunk on a lane and leaves its transaction open for
  // end_chunk; a refused chunk is rolled back and its error thrown.
  virtual void stage_chunk(std::size_t, const PreparedChunk&) {}
  // Commits the lane's staged chunk, or rolls it back.
  virtual void end_chunk(std::size_t, bool) {}
  virtual void end_table() = 0;
  virtual std::int64_t count() = 0;
};

// Reads and prepares the chunks of one table on a thread of its own, so that
// reading the source overlaps writing the target. The thread keeps at most
// one prepared chunk waiting besides the one it is reading, so memory stays
// a few chunks whatever the table's size. A reader's error is thrown by
// next() after the chunks read before it.
class ChunkPipeline {
 public:
  ChunkPipeline(TableReader& reader, const TableWriter& writer)
      : thread_([this, &reader, &writer] { run(reader, writer); }) {}
  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;
  // Stops the thread after the chunk it is reading (a writer that failed
  // leaves the rest unread).
  ~ChunkPipeline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // The next prepared chunk; nullopt once the table is read.
  std::optional<PreparedChunk> next() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !ready_.empty() || done_; });
    if (!ready_.empty()) {
      PreparedChunk chunk = std::move(ready_.front());
      ready_.pop_front();
      changed_.notify_all();
      return chunk;
    }
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kWaiting = 1;

  void run(TableReader& reader, const TableWriter& writer) {
    std::exception_ptr error;
    try {
      for (;;) {
        std::optional<PreparedChunk> prepared;
        {
          const Chunk chunk = reader.next_chunk();
          if (chunk.empty()) break;
          prepared.emplace(writer.prepare(chunk));
        }
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || ready_.size() < kWaiting; });
        if (stop_) break;
        ready_.push_back(std::move(*prepared));
        changed_.notify_all();
      }
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = error;
      done_ = true;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<PreparedChunk> ready_;
  bool done_ = false;
  bool stop_ = false;
  std::exception_ptr error_;
  std::thread thread_;  // last: starts once everything above is made
};

// Copies the rows of one table into a target of several lanes. One thread
// reads the source in order and hands the chunks on with at most one
// waiting; a lane takes a chunk only while every lane before it is busy (a
// small table never opens a second connection), prepares it and writes it in
// a transaction of its own, but commits only once every earlier chunk has
// committed. The target therefore holds, whatever fails, exactly the chunks
// before the first failing one, as one connection writing them in turn
// would leave it, and the error raised is that chunk's (a source error
// counts as coming after the chunks read before it). After its last chunk
// the reader closes the rows and counts the source while the lanes finish.
class LaneCopy {
 public:
  LaneCopy(TableReader& reader, const CrossTable& table, TableWriter& writer, CopyStopGuard& guard)
      : reader_(reader), table_(table), writer_(writer), guard_(guard),
        lanes_(std::max<std::size_t>(1, writer.lanes())) {}
  LaneCopy(const LaneCopy&) = delete;
  LaneCopy& operator=(const LaneCopy&) = delete;

  // Copies every row; answers the source's row count.
  std::int64_t run() {
    std::vector<std::thread> threads;
    try {
      threads.emplace_back([this] { read(); });
      for (std::size_t k = 0; k < lanes_.size(); ++k) threads.emplace_back([this, k] { load(k); });
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (threads.empty()) read_all_ = true;  // no reader: the lanes end at once
      }
      fail(0, std::current_exception());
    }
    for (auto& t : threads) t.join();
    if (failure_) std::rethrow_exception(failure_);
    return source_count_;
  }

 private:
  enum class Lane { idle, busy, closed };

  // Records a failure of the chunk `seq`; the earliest one is the run's.
  void fail(std::size_t seq, std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_ || seq < failed_seq_) {
      failure_ = std::move(error);
      failed_seq_ = seq;
    }
    changed_.notify_all();
  }

  void read() {
    std::size_t seq = 0;
    try {
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (failure_) break;  // nothing after a failed chunk is written
        }
        // A stop counts as the failure of the next chunk.
        guard_.throw_if_stopped();
        Chunk chunk = reader_.next_chunk();
        if (chunk.empty()) {
          reader_.close_rows();
          source_count_ = reader_.count(table_);
          break;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return failure_ || waiting_.empty(); });
        if (failure_) break;
        waiting_.emplace_back(seq++, std::move(chunk));
        changed_.notify_all();
      }
    } catch (...) {
      fail(seq, std::current_exception());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    read_all_ = true;
    changed_.notify_all();
  }

  // True when lane `k` may take the waiting chunk: every lane before it is
  // busy or closed.
  bool may_take(std::size_t k) const {
    for (std::size_t j = 0; j < k; ++j) {
      if (lanes_[j] == Lane::idle) return false;
    }
    return true;
  }

  void load(std::size_t k) {
    bool opened = false;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return (read_all_ && waiting_.empty()) || (!waiting_.empty() && may_take(k)); });
      if (waiting_.empty()) break;
      if (!opened) {
        lock.unlock();
        std::exception_ptr error;
        try {
          opened = writer_.open_lane(k);
        } catch (...) {
          error = std::current_exception();
        }
        lock.lock();
        if (error) {
          const std::size_t seq = waiting_seq();
          lock.unlock();
          fail(seq, error);
          lock.lock();
        }
        if (!opened) break;
        continue;  // another lane may have taken the chunk meanwhile
      }
      auto [seq, chunk] = std::move(waiting_.front());
      waiting_.pop_front();
      lanes_[k] = Lane::busy;
      changed_.notify_all();
      if (failure_ && failed_seq_ < seq) {
        lanes_[k] = Lane::idle;  // after a failed chunk: never written
        continue;
      }
      lock.unlock();
      std::exception_ptr error;
      bool staged = false;
      try {
        const PreparedChunk prepared = writer_.prepare(chunk);
        Chunk().swap(chunk);
        writer_.stage_chunk(k, prepared);
        staged = true;
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      if (staged) {
        changed_.wait(lock, [&] { return committed_ == seq || (failure_ && failed_seq_ < seq); });
        const bool commit = committed_ == seq;
        lock.unlock();
        try {
          writer_.end_chunk(k, commit);
        } catch (...) {
          if (commit) error = std::current_exception();
        }
        lock.lock();
        if (commit && !error) committed_ = seq + 1;
      }
      if (error) {
        lock.unlock();
        fail(seq, error);
        lock.lock();
      }
      lanes_[k] = Lane::idle;
      changed_.notify_all();
    }
    lanes_[k] = Lane::closed;
    changed_.notify_all();
  }

  // The number of the chunk a lane would take next.
  std::size_t waiting_seq() const { return waiting_.empty() ? committed_ : waiting_.front().first; }

  TableReader& reader_;
  const CrossTable& table_;
  TableWriter& writer_;
  CopyStopGuard& guard_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::size_t, Chunk>> waiting_;  // at most one
  std::vector<Lane> lanes_;
  bool read_all_ = false;
  std::size_t committed_ = 0;  // chunks committed, in order
  std::exception_ptr failure_;
  std::size_t failed_seq_ = 0;
  std::int64_t source_count_ = 0;
};

struct PairTexts {
  std::string label;
  std::string empty_source;
};

RowCounts copy_tables_guarded(TableReader& reader, const std::function<std::unique_ptr<TableWriter>()>& open_writer,
                              const PairTexts& texts, const ProgressCallback& progress, CopyStopGuard& guard) {
  guard.throw_if_stopped();
  const std::vector<CrossTable> tables = reader.tables();
  if (tables.empty()) throw core::RuntimeFailure(texts.empty_source);
  std::unique_ptr<TableWriter> writer = open_writer();
  std::vector<CrossTarget> targets;
  targets.reserve(tables.size());
  for (const auto& t : tables) {
    targets.push_back({cross_table_key(t.schema, t.name), writer->target_of(t), writer->target_schema(t)});
  }
  check_distinct_targets(targets, writer->ignores_case());

  const std::size_t total = std::max<std::size_t>(1, tables.size());
  RowCounts counts;
  bool data_told = false;  // the last table's data in and checked
  for (std::size_t i = 1; i <= tables.size(); ++i) {
    const CrossTable& table = tables[i - 1];
    const std::string& key = targets[i - 1].key;
    guard.throw_if_stopped();
    if (progress) {
      progress(static_cast<double>(i - 1) * 100.0 / static_cast<double>(total),
               cross_table_start_message(texts.label, key, i, total));
    }
    const std::vector<CrossColumn> columns = reader.columns(table);
    if (columns.empty()) continue;
    writer->create(table, columns);
    reader.open_rows(table, i, columns);
    // The last table's rows committed are the copy's data in, told before
    // its row check (which counts the target, a while on a large table).
    const bool last = i == tables.size();
    std::int64_t src = 0;
    if (writer->lanes() > 1) {
      src = LaneCopy(reader, table, *writer, guard).run();
      writer->end_table();
      if (last) guard.note_data_in();
    } else {
      {
        ChunkPipeline chunks(reader, *writer);
        while (std::optional<PreparedChunk> chunk = chunks.next()) {
          guard.throw_if_stopped();
          writer->write_chunk(*chunk);
        }
      }
      reader.close_rows();
      writer->end_table();
      if (last) guard.note_data_in();
      src = reader.count(table);
    }
    const std::int64_t tgt = writer->count();
    counts.push_back({key, {src, tgt}});
    verify_counts(key, src, tgt);
    if (last) {
      data_told = true;
      guard.note_checked();
    }
    // A table is in only once it is checked: a stop until then, in the
    // last table too, ends the copy (a run that took its last look as the
    // data came in answers a later stop as too late).
    guard.throw_if_stopped();
    if (progress) {
      progress(static_cast<double>(i) * 100.0 / static_cast<double>(total),
               cross_table_done_message(texts.label, key, tgt));
    }
  }
  // A last table without columns copies nothing: the data were in with the
  // table before it.
  if (!data_told) {
    guard.note_data_in();
    guard.note_checked();
  }
  return counts;
}

// The copy under its guard: a call that a stop cut short (its connection
// shut by the guard, its wait given up) ends the copy as stopped, whatever
// the library made of it.
RowCounts copy_tables(TableReader& reader, const std::function<std::unique_ptr<TableWriter>()>& open_writer,
                      const PairTexts& texts, const ProgressCallback& progress, CopyStopGuard& guard) {
  try {
    return copy_tables_guarded(reader, open_writer, texts, progress, guard);
  } catch (const CrossCopyStopped&) {
    throw;
  } catch (...) {
    if (guard.stopped()) throw CrossCopyStopped();
    throw;
  }
}

// ---- PostgreSQL ------------------------------------------------------------------

// Reads one snapshot (REPEATABLE READ READ ONLY) in UTC with exact doubles;
// rows through a NO SCROLL cursor fetched 2000 at a time.
class PgReader : public TableReader {
 public:
  PgReader(const ServerCredentials& creds, const std::string& database, std::string cursor_prefix,
           CopyStopGuard& guard)
      : conn_(guarded_pg_connect(creds, database, guard)), hold_(hold_socket(guard, conn_)),
        prefix_(std::move(cursor_prefix)) {
    conn_.exec("SET TimeZone = 'UTC'");
    conn_.exec("SET DateStyle = 'ISO, YMD'");
    conn_.exec("SET IntervalStyle = 'postgres'");
    conn_.exec("SET extra_float_digits = 3");
    conn_.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  }
  std::vector<CrossTable> tables() override { return list_pg_tables(conn_); }
  std::vector<CrossColumn> columns(const CrossTable& t) override { return pg_table_columns(conn_, t.schema, t.name); }
  void open_rows(const CrossTable& t, std::size_t index, const std::vector<CrossColumn>& columns) override {
    std::vector<std::string> cols;
    for (const auto& c : columns) {
      std::string q = conn_.quote_identifier(c.name);
      // money is read as its exact numeric, not in the server's currency form
      if (core::ascii_lower(c.data_type) == "money") q += "::numeric AS " + conn_.quote_identifier(c.name);
      cols.push_back(std::move(q));
    }
    cursor_ = conn_.quote_identifier(utf8_prefix(prefix_ + std::to_string(index) + "_" + t.name, 60));
    // ONLY: an inheritance parent gives its own rows, its children are
    // tables of their own in the list.
    conn_.exec("DECLARE " + cursor_ + " NO SCROLL CURSOR FOR SELECT " + core::join(cols, ", ") + " FROM ONLY " +
               conn_.quote_identifier(t.schema) + "." + conn_.quote_identifier(t.name));
  }
  Chunk next_chunk() override {
    appdb::PgResult r = conn_.exec("FETCH " + std::to_string(kCrossChunkSize) + " FROM " + cursor_);
    const auto& types = r.column_types();
    Chunk chunk;
    chunk.reserve(r.rows());
    for (auto& cells : r.cells()) {
      std::vector<CrossValue> row;
      row.reserve(cells.size());
      for (std::size_t c = 0; c < cells.size(); ++c) {
        if (!cells[c]) {
          row.emplace_back(CrossNull{});
        } else {
          row.push_back(pg_text_value(types[c], *cells[c]));
        }
      }
      chunk.push_back(std::move(row));
    }
    return chunk;
  }
  void close_rows() override { conn_.exec("CLOSE " + cursor_); }
  std::int64_t count(const CrossTable& t) override { return count_pg_rows(conn_, t.schema, t.name); }

 private:
  appdb::PgConnection conn_;
  CopyStopGuard::Hold hold_;  // after conn_: let go before it closes
  std::string prefix_;
  std::string cursor_;
};

// Writes each chunk as one COPY FROM STDIN inside its own transaction.
class PgWriter : public TableWriter {
 public:
  // `schema_of` gives the target schema of a source table.
  PgWriter(const ServerCredentials& creds, const std::string& database,
           std::function<std::string(const CrossTable&)> schema_of, TypeMap type_of, CopyStopGuard& guard)
      : creds_(creds), database_(database), guard_(guard), conn_(open_session(creds, database, guard)),
        hold_(hold_socket(guard, conn_)), schema_of_(std::move(schema_of)), type_of_(std::move(type_of)),
        extra_(kLanes - 1) {}
  std::string target_of(const CrossTable& t) const override { return schema_of_(t) + "." + t.name; }
  std::string target_schema(const CrossTable& t) const override { return schema_of_(t); }
  bool ignores_case() override { return false; }
  void create(const CrossTable& t, const std::vector<CrossColumn>& columns) override {
    const std::string schema = schema_of_(t);
    table_ = conn_.quote_identifier(schema) + "." + conn_.quote_identifier(t.name);
    std::vector<std::string> defs;
    std::vector<std::string> names;
    for (const auto& c : columns) {
      defs.push_back(conn_.quote_identifier(c.name) + " " + type_of_(c) + " " + (c.nullable ? "NULL" : "NOT NULL"));
      names.push_back(conn_.quote_identifier(c.name));
    }
    copy_sql_ = "COPY " + table_ + " (" + core::join(names, ", ") + ") FROM STDIN";
    transaction([&] {
      if (schema != "public") conn_.exec("CREATE SCHEMA IF NOT EXISTS " + conn_.quote_identifier(schema));
    });
    transaction([&] {
      conn_.exec("DROP TABLE IF EXISTS " + table_ + " CASCADE");
      conn_.exec("CREATE TABLE " + table_ + " (" + core::join(defs, ", ") + ")");
    });
  }
  PreparedChunk prepare(const Chunk& rows) const override {
    PreparedChunk out;
    std::string& data = out.copy_text;
    for (const auto& row : rows) {
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c) data.push_back('\t');
        // Only a UUID takes another form; every other value is written as
        // it is, without a copy of it.
        if (std::holds_alternative<CrossUuid>(row[c].kind)) {
          append_pg_copy_field(data, normalize_for_pg(row[c]));
        } else {
          append_pg_copy_field(data, row[c]);
        }
      }
      data.push_back('\n');
    }
    return out;
  }
  void write_chunk(const PreparedChunk& chunk) override {
    transaction([&] { conn_.copy_in(copy_sql_, chunk.copy_text); });
  }
  std::size_t lanes() const override { return kLanes; }
  // Lanes past the first are connections opened when a table first needs
  // them; a server that refuses one (its connection limit) leaves the run to
  // the lanes it has.
  bool open_lane(std::size_t lane) override {
    if (lane == 0) return true;
    Lane& l = extra_[lane - 1];
    if (l.conn || l.refused) return !l.refused;
    try {
      l.conn.emplace(open_session(creds_, database_, guard_));
      l.hold = hold_socket(guard_, *l.conn);
    } catch (const std::exception& e) {
      if (guard_.stopped()) throw;  // not refused: the copy is stopped
      l.refused = true;
      core::log_warning("cross-engine copy: a further connection to the target was refused: {}", e.what());
    }
    return !l.refused;
  }
  void stage_chunk(std::size_t lane, const PreparedChunk& chunk) override {
    appdb::PgConnection& c = lane_conn(lane);
    c.begin();
    try {
      c.copy_in(copy_sql_, chunk.copy_text);
    } catch (...) {
      rollback_quietly(c);
      throw;
    }
  }
  void end_chunk(std::size_t lane, bool commit) override {
    appdb::PgConnection& c = lane_conn(lane);
    if (commit) {
      c.commit();
    } else {
      rollback_quietly(c);
    }
  }
  // The chunks' commits did not wait for the disk; one commit that does
  // wait makes every earlier one durable too (the server's log is written
  // in order, whichever lane wrote them), so a crash of the server cannot
  // lose a table reported copied.
  void end_table() override {
    conn_.exec("SET synchronous_commit = on");
    transaction([&] { conn_.exec("SELECT pg_catalog.txid_current()"); });
    conn_.exec("SET synchronous_commit = off");
  }
  std::int64_t count() override {
    const appdb::PgResult r = conn_.exec("SELECT COUNT(*) FROM " + table_);
    return r.empty() || !r.at(0, 0) ? 0 : core::python_int(*r.at(0, 0));
  }

 private:
  // Connections loading one table at once: enough to keep a source busy
  // while the target parses and stores the rows, each one backend.
  static constexpr std::size_t kLanes = 4;

  // A target connection in UTC and ISO dates whose commits do not wait for
  // the disk (end_table waits once per table).
  static appdb::PgConnection open_session(const ServerCredentials& creds, const std::string& database,
                                          CopyStopGuard& guard) {
    appdb::PgConnection c = guarded_pg_connect(creds, database, guard);
    c.exec("SET TimeZone = 'UTC'");
    c.exec("SET DateStyle = 'ISO, YMD'");
    c.exec("SET synchronous_commit = off");
    // A lane whose chunk is written waits, in its open transaction, for the
    // chunks before it to commit: a server's idle limit must not end it.
    c.exec("SET idle_in_transaction_session_timeout = 0");
    return c;
  }
  static void rollback_quietly(appdb::PgConnection& c) {
    try {
      c.rollback();
    } catch (...) {
      // the connection is gone; the first error is the one to report
    }
  }
  struct Lane {
    std::optional<appdb::PgConnection> conn;
    CopyStopGuard::Hold hold;  // after conn: let go before it closes
    bool refused = false;
  };
  appdb::PgConnection& lane_conn(std::size_t lane) { return lane == 0 ? conn_ : *extra_[lane - 1].conn; }
  template <typename F>
  void transaction(F&& body) {
    conn_.begin();
    try {
      body();
      conn_.commit();
    } catch (...) {
      rollback_quietly(conn_);
      throw;
    }
  }
  ServerCredentials creds_;
  std::string database_;
  CopyStopGuard& guard_;
  appdb::PgConnection conn_;
  CopyStopGuard::Hold hold_;  // after conn_: let go before it closes
  std::function<std::string(const CrossTable&)> schema_of_;
  TypeMap type_of_;
  std::vector<Lane> extra_;  // lanes 1.., each used by one thread at a time
  std::string table_;
  std::string copy_sql_;
};

// ---- MySQL -----------------------------------------------------------------------

// Reads one consistent snapshot in UTC; rows stream from the server (never
// buffered whole on the client) in the binary protocol.
class MysqlReader : public TableReader {
 public:
  MysqlReader(const ServerCredentials& creds, const std::string& database, CopyStopGuard& guard)
      : session_(cross_mysql_connect(creds, database)), hold_(hold_socket(guard, session_)), database_(database) {
    session_.begin_snapshot_source();
  }
  std::vector<CrossTable> tables() override {
    std::vector<CrossTable> out;
    for (auto& name : list_mysql_tables(session_, database_)) out.push_back({database_, std::move(name)});
    return out;
  }
  std::vector<CrossColumn> columns(const CrossTable& t) override {
    return mysql_table_columns(session_, database_, t.name);
  }
  void open_rows(const CrossTable& t, std::size_t, const std::vector<CrossColumn>& columns) override {
    std::vector<std::string> cols;
    for (const auto& c : columns) cols.push_back(mysql_q(c.name));
    stmt_.emplace(session_.prepare("SELECT " + core::join(cols, ", ") + " FROM " + mysql_q(t.name)));
    stmt_->execute();
  }
  Chunk next_chunk() override { return stmt_->fetch_chunk(kCrossChunkSize); }
  void close_rows() override { stmt_.reset(); }
  std::int64_t count(const CrossTable& t) override { return count_mysql_rows(session_, t.name); }

 private:
  MysqlSession session_;
  CopyStopGuard::Hold hold_;  // after session_: let go before it closes
  std::string database_;
  std::optional<MysqlStatement> stmt_;  // last: closed (its rest drained) first
};

// Writes with STRICT_ALL_TABLES and NO_AUTO_VALUE_ON_ZERO; each chunk one
// array-bound INSERT and one commit, a warning failing it.
class MysqlWriter : public TableWriter {
 public:
  MysqlWriter(const ServerCredentials& creds, const std::string& database, std::string default_schema,
              TypeMap type_of, CopyStopGuard& guard)
      : session_(cross_mysql_connect(creds, database)), hold_(hold_socket(guard, session_)),
        default_schema_(std::move(default_schema)), type_of_(std::move(type_of)) {
    session_.prepare_copy_target();
  }
  std::string target_of(const CrossTable& t) const override {
    return mysql_target_table(t.schema, t.name, default_schema_);
  }
  std::string target_schema(const CrossTable&) const override { return ""; }
  bool ignores_case() override { return session_.table_names_ignore_case(); }
  void create(const CrossTable& t, const std::vector<CrossColumn>& columns) override {
    table_ = target_of(t);
    const std::string q = mysql_q(table_);
    std::vector<std::string> defs;
    std::vector<std::string> names;
    std::optional<std::string> pk_auto;
    for (const auto& c : columns) {
      std::string type = type_of_(c);
      if (type.find("AUTO_INCREMENT") != std::string::npos && !pk_auto) {
        pk_auto = c.name;
      } else {
        type = core::replace_all(type, " AUTO_INCREMENT", "");
      }
      defs.push_back("  " + mysql_q(c.name) + " " + type + " " + (c.nullable ? "NULL" : "NOT NULL"));
      names.push_back(mysql_q(c.name));
    }
    const std::string pk = pk_auto ? ",\n  PRIMARY KEY (" + mysql_q(*pk_auto) + ")" : "";
    session_.exec("DROP TABLE IF EXISTS " + q);
    session_.exec("CREATE TABLE " + q + " (\n" + core::join(defs, ",\n") + pk +
                  "\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
    session_.commit();
    std::vector<std::string> marks(columns.size(), "?");
    insert_.emplace(session_.prepare("INSERT INTO " + q + " (" + core::join(names, ", ") + ") VALUES (" +
                                     core::join(marks, ", ") + ")"));
  }
  PreparedChunk prepare(const Chunk& rows) const override {
    Chunk normalised;
    normalised.reserve(rows.size());
    for (const auto& row : rows) {
      std::vector<CrossValue> out;
      out.reserve(row.size());
      for (const auto& v : row) out.push_back(normalize_for_mysql(v));
      normalised.push_back(std::move(out));
    }
    PreparedChunk out;
    out.mysql_rows = MysqlRowBatch::of(normalised);
    return out;
  }
  void write_chunk(const PreparedChunk& chunk) override {
    try {
      insert_->insert_batch(chunk.mysql_rows);
      session_.commit();
    } catch (...) {
      try {
        session_.rollback();
      } catch (...) {
        // the connection is gone; the first error is the one to report
      }
      throw;
    }
  }
  void end_table() override { insert_.reset(); }
  std::int64_t count() override { return count_mysql_rows(session_, table_); }

 private:
  MysqlSession session_;
  CopyStopGuard::Hold hold_;  // after session_: let go before it closes
  std::string default_schema_;
  TypeMap type_of_;
  std::string table_;
  std::optional<MysqlStatement> insert_;
};

// ---- SQL Server ----------------------------------------------------------------------

// Reads through a connection of its own per table (and one for the list);
// the statement that reads the rows is held by the copy's guard.
class MssqlReader : public TableReader {
 public:
  MssqlReader(MssqlAdapter& adapter, std::string database, CopyStopGuard& guard)
      : adapter_(adapter), database_(std::move(database)), guard_(guard) {}
  std::vector<CrossTable> tables() override {
    auto conn = adapter_.connect(database_);
    auto out = list_mssql_tables(*conn);
    conn->close();
    return out;
  }
  std::vector<CrossColumn> columns(const CrossTable& t) override {
    conn_ = adapter_.connect(database_);
    auto cols = mssql_table_columns(*conn_, t.schema, t.name);
    if (cols.empty()) {
      conn_->close();
      conn_.reset();
    }
    return cols;
  }
  void open_rows(const CrossTable& t, std::size_t, const std::vector<CrossColumn>& columns) override {
    std::vector<std::string> cols;
    for (const auto& c : columns) cols.push_back(MssqlAdapter::q_ident(c.name));
    cursor_ = conn_->cursor();
    hold_ = hold_statement(guard_, *cursor_);
    cursor_->execute("SELECT " + core::join(cols, ", ") + " FROM " + MssqlAdapter::q_ident(t.schema) + "." +
                     MssqlAdapter::q_ident(t.name));
  }
  Chunk next_chunk() override {
    Chunk chunk;
    for (const auto& row : cursor_->fetch_many(kCrossChunkSize)) {
      std::vector<CrossValue> out;
      out.reserve(row.size());
      for (const auto& v : row) out.push_back(cross_value_of(v));
      chunk.push_back(std::move(out));
    }
    return chunk;
  }
  void close_rows() override {}
  std::int64_t count(const CrossTable& t) override {
    const std::int64_t n = count_mssql_rows(adapter_, database_, t.schema, t.name);
    hold_.release();
    cursor_->close();
    cursor_.reset();
    conn_->close();
    conn_.reset();
    return n;
  }

 private:
  MssqlAdapter& adapter_;
  std::string database_;
  CopyStopGuard& guard_;
  std::unique_ptr<odbc::Connection> conn_;
  std::unique_ptr<odbc::Cursor> cursor_;
  CopyStopGuard::Hold hold_;  // after cursor_: let go before it closes
};

// Writes through a connection of its own per table (600 s per statement,
// its statement held by the copy's guard);
// each chunk one many-rows execution inside IDENTITY_INSERT ON and OFF when
// the table has an identity column, then a commit.
class MssqlWriter : public TableWriter {
 public:
  MssqlWriter(MssqlAdapter& adapter, std::string database, std::function<std::string(const CrossTable&)> schema_of,
              TypeMap type_of, CopyStopGuard& guard)
      : adapter_(adapter), database_(std::move(database)), schema_of_(std::move(schema_of)),
        type_of_(std::move(type_of)), guard_(guard) {}
  std::string target_of(const CrossTable& t) const override { return schema_of_(t) + "." + t.name; }
  std::string target_schema(const CrossTable& t) const override { return schema_of_(t); }
  bool ignores_case() override { return true; }  // SQL Server's default collations ignore case
  void create(const CrossTable& t, const std::vector<CrossColumn>& columns) override {
    schema_ = schema_of_(t);
    name_ = t.name;
    conn_ = adapter_.connect(database_);
    MssqlAdapter::apply_query_timeout(*conn_, 600);
    cursor_ = conn_->cursor();
    hold_ = hold_statement(guard_, *cursor_);
    table_ = MssqlAdapter::q_ident(schema_) + "." + MssqlAdapter::q_ident(name_);
    if (core::ascii_lower(schema_) != "dbo") {
      cursor_->execute("IF NOT EXISTS (SELECT 1 FROM sys.schemas WHERE name = N'" + MssqlAdapter::sql_escape(schema_) +
                       "') EXEC(N'CREATE SCHEMA " + MssqlAdapter::sql_escape(MssqlAdapter::q_ident(schema_)) + "')");
      conn_->commit();
    }
    has_identity_ = false;
    std::vector<std::string> defs;
    std::vector<std::string> names;
    for (const auto& c : columns) {
      std::string type = type_of_(c);
      const std::string null_sql = c.nullable ? "NULL" : "NOT NULL";
      if (type.find(" IDENTITY") != std::string::npos) {
        has_identity_ = true;
        type = core::replace_all(type, " IDENTITY(1,1)", "");
        defs.push_back("    " + MssqlAdapter::q_ident(c.name) + " " + type + " IDENTITY(1,1) " + null_sql);
      } else {
        defs.push_back("    " + MssqlAdapter::q_ident(c.name) + " " + type + " " + null_sql);
      }
      names.push_back(MssqlAdapter::q_ident(c.name));
    }
    cursor_->execute("IF OBJECT_ID(N'" + MssqlAdapter::sql_escape(table_) + "', N'U') IS NOT NULL DROP TABLE " +
                     table_);
    cursor_->execute("CREATE TABLE " + table_ + " (\n" + core::join(defs, ",\n") + "\n)");
    conn_->commit();
    std::vector<std::string> marks(columns.size(), "?");
    insert_sql_ = "INSERT INTO " + table_ + " (" + core::join(names, ", ") + ") VALUES (" + core::join(marks, ", ") + ")";
  }
  PreparedChunk prepare(const Chunk& rows) const override {
    PreparedChunk out;
    out.params.reserve(rows.size());
    for (const auto& row : rows) {
      odbc::Row params;
      params.reserve(row.size());
      for (const auto& v : row) params.push_back(odbc_param_of(normalize_for_mssql(v)));
      out.params.push_back(std::move(params));
    }
    return out;
  }
  void write_chunk(const PreparedChunk& chunk) override {
    try {
      if (has_identity_) cursor_->execute("SET IDENTITY_INSERT " + table_ + " ON");
      cursor_->execute_many(insert_sql_, chunk.params);
      if (has_identity_) cursor_->execute("SET IDENTITY_INSERT " + table_ + " OFF");
      conn_->commit();
    } catch (...) {
      try {
        conn_->rollback();
      } catch (...) {
        // the connection is gone; the first error is the one to report
      }
      throw;
    }
  }
  void end_table() override {
    hold_.release();
    cursor_->close();
    cursor_.reset();
    conn_->close();
    conn_.reset();
  }
  std::int64_t count() override { return count_mssql_rows(adapter_, database_, schema_, name_); }

 private:
  MssqlAdapter& adapter_;
  std::string database_;
  std::function<std::string(const CrossTable&)> schema_of_;
  TypeMap type_of_;
  CopyStopGuard& guard_;
  std::unique_ptr<odbc::Connection> conn_;
  std::unique_ptr<odbc::Cursor> cursor_;
  CopyStopGuard::Hold hold_;  // after cursor_: let go before it closes
  std::string schema_;
  std::string name_;
  std::string table_;
  std::string insert_sql_;
  bool has_identity_ = false;
};

std::string pg_schema_of_mssql(const CrossTable& t) {
  return core::ascii_lower(t.schema) == "dbo" ? std::string("public") : t.schema;
}

}  // namespace

std::string mssql_target_schema(const std::string& pg_schema) {
  std::string s = core::trim(pg_schema.empty() ? std::string("public") : pg_schema);
  if (core::ascii_lower(s) == "public") return "dbo";
  return s;
}

// ---- SQL Server values ----------------------------------------------------------------

CrossValue cross_value_of(const odbc::Value& v) {
  return std::visit(
      [](const auto& x) -> CrossValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, odbc::Null>) {
          return CrossNull{};
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, odbc::Decimal>) {
          return CrossDecimal{x.text};
        } else if constexpr (std::is_same_v<T, odbc::Bytes>) {
          return CrossBytes{std::string(x.begin(), x.end())};
        } else if constexpr (std::is_same_v<T, odbc::Date>) {
          return CrossDate{x.year, x.month, x.day};
        } else if constexpr (std::is_same_v<T, odbc::TimeOfDay>) {
          return CrossTime{x.hour, x.minute, x.second, x.microsecond, std::nullopt};
        } else {
          return CrossTimestamp{CrossDate{x.year, x.month, x.day},
                                CrossTime{x.hour, x.minute, x.second, x.microsecond, x.offset_minutes}};
        }
      },
      v);
}

odbc::Value odbc_param_of(const CrossValue& value) {
  const CrossKind& k = value.kind;
  if (const auto* b = std::get_if<bool>(&k)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&k)) return *i;
  if (const auto* d = std::get_if<double>(&k)) return *d;
  if (const auto* dec = std::get_if<CrossDecimal>(&k)) return odbc::Decimal{dec->text};
  if (const auto* bytes = std::get_if<CrossBytes>(&k)) return odbc::Bytes(bytes->bytes.begin(), bytes->bytes.end());
  if (const auto* u = std::get_if<CrossUuid>(&k)) return uuid_text(*u);
  if (const auto* ts = std::get_if<CrossTimestamp>(&k)) {
    return odbc::Timestamp{ts->date.year,    ts->date.month,  ts->date.day,          ts->time.hour,
                           ts->time.minute,  ts->time.second, ts->time.microsecond, ts->time.offset_minutes};
  }
  if (const auto* d = std::get_if<CrossDate>(&k)) return odbc::Date{d->year, d->month, d->day};
  if (const auto* t = std::get_if<CrossTime>(&k)) return odbc::TimeOfDay{t->hour, t->minute, t->second, t->microsecond};
  if (const auto* s = std::get_if<std::string>(&k)) return *s;
  if (const auto* o = std::get_if<CrossOther>(&k)) return o->text;
  if (std::holds_alternative<CrossNull>(k)) return odbc::Null{};
  // Kinds the SQL Server normaliser has already made text.
  return std::visit([](const auto&) -> odbc::Value { return odbc::Null{}; }, k);
}

// ---- The six routines ----------------------------------------------------------------

RowCounts migrate_postgres_to_mssql(const ServerCredentials& pg_creds, const std::string& source_database,
                                    MssqlAdapter& mssql, const std::string& target_database,
                                    const ProgressCallback& progress_callback,
                                    const CrossCopyStop& stop) {
  CopyStopGuard guard(stop);
  PgReader reader(pg_creds, source_database, "mig_", guard);
  return copy_tables(
      reader,
      [&] {
        return std::make_unique<MssqlWriter>(
            mssql, target_database, [](const CrossTable& t) { return mssql_target_schema(t.schema); },
            [](const CrossColumn& c) {
              return pg_column_to_mssql_type(c.data_type, c.max_len, c.precision, c.scale, c.is_identity,
                                             c.udt_name);
            }, guard);
      },
      {"PostgreSQL → MS SQL: ", "Źródłowa baza PostgreSQL nie zawiera tabel użytkownika."}, progress_callback, guard);
}

RowCounts migrate_mysql_to_mssql(const ServerCredentials& mysql_creds, const std::string& source_database,
                                 MssqlAdapter& mssql, const std::string& target_database,
                                 const ProgressCallback& progress_callback,
                                 const CrossCopyStop& stop) {
  CopyStopGuard guard(stop);
  MysqlReader reader(mysql_creds, source_database, guard);
  return copy_tables(
      reader,
      [&] {
        return std::make_unique<MssqlWriter>(
            mssql, target_database, [](const CrossTable&) { return std::string("dbo"); },
            [](const CrossColumn& c) {
              return mysql_column_to_mssql_type(c.data_type, c.max_len, c.precision, c.scale, c.is_identity);
            }, guard);
      },
      {"MySQL → MS SQL: ", "Źródłowa baza MySQL nie zawiera tabel użytkownika."}, progress_callback, guard);
}

RowCounts migrate_mssql_to_postgres(MssqlAdapter& mssql, const std::string& source_database,
                                    const ServerCredentials& pg_creds, const std::string& target_database,
                                    const ProgressCallback& progress_callback,
                                    const CrossCopyStop& stop) {
  CopyStopGuard guard(stop);
  MssqlReader reader(mssql, source_database, guard);
  return copy_tables(
      reader,
      [&] {
        return std::make_unique<PgWriter>(pg_creds, target_database, pg_schema_of_mssql, [](const CrossColumn& c) {
          return mssql_column_to_pg_type(c.data_type, c.max_len, c.precision, c.scale);
        }, guard);
      },
      {"MS SQL → PostgreSQL: ", "Źródłowa baza MS SQL nie zawiera tabel użytkownika."}, progress_callback, guard);
}

RowCounts migrate_mssql_to_mysql(MssqlAdapter& mssql, const std::string& source_database,
                                 const ServerCredentials& mysql_creds, const std::string& target_database,
                                 const ProgressCallback& progress_callback,
                                 const CrossCopyStop& stop) {
  CopyStopGuard guard(stop);
  MssqlReader reader(mssql, source_database, guard);
  return copy_tables(
      reader,
      [&] {
        return std::make_unique<MysqlWriter>(mysql_creds, target_database, "dbo", [](const CrossColumn& c) {
          return mssql_column_to_mysql_type(c.data_type, c.max_len, c.precision, c.scale, c.is_identity);
        }, guard);
      },
      {"MS SQL → MySQL: ", "Źródłowa baza MS SQL nie zawiera tabel użytkownika."}, progress_callback, guard);
}

RowCounts migrate_postgres_to_mysql(const ServerCredentials& pg_creds, const std::string& source_database,
                                    const ServerCredentials& mysql_creds, const std::string& target_database,
                                    const ProgressCallback& progress_callback,
                                    const CrossCopyStop& stop) {
  CopyStopGuard guard(stop);
  PgReader reader(pg_creds, source_database, "mig_my_", guard);
  return copy_tables(
      reader,
      [&] {
        return std::make_unique<MysqlWriter>(mysql_creds, target_database, "public", [](const CrossColumn& c) {
          return pg_column_to_mysql_type(c.data_type, c.max_len, c.precision, c.scale, c.is_identity, c.udt_name);
        }, guard);
      },
      {"PostgreSQL → MySQL: ", "Źródłowa baza PostgreSQL nie zawiera tabel użytkownika."}, progress_callback, guard);
}

RowCounts migrate_mysql_to_postgres(const ServerCredentials& mysql_creds, const std::string& source_database,
                                    const ServerCredentials& pg_creds, const std::string& target_database,
                                    const ProgressCallback& progress_callback,
                                    const CrossCopyStop& stop) {
  CopyStopGuard guard(stop);
  MysqlReader reader(mysql_creds, source_database, guard);
  return copy_tables(
      reader,
      [&] {
        return std::make_unique<PgWriter>(
            pg_creds, target_database, [](const CrossTable&) { return std::string("public"); },
            [](const CrossColumn& c) { return mysql_column_to_pg_type(c.data_type, c.max_len, c.precision, c.scale); },
            guard);
      },
      {"MySQL → PostgreSQL: ", "Źródłowa baza MySQL nie zawiera tabel użytkownika."}, progress_callback, guard);
}

// ---- Entry ---------------------------------------------------------------------------

RowCounts migrate_cross_engine(const std::string& src_engine, const std::string& tgt_engine,
                               const ServerCredentials& src_creds, const ServerCredentials& tgt_creds,
                               const std::string& source_database, const std::string& target_database,
                               const ProgressCallback& progress_callback, const CrossCopyStop& stop) {
  const std::string s = core::ascii_lower(src_engine);
  const std::string t = core::ascii_lower(tgt_engine);
  if (s == "postgres" && t == "mssql") {
    MssqlAdapter target(tgt_creds);
    return migrate_postgres_to_mssql(src_creds, source_database, target, target_database, progress_callback, stop);
  }
  if (s == "mysql" && t == "mssql") {
    MssqlAdapter target(tgt_creds);
    return migrate_mysql_to_mssql(src_creds, source_database, target, target_database, progress_callback, stop);
  }
  if (s == "mssql" && t == "postgres") {
    MssqlAdapter source(src_creds);
    return migrate_mssql_to_postgres(source, source_database, tgt_creds, target_database, progress_callback, stop);
  }
  if (s == "mssql" && t == "mysql") {
    MssqlAdapter source(src_creds);
    return migrate_mssql_to_mysql(source, source_database, tgt_creds, target_database, progress_callback, stop);
  }
  if (s == "postgres" && t == "mysql") {
    return migrate_postgres_to_mysql(src_creds, source_database, tgt_creds, target_database, progress_callback, stop);
  }
  if (s == "mysql" && t == "postgres") {
    return migrate_mysql_to_postgres(src_creds, source_database, tgt_creds, target_database, progress_callback, stop);
  }
  throw core::InvalidValueError("Nieobsługiwana para silników: " + src_engine + " → " + tgt_engine);
}

}  // namespace quorvane::db_engines
