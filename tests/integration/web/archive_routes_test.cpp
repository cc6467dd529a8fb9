// Backup files in and out through the in-process server with real sign-ins:
// uploads into a local folder, Samba and s3rver; raw, SQL and prepared
// downloads; SQL sizes; deletions that must stay inside their repository.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "appdb/installation_key.hpp"
#include "appdb/key_store.hpp"
#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "archive/ozk_archive.hpp"
#include "config/expansion_limit.hpp"
#include "config/translations.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/fernet.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/history_log.hpp"
#include "jobs/job_recovery.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/jobs_schema.hpp"
#include "jobs/task_status.hpp"
#include "link_swap.hpp"
#include "placement_seam.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/decode_workers.hpp"
#include "pipelines/prepared_sql.hpp"
#include "pipelines/run_context.hpp"
#include "pipelines/uploads.hpp"
#include "reports/operation_reports.hpp"
#include "reports/report_schema.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "../../repo/s3_stand_in.hpp"
#include "../../update/stalling_server.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_folders.hpp"
#include "repo/unique_placement.hpp"
#include "repo/upload_leftovers.hpp"
#include "repo/smb_client.hpp"
#include "web/app.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/http.hpp"
#include "web/repository/archive_routes.hpp"
#include "web/repository/repo_usage_routes.hpp"
#include "web/route_table.hpp"
#include "web/session.hpp"
#include "web_test_server.hpp"
#include "integration/final_line_kill.hpp"
#include "integration/kill_child.hpp"

namespace quorvane::web::repository {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::env;

// Returns n raw random bytes, not readable text. Tests use them as upload bodies because two
// bodies then differ in content, and often in length too, so a byte for byte comparison tells
// which upload a stored file came from. The import accepts them under names such as .sql.gz or
// .ozk, since the cases that use them send no key.
std::string random_text(std::size_t n) { return core::random_bytes(n); }

// Builds one database, one base folder, one set of accounts and one in-process server for the
// whole suite and keeps them in static members. SetUp() resets just the in-memory state between
// tests, so rows, audit entries and files that a test leaves behind are still there for the next
// one. Tests cope by working in database folders of their own names, by removing their folders at
// the end or by deleting the rows they inserted.
class ArchiveRoutesTest : public ::testing::Test {
 protected:
  // Runs once before the first test. Without a PostgreSQL host in the environment it returns
  // before it makes anything, the server is not started, and both SetUp() and TearDownTestSuite()
  // recognise that state by server_.running(). The order matters: environment and settings come
  // first, then the database and its schemas, then accounts and repository rows, and the server
  // last, so that no request meets a half-built installation.
  static void SetUpTestSuite() {
    if (env("QUORV_TEST_PG_HOST").empty()) return;
    // Five random bytes become ten hex digits. They are part of the base folder's name, the
    // database's name, the folder on the share and the prefix in the bucket, so two runs that use
    // the same servers do not meet in one place.
    tag = core::hex_encode(core::random_bytes(5));
    base = fs::temp_directory_path() / ("qvarc" + tag);
    test_support::make_base_dir(base, {"logs", "backups", "tmp", "repo_local"});
    staging = base / "tmp";
    // Both variables name the tmp folder under the base, so whatever the code under test stages
    // lands where staged_entries() looks. The many checks that staging is empty depend on this:
    // with a temporary folder elsewhere they would pass without proving anything.
    setenv("QUORV_TEMP_DIR", staging.c_str(), 1);
    setenv("TMPDIR", staging.c_str(), 1);
    setenv("QUORV_SKIP_BACKGROUND", "1", 1);
    test_support::configure_for_test_pg(base, "postgres");
    config::set("BACKUP_DIR", (base / "backups").string());
    db_name = "qv_arc_" + tag;
    // Set before create_database_if_not_exists() so that the database that is created, filled with
    // the schema and finally dropped by TearDownTestSuite() is the one of this run. The name is
    // kept in db_name because the kill tests hand it to their child processes as well.
    config::set("DB_NAME", db_name);
    // The key is kept in a static member and not just installed, because the child processes of
    // the kill tests need the same one: they receive it as QV_KILL_KEY and could not read the
    // values this process encrypted into the database with another key.
    install_key = core::Fernet::generate_key();
    appdb::detail::set_installation_key_for_tests(install_key);
    appdb::create_database_if_not_exists();
    appdb::ensure_application_schema(true);
    reports::ensure_reports_schema();
    jobs::ensure_operation_jobs_schema();
    auto conn = appdb::app_db_connect();
    test_support::create_audit_log_table(conn);
    // Starts from an empty table, so the rights checked by the tests are those of the accounts
    // added below and of the few accounts that single tests add.
    conn.exec("DELETE FROM users");
    ensure_sessions_schema();
    // The accounts differ in the right under test. oper and oper2 hold the same right, so one can
    // be tried against the other's prepared file; keeper has the settings right without any right
    // on databases; tidier has both. Widening one of them would turn the refusals expected
    // elsewhere into successes.
    auth::add_user("root", "Root#Pass1", "admin");
    auth::add_user("oper", "Oper#Pass1", "user", nlohmann::ordered_json{{"can_backup_restore", true}});
    auth::add_user("oper2", "Oper#Pass2", "user", nlohmann::ordered_json{{"can_backup_restore", true}});
    auth::add_user("keeper", "Keep#Pass1", "user", nlohmann::ordered_json{{"can_settings", true}});
    auth::add_user("tidier", "Tidy#Pass1", "user",
                   nlohmann::ordered_json{{"can_settings", true}, {"can_backup_restore", true}});
    // An entry of allowed_databases is a server id and a database name joined by a colon, so this
    // account reaches the database "other" on server 3 and nothing else. onesrv below is narrowed
    // by server instead. The pair covers both ways in which a user can be limited.
    auth::add_user("narrow", "Narrow#Pass1", "user",
                   nlohmann::ordered_json{{"can_backup_restore", true},
                                          {"allowed_databases", nlohmann::ordered_json::array({"3:other"})}});
    auth::add_user("onesrv", "OneSrv#Pass1", "user",
                   nlohmann::ordered_json{{"can_backup_restore", true},
                                          {"allowed_servers", nlohmann::ordered_json::array({3})}});
    jobs::set_history_path(base / "logs" / "history.csv");
    jobs::ensure_history_file();
    archive_key = core::Fernet::generate_key();
    // The archive key goes into the settings row and into the runtime settings below. A test that
    // changes the key in force has to put back each place it touched, as use_key and KeyBack do
    // further down, or later archives would be made and read with the wrong key.
    appdb::set_setting("app", "backup_encryption_key", archive_key);
    appdb::detail::set_runtime_settings(
        {{"backup_dir", (base / "backups").string()}, {"backup_encryption_key", archive_key}});
    // Id 3 and the name Old give this server's folder in a repository its name, server_3_Old. The
    // tests build that path by hand, so a change of either value here has to be made in all those
    // paths too. The password is stored encrypted, like the repository passwords below.
    conn.exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (3,'Old','postgres',"
              "'127.0.0.1',5432,'postgres',$1)",
              {appdb::PgParam::bytes(appdb::encrypt_value("x"))});
    local_root = base / "repo_local";
    // Repository ids are fixed: 1 is the local folder, 2 the share and 3 the bucket. Requests,
    // case tables and stored_files() choose a storage by these numbers. Rows 2 and 3 exist just
    // when their services are configured, and the tests leave out the cases that need them
    // otherwise.
    conn.exec("INSERT INTO repositories (id, name, path, storage_type) VALUES (1, 'local', $1, 'filesystem')",
              {local_root.string()});
    // Two settings are needed for the share: the host, through which the code under test connects,
    // and a folder of this machine that shows the same share, through which the tests look at
    // stored files without that code. If either is missing, on_share stays empty, and that is the
    // sign by which tests skip their share cases.
    if (!env("QUORV_TEST_SMB_HOST").empty() && !env("QUORV_TEST_SMB_SHARE_DIR").empty()) {
      repo::set_smb_connector(repo::make_libsmbclient_connector(std::atoi(env("QUORV_TEST_SMB_PORT").c_str())));
      on_share = fs::path(env("QUORV_TEST_SMB_SHARE_DIR")) / ("qv-arc-" + tag);
      fs::create_directories(on_share);
      // The account that the share is opened with need not be the user who runs the tests and owns
      // this folder. Without the wide permissions it could not create the server's folder below
      // it.
      fs::permissions(on_share, fs::perms::all);
      conn.exec("INSERT INTO repositories (id, name, path, username, password, storage_type) VALUES "
                "(2, 'share', $1, $2, $3, 'filesystem')",
                {"//" + env("QUORV_TEST_SMB_HOST") + "/" + env("QUORV_TEST_SMB_SHARE") + "/qv-arc-" + tag,
                 env("QUORV_TEST_SMB_USER"), appdb::PgParam::bytes(appdb::encrypt_value(env("QUORV_TEST_SMB_PASSWORD")))});
    }
    // s3_config stays a JSON null when no endpoint is set, which is what the tests ask with
    // is_null(). The prefix holds the run's tag, so listings and object keys of this run stay
    // apart from whatever else the bucket holds.
    if (!env("QUORV_TEST_S3_ENDPOINT").empty()) {
      s3_config = {{"endpoint", env("QUORV_TEST_S3_ENDPOINT")},
                   {"bucket", env("QUORV_TEST_S3_BUCKET")},
                   {"prefix", "qv-arc-" + tag},
                   {"region", env("QUORV_TEST_S3_REGION")}};
      conn.exec("INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) VALUES "
                "(3, 'bucket', $1, $2, $3, 's3', $4)",
                {"s3://" + env("QUORV_TEST_S3_BUCKET") + "/qv-arc-" + tag, env("QUORV_TEST_S3_ACCESS_KEY"),
                 appdb::PgParam::bytes(appdb::encrypt_value(env("QUORV_TEST_S3_SECRET_KEY"))), s3_config.dump()});
    }
    conn.close();

    router = new Router();
    add_route_table(*router, 0, route_table().size());
    auth::register_routes(*router);
    register_routes(*router);
    require_sign_in_for_bodies(*router);
    register_archive_routes(*router);
    set_current_router(router);
    auth::install_nav_context();
    // Started after the last route is registered. The port it returns is what as(), curl_upload()
    // and answer_to_unsent_upload() connect to, so the requests cross a real socket although the
    // server runs in this process.
    port = server_.start(*router);
  }

  // Does nothing when the server was never started. Otherwise the server stops first, so that no
  // request can start another job, then the archive threads are joined, and the database is
  // dropped after that, because a job still running would need it. Errors while removing the
  // folders are ignored: a leftover file must not fail the suite.
  static void TearDownTestSuite() {
    if (!server_.running()) return;
    server_.stop();
    pipelines::join_archive_threads();
    pipelines::reset_upload_services();
    appdb::detail::reset_runtime_settings();
    repo::set_smb_connector(nullptr);
    test_support::drop_databases({db_name});
    unsetenv("QUORV_TEMP_DIR");
    unsetenv("TMPDIR");
    std::error_code ec;
    if (!on_share.empty()) fs::remove_all(on_share, ec);
    fs::remove_all(base, ec);
  }

  // Skips each test when the suite was not set up, instead of letting it fail on a missing server.
  // The registries are cleared so that a test which reads the newest job or counts the active ones
  // sees its own jobs and not those of the test before it.
  void SetUp() override {
    if (!server_.running()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    // The suite signs in many times within a short while and from one address. Clearing the
    // throttle keeps the sign-ins of earlier tests from counting against the ones of this test.
    auth::login_throttle().clear();
    jobs::detail::reset_registry();
    pipelines::reset_prepared_registries();
  }

  // Signs in through the server itself and returns the browser with its cookie, so every call
  // makes a session of its own. Tests that need two users at once keep two of these objects.
  static test_support::Browser as(const std::string& user, const std::string& password) {
    return test_support::signed_in(port, user, password);
  }

  // Posts the file and the form fields as one multipart request. The file part goes first and the
  // address has no query, so the mode is known to the server just from a field that follows the
  // file. Tests of the check made on the header alone therefore use answer_to_unsent_upload() or
  // write the query out themselves.
  static httplib::Result upload(test_support::Browser& b, const std::string& name, const std::string& content,
                                std::vector<std::pair<std::string, std::string>> fields) {
    httplib::MultipartFormDataItems items;
    items.push_back({"file", content, name, "application/octet-stream"});
    // An empty file name and an empty content type make the part an ordinary form field; the
    // fields keep the order in which the test lists them.
    for (auto& [k, v] : fields) items.push_back({k, v, "", ""});
    return b.finish(b.client.Post("/api/repository/upload_backup", b.with_cookie({}), items));
  }

  // Lists the names directly in the staging folder. For the work of an archive thread the answer
  // means something once pipelines::join_archive_threads() has returned; before that, a running
  // job may rightly still have its folder there.
  static std::vector<std::string> staged_entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(staging)) out.push_back(e.path().filename().string());
    return out;
  }

  // Returns the count as the text that the database driver gives, so callers compare it with "2"
  // and not with 2. count(*) yields a row and a value even when nothing matches, which is why the
  // value is read without a check. The count spans the whole suite, not just the current test.
  static std::string count_audit(const std::string& action, const std::string& user) {
    auto conn = appdb::app_db_connect();
    return *conn.exec("SELECT count(*) FROM audit_log WHERE action_type = $1 AND user_name = $2", {action, user}).at(0, 0);
  }

  // Shared by all tests of the suite and written during set-up. An empty on_share means that there
  // is no share to test with.
  static inline fs::path base, staging, local_root, on_share;
  static inline std::string tag, db_name, archive_key, install_key;
  static inline core::json s3_config;
  static inline Router* router = nullptr;
  static inline test_support::TestServer server_;
  static inline int port = 0;
};

