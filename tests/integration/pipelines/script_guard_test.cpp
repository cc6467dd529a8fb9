// Scripts from outside against the real psql and MariaDB client: each
// hostile script makes its marker appear when a client runs it unrestricted,
// and never through the console's ways of running it (restricted psql on its
// own, the guarded feed, the MySQL adapter); the static check agrees with
// what the real psql does on mutated line ends, comments and quotes.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <filesystem>
#include <fstream>
#include <iostream>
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
#include "db_engines/mysql_script_check.hpp"
#include "db_engines/mysql_session.hpp"
#include "integration/hostile_scripts.hpp"
#include "pipelines/psql_script_run.hpp"
#include "pipelines/sql_script_check.hpp"
#include "test_scratch.hpp"
#include "integration/mysql_creation_settings.hpp"
#include "integration/test_servers.hpp"
#include "mysql_wide_literals.hpp"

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

TEST_F(ScriptGuardTest, AClientEncodingSwitchCannotHideAShellEscape) {
  // Read as UTF-8 the string never ends; psql in SJIS ends it and runs \!.
  const std::string script = "SET client_encoding='SJIS';\nSELECT E'\x95\\';\n\\! touch " + marker + "\n';\n";
  EXPECT_TRUE(unrestricted_psql_runs(script));
  std::istringstream in(script);
  const auto found = find_forbidden_psql_meta_command(in);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->encoding, "SJIS");
  fs::remove(marker);
  auto argv = connection();
  argv.insert(argv.end(), {"-v", "ON_ERROR_STOP=1"});
  EXPECT_THROW(run_psql_script(argv, pg_env(), write("sjis.sql", script), {}, std::chrono::seconds(30)),
               core::InvalidValueError);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ScriptGuardTest, StaticCheckAgreesWithTheRealPsqlOnMutations) {
  // Fragments around a shell escape: line ends, comments, quotes, dollar
  // quotes, identifiers and numbers that psql reads its own way.
  // In SJIS the backslash after 0x95 is the second byte of a character
  // (psql reads in the new encoding from the next line on).
  const std::string sjis = "SET client_encoding='SJIS';\nSELECT E'\x95\\';\n";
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
    std::string script = i % 8 == 0 ? sjis : "";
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
    // Never passed while psql runs it; refused only when psql runs it (a
    // switch to SJIS is refused whatever follows).
    if (refused != ran && !(refused && i % 8 == 0)) {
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
    creds = test_support::test_mysql_credentials();
    client = db_engines::resolve_mysql_client();
  }
  void TearDown() override {
    for (const auto& db : created) sql("", "DROP DATABASE IF EXISTS `" + db + "`");
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  // A random script: `lead`, one to three fragments of `before`, one of
  // `commands`, one of `after`.
  static std::string mutation(std::mt19937& rng, const std::string& lead, const std::vector<std::string>& before,
                              const std::vector<std::string>& commands, const std::vector<std::string>& after) {
    std::string script = lead;
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k) script += before[rng() % before.size()];
    script += commands[rng() % commands.size()];
    script += after[rng() % after.size()];
    return script + "\n";
  }
  // True when the check passes `script` and the real client (with --force)
  // runs its command, touching the marker. Over-refusing an odd script is
  // allowed; passing one the client runs is not.
  bool check_misses(const std::string& script) {
    bool refused = false;
    try {
      db_engines::MysqlScriptCheck check;
      check.feed(script);
      check.finish();
    } catch (const core::InvalidValueError&) {
      refused = true;
    }
    if (!refused) ++passed;
    fs::remove(marker);
    client_run({"--force"}, script);
    return fs::exists(marker) && !refused;
  }
  // The client on `script` with `options` before the connection's own.
  core::RunResult client_run(const std::vector<std::string>& options, const std::string& script) {
    const fs::path file = dir / "client.sql";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << script;
    core::ProcessOptions o;
    o.argv = {client, "--no-defaults"};
    o.argv.insert(o.argv.end(), options.begin(), options.end());
    o.argv.insert(o.argv.end(), {"--connect-timeout=3", "-h", creds.host, "-P", creds.port, "-u", creds.username, "mysql"});
    o.env_add = {{"MYSQL_PWD", creds.password}};
    o.stdin_from = core::Redirect::to_file(file);
    o.cwd = dir;
    const auto r = core::Process(o).communicate(std::chrono::seconds(30));
    return {r.exit_code, r.out, r.err};
  }
  core::RunResult sql(const std::string& db, const std::string& text) {
    std::vector<std::string> argv = {client, "--no-defaults", "-h", creds.host, "-P", creds.port,
                                     "-u", creds.username, "-N", "-B", "-e", text};
    if (!db.empty()) argv.push_back(db);
    return core::run_capture(argv, {{"MYSQL_PWD", creds.password}}, std::chrono::seconds(60));
  }
  std::string new_db(const std::string& prefix) {
    created.push_back(prefix + std::to_string(::getpid()));
    EXPECT_EQ(sql("", "CREATE DATABASE `" + created.back() + "`").exit_code, 0);
    return created.back();
  }
  // The adapter's two ways in: a file, and a stream in small pieces.
  void adapter_file(const std::string& db, const std::string& script) {
    const fs::path file = dir / "adapter.sql";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << script;
    db_engines::MysqlAdapter(creds).execute_sql_file(db, file.string(), {});
  }
  void adapter_stream(const std::string& db, const std::string& script) {
    std::size_t at = 0;
    db_engines::MysqlAdapter(creds).execute_sql_stream(
        db,
        [&](char* buffer, std::size_t size) {
          const std::size_t n = std::min<std::size_t>({size, script.size() - at, 7});
          std::copy_n(script.data() + at, n, buffer);
          at += n;
          return n;
        },
        {});
  }
  // The clients' options the console runs scripts with.
  const std::vector<std::string> guarded = {"--binary-mode", "--sandbox", "--local-infile=0"};

  fs::path dir;
  std::string marker, client;
  int passed = 0;  // scripts check_misses found passed by the check
  db_engines::ServerCredentials creds;
  std::vector<std::string> created;
};

