// A plan's copy into a further repository never replaces a backup there:
// two plans that back up one database in the same second (each with its
// own primary repository and the same further one) leave two whole
// archives, NAME and NAME_2, in a local folder, on a Samba share and in an
// S3 bucket; a copy meeting a taken name takes the next free one. The local
// folder is tried on its own; the share and the bucket where their servers
// are configured (a strict run fails without them).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "appdb/installation_key.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "exfat_mount.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/fernet.hpp"
#include "core/text.hpp"
#include "integration/appdb/appdb_pg_support.hpp"
#include "jobs/job_store.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/jobs_schema.hpp"
#include "plans/plan_run.hpp"
#include "plans/plan_start.hpp"
#include "plans/plan_steps.hpp"
#include "reports/operation_reports.hpp"
#include "reports/report_schema.hpp"
#include "repo/database_files.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "repo/server_folders.hpp"
#include "repo/smb_client.hpp"
#include "test_scratch.hpp"

namespace qp = quorvane::plans;
namespace fs = std::filesystem;
using quorvane::core::json;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// True when a missing server is to fail the test rather than leave its
// case out (QUORV_TEST_STRICT=1, as in CI).
bool strict_test_run() {
  const std::string v = env("QUORV_TEST_STRICT");
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// An archive's bytes of one plan: large enough that two copies overlap.
std::string archive_bytes(char seed) {
  std::string data(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + seed) % 251);
  return data;
}

constexpr long long kDailyPrimary = 11;
constexpr long long kWeeklyPrimary = 12;
constexpr long long kLocalExtra = 21;
constexpr long long kShareExtra = 22;
constexpr long long kBucketExtra = 23;

