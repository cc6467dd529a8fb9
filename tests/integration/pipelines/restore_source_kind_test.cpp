// A restore reads its backup only from a regular file: a fifo or a folder at
// a backup's name is refused before it is opened, on the test PostgreSQL,
// over an existing database and into a new one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "appdb/runtime_settings.hpp"
#include "archive/ozk_archive.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "integration/test_servers.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/history_log.hpp"
#include "jobs/target_claim.hpp"
#include "jobs/task_status.hpp"
#include "link_swap.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/restore.hpp"

namespace quorvane::pipelines {
namespace {

namespace fs = std::filesystem;

// An unset variable reads as an empty string, since building a std::string from a null pointer is
// undefined. Callers therefore test with empty() and can't tell unset from empty.
std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

// The process id keeps test processes running side by side apart, and the random number does so
// for calls within one process: "qv_kind_" may become "qv_kind_4321_777". Only digits and
// underscores are added, so a lower-case prefix gives a database name that CREATE DATABASE takes
// unquoted.
std::string unique(const std::string& prefix) {
  std::random_device rd;
  return prefix + std::to_string(::getpid()) + "_" + std::to_string(rd() % 100000);
}

std::string psql_path() {
  for (const char* p : {"/usr/lib/postgresql/15/bin/psql", "/usr/bin/psql"})
    if (fs::exists(p)) return p;
  return "psql";
}

db_engines::ServerCredentials test_server() {
  return test_support::test_server_credentials("postgres", "QUORV_TEST_PG");
}

// Should a run wait on what it opened, the stop is asked and the fifo is
// given a writer, so that the test ends (and fails) instead of waiting.
class HangGuard {
 public:
  // The wait ends as soon as done_ is set, even if that happened before the thread got here, so a
  // run that returns in time costs no delay. Only after 30 seconds does the rescue below start.
  explicit HangGuard(fs::path fifo)
      : thread_([this, fifo = std::move(fifo)] {
          std::unique_lock lock(mutex_);
          if (cv_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; })) return;
          // The stop is asked before the fifo is touched, so a reader woken by the open finds the
          // request already in place.
          jobs::task_status().set("cancel_requested", true);
          // Without O_NONBLOCK this open would itself wait for a reader, and the join in the
          // destructor would never return. With no reader, or on a folder, it fails at once and
          // there is nothing to close.
          const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) ::close(fd);
        }) {}
  // done_ is set under the mutex so that the wake-up can't fall between the thread's check and its
  // sleep. The join must come before the members go, as the thread uses them.
  ~HangGuard() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last on purpose: members are initialised in this order, and the thread uses the
  // mutex, the condition variable and done_ as soon as it starts.
  std::thread thread_;
};

class RestoreSourceKindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves root empty, which is how TearDown knows that nothing was set up.
    if (env("QUORV_TEST_PG_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    root = fs::temp_directory_path() / unique("qv-restore-kind-");
    fs::create_directories(root / "repo");
    fs::create_directories(root / "tmp");
    ::setenv("QUORV_TEMP_DIR", (root / "tmp").c_str(), 1);
    appdb::detail::set_runtime_settings({{"db_host", env("QUORV_TEST_PG_HOST")},
                                         {"db_port", env("QUORV_TEST_PG_PORT")},
                                         {"db_user", env("QUORV_TEST_PG_USER")},
                                         {"db_password", env("QUORV_TEST_PG_PASSWORD")},
                                         {"db_server_active", "1"},
                                         {"db_server_id", "1"},
                                         {"backup_encryption_key", archive::generate_key()},
                                         {"active_repository_id", "x"},
                                         {"report_language", "en"},
                                         {"backup_dir", (root / "repo").string()}});
    jobs::task_status().reset();
    jobs::set_history_path(root / "history.csv");
    // Hooks not replaced below stay as this reset leaves them, among them list_backups, which the
    // listing test calls.
    reset_restore_services();
    auto& s = restore_services();
    s.pg_client = [](const db_engines::ServerCredentials&, std::optional<long long>) {
      return PsqlChoice{psql_path(), "exact_major", 15};
    };
    // The path is only put together, with no look at what lies there, so a refusal has to come
    // from the restore itself. It equals the path the tests create, root/repo/shop/file.
    s.resolve_backup_file_path = [this](const std::string& db, const std::string& file, const repo::RecordId&,
                                        const repo::RecordId&, bool) { return (root / "repo" / db / file).string(); };
    s.log_audit = [](const std::string&, const std::string&, const std::string&, bool) {};
    s.finalize_operation_report = [](const OperationReportRequest&) -> std::optional<core::json> {
      return std::nullopt;
    };
    // With no default server, a run depends on the server_id in its options, and the hook below
    // knows id 1 alone.
    s.get_default_server_id = []() -> std::optional<long long> { return std::nullopt; };
    s.get_server_credentials = [](const repo::RecordId& id) -> std::optional<db_engines::ServerCredentials> {
      if (id.to_int() == 1) return test_server();
      return std::nullopt;
    };
  }
  void TearDown() override {
    if (root.empty()) return;
    // Dropped from a connection to "postgres", since the server won't drop the database a session
    // is connected to. IF EXISTS covers targets that a refused restore never created.
    for (const auto& db : created) psql("postgres", "DROP DATABASE IF EXISTS \"" + db + "\";");
    // The path hook holds a pointer to this fixture, so it must be gone before the fixture is.
    reset_restore_services();
    jobs::task_status().reset();
    jobs::detail::reset_cancellation();
    appdb::detail::reset_runtime_settings();
    std::error_code ec;
    fs::remove_all(root, ec);
    ::unsetenv("QUORV_TEMP_DIR");
  }

  // -tA prints bare values without header or padding, so a count arrives as "0" plus a newline.
  // The password goes through the environment to stay out of the argument list.
  core::RunResult psql(const std::string& db, const std::string& sql) {
    return core::run_capture({psql_path(), "-h", env("QUORV_TEST_PG_HOST"), "-p", env("QUORV_TEST_PG_PORT"), "-U",
                              env("QUORV_TEST_PG_USER"), "-d", db, "-tA", "-v", "ON_ERROR_STOP=1", "-c", sql},
                             {{"PGPASSWORD", env("QUORV_TEST_PG_PASSWORD")}}, std::chrono::seconds(60));
  }
  std::string query(const std::string& db, const std::string& sql) { return core::trim(psql(db, sql).out); }
  // Only picks a name and notes it for TearDown; nothing is created on the server. Noting it first
  // means a test that stops halfway still gets cleaned up.
  std::string new_db(const std::string& prefix) {
    created.push_back(unique(prefix));
    return created.back();
  }

  fs::path root;
  std::vector<std::string> created;
};

TEST_F(RestoreSourceKindTest, ABackupNameThatIsNoRegularFileIsRefusedBeforeItIsOpened) {
  const std::string existing = new_db("qv_kind_");
  const std::string fresh = new_db("qv_kind_new_");
  ASSERT_EQ(psql("postgres", "CREATE DATABASE " + existing).exit_code, 0);
  ASSERT_EQ(psql(existing, "CREATE TABLE keep(a int); INSERT INTO keep VALUES (1);").exit_code, 0);
  // A database dropped and created again under the same name gets a new oid, so comparing it later
  // tells an untouched database from a rebuilt one.
  const std::string oid = query("postgres", "SELECT oid FROM pg_database WHERE datname = '" + existing + "'");
  const struct Case {
    const char* what;
    const char* file;
    bool fifo;
    std::string target;
  } cases[] = {
      {"a fifo over an existing database", "shop_2026-12-01_10-00-00.sql", true, existing},
      {"a fifo of an archive into a new database", "shop_2026-12-01_11-00-00.ozk", true, fresh},
      {"a folder over an existing database", "shop_2026-12-01_12-00-00.ozk", false, existing},
  };
  fs::create_directories(root / "repo" / "shop");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's message, which could otherwise be mistaken for this one's.
    jobs::task_status().reset();
    const fs::path path = root / "repo" / "shop" / c.file;
    if (c.fifo) ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    else fs::create_directories(path);
    RestoreOptions o;
    o.user = "bob";
    o.server_id = 1;
    o.target_db = c.target;
    bool restored = false;
    {
      // The guard's scope ends with the run, so its thread has been joined before the status is
      // read below.
      HangGuard guard(path);
      restored = run_restore("shop", c.file, o).has_value();
    }
    EXPECT_FALSE(restored);
    // Something that exists but is no regular file is reported in the words used for a missing
    // file, with its full path.
    EXPECT_EQ(jobs::task_status().get_string("message"), "🛡️ Plik nie istnieje: " + path.string());
    EXPECT_FALSE(jobs::task_status().flag("running"));
    // The target is as it was, and free for the next run.
    EXPECT_EQ(query("postgres", "SELECT oid FROM pg_database WHERE datname = '" + existing + "'"), oid);
    EXPECT_EQ(query(existing, "SELECT a FROM keep"), "1");
    EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + fresh + "'"), "0");
    // A claim left behind by the refused run would still be held here, under the key of server 1.
    EXPECT_FALSE(jobs::target_claimed(jobs::server_claim_key(1), c.target));
    fs::remove(path);
  }
}

