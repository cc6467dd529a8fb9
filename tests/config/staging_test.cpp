#include "config/staging.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "core/crypto.hpp"
#include "test_env.hpp"

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

void touch(const fs::path& p, std::chrono::hours age) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

void age_dir(const fs::path& p, std::chrono::hours age) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

TEST(StagingRoot, PrecedenceAndTrimming) {
  ScopedEnv env;
  env.set("QUORV_BASE_DIR", "/srv/qv");
  env.set("QUORV_TEMP_DIR", "   ");
  env.set("QUORV_DATA_DIR", std::nullopt);
  EXPECT_EQ(app_temp_root(), fs::path("/srv/qv/temp"));
  env.set("QUORV_DATA_DIR", " /data ");
  EXPECT_EQ(app_temp_root(), fs::path("/data/tmp"));
  env.set("QUORV_TEMP_DIR", "  rel/stage ");
  EXPECT_EQ(app_temp_root(), fs::path("rel/stage"));
}

TEST(StagingRoot, EnsureSetsOnlyMissingTemporaryVariables) {
  TempDir dir;
  ScopedEnv env;
  env.set("QUORV_TEMP_DIR", (dir.path() / "stage").string());
  env.set("TMPDIR", "/elsewhere");
  env.set("TMP", std::nullopt);
  env.set("TEMP", "");
  EXPECT_EQ(ensure_app_temp_env(), dir.path() / "stage");
  EXPECT_TRUE(fs::is_directory(dir.path() / "stage"));
  EXPECT_STREQ(std::getenv("TMPDIR"), "/elsewhere");
  EXPECT_EQ(std::string(std::getenv("TMP")), (dir.path() / "stage").string());
  EXPECT_STREQ(std::getenv("TEMP"), "");
}

TEST(SafeUnlink, RemovesFilesAndLinksOnly) {
  TempDir dir;
  const auto file = dir.path() / "a.sql";
  const auto link = dir.path() / "dangling";
  const auto sub = dir.path() / "sub";
  std::ofstream(file) << "x";
  fs::create_symlink(dir.path() / "missing", link);
  fs::create_directory(sub);
  safe_unlink({file, link, sub, dir.path() / "absent", ""});
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(sub));
}

class StagingSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QUORV_BASE_DIR", base_.path().string());
    env_.set("QUORV_TEMP_DIR", std::nullopt);
    env_.set("QUORV_DATA_DIR", std::nullopt);
    root_ = base_.path() / "temp";
    fs::create_directories(root_);
  }
  TempDir base_;
  ScopedEnv env_;
  fs::path root_;
};

TEST_F(StagingSweep, RemovesStaleEntriesByNameAndAge) {
  using std::chrono::hours;
  touch(root_ / "old.SQL", hours(2));
  touch(root_ / "new.ozk", hours(0));
  touch(root_ / "old.txt", hours(5));
  touch(root_ / "restore" / "deep.gz", hours(3));
  fs::create_directories(root_ / "ozk_stale");
  touch(root_ / "ozk_stale" / "note.txt", hours(3));
  age_dir(root_ / "ozk_stale", hours(3));
  fs::create_directories(root_ / "qv_mixed");
  touch(root_ / "qv_mixed" / "a.sql", hours(3));
  age_dir(root_ / "qv_mixed", hours(3));
  fs::create_directories(root_ / "OZK_upper");
  age_dir(root_ / "OZK_upper", hours(3));
  fs::create_directories(root_ / "qv_fresh");
  age_dir(root_ / "restore", hours(3));

  // old.SQL, restore/deep.gz, qv_mixed/a.sql, ozk_stale (whole) = 4.
  EXPECT_EQ(sweep_orphaned_staging(1.0), 4);
  EXPECT_FALSE(fs::exists(root_ / "old.SQL"));
  EXPECT_TRUE(fs::exists(root_ / "new.ozk"));
  EXPECT_TRUE(fs::exists(root_ / "old.txt"));
  EXPECT_TRUE(fs::is_directory(root_ / "restore"));
  EXPECT_FALSE(fs::exists(root_ / "restore" / "deep.gz"));
  EXPECT_FALSE(fs::exists(root_ / "ozk_stale"));
  // Deleting its file renewed the folder's time: it stays until a later sweep.
  EXPECT_TRUE(fs::is_directory(root_ / "qv_mixed"));
  EXPECT_TRUE(fs::is_directory(root_ / "OZK_upper"));
  EXPECT_TRUE(fs::is_directory(root_ / "qv_fresh"));
  EXPECT_EQ(sweep_orphaned_staging(1.0), 0);
}

