// Shared rules of the cross-engine table copy.
//
// The copy between PostgreSQL, MySQL and SQL Server moves every base table
// of a database, one after the other, in chunks of rows; each engine pair
// has its own readers and writers, and they share what is here: the chunk
// size, the table key and the target names of each pair, the check that two
// source tables do not land in one target table, the progress texts, the
// row-count check after each table, and the stop guard of a copy (the one
// piece here that holds state: the copy's connections while it runs).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace quorvane::db_engines {

// ---- Constants ------------------------------------------------------------

// Rows read in one fetch and written in one batch.
inline constexpr std::size_t kCrossChunkSize = 2000;

// Source and target row counts per table key, in the order the tables were
// copied.
using RowCounts = std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>>;

// ---- Functions ------------------------------------------------------------

// A MySQL identifier in grave accents, every grave accent inside doubled.
std::string mysql_q(std::string_view ident);

// "schema.table": the key a table is counted and reported under (for a
// MySQL source the database stands in the schema's place).
std::string cross_table_key(std::string_view schema, std::string_view table);

// Target table of a MySQL target: the table alone when the source schema,
// lower-cased, is `default_schema` ("public" for PostgreSQL, "dbo" for SQL
// Server), else "schema_table".
std::string mysql_target_table(std::string_view schema, std::string_view table, std::string_view default_schema);

// One source table and the target table it is written to.
struct CrossTarget {
  std::string key;     // source table key
  std::string target;  // target table as the target names it ("sales_orders", "dbo.t")
  // The schema part of `target` ("dbo" of "dbo.t") where the target has
  // schemas: schema "a.b" with table "c" and schema "a" with table "b.c"
  // are two tables although both read "a.b.c".
  std::string schema = {};
};

// Refuses, before anything is written, a copy where two source tables would
// land in one target table: equal target names, or names equal but for
// letter case where the target ignores it. Throws core::RuntimeFailure
// "Tabele <k1> i <k2> trafiają do jednej tabeli docelowej <name>."
void check_distinct_targets(const std::vector<CrossTarget>& targets, bool target_ignores_case);

// Progress texts of one table: "<label><key> (<i>/<total>)" before it, and
// "<label><key> OK (<rows> wierszy)" after it, the count with "," between
// groups of three digits.
std::string cross_table_start_message(std::string_view label, std::string_view key, std::size_t index,
                                      std::size_t total);
std::string cross_table_done_message(std::string_view label, std::string_view key, std::int64_t target_rows);
// 1234567 as "1,234,567".
std::string group_thousands(std::int64_t value);

// The row-count check after a table: the target must hold exactly the rows
// read from the source (the sources are read in one snapshot, so any
// difference is a row lost or written twice). Throws core::RuntimeFailure
// "Tabela <key>: źródło <s> wierszy, cel <t> wierszy (liczba wierszy celu
// różni się od źródła)."
void verify_counts(std::string_view table_key, std::int64_t src_count, std::int64_t tgt_count);

// ---- Stops ------------------------------------------------------------------

// What ends a copy before it is complete. `requested` is asked before every
// table and every batch (from the copy's own threads) and every 100 ms by
// the copy's guard; a stop that the copy has not obeyed `cut_after` after
// it was first seen (a call that waits for a server that gives no answer)
// has the guard shut the copy's connections under it, so that every call
// on them returns at once. `requested` must be safe to call from any thread.
//
// A run that fills a target again takes its point of no return from the
// copy: `data_in` is called once, on the copy's thread, as the last table's
// copy returns (its rows written and committed), before that table's row
// check; it answers true when the run took a stop there, and the copy then
// ends with CrossCopyStopped. `checked` is called once that last check has
// passed. A copy without them has its point of no return at its end.
struct CrossCopyStop {
  std::function<bool()> requested;
  std::chrono::milliseconds cut_after{2000};
  std::function<bool()> data_in = {};
  std::function<void()> checked = {};
};

// Thrown by a copy that a stop ended before every table was in and
// checked; what() is "CANCELLED".
class CrossCopyStopped : public core::RuntimeFailure {
 public:
  CrossCopyStopped() : core::RuntimeFailure("CANCELLED") {}
};

// The guard of one copy: watches its stop on a thread of its own and holds
// the sockets of the copy's connections (the statements of its ODBC ones), to be shut down (both ways) when a
// stop is not obeyed in time. A socket is held from just after its
// connection is made until just before it is closed, so the guard never
// touches a descriptor that another connection has taken over.
class CopyStopGuard {
 public:
  // A socket held by the guard while the object lives (movable).
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : guard_(std::exchange(other.guard_, nullptr)), id_(other.id_) {}
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    void release() noexcept;

   private:
    friend class CopyStopGuard;
    Hold(CopyStopGuard* guard, std::uint64_t id) : guard_(guard), id_(id) {}
    CopyStopGuard* guard_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // ---- Constructors ----

  // A guard without `stop.requested` never stops and starts no thread.
  explicit CopyStopGuard(CrossCopyStop stop = {});
  ~CopyStopGuard();
  CopyStopGuard(const CopyStopGuard&) = delete;
  CopyStopGuard& operator=(const CopyStopGuard&) = delete;

  // ---- Functions ----

  // Asks the stop now: true once it has been requested (and stays true).
  bool check();
  // check(), throwing CrossCopyStopped when it answers true.
  void throw_if_stopped() {
    if (check()) throw CrossCopyStopped();
  }
  // The last table's rows are in: calls the stop's `data_in` (when there is
  // one), throwing CrossCopyStopped when it took a stop.
  void note_data_in() {
    if (stop_.data_in && stop_.data_in()) throw CrossCopyStopped();
  }
  // The last table's row check has passed: calls the stop's `checked`.
  void note_checked() {
    if (stop_.checked) stop_.checked();
  }
  // Holds socket `fd` (a negative one is not held); after a cut, a socket
  // held is shut down at once.
  Hold hold(int fd);
  // Holds a cut of a connection that has no socket of its own to shut (an
  // ODBC statement's cancel): run by the cut, or at once after it. `cut`
  // must not throw, and must stay callable while the hold lives.
  Hold hold(std::function<void()> cut);

  // ---- Getters ----

  // The stop has been seen, by check() or by the guard's thread.
  bool stopped() const { return stopped_.load(); }
  // The guard has shut the sockets it held.
  bool cut() const { return cut_.load(); }

 private:
  void run();
  void note_stop();
  void cut_all();

  CrossCopyStop stop_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> cut_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;                                    // guarded by mutex_
  std::chrono::steady_clock::time_point seen_{};          // guarded by mutex_
  std::map<std::uint64_t, std::function<void()>> cuts_;  // guarded by mutex_
  std::uint64_t next_id_ = 1;                             // guarded by mutex_
  std::thread thread_;                                    // last: starts once the rest is made
};

}  // namespace quorvane::db_engines
