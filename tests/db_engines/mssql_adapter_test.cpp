// The SQL Server adapter on the scripted ODBC fake: connect attempts and
// deadlines, administration statements, the logins and roles script (export
// against a reviewed golden file, import with its warnings), the SQL script
// export (golden file, progress, cancellation) and the direct copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/clock.hpp"
#include "db_engines/factory.hpp"
#include "db_engines/mssql.hpp"
#include "db_engines/fake_odbc.hpp"

namespace {

namespace qe = quorvane::db_engines;
namespace odbc = quorvane::db_engines::odbc;
namespace fs = std::filesystem;
using odbc::Value;
using quorvane::testing::FakeOdbc;
using quorvane::testing::FakeResult;
using quorvane::testing::odbc_error_text;
using I = std::int64_t;
using S = std::string;

// An adapter wired to a fake driver and a hand-driven clock. The adapter must stay the last
// member: it is built from references to odbc and clock, and its sleep function writes to sleeps
// through this, so the others have to exist first and be destroyed after it.
struct Rig {
  FakeOdbc odbc;
  quorvane::core::ManualClock clock;
  std::vector<double> sleeps;
  qe::MssqlAdapter adapter;
  explicit Rig(qe::ServerCredentials c = {})
      : adapter(std::move(c), odbc, clock, [this](double s) {
          // No real waiting happens. The pause is noted and the clock moves on by the same amount,
          // so a loop that waits for a deadline still reaches it.
          sleeps.push_back(s);
          clock.advance(std::chrono::milliseconds(static_cast<long>(s * 1000)));
        }) {}
};

// Collects progress reports in order. The callback keeps a pointer to this object, which therefore
// has to outlive the call it is passed to.
struct Progress {
  std::vector<std::pair<double, std::string>> calls;
  qe::ProgressCallback cb() {
    return [this](double p, const std::string& m) { calls.emplace_back(p, m); };
  }
};

// The process id keeps test processes running side by side apart, and leftovers of an earlier run
// are removed first. The caller deletes the folder at its end.
fs::path temp_dir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("qv_mssql_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Binary mode keeps line ends as written. A file that cannot be opened reads as an empty string,
// so a missing golden file shows up as a text difference.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Compares with a reviewed file under tests/db_engines/mssql_golden;
// QV_UPDATE_GOLDEN=1 writes it instead.
void expect_golden(const std::string& text, const std::string& name) {
  const fs::path p = fs::path(QV_SOURCE_DIR) / "tests" / "db_engines" / "mssql_golden" / name;
  if (const char* u = std::getenv("QV_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the comparison below
    // already reads the new content.
    std::ofstream(p, std::ios::binary) << text;
  }
  EXPECT_EQ(text, slurp(p)) << name;
}

// --- connect

TEST(MssqlConnectFake, FullConnectTriesEveryDriverAndAddressInOrder) {
  Rig rig;
  rig.odbc.installed = {"ODBC Driver 18 for SQL Server", "ODBC Driver 13 for SQL Server", "FreeTDS"};
  rig.odbc.on_connect = [](const std::string&, int) {
    throw odbc::OdbcError(odbc_error_text("08001", "refused", 0), "08001", 0);
  };
  const auto [ok, message] = rig.adapter.test_connection();
  EXPECT_FALSE(ok);
  // Four drivers times three address forms (tcp: with port, port alone, no port) make 12 attempts.
  // Blocks start at 0, 3, 6 and 9; driver 17 and the plain "SQL Server" are tried although the
  // installed list lacks them.
  ASSERT_EQ(rig.odbc.connects.size(), 12u);
  EXPECT_EQ(rig.odbc.connects[0].first,
            "DRIVER={ODBC Driver 18 for SQL Server};SERVER=tcp:127.0.0.1,1433;UID=sa;PWD=;"
            "TrustServerCertificate=yes;Encrypt=yes;");
  EXPECT_NE(rig.odbc.connects[1].first.find("SERVER=127.0.0.1,1433;"), std::string::npos);
  EXPECT_NE(rig.odbc.connects[2].first.find("SERVER=127.0.0.1;"), std::string::npos);
  EXPECT_NE(rig.odbc.connects[3].first.find("{ODBC Driver 17 for SQL Server}"), std::string::npos);
  // The old driver's string carries neither of the two encryption keywords that the version 18
  // string ends with.
  EXPECT_EQ(rig.odbc.connects[6].first, "DRIVER={SQL Server};SERVER=tcp:127.0.0.1,1433;UID=sa;PWD=;");
  EXPECT_NE(rig.odbc.connects[9].first.find("{ODBC Driver 13 for SQL Server}"), std::string::npos);
  for (const auto& c : rig.odbc.connects) EXPECT_EQ(c.second, 5);
  // The message lists the installed drivers, not the ones tried, and keeps the last error only.
  EXPECT_EQ(message,
            "MS SQL connection failed for server '127.0.0.1'. Installed ODBC drivers: ODBC Driver 18 for SQL Server, "
            "ODBC Driver 13 for SQL Server, FreeTDS; last error: [08001] refused (0)");
}

TEST(MssqlConnectFake, QuickTestOfAnUnreachableServer) {
  qe::ServerCredentials c;
  c.host = "10.1.2.3";
  c.driver = "ODBC Driver 18 for SQL Server";
  Rig rig(c);
  // The driver named in the credentials is tried even when none is reported as installed; the
  // empty list appears as "(none)" in the message.
  rig.odbc.installed = {};
  int n = 0;
  rig.odbc.on_connect = [&](const std::string&, int) {
    ++n;
    throw odbc::OdbcError("attempt " + std::to_string(n), "HYT00", 0);
  };
  const auto [ok, message] = rig.adapter.test_connection(true);
  EXPECT_FALSE(ok);
  // The quick test stops after two address forms with 2 seconds each, where the full test allows
  // 5. The count in the error text proves that the second failure is the one reported.
  ASSERT_EQ(rig.odbc.connects.size(), 2u);
  EXPECT_EQ(rig.odbc.connects[0].second, 2);
  EXPECT_EQ(rig.odbc.connects[1].second, 2);
  EXPECT_EQ(message,
            "MS SQL connection failed for server '10.1.2.3'. Installed ODBC drivers: (none); last error: attempt 2");
}

TEST(MssqlConnectFake, LoginTimeOutsFollowTheDeadline) {
  struct Case {
    double step_seconds;  // time each failed attempt costs
    bool quick;
    std::vector<int> timeouts;
  } cases[] = {
      {7.0, false, {5, 5, 5}},   // 0, 7, 14; at 21 the 20 s deadline has passed
      {9.8, false, {5, 5, 1}},   // 0.4 s left gives 1 s
      {16.3, false, {5, 3}},     // 3.7 s left gives 3 s
      {7.0, true, {5, 1}},       // quick: 8 s deadline, two forms
  };
  // Each login gets the time left before the deadline, cut to whole seconds, at least 1 and at
  // most the 5 asked for. With 7 s per failure, the third attempt starts at 14 with 6 s left and
  // still gets 5. With 16.3 s, 3.7 s are left and the second gets 3.
  for (const auto& cs : cases) {
    qe::ServerCredentials c;
    c.driver = "ODBC Driver 18 for SQL Server";
    Rig rig(c);
    rig.odbc.installed = {};
    rig.odbc.on_connect = [&](const std::string&, int) {
      // The failed attempt itself uses up the time, as a real login time-out would; no other line
      // of this test moves the clock.
      rig.clock.advance(std::chrono::milliseconds(static_cast<long>(cs.step_seconds * 1000)));
      throw odbc::OdbcError("down", "08001", 0);
    };
    // Called directly, connect throws once its attempts or its time run out; test_connection turns
    // such a failure into a false result with a message.
    EXPECT_THROW(rig.adapter.connect(std::nullopt, 5, cs.quick), quorvane::core::RuntimeFailure);
    std::vector<int> got;
    for (const auto& x : rig.odbc.connects) got.push_back(x.second);
    EXPECT_EQ(got, cs.timeouts) << cs.step_seconds;
  }
}

TEST(MssqlConnectFake, FailureMessagesAndSuccess) {
  {
    qe::ServerCredentials c;
    c.host = "  ";
    c.instance = " INST ";
    Rig rig(c);
    rig.odbc.on_connect = [](const std::string&, int) { throw odbc::OdbcError("nope", "08001", 0); };
    const auto [ok, message] = rig.adapter.test_connection(true);
    // The message quotes the blank host as given while the connection falls back to 127.0.0.1. The
    // instance name is trimmed in both places.
    EXPECT_EQ(message, "MS SQL connection failed for server '  '\\INST. Installed ODBC drivers: FreeTDS; last error: nope");
    // FreeTDS is the default driver here; its two port forms are one string.
    ASSERT_EQ(rig.odbc.connects.size(), 2u);
    EXPECT_EQ(rig.odbc.connects[0].first,
              "DRIVER={FreeTDS};Server=127.0.0.1;Port=1433;UID=sa;PWD=;TDS_Version=7.4;Encryption=require;");
    EXPECT_EQ(rig.odbc.connects[1].first,
              "DRIVER={FreeTDS};Server=127.0.0.1\\INST;UID=sa;PWD=;TDS_Version=7.4;Encryption=require;");
  }
  {
    qe::ServerCredentials c;
    // A port that is no number is found before any driver is asked, so the connect list stays
    // empty. The error comes back as the message and is not thrown.
    c.port = "14x";
    Rig rig(c);
    const auto [ok, message] = rig.adapter.test_connection();
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, "invalid literal for int() with base 10: '14x'");
    EXPECT_TRUE(rig.odbc.connects.empty());
  }
  {
    qe::ServerCredentials c;
    c.password = "Pa;ss}w0rd";
    Rig rig(c);
    // Plays a driver that echoes the connection string in its error, password included.
    rig.odbc.on_connect = [](const std::string& cs, int) {
      throw odbc::OdbcError("login failed for " + cs.substr(cs.find("PWD=")), "28000", 18456);
    };
    const auto [ok, message] = rig.adapter.test_connection();
    // Looks for the part before the brace, so a password whose brace was escaped in the connection
    // string would be found as well.
    EXPECT_EQ(message.find("Pa;ss"), std::string::npos) << message;
  }
  // The pairs fit twelve times the login time-out with a floor of 30: 5 gives 60, 10 gives 120,
  // and 2 would give 24 but is raised to 30.
  struct Case {
    int timeout, query_timeout;
  } cases[] = {{5, 60}, {2, 30}, {10, 120}};
  for (const auto& cs : cases) {
    Rig rig;
    auto conn = rig.adapter.connect(std::string("master"), cs.timeout);
    EXPECT_EQ(conn->query_timeout(), cs.query_timeout);
    EXPECT_NE(rig.odbc.connects[0].first.find("UID=sa;PWD=;DATABASE=master;TDS_Version=7.4;"), std::string::npos);
    // Entry 0 is the connect itself, so the converter is registered before anything else is done
    // with the new connection.
    EXPECT_EQ(rig.odbc.log[1], "converter=-155");
  }
  EXPECT_TRUE(Rig().adapter.test_connection().first);
}

// --- administration

TEST(MssqlAdminFake, ListsAndKill) {
  Rig rig;
  rig.odbc.on("FROM sys.databases", FakeResult::rows({{S("App")}, {S("Sales")}}));
  EXPECT_EQ(rig.adapter.list_databases(), (std::vector<std::string>{"App", "Sales"}));
  EXPECT_EQ(rig.odbc.executed.back(),
            "SELECT name\nFROM sys.databases\nWHERE name NOT IN ('master', 'model', 'msdb', 'tempdb', 'Quorvane')\n"
            "ORDER BY name");
  // The fourth column, the host name, is null here and must come out as an absent client address,
  // not as an empty text.
  rig.odbc.on("FROM sys.dm_exec_sessions s",
              FakeResult::rows({{I{51}, S("App"), S("sa"), odbc::Null{}, S("sqlcmd"), S("running"),
                                 odbc::Timestamp{2024, 1, 2, 3, 4, 5, 0, std::nullopt}}}));
  auto rows = rig.adapter.list_active_connections();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pid, 51);
  EXPECT_EQ(rows[0].database, "App");
  EXPECT_FALSE(rows[0].client_address);
  EXPECT_EQ(rows[0].started_at, "2024-01-02 03:04:05");
  EXPECT_EQ(rig.odbc.executed.back(),
            "SELECT\ns.session_id,\nDB_NAME(s.database_id) AS dbname,\ns.login_name,\ns.host_name,\ns.program_name,\n"
            "s.status,\ns.login_time\nFROM sys.dm_exec_sessions s\nWHERE s.is_user_process = 1\n"
            "AND DB_NAME(s.database_id) IS NOT NULL\nORDER BY DB_NAME(s.database_id), s.login_name");
  EXPECT_TRUE(rig.adapter.terminate_connection(std::string("42")));
  EXPECT_EQ(rig.odbc.executed.back(), "KILL 42");
  // The fake drops statements that are still pending when a connection closes, so being in
  // committed shows that the KILL took effect and was not just sent.
  EXPECT_EQ(rig.odbc.committed.back(), "KILL 42");
  // A session that ended already: not there (6106), no error; others pass.
  rig.odbc.on("KILL 43", FakeResult::fail(odbc_error_text("42000", "Process ID 43 is not an active process ID.", 6106)));
  // The fake reads the native error number from the brackets that end the text. That number, not
  // the wording, is what differs in kind between the two failures: 6106 gives false, 6101 is
  // passed on.
  rig.odbc.on("KILL 44", FakeResult::fail(odbc_error_text("42000", "Only user processes can be killed.", 6101)));
  EXPECT_FALSE(rig.adapter.terminate_connection(std::string("43")));
  EXPECT_THROW(rig.adapter.terminate_connection(std::string("44")), odbc::OdbcError);
  // The id goes into the statement text, so it has to be checked first. The unchanged count shows
  // that nothing was sent for the bad one.
  const auto before = rig.odbc.executed.size();
  EXPECT_THROW(rig.adapter.terminate_connection(std::string("42; DROP")), quorvane::core::InvalidValueError);
  EXPECT_EQ(rig.odbc.executed.size(), before);
  // Covers the throwing calls too: their connections must be closed as well.
  EXPECT_EQ(rig.odbc.open_connections, 0);
}

TEST(MssqlAdminFake, CreateWaitsForOnline) {
  Rig rig;
  // Rules are tried in order and this one is used up after two answers, so the states seen are
  // RESTORING, RESTORING, online. The lower-case last one shows that case is ignored.
  rig.odbc.on("SELECT state_desc", FakeResult::value(S("RESTORING")), 2);
  rig.odbc.on("SELECT state_desc", FakeResult::value(S("online")));
  rig.adapter.create_database("a'b]c");
  // The name needs two kinds of quoting: inside the N'...' literal the quote is doubled, inside
  // the [...] identifier the closing bracket is. The state query passes it as a parameter and
  // needs neither.
  EXPECT_EQ(rig.odbc.executed,
            (std::vector<std::string>{"IF DB_ID(N'a''b]c') IS NULL CREATE DATABASE [a'b]]c]",
                                      "SELECT state_desc FROM sys.databases WHERE name = ? | 'a'b]c'",
                                      "SELECT state_desc FROM sys.databases WHERE name = ? | 'a'b]c'",
                                      "SELECT state_desc FROM sys.databases WHERE name = ? | 'a'b]c'"}));
  // One pause after each answer that was not online; none after the third.
  EXPECT_EQ(rig.sleeps, (std::vector<double>{0.4, 0.4}));
  // SQL Server refuses CREATE DATABASE inside a transaction, so autocommit has to be on before the
  // statement runs.
  EXPECT_EQ(rig.odbc.log[3], "autocommit=on");
  EXPECT_EQ(rig.odbc.log[4], "timeout=60");

  // The state never changes here, so the wait must end by itself. It costs no real time, because
  // the pauses only move the manual clock.
  Rig stuck;
  stuck.odbc.on("SELECT state_desc", FakeResult::value(S("RECOVERING")));
  try {
    stuck.adapter.create_database("x");
    FAIL();
  } catch (const quorvane::core::RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "MS SQL database 'x' did not become ONLINE (state=RECOVERING)");
  }
  EXPECT_EQ(stuck.odbc.open_connections, 0);
}

