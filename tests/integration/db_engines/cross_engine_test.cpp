// Cross-engine copies against the test PostgreSQL and MariaDB servers
// (QUORV_TEST_PG_*, QUORV_TEST_MYSQL_*), SQL Server sides through the
// scripted ODBC fake.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>

#include "appdb/pg.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "db_engines/cross_catalogue.hpp"
#include "db_engines/cross_engine.hpp"
#include "db_engines/mysql_session.hpp"
#include "db_engines/fake_odbc.hpp"

namespace qe = quorvane::db_engines;
namespace appdb = quorvane::appdb;
namespace odbc = quorvane::db_engines::odbc;
using quorvane::testing::FakeOdbc;
using quorvane::testing::FakeResult;
using ::testing::HasSubstr;

namespace {

std::string env(const char* name) {
  // getenv gives null for an unset name, and building a string from null is undefined. Unset and
  // empty therefore both read as "", which SetUp treats as not configured.
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Returns a new copy on each call, so a test may change the user or password of its own copy, as
// the one-connection case does.
qe::ServerCredentials pg_creds() {
  qe::ServerCredentials c;
  c.host = env("QUORV_TEST_PG_HOST");
  c.port = env("QUORV_TEST_PG_PORT");
  c.username = env("QUORV_TEST_PG_USER");
  c.password = env("QUORV_TEST_PG_PASSWORD");
  return c;
}

qe::ServerCredentials my_creds() {
  qe::ServerCredentials c;
  c.host = env("QUORV_TEST_MYSQL_HOST");
  c.port = env("QUORV_TEST_MYSQL_PORT");
  c.username = env("QUORV_TEST_MYSQL_USER");
  c.password = env("QUORV_TEST_MYSQL_PASSWORD");
  return c;
}

// Records the progress calls in order, for comparing percentages and messages. The callback holds
// this object's address, so the object has to stay in place and outlive the copy.
struct Progress {
  std::vector<std::pair<double, std::string>> calls;
  qe::ProgressCallback cb() {
    return [this](double p, const std::string& m) { calls.emplace_back(p, m); };
  }
};

// Scratch databases on both servers, dropped at the end.
class CrossEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both servers are needed even by tests that use one of them, since TearDown connects to both.
    if (env("QUORV_TEST_PG_HOST").empty() || env("QUORV_TEST_MYSQL_HOST").empty()) {
      GTEST_SKIP() << "QUORV_TEST_PG_* / QUORV_TEST_MYSQL_* not set";
    }
    // Process id and test name keep databases apart when several test processes share the servers.
    // A skipped SetUp leaves the suffix empty, and TearDown reads that as nothing to drop.
    suffix_ = std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Lower case keeps the name the same on a MySQL server that folds database names; the row
    // counts are keyed by that name. The unsigned char parameter matters because tolower is
    // undefined for negative values.
    std::transform(suffix_.begin(), suffix_.end(), suffix_.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  void TearDown() override {
    if (suffix_.empty()) return;
    auto admin = qe::cross_pg_connect(pg_creds(), "postgres");
    // FORCE ends sessions still connected to the database; without it one such session would make
    // PostgreSQL refuse the drop.
    for (const auto& db : pg_dbs_) admin.exec("DROP DATABASE IF EXISTS " + admin.quote_identifier(db) + " WITH (FORCE)");
    auto my = my_admin();
    for (const auto& db : my_dbs_) my.exec("DROP DATABASE IF EXISTS " + qe::mysql_q(db));
  }
  // Makes an empty database and notes it for TearDown. It works from the postgres database because
  // a database cannot be dropped by a session connected to it, and it first drops one left behind
  // under the same name.
  std::string pg_db(const std::string& name) {
    const std::string db = "qv_x_" + name + "_" + suffix_;
    auto admin = qe::cross_pg_connect(pg_creds(), "postgres");
    admin.exec("DROP DATABASE IF EXISTS " + admin.quote_identifier(db));
    admin.exec("CREATE DATABASE " + admin.quote_identifier(db));
    pg_dbs_.push_back(db);
    return db;
  }
  // The counterpart of pg_db. Both may be called with the same short name, since the databases
  // live on different servers. utf8mb4 lets the tables hold the Polish text of the tests.
  std::string my_db(const std::string& name) {
    const std::string db = "qv_x_" + name + "_" + suffix_;
    auto my = my_admin();
    my.exec("DROP DATABASE IF EXISTS " + qe::mysql_q(db));
    my.exec("CREATE DATABASE " + qe::mysql_q(db) + " CHARACTER SET utf8mb4");
    my_dbs_.push_back(db);
    return db;
  }
  static qe::MysqlSession my_admin(const std::optional<std::string>& db = std::nullopt) {
    qe::MysqlOpenOptions o;
    o.database = db;
    // With autocommit the fixture's statements are visible to the copy's own sessions at once,
    // without a commit in each test.
    o.autocommit = true;
    return qe::MysqlSession::open(my_creds(), o);
  }
  // Gives the first column of the first row as text. No row and SQL NULL both give "NULL", so a
  // check that must tell them apart has to do so in its SQL.
  static std::string my_scalar(qe::MysqlSession& s, const std::string& sql) {
    const auto rows = s.query(sql);
    return rows.empty() || !rows[0][0] ? "NULL" : *rows[0][0];
  }
  // The same rule as my_scalar: rows after the first are ignored, so a query that can return
  // several needs an ORDER BY.
  static std::string pg_scalar(appdb::PgConnection& c, const std::string& sql) {
    const auto r = c.exec(sql);
    return r.empty() || !r.at(0, 0) ? "NULL" : *r.at(0, 0);
  }
  std::string suffix_;
  std::vector<std::string> pg_dbs_;
  std::vector<std::string> my_dbs_;
};

// n counts characters, not bytes: each of the ten letters takes two bytes in UTF-8, so
// polish(17000) is 34000 bytes. A length measured in bytes would show up in the checks.
std::string polish(std::size_t n) {
  static const std::string letters[] = {"ą", "ć", "ę", "ł", "ń", "ó", "ś", "ź", "ż", "Ż"};
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += letters[i % 10];
  return s;
}

// A SQL Server side through the scripted fake.
struct FakeServer {
  // Members are built in the order they are declared, so odbc and clock have to stand before the
  // adapter that is given them.
  FakeOdbc odbc;
  quorvane::core::ManualClock clock;
  qe::MssqlAdapter adapter{qe::ServerCredentials{}, odbc, clock, [](double) {}};

  // What reached the server to change it, in order: statements other than
  // reads, many-rows executions, commits and rollbacks.
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& e : odbc.log) {
      // "execute_many: " does not begin with "execute: ", so many-row executions fall through to
      // the second branch. Reads are recognised by SELECT right after the prefix.
      if (e.rfind("execute: ", 0) == 0 && e.rfind("execute: SELECT", 0) != 0) {
        // Nine is the length of "execute: ", so a plain statement is returned as bare SQL, while
        // the entries of the other branch keep their full text.
        out.push_back(e.substr(9));
      } else if (e == "commit" || e == "rollback" || e.rfind("execute_many: ", 0) == 0) {
        out.push_back(e);
      }
    }
    return out;
  }
};

