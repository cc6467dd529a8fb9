// Prepared SQL downloads, the archive key probe and the upload workers, on
// local files with a manual clock and a fake restore.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "archive/ozk_archive.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/fernet.hpp"
#include "core/files.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/prepared_sql.hpp"
#include "pipelines/uploads.hpp"

namespace quorvane::pipelines {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the archive jobs on real files in a throwaway folder, with time, audit entries and the
// restore itself replaced by hooks. Most jobs are called directly on the test's thread; the test
// then reads the registries, the shared task status and the files left behind. Those registries,
// services and the status are global to the process, so they are reset around every test. The
// temporary directory is a subfolder of the base folder, which leaves room beside it for files
// that count as outside. Services hold pointers into this object, so they must be reset before it
// goes away.
class ArchiveJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes running at the same time apart. This is computed
    // before TMPDIR is changed, so the base folder sits in the real temporary directory.
    base_ = fs::temp_directory_path() / ("qvaj_" + core::hex_encode(core::random_bytes(5)));
    root_ = base_ / "tmp";
    fs::create_directories(root_);
    setenv("TMPDIR", root_.c_str(), 1);
    reset_prepared_registries();
    // Must come before the hooks are set below, or it would wipe them again.
    reset_archive_job_services();
    archive_job_services().clock = &clock_;
    // Each audit entry is flattened to user|action|details|1 or 0, so a test can compare it as one
    // text.
    archive_job_services().log_audit = [this](const std::string& user, const std::string& action,
                                              const std::string& details, bool ok) {
      audits_.push_back(user + "|" + action + "|" + details + "|" + (ok ? "1" : "0"));
    };
    jobs::detail::reset_registry();
    jobs::task_status().reset();
  }
  void TearDown() override {
    reset_prepared_registries();
    reset_archive_job_services();
    reset_upload_services();
    jobs::detail::reset_registry();
    unsetenv("TMPDIR");
    std::error_code ec;
    // The form with an error code does not throw, so a file that can't be removed does not break
    // the teardown.
    fs::remove_all(base_, ec);
  }
  std::string write(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    // The unnamed stream is destroyed at the end of this statement, so the file is written and
    // closed before its path is returned.
    std::ofstream(p, std::ios::binary) << body;
    return p.string();
  }
  // The SQL source is always src/db.sql and is overwritten by the next call; only the archive's
  // own name varies.
  std::string make_archive(const std::string& sql, const std::string& key, const std::string& name = "db.ozk") {
    const std::string src = write(root_ / "src" / "db.sql", sql);
    const std::string out = (root_ / "src" / name).string();
    archive::create_archive(src, out, key);
    return out;
  }
  fs::path base_, root_;
  core::ManualClock clock_;
  std::vector<std::string> audits_;
};

