/*
 * Checks how load_configuration() fills the settings from built-in defaults, QUORV_ variables, the
 * config_local file and app_pg.json, and how the base, data and log folders are found. The fixture
 * tests prepare a temporary base folder and the environment, load, and read the values back
 * through get, get_int or get_value. Settings and path hooks belong to the whole process, so a
 * value outlives the test that set it until something replaces it. The tests after the fixture
 * ones work on folders alone and need no load.
 */
#include "config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "test_env.hpp"

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A variable missing from this list would leak from the developer's shell into the fixture tests,
// so a new variable read by the loader belongs here too. QUORV_BASE_DIR is absent because SetUp
// gives it a value instead of clearing it.
const char* kVariables[] = {"QUORV_SERVER",      "QUORV_PGPASSWORD",   "QUORV_PG_PORT",     "QUORV_PG_ADMIN_USER",
                            "QUORV_DB_NAME",     "QUORV_USERNAME",     "QUORV_PASSWORD",    "QUORV_BACKUP_DIR",
                            "QUORV_PG_BIN",      "QUORV_PG_DUMPALL_PATH", "QUORV_SEVEN_ZIP", "QUORV_SMTP_SERVER",
                            "QUORV_SMTP_PORT",   "QUORV_EMAIL_FROM",   "QUORV_EMAIL_TO",    "QUORV_EMAIL_USER",
                            "QUORV_EMAIL_PASS",  "QUORV_FERNET_KEY",   "QUORV_IGNORE_CONFIG_LOCAL", "QUORV_DATA_DIR",
                            "QUORV_IN_DOCKER"};

// A clean installation folder, no QUORV_ variables, no container marker and
// an empty PostgreSQL folder, so every value starts from its default.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVariables) env_.set(v, std::nullopt);
    env_.set("QUORV_BASE_DIR", base_.path().string());
    // Names a file that is not created, so the tests give the same results when they themselves
    // run inside a container.
    detail::set_dockerenv_path(base_.path() / "no-dockerenv");
    fs::create_directories(base_.path() / "pgroot");
    // With this root empty, a PostgreSQL installed on the test machine cannot influence the tool
    // paths.
    detail::set_linux_pg_root(base_.path() / "pgroot");
  }
  // The two path hooks would otherwise keep pointing into this test's temporary folder during
  // later tests in the same process.
  void TearDown() override {
    detail::set_dockerenv_path("/.dockerenv");
    detail::set_linux_pg_root("/usr/lib/postgresql");
  }
  void write_local(const std::string& text) { std::ofstream(base_.path() / "config_local") << text; }

  TempDir base_;
  ScopedEnv env_;
};

TEST_F(ConfigTest, DefaultsWithoutEnvironmentOrFiles) {
  load_configuration();
  EXPECT_EQ(get("SERVER"), "127.0.0.1");
  // The default port is stored as an integer, not as text. The kind depends on the source, as the
  // quoted port in the literal file test shows.
  EXPECT_EQ(get_value("PG_PORT")->kind, LiteralValue::Kind::integer);
  EXPECT_EQ(get_int("PG_PORT", 0), 5432);
  EXPECT_EQ(get_int("SMTP_PORT", 0), 25);
  EXPECT_EQ(get("PG_ADMIN_USER"), "postgres");
  EXPECT_EQ(get("DB_NAME"), "Quorvane");
  EXPECT_EQ(get("USERNAME"), "admin");
  // The defaults of these four are marker values that is_placeholder recognises, so an unset
  // secret can be told from a chosen one.
  for (const char* secret : {"PGPASSWORD", "PASSWORD", "EMAIL_PASS", "FERNET_KEY"})
    EXPECT_TRUE(is_placeholder(get(secret))) << secret;
  EXPECT_EQ(get("EMAIL_USER"), "smtp-user");
  EXPECT_EQ(fs::path(get("BACKUP_DIR")), base_.path() / "data" / "backups");
  // Nothing exists under pgroot here, yet the loader still answers with paths, assuming major 17,
  // rather than with empty strings.
  EXPECT_EQ(fs::path(get("PG_BIN")), base_.path() / "pgroot" / "17" / "bin");
  EXPECT_EQ(fs::path(get("PG_DUMPALL_PATH")), base_.path() / "pgroot" / "17" / "bin" / "pg_dumpall");
  EXPECT_FALSE(get("SEVEN_ZIP").empty());
  EXPECT_EQ(get("NO_SUCH_VALUE"), "");
  EXPECT_EQ(get_int("NO_SUCH_VALUE", -1), -1);
}