class PlanCopyNamesTest : public qv_test::AppdbPgTest {
 protected:
  void SetUp() override {
    AppdbPgTest::SetUp();
    if (IsSkipped()) return;
    host = env("QUORV_TEST_SMB_HOST");
    share = env("QUORV_TEST_SMB_SHARE");
    share_dir = env("QUORV_TEST_SMB_SHARE_DIR");
    have_share = !host.empty() && !share.empty() && !share_dir.empty();
    have_bucket = !env("QUORV_TEST_S3_ENDPOINT").empty() && !env("QUORV_TEST_S3_BUCKET").empty();
    if (strict_test_run()) {
      EXPECT_TRUE(have_share) << "QUORV_TEST_SMB_* not set and QUORV_TEST_STRICT is set";
      EXPECT_TRUE(have_bucket) << "QUORV_TEST_S3_* not set and QUORV_TEST_STRICT is set";
    }
    quorvane::appdb::detail::set_installation_key_for_tests(quorvane::core::Fernet::generate_key());
    create_current_schema();
    quorvane::jobs::ensure_operation_jobs_schema();
    tag = quorvane::core::hex_encode(quorvane::core::random_bytes(5));
    work = quorvane::test_support::new_scratch_dir("qv-plan-copy-names-");
    fs::create_directories(work / "staging");
    ::setenv("QUORV_TEMP_DIR", (work / "staging").c_str(), 1);
    fs::create_directories(work / "home" / ".smb");
    std::ofstream(work / "home" / ".smb" / "smb.conf") << "[global]\n";
    old_home = env("HOME");
    ::setenv("HOME", (work / "home").c_str(), 1);
    folder = "qv-plan-copy-names-" + tag;
    if (have_share) {
      fs::create_directories(fs::path(share_dir) / folder);
      ::chmod((fs::path(share_dir) / folder).c_str(), 0777);
      quorvane::repo::set_smb_connector(
          quorvane::repo::make_libsmbclient_connector(std::atoi(env("QUORV_TEST_SMB_PORT").c_str())));
    }
    quorvane::repo::detail::reset_repo_access_state();
    s3_cfg = json{{"endpoint", env("QUORV_TEST_S3_ENDPOINT")},
                  {"bucket", env("QUORV_TEST_S3_BUCKET")},
                  {"prefix", "/qv-plan-names-" + tag + "/"},
                  {"region", env("QUORV_TEST_S3_REGION")}};

    auto conn = db();
    conn.query("INSERT INTO db_servers (id, name, engine, host) VALUES (1, 'pg main', 'postgres', 'h')");
    for (long long id : {kDailyPrimary, kWeeklyPrimary, kLocalExtra})
      conn.exec("INSERT INTO repositories (id, name, path) VALUES ($1, $2, $3)",
                {id, "Local " + std::to_string(id), (work / std::to_string(id)).string()});
    if (have_share)
      conn.exec("INSERT INTO repositories (id, name, path, username, password) VALUES ($1, 'Share', $2, $3, $4)",
                {kShareExtra, "//" + host + "/" + share + "/" + folder, env("QUORV_TEST_SMB_USER"),
                 quorvane::appdb::PgParam::bytes(quorvane::appdb::encrypt_value(env("QUORV_TEST_SMB_PASSWORD")))});
    if (have_bucket)
      conn.exec(
          "INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) "
          "VALUES ($1, 'Bucket', '', $2, $3, 's3', $4)",
          {kBucketExtra, env("QUORV_TEST_S3_ACCESS_KEY"),
           quorvane::appdb::PgParam::bytes(quorvane::appdb::encrypt_value(env("QUORV_TEST_S3_SECRET_KEY"))),
           s3_cfg.dump()});
    // The archive each plan made in its own primary repository, of one name.
    for (auto [id, seed] : {std::pair{kDailyPrimary, 'd'}, std::pair{kWeeklyPrimary, 'w'}}) {
      const fs::path dir = work / std::to_string(id) / "server_1_pg_main" / db_name;
      fs::create_directories(dir);
      std::ofstream(dir / file, std::ios::binary) << archive_bytes(seed);
    }
  }
  void TearDown() override {
    if (!work.empty()) {
      if (have_bucket) {
        try {
          auto parsed = *quorvane::repo::parse_s3_config(s3_cfg);
          for (const auto& o : quorvane::repo::list_keys(parsed, env("QUORV_TEST_S3_ACCESS_KEY"),
                                                         env("QUORV_TEST_S3_SECRET_KEY"), bucket_folder()))
            quorvane::repo::delete_key(parsed, env("QUORV_TEST_S3_ACCESS_KEY"), env("QUORV_TEST_S3_SECRET_KEY"),
                                       o.key);
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      }
      quorvane::repo::clear_repo_context();
      quorvane::repo::detail::reset_repo_access_state();
      quorvane::repo::set_smb_connector(nullptr);
      ::setenv("HOME", old_home.c_str(), 1);
      ::unsetenv("QUORV_TEMP_DIR");
      std::error_code ec;
      fs::remove_all(work, ec);
      if (have_share) fs::remove_all(fs::path(share_dir) / folder, ec);
    }
    AppdbPgTest::TearDown();
  }

  std::string bucket_folder() const {
    const std::string key = quorvane::repo::s3_backup_key(kBucketExtra, db_name, file, 1);
    return key.substr(0, key.rfind('/') + 1);
  }

  // The names and bytes of every file in the extra repository's folder of
  // the database.
  std::map<std::string, std::string> stored_in(long long repository) {
    std::map<std::string, std::string> stored;
    if (repository == kBucketExtra) {
      auto parsed = *quorvane::repo::parse_s3_config(s3_cfg);
      const std::string ak = env("QUORV_TEST_S3_ACCESS_KEY");
      const std::string sk = env("QUORV_TEST_S3_SECRET_KEY");
      for (const auto& o : quorvane::repo::list_keys(parsed, ak, sk, bucket_folder())) {
        const fs::path back = work / "back.ozk";
        quorvane::repo::download_file(parsed, ak, sk, o.key, back.string());
        stored[o.key.substr(o.key.rfind('/') + 1)] = read_all(back);
        fs::remove(back);
      }
      return stored;
    }
    const fs::path root = repository == kShareExtra ? fs::path(share_dir) / folder : work / std::to_string(repository);
    for (const auto& server : fs::directory_iterator(root))
      for (const auto& entry : fs::directory_iterator(server.path() / db_name))
        stored[entry.path().filename().string()] = read_all(entry.path());
    return stored;
  }

  const std::string db_name = "shop";
  const std::string file = "shop_20250101_0200.ozk";
  std::string host, share, share_dir, folder, tag, old_home;
  bool have_share = false, have_bucket = false;
  fs::path work;
  json s3_cfg;
};

TEST_F(PlanCopyNamesTest, CopiesOfOneNameIntoOneRepositoryKeepEveryArchiveWhole) {
  auto services = qp::detail::default_step_services();
  const std::string daily = archive_bytes('d');
  const std::string weekly = archive_bytes('w');
  const std::string second = file.substr(0, file.size() - 4) + "_2.ozk";
  const std::string third = file.substr(0, file.size() - 4) + "_3.ozk";
  std::vector<long long> extras = {kLocalExtra};
  if (have_share) extras.push_back(kShareExtra);
  if (have_bucket) extras.push_back(kBucketExtra);
  for (long long extra : extras) {
    SCOPED_TRACE("repository " + std::to_string(extra));
    // The two plans' copies at the same moment.
    std::string daily_name, weekly_name;
    std::thread daily_copy([&] {
      EXPECT_NO_THROW(daily_name = services.copy_backup_to_repository(1, db_name, file, kDailyPrimary, extra,
                                                                       "plan-daily-" + tag));
    });
    std::thread weekly_copy([&] {
      EXPECT_NO_THROW(weekly_name = services.copy_backup_to_repository(1, db_name, file, kWeeklyPrimary, extra,
                                                                        "plan-weekly-" + tag));
    });
    daily_copy.join();
    weekly_copy.join();
    EXPECT_EQ((std::set<std::string>{daily_name, weekly_name}), (std::set<std::string>{file, second}));
    auto stored = stored_in(extra);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_TRUE(stored[daily_name] == daily) << "the daily plan's copy is not whole";
    EXPECT_TRUE(stored[weekly_name] == weekly) << "the weekly plan's copy is not whole";

    // One more copy meets two taken names and takes the next free one.
    EXPECT_EQ(services.copy_backup_to_repository(1, db_name, file, kDailyPrimary, extra, "plan-daily-" + tag), third);
    stored = stored_in(extra);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_TRUE(stored[third] == daily);
    EXPECT_TRUE(stored[daily_name] == daily && stored[weekly_name] == weekly) << "a backup was replaced";
  }
  // The primaries keep their archives; nothing stays in staging.
  EXPECT_TRUE(read_all(work / std::to_string(kDailyPrimary) / "server_1_pg_main" / db_name / file) == daily);
  EXPECT_TRUE(fs::is_empty(work / "staging"));
}

// A copy into a local further repository takes the mode a backup the
// console writes there gets, whatever the source's: a world-writable file
// (as every file of an exFAT folder reads), one fetched from a share or from
// a bucket.
TEST_F(PlanCopyNamesTest, CopiesTakeTheModeOfTheRepositorysOwnBackups) {
  auto services = qp::detail::default_step_services();
  // The mode a new backup file gets here (its writer creates it 0644).
  const fs::path probe = work / "probe.ozk";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(probe.c_str(), &st), 0);
  const mode_t backup_mode = st.st_mode & 07777;

