// Repository operations against a real Samba share.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "integration/repo/private_smbd.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_io.hpp"
#include "repo/smb_client.hpp"

extern char** environ;

namespace quorvane::repo {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct SmbServer {
  std::string host = env("QUORV_TEST_SMB_HOST");
  int port = std::atoi(env("QUORV_TEST_SMB_PORT").c_str());
  std::string share = env("QUORV_TEST_SMB_SHARE");
  std::string user = env("QUORV_TEST_SMB_USER");
  std::string password = env("QUORV_TEST_SMB_PASSWORD");
  std::string share_dir = env("QUORV_TEST_SMB_SHARE_DIR");
  bool present() const { return !host.empty() && !share.empty() && !user.empty() && !share_dir.empty(); }
  std::string root() const { return "//" + host + "/" + share; }
};

// libsmbclient reads ~/.smb/smb.conf: the tests get a home of their own,
// removed when the tests end (a helper child uses its parent's).
class PrivateHome : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("QUORV_TEST_SMB_HOST") || std::getenv("QV_UPLOAD_FIFO")) return;
    home_ = fs::temp_directory_path() / ("qv-smb-home-" + std::to_string(::getpid()));
    fs::create_directories(home_ / ".smb");
    std::ofstream(home_ / ".smb" / "smb.conf") << "[global]\n";
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

 private:
  fs::path home_;
};
const auto* const kPrivateHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

std::string random_name(const std::string& prefix) {
  std::random_device rd;
  return prefix + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
}

void write_file(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class SmbRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.present()) GTEST_SKIP() << "QUORV_TEST_SMB_* not set";
    set_smb_connector(make_libsmbclient_connector(server.port));
    detail::reset_repo_access_state();
    if (!env("QV_UPLOAD_FIFO").empty()) return;  // the upload helper makes nothing of its own
    folder = random_name("qv-repo-");
    fs::create_directories(fs::path(server.share_dir) / folder);
    ::chmod((fs::path(server.share_dir) / folder).c_str(), 0777);
    base = server.root() + "/" + folder;
    local = fs::temp_directory_path() / random_name("qv-smb-local-");
    fs::create_directories(local);
  }
  void TearDown() override {
    if (!server.present()) return;
    clear_repo_context();
    detail::reset_repo_access_state();
    set_smb_connector(nullptr);
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(fs::path(server.share_dir) / folder, ec);
    if (!local.empty()) fs::remove_all(local, ec);
  }
  std::string on_share(const std::string& rel) const { return (fs::path(server.share_dir) / folder / rel).string(); }

  SmbServer server;
  std::string folder;
  std::string base;
  fs::path local;
};

TEST_F(SmbRepoTest, RegisterAndRepositoryTest) {
  EXPECT_TRUE(register_smb_session(base, server.user, server.password));
  EXPECT_FALSE(register_smb_session(base, server.user, server.password + "x"));
  using R = std::pair<bool, std::string>;
  EXPECT_EQ(test_repository_access(base, server.user, server.password), (R{true, "Repository accessible."}));
  EXPECT_EQ(test_repository_access(base, server.user, "wrong"),
            (R{false,
               "Cannot connect to SMB server. Check host, credentials, and that the container has outbound access to "
               "port 445."}));
  std::string missing = base + "/no/such";
  EXPECT_EQ(test_repository_access(missing, server.user, server.password, "pl"),
            (R{false, config::get_text("pl", "SMB share connected but path does not exist: {path}", {{"path", missing}})}));
  EXPECT_EQ(test_repository_access(base + "/new", server.user, server.password).first, true);
  EXPECT_EQ(detail::prepare_repo_path(base, server.user, server.password), to_unc_path(base));
  EXPECT_EQ(detail::prepare_repo_path(base, server.user, "wrong"), std::nullopt);
}

