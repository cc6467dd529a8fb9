// A backup plan with a local primary repository and a Samba extra one: each
// finished archive lands in both, the copy reading with the primary's login
// and writing with the share's, and a failed copy enters the job's log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "appdb/installation_key.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "core/fernet.hpp"
#include "integration/appdb/appdb_pg_support.hpp"
#include "core/files.hpp"
#include "jobs/job_registry.hpp"
#include "link_swap.hpp"
#include "pipelines/catalogue.hpp"
#include "jobs/job_store.hpp"
#include "plans/plan_run.hpp"
#include "plans/plan_steps.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_usage.hpp"
#include "repo/smb_client.hpp"

namespace qp = quorvane::plans;
namespace qj = quorvane::jobs;
namespace fs = std::filesystem;
using quorvane::core::json;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class PlanCopyPgTest : public qv_test::AppdbPgTest {
 protected:
  void SetUp() override {
    AppdbPgTest::SetUp();
    if (IsSkipped()) return;
    host = env("QUORV_TEST_SMB_HOST");
    share = env("QUORV_TEST_SMB_SHARE");
    share_dir = env("QUORV_TEST_SMB_SHARE_DIR");
    if (host.empty() || share.empty() || share_dir.empty()) GTEST_SKIP() << "QUORV_TEST_SMB_* not set";
    quorvane::appdb::detail::set_installation_key_for_tests(quorvane::core::Fernet::generate_key());
    create_current_schema();
    qj::ensure_operation_jobs_schema();
    qj::detail::reset_registry();
    tag = quorvane::core::hex_encode(quorvane::core::random_bytes(5));
    work = fs::temp_directory_path() / ("qv-plan-copy-" + tag);
    local_root = work / "primary";
    fs::create_directories(local_root);
    home = work / "home";
    fs::create_directories(home / ".smb");
    std::ofstream(home / ".smb" / "smb.conf") << "[global]\n";
    old_home = env("HOME");
    ::setenv("HOME", home.c_str(), 1);
    folder = "qv-plan-copy-" + tag;
    fs::create_directories(fs::path(share_dir) / folder);
    ::chmod((fs::path(share_dir) / folder).c_str(), 0777);
    quorvane::repo::set_smb_connector(
        quorvane::repo::make_libsmbclient_connector(std::atoi(env("QUORV_TEST_SMB_PORT").c_str())));
    quorvane::repo::detail::reset_repo_access_state();

    auto conn = db();
    conn.query("INSERT INTO db_servers (id, name, engine, host) VALUES (1, 'pg main', 'postgres', 'h')");
    conn.query("INSERT INTO repositories (id, name, path) VALUES (11, 'Local', $1)", local_root.string());
    conn.exec("INSERT INTO repositories (id, name, path, username, password) VALUES (12, 'Share', $1, $2, $3)",
              {"//" + host + "/" + share + "/" + folder, env("QUORV_TEST_SMB_USER"),
               quorvane::appdb::PgParam::bytes(quorvane::appdb::encrypt_value(env("QUORV_TEST_SMB_PASSWORD")))});
    // Repository 13: a share path with a wrong login.
    conn.exec("INSERT INTO repositories (id, name, path, username, password) VALUES (13, 'Locked', $1, 'nobody', $2)",
              {"//" + host + "/" + share + "/" + folder + "-locked",
               quorvane::appdb::PgParam::bytes(quorvane::appdb::encrypt_value("wrong"))});
  }
  void TearDown() override {
    if (!work.empty()) {
      quorvane::repo::clear_repo_context();
      quorvane::repo::detail::reset_repo_access_state();
      quorvane::repo::set_smb_connector(nullptr);
      ::setenv("HOME", old_home.c_str(), 1);
      std::error_code ec;
      fs::remove_all(work, ec);
      fs::remove_all(fs::path(share_dir) / folder, ec);
    }
    qp::wait_for_plan_cleanups();
    qj::detail::reset_registry();
    AppdbPgTest::TearDown();
  }

  // The plan's services with the pipeline's part played: each backup is an
  // archive in the primary repository's layout, and nothing is reported.
  qp::PlanRunServices copy_services() {
    auto services = qp::default_plan_run_services();
    services.run_backup = [this](const qp::BackupRequest& r) {
      const std::string file = r.db + "_20250101_0200.ozk";
      auto dir = local_root / ("server_" + std::to_string(*r.server_id) + "_pg_main") / r.db;
      fs::create_directories(dir);
      std::ofstream(dir / file, std::ios::binary) << "archive of " << r.db;
      return json{{"db", r.db}, {"status", "OK"}, {"file", file}, {"server_id", *r.server_id}};
    };
    services.finalize_backup_batch_report = [](const json&, const std::string&, const json&) {};
    services.refresh_caches = [] {};
    services.send_webhook_alert = [](const std::string&, const std::string&, const std::vector<json>&) {
      return false;
    };
    services.stamp_last_run = [](int) {};
    services.clear_plan_delay = std::chrono::milliseconds(0);
    return services;
  }

  // What a plan's log told of its copy of shop to repository 14: the
  // plan `id` run for shop into repositories 11 and 14 as job `job_id`;
  // `told` when its copy line holds `refusal`, `copied` when any line says
  // a copy was made.
  struct CopyTold {
    json job;
    bool told = false, copied = false;
  };
  CopyTold run_copy_plan(const qp::PlanRunServices& services, int id, const std::string& name,
                         const std::string& job_id, const std::string& refusal) {
    qp::PlanRunContext ctx;
    ctx.plan_id = id;
    ctx.plan_name = name;
    ctx.user = "alice";
    ctx.job_id = job_id;
    ctx.db_pairs = {{1, "shop"}};
    ctx.repositories_for_plan = {11, 14};
    EXPECT_TRUE(qj::acquire_job(ctx.job_id, ctx.plan_name, {{"kind", "plan"}, {"plan_id", id}}));
    qp::run_plan(ctx, services);
    CopyTold out;
    out.job = qj::recent_jobs().front();
    for (const auto& line : out.job["log"]) {
      const std::string text = line.get<std::string>();
      out.told = out.told ||
                 (text.rfind("Replikacja shop do repo 14: ", 0) == 0 && text.find(refusal) != std::string::npos);
      out.copied = out.copied || text.find("copied to") != std::string::npos;
    }
    return out;
  }

  std::string host, share, share_dir, folder, tag, old_home;
  fs::path work, local_root, home;
};