TEST(MssqlAdminFake, DropAndAFailedDropUnlocksTheDatabase) {
  Rig rig;
  // Single-user mode comes first because SQL Server will not drop a database that others are
  // using; ROLLBACK IMMEDIATE ends their sessions.
  rig.adapter.drop_database("S'x");
  EXPECT_EQ(rig.odbc.executed,
            (std::vector<std::string>{
                "IF DB_ID(N'S''x') IS NOT NULL ALTER DATABASE [S'x] SET SINGLE_USER WITH ROLLBACK IMMEDIATE",
                "IF DB_ID(N'S''x') IS NOT NULL DROP DATABASE [S'x]"}));
  Rig failing;
  // Only the second statement contains this text, so the switch to single user has already worked
  // when the drop fails. Without the MULTI_USER statement afterwards the database would stay
  // closed to others. The drop's own error must still reach the caller.
  failing.odbc.on("DROP DATABASE", FakeResult::fail(odbc_error_text("42000", "Cannot drop", 3702)));
  EXPECT_THROW(failing.adapter.drop_database("Db"), odbc::OdbcError);
  EXPECT_EQ(failing.odbc.executed.back(), "IF DB_ID(N'Db') IS NOT NULL ALTER DATABASE [Db] SET MULTI_USER");
}

// --- logins and roles

