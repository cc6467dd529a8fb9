// Server and repository lookups, the active repository, the access set-up,
// server folders, S3 keys and repository usage against the test
// PostgreSQL server (one application database per test) and, for the
// usage of a share, the test Samba server.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "appdb/settings.hpp"
#include "core/errors.hpp"
#include "core/fernet.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "integration/appdb/appdb_pg_support.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "repo/s3_name_claim.hpp"
#include "repo/repo_usage.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_folders.hpp"
#include "repo/server_records.hpp"
#include "repo/smb_client.hpp"

namespace quorvane::repo {
namespace {

namespace fs = std::filesystem;
using appdb::PgParam;

// An unset variable reads as "", so callers test with empty(); building a std::string straight
// from the null that getenv returns would be undefined behaviour.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Each test gets its own rows, written through conn_, while the functions under test find the
// database by themselves. When the base set-up leaves dbname_ empty, SetUp stops early and conn_
// stays empty, so TearDown has to cope with both states.
class RecordsPg : public qv_test::AppdbPgTest {
 protected:
  void SetUp() override {
    AppdbPgTest::SetUp();
    if (dbname_.empty()) return;
    // A fresh key for each test. It has to be in place before the first secret() call, because
    // passwords encrypted under another key cannot be read back, as server 7 in the credentials
    // test shows.
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    create_current_schema();
    conn_.emplace(db());
    clear_repo_context();
    detail::reset_repo_access_state();
    detail::reset_repo_usage_cache();
  }
  void TearDown() override {
    if (!dbname_.empty()) {
      // A background refresh may outlive the test body. It has to end before the cache, the limits
      // and the size probe are put back, or it would write into the next test's state.
      detail::wait_for_repo_usage_refresh(std::chrono::minutes(2));
      detail::reset_repo_usage_cache();
      // nullopt brings back the default limits, and the nullptr below removes a probe that a test
      // installed.
      detail::set_walk_timeouts(std::nullopt, std::nullopt);
      detail::set_walk_size_probe(nullptr);
    }
    clear_repo_context();
    detail::reset_repo_access_state();
    // Closed before the base class tears down its part, so that the fixture holds no open session
    // by then.
    conn_.reset();
    AppdbPgTest::TearDown();
  }
  // Encrypts under the key set in SetUp and passes the token as bytes, the same form in which the
  // tests also store deliberately unreadable passwords.
  static PgParam secret(const std::string& text) { return PgParam::bytes(appdb::encrypt_value(text)); }
  // A std::nullopt argument is stored as NULL, which the lookups treat differently from "" in some
  // columns and alike in others. The id is given explicitly so that expectations can name it.
  void server(int id, PgParam name, PgParam engine, PgParam host, PgParam port, PgParam user, PgParam password,
              PgParam instance = std::nullopt) {
    conn_->exec(
        "INSERT INTO db_servers (id, name, engine, host, port, username, password, instance) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        {id, name, engine, host, port, user, password, instance});
  }
  // The defaults describe a plain folder: no login, storage type "filesystem" and a NULL
  // configuration.
  void repository(int id, PgParam name, PgParam path, PgParam user = std::nullopt, PgParam password = std::nullopt,
                  PgParam type = "filesystem", PgParam config = std::nullopt) {
    conn_->exec(
        "INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {id, name, path, user, password, type, config});
  }
  // Optional because it can be opened only after SetUp has created the schema.
  std::optional<appdb::PgConnection> conn_;
};

// ---- Server records ----

TEST_F(RecordsPg, ServerCredentialsTable) {
  // Blanks around a server password are part of it and survive, while those around the instance
  // are trimmed: " inst " becomes "inst".
  server(1, "Main", "postgres", "db.local", 5433, "admin", secret(" p w "), " inst ");
  // The engine is trimmed and lowercased, the host is left as stored. The NULL port and user
  // become 5432 and "postgres" even though the engine is mssql.
  server(2, " Spaced ", " MSSQL ", "  host with blanks  ", std::nullopt, std::nullopt, secret("x"));
  // Port 0 and an empty user fall back just as NULL does.
  server(3, std::nullopt, std::nullopt, std::nullopt, 0, "", secret("y"));
  server(4, "", "", "h", 1, "u", secret("z"));
  server(5, "Plain", "mysql", "h", 3306, "u", PgParam::bytes("not a token"));
  server(6, "Nopass", "postgres", "h", 1, "u", std::nullopt);
  // A well-formed Fernet token, but made with a different key, so its signature check fails. Row 5
  // covers bytes that are no token at all, row 6 a NULL password.
  server(7, "Oldkey", "postgres", "h", 1, "u",
         PgParam::bytes(core::Fernet(core::Fernet::generate_key()).encrypt("secret")));
  // Only blanks is not the same as empty. In row 4 the "" name and engine are replaced by "Serwer
  // 4" and "postgres"; here the fallback is not taken and trimming leaves "" for both.
  server(8, "   ", "   ", "h", 1, "u", secret(""));

  // A name without credentials marks a row whose password cannot be read; nullopt in all three
  // optionals marks an id without a row.
  struct Case {
    RecordId id;
    std::optional<db_engines::ServerCredentials> creds;
    std::optional<std::string> name;
    std::optional<std::string> engine;
  };
  // The port is text in the credentials although the column is filled with a number, hence "5433"
  // for 5433.
  auto rec = [](std::string engine, std::string host, std::string port, std::string user, std::string password,
                std::string instance) {
    db_engines::ServerCredentials c;
    c.engine = std::move(engine);
    c.host = std::move(host);
    c.port = std::move(port);
    c.username = std::move(user);
    c.password = std::move(password);
    c.instance = std::move(instance);
    return c;
  };
  const std::vector<Case> cases = {
      {1, rec("postgres", "db.local", "5433", "admin", " p w ", "inst"), "Main", "postgres"},
      {" 2 ", rec("mssql", "  host with blanks  ", "5432", "postgres", "x", ""), "Spaced", "mssql"},
      {3, rec("postgres", "", "5432", "postgres", "y", ""), "Serwer 3", "postgres"},
      {4, rec("postgres", "h", "1", "u", "z", ""), "Serwer 4", "postgres"},
      {5, std::nullopt, "Plain", "mysql"},
      {6, std::nullopt, "Nopass", "postgres"},
      {7, std::nullopt, "Oldkey", "postgres"},
      {8, rec("", "h", "1", "u", "", ""), "", ""},
      {99, std::nullopt, std::nullopt, std::nullopt},
  };
  // Two missing values count as equal, and one missing value differs from any present one;
  // otherwise all six fields must match.
  auto same = [](const std::optional<db_engines::ServerCredentials>& a,
                 const std::optional<db_engines::ServerCredentials>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->engine == b->engine && a->host == b->host && a->port == b->port && a->username == b->username &&
           a->password == b->password && a->instance == b->instance;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.display());
    // A new capture for each id, so that the line count below belongs to this id alone.
    core::LogCapture logs;
    EXPECT_TRUE(same(get_server_credentials(c.id), c.creds));
    EXPECT_EQ(get_server_name(c.id), c.name);
    EXPECT_EQ(get_server_engine(c.id), c.engine);
    // Only an undecryptable password writes a line; a missing row writes none.
    const bool bad_password = c.name && !c.creds;
    // Three lookups run for the id but one line is expected, so reading the name and the engine of
    // a row with a bad password must stay silent.
    EXPECT_EQ(logs.lines().size(), bad_password ? 1u : 0u);
    if (bad_password) {
      EXPECT_TRUE(logs.contains("get_server_credentials(" + c.id.display() + "): "));
    }
  }
}

// ---- Repository records ----

TEST_F(RecordsPg, RepositoryLookupsTable) {
  // Unlike a server password, a repository password is trimmed: "  pw  " is read as "pw". Path,
  // user and type are trimmed too, and " S3 " is lowercased to "s3".
  repository(7, "Seven", " /srv/seven ", " bob ", secret("  pw  "), " S3 ", "{}");
  // Without a name the path stands in for it, and a NULL type counts as "filesystem".
  repository(1, std::nullopt, "/srv/one", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // With name and path both empty the name becomes "Repo 3". The bucket loses its blanks and the
  // prefix its outer slashes, so "/p/q/" is read as "p/q".
  repository(3, "", "", "carol", PgParam::bytes("plain text"), "", R"({"bucket": "  b  ", "prefix": "/p/q/"})");
  // A row with a NULL path gives "", whereas id 42, which has no row, gives nullopt. Callers can
  // tell the two apart.
  repository(4, "  Four  ", std::nullopt, "", PgParam::bytes(""), "filesystem", "not json");

  struct Case {
    RecordId id;
    std::optional<std::string> path, name;
    RepositoryCredentials creds;
    std::string type;
    std::optional<S3Config> s3;
  };
  // An empty JSON object yields a default configuration, while NULL or text that is no JSON yields
  // nullopt.
  S3Config defaults;
  S3Config bucket_only;
  bucket_only.bucket = "b";
  bucket_only.prefix = "p/q";
  const std::vector<Case> cases = {
      {" 7 ", "/srv/seven", "Seven", {"bob", "pw"}, "s3", defaults},
      {1, "/srv/one", "/srv/one", {"", ""}, "filesystem", std::nullopt},
      {3, "", "Repo 3", {"carol", ""}, "filesystem", bucket_only},
      {4, "", "Four", {"", ""}, "filesystem", std::nullopt},
      {42, std::nullopt, std::nullopt, {}, "filesystem", std::nullopt},
  };
  core::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.display());
    EXPECT_EQ(get_repository_path(c.id), c.path);
    EXPECT_EQ(get_repository_name(c.id), c.name);
    EXPECT_EQ(get_repository_credentials(c.id), c.creds);
    EXPECT_EQ(get_repository_storage_type(c.id), c.type);
    EXPECT_EQ(get_repository_s3_config(c.id), c.s3);
  }
  // The unreadable password of row 3 and the broken JSON of row 4 give fallbacks without a log
  // line, in contrast to the server credentials.
  EXPECT_TRUE(logs.lines().empty());
  // Ids come back in ascending order although the rows were inserted as 7, 1, 3, 4.
  EXPECT_EQ(list_repository_ids(), (std::vector<std::int64_t>{1, 3, 4, 7}));
  EXPECT_EQ(repository_ids_in_db(), (std::set<std::int64_t>{1, 3, 4, 7}));
}

// ---- Active repository ----

TEST_F(RecordsPg, ActiveRepositoryChoice) {
  EXPECT_EQ(effective_repository_id(RecordId()), std::nullopt);  // empty table, no setting
  repository(3, "local", "/srv/three");
  repository(9, "local too", "/srv/nine");
  // With local paths only, the lowest id wins.
  EXPECT_EQ(effective_repository_id(RecordId()), 3);
  repository(12, "mixed case", "   SmB://nas/share");
  // A network path goes before any local one, so 12 beats 3. The scheme is recognised after
  // leading blanks and in any letter case.
  EXPECT_EQ(default_repository_id_fallback(), 12);
  repository(5, "unc", "\\\\nas\\share");
  repository(6, "slashes", "//nas/share");
  EXPECT_EQ(effective_repository_id("letters"), 5);

  appdb::set_setting("app", "active_repository_id", "letters");
  // Drops any cached value, so the next lookup sees the setting just written.
  appdb::invalidate_setting_cache();
  // Id 0 means no choice, and a setting that is no number is passed over as well, which leads back
  // to the fallback 5.
  EXPECT_EQ(effective_repository_id(0), 5);
  appdb::set_setting("app", "active_repository_id", " 44 ");
  appdb::invalidate_setting_cache();
  EXPECT_EQ(effective_repository_id(""), 44);  // taken even without a row
  // A usable id from the caller wins over the setting, which still says 44 here.
  EXPECT_EQ(effective_repository_id(9), 9);
}

// ---- Access set-up ----

TEST_F(RecordsPg, AccessContextOfLocalRepositories) {
  // Neither the folder nor its parent is created by the test: a local repository gets its context
  // without the path having to exist beforehand.
  const std::string missing = (data_dir_ / "not" / "made").string();
  repository(2, "local", missing, "someone", secret("pw"));
  // The runtime values differ from the row's, so a fallback to them would show in the comparisons
  // below.
  appdb::detail::set_runtime_settings({{"backup_dir", "/srv/default"}, {"repo_user", ""}, {"repo_password", ""}});
  auto ctx = repo_access_context(2);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(*ctx, (RepoAccessContext{missing, "someone", "pw"}));
  // Building the context also leaves the login with the calling thread, where later file access
  // can pick it up without being passed it.
  EXPECT_EQ(get_thread_repo_creds(), (std::pair<std::string, std::string>{"someone", "pw"}));
  EXPECT_EQ(get_repository_fs_path(2), detail::normalize_local_path(missing));
  EXPECT_EQ(reload_repo_credentials(" 2 "), (RepositoryCredentials{"someone", "pw"}));

  // An active repository whose row is gone is an error, never the runtime
  // backup_dir.
  appdb::set_setting("app", "active_repository_id", "77");
  // Repository 77 has no row, so the call without an id below resolves to a stale choice.
  appdb::invalidate_setting_cache();
  try {
    (void)repo_access_context();
    ADD_FAILURE() << "a stale active repository was served";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("The active repository 77 no longer exists"), std::string::npos) << e.what();
  }
  // An id without a row never takes the runtime login, even for SMB roots.
  EXPECT_EQ(repo_credentials(77, std::string("//nas/share")), (RepoCredentialSource{"//nas/share", {}, {}}));
}

// ---- Server folders and S3 keys ----

TEST_F(RecordsPg, WritingFormsAndS3Keys) {
  server(7, "Prod", "postgres", "h", 1, "u", secret("p"));
  // Letters outside ASCII stay, " (" turns into a single underscore and the closing bracket leaves
  // none at the end: "Serwer_główny_PL".
  server(8, "Serwer główny (PL)", "postgres", "h", 1, "u", secret("p"));
  server(9, std::nullopt, "postgres", "h", 1, "u", secret("p"));
  // A blank name trims to nothing, so only "server_10" remains, the same form as for id 12, which
  // has no row. The NULL name of server 9 becomes "Serwer 9" first and so does appear in its
  // folder name.
  server(10, "   ", "postgres", "h", 1, "u", secret("p"));
  server(11, "  Prod DB 1 ", "postgres", "h", 1, "u", secret("p"));
  repository(1, "s3", "s3://bucket/team/db", "ak", secret("sk"), "s3", R"({"bucket": "bucket", "prefix": "/team/db/"})");
  repository(2, "s3 no prefix", "s3://bucket", "ak", secret("sk"), "s3", R"({"bucket": "bucket"})");

  struct Case {
    RecordId id;
    std::string folder;
  };
  for (const Case& c : std::vector<Case>{{7, "server_7_Prod"},
                                         {8, "server_8_Serwer_główny_PL"},
                                         {9, "server_9_Serwer_9"},
                                         {10, "server_10"},
                                         {" 11 ", "server_11_Prod_DB_1"},
                                         {12, "server_12"}}) {
    SCOPED_TRACE(c.id.display());
    // With true as the last argument the name is the one for writing: it follows from the id and
    // the current name, whatever folders lie under the root.
    EXPECT_EQ(get_server_folder_name(c.id, "/ignored", true), c.folder);
  }

  struct KeyCase {
    RecordId repository, server;
    std::string key;
  };
  // The key is prefix, server folder, database and file, joined by slashes. An empty or zero
  // server id leaves out the folder, and a repository that has no prefix, no row or no numeric id
  // leaves out the prefix.
  for (const KeyCase& c : std::vector<KeyCase>{{1, 7, "team/db/server_7_Prod/shop/shop_1.ozk"},
                                               {1, RecordId(), "team/db/shop/shop_1.ozk"},
                                               {1, 0, "team/db/shop/shop_1.ozk"},
                                               {2, 7, "server_7_Prod/shop/shop_1.ozk"},
                                               {99, 7, "server_7_Prod/shop/shop_1.ozk"},
                                               {"x", 12, "server_12/shop/shop_1.ozk"}}) {
    SCOPED_TRACE(c.repository.display() + " " + c.server.display());
    EXPECT_EQ(s3_backup_key(c.repository, "shop", "shop_1.ozk", c.server), c.key);
  }
  // A server id that is no number is refused, although the repository id "x" above was merely
  // treated as having no prefix.
  EXPECT_THROW(s3_backup_key(1, "shop", "f.ozk", "seven"), core::InvalidValueError);

  // A rename: writers follow the new name, readers still find the old folder.
  const fs::path root = data_dir_ / "repo";
  fs::create_directories(root / "server_7_Prod");
  conn_->exec("UPDATE db_servers SET name='New' WHERE id=7");
  EXPECT_EQ(get_server_folder_name(7, root.string(), true), "server_7_New");
  // For reading, the folder is found by its "server_7_" beginning, since server_7_New does not
  // exist yet.
  EXPECT_EQ(get_server_folder_name(7, root.string()), "server_7_Prod");
  // Once the new name's folder holds backups too, each backup is read from
  // the folder that holds it, the new name's first.
  const auto write_file = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before any lookup.
    std::ofstream(p, std::ios::binary) << "x";
  };
  write_file(root / "server_7_Prod" / "shop" / "shop_old.ozk");
  write_file(root / "server_7_New" / "shop" / "shop_new.ozk");
  // The id 70 also begins with 7, so a match on "server_7" without the following underscore would
  // wrongly list this folder.
  fs::create_directories(root / "server_70_Other" / "shop");
  EXPECT_EQ(server_folder_names(7, root.string()), (std::vector<std::string>{"server_7_New", "server_7_Prod"}));
  EXPECT_EQ(get_server_folder_name(7, root.string()), "server_7_New");
  EXPECT_EQ(server_folder_holding(7, root.string(), "shop", "shop_old.ozk"), "server_7_Prod");
  EXPECT_EQ(server_folder_holding(7, root.string(), "shop", "shop_new.ozk"), "server_7_New");
  // A backup found in neither folder is assigned to the current name's folder, the first in the
  // list.
  EXPECT_EQ(server_folder_holding(7, root.string(), "shop", "missing.ozk"), "server_7_New");
  // Without a server id there is no folder to name, even though the file exists under the root.
  EXPECT_EQ(server_folder_holding(RecordId(), root.string(), "shop", "shop_old.ozk"), std::nullopt);
}