TEST_F(ArchiveJobsTest, TokensAreRandomVersionFourUuids) {
  // 32 hex digits without dashes: 12, the version digit 4, 3 more, a variant digit from 8 to b,
  // then 15.
  const std::regex form("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
  const std::string a = random_uuid_hex(), b = random_uuid_hex();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
}

TEST_F(ArchiveJobsTest, NamesOfSqlAndImportedFiles) {
  // The extension is matched in any case and replaced, but a name that is nothing but ".ozk" is
  // kept whole and gets .sql added.
  const std::pair<const char*, const char*> sql[] = {
      {"DB_2024.OZK", "DB_2024.sql"}, {"a.b.ozk", "a.b.sql"}, {".ozk", ".ozk.sql"}, {"plain", "plain.sql"}};
  for (const auto& [in, out] : sql) EXPECT_EQ(sql_name_for(in), out) << in;
  // The suffix goes before the last extension only, so "shop.sql.gz" becomes
  // "shop.sql_imported_2.gz". The first try carries no number.
  EXPECT_EQ(imported_name("db.ozk", 1), "db_imported.ozk");
  EXPECT_EQ(imported_name("shop_2024-01-01_00-00-00.sql.gz", 1), "shop_2024-01-01_00-00-00.sql_imported.gz");
  EXPECT_EQ(imported_name("shop.sql.gz", 2), "shop.sql_imported_2.gz");
  EXPECT_EQ(imported_name("a.b.ozk", 3), "a.b_imported_3.ozk");
  for (const char* n : {"x.sql", "X.SQL", "x.sql.gz", "x.sql.7z"}) EXPECT_TRUE(is_plain_sql_import_name(n)) << n;
  for (const char* n : {"x.ozk", "x.7z", "x.gz"}) EXPECT_FALSE(is_plain_sql_import_name(n)) << n;
}

TEST_F(ArchiveJobsTest, EncryptProgressMapsPercentAndKeepsTenShortLines) {
  struct Case {
    int percent;
    std::string message;
    int progress;
  };
  // Percent 0 to 100 is mapped onto 10 to 65 of the whole job, in whole numbers: 50 gives 10 +
  // 27.5, cut to 37.
  const Case cases[] = {{0, "", 10}, {100, std::string(300, 'x'), 65}, {50, "half", 37}};
  for (const auto& c : cases) {
    encrypt_progress(c.percent, c.message);
    EXPECT_EQ(jobs::task_status().get("progress"), c.progress) << c.percent;
  }
  const core::json log = jobs::task_status().get("log");
  ASSERT_EQ(log.size(), 2u);  // the empty message added nothing
  EXPECT_EQ(log[0].get<std::string>().size(), 200u);
  for (int i = 0; i < 12; ++i) encrypt_progress(10, "line " + std::to_string(i));
  const core::json after = jobs::task_status().get("log");
  ASSERT_EQ(after.size(), 10u);
  EXPECT_EQ(after.back(), "line 11");
}

TEST_F(ArchiveJobsTest, SweepHonoursTheLifetimeAndTheFolders) {
  // A fixed start makes the ages below exact, which the boundary case depends on.
  clock_.set(std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000)));
  const std::string dir_a = make_private_temp_dir("ozk_extract_");
  const std::string dir_b = make_private_temp_dir("ozk_upload_");
  const std::string outside = write(base_ / "elsewhere" / "c.sql", "c");
  const std::string a = write(fs::path(dir_a) / "a.sql", "a");
  const std::string b = write(fs::path(dir_b) / "b.sql", "b");
  // A second file in the folder, so that deleting b.sql does not leave it empty.
  write(fs::path(dir_b) / "upload.ozk", "still here");
  const double now = archive_now();
  // An age of exactly the lifetime is still valid; half a second more, as in the next entry, is
  // not.
  put_prepared_download("exact", {a, "a.sql", "u", now - PREPARED_DOWNLOAD_TTL});
  put_prepared_download("old", {b, "b.sql", "u", now - PREPARED_DOWNLOAD_TTL - 0.5});
  put_prepared_download("outside", {outside, "c.sql", "u", now - PREPARED_DOWNLOAD_TTL - 1});
  // A creation time of 0 counts as long expired, and the empty path must not upset the sweep.
  put_prepared_download("no_created", {"", "", "u", 0});
  put_prepare_job("job_old", {"ready", now - PREPARED_DOWNLOAD_TTL - 1, "u", "old", "b.sql", 1, {}});
  put_prepare_job("job_new", {"running", now, "u", {}, {}, 0, {}});
  // Looking an entry up does not remove it, even when it has expired; the sweep does that. Hence
  // these checks come first.
  EXPECT_TRUE(prepared_download_expired(*find_prepared_download("old")));
  EXPECT_FALSE(prepared_download_expired(*find_prepared_download("exact")));
  cleanup_prepared_downloads();
  EXPECT_TRUE(find_prepared_download("exact"));
  EXPECT_TRUE(fs::exists(a));
  EXPECT_FALSE(find_prepared_download("old"));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::is_directory(dir_b));  // still holds the upload
  EXPECT_FALSE(find_prepared_download("outside"));
  // The expired file is deleted wherever it lies, but its folder, now empty, stays because it is
  // not under the temporary directory.
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(fs::is_directory(base_ / "elsewhere"));  // outside the temporary folder
  EXPECT_FALSE(find_prepared_download("no_created"));
  EXPECT_FALSE(get_prepare_job("job_old"));
  EXPECT_TRUE(get_prepare_job("job_new"));
  // An emptied folder inside the temporary directory goes with its entry.
  fs::remove(fs::path(dir_b) / "upload.ozk");
  put_prepared_download("last", {write(fs::path(dir_b) / "d.sql", "d"), "d.sql", "u", now});
  // Enough to carry even the entry created at the starting time past its lifetime.
  clock_.advance(std::chrono::seconds(7201));
  cleanup_prepared_downloads();
  EXPECT_FALSE(fs::exists(dir_b));
  // The second sweep took this entry too, so there is nothing left to hand out.
  EXPECT_TRUE(take_prepared_download("exact") == std::nullopt);
}