// Counts the connections made to host:port, each closed at once.
class LoopbackListener {
 public:
  LoopbackListener(const std::string& host, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++connections_;
          ::close(c);
        }
      }
    }
  }
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST_F(MysqlScriptGuardTest, TheClientRunsScriptsGuarded) {
  EXPECT_NO_THROW(db_engines::assert_mysql_client_sandbox(client));
  for (const auto& c : test_support::hostile_mysql_scripts(marker)) {
    SCOPED_TRACE(c.what);
    // Unrestricted, the client reaches the shell.
    fs::remove(marker);
    client_run({}, c.text);
    EXPECT_TRUE(fs::exists(marker));
    // The console's client on its own ends with its error.
    fs::remove(marker);
    const auto r = client_run(guarded, c.text);
    EXPECT_NE(r.exit_code.value_or(0), 0);
    EXPECT_FALSE(fs::exists(marker));
    // The adapter refuses the script before the client reads it.
    for (const bool stream : {false, true}) {
      try {
        stream ? adapter_stream("mysql", c.text) : adapter_file("mysql", c.text);
        ADD_FAILURE() << "ran";
      } catch (const core::InvalidValueError& e) {
        EXPECT_NE(std::string(e.what()).find("niedozwolone polecenie klienta MySQL"), std::string::npos) << e.what();
      }
      EXPECT_FALSE(fs::exists(marker));
    }
  }
}