// ---- Usage ----

void write_bytes(const fs::path& p, std::size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

// The sizes use different decimal digits, so a wrong sum shows which file was counted or missed:
// 100 + 2000 + 400000 = 402100 leaves out the 30000 bytes of c.txt, counts subfolders and takes
// .SQL in capitals.
TEST_F(RecordsPg, UsageOfLocalRepositories) {
  const fs::path tree = data_dir_ / "tree";
  write_bytes(tree / "a.SQL", 100);
  write_bytes(tree / "sub" / "b.tar.gz", 2000);
  write_bytes(tree / "sub" / "deeper" / "c.txt", 30000);
  write_bytes(tree / "d.ozk", 400000);
  repository(5, "tree", "  " + tree.string() + "//  ");
  repository(2, std::nullopt, std::nullopt);
  repository(3, "  blank  ", "   ");
  repository(4, std::nullopt, (data_dir_ / "missing").string());
  repository(1, "cloud", "s3://bucket/x", "ak", secret("sk"), "s3", R"({"bucket": "bucket"})");

  // With false the folder walk is skipped and used_by_backups stays 0, but the disk totals are
  // still filled in.
  const RepoUsageList quick = compute_repo_usage(false);
  const RepoUsageList full = compute_repo_usage(true);
  ASSERT_EQ(full.size(), 5u);
  // The database's row order, not sorted.
  EXPECT_EQ(full[0].id, 5);
  EXPECT_EQ(full[0].name, "tree");
  // Outer blanks go, trailing slashes stay as they were stored.
  EXPECT_EQ(full[0].path, tree.string() + "//");
  EXPECT_EQ(full[0].used_by_backups, 402100);
  EXPECT_GT(full[0].total, 0);
  EXPECT_EQ(quick[0].used_by_backups, 0);
  EXPECT_GT(quick[0].total, 0);
  EXPECT_EQ(full[1], (RepoUsageEntry{2, "", "", 0, 0, 0, 0}));
  // The usage list keeps the name's blanks, whereas get_repository_name trims them.
  EXPECT_EQ(full[2], (RepoUsageEntry{3, "  blank  ", "", 0, 0, 0, 0}));
  // A NULL name is replaced by the path, and a folder that does not exist gives zeros instead of
  // an error.
  EXPECT_EQ(full[3], (RepoUsageEntry{4, (data_dir_ / "missing").string(), (data_dir_ / "missing").string(), 0, 0, 0,
                                     0}));
  EXPECT_EQ(full[4], (RepoUsageEntry{1, "cloud", "s3://bucket/x", 0, 0, 0, 0}));
}

// A size query that blocks until released, so a walk outlasts its limit.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  // The condition the probes wait for. Like calls, it is changed under the mutex, so that a
  // wake-up cannot slip between a probe's check and its wait.
  bool open = false;
  int calls = 0;
};
// Global because the probes receive only a path and a login. Its values outlast a test, so each
// test that uses the gate resets them first.
Gate g_gate;

