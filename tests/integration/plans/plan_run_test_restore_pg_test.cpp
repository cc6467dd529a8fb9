// A test-restore plan started through the plan start: the plan row, the
// registered test server (its password encrypted), the archive in the
// plan's repository, the scratch database on the test PostgreSQL, and the
// job that ends with one "OK" detail row.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "appdb/installation_key.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "archive/ozk_archive.hpp"
#include "core/fernet.hpp"
#include "integration/appdb/appdb_pg_support.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"
#include "plans/plan_run.hpp"
#include "plans/plan_start.hpp"

namespace qp = quorvane::plans;
namespace qj = quorvane::jobs;
namespace fs = std::filesystem;
using quorvane::core::json;

namespace {

class PlanTestRestorePgTest : public qv_test::AppdbPgTest {
 protected:
  void SetUp() override {
    AppdbPgTest::SetUp();
    if (IsSkipped()) return;
    quorvane::appdb::detail::set_installation_key_for_tests(quorvane::core::Fernet::generate_key());
    create_current_schema();
    qj::ensure_operation_jobs_schema();
    qj::detail::reset_registry();
    tag = quorvane::core::hex_encode(quorvane::core::random_bytes(5));
    source = "qv_planshop_" + tag;
    work = fs::temp_directory_path() / ("qv-plan-tr-" + tag);
    fs::create_directories(work / "staging");
    ::setenv("QUORV_TEMP_DIR", (work / "staging").c_str(), 1);
    key = quorvane::archive::generate_key();
    auto table = quorvane::appdb::detail::runtime_defaults();
    for (auto& entry : table)
      if (entry.first == "backup_encryption_key") entry.second = key;
    quorvane::appdb::detail::set_runtime_settings(table);
  }
  void TearDown() override {
    if (!tag.empty()) {
      qp::join_plan_runs();
      qp::wait_for_plan_cleanups();
      qp::reset_plan_run_services();
      qj::detail::reset_registry();
      try {
        auto conn = admin();
        conn.exec("DROP DATABASE IF EXISTS " + conn.quote_identifier(source + "_test") + " WITH (FORCE)");
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      ::unsetenv("QUORV_TEMP_DIR");
      quorvane::appdb::detail::reset_runtime_settings();
      std::error_code ec;
      fs::remove_all(work, ec);
    }
    AppdbPgTest::TearDown();
  }
  std::string tag, source, key;
  fs::path work;
};

TEST_F(PlanTestRestorePgTest, PlanVerifiesItsBackupIntoAScratchDatabase) {
  // The archive of three tables in repository 31, folder of server 1.
  const fs::path repo_root = work / "repo";
  const std::string file = source + "_20250101_0200.ozk";
  const fs::path archive = repo_root / "server_1" / source / file;
  fs::create_directories(archive.parent_path());
  std::ofstream(work / "src.sql") << "CREATE TABLE customers (id int);\nCREATE TABLE orders (id int);\n"
                                     "CREATE TABLE items (id int);\nINSERT INTO items VALUES (1), (2), (3);\n";
  quorvane::archive::create_archive(work / "src.sql", archive, quorvane::archive::KeyInput(key));

  auto conn = db();
  conn.exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) "
            "VALUES (1, 'test pg', 'postgres', $1, $2, 'postgres', $3)",
            {server_.host, server_.port,
             quorvane::appdb::PgParam::bytes(quorvane::appdb::encrypt_value(server_.password))});
  conn.query("INSERT INTO repositories (id, name, path) VALUES (31, 'Local', $1)", repo_root.string());
  const int id = std::stoi(*conn.query("INSERT INTO backup_plans (name, servers_json, databases_json, "
                                       "repositories_json, plan_mode, test_target_servers_json, test_db_suffix) "
                                       "VALUES ('Verify', '[1]', $1, '[31]', 'test_restore', "
                                       "'{\"postgres\": 1}', '') RETURNING id",
                                       json::array({"1:" + source}).dump())
                              .at(0, 0));

  auto services = qp::default_plan_run_services();
  // The catalogue's part: the one backup there is.
  services.list_backups = [file](const std::string&, qp::ServerId, qp::RepoId) {
    return std::vector<std::string>{file};
  };
  services.pick_backup_for_restore = [](const std::vector<std::string>& l, const std::string&,
                                        const std::optional<std::string>&) {
    return std::optional<std::string>(l.front());
  };
  json report;
  services.finalize_test_restore_report = [&report](const json& results, const std::string&, const json&) {
    report = results;
  };
  services.send_webhook_alert = [](const std::string&, const std::string&, const std::vector<json>&) {
    return false;
  };
  services.clear_plan_delay = std::chrono::milliseconds(0);
  qp::set_plan_run_services(services);

  ASSERT_TRUE(qp::execute_plan_internal(id, "alice"));
  qp::join_plan_runs();

  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["status"], "OK") << report.dump();
  EXPECT_EQ(report[0]["target_db"], source + "_test");  // a blank suffix is the default one
  EXPECT_EQ(report[0]["tables"], 3);
  EXPECT_EQ(report[0]["cleaned_up"], true);
  EXPECT_TRUE(admin().query("SELECT 1 FROM pg_database WHERE datname = $1", source + "_test").empty());
  auto job = qj::recent_jobs().front();
  EXPECT_EQ(job["status"], "ok");
  EXPECT_EQ(job["done"], 1);
  EXPECT_EQ(job["ok"], 1);
  ASSERT_EQ(job["details"].size(), 1u);
  EXPECT_EQ(job["details"][0]["status"], "OK");
  EXPECT_TRUE(fs::is_empty(work / "staging"));
}

}  // namespace
