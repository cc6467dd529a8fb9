// The SQL Server script import: the ODBC path with its batch recovery on
// the scripted fake (progress, reconnects, skips, date repair, transactions
// that keep every statement committed once), and the sqlcmd path through a
// fake sqlcmd program first on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "core/clock.hpp"
#include "db_engines/fake_odbc.hpp"
#include "db_engines/mssql.hpp"
#include "integration/hostile_scripts.hpp"

namespace {

namespace qe = quorvane::db_engines;
namespace odbc = quorvane::db_engines::odbc;
namespace fs = std::filesystem;
using odbc::Value;
using quorvane::testing::FakeOdbc;
using quorvane::testing::FakeResult;
using quorvane::testing::odbc_error_text;
using Calls = std::vector<std::pair<double, std::string>>;

// Sets or clears one environment variable for a scope and puts the earlier state back in the
// destructor. A copied temporary would undo the setting as soon as it died, so the fixtures build
// these objects in place, as members or with optional::emplace.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string at once, because the pointer from getenv may stop
    // being valid after the setenv below. An unset variable leaves old_ empty, which keeps it
    // apart from one set to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // A variable that did not exist before is removed again, not left behind as an empty one.
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. The callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// One import under test with its surroundings: tests script the fake through odbc, then read back
// what reached it, the waits in sleeps and the progress reports in calls. The adapter and the
// callback hold this Rig's address, so a Rig must stay where it was built.
struct Rig {
  FakeOdbc odbc;
  quorvane::core::ManualClock clock;
  std::vector<double> sleeps;
  Calls calls;
  // Declared last so that the fake, the clock and the sleeps vector exist before the adapter is
  // built on them and outlive it on destruction.
  qe::MssqlAdapter adapter;
  // The injected sleep only notes the seconds and returns, so the reconnect tests check their
  // waits without spending them.
  explicit Rig(qe::ServerCredentials c = {})
      : adapter(std::move(c), odbc, clock, [this](double s) { sleeps.push_back(s); }) {}
  qe::ProgressCallback cb() {
    return [this](double p, const std::string& m) { calls.emplace_back(p, m); };
  }
  // Plain substring match that keeps the order of the reports. Give the full "batch 7/40": "batch
  // 7/4" would match it too. Skip messages that name the batch are picked up as well.
  Calls batch_calls(const std::string& needle) const {
    Calls out;
    for (const auto& c : calls)
      if (c.second.find(needle) != std::string::npos) out.push_back(c);
    return out;
  }
  // No statement reached the database twice.
  void expect_committed_once() const {
    std::map<std::string, int> seen;
    for (const auto& s : odbc.committed) {
      // Only texts that begin with INSERT are counted, since settings such as SET DATEFORMAT
      // repeat by design. A batch that was never committed passes here, so tests that care about
      // lost rows also count them.
      if (s.rfind("INSERT", 0) == 0) {
        EXPECT_EQ(++seen[s], 1) << s;
      }
    }
  }
};

// The process id keeps test programs running side by side apart. Tests of one process share the
// name, so whatever an earlier one left is removed first and each starts with an empty folder.
fs::path temp_dir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("qv_mssql_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Batch 1 is always the SET/USE head, so element i of the vector becomes batch i + 2: batches[5]
// is reported as batch 7. Tests rely on this shift when they replace an element.
fs::path write_script(const fs::path& dir, const std::vector<std::string>& batches) {
  fs::path p = dir / "script.sql";
  std::ofstream out(p, std::ios::binary);
  out << "SET NOCOUNT ON;\nUSE [Source];\nGO\n";
  for (const auto& b : batches) out << b << "\nGO\n";
  return p;
}

// Starts at 2 and returns n - 1 statements. Together with the head of write_script this makes n
// batches in which batch k inserts the value k: for n = 40, batch 7 is VALUES (7).
std::vector<std::string> numbered_inserts(int n) {
  std::vector<std::string> v;
  for (int i = 2; i <= n; ++i) v.push_back("INSERT INTO t VALUES (" + std::to_string(i) + ");");
  return v;
}

class OdbcImport : public ::testing::Test {
 protected:
  // Pins the import to the ODBC path, whatever the environment of the test run says and whether or
  // not a sqlcmd is installed.
  EnvVar mode_{"QUORV_MSSQL_IMPORT", std::string("pyodbc")};
  fs::path dir_ = temp_dir("import");
  void TearDown() override { fs::remove_all(dir_); }
};

TEST_F(OdbcImport, FourBatchesReportInOrder) {
  Rig rig;
  // Three batches plus the head make four, so each is worth 25 percent. A batch is announced at
  // the percentage where it starts and confirmed at the one where it ends: batch 2 goes from 25 to
  // 50.
  auto script = write_script(dir_, {"INSERT INTO a VALUES (1);", "INSERT INTO b VALUES (2);", "SELECT 3"});
  EXPECT_TRUE(rig.adapter.execute_sql_file("Sales", script.string(), rig.cb()).empty());
  EXPECT_EQ(rig.calls, (Calls{{0, "MS SQL import (ODBC): connecting"},
                              {1, "MS SQL import (ODBC): reading SQL"},
                              {0, "MS SQL import (ODBC) batch 1/4"},
                              {25, "MS SQL import (ODBC) batch 1/4 OK"},
                              {25, "MS SQL import (ODBC) batch 2/4"},
                              {50, "MS SQL import (ODBC) batch 2/4 OK"},
                              {50, "MS SQL import (ODBC) batch 3/4"},
                              {75, "MS SQL import (ODBC) batch 3/4 OK"},
                              {75, "MS SQL import (ODBC) batch 4/4"},
                              {100, "MS SQL import (ODBC) batch 4/4 OK"},
                              {100, "MS SQL import done (ODBC)"}}));
  // The USE line is gone; the session settings ran first; every batch is
  // its own transaction.
  EXPECT_EQ(rig.odbc.executed[0], "SET NOCOUNT ON");
  EXPECT_EQ(rig.odbc.executed[1], "SET DATEFORMAT ymd");
  // SQL Server takes this value in milliseconds, so a blocked statement gives up after 60 seconds
  // instead of hanging the import.
  EXPECT_EQ(rig.odbc.executed[2], "SET LOCK_TIMEOUT 60000");
  // The semicolon tells the script's own head from the session setting in executed[0]. With the
  // USE line cut out, this is all that is left of batch 1.
  EXPECT_EQ(rig.odbc.executed[3], "SET NOCOUNT ON;");
  for (const auto& s : rig.odbc.executed) EXPECT_EQ(s.find("USE [Source]"), std::string::npos);
  EXPECT_NE(std::find(rig.odbc.log.begin(), rig.odbc.log.end(), "timeout=600"), rig.odbc.log.end());
  // Batch 4, SELECT 3, ran and was reported OK, yet the fake's list of commits ends with the
  // insert into b.
  EXPECT_EQ(std::vector<std::string>(rig.odbc.committed.end() - 3, rig.odbc.committed.end()),
            (std::vector<std::string>{"SET NOCOUNT ON;", "INSERT INTO a VALUES (1);", "INSERT INTO b VALUES (2);"}));
  EXPECT_EQ(rig.odbc.open_connections, 0);
}

TEST_F(OdbcImport, ReadErrorAfterOpeningFailsTheImport) {
  Rig rig;
  // A directory opens as a file but every read of it fails (EISDIR).
  const fs::path unreadable = dir_ / "unreadable.sql";
  fs::create_directories(unreadable);
  try {
    rig.adapter.execute_sql_file("Sales", unreadable.string(), rig.cb());
    // ADD_FAILURE lets the checks after the try block run, whereas FAIL would leave the test at
    // this point.
    ADD_FAILURE() << "no error";
  } catch (const qe::MssqlImportError& e) {
    EXPECT_EQ(std::string(e.what()), "MS SQL import failed: [Errno 21] Is a directory");
  }
  // A failed read must not pass for the end of the script, or a partly read import would be
  // reported as done.
  for (const auto& c : rig.calls) EXPECT_EQ(c.second.find("done"), std::string::npos) << c.second;
  EXPECT_THROW(qe::detail::read_script_text(unreadable.string()), qe::MssqlImportError);
}

TEST_F(OdbcImport, EmptyScriptAndCancellation) {
  {
    Rig rig;
    // Separators with nothing between them yield no batch at all, so progress goes from reading
    // straight to 100 and no percentage is computed over zero batches.
    std::ofstream(dir_ / "empty.sql") << "GO\n\nGO\n";
    rig.adapter.execute_sql_file("Sales", (dir_ / "empty.sql").string(), rig.cb());
    EXPECT_EQ(rig.calls, (Calls{{0, "MS SQL import (ODBC): connecting"},
                                {1, "MS SQL import (ODBC): reading SQL"},
                                {100, "MS SQL import done (ODBC)"}}));
  }
  {
    Rig rig;
    auto script = write_script(dir_, numbered_inserts(5));
    int n = 0;
    try {
      // The third check says stop. It falls after batch 2 has been committed and reported and
      // before batch 3 is announced, so a cancel takes effect between batches and keeps the
      // finished ones.
      rig.adapter.execute_sql_file("Sales", script.string(), rig.cb(), true, [&] { return ++n == 3; });
      FAIL();
    } catch (const qe::MssqlImportError& e) {
      EXPECT_STREQ(e.what(), "CANCELLED");
    }
    EXPECT_EQ(rig.odbc.committed.back(), "INSERT INTO t VALUES (2);");
    EXPECT_EQ(rig.calls.back().second, "MS SQL import (ODBC) batch 2/5 OK");
  }
  {
    Rig rig;
    const std::string missing = (dir_ / "missing.sql").string();
    try {
      // A file that cannot be opened surfaces as OsError with its errno and path, unlike a failed
      // read, which becomes MssqlImportError. The call also shows that the progress callback may
      // be left out.
      rig.adapter.execute_sql_file("Sales", missing);
      FAIL();
    } catch (const quorvane::core::OsError& e) {
      EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + missing + "'");
      EXPECT_EQ(e.error_number(), ENOENT);
    }
    EXPECT_EQ(rig.odbc.connects.size(), 1u);  // connected first, as the import does
  }
}

TEST_F(OdbcImport, LinkDropReconnectsAndRunsTheBatchOnce) {
  Rig rig;
  auto script = write_script(dir_, numbered_inserts(40));
  // Batch 7 loses the link; the first reconnect finds the server still
  // down (every driver and address form), the second gets through.
  int failing_connects = 0;
  bool dropped = false;
  rig.odbc.handler = [&](const std::string& sql, const std::vector<Value>&) -> std::optional<FakeResult> {
    // The dropped flag makes the failure happen once. After the reconnect the same batch 7 gets
    // through, which is what lets the test see whether it was committed twice.
    if (sql.find("VALUES (7);") == std::string::npos || dropped) return std::nullopt;
    dropped = true;
    // One reconnect tries several connection strings. Eleven refusals use up the whole of the
    // first reconnect, so the second succeeds on its first try; the check for zero at the end
    // proves that all eleven were consumed.
    failing_connects = 11;
    return FakeResult::fail(odbc_error_text("08S01", "Communication link failure", 0));
  };
  rig.odbc.on_connect = [&](const std::string&, int) {
    if (failing_connects > 0) {
      --failing_connects;
      throw odbc::OdbcError(odbc_error_text("08S01", "TCP Provider: link down", 10054), "08S01", 0);
    }
  };
  rig.adapter.execute_sql_file("Sales", script.string(), rig.cb());
  // The percentage stays at 15 (6 of 40 batches done) during the reconnects and moves to 17.5 (7
  // of 40) only once the batch is in.
  EXPECT_EQ(rig.batch_calls("batch 7/40"),
            (Calls{{15, "MS SQL import (ODBC) batch 7/40"},
                   {15, "MS SQL import (ODBC) batch 7/40: reconnect 1/3 after link drop"},
                   {15, "MS SQL import (ODBC) batch 7/40: reconnect 2/3 after link drop"},
                   {17.5, "MS SQL import (ODBC) batch 7/40 OK (reconnect)"}}));
  // The wait grows by two seconds with each reconnect: 2 before the first, 4 before the second.
  EXPECT_EQ(rig.sleeps, (std::vector<double>{2, 4}));
  // Batches 2 to 40 hold one INSERT each, hence 39. With the check below this means that none was
  // lost and none was doubled.
  EXPECT_EQ(std::count_if(rig.odbc.committed.begin(), rig.odbc.committed.end(),
                          [](const std::string& c) { return c.rfind("INSERT", 0) == 0; }),
            39);
  rig.expect_committed_once();
  EXPECT_EQ(failing_connects, 0);
}

TEST_F(OdbcImport, LinkThatStaysDownFails) {
  Rig rig;
  auto script = write_script(dir_, {"INSERT INTO t VALUES (1);"});
  // Connecting works here, but the batch meets the same link error on every run. That uses up the
  // three reconnects, and the error then names the batch and its SQL.
  rig.odbc.on("VALUES (1);", FakeResult::fail(odbc_error_text("08S01", "Communication link failure", 0)));
  try {
    rig.adapter.execute_sql_file("Sales", script.string(), rig.cb());
    FAIL();
  } catch (const qe::MssqlImportError& e) {
    EXPECT_STREQ(e.what(), "MS SQL import failed in batch 2/2: [08S01] Communication link failure (0); sql: INSERT "
                           "INTO t VALUES (1);");
    // The driver's error travels nested inside the import error, so a caller can still reach the
    // original OdbcError.
    EXPECT_THROW(std::rethrow_if_nested(e), odbc::OdbcError);
  }
  EXPECT_EQ(rig.sleeps, (std::vector<double>{2, 4, 6}));
}

TEST_F(OdbcImport, BadDatetimeRowIsSkippedAndReturned) {
  Rig rig;
  std::vector<std::string> batches = numbered_inserts(40);
  const std::string bad = "INSERT INTO t VALUES (3, '31.02.2020')";
  // Element 5 is batch 7, now with five statements of which the third has a day that does not
  // exist. The expected "stmt 3/5" counts statements from 1 within the batch.
  batches[5] = "INSERT INTO t VALUES (1, N'a');\nINSERT INTO t VALUES (2, N'b');\n" + bad +
               ";\nINSERT INTO t VALUES (4, N'd');\nINSERT INTO t VALUES (5, N'e');";
  auto script = write_script(dir_, batches);
  rig.odbc.handler = [](const std::string& sql, const std::vector<Value>&) -> std::optional<FakeResult> {
    // Matches the row in whatever form it is sent: whole batch, day-month-year retry, single
    // statement or with a repaired date. No remedy works, so the row has to be skipped. Batch 3
    // holds "(3)" without a comma and is not hit.
    if (sql.find("(3, ") != std::string::npos)
      return FakeResult::fail(odbc_error_text("22007", "Conversion failed when converting date and/or time", 241));
    return std::nullopt;
  };
  const auto skipped = rig.adapter.execute_sql_file("Sales", script.string(), rig.cb());
  const std::string skip = "Skipped bad datetime row in batch 7/40, stmt 3/5 (241): " + bad;
  // The return value carries the same text as the progress report, with the statement as the
  // script wrote it, so the caller knows which row is missing.
  EXPECT_EQ(skipped, (std::vector<std::string>{skip}));
  EXPECT_EQ(rig.batch_calls("batch 7/40"), (Calls{{15, "MS SQL import (ODBC) batch 7/40"},
                                                  {17.5, skip},
                                                  {17.5, "MS SQL import (ODBC) batch 7/40 OK (statement fallback)"}}));
  rig.expect_committed_once();
  for (const char* s : {"INSERT INTO t VALUES (1, N'a')", "INSERT INTO t VALUES (2, N'b')",
                        "INSERT INTO t VALUES (4, N'd')", "INSERT INTO t VALUES (5, N'e')"})
    EXPECT_EQ(std::count(rig.odbc.committed.begin(), rig.odbc.committed.end(), s), 1) << s;
  // After every dmy attempt the session reads year-month-day again.
  const auto& ex = rig.odbc.executed;
  for (std::size_t i = 0; i < ex.size(); ++i)
    if (ex[i].rfind("SET DATEFORMAT dmy", 0) == 0) {
      auto next_ymd = std::find(ex.begin() + static_cast<long>(i), ex.end(), "SET DATEFORMAT ymd");
      EXPECT_NE(next_ymd, ex.end());
    }
}

TEST_F(OdbcImport, NulledStatementIsCommitted) {
  Rig rig;
  auto script = write_script(dir_, {"INSERT INTO t VALUES (1, N'x');\nINSERT INTO t VALUES (2, '0000-00-00');"});
  rig.odbc.handler = [](const std::string& sql, const std::vector<Value>&) -> std::optional<FakeResult> {
    // The quoted zero date fails the whole batch and the single statement alike. Once the literal
    // has been replaced by NULL the text no longer matches, and the repaired statement goes
    // through.
    if (sql.find("'0000-00-00'") != std::string::npos)
      return FakeResult::fail(odbc_error_text("22007", "Conversion failed", 241));
    return std::nullopt;
  };
  rig.adapter.execute_sql_file("Sales", script.string(), rig.cb());
  EXPECT_EQ(std::count(rig.odbc.committed.begin(), rig.odbc.committed.end(), "INSERT INTO t VALUES (2, NULL)"), 1);
  // The last report is the closing "done" line, so the one before it tells how the final batch
  // succeeded.
  EXPECT_EQ(rig.calls[rig.calls.size() - 2].second, "MS SQL import (ODBC) batch 2/2 OK (statement fallback)");
  rig.expect_committed_once();
}

TEST_F(OdbcImport, DmyBatchThenYmdAgain) {
  Rig rig;
  auto script = write_script(dir_, {"INSERT INTO t VALUES ('05/06/2021x');", "INSERT INTO u VALUES (1);"});
  rig.odbc.handler = [](const std::string& sql, const std::vector<Value>&) -> std::optional<FakeResult> {
    // rfind with position 0 asks whether the text starts with the prefix. The batch fails as
    // written and succeeds only when sent again with SET DATEFORMAT dmy in front of it.
    if (sql.find("2021x") != std::string::npos && sql.rfind("SET DATEFORMAT dmy;\n", 0) != 0)
      return FakeResult::fail(odbc_error_text("22007", "Conversion failed", 241));
    return std::nullopt;
  };
  rig.adapter.execute_sql_file("Sales", script.string(), rig.cb());
  EXPECT_EQ(rig.batch_calls("batch 2/3").back().second, "MS SQL import (ODBC) batch 2/3 OK (DATEFORMAT dmy)");
  const auto& ex = rig.odbc.executed;
  auto dmy = std::find(ex.begin(), ex.end(), "SET DATEFORMAT dmy;\nINSERT INTO t VALUES ('05/06/2021x');");
  ASSERT_NE(dmy, ex.end());
  // The switch back must come before the next batch: left on dmy, the session would read
  // 05/06/2021 in later batches as 5 June instead of 6 May.
  EXPECT_EQ(*(dmy + 1), "SET DATEFORMAT ymd");
  EXPECT_EQ(*(dmy + 2), "INSERT INTO u VALUES (1);");
  rig.expect_committed_once();
}

TEST_F(OdbcImport, IdentityInsertSkipsAndFailures) {
  {
    Rig rig;
    std::vector<std::string> b = numbered_inserts(9);
    // Element 3 is batch 5 of 9. Error 8106 is forgiven only because the batch itself switches
    // IDENTITY_INSERT on; the whole batch is dropped, its INSERT included, and the import goes on
    // to the end.
    b[3] = "SET IDENTITY_INSERT [dbo].[t] ON;\nINSERT INTO [dbo].[t] VALUES (5);";
    auto script = write_script(dir_, b);
    rig.odbc.on("IDENTITY_INSERT [dbo].[t] ON", FakeResult::fail(odbc_error_text("42000", "no identity", 8106)));
    const auto skipped = rig.adapter.execute_sql_file("Sales", script.string(), rig.cb());
    EXPECT_EQ(skipped, (std::vector<std::string>{"Skipped invalid IDENTITY_INSERT in batch 5/9"}));
    // 500.0 / 9 is batch 5 of 9 in percent, about 55.6: the skip is reported at the end position
    // of its batch, as a success would be.
    EXPECT_EQ(rig.batch_calls("in batch 5/9"), (Calls{{500.0 / 9, "Skipped invalid IDENTITY_INSERT in batch 5/9"}}));
    EXPECT_EQ(rig.calls.back().second, "MS SQL import done (ODBC)");
  }
  {
    Rig rig;
    auto script = write_script(dir_, {"SET IDENTITY_INSERT [dbo].[gone] ON;"});
    // A missing table gets its own wording with the server's error added, because the batch is
    // given up for another reason than a table without an identity column.
    rig.odbc.on("[gone]", FakeResult::fail(odbc_error_text("42S02", "Cannot find the object \"dbo.gone\"", 1088)));
    const auto skipped = rig.adapter.execute_sql_file("Sales", script.string(), rig.cb());
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0], "Skipped IDENTITY_INSERT for missing table in batch 2/2: [42S02] Cannot find the object "
                          "\"dbo.gone\" (1088)");
  }
  {
    // 8106 without SET IDENTITY_INSERT, and an UPDATE with 241: no remedy.
    struct Case {
      std::string batch, error, message;
    } cases[] = {
        {"INSERT INTO t VALUES (1);", odbc_error_text("42000", "x", 8106),
         "MS SQL import failed in batch 2/2: [42000] x (8106); sql: INSERT INTO t VALUES (1);"},
        {"UPDATE t SET d = '31.12.2020';", odbc_error_text("22007", "conv", 241),
         "MS SQL import failed in batch 2/2: [22007] conv (241); sql: UPDATE t SET d = '31.12.2020';"},
    };
    for (const auto& c : cases) {
      Rig rig;
      auto script = write_script(dir_, {c.batch});
      rig.odbc.on(c.batch, FakeResult::fail(c.error));
      try {
        rig.adapter.execute_sql_file("Sales", script.string(), rig.cb());
        ADD_FAILURE() << c.batch;
      } catch (const qe::MssqlImportError& e) {
        EXPECT_EQ(e.what(), c.message);
      }
      // No wait was recorded, so these errors went straight to failure and were not taken for a
      // dropped link.
      EXPECT_TRUE(rig.sleeps.empty());
    }
  }
}