std::uint64_t blocking_size(const std::string& path, const OptText&, const OptText&) {
  std::unique_lock lock(g_gate.mutex);
  // The first query passes and each later one waits, so the walk has counted exactly one file when
  // its limit runs out.
  if (++g_gate.calls > 1) g_gate.cv.wait(lock, [] { return g_gate.open; });
  return fs::file_size(path);
}

std::uint64_t failing_size(const std::string&, const OptText&, const OptText&) {
  // A logic_error, not a file system error, to show that the walk handles failures of an
  // unexpected kind too.
  throw std::logic_error("walker broke");
}

TEST_F(RecordsPg, WalkLimitAndWalkerFailures) {
  const fs::path tree = data_dir_ / "tree";
  write_bytes(tree / "a.bak", 10);
  write_bytes(tree / "b.bak", 20);
  write_bytes(tree / "c.bak", 30);
  repository(1, "slow", tree.string());

  {
    // A walk that outlasts the limit: the bytes counted so far, one warning.
    {
      std::lock_guard lock(g_gate.mutex);
      g_gate.open = false;
      g_gate.calls = 0;
    }
    // Only the first limit is shortened; nullopt leaves the second at its default.
    detail::set_walk_timeouts(std::chrono::milliseconds(200), std::nullopt);
    detail::set_walk_size_probe(&blocking_size);
    core::LogCapture logs;
    const RepoUsageList list = compute_repo_usage(true);
    ASSERT_EQ(list.size(), 1u);
    // The order of directory entries is unspecified, so any one of the three sizes may have been
    // counted. A sum of two would mean that a blocked query had returned.
    EXPECT_TRUE(list[0].used_by_backups == 10 || list[0].used_by_backups == 20 || list[0].used_by_backups == 30)
        << list[0].used_by_backups;
    EXPECT_TRUE(logs.contains("Repo 'slow' (" + tree.string() +
                              "): skan zajętości przerwany po 0.2s (zwiększ timeout lub sprawdź dostęp SMB)"));
    {
      std::lock_guard lock(g_gate.mutex);
      // The walk given up on is still parked in the probe. Without this release it would wait
      // forever.
      g_gate.open = true;
    }
    g_gate.cv.notify_all();
  }
  {
    // A walker that fails with any error ends its scan at once: with the
    // default limit the computation would otherwise wait a minute.
    detail::set_walk_timeouts(std::nullopt, std::nullopt);
    detail::set_walk_size_probe(&failing_size);
    core::LogCapture logs;
    const RepoUsageList list = compute_repo_usage(true);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].used_by_backups, 0);
    EXPECT_TRUE(logs.contains("_compute_repo_usage walk '" + tree.string() + "': walker broke"));
    // Without the time-out line the scan must have ended through the error, not through the limit.
    EXPECT_FALSE(logs.contains("skan zajętości przerwany"));
  }
}