TEST_F(ArchiveJobsTest, KeyProbeRefusalsAndNoProbeFolderLeft) {
  const std::string key = core::Fernet::generate_key();
  const std::string ozk = make_archive("SELECT 1;\n", key);
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> answer;
  };
  // An empty answer means the key fits. A missing key, a badly formed one and a well-formed wrong
  // one get different messages, and blanks around a good key are ignored.
  const Case cases[] = {
      {std::nullopt, "Brak klucza szyfrowania kopii"},
      {"   ", "Brak klucza szyfrowania kopii"},
      {"not-a-key", "Nieprawidłowy format klucza Fernet"},
      {core::Fernet::generate_key(), "Nieprawidłowy klucz lub uszkodzony plik .ozk"},
      {"  " + key + " ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_ozk_archive_key(ozk, c.key), c.answer) << c.key.value_or("<none>");
  // The probe works in a folder under the temporary directory and must clear it away whether the
  // key fitted or not.
  for (const auto& e : fs::directory_iterator(root_)) EXPECT_FALSE(e.path().filename().string().starts_with("ozk_probe_"));
  // With the right key but only the first 40 bytes, the answer is the same as for a wrong key: the
  // two are not told apart.
  const std::string cut = write(root_ / "src" / "cut.ozk", core::read_file(ozk).substr(0, 40));
  EXPECT_EQ(validate_ozk_archive_key(cut, key), "Nieprawidłowy klucz lub uszkodzony plik .ozk");
}

TEST_F(ArchiveJobsTest, PrepareJobEndsReadyOrErrorAndTheTokenNamesItsOwner) {
  const std::string key = core::Fernet::generate_key();
  const std::string ozk = make_archive("CREATE TABLE t(a int);\n", key, "shop.ozk");
  const std::string dir = make_private_temp_dir("ozk_extract_");
  PrepareSqlJob job;
  job.job_id = "j1";
  job.file_path = ozk;
  job.sql_path = (fs::path(dir) / "shop.sql").string();
  job.sql_filename = "shop.sql";
  job.user = "anna";
  job.database = "shop";
  job.file_name = "shop.ozk";
  job.encryption_key = key;
  job.use_task_monitor = true;
  // The record exists as running before the job starts, as a poller would find it; the job then
  // moves it to its end state.
  put_prepare_job("j1", {"running", archive_now(), "anna", {}, {}, 0, {}});
  run_prepare_ozk_sql_job(job);
  std::optional<PrepareJobRecord> rec = get_prepare_job("j1");
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->status, "ready") << rec->error;
  // The bytes of the unpacked SQL, its newline included.
  EXPECT_EQ(rec->size_bytes, 23);
  // The token in the finished record is the key to the download entry, and the entry carries the
  // user who asked for it.
  const std::optional<PreparedDownload> entry = find_prepared_download(rec->download_token);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->owner, "anna");
  EXPECT_EQ(core::read_file(entry->path), "CREATE TABLE t(a int);\n");
  ASSERT_EQ(audits_.size(), 1u);
  // The job names no server, which the audit text spells as None.
  EXPECT_EQ(audits_[0], "anna|download_backup_prepare|File prepared for download: shop.ozk → shop.sql (database: "
                        "shop, server: None)|1");
  EXPECT_EQ(jobs::task_status().get("progress"), 100);

  // The same job struct is reused with a new id, key and target. No record is put for j2
  // beforehand, yet the failure must still leave one to read.
  job.job_id = "j2";
  job.encryption_key = core::Fernet::generate_key();  // wrong key
  job.sql_path = (fs::path(dir) / "other.sql").string();
  run_prepare_ozk_sql_job(job);
  rec = get_prepare_job("j2");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, "error");
  EXPECT_FALSE(rec->error.empty());
  // A failed extraction leaves no partial SQL file behind.
  EXPECT_FALSE(fs::exists(job.sql_path));
  EXPECT_TRUE(jobs::task_status().flag("error"));

  // The waiting thread releases the monitor slot once the record ended.
  ASSERT_TRUE(jobs::acquire_job("download-prepare-1", "download:shop"));
  // The record of j2 has already ended, so this call has nothing to wait for and gives the slot
  // back.
  download_prepare_cleanup("j2", "download-prepare-1");
  EXPECT_EQ(jobs::active_jobs_count(), 0);
}