TEST_F(OdbcImport, StatementFailureInTheFallbackIsNotWrappedAgain) {
  Rig rig;
  std::vector<std::string> b = numbered_inserts(40);
  b[5] = "INSERT INTO t VALUES (1, '2020-02-31');\nINSERT INTO k VALUES (2);\nINSERT INTO t VALUES (3);";
  auto script = write_script(dir_, b);
  rig.odbc.handler = [](const std::string& sql, const std::vector<Value>&) -> std::optional<FakeResult> {
    // Both texts must be present, so only the whole batch gets the date error. Sent alone, the
    // first statement passes, and the fallback reaches the second one, where the key violation
    // stops it.
    if (sql.find("'2020-02-31'") != std::string::npos && sql.find("k VALUES") != std::string::npos)
      return FakeResult::fail(odbc_error_text("22007", "conv", 241));
    if (sql == "INSERT INTO k VALUES (2)") return FakeResult::fail(odbc_error_text("23000", "Violation of PRIMARY KEY", 2627));
    return std::nullopt;
  };
  try {
    rig.adapter.execute_sql_file("Sales", script.string(), rig.cb());
    FAIL();
  } catch (const qe::MssqlImportError& e) {
    // The message names batch and statement once. Had the batch level wrapped the statement's
    // error again, the "MS SQL import failed in batch" prefix would appear twice.
    EXPECT_STREQ(e.what(), "MS SQL import failed in batch 7/40, stmt 2/3: [23000] Violation of PRIMARY KEY (2627); "
                           "sql: INSERT INTO k VALUES (2)");
  }
  rig.expect_committed_once();
}

