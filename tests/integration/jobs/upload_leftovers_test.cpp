// Recovery of what interrupted uploads left in repositories: open S3
// multipart uploads (on the stand-in S3 service and on the test S3) and
// private upload files on the test Samba share, from hand-made job rows and
// from a backup process killed mid-upload.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "appdb/installation_key.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "config/staging.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/fernet.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "jobs/job_recovery.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"
#include "jobs_db_fixture.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "repo/s3_stand_in.hpp"
#include "repo/smb_client.hpp"
#include "repo/upload_leftovers.hpp"
#include "test_scratch.hpp"

// Runs finalize_stale_running_operation_jobs over job rows whose staging_json lists what an upload
// left behind, then checks the repository, the closed row and the log. Rows come either from
// insert_crashed, which writes them by hand, or from a child process that is killed while it
// uploads. Each entry names a repository by id, so a test inserts its repositories row before it
// sweeps; recovery takes the address and login from that row. The sweep closes a row once and
// returns how many rows it closed, whatever became of their entries.
extern char** environ;

namespace quorvane::jobs {
namespace {

namespace fs = std::filesystem;
using repo::s3_stand_in::Seen;
using repo::s3_stand_in::StandIn;

// The settings are read when the object is constructed. share_dir is the same share seen as a
// local folder: the tests plant and check files there directly, while recovery goes through SMB.
struct SmbServer {
  std::string host = testing::env_or("QUORV_TEST_SMB_HOST");
  // An unset and an empty variable both give port 0, as atoi of an empty string is 0.
  int port = std::atoi(testing::env_or("QUORV_TEST_SMB_PORT", "0").c_str());
  std::string share = testing::env_or("QUORV_TEST_SMB_SHARE");
  std::string user = testing::env_or("QUORV_TEST_SMB_USER");
  std::string password = testing::env_or("QUORV_TEST_SMB_PASSWORD");
  std::string share_dir = testing::env_or("QUORV_TEST_SMB_SHARE_DIR");
  bool present() const { return !host.empty() && !share.empty() && !user.empty() && !share_dir.empty(); }
};

// Adds to the job database what recovery needs to reach a repository: the repositories table, an
// installation key for its passwords and an SMB connector. The connector, the key and the log
// level are process-wide, so TearDown puts them back.
class LeftoverRecoveryTest : public testing::JobsDbTest {
 protected:
  void SetUp() override {
    JobsDbTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked here
    // before anything touches the database.
    if (IsSkipped()) return;
    // Must come before the first repository() call, which encrypts the password it stores.
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    // The suite's tests share one database, so the table may exist already; its rows are cleared
    // instead.
    exec("CREATE TABLE IF NOT EXISTS repositories (id SERIAL PRIMARY KEY, name VARCHAR(100), path VARCHAR(512), "
         "username VARCHAR(100), password BYTEA, storage_type VARCHAR(20) DEFAULT 'filesystem', config_json TEXT)");
    exec("DELETE FROM repositories");
    // libsmbclient reads ~/.smb/smb.conf: a home of the test's own.
    home = test_support::new_scratch_dir("qv-leftover-home-");
    fs::create_directories(home / ".smb");
    std::ofstream(home / ".smb" / "smb.conf") << "[global]\n";
    ::setenv("HOME", home.c_str(), 1);
    if (smb.present()) repo::set_smb_connector(repo::make_libsmbclient_connector(smb.port));
    // What was removed is logged at INFO.
    level = core::log_level();
    core::set_log_level(core::LogLevel::info);
  }
  // GoogleTest calls this after a skipped SetUp too, when level, folder and home still have their
  // initial values.
  void TearDown() override {
    core::set_log_level(level);
    repo::set_smb_connector(nullptr);
    appdb::detail::set_installation_key_for_tests(std::nullopt);
    std::error_code ec;
    // With an empty folder the first path would be the share's own directory, and remove_all would
    // wipe the whole share.
    if (!folder.empty()) {
      fs::remove_all(fs::path(smb.share_dir) / folder, ec);
      fs::remove_all(fs::path(smb.share_dir) / (folder + "-other"), ec);
    }
    if (!home.empty()) fs::remove_all(home, ec);
    JobsDbTest::TearDown();
  }