void script_roles_server(FakeOdbc& f) {
  // Shared ownership, because the handler is stored in the fake and outlives this function.
  auto current = std::make_shared<std::string>("master");
  f.handler = [current](const std::string& sql, const std::vector<Value>&) -> std::optional<FakeResult> {
    // Cuts off "USE [" and "];", seven characters in all: "USE [App];" leaves "App". Doubled
    // brackets are not undone, so the second database is remembered as "Sa]]les".
    if (sql.rfind("USE [", 0) == 0) {
      *current = sql.substr(5, sql.size() - 7);
      return FakeResult{};
    }
    if (sql.find("FROM sys.server_principals sp") != std::string::npos)
      return FakeResult::rows({
          {S("DOM\\]ops"), S("WINDOWS_GROUP"), odbc::Null{}, I{0}, S("master")},
          {S("O'Brien"), S("SQL_LOGIN"), odbc::Bytes{0x02, 0x00, 0xAB, 0xCD}, I{0}, S("Sales")},
          {S("nohash"), S("SQL_LOGIN"), odbc::Null{}, I{0}, odbc::Null{}},
          {S("old]one"), S("SQL_LOGIN"), odbc::Bytes{0xFF}, I{1}, S("")},
      });
    // The text up to the line break tells this count apart from the principals query above. Its 2
    // becomes the first warning of the export.
    if (sql.find("FROM sys.server_principals\nWHERE principal_id > 255") != std::string::npos)
      return FakeResult::value(I{2});
    if (sql.find("FROM sys.databases") != std::string::npos) return FakeResult::rows({{S("App")}, {S("Sa]les")}});
    if (sql.find("FROM sys.database_principals dp") != std::string::npos) {
      // The user "orphan" has no login behind it (null), unlike O'Brien.
      if (*current == "App") return FakeResult::rows({{S("O'Brien"), S("O'Brien")}, {S("orphan"), odbc::Null{}}});
      return FakeResult::rows({});
    }
    if (sql.find("FROM sys.database_role_members") != std::string::npos) {
      if (*current == "App") return FakeResult::rows({{S("db_owner"), S("O'Brien")}});
      return FakeResult::rows({});
    }
    if (sql.find("SELECT pr.name, pe.state_desc") != std::string::npos) {
      if (*current == "App")
        return FakeResult::rows({{S("O'Brien"), S("GRANT_WITH_GRANT_OPTION"), S("SELECT"), S("dbo"), S("Orders")},
                                 {S("orphan"), S("DENY"), S("DELETE"), S("dbo"), S("Or]ders")},
                                 {S("orphan"), S("GRANT"), S("INSERT"), S("sales"), S("Orders")}});
      return FakeResult::rows({});
    }
    // Compared with the doubled bracket, as the USE branch stored it. The 3 becomes the warning
    // for that database; App gives 0 and no warning.
    if (sql.find("AND (pe.class <> 1") != std::string::npos) return FakeResult::value(I{*current == "Sa]]les" ? 3 : 0});
    // Left to the fake's default: an empty result for a SELECT, success for other statements.
    return std::nullopt;
  };
}

