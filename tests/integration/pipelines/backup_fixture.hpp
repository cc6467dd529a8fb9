// Fixture of the backup run tests: a private application database on the
// test PostgreSQL with its schema, a known installation key, a staging
// folder, a local repository as the active one, a history file, and a
// registered server pointing at the test PostgreSQL with a source database
// of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/staging.hpp"
#include "appdb/installation_key.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/settings.hpp"
#include "archive/ozk_archive.hpp"
#include "core/fernet.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "integration/appdb/appdb_pg_support.hpp"
#include "jobs/history_log.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"
#include "pipelines/backup_seams.hpp"
#include "repo/repo_usage.hpp"
#include "reports/report_schema.hpp"

namespace qv_test {

namespace fs = std::filesystem;

// An unset variable and an empty one both give the fallback, so a test can decide to skip on
// `.empty()` alone.
inline std::string env_or(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// SetUp builds the state the helpers below read, so they work only after it has run unskipped.
// Tests change that state through set(), insert_id() and extra_dbs_, and TearDown drops the
// databases named there.
class BackupFixture : public AppdbPgTest {
 protected:
  void SetUp() override {
    AppdbPgTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked again here
    // before anything is created.
    if (IsSkipped()) return;
    create_current_schema();
    key_ = quorvane::appdb::generate_master_encryption_key();
    // The application must hold the same key that token() encrypts with, or the passwords stored
    // below could not be decrypted.
    quorvane::appdb::detail::set_installation_key_for_tests(key_);
    quorvane::reports::ensure_reports_schema();
    quorvane::jobs::ensure_operation_jobs_schema();
    quorvane::jobs::detail::reset_registry();
    set_env("QUORV_TEMP_DIR", (data_dir_ / "staging").string());
    staging_ = data_dir_ / "staging" / quorvane::config::kOwnStagingFolder;  // the console's own folder
    repo_root_ = data_dir_ / "repo";
    fs::create_directories(repo_root_);
    quorvane::jobs::set_history_path(data_dir_ / "history.csv");
    quorvane::jobs::ensure_history_file();
    repo_id_ = insert_id("INSERT INTO repositories (name, path) VALUES ($1, $2)", {"Local", repo_root_.string()});
    set("active_repository_id", repo_id_);
    server_id_ = insert_id(
        "INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ($1, $2, $3, $4, $5, $6)",
        {"Main PG", server_.host, server_.port, "postgres", quorvane::appdb::PgParam::bytes(token(server_.password)),
         "postgres"});
    // Five random bytes give ten hex digits, so runs sharing one PostgreSQL server do not meet in
    // a database name.
    source_db_ = "qvsrc_" + quorvane::core::hex_encode(quorvane::core::random_bytes(5));
    {
      auto conn = admin();
      conn.exec("CREATE DATABASE " + conn.quote_identifier(source_db_));
    }
    auto src = source();
    src.exec("CREATE TABLE items (id int PRIMARY KEY, name text, price numeric(10,2))");
    // Row 1 costs 1.25 and row 2000 costs 2500.00. The Polish letters make a dump or restore that
    // damages the encoding show in fingerprint().
    src.exec(
        "INSERT INTO items SELECT g, 'item ' || g || ' zażółć', g * 1.25 FROM generate_series(1, 2000) g");
    // Loaded after the active repository is set, so that the settings in use include it.
    quorvane::appdb::load_runtime_settings();
    quorvane::pipelines::set_pg_dump_override(std::nullopt);
    quorvane::pipelines::set_sql_exporter_factory({});
  }

  void TearDown() override {
    if (!IsSkipped()) {
      // A usage refresh started by a backup may still be running; it has to end before the state
      // it works on is taken away.
      quorvane::repo::detail::wait_for_repo_usage_refresh(std::chrono::minutes(2));
      quorvane::pipelines::set_pg_dump_override(std::nullopt);
      quorvane::pipelines::set_sql_exporter_factory({});
      quorvane::jobs::detail::reset_registry();
      for (const auto& name : extra_dbs_) drop_db(name);
      drop_db(source_db_);
      set_env("QUORV_TEMP_DIR", std::nullopt);
    }
    AppdbPgTest::TearDown();
  }

  // A failed drop is swallowed so that the rest of the teardown still runs. IF EXISTS allows names
  // that were never created, and FORCE ends sessions still connected to the database.
  void drop_db(const std::string& name) {
    try {
      auto conn = admin();
      conn.exec("DROP DATABASE IF EXISTS " + conn.quote_identifier(name) + " WITH (FORCE)");
    } catch (const std::exception&) {
    }
  }

  quorvane::appdb::PgConnection source(const std::string& name = {}) {
    return quorvane::appdb::PgConnection::open({{"host", server_.host},
                                                {"port", server_.port},
                                                {"user", "postgres"},
                                                {"dbname", name.empty() ? source_db_ : name},
                                                {"password", server_.password}});
  }

  // `sql` must be an INSERT without its own RETURNING that adds a row; the id comes back as text.
  std::string insert_id(const std::string& sql, std::vector<quorvane::appdb::PgParam> params) {
    auto conn = db();
    return *conn.exec(sql + " RETURNING id", params).at(0, 0);
  }
  std::string token(const std::string& plain) { return quorvane::core::Fernet(key_).encrypt(plain); }
  // Tests follow this with load_runtime_settings() before the run that should see the new value.
  void set(const std::string& key, const std::string& value) {
    quorvane::appdb::set_setting("app", key, std::string_view(value));
  }

  // Count and checksum of the items table of a database.
  std::string fingerprint(const std::string& name) {
    auto conn = source(name);
    // ORDER BY makes the checksum independent of the physical row order, which a restore may
    // change. An empty table would give NULL, not a text, so the table needs at least one row.
    auto r = conn.exec("SELECT count(*)::text || ':' || md5(string_agg(id || '|' || name || '|' || price, ',' ORDER BY id)) FROM items");
    return *r.at(0, 0);
  }

  // Decrypts the archive and loads its SQL into a new database; returns its name.
  std::string restore_into_new_db(const fs::path& archive) {
    // Each call uses this same path, so restores within one test must not overlap.
    const fs::path sql = data_dir_ / "restored.sql";
    quorvane::archive::extract_archive(archive, sql, quorvane::appdb::backup_encryption_key());
    const std::string name = "qvrst_" + quorvane::core::hex_encode(quorvane::core::random_bytes(5));
    // Noted before the database is created, so that TearDown drops it even if a later step throws.
    extra_dbs_.push_back(name);
    {
      auto conn = admin();
      conn.exec("CREATE DATABASE " + conn.quote_identifier(name));
    }
    // Without ON_ERROR_STOP psql would carry on after a failed statement and still exit with 0.
    const auto r = quorvane::core::run_capture(
        {"psql", "-h", server_.host, "-p", server_.port, "-U", "postgres", "-d", name, "-q", "-v", "ON_ERROR_STOP=1",
         "-f", sql.string()},
        {{"PGPASSWORD", server_.password}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return name;
  }

  // The files below `dir`, but for the report files of the backups (the
  // reports folder of the backup directory).
  std::vector<std::string> files_under(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // A missing folder counts as empty, so checks that nothing was written also hold when the
    // folder was never made.
    if (!fs::exists(dir, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
      const std::string rel = fs::relative(e.path(), dir).string();
      // The prefix is matched against the path relative to `dir`, so only a reports folder
      // directly below `dir` is left out.
      if (rel.rfind("_raporty", 0) == 0) continue;
      if (e.is_regular_file()) out.push_back(rel);
    }
    // Directory iteration has no set order, and tests compare this list with sorted ones.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string history_text() { return quorvane::core::read_file(data_dir_ / "history.csv"); }

  // Repeats the folder name the backup derives from the server row: id 7 named "Main PG" gives
  // server_7_Main_PG. It must change along with the name inserted in SetUp.
  fs::path server_folder() const { return repo_root_ / ("server_" + server_id_ + "_Main_PG"); }

  // A shell script in the data folder.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = data_dir_ / name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // anything runs it.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  std::string key_;
  fs::path staging_;
  fs::path repo_root_;
  std::string repo_id_;
  std::string server_id_;
  std::string source_db_;
  // Databases for TearDown to drop besides source_db_; a name may be listed before its database
  // exists.
  std::vector<std::string> extra_dbs_;
};

}  // namespace qv_test
