// Scripts from outside against the real psql and MariaDB client: each
// hostile script makes its marker appear when a client runs it unrestricted,
// and never through the console's ways of running it (restricted psql on its
// own, the guarded feed, the MySQL adapter); the static check agrees with
// what the real psql does on mutated line ends, comments and quotes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "db_engines/base.hpp"
#include "db_engines/mysql.hpp"
#include "integration/hostile_scripts.hpp"
#include "pipelines/psql_script_run.hpp"
#include "pipelines/sql_script_check.hpp"
#include "test_scratch.hpp"

namespace quorvane::pipelines {
namespace {

namespace fs = std::filesystem;

std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

std::string psql_path() {
  for (const char* p : {"/usr/lib/postgresql/15/bin/psql", "/usr/bin/psql"})
    if (fs::exists(p)) return p;
  return "psql";
}

class ScriptGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("QUORV_TEST_PG_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    dir = test_support::new_scratch_dir("qv-guard-");
    marker = (dir / "marker").string();
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  std::vector<std::string> connection() const {
    return {psql_path(), "-X", "-q", "-h", env("QUORV_TEST_PG_HOST"), "-p", env("QUORV_TEST_PG_PORT"),
            "-U", env("QUORV_TEST_PG_USER"), "-d", "postgres"};
  }
  std::map<std::string, std::string> pg_env() const { return {{"PGPASSWORD", env("QUORV_TEST_PG_PASSWORD")}}; }
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // psql as it is, no restriction: does the marker appear?
  bool unrestricted_psql_runs(const std::string& script) {
    fs::remove(marker);
    auto argv = connection();
    argv.push_back("-f");
    argv.push_back(write("plain.sql", script).string());
    core::run_capture(argv, pg_env(), std::chrono::seconds(30), dir);
    return fs::exists(marker);
  }

  fs::path dir;
  std::string marker;
};

TEST_F(ScriptGuardTest, EveryHostileScriptReachesTheShellOfAnUnrestrictedPsql) {
  for (const auto& c : test_support::hostile_psql_scripts(marker)) {
    SCOPED_TRACE(c.what);
    // The backticks of an unknown \connect target still run.
    EXPECT_TRUE(unrestricted_psql_runs(c.text));
  }
}

TEST_F(ScriptGuardTest, RestrictedPsqlRefusesThemOnItsOwn) {
  // The first guard without the second: the restriction line, then the
  // script as it is.
  for (const auto& c : test_support::hostile_psql_scripts(marker)) {
    SCOPED_TRACE(c.what);
    fs::remove(marker);
    core::ProcessOptions o;
    o.argv = connection();
    for (const char* a : {"-v", "ON_ERROR_STOP=1", "-f", "-"}) o.argv.emplace_back(a);
    o.env_add = pg_env();
    o.cwd = dir;
    o.stdin_from = core::Redirect::pipe();
    core::Process child(o);
    const auto out = child.communicate(std::chrono::seconds(30), "\\restrict " + fresh_restrict_key() + "\n" + c.text);
    ASSERT_TRUE(out.exit_code.has_value());
    EXPECT_NE(*out.exit_code, 0);
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST_F(ScriptGuardTest, TheGuardedRunEndsEachWithItsError) {
  for (const bool allow_connect : {true, false}) {
    for (const auto& c : test_support::hostile_psql_scripts(marker)) {
      SCOPED_TRACE(c.what);
      fs::remove(marker);
      const fs::path script = write("guarded.sql", c.text);
      PsqlScriptRules rules;
      rules.allow_connect = allow_connect;
      EXPECT_THROW(assert_psql_script_safe(script, rules), core::InvalidValueError);
      // The feed refuses on its own as well, the static check skipped.
      auto argv = connection();
      argv.insert(argv.end(), {"-v", "ON_ERROR_STOP=1"});
      EXPECT_THROW(run_psql_script(argv, pg_env(), script, rules, std::chrono::seconds(30)), core::InvalidValueError);
      EXPECT_FALSE(fs::exists(marker));
    }
  }
}

TEST_F(ScriptGuardTest, AGuardedRunLoadsAPgDumpScript) {
  // What pg_dump writes (its own restriction, a \connect of --create) loads.
  const std::string db = "qv_guard_" + std::to_string(::getpid());
  core::run_capture({psql_path(), "-h", env("QUORV_TEST_PG_HOST"), "-p", env("QUORV_TEST_PG_PORT"), "-U",
                     env("QUORV_TEST_PG_USER"), "-d", "postgres", "-c", "CREATE DATABASE " + db},
                    pg_env(), std::chrono::seconds(30));
  const fs::path script =
      write("dump.sql", "\\restrict Abc123\nSET client_encoding = 'UTF8';\n\\unrestrict Abc123\n"
                        "\\connect -reuse-previous=on \"dbname='" + db + "'\"\n\\restrict Abc123\r\n"
                        "CREATE TABLE t (a text);\nCOPY public.t (a) FROM stdin;\n\\! data\n\\.\n"
                        "SELECT current_database();\n\\unrestrict Abc123\n");
  auto argv = connection();
  argv.insert(argv.end(), {"-v", "ON_ERROR_STOP=1", "-A", "-t"});
  const auto r = run_psql_script(argv, pg_env(), script, {}, std::chrono::seconds(30));
  ASSERT_TRUE(r.exit_code.has_value());
  EXPECT_EQ(*r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(db), std::string::npos) << r.out;
  core::run_capture({psql_path(), "-h", env("QUORV_TEST_PG_HOST"), "-p", env("QUORV_TEST_PG_PORT"), "-U",
                     env("QUORV_TEST_PG_USER"), "-d", "postgres", "-c", "DROP DATABASE IF EXISTS " + db},
                    pg_env(), std::chrono::seconds(30));
}

TEST_F(ScriptGuardTest, StaticCheckAgreesWithTheRealPsqlOnMutations) {
  // Fragments around a shell escape: line ends, comments, quotes, dollar
  // quotes, identifiers and numbers that psql reads its own way.
  const std::vector<std::string> before = {
      "",        "\n",       "\r",         "\r\n",        "-- x\n",     "-- x\r",     "-- x\r\n", "/* x */",
      "/* x\n*/", "/* /* x */ */", "/* /* x */", "'",   "''",         "E'\\'",      "E'\\\\'",  "'\\'",
      "\"",      "\"a\"",    "$$",         "$a$",         "1$$",        "a$$",        "$1",       "SELECT 1;",
      "SELECT ';'", "-",     "/",          "*/",          "E",          "x",          " ",        "\t"};
  const std::vector<std::string> after = {"", "\n", "'", "$$", "$a$", "*/", "\"", "\r"};
  std::mt19937 rng(20261227);
  int runs = 0, mismatches = 0;
  std::ostringstream report;
  for (int i = 0; i < 160; ++i) {
    std::string script;
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k) script += before[rng() % before.size()];
    script += "\\! touch " + marker + "\n";
    script += after[rng() % after.size()];
    script += after[rng() % after.size()];
    script += "\n";
    std::istringstream in(script);
    const bool refused = find_forbidden_psql_meta_command(in).has_value();
    const bool ran = unrestricted_psql_runs(script);
    ++runs;
    // Never passed while psql runs it; refused only when psql runs it.
    if (refused != ran) {
      ++mismatches;
      report << (ran ? "missed: " : "over-refused: ") << core::json(script).dump() << "\n";
    }
  }
  EXPECT_EQ(mismatches, 0) << report.str();
  EXPECT_EQ(runs, 160);
}

class MysqlScriptGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("QUORV_TEST_MYSQL_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
    dir = test_support::new_scratch_dir("qv-guard-my-");
    marker = (dir / "marker").string();
    creds.engine = "mysql";
    creds.host = env("QUORV_TEST_MYSQL_HOST");
    creds.port = env("QUORV_TEST_MYSQL_PORT");
    creds.username = env("QUORV_TEST_MYSQL_USER");
    creds.password = env("QUORV_TEST_MYSQL_PASSWORD");
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::string marker;
  db_engines::ServerCredentials creds;
};

TEST_F(MysqlScriptGuardTest, TheClientRunsScriptsSandboxed) {
  const std::string client = db_engines::resolve_mysql_client();
  EXPECT_NO_THROW(db_engines::assert_mysql_client_sandbox(client));
  db_engines::MysqlAdapter adapter(creds);
  for (const auto& c : test_support::hostile_mysql_scripts(marker)) {
    SCOPED_TRACE(c.what);
    const fs::path script = dir / "evil.sql";
    std::ofstream(script, std::ios::binary) << c.text;
    // Unrestricted, the client reaches the shell.
    fs::remove(marker);
    core::ProcessOptions o;
    o.argv = {client, "--no-defaults", "-h", creds.host, "-P", creds.port, "-u", creds.username, "mysql"};
    o.env_add = {{"MYSQL_PWD", creds.password}};
    o.stdin_from = core::Redirect::to_file(script);
    o.cwd = dir;
    core::Process(o).communicate(std::chrono::seconds(30));
    EXPECT_TRUE(fs::exists(marker));
    // The adapter's run ends with the client's error, and nothing ran.
    fs::remove(marker);
    try {
      adapter.execute_sql_file("mysql", script.string(), {});
      ADD_FAILURE() << "ran";
    } catch (const core::RuntimeFailure& e) {
      EXPECT_NE(std::string(e.what()).find("sandbox"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(marker));
  }
}

}  // namespace
}  // namespace quorvane::pipelines