TEST_F(RecordsPg, UsageCacheLifecycle) {
  const fs::path one = data_dir_ / "one";
  const fs::path two = data_dir_ / "two";
  write_bytes(one / "x.sql", 111);
  write_bytes(two / "y.gz", 222);
  repository(1, "one", one.string());
  repository(2, "two", two.string());

  // First read: the quick list, then the full one from the background.
  auto first = get_repo_usage();
  ASSERT_EQ(first->size(), 2u);
  // Both are 0 because the quick list does no walk. The background result goes into a new list, so
  // it cannot change this one.
  EXPECT_EQ((*first)[0].used_by_backups + (*first)[1].used_by_backups, 0);
  // Without the wait the next read could still return the quick list.
  ASSERT_TRUE(detail::wait_for_repo_usage_refresh(std::chrono::minutes(2)));
  auto full = get_repo_usage();
  ASSERT_EQ(full->size(), 2u);
  std::int64_t total = 0;
  for (const auto& e : *full) total += e.used_by_backups;
  // 111 from the first folder plus 222 from the second.
  EXPECT_EQ(total, 333);
  EXPECT_EQ(first->size(), 2u);  // a snapshot handed out earlier is never changed

  // A repository deleted in the table drops out at once.
  conn_->exec("DELETE FROM repositories WHERE id=2");
  auto shorter = get_repo_usage();
  ASSERT_EQ(shorter->size(), 1u);
  EXPECT_EQ((*shorter)[0].id, 1);
  // No worker should still be reading the table when the next DELETE empties it.
  ASSERT_TRUE(detail::wait_for_repo_usage_refresh(std::chrono::minutes(2)));

  // An empty table leaves the cached list as it is.
  conn_->exec("DELETE FROM repositories");
  EXPECT_EQ(get_repo_usage()->size(), 1u);
  // The read of the empty table did not start a refresh that would replace the kept list.
  EXPECT_FALSE(detail::repo_usage_refresh_running());

  // Invalidation without a refresh: the next read computes afresh.
  repository(3, "three", one.string());
  invalidate_repo_usage_cache(false);
  // A null pointer means nothing is cached, which differs from a cached empty list.
  EXPECT_EQ(detail::cached_repo_usage(), nullptr);
  EXPECT_FALSE(detail::repo_usage_refresh_running());
  auto fresh = get_repo_usage();
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ((*fresh)[0].id, 3);
  ASSERT_TRUE(detail::wait_for_repo_usage_refresh(std::chrono::minutes(2)));
}

