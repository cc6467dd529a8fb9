// A test restore whose archive lies in an S3 repository: fetched into the
// call's work folder with the repository's keys, restored into the test
// PostgreSQL and dropped again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/staging.hpp"
#include "appdb/installation_key.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "archive/ozk_archive.hpp"
#include "core/fernet.hpp"
#include "integration/appdb/appdb_pg_support.hpp"
#include "plans/plan_steps.hpp"
#include "plans/test_restore.hpp"
#include "repo/repo_s3.hpp"
#include "repo/server_folders.hpp"

namespace qp = quorvane::plans;
namespace fs = std::filesystem;
using quorvane::core::json;

namespace {

// An unset variable reads as an empty string, so SetUp treats unset and empty alike. The null test
// is needed because building a std::string from a null pointer is undefined.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The random tag made in SetUp goes into the database name, the work folder and the bucket prefix,
// so runs that share a server or a bucket do not meet. It also tells TearDown whether SetUp got
// past its skips: while it is empty, there is nothing of this fixture to clean up.
class TestRestoreS3Test : public qv_test::AppdbPgTest {
 protected:
  void SetUp() override {
    AppdbPgTest::SetUp();
    if (IsSkipped()) return;
    if (env("QUORV_TEST_S3_ENDPOINT").empty() || env("QUORV_TEST_S3_BUCKET").empty())
      GTEST_SKIP() << "QUORV_TEST_S3_* not set";
    // Has to precede encrypt_value below, which seals the repository's secret key under the
    // installation key.
    quorvane::appdb::detail::set_installation_key_for_tests(quorvane::core::Fernet::generate_key());
    create_current_schema();
    // Five bytes give ten hex digits: "qv_s3shop_" plus the tag is 20 characters and 25 with
    // "_test", well within PostgreSQL's 63-byte limit for names.
    tag = quorvane::core::hex_encode(quorvane::core::random_bytes(5));
    source = "qv_s3shop_" + tag;
    work = fs::temp_directory_path() / ("qv-tr-s3-" + tag);
    // Staging is a subfolder of its own, so staging_empty() can inspect it while the test's own
    // SQL and archives lie beside it in work.
    fs::create_directories(work / "staging");
    ::setenv("QUORV_TEMP_DIR", (work / "staging").c_str(), 1);
    key = quorvane::archive::generate_key();
    auto table = quorvane::appdb::detail::runtime_defaults();
    for (auto& entry : table)
      if (entry.first == "backup_encryption_key") entry.second = key;
    // Neither case puts an archive under "local", so a restore that looked there instead of in the
    // bucket would find nothing.
    table.push_back({"backup_dir", (work / "local").string()});
    quorvane::appdb::detail::set_runtime_settings(table);

    cfg = json{{"endpoint", env("QUORV_TEST_S3_ENDPOINT")},
               {"bucket", env("QUORV_TEST_S3_BUCKET")},
               {"prefix", "/qv-plan-" + tag + "/"},
               {"region", env("QUORV_TEST_S3_REGION")}};
    auto conn = db();
    // Ids 1 and 21 are the ones the cases pass on. The host 'h' is only a filler: the restore case
    // supplies the real address through its get_server_credentials.
    conn.query("INSERT INTO db_servers (id, name, engine, host) VALUES (1, 'pg main', 'postgres', 'h')");
    conn.exec(
        "INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) "
        "VALUES (21, 'Bucket', '', $1, $2, 's3', $3)",
        {env("QUORV_TEST_S3_ACCESS_KEY"),
         quorvane::appdb::PgParam::bytes(quorvane::appdb::encrypt_value(env("QUORV_TEST_S3_SECRET_KEY"))),
         cfg.dump()});
  }
  void TearDown() override {
    // Also runs after a skip in SetUp. The tag is then empty and only the base class cleans up.
    if (!tag.empty()) {
      try {
        auto parsed = *quorvane::repo::parse_s3_config(cfg);
        for (const auto& o : quorvane::repo::list_keys(parsed, env("QUORV_TEST_S3_ACCESS_KEY"),
                                                       env("QUORV_TEST_S3_SECRET_KEY"), object_key))
          quorvane::repo::delete_key(parsed, env("QUORV_TEST_S3_ACCESS_KEY"), env("QUORV_TEST_S3_SECRET_KEY"),
                                     o.key);
        // Matters when the restore failed before its own drop. FORCE ends sessions still
        // connected, which would otherwise make the drop fail.
        auto admin_conn = admin();
        admin_conn.exec("DROP DATABASE IF EXISTS " + admin_conn.quote_identifier(source + "_test") + " WITH (FORCE)");
      } catch (const std::exception& e) {
        // Reported rather than rethrown, so the environment, the settings and the work folder
        // below are still put back.
        ADD_FAILURE() << e.what();
      }
      ::unsetenv("QUORV_TEMP_DIR");
      quorvane::appdb::detail::reset_runtime_settings();
      std::error_code ec;
      fs::remove_all(work, ec);
    }
    AppdbPgTest::TearDown();
  }

