// Restore runs against the test PostgreSQL: archives of the archive writer,
// plain and 7-Zip backups, refusals before the drop, a failed import into a
// new database, a cancelled silent import, two restores at once, the fake
// SQL Server adapter and the restore of one date.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "config/staging.hpp"
#include "appdb/runtime_settings.hpp"
#include "archive/ozk_archive.hpp"
#include "config/expansion_limit.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "db_engines/pg_driver.hpp"
#include "db_engines/pg_tools.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/database_staging.hpp"
#include "jobs/history_log.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/target_claim.hpp"
#include "jobs/task_status.hpp"
#include "db_engines/fake_odbc.hpp"
#include "integration/hostile_scripts.hpp"
#include "pipelines/backup_workers.hpp"
#include "pipelines/restore.hpp"
#include "pipelines/pg_target_swap.hpp"
#include "pipelines/restore_db_attributes.hpp"
#include "pipelines/run_moments.hpp"
#include "pipelines/server_watch.hpp"
#include "integration/pipelines/private_pg_cluster.hpp"

namespace quorvane::pipelines {
namespace {

namespace fs = std::filesystem;
using core::json;

std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

std::string unique(const std::string& prefix) {
  std::random_device rd;
  return prefix + std::to_string(::getpid()) + "_" + std::to_string(rd() % 100000);
}

std::string psql_path() {
  for (const char* p : {"/usr/lib/postgresql/15/bin/psql", "/usr/bin/psql"})
    if (fs::exists(p)) return p;
  return "psql";
}

std::string seven_zip() {
  for (const char* p : {"/usr/bin/7zz", "/usr/bin/7z", "/usr/bin/7za"})
    if (fs::exists(p)) return p;
  return "7z";
}

struct Audit {
  std::string details;
  bool success;
};

class RestorePgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("QUORV_TEST_PG_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_PG_* not set";
    root = fs::temp_directory_path() / unique("qv-restore-");
    fs::create_directories(root / "repo");
    fs::create_directories(root / "tmp");
    ::setenv("QUORV_TEMP_DIR", (root / "tmp").c_str(), 1);
    key = archive::generate_key();
    appdb::detail::set_runtime_settings({{"db_host", env("QUORV_TEST_PG_HOST")},
                                         {"db_port", env("QUORV_TEST_PG_PORT")},
                                         {"db_user", env("QUORV_TEST_PG_USER")},
                                         {"db_password", env("QUORV_TEST_PG_PASSWORD")},
                                         {"db_server_active", "1"},
                                         {"db_server_id", "1"},
                                         {"backup_encryption_key", key},
                                         {"active_repository_id", "x"},
                                         {"report_language", "en"},
                                         {"seven_zip", seven_zip()}});
    jobs::task_status().reset();
    jobs::set_history_path(root / "history.csv");
    reset_restore_services();
    auto& s = restore_services();
    s.pg_client = [](const db_engines::ServerCredentials&, std::optional<long long>) {
      return PsqlChoice{psql_path(), "exact_major", 15};
    };
    s.resolve_backup_file_path = [this](const std::string& db, const std::string& file, const repo::RecordId&,
                                        const repo::RecordId&, bool) {
      return (root / "repo" / db / file).string();
    };
    // Two restores may run at once: the recorders take a lock.
    s.log_audit = [this](const std::string&, const std::string&, const std::string& d, bool ok) {
      std::lock_guard lock(record_mutex);
      audits.push_back({d, ok});
    };
    s.finalize_operation_report = [this](const OperationReportRequest& r) -> std::optional<json> {
      std::lock_guard lock(record_mutex);
      reports.push_back(r);
      return std::nullopt;
    };
    s.get_default_server_id = []() -> std::optional<long long> { return std::nullopt; };
    // The active server of the settings above (id 1) is the test cluster's
    // record: a run without a server id connects through it.
    s.get_server_credentials = [](const repo::RecordId& id) -> std::optional<db_engines::ServerCredentials> {
      if (id.to_int() == 1) return test_server();
      return std::nullopt;
    };
  }
  void TearDown() override {
    if (root.empty()) return;
    for (const auto& db : created) psql("postgres", "DROP DATABASE IF EXISTS \"" + db + "\";");
    reset_restore_services();
    jobs::task_status().reset();
    appdb::detail::reset_runtime_settings();
    std::error_code ec;
    fs::remove_all(root, ec);
    ::unsetenv("QUORV_TEMP_DIR");
  }

