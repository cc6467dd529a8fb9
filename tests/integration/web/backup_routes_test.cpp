// The manual backup and migration requests through the in-process server
// with real sign-ins: a backup of one database and of a server's databases
// into a local repository, the database right on the default server, and
// the migration checks that refuse a source equal to its target.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <thread>

#include "pipelines/backup_workers.hpp"

#include "appdb/runtime_settings.hpp"
#include "core/text.hpp"

#include "integration/pipelines/backup_fixture.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/target_claim.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/restore.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/app.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/http.hpp"
#include "web/http_server.hpp"
#include "web/session.hpp"
#include "web/operations/backup_routes.hpp"
#include "web/operations/operations_views.hpp"
#include "web/route_table.hpp"
#include "operations_router.hpp"
#include "web_test_server.hpp"

namespace quorvane::web::operations {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the backup, restore and migration routes through a real HTTP server on the loopback
// address and checks the answer, the job record, the files and the database rows. A test signs in
// with signed_in, posts a form or JSON, and then waits with finished_job, wait_idle or a promise
// filled by a worker it installed, because the routes answer before the work ends. The worker
// hooks are shared by the whole process: SetUp empties them, and tests that install their own
// empty them again afterwards. Jobs must be idle before the server stops and the base fixture
// takes down its databases and folders.
class BackupRoutesTest : public qv_test::BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so this one has to look
    // for itself. Leaving here means the server is never started, which is why TearDown asks
    // running() first.
    if (IsSkipped()) return;
    // The routes start no pipeline until a test gives them one (a test of
    // the whole application before may have wired the real ones).
    pipelines::set_run_restore({});
    pipelines::set_dump_roles({});
    pipelines::set_migration_workers({}, {});
    // The router is built before the server is given a reference to it, and the fixture keeps it
    // so that it lives as long as requests can arrive. The returned port is what signed_in
    // connects to.
    router_ = test_support::operations_router();
    port_ = test_support::serve_as_current(server_, *router_);
  }
  // Waits for the jobs first, then stops the server, then lets the base fixture clean up. In
  // another order a job still running could lose its databases or folders under its feet.
  void TearDown() override {
    if (server_.running()) {
      wait_idle();
      server_.stop();
    }
    BackupFixture::TearDown();
  }

  // One browser session: a connection and the single cookie it holds. A test that needs two users
  // makes two of these, so their sessions do not mix.
  struct Client {
    httplib::Client http;
    std::string cookie;
    explicit Client(int port) : http("127.0.0.1", port) {}
    // Takes the extra headers by value, so adding the cookie leaves the caller's set as it was.
    // Before sign-in the cookie is empty and no Cookie header is sent.
    httplib::Headers h(httplib::Headers extra = {}) {
      if (!cookie.empty()) extra.emplace("Cookie", cookie);
      return extra;
    }
    httplib::Result post(const std::string& path, const httplib::Params& form, httplib::Headers extra = {}) {
      auto r = http.Post(path, h(extra), form);
      // Keeps the part before the first semicolon, which is what a browser sends back: "sid=abc;
      // Path=/" becomes "sid=abc". With no semicolon find gives npos and the whole value is kept.
      // A request that failed in transport has no response, so r is tested first. Form posts are
      // the one place where the cookie is renewed; get and post_json just send it.
      if (r && r->has_header("Set-Cookie")) cookie = r->get_header_value("Set-Cookie").substr(0, r->get_header_value("Set-Cookie").find(';'));
      return r;
    }
    // Asks for JSON through the Accept header, so refusals come back as an "error" field to parse
    // rather than as a redirect.
    httplib::Result post_json(const std::string& path, const core::json& body) {
      return http.Post(path, h({{"Accept", "application/json"}}), body.dump(), "application/json");
    }
    httplib::Result get(const std::string& path) { return http.Get(path, h()); }
  };

  // Signs in through the login form itself; post stores the session cookie on the way. The check
  // is an EXPECT because ASSERT macros return without a value and cannot be used in a function
  // that returns a Client.
  Client signed_in(const std::string& user, const std::string& password) {
    Client c(port_);
    auto r = c.post("/", {{"username", user}, {"password", password}});
    EXPECT_EQ(r->status, 302);
    return c;
  }

  // Polls every 10 ms, at most 12000 times, so about 120 seconds. At the limit it returns without
  // a word, and the checks that follow report the unfinished job instead of the test hanging.
  void wait_idle() {
    for (int i = 0; i < 12000 && jobs::active_jobs_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  }

  // Waits until no job is active and then gives the first recent job whose id starts with the
  // prefix. No match gives a JSON null, so callers assert is_object() before they read fields.
  core::json finished_job(const std::string& prefix) {
    wait_idle();
    for (const auto& j : jobs::recent_jobs()) {
      if (j.value("id", "").starts_with(prefix)) return j;
    }
    return nullptr;
  }

  // Declared ahead of the server so that it is destroyed after it: members go in reverse order,
  // and the server was handed a reference to this router.
  std::unique_ptr<Router> router_;
  // This name hides the base fixture's server_, which describes the PostgreSQL server. Tests that
  // need that one spell out BackupFixture::server_ or qv_test::AppdbPgTest::server_.
  test_support::TestServer server_;
  int port_ = 0;
};

// Follows one backup from the form to its traces: job record, log, file, history line, metrics row
// and an empty staging folder.
TEST_F(BackupRoutesTest, BackupOfOneDatabase) {
  Client root = signed_in("root", "Root#Pass1");
  auto r = root.post("/backup", {{"database", source_db_}, {"server_id", server_id_}});
  ASSERT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/dashboard");
  const core::json status = core::json::parse(root.get("/status")->body);
  // The backup may already be over when the status is read. The id is therefore taken from the
  // active jobs if there are any, and otherwise from the first recent one.
  const std::string listed = status.at("jobs").empty() ? status.at("recent_jobs").at(0).at("id").get<std::string>()
                                                       : status.at("jobs").at(0).at("id").get<std::string>();
  EXPECT_TRUE(listed.starts_with("backup-" + source_db_ + "-")) << listed;
  const core::json job = finished_job("backup-" + source_db_ + "-");
  ASSERT_TRUE(job.is_object());
  EXPECT_EQ(job.at("status"), "ok");
  EXPECT_EQ(job.at("kind"), "backup");
  EXPECT_FALSE(job.at("server_name").get<std::string>().empty());
  ASSERT_EQ(job.at("details").size(), 1u);
  const std::string file = job.at("details").at(0).at("file");
  // One completion line in the job's log.
  int completions = 0;
  // Log entries are not taken to be strings, so the type is tested before get. The count is
  // compared with exactly 1: a message written by both the job and its pipeline would give 2.
  for (const auto& line : job.at("log"))
    if (line.is_string() && line.get<std::string>().find("Backup completed") != std::string::npos) ++completions;
  EXPECT_EQ(completions, 1) << job.at("log").dump();
  EXPECT_TRUE(fs::exists(server_folder() / source_db_ / file));
  // An existing file proves little, so the backup is restored into a new database and the
  // fingerprints of both are compared.
  EXPECT_EQ(fingerprint(restore_into_new_db(server_folder() / source_db_ / file)), fingerprint(source_db_));
  // The searched text ends with the user and the line break, so the status and the user have to be
  // the last two fields of the history line.
  EXPECT_NE(history_text().find(",Backup," + source_db_ + "," + file + ",OK,root\n"), std::string::npos);
  const core::json after = core::json::parse(root.get("/status")->body);
  EXPECT_EQ(after.at("recent_jobs").at(0).at("status"), "ok");
  EXPECT_TRUE(files_under(staging_).empty());
  auto conn = db();
  // The row is looked up by the file name from the job's details, which ties the metrics to this
  // very backup. Query results are compared as text, hence "1".
  EXPECT_EQ(*conn.exec("SELECT count(*) FROM backup_metrics WHERE backup_file = $1", {file}).at(0, 0), "1");
}

