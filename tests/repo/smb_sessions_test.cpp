// SMB sessions, access checks, the thread context and SMB file operations,
// against an in-memory SMB world.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "fake_smb.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_io.hpp"
#include "test_scratch.hpp"

namespace quorvane::repo {
namespace {

using testing::FakeSmbConnector;
using testing::FakeSmbWorld;

// The connector, the access state and the thread context are set through free functions and live
// outside the test object. They are therefore reset both before and after each test, so no session
// or credential reaches the next one.
class SmbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    world = std::make_shared<FakeSmbWorld>();
    // Bob's password has a space at each end, so a test using it fails wherever a password is
    // trimmed the way user names are.
    world->accounts = {{"alice", "pw-a"}, {"bob", " pw b "}};
    world->add_dir("\\\\nas\\backups");
    world->add_dir("\\\\nas\\backups\\sql");
    world->add_dir("\\\\nas\\other");
    // The connector shares the world with the fixture, so a test can change accounts, mark a
    // server down or set a hook after this line and the next call sees it.
    set_smb_connector(std::make_shared<FakeSmbConnector>(world));
    detail::reset_repo_access_state();
    clear_repo_context();
  }
  void TearDown() override {
    clear_repo_context();
    detail::reset_repo_access_state();
    set_smb_connector(nullptr);
  }
  // The call record grows over the whole test. Compare with a count taken earlier, or clear the
  // record first, when only later calls matter.
  std::size_t count(const std::string& op) { return world->calls_of(op).size(); }

  std::shared_ptr<FakeSmbWorld> world;
};

// ---- Registry ----

TEST_F(SmbFixture, RegistrationNeedsAUserName) {
  core::LogCapture logs;
  // A user name of blanks counts as no user. The next call has a valid user but a path without a
  // share. Both are refused before any connection is made, as the count of 0 shows.
  EXPECT_FALSE(register_smb_session("\\\\nas\\backups", "   ", "pw-a"));
  EXPECT_FALSE(register_smb_session("\\\\nas", "alice", "pw-a"));
  EXPECT_TRUE(logs.contains("register_smb_session: brak użytkownika dla \\\\nas"));
  EXPECT_EQ(world->connects, 0);
}

TEST_F(SmbFixture, OneKeyPerServerIgnoringCase) {
  EXPECT_TRUE(register_smb_session("\\\\NAS\\backups", " alice ", "pw-a"));
  auto stats_after_first = count("stat");
  // This names another share, a folder that does not exist and other slashes, yet it succeeds
  // without a new stat. Server, user and password give the key already registered, so the rest of
  // the path plays no part.
  EXPECT_TRUE(register_smb_session("//nas/other/x", "alice", "pw-a"));
  EXPECT_EQ(count("stat"), stats_after_first);
  EXPECT_TRUE(detail::session_registered(detail::session_key("nas", "alice", "pw-a")));
}

TEST_F(SmbFixture, ChangedPasswordMakesANewKeyAndKeepsTheOld) {
  ASSERT_TRUE(register_smb_session("\\\\nas\\backups", "alice", "pw-a"));
  // From here the server accepts only the new password. The password is part of the key, so the
  // second registration logs in afresh and adds an entry beside the old one.
  world->accounts["alice"] = "new";
  EXPECT_TRUE(register_smb_session("\\\\nas\\backups", "alice", "new"));
  EXPECT_TRUE(detail::session_registered(detail::session_key("nas", "alice", "pw-a")));
  EXPECT_TRUE(detail::session_registered(detail::session_key("nas", "alice", "new")));
}

TEST_F(SmbFixture, TheRegistryHoldsNoPassword) {
  auto key = detail::session_key("NAS", " alice ", "pw-a");
  EXPECT_EQ(key.server, "nas");
  EXPECT_EQ(key.username, "alice");
  // The hash must not contain the password as readable text.
  EXPECT_EQ(key.password_hash.find("pw-a"), std::string::npos);
  EXPECT_EQ(key.password_hash.size(), 64u);
  EXPECT_EQ(key, detail::session_key("nas", "alice", "pw-a"));
  // One trailing space gives another hash. The password is hashed exactly as given, while the user
  // name is trimmed and the server name lowered.
  EXPECT_NE(key.password_hash, detail::session_key("nas", "alice", "pw-a ").password_hash);
}

TEST_F(SmbFixture, WrongPasswordIsLoggedAndNotRegistered) {
  core::LogCapture logs;
  EXPECT_FALSE(register_smb_session("\\\\nas\\backups", "alice", "wrong"));
  EXPECT_TRUE(logs.contains("register_smb_session nas: "));
  // The rejected password is also the search word, so this fails if the logged error repeats it.
  EXPECT_FALSE(logs.contains("wrong"));
  EXPECT_FALSE(detail::session_registered(detail::session_key("nas", "alice", "wrong")));
}

TEST_F(SmbFixture, RefreshReconnectsOnlyItsOwnCredentials) {
  ASSERT_TRUE(register_smb_session("\\\\nas\\backups", "alice", "pw-a"));
  ASSERT_TRUE(register_smb_session("\\\\nas\\backups", "bob", " pw b "));
  // Both logins are already counted here, so the checks below measure the refresh alone: one
  // connection, made as alice.
  int connects = world->connects;
  EXPECT_TRUE(refresh_smb_session("\\\\nas\\backups", "alice", "pw-a"));
  EXPECT_EQ(world->connects, connects + 1);
  EXPECT_EQ(world->calls_of("connect").back(), "connect alice nas");

  // With the server down, the failed refresh also drops alice's key. A later registration then has
  // to log in again instead of relying on a dead session. Bob's key on the same server stays.
  world->down.insert("nas");
  EXPECT_FALSE(refresh_smb_session("\\\\nas\\backups", "alice", "pw-a"));
  EXPECT_FALSE(detail::session_registered(detail::session_key("nas", "alice", "pw-a")));
  EXPECT_TRUE(detail::session_registered(detail::session_key("nas", "bob", " pw b ")));
  world->down.clear();
  EXPECT_TRUE(register_smb_session("\\\\nas\\backups", "alice", "pw-a"));
}