TEST(MssqlRolesFake, ExportMatchesTheReviewedScript) {
  Rig rig;
  script_roles_server(rig.odbc);
  const fs::path dir = temp_dir("roles");
  const fs::path out = dir / "roles_x.sql";
  const auto warnings = rig.adapter.export_roles_sql(out.string());
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Skipped 2 server principals of unsupported types.",
                          "Database Sa]les: skipped 3 non-object permissions (class != OBJECT_OR_COLUMN)."}));
  expect_golden(slurp(out), "roles.sql");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // Only the owner may read or write the script, and the next check wants the ".part" working file
  // gone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(out.string() + ".part"));
  EXPECT_EQ(rig.odbc.open_connections, 0);

  // A failing catalogue query leaves no script behind.
  Rig broken;
  script_roles_server(broken.odbc);
  // The handler is asked before the rules, so it has to be cleared for the failing rule to be
  // reached.
  broken.odbc.handler = nullptr;
  broken.odbc.on("FROM sys.server_principals sp", FakeResult::fail("[42000] denied (229)"));
  EXPECT_THROW(broken.adapter.export_roles_sql((dir / "roles_y.sql").string()), odbc::OdbcError);
  // Neither the final name nor the working file may remain, or a half-written script could pass
  // for a whole one.
  EXPECT_FALSE(fs::exists(dir / "roles_y.sql"));
  EXPECT_FALSE(fs::exists(dir / "roles_y.sql.part"));
  fs::remove_all(dir);
}