  // The id is chosen by the caller rather than by the sequence, so that staging entries can name
  // the repository by a known number.
  static void repository(int id, const std::string& path, const std::string& user, const std::string& password,
                         const std::string& type = "filesystem",
                         const std::optional<std::string>& config = std::nullopt) {
    exec("INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) "
         "VALUES ($1, $2, $3, $4, $5, $6, $7)",
         {std::to_string(id), "repo " + std::to_string(id), path, user,
          appdb::PgParam::bytes(appdb::encrypt_value(password)), type, appdb::PgParam(config)});
  }
  // A backup that this host's earlier process left running.
  static void insert_crashed(const std::string& id, const core::json& staging) {
    const double now = now_epoch();
    // The heartbeat is only 5 seconds old, so its age is not what gives the row away: owner_host
    // is this host, but owner_process is not this process.
    exec("INSERT INTO operation_jobs (id, status, started_at, heartbeat_at, owner_host, owner_process, staging_json) "
         "VALUES ($1, 'running', $2, $3, $4, '999999999-1', $5)",
         {id, fmt::format("{:.6f}", now - 60), fmt::format("{:.6f}", now - 5), process_host(), staging.dump()});
  }
  // The row must exist, as at(0, 0) reads its first cell; a NULL phase comes back as an empty
  // string.
  static std::string phase(const std::string& id) {
    return exec("SELECT phase FROM operation_jobs WHERE id = $1", {id}).at(0, 0).value_or("");
  }
  // A folder of the test's own on the share, open to the share's user.
  fs::path share_folder(const std::string& rel) {
    const fs::path dir = fs::path(smb.share_dir) / rel;
    fs::create_directories(dir);
    // The umask narrows the mode of new directories, so each level is opened explicitly. For
    // "x/srv_1/db" this sets db, srv_1 and x, and stops before the share's own directory.
    for (fs::path p = dir; p != fs::path(smb.share_dir) && !p.empty(); p = p.parent_path())
      ::chmod(p.c_str(), 0777);
    return dir;
  }
  static void write_share_file(const fs::path& path, const std::string& data = "cut off") {
    std::ofstream(path, std::ios::binary) << data;
    ::chmod(path.c_str(), 0666);
  }
  // The SMB spelling of the directory that share_folder(folder) makes locally. folder has to be
  // set before this is called.
  std::string root() const { return "//" + smb.host + "/" + smb.share + "/" + folder; }
  // Repository `id` on the test S3 service, under a prefix of its own: its
  // configuration and login.
  static std::tuple<repo::S3Config, std::string, std::string> test_s3_repository(int id) {
    repo::S3Config cfg;
    cfg.endpoint = testing::env_or("QUORV_TEST_S3_ENDPOINT");
    cfg.bucket = testing::env_or("QUORV_TEST_S3_BUCKET");
    cfg.region = testing::env_or("QUORV_TEST_S3_REGION", "us-east-1");
    // A random prefix keeps runs that share one bucket from seeing each other's objects.
    cfg.prefix = "qv-leftover-" + core::hex_encode(core::random_bytes(4));
    const std::string ak = testing::env_or("QUORV_TEST_S3_ACCESS_KEY");
    const std::string sk = testing::env_or("QUORV_TEST_S3_SECRET_KEY");
    repository(id, "", ak, sk, "s3", repo::s3_config_document(cfg));
    return {cfg, ak, sk};
  }

  SmbServer smb;
  std::string folder;
  fs::path home;
  core::LogLevel level = core::LogLevel::warning;
};

TEST_F(LeftoverRecoveryTest, AnOpenS3UploadIsAbortedWithTheRepositorysLoginAndOnlyUnderItsPrefix) {
  // Answers 204 to whatever arrives, so a request that should not have been sent shows up in
  // seen() and not as an error.
  StandIn server([](const Seen&, httplib::Response& res) { res.status = 204; });
  repo::S3Config cfg = server.cfg();
  cfg.prefix = "team";
  repository(1, "", "AKID-LEFT", "secret-left", "s3", repo::s3_config_document(cfg));
  repository(2, "//nas/backups", "u", "p");
  // The builder is given no prefix and no storage type, so it cannot judge whether a key belongs
  // to the repository. That check falls to recovery, which has the repositories row.
  const auto entry = [](int id, const std::string& key, const std::string& upload_id) {
    return *repo::s3_multipart_entry(id, key, upload_id);
  };
  const core::json staging = core::json::array({
      entry(1, "team/srv_1/orders/orders_2026.ozk", "U-1"),
      entry(1, "other/orders.ozk", "U-2"),      // outside the repository's prefix
      entry(1, "team/../other/x.ozk", "U-3"),   // climbing out of it
      entry(2, "team/orders.ozk", "U-4"),       // a repository that is no S3 one
      entry(9, "team/orders.ozk", "U-5"),       // no such repository
      core::json{{"remote", "s3"}, {"repository_id", "1"}, {"key", "team/a"}, {"upload_id", "U-6"}},  // malformed
  });
  core::LogCapture logs;
  insert_crashed("crashed-s3", staging);
  // The result counts rows and not entries: one row with six entries gives 1.
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 1);
  EXPECT_EQ(phase("crashed-s3"), "interrupted");