  core::RunResult psql(const std::string& db, const std::string& sql) {
    return core::run_capture({psql_path(), "-h", env("QUORV_TEST_PG_HOST"), "-p", env("QUORV_TEST_PG_PORT"), "-U",
                              env("QUORV_TEST_PG_USER"), "-d", db, "-tA", "-v", "ON_ERROR_STOP=1", "-c", sql},
                             {{"PGPASSWORD", env("QUORV_TEST_PG_PASSWORD")}}, std::chrono::seconds(60));
  }
  std::string query(const std::string& db, const std::string& sql) { return core::trim(psql(db, sql).out); }
  // The restore's psql is the shell script `body`; the target's preparation
  // does not go through it (libpq does that).
  void use_psql_script(const std::string& body) {
    const fs::path fake = root / "fake_psql";
    std::ofstream(fake) << "#!/bin/sh\n" << body;
    fs::permissions(fake, fs::perms::owner_all);
    restore_services().pg_client = [fake](const db_engines::ServerCredentials&, std::optional<long long>) {
      return PsqlChoice{fake.string(), "exact_major", 15};
    };
  }
  // A psql that tells its version and, given a script, hangs without
  // reading it, ignoring TERM.
  static constexpr const char* kImportHangs =
      "[ \"$1\" = \"--version\" ] && { echo 'psql (PostgreSQL) 15.18'; exit 0; }\n"
      "for a in \"$@\"; do [ \"$a\" = \"-f\" ] && { trap '' TERM; sleep 120; }; done\n"
      "exit 0\n";
  // The test cluster as a server record, under `password` (its own when
  // none is given).
  static std::optional<db_engines::ServerCredentials> test_server(std::optional<std::string> password = {}) {
    db_engines::ServerCredentials c;
    c.engine = "postgres";
    c.host = env("QUORV_TEST_PG_HOST");
    c.port = env("QUORV_TEST_PG_PORT");
    c.username = env("QUORV_TEST_PG_USER");
    c.password = password.value_or(env("QUORV_TEST_PG_PASSWORD"));
    return c;
  }
  bool db_exists(const std::string& db) {
    return query("postgres", "SELECT 1 FROM pg_database WHERE datname = '" + db + "'") == "1";
  }
  std::string new_db(const std::string& prefix) {
    const std::string n = unique(prefix);
    created.push_back(n);
    return n;
  }
  // A seeded database of three tables, dumped to SQL.
  fs::path seeded_dump() {
    const std::string src = new_db("qv_src_");
    psql("postgres", "CREATE DATABASE " + src);
    EXPECT_EQ(psql(src,
                   "CREATE TABLE customers(id int primary key, name text);"
                   "CREATE TABLE orders(id int primary key, customer int references customers(id));"
                   "CREATE TABLE notes(id serial, body text);"
                   "INSERT INTO customers SELECT g, 'c' || g FROM generate_series(1, 50) g;"
                   "INSERT INTO orders SELECT g, 1 + g % 50 FROM generate_series(1, 200) g;"
                   "INSERT INTO notes(body) SELECT repeat('n', g) FROM generate_series(1, 30) g;")
                  .exit_code,
              0);
    const fs::path out = root / "dump.sql";
    auto r = core::run_capture({"/usr/lib/postgresql/15/bin/pg_dump", "-h", env("QUORV_TEST_PG_HOST"), "-p",
                                env("QUORV_TEST_PG_PORT"), "-U", env("QUORV_TEST_PG_USER"), "-f", out.string(), src},
                               {{"PGPASSWORD", env("QUORV_TEST_PG_PASSWORD")}}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return out;
  }
  fs::path place(const std::string& db, const std::string& file) {
    fs::create_directories(root / "repo" / db);
    return root / "repo" / db / file;
  }
  std::string counts(const std::string& db) {
    return query(db,
                 "SELECT (SELECT count(*) FROM customers) || ',' || (SELECT count(*) FROM orders) || ',' || "
                 "(SELECT count(*) FROM notes)");
  }
  bool staging_empty() {
    const fs::path dir = root / "tmp" / quorvane::config::kOwnStagingFolder / "restore";
    return !fs::exists(dir) || fs::is_empty(dir);
  }
  std::string history() {
    std::ifstream in(root / "history.csv");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path root;
  std::string key;
  std::vector<std::string> created;
  std::vector<Audit> audits;
  std::vector<OperationReportRequest> reports;
  std::mutex record_mutex;
};

TEST_F(RestorePgTest, ArchivesOfTheWriterAndChunkedRestoreIntoNewDatabase) {
  const fs::path dump = seeded_dump();
  struct Variant {
    std::string name;
    bool chunked;
  };
  for (const Variant& v : {Variant{"plain", false}, Variant{"chunked", true}}) {
    SCOPED_TRACE(v.name);
    const std::string file = "shop_2026-12-26_" + v.name + ".ozk";
    if (v.chunked) {
      archive::WriterTuning t;
      t.in_memory_limit = 1;
      t.streaming_limit = 2;
      t.chunk_size = 4096;
      t.chunk_encrypt_threshold = 1;
      t.chunk_plain_max = 4096;
      archive::detail::create_archive(dump, place("shop", file), key, 6, {}, 2, "en", t);
    } else {
      archive::create_archive(dump, place("shop", file), key);
    }
    const std::string target = new_db("shop_copy_");
    RestoreOptions o;
    o.user = "alice";
    o.target_db = target;
    auto r = run_restore("shop", file, o);
    ASSERT_TRUE(r.has_value()) << jobs::task_status().get_string("message");
    EXPECT_EQ(r->status, "OK");
    EXPECT_EQ(r->target_db, target);
    EXPECT_EQ(counts(target), "50,200,30");
    EXPECT_NE(history().find(",Restore," + target + "," + file + ",OK,alice"), std::string::npos);
    ASSERT_FALSE(audits.empty());
    EXPECT_EQ(audits.back().details.rfind("Restore completed: " + target + " from file " + file + ", time: ", 0), 0u);
    EXPECT_TRUE(core::ends_with(audits.back().details, "s"));
    EXPECT_EQ(jobs::task_status().get("progress"), 100);
    EXPECT_TRUE(staging_empty());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().csv_rows.at(0).at(10), "OK");
    EXPECT_TRUE(fs::exists(place("shop", file)));  // the repository copy stays
  }
}

// An archive streams into psql: while psql imports, no plain SQL lies on
// disk and every file of the run is inside the run's folder (on the job's
// staging list, so a kill leaves nothing), and a new database still takes
// the attributes recorded as the dump's last line.
TEST_F(RestorePgTest, StreamedArchiveWritesNoPlainSql) {
  const fs::path dump = seeded_dump();
  append_recorded_attributes(dump, "postgres",
                             json{{"owner", env("QUORV_TEST_PG_USER")}, {"comment", "streamed in"}, {"encoding", "UTF8"},
                                  {"collate", "C"}, {"ctype", "C"}});
  const std::string file = "shop_2026-12-27_stream.ozk";
  archive::WriterTuning t;
  t.in_memory_limit = 1;
  t.streaming_limit = 2;
  t.chunk_size = 4096;
  t.block_size = 1024;
  t.chunk_encrypt_threshold = 1;
  t.chunk_plain_max = 4096;
  archive::detail::create_archive(dump, place("shop", file), key, 6, {}, 2, "en", t);
  // psql, but first a look at what lies on disk when the import starts.
  const fs::path wrapper = root / "psql_looking";
  std::ofstream(wrapper) << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = \"-f\" ] && { find '" << (root / "tmp").string()
                         << "' -type f > '" << (root / "listing").string() << "'; grep -rl 'CREATE TABLE' '"
                         << (root / "tmp").string() << "' > '" << (root / "plain").string() << "'; }; done\nexec '"
                         << psql_path() << "' \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  restore_services().pg_client = [wrapper](const db_engines::ServerCredentials&, std::optional<long long>) {
    return PsqlChoice{wrapper.string(), "exact_major", 15};
  };
  const std::string target = new_db("shop_stream_");
  RestoreOptions o;
  o.target_db = target;
  auto r = run_restore("shop", file, o);
  ASSERT_TRUE(r.has_value()) << jobs::task_status().get_string("message");
  EXPECT_EQ(counts(target), "50,200,30");
  EXPECT_EQ(query("postgres", "SELECT shobj_description(oid, 'pg_database') || '|' || datcollate FROM pg_database "
                              "WHERE datname = '" + target + "'"),
            "streamed in|C");
  std::ifstream listing_in(root / "listing"), plain_in(root / "plain");
  ASSERT_TRUE(listing_in.good());
  const std::string listing{std::istreambuf_iterator<char>(listing_in), {}};
  const std::string plain{std::istreambuf_iterator<char>(plain_in), {}};
  EXPECT_EQ(plain, "");
  EXPECT_EQ(listing.find(".sql"), std::string::npos) << listing;
  for (const auto& line : core::split(core::trim(listing), "\n"))
    EXPECT_EQ(line.rfind((root / "tmp" / quorvane::config::kOwnStagingFolder / "restore" / "run_").string(), 0), 0u) << line;
  EXPECT_TRUE(staging_empty());
}

// A script in an archive is checked on its way into psql: every hostile one
// is refused with its error, runs nothing on the host, and the new target is
// removed.
TEST_F(RestorePgTest, HostileScriptInAnArchiveIsRefusedOnTheStream) {
  const fs::path marker = root / "marker";
  int n = 0;
  for (const auto& c : test_support::hostile_psql_scripts(marker.string())) {
    SCOPED_TRACE(c.what);
    const fs::path sql = root / "hostile.sql";
    std::ofstream(sql, std::ios::binary | std::ios::trunc) << c.text;
    const std::string file = "evil" + std::to_string(++n) + ".ozk";
    archive::create_archive(sql, place("shop", file), key);
    const std::string target = new_db("shop_evil_");
    RestoreOptions o;
    o.target_db = target;
    EXPECT_FALSE(run_restore("shop", file, o).has_value());
    const std::string msg = jobs::task_status().get_string("message");
    EXPECT_NE(msg.find("Skrypt SQL zawiera"), std::string::npos) << msg;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(db_exists(target));
    EXPECT_TRUE(staging_empty());
  }
}

// Over a database that exists, the archive is read through the guard before
// the drop: a hostile script leaves the database as it was.
TEST_F(RestorePgTest, HostileArchiveOverAnExistingDatabaseLeavesItIntact) {
  const fs::path marker = root / "marker";
  const std::string target = new_db("shop_kept_");
  psql("postgres", "CREATE DATABASE " + target);
  psql(target, "CREATE TABLE keep(a int); INSERT INTO keep VALUES (1),(2),(3);");
  int n = 0;
  for (const auto& c : test_support::hostile_psql_scripts(marker.string())) {
    SCOPED_TRACE(c.what);
    const fs::path sql = root / "hostile.sql";
    std::ofstream(sql, std::ios::binary | std::ios::trunc) << "CREATE TABLE early(a int);\n" << c.text;
    const std::string file = "evil_over" + std::to_string(++n) + ".ozk";
    archive::create_archive(sql, place("shop", file), key);
    RestoreOptions o;
    o.target_db = target;
    EXPECT_FALSE(run_restore("shop", file, o).has_value());
    const std::string msg = jobs::task_status().get_string("message");
    EXPECT_NE(msg.find("Skrypt SQL zawiera"), std::string::npos) << msg;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(query(target, "SELECT count(*) FROM keep"), "3");
    EXPECT_TRUE(staging_empty());
  }
}

// A stop while psql reads the stream ends psql and the decoder together.
TEST_F(RestorePgTest, CancelDuringAStreamedImportEndsBothSides) {
  // A psql that never reads its input.
  use_psql_script(kImportHangs);
  // More SQL than the pipe and the hand-off hold, so that the decoder waits.
  const fs::path sql = root / "big.sql";
  {
    std::ofstream out(sql);
    for (int i = 0; i < 400000; ++i) out << "SELECT " << i << " AS value_of_a_longer_line;\n";
  }
  archive::create_archive(sql, place("shop", "big.ozk"), key);
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (!done) {
      if (core::starts_with(jobs::task_status().get_string("message"), "📥 ")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        jobs::task_status().set("cancel_requested", true);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  RestoreOptions o;
  o.target_db = new_db("shop_cancel_");
  const auto r = run_restore("shop", "big.ozk", o);
  done = true;
  canceller.join();
  EXPECT_FALSE(r.has_value());
  // A stop, told as one: the new database it made is removed again.
  EXPECT_EQ(jobs::task_status().get_string("message"),
            "⛔️ Operation cancelled. Incomplete database " + *o.target_db + " removed (was new).");
  EXPECT_TRUE(staging_empty());
}

TEST_F(RestorePgTest, RestoreOverAnExistingDatabaseKeepsWhatItWas) {
  const fs::path dump = seeded_dump();
  const std::string file = "shop_2026-12-26_keep.ozk";
  archive::create_archive(dump, place("shop", file), key);
  const std::string target = new_db("shop_kept_");
  const std::string role = unique("qv_reader_");
  psql("postgres", "CREATE ROLE " + role);
  psql("postgres", "CREATE DATABASE " + target + " TEMPLATE template0 ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'");
  ASSERT_EQ(psql("postgres", "REVOKE ALL ON DATABASE " + target + " FROM PUBLIC; GRANT CONNECT ON DATABASE " + target +
                                 " TO " + role + " WITH GRANT OPTION; ALTER DATABASE " + target +
                                 " SET work_mem = '7MB'; ALTER DATABASE " + target +
                                 " SET search_path = \"$user\", public, extra; ALTER ROLE " + role +
                                 " IN DATABASE " + target + " SET statement_timeout = '5s'; COMMENT ON DATABASE " +
                                 target + " IS 'it''s kept \\ here'")
                .exit_code,
            0);
  const std::string attributes =
      "SELECT coalesce(datacl::text, 'NULL') || '|' || pg_encoding_to_char(encoding) || '|' || datcollate || '|' || "
      "coalesce(shobj_description(oid, 'pg_database'), 'NULL') || '|' || pg_get_userbyid(datdba) || '|' || "
      "(SELECT string_agg(coalesce(r.rolname, '-') || ':' || array_to_string(s.setconfig, ';'), ',' ORDER BY "
      "r.rolname NULLS FIRST) FROM pg_db_role_setting s LEFT JOIN pg_roles r ON r.oid = s.setrole WHERE "
      "s.setdatabase = d.oid) FROM pg_database d WHERE datname = '" +
      target + "'";
  const std::string before = query("postgres", attributes);
  ASSERT_NE(before.find("=c*/"), std::string::npos) << before;
  RestoreOptions o;
  o.target_db = target;
  auto r = run_restore("shop", file, o);
  ASSERT_TRUE(r.has_value()) << jobs::task_status().get_string("message");
  EXPECT_EQ(counts(target), "50,200,30");
  // Access list (PUBLIC still shut out), encoding, collation, comment,
  // owner and both kinds of settings are as they were.
  EXPECT_EQ(query("postgres", attributes), before);
  // The restored copy took the target's place, and nothing else is left.
  EXPECT_TRUE(core::ends_with(jobs::task_status().get_string("message"), " Database " + target + " replaced."))
      << jobs::task_status().get_string("message");
  EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE shobj_description(oid, 'pg_database') = "
                              "'it''s kept \\ here'"),
            "1");
  psql("postgres", "DROP DATABASE IF EXISTS " + target);
  psql("postgres", "DROP ROLE IF EXISTS " + role);
}

// Over an existing database the import goes into a scratch copy, named on
// the job's staging list while it exists: an import that fails late, one
// that fails for want of space and a stop all leave the target's rows as
// they were and no copy behind, and say so.
TEST_F(RestorePgTest, AFailedImportOverAnExistingDatabaseLeavesItUnchanged) {
  const std::string target = new_db("shop_swap_");
  psql("postgres", "CREATE DATABASE " + target);
  psql(target, "CREATE TABLE keep(a int); INSERT INTO keep VALUES (1),(2),(3);");
  {
    std::ofstream out(place("shop", "late.sql"));
    out << "CREATE TABLE keep(a int);\nINSERT INTO keep VALUES (9);\n";
    for (int i = 0; i < 2000; ++i) out << "SELECT " << i << ";\n";
    out << "THIS IS NOT SQL;\n";
  }
  const std::string real = "exec '" + psql_path() + "' \"$@\"\n";
  struct Case {
    const char* name;
    std::string psql;  // the import's psql; every other call is the real one
    bool stop;
    std::string expected;
  };
  const Case cases[] = {
      {"late failure", real, false, "Import SQL zakończył się kodem 3 "},
      {"no space",
       "for a in \"$@\"; do [ \"$a\" = \"-f\" ] && { echo 'ERROR:  could not extend file \"base/1/2\": No space "
       "left on device'; exit 3; }; done\n" + real,
       false,
       "Import SQL zakończył się kodem 3 The server has no space for the restored copy next to " + target + ". "},
      {"stop", "for a in \"$@\"; do [ \"$a\" = \"-f\" ] && { trap '' TERM; sleep 120; }; done\n" + real, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs::task_status().reset();
    use_psql_script(c.psql);
    const std::string tag = std::to_string(100000000000LL + std::random_device()() % 800000000000LL);
    const std::string job = "restore-" + tag;
    ASSERT_TRUE(jobs::acquire_job(job, "restore"));
    std::atomic<bool> done{false};
    json staged;
    std::string scratch_oid;
    std::thread watcher([&] {
      while (!done && c.stop) {
        if (core::starts_with(jobs::task_status().get_string("message"), "📥 ")) {
          staged = jobs::active_job(job).value_or(json::object()).value("staging", json::array());
          scratch_oid = query("postgres", "SELECT oid FROM pg_database WHERE datname LIKE 'qv\\_restore\\_" + tag +
                                              "\\_%'");
          jobs::task_status().set("cancel_requested", true);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::optional<RestoreResult> r;
    {
      jobs::JobThreadScope scope(job);
      RestoreOptions o;
      o.target_db = target;
      r = run_restore("shop", "late.sql", o);
    }
    done = true;
    watcher.join();
    jobs::release_job(job, "error");
    EXPECT_FALSE(r.has_value());
    const std::string msg = jobs::task_status().get_string("message");
    // A stop is told as a stop; a failure as an error.
    EXPECT_EQ(msg, c.stop ? "⛔️ Operation cancelled. Database " + target + " is unchanged."
                          : "❌ Restore error: " + c.expected + "Database " + target + " is unchanged.");
    EXPECT_EQ(query(target, "SELECT string_agg(a::text, ',' ORDER BY a) FROM keep"), "1,2,3");
    EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname LIKE 'qv\\_restore\\_" + tag + "%'"),
              "0");
    if (c.stop) {
      // While psql imported, the copy existed and the job's list named it
      // (the target only as the database it stands in for) on the active
      // server as the run resolved it, with the OID it was made with.
      EXPECT_FALSE(scratch_oid.empty());
      std::vector<json> entries;
      for (const auto& e : staged)
        if (e.is_object()) entries.push_back(e);
      ASSERT_EQ(entries.size(), 1u) << staged.dump();
      EXPECT_EQ(entries[0].value("remote", ""), "database");
      EXPECT_EQ(entries[0].value("role", ""), "scratch");
      EXPECT_EQ(entries[0].value("target", ""), target);
      EXPECT_EQ(entries[0].value("server_id", 0), 1);
      EXPECT_EQ(entries[0].value("host", ""), env("QUORV_TEST_PG_HOST"));
      EXPECT_EQ(entries[0].value("port", ""), env("QUORV_TEST_PG_PORT"));
      EXPECT_EQ(entries[0].value("identity", ""), scratch_oid);
      EXPECT_EQ(entries[0].value("database", "").rfind("qv_restore_" + tag + "_", 0), 0u) << staged.dump();
    }
    EXPECT_TRUE(staging_empty());
  }
}

TEST_F(RestorePgTest, OlderFormatsPlainGzipAnd7z) {
  const fs::path dump = seeded_dump();
  fs::copy_file(dump, place("shop", "shop_2026.sql"));
  ASSERT_EQ(core::run_capture({"sh", "-c", "gzip -c '" + dump.string() + "' > '" +
                                               place("shop", "shop_2026.sql.gz").string() + "'"})
                .exit_code,
            0);
  ASSERT_EQ(core::run_capture({seven_zip(), "a", place("shop", "shop_2026.7z").string(), dump.string()}).exit_code, 0);
  for (const std::string file : {"shop_2026.sql", "shop_2026.sql.gz", "shop_2026.7z"}) {
    SCOPED_TRACE(file);
    const std::string target = new_db("shop_old_");
    RestoreOptions o;
    o.target_db = target;
    auto r = run_restore("shop", file, o);
    ASSERT_TRUE(r.has_value()) << jobs::task_status().get_string("message");
    EXPECT_EQ(counts(target), "50,200,30");
    EXPECT_TRUE(staging_empty());
  }
}

// A few hundred kilobytes that unpack to 64 MiB, with the staging file
// system 16 MiB over its reserve: the unpacking stops with the bound's text,
// leaves nothing in staging and touches no database; the next restore runs.
TEST_F(RestorePgTest, ArchivesPastTheExpansionBoundStopBeforeTheTarget) {
  const fs::path zeros = root / "zeros.sql";
  {
    std::ofstream out(zeros, std::ios::binary);
    const std::string block(1 << 20, '\0');
    for (int i = 0; i < 64; ++i) out << block;
  }
  ASSERT_EQ(core::run_capture({seven_zip(), "a", "-tgzip", place("shop", "bomb.sql.gz").string(), zeros.string()})
                .exit_code,
            0);
  ASSERT_EQ(core::run_capture({seven_zip(), "a", place("shop", "bomb.7z").string(), zeros.string()}).exit_code, 0);
  fs::remove(zeros);
  config::detail::set_space_probe([](const fs::path&) {
    return config::SpaceInfo{std::uint64_t{100} << 30, (std::uint64_t{1} << 30) + (std::uint64_t{16} << 20)};
  });
  for (const std::string file : {"bomb.sql.gz", "bomb.7z"}) {
    SCOPED_TRACE(file);
    const std::string target = new_db("shop_bomb_");
    RestoreOptions o;
    o.target_db = target;
    EXPECT_FALSE(run_restore("shop", file, o).has_value());
    const std::string msg = jobs::task_status().get_string("message");
    EXPECT_NE(msg.find("Unpacking stopped: the unpacked data passed the limit of 16.0 MiB"), std::string::npos) << msg;
    EXPECT_FALSE(db_exists(target));
    EXPECT_TRUE(staging_empty());
  }
  config::detail::set_space_probe(nullptr);
  const fs::path dump = seeded_dump();
  ASSERT_EQ(core::run_capture({seven_zip(), "a", "-tgzip", place("shop", "shop_2026.sql.gz").string(), dump.string()})
                .exit_code,
            0);
  const std::string target = new_db("shop_after_");
  RestoreOptions o;
  o.target_db = target;
  ASSERT_TRUE(run_restore("shop", "shop_2026.sql.gz", o).has_value()) << jobs::task_status().get_string("message");
  EXPECT_EQ(counts(target), "50,200,30");
}

TEST_F(RestorePgTest, BrokenSqlIntoNewDatabaseRemovesIt) {
  std::ofstream(place("shop", "broken.sql")) << "CREATE TABLE a(x int);\nTHIS IS NOT SQL;\n";
  const std::string target = new_db("shop_broken_");
  RestoreOptions o;
  o.target_db = target;
  o.user = "bob";
  EXPECT_FALSE(run_restore("shop", "broken.sql", o).has_value());
  const std::string msg = jobs::task_status().get_string("message");
  EXPECT_NE(msg.find("Import SQL zakończył się kodem 3"), std::string::npos) << msg;
  EXPECT_NE(msg.find("Removed incomplete database " + target + " (was new)."), std::string::npos) << msg;
  EXPECT_FALSE(db_exists(target));
  EXPECT_FALSE(jobs::task_status().flag("running"));
  EXPECT_NE(history().find(",Restore," + target + ",broken.sql,ERROR,bob"), std::string::npos);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().csv_rows.at(0).at(10).get<std::string>().rfind("Błąd: ", 0), 0u);
  EXPECT_TRUE(staging_empty());
}

// A script restored into a new database may \connect only to its own
// database (which leads to the target): another database of the server is
// never reached, the console's own included.
TEST_F(RestorePgTest, AConnectToAnotherDatabaseIsRefused) {
  const std::string other = new_db("shop_other_");
  psql("postgres", "CREATE DATABASE " + other);
  std::ofstream(place("shop", "hop.sql")) << "\\connect shop\nCREATE TABLE mine(x int);\n\\connect " << other
                                          << "\nCREATE TABLE escaped(x int);\n";
  const std::string target = new_db("shop_hop_");
  RestoreOptions o;
  o.target_db = target;
  EXPECT_FALSE(run_restore("shop", "hop.sql", o).has_value());
  const std::string msg = jobs::task_status().get_string("message");
  EXPECT_NE(msg.find("niedozwolone polecenie psql \\connect (wiersz 3)"), std::string::npos) << msg;
  EXPECT_EQ(query(other, "SELECT count(*) FROM pg_tables WHERE tablename = 'escaped'"), "0");
  EXPECT_FALSE(db_exists(target));
}

// A preparation step the server refuses names its statement and keeps the
// server's words: a login refused before anything is touched (code 2), a
// DROP refused (code 1) leaving the existing database as it was.
TEST_F(RestorePgTest, APreparationStepRefusedNamesItsStatement) {
  std::ofstream(place("shop", "s.sql")) << "CREATE TABLE t(x int);\n";
  const std::string templ = new_db("shop_template_");
  psql("postgres", "CREATE DATABASE " + templ);
  psql(templ, "CREATE TABLE kept(x int)");
  psql("postgres", "ALTER DATABASE " + templ + " IS_TEMPLATE true");
  struct Case {
    const char* name;
    std::string password, target, expected;
  };
  const std::string wrong = "not-the-password-" + unique("");
  const Case cases[] = {
      {"wrong password", wrong, new_db("shop_login_"), "Polecenie psql (SELECT) zakończyło się kodem 2: "},
      {"template database", env("QUORV_TEST_PG_PASSWORD"), templ,
       "Polecenie psql (DROP) zakończyło się kodem 1: ERROR:  cannot drop a template database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs::task_status().reset();
    restore_services().get_server_credentials = [&c](const repo::RecordId&) { return test_server(c.password); };
    restore_services().get_server_name = [](const repo::RecordId&) { return std::optional<std::string>("srv"); };
    RestoreOptions o;
    o.server_id = 2;
    o.target_db = c.target;
    EXPECT_FALSE(run_restore("shop", "s.sql", o).has_value());
    const std::string msg = jobs::task_status().get_string("message");
    EXPECT_EQ(msg.rfind("❌ Restore error: " + c.expected, 0), 0u) << msg;
    EXPECT_EQ(msg.find(wrong), std::string::npos) << msg;
    EXPECT_FALSE(jobs::task_status().flag("running"));
    EXPECT_TRUE(staging_empty());
  }
  EXPECT_FALSE(db_exists(cases[0].target));
  EXPECT_EQ(query(templ, "SELECT count(*) FROM pg_tables WHERE tablename = 'kept'"), "1");
  psql("postgres", "ALTER DATABASE " + templ + " IS_TEMPLATE false");
}

// psql stopping at an error while much of a streamed archive is still to
// come: the run reports psql's exit, and the new target is removed.
TEST_F(RestorePgTest, BrokenSqlInAStreamedArchiveReportsPsqlsExit) {
  const fs::path sql = root / "broken.sql";
  {
    std::ofstream out(sql);
    out << "CREATE TABLE a(x int);\nTHIS IS NOT SQL;\n";
    for (int i = 0; i < 400000; ++i) out << "SELECT " << i << " AS padding_value;\n";
  }
  archive::create_archive(sql, place("shop", "broken.ozk"), key);
  const std::string target = new_db("shop_broken_");
  RestoreOptions o;
  o.target_db = target;
  EXPECT_FALSE(run_restore("shop", "broken.ozk", o).has_value());
  const std::string msg = jobs::task_status().get_string("message");
  EXPECT_NE(msg.find("Import SQL zakończył się kodem 3"), std::string::npos) << msg;
  EXPECT_NE(msg.find("Removed incomplete database " + target + " (was new)."), std::string::npos) << msg;
  EXPECT_FALSE(db_exists(target));
  EXPECT_TRUE(staging_empty());
}

TEST_F(RestorePgTest, WrongKeyOrDamagedArchiveLeavesExistingTargetIntact) {
  const fs::path dump = seeded_dump();
  archive::create_archive(dump, place("shop", "shop.ozk"), archive::generate_key());  // another key
  std::ofstream(place("shop", "damaged.ozk"), std::ios::binary) << "OZKA\x01\x03garbage-garbage-garbage";
  const std::string target = new_db("shop_keep_");
  psql("postgres", "CREATE DATABASE " + target);
  psql(target, "CREATE TABLE keep(a int); INSERT INTO keep VALUES (1),(2),(3);");
  for (const std::string file : {"shop.ozk", "damaged.ozk"}) {
    SCOPED_TRACE(file);
    RestoreOptions o;
    o.target_db = target;
    EXPECT_FALSE(run_restore("shop", file, o).has_value());
    EXPECT_EQ(jobs::task_status().get_string("message").rfind("❌ ", 0), 0u);
    EXPECT_EQ(query(target, "SELECT count(*) FROM keep"), "3");
    EXPECT_TRUE(staging_empty());
  }
}

TEST_F(RestorePgTest, RefusalsComeBeforeAnyStaging) {
  std::ofstream(place("shop", "s.sql")) << "SELECT 1;\n";
  std::ofstream(place("shop", "empty.sql"));
  struct Case {
    std::string file;
    std::string target;
    std::string audit_prefix;
    std::string code;
  };
  const Case cases[] = {
      {"s.sql", "Postgres", "Restore blocked by preflight [", "protected_db"},
      {"s.sql", "quorvane", "Restore blocked by preflight [", "protected_db"},
      {"s.txt", new_db("x_"), "Restore blocked before DROP [", "bad_extension"},
      {"missing.sql", new_db("x_"), "Restore blocked before DROP [", "file_missing"},
      {"empty.sql", new_db("x_"), "Restore blocked before DROP [", "file_empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " -> " + c.target);
    audits.clear();
    RestoreOptions o;
    o.target_db = c.target;
    EXPECT_FALSE(run_restore("shop", c.file, o).has_value());
    EXPECT_EQ(jobs::task_status().get_string("message").rfind("🛡️ ", 0), 0u);
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].details.rfind(c.audit_prefix + c.code + "]: ", 0), 0u) << audits[0].details;
    EXPECT_FALSE(audits[0].success);
    if (c.code != "protected_db") {
      EXPECT_FALSE(db_exists(c.target));
    }
    EXPECT_TRUE(staging_empty());
  }
}

TEST_F(RestorePgTest, MetaCommandInScriptIsRefusedBeforeTheDrop) {
  std::ofstream(place("shop", "evil.sql")) << "SELECT 1;\n\\! touch " << (root / "pwned").string() << "\n";
  const std::string target = new_db("shop_evil_");
  RestoreOptions o;
  o.target_db = target;
  EXPECT_FALSE(run_restore("shop", "evil.sql", o).has_value());
  EXPECT_NE(jobs::task_status().get_string("message").find("niedozwolone polecenie psql"), std::string::npos);
  EXPECT_FALSE(fs::exists(root / "pwned"));
  EXPECT_FALSE(db_exists(target));
}

TEST_F(RestorePgTest, HostileScriptsEndWithTheirErrorBeforeTheDrop) {
  const fs::path marker = root / "marker";
  int n = 0;
  for (const auto& c : test_support::hostile_psql_scripts(marker.string())) {
    SCOPED_TRACE(c.what);
    const std::string file = "evil" + std::to_string(++n) + ".sql";
    std::ofstream(place("shop", file), std::ios::binary) << c.text;
    const std::string target = new_db("shop_evil_");
    RestoreOptions o;
    o.target_db = target;
    EXPECT_FALSE(run_restore("shop", file, o).has_value());
    EXPECT_NE(jobs::task_status().get_string("message").find("Skrypt SQL zawiera"), std::string::npos)
        << jobs::task_status().get_string("message");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(db_exists(target));
  }
}

TEST_F(RestorePgTest, WithoutAnActiveServerNothingFallsBackToTheConsolesCluster) {
  std::ofstream(place("shop", "plain.sql")) << "CREATE TABLE t(a int);\n";
  auto settings = *appdb::runtime_settings();
  for (auto& [k, v] : settings)
    if (k == "db_server_active") v = "";
  appdb::detail::set_runtime_settings(settings);
  const std::string target = new_db("shop_nosrv_");
  RestoreOptions o;
  o.target_db = target;
  try {
    run_restore("shop", "plain.sql", o);
    ADD_FAILURE() << "restored";
  } catch (const core::InvalidValueError& e) {
    EXPECT_EQ(std::string(e.what()), "No server selected.");  // the task's language, English here
  }
  EXPECT_FALSE(jobs::task_status().flag("running"));
  EXPECT_FALSE(db_exists(target));
}

TEST_F(RestorePgTest, CancelDuringSilentImportEndsIt) {
  // A psql that hangs silently during the import, ignoring TERM.
  use_psql_script(kImportHangs);
  std::ofstream(place("shop", "slow.sql")) << "SELECT 1;\n";
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (!done) {
      if (core::starts_with(jobs::task_status().get_string("message"), "📥 ")) {
        jobs::task_status().set("cancel_requested", true);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  RestoreOptions o;
  o.target_db = new_db("shop_cancel_");
  const auto r = run_restore("shop", "slow.sql", o);
  done = true;
  canceller.join();
  EXPECT_FALSE(r.has_value());
  // A stop, told as one: the new database it made is removed again.
  EXPECT_EQ(jobs::task_status().get_string("message"),
            "⛔️ Operation cancelled. Incomplete database " + *o.target_db + " removed (was new).");
  EXPECT_FALSE(jobs::task_status().flag("cancel_requested"));
  EXPECT_NE(history().find(",Restore," + *o.target_db + ",slow.sql,CANCELLED,"), std::string::npos);
  EXPECT_TRUE(staging_empty());
}

TEST_F(RestorePgTest, TwoRestoresAtOnceImportTheirOwnSql) {
  // Both 7-Zip archives hold a file of the same name.
  for (const std::string which : {"one", "two"}) {
    const fs::path dir = root / which;
    fs::create_directories(dir);
    std::ofstream(dir / "dump.sql") << "CREATE TABLE marker(v text); INSERT INTO marker VALUES ('" << which << "');\n";
    ASSERT_EQ(core::run_capture({seven_zip(), "a", place(which, which + ".7z").string(), (dir / "dump.sql").string()})
                  .exit_code,
              0);
  }
  const std::string t1 = new_db("par_one_"), t2 = new_db("par_two_");
  std::optional<RestoreResult> r1, r2;
  std::thread a([&] {
    RestoreOptions o;
    o.target_db = t1;
    r1 = run_restore("one", "one.7z", o);
  });
  std::thread b([&] {
    RestoreOptions o;
    o.target_db = t2;
    r2 = run_restore("two", "two.7z", o);
  });
  a.join();
  b.join();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(query(t1, "SELECT v FROM marker"), "one");
  EXPECT_EQ(query(t2, "SELECT v FROM marker"), "two");
  EXPECT_TRUE(staging_empty());
}

// A SQL Server stand-in that records what the run asks of it.
class FakeMssql : public RestoreTargetAdapter {
 public:
  explicit FakeMssql(std::vector<std::string>* calls) : calls_(calls) {}
  void drop_database(const std::string& n) override { calls_->push_back("drop " + n); }
  void create_database(const std::string& n) override { calls_->push_back("create " + n); }
  void execute_sql_file(const std::string& db, const std::string& path, const db_engines::ProgressCallback& p,
                        bool force) override {
    calls_->push_back("execute " + db + " " + fs::path(path).filename().string() + (force ? " force" : ""));
    if (p) p(50, "batch 1/1");
  }
  std::vector<std::string> list_databases() override { return {}; }
  // The proof of a database this stand-in made: its CREATE's place in the
  // calls, until a later DROP.
  std::optional<std::string> database_proof(const std::string& n) override {
    std::optional<std::string> proof;
    for (std::size_t i = 0; i < calls_->size(); ++i) {
      if ((*calls_)[i] == "create " + n) proof = "made-" + std::to_string(i);
      if ((*calls_)[i] == "drop " + n) proof.reset();
    }
    return proof;
  }
  std::optional<std::string> mark_new_database(const std::string& n) override { return database_proof(n); }

 private:
  std::vector<std::string>* calls_;
};

// A new target is dropped after a failure only while it holds the proof the
// run made right after its CREATE: one made again since (another proof), or
// one whose proof could not be made, is left and named.
TEST_F(RestorePgTest, ANewTargetIsDroppedOnlyWithTheRunsProof) {
  struct Case {
    const char* what;
    std::optional<std::string> mark;   // the proof made after the CREATE
    std::optional<std::string> later;  // the proof read before the drop
    bool dropped;
    std::string sentence;
  };
  const Case cases[] = {
      {"the run's own", "p1", "p1", true, "Removed incomplete database crm_p (was new)."},
      {"made again since", "p1", "p2", false, "Left database crm_p: it is not known to be the one the run made."},
      {"no proof made", std::nullopt, "p2", false, "Left database crm_p: it is not known to be the one the run made."},
  };
  std::ofstream(place("crm", "crm.sql")) << "CREATE TABLE t(a int);\n";
  auto& s = restore_services();
  s.get_server_credentials = [](const repo::RecordId&) {
    db_engines::ServerCredentials c;
    c.engine = "mssql";
    return std::optional<db_engines::ServerCredentials>(c);
  };
  s.get_server_name = [](const repo::RecordId&) { return std::optional<std::string>("MS"); };
  s.list_databases_on_server = [](const repo::RecordId&, bool) { return std::vector<std::string>{}; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> calls;
    s.make_adapter = [&](const std::string&, const std::optional<db_engines::ServerCredentials>&) {
      struct Proofs : FakeMssql {
        Proofs(std::vector<std::string>* calls, const Case& c) : FakeMssql(calls), c_(c) {}
        void execute_sql_file(const std::string&, const std::string&, const db_engines::ProgressCallback&,
                              bool) override {
          throw core::RuntimeFailure("MS SQL import failed in batch 1/1");
        }
        std::optional<std::string> mark_new_database(const std::string&) override {
          if (!c_.mark) throw core::RuntimeFailure("no answer");
          return c_.mark;
        }
        std::optional<std::string> database_proof(const std::string&) override { return c_.later; }
        const Case& c_;
      };
      return std::unique_ptr<RestoreTargetAdapter>(new Proofs(&calls, c));
    };
    RestoreOptions o;
    o.server_id = 7;
    o.target_db = "crm_p";
    EXPECT_FALSE(run_restore("crm", "crm.sql", o).has_value());
    std::vector<std::string> expected = {"drop crm_p", "create crm_p"};
    if (c.dropped) expected.push_back("drop crm_p");
    EXPECT_EQ(calls, expected);
    const std::string msg = jobs::task_status().get_string("message");
    EXPECT_TRUE(core::ends_with(msg, c.sentence)) << msg;
    EXPECT_TRUE(staging_empty());
  }
}

// A SQL Server that compares names without letter case (its default
// collation) means its existing database Shop_ms by SHOP_MS: the restore goes
// over that one (asked through DB_ID on the scripted ODBC layer), as a
// restore over an existing database on each of its ends, and a failure or a
// stop never drops it as new.
TEST_F(RestorePgTest, ASqlServerNameInAnotherCaseMeansItsExistingDatabase) {
  struct Case {
    const char* what;
    const char* script;
    bool stop;
    bool restored;
    std::string message_end;
  };
  const Case cases[] = {
      {"success", "CREATE TABLE t(a int);\nGO\n", false, true, "Database Shop_ms replaced."},
      {"failure", "THIS IS NOT SQL;\nGO\n", false, false,
       "Database Shop_ms was dropped for the restore and is incomplete; the restored backup is {file}."},
      {"stop", "CREATE TABLE t(a int);\nGO\n", true, false,
       "⛔️ Operation cancelled. Database Shop_ms may be damaged. Database Shop_ms was dropped for the restore and is "
       "incomplete; the restored backup is {file}."},
  };
  ::setenv("QUORV_MSSQL_IMPORT", "pyodbc", 1);
  const std::shared_ptr<void> unset(nullptr, [](void*) { ::unsetenv("QUORV_MSSQL_IMPORT"); });
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    jobs::task_status().reset();
    const std::string file = "crm_" + std::to_string(++n) + ".sql";
    std::ofstream(place("crm", file)) << c.script;
    testing::FakeOdbc odbc;
    odbc.handler = [&](const std::string& sql, const std::vector<db_engines::odbc::Value>& params)
        -> std::optional<testing::FakeResult> {
      const auto param = [&] {
        return params.empty() ? std::string() : std::get<std::string>(params.front());
      };
      if (sql.find("DB_NAME(DB_ID(") != std::string::npos)
        return core::ascii_lower(param()) == "shop_ms" ? testing::FakeResult::value(std::string("Shop_ms"))
                                                        : testing::FakeResult::value(db_engines::odbc::Value());
      if (sql.find("state_desc") != std::string::npos) return testing::FakeResult::value(std::string("ONLINE"));
      if (sql.find("CREATE DATABASE") != std::string::npos && c.stop) jobs::task_status().set("cancel_requested", true);
      if (sql.find("THIS IS NOT SQL") != std::string::npos)
        return testing::FakeResult::fail(testing::odbc_error_text("42000", "Incorrect syntax near 'THIS'.", 102));
      return std::nullopt;
    };
    core::ManualClock clock;
    auto& s = restore_services();
    s.get_server_credentials = [](const repo::RecordId&) {
      db_engines::ServerCredentials cr;
      cr.engine = "mssql";
      cr.host = "sql.example";
      cr.port = "1433";
      return std::optional<db_engines::ServerCredentials>(cr);
    };
    s.get_server_name = [](const repo::RecordId&) { return std::optional<std::string>("MS"); };
    s.list_databases_on_server = [](const repo::RecordId&, bool) { return std::vector<std::string>{"Shop_ms"}; };
    s.make_adapter = [&](const std::string&, const std::optional<db_engines::ServerCredentials>& cr) {
      return mssql_restore_target(*cr, odbc, clock, [](double) {});
    };
    RestoreOptions o;
    o.server_id = 7;
    o.target_db = "SHOP_MS";
    const bool restored = run_restore("crm", file, o).has_value();
    EXPECT_EQ(restored, c.restored) << jobs::task_status().get_string("message");
    const std::string msg = jobs::task_status().get_string("message");
    EXPECT_TRUE(core::ends_with(msg, core::replace_all(c.message_end, "{file}", file))) << msg;
    EXPECT_EQ(msg.find("(was new)"), std::string::npos) << msg;
    EXPECT_TRUE(jobs::task_status().flag("restore_db_existed_before"));
    EXPECT_EQ(jobs::task_status().get_string("restore_db_name"), "Shop_ms");
    // The existing database was dropped once, for the import, and made
    // again; never dropped after the import.
    std::size_t drops = 0;
    for (const auto& e : odbc.executed)
      if (e.find("DROP DATABASE") != std::string::npos) {
        ++drops;
        EXPECT_NE(e.find("[Shop_ms]"), std::string::npos) << e;
      }
    EXPECT_EQ(drops, 1u);
    EXPECT_NE(history().find(",Restore,Shop_ms," + file + ","), std::string::npos) << history();
    EXPECT_TRUE(staging_empty());
  }
}

TEST_F(RestorePgTest, SqlServerTargetGoesThroughItsAdapter) {
  std::vector<std::string> calls;
  auto& s = restore_services();
  s.get_server_credentials = [](const repo::RecordId&) {
    db_engines::ServerCredentials c;
    c.engine = "mssql";
    c.host = "sql.example";
    c.port = "1433";
    return std::optional<db_engines::ServerCredentials>(c);
  };
  s.get_server_name = [](const repo::RecordId&) { return std::optional<std::string>("MS"); };
  s.list_databases_on_server = [](const repo::RecordId&, bool use_cache) {
    EXPECT_FALSE(use_cache);
    return std::vector<std::string>{};
  };
  s.make_adapter = [&](const std::string& engine, const std::optional<db_engines::ServerCredentials>&) {
    EXPECT_EQ(engine, "mssql");
    return std::unique_ptr<RestoreTargetAdapter>(new FakeMssql(&calls));
  };
  std::ofstream(place("crm", "crm.sql")) << "CREATE TABLE t(a int);\nGO\n";
  RestoreOptions o;
  o.server_id = 7;
  o.target_db = "2024_crm";  // a leading digit is fine on SQL Server
  auto r = run_restore("crm", "crm.sql", o);
  ASSERT_TRUE(r.has_value()) << jobs::task_status().get_string("message");
  EXPECT_EQ(calls, (std::vector<std::string>{"drop 2024_crm", "create 2024_crm", "execute 2024_crm crm.sql force"}));

  // A failing import into a new database drops it through the adapter.
  calls.clear();
  s.make_adapter = [&](const std::string&, const std::optional<db_engines::ServerCredentials>&) {
    struct Failing : FakeMssql {
      using FakeMssql::FakeMssql;
      void execute_sql_file(const std::string&, const std::string&, const db_engines::ProgressCallback&,
                            bool) override {
        throw core::RuntimeFailure("MS SQL import failed in batch 1/1");
      }
    };
    return std::unique_ptr<RestoreTargetAdapter>(new Failing(&calls));
  };
  EXPECT_FALSE(run_restore("crm", "crm.sql", o).has_value());
  EXPECT_EQ(calls, (std::vector<std::string>{"drop 2024_crm", "create 2024_crm", "drop 2024_crm"}));
  EXPECT_NE(jobs::task_status().get_string("message").find("Removed incomplete database 2024_crm"),
            std::string::npos);
}

// A new MySQL database takes the character set its backup recorded; one
// that this server refuses (a collation of a newer server) leaves the
// server's defaults, never a failed restore after the DROP.
TEST_F(RestorePgTest, AMysqlCharsetTheServerRefusesFallsBackToItsDefaults) {
  struct Case {
    bool refuse;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {false, {"drop shop_x", "create shop_x utf8mb4/utf8mb4_unicode_ci", "execute shop_x shop.sql"}},
      {true, {"drop shop_x", "refused shop_x", "create shop_x", "execute shop_x shop.sql"}},
  };
  auto& s = restore_services();
  s.get_server_credentials = [](const repo::RecordId&) {
    db_engines::ServerCredentials c;
    c.engine = "mysql";
    c.host = "maria.example";
    c.port = "3306";
    return std::optional<db_engines::ServerCredentials>(c);
  };
  s.get_server_name = [](const repo::RecordId&) { return std::optional<std::string>("Maria"); };
  s.list_databases_on_server = [](const repo::RecordId&, bool) { return std::vector<std::string>{}; };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    s.make_adapter = [&](const std::string&, const std::optional<db_engines::ServerCredentials>&) {
      struct Maria : FakeMssql {
        Maria(std::vector<std::string>* calls, bool refuse) : FakeMssql(calls), log_(calls), refuse_(refuse) {}
        void create_database_with_charset(const std::string& n, const std::string& cs,
                                          const std::string& co) override {
          if (refuse_) {
            log_->push_back("refused " + n);
            throw core::RuntimeFailure("Unknown collation: 'utf8mb4_unicode_ci'");
          }
          log_->push_back("create " + n + " " + cs + "/" + co);
        }
        void execute_sql_file(const std::string& db, const std::string& path, const db_engines::ProgressCallback&,
                              bool) override {
          log_->push_back("execute " + db + " " + fs::path(path).filename().string());
        }
        std::vector<std::string>* log_;
        bool refuse_;
      };
      return std::unique_ptr<RestoreTargetAdapter>(new Maria(&calls, c.refuse));
    };
    std::ofstream(place("shop", "shop.sql"))
        << "CREATE TABLE t(a int);\n"
        << recorded_attributes_line("mysql", {{"charset", "utf8mb4"}, {"collation", "utf8mb4_unicode_ci"}});
    RestoreOptions o;
    o.server_id = 7;
    o.target_db = "shop_x";
    ASSERT_TRUE(run_restore("shop", "shop.sql", o).has_value()) << jobs::task_status().get_string("message");
    EXPECT_EQ(calls, c.calls);
  }
}

// Names that differ only in blanks are told apart in the run's messages: a
// blank at a name's end is marked there, while the run uses the name itself.
TEST_F(RestorePgTest, RestoreOfOneDateMarksBlanksAtNamesEnds) {
  std::vector<std::string> asked;
  restore_services().list_backups = [&asked](const std::string& db, const repo::RecordId&, const repo::RecordId&) {
    asked.push_back(db);
    return std::vector<std::string>{};
  };
  restore_services().log_audit = [](const std::string&, const std::string&, const std::string&, bool) {};
  RestoreAllOptions o;
  o.databases = {" shop", "shop", "shop "};
  run_restore_all("2026-12-01", o);
  EXPECT_EQ(asked, o.databases);
  EXPECT_EQ(jobs::task_status().get_string("message"),
            "❌ Restore from 2026-12-01 finished with errors (3): \u2423shop: No backup for this date; shop: No backup "
            "for this date; shop\u2423: No backup for this date");
}

TEST_F(RestorePgTest, RestoreOfOneDate) {
  std::ofstream(place("alpha", "alpha_2026-12-01_0100.sql")) << "CREATE TABLE a(x int);\n";
  std::ofstream(place("alpha", "alpha_2026-12-01_2300.sql")) << "CREATE TABLE late(x int);\n";
  std::ofstream(place("beta", "beta_2026-12-01.sql")) << "CREATE TABLE b(x int);\n";
  std::ofstream(place("gamma", "gamma_2026-11-30.sql")) << "CREATE TABLE g(x int);\n";
  const std::string a = new_db("alpha_"), b = new_db("beta_"), g = new_db("gamma_");
  // The database names double as the folder names.
  fs::rename(root / "repo" / "alpha", root / "repo" / a);
  fs::rename(root / "repo" / "beta", root / "repo" / b);
  fs::rename(root / "repo" / "gamma", root / "repo" / g);
  restore_services().list_backups = [this](const std::string& db, const repo::RecordId&, const repo::RecordId&) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / "repo" / db)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end(), std::greater<>());
    return out;
  };
  std::vector<std::pair<std::string, bool>> audit;
  restore_services().log_audit = [&audit](const std::string&, const std::string&, const std::string& details,
                                          bool success) { audit.emplace_back(details, success); };
  RestoreAllOptions o;
  o.databases = {a, b, g};
  run_restore_all("2026-12-01", o);
  EXPECT_EQ(query(a, "SELECT count(*) FROM pg_tables WHERE tablename = 'late'"), "1");
  EXPECT_TRUE(db_exists(b));
  EXPECT_FALSE(db_exists(g));
  // A failed database is never told as a success: the status names it, and
  // it has its own audit row.
  EXPECT_TRUE(jobs::task_status().flag("error"));
  EXPECT_EQ(jobs::task_status().get_string("message"),
            "❌ Restore from 2026-12-01 finished with errors (1): " + g + ": No backup for this date");
  EXPECT_NE(std::find(audit.begin(), audit.end(),
                      std::pair<std::string, bool>("Restore error " + g + ": No backup for this date", false)),
            audit.end());
  // The restore of the date was its own job, ended "error".
  const auto recent = jobs::recent_jobs();
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent.front()["kind"], "restore_date");
  EXPECT_EQ(recent.front()["status"], "error");
  ASSERT_FALSE(reports.empty());
  const auto& summary = reports.back();
  EXPECT_EQ(summary.filename_stem, "restore_all_2026-12-01");
  ASSERT_EQ(summary.csv_rows.size(), 3u);
  EXPECT_EQ(summary.csv_rows[2][3], g);
  EXPECT_EQ(summary.csv_rows[2][10], "Error: No backup for this date");
  EXPECT_EQ(summary.metadata["restored"], 2);
  EXPECT_EQ(summary.metadata["errors"], 1);
}

}  // namespace
}  // namespace quorvane::pipelines

