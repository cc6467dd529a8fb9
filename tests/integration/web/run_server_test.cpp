// Runs that name no server, through the in-process server with real
// sign-ins: they are the runs of the active server as stored now, in every
// respect (address, login, engine, label, result rows, repository folder),
// and where the stored choice names no server record every one of them is
// refused with "No server selected." before any job or client starts.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "appdb/runtime_settings.hpp"
#include "archive/ozk_archive.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "integration/pipelines/backup_fixture.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/backup.hpp"
#include "pipelines/backup_workers.hpp"
#include "pipelines/restore.hpp"
#include "pipelines/test_database.hpp"
#include "repo/server_folders.hpp"
#include "web/app.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/connections/connection_views.hpp"
#include "web/dashboard/dashboard_pages.hpp"
#include "web/http.hpp"
#include "web/operations/backup_routes.hpp"
#include "web/operations/catalogue_api.hpp"
#include "web/operations/multi_routes.hpp"
#include "web/operations/operations_views.hpp"
#include "web/repository/archive_routes.hpp"
#include "web/route_table.hpp"
#include "web/session.hpp"
#include "operations_router.hpp"
#include "web_test_server.hpp"

namespace quorvane::web::operations {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kNoServer = "No server selected.";

class RunServerTest : public qv_test::BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    if (IsSkipped()) return;
    router_ = test_support::operations_router();
    test_support::add_backup_reading_views(*router_);
    connection_views::register_routes(*router_);
    dashboard_pages::register_routes(*router_);
    set_current_router(router_.get());
    connect_operation_pipelines();
    pipelines::reset_restore_services();
    port_ = web_.start(*router_);
  }
  void TearDown() override {
    if (web_.running()) {
      wait_idle();
      pipelines::join_test_db_worker();
      web_.stop();
    }
    pipelines::reset_restore_services();
    BackupFixture::TearDown();
  }

  struct Client {
    httplib::Client http;
    std::string cookie;
    explicit Client(int port) : http("127.0.0.1", port) { http.set_read_timeout(60, 0); }
    httplib::Headers h(httplib::Headers extra = {}) {
      if (!cookie.empty()) extra.emplace("Cookie", cookie);
      return extra;
    }
    httplib::Result post(const std::string& path, const httplib::Params& form, httplib::Headers extra = {}) {
      auto r = http.Post(path, h(extra), form);
      if (r && r->has_header("Set-Cookie"))
        cookie = r->get_header_value("Set-Cookie").substr(0, r->get_header_value("Set-Cookie").find(';'));
      return r;
    }
    httplib::Result get(const std::string& path) { return http.Get(path, h()); }
  };

  Client signed_in() {
    Client c(port_);
    auto r = c.post("/", {{"username", "root"}, {"password", "Root#Pass1"}});
    EXPECT_EQ(r->status, 302);
    return c;
  }

  void wait_idle() {
    for (int i = 0; i < 12000 && jobs::active_jobs_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  }

  core::json finished_job(const std::string& prefix) {
    wait_idle();
    for (const auto& j : jobs::recent_jobs())
      if (j.value("id", "").starts_with(prefix)) return j;
    return nullptr;
  }

  // The stored choice as another console writes it: straight into the
  // settings table, this console's caches left as they are.
  void store_active_server(const std::string& value) {
    auto other_console = db();
    other_console.query(
        "INSERT INTO settings (category, key, value) VALUES ('app', 'active_db_server_id', $1) "
        "ON CONFLICT (category, key) DO UPDATE SET value = EXCLUDED.value",
        appdb::PgParam::bytes(token(value)));
  }

  std::string add_server(const std::string& name, const std::string& host, const std::string& port,
                         const std::string& user, const std::string& password, const std::string& engine) {
    return insert_id(
        "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
        {name, host, port, user, appdb::PgParam::bytes(token(password)), engine});
  }

  // The backup `file` of `db` in the repository: its path below the root.
  std::string placed(const std::string& db, const std::string& file) {
    for (const auto& e : fs::recursive_directory_iterator(repo_root_))
      if (e.path().filename() == file && e.path().parent_path().filename() == db)
        return e.path().lexically_relative(repo_root_).string();
    return "";
  }

  std::unique_ptr<Router> router_;
  test_support::TestServer web_;
  int port_ = 0;
};

