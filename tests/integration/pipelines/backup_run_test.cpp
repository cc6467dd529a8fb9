// The backup run against the real test servers: PostgreSQL dumps into a
// local folder, an SMB share and an S3 bucket, a Samba server restarted
// between two backups, a MariaDB dump, fake pg_dump programs for the failure
// paths and a stop, and a fake adapter for the SQL Server progress band.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "backup_fixture.hpp"
#include "exfat_mount.hpp"
#include "private_mariadb.hpp"
#include "private_pg_cluster.hpp"
#include "archive/backup_naming.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/mysql.hpp"
#include "integration/final_line_kill.hpp"
#include "integration/kill_child.hpp"
#include "integration/mysql_creation_settings.hpp"
#include "integration/test_servers.hpp"
#include "integration/repo/private_smbd.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/task_status.hpp"
#include "jobs/job_store.hpp"
#include "jobs/job_recovery.hpp"
#include "pipelines/restore.hpp"
#include "jobs/end_warnings.hpp"
#include "jobs/job_registry.hpp"
#include "link_swap.hpp"
#include "placement_seam.hpp"
#include "pipelines/backup.hpp"
#include "pipelines/backup_workers.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/roles.hpp"
#include "pipelines/server_watch.hpp"
#include "pipelines/test_database.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_s3.hpp"
#include "repo/s3_stand_in.hpp"
#include "repo/smb_client.hpp"
#include "repo/storage_names.hpp"
#include "reports/report_scan.hpp"

namespace quorvane::pipelines {
namespace {

using namespace std::chrono_literals;
using qv_test::env_or;
namespace fs = std::filesystem;

// The S3 stand-in's answer to a read of an object: its body, or 404 when
// there is none (`body` null).
void answer_object_read(const std::string* body, httplib::Response& res) {
  if (body == nullptr) return repo::s3_stand_in::xml(res, 404, "");
  res.set_content(*body, "application/octet-stream");
  res.status = 200;
}

class BackupRunTest : public qv_test::BackupFixture {
 protected:
  // A repository row for the S3 stand-in's `cfg` in the bucket `bucket`.
  std::string s3_repository(repo::S3Config cfg, const std::string& bucket) {
    cfg.bucket = bucket;
    return insert_id(
        "INSERT INTO repositories (name, path, username, password, storage_type, config_json) VALUES ($1, $2, $3, "
        "$4, $5, $6)",
        {"Bucket", "", "AK", appdb::PgParam::bytes(token("SK")), "s3", repo::s3_config_document(cfg)});
  }
  BackupArgs args_for(const std::string& db) {
    BackupArgs a;
    a.db = db;
    a.user = "alice";
    a.server_id = server_id_;
    a.send_email_report = false;
    return a;
  }
  long long metric_rows(const std::string& db) {
    auto conn = this->db();
    return std::stoll(*conn.exec("SELECT count(*) FROM backup_metrics WHERE database_name = $1", {db}).at(0, 0));
  }
  bool staging_empty() { return files_under(staging_).empty(); }
  // The MariaDB client on the test server, with `option` (a client
  // character set) when given, on `db` when given.
  core::RunResult mysql_client(const std::string& option, const std::string& db, const std::string& text) {
    const db_engines::ServerCredentials creds = test_support::test_mysql_credentials();
    std::vector<std::string> argv = {"mysql"};
    if (!option.empty()) argv.push_back(option);
    argv.insert(argv.end(), {"-N", "-B", "-h", creds.host, "-P", creds.port, "-u", creds.username, "-e", text});
    if (!db.empty()) argv.push_back(db);
    return core::run_capture(argv, {{"MYSQL_PWD", creds.password}});
  }
  // The test MariaDB as a server record named "Maria".
  std::string maria_server_id() {
    const db_engines::ServerCredentials creds = test_support::test_mysql_credentials();
    return insert_id(
        "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
        {"Maria", creds.host, creds.port, creds.username, appdb::PgParam::bytes(token(creds.password)), "mysql"});
  }
  // One backup as a job of its own, released "ok": its result and the
  // job's record as the run left it.
  std::pair<std::optional<core::json>, std::optional<core::json>> backup_as_job(const std::string& job,
                                                                                BackupArgs a) {
    if (!jobs::acquire_job(job, "backup:" + a.db, {{"kind", "backup"}})) return {};
    std::optional<core::json> result;
    {
      jobs::JobThreadScope scope(job);
      a.job_id = job;
      result = run_backup(a);
    }
    auto record = jobs::active_job(job);
    jobs::release_job(job, "ok");
    return {std::move(result), std::move(record)};
  }
};

TEST_F(BackupRunTest, PostgresIntoLocalFolderRestoresEqual) {
  const auto result = run_backup(args_for(source_db_));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->at("status"), "OK") << result->dump();
  const std::string file = result->at("file");
  EXPECT_TRUE(std::regex_match(file, std::regex(source_db_ + R"(_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.ozk)"))) << file;
  const fs::path stored = server_folder() / source_db_ / file;
  ASSERT_TRUE(fs::exists(stored));
  EXPECT_EQ(result->at("size_bytes"), fs::file_size(stored));
  EXPECT_EQ(result->at("size_kb"), fs::file_size(stored) / 1024);
  EXPECT_EQ(result->at("repository_id"), std::stoll(repo_id_));
  EXPECT_GT(result->at("sql_size_bytes").get<long long>(), 0);
  EXPECT_EQ(fingerprint(restore_into_new_db(stored)), fingerprint(source_db_));
  EXPECT_NE(history_text().find(",Backup," + source_db_ + "," + file + ",OK,alice\n"), std::string::npos);
  EXPECT_EQ(metric_rows(source_db_), 1);
  EXPECT_TRUE(staging_empty()) << files_under(staging_).size();
  auto& ts = jobs::task_status();
  EXPECT_FALSE(ts.flag("running"));
  EXPECT_EQ(ts.get("progress"), 100);
  EXPECT_EQ(ts.get_string("message"), "✅ Backup completed: " + source_db_);
}

// Once the archive is published, a history line that cannot be written is
// a warning: the backup stays "OK", its job "ok", and the job's final
// message names the failure; a server's backup names it with the database.
TEST_F(BackupRunTest, AHistoryLineThatCannotBeWrittenIsAWarningOfAPublishedBackup) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> run;
    std::string head;
  };
  const Case cases[] = {
      {"single",
       [&](const std::string& id) { run_single_backup(SingleBackupJob{source_db_, id, std::stoll(server_id_), "alice"}); },
       "✅ Backup completed: " + source_db_ + " ⚠️ Warning: The history line was not written: "},
      {"server",
       [&](const std::string& id) {
         ServerBackupJob job;
         job.databases = {source_db_};
         job.server_id = std::stoll(server_id_);
         job.server_id_text = server_id_;
         job.server_name = "Main PG";
         job.user = "alice";
         job.job_id = id;
         job.send_email_report = false;
         run_all(job);
       },
       "✅ Backup of 1 database completed ⚠️ Warning: " + source_db_ + ": The history line was not written: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(data_dir_ / "history.csv", ec);
    fs::create_directories(data_dir_ / "history.csv");
    const std::string job_id = "backup-history-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    ASSERT_TRUE(jobs::acquire_job(job_id, "backup:" + source_db_, {{"kind", "backup"}}));
    c.run(job_id);
    fs::remove_all(data_dir_ / "history.csv");
    core::json job;
    for (const auto& j : jobs::recent_jobs())
      if (j.value("id", "") == job_id) job = j;
    EXPECT_EQ(job.value("status", ""), "ok") << job.dump();
    EXPECT_EQ(job.value("ok", 0), 1);
    const std::string message = job.value("message", "");
    EXPECT_EQ(message.rfind(c.head, 0), 0u) << message;
    EXPECT_EQ(jobs::task_status().get_string("message"), message);
    // The final line ends the job's log, once.
    const core::json log = job.value("log", core::json::array());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), message);
    EXPECT_EQ(std::count(log.begin(), log.end(), core::json(message)), 1) << log.dump();
    EXPECT_TRUE(staging_empty());
  }
  EXPECT_EQ(files_under(server_folder() / source_db_).size(), 2u);
}

// A stored archive key that this installation's key cannot read (written
// under another installation key) refuses the backup saying so, instead of
// asking for a key to be set, and the stored row stays as it was.
TEST_F(BackupRunTest, AnArchiveKeyThisInstallationCannotReadIsToldAsUnreadable) {
  const std::string other = appdb::generate_master_encryption_key();
  const std::string foreign = core::Fernet(other).encrypt("archive-key-of-another-installation");
  {
    auto conn = db();
    conn.exec("DELETE FROM settings WHERE category = 'app' AND key = 'backup_encryption_key'");
    conn.exec("INSERT INTO settings (category, key, value) VALUES ('app', 'backup_encryption_key', $1)",
              {appdb::PgParam::bytes(foreign)});
  }
  appdb::invalidate_setting_cache();
  appdb::load_runtime_settings();
  const auto result = run_backup(args_for(source_db_));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value("status", ""), "ERROR") << result->dump();
  EXPECT_EQ(result->value("compression_info", ""), std::string("ERROR: ") + appdb::kBackupKeyUnreadableMessage);
  EXPECT_EQ(result->value("compression_info", "").find("Ustaw klucz"), std::string::npos);
  auto conn = db();
  EXPECT_EQ(conn.exec("SELECT value FROM settings WHERE category = 'app' AND key = 'backup_encryption_key'")
                .bytes(0, 0)
                .value_or(""),
            foreign);
  EXPECT_TRUE(files_under(server_folder() / source_db_).empty());
  EXPECT_TRUE(staging_empty());
}

// So is a restore of an archive made before, and a test database made
// from it: neither asks for a key to be set.
TEST_F(BackupRunTest, AnUnreadableArchiveKeyRefusesRestoresAndTestDatabasesSayingSo) {
  const auto backup = run_backup(args_for(source_db_));
  ASSERT_TRUE(backup);
  ASSERT_EQ(backup->at("status"), "OK") << backup->dump();
  const std::string file = backup->at("file").get<std::string>();
  {
    auto conn = db();
    conn.exec("DELETE FROM settings WHERE category = 'app' AND key = 'backup_encryption_key'");
    conn.exec("INSERT INTO settings (category, key, value) VALUES ('app', 'backup_encryption_key', $1)",
              {appdb::PgParam::bytes(core::Fernet(appdb::generate_master_encryption_key()).encrypt("other-key"))});
  }
  appdb::invalidate_setting_cache();
  appdb::load_runtime_settings();
  const std::string target = "qvkey_" + core::hex_encode(core::random_bytes(5));
  extra_dbs_.push_back(target);
  const auto told = [](const std::string& message) {
    EXPECT_NE(message.find(appdb::kBackupKeyUnreadableMessage), std::string::npos) << message;
    EXPECT_EQ(message.find("wymaga"), std::string::npos) << message;
  };
  RestoreOptions o;
  o.server_id = std::stoll(server_id_);
  o.repository_id = std::stoll(repo_id_);
  o.target_db = target;
  o.send_email_report = false;
  EXPECT_FALSE(run_restore(source_db_, file, o));
  told(jobs::task_status().get_string("message"));
  run_create_test_db({source_db_, target, file, "alice", std::stoll(server_id_), std::stoll(repo_id_)});
  told(jobs::task_status().get_string("message"));
  auto conn = db();
  EXPECT_TRUE(conn.exec("SELECT 1 FROM pg_database WHERE datname = $1", {target}).rows() == 0);
  EXPECT_TRUE(staging_empty());
}

TEST_F(BackupRunTest, BatchModeLeavesTheBatchRunning) {
  auto a = args_for(source_db_);
  a.batch_mode = true;
  jobs::task_status().set("progress", 37);
  const auto r = run_backup(a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("status"), "OK");
  auto& ts = jobs::task_status();
  EXPECT_TRUE(ts.flag("running"));
  EXPECT_EQ(ts.get("current_db"), nullptr);
  EXPECT_EQ(ts.get_string("message"), "✅ Backup completed: " + source_db_);
  EXPECT_EQ(metric_rows(source_db_), 1);
  // An error in batch mode leaves running and progress to the batch too.
  ts.set("progress", 12);
  auto bad = args_for("../x");
  bad.batch_mode = true;
  const auto e = run_backup(bad);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->at("status"), "ERROR");
  EXPECT_TRUE(ts.flag("running"));
  EXPECT_EQ(ts.get("progress"), 12);
}

TEST_F(BackupRunTest, TwoRunsInOneSecondLeaveTwoArchives) {
  set("backup_filename_pattern", "{database}_fixed");
  appdb::load_runtime_settings();
  std::optional<core::json> a, b;
  std::thread t1([&] { a = run_backup(args_for(source_db_)); });
  std::thread t2([&] { b = run_backup(args_for(source_db_)); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->at("status"), "OK");
  EXPECT_EQ(b->at("status"), "OK");
  EXPECT_NE(a->at("file"), b->at("file"));
  const auto third = run_backup(args_for(source_db_));
  EXPECT_EQ(third->at("file"), source_db_ + "_fixed_3.ozk");
  const std::vector<std::string> expected = {source_db_ + "_fixed.ozk", source_db_ + "_fixed_2.ozk",
                                             source_db_ + "_fixed_3.ozk"};
  EXPECT_EQ(files_under(server_folder() / source_db_), expected);
  EXPECT_TRUE(staging_empty());
}

TEST_F(BackupRunTest, AFolderWithoutHardLinksKeepsEveryArchive) {
  set("backup_filename_pattern", "{database}_fixed");
  appdb::load_runtime_settings();
  // A folder without hard links that renames without replacing, then one
  // that does neither (the name taken by the first run).
  std::optional<core::json> first, second, third;
  {
    core::PlacementCallsOverride seam(test_support::folder_without_links(true));
    first = run_backup(args_for(source_db_));
  }
  core::PlacementCalls calls = test_support::folder_without_links(false);
  {
    core::PlacementCallsOverride seam(calls);
    second = run_backup(args_for(source_db_));
  }
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->at("status"), "OK") << first->dump();
  ASSERT_EQ(second->at("status"), "OK") << second->dump();
  EXPECT_EQ(first->at("file"), source_db_ + "_fixed.ozk");
  EXPECT_EQ(second->at("file"), source_db_ + "_fixed_2.ozk");
  const fs::path folder = server_folder() / source_db_;
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(folder / (source_db_ + "_fixed_2.ozk"))),
            second->at("size_bytes").get<std::int64_t>());
  // A rename over the claimed name that fails: the run fails, and neither
  // the claimed name nor its private file stays.
  calls.rename = [](int, const char*, const char*) {
    errno = ENOSPC;
    return -1;
  };
  {
    core::PlacementCallsOverride seam(calls);
    third = run_backup(args_for(source_db_));
  }
  ASSERT_TRUE(third);
  EXPECT_EQ(third->at("status"), "ERROR");
  EXPECT_NE(third->dump().find("No space left on device"), std::string::npos) << third->dump();
  const std::vector<std::string> expected = {source_db_ + "_fixed.ozk", source_db_ + "_fixed_2.ozk"};
  EXPECT_EQ(files_under(folder), expected);
  EXPECT_TRUE(staging_empty());
}

