/*
 * Checks how a PostgreSQL client is chosen for a server and how the paths of the four tools follow
 * from that choice. Resolve tests describe installed clients in a FakeClientFs and set the server
 * version through a fake detector, then look at the chosen major, the reason and the paths. Client
 * scans and server versions are cached globally, so a test that swaps the fake or the server under
 * the same arguments has to clear those caches first.
 */
#include "db_engines/pg_tool_selector.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "fake_client_fs.hpp"

namespace qe = quorvane::db_engines;
using quorvane::tests::FakeClientFs;

namespace {

// The choice is the smallest client major not below the server's: server 15 with clients 14, 16
// and 17 gives 16. An older client is not taken as a substitute, so server 18 gets nothing. The
// order in which clients are listed does not matter.
TEST(SelectClientMajor, Table) {
  struct Case {
    int server;
    std::vector<int> majors;
    std::optional<int> result;
  };
  for (const Case& c : std::vector<Case>{{16, {14, 16, 17}, 16},
                                         {15, {14, 16, 17}, 16},
                                         {13, {17, 14}, 14},
                                         {18, {14, 16, 17}, std::nullopt},
                                         {9, {9, 17}, 9},
                                         {9, {10, 17}, 10},
                                         {12, {}, std::nullopt}}) {
    qe::AvailableClients available;
    for (int m : c.majors) available[m] = "/x/" + std::to_string(m);
    EXPECT_EQ(qe::select_client_major(c.server, available), c.result) << c.server;
  }
}

// While this is empty the fake detector throws, which plays an unreachable server; a test sets a
// value to make the server answer.
std::optional<qe::PgVersion> g_server_version;
int g_asked = 0;

qe::PgVersion fake_version(const std::string&, const std::string&, const std::string&, const std::string&, int) {
  ++g_asked;
  if (!g_server_version) throw quorvane::core::RuntimeFailure("connection refused");
  return *g_server_version;
}

// Both caches are cleared before and after a test because the tests share host, port, user and
// base folder. SetUp also returns the fake server to its unreachable state.
class Resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    qe::detail::reset_client_scan_cache();
    qe::detail::reset_server_version_cache();
    qe::detail::set_version_detector(&fake_version);
    g_server_version.reset();
    g_asked = 0;
  }
  void TearDown() override {
    qe::detail::set_version_detector(nullptr);
    qe::detail::reset_server_version_cache();
    qe::detail::reset_client_scan_cache();
  }
  void linux_clients(std::initializer_list<int> majors) {
    for (int m : majors) {
      const std::string bin = "/usr/lib/postgresql/" + std::to_string(m) + "/bin";
      for (const char* tool : {"pg_dump", "psql", "pg_dumpall", "pg_restore"}) fs_.add_file(bin + "/" + tool);
    }
  }
  // Just pg_dump.exe is created, which is enough for a folder to be discovered; the Windows paths
  // of the other tools are composed without those files existing.
  void windows_clients(std::initializer_list<int> majors) {
    for (int m : majors) fs_.add_file("C:\\Program Files\\PostgreSQL\\" + std::to_string(m) + "\\bin\\pg_dump.exe");
  }
  // Builds a complete set of arguments for either platform; tests then remove or add the fields
  // they are about.
  qe::ResolveToolsArgs server(bool on_linux = true) {
    qe::ResolveToolsArgs a;
    a.base_dir = on_linux ? "/app" : "C:\\app";
    a.runtime_is_linux = on_linux;
    a.host = "db.example";
    a.port = "5432";
    a.user = "postgres";
    a.password = "secret";
    return a;
  }
  FakeClientFs fs_;
};

TEST_F(Resolve, WithoutServerTakesTheNewestClient) {
  linux_clients({14, 17});
  qe::ResolveToolsArgs a = server();
  a.host.reset();
  auto r = qe::resolve_pg_tools(a, fs_);
  EXPECT_EQ(r.client_major, 17);
  EXPECT_EQ(r.selection_reason, "default_newest");
  EXPECT_FALSE(r.server_major);
  EXPECT_FALSE(r.server_minor);
  EXPECT_EQ(r.available_majors, (std::vector<int>{14, 17}));
  EXPECT_EQ(r.pg_dump, "/usr/lib/postgresql/17/bin/pg_dump");
  a = server();
  // A missing user has the same effect as a missing host: the server is not asked, as the zero
  // count at the end confirms, and the newest client is taken.
  a.user.reset();
  EXPECT_EQ(qe::resolve_pg_tools(a, fs_).selection_reason, "default_newest");
  EXPECT_EQ(g_asked, 0);
}

TEST_F(Resolve, UnreachableServerLogsOneWarningWithoutThePassword) {
  linux_clients({14, 17});
  // The capture must be in place before the call, or the warning would go unrecorded. The fake
  // server version is left empty, so the detector throws "connection refused", which ends up in
  // the message.
  quorvane::core::LogCapture capture;
  auto r = qe::resolve_pg_tools(server(), fs_);
  EXPECT_EQ(r.selection_reason, "default_newest");
  EXPECT_EQ(r.client_major, 17);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].message, "Nie wykryto wersji PostgreSQL (db.example:5432): connection refused");
  EXPECT_FALSE(capture.contains("secret"));
}

