// Restore runs into the test MariaDB server through the MySQL adapter: an
// archive of the archive writer restored into a new database, and a failed
// import into a new database removed again (an existing one kept).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <atomic>
#include <memory>

#include "config/staging.hpp"
#include "appdb/runtime_settings.hpp"
#include "archive/ozk_archive.hpp"
#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "db_engines/mysql.hpp"
#include "db_engines/mysql_session.hpp"
#include "db_engines/server_identity.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/history_log.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "integration/hostile_scripts.hpp"
#include "jobs/database_staging.hpp"
#include "pipelines/restore.hpp"
#include "pipelines/run_moments.hpp"
#include "private_mariadb.hpp"

namespace quorvane::pipelines {
namespace {

namespace fs = std::filesystem;
using core::json;

std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

class RestoreMysqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("QUORV_TEST_MYSQL_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
    creds.engine = "mysql";
    creds.host = env("QUORV_TEST_MYSQL_HOST");
    creds.port = env("QUORV_TEST_MYSQL_PORT");
    creds.username = env("QUORV_TEST_MYSQL_USER");
    creds.password = env("QUORV_TEST_MYSQL_PASSWORD");
    std::random_device rd;
    tag = std::to_string(::getpid()) + "_" + std::to_string(rd() % 100000);
    root = fs::temp_directory_path() / ("qv-restore-my-" + tag);
    fs::create_directories(root / "repo");
    fs::create_directories(root / "tmp");
    ::setenv("QUORV_TEMP_DIR", (root / "tmp").c_str(), 1);
    key = archive::generate_key();
    appdb::detail::set_runtime_settings(
        {{"backup_encryption_key", key}, {"active_repository_id", "x"}, {"report_language", "en"}});
    jobs::task_status().reset();
    jobs::set_history_path(root / "history.csv");
    reset_restore_services();
    auto& s = restore_services();
    s.get_server_credentials = [this](const repo::RecordId&) {
      return std::optional<db_engines::ServerCredentials>(creds);
    };
    s.get_server_name = [](const repo::RecordId&) { return std::optional<std::string>("Maria"); };
    s.list_databases_on_server = [this](const repo::RecordId&, bool use_cache) {
      EXPECT_FALSE(use_cache);
      return db_engines::MysqlAdapter(creds).list_databases();
    };
    s.resolve_backup_file_path = [this](const std::string& db, const std::string& file, const repo::RecordId&,
                                        const repo::RecordId&, bool) {
      return (root / "repo" / db / file).string();
    };
    s.log_audit = [this](const std::string&, const std::string&, const std::string& d, bool ok) {
      audits.emplace_back(d, ok);
    };
    s.get_default_server_id = []() -> std::optional<long long> { return std::nullopt; };
  }
  void TearDown() override {
    if (root.empty()) return;
    for (const auto& db : created) mysql("", "DROP DATABASE IF EXISTS `" + db + "`");
    reset_restore_services();
    jobs::task_status().reset();
    appdb::detail::reset_runtime_settings();
    std::error_code ec;
    fs::remove_all(root, ec);
    ::unsetenv("QUORV_TEMP_DIR");
  }