// In a folder that ignores letter case, a database spelt like another whose
// folder is there gets no backup: its folder would be the other's, and the
// run ends before anything is written. In a folder of its own, a name that
// records another spelling gets the database's name in front, so that the
// backup is told apart.
TEST_F(BackupRunTest, AFolderThatIgnoresCaseTakesNoSecondSpellingAndGetsNamesThatTellTheDatabase) {
  quorvane::test_support::ExfatMount disk(data_dir_ / "exfat");
  if (const std::string why = disk.mount(); !why.empty()) GTEST_SKIP() << why;
  repo_root_ = disk.path() / "repo";
  db().exec("UPDATE repositories SET path = $1 WHERE id = $2", {repo_root_.string(), repo_id_});
  std::string other = source_db_;
  for (char& c : other) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fs::create_directories(server_folder() / other);
  std::ofstream(server_folder() / other / (other + "_2024-01-01_00-00-00.ozk")) << "x";
  set("backup_filename_pattern", "{database}_fixed");
  appdb::load_runtime_settings();
  const auto refused = run_backup(args_for(source_db_));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("status"), "ERROR") << refused->dump();
  const std::string told = refused->at("compression_info").get<std::string>();
  EXPECT_NE(told.find("gets no backup folder in this repository: its storage ignores letter case"),
            std::string::npos)
      << told;
  EXPECT_NE(told.find("Nothing was written"), std::string::npos) << told;
  const std::vector<std::string> kept = {other + "_2024-01-01_00-00-00.ozk"};
  EXPECT_EQ(files_under(server_folder() / other), kept);
  EXPECT_TRUE(staging_empty());

  fs::remove_all(server_folder() / other);
  struct Case {
    std::string pattern, file;
  };
  for (const Case& c : {Case{"{database}_fixed", source_db_ + "_fixed.ozk"},
                        Case{other + "_fixed", source_db_ + "_" + other + "_fixed.ozk"}}) {
    SCOPED_TRACE(c.pattern);
    set("backup_filename_pattern", c.pattern);
    appdb::load_runtime_settings();
    const auto result = run_backup(args_for(source_db_));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->at("status"), "OK") << result->dump();
    const std::string file = result->at("file");
    EXPECT_EQ(file, c.file);
    EXPECT_EQ(quorvane::archive::database_named_in_backup(file, source_db_), source_db_);
  }
  EXPECT_EQ(files_under(server_folder() / source_db_).size(), 2u);
}

// A server's or a database's folder that is a link leading out of the
// repository, or to another of its folders, would take a backup that no
// list, download or restore reaches: the run fails, told, before anything
// is written. The repository's own root may be a link.
TEST_F(BackupRunTest, AFolderLeadingOutOfTheRepositoryIsRefusedBeforeAnythingIsWritten) {
  const fs::path outside = data_dir_ / "outside";
  struct Case {
    std::string what;
    fs::path link, target;
  };
  const std::vector<Case> cases = {
      {"server folder out", server_folder(), outside / "server"},
      {"database folder out", server_folder() / source_db_, outside / "db"},
      {"server folder to another of the repository", server_folder(), repo_root_ / "server_99_Else"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(server_folder());
    fs::create_directories(c.target);
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(c.target, c.link);
    const auto r = run_backup(args_for(source_db_));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("status"), "ERROR") << r->dump();
    EXPECT_NE(r->at("compression_info").get<std::string>().find("leads out of the repository through a link"),
              std::string::npos)
        << r->dump();
    EXPECT_NE(jobs::task_status().get_string("message").find("leads out of the repository through a link"),
              std::string::npos)
        << jobs::task_status().get_string("message");
    EXPECT_TRUE(fs::is_empty(c.target));
    EXPECT_TRUE(staging_empty());
  }
  fs::remove_all(server_folder());
  fs::remove_all(repo_root_ / "server_99_Else");
  const fs::path linked_root = data_dir_ / "linked_repo";
  fs::create_directory_symlink(repo_root_, linked_root);
  db().exec("UPDATE repositories SET path = $1 WHERE id = $2", {linked_root.string(), repo_id_});
  const auto r = run_backup(args_for(source_db_));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->at("status"), "OK") << r->dump();
  EXPECT_TRUE(fs::exists(server_folder() / source_db_ / r->at("file").get<std::string>()));
}

// The database folder exchanged for a link to a folder outside the
// repository over and over while backups run: each backup either lands in
// the folder itself or fails, told; nothing, a private file neither, ever
// reaches the folder outside.
TEST_F(BackupRunTest, AFolderSwappedForALinkDuringBackupsTakesNothingOutside) {
  const fs::path outside = data_dir_ / "outside";
  const fs::path folder = server_folder() / source_db_;
  fs::create_directories(outside);
  fs::create_directories(folder);
  std::vector<std::string> placed;
  int refused = 0;
  {
    test_support::FolderLinkSwap swap(folder, outside);
    for (int i = 0; i < 40 && (i < 12 || placed.empty() || refused == 0); ++i) {
      const auto r = run_backup(args_for(source_db_));
      ASSERT_TRUE(r);
      if (r->at("status") == "OK") {
        placed.push_back(r->at("file").get<std::string>());
        continue;
      }
      ++refused;
      EXPECT_EQ(r->at("status"), "ERROR") << r->dump();
      EXPECT_NE(r->at("compression_info").get<std::string>().find("leads out of the repository through a link"),
                std::string::npos)
          << r->dump();
    }
    swap.stop();
    EXPECT_EQ(swap.failure(), 0);
  }
  EXPECT_EQ(test_support::entries_under(outside), std::vector<std::string>{});
  std::sort(placed.begin(), placed.end());
  EXPECT_EQ(files_under(folder), placed);
  EXPECT_FALSE(placed.empty());
  EXPECT_TRUE(staging_empty());
}

// Everything below `dir` (folders too), but for the backups' reports.
std::vector<std::string> entries_under(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (rel.rfind("_raporty", 0) != 0) out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A database whose folder the storage would spell otherwise (a trailing
// blank or dot, a character a share or exFAT refuses) gets no backup there,
// refused before any folder is made; a name the storage keeps (a leading
// blank; every name on a plain local folder) gets its own folder, and the
// lists, the dates' databases and the exports count its backups under it
// alone, never under the database spelt like it.
TEST_F(BackupRunTest, ADatabaseWhoseFolderTheStorageChangesGetsNoBackupThere) {
  const std::vector<std::string> changed = {source_db_ + " ", source_db_ + ".", source_db_ + ":x"};
  const std::string kept = " " + source_db_;
  for (const std::string& name : changed) {
    extra_dbs_.push_back(name);
    admin().exec("CREATE DATABASE " + admin().quote_identifier(name));
  }
  extra_dbs_.push_back(kept);
  admin().exec("CREATE DATABASE " + admin().quote_identifier(kept));
  set("backup_filename_pattern", "{database}_{datetime}");
  appdb::load_runtime_settings();

  struct Storage {
    std::string what;
    fs::path disk_root;      // the repository's folder as this machine sees it
    std::string repository;  // its id
    bool follows_windows_names;
  };
  std::vector<Storage> storages;
  const fs::path local_root = data_dir_ / "plain";
  fs::create_directories(local_root);
  storages.push_back({"local", local_root,
                      insert_id("INSERT INTO repositories (name, path) VALUES ($1, $2)", {"Plain", local_root.string()}),
                      false});
  quorvane::test_support::ExfatMount disk(data_dir_ / "exfat");
  if (const std::string why = disk.mount(); why.empty()) {
    fs::create_directories(disk.path() / "repo");
    storages.push_back({"exFAT", disk.path() / "repo",
                        insert_id("INSERT INTO repositories (name, path) VALUES ($1, $2)",
                                  {"exFAT", (disk.path() / "repo").string()}),
                        true});
  } else {
    std::cerr << "exFAT left out: " << why << "\n";
  }
  const std::string share_dir = env_or("QUORV_TEST_SMB_SHARE_DIR");
  if (!share_dir.empty()) {
    repo::set_smb_connector(repo::make_libsmbclient_connector(std::atoi(env_or("QUORV_TEST_SMB_PORT").c_str())));
    const std::string folder = "qv-names-" + core::hex_encode(core::random_bytes(4));
    fs::create_directories(fs::path(share_dir) / folder);
    fs::permissions(fs::path(share_dir) / folder, fs::perms::all);
    storages.push_back({"SMB", fs::path(share_dir) / folder,
                        insert_id("INSERT INTO repositories (name, path, username, password) VALUES ($1, $2, $3, $4)",
                                  {"NAS", "//" + env_or("QUORV_TEST_SMB_HOST") + "/" + env_or("QUORV_TEST_SMB_SHARE") +
                                              "/" + folder,
                                   env_or("QUORV_TEST_SMB_USER"),
                                   appdb::PgParam::bytes(token(env_or("QUORV_TEST_SMB_PASSWORD")))}),
                        true});
  }
  const fs::path server_dir = "server_" + server_id_ + "_Main_PG";
  for (const Storage& st : storages) {
    SCOPED_TRACE(st.what);
    const auto backup = [&](const std::string& db) {
      auto a = args_for(db);
      a.repository_id = st.repository;
      return run_backup(a);
    };
    for (const std::string& name : changed) {
      SCOPED_TRACE("'" + name + "'");
      const auto r = backup(name);
      ASSERT_TRUE(r);
      if (!st.follows_windows_names) {
        ASSERT_EQ(r->at("status"), "OK") << r->dump();
        EXPECT_TRUE(fs::is_regular_file(st.disk_root / server_dir / name / r->at("file").get<std::string>()));
        continue;
      }
      EXPECT_EQ(r->at("status"), "ERROR") << r->dump();
      EXPECT_NE(r->at("compression_info").get<std::string>().find("gets no backup folder in this repository"),
                std::string::npos)
          << r->dump();
      EXPECT_EQ(entries_under(st.disk_root), std::vector<std::string>{});
      EXPECT_TRUE(staging_empty());
    }
    const auto own = backup(source_db_);
    const auto other = backup(kept);
    ASSERT_TRUE(own && other);
    ASSERT_EQ(own->at("status"), "OK") << own->dump();
    ASSERT_EQ(other->at("status"), "OK") << other->dump();
    const std::string own_file = own->at("file"), other_file = other->at("file");
    EXPECT_TRUE(fs::is_regular_file(st.disk_root / server_dir / source_db_ / own_file));
    EXPECT_TRUE(fs::is_regular_file(st.disk_root / server_dir / kept / other_file));
    EXPECT_EQ(list_backups(source_db_, server_id_, st.repository), std::vector<std::string>{own_file});
    EXPECT_EQ(list_backups(kept, server_id_, st.repository), std::vector<std::string>{other_file});
    // A name the storage changes reaches nothing there, not the backups of
    // the database it would be spelt as.
    EXPECT_EQ(restore_services().list_backups(kept, server_id_, st.repository), std::vector<std::string>{other_file});
    if (st.follows_windows_names) {
      EXPECT_EQ(list_backups(source_db_ + " ", server_id_, st.repository), std::vector<std::string>{});
      EXPECT_EQ(restore_services().list_backups(source_db_ + " ", server_id_, st.repository),
                std::vector<std::string>{});
    }
    const std::string date = own_file.substr(source_db_.size() + 1, 10);
    std::vector<std::string> expected = {kept, source_db_};
    if (!st.follows_windows_names) expected.insert(expected.end(), changed.begin(), changed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(databases_with_backup_for_date(server_id_, date, st.repository), expected);
    if (st.what == "SMB") continue;  // the exports' share walk is the routes' test
    std::map<std::string, std::vector<std::string>> counted;
    reports::scan_repo_files(st.disk_root.string(), [&](const reports::ScanRecord& rec) {
      counted[rec.database].push_back(rec.file_name);
      return true;
    });
    EXPECT_EQ(counted[source_db_], std::vector<std::string>{own_file});
    EXPECT_EQ(counted[kept], std::vector<std::string>{other_file});
  }
  repo::set_smb_connector(nullptr);
  if (!share_dir.empty()) {
    std::error_code ec;
    fs::remove_all(storages.back().disk_root, ec);
  }
}

TEST_F(BackupRunTest, AbandonedArchiveCopiesOfKilledRunsGo) {
  const fs::path folder = server_folder() / source_db_;
  fs::create_directories(folder);
  const fs::path abandoned = folder / ("." + source_db_ + "_x.ozk.1766000000000000000.part");
  const fs::path live = folder / ("." + source_db_ + "_y.ozk.1766000000000000001.part");
  const fs::path other = folder / ".notes.part";
  for (const auto& p : {abandoned, live, other}) std::ofstream(p) << "partial";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(13);
  fs::last_write_time(abandoned, old);
  fs::last_write_time(other, old);
  const auto r = run_backup(args_for(source_db_));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->at("status"), "OK") << r->dump();
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(live));   // still being written, as far as anyone knows
  EXPECT_TRUE(fs::exists(other));  // no archive copy
}

TEST_F(BackupRunTest, DatabaseNamesThatLeaveTheirFolderFail) {
  for (const std::string bad : {"../x", "a/b", "x\ny"}) {
    const auto r = run_backup(args_for(bad));
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->at("status"), "ERROR");
    EXPECT_EQ(r->at("file"), "-");
    EXPECT_TRUE(r->at("compression_info").get<std::string>().starts_with("ERROR: "));
  }
  EXPECT_TRUE(files_under(repo_root_).empty());
  EXPECT_FALSE(fs::exists(repo_root_.parent_path() / "x"));
  EXPECT_TRUE(staging_empty());
  EXPECT_TRUE(jobs::task_status().flag("error"));
}

