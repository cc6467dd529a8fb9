// Restore runs from remote repositories, read from repository rows of a
// test application database: archives on the test Samba share and in the
// test S3 bucket, decrypted as they download (no copy of the archive on
// disk) and restored into the test PostgreSQL and MariaDB servers; a
// missing remote file is refused before anything is read, a damaged one or
// a wrong key fails as a local file does, and a stop ends the download.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "config/staging.hpp"
#include "appdb/key_history.hpp"
#include "appdb/settings.hpp"
#include "archive/ozk_archive.hpp"
#include "core/fernet.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "db_engines/mysql.hpp"
#include "integration/appdb/appdb_pg_support.hpp"
#include "jobs/history_log.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/restore.hpp"
#include "pipelines/restore_db_attributes.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_s3.hpp"
#include "repo/smb_client.hpp"

namespace quorvane::pipelines {
namespace {

namespace fs = std::filesystem;
using appdb::PgParam;
using core::json;

// An unset variable comes back as an empty string, because building a std::string from a null
// pointer is undefined. Tests therefore decide whether to skip with empty() alone, and a variable
// set to nothing counts as unset.
std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

// The versioned client is tried first, since SetUp tells the restore that this path is a
// PostgreSQL 15 client. If neither path exists the bare name is returned.
std::string psql_path() {
  for (const char* p : {"/usr/lib/postgresql/15/bin/psql", "/usr/bin/psql"})
    if (fs::exists(p)) return p;
  return "psql";
}

// Each test writes rows into the application database, puts archives where those rows point and
// calls the restore as the application would. The hooks in restore_services() replace the parts
// around it: client choice, audit log, reports and, through watch_reads, the opening of the
// archive. Outcomes are read from the task status, the restored database and the staging folder.
class RestoreRemoteTest : public qv_test::AppdbPgTest {
 protected:
  // The order matters: the schema must exist before conn_ inserts rows, and the installation key
  // must be set before secret() encrypts the first password.
  void SetUp() override {
    AppdbPgTest::SetUp();
    // With no test database there is nothing to prepare, and TearDown tests the same condition
    // before it undoes anything.
    if (dbname_.empty()) return;
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    create_current_schema();
    conn_.emplace(db());
    // The tests reuse the repository ids 4 and 6 for different folders and prefixes, so state kept
    // from an earlier test must not answer for the new rows. TearDown clears it again.
    repo::clear_repo_context();
    repo::detail::reset_repo_access_state();
    // Takes the part of the database name after the first underscore, so "x_Ab12" gives "ab12"; a
    // name without one is used whole, because npos + 1 wraps to 0. Lower case matters: some tests
    // create databases with unquoted names, which PostgreSQL folds to lower case, and later look
    // them up by exact string.
    tag = core::ascii_lower(dbname_.substr(dbname_.find('_') + 1));
    ::setenv("QUORV_TEMP_DIR", (data_dir_ / "tmp").c_str(), 1);
    key = archive::generate_key();
    // The active server (id 1) is the test cluster's record: a restore that
    // names no server goes there.
    server(1, "Test", "postgres", env("QUORV_TEST_PG_HOST"), std::atoi(env("QUORV_TEST_PG_PORT").c_str()),
           env("QUORV_TEST_PG_USER"), secret(env("QUORV_TEST_PG_PASSWORD")));
    settings(key);
    jobs::task_status().reset();
    jobs::set_history_path(data_dir_ / "history.csv");
    reset_restore_services();
    auto& s = restore_services();
    s.pg_client = [](const db_engines::ServerCredentials&, std::optional<long long>) {
      return PsqlChoice{psql_path(), "exact_major", 15};
    };
    // Audit details are collected so that missing_is_refused can check both their number and their
    // text.
    s.log_audit = [this](const std::string&, const std::string&, const std::string& d, bool) {
      audits.push_back(d);
    };
    s.get_default_server_id = []() -> std::optional<long long> { return std::nullopt; };
    // A small SQL dump, sealed by the archive writer.
    const fs::path dump = data_dir_ / "dump.sql";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // dump before the archive writer reads it. The rows are m1 to m25, hence the "25" that the
    // tests expect from marker.
    std::ofstream(dump) << "CREATE TABLE marker(v text);\nINSERT INTO marker SELECT 'm' || g FROM "
                           "generate_series(1, 25) g;\n";
    archive = data_dir_ / "shop.ozk";
    archive::create_archive(dump, archive, key);
  }
  // Databases are dropped while the server settings are still in the environment, then the
  // process-wide hooks and status are put back so that the next test starts clear of them. conn_
  // closes last, so this fixture holds no session on the test database when the base class
  // finishes.
  void TearDown() override {
    if (!dbname_.empty()) {
      // IF EXISTS lets a test register a name before the restore runs, register the same name
      // twice, or register one that must never be created.
      for (const auto& d : created) psql("postgres", "DROP DATABASE IF EXISTS \"" + d + "\";");
      reset_restore_services();
      jobs::task_status().reset();
      repo::clear_repo_context();
      repo::detail::reset_repo_access_state();
      repo::set_smb_connector(nullptr);
      ::unsetenv("QUORV_TEMP_DIR");
    }
    conn_.reset();
    AppdbPgTest::TearDown();
  }