TEST_F(StagingSweep, AMigrationFolderLeftByAnEndedProcessGoesWhole) {
  using std::chrono::hours;
  const fs::path migration = root_ / "migration";
  // Left by a process killed mid-run: the dump, the error file, the folder.
  touch(migration / "migrate_dead" / "migrate_shop_1.sql", hours(2));
  touch(migration / "migrate_dead" / "pg_dump.err", hours(2));
  age_dir(migration / "migrate_dead", hours(2));
  // An old folder whose dump is still being written stays.
  touch(migration / "migrate_busy" / "migrate_big_2.sql", hours(0));
  age_dir(migration / "migrate_busy", hours(2));
  fs::create_directories(migration / "elsewhere");
  age_dir(migration / "elsewhere", hours(2));
  EXPECT_EQ(sweep_orphaned_staging(1.0), 1);
  EXPECT_FALSE(fs::exists(migration / "migrate_dead"));
  EXPECT_TRUE(fs::exists(migration / "migrate_busy" / "migrate_big_2.sql"));
  EXPECT_TRUE(fs::is_directory(migration / "elsewhere"));
}

TEST_F(StagingSweep, NegativeAgeCountsAsZeroAndLinksAreNotFollowed) {
  TempDir outside;
  touch(outside.path() / "keep.sql", std::chrono::hours(5));
  fs::create_directory_symlink(outside.path(), root_ / "qv_link");
  touch(root_ / "a.bin", std::chrono::hours(0));
  fs::last_write_time(root_ / "a.bin", fs::file_time_type::clock::now() - std::chrono::seconds(2));
  EXPECT_EQ(sweep_orphaned_staging(-5.0), 2);  // a.bin and the link attempt
  EXPECT_FALSE(fs::exists(root_ / "a.bin"));
  EXPECT_TRUE(fs::exists(outside.path() / "keep.sql"));
}

TEST_F(StagingSweep, SweepSparesAFolderHoldingTheLiveRoot) {
  // The staging root lies in an old "qv_" folder inside the legacy folder.
  env_.set("QUORV_TEMP_DIR", (root_ / "qv_live" / "stage").string());
  touch(root_ / "qv_live" / "stage" / "fresh.sql", std::chrono::hours(0));
  age_dir(root_ / "qv_live" / "stage", std::chrono::hours(3));
  age_dir(root_ / "qv_live", std::chrono::hours(3));
  EXPECT_EQ(sweep_orphaned_staging(1.0), 0);
  EXPECT_TRUE(fs::exists(root_ / "qv_live" / "stage" / "fresh.sql"));
}

TEST_F(StagingSweep, LegacyPurgeSparesTheLiveRoot) {
  // Staging root is the legacy folder itself: nothing happens.
  touch(root_ / "x.sql", std::chrono::hours(0));
  EXPECT_EQ(purge_legacy_container_temp(), 0);
  EXPECT_TRUE(fs::exists(root_ / "x.sql"));

  // Staging root inside the legacy folder: every other entry goes, the
  // folder holding the live root stays.
  env_.set("QUORV_TEMP_DIR", (root_ / "live" / "stage").string());
  touch(root_ / "live" / "stage" / "job.sql", std::chrono::hours(0));
  fs::create_directories(root_ / "old_dir" / "deep");
  EXPECT_EQ(purge_legacy_container_temp(), 2);
  EXPECT_TRUE(fs::exists(root_ / "live" / "stage" / "job.sql"));
  EXPECT_FALSE(fs::exists(root_ / "x.sql"));
  EXPECT_FALSE(fs::exists(root_ / "old_dir"));
  EXPECT_TRUE(fs::is_directory(root_));

  // Staging elsewhere: the legacy folder is emptied, and stays.
  TempDir data;
  env_.set("QUORV_TEMP_DIR", std::nullopt);
  env_.set("QUORV_DATA_DIR", data.path().string());
  EXPECT_EQ(purge_legacy_container_temp(), 1);
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_TRUE(fs::is_empty(root_));
}

}  // namespace
}  // namespace quorvane::config

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;