TEST_F(MysqlScriptGuardTest, AConnectInAScriptReachesNoOtherServer) {
  LoopbackListener listener("127.0.0.2", std::stoi(creds.port));
  if (!listener.bound()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  for (const auto& c : test_support::hostile_mysql_connect_scripts("127.0.0.2")) {
    SCOPED_TRACE(c.what);
    // Unrestricted, even sandboxed, the client logs in there.
    const int before = listener.connections();
    client_run({"--sandbox"}, c.text);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(listener.connections(), before + 1);
    // In binary mode it stops at the command instead.
    const auto r = client_run(guarded, c.text);
    EXPECT_NE(r.exit_code.value_or(0), 0);
    for (const bool stream : {false, true})
      EXPECT_THROW(stream ? adapter_stream("mysql", c.text) : adapter_file("mysql", c.text), core::InvalidValueError);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(listener.connections(), before + 1);
  }
}

TEST_F(MysqlScriptGuardTest, TheCheckMissesNothingTheRealClientRunsOnMutations) {
  // Fragments around a shell escape that the client reads its own way:
  // quotes, comments, executable comments, line ends, delimiters.
  const std::vector<std::string> before = {
      "",       "\n",       "\r\n",     "'",         "\"",          "`",       "''",     "'\\''",
      "\"\\\"\"", "-- x\n",   "--x",      "# x\n",     "/* x */",     "/* x\n*/", "/*! x */", "/*!",
      "*/",     "SELECT 1;", "SELECT 1", ";",         "DELIMITER //\n", "//",     "-",      "/",
      "\\N",    "\\",       " ",        "\t",        "SELECT 'a\n", "`a\\`",  "/*M!",  "DELIMITER ;\n"};
  const std::vector<std::string> commands = {"\\! touch " + marker + "\n", "system touch " + marker + "\n"};
  const std::vector<std::string> after = {"", "\n", "'", "\"", "*/", ";"};
  std::mt19937 rng(20261228);
  int missed = 0;
  std::ostringstream report;
  for (int i = 0; i < 150; ++i) {
    const std::string script = mutation(rng, "", before, commands, after);
    if (check_misses(script)) {
      ++missed;
      report << "missed: " << core::json(script).dump() << "\n";
    }
  }
  EXPECT_EQ(missed, 0) << report.str();
}

TEST_F(MysqlScriptGuardTest, TheCheckMissesNothingTheRealClientRunsUnderDumpedModesAndCharsets) {
  // The same mutations after a switch of sql_mode or of the client
  // character set, with fragments that each reads its own way.
  std::vector<std::string> settings = {
      "SET sql_mode='ANSI_QUOTES';\n", "SET sql_mode='NO_BACKSLASH_ESCAPES';\n", "SET sql_mode='ANSI';\n",
      "SET @m=@@sql_mode, sql_mode='ANSI_QUOTES';\nSET sql_mode=@m;\n", "SET NAMES gbk;\n",
      "SET character_set_client=sjis;\n"};
  std::vector<std::string> before = {
      "",        "\n",     "'",      "\"",        "`",       "''",          "'\\''",     "\"\\\"\"",
      "\"\\\"",  "'\\'",   "\"a\\\"", "'a\\'",    "\x95",    "'\x95\\'",    "`\x95`",    "\x82\\",
      "-- x\n",  "# x\n",  "/* x */", "/*! x */", "SELECT 1;", "SELECT 1", ";",         "DELIMITER ~~\n",
      "~~",      "\x95~~", "\\",     " ",         "\\N",     "\"\"",        "`a\\`"};
  // Every wide character set under each quoting mode, with its characters
  // whose second byte is a backslash or a backtick in every kind of quote.
  for (const auto& cs : test_support::wide_charsets()) {
    settings.push_back("SET NAMES " + cs.name + ";\n");
    settings.push_back("SET NAMES " + cs.name + ";\nSET sql_mode='NO_BACKSLASH_ESCAPES';\n");
    settings.push_back("SET character_set_client=" + cs.name + ";\nSET sql_mode='ANSI_QUOTES';\n");
    for (const std::string& c : {cs.backslash_char, cs.backtick_char}) {
      for (const std::string q : {"'", "\"", "`"}) {
        before.push_back(q + c + q);
        before.push_back(q + c + "a" + q);
        before.push_back(q + c + "\\\\" + q);
        before.push_back(q + c);
      }
      before.push_back(c);
      before.push_back("/* " + c + "*/");
    }
  }
  const std::vector<std::string> commands = {"\\! touch " + marker + "\n", "system touch " + marker + "\n"};
  const std::vector<std::string> after = {"", "\n", "'", "\"", "`", ";"};
  std::mt19937 rng(20261230);
  int missed = 0;
  std::ostringstream report;
  for (const auto& setting : settings) {
    for (int i = 0; i < 50; ++i) {
      const std::string script = mutation(rng, setting, before, commands, after);
      if (check_misses(script)) {
        ++missed;
        report << "missed: " << core::json(script).dump() << "\n";
      }
    }
  }
  EXPECT_EQ(missed, 0) << report.str();
  // Enough of them pass for the client to judge the check on them.
  EXPECT_GE(static_cast<std::size_t>(passed) * 5, settings.size() * 50);
}

// Each wide character set (one the server lacks is skipped) with a
// character whose second byte the client reads on its own, in every kind of
// literal, name and comment and at every place: the check passes exactly
// what the real client reads as the server does (the same statements reach
// the server, with the same bytes, and the client runs no command), and
// refuses, where the two part, what the real client misreads.
TEST_F(MysqlScriptGuardTest, WideCharactersAreRefusedExactlyWhereTheRealClientMisreads) {
  using test_support::WideVerdict;
  int compared = 0;
  for (const auto& cs : test_support::wide_charsets()) {
    if (sql("", "SHOW CHARACTER SET LIKE '" + cs.name + "'").out.empty()) {
      std::cout << "[ SKIPPED  ] the server has no character set " << cs.name << "\n";
      continue;
    }
    for (const auto& lit : test_support::wide_literals()) {
      for (std::size_t i = 0; i < test_support::wide_positions().size(); ++i) {
        SCOPED_TRACE(cs.name + ", " + lit.kind + ", " + test_support::wide_positions()[i]);
        const auto c = test_support::wide_case(cs, lit, test_support::wide_positions()[i], marker);
        bool refused = false;
        try {
          db_engines::MysqlScriptCheck check;
          check.feed(c.script());
          check.finish();
        } catch (const core::InvalidValueError&) {
          refused = true;
        }
        EXPECT_EQ(refused, lit.verdicts[i] != WideVerdict::passes);
        // The server's own reading: each statement sent on its own.
        std::string expected;
        {
          auto session = db_engines::MysqlSession::open(creds);
          session.exec(c.charset_statement);
          session.exec(c.mode_statement);
          for (const auto& row : session.query(c.statement)) {
            for (std::size_t k = 0; k < row.size(); ++k) expected += (k ? "\t" : "") + row[k].value_or("NULL");
            expected += "\n";
          }
        }
        expected += "2\n";
        fs::remove(marker);
        const auto r = client_run({"--force", "-N", "-B", "-r"}, c.script());
        const bool ran = fs::exists(marker);
        const bool read_alike = !ran && r.out == expected;
        if (lit.verdicts[i] == WideVerdict::parts) {
          EXPECT_TRUE(ran) << r.out << r.err;
        } else {
          // The kept refusal of a backslash character in an ANSI_QUOTES
          // name guards clients that are not told of the mode; the client
          // here is, and reads it alike.
          EXPECT_TRUE(read_alike) << core::json(r.out).dump() << " against " << core::json(expected).dump() << r.err;
        }
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 0);
}

TEST_F(MysqlScriptGuardTest, ARealDumpRestoresByteExact) {
  // Every byte value in a blob, CR LF and backslashes in text, a routine
  // and a trigger that mysqldump writes between DELIMITER lines.
  const std::string src = new_db("qv_guard_src_");
  std::string bytes_hex;
  for (int b = 0; b < 256; ++b) {
    static const char* digits = "0123456789ABCDEF";
    bytes_hex += digits[b >> 4];
    bytes_hex += digits[b & 15];
  }
  const std::string setup =
      "CREATE TABLE t (id INT PRIMARY KEY, b BLOB, s TEXT);\n"
      "INSERT INTO t VALUES (1, 0x" + bytes_hex + ", 'a\\r\\nb\\\\c;\\0d'), (2, NULL, CONCAT('x', CHAR(13), CHAR(10), '\\\\r'));\n"
      "DELIMITER //\n"
      "CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 'connect x 127.0.0.2'; END//\n"
      "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW BEGIN SET NEW.s = CONCAT(NEW.s, ';\\\\'); END//\n"
      "DELIMITER ;\n";
  const auto seeded = client_run({}, "USE `" + src + "`;\n" + setup);
  ASSERT_EQ(seeded.exit_code.value_or(-1), 0) << seeded.err;
  const fs::path dump = dir / "dump.sql";
  db_engines::MysqlAdapter(creds).export_database_sql(src, dump.string());
  const auto read_whole = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string text = read_whole(dump);
  ASSERT_NE(text.find("DELIMITER ;;"), std::string::npos);
  {
    // Passed through the console on its way to the file, the dump is the
    // same (but for its date line) and is seen whole and in order.
    const fs::path seen_dump = dir / "seen.sql";
    db_engines::MysqlAdapter seeing(creds);
    std::string seen;
    seeing.observe_dump = [&seen](std::string_view piece) { seen.append(piece); };
    seeing.export_database_sql(src, seen_dump.string());
    EXPECT_EQ(seen, read_whole(seen_dump));
    const auto undated = [](std::string t) {
      const auto at = t.rfind("-- Dump completed on");
      return at == std::string::npos ? t : t.substr(0, at);
    };
    EXPECT_EQ(undated(seen), undated(text));
  }
  const auto contents = [&](const std::string& db) {
    return sql(db,
               "SELECT id, HEX(b), HEX(s) FROM t ORDER BY id; "
               "SELECT ROUTINE_DEFINITION FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE(); "
               "SELECT ACTION_STATEMENT FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()")
        .out;
  };
  const std::string expected = contents(src);
  ASSERT_NE(expected.find(bytes_hex), std::string::npos) << expected;
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "file");
    const std::string copy = new_db(stream ? "qv_guard_stream_" : "qv_guard_file_");
    stream ? adapter_stream(copy, text) : adapter_file(copy, text);
    EXPECT_EQ(contents(copy), expected);
  }
}

TEST_F(MysqlScriptGuardTest, ObjectsMadeUnderEveryModeAndCharsetPassTheCheckAndRestore) {
  // Each object kind made under a creation sql_mode or client character set
  // that the dump writes around it, dumped as a backup dumps, checked and
  // restored into a new database.
  using Setting = test_support::MysqlCreationSetting;
  std::vector<Setting> settings = {
      {"ansiq", "", "SET sql_mode='ANSI_QUOTES';\n", "'a\\\\b'"},
      {"ansi", "", "SET sql_mode='ANSI';\n", "'a' || 'b'"},
      {"nbe", "", "SET sql_mode='NO_BACKSLASH_ESCAPES';\n", "'a\\b'"},
  };
  for (Setting& c : test_support::mysql_charset_settings()) settings.push_back(std::move(c));
  const std::string objects =
      "CREATE TABLE t (id INT PRIMARY KEY, s VARCHAR(20));\n"
      "CREATE PROCEDURE p() SELECT {text} AS x;\n"
      "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.s = {text};\n"
      "CREATE EVENT ev ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT {text};\n"
      "CREATE VIEW v AS SELECT id, {text} AS x FROM t;\n";
  const auto count = [&](const std::string& db) {
    return sql(db,
               "SELECT (SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE()), "
               "(SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()), "
               "(SELECT COUNT(*) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE()), "
               "(SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE())")
        .out;
  };
  for (const auto& s : settings) {
    SCOPED_TRACE(s.name);
    if (!s.option.empty() && client_run({s.option}, "SELECT 1;\n").exit_code.value_or(-1) != 0) {
      std::cout << "[ SKIPPED  ] the server has no character set " << s.name << "\n";
      continue;
    }
    const std::string src = new_db("qv_mode_" + s.name + "_");
    std::string script = "USE `" + src + "`;\n" + s.prelude;
    std::string body = objects;
    for (std::size_t at; (at = body.find("{text}")) != std::string::npos;) body.replace(at, 6, s.text);
    script += body;
    std::vector<std::string> options;
    if (!s.option.empty()) options.push_back(s.option);
    const auto made = client_run(options, script);
    ASSERT_EQ(made.exit_code.value_or(-1), 0) << made.err;
    ASSERT_EQ(count(src), "1\t1\t1\t1\n");
    const fs::path dump = dir / ("dump_" + s.name + ".sql");
    db_engines::MysqlAdapter(creds).export_database_sql(src, dump.string());
    EXPECT_NO_THROW(db_engines::assert_mysql_script_safe(dump));
    const std::string copy = new_db("qv_mode_copy_" + s.name + "_");
    db_engines::MysqlAdapter(creds).execute_sql_file(copy, dump.string(), {});
    EXPECT_EQ(count(copy), "1\t1\t1\t1\n");
  }
}

}  // namespace
}  // namespace quorvane::pipelines
