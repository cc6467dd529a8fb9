// The application-database pool against the test PostgreSQL: reuse, the
// check on lease, and connections that must not go back.
#include <gtest/gtest.h>

#include "appdb_pg_support.hpp"
#include "appdb/pool.hpp"
#include "config/config.hpp"

namespace {

using quorvane::appdb::PgPool;
using quorvane::appdb::detail::connections_opened;

class PoolPgTest : public qv_test::AppdbPgTest {};

TEST_F(PoolPgTest, LeasesReuseConnectionsUntilOneMustNotGoBack) {
  create_empty_database();
  PgPool pool(2);
  // The counter takes no pool, so only the difference from this baseline, read after the database
  // setup, counts.
  const auto opened = connections_opened();
  // Each lease ends with its iteration, so the connection is back before the next turn asks for
  // one.
  for (int i = 0; i < 5; ++i) {
    auto lease = pool.lease();
    EXPECT_EQ(lease.exec("SELECT 1").at(0, 0), "1");
  }
  EXPECT_EQ(connections_opened() - opened, 1u) << "one connection serves leases one after another";
  EXPECT_EQ(pool.idle(), 1u);

  // A pid tells connections apart.
  auto pid_of = [](quorvane::appdb::PgLease& l) { return l.exec("SELECT pg_backend_pid()").at(0, 0).value(); };
  std::string kept;
  {
    auto lease = pool.lease();
    kept = pid_of(lease);
  }
  struct Case {
    const char* name;
    std::function<void(quorvane::appdb::PgLease&)> use;
  };
  const std::vector<Case> cases = {
      {"a failed statement", [](auto& l) { EXPECT_THROW(l.exec("SELECT no_such_column FROM nowhere"), quorvane::appdb::PgError); }},
      {"an open transaction", [](auto& l) { l.begin(); }},
      {"discarded", [](auto& l) { l.discard(); }},
      {"an exception through the lease", [](auto& l) {
         // Moving the lease into the try block makes its destructor run while the exception
         // unwinds the stack; `l` itself outlives the catch and would be destroyed in normal flow.
         try {
           auto inner = std::move(l);
           throw std::runtime_error("view failed");
         } catch (const std::runtime_error&) {
         }
       }},
  };
  for (const auto& c : cases) {
    std::string pid;
    {
      auto lease = pool.lease();
      // The pid is read first, because after `use` the lease may be aborted, discarded or moved
      // from.
      pid = pid_of(lease);
      c.use(lease);
    }
    auto next = pool.lease();
    EXPECT_NE(pid_of(next), pid) << c.name << ": the connection must not be handed out again";
  }

  // A connection the server ended is noticed on lease and replaced.
  std::string victim;
  {
    // The lease ends before the backend is terminated, so the connection dies while idle in the
    // pool.
    auto lease = pool.lease();
    victim = pid_of(lease);
  }
  {
    auto conn = db();
    conn.query("SELECT pg_terminate_backend($1::int)", victim);
  }
  auto fresh = pool.lease();
  EXPECT_NE(pid_of(fresh), victim);
}

TEST_F(PoolPgTest, ChangedConnectionValuesCloseTheOldConnections) {
  create_empty_database();
  PgPool pool(4);
  {
    // Two leases held at once force two connections; one after another they would share one.
    auto a = pool.lease();
    auto b = pool.lease();
  }
  EXPECT_EQ(pool.idle(), 2u);
  const std::string other = dbname_ + "_b";
  {
    auto conn = admin();
    conn.exec("CREATE DATABASE " + conn.quote_identifier(other));
  }
  quorvane::config::set("DB_NAME", other);
  {
    auto lease = pool.lease();
    EXPECT_EQ(lease.exec("SELECT current_database()").at(0, 0), other);
  }
  // Two old connections plus the new one make three, below the limit of 4, so a count of 1 shows
  // the old ones were closed for their values, not for lack of room.
  EXPECT_EQ(pool.idle(), 1u);
  // The idle connection is still on the second database, and PostgreSQL refuses a plain DROP
  // DATABASE while sessions are connected.
  pool.clear();
  quorvane::config::set("DB_NAME", dbname_);
  auto conn = admin();
  conn.exec("DROP DATABASE IF EXISTS " + conn.quote_identifier(other) + " WITH (FORCE)");
}

}  // namespace