namespace quorvane::pipelines {
namespace {

// Two other jobs write the shared status all the time (a backup's progress
// lines, a stop's "⛔️"), and one writes the stop just as a database's run
// reports its failure: each database's end is its own run's, the restore
// of the date goes on to the last one, and no line of the others is in any
// of its results.
TEST_F(RestorePgTest, RestoreOfOneDateTakesEachEndFromItsRunWhileOthersWriteTheStatus) {
  const std::string a = new_db("own_a_"), b = new_db("own_b_"), c = new_db("own_c_");
  std::ofstream(place(a, a + "_2026-12-01.sql")) << "CREATE TABLE t(x int);\n";
  std::ofstream(place(b, b + "_2026-12-01.sql")) << "CREATE TABLE t(x int);\nSELECT * FROM no_such_table;\n";
  std::ofstream(place(c, c + "_2026-12-01.sql")) << "CREATE TABLE t(x int);\n";
  restore_services().list_backups = [this](const std::string& db, const repo::RecordId&, const repo::RecordId&) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / "repo" / db)) out.push_back(e.path().filename().string());
    return out;
  };
  const std::string progress_line = "📦 Backup database 2/5: other";
  const std::string stop_line = "⛔️ Operation cancelled by user.";
  // Another job's write, from that job's own thread.
  const auto write_as = [](const std::string& job, const json& values, const std::string& line) {
    std::thread([&] {
      jobs::JobThreadScope scope(job);
      jobs::task_status().update_and_log(values, line);
    }).join();
  };
  restore_services().log_audit = [&](const std::string&, const std::string&, const std::string& details, bool) {
    if (details.rfind("Restore error ", 0) == 0)
      write_as("backup-stopped", {{"message", stop_line}, {"error", true}, {"running", false}}, stop_line);
  };
  jobs::request_job_cancel(std::vector<std::string>{"backup-stopped"});
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    jobs::JobThreadScope scope("backup-other");
    while (!done) {
      jobs::task_status().update_and_log({{"message", progress_line}, {"progress", 40}}, progress_line);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  writers.emplace_back([&] {
    jobs::JobThreadScope scope("backup-stopped");
    while (!done) {
      jobs::task_status().update({{"message", stop_line}, {"error", true}});
      jobs::task_status().append_log(stop_line);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  RestoreAllOptions o;
  o.databases = {a, b, c};
  run_restore_all("2026-12-01", o);
  done = true;
  for (auto& w : writers) w.join();

  EXPECT_EQ(query(a, "SELECT count(*) FROM pg_tables WHERE tablename = 't'"), "1");
  EXPECT_EQ(query(c, "SELECT count(*) FROM pg_tables WHERE tablename = 't'"), "1");
  EXPECT_FALSE(db_exists(b));
  const auto recent = jobs::recent_jobs();
  ASSERT_FALSE(recent.empty());
  const json& job = recent.front();
  EXPECT_EQ(job["kind"], "restore_date");
  EXPECT_EQ(job["status"], "error");
  const std::string message = job.value("message", "");
  EXPECT_EQ(message.rfind("❌ Restore from 2026-12-01 finished with errors (1): " + b + ": ❌ Restore error: ", 0), 0u)
      << message;
  const auto foreign = [&](const std::string& text) {
    return text.find("other") != std::string::npos || text.find("⛔️") != std::string::npos;
  };
  EXPECT_FALSE(foreign(message)) << message;
  for (const auto& line : job.value("log", json::array())) EXPECT_FALSE(foreign(line.get<std::string>())) << line;
  std::vector<std::string> statuses;
  for (const auto& d : job.value("details", json::array())) statuses.push_back(d.value("status", ""));
  EXPECT_EQ(statuses, (std::vector<std::string>{"OK", "ERROR", "OK"}));
  ASSERT_FALSE(reports.empty());
  const auto& rows = reports.back().csv_rows;
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) EXPECT_FALSE(foreign(row.back().get<std::string>())) << row.back();
  EXPECT_EQ(rows[2][3], b);
  EXPECT_EQ(rows[2][10].get<std::string>().rfind("Error: ❌ Restore error: ", 0), 0u) << rows[2][10];
  jobs::detail::reset_cancellation();
}

// A cancel that a run of one database sees itself stops the restore of the
// date with its summary: the databases after it are not restored.
TEST_F(RestorePgTest, RestoreOfOneDateStopsOnACancelSeenInsideARun) {
  // A psql that hangs (ignoring TERM) only on the import into the "b"
  // database (its script comes on standard input), announcing it through a
  // marker file; every other call is the real one.
  const fs::path marker = root / "import_started";
  use_psql_script("prev=\nslow=\nfor a in \"$@\"; do\n"
                  "  if [ \"$prev\" = \"-d\" ]; then case \"$a\" in date_b_*) slow=1;; esac; fi\n"
                  "  if [ \"$prev\" = \"-f\" ] && [ -n \"$slow\" ]; then trap '' TERM; touch '" +
                  marker.string() + "'; sleep 120; exit 0; fi\n  prev=$a\ndone\nexec '" + psql_path() +
                  "' \"$@\"\n");
  restore_services().list_backups = [this](const std::string& db, const repo::RecordId&, const repo::RecordId&) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / "repo" / db)) out.push_back(e.path().filename().string());
    return out;
  };
  struct Case {
    std::string name;
    bool during_import;  // else the run sees the cancel at its start
    std::string expected;  // with {a}, {b}, {c}
  };
  const Case cases[] = {
      {"at the start of the second run", false, "⛔️ Operation cancelled by user. Restored: {a}. Not restored: {b}, {c}."},
      // The new database the stopped import made is removed again.
      {"during the second import", true, "⛔️ Operation cancelled by user. Restored: {a}. Not restored: {b}, {c}."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs::task_status().reset();
    fs::remove(marker);
    const std::string a = new_db("date_a_"), b = new_db("date_b_"), cc = new_db("date_c_");
    std::ofstream(place(a, a + "_2026-12-01.sql")) << "CREATE TABLE t(x int);\n";
    std::ofstream(place(b, b + "_2026-12-01_slow.sql")) << "CREATE TABLE t(x int);\n";
    std::ofstream(place(cc, cc + "_2026-12-01.sql")) << "CREATE TABLE t(x int);\n";
    std::atomic<bool> done{false};
    std::thread canceller;
    if (c.during_import) {
      canceller = std::thread([&] {
        while (!done && !fs::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        jobs::task_status().set("cancel_requested", true);
      });
    } else {
      auto listing = restore_services().list_backups;
      restore_services().list_backups = [listing, b](const std::string& db, const repo::RecordId& s,
                                                     const repo::RecordId& r) {
        if (db == b) jobs::task_status().set("cancel_requested", true);
        return listing(db, s, r);
      };
    }
    RestoreAllOptions o;
    o.databases = {a, b, cc};
    run_restore_all("2026-12-01", o);
    done = true;
    if (canceller.joinable()) canceller.join();
    std::string expected = core::replace_all(c.expected, "{a}", a);
    expected = core::replace_all(expected, "{b}", b);
    expected = core::replace_all(expected, "{c}", cc);
    EXPECT_EQ(jobs::task_status().get_string("message"), expected);
    EXPECT_TRUE(jobs::task_status().flag("error"));
    EXPECT_FALSE(jobs::task_status().flag("running"));
    EXPECT_FALSE(jobs::task_status().flag("cancel_requested"));
    // The date's job ends with its summary as the last line of its log, once.
    const json job = jobs::recent_jobs().front();
    EXPECT_EQ(job.value("kind", ""), "restore_date");
    EXPECT_EQ(job.value("status", ""), "cancelled");
    EXPECT_EQ(job.value("phase", ""), "cancelled");
    EXPECT_EQ(job.value("message", ""), expected);
    const json log = job.value("log", json::array());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), expected);
    EXPECT_EQ(std::count(log.begin(), log.end(), json(expected)), 1) << log.dump();
    // Its counters count the date's three databases, one of them restored.
    EXPECT_EQ(job.value("total", 0), 3) << job.dump();
    EXPECT_EQ(job.value("ok", 0), 1) << job.dump();
    EXPECT_TRUE(db_exists(a));
    EXPECT_FALSE(db_exists(cc));
    EXPECT_TRUE(staging_empty());
  }
}