// Uploads three different bodies under one name to each repository and expects three files, each
// with its own body. The first keeps the name and the later ones get a suffix, so an import that
// replaced a file would show at once as a wrong body under the first name.
TEST_F(ArchiveRoutesTest, ImportsNeverReplaceAFileInAnyRepository) {
  struct Case {
    const char* repository;
    bool available;
    bool without_links;  // a folder that takes neither a hard link nor a no-replace rename
  };
  // The local folder comes twice, the second time with the placement calls replaced, so that the
  // way of placing a file without links is held to the same result. The share and the bucket count
  // as available by the signs that the set-up left.
  const Case cases[] = {{"1", true, false},
                        {"1", true, true},
                        {"2", !on_share.empty(), false},
                        {"3", !s3_config.is_null(), false}};
  const std::string name = "shop_2024-01-01_00-00-00.sql.gz";
  auto oper = as("oper", "Oper#Pass1");
  for (const auto& c : cases) {
    if (!c.available) continue;
    std::optional<core::PlacementCallsOverride> seam;
    if (c.without_links) {
      // The first local case has already stored these three names here. Without the removal the
      // numbering would go on from them and the first upload of this case would not get the plain
      // name.
      fs::remove_all(local_root / "server_3_Old" / "shop");
      // Held in an optional that belongs to one round of the loop: cases without the flag leave it
      // empty, and the replaced calls end with the round, before the share and the bucket are
      // tried.
      seam.emplace(quorvane::test_support::folder_without_links(false));
    }
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; ++i) {
      // The lengths differ as well, 200,000, 200,001 and 200,002 bytes, so a mixed-up file is
      // noticed even by its size.
      bodies.push_back(random_text(200'000 + i));
      // The mode is sent with blanks around it and a capital letter, and the answer names it
      // "import": the route trims the value and ignores its case.
      auto r = upload(oper, name, bodies.back(), {{"mode", " Import "}, {"server_id", "3"}, {"repository_id", c.repository}, {"database", "shop"}});
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << r->body;
      EXPECT_EQ(test_support::body_of(r).at("mode"), "import");
      // The answer comes when the job has been accepted, not when the file is stored. Joining the
      // archive threads waits for the placement; the status, the stored file and the staging
      // folder can be judged after that.
      pipelines::join_archive_threads();
      // rfind with the start position 0 can match nowhere but at the beginning, so a result of 0
      // means "starts with". The tests use this form for every comparison of a message's head.
      EXPECT_EQ(jobs::task_status().get_string("message").rfind("✅", 0), 0u) << jobs::task_status().get_string("message");
    }
    // The suffix goes before the last extension: shop_2024-01-01_00-00-00.sql.gz is split at .gz
    // and becomes ...sql_imported.gz, then ...sql_imported_2.gz. The list is in upload order, so
    // names[i] has to hold bodies[i].
    const std::vector<std::string> names = {name, "shop_2024-01-01_00-00-00.sql_imported.gz",
                                            "shop_2024-01-01_00-00-00.sql_imported_2.gz"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string stored;
      if (std::string(c.repository) == "1") {
        stored = core::read_file(local_root / "server_3_Old" / "shop" / names[i]);
      } else if (std::string(c.repository) == "2") {
        stored = core::read_file(on_share / "server_3_Old" / "shop" / names[i]);
      } else {
        // The object is fetched back through the repository code into a file under the base
        // folder, since a bucket has no path that the test could read directly.
        const auto cfg = *repo::parse_s3_config(s3_config);
        const fs::path got = base / ("s3_" + names[i]);
        repo::download_file(cfg, env("QUORV_TEST_S3_ACCESS_KEY"), env("QUORV_TEST_S3_SECRET_KEY"),
                            repo::object_key(cfg, "server_3_Old", "shop", names[i]), got.string());
        stored = core::read_file(got);
      }
      EXPECT_EQ(stored, bodies[i]) << c.repository << " " << names[i];
    }
    if (std::string(c.repository) == "1") {
      std::vector<std::string> kept;
      for (const auto& e : fs::directory_iterator(local_root / "server_3_Old" / "shop"))
        kept.push_back(e.path().filename().string());
      // A folder is listed in no particular order. Sorting gives the order of names above, because
      // the dot sorts before the underscore: .sql.gz before .sql_imported.gz, and that before
      // .sql_imported_2.gz. A new expected name has to be put into the list with this in mind.
      std::sort(kept.begin(), kept.end());
      EXPECT_EQ(kept, names);  // no private copy left beside them
    }
    EXPECT_TRUE(staged_entries().empty()) << c.repository << " " << core::join(staged_entries(), ",");
  }
}

// An import into a local folder that leads out of the repository through a
// link (the server's folder or the database's) fails, told, before
// anything is written; the folder outside stays empty.
TEST_F(ArchiveRoutesTest, AnImportIntoAFolderLeadingOutOfTheRepositoryIsRefused) {
  const fs::path outside = base / "outside";
  struct Case {
    std::string what;
    fs::path link, target;
  };
  const Case cases[] = {{"server folder", local_root / "server_3_Old", outside / "server"},
                        {"database folder", local_root / "server_3_Old" / "linked", outside / "db"}};
  auto oper = as("oper", "Oper#Pass1");
  // Earlier tests may have left a real folder for server 3, and a link cannot be made where a
  // folder stands. It is moved out of the repository for the time of the test and moved back at
  // the end, so its content survives.
  const bool kept = fs::exists(local_root / "server_3_Old");
  if (kept) fs::rename(local_root / "server_3_Old", base / "server_3_Old.kept");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all() removes a link itself and does not go through it, so the target of the case
    // before is left alone. In the second case this clears the link that stood for the server's
    // folder, and a real folder can take its place.
    fs::remove_all(local_root / "server_3_Old");
    fs::create_directories(c.target);
    // For the first case the parent is the repository itself, for the second the server's folder,
    // now a real one. So exactly one part of the path is a link in each case.
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(c.target, c.link);
    auto r = upload(oper, "linked_2024-01-01_00-00-00.sql.gz", random_text(1000),
                    {{"mode", "import"}, {"server_id", "3"}, {"repository_id", "1"}, {"database", "linked"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    pipelines::join_archive_threads();
    const std::string message = jobs::task_status().get_string("message");
    EXPECT_EQ(message.rfind("❌", 0), 0u) << message;
    EXPECT_NE(message.find("leads out of the repository through a link"), std::string::npos) << message;
    // The message alone would not prove the refusal. The target is also checked to hold nothing,
    // neither the file nor a folder made for the database on the way.
    EXPECT_TRUE(fs::is_empty(c.target));
    EXPECT_TRUE(staged_entries().empty()) << core::join(staged_entries(), ",");
  }
  fs::remove_all(local_root / "server_3_Old");
  if (kept) fs::rename(base / "server_3_Old.kept", local_root / "server_3_Old");
}

// The database folder exchanged for a link to a folder outside the
// repository over and over while files are imported into it: each import
// either lands in the folder itself, told done, or fails, told; nothing, a
// private ".part" file neither, ever reaches the folder outside.
TEST_F(ArchiveRoutesTest, AFolderSwappedForALinkDuringImportsTakesNothingOutside) {
  const fs::path outside = base / "outside_swapped";
  const fs::path folder = local_root / "server_3_Old" / "swapped";
  fs::create_directories(outside);
  fs::create_directories(folder);
  auto oper = as("oper", "Oper#Pass1");
  const std::string name = "swapped_2024-01-01_00-00-00.sql.gz";
  int imported = 0, refused = 0;
  {
    quorvane::test_support::FolderLinkSwap swap(folder, outside);
    // Runs at least 60 rounds and then goes on until both outcomes have been seen, but no further
    // than 150. With 60 rounds done, 58 imported and 2 refused, it stops; with no refusal yet it
    // tries up to 90 more. Which outcome a round has depends on the moment at which the exchange
    // happens.
    for (int i = 0; i < 150 && (i < 60 || imported == 0 || refused == 0); ++i) {
      auto r = upload(oper, name, random_text(20'000 + i),
                      {{"mode", "import"}, {"server_id", "3"}, {"repository_id", "1"}, {"database", "swapped"}});
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << r->body;
      pipelines::join_archive_threads();
      const std::string message = jobs::task_status().get_string("message");
      // Two endings are accepted. One that is not a success must be told as a failure and must
      // give the link as its reason; another error, such as a missing folder seen in the middle of
      // an exchange, fails the test.
      if (message.rfind("✅", 0) == 0) {
        ++imported;
        continue;
      }
      ++refused;
      EXPECT_EQ(message.rfind("❌", 0), 0u) << message;
      EXPECT_NE(message.find("leads out of the repository through a link"), std::string::npos) << message;
    }
    // Stopped before the folders are examined, so that nothing moves while they are listed, and
    // explicitly rather than by leaving the block, so that failure() can still be asked of the
    // object.
    swap.stop();
    EXPECT_EQ(swap.failure(), 0);
  }
  std::vector<std::string> outside_entries;
  for (const auto& e : fs::recursive_directory_iterator(outside)) outside_entries.push_back(e.path().string());
  // The full list is compared with an empty one instead of checking a count, so a failure prints
  // the paths that got outside.
  EXPECT_EQ(outside_entries, std::vector<std::string>{});
  // Every import told done is in the folder, and nothing else is.
  std::size_t kept = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    // A name that starts with a dot would be a private file of an import that was left behind
    // beside the finished ones.
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
    ++kept;
  }
  // All uploads used one name, and imports do not replace files, so each success adds exactly one
  // more file. Fewer files than successes would mean that a file told done was lost; more would
  // mean that a refused import had stored something.
  EXPECT_EQ(kept, static_cast<std::size_t>(imported));
  // One success is required, since a run of refusals alone would satisfy the checks above without
  // testing a placement. Refusals are not required: whether one happens is a matter of timing.
  EXPECT_GT(imported, 0);
  EXPECT_TRUE(staged_entries().empty()) << core::join(staged_entries(), ",");
  fs::remove_all(folder);
}

// Every file of one database folder of server 3 "Old" in repository
// `repository` (1 local, 2 the share, 3 the bucket): name -> content.
std::map<std::string, std::string> stored_files(const std::string& repository, const std::string& db,
                                                const fs::path& local_root, const fs::path& on_share,
                                                const core::json& s3_config, const fs::path& scratch) {
  std::map<std::string, std::string> out;
  if (repository == "3") {
    const auto cfg = *repo::parse_s3_config(s3_config);
    const std::string ak = env("QUORV_TEST_S3_ACCESS_KEY"), sk = env("QUORV_TEST_S3_SECRET_KEY");
    // Goes by the listing under the database's key prefix, so an object with an unexpected name is
    // returned too. Each object passes through a scratch file that is removed again, which keeps
    // the scratch folder as it was.
    for (const auto& o : repo::list_keys(cfg, ak, sk, repo::object_key(cfg, "server_3_Old", db))) {
      const fs::path got = scratch / ("s3_" + o.name);
      repo::download_file(cfg, ak, sk, o.key, got.string());
      out[o.name] = core::read_file(got);
      fs::remove(got);
    }
    return out;
  }
  const fs::path dir = (repository == "1" ? local_root : on_share) / "server_3_Old" / db;
  // The folder must exist, because the iterator throws for a missing one. Callers reach this after
  // at least one file should have been stored.
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = core::read_file(e.path());
  return out;
}

// Two imports of one name started together, and an import racing a backup
// of that name, in a local folder, on a share and in a bucket: one run is
// held between choosing its name and placing its file while the other
// places its own. Both archives stay, each with its own content, and
// nothing else is left in the folder.
TEST_F(ArchiveRoutesTest, ImportsRacingForOneNameKeepBothArchives) {
  struct Case {
    const char* repository;
    bool available;
    bool against_backup;
  };
  const Case cases[] = {{"1", true, false},
                        {"1", true, true},
                        {"2", !on_share.empty(), false},
                        {"2", !on_share.empty(), true},
                        {"3", !s3_config.is_null(), false},
                        {"3", !s3_config.is_null(), true}};
  const std::string name = "shop_2024-05-05_05-05-05.ozk";
  int round = 0;
  for (const auto& c : cases) {
    if (!c.available) continue;
    SCOPED_TRACE(std::string(c.repository) + (c.against_backup ? " against a backup" : " two imports"));
    // Each case that runs gets a database of its own, race1, race2 and so on, so the later check
    // for exactly two files counts what this case stored and nothing from the case before.
    const std::string db = "race" + std::to_string(++round);
    std::mutex m;
    std::condition_variable cv;
    bool first_held = false, released = false;
    // Called by an import that is about to place its file. The first caller marks itself as held
    // and waits until the test releases it, for 60 seconds at most; a later caller returns at
    // once. Waiting gives up the mutex, which is what lets the second import enter, see first_held
    // and go on.
    pipelines::upload_services().before_placement = [&](const std::string&, const std::string&) {
      std::unique_lock lock(m);
      if (first_held) return;  // the later run goes on
      first_held = true;
      cv.notify_all();
      cv.wait_for(lock, 60s, [&] { return released; });
    };
    // Builds by hand the job that the upload route would have started: a staged file in a folder
    // of its own, the database, the server and the repository, and the job acquired. Running jobs
    // directly lets the test decide which of the two gets to its placement first.
    const auto import_job = [&](const std::string& body, int n) {
      const fs::path dir = staging / ("race_" + db + "_" + std::to_string(n));
      fs::create_directories(dir);
      core::write_file_atomic(dir / name, body);
      pipelines::UploadImportJob job;
      job.job_id = "upload-race-" + db + "-" + std::to_string(n);
      job.temp_path = (dir / name).string();
      job.temp_dir = dir.string();
      job.original_name = name;
      job.database = db;
      job.sid = 3;
      job.rid = std::stoll(c.repository);
      // Both imports of a round are acquired with the same second argument while the first has not
      // ended, and both must succeed. Nothing at this level keeps the two apart, so the placement
      // has to.
      EXPECT_TRUE(jobs::acquire_job(job.job_id, "upload:" + db));
      return job;
    };
    // Different lengths on top of random content, so neither archive can pass for the other when
    // the folder is read back.
    const std::string first_body = random_text(150'000), second_body = random_text(160'000);
    // The job is made while the thread's function is being built, thus still on this thread. The
    // staged file is written and the job acquired before the import starts, and no expectation
    // runs on the other thread for it.
    std::thread first([job = import_job(first_body, 1)] { pipelines::run_upload_import_job(job); });
    {
      std::unique_lock lock(m);
      // The second run may start only after the first is known to be held. Otherwise the second
      // could be the first to enter the hook, and this thread would wait there for a release that
      // it has to give itself.
      ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return first_held; }));
    }
    if (!c.against_backup) {
      // Runs to its end on this thread while the first import is still held. When the first goes
      // on, the name it had chosen is already taken, which is the situation under test.
      pipelines::run_upload_import_job(import_job(second_body, 2));
    } else {
      // A backup places its archive as the backup run does, by the same name.
      const fs::path archive = base / ("backup_" + db + ".ozk");
      core::write_file_atomic(archive, second_body);
      // The placement functions receive a function from a number to a name instead of one fixed
      // name, so that they can ask for another one when a name is taken. It is built from the same
      // name as the import, which makes the two collide.
      const auto name_for = [&name](int n) { return pipelines::numbered_name(name, n); };
      if (std::string(c.repository) == "3") {
        const auto cfg = repo::parse_s3_config(s3_config);
        repo::upload_s3_unique(cfg, env("QUORV_TEST_S3_ACCESS_KEY"), env("QUORV_TEST_S3_SECRET_KEY"), archive.string(),
                               second_body.size(), name_for,
                               [&](const std::string& n) { return repo::s3_backup_key(3, db, n, 3); });
      } else if (std::string(c.repository) == "2") {
        const std::string dir = repo::r_join(std::string(repo::named_repository_root(2).value_or("")), "server_3_Old", db);
        // The database folder is made here because no import has placed anything in it yet; the
        // held one stopped before its placement. The local branch below does the same with
        // create_directories().
        repo::r_makedirs(dir, true, env("QUORV_TEST_SMB_USER"), env("QUORV_TEST_SMB_PASSWORD"));
        repo::r_upload_unique(archive.string(), dir, name_for, "backup-race", second_body.size(), 1000,
                              env("QUORV_TEST_SMB_USER"), env("QUORV_TEST_SMB_PASSWORD"));
      } else {
        const fs::path dir = local_root / "server_3_Old" / db;
        fs::create_directories(dir);
        // The copy mode leaves the source where it is, so the archive is removed by hand below for
        // all three kinds of storage alike.
        repo::place_local_unique(archive, dir.string(), name_for, repo::SourceUse::copy);
      }
      fs::remove(archive);
    }
    {
      std::lock_guard lock(m);
      // Changed under the mutex. The waiting import checks the flag under the same mutex, so it
      // either sees the new value or is already waiting when the notification comes, and no
      // wake-up is lost.
      released = true;
    }
    cv.notify_all();
    first.join();
    // The hook refers to variables of this round of the loop. It is taken away after the join,
    // when no import can be inside it, and before those variables end; the next import would
    // otherwise call into variables that are gone.
    pipelines::upload_services().before_placement = nullptr;
    const auto files = stored_files(c.repository, db, local_root, on_share, s3_config, base);
    // The function behind the message is built and called in place. A failing assertion evaluates
    // it; a passing one does not.
    ASSERT_EQ(files.size(), 2u) << [&] {
      std::string names;
      for (const auto& [n, _] : files) names += n + " ";
      return names;
    }();
    std::vector<std::string> contents;
    for (const auto& [n, content] : files) {
      EXPECT_EQ(n.rfind("shop_2024-05-05_05-05-05", 0), 0u) << n;
      contents.push_back(content);
    }
    // The map is ordered by name, and which run got the plain name differs between the cases. Both
    // orders are right as long as the two contents are there once each.
    EXPECT_TRUE((contents == std::vector<std::string>{first_body, second_body}) ||
                (contents == std::vector<std::string>{second_body, first_body}));
  }
}