TEST_F(CrossEngine, PostgresToMariadbAndBack) {
  const std::string src = pg_db("src");
  const std::string mid = my_db("mid");
  const std::string back = pg_db("back");
  {
    {
      auto admin = qe::cross_pg_connect(pg_creds(), "postgres");
      // A database's TimeZone setting applies to sessions opened afterwards, so it is set before
      // the source connection below is made.
      admin.exec("ALTER DATABASE " + admin.quote_identifier(src) + " SET TimeZone = 'Europe/Warsaw'");
    }
    auto c = qe::cross_pg_connect(pg_creds(), src);
    c.exec("CREATE SCHEMA sales");
    // The names hold a double quote and a backtick, the quoting characters of PostgreSQL and
    // MySQL, so a name quoted wrongly on either side breaks the statement.
    c.exec(
        "CREATE TABLE public.\"we\"\"ird\" (id serial, \"a`b\" numeric(20,6), ts timestamp(6), tz timestamptz, "
        "d date, t time(6), b boolean, by bytea, u uuid, j json, arr int[], v varchar(20000))");
    // Rows 1 to 4499 carry values derived from g. Row 1 has 12345678901234.123456 + 1, and its tz
    // is 00:30 UTC plus one hour, that is 01:30 UTC or 02:30 winter time in Warsaw.
    c.exec(
        "INSERT INTO public.\"we\"\"ird\" (\"a`b\", ts, tz, d, t, b, by, u, j, arr, v) SELECT "
        "12345678901234.123456 + g, TIMESTAMP '2024-03-05 10:00:00.123456' + g * INTERVAL '1 second', "
        "TIMESTAMPTZ '2024-10-27 02:30:00+02' + g * INTERVAL '1 hour', DATE '2024-01-01' + g, "
        "TIME '23:59:59.999999', g % 2 = 0, '\\x00ff10'::bytea, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', "
        "'{\"k\": [1, 2.5, \"ł\"]}', ARRAY[1, 2, 3], $1 FROM generate_series(1, 4499) g",
        {polish(17000)});
    // Takes the next serial value, 4500, and leaves the other columns NULL, so the last row tests
    // NULL in each type.
    c.exec("INSERT INTO public.\"we\"\"ird\" DEFAULT VALUES");
    c.exec("CREATE TABLE sales.orders (id serial, note text NOT NULL)");
    c.exec("INSERT INTO sales.orders (note) VALUES ('a'), ('b')");
    c.exec("CREATE TABLE public.empty (x int)");
  }
  Progress p;
  // The capital in "Postgres" is deliberate input: the engine names have to be matched without
  // regard to case.
  const auto counts = qe::migrate_cross_engine("Postgres", "mysql", pg_creds(), my_creds(), src, mid, p.cb());
  const qe::RowCounts want = {{"public.empty", {0, 0}}, {"public.we\"ird", {4500, 4500}}, {"sales.orders", {2, 2}}};
  EXPECT_EQ(counts, want);
  // Three tables give two calls each, one at the start and one when the table is done.
  ASSERT_EQ(p.calls.size(), 6u);
  EXPECT_DOUBLE_EQ(p.calls[0].first, 0.0);
  EXPECT_EQ(p.calls[0].second, "PostgreSQL → MySQL: public.empty (1/3)");
  // Index 3 is the end of the second table, so two of three tables are done: 2 * 100 / 3.
  EXPECT_DOUBLE_EQ(p.calls[3].first, 200.0 / 3);
  EXPECT_EQ(p.calls[3].second, "PostgreSQL → MySQL: public.we\"ird OK (4,500 wierszy)");
  EXPECT_DOUBLE_EQ(p.calls[5].first, 100.0);

  auto my = my_admin(mid);
  // MySQL has no schemas inside a database, so the schema becomes a prefix: sales.orders turns
  // into sales_orders, while tables of public keep their bare name.
  EXPECT_EQ(my_scalar(my, "SELECT COUNT(*) FROM `sales_orders`"), "2");
  // The source column is a serial without a primary key. MySQL demands a key on an AUTO_INCREMENT
  // column, so the copy has to add one.
  EXPECT_EQ(my_scalar(my, "SELECT COLUMN_KEY FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                          "TABLE_NAME = 'we\"ird' AND COLUMN_NAME = 'id'"),
            "PRI");
  // The first row: the autumn hour repeated in Warsaw stays two instants.
  EXPECT_EQ(my_scalar(my, "SELECT CONCAT_WS('|', `a``b`, ts, tz, d, t, b, HEX(`by`), u, j, arr, CHAR_LENGTH(v)) "
                          "FROM `we\"ird` WHERE id = 1"),
            "12345678901235.123456|2024-03-05 10:00:01.123456|2024-10-27 01:30:00.000000|2024-01-02|"
            "23:59:59.999999|0|00FF10|a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11|{\"k\": [1, 2.5, \"ł\"]}|[1, 2, 3]|17000");
  // Row 2 is one hour after row 1: 02:30 UTC. On a Warsaw clock row 1 reads 02:30 and row 2 reads
  // 03:30, so local times would show here as other values.
  EXPECT_EQ(my_scalar(my, "SELECT tz FROM `we\"ird` WHERE id = 2"), "2024-10-27 02:30:00.000000");
  // CONCAT_WS leaves out NULL arguments, so a result of just the id shows that the remaining
  // columns are NULL and not empty or zero.
  EXPECT_EQ(my_scalar(my, "SELECT CONCAT_WS('|', id, `a``b`, ts, tz, d, t, b, `by`, u, j, arr, v) "
                          "FROM `we\"ird` WHERE id = 4500"),
            "4500");

  Progress p2;
  const auto back_counts = qe::migrate_cross_engine("mysql", "postgres", my_creds(), pg_creds(), mid, back, p2.cb());
  // A MySQL source has no schema to name, so its tables are keyed by the database name, here that
  // of the middle database.
  const qe::RowCounts want_back = {
      {mid + ".empty", {0, 0}}, {mid + ".sales_orders", {2, 2}}, {mid + ".we\"ird", {4500, 4500}}};
  EXPECT_EQ(back_counts, want_back);
  EXPECT_EQ(p2.calls.back().second, "MySQL → PostgreSQL: " + mid + ".we\"ird OK (4,500 wierszy)");
  auto c = qe::cross_pg_connect(pg_creds(), back);
  // The way back keeps the values but not the first types: b prints as 0 and not f, and tz has no
  // offset. The comparison with repeat checks the 17000 letters themselves, not just their number.
  EXPECT_EQ(pg_scalar(c, "SELECT concat_ws('|', \"a`b\", ts, tz, d, t, b, encode(by, 'hex'), u, j, arr, "
                         "char_length(v), v = repeat('ąćęłńóśźżŻ', 1700)) FROM public.\"we\"\"ird\" WHERE id = 1"),
            "12345678901235.123456|2024-03-05 10:00:01.123456|2024-10-27 01:30:00|2024-01-02|23:59:59.999999|0|"
            "00ff10|a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11|{\"k\": [1, 2.5, \"ł\"]}|[1, 2, 3]|17000|t");
  EXPECT_EQ(pg_scalar(c, "SELECT count(*) FROM public.\"we\"\"ird\" WHERE id = 4500 AND \"a`b\" IS NULL AND ts IS NULL "
                         "AND tz IS NULL AND d IS NULL AND t IS NULL AND b IS NULL AND by IS NULL AND u IS NULL AND "
                         "j IS NULL AND arr IS NULL AND v IS NULL"),
            "1");
  // Distinct ids equal to the row count show that no chunk was written twice in place of another.
  EXPECT_EQ(pg_scalar(c, "SELECT count(DISTINCT id) FROM public.\"we\"\"ird\""), "4500");
}

// A partitioned table holds its rows in its partitions and an inheritance
// parent shows its children's rows: each row is copied and counted once,
// from the table that holds it.
TEST_F(CrossEngine, PartitionedAndInheritedRowsAreCopiedOnce) {
  const std::string src = pg_db("parts");
  const std::string tgt = my_db("parts");
  {
    auto c = qe::cross_pg_connect(pg_creds(), src);
    c.exec("CREATE TABLE meas (id int NOT NULL, day date NOT NULL, v int) PARTITION BY RANGE (day)");
    c.exec("CREATE TABLE meas_a PARTITION OF meas FOR VALUES FROM ('2024-01-01') TO ('2024-07-01')");
    c.exec("CREATE TABLE meas_b PARTITION OF meas FOR VALUES FROM ('2024-07-01') TO ('2025-01-01')");
    // 2024 is a leap year, so g % 366 gives days from 1 January to 31 December. Both partitions
    // get rows and none falls outside their ranges.
    c.exec("INSERT INTO meas SELECT g, DATE '2024-01-01' + (g % 366), g FROM generate_series(1, 5000) g");
    c.exec("CREATE TABLE city (id int, name text)");
    c.exec("CREATE TABLE capital (country text) INHERITS (city)");
    c.exec("INSERT INTO city VALUES (1, 'Kraków'), (2, 'Gdańsk')");
    // A plain SELECT from city would also return this row of capital. The expected count of 2 for
    // city holds only if the copy reads the parent's own rows.
    c.exec("INSERT INTO capital VALUES (3, 'Warszawa', 'PL')");
  }
  const auto counts = qe::migrate_cross_engine("postgres", "mysql", pg_creds(), my_creds(), src, tgt);
  auto c = qe::cross_pg_connect(pg_creds(), src);
  // The split between the partitions is asked of the source and not worked out here; the check
  // that both add up to 5000 keeps the comparison from passing with rows missing.
  const std::string a = pg_scalar(c, "SELECT count(*) FROM meas_a");
  const std::string b = pg_scalar(c, "SELECT count(*) FROM meas_b");
  const qe::RowCounts want = {{"public.capital", {1, 1}},
                              {"public.city", {2, 2}},
                              {"public.meas_a", {std::stoll(a), std::stoll(a)}},
                              {"public.meas_b", {std::stoll(b), std::stoll(b)}}};
  EXPECT_EQ(counts, want);
  EXPECT_EQ(std::stoll(a) + std::stoll(b), 5000);
  auto my = my_admin(tgt);
  // The partitioned parent holds no rows of its own and must not appear on the target, not even as
  // an empty table.
  EXPECT_EQ(my_scalar(my, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                          "TABLE_NAME = 'meas'"),
            "0");
  EXPECT_EQ(my_scalar(my, "SELECT (SELECT COUNT(*) FROM meas_a) + (SELECT COUNT(*) FROM meas_b)"), "5000");
  EXPECT_EQ(my_scalar(my, "SELECT GROUP_CONCAT(name ORDER BY id) FROM city"), "Kraków,Gdańsk");
}

TEST_F(CrossEngine, ClashingTargetsLeaveTheTargetUntouched) {
  const std::string tgt = my_db("clash");
  auto my = my_admin(tgt);
  // A table already in the target under the clashing name. Its row 7 shows afterwards whether the
  // copy touched it before it noticed the clash.
  my.exec("CREATE TABLE a_b (keep int)");
  my.exec("INSERT INTO a_b VALUES (7)");
  // 0 means that table names are compared with their case; other values make T and t the same
  // name. The expected outcome of the last case depends on it.
  const bool my_ignores_case = my_scalar(my, "SELECT @@lower_case_table_names") != "0";
  struct Case {
    std::vector<std::string> ddl;
    bool to_mssql;
    std::string error;  // empty: no clash
  };
  const std::vector<Case> cases = {
      {{"CREATE SCHEMA a", "CREATE TABLE public.a_b (x int)", "CREATE TABLE a.b (x int)"}, false,
       "Tabele a.b i public.a_b trafiają do jednej tabeli docelowej a_b."},
      // SQL Server's collations ignore case.
      {{"CREATE TABLE public.\"T\" (x int)", "CREATE TABLE public.t (x int)"}, true,
       "Tabele public.T i public.t trafiają do jednej tabeli docelowej dbo.t."},
      {{"CREATE SCHEMA dbo", "CREATE TABLE dbo.t (x int)", "CREATE TABLE public.t (x int)"}, true,
       "Tabele dbo.t i public.t trafiają do jednej tabeli docelowej dbo.t."},
      // MySQL ignores case only with lower_case_table_names (not by default
      // on Linux); without a clash the copy creates both tables, so last.
      {{"CREATE TABLE public.\"T\" (x int)", "CREATE TABLE public.t (x int)"}, false,
       my_ignores_case ? "Tabele public.T i public.t trafiają do jednej tabeli docelowej t." : ""},
  };
  // Order matters: the cases share one MySQL target, and the last may really copy into it, after
  // which the check for a lone a_b would no longer hold.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.ddl.back());
    const std::string src = pg_db("clash" + std::to_string(i));
    {
      auto pg = qe::cross_pg_connect(pg_creds(), src);
      for (const auto& sql : c.ddl) pg.exec(sql);
    }
    FakeServer fake;
    std::string error;
    try {
      if (c.to_mssql) {
        qe::migrate_postgres_to_mssql(pg_creds(), src, fake.adapter, "dst");
      } else {
        // On a server that minds case both tables are copied. They are empty, so the counts are
        // zero, and the error text stays empty as the case expects.
        EXPECT_EQ(qe::migrate_cross_engine("postgres", "mysql", pg_creds(), my_creds(), src, tgt),
                  (qe::RowCounts{{"public.T", {0, 0}}, {"public.t", {0, 0}}}));
      }
    } catch (const quorvane::core::RuntimeFailure& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    // With no clash the target has rightly changed, so the untouched-target checks are skipped.
    if (c.error.empty()) continue;
    if (c.to_mssql) {
      // An empty log means that the clash was found from the source's table list, before the SQL
      // Server side was used.
      EXPECT_EQ(fake.odbc.log, std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(my_scalar(my, "SELECT GROUP_CONCAT(TABLE_NAME) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                            "DATABASE()"),
              "a_b");
    EXPECT_EQ(my_scalar(my, "SELECT keep FROM a_b"), "7");
  }
}

TEST_F(CrossEngine, RowsDroppedByATargetTriggerFailTheCount) {
  const std::string src = my_db("trig");
  const std::string tgt = pg_db("trig");
  {
    auto my = my_admin(src);
    my.exec("CREATE TABLE t (id int NOT NULL AUTO_INCREMENT PRIMARY KEY, v varchar(10))");
    // seq_1_to_2500 is a virtual table of MariaDB's sequence engine, so this source needs MariaDB
    // and not just a MySQL-compatible server.
    my.exec("INSERT INTO t (v) SELECT 'x' FROM seq_1_to_2500");
  }
  {
    auto c = qe::cross_pg_connect(pg_creds(), tgt);
    c.exec("CREATE SEQUENCE drop_seq");
    // A BEFORE ROW trigger that returns NULL drops the row without an error, so counting is the
    // one way to notice. The sequence counts the rows offered: 2500 / 100 gives 25 dropped and
    // 2475 kept.
    c.exec(
        "CREATE FUNCTION drop_hundredth() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF nextval('drop_seq') % 100 = 0 THEN RETURN NULL; END IF; RETURN NEW; END $$");
    // The copy makes the target table itself, so the trigger cannot be attached beforehand. This
    // event trigger attaches it as soon as the table is created and before rows arrive. Its own
    // CREATE TRIGGER has another command tag, so the loop does not act on it again.
    c.exec(
        "CREATE FUNCTION add_dropper() RETURNS event_trigger LANGUAGE plpgsql AS $$ DECLARE r record; BEGIN "
        "FOR r IN SELECT * FROM pg_event_trigger_ddl_commands() WHERE command_tag = 'CREATE TABLE' LOOP "
        "EXECUTE format('CREATE TRIGGER dropper BEFORE INSERT ON %s FOR EACH ROW EXECUTE FUNCTION drop_hundredth()', "
        "r.object_identity); END LOOP; END $$");
    c.exec("CREATE EVENT TRIGGER add_dropper ON ddl_command_end EXECUTE FUNCTION add_dropper()");
  }
  try {
    qe::migrate_cross_engine("mysql", "postgres", my_creds(), pg_creds(), src, tgt);
    FAIL() << "no error";
  } catch (const quorvane::core::RuntimeFailure& e) {
    EXPECT_EQ(std::string(e.what()), "Tabela " + src +
                                         ".t: źródło 2500 wierszy, cel 2475 wierszy (liczba wierszy celu różni się "
                                         "od źródła).");
  }
}

TEST_F(CrossEngine, ARefusedChunkLeavesTheChunksBefore) {
  const std::string src = my_db("refuse");
  const std::string tgt = pg_db("refuse");
  {
    auto my = my_admin(src);
    // An empty sql_mode lets MySQL store the zero date, a value that PostgreSQL's date type cannot
    // hold.
    my.exec("SET SESSION sql_mode = ''");
    my.exec("CREATE TABLE t (id int NOT NULL AUTO_INCREMENT PRIMARY KEY, d date)");
    // Chunks hold 2000 rows, so row 4500 lies in the third, rows 4001 to 5000. That whole chunk is
    // refused and rows 1 to 4000 remain.
    my.exec("INSERT INTO t (d) SELECT IF(seq = 4500, '0000-00-00', '2024-01-01') FROM seq_1_to_5000");
  }
  EXPECT_THROW(qe::migrate_cross_engine("mysql", "postgres", my_creds(), pg_creds(), src, tgt), appdb::PgError);
  auto c = qe::cross_pg_connect(pg_creds(), tgt);
  // Distinct ids, rows and highest id are compared together: 4000 in all three means rows 1 to
  // 4000, without gaps or repeats.
  EXPECT_EQ(pg_scalar(c, "SELECT count(DISTINCT id) || '/' || count(*) || '/' || max(id) FROM public.t"),
            "4000/4000/4000");
}

// PostgreSQL takes a large table on several connections at once (here each
// chunk waits a while on the server, so that they overlap), yet holds after
// a refused chunk what one connection writing the chunks in turn would
// leave: the chunks before the first refused one, whose error is raised even
// when a later chunk was refused sooner, and the table copied before it
// whole. A role allowed one connection gets every row through it.
TEST_F(CrossEngine, ChunksWrittenAtOnceCommitInTheirOrder) {
  struct Case {
    std::string name;
    std::string refusals;  // rows of t the target refuses: id and the seconds it takes first
    bool one_connection;
    std::string error;  // empty: copied
    std::string held;   // rows/ids/max id/right values of t in the target
  };
  // With 2000 rows to a chunk, 3500 is in the second, 4500 in the third, 6001 in the fourth and
  // 29999 in the fifteenth. In "sooner" the third chunk fails at once while the second waits 0.4
  // s, yet 3500 is the error reported and 2000 rows stay. For 29999, fourteen chunks remain: 28000
  // rows.
  const std::vector<Case> cases = {
      {"all", "", false, "", "30000/30000/30000/30000"},
      {"second", "(3500, 0.4)", false, "refused 3500", "2000/2000/2000/2000"},
      {"sooner", "(3500, 0.4), (4500, 0)", false, "refused 3500", "2000/2000/2000/2000"},
      {"first", "(1, 0.3), (2001, 0), (6001, 0)", false, "refused 1", "0/0/0/0"},
      {"last", "(29999, 0)", false, "refused 29999", "28000/28000/28000/28000"},
      {"oneconn", "", true, "", "30000/30000/30000/30000"},
  };
  // Roles belong to the whole server and not to a database, so the name carries the process id,
  // and one left by an earlier run is dropped first.
  const std::string role = "qv_x_lanes_" + std::to_string(::getpid());
  auto admin = qe::cross_pg_connect(pg_creds(), "postgres");
  admin.exec("DROP ROLE IF EXISTS " + role);
  admin.exec("CREATE ROLE " + role + " LOGIN PASSWORD 'lane-pw' CONNECTION LIMIT 1");
  // Cleans up even when the test leaves by an exception. It refers to admin, so it must be
  // declared after it, which makes it go first.
  struct DropRole {
    appdb::PgConnection& admin;
    std::string db;
    std::string role;
    ~DropRole() {
      // PostgreSQL does not drop a role that still owns a database, so the database goes before
      // the role. The name is empty until a case has handed its database over.
      if (!db.empty()) admin.exec("DROP DATABASE IF EXISTS " + admin.quote_identifier(db) + " WITH (FORCE)");
      admin.exec("DROP ROLE IF EXISTS " + role);
    }
  } drop_role{admin, "", role};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = my_db("lanes" + c.name);
    const std::string tgt = pg_db("lanes" + c.name);
    {
      auto my = my_admin(src);
      my.exec("CREATE TABLE a (id int NOT NULL AUTO_INCREMENT PRIMARY KEY)");
      // Table a comes before t and has no refusing trigger, so its 5000 rows must be there
      // whatever happens to t.
      my.exec("INSERT INTO a (id) SELECT seq FROM seq_1_to_5000");
      my.exec("CREATE TABLE t (id int NOT NULL AUTO_INCREMENT PRIMARY KEY, d date, v varchar(20))");
      // Both other columns follow from the id, as 'r7' and 2024-01-08 for row 7, so the check at
      // the end can tell whether values stayed with their row.
      my.exec("INSERT INTO t SELECT seq, '2024-01-01' + INTERVAL seq DAY, CONCAT('r', seq) FROM seq_1_to_30000");
    }
    {
      auto pg = qe::cross_pg_connect(pg_creds(), tgt);
      pg.exec("CREATE TABLE refusals (id int, wait float8)");
      // The trigger function runs with the rights of whoever inserts, so the limited role needs to
      // read this table as well.
      pg.exec("GRANT SELECT ON refusals TO PUBLIC");
      if (!c.refusals.empty()) pg.exec("INSERT INTO refusals VALUES " + c.refusals);
      // A listed row sleeps first and then raises, so a case can choose which of several
      // overlapping chunks fails sooner. Rows not listed pass unchanged.
      pg.exec(
          "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ DECLARE w float8; BEGIN "
          "SELECT wait INTO w FROM public.refusals WHERE id = NEW.id; "
          "IF FOUND THEN PERFORM pg_sleep(w); RAISE EXCEPTION 'refused %', NEW.id; END IF; RETURN NEW; END $$");
      // Holds back each INSERT statement for 0.02 s so that chunks sent on different connections
      // overlap. PostgreSQL ignores the return value of an AFTER trigger, so NULL drops nothing
      // here.
      pg.exec("CREATE FUNCTION linger() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
              "PERFORM pg_sleep(0.02); RETURN NULL; END $$");
      // Fires when the copy creates public.t and leaves table a alone. The two CREATE TRIGGER
      // commands inside fire the event trigger again, but with no CREATE TABLE among them the
      // condition is false, so it does not recurse.
      pg.exec(
          "CREATE FUNCTION arm() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN "
          "IF EXISTS (SELECT 1 FROM pg_event_trigger_ddl_commands() WHERE command_tag = 'CREATE TABLE' AND "
          "object_identity = 'public.t') THEN "
          "CREATE TRIGGER refuse BEFORE INSERT ON public.t FOR EACH ROW EXECUTE FUNCTION public.refuse(); "
          "CREATE TRIGGER linger AFTER INSERT ON public.t FOR EACH STATEMENT EXECUTE FUNCTION public.linger(); "
          "END IF; END $$");
      pg.exec("CREATE EVENT TRIGGER arm ON ddl_command_end EXECUTE FUNCTION arm()");
    }
    qe::ServerCredentials target = pg_creds();
    if (c.one_connection) {
      // Owning the database gives the role the right to create tables there, including in public
      // on servers where that right is not granted to everyone.
      admin.exec("ALTER DATABASE " + admin.quote_identifier(tgt) + " OWNER TO " + role);
      drop_role.db = tgt;
      // Only the copy logs in as the limited role; the checks use the normal user. A second
      // connection by the role would be refused by the server, so the copy has to manage with one.
      target.username = role;
      target.password = "lane-pw";
    }
    std::string error;
    try {
      const auto counts = qe::migrate_cross_engine("mysql", "postgres", my_creds(), target, src, tgt);
      EXPECT_EQ(counts, (qe::RowCounts{{src + ".a", {5000, 5000}}, {src + ".t", {30000, 30000}}}));
    } catch (const appdb::PgError& e) {
      error = e.what();
    }
    // When the text has no line break find gives npos and substr keeps the whole text, so an empty
    // error stays empty.
    EXPECT_EQ(error.substr(0, error.find('\n')), c.error);  // the server's context lines follow
    auto pg = qe::cross_pg_connect(pg_creds(), tgt);
    EXPECT_EQ(pg_scalar(pg, "SELECT count(*) || '/' || count(DISTINCT id) || '/' || max(id) FROM a"), "5000/5000/5000");
    // max over an empty table is NULL, and || with NULL would make the whole result NULL; coalesce
    // keeps "0/0/0/0" readable. The last number counts rows whose v and d still fit their id.
    EXPECT_EQ(pg_scalar(pg, "SELECT count(*) || '/' || count(DISTINCT id) || '/' || coalesce(max(id), 0) || '/' || "
                            "count(*) FILTER (WHERE v = 'r' || id AND d = DATE '2024-01-01' + id) FROM t"),
              c.held);
  }
}

// A value MySQL would round even in strict mode (a Note, not an error) fails
// its batch like a refused one: the chunks before stay, the batch is gone and
// the table never reads OK.
TEST_F(CrossEngine, MysqlTargetBatchLeavingAWarningFailsTheCopy) {
  const std::string src = pg_db("warn");
  const std::string tgt = my_db("warn");
  {
    auto c = qe::cross_pg_connect(pg_creds(), src);
    // numeric without precision lands in DECIMAL(65,30)
    c.exec("CREATE TABLE t (id serial, v numeric)");
    // Row 4500 has 34 decimal places while the target column keeps 30, so MySQL would round it.
    // The other values are quarters and fit exactly.
    c.exec("INSERT INTO t (v) SELECT CASE WHEN g = 4500 THEN 0.1234567890123456789012345678901234 ELSE g / 4.0 END "
           "FROM generate_series(1, 5000) g");
  }
  Progress p;
  try {
    qe::migrate_cross_engine("postgres", "mysql", pg_creds(), my_creds(), src, tgt, p.cb());
    FAIL() << "no error";
  } catch (const qe::MysqlError& e) {
    // The row number counts within the batch: the third starts after row 4000, so row 4500 is its
    // row 500.
    EXPECT_STREQ(e.what(), "Note: Data truncated for column 'v' at row 500");
    EXPECT_EQ(e.error_number(), 1265u);
  }
  // The start message alone: the OK message must not come for a table whose batch failed.
  EXPECT_EQ(p.calls, (std::vector<std::pair<double, std::string>>{{0.0, "PostgreSQL → MySQL: public.t (1/1)"}}));
  auto my = my_admin(tgt);
  // The highest value left is that of row 4000, 4000 / 4 = 1000, shown with the 30 places of the
  // column.
  EXPECT_EQ(my_scalar(my, "SELECT CONCAT_WS('/', COUNT(DISTINCT id), COUNT(*), MAX(id), MAX(v)) FROM t"),
            "4000/4000/4000/1000.000000000000000000000000000000");
}

// The array-bound insert and its row-by-row form (servers without array
// binding) both fail on any warning the server leaves.
TEST_F(CrossEngine, MysqlInsertFailsOnAnyWarning) {
  const std::string db = my_db("insert");
  {
    auto admin = my_admin(db);
    admin.exec("CREATE TABLE w (id int, v varchar(3), d decimal(5,2), b blob)");
  }
  using qe::CrossValue;
  // Each case is a row the server accepts but alters: text cut to three letters under a lax mode,
  // and a decimal rounded to two places even under the copy's strict mode.
  struct Case {
    bool lax;  // sql_mode '' instead of the copy target's
    std::vector<CrossValue> row;
    std::string error;  // the row number follows: the row within its execution
  };
  const std::vector<Case> cases = {
      {true, {std::int64_t{3}, std::string("abcdef"), qe::CrossDecimal{"1.00"}, qe::CrossNull{}},
       "Warning: Data truncated for column 'v' at row "},
      {false, {std::int64_t{3}, std::string("abc"), qe::CrossDecimal{"1.234"}, qe::CrossNull{}},
       "Note: Data truncated for column 'd' at row "},
  };
  for (const bool per_row : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(per_row ? "row by row: " : "array-bound: ") + c.error);
      // The bad row is second in the call. Bound as an array, both rows are one execution, so it
      // is row 2; row by row it is alone in its execution, so row 1.
      const std::string error = c.error + (per_row ? "1" : "2");
      auto s = qe::cross_mysql_connect(my_creds(), db);
      // Set before prepare, so that the statement below is made and run in the form under test.
      s.force_per_row(per_row);
      EXPECT_EQ(s.supports_bulk(), !per_row);
      s.prepare_copy_target();
      // This has to follow prepare_copy_target, whose strict mode it replaces. Under the strict
      // mode the overlong text would be an error and not a warning.
      if (c.lax) s.exec("SET SESSION sql_mode = ''");
      auto insert = s.prepare("INSERT INTO w (id, v, d, b) VALUES (?, ?, ?, ?)");
      // The byte string is built with its length, since it begins with a zero byte and would
      // otherwise end there. The row fills the limits of its columns: three characters and five
      // digits.
      const std::vector<CrossValue> good = {std::int64_t{1}, std::string("ąbc"), qe::CrossDecimal{"-999.99"},
                                            qe::CrossBytes{std::string("\0\xff", 2)}};
      EXPECT_EQ(insert.insert_rows({good, {std::int64_t{2}, qe::CrossNull{}, qe::CrossNull{}, qe::CrossNull{}}}), 2);
      // Committing keeps these two rows out of reach of the rollback below, which must undo the
      // failing call alone.
      s.commit();
      try {
        insert.insert_rows({good, c.row});
        ADD_FAILURE() << "no error";
      } catch (const qe::MysqlError& e) {
        EXPECT_EQ(e.what(), error);
      }
      s.rollback();
      // Row 2 shows as a bare "2" because CONCAT_WS leaves out NULLs. A second "1|..." would mean
      // that the good row of the failed call had stayed.
      EXPECT_EQ(my_scalar(s, "SELECT GROUP_CONCAT(CONCAT_WS('|', id, v, d, HEX(b)) ORDER BY id) FROM w"),
                "1|ąbc|-999.99|00FF,2");
      // The four runs share one table, so it is emptied and committed for the next.
      s.exec("DELETE FROM w");
      s.commit();
    }
  }
}

TEST_F(CrossEngine, MysqlTargetRefusesWhatItWouldCutOrRenumber) {
  const std::string src = pg_db("strict");
  const std::string tgt = my_db("strict");
  {
    auto c = qe::cross_pg_connect(pg_creds(), src);
    // A zero in the serial column must stay 0 on the target, not become a new number.
    c.exec("CREATE TABLE z (id serial, v text)");
    // By default MySQL takes 0 in an AUTO_INCREMENT column as a request for the next number, so
    // the copy session has to turn that off for the zero to arrive as it is.
    c.exec("INSERT INTO z VALUES (0, 'zero'), (5, 'five')");
  }
  const auto counts = qe::migrate_cross_engine("postgres", "mysql", pg_creds(), my_creds(), src, tgt);
  EXPECT_EQ(counts, (qe::RowCounts{{"public.z", {2, 2}}}));
  auto my = my_admin(tgt);
  EXPECT_EQ(my_scalar(my, "SELECT GROUP_CONCAT(id ORDER BY id) FROM z"), "0,5");
}

TEST_F(CrossEngine, UnsupportedPairAndEmptySource) {
  // Copying within one engine is not a cross-engine pair, even though both sides are known
  // engines.
  EXPECT_THROW(qe::migrate_cross_engine("postgres", "postgres", pg_creds(), pg_creds(), "a", "b"),
               quorvane::core::InvalidValueError);
  try {
    // The message repeats the names as the caller wrote them, "MySQL" included, and not in the
    // form used for matching.
    qe::migrate_cross_engine("oracle", "MySQL", pg_creds(), pg_creds(), "a", "b");
    FAIL() << "no error";
  } catch (const quorvane::core::InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Nieobsługiwana para silników: oracle → MySQL");
  }
  // A source with no tables is reported as an error and not as a copy of zero tables, so a wrong
  // database name does not pass for success.
  const std::string src = my_db("none");
  const std::string tgt = pg_db("none");
  try {
    qe::migrate_cross_engine("mysql", "postgres", my_creds(), pg_creds(), src, tgt);
    FAIL() << "no error";
  } catch (const quorvane::core::RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "Źródłowa baza MySQL nie zawiera tabel użytkownika.");
  }
}