TEST_F(BackupRunTest, AFullRepositoryReadsNoSpaceLeftOnDevice) {
  // A 20 MB file system of its own for the repository (as root), filled up
  // to a few kilobytes: the archive copied from the staging folder on
  // another file system cannot fit.
  const fs::path full = data_dir_ / "full";
  fs::create_directories(full);
  if (::geteuid() != 0 || std::system(("mount -t tmpfs -o size=20m tmpfs '" + full.string() + "'").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a small file system here";
  struct Unmount {
    fs::path dir;
    ~Unmount() { (void)std::system(("umount '" + dir.string() + "'").c_str()); }
  } unmount{full};
  {
    std::ofstream filler(full / "filler", std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 19; ++i) filler << block;
    filler << std::string((1 << 20) - 64 * 1024, 'x');
  }
  // Rows that do not compress much: the archive needs far more than 64 KB.
  source().exec(
      "INSERT INTO items SELECT g, md5(random()::text) || md5(random()::text), 1 FROM generate_series(3001, 13000) g");
  auto conn = db();
  conn.exec("UPDATE repositories SET path = $1 WHERE id = $2", {full.string(), repo_id_});
  appdb::load_runtime_settings();
  const auto r = run_backup(args_for(source_db_));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("status"), "ERROR");
  const std::string text = r->dump();
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  EXPECT_EQ(text.find("Input/output error"), std::string::npos) << text;
  EXPECT_NE(history_text().find(",Backup," + source_db_ + ",-,ERROR,alice\n"), std::string::npos) << history_text();
  EXPECT_NE(jobs::task_status().get("message").dump().find("No space left on device"), std::string::npos);
  // Nothing half-written on the full file system, nothing left in staging.
  for (const auto& entry : fs::recursive_directory_iterator(full)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(entry.path().filename(), "filler") << entry.path();
    }
  }
  EXPECT_TRUE(staging_empty());
}

TEST_F(BackupRunTest, ARestoreIsAJobRowNamingItsDatabaseAndRunFolderBeforeItDrops) {
  const auto backup = run_backup(args_for(source_db_));
  ASSERT_TRUE(backup);
  ASSERT_EQ(backup->at("status"), "OK") << backup->dump();
  const std::string target = "qvrst_" + core::hex_encode(core::random_bytes(5));
  extra_dbs_.push_back(target);
  {
    auto conn = admin();
    conn.exec("CREATE DATABASE " + conn.quote_identifier(target));  // dropped by the restore
  }
  const std::string job_id = "restore-" + core::hex_encode(core::random_bytes(6));
  ASSERT_TRUE(jobs::acquire_job(job_id, "restore:" + source_db_, {{"kind", "restore"}}));
  // What the job's row held while the restore worked on the dropped and
  // re-created database: what a process killed then leaves behind.
  std::optional<std::string> current_item;
  std::string staging_json;
  std::vector<unsigned> sql_modes;  // of the plain SQL files in the run folders
  auto& services = restore_services();
  const auto inventory = services.inventory_report_cells;
  services.inventory_report_cells = [&](const std::string& engine,
                                        const std::optional<db_engines::ServerCredentials>& creds,
                                        const std::string& db) {
    auto conn = this->db();
    const auto r = conn.exec("SELECT current_item, staging_json FROM operation_jobs WHERE id = $1", {job_id});
    if (r.rows() == 1) {
      current_item = r.at(0, 0);
      staging_json = r.at(0, 1).value_or("");
    }
    std::error_code ec;
    for (fs::recursive_directory_iterator it(staging_ / "restore", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".sql")
        sql_modes.push_back(static_cast<unsigned>(fs::status(it->path()).permissions() & fs::perms::mask));
    }
    return inventory(engine, creds, db);
  };
  std::optional<RestoreResult> restored;
  {
    jobs::JobThreadScope scope(job_id);
    RestoreOptions o;
    o.user = "alice";
    o.server_id = std::stoll(server_id_);
    o.repository_id = std::stoll(repo_id_);
    o.target_db = target;
    o.send_email_report = false;
    restored = run_restore(source_db_, backup->at("file").get<std::string>(), o);
  }
  services.inventory_report_cells = inventory;
  jobs::release_job(job_id, restored ? "ok" : "error");
  ASSERT_TRUE(restored) << jobs::task_status().get_string("message");
  EXPECT_EQ(fingerprint(target), fingerprint(source_db_));
  EXPECT_EQ(current_item, target);
  EXPECT_NE(staging_json.find("/restore/run_"), std::string::npos) << staging_json;
  // The archive streams into psql: no plain SQL file at any point.
  EXPECT_EQ(sql_modes, std::vector<unsigned>{});
  // The run's folder is gone once it ended.
  const fs::path restore_staging = staging_ / "restore";
  EXPECT_TRUE(!fs::exists(restore_staging) || fs::is_empty(restore_staging));
}

// A backup's job holds only its own lines, however full of a restore's
// output the shared log is when it starts.
TEST_F(BackupRunTest, ABackupsJobHoldsNoLineOfTheRestoreBeforeIt) {
  const auto backup = run_backup(args_for(source_db_));
  ASSERT_TRUE(backup);
  ASSERT_EQ(backup->at("status"), "OK") << backup->dump();
  const std::string target = "qvown_" + core::hex_encode(core::random_bytes(5));
  extra_dbs_.push_back(target);
  RestoreOptions o;
  o.server_id = std::stoll(server_id_);
  o.repository_id = std::stoll(repo_id_);
  o.target_db = target;
  o.send_email_report = false;
  ASSERT_TRUE(run_restore(source_db_, backup->at("file").get<std::string>(), o))
      << jobs::task_status().get_string("message");
  const core::json restore_lines = jobs::task_status().get("log");
  ASSERT_FALSE(restore_lines.empty());
  ASSERT_EQ(restore_lines.back().get<std::string>().rfind("✅ Restored " + target, 0), 0u) << restore_lines.dump();

  const auto [result, record] = backup_as_job("backup-own-" + source_db_, args_for(source_db_));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->at("status"), "OK") << result->dump();
  ASSERT_TRUE(record);
  const core::json log = record->value("log", core::json::array());
  ASSERT_FALSE(log.empty());
  for (const auto& line : log)
    EXPECT_EQ(std::find(restore_lines.begin(), restore_lines.end(), line), restore_lines.end()) << line;
  EXPECT_EQ(log.front().get<std::string>().find("Restored"), std::string::npos) << log.dump();
  EXPECT_EQ(record->value("progress", -1LL), 100);
}

TEST_F(BackupRunTest, AKilledBackupLeavesAnInterruptedJobAndNothingInStaging) {
  const fs::path marker = data_dir_ / "dump_pid";
  // A dump that writes its first line and then waits to be killed.
  set_pg_dump_override(
      script("waiting_pg_dump", "echo 'CREATE TABLE t();'\necho $$ > " + marker.string() + "\nexec sleep 300").string());
  const std::string job = "backup-killed-" + source_db_;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The process that gets killed: one backup as a job of its own.
    if (jobs::acquire_job(job, "backup:" + source_db_, {{"kind", "backup"}})) {
      jobs::JobThreadScope scope(job);
      auto a = args_for(source_db_);
      a.job_id = job;
      run_backup(a);
    }
    ::_exit(0);
  }
  std::string dump_pid;
  for (int i = 0; i < 2400 && dump_pid.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::error_code ec;
    if (fs::exists(marker, ec)) dump_pid = core::trim(core::read_file(marker));
  }
  // The clients the killed console started (the dump among them) end with it.
  const auto clients = test_support::children_of(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(dump_pid.empty()) << "the dump never started";
  EXPECT_TRUE(std::any_of(clients.begin(), clients.end(),
                          [&](const auto& c) { return std::to_string(c.pid) == dump_pid; }));
  EXPECT_EQ(test_support::clients_left_after(clients, std::chrono::seconds(20)), std::vector<pid_t>{});

  auto conn = db();
  const auto r = conn.exec("SELECT status, staging_json, owner_process FROM operation_jobs WHERE id = $1", {job});
  ASSERT_EQ(r.rows(), 1u);
  EXPECT_EQ(r.at(0, 0), "running");
  const std::string staging_json = r.at(0, 1).value_or("");
  for (const std::string suffix : {".sql\"", ".ozk\"", ".ozk.part\""})
    EXPECT_NE(staging_json.find(suffix), std::string::npos) << suffix << " not in " << staging_json;
  EXPECT_FALSE(staging_empty());
  // The restarted console: a fresh process, which the killed one was not
  // (it shared this test's process mark, made before the fork).
  if (r.at(0, 2) == jobs::process_token())
    conn.exec("UPDATE operation_jobs SET owner_process = $1 WHERE id = $2", {std::to_string(child) + "-0", job});
  EXPECT_EQ(jobs::finalize_stale_running_operation_jobs(), 1);
  const auto closed = conn.exec("SELECT status, phase FROM operation_jobs WHERE id = $1", {job});
  EXPECT_EQ(closed.at(0, 0), "error");
  EXPECT_EQ(closed.at(0, 1), "interrupted");
  EXPECT_TRUE(staging_empty()) << files_under(staging_).size();
}

// The closed row of a killed backup's job: phase, details, status, message
// and log.
appdb::PgResult closed_row(appdb::PgConnection& conn, const std::string& job) {
  return conn.exec("SELECT phase, details_json, status, message, log_json FROM operation_jobs WHERE id = $1", {job});
}

// A killed backup whose archive was placed whole is closed as kept: done,
// "ok", its message saying the backup completed and why the run did not
// finish, its log ending on it; any other is closed as interrupted.
void expect_closed_as_kept_or_interrupted(const appdb::PgResult& closed, bool kept, const std::string& db,
                                          const std::string& file) {
  const std::string message = closed.at(0, 3).value_or("");
  const core::json log = core::read_json(closed.at(0, 4).value_or("")).value_or(core::json::array());
  ASSERT_TRUE(log.is_array() && !log.empty());
  EXPECT_EQ(log.back(), message);
  if (!kept) {
    EXPECT_EQ(closed.at(0, 0), "interrupted");
    EXPECT_EQ(closed.at(0, 2), "error");
    EXPECT_NE(message.find("interrupted (application restarted before the job finished)"), std::string::npos)
        << message;
    return;
  }
  EXPECT_EQ(closed.at(0, 0), "done");
  EXPECT_EQ(closed.at(0, 2), "ok");
  EXPECT_EQ(message, "✅ " + jobs::task_msg("Backup completed: {db}", {{"db", db}}) +
                         jobs::EndWarnings::sentence_of({jobs::task_msg(
                             "The application restarted before the run was finished: the archive {file} was stored "
                             "whole and is kept.",
                             {{"file", file}})}));
}

// A backup killed once its final line shows in its job's record (seen
// there, by a thread of the killed process, the moment it shows) is closed
// as that line tells: done, "ok", its message and the log's last line the
// final line, its archive listed.
TEST_F(BackupRunTest, ABackupKilledAfterItsFinalLineIsClosedAsDone) {
  const std::string job = "backup-killed-after-end-" + source_db_;
  const std::string final_line = "✅ " + jobs::task_msg("Backup completed: {db}", {{"db", source_db_}});
  const fs::path marker = data_dir_ / "final_line_shown";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The process that gets killed as soon as its job's record shows the
    // final line; it waits for that after the run.
    if (jobs::acquire_job(job, "backup:" + source_db_, {{"kind", "backup"}})) {
      test_support::watch_for_final_line([&](const std::string& line) { return line == final_line; }, marker, false);
      jobs::JobThreadScope scope(job);
      auto a = args_for(source_db_);
      a.job_id = job;
      run_backup(a);
    }
    std::this_thread::sleep_for(300s);
    ::_exit(0);
  }
  ASSERT_TRUE(test_support::kill_once_noted(child, marker, std::chrono::seconds(120))) << "the final line never showed";
  auto conn = db();
  const auto r = conn.exec("SELECT owner_process FROM operation_jobs WHERE id = $1", {job});
  ASSERT_EQ(r.rows(), 1u);
  if (r.at(0, 0) == jobs::process_token())
    conn.exec("UPDATE operation_jobs SET owner_process = $1 WHERE id = $2", {std::to_string(child) + "-0", job});
  EXPECT_EQ(jobs::finalize_stale_running_operation_jobs(), 1);
  const auto closed = closed_row(conn, job);
  ASSERT_EQ(closed.rows(), 1u);
  EXPECT_EQ(closed.at(0, 0), "done");
  EXPECT_EQ(closed.at(0, 2), "ok");
  EXPECT_EQ(closed.at(0, 3), final_line);
  const core::json log = core::read_json(closed.at(0, 4).value_or("")).value_or(core::json::array());
  ASSERT_TRUE(log.is_array() && !log.empty());
  EXPECT_EQ(log.back(), final_line);
  const core::json details = core::read_json(closed.at(0, 1).value_or("")).value_or(core::json());
  ASSERT_TRUE(details.is_array() && details.size() == 1) << details.dump();
  EXPECT_EQ(details[0].value("status", ""), "OK");
  EXPECT_TRUE(staging_empty());
}

TEST_F(BackupRunTest, AKilledRestoreLeavesAnInterruptedJobNamingItsDatabaseAndNoPlainSql) {
  const auto backup = run_backup(args_for(source_db_));
  ASSERT_TRUE(backup);
  ASSERT_EQ(backup->at("status"), "OK") << backup->dump();
  const std::string target = "qvrst_" + core::hex_encode(core::random_bytes(5));
  extra_dbs_.push_back(target);
  {
    auto conn = admin();
    conn.exec("CREATE DATABASE " + conn.quote_identifier(target));
  }
  // psql as it is, except that the import waits to be killed.
  const fs::path marker = data_dir_ / "import_pid";
  const fs::path psql = script("waiting_psql", "for a in \"$@\"; do if [ \"$a\" = -f ]; then echo $$ > " +
                                                   marker.string() +
                                                   "; exec sleep 300; fi; done\nexec /usr/lib/postgresql/15/bin/psql \"$@\"");
  auto& services = restore_services();
  const auto pg_client = services.pg_client;
  services.pg_client = [&](const db_engines::ServerCredentials&, std::optional<long long>) {
    return PsqlChoice{psql.string(), "exact_major", 15};
  };
  const std::string job = "restore-killed-" + source_db_;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (jobs::acquire_job(job, "restore:" + source_db_, {{"kind", "restore"}})) {
      jobs::JobThreadScope scope(job);
      RestoreOptions o;
      o.server_id = std::stoll(server_id_);
      o.repository_id = std::stoll(repo_id_);
      o.target_db = target;
      o.send_email_report = false;
      run_restore(source_db_, backup->at("file").get<std::string>(), o);
    }
    ::_exit(0);
  }
  std::string import_pid;
  for (int i = 0; i < 2400 && import_pid.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::error_code ec;
    if (fs::exists(marker, ec)) import_pid = core::trim(core::read_file(marker));
  }
  // The clients the killed console started (the import among them) end
  // with it.
  const auto clients = test_support::children_of(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  services.pg_client = pg_client;
  ASSERT_FALSE(import_pid.empty()) << "the import never started";
  EXPECT_TRUE(std::any_of(clients.begin(), clients.end(),
                          [&](const auto& c) { return std::to_string(c.pid) == import_pid; }));
  EXPECT_EQ(test_support::clients_left_after(clients, std::chrono::seconds(20)), std::vector<pid_t>{});

  auto conn = db();
  const auto r = conn.exec("SELECT status, current_item, staging_json, owner_process FROM operation_jobs WHERE id = $1",
                           {job});
  ASSERT_EQ(r.rows(), 1u);
  EXPECT_EQ(r.at(0, 0), "running");
  EXPECT_EQ(r.at(0, 1), target);
  EXPECT_NE(r.at(0, 2).value_or("").find("/restore/run_"), std::string::npos) << r.at(0, 2).value_or("");
  const auto plain_sql = [&] {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(staging_, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".sql") found.push_back(it->path().string());
    return found;
  };
  // The archive streams into psql: no decrypted dump lies anywhere, only the
  // run folder, until the restarted console closes the job (see the backup
  // case for the process mark).
  EXPECT_TRUE(plain_sql().empty());
  if (r.at(0, 3) == jobs::process_token())
    conn.exec("UPDATE operation_jobs SET owner_process = $1 WHERE id = $2", {std::to_string(child) + "-0", job});
  EXPECT_EQ(jobs::finalize_stale_running_operation_jobs(), 1);
  const auto closed = conn.exec("SELECT status, phase, current_item FROM operation_jobs WHERE id = $1", {job});
  EXPECT_EQ(closed.at(0, 0), "error");
  EXPECT_EQ(closed.at(0, 1), "interrupted");
  EXPECT_EQ(closed.at(0, 2), target);
  EXPECT_TRUE(plain_sql().empty());
  const fs::path restore_staging = staging_ / "restore";
  EXPECT_TRUE(!fs::exists(restore_staging) || fs::is_empty(restore_staging));
}