TEST_F(SmbFixture, RefreshDoesNotBreakATransferInFlight) {
  ASSERT_TRUE(register_smb_session("\\\\nas\\backups", "alice", "pw-a"));
  // The stream is opened before the refresh and written on both sides of it. The file holds
  // "abcdef" only if the refresh leaves the stream's own connection usable.
  auto out = r_open("\\\\nas\\backups\\live.bin", "wb", "alice", "pw-a");
  out->write("abc", 3);
  ASSERT_TRUE(refresh_smb_session("\\\\nas\\backups", "alice", "pw-a"));
  out->write("def", 3);
  out->close();
  EXPECT_EQ(world->data("\\\\nas\\backups\\live.bin"), "abcdef");
}

// ---- Every operation runs as its own account ----

TEST_F(SmbFixture, OperationsUseTheirOwnCredentialsNotAnotherRepositorys) {
  // Alice's session is in place first, so a call that fell back on any open session to this server
  // would succeed and be caught here.
  ASSERT_TRUE(register_smb_session("\\\\nas\\backups", "alice", "pw-a"));
  // No user name: the call must not ride on alice's session.
  EXPECT_THROW(r_listdir("\\\\nas\\backups", std::string(""), std::string("")), core::OsError);
  // The record has the form operation, user, path. The two spaces after "list" enclose an empty
  // user name: the call was made as nobody and not as alice.
  EXPECT_EQ(world->calls_of("list").back(), "list  \\\\nas\\backups");
  // Bob lists as bob.
  r_listdir("\\\\nas\\backups", "bob", " pw b ");
  EXPECT_EQ(world->calls_of("list").back(), "list bob \\\\nas\\backups");
}

TEST_F(SmbFixture, ThreadContextSuppliesMissingCredentials) {
  // The context trims the root and the user name but keeps the spaces of the password, which the
  // server compares exactly.
  repo_prepare("  \\\\nas\\backups  ", "  bob  ", " pw b ");
  EXPECT_EQ(get_thread_repo_creds(), (std::pair<std::string, std::string>{"bob", " pw b "}));
  EXPECT_TRUE(detail::session_registered(detail::session_key("nas", "bob", " pw b ")));

  // Without credentials, io_path takes them from the context. The path itself is trimmed and its
  // slashes are turned into backslashes.
  EXPECT_EQ(detail::io_path(" //nas/backups/sql "), "\\\\nas\\backups\\sql");
  EXPECT_TRUE(r_isdir("//nas/backups/sql"));
  EXPECT_EQ(world->calls_of("stat").back(), "stat bob \\\\nas\\backups\\sql");

  // An explicit empty user name shuts the context's user out.
  int connects = world->connects;
  // An empty string is not the same as an absent argument: absent means "ask the context", empty
  // means "no user". The path is still normalised, but no session is opened.
  EXPECT_EQ(detail::io_path("//nas/backups", std::string("")), "\\\\nas\\backups");
  EXPECT_EQ(world->connects, connects);

  // An explicit user with an absent password takes the context's password.
  world->accounts["carol"] = " pw b ";
  // Carol's account has the context's password. Her session can only be registered if that
  // password was used with the explicit user name.
  detail::io_path("//nas/backups", std::string("carol"));
  EXPECT_TRUE(detail::session_registered(detail::session_key("nas", "carol", " pw b ")));
}

TEST_F(SmbFixture, ContextScopeRestoresAndAFreshThreadHasNone) {
  {
    RepoContextScope outer("\\\\nas\\backups", "alice", "pw-a");
    {
      // A local root still puts its credentials into the context, although it needs no session.
      RepoContextScope inner("/srv/local", "bob", "x");
      EXPECT_EQ(get_thread_repo_creds().first, "bob");
    }
    EXPECT_EQ(get_thread_repo_creds().first, "alice");
    // The question marks tell a thread that read an empty context from one that wrote nothing at
    // all.
    std::pair<std::string, std::string> seen{"?", "?"};
    std::thread([&] { seen = get_thread_repo_creds(); }).join();
    EXPECT_EQ(seen, (std::pair<std::string, std::string>{"", ""}));
  }
  // Leaving the outer scope brings back what was there before it, here the empty context from
  // SetUp.
  EXPECT_EQ(get_thread_repo_creds(), (std::pair<std::string, std::string>{"", ""}));
}

TEST_F(SmbFixture, PrepareWithoutUserOrLocalRootRegistersNothing) {
  repo_prepare("\\\\nas\\backups", std::nullopt, "pw-a");
  repo_prepare("/srv/backups", "alice", "pw-a");
  // The first call has no user and the second has a local root. Either is enough to skip the
  // login.
  EXPECT_EQ(world->connects, 0);
  // Only the registration is skipped: the second call still replaced the context with its own
  // credentials.
  EXPECT_EQ(get_thread_repo_creds(), (std::pair<std::string, std::string>{"alice", "pw-a"}));
}

// ---- Access checks and the path cache ----

TEST_F(SmbFixture, AccessibleWhenThePathOrItsParentIsAFolder) {
  // "new" does not exist, but its parent is a folder, so a repository could be created there. In
  // the next check neither a\b nor its parent a exists, and one missing level is the most that is
  // accepted.
  EXPECT_TRUE(detail::smb_accessible("\\\\nas\\backups\\new", "alice", "pw-a"));
  EXPECT_FALSE(detail::smb_accessible("\\\\nas\\backups\\a\\b", "alice", "pw-a"));
  world->add_file("\\\\nas\\backups\\sql\\f.ozk", "x");
  // The path is a file, not a folder. It passes because of its parent.
  EXPECT_TRUE(detail::smb_accessible("\\\\nas\\backups\\sql\\f.ozk", "alice", "pw-a"));
}