TEST_F(SmbRepoTest, FileOperationsCopyMoveAndUsage) {
  RepoContextScope scope(base, server.user, server.password);
  std::string dir = r_join(base, "srv_1", "orders");
  r_makedirs(dir);
  EXPECT_TRUE(r_isdir(dir));
  EXPECT_TRUE(r_isdir(to_unc_path(dir)));

  std::string payload(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) % 251);
  std::string src = (local / "dump.ozk").string();
  write_file(src, payload);

  std::string dst = r_join(dir, "orders_2026-12-21.ozk");
  r_move(src, dst, server.user, server.password);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_TRUE(r_exists(dst));
  EXPECT_EQ(r_getsize(dst), payload.size());
  EXPECT_FALSE(r_exists(dst + ".part"));
  EXPECT_EQ(read_file(on_share("srv_1/orders/orders_2026-12-21.ozk")), payload);
  EXPECT_EQ(r_listdir(dir), (std::vector<std::string>{"orders_2026-12-21.ozk"}));

  // A second upload under the same name replaces the file whole.
  std::string newer = (local / "newer.ozk").string();
  write_file(newer, "newer archive");
  r_copy2(newer, dst);
  EXPECT_EQ(read_file(on_share("srv_1/orders/orders_2026-12-21.ozk")), "newer archive");
  write_file(newer, payload);
  r_copy2(newer, dst);
  EXPECT_EQ(read_file(on_share("srv_1/orders/orders_2026-12-21.ozk")), payload);

  std::string copy = r_join(dir, "copy.ozk");
  r_copy2(dst, copy);
  EXPECT_EQ(read_file(on_share("srv_1/orders/copy.ozk")), payload);
  EXPECT_THROW(r_copy2(dst, dst), core::OsError);

  // A rename onto an existing file is refused and changes nothing.
  try {
    r_move(copy, dst);
    FAIL();
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.error_number(), EEXIST);
  }
  EXPECT_TRUE(r_exists(copy));
  r_move(copy, r_join(base, "srv_1", "moved.ozk"));
  EXPECT_FALSE(r_exists(copy));

  std::vector<std::string> files;
  auto walk = r_walk(base);
  while (auto step = walk.next())
    for (const auto& f : step->files) files.push_back(r_join(step->root, f));
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{to_unc_path(base) + "\\srv_1\\moved.ozk",
                                             to_unc_path(base) + "\\srv_1\\orders\\orders_2026-12-21.ozk"}));

  std::string back = (local / "back.ozk").string();
  r_copy2(dst, back);
  EXPECT_EQ(read_file(back), payload);
  auto in = r_open(dst);
  std::string head(10, '\0');
  EXPECT_EQ(in->read(head.data(), head.size()), 10u);
  EXPECT_EQ(head, payload.substr(0, 10));
  in->close();

  r_remove(dst);
  EXPECT_FALSE(r_exists(dst));
  try {
    r_getsize(dst);
    FAIL();
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  auto missing = r_walk(r_join(base, "none"));
  EXPECT_THROW(missing.next(), core::OsError);

  DiskUsage usage = r_disk_usage(r_join(base, "srv_1"));
  EXPECT_GT(usage.total, 0);
  EXPECT_GE(usage.free, 0);
  EXPECT_EQ(usage.used, std::max<std::int64_t>(0, usage.total - usage.free));
}

TEST_F(SmbRepoTest, WrongPasswordNeverReadsTheShare) {
  ASSERT_TRUE(register_smb_session(base, server.user, server.password));
  // A call with other credentials runs as them, not on the session above.
  EXPECT_THROW(r_listdir(base, server.user, std::string("wrong")), core::OsError);
  EXPECT_THROW(r_listdir(base, std::string(""), std::string("")), core::OsError);
  EXPECT_NO_THROW(r_listdir(base, server.user, server.password));
}

TEST_F(SmbRepoTest, RefreshWhileAnotherThreadTransfers) {
  std::string payload(6 << 20, 'r');
  for (std::size_t i = 0; i < payload.size(); i += 4096) payload[i] = static_cast<char>(i / 4096);
  std::string src = (local / "a.ozk").string();
  write_file(src, payload);
  std::atomic<bool> done{false};
  std::thread refresher([&] {
    while (!done) {
      EXPECT_TRUE(refresh_smb_session(base, server.user, server.password));
      EXPECT_TRUE(r_isdir(base, server.user, server.password));
    }
  });
  std::vector<std::thread> copiers;
  for (int i = 0; i < 3; ++i)
    copiers.emplace_back([&, i] {
      std::string name = "copy" + std::to_string(i) + ".ozk";
      EXPECT_NO_THROW(detail::upload_local_to_smb(src, base + "/" + name, server.user, server.password));
      std::string back = (local / name).string();
      EXPECT_NO_THROW(r_copy2(base + "/" + name, back, server.user, server.password));
      EXPECT_EQ(read_file(back), payload);
    });
  for (auto& t : copiers) t.join();
  done = true;
  refresher.join();
}

// The child side of the killed-upload test: uploads from a pipe until killed.
TEST_F(SmbRepoTest, UploadChild) {
  std::string fifo = env("QV_UPLOAD_FIFO");
  if (fifo.empty()) GTEST_SKIP() << "helper of KilledUploadLeavesNoFileUnderTheFinalName";
  detail::upload_local_to_smb(fifo, env("QV_UPLOAD_DST"), server.user, server.password);
}