// A stop that comes after one database of the date was restored is too late
// for that database; with databases still to come it is taken for them: the
// answer says both, and the summary (the job's last line) repeats the
// too-late stop and names the databases never touched. For the date's last
// database it is only too late, and the closing line still tells it, also
// when the stop comes as the date's report is made, by job id or as a stop
// of everything.
TEST_F(RestorePgTest, AStopTooLateForOneDatabaseOfADateIsTakenForTheRest) {
  restore_services().list_backups = [this](const std::string& db, const repo::RecordId&, const repo::RecordId&) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / "repo" / db)) out.push_back(e.path().filename().string());
    return out;
  };
  struct Case {
    const char* name;
    int stopped_after;     // the database (0, 1 or 2) after whose point of no return the stop comes
    bool taken;            // the answer takes the job for the databases after it
    std::string expected;  // the job's last line, with {a}, {b}, {c}
    bool in_report = false;  // the stop comes as the date's report is made, after the last database
    bool all = false;        // a stop of everything rather than of the job
  };
  const std::string after_last = "✅ Restored databases from 2026-12-01. The stop came after database {c} was created.";
  const Case cases[] = {
      {"after the first database", 0, true,
       "⛔️ Operation cancelled by user. Restored: {a}. Not restored: {b}, {c}. The stop came after database {a} was "
       "created."},
      {"after the last database", 2, false, after_last},
      {"in the date's report", 2, false, after_last, true},
      {"in the date's report, stopping everything", 2, false, after_last, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs::task_status().reset();
    const std::string dbs[] = {new_db("late_a_"), new_db("late_b_"), new_db("late_c_")};
    for (const auto& db : dbs) std::ofstream(place(db, db + "_2026-12-01.sql")) << "CREATE TABLE t(x int);\n";
    int passed = 0;
    std::optional<jobs::StopRequestOutcome> answer;
    std::string job_id;
    const auto stop = [&] {
      job_id = jobs::thread_job_id();
      answer = c.all ? jobs::request_job_cancel(std::nullopt, true)
                     : jobs::request_job_cancel(std::vector<std::string>{job_id});
    };
    detail::set_run_moment_hook([&](RunMoment m) {
      if (c.in_report || m != RunMoment::after_swap || passed++ != c.stopped_after) return;
      stop();
    });
    // The date's report is made before its end is told: the status still
    // says the run goes on, and neither it nor the job holds the summary.
    std::optional<bool> running_at_report;
    std::string message_at_report;
    restore_services().finalize_operation_report = [&](const OperationReportRequest& r) -> std::optional<json> {
      if (!core::starts_with(r.filename_stem, "restore_all_")) return std::nullopt;
      running_at_report = jobs::task_status().flag("running");
      message_at_report = jobs::active_job(jobs::thread_job_id()).value_or(json::object()).value("message", "");
      if (c.in_report) stop();
      return std::nullopt;
    };
    RestoreAllOptions o;
    o.databases = {dbs[0], dbs[1], dbs[2]};
    run_restore_all("2026-12-01", o);
    detail::set_run_moment_hook({});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->taken, c.taken ? std::vector<std::string>{job_id} : std::vector<std::string>{});
    ASSERT_EQ(answer->too_late.size(), 1u);
    EXPECT_EQ(answer->too_late[0].first, job_id);
    const std::string& last = dbs[c.stopped_after];
    EXPECT_EQ(answer->too_late[0].second, "The stop came after database " + last + " was created.");
    std::string expected = core::replace_all(c.expected, "{a}", dbs[0]);
    expected = core::replace_all(expected, "{b}", dbs[1]);
    expected = core::replace_all(expected, "{c}", dbs[2]);
    const json job = jobs::recent_jobs().front();
    EXPECT_EQ(job.value("message", ""), expected);
    const json log = job.value("log", json::array());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), expected);
    EXPECT_EQ(running_at_report, std::optional<bool>(true));
    EXPECT_EQ(message_at_report.rfind("⛔️ Operation cancelled", 0), std::string::npos) << message_at_report;
    EXPECT_EQ(message_at_report.rfind("✅ Restored databases", 0), std::string::npos) << message_at_report;
    EXPECT_EQ(job.value("status", ""), c.taken ? "cancelled" : "ok");
    for (int k = 0; k < 3; ++k) EXPECT_EQ(db_exists(dbs[k]), k <= c.stopped_after) << dbs[k];
    EXPECT_TRUE(staging_empty());
  }
}

}  // namespace
}  // namespace quorvane::pipelines

