// The MySQL adapter and its dump and import against the test MariaDB server
// (QUORV_TEST_MYSQL_*), with the mysqldump and mysql programs of the system.
#include <gtest/gtest.h>

#include <mysql.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "core/process.hpp"

#include "config/config.hpp"
#include "db_engines/factory.hpp"
#include "db_engines/mysql.hpp"

namespace qe = quorvane::db_engines;
namespace fs = std::filesystem;

namespace {

// A missing variable and an empty one both give "", which SetUp takes as the sign to skip.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A direct client connection of the test itself.
class Client {
 public:
  // The character set is an option of the handshake, so it is set before connecting; without
  // utf8mb4 the Polish letters of the round trip could change on the way. An empty db passes null
  // and leaves the session with no default database. The port must be numeric, as std::stoi throws
  // on an empty string.
  Client(const qe::ServerCredentials& c, const std::string& db = "") : m_(mysql_init(nullptr)) {
    mysql_options(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(m_, c.host.c_str(), c.username.c_str(), c.password.c_str(),
                            db.empty() ? nullptr : db.c_str(), static_cast<unsigned>(std::stoi(c.port)), nullptr,
                            CLIENT_MULTI_STATEMENTS)) {
      throw std::runtime_error(mysql_error(m_));
    }
  }
  ~Client() { mysql_close(m_); }
  // Each result is fetched and freed before the next, because the client library refuses a new
  // query while results of the last one are pending. mysql_next_result gives 0 while there is
  // another result and -1 after the last.
  void exec(const std::string& sql) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_error(m_));
    do {
      if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
    } while (mysql_next_result(m_) == 0);
  }
  // Gives the first column of the first row. The text is copied before the result is freed, since
  // row points into the result's memory. No row and an SQL NULL both come back as "".
  std::string scalar(const std::string& sql) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_error(m_));
    MYSQL_RES* r = mysql_store_result(m_);
    MYSQL_ROW row = r ? mysql_fetch_row(r) : nullptr;
    std::string out = row && row[0] ? row[0] : "";
    if (r) mysql_free_result(r);
    return out;
  }
  // The server's own id for this session, the one that the process list shows and KILL takes, so
  // it can be matched with SessionRow::pid.
  unsigned long id() { return mysql_thread_id(m_); }
  // A killed session fails the query. On success the one-row result has to be taken and freed
  // before the connection can be used again; the comma expression does that and then yields true.
  bool alive() { return mysql_query(m_, "SELECT 1") == 0 && (mysql_free_result(mysql_store_result(m_)), true); }

 private:
  MYSQL* m_;
};

// Gives each test its own set of database names and a scratch directory, and drops those databases
// both before and after the test, so a test may create them without tidying up itself.
class MysqlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp while prefix_ is still empty, which is how TearDown knows that
    // there is nothing to clean.
    if (env("QUORV_TEST_MYSQL_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
    creds_.host = env("QUORV_TEST_MYSQL_HOST");
    creds_.port = env("QUORV_TEST_MYSQL_PORT");
    creds_.username = env("QUORV_TEST_MYSQL_USER");
    creds_.password = env("QUORV_TEST_MYSQL_PASSWORD");
    // The process id keeps two runs on the same server from dropping each other's databases.
    prefix_ = "qv_it_eng_" + std::to_string(::getpid());
    src_ = "-" + prefix_ + "_src";  // a leading hyphen must never read as an option
    copy_ = prefix_ + "_copy";
    app_ = prefix_ + "_app";
    // Holds a grave accent; stripping it instead of doubling it would give the name prefix_ +
    // "_ab", which the quoting test creates as a look-alike.
    tick_ = prefix_ + "_a`b";
    dir_ = fs::temp_directory_path() / prefix_;
    fs::create_directories(dir_);
    // Removes what a run that broke off under the same process id may have left, so the tests
    // start without these databases.
    cleanup();
  }
  void TearDown() override {
    if (prefix_.empty()) return;
    cleanup();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    // The database list test points DB_NAME at app_; setting it here keeps that value from
    // reaching later tests.
    quorvane::config::set("DB_NAME", "Quorvane");
  }
  // Uses a direct client and not the adapter, so it works even when the adapter's own drop is what
  // fails. The list must hold every database name the tests create: a test that adds a name has to
  // add it here too, or the database stays on the server.
  void cleanup() {
    Client c(creds_);
    for (const std::string& db : {src_, copy_, app_, tick_, prefix_ + "_ab", prefix_ + "_COPY"}) {
      std::string quoted;
      // Inside a quoted MySQL identifier a grave accent is written twice, so a`b becomes `a``b`.
      for (char ch : db) quoted += ch == '`' ? std::string("``") : std::string(1, ch);
      c.exec("DROP DATABASE IF EXISTS `" + quoted + "`");
    }
  }
  qe::ServerCredentials creds_;
  std::string prefix_, src_, copy_, app_, tick_;
  fs::path dir_;
};