TEST_F(ConfigTest, EnvironmentWinsEvenWhenEmpty) {
  // Set but empty differs from not set: the empty text replaces the default 127.0.0.1.
  env_.set("QUORV_SERVER", "");
  // Blanks around the number are dropped before it is parsed.
  env_.set("QUORV_PG_PORT", " 5433 ");
  env_.set("QUORV_DATA_DIR", (base_.path() / "vol").string());
  env_.set("QUORV_BACKUP_DIR", "/mnt/backups");
  load_configuration();
  EXPECT_EQ(get("SERVER"), "");
  EXPECT_EQ(get_int("PG_PORT", 0), 5433);
  // An explicit backup folder is taken as it stands and is not placed below the data folder, which
  // is also set here.
  EXPECT_EQ(get("BACKUP_DIR"), "/mnt/backups");
}

TEST_F(ConfigTest, PortThatIsNotAnIntegerStopsLoading) {
  // An empty port is an error, although an empty QUORV_SERVER is accepted, and 1.5 is refused
  // rather than cut to 1.
  for (const char* bad : {"", "abc", "54 32", "1.5"}) {
    env_.set("QUORV_PG_PORT", bad);
    try {
      load_configuration();
      // Records the failure without leaving the test, so the remaining bad values are still tried.
      ADD_FAILURE() << "no error for '" << bad << "'";
    } catch (const core::InvalidValueError& e) {
      // The message must quote the raw value, so for the empty case it has to contain two adjacent
      // quote marks.
      EXPECT_NE(std::string(e.what()).find(std::string("'") + bad + "'"), std::string::npos) << e.what();
    }
  }
}

TEST_F(ConfigTest, LinuxToolDiscovery) {
  fs::create_directories(base_.path() / "pgroot" / "15" / "bin");
  // Majors 15 and 16 both exist, but only 15 holds pg_dumpall. PG_BIN takes the higher major
  // without looking for that tool, so the two settings end up in different folders.
  fs::create_directories(base_.path() / "pgroot" / "16" / "bin");
  std::ofstream(base_.path() / "pgroot" / "15" / "bin" / "pg_dumpall") << "";
  load_configuration();
  EXPECT_EQ(fs::path(get("PG_BIN")), base_.path() / "pgroot" / "16" / "bin");
  // The chosen folder has no pg_dumpall; the next major that has one is taken.
  EXPECT_EQ(fs::path(get("PG_DUMPALL_PATH")), base_.path() / "pgroot" / "15" / "bin" / "pg_dumpall");

  // The program's own tools folder comes first.
  fs::create_directories(base_.path() / "tools" / "postgres" / "bin");
  load_configuration();
  EXPECT_EQ(fs::path(get("PG_BIN")), base_.path() / "tools" / "postgres" / "bin");

  // QUORV_PG_BIN naming a folder with pg_dumpall.exe.
  fs::create_directories(base_.path() / "custom");
  std::ofstream(base_.path() / "custom" / "pg_dumpall.exe") << "";
  // Removes the last pg_dumpall under pgroot, so the path found next has to come from the custom
  // folder.
  fs::remove_all(base_.path() / "pgroot" / "15");
  env_.set("QUORV_PG_BIN", (base_.path() / "custom").string());
  load_configuration();
  EXPECT_EQ(fs::path(get("PG_DUMPALL_PATH")), base_.path() / "custom" / "pg_dumpall.exe");

  // The tools folder's own pg_dumpall.exe comes before the PG_BIN folder's.
  std::ofstream(base_.path() / "tools" / "postgres" / "bin" / "pg_dumpall.exe") << "";
  load_configuration();
  EXPECT_EQ(fs::path(get("PG_DUMPALL_PATH")), base_.path() / "tools" / "postgres" / "bin" / "pg_dumpall.exe");
}