namespace quorvane::pipelines {
namespace {

// A failure outside the runs of the databases closes the status before it
// reaches the caller.
TEST_F(RestorePgTest, RestoreOfOneDateClosesTheStatusOnAFailureOutsideTheRuns) {
  restore_services().get_server_name = [](const repo::RecordId&) -> std::optional<std::string> {
    throw core::RuntimeFailure("server records unreachable");
  };
  jobs::task_status().update({{"running", true}, {"error", false}});
  RestoreAllOptions o;
  o.target_server_id = 4;
  EXPECT_THROW(run_restore_all("2026-12-01", o), core::RuntimeFailure);
  EXPECT_FALSE(jobs::task_status().flag("running"));
  EXPECT_TRUE(jobs::task_status().flag("error"));
  EXPECT_EQ(jobs::task_status().get_string("message"), "❌ Restore error: server records unreachable");
}

}  // namespace
}  // namespace quorvane::pipelines

namespace quorvane::pipelines {
namespace {

// Failures of the set-up reach the caller with their texts, and the status
// no longer says "running"; nothing is staged or audited.
TEST_F(RestorePgTest, SetUpFailuresAreRaisedWithTheStatusClosed) {
  std::ofstream(place("shop", "s.sql")) << "SELECT 1;\n";
  struct Case {
    std::string name;
    std::function<void(RestoreServices&)> arrange;
    std::optional<long long> server_id;
    std::string error;
  };
  const Case cases[] = {
      {"target server not loadable",
       [](RestoreServices& s) {
         s.get_server_credentials = [](const repo::RecordId&) { return std::optional<db_engines::ServerCredentials>(); };
       },
       9, "Nie można załadować parametrów serwera id=9"},
      {"server records unreachable",
       [](RestoreServices& s) {
         s.get_server_credentials = [](const repo::RecordId&) -> std::optional<db_engines::ServerCredentials> {
           throw core::RuntimeFailure("records unreachable");
         };
       },
       9, "records unreachable"},
      {"no compatible psql",
       [](RestoreServices& s) {
         s.pg_client = [](const db_engines::ServerCredentials&, std::optional<long long>) {
           return PsqlChoice{"psql", "no_compatible_client", 17};
         };
       },
       std::nullopt, "No compatible pg_dump for PostgreSQL server 17.x."},
      {"backup path refused",
       [](RestoreServices& s) {
         s.resolve_backup_file_path = [](const std::string&, const std::string&, const repo::RecordId&,
                                         const repo::RecordId&, bool) -> std::string {
           throw core::OsError("Brak dostępu do ścieżki kopii: /nowhere", ENOENT);
         };
       },
       std::nullopt, "Brak dostępu do ścieżki kopii: /nowhere"},
  };
  const RestoreServices base = restore_services();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore_services() = base;
    jobs::task_status().reset();
    c.arrange(restore_services());
    RestoreOptions o;
    o.server_id = c.server_id;
    o.target_db = new_db("setup_");
    try {
      run_restore("shop", "s.sql", o);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_FALSE(jobs::task_status().flag("running"));
    EXPECT_TRUE(jobs::task_status().flag("error"));
    EXPECT_EQ(jobs::task_status().get_string("message"), "❌ Restore error: " + c.error);
    EXPECT_TRUE(audits.empty());
    EXPECT_TRUE(staging_empty());
  }
}

// A cancel left pending by an earlier operation ends the next run at once
// and is cleared; nothing is written anywhere.
TEST_F(RestorePgTest, PendingCancelEndsTheNextRunAtOnce) {
  std::ofstream(place("shop", "s.sql")) << "SELECT 1;\n";
  jobs::task_status().set("cancel_requested", true);
  RestoreOptions o;
  o.target_db = new_db("pending_");
  EXPECT_FALSE(run_restore("shop", "s.sql", o).has_value());
  EXPECT_EQ(jobs::task_status().get_string("message"), "⛔️ Operation cancelled by user.");
  EXPECT_FALSE(jobs::task_status().flag("cancel_requested"));
  EXPECT_TRUE(audits.empty());
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(history().empty());
  EXPECT_FALSE(db_exists(o.target_db.value()));
}

}  // namespace
}  // namespace quorvane::pipelines

namespace quorvane::pipelines {
namespace {

// A cancel seen just before the import of a SQL Server target: a database
// the run created is dropped through the adapter, an existing one is kept
// and said to be possibly damaged.
TEST_F(RestorePgTest, CancelBeforeAnAdapterImport) {
  std::ofstream(place("crm", "crm.sql")) << "CREATE TABLE t(a int);\n";
  struct Case {
    bool existed;
    std::vector<std::string> calls;
    std::string message;
  };
  const Case cases[] = {
      {false, {"drop crm_x", "create crm_x", "drop crm_x"},
       "⛔️ Operation cancelled. Incomplete database crm_x removed (was new)."},
      {true, {"drop crm_x", "create crm_x"},
       "⛔️ Operation cancelled. Database crm_x may be damaged. Database crm_x was dropped for the restore and is "
       "incomplete; the restored backup is crm.sql."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existed);
    jobs::task_status().reset();
    std::vector<std::string> calls;
    auto& s = restore_services();
    s.get_server_credentials = [](const repo::RecordId&) {
      db_engines::ServerCredentials cr;
      cr.engine = "mssql";
      return std::optional<db_engines::ServerCredentials>(cr);
    };
    s.get_server_name = [](const repo::RecordId&) { return std::optional<std::string>("MS"); };
    s.list_databases_on_server = [&c](const repo::RecordId&, bool) {
      return c.existed ? std::vector<std::string>{"crm_x"} : std::vector<std::string>{};
    };
    s.make_adapter = [&](const std::string&, const std::optional<db_engines::ServerCredentials>&) {
      // The cancel arrives while the target is being prepared.
      struct Cancelling : FakeMssql {
        using FakeMssql::FakeMssql;
        void create_database(const std::string& n) override {
          FakeMssql::create_database(n);
          jobs::task_status().set("cancel_requested", true);
        }
      };
      return std::unique_ptr<RestoreTargetAdapter>(new Cancelling(&calls));
    };
    RestoreOptions o;
    o.server_id = 7;
    o.target_db = "crm_x";
    EXPECT_FALSE(run_restore("crm", "crm.sql", o).has_value());
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(jobs::task_status().get_string("message"), c.message);
    EXPECT_FALSE(jobs::task_status().flag("running"));
    EXPECT_FALSE(jobs::task_status().flag("cancel_requested"));
    EXPECT_TRUE(staging_empty());
  }
}

// A removal of a new target that does not answer is given up after its
// time limit; the run still ends as a failure with the clean-up sentence.
TEST_F(RestorePgTest, HangingRemovalEndsWithTheCleanUpSentence) {
  // Once the import has run, a DROP hangs (ignoring TERM); every other call
  // is the real psql.
  const fs::path imported = root / "imported";
  use_psql_script("for a in \"$@\"; do\n  [ \"$a\" = \"-f\" ] && touch '" + imported.string() +
                  "'\n  case \"$a\" in DROP*) [ -e '" + imported.string() +
                  "' ] && { trap '' TERM; sleep 120; };; esac\ndone\nexec '" + psql_path() + "' \"$@\"\n");
  std::ofstream(place("shop", "broken.sql")) << "THIS IS NOT SQL;\n";
  RestoreOptions o;
  o.target_db = new_db("shop_hang_");
  EXPECT_FALSE(run_restore("shop", "broken.sql", o).has_value());
  const std::string msg = jobs::task_status().get_string("message");
  EXPECT_EQ(msg.rfind("❌ Restore error: Import SQL zakończył się kodem 3 Error cleaning up database " + *o.target_db +
                          ": ",
                      0),
            0u)
      << msg;
  EXPECT_FALSE(jobs::task_status().flag("running"));
  EXPECT_NE(history().find(",Restore," + *o.target_db + ",broken.sql,ERROR,"), std::string::npos);
  EXPECT_TRUE(staging_empty());
}

}  // namespace
}  // namespace quorvane::pipelines