TEST_F(BackupRunTest, DumpProgramFailures) {
  struct Case {
    std::string body;
    std::string details;
  };
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += "echo 'line " + std::to_string(i) + "' >&2\n";
  const Case cases[] = {
      {"exit 1", "dump exit code: 1"},
      {twelve + "exit 2", "line 10; line 11; line 12"},
      {"exit 0", "Backup dump file is empty for database: " + source_db_},
      {"printf 'x\\r\\nsecond\\r' >&2; exit 3", "x; second"},
  };
  int n = 0;
  for (const auto& c : cases) {
    set_pg_dump_override(script("fake_pg_dump_" + std::to_string(n++), c.body).string());
    const auto r = run_backup(args_for(source_db_));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("status"), "ERROR");
    EXPECT_EQ(r->at("compression_info"), "ERROR: " + c.details);
    EXPECT_TRUE(staging_empty());
  }
  const auto log = jobs::task_status().get("log");
  EXPECT_LE(log.size(), 10u);
  EXPECT_NE(history_text().find(",Backup," + source_db_ + ",-,ERROR,alice\n"), std::string::npos);
  EXPECT_TRUE(files_under(server_folder()).empty());
}

TEST_F(BackupRunTest, DumpProgramGetsOnlyItsArguments) {
  const fs::path out = data_dir_ / "argv.txt";
  set_pg_dump_override(
      script("argv_pg_dump", "for a in \"$@\"; do echo \"$a\"; done > " + out.string() +
                                 "\nenv | sort | grep -E '^(PGPASSWORD|PGCLIENTENCODING|QUORV_DATA_DIR)=' >> " + out.string() +
                                 "\necho 'CREATE TABLE t();'")
          .string());
  auto a = args_for("we'ird=db");
  const auto r = run_backup(a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("status"), "OK") << r->dump();
  const std::string text = core::read_file(out);
  EXPECT_EQ(text, "-U\npostgres\n-h\n" + server_.host + "\n-p\n" + server_.port + "\n-d\ndbname='we\\'ird=db'\n" +
                      "PGCLIENTENCODING=UTF8\nPGPASSWORD=" + server_.password + "\n");
}

TEST_F(BackupRunTest, StopDuringSilentDump) {
  const fs::path pidfile = data_dir_ / "pid";
  set_pg_dump_override(script("slow_pg_dump", "echo $$ > " + pidfile.string() + "\nexec sleep 300").string());
  const std::string job = "backup-stop-" + source_db_;
  ASSERT_TRUE(jobs::acquire_job(job, "backup:" + source_db_, {{"kind", "backup"}}));
  auto a = args_for(source_db_);
  a.job_id = job;
  std::optional<core::json> r = core::json("unset");
  std::thread t([&] {
    jobs::JobThreadScope scope(job);
    r = run_backup(a);
  });
  for (int i = 0; i < 2000 && jobs::cancelable_proc_count(job) <= 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GT(jobs::cancelable_proc_count(job), 0);
  for (int i = 0; i < 2000 && !fs::exists(pidfile); ++i) std::this_thread::sleep_for(5ms);
  jobs::request_job_cancel(std::vector<std::string>{job});
  t.join();
  EXPECT_EQ(r, std::nullopt);
  const int pid = std::stoi(core::read_file(pidfile));
  EXPECT_EQ(::kill(pid, 0), -1);
  // The stopped run has its one history line, as stopped.
  const std::string history = history_text();
  EXPECT_NE(history.find(",Backup," + source_db_ + ",-,CANCELLED,alice\n"), std::string::npos) << history;
  EXPECT_EQ(history.find(",OK,"), std::string::npos) << history;
  EXPECT_EQ(history.find(",ERROR,"), std::string::npos) << history;
  EXPECT_TRUE(staging_empty());
  EXPECT_TRUE(files_under(server_folder()).empty());
  EXPECT_EQ(jobs::cancelable_proc_count(job), -1);
  EXPECT_EQ(jobs::task_status().get_string("message"), "⛔️ Operation cancelled by user.");
  // Its job tells the stop as its message and the last line of its log, once.
  const core::json record = jobs::active_job(job).value_or(core::json::object());
  jobs::release_job(job, "cancelled");
  EXPECT_EQ(record.value("message", ""), "⛔️ Operation cancelled by user.");
  const core::json log = record.value("log", core::json::array());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "⛔️ Operation cancelled by user.");
  EXPECT_EQ(std::count(log.begin(), log.end(), log.back()), 1) << log.dump();
  // And its audit line, as a stop.
  auto conn = db();
  const auto audit = conn.exec("SELECT details, success::text FROM audit_log WHERE action_type = 'backup' AND user_name = $1",
                               {"alice"});
  ASSERT_EQ(audit.rows(), 1u);
  EXPECT_EQ(*audit.at(0, 0), "Backup cancelled: " + source_db_);
  EXPECT_EQ(*audit.at(0, 1), "false");
}

// While a server's backup dumps its first database, the job's record holds
// what the monitor shows: the databases in all, none done yet, the one
// under way and its progress, which the dump's helper thread gives it.
TEST_F(BackupRunTest, AServerBackupsJobShowsTheDatabaseUnderWay) {
  const fs::path go = data_dir_ / "go";
  set_pg_dump_override(script("held_pg_dump", "echo 'CREATE TABLE t();'\ni=0\nwhile [ ! -e " + go.string() +
                                                  " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done")
                           .string());
  const std::string job_id = "server-progress-" + std::to_string(::getpid());
  ASSERT_TRUE(jobs::acquire_job(job_id, "Main PG", {{"kind", "server_backup"}}));
  ServerBackupJob job;
  job.databases = {source_db_};
  job.server_id = std::stoll(server_id_);
  job.server_id_text = server_id_;
  job.server_name = "Main PG";
  job.user = "alice";
  job.job_id = job_id;
  job.send_email_report = false;
  std::thread run([&] { run_all(job); });
  const auto record = [&] { return jobs::active_job(job_id).value_or(core::json::object()); };
  for (int i = 0; i < 3000 && record().value("item_progress", 0) <= 0; ++i) std::this_thread::sleep_for(10ms);
  const core::json during = record();
  std::ofstream(go) << "";
  run.join();
  EXPECT_GT(during.value("item_progress", 0), 0) << during.dump();
  EXPECT_EQ(during.value("total", 0), 1);
  EXPECT_EQ(during.value("done", -1), 0);
  EXPECT_EQ(during.value("current_item", ""), source_db_);
  EXPECT_EQ(during.value("phase", ""), "backup");
  EXPECT_EQ(jobs::recent_jobs().front().value("status", ""), "ok");
}

// A SQL Server export stand-in: four tables, progress before each.
class FakeExporter : public SqlExporter {
 public:
  explicit FakeExporter(std::function<void(const db_engines::ProgressCallback&, const db_engines::CancelCheck&,
                                           const std::string&)>
                            body)
      : body_(std::move(body)) {}
  void export_database_sql(const std::string&, const std::string& output_path,
                           const db_engines::ProgressCallback& progress, const db_engines::CancelCheck& cancel) override {
    body_(progress, cancel, output_path);
  }
  std::function<void(const db_engines::ProgressCallback&, const db_engines::CancelCheck&, const std::string&)> body_;
};

class AdapterBandTest : public BackupRunTest {
 protected:
  void SetUp() override {
    BackupRunTest::SetUp();
    if (IsSkipped()) return;
    mssql_id_ = insert_id("INSERT INTO db_servers (name, host, port, username, password, engine) VALUES "
                          "($1, $2, $3, $4, $5, $6)",
                          {"Fake SQL", "sql.invalid", "1433", "sa", appdb::PgParam::bytes(token("pw")), "mssql"});
  }
  BackupArgs mssql_args() {
    auto a = args_for("Sales");
    a.server_id = mssql_id_;
    return a;
  }
  std::string mssql_id_;
};

TEST_F(AdapterBandTest, FourTablesMapIntoTheDumpBand) {
  set_sql_exporter_factory([](const std::string& engine, const auto&) -> std::unique_ptr<SqlExporter> {
    EXPECT_EQ(engine, "mssql");
    return std::make_unique<FakeExporter>([](const auto& progress, const auto&, const std::string& path) {
      std::ofstream out(path);
      out << "SET NOCOUNT ON;\nUSE [Sales]\nGO\n";
      for (int t = 1; t <= 4; ++t) {
        progress((t - 1) * 100.0 / 4, "MS SQL export: dbo.t" + std::to_string(t));
        out << std::string(300, '-') << "\n";
      }
      progress(100.0, "MS SQL export completed");
    });
  });
  std::vector<int> seen;
  std::mutex m;
  auto a = mssql_args();
  a.progress_callback = [&](int p, const std::optional<std::string>&) {
    std::lock_guard lock(m);
    seen.push_back(p);
  };
  const auto r = run_backup(a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("status"), "OK") << r->dump();
  // Each adapter step shows its mapped value (or a higher one the poller set).
  std::vector<int> wanted = {5, 11, 22, 33, 45};
  std::size_t at = 0;
  for (int p : seen) {
    if (at < wanted.size() && p >= wanted[at] && p <= 45) {
      if (p == wanted[at] || at > 0) ++at;
    }
  }
  EXPECT_EQ(at, wanted.size());
  EXPECT_TRUE(std::find(seen.begin(), seen.end(), 100) != seen.end());
  const auto log = jobs::task_status().get("log").dump();
  EXPECT_NE(log.find("MS SQL export completed"), std::string::npos);
}

TEST_F(AdapterBandTest, CancelledTextCountsOnlyAfterAStop) {
  struct Case {
    bool stop;
    bool batch;
  };
  for (const auto& c : {Case{false, false}, Case{true, true}, Case{true, false}}) {
    jobs::detail::reset_registry();
    const std::string job = "backup-Sales-" + std::to_string(c.stop) + std::to_string(c.batch);
    set_sql_exporter_factory([job, c](const std::string&, const auto&) -> std::unique_ptr<SqlExporter> {
      return std::make_unique<FakeExporter>([job, c](const auto&, const auto& cancel, const std::string& path) {
        std::ofstream(path) << "partial";
        if (c.stop) jobs::request_job_cancel(std::vector<std::string>{job});
        if (cancel()) throw core::RuntimeFailure("CANCELLED");
        throw core::RuntimeFailure("Operation cancelled by server");
      });
    });
    auto a = mssql_args();
    a.job_id = job;
    a.batch_mode = c.batch;
    const auto r = run_backup(a);
    if (!c.stop) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->at("compression_info"), "ERROR: Operation cancelled by server");
    } else if (c.batch) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->at("compression_info"), "CANCELLED");
    } else {
      EXPECT_EQ(r, std::nullopt);
    }
    EXPECT_TRUE(staging_empty());
  }
}

// An export whose dump child the stop meets as it exits: the exporter lets
// go of the child as soon as it has ended, while the stop may still be in
// its pause between TERM and KILL.
class ExitingDumpExporter : public SqlExporter {
 public:
  explicit ExitingDumpExporter(std::vector<std::string> argv) : argv_(std::move(argv)) {}
  void export_database_sql(const std::string&, const std::string& output_path, const db_engines::ProgressCallback&,
                           const db_engines::CancelCheck& cancel) override {
    std::ofstream(output_path) << "SELECT 1;\n";
    core::ProcessOptions o;
    o.argv = argv_;
    o.stdout_to = core::Redirect::null();
    o.stderr_to = core::Redirect::null();
    auto child = std::make_shared<core::Process>(o);
    register_proc(child);
    while (!child->poll()) std::this_thread::sleep_for(1ms);
    unregister_proc(child);
    child.reset();
    if (cancel()) throw core::RuntimeFailure("CANCELLED");
  }

 private:
  std::vector<std::string> argv_;
};

// Many stops that meet a dump at its exit (under the sanitizers of the dev
// build a signal through a dead child would be reported): each ends the
// backup as stopped and leaves nothing registered.
TEST_F(AdapterBandTest, AStopMeetingTheDumpsExitTouchesNoDeadChild) {
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    jobs::detail::reset_registry();
    const std::string job = "backup-race-" + std::to_string(i);
    // Even rounds: the dump ends only by the stop's TERM; odd ones: it ends
    // by itself about when the stop comes.
    const std::vector<std::string> argv =
        i % 2 == 0 ? std::vector<std::string>{"sleep", "30"} : std::vector<std::string>{"sleep", "0.05"};
    set_sql_exporter_factory([argv](const std::string&, const auto&) -> std::unique_ptr<SqlExporter> {
      return std::make_unique<ExitingDumpExporter>(argv);
    });
    std::thread stopper([&] {
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (jobs::cancelable_proc_count(job) < 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(40 + 3 * i));
      jobs::request_job_cancel(std::vector<std::string>{job});
    });
    auto a = mssql_args();
    a.job_id = job;
    const auto r = run_backup(a);
    stopper.join();
    if (i % 2 == 0) {
      EXPECT_EQ(r, std::nullopt);  // a dump that ended by itself may make a finished backup
    }
    EXPECT_EQ(jobs::cancelable_proc_count(job), -1);
    EXPECT_EQ(jobs::cancelable_proc_count(), 0u);
    EXPECT_TRUE(staging_empty());
  }
}

