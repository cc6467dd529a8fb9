/*
 * Tests how a PostgreSQL client program is picked, which credentials and environment it gets, and
 * how the choice is worded for a task. The tests work on state that belongs to the whole process:
 * environment variables, the configuration, the runtime settings table, the task message function
 * and the cached client scan. A test that replaces a hook or a path puts it back before it ends,
 * because later tests in the same process would see it. Client discovery runs on a fake file
 * system, while the environment tests start real child processes and read what these print.
 */
#include "db_engines/pg_tools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include "appdb/runtime_settings.hpp"
#include "core/process.hpp"
#include "db_engines/client_env.hpp"
#include "db_engines/pg_client_discovery.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "fake_client_fs.hpp"

namespace qe = quorvane::db_engines;
namespace fs = std::filesystem;
using quorvane::tests::FakeClientFs;

namespace {

TEST(StoredPathLooksWindows, Table) {
  struct Case {
    std::optional<std::string> path;
    bool expected;
  };
  // A drive letter or backslashes are not enough to count as Windows: "D:\pgsql\bin" is refused.
  // The spelling "Program Files" counts and "PROGRAM FILES" does not, while the ending ".EXE" is
  // accepted in capitals.
  for (const Case& c : std::vector<Case>{{"C:\\Program Files\\PostgreSQL\\16\\bin", true},
                                         {"C:/pg/bin/pg_dump.EXE", true},
                                         {"D:\\pgsql\\bin", false},
                                         {"E:\\PROGRAM FILES\\pg", false},
                                         {"/usr/lib/postgresql/15/bin", false},
                                         {"", false},
                                         {std::nullopt, false}}) {
    EXPECT_EQ(qe::stored_pg_path_looks_windows(c.path), c.expected) << c.path.value_or("<none>");
  }
}

TEST(DockerLab, MarkerVariableAndFile) {
  const fs::path marker = fs::temp_directory_path() / ("qv_dockerenv_" + std::to_string(::getpid()));
  // Moves the marker lookup to a path this test controls, so that a real marker on the machine
  // running the tests cannot decide the result. The process id in the name keeps parallel runs
  // apart.
  quorvane::config::detail::set_dockerenv_path(marker);
  // Only the exact text "1" switches the variable on; a leading blank or a word such as "true"
  // leaves it off.
  for (const char* v : {" 1", "true"}) {
    ::setenv("QUORV_IGNORE_CONFIG_LOCAL", v, 1);
    EXPECT_FALSE(qe::docker_lab_runtime()) << v;
  }
  ::setenv("QUORV_IGNORE_CONFIG_LOCAL", "1", 1);
  EXPECT_TRUE(qe::docker_lab_runtime());
  ::unsetenv("QUORV_IGNORE_CONFIG_LOCAL");
  // From here the variable is unset, so the marker path alone decides: first a folder, then an
  // empty regular file.
  fs::create_directory(marker);
  EXPECT_FALSE(qe::docker_lab_runtime());  // a folder does not count
  fs::remove(marker);
  std::ofstream(marker) << "";
  EXPECT_TRUE(qe::docker_lab_runtime());
  fs::remove(marker);
  // The override outlives this test, so the lookup is pointed at Docker's usual marker again.
  quorvane::config::detail::set_dockerenv_path("/.dockerenv");
}

TEST(PgSubprocessEnv, PasswordOnlyInTheCopy) {
  ::setenv("PGPASSWORD", "inherited", 1);
  // Without a password the entry is present but empty, so the value inherited from the parent does
  // not reach the child.
  auto env = qe::pg_subprocess_env(std::nullopt);
  EXPECT_EQ(env.at("PGPASSWORD"), "");
  EXPECT_EQ(qe::pg_subprocess_env(std::string("12345")).at("PGPASSWORD"), "12345");
  // Building the copy must leave the parent's own variable as it was.
  EXPECT_EQ(std::string(std::getenv("PGPASSWORD")), "inherited");
  EXPECT_EQ(env.count("PATH"), 1u);
  ::unsetenv("PGPASSWORD");
}

TEST(PgSubprocessEnv, CarriesNothingOfTheConsolesOwnSettings) {
  const char* secrets[] = {"QUORV_PGPASSWORD", "QUORV_FERNET_KEY", "QUORV_SECRET_KEY", "QUORV_SMTP_PASSWORD",
                           "AWS_SECRET_ACCESS_KEY"};
  // One shared value for all these variables lets a leak be found by value, even if it turned up
  // under another name.
  for (const char* name : secrets) ::setenv(name, "do-not-pass", 1);
  ::setenv("LC_TIME", "pl_PL.UTF-8", 1);
  const char* old_tmp = std::getenv("TMPDIR");
  // Copied at once, since a later setenv may invalidate the pointer that getenv returned. After
  // that old_tmp serves only to tell whether the variable was set at all.
  const std::string saved_tmp = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", "/tmp/qv-child", 1);
  const auto env = qe::pg_subprocess_env(std::string("pw"));
  for (const auto& [name, value] : env) {
    EXPECT_NE(value, "do-not-pass") << name;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_NE(name.rfind("QUORV_", 0), 0u) << name;
  }
  EXPECT_EQ(env.at("PGPASSWORD"), "pw");
  EXPECT_EQ(env.at("PGCLIENTENCODING"), "UTF8");
  EXPECT_EQ(env.at("PGCONNECT_TIMEOUT"), "15");
  EXPECT_EQ(env.at("LC_TIME"), "pl_PL.UTF-8");
  EXPECT_EQ(env.at("TMPDIR"), "/tmp/qv-child");
  if (old_tmp) ::setenv("TMPDIR", saved_tmp.c_str(), 1); else ::unsetenv("TMPDIR");
  // Used as a child's whole environment (roles dump and restore run their
  // clients this way), nothing else is inherited.
  auto out = qe::run_client({"/usr/bin/env"}, env, std::chrono::seconds(30));
  EXPECT_EQ(out.out.find("do-not-pass"), std::string::npos) << out.out;
  // The newline in the searched text pins the end of the value, so a longer password starting with
  // "pw" would not pass.
  EXPECT_NE(out.out.find("PGPASSWORD=pw\n"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("PGCLIENTENCODING=UTF8"), std::string::npos) << out.out;
  // Nor does the "--version" run that finds the installed clients.
  const fs::path script = fs::temp_directory_path() / ("qv_env_version_" + std::to_string(::getpid()));
  // The script answers the version query with its own environment. The temporary stream closes at
  // the end of this statement, so the file is complete before it is run.
  std::ofstream(script) << "#!/bin/sh\nenv\n";
  fs::permissions(script, fs::perms::owner_all);
  const auto version = qe::real_client_file_system().run_version(script.string());
  fs::remove(script);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->out.find("do-not-pass"), std::string::npos) << version->out;
  // Proves that the script really printed an environment; without it, empty output would satisfy
  // the check above.
  EXPECT_NE(version->out.find("PATH="), std::string::npos) << version->out;
  for (const char* name : secrets) ::unsetenv(name);
  ::unsetenv("LC_TIME");
}


// Starts each test without a task message function, the state in which the English templates are
// used. The function is process-wide, so tests that install one also take it out again.
class ChoiceLine : public ::testing::Test {
 protected:
  void SetUp() override { qe::set_task_message_function(nullptr); }
  qe::ToolResolution record(std::optional<int> srv, std::optional<int> client, std::string reason,
                            std::vector<int> avail) {
    qe::ToolResolution r;
    r.server_major = srv;
    r.client_major = client;
    r.selection_reason = std::move(reason);
    r.available_majors = std::move(avail);
    return r;
  }
};

// The reason chooses the template and the record fills it in. With server 18 and clients 14 and 16
// no client is new enough, so the line names the needed major and lists what exists. A missing
// client major prints as "?".
TEST_F(ChoiceLine, EnglishTemplates) {
  EXPECT_EQ(qe::pg_tool_selection_line(record(16, 16, "exact_major", {16})),
            "PostgreSQL server 16.x → using pg_dump 16 (matching major version).");
  EXPECT_EQ(qe::pg_tool_selection_line(record(12, 16, "newer_client", {16, 17})),
            "PostgreSQL server 12.x → using pg_dump 16 (newer client; available: 16, 17).");
  EXPECT_EQ(qe::pg_tool_selection_line(record(18, std::nullopt, "no_compatible_client", {14, 16})),
            "PostgreSQL server 18.x — no pg_dump client >= 18 (available: 14, 16). Reinstall the application "
            "(client tools should be bundled) or contact support.");
  EXPECT_EQ(qe::pg_tool_selection_line(record(15, std::nullopt, "default_newest", {})),
            "PostgreSQL → using pg_dump ? (default selection).");
  // Without a server major there is nothing to report, even though the client major is known.
  EXPECT_EQ(qe::pg_tool_selection_line(record(std::nullopt, 17, "default_newest", {17})), "");
}

TEST_F(ChoiceLine, UsesTheInstalledTaskMessageFunction) {
  qe::set_task_message_function([](std::string_view key, const quorvane::config::TextArgs& args) {
    // The key passed in is the English template itself, so its first ten characters are
    // "PostgreSQL". The expected text also fixes the order of the arguments: srv, client, avail.
    std::string out = "[" + std::string(key).substr(0, 10) + "]";
    for (const auto& [k, v] : args) out += " " + k + "=" + v;
    return out;
  });
  EXPECT_EQ(qe::pg_tool_selection_line(record(12, 16, "newer_client", {16, 17})),
            "[PostgreSQL] srv=12 client=16 avail=16, 17");
  qe::set_task_message_function(nullptr);
}

TEST_F(ChoiceLine, PolishTaskLanguage) {
  qe::set_task_message_function([](std::string_view key, const quorvane::config::TextArgs& args) {
    return quorvane::config::get_text("pl", key, args);
  });
  EXPECT_EQ(qe::pg_tool_selection_line(record(16, 16, "exact_major", {16})),
            "Serwer PostgreSQL 16.x → pg_dump 16 (zgodna wersja główna).");
  qe::set_task_message_function(nullptr);
}

// Gives the application's own server known values, so a test can tell a value taken from the
// configuration from one taken from the settings table or a caller's record.
class PgToolsAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    quorvane::config::set("SERVER", "127.0.0.1");
    quorvane::config::set("PG_PORT", "1");
    quorvane::config::set("PGPASSWORD", "app-secret");
    quorvane::config::set("PG_BIN", "/opt/pgbin");
    quorvane::config::set("PG_DUMPALL_PATH", "/opt/pgbin/pg_dumpall");
  }
  void TearDown() override { quorvane::appdb::detail::reset_runtime_settings(); }
  // Installs a settings table directly, without reading a database. The appended entry means that
  // even settings({}) installs a table that is not empty.
  void settings(quorvane::appdb::RuntimeSettingsTable t) {
    t.emplace_back("verbose_logging", "0");
    quorvane::appdb::detail::set_runtime_settings(std::move(t));
  }
};