// Holds every size query until released, and counts them.
std::uint64_t held_size(const std::string& path, const OptText&, const OptText&) {
  std::unique_lock lock(g_gate.mutex);
  ++g_gate.calls;
  // One condition variable serves both directions: here it tells the test that the worker has
  // arrived, later the test uses it to open the gate.
  g_gate.cv.notify_all();
  // Waiting gives up the mutex, which lets the test read calls and set open meanwhile.
  g_gate.cv.wait(lock, [] { return g_gate.open; });
  return fs::file_size(path);
}

TEST_F(RecordsPg, OneRefreshWorkerAtATime) {
  write_bytes(data_dir_ / "one" / "x.sql", 5);
  repository(1, "one", (data_dir_ / "one").string());
  {
    std::lock_guard lock(g_gate.mutex);
    g_gate.open = false;
    g_gate.calls = 0;
  }
  detail::set_walk_size_probe(&held_size);
  const core::LogLevel saved_level = core::log_level();
  // The start line counted below has to get through the log level; the former level is put back
  // once the worker is done.
  core::set_log_level(core::LogLevel::info);
  core::LogCapture logs;
  refresh_repo_usage_async();
  {
    // The worker is inside its walk.
    std::unique_lock lock(g_gate.mutex);
    // If the worker came first, the condition already holds and the wait returns at once, so no
    // wake-up can be missed.
    g_gate.cv.wait(lock, [] { return g_gate.calls == 1; });
  }
  EXPECT_TRUE(detail::repo_usage_refresh_running());
  // The worker is held at the gate, so this request surely meets a running refresh and is dropped.
  refresh_repo_usage_async();
  invalidate_repo_usage_cache(true);  // not queued behind the running worker
  // The cache is emptied at once, without waiting for the worker.
  EXPECT_EQ(detail::cached_repo_usage(), nullptr);
  {
    std::lock_guard lock(g_gate.mutex);
    g_gate.open = true;
  }
  g_gate.cv.notify_all();
  ASSERT_TRUE(detail::wait_for_repo_usage_refresh(std::chrono::minutes(2)));
  core::set_log_level(saved_level);
  std::size_t started = 0;
  for (const auto& line : logs.lines()) started += line.message.find("⏳ Przeliczanie") != std::string::npos;
  EXPECT_EQ(started, 1u);
  // One file and one walk make one query; a second worker would have brought the count to 2.
  EXPECT_EQ(g_gate.calls, 1);
  // The running worker's list became the cache.
  ASSERT_NE(detail::cached_repo_usage(), nullptr);
  ASSERT_EQ(detail::cached_repo_usage()->size(), 1u);
  EXPECT_EQ((*detail::cached_repo_usage())[0].used_by_backups, 5);
  EXPECT_TRUE(logs.contains("✅ Zajętość repozytoriów zaktualizowana dla 1 repozytoriów."));
}