TEST_F(Resolve, ChoosesExactOrNewerOrNothing) {
  struct Case {
    std::vector<int> clients;
    int server;
    std::optional<int> client;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{{{14, 17}, 16, 17, "newer_client"},
                                         {{16, 17}, 16, 16, "exact_major"},
                                         {{14, 16}, 18, std::nullopt, "no_compatible_client"}}) {
    // The rows use the same host and base folder, so without this reset the second row would get
    // the first row's cached scan. It also clears the server version, so that has to be set
    // afterwards.
    SetUp();
    FakeClientFs fs;
    for (int m : c.clients) fs.add_file("/usr/lib/postgresql/" + std::to_string(m) + "/bin/pg_dump");
    g_server_version = qe::PgVersion{c.server, 2};
    auto r = qe::resolve_pg_tools(server(), fs);
    EXPECT_EQ(r.server_major, c.server);
    EXPECT_EQ(r.server_minor, 2);
    EXPECT_EQ(r.selection_reason, c.reason) << c.server;
    if (c.client) {
      EXPECT_EQ(r.client_major, c.client);
      EXPECT_EQ(r.bin_dir, "/usr/lib/postgresql/" + std::to_string(*c.client) + "/bin");
    }
  }
}

// Clients 14 and 17 are both too old for server 18. No major is reported, yet the result still
// carries full paths, built from the tools folder under the base folder.
TEST_F(Resolve, WindowsWithoutCompatibleClientUsesTheProgramsOwnFolder) {
  windows_clients({14, 17});
  g_server_version = qe::PgVersion{18, 0};
  auto r = qe::resolve_pg_tools(server(false), fs_);
  EXPECT_FALSE(r.client_major);
  EXPECT_EQ(r.selection_reason, "no_compatible_client");
  EXPECT_EQ(r.bin_dir, "C:\\app\\tools\\postgres\\bin");
  EXPECT_EQ(r.pg_dump, "C:\\app\\tools\\postgres\\bin\\pg_dump.exe");
  EXPECT_EQ(r.psql, "C:\\app\\tools\\postgres\\bin\\psql.exe");
  EXPECT_EQ(r.pg_dumpall, "C:\\app\\tools\\postgres\\bin\\pg_dumpall.exe");
  EXPECT_EQ(r.pg_restore, "C:\\app\\tools\\postgres\\bin\\pg_restore.exe");

  // A configured folder holding an older pg_dump becomes the folder.
  fs_.add_program("D:\\pg13\\pg_dump.exe", "pg_dump (PostgreSQL) 13.1");
  auto a = server(false);
  a.user_pg_bin = "D:\\pg13";
  // Client 13 is too old for server 18 as well, so the folder is used as the fallback location and
  // not as a compatible match. The new user_pg_bin value makes this a separate scan, so no reset
  // is needed.
  EXPECT_EQ(qe::resolve_pg_tools(a, fs_).bin_dir, "D:\\pg13");
}

TEST_F(Resolve, WindowsDumpallPath) {
  windows_clients({17});
  auto a = server(false);
  a.host.reset();
  a.user_pg_dumpall_path = "E:\\tools\\pg_dumpall.exe";
  // The given pg_dumpall path is ignored while no such file exists, and the chosen client's folder
  // supplies the tool.
  EXPECT_EQ(qe::resolve_pg_tools(a, fs_).pg_dumpall, "C:\\Program Files\\PostgreSQL\\17\\bin\\pg_dumpall.exe");
  fs_.add_file("E:\\tools\\pg_dumpall.exe");
  // The new file is seen without a cache reset, so its existence is checked on each resolve and is
  // not part of the cached scan. The path replaces pg_dumpall alone; pg_dump stays in the client
  // folder.
  auto r = qe::resolve_pg_tools(a, fs_);
  EXPECT_EQ(r.pg_dumpall, "E:\\tools\\pg_dumpall.exe");
  EXPECT_EQ(r.pg_dump, "C:\\Program Files\\PostgreSQL\\17\\bin\\pg_dump.exe");
}

