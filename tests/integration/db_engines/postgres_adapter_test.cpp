// The PostgreSQL adapter, version detection and tool resolution against the
// test server (QUORV_TEST_PG_*).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

#include "config/config.hpp"
#include "db_engines/factory.hpp"
#include "db_engines/pg_connect_util.hpp"
#include "db_engines/pg_server_version.hpp"
#include "db_engines/pg_tool_selector.hpp"
#include "db_engines/postgres.hpp"

namespace qe = quorvane::db_engines;

namespace {

// Returns "" for an unset variable as well as an empty one, which lets SetUp treat both as not
// configured.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Gives each test two new databases, one playing the user's and one the application's own, and
// drops both afterwards. The server is shared, so names carry the process id and administrative
// statements go through the "postgres" database.
class PostgresServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("QUORV_TEST_PG_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    creds_.host = env("QUORV_TEST_PG_HOST");
    creds_.port = env("QUORV_TEST_PG_PORT");
    creds_.username = env("QUORV_TEST_PG_USER").empty() ? "postgres" : env("QUORV_TEST_PG_USER");
    creds_.password = env("QUORV_TEST_PG_PASSWORD");
    // Set only after the skip check, because TearDown also runs for a skipped test and takes an
    // empty prefix to mean that nothing was made. With pid 4711 the databases are
    // qv_it_eng_4711_user and qv_it_eng_4711_app.
    prefix_ = "qv_it_eng_" + std::to_string(::getpid());
    user_db_ = prefix_ + "_user";
    app_db_ = prefix_ + "_app";
    // Makes the second database the application's own for this process, which is what the list
    // test expects to be hidden.
    quorvane::config::set("DB_NAME", app_db_);
    // Clears what a run that was killed under the same pid may have left; CREATE DATABASE fails on
    // an existing name.
    admin_exec("DROP DATABASE IF EXISTS \"" + user_db_ + "\"");
    admin_exec("DROP DATABASE IF EXISTS \"" + app_db_ + "\"");
    admin_exec("CREATE DATABASE \"" + user_db_ + "\"");
    admin_exec("CREATE DATABASE \"" + app_db_ + "\"");
  }
  void TearDown() override {
    if (prefix_.empty()) return;
    for (const std::string& db : {user_db_, app_db_}) {
      // PostgreSQL refuses to drop a database while sessions are connected to it, so those are
      // ended first.
      admin_exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db + "'");
      admin_exec("DROP DATABASE IF EXISTS \"" + db + "\"");
    }
    // The setting belongs to the whole process and would otherwise name a dropped database in
    // later tests.
    quorvane::config::set("DB_NAME", "Quorvane");
  }
  // The order matters: PgConnectFailuresStayReadable replaces the password by its position, index
  // 3.
  qe::PgParams params(const std::string& dbname) const {
    return {{"host", creds_.host}, {"port", creds_.port},         {"user", creds_.username},
            {"password", creds_.password}, {"dbname", dbname}, {"connect_timeout", "5"}};
  }
  // Connects to "postgres" because a session can't drop the database it is connected to.
  void admin_exec(const std::string& sql) {
    qe::PgSession s = qe::PgSession::open(params("postgres"));
    s.exec(sql);
  }
  qe::ServerCredentials creds_;
  std::string prefix_, user_db_, app_db_;
};

TEST_F(PostgresServer, ConnectionTest) {
  auto adapter = qe::get_adapter("postgres", creds_);
  EXPECT_EQ(adapter->test_connection(true), (qe::ConnectionTestResult{true, "OK"}));
  // A copy, since TearDown still needs the working password in creds_.
  qe::ServerCredentials wrong = creds_;
  wrong.password = "definitely-wrong";
  // A refused login comes back as a false result with the server's text, not as an exception.
  const auto [ok, message] = qe::PostgresAdapter(wrong).test_connection();
  EXPECT_FALSE(ok);
  EXPECT_NE(message.find("password authentication failed"), std::string::npos) << message;
}