// A console's own staged work goes once nothing in it changed since the
// cutoff and no live job holds it; anything else in the staging folder stays.
TEST_F(StagingSweep, OwnWorkThatNothingHoldsGoesWhateverClosedItsRow) {
  using std::chrono::hours;
  const fs::path outside = base_.path() / "outside";
  fs::create_directories(outside);
  touch(outside / "keep.sql", hours(3));
  struct Case {
    const char* entry;   // under the staging root
    const char* inside;  // a file in it ("" for a plain file entry)
    hours age;           // of every part
    bool held;
    bool removed;
  };
  const Case cases[] = {
      {"qv_testrestore_a", "payload.bin", hours(3), false, true},
      {"restore/run_b", "restore_extract.sql", hours(3), false, true},
      {"migration/migrate_c", "dump.sql", hours(3), false, true},
      {"ozk_upload_d", "archive.ozk", hours(3), false, true},
      {"quorvane-report-4242-4.pdf", "", hours(3), false, true},
      {"backup_e.sql", "", hours(3), false, true},
      {"restore/run_f", "payload.bin", hours(3), true, false},
      {"qv_testdb_g", "dump.sql", hours(3), true, false},
      {"qv_new_h", "payload.bin", hours(0), false, false},
      {"dump_i.sql", "", hours(0), false, false},
      {"notes.txt", "", hours(3), false, false},
      {"restore/keep_j", "x.sql", hours(3), false, false},
      {"other_k", "x.sql", hours(3), false, false},
  };
  std::vector<fs::path> held;
  for (const Case& c : cases) {
    const fs::path entry = root_ / c.entry;
    if (*c.inside) {
      touch(entry / c.inside, c.age);
      age_dir(entry, c.age);
    } else {
      touch(entry, c.age);
    }
    // A job holds its folder, or a file in it.
    if (c.held) held.push_back(*c.inside && std::string(c.entry).rfind("qv_", 0) == 0 ? entry / c.inside : entry);
  }
  // A folder whose file changed lately is still in use.
  touch(root_ / "qv_busy_l" / "old.bin", hours(3));
  touch(root_ / "qv_busy_l" / "sub" / "growing.bin", hours(0));
  age_dir(root_ / "qv_busy_l" / "sub", hours(3));
  age_dir(root_ / "qv_busy_l", hours(3));
  // A link is removed, never followed.
  fs::create_directory_symlink(outside, root_ / "qv_link_m");
  const timespec times[2] = {{::time(nullptr) - 3 * 3600, 0}, {::time(nullptr) - 3 * 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "qv_link_m").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  for (const char* folder : {"restore", "migration"}) age_dir(root_ / folder, hours(3));

  const double cutoff = static_cast<double>(::time(nullptr)) - 3600.0;
  EXPECT_EQ(remove_unheld_staging(held, cutoff), 7);
  for (const Case& c : cases)
    EXPECT_EQ(fs::exists(fs::symlink_status(root_ / c.entry)), !c.removed) << c.entry;
  EXPECT_TRUE(fs::exists(root_ / "qv_busy_l" / "sub" / "growing.bin"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "qv_link_m")));
  EXPECT_TRUE(fs::exists(outside / "keep.sql"));
  EXPECT_TRUE(fs::is_directory(root_ / "restore"));
  EXPECT_TRUE(fs::is_directory(root_ / "migration"));
  EXPECT_EQ(remove_unheld_staging(held, cutoff), 0);
}

// A second console on the same staging folder leaves it to the first: the
// work it would see as unheld may be the first's.
TEST_F(StagingSweep, AFolderAnotherConsoleWorksInIsLeftToIt) {
  touch(root_ / "restore" / "run_other" / "payload.bin", std::chrono::hours(3));
  age_dir(root_ / "restore" / "run_other", std::chrono::hours(3));
  const double cutoff = static_cast<double>(::time(nullptr)) - 3600.0;
  // The other console holds the folder's name, as a console does while it runs.
  const std::string name = "quorvane-staging-" + core::sha256_hex(fs::canonical(root_).string()).substr(0, 40);
  const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  EXPECT_EQ(remove_unheld_staging({}, cutoff), 0);
  EXPECT_TRUE(fs::exists(root_ / "restore" / "run_other"));
  // It has ended: this console takes the folder.
  ::close(other);
  EXPECT_EQ(remove_unheld_staging({}, cutoff), 1);
  EXPECT_FALSE(fs::exists(root_ / "restore" / "run_other"));
}

}  // namespace
}  // namespace quorvane::config