  // The runtime settings with the archive key `k`; the active server is
  // the record 1.
  void settings(const std::string& k) {
    // Replaces the runtime settings as one set. Tests call it again in the middle of a run with
    // another key, so that the configured key no longer matches the one that sealed the archives.
    appdb::detail::set_runtime_settings({{"db_host", env("QUORV_TEST_PG_HOST")},
                                         {"db_port", env("QUORV_TEST_PG_PORT")},
                                         {"db_user", env("QUORV_TEST_PG_USER")},
                                         {"db_password", env("QUORV_TEST_PG_PASSWORD")},
                                         {"db_server_active", "1"},
                                         {"db_server_id", "1"},
                                         {"backup_encryption_key", k},
                                         {"report_language", "en"}});
  }
  // Passwords are stored encrypted and bound as bytes, in the form the application reads back from
  // its rows.
  static PgParam secret(const std::string& text) { return PgParam::bytes(appdb::encrypt_value(text)); }
  // Ids are given by the caller because the restore options refer to them. For S3 the username
  // column holds the access key, the password column the encrypted secret key, and config_json the
  // endpoint, bucket, prefix and region; file system repositories leave config_json NULL.
  void repository(int id, PgParam name, PgParam path, PgParam user, PgParam password, PgParam type,
                  PgParam config = std::nullopt) {
    conn_->exec(
        "INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {id, name, path, user, password, type, config});
  }
  // Id 1 is taken by SetUp, so tests add their servers under other ids. The id and name also form
  // the server's folder in a repository: 7 and "Main" go with server_7_Main.
  void server(int id, PgParam name, PgParam engine, PgParam host, PgParam port, PgParam user, PgParam password) {
    conn_->exec(
        "INSERT INTO db_servers (id, name, engine, host, port, username, password) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {id, name, engine, host, port, user, password});
  }
  // The options -tA print bare values without headers or padding, so a trimmed result can be
  // compared with a plain string such as "25". The password travels in the environment and does
  // not appear among the arguments.
  core::RunResult psql(const std::string& d, const std::string& sql) {
    return core::run_capture({psql_path(), "-h", env("QUORV_TEST_PG_HOST"), "-p", env("QUORV_TEST_PG_PORT"), "-U",
                              env("QUORV_TEST_PG_USER"), "-d", d, "-tA", "-c", sql},
                             {{"PGPASSWORD", env("QUORV_TEST_PG_PASSWORD")}}, std::chrono::seconds(60));
  }
  // A folder that was never created counts as empty, which is the case when a restore is refused
  // before it stages anything.
  bool staging_empty() {
    const fs::path dir = data_dir_ / "tmp" / quorvane::config::kOwnStagingFolder / "restore";
    return !fs::exists(dir) || fs::is_empty(dir);
  }
  // Restores shop/<file> from the repository into a new database; checks
  // the rows and the staging folder.
  // S3 reports at least 1 KiB, a file system the rounded-down size.
  void restore_and_check(long long repository_id, const std::string& file, long long size_kb) {
    // The size of created is read before the push, so successive targets in one test end in _0, _1
    // and so on and never share a name.
    const std::string target = "qv_remote_" + tag + "_" + std::to_string(created.size());
    created.push_back(target);
    RestoreOptions o;
    o.user = "carol";
    o.repository_id = repository_id;
    o.target_db = target;
    const auto r = run_restore("shop", file, o);
    // In a helper a failed ASSERT returns from the helper only; the calling test goes on to its
    // next line and to its cleanup.
    ASSERT_TRUE(r.has_value()) << jobs::task_status().get_string("message");
    // This is the name of the repository row, which shows that the file came from the remote
    // record.
    EXPECT_EQ(r->repo_name, "remote");
    EXPECT_EQ(core::trim(psql(target, "SELECT count(*) FROM marker").out), "25");
    EXPECT_EQ(r->size_kb, size_kb);
    EXPECT_TRUE(staging_empty());
  }
  // A missing file of the repository is refused before anything is staged.
  void missing_is_refused(long long repository_id) {
    const std::string target = "qv_remote_" + tag + "_missing";
    // Registered although it should never exist, so that a restore that wrongly creates it still
    // gets cleaned up.
    created.push_back(target);
    // Entries of an earlier restore in the same test would upset the count of exactly one below.
    audits.clear();
    RestoreOptions o;
    o.repository_id = repository_id;
    o.target_db = target;
    EXPECT_FALSE(run_restore("shop", "shop_absent.ozk", o).has_value());
    const std::string msg = jobs::task_status().get_string("message");
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // rest of the message varies with the repository.
    EXPECT_EQ(msg.rfind("🛡️ Plik archiwum nie istnieje: ", 0), 0u) << msg;
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].rfind("Restore blocked before DROP [file_missing]: ", 0), 0u) << audits[0];
    EXPECT_EQ(core::trim(psql("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + target + "'").out),
              "0");
    EXPECT_TRUE(staging_empty());
  }

  // A remote repository (id, row written) and how a file gets into it,
  // under the folders `where` (the database folder, a server folder first).
  struct Remote {
    // Either "smb" or "s3". It labels traces, goes into target database names and selects the rule
    // for the reported size.
    std::string kind;
    long long id = 0;
    // The entries of `where` become nested folders on the share or key parts in the bucket:
    // {"server_8_Maria", "shop"} with a file name gives server_8_Maria/shop/<name>.
    std::function<void(const fs::path& file, const std::vector<std::string>& where, const std::string& name)> put;
    // Takes away what put has stored. Tests call it after each round, so that the next archive may
    // use the same name.
    std::function<void()> clear;
  };
  // Gives one entry for each remote that the environment configures, and an empty list if there is
  // none, on which the tests skip. The call also inserts the repository rows under the fixed ids 4
  // and 6, so a test calls it once.
  std::vector<Remote> remotes() {
    std::vector<Remote> out;
    // Both values are needed: files are placed through the local directory behind the share, while
    // the restore reads them over SMB from the host.
    if (!env("QUORV_TEST_SMB_HOST").empty() && !env("QUORV_TEST_SMB_SHARE_DIR").empty()) {
      repo::set_smb_connector(repo::make_libsmbclient_connector(std::atoi(env("QUORV_TEST_SMB_PORT").c_str())));
      const std::string folder = "qv-feed-" + tag;
      const fs::path on_share = fs::path(env("QUORV_TEST_SMB_SHARE_DIR")) / folder;
      repository(4, "remote", "//" + env("QUORV_TEST_SMB_HOST") + "/" + env("QUORV_TEST_SMB_SHARE") + "/" + folder,
                 env("QUORV_TEST_SMB_USER"), secret(env("QUORV_TEST_SMB_PASSWORD")), "filesystem");
      Remote r;
      r.kind = "smb";
      r.id = 4;
      // The path is captured by value, because the function object outlives this call.
      r.put = [on_share](const fs::path& file, const std::vector<std::string>& where, const std::string& name) {
        fs::path dir = on_share;
        for (const auto& w : where) dir /= w;
        fs::create_directories(dir);
        fs::copy_file(file, dir / name, fs::copy_options::overwrite_existing);
        std::error_code ec;
        // Permissions are opened on the whole tree after each copy, so that the account under
        // which the Samba server works can read files created by the test user. Errors from
        // changing them are ignored; a file that stays unreadable shows up as a failed restore.
        for (const auto& p : fs::recursive_directory_iterator(on_share)) fs::permissions(p.path(), fs::perms::all, ec);
        fs::permissions(on_share, fs::perms::all, ec);
      };
      r.clear = [on_share] {
        std::error_code ec;
        fs::remove_all(on_share, ec);
      };
      out.push_back(r);
    }
    if (!env("QUORV_TEST_S3_ENDPOINT").empty() && !env("QUORV_TEST_S3_BUCKET").empty()) {
      // The prefix in this configuration and the path in the row name the same place, and both
      // carry the tag, so that runs sharing one bucket keep apart.
      const json config = {{"endpoint", env("QUORV_TEST_S3_ENDPOINT")},
                           {"bucket", env("QUORV_TEST_S3_BUCKET")},
                           {"prefix", "/qv-feed-" + tag + "/"},
                           {"region", env("QUORV_TEST_S3_REGION")}};
      const auto cfg = *repo::parse_s3_config(config);
      const std::string access = env("QUORV_TEST_S3_ACCESS_KEY"), secret_key = env("QUORV_TEST_S3_SECRET_KEY");
      repository(6, "remote", "s3://" + env("QUORV_TEST_S3_BUCKET") + "/qv-feed-" + tag, access, secret(secret_key),
                 "s3", config.dump());
      // put and clear are separate function objects, and both are copied along with Remote. The
      // shared pointer gives all copies the same key list; a vector captured by value would leave
      // clear with an empty one.
      auto keys = std::make_shared<std::vector<std::string>>();
      Remote r;
      r.kind = "s3";
      r.id = 6;
      r.put = [=](const fs::path& file, const std::vector<std::string>& where, const std::string& name) {
        // object_key takes optional parts, so the folder names are converted and the file name is
        // added as the last part.
        std::vector<std::optional<std::string>> parts(where.begin(), where.end());
        parts.emplace_back(name);
        keys->push_back(repo::object_key(cfg, parts));
        repo::put_file(cfg, access, secret_key, file.string(), keys->back());
      };
      // The list is not emptied, so a later clear deletes earlier keys again. S3 accepts the
      // deletion of a key that no longer exists, so the repetition does no harm.
      r.clear = [=] {
        for (const auto& k : *keys) repo::delete_key(cfg, access, secret_key, k);
      };
      out.push_back(r);
    }
    return out;
  }

  // What the restore saw while it read the archive from the repository.
  struct ReadWatch {
    // Counts calls of read, whatever number of bytes each one returns.
    std::size_t pieces = 0;
    // Sum of the bytes actually returned. Equality with the archive size shows a single pass: a
    // second read of a 10,000 byte file would give 20,000.
    std::uint64_t bytes = 0;
    std::set<std::string> seen;  // names in the staging folder during the reads
    // Starts true and can only turn false, so it also stays true if no payload file was ever seen.
    // It has meaning only together with saw_payload_file.
    bool payload_private = true;
    // pieces is incremented before the comparison and so is at least 1 there, which is why 0 never
    // triggers a stop.
    std::size_t stop_at = 0;  // the piece on which a stop is asked (0: none)
  };
  // Wraps the real archive source in one that records each read. The watch is held by reference
  // and must outlive the restore that follows; a new call replaces the hook, so each run can have
  // its own counters.
  void watch_reads(ReadWatch& watch) {
    const fs::path staging = data_dir_ / "tmp" / quorvane::config::kOwnStagingFolder / "restore";
    restore_services().open_backup_source = [&watch, staging](const std::string& db, const std::string& file,
                                                              const repo::RecordId& server,
                                                              const repo::RecordId& repository,
                                                              const std::function<bool()>& should_stop) {
      // Forwards size and read to the real source, so the decoder gets the same bytes as without
      // the watch. The staging folder is inspected at each read because that is when the download
      // is under way and temporary files would be present.
      struct Spy : archive::ArchiveSource {
        std::unique_ptr<archive::ArchiveSource> inner;
        ReadWatch* watch;
        fs::path staging;
        std::uint64_t size() const override { return inner->size(); }
        std::size_t read(std::uint8_t* buffer, std::size_t n) override {
          // The stop is requested before this read is passed on, so the real source already sees
          // the request while it serves the piece numbered stop_at.
          if (++watch->pieces == watch->stop_at) jobs::task_status().set("cancel_requested", true);
          // The error code variants are used because the folder may not exist yet and entries may
          // vanish during the walk. An error ends this walk quietly; the next read starts a new
          // one.
          std::error_code ec;
          for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
               it.increment(ec)) {
            const std::string name = it->path().filename().string();
            watch->seen.insert(name);
            // The permission bits must be exactly owner read and write, 0600. A file with 0640
            // fails, and so does one with 0400; masking with perms::all leaves the set-id and
            // sticky bits out of the comparison.
            if (name.rfind("qv_ozk_st_", 0) == 0 &&
                (fs::status(it->path()).permissions() & fs::perms::all) !=
                    (fs::perms::owner_read | fs::perms::owner_write))
              watch->payload_private = false;
          }
          // A read may return fewer bytes than asked for, so the sum uses the returned count and
          // not n.
          const std::size_t got = inner->read(buffer, n);
          watch->bytes += got;
          return got;
        }
      };
      auto spy = std::make_unique<Spy>();
      // The real opener receives the caller's arguments unchanged, including should_stop, so a
      // stop takes its usual way through the download.
      spy->inner = open_backup_archive_source(db, file, server, repository, should_stop);
      spy->watch = &watch;
      spy->staging = staging;
      return std::unique_ptr<archive::ArchiveSource>(std::move(spy));
    };
  }
  // Names are lowered first, so a copy ending in .OZK would count too. The result covers the names
  // present at the moments of reading and is also true when nothing was seen.
  static bool no_archive_copy(const ReadWatch& watch) {
    for (const auto& name : watch.seen)
      if (core::ends_with(core::ascii_lower(name), ".ozk")) return false;
    return true;
  }
  // Shows that decryption went through a payload file on disk, which is recognised by its name
  // prefix.
  static bool saw_payload_file(const ReadWatch& watch) {
    for (const auto& name : watch.seen)
      if (name.rfind("qv_ozk_st_", 0) == 0) return true;
    return false;
  }
  // ON_ERROR_STOP makes psql end with a non-zero exit code at the first failing statement. Without
  // it the script would run on and exit with 0, and a partly loaded source could pass as the
  // reference.
  core::RunResult psql_file(const std::string& d, const fs::path& sql) {
    return core::run_capture({psql_path(), "-h", env("QUORV_TEST_PG_HOST"), "-p", env("QUORV_TEST_PG_PORT"), "-U",
                              env("QUORV_TEST_PG_USER"), "-d", d, "-q", "-v", "ON_ERROR_STOP=1", "-f", sql.string()},
                             {{"PGPASSWORD", env("QUORV_TEST_PG_PASSWORD")}}, std::chrono::seconds(120));
  }
  bool pg_exists(const std::string& d) {
    return core::trim(psql("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + d + "'").out) == "1";
  }
  // A digest of every row of the test tables.
  std::string pg_fingerprint(const std::string& d) {
    // Rows are joined in id order, so the digest does not depend on their physical order. The
    // result is two MD5 values with a slash between them. string_agg over an empty table gives
    // NULL, which makes the whole expression NULL and the output empty.
    return core::trim(psql(d, "SELECT (SELECT md5(string_agg(t::text, '|' ORDER BY t.id)) FROM items t) || '/' || "
                              "(SELECT md5(string_agg(b::text, '|' ORDER BY b.id)) FROM big b)")
                          .out);
  }
  // `sql` as an archive of 4 KiB records, each one stream of 4 KiB blocks
  // (always decrypted through the payload file).
  fs::path records_archive(const fs::path& sql) {
    archive::WriterTuning t;
    // Both limits lie far below the size of the dumps used here, so even small.sql is written in
    // the record form.
    t.in_memory_limit = 1;
    t.streaming_limit = 2;
    t.chunk_size = 16384;
    t.block_size = 4096;
    t.chunk_encrypt_threshold = 1;
    t.chunk_plain_max = 4096;
    // The name is fixed, so a second call in the same test would write over the first archive.
    const fs::path records = data_dir_ / "records.ozk";
    archive::detail::create_archive(sql, records, key, 6, {}, 2, "en", t);
    return records;
  }
  // A dump of the test tables: rows of every kind, and `big_rows` rows of
  // random hexadecimal text (which compresses to about half).
  fs::path pg_dump_file(const std::string& name, int big_rows) {
    const fs::path dump = data_dir_ / name;
    std::ofstream out(dump);
    // The 300 rows exercise what an import could garble: non-ASCII text, decimals, binary values,
    // and a note with a quote and a backslash. Every third note is NULL, which makes 100 of them;
    // the C++ text b\\c reaches SQL as b\c.
    out << "CREATE TABLE items(id int PRIMARY KEY, name text, price numeric(10,2), note text, raw bytea);\n"
           "INSERT INTO items SELECT g, 'żółw ' || g, g * 1.25, CASE WHEN g % 3 = 0 THEN NULL ELSE 'ą''b\\c' END, "
           "decode(md5(g::text), 'hex') FROM generate_series(1, 300) g;\n"
           "CREATE TABLE big(id int PRIMARY KEY, v text);\n";
    // The fixed seed gives the same dump on each run, since the standard defines this generator's
    // output exactly.
    std::mt19937_64 random(42);
    static const char* hex = "0123456789abcdef";
    for (int i = 1; i <= big_rows; ++i) {
      // Each row holds 1300 characters, so 14000 rows give 18.2 million characters of text and
      // still several megabytes once compressed, while 40 rows give 52,000.
      std::string v(1300, '0');
      for (char& c : v) c = hex[random() & 15];
      out << "INSERT INTO big VALUES (" << i << ", '" << v << "');\n";
    }
    // Closed explicitly, because callers append to the file or seal it directly after the return.
    out.close();
    return dump;
  }

  // Optional, because the connection can be opened only after SetUp has created the schema and
  // must be closed before the base class tears down.
  std::optional<appdb::PgConnection> conn_;
  std::string tag, key;
  // Shares its name with the namespace. The two do not clash: a name before :: is looked up among
  // namespaces and types only, so archive::create_archive still finds the function.
  fs::path archive;
  // PostgreSQL databases to drop in TearDown. Its size also serves as the counter that keeps
  // target names apart.
  std::vector<std::string> created;
  std::vector<std::string> audits;
};

// The archive is put on the share through its local directory and read back over SMB. One restore
// succeeds and one asks for an absent file, both through repository 4.
TEST_F(RestoreRemoteTest, FromASambaShare) {
  const std::string host = env("QUORV_TEST_SMB_HOST");
  const std::string share_dir = env("QUORV_TEST_SMB_SHARE_DIR");
  if (host.empty() || share_dir.empty()) GTEST_SKIP() << "QUORV_TEST_SMB_* not set";
  repo::set_smb_connector(repo::make_libsmbclient_connector(std::atoi(env("QUORV_TEST_SMB_PORT").c_str())));
  const std::string folder = "qv-restore-" + tag;
  const fs::path on_share = fs::path(share_dir) / folder;
  // Neither restore names a source server, so the database folder lies directly under the
  // repository root.
  fs::create_directories(on_share / "shop");
  fs::copy_file(archive, on_share / "shop" / "shop_2026-12-26.ozk");
  std::error_code ec;
  for (const auto& p : fs::recursive_directory_iterator(on_share)) fs::permissions(p.path(), fs::perms::all, ec);
  fs::permissions(on_share, fs::perms::all, ec);
  repository(4, "remote", "//" + host + "/" + env("QUORV_TEST_SMB_SHARE") + "/" + folder, env("QUORV_TEST_SMB_USER"),
             secret(env("QUORV_TEST_SMB_PASSWORD")), "filesystem");

  // Integer division rounds down, the rule for file systems: an archive of 900 bytes is reported
  // as 0 KB.
  const auto bytes = static_cast<long long>(fs::file_size(archive));
  restore_and_check(4, "shop_2026-12-26.ozk", bytes / 1024);
  EXPECT_TRUE(fs::exists(on_share / "shop" / "shop_2026-12-26.ozk"));  // the repository copy stays
  missing_is_refused(4);
  // The overload with an error code keeps a failed cleanup from failing the test.
  fs::remove_all(on_share, ec);
}

TEST_F(RestoreRemoteTest, FromAnS3Bucket) {
  if (env("QUORV_TEST_S3_ENDPOINT").empty() || env("QUORV_TEST_S3_BUCKET").empty())
    GTEST_SKIP() << "QUORV_TEST_S3_* not set";
  const json config = {{"endpoint", env("QUORV_TEST_S3_ENDPOINT")},
                       {"bucket", env("QUORV_TEST_S3_BUCKET")},
                       {"prefix", "/qv-restore-" + tag + "/"},
                       {"region", env("QUORV_TEST_S3_REGION")}};
  // The parsed configuration serves the test's own uploads and deletions; the restore reads the
  // same JSON from the row.
  const auto cfg = *repo::parse_s3_config(config);
  const std::string access = env("QUORV_TEST_S3_ACCESS_KEY"), secret_key = env("QUORV_TEST_S3_SECRET_KEY");
  repository(6, "remote", "s3://" + env("QUORV_TEST_S3_BUCKET") + "/qv-restore-" + tag, access, secret(secret_key),
             "s3", config.dump());
  const std::string object = repo::object_key(cfg, "shop", "shop_2026-12-26.ozk");
  repo::put_file(cfg, access, secret_key, archive.string(), object);
  // Another object whose key only begins like the wanted one.
  repo::put_file(cfg, access, secret_key, archive.string(), repo::object_key(cfg, "shop", "shop_absent.ozk.old"));

  // Rounds down as well, but with a floor of 1: 900 bytes give 1 KB and 5000 bytes give 4.
  restore_and_check(6, "shop_2026-12-26.ozk", std::max<long long>(1, static_cast<long long>(fs::file_size(archive)) / 1024));
  // The bucket now holds shop_absent.ozk.old, whose key begins with the wanted one. A listing by
  // prefix alone would find it, so the refusal shows that the whole key is compared.
  missing_is_refused(6);
  // Lists by the database folder, which covers both uploaded objects.
  for (const auto& o : repo::list_keys(cfg, access, secret_key, repo::object_key(cfg, "shop")))
    repo::delete_key(cfg, access, secret_key, o.key);
}

// The restore of one date lists the source server's database folders on
// the share itself and takes each database's backup of that date.
TEST_F(RestoreRemoteTest, AllDatabasesOfADateFromASambaShare) {
  const std::string host = env("QUORV_TEST_SMB_HOST");
  const std::string share_dir = env("QUORV_TEST_SMB_SHARE_DIR");
  if (host.empty() || share_dir.empty()) GTEST_SKIP() << "QUORV_TEST_SMB_* not set";
  repo::set_smb_connector(repo::make_libsmbclient_connector(std::atoi(env("QUORV_TEST_SMB_PORT").c_str())));
  // The source server's id and name must agree with the folder server_7_Main below. Its record
  // points at the same test cluster as record 1.
  server(7, "Main", "postgres", env("QUORV_TEST_PG_HOST"), std::atoi(env("QUORV_TEST_PG_PORT").c_str()),
         env("QUORV_TEST_PG_USER"), secret(env("QUORV_TEST_PG_PASSWORD")));
  const std::string folder = "qv-restore-all-" + tag;
  const fs::path on_share = fs::path(share_dir) / folder;
  const std::string a = "qv_all_" + tag + "_a", b = "qv_all_" + tag + "_b";
  // No target name is given for a restore of a whole date, so the databases appear under their own
  // names and are registered for dropping under these.
  created.push_back(a);
  created.push_back(b);
  fs::create_directories(on_share / "server_7_Main" / a);
  fs::create_directories(on_share / "server_7_Main" / b);
  fs::copy_file(archive, on_share / "server_7_Main" / a / (a + "_2026-12-01_0300.ozk"));
  // Dated one day before the requested date, so b has a backup but none that fits. This is the
  // part of the run that must fail without stopping a.
  fs::copy_file(archive, on_share / "server_7_Main" / b / (b + "_2026-11-30_0300.ozk"));
  std::error_code ec;
  for (const auto& p : fs::recursive_directory_iterator(on_share)) fs::permissions(p.path(), fs::perms::all, ec);
  fs::permissions(on_share, fs::perms::all, ec);
  repository(4, "remote", "//" + host + "/" + env("QUORV_TEST_SMB_SHARE") + "/" + folder, env("QUORV_TEST_SMB_USER"),
             secret(env("QUORV_TEST_SMB_PASSWORD")), "filesystem");
  std::vector<OperationReportRequest> reports;
  // Keeps each report request for the checks below and returns no report. The list is captured by
  // reference, which holds because the run ends inside this test.
  restore_services().finalize_operation_report = [&](const OperationReportRequest& r) -> std::optional<json> {
    reports.push_back(r);
    return std::nullopt;
  };

  RestoreAllOptions o;
  o.source_server_id = 7;
  o.repository_id = 4;
  run_restore_all("2026-12-01", o);
  EXPECT_EQ(core::trim(psql(a, "SELECT count(*) FROM marker").out), "25");
  EXPECT_TRUE(jobs::task_status().flag("error"));  // b has no backup of the date
  EXPECT_EQ(jobs::task_status().get_string("message"),
            "❌ Restore from 2026-12-01 finished with errors (1): " + b + ": No backup for this date");
  // back() on an empty vector is undefined, so the test must stop here if no report arrived. The
  // same reason makes the row count below an ASSERT.
  ASSERT_FALSE(reports.empty());
  // The summary is the last report delivered; single restores may have added theirs before it.
  const auto& summary = reports.back();
  EXPECT_EQ(summary.metadata["restored"], 1);
  EXPECT_EQ(summary.metadata["errors"], 1);
  ASSERT_EQ(summary.csv_rows.size(), 2u);
  // The rows follow the order of the databases, a before b. As checked here, column 3 holds the
  // database, column 5 the archive file and column 10 the outcome.
  EXPECT_EQ(summary.csv_rows[0][5], a + "_2026-12-01_0300.ozk");
  EXPECT_EQ(summary.csv_rows[1][3], b);
  EXPECT_EQ(summary.csv_rows[1][10], "Error: No backup for this date");
  EXPECT_TRUE(staging_empty());
  fs::remove_all(on_share, ec);
}

}  // namespace
// In an S3 repository the restore of one date takes the database folders
// from the bucket's prefixes under the server folder.
TEST_F(RestoreRemoteTest, AllDatabasesOfADateFromAnS3Bucket) {
  if (env("QUORV_TEST_S3_ENDPOINT").empty() || env("QUORV_TEST_S3_BUCKET").empty())
    GTEST_SKIP() << "QUORV_TEST_S3_* not set";
  server(7, "Main", "postgres", env("QUORV_TEST_PG_HOST"), std::atoi(env("QUORV_TEST_PG_PORT").c_str()),
         env("QUORV_TEST_PG_USER"), secret(env("QUORV_TEST_PG_PASSWORD")));
  const json config = {{"endpoint", env("QUORV_TEST_S3_ENDPOINT")},
                       {"bucket", env("QUORV_TEST_S3_BUCKET")},
                       {"prefix", "/qv-restore-all-" + tag + "/"},
                       {"region", env("QUORV_TEST_S3_REGION")}};
  const auto cfg = *repo::parse_s3_config(config);
  const std::string access = env("QUORV_TEST_S3_ACCESS_KEY"), secret_key = env("QUORV_TEST_S3_SECRET_KEY");
  repository(6, "remote", "s3://" + env("QUORV_TEST_S3_BUCKET") + "/qv-restore-all-" + tag, access,
             secret(secret_key), "s3", config.dump());
  const std::string a = "qv_s3all_" + tag + "_a", b = "qv_s3all_" + tag + "_b";
  created.push_back(a);
  created.push_back(b);
  // The same layout as on the share, with the folders as key parts: server folder, database, file.
  // Only a has an object for 2026-12-01.
  const std::vector<std::string> objects = {
      repo::object_key(cfg, std::vector<std::optional<std::string>>{"server_7_Main", a, a + "_2026-12-01_0300.ozk"}),
      repo::object_key(cfg, std::vector<std::optional<std::string>>{"server_7_Main", b, b + "_2026-11-30_0300.ozk"})};
  // This loop variable is an object key and hides the fixture's archive key of the same name.
  for (const auto& key : objects) repo::put_file(cfg, access, secret_key, archive.string(), key);
  std::vector<OperationReportRequest> reports;
  restore_services().finalize_operation_report = [&](const OperationReportRequest& r) -> std::optional<json> {
    reports.push_back(r);
    return std::nullopt;
  };

  RestoreAllOptions o;
  o.source_server_id = 7;
  o.repository_id = 6;
  run_restore_all("2026-12-01", o);
  EXPECT_EQ(core::trim(psql(a, "SELECT count(*) FROM marker").out), "25");
  EXPECT_TRUE(jobs::task_status().flag("error"));  // b has no backup of the date
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().metadata["restored"], 1);
  EXPECT_EQ(reports.back().metadata["errors"], 1);
  EXPECT_TRUE(staging_empty());
  for (const auto& key : objects) repo::delete_key(cfg, access, secret_key, key);
}

// A renamed server's backups of one date are restored from every folder or
// prefix of the server: one database's backup lies only under its earlier
// name, the other's under its current one.
TEST_F(RestoreRemoteTest, AllDatabasesOfADateUnderEachOfARenamedServersNames) {
  server(7, "Main", "postgres", env("QUORV_TEST_PG_HOST"), std::atoi(env("QUORV_TEST_PG_PORT").c_str()),
         env("QUORV_TEST_PG_USER"), secret(env("QUORV_TEST_PG_PASSWORD")));
  // Without a bucket the test is not skipped as a whole: the round on the local folder still runs
  // and the S3 round is left out.
  const bool have_s3 = !env("QUORV_TEST_S3_ENDPOINT").empty() && !env("QUORV_TEST_S3_BUCKET").empty();
  const std::string access = env("QUORV_TEST_S3_ACCESS_KEY"), secret_key = env("QUORV_TEST_S3_SECRET_KEY");
  const json config = {{"endpoint", env("QUORV_TEST_S3_ENDPOINT")},
                       {"bucket", env("QUORV_TEST_S3_BUCKET")},
                       {"prefix", "/qv-restore-ren-" + tag + "/"},
                       {"region", env("QUORV_TEST_S3_REGION")}};
  const fs::path local_root = data_dir_ / "renamed";
  // A local folder needs neither user nor password, so both columns stay NULL.
  repository(5, "local", local_root.string(), std::nullopt, std::nullopt, "filesystem");
  if (have_s3)
    repository(6, "remote", "s3://" + env("QUORV_TEST_S3_BUCKET") + "/qv-restore-ren-" + tag, access,
               secret(secret_key), "s3", config.dump());
  struct Kind {
    const char* name;
    int repository;
    bool s3;
  };
  for (const Kind& k : {Kind{"folders", 5, false}, Kind{"s3", 6, true}}) {
    if (k.s3 && !have_s3) continue;
    SCOPED_TRACE(k.name);
    // The kind is part of the name, so the S3 round cannot pass on databases left by the folder
    // round.
    const std::string a = "qv_ren_" + std::string(k.name) + "_" + tag + "_a";
    const std::string b = "qv_ren_" + std::string(k.name) + "_" + tag + "_b";
    created.push_back(a);
    created.push_back(b);
    // `a` was backed up while the server was called Old; `b` since.
    const std::vector<std::vector<std::string>> placed = {{"server_7_Old", a, a + "_2026-12-01_0300.ozk"},
                                                          {"server_7_Main", b, b + "_2026-12-01_0400.ozk"}};
    std::vector<std::string> keys;
    // The two backups share the date but differ in time and server folder. What the folders have
    // in common is the id 7, while only Main is the current name in the row.
    for (const auto& parts : placed) {
      if (k.s3) {
        const auto cfg = *repo::parse_s3_config(config);
        keys.push_back(repo::object_key(cfg, std::vector<std::optional<std::string>>(parts.begin(), parts.end())));
        repo::put_file(cfg, access, secret_key, archive.string(), keys.back());
      } else {
        const fs::path p = local_root / parts[0] / parts[1] / parts[2];
        fs::create_directories(p.parent_path());
        fs::copy_file(archive, p);
      }
    }
    RestoreAllOptions o;
    o.source_server_id = 7;
    o.repository_id = k.repository;
    run_restore_all("2026-12-01", o);
    // If just one of the two folders were searched, one database would lack a backup for the date
    // and the error flag would be set.
    EXPECT_FALSE(jobs::task_status().flag("error")) << jobs::task_status().get_string("message");
    for (const auto& d : {a, b}) EXPECT_EQ(core::trim(psql(d, "SELECT count(*) FROM marker").out), "25") << d;
    if (k.s3) {
      const auto cfg = *repo::parse_s3_config(config);
      for (const auto& key : keys) repo::delete_key(cfg, access, secret_key, key);
    }
  }
  EXPECT_TRUE(staging_empty());
}


// An archive on a share or in a bucket is decrypted as it downloads, into
// the run's private payload file: no copy of the archive appears, every
// byte is read once (once too when an existing database is restored over,
// though the script is checked before the import), and the data arrive
// whole. A new database still takes what the dump's last line recorded.
TEST_F(RestoreRemoteTest, TheDownloadFeedsTheDecoderIntoPostgres) {
  const auto all = remotes();
  if (all.empty()) GTEST_SKIP() << "QUORV_TEST_SMB_* and QUORV_TEST_S3_* not set";
  // Records of 4 KiB (always through the payload file), with attributes.
  const fs::path small_dump = pg_dump_file("small.sql", 40);
  // The attributes go into the dump before it is sealed, so they travel inside the archive. The
  // comment and the C collation are what the query at the end of each records case looks for.
  append_recorded_attributes(small_dump, "postgres",
                             json{{"owner", env("QUORV_TEST_PG_USER")}, {"comment", "from afar"}, {"encoding", "UTF8"},
                                  {"collate", "C"}, {"ctype", "C"}});
  const fs::path records = records_archive(small_dump);
  // One sealed block larger than what is decrypted in memory.
  const fs::path big_dump = pg_dump_file("big.sql", 14000);
  const fs::path block = data_dir_ / "block.ozk";
  archive::create_archive(big_dump, block, key, 1);
  // Guards the premise of the test: a block that fits the in-memory limit would not need the
  // payload file, and the check for that file would then fail for the wrong reason.
  ASSERT_GT(fs::file_size(block), archive::READER_SINGLE_BLOCK_IN_MEMORY + 1024);
  // The data as psql loads the dumps themselves.
  std::map<const fs::path*, std::string> expected;
  for (const auto& [archive_file, dump] : {std::pair{&records, small_dump}, std::pair{&block, big_dump}}) {
    const std::string source = "qv_feed_src_" + tag + "_" + std::to_string(created.size());
    created.push_back(source);
    ASSERT_EQ(psql("postgres", "CREATE DATABASE " + source).exit_code, 0);
    ASSERT_EQ(psql_file(source, dump).exit_code, 0);
    expected[archive_file] = pg_fingerprint(source);
    // Two digests of 32 characters and a slash make 65. Without this check a failed query would
    // leave an empty reference, which an equally failed query on the target would match.
    ASSERT_EQ(expected[archive_file].size(), 65u) << expected[archive_file];
  }

  for (const Remote& remote : all) {
    SCOPED_TRACE(remote.kind);
    remote.put(records, {"shop"}, "shop_2026-12-27_records.ozk");
    remote.put(block, {"shop"}, "shop_2026-12-27_block.ozk");
    struct Case {
      const char* file;
      const fs::path* archive;
    };
    for (const Case& c : {Case{"shop_2026-12-27_records.ozk", &records}, Case{"shop_2026-12-27_block.ozk", &block}}) {
      SCOPED_TRACE(c.file);
      const std::string target = "qv_feed_" + remote.kind + "_" + tag + "_" + std::to_string(created.size());
      created.push_back(target);
      // Into a new database, then (the small one) over it.
      for (const bool existing : {false, true}) {
        if (existing && c.archive == &block) continue;
        SCOPED_TRACE(existing ? "over the existing database" : "into a new database");
        // A new watch for each run lets the byte count start at zero, so it can be compared with
        // the size of one archive.
        ReadWatch watch;
        watch_reads(watch);
        RestoreOptions o;
        o.repository_id = remote.id;
        o.target_db = target;
        const auto r = run_restore("shop", c.file, o);
        ASSERT_TRUE(r.has_value()) << jobs::task_status().get_string("message");
        EXPECT_EQ(pg_fingerprint(target), expected[c.archive]);
        // More bytes would mean that some part was fetched twice, for instance once for checking
        // the script and once for the import; fewer would mean that the end was not read.
        EXPECT_EQ(watch.bytes, fs::file_size(*c.archive));
        EXPECT_TRUE(no_archive_copy(watch));
        EXPECT_TRUE(saw_payload_file(watch));
        EXPECT_TRUE(watch.payload_private);
        // The same two rules as in the simple tests: rounded down for the share, and at least 1
        // for S3.
        const auto kb = static_cast<long long>(fs::file_size(*c.archive) / 1024);
        EXPECT_EQ(r->size_kb, remote.kind == "s3" ? std::max<long long>(1, kb) : kb);
        EXPECT_TRUE(staging_empty());
      }
      // Only small.sql had attributes appended, so there is nothing of this kind to check for the
      // block archive.
      if (c.archive == &records) {
        EXPECT_EQ(core::trim(psql("postgres", "SELECT shobj_description(oid, 'pg_database') || '|' || datcollate "
                                              "FROM pg_database WHERE datname = '" + target + "'")
                                 .out),
                  "from afar|C");
      }
    }
    remote.clear();
  }
}

// A cut archive and a wrong key fail with the texts a local file gives,
// before the target is touched, and leave nothing behind.
TEST_F(RestoreRemoteTest, ADamagedRemoteArchiveOrAWrongKeyFailsAsALocalOne) {
  const auto all = remotes();
  if (all.empty()) GTEST_SKIP() << "QUORV_TEST_SMB_* and QUORV_TEST_S3_* not set";
  const fs::path records = records_archive(pg_dump_file("small.sql", 40));
  std::string bytes;
  {
    std::ifstream in(records, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const fs::path cut_records = data_dir_ / "cut_records.ozk", cut_block = data_dir_ / "cut_block.ozk";
  // Half of the file is dropped, so the archive ends long before its last record.
  std::ofstream(cut_records, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  {
    std::ifstream in(archive, std::ios::binary);
    const std::string b{std::istreambuf_iterator<char>(in), {}};
    // The small archive from SetUp is a single sealed block; removing 7 bytes from its end leaves
    // the start intact.
    std::ofstream(cut_block, std::ios::binary) << b.substr(0, b.size() - 7);
  }
  struct Case {
    const char* name;
    const fs::path* file;
    bool wrong_key;
    const char* text;
  };
  // Cut records are recognised as cut. A single sealed block opens whole or not at all, so there
  // the text cannot tell damage from a wrong key and names both.
  const Case cases[] = {
      {"records cut", &cut_records, false, "Plik .ozk uszkodzony (ucięty fragment)"},
      {"block cut", &cut_block, false, "Błąd odszyfrowania (nieprawidłowy klucz lub uszkodzony plik)"},
      {"wrong key", &records, true, "Błąd odszyfrowania (nieprawidłowy klucz lub uszkodzony plik)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("shop_2026-12-27_") + (c.wrong_key ? "whole" : "cut") + ".ozk";
    const std::string target = "qv_feed_bad_" + tag;
    // All cases share this target, which must not exist after any of them.
    created.push_back(target);
    // Each case sets the key anew, so an earlier wrong key does not carry over into a case that
    // needs the right one.
    settings(c.wrong_key ? archive::generate_key() : key);
    // The local file first.
    const fs::path local = data_dir_ / "local.ozk";
    // Overwriting is needed because the cases reuse this one file name.
    fs::copy_file(*c.file, local, fs::copy_options::overwrite_existing);
    RestoreOptions lo;
    lo.target_db = target;
    lo.local_archive_path = local.string();
    EXPECT_FALSE(run_restore("shop", name, lo).has_value());
    // Copied now, since the status is reset before each remote run. It is then the reference for
    // the message of those runs.
    const std::string local_message = jobs::task_status().get_string("message");
    EXPECT_EQ(local_message, std::string("❌ Restore error: ") + c.text);
    EXPECT_FALSE(pg_exists(target));
    for (const Remote& remote : all) {
      SCOPED_TRACE(remote.kind);
      remote.put(*c.file, {"shop"}, name);
      // Without the reset the message of the local run would still be there, and the comparison
      // below could pass although the remote run set none.
      jobs::task_status().reset();
      ReadWatch watch;
      watch_reads(watch);
      RestoreOptions o;
      o.repository_id = remote.id;
      o.target_db = target;
      EXPECT_FALSE(run_restore("shop", name, o).has_value());
      EXPECT_EQ(jobs::task_status().get_string("message"), local_message);
      EXPECT_FALSE(pg_exists(target));
      EXPECT_TRUE(no_archive_copy(watch));
      EXPECT_TRUE(staging_empty());
      remote.clear();
    }
  }
  settings(key);
}

// After the key was replaced, an older archive opens with the key history
// in the same single read of the download.
TEST_F(RestoreRemoteTest, AnArchiveUnderAReplacedKeyOpensInTheSameRead) {
  const auto all = remotes();
  if (all.empty()) GTEST_SKIP() << "QUORV_TEST_SMB_* and QUORV_TEST_S3_* not set";
  const fs::path records = records_archive(pg_dump_file("small.sql", 40));
  // The old key goes into the history first and a new one becomes the configured key. From here on
  // the archives open only through the history.
  appdb::remember_replaced_backup_key(key);
  settings(archive::generate_key());
  for (const Remote& remote : all) {
    SCOPED_TRACE(remote.kind);
    // The member archive is not const while records is, so the two addresses have different types.
    // The cast gives the list the single element type it needs.
    for (const fs::path* file : {&records, static_cast<const fs::path*>(&archive)}) {
      SCOPED_TRACE(file->filename().string());
      remote.put(*file, {"shop"}, "shop_2026-12-27_old.ozk");
      const std::string target = "qv_feed_old_" + remote.kind + "_" + tag + "_" + std::to_string(created.size());
      created.push_back(target);
      ReadWatch watch;
      watch_reads(watch);
      RestoreOptions o;
      o.repository_id = remote.id;
      o.target_db = target;
      ASSERT_TRUE(run_restore("shop", "shop_2026-12-27_old.ozk", o).has_value())
          << jobs::task_status().get_string("message");
      // The two archives hold different dumps: the records one has items with 300 rows, the one
      // from SetUp has marker with 25.
      EXPECT_EQ(core::trim(psql(target, file == &records ? "SELECT count(*) FROM items" : "SELECT count(*) FROM marker")
                               .out),
                file == &records ? "300" : "25");
      // Trying the keys one after another by opening the file again would push the sum above the
      // file size.
      EXPECT_EQ(watch.bytes, fs::file_size(*file));
      EXPECT_TRUE(no_archive_copy(watch));
      EXPECT_TRUE(staging_empty());
      remote.clear();
    }
  }
}

// A stop while the archive downloads ends the download there: nothing more
// is read, the target is not made, and the payload file is gone.
TEST_F(RestoreRemoteTest, AStopEndsTheDownload) {
  const auto all = remotes();
  if (all.empty()) GTEST_SKIP() << "QUORV_TEST_SMB_* and QUORV_TEST_S3_* not set";
  const fs::path block = data_dir_ / "block.ozk";
  archive::create_archive(pg_dump_file("big.sql", 14000), block, key, 1);
  for (const Remote& remote : all) {
    SCOPED_TRACE(remote.kind);
    remote.put(block, {"shop"}, "shop_2026-12-27_block.ozk");
    const std::string target = "qv_feed_stop_" + tag;
    created.push_back(target);
    // Clears the stop request that the previous remote's run left behind, along with its message.
    jobs::task_status().reset();
    ReadWatch watch;
    // Two reads pass undisturbed and the request arrives with the third, so the download is in
    // progress by then.
    watch.stop_at = 3;
    watch_reads(watch);
    RestoreOptions o;
    o.repository_id = remote.id;
    o.target_db = target;
    EXPECT_FALSE(run_restore("shop", "shop_2026-12-27_block.ozk", o).has_value());
    EXPECT_EQ(jobs::task_status().get_string("message"), "⛔️ Operation stopped.");
    // Exactly three: the read that carried the request is the last, and no fourth follows.
    EXPECT_EQ(watch.pieces, 3u);
    EXPECT_LT(watch.bytes, fs::file_size(block));
    // The payload file had been seen by the time of the stop, so the empty staging folder checked
    // below means it was removed and not that it was never made.
    EXPECT_TRUE(saw_payload_file(watch));
    EXPECT_TRUE(no_archive_copy(watch));
    EXPECT_FALSE(pg_exists(target));
    EXPECT_TRUE(staging_empty());
    remote.clear();
  }
}

// The same download feeds an import into MariaDB; a new database takes the
// character set the dump recorded.
TEST_F(RestoreRemoteTest, TheDownloadFeedsTheDecoderIntoMariaDb) {
  if (env("QUORV_TEST_MYSQL_HOST").empty()) GTEST_SKIP() << "QUORV_TEST_MYSQL_* not set";
  const auto all = remotes();
  if (all.empty()) GTEST_SKIP() << "QUORV_TEST_SMB_* and QUORV_TEST_S3_* not set";
  db_engines::ServerCredentials creds;
  creds.engine = "mysql";
  creds.host = env("QUORV_TEST_MYSQL_HOST");
  creds.port = env("QUORV_TEST_MYSQL_PORT");
  creds.username = env("QUORV_TEST_MYSQL_USER");
  creds.password = env("QUORV_TEST_MYSQL_PASSWORD");
  server(8, "Maria", "mysql", creds.host, std::atoi(creds.port.c_str()), creds.username, secret(creds.password));
  // An empty database name leaves out the last argument, which is needed for CREATE, DROP and the
  // query on information_schema. The options -N and -B print bare rows, and the password goes
  // through the environment.
  const auto mysql = [&](const std::string& db, const std::string& sql) {
    std::vector<std::string> argv = {db_engines::resolve_mysql_client(), "-h", creds.host, "-P", creds.port,
                                     "-u", creds.username, "-N", "-B", "-e", sql};
    if (!db.empty()) argv.push_back(db);
    return core::run_capture(argv, {{"MYSQL_PWD", creds.password}}, std::chrono::seconds(60));
  };
  // The raised limit keeps GROUP_CONCAT from cutting the joined text, which would hide differences
  // in later rows. CONCAT_WS skips NULL arguments, so IFNULL puts a dash in place of a missing
  // note and keeps it visible in the digest.
  const auto fingerprint = [&](const std::string& db) {
    return core::trim(mysql(db, "SET SESSION group_concat_max_len = 1000000000; SELECT MD5(GROUP_CONCAT(CONCAT_WS("
                                "'|', id, name, IFNULL(note, '-'), HEX(raw)) ORDER BY id SEPARATOR ';')) FROM items")
                          .out);
  };
  // Kept apart from created, because TearDown drops only on the PostgreSQL server. These databases
  // are dropped at the end of the test.
  std::vector<std::string> made;
  const std::string source = "qv_feed_my_src_" + tag;
  made.push_back(source);
  ASSERT_EQ(mysql("", "CREATE DATABASE `" + source + "` CHARACTER SET utf8mb4").exit_code, 0);
  // seq_1_to_5000 is a virtual table of MariaDB's Sequence engine, so the seeding needs MariaDB.
  // Every third note is NULL, 1666 of the 5000.
  const auto seeded = mysql(source,
                            "CREATE TABLE items(id INT PRIMARY KEY, name VARCHAR(60), note TEXT, raw VARBINARY(40)) "
                            "DEFAULT CHARSET=utf8mb4;"
                            "INSERT INTO items SELECT seq, CONCAT('żółw ', seq), IF(seq % 3 = 0, NULL, 'ą''b'), "
                            "UNHEX(MD5(seq)) FROM seq_1_to_5000;");
  ASSERT_EQ(seeded.exit_code, 0) << seeded.err;
  const std::string expected = fingerprint(source);
  // One MD5 value has 32 characters; an empty or failed answer must not become the reference.
  ASSERT_EQ(expected.size(), 32u) << expected;
  const fs::path dump = data_dir_ / "maria.sql";
  db_engines::MysqlAdapter(creds).export_database_sql(source, dump.string());
  // The source database is utf8mb4, so latin2 on the target can only come from this record. The
  // table keeps its own utf8mb4 setting from the dump, which is why the non-ASCII names still
  // match.
  append_recorded_attributes(dump, "mysql", json{{"charset", "latin2"}, {"collation", "latin2_general_ci"}});
  const fs::path archive_file = data_dir_ / "maria.ozk";
  archive::create_archive(dump, archive_file, key);
  for (const Remote& remote : all) {
    SCOPED_TRACE(remote.kind);
    // The server folder comes first here because the run names server 8, unlike the PostgreSQL
    // tests, which name none and use the database folder alone.
    remote.put(archive_file, {"server_8_Maria", "shop"}, "shop_2026-12-27.ozk");
    const std::string target = "qv_feed_my_" + remote.kind + "_" + tag;
    made.push_back(target);
    ReadWatch watch;
    watch_reads(watch);
    RestoreOptions o;
    o.server_id = 8;
    o.repository_id = remote.id;
    o.target_db = target;
    const auto r = run_restore("shop", "shop_2026-12-27.ozk", o);
    // EXPECT and not ASSERT, so that after a failed restore the remote is still cleared and the
    // MariaDB databases are still dropped.
    EXPECT_TRUE(r.has_value()) << jobs::task_status().get_string("message");
    EXPECT_EQ(fingerprint(target), expected);
    EXPECT_EQ(core::trim(mysql("", "SELECT DEFAULT_CHARACTER_SET_NAME FROM information_schema.SCHEMATA WHERE "
                                   "SCHEMA_NAME = '" + target + "'")
                             .out),
              "latin2");
    EXPECT_EQ(watch.bytes, fs::file_size(archive_file));
    EXPECT_TRUE(no_archive_copy(watch));
    EXPECT_TRUE(staging_empty());
    remote.clear();
  }
  for (const auto& db : made) mysql("", "DROP DATABASE IF EXISTS `" + db + "`");
}

}  // namespace quorvane::pipelines