  const auto seen = server.seen();
  // Five of the six entries are turned down before any request is made, so the service sees the
  // abort of U-1 alone.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  // The listed key already includes the prefix "team", which must not be put in front a second
  // time.
  EXPECT_EQ(seen[0].path, "/locked/team/srv_1/orders/orders_2026.ozk");
  ASSERT_TRUE(seen[0].params.count("uploadId"));
  EXPECT_EQ(seen[0].params.find("uploadId")->second, "U-1");
  // The signature's credential starts with the access key, which shows that the login came from
  // the repository's row.
  EXPECT_NE(seen[0].header("Authorization").find("Credential=AKID-LEFT/"), std::string::npos);
  EXPECT_TRUE(logs.contains("Aborted the open S3 upload of an interrupted job"));
  EXPECT_TRUE(logs.contains("the key lies outside repository 1: other/orders.ozk (upload U-2)"));
  EXPECT_TRUE(logs.contains("the key lies outside repository 1: team/../other/x.ozk (upload U-3)"));
  EXPECT_TRUE(logs.contains("repository 2 is not an S3 repository"));
  EXPECT_TRUE(logs.contains("repository 9 is not an S3 repository"));
  EXPECT_TRUE(logs.contains("Staging entry of an interrupted job not understood"));
  // The secret key must stay out of every log line, those of refused entries included.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("secret-left"), std::string::npos);

  // Tried once: the closed row is not swept again.
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 0);
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(LeftoverRecoveryTest, AnAbortTheServiceRefusesIsLoggedAndRecoveryGoesOn) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    const char* logged;
  };
  for (const Case& c : {Case{"refused", 403, repo::s3_stand_in::error_xml("AccessDenied", "no"), "HTTP 403"},
                        Case{"already gone", 404, repo::s3_stand_in::error_xml("NoSuchUpload", "gone"),
                             "Open S3 upload of an interrupted job is already gone"}}) {
    SCOPED_TRACE(c.what);
    // Each round uses the same job id and repository id again, so the rows of the round before
    // have to go first.
    exec("DELETE FROM operation_jobs");
    exec("DELETE FROM repositories");
    StandIn server([&c](const Seen&, httplib::Response& res) { repo::s3_stand_in::xml(res, c.status, c.body); });
    repository(1, "", "AK", "SK", "s3", repo::s3_config_document(server.cfg()));
    const fs::path staging = config::app_temp_root();
    fs::create_directories(staging);
    const fs::path dump = staging / ("qv_leftover_" + std::to_string(::getpid()) + ".sql");
    std::ofstream(dump) << "data";
    core::LogCapture logs;
    // The remote entry comes first and a plain local path second. That the dump is gone afterwards
    // shows that a failed abort does not stop the rest of the list.
    insert_crashed("crashed", core::json::array({*repo::s3_multipart_entry(1, "db/db.ozk", "U"), dump.string()}));
    EXPECT_EQ(finalize_stale_running_operation_jobs(), 1);
    EXPECT_EQ(server.seen().size(), 1u);
    EXPECT_TRUE(logs.contains(c.logged));
    EXPECT_FALSE(fs::exists(dump));
    EXPECT_EQ(phase("crashed"), "interrupted");
  }
  // A service that does not answer at all.
  exec("DELETE FROM operation_jobs");
  exec("DELETE FROM repositories");
  repo::S3Config dead;
  // Nothing is expected to listen on port 1, so the connection itself fails and there is no HTTP
  // status to log, unlike in the two cases above.
  dead.endpoint = "http://127.0.0.1:1";
  dead.bucket = "b";
  repository(1, "", "AK", "SK", "s3", repo::s3_config_document(dead));
  core::LogCapture logs;
  insert_crashed("crashed", core::json::array({*repo::s3_multipart_entry(1, "db/db.ozk", "U")}));
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 1);
  EXPECT_TRUE(logs.contains("Open S3 upload of an interrupted job not aborted"));
}