  const fs::path local_source = work / std::to_string(kDailyPrimary) / "server_1_pg_main" / db_name / file;
  ::chmod(local_source.c_str(), 0777);
  std::vector<std::pair<const char*, long long>> sources = {{"a world-writable local file", kDailyPrimary}};
  if (have_share) {
    const fs::path dir = fs::path(share_dir) / folder / "server_1_pg_main" / db_name;
    fs::create_directories(dir);
    fs::copy_file(local_source, dir / file);
    ::chmod((dir / file).c_str(), 0777);
    for (fs::path p = dir; p != fs::path(share_dir); p = p.parent_path()) ::chmod(p.c_str(), 0777);
    sources.push_back({"a file on a share", kShareExtra});
  }
  if (have_bucket) {
    auto parsed = *quorvane::repo::parse_s3_config(s3_cfg);
    quorvane::repo::put_file(parsed, env("QUORV_TEST_S3_ACCESS_KEY"), env("QUORV_TEST_S3_SECRET_KEY"),
                             local_source.string(), quorvane::repo::s3_backup_key(kBucketExtra, db_name, file, 1));
    sources.push_back({"an object of a bucket", kBucketExtra});
  }
  for (const auto& [what, source] : sources) {
    SCOPED_TRACE(what);
    const std::string name =
        services.copy_backup_to_repository(1, db_name, file, source, kLocalExtra, "plan-mode-" + tag);
    const fs::path copy = work / std::to_string(kLocalExtra) / "server_1_pg_main" / db_name / name;
    ASSERT_EQ(::stat(copy.c_str(), &st), 0) << copy;
    EXPECT_EQ(st.st_mode & 07777, backup_mode) << std::oct << (st.st_mode & 07777);
    EXPECT_TRUE(read_all(copy) == read_all(local_source));
  }
  EXPECT_EQ(fs::status(local_source).permissions() & fs::perms::mask, fs::perms::all) << "the source was changed";
}