TEST_F(RecordsPg, UnreachableDatabaseGivesAnEmptyList) {
  point_at_closed_port();
  core::LogCapture logs;
  // A failed query is logged and gives an empty list; no exception reaches the caller.
  EXPECT_TRUE(compute_repo_usage(true).empty());
  EXPECT_TRUE(logs.contains("_compute_repo_usage: błąd pobierania repozytoriów: "));
  EXPECT_TRUE(get_repo_usage()->empty());
  ASSERT_TRUE(detail::wait_for_repo_usage_refresh(std::chrono::minutes(2)));
  // The failed refresh still stores its empty list, so the cache is filled, not null.
  EXPECT_NE(detail::cached_repo_usage(), nullptr);
  EXPECT_TRUE(detail::cached_repo_usage()->empty());
}

TEST_F(RecordsPg, OlderTableWithoutLoginColumns) {
  conn_->exec("ALTER TABLE repositories DROP COLUMN username, DROP COLUMN password");
  const fs::path tree = data_dir_ / "old";
  write_bytes(tree / "x.7z", 77);
  // Written out by hand because repository() names the two dropped columns and its INSERT would
  // fail.
  conn_->exec("INSERT INTO repositories (id, name, path) VALUES (1, 'old', $1)", {tree.string()});
  const RepoUsageList list = compute_repo_usage(true);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].used_by_backups, 77);
}