// A row's list is bounded: a crafted one with thousands of entries costs
// no more requests than an honest one could.
TEST_F(LeftoverRecoveryTest, OnlyTheFirstThirtyTwoRemoteEntriesOfARowAreTaken) {
  StandIn server([](const Seen&, httplib::Response& res) { res.status = 204; });
  repository(1, "", "AK", "SK", "s3", repo::s3_config_document(server.cfg()));
  core::json staging = core::json::array();
  // Forty entries with ids U-0 to U-39, each well formed and inside the repository, so that only
  // the limit can hold any of them back.
  for (int i = 0; i < 40; ++i) staging.push_back(*repo::s3_multipart_entry(1, "db/db.ozk", "U-" + std::to_string(i)));
  core::LogCapture logs;
  insert_crashed("crafted", staging);
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 1);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 32u);
  // The last request carries U-31: the entries are taken from the front in list order, and U-32 to
  // U-39 are dropped.
  EXPECT_EQ(seen.back().params.find("uploadId")->second, "U-31");
  EXPECT_TRUE(logs.contains("names more than 32 remote entries"));
}

// The sweep runs on the heartbeat's thread: a share that makes each removal
// wait must not leave this process's live jobs without the heartbeats that
// keep another console from closing them (and removing their uploads).
TEST_F(LeftoverRecoveryTest, LiveJobsKeepTheirHeartbeatsWhileSlowSharesAreGivenUp) {
  // Stands for a share that times out. Each connect moves the job clock on by 11 seconds and then
  // throws, so the test covers long waits without waiting. The clock is borrowed and must outlive
  // the connector's use.
  struct SlowShare : repo::SmbConnector {
    core::ManualClock* clock;
    explicit SlowShare(core::ManualClock* c) : clock(c) {}
    std::shared_ptr<repo::SmbConnection> connect(const std::string&, const std::string&,
                                                 const std::string&) override {
      clock->advance(std::chrono::seconds(11));
      throw core::OsError("[Errno 110] Connection timed out", ETIMEDOUT);
    }
  };
  core::ManualClock clock;
  // Set before the jobs are made, so that their times and the simulated waits come from one clock.
  // The base TearDown takes it out again.
  detail::set_job_clock(&clock);
  repo::set_smb_connector(std::make_shared<SlowShare>(&clock));
  repository(1, "//nas/share/root", "user", "pw");
  ASSERT_TRUE(acquire_job("live", "Live backup"));
  // The live row needs a heartbeat in the table before the sweep, as the value to compare with
  // afterwards.
  maybe_persist_running_job("live", true);
  const auto beat = [] { return std::stod(exec("SELECT heartbeat_at FROM operation_jobs WHERE id = 'live'").at(0, 0).value()); };
  const double first = beat();
  // Two entries mean two connection attempts, and so 2 x 11 = 22 seconds on the job clock.
  insert_crashed("crashed", core::json::array({*repo::smb_private_upload_entry(1, "//nas/share/root/.a.ozk.crashed-00000001.part"),
                                               *repo::smb_private_upload_entry(1, "//nas/share/root/.b.ozk.crashed-00000002.part")}));
  core::LogCapture logs;
  // Only the crashed row is counted; the live one belongs to this process and has to stay open.
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 1);
  EXPECT_EQ(phase("crashed"), "interrupted");
  EXPECT_TRUE(logs.contains("Upload file of an interrupted job not removed"));
  // 22 s went by in the two removals; the live row was written after each.
  EXPECT_GE(beat(), first + 22);
  EXPECT_EQ(count("id = 'live' AND status = 'running' AND finished_at IS NULL"), 1);
  release_job("live", "ok");
}

// The test S3 service answers 405 to an abort: the open upload it keeps is
// logged, and the rest of the recovery is done.
TEST_F(LeftoverRecoveryTest, OnTheTestS3TheRefusedAbortIsLoggedAndRecoveryGoesOn) {
  if (testing::env_or("QUORV_TEST_S3_ENDPOINT").empty()) GTEST_SKIP() << "QUORV_TEST_S3_* not set";
  const auto [cfg, ak, sk] = test_s3_repository(1);

  // A real open upload: the run is "killed" as soon as the service made it
  // (its own abort is refused as well, so the upload stays open).
  const fs::path scratch = test_support::new_scratch_dir("qv-leftover-s3-");
  const fs::path archive = scratch / "db.ozk";
  // 2 MiB of data against the 1 MiB threshold set below makes put_file choose a multipart upload.
  std::ofstream(archive, std::ios::binary) << std::string(2u << 20, 'z');
  const std::string key = cfg.prefix + "/srv_1/db/db.ozk";
  std::string upload_id;
  repo::S3TransferOptions options;
  options.multipart_threshold = 1 << 20;
  // Runs once the service has given the upload an id. Throwing here leaves put_file before the
  // upload can be completed.
  options.on_multipart_open = [&](const std::string& id) {
    upload_id = id;
    throw core::RuntimeFailure("killed");
  };
  EXPECT_THROW(repo::put_file(cfg, ak, sk, archive.string(), key, options), core::RuntimeFailure);
  // An empty id would mean that the callback never ran, and so that there is no open upload to
  // recover.
  ASSERT_FALSE(upload_id.empty());

  const fs::path staging = config::app_temp_root();
  fs::create_directories(staging);
  const fs::path dump = staging / ("qv_leftover_s3_" + std::to_string(::getpid()) + ".sql");
  std::ofstream(dump) << "data";
  core::LogCapture logs;
  insert_crashed("crashed-s3rver", core::json::array({*repo::s3_multipart_entry(1, key, upload_id), dump.string()}));
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 1);
  EXPECT_TRUE(logs.contains("Open S3 upload of an interrupted job not aborted"));
  EXPECT_TRUE(logs.contains("HTTP 405"));
  // The abort failed and the upload stays on the service, so the log has to name its id for
  // someone to find it.
  EXPECT_TRUE(logs.contains(upload_id));
  EXPECT_FALSE(fs::exists(dump));
  EXPECT_EQ(phase("crashed-s3rver"), "interrupted");
  // Parts of an upload that was never completed do not form an object, so nothing may be found
  // under the key.
  EXPECT_FALSE(repo::head_object_size(cfg, ak, sk, key));
  fs::remove_all(scratch);
}

