// Restore runs from remote repositories, read from repository rows of a
// test application database: an archive on the test Samba share and one in
// the test S3 bucket, each staged privately and restored into the test
// PostgreSQL server; a missing remote file is refused before staging.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "appdb/settings.hpp"
#include "archive/ozk_archive.hpp"
#include "core/fernet.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "integration/appdb/appdb_pg_support.hpp"
#include "jobs/history_log.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/restore.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_s3.hpp"
#include "repo/smb_client.hpp"

namespace quorvane::pipelines {
namespace {

namespace fs = std::filesystem;
using appdb::PgParam;
using core::json;

std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

std::string psql_path() {
  for (const char* p : {"/usr/lib/postgresql/15/bin/psql", "/usr/bin/psql"})
    if (fs::exists(p)) return p;
  return "psql";
}

class RestoreRemoteTest : public qv_test::AppdbPgTest {
 protected:
  void SetUp() override {
    AppdbPgTest::SetUp();
    if (dbname_.empty()) return;
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    create_current_schema();
    conn_.emplace(db());
    repo::clear_repo_context();
    repo::detail::reset_repo_access_state();
    tag = core::ascii_lower(dbname_.substr(dbname_.find('_') + 1));
    ::setenv("QUORV_TEMP_DIR", (data_dir_ / "tmp").c_str(), 1);
    key = archive::generate_key();
    appdb::detail::set_runtime_settings({{"db_host", env("QUORV_TEST_PG_HOST")},
                                         {"db_port", env("QUORV_TEST_PG_PORT")},
                                         {"db_user", env("QUORV_TEST_PG_USER")},
                                         {"db_password", env("QUORV_TEST_PG_PASSWORD")},
                                         {"db_server_active", "1"},
                                         {"backup_encryption_key", key},
                                         {"report_language", "en"}});
    jobs::task_status().reset();
    jobs::set_history_path(data_dir_ / "history.csv");
    reset_restore_services();
    auto& s = restore_services();
    s.pg_client = [](const db_engines::ServerCredentials&, std::optional<long long>) {
      return PsqlChoice{psql_path(), "exact_major", 15};
    };
    s.log_audit = [this](const std::string&, const std::string&, const std::string& d, bool) {
      audits.push_back(d);
    };
    s.get_default_server_id = []() -> std::optional<long long> { return std::nullopt; };
    // A small SQL dump, sealed by the archive writer.
    const fs::path dump = data_dir_ / "dump.sql";
    std::ofstream(dump) << "CREATE TABLE marker(v text);\nINSERT INTO marker SELECT 'm' || g FROM "
                           "generate_series(1, 25) g;\n";
    archive = data_dir_ / "shop.ozk";
    archive::create_archive(dump, archive, key);
  }
  void TearDown() override {
    if (!dbname_.empty()) {
      for (const auto& d : created) psql("postgres", "DROP DATABASE IF EXISTS \"" + d + "\";");
      reset_restore_services();
      jobs::task_status().reset();
      repo::clear_repo_context();
      repo::detail::reset_repo_access_state();
      repo::set_smb_connector(nullptr);
      ::unsetenv("QUORV_TEMP_DIR");
    }
    conn_.reset();
    AppdbPgTest::TearDown();
  }