TEST(MssqlRolesFake, ImportPassesOverMissingDatabasesWithWarnings) {
  Rig rig;
  // Answers only the existence check: App has an id, Broken fails, other names give null, which
  // means that there is no such database.
  rig.odbc.handler = [](const std::string& sql, const std::vector<Value>& p) -> std::optional<FakeResult> {
    if (sql != "SELECT DB_ID(?)") return std::nullopt;
    const std::string name = std::get<std::string>(p.at(0));
    if (name == "App") return FakeResult::value(I{7});
    if (name == "Broken") return FakeResult::fail("[42000] denied (916)");
    return FakeResult::value(odbc::Null{});
  };
  const fs::path dir = temp_dir("rolesimp");
  const fs::path script = dir / "roles_a.sql";
  // Passing over starts at a USE whose database is missing or cannot be checked and lasts until a
  // USE that works: "CREATE USER m" is left out, the lower-case "use [App]" turns execution on
  // again, and Broken turns it off.
  std::ofstream(script, std::ios::binary)
      << "SET NOCOUNT ON;\nGO\n\n-- head\nCREATE LOGIN a;\nGO\n\nUSE [Missing];\nGO\nCREATE USER m;\nGO\n"
         "use [App]\nGO\nCREATE USER a;\nGO\nUSE [Broken];\nGO\nCREATE USER b;\nGO\nUSE [x]]y];\nGO\n"
         "-- WARNINGS\n-- something\n";
  const auto warnings = rig.adapter.execute_roles_sql_file(script.string());
  // A null id and a failed check are worded differently, but both skip the section and let the
  // import go on.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "Skipped database-scoped roles import: target database 'Missing' does not exist.",
                "Skipped database-scoped roles import: cannot verify target database 'Broken'."}));
  // "USE [x]]y];" is no USE batch: it runs as an ordinary batch, skipped
  // while the section before it is passed over.
  EXPECT_EQ(rig.odbc.committed,
            (std::vector<std::string>{"SET NOCOUNT ON;", "-- head\nCREATE LOGIN a;", "use [App]", "CREATE USER a;"}));

  // A later statement of a batch that fails is not lost.
  Rig fails;
  // The error sits in the third field, so execute succeeds and the failure appears only when the
  // next result is asked for. An import that did not read the results to the end would miss it.
  fails.odbc.on("CREATE USER a", FakeResult{{}, {}, odbc_error_text("42000", "User exists", 15023)});
  std::ofstream(script, std::ios::binary) << "CREATE LOGIN a;\nGO\nSET X ON; CREATE USER a;\nGO\nCREATE USER z;\n";
  try {
    fails.adapter.execute_roles_sql_file(script.string());
    FAIL();
  } catch (const quorvane::core::RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "MS SQL import failed in roles batch: [42000] User exists (15023); sql: SET X ON; CREATE USER a;");
  }
  // Batches are committed one at a time: the first stays, the failed one is dropped, and the third
  // is never run.
  EXPECT_EQ(fails.odbc.committed, (std::vector<std::string>{"CREATE LOGIN a;"}));
  try {
    // A missing script is reported as a system error with the path in it, not as a failed batch.
    Rig().adapter.execute_roles_sql_file((dir / "none.sql").string());
    FAIL();
  } catch (const quorvane::core::OsError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + (dir / "none.sql").string() + "'");
  }
  fs::remove_all(dir);
}

// --- SQL script export

using qe::ColumnRow;
// Builds a column description as the catalogue query returns it. Mind the order: ident comes
// before prec and scale among the parameters but last in the row. Its default is 0, not null, for
// a column without identity.
ColumnRow col(const std::string& name, const std::string& type, const std::string& nullable, Value len = odbc::Null{},
              Value ident = I{0}, Value prec = odbc::Null{}, Value scale = odbc::Null{}) {
  return {name, type, nullable, len, prec, scale, ident};
}

// Scripts a database whose four tables each bring a difficulty: no rows, a wide identity table
// with many rows, awkward types and texts, and a bracket in the name.
void script_export_db(FakeOdbc& f) {
  f.handler = [](const std::string& sql, const std::vector<Value>& p) -> std::optional<FakeResult> {
    if (sql.find("FROM INFORMATION_SCHEMA.TABLES") != std::string::npos)
      return FakeResult::rows({{S("dbo"), S("Empty")}, {S("dbo"), S("O'Brien")}, {S("dbo"), S("Versioned")},
                               {S("sales"), S("we]ird")}});
    if (sql.find("FROM INFORMATION_SCHEMA.COLUMNS") != std::string::npos) {
      // The table name is the second query parameter.
      const std::string t = std::get<std::string>(p.at(1));
      std::vector<odbc::Row> cols;
      if (t == "Empty") cols = {col("id", "int", "NO")};
      if (t == "O'Brien") {
        // The only identity column in this database; with c1 to c29 the table has 30 columns.
        cols.push_back(col("id", "int", "NO", odbc::Null{}, I{1}));
        for (int k = 1; k < 30; ++k) cols.push_back(col("c" + std::to_string(k), "int", "YES"));
      }
      if (t == "Versioned")
        cols = {col("id", "int", "NO"), col("note", "nvarchar", "YES", I{200}), col("rv", "timestamp", "NO"),
                col("at", "datetime2", "YES", odbc::Null{}, I{0}, odbc::Null{}, I{7}),
                col("price", "decimal", "YES", odbc::Null{}, I{0}, I{10}, I{2}), col("col]x", "varbinary", "YES", I{16})};
      if (t == "we]ird") cols = {col("id", "int", "NO"), col("body", "nvarchar", "YES", I{-1})};
      return FakeResult::rows(cols);
    }
    if (sql.find("FROM [dbo].[O'Brien]") != std::string::npos) {
      std::vector<odbc::Row> rows;
      for (int r = 1; r <= 600; ++r) {
        odbc::Row row{I{r}};
        // Cells hold row times column number, so a misplaced value would show in the golden file.
        // Column c29 is null in each seventh row: row 7 has null, row 8 has 232.
        for (int k = 1; k < 30; ++k) {
          // Two branches, not one conditional of two temporaries: GCC 12 at -O2
          // reads the unused one as uninitialised.
          if (k == 29 && r % 7 == 0) {
            row.emplace_back(odbc::Null{});
          } else {
            row.emplace_back(I{r * k});
          }
        }
        rows.push_back(row);
      }
      return FakeResult::rows(rows);
    }
    // Five values for six columns, because the row version column is not read. The first text
    // holds a GO line and a USE line, and the last row has empty bytes where the second has null.
    if (sql.find("FROM [dbo].[Versioned]") != std::string::npos)
      return FakeResult::rows({
          {I{1}, S("line one\nGO\nuse [Other];\r\nend"), odbc::Timestamp{2024, 3, 5, 7, 8, 9, 123456, std::nullopt},
           odbc::Decimal{"12.50"}, odbc::Bytes{0xDE, 0xAD}},
          {I{2}, S("O'Brien"), odbc::Null{}, odbc::Null{}, odbc::Null{}},
          {I{3}, S("Zażółć"), odbc::Timestamp{2024, 3, 5, 7, 8, 9, 0, std::nullopt}, odbc::Decimal{"-0.01"},
           odbc::Bytes{}},
      });
    if (sql.find("FROM [sales].[we]]ird]") != std::string::npos) {
      std::vector<odbc::Row> rows;
      for (int r = 1; r <= 250; ++r) rows.push_back({I{r}, S("text " + std::to_string(r))});
      return FakeResult::rows(rows);
    }
    // The table Empty ends up here and gets the fake's empty result.
    return std::nullopt;
  };
}