TEST_F(PgToolsAccess, ACallersRecordIsTakenAsItStands) {
  qe::ServerCredentials c;
  c.host = "db1";
  c.username = "u";
  auto t = qe::detail::pg_tool_target(c);
  EXPECT_EQ(t.host, "db1");
  EXPECT_FALSE(t.port);  // never completed from the settings
  EXPECT_EQ(t.user, "u");
  EXPECT_FALSE(t.password);
}

TEST_F(PgToolsAccess, WithoutRecordTheActiveServerSettingsApply) {
  // Blank settings count as not set: host, port and password come from the configuration, and the
  // user becomes "postgres".
  settings({{"db_host", ""}, {"db_port", ""}, {"db_user", ""}, {"db_password", ""}});
  auto t = qe::detail::pg_tool_target(std::nullopt);
  EXPECT_EQ(t.host, "127.0.0.1");
  EXPECT_EQ(t.port, "1");
  EXPECT_EQ(t.user, "postgres");
  EXPECT_EQ(t.password, "app-secret");
  // An empty record counts as none.
  EXPECT_EQ(qe::detail::pg_tool_target(qe::ServerCredentials{}).host, "127.0.0.1");
}

TEST_F(PgToolsAccess, AppPasswordIsNeverSentToAnotherHost) {
  // The host differs from SERVER and has no password of its own. The result must be an empty
  // password, not "app-secret", which belongs to the application's server.
  settings({{"db_host", "other.example"}, {"db_port", "6000"}, {"db_user", "backup"}, {"db_password", ""}});
  auto t = qe::detail::pg_tool_target(std::nullopt);
  EXPECT_EQ(t.host, "other.example");
  EXPECT_EQ(t.port, "6000");
  EXPECT_EQ(t.user, "backup");
  EXPECT_EQ(t.password, "");
  settings({{"db_host", "other.example"}, {"db_password", "own"}});
  EXPECT_EQ(qe::detail::pg_tool_target(std::nullopt).password, "own");
}