// A preparation's job, read at every moment of its end: when its record
// reads ready or error the job still runs and already tells its final
// message as its last line; the watcher releases it only then, and the
// ended job keeps that line last.
TEST_F(ArchiveJobsTest, APreparationsFinalLineComesBeforeItsRecordEndsAndItsRelease) {
  const std::string key = core::Fernet::generate_key();
  const std::string ozk = make_archive("CREATE TABLE t(a int);\n", key, "shop.ozk");
  struct Case {
    const char* name;
    std::string key;
    bool upload;  // watched as an uploaded archive's extraction
    std::string record, final_prefix, job_status;
  };
  const Case cases[] = {
      {"prepared", key, false, "ready", "✅ ", "ok"},
      {"wrong key", core::Fernet::generate_key(), false, "error", "❌ ", "error"},
      {"uploaded, prepared", key, true, "ready", "✅ ", "ok"},
      {"uploaded, wrong key", core::Fernet::generate_key(), true, "error", "❌ ", "error"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names get the same number, since n is raised only once the second has used it.
    const std::string job_id = "prep-" + std::to_string(n), monitor = "download-prepare-" + std::to_string(n++);
    const std::string dir = make_private_temp_dir(c.upload ? "ozk_upload_" : "ozk_extract_");
    // The cleanup of an upload deletes its archive, so those cases work on a copy; the original is
    // needed by the later cases.
    const std::string archive_path = c.upload ? write(fs::path(dir) / "shop.ozk", core::read_file(ozk)) : ozk;
    ASSERT_TRUE(jobs::acquire_job(monitor, "download:shop"));
    std::vector<std::string> seen;  // what went wrong at each record written
    int ends_seen = 0;
    // Called for each record stored, so it sees the job at the very moment the record ends. Other
    // ids and the running state are passed over. Findings are collected as texts and compared
    // after the threads are done.
    archive_job_services().record_stored = [&](const std::string& id, const PrepareJobRecord& record) {
      if (id != job_id || (record.status != "ready" && record.status != "error")) return;
      ++ends_seen;
      const std::optional<core::json> job = jobs::active_job(monitor);
      // A job missing here means the watcher let go too early, and nothing more can be read from
      // it.
      if (!job) return seen.push_back("released before its record ended");
      const std::string message = job->value("message", "");
      const core::json log = job->value("log", core::json::array());
      if (!message.starts_with(c.final_prefix)) seen.push_back("message at the end: " + message);
      if (log.empty() || log.back() != message) seen.push_back("last line at the end: " + log.dump());
    };
    PrepareSqlJob job;
    job.job_id = job_id;
    job.file_path = archive_path;
    job.sql_path = (fs::path(dir) / "shop.sql").string();
    job.sql_filename = "shop.sql";
    job.user = "anna";
    job.database = "shop";
    job.file_name = "shop.ozk";
    job.encryption_key = c.key;
    job.use_task_monitor = true;
    job.monitor_id = monitor;
    // Stored before the watcher starts, so that it finds a record to wait on.
    put_prepare_job(job_id, {"running", archive_now(), "anna", {}, {}, 0, {}});
    // The watcher runs beside the job, as a release that came too early could not show if it were
    // only called afterwards.
    std::thread watcher([&] {
      if (c.upload) upload_extract_cleanup(job_id, archive_path, dir, monitor);
      else download_prepare_cleanup(job_id, monitor);
    });
    run_prepare_ozk_sql_job(job);
    watcher.join();
    // The hook refers to locals of this round, so it must be gone before they are.
    archive_job_services().record_stored = nullptr;
    // The end state is written once; a second write could reach a reader after the release.
    EXPECT_EQ(ends_seen, 1);
    EXPECT_EQ(seen, std::vector<std::string>{});
    EXPECT_EQ(get_prepare_job(job_id)->status, c.record);
    EXPECT_FALSE(jobs::active_job(monitor));
    ASSERT_FALSE(jobs::recent_jobs().empty());
    // The most recently ended job comes first in the list.
    const core::json ended = jobs::recent_jobs().front();
    EXPECT_EQ(ended.value("id", ""), monitor);
    EXPECT_EQ(ended.value("status", ""), c.job_status);
    const std::string message = ended.value("message", "");
    EXPECT_TRUE(message.starts_with(c.final_prefix)) << message;
    const core::json log = ended.value("log", core::json::array());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), message);
    if (c.upload) {
      EXPECT_FALSE(fs::exists(archive_path));
    }
    // The status is shared, so the error left by a wrong key would otherwise carry over into the
    // next case.
    jobs::task_status().reset();
  }
}