TEST_F(AdapterBandTest, AnEngineWithoutExportIsRefused) {
  set_sql_exporter_factory([](const std::string&, const auto&) -> std::unique_ptr<SqlExporter> { return nullptr; });
  const auto r = run_backup(mssql_args());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("compression_info"), "ERROR: MSSQL adapter does not support export_database_sql");
}

TEST_F(BackupRunTest, MariaDbDatabase) {
  const db_engines::ServerCredentials creds = test_support::test_mysql_credentials();
  const std::string host = creds.host;
  if (host.empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
  const std::string name = "qvmy_" + core::hex_encode(core::random_bytes(5));
  db_engines::MysqlAdapter adapter(creds);
  adapter.create_database(name);
  const auto run = core::run_capture({"mysql", "-h", host, "-P", creds.port, "-u", creds.username, name, "-e",
                                      "CREATE TABLE shop_items (id INT PRIMARY KEY, label VARCHAR(40)); "
                                      "INSERT INTO shop_items VALUES (1, 'kawa'), (2, 'herbata');"},
                                     {{"MYSQL_PWD", creds.password}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string id =
      insert_id("INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
                {"Maria", host, creds.port, creds.username, appdb::PgParam::bytes(token(creds.password)), "mysql"});
  auto a = args_for(name);
  a.server_id = id;
  const auto r = run_backup(a);
  adapter.drop_database(name);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->at("status"), "OK") << r->dump();
  const fs::path stored = repo_root_ / ("server_" + id + "_Maria") / name / r->at("file").get<std::string>();
  ASSERT_TRUE(fs::exists(stored));
  const fs::path sql = data_dir_ / "maria.sql";
  archive::extract_archive(stored, sql, appdb::backup_encryption_key());
  const std::string text = core::read_file(sql);
  EXPECT_NE(text.find("CREATE TABLE `shop_items`"), std::string::npos);
  EXPECT_NE(text.find("'herbata'"), std::string::npos);
  const auto log = jobs::task_status().get("log").dump();
  EXPECT_NE(log.find("MySQL dump: " + name), std::string::npos);
  EXPECT_NE(log.find("MySQL export completed"), std::string::npos);
  // The lines name the dump's own program and its real size.
  EXPECT_NE(log.find("mysqldump finished: " + name + " ("), std::string::npos) << log;
  EXPECT_EQ(log.find("pg_dump"), std::string::npos) << log;
  EXPECT_EQ(log.find("SQL dump ready (1 MB)"), std::string::npos) << log;
  EXPECT_TRUE(staging_empty());
}

// A dump the restore's own check refuses is no backup: the run ends with the
// check's reason, and no archive is kept.
TEST_F(BackupRunTest, AMariaDbDumpTheRestoreWouldRefuseIsNoBackup) {
  const db_engines::ServerCredentials creds = test_support::test_mysql_credentials();
  const std::string host = creds.host;
  if (host.empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
  const std::string name = "qvmy_" + core::hex_encode(core::random_bytes(5));
  db_engines::MysqlAdapter adapter(creds);
  adapter.create_database(name);
  // A gbk character whose second byte is a backslash, in a trigger made by
  // a gbk client: the client reads the dump byte by byte.
  const auto run = core::run_capture(
      {"mysql", "--default-character-set=gbk", "-h", host, "-P", creds.port, "-u", creds.username, name, "-e",
       "CREATE TABLE shop_items (id INT PRIMARY KEY, label VARCHAR(40)); "
       "CREATE TRIGGER tr BEFORE INSERT ON shop_items FOR EACH ROW SET NEW.label = '\x95\x5c';"},
      {{"MYSQL_PWD", creds.password}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string id =
      insert_id("INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
                {"Maria", host, creds.port, creds.username, appdb::PgParam::bytes(token(creds.password)), "mysql"});
  auto a = args_for(name);
  a.server_id = id;
  // Told in the session's language.
  for (const std::string lang : {"en", "pl"}) {
    SCOPED_TRACE(lang);
    jobs::task_status().update({{"lang", lang}});
    const auto r = run_backup(a);
    ASSERT_TRUE(r);
    EXPECT_NE(r->at("status"), "OK") << r->dump();
    const std::string message = jobs::task_status().get_string("message");
    EXPECT_NE(message.find(lang == "en" ? "The SQL script holds, in the client character set gbk, a character"
                                        : "Skrypt SQL zawiera w kodowaniu klienta gbk znak"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("Backup completed"), std::string::npos) << message;
    const fs::path folder = repo_root_ / ("server_" + id + "_Maria") / name;
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(folder, ec) || fs::is_empty(folder, ec));
    EXPECT_TRUE(staging_empty());
  }
  jobs::task_status().update({{"lang", ""}});
  adapter.drop_database(name);
}

// Routines, triggers, events and views made under each creation sql_mode and
// client character set that a dump writes around them: backed up through
// the console (its check passes them), restored into new databases with
// every object.
TEST_F(BackupRunTest, MariaDbObjectsMadeUnderEveryModeAndCharsetBackUpAndRestore) {
  const db_engines::ServerCredentials creds = test_support::test_mysql_credentials();
  const std::string host = creds.host;
  if (host.empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
  db_engines::MysqlAdapter adapter(creds);
  const std::string id =
      insert_id("INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
                {"Maria", host, creds.port, creds.username, appdb::PgParam::bytes(token(creds.password)), "mysql"});
  const auto client = [&](const std::string& option, const std::string& db, const std::string& text) {
    std::vector<std::string> argv = {"mysql"};
    if (!option.empty()) argv.push_back(option);
    argv.insert(argv.end(), {"-N", "-B", "-h", host, "-P", creds.port, "-u", creds.username, "-e", text});
    if (!db.empty()) argv.push_back(db);
    return core::run_capture(argv, {{"MYSQL_PWD", creds.password}});
  };
  const auto objects = [&](const std::string& db) {
    return client("", db,
                  "SELECT (SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE()), "
                  "(SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()), "
                  "(SELECT COUNT(*) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE()), "
                  "(SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE())")
        .out;
  };
  using Setting = test_support::MysqlCreationSetting;
  std::vector<Setting> settings = {
      {"ansiq", "", "SET sql_mode='ANSI_QUOTES'; ", "\"id\" || 'a\\\\b'"},
      {"ansi", "", "SET sql_mode='ANSI'; ", "\"id\" || 'b'"},
      {"nbe", "", "SET sql_mode='NO_BACKSLASH_ESCAPES'; ", "'a\\b'"},
  };
  for (Setting& c : test_support::mysql_charset_settings()) settings.push_back(std::move(c));
  for (const auto& s : settings) {
    SCOPED_TRACE(s.name);
    if (!s.option.empty() && client(s.option, "", "SELECT 1").exit_code != 0) {
      std::cout << "[ SKIPPED  ] the server has no character set " << s.name << "\n";
      continue;
    }
    const std::string name = "qvmode_" + s.name + "_" + core::hex_encode(core::random_bytes(4));
    const std::string target = name + "_copy";
    adapter.create_database(name);
    std::string body =
        "CREATE TABLE t (id INT PRIMARY KEY, s VARCHAR(20)); "
        "CREATE PROCEDURE p() SELECT {text} AS x FROM t; "
        "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.s = {text}; "
        "CREATE EVENT ev ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT {text}; "
        "CREATE VIEW v AS SELECT {text} AS x FROM t;";
    for (std::size_t at; (at = body.find("{text}")) != std::string::npos;) body.replace(at, 6, s.text);
    const auto made = client(s.option, name, s.prelude + body);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    ASSERT_EQ(objects(name), "1\t1\t1\t1\n");
    auto a = args_for(name);
    a.server_id = id;
    const auto backup = run_backup(a);
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->at("status"), "OK") << backup->dump();
    RestoreOptions o;
    o.server_id = std::stoll(id);
    o.repository_id = std::stoll(repo_id_);
    o.target_db = target;
    o.send_email_report = false;
    EXPECT_TRUE(run_restore(name, backup->at("file").get<std::string>(), o))
        << jobs::task_status().get_string("message");
    EXPECT_EQ(objects(target), "1\t1\t1\t1\n");
    adapter.drop_database(name);
    client("", "", "DROP DATABASE IF EXISTS `" + target + "`");
  }
  EXPECT_TRUE(staging_empty());
}

// Routines and triggers made by an sjis client holding a character whose
// second byte is a backslash, where the client reads the dump as the server
// does (under NO_BACKSLASH_ESCAPES, as an ANSI_QUOTES name, before a letter):
// backed up, told done, restored with the same bodies. Right before a
// closing quote, where the client would read the quote as escaped, the
// backup is refused with its reason and keeps nothing.
TEST_F(BackupRunTest, MariaDbWideCharactersBackUpWhereTheClientReadsThemAlike) {
  if (test_support::test_mysql_credentials().host.empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
  const std::string so = "\x83\x5c";  // ソ in sjis
  const std::string id = maria_server_id();
  const auto bodies = [&](const std::string& db) {
    return mysql_client("", db,
                        "SELECT ROUTINE_NAME, HEX(ROUTINE_DEFINITION), SQL_MODE, CHARACTER_SET_CLIENT FROM "
                        "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE(); "
                        "SELECT TRIGGER_NAME, HEX(ACTION_STATEMENT), SQL_MODE, CHARACTER_SET_CLIENT FROM "
                        "information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()")
        .out;
  };
  struct Case {
    std::string name, objects;
  };
  const Case kept[] = {
      {"nbe", "SET sql_mode='NO_BACKSLASH_ESCAPES'; CREATE PROCEDURE p() SELECT '" + so + "' AS x;"},
      {"ansi", "SET sql_mode='ANSI_QUOTES'; CREATE PROCEDURE p() SELECT 1 AS \"" + so + "\";"},
      {"letter", "CREATE PROCEDURE p() SELECT '" + so + "a' AS x;"},
      {"trigger", "CREATE TABLE t (id INT PRIMARY KEY, s VARCHAR(20)); CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH "
                  "ROW SET NEW.s = CONCAT(NEW.s, '" + so + "z');"},
  };
  db_engines::MysqlAdapter adapter(test_support::test_mysql_credentials());
  for (const auto& c : kept) {
    SCOPED_TRACE(c.name);
    const std::string name = "qvwide_" + c.name + "_" + core::hex_encode(core::random_bytes(4));
    const std::string target = name + "_copy";
    adapter.create_database(name);
    const auto made = mysql_client("--default-character-set=sjis", name, c.objects);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string source = bodies(name);
    ASSERT_NE(source.find("E382BD"), std::string::npos) << source;  // ソ as the server keeps it
    auto a = args_for(name);
    a.server_id = id;
    const auto backup = run_backup(a);
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->at("status"), "OK") << backup->dump();
    EXPECT_NE(jobs::task_status().get_string("message").find("Backup completed"), std::string::npos);
    RestoreOptions o;
    o.server_id = std::stoll(id);
    o.repository_id = std::stoll(repo_id_);
    o.target_db = target;
    o.send_email_report = false;
    EXPECT_TRUE(run_restore(name, backup->value("file", ""), o)) << jobs::task_status().get_string("message");
    EXPECT_EQ(bodies(target), source);
    adapter.drop_database(name);
    mysql_client("", "", "DROP DATABASE IF EXISTS `" + target + "`");
  }
  // Right before the closing quote.
  const std::string name = "qvwide_end_" + core::hex_encode(core::random_bytes(4));
  adapter.create_database(name);
  const auto made = mysql_client("--default-character-set=sjis", name, "CREATE PROCEDURE p() SELECT '" + so + "' AS x;");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto a = args_for(name);
  a.server_id = id;
  jobs::task_status().update({{"lang", "en"}});
  const auto r = run_backup(a);
  jobs::task_status().update({{"lang", ""}});
  ASSERT_TRUE(r);
  EXPECT_NE(r->at("status"), "OK") << r->dump();
  const std::string message = jobs::task_status().get_string("message");
  EXPECT_NE(message.find("The SQL script holds, in the client character set sjis, a character whose second byte is "
                         "'\\'"),
            std::string::npos)
      << message;
  // Refused as the dump streamed: the export never came to its end.
  const std::string log = jobs::task_status().get("log").dump();
  EXPECT_NE(log.find("MySQL dump: " + name), std::string::npos) << log;
  EXPECT_EQ(log.find("MySQL export completed"), std::string::npos) << log;
  const fs::path folder = repo_root_ / ("server_" + id + "_Maria") / name;
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(folder, ec) || fs::is_empty(folder, ec));
  EXPECT_TRUE(staging_empty());
  adapter.drop_database(name);
}

// The probe of a MySQL server: a live server answers, with rows or with the
// refusal of a wrong password; a frozen one is silent once the probe's limit
// has passed, and a stop ends a probe at once, whatever it waits for.
TEST_F(BackupRunTest, TheMysqlProbeTellsAFrozenServer) {
  test_support::PrivateMariaDb maria;
  db_engines::ServerCredentials c;
  c.engine = "mysql";
  c.host = maria.host();
  c.port = maria.port();
  c.username = "qv";
  c.password = "qv";
  auto wrong = c;
  wrong.password = "not this one";
  const std::chrono::milliseconds limit(1000);
  const auto probe = server_probe(c);
  ASSERT_TRUE(probe);
  EXPECT_EQ((*probe)(limit, {}), ServerSign::answered);
  EXPECT_EQ(probe_mysql_server(wrong, limit), ServerSign::answered);
  maria.freeze();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ((*probe)(limit, {}), ServerSign::silent);
  EXPECT_GE(std::chrono::steady_clock::now() - start, limit);
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  EXPECT_EQ(probe_mysql_server(c, std::chrono::seconds(30), [&] { return stop.load(); }), ServerSign::stopped);
  stopper.join();
  maria.resume();
  EXPECT_EQ(probe_mysql_server(c, std::chrono::seconds(10)), ServerSign::answered);
  c.engine = "oracle";
  EXPECT_FALSE(server_probe(c));
}

// A server frozen whole (its processes stopped by SIGSTOP) a tenth of a
// second into the dump ends the backup within the minute of its watch, the
// failure naming the server; nothing reaches the repository or stays in
// staging, and the server, let go, answers as before.
TEST_F(BackupRunTest, AFrozenServerDuringTheDumpEndsTheBackupNamingIt) {
  struct Case {
    const char* engine;
    std::string dumping;  // the status line the freeze follows
  };
  const Case cases[] = {{"postgres", "📥 Dumping database: frozen_src"}, {"mysql", "MySQL dump: frozen_src"}};
  // The line is the status message, or one of the log, for as short a
  // while as it may be.
  const auto said = [](const std::string& line) {
    if (core::starts_with(jobs::task_status().get_string("message"), line)) return true;
    const core::json log = jobs::task_status().get("log");
    return log.is_array() && std::any_of(log.begin(), log.end(), [&](const core::json& l) {
             return l.is_string() && core::starts_with(l.get<std::string>(), line);
           });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    std::optional<test_support::PrivatePgCluster> pg;
    std::optional<test_support::PrivateMariaDb> maria;
    const std::string db = "frozen_src";
    std::string port, user = "postgres", password;
    std::function<void()> freeze, resume;
    std::function<std::string()> rows;
    if (std::string(c.engine) == "postgres") {
      pg.emplace();
      ASSERT_EQ(pg->psql("postgres", "CREATE DATABASE " + db).exit_code, 0);
      ASSERT_EQ(pg->psql(db, "CREATE TABLE big AS SELECT g AS id, md5(g::text) AS v FROM generate_series(1, 2000000) g")
                    .exit_code,
                0);
      port = pg->port();
      freeze = [&] { pg->freeze(); };
      resume = [&] { pg->resume(); };
      rows = [&] { return core::trim(pg->psql(db, "SELECT count(*) FROM big").out); };
    } else {
      maria.emplace();
      const auto made = maria->root("CREATE DATABASE " + db + "; USE " + db +
                                    "; CREATE TABLE big AS SELECT seq AS id, md5(seq) AS v FROM seq_1_to_2000000");
      ASSERT_EQ(made.exit_code, 0) << made.err;
      port = maria->port();
      user = password = "qv";
      freeze = [&] { maria->freeze(); };
      resume = [&] { maria->resume(); };
      rows = [&] { return core::trim(maria->root("SELECT count(*) FROM " + db + ".big").out); };
    }
    const std::string name = std::string("Frozen ") + c.engine;
    const std::string id = insert_id(
        "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
        {name, "127.0.0.1", port, user, appdb::PgParam::bytes(token(password)), c.engine});
    jobs::task_status().reset();
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point frozen_at{};
    std::thread freezer([&] {
      while (!done && !said(c.dumping)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (done) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      freeze();
      frozen_at = std::chrono::steady_clock::now();
      // A run that waits for the server past the bound fails the test
      // instead of holding it.
      while (!done && std::chrono::steady_clock::now() - frozen_at < std::chrono::seconds(150))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      resume();
    });
    // As the backup page starts it: a job of its own.
    const std::string job_id = std::string("backup-frozen-") + c.engine;
    ASSERT_TRUE(jobs::acquire_job(job_id, "backup:" + db, {{"kind", "backup"}}));
    run_single_backup(SingleBackupJob{db, job_id, std::stoll(id), "alice"});
    const auto ended = std::chrono::steady_clock::now();
    done = true;
    freezer.join();
    ASSERT_NE(frozen_at, std::chrono::steady_clock::time_point{}) << jobs::task_status().get_string("message");
    EXPECT_LT(ended - frozen_at, std::chrono::seconds(120));
    core::json job;
    for (const auto& j : jobs::recent_jobs())
      if (j.value("id", "") == job_id) job = j;
    const std::string failure = "❌ Backup error " + db + ": Serwer " + name + ", 127.0.0.1:" + port +
                                " nie odpowiada od 45 s; zrzut przerwano.";
    EXPECT_EQ(job.value("status", ""), "error") << job.dump();
    EXPECT_EQ(job.value("message", ""), failure);
    EXPECT_EQ(jobs::task_status().get_string("message"), failure);
    const core::json log = job.value("log", core::json::array());
    EXPECT_EQ(std::count(log.begin(), log.end(), core::json(failure)), 1) << log.dump();
    EXPECT_NE(history_text().find(",Backup," + db + ",-,ERROR,alice\n"), std::string::npos);
    EXPECT_TRUE(files_under(repo_root_ / ("server_" + id + "_Frozen_" + c.engine)).empty());
    EXPECT_TRUE(staging_empty()) << files_under(staging_).size();
    EXPECT_EQ(rows(), "2000000");
  }
}

// A server frozen during the first of three databases of its backup: each
// database's failure names the server as its watch does, none gives the
// client's bare "timeout expired", and the next databases are ended by
// what the first one's watch found, not after a whole silence each.
TEST_F(BackupRunTest, EveryDatabaseOfAServerBackupOnAFrozenServerNamesIt) {
  test_support::PrivatePgCluster pg;
  const std::vector<std::string> dbs = {"frozen_a", "frozen_b", "frozen_c"};
  for (const auto& db : dbs) ASSERT_EQ(pg.psql("postgres", "CREATE DATABASE " + db).exit_code, 0);
  ASSERT_EQ(pg.psql(dbs[0], "CREATE TABLE big AS SELECT g AS id, md5(g::text) AS v FROM generate_series(1, 2000000) g")
                .exit_code,
            0);
  const std::string name = "Frozen batch";
  const std::string id = insert_id(
      "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
      {name, pg.host(), pg.port(), "postgres", appdb::PgParam::bytes(token("")), "postgres"});
  jobs::task_status().reset();
  std::atomic<bool> done{false};
  std::atomic<bool> frozen{false};
  std::thread freezer([&] {
    const std::string dumping = "📥 Dumping database: " + dbs[0];
    while (!done && !core::starts_with(jobs::task_status().get_string("message"), dumping))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pg.freeze();
    frozen = true;
    const auto frozen_at = std::chrono::steady_clock::now();
    while (!done && std::chrono::steady_clock::now() - frozen_at < std::chrono::seconds(240))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pg.resume();
  });
  const std::string job_id = "server-frozen-" + std::to_string(::getpid());
  ASSERT_TRUE(jobs::acquire_job(job_id, name, {{"kind", "server_backup"}}));
  ServerBackupJob job;
  job.databases = dbs;
  job.server_id = std::stoll(id);
  job.server_id_text = id;
  job.server_name = name;
  job.user = "alice";
  job.job_id = job_id;
  job.send_email_report = false;
  run_all(job);
  done = true;
  freezer.join();
  ASSERT_TRUE(frozen) << jobs::task_status().get_string("message");
  const core::json ended = jobs::recent_jobs().front();
  EXPECT_EQ(ended.value("status", ""), "error");
  const std::string failure =
      "ERROR: Serwer " + name + ", 127.0.0.1:" + pg.port() + " nie odpowiada od 45 s; zrzut przerwano.";
  const core::json details = ended.value("details", core::json::array());
  ASSERT_EQ(details.size(), dbs.size()) << details.dump();
  for (std::size_t i = 0; i < dbs.size(); ++i) {
    SCOPED_TRACE(dbs[i]);
    EXPECT_EQ(details[i].value("db", ""), dbs[i]);
    EXPECT_EQ(details[i].value("compression_info", ""), failure);
  }
  const std::string message = ended.value("message", "");
  EXPECT_EQ(message.find("timeout expired"), std::string::npos) << message;
  EXPECT_TRUE(staging_empty());
}

// A server frozen while pg_dumpall reads its roles (held up by a lock on
// the role memberships, so that it is surely connected and at work) ends
// the roles dump within the minute of its watch, the failure naming the
// server; no dump file, whole or partial, stays.
TEST_F(BackupRunTest, AFrozenServerDuringARolesDumpEndsItNamingIt) {
  test_support::PrivatePgCluster cluster;
  const std::string id = insert_id(
      "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
      {"Frozen roles", cluster.host(), cluster.port(), "postgres", appdb::PgParam::bytes(token("")), "postgres"});
  auto lock = appdb::PgConnection::open(
      {{"host", cluster.host()}, {"port", cluster.port()}, {"user", "postgres"}, {"dbname", "postgres"}});
  lock.begin();
  lock.exec("LOCK TABLE pg_catalog.pg_auth_members IN ACCESS EXCLUSIVE MODE");
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point frozen_at{};
  std::thread freezer([&] {
    const std::string waiting =
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'pg_dumpall' AND wait_event_type = 'Lock'";
    while (!done && core::trim(cluster.psql("postgres", waiting).out) != "1")
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done) return;
    cluster.freeze();
    frozen_at = std::chrono::steady_clock::now();
    while (!done && std::chrono::steady_clock::now() - frozen_at < std::chrono::seconds(150))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cluster.resume();
  });
  std::string failure;
  try {
    dump_roles(repo::RecordId(std::stoll(id)), repo::RecordId(std::stoll(repo_id_)));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  const auto ended = std::chrono::steady_clock::now();
  done = true;
  freezer.join();
  ASSERT_NE(frozen_at, std::chrono::steady_clock::time_point{}) << failure;
  EXPECT_LT(ended - frozen_at, std::chrono::seconds(120));
  EXPECT_EQ(failure, "Serwer Frozen roles, 127.0.0.1:" + cluster.port() + " nie odpowiada od 45 s; zrzut przerwano.");
  EXPECT_TRUE(files_under(repo_root_ / "roles").empty());
  lock.exec("ROLLBACK");
  EXPECT_EQ(core::trim(cluster.psql("postgres", "SELECT count(*) FROM pg_auth_members WHERE false").out), "0");
}

TEST_F(BackupRunTest, S3BucketUnderItsPrefix) {
  const std::string endpoint = env_or("QUORV_TEST_S3_ENDPOINT");
  if (endpoint.empty()) GTEST_SKIP() << "QUORV_TEST_S3_* not set";
  const std::string prefix = "qv-backup-" + core::hex_encode(core::random_bytes(4));
  const core::json cfg = {{"endpoint", endpoint},
                          {"bucket", env_or("QUORV_TEST_S3_BUCKET")},
                          {"prefix", prefix},
                          {"region", env_or("QUORV_TEST_S3_REGION", "us-east-1")},
                          {"force_path_style", true}};
  const std::string ak = env_or("QUORV_TEST_S3_ACCESS_KEY");
  const std::string sk = env_or("QUORV_TEST_S3_SECRET");
  const std::string rid = insert_id(
      "INSERT INTO repositories (name, path, username, password, storage_type, config_json) VALUES ($1, $2, $3, $4, "
      "$5, $6)",
      {"Bucket", "", ak, appdb::PgParam::bytes(token(sk)), "s3", cfg.dump()});
  set("backup_filename_pattern", "{database}_fixed");
  appdb::load_runtime_settings();
  auto a = args_for(source_db_);
  a.repository_id = rid;
  const auto first = run_backup(a);
  const auto second = run_backup(a);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->at("status"), "OK") << first->dump();
  ASSERT_EQ(second->at("status"), "OK") << second->dump();
  EXPECT_EQ(first->at("file"), source_db_ + "_fixed.ozk");
  EXPECT_EQ(second->at("file"), source_db_ + "_fixed_2.ozk");
  const auto parsed = repo::parse_s3_config(cfg);
  for (const auto* r : {&*first, &*second}) {
    const std::string key =
        prefix + "/server_" + server_id_ + "_Main_PG/" + source_db_ + "/" + r->at("file").get<std::string>();
    EXPECT_EQ(repo::head_object_size(parsed, ak, sk, key), r->at("size_bytes").get<std::int64_t>());
    repo::delete_key(parsed, ak, sk, key);
  }
  EXPECT_TRUE(staging_empty());
  EXPECT_TRUE(files_under(repo_root_).empty());
}

// A backup's multipart upload is on its job's staging list, in the job's
// row, before the first part is sent, and off it once it is complete.
TEST_F(BackupRunTest, AMultipartUploadIsInTheJobsRowBeforeItsFirstPart) {
  // An archive above the multipart threshold: text that packs to about half.
  source().exec(
      "CREATE TABLE bulk AS SELECT g AS id, md5(random()::text) || md5(random()::text) AS v "
      "FROM generate_series(1, 350000) g");
  const std::string job = "backup-multipart-" + source_db_;
  std::mutex mutex;
  std::map<std::string, std::size_t> objects;  // path -> size
  std::size_t uploaded = 0;
  std::vector<std::string> row_at_first_part;
  repo::s3_stand_in::StandIn server([&](const repo::s3_stand_in::Seen& s, httplib::Response& res) {
    std::lock_guard lock(mutex);
    if (s.method == "POST" && s.params.count("uploads"))
      return repo::s3_stand_in::xml(
          res, 200, "<InitiateMultipartUploadResult><UploadId>UP-77</UploadId></InitiateMultipartUploadResult>");
    if (s.method == "PUT" && s.params.count("partNumber")) {
      if (s.params.find("partNumber")->second == "1") {
        auto conn = db();
        const auto r = conn.exec("SELECT staging_json FROM operation_jobs WHERE id = $1", {job});
        row_at_first_part.push_back(r.rows() == 1 ? r.at(0, 0).value_or("") : "");
      }
      uploaded += s.body.size();
      res.set_header("ETag", "\"e\"");
      res.status = 200;
      return;
    }
    if (s.method == "POST") {
      objects[s.path] = uploaded;
      return repo::s3_stand_in::xml(res, 200,
                                    "<CompleteMultipartUploadResult><ETag>\"x\"</ETag></CompleteMultipartUploadResult>");
    }
    if (s.method == "PUT") {
      objects[s.path] = s.body.size();
      res.status = 200;
      return;
    }
    if (s.method == "HEAD" || s.method == "GET") {
      const auto it = objects.find(s.path);
      const std::string body = it == objects.end() ? "" : std::string(it->second, 'x');
      return answer_object_read(it == objects.end() ? nullptr : &body, res);
    }
    objects.erase(s.path);
    res.status = 204;
  });
  const std::string rid = s3_repository(server.cfg(), "multipart");
  auto a = args_for(source_db_);
  a.repository_id = rid;
  const auto [result, record] = backup_as_job(job, a);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->at("status"), "OK") << result->dump();
  ASSERT_EQ(row_at_first_part.size(), 1u) << "the archive went in one piece";
  EXPECT_NE(row_at_first_part[0].find("\"upload_id\":\"UP-77\""), std::string::npos) << row_at_first_part[0];
  EXPECT_NE(row_at_first_part[0].find("\"remote\":\"s3\""), std::string::npos) << row_at_first_part[0];
  ASSERT_TRUE(record);
  EXPECT_EQ(record->value("staging", core::json::array()).dump().find("UP-77"), std::string::npos)
      << record->dump();
}

// Pairs of backups of one database started together: every run that
// reports OK has its own name, and its file is there with the size it wrote.
// `stored_size` gives the stored size of a name (nothing when it is absent).
void expect_concurrent_pairs_keep_every_backup(
    const std::function<std::optional<core::json>()>& backup,
    const std::function<std::optional<std::int64_t>(const std::string&)>& stored_size, int pairs) {
  std::set<std::string> names;
  int ok = 0;
  for (int pair = 0; pair < pairs; ++pair) {
    std::optional<core::json> a, b;
    std::thread t1([&] { a = backup(); });
    std::thread t2([&] { b = backup(); });
    t1.join();
    t2.join();
    for (const auto* r : {&a, &b}) {
      ASSERT_TRUE(r->has_value());
      ASSERT_EQ((*r)->at("status"), "OK") << (*r)->dump();
      const std::string file = (*r)->at("file").get<std::string>();
      EXPECT_TRUE(names.insert(file).second) << "two runs reported " << file;
      EXPECT_EQ(stored_size(file), (*r)->at("size_bytes").get<std::int64_t>()) << file;
      ++ok;
    }
  }
  EXPECT_EQ(ok, 2 * pairs);
}

TEST_F(BackupRunTest, ConcurrentPairsIntoS3KeepBothBackups) {
  const std::string endpoint = env_or("QUORV_TEST_S3_ENDPOINT");
  if (endpoint.empty()) GTEST_SKIP() << "QUORV_TEST_S3_* not set";
  const std::string prefix = "qv-backup-" + core::hex_encode(core::random_bytes(4));
  const core::json cfg = {{"endpoint", endpoint},
                          {"bucket", env_or("QUORV_TEST_S3_BUCKET")},
                          {"prefix", prefix},
                          {"region", env_or("QUORV_TEST_S3_REGION", "us-east-1")},
                          {"force_path_style", true}};
  const std::string ak = env_or("QUORV_TEST_S3_ACCESS_KEY");
  const std::string sk = env_or("QUORV_TEST_S3_SECRET");
  const std::string rid = insert_id(
      "INSERT INTO repositories (name, path, username, password, storage_type, config_json) VALUES ($1, $2, $3, $4, "
      "$5, $6)",
      {"Bucket", "", ak, appdb::PgParam::bytes(token(sk)), "s3", cfg.dump()});
  set("backup_filename_pattern", "{database}_fixed");
  appdb::load_runtime_settings();
  auto a = args_for(source_db_);
  a.repository_id = rid;
  const auto parsed = repo::parse_s3_config(cfg);
  // The test service ignores conditional uploads: the claims are what keeps
  // the names apart here.
  EXPECT_FALSE(repo::s3_conditional_writes(parsed, ak, sk));
  const std::string folder = prefix + "/server_" + server_id_ + "_Main_PG/" + source_db_ + "/";
  expect_concurrent_pairs_keep_every_backup(
      [&] { return run_backup(a); },
      [&](const std::string& file) { return repo::head_object_size(parsed, ak, sk, folder + file); }, 20);
  for (const auto& o : repo::list_keys(parsed, ak, sk, folder)) repo::delete_key(parsed, ak, sk, o.key);
  EXPECT_TRUE(staging_empty());
}

TEST_F(BackupRunTest, ConcurrentPairsIntoSambaKeepBothBackups) {
  const std::string host = env_or("QUORV_TEST_SMB_HOST");
  const std::string share_dir = env_or("QUORV_TEST_SMB_SHARE_DIR");
  if (host.empty() || share_dir.empty()) GTEST_SKIP() << "QUORV_TEST_SMB_* not set";
  repo::set_smb_connector(repo::make_libsmbclient_connector(std::atoi(env_or("QUORV_TEST_SMB_PORT").c_str())));
  const std::string folder = "qv-backup-" + core::hex_encode(core::random_bytes(4));
  fs::create_directories(fs::path(share_dir) / folder);
  fs::permissions(fs::path(share_dir) / folder, fs::perms::all);
  const std::string rid = insert_id(
      "INSERT INTO repositories (name, path, username, password) VALUES ($1, $2, $3, $4)",
      {"NAS", "//" + host + "/" + env_or("QUORV_TEST_SMB_SHARE") + "/" + folder, env_or("QUORV_TEST_SMB_USER"),
       appdb::PgParam::bytes(token(env_or("QUORV_TEST_SMB_PASSWORD")))});
  set("backup_filename_pattern", "{database}_fixed");
  appdb::load_runtime_settings();
  auto a = args_for(source_db_);
  a.repository_id = rid;
  const fs::path stored = fs::path(share_dir) / folder / ("server_" + server_id_ + "_Main_PG") / source_db_;
  expect_concurrent_pairs_keep_every_backup(
      [&] { return run_backup(a); },
      [&](const std::string& file) -> std::optional<std::int64_t> {
        std::error_code ec;
        const auto size = fs::file_size(stored / file, ec);
        if (ec) return std::nullopt;
        return static_cast<std::int64_t>(size);
      },
      20);
  // Nothing but the backups: no private upload file stays on the share.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(stored)) {
    EXPECT_FALSE(core::ends_with(entry.path().filename().string(), ".part")) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, 40u);
  EXPECT_TRUE(staging_empty());
  std::error_code ec;
  fs::remove_all(fs::path(share_dir) / folder, ec);
}

TEST_F(BackupRunTest, SambaShare) {
  const std::string host = env_or("QUORV_TEST_SMB_HOST");
  const std::string share_dir = env_or("QUORV_TEST_SMB_SHARE_DIR");
  if (host.empty() || share_dir.empty()) GTEST_SKIP() << "QUORV_TEST_SMB_* not set";
  repo::set_smb_connector(repo::make_libsmbclient_connector(std::atoi(env_or("QUORV_TEST_SMB_PORT").c_str())));
  const std::string folder = "qv-backup-" + core::hex_encode(core::random_bytes(4));
  fs::create_directories(fs::path(share_dir) / folder);
  fs::permissions(fs::path(share_dir) / folder, fs::perms::all);
  const std::string rid = insert_id(
      "INSERT INTO repositories (name, path, username, password) VALUES ($1, $2, $3, $4)",
      {"NAS", "//" + host + "/" + env_or("QUORV_TEST_SMB_SHARE") + "/" + folder, env_or("QUORV_TEST_SMB_USER"),
       appdb::PgParam::bytes(token(env_or("QUORV_TEST_SMB_PASSWORD")))});
  set("backup_filename_pattern", "{database}_fixed");
  appdb::load_runtime_settings();
  auto a = args_for(source_db_);
  a.repository_id = rid;
  const auto first = run_backup(a);
  const auto second = run_backup(a);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->at("status"), "OK") << first->dump();
  ASSERT_EQ(second->at("status"), "OK") << second->dump();
  EXPECT_EQ(second->at("file"), source_db_ + "_fixed_2.ozk");
  const fs::path stored = fs::path(share_dir) / folder / ("server_" + server_id_ + "_Main_PG") / source_db_ /
                          first->at("file").get<std::string>();
  ASSERT_TRUE(fs::exists(stored));
  EXPECT_EQ(fs::file_size(stored), first->at("size_bytes").get<std::uintmax_t>());
  EXPECT_EQ(fingerprint(restore_into_new_db(stored)), fingerprint(source_db_));
  EXPECT_TRUE(staging_empty());
  std::error_code ec;
  fs::remove_all(fs::path(share_dir) / folder, ec);
}

// Backups into a Samba server that restarts between them. The shared test
// server serves other tests meanwhile, so these run a server of their own.
class BackupSambaRestartTest : public BackupRunTest {
 protected:
  void SetUp() override {
    BackupRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!qv_test::PrivateSmbd::find_smbd()) {
      if (qv_test::strict_test_run()) FAIL() << "smbd is not installed and QUORV_TEST_STRICT is set";
      GTEST_SKIP() << "smbd is not installed";
    }
    smbd_ = std::make_unique<qv_test::PrivateSmbd>();
    smbd_->start();
    repo::set_smb_connector(repo::make_libsmbclient_connector(smbd_->port()));
    repo::detail::reset_repo_access_state();
  }
  void TearDown() override {
    BackupRunTest::TearDown();
    repo::detail::reset_repo_access_state();
    repo::set_smb_connector(nullptr);
    // Ends every process of the server, whatever the test left running.
    smbd_.reset();
  }

  std::unique_ptr<qv_test::PrivateSmbd> smbd_;
};