TEST_F(PlanCopyPgTest, ArchivesLandInEveryRepository) {
  auto services = copy_services();

  qp::PlanRunContext ctx;
  ctx.plan_id = 7;
  ctx.plan_name = "Copies";
  ctx.user = "alice";
  ctx.job_id = "plan-7-" + tag + "00";
  ctx.db_pairs = {{1, "shop"}, {1, "crm"}};
  ctx.repositories_for_plan = {11, 13, 12};
  ASSERT_TRUE(qj::acquire_job(ctx.job_id, ctx.plan_name, {{"kind", "plan"}, {"plan_id", 7}}));
  qp::run_plan(ctx, services);

  auto job = qj::recent_jobs().front();
  EXPECT_EQ(job["status"], "ok");
  EXPECT_EQ(job["ok"], 2);
  EXPECT_EQ(job["done"], 2);
  for (const char* name : {"shop", "crm"}) {
    const std::string file = std::string(name) + "_20250101_0200.ozk";
    // The destination folder gets the writing form of the server folder.
    std::string found;
    for (const auto& entry : fs::directory_iterator(fs::path(share_dir) / folder))
      if (entry.path().filename().string().rfind("server_1", 0) == 0) found = entry.path().filename().string();
    ASSERT_FALSE(found.empty());
    auto copied = fs::path(share_dir) / folder / found / name / file;
    ASSERT_TRUE(fs::exists(copied)) << copied;
    std::ifstream in(copied, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(body, std::string("archive of ") + name);
  }
  // The locked share failed for each database, in the job's log.
  int failures = 0;
  for (const auto& line : job["log"])
    if (line.get<std::string>().rfind("Replikacja ", 0) == 0 &&
        line.get<std::string>().find(" do repo 13: ") != std::string::npos)
      ++failures;
  EXPECT_EQ(failures, 2);
}

// A further repository whose server folder or database folder is a link
// leading out of it takes no copy: the copy fails, told in the job's log,
// before anything is written, and the backup itself stands.
TEST_F(PlanCopyPgTest, ACopyIntoAFolderLeadingOutOfItsRepositoryIsRefused) {
  const fs::path second = work / "second", outside = work / "outside";
  db().query("INSERT INTO repositories (id, name, path) VALUES (14, 'localB', $1)", second.string());
  auto services = copy_services();
  struct Case {
    std::string what;
    fs::path link;
  };
  const Case cases[] = {{"server folder", second / "server_1_pg_main"},
                        {"database folder", second / "server_1_pg_main" / "shop"}};
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(second);
    fs::remove_all(outside);
    fs::create_directories(outside);
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(outside, c.link);
    const auto [job, told, copied] = run_copy_plan(services, 8, "Linked", "plan-8-" + tag + std::to_string(run++),
                                                   "leads out of the repository through a link");
    EXPECT_TRUE(told) << job.dump();
    EXPECT_FALSE(copied) << job.dump();
    EXPECT_EQ(job["ok"], 1) << job.dump();
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

// A source whose database folder or own name is a link leading out of the
// primary repository is read as a restore reads it: as a missing file. The
// copy is refused, told with the database's result, and nothing reaches
// the further repository; the same source inside the repository is copied.
TEST_F(PlanCopyPgTest, ASourceBehindALinkOutOfItsRepositoryIsNotCopied) {
  const fs::path second = work / "second", outside = work / "outside";
  db().query("INSERT INTO repositories (id, name, path) VALUES (14, 'localB', $1)", second.string());
  const std::string file = "shop_20250101_0200.ozk";
  const fs::path folder = local_root / "server_1_pg_main" / "shop";
  auto services = copy_services();
  // The backup is in place before the run: the run only reports it.
  services.run_backup = [file](const qp::BackupRequest& r) {
    return json{{"db", r.db}, {"status", "OK"}, {"file", file}, {"server_id", *r.server_id}};
  };
  struct Case {
    std::string what;
    fs::path link, target;
  };
  const Case cases[] = {{"database folder", folder, outside}, {"backup name", folder / file, outside / file}};
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(local_root);
    fs::remove_all(second);
    fs::remove_all(outside);
    fs::create_directories(outside);
    std::ofstream(outside / file, std::ios::binary) << "archive kept outside";
    fs::create_directories(c.link.parent_path());
    if (fs::is_directory(c.target)) fs::create_directory_symlink(c.target, c.link);
    else fs::create_symlink(c.target, c.link);
    const auto [job, told, copied] = run_copy_plan(services, 10, "Linked source",
                                                   "plan-10-" + tag + std::to_string(run++), "Plik archiwum nie istnieje");
    EXPECT_TRUE(told) << job.dump();
    EXPECT_FALSE(copied) << job.dump();
    EXPECT_EQ(job["ok"], 1) << job.dump();
    // The further repository holds no file of it, the outside is as it was.
    for (const std::string& entry : quorvane::test_support::entries_under(second))
      EXPECT_FALSE(fs::is_regular_file(second / entry)) << entry;
    EXPECT_EQ(quorvane::test_support::entries_under(outside), std::vector<std::string>{file});
    EXPECT_THROW(services.copy_backup_to_repository(1, "shop", file, 11, 14, "plan-10-" + tag),
                 std::exception);
  }
  // The same backup inside the repository is copied.
  fs::remove_all(local_root);
  fs::create_directories(folder);
  std::ofstream(folder / file, std::ios::binary) << "archive of shop";
  EXPECT_EQ(services.copy_backup_to_repository(1, "shop", file, 11, 14, "plan-10-" + tag), file);
  EXPECT_EQ(quorvane::core::read_file(second / "server_1_pg_main" / "shop" / file), "archive of shop");
}

// The source's database folder exchanged for a link to a folder outside
// the repository that holds a backup of the same name, right between the
// copy's checks by path and its open: nothing is copied, the copy is
// refused and told, and once the folder is back its own backup is copied.
TEST_F(PlanCopyPgTest, ASourceSwappedForALinkBetweenCheckAndOpenIsNeverCopied) {
  const fs::path second = work / "second", outside = work / "outside_source";
  db().query("INSERT INTO repositories (id, name, path) VALUES (14, 'localB', $1)", second.string());
  const std::string file = "shop_20250101_0300.ozk";
  const fs::path folder = local_root / "server_1_pg_main" / "shop";
  fs::create_directories(folder);
  fs::create_directories(outside);
  std::ofstream(folder / file, std::ios::binary) << "archive of shop";
  std::ofstream(outside / file, std::ios::binary) << "archive kept outside";
  auto services = copy_services();
  {
    quorvane::test_support::FolderLinkOnce swap(folder, outside);
    quorvane::pipelines::BeforeBackupOpen seam([&](const std::string& path) {
      if (path.find("/shop/") != std::string::npos) swap.exchange();
    });
    try {
      services.copy_backup_to_repository(1, "shop", file, 11, 14, "plan-11-" + tag);
      ADD_FAILURE() << "copied";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("leads out of the repository through a link"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(swap.exchanges(), 1);
  }
  for (const std::string& entry : quorvane::test_support::entries_under(second))
    EXPECT_FALSE(fs::is_regular_file(second / entry)) << entry;
  EXPECT_EQ(services.copy_backup_to_repository(1, "shop", file, 11, 14, "plan-11-" + tag), file);
  EXPECT_EQ(quorvane::core::read_file(second / "server_1_pg_main" / "shop" / file), "archive of shop");
}

// The further repository's database folder exchanged for a link to a
// folder outside it over and over while copies are placed: each copy
// either lands in the folder itself or fails, told; nothing, a private
// file neither, ever reaches the folder outside.
TEST_F(PlanCopyPgTest, AFolderSwappedForALinkDuringCopiesTakesNothingOutside) {
  const fs::path second = work / "second", outside = work / "outside";
  db().query("INSERT INTO repositories (id, name, path) VALUES (14, 'localB', $1)", second.string());
  const std::string file = "shop_20250101_0200.ozk";
  const fs::path source = local_root / "server_1_pg_main" / "shop" / file;
  fs::create_directories(source.parent_path());
  std::ofstream(source, std::ios::binary) << "archive of shop";
  const fs::path folder = second / "server_1_pg_main" / "shop";
  fs::create_directories(folder);
  fs::create_directories(outside);
  auto services = copy_services();
  std::vector<std::string> copied = quorvane::test_support::place_during_link_swaps(
      folder, outside, [&] { return services.copy_backup_to_repository(1, "shop", file, 11, 14, "plan-9-" + tag); });
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(folder)) {
    kept.push_back(e.path().filename().string());
    EXPECT_EQ(quorvane::core::read_file(e.path()), "archive of shop") << e.path();
  }
  std::sort(kept.begin(), kept.end());
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(kept, copied);
  EXPECT_FALSE(copied.empty());
  // The source stays where it was.
  EXPECT_EQ(quorvane::core::read_file(source), "archive of shop");
}

}  // namespace
