#include "config/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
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
  EXPECT_EQ(configured_staging_folder(), fs::path("/srv/qv/temp"));
  env.set("QUORV_DATA_DIR", " /data ");
  EXPECT_EQ(configured_staging_folder(), fs::path("/data/tmp"));
  env.set("QUORV_TEMP_DIR", "  rel/stage ");
  EXPECT_EQ(configured_staging_folder(), fs::path("rel/stage"));
  // The console works in a folder of its own inside it.
  EXPECT_EQ(app_temp_root(), fs::path("rel/stage/quorvane-staging"));
  EXPECT_EQ(migration_temp_dir(), fs::path("rel/stage/quorvane-staging/migration"));
}

TEST(StagingRoot, EnsureMarksItsOwnFolderAndSetsOnlyMissingTemporaryVariables) {
  TempDir dir;
  ScopedEnv env;
  env.set("QUORV_TEMP_DIR", (dir.path() / "stage").string());
  env.set("TMPDIR", "/elsewhere");
  env.set("TMP", std::nullopt);
  env.set("TEMP", "");
  const fs::path own = dir.path() / "stage" / "quorvane-staging";
  EXPECT_EQ(ensure_app_temp_env(), own);
  EXPECT_TRUE(fs::is_directory(own));
  EXPECT_TRUE(own_staging_folder_marked(own));
  EXPECT_STREQ(std::getenv("TMPDIR"), "/elsewhere");
  EXPECT_EQ(std::string(std::getenv("TMP")), own.string());
  EXPECT_STREQ(std::getenv("TEMP"), "");
}

// A folder of the console's name that someone else filled is used, never
// swept: it holds no mark of the console.
TEST(StagingRoot, AnUnmarkedFolderOfTheSameNameIsNeverSwept) {
  TempDir dir;
  ScopedEnv env;
  env.set("QUORV_TEMP_DIR", dir.path().string());
  const fs::path own = dir.path() / "quorvane-staging";
  fs::create_directories(own / "restore" / "run_old");
  std::ofstream(own / "old.sql") << "x";
  for (const fs::path& p : {own / "old.sql", own / "restore" / "run_old", own / "restore", own})
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(5));
  EXPECT_EQ(ensure_own_staging_folder(), own);
  EXPECT_FALSE(own_staging_folder_marked(own));
  EXPECT_EQ(sweep_orphaned_staging(1.0, {}), 0);
  EXPECT_EQ(remove_unheld_staging({}, static_cast<double>(::time(nullptr))), 0);
  EXPECT_TRUE(fs::exists(own / "old.sql"));
  EXPECT_TRUE(fs::exists(own / "restore" / "run_old"));
  // A mark that is a link to a file elsewhere does not count either.
  TempDir elsewhere;
  std::ofstream(elsewhere.path() / "mark") << "x";
  fs::create_symlink(elsewhere.path() / "mark", own / kOwnStagingMarker);
  EXPECT_FALSE(own_staging_folder_marked(own));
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
    legacy_ = base_.path() / "temp";
    root_ = ensure_own_staging_folder();
    forget_staging_holds();
  }
  void TearDown() override { forget_staging_holds(); }
  TempDir base_;
  ScopedEnv env_;
  fs::path legacy_;  // the configured staging folder and the legacy one
  fs::path root_;    // the console's own folder inside it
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

  // Without the live jobs' holds the start-up sweep removes nothing.
  EXPECT_EQ(sweep_orphaned_staging(1.0), 0);
  // With them (the start-up recovery's): old.SQL, restore/deep.gz,
  // ozk_stale and qv_mixed (each whole) = 4.
  EXPECT_EQ(remove_unheld_staging({}, 0.0), 0);
  EXPECT_EQ(sweep_orphaned_staging(1.0), 4);
  EXPECT_FALSE(fs::exists(root_ / "old.SQL"));
  EXPECT_TRUE(fs::exists(root_ / "new.ozk"));
  EXPECT_TRUE(fs::exists(root_ / "old.txt"));
  EXPECT_TRUE(fs::is_directory(root_ / "restore"));
  EXPECT_FALSE(fs::exists(root_ / "restore" / "deep.gz"));
  EXPECT_FALSE(fs::exists(root_ / "ozk_stale"));
  EXPECT_FALSE(fs::exists(root_ / "qv_mixed"));
  EXPECT_TRUE(fs::is_directory(root_ / "OZK_upper"));
  EXPECT_TRUE(fs::is_directory(root_ / "qv_fresh"));
  EXPECT_TRUE(own_staging_folder_marked(root_));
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
  EXPECT_EQ(sweep_orphaned_staging(1.0, {}), 1);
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
  const timespec times[2] = {{::time(nullptr) - 5, 0}, {::time(nullptr) - 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "qv_link").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(sweep_orphaned_staging(-5.0, {}), 2);  // a.bin and the link itself
  EXPECT_FALSE(fs::exists(root_ / "a.bin"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "qv_link")));
  EXPECT_TRUE(fs::exists(outside.path() / "keep.sql"));
}