TEST_F(OdbcImport, OutOfMemoryRunsStatementByStatement) {
  Rig rig;
  auto script = write_script(dir_, {"INSERT INTO t VALUES (1);\nINSERT INTO t VALUES (2);"});
  // The pattern spans the line break between the two statements, so it matches only the batch sent
  // as one text. Each statement alone is accepted, as if the smaller pieces fitted into memory.
  rig.odbc.on("VALUES (1);\nINSERT", FakeResult::fail(odbc_error_text("42000", "out of memory", 701)));
  rig.adapter.execute_sql_file("Sales", script.string(), rig.cb());
  EXPECT_EQ(rig.calls[rig.calls.size() - 2].second, "MS SQL import (ODBC) batch 2/2 OK (701 fallback)");
  rig.expect_committed_once();
  EXPECT_EQ(std::count(rig.odbc.committed.begin(), rig.odbc.committed.end(), "INSERT INTO t VALUES (2)"), 1);
}

TEST_F(OdbcImport, RefusedInsideATransactionRunsInAutocommit) {
  Rig rig;
  auto script = write_script(dir_, {"ALTER DATABASE CURRENT SET RECOVERY SIMPLE;"});
  rig.odbc.handler = [&rig](const std::string& sql, const std::vector<Value>&) -> std::optional<FakeResult> {
    // The next-to-last log entry must be the switch to autocommit, so the ALTER is refused until
    // the import turns autocommit on right before sending it.
    if (sql.rfind("ALTER DATABASE", 0) == 0 && rig.odbc.log[rig.odbc.log.size() - 2] != "autocommit=on")
      return FakeResult::fail(odbc_error_text("25000", "not allowed within multi-statement transaction", 226));
    return std::nullopt;
  };
  rig.adapter.execute_sql_file("Sales", script.string(), rig.cb());
  EXPECT_EQ(rig.calls[rig.calls.size() - 2].second, "MS SQL import (ODBC) batch 2/2 OK (autocommit)");
}