TEST_F(MysqlServer, ConnectionTest) {
  auto adapter = qe::get_adapter("mysql", creds_);
  EXPECT_EQ(adapter->test_connection(true), (qe::ConnectionTestResult{true, "OK"}));
  qe::ServerCredentials wrong = creds_;
  wrong.password = "definitely-wrong";
  // A refused login comes back as a false result with the server's text, not as an exception.
  const auto [ok, message] = qe::MysqlAdapter(wrong).test_connection();
  EXPECT_FALSE(ok);
  EXPECT_NE(message.find("Access denied"), std::string::npos) << message;
}

TEST_F(MysqlServer, LocalHostWithoutAddressStillUsesTheGivenPort) {
  // No host, or "localhost": the local machine on the record's port, not
  // the library's default socket.
  for (const std::string host : {"", "localhost"}) {
    qe::ServerCredentials local = creds_;
    local.host = host;
    EXPECT_EQ(qe::MysqlAdapter(local).test_connection(true), (qe::ConnectionTestResult{true, "OK"})) << host;
  }
}

TEST_F(MysqlServer, DatabaseListHidesSystemAndApplicationDatabases) {
  quorvane::config::set("DB_NAME", app_);
  qe::MysqlAdapter adapter(creds_);
  adapter.create_database(copy_);
  // app_ really exists on the server, so its absence from the list can only come from the filter
  // on DB_NAME.
  adapter.create_database(app_);
  const auto names = adapter.list_databases();
  EXPECT_NE(std::find(names.begin(), names.end(), copy_), names.end());
  for (const std::string hidden : {"mysql", "information_schema", "performance_schema", "sys", app_.c_str()}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), hidden), names.end()) << hidden;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(MysqlServer, GraveAccentsAreQuotedNotStripped) {
  qe::MysqlAdapter adapter(creds_);
  adapter.create_database(prefix_ + "_ab");
  adapter.create_database(tick_);
  adapter.create_database(tick_);  // existing: no error
  auto names = adapter.list_databases();
  EXPECT_NE(std::find(names.begin(), names.end(), tick_), names.end());
  adapter.drop_database(tick_);
  adapter.drop_database(tick_);  // missing: no error
  names = adapter.list_databases();
  EXPECT_EQ(std::find(names.begin(), names.end(), tick_), names.end());
  // The look-alike database without the accent is untouched.
  EXPECT_NE(std::find(names.begin(), names.end(), prefix_ + "_ab"), names.end());
}

