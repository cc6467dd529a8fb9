// The one libpq core (appdb::PgConnection) and the engine layer's sessions
// over it, against the test PostgreSQL: error texts as callers show them,
// SQLSTATE and raw bytes, broken connections, parameters and results.
#include "db_engines/pg_driver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "appdb/pg.hpp"

namespace qa = quorvane::appdb;
namespace qe = quorvane::db_engines;

namespace {

// An unset variable and one set to nothing both come back as "", so callers need one .empty()
// check and no null pointer reaches std::string.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Holds no state: each test opens its own connections from params(), so a connection ended in one
// test can't affect the next. A skip in SetUp keeps the test body from running.
class PgCore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("QUORV_TEST_PG_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
  }
  qa::PgConnectParams params() const {
    return {{"host", env("QUORV_TEST_PG_HOST")},
            {"port", env("QUORV_TEST_PG_PORT")},
            {"user", env("QUORV_TEST_PG_USER").empty() ? "postgres" : env("QUORV_TEST_PG_USER")},
            {"password", env("QUORV_TEST_PG_PASSWORD")},
            {"dbname", "postgres"},
            {"connect_timeout", "10"}};
  }
};

TEST_F(PgCore, StatementErrorsCarryTheServersMessageWithoutItsSeverity) {
  struct Case {
    const char* sql;
    const char* sqlstate;
    const char* message_start;
  } cases[] = {
      {"SELECT * FROM qv_no_such_table", "42P01", "relation \"qv_no_such_table\" does not exist"},
      {"SELECT 1/0", "22012", "division by zero"},
      {"DO $$ BEGIN RAISE EXCEPTION 'own text'; END $$", "P0001", "own text"},
  };
  // Opened once for all cases, so each later case also shows that the error before it left the
  // connection working.
  auto conn = qa::PgConnection::open(params());
  auto session = qe::PgSession::open(params());
  for (const auto& c : cases) {
    try {
      conn.exec(c.sql);
      // Non-fatal, so the remaining cases still run when one statement unexpectedly succeeds.
      ADD_FAILURE() << c.sql;
    } catch (const qa::PgError& e) {
      // rfind(text, 0) == 0 means "starts with". Only the start is compared because the server may
      // add more, such as the CONTEXT line after an error raised in PL/pgSQL.
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
      EXPECT_EQ(e.raw_message().rfind(std::string("ERROR:  ") + c.message_start, 0), 0u) << e.raw_message();
      EXPECT_EQ(e.sqlstate(), c.sqlstate);
      EXPECT_FALSE(e.connection_broken());
    }
    try {
      session.exec(c.sql);
      ADD_FAILURE() << c.sql;
    } catch (const qe::PgOperationalError& e) {
      // This handler has to come before the one for PgDriverError, which also takes operational
      // errors and would hide the wrong type.
      ADD_FAILURE() << "not a connection failure: " << e.what();
    } catch (const qe::PgDriverError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
      // Fatal, because the next line dereferences the value.
      ASSERT_TRUE(e.pgerror());
      EXPECT_EQ(e.pgerror()->rfind("ERROR:  ", 0), 0u) << *e.pgerror();
      EXPECT_EQ(e.sqlstate(), c.sqlstate);
    }
  }
  // Both connections are still usable after the errors.
  EXPECT_EQ(conn.exec("SELECT 1").at(0, 0), "1");
  EXPECT_EQ(session.exec("SELECT 2").rows.at(0).at(0), "2");
}

TEST_F(PgCore, AConnectionEndedByTheServerIsAnOperationalError) {
  auto session = qe::PgSession::open(params());
  auto killer = qa::PgConnection::open(params());
  // Asked through the session itself, since the pid must be that of the backend serving it; a
  // second connection then ends that backend.
  const auto pid = session.exec("SELECT pg_backend_pid()").rows.at(0).at(0);
  ASSERT_TRUE(pid);
  killer.exec("SELECT pg_terminate_backend($1::int)", {*pid});
  // The client learns of the loss only when it next uses the connection, so the error is expected
  // from this statement.
  EXPECT_THROW(session.exec("SELECT 1"), qe::PgOperationalError);
}

TEST_F(PgCore, ParametersAndResultsRoundTrip) {
  auto session = qe::PgSession::open(params());
  auto rows = session.exec("SELECT $1::text AS a, $2::text AS b, length($1) AS n",
                           {std::string("zażółć ' \" \\ $2"), std::nullopt});
  ASSERT_EQ(rows.columns, (std::vector<std::string>{"a", "b", "n"}));
  ASSERT_EQ(rows.rows.size(), 1u);
  // Quotes, the backslash and the text $2 come back untouched: a bound value is neither parsed as
  // SQL nor searched for placeholders.
  EXPECT_EQ(rows.rows[0][0], "zażółć ' \" \\ $2");
  EXPECT_EQ(rows.rows[0][1], std::nullopt);
  // length() counts characters, not bytes: the text has 15 characters but 19 bytes in UTF-8, as ż,
  // ó, ł and ć take two each. A wrong client encoding would change the number.
  EXPECT_EQ(rows.rows[0][2], "15");
  auto conn = qa::PgConnection::open(params());
  // The explicit length of 8 (three raw bytes, a space and four letters) keeps the leading NUL;
  // without it the string would end there and be empty.
  const std::string raw("\x00\x01\xff zero", 8);
  auto bytes = conn.exec("SELECT $1::bytea", {qa::PgParam::bytes(raw)});
  EXPECT_EQ(bytes.bytes(0, 0), raw);
}

TEST_F(PgCore, FailedOpensKeepTheLibrarysText) {
  auto p = params();
  for (auto& [k, v] : p)
    if (k == "password") v = "wrong-password";
  try {
    qe::PgSession::open(p);
    // Reached when the server accepts the wrong password, as it does under trust authentication;
    // the test needs a server that checks passwords.
    FAIL();
  } catch (const qe::PgOperationalError& e) {
    ASSERT_FALSE(e.args().empty());
    EXPECT_NE(e.args().front().find("password authentication failed"), std::string::npos) << e.args().front();
  }
}

}  // namespace
