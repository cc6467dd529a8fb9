// Record ids, safe server names, server folder names, the credential
// choice of the access set-up and the lookups' behaviour without a
// database (an application database on a port where nothing listens).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "appdb/appdb_test_support.hpp"
#include "appdb/pg.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "repo/fake_smb.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_io.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_folders.hpp"
#include "repo/server_records.hpp"

namespace quorvane::repo {
namespace {

namespace fs = std::filesystem;

// ---- Record ids ----

TEST(RecordIdTest, Table) {
  // One row holds an id and the separate answers it gives. They are kept apart because they
  // differ: an id can be present without being digits, and can have an integer value without being
  // valid.
  struct Case {
    RecordId id;
    std::string display;
    bool present;
    bool digits;
    std::optional<std::int64_t> value;
  };
  // The number 0 counts as absent, while the text "0" is present and made of digits. "-4" converts
  // to an integer but is not digits because of its sign. Blanks around " 7 " do not matter for the
  // value, yet display() keeps them; text of blanks alone is present but has no value.
  const std::vector<Case> cases = {
      {RecordId(), "None", false, false, std::nullopt},
      {RecordId(7), "7", true, true, 7},
      {RecordId(0), "0", false, false, 0},
      {RecordId(-3), "-3", true, false, -3},
      {RecordId(" 7 "), " 7 ", true, true, 7},
      {RecordId("0"), "0", true, true, 0},
      {RecordId(""), "", false, false, std::nullopt},
      {RecordId("   "), "   ", true, false, std::nullopt},
      {RecordId("abc"), "abc", true, false, std::nullopt},
      {RecordId("-4"), "-4", true, false, -4},
      {RecordId("1.5"), "1.5", true, false, std::nullopt},
      {RecordId(std::optional<std::int64_t>()), "None", false, false, std::nullopt},
      {RecordId(std::optional<std::string>("12")), "12", true, true, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.id.display(), c.display);
    EXPECT_EQ(c.id.present(), c.present);
    EXPECT_EQ(c.id.is_digits(), c.digits);
    EXPECT_EQ(c.id.to_int(), c.value);
    // Validity follows the digits answer and not the value, so -3 is refused although it converts,
    // and the text "0" is accepted.
    EXPECT_EQ(is_valid_repository_id(c.id), c.digits);
  }
  // The unchecked form reports an unusable id as nullopt; the checked form throws for the same
  // ids, the absent one included.
  EXPECT_THROW(RecordId("abc").to_int_checked(), core::InvalidValueError);
  EXPECT_THROW(RecordId().to_int_checked(), core::InvalidValueError);
  EXPECT_EQ(RecordId(" 7 ").to_int_checked(), 7);
}

// ---- Safe server names ----

TEST(SafeServerNameTest, Table) {
  const std::string letters80(80, 'x');
  // With 49 letters before the blank, the underscore made from it is the 50th character. The cut
  // falls right behind it and the underscore stays, which shows that edge underscores are stripped
  // before the cut and not after.
  const std::string letters49(49, 'y');
  struct Case {
    std::string name;
    std::string safe;
  };
  // Characters other than letters, digits, underscores, hyphens and white space are dropped first,
  // then each run of white space becomes one underscore. In "a ( b" dropping the bracket joins two
  // blanks into one run, giving "a_b". Underscores at the edges are removed but hyphens are not.
  // The 60 NUL characters go before the length is counted, so the letter behind them survives.
  const std::vector<Case> cases = {
      {"  Prod DB 1  ", "Prod_DB_1"},
      {"Serwer główny (PL)", "Serwer_główny_PL"},
      {"!!! ?? ..", ""},
      {"-a b-", "-a_b-"},
      {"_a_", "a"},
      {"a ( b", "a_b"},
      {"( a", "a"},
      {"tab\tand\nnewline", "tab_and_newline"},
      {"Ζεύς 東京 ٣", "Ζεύς_東京_٣"},
      {"a\u00a0\u2003b", "a_b"},
      {letters80, std::string(50, 'x')},
      {letters49 + " zzz", letters49 + "_"},
      {std::string(60, 0) + "é", "é"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safe_server_name(c.name), c.safe);
  }
  // The cut counts characters, not bytes.
  std::string accented;
  // Each of these letters takes two bytes in UTF-8, so 50 characters kept out of 60 make 100
  // bytes. A cut by bytes would keep only 25 letters.
  for (int i = 0; i < 60; ++i) accented += "ł";
  EXPECT_EQ(safe_server_name(accented).size(), 50u * 2);
}

// ---- Fixture: no database, a private data folder ----

class RecordsOffline : public qv_test::AppdbEnvironment {
 protected:
  // The environment comes up first; then the login context and the access state are cleared, so
  // that nothing left by an earlier test in this process can decide a result here.
  void SetUp() override {
    AppdbEnvironment::SetUp();
    clear_repo_context();
    detail::reset_repo_access_state();
  }
  // The state is cleared while the environment still stands, in the reverse order of the set-up.
  void TearDown() override {
    clear_repo_context();
    detail::reset_repo_access_state();
    AppdbEnvironment::TearDown();
  }
  // The counter runs on across tests, so a test compares it before and after its calls and never
  // with a fixed number.
  static std::uint64_t connections() { return appdb::detail::connections_opened(); }
};

TEST_F(RecordsOffline, InvalidRepositoryIdsNeverConnect) {
  const std::uint64_t before = connections();
  core::LogCapture logs;
  // These are ids the validity rule refuses. Each lookup must give its empty answer at once, with
  // "filesystem" as the storage type, and the checks after the loop show that no connection was
  // opened and nothing logged.
  for (const RecordId& id : {RecordId(0), RecordId(""), RecordId(), RecordId(-2), RecordId("abc"), RecordId("1.5")}) {
    SCOPED_TRACE(id.display());
    EXPECT_EQ(get_repository_path(id), std::nullopt);
    EXPECT_EQ(get_repository_name(id), std::nullopt);
    EXPECT_EQ(get_repository_credentials(id), RepositoryCredentials{});
    EXPECT_EQ(get_repository_storage_type(id), "filesystem");
    EXPECT_EQ(get_repository_s3_config(id), std::nullopt);
    EXPECT_EQ(reload_repo_credentials(id), RepositoryCredentials{});
  }
  EXPECT_EQ(connections(), before);
  EXPECT_TRUE(logs.lines().empty());
}

// Valid ids get as far as the connection, which fails. The lookups absorb that failure and return
// their empty answers; they differ in whether they log it.
TEST_F(RecordsOffline, UnreachableDatabase) {
  core::LogCapture logs;
  EXPECT_EQ(get_server_credentials(7), std::nullopt);
  EXPECT_EQ(get_server_name(7), std::nullopt);
  EXPECT_EQ(get_server_engine(" 7 "), std::nullopt);
  EXPECT_TRUE(logs.contains("get_server_credentials(7): "));
  // The log shows the id as the caller wrote it, blanks included, not the number made from it.
  EXPECT_TRUE(logs.contains("get_server_engine( 7 ): "));
  // Three lookups failed but only two warnings are expected, since get_server_name stays silent.
  // The comparison adds 1 for a warning and 0 for any other line.
  std::size_t warnings = 0;
  for (const auto& l : logs.lines()) warnings += l.level == core::LogLevel::warning;
  EXPECT_EQ(warnings, 2u);

  logs.clear();
  EXPECT_EQ(get_repository_credentials(3), RepositoryCredentials{});
  EXPECT_TRUE(logs.contains("get_repository_credentials(3): "));
  // Of the repository lookups only the one for credentials leaves a line; the log is cleared after
  // it so that the silence of the other four can be checked by itself.
  EXPECT_EQ(logs.lines().size(), 1u);
  logs.clear();
  EXPECT_EQ(get_repository_path(3), std::nullopt);
  EXPECT_EQ(get_repository_name(3), std::nullopt);
  EXPECT_EQ(get_repository_storage_type(3), "filesystem");
  EXPECT_EQ(get_repository_s3_config(3), std::nullopt);
  EXPECT_TRUE(logs.lines().empty());

  // The level is shared by the process, so it is saved here and put back at the end. The checks in
  // between do not stop the test when they fail, so the restoring line is reached after a failed
  // check too.
  const core::LogLevel saved_level = core::log_level();
  core::set_log_level(core::LogLevel::info);
  EXPECT_TRUE(list_repository_ids().empty());
  EXPECT_TRUE(repository_ids_in_db().empty());
  EXPECT_EQ(default_repository_id_fallback(), std::nullopt);
  EXPECT_TRUE(logs.contains("_list_repository_ids: "));
  EXPECT_TRUE(logs.contains("_repository_ids_in_db: "));
  EXPECT_TRUE(logs.contains("_default_repository_id_fallback: "));
  core::set_log_level(saved_level);
}

TEST_F(RecordsOffline, ServerIdsThatAreNotIntegersWarnWithoutConnecting) {
  core::LogCapture logs;
  // The conversion to an integer fails before any connection is tried, so the counter must stand
  // still.
  const std::uint64_t before = connections();
  EXPECT_EQ(get_server_credentials("abc"), std::nullopt);
  EXPECT_EQ(get_server_name("abc"), std::nullopt);
  EXPECT_EQ(get_server_engine("abc"), std::nullopt);
  EXPECT_EQ(connections(), before);
  EXPECT_TRUE(logs.contains("get_server_credentials(abc): invalid literal for int() with base 10: 'abc'"));
  EXPECT_TRUE(logs.contains("get_server_engine(abc): "));
  // Again get_server_name returns its empty answer without a line, leaving two lines for three
  // calls.
  EXPECT_EQ(logs.lines().size(), 2u);
}

TEST_F(RecordsOffline, EffectiveRepositoryIdFromTheCaller) {
  const std::uint64_t before = connections();
  // A usable id from the caller is final and needs no database. The text "0" counts as usable and
  // yields 0, while the number 0 in the loop below does not and moves on to the next source.
  EXPECT_EQ(effective_repository_id(7), 7);
  EXPECT_EQ(effective_repository_id(" 7 "), 7);
  EXPECT_EQ(effective_repository_id("0"), 0);
  EXPECT_EQ(connections(), before);
  // Unusable ids go on to the setting and the fallback (both unreachable).
  for (const RecordId& id : {RecordId("abc"), RecordId(""), RecordId(0), RecordId()})
    EXPECT_EQ(effective_repository_id(id), std::nullopt);
}

// ---- Server folder names ----

TEST_F(RecordsOffline, ServerFolderNames) {
  const fs::path root = core::unique_path(data_dir_, "repo-", "");
  // Folder server_70_x begins with the same characters as the prefix for id 7. It must not be
  // taken for it: a match is the prefix alone or the prefix followed by an underscore.
  fs::create_directories(root / "server_70_x");
  fs::create_directories(root / "server_7_Old");
  std::ofstream(root / "server_8") << "a file counts too";

  EXPECT_EQ(get_server_folder_name(RecordId(), root.string()), std::nullopt);
  EXPECT_EQ(get_server_folder_name(7, root.string()), "server_7_Old");
  EXPECT_EQ(get_server_folder_name(" 7 ", root.string()), "server_7_Old");
  EXPECT_EQ(get_server_folder_name(8, root.string()), "server_8");
  EXPECT_EQ(get_server_folder_name(70, root.string()), "server_70_x");
  // With no matching entry, or a root that is missing or empty, the answer is the bare prefix and
  // not an error.
  EXPECT_EQ(get_server_folder_name(9, root.string()), "server_9");
  EXPECT_EQ(get_server_folder_name(7, (root / "missing").string()), "server_7");
  EXPECT_EQ(get_server_folder_name(7, ""), "server_7");
  // An absent id gives no name, but text that is not an integer is an error of the caller and
  // throws.
  EXPECT_THROW(get_server_folder_name("seven", root.string()), core::InvalidValueError);
  // Writing form without a usable server row: the prefix alone.
  EXPECT_EQ(get_server_folder_name(7, root.string(), true), "server_7");

  fs::create_directories(root / "server_7");
  // Both names now match id 7. Which is met first depends on the order of the directory listing,
  // so either one is accepted.
  const auto either = get_server_folder_name(7, root.string());
  EXPECT_TRUE(either == "server_7" || either == "server_7_Old") << either.value_or("");
}

TEST_F(RecordsOffline, ServerFolderReadingOverSmbAbsorbsListingErrors) {
  auto world = std::make_shared<testing::FakeSmbWorld>();
  world->accounts = {{"alice", "pw-a"}};
  world->add_dir("\\\\nas\\backups");
  world->add_dir("\\\\nas\\backups\\server_7_Prod");
  set_smb_connector(std::make_shared<testing::FakeSmbConnector>(world));
  // The first call proves that the listing works with this login; only then does the fallback
  // further down show the effect of the listing error.
  EXPECT_EQ(get_server_folder_name(7, "//nas/backups", false, "alice", "pw-a"), "server_7_Prod");
  // The hook runs ahead of the fake's operations and fails only the listing. The reading form must
  // then fall back to the bare prefix and let no exception out.
  world->before = [](const std::string& op, const std::string&) {
    if (op == "list") throw core::OsError("access denied", EACCES);
  };
  EXPECT_EQ(get_server_folder_name(7, "//nas/backups", false, "alice", "pw-a"), "server_7");
  world->before = nullptr;
  // The connector is shared beyond this test, so the fake is taken out again before the test ends.
  set_smb_connector(nullptr);
}

// ---- Credential choice of the access check ----

class AccessChoice : public RecordsOffline {
 protected:
  // The fake server knows two accounts, one meant for callers or the thread context and one for
  // the settings. A check can therefore succeed only with a matching pair, which reveals the
  // source of the login.
  void SetUp() override {
    RecordsOffline::SetUp();
    world = std::make_shared<testing::FakeSmbWorld>();
    world->accounts = {{"alice", "pw-a"}, {"settings-user", "settings-pw"}};
    world->add_dir("\\\\nas\\backups");
    world->add_dir("\\\\nas\\backups\\sql");
    set_smb_connector(std::make_shared<testing::FakeSmbConnector>(world));
  }
  void TearDown() override {
    set_smb_connector(nullptr);
    RecordsOffline::TearDown();
  }
  static void runtime(const std::string& user, const std::string& password, const std::string& dir = "/srv/bk") {
    appdb::detail::set_runtime_settings({{"backup_dir", dir}, {"repo_user", user}, {"repo_password", password}});
  }
  std::shared_ptr<testing::FakeSmbWorld> world;
};

TEST_F(AccessChoice, WhichLoginReachesTheShare) {
  struct Case {
    std::string what;
    std::string settings_user, settings_password;
    std::optional<std::pair<std::string, std::string>> context;  // repo_prepare before the check
    OptText user, password;                                       // passed by the caller
    bool expected;
  };
  // The caller's login comes first, then the thread context, then the settings. An empty user name
  // still counts as given, so valid settings do not rescue it. A password alone is ignored
  // together with its value: settings-user with "pw-a" would be refused, so success there proves
  // that the settings' own pair was used. The blanks around " settings-pw " are trimmed.
  const std::vector<Case> cases = {
      {"caller's login", "", "", std::nullopt, "alice", "pw-a", true},
      {"caller's wrong password", "settings-user", "settings-pw", std::nullopt, "alice", "bad", false},
      {"caller's empty user name counts as given", "settings-user", "settings-pw", std::nullopt, "", "", false},
      {"thread context", "", "", std::pair{"alice", "pw-a"}, std::nullopt, std::nullopt, true},
      {"context wins over settings", "settings-user", "bad", std::pair{"alice", "pw-a"}, std::nullopt, std::nullopt,
       true},
      {"no context: settings", "settings-user", " settings-pw ", std::nullopt, std::nullopt, std::nullopt, true},
      {"password only: settings' login", "settings-user", "settings-pw", std::nullopt, std::nullopt, "pw-a", true},
      {"password only, no settings user", "", "", std::nullopt, std::nullopt, "pw-a", false},
      {"nothing anywhere", "", "", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Access state and context are cleared for each row; otherwise a login that worked in an
    // earlier row could make a later one succeed.
    detail::reset_repo_access_state();
    clear_repo_context();
    runtime(c.settings_user, c.settings_password);
    // The context is prepared for the share's root, while the check below asks for a folder inside
    // that share.
    if (c.context) repo_prepare("//nas/backups", c.context->first, c.context->second);
    EXPECT_EQ(ensure_repo_access("//nas/backups/sql", c.user, c.password), c.expected);
  }
}

TEST_F(AccessChoice, LocalPathsIgnoreCredentials) {
  runtime("", "");
  // A local path is accepted without looking whether it exists, and the login passed with it plays
  // no part. Only an empty or blank path is refused.
  EXPECT_TRUE(ensure_repo_access("/no/such/folder", "x", "y"));
  EXPECT_TRUE(ensure_repo_access(" /srv/x ", std::nullopt, std::nullopt));
  EXPECT_FALSE(ensure_repo_access("", "alice", "pw-a"));
  EXPECT_FALSE(ensure_repo_access("   "));
}

TEST_F(AccessChoice, DefaultDirectoryWithoutRepositories) {
  // No usable repository id (database unreachable): the runtime backup_dir,
  // reached with the runtime login through the thread context.
  runtime("settings-user", "settings-pw", "//nas/backups");
  auto ctx = repo_access_context();
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->stored_root, "//nas/backups");
  // The returned context carries no login of its own here; the one from the settings is found in
  // the thread's credentials, checked two lines below.
  EXPECT_EQ(ctx->username, std::nullopt);
  EXPECT_EQ(ctx->password, std::nullopt);
  EXPECT_EQ(get_thread_repo_creds(), (std::pair<std::string, std::string>{"settings-user", "settings-pw"}));

  runtime("", "", "/srv/local/backups");
  ctx = repo_access_context();
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->stored_root, "/srv/local/backups");