TEST_F(MysqlServer, SecondSessionIsListedAndTerminated) {
  qe::MysqlAdapter adapter(creds_);
  adapter.create_database(copy_);
  Client other(creds_, copy_);
  Client idle(creds_);
  // The list is a snapshot, so both clients have to be connected before it is taken.
  const auto sessions = adapter.list_active_connections();
  auto find = [&](unsigned long id) {
    return std::find_if(sessions.begin(), sessions.end(),
                        [&](const qe::SessionRow& r) { return r.pid == static_cast<long long>(id); });
  };
  auto it = find(other.id());
  // Must be fatal, because the iterator is dereferenced in the checks that follow.
  ASSERT_NE(it, sessions.end());
  EXPECT_EQ(it->database, copy_);
  EXPECT_EQ(it->user, creds_.username);
  EXPECT_EQ(it->client_address, "127.0.0.1");
  // Sleep is the command the process list shows for a session waiting for its next statement; both
  // the application name and the state are expected to carry it.
  EXPECT_EQ(it->application_name, "Sleep");
  EXPECT_EQ(it->state, "Sleep");
  ASSERT_NE(find(idle.id()), sessions.end());
  // This client connected without a default database, for which the row holds a placeholder text.
  EXPECT_EQ(find(idle.id())->database, "(no-db)");

  EXPECT_TRUE(adapter.terminate_connection(static_cast<long long>(other.id())));
  EXPECT_FALSE(other.alive());
  // A session that is not there (ended already) is no error.
  EXPECT_FALSE(adapter.terminate_connection(99999999));
}

TEST_F(MysqlServer, DumpAndImportRoundTripWithRoutinesAndTriggers) {
  qe::MysqlAdapter adapter(creds_);
  adapter.create_database(src_);
  {
    Client c(creds_, src_);
    c.exec("CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(50), note TEXT) DEFAULT CHARSET=utf8mb4");
    c.exec("CREATE TABLE audit (id INT AUTO_INCREMENT PRIMARY KEY, item_id INT)");
    // Inserting the 250 items makes the trigger write 250 audit rows. If it fired again while the
    // dump was loaded, the audit rows of the copy would no longer match the source.
    c.exec("CREATE TRIGGER items_ai AFTER INSERT ON items FOR EACH ROW INSERT INTO audit (item_id) VALUES (NEW.id)");
    c.exec("CREATE PROCEDURE count_items() SELECT COUNT(*) FROM items");
    // Disabled, so the scheduler does not run it during the test; its condition matches no row in
    // any case.
    c.exec("CREATE EVENT purge_audit ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM audit WHERE item_id < 0");
    std::string values;
    for (int i = 1; i <= 250; ++i) {
      if (!values.empty()) values += ",";
      // Row 7, for example, is (7, 'zażółć 7', 'it''s'): letters outside ASCII and a quote that
      // the dump must escape again. Its name is read back from the copy below.
      values += "(" + std::to_string(i) + ", 'zażółć " + std::to_string(i) + "', 'it''s')";
    }
    c.exec("INSERT INTO items VALUES " + values);
  }
  const std::string dump = (dir_ / "dump.sql").string();
  std::vector<int> progress;
  adapter.export_database_sql(src_, dump, [&](int p, const std::string&) { progress.push_back(p); });
  // The callback is expected exactly twice, with 10 and then 100; an added progress step has to be
  // added here as well.
  EXPECT_EQ(progress, (std::vector<int>{10, 100}));
  EXPECT_GT(fs::file_size(dump), 0u);

  adapter.create_database(copy_);
  // The target comes from the first argument alone and must exist already, hence the
  // create_database before it.
  adapter.execute_sql_file(copy_, dump);
  Client src(creds_, src_);
  Client copy(creds_, copy_);
  for (const std::string table : {"items", "audit"}) {
    EXPECT_EQ(copy.scalar("SELECT COUNT(*) FROM " + table), src.scalar("SELECT COUNT(*) FROM " + table)) << table;
  }
  EXPECT_EQ(copy.scalar("SELECT name FROM items WHERE id = 7"), "zażółć 7");
  EXPECT_EQ(copy.scalar("SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = '" + copy_ +
                        "' AND ROUTINE_NAME = 'count_items'"),
            "1");
  EXPECT_EQ(copy.scalar("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = '" + copy_ +
                        "' AND TRIGGER_NAME = 'items_ai'"),
            "1");
  EXPECT_EQ(copy.scalar("SELECT CONCAT(STATUS, ' ', INTERVAL_VALUE, ' ', INTERVAL_FIELD) FROM "
                        "information_schema.EVENTS WHERE EVENT_SCHEMA = '" + copy_ +
                        "' AND EVENT_NAME = 'purge_audit'"),
            "DISABLED 1 DAY");
  // The dump names no database: nothing was written back into the source.
  EXPECT_EQ(src.scalar("SELECT COUNT(*) FROM audit"), "250");

  adapter.drop_database(copy_);
  const auto names = adapter.list_databases();
  EXPECT_EQ(std::find(names.begin(), names.end(), copy_), names.end());
}