// A backup killed once its multipart upload on the test S3 was completed,
// before its record named the archive: the job's list names the object's key
// and size, the service holds that size under the key, and the job is closed
// as kept with the archive in its record; one killed while the upload was
// still open is closed as interrupted and leaves no object.
TEST_F(LeftoverRecoveryTest, ABackupKilledAfterItsMultipartUploadCompletedIsClosedAsKept) {
  if (testing::env_or("QUORV_TEST_S3_ENDPOINT").empty()) GTEST_SKIP() << "QUORV_TEST_S3_* not set";
  const auto [cfg, ak, sk] = test_s3_repository(1);
  const fs::path scratch = test_support::new_scratch_dir("qv-leftover-s3-kept-");
  const fs::path archive = scratch / "db.ozk";
  // 3 MiB, above the 1 MiB threshold. The same number goes into the placing entry, where recovery
  // can compare it with what the service holds.
  const std::uint64_t size = 3u << 20;
  std::ofstream(archive, std::ios::binary) << std::string(size, 'k');
  for (const bool completed : {true, false}) {
    SCOPED_TRACE(completed ? "completed" : "still open");
    // Each pass has its own key, so an object from the completed pass cannot be taken for one of
    // the interrupted pass.
    const std::string name = completed ? "db_2026.ozk" : "db_2027.ozk";
    const std::string key = cfg.prefix + "/srv_1/db/" + name;
    std::string upload_id;
    repo::S3TransferOptions options;
    options.multipart_threshold = 1 << 20;
    // In the completed pass the callback only notes the id and the upload runs to its end; in the
    // other it breaks off as soon as the upload is open.
    options.on_multipart_open = [&](const std::string& id) {
      upload_id = id;
      if (!completed) throw core::RuntimeFailure("killed");
    };
    if (completed) {
      repo::put_file(cfg, ak, sk, archive.string(), key, options);
    } else {
      EXPECT_THROW(repo::put_file(cfg, ak, sk, archive.string(), key, options), core::RuntimeFailure);
    }
    ASSERT_FALSE(upload_id.empty());
    const std::string id = std::string("killed-") + (completed ? "after" : "during");
    const core::json row{{"db", "db"}, {"status", "OK"}, {"file", name}, {"repository_id", 1}};
    // Both passes list the same two kinds of entry, as a run killed at either moment would have
    // left them. The list alone does not tell the passes apart; the object on the service does.
    insert_crashed(id, core::json::array({*repo::s3_placing_entry(1, key, name, size, row),
                                          *repo::s3_multipart_entry(1, key, upload_id)}));
    // Gives the row the message of a run in mid-upload, so the test can see whether recovery
    // replaces it (kept) or leaves its beginning in place (interrupted).
    exec("UPDATE operation_jobs SET kind = 'backup', message = $1 WHERE id = $2",
         {"📤 Uploading backup to repository: " + name + " (3 MB)", id});
    EXPECT_EQ(finalize_stale_running_operation_jobs(), 1);
    const auto closed = exec("SELECT status, phase, message, details_json FROM operation_jobs WHERE id = $1", {id});
    ASSERT_EQ(closed.rows(), 1u);
    EXPECT_EQ(closed.at(0, 0), completed ? "ok" : "error");
    EXPECT_EQ(closed.at(0, 1), completed ? "done" : "interrupted");
    const std::string message = closed.at(0, 2).value_or("");
    // rfind with position 0 matches only at the start, so this tests the message's prefix.
    EXPECT_EQ(message.rfind(completed ? "✅ " : "📤 ", 0), 0u) << message;
    EXPECT_EQ(message.find(name + " was stored whole and is kept") != std::string::npos, completed) << message;
    // A missing or unreadable record becomes a JSON null, which is no array, so the next check
    // reads it as "no archive recorded".
    const core::json details = core::read_json(closed.at(0, 3).value_or("")).value_or(core::json());
    EXPECT_EQ(details.is_array() && details.size() == 1 && details[0].value("file", "") == name, completed)
        << details.dump();
    const auto stored = repo::head_object_size(cfg, ak, sk, key);
    if (completed) {
      ASSERT_TRUE(stored);
      EXPECT_EQ(static_cast<std::uint64_t>(*stored), size);
      // Recovery keeps a completed archive, so the test has to delete the object itself.
      repo::delete_key(cfg, ak, sk, key);
    } else {
      EXPECT_FALSE(stored);
    }
  }
  fs::remove_all(scratch);
}

