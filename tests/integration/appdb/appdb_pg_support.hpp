// Fixture for tests against the shared PostgreSQL test server: each test
// gets its own application database (a unique DB_NAME), created and dropped
// by the test, and its own data folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "appdb/appdb_test_support.hpp"
#include "appdb/pg.hpp"
#include "core/crypto.hpp"

namespace qv_test {

// Where the shared test server is, taken from the environment. All three variables must be set,
// otherwise there is no server and the tests are skipped.
struct PgServer {
  std::string host, port, password;
  static std::optional<PgServer> from_env() {
    const char* h = std::getenv("QUORV_TEST_PG_HOST");
    const char* p = std::getenv("QUORV_TEST_PG_PORT");
    const char* w = std::getenv("QUORV_TEST_PG_PASSWORD");
    if (!h || !p || !w) return std::nullopt;
    return PgServer{h, p, w};
  }
};

class AppdbPgTest : public AppdbEnvironment {
 protected:
  void SetUp() override {
    auto server = PgServer::from_env();
    // The skip leaves SetUp before dbname_ is filled, and TearDown still runs afterwards. The
    // empty name tells it that there is nothing to drop.
    if (!server) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    server_ = *server;
    AppdbEnvironment::SetUp();
    // Six random bytes give 12 hex digits, which keeps parallel runs on one server apart. The
    // capitals in the prefix mean the name must be quoted in SQL, or PostgreSQL folds it to lower
    // case.
    dbname_ = "QvAppdb_" + quorvane::core::hex_encode(quorvane::core::random_bytes(6));
    quorvane::config::set("SERVER", server_.host);
    quorvane::config::set("PG_PORT", server_.port);
    quorvane::config::set("PGPASSWORD", server_.password);
    quorvane::config::set("PG_ADMIN_USER", "postgres");
    quorvane::config::set("DB_NAME", dbname_);
    // Registered schema extensions outlive a test, so they are cleared before and after each one.
    quorvane::appdb::detail::clear_schema_extensions();
  }
  void TearDown() override {
    if (dbname_.empty()) return;
    quorvane::appdb::detail::clear_schema_extensions();
    try {
      auto conn = admin();
      // FORCE ends sessions still open on the database, which would otherwise block the drop. IF
      // EXISTS covers tests that never created it.
      conn.exec("DROP DATABASE IF EXISTS " + conn.quote_identifier(dbname_) + " WITH (FORCE)");
    } catch (const std::exception& e) {
      // A failed drop is reported but not thrown, so the base class still gets to clean up.
      ADD_FAILURE() << "drop " << dbname_ << ": " << e.what();
    }
    AppdbEnvironment::TearDown();
  }
  // Connects to the "postgres" database, since a database cannot be dropped from a session
  // connected to it.
  quorvane::appdb::PgConnection admin() {
    return quorvane::appdb::PgConnection::open({{"host", server_.host},
                                                {"port", server_.port},
                                                {"user", "postgres"},
                                                {"dbname", "postgres"},
                                                {"password", server_.password}});
  }
  // A direct connection to this test's application database.
  quorvane::appdb::PgConnection db() {
    return quorvane::appdb::PgConnection::open({{"host", server_.host},
                                                {"port", server_.port},
                                                {"user", "postgres"},
                                                {"dbname", dbname_},
                                                {"password", server_.password}});
  }
  void create_empty_database() {
    auto conn = admin();
    conn.exec("CREATE DATABASE " + conn.quote_identifier(dbname_));
  }
  // The application database with its current schema.
  void create_current_schema() {
    quorvane::appdb::create_database_if_not_exists();
    // A failed ASSERT in a helper returns from the helper only; the calling test goes on with the
    // failure recorded.
    ASSERT_TRUE(quorvane::appdb::ensure_application_schema(true));
  }
  // Leaves the user at its default; tests that need another one change the returned copy.
  quorvane::appdb::KeyProbeTarget target() const {
    quorvane::appdb::KeyProbeTarget t;
    t.host = server_.host;
    t.port = std::stoi(server_.port);
    t.password = server_.password;
    t.dbname = dbname_;
    return t;
  }

  PgServer server_;
  std::string dbname_;
};

}  // namespace qv_test