// The stored active server names no record (deleted since this console
// loaded it, a text, an id no server has): every run that names no server is
// refused with "No server selected.", no job starts and nothing is written,
// and a backup started without a route ends in error.
TEST_F(RunServerTest, WithoutAnActiveServerRecordEveryRunWithoutAServerIsRefused) {
  Client root = signed_in();
  const httplib::Headers scripted = {{"Accept", "application/json"}};
  struct Stored {
    const char* what;
    bool deleted;  // a record made active and deleted afterwards
    std::string value;
  };
  const Stored stored[] = {{"deleted record", true, ""}, {"not a number", false, "abc"}, {"no such id", false, "987654"}};
  struct Route {
    const char* path;
    httplib::Params form;
    bool json;  // else a redirect and the monitor's message
  };
  const Route routes[] = {
      {"/backup", {{"database", source_db_}}, true},
      {"/backup", {{"database", source_db_}}, false},
      {"/backup_server", {{"databases", source_db_}}, true},
      {"/restore", {{"database", source_db_}, {"backup_file", "x.ozk"}}, true},
      {"/restore_all", {{"restore_date", "2026-01-01"}}, true},
      {"/restore_to_target", {{"source_db", source_db_}, {"backup_file", "x.ozk"}}, true},
      {"/dump_roles", {}, true},
      {"/restore_roles", {{"roles_file_path", "roles_x.sql"}, {"target_server_id", "0"}}, true},
      {"/create_test_db", {{"database", source_db_}, {"backup_file", "x.ozk"}}, false},
      {"/delete", {{"database", source_db_}, {"backup_file", "x.ozk"}}, true},
  };
  for (const auto& s : stored) {
    std::string value = s.value;
    if (s.deleted) {
      value = add_server("Gone", server_.host, server_.port, "postgres", server_.password, "postgres");
      set("active_db_server_id", value);
      appdb::load_runtime_settings();
      ASSERT_EQ(appdb::active_server_id(), std::stoll(value));
      auto conn = db();
      conn.exec("DELETE FROM db_servers WHERE id = $1", {value});
    } else {
      store_active_server(value);
    }
    for (const auto& r : routes) {
      SCOPED_TRACE(std::string(s.what) + " " + r.path + (r.json ? " (json)" : ""));
      jobs::task_status().set("message", "");
      auto answer = root.post(r.path, r.form, r.json ? scripted : httplib::Headers{});
      ASSERT_TRUE(answer);
      if (r.json) {
        EXPECT_EQ(answer->status, 400) << answer->body;
        EXPECT_EQ(core::json::parse(answer->body).value("error", ""), kNoServer) << answer->body;
      } else {
        EXPECT_EQ(answer->status, 302);
        // The monitor shows the reason.
        EXPECT_EQ(jobs::task_status().get_string("message"), std::string("❌ ") + kNoServer);
      }
      EXPECT_EQ(jobs::active_jobs_count(), 0);
    }
    // An upload restored into "the default server" (id 0) likewise.
    httplib::MultipartFormDataItems items = {{"file", "not an archive", "x.ozk", "application/octet-stream"},
                                             {"mode", "restore_upload", "", ""},
                                             {"target_server_id", "0", "", ""},
                                             {"target_db_name", "qvnone", "", ""},
                                             {"encryption_key", "k", "", ""}};
    auto upload = root.http.Post("/api/repository/upload_backup?mode=restore_upload", root.h(scripted), items);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, 400) << s.what << " " << upload->body;
    EXPECT_EQ(core::json::parse(upload->body).value("error", ""), kNoServer) << s.what;
    // An upload to import or to decrypt naming no server likewise.
    for (const char* mode : {"import", "extract_sql"}) {
      httplib::MultipartFormDataItems parts = {{"file", "not an archive", "x.ozk", "application/octet-stream"},
                                               {"mode", mode, "", ""},
                                               {"database", source_db_, "", ""},
                                               {"encryption_key", "k", "", ""}};
      auto refused = root.http.Post(std::string("/api/repository/upload_backup?mode=") + mode, root.h(scripted), parts);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 400) << s.what << " " << mode << " " << refused->body;
      EXPECT_EQ(core::json::parse(refused->body).value("error", ""), kNoServer) << s.what << " " << mode;
    }
    EXPECT_TRUE(jobs::recent_jobs().empty()) << s.what << ": " << core::json(jobs::recent_jobs()).dump();
    EXPECT_TRUE(files_under(repo_root_).empty()) << s.what;

    // A run started without a route (as a plan step starts one) does not
    // end ok either, and connects nowhere.
    jobs::task_status().set("lang", "en");
    pipelines::BackupArgs args;
    args.db = source_db_;
    args.user = "root";
    const auto result = pipelines::run_backup(args);
    ASSERT_TRUE(result.has_value()) << s.what;
    EXPECT_EQ(result->value("status", ""), "ERROR") << s.what;
    EXPECT_EQ(result->value("compression_info", ""), std::string("ERROR: ") + kNoServer) << s.what;
    EXPECT_TRUE(files_under(repo_root_).empty()) << s.what;
  }
}