TEST_F(SmbRepoTest, KilledUploadLeavesNoFileUnderTheFinalName) {
  if (!env("QV_UPLOAD_FIFO").empty()) GTEST_SKIP();
  std::string fifo = (local / "dump.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string dst = base + "/killed.ozk";

  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SmbRepoTest.UploadChild";
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.push_back("QV_UPLOAD_FIFO=" + fifo);
  env_strings.push_back("QV_UPLOAD_DST=" + dst);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

  int out = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(out, 0);
  std::string chunk(1 << 20, 'k');
  for (int i = 0; i < 4; ++i) ASSERT_EQ(::write(out, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));

  // Wait until the part file holds data, then kill the uploader mid-way.
  std::string part = on_share("killed.ozk.part");
  bool started = false;
  for (int i = 0; i < 600 && !started; ++i) {
    std::error_code ec;
    started = fs::exists(part, ec) && fs::file_size(part, ec) > 0;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(out);
  ASSERT_TRUE(started) << "the upload never began";
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(fs::exists(on_share("killed.ozk")));
  EXPECT_FALSE(r_exists(dst, server.user, server.password));
}

// What one process of the two-process placement test places: `count`
// archives into `dir`, each under the first free name of "race.ozk",
// "race_2.ozk" ..., each of its own bytes ("<who> <i>" and padding).
std::string race_payload(const std::string& who, int i) {
  std::string data = who + " " + std::to_string(i) + "\n";
  data.resize(64 * 1024, static_cast<char>('a' + i % 26));
  return data;
}

void place_race_archives(const SmbServer& server, const std::string& dir, const fs::path& local, const std::string& who,
                         int count) {
  for (int i = 0; i < count; ++i) {
    const std::string src = (local / (who + "-" + std::to_string(i) + ".ozk")).string();
    const std::string data = race_payload(who, i);
    write_file(src, data);
    EXPECT_NO_THROW(r_upload_unique(
        src, dir, [](int n) { return n == 1 ? std::string("race.ozk") : "race_" + std::to_string(n) + ".ozk"; },
        who + "-" + std::to_string(i), data.size(), 1000, server.user, server.password));
  }
}

constexpr int kRaceArchives = 25;

// The child side of the two-process placement test.
TEST_F(SmbRepoTest, PlacementChild) {
  const std::string dir = env("QV_PLACE_DIR");
  if (dir.empty()) GTEST_SKIP() << "helper of TwoProcessesPlacingOneNameKeepEveryArchive";
  const fs::path sync(env("QV_PLACE_SYNC"));
  std::ofstream(sync / "ready") << "ready";
  // The parent answers at once; the bound only keeps a lost parent from
  // holding the child for ever.
  for (int i = 0; i < 3000 && !fs::exists(sync / "go"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  place_race_archives(server, dir, local, "child", kRaceArchives);
}

// Two consoles placing archives of one name into one share folder at the
// same moment: each archive gets a name of its own, none replaces another,
// and only the archives remain (no claim, no private file). Within one
// process every libsmbclient call is serialised, so the other writer is a
// process of its own.
TEST_F(SmbRepoTest, TwoProcessesPlacingOneNameKeepEveryArchive) {
  if (!env("QV_PLACE_DIR").empty() || !env("QV_UPLOAD_FIFO").empty()) GTEST_SKIP();
  const std::string dir = base + "/race";
  r_makedirs(dir, true, server.user, server.password);
  const fs::path sync = local / "sync";
  fs::create_directories(sync);

  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SmbRepoTest.PlacementChild";
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.push_back("QV_PLACE_DIR=" + dir);
  env_strings.push_back("QV_PLACE_SYNC=" + sync.string());
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  for (int i = 0; i < 6000 && !fs::exists(sync / "ready"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool ready = fs::exists(sync / "ready");
  std::ofstream(sync / "go") << "go";
  if (ready) place_race_archives(server, dir, local, "parent", kRaceArchives);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(ready) << "the second process never started";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second process failed";

  std::set<std::string> found;
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(on_share("race"))) {
    names.insert(entry.path().filename().string());
    found.insert(read_file(entry.path().string()));
  }
  std::set<std::string> expected_names;
  for (int n = 1; n <= 2 * kRaceArchives; ++n)
    expected_names.insert(n == 1 ? std::string("race.ozk") : "race_" + std::to_string(n) + ".ozk");
  EXPECT_EQ(names, expected_names);
  for (const char* who : {"parent", "child"})
    for (int i = 0; i < kRaceArchives; ++i)
      EXPECT_EQ(found.count(race_payload(who, i)), 1u) << "the archive of " << who << " " << i << " is not whole";
}

// A rename that refuses to replace claims its name first; when the rename
// then fails, the claim goes and a file that was there stays as it was.
TEST_F(SmbRepoTest, AFailedNoReplaceRenameLeavesTheNameAsItWas) {
  write_file(on_share("kept.ozk"), "kept");
  struct Case {
    const char* from;
    const char* to;
    int error_number;
    std::optional<std::string> left;  // what the destination holds afterwards
  };
  for (const Case& c : {Case{"missing.ozk", "new.ozk", ENOENT, std::nullopt},
                        Case{"missing.ozk", "kept.ozk", EEXIST, std::string("kept")}}) {
    SCOPED_TRACE(c.to);
    try {
      r_move(base + "/" + c.from, base + "/" + c.to, server.user, server.password);
      ADD_FAILURE() << "the rename went through";
    } catch (const core::OsError& e) {
      EXPECT_EQ(e.error_number(), c.error_number);
    }
    if (c.left) {
      EXPECT_EQ(read_file(on_share(c.to)), *c.left);
    } else {
      EXPECT_FALSE(fs::exists(on_share(c.to)));
    }
  }
}

// A claim of a name left by a killed process holds that name until an
// upload's sweep finds it older than the bound and removes it, as it does a
// private file; a fresh claim stays.
TEST_F(SmbRepoTest, AnUploadSweepsTheStaleClaimOfAKilledProcess) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(13);
  write_file(on_share(".sweep.ozk.claim"), "");
  fs::last_write_time(on_share(".sweep.ozk.claim"), old);
  write_file(on_share(".sweep_7.ozk.claim"), "");
  const std::string src = (local / "sweep.ozk").string();
  write_file(src, "sweep bytes");
  const auto upload = [&](const std::string& tag) {
    return r_upload_unique(
        src, base, [](int n) { return n == 1 ? std::string("sweep.ozk") : "sweep_" + std::to_string(n) + ".ozk"; },
        tag, 11, 100, server.user, server.password);
  };
  // The stale claim still reads as a taken name, and is swept after it.
  EXPECT_EQ(upload("job-1"), "sweep_2.ozk");
  EXPECT_FALSE(fs::exists(on_share(".sweep.ozk.claim")));
  EXPECT_TRUE(fs::exists(on_share(".sweep_7.ozk.claim")));
  EXPECT_EQ(upload("job-2"), "sweep.ozk");
  EXPECT_EQ(read_file(on_share("sweep.ozk")), "sweep bytes");
}

// Samba restarted under a session the console keeps open. The shared test
// server serves other tests meanwhile, so these run a server of their own.
class SmbRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qv_test::PrivateSmbd::find_smbd()) {
      if (qv_test::strict_test_run()) FAIL() << "smbd is not installed and QUORV_TEST_STRICT is set";
      GTEST_SKIP() << "smbd is not installed";
    }
    smbd = std::make_unique<qv_test::PrivateSmbd>();
    smbd->start();
    set_smb_connector(make_libsmbclient_connector(smbd->port()));
    detail::reset_repo_access_state();
    local = test_support::new_scratch_dir("qv-smb-restart-");
  }
  void TearDown() override {
    clear_repo_context();
    detail::reset_repo_access_state();
    set_smb_connector(nullptr);
    // Ends every process of the server, whatever the test left running.
    smbd.reset();
    std::error_code ec;
    if (!local.empty()) fs::remove_all(local, ec);
  }

  std::string user() const { return smbd->user(); }
  std::string password() const { return smbd->password(); }

  // What a backup does on its repository: checks the share and its folder,
  // makes the folder, uploads under a private name and takes the first free
  // archive name. Returns that name.
  std::string upload_archive(const std::string& dir, const std::string& payload) {
    EXPECT_FALSE(smb_session_failure(smbd->root(), user(), password()));
    EXPECT_TRUE(ensure_repo_access_core(smbd->root(), user(), password()));
    r_makedirs(dir, true, user(), password());
    const std::string src = (local / "dump.ozk").string();
    write_file(src, payload);
    return r_upload_unique(
        src, dir, [](int n) { return n == 1 ? std::string("orders.ozk") : "orders_" + std::to_string(n) + ".ozk"; },
        "job-1", payload.size(), 100, user(), password());
  }

  std::unique_ptr<qv_test::PrivateSmbd> smbd;
  fs::path local;
};

TEST_F(SmbRestartTest, SecondBackupAfterARestartSucceedsWithoutARetry) {
  const std::string dir = smbd->root() + "/server_1_Main/orders";
  const std::string first_payload(1 << 20, 'a');
  std::string second_payload(2 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < second_payload.size(); ++i) second_payload[i] = static_cast<char>(i % 253);

  ASSERT_EQ(upload_archive(dir, first_payload), "orders.ozk");
  ASSERT_EQ(r_listdir(dir, user(), password()), (std::vector<std::string>{"orders.ozk"}));

  smbd->stop();
  smbd->start();

  // The first call after the restart runs on the session opened before it,
  // finds it dead, opens it again and answers: the caller never sees it.
  // (The session answered a moment ago, so libsmbclient does not probe it
  // before the call; see the next test.)
  core::LogCapture logs;
  std::vector<std::string> listed;
  ASSERT_NO_THROW(listed = r_listdir(dir, user(), password())) << smbd->log();
  EXPECT_EQ(listed, (std::vector<std::string>{"orders.ozk"}));
  EXPECT_TRUE(logs.contains("SMB session to 127.0.0.1 was lost")) << "the restart never reached the open session";
  EXPECT_EQ(r_getsize(dir + "/orders.ozk", user(), password()), first_payload.size());
  std::string second;
  ASSERT_NO_THROW(second = upload_archive(dir, second_payload)) << smbd->log();
  EXPECT_EQ(second, "orders_2.ozk");

  const fs::path stored = smbd->share_dir() / "server_1_Main" / "orders";
  std::vector<std::pair<std::string, std::uintmax_t>> files;
  for (const auto& e : fs::directory_iterator(stored)) files.emplace_back(e.path().filename(), e.file_size());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::pair<std::string, std::uintmax_t>>{{"orders.ozk", first_payload.size()},
                                                                        {"orders_2.ozk", second_payload.size()}}));
  EXPECT_EQ(read_file((stored / "orders_2.ozk").string()), second_payload);
}

