// The repository a request names, through the in-process server with real
// sign-ins: an id that names no repository is refused before anything
// starts (never served from the active repository or the default folder),
// refused names are the caller's error, and users who are not
// administrators see names relative to their repository, never host paths.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "config/staging.hpp"
#include "appdb/installation_key.hpp"
#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "archive/ozk_archive.hpp"
#include "config/config.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/fernet.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "jobs/history_log.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/jobs_schema.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/prepared_sql.hpp"
#include "pipelines/restore.hpp"
#include "reports/report_registry.hpp"
#include "reports/report_schema.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_usage.hpp"
#include "repo/repository_records.hpp"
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
#include "web/reports/report_views.hpp"
#include "web/repository/archive_routes.hpp"
#include "web/repository/repo_usage_routes.hpp"
#include "web/route_table.hpp"
#include "web/session.hpp"
#include "web_test_server.hpp"

namespace quorvane::web {
namespace {

namespace fs = std::filesystem;
using test_support::Browser;
using test_support::body_of;
using test_support::env;

// Fixture for the tests below: one suite-wide setup builds a throwaway PostgreSQL database, a
// folder tree under the temp directory and a running server, and the tests share them. Since they
// share them, a test that changes repository rows or the active repository id has to put them back
// before it ends. Without the QUORV_TEST_PG_* settings the server isn't started, and SetUp then
// skips each test.
class RepositoryChoiceTest : public ::testing::Test {
 protected:
  // Order matters here: folders and configuration come first, then the installation key, the
  // database and its schemas, then accounts and rows, and last the routes and the server. The
  // early return leaves server_ not running, which is the state that SetUp and TearDownTestSuite
  // check.
  static void SetUpTestSuite() {
    if (env("QUORV_TEST_PG_HOST").empty()) return;
    // Five random bytes give ten hex digits, used in both the folder name and the database name,
    // so runs side by side don't meet in either.
    const std::string tag = core::hex_encode(core::random_bytes(5));
    base = fs::temp_directory_path() / ("qvrch" + tag);
    test_support::make_base_dir(base, {"logs", "backups", "tmp", "repo_local"});
    setenv("QUORV_TEMP_DIR", (base / "tmp").c_str(), 1);
    setenv("QUORV_SKIP_BACKGROUND", "1", 1);
    test_support::configure_for_test_pg(base, "postgres");
    // BACKUP_DIR is the default folder and is deliberately a different directory from repo_local,
    // so a request served from the wrong one of the two can be told apart.
    config::set("BACKUP_DIR", (base / "backups").string());
    db_name = "qv_rch_" + tag;
    config::set("DB_NAME", db_name);
    // The key has to be in place before encrypt_value below stores the server's password, and the
    // running server must decrypt with the same key.
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    appdb::create_database_if_not_exists();
    appdb::ensure_application_schema(true);
    reports::ensure_reports_schema();
    jobs::ensure_operation_jobs_schema();
    auto conn = appdb::app_db_connect();
    test_support::create_audit_log_table(conn);
    // Leaves exactly the two accounts added below: one administrator, and one ordinary user who is
    // granted backup/restore and reports, so that the pages under test are open to both.
    conn.exec("DELETE FROM users");
    ensure_sessions_schema();
    auth::add_user("root", "Root#Pass1", "admin");
    auth::add_user("oper", "Oper#Pass1", "user",
                   nlohmann::ordered_json{{"can_backup_restore", true}, {"can_reports", true}});
    jobs::set_history_path(base / "logs" / "history.csv");
    jobs::ensure_history_file();
    archive_key = archive::generate_key();
    // The same archive key goes into the stored settings here and into the runtime settings below,
    // and the test archives are encrypted with it too.
    appdb::set_setting("app", "backup_encryption_key", archive_key);
    // Server 3 points back at the test PostgreSQL itself. Its id and name give the folder name
    // server_3_Old that the archives and the expected paths use.
    conn.exec(
        "INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES ($1,$2,$3,$4,$5,$6,$7)",
        {3, "Old", "postgres", env("QUORV_TEST_PG_HOST"), std::stoi(env("QUORV_TEST_PG_PORT")), "postgres",
         appdb::PgParam::bytes(appdb::encrypt_value(env("QUORV_TEST_PG_PASSWORD")))});
    // Repository 1, the active one, and the default folder both hold the
    // archive that the requests below name.
    local_root = base / "repo_local";
    // The path is stored exactly as local_root.string(), which is why later tests can compare
    // stored_root with that string.
    conn.exec("INSERT INTO repositories (id, name, path, storage_type) VALUES (1, 'local', $1, 'filesystem')",
              {local_root.string()});
    conn.close();
    appdb::set_setting("app", "active_repository_id", "1");
    appdb::detail::set_runtime_settings(
        {{"backup_dir", local_root.string()}, {"backup_encryption_key", archive_key}});
    const fs::path plain = base / "plain.sql";
    std::ofstream(plain) << "SELECT 1;\n";
    // Two roots with two folders each make four archives: shop and server_3_Old/shop under
    // repo_local, and the same pair under backups. Whichever layout or root a mistaken fallback
    // picked, it would find a real file, so a refusal can't be put down to a missing archive.
    for (const fs::path& root : {local_root, base / "backups"}) {
      for (const fs::path& folder : {root / "shop", root / "server_3_Old" / "shop"}) {
        fs::create_directories(folder);
        archive::create_archive(plain, folder / "shop_2026-12-01_10-00.ozk", archive_key);
        // Remembered so that tests can check afterwards that no request removed one of them.
        archives.push_back(folder / "shop_2026-12-01_10-00.ozk");
      }
    }

    connect_operation_pipelines();
    router = new Router();
    add_route_table(*router, 0, route_table().size());
    add_static_route(*router);
    auth::register_routes(*router);
    repository::register_routes(*router);
    operations::register_routes(*router);
    operations::register_catalogue_api(*router);
    operations::register_multi_routes(*router);
    operations::register_backup_routes(*router);
    dashboard_pages::register_routes(*router);
    report_pages::register_routes(*router);
    require_sign_in_for_bodies(*router);
    repository::register_archive_routes(*router);
    set_current_router(router);
    auth::install_nav_context();
    port = server_.start(*router);
  }