namespace quorvane::pipelines {
namespace {

// A file handed over by the caller (an uploaded archive): the repository is
// not looked at, the key override opens it, and the file is deleted after a
// success only.
TEST_F(RestorePgTest, CallersLocalArchive) {
  const fs::path dump = seeded_dump();
  restore_services().resolve_backup_file_path = [](const std::string&, const std::string&, const repo::RecordId&,
                                                   const repo::RecordId&, bool) -> std::string {
    ADD_FAILURE() << "the repository was consulted";
    return "/nonexistent";
  };
  const std::string other_key = archive::generate_key();
  struct Case {
    std::string name;
    std::string file;
    std::optional<std::string> key_override;
    bool ok;
  };
  const Case cases[] = {
      {"own key", "up.ozk", other_key, true},
      {"blank override takes the backup key", "up_backup_key.ozk", "   ", true},
      {"wrong key", "up_wrong.ozk", archive::generate_key(), false},
      {"broken sql", "up.sql", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path local = root / "upload" / c.file;
    fs::create_directories(local.parent_path());
    if (c.file == "up.sql") {
      std::ofstream(local) << "THIS IS NOT SQL;\n";
    } else {
      archive::create_archive(dump, local, c.name == "blank override takes the backup key" ? key : other_key);
    }
    const long long expected_kb = std::max<long long>(1, static_cast<long long>(fs::file_size(local) / 1024));
    RestoreOptions o;
    o.target_db = new_db("upload_");
    o.local_archive_path = local.string();
    o.encryption_key_override = c.key_override;
    const auto r = run_restore("shop", c.file, o);
    EXPECT_EQ(r.has_value(), c.ok) << jobs::task_status().get_string("message");
    if (r) {
      EXPECT_EQ(r->size_kb, expected_kb);
      EXPECT_EQ(counts(*o.target_db), "50,200,30");
    }
    EXPECT_EQ(fs::exists(local), !c.ok);
    EXPECT_TRUE(staging_empty());
  }
}

}  // namespace
}  // namespace quorvane::pipelines

namespace quorvane::pipelines {
namespace {

// The backup comes from the source server's folder while the run connects
// to the target server; the result names both.
TEST_F(RestorePgTest, SourceFolderOfAnotherServer) {
  std::ofstream(place("shop", "s.sql")) << "CREATE TABLE t(x int);\n";
  auto& s = restore_services();
  s.get_server_credentials = [](const repo::RecordId& id) {
    EXPECT_EQ(id.display(), "2");
    return test_server();
  };
  s.get_server_name = [](const repo::RecordId& id) { return std::optional<std::string>("srv" + id.display()); };
  std::vector<std::string> folders;
  auto resolve = s.resolve_backup_file_path;
  s.resolve_backup_file_path = [&folders, resolve](const std::string& db, const std::string& file,
                                                   const repo::RecordId& server, const repo::RecordId& repository,
                                                   bool for_writing) {
    EXPECT_FALSE(for_writing);
    folders.push_back(server.display());
    return resolve(db, file, server, repository, for_writing);
  };
  RestoreOptions o;
  o.server_id = 2;
  o.source_server_id = 5;
  o.target_db = new_db("moved_");
  const auto r = run_restore("shop", "s.sql", o);
  ASSERT_TRUE(r.has_value()) << jobs::task_status().get_string("message");
  EXPECT_EQ(r->source_server_name, "srv5");
  EXPECT_EQ(r->target_server_name, "srv2");
  EXPECT_EQ(r->repo_name, kActiveRepositoryLabel);
  ASSERT_FALSE(folders.empty());
  for (const auto& f : folders) EXPECT_EQ(f, "5");
  EXPECT_EQ(query(*o.target_db, "SELECT count(*) FROM pg_tables WHERE tablename = 't'"), "1");
}

}  // namespace
}  // namespace quorvane::pipelines

namespace quorvane::pipelines {
namespace {

// The progress of a restore of one date before each run and at its end;
// an empty list ends at once without a report.
TEST_F(RestorePgTest, RestoreOfOneDateProgressAndEmptyList) {
  std::vector<std::string> dbs;
  for (int k = 0; k < 4; ++k) {
    dbs.push_back(new_db("prog_"));
    std::ofstream(place(dbs.back(), dbs.back() + "_2026-12-01.sql")) << "CREATE TABLE t(x int);\n";
  }
  auto& s = restore_services();
  s.list_backups = [this](const std::string& db, const repo::RecordId&, const repo::RecordId&) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / "repo" / db)) out.push_back(e.path().filename().string());
    return out;
  };
  // The run's first look-up (the target server's record) comes before it
  // writes its own status.
  std::vector<int> seen;
  s.get_server_credentials = [&seen](const repo::RecordId&) {
    if (jobs::task_status().get_string("message").find("/4: ") != std::string::npos)
      seen.push_back(jobs::task_status().get("progress").get<int>());
    return test_server();
  };
  s.get_server_name = [](const repo::RecordId& id) { return std::optional<std::string>("srv" + id.display()); };
  RestoreAllOptions o;
  o.databases = dbs;
  o.target_server_id = 2;
  run_restore_all("2026-12-01", o);
  EXPECT_EQ(seen, (std::vector<int>{0, 25, 50, 75}));
  EXPECT_EQ(jobs::task_status().get("progress"), 100);
  EXPECT_FALSE(jobs::task_status().flag("error"));
  ASSERT_EQ(reports.size(), 5u);  // one per run and the summary
  EXPECT_EQ(reports.back().metadata["restored"], 4);

  reports.clear();
  jobs::task_status().reset();
  run_restore_all("2026-12-01", RestoreAllOptions{});  // no databases, no default server
  EXPECT_EQ(jobs::task_status().get_string("message"), "❌ No databases to restore from 2026-12-01");
  EXPECT_TRUE(jobs::task_status().flag("error"));
  EXPECT_EQ(jobs::task_status().get("progress"), 100);
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace quorvane::pipelines

namespace quorvane::pipelines {
namespace {

// A new target gets a last look for a stop once its import has ended well:
// a cancel asked during the import ends the run there and removes the
// database, one asked after that look comes too late and the import counts
// as done; the cancel stays set, so a restore of one date stops after that
// database.
TEST_F(RestorePgTest, ImportFinishedDespiteACancelCountsAsDone) {
  std::vector<std::string> calls;
  auto& s = restore_services();
  s.get_server_credentials = [](const repo::RecordId&) {
    db_engines::ServerCredentials c;
    c.engine = "mssql";
    return std::optional<db_engines::ServerCredentials>(c);
  };
  s.get_server_name = [](const repo::RecordId&) { return std::optional<std::string>("MS"); };
  s.list_databases_on_server = [](const repo::RecordId&, bool) { return std::vector<std::string>{}; };
  s.list_backups = [](const std::string& db, const repo::RecordId&, const repo::RecordId&) {
    return std::vector<std::string>{db + "_2026-12-01.sql"};
  };
  bool cancel_in_import = true;
  s.make_adapter = [&](const std::string&, const std::optional<db_engines::ServerCredentials>&) {
    struct CancelDuringImport : FakeMssql {
      CancelDuringImport(std::vector<std::string>* calls, const bool& in_import)
          : FakeMssql(calls), in_import_(in_import) {}
      void execute_sql_file(const std::string& db, const std::string& path, const db_engines::ProgressCallback& p,
                            bool force) override {
        if (in_import_) jobs::task_status().set("cancel_requested", true);
        FakeMssql::execute_sql_file(db, path, p, force);
      }
      const bool& in_import_;
    };
    return std::unique_ptr<RestoreTargetAdapter>(new CancelDuringImport(&calls, cancel_in_import));
  };
  for (const std::string db : {"crm", "erp"}) std::ofstream(place(db, db + "_2026-12-01.sql")) << "SELECT 1;\nGO\n";

  RestoreOptions o;
  o.server_id = 7;
  EXPECT_FALSE(run_restore("crm", "crm_2026-12-01.sql", o).has_value());
  EXPECT_EQ(jobs::task_status().get_string("message"),
            "⛔️ Operation cancelled. Incomplete database crm removed (was new).");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "drop crm");

  jobs::task_status().reset();
  cancel_in_import = false;
  detail::set_run_moment_hook([](RunMoment m) {
    if (m == RunMoment::after_swap) jobs::task_status().set("cancel_requested", true);
  });
  const auto r = run_restore("crm", "crm_2026-12-01.sql", o);
  ASSERT_TRUE(r.has_value()) << jobs::task_status().get_string("message");
  EXPECT_EQ(jobs::task_status().get_string("message").rfind("✅ ", 0), 0u);
  EXPECT_TRUE(jobs::task_status().flag("cancel_requested"));
  EXPECT_NE(history().find(",Restore,crm,crm_2026-12-01.sql,OK,"), std::string::npos);

  jobs::task_status().reset();
  RestoreAllOptions all;
  all.source_server_id = 7;
  all.databases = {"crm", "erp"};
  run_restore_all("2026-12-01", all);
  detail::set_run_moment_hook({});
  EXPECT_EQ(jobs::task_status().get_string("message"),
            "⛔️ Operation cancelled by user. Restored: crm. Not restored: erp.");
  EXPECT_FALSE(jobs::task_status().flag("cancel_requested"));
}

// A port on the loopback that takes connections and never answers them:
// to a client it is a server frozen in its tracks (as a postmaster stopped
// by SIGSTOP is to a new connection).
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("silent listener");
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs `body` as the restore job `job_id` does (its job, its thread scope,
// its release) and gives the job's final record.
json run_as_restore_job(const std::string& job_id, const std::function<std::optional<RestoreResult>()>& body) {
  set_run_restore([&body](const RestoreArgs&) -> std::optional<json> {
    auto r = body();
    if (!r) return std::nullopt;
    return json{{"status", r->status}};
  });
  EXPECT_TRUE(jobs::acquire_job(job_id, "restore:shop", {{"kind", "restore"}}));
  run_restore_job(RestoreJob{RestoreArgs{}, job_id});
  set_run_restore({});
  for (const auto& j : jobs::recent_jobs())
    if (j.value("id", "") == job_id) return j;
  return json();
}

// A stop of the run's own job reaches it in every phase: the run ends soon
// after it, long before its stalled step would (the bound is the machine's
// room, not the product's speed), as stopped (its job "cancelled", its history line not "OK"), a
// database it made is gone again, and its client program has ended.
TEST_F(RestorePgTest, AStopByJobIdReachesEveryPhase) {
  const fs::path dump = seeded_dump();
  archive::create_archive(dump, place("shop", "shop.ozk"), key);
  std::ofstream(place("shop", "shop.sql")) << "SELECT 1;\n";
  // The stand-ins wait in a sleep of their own: "sleep 137.<pid>" is no
  // other process's, so that it ending is this test's finding alone.
  const std::string waiter = "sleep 137." + std::to_string(::getpid());
  // A psql whose import never ends (until its TERM); other calls are psql's.
  const fs::path fake = root / "stalling_psql";
  std::ofstream(fake) << "#!/bin/sh\n[ \"$1\" = \"--version\" ] && { echo 'psql (PostgreSQL) 15.18'; exit 0; }\n"
                      << "for a in \"$@\"; do [ \"$a\" = \"-f\" ] && exec " << waiter << "; done\nexec " << psql_path()
                      << " \"$@\"\n";
  fs::permissions(fake, fs::perms::owner_all);
  SilentListener frozen;
  // An archive of one XZ block (decoded on one thread) that unpacks to
  // 256 MiB of SQL, and a space probe that takes two seconds at each of
  // the unpacking's space checks (one per 16 MiB): the unpacking lasts some
  // 32 s, past the bound below, unless a stop ends it midway.
  {
    const fs::path big = root / "big.sql";
    {
      std::ofstream out(big, std::ios::binary);
      const std::string line = "INSERT INTO t VALUES (1, 'a line of the dump that repeats itself');\n";
      std::string block;
      while (block.size() < (1u << 20)) block += line;
      for (int i = 0; i < 256; ++i) out.write(block.data(), static_cast<std::streamsize>(1u << 20));
    }
    ASSERT_EQ(core::run_capture({"xz", "-1", "-T1", big.string()}).exit_code, 0);
    archive::detail::write_encrypted_ozk_from_file(root / "big.sql.xz", place("shop", "big.ozk"),
                                                   archive::ensure_key(key), 1);
    fs::remove(root / "big.sql.xz");
  }
  const auto slow_space_probe = [] {
    config::detail::set_space_probe([](const fs::path&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2000));
      return config::SpaceInfo{std::uint64_t{100} << 30, std::uint64_t{50} << 30};
    });
  };
  // A 7-Zip that lists nothing and, unpacking, writes part of a file and
  // waits.
  const fs::path stalling_7z = root / "stalling_7z";
  std::ofstream(stalling_7z) << "#!/bin/sh\n[ \"$1\" = e ] || exit 1\nout=${3#-o}\n"
                             << "printf 'SELECT 1;' > \"$out/part.sql\"\nexec " << waiter << "\n";
  fs::permissions(stalling_7z, fs::perms::owner_all);
  std::ofstream(place("shop", "shop.sql.gz")) << "not read by the stand-in";
  const auto settings_before = *appdb::runtime_settings();
  const auto use_seven_zip = [&settings_before](const std::string& program) {
    auto table = settings_before;
    for (auto& [k, v] : table)
      if (k == "seven_zip") v = program;
    appdb::detail::set_runtime_settings(table);
  };
  const auto staged = [this](const std::string& name) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root / "tmp", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename() == name && it->is_regular_file(ec)) return true;
    return false;
  };
  std::vector<std::string> mssql_calls;
  restore_services().get_server_credentials = [](const repo::RecordId&) { return test_server(); };
  restore_services().get_server_name = [](const repo::RecordId&) { return std::optional<std::string>("srv"); };
  const RestoreServices base = restore_services();
  struct Case {
    std::string phase, file;
    std::function<void(RestoreServices&)> arrange;
    // When the run has reached the phase (then the stop follows 300 ms later).
    std::function<bool()> reached;
    std::string sentence;
    bool target_made;
  };
  const auto progress = [] { return jobs::task_status().get("progress"); };
  const Case cases[] = {
      {"download", "shop.ozk",
       [](RestoreServices& s) {
         // The repository hands out nothing more until the stop.
         s.open_backup_source = [](const std::string&, const std::string&, const repo::RecordId&,
                                   const repo::RecordId&, const std::function<bool()>& should_stop) {
           struct Stalled : archive::ArchiveSource {
             std::function<bool()> stop;
             std::uint64_t size() const override { return 1 << 20; }
             std::size_t read(std::uint8_t*, std::size_t) override {
               for (;;) {
                 if (stop()) throw BackupReadStopped();
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
               }
             }
           };
           auto src = std::make_unique<Stalled>();
           src->stop = should_stop;
           return std::unique_ptr<archive::ArchiveSource>(std::move(src));
         };
       },
       [&] { return progress() == 10; }, "⛔️ Operation stopped.", false},
      {"preparation on a server that does not answer", "shop.sql",
       [&frozen](RestoreServices& s) {
         s.get_server_credentials = [&frozen](const repo::RecordId&) {
           auto c = test_server();
           c->host = "127.0.0.1";
           c->port = frozen.port();
           return c;
         };
         s.get_server_name = [](const repo::RecordId&) { return std::optional<std::string>("frozen"); };
       },
       [&] { return progress() == 30; }, "⛔️ Operation stopped.", false},
      {"import", "shop.sql",
       [&fake](RestoreServices& s) {
         s.pg_client = [&fake](const db_engines::ServerCredentials&, std::optional<long long>) {
           return PsqlChoice{fake.string(), "exact_major", 15};
         };
       },
       [] { return core::starts_with(jobs::task_status().get_string("message"), "📥 "); },
       "⛔️ Operation cancelled. Incomplete database {db} removed (was new).", true},
      {"unpacking an archive to a file (SQL Server)", "big.ozk",
       [&](RestoreServices& s) {
         s.get_server_credentials = [](const repo::RecordId&) {
           db_engines::ServerCredentials c;
           c.engine = "mssql";
           c.host = "sql.example";
           c.port = "1433";
           return std::optional(c);
         };
         s.list_databases_on_server = [](const repo::RecordId&, bool) { return std::vector<std::string>{}; };
         s.make_adapter = [&mssql_calls](const std::string&, const std::optional<db_engines::ServerCredentials>&) {
           return std::unique_ptr<RestoreTargetAdapter>(new FakeMssql(&mssql_calls));
         };
         slow_space_probe();
       },
       [&] { return staged("restore_extract.sql"); }, "⛔️ Operation stopped.", false},
      {"unpacking with 7-Zip", "shop.sql.gz", [&](RestoreServices&) { use_seven_zip(stalling_7z.string()); },
       [&] { return staged("part.sql"); }, "⛔️ Operation stopped.", false},
  };
  int n = 0;
  // The run's own stop, and the stop of everything, read the same.
  for (const bool stop_all : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase + (stop_all ? " (stop all)" : ""));
    // Whatever the case arranged ends with it.
    const std::shared_ptr<void> arranged(nullptr, [&settings_before](void*) {
      config::detail::set_space_probe(nullptr);
      appdb::detail::set_runtime_settings(settings_before);
    });
    restore_services() = base;
    c.arrange(restore_services());
    jobs::task_status().reset();
    const std::string job_id = "restore-phase-" + std::to_string(++n);
    const std::string target = new_db("shop_stop_");
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point stopped_at{};
    std::thread stopper([&] {
      while (!done && !c.reached()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (done) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stopped_at = std::chrono::steady_clock::now();
      if (stop_all) {
        jobs::request_job_cancel(std::nullopt, true);
      } else {
        jobs::request_job_cancel(std::vector<std::string>{job_id});
      }
    });
    const json job = run_as_restore_job(job_id, [&] {
      RestoreOptions o;
      o.server_id = 2;
      o.target_db = target;
      return run_restore("shop", c.file, o);
    });
    const auto ended = std::chrono::steady_clock::now();
    done = true;
    stopper.join();
    ASSERT_NE(stopped_at, std::chrono::steady_clock::time_point{}) << jobs::task_status().get_string("message");
    // A stop that is never seen leaves the run waiting in its stalled step
    // (for good, or past 30 s); the bound leaves a loaded machine room for
    // the clean-up's DROP DATABASE.
    EXPECT_LT(ended - stopped_at, std::chrono::seconds(20));
    EXPECT_EQ(job.value("status", ""), "cancelled") << job.dump();
    std::string sentence = c.sentence;
    if (const auto at = sentence.find("{db}"); at != std::string::npos) sentence.replace(at, 4, target);
    EXPECT_EQ(jobs::task_status().get_string("message"), sentence);
    EXPECT_FALSE(db_exists(target));
    // A stop in any phase, the preparation's too, leaves its line under the
    // target, and the job counts the run without an error.
    EXPECT_EQ(history().find(",Restore," + target + "," + c.file + ",OK"), std::string::npos);
    EXPECT_NE(history().find(",Restore," + target + "," + c.file + ",CANCELLED,"), std::string::npos) << history();
    EXPECT_EQ(job.value("done", 0), 1);
    EXPECT_EQ(job.value("errors", -1), 0);
    // Every stop leaves its audit line, and the job's message is its last.
    {
      std::lock_guard lock(record_mutex);
      ASSERT_FALSE(audits.empty());
      EXPECT_EQ(audits.back().details, "Restore cancelled: " + target + " from file " + c.file);
      EXPECT_FALSE(audits.back().success);
    }
    EXPECT_EQ(job.value("message", ""), sentence);
    EXPECT_EQ(core::run_capture({"pgrep", "-f", waiter}).exit_code, 1);
    EXPECT_TRUE(staging_empty());
    // Nothing reached the target's client.
    EXPECT_EQ(mssql_calls, std::vector<std::string>{});
  }
}