TEST_F(SmbFixture, AccessCheckErrorIsLoggedAsFalse) {
  // Logging in before the hook is set makes sure that the failing stat belongs to the access check
  // and not to the registration.
  ASSERT_TRUE(register_smb_session("\\\\nas\\backups", "alice", "pw-a"));
  // The hook gets each operation before it is carried out. Throwing from it stands for a server
  // that fails at that moment.
  world->before = [](const std::string& op, const std::string&) {
    if (op == "stat") throw core::OsError("connection reset", ECONNRESET);
  };
  core::LogCapture logs;
  EXPECT_FALSE(detail::smb_accessible("\\\\nas\\backups\\x", "alice", "pw-a"));
  EXPECT_TRUE(logs.contains("_smb_accessible \\\\nas\\backups\\x: connection reset"));
}

TEST_F(SmbFixture, PathCacheIsKeyedByCredentials) {
  // A blank user name gives no path, and no path must not be mistaken for an empty one.
  EXPECT_EQ(detail::prepare_repo_path("//nas/backups/sql", std::string(" "), std::nullopt), std::nullopt);
  EXPECT_EQ(detail::prepare_repo_path("//nas/backups/sql", "alice", "pw-a"), "\\\\nas\\backups\\sql");
  // The next call differs only in outer spaces. It must hit the same cache entry, which shows as
  // an unchanged stat count.
  int stats = static_cast<int>(count("stat"));
  EXPECT_EQ(detail::prepare_repo_path(" //nas/backups/sql ", "alice", "pw-a"), "\\\\nas\\backups\\sql");
  EXPECT_EQ(static_cast<int>(count("stat")), stats);
  // Wrong credentials are checked afresh, never answered from the cache.
  EXPECT_EQ(detail::prepare_repo_path("//nas/backups/sql", "alice", "wrong"), std::nullopt);
  EXPECT_FALSE(ensure_repo_access_core("//nas/backups/sql", "alice", "wrong"));
  // When access fails, the path comes back exactly as given, with its forward slashes. The
  // backslash form would show that it had been prepared.
  EXPECT_EQ(repo_path_for_io("//nas/backups/sql", "alice", "wrong"), "//nas/backups/sql");
  EXPECT_EQ(repo_path_for_io("", "alice", "pw-a"), "");
  EXPECT_EQ(repo_path_for_io("   ", "alice", "pw-a"), "   ");
}

TEST_F(SmbFixture, LocalPreparationIsLexicalAndCached) {
  // Preparing a local path works on the text alone: outer spaces, the last slash, doubled slashes
  // and "." parts go. The disk is not asked, so the missing folder below passes too.
  EXPECT_EQ(detail::prepare_repo_path("  /srv/backups/  "), "/srv/backups");
  EXPECT_TRUE(ensure_repo_access_core("/definitely/not/here/"));
  EXPECT_EQ(repo_path_for_io("/srv//backups/./x"), "/srv/backups/x");
}

TEST_F(SmbFixture, RepositoryTestMessages) {
  auto en = [](std::string_view key, config::TextArgs args = {}) { return config::get_text("en", key, args); };
  using R = std::pair<bool, std::string>;
  // The order of the checks decides which message is shown: first a blank path, then a missing
  // user, then the form of the path. "\\nas" without a user therefore asks for the user name, and
  // only with one is the path called invalid.
  EXPECT_EQ(test_repository_access("  "), (R{false, en("Repository path is required.")}));
  EXPECT_EQ(test_repository_access("\\\\nas", " "), (R{false, en("Username is required for SMB/network repositories.")}));
  EXPECT_EQ(test_repository_access("\\\\nas", "alice", "pw-a"),
            (R{false, en("Invalid SMB/UNC path. Use \\\\server\\share or //server/share.")}));
  // This text is expected unchanged for "pl" as well, so the loop of languages further down does
  // not apply to it.
  const char* cannot =
      "Cannot connect to SMB server. Check host, credentials, and that the container has outbound access to port "
      "445.";
  EXPECT_EQ(test_repository_access("//nas/backups", "alice", "wrong"), (R{false, cannot}));
  EXPECT_EQ(test_repository_access("//nas/backups", "alice", "wrong", "pl"), (R{false, cannot}));
  // The login works, but neither a\b nor its parent a exists. The message repeats the path
  // trimmed, with its slashes as typed.
  EXPECT_EQ(test_repository_access("  //nas/backups/a/b  ", "alice", "pw-a"),
            (R{false, "SMB share connected but path does not exist: //nas/backups/a/b"}));
  // Folder a is missing here as well, but its parent is the share root, so this counts as
  // accessible.
  EXPECT_EQ(test_repository_access("//nas/backups/a", "alice", "pw-a"), (R{true, "Repository accessible."}));
  EXPECT_EQ(test_repository_access("//nas/backups/a", "alice", "pw-a", "pl"),
            (R{true, config::get_text("pl", "Repository accessible.")}));
  // An unknown language code falls back to the English text.
  EXPECT_EQ(test_repository_access("//nas/backups/a", "alice", "pw-a", "xx"), (R{true, "Repository accessible."}));
  // A local path needs no user name, so the empty one is accepted and the folder itself is looked
  // up.
  EXPECT_EQ(test_repository_access("/no/such/folder/x", "", "", "pl"),
            (R{false, config::get_text("pl", "Path does not exist or is not accessible: {path}",
                                       {{"path", "/no/such/folder/x"}})}));
  EXPECT_EQ(test_repository_access(" /tmp/ "), (R{true, "Repository accessible."}));
}

// ---- File operations ----

TEST_F(SmbFixture, ExistsIsFalseOnlyForMissingPaths) {
  EXPECT_FALSE(r_exists("", "alice", "pw-a"));
  EXPECT_FALSE(r_isdir("", "alice", "pw-a"));
  // An empty path is answered without contacting the server, not even for a login.
  EXPECT_EQ(world->calls.size(), 0u);
  EXPECT_FALSE(r_exists("\\\\nas\\backups\\nope", "alice", "pw-a"));
  // A refused login says nothing about the path, so it is thrown. Returned as false, it would make
  // a share that cannot be read look empty.
  EXPECT_THROW(r_exists("\\\\nas\\backups\\nope", "alice", "wrong"), core::OsError);
}

