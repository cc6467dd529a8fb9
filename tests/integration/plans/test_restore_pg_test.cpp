// Test restores of a small "shop" database against the test PostgreSQL:
// from a local and a Samba .ozk, from a .sql.7z, with failing SQL, a planted
// shell escape, a refused engine, a suffix that would hit the source, a
// cancel during an import whose psql ignores TERM, and a target server that
// stops answering during the import.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "config/staging.hpp"
#include "appdb/runtime_settings.hpp"
#include "archive/ozk_archive.hpp"
#include "config/config.hpp"
#include "config/expansion_limit.hpp"
#include "core/crypto.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "integration/appdb/appdb_pg_support.hpp"
#include "integration/hostile_scripts.hpp"
#include "integration/pipelines/private_pg_cluster.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/target_claim.hpp"
#include "jobs/task_status.hpp"
#include "link_swap.hpp"
#include "pipelines/catalogue.hpp"
#include "plans/plan_steps.hpp"
#include "plans/test_restore.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_io.hpp"
#include "repo/smb_client.hpp"

namespace qp = quorvane::plans;
namespace fs = std::filesystem;
using quorvane::core::json;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class TestRestorePgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = qv_test::PgServer::from_env();
    if (!server) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    pg = *server;
    quorvane::config::set("SERVER", "/nonexistent/quorvane-test-restore");
    quorvane::jobs::detail::reset_registry();
    const std::string tag = quorvane::core::hex_encode(quorvane::core::random_bytes(5));
    db = "qv_shop_" + tag;
    work = fs::temp_directory_path() / ("qv-test-restore-" + tag);
    root = work / "repo";
    staging = work / "staging";
    fs::create_directories(staging);
    ::setenv("QUORV_TEMP_DIR", staging.c_str(), 1);
    key = quorvane::archive::generate_key();
    for (const char* name : {"7z", "7zz", "7za"})
      if (auto found = quorvane::core::find_program(name)) {
        quorvane::config::set("SEVEN_ZIP", found->string());
        break;
      }
    settings({{"backup_dir", root.string()}, {"backup_encryption_key", key}});

    auto admin = connect("postgres");
    admin.exec("CREATE DATABASE " + admin.quote_identifier(db));
    auto src = connect(db);
    src.exec("CREATE TABLE customers (id int PRIMARY KEY, name text)");
    src.exec("CREATE TABLE orders (id int PRIMARY KEY, customer int REFERENCES customers, total numeric)");
    src.exec("CREATE TABLE items (id int, order_id int, sku text)");
    src.exec("INSERT INTO customers SELECT g, 'c' || g FROM generate_series(1, 20) g");
    src.exec("INSERT INTO orders SELECT g, 1 + g % 20, g * 1.5 FROM generate_series(1, 50) g");
    src.exec("INSERT INTO items SELECT g, 1 + g % 50, 'sku' || g FROM generate_series(1, 100) g");
    auto dumped = quorvane::core::run_capture({"pg_dump", "-h", pg.host, "-p", pg.port, "-U", "postgres",
                                               "--no-owner", "--no-privileges", db},
                                              {{"PGPASSWORD", pg.password}}, std::chrono::seconds(120));
    ASSERT_EQ(dumped.exit_code, 0) << dumped.err;
    dump_sql = dumped.out;

    services = qp::detail::default_step_services();
    services.list_backups = [this](const std::string&, qp::ServerId, qp::RepoId) { return backups; };
    services.pick_backup_for_restore = [](const std::vector<std::string>& list, const std::string&,
                                          const std::optional<std::string>&) -> std::optional<std::string> {
      if (list.empty()) return std::nullopt;
      return list.front();
    };
    services.get_server_credentials = [this](long long id) -> std::optional<quorvane::db_engines::ServerCredentials> {
      quorvane::db_engines::ServerCredentials c;
      c.host = pg.host;
      c.port = pg.port;
      c.username = "postgres";
      c.password = pg.password;
      c.engine = id == 2 ? "mysql" : "postgres";
      return c;
    };
    services.psql_executable = [this](const quorvane::db_engines::ServerCredentials&, qp::ServerId) {
      return psql;
    };
  }

  void TearDown() override {
    if (db.empty()) return;
    try {
      auto admin = connect("postgres");
      for (const auto& name : {db, db + "_test", db + "_t2"})
        admin.exec("DROP DATABASE IF EXISTS " + admin.quote_identifier(name) + " WITH (FORCE)");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    ::unsetenv("QUORV_TEMP_DIR");
    quorvane::appdb::detail::reset_runtime_settings();
    quorvane::jobs::detail::reset_registry();
    std::error_code ec;
    fs::remove_all(work, ec);
  }

  void settings(quorvane::appdb::RuntimeSettingsTable extra) {
    auto table = quorvane::appdb::detail::runtime_defaults();
    for (auto& [k, v] : extra) {
      bool replaced = false;
      for (auto& entry : table)
        if (entry.first == k) entry.second = v, replaced = true;
      if (!replaced) table.push_back({k, v});
    }
    quorvane::appdb::detail::set_runtime_settings(std::move(table));
  }

  quorvane::appdb::PgConnection connect(const std::string& dbname) {
    return quorvane::appdb::PgConnection::open({{"host", pg.host},
                                                {"port", pg.port},
                                                {"user", "postgres"},
                                                {"dbname", dbname},
                                                {"password", pg.password}});
  }

  bool database_exists(const std::string& name) {
    return !connect("postgres").query("SELECT 1 FROM pg_database WHERE datname = $1", name).empty();
  }

  // The backup file in the layout of server 1 under `base`.
  fs::path backup_path(const fs::path& base, const std::string& file) { return base / "server_1" / db / file; }

  fs::path make_ozk(const fs::path& base, const std::string& sql, const std::string& file) {
    auto sql_file = work / "src.sql";
    write_text(sql_file, sql);
    auto out = backup_path(base, file);
    fs::create_directories(out.parent_path());
    quorvane::archive::create_archive(sql_file, out, quorvane::archive::KeyInput(key));
    backups = {file};
    return out;
  }

  void make_7z(const std::string& sql, const std::string& file) {
    auto sql_file = work / "pack" / (db + ".sql");
    write_text(sql_file, sql);
    auto out = backup_path(root, file);
    fs::create_directories(out.parent_path());
    auto packed =
        quorvane::core::run_capture({quorvane::config::get("SEVEN_ZIP"), "a", out.string(), sql_file.string()});
    ASSERT_EQ(packed.exit_code, 0) << packed.out << packed.err;
    backups = {file};
  }

  qp::TestRestoreRequest request(std::string suffix = "_test") {
    qp::TestRestoreRequest r;
    r.db = db;
    r.source_server_id = 1;
    r.target_server_id = 1;
    r.suffix = std::move(suffix);
    r.cleanup = true;
    return r;
  }

  // The console works in its own folder inside the staging folder.
  bool staging_empty() {
    const fs::path own = staging / quorvane::config::kOwnStagingFolder;
    for (const auto& entry : fs::directory_iterator(staging))
      if (entry.path() != own || !fs::is_empty(own)) return false;
    return true;
  }

  qv_test::PgServer pg;
  std::string db, key, dump_sql;
  std::string psql = "psql";
  fs::path work, root, staging;
  std::vector<std::string> backups;
  qp::PlanRunServices services;
};

