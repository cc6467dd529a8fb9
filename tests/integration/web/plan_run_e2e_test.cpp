// A manual plan run from the browser down to the repositories, with nothing
// faked: a plan over a PostgreSQL and a MariaDB database, a local primary
// repository and a Samba share as the extra one, started by POST
// /plan_run/<id>. Every archive must land in both repositories and the job
// must end with every database done and OK.
#include <httplib.h>

#include <algorithm>

#include "db_engines/mysql.hpp"
#include "integration/pipelines/backup_fixture.hpp"
#include "jobs/task_status.hpp"
#include "plans/plan_run.hpp"
#include "plans/plan_start.hpp"
#include "repo/smb_client.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/http.hpp"
#include "web/http_server.hpp"
#include "web/plans/plan_run_routes.hpp"
#include "web/route_table.hpp"
#include "web/session.hpp"
#include "web_test_server.hpp"

namespace quorvane::web::plan_runs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv_test::env_or;

// Adds to the base fixture a MariaDB source, a repository on the Samba share and an in-process
// server with one signed-up user. SetUp builds them in that order, the test posts the plan start,
// and TearDown takes them apart. The run outlives the request that starts it, so both the test and
// TearDown join the plan runs and wait for their cleanups before they read results or remove
// anything.
class PlanRunEndToEndTest : public qv_test::BackupFixture {
 protected:
  void SetUp() override {
    // These checks come before the base SetUp, so a skipped test has created nothing. GoogleTest
    // still calls TearDown after a skip, which is why TearDown tests what exists.
    if (env_or("QUORV_TEST_MYSQL_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
    if (env_or("QUORV_TEST_SMB_HOST").empty() || env_or("QUORV_TEST_SMB_SHARE_DIR").empty())
      GTEST_SKIP() << "QUORV_TEST_SMB_* not set";
    BackupFixture::SetUp();
    // A skip inside the base SetUp only returns from that function, so it has to be checked again
    // here.
    if (IsSkipped()) return;

    // The MariaDB source with a small database of its own.
    maria_.engine = "mysql";
    maria_.host = env_or("QUORV_TEST_MYSQL_HOST");
    maria_.port = env_or("QUORV_TEST_MYSQL_PORT");
    maria_.username = env_or("QUORV_TEST_MYSQL_USER", "root");
    maria_.password = env_or("QUORV_TEST_MYSQL_PASSWORD");
    // Five random bytes give a ten-digit hex suffix, which keeps runs on one server apart. The
    // name is stored before the database is created, so TearDown tries to drop it even if a later
    // step of SetUp fails.
    maria_db_ = "qvplan_" + core::hex_encode(core::random_bytes(5));
    db_engines::MysqlAdapter(maria_).create_database(maria_db_);
    // The password travels in the environment, not in the argument list, where other processes
    // could read it.
    const auto made = core::run_capture(
        {"mysql", "-h", maria_.host, "-P", maria_.port, "-u", maria_.username, maria_db_, "-e",
         "CREATE TABLE shop_items (id INT PRIMARY KEY, label VARCHAR(40)); "
         "INSERT INTO shop_items VALUES (1, 'kawa'), (2, 'herbata');"},
        {{"MYSQL_PWD", maria_.password}});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    maria_id_ = insert_id(
        "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
        {"Maria", maria_.host, maria_.port, maria_.username, appdb::PgParam::bytes(token(maria_.password)), "mysql"});

    // The Samba share as the extra repository, in a folder of this test.
    repo::set_smb_connector(repo::make_libsmbclient_connector(std::atoi(env_or("QUORV_TEST_SMB_PORT").c_str())));
    // One folder is reached by two routes: on_share_ is its local path, used for checking, while
    // the repository row below names it as //host/share/folder, the way the run reaches it.
    share_folder_ = "qv-plan-" + core::hex_encode(core::random_bytes(5));
    on_share_ = fs::path(env_or("QUORV_TEST_SMB_SHARE_DIR")) / share_folder_;
    fs::create_directories(on_share_);
    // The Samba server may write as another system user than the test process, so the folder is
    // opened to everyone.
    fs::permissions(on_share_, fs::perms::all);
    smb_id_ = insert_id(
        "INSERT INTO repositories (name, path, username, password, storage_type) VALUES ($1, $2, $3, $4, $5)",
        {"Share", "//" + env_or("QUORV_TEST_SMB_HOST") + "/" + env_or("QUORV_TEST_SMB_SHARE") + "/" + share_folder_,
         env_or("QUORV_TEST_SMB_USER"), appdb::PgParam::bytes(token(env_or("QUORV_TEST_SMB_PASSWORD"))),
         "filesystem"});

    // Sign-in and the plan start route on an in-process server.
    jobs::task_status().reset();
    auth::login_throttle().clear();
    appdb::ensure_users_columns();
    ensure_sessions_schema();
    db().exec("DELETE FROM users");
    auth::add_user("planner", "Plan#Pass1", "user", nlohmann::ordered_json{{"can_plans", true}});
    auto services = plans::default_plan_run_services();
    // The other services stay at their defaults; only the pause before a finished plan is cleared
    // goes, so waiting for the cleanups is quick.
    services.clear_plan_delay = 0ms;
    plans::set_plan_run_services(services);

    // Routes are all registered before the server starts. The current router is a raw pointer into
    // router_, so router_ has to outlive the server.
    router_ = std::make_unique<Router>();
    add_route_table(*router_, 0, route_table().size());
    add_static_route(*router_);
    auth::register_routes(*router_);
    register_plan_run_routes(*router_);
    set_current_router(router_.get());
    auth::install_nav_context();
    port_ = server_http_.start(*router_);
  }

  void TearDown() override {
    // The server stops first, so no request can start another run while the existing ones are
    // joined.
    server_http_.stop();
    // Passed over only when the test was skipped before the MariaDB database got its name, as no
    // run can exist then. The services are reset after the joins, so a run keeps the same ones to
    // its end.
    if (!IsSkipped() || !maria_db_.empty()) {
      plans::join_plan_runs();
      plans::wait_for_plan_cleanups();
      plans::reset_plan_run_services();
      jobs::task_status().reset();
    }
    if (!maria_db_.empty()) {
      // A failed drop is reported as a test failure but not thrown on, so the share folder, the
      // connector and the base fixture are still cleaned up.
      try {
        db_engines::MysqlAdapter(maria_).drop_database(maria_db_);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "drop " << maria_db_ << ": " << e.what();
      }
    }
    if (!on_share_.empty()) {
      std::error_code ec;
      fs::remove_all(on_share_, ec);
    }
    repo::set_smb_connector(nullptr);
    BackupFixture::TearDown();
  }

  // The archives below a repository root, relative to it.
  static std::vector<std::string> archives_under(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error-code overloads do not throw: a missing root gives an empty list, and an error on
    // the way ends the walk with what was found so far.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file() && it->path().extension() == ".ozk")
        out.push_back(fs::relative(it->path(), root).string());
    }
    // Directory order is unspecified; sorting lets two repositories be compared with ==.
    std::sort(out.begin(), out.end());
    return out;
  }

  db_engines::ServerCredentials maria_;
  std::string maria_db_, maria_id_, smb_id_, share_folder_;
  fs::path on_share_;
  std::unique_ptr<Router> router_;
  test_support::TestServer server_http_;
  int port_ = 0;
};

TEST_F(PlanRunEndToEndTest, BacksUpBothEnginesIntoBothRepositories) {
  // A database is written as "<server id>:<name>", so "shop" on server 3 is "3:shop". Servers and
  // repositories are plain numbers, hence the stoll calls.
  const core::json databases = {server_id_ + ":" + source_db_, maria_id_ + ":" + maria_db_};
  const core::json servers = {std::stoll(server_id_), std::stoll(maria_id_)};
  const core::json repositories = {std::stoll(repo_id_), std::stoll(smb_id_)};
  const std::string plan_id = insert_id(
      "INSERT INTO backup_plans (name, servers_json, databases_json, repositories_json, send_email_report) "
      "VALUES ($1, $2, $3, $4, false)",
      {"Nightly both", servers.dump(), databases.dump(), repositories.dump()});

  httplib::Client browser("127.0.0.1", port_);
  auto login = browser.Post("/", httplib::Params{{"username", "planner"}, {"password", "Plan#Pass1"}});
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 302);
  // Only the name=value part before the first semicolon goes back to the server; attributes such
  // as Path do not belong in a Cookie header.
  const std::string set_cookie = login->get_header_value("Set-Cookie");
  const httplib::Headers cookie = {{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}};