TEST_F(ArchiveJobsTest, RestoreWorkerReleasesItsSlotAndFolderOnEveryOutcome) {
  struct Case {
    const char* name;
    // Takes the place of the real restore, so each case decides how the run ends: a result,
    // nothing, or an exception.
    std::function<std::optional<RestoreResult>(const std::string&, const std::string&, const RestoreOptions&)> fn;
    bool error_before;
    std::string message_prefix;
    std::string job_status;
  };
  const Case cases[] = {
      {"returns nothing", [](auto&, auto&, auto&) { return std::optional<RestoreResult>(); }, false, "🔄 ", "error"},
      {"throws after flagging",
       [](auto&, auto&, auto&) -> std::optional<RestoreResult> {
         // A message the restore has already flagged is kept; the "late" of the exception below
         // must not replace it.
         jobs::task_status().update({{"error", true}, {"message", "❌ restore said"}});
         throw core::RuntimeFailure("late");
       },
       true, "❌ restore said", "error"},
      {"throws", [](auto&, auto&, auto&) -> std::optional<RestoreResult> { throw core::RuntimeFailure("boom"); },
       false, "❌ boom", "error"},
      // Another run's failure in the shared status is not this one's.
      {"throws after another run's failure",
       [](auto&, auto&, auto&) -> std::optional<RestoreResult> {
         // Set from another thread and joined, so the foreign failure is in place before the
         // throw. The worker must still report its own "boom" and not the other message.
         std::thread([] { jobs::task_status().update({{"error", true}, {"message", "❌ another run"}}); }).join();
         throw core::RuntimeFailure("boom");
       },
       false, "❌ boom", "error"},
      // The stop of its own job is one the restore sees, and the job says so.
      {"stopped",
       [](auto&, auto&, auto&) -> std::optional<RestoreResult> {
         // The id must match the slot taken below. Returning nothing would otherwise end the job
         // as error; the stop turns that into cancelled.
         jobs::request_job_cancel(std::vector<std::string>{"upload-restore-1"});
         EXPECT_TRUE(jobs::run_stop_requested());
         return std::nullopt;
       },
       false, "🔄 ", "cancelled"},
      {"restores", [](auto&, auto&, auto&) { return std::optional<RestoreResult>(RestoreResult{}); }, false, "🔄 ",
       "ok"},
  };
  for (const auto& c : cases) {
    RestoreOptions seen;
    // Keeps a copy of the options the worker passed on, then plays the case. The hook refers to a
    // local of this round, and the next round replaces it before use.
    upload_services().run_restore = [&seen, fn = c.fn](const std::string& db, const std::string& file,
                                                      const RestoreOptions& o) {
      seen = o;
      return fn(db, file, o);
    };
    const std::string dir = make_private_temp_dir("ozk_upload_");
    const std::string path = write(fs::path(dir) / "db.ozk", "x");
    // The slot is taken here, as the caller would do, but releasing it is the worker's duty on
    // every outcome.
    ASSERT_TRUE(jobs::acquire_job("upload-restore-1", "upload-restore:copy"));
    UploadRestoreJob job{"upload-restore-1", path, dir, "db.ozk", "db", "", 0, "copy", "anna", false, false, "en"};
    run_upload_restore_job(job);
    EXPECT_EQ(jobs::active_jobs_count(), 0) << c.name;
    // The whole upload folder goes, with the archive in it, even when the restore threw.
    EXPECT_FALSE(fs::exists(dir)) << c.name;
    EXPECT_EQ(seen.local_archive_path, path);
    // An empty key is handed on as a present but empty override, which is not the same as no
    // override.
    EXPECT_EQ(seen.encryption_key_override, std::optional<std::string>(""));
    EXPECT_EQ(seen.target_db, std::optional<std::string>("copy"));
    EXPECT_EQ(jobs::task_status().get("server_name"), "Default server");
    EXPECT_TRUE(jobs::task_status().get_string("message").starts_with(c.message_prefix))
        << c.name << ": " << jobs::task_status().get_string("message");
    ASSERT_FALSE(jobs::recent_jobs().empty());
    EXPECT_EQ(jobs::recent_jobs().front().value("status", ""), c.job_status) << c.name;
    // Clears the error flag and message, so that the next case starts without them.
    jobs::task_status().reset();
  }
}

TEST_F(ArchiveJobsTest, ArchiveThreadsAreJoined) {
  std::atomic<int> ran = 0;
  // The short sleep keeps the threads running when the join begins, so the count is right only if
  // it really waits.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(start_archive_thread([&ran] {
      std::this_thread::sleep_for(10ms);
      ++ran;
      // An exception that left a thread would end the whole process, so the starter has to catch
      // it inside.
      throw core::RuntimeFailure("stays inside");
    }));
  // Must come before the counter is read and before it goes out of scope, as the threads hold a
  // reference to it.
  join_archive_threads();
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace quorvane::pipelines