// A backup name that is not a regular file (a fifo, a folder) is refused
// before it is opened: the run ends at once saying the file does not exist,
// makes no test database and leaves its claim free.
TEST_F(TestRestorePgTest, ABackupNameThatIsNoRegularFileIsRefused) {
  const struct Case {
    std::string file;
    bool fifo;
  } cases[] = {{db + "_20250101_0200.ozk", true}, {db + "_20250101_0300.sql.gz", true}, {db + "_20250101_0400.ozk", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = backup_path(root, c.file);
    fs::create_directories(path.parent_path());
    if (c.fifo) ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    else fs::create_directories(path);
    backups = {c.file};
    const auto result = qp::run_test_restore_single(request(), services);
    EXPECT_EQ(result["status"], "ERROR") << result.dump();
    EXPECT_EQ(result["detail"], "Plik nie istnieje: " + path.string()) << result.dump();
    EXPECT_FALSE(database_exists(db + "_test"));
    EXPECT_FALSE(quorvane::jobs::target_claimed(quorvane::jobs::server_claim_key(1), db + "_test"));
    EXPECT_TRUE(staging_empty());
    fs::remove(path);
  }
}

// A backup reached through a link leading out of the repository (its
// database folder, or its own name) is read as a restore reads it: as a
// missing file. Nothing is restored and no test database is made.
TEST_F(TestRestorePgTest, ABackupBehindALinkOutOfTheRepositoryIsNotRestored) {
  const fs::path outside = work / "outside";
  const std::string file = db + "_20250101_0200.ozk";
  const fs::path kept = make_ozk(outside, dump_sql, file);
  struct Case {
    std::string what;
    fs::path link, target;
  };
  const Case cases[] = {{"database folder", root / "server_1" / db, kept.parent_path()},
                        {"backup name", backup_path(root, file), kept}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::create_directories(c.link.parent_path());
    if (fs::is_directory(c.target)) fs::create_directory_symlink(c.target, c.link);
    else fs::create_symlink(c.target, c.link);
    backups = {file};
    const auto result = qp::run_test_restore_single(request(), services);
    EXPECT_EQ(result["status"], "ERROR") << result.dump();
    EXPECT_EQ(result["detail"], "Archive not found: " + backup_path(root, file).string()) << result.dump();
    EXPECT_FALSE(database_exists(db + "_test"));
    EXPECT_TRUE(staging_empty());
  }
  // The same backup inside the repository is restored.
  fs::remove_all(root);
  fs::create_directories(backup_path(root, file).parent_path());
  fs::copy_file(kept, backup_path(root, file));
  const auto result = qp::run_test_restore_single(request(), services);
  EXPECT_EQ(result["status"], "OK") << result.dump();
}

// The database folder exchanged for a link to a folder outside the
// repository that holds a backup of the same name, right between the test
// restore's checks by path and its open: nothing is restored, the run is
// told why, and once the folder is back its own backup is restored.
TEST_F(TestRestorePgTest, AFolderSwappedForALinkBetweenCheckAndOpenIsNeverRestored) {
  const fs::path outside = work / "outside_swap";
  const std::string file = db + "_20250101_0300.ozk";
  make_ozk(outside, dump_sql, file);
  const fs::path own = make_ozk(root, dump_sql, file);
  backups = {file};
  {
    quorvane::test_support::FolderLinkOnce swap(own.parent_path(), backup_path(outside, file).parent_path());
    quorvane::pipelines::BeforeBackupOpen seam([&](const std::string&) { swap.exchange(); });
    const auto result = qp::run_test_restore_single(request(), services);
    EXPECT_EQ(swap.exchanges(), 1);
    EXPECT_EQ(result["status"], "ERROR") << result.dump();
    EXPECT_NE(result.dump().find("leads out of the repository through a link"), std::string::npos) << result.dump();
    EXPECT_FALSE(database_exists(db + "_test"));
    EXPECT_TRUE(staging_empty());
  }
  const auto result = qp::run_test_restore_single(request(), services);
  EXPECT_EQ(result["status"], "OK") << result.dump();
}

TEST_F(TestRestorePgTest, LocalOzkRestoresCountsAndDrops) {
  make_ozk(root, dump_sql, db + "_20250101_0200.ozk");
  std::vector<int> reports;
  auto r = request();
  r.progress_callback = [&reports](std::optional<double> pct, const std::string&) {
    reports.push_back(static_cast<int>(*pct));
  };
  auto result = qp::run_test_restore_single(r, services);
  EXPECT_EQ(result["status"], "OK") << result.dump();
  EXPECT_EQ(result["detail"], "");
  EXPECT_EQ(result["target_db"], db + "_test");
  EXPECT_EQ(result["tables"], 3);
  EXPECT_EQ(result["cleaned_up"], true);
  EXPECT_TRUE(result.contains("elapsed"));
  EXPECT_FALSE(database_exists(db + "_test"));
  EXPECT_EQ(reports, (std::vector<int>{2, 6, 12, 96, 98, 100}));
  EXPECT_TRUE(staging_empty());

  // Without clean-up the scratch database stays.
  r.cleanup = false;
  result = qp::run_test_restore_single(r, services);
  EXPECT_EQ(result["status"], "OK");
  EXPECT_EQ(result["cleaned_up"], false);
  EXPECT_TRUE(database_exists(db + "_test"));
}

// A verified test restore over a test database of its name says what became
// of that one: replaced by the one the run made, or removed with it by the
// clean-up; over none it says nothing of one.
TEST_F(TestRestorePgTest, AVerifiedTestRestoreOverAnExistingOneTellsItReplaced) {
  make_ozk(root, dump_sql, db + "_20250101_0200.ozk");
  const std::string target = db + "_test";
  struct Case {
    const char* name;
    bool there_before, cleanup;
    std::string note;  // empty: none
  };
  const std::vector<Case> cases = {
      {"kept", true, false, "It replaced the test database " + target + " that was there before."},
      {"cleaned up", true, true, "The test database " + target + " that was there before was removed."},
      {"a new one, kept", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto admin = connect("postgres");
    admin.exec("DROP DATABASE IF EXISTS " + admin.quote_identifier(target) + " WITH (FORCE)");
    if (c.there_before) admin.exec("CREATE DATABASE " + admin.quote_identifier(target));
    auto r = request();
    r.cleanup = c.cleanup;
    const auto result = qp::run_test_restore_single(r, services);
    EXPECT_EQ(result["status"], "OK") << result.dump();
    EXPECT_EQ(result["detail"], c.note) << result.dump();
    EXPECT_EQ(result.value("kept_note", ""), c.note) << result.dump();
    EXPECT_EQ(database_exists(target), !c.cleanup);
    EXPECT_TRUE(staging_empty());
  }
}

// A scratch database replaced by another of its name (another OID) before
// its drop is not the run's: it is left, off the job's list, and told.
TEST_F(TestRestorePgTest, AReplacedScratchDatabaseIsLeftAndTold) {
  make_ozk(root, dump_sql, db + "_20250101_0200.ozk");
  const std::string target = db + "_test";
  services.collect_database_inventory = [&](const std::string&, const quorvane::db_engines::ServerCredentials&,
                                            const std::string&, qp::TestTargetAdapter*) {
    auto admin = connect("postgres");
    admin.exec("DROP DATABASE " + admin.quote_identifier(target) + " WITH (FORCE)");
    admin.exec("CREATE DATABASE " + admin.quote_identifier(target));
    return json{{"tables", 0}, {"rows", 0}};
  };
  const std::string job = "test-restore-replaced";
  ASSERT_TRUE(quorvane::jobs::acquire_job(job, "plan:replaced", {{"kind", "plan"}}));
  auto r = request();
  r.job_id = job;
  const auto result = qp::run_test_restore_single(r, services);
  const auto record = quorvane::jobs::active_job(job).value_or(json::object());
  quorvane::jobs::release_job(job, "ok");
  EXPECT_EQ(result["status"], "OK") << result.dump();
  EXPECT_EQ(result["cleaned_up"], false);
  EXPECT_EQ(result.value("cleanup_note", ""),
            "Left database " + target + ": it is not known to be the one the run made.");
  EXPECT_TRUE(database_exists(target));
  EXPECT_EQ(record.value("staging", json::array()).dump().find("\"database\":\"" + target + "\""), std::string::npos);
}

// A plan's test restore runs on the plan's thread, which reports for no job:
// its work folder (the decrypted payload) goes on the job it is given, so
// that a process killed mid-run leaves nothing once that job is closed.
TEST_F(TestRestorePgTest, TheWorkFolderIsOnTheGivenJobsStagingList) {
  make_ozk(root, dump_sql, db + "_20250101_0200.ozk");
  const std::string job = "plan-test-restore-staging";
  ASSERT_TRUE(quorvane::jobs::acquire_job(job, "plan:staging", {{"kind", "plan"}}));
  auto r = request();
  r.job_id = job;
  std::string listed;
  r.progress_callback = [&](std::optional<double> pct, const std::string&) {
    if (pct && *pct == 12) {
      const auto record = quorvane::jobs::active_job(job);
      if (record) listed = record->value("staging", quorvane::core::json::array()).dump();
    }
  };
  const auto result = qp::run_test_restore_single(r, services);
  const auto record = quorvane::jobs::active_job(job).value_or(quorvane::core::json::object());
  const std::string after = record.value("staging", quorvane::core::json::array()).dump();
  quorvane::jobs::release_job(job, "ok");
  EXPECT_EQ(result["status"], "OK") << result.dump();
  EXPECT_NE(listed.find((staging / quorvane::config::kOwnStagingFolder / "qv_testrestore_").string()), std::string::npos) << listed;
  // So is the test database while it exists, and it comes off once dropped.
  const std::string entry = "\"database\":\"" + result.value("target_db", std::string()) + "\"";
  EXPECT_NE(listed.find(entry), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"role\":\"test\""), std::string::npos) << listed;
  EXPECT_EQ(after.find(entry), std::string::npos) << after;
  EXPECT_TRUE(staging_empty());
}

TEST_F(TestRestorePgTest, FailingSqlFromSevenZipReportsTheExitAndDrops) {
  make_7z("CREATE TABLE t (a int);\nSELECT * FROM no_such_table;\n", db + "_20250101_0200.sql.7z");
  auto result = qp::run_test_restore_single(request(), services);
  EXPECT_EQ(result["status"], "ERROR");
  const std::string detail = result["detail"];
  EXPECT_EQ(detail.rfind("restore exit 3: ", 0), 0u) << detail;
  EXPECT_NE(detail.find("no_such_table"), std::string::npos);
  EXPECT_FALSE(database_exists(db + "_test"));
  EXPECT_TRUE(staging_empty());
}

// A link the archive holds is no SQL of its own: only a regular file is
// restored, wherever the link points.
TEST_F(TestRestorePgTest, ALinkInASevenZipArchiveIsNoSqlFile) {
  const fs::path outside = work / "outside.sql";
  write_text(outside, "CREATE TABLE leaked (a int);\n");
  const fs::path pack = work / "links";
  fs::create_directories(pack);
  fs::create_symlink(outside, pack / (db + ".sql"));
  const std::string file = db + "_20250101_0200.sql.7z";
  const auto out = backup_path(root, file);
  fs::create_directories(out.parent_path());
  const auto packed = quorvane::core::run_capture(
      {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" a -snl \"$3\" \"$4\"", "sh", pack.string(),
       quorvane::config::get("SEVEN_ZIP"), out.string(), db + ".sql"});
  ASSERT_EQ(packed.exit_code, 0) << packed.out << packed.err;
  backups = {file};
  const auto result = qp::run_test_restore_single(request(), services);
  EXPECT_EQ(result["status"], "ERROR");
  const std::string detail = result["detail"];
  EXPECT_NE(detail.find("No .sql file found in archive"), std::string::npos) << detail;
  EXPECT_FALSE(database_exists(db + "_test"));
  EXPECT_TRUE(staging_empty());
}

TEST_F(TestRestorePgTest, ArchivePastTheExpansionBoundStopsBeforeTheImport) {
  make_7z(std::string(std::size_t{64} << 20, '\0'), db + "_20250101_0200.sql.7z");
  quorvane::config::detail::set_space_probe([](const fs::path&) {
    return quorvane::config::SpaceInfo{std::uint64_t{100} << 30, (std::uint64_t{1} << 30) + (std::uint64_t{16} << 20)};
  });
  const auto result = qp::run_test_restore_single(request(), services);
  quorvane::config::detail::set_space_probe(nullptr);
  EXPECT_EQ(result["status"], "ERROR");
  const std::string detail = result["detail"];
  EXPECT_NE(detail.find("Unpacking stopped: the unpacked data passed the limit of 16.0 MiB"), std::string::npos)
      << detail;
  EXPECT_FALSE(database_exists(db + "_test"));
  EXPECT_TRUE(staging_empty());
}

TEST_F(TestRestorePgTest, PlantedShellEscapeIsRefusedBeforeTheImport) {
  const fs::path marker = work / "escaped";
  make_7z("CREATE TABLE t (a int);\n\\! touch " + marker.string() + "\n", db + "_20250101_0200.sql.7z");
  auto result = qp::run_test_restore_single(request(), services);
  EXPECT_EQ(result["status"], "ERROR");
  EXPECT_NE(result["detail"].get<std::string>().find("\\!"), std::string::npos) << result.dump();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(database_exists(db + "_test"));
  int n = 0;
  for (const auto& c : quorvane::test_support::hostile_psql_scripts(marker.string())) {
    SCOPED_TRACE(c.what);
    const std::string file = db + "_20250101_02" + std::to_string(10 + ++n) + ".sql.7z";
    make_7z(c.text, file);
    result = qp::run_test_restore_single(request(), services);
    EXPECT_EQ(result["status"], "ERROR") << result.dump();
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(database_exists(db + "_test"));
    EXPECT_TRUE(staging_empty());
  }
}

// An archive streams from its decoder into psql: no plain SQL lies in the
// staging folder while psql imports, and a hostile script in an archive is
// still refused on the way, the scratch database dropped.
TEST_F(TestRestorePgTest, OzkStreamsIntoPsqlAndItsScriptIsCheckedOnTheWay) {
  const fs::path listing = work / "plain-sql-files";
  const fs::path looking = work / "psql-looking";
  write_text(looking, "#!/bin/sh\ncase \" $* \" in *\" -f \"*) grep -rl 'CREATE TABLE' '" + staging.string() +
                          "' > '" + listing.string() + "' ;; esac\nexec psql \"$@\"\n");
  fs::permissions(looking, fs::perms::owner_all);
  psql = looking.string();
  ASSERT_NE(dump_sql.find("CREATE TABLE"), std::string::npos);
  make_ozk(root, dump_sql, db + "_20250101_0200.ozk");
  auto result = qp::run_test_restore_single(request(), services);
  EXPECT_EQ(result["status"], "OK") << result.dump();
  ASSERT_TRUE(fs::exists(listing));
  EXPECT_EQ(fs::file_size(listing), 0u);
  EXPECT_TRUE(staging_empty());

  psql = "psql";
  const fs::path marker = work / "escaped";
  make_ozk(root, "CREATE TABLE t (a int);\n\\! touch " + marker.string() + "\n", db + "_20250102_0200.ozk");
  result = qp::run_test_restore_single(request(), services);
  EXPECT_EQ(result["status"], "ERROR");
  EXPECT_NE(result["detail"].get<std::string>().find("\\!"), std::string::npos) << result.dump();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(database_exists(db + "_test"));
  EXPECT_TRUE(staging_empty());
}

TEST_F(TestRestorePgTest, RefusedTargetsAndNamesTouchNothing) {
  make_ozk(root, dump_sql, db + "_20250101_0200.ozk");
  auto mysql = request();
  mysql.target_server_id = 2;
  auto result = qp::run_test_restore_single(mysql, services);
  EXPECT_EQ(result["status"], "ERROR");
  EXPECT_EQ(result["detail"], "Test restore target engine MYSQL is not supported yet.");
  EXPECT_FALSE(result.contains("elapsed"));

  // A suffix that names the source itself: refused, the source untouched.
  for (const char* suffix : {"", "  "}) {
    result = qp::run_test_restore_single(request(suffix), services);
    EXPECT_EQ(result["status"], "ERROR") << suffix;
    EXPECT_EQ(result["file"], "-");
  }
  EXPECT_EQ(*connect(db).query("SELECT count(*) FROM items").at(0, 0), "100");

  // A protected scratch name.
  auto protected_name = request();
  protected_name.db = "postg";
  protected_name.suffix = "res";
  result = qp::run_test_restore_single(protected_name, services);
  EXPECT_EQ(result["status"], "ERROR");
  EXPECT_TRUE(database_exists("postgres"));

  // No backup, and an archive that is not there.
  backups.clear();
  result = qp::run_test_restore_single(request(), services);
  EXPECT_EQ(result["status"], "NO_BACKUP");
  EXPECT_EQ(result["detail"], "No backup found for " + db);
  backups = {"missing.ozk"};
  result = qp::run_test_restore_single(request(), services);
  EXPECT_EQ(result["detail"].get<std::string>().rfind("Archive not found: ", 0), 0u);
}

// Two test restores into one name: the second is refused before it ends a
// session, drops or creates anything, and the first's import goes on into
// the very database it prepared.
TEST_F(TestRestorePgTest, ASecondTestRestoreIntoOneNameIsRefusedUntouched) {
  const fs::path importing = work / "importing", go = work / "go";
  const fs::path stand_in = work / "psql-held";
  write_text(stand_in, "#!/bin/sh\ncase \" $* \" in *\" -f \"*) : > '" + importing.string() +
                           "'; i=0; while [ ! -e '" + go.string() +
                           "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done ;; esac\nexec psql \"$@\"\n");
  fs::permissions(stand_in, fs::perms::owner_all);
  make_ozk(root, dump_sql, db + "_20250101_0200.ozk");
  auto held = services;
  held.psql_executable = [&stand_in](const quorvane::db_engines::ServerCredentials&, qp::ServerId) {
    return stand_in.string();
  };
  auto first_request = request();
  first_request.job_id = "test-restore-first";
  json first;
  std::thread first_run([&] { first = qp::run_test_restore_single(first_request, held); });
  for (int i = 0; i < 1200 && !fs::exists(importing); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool reached_import = fs::exists(importing);
  const auto oid = [this] {
    return connect("postgres").query("SELECT oid FROM pg_database WHERE datname = $1", db + "_test").at(0, 0);
  };
  std::optional<std::string> prepared_oid;
  // A session in the prepared database, which the second run must not end.
  std::optional<quorvane::appdb::PgConnection> session;
  if (reached_import) {
    prepared_oid = oid();
    session.emplace(connect(db + "_test"));
  }

  auto second_request = request();
  second_request.job_id = "test-restore-second";
  const json second = reached_import ? qp::run_test_restore_single(second_request, services) : json();
  std::optional<std::string> oid_after;
  if (reached_import) {
    oid_after = oid();
    try {
      session->query("SELECT 1");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the session was ended: " << e.what();
    }
    session.reset();
  }
  write_text(go, "");
  first_run.join();
  ASSERT_TRUE(reached_import) << first.dump();

  EXPECT_EQ(second["status"], "ERROR") << second.dump();
  EXPECT_EQ(second["detail"], "Baza " + db + "_test na serwerze " + pg.host + ":" + pg.port +
                                  " jest już celem innej trwającej operacji.");
  EXPECT_EQ(oid_after, prepared_oid);  // neither dropped nor made again
  EXPECT_EQ(first["status"], "OK") << first.dump();
  EXPECT_EQ(first["tables"], 3);
  EXPECT_EQ(first["rows"], 170);
  EXPECT_FALSE(database_exists(db + "_test"));
  EXPECT_TRUE(staging_empty());
}

// A psql that a signal ends is told as ended by that signal, at each of
// its steps, and the scratch database goes all the same.
TEST_F(TestRestorePgTest, APsqlEndedByASignalIsToldAsOne) {
  struct Case {
    const char* step;
    const char* pattern;  // what the killed psql's arguments hold
    std::string detail;   // how the result's detail begins
  };
  const Case cases[] = {
      {"probe", "SELECT 1", "psql connection probe ended by signal 9 (SIGKILL)"},
      {"drop", "DROP DATABASE", "psql drop of " + db + "_test ended by signal 9 (SIGKILL)"},
      {"import", " -f - ", "restore ended by signal 9 (SIGKILL): "},
  };
  make_ozk(root, dump_sql, db + "_20250101_0200.ozk");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const fs::path stand_in = work / ("psql-killed-" + std::to_string(++n));
    write_text(stand_in, std::string("#!/bin/sh\ncase \" $* \" in *\"") + c.pattern +
                             "\"*) kill -KILL $$ ;; esac\nexec psql \"$@\"\n");
    fs::permissions(stand_in, fs::perms::owner_all);
    psql = stand_in.string();
    const json result = qp::run_test_restore_single(request(), services);
    EXPECT_EQ(result["status"], "ERROR") << result.dump();
    const std::string detail = result.value("detail", "");
    EXPECT_EQ(detail.rfind(c.detail, 0), 0u) << detail;
    EXPECT_EQ(detail.find("timed out"), std::string::npos) << detail;
    psql = "psql";
    EXPECT_FALSE(database_exists(db + "_test"));
    EXPECT_TRUE(staging_empty());
  }
}

TEST_F(TestRestorePgTest, EmptyArchiveKeyDropsThePreparedTarget) {
  make_ozk(root, dump_sql, db + "_20250101_0200.OZK");
  settings({{"backup_dir", root.string()}, {"backup_encryption_key", ""}});
  // The key is also looked up in the settings store, which is unreachable.
  auto result = qp::run_test_restore_single(request(), services);
  EXPECT_EQ(result["status"], "ERROR");
  EXPECT_FALSE(database_exists(db + "_test"));
}

TEST_F(TestRestorePgTest, CancelDuringASlowImportStopsPsqlAndDrops) {
  const fs::path pid_file = work / "psql.pid";
  const fs::path stand_in = work / "psql-slow";
  write_text(stand_in, "#!/bin/sh\ncase \" $* \" in *\" -f \"*) trap '' TERM; echo $$ > '" + pid_file.string() +
                           "'; exec sleep 120 ;; esac\nexec psql \"$@\"\n");
  fs::permissions(stand_in, fs::perms::owner_all);
  psql = stand_in.string();
  make_ozk(root, dump_sql, db + "_20250101_0200.ozk");
  auto r = request();
  r.cancel_check = [&pid_file] { return fs::exists(pid_file); };
  auto result = qp::run_test_restore_single(r, services);
  EXPECT_EQ(result["status"], "CANCELLED");
  EXPECT_EQ(result["detail"], "CANCELLED");
  ASSERT_TRUE(fs::exists(pid_file));
  std::ifstream in(pid_file);
  int pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0);  // the stand-in is gone
  EXPECT_FALSE(database_exists(db + "_test"));
  EXPECT_TRUE(staging_empty());
}