TEST(MssqlExportFake, ScriptMatchesTheReviewedFile) {
  Rig rig;
  script_export_db(rig.odbc);
  const fs::path dir = temp_dir("export");
  Progress progress;
  rig.adapter.export_database_sql("Sales", (dir / "dump.sql").string(), progress.cb());
  const std::string text = slurp(dir / "dump.sql");
  expect_golden(text, "export.sql");
  // A table is reported when it starts, at its index divided by the number of tables: the third of
  // four is at 50. The names appear without brackets or quoting.
  EXPECT_EQ(progress.calls, (std::vector<std::pair<double, std::string>>{{0.0, "MS SQL export: dbo.Empty"},
                                                                         {25.0, "MS SQL export: dbo.O'Brien"},
                                                                         {50.0, "MS SQL export: dbo.Versioned"},
                                                                         {75.0, "MS SQL export: sales.we]ird"},
                                                                         {100.0, "MS SQL export completed"}}));
  // The row version column is defined but never inserted.
  EXPECT_NE(text.find("        [rv] timestamp NOT NULL,"), std::string::npos);
  EXPECT_NE(text.find("INSERT INTO [dbo].[Versioned] ([id], [note], [at], [price], [col]]x]) VALUES"),
            std::string::npos);
  // No value line is a batch separator or a USE line.
  const auto batches = qe::split_go_batches(text, true);
  // The GO line inside the first Versioned text would add a batch if it were written as a real
  // line.
  EXPECT_EQ(batches.size(), 12u);
  // Line breaks inside a text are written as NCHAR calls joined with +, which keeps the whole
  // value on one script line and "GO" from standing alone.
  EXPECT_EQ(std::count_if(batches.begin(), batches.end(),
                          [](const std::string& b) {
                            return b.find("N'line one'+NCHAR(10)+N'GO'+NCHAR(10)+N'use [Other];'+NCHAR(13)+NCHAR(10)+"
                                          "N'end'") != std::string::npos;
                          }),
            1);
  fs::remove_all(dir);
}

TEST(MssqlExportFake, CancelStopsAfterTheLastWholeBatch) {
  Rig rig;
  script_export_db(rig.odbc);
  const fs::path dir = temp_dir("cancel");
  int calls = 0;
  try {
    // True on the fifth question only, which falls in the middle of the O'Brien table.
    rig.adapter.export_database_sql("Sales", (dir / "dump.sql").string(), {}, [&] { return ++calls == 5; });
    FAIL();
  } catch (const quorvane::core::RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), qe::kCancelled);
  }
  const std::string text = slurp(dir / "dump.sql");
  const std::string tail = "SET IDENTITY_INSERT [dbo].[O'Brien] OFF;\nGO\n";
  // The unfinished file is kept, but it ends on a batch boundary with the identity switch off
  // again, so no INSERT is cut in half.
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  std::size_t on = 0;
  // Counts the identity switches. Each data batch of O'Brien turns its own on and off, so 2 means
  // that two batches were written before the stop.
  for (std::size_t p = text.find("] ON;"); p != std::string::npos; p = text.find("] ON;", p + 1)) ++on;
  EXPECT_EQ(on, 2u);
  EXPECT_EQ(rig.odbc.open_connections, 0);
  fs::remove_all(dir);
}

TEST(MssqlExportFake, EmptyDatabaseGivesTheHeadAlone) {
  Rig rig;
  rig.odbc.on("INFORMATION_SCHEMA.TABLES", FakeResult::rows({}));
  const fs::path dir = temp_dir("emptydb");
  Progress progress;
  rig.adapter.export_database_sql("A]b", (dir / "d.sql").string(), progress.cb());
  // Just the head is left: no table means no CREATE and no INSERT. The bracket in the name is
  // doubled.
  EXPECT_EQ(slurp(dir / "d.sql"), "SET NOCOUNT ON;\nUSE [A]]b];\nGO\n\n");
  // With no table to name, one report is all that remains.
  EXPECT_EQ(progress.calls.size(), 1u);
  fs::remove_all(dir);
}