TEST_F(BackupSambaRestartTest, TheBackupAfterARestartSucceedsAtOnce) {
  fs::create_directories(smbd_->share_dir() / "backups");
  fs::permissions(smbd_->share_dir() / "backups", fs::perms::all);
  const std::string rid =
      insert_id("INSERT INTO repositories (name, path, username, password) VALUES ($1, $2, $3, $4)",
                {"NAS", smbd_->root() + "/backups", smbd_->user(), appdb::PgParam::bytes(token(smbd_->password()))});
  set("backup_filename_pattern", "{database}_fixed");
  appdb::load_runtime_settings();
  auto a = args_for(source_db_);
  a.repository_id = rid;

  const auto first = run_backup(a);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->at("status"), "OK") << first->dump();
  // Nothing of the first run may touch the share once the server is down.
  repo::detail::wait_for_repo_usage_refresh(std::chrono::minutes(2));

  smbd_->stop();
  smbd_->start();

  // The run meets the session of the first one dead and opens it again
  // itself: it needs no second attempt.
  core::LogCapture logs;
  const auto second = run_backup(a);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->at("status"), "OK") << second->dump() << smbd_->log();
  EXPECT_TRUE(logs.contains("SMB session to 127.0.0.1 was lost")) << "the restart never reached the open session";
  EXPECT_EQ(first->at("file"), source_db_ + "_fixed.ozk");
  EXPECT_EQ(second->at("file"), source_db_ + "_fixed_2.ozk");

  const fs::path stored = smbd_->share_dir() / "backups" / ("server_" + server_id_ + "_Main_PG") / source_db_;
  std::vector<std::pair<std::string, std::uintmax_t>> files;
  for (const auto& entry : fs::directory_iterator(stored))
    files.emplace_back(entry.path().filename().string(), entry.file_size());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::pair<std::string, std::uintmax_t>>{
                       {first->at("file"), first->at("size_bytes").get<std::uintmax_t>()},
                       {second->at("file"), second->at("size_bytes").get<std::uintmax_t>()}}));
  EXPECT_GT(second->at("size_bytes").get<std::uintmax_t>(), 0u);
  EXPECT_EQ(fingerprint(restore_into_new_db(stored / second->at("file").get<std::string>())),
            fingerprint(source_db_));
  EXPECT_NE(history_text().find(",Backup," + source_db_ + "," + second->at("file").get<std::string>() + ",OK,alice\n"),
            std::string::npos);
  EXPECT_TRUE(staging_empty());
}