// A stop of the run's job that the archive's decoder sees before the
// plan's own check does ends the read with its own error: the run reads as
// stopped all the same, and its database goes.
TEST_F(TestRestorePgTest, AStopThatEndsTheArchiveReadIsAStop) {
  make_ozk(root, dump_sql, db + "_20250101_0200.ozk");
  const std::string job = "plan-test-restore-read-stop";
  ASSERT_TRUE(quorvane::jobs::acquire_job(job, "plan:read-stop", {{"kind", "plan"}}));
  quorvane::core::json result;
  {
    quorvane::jobs::JobThreadScope scope(job);
    quorvane::jobs::request_job_cancel(std::vector<std::string>{job});
    result = qp::run_test_restore_single(request(), services);
  }
  quorvane::jobs::release_job(job, "cancelled");
  EXPECT_EQ(result["status"], "CANCELLED") << result.dump();
  EXPECT_EQ(result["detail"], "CANCELLED");
  EXPECT_FALSE(database_exists(db + "_test"));
  EXPECT_TRUE(staging_empty());
}

// A stop in the verification's tail (the inventory, the clean-up) stops the
// run and still drops its scratch database; one that comes as the database
// is told verified ("OK") is for the databases after it: this one counts as
// the OK it was told.
TEST_F(TestRestorePgTest, CancelAfterTheImportStillDropsTheScratchDatabase) {
  make_ozk(root, dump_sql, db + "_20250101_0200.ozk");
  for (int from : {96, 98, 100}) {
    auto r = request();
    auto late = std::make_shared<bool>(false);
    std::vector<std::string> said;
    r.progress_callback = [late, from, &said](std::optional<double> pct, const std::string& message) {
      said.push_back(message);
      if (pct && *pct >= from) *late = true;
    };
    r.cancel_check = [late] { return *late; };
    auto result = qp::run_test_restore_single(r, services);
    const bool verified = from == 100;
    EXPECT_EQ(result["status"], verified ? "OK" : "CANCELLED") << from;
    EXPECT_EQ(result["detail"], verified ? "" : "CANCELLED") << from;
    EXPECT_EQ(result.contains("cleaned_up"), verified) << from;
    EXPECT_EQ(std::count(said.begin(), said.end(), db + " OK"), verified ? 1 : 0) << from;
    EXPECT_EQ(quorvane::jobs::count_results(json::array({result})).ok, verified ? 1 : 0) << from;
    EXPECT_FALSE(database_exists(db + "_test")) << from;
  }
  EXPECT_TRUE(staging_empty());
}