// --- direct copy

TEST(MssqlCopyFake, CopiesTablesInBatchesOfAThousand) {
  // Two rigs, each with its own fake and clock, so the statements of source and target are
  // recorded apart.
  Rig src, tgt;
  src.odbc.handler = [](const std::string& sql, const std::vector<Value>& p) -> std::optional<FakeResult> {
    if (sql.find("INFORMATION_SCHEMA.TABLES") != std::string::npos)
      return FakeResult::rows({{S("dbo"), S("Items")}, {S("dbo"), S("OnlyComputed")}, {S("hr"), S("St'aff")}});
    if (sql.find("INFORMATION_SCHEMA.COLUMNS") != std::string::npos) {
      const std::string t = std::get<std::string>(p.at(1));
      // The copy reads one more column than the script export: an eighth, telling whether the
      // column is computed. It is added to the seven that col() gives.
      auto c8 = [](ColumnRow r, I computed) {
        r.push_back(computed);
        return r;
      };
      if (t == "Items")
        return FakeResult::rows({c8(col("id", "int", "NO", odbc::Null{}, I{1}), 0), c8(col("name", "nvarchar", "YES", I{50}), 0),
                                 c8(col("total", "int", "YES"), 1), c8(col("rv", "rowversion", "NO"), 0)});
      // The only column is computed, so there is nothing to insert; the table is still created.
      if (t == "OnlyComputed") return FakeResult::rows({c8(col("x", "int", "YES"), 1)});
      return FakeResult::rows({c8(col("id", "int", "NO"), 0)});
    }
    // Compared as a whole: if the computed or the rowversion column were selected too, the fake
    // would return no rows and the counts below would fail.
    if (sql == "SELECT [id], [name] FROM [dbo].[Items]") {
      std::vector<odbc::Row> rows;
      for (int r = 1; r <= 2500; ++r) rows.push_back({I{r * 2}, S("n" + std::to_string(r))});
      return FakeResult::rows(rows);
    }
    if (sql.find("SELECT [id] FROM") != std::string::npos) return FakeResult::rows({});
    return std::nullopt;
  };
  Progress progress;
  src.adapter.copy_database_to("Shop", tgt.adapter, "Shop'Copy", progress.cb());
  std::vector<std::string> many;
  // The log has one line per execute_many call with its row count, while executed lists the rows
  // singly. The log is therefore the place to see the batch size: 2500 rows go as 1000, 1000 and
  // 500.
  for (const auto& l : tgt.odbc.log)
    if (l.rfind("execute_many: ", 0) == 0) many.push_back(l);
  EXPECT_EQ(many, (std::vector<std::string>{
                      "execute_many: INSERT INTO [dbo].[Items] ([id], [name]) VALUES (?, ?) x 1000",
                      "execute_many: INSERT INTO [dbo].[Items] ([id], [name]) VALUES (?, ?) x 1000",
                      "execute_many: INSERT INTO [dbo].[Items] ([id], [name]) VALUES (?, ?) x 500"}));
  const auto& ex = tgt.odbc.executed;
  EXPECT_EQ(ex[0], "IF DB_ID(N'Shop''Copy') IS NOT NULL ALTER DATABASE [Shop'Copy] SET SINGLE_USER WITH ROLLBACK IMMEDIATE");
  EXPECT_EQ(ex[1], "IF DB_ID(N'Shop''Copy') IS NOT NULL DROP DATABASE [Shop'Copy]");
  // No existence test is needed here, since the two statements before have removed an older copy.
  EXPECT_EQ(ex[2], "CREATE DATABASE [Shop'Copy]");
  // The computed column becomes a plain int in the target and takes no part in the inserts, so it
  // stays null there.
  EXPECT_EQ(ex[3],
            "IF OBJECT_ID(N'dbo.Items', N'U') IS NULL\nBEGIN\n    CREATE TABLE [dbo].[Items] (\n"
            "        [id] int IDENTITY(1,1) NOT NULL,\n        [name] nvarchar(50) NULL,\n        [total] int NULL,\n"
            "        [rv] rowversion NOT NULL\n    );\nEND");
  EXPECT_EQ(ex[4], "SET IDENTITY_INSERT [dbo].[Items] ON");
  // The switch goes on and off around each of the three batches, which makes the 6 in the sum
  // below.
  EXPECT_EQ(std::count(ex.begin(), ex.end(), "SET IDENTITY_INSERT [dbo].[Items] OFF"), 3);
  // Only hr needs a schema statement; dbo exists in each new database.
  EXPECT_NE(std::find(ex.begin(), ex.end(), "IF SCHEMA_ID(N'hr') IS NULL EXEC(N'CREATE SCHEMA [hr]')"), ex.end());
  EXPECT_EQ(tgt.odbc.committed.size(), 2500u + 6u + 3u + 1u + 3u);  // rows, identity switches, tables, schema, db
  // Starting and finishing are both reported, in thirds for three tables. OnlyComputed has no "OK"
  // line because no data was copied for it. The fractions are compared exactly, so the adapter
  // must compute them the same way.
  EXPECT_EQ(progress.calls, (std::vector<std::pair<double, std::string>>{
                                {0.0, "MS SQL direct copy: dbo.Items"},
                                {100.0 / 3, "MS SQL direct copy: dbo.Items OK"},
                                {100.0 / 3, "MS SQL direct copy: dbo.OnlyComputed"},
                                {200.0 / 3, "MS SQL direct copy: hr.St'aff"},
                                {100.0, "MS SQL direct copy: hr.St'aff OK"}}));
  EXPECT_EQ(src.odbc.open_connections, 0);
  EXPECT_EQ(tgt.odbc.open_connections, 0);
}