// The restore's own listing, which a restore of a date picks the newest file
// of its date from, offers only regular files: a fifo, a folder or a link
// leading out under a newer backup's name of the same date is never picked.
TEST_F(RestoreSourceKindTest, TheRestoresListingOffersOnlyRegularFiles) {
  const fs::path folder = root / "repo" / "shop";
  fs::create_directories(folder);
  const std::string good = "shop_2026-12-02_00-00-01.ozk";
  std::ofstream(folder / good) << "archive";
  ASSERT_EQ(::mkfifo((folder / "shop_2026-12-02_00-00-05.ozk").c_str(), 0600), 0);
  fs::create_directories(folder / "shop_2026-12-02_00-00-06.ozk");
  std::ofstream(root / "outside.ozk") << "not a backup of this folder";
  // The link leads to a regular file, so a check that follows links would let it through.
  fs::create_symlink(root / "outside.ozk", folder / "shop_2026-12-02_00-00-07.ozk");
  HangGuard guard(folder / "shop_2026-12-02_00-00-05.ozk");
  EXPECT_EQ(restore_services().list_backups("shop", repo::RecordId(), repo::RecordId()),
            std::vector<std::string>{good});
}

// The database folder exchanged for a link to a folder outside the
// repository that holds a backup of the same name, right between the
// restore's checks by path and its open: the restore is refused and told,
// nothing from outside is loaded, and once the folder is back the
// database's own backup is restored.
TEST_F(RestoreSourceKindTest, AFolderSwappedForALinkBetweenCheckAndOpenIsNeverRestored) {
  const fs::path folder = root / "repo" / "shop";
  const fs::path outside = root / "outside";
  fs::create_directories(folder);
  fs::create_directories(outside);
  // The two dumps differ only in the table they create, so the tables found in the target tell
  // which one was loaded.
  core::write_file_atomic(root / "own.sql", "CREATE TABLE own_marker(a int);\n");
  core::write_file_atomic(root / "outside.sql", "CREATE TABLE outside_marker(a int);\n");
  for (const char* file : {"shop_2026-12-03_10-00-00.ozk", "shop_2026-12-03_11-00-00.sql"}) {
    SCOPED_TRACE(file);
    const bool ozk = std::string(file).ends_with(".ozk");
    for (const auto& [sql, dir] : {std::pair{root / "own.sql", folder}, std::pair{root / "outside.sql", outside}}) {
      if (ozk) archive::create_archive(sql, dir / file, appdb::backup_encryption_key());
      else fs::copy_file(sql, dir / file, fs::copy_options::overwrite_existing);
    }
    const std::string target = new_db("qv_swap_");
    RestoreOptions o;
    o.user = "bob";
    o.server_id = 1;
    o.target_db = target;
    {
      jobs::task_status().reset();
      test_support::FolderLinkOnce swap(folder, outside);
      // Declared after swap, so it is destroyed first and the callback can't reach a dead object.
      // The path filter keeps opens outside the shop folder from triggering the exchange.
      BeforeBackupOpen seam([&](const std::string& path) {
        if (path.find("/shop/") != std::string::npos) swap.exchange();
      });
      EXPECT_FALSE(run_restore("shop", file, o).has_value());
      // Shows that the run got as far as the open; with 0 exchanges the refusal would have had
      // some other cause.
      EXPECT_EQ(swap.exchanges(), 1);
      const std::string message = jobs::task_status().get_string("message");
      EXPECT_NE(message.find("leads out of the repository through a link"), std::string::npos) << message;
    }
    EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + target + "'"), "0");
    jobs::task_status().reset();
    // The same options and target are used again, so this also shows that the refused run left
    // nothing that blocks the next one.
    ASSERT_TRUE(run_restore("shop", file, o).has_value()) << jobs::task_status().get_string("message");
    EXPECT_EQ(query(target, "SELECT count(*) FROM pg_tables WHERE tablename = 'own_marker'"), "1");
    EXPECT_EQ(query(target, "SELECT count(*) FROM pg_tables WHERE tablename = 'outside_marker'"), "0");
  }
}

}  // namespace
}  // namespace quorvane::pipelines