// Sends the same two databases twice, first as one comma text, which is refused, and then as one
// field for each name, which runs.
TEST_F(BackupRoutesTest, BackupOfAServersDatabases) {
  const std::string second = source_db_ + "_b";
  // Listed before it is created, so the fixture knows the name even if a later step fails.
  extra_dbs_.push_back(second);
  {
    auto conn = admin();
    // A database name cannot be a bound parameter in CREATE DATABASE, so it is quoted as an
    // identifier and joined into the statement.
    conn.exec("CREATE DATABASE " + conn.quote_identifier(second));
  }
  source(second).exec("CREATE TABLE items (id int PRIMARY KEY, name text, price numeric(10,2))");
  Client root = signed_in("root", "Root#Pass1");
  // A comma text whose entries are only padded spellings of the server's
  // databases starts nothing.
  auto r = root.post("/backup_server",
                     {{"server_id", server_id_}, {"databases", " " + source_db_ + ", ," + second + " "}},
                     {{"Accept", "application/json"}});
  ASSERT_EQ(r->status, 400) << r->body;
  // The answer quotes the pieces exactly as the commas cut them, blanks included. With x as the
  // source database, " x, ,x_b " gives ' x', ' ' and 'x_b ', and none of the three equals a
  // database name.
  EXPECT_EQ(core::json::parse(r->body).at("error"),
            "The database list '" + (" " + source_db_ + ", ," + second + " ") + "' cannot be read: ' " + source_db_ +
                "', ' ', '" + second + " ' is not exactly the name of a database on this server. Send each name in "
                "a field of its own. Nothing was started.");
  EXPECT_EQ(jobs::active_jobs_count(), 0);
  // The page's list: one field a name.
  r = root.post("/backup_server",
                {{"server_id", server_id_}, {"database", source_db_}, {"database", second}, {"include_roles_backup", "on"}},
                {{"Accept", "application/json"}});
  ASSERT_EQ(r->status, 200) << r->body;
  // Compares the whole object, so an added or missing field fails as well as a changed message.
  EXPECT_EQ(core::json::parse(r->body),
            (core::json{{"ok", true}, {"message", "Backup operation started. Watch the monitor below."}}));
  const core::json job = finished_job("server-" + server_id_ + "-");
  ASSERT_TRUE(job.is_object());
  EXPECT_EQ(job.at("status"), "ok");
  // One entry for each database, in the order in which the form named them: the source first, then
  // the second.
  ASSERT_EQ(job.at("details").size(), 2u);
  EXPECT_EQ(job.at("details").at(0).at("db"), source_db_);
  EXPECT_EQ(job.at("details").at(1).at("db"), second);
  // One file for each database. The roles backup was asked for too, and its failure neither adds a
  // file nor turns the job's status away from "ok".
  EXPECT_EQ(files_under(server_folder()).size(), 2u);
  // The roles dump is not available yet: the batch says so and goes on.
  EXPECT_NE(jobs::task_status().get("log").dump().find("Roles backup failed: not built yet"), std::string::npos);
}

// A server backup stopped while its dump waits: the job is stopped, its
// database reads as stopped, and nothing says it failed.
TEST_F(BackupRoutesTest, AServerBackupStoppedDuringItsDumpReadsAsStopped) {
  // The dump waits for the table this transaction holds.
  auto holder = source();
  holder.exec("BEGIN");
  // This lock conflicts even with the weak lock that plain reading takes, so a dump cannot get
  // past the table. It lasts until the transaction ends, which is why the BEGIN above is needed.
  holder.exec("LOCK TABLE items IN ACCESS EXCLUSIVE MODE");
  Client root = signed_in("root", "Root#Pass1");
  auto r = root.post("/backup_server",
                     {{"server_id", server_id_}, {"databases", source_db_}, {"include_roles_backup", "on"}},
                     {{"Accept", "application/json"}});
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_EQ(jobs::active_jobs_count(), 1);
  // Gives the job time to reach the locked table, so that the cancel arrives during the dump and
  // not before it.
  std::this_thread::sleep_for(1500ms);
  // Cancels every active job, and the count asserted above shows that this is just the one.
  jobs::request_job_cancel(jobs::active_job_ids());
  // The job has to finish while the table is still locked. With the ROLLBACK first, the dump could
  // go on and complete, and the test would no longer show that the cancel ended it.
  const core::json job = finished_job("server-" + server_id_ + "-");
  holder.exec("ROLLBACK");
  ASSERT_TRUE(job.is_object());
  EXPECT_EQ(job.at("status"), "cancelled");
  EXPECT_EQ(job.at("errors"), 0);
  // The counts add up to the one database asked for: 0 done, 0 failed, 1 stopped. A stop is
  // counted apart from the errors, in line with the "errors" field of 0 above.
  EXPECT_EQ(job.at("message"), "⛔️ Backup of 1 database stopped (OK: 0, errors: 0, stopped: 1)");
  // Its bar shows where it stopped, on the job and on the monitor.
  EXPECT_EQ(job.at("progress"), 0) << job.dump();
  EXPECT_EQ(job.at("done"), 0);
  // The monitor keeps its own progress value beside the job record, so both are read.
  EXPECT_EQ(jobs::task_status().get("progress"), 0);
  ASSERT_EQ(job.at("details").size(), 1u);
  EXPECT_EQ(job.at("details").at(0).at("status"), "CANCELLED");
  EXPECT_EQ(job.at("log").dump().find("finished with errors"), std::string::npos) << job.at("log").dump();
  // A stopped run starts no roles backup.
  EXPECT_EQ(jobs::task_status().get("log").dump().find("Roles backup"), std::string::npos);
  EXPECT_TRUE(files_under(server_folder()).empty());
}