// Another console switches the stored active server; a backup posted here
// with a database name only is the stored server's backup: its label, its
// result row, its folder, and the catalogue lists it under that server only.
TEST_F(RunServerTest, ABackupWithoutAServerIsTheBackupOfTheServerStoredNow) {
  const std::string second = add_server("Second PG", "localhost", server_.port, "postgres", server_.password, "postgres");
  Client root = signed_in();
  struct Case {
    std::string stored, name, other;
  };
  const Case cases[] = {{second, "Second PG", server_id_}, {server_id_, "Main PG", second}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's backup alone in the repository (two in one minute share a name).
    for (const auto& e : fs::directory_iterator(repo_root_)) fs::remove_all(e.path());
    store_active_server(c.stored);
    jobs::detail::reset_registry();
    auto r = root.post("/backup", {{"database", source_db_}});
    ASSERT_EQ(r->status, 302);
    const core::json job = finished_job("backup-" + source_db_ + "-");
    ASSERT_TRUE(job.is_object());
    ASSERT_EQ(job.at("status"), "ok") << job.dump();
    EXPECT_EQ(job.at("server_name"), c.name);
    EXPECT_EQ(job.at("scope").at(0).at("server_id"), std::stoll(c.stored));
    ASSERT_EQ(job.at("details").size(), 1u);
    EXPECT_EQ(job.at("details").at(0).at("server_id"), std::stoll(c.stored)) << job.at("details").dump();
    const std::string file = job.at("details").at(0).at("file");
    const auto folder = repo::get_server_folder_name(repo::RecordId(std::stoll(c.stored)), repo_root_.string());
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(placed(source_db_, file), (fs::path(*folder) / source_db_ / file).string());
    EXPECT_FALSE(fs::exists(repo_root_ / source_db_));  // nothing at the repository's top
    const auto listed = [&](const std::string& server) {
      auto answer = root.get("/api/backup_files?db=" + source_db_ + "&server_id=" + server);
      return core::json::parse(answer->body).at("files").dump();
    };
    EXPECT_NE(listed(c.stored).find(file), std::string::npos);
    EXPECT_EQ(listed(c.other).find(file), std::string::npos);
    // The pages naming no server list the stored server's backups.
    auto page = root.get("/dashboard?database=" + source_db_);
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find(file), std::string::npos);

    // An upload naming no server is imported into the stored server's folder.
    const std::string uploaded = source_db_ + "_2001-02-03_04-05-06.ozk";
    jobs::detail::reset_registry();
    httplib::MultipartFormDataItems items = {
        {"file", core::read_file(repo_root_ / *folder / source_db_ / file), uploaded, "application/octet-stream"},
        {"mode", "import", "", ""},
        {"database", source_db_, "", ""},
        {"encryption_key", appdb::backup_encryption_key(), "", ""}};
    auto up = root.http.Post("/api/repository/upload_backup", root.h({{"Accept", "application/json"}}), items);
    ASSERT_TRUE(up);
    ASSERT_EQ(up->status, 200) << up->body;
    const core::json imported = finished_job("upload-import-");
    ASSERT_TRUE(imported.is_object());
    ASSERT_EQ(imported.at("status"), "ok") << imported.dump();
    EXPECT_EQ(imported.at("server_name"), c.name);
    EXPECT_EQ(imported.at("scope").at(0).at("server_id"), std::stoll(c.stored));
    EXPECT_EQ(placed(source_db_, uploaded), (fs::path(*folder) / source_db_ / uploaded).string());
    EXPECT_FALSE(fs::exists(repo_root_ / source_db_));

    // A deletion naming no server finds the backup in the stored server's folder.
    r = root.post("/delete", {{"database", source_db_}, {"backup_file", uploaded}});
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(placed(source_db_, uploaded), "");
    EXPECT_NE(placed(source_db_, file), "");
  }
}