// A stop of the run's job that comes once the test database is verified
// (as its clean-up starts) is too late: it is answered so, with what the run
// did, and the run ends as the OK it is, its test database removed all the
// same; one that comes before the verification's end (as the inventory
// starts) stops the run.
TEST_F(TestRestorePgTest, AStopDuringTheCleanUpIsTooLateAndTheRunEndsOk) {
  make_ozk(root, dump_sql, db + "_20250101_0200.ozk");
  struct Case {
    const char* name;
    int at;  // the progress at which the stop comes
    const char* status;
  };
  for (const Case& c : {Case{"during the clean-up", 98, "OK"}, Case{"during the inventory", 96, "CANCELLED"}}) {
    SCOPED_TRACE(c.name);
    const std::string job = std::string("plan-test-restore-late-") + std::to_string(c.at);
    ASSERT_TRUE(quorvane::jobs::acquire_job(job, "plan:late", {{"kind", "plan"}}));
    auto r = request();
    r.job_id = job;
    r.cancel_check = [job] { return quorvane::jobs::backup_cancel_requested(job); };
    quorvane::jobs::StopRequestOutcome outcome;
    r.progress_callback = [&](std::optional<double> pct, const std::string&) {
      if (pct && static_cast<int>(*pct) == c.at && outcome.taken.empty() && outcome.too_late.empty())
        outcome = quorvane::jobs::request_job_cancel(std::vector<std::string>{job});
    };
    const auto result = qp::run_test_restore_single(r, services);
    quorvane::jobs::release_job(job, c.at == 98 ? "ok" : "cancelled");
    EXPECT_EQ(result["status"], c.status) << result.dump();
    if (c.at == 98) {
      ASSERT_EQ(outcome.too_late.size(), 1u);
      EXPECT_EQ(outcome.too_late[0].second, "The stop came after database " + db + "_test was restored.");
      EXPECT_TRUE(outcome.taken.empty());
      EXPECT_EQ(result["cleaned_up"], true);
    } else {
      EXPECT_EQ(outcome.taken, std::vector<std::string>{job});
      EXPECT_TRUE(outcome.too_late.empty());
    }
    EXPECT_FALSE(database_exists(db + "_test"));
  }
  EXPECT_TRUE(staging_empty());
}