// ---- SQL Server sides through the scripted fake ------------------------------------

TEST_F(CrossEngine, PostgresIntoSqlServerStatements) {
  const std::string src = pg_db("tomssql");
  {
    auto c = qe::cross_pg_connect(pg_creds(), src);
    c.exec("CREATE SCHEMA sales");
    // The apostrophe and the bracket need different escapes: ' is doubled inside N'...' and ]
    // inside [...]. The DROP check has both, because there the bracketed name stands in a string
    // literal.
    c.exec("CREATE TABLE sales.\"O'Br]en\" (id serial, amount numeric(10,2) NOT NULL)");
    c.exec("INSERT INTO sales.\"O'Br]en\" (amount) SELECT g / 100.0 FROM generate_series(1, 4500) g");
  }
  FakeServer fake;
  // The fake does not count what was inserted. Its scripted answer has to equal the rows sent, or
  // the copy would report a difference.
  fake.odbc.on("SELECT COUNT(*)", FakeResult::value(std::int64_t{4500}));
  const auto counts = qe::migrate_postgres_to_mssql(pg_creds(), src, fake.adapter, "dst");
  EXPECT_EQ(counts, (qe::RowCounts{{"sales.O'Br]en", {4500, 4500}}}));
  const std::string t = "[sales].[O'Br]]en]";
  const std::string insert = "INSERT INTO " + t + " ([id], [amount]) VALUES (?, ?)";
  std::vector<std::string> want = {
      "IF NOT EXISTS (SELECT 1 FROM sys.schemas WHERE name = N'sales') EXEC(N'CREATE SCHEMA [sales]')",
      "commit",
      "IF OBJECT_ID(N'[sales].[O''Br]]en]', N'U') IS NOT NULL DROP TABLE " + t,
      "CREATE TABLE " + t + " (\n    [id] INT IDENTITY(1,1) NOT NULL,\n    [amount] DECIMAL(10,2) NOT NULL\n)",
      "commit"};
  // 4500 rows make chunks of 2000, 2000 and 500. SQL Server takes explicit identity values only
  // while IDENTITY_INSERT is on, so each chunk turns it on, inserts, turns it off and commits.
  for (const int n : {2000, 2000, 500}) {
    want.push_back("SET IDENTITY_INSERT " + t + " ON");
    want.push_back("execute_many: " + insert + " x " + std::to_string(n));
    want.push_back("SET IDENTITY_INSERT " + t + " OFF");
    want.push_back("commit");
  }
  EXPECT_EQ(fake.writes(), want);
  // The first row has g = 1 and so 0.01. The "dec:" mark shows that it was passed as a decimal and
  // not as a floating-point number.
  EXPECT_THAT(fake.odbc.committed, ::testing::Contains(insert + " | 1, dec:0.01"));
  // writes() leaves reads out, so the counting query is looked for in the executed statements.
  EXPECT_THAT(fake.odbc.executed, ::testing::Contains("SELECT COUNT(*) FROM " + t));
}