TEST_F(Resolve, LinuxFallsBackToTheSearchPathPerTool) {
  // No client anywhere: search-path lookups, else /usr/bin.
  fs_.add_program("/usr/local/bin/pg_dump", "garbage", "", 1);
  fs_.add_file("/usr/local/bin/psql");
  fs_.put_on_path("psql", "/usr/local/bin/psql");
  auto a = server();
  a.host.reset();
  // The search-path pg_dump prints no usable version, so discovery finds
  // nothing; it is still the path used.
  fs_.put_on_path("pg_dump", "/usr/local/bin/pg_dump");
  // Each tool is looked up by itself: pg_dump and psql are on the search path, while the other two
  // fall back to /usr/bin. The reported bin_dir is the parent folder of the pg_dump that was
  // found.
  auto r = qe::resolve_pg_tools(a, fs_);
  EXPECT_EQ(r.pg_dump, "/usr/local/bin/pg_dump");
  EXPECT_EQ(r.psql, "/usr/local/bin/psql");
  EXPECT_EQ(r.pg_dumpall, "/usr/bin/pg_dumpall");
  EXPECT_EQ(r.pg_restore, "/usr/bin/pg_restore");
  EXPECT_EQ(r.bin_dir, "/usr/local/bin");
  EXPECT_FALSE(r.client_major);
  EXPECT_TRUE(r.available_majors.empty());

  // A chosen folder missing one tool takes that tool from the search path.
  FakeClientFs other;
  for (const char* tool : {"pg_dump", "psql", "pg_dumpall"}) other.add_file(std::string("/usr/lib/postgresql/15/bin/") + tool);
  other.add_file("/opt/bin/pg_restore");
  other.put_on_path("pg_restore", "/opt/bin/pg_restore");
  // The arguments are the same as before, so the cached empty scan would otherwise hide the
  // version 15 folder in the new fake.
  qe::detail::reset_client_scan_cache();
  auto r2 = qe::resolve_pg_tools(a, other);
  EXPECT_EQ(r2.pg_restore, "/opt/bin/pg_restore");
  EXPECT_EQ(r2.psql, "/usr/lib/postgresql/15/bin/psql");
  EXPECT_EQ(r2.bin_dir, "/usr/lib/postgresql/15/bin");
}

// The first call shows that the configured folder is normally used; the later ones show that
// either condition alone is enough to leave it out.
TEST_F(Resolve, ConfiguredFolderLeftOutWhenWindowsLookingOrInAContainer) {
  fs_.add_program("/opt/pg16/pg_dump", "pg_dump (PostgreSQL) 16.1");
  auto a = server();
  a.host.reset();
  a.user_pg_bin = "/opt/pg16";
  EXPECT_EQ(qe::resolve_pg_tools(a, fs_).bin_dir, "/opt/pg16");
  a.stored_pg_path_looks_windows = [](const std::optional<std::string>&) { return true; };
  EXPECT_NE(qe::resolve_pg_tools(a, fs_).bin_dir, "/opt/pg16");
  // The predicate is cleared so that the last check depends on docker_lab alone.
  a.stored_pg_path_looks_windows = nullptr;
  a.docker_lab = true;
  EXPECT_NE(qe::resolve_pg_tools(a, fs_).bin_dir, "/opt/pg16");
}

// Sorting as text would put 9 after 17, so the expected list starts with the single-digit major.
TEST_F(Resolve, AvailableMajorsAreNumericallyOrdered) {
  linux_clients({17, 9, 14});
  auto a = server();
  a.host.reset();
  EXPECT_EQ(qe::resolve_pg_tools(a, fs_).available_majors, (std::vector<int>{9, 14, 17}));
}

TEST(DescribeClients, LabelsAndOrder) {
  // This test stands outside the Resolve fixture, so it has to clear the scan cache itself, before
  // its first scan and again at the end.
  qe::detail::reset_client_scan_cache();
  FakeClientFs fs;
  fs.add_program("/usr/lib/postgresql/17/bin/pg_dump", "pg_dump (PostgreSQL) 17.2\n");
  // The label is taken from standard error even though the program exits with 1. The major does
  // not depend on that run, as it comes from the folder name.
  fs.add_program("/usr/lib/postgresql/9/bin/pg_dump", "", "pg_dump (PostgreSQL) 9.6.24\n", 1);
  fs.add_hanging_program("/usr/lib/postgresql/14/bin/pg_dump");
  const auto d = qe::describe_available_clients("/app", true, std::nullopt, false, fs);
  EXPECT_EQ(d.platform, "linux");
  EXPECT_EQ(d.majors, (std::vector<int>{9, 14, 17}));
  // The checks below index into the list, so a wrong size must stop the test here.
  ASSERT_EQ(d.clients.size(), 3u);
  EXPECT_EQ(d.clients[0].version_label, "pg_dump (PostgreSQL) 9.6.24");
  // The client whose pg_dump hangs stays in the list and merely has no label. The other labels
  // come without the trailing line break of the output.
  EXPECT_FALSE(d.clients[1].version_label);
  EXPECT_EQ(d.clients[2].version_label, "pg_dump (PostgreSQL) 17.2");
  EXPECT_EQ(d.clients[2].pg_dump, "/usr/lib/postgresql/17/bin/pg_dump");

  // With nothing installed the description is still filled in: the platform name is set and both
  // lists are empty.
  FakeClientFs empty;
  qe::detail::reset_client_scan_cache();
  const auto none = qe::describe_available_clients("C:\\app", false, std::nullopt, true, empty);
  EXPECT_EQ(none.platform, "windows");
  EXPECT_TRUE(none.clients.empty());
  EXPECT_TRUE(none.majors.empty());
  qe::detail::reset_client_scan_cache();
}

}  // namespace
