// Result column types, COPY FROM STDIN and a bounded one-statement query on
// a real server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "appdb_pg_support.hpp"

namespace {

using quorvane::appdb::PgError;

class PgCopyTest : public qv_test::AppdbPgTest {};

TEST_F(PgCopyTest, ColumnTypesAreTheServersOids) {
  create_empty_database();
  auto conn = db();
  const auto res = conn.exec("SELECT 1::int4, 2::int8, 1.5::numeric, 'x'::text, true, now(), ARRAY[1,2]::int4[], NULL::uuid");
  EXPECT_EQ(res.column_types(), (std::vector<unsigned>{23, 20, 1700, 25, 16, 1184, 1007, 2950}));
}

TEST_F(PgCopyTest, CopyInTakesRowsAndARefusalLeavesTheConnectionUsable) {
  create_empty_database();
  auto conn = db();
  conn.exec("CREATE TABLE t (id int PRIMARY KEY, name text, raw bytea)");
  conn.begin();
  EXPECT_EQ(conn.copy_in("COPY t (id, name, raw) FROM STDIN", "1\tżółć\t\\\\x00ff\n2\t\\N\t\\N\n"), 2);
  conn.commit();
  const auto rows = conn.exec("SELECT id, name, raw FROM t ORDER BY id");
  ASSERT_EQ(rows.rows(), 2u);
  EXPECT_EQ(rows.at(0, 1), "żółć");
  EXPECT_EQ(rows.bytes(0, 2), std::string("\x00\xff", 2));
  EXPECT_TRUE(rows.is_null(1, 1));

  // A duplicate key: the whole chunk is refused with the server's message,
  // the transaction rolls back, and the connection goes on.
  conn.begin();
  try {
    conn.copy_in("COPY t (id, name) FROM STDIN", "3\ta\n1\tb\n");
    ADD_FAILURE() << "the duplicate was taken";
  } catch (const PgError& e) {
    EXPECT_EQ(e.sqlstate(), "23505");
    EXPECT_NE(std::string(e.what()).find("duplicate key"), std::string::npos) << e.what();
  }
  conn.rollback();
  EXPECT_EQ(conn.exec("SELECT count(*) FROM t").at(0, 0), "2");

  // A statement that is not a COPY FROM STDIN is refused before any data.
  EXPECT_THROW(conn.copy_in("SELECT 1", "x\n"), PgError);
  EXPECT_EQ(conn.exec("SELECT 1").at(0, 0), "1");
}

// A bounded query answers as a connection would, says a refused login in
// the server's words, and gives up on a peer that accepts and stays silent.
TEST_F(PgCopyTest, AQueryWithinALimitAnswersOrGivesUp) {
  using quorvane::appdb::query_within;
  const quorvane::appdb::PgConnectParams params = {
      {"host", server_.host}, {"port", server_.port}, {"user", "postgres"}, {"dbname", "postgres"},
      {"password", server_.password}};
  const auto rows = query_within(params, "SELECT datname FROM pg_database WHERE datname = $1", {"postgres"},
                                 std::chrono::seconds(5));
  ASSERT_EQ(rows.rows(), 1u);
  EXPECT_EQ(rows.at(0, 0), "postgres");
  EXPECT_TRUE(query_within(params, "SELECT 1 WHERE $1 = 'x'", {"y"}, std::chrono::seconds(5)).empty());
  try {
    query_within(params, "SELECT 1 FROM no_such_table", {}, std::chrono::seconds(5));
    ADD_FAILURE() << "the statement ran";
  } catch (const PgError& e) {
    EXPECT_EQ(e.sqlstate(), "42P01");
  }
  auto wrong = params;
  wrong[4].second = "not-the-password";
  try {
    query_within(wrong, "SELECT 1", {}, std::chrono::seconds(5));
    ADD_FAILURE() << "the login was taken";
  } catch (const PgError& e) {
    EXPECT_TRUE(e.connection_broken());
    EXPECT_NE(std::string(e.what()).find("password authentication failed"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("not-the-password"), std::string::npos);
  }
  // A listener that takes the connection and never answers it.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto silent = params;
  silent[0].second = "127.0.0.1";
  silent[1].second = std::to_string(ntohs(addr.sin_port));
  try {
    query_within(silent, "SELECT 1", {}, std::chrono::milliseconds(300));
    ADD_FAILURE() << "a silent peer answered";
  } catch (const PgError& e) {
    EXPECT_TRUE(e.connection_broken());
    EXPECT_NE(std::string(e.what()).find("timeout expired"), std::string::npos) << e.what();
  }
  ::close(listener);
}

// A bounded statement on an open connection gives up at its limit or at a
// stop, and so does a bounded connection to a silent peer; the waits end
// promptly, and a statement in time answers as exec does.
TEST_F(PgCopyTest, BoundedConnectionsAndStatementsEndAtTheirLimitOrAStop) {
  using quorvane::appdb::PgConnection;
  using quorvane::appdb::PgWaitStopped;
  using namespace std::chrono_literals;
  const quorvane::appdb::PgConnectParams params = {
      {"host", server_.host}, {"port", server_.port}, {"user", "postgres"}, {"dbname", "postgres"},
      {"password", server_.password}};
  auto conn = PgConnection::open_within(params, 5s);
  EXPECT_EQ(conn.exec_within("SELECT 41 + 1", 5s).at(0, 0), "42");
  EXPECT_THROW(conn.exec_within("SELECT 1 FROM no_such_table", 5s), PgError);
  EXPECT_EQ(conn.exec("SELECT 'blocking again'").at(0, 0), "blocking again");

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto silent = params;
  silent[0].second = "127.0.0.1";
  silent[1].second = std::to_string(ntohs(addr.sin_port));

  const auto stop_after = [](std::chrono::milliseconds d) {
    const auto at = std::chrono::steady_clock::now() + d;
    return [at] { return std::chrono::steady_clock::now() >= at; };
  };
  struct Case {
    const char* name;
    std::function<void()> wait;
    bool stopped;  // else timed out
  };
  const Case cases[] = {
      {"statement past its limit",
       [&] { PgConnection::open_within(params, 5s).exec_within("SELECT pg_sleep(5)", 400ms); }, false},
      {"statement stopped", [&] {
         PgConnection::open_within(params, 5s).exec_within("SELECT pg_sleep(5)", 30s, stop_after(400ms));
       }, true},
      {"silent peer past the limit", [&] { PgConnection::open_within(silent, 400ms); }, false},
      {"silent peer stopped", [&] { PgConnection::open_within(silent, 30s, stop_after(400ms)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    try {
      c.wait();
      ADD_FAILURE() << "answered";
    } catch (const PgWaitStopped&) {
      EXPECT_TRUE(c.stopped);
    } catch (const PgError& e) {
      EXPECT_FALSE(c.stopped);
      EXPECT_TRUE(e.connection_broken());
      EXPECT_NE(std::string(e.what()).find("timeout expired"), std::string::npos) << e.what();
    }
    // The outcome tells what ended the wait; the bound only catches a wait
    // that never ends, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
  ::close(listener);
}

}  // namespace