TEST_F(CrossEngine, MariadbIntoSqlServerStatements) {
  const std::string src = my_db("tomssql");
  {
    auto my = my_admin(src);
    // The apostrophe has to be doubled in the OBJECT_ID literal below but not inside the brackets.
    // varchar(20) is expected as NVARCHAR(20), which can hold the letter ż.
    my.exec("CREATE TABLE `o'k` (id int NOT NULL AUTO_INCREMENT PRIMARY KEY, v varchar(20) NULL)");
    my.exec("INSERT INTO `o'k` (v) SELECT CONCAT('ż', seq) FROM seq_1_to_2500");
  }
  FakeServer fake;
  fake.odbc.on("SELECT COUNT(*)", FakeResult::value(std::int64_t{2500}));
  Progress p;
  const auto counts = qe::migrate_mysql_to_mssql(my_creds(), src, fake.adapter, "dst", p.cb());
  EXPECT_EQ(counts, (qe::RowCounts{{src + ".o'k", {2500, 2500}}}));
  const std::string t = "[dbo].[o'k]";
  // Tables go to dbo, which SQL Server databases already have, so no schema statement and no
  // commit for one come first.
  std::vector<std::string> want = {"IF OBJECT_ID(N'[dbo].[o''k]', N'U') IS NOT NULL DROP TABLE " + t,
                                   "CREATE TABLE " + t + " (\n    [id] INT IDENTITY(1,1) NOT NULL,\n    [v] "
                                   "NVARCHAR(20) NULL\n)",
                                   "commit"};
  // 2500 rows make one full chunk of 2000 and a rest of 500.
  for (const int n : {2000, 500}) {
    want.push_back("SET IDENTITY_INSERT " + t + " ON");
    want.push_back("execute_many: INSERT INTO " + t + " ([id], [v]) VALUES (?, ?) x " + std::to_string(n));
    want.push_back("SET IDENTITY_INSERT " + t + " OFF");
    want.push_back("commit");
  }
  EXPECT_EQ(fake.writes(), want);
  EXPECT_EQ(p.calls.back(), std::make_pair(100.0, "MySQL → MS SQL: " + src + ".o'k OK (2,500 wierszy)"));
}