  // Neither a runtime backup_dir nor a login: BACKUP_DIR, and an SMB root
  // without any login cannot be used.
  appdb::detail::set_runtime_settings({{"backup_dir", ""}, {"repo_user", ""}});
  config::set("BACKUP_DIR", "//nas/backups/sql");
  // Choosing the root succeeds even without a login. It is the access step after it that fails and
  // returns nullopt.
  EXPECT_EQ(repo_begin().stored_root, "//nas/backups/sql");
  EXPECT_EQ(repo_access_context(), std::nullopt);
}

TEST_F(AccessChoice, CredentialsWithoutAnIdComeFromTheSettingsForSmbOnly) {
  runtime(" settings-user ", " settings-pw ");
  EXPECT_EQ(repo_credentials(RecordId(), std::string("//nas/backups")),
            (RepoCredentialSource{"//nas/backups", "settings-user", "settings-pw"}));
  EXPECT_EQ(repo_credentials(RecordId(), std::string("/srv/bk")), (RepoCredentialSource{"/srv/bk", {}, {}}));
  // A user name of blanks becomes absent, but the password beside it is still returned.
  runtime("  ", "pw");
  EXPECT_EQ(repo_credentials(RecordId(), std::string("//nas/backups")),
            (RepoCredentialSource{"//nas/backups", std::nullopt, "pw"}));
  // With an id, the row alone decides (here: no row), even for SMB roots.
  runtime("settings-user", "settings-pw");
  EXPECT_EQ(repo_credentials(5, std::string("//nas/backups")), (RepoCredentialSource{"//nas/backups", {}, {}}));
}

TEST_F(AccessChoice, ThreadScopeClearsTheContext) {
  {
    // The inner block exists for this object: leaving it ends the scope and must clear the login.
    // The check inside proves that there was something to clear.
    RepoThreadScope scope;
    repo_prepare("//nas/backups", "alice", "pw-a");
    EXPECT_EQ(get_thread_repo_creds().first, "alice");
  }
  // A thread without credentials reads as two empty strings.
  EXPECT_EQ(get_thread_repo_creds(), (std::pair<std::string, std::string>{"", ""}));
}

}  // namespace
}  // namespace quorvane::repo