// A copy into a further folder that ignores case (exFAT): where the folder
// of another spelling is there ("shop" for "Shop"), the copy of "Shop"'s
// backup would lie among that database's, so it is refused before anything
// is written. In a folder of its own, a name that records another spelling
// takes the database's name first, as a direct backup there would, and
// counts for "Shop", never for "shop".
TEST_F(PlanCopyNamesTest, ACopyIntoAFolderThatIgnoresCaseTakesNoSecondSpellingAndNamesItsDatabase) {
  quorvane::test_support::ExfatMount disk(work / "exfat");
  if (const std::string why = disk.mount(); !why.empty()) GTEST_SKIP() << why;
  constexpr long long kExfatExtra = 24;
  const fs::path extra_root = disk.path() / "repo";
  db().exec("INSERT INTO repositories (id, name, path) VALUES ($1, 'exFAT', $2)", {kExfatExtra, extra_root.string()});
  const fs::path shared = extra_root / "server_1_pg_main";
  fs::create_directories(shared / "shop");
  std::ofstream(shared / "shop" / "20250101_0100.ozk") << "shop's own";
  const std::string bare = "shop_20250101_0200.ozk";  // a name that records the other spelling
  const fs::path source = work / std::to_string(kDailyPrimary) / "server_1_pg_main" / "Shop" / bare;
  fs::create_directories(source.parent_path());
  std::ofstream(source, std::ios::binary) << "Shop's backup";

  auto services = qp::detail::default_step_services();
  try {
    services.copy_backup_to_repository(1, "Shop", bare, kDailyPrimary, kExfatExtra, "plan-case-" + tag);
    ADD_FAILURE() << "the copy into another spelling's folder was made";
  } catch (const quorvane::core::RuntimeFailure& e) {
    EXPECT_NE(std::string(e.what()).find("gets no backup folder in this repository: its storage ignores letter case"),
              std::string::npos)
        << e.what();
  }
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(shared)) kept.push_back(e.path().filename().string());
  EXPECT_EQ(kept, std::vector<std::string>{"shop"});
  kept.clear();
  for (const auto& e : fs::directory_iterator(shared / "shop")) kept.push_back(e.path().filename().string());
  EXPECT_EQ(kept, std::vector<std::string>{"20250101_0100.ozk"});

  fs::remove_all(shared / "shop");
  const std::string name = services.copy_backup_to_repository(1, "Shop", bare, kDailyPrimary, kExfatExtra,
                                                               "plan-case-" + tag);
  EXPECT_EQ(name, "Shop_" + bare);
  EXPECT_TRUE(read_all(shared / "Shop" / name) == "Shop's backup");
  const quorvane::repo::DatabaseFiles shop(shared.string(), "shop"), shop2(shared.string(), "Shop");
  ASSERT_TRUE(shop.ignores_case());
  EXPECT_FALSE(shop.belongs(name)) << "Shop's copy counts as shop's";
  EXPECT_TRUE(shop2.belongs(name));
}