// ---- A Samba share ----

TEST_F(RecordsPg, S3NameClaimsExcludeEachOtherUntilReleased) {
  if (dbname_.empty()) GTEST_SKIP();
  S3Config cfg;
  cfg.endpoint = "http://127.0.0.1:9";
  cfg.bucket = "backups";
  // The returned object is the claim: the key stays taken until it is released or destroyed, and
  // nullopt means that somebody else holds it.
  auto first = S3NameClaim::try_claim(cfg, "server_1/db/db.ozk");
  ASSERT_TRUE(first.has_value());
  // Another upload (its own connection) cannot take the same key ...
  EXPECT_FALSE(S3NameClaim::try_claim(cfg, "server_1/db/db.ozk").has_value());
  // ... but takes the next name, or the same key in another bucket.
  auto second = S3NameClaim::try_claim(cfg, "server_1/db/db_2.ozk");
  EXPECT_TRUE(second.has_value());
  S3Config other = cfg;
  other.bucket = "archive";
  // This claim is a temporary and ends with the statement.
  EXPECT_TRUE(S3NameClaim::try_claim(other, "server_1/db/db.ozk").has_value());
  // A claim given up, or gone with its object, frees the key.
  first->release();
  auto again = S3NameClaim::try_claim(cfg, "server_1/db/db.ozk");
  ASSERT_TRUE(again.has_value());
  again.reset();
  EXPECT_TRUE(S3NameClaim::try_claim(cfg, "server_1/db/db.ozk").has_value());
}