TEST_F(StagingSweep, SweepSparesAFolderHoldingTheLiveRoot) {
  // The staging root lies in an old "qv_" folder of the legacy folder's
  // console folder.
  env_.set("QUORV_TEMP_DIR", (root_ / "qv_live" / "stage").string());
  ensure_own_staging_folder();
  touch(root_ / "qv_live" / "stage" / "fresh.sql", std::chrono::hours(0));
  age_dir(root_ / "qv_live" / "stage", std::chrono::hours(3));
  age_dir(root_ / "qv_live", std::chrono::hours(3));
  EXPECT_EQ(sweep_orphaned_staging(1.0, {}), 0);
  EXPECT_TRUE(fs::exists(root_ / "qv_live" / "stage" / "fresh.sql"));
}

TEST_F(StagingSweep, LegacyPurgeLooksOnlyInTheFormerConsoleFolder) {
  using std::chrono::hours;
  touch(legacy_ / "x.sql", hours(3));
  touch(root_ / "old.sql", hours(3));
  EXPECT_EQ(remove_unheld_staging({}, 0.0), 0);
  // Staging folder is the legacy folder itself: its own sweeps look after it.
  EXPECT_EQ(purge_legacy_container_temp(), 0);
  EXPECT_TRUE(fs::exists(root_ / "old.sql"));

  // The live root lies in an old "qv_" folder of the former console folder:
  // that folder stays, other old work goes, others' files stay.
  env_.set("QUORV_TEMP_DIR", (root_ / "qv_live" / "stage").string());
  const fs::path live = ensure_own_staging_folder();
  touch(live / "job.sql", hours(3));
  age_dir(live / kOwnStagingMarker, hours(3));
  age_dir(live, hours(3));
  age_dir(root_ / "qv_live" / "stage", hours(3));
  age_dir(root_ / "qv_live", hours(3));
  fs::create_directories(legacy_ / "old_dir" / "deep");
  EXPECT_EQ(purge_legacy_container_temp(), 1);  // old.sql
  EXPECT_TRUE(fs::exists(live / "job.sql"));
  EXPECT_FALSE(fs::exists(root_ / "old.sql"));
  EXPECT_TRUE(fs::exists(legacy_ / "x.sql"));
  EXPECT_TRUE(fs::is_directory(legacy_ / "old_dir" / "deep"));
  EXPECT_TRUE(own_staging_folder_marked(root_));

  // A former folder without the mark is not the console's: nothing goes.
  env_.set("QUORV_TEMP_DIR", std::nullopt);
  TempDir data;
  env_.set("QUORV_DATA_DIR", data.path().string());
  ensure_own_staging_folder();
  touch(root_ / "old.sql", hours(3));
  fs::remove(root_ / kOwnStagingMarker);
  EXPECT_EQ(purge_legacy_container_temp(), 0);
  EXPECT_TRUE(fs::exists(root_ / "old.sql"));
  // Without the recovery's holds nothing goes either.
  std::ofstream(root_ / kOwnStagingMarker) << "x";
  forget_staging_holds();
  EXPECT_EQ(purge_legacy_container_temp(), 0);
  EXPECT_TRUE(fs::exists(root_ / "old.sql"));
}

}  // namespace
}  // namespace quorvane::config

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;

// Both sweeps, the start-up one and the periodic one, on a shared staging
// folder: a console's own staged work goes once nothing in it changed
// since the cut-off and no live job (of this console or of another on the
// same folder) holds it; nothing else in the staging folder is touched,
// whatever its name, age or depth.
enum class Sweep { startup, periodic, legacy };