TEST_F(BackupRoutesTest, AJobWhoseBackupFailsEndsInError) {
  Client root = signed_in("root", "Root#Pass1");
  // The route accepts the odd name and answers with its usual redirect; the failure comes up
  // inside the job. The blanks around the server id do no harm, since the job still starts.
  auto r = root.post("/backup", {{"database", "../x"}, {"server_id", " " + server_id_ + " "}});
  ASSERT_EQ(r->status, 302);
  const core::json job = finished_job("backup-../x-");
  ASSERT_TRUE(job.is_object());
  EXPECT_EQ(job.at("status"), "error");
  EXPECT_EQ(job.at("details").at(0).at("status"), "ERROR");
  // Looks at the whole repository and not just the server's folder, because a name with ".." could
  // lead to a place outside that folder.
  EXPECT_TRUE(files_under(repo_root_).empty());
}

// A user who does not see host paths reads a restore's messages (a backup
// name that is no file, one that is missing) with the repository's paths
// cut, wherever the run's messages are shown.
TEST_F(BackupRoutesTest, ARestoresMessagesNameNoHostPathForAUser) {
  auth::add_user("rest", "Rest#Pass1", "user",
                 nlohmann::ordered_json{{"can_backup_restore", true}, {"can_dashboard", true}});
  Client rest = signed_in("rest", "Rest#Pass1");
  // SetUp emptied the hooks, but this test needs the messages of the real restore, so the
  // application's own pipelines are connected.
  web::connect_operation_pipelines();
  // A failed ASSERT returns from the test at once. The destructor runs on that path too, so the
  // real restore does not stay connected for the tests that follow.
  struct Unwire {
    ~Unwire() { pipelines::set_run_restore({}); }
  } unwire;
  const fs::path folder = server_folder() / source_db_;
  fs::create_directories(folder);
  const std::string held = source_db_ + "_2024-01-01_00-00-00.ozk", gone = source_db_ + "_2024-01-02_00-00-00.ozk";
  // A named pipe exists under its name but is not a regular file, which gives the first case. The
  // second name is never created, which gives the missing one.
  ASSERT_EQ(::mkfifo((folder / held).c_str(), 0600), 0);
  for (const std::string& name : {held, gone}) {
    SCOPED_TRACE(name);
    auto r = rest.post("/restore", {{"database", source_db_}, {"backup_file", name}, {"server_id", server_id_}});
    ASSERT_EQ(r->status, 302);
    const core::json job = finished_job("restore-");
    ASSERT_TRUE(job.is_object());
    // Shows that the path really is in the stored message. Without this the page checks below
    // would also pass if the run had never mentioned a path.
    EXPECT_NE(job.dump().find(repo_root_.string()), std::string::npos) << "the record keeps the path: " << job.dump();
    for (const std::string page : {"/status", "/api/operations/history", "/operations"}) {
      r = rest.get(page);
      ASSERT_EQ(r->status, 200) << page;
      EXPECT_EQ(r->body.find(repo_root_.string()), std::string::npos) << page << ": " << r->body.substr(0, 2000);
      EXPECT_EQ(r->body.find(data_dir_.string()), std::string::npos) << page;
    }
  }
  fs::remove(folder / held);
}

// Covers two ways to limit a user: allowed_servers holds server ids as numbers, while
// allowed_databases holds "server id:database" texts.
TEST_F(BackupRoutesTest, ServerAndDatabaseRightsOfOrdinaryUsers) {
  // An id that differs from the fixture's server: for 3 it is 1003. No record is made for it,
  // since the rights are what is under test.
  const std::string other = std::to_string(std::stoll(server_id_) + 1000);
  auth::add_user("elsewhere", "Else#Pass1", "user",
                 nlohmann::ordered_json{{"can_backup_restore", true},
                                        {"allowed_servers", nlohmann::ordered_json::array({std::stoll(other)})}});
  auth::add_user("narrow", "Narrow#Pass1", "user",
                 nlohmann::ordered_json{{"can_backup_restore", true},
                                        {"allowed_databases", nlohmann::ordered_json::array({server_id_ + ":kept"})}});
  Client elsewhere = signed_in("elsewhere", "Else#Pass1");
  auto r = elsewhere.post("/backup_server", {{"server_id", server_id_}, {"databases", "a"}}, {{"Accept", "application/json"}});
  ASSERT_EQ(r->status, 403);
  EXPECT_EQ(core::json::parse(r->body).at("error"), "Brak uprawnień do wybranego serwera.");
  // The same refusal without the Accept header: a browser gets a redirect with an error code in
  // place of the 403.
  r = elsewhere.post("/backup_server", {{"server_id", server_id_}, {"databases", "a"}});
  EXPECT_EQ(r->get_header_value("Location"), "/dashboard?error=brak_uprawnien_serwer");
  auto conn = db();
  // Both refused requests, the script's and the browser's, leave an audit line, so the count is 2.
  EXPECT_EQ(*conn.exec("SELECT count(*) FROM audit_log WHERE user_name = 'elsewhere' AND details = $1",
                       {"Access denied to server: " + server_id_})
                 .at(0, 0),
            "2");
  Client narrow = signed_in("narrow", "Narrow#Pass1");
  // This user may use just "kept", so "a" and "b" both drop out of the list. What remains is
  // empty, and the answer is the 400 for an empty list rather than a 403.
  r = narrow.post("/backup_server", {{"server_id", server_id_}, {"database", "a"}, {"database", "b"}},
                  {{"Accept", "application/json"}});
  ASSERT_EQ(r->status, 400);
  EXPECT_EQ(core::json::parse(r->body).at("error"), "Brak dozwolonych baz do backupu.");
  EXPECT_EQ(jobs::active_jobs_count(), 0);
}

TEST_F(BackupRoutesTest, ServerBackupRefusals) {
  Client root = signed_in("root", "Root#Pass1");
  // The json flag decides both sides of a case: which header is sent and whether the answer is
  // read from the body or from the Location header.
  struct Case {
    httplib::Params form;
    bool json;
    int status;
    std::string answer;  // JSON error or Location
  };
  // A missing list and a single empty field count as the same empty choice. The text ",," is
  // different: it is a list that was sent but cannot be read, and its empty pieces are reported
  // once as ''.
  const Case cases[] = {
      {{{"server_id", server_id_}}, true, 400, "Brak dozwolonych baz do backupu."},
      {{{"server_id", server_id_}}, false, 302, "/multi_ui?server_id=" + server_id_},
      {{{"server_id", server_id_}, {"database", ""}}, true, 400, "Brak dozwolonych baz do backupu."},
      // Text of commas names no database of the server.
      {{{"server_id", server_id_}, {"databases", ",,"}}, true, 400,
       "The database list ',,' cannot be read: '' is not exactly the name of a database on this server. Send each "
       "name in a field of its own. Nothing was started."},
  };
  for (const auto& c : cases) {
    // Here X-Requested-With marks the script, where other tests use Accept; either one brings a
    // JSON answer.
    auto r = root.post("/backup_server", c.form, c.json ? httplib::Headers{{"X-Requested-With", "XMLHttpRequest"}}
                                                         : httplib::Headers{});
    ASSERT_EQ(r->status, c.status);
    if (c.json) {
      EXPECT_EQ(core::json::parse(r->body).at("error"), c.answer);
    } else {
      EXPECT_EQ(r->get_header_value("Location"), c.answer);
    }
  }
  EXPECT_EQ(jobs::active_jobs_count(), 0);
}