// A row the server refuses in the third chunk: the two chunks before stay
// committed, the third is rolled back explicitly (the connection would keep
// its transaction open otherwise) and nothing is sent again.
TEST_F(CrossEngine, ARefusedChunkOnSqlServerIsRolledBackNotRetried) {
  const std::string src = pg_db("refusemssql");
  {
    auto c = qe::cross_pg_connect(pg_creds(), src);
    c.exec("CREATE TABLE t (id serial, v int)");
    c.exec("INSERT INTO t (v) SELECT g FROM generate_series(1, 5000) g");
  }
  FakeServer fake;
  const std::string refusal =
      quorvane::testing::odbc_error_text("23000", "The INSERT statement conflicted with the CHECK constraint", 547);
  fake.odbc.handler = [&](const std::string& sql, const std::vector<odbc::Value>& params)
      -> std::optional<FakeResult> {
    // The INSERT test comes first because at(1) throws for a statement with fewer than two
    // parameters. The second parameter is v, so row 4500, in the third chunk, is refused; nullopt
    // leaves other statements to the normal answers.
    if (sql.rfind("INSERT", 0) == 0 && params.at(1) == odbc::Value{std::int64_t{4500}}) return FakeResult::fail(refusal);
    return std::nullopt;
  };
  try {
    qe::migrate_postgres_to_mssql(pg_creds(), src, fake.adapter, "dst");
    FAIL() << "no error";
  } catch (const odbc::OdbcError& e) {
    EXPECT_EQ(e.what(), refusal);
  }
  const std::string t = "[dbo].[t]";
  const std::string insert = "INSERT INTO " + t + " ([id], [v]) VALUES (?, ?)";
  std::vector<std::string> want = {"IF OBJECT_ID(N'[dbo].[t]', N'U') IS NOT NULL DROP TABLE " + t,
                                   "CREATE TABLE " + t + " (\n    [id] INT IDENTITY(1,1) NOT NULL,\n    [v] INT NULL\n)",
                                   "commit"};
  // The third chunk holds rows 4001 to 5000, hence 1000. It stops after its insert: no
  // IDENTITY_INSERT OFF and no commit follow, just the rollback.
  for (const int chunk : {1, 2, 3}) {
    want.push_back("SET IDENTITY_INSERT " + t + " ON");
    want.push_back("execute_many: " + insert + (chunk < 3 ? " x 2000" : " x 1000"));
    if (chunk == 3) break;
    want.push_back("SET IDENTITY_INSERT " + t + " OFF");
    want.push_back("commit");
  }
  want.push_back("rollback");
  EXPECT_EQ(fake.writes(), want);
  // The connection is closed after the rollback, also when the copy ends by an exception, and no
  // connection is left open.
  EXPECT_EQ(fake.odbc.log.back(), "close");
  EXPECT_EQ(fake.odbc.open_connections, 0);
  std::vector<std::string> rows;
  for (const auto& e : fake.odbc.committed) {
    if (e.rfind(insert, 0) == 0) rows.push_back(e);
  }
  ASSERT_EQ(rows.size(), 4000u);
  EXPECT_EQ(rows.front(), insert + " | 1, 1");
  EXPECT_EQ(rows.back(), insert + " | 4000, 4000");
  // As many distinct rows as committed ones shows that no row was sent twice.
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()).size(), 4000u);
}