// The child half of the killed-import tests: an import into the share that
// is held once its private file is named on the job's staging list, or,
// watched for its final line (final_line_watch_env), an import as job
// QV_KILL_JOB into the local folder, until the parent kills the process.
TEST(UploadImportKillChild, ImportUntilKilled) {
  const std::string marker = env("QV_KILL_MARKER");
  // In an ordinary run neither variable is set and the test skips itself. The parent tests start
  // this same program again for this one test and set the variables, so the import runs in a
  // process that can be killed without ending the suite.
  if (marker.empty() && env("QV_KILL_FINAL_NOTE").empty())
    GTEST_SKIP() << "helper of AnSmbImportKilledMidwayLeavesNoPartAfterRestart";
  quorvane::test_support::use_parents_application_database();
  // Needed before the import reads the repository row: the share's password was encrypted by the
  // parent under this key. The connector on the next line is made again for the same reason, as
  // nothing set up in the parent's memory exists in this process.
  appdb::detail::set_installation_key_for_tests(env("QV_KILL_KEY"));
  repo::set_smb_connector(repo::make_libsmbclient_connector(std::atoi(env("QUORV_TEST_SMB_PORT").c_str())));
  const fs::path dir = fs::path(env("QV_KILL_TMP")) / "import";
  fs::create_directories(dir);
  const std::string name = "shop_2024-06-06_06-06-06.ozk";
  core::write_file_atomic(dir / name, random_text(300'000));
  pipelines::UploadImportJob job;
  job.job_id = "upload-import-killed";
  job.temp_path = (dir / name).string();
  job.temp_dir = dir.string();
  job.original_name = name;
  job.database = "killed";
  job.sid = 3;
  job.rid = 2;
  // Decides between the two uses of the child. Unwatched, it imports into the share under a fixed
  // job id and stops before the placement; watched, the values below replace the job id, the
  // database and the repository, and the import runs to its end.
  const bool watched = quorvane::test_support::watch_for_final_line_as_asked();
  if (watched) {
    // The parent looks for the final line as get_text("en", ...) gives it. With another language
    // the line would never match and the parent would wait in vain.
    jobs::task_status().set("lang", "en");
    jobs::set_history_path(fs::path(env("QV_KILL_TMP")) / "history.csv");
    jobs::ensure_history_file();
    // The parent names the job because it runs the child twice and has to find each run's row
    // afterwards.
    job.job_id = env("QV_KILL_JOB");
    job.database = "finished";
    job.rid = 1;
  }
  ASSERT_TRUE(jobs::acquire_job(job.job_id, "upload:" + job.database));
  if (!watched) {
    // Tells the parent which private file the import is about to write and then never returns, so
    // the import stays at this point until the kill. The marker is written atomically: the parent
    // polls for it and must not read half a name.
    pipelines::upload_services().before_placement = [&marker](const std::string&, const std::string& private_path) {
      core::write_file_atomic(marker, private_path);
      for (;;) std::this_thread::sleep_for(1s);
    };
  }
  pipelines::run_upload_import_job(job);
  // Keeps the process alive after a finished import, longer than the 120 seconds for which the
  // parent waits, so that the kill hits a living process and not one that has already ended by
  // itself.
  if (watched) std::this_thread::sleep_for(300s);
}

// An import killed right after its final line showed in its record is
// closed as done, its file whole in the repository.
TEST_F(ArchiveRoutesTest, AnImportKilledAfterItsFinalLineIsClosedAsDone) {
  // The translated message with an empty file name is the fixed part in front of the name, "✅
  // Backup imported successfully: ". It serves twice: the child watches for a line with this
  // start, and whatever follows it in the line found is the name under which the file was stored.
  const std::string line_start = "✅ " + config::get_text("en", "Backup imported successfully: {file}", {{"file", ""}});
  const fs::path folder = local_root / "server_3_Old" / "finished";
  int n = 0;
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "killed at once" : "killed as seen");
    const std::string job = "upload-import-final-" + std::to_string(n);
    const fs::path note = base / ("final_note_" + std::to_string(n));
    // The number is raised at its last use, so job id, note and temporary folder of one round
    // share it: 0 in the first round and 1 in the second. The second run thus cannot be satisfied
    // by the note of the first.
    const fs::path kill_tmp = base / ("final_tmp_" + std::to_string(n++));
    fs::create_directories(kill_tmp);
    auto extra = quorvane::test_support::final_line_watch_env(note, line_start, at_once);
    extra.insert(extra.end(), {{"QV_KILL_JOB", job},
                               {"QV_KILL_DB", db_name},
                               {"QV_KILL_TMP", kill_tmp.string()},
                               {"QV_KILL_KEY", install_key}});
    const pid_t child = quorvane::test_support::spawn_child_test("UploadImportKillChild.ImportUntilKilled", extra);
    ASSERT_GT(child, 0);
    const auto noted = quorvane::test_support::kill_after_final_line(child, note, std::chrono::seconds(120));
    ASSERT_EQ(noted.job, job) << "the final line never showed";
    // A child killed once its row was closed leaves none to close.
    jobs::finalize_stale_running_operation_jobs();
    quorvane::test_support::expect_closed_as_told(job, noted.line, "ok");
    // From "✅ Backup imported successfully: shop_2024-06-06_06-06-06.ozk" this leaves the file's
    // name. Taking the name from the line, instead of assuming it, checks that what the user was
    // told is what is in the folder.
    const std::string file = noted.line.substr(line_start.size());
    ASSERT_TRUE(fs::exists(folder / file)) << file;
    EXPECT_EQ(fs::file_size(folder / file), 300'000u);
    fs::remove(folder / file);
  }
}

// A console killed while it uploads an import to a share leaves the
// import's private file named on the job's row; the start that follows
// removes it (and its transfer file): no ".part" is left in the folder.
TEST_F(ArchiveRoutesTest, AnSmbImportKilledMidwayLeavesNoPartAfterRestart) {
  if (on_share.empty()) GTEST_SKIP() << "QUORV_TEST_SMB_* not set";
  const fs::path marker = base / "kill_marker";
  const fs::path kill_tmp = base / "kill_tmp";
  fs::create_directories(kill_tmp);
  const pid_t child = quorvane::test_support::spawn_child_test(
      "UploadImportKillChild.ImportUntilKilled",
      {{"QV_KILL_MARKER", marker.string()}, {"QV_KILL_DB", db_name}, {"QV_KILL_TMP", kill_tmp.string()},
       {"QV_KILL_KEY", install_key}});
  ASSERT_GT(child, 0);
  // Ends and collects the child when an assertion leaves the test early; without it the held
  // import would go on sleeping after the test. On the normal path the test kills and collects the
  // child itself and then sets pid to 0, which turns this destructor into nothing.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;  // reaped already: never a signal to a group or to every process
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reap{child};
  std::string stored;
  // At most 1200 rounds of 50 ms, thus 60 seconds, and an end as soon as the marker has content. A
  // file that exists but reads as empty counts as not there yet.
  for (int i = 0; i < 1200 && stored.empty(); ++i) {
    std::error_code ec;
    if (fs::exists(marker, ec)) stored = core::read_file(marker);
    if (stored.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(stored.empty()) << "the import never reached its placement";
  // Cuts the path after its last separator, whichever kind it is, as paths on a share are written
  // with backslashes. Without a separator find_last_of() gives npos, npos + 1 is 0, and the whole
  // text is the name.
  const std::string private_name = stored.substr(stored.find_last_of("\\/") + 1);
  // The name must be recognisable as belonging to this job, so that a file can be told from
  // another job's private file in the same folder.
  EXPECT_TRUE(repo::is_job_private_upload_name(private_name, "upload-import-killed")) << private_name;
  // What the cut transfer had written by then.
  const fs::path folder = on_share / "server_3_Old" / "killed";
  fs::create_directories(folder);
  // The child is held before its transfer begins, so the test itself writes what a cut transfer
  // would have left: the private file and the transfer file beside it, whose name is the private
  // name with .part added.
  core::write_file_atomic(folder / private_name, std::string(4096, 'p'));
  core::write_file_atomic(folder / (private_name + ".part"), std::string(2048, 'p'));
  ::kill(child, SIGKILL);
  int status = 0;
  // Collected before the database is examined, so the child is certain to be gone and cannot
  // change its row any more. WIFSIGNALED below confirms that the kill ended it; an import that had
  // run through would have exited by itself.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  reap.pid = 0;
  EXPECT_TRUE(WIFSIGNALED(status));
  {
    auto conn = appdb::app_db_connect();
    const auto row = conn.exec("SELECT staging_json FROM operation_jobs WHERE id = 'upload-import-killed'");
    ASSERT_EQ(row.rows(), 1u);
    // The name has to be in the row already, although the import never got to say that it failed.
    // The recovery runs without the killed process and has this list to go by.
    EXPECT_NE(row.at(0, 0).value_or("").find(private_name), std::string::npos);
  }
  // The start after the kill.
  EXPECT_GE(jobs::finalize_stale_running_operation_jobs(), 1);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << core::join(left, ",");
}

// curl -F of a file through the streamed upload: (status, body).
std::pair<int, std::string> curl_upload(int port, const std::string& cookie, const fs::path& file,
                                        const std::vector<std::string>& fields) {
  // curl prints the body and then, through -w, a newline and the status code, so one captured text
  // carries both. An answer {"mode":"import"} with status 200 arrives as that text, a newline and
  // 200.
  std::vector<std::string> argv = {"curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-H", "Cookie: " + cookie,
                                   "-F", "file=@" + file.string()};
  for (const auto& f : fields) {
    argv.push_back("-F");
    argv.push_back(f);
  }
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/api/repository/upload_backup");
  const core::RunResult r = core::run_capture(argv, {}, std::chrono::seconds(300));
  // Looks for the last newline, since the body may contain newlines of its own: what follows it is
  // the status and what precedes it is the body. Output without a newline yields status 0 together
  // with curl's error text, so a failed start shows its reason in the test's message.
  const std::size_t nl = r.out.rfind('\n');
  if (nl == std::string::npos) return {0, r.out + r.err};
  return {std::atoi(r.out.c_str() + nl + 1), r.out.substr(0, nl)};
}

// Sends some 300 MiB through curl, which reads the file as it sends it, whereas upload() would
// hold the whole body in this process. The file arrives through the streamed path and has to be
// stored unchanged; the refusals that follow reuse the same large file.
TEST_F(ArchiveRoutesTest, LargeUploadStreamsToDiskAndIsStoredByteForByte) {
  const fs::path big = base / "shop_2024-01-01_00-00-00.sql.gz";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string block = core::random_bytes(1 << 20);
    for (int i = 0; i < 300; ++i) {
      // The same random block is written 300 times, and the counter before each copy makes the
      // pieces differ. A piece lost, doubled or moved on the way changes the checksum. The file
      // has 300 times 1,048,580 bytes, 314,574,000 in all.
      out.write(reinterpret_cast<const char*>(&i), sizeof i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  auto oper = as("oper", "Oper#Pass1");
  auto [status, body] = curl_upload(port, oper.cookie, big,
                                    {"mode=import", "server_id=3", "repository_id=1", "database=stream"});
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(core::json::parse(body).at("mode"), "import");
  pipelines::join_archive_threads();
  const fs::path stored = local_root / "server_3_Old" / "stream" / big.filename();
  ASSERT_TRUE(fs::exists(stored));
  // The length is compared before the checksum because a truncated file is then reported as such
  // and not merely as different.
  EXPECT_EQ(fs::file_size(stored), fs::file_size(big));
  EXPECT_EQ(core::sha256(core::read_file(stored)), core::sha256(core::read_file(big)));
  EXPECT_TRUE(staged_entries().empty()) << core::join(staged_entries(), ",");

  // Refusals on the header: no sign-in, no section right; the body is never
  // staged.
  auto keeper = as("keeper", "Keep#Pass1");
  // The account has the settings right but not the one for backups, hence 403; the request after
  // it has a cookie that belongs to no session, hence 401.
  std::tie(status, body) = curl_upload(port, keeper.cookie, big, {"database=stream"});
  EXPECT_EQ(status, 403) << body;
  std::tie(status, body) = curl_upload(port, "session=forged", big, {"database=stream"});
  EXPECT_EQ(status, 401) << body;
  // A refusal of the view after the body arrived removes the staged folder.
  std::tie(status, body) = curl_upload(port, oper.cookie, big, {"mode=extract_sql", "database=stream"});
  EXPECT_EQ(status, 400) << body;
  EXPECT_TRUE(staged_entries().empty()) << core::join(staged_entries(), ",");
  fs::remove(big);
}

// The header block of an upload of `length` bytes sent alone on a raw
// connection; what the server answers before any body byte.
std::string answer_to_unsent_upload(int port, const std::string& cookie, const std::string& query,
                                    std::size_t length) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Without a connection the answer is an empty text, which fails the callers' comparison with the
  // start of a status line.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  // Announces a body of the given length and asks with Expect: 100-continue whether to send it. No
  // body byte ever follows, so whatever comes back was decided from the request line, the cookie
  // and the query alone.
  const std::string head = "POST /api/repository/upload_backup" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                           cookie + "\r\nContent-Type: multipart/form-data; boundary=xyz\r\nContent-Length: " +
                           std::to_string(length) + "\r\nExpect: 100-continue\r\n\r\n";
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  // Reads until the server closes the connection or the read fails, which collects a refusal with
  // its whole body. The other end of the loop is an interim 100 answer, after which the server
  // would wait for bytes that do not come.
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    // "100 Continue" would mean the server waits for the body: stop there.
    if (got.rfind("HTTP/1.1 100", 0) == 0 && got.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  return got;
}

// Users limited to one database or one server are refused in three ways: on the header alone,
// after a complete request for each mode that runs a file, and when the query says one thing and
// the form another. The end shows what stays open: a decryption for them, and imports for a user
// without such limits.
TEST_F(ArchiveRoutesTest, UsersLimitedToSomeDatabasesUploadNothingThatRuns) {
  const std::string refusal = "Brak uprawnień do wgrywania kopii spoza konsoli.";
  std::ofstream(base / "u.sql") << "SELECT 1;\n";
  archive::create_archive(base / "u.sql", base / "u.ozk", archive_key);
  const std::string ozk = core::read_file(base / "u.ozk");
  auto narrow = as("narrow", "Narrow#Pass1");
  auto onesrv = as("onesrv", "OneSrv#Pass1");

  // Refused on the header alone, before "100 Continue": nothing is staged.
  for (auto* user : {&narrow, &onesrv}) {
    // No mode at all is treated like an import, and IMPORT in capitals like import. Both must be
    // refused here, or a user could get past the early check by the way the query is written. The
    // announced length, 50u << 20, is 52,428,800 bytes.
    for (const char* query : {"", "?mode=import", "?mode=restore_upload", "?mode=IMPORT"}) {
      const std::string answer = answer_to_unsent_upload(port, user->cookie, query, 50u << 20);
      EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << query << ": " << answer;
      const auto body_at = answer.find("\r\n\r\n");
      ASSERT_NE(body_at, std::string::npos) << answer;
      // The body begins after the four characters of the blank line that ends the header block.
      EXPECT_EQ(core::json::parse(answer.substr(body_at + 4)).at("error"), refusal) << answer;
      EXPECT_TRUE(staged_entries().empty()) << query;
    }
  }
  // Every extension and mode that runs a file, through the whole request.
  struct Case {
    const char* file;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const Case cases[] = {
      {"x.sql", {{"mode", "import"}, {"server_id", "3"}, {"database", "other"}}},
      {"x.sql.gz", {{"server_id", "3"}, {"database", "other"}}},
      {"x.ozk", {{"mode", "import"}, {"server_id", "3"}, {"database", "other"}, {"encryption_key", archive_key}}},
      {"x.ozk",
       {{"mode", "restore_upload"}, {"encryption_key", archive_key}, {"target_db_name", "other"}, {"target_server_id", "3"}}},
  };
  for (auto* user : {&narrow, &onesrv}) {
    for (const auto& c : cases) {
      // The same archive bytes go under each file name, so the cases differ in extension and mode
      // and not in content.
      auto r = upload(*user, c.file, ozk, c.fields);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 403) << c.file << ": " << r->body;
      EXPECT_EQ(test_support::body_of(r).at("error"), refusal) << c.file;
      EXPECT_TRUE(staged_entries().empty()) << c.file;
    }
    // A query that promises a decryption and a form that asks for an import:
    // the form decides, and the staged file goes.
    httplib::MultipartFormDataItems items = {{"file", ozk, "x.ozk", "application/octet-stream"},
                                             {"mode", "import", "", ""},
                                             {"server_id", "3", "", ""},
                                             {"database", "other", "", ""},
                                             {"encryption_key", archive_key, "", ""}};
    // The query's extract_sql lets the request past the check on its header, and the body is
    // staged. The form's mode is known only then, so this refusal has to clean up as well, which
    // the next check shows.
    auto r = user->finish(user->client.Post("/api/repository/upload_backup?mode=extract_sql", user->with_cookie({}), items));
    EXPECT_EQ(r->status, 403) << r->body;
    EXPECT_TRUE(staged_entries().empty());
  }
  // The refusals came before a job was taken. A job acquired and forgotten would still be counted
  // here and could block later work.
  EXPECT_EQ(jobs::active_jobs_count(), 0);

  // A decryption of an uploaded archive runs nothing: it stays open to them
  // when the query names it.
  httplib::MultipartFormDataItems items = {{"file", ozk, "x.ozk", "application/octet-stream"},
                                           {"mode", "extract_sql", "", ""},
                                           {"server_id", "3", "", ""},
                                           {"database", "other", "", ""},
                                           {"encryption_key", archive_key, "", ""}};
  auto r = narrow.finish(narrow.client.Post("/api/repository/upload_backup?mode=extract_sql", narrow.with_cookie({}), items));
  ASSERT_EQ(r->status, 200) << r->body;
  pipelines::join_archive_threads();
  // The job id is read from the upload's answer before r is replaced by the status. The token in
  // the status then leads to the finished file, the same three steps that a browser goes through.
  r = narrow.get("/api/prepare_ozk_sql/status/" + test_support::body_of(r).at("job_id").get<std::string>());
  ASSERT_EQ(test_support::body_of(r).at("status"), "ready") << r->body;
  r = narrow.get("/download_prepared_sql/" + test_support::body_of(r).at("token").get<std::string>());
  EXPECT_EQ(r->body, "SELECT 1;\n");

  // An unrestricted operator keeps the feature.
  auto oper = as("oper", "Oper#Pass1");
  r = upload(oper, "x.sql", "SELECT 1;\n", {{"mode", "import"}, {"server_id", "3"}, {"repository_id", "1"}, {"database", "limited"}});
  EXPECT_EQ(r->status, 200) << r->body;
  pipelines::join_archive_threads();
  EXPECT_TRUE(staged_entries().empty());
  // The counterpart of the refusals above: with the same kind of header an unrestricted user gets
  // the interim answer that invites the body.
  const std::string answer = answer_to_unsent_upload(port, oper.cookie, "", 1u << 20);
  EXPECT_EQ(answer.rfind("HTTP/1.1 100", 0), 0u) << answer;
}

// Once the file is in the repository, a history line that cannot be
// written is a warning of an import that stays done.
TEST_F(ArchiveRoutesTest, AnImportWhoseHistoryLineFailsStaysDone) {
  auto oper = as("oper", "Oper#Pass1");
  const fs::path history = jobs::history_path();
  const fs::path refusing = base / "history_folder.csv";
  fs::create_directories(refusing);
  // The history path is pointed at a folder, which cannot be opened as a file for writing, so the
  // import's history line must fail while everything else works. The true path is put back right
  // after the join and before the assertions, so that a failing one does not leave it to the tests
  // that follow.
  jobs::set_history_path(refusing);
  auto r = upload(oper, "hist.sql", "SELECT 1;\n", {{"mode", "import"}, {"server_id", "3"}, {"repository_id", "1"}, {"database", "hist"}});
  pipelines::join_archive_threads();
  jobs::set_history_path(history);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(core::read_file(local_root / "server_3_Old" / "hist" / "hist.sql"), "SELECT 1;\n");
  const std::string message = jobs::task_status().get_string("message");
  // Only the start is compared, because the rest is the cause as the failing write reported it.
  EXPECT_EQ(message.rfind("✅ Backup imported successfully: hist.sql ⚠️ Warning: The history line was not written: ", 0),
            0u)
      << message;
  EXPECT_FALSE(jobs::task_status().flag("error"));
  // The status message and the last line of the log must be one text, warning included, so that a
  // reader of the log learns what the status shows.
  EXPECT_EQ(jobs::task_status().get("log").back(), message);
}

// First an import of plain SQL with encryption switched on, which must store an .ozk archive in
// place of the .sql file, then a table of refusals, each with its status and text. After every
// refusal staging must be empty.
TEST_F(ArchiveRoutesTest, EncryptedImportWrongKeyAndRefusalsLeaveNoFolder) {
  auto oper = as("oper", "Oper#Pass1");
  const std::string sql = "CREATE TABLE t(a int);\nINSERT INTO t VALUES (1);\n";
  auto r = upload(oper, "db.sql", sql, {{"mode", "import"}, {"server_id", "3"}, {"repository_id", "1"}, {"database", "enc"}, {"encrypt_sql", "on"}});
  ASSERT_EQ(r->status, 200) << r->body;
  pipelines::join_archive_threads();
  const fs::path stored = local_root / "server_3_Old" / "enc" / "db.ozk";
  ASSERT_TRUE(fs::exists(stored));
  EXPECT_FALSE(fs::exists(local_root / "server_3_Old" / "enc" / "db.sql"));
  // The form carried no key, and the stored archive opens with the console's archive key, so that
  // is the one the import encrypted with.
  archive::extract_archive(stored, base / "decoded.sql", archive_key);
  EXPECT_EQ(core::read_file(base / "decoded.sql"), sql);

  const std::string other_key = core::Fernet::generate_key();
  // An archive under a key that this installation does not have. It serves the wrong-key case,
  // where the console's own key is sent with it, and the target-server cases, where the right key
  // is sent so that the server is the one thing left to refuse.
  archive::create_archive(base / "decoded.sql", base / "foreign.ozk", other_key);
  const std::string foreign = core::read_file(base / "foreign.ozk");
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string error;
  };
  // In each row one thing is wrong, and the text tells which check stopped it. x.SQL in capitals
  // is known as an SQL file, since it is refused for not being an archive and not for its
  // extension. Server 999 does not exist, hence 404, while the target "a" is no number, hence 400.
  const Case cases[] = {
      {"wrong key", "x.ozk", {{"mode", "import"}, {"server_id", "3"}, {"database", "enc"}, {"encryption_key", archive_key}}, 400,
       "Nieprawidłowy klucz lub uszkodzony plik .ozk"},
      {"no key", "x.ozk", {{"mode", "import"}, {"server_id", "3"}, {"database", "enc"}}, 400,
       "Plik .ozk wymaga klucza szyfrowania (Fernet) z instalacji źródłowej"},
      {"bad mode", "x.ozk", {{"mode", "restore"}}, 400, "Nieprawidłowy tryb (import, extract_sql lub restore_upload)"},
      {"extension", "x.tar.gz", {{"database", "enc"}}, 400, "Niedozwolone rozszerzenie pliku kopii"},
      {"plain extract", "x.SQL", {{"mode", "extract_sql"}, {"server_id", "3"}, {"database", "enc"}}, 400,
       "Odszyfrowanie/przywracanie z uploadu dostępne tylko dla plików .ozk"},
      {"gz extract", "x.sql.gz", {{"mode", "extract_sql"}, {"server_id", "3"}, {"database", "enc"}}, 400,
       "Odszyfrowanie dostępne tylko dla plików .ozk"},
      {"no database", "x.sql", {{"mode", "import"}}, 400, "Brak nazwy bazy (folder w repozytorium)"},
      {"no such server", "x.sql", {{"mode", "import"}, {"server_id", "999"}, {"database", "enc"}}, 404,
       "No such server"},
      {"no such target server", "x.ozk",
       {{"mode", "restore_upload"}, {"encryption_key", other_key}, {"target_db_name", "n"}, {"target_server_id", "999"}},
       404, "No such server"},
      {"no target server", "x.ozk",
       {{"mode", "restore_upload"}, {"encryption_key", other_key}, {"target_db_name", "n"}, {"target_server_id", "a"}},
       400, "Wybierz serwer docelowy do przywracania"},
  };
  for (const auto& c : cases) {
    r = upload(oper, c.file, foreign, c.fields);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_EQ(test_support::body_of(r).at("error"), c.error) << c.name;
    EXPECT_TRUE(staged_entries().empty()) << c.name;
  }
  EXPECT_EQ(jobs::active_jobs_count(), 0);
  auto keeper = as("keeper", "Keep#Pass1");
  // A missing right is refused with 403 although this request would also lack a key, so the right
  // is judged first.
  r = upload(keeper, "x.ozk", foreign, {{"database", "enc"}});
  EXPECT_EQ(r->status, 403);
}

// An import that fails or is stopped at any step ends its job as it ended,
// with its own last word, and leaves nothing in the repository or staging.
TEST_F(ArchiveRoutesTest, AnImportThatFailsOrStopsEndsItsJobSo) {
  auto oper = as("oper", "Oper#Pass1");
  // The database folder of the server's folder is a file.
  const fs::path folder = local_root / "server_3_Old";
  fs::create_directories(folder);
  // A file where the database's folder should be. Creating that folder fails, whoever runs the
  // test, and so the import fails at its placement after the upload was accepted.
  std::ofstream(folder / "blocked") << "x";
  struct Case {
    const char* name;
    std::string database;
    bool encrypt;
    std::string key;  // the archive key in force for the run
    bool stop;
    std::string status, message_head;
  };
  // Three ways to end badly: the folder cannot be made, the encryption gets a text that is no key,
  // and the user asked for a stop. The first two end as error with the upload's own head of
  // message, the third as cancelled.
  const Case cases[] = {
      {"placement", "blocked", false, archive_key, false, "error", "❌ Upload error: "},
      {"encryption", "enc_bad", true, "not-a-key", false, "error", "❌ Upload error: "},
      {"stop", "stopped", true, archive_key, true, "cancelled", "⛔️ Operation cancelled by user."},
  };
  // Swaps the archive key in force while leaving the backup folder as it is. The loop restores the
  // real key right after the join, before an assertion can leave the test.
  const auto use_key = [](const std::string& key) {
    appdb::detail::set_runtime_settings({{"backup_dir", (base / "backups").string()}, {"backup_encryption_key", key}});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_key(c.key);
    // The stop is asked for before the upload, so the import finds it already set. The flag
    // belongs to the shared task status, and the check further down that it is gone matters
    // because the next operation would otherwise be cancelled too.
    if (c.stop) jobs::task_status().set("cancel_requested", true);
    std::vector<std::pair<std::string, std::string>> fields = {
        {"mode", "import"}, {"server_id", "3"}, {"repository_id", "1"}, {"database", c.database}};
    if (c.encrypt) fields.emplace_back("encrypt_sql", "on");
    auto r = upload(oper, "db.sql", "CREATE TABLE t(a int);\n", fields);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    pipelines::join_archive_threads();
    use_key(archive_key);
    EXPECT_EQ(jobs::active_jobs_count(), 0);
    const auto recent = jobs::recent_jobs();
    ASSERT_FALSE(recent.empty());
    // The newest job comes first in this list, which is how the tests find the job they just
    // started without knowing its id.
    EXPECT_EQ(recent.front().value("status", ""), c.status);
    const std::string message = recent.front().value("message", "");
    EXPECT_EQ(message.rfind(c.message_head, 0), 0u) << message;
    EXPECT_EQ(message, jobs::task_status().get_string("message"));
    EXPECT_FALSE(jobs::task_status().flag("cancel_requested"));
    EXPECT_TRUE(fs::is_regular_file(folder / "blocked"));
    // Asking for a path below "blocked", which is a file, gives plain false and no error, so one
    // check fits all three cases. The .ozk name is tried as well, as two of them ask for
    // encryption.
    EXPECT_FALSE(fs::exists(folder / c.database / "db.sql"));
    EXPECT_FALSE(fs::exists(folder / c.database / "db.ozk"));
    EXPECT_TRUE(staged_entries().empty()) << core::join(staged_entries(), ",");
  }
}

// A name that records another spelling of the database is not imported
// into its folder, on a folder that keeps case too and before the server
// has a folder there: a share that ignores case would count it as that
// other database's.
TEST_F(ArchiveRoutesTest, AnImportNamedForAnotherSpellingOfItsDatabaseIsRefused) {
  auto oper = as("oper", "Oper#Pass1");
  const fs::path server = local_root / "server_3_Old";
  struct Case {
    const char* file;
    bool stored;
  };
  // The database asked for is shop in each case, and just the spelling in the file name changes.
  // Shop and SHOP are refused and shop is stored, so the comparison respects case.
  const Case cases[] = {{"Shop_2026-01-02_03-04-05.sql", false},
                        {"SHOP_2026-01-02_03-04-05.sql", false},
                        {"shop_2026-01-02_03-04-05.sql", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The server's folder is removed before every case, so the refusal cannot come from comparing
    // with a folder that is already there; it has to come from the name alone.
    fs::remove_all(server);
    auto r = upload(oper, c.file, "SELECT 1;\n",
                    {{"mode", "import"}, {"server_id", "3"}, {"repository_id", "1"}, {"database", "shop"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    pipelines::join_archive_threads();
    const auto recent = jobs::recent_jobs();
    ASSERT_FALSE(recent.empty());
    EXPECT_EQ(recent.front().value("status", ""), c.stored ? "ok" : "error");
    const std::string message = recent.front().value("message", "");
    if (!c.stored) {
      // The first four characters of the file name are the database name it records, so the
      // message expected for the first case reads: names the database 'Shop', not 'shop'.
      EXPECT_NE(message.find("names the database '" + std::string(c.file).substr(0, 4) + "', not 'shop'"),
                std::string::npos)
          << message;
    }
    EXPECT_EQ(fs::exists(server / "shop" / c.file), c.stored);
    std::size_t files = 0;
    if (fs::exists(server))
      for (const auto& e : fs::recursive_directory_iterator(server)) files += e.is_regular_file() ? 1 : 0;
    // Counts files anywhere below the server's folder, which catches a refused import that was
    // stored under another name or in another spelling of the folder.
    EXPECT_EQ(files, c.stored ? 1u : 0u);
    EXPECT_TRUE(staged_entries().empty());
  }
  fs::remove_all(server);
}

// Blanks around a database name are part of the name: " shop" is another database than shop, with
// its own folder. Import, both downloads and the size must all stay in that folder. A route that
// trimmed the name would read or fill the folder of shop, and the archives prepared here would
// show it.
TEST_F(ArchiveRoutesTest, APaddedDatabaseNameImportsAndDownloadsInItsOwnFolderNeverShops) {
  auto root = as("root", "Root#Pass1");
  const fs::path server = local_root / "server_3_Old";
  // Encodes blanks alone, which is enough for the names used here: " shop " becomes %20shop%20.
  const auto query = [](const std::string& name) {
    std::string out;
    for (char c : name) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
  };
  const auto files_under = [](const fs::path& dir) {
    std::vector<std::string> out;
    if (fs::exists(dir))
      for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path().filename().string());
    return out;
  };
  for (const std::string name : {" shop", "shop ", " shop "}) {
    SCOPED_TRACE("[" + name + "]");
    fs::remove_all(server);
    // shop's own folder holds an archive of the name the padded one also has.
    fs::create_directories(server / "shop");
    std::ofstream(base / "shop.sql") << "SELECT 'shop';\n";
    // same.ozk exists in both folders with different SQL, so reading the wrong folder gives the
    // wrong content and not an error. theirs.ozk exists just in shop's folder, so finding it under
    // the padded name would give the mistake away as a success.
    archive::create_archive(base / "shop.sql", server / "shop" / "same.ozk", archive_key);
    archive::create_archive(base / "shop.sql", server / "shop" / "theirs.ozk", archive_key);
    const std::vector<std::string> shops = files_under(server / "shop");

    // The file name records shop without blanks while the database is a padded one, and the import
    // must still end ok. The check on spelling therefore does not count the blanks.
    const std::string file = "shop_2026-09-01_10-00-00.sql";
    auto r = upload(root, file, "SELECT 1;\n",
                    {{"mode", "import"}, {"server_id", "3"}, {"repository_id", "1"}, {"database", name}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    pipelines::join_archive_threads();
    const auto recent = jobs::recent_jobs();
    ASSERT_FALSE(recent.empty());
    EXPECT_EQ(recent.front().value("status", ""), "ok") << recent.front().value("message", "");
    EXPECT_TRUE(fs::exists(server / name / file));
    EXPECT_EQ(files_under(server / "shop"), shops);

    const std::string own_sql = "SELECT '" + name + "';\n";
    std::ofstream(base / "own.sql") << own_sql;
    // Written after the import, which has made this folder. The order matters, since nothing else
    // in the loop creates it.
    archive::create_archive(base / "own.sql", server / name / "same.ozk", archive_key);
    const std::string own = core::read_file(server / name / "same.ozk");
    const std::string where = "&database=" + query(name) + "&server_id=3&repository_id=1";
    r = root.get("/download_ozk_file?file=same.ozk" + where);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, own);
    r = root.get("/download_ozk_sql?file=same.ozk" + where);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, own_sql);
    r = root.post_json("/api/ozk_sql_size",
                       {{"file_name", "same.ozk"}, {"database", name}, {"server_id", 3}, {"repository_id", 1}});
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(test_support::body_of(r).value("sql_bytes", std::size_t{0}), own_sql.size());
    // A file only shop's folder holds is missing for the padded name.
    EXPECT_EQ(root.get("/download_ozk_file?file=theirs.ozk" + where)->status, 404);
    EXPECT_EQ(root.get("/download_ozk_sql?file=theirs.ozk" + where)->status, 404);
    r = root.post_json("/api/ozk_sql_size",
                       {{"file_name", "theirs.ozk"}, {"database", name}, {"server_id", 3}, {"repository_id", 1}});
    EXPECT_EQ(r->status, 404) << r->body;
    EXPECT_EQ(files_under(server / "shop"), shops);
  }
  // A name of blanks only names no database.
  EXPECT_EQ(root.get("/download_ozk_file?file=same.ozk&database=%20%20&server_id=3&repository_id=1")->status, 400);
  // A name made of blanks alone is different from a padded one: nothing is left that could name a
  // folder, so the upload is refused and its staged file removed.
  auto r = upload(root, "shop_2026-09-01_10-00-00.sql", "SELECT 1;\n",
                  {{"mode", "import"}, {"server_id", "3"}, {"repository_id", "1"}, {"database", "  "}});
  EXPECT_EQ(r->status, 400) << r->body;
  EXPECT_TRUE(staged_entries().empty());
  fs::remove_all(server);
}

// Uploads an archive for a restore and then for a decryption. The restore itself is replaced by a
// function that records what it was asked to do; the decryption is real and its result is
// downloaded.
TEST_F(ArchiveRoutesTest, RestoreAndExtractModes) {
  pipelines::RestoreOptions seen;
  std::string seen_bytes;
  // The uploaded archive is read inside this function because its staged copy is gone by the time
  // the test can look: staging is checked to be empty after the join. Options and bytes are kept
  // for the comparisons below.
  pipelines::upload_services().run_restore = [&](const std::string&, const std::string&,
                                                 const pipelines::RestoreOptions& o) {
    seen = o;
    seen_bytes = core::read_file(*o.local_archive_path);
    return std::optional<pipelines::RestoreResult>(pipelines::RestoreResult{});
  };
  const std::string sql = "SELECT 42;\n";
  std::ofstream(base / "r.sql") << sql;
  archive::create_archive(base / "r.sql", base / "r.ozk", archive_key);
  const std::string ozk = core::read_file(base / "r.ozk");
  auto oper = as("oper", "Oper#Pass1");
  // The id 0 names the active server: refused while none is set, else that
  // server's restore.
  auto r = upload(oper, "r.ozk", ozk,
                  {{"mode", "restore_upload"}, {"encryption_key", archive_key}, {"target_db_name", "fresh"}, {"target_server_id", "0"}});
  ASSERT_EQ(r->status, 400) << r->body;
  EXPECT_EQ(test_support::body_of(r)["error"], "No server selected.");
  {
    // The active server of this console's settings: server 3.
    appdb::set_setting("app", "active_db_server_id", "3");
    auto table = *appdb::runtime_settings();
    // The copied table is cleared of both entries before new ones are appended, so that neither
    // key is in it twice with two values.
    std::erase_if(table, [](const auto& e) { return e.first == "db_server_active" || e.first == "db_server_id"; });
    table.emplace_back("db_server_active", "1");
    table.emplace_back("db_server_id", "3");
    appdb::detail::set_runtime_settings(table);
  }
  r = upload(oper, "r.ozk", ozk,
             {{"mode", "restore_upload"}, {"encryption_key", archive_key}, {"target_db_name", "fresh"}, {"target_server_id", "0"}});
  ASSERT_EQ(r->status, 200) << r->body;
  pipelines::join_archive_threads();
  // The form asked for server 0 and the restore was given server 3, so the id was resolved to the
  // active server before the job started.
  EXPECT_EQ(seen.server_id, std::optional<long long>(3));
  EXPECT_EQ(seen.target_db, std::optional<std::string>("fresh"));
  EXPECT_EQ(seen_bytes, ozk);
  EXPECT_TRUE(staged_entries().empty());

  r = upload(oper, "r.ozk", ozk, {{"mode", "extract_sql"}, {"encryption_key", archive_key}, {"database", "shop"}});
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string job_id = test_support::body_of(r).at("job_id");
  pipelines::join_archive_threads();
  // The job id is sent with an encoded blank on either side, and the route must still find the
  // job.
  r = oper.get("/api/prepare_ozk_sql/status/%20" + job_id + "%20");
  ASSERT_EQ(r->status, 200) << r->body;
  const core::json status = test_support::body_of(r);
  ASSERT_EQ(status.at("status"), "ready") << r->body;
  r = oper.get("/download_prepared_sql/" + status.at("token").get<std::string>());
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->body, sql);
  pipelines::upload_services().run_restore = nullptr;
  pipelines::reset_upload_services();
}

// Goes through the read routes with a single-part and a chunked archive, then with other storages,
// links, objects that are no files, HEAD requests and missing rights. The folder sizes is filled
// at the start, and sections that add something to it remove it again before the next one.
TEST_F(ArchiveRoutesTest, RawAndSqlDownloadsAndSizes) {
  // A million random bytes in hex make 2,000,000 characters of text that still compresses, since
  // each character carries four bits.
  const std::string sql = core::hex_encode(core::random_bytes(1'000'000));
  std::ofstream(base / "big.sql") << sql;
  const fs::path folder = local_root / "server_3_Old" / "sizes";
  fs::create_directories(folder);
  archive::create_archive(base / "big.sql", folder / "single.ozk", archive_key);
  // The limits are set far below the size of the SQL, so the writer takes its path for large input
  // without the test needing a large file. The size route's answer confirms this: chunked is true
  // for this archive and false for the other.
  archive::WriterTuning chunky;
  chunky.in_memory_limit = 1024;
  chunky.streaming_limit = 2048;
  chunky.chunk_size = 1 << 20;
  chunky.chunk_encrypt_threshold = 4096;
  chunky.chunk_plain_max = 1 << 16;
  archive::detail::create_archive(base / "big.sql", folder / "chunked.ozk", archive_key, 6, {}, std::nullopt, "en",
                                  chunky);
  auto oper = as("oper", "Oper#Pass1");
  for (const char* name : {"single.ozk", "chunked.ozk"}) {
    // The server id is sent as text with blanks around it and the repository id as a number. Both
    // forms have to be understood.
    auto r = oper.post_json("/api/ozk_sql_size", {{"file_name", name}, {"database", "sizes"}, {"server_id", " 3 "}, {"repository_id", 1}});
    ASSERT_EQ(r->status, 200) << r->body;
    const core::json j = test_support::body_of(r);
    EXPECT_EQ(j.at("sql_bytes"), sql.size()) << name;
    EXPECT_EQ(j.at("ozk_bytes"), fs::file_size(folder / name)) << name;
    EXPECT_EQ(j.at("chunked"), std::string(name) == "chunked.ozk") << name;
    r = oper.get(std::string("/download_ozk_sql?file=") + name + "&database=sizes&server_id=3&repository_id=1");
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, sql) << name;
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    // A conditional request like this could be answered with 304 and no body. The download must
    // ignore the condition and send the whole archive.
    r = oper.get(std::string("/download_ozk_file?file=") + name + "&database=sizes&server_id=3&repository_id=1",
                 {{"If-None-Match", "*"}});
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->body, core::read_file(folder / name));
  }
  EXPECT_TRUE(staged_entries().empty()) << core::join(staged_entries(), ",");
  // One entry for each archive in the loop; the SQL downloads are not counted under this action.
  // The table is shared by the suite, so a download of an .ozk file as oper added to an earlier
  // test would change the number.
  EXPECT_EQ(count_audit("download_backup_ozk", "oper"), "2");

  // Stored bytes from Samba and s3rver.
  const std::string stored = core::read_file(folder / "single.ozk");
  if (!on_share.empty()) {
    fs::create_directories(on_share / "server_3_Old" / "sizes");
    fs::copy_file(folder / "single.ozk", on_share / "server_3_Old" / "sizes" / "single.ozk");
    auto r = oper.get("/download_ozk_file?file=single.ozk&database=sizes&server_id=3&repository_id=2");
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, stored);
    r = oper.get("/download_ozk_sql?file=single.ozk&database=sizes&server_id=3&repository_id=2");
    EXPECT_EQ(r->body, sql);
  }
  if (!s3_config.is_null()) {
    const auto cfg = *repo::parse_s3_config(s3_config);
    repo::put_file(cfg, env("QUORV_TEST_S3_ACCESS_KEY"), env("QUORV_TEST_S3_SECRET_KEY"), (folder / "single.ozk").string(),
                   repo::object_key(cfg, "server_3_Old", "sizes", "single.ozk"));
    auto r = oper.get("/download_ozk_file?file=single.ozk&database=sizes&server_id=3&repository_id=3");
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, stored);
    // A missing object must come back as 404, like a missing file on disk, and not as a failure of
    // the service.
    r = oper.get("/download_ozk_file?file=none.ozk&database=sizes&server_id=3&repository_id=3");
    EXPECT_EQ(r->status, 404);
  }
  EXPECT_TRUE(staged_entries().empty());

  // A name in server 3's folder that links to another server's backup in
  // the same repository reads as a missing file.
  const fs::path foreign = local_root / "server_4_Other" / "secretdb";
  fs::create_directories(foreign);
  fs::copy_file(folder / "single.ozk", foreign / "y.ozk");
  // The link is relative to the folder it stands in, server_3_Old/sizes. Two steps up lead to the
  // repository's root and from there to server 4, so the target is inside the repository yet
  // belongs to another server. A check for leaving the repository would not be enough to refuse
  // it.
  fs::create_symlink("../../server_4_Other/secretdb/y.ozk", folder / "x.ozk");
  for (const char* route : {"/download_ozk_sql", "/download_ozk_file"}) {
    auto r = oper.get(std::string(route) + "?file=x.ozk&database=sizes&server_id=3&repository_id=1");
    EXPECT_EQ(r->status, 404) << route << ": " << r->body;
    // As a file that is not there is told.
    EXPECT_EQ(r->body, "Plik nie istnieje: server_3_Old/sizes/x.ozk") << route;
    // The refusal must not give away where the link leads, so no part of the other database's name
    // may appear.
    EXPECT_EQ(r->body.find("secret"), std::string::npos);
  }
  fs::remove(folder / "x.ozk");

  // A fifo or a folder at a backup's name is no file: refused at once by
  // the downloads and by the prepared SQL, never opened.
  ASSERT_EQ(::mkfifo((folder / "held.ozk").c_str(), 0600), 0);
  // Opening a fifo for reading waits until somebody opens it for writing, so a route that opened
  // held.ozk would hang. An answer at all is already part of the proof. The folder gives the other
  // kind of entry that has the right name but is no file.
  fs::create_directories(folder / "dir.ozk");
  for (const char* name : {"held.ozk", "dir.ozk"}) {
    for (const char* route : {"/download_ozk_sql", "/download_ozk_file"}) {
      auto r = oper.get(std::string(route) + "?file=" + name + "&database=sizes&server_id=3&repository_id=1");
      EXPECT_EQ(r->status, 404) << route << " " << name << ": " << r->body;
      // The path as a user who does not see host paths reads it.
      EXPECT_EQ(r->body, std::string("Plik nie istnieje: server_3_Old/sizes/") + name) << route;
    }
    // The preparation is refused in the answer to the request, with a 404, and does not become a
    // job that fails later.
    auto r = oper.post_json("/api/prepare_ozk_sql",
                            {{"file_name", name}, {"database", "sizes"}, {"server_id", "3"}, {"repository_id", "1"}});
    EXPECT_EQ(r->status, 404) << name << ": " << r->body;
    EXPECT_EQ(test_support::body_of(r).value("error", ""), std::string("Plik nie istnieje: server_3_Old/sizes/") + name)
        << r->body;
  }
  fs::remove(folder / "held.ozk");
  fs::remove(folder / "dir.ozk");
  if (!on_share.empty()) {
    // On the share the refusal names no path of the share either, in
    // whatever form the error quotes it.
    fs::create_directories(on_share / "server_3_Old" / "sizes");
    ASSERT_EQ(::mkfifo((on_share / "server_3_Old" / "sizes" / "held.ozk").c_str(), 0666), 0);
    // This folder is part of the repository's path on the share, so finding its name in an answer
    // means that the path was shown.
    const std::string repository_folder = "qv-arc-" + tag;
    for (const char* route : {"/download_ozk_sql", "/download_ozk_file"}) {
      auto r = oper.get(std::string(route) + "?file=held.ozk&database=sizes&server_id=3&repository_id=2");
      EXPECT_EQ(r->body.find(repository_folder), std::string::npos) << route << ": " << r->body;
    }
    auto r = oper.post_json("/api/extract_ozk",
                            {{"file_name", "held.ozk"}, {"database", "sizes"}, {"server_id", "3"}, {"repository_id", "2"}});
    EXPECT_EQ(r->body.find(repository_folder), std::string::npos) << r->body;
    fs::remove(on_share / "server_3_Old" / "sizes" / "held.ozk");
  }

  // HEAD decrypts nothing: an archive that cannot be read still answers.
  std::ofstream(folder / "broken.ozk") << "not an archive";
  // The file is no archive, so a HEAD that tried to decrypt it would fail as the GET below does
  // with 500. The headers can be made from the name alone: broken.ozk is offered as broken.sql.
  auto head = oper.client.Head("/download_ozk_sql?file=broken.ozk&database=sizes&server_id=3&repository_id=1",
                               oper.with_cookie({}));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_NE(head->get_header_value("Content-Disposition").find("broken.sql"), std::string::npos);
  EXPECT_EQ(oper.get("/download_ozk_sql?file=broken.ozk&database=sizes&server_id=3&repository_id=1")->status, 500);
  fs::remove(folder / "broken.ozk");
  EXPECT_TRUE(staged_entries().empty());

  auto narrow = as("narrow", "Narrow#Pass1");
  auto r = narrow.get("/download_ozk_file?file=single.ozk&database=sizes&server_id=3&repository_id=1");
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "Brak uprawnień do tej bazy danych");
  // The refused attempt is recorded too, under an action of its own, so the audit shows who asked
  // for a database without having the right.
  EXPECT_EQ(count_audit("download_backup", "narrow"), "1");
  r = oper.get("/download_ozk_file?file=x.sql&database=sizes");
  EXPECT_EQ(r->status, 400);
  // A name with a folder in it is the caller's error.
  r = oper.get("/download_ozk_file?file=..%2Fx.ozk&database=sizes&repository_id=1");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(test_support::body_of(r).at("error").get<std::string>().rfind("Niedozwolona nazwa pliku", 0), 0u)
      << r->body;
}

// A stored archive key that this installation's key cannot read (written
// under another installation key) is told as such by every route that
// needs the key, never as the general server error: as JSON to a JSON
// client, as the download's plain text to a page. Nothing is decrypted,
// staged or placed, and the stored row stays as it was.
TEST_F(ArchiveRoutesTest, AnUnreadableArchiveKeyIsToldOnEveryRouteThatNeedsIt) {
  const fs::path folder = local_root / "server_3_Old" / "keyless";
  fs::create_directories(folder);
  std::ofstream(base / "keyless.sql") << "SELECT 1;\n";
  archive::create_archive(base / "keyless.sql", folder / "k.ozk", archive_key);
  // A text encrypted under a freshly made master key. It has the right form, but this
  // installation's key fails to authenticate it, which is the state after a database has been
  // moved without its key.
  const std::string foreign =
      core::Fernet(appdb::generate_master_encryption_key()).encrypt("archive-key-of-another-installation");
  const auto stored_row = [] {
    auto conn = appdb::app_db_connect();
    return conn.exec("SELECT value FROM settings WHERE category = 'app' AND key = 'backup_encryption_key'")
        .bytes(0, 0)
        .value_or("");
  };
  {
    auto conn = appdb::app_db_connect();
    // The row is replaced directly, as bytes, so that it holds exactly the foreign text.
    // stored_row() reads it back the same way, without any decryption.
    conn.exec("DELETE FROM settings WHERE category = 'app' AND key = 'backup_encryption_key'");
    conn.exec("INSERT INTO settings (category, key, value) VALUES ('app', 'backup_encryption_key', $1)",
              {appdb::PgParam::bytes(foreign)});
  }
  // The runtime settings are set again without the archive key and the cache is dropped, so that
  // the routes have to go to the row. With a copy left in either place they would work and the
  // test would prove nothing.
  appdb::detail::set_runtime_settings({{"backup_dir", (base / "backups").string()}});
  appdb::invalidate_setting_cache();
  // Puts the readable key back into the row, the runtime settings and the cache, on whichever way
  // the test ends. The tests after this one make and read archives with archive_key and would fail
  // otherwise.
  struct KeyBack {
    ~KeyBack() {
      auto conn = appdb::app_db_connect();
      conn.exec("DELETE FROM settings WHERE category = 'app' AND key = 'backup_encryption_key'");
      conn.close();
      appdb::set_setting("app", "backup_encryption_key", archive_key);
      appdb::detail::set_runtime_settings(
          {{"backup_dir", (base / "backups").string()}, {"backup_encryption_key", archive_key}});
      appdb::invalidate_setting_cache();
    }
  } key_back;

  for (const char* lang : {"pl", "en"}) {
    SCOPED_TRACE(lang);
    const std::string told = config::get_text(lang, appdb::kBackupKeyUnreadableMessage);
    // An operator and an administrator are both tried, in both languages: the message does not
    // depend on the rights of the one who reads it.
    for (auto* who : {"oper", "root"}) {
      SCOPED_TRACE(who);
      auto b = std::string(who) == "root" ? as("root", "Root#Pass1") : as("oper", "Oper#Pass1");
      ASSERT_EQ(b.post_json("/api/set_language", {{"language", lang}})->status, 200);
      const core::json names = {{"file_name", "k.ozk"}, {"database", "keyless"}, {"server_id", "3"}, {"repository_id", 1}};
      struct JsonCase {
        const char* route;
        std::function<httplib::Result()> send;
      };
      // Each entry sends its own request and they share one set of checks. The functions refer to
      // b and names of the current round, so the list must not outlive it.
      const std::vector<JsonCase> json_cases = {
          {"/api/ozk_sql_size", [&] { return b.post_json("/api/ozk_sql_size", names); }},
          {"/api/prepare_ozk_sql", [&] { return b.post_json("/api/prepare_ozk_sql", names); }},
          {"/api/extract_ozk", [&] { return b.post_json("/api/extract_ozk", names); }},
          {"/download_ozk_sql (JSON client)",
           [&] {
             return b.get("/download_ozk_sql?file=k.ozk&database=keyless&server_id=3&repository_id=1",
                          {{"Accept", "application/json"}});
           }},
          {"upload encrypting SQL",
           [&] {
             return upload(b, "plain.sql", "SELECT 1;\n",
                           {{"mode", "import"}, {"server_id", "3"}, {"repository_id", "1"}, {"database", "keyless"},
                            {"encrypt_sql", "on"}});
           }},
      };
      for (const auto& c : json_cases) {
        SCOPED_TRACE(c.route);
        auto r = c.send();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_NE(r->get_header_value("Content-Type").find("application/json"), std::string::npos);
        // The whole object is compared, so an extra field that told more than the message would
        // fail as well.
        EXPECT_EQ(test_support::body_of(r), (core::json{{"error", told}})) << r->body;
      }
      // A page's download link gets the download's own plain text.
      auto r = b.get("/download_ozk_sql?file=k.ozk&database=keyless&server_id=3&repository_id=1");
      EXPECT_EQ(r->status, 500);
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->body, told);
    }
  }
  EXPECT_EQ(stored_row(), foreign);
  EXPECT_TRUE(staged_entries().empty()) << core::join(staged_entries(), ",");
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(folder)) kept.push_back(e.path().filename().string());
  // The archive is still alone in its folder: the upload that was to be encrypted stored neither
  // an archive nor, worse, its plain SQL.
  EXPECT_EQ(kept, std::vector<std::string>{"k.ozk"});
  EXPECT_EQ(jobs::active_jobs_count(), 0);
  // Not even a finished or failed job is listed, so the key was found unreadable before any route
  // took a job.
  EXPECT_TRUE(jobs::recent_jobs().empty());
}