TEST_F(SmbRestartTest, EveryKindOfFirstCallAfterARestartGetsItsAnswer) {
  const std::string dir = smbd->root() + "/repo";
  r_makedirs(dir, true, user(), password());
  const std::string src = (local / "file.ozk").string();
  write_file(src, "twelve bytes");
  r_copy2(src, dir + "/file.ozk", user(), password());
  r_copy2(src, dir + "/gone.ozk", user(), password());

  struct Case {
    const char* what;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"exists", [&] { EXPECT_TRUE(r_exists(dir + "/file.ozk", user(), password())); }},
      {"exists of a missing file", [&] { EXPECT_FALSE(r_exists(dir + "/none.ozk", user(), password())); }},
      {"isdir", [&] { EXPECT_TRUE(r_isdir(dir, user(), password())); }},
      {"getsize", [&] { EXPECT_EQ(r_getsize(dir + "/file.ozk", user(), password()), 12u); }},
      {"makedirs", [&] { r_makedirs(dir + "/new/deeper", true, user(), password()); }},
      {"open and read",
       [&] {
         auto in = r_open(dir + "/file.ozk", "rb", user(), password());
         std::string head(6, '\0');
         EXPECT_EQ(in->read(head.data(), head.size()), 6u);
         EXPECT_EQ(head, "twelve");
         in->close();
       }},
      {"remove", [&] { r_remove(dir + "/gone.ozk", user(), password()); }},
      {"disk usage", [&] { EXPECT_GT(r_disk_usage(dir, user(), password()).total, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // libsmbclient probes a session before reusing it unless it probed it
    // within its time-out (a session just opened never was), and opens a
    // new one itself when the probe fails. Two calls right before the
    // restart leave a fresh probe, so the call after it meets the dead
    // session itself.
    ASSERT_TRUE(r_isdir(dir, user(), password()));
    ASSERT_TRUE(r_isdir(dir, user(), password()));
    smbd->stop();
    smbd->start();
    core::LogCapture logs;
    EXPECT_NO_THROW(c.call()) << smbd->log();
    EXPECT_TRUE(logs.contains("SMB session to 127.0.0.1 was lost")) << "the restart never reached the open session";
  }
  EXPECT_TRUE(fs::is_directory(smbd->share_dir() / "repo" / "new" / "deeper"));
  EXPECT_FALSE(fs::exists(smbd->share_dir() / "repo" / "gone.ozk"));
}

}  // namespace
}  // namespace quorvane::repo