TEST_F(SmbFixture, MakedirsListGetsizeRemove) {
  r_makedirs("//nas/backups/a/b/c", true, "alice", "pw-a");
  EXPECT_TRUE(r_isdir("\\\\nas\\backups\\a\\b\\c", "alice", "pw-a"));
  // With the flag true an existing folder is accepted, with false it is an error. The parents a
  // and b were created along the way by the first call.
  EXPECT_NO_THROW(r_makedirs("//nas/backups/a/b/c", true, "alice", "pw-a"));
  EXPECT_THROW(r_makedirs("//nas/backups/a/b/c", false, "alice", "pw-a"), core::OsError);
  world->add_file("\\\\nas\\backups\\a\\f.ozk", "12345");
  EXPECT_EQ(r_getsize("//nas/backups/a/f.ozk", "alice", "pw-a"), 5u);
  auto names = r_listdir("//nas/backups/a", "alice", "pw-a");
  // The test does not depend on the order of the listing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "f.ozk"}));
  r_remove("//nas/backups/a/f.ozk", "alice", "pw-a");
  try {
    r_getsize("//nas/backups/a/f.ozk", "alice", "pw-a");
    FAIL();
  } catch (const core::OsError& e) {
    // The error carries ENOENT, so callers can tell a missing file from other failures without
    // reading the text.
    EXPECT_EQ(e.error_number(), ENOENT);
  }
}

TEST_F(SmbFixture, WalkIsLazyTopDownAndFailsWhereItReachesAProblem) {
  world->add_dir("\\\\nas\\backups\\s1");
  world->add_dir("\\\\nas\\backups\\s1\\orders");
  world->add_file("\\\\nas\\backups\\s1\\orders\\o.ozk", "x");
  world->add_file("\\\\nas\\backups\\top.ozk", "x");
  auto walk = r_walk("//nas/backups", "alice", "pw-a");
  // Creating the walk does not even open a session. The first call comes with next().
  EXPECT_EQ(world->calls.size(), 0u);
  std::vector<std::string> roots;
  while (auto step = walk.next()) {
    roots.push_back(step->root);
    for (const auto& f : step->files) EXPECT_TRUE(uses_smbclient_io(r_join(step->root, f)));
  }
  // A folder comes before its subfolders, and a branch is finished before the next one starts: s1,
  // then s1\orders, and only then sql.
  EXPECT_EQ(roots, (std::vector<std::string>{"\\\\nas\\backups", "\\\\nas\\backups\\s1", "\\\\nas\\backups\\s1\\orders",
                                             "\\\\nas\\backups\\sql"}));
  auto missing = r_walk("//nas/backups/none", "alice", "pw-a");
  EXPECT_THROW(missing.next(), core::OsError);
  // After an error the walk is over. Another next() reports the end instead of throwing again, so
  // a loop that catches the error still stops.
  EXPECT_EQ(missing.next(), std::nullopt);
}

TEST_F(SmbFixture, DiskUsageAsksTheShareRoot) {
  world->volume = {500, 200, 300};
  repo_prepare("\\\\nas\\backups", "alice", "pw-a");
  // The last figure is the volume's second one, 200, and the middle figure is the total less that:
  // 500 - 200 = 300. The credentials come from the context.
  EXPECT_EQ(r_disk_usage("\\\\nas\\backups\\sql\\daily"), (DiskUsage{500, 300, 200}));
  // The folder "daily" does not exist, which does no harm because the share root is asked instead.
  EXPECT_EQ(world->calls_of("stat_volume").back(), "stat_volume alice \\\\nas\\backups");
  // Here 500 - 900 would fall below zero, so the middle figure is held at 0.
  world->volume = {500, 900, 900};
  EXPECT_EQ(r_disk_usage("\\\\nas\\backups\\sql"), (DiskUsage{500, 0, 900}));
  // A volume that reports a total of 0 gives the same all-zero result as an empty path or, below,
  // a failed call.
  world->volume = {0, 0, 0};
  EXPECT_EQ(r_disk_usage("\\\\nas\\backups"), (DiskUsage{}));
  EXPECT_EQ(r_disk_usage(""), (DiskUsage{}));
  world->down.insert("nas");
  core::LogCapture logs;
  // The failure does not reach the caller except as zeros, so the log is where its reason appears.
  // The level is lowered to debug for this call and put back afterwards.
  core::set_log_level(core::LogLevel::debug);
  EXPECT_EQ(r_disk_usage("\\\\nas\\backups\\sql"), (DiskUsage{}));
  core::set_log_level(core::LogLevel::warning);
  EXPECT_TRUE(logs.contains("r_disk_usage stat_volume \\\\nas\\backups: "));
}

TEST_F(SmbFixture, ADeadSessionIsOpenedAgainOnce) {
  ASSERT_TRUE(register_smb_session("\\\\nas\\backups", "alice", "pw-a"));
  const int connects = world->connects;
  int aborts = 1;
  // Each abort uses up one of the counter, so what is left afterwards tells how many attempts were
  // made.
  world->before = [&](const std::string& op, const std::string&) {
    if (op == "list" && aborts > 0) {
      --aborts;
      throw core::OsError("[Errno 103] Software caused connection abort", ECONNABORTED);
    }
  };
  core::LogCapture logs;
  // The server restarted: the call opens the session again and succeeds.
  EXPECT_EQ(r_listdir("\\\\nas\\backups", "alice", "pw-a"), std::vector<std::string>{"sql"});
  EXPECT_EQ(world->connects, connects + 1);
  EXPECT_TRUE(logs.contains("was lost"));
  // The next call uses the new session as it is.
  EXPECT_EQ(r_listdir("\\\\nas\\backups", "alice", "pw-a"), std::vector<std::string>{"sql"});
  EXPECT_EQ(world->connects, connects + 1);
  // A session that stays dead fails after one more attempt, not more.
  aborts = 10;
  try {
    r_listdir("\\\\nas\\backups", "alice", "pw-a");
    ADD_FAILURE() << "a dead session listed a folder";
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.error_number(), ECONNABORTED);
  }
  // Ten less eight is two attempts: the call and one repeat. The second new connection since the
  // start belongs to that repeat.
  EXPECT_EQ(aborts, 8);
  EXPECT_EQ(world->connects, connects + 2);
  // Other failures are the caller's at once.
  aborts = 0;
  // A missing folder is an answer from a live session, so opening the session again would not help
  // and the connection count stays the same.
  EXPECT_THROW(r_listdir("\\\\nas\\backups\\missing", "alice", "pw-a"), core::OsError);
  EXPECT_EQ(world->connects, connects + 2);
  // The hook refers to the local counter and must go before that counter does.
  world->before = nullptr;
}