// On the share as on local disk only a regular file is a backup: a fifo or
// a folder at a backup's name is a missing file to the downloads and the
// SQL routes, and is never listed.
// A download from an S3 service that takes the connection and never
// answers: the lookups of the key and of its size are one bounded try each,
// and the page hears an error instead of waiting through the retries of a
// transfer: the repository did not answer.
TEST_F(ArchiveRoutesTest, ADownloadFromASilentS3ServiceAnswersAnErrorAfterOneTryPerLookup) {
  qv_test::StallingServer silent(qv_test::StallingServer::Mode::silent);
  {
    auto conn = appdb::app_db_connect();
    // The row points at the server that does not answer. The id 29 is outside the three
    // repositories of the set-up, and the object created below the insertion removes the row when
    // the test ends.
    conn.exec("INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) VALUES "
              "(29, 'silent', 's3://quiet', 'AK', $1, 's3', $2)",
              {appdb::PgParam::bytes(appdb::encrypt_value("SK")),
               core::json({{"endpoint", silent.url("")}, {"bucket", "quiet"}}).dump()});
  }
  const test_support::RepositoryRowRemover removed{29};
  auto oper = as("oper", "Oper#Pass1");
  auto r = oper.get("/download_ozk_file?file=single.ozk&database=sizes&server_id=3&repository_id=29");
  ASSERT_TRUE(r);
  // The status is that of a gateway whose partner did not answer in time, which sets this case
  // apart from a missing file, 404, and from a failure of the console itself, 500.
  EXPECT_EQ(r->status, 504);
  EXPECT_NE(r->body.find("The repository did not answer."), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find("Błąd pobierania"), std::string::npos) << r->body;
  // The key's lookup (given up, the written key stands) and the size's.
  EXPECT_EQ(silent.connections(), 2);
}