// An open transaction on the database holds a metadata lock that the DROP
// would wait for a day: the other sessions are ended first (and named by
// their users), ours is kept.
TEST_F(MysqlServer, DropEndsTheOtherSessionsOnTheDatabase) {
  qe::MysqlAdapter adapter(creds_);
  adapter.create_database(copy_);
  Client busy(creds_, copy_);
  busy.exec("CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
  busy.exec("START TRANSACTION");
  // From here the open transaction holds a metadata lock on t until it ends, which is what a DROP
  // DATABASE has to wait for.
  busy.exec("INSERT INTO t VALUES (1)");
  busy.exec("SELECT COUNT(*) FROM t");
  Client elsewhere(creds_);
  std::vector<std::string> ended;
  // One user name in ended means one session was ended: busy, whose default database is copy_, but
  // not elsewhere, which has none.
  adapter.drop_database(copy_, &ended);
  EXPECT_EQ(ended, std::vector<std::string>({creds_.username}));
  EXPECT_FALSE(busy.alive());
  EXPECT_TRUE(elsewhere.alive());
  const auto names = adapter.list_databases();
  EXPECT_EQ(std::find(names.begin(), names.end(), copy_), names.end());
}

// A lock held from a session on another database is not ended: the DROP
// waits its bounded time and fails saying why, the database left as it is.
TEST_F(MysqlServer, DropBlockedFromElsewhereFailsWithAClearText) {
  qe::MysqlAdapter adapter(creds_);
  adapter.create_database(copy_);
  adapter.create_database(app_);
  {
    Client c(creds_, copy_);
    c.exec("CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
  }
  // Its default database is app_, so the process list does not tie it to copy_, yet its read of
  // copy_.t inside an open transaction locks that table until the COMMIT.
  Client holder(creds_, app_);
  holder.exec("START TRANSACTION");
  holder.exec("SELECT COUNT(*) FROM `" + copy_ + "`.t");
  // One second keeps the test short, and the same figure appears in the expected message as "w 1
  // s.".
  qe::detail::set_mysql_drop_lock_wait(1);
  try {
    adapter.drop_database(copy_);
    // Not FAIL(), which would return at once and leave the one-second wait set for the tests that
    // follow.
    ADD_FAILURE() << "dropped";
  } catch (const quorvane::core::RuntimeFailure& e) {
    EXPECT_EQ(std::string(e.what()),
              "Baza " + copy_ + " jest zablokowana przez inne sesje; nie udało się jej usunąć w 1 s.");
  }
  // Stands after the catch so that it runs whether the drop failed or went through.
  qe::detail::set_mysql_drop_lock_wait(std::nullopt);
  EXPECT_TRUE(holder.alive());
  holder.exec("COMMIT");
  const auto names = adapter.list_databases();
  EXPECT_NE(std::find(names.begin(), names.end(), copy_), names.end());
}

// The process list compares database names without case: a session on a
// database whose name differs only in case is another database's and stays.
TEST_F(MysqlServer, DropEndsOnlyTheSessionsOfThatVeryName) {
  Client probe(creds_);
  // Only 0 compares names with case; with other values _copy and _COPY would be one database and
  // the test would have no second one to spare.
  if (probe.scalar("SELECT @@lower_case_table_names") != "0") GTEST_SKIP() << "names without case on this server";
  qe::MysqlAdapter adapter(creds_);
  adapter.create_database(copy_);
  adapter.create_database(prefix_ + "_COPY");
  Client mine(creds_, copy_);
  Client other(creds_, prefix_ + "_COPY");
  adapter.drop_database(copy_);
  EXPECT_FALSE(mine.alive());
  EXPECT_TRUE(other.alive());
  const auto names = adapter.list_databases();
  EXPECT_NE(std::find(names.begin(), names.end(), prefix_ + "_COPY"), names.end());
}

// The import bounds its lock waits too: a table held by an open transaction
// elsewhere fails the import with the server's text instead of hanging it.
TEST_F(MysqlServer, ImportBlockedByALockFailsAfterItsBoundedWait) {
  qe::MysqlAdapter adapter(creds_);
  adapter.create_database(copy_);
  adapter.create_database(app_);
  {
    Client c(creds_, copy_);
    c.exec("CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
  }
  Client holder(creds_, app_);
  holder.exec("START TRANSACTION");
  holder.exec("SELECT COUNT(*) FROM `" + copy_ + "`.t");
  // The script holds a single DROP TABLE, which needs an exclusive metadata lock and so waits for
  // holder. The stream is a temporary that closes at the end of its statement, so the text is on
  // disk before the import reads it.
  const std::string sql = (dir_ / "drop_t.sql").string();
  { std::ofstream(sql) << "DROP TABLE t;\n"; }
  qe::detail::set_mysql_drop_lock_wait(1);
  try {
    adapter.execute_sql_file(copy_, sql);
    ADD_FAILURE() << "imported";
  } catch (const quorvane::core::RuntimeFailure& e) {
    // Searches for the text instead of comparing the whole, as the mysql program puts its own
    // error number and line in front.
    EXPECT_NE(std::string(e.what()).find("Lock wait timeout exceeded"), std::string::npos) << e.what();
  }
  qe::detail::set_mysql_drop_lock_wait(std::nullopt);
  EXPECT_TRUE(holder.alive());
  holder.exec("COMMIT");
}

TEST_F(MysqlServer, CancelledDumpEndsAndLeavesNoProcess) {
  int pid = -1;
  qe::MysqlAdapter adapter(creds_);
  // The process id is known only through this callback, so it has to be set before the export
  // starts.
  adapter.register_proc = [&](const std::shared_ptr<quorvane::core::Process>& p) { pid = p->pid(); };
  try {
    // The cancel function answers true from its first call. The mysql system database is there on
    // every server, so nothing has to be created.
    adapter.export_database_sql("mysql", (dir_ / "c.sql").string(), {}, [] { return true; });
    FAIL();
  } catch (const quorvane::core::RuntimeFailure& e) {
    EXPECT_EQ(std::string(e.what()), qe::kCancelled);
  }
  // Guards the two calls below: with pid still -1, waitpid would take any child and kill would
  // address every process it may signal, not the dump alone.
  ASSERT_GT(pid, 0);
  // Reaped: the id names no process of ours any more.
  EXPECT_NE(::waitpid(pid, nullptr, WNOHANG), pid);
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(MysqlServer, ImportIntoMissingDatabaseFailsWithTheClientsText) {
  const std::string sql = (dir_ / "x.sql").string();
  { std::ofstream(sql) << "SELECT 1;\n"; }
  try {
    // The script itself is valid, so the failure can only come from the database name.
    qe::MysqlAdapter(creds_).execute_sql_file(prefix_ + "_missing", sql);
    FAIL();
  } catch (const quorvane::core::RuntimeFailure& e) {
    EXPECT_NE(std::string(e.what()).find("Unknown database"), std::string::npos) << e.what();
  }
}

TEST_F(MysqlServer, DumpWithWrongPasswordFails) {
  qe::ServerCredentials wrong = creds_;
  wrong.password = "definitely-wrong";
  try {
    qe::MysqlAdapter(wrong).export_database_sql("mysql", (dir_ / "d.sql").string());
    FAIL();
  } catch (const quorvane::core::RuntimeFailure& e) {
    EXPECT_NE(std::string(e.what()).find("Access denied"), std::string::npos) << e.what();
  }
}

}  // namespace