// A plain SQL backup (an upload in import mode) is test-restored as it is
// restored: read as SQL where it lies, with no archive step, and left as
// it was; one that fails says so in psql's words, naming no path of this
// host.
TEST_F(TestRestorePgTest, APlainSqlBackupIsTestRestoredAsSql) {
  struct Case {
    const char* name;
    std::string sql;
    const char* status;
  };
  const Case cases[] = {
      {"a whole dump", dump_sql, "OK"},
      {"a failing script", "CREATE TABLE t (a int);\nSELECT * FROM no_such_table;\n", "ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = db + "_upl_20250101_0200.sql";
    const fs::path path = backup_path(root, file);
    write_text(path, c.sql);
    backups = {file};
    const auto result = qp::run_test_restore_single(request(), services);
    EXPECT_EQ(result["status"], c.status) << result.dump();
    const std::string detail = result.value("detail", "");
    if (std::string(c.status) == "OK") {
      EXPECT_EQ(result["tables"], 3) << result.dump();
    } else {
      EXPECT_EQ(detail.rfind("restore exit 3: ", 0), 0u) << detail;
      EXPECT_NE(detail.find("no_such_table"), std::string::npos) << detail;
    }
    EXPECT_EQ(detail.find("7-Zip"), std::string::npos) << detail;
    EXPECT_EQ(detail.find(work.string()), std::string::npos) << detail;
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.sql);
    EXPECT_FALSE(database_exists(db + "_test"));
    EXPECT_TRUE(staging_empty());
  }
}