// A download from an S3 service whose HEAD answer announces 1,000,000,000
// bytes for a 37 KB object: the answer serves the object's stored length
// (its folder's listing), whole; and a service that cuts a range short cuts
// the download (the client never gets a short file as a good one).
TEST_F(ArchiveRoutesTest, AnS3DownloadServesTheStoredLengthAndACutRangeCutsIt) {
  // The content is one repeated letter, so its length is what tells a whole download from a short
  // one. The same service is run twice, once giving full ranges and once cutting them.
  const std::string object(37000, 'z');
  const std::string key = "server_3_Old/sizes/single.ozk";
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut" : "whole");
    repo::s3_stand_in::StandIn service([&](const repo::s3_stand_in::Seen& s, httplib::Response& res) {
      if (s.method == "HEAD") {
        res.status = 200;
        // Sets the false length without having such a body. The provider is no source of data and
        // returns false if it is asked, as the answer to a HEAD carries none.
        return res.set_content_provider(1000000000, "application/octet-stream",
                                        [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      }
      if (s.params.count("list-type"))
        return repo::s3_stand_in::xml(res, 200,
                                      "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>" + key +
                                          "</Key><Size>37000</Size></Contents></ListBucketResult>");
      // The header reads bytes=FROM-TO, and six characters are skipped for "bytes=". Both ends
      // count, so bytes=0-36999 asks for 36999 - 0 + 1 = 37,000 bytes. In the cut case 1000 bytes
      // come back under the same status 206, shorter than asked for.
      const std::string range = s.header("Range");
      const auto dash = range.find('-');
      const std::size_t from = std::stoul(range.substr(6, dash - 6)), to = std::stoul(range.substr(dash + 1));
      res.status = 206;
      res.set_content(object.substr(from, cut ? 1000 : to - from + 1), "application/octet-stream");
    });
    {
      auto conn = appdb::app_db_connect();
      repo::S3Config cfg = service.cfg();
      cfg.bucket = "quiet";
      conn.exec("INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) VALUES "
                "(29, 'lying', 's3://quiet', 'AK', $1, 's3', $2)",
                {appdb::PgParam::bytes(appdb::encrypt_value("SK")), repo::s3_config_document(cfg)});
    }
    const test_support::RepositoryRowRemover removed{29};
    auto oper = as("oper", "Oper#Pass1");
    auto r = oper.get("/download_ozk_file?file=single.ozk&database=sizes&server_id=3&repository_id=29");
    if (!cut) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      // The announced length is the one from the listing and not the thousand million of the HEAD
      // answer. A client told the larger number would wait for bytes that do not exist.
      EXPECT_EQ(r->get_header_value("Content-Length"), "37000");
      EXPECT_EQ(r->body, object);
    } else {
      // The connection ends short of the announced length: no good answer.
      EXPECT_TRUE(!r || r->body.size() < object.size()) << (r ? r->body.size() : 0);
    }
  }
}

// Puts a fifo, a folder and a real archive into one folder of the share and tries each through
// both downloads, the size route and the listing. The real archive is the control: it shows that
// the refusals come from the kind of entry and not from the share or the rights.
TEST_F(ArchiveRoutesTest, OnAShareOnlyARegularFileIsABackup) {
  if (on_share.empty()) GTEST_SKIP() << "QUORV_TEST_SMB_* not set";
  const std::string sql = "SELECT 1;\n";
  std::ofstream(base / "kinds.sql") << sql;
  const fs::path folder = on_share / "server_3_Old" / "kinds";
  fs::create_directories(folder);
  archive::create_archive(base / "kinds.sql", folder / "file.ozk", archive_key);
  ASSERT_EQ(::mkfifo((folder / "fifo.ozk").c_str(), 0666), 0);
  fs::create_directories(folder / "folder.ozk");
  auto oper = as("oper", "Oper#Pass1");
  struct Case {
    const char* name;
    bool backup;
  };
  for (const Case& c : {Case{"fifo.ozk", false}, Case{"folder.ozk", false}, Case{"file.ozk", true}}) {
    SCOPED_TRACE(c.name);
    const std::string query = std::string("?file=") + c.name + "&database=kinds&server_id=3&repository_id=2";
    // The path is expected with backslashes, as paths on a share are written, and begins at the
    // server's folder, so neither host nor share is named.
    const std::string missing = std::string("Plik nie istnieje: server_3_Old\\kinds\\") + c.name;
    auto r = oper.get("/download_ozk_file" + query);
    EXPECT_EQ(r->status, c.backup ? 200 : 404) << r->body;
    EXPECT_EQ(r->body, c.backup ? core::read_file(folder / c.name) : missing);
    r = oper.get("/download_ozk_sql" + query);
    EXPECT_EQ(r->status, c.backup ? 200 : 404) << r->body;
    EXPECT_EQ(r->body, c.backup ? sql : missing);
    r = oper.post_json("/api/ozk_sql_size",
                       {{"file_name", c.name}, {"database", "kinds"}, {"server_id", "3"}, {"repository_id", "2"}});
    EXPECT_EQ(r->status, c.backup ? 200 : 404) << r->body;
    if (c.backup) {
      EXPECT_EQ(test_support::body_of(r).value("sql_bytes", 0u), sql.size()) << r->body;
    } else {
      EXPECT_EQ(test_support::body_of(r).value("error", ""), missing) << r->body;
    }
  }
  // Asked directly instead of through a route. The listing must leave out the two other entries
  // although their names end like a backup's.
  EXPECT_EQ(pipelines::list_backups("kinds", repo::RecordId(3), repo::RecordId(2)),
            std::vector<std::string>{"file.ozk"});
  EXPECT_TRUE(staged_entries().empty()) << core::join(staged_entries(), ",");
  std::error_code ec;
  fs::remove_all(on_share / "server_3_Old" / "kinds", ec);
}

// In a database folder of the share that can be entered but not listed, a
// name that is there and one that is not get the same answer on every
// route that takes a file name: nothing tells which names exist.
TEST_F(ArchiveRoutesTest, AnUnlistableFolderOfTheShareAnswersEveryNameAlike) {
  if (on_share.empty()) GTEST_SKIP() << "QUORV_TEST_SMB_* not set";
  const std::string sql = "SELECT 1;\n";
  std::ofstream(base / "unlisted.sql") << sql;
  const fs::path folder = on_share / "server_3_Old" / "unlisted";
  fs::create_directories(folder);
  fs::permissions(on_share / "server_3_Old", fs::perms::all);
  archive::create_archive(base / "unlisted.sql", folder / "unlisted_2026-12-30_10-00-00.ozk", archive_key);
  // The share's account (not the folder's owner) may enter it, not list it.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  auto oper = as("oper", "Oper#Pass1");
  std::vector<std::string> answers;
  // The first name exists and the second, one day later, does not. They have the same form and
  // length, so an answer can differ just by whether the file is there.
  for (const char* name : {"unlisted_2026-12-30_10-00-00.ozk", "unlisted_2026-12-31_10-00-00.ozk"}) {
    SCOPED_TRACE(name);
    const std::string query = std::string("?file=") + name + "&database=unlisted&server_id=3&repository_id=2";
    std::string answer;
    for (const std::string route : {"/download_ozk_file", "/download_ozk_sql"}) {
      auto r = oper.get(route + query);
      ASSERT_TRUE(r);
      EXPECT_NE(r->status, 200) << r->body;
      // The requested name is replaced by NAME before the answers are collected, since each answer
      // may repeat the name it was asked for. What is left, status and text, can be compared
      // directly.
      answer += route + " " + std::to_string(r->status) + " " + core::replace_all(r->body, name, "NAME") + "\n";
    }
    auto r = oper.post_json("/api/ozk_sql_size",
                            {{"file_name", name}, {"database", "unlisted"}, {"server_id", "3"}, {"repository_id", "2"}});
    ASSERT_TRUE(r);
    answer += "size " + std::to_string(r->status) + " " + core::replace_all(r->body, name, "NAME") + "\n";
    answers.push_back(answer);
  }
  // One comparison covers all three routes, as each name's answers were joined into one text. The
  // checks after it make sure that the common answer is a proper refusal: two equal internal
  // errors would also be equal.
  EXPECT_EQ(answers.at(0), answers.at(1));
  EXPECT_NE(answers.at(0).find(" 404 "), std::string::npos) << answers.at(0);
  EXPECT_EQ(answers.at(0).find("Errno"), std::string::npos) << answers.at(0);
  fs::permissions(folder, fs::perms::all);
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// Follows one prepared file through its rules: another user sees neither its status nor its
// content, a HEAD does not use it up, the first GET does, and after its lifetime both the token
// and the file are gone.
TEST_F(ArchiveRoutesTest, PreparedSqlIsForItsOwnerOnceAndWithinItsLifetime) {
  std::ofstream(base / "p.sql") << "SELECT 7;\n";
  const fs::path folder = local_root / "prep";
  fs::create_directories(folder);
  // The archive's extension is in capitals and the offered name is P.sql, so the extension is
  // recognised and replaced whatever its case. The folder lies directly in the repository and the
  // request names no server.
  archive::create_archive(base / "p.sql", folder / "P.OZK", archive_key);
  auto oper = as("oper", "Oper#Pass1");
  auto oper2 = as("oper2", "Oper#Pass2");
  // Prepares the archive as oper, waits for the job and returns the token. On the way it checks
  // that oper2 is refused the status, so the token cannot be learned there.
  auto prepare = [&]() {
    auto r = oper.post_json("/api/prepare_ozk_sql", {{"file_name", "P.OZK"}, {"database", "prep"}, {"repository_id", "1"}});
    EXPECT_EQ(r->status, 200) << r->body;
    const std::string job = test_support::body_of(r).at("job_id");
    pipelines::join_archive_threads();
    EXPECT_EQ(oper2.get("/api/prepare_ozk_sql/status/" + job)->status, 403);
    r = oper.get("/api/prepare_ozk_sql/status/" + job);
    const core::json s = test_support::body_of(r);
    EXPECT_EQ(s.at("download_name"), "P.sql");
    return s.at("token").get<std::string>();
  };
  const std::string token = prepare();
  auto r = oper2.get("/download_prepared_sql/" + token);
  EXPECT_EQ(r->status, 403);
  // A HEAD shows the headers and leaves the one-time token unspent.
  for (int i = 0; i < 2; ++i) {
    auto head = oper.client.Head("/download_prepared_sql/" + token, oper.with_cookie({}));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // "SELECT 7;" and its newline are ten characters. The length is that of the file waiting
    // behind the token, while the body of the HEAD stays empty. It is asked twice because one HEAD
    // that spent the token would spoil just the second.
    EXPECT_EQ(head->get_header_value("Content-Length"), "10");
    EXPECT_TRUE(head->body.empty());
  }
  EXPECT_EQ(oper2.client.Head("/download_prepared_sql/" + token, oper2.with_cookie({}))->status, 403);
  r = oper.get("/download_prepared_sql/" + token);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "SELECT 7;\n");
  EXPECT_NE(r->get_header_value("Content-Disposition").find("P.sql"), std::string::npos);
  // The second GET finds the token spent. The answer is the same as for one that ran out, so the
  // caller cannot tell the two apart.
  r = oper.get("/download_prepared_sql/" + token);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "Brak przygotowanego pliku lub token wygasł.");

  core::ManualClock clock;
  clock.set(std::chrono::system_clock::now());
  // The service keeps a pointer to this local clock, which is why it is set back to null before
  // the test ends. The clock starts at the present time and moves just when the test advances it.
  pipelines::archive_job_services().clock = &clock;
  const std::string late = prepare();
  // Looked up while still valid, since the path is needed afterwards: the entry cannot be asked
  // for once it has expired, and the test wants to know that the file on disk went with it.
  const std::optional<pipelines::PreparedDownload> entry = pipelines::find_prepared_download(late);
  ASSERT_TRUE(entry);
  // 7201 seconds are two hours and one second, past the lifetime of a prepared file.
  clock.advance(7201s);
  r = oper.get("/download_prepared_sql/" + late);
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(fs::exists(entry->path));
  pipelines::archive_job_services().clock = nullptr;
  r = oper.get("/api/prepare_ozk_sql/status/nope");
  EXPECT_EQ(r->status, 404);
}