TEST_F(BackupRoutesTest, DatabaseRightIsJudgedOnTheDefaultServer) {
  set("active_db_server_id", server_id_);
  // The setting was just changed in the database, and loading it makes the running application see
  // the new default server before the request.
  appdb::load_runtime_settings();
  const std::string other = std::to_string(std::stoll(server_id_) + 1000);
  auth::add_user("clerk", "Clerk#Pass1", "user",
                 nlohmann::ordered_json{{"can_backup_restore", true},
                                        {"allowed_databases", nlohmann::ordered_json::array({other + ":shop"})}});
  Client clerk = signed_in("clerk", "Clerk#Pass1");
  // No server id is sent, so the right is judged on the default server. With that server as 3 the
  // user holds "1003:shop", which says nothing about "3:shop", and the request is refused.
  auto r = clerk.post("/backup", {{"database", "shop"}});
  ASSERT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/dashboard?error=brak_uprawnien");
  EXPECT_EQ(jobs::active_jobs_count(), 0);
  auto conn = db();
  // The newest audit line for the user records the request as it was sent, hence "None" and not
  // the id of the default server.
  EXPECT_EQ(*conn.exec("SELECT details FROM audit_log WHERE user_name = 'clerk' ORDER BY id DESC LIMIT 1").at(0, 0),
            "Access denied to backup database: shop, server: None");
}

TEST_F(BackupRoutesTest, MigrationsRefuseASourceEqualToItsTarget) {
  Client root = signed_in("root", "Root#Pass1");
  struct Case {
    std::string path;
    core::json body;
    int status;
    std::string error;
  };
  const long long sid = std::stoll(server_id_);
  // The first body gives the source server as a number and the target as text, and they still
  // count as equal. The list route has no target names, so there the servers themselves must
  // differ. The case without names has equal servers too, which shows that missing names are
  // reported first. A server id of 0 counts as none chosen.
  const Case cases[] = {
      {"/migrate_database",
       {{"source_server_id", sid}, {"source_db", "shop"}, {"target_server_id", server_id_}, {"target_db_name", "shop"}},
       400, "Baza docelowa musi się różnić od źródłowej."},
      // A padded target is a name of its own, never the source's; the run
      // refuses the blanks.
      {"/migrate_database",
       {{"source_server_id", sid}, {"source_db", "shop"}, {"target_server_id", server_id_}, {"target_db_name", " shop "}},
       400, "Nieprawidłowa nazwa bazy: ' shop ' (odstęp na początku lub końcu nazwy)"},
      {"/migrate_database",
       {{"source_server_id", sid}, {"source_db", " shop"}, {"target_server_id", server_id_}, {"target_db_name", "shop"}},
       400, "Nieprawidłowa nazwa bazy: ' shop' (odstęp na początku lub końcu nazwy)"},
      {"/migrate_databases", {{"source_server_id", sid}, {"target_server_id", sid}, {"databases", {"a"}}}, 400,
       "Serwer docelowy musi się różnić od źródłowego."},
      {"/migrate_database", {{"source_server_id", sid}, {"target_server_id", sid}}, 400,
       "Wybierz bazę źródłową i podaj nazwę bazy docelowej."},
      {"/migrate_database", {{"source_db", "a"}, {"target_db_name", "b"}, {"source_server_id", 0}, {"target_server_id", sid}},
       400, "Wybierz serwer źródłowy i docelowy."},
  };
  for (const auto& c : cases) {
    auto r = root.post_json(c.path, c.body);
    ASSERT_EQ(r->status, c.status) << c.path << " " << r->body;
    EXPECT_EQ(core::json::parse(r->body).at("error"), c.error);
  }
  // A migration that passes every check starts nothing until runs exist.
  auto r = root.post_json("/migrate_database", {{"source_server_id", sid},
                                                {"source_db", "shop"},
                                                {"target_server_id", sid},
                                                {"target_db_name", "shop_copy"}});
  // Source and target share a server but not a name, which is allowed. SetUp left the migration
  // workers empty, so the request passes the checks and ends in 501.
  EXPECT_EQ(r->status, 501) << r->body;
}

// A name no engine takes is refused before a job starts, and the answer does
// not repeat a long name in full.
TEST_F(BackupRoutesTest, MigrationsRefuseABadNameBeforeAJobStarts) {
  Client root = signed_in("root", "Root#Pass1");
  const long long sid = std::stoll(server_id_);
  const std::string huge(70000, 'a');
  // Built in pieces because a plain literal would be cut at the zero character. The result has 6
  // characters, "shop", the zero and "x", so a check that stops at the zero would take it for
  // "shop".
  const std::string with_nul = std::string("shop") + '\0' + "x";
  // Well past the 63 bytes that PostgreSQL keeps of a name, yet short enough that repeating it in
  // full would not look absurd.
  const std::string long_target(300, 'b');
  // Puts a bad name in each place that takes one: target, source and list. The list cases use
  // another server id, since equal servers have an error of their own. In {"a", huge} one bad name
  // is enough to refuse the whole list.
  const struct Case {
    std::string path;
    core::json body;
  } cases[] = {
      {"/migrate_database",
       {{"source_server_id", sid}, {"source_db", "shop"}, {"target_server_id", sid}, {"target_db_name", huge}}},
      {"/migrate_database",
       {{"source_server_id", sid}, {"source_db", huge}, {"target_server_id", sid}, {"target_db_name", "x"}}},
      {"/migrate_database",
       {{"source_server_id", sid}, {"source_db", "shop"}, {"target_server_id", sid}, {"target_db_name", with_nul}}},
      {"/migrate_database",
       {{"source_server_id", sid}, {"source_db", "shop"}, {"target_server_id", sid}, {"target_db_name", long_target}}},
      {"/migrate_databases", {{"source_server_id", sid}, {"target_server_id", sid + 1000}, {"databases", {"a", huge}}}},
      {"/migrate_databases", {{"source_server_id", sid}, {"target_server_id", sid + 1000}, {"databases", {with_nul}}}},
  };
  for (const auto& c : cases) {
    auto r = root.post_json(c.path, c.body);
    ASSERT_EQ(r->status, 400) << c.path << " " << r->body.substr(0, 200);
    const std::string error = core::json::parse(r->body).at("error").get<std::string>();
    EXPECT_NE(error.find("Nieprawidłowa nazwa bazy"), std::string::npos) << error;
    // The longest name has 70000 characters, so a body under 400 bytes cannot be repeating it. The
    // failure text above is cut to 200 characters for the same reason.
    EXPECT_LT(r->body.size(), 400u) << c.path;
  }
  EXPECT_EQ(jobs::active_jobs_count(), 0);
}