  auto started = browser.Post("/plan_run/" + plan_id, cookie, "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 302);
  EXPECT_EQ(started->get_header_value("Location"), "/plans");
  // The redirect does not mean the backups are done, so the run is joined before the repositories
  // are read.
  plans::join_plan_runs();
  plans::wait_for_plan_cleanups();

  // One archive per database in the primary repository, each under its
  // database's folder, and the same files on the share.
  const auto primary = archives_under(repo_root_);
  ASSERT_EQ(primary.size(), 2u) << history_text();
  // A file counts when its direct folder is the database and its name starts with the database and
  // an underscore, as in "shop/shop_x.ozk". Comparing rfind from position 0 with 0 is a
  // starts-with test.
  const auto in_folder = [](const std::vector<std::string>& files, const std::string& db) {
    return std::count_if(files.begin(), files.end(), [&](const std::string& f) {
      return fs::path(f).parent_path().filename() == db && fs::path(f).filename().string().rfind(db + "_", 0) == 0;
    });
  };
  EXPECT_EQ(in_folder(primary, source_db_), 1);
  EXPECT_EQ(in_folder(primary, maria_db_), 1);
  // Both lists are relative to their own root, so equality means the same folders and names. The
  // loop below then compares sizes, not contents.
  EXPECT_EQ(archives_under(on_share_), primary);
  for (const auto& f : primary)
    EXPECT_EQ(fs::file_size(on_share_ / f), fs::file_size(repo_root_ / f)) << f;

  // The dash after the plan id matters: "plan-1-%" does not match a job of plan 12.
  auto job = db().exec(
      "SELECT status, done, total, ok_count, error_count FROM operation_jobs WHERE id LIKE $1",
      {"plan-" + plan_id + "-%"});
  ASSERT_EQ(job.rows(), 1u);
  EXPECT_EQ(*job.at(0, 1), "2");
  EXPECT_EQ(*job.at(0, 2), "2");
  EXPECT_EQ(*job.at(0, 3), "2");
  EXPECT_EQ(*job.at(0, 4), "0");
  EXPECT_NE(*job.at(0, 0), "running");
}

}  // namespace
}  // namespace quorvane::web::plan_runs