// A source lost in the middle of a table: the chunks read before it are
// written and committed, the error is the source's own, and nothing waits.
TEST_F(CrossEngine, ASourceLostMidTableKeepsTheChunksBefore) {
  using I = std::int64_t;
  const std::string lost = "[08S01] Communication link failure (0)";
  std::vector<odbc::Row> rows;
  for (I id = 1; id <= 5000; ++id) rows.push_back({id});
  for (const std::string target : {"postgres", "mysql"}) {
    SCOPED_TRACE(target);
    FakeServer fake;
    fake.odbc.on("INFORMATION_SCHEMA.TABLES", FakeResult::rows({{std::string("dbo"), std::string("t")}}));
    // The last value, 0, marks id as not an identity column, unlike in script_source, so the
    // targets get a plain integer column.
    fake.odbc.on("INFORMATION_SCHEMA.COLUMNS",
                 FakeResult::rows({{std::string("id"), std::string("int"), odbc::Null{}, I{10}, I{0},
                                    std::string("NO"), I{0}}}));
    FakeResult select = FakeResult::rows(rows);
    // The read fails after 4500 rows. Rows 4001 to 4500 have been fetched but do not make a full
    // chunk, so they are not written and 4000 remain.
    select.fetch_error = {{4500, lost}};
    fake.odbc.on("SELECT [id]", select);
    std::string db;
    std::string error;
    try {
      if (target == "postgres") {
        db = pg_db("lostsource");
        qe::migrate_mssql_to_postgres(fake.adapter, "src", pg_creds(), db);
      } else {
        db = my_db("lostsource");
        qe::migrate_mssql_to_mysql(fake.adapter, "src", my_creds(), db);
      }
    } catch (const odbc::OdbcError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, lost);
    // Only PostgreSQL joins text with ||; MySQL by default reads it as OR, so the other branch has
    // its own query with CONCAT.
    const std::string sql = "SELECT count(DISTINCT id) || '/' || count(*) || '/' || max(id) FROM t";
    if (target == "postgres") {
      auto c = qe::cross_pg_connect(pg_creds(), db);
      EXPECT_EQ(pg_scalar(c, sql), "4000/4000/4000");
    } else {
      auto s = my_admin(db);
      EXPECT_EQ(my_scalar(s, "SELECT CONCAT(count(DISTINCT id), '/', count(*), '/', max(id)) FROM t"),
                "4000/4000/4000");
    }
  }
}