// A MariaDB server active: a backup and a restore without a server id use
// the MySQL tools against it; the test database, made on PostgreSQL only, is
// refused before any client starts, saying why.
TEST_F(RunServerTest, AMariaDbActiveServerIsServedWithTheMySqlTools) {
  const std::string host = qv_test::env_or("QUORV_TEST_MYSQL_HOST");
  if (host.empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
  const std::string port = qv_test::env_or("QUORV_TEST_MYSQL_PORT", "3306");
  const std::string user = qv_test::env_or("QUORV_TEST_MYSQL_USER", "root");
  const std::string password = qv_test::env_or("QUORV_TEST_MYSQL_PASSWORD");
  const auto maria = [&](const std::string& sql) {
    const auto r = core::run_capture({"mariadb", "--no-defaults", "-h", host, "-P", port, "-u", user, "-N", "-B", "-e", sql},
                                     {{"MYSQL_PWD", password}}, 60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return core::trim(r.out);
  };
  const std::string tag = core::hex_encode(core::random_bytes(4));
  const std::string mydb = "qvmy_" + tag, restored = "qvmyr_" + tag;
  maria("CREATE DATABASE `" + mydb + "`; CREATE TABLE `" + mydb +
        "`.items (id int PRIMARY KEY, name varchar(40)); INSERT INTO `" + mydb +
        "`.items VALUES (1, 'one'), (2, 'two'), (3, 'three');");
  struct Drop {
    std::function<void()> f;
    ~Drop() { f(); }
  } drop{[&] { maria("DROP DATABASE IF EXISTS `" + mydb + "`; DROP DATABASE IF EXISTS `" + restored + "`;"); }};
  const std::string id = add_server("Maria", host, port, user, password, "mysql");
  store_active_server(id);
  Client root = signed_in();

  auto r = root.post("/backup", {{"database", mydb}});
  ASSERT_EQ(r->status, 302);
  core::json job = finished_job("backup-" + mydb + "-");
  ASSERT_TRUE(job.is_object());
  ASSERT_EQ(job.at("status"), "ok") << job.dump();
  EXPECT_EQ(job.at("server_name"), "Maria");
  EXPECT_EQ(job.at("details").at(0).at("server_id"), std::stoll(id));
  const std::string file = job.at("details").at(0).at("file");
  const auto folder = repo::get_server_folder_name(repo::RecordId(std::stoll(id)), repo_root_.string());
  ASSERT_TRUE(folder.has_value());
  const fs::path archive = repo_root_ / *folder / mydb / file;
  ASSERT_TRUE(fs::exists(archive)) << placed(mydb, file);
  // The dump is the MySQL tools' own: backquoted names, the table's rows.
  const fs::path sql = data_dir_ / "maria.sql";
  archive::extract_archive(archive, sql, appdb::backup_encryption_key());
  std::ifstream in(sql);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("CREATE TABLE `items`"), std::string::npos) << text.substr(0, 400);

  // The test database: refused, no job, no client.
  jobs::detail::reset_registry();
  r = root.post("/create_test_db", {{"database", mydb}, {"backup_file", file}});
  ASSERT_EQ(r->status, 302);
  EXPECT_EQ(jobs::task_status().get_string("message"),
            "❌ A test database is made on a PostgreSQL server only; the active server Maria is mysql.");
  EXPECT_TRUE(jobs::recent_jobs().empty());
  pipelines::join_test_db_worker();

  // The restore into a new database on the MariaDB server.
  r = root.post("/restore", {{"database", mydb}, {"backup_file", file}, {"target_db", restored}});
  ASSERT_EQ(r->status, 302);
  job = finished_job("restore-");
  ASSERT_TRUE(job.is_object());
  ASSERT_EQ(job.at("status"), "ok") << job.dump();
  EXPECT_EQ(job.at("server_name"), "Maria");
  EXPECT_EQ(maria("SELECT count(*) FROM `" + restored + "`.items"), "3");
}

}  // namespace
}  // namespace quorvane::web::operations