  // Does nothing when setup returned early, as there is then no database or folder to remove.
  // Otherwise the server is stopped and the archive threads are joined first, so that no request
  // or thread still uses the database or the files when they go.
  static void TearDownTestSuite() {
    if (!server_.running()) return;
    server_.stop();
    pipelines::join_archive_threads();
    pipelines::reset_restore_services();
    appdb::detail::reset_runtime_settings();
    test_support::drop_databases({db_name});
    unsetenv("QUORV_TEMP_DIR");
    unsetenv("QUORV_SKIP_BACKGROUND");
    // The error code overload keeps a file that can't be removed from throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  // Sign-ins, the job registry and the task status live in the process and outlast a test.
  // Clearing them lets each test sign in afresh and lets its "no job was started" checks count
  // only its own requests. Rows in operation_jobs are not cleared.
  void SetUp() override {
    if (!server_.running()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    auth::login_throttle().clear();
    jobs::detail::reset_registry();
    jobs::task_status().reset();
  }

  // Counts persisted jobs over the whole suite, so a test that expects 0 also relies on earlier
  // tests having left no row. The count comes back as text, hence the conversion.
  static long long job_rows() {
    auto conn = appdb::app_db_connect();
    return std::stoll(conn.exec("SELECT count(*) FROM operation_jobs").at(0, 0).value_or("0"));
  }

  // GoogleTest makes a new fixture object for each test, so whatever the suite shares has to be
  // static.
  static inline fs::path base, local_root;
  static inline std::vector<fs::path> archives;
  static inline std::string db_name, archive_key;
  static inline Router* router = nullptr;
  static inline test_support::TestServer server_;
  static inline int port = 0;
};

// Sent with the form posts so that they ask for JSON as a script would; the tests parse the
// answers as JSON.
const httplib::Headers kScripted = {{"X-Requested-With", "XMLHttpRequest"}, {"Accept", "application/json"}};

TEST_F(RepositoryChoiceTest, AnIdThatNamesNoRepositoryStartsNothing) {
  Browser root = test_support::signed_in(port, "root", "Root#Pass1");
  const std::string file = "shop_2026-12-01_10-00.ozk";
  // A repository no row has, and values that are no repository number: none
  // of them stands for the active repository.
  struct Id {
    // The same id in three spellings: raw text for form fields, percent-encoded text for query
    // strings, and a JSON value that is a number where the id can be one.
    std::string form;
    std::string query;
    core::json json;
  };
  // Each id after 999 catches a different lenient reading. "1.0" cut at the dot would become 1,
  // the active repository; U+FF11 is a fullwidth digit one, sent as the UTF-8 bytes EF BC 91, and
  // would also become 1 if any Unicode digit were accepted. The last has twenty digits and exceeds
  // even an unsigned 64-bit integer, whose largest value is about 1.8e19.
  const std::vector<Id> ids = {{"999", "999", 999},      {"abc", "abc", "abc"}, {"-1", "-1", -1},
                               {"1.0", "1.0", "1.0"},    {"\uFF11", "%EF%BC%91", "\uFF11"},
                               {"99999999999999999999", "99999999999999999999", "99999999999999999999"}};
  for (const Id& id : ids) {
  SCOPED_TRACE(id.form);
  const core::json archive_fields = {
      {"file_name", file}, {"database", "shop"}, {"server_id", 3}, {"repository_id", id.json}};
  struct Case {
    // The lambdas capture id, query and archive_fields by reference. That holds because the case
    // list is rebuilt for each id and run within the same loop pass.
    std::string name;
    std::function<httplib::Result()> send;
  };
  const std::string query = "?file=" + file + "&database=shop&server_id=3&repository_id=" + id.query;
  const std::vector<Case> cases = {
      {"restore", [&] {
         return root.post_form("/restore", {{"database", "shop"}, {"backup_file", file}, {"server_id", "3"},
                                            {"repository_id", id.form}}, kScripted);
       }},
      {"backup_server", [&] {
         // Unlike the restore cases, this would create new archives, so a fallback here would
         // write into a repository the caller didn't name.
         return root.post_form("/backup_server", {{"server_id", "3"}, {"databases", "shop"}, {"repository_id", id.form}},
                               kScripted);
       }},
      {"restore_all", [&] {
         return root.post_form("/restore_all", {{"restore_date", "2026-12-01"}, {"source_server_id", "3"},
                                                {"repository_id", id.form}}, kScripted);
       }},
      {"restore_selected", [&] {
         return root.post_form("/restore_selected", {{"restore_date", "2026-12-01"}, {"source_server_id", "3"},
                                                     {"databases", "shop"}, {"repository_id", id.form}}, kScripted);
       }},
      {"restore_to_target", [&] {
         return root.post_form("/restore_to_target",
                               {{"source_db", "shop"}, {"backup_file", file}, {"source_server_id", "3"},
                                {"target_server_id", "3"}, {"target_db_name", "shop_copy"}, {"repository_id", id.form}},
                               kScripted);
       }},
      {"dump_roles",
       [&] { return root.post_form("/dump_roles", {{"server_id", "3"}, {"repository_id", id.form}}, kScripted); }},
      {"list_role_dumps", [&] { return root.get("/api/list_role_dumps?repository_id=" + id.query, kScripted); }},
      {"delete", [&] {
         // The archive named here exists under both roots, so a fallback would really delete one;
         // the check on archives after the loop would show it.
         return root.post_form("/delete", {{"database", "shop"}, {"backup_file", file}, {"server_id", "3"},
                                                  {"repository_id", id.form}}, kScripted);
       }},
      {"download_ozk_file", [&] { return root.get("/download_ozk_file" + query); }},
      {"download_ozk_sql", [&] { return root.get("/download_ozk_sql" + query); }},
      {"ozk_sql_size", [&] { return root.post_json("/api/ozk_sql_size", archive_fields); }},
      {"prepare_ozk_sql", [&] { return root.post_json("/api/prepare_ozk_sql", archive_fields); }},
      {"extract_ozk", [&] { return root.post_json("/api/extract_ozk", archive_fields); }},
      {"upload_backup", [&] {
         // The id travels as a multipart part next to the file, a third way in besides form fields
         // and JSON bodies. The upload uses its own file name, shop_up.sql, so that a stray copy
         // can be looked for afterwards.
         httplib::MultipartFormDataItems items = {{"file", "SELECT 1;\n", "shop_up.sql", "application/sql"},
                                                  {"database", "shop", "", ""},
                                                  {"server_id", "3", "", ""},
                                                  {"repository_id", id.form, "", ""}};
         // The multipart post goes straight through the HTTP client, so the session cookie and the
         // handling of the result have to be added by hand.
         return root.finish(root.client.Post("/api/repository/upload_backup", root.with_cookie({}), items));
       }},
      {"available_dates", [&] { return root.get("/api/available_dates?server_id=3&repository_id=" + id.query); }},
      {"backup_files", [&] { return root.get("/api/backup_files?db=shop&server_id=3&repository_id=" + id.query); }},
      {"charts_refresh", [&] { return root.post_json("/api/charts/refresh_cache", {{"repository_id", id.json}}); }},
  };
  for (const auto& c : cases) {
    const auto r = c.send();
    // Stops the test if no response came at all, since the checks below dereference the result.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 404) << c.name << ": " << r->body;
    // With exceptions turned off, a body that isn't JSON gives a discarded value, which is not an
    // object. The comparison then sees an empty string and fails with the body printed, instead of
    // ending the test with a parse error.
    const core::json body = core::json::parse(r->body, nullptr, false);
    // The status alone would not do: an unknown route or a missing file can give 404 as well. The
    // text shows that the repository id was what got refused.
    EXPECT_EQ(body.is_object() ? body.value("error", "") : "", "No such repository") << c.name << ": " << r->body;
  }
  }
  // Checked once, after every id and route has been tried: no job in memory, none in the database,
  // and no running task.
  EXPECT_TRUE(jobs::jobs_snapshot().empty());
  EXPECT_EQ(job_rows(), 0);
  EXPECT_FALSE(jobs::task_status().flag("running"));
  for (const auto& a : archives) EXPECT_TRUE(fs::exists(a)) << a;
  // The upload must have landed neither in the active repository nor in the default folder.
  EXPECT_FALSE(fs::exists(local_root / "server_3_Old" / "shop" / "shop_up.sql"));
  EXPECT_FALSE(fs::exists(base / "backups" / "server_3_Old" / "shop" / "shop_up.sql"));
}

// The layer under the routes: a named repository that is gone is never
// replaced by the active repository or the default folder; only no id is.
TEST_F(RepositoryChoiceTest, TheRepositoryLayerNeverFallsBackForANamedRepository) {
  // The calls below run on the test's own thread and not inside a request, so the test opens the
  // repository scope itself and holds it to the end.
  repo::RepoThreadScope scope;
  EXPECT_THROW(repo::repo_begin(999), repo::UnknownRepositoryError);
  EXPECT_THROW(repo::repo_access_context("999"), repo::UnknownRepositoryError);
  EXPECT_THROW(repo::named_repository_root(999), repo::UnknownRepositoryError);
  EXPECT_THROW(pipelines::resolve_backup_file_path("shop", "shop_2026-12-01_10-00.ozk", 3, 999),
               repo::UnknownRepositoryError);
  // With repository 1 active, naming nothing and naming 1 lead to the same root. This shows that
  // the exceptions above come from the id and not from a broken setup.
  EXPECT_EQ(repo::repo_begin().stored_root, local_root.string());
  EXPECT_EQ(repo::repo_begin(1).stored_root, local_root.string());
  // An empty id, an empty string, the number 0 and the text "0" all count as naming no repository,
  // so the check lets them pass.
  for (const repo::RecordId& none : {repo::RecordId(), repo::RecordId(""), repo::RecordId(0), repo::RecordId("0")})
    EXPECT_NO_THROW(repo::require_named_repository(none)) << none.display();
  // A value that is no repository number names one that does not exist.
  for (const repo::RecordId& unknown : {repo::RecordId("x"), repo::RecordId("-1"), repo::RecordId(-1),
                                        repo::RecordId("1.0"), repo::RecordId("\uFF11")}) {
    // The check alone and the two functions that go on to use a repository must agree; otherwise
    // one path could refuse a value that another resolves.
    EXPECT_THROW(repo::require_named_repository(unknown), repo::UnknownRepositoryError) << unknown.display();
    EXPECT_THROW(repo::repo_access_context(unknown), repo::UnknownRepositoryError) << unknown.display();
    EXPECT_THROW(pipelines::resolve_backup_file_path("shop", "shop_2026-12-01_10-00.ozk", 3, unknown),
                 repo::UnknownRepositoryError)
        << unknown.display();
  }
}

// A request that names none goes to the active repository or, in an
// installation without repositories, the default folder: a stale active id
// or a repository row without a path is an error, never the default folder.
TEST_F(RepositoryChoiceTest, AStaleActiveRepositoryOrAnEmptyPathIsNoDefaultFolder) {
  repo::RepoThreadScope scope;
  // Repository 2 exists but has no path, which is a different fault from an id without a row.
  appdb::app_db_connect().exec("INSERT INTO repositories (id, name, path) VALUES (2, 'blank', '')");
  const std::string file = "shop_2026-12-01_10-00.ozk";
  struct Case {
    const char* active;
    repo::RecordId named;
  };
  // In the first two cases nothing is named and the active id is at fault: 77 has no row, 2 has a
  // blank path. In the last two the active repository is sound and the request names 2, as a
  // number and as text, so only the named row can cause the error.
  for (const Case& c : {Case{"77", {}}, Case{"2", {}}, Case{"1", 2}, Case{"1", "2"}}) {
    SCOPED_TRACE(std::string(c.active) + " / " + c.named.display());
    appdb::set_setting("app", "active_repository_id", c.active);
    EXPECT_THROW(repo::repo_access_context(c.named), core::RuntimeFailure);
    EXPECT_THROW(pipelines::resolve_backup_file_path("shop", file, 3, c.named), core::RuntimeFailure);
    // A listing has to throw too, because an empty list would look like a repository without
    // backups.
    EXPECT_THROW(pipelines::list_backups("shop", 3, c.named), core::RuntimeFailure);
  }
  Browser root = test_support::signed_in(port, "root", "Root#Pass1");
  // Set after the loop, which left the active id at 1, and after the sign-in.
  appdb::set_setting("app", "active_repository_id", "77");
  // No repository_id is sent, so the route has to resolve the active repository itself.
  const auto r = root.post_form("/restore", {{"database", "shop"}, {"backup_file", file}, {"server_id", "3"}}, kScripted);
  ASSERT_TRUE(r);
  // The answer is 500 and not 404: the caller named nothing wrong, it is the installation's own
  // setting that points nowhere.
  EXPECT_EQ(r->status, 500) << r->body;
  EXPECT_NE(r->body.find("The active repository 77 no longer exists"), std::string::npos) << r->body;
  EXPECT_TRUE(jobs::jobs_snapshot().empty());
  // Undoes the shared changes. A later test inserts its own repository 2, and the others expect 1
  // to be active; the next check confirms that repository 1 resolves again.
  appdb::app_db_connect().exec("DELETE FROM repositories WHERE id=2");
  appdb::set_setting("app", "active_repository_id", "1");
  EXPECT_EQ(repo::repo_access_context()->stored_root, local_root.string());
  for (const auto& a : archives) EXPECT_TRUE(fs::exists(a)) << a;
}

// The names hold a slash, a backslash or a ".." step, in either the file or the database field. No
// repository is named, so the active one applies and the refusal can only concern the name. None
// of these files was created, so 400 instead of 404 also shows that the name is judged before any
// file is looked up.
TEST_F(RepositoryChoiceTest, NamesThatAreNotOnePlainNameAreTheCallersError) {
  Browser root = test_support::signed_in(port, "root", "Root#Pass1");
  struct Case {
    std::string name;
    std::function<httplib::Result()> send;
  };
  const std::vector<Case> cases = {
      {"download a/b", [&] { return root.get("/download_ozk_file?file=a/b.ozk&database=shop"); }},
      {"download ..", [&] { return root.get("/download_ozk_sql?file=x.ozk&database=.."); }},
      {"size", [&] { return root.post_json("/api/ozk_sql_size", {{"file_name", "../x.ozk"}, {"database", "shop"}}); }},
      {"prepare",
       [&] { return root.post_json("/api/prepare_ozk_sql", {{"file_name", "x.ozk"}, {"database", "a/b"}}); }},
      {"extract",
       [&] { return root.post_json("/api/extract_ozk", {{"file_name", "..\\x.ozk"}, {"database", "shop"}}); }},
      {"restore", [&] {
         return root.post_form("/restore", {{"database", "shop"}, {"backup_file", "../shop.ozk"}}, kScripted);
       }},
      {"restore_to_target", [&] {
         return root.post_form("/restore_to_target", {{"source_db", "shop/.."}, {"backup_file", "x.ozk"}}, kScripted);
       }},
  };
  for (const auto& c : cases) {
    const auto r = c.send();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 400) << c.name << ": " << r->body;
    const core::json body = core::json::parse(r->body, nullptr, false);
    // Only the presence of an error field is required, as the wording may differ from route to
    // route.
    EXPECT_TRUE(body.is_object() && body.contains("error")) << c.name << ": " << r->body;
  }
  EXPECT_TRUE(jobs::jobs_snapshot().empty());
  EXPECT_EQ(job_rows(), 0);
}

// A user who is not an administrator sees names relative to the repository
// or folder they lie in; an administrator sees the host's paths.
TEST_F(RepositoryChoiceTest, OnlyAdministratorsSeeHostPaths) {
  Browser root = test_support::signed_in(port, "root", "Root#Pass1");
  Browser oper = test_support::signed_in(port, "oper", "Oper#Pass1");
  // This file is never created. The download fails for both users, and the failure message is what
  // carries the path.
  const std::string absolute = (local_root / "server_3_Old" / "shop" / "gone.ozk").string();
  const auto missing = [](Browser& b) {
    return b.get("/download_ozk_file?file=gone.ozk&database=shop&server_id=3&repository_id=1");
  };
  auto r = missing(root);
  EXPECT_EQ(r->status, 404);
  // The administrator's message only has to contain the full path, while the ordinary user's is
  // compared whole below, so that nothing of the host's path can remain around the relative name.
  EXPECT_NE(r->body.find(absolute), std::string::npos) << r->body;
  r = missing(oper);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "Plik nie istnieje: server_3_Old/shop/gone.ozk");