// --- sqlcmd

// The fake finds its folder from its own path (it gets no test variables:
// a client's environment is its own) and its behaviour in the file "mode".
const char* kFakeSqlcmd = R"SH(#!/bin/sh
d="$(cd "$(dirname "$0")/.." && pwd)"
env > "$d/env"
printf '%s\n' "$@" > "$d/args"
printf '%s' "$SQLCMDPASSWORD" > "$d/password"
while [ $# -gt 0 ]; do
  if [ "$1" = "-i" ]; then cp "$2" "$d/runcopy"; fi
  shift
done
case "$(cat "$d/mode")" in
  ok) echo "Changed database context" >&2; exit 0 ;;
  stderr) echo "other output"; echo "Sqlcmd: Error: Login failed for user 'sa'." >&2; exit 1 ;;
  stdout) printf 'Msg 102, Level 15\nIncorrect syntax near GO\n'; exit 1 ;;
  silent) exit 1 ;;
  blankerr) echo "Msg 208, Invalid object name"; echo "   " >&2; exit 1 ;;
  flood) head -c 300000 /dev/zero | tr '\0' 'x'; head -c 300000 /dev/zero | tr '\0' 'e' >&2; exit 2 ;;
  sleep) echo $$ > "$d/pid"; exec sleep 60 ;;
  okpid) echo $$ > "$d/pid"; exit 0 ;;