TEST_F(PostgresServer, DatabaseListHidesSystemAndApplicationDatabases) {
  const auto names = qe::PostgresAdapter(creds_).list_databases();
  EXPECT_NE(std::find(names.begin(), names.end(), user_db_), names.end());
  // c_str() gives all the elements the same type, const char*; with a std::string among them the
  // braced list would not compile.
  for (const std::string hidden : {"postgres", "template0", "template1", "Quorvane", app_db_.c_str()}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), hidden), names.end()) << hidden;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(PostgresServer, SecondSessionIsListedAndTerminated) {
  qe::PgParams p = params(user_db_);
  // A name of its own lets the test check that the listed row carries what the client sent.
  p.emplace_back("application_name", "qv-engines-test");
  qe::PgSession other = qe::PgSession::open(p);
  const std::string pid = other.exec("SELECT pg_backend_pid()").rows.at(0).at(0).value();

  qe::PostgresAdapter adapter(creds_);
  const auto sessions = adapter.list_active_connections();
  auto it = std::find_if(sessions.begin(), sessions.end(),
                         [&](const qe::SessionRow& r) { return std::to_string(r.pid) == pid; });
  // Fatal, because the lines below dereference the iterator.
  ASSERT_NE(it, sessions.end());
  EXPECT_EQ(it->database, user_db_);
  EXPECT_EQ(it->user, creds_.username);
  EXPECT_EQ(it->application_name, "qv-engines-test");
  EXPECT_TRUE(it->started_at.has_value());
  // Sessions on the maintenance database are kept out of the list.
  for (const auto& r : sessions) EXPECT_NE(r.database, "postgres");

  EXPECT_TRUE(adapter.terminate_connection(std::stoll(pid)));
  EXPECT_THROW(other.exec("SELECT 1"), qe::PgDriverError);
  // A pid that names no backend gives false rather than an exception.
  EXPECT_FALSE(adapter.terminate_connection(999999));
}

TEST_F(PostgresServer, VersionAndToolResolution) {
  // Both caches outlive a single test, so they are emptied to make the answers come from this
  // server and this machine's disk.
  qe::detail::reset_server_version_cache();
  qe::detail::reset_client_scan_cache();
  const qe::PgVersion v = qe::detect_server_pg_version(creds_.host, creds_.port, creds_.username, creds_.password);
  // Ties the test to a version 15 server; the paths below also need the version 15 client tools
  // installed.
  EXPECT_EQ(v.major, 15);

  qe::ResolveToolsArgs args;
  // A folder that doesn't exist, so no tools can be found under it and the system's own must be
  // chosen.
  args.base_dir = "/nonexistent-app";
  args.runtime_is_linux = true;
  args.host = creds_.host;
  args.port = creds_.port;
  args.user = creds_.username;
  args.password = creds_.password;
  const qe::ToolResolution r = qe::resolve_pg_tools(args);
  // Server and client are both major version 15, hence the exact match.
  EXPECT_EQ(r.selection_reason, "exact_major");
  EXPECT_EQ(r.server_major, 15);
  EXPECT_EQ(r.client_major, 15);
  EXPECT_EQ(r.bin_dir, "/usr/lib/postgresql/15/bin");
  EXPECT_EQ(r.pg_dump, "/usr/lib/postgresql/15/bin/pg_dump");
  EXPECT_EQ(r.psql, "/usr/lib/postgresql/15/bin/psql");
  EXPECT_EQ(r.pg_dumpall, "/usr/lib/postgresql/15/bin/pg_dumpall");
  EXPECT_EQ(r.pg_restore, "/usr/lib/postgresql/15/bin/pg_restore");

  const auto described = qe::describe_available_clients("/nonexistent-app", true, std::nullopt, false);
  ASSERT_FALSE(described.clients.empty());
  // value_or turns a missing label into a failed check instead of an exception.
  EXPECT_NE(described.clients.back().version_label.value_or("").find("PostgreSQL"), std::string::npos);
}

TEST_F(PostgresServer, PgConnectFailuresStayReadable) {
  qe::PgParams p = params("postgres");
  // Index 3 is the password in the list params() builds.
  p[3].second = "definitely-wrong";
  try {
    qe::pg_connect(p);
    FAIL();
  } catch (const qe::PgOperationalError& e) {
    EXPECT_NE(qe::safe_pg_error_message(e).find("password authentication failed"), std::string::npos);
  }
  qe::PgSession ok = qe::pg_connect(params("postgres"));
  // Checks the encoding the session really has by asking the server, after a failed attempt has
  // gone before.
  EXPECT_EQ(ok.exec("SHOW client_encoding").rows.at(0).at(0), "UTF8");
}

}  // namespace