// Where a share makes a backup's upload hang until its process is killed.
enum class SmbStall {
  in_write,       // after the first block is on the share
  before_rename,  // right before the whole file is renamed onto its name
  in_rename,      // once the whole file has its name, before the rename returns
  after_rename,   // at the next look into the folder once the whole file has its name
};

// A share whose upload hangs at `stall` until its process is killed.
// `marker` is written once it hangs there.
class StallingSmbConnector : public repo::SmbConnector {
 public:
  StallingSmbConnector(std::shared_ptr<repo::SmbConnector> real, fs::path marker, SmbStall stall = SmbStall::in_write)
      : real_(std::move(real)), marker_(std::move(marker)), stall_(stall) {}
  std::shared_ptr<repo::SmbConnection> connect(const std::string& server, const std::string& username,
                                               const std::string& password) override {
    return std::make_shared<Connection>(real_->connect(server, username, password), marker_, stall_);
  }

 private:
  static void hang(const fs::path& marker) {
    std::ofstream(marker) << "hanging";
    std::this_thread::sleep_for(300s);
  }
  class File : public repo::SmbFile {
   public:
    File(std::unique_ptr<repo::SmbFile> real, fs::path marker) : real_(std::move(real)), marker_(std::move(marker)) {}
    std::size_t read(char* buffer, std::size_t size) override { return real_->read(buffer, size); }
    void write(const char* buffer, std::size_t size) override {
      real_->write(buffer, size);
      hang(marker_);
    }
    void close() override { real_->close(); }
    repo::SmbEntryInfo info() override { return real_->info(); }

   private:
    std::unique_ptr<repo::SmbFile> real_;
    fs::path marker_;
  };
  class Connection : public repo::SmbConnection {
   public:
    Connection(std::shared_ptr<repo::SmbConnection> real, fs::path marker, SmbStall stall)
        : real_(std::move(real)), marker_(std::move(marker)), stall_(stall) {}
    std::optional<repo::SmbEntryInfo> stat(const std::string& unc) override { return real_->stat(unc); }
    std::vector<repo::SmbDirEntry> list(const std::string& unc) override {
      if (renamed_) hang(marker_);
      return real_->list(unc);
    }
    void mkdir(const std::string& unc) override { real_->mkdir(unc); }
    void remove(const std::string& unc) override { real_->remove(unc); }
    void rename(const std::string& from, const std::string& to, bool replace) override {
      // Only the rename onto the archive's name refuses a taken one.
      if (stall_ == SmbStall::before_rename && !replace) hang(marker_);
      real_->rename(from, to, replace);
      if (stall_ == SmbStall::in_rename && !replace) hang(marker_);
      if (stall_ == SmbStall::after_rename) renamed_ = true;
    }
    std::unique_ptr<repo::SmbFile> open(const std::string& unc, std::string_view mode) override {
      auto file = real_->open(unc, mode);
      if (mode.find('r') != std::string_view::npos || stall_ != SmbStall::in_write) return file;
      return std::make_unique<File>(std::move(file), marker_);
    }
    repo::SmbVolumeStats stat_volume(const std::string& unc) override { return real_->stat_volume(unc); }

   private:
    std::shared_ptr<repo::SmbConnection> real_;
    fs::path marker_;
    SmbStall stall_;
    bool renamed_ = false;
  };
  std::shared_ptr<repo::SmbConnector> real_;
  fs::path marker_;
  SmbStall stall_;
};

