// A pool of application-database connections for request handling.
//
// Opening a connection costs a full login (SCRAM) every time; request views
// and the session checks lease one from here instead and give it back when
// the lease ends. A connection is checked (a trivial statement) when it is
// leased, and a lease whose statement failed, that left a transaction open,
// or that ended by an exception closes its connection instead of returning
// it. At most `capacity` idle connections are kept (at least the number of
// request workers; the launcher sets it); more leases at once simply open
// more connections. When the configured connection values change, the idle
// connections of the old values are closed. Background jobs and child
// programs keep their own connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appdb/pg.hpp"

namespace quorvane::appdb {

class PgPool;

// One leased connection. Statements go through the lease, so that a failure
// marks the connection as unusable.
class PgLease {
 public:
  PgLease(PgLease&&) noexcept;
  PgLease& operator=(PgLease&&) = delete;
  PgLease(const PgLease&) = delete;
  ~PgLease();

  PgResult exec(std::string_view sql, const std::vector<PgParam>& params = {});
  template <typename... Args>
  PgResult query(std::string_view sql, Args&&... args) {
    return exec(sql, std::vector<PgParam>{PgParam(std::forward<Args>(args))...});
  }
  void begin();
  void commit();
  void rollback();
  std::string quote_identifier(std::string_view name) const { return conn_->quote_identifier(name); }
  // Closes the connection at the end of the lease instead of returning it.
  void discard() { broken_ = true; }
  // Ends the lease now (gives the connection back when it may go back).
  void close() noexcept;

 private:
  friend class PgPool;
  PgLease(PgPool* pool, std::unique_ptr<PgConnection> conn, std::string key);
  PgPool* pool_;
  std::unique_ptr<PgConnection> conn_;
  std::string key_;
  bool broken_ = false;
  bool in_transaction_ = false;
  int uncaught_ = 0;
};

class PgPool {
 public:
  explicit PgPool(std::size_t capacity = 8);

  // A checked connection to the application database as configured now.
  // Throws PgError when none can be opened.
  PgLease lease(std::optional<int> connect_timeout = 10);

  void set_capacity(std::size_t capacity);
  std::size_t capacity() const;
  std::size_t idle() const;
  // Closes every idle connection.
  void clear();

 private:
  friend class PgLease;
  void give_back(std::unique_ptr<PgConnection> conn, const std::string& key);

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::string key_;  // connection values of the idle connections
  std::deque<std::unique_ptr<PgConnection>> idle_;
};

// The process's pool of application-database connections.
PgPool& app_db_pool();
// app_db_pool().lease().
PgLease app_db_lease();

}  // namespace quorvane::appdb