  // Job messages and the jobs' own texts.
  const std::string staged = (base / "tmp" / quorvane::config::kOwnStagingFolder / "restore" / "x.sql").string();
  // The texts are put straight into the task status, without running a job. They cover a path
  // inside a repository, a path in the staging folder, and "/dashboard", which starts with a slash
  // but lies in no known folder and must come through unchanged.
  jobs::task_status().update({{"message", "❌ Plik archiwum nie istnieje: " + absolute},
                              {"log", core::json::array({"staged in " + staged, "see /dashboard"})}});
  const core::json seen = body_of(oper.get("/status"));
  EXPECT_EQ(seen.at("message"), "❌ Plik archiwum nie istnieje: server_3_Old/shop/gone.ozk");
  // The staged path loses everything up to and including the staging folder, which leaves
  // restore/x.sql.
  EXPECT_EQ(seen.at("log"), core::json::array({"staged in restore/x.sql", "see /dashboard"}));
  // The same status read by the administrator still holds the full path, so the cut is made for
  // each reader and the stored message is not altered.
  EXPECT_EQ(body_of(root.get("/status")).at("message"), "❌ Plik archiwum nie istnieje: " + absolute);

  // A report's files.
  const fs::path csv = local_root / "_raporty" / "r.csv";
  // The file lies inside repository 1, so its relative form starts at _raporty.
  fs::create_directories(csv.parent_path());
  std::ofstream(csv) << "A\r\n";
  reports::ReportInsert row;
  row.operation_type = "backup";
  row.user_name = "oper";
  row.title = "Report";
  row.csv_path = csv.string();
  ASSERT_TRUE(reports::insert_operation_report(config::get("SERVER"), config::get("PGPASSWORD"), row));
  // Reads the first report in the list. An empty list gives an empty string, so a missing report
  // shows up as a failed comparison and not as an exception from at(0).
  const auto csv_of = [](Browser& b) {
    const core::json list = body_of(b.get("/api/reports")).at("reports");
    return list.empty() ? std::string() : list.at(0).value("csv_path", "");
  };
  EXPECT_EQ(csv_of(oper), "_raporty/r.csv");
  EXPECT_EQ(csv_of(root), csv.string());