// A test restore stopped in its import (while its server session runs a
// long statement, as an index build does) or in its tail (the inventory):
// psql's server session is ended and awaited, so that nothing is at work
// in the test database once the run has answered; the test database goes
// with the clean-up, and without it stays, named in the result as what it
// is, and as the replacement of the one that was there before.
TEST_F(TestRestorePgTest, AStoppedTestRestoreEndsItsServerSessionAndTellsItsTestDatabase) {
  const std::string target = db + "_test";
  const std::string incomplete = "Test database " + target + " is left incomplete: the stop came during its import.";
  const std::string whole = "Test database " + target + " is kept with the whole backup: the stop came after its import.";
  const std::string empty = "Test database " + target + " is left empty: the stop came before its import.";
  const std::string no_table =
      "Test database " + target + " is left empty: the stop came before the import made its first table.";
  const std::string replaced = " It replaced the test database " + target + " that was there before.";
  enum class Moment { start, import, tail };
  struct Case {
    const char* name;
    Moment moment;
    bool cleanup;
    bool existing;  // a test database with rows of its own is there before
    std::string kept_note;  // empty: none
    bool renames = false;   // the script renames its own session first
    bool before_tables = false;  // the long statement comes before the dump's first table
  };
  const Case cases[] = {
      {"in the import, cleaned up, over an existing one", Moment::import, true, true, ""},
      {"in the import, kept, over an existing one", Moment::import, false, true, incomplete + replaced},
      {"in the import, kept, a new one", Moment::import, false, false, incomplete},
      {"in the tail, cleaned up, over an existing one", Moment::tail, true, true, ""},
      {"in the tail, kept, over an existing one", Moment::tail, false, true, whole + replaced},
      {"in the import of a script that renames its session, kept", Moment::import, false, false, incomplete, true},
      {"in the import of a script that renames its session, cleaned up", Moment::import, true, false, "", true},
      {"as the import starts, kept", Moment::start, false, false, empty},
      {"in the import before its first table, kept, over an existing one", Moment::import, false, true,
       no_table + replaced, false, true},
  };
  // A backend leaves pg_stat_activity a little after its end: the count
  // is asked until it is 0 or the deadline has passed.
  const auto sessions_in_target = [&] {
    auto admin = connect("postgres");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto n = admin.query("SELECT count(*)::text FROM pg_stat_activity WHERE datname = $1", target)
                   .at(0, 0)
                   .value_or("");
      if (n == "0" || std::chrono::steady_clock::now() >= until) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stop in the import meets the long statement after the data.
    if (c.moment == Moment::import && c.before_tables)
      make_ozk(root, "SELECT pg_sleep(300);\n" + dump_sql, db + "_20250101_0200.ozk");
    else if (c.moment == Moment::import)
      make_ozk(root,
               dump_sql + (c.renames ? "SET application_name = 'not-quorvane';\n" : "") + "SELECT pg_sleep(300);\n",
               db + "_20250101_0200.ozk");
    else
      make_ozk(root, dump_sql, db + "_20250101_0300.ozk");
    {
      auto admin = connect("postgres");
      admin.exec("DROP DATABASE IF EXISTS " + admin.quote_identifier(target) + " WITH (FORCE)");
      if (c.existing) {
        admin.exec("CREATE DATABASE " + admin.quote_identifier(target));
        connect(target).exec("CREATE TABLE mine AS SELECT generate_series(1, 10) AS id");
      }
    }
    auto r = request();
    r.cleanup = c.cleanup;
    std::atomic<bool> stop{false}, done{false};
    r.cancel_check = [&stop] { return stop.load(); };
    if (c.moment == Moment::tail) {
      r.progress_callback = [&stop](std::optional<double> pct, const std::string&) {
        if (pct && *pct >= 96) stop = true;
      };
    }
    // As the import starts: the stop comes with its first progress step.
    if (c.moment == Moment::start) {
      r.progress_callback = [&stop](std::optional<double>, const std::string& message) {
        if (message == "Starting SQL import") stop = true;
      };
    }
    // In the import: the stop comes once the long statement is at work.
    std::thread stopper([&] {
      if (c.moment != Moment::import) return;
      auto watch = connect("postgres");
      while (!done) {
        if (!watch
                 .query("SELECT 1 FROM pg_stat_activity WHERE datname = $1 AND state = 'active' AND query LIKE "
                        "'SELECT pg_sleep(300)%'",
                        target)
                 .empty()) {
          stop = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const auto result = qp::run_test_restore_single(r, services);
    done = true;
    stopper.join();
    // Nothing is at work in the test database once the run has answered.
    EXPECT_EQ(sessions_in_target(), "0");
    EXPECT_EQ(result["status"], "CANCELLED") << result.dump();
    EXPECT_EQ(result.value("kept_note", ""), c.kept_note) << result.dump();
    EXPECT_EQ(database_exists(target), !c.cleanup);
    if (!c.cleanup && (c.moment == Moment::start || c.before_tables)) {
      // Made again, with nothing imported.
      EXPECT_TRUE(connect(target).query("SELECT 1 FROM pg_class WHERE relname = 'items'").empty());
    } else if (!c.cleanup) {
      // Made again by the run: the rows of its own are gone, and the data
      // are in as far as the import got (all of them after it).
      auto kept = connect(target);
      EXPECT_TRUE(kept.query("SELECT 1 FROM pg_class WHERE relname = 'mine'").empty());
      EXPECT_EQ(kept.query("SELECT count(*)::text FROM items").at(0, 0).value_or(""), "100");
    }
    EXPECT_TRUE(staging_empty());
  }
}

// A target server that stops answering while psql imports: a stop is obeyed
// long before the watch's 45 s, and without one the watch over the server ends the test
// restore within the minute, naming the server; either way psql is gone and
// the database it could not drop stays on the job's staging list until the
// server answers again, when it is dropped.
TEST_F(TestRestorePgTest, AFrozenTargetServerDuringTheImport) {
  quorvane::test_support::PrivatePgCluster cluster;
  services.get_server_credentials = [&cluster](long long) -> std::optional<quorvane::db_engines::ServerCredentials> {
    quorvane::db_engines::ServerCredentials c;
    c.engine = "postgres";
    c.host = cluster.host();
    c.port = cluster.port();
    c.username = "postgres";
    return c;
  };
  services.get_server_name = [](long long) { return std::optional<std::string>("frozen-pg"); };
  std::string slow = "CREATE TABLE slow(a int);\n";
  for (int i = 0; i < 5000; ++i) slow += "INSERT INTO slow SELECT generate_series(1, 20000);\n";
  make_ozk(root, slow, db + "_20250101_0200.ozk");
  const std::string target = db + "_test";
  struct Case {
    const char* name;
    bool stop;
    std::chrono::seconds within;  // of the stop, or of the freeze without one
    std::string status;
    std::string detail;
  };
  const Case cases[] = {
      {"a stop during the freeze", true, std::chrono::seconds(20), "CANCELLED", "CANCELLED"},
      {"no stop", false, std::chrono::seconds(60), "ERROR",
       "Serwer frozen-pg, 127.0.0.1:" + cluster.port() + " nie odpowiada od 45 s; import przerwano."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = "plan-test-restore-frozen-" + std::to_string(++n);
    ASSERT_TRUE(quorvane::jobs::acquire_job(job, "plan:frozen", {{"kind", "plan"}}));
    std::atomic<bool> importing{false}, stop{false}, done{false};
    std::chrono::steady_clock::time_point from{};
    auto r = request();
    r.job_id = job;
    r.progress_callback = [&](std::optional<double> pct, const std::string&) {
      if (pct && *pct == 12) importing = true;
    };
    r.cancel_check = [&stop] { return stop.load(); };
    std::thread freezer([&] {
      while (!done && !importing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (done) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      cluster.freeze();
      from = std::chrono::steady_clock::now();
      if (c.stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        from = std::chrono::steady_clock::now();
        stop = true;
      }
      // A run that waits for the server past its limit fails the test
      // instead of holding it.
      const auto frozen_at = std::chrono::steady_clock::now();
      while (!done && std::chrono::steady_clock::now() - frozen_at < std::chrono::seconds(90))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!done) cluster.resume();
    });
    const auto result = qp::run_test_restore_single(r, services);
    const auto ended = std::chrono::steady_clock::now();
    done = true;
    freezer.join();
    const auto clients = quorvane::core::run_capture({"pgrep", "-f", "--", "-p " + cluster.port() + " -d " + target});
    const auto record = quorvane::jobs::active_job(job).value_or(quorvane::core::json::object());
    const std::string listed = record.value("staging", quorvane::core::json::array()).dump();
    // The database waits for its server, and the target's claim with it: no
    // other run starts on that name meanwhile.
    const std::string claim_key = quorvane::jobs::server_claim_key(r.target_server_id);
    const bool claimed_while_frozen = quorvane::jobs::target_claimed(claim_key, target);
    cluster.resume();
    EXPECT_TRUE(claimed_while_frozen);
    ASSERT_NE(from, std::chrono::steady_clock::time_point{}) << result.dump();
    EXPECT_LT(ended - from, c.within);
    EXPECT_EQ(clients.exit_code, 1) << clients.out;
    EXPECT_EQ(result["status"], c.status);
    EXPECT_EQ(result["detail"], c.detail);
    EXPECT_NE(listed.find("\"database\":\"" + target + "\""), std::string::npos) << listed;
    // It goes once the server answers again.
    const auto exists = [&] {
      return quorvane::core::trim(
          cluster.psql("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + target + "'").out);
    };
    for (int i = 0; i < 200 && exists() != "0"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(exists(), "0");
    for (int i = 0; i < 200 && quorvane::jobs::target_claimed(claim_key, target); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(quorvane::jobs::target_claimed(claim_key, target));
    quorvane::jobs::release_job(job, "error");
  }
  EXPECT_TRUE(staging_empty());
}

TEST_F(TestRestorePgTest, SambaOzkIsReadWithTheShareLogin) {
  const std::string host = env("QUORV_TEST_SMB_HOST"), share = env("QUORV_TEST_SMB_SHARE"),
                    share_dir = env("QUORV_TEST_SMB_SHARE_DIR");
  if (host.empty() || share.empty() || share_dir.empty()) GTEST_SKIP() << "QUORV_TEST_SMB_* not set";
  const fs::path home = work / "home";
  fs::create_directories(home / ".smb");
  write_text(home / ".smb" / "smb.conf", "[global]\n");
  const std::string old_home = env("HOME");
  ::setenv("HOME", home.c_str(), 1);
  quorvane::repo::set_smb_connector(quorvane::repo::make_libsmbclient_connector(std::atoi(env("QUORV_TEST_SMB_PORT").c_str())));
  quorvane::repo::detail::reset_repo_access_state();
  const std::string folder = "qv-plan-" + db;
  const fs::path on_share = fs::path(share_dir) / folder;
  auto file = make_ozk(on_share, dump_sql, db + "_20250101_0200.ozk");
  for (const auto& entry : fs::recursive_directory_iterator(on_share))
    ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
  ::chmod(on_share.c_str(), 0777);
  settings({{"backup_dir", "//" + host + "/" + share + "/" + folder},
            {"repo_user", env("QUORV_TEST_SMB_USER")},
            {"repo_password", env("QUORV_TEST_SMB_PASSWORD")},
            {"backup_encryption_key", key}});
  auto result = qp::run_test_restore_single(request(), services);
  EXPECT_EQ(result["status"], "OK") << result.dump();
  EXPECT_EQ(result["tables"], 3);
  EXPECT_FALSE(database_exists(db + "_test"));
  EXPECT_TRUE(staging_empty());
  quorvane::repo::clear_repo_context();
  quorvane::repo::detail::reset_repo_access_state();
  quorvane::repo::set_smb_connector(nullptr);
  ::setenv("HOME", old_home.c_str(), 1);
  std::error_code ec;
  fs::remove_all(on_share, ec);
}

}  // namespace
