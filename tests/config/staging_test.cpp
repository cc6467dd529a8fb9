#include "config/staging.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "config/config.hpp"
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