// ---- Upload, copy, move ----

class UploadFixture : public SmbFixture {
 protected:
  void SetUp() override {
    // The base part runs first because it creates the world that the upload tests work on.
    SmbFixture::SetUp();
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir = std::filesystem::temp_directory_path() / ("qv-upload-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    src = (dir / "dump.ozk").string();
    std::string data(3 << 20, 'x');
    // Every seventh byte is a letter that depends on its position: 'a' at 0, 'h' at 7, 'o' at 14.
    // The pattern repeats every 182 bytes, which does not divide 1 MiB, so a lost or swapped block
    // of that size changes the content.
    for (std::size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>('a' + i % 26);
    content = data;
    FILE* f = std::fopen(src.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  void TearDown() override {
    // One test removes this folder itself. Removing a folder that is already gone is no error.
    std::filesystem::remove_all(dir);
    SmbFixture::TearDown();
  }
  std::filesystem::path dir;
  std::string src;
  std::string content;
};

TEST_F(UploadFixture, UploadNeedsAUserAndAFreshSession) {
  repo_prepare("\\\\nas\\backups", "alice", "pw-a");
  try {
    // The context holds alice, but the explicit empty user shuts her out, and the upload refuses
    // to start without a user.
    detail::upload_local_to_smb(src, "//nas/backups/x.ozk", std::string(""));
    FAIL();
  } catch (const core::RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "SMB upload requires repository username (Settings → Repositories).");
  }
  world->down.insert("nas");
  try {
    // Alice's session is already registered, yet the dead server is noticed, because an upload
    // refreshes the session first. The message repeats the path with its outer spaces, as it was
    // given.
    detail::upload_local_to_smb(src, " //nas/backups/x.ozk ");
    FAIL();
  } catch (const core::RuntimeFailure& e) {
    // The cause comes first; the credentials hint only for a refused login.
    EXPECT_STREQ(e.what(),
                 "Cannot refresh SMB session for upload to  //nas/backups/x.ozk : Host unreachable ([Errno 113] No "
                 "route to host: nas)");
  }
  // The refresh comes before the first open, so a failed login leaves no file behind.
  EXPECT_EQ(count("open"), 0u);
}

TEST_F(UploadFixture, MoveUploadsThroughAPartFileThenDeletesTheSource) {
  int connects = world->connects;
  r_move(src, "//nas/backups/sql/db.ozk", "alice", "pw-a");
  EXPECT_EQ(world->connects, connects + 1);  // the forced refresh
  EXPECT_EQ(world->data("\\\\nas\\backups\\sql\\db.ozk"), content);
  EXPECT_FALSE(world->has("\\\\nas\\backups\\sql\\db.ozk.part"));
  EXPECT_FALSE(std::filesystem::exists(src));
  // The last file opened is the part file, so db.ozk got its content by a rename. A reader sees
  // the whole file under that name or none.
  EXPECT_EQ(world->calls_of("open").back(), "open alice \\\\nas\\backups\\sql\\db.ozk.part");
}

TEST_F(UploadFixture, FailedUploadLeavesNothingUnderEitherNameAndKeepsTheSource) {
  world->add_file("\\\\nas\\backups\\sql\\db.ozk", "previous");
  // The write breaks off after 1 MiB of 3 MiB, when the part file already holds data that has to
  // be cleaned up.
  world->fail_write_after = 1 << 20;
  EXPECT_THROW(r_move(src, "//nas/backups/sql/db.ozk", "alice", "pw-a"), core::OsError);
  EXPECT_EQ(world->data("\\\\nas\\backups\\sql\\db.ozk"), "previous");
  EXPECT_FALSE(world->has("\\\\nas\\backups\\sql\\db.ozk.part"));
  EXPECT_TRUE(std::filesystem::exists(src));
  EXPECT_EQ(world->calls_of("connect").size(), 1u);  // no retry for a non-authentication error
}

TEST_F(UploadFixture, AMissingFolderNamesTheRequestedFileNotItsPartFile) {
  // The field "named" is the path that the error text must end with.
  struct Case {
    std::string src, dst, named;
  };
  world->add_file("\\\\nas\\backups\\sql\\a.ozk", "a");
  // The local folder "none" is not created, so the second case fails on the receiving side of a
  // download, as the first does for an upload.
  const std::string local = (dir / "none" / "x.ozk").string();
  const Case cases[] = {
      {src, "//nas/backups/none/x.ozk", "\\\\nas\\backups\\none\\x.ozk"},
      {"//nas/backups/sql/a.ozk", local, local},
  };
  for (const auto& c : cases) {
    try {
      r_copy2(c.src, c.dst, "alice", "pw-a");
      ADD_FAILURE() << c.dst;
    } catch (const core::OsError& e) {
      EXPECT_EQ(e.error_number(), ENOENT);
      // The text must end with the quoted path, so a name with ".part" after it would fail here.
      EXPECT_TRUE(core::ends_with(e.what(), core::python_repr(c.named))) << e.what();
    }
  }
  EXPECT_EQ(world->calls_of("connect").size(), 1u);  // the refresh, and no retry
}

TEST_F(UploadFixture, AuthenticationFailureRetriesOnce) {
  struct Case {
    std::string text;
    bool retried;
  };
  // "AUTHENTICATE" in capitals still counts as an authentication failure, while "SPNEGO" in
  // capitals does not: that word is matched only as "Spnego".
  const Case cases[] = {{"Spnego negotiation failed", true},
                        {"Failed to AUTHENTICATE", true},
                        {"bad Credentials", true},
                        {"SPNEGO broke", false}};
  for (const auto& c : cases) {
    // Every case starts with a new world and a new source file, so counts and leftovers of the
    // case before cannot mix in.
    SetUp();
    // The limit stays in place, so the retry fails like the first attempt and the original text
    // reaches the caller.
    world->fail_write_after = 10;
    world->fail_write_text = c.text;
    int connects = world->connects;
    try {
      detail::upload_local_to_smb(src, "//nas/backups/x.ozk", "alice", "pw-a");
      FAIL() << c.text;
    } catch (const core::OsError& e) {
      EXPECT_EQ(e.what(), c.text);
    }
    // One connection is the refresh before the upload. A second one is the refresh before the
    // retry.
    EXPECT_EQ(world->connects - connects, c.retried ? 2 : 1) << c.text;
    EXPECT_FALSE(world->has("\\\\nas\\backups\\x.ozk"));
    std::filesystem::remove_all(dir);
  }
}

TEST_F(UploadFixture, AuthenticationFailureWithFailedSecondRefreshNamesTheCause) {
  world->fail_write_after = 10;
  world->fail_write_text = "Spnego token rejected";
  // The remove is the clean-up of the part file after the failed write. Taking the server down at
  // that point lets the first refresh succeed and the second fail.
  world->before = [this](const std::string& op, const std::string&) {
    if (op == "remove") world->down.insert("nas");
  };
  try {
    detail::upload_local_to_smb(src, "//nas/backups/x.ozk", "alice", "pw-a");
    FAIL();
  } catch (const core::RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "SMB authentication failed during upload: Spnego token rejected");
    try {
      // The original error travels inside the new one. If none were nested, this call would return
      // and FAIL would be reached.
      std::rethrow_if_nested(e);
      FAIL();
    } catch (const core::OsError& cause) {
      EXPECT_STREQ(cause.what(), "Spnego token rejected");
    }
  }
}

TEST_F(UploadFixture, CopyBetweenShareAndLocal) {
  world->add_file("\\\\nas\\backups\\sql\\a.ozk", "archive-bytes");
  int connects = world->connects;
  r_copy2("//nas/backups/sql/a.ozk", "\\\\nas\\other\\a.ozk", "alice", "pw-a");
  EXPECT_EQ(world->connects, connects + 1);  // no forced refresh between shares
  EXPECT_EQ(world->data("\\\\nas\\other\\a.ozk"), "archive-bytes");
  // Names on the share ignore case, so this destination is the source itself. The copy is refused,
  // and the next check shows that the content is still there.
  EXPECT_THROW(r_copy2("//nas/backups/sql/a.ozk", "\\\\NAS\\backups\\sql\\A.ozk", "alice", "pw-a"), core::OsError);
  EXPECT_EQ(world->data("\\\\nas\\backups\\sql\\a.ozk"), "archive-bytes");

  std::string local = (dir / "down.ozk").string();
  // A move to the local disk also goes through a part file, and the source on the share is deleted
  // once the copy is made.
  r_move("//nas/backups/sql/a.ozk", local, "alice", "pw-a");
  EXPECT_FALSE(world->has("\\\\nas\\backups\\sql\\a.ozk"));
  EXPECT_FALSE(std::filesystem::exists(local + ".part"));
  std::ifstream in(local);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "archive-bytes");

  // The local folder is missing, so the copy fails and the file on the share must remain.
  EXPECT_THROW(r_copy2("//nas/other/a.ozk", (dir / "no" / "x.ozk").string(), "alice", "pw-a"), core::OsError);
  EXPECT_TRUE(world->has("\\\\nas\\other\\a.ozk"));
}

TEST_F(UploadFixture, UniqueUploadTakesTheFirstFreeNameAndNeverReplaces) {
  world->add_file("\\\\nas\\backups\\sql\\db.ozk", "previous");
  // What killed runs left (the fake's files never changed since 1970), and
  // files that are no private upload files.
  world->add_file("\\\\nas\\backups\\sql\\.old.ozk.killed-job.part", "cut");
  world->add_file("\\\\nas\\backups\\sql\\notes.part", "kept");
  world->add_file("\\\\nas\\backups\\sql\\.hidden.part", "kept");
  // The caller supplies the candidate names by number: 1 gives db.ozk, 2 gives db_2.ozk. The
  // upload tries them in order up to the limit it is given.
  const auto names = [](int n) { return n == 1 ? std::string("db.ozk") : "db_" + std::to_string(n) + ".ozk"; };
  const auto listing = [&] {
    auto names_now = r_listdir("//nas/backups/sql", "alice", "pw-a");
    std::sort(names_now.begin(), names_now.end());
    return names_now;
  };
  EXPECT_EQ(r_upload_unique(src, "//nas/backups/sql", names, "job-1", content.size(), 1000, "alice", "pw-a"),
            "db_2.ozk");
  EXPECT_EQ(world->data("\\\\nas\\backups\\sql\\db.ozk"), "previous");
  EXPECT_EQ(world->data("\\\\nas\\backups\\sql\\db_2.ozk"), content);
  // The bytes went to the run's own file first, which was renamed without
  // replacing anything.
  const auto renames = world->calls_of("rename");
  // ASSERT ends the test here, because back() on an empty vector is undefined.
  ASSERT_FALSE(renames.empty());
  // The private name is a dot, the first candidate, the tag and ".part". It keeps db.ozk even
  // though the final name became db_2.ozk.
  EXPECT_NE(renames.back().find(".db.ozk.job-1.part -> \\\\nas\\backups\\sql\\db_2.ozk"), std::string::npos)
      << renames.back();
  // The old private file has been swept away. notes.part stays because it has no leading dot, and
  // .hidden.part because it has no tag part in its name.
  EXPECT_EQ(listing(), (std::vector<std::string>{".hidden.part", "db.ozk", "db_2.ozk", "notes.part"}));
  // These two have served their purpose and are taken out directly, so the later listings show
  // stored archives only.
  for (const char* kept : {"\\\\nas\\backups\\sql\\notes.part", "\\\\nas\\backups\\sql\\.hidden.part"})
    world->nodes.erase(FakeSmbWorld::key(kept));
  EXPECT_TRUE(std::filesystem::exists(src));  // the caller's to remove

  // A stored size that is not the expected one: only the run's own file goes.
  EXPECT_THROW(r_upload_unique(src, "//nas/backups/sql", names, "job-2", content.size() + 1, 1000, "alice", "pw-a"),
               core::RuntimeFailure);
  EXPECT_EQ(listing(), (std::vector<std::string>{"db.ozk", "db_2.ozk"}));
  // No free name among those allowed, and a transfer that fails: the same.
  EXPECT_THROW(r_upload_unique(src, "//nas/backups/sql", names, "job-3", content.size(), 2, "alice", "pw-a"),
               core::RuntimeFailure);
  world->fail_write_after = 1 << 20;
  EXPECT_THROW(r_upload_unique(src, "//nas/backups/sql", names, "job-4", content.size(), 1000, "alice", "pw-a"),
               core::OsError);
  // With a limit of 2 both names are taken, so job-3 finds none. job-4 breaks off after 1 MiB.
  // Neither leaves a private file or touches the stored ones.
  EXPECT_EQ(listing(), (std::vector<std::string>{"db.ozk", "db_2.ozk"}));
  EXPECT_EQ(world->data("\\\\nas\\backups\\sql\\db_2.ozk"), content);
  // The tag cannot lead the private file out of its folder.
  world->fail_write_after.reset();
  // The slashes and dots of the tag must not act as a path: the file ends up in the same folder as
  // db_3.ozk, the first free name.
  EXPECT_EQ(r_upload_unique(src, "//nas/backups/sql", names, "../../x", content.size(), 1000, "alice", "pw-a"),
            "db_3.ozk");
  EXPECT_EQ(listing(), (std::vector<std::string>{"db.ozk", "db_2.ozk", "db_3.ozk"}));
}

// The private file's name is told before the first byte is written, and
// its end once it got its name or was removed; the outcome is the same
// with or without the notice.
TEST_F(UploadFixture, UniqueUploadTellsThePrivateFileBeforeWritingAndWhenItIsGone) {
  const auto names = [](int n) { return n == 1 ? std::string("db.ozk") : "db_" + std::to_string(n) + ".ozk"; };
  const std::string private_stored = "\\\\nas\\backups\\sql\\.db.ozk.job-7.part";
  struct Case {
    const char* what;
    std::uint64_t size;
    std::optional<std::size_t> fail_write_after;
    bool throws;
  };
  for (const Case& c : {Case{"renamed", content.size(), std::nullopt, false},
                        Case{"wrong size", content.size() + 1, std::nullopt, true},
                        Case{"transfer fails", content.size(), std::size_t{3}, true}}) {
    SCOPED_TRACE(c.what);
    // An absent value means that writes do not fail, so this also clears the limit of the case
    // before.
    world->fail_write_after = c.fail_write_after;
    std::vector<std::string> told;
    const auto notice = [&](const std::string& stored, bool present) {
      // Nothing of the upload is written when it is named.
      if (present) {
        // An open call with the tag in its path would mean that the private file was already there
        // before it was announced.
        for (const auto& call : world->calls_of("open")) EXPECT_EQ(call.find("job-7"), std::string::npos) << call;
      }
      told.push_back((present ? "+" : "-") + stored);
    };
    // The cases share one tag. Without clearing, an open from the case before would trip the check
    // in the notice.
    world->calls.clear();
    if (c.throws) {
      EXPECT_ANY_THROW(r_upload_unique(src, "//nas/backups/sql", names, "job-7", c.size, 1000, "alice", "pw-a", notice));
    } else {
      EXPECT_EQ(r_upload_unique(src, "//nas/backups/sql", names, "job-7", c.size, 1000, "alice", "pw-a", notice),
                "db.ozk");
    }
    // The exact list shows one announcement and one end per upload, in that order, whether it was
    // renamed, rejected for its size or cut off.
    EXPECT_EQ(told, (std::vector<std::string>{"+" + private_stored, "-" + private_stored}));
    EXPECT_FALSE(world->has(private_stored));
    // The stored file of the first case is removed so that every case starts with the first name
    // free.
    world->nodes.erase(FakeSmbWorld::key("\\\\nas\\backups\\sql\\db.ozk"));
  }
  world->fail_write_after.reset();
}

TEST_F(UploadFixture, RenameOnOneShareRefusesAnExistingFile) {
  world->add_file("\\\\nas\\backups\\sql\\a.ozk", "a");
  world->add_file("\\\\nas\\backups\\sql\\b.ozk", "b");
  try {
    // Within one share a move is a rename, which must not replace the existing file. Both files
    // keep their content.
    r_move("//nas/backups/sql/a.ozk", "//nas/backups/sql/b.ozk", "alice", "pw-a");
    FAIL();
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.error_number(), EEXIST);
  }
  EXPECT_EQ(world->data("\\\\nas\\backups\\sql\\a.ozk"), "a");
  EXPECT_EQ(world->data("\\\\nas\\backups\\sql\\b.ozk"), "b");
  r_move("//nas/backups/sql/a.ozk", "//nas/backups/c.ozk", "alice", "pw-a");
  // No read was recorded, so the server renamed the file and its bytes did not travel.
  EXPECT_EQ(count("read"), 0u);
  EXPECT_EQ(world->data("\\\\nas\\backups\\c.ozk"), "a");
}

}  // namespace
}  // namespace quorvane::repo