// A preparation that fails (no key of the console nor the typed one opens
// the archive, staging without room for its content) ends in an error and
// leaves nothing in staging.
TEST_F(ArchiveRoutesTest, AFailedPreparationLeavesNothingInStaging) {
  std::ofstream(base / "f.sql") << std::string(200'000, 'x');
  const fs::path folder = local_root / "prepfail";
  fs::create_directories(folder);
  archive::create_archive(base / "f.sql", folder / "f.ozk", archive_key);
  archive::create_archive(base / "f.sql", folder / "foreign.ozk", core::Fernet::generate_key());
  auto oper = as("oper", "Oper#Pass1");
  struct Case {
    const char* what;
    std::string file, key;
    std::optional<config::SpaceInfo> space;
  };
  const std::uint64_t MiB = 1 << 20;
  // The first case has an archive under one random key and sends another, so neither the sent key
  // nor the console's opens it. The second reports 100 MiB free of 100,000 MiB, below the reserve
  // that must stay free, which a later test finds told as 1.0 GiB; the archive itself would fit
  // easily.
  for (const Case& c : {Case{"another key", "foreign.ozk", core::Fernet::generate_key(), std::nullopt},
                        Case{"less than the reserve free", "f.ozk", "", config::SpaceInfo{100'000 * MiB, 100 * MiB}}}) {
    SCOPED_TRACE(c.what);
    if (c.space) config::detail::set_space_probe([&](const fs::path&) { return *c.space; });
    core::json body = {{"file_name", c.file}, {"database", "prepfail"}, {"repository_id", "1"}};
    if (!c.key.empty()) body["encryption_key"] = c.key;
    auto r = oper.post_json("/api/prepare_ozk_sql", body);
    // The request succeeds although the preparation will fail: the answer just says that the job
    // has started, and the failure is found in its status.
    ASSERT_EQ(r->status, 200) << r->body;
    const std::string job = test_support::body_of(r).at("job_id");
    pipelines::join_archive_threads();
    // Taken away after the join, because the job's thread asks the probe too, and before the next
    // case, because the function refers to this case's values.
    config::detail::set_space_probe(nullptr);
    const core::json s = test_support::body_of(oper.get("/api/prepare_ozk_sql/status/" + job));
    EXPECT_EQ(s.at("status"), "error") << s.dump();
    EXPECT_TRUE(staged_entries().empty()) << core::join(staged_entries(), ",");
  }
}

// An extraction within the request that staging has no room for is refused
// as the server's lack of storage (507), as JSON to a JSON caller, and
// leaves nothing in staging.
TEST_F(ArchiveRoutesTest, AnExtractionWithoutRoomIsALackOfStorage) {
  std::ofstream(base / "n.sql") << std::string(200'000, 'n');
  const fs::path folder = local_root / "noroom";
  fs::create_directories(folder);
  archive::create_archive(base / "n.sql", folder / "n.ozk", archive_key);
  auto oper = as("oper", "Oper#Pass1");
  const std::uint64_t MiB = 1 << 20;
  // The same shortage as in the preparation test, but here the work is done within the request, so
  // the lack of room has to be the answer itself and cannot be left to a job's status.
  config::detail::set_space_probe([&](const fs::path&) { return config::SpaceInfo{100'000 * MiB, 100 * MiB}; });
  for (const char* route : {"/api/extract_ozk", "/download_ozk_sql"}) {
    const bool json = std::string(route) == "/api/extract_ozk";
    // One route is called with a JSON body and the other by its address, as a page's link would.
    // The status is the same for both; the form of the error is checked for the JSON caller.
    auto r = json ? oper.post_json(route, {{"file_name", "n.ozk"}, {"database", "noroom"}, {"repository_id", "1"}})
                  : oper.get(std::string(route) + "?file=n.ozk&database=noroom&repository_id=1");
    EXPECT_EQ(r->status, 507) << route << ": " << r->body;
    if (json) {
      EXPECT_EQ(r->get_header_value("Content-Type").rfind("application/json", 0), 0u);
      EXPECT_FALSE(test_support::body_of(r).value("error", "").empty()) << r->body;
    }
    EXPECT_TRUE(staged_entries().empty()) << core::join(staged_entries(), ",");
  }
  config::detail::set_space_probe(nullptr);
}

// A preparation's job (of a repository's archive, or of an uploaded one)
// ends as the preparation did, in its row: ok at 100 % with its message,
// an error with the failure's text, a stop of the job as cancelled; the
// message is the last line of the job's log either way. (An upload whose
// key or archive is bad is refused before it has a job.)
TEST_F(ArchiveRoutesTest, APreparationsJobEndsAsThePreparationDid) {
  std::ofstream(base / "j.sql") << std::string(300'000, 'y');
  const fs::path folder = local_root / "prepjob";
  fs::create_directories(folder);
  archive::create_archive(base / "j.sql", folder / "j.ozk", archive_key);
  archive::create_archive(base / "j.sql", folder / "foreign.ozk", core::Fernet::generate_key());
  std::ofstream(folder / "bad.ozk") << "not an archive at all";
  const std::string archive_bytes = core::read_file(folder / "j.ozk");
  auto oper = as("oper", "Oper#Pass1");
  const std::uint64_t MiB = 1 << 20;
  // 100 GiB in total and 50 GiB free, well above the reserve, so a case that uses it is not
  // stopped by space.
  const config::SpaceInfo plenty{std::uint64_t{100} << 30, std::uint64_t{50} << 30};
  struct Case {
    const char* name;
    bool upload;  // the upload's extract_sql mode, else a repository's archive
    std::string file, key;
    std::function<config::SpaceInfo()> space;  // the space probe (empty: the real one)
    std::string status, message_head;
    bool full;  // progress 100
  };
  // A stop of the job itself, asked from within its unpacking.
  const auto stop_the_job = [plenty] {
    // The probe is asked while the job checks for room, which makes it a reliable place within the
    // work to request the stop. Called before a job exists, as by an upload's first checks, the
    // list is empty and nothing is cancelled. It reports plenty of room, so the stop is the only
    // reason to end.
    if (const auto ids = jobs::active_job_ids(); !ids.empty()) jobs::request_job_cancel(ids);
    return plenty;
  };
  // Less than the reserve free, for the job's unpacking alone (an upload's
  // own checks before its job see room).
  const auto no_room = [MiB, plenty] {
    // A thread without a job id belongs to the request and sees plenty of room; the job's own
    // thread sees 100 MiB. The same probe therefore lets an uploaded archive be accepted and makes
    // its unpacking fail.
    return jobs::thread_job_id().empty() ? plenty : config::SpaceInfo{100'000 * MiB, 100 * MiB};
  };
  const std::string other_key = core::Fernet::generate_key();
  // Rows with the same head of message for a repository's archive and for an uploaded one check
  // that both kinds of job end alike. In the second row the typed key is wrong and the preparation
  // still succeeds, since the console's own key is tried as well; the third shows the error when
  // neither opens the archive.
  const Case cases[] = {
      {"prepared", false, "j.ozk", "", {}, "ok", "✅ ", true},
      {"a typed key that does not open it, the console's does", false, "j.ozk", other_key, {}, "ok", "✅ ", true},
      {"no key opens it", false, "foreign.ozk", other_key, {}, "error", "❌ ", false},
      {"a damaged archive", false, "bad.ozk", "", {}, "error", "❌ ", false},
      {"no room", false, "j.ozk", "", no_room, "error", "❌ ", false},
      {"a stop", false, "j.ozk", "", stop_the_job, "cancelled", "⛔️ ", false},
      {"uploaded, prepared", true, "j.ozk", archive_key, {}, "ok", "✅ ", true},
      {"uploaded, no room", true, "j.ozk", archive_key, no_room, "error", "❌ ", false},
      {"uploaded, a stop", true, "j.ozk", archive_key, stop_the_job, "cancelled", "⛔️ ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the newest entry of recent_jobs() further down is the job of
    // this case and a stop request left over from another cannot reach it.
    jobs::detail::reset_registry();
    if (c.space) config::detail::set_space_probe([&c](const fs::path&) { return c.space(); });
    // Both ways of starting return an answer with a job_id, so the checks after it need not know
    // which one was used.
    const auto start = [&] {
      if (c.upload) {
        return upload(oper, c.file, archive_bytes,
                      {{"mode", "extract_sql"}, {"server_id", "3"}, {"encryption_key", c.key}, {"database", "prepjob"}});
      }
      core::json body = {{"file_name", c.file}, {"database", "prepjob"}, {"repository_id", "1"}};
      if (!c.key.empty()) body["encryption_key"] = c.key;
      return oper.post_json("/api/prepare_ozk_sql", body);
    };
    const httplib::Result r = start();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    pipelines::join_archive_threads();
    config::detail::set_space_probe(nullptr);
    ASSERT_EQ(jobs::active_jobs_count(), 0);
    const auto recent = jobs::recent_jobs();
    ASSERT_FALSE(recent.empty());
    const std::string id = recent.front().value("id", "");
    auto conn = appdb::app_db_connect();
    // Read from the table and not from the registry in memory: the row is what remains of a job
    // after a restart.
    const auto row = conn.exec("SELECT status, message, progress, log_json FROM operation_jobs WHERE id = $1", {id});
    ASSERT_EQ(row.rows(), 1u) << id;
    EXPECT_EQ(row.at(0, 0).value_or(""), c.status);
    const std::string message = row.at(0, 1).value_or("");
    EXPECT_EQ(message.rfind(c.message_head, 0), 0u) << message;
    // Compares two truths: progress reads 100 exactly when the case expects a full one. An error
    // or a stop that showed 100 per cent would be as wrong as a success that did not.
    EXPECT_EQ(row.at(0, 2).value_or("") == "100", c.full) << row.at(0, 2).value_or("");
    const core::json log = core::read_json(row.at(0, 3).value_or("[]")).value_or(core::json());
    // A missing log is read as an empty list and fails here, so that back() on the next line has
    // an element to return.
    ASSERT_TRUE(log.is_array() && !log.empty()) << log.dump();
    EXPECT_EQ(log.back(), message);
    EXPECT_FALSE(jobs::task_status().flag("cancel_requested"));
    if (c.status == "ok") {
      // The prepared file is the archive's SQL; fetching it takes it away.
      const core::json status =
          test_support::body_of(oper.get("/api/prepare_ozk_sql/status/" + test_support::body_of(r).at("job_id").get<std::string>()));
      ASSERT_EQ(status.at("status"), "ready") << status.dump();
      // Downloading is part of the clean-up: a prepared file waits in staging until it is fetched,
      // so without this the check at the end would find the files of the successful cases.
      auto got = oper.get("/download_prepared_sql/" + status.at("token").get<std::string>());
      ASSERT_EQ(got->status, 200);
      EXPECT_EQ(got->body.size(), 300'000u);
    }
  }
  EXPECT_TRUE(staged_entries().empty()) << core::join(staged_entries(), ",");
}

// A share whose archive reads wait at a gate: the first read of an .ozk
// file says that the copy began and waits until the gate opens; every
// read of such a file is counted.
struct ReadGate {
  // One mutex guards all the fields, and one condition variable serves both directions: the reader
  // tells the test that it began, and the test tells the reader that the gate is open. Either side
  // waits for its own flag, so a wake-up meant for the other does no harm.
  std::mutex mutex;
  std::condition_variable changed;
  bool began = false, open = false;
  int reads = 0;
};

// Wraps an open file of the share, owns it, and passes everything on; read() alone waits at the
// gate first. Writing stays undisturbed.
class GatedFile : public repo::SmbFile {
 public:
  GatedFile(std::unique_ptr<repo::SmbFile> inner, std::shared_ptr<ReadGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  // Counts the call, reports that reading began and waits for the gate. Once the gate is open
  // later calls pass without waiting but are still counted, which is how the test learns whether
  // the copy went on after its stop. The mutex is released before the real read, so the test can
  // look at the gate during a slow transfer.
  std::size_t read(char* buffer, std::size_t size) override {
    {
      std::unique_lock lock(gate_->mutex);
      ++gate_->reads;
      gate_->began = true;
      gate_->changed.notify_all();
      // A gate never opened fails the test rather than holding it.
      gate_->changed.wait_for(lock, 60s, [this] { return gate_->open; });
    }
    return inner_->read(buffer, size);
  }
  void write(const char* buffer, std::size_t size) override { inner_->write(buffer, size); }
  void close() override { inner_->close(); }
  repo::SmbEntryInfo info() override { return inner_->info(); }

 private:
  std::unique_ptr<repo::SmbFile> inner_;
  std::shared_ptr<ReadGate> gate_;
};

// Passes each operation on to the real connection. open() is the one that differs, since it
// decides which files get the gate.
class GatedConnection : public repo::SmbConnection {
 public:
  GatedConnection(std::shared_ptr<repo::SmbConnection> inner, std::shared_ptr<ReadGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  std::optional<repo::SmbEntryInfo> stat(const std::string& unc) override { return inner_->stat(unc); }
  std::vector<repo::SmbDirEntry> list(const std::string& unc) override { return inner_->list(unc); }
  void mkdir(const std::string& unc) override { inner_->mkdir(unc); }
  void remove(const std::string& unc) override { inner_->remove(unc); }
  void rename(const std::string& from, const std::string& to, bool replace) override { inner_->rename(from, to, replace); }
  std::unique_ptr<repo::SmbFile> open(const std::string& unc, std::string_view mode) override {
    auto file = inner_->open(unc, mode);
    // Only archives opened for reading are gated. The comparison ignores case, as file names on
    // such a share do. Other files are returned as they are, so what the console does on the share
    // besides the copy is neither held nor counted.
    if (mode.starts_with("r") && core::ends_with(core::ascii_lower(unc), ".ozk"))
      return std::make_unique<GatedFile>(std::move(file), gate_);
    return file;
  }
  repo::SmbVolumeStats stat_volume(const std::string& unc) override { return inner_->stat_volume(unc); }

 private:
  std::shared_ptr<repo::SmbConnection> inner_;
  std::shared_ptr<ReadGate> gate_;
};

// Hands out gated connections over the real connector. They share one gate, so the reads are
// counted together however many connections the code under test opens.
class GatedConnector : public repo::SmbConnector {
 public:
  GatedConnector(std::shared_ptr<repo::SmbConnector> inner, std::shared_ptr<ReadGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  std::shared_ptr<repo::SmbConnection> connect(const std::string& server, const std::string& username,
                                               const std::string& password) override {
    return std::make_shared<GatedConnection>(inner_->connect(server, username, password), gate_);
  }

 private:
  std::shared_ptr<repo::SmbConnector> inner_;
  std::shared_ptr<ReadGate> gate_;
};

// A preparation of an archive on a share, stopped while its copy into
// staging reads: the copy reads no further, and the job ends cancelled.
TEST_F(ArchiveRoutesTest, AStopEndsAPreparationsCopyFromAShare) {
  if (on_share.empty()) {
    // In strict mode a missing share is a failure instead of a skip, so that an environment meant
    // to have one cannot pass without running this test.
    if (std::getenv("QUORV_TEST_STRICT") != nullptr && std::string(std::getenv("QUORV_TEST_STRICT")) == "1")
      FAIL() << "QUORV_TEST_SMB_* not set and QUORV_TEST_STRICT is set";
    GTEST_SKIP() << "QUORV_TEST_SMB_* not set";
  }
  // Bytes that do not compress: the archive takes several reads.
  std::ofstream(base / "s.sql", std::ios::binary) << core::random_bytes(5 << 20);
  fs::create_directories(on_share / "prepsmb");
  fs::permissions(on_share / "prepsmb", fs::perms::all);
  // The archive is written straight into the share's folder by its local path, so it does not pass
  // the gate and the count begins with the job's first read.
  archive::create_archive(base / "s.sql", on_share / "prepsmb" / "s.ozk", archive_key);
  auto gate = std::make_shared<ReadGate>();
  repo::set_smb_connector(std::make_shared<GatedConnector>(
      repo::make_libsmbclient_connector(std::atoi(env("QUORV_TEST_SMB_PORT").c_str())), gate));
  // The access state is reset with each change of the connector, here and again below, so that the
  // reads of this test go through the gated connector and those of later tests do not.
  repo::detail::reset_repo_access_state();
  jobs::detail::reset_registry();
  auto oper = as("oper", "Oper#Pass1");
  const auto r = oper.post_json("/api/prepare_ozk_sql",
                                {{"file_name", "s.ozk"}, {"database", "prepsmb"}, {"repository_id", "2"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  bool began = false;
  {
    std::unique_lock lock(gate->mutex);
    began = gate->changed.wait_for(lock, 60s, [&] { return gate->began; });
  }
  EXPECT_TRUE(began) << "the copy never read the archive";
  // The stop is requested while the copy waits inside its first read, and the gate is opened after
  // that. In the other order the copy could get several reads further before the stop arrived, and
  // the count below would depend on timing.
  jobs::request_job_cancel(jobs::active_job_ids());
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  pipelines::join_archive_threads();
  repo::set_smb_connector(repo::make_libsmbclient_connector(std::atoi(env("QUORV_TEST_SMB_PORT").c_str())));
  repo::detail::reset_repo_access_state();
  {
    std::lock_guard lock(gate->mutex);
    // One read is the one that was held. It returns its bytes when the gate opens, and the copy
    // must notice the stop before it asks for more; the 5 MiB of random data make sure that there
    // would have been more to ask for.
    EXPECT_EQ(gate->reads, 1) << "the copy read on after its stop";
  }
  ASSERT_EQ(jobs::active_jobs_count(), 0);
  const auto recent = jobs::recent_jobs();
  ASSERT_FALSE(recent.empty());
  auto conn = appdb::app_db_connect();
  // The job's row is consulted for the ending, so that a stop which just broke off the thread
  // without recording cancelled would be found.
  const auto row =
      conn.exec("SELECT status, message FROM operation_jobs WHERE id = $1", {recent.front().value("id", "")});
  ASSERT_EQ(row.rows(), 1u);
  EXPECT_EQ(row.at(0, 0).value_or(""), "cancelled");
  EXPECT_EQ(row.at(0, 1).value_or("").rfind("⛔️ ", 0), 0u) << row.at(0, 1).value_or("");
  EXPECT_TRUE(staged_entries().empty()) << core::join(staged_entries(), ",");
}

// With less than the reserve free in staging, even a small upload is
// refused before its bytes come, with the free and the reserved space named.
TEST_F(ArchiveRoutesTest, AnUploadWithoutRoomInStagingNamesTheFreeAndReservedSpace) {
  const std::uint64_t MiB = 1 << 20;
  // 100 MiB free of 100,000 MiB. The upload has ten bytes and would fit, so the refusal can come
  // just from the reserve.
  config::detail::set_space_probe([&](const fs::path&) { return config::SpaceInfo{100'000 * MiB, 100 * MiB}; });
  auto oper = as("oper", "Oper#Pass1");
  auto r = upload(oper, "small.sql", "SELECT 1;\n", {{"mode", "import"}, {"database", "shop"}});
  config::detail::set_space_probe(nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 507) << r->body;
  const std::string error = test_support::body_of(r).at("error");
  // The two numbers belong to the probe above and to the reserve: 100.0 MiB is what is free and
  // 1.0 GiB what has to stay free. A change of the default reserve has to be followed here.
  EXPECT_NE(error.find("100.0 MiB"), std::string::npos) << error;
  EXPECT_NE(error.find("1.0 GiB"), std::string::npos) << error;
  EXPECT_TRUE(staged_entries().empty()) << core::join(staged_entries(), ",");
}

// Reads one archive several times at once from a small pool of decoding workers, and once from a
// pool that others have emptied. Each read must give the full SQL even if it gets no extra worker,
// and at the end the pool must be as full as it was.
TEST_F(ArchiveRoutesTest, SqlReadsAtOnceShareTheDecodingWorkersAndGiveThemBack) {
  // XZ's fastest preset cuts 1 MiB blocks: several, so that the blocks are
  // decoded on parallel workers.
  const std::string sql = core::hex_encode(core::random_bytes(2'500'000));
  std::ofstream(base / "par.sql") << sql;
  const fs::path folder = local_root / "server_3_Old" / "shared";
  fs::create_directories(folder);
  archive::detail::create_archive(base / "par.sql", folder / "par.ozk", archive_key, 0, {}, std::nullopt, "en", {});
  auto oper = as("oper", "Oper#Pass1");
  auto oper2 = as("oper2", "Oper#Pass2");
  const std::string url = "/download_ozk_sql?file=par.ozk&database=shared&server_id=3&repository_id=1";
  struct Case {
    const char* what;
    int pool, taken_by_others;
  };
  // In the first case three readers compete for three workers. In the second two workers are held
  // by the test itself, so the download starts with nothing free and has to finish nonetheless;
  // waiting for a worker would hang, as the test gives them back just after the answer.
  for (const Case& c : {Case{"a prepared file and two downloads on a pool of three", 3, 0},
                        Case{"a download on a pool that has none free", 2, 2}}) {
    SCOPED_TRACE(c.what);
    pipelines::detail::set_decode_pool_size_for_tests(c.pool);
    std::optional<pipelines::DecodeWorkers> others;
    // The optional holds the workers for as long as it has a value. Resetting it further down
    // returns them, which has to happen before the free ones are counted.
    if (c.taken_by_others > 0) others = pipelines::take_decode_workers(c.taken_by_others);
    std::string job;
    if (c.taken_by_others == 0) {
      auto r = oper.post_json("/api/prepare_ozk_sql", {{"file_name", "par.ozk"}, {"database", "shared"},
                                                       {"server_id", 3}, {"repository_id", 1}});
      ASSERT_EQ(r->status, 200) << r->body;
      job = test_support::body_of(r).at("job_id");
    }
    std::string second;
    // Uses an account and a session of its own, so the two downloads are independent. In the
    // second case the thread ends at once and its empty result is not looked at.
    std::thread at_once([&] {
      if (c.taken_by_others > 0) return;
      auto r = oper2.get(url);
      second = r && r->status == 200 ? r->body : "no answer";
    });
    auto r = oper.get(url);
    at_once.join();
    pipelines::join_archive_threads();
    ASSERT_EQ(r->status, 200) << r->body;
    // Compared as a truth and not with EXPECT_EQ, which would print both texts, five million
    // characters each, when they differ.
    EXPECT_TRUE(r->body == sql);
    if (c.taken_by_others == 0) {
      EXPECT_TRUE(second == sql);
      const core::json s = test_support::body_of(oper.get("/api/prepare_ozk_sql/status/" + job));
      ASSERT_EQ(s.at("status"), "ready") << s.dump();
      r = oper.get("/download_prepared_sql/" + s.at("token").get<std::string>());
      ASSERT_EQ(r->status, 200);
      EXPECT_TRUE(r->body == sql);
    }
    others.reset();
    // Every reader has to return what it took, on whichever path it finished. A worker kept would
    // leave the number below the size of the pool and, over time, slow down every later read.
    EXPECT_EQ(pipelines::decode_workers_free(), c.pool);
  }
  pipelines::detail::set_decode_pool_size_for_tests(0);
  EXPECT_TRUE(staged_entries().empty()) << core::join(staged_entries(), ",");
}

// A database folder turned into a link leading out of the repository after
// an import was set up is not followed when the file is placed.
TEST_F(ArchiveRoutesTest, AnImportPlacesNothingThroughALinkMadeAfterItsSetUp) {
  const fs::path outside = base / "import_outside";
  fs::create_directories(outside);
  const fs::path folder = local_root / "server_3_Old" / "relinked";
  fs::create_directories(folder);
  const std::string name = "relinked_2024-07-07_07-07-07.ozk";
  const fs::path dir = staging / "relinked_import";
  fs::create_directories(dir);
  core::write_file_atomic(dir / name, random_text(10'000));
  // Runs at the last moment before the file is placed, after the import has prepared its way. The
  // real folder is replaced by a link at just this point, which a check made earlier cannot see;
  // the placement itself has to notice it.
  pipelines::upload_services().before_placement = [&](const std::string&, const std::string&) {
    fs::remove_all(folder);
    fs::create_directory_symlink(outside, folder);
  };
  pipelines::UploadImportJob job;
  job.job_id = "upload-relinked";
  job.temp_path = (dir / name).string();
  job.temp_dir = dir.string();
  job.original_name = name;
  job.database = "relinked";
  job.sid = 3;
  job.rid = 1;
  ASSERT_TRUE(jobs::acquire_job(job.job_id, "upload:relinked"));
  pipelines::run_upload_import_job(job);
  // Removed before the test ends, since the function refers to its local paths and the next import
  // would call it again.
  pipelines::upload_services().before_placement = nullptr;
  EXPECT_TRUE(fs::is_empty(outside));
  // The link is still a link: the import neither followed it nor replaced it with a folder of its
  // own.
  EXPECT_TRUE(fs::is_symlink(folder));
  EXPECT_TRUE(jobs::task_status().flag("error")) << jobs::task_status().get_string("message");
  EXPECT_NE(jobs::task_status().get_string("message").find("leads out of the repository through a link"),
            std::string::npos)
      << jobs::task_status().get_string("message");
  fs::remove(folder);
}

// An import that asked for a report e-mail that is not sent tells it at its
// end, placed or failed: the final message names the e-mail's failure and
// is the log's last line.
TEST_F(ArchiveRoutesTest, AnImportTellsAReportEmailNotSent) {
  // A report e-mail needs a server, a sender and a recipient to be configured before it is
  // attempted. The settings are loaded again after the loop, so that the import sees them in
  // force.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"smtp_server", "smtp.example.test"}, {"email_from", "backup@example.test"}, {"email_to", "admin@example.test"}})
    appdb::set_setting("app", key, std::string_view(value));
  appdb::load_runtime_settings();
  int sent = 0;
  // Replaces the two senders. The first counts its calls, gives a reason and fails; the reason is
  // written just when the caller passed a place for it. The second always reports success, so the
  // warning can come from the e-mail alone.
  reports::set_report_senders({[&](const std::string&, const std::string&, const std::vector<notify::MailAttachment>&,
                                   std::string* failure) {
                                 ++sent;
                                 if (failure) *failure = "Błąd SMTP: 554 refused";
                                 return false;
                               },
                               [](const std::string&, const std::string&, const core::json&) { return true; }});
  struct Case {
    std::string db;
    bool file_there;
    std::string opening;
  };
  // The second case names a staged file that was never written, so the import itself fails. The
  // report is still due then, and its failure has to be added to a message that already tells an
  // error.
  for (const Case& c : {Case{"mailed", true, "✅ "}, Case{"mailedgone", false, "❌ "}}) {
    SCOPED_TRACE(c.db);
    sent = 0;
    const std::string name = c.db + "_2024-08-08_08-08-08.ozk";
    const fs::path dir = staging / (c.db + "_import");
    fs::create_directories(dir);
    if (c.file_there) core::write_file_atomic(dir / name, random_text(10'000));
    pipelines::UploadImportJob job;
    job.job_id = "upload-" + c.db;
    job.temp_path = (dir / name).string();
    job.temp_dir = dir.string();
    job.original_name = name;
    job.database = c.db;
    job.sid = 3;
    job.rid = 1;
    job.send_email_report = true;
    ASSERT_TRUE(jobs::acquire_job(job.job_id, "upload:" + c.db));
    pipelines::run_upload_import_job(job);
    const core::json st = jobs::task_status().copy();
    const std::string message = st.value("message", "");
    EXPECT_EQ(message.rfind(c.opening, 0), 0u) << message;
    // The message starts with how the import ended and ends with the warning, so the failed e-mail
    // neither hides the result nor turns a success into an error.
    EXPECT_TRUE(message.ends_with(" ⚠️ Warning: The report e-mail was not sent: Błąd SMTP: 554 refused")) << message;
    ASSERT_TRUE(st["log"].is_array() && !st["log"].empty()) << st.dump();
    EXPECT_EQ(st["log"].back(), message);
    // A failed e-mail is not tried again within the same import.
    EXPECT_EQ(sent, 1);
  }
  reports::set_report_senders({});
}

// Asks for deletions that leave the repository by a folder named "..", by a linked folder, by a
// linked file and by a path in the file name, first with local files as an administrator, then as
// a limited user, then in a bucket. The file outside must survive all of it, as well as the clear
// at the end.
TEST_F(ArchiveRoutesTest, DeletionsStayInsideTheRepository) {
  const fs::path outside = base / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "victim.ozk") << "keep";
  const fs::path db = local_root / "del";
  fs::create_directories(db);
  // The files need no valid content, because deletion goes by name and place and does not open an
  // archive.
  for (const char* f : {"a.ozk", "b.sql.gz"}) std::ofstream(db / f) << "x";
  fs::create_symlink(outside / "victim.ozk", db / "link.ozk");
  fs::create_directory_symlink(outside, local_root / "away");
  auto keeper = as("keeper", "Keep#Pass1");
  // The settings right alone gives no right on the databases.
  auto r = keeper.post_json("/api/repository/delete_backups",
                            {{"repository_id", 1}, {"items", core::json::array({{{"database", "del"}, {"filename", "a.ozk"}}})}});
  EXPECT_EQ(test_support::body_of(r).at("errors")[0], "a.ozk: brak uprawnień do bazy del");
  EXPECT_TRUE(fs::exists(db / "a.ozk"));
  auto root = as("root", "Root#Pass1");
  // Eight items in one request: one that can be deleted, the same file again under the other field
  // name, four that lead elsewhere, one with a foreign extension and one that is no object. A bad
  // item must not stop the rest.
  r = root.post_json("/api/repository/delete_backups",
                            {{"repository_id", 1},
                             {"items", core::json::array({{{"database", "del"}, {"filename", "a.ozk"}},
                                                          {{"database", "del"}, {"file_name", "a.ozk"}},
                                                          {{"database", ".."}, {"filename", "victim.ozk"}},
                                                          {{"database", "away"}, {"filename", "victim.ozk"}},
                                                          {{"database", "del"}, {"filename", "link.ozk"}},
                                                          {{"database", "del"}, {"filename", "../x.ozk"}},
                                                          {{"database", "del"}, {"filename", "c.txt"}},
                                                          "junk"})}});
  ASSERT_EQ(r->status, 200) << r->body;
  core::json j = test_support::body_of(r);
  EXPECT_EQ(j.at("deleted_count"), 1) << r->body;
  EXPECT_EQ(j.at("ok"), false);
  // Seven errors for eight items, in the order of the request and without an entry for the
  // success. The first deletion leaves no error, so index 0 is the repeated a.ozk, now missing,
  // index 5 is c.txt and index 6 the item that is plain text.
  ASSERT_EQ(j.at("errors").size(), 7u) << r->body;
  EXPECT_EQ(j.at("errors")[0], "a.ozk: plik nie istnieje");
  EXPECT_EQ(j.at("errors")[5], "c.txt: niedozwolone rozszerzenie");
  EXPECT_EQ(j.at("errors")[6], "Nieprawidłowy element listy");
  EXPECT_TRUE(fs::exists(outside / "victim.ozk"));
  // The link in the repository stays as well: it is not deleted as if it were a backup of that
  // name.
  EXPECT_TRUE(fs::is_symlink(db / "link.ozk"));
  EXPECT_FALSE(fs::exists(db / "a.ozk"));
  // A user who is not an administrator reads the names only, never a path
  // of this host, whatever refused the file.
  auth::add_user("delkeeper", "DelKeep#Pass1", "user",
                 nlohmann::ordered_json{{"can_settings", true}, {"can_backup_restore", true},
                                        {"allowed_databases", nlohmann::ordered_json::array({"3:del", "3:away"})}});
  // The limited account may reach del and away on server 3, so the links are made again inside
  // that server's folder. Without the rights the request would be refused before the links were
  // looked at.
  const fs::path on_server = local_root / "server_3_Old";
  fs::create_directories(on_server / "del");
  fs::create_symlink(outside / "victim.ozk", on_server / "del" / "link.ozk");
  fs::create_directory_symlink(outside, on_server / "away");
  r = as("delkeeper", "DelKeep#Pass1")
          .post_json("/api/repository/delete_backups",
                     {{"repository_id", 1},
                      {"items", core::json::array({{{"database", "del"}, {"filename", "a.ozk"}, {"server_id", 3}},
                                                   {{"database", "away"}, {"filename", "victim.ozk"}, {"server_id", 3}},
                                                   {{"database", "del"}, {"filename", "link.ozk"}, {"server_id", 3}}})}});
  ASSERT_EQ(r->status, 200) << r->body;
  j = test_support::body_of(r);
  EXPECT_EQ(j.at("deleted_count"), 0) << r->body;
  ASSERT_EQ(j.at("errors").size(), 3u) << r->body;
  // A missing file, a file behind a linked folder and a linked file all get the same words, so
  // this user cannot tell from the answer that links exist.
  EXPECT_EQ(j.at("errors")[0], "a.ozk: plik nie istnieje");
  EXPECT_EQ(j.at("errors")[1], "victim.ozk: plik nie istnieje");
  EXPECT_EQ(j.at("errors")[2], "link.ozk: plik nie istnieje");
  for (const auto& e : j.at("errors")) {
    EXPECT_EQ(e.get<std::string>().find(base.string()), std::string::npos) << e;
    // The temporary folder may itself be reached through a link, and then a path can be shown in
    // two forms. Both the form used here and the resolved one must be absent.
    EXPECT_EQ(e.get<std::string>().find(fs::weakly_canonical(base).string()), std::string::npos) << e;
  }
  EXPECT_TRUE(fs::exists(outside / "victim.ozk"));
  EXPECT_TRUE(fs::is_symlink(on_server / "del" / "link.ozk"));
  // Removes the link and not the folder it leads to.
  fs::remove(on_server / "away");
  // Each body has one fault and is refused as a whole. The list {1} is there so that the
  // repository is judged with a list that is not empty; its element is not looked at because the
  // repository is refused first.
  for (const auto& [body, error] : std::vector<std::pair<core::json, std::string>>{
           {{{"repository_id", 0}, {"items", {1}}}, "Brak ID repozytorium"},
           {{{"repository_id", "1"}, {"items", core::json::array()}}, "Brak plików do usunięcia"},
           {{{"repository_id", "abc"}, {"items", {1}}}, "Repozytorium nie istnieje"}}) {
    r = root.post_json("/api/repository/delete_backups", body);
    EXPECT_EQ(test_support::body_of(r).at("error"), error);
  }
  if (!s3_config.is_null()) {
    const auto cfg = *repo::parse_s3_config(s3_config);
    const std::string ak = env("QUORV_TEST_S3_ACCESS_KEY"), sk = env("QUORV_TEST_S3_SECRET_KEY");
    repo::put_file(cfg, ak, sk, (outside / "victim.ozk").string(), repo::object_key(cfg, "x.ozk"));
    // x.ozk lies directly under the repository's prefix and s.ozk in the database's part of it.
    // Both ways of writing a step upwards would arrive at x.ozk if the key were put together as a
    // path and resolved.
    repo::put_file(cfg, ak, sk, (outside / "victim.ozk").string(), repo::object_key(cfg, "del", "s.ozk"));
    r = root.post_json("/api/repository/delete_backups",
                         {{"repository_id", 3},
                          {"items", core::json::array({{{"database", "del"}, {"filename", "../x.ozk"}},
                                                       {{"database", ".."}, {"filename", "x.ozk"}},
                                                       {{"database", "del"}, {"filename", "s.ozk"}}})}});
    j = test_support::body_of(r);
    EXPECT_EQ(j.at("deleted_count"), 1) << r->body;
    // The size lookup gives a value for an object that exists and none for one that does not, so
    // it serves as a check for existence.
    EXPECT_TRUE(repo::head_object_size(cfg, ak, sk, repo::object_key(cfg, "x.ozk")));
    EXPECT_FALSE(repo::head_object_size(cfg, ak, sk, repo::object_key(cfg, "del", "s.ozk")));
  }
  // Clearing walks no linked folder and leaves what is no backup.
  std::ofstream(db / "roles.sql") << "r";
  r = root.post_json("/api/repository/clear", {{"repository_id", "1"}});
  ASSERT_EQ(r->status, 200) << r->body;
  // A clear without trouble answers null for the errors and not an empty list.
  EXPECT_EQ(test_support::body_of(r).at("errors"), nullptr);
  EXPECT_TRUE(fs::exists(outside / "victim.ozk"));
  EXPECT_TRUE(fs::exists(db / "roles.sql"));
  EXPECT_FALSE(fs::exists(db / "b.sql.gz"));
  // An id that is no number counts as a repository that does not exist, while the operator in the
  // next request is refused for lacking the settings right.
  r = root.post_json("/api/repository/clear", {{"repository_id", "zz"}});
  EXPECT_EQ(r->status, 404);
  r = as("oper", "Oper#Pass1").post_json("/api/repository/clear", {{"repository_id", "1"}});
  EXPECT_EQ(r->status, 403);
  std::ifstream in(base / "logs" / "history.csv");
  // The history is read whole as text; the two words searched for are the names under which
  // deletions and clears are recorded.
  const std::string history{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(history.find("DeleteBackups"), std::string::npos);
  EXPECT_NE(history.find("ClearRepository"), std::string::npos);
  fs::remove(local_root / "away");
}

// A clear's removal errors name each file by its path on the host: an
// administrator reads them whole, a settings user who is none reads them
// cut below the repository, as the other routes' errors.
TEST_F(ArchiveRoutesTest, TheClearsRemovalErrorsNameNoHostPathToOneWhoIsNoAdministrator) {
  if (on_share.empty()) GTEST_SKIP() << "QUORV_TEST_SMB_* not set";
  const fs::path held = on_share / "held-clear";
  // The folder is laid out like a repository of its own below the share's test folder, and a row
  // that points at it is added for this test, so the locked folder does not disturb the tests that
  // use repository 2.
  const fs::path folder = held / "server_3_Old" / "shop";
  fs::create_directories(folder);
  fs::permissions(held, fs::perms::all);
  fs::permissions(held / "server_3_Old", fs::perms::all);
  // The share's account may read the folder but not remove from it.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(folder / "shop_2026-12-30_10-00-00.ozk") << "x";
  const std::string root_path = "//" + env("QUORV_TEST_SMB_HOST") + "/" + env("QUORV_TEST_SMB_SHARE") + "/qv-arc-" +
                                tag + "/held-clear";
  auto conn = appdb::app_db_connect();
  conn.exec("INSERT INTO repositories (id, name, path, username, password, storage_type) VALUES "
            "(62, 'held', $1, $2, $3, 'filesystem')",
            {root_path, env("QUORV_TEST_SMB_USER"),
             appdb::PgParam::bytes(appdb::encrypt_value(env("QUORV_TEST_SMB_PASSWORD")))});
  struct Case {
    const char* user;
    const char* password;
    bool sees_host_paths;
  };
  // The same clear is sent twice. That works because the file cannot be removed: the second user
  // meets the same error about the same file, and just the wording may differ.
  for (const Case& c : {Case{"tidier", "Tidy#Pass1", false}, Case{"root", "Root#Pass1", true}}) {
    SCOPED_TRACE(c.user);
    auto r = as(c.user, c.password).post_json("/api/repository/clear", {{"repository_id", 62}});
    ASSERT_EQ(r->status, 200) << r->body;
    const core::json errors = test_support::body_of(r).at("errors");
    ASSERT_TRUE(errors.is_array() && errors.size() == 1) << r->body;
    const std::string error = errors.at(0);
    EXPECT_NE(error.find("shop_2026-12-30_10-00-00.ozk"), std::string::npos) << error;
    // Compares two truths, so one line covers both users: the repository's folder must appear for
    // the administrator and must not appear for the other. The next line does the same for the
    // host.
    EXPECT_EQ(error.find("qv-arc-" + tag) != std::string::npos, c.sees_host_paths) << error;
    EXPECT_EQ(error.find(env("QUORV_TEST_SMB_HOST")) != std::string::npos, c.sees_host_paths) << error;
  }
  EXPECT_TRUE(fs::exists(folder / "shop_2026-12-30_10-00-00.ozk"));
  conn.exec("DELETE FROM repositories WHERE id = 62");
  std::error_code ec;
  fs::remove_all(held, ec);
}

// Shows the page, sends a confirmation that does not count and then one that does. The backup lies
// two folders down and has its extension in capitals, so the clean-up must search deeply and
// ignore case; the .sql file beside it is no backup and must stay.
TEST_F(ArchiveRoutesTest, CleanupPageCountsThenDeletesOnConfirmation) {
  const fs::path db = local_root / "clean" / "deep";
  fs::create_directories(db);
  std::ofstream(db / "A.OZK") << std::string(1000, 'a');
  std::ofstream(db / "keep.sql") << "k";
  auto keeper = as("tidier", "Tidy#Pass1");
  auto r = keeper.get("/cleanup_repository/1");
  ASSERT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("/cleanup_repository/1"), std::string::npos) << r->body;
  // The confirmation has to be exactly "yes". "Yes" is redirected like the real one, so the status
  // alone does not tell whether anything was deleted and the file has to be checked.
  r = keeper.post_form("/cleanup_repository/1", {{"confirm", "Yes"}});
  EXPECT_EQ(r->status, 302);
  EXPECT_TRUE(fs::exists(db / "A.OZK"));
  r = keeper.post_form("/cleanup_repository/1", {{"confirm", "yes"}});
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/settings#repos");
  EXPECT_FALSE(fs::exists(db / "A.OZK"));
  EXPECT_TRUE(fs::exists(db / "keep.sql"));
  r = keeper.get("/cleanup_repository/999");
  EXPECT_EQ(r->get_header_value("Location"), "/settings#repos");
}

// A clear removes only the backups the user's rights reach, as deleting
// each of them by name would: a user narrowed to a server or a database
// clears that server's or database's backups and leaves every other one, a
// user without a right on databases is refused, and a user whose rights are
// not narrowed clears every backup file, on a local folder and on a share.
TEST_F(ArchiveRoutesTest, ClearReachesOnlyWhatTheRightsReach) {
  auth::add_user("srvclear", "SrvClear#Pass1", "user",
                 nlohmann::ordered_json{{"can_settings", true}, {"can_backup_restore", true},
                                        {"allowed_servers", nlohmann::ordered_json::array({3})}});
  auth::add_user("dbclear", "DbClear#Pass1", "user",
                 nlohmann::ordered_json{{"can_settings", true}, {"can_backup_restore", true},
                                        {"allowed_databases", nlohmann::ordered_json::array({"3:shop"})}});
  auth::add_user("allclear", "AllClear#Pass1", "user",
                 nlohmann::ordered_json{{"can_settings", true}, {"can_backup_restore", true}});
  // The layout has a server folder with and without the server's name, another server, a database
  // folder without a server, a file one level too deep, one level too high, one at the top, and a
  // file that is no backup. That last one must remain the last entry, because the next line leaves
  // it out by its position.
  const std::vector<std::string> layout = {
      "server_3_Old/shop/shop_20260101_0100.ozk", "server_3_Old/crm/crm_20260101_0100.sql.gz",
      "server_3/shop/shop_20250101_0100.7z",      "server_4_Other/shop/shop_20260101_0100.ozk",
      "shop/shop_20240101_0100.ozk",              "server_3_Old/shop/deep/shop_1.ozk",
      "server_3_Old/stray.ozk",                   "top.ozk",
      "server_3_Old/shop/notes.txt"};
  const std::vector<std::string> every = {layout.begin(), layout.end() - 1};
  struct Where {
    int id;
    fs::path folder;
    std::string stored;
  };
  // The same cases run in two places: a local folder, and a folder on the share if there is one.
  // The rows 50 and 51 are removed at the end.
  std::vector<Where> places = {{50, base / "clear_local", (base / "clear_local").string()}};
  if (!on_share.empty())
    places.push_back({51, on_share / "clear",
                      "//" + env("QUORV_TEST_SMB_HOST") + "/" + env("QUORV_TEST_SMB_SHARE") + "/qv-arc-" + tag +
                          "/clear"});
  {
    auto conn = appdb::app_db_connect();
    conn.exec("INSERT INTO repositories (id, name, path, storage_type) VALUES (50, 'clear here', $1, 'filesystem')",
              {places.front().stored});
    if (places.size() > 1)
      conn.exec("INSERT INTO repositories (id, name, path, username, password, storage_type) VALUES (51, "
                "'clear there', $1, $2, $3, 'filesystem')",
                {places.back().stored, env("QUORV_TEST_SMB_USER"),
                 appdb::PgParam::bytes(appdb::encrypt_value(env("QUORV_TEST_SMB_PASSWORD")))});
  }
  struct Case {
    std::string user, password;
    bool page;  // the clean-up page's form instead of the interface
    int status;
    std::vector<std::string> deleted;
  };
  // The limited users reach files in server_3_Old and in server_3, as both names mean server 3.
  // The file in deep and the stray one belong to no database by their place, so neither user gets
  // them. The last two rows delete all eight backups of the layout, and notes.txt survives every
  // case.
  const std::vector<Case> cases = {
      {"srvclear", "SrvClear#Pass1", false, 200,
       {"server_3_Old/shop/shop_20260101_0100.ozk", "server_3_Old/crm/crm_20260101_0100.sql.gz",
        "server_3/shop/shop_20250101_0100.7z"}},
      {"dbclear", "DbClear#Pass1", false, 200,
       {"server_3_Old/shop/shop_20260101_0100.ozk", "server_3/shop/shop_20250101_0100.7z"}},
      {"dbclear", "DbClear#Pass1", true, 302,
       {"server_3_Old/shop/shop_20260101_0100.ozk", "server_3/shop/shop_20250101_0100.7z"}},
      {"keeper", "Keep#Pass1", false, 403, {}},
      {"keeper", "Keep#Pass1", true, 302, {}},
      {"allclear", "AllClear#Pass1", false, 200, every},
      {"root", "Root#Pass1", true, 302, every},
  };
  for (const Where& w : places) {
    for (const Case& c : cases) {
      SCOPED_TRACE(w.stored + " " + c.user + (c.page ? " page" : ""));
      // Laid out anew for each case, since the one before may have deleted some of it.
      fs::remove_all(w.folder);
      for (const std::string& f : layout) {
        fs::create_directories((w.folder / f).parent_path());
        std::ofstream(w.folder / f) << "x";
      }
      // The files were made by the user who runs the tests; on the share another account has to be
      // able to delete them, or the clear would fail for that reason and not for a missing right.
      fs::permissions(w.folder, fs::perms::all);
      for (const auto& e : fs::recursive_directory_iterator(w.folder))
        fs::permissions(e.path(), fs::perms::all);
      auto user = as(c.user, c.password);
      const std::string id = std::to_string(w.id);
      // The page's form and the interface must reach the same files. The page answers with a
      // redirect in all cases, a refusal included, so for its cases the result is read from the
      // folder alone.
      auto r = c.page ? user.post_form("/cleanup_repository/" + id, {{"confirm", "yes"}})
                      : user.post_json("/api/repository/clear", {{"repository_id", id}});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status) << r->body;
      if (c.status == 200) {
        EXPECT_EQ(test_support::body_of(r).at("deleted_count"), c.deleted.size());
      } else if (c.status == 403) {
        EXPECT_EQ(test_support::body_of(r).at("error"), "You have no rights to the backups in this repository");
      }
      for (const std::string& f : layout) {
        // Every file of the layout is checked in both directions: those on the list must be gone
        // and the others must still be there, so neither too much nor too little can be cleared
        // unnoticed.
        const bool gone = std::find(c.deleted.begin(), c.deleted.end(), f) != c.deleted.end();
        EXPECT_EQ(fs::exists(w.folder / f), !gone) << f;
      }
    }
  }
  auto conn = appdb::app_db_connect();
  conn.exec("DELETE FROM repositories WHERE id IN (50, 51)");
}

// A repository the page cannot open shows why before anything is asked, and
// offers nothing to confirm.
TEST_F(ArchiveRoutesTest, CleanupPageShowsAnAccessFailureInsteadOfAsking) {
  std::ofstream(base / "a_file") << "not a folder";
  struct Case {
    const char* what;
    fs::path path;
  };
  auto keeper = as("tidier", "Tidy#Pass1");
  int id = 40;
  for (const Case& c : {Case{"a folder that is gone", base / "gone"}, Case{"a file, not a folder", base / "a_file"}}) {
    SCOPED_TRACE(c.what);
    auto conn = appdb::app_db_connect();
    // The id is raised as the row is written, so the two cases use 41 and 42. The row is deleted
    // right after the request and before the assertions, which keeps a broken repository from
    // staying behind when one fails.
    conn.exec("INSERT INTO repositories (id, name, path, storage_type) VALUES ($1, 'broken', $2, 'filesystem')",
              {std::to_string(++id), c.path.string()});
    auto r = keeper.get("/cleanup_repository/" + std::to_string(id));
    conn.exec("DELETE FROM repositories WHERE id = $1", {std::to_string(id)});
    ASSERT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("id=\"cleanupAccessError\""), std::string::npos) << r->body;
    // Without the field there is nothing to submit, so the page cannot start a clear of a
    // repository that it could not open. A size of "0 B" must be absent too, as it would present
    // the failure as an empty repository.
    EXPECT_EQ(r->body.find("name=\"confirm\""), std::string::npos);
    EXPECT_EQ(r->body.find("0 B"), std::string::npos);
  }
}

// In a container the refusal of a repository folder that does not exist is
// the fixed hint naming the container's backup folder, shown to every user
// as it is written, although that folder is also a root whose paths are
// cut for users who do not see host paths.
TEST_F(ArchiveRoutesTest, TheContainerHintOfAMissingFolderIsShownAsWritten) {
  setenv("QUORV_IN_DOCKER", "1", 1);
  // Takes the variable away on every way out of the test. Left set, it would make the later tests
  // run as if in a container.
  struct Reset {
    ~Reset() { unsetenv("QUORV_IN_DOCKER"); }
  } reset;
  auto conn = appdb::app_db_connect();
  // Repository 60 has the container's backup folder as its path, which makes that folder one of
  // the roots whose paths are cut from messages. Repository 61 is the one asked about; its folder
  // does not exist.
  conn.exec("INSERT INTO repositories (id, name, path, storage_type) VALUES (60, 'container', '/app/backups', 'filesystem'), "
            "(61, 'broken', $1, 'filesystem')",
            {(base / "gone").string()});
  // The English text is also the key by which the translations are found, so it must match the
  // program's text exactly.
  const std::string key =
      "In Docker use /app/backups for local backups (folder backups/ next to docker-compose on the host). For network "
      "storage use SMB path.";
  auto keeper = as("tidier", "Tidy#Pass1");
  auto r = keeper.get("/cleanup_repository/61");
  ASSERT_EQ(r->status, 200);
  // Either language is accepted, because this test does not set one for the account. The text is
  // searched for in full: a hint from which the folder had been cut would not match.
  const bool shown =
      r->body.find(config::get_text("en", key)) != std::string::npos || r->body.find(config::get_text("pl", key)) != std::string::npos;
  EXPECT_TRUE(shown) << r->body;
  // The clear and the chosen deletions answer it alike, as JSON.
  for (const auto& [route, body] :
       {std::pair<const char*, core::json>{"/api/repository/clear", {{"repository_id", 61}}},
        {"/api/repository/delete_backups",
         {{"repository_id", 61}, {"items", {{{"database", "shop"}, {"filename", "shop_1.ozk"}}}}}}}) {
    SCOPED_TRACE(route);
    r = keeper.post_json(route, body);
    EXPECT_EQ(r->status, 404) << r->body;
    const std::string error = test_support::body_of(r).value("error", "");
    EXPECT_TRUE(error == config::get_text("en", key) || error == config::get_text("pl", key)) << error;
  }
  conn.exec("DELETE FROM repositories WHERE id IN (60, 61)");
}

// Whether an answer tells a read refused at a link on the way.
bool tells_link_refused(const std::string& body) {
  // Looks for the refusal in English and in Polish, as the answer may be in either language.
  return body.find("leads out of the repository through a link") != std::string::npos ||
         body.find("prowadzi dowiązaniem poza repozytorium") != std::string::npos;
}

// Two backups named `file` under `key`: one of "SELECT 'own backup';" in
// the database folder `folder`, one of "SELECT 'outside file';" in
// `outside`, a folder outside the repository, their SQL written into
// `sql_dir` as own_STEM.sql and outside_STEM.sql. Returns the two archives
// as stored (own, outside).
std::pair<std::string, std::string> own_and_outside_backups(const fs::path& folder, const fs::path& outside,
                                                            const std::string& file, const fs::path& sql_dir,
                                                            const std::string& stem, const std::string& key) {
  fs::create_directories(folder);
  fs::create_directories(outside);
  const fs::path own_sql = sql_dir / ("own_" + stem + ".sql"), outside_sql = sql_dir / ("outside_" + stem + ".sql");
  core::write_file_atomic(own_sql, "SELECT 'own backup';\n");
  core::write_file_atomic(outside_sql, "SELECT 'outside file';\n");
  // Both archives have the same name and the same key, so an outside archive read by mistake would
  // decrypt without an error and be served. Their SQL is different, and that is how the callers
  // would notice.
  archive::create_archive(own_sql, folder / file, key);
  archive::create_archive(outside_sql, outside / file, key);
  return {core::read_file(folder / file), core::read_file(outside / file)};
}

// The database folder exchanged for a link to a folder outside the
// repository that holds a backup of the same name, right between every
// read route's checks by path and its open: each read is refused and told,
// nothing of the outside backup is served or staged, and once the folder
// is back the database's own backup is what each route reads.
TEST_F(ArchiveRoutesTest, AFolderSwappedForALinkBetweenCheckAndOpenIsNeverRead) {
  const fs::path folder = local_root / "server_3_Old" / "swapread";
  const fs::path outside = base / "outside_read";
  const std::string file = "swapread_2024-01-01_00-00-00.ozk";
  const std::string own_sql = "SELECT 'own backup';\n";
  const auto [own_archive, outside_archive] = own_and_outside_backups(folder, outside, file, base, "read", archive_key);
  const std::string query = "?file=" + file + "&database=swapread&server_id=3&repository_id=1";
  const core::json names = {{"file_name", file}, {"database", "swapread"}, {"server_id", "3"}, {"repository_id", 1}};
  // An administrator is used, so that no limit on databases can be the reason for a refusal and
  // the link alone is left.
  auto b = as("root", "Root#Pass1");
  // What a route answered, as the content it read (empty when it read none).
  struct Route {
    // send makes the request, content turns its answer into what was read, and own is what that
    // has to be once the folder is back. This lets five routes with very different answers go
    // through one loop.
    std::string name;
    std::function<httplib::Result()> send;
    std::function<std::string(const httplib::Result&)> content;
    std::string own;
  };
  const auto body = [](const httplib::Result& r) { return r->status == 200 ? r->body : std::string(); };
  // This route leaves the SQL in a staging folder and answers with its path. The file is read and
  // its folder removed here, since the check for empty staging that follows would find it
  // otherwise.
  const auto extracted = [](const httplib::Result& r) -> std::string {
    if (r->status != 200) return {};
    const std::string path = test_support::body_of(r).value("path", "");
    std::string sql = core::read_file(path);
    pipelines::remove_temp_folder(fs::path(path).parent_path().string());
    return sql;
  };
  // Follows the job to its end, takes the token from the status and downloads the file, which also
  // uses it up. A preparation that does not become ready counts as having read nothing.
  const auto prepared = [&b](const httplib::Result& r) -> std::string {
    if (r->status != 200) return {};
    pipelines::join_archive_threads();
    auto s = b.get("/api/prepare_ozk_sql/status/" + test_support::body_of(r).at("job_id").get<std::string>());
    if (test_support::body_of(s).value("status", "") != "ready") return {};
    return b.get("/download_prepared_sql/" + test_support::body_of(s).at("token").get<std::string>())->body;
  };
  const auto sized = [](const httplib::Result& r) -> std::string {
    if (r->status != 200) return {};
    // A missing field becomes -1, which can equal no real size, so an incomplete answer is not
    // mistaken for a right one.
    return std::to_string(test_support::body_of(r).value("sql_bytes", std::int64_t{-1}));
  };
  const std::vector<Route> routes = {
      {"/download_ozk_file", [&] { return b.get("/download_ozk_file" + query); }, body, own_archive},
      {"/download_ozk_sql", [&] { return b.get("/download_ozk_sql" + query); }, body, own_sql},
      {"/api/ozk_sql_size", [&] { return b.post_json("/api/ozk_sql_size", names); }, sized,
       std::to_string(own_sql.size())},
      {"/api/prepare_ozk_sql", [&] { return b.post_json("/api/prepare_ozk_sql", names); }, prepared, own_sql},
      {"/api/extract_ozk", [&] { return b.post_json("/api/extract_ozk", names); }, extracted, own_sql},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    {
      // The two helpers live in this inner block, so the folder is itself again before the second
      // request. The swap is declared first and therefore destroyed last: the hook that calls it
      // is gone before it.
      quorvane::test_support::FolderLinkOnce swap(folder, outside);
      pipelines::BeforeBackupOpen seam([&](const std::string& path) {
        // The hook is told the path about to be opened. The condition limits the exchange to the
        // folder of this test, and what the route checked before is out of date from that moment.
        if (path.find("/swapread/") != std::string::npos) swap.exchange();
      });
      auto r = route.send();
      ASSERT_TRUE(r);
      // One exchange proves that the route got as far as opening the file. Without this a route
      // that refused earlier, for some unrelated reason, would pass the checks below without
      // having met the link.
      EXPECT_EQ(swap.exchanges(), 1);
      EXPECT_NE(r->status, 200) << r->body;
      EXPECT_TRUE(tells_link_refused(r->body)) << r->body;
      EXPECT_EQ(r->body.find("outside file"), std::string::npos);
      // The archive's raw bytes are searched for as well as its text, since the download of the
      // archive would serve it still encrypted.
      EXPECT_EQ(r->body.find(outside_archive), std::string::npos);
    }
    pipelines::join_archive_threads();
    EXPECT_TRUE(staged_entries().empty()) << core::join(staged_entries(), ",");
    // The swap over, the database's own backup is read.
    auto r = route.send();
    ASSERT_TRUE(r);
    EXPECT_EQ(route.content(r), route.own) << r->body;
    EXPECT_TRUE(staged_entries().empty()) << core::join(staged_entries(), ",");
  }
  EXPECT_EQ(core::read_file(outside / file), outside_archive);
  EXPECT_EQ(jobs::active_jobs_count(), 0);
  fs::remove_all(folder);
  fs::remove_all(outside);
}

// While the database folder of a user limited to that database is
// exchanged for a link to a folder outside the repository over and over,
// 300 archive downloads and 100 SQL downloads serve nothing from outside:
// each is the database's own backup or a refusal; once the exchanges end
// its own backup is served.
TEST_F(ArchiveRoutesTest, DownloadsDuringLinkSwapsServeNothingFromOutside) {
  // The database is called other because the user narrow is limited to just that one, so the
  // requests pass the check of rights and reach the files.
  const fs::path folder = local_root / "server_3_Old" / "other";
  const fs::path outside = base / "outside_loop";
  const std::string file = "other_2024-02-01_00-00-00.ozk";
  const auto [own_archive, outside_archive] = own_and_outside_backups(folder, outside, file, base, "loop", archive_key);
  auto narrow = as("narrow", "Narrow#Pass1");
  const std::string query = "?file=" + file + "&database=other&server_id=3&repository_id=1";
  struct Route {
    const char* path;
    int times;
    std::string own, outside;
  };
  // own and outside are what the route would serve from either place: the archives as stored for
  // the first, their SQL for the second, which is tried less often.
  const Route routes[] = {{"/download_ozk_file", 300, own_archive, outside_archive},
                          {"/download_ozk_sql", 100, "SELECT 'own backup';\n", "SELECT 'outside file';\n"}};
  for (const Route& route : routes) {
    SCOPED_TRACE(route.path);
    int served = 0, refused = 0;
    {
      quorvane::test_support::FolderLinkSwap swap(folder, outside);
      for (int i = 0; i < route.times; ++i) {
        auto r = narrow.get(route.path + query);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body.find(route.outside), std::string::npos) << i;
        EXPECT_EQ(r->body.find("outside file"), std::string::npos) << i;
        if (r->status == 200) {
          // An answer with status 200 must be the whole backup of this database. Any other status
          // counts as a refusal, and how many there are is left open, because it depends on how
          // the requests fall between the exchanges.
          EXPECT_EQ(r->body, route.own) << i;
          ++served;
        } else {
          ++refused;
        }
      }
      swap.stop();
      EXPECT_EQ(swap.failure(), 0);
      // Makes sure that the folder was really exchanged during the requests. Without a single
      // exchange the loop would have tested ordinary downloads.
      EXPECT_GT(swap.pairs(), 0);
    }
    // The numbers are printed and not checked, so that a reader can see whether both outcomes
    // happened in a run.
    std::cout << route.path << ": " << served << " served its own backup, " << refused << " refused\n";
    auto r = narrow.get(route.path + query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, route.own);
  }
  EXPECT_TRUE(staged_entries().empty()) << core::join(staged_entries(), ",");
  EXPECT_EQ(core::read_file(outside / file), outside_archive);
  fs::remove(folder / file);
  fs::remove_all(outside);
}

}  // namespace
}  // namespace quorvane::web::repository