// Files are written through the share's local directory and read back over SMB, so the test needs
// both the host and that directory, and is skipped without either.
TEST_F(RecordsPg, UsageAndFoldersOfASambaShare) {
  const std::string host = env("QUORV_TEST_SMB_HOST");
  const std::string share = env("QUORV_TEST_SMB_SHARE");
  const std::string user = env("QUORV_TEST_SMB_USER");
  const std::string password = env("QUORV_TEST_SMB_PASSWORD");
  const std::string share_dir = env("QUORV_TEST_SMB_SHARE_DIR");
  if (host.empty() || share_dir.empty()) GTEST_SKIP() << "QUORV_TEST_SMB_* not set";
  set_smb_connector(make_libsmbclient_connector(std::atoi(env("QUORV_TEST_SMB_PORT").c_str())));
  // The database name keeps the folders of different tests apart on the one share.
  const std::string folder = "qv-records-" + dbname_;
  const fs::path on_share = fs::path(share_dir) / folder;
  // Counted are 1234 + 66 = 1300 bytes; notes.txt is no backup and must not add its 99999.
  write_bytes(on_share / "server_7_Old" / "shop" / "shop_1.ozk", 1234);
  write_bytes(on_share / "server_7_Old" / "shop" / "notes.txt", 99999);
  write_bytes(on_share / "top.sql.gz", 66);
  std::error_code ec;
  // The Samba server may open the files as another user than the one running the test. The
  // iterator does not visit on_share itself, hence the separate call after the loop.
  for (const auto& p : fs::recursive_directory_iterator(on_share)) fs::permissions(p.path(), fs::perms::all, ec);
  fs::permissions(on_share, fs::perms::all, ec);
  const std::string root = "//" + host + "/" + share + "/" + folder;
  repository(1, "nas", root, user, secret(password));
  // Same host, share and user as the first row: the session opened with the right password must
  // not be reused for this one.
  repository(2, "nas, wrong password", "//" + host + "/" + share + "/" + folder + "/server_7_Old", user,
             secret(password + "-wrong"));

  const RepoUsageList list = compute_repo_usage(true);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].used_by_backups, 1300);
  EXPECT_GT(list[0].total, 0);
  EXPECT_EQ(list[0].total, list[0].used + list[0].free);
  EXPECT_EQ(list[1], (RepoUsageEntry{2, "nas, wrong password", list[1].path, 0, 0, 0, 0}));

  auto ctx = repo_access_context(1);
  ASSERT_TRUE(ctx.has_value());
  // Server 7 has no row in this test, so the name "Old" can only come from the folder found on the
  // share. Server 8 has no folder either and gets the bare "server_8".
  EXPECT_EQ(get_server_folder_name(7, ctx->stored_root, false, ctx->username, ctx->password), "server_7_Old");
  EXPECT_EQ(get_server_folder_name(8, ctx->stored_root, false, ctx->username, ctx->password), "server_8");
  // A refused login gives nullopt.
  EXPECT_EQ(repo_access_context(2), std::nullopt);

  clear_repo_context();
  detail::reset_repo_access_state();
  set_smb_connector(nullptr);
  // The error code keeps a failed clean-up from throwing.
  fs::remove_all(on_share, ec);
}

}  // namespace
}  // namespace quorvane::repo