TEST(MssqlCopyFake, RefusesToCopyADatabaseOntoItself) {
  Rig src, tgt;
  // Server and database names differ only in case, and that still counts as the same database.
  src.odbc.on("@@SERVERNAME", FakeResult::value(S("SQL01")));
  tgt.odbc.on("@@SERVERNAME", FakeResult::value(S("sql01")));
  try {
    src.adapter.copy_database_to("Shop", tgt.adapter, "SHOP");
    FAIL();
  } catch (const quorvane::core::RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "MS SQL direct copy refused: target is the source database");
  }
  // The refusal has to come before the drop: the target is the source, and dropping it would
  // destroy the data to be copied.
  for (const auto& s : tgt.odbc.executed) EXPECT_EQ(s.find("DROP"), std::string::npos);
  // Same name on another server is a copy.
  Rig other;
  other.odbc.on("@@SERVERNAME", FakeResult::value(S("SQL02")));
  src.adapter.copy_database_to("Shop", other.adapter, "Shop");
  // The drop sequence starts at index 1 because the target is first asked for its server name. In
  // the copy test above the database names differ, and the sequence starts at index 0.
  EXPECT_EQ(other.odbc.executed[1], "IF DB_ID(N'Shop') IS NOT NULL ALTER DATABASE [Shop] SET SINGLE_USER WITH ROLLBACK IMMEDIATE");
}

// A copy whose drop is guarded drops only through the guard: a guard that
// finds a stop leaves the target untouched and ends the copy as cancelled.
TEST(MssqlCopyFake, AGuardedDropRunsOnlyThroughItsGuard) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "a stop before the drop" : "no stop");
    Rig src, tgt;
    qe::MssqlAdapter::DirectCopyHooks hooks;
    bool staged = false;
    std::size_t executed_in_guard = 0;
    hooks.before_drop = [&] { staged = true; };
    // The guard decides whether the drop happens: it returns true for a stop without calling drop,
    // or calls it and returns false.
    hooks.drop_unless_stopped = [&](const std::function<void()>& drop) {
      if (stop) return true;
      // Counting before and after shows that both statements, the switch to single user and the
      // DROP itself, run inside the guard and not around it.
      const std::size_t before = tgt.odbc.executed.size();
      drop();
      executed_in_guard = tgt.odbc.executed.size() - before;
      return false;
    };
    bool cancelled = false;
    try {
      src.adapter.copy_database_to("Shop", tgt.adapter, "Copy", {}, hooks);
    } catch (const quorvane::core::RuntimeFailure& e) {
      cancelled = std::string(e.what()) == qe::kCancelled;
    }
    EXPECT_EQ(cancelled, stop);
    // before_drop must not fire when the guard stops the copy, so whatever a caller prepares there
    // is not done in vain.
    EXPECT_EQ(staged, !stop);
    EXPECT_EQ(executed_in_guard, stop ? 0u : 2u);
    const bool dropped = std::find(tgt.odbc.executed.begin(), tgt.odbc.executed.end(),
                                   "IF DB_ID(N'Copy') IS NOT NULL DROP DATABASE [Copy]") != tgt.odbc.executed.end();
    EXPECT_EQ(dropped, !stop);
  }
}

TEST(MssqlOdbcHelpers, DrainingResultsRaisesALaterStatementsError) {
  Rig rig;
  auto conn = rig.adapter.connect();
  auto cur = conn->cursor();
  // A null cursor is accepted and does nothing.
  qe::consume_odbc_results(nullptr);
  cur->execute("SET NOCOUNT ON");
  qe::consume_odbc_results(cur.get());
  // Two result sets, the first with two rows and the second with one. Draining has to pass over
  // both, so the next_result below finds nothing more.
  rig.odbc.on("SELECT 1; SELECT 2", FakeResult{{{{I{1}}, {I{2}}}, {{I{3}}}}, {}, {}});
  cur->execute("SELECT 1; SELECT 2");
  qe::consume_odbc_results(cur.get());
  EXPECT_FALSE(cur->next_result());
  // The statement itself succeeds and the duplicate key error waits behind it, as when an INSERT
  // fails after a SET in one batch. Only draining brings it out.
  rig.odbc.on("SET IDENTITY_INSERT", FakeResult{{}, {}, odbc_error_text("23000", "Cannot insert duplicate key", 2627)});
  cur->execute("SET IDENTITY_INSERT [t] ON; INSERT INTO [t] VALUES (1);");
  try {
    qe::consume_odbc_results(cur.get());
    FAIL();
  } catch (const odbc::OdbcError& e) {
    EXPECT_NE(std::string(e.what()).find("(2627)"), std::string::npos);
  }
  struct Case {
    double in;
    int out;
  } cases[] = {{45, 45}, {30.9, 30}, {30, 30}};
  // Fractions are cut off, not rounded: 30.9 becomes 30.
  for (const auto& c : cases) {
    qe::MssqlAdapter::apply_query_timeout(*conn, c.in);
    EXPECT_EQ(conn->query_timeout(), c.out);
  }
  // Without a value the time-out goes back to 30, although the connection could have held another
  // one.
  qe::MssqlAdapter::apply_query_timeout(*conn);
  EXPECT_EQ(conn->query_timeout(), 30);
}

TEST(MssqlFactory, MakesTheOdbcAdapter) {
  auto a = qe::get_adapter("mssql");
  EXPECT_NE(dynamic_cast<qe::MssqlAdapter*>(a.get()), nullptr);
}

}  // namespace