// A backup into the SMB repository killed during its upload, or right
// before its rename, leaves nothing on the share once recovery has closed
// its job; one killed once its archive has taken its name, even before the
// run could record it, leaves that archive named in its record (the detail
// row and the history line), whole: never an archive on the share that no
// record names.
TEST_F(BackupRunTest, AKilledUploadIntoSambaLeavesNoArchiveThatNoRecordNames) {
  const std::string host = env_or("QUORV_TEST_SMB_HOST");
  const std::string share_dir = env_or("QUORV_TEST_SMB_SHARE_DIR");
  if (host.empty() || share_dir.empty()) GTEST_SKIP() << "QUORV_TEST_SMB_* not set";
  const auto real = repo::make_libsmbclient_connector(std::atoi(env_or("QUORV_TEST_SMB_PORT").c_str()));
  repo::set_smb_connector(real);
  struct Case {
    const char* name;
    SmbStall stall;
    bool archive_stays;
  };
  const Case cases[] = {
      {"during the upload", SmbStall::in_write, false},
      {"right before the rename", SmbStall::before_rename, false},
      {"between the rename and the run's record", SmbStall::in_rename, true},
      {"once the archive has its name", SmbStall::after_rename, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "qv-backup-" + core::hex_encode(core::random_bytes(4));
    fs::create_directories(fs::path(share_dir) / folder);
    fs::permissions(fs::path(share_dir) / folder, fs::perms::all);
    const std::string rid = insert_id(
        "INSERT INTO repositories (name, path, username, password) VALUES ($1, $2, $3, $4)",
        {"NAS " + std::to_string(++n), "//" + host + "/" + env_or("QUORV_TEST_SMB_SHARE") + "/" + folder,
         env_or("QUORV_TEST_SMB_USER"), appdb::PgParam::bytes(token(env_or("QUORV_TEST_SMB_PASSWORD")))});
    const fs::path marker = data_dir_ / ("upload_hangs_" + std::to_string(n));
    const std::string job = "backup-upload-killed-" + std::to_string(n) + "-" + source_db_;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The process that gets killed where the share hangs.
      repo::detail::reset_repo_access_state();  // no connection of the parent's
      repo::set_smb_connector(std::make_shared<StallingSmbConnector>(real, marker, c.stall));
      if (jobs::acquire_job(job, "backup:" + source_db_, {{"kind", "backup"}})) {
        jobs::JobThreadScope scope(job);
        auto a = args_for(source_db_);
        a.repository_id = rid;
        a.job_id = job;
        run_backup(a);
      }
      ::_exit(0);
    }
    const bool hung = test_support::kill_once_noted(child, marker, std::chrono::seconds(120));
    ASSERT_TRUE(hung) << "the upload never got there";

    const fs::path db_dir = fs::path(share_dir) / folder / ("server_" + server_id_ + "_Main_PG") / source_db_;
    const auto on_share = [&] {
      std::vector<std::string> names;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(db_dir, ec)) names.push_back(e.path().filename().string());
      return names;
    };
    const auto before = on_share();
    ASSERT_FALSE(before.empty()) << "nothing of the upload reached the share";
    auto conn = db();
    const auto r = conn.exec("SELECT staging_json, owner_process FROM operation_jobs WHERE id = $1", {job});
    ASSERT_EQ(r.rows(), 1u);
    if (!c.archive_stays) {
      EXPECT_NE(r.at(0, 0).value_or("").find("\"remote\":\"smb\""), std::string::npos) << r.at(0, 0).value_or("");
    }
    if (c.stall == SmbStall::in_rename) {
      // Only the private file's entry names the archive the rename made.
      ASSERT_EQ(before.size(), 1u);
      EXPECT_NE(r.at(0, 0).value_or("").find("\"final\":\"" + before.front() + "\""), std::string::npos)
          << r.at(0, 0).value_or("");
    }
    if (r.at(0, 1) == jobs::process_token())
      conn.exec("UPDATE operation_jobs SET owner_process = $1 WHERE id = $2", {std::to_string(child) + "-0", job});
    EXPECT_EQ(jobs::finalize_stale_running_operation_jobs(), 1);
    const auto closed = closed_row(conn, job);
    ASSERT_EQ(closed.rows(), 1u);
    expect_closed_as_kept_or_interrupted(closed, c.archive_stays, source_db_, c.archive_stays ? before.front() : "");
    const core::json details = core::read_json(closed.at(0, 1).value_or("")).value_or(core::json());
    if (c.archive_stays) {
      // The archive the share holds is the one the record names, and whole.
      ASSERT_EQ(before.size(), 1u);
      EXPECT_EQ(on_share(), before);
      ASSERT_TRUE(details.is_array() && details.size() == 1) << details.dump();
      EXPECT_EQ(details[0].value("db", ""), source_db_);
      EXPECT_EQ(details[0].value("file", ""), before.front());
      EXPECT_EQ(details[0].value("status", ""), "OK");
      EXPECT_NE(history_text().find(",Backup,"), std::string::npos) << history_text();
      EXPECT_NE(history_text().find("," + before.front() + ",OK,"), std::string::npos) << history_text();
      EXPECT_EQ(fingerprint(restore_into_new_db(db_dir / before.front())), fingerprint(source_db_));
    } else {
      EXPECT_EQ(on_share(), std::vector<std::string>{});
      EXPECT_TRUE(!details.is_array() || details.empty()) << details.dump();
    }
    EXPECT_TRUE(staging_empty());
    std::error_code ec;
    fs::remove_all(fs::path(share_dir) / folder, ec);
  }
  repo::set_smb_connector(nullptr);
}

// Where a backup's placement in a local folder or on S3 hangs until its
// process is killed.
enum class PlaceStall {
  before_link,     // local: right before the archive is given its name
  linked,          // local: the archive has its name, the private one not yet gone
  renamed,         // local, a folder without hard links: renamed onto its name
  put_unanswered,  // S3: the object's PUT is on its way, the service has stored nothing
  put_stored,      // S3: the service holds the object, the PUT not yet answered
  after_put,       // S3: the PUT was answered, the run looks at the object
};

// A backup into a local folder or into S3 killed at every moment of its
// placement leaves an archive only where its record (the detail row and the
// history line) names it, whole; one killed before the archive has its name
// leaves nothing of it.
TEST_F(BackupRunTest, AKilledPlacementInALocalFolderOrOnS3LeavesNoArchiveThatNoRecordNames) {
  struct Case {
    const char* name;
    PlaceStall stall;
    bool archive_stays;
  };
  const Case cases[] = {
      {"local, right before its link", PlaceStall::before_link, false},
      {"local, linked onto its name", PlaceStall::linked, true},
      {"local without hard links, renamed onto its name", PlaceStall::renamed, true},
      {"S3, its PUT on its way", PlaceStall::put_unanswered, false},
      {"S3, its object stored", PlaceStall::put_stored, true},
      {"S3, its PUT answered", PlaceStall::after_put, true},
  };
  // The stand-in service: objects by path; a request at the case's moment
  // hangs until the case is over.
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  PlaceStall stall = PlaceStall::before_link;
  fs::path marker;
  std::map<std::string, std::string> objects;
  const auto hang = [&](std::unique_lock<std::mutex>& lock) {
    std::ofstream(marker) << "hanging";
    released_cv.wait_for(lock, 120s, [&] { return released; });
  };
  repo::s3_stand_in::StandIn server([&](const repo::s3_stand_in::Seen& s, httplib::Response& res) {
    std::unique_lock lock(mutex);
    // Once the killed run's case is over nothing hangs: recovery looks.
    const bool archive = core::ends_with(s.path, ".ozk") && !released;
    if (s.method == "PUT") {
      if (archive && stall == PlaceStall::put_unanswered) return hang(lock);
      objects[s.path] = s.body;
      if (archive && stall == PlaceStall::put_stored) return hang(lock);
      res.status = 200;
      return;
    }
    if (s.method == "HEAD" || s.method == "GET") {
      const auto it = objects.find(s.path);
      if (it != objects.end() && archive && stall == PlaceStall::after_put && s.method == "HEAD") return hang(lock);
      return answer_object_read(it == objects.end() ? nullptr : &it->second, res);
    }
    objects.erase(s.path);
    res.status = 204;
  });
  const std::string s3_rid = s3_repository(server.cfg(), "placed");
  const fs::path local_dir = server_folder() / source_db_;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool s3 = c.stall >= PlaceStall::put_unanswered;
    {
      std::lock_guard lock(mutex);
      stall = c.stall;
      released = false;
      marker = data_dir_ / ("placement_hangs_" + std::to_string(++n));
      objects.clear();
    }
    const std::string job = "backup-placement-killed-" + std::to_string(n) + "-" + source_db_;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The process that gets killed where the placement hangs.
      repo::detail::reset_repo_access_state();
      const auto hang_here = [m = marker] {
        std::ofstream(m) << "hanging";
        std::this_thread::sleep_for(300s);
      };
      core::PlacementCalls calls = test_support::folder_without_links(true);
      if (c.stall == PlaceStall::before_link || c.stall == PlaceStall::linked) {
        calls = core::system_placement_calls();
        calls.link = [hang_here, stall = c.stall](int dir, const char* from, const char* to) {
          if (stall == PlaceStall::before_link) hang_here();
          const int r = ::linkat(dir, from, dir, to, 0);
          if (r == 0) hang_here();
          return r;
        };
      } else if (c.stall == PlaceStall::renamed) {
        calls.rename_no_replace = [hang_here, real = core::system_placement_calls().rename_no_replace](
                                      int dir, const char* from, const char* to) {
          const int r = real(dir, from, to);
          if (r == 0) hang_here();
          return r;
        };
      }
      core::PlacementCallsOverride seam(calls);
      if (jobs::acquire_job(job, "backup:" + source_db_, {{"kind", "backup"}})) {
        jobs::JobThreadScope scope(job);
        auto a = args_for(source_db_);
        if (s3) a.repository_id = s3_rid;
        a.job_id = job;
        run_backup(a);
      }
      ::_exit(0);
    }
    const bool hung = test_support::kill_once_noted(child, marker, std::chrono::seconds(120));
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    released_cv.notify_all();
    ASSERT_TRUE(hung) << "the placement never got there";

    // What the repository holds under a name: the listed archives.
    const auto listed = [&] {
      std::vector<std::string> names;
      if (s3) {
        std::lock_guard lock(mutex);
        for (const auto& [path, body] : objects)
          if (core::ends_with(path, ".ozk")) names.push_back(path.substr(path.rfind('/') + 1));
      } else {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(local_dir, ec)) names.push_back(e.path().filename().string());
      }
      return names;
    };
    const auto before = listed();
    auto conn = db();
    const auto r = conn.exec("SELECT staging_json, owner_process FROM operation_jobs WHERE id = $1", {job});
    ASSERT_EQ(r.rows(), 1u);
    if (c.archive_stays) {
      // The archive under its name: the row's entry named it before it had it.
      ASSERT_EQ(before.size(), s3 ? 1u : (c.stall == PlaceStall::linked ? 2u : 1u));
      EXPECT_NE(r.at(0, 0).value_or("").find("\"final\":\"" + source_db_), std::string::npos)
          << r.at(0, 0).value_or("");
    }
    if (r.at(0, 1) == jobs::process_token())
      conn.exec("UPDATE operation_jobs SET owner_process = $1 WHERE id = $2", {std::to_string(child) + "-0", job});
    EXPECT_EQ(jobs::finalize_stale_running_operation_jobs(), 1);
    const auto closed = closed_row(conn, job);
    ASSERT_EQ(closed.rows(), 1u);
    const core::json details = core::read_json(closed.at(0, 1).value_or("")).value_or(core::json());
    const auto after = listed();
    expect_closed_as_kept_or_interrupted(closed, c.archive_stays, source_db_,
                                         c.archive_stays && !after.empty() ? after.front() : "");
    if (c.archive_stays) {
      // One archive, the one the record names, and whole.
      ASSERT_EQ(after.size(), 1u);
      EXPECT_EQ(after.front().front() == '.', false) << after.front();
      ASSERT_TRUE(details.is_array() && details.size() == 1) << details.dump();
      EXPECT_EQ(details[0].value("db", ""), source_db_);
      EXPECT_EQ(details[0].value("file", ""), after.front());
      EXPECT_EQ(details[0].value("status", ""), "OK");
      EXPECT_NE(history_text().find("," + after.front() + ",OK,"), std::string::npos) << history_text();
      fs::path archive = local_dir / after.front();
      if (s3) {
        archive = data_dir_ / ("placed_" + std::to_string(n) + ".ozk");
        std::lock_guard lock(mutex);
        for (const auto& [path, body] : objects)
          if (core::ends_with(path, "/" + after.front())) core::write_file_atomic(archive, body);
      }
      EXPECT_EQ(fingerprint(restore_into_new_db(archive)), fingerprint(source_db_));
      if (s3) fs::remove(archive);
    } else {
      EXPECT_EQ(after, std::vector<std::string>{});
      EXPECT_TRUE(!details.is_array() || details.empty()) << details.dump();
    }
    EXPECT_TRUE(staging_empty());
    std::error_code ec;
    fs::remove_all(local_dir, ec);
  }
}


// A backup into an S3 service that answers its name check (HEAD) "200 OK"
// with an answer that cannot be read (no object length) ends at the first
// name naming the service's fault, never stepping on through the names to
// "No free object name", and leaves nothing in the bucket or in staging.
TEST_F(BackupRunTest, ABackupWhoseS3NameCheckCannotBeReadEndsNamingTheServicesFault) {
  std::mutex mutex;
  std::map<std::string, std::string> objects;
  int heads = 0;
  repo::s3_stand_in::StandIn server([&](const repo::s3_stand_in::Seen& s, httplib::Response& res) {
    std::lock_guard lock(mutex);
    if (s.method == "HEAD") {
      ++heads;
      res.status = 200;
      return res.set_chunked_content_provider("application/xml", [](std::size_t, httplib::DataSink& sink) {
        sink.write("\x01\x7f<<", 4);
        sink.done();
        return true;
      });
    }
    if (s.method == "PUT") {
      objects[s.path] = s.body;
      res.status = 200;
      return;
    }
    if (s.method == "GET") {
      const auto it = objects.find(s.path);
      return answer_object_read(it == objects.end() ? nullptr : &it->second, res);
    }
    objects.erase(s.path);
    res.status = 204;
  });
  auto a = args_for(source_db_);
  a.repository_id = s3_repository(server.cfg(), "unreadable");
  const auto result = run_backup(a);
  ASSERT_TRUE(result);
  EXPECT_NE(result->value("status", ""), "OK") << result->dump();
  const std::string told = result->value("compression_info", "");
  const std::string message = jobs::task_status().get_string("message");
  for (const std::string& text : {told, message}) {
    EXPECT_NE(text.find("Unreadable answer to the HeadObject operation"), std::string::npos) << text;
    EXPECT_EQ(text.find("No free object name"), std::string::npos) << text;
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(heads, 1);
  EXPECT_TRUE(objects.empty()) << objects.begin()->first;
  EXPECT_TRUE(staging_empty());
}

}  // namespace
}  // namespace quorvane::pipelines