TEST_F(ConfigTest, LiteralFileReplacesValuesAndKeepsTypes) {
  // The quoted port stays text, and get_int still turns it into 5433. EXTRA has no default and is
  // a list, so get returns its printed form.
  write_local("# written by setup\nSERVER = 'db.lan'\nPG_PORT = '5433'\nEXTRA = [1, 2]\nSMTP_PORT = 2525\n");
  load_configuration();
  EXPECT_EQ(get("SERVER"), "db.lan");
  EXPECT_EQ(get_value("PG_PORT")->kind, LiteralValue::Kind::text);
  EXPECT_EQ(get_int("PG_PORT", 0), 5433);
  EXPECT_EQ(get("EXTRA"), "[1, 2]");
  EXPECT_EQ(get_int("SMTP_PORT", 0), 2525);
}

TEST_F(ConfigTest, BrokenLiteralFileStopsLoadingAndAppliesNothing) {
  // The sound SERVER line stands before the broken one, so applying assignments while still
  // parsing would change SERVER and fail the last check.
  write_local("SERVER = 'db.lan'\nPG_PORT = 1 +\n");
  set("SERVER", "before");
  EXPECT_THROW(load_configuration(), core::InvalidValueError);
  EXPECT_EQ(get("SERVER"), "before");
}

TEST_F(ConfigTest, IgnoreSwitchAndContainerMarker) {
  write_local("SERVER = 'from-file'\n");
  // The switch is trimmed and its case ignored, so this counts as on, while "0" and "no" below
  // count as off.
  env_.set("QUORV_IGNORE_CONFIG_LOCAL", "  YES ");
  load_configuration();
  EXPECT_EQ(get("SERVER"), "127.0.0.1");
  for (const char* lets_read : {"0", "no"}) {
    env_.set("QUORV_IGNORE_CONFIG_LOCAL", lets_read);
    load_configuration();
    EXPECT_EQ(get("SERVER"), "from-file");
  }
  // A folder named like the marker does not count; a regular file does.
  env_.set("QUORV_IGNORE_CONFIG_LOCAL", std::nullopt);
  fs::create_directories(base_.path() / "marker-dir");
  detail::set_dockerenv_path(base_.path() / "marker-dir");
  load_configuration();
  EXPECT_EQ(get("SERVER"), "from-file");
  std::ofstream(base_.path() / "marker") << "";
  detail::set_dockerenv_path(base_.path() / "marker");
  // The switch is unset again, so the marker by itself makes the loader pass over config_local. An
  // empty file is enough.
  load_configuration();
  EXPECT_EQ(get("SERVER"), "127.0.0.1");
}

TEST_F(ConfigTest, ContainerFileAppliesOnlyInsideAContainer) {
  const auto vol = base_.path() / "vol";
  fs::create_directories(vol);
  std::ofstream(vol / "app_pg.json") << R"({"host": "pg.internal", "port": 6543, "user": "qv", "password": "pw"})";
  env_.set("QUORV_DATA_DIR", vol.string());
  // With neither the switch nor a marker in place, app_pg.json is passed over although it lies in
  // the data folder.
  load_configuration();
  EXPECT_EQ(get("SERVER"), "127.0.0.1");

  // The switch alone, without a marker file, is enough for app_pg.json to be applied.
  env_.set("QUORV_IGNORE_CONFIG_LOCAL", "1");
  load_configuration();
  EXPECT_EQ(get("SERVER"), "pg.internal");
  EXPECT_EQ(get_int("PG_PORT", 0), 6543);
  EXPECT_EQ(get("PG_ADMIN_USER"), "qv");
  EXPECT_EQ(get("PGPASSWORD"), "pw");
  // The values are exported to the process environment as well, the port as text. EXPECT_STREQ
  // copes with a null result from getenv and reports it as a failure.
  EXPECT_STREQ(std::getenv("QUORV_SERVER"), "pg.internal");
  EXPECT_STREQ(std::getenv("QUORV_PG_PORT"), "6543");
  EXPECT_STREQ(std::getenv("QUORV_PGPASSWORD"), "pw");
}

