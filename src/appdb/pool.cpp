// The pool of application-database connections (see pool.hpp).
#include "appdb/pool.hpp"

#include <exception>
#include <utility>

#include "core/log.hpp"

namespace quorvane::appdb {

namespace {

// The connection values as one comparable text (the password included, so
// a changed password also starts a new set; the text never leaves here).
std::string key_of(const PgConnectParams& params) {
  std::string key;
  for (const auto& [k, v] : params) {
    // Leases that differ only in their timeout share one set of idle connections, so a caller
    // asking for 5 seconds can reuse a connection opened with 10.
    if (k == "connect_timeout") continue;
    key += k;
    // The separators keep pairs apart: without them "ab" with "c" and "a" with "bc" would give the
    // same key.
    key += '\x1f';
    key += v;
    key += '\x1e';
  }
  return key;
}

}  // namespace

// Holds a plain pointer to the pool, which must outlive the lease, and notes how many exceptions
// are in flight now for close() to compare with.
PgLease::PgLease(PgPool* pool, std::unique_ptr<PgConnection> conn, std::string key)
    : pool_(pool), conn_(std::move(conn)), key_(std::move(key)), uncaught_(std::uncaught_exceptions()) {}

PgLease::PgLease(PgLease&& other) noexcept
    : pool_(other.pool_), conn_(std::move(other.conn_)), key_(std::move(other.key_)), broken_(other.broken_),
      in_transaction_(other.in_transaction_), uncaught_(other.uncaught_) {
  other.pool_ = nullptr;
}

PgLease::~PgLease() { close(); }

void PgLease::close() noexcept {
  // Emptying pool_ first makes a second close(), or the destructor after it, do nothing.
  PgPool* pool = std::exchange(pool_, nullptr);
  auto conn = std::move(conn_);
  if (!pool || !conn) return;
  // The count is compared with the one at the start, not with zero: a lease taken during unwinding
  // (1) and ended at 1 may go back, one ended at 2 may not.
  if (broken_ || in_transaction_ || std::uncaught_exceptions() > uncaught_) return;  // closed with conn
  try {
    pool->give_back(std::move(conn), key_);
  } catch (...) {
    // Not kept: closed.
  }
}

PgResult PgLease::exec(std::string_view sql, const std::vector<PgParam>& params) {
  if (!conn_) throw PgError("connection lease already ended", "");
  try {
    return conn_->exec(sql, params);
  } catch (...) {
    // Stays set for the rest of the lease, even if later statements succeed.
    broken_ = true;
    throw;
  }
}

void PgLease::begin() {
  exec("BEGIN");
  in_transaction_ = true;
}

void PgLease::commit() {
  exec("COMMIT");
  // Not reached when COMMIT throws, so the lease still counts as inside a transaction.
  in_transaction_ = false;
}

void PgLease::rollback() {
  exec("ROLLBACK");
  in_transaction_ = false;
}

PgPool::PgPool(std::size_t capacity) : capacity_(capacity) {}

PgLease PgPool::lease(std::optional<int> connect_timeout) {
  const PgConnectParams params = app_db_params(app_db_target(), connect_timeout);
  const std::string key = key_of(params);
  for (;;) {
    std::unique_ptr<PgConnection> conn;
    {
      std::lock_guard lock(mutex_);
      if (key != key_) {
        idle_.clear();
        key_ = key;
      }
      if (idle_.empty()) break;
      // Takes the connection returned last; the longest idle ones stay at the front.
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    try {
      // Runs without the lock, so a slow server does not hold up other threads. A failed check
      // drops this connection and the loop tries the next.
      conn->exec("SELECT 1");
      return PgLease(this, std::move(conn), key);
    } catch (const std::exception& e) {
      core::log_debug("Pula połączeń: odrzucono nieużywalne połączenie: {}", e.what());
    }
  }
  auto fresh = std::make_unique<PgConnection>(PgConnection::open(params));
  return PgLease(this, std::move(fresh), key);
}

void PgPool::give_back(std::unique_ptr<PgConnection> conn, const std::string& key) {
  std::unique_ptr<PgConnection> closing;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  // The key differs when the configured values changed during the lease. With capacity 8, a ninth
  // idle connection is closed.
  if (key != key_ || idle_.size() >= capacity_) {
    closing = std::move(conn);
    return;
  }
  idle_.push_back(std::move(conn));
}

void PgPool::set_capacity(std::size_t capacity) {
  std::lock_guard lock(mutex_);
  capacity_ = capacity;
  while (idle_.size() > capacity_) idle_.pop_front();
}

std::size_t PgPool::capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

std::size_t PgPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void PgPool::clear() {
  // Declared before the lock so that the connections close after it is released.
  std::deque<std::unique_ptr<PgConnection>> closing;
  std::lock_guard lock(mutex_);
  closing.swap(idle_);
}

PgPool& app_db_pool() {
  static PgPool pool;
  return pool;
}

PgLease app_db_lease() { return app_db_pool().lease(); }

}  // namespace quorvane::appdb