TEST_F(LeftoverRecoveryTest, APrivateUploadFileIsRemovedFromTheShareAndNothingElse) {
  if (!smb.present()) GTEST_SKIP() << "QUORV_TEST_SMB_* not set";
  folder = "qv-leftover-" + core::hex_encode(core::random_bytes(4));
  const fs::path db_dir = share_folder(folder + "/srv_1/db");
  const fs::path other_dir = share_folder(folder + "-other");
  // A private name carries the id of its job: "crashed-smb" here matches the row inserted below,
  // while the next name belongs to job "backup-9".
  const std::string name = ".db_2026.ozk.crashed-smb-0a1b2c3d.part";
  const std::string of_other_job = ".db_2026.ozk.backup-9-0a1b2c3d.part";
  write_share_file(db_dir / name);
  write_share_file(db_dir / of_other_job);            // another job's private file
  write_share_file(db_dir / (name + ".part"));      // its transfer's own part file
  write_share_file(db_dir / "db_2026.ozk", "done");  // a finished archive
  write_share_file(other_dir / name);                // a private name outside the root
  // A folder whose name fits the job's private files in every part, so only its being a folder can
  // save it.
  fs::create_directories(db_dir / ".dir.ozk.crashed-smb-0a1b2c3d.part");
  write_share_file(db_dir / ".other.ozk.job-7.part");
  repository(1, root(), smb.user, smb.password);
  repository(2, "//127.0.0.1:1/" + smb.share, smb.user, smb.password);  // a share that does not answer

  const auto entry = [](int id, const std::string& path) { return *repo::smb_private_upload_entry(id, path); };
  const std::string stored_dir = repo::r_join(root(), "srv_1", "db");
  // Only the first entry may lead to a removal. The fourth climbs from folder/srv_1/db up three
  // levels to the share and down into the "-other" folder; the fifth names that place directly. As
  // "-other" begins with the repository folder's own name, a bare comparison of leading characters
  // would let it pass.
  const core::json staging = core::json::array({
      entry(1, repo::r_join(stored_dir, name)),
      entry(1, repo::r_join(stored_dir, "db_2026.ozk")),
      entry(1, repo::r_join(stored_dir, of_other_job)),
      entry(1, stored_dir + "\\..\\..\\..\\" + folder + "-other\\" + name),
      entry(1, "//" + smb.host + "/" + smb.share + "/" + folder + "-other/" + name),
      entry(1, repo::r_join(stored_dir, ".dir.ozk.crashed-smb-0a1b2c3d.part")),
      entry(2, "//127.0.0.1:1/" + smb.share + "/" + name),
      entry(7, repo::r_join(stored_dir, ".other.ozk.job-7.part")),  // no such repository
  });
  core::LogCapture logs;
  insert_crashed("crashed-smb", staging);
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 1);
  EXPECT_EQ(phase("crashed-smb"), "interrupted");

  EXPECT_FALSE(fs::exists(db_dir / name));
  // The list names only the private file; its transfer's ".part" companion has to be found from
  // that name and removed along with it.
  EXPECT_FALSE(fs::exists(db_dir / (name + ".part")));
  EXPECT_TRUE(fs::exists(db_dir / "db_2026.ozk"));
  EXPECT_TRUE(fs::exists(db_dir / of_other_job));
  // The file has the right private name for this job, so its place outside the repository is what
  // protects it.
  EXPECT_TRUE(fs::exists(other_dir / name));
  EXPECT_TRUE(fs::is_directory(db_dir / ".dir.ozk.crashed-smb-0a1b2c3d.part"));
  // Repository 7 has no row, so there is no login or root to go by, and the file stays although it
  // lies inside repository 1.
  EXPECT_TRUE(fs::exists(db_dir / ".other.ozk.job-7.part"));
  EXPECT_TRUE(logs.contains("Removed the upload file of an interrupted job"));
  EXPECT_TRUE(logs.contains("not a private upload file inside repository 1"));
  EXPECT_TRUE(logs.contains("is a folder"));
  EXPECT_TRUE(logs.contains("not the private file of job crashed-smb"));
  EXPECT_TRUE(logs.contains("repository 7 is not there"));
  EXPECT_TRUE(logs.contains("Upload file of an interrupted job not removed: \\\\127.0.0.1:1\\"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find(smb.password), std::string::npos);
}