TEST_F(BackupRoutesTest, ASerialListNamesEachDatabaseOnceAndIsBounded) {
  Client root = signed_in("root", "Root#Pass1");
  const long long sid = std::stoll(server_id_);
  const long long tid = std::stoll(insert_id(
      "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
      {"Second", "127.0.0.1", "5432", "postgres", appdb::PgParam::bytes(token("x")), "postgres"}));
  // Carries the list from the worker to the test. A promise takes one value, so a worker called
  // twice would throw here instead of passing unseen.
  std::promise<std::vector<std::string>> handed;
  pipelines::set_migration_workers({}, [&](const pipelines::SerialMigrationArgs& a) {
    handed.set_value(a.databases);
    return pipelines::MigrationOutcome::completed;
  });
  // The repeated "shop" is dropped and the first places are kept, so three names become "shop",
  // "crm" and the message counts 2.
  auto r = root.post_json("/migrate_databases", {{"source_server_id", sid},
                                                 {"target_server_id", tid},
                                                 {"databases", {"shop", "crm", "shop"}}});
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(core::json::parse(r->body).at("message"),
            "Serial migration started (2 databases). Watch the monitor below.");
  EXPECT_EQ(handed.get_future().get(), (std::vector<std::string>{"shop", "crm"}));
  // The series is one job of the target server and its databases.
  for (int i = 0; i < 200 && jobs::active_jobs_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The worker hands over its list before its job has ended. The loop above therefore waits up to
  // 200 times 20 ms, about 4 seconds, for the job to reach the recent list.
  ASSERT_FALSE(jobs::recent_jobs().empty());
  const core::json job = jobs::recent_jobs().front();
  EXPECT_EQ(job["kind"], "migration");
  EXPECT_EQ(job["status"], "ok");
  EXPECT_EQ(job["total"], 2);
  // The expected scope is built from the target server and the names without the repeat, so the
  // source server must not appear in it.
  EXPECT_EQ(job["scope"], jobs::job_scope(tid, {"shop", "crm"}));
  EXPECT_EQ(job["started_by"], "root");
  EXPECT_EQ(job["server_name"], "Second");
  // A new promise for the second run, because the first already holds its value. The worker is
  // replaced as well, since it refers to the promise by reference.
  std::promise<std::vector<std::string>> handed_one;
  pipelines::set_migration_workers({}, [&](const pipelines::SerialMigrationArgs& a) {
    handed_one.set_value(a.databases);
    return pipelines::MigrationOutcome::completed;
  });
  r = root.post_json("/migrate_databases",
                     {{"source_server_id", sid}, {"target_server_id", tid}, {"databases", {"shop"}}});
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(core::json::parse(r->body).at("message"), "Serial migration started (1 database). Watch the monitor below.");
  EXPECT_EQ(handed_one.get_future().get(), std::vector<std::string>{"shop"});
  // A name is migrated as it is sent: one with blanks around it is no
  // spelling of another database, and the server's name rule refuses it.
  for (const char* padded : {" shop ", "shop "}) {
    SCOPED_TRACE(padded);
    // The padded name stands beside a good one, "crm", and still the whole request is refused and
    // the error names just the padded entry.
    r = root.post_json("/migrate_databases",
                       {{"source_server_id", sid}, {"target_server_id", tid}, {"databases", {"crm", padded}}});
    ASSERT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(core::json::parse(r->body).at("error"),
              "Nieprawidłowa nazwa bazy: '" + std::string(padded) + "' (odstęp na początku lub końcu nazwy)");
  }
  core::json many = core::json::array();
  // Runs from 0 to 1000 inclusive, which makes 1001 different names, one more than the limit. They
  // must differ, since repeats are dropped and could bring the list back under it.
  for (int i = 0; i <= 1000; ++i) many.push_back("db" + std::to_string(i));
  r = root.post_json("/migrate_databases", {{"source_server_id", sid}, {"target_server_id", tid}, {"databases", many}});
  ASSERT_EQ(r->status, 400) << r->body;
  EXPECT_EQ(core::json::parse(r->body).at("error"), "Zbyt wiele baz do migracji (najwyżej 1000).");
  // The installed worker refers to a local promise, so it is removed before that promise goes out
  // of scope.
  pipelines::set_migration_workers({}, {});
}

// One writing run per target: while a restore works on a database, a second
// one into it is refused at once (409 naming the database and the server for
// a script, the page's message for a browser), and so is one while another
// console sharing the application database holds it.
TEST_F(BackupRoutesTest, ASecondRestoreIntoTheSameTargetIsRefusedAtOnce) {
  Client root = signed_in("root", "Root#Pass1");
  std::promise<void> started, let_go;
  // A shared future lets more than one run wait for the same signal. Once it is given, the later
  // run passes the wait at once.
  const std::shared_future<void> release = let_go.get_future().share();
  std::atomic<int> runs{0};
  pipelines::set_run_restore([&](const pipelines::RestoreArgs& a) {
    // The run says it started once its checks have passed.
    if (a.on_started) a.on_started();
    // Just the first run reports its start. Setting the promise again in the second run would
    // throw.
    if (runs++ == 0) started.set_value();
    release.wait();
    return std::optional<core::json>();
  });
  const httplib::Params form = {
      {"database", "shop"}, {"backup_file", "shop_1.ozk"}, {"server_id", server_id_}, {"target_db", "shop_copy"}};
  const httplib::Headers script = {{"X-Requested-With", "XMLHttpRequest"}};
  auto r = root.post("/restore", form);
  EXPECT_EQ(r->get_header_value("Location"), "/multi_ui");
  // Makes sure the first run is at work before the next request comes. Otherwise the refusals
  // below could depend on timing.
  ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
  r = root.post("/restore", form, script);
  ASSERT_EQ(r->status, 409) << r->body;
  EXPECT_EQ(core::json::parse(r->body).at("error"),
            "Baza shop_copy na serwerze Main PG jest już celem innej trwającej operacji.");
  r = root.post("/restore", form);
  EXPECT_EQ(r->get_header_value("Location"), "/multi_ui?error=target_busy");
  // Another record of the same server (by localhost) reaches the same
  // target: refused as through the first record.
  const std::string alias = insert_id(
      "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
      {"Alias PG", "localhost", BackupFixture::server_.port, "postgres",
       appdb::PgParam::bytes(token(BackupFixture::server_.password)), "postgres"});
  // Params can hold several values under one key, so adding the alias alone would send two server
  // ids. The old one is erased first.
  httplib::Params through_alias = form;
  through_alias.erase("server_id");
  through_alias.emplace("server_id", alias);
  r = root.post("/restore", through_alias, script);
  ASSERT_EQ(r->status, 409) << r->body;
  // The message names the record this request used, "Alias PG", although the target was claimed
  // through "Main PG".
  EXPECT_EQ(core::json::parse(r->body).at("error"),
            "Baza shop_copy na serwerze Alias PG jest już celem innej trwającej operacji.");
  db().exec("DELETE FROM db_servers WHERE id = $1", {std::stoll(alias)});
  // Has to come before wait_idle, because the held run ends only after this signal. The count of 1
  // then shows that the three refused requests never reached the runner.
  let_go.set_value();
  wait_idle();
  EXPECT_EQ(runs.load(), 1);

  auto other_console = db();
  // Computes the lock key with the application's own function, so a plain connection can play the
  // other console. The advisory lock belongs to that connection, which is why the same one has to
  // unlock it.
  const std::string key = std::to_string(jobs::detail::target_lock_key(server_id_, "shop_copy"));
  other_console.exec("SELECT pg_advisory_lock(" + key + ")");
  r = root.post("/restore", form, script);
  EXPECT_EQ(r->status, 409) << r->body;
  other_console.exec("SELECT pg_advisory_unlock(" + key + ")");
  r = root.post("/restore", form);
  EXPECT_EQ(r->get_header_value("Location"), "/multi_ui");
  wait_idle();
  // Six restores were posted: the first and the last ran, and the four between them were refused.
  EXPECT_EQ(runs.load(), 2);
  // A refused restore left no job row behind: the two that ran are there,
  // none still "running".
  std::this_thread::sleep_for(300ms);
  // The pause above gives a late write to the job table time to land, so a row wrongly left as
  // "running" would be seen here.
  EXPECT_EQ(*db().exec("SELECT count(*) FROM operation_jobs WHERE id LIKE 'restore-%' AND status = 'running'").at(0, 0),
            "0");
  // Only the two that ran say they started.
  EXPECT_EQ(*db().exec("SELECT count(*) FROM audit_log WHERE details LIKE 'Started restore: shop_copy %'").at(0, 0),
            "2");
  // The installed runner holds references to the promises and the counter of this test, so it is
  // taken out before they are gone.
  pipelines::set_run_restore({});
}

// A migration into a database another console is filling, through another
// record of the same server, is refused before it starts (409 naming the
// database and the server), a single one and a series alike; once free, a
// migration holds its target from its start.
TEST_F(BackupRoutesTest, AMigrationIntoABusyTargetIsRefusedBeforeItStarts) {
  Client root = signed_in("root", "Root#Pass1");
  const long long sid = std::stoll(server_id_);
  const long long alias = std::stoll(insert_id(
      "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
      {"Alias PG", "localhost", BackupFixture::server_.port, "postgres",
       appdb::PgParam::bytes(token(BackupFixture::server_.password)), "postgres"}));
  std::promise<void> started, let_go;
  const std::shared_future<void> release = let_go.get_future().share();
  std::atomic<int> runs{0};
  // The single migration waits for release, so its target stays claimed as long as the test wants.
  // The series just counts, so a call that should have been refused shows up in runs.
  pipelines::set_migration_workers(
      [&](const pipelines::MigrationArgs&) {
        if (runs++ == 0) started.set_value();
        release.wait();
        return pipelines::MigrationOutcome::completed;
      },
      [&](const pipelines::SerialMigrationArgs&) {
        ++runs;
        return pipelines::MigrationOutcome::completed;
      });
  // The other console claims "shop_copy" through the first record: every
  // facet of that server's key.
  auto other_console = db();
  std::vector<std::string> locks;
  // The claim key joins several facets with a separator, and each one gives a lock key of its own
  // together with the database name: a key with facets A and B means two locks. Taking them all
  // makes the target busy whichever facet a second record shares.
  for (const auto& facet : core::split(jobs::server_claim_key(sid), std::string(1, jobs::kFacetSeparator)))
    locks.push_back(std::to_string(jobs::detail::target_lock_key(facet, "shop_copy")));
  for (const auto& key : locks) other_console.exec("SELECT pg_advisory_lock(" + key + ")");
  const std::string busy = "Baza shop_copy na serwerze Alias PG jest już celem innej trwającej operacji.";
  // Counts the rows before and after the refusals, so the check does not depend on the table being
  // empty at the start.
  const auto job_rows = [&] {
    return *db().exec("SELECT count(*) FROM operation_jobs WHERE id LIKE 'migration-%'").at(0, 0);
  };
  const std::string rows_before = job_rows();
  // In the series "free_one" is free and "shop_copy" is not. One busy target refuses the whole
  // series, so no part of it is migrated.
  const struct Case {
    const char* path;
    core::json body;
  } cases[] = {
      {"/migrate_database",
       {{"source_server_id", sid}, {"source_db", "shop"}, {"target_server_id", alias}, {"target_db_name", "shop_copy"}}},
      {"/migrate_databases",
       {{"source_server_id", sid}, {"target_server_id", alias}, {"databases", {"free_one", "shop_copy"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = root.post_json(c.path, c.body);
    ASSERT_EQ(r->status, 409) << r->body;
    EXPECT_EQ(core::json::parse(r->body).at("error"), busy);
  }
  EXPECT_EQ(jobs::active_jobs_count(), 0);
  EXPECT_EQ(runs.load(), 0);
  // A refused migration left no job row.
  EXPECT_EQ(job_rows(), rows_before);
  // The locks belong to this connection and not to a transaction, so each has to be released by
  // hand before the target is free.
  for (const auto& key : locks) other_console.exec("SELECT pg_advisory_unlock(" + key + ")");

  // Free now: the migration starts and holds the target while it runs.
  auto r = root.post_json(cases[0].path, cases[0].body);
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
  bool held = false;
  for (const auto& facet : core::split(jobs::server_claim_key(alias), std::string(1, jobs::kFacetSeparator))) {
    const std::string key = std::to_string(jobs::detail::target_lock_key(facet, "shop_copy"));
    // Tries each facet from the other connection. An "f" means someone else holds it, here the
    // running migration. A lock that was obtained is given back at once, so the probe does not
    // itself make the target busy. One held facet is enough.
    if (*other_console.exec("SELECT pg_try_advisory_lock(" + key + ")").at(0, 0) == "f") held = true;
    else other_console.exec("SELECT pg_advisory_unlock(" + key + ")");
  }
  EXPECT_TRUE(held);
  // The series names "shop_copy" too, so the claim of the single run refuses it, this time without
  // any lock from the other console.
  r = root.post_json(cases[1].path, cases[1].body);
  EXPECT_EQ(r->status, 409) << r->body;
  let_go.set_value();
  wait_idle();
  // Both workers add to this counter, so 1 means that the single migration ran and that the series
  // was not started in any of its tries.
  EXPECT_EQ(runs.load(), 1);
  db().exec("DELETE FROM db_servers WHERE id = $1", {alias});
  pipelines::set_migration_workers({}, {});
}

TEST_F(BackupRoutesTest, RestoreChecksAndWhatItHandsOver) {
  auth::add_user("reader", "Read#Pass1", "user",
                 nlohmann::ordered_json{{"can_backup_restore", true},
                                        {"allowed_databases", nlohmann::ordered_json::array({server_id_ + ":shop"})}});
  Client reader = signed_in("reader", "Read#Pass1");
  // The form has no backup_file, so it is refused as incomplete.
  EXPECT_EQ(reader.post("/restore", {{"database", "shop"}})->status, 400);
  // The user may use "shop", which is the source here, but the restore would write into "other".
  // The right is checked on the target as well, and the audit line below names it.
  auto r = reader.post("/restore", {{"database", "shop"}, {"backup_file", "shop.ozk"}, {"server_id", server_id_},
                                    {"target_db", "other"}});
  EXPECT_EQ(r->get_header_value("Location"), "/dashboard?error=brak_uprawnien");
  auto conn = db();
  EXPECT_EQ(*conn.exec("SELECT details FROM audit_log WHERE user_name = 'reader' ORDER BY id DESC LIMIT 1").at(0, 0),
            "Access denied to restore target database: other, server: " + server_id_);
  // Until restores run, an allowed request starts nothing.
  r = reader.post("/restore", {{"database", "shop"}, {"backup_file", "shop.ozk"}, {"server_id", server_id_}});
  EXPECT_EQ(r->status, 501);
  // Takes a copy of everything the route handed over, so the test can look at it after the worker
  // has gone on.
  std::promise<pipelines::RestoreArgs> handed;
  pipelines::set_run_restore([&handed](const pipelines::RestoreArgs& a) {
    // Called before the promise is set. The audit line "Started restore" is read after the
    // handover, so it has to be written by then.
    if (a.on_started) a.on_started();
    handed.set_value(a);
    return std::optional<core::json>();
  });
  // Blank-padded fields show how the form is read: the server id is used without its blanks, while
  // a repository id and a target of blanks count as not given. "no" turns the mail report off, and
  // the Gotify field that was not sent gives false too.
  r = reader.post("/restore", {{"database", "shop"},
                               {"backup_file", "shop_1.ozk"},
                               {"server_id", " " + server_id_ + " "},
                               {"repository_id", " "},
                               {"target_db", "   "},
                               {"send_email_report", "no"}});
  EXPECT_EQ(r->get_header_value("Location"), "/multi_ui");
  auto fut = handed.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto a = fut.get();
  pipelines::set_run_restore({});
  EXPECT_EQ(a.database, "shop");
  EXPECT_EQ(a.file_name, "shop_1.ozk");
  EXPECT_EQ(a.user, "reader");
  EXPECT_EQ(a.server_id, std::stoll(server_id_));
  EXPECT_EQ(a.repository_id, std::nullopt);
  EXPECT_EQ(a.target_db, std::nullopt);
  EXPECT_FALSE(a.send_email_report);
  EXPECT_FALSE(a.send_gotify_report);
  EXPECT_EQ(*conn.exec("SELECT details FROM audit_log WHERE user_name = 'reader' ORDER BY id DESC LIMIT 1").at(0, 0),
            "Started restore: shop from file: shop_1.ozk, server: Main PG");
}

// Another console on the same application database switches the active
// server and the active repository; a restore started here at once, without
// a server id, claims and runs on the server now stored and reads the
// repository now stored, both ways.
TEST_F(BackupRoutesTest, ARestoreWithoutAServerRunsOnTheServerNowStored) {
  // The plain name server_ means the HTTP server in this class, so the PostgreSQL details are
  // reached through the base class that declares them.
  const qv_test::PgServer& pg = qv_test::AppdbPgTest::server_;
  const std::string second_server = insert_id(
      "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
      {"Second PG", "localhost", pg.port, "postgres", appdb::PgParam::bytes(token(pg.password)), "postgres"});
  const fs::path second_root = repo_root_ / "second";
  const std::string second_repo =
      insert_id("INSERT INTO repositories (name, path) VALUES ($1, $2)", {"Second", second_root.string()});
  set("active_db_server_id", server_id_);
  appdb::load_runtime_settings();
  Client root = signed_in("root", "Root#Pass1");
  // What the run itself observes. It is gathered inside the worker, since the settings and the
  // claim are of interest at that moment and not after the job has ended.
  struct Seen {
    std::optional<std::int64_t> server;
    std::string host, backup_dir;
    bool claimed = false;
  };
  struct Case {
    const char* name;
    std::string server_id, host, repository_id, backup_dir;
  };
  // The cases run in order and in the same signed-in session, so the second starts from the state
  // the first left behind and has to switch back.
  const Case cases[] = {
      {"switched to the second", second_server, "localhost", second_repo, second_root.string()},
      {"switched back", server_id_, pg.host, repo_id_, repo_root_.string()},
  };
  for (const auto& c : cases) {
    {
      // The other console's write: the stored rows, in one transaction.
      auto other_console = db();
      // Writes straight to the settings table over its own connection and does not reload the
      // settings here, so the request has to find the change by itself. The transaction makes both
      // rows visible together; otherwise a request could see the new server with the old
      // repository.
      other_console.exec("BEGIN");
      for (const auto& [key, value] : {std::pair{"active_db_server_id", c.server_id},
                                       std::pair{"active_repository_id", c.repository_id}})
        other_console.query(
            "INSERT INTO settings (category, key, value) VALUES ('app', $1, $2) "
            "ON CONFLICT (category, key) DO UPDATE SET value = EXCLUDED.value",
            key, appdb::PgParam::bytes(token(value)));
      other_console.exec("COMMIT");
    }
    std::promise<Seen> seen;
    pipelines::set_run_restore([&seen](const pipelines::RestoreArgs& a) {
      // Reads the settings from within the run, and asks for the claim under the server id the run
      // was given. A claim taken on the formerly active server would give false here.
      seen.set_value({appdb::active_server_id(), appdb::opt("db_host").value_or(""),
                      appdb::opt("backup_dir").value_or(""),
                      jobs::target_claimed(jobs::server_claim_key(a.server_id), a.database)});
      return std::optional<core::json>();
    });
    auto r = root.post("/restore", {{"database", "shop"}, {"backup_file", "shop_1.ozk"}});
    EXPECT_EQ(r->get_header_value("Location"), "/multi_ui") << c.name;
    auto fut = seen.get_future();
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready) << c.name;
    const Seen got = fut.get();
    // Waits until the claim on "shop" is gone before the next case asks for the same database, and
    // removes the runner while the promise it refers to still exists.
    wait_idle();
    pipelines::set_run_restore({});
    EXPECT_EQ(got.server, std::stoll(c.server_id)) << c.name;
    EXPECT_EQ(got.host, c.host) << c.name;
    EXPECT_EQ(got.backup_dir, c.backup_dir) << c.name;
    EXPECT_TRUE(got.claimed) << c.name;  // the claim names the same server
  }
}

// A request that names no server and no repository acts on those stored when
// it came, though another console stores others before its run starts: the
// rights, the job's scope, the claim, the server written and the repository
// written or read all stay the request's.
TEST_F(BackupRoutesTest, ARunKeepsTheServerAndRepositoryItsRequestFound) {
  // The other console's choice: a server that answers nothing here (a run
  // that went there would fail) and an empty repository.
  const qv_test::PgServer& pg = qv_test::AppdbPgTest::server_;
  const std::string elsewhere = insert_id(
      "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
      {"Elsewhere", pg.host, "1", "postgres", appdb::PgParam::bytes(token(pg.password)), "postgres"});
  const fs::path elsewhere_root = data_dir_ / "elsewhere";
  // A real, empty folder, so that a backup filed in the wrong repository would succeed there and
  // be found by the check below.
  fs::create_directories(elsewhere_root);
  const std::string elsewhere_repo =
      insert_id("INSERT INTO repositories (name, path) VALUES ($1, $2)", {"Elsewhere", elsewhere_root.string()});
  // Plays the other console: stores the server and the repository in one transaction, so no reader
  // sees one changed without the other. Unlike the test before, it also refreshes the settings of
  // this process.
  const auto store = [this](const std::string& server, const std::string& repository) {
    auto other_console = db();
    other_console.exec("BEGIN");
    for (const auto& [key, value] :
         {std::pair{"active_db_server_id", server}, std::pair{"active_repository_id", repository}})
      other_console.query(
          "INSERT INTO settings (category, key, value) VALUES ('app', $1, $2) "
          "ON CONFLICT (category, key) DO UPDATE SET value = EXCLUDED.value",
          key, appdb::PgParam::bytes(token(value)));
    other_console.exec("COMMIT");
    appdb::refresh_runtime_settings();  // seen here at once
  };
  store(server_id_, repo_id_);
  // Five random bytes become ten hex digits, which keeps the name apart from databases of other
  // runs. It is listed for the fixture before the restore creates it.
  const std::string target = "qvkeep_" + core::hex_encode(core::random_bytes(5));
  extra_dbs_.push_back(target);
  // Rights on the stored server only.
  auth::add_user("clerk", "Clerk#Pass1", "user",
                 nlohmann::ordered_json{{"can_backup_restore", true},
                                        {"allowed_databases", nlohmann::ordered_json::array(
                                                                  {server_id_ + ":" + source_db_, server_id_ + ":" + target})}});
  Client clerk = signed_in("clerk", "Clerk#Pass1");
  // Between each request and its run, the other console switches both.
  pipelines::detail::set_worker_start_hook([&] { store(elsewhere, elsewhere_repo); });
  const long long main_id = std::stoll(server_id_), elsewhere_id = std::stoll(elsewhere);

  auto r = clerk.post("/backup", {{"database", source_db_}});
  EXPECT_EQ(r->get_header_value("Location"), "/dashboard");
  core::json job = finished_job("backup-" + source_db_ + "-");
  ASSERT_TRUE(job.is_object());
  ASSERT_EQ(job.at("status"), "ok") << job.dump();
  // The scope has to show the server that was stored when the request came, although the hook has
  // changed the setting since.
  EXPECT_EQ(job.at("scope").at(0).at("server_id"), main_id);
  const std::string file = job.at("details").at(0).at("file");
  // Filed as the stored server's backup, in its folder.
  EXPECT_TRUE(fs::exists(server_folder() / source_db_ / file)) << file;
  EXPECT_TRUE(files_under(elsewhere_root).empty());

  // The hook of the backup left the other server and repository stored, so the first ones are put
  // back before the restore is requested.
  store(server_id_, repo_id_);
  web::connect_operation_pipelines();
  pipelines::reset_restore_services();
  // Copies the real runner before the hook is replaced below. The wrapper calls this copy; if it
  // looked the hook up again it would call itself.
  const auto real_run = pipelines::run_restore_seam();
  // Written by the worker and read by the test, hence atomic. The flags are only ever set to true,
  // so they tell whether a claim was seen at any look, not just at the last one.
  std::atomic<bool> claimed_on_main{false}, claimed_elsewhere{false};
  const auto look_at_claims = [&] {
    if (jobs::target_claimed(jobs::server_claim_key(main_id), target)) claimed_on_main = true;
    if (jobs::target_claimed(jobs::server_claim_key(elsewhere_id), target)) claimed_elsewhere = true;
  };
  // Looks at the claims with each progress report, in addition to the look before the run, so a
  // claim that moved to the other server midway would be noticed.
  pipelines::restore_services().on_progress = [&](int) { look_at_claims(); };
  pipelines::set_run_restore([&](const pipelines::RestoreArgs& a) {
    look_at_claims();
    return real_run(a);
  });
  r = clerk.post("/restore", {{"database", source_db_}, {"backup_file", file}, {"target_db", target}});
  EXPECT_EQ(r->get_header_value("Location"), "/multi_ui");
  job = finished_job("restore-");
  // Removed after the job has finished, because the hook has to be in place when the restore's
  // worker starts. The hooks and the services all refer to locals of this test, so none may
  // outlive it.
  pipelines::detail::set_worker_start_hook({});
  pipelines::set_run_restore({});
  pipelines::reset_restore_services();
  ASSERT_TRUE(job.is_object());
  EXPECT_EQ(job.at("status"), "ok") << job.dump();
  EXPECT_EQ(job.at("scope").at(0).at("server_id"), main_id);
  EXPECT_TRUE(claimed_on_main.load());
  EXPECT_FALSE(claimed_elsewhere.load());
  // The restored data is on the fixture's server and equals the source, so the run wrote where its
  // request pointed and read the backup from the first repository.
  EXPECT_EQ(fingerprint(target), fingerprint(source_db_));
}

}  // namespace
}  // namespace quorvane::web::operations