int run_sweep(Sweep sweep, const std::vector<fs::path>& held, const fs::path& elsewhere) {
  if (sweep == Sweep::legacy) {
    // The staging folder has moved elsewhere: the start-up purge of the
    // former one (the folder of the table) takes the same care.
    testing::ScopedEnv moved;
    moved.set("QUORV_TEMP_DIR", elsewhere.string());
    ensure_own_staging_folder();
    EXPECT_EQ(remove_unheld_staging(held, 0.0), 0);
    return purge_legacy_container_temp();
  }
  if (sweep == Sweep::startup) {
    // The start-up recovery hands over the holds it found (its own sweep
    // removes nothing here: nothing changed before 1970).
    EXPECT_EQ(remove_unheld_staging(held, 0.0), 0);
    return sweep_orphaned_staging(1.0);
  }
  return remove_unheld_staging(held, static_cast<double>(::time(nullptr)) - 3600.0);
}

TEST_F(StagingSweep, EachSweepRemovesOnlyTheConsolesOwnUnheldWork) {
  using std::chrono::hours;
  struct Case {
    const char* entry;   // under the configured folder ("own/" = the console's folder)
    const char* inside;  // a file in it ("" for a plain file entry)
    hours age;           // of every part
    bool held;           // by a live job of this console or of another
    bool removed;
  };
  const Case cases[] = {
      // The console's own earlier work.
      {"own/qv_testrestore_a", "payload.bin", hours(3), false, true},
      {"own/restore/run_b", "restore_extract.sql", hours(3), false, true},
      {"own/migration/migrate_c", "dump.sql", hours(3), false, true},
      {"own/ozk_upload_d", "archive.ozk", hours(3), false, true},
      {"own/quorvane-report-4242-4.pdf", "", hours(3), false, true},
      {"own/backup_e.sql", "", hours(3), false, true},
      {"own/restore/stray_f.sql", "", hours(3), false, true},
      // Live jobs' work: this console's run and another console's.
      {"own/restore/run_g", "payload.bin", hours(3), true, false},
      {"own/qv_testdb_h", "dump.sql", hours(3), true, false},
      {"own/migration/migrate_i", "dump.sql", hours(3), true, false},
      {"own/restore/run_j", "restore_script.sql", hours(3), true, false},
      // Fresh, or not named as work.
      {"own/qv_new_k", "payload.bin", hours(0), false, false},
      {"own/dump_l.sql", "", hours(0), false, false},
      {"own/notes.txt", "", hours(3), false, false},
      {"own/restore/keep_m", "x.sql", hours(3), false, false},
      {"own/other_n", "x.sql", hours(3), false, false},
      // Others' files in the shared folder, named and aged like work.
      {"mydump.sql", "", hours(3), false, false},
      {"photos.zip", "", hours(3), false, false},
      {"data.bin", "", hours(3), false, false},
      {"archive.7z", "", hours(3), false, false},
      {"logs.gz", "", hours(3), false, false},
      {"report.err", "", hours(3), false, false},
      {"quorvane-report-mine.pdf", "", hours(3), false, false},
      {"qv_notes", "a.txt", hours(3), false, false},
      {"ozk_theirs", "b.ozk", hours(3), false, false},
      {"restore/run_mine", "c.sql", hours(3), false, false},
      {"migration/migrate_theirs", "d.sql", hours(3), false, false},
      {"userdir/old.sql", "", hours(3), false, false},
      {"other_prog/cache.bin", "", hours(3), false, false},
      {"other_prog/qv_deep", "e.bin", hours(3), false, false},
  };
  TempDir elsewhere;
  for (const Sweep sweep : {Sweep::startup, Sweep::periodic, Sweep::legacy}) {
    SCOPED_TRACE(sweep == Sweep::startup ? "start-up sweep" : sweep == Sweep::periodic ? "periodic sweep" : "legacy purge");
    const auto where = [&](const char* entry) {
      const std::string e = entry;
      return e.rfind("own/", 0) == 0 ? root_ / e.substr(4) : legacy_ / e;
    };
    std::vector<fs::path> held;
    for (const Case& c : cases) {
      const fs::path entry = where(c.entry);
      if (*c.inside) {
        touch(entry / c.inside, c.age);
        age_dir(entry, c.age);
      } else {
        touch(entry, c.age);
      }
      // A job holds its folder, or a file in it.
      if (c.held) held.push_back(std::string(c.entry).find("/qv_") != std::string::npos ? entry / c.inside : entry);
    }
    // A folder whose file changed lately is still in use.
    touch(root_ / "qv_busy_o" / "old.bin", hours(3));
    touch(root_ / "qv_busy_o" / "sub" / "growing.bin", hours(0));
    age_dir(root_ / "qv_busy_o" / "sub", hours(3));
    age_dir(root_ / "qv_busy_o", hours(3));
    // A link is removed, never followed.
    const fs::path outside = base_.path() / "outside";
    touch(outside / "keep.sql", hours(3));
    fs::create_directory_symlink(outside, root_ / "qv_link_p");
    const timespec times[2] = {{::time(nullptr) - 3 * 3600, 0}, {::time(nullptr) - 3 * 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "qv_link_p").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    for (const fs::path& folder : {root_ / "restore", root_ / "migration", legacy_ / "restore", legacy_ / "migration",
                                   legacy_ / "userdir", legacy_ / "other_prog", root_, legacy_})
      age_dir(folder, hours(3));

    EXPECT_EQ(run_sweep(sweep, held, elsewhere.path()), 8);
    for (const Case& c : cases)
      EXPECT_EQ(fs::exists(fs::symlink_status(where(c.entry))), !c.removed) << c.entry;
    EXPECT_TRUE(fs::exists(root_ / "qv_busy_o" / "sub" / "growing.bin"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "qv_link_p")));
    EXPECT_TRUE(fs::exists(outside / "keep.sql"));
    EXPECT_TRUE(fs::is_directory(root_ / "restore"));
    EXPECT_TRUE(fs::is_directory(root_ / "migration"));
    EXPECT_TRUE(own_staging_folder_marked(root_));
    EXPECT_EQ(run_sweep(sweep, held, elsewhere.path()), 0);

    // The next round starts from an empty shared folder.
    for (const auto& entry : fs::directory_iterator(legacy_)) fs::remove_all(entry.path());
    fs::remove_all(outside);
    root_ = ensure_own_staging_folder();
    forget_staging_holds();
  }
}