// A local placement's private file goes only while it is the file the
// entry recorded (its identity), inside the repository's folder: never
// another file of that name, one outside the folder, or one through a link.
TEST_F(LeftoverRecoveryTest, ALocalPrivateFileIsRemovedOnlyWhileItIsTheRunsOwn) {
  const fs::path root = test_support::new_scratch_dir("qv-leftover-local-");
  const fs::path db_dir = root / "srv_1" / "db";
  const fs::path outside = test_support::new_scratch_dir("qv-leftover-outside-");
  fs::create_directories(db_dir);
  repository(1, root.string(), "", "");
  // Writes a file and returns the identity it has at that moment, as a run would record it for its
  // own private file.
  const auto make = [](const fs::path& path) {
    std::ofstream(path, std::ios::binary) << "archive";
    return repo::local_file_identity(path.string());
  };
  const fs::path own = db_dir / ".db_a.ozk.11.part";
  const fs::path replaced = db_dir / ".db_b.ozk.22.part";
  const fs::path far = outside / ".db_c.ozk.33.part";
  const std::string own_id = make(own);
  const std::string replaced_id = make(replaced);
  // Another file under the name since (made while the first was there).
  make(db_dir / "other");
  // Two files that exist at once cannot share an inode, whereas deleting and writing anew might
  // reuse the number. The rename then puts the second file under the recorded name, while
  // replaced_id still describes the first.
  fs::rename(db_dir / "other", replaced);
  const std::string far_id = make(far);
  // Gives the outside file a second path that begins with the repository folder, so a check of the
  // path's text alone would accept it.
  fs::create_directory_symlink(outside, root / "linked");
  const core::json row{{"db", "db"}, {"status", "OK"}};
  const auto entry = [&](const fs::path& path, const std::string& identity, const std::string& name) {
    return *repo::local_placing_entry(1, path.string(), identity, name, row);
  };
  core::LogCapture logs;
  // The two entries for the outside file carry its true identity, so only its location can refuse
  // them; the replaced file lies in the right place and is refused by identity.
  insert_crashed("crashed-local", core::json::array({entry(own, own_id, "db_a.ozk"),
                                                     entry(replaced, replaced_id, "db_b.ozk"),
                                                     entry(far, far_id, "db_c.ozk"),
                                                     entry(root / "linked" / far.filename(), far_id, "db_c.ozk")}));
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 1);
  EXPECT_EQ(phase("crashed-local"), "interrupted");
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(replaced));
  EXPECT_TRUE(fs::exists(far));
  EXPECT_TRUE(logs.contains("Removed the private file of an interrupted placement"));
  EXPECT_TRUE(logs.contains("it is not the run's own"));
  EXPECT_TRUE(logs.contains("outside the repository folder"));
  // Nothing of them was placed: the record names no archive.
  EXPECT_EQ(exec("SELECT details_json FROM operation_jobs WHERE id = 'crashed-local'").at(0, 0).value_or("[]"), "[]");
  fs::remove_all(root);
  fs::remove_all(outside);
}