esac
exit 3
)SH";

// Each test works in one folder: bin holds the fake client, tmp receives the import's temporary
// files, and the fake leaves its arguments, environment, password and script copy in the root,
// where the tests read them. Call mode() before an import, because the fake exits with 3 when it
// finds no known mode.
class SqlcmdImport : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "tmp");
    std::ofstream(dir_ / "bin" / "sqlcmd") << kFakeSqlcmd;
    fs::permissions(dir_ / "bin" / "sqlcmd", fs::perms::owner_all);
    // The system folders stay on PATH because the fake is a shell script that needs env, cat, cp
    // and others. Its own folder comes first, so it wins over an installed sqlcmd.
    path_.emplace("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
    // Temporary files land in a folder of their own, so temp_left can show that the import removed
    // its copy of the script.
    tmp_.emplace("TMPDIR", (dir_ / "tmp").string());
    script_ = dir_ / "in.sql";
    // The lines "use [x];" and "GO" sit inside a string literal. An import that looked at single
    // lines without tracking quotes would cut the USE or split the batch there and damage the
    // data.
    std::ofstream(script_, std::ios::binary)
        << "SET NOCOUNT ON;\nUSE [Sales];\nINSERT INTO t VALUES (N'a\nuse [x];\nGO');\nGO\n";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void mode(const std::string& m, const std::string& import_mode = "sqlcmd") {
    std::ofstream(dir_ / "mode") << m;
    // emplace first destroys the earlier EnvVar, which restores the variable, and then saves that
    // original state again, so repeated calls in one test still end with the outer value.
    import_.emplace("QUORV_MSSQL_IMPORT", import_mode);
  }
  std::vector<std::string> temp_left() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "tmp")) out.push_back(e.path().filename().string());
    return out;
  }
  // The fake writes one argument per line, so the vector has one element for each argument as long
  // as none contains a line break.
  std::vector<std::string> args() const {
    std::ifstream in(dir_ / "args");
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  fs::path dir_ = temp_dir("sqlcmd");
  fs::path script_;
  std::optional<EnvVar> path_, tmp_, import_;
};