// A plan whose copy to a further repository fails, for a folder, a share
// and a bucket that cannot take the file: the backup stays ok, and the end,
// the database's row of the details, the report and the e-mail name each
// repository and the cause.
TEST_F(PlanCopyNamesTest, AFailedCopyToEachKindOfRepositoryIsToldAtTheEnd) {
  auto conn = db();
  std::ofstream(work / "blocked") << "a file where the folder should be";
  conn.exec("INSERT INTO repositories (id, name, path) VALUES (31, 'Blocked folder', $1)", {(work / "blocked").string()});
  conn.exec("INSERT INTO repositories (id, name, path, username, password) VALUES (32, 'Gone share', "
            "'//127.0.0.1:1/none/dir', 'u', $1)",
            {quorvane::appdb::PgParam::bytes(quorvane::appdb::encrypt_value("p"))});
  conn.exec("INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) VALUES "
            "(33, 'Gone bucket', '', 'a', $1, 's3', $2)",
            {quorvane::appdb::PgParam::bytes(quorvane::appdb::encrypt_value("s")),
             json{{"endpoint", "http://127.0.0.1:1"}, {"bucket", "b"}, {"region", "us-east-1"}}.dump()});
  quorvane::reports::ensure_reports_schema();
  quorvane::appdb::detail::set_runtime_settings({{"smtp_server", "mail.example.test"},
                                                 {"email_from", "qv@example.test"},
                                                 {"email_to", "ops@example.test"},
                                                 {"backup_dir", (work / "backups").string()}});
  std::vector<std::pair<std::string, std::string>> mails;  // body, report CSV
  quorvane::reports::ReportSenders senders;
  senders.send_email = [&mails](const std::string&, const std::string& body,
                                const std::vector<quorvane::notify::MailAttachment>& attachments, std::string*) {
    std::string csv;
    for (const auto& a : attachments)
      if (a.filename.ends_with(".csv")) csv = a.content;
    mails.push_back({body, csv});
    return true;
  };
  quorvane::reports::set_report_senders(senders);

  auto services = qp::default_plan_run_services();
  services.run_backup = [this](const qp::BackupRequest& r) {
    return json{{"db", r.db}, {"status", "OK"}, {"file", file}, {"size_kb", 3072}, {"server_id", 1},
                {"repository_id", kDailyPrimary}};
  };
  services.refresh_caches = [] {};
  services.update_charts_cache = [](const std::string&, qp::ServerId, qp::RepoId) {};
  services.stamp_last_run = [](int) {};
  services.dump_roles = [](qp::ServerId, qp::RepoId) { return json::object(); };
  services.clear_plan_delay = std::chrono::milliseconds(0);
  qp::PlanRunContext ctx;
  ctx.plan_id = 77;
  ctx.plan_name = "offsite";
  ctx.user = "alice";
  ctx.job_id = "plan-77-" + tag;
  ctx.db_pairs = {{1, db_name}};
  ctx.repositories_for_plan = {kDailyPrimary, 31, 32, 33};
  ctx.send_email_report = true;
  ASSERT_TRUE(quorvane::jobs::acquire_job(ctx.job_id, ctx.plan_name, {{"kind", "plan"}, {"plan_id", ctx.plan_id}}));
  qp::add_running_plan(ctx.plan_id);
  qp::run_plan(ctx, services);
  quorvane::reports::set_report_senders({});

  json job;
  for (const auto& r : quorvane::jobs::recent_jobs())
    if (r.value("id", "") == ctx.job_id) job = r;
  ASSERT_TRUE(job.is_object());
  EXPECT_EQ(job["status"], "ok");
  const std::string message = job["message"].get<std::string>();
  EXPECT_EQ(message.rfind("✅ Plan offsite zakończony (OK: 1)", 0), 0u) << message;
  const auto details = conn.exec("SELECT details_json FROM operation_jobs WHERE id = $1", {ctx.job_id});
  ASSERT_EQ(details.rows(), 1u);
  const json rows = json::parse(details.at(0, 0).value_or("[]"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "OK");
  ASSERT_EQ(mails.size(), 1u);
  for (const char* repository : {"Blocked folder", "Gone share", "Gone bucket"}) {
    SCOPED_TRACE(repository);
    const std::string told = "The copy to repository " + std::string(repository) + " failed: ";
    EXPECT_NE(message.find(told), std::string::npos) << message;
    EXPECT_NE(rows[0]["warnings"].dump().find(told), std::string::npos) << rows.dump();
    EXPECT_NE(mails[0].first.find(told), std::string::npos) << mails[0].first;
    EXPECT_NE(mails[0].second.find(told), std::string::npos) << mails[0].second;
  }
  // The cause of each.
  EXPECT_NE(message.find("Not a directory"), std::string::npos) << message;
  quorvane::appdb::detail::reset_runtime_settings();
}

}  // namespace