  static PgParam secret(const std::string& text) { return PgParam::bytes(appdb::encrypt_value(text)); }
  void repository(int id, PgParam name, PgParam path, PgParam user, PgParam password, PgParam type,
                  PgParam config = std::nullopt) {
    conn_->exec(
        "INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {id, name, path, user, password, type, config});
  }
  void server(int id, PgParam name, PgParam engine, PgParam host, PgParam port, PgParam user, PgParam password) {
    conn_->exec(
        "INSERT INTO db_servers (id, name, engine, host, port, username, password) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {id, name, engine, host, port, user, password});
  }
  core::RunResult psql(const std::string& d, const std::string& sql) {
    return core::run_capture({psql_path(), "-h", env("QUORV_TEST_PG_HOST"), "-p", env("QUORV_TEST_PG_PORT"), "-U",
                              env("QUORV_TEST_PG_USER"), "-d", d, "-tA", "-c", sql},
                             {{"PGPASSWORD", env("QUORV_TEST_PG_PASSWORD")}}, std::chrono::seconds(60));
  }
  bool staging_empty() {
    const fs::path dir = data_dir_ / "tmp" / "restore";
    return !fs::exists(dir) || fs::is_empty(dir);
  }
  // Restores shop/<file> from the repository into a new database; checks
  // the rows and the staging folder.
  // S3 reports at least 1 KiB, a file system the rounded-down size.
  void restore_and_check(long long repository_id, const std::string& file, long long size_kb) {
    const std::string target = "qv_remote_" + tag + "_" + std::to_string(created.size());
    created.push_back(target);
    RestoreOptions o;
    o.user = "carol";
    o.repository_id = repository_id;
    o.target_db = target;
    const auto r = run_restore("shop", file, o);
    ASSERT_TRUE(r.has_value()) << jobs::task_status().get_string("message");
    EXPECT_EQ(r->repo_name, "remote");
    EXPECT_EQ(core::trim(psql(target, "SELECT count(*) FROM marker").out), "25");
    EXPECT_EQ(r->size_kb, size_kb);
    EXPECT_TRUE(staging_empty());
  }
  // A missing file of the repository is refused before anything is staged.
  void missing_is_refused(long long repository_id) {
    const std::string target = "qv_remote_" + tag + "_missing";
    created.push_back(target);
    audits.clear();
    RestoreOptions o;
    o.repository_id = repository_id;
    o.target_db = target;
    EXPECT_FALSE(run_restore("shop", "shop_absent.ozk", o).has_value());
    const std::string msg = jobs::task_status().get_string("message");
    EXPECT_EQ(msg.rfind("🛡️ Plik archiwum nie istnieje: ", 0), 0u) << msg;
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].rfind("Restore blocked before DROP [file_missing]: ", 0), 0u) << audits[0];
    EXPECT_EQ(core::trim(psql("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + target + "'").out),
              "0");
    EXPECT_TRUE(staging_empty());
  }

  std::optional<appdb::PgConnection> conn_;
  std::string tag, key;
  fs::path archive;
  std::vector<std::string> created;
  std::vector<std::string> audits;
};

TEST_F(RestoreRemoteTest, FromASambaShare) {
  const std::string host = env("QUORV_TEST_SMB_HOST");
  const std::string share_dir = env("QUORV_TEST_SMB_SHARE_DIR");
  if (host.empty() || share_dir.empty()) GTEST_SKIP() << "QUORV_TEST_SMB_* not set";
  repo::set_smb_connector(repo::make_libsmbclient_connector(std::atoi(env("QUORV_TEST_SMB_PORT").c_str())));
  const std::string folder = "qv-restore-" + tag;
  const fs::path on_share = fs::path(share_dir) / folder;
  fs::create_directories(on_share / "shop");
  fs::copy_file(archive, on_share / "shop" / "shop_2026-12-26.ozk");
  std::error_code ec;
  for (const auto& p : fs::recursive_directory_iterator(on_share)) fs::permissions(p.path(), fs::perms::all, ec);
  fs::permissions(on_share, fs::perms::all, ec);
  repository(4, "remote", "//" + host + "/" + env("QUORV_TEST_SMB_SHARE") + "/" + folder, env("QUORV_TEST_SMB_USER"),
             secret(env("QUORV_TEST_SMB_PASSWORD")), "filesystem");

  const auto bytes = static_cast<long long>(fs::file_size(archive));
  restore_and_check(4, "shop_2026-12-26.ozk", bytes / 1024);
  EXPECT_TRUE(fs::exists(on_share / "shop" / "shop_2026-12-26.ozk"));  // the repository copy stays
  missing_is_refused(4);
  fs::remove_all(on_share, ec);
}

TEST_F(RestoreRemoteTest, FromAnS3Bucket) {
  if (env("QUORV_TEST_S3_ENDPOINT").empty() || env("QUORV_TEST_S3_BUCKET").empty())
    GTEST_SKIP() << "QUORV_TEST_S3_* not set";
  const json config = {{"endpoint", env("QUORV_TEST_S3_ENDPOINT")},
                       {"bucket", env("QUORV_TEST_S3_BUCKET")},
                       {"prefix", "/qv-restore-" + tag + "/"},
                       {"region", env("QUORV_TEST_S3_REGION")}};
  const auto cfg = *repo::parse_s3_config(config);
  const std::string access = env("QUORV_TEST_S3_ACCESS_KEY"), secret_key = env("QUORV_TEST_S3_SECRET_KEY");
  repository(6, "remote", "s3://" + env("QUORV_TEST_S3_BUCKET") + "/qv-restore-" + tag, access, secret(secret_key),
             "s3", config.dump());
  const std::string object = repo::object_key(cfg, "shop", "shop_2026-12-26.ozk");
  repo::put_file(cfg, access, secret_key, archive.string(), object);
  // Another object whose key only begins like the wanted one.
  repo::put_file(cfg, access, secret_key, archive.string(), repo::object_key(cfg, "shop", "shop_absent.ozk.old"));

  restore_and_check(6, "shop_2026-12-26.ozk", std::max<long long>(1, static_cast<long long>(fs::file_size(archive)) / 1024));
  missing_is_refused(6);
  for (const auto& o : repo::list_keys(cfg, access, secret_key, repo::object_key(cfg, "shop")))
    repo::delete_key(cfg, access, secret_key, o.key);
}

// The restore of one date lists the source server's database folders on
// the share itself and takes each database's backup of that date.
TEST_F(RestoreRemoteTest, AllDatabasesOfADateFromASambaShare) {
  const std::string host = env("QUORV_TEST_SMB_HOST");
  const std::string share_dir = env("QUORV_TEST_SMB_SHARE_DIR");
  if (host.empty() || share_dir.empty()) GTEST_SKIP() << "QUORV_TEST_SMB_* not set";
  repo::set_smb_connector(repo::make_libsmbclient_connector(std::atoi(env("QUORV_TEST_SMB_PORT").c_str())));
  server(7, "Main", "postgres", env("QUORV_TEST_PG_HOST"), std::atoi(env("QUORV_TEST_PG_PORT").c_str()),
         env("QUORV_TEST_PG_USER"), secret(env("QUORV_TEST_PG_PASSWORD")));
  const std::string folder = "qv-restore-all-" + tag;
  const fs::path on_share = fs::path(share_dir) / folder;
  const std::string a = "qv_all_" + tag + "_a", b = "qv_all_" + tag + "_b";
  created.push_back(a);
  created.push_back(b);
  fs::create_directories(on_share / "server_7_Main" / a);
  fs::create_directories(on_share / "server_7_Main" / b);
  fs::copy_file(archive, on_share / "server_7_Main" / a / (a + "_2026-12-01_0300.ozk"));
  fs::copy_file(archive, on_share / "server_7_Main" / b / (b + "_2026-11-30_0300.ozk"));
  std::error_code ec;
  for (const auto& p : fs::recursive_directory_iterator(on_share)) fs::permissions(p.path(), fs::perms::all, ec);
  fs::permissions(on_share, fs::perms::all, ec);
  repository(4, "remote", "//" + host + "/" + env("QUORV_TEST_SMB_SHARE") + "/" + folder, env("QUORV_TEST_SMB_USER"),
             secret(env("QUORV_TEST_SMB_PASSWORD")), "filesystem");
  std::vector<OperationReportRequest> reports;
  restore_services().finalize_operation_report = [&](const OperationReportRequest& r) -> std::optional<json> {
    reports.push_back(r);
    return std::nullopt;
  };

  RestoreAllOptions o;
  o.source_server_id = 7;
  o.repository_id = 4;
  run_restore_all("2026-12-01", o);
  EXPECT_EQ(core::trim(psql(a, "SELECT count(*) FROM marker").out), "25");
  EXPECT_TRUE(jobs::task_status().flag("error"));  // b has no backup of the date
  EXPECT_EQ(jobs::task_status().get_string("message"),
            "❌ Restore from 2026-12-01 finished with errors (1): " + b + ": No backup for this date");
  ASSERT_FALSE(reports.empty());
  const auto& summary = reports.back();
  EXPECT_EQ(summary.metadata["restored"], 1);
  EXPECT_EQ(summary.metadata["errors"], 1);
  ASSERT_EQ(summary.csv_rows.size(), 2u);
  EXPECT_EQ(summary.csv_rows[0][5], a + "_2026-12-01_0300.ozk");
  EXPECT_EQ(summary.csv_rows[1][3], b);
  EXPECT_EQ(summary.csv_rows[1][10], "Error: No backup for this date");
  EXPECT_TRUE(staging_empty());
  fs::remove_all(on_share, ec);
}

}  // namespace
// In an S3 repository the restore of one date takes the database folders
// from the bucket's prefixes under the server folder.
TEST_F(RestoreRemoteTest, AllDatabasesOfADateFromAnS3Bucket) {
  if (env("QUORV_TEST_S3_ENDPOINT").empty() || env("QUORV_TEST_S3_BUCKET").empty())
    GTEST_SKIP() << "QUORV_TEST_S3_* not set";
  server(7, "Main", "postgres", env("QUORV_TEST_PG_HOST"), std::atoi(env("QUORV_TEST_PG_PORT").c_str()),
         env("QUORV_TEST_PG_USER"), secret(env("QUORV_TEST_PG_PASSWORD")));
  const json config = {{"endpoint", env("QUORV_TEST_S3_ENDPOINT")},
                       {"bucket", env("QUORV_TEST_S3_BUCKET")},
                       {"prefix", "/qv-restore-all-" + tag + "/"},
                       {"region", env("QUORV_TEST_S3_REGION")}};
  const auto cfg = *repo::parse_s3_config(config);
  const std::string access = env("QUORV_TEST_S3_ACCESS_KEY"), secret_key = env("QUORV_TEST_S3_SECRET_KEY");
  repository(6, "remote", "s3://" + env("QUORV_TEST_S3_BUCKET") + "/qv-restore-all-" + tag, access,
             secret(secret_key), "s3", config.dump());
  const std::string a = "qv_s3all_" + tag + "_a", b = "qv_s3all_" + tag + "_b";
  created.push_back(a);
  created.push_back(b);
  const std::vector<std::string> objects = {
      repo::object_key(cfg, std::vector<std::optional<std::string>>{"server_7_Main", a, a + "_2026-12-01_0300.ozk"}),
      repo::object_key(cfg, std::vector<std::optional<std::string>>{"server_7_Main", b, b + "_2026-11-30_0300.ozk"})};
  for (const auto& key : objects) repo::put_file(cfg, access, secret_key, archive.string(), key);
  std::vector<OperationReportRequest> reports;
  restore_services().finalize_operation_report = [&](const OperationReportRequest& r) -> std::optional<json> {
    reports.push_back(r);
    return std::nullopt;
  };

  RestoreAllOptions o;
  o.source_server_id = 7;
  o.repository_id = 6;
  run_restore_all("2026-12-01", o);
  EXPECT_EQ(core::trim(psql(a, "SELECT count(*) FROM marker").out), "25");
  EXPECT_TRUE(jobs::task_status().flag("error"));  // b has no backup of the date
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().metadata["restored"], 1);
  EXPECT_EQ(reports.back().metadata["errors"], 1);
  EXPECT_TRUE(staging_empty());
  for (const auto& key : objects) repo::delete_key(cfg, access, secret_key, key);
}

}  // namespace quorvane::pipelines