// The SQL Server pairs stopped inside their table: into SQL Server the
// stop asked while the first batch is written ends the copy before the
// next one; out of SQL Server the stop asked as the table begins ends it
// before its first batch. Either way the copy ends as stopped and the
// target holds only what came before the stop.
TEST_F(CrossEngine, SqlServerPairsStopBetweenBatches) {
  using I = std::int64_t;
  struct Case {
    const char* pair;
    bool into_mssql;
  };
  const std::vector<Case> cases = {{"postgres → mssql", true},
                                   {"mysql → mssql", true},
                                   {"mssql → postgres", false},
                                   {"mssql → mysql", false}};
  std::vector<odbc::Row> rows;
  for (I id = 1; id <= 5000; ++id) rows.push_back({id});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pair);
    const std::string pair = c.pair;
    FakeServer fake;
    // Atomic, so that the flag may be set and read on different threads. The copy learns of the
    // stop by calling requested, not by being interrupted here.
    std::atomic<bool> asked{false};
    qe::CrossCopyStop stop;
    stop.requested = [&asked] { return asked.load(); };
    std::string db;
    bool stopped = false;
    try {
      if (c.into_mssql) {
        fake.odbc.handler = [&](const std::string& sql, const std::vector<odbc::Value>&) -> std::optional<FakeResult> {
          // The stop is asked while the first INSERT is being run. That batch still finishes, so
          // of the three batches that 5000 rows would make exactly one reaches the log.
          if (sql.rfind("INSERT INTO", 0) == 0) asked = true;
          return std::nullopt;
        };
        if (pair.rfind("postgres", 0) == 0) {
          const std::string src = pg_db("stopmssql");
          auto pc = qe::cross_pg_connect(pg_creds(), src);
          pc.exec("CREATE TABLE t (id int NOT NULL)");
          pc.exec("INSERT INTO t SELECT generate_series(1, 5000)");
          qe::migrate_postgres_to_mssql(pg_creds(), src, fake.adapter, "dst", {}, stop);
        } else {
          const std::string src = my_db("stopmssql");
          auto my = my_admin(src);
          my.exec("CREATE TABLE t (id int NOT NULL)");
          my.exec("INSERT INTO t SELECT seq FROM seq_1_to_5000");
          qe::migrate_mysql_to_mssql(my_creds(), src, fake.adapter, "dst", {}, stop);
        }
      } else {
        fake.odbc.on("INFORMATION_SCHEMA.TABLES", FakeResult::rows({{std::string("dbo"), std::string("t")}}));
        fake.odbc.on("INFORMATION_SCHEMA.COLUMNS", FakeResult::rows({{std::string("id"), std::string("int"), odbc::Null{},
                                                                      I{10}, I{0}, std::string("NO"), I{0}}}));
        fake.odbc.on("SELECT [id]", FakeResult::rows(rows));
        const auto begun = [&](double, const std::string& message) {
          // A message ending in "(1/1)" announces the start of the single table, so the stop is
          // asked after the table was created and before a row is written.
          if (quorvane::core::ends_with(message, "(1/1)")) asked = true;
        };
        if (pair.find("postgres") != std::string::npos) {
          db = pg_db("stopfrommssql");
          qe::migrate_mssql_to_postgres(fake.adapter, "src", pg_creds(), db, begun, stop);
        } else {
          db = my_db("stopfrommssql");
          qe::migrate_mssql_to_mysql(fake.adapter, "src", my_creds(), db, begun, stop);
        }
      }
    } catch (const qe::CrossCopyStopped&) {
      stopped = true;
    }
    EXPECT_TRUE(stopped);
    EXPECT_EQ(fake.odbc.open_connections, 0);
    if (c.into_mssql) {
      const auto w = fake.writes();
      // One batch, not none: the stop must not undo or skip the batch already under way.
      EXPECT_EQ(std::count_if(w.begin(), w.end(), [](const std::string& e) { return e.rfind("execute_many: ", 0) == 0; }),
                1);
    } else if (pair.find("postgres") != std::string::npos) {
      auto pc = qe::cross_pg_connect(pg_creds(), db);
      // The query succeeding shows that the table exists; the zero shows that no batch was
      // written.
      EXPECT_EQ(pg_scalar(pc, "SELECT count(*) FROM t"), "0");
    } else {
      auto my = my_admin(db);
      EXPECT_EQ(my_scalar(my, "SELECT count(*) FROM t"), "0");
    }
  }
}