// The child side of the killed-upload test: a backup job that uploads from
// a pipe into the share until it is killed.
TEST(LeftoverRecoveryChild, UploadUntilKilled) {
  // The variable is set only by the parent test below. In an ordinary run of the binary this test
  // therefore skips itself.
  const std::string fifo = testing::env_or("QV_LEFTOVER_FIFO");
  if (fifo.empty()) GTEST_SKIP() << "helper of AKilledUploadLeavesNothingOnTheShareAfterRecovery";
  config::set("SERVER", testing::env_or("QUORV_TEST_PG_HOST"));
  config::set("PG_PORT", testing::env_or("QUORV_TEST_PG_PORT"));
  config::set("PG_ADMIN_USER", testing::env_or("QUORV_TEST_PG_USER", "postgres"));
  config::set("PGPASSWORD", testing::env_or("QUORV_TEST_PG_PASSWORD"));
  // Joins the parent's database by name. This is a plain TEST, so no fixture creates a database
  // here or empties the job table.
  config::set("DB_NAME", testing::env_or("QV_LEFTOVER_DB"));
  SmbServer smb;
  repo::set_smb_connector(repo::make_libsmbclient_connector(smb.port));
  const std::string job_id = "killed-upload";
  ASSERT_TRUE(acquire_job(job_id, "backup"));
  repo::r_upload_unique(
      fifo, testing::env_or("QV_LEFTOVER_DIR"), [](int n) { return "db_" + std::to_string(n) + ".ozk"; }, "killed-upload-0000000b",
      64u << 20, 1000, smb.user, smb.password, [&](const std::string& stored, bool present) {
        // Keeps the job's list in step with the share: the entry goes in when the file is reported
        // present and out when it is gone. A killed process runs no clean-up, so this list is what
        // recovery has to go by.
        const auto entry = repo::smb_private_upload_entry(1, stored);
        if (present) {
          add_job_staging_entry(job_id, *entry);
        } else {
          drop_job_staging_entry(job_id, *entry);
        }
      });
}

TEST_F(LeftoverRecoveryTest, AKilledUploadLeavesNothingOnTheShareAfterRecovery) {
  if (!smb.present()) GTEST_SKIP() << "QUORV_TEST_SMB_* not set";
  folder = "qv-leftover-" + core::hex_encode(core::random_bytes(4));
  const fs::path db_dir = share_folder(folder + "/srv_1/db");
  repository(1, root(), smb.user, smb.password);
  const fs::path scratch = test_support::new_scratch_dir("qv-leftover-fifo-");
  const std::string fifo = (scratch / "dump.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // On Linux this link leads to the running test binary, so the child is the same program,
  // narrowed by the filter to the one helper test.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=LeftoverRecoveryChild.UploadUntilKilled";
  std::vector<std::string> env_strings;
  // The child needs the parent's settings for PostgreSQL and Samba, and the HOME that SetUp put in
  // place, so the whole environment is copied before the three variables are added.
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.push_back("QV_LEFTOVER_FIFO=" + fifo);
  env_strings.push_back("QV_LEFTOVER_DB=" + db_name);
  env_strings.push_back("QV_LEFTOVER_DIR=" + repo::r_join(root(), "srv_1", "db"));
  // These pointers lead into env_strings, so they are taken after its last push_back; a later one
  // could move the strings and leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

  // Opening a pipe for writing blocks until a reader opens it, so this line also waits for the
  // child to begin its upload.
  const int out = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(out, 0);
  const std::string chunk(1 << 20, 'k');
  // 4 MiB is more than a pipe holds by default, so the writes finish only as the child reads. The
  // write end then stays open: the child sees no end of file and cannot complete the upload.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(::write(out, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  // Wait until the share holds part of the upload, then kill the process.
  const fs::path transfer = db_dir / ".db_1.ozk.killed-upload-0000000b.part.part";
  bool started = false;
  // Polls for up to 600 x 50 ms = 30 seconds. An empty file does not count, as the kill should
  // come when data has reached the share.
  for (int i = 0; i < 600 && !started; ++i) {
    std::error_code ec;
    started = fs::exists(transfer, ec) && fs::file_size(transfer, ec) > 0;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(child, SIGKILL);
  // Waiting for the child makes sure that it is gone before recovery looks at its row.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(out);
  // Checked only after the child has been killed and reaped, so a failure here leaves no process
  // behind.
  ASSERT_TRUE(started) << "the upload never began";
  // Death by signal shows that the child was still at work and did not end by itself, in which
  // case it could have tidied up.
  EXPECT_TRUE(WIFSIGNALED(status));

  // The job's row names the private file; recovery removes what is there.
  const auto named = exec("SELECT staging_json FROM operation_jobs WHERE id = 'killed-upload'");
  ASSERT_EQ(named.rows(), 1u);
  EXPECT_NE(named.at(0, 0).value_or("").find(".db_1.ozk.killed-upload-0000000b.part"), std::string::npos);
  core::LogCapture logs;
  EXPECT_EQ(finalize_stale_running_operation_jobs(), 1);
  EXPECT_EQ(phase("killed-upload"), "interrupted");
  EXPECT_FALSE(fs::exists(transfer));
  EXPECT_FALSE(fs::exists(db_dir / ".db_1.ozk.killed-upload-0000000b.part"));
  // An empty folder also rules out a finished "db_1.ozk", which the checks by name would not
  // notice.
  EXPECT_TRUE(fs::is_empty(db_dir));
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace quorvane::jobs