// Once the data is in, what fails after it (the history line, the report)
// is a warning of a finished run: the database keeps its rows, the job is
// "ok", and its final line names the failure.
TEST_F(RestorePgTest, AFailureAfterTheDataIsInIsAWarning) {
  const fs::path dump = seeded_dump();
  archive::create_archive(dump, place("shop", "shop.ozk"), key);
  struct Case {
    std::string name;
    bool existing, history_fails, report_fails;
    std::string warning;
  };
  const Case cases[] = {
      {"history into a new database", false, true, false, "The history line was not written: "},
      {"history over an existing database", true, true, false, "The history line was not written: "},
      {"report into a new database", false, false, true, "The report was not completed: mail server gone"},
  };
  const RestoreServices base = restore_services();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore_services() = base;
    if (c.report_fails) {
      restore_services().finalize_operation_report = [](const OperationReportRequest&) -> std::optional<json> {
        throw core::RuntimeFailure("mail server gone");
      };
    }
    std::error_code ec;
    fs::remove_all(root / "history.csv", ec);
    // A history file that is a folder refuses every line.
    if (c.history_fails) fs::create_directories(root / "history.csv");
    jobs::task_status().reset();
    audits.clear();
    const std::string target = new_db("shop_kept_");
    if (c.existing) {
      ASSERT_EQ(psql("postgres", "CREATE DATABASE " + target).exit_code, 0);
    }
    const json job = run_as_restore_job("restore-after-" + std::to_string(++n), [&] {
      RestoreOptions o;
      o.target_db = target;
      return run_restore("shop", "shop.ozk", o);
    });
    EXPECT_EQ(counts(target), "50,200,30");
    const std::string msg = jobs::task_status().get_string("message");
    EXPECT_TRUE(core::starts_with(msg, "✅ Restored " + target + " from shop.ozk in ")) << msg;
    EXPECT_NE(msg.find(" ⚠️ Warning: " + c.warning), std::string::npos) << msg;
    EXPECT_EQ(msg.find("Restore error"), std::string::npos) << msg;
    EXPECT_EQ(msg.find(" Database " + target + " replaced.") != std::string::npos, c.existing) << msg;
    EXPECT_FALSE(jobs::task_status().flag("error"));
    EXPECT_EQ(job.value("status", ""), "ok") << job.dump();
    EXPECT_EQ(job.value("ok", 0), 1);
    EXPECT_EQ(job.value("errors", -1), 0);
    EXPECT_EQ(job.value("message", ""), msg);
    ASSERT_FALSE(audits.empty());
    EXPECT_TRUE(audits.back().success);
    EXPECT_EQ(audits.back().details.rfind("Restore completed: " + target, 0), 0u);
    EXPECT_TRUE(staging_empty());
  }
  fs::remove_all(root / "history.csv");
}

// A connection lost at the swap's COMMIT: the target's identity tells what
// happened. Lost before the COMMIT, the target is as it was and the run says
// so; lost after it (only the answer lost), the target holds the new copy,
// the previous one is dropped, and the run ends as a replacement.
TEST_F(RestorePgTest, ASwapWhoseConnectionIsLostIsToldAsWhatTheTargetIsNow) {
  const fs::path dump = seeded_dump();
  archive::create_archive(dump, place("shop", "shop.ozk"), key);
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "after the COMMIT" : "before the COMMIT");
    const std::string target = new_db("shop_lost_");
    ASSERT_EQ(psql("postgres", "CREATE DATABASE " + target).exit_code, 0);
    psql(target, "CREATE TABLE keep(a int); INSERT INTO keep VALUES (1),(2),(3);");
    detail::set_swap_lost_connection_override([committed](bool at) { return at == committed; });
    const std::string tag = std::to_string(100000000000LL + std::random_device()() % 800000000000LL);
    const std::string job = "restore-" + tag;
    ASSERT_TRUE(jobs::acquire_job(job, "restore"));
    std::optional<RestoreResult> r;
    {
      jobs::JobThreadScope scope(job);
      RestoreOptions o;
      o.target_db = target;
      r = run_restore("shop", "shop.ozk", o);
    }
    detail::set_swap_lost_connection_override({});
    jobs::release_job(job, r ? "ok" : "error");
    const std::string msg = jobs::task_status().get_string("message");
    EXPECT_EQ(r.has_value(), committed) << msg;
    if (committed) {
      EXPECT_TRUE(core::ends_with(msg, " Database " + target + " replaced.")) << msg;
      EXPECT_EQ(counts(target), "50,200,30");
    } else {
      EXPECT_TRUE(core::ends_with(msg, " Database " + target + " is unchanged.")) << msg;
      EXPECT_EQ(query(target, "SELECT string_agg(a::text, ',' ORDER BY a) FROM keep"), "1,2,3");
    }
    EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname LIKE 'qv\\_restore\\_" + tag + "%'"),
              "0");
    EXPECT_TRUE(staging_empty());
    psql("postgres", "DROP DATABASE IF EXISTS " + target);
  }
}

// The swap ends the target's sessions, and says how many and whose: an idle
// one, one idle in a transaction, and one whose role is gone since (no user
// to name: named by its process id).
TEST_F(RestorePgTest, TheSwapNamesTheSessionsItEnded) {
  const fs::path dump = seeded_dump();
  archive::create_archive(dump, place("shop", "shop.ozk"), key);
  const std::string target = new_db("shop_busy_");
  ASSERT_EQ(psql("postgres", "CREATE DATABASE " + target).exit_code, 0);
  const std::string alice = unique("qv_alice_"), bob = unique("qv_bob_"), gone = unique("qv_gone_");
  for (const auto& role : {alice, bob, gone})
    ASSERT_EQ(psql("postgres", "CREATE ROLE " + role + " LOGIN PASSWORD 'pw'").exit_code, 0);
  const auto session_of = [&](const std::string& role) {
    return db_engines::PgSession::open({{"host", env("QUORV_TEST_PG_HOST")},
                                        {"port", env("QUORV_TEST_PG_PORT")},
                                        {"user", role},
                                        {"password", "pw"},
                                        {"dbname", target}});
  };
  auto idle = session_of(alice);
  auto in_transaction = session_of(bob);
  in_transaction.exec("BEGIN");
  in_transaction.exec("CREATE TEMP TABLE pending(id int)");
  auto orphan = session_of(gone);
  const std::string orphan_pid = *orphan.exec("SELECT pg_backend_pid()::text").rows.front().front();
  ASSERT_EQ(psql("postgres", "DROP ROLE " + gone).exit_code, 0);
  RestoreOptions o;
  o.target_db = target;
  auto r = run_restore("shop", "shop.ozk", o);
  ASSERT_TRUE(r.has_value()) << jobs::task_status().get_string("message");
  EXPECT_EQ(counts(target), "50,200,30");
  const std::string msg = jobs::task_status().get_string("message");
  const std::string sentence = "Database " + target + " replaced. Ended 3 sessions on " + target + " (pid " +
                               orphan_pid + ", " + alice + ", " + bob + ").";
  EXPECT_TRUE(core::ends_with(msg, sentence)) << msg;
  const json log = jobs::task_status().get("log");
  ASSERT_TRUE(log.is_array() && !log.empty());
  EXPECT_EQ(log.back(), msg);
  EXPECT_THROW(idle.exec("SELECT 1"), db_engines::PgDriverError);
  idle.close();
  in_transaction.close();
  orphan.close();
  psql("postgres", "DROP DATABASE IF EXISTS " + target);
  for (const auto& role : {alice, bob, gone}) psql("postgres", "DROP ROLE IF EXISTS " + role);
}

// The progress moves while the archive is read from the repository and
// while the SQL goes into psql, each within its band, never backwards, and
// the run's job shows the same values.
TEST_F(RestorePgTest, ProgressMovesThroughTheDownloadAndTheImport) {
  {
    // About 2 MB of SQL that does not compress away.
    std::ofstream sql(place("shop", "big.sql"));
    sql << "CREATE TABLE big(id int, body text);\n";
    std::uint64_t x = 88172645463325252ULL;
    for (int i = 0; i < 16000; ++i) {
      sql << "INSERT INTO big VALUES (" << i << ", '";
      for (int k = 0; k < 8; ++k) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        sql << fmt::format("{:016x}", x);
      }
      sql << "');\n";
    }
  }
  archive::create_archive(place("shop", "big.sql"), place("shop", "big.ozk"), key);
  const RestoreServices base = restore_services();
  struct Case {
    std::string file;
    int from, to;  // the band that must move
  };
  for (const Case& c : {Case{"big.sql", 70, 99}, Case{"big.ozk", 10, 30}, Case{"big.ozk", 70, 99}}) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.from));
    restore_services() = base;
    // The repository hands the archive out in small reads, as a download does.
    restore_services().open_backup_source = [this](const std::string&, const std::string& file, const repo::RecordId&,
                                                   const repo::RecordId&, const std::function<bool()>&) {
      struct Trickle : archive::ArchiveSource {
        std::ifstream in;
        std::uint64_t length = 0;
        std::uint64_t size() const override { return length; }
        std::size_t read(std::uint8_t* buffer, std::size_t n) override {
          in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(std::min<std::size_t>(n, 16384)));
          return static_cast<std::size_t>(in.gcount());
        }
      };
      auto src = std::make_unique<Trickle>();
      src->in.open(place("shop", file), std::ios::binary);
      src->length = fs::file_size(place("shop", file));
      return std::unique_ptr<archive::ArchiveSource>(std::move(src));
    };
    std::mutex seen_mutex;
    std::vector<int> seen;
    restore_services().on_progress = [&](int p) {
      std::lock_guard lock(seen_mutex);
      seen.push_back(p);
    };
    const std::string job_id = "restore-progress-" + std::to_string(c.from) + c.file;
    const std::string target = new_db("shop_progress_");
    const json job = run_as_restore_job(job_id, [&] {
      RestoreOptions o;
      o.target_db = target;
      return run_restore("shop", c.file, o);
    });
    EXPECT_EQ(job.value("status", ""), "ok") << jobs::task_status().get_string("message");
    std::lock_guard lock(seen_mutex);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << json(seen).dump();
    std::set<int> inside;
    for (int p : seen)
      if (p > c.from && p < c.to) inside.insert(p);
    EXPECT_GE(inside.size(), 3u) << json(seen).dump();
    EXPECT_EQ(seen.back(), 100);
    EXPECT_EQ(job.value("progress", 0), 100);
  }
}

// A target server that takes connections and never answers ends the run
// within the minute, the failure naming the server; nothing is changed.
TEST_F(RestorePgTest, AServerThatDoesNotAnswerEndsTheRunNamingIt) {
  std::ofstream(place("shop", "shop.sql")) << "SELECT 1;\n";
  SilentListener frozen;
  restore_services().get_server_credentials = [&frozen](const repo::RecordId&) {
    auto c = test_server();
    c->host = "127.0.0.1";
    c->port = frozen.port();
    return c;
  };
  restore_services().get_server_name = [](const repo::RecordId&) { return std::optional<std::string>("frozen"); };
  RestoreOptions o;
  o.server_id = 2;
  o.target_db = "shop_frozen";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_restore("shop", "shop.sql", o).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  const std::string msg = jobs::task_status().get_string("message");
  EXPECT_EQ(msg.rfind("❌ Restore error: Polecenie psql (SELECT) zakończyło się kodem 2: timeout expired", 0), 0u)
      << msg;
  EXPECT_NE(msg.find("(serwer frozen, 127.0.0.1:" + frozen.port() + ")"), std::string::npos) << msg;
  // Whether the target existed was never learnt: nothing is said of it.
  EXPECT_EQ(msg.find("unchanged"), std::string::npos) << msg;
  EXPECT_FALSE(jobs::task_status().flag("running"));
}

// The watch over a server: a live server stays live while a long statement
// runs on it, a port that never answers goes silent after the watch's
// silence, a closed port (an answer: refused) never does; a stop ends the
// watch at once, whatever its probe waits for.
TEST_F(RestorePgTest, TheServerWatchTellsASilentServer) {
  SilentListener frozen;
  const auto params = [](const std::string& port) {
    return appdb::PgConnectParams{{"host", "127.0.0.1"}, {"port", port}, {"user", env("QUORV_TEST_PG_USER")},
                                  {"password", env("QUORV_TEST_PG_PASSWORD")}, {"dbname", "postgres"}};
  };
  std::string closed;
  {
    SilentListener gone;
    closed = gone.port();
  }
  std::thread long_statement([&] { psql("postgres", "SELECT pg_sleep(3)"); });
  ServerWatchTimes times;
  times.every = std::chrono::milliseconds(100);
  times.probe_limit = std::chrono::milliseconds(300);
  times.silence = std::chrono::milliseconds(800);
  struct Case {
    const char* name;
    std::string host, port;
    bool silent;
  };
  const Case cases[] = {
      {"live server with a long statement", env("QUORV_TEST_PG_HOST"), env("QUORV_TEST_PG_PORT"), false},
      {"a port that never answers", "127.0.0.1", frozen.port(), true},
      {"a closed port", "127.0.0.1", closed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = params(c.port);
    p.front().second = c.host;
    const auto start = std::chrono::steady_clock::now();
    ServerWatch watch(p, {}, times);
    while (!watch.silent() && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2000))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(watch.silent(), c.silent);
    if (c.silent) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, times.silence);
    }
  }
  long_statement.join();
  std::atomic<bool> stop{false};
  times.probe_limit = std::chrono::seconds(30);
  auto watch = std::make_unique<ServerWatch>(params(frozen.port()), [&stop] { return stop.load(); }, times);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  const auto asked = std::chrono::steady_clock::now();
  watch.reset();
  // Well inside the probe's 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
}