TEST_F(PgToolsAccess, ExecutableByName) {
  settings({});
  // The scan result is cached for the process, so a scan of the real machine made earlier would
  // hide the fake file system.
  qe::detail::reset_client_scan_cache();
  FakeClientFs fake;
  for (const char* tool : {"pg_dump", "psql", "pg_dumpall", "pg_restore"}) {
    fake.add_file(std::string("/usr/lib/postgresql/16/bin/") + tool);
  }
  qe::detail::set_pg_tools_file_system(&fake);
  qe::ServerCredentials c;
  c.host = "db1";  // no user: no server is asked
  EXPECT_EQ(qe::pg_executable("psql.exe", c), "/usr/lib/postgresql/16/bin/psql");
  // Names are matched with regard to case: "psql.exe" loses its ending and finds psql, while
  // "PSQL.EXE" is unknown and falls back to pg_dump, as an empty name does.
  EXPECT_EQ(qe::pg_executable("PSQL.EXE", c), "/usr/lib/postgresql/16/bin/pg_dump");
  EXPECT_EQ(qe::pg_executable("", c), "/usr/lib/postgresql/16/bin/pg_dump");
  EXPECT_EQ(qe::pg_dumpall_executable(c), "/usr/lib/postgresql/16/bin/pg_dumpall");
  const qe::PgClientProbe probe = qe::pg_probe_for_creds(c);
  EXPECT_TRUE(probe.ok);
  EXPECT_EQ(probe.message, "");
  EXPECT_EQ(probe.available_majors, (std::vector<int>{16}));
  // The hook holds a pointer to a local object, so it must be cleared before the test returns. The
  // cache goes too, since it still lists the fake clients.
  qe::detail::set_pg_tools_file_system(nullptr);
  qe::detail::reset_client_scan_cache();
}

}  // namespace