namespace quorvane::repo {
namespace {

TEST(SmbFailureText, NamesTheCauseAndGivesTheHintOnlyForARefusedLogin) {
  // The failure is made per case in the loop: GCC's optimiser warns of a
  // nested aggregate with a string member in a constant table.
  struct Case {
    std::string text;
    int error_number;
    bool authentication;
    std::string message;
  };
  const std::string hint = "Check NAS credentials.";
  // With a known error number the message is prefix, cause and then the full text in brackets.
  // With number 0 the text stands alone, and a logon failure is recognised from its words.
  const Case cases[] = {
      {"[Errno 111] Connection refused: 'nas'", ECONNREFUSED, false,
       "Upload: Connection refused ([Errno 111] Connection refused: 'nas')"},
      {"[Errno 110] Connection timed out: 'nas'", ETIMEDOUT, false,
       "Upload: Connection timed out ([Errno 110] Connection timed out: 'nas')"},
      {"[Errno 2] No such file or directory: 'nas'", ENOENT, false,
       "Upload: Host or share unknown ([Errno 2] No such file or directory: 'nas')"},
      {"[Errno 13] Permission denied: 'nas'", EACCES, true,
       "Upload: Access denied ([Errno 13] Permission denied: 'nas'). Check NAS credentials."},
      {"NT_STATUS_LOGON_FAILURE: logon failure", 0, true,
       "Upload: NT_STATUS_LOGON_FAILURE: logon failure. Check NAS credentials."},
      {"something odd", 0, false, "Upload: something odd"},
      {"[Errno 5] Input/output error", EIO, false, "Upload: Input/output error ([Errno 5] Input/output error)"},
  };
  for (const auto& c : cases) {
    SmbSessionFailure failure;
    failure.text = c.text;
    failure.error_number = c.error_number;
    EXPECT_EQ(failure.is_authentication(), c.authentication) << c.text;
    // The hint is passed in every case but appears only where the login itself was refused.
    EXPECT_EQ(smb_failure_message(failure, "Upload", hint), c.message);
  }
}

TEST(SmbTimeouts, SettingsOrThirtySeconds) {
  EXPECT_EQ(smb_timeouts().connect_seconds, 30);
  EXPECT_EQ(smb_timeouts().io_seconds, 30);
}

TEST(SmbTimeouts, ALimitHoldsForItsThreadWhileItLives) {
  {
    // The limit lies below the 30 seconds that apply without one, so both values take effect.
    SmbTimeoutLimit outer({4, 6});
    EXPECT_EQ(smb_timeouts().connect_seconds, 4);
    EXPECT_EQ(smb_timeouts().io_seconds, 6);
    {
      // The shorter value wins for each figure separately: of 4 and 10 seconds 4 stays, of 6 and 2
      // it becomes 2.
      SmbTimeoutLimit inner({10, 2});  // never longer than the outer one
      EXPECT_EQ(smb_timeouts().connect_seconds, 4);
      EXPECT_EQ(smb_timeouts().io_seconds, 2);
    }
    EXPECT_EQ(smb_timeouts().io_seconds, 6);
    int other_thread = 0;
    // A limit belongs to the thread that set it. Work handed to another thread runs with the usual
    // 30 seconds.
    std::thread([&] { other_thread = smb_timeouts().connect_seconds; }).join();
    EXPECT_EQ(other_thread, 30);
  }
  EXPECT_EQ(smb_timeouts().connect_seconds, 30);
  EXPECT_EQ(smb_timeouts().io_seconds, 30);
}

// A fifo on the server's disk, which the share describes as an empty file
// that opens, is no file to read: every read of it is refused as a missing
// file, and only the regular files are files.
TEST_F(SmbFixture, OnlyARegularFileIsReadFromAShare) {
  world->add_special("\\\\nas\\backups\\sql\\fifo.ozk");
  world->add_file("\\\\nas\\backups\\sql\\empty.ozk", "");
  world->add_file("\\\\nas\\backups\\sql\\full.ozk", "data");
  // The calls below pass no credentials and rely on this context.
  repo_prepare("\\\\nas\\backups", "alice", "pw-a");
  const std::string fifo = "\\\\nas\\backups\\sql\\fifo.ozk";
  EXPECT_FALSE(r_isfile(fifo));
  EXPECT_TRUE(r_exists(fifo));
  EXPECT_TRUE(r_isfile("\\\\nas\\backups\\sql\\empty.ozk"));
  EXPECT_TRUE(r_isfile("\\\\nas\\backups\\sql\\full.ozk"));
  EXPECT_FALSE(r_isfile("\\\\nas\\backups\\sql"));
  // Returns true only if the read threw an OsError, and checks its number and text on the way. A
  // read that succeeds gives false and fails the caller's check.
  const auto refused = [](const std::function<void()>& read) {
    try {
      read();
    } catch (const core::OsError& e) {
      EXPECT_EQ(e.error_number(), ENOENT);
      EXPECT_EQ(std::string(e.what()), "Plik nie istnieje: \\\\nas\\backups\\sql\\fifo.ozk");
      return true;
    }
    return false;
  };
  const std::filesystem::path dir = test_support::new_scratch_dir("qv-smb-kinds-");
  const std::string local = (dir / "fifo_copy.ozk").string();
  // Opening, copying to the local disk and copying within the share are tried separately, since
  // each of them would otherwise deliver an empty file as if it were the archive.
  EXPECT_TRUE(refused([&] { r_open(fifo, "rb"); }));
  EXPECT_TRUE(refused([&] { r_copy2(fifo, local); }));
  EXPECT_TRUE(refused([&] { r_copy2(fifo, "\\\\nas\\backups\\sql\\copy.ozk"); }));
  // A refused copy must leave nothing at the destination, locally or on the share.
  EXPECT_FALSE(std::filesystem::exists(local));
  EXPECT_FALSE(world->has("\\\\nas\\backups\\sql\\copy.ozk"));
  auto full = r_open("\\\\nas\\backups\\sql\\full.ozk", "rb");
  char buffer[8] = {};
  // The buffer is larger than the file, so the read returns the 4 bytes there are.
  EXPECT_EQ(full->read(buffer, sizeof buffer), 4u);
  EXPECT_EQ(std::string(buffer, 4), "data");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::repo