  // No work is left in staging: the console's own folder, if a run made
  // it, holds nothing but its mark, and nothing lies beside it.
  bool staging_empty() {
    const fs::path staging = work / "staging", own = staging / quorvane::config::kOwnStagingFolder;
    for (const auto& entry : fs::directory_iterator(staging))
      if (entry.path() != own) return false;
    // A run need not have made the folder. Returning here also keeps the iterator below from
    // throwing on a missing path.
    if (!fs::exists(own)) return true;
    for (const auto& entry : fs::directory_iterator(own))
      if (entry.path().filename() != quorvane::config::kOwnStagingMarker) return false;
    return true;
  }

  std::string tag, source, key, object_key;
  fs::path work;
  json cfg;
};

// Only the choice of backup, the credentials and the psql program are replaced. The other steps,
// the fetch from the bucket among them, come from default_step_services().
TEST_F(TestRestoreS3Test, ArchiveIsFetchedFromTheBucket) {
  const std::string file = source + "_20250101_0200.ozk";
  auto sql = work / "src.sql";
  // The unnamed stream closes at the end of the statement, so the script is fully on disk before
  // create_archive reads it.
  std::ofstream(sql) << "CREATE TABLE a (x int);\nCREATE TABLE b (x int);\nCREATE TABLE c (x int);\n"
                        "INSERT INTO a VALUES (1), (2);\n";
  auto ozk = work / file;
  // Sealed with the key that SetUp placed in backup_encryption_key; with another key the restore
  // could not open the archive.
  quorvane::archive::create_archive(sql, ozk, quorvane::archive::KeyInput(key));
  const std::string full_key = quorvane::repo::s3_backup_key(21, source, file, 1);
  // Keeps the folder part with its slash, as "a/b/f.ozk" becomes "a/b/", for TearDown to list and
  // delete what lies beneath. Set before the upload, so an upload that fails halfway is covered
  // too.
  object_key = full_key.substr(0, full_key.rfind('/') + 1);
  quorvane::repo::put_file(*quorvane::repo::parse_s3_config(cfg), env("QUORV_TEST_S3_ACCESS_KEY"),
                           env("QUORV_TEST_S3_SECRET_KEY"), ozk.string(), full_key);

  auto services = qp::detail::default_step_services();
  // Names the archive without listing the bucket, so the case depends on the fetch alone. The pick
  // below can call front() because this list has one entry.
  services.list_backups = [file](const std::string&, qp::ServerId, qp::RepoId) {
    return std::vector<std::string>{file};
  };
  services.pick_backup_for_restore = [](const std::vector<std::string>& l, const std::string&,
                                        const std::optional<std::string>&) {
    return std::optional<std::string>(l.front());
  };
  services.get_server_credentials = [this](long long) {
    quorvane::db_engines::ServerCredentials c;
    c.host = server_.host;
    c.port = server_.port;
    c.username = "postgres";
    c.password = server_.password;
    c.engine = "postgres";
    return std::optional(c);
  };
  services.psql_executable = [](const quorvane::db_engines::ServerCredentials&, qp::ServerId) {
    return std::string("psql");
  };
  qp::TestRestoreRequest r;
  r.db = source;
  r.source_server_id = 1;
  r.repo_id = 21;
  r.target_server_id = 1;
  r.suffix = "_test";
  auto result = qp::run_test_restore_single(r, services);
  EXPECT_EQ(result["status"], "OK") << result.dump();
  // Tables a, b and c of the script; the two rows put into a do not count.
  EXPECT_EQ(result["tables"], 3);
  // The restored database is named r.db plus r.suffix, and must be gone again once the call
  // returns.
  EXPECT_TRUE(admin().query("SELECT 1 FROM pg_database WHERE datname = $1", source + "_test").empty());
  EXPECT_TRUE(staging_empty());
}

}  // namespace

namespace {

// Copies from a local repository (11) to the bucket (21), then downloads the object directly,
// without the plan's steps, to compare its content.
TEST_F(TestRestoreS3Test, PlanCopyUploadsToTheBucket) {
  const fs::path local_root = work / "primary";
  db().query("INSERT INTO repositories (id, name, path) VALUES (11, 'Local', $1)", local_root.string());
  const std::string file = source + "_20250101_0200.ozk";
  // The copy call is given ids and a file name but no path, so the file must lie where the
  // repository's layout expects it: server_<id>/<database>/.
  const fs::path dir = local_root / "server_1" / source;
  fs::create_directories(dir);
  // Not a real archive: the copy is expected to carry the bytes over unchanged, without opening
  // them.
  std::ofstream(dir / file, std::ios::binary) << "archive bytes";
  auto services = qp::detail::default_step_services();
  EXPECT_EQ(services.copy_backup_to_repository(1, source, file, 11, 21, ""), file);
  const std::string full_key = quorvane::repo::s3_backup_key(21, source, file, 1);
  object_key = full_key.substr(0, full_key.rfind('/') + 1);
  const fs::path back = work / "back.ozk";
  quorvane::repo::download_file(*quorvane::repo::parse_s3_config(cfg), env("QUORV_TEST_S3_ACCESS_KEY"),
                                env("QUORV_TEST_S3_SECRET_KEY"), full_key, back.string());
  std::ifstream in(back, std::ios::binary);
  // The empty braces are the end-of-stream iterator. Had the download left no file, the text would
  // be empty and the comparison would fail.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "archive bytes");
  EXPECT_TRUE(staging_empty());
}

}  // namespace