// A SQL Server side whose call gives no answer (a statement that waits
// until it is cancelled): a stop asked while it waits cancels the call, and
// the copy ends as stopped within seconds, its connections closed.
TEST_F(CrossEngine, SqlServerCallsThatWaitAreCancelledByAStop) {
  using I = std::int64_t;
  const struct {
    const char* pair;
    bool into_mssql;
  } cases[] = {{"postgres → mssql, waiting in a batch", true}, {"mssql → postgres, waiting in the read", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pair);
    FakeServer fake;
    std::atomic<bool> asked{false};
    qe::CrossCopyStop stop;
    stop.requested = [&asked] { return asked.load(); };
    bool stopped = false;
    std::chrono::steady_clock::time_point at{};
    try {
      if (c.into_mssql) {
        fake.odbc.handler = [&](const std::string& sql, const std::vector<odbc::Value>&) -> std::optional<FakeResult> {
          if (sql.rfind("INSERT INTO", 0) != 0) return std::nullopt;
          // The time is taken as the call begins to wait, so making the source database does not
          // count towards the limit below.
          at = std::chrono::steady_clock::now();
          asked = true;
          // The answer does not come by itself, so the copy can end only by cancelling the call.
          return FakeResult::hang();
        };
        const std::string src = pg_db("hangmssql");
        auto pc = qe::cross_pg_connect(pg_creds(), src);
        pc.exec("CREATE TABLE t (id int NOT NULL)");
        pc.exec("INSERT INTO t SELECT generate_series(1, 10)");
        qe::migrate_postgres_to_mssql(pg_creds(), src, fake.adapter, "dst", {}, stop);
      } else {
        fake.odbc.on("INFORMATION_SCHEMA.TABLES", FakeResult::rows({{std::string("dbo"), std::string("t")}}));
        fake.odbc.on("INFORMATION_SCHEMA.COLUMNS", FakeResult::rows({{std::string("id"), std::string("int"), odbc::Null{},
                                                                      I{10}, I{0}, std::string("NO"), I{0}}}));
        // Catalogue queries get nullopt and so their scripted answers; only the read of the rows
        // hangs.
        fake.odbc.handler = [&](const std::string& sql, const std::vector<odbc::Value>&) -> std::optional<FakeResult> {
          if (sql.rfind("SELECT [id]", 0) != 0) return std::nullopt;
          at = std::chrono::steady_clock::now();
          asked = true;
          return FakeResult::hang();
        };
        const std::string db = pg_db("hangfrommssql");
        qe::migrate_mssql_to_postgres(fake.adapter, "src", pg_creds(), db, {}, stop);
      }
    } catch (const qe::CrossCopyStopped&) {
      stopped = true;
    }
    EXPECT_TRUE(stopped);
    // Shows that the handler was reached, without which the time measured below would mean
    // nothing.
    EXPECT_TRUE(asked.load());
    // A wide limit: it has to tell a cancelled call from one that waits for good, not to measure
    // speed.
    EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::seconds(30));
    EXPECT_EQ(fake.odbc.open_connections, 0);
  }
}

// A scripted SQL Server database of two tables named Orders (dbo and sales).
void script_source(FakeOdbc& odbc) {
  using odbc::Null;
  using I = std::int64_t;
  using S = std::string;
  // Two tables of one name in different schemas test that the schema takes part in the target name
  // and in the column query.
  odbc.on("INFORMATION_SCHEMA.TABLES", FakeResult::rows({{S("dbo"), S("Orders")}, {S("sales"), S("Orders")}}));
  // Each row gives name, type, character length, precision, scale, nullable and identity flag. The
  // -1 for varbinary is SQL Server's mark for max. The answer is found by the query's text, so
  // both tables get the same columns.
  odbc.on("INFORMATION_SCHEMA.COLUMNS",
          FakeResult::rows({{S("id"), S("int"), Null{}, I{10}, I{0}, S("NO"), I{1}},
                            {S("name"), S("nvarchar"), I{50}, Null{}, Null{}, S("YES"), I{0}},
                            {S("amount"), S("decimal"), Null{}, I{12}, I{2}, S("YES"), I{0}},
                            {S("at"), S("datetimeoffset"), Null{}, Null{}, Null{}, S("YES"), I{0}},
                            {S("flag"), S("bit"), Null{}, Null{}, Null{}, S("YES"), I{0}},
                            {S("raw"), S("varbinary"), I{-1}, Null{}, Null{}, S("YES"), I{0}}}));
  // The last number of the timestamp is the offset in minutes: 10:00 at +120 is 08:00 UTC. The
  // second row is NULL apart from its id.
  odbc.on("SELECT [id], [name]",
          FakeResult::rows({{I{1}, S("Zażółć"), odbc::Decimal{"12.50"}, odbc::Timestamp{2024, 3, 5, 10, 0, 0, 250000, 120},
                             true, odbc::Bytes{1, 2}},
                            {I{2}, Null{}, Null{}, Null{}, Null{}, Null{}}}));
  odbc.on("SELECT COUNT(*)", FakeResult::value(I{2}));
}

TEST_F(CrossEngine, SqlServerRowsIntoPostgresAndMariadb) {
  const std::string pg = pg_db("frommssql");
  const std::string my = my_db("frommssql");
  {
    FakeServer fake;
    script_source(fake.odbc);
    const auto counts = qe::migrate_mssql_to_postgres(fake.adapter, "src", pg_creds(), pg);
    EXPECT_EQ(counts, (qe::RowCounts{{"dbo.Orders", {2, 2}}, {"sales.Orders", {2, 2}}}));
    // The table names go in as bound parameters. Since the fake answers both tables alike, this is
    // the check that the second was asked for under its own schema.
    EXPECT_THAT(fake.odbc.executed,
                ::testing::Contains(std::string(qe::kMssqlColumnsSql) + " | 'sales', 'Orders'"));
    auto c = qe::cross_pg_connect(pg_creds(), pg);
    for (const std::string t : {"public.\"Orders\"", "sales.\"Orders\""}) {
      // The instant is turned into UTC text, so the result does not depend on the session's time
      // zone: 10:00 at +02:00 becomes 08:00.
      EXPECT_EQ(pg_scalar(c, "SELECT concat_ws('|', id, name, amount, (at AT TIME ZONE 'UTC')::text, flag, "
                             "encode(raw, 'hex')) FROM " + t + " ORDER BY id LIMIT 1"),
                "1|Zażółć|12.50|2024-03-05 08:00:00.25|t|0102");
    }
  }
  {
    FakeServer fake;
    script_source(fake.odbc);
    const auto counts = qe::migrate_mssql_to_mysql(fake.adapter, "src", my_creds(), my);
    EXPECT_EQ(counts, (qe::RowCounts{{"dbo.Orders", {2, 2}}, {"sales.Orders", {2, 2}}}));
    auto s = my_admin(my);
    // As with public from PostgreSQL, tables of dbo keep their bare name, and other schemas become
    // a prefix.
    for (const std::string t : {"`Orders`", "`sales_Orders`"}) {
      // MySQL gets the local time as written, 10:00, without the offset, where PostgreSQL above
      // holds the instant 08:00 UTC.
      EXPECT_EQ(my_scalar(s, "SELECT CONCAT_WS('|', id, name, amount, at, flag, HEX(raw)) FROM " + t +
                                 " ORDER BY id LIMIT 1"),
                "1|Zażółć|12.50|2024-03-05 10:00:00.250000|1|0102");
    }
    // The identity flag 1 in the scripted columns has to become AUTO_INCREMENT, so that new rows
    // go on getting numbers after the copy.
    EXPECT_EQ(my_scalar(s, "SELECT EXTRA FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                           "TABLE_NAME = 'Orders' AND COLUMN_NAME = 'id'"),
              "auto_increment");
  }
}

}  // namespace