TEST_F(SqlcmdImport, RunsTheClientOnAPrivateCopy) {
  mode("ok");
  qe::ServerCredentials c;
  c.password = "s3cret pw";
  Rig rig(c);
  rig.adapter.execute_sql_file("Sales", script_.string(), rig.cb());
  const auto a = args();
  // Seven leading arguments, the path of the copy and five switches. The assertion stops the test
  // here, since the slices below need that length.
  ASSERT_EQ(a.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 7),
            (std::vector<std::string>{"-S", "tcp:127.0.0.1,1433", "-U", "sa", "-d", "Sales", "-i"}));
  EXPECT_EQ(a[7].rfind((dir_ / "tmp" / "qv_mssql_sqlcmd_").string(), 0), 0u) << a[7];
  EXPECT_EQ(a[7].substr(a[7].size() - 4), ".sql");
  EXPECT_EQ(std::vector<std::string>(a.begin() + 8, a.end()), (std::vector<std::string>{"-b", "-C", "-I", "-X", "-x"}));
  // Command lines can be seen by other users of the machine, so the password has to travel in
  // SQLCMDPASSWORD, which the next check reads back.
  for (const auto& x : a) EXPECT_EQ(x.find("s3cret"), std::string::npos);
  EXPECT_EQ(slurp(dir_ / "password"), "s3cret pw");
  // Nothing of the console's own settings reaches the client.
  const std::string env = slurp(dir_ / "env");
  // mode() has set QUORV_MSSQL_IMPORT in this very process, so its absence in the client shows
  // that the environment is selected and not simply inherited.
  EXPECT_EQ(env.find("QUORV_"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=" + (dir_ / "bin").string()), std::string::npos) << env;
  // The head, the script without its USE line, the literal's lines kept.
  EXPECT_EQ(slurp(dir_ / "runcopy"),
            "SET NOCOUNT ON;\nSET DATEFORMAT ymd;\nGO\nSET NOCOUNT ON;\nINSERT INTO t VALUES (N'a\nuse [x];\nGO');\nGO\n");
  EXPECT_EQ(rig.calls.front(), (std::pair<double, std::string>{2, "MS SQL import via sqlcmd (0.0 MB)"}));
  EXPECT_EQ(rig.calls.back(), (std::pair<double, std::string>{100, "MS SQL import done (sqlcmd)"}));
  EXPECT_TRUE(temp_left().empty());
  EXPECT_TRUE(rig.odbc.connects.empty());
  // "SET NOCOUNT ON;" and its line break take 16 characters, so the USE line still stands where
  // SetUp wrote it.
  EXPECT_EQ(slurp(script_).find("USE [Sales]"), 16u);  // the given script is untouched
}

TEST_F(SqlcmdImport, ScriptsWithSqlcmdCommandsNeverReachIt) {
  const fs::path marker = dir_ / "marker";
  // In auto mode a failed client may lead to the ODBC path. A rejected script must not take that
  // way either, so both modes have to end in the same error.
  for (const std::string import_mode : {"sqlcmd", "auto"}) {
    for (const auto& c : quorvane::test_support::hostile_sqlcmd_scripts(marker.string())) {
      SCOPED_TRACE(import_mode + ": " + c.what);
      mode("ok", import_mode);
      std::ofstream(script_, std::ios::binary | std::ios::trunc) << c.text;
      Rig rig;
      rig.odbc.on("FROM sys.tables", FakeResult::value(std::int64_t{0}));  // a fall-back would be allowed
      try {
        rig.adapter.execute_sql_file("Sales", script_.string(), rig.cb());
        ADD_FAILURE() << "ran";
      } catch (const quorvane::core::InvalidValueError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Skrypt SQL zawiera niedozwolone polecenie sqlcmd ", 0), 0u) << e.what();
      }
      EXPECT_FALSE(fs::exists(dir_ / "args"));  // the client never started
      EXPECT_TRUE(temp_left().empty());
      // The fallback begins by dropping and recreating the database. Finding no DROP shows that
      // the script was rejected before anything was destroyed.
      for (const auto& s : rig.odbc.executed) EXPECT_EQ(s.find("DROP DATABASE"), std::string::npos) << s;
    }
  }
}

TEST(SqlcmdCommandLine, Cases) {
  // An empty command means the line may pass. Otherwise the result starts at the command, keeps
  // its letter case and is cut to 20 characters: ":connect " has 9, so 11 of the 40 h's remain.
  // Words count only as a whole, which is why "exit" is caught and "EXITS" is not.
  struct Case {
    std::string line;
    std::optional<std::string> command;
  } cases[] = {
      {":r /etc/passwd", ":r /etc/passwd"},
      {"\t :OUT x", ":OUT x"},
      {"\xEF\xBB\xBF:setvar a b", ":setvar a b"},
      {"!!id", "!!id"},
      {"  exit", "exit"},
      {"Exit(SELECT 1)", "Exit(SELECT 1)"},
      {"reset", "reset"},
      {"ED", "ED"},
      {"quit ", "quit "},
      {":connect " + std::string(40, 'h'), ":connect " + std::string(11, 'h')},
      {"GO", {}},
      {"  go 2", {}},
      {"SELECT ':r x';", {}},
      {"-- :r x", {}},
      {"EXITS", {}},
      {"editor_id INT,", {}},
      {"Ed2", {}},
      {"", {}},
      {"! x", {}},
      // Read as the client reads it: bytes that are not UTF-8 dropped,
      // Unicode blanks before the command, a bare carriage return a line end.
      {"\x80:out /x", ":out /x"},
      {"\xC0\xFF!!id", "!!id"},
      {"\xC2\xA0:r x", ":r x"},
      {"\xE2\x80\x80\xE3\x80\x80:out x", ":out x"},
      {"\xE2\x80\x8B!!id", "!!id"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF exit", "exit"},
      {"\xC2\xA0quit", "quit"},
      {"SELECT 1\r:out x", ":out x"},
      {"SELECT 1\r  EXIT", "EXIT"},
      {"SELECT 1\xE2\x80\xA8:r x", ":r x"},
      {"exit\xC2\xA0", "exit\xC2\xA0"},
      {"ex\x80it", "exit"},
      {"exité", {}},
      {"SELECT N'\xC2\xA0:r x';", {}},
      {"SELECT 1\r\xC2\xA0GO", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(qe::detail::sqlcmd_command_in_line(c.line), c.command);
  }
}

TEST_F(SqlcmdImport, FailureTexts) {
  // Standard error is preferred, so "other output" is missing from the first message. Standard
  // output is used when there is no error text, with its lines joined by spaces, and the exit code
  // only when no text is left. Long text is cut to 2000 characters: 1999 and the ellipsis.
  struct Case {
    std::string mode, message;
  } cases[] = {
      {"stderr", "MS SQL import via sqlcmd failed: Sqlcmd: Error: Login failed for user 'sa'."},
      {"stdout", "MS SQL import via sqlcmd failed: Msg 102, Level 15 Incorrect syntax near GO"},
      {"silent", "MS SQL import via sqlcmd failed: sqlcmd exit 1"},
      // Standard error is chosen before trimming: blanks there hide stdout.
      {"blankerr", "MS SQL import via sqlcmd failed: sqlcmd exit 1"},
      // More than a pipe holds on both streams: read while the client runs.
      {"flood", "MS SQL import via sqlcmd failed: " + std::string(1999, 'e') + "…"},
  };
  for (const auto& c : cases) {
    mode(c.mode);
    Rig rig;
    try {
      rig.adapter.execute_sql_file("Sales", script_.string(), rig.cb());
      ADD_FAILURE() << c.mode;
    } catch (const qe::MssqlImportError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_NE(rig.calls.back().second, "MS SQL import done (sqlcmd)");
    EXPECT_TRUE(temp_left().empty());
  }
}

TEST_F(SqlcmdImport, CancelKillsTheClient) {
  mode("sleep");
  Rig rig;
  int checks = 0;
  try {
    rig.adapter.execute_sql_file("Sales", script_.string(), rig.cb(), true, [&] {
      // Cancel once the client has started and written its pid.
      return ++checks > 1 && fs::exists(dir_ / "pid");
    });
    FAIL();
  } catch (const qe::MssqlImportError& e) {
    EXPECT_STREQ(e.what(), "MS SQL import via sqlcmd failed: CANCELLED");
  }
  // The fake writes its pid and then replaces itself with sleep through exec, so this is the pid
  // of the process that was really running.
  const int pid = std::stoi(slurp(dir_ / "pid"));
  // Signal 0 only tests whether the process exists. An ended but unreaped child would still be
  // found, so ESRCH proves that the import both killed the client and waited for it.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(temp_left().empty());
}

// A stop that comes once the client has run its whole script and left with
// code 0 (ended, not yet reaped) is too late: the import is done.
TEST_F(SqlcmdImport, AStopAfterTheClientEndedWithZeroIsTooLate) {
  mode("okpid");
  Rig rig;
  // Passed as the cancel check, it holds the import inside that check until the client has ended,
  // so the stop request arrives after the exit and before the import has collected the exit code.
  const auto ended_unreaped = [&] {
    // Real time, not the Rig's manual clock, because the client is a real process.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      const std::string pid = slurp(dir_ / "pid");
      // The closing line break shows that the pid has been written in full; a shorter read could
      // name another process.
      if (!pid.empty() && pid.back() == '\n') {
        const std::string stat = slurp(fs::path("/proc") / pid.substr(0, pid.size() - 1) / "stat");
        // In /proc/<pid>/stat the state follows the program name in parentheses. The name may
        // contain a parenthesis itself, so the last one is searched; Z after it marks a process
        // that ended but was not reaped.
        const auto close = stat.rfind(')');
        if (close != std::string::npos && stat.compare(close, 3, ") Z") == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };
  EXPECT_NO_THROW(rig.adapter.execute_sql_file("Sales", script_.string(), rig.cb(), true, ended_unreaped));
  ASSERT_FALSE(rig.calls.empty());
  EXPECT_EQ(rig.calls.back(), (std::pair<double, std::string>{100, "MS SQL import done (sqlcmd)"}));
  EXPECT_TRUE(temp_left().empty());
}

TEST_F(SqlcmdImport, ProgressClimbsFromTwoToNinetyFiveOverTheEstimate) {
  mode("sleep");
  Rig rig;
  std::vector<double> percents;
  auto cb = [&](double p, const std::string& m) {
    EXPECT_EQ(m, "MS SQL import via sqlcmd (0.0 MB)");
    percents.push_back(p);
    // The clock moves only here, 15 seconds with each report. The elapsed time counts from after
    // the opening report, so the next ones see 0, 15, 30 and 45 seconds: 2, then 2 + 93 / 2 =
    // 48.5, then 95, where it stays because only the client's exit may bring 100.
    rig.clock.advance(std::chrono::seconds(15));  // a 0 MB script is estimated at 30 s
  };
  // The fake client would sleep for a minute, so the fifth report triggers a cancel, and the
  // expected exception is that cancel.
  EXPECT_THROW(rig.adapter.execute_sql_file("Sales", script_.string(), cb, true, [&] { return percents.size() >= 5; }),
               qe::MssqlImportError);
  // The opening report, then one a second from the start: 2, 48.5, 95.
  EXPECT_EQ(percents, (std::vector<double>{2, 2, 2 + 15.0 / 30 * 93, 95, 95}));
}

TEST(SqlcmdServerArg, HostAndPortOnly) {
  struct Case {
    std::string host, port, instance, arg;
  } cases[] = {{"", "", "", "tcp:127.0.0.1,1433"}, {"db01", "1500", "SQLEXPRESS", "tcp:db01,1500"},
               {" db02 ", "", "", "tcp:db02,1433"}};
  for (const auto& c : cases) {
    qe::ServerCredentials cr;
    cr.host = c.host;
    cr.port = c.port;
    cr.instance = c.instance;
    EXPECT_EQ(qe::MssqlAdapter(cr).sqlcmd_server_arg(), c.arg);
  }
}

TEST_F(SqlcmdImport, AutoFallsBackOnlyOverAnEmptyDatabase) {
  {
    mode("silent", "auto");
    Rig rig;
    // Three tables mean that the client may have loaded part of the script. Running it again over
    // ODBC could double rows, so the sqlcmd error is passed on and no INSERT is sent.
    rig.odbc.on("FROM sys.tables", FakeResult::value(std::int64_t{3}));
    try {
      rig.adapter.execute_sql_file("Sales", script_.string(), rig.cb());
      FAIL();
    } catch (const qe::MssqlImportError& e) {
      EXPECT_STREQ(e.what(), "MS SQL import via sqlcmd failed: sqlcmd exit 1");
    }
    for (const auto& s : rig.odbc.executed) EXPECT_EQ(s.find("INSERT"), std::string::npos);
  }
  {
    mode("stdout", "auto-fallback");
    Rig rig;
    // With no tables in the database nothing can be lost, so it is dropped, created again and
    // filled over ODBC from the start of the script.
    rig.odbc.on("FROM sys.tables", FakeResult::value(std::int64_t{0}));
    rig.odbc.on("SELECT state_desc", FakeResult::value(std::string("ONLINE")));
    rig.adapter.execute_sql_file("Sales", script_.string(), rig.cb());
    EXPECT_NE(std::find(rig.calls.begin(), rig.calls.end(),
                        std::pair<double, std::string>{
                            0, "sqlcmd failed, falling back to ODBC: Msg 102, Level 15 Incorrect syntax near GO"}),
              rig.calls.end());
    EXPECT_EQ(rig.calls.back().second, "MS SQL import done (ODBC fallback)");
    const auto& ex = rig.odbc.executed;
    EXPECT_NE(std::find(ex.begin(), ex.end(), "IF DB_ID(N'Sales') IS NOT NULL DROP DATABASE [Sales]"), ex.end());
    EXPECT_NE(std::find(ex.begin(), ex.end(), "IF DB_ID(N'Sales') IS NULL CREATE DATABASE [Sales]"), ex.end());
    // The script comes through as a single batch: the USE line is gone, while the GO inside the
    // literal neither split it nor disappeared.
    EXPECT_EQ(std::count(rig.odbc.committed.begin(), rig.odbc.committed.end(),
                         "SET NOCOUNT ON;\nINSERT INTO t VALUES (N'a\nuse [x];\nGO');"),
              1);
  }
}

TEST_F(SqlcmdImport, ModeSqlcmdWithoutAClient) {
  import_.emplace("QUORV_MSSQL_IMPORT", std::string("sqlcmd"));
  path_.emplace("PATH", (dir_ / "tmp").string());
  // The lookup can still succeed with PATH reduced to an empty folder, and then the error under
  // test cannot occur, so the test is skipped.
  if (qe::resolve_sqlcmd()) GTEST_SKIP() << "a real sqlcmd is installed";
  Rig rig;
  try {
    rig.adapter.execute_sql_file("Sales", script_.string(), rig.cb());
    FAIL();
  } catch (const qe::MssqlImportError& e) {
    EXPECT_STREQ(e.what(), "QUORV_MSSQL_IMPORT=sqlcmd but sqlcmd was not found on PATH");
  }
  // The missing client is noticed before the first report and before any connection, so the
  // database is not touched.
  EXPECT_TRUE(rig.calls.empty());
  EXPECT_TRUE(rig.odbc.connects.empty());
  try {
    // Called directly, the sqlcmd path fails with RuntimeFailure and a shorter text, because here
    // no import mode was asked for that the message could name.
    rig.adapter.execute_sql_file_sqlcmd("Sales", script_.string());
    FAIL();
  } catch (const quorvane::core::RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "sqlcmd not found");
  }
  EXPECT_TRUE(temp_left().empty());
}

}  // namespace