  core::RunResult mysql(const std::string& db, const std::string& sql) {
    std::vector<std::string> argv = {db_engines::resolve_mysql_client(), "-h", creds.host, "-P", creds.port,
                                     "-u", creds.username, "-N", "-B", "-e", sql};
    if (!db.empty()) argv.push_back(db);
    return core::run_capture(argv, {{"MYSQL_PWD", creds.password}}, std::chrono::seconds(60));
  }
  std::string query(const std::string& db, const std::string& sql) { return core::trim(mysql(db, sql).out); }
  bool db_exists(const std::string& db) {
    const auto names = db_engines::MysqlAdapter(creds).list_databases();
    return std::find(names.begin(), names.end(), db) != names.end();
  }
  std::string new_db(const std::string& prefix) {
    created.push_back(prefix + tag);
    return created.back();
  }
  fs::path place(const std::string& db, const std::string& file) {
    fs::create_directories(root / "repo" / db);
    return root / "repo" / db / file;
  }
  std::string counts(const std::string& db) {
    return query(db,
                 "SELECT CONCAT((SELECT COUNT(*) FROM customers), ',', (SELECT COUNT(*) FROM orders), ',', "
                 "(SELECT COUNT(*) FROM notes))");
  }
  bool staging_empty() {
    const fs::path dir = root / "tmp" / quorvane::config::kOwnStagingFolder / "restore";
    return !fs::exists(dir) || fs::is_empty(dir);
  }
  std::string history() {
    std::ifstream in(root / "history.csv");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  db_engines::ServerCredentials creds;
  std::string tag;
  fs::path root;
  std::string key;
  std::vector<std::string> created;
  std::vector<std::pair<std::string, bool>> audits;
};

TEST_F(RestoreMysqlTest, ArchivedDatabaseRestoresIntoNewDatabase) {
  const std::string src = new_db("qv_my_src_");
  ASSERT_EQ(mysql("", "CREATE DATABASE `" + src + "`").exit_code, 0);
  const auto seeded = mysql(src,
                            "CREATE TABLE customers(id INT PRIMARY KEY, name VARCHAR(40));"
                            "CREATE TABLE orders(id INT PRIMARY KEY, customer INT, "
                            "FOREIGN KEY (customer) REFERENCES customers(id));"
                            "CREATE TABLE notes(id INT AUTO_INCREMENT PRIMARY KEY, body TEXT);"
                            "INSERT INTO customers SELECT seq, CONCAT('c', seq) FROM seq_1_to_50;"
                            "INSERT INTO orders SELECT seq, 1 + seq % 50 FROM seq_1_to_200;"
                            "INSERT INTO notes(body) SELECT REPEAT('n', seq) FROM seq_1_to_30;");
  ASSERT_EQ(seeded.exit_code, 0) << seeded.err;
  const fs::path dump = root / "dump.sql";
  db_engines::MysqlAdapter(creds).export_database_sql(src, dump.string());
  const std::string file = "shop_2026-12-26.ozk";
  archive::create_archive(dump, place("shop", file), key);

  const std::string target = new_db("shop_copy_");
  RestoreOptions o;
  o.user = "alice";
  o.server_id = 3;
  o.target_db = target;
  const auto r = run_restore("shop", file, o);
  ASSERT_TRUE(r.has_value()) << jobs::task_status().get_string("message");
  EXPECT_EQ(r->status, "OK");
  EXPECT_EQ(r->target_server_name, "Maria");
  EXPECT_EQ(counts(target), "50,200,30");
  EXPECT_FALSE(jobs::task_status().flag("restore_db_existed_before"));
  EXPECT_NE(history().find(",Restore," + target + "," + file + ",OK,alice"), std::string::npos) << history();
  ASSERT_FALSE(audits.empty());
  EXPECT_EQ(audits.back().first.rfind("Restore completed: " + target + " from file " + file + ", time: ", 0), 0u);
  EXPECT_TRUE(staging_empty());

  // Again over the now existing database: replaced, not added to, and its
  // character set and collation stay what they were.
  ASSERT_EQ(mysql("", "ALTER DATABASE `" + target + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci").exit_code, 0);
  const std::string charset_query =
      "SELECT CONCAT(DEFAULT_CHARACTER_SET_NAME, ',', DEFAULT_COLLATION_NAME) FROM information_schema.SCHEMATA "
      "WHERE SCHEMA_NAME = '" + target + "'";
  ASSERT_EQ(query("", charset_query), "utf8mb4,utf8mb4_unicode_ci");
  const auto again = run_restore("shop", file, o);
  ASSERT_TRUE(again.has_value()) << jobs::task_status().get_string("message");
  EXPECT_TRUE(jobs::task_status().flag("restore_db_existed_before"));
  EXPECT_EQ(counts(target), "50,200,30");
  EXPECT_EQ(query("", charset_query), "utf8mb4,utf8mb4_unicode_ci");
}

// A dump restored under another name, its source gone: the history of a
// system-versioned table comes back whole, and the view, routines, trigger
// and event that named the source database read the new one; a data row
// holding the source's qualifier keeps it. Both from an archive (streamed)
// and from a plain file.
TEST_F(RestoreMysqlTest, HistoryAndDefinitionsFollowARestoreUnderANewName) {
  const std::string src = new_db("qv_my_hist_");
  const std::string q = "`" + src + "`";
  ASSERT_EQ(mysql("", "CREATE DATABASE " + q).exit_code, 0);
  const auto seeded = mysql(
      src,
      "CREATE TABLE a(id INT PRIMARY KEY, v TEXT); CREATE TABLE b(id INT PRIMARY KEY, w TEXT);"
      "INSERT INTO a VALUES (1, 'keep " + q + ".`a`'); INSERT INTO b VALUES (1, 'bb');"
      "CREATE FUNCTION f() RETURNS INT READS SQL DATA RETURN (SELECT COUNT(*) FROM " + q + ".b);"
      "CREATE VIEW v AS SELECT a.id, a.v, b.w, f() AS n FROM a JOIN b ON a.id = b.id;"
      "CREATE PROCEDURE p() SELECT COUNT(*) FROM " + q + ".a;"
      "CREATE TRIGGER t BEFORE INSERT ON a FOR EACH ROW SET NEW.v = CONCAT(NEW.v, (SELECT COUNT(*) FROM " + q +
          ".b));"
      "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM " + q + ".b WHERE id < 0;"
      "CREATE TABLE h(id INT PRIMARY KEY, n INT) WITH SYSTEM VERSIONING;"
      "INSERT INTO h VALUES (1, 1); UPDATE h SET n = 2; UPDATE h SET n = 3;");
  ASSERT_EQ(seeded.exit_code, 0) << seeded.err;
  const fs::path dump = root / "dump.sql";
  db_engines::MysqlAdapter(creds).export_database_sql(src, dump.string());
  archive::create_archive(dump, place("shop", "shop.ozk"), key);
  fs::copy_file(dump, place("shop", "shop.sql"));
  ASSERT_EQ(mysql("", "DROP DATABASE " + q).exit_code, 0);

  for (const std::string file : {"shop.ozk", "shop.sql"}) {
    SCOPED_TRACE(file);
    const std::string target = new_db("shop_renamed_" + file.substr(5) + "_");
    RestoreOptions o;
    o.server_id = 3;
    o.target_db = target;
    const auto r = run_restore("shop", file, o);
    ASSERT_TRUE(r.has_value()) << jobs::task_status().get_string("message");
    EXPECT_EQ(query(target, "SELECT GROUP_CONCAT(n ORDER BY row_start) FROM h FOR SYSTEM_TIME ALL"), "1,2,3");
    EXPECT_EQ(query(target,
                    "INSERT INTO b VALUES (2, 'cc'); INSERT INTO a VALUES (2, 'y');"
                    "SELECT GROUP_CONCAT(CONCAT_WS('|', id, v, w, n) ORDER BY id) FROM v"),
              "1|keep " + q + ".`a`|bb|2,2|y2|cc|2");
    EXPECT_EQ(query(target, "CALL p()"), "2");
    const std::string definitions = query(
        "", "SELECT CONCAT_WS('|', (SELECT GROUP_CONCAT(VIEW_DEFINITION) FROM information_schema.VIEWS WHERE "
            "TABLE_SCHEMA = '" + target + "'), (SELECT GROUP_CONCAT(EVENT_DEFINITION) FROM information_schema.EVENTS "
            "WHERE EVENT_SCHEMA = '" + target + "'))");
    EXPECT_EQ(definitions.find(src), std::string::npos) << definitions;
    EXPECT_NE(definitions.find("DELETE FROM `" + target + "`.b"), std::string::npos) << definitions;
  }
}

TEST_F(RestoreMysqlTest, HostileScriptsAreRefusedAndRunNothing) {
  const fs::path marker = root / "marker";
  int n = 0;
  for (const auto& c : test_support::hostile_mysql_scripts(marker.string())) {
    SCOPED_TRACE(c.what);
    const std::string file = "evil" + std::to_string(++n) + ".sql";
    std::ofstream(place("shop", file), std::ios::binary) << c.text;
    const std::string target = new_db("shop_evil" + std::to_string(n) + "_");
    RestoreOptions o;
    o.server_id = 3;
    o.target_db = target;
    EXPECT_FALSE(run_restore("shop", file, o).has_value());
    EXPECT_NE(jobs::task_status().get_string("message").find("The SQL script contains the MySQL client command"),
              std::string::npos)
        << jobs::task_status().get_string("message");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(db_exists(target));
  }
}

// An archive streams into the guarded client: a hostile script in it is
// refused as a file is, and runs nothing on the host.
TEST_F(RestoreMysqlTest, HostileScriptsInArchivesAreRefusedOnTheStream) {
  const fs::path marker = root / "marker";
  int n = 0;
  for (const auto& c : test_support::hostile_mysql_scripts(marker.string())) {
    SCOPED_TRACE(c.what);
    // The whole archive is checked before the client starts: not even
    // the statements before the hostile part run.
    const std::string side = new_db("shop_side" + std::to_string(n + 1) + "_");
    const fs::path sql = root / "hostile.sql";
    std::ofstream(sql, std::ios::binary | std::ios::trunc) << "CREATE DATABASE `" << side << "`;\n" << c.text;
    const std::string file = "evil" + std::to_string(++n) + ".ozk";
    archive::create_archive(sql, place("shop", file), key);
    const std::string target = new_db("shop_evil" + std::to_string(n) + "_");
    RestoreOptions o;
    o.server_id = 3;
    o.target_db = target;
    EXPECT_FALSE(run_restore("shop", file, o).has_value());
    EXPECT_NE(jobs::task_status().get_string("message").find("The SQL script contains the MySQL client command"),
              std::string::npos)
        << jobs::task_status().get_string("message");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(db_exists(target));
    EXPECT_FALSE(db_exists(side));
    EXPECT_TRUE(staging_empty());
  }
}

// Over an existing database the whole script is checked before anything is
// dropped: a refused one, from a file or an archive, leaves it as it was.
TEST_F(RestoreMysqlTest, AHostileScriptLeavesAnExistingDatabaseIntact) {
  const std::string kept = new_db("shop_kept_evil_");
  ASSERT_EQ(mysql("", "CREATE DATABASE `" + kept + "`").exit_code, 0);
  ASSERT_EQ(mysql(kept, "CREATE TABLE keep(a INT); INSERT INTO keep VALUES (1),(2),(3);").exit_code, 0);
  const std::string script = "DROP TABLE IF EXISTS keep;\nconnect shopx 127.0.0.2\n";
  const fs::path sql = root / "evil.sql";
  std::ofstream(sql, std::ios::binary) << script;
  std::ofstream(place("shop", "evil.sql"), std::ios::binary) << script;
  archive::create_archive(sql, place("shop", "evil.ozk"), key);
  // The refusal is told in the session's language.
  for (const std::string lang : {"en", "pl"}) {
    jobs::task_status().update({{"lang", lang}});
    for (const std::string file : {"evil.sql", "evil.ozk"}) {
      SCOPED_TRACE(file + " " + lang);
      RestoreOptions o;
      o.server_id = 3;
      o.target_db = kept;
      EXPECT_FALSE(run_restore("shop", file, o).has_value());
      EXPECT_NE(jobs::task_status().get_string("message").find(
                    lang == "en" ? "The SQL script contains the MySQL client command connect, which is not allowed"
                                 : "Skrypt SQL zawiera niedozwolone polecenie klienta MySQL connect"),
                std::string::npos)
          << jobs::task_status().get_string("message");
      EXPECT_EQ(query(kept, "SELECT COUNT(*) FROM keep"), "3");
      EXPECT_TRUE(staging_empty());
    }
  }
  jobs::task_status().update({{"lang", ""}});
}

TEST_F(RestoreMysqlTest, FailedImportRemovesOnlyANewDatabase) {
  std::ofstream(place("shop", "broken.sql")) << "CREATE TABLE a(x INT);\nTHIS IS NOT SQL;\n";
  const std::string fresh = new_db("shop_broken_");
  const std::string kept = new_db("shop_kept_");
  ASSERT_EQ(mysql("", "CREATE DATABASE `" + kept + "`").exit_code, 0);
  ASSERT_EQ(mysql(kept, "CREATE TABLE keep(a INT); INSERT INTO keep VALUES (1),(2);").exit_code, 0);
  struct Case {
    std::string target;
    bool existed;
  };
  for (const Case& c : {Case{fresh, false}, Case{kept, true}}) {
    SCOPED_TRACE(c.target);
    RestoreOptions o;
    o.user = "bob";
    o.server_id = 3;
    o.target_db = c.target;
    EXPECT_FALSE(run_restore("shop", "broken.sql", o).has_value());
    const std::string msg = jobs::task_status().get_string("message");
    EXPECT_EQ(msg.rfind("❌ ", 0), 0u) << msg;
    EXPECT_FALSE(jobs::task_status().flag("running"));
    EXPECT_TRUE(jobs::task_status().flag("error"));
    EXPECT_EQ(msg.find("Removed incomplete database " + c.target + " (was new).") != std::string::npos, !c.existed)
        << msg;
    // An existing one says that it was dropped and where its data are.
    EXPECT_EQ(msg.find("Database " + c.target +
                       " was dropped for the restore and is incomplete; the restored backup is broken.sql.") !=
                  std::string::npos,
              c.existed)
        << msg;
    // The import has already dropped and re-created an existing target:
    // it stays (empty but present), a new one is gone.
    EXPECT_EQ(db_exists(c.target), c.existed);
    EXPECT_TRUE(staging_empty());
    EXPECT_NE(history().find(",Restore," + c.target + ",broken.sql,ERROR,bob"), std::string::npos) << history();
  }
}

// A restore over a database with open sessions ends them for its drop and
// says so: the database replaced, the sessions named by their users.
TEST_F(RestoreMysqlTest, ARestoreOverADatabaseWithSessionsNamesThem) {
  std::ofstream(place("shop", "small.sql")) << "CREATE TABLE fresh(a INT);\nINSERT INTO fresh VALUES (4);\n";
  const std::string target = new_db("shop_sess_");
  ASSERT_EQ(mysql("", "CREATE DATABASE `" + target + "`").exit_code, 0);
  db_engines::MysqlOpenOptions open;
  open.database = target;
  auto idle = db_engines::MysqlSession::open(creds, open);
  idle.exec("SELECT 1");
  RestoreOptions o;
  o.server_id = 3;
  o.target_db = target;
  ASSERT_TRUE(run_restore("shop", "small.sql", o).has_value()) << jobs::task_status().get_string("message");
  EXPECT_EQ(query(target, "SELECT a FROM fresh"), "4");
  const std::string msg = jobs::task_status().get_string("message");
  EXPECT_TRUE(core::ends_with(msg, "Database " + target + " replaced. Ended 1 session on " + target + " (" +
                                       creds.username + ")."))
      << msg;
  EXPECT_THROW(idle.exec("SELECT 1"), db_engines::MysqlError);
}

// A DROP that fails (a lock held from a session on no database, which the
// drop does not end, outlasts its wait) leaves the target whole, and the
// failure says that it is still there, never that it was dropped.
TEST_F(RestoreMysqlTest, ADropThatFailsOnALockLeavesTheTargetAndSaysSo) {
  std::ofstream(place("shop", "small.sql")) << "CREATE TABLE fresh(a INT);\nINSERT INTO fresh VALUES (4);\n";
  const std::string target = new_db("shop_locked_");
  ASSERT_EQ(mysql("", "CREATE DATABASE `" + target + "`").exit_code, 0);
  ASSERT_EQ(mysql(target, "CREATE TABLE keep(a INT) ENGINE=InnoDB; INSERT INTO keep VALUES (1),(2);").exit_code, 0);
  auto holder = db_engines::MysqlSession::open(creds, {});
  holder.exec("START TRANSACTION");
  holder.query("SELECT COUNT(*) FROM `" + target + "`.keep");
  db_engines::detail::set_mysql_drop_lock_wait(1);
  RestoreOptions o;
  o.server_id = 3;
  o.target_db = target;
  const bool restored = run_restore("shop", "small.sql", o).has_value();
  db_engines::detail::set_mysql_drop_lock_wait(std::nullopt);
  holder.exec("COMMIT");
  EXPECT_FALSE(restored);
  const std::string msg = jobs::task_status().get_string("message");
  EXPECT_EQ(msg.find("was dropped"), std::string::npos) << msg;
  EXPECT_NE(msg.find("Database " + target + " is still there: its drop for the restore was not done."),
            std::string::npos)
      << msg;
  EXPECT_EQ(query(target, "SELECT COUNT(*) FROM keep"), "2");
  EXPECT_EQ(jobs::task_status().get("log").back(), msg);
}

// A server that keeps database names in lower case (lower_case_table_names
// 1) still shows a run's proof in a database it made under a name with
// capitals, as it compares names; a server that tells cases apart does not
// take a database of another case for it.
TEST(MysqlProofTest, TheProofIsReadAsTheServerComparesNames) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool folds;  // the name in lower case is the same database
  };
  const Case cases[] = {
      {"names kept in lower case", {"--lower-case-table-names=1"}, true},
      {"names told apart by case", {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    test_support::PrivateMariaDb maria(k.options);
    db_engines::ServerCredentials c;
    c.engine = "mysql";
    c.host = maria.host();
    c.port = maria.port();
    c.username = c.password = "qv";
    db_engines::MysqlAdapter adapter(c);
    adapter.create_database("QvCase");
    std::string proof;
    ASSERT_NO_THROW(proof = adapter.write_database_proof("QvCase"));
    EXPECT_EQ(adapter.database_proof("QvCase"), std::optional(proof));
    EXPECT_EQ(jobs::read_database_identity(c, "QvCase"), std::optional(proof));
    EXPECT_EQ(adapter.database_proof("qvcase"), k.folds ? std::optional(proof) : std::nullopt);
    adapter.release_database_proof("QvCase", proof);
    EXPECT_EQ(adapter.database_proof("QvCase"), std::optional(std::string()));
  }
}

// On a MariaDB that keeps database names in lower case
// (lower_case_table_names=1), a restore into a name that differs only in
// case from an existing database goes over that database: success says it
// was replaced, a failure or a stop tells that it was dropped for the
// restore, and none drops it as a new one.
TEST_F(RestoreMysqlTest, ANameInAnotherCaseMeansTheExistingDatabaseOnAFoldingServer) {
  test_support::PrivateMariaDb maria({"--lower-case-table-names=1"});
  const db_engines::ServerCredentials shared = creds;
  const std::shared_ptr<void> back(nullptr, [&](void*) { creds = shared; });
  creds.host = maria.host();
  creds.port = maria.port();
  creds.username = creds.password = "qv";
  EXPECT_TRUE(db_engines::server_folds_database_names(creds));
  EXPECT_FALSE(db_engines::server_folds_database_names(shared));
  const std::string existing = "qvlc_" + tag;
  const std::string asked = core::ascii_upper(existing);
  std::ofstream(place("shop", "good.sql")) << "CREATE TABLE fresh(a INT);\nINSERT INTO fresh VALUES (4);\n";
  std::ofstream(place("shop", "broken.sql")) << "CREATE TABLE fresh(a INT);\nTHIS IS NOT SQL;\n";
  std::ofstream(place("shop", "slow.sql")) << "CREATE TABLE fresh(a INT);\nSELECT SLEEP(60);\n";
  struct Case {
    const char* file;
    bool stop;
    bool restored;
    std::string message_end;
  };
  const Case cases[] = {
      {"good.sql", false, true, "Database " + existing + " replaced."},
      {"broken.sql", false, false,
       "Database " + existing + " was dropped for the restore and is incomplete; the restored backup is broken.sql."},
      {"slow.sql", true, false,
       "⛔️ Operation cancelled. Database " + existing + " may be damaged. Database " + existing +
           " was dropped for the restore and is incomplete; the restored backup is slow.sql."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    jobs::task_status().reset();
    ASSERT_EQ(maria.root("DROP DATABASE IF EXISTS " + existing + "; CREATE DATABASE " + existing +
                         "; CREATE TABLE " + existing + ".keep(a INT); INSERT INTO " + existing + ".keep VALUES (1)")
                  .exit_code,
              0);
    std::thread stopper;
    std::atomic<bool> over{false};
    if (c.stop) {
      stopper = std::thread([&] {
        // Once the import runs.
        for (int i = 0; i < 1200 && !over; ++i) {
          if (core::starts_with(jobs::task_status().get_string("message"), "📥 ")) {
            jobs::task_status().set("cancel_requested", true);
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
    }
    RestoreOptions o;
    o.user = "bob";
    o.server_id = 3;
    o.target_db = asked;
    const bool restored = run_restore("shop", c.file, o).has_value();
    over = true;
    if (stopper.joinable()) stopper.join();
    const std::string msg = jobs::task_status().get_string("message");
    EXPECT_EQ(restored, c.restored) << msg;
    EXPECT_TRUE(core::ends_with(msg, c.message_end)) << msg;
    EXPECT_EQ(msg.find("(was new)"), std::string::npos) << msg;
    EXPECT_TRUE(jobs::task_status().flag("restore_db_existed_before"));
    EXPECT_EQ(jobs::task_status().get_string("restore_db_name"), existing);
    // The database is there on every end; its data are the backup's once
    // restored.
    EXPECT_EQ(core::trim(maria.root("SHOW DATABASES LIKE '" + existing + "'").out), existing);
    if (c.restored) {
      EXPECT_EQ(core::trim(maria.root("SELECT a FROM " + existing + ".fresh").out), "4");
    }
    EXPECT_NE(history().find(",Restore," + existing + "," + c.file + ","), std::string::npos) << history();
    EXPECT_TRUE(staging_empty());
  }
}

// When the server's database list cannot be read, the target counts as
// existing: a failed run never drops what it cannot prove it created.
TEST_F(RestoreMysqlTest, UnreadableDatabaseListKeepsTheTargetAfterAFailure) {
  std::ofstream(place("shop", "broken.sql")) << "THIS IS NOT SQL;\n";
  restore_services().list_databases_on_server = [](const repo::RecordId&, bool) -> std::vector<std::string> {
    throw core::RuntimeFailure("list unreadable");
  };
  RestoreOptions o;
  o.server_id = 3;
  o.target_db = new_db("shop_unknown_");
  EXPECT_FALSE(run_restore("shop", "broken.sql", o).has_value());
  EXPECT_TRUE(jobs::task_status().flag("restore_db_existed_before"));
  const std::string msg = jobs::task_status().get_string("message");
  EXPECT_EQ(msg.find("Removed incomplete database"), std::string::npos) << msg;
  EXPECT_TRUE(db_exists(*o.target_db));
}

// A target whose existence could not be read is dropped and filled again as
// an existing one, and gets the same last look as its import returns: a
// stop from then on is answered as too late, and the run completes and
// says so.
TEST_F(RestoreMysqlTest, AStopAfterTheImportOfATargetOfUnknownExistenceIsTooLate) {
  std::ofstream(place("shop", "fresh.sql")) << "CREATE TABLE fresh(a INT);\nINSERT INTO fresh VALUES (9);\n";
  restore_services().list_databases_on_server = [](const repo::RecordId&, bool) -> std::vector<std::string> {
    throw core::RuntimeFailure("list unreadable");
  };
  const std::string target = new_db("shop_probe_");
  ASSERT_EQ(mysql("", "CREATE DATABASE `" + target + "`").exit_code, 0);
  ASSERT_EQ(mysql(target, "CREATE TABLE own (a INT)").exit_code, 0);
  const std::string job_id = "probe-late-" + tag;
  ASSERT_TRUE(jobs::acquire_job(job_id, "restore"));
  std::optional<jobs::StopRequestOutcome> answer;
  detail::set_run_moment_hook([&](RunMoment m) {
    if (m == RunMoment::before_swap && !answer) answer = jobs::request_job_cancel(std::vector<std::string>{job_id});
  });
  RestoreOptions o;
  o.server_id = 3;
  o.target_db = target;
  bool completed = false;
  {
    jobs::JobThreadScope scope(job_id);
    completed = run_restore("shop", "fresh.sql", o).has_value();
  }
  detail::set_run_moment_hook({});
  const std::string msg = jobs::task_status().get_string("message");
  EXPECT_TRUE(completed) << msg;
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->taken.empty());
  ASSERT_EQ(answer->too_late.size(), 1u);
  const std::string late = "The stop came after database " + target + " was restored.";
  EXPECT_EQ(answer->too_late[0].second, late);
  EXPECT_TRUE(core::ends_with(msg, late)) << msg;
  EXPECT_EQ(query(target, "SELECT a FROM fresh"), "9");
  EXPECT_EQ(query(target, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + target +
                              "' AND TABLE_NAME = 'own'"),
            "0");
  jobs::release_job(job_id, "ok");
}

}  // namespace
}  // namespace quorvane::pipelines