  // Repositories go by their names (an unnamed one by its id) in the usage
  // list and the exports, and a path in the resolved form of a repository
  // reached through a link is cut like its stored form.
  const fs::path real = base / "real_repo";
  fs::create_directories(real / "server_3_Old" / "shop");
  // Repository 2 is stored under the link base/linked while its files really lie in
  // base/real_repo, so the same file has two absolute spellings.
  fs::create_directory_symlink(real, base / "linked");
  appdb::app_db_connect().exec("INSERT INTO repositories (id, name, path) VALUES (2, '', $1)",
                               {(base / "linked").string()});
  // Usage figures are cached, and without this the list could still be the one from before
  // repository 2 was added.
  repo::invalidate_repo_usage_cache();
  const core::json usage = body_of(oper.get("/api/repo_usage"));
  std::set<std::string> names;
  for (const auto& entry : usage) {
    names.insert(entry.value("name", ""));
    // For the ordinary user the path field repeats the name, so the entry keeps its shape without
    // giving a host path.
    EXPECT_EQ(entry.value("path", ""), entry.value("name", "")) << entry.dump();
  }
  // Comparing the whole set also catches a repository that is missing or one too many.
  EXPECT_EQ(names, (std::set<std::string>{"local", "Repo 2"}));
  EXPECT_NE(root.get("/api/repo_usage")->body.find(local_root.string()), std::string::npos);
  const std::string exported = oper.get("/export_backups/csv")->body;
  // Since base is the parent of repo_local, linked and real_repo alike, one search for it covers a
  // leak from any of them.
  EXPECT_EQ(exported.find(base.string()), std::string::npos) << exported;
  // Repository 2 holds only empty folders, so its row has a dash, the "no backups" text and a size
  // of 0 KB. Its missing name has become "Repo 2".
  EXPECT_NE(exported.find("Repo 2,-,(brak kopii),0 KB"), std::string::npos) << exported;
  EXPECT_NE(root.get("/export_backups/csv")->body.find((base / "linked").string()), std::string::npos);
  // The message uses the real_repo spelling, whereas the row stores the linked one. Comparing with
  // the stored path alone would find no match and leave the host path in place.
  jobs::task_status().update({{"message", "❌ " + (real / "server_3_Old" / "shop" / "a.ozk").string()}});
  EXPECT_EQ(body_of(oper.get("/status")).at("message"), "❌ server_3_Old/shop/a.ozk");
  // Removes the row and then the cached figures, so that neither carries repository 2 into another
  // test.
  appdb::app_db_connect().exec("DELETE FROM repositories WHERE id=2");
  repo::invalidate_repo_usage_cache();
}

}  // namespace
}  // namespace quorvane::web