// A second console on the same staging folder leaves it to the first, in
// both sweeps: the work it would see as unheld may be the first's. The
// first is seen by its name in this host's socket space and, from another
// container that shares the folder, by its lock on the folder's lock file.
TEST_F(StagingSweep, AFolderAnotherConsoleWorksInIsLeftToIt) {
  const double cutoff = static_cast<double>(::time(nullptr)) - 3600.0;
  for (const bool same_host : {true, false}) {
    SCOPED_TRACE(same_host ? "console on this host" : "console in another container");
    TempDir staging;
    env_.set("QUORV_TEMP_DIR", staging.path().string());
    root_ = ensure_own_staging_folder();
    int other = -1;
    if (same_host) {
      // The other console holds the folder's name, as a console does while it runs.
      const std::string name = "quorvane-staging-" + core::sha256_hex(fs::canonical(root_).string()).substr(0, 40);
      other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&address),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
                0);
    } else {
      // Its own lock on the folder's lock file (a lock of another open
      // file, as another process's is).
      other = ::open((root_ / kOwnStagingLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(other, 0);
      ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    }
    for (const char* run : {"run_other", "run_second"}) {
      touch(root_ / "restore" / run / "payload.bin", std::chrono::hours(3));
      age_dir(root_ / "restore" / run, std::chrono::hours(3));
    }
    touch(root_ / "migration" / "migrate_other" / "dump.sql", std::chrono::hours(3));
    age_dir(root_ / "migration" / "migrate_other", std::chrono::hours(3));
    EXPECT_EQ(remove_unheld_staging({}, cutoff), 0);
    EXPECT_EQ(sweep_orphaned_staging(1.0), 0);
    EXPECT_EQ(sweep_orphaned_staging(1.0, {}), 0);
    EXPECT_TRUE(fs::exists(root_ / "restore" / "run_other"));
    EXPECT_TRUE(fs::exists(root_ / "migration" / "migrate_other"));
    // It has ended: this console takes the folder.
    ::close(other);
    EXPECT_EQ(sweep_orphaned_staging(1.0, {root_ / "restore" / "run_second"}), 2);
    EXPECT_FALSE(fs::exists(root_ / "restore" / "run_other"));
    EXPECT_FALSE(fs::exists(root_ / "migration" / "migrate_other"));
    EXPECT_EQ(remove_unheld_staging({}, cutoff), 1);
    EXPECT_FALSE(fs::exists(root_ / "restore" / "run_second"));
    forget_staging_holds();
  }
}

}  // namespace
}  // namespace quorvane::config