// The watch over a SQL Server, probed over the ODBC driver the adapters
// use: a server that answers "SELECT 1" (or refuses the login: an answer
// too) stays live; one whose logins wait out their time-out goes silent
// after the watch's silence, its probes' logins given more than the probe's
// limit; a stop ends the watch at once.
TEST_F(RestorePgTest, TheServerWatchTellsASilentSqlServer) {
  namespace odbc = db_engines::odbc;
  // Lives as long as the process: a probe given up may still be logging in
  // when the test ends (it gives up by its login time-out, a few seconds on).
  static testing::FakeOdbc* const fake = new testing::FakeOdbc();
  {
    std::lock_guard lock(fake->mutex);
    fake->rules.clear();
    fake->connects.clear();
  }
  std::atomic<int> waiting{0};
  std::atomic<int> mode{0};  // 0 answers, 1 refuses the login, 2 never answers
  fake->on_connect = [&mode, &waiting](const std::string&, int login_timeout) {
    if (mode == 1) throw odbc::OdbcError("[28000] Login failed for user 'sa'. (18456)", "28000", 18456);
    if (mode != 2) return;
    ++waiting;
    std::this_thread::sleep_for(std::chrono::seconds(login_timeout));
    --waiting;
    throw odbc::OdbcError("[HYT00] Login timeout expired (0)", "HYT00", 0);
  };
  fake->on("SELECT 1", testing::FakeResult::value(std::int64_t{1}));
  odbc::set_default_driver(fake);
  struct Restore {
    std::atomic<int>& waiting;
    ~Restore() {
      for (int i = 0; i < 200 && waiting > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      db_engines::odbc::set_default_driver(nullptr);
    }
  } restore{waiting};
  db_engines::ServerCredentials ms;
  ms.engine = "mssql";
  ms.host = "sql01";
  ms.port = "1433";
  ms.username = "sa";
  ms.password = "Ms#Secret1";
  ServerWatchTimes times;
  times.every = std::chrono::milliseconds(100);
  times.probe_limit = std::chrono::milliseconds(300);
  times.silence = std::chrono::milliseconds(800);
  const struct {
    const char* name;
    int mode;
    bool silent;
  } cases[] = {{"answers", 0, false}, {"refuses the login", 1, false}, {"never answers", 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mode = c.mode;
    auto probe = server_probe(ms);
    ASSERT_TRUE(probe.has_value());
    const auto start = std::chrono::steady_clock::now();
    ServerWatch watch(std::move(*probe), {}, times);
    while (!watch.silent() && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2000))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(watch.silent(), c.silent);
    if (c.silent) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, times.silence);
    }
  }
  {
    std::lock_guard lock(fake->mutex);
    ASSERT_FALSE(fake->connects.empty());
    // Each login may wait longer than the probe does.
    for (const auto& [cs, login_timeout] : fake->connects) EXPECT_GT(login_timeout * 1000, times.probe_limit.count());
  }
  std::atomic<bool> stop{false};
  times.probe_limit = std::chrono::seconds(30);
  auto watch = std::make_unique<ServerWatch>(*server_probe(ms), [&stop] { return stop.load(); }, times);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  const auto asked = std::chrono::steady_clock::now();
  watch.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  EXPECT_EQ(silent_server_failure(watch_label("MS", ms.host, ms.port), ServerWatchTimes{}, WatchedWork::copy),
            "Serwer MS, sql01:1433 nie odpowiada od 45 s; kopiowanie przerwano.");
}

// A cluster frozen whole (every process stopped by SIGSTOP) while psql
// imports into a copy of an existing database: a stop by job id is obeyed
// long before the watch would end the run, psql ended and the target as it was, the copy left on the
// job's staging list while its server does not answer and dropped once it
// answers again; without a stop, the watch over the server ends the run
// within the minute, naming the server.
TEST_F(RestorePgTest, AFrozenServerDuringTheImport) {
  test_support::PrivatePgCluster cluster;
  const std::string target = "shop_frozen";
  ASSERT_EQ(cluster.psql("postgres", "CREATE DATABASE " + target).exit_code, 0);
  ASSERT_EQ(cluster.psql(target, "CREATE TABLE keep(a int); INSERT INTO keep VALUES (1), (2), (3)").exit_code, 0);
  {
    std::ofstream out(place("shop", "slow.sql"));
    out << "CREATE TABLE slow(a int);\n";
    for (int i = 0; i < 5000; ++i) out << "INSERT INTO slow SELECT generate_series(1, 20000);\n";
  }
  std::ofstream(place("shop", "quick.sql")) << "CREATE TABLE quick(a int);\nINSERT INTO quick VALUES (5);\n";
  restore_services().get_server_credentials = [&cluster](const repo::RecordId&) {
    db_engines::ServerCredentials c;
    c.engine = "postgres";
    c.host = cluster.host();
    c.port = cluster.port();
    c.username = "postgres";
    return std::optional(c);
  };
  restore_services().get_server_name = [](const repo::RecordId&) { return std::optional<std::string>("frozen-pg"); };
  const std::string label = "frozen-pg, 127.0.0.1:" + cluster.port();
  struct Case {
    const char* name;
    bool stop;
    std::chrono::seconds within;  // of the stop, or of the freeze without one
    std::string status, message_start;
  };
  const Case cases[] = {
      {"a stop during the freeze", true, std::chrono::seconds(20), "cancelled",
       "⛔️ Operation cancelled. Database " + target + " is unchanged."},
      {"no stop", false, std::chrono::seconds(60), "error",
       "❌ Restore error: Serwer " + label + " nie odpowiada od 45 s; import przerwano."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs::task_status().reset();
    const std::string job_id = "restore-frozen-" + std::to_string(++n);
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point from{};
    std::thread freezer([&] {
      while (!done && !core::starts_with(jobs::task_status().get_string("message"), "📥 "))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (done) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      cluster.freeze();
      from = std::chrono::steady_clock::now();
      if (c.stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        from = std::chrono::steady_clock::now();
        jobs::request_job_cancel(std::vector<std::string>{job_id});
      }
      // A run that waits for the server past its limit fails the test
      // instead of holding it.
      const auto frozen_at = std::chrono::steady_clock::now();
      while (!done && std::chrono::steady_clock::now() - frozen_at < std::chrono::seconds(90))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!done) cluster.resume();
    });
    const json job = run_as_restore_job(job_id, [&] {
      RestoreOptions o;
      o.server_id = 2;
      o.target_db = target;
      return run_restore("shop", "slow.sql", o);
    });
    const auto ended = std::chrono::steady_clock::now();
    done = true;
    freezer.join();
    // psql has ended while the server was still frozen.
    const auto clients = core::run_capture({"pgrep", "-f", "--", "-p " + cluster.port() + " -d qv_restore_"});
    const std::string msg = jobs::task_status().get_string("message");
    // The stopped run's copy waits for its server, and the run's claim on
    // the target with it: a restore into that name is refused as busy.
    json again;
    std::string again_msg;
    if (c.stop) {
      again = run_as_restore_job(job_id + "-again", [&] {
        RestoreOptions o;
        o.server_id = 2;
        o.target_db = target;
        return run_restore("shop", "quick.sql", o);
      });
      again_msg = jobs::task_status().get_string("message");
    }
    cluster.resume();
    ASSERT_NE(from, std::chrono::steady_clock::time_point{}) << jobs::task_status().get_string("message");
    EXPECT_LT(ended - from, c.within);
    EXPECT_EQ(clients.exit_code, 1) << clients.out;
    EXPECT_EQ(job.value("status", ""), c.status) << job.dump();
    EXPECT_EQ(msg.rfind(c.message_start, 0), 0u) << msg;
    if (c.stop) {
      EXPECT_EQ(again.value("status", ""), "error") << again.dump();
      EXPECT_NE(again_msg.find("jest już celem innej trwającej operacji"), std::string::npos) << again_msg;
    }
    EXPECT_NE(msg.find("Database " + target + " is unchanged."), std::string::npos) << msg;
    EXPECT_EQ(core::trim(cluster.psql(target, "SELECT string_agg(a::text, ',' ORDER BY a) FROM keep").out), "1,2,3");
    EXPECT_NE(cluster.psql(target, "SELECT 1 FROM slow").exit_code, 0);
    // The copy the import went into was left on the job's staging list, and
    // goes once the server answers again.
    const std::string list = job.value("staging", json::array()).dump();
    const auto at = list.find("\"database\":\"qv_restore_");
    ASSERT_NE(at, std::string::npos) << list;
    const std::string copy = list.substr(at + 12, list.find('"', at + 12) - at - 12);
    const auto copy_exists = [&] {
      return core::trim(cluster.psql("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + copy + "'").out);
    };
    for (int i = 0; i < 200 && copy_exists() != "0"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(copy_exists(), "0") << copy;
    EXPECT_TRUE(staging_empty());
    // Once the clean-up is done the claim is free, and a restore into the
    // name runs over the database that is there.
    for (int i = 0; i < 200 && jobs::target_claimed("2", target); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(jobs::target_claimed("2", target));
    const json after = run_as_restore_job(job_id + "-after", [&] {
      RestoreOptions o;
      o.server_id = 2;
      o.target_db = target;
      return run_restore("shop", "quick.sql", o);
    });
    EXPECT_EQ(after.value("status", ""), "ok") << jobs::task_status().get_string("message");
    EXPECT_EQ(core::trim(cluster.psql(target, "SELECT a FROM quick").out), "5");
    cluster.psql(target, "DROP TABLE quick; CREATE TABLE keep(a int); INSERT INTO keep VALUES (1), (2), (3)");
  }
}

// A drop handed on until the server answers drops only the database the run
// made: one of that name whose OID is not the one the entry recorded (a
// later run's), or whose OID the run never read, stays. Either way the entry
// comes off the job's list.
TEST_F(RestorePgTest, ADeferredDropDropsOnlyTheDatabaseTheRunMade) {
  db_engines::ServerCredentials c;
  c.host = env("QUORV_TEST_PG_HOST");
  c.port = env("QUORV_TEST_PG_PORT");
  c.username = env("QUORV_TEST_PG_USER");
  c.password = env("QUORV_TEST_PG_PASSWORD");
  const auto server = jobs::staged_server(std::nullopt, c);
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::function<std::string(const std::string& oid)> recorded;
    bool dropped;
  };
  const Case cases[] = {
      {"the OID it made", [](const std::string& oid) { return oid; }, true},
      {"another OID", [](const std::string& oid) { return std::to_string(std::stoll(oid) + 1); }, false},
      {"no OID read", [](const std::string&) { return std::string(); }, false},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string name = new_db("qv_deferred_");
    psql("postgres", "CREATE DATABASE " + name);
    const std::string oid = query("postgres", "SELECT oid FROM pg_database WHERE datname = '" + name + "'");
    auto entry = jobs::database_staging_entry(server, name, "new");
    if (const std::string r = k.recorded(oid); !r.empty()) entry = jobs::with_database_identity(entry, r);
    const std::string job = "deferred-" + std::to_string(++n);
    ASSERT_TRUE(jobs::acquire_job(job, "restore"));
    jobs::stage_database(job, entry);
    drop_once_server_answers(watch_params(c), {psql_path(), "-U", c.username, "-h", c.host, "-p", c.port, "-d",
                                               "postgres"},
                             db_engines::pg_subprocess_env(c.password), name, job, entry);
    const auto listed = [&] { return !jobs::active_job(job)->value("staging", json::array()).empty(); };
    for (int i = 0; i < 300 && listed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(listed());
    EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + name + "'"),
              k.dropped ? "0" : "1");
    jobs::release_job(job, "ok");
  }
  // A drop that comes after its job ended adds it to the job's message.
  const std::string name = new_db("qv_deferred_");
  psql("postgres", "CREATE DATABASE " + name);
  const auto entry = jobs::with_database_identity(
      jobs::database_staging_entry(server, name, "new"),
      query("postgres", "SELECT oid FROM pg_database WHERE datname = '" + name + "'"));
  const std::string job = "deferred-ended";
  ASSERT_TRUE(jobs::acquire_job(job, "restore"));
  jobs::stage_database(job, entry);
  jobs::JobUpdate said;
  said.message = "⛔️ Operation cancelled. Database " + name + " may be damaged.";
  said.log_line = said.message;
  jobs::touch_job(job, said);
  jobs::release_job(job, "cancelled");
  drop_once_server_answers(watch_params(c), {psql_path(), "-U", c.username, "-h", c.host, "-p", c.port, "-d",
                                             "postgres"},
                           db_engines::pg_subprocess_env(c.password), name, job, entry);
  const std::string told = "Database " + name + " was removed once its server answered again.";
  const auto recent_message = [&] {
    for (const auto& r : jobs::recent_jobs())
      if (r.value("id", std::string()) == job) return r.value("message", std::string());
    return std::string();
  };
  for (int i = 0; i < 300 && recent_message().find(told) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(recent_message(), *said.message + " " + told);
  // The message as it now reads is the last line of the job's log, once.
  for (const auto& r : jobs::recent_jobs()) {
    if (r.value("id", std::string()) != job) continue;
    EXPECT_EQ(r.value("log", json::array()), json::array({recent_message()}));
  }
  EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + name + "'"), "0");
}

// One writing run per target: a second restore into a database that a
// restore works on is refused before it touches anything.
TEST_F(RestorePgTest, ASecondRestoreIntoTheSameTargetIsRefused) {
  const fs::path dump = seeded_dump();
  std::ofstream(place("shop", "shop.sql")) << std::ifstream(dump).rdbuf();
  const std::string target = new_db("shop_once_");
  std::promise<void> importing;
  std::promise<void> let_go;
  const std::shared_future<void> release = let_go.get_future().share();
  // The first run waits inside its import until the second has been refused.
  restore_services().inventory_report_cells = [&](const std::string&, const auto&, const std::string&) {
    importing.set_value();
    release.wait();
    return std::pair<std::string, std::string>{"-", "-"};
  };
  std::optional<RestoreResult> first;
  std::thread a([&] {
    RestoreOptions o;
    o.target_db = target;
    first = run_restore("shop", "shop.sql", o);
  });
  importing.get_future().wait();
  RestoreOptions o;
  o.target_db = core::ascii_upper(target);
  EXPECT_FALSE(run_restore("shop", "shop.sql", o).has_value());
  const std::string msg = jobs::task_status().get_string("message");
  let_go.set_value();
  a.join();
  EXPECT_EQ(msg.rfind("❌ Baza " + core::ascii_upper(target) + " na serwerze ", 0), 0u) << msg;
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(counts(target), "50,200,30");
}

// Every early end of a run (a refusal, a failed set-up, a stop left
// pending) closes its job's log with its message, once.
TEST_F(RestorePgTest, EveryEarlyEndIsTheLastLineOfItsJobsLog) {
  std::ofstream(place("shop", "s.sql")) << "SELECT 1;\n";
  const std::string busy = new_db("busy_");
  struct Case {
    std::string name;
    std::string file;
    std::string target;
    std::function<void(RestoreServices&)> arrange;
    std::optional<long long> server_id;
    std::string message;  // how the message begins
  };
  const Case cases[] = {
      {"bad name", "s.sql", "1bad;name", {}, std::nullopt, "❌ Invalid database name"},
      {"protected target", "s.sql", "postgres", {}, std::nullopt, "🛡️ "},
      {"busy target", "s.sql", busy, {}, std::nullopt, "❌ Baza " + busy + " na serwerze "},
      {"refused before the drop", "missing.sql", new_db("x_"), {}, std::nullopt, "🛡️ Plik archiwum nie istnieje: "},
      {"set-up error", "s.sql", new_db("x_"),
       [](RestoreServices& s) {
         s.get_server_credentials = [](const repo::RecordId&) {
           return std::optional<db_engines::ServerCredentials>();
         };
       },
       9, "❌ Restore error: Nie można załadować parametrów serwera id=9"},
      {"stop left pending", "s.sql", new_db("x_"),
       [](RestoreServices&) { jobs::task_status().set("cancel_requested", true); }, std::nullopt,
       "⛔️ Operation cancelled by user."},
  };
  const RestoreServices base = restore_services();
  jobs::TargetClaim held(jobs::server_claim_key(std::nullopt), busy, "Other");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore_services() = base;
    if (c.arrange) c.arrange(restore_services());
    const std::string job = "restore-early-" + std::to_string(++n);
    ASSERT_TRUE(jobs::acquire_job(job, "restore:shop", {{"kind", "restore"}}));
    {
      jobs::JobThreadScope scope(job);
      RestoreOptions o;
      o.target_db = c.target;
      o.server_id = c.server_id;
      try {
        EXPECT_FALSE(run_restore("shop", c.file, o).has_value());
      } catch (const std::exception&) {
        // a set-up failure reaches the caller
      }
    }
    const json record = jobs::active_job(job).value_or(json::object());
    jobs::release_job(job, "error");
    const std::string message = record.value("message", "");
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    const json log = record.value("log", json::array());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), message);
    EXPECT_EQ(std::count(log.begin(), log.end(), json(message)), 1) << log.dump();
  }
}

}  // namespace
}  // namespace quorvane::pipelines