TEST_F(ConfigTest, MachineWideCopyIsMadeWhenTheFileNamesOne) {
  // Neither parent folder exists yet, so making the copy has to create them.
  const auto copy = base_.path() / "programdata" / "qv" / "config_local";
  const std::string text = "SERVER = 'db.lan'\nPROGRAMDATA_CONFIG_LOCAL_PATH = '" + copy.string() + "'\n";
  write_local(text);
  load_configuration();
  EXPECT_EQ(get("SERVER"), "db.lan");
  std::ifstream in(copy);
  std::string copied((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(copied, text);
  // Without the first file, the copy is read.
  fs::remove(base_.path() / "config_local");
  std::ofstream(copy) << "SERVER = 'from-copy'\n";
  // A path put into the settings by hand does not lead the next load to the copy: SERVER goes back
  // to its default instead of becoming 'from-copy'.
  set_value("PROGRAMDATA_CONFIG_LOCAL_PATH", LiteralValue::of_text(copy.string()));
  load_configuration();  // the Linux build names no copy by itself
  EXPECT_EQ(get("SERVER"), "127.0.0.1");
}

TEST_F(ConfigTest, WriteConfigLocalIsPrivate) {
  const auto p = base_.path() / "config_local";
  write_config_local(p, "SERVER = 'x'\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  load_configuration();
  EXPECT_EQ(get("SERVER"), "x");
}

TEST_F(ConfigTest, SetReplacesAtRunTime) {
  load_configuration();
  set("PGPASSWORD", "secret");
  EXPECT_EQ(get("PGPASSWORD"), "secret");
  set("NEW_NAME", "v");
  // This name has no default, so set can add a setting as well as replace one.
  EXPECT_TRUE(has("NEW_NAME"));
}

TEST(ConfigFolders, DataAndLogFolders) {
  ScopedEnv env;
  env.set("QUORV_BASE_DIR", "/srv/qv");
  // A data folder of blanks counts as unset and falls back to data below the base folder.
  env.set("QUORV_DATA_DIR", "  ");
  EXPECT_EQ(base_dir(), fs::path("/srv/qv"));
  EXPECT_EQ(data_dir(), fs::path("/srv/qv/data"));
  EXPECT_EQ(log_dir(), fs::path("/srv/qv/logs"));
  env.set("QUORV_DATA_DIR", " /data ");
  // The folder is worked out from the environment at the time of the call, so the new value shows
  // without a load, and its blanks are trimmed.
  EXPECT_EQ(data_dir(), fs::path("/data"));
}

TEST(ConfigFolders, BaseDirFoundFromTheExecutable) {
  ScopedEnv env;
  env.set("QUORV_BASE_DIR", std::nullopt);
  // The test binary lives in the build tree under the source folder, which
  // holds resources/.
  EXPECT_TRUE(fs::is_directory(base_dir() / "resources") || fs::is_directory(base_dir() / "templates"))
      << base_dir();
}

}  // namespace
}  // namespace quorvane::config

namespace {

// Where a program finds templates/, static/ and resources/ from its own
// location.
TEST(BaseFolder, FoundFromTheProgramsLocation) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time apart. The removal that follows
  // clears what an earlier run with the same id may have left.
  const fs::path root = fs::temp_directory_path() / ("qv-base-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path source = root / "checkout";
  const fs::path build = root / "elsewhere" / "build-rel";
  const fs::path prefix = root / "opt";
  for (const fs::path& p : {source / "templates", build / "sub", prefix / "bin", prefix / "share" / "quorvane" / "templates",
                            root / "loose" / "templates", root / "loose" / "bin", root / "bare"})
    fs::create_directories(p);
  // Pairs the folder a program runs from with the base folder it should find, given the same
  // recorded source and build folders for each case.
  struct Case {
    fs::path exe_dir;
    fs::path expected;
  } cases[] = {
      {build, source},                              // the build folder's own program
      {build / "sub", source},                      // a test program deeper in it
      {prefix / "bin", prefix / "share" / "quorvane"},  // installed
      {root / "loose" / "bin", root / "loose"},     // next to (below) its resources
  };
  for (const auto& c : cases) {
    // Both sides are brought to one form first, because the temporary folder may be reached
    // through a symbolic link and would then differ as text.
    EXPECT_EQ(fs::weakly_canonical(quorvane::config::detail::locate_base_dir(c.exe_dir, source, build)),
              fs::weakly_canonical(c.expected))
        << c.exe_dir;
  }
  // A program outside the recorded build folder never reads the recorded
  // source root, and a recorded source root without templates/ is not used.
  EXPECT_NE(fs::weakly_canonical(quorvane::config::detail::locate_base_dir(root / "bare", source, build)),
            fs::weakly_canonical(source));
  EXPECT_NE(fs::weakly_canonical(quorvane::config::detail::locate_base_dir(build, root / "bare", build)),
            fs::weakly_canonical(root / "bare"));
  // The checks above are EXPECT ones, which do not leave the test on failure, so this cleanup
  // still runs.
  fs::remove_all(root);
}

}  // namespace
