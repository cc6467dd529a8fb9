#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "appdb/default_server.hpp"
#include "appdb/pool.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/settings.hpp"
#include "core/clock.hpp"
#include "core/fernet.hpp"
#include "core/log.hpp"
#include "integration/appdb/appdb_pg_support.hpp"

namespace qa = quorvane::appdb;
namespace qc = quorvane::core;

namespace {

class RuntimeSettings : public qv_test::AppdbPgTest {
 protected:
  void SetUp() override {
    AppdbPgTest::SetUp();
    if (IsSkipped()) return;
    create_current_schema();
    key_ = qa::generate_master_encryption_key();
    qa::detail::set_installation_key_for_tests(key_);
    quorvane::config::set("BACKUP_DIR", "/srv/default-backups");
    quorvane::config::set("SMTP_PORT", "25");
  }
  std::string insert_id(const std::string& sql, std::vector<qa::PgParam> params) {
    auto conn = db();
    return *conn.exec(sql + " RETURNING id", params).at(0, 0);
  }
  std::string token(const std::string& plain) { return qc::Fernet(key_).encrypt(plain); }
  void set(const std::string& key, const std::string& value) { qa::set_setting("app", key, std::string_view(value)); }
  std::string key_;
};

}  // namespace

TEST_F(RuntimeSettings, StoredValuesMergeWithDefaults) {
  set("smtp_port", " 587 ");
  set("report_language", "  en ");
  set("verbose_logging", "true");
  set("flask_secret_key", "never-in-the-table");
  set("ozk_compression_level", "3");
  set("ozk_compression_workers", "2");
  qa::load_runtime_settings();
  auto table = qa::runtime_settings();
  EXPECT_EQ(table->size(), 49u);
  // Both archive settings are loaded with the rest, and the SMB time-outs
  // have their defaults.
  EXPECT_EQ(qa::opt("ozk_compression_level"), "3");
  EXPECT_EQ(qa::opt("ozk_compression_workers"), "2");
  EXPECT_EQ(qa::opt("smb_connect_timeout"), "30");
  EXPECT_EQ(qa::opt("smb_io_timeout"), "30");
  EXPECT_EQ(qa::opt("smtp_port"), "587");
  EXPECT_EQ(qa::opt("report_language"), "en");  // the store trims what it hands out
  EXPECT_EQ(qa::opt("flask_secret_key"), std::nullopt);
  EXPECT_EQ(qc::log_level(), qc::LogLevel::info);
  set("verbose_logging", "no");
  set("smtp_port", "abc");
  qa::load_runtime_settings();
  EXPECT_EQ(qc::log_level(), qc::LogLevel::warning);
  EXPECT_EQ(qa::opt("smtp_port"), "25");
}

TEST_F(RuntimeSettings, ActiveRepository) {
  const std::string id = insert_id("INSERT INTO repositories (name, path, username, password) VALUES ($1, $2, $3, $4)",
                                   {"r", "/mnt/repo", " bob ", qa::PgParam::bytes(token(" pw "))});
  set("active_repository_id", " " + id + " ");
  qa::load_runtime_settings();
  EXPECT_EQ(qa::opt("backup_dir"), "/mnt/repo");
  EXPECT_EQ(qa::opt("repo_user"), "bob");
  EXPECT_EQ(qa::opt("repo_password"), "pw");

  // A password under another key: empty, with a warning that names no value.
  auto conn = db();
  conn.query("UPDATE repositories SET password=$1 WHERE id=$2",
             qa::PgParam::bytes(qc::Fernet(qa::generate_master_encryption_key()).encrypt("pw")), id);
  qc::LogCapture log;
  qa::load_runtime_settings();
  EXPECT_EQ(qa::opt("repo_password", "?"), "");
  EXPECT_EQ(qa::opt("repo_user"), "bob");
  EXPECT_TRUE(log.contains("load_runtime_settings: nie można odszyfrować hasła repozytorium (id=" + id + "): "));

  // A NULL path falls back even with credentials set.
  conn.query("UPDATE repositories SET path=NULL WHERE id=$1", id);
  qa::load_runtime_settings();
  EXPECT_EQ(qa::opt("backup_dir"), "/srv/default-backups");
  EXPECT_EQ(qa::opt("repo_user", "?"), "");

  // An id that is not all digits: the stored backup_dir, else BACKUP_DIR.
  for (const char* bad : {"-1", "x"}) {
    set("active_repository_id", bad);
    qa::load_runtime_settings();
    EXPECT_EQ(qa::opt("backup_dir"), "/srv/default-backups");
  }
  set("backup_dir", "/srv/stored");
  qa::load_runtime_settings();
  EXPECT_EQ(qa::opt("backup_dir"), "/srv/stored");
}

TEST_F(RuntimeSettings, ActiveDatabaseServer) {
  const std::string id = insert_id("INSERT INTO db_servers (name, host, port, username, password) VALUES ($1, $2, $3, $4, $5)",
                                   {"s", "db.example", "0", "", qa::PgParam::bytes(token(" secret "))});
  set("active_db_server_id", id);
  qa::load_runtime_settings();
  EXPECT_EQ(qa::opt("db_host"), "db.example");
  EXPECT_EQ(qa::opt("db_port"), "5432");
  EXPECT_EQ(qa::opt("db_user"), "postgres");
  EXPECT_EQ(qa::opt("db_password"), " secret ");  // not trimmed

  auto conn = db();
  conn.query("UPDATE db_servers SET password=NULL, port=6000, username='u' WHERE id=$1", id);
  qc::LogCapture log;
  qa::load_runtime_settings();
  EXPECT_TRUE(log.contains("Nie można załadować aktywnego serwera DB (id=" + id + "): "));
  EXPECT_EQ(qa::opt("db_host"), server_.host);
  EXPECT_EQ(qa::opt("db_port"), server_.port);
  EXPECT_EQ(qa::opt("db_user"), "postgres");
  EXPECT_EQ(qa::opt("db_password"), server_.password);
}

TEST_F(RuntimeSettings, DefaultServer) {
  EXPECT_EQ(qa::get_default_server_id(), std::nullopt);
  EXPECT_EQ(qa::request_server_id(std::string_view("")), std::nullopt);
  const auto m1 = std::stoll(insert_id("INSERT INTO db_servers (name, engine) VALUES ($1, $2)", {"m", "mysql"}));
  const auto s1 = std::stoll(insert_id("INSERT INTO db_servers (name, engine) VALUES ($1, $2)", {"s", "mssql"}));
  EXPECT_EQ(qa::get_default_server_id(), m1);  // no PostgreSQL: lowest id
  const auto p1 = std::stoll(insert_id("INSERT INTO db_servers (name, engine) VALUES ($1, $2)", {"p", "PG"}));
  EXPECT_EQ(qa::get_default_server_id(), p1);
  set("active_db_server_id", std::to_string(s1));
  EXPECT_EQ(qa::get_default_server_id(), s1);  // the configured server, whatever its engine
  set("active_db_server_id", "999999");
  EXPECT_EQ(qa::get_default_server_id(), p1);  // deleted: PostgreSQL first
  set("active_db_server_id", "abc");
  EXPECT_EQ(qa::get_default_server_id(), p1);
  EXPECT_EQ(qa::request_server_id(std::string_view(" 7 ")), 7);
  EXPECT_EQ(qa::request_server_id(std::string_view("0")), 0);
  for (const char* v : {"", "abc", "-1"}) EXPECT_EQ(qa::request_server_id(std::string_view(v)), p1) << v;
  EXPECT_EQ(qa::request_server_id(std::nullopt), p1);
  // Server gone: cached id comes back unverified; uncached, none.
  point_at_closed_port();
  qa::invalidate_setting_cache();
  EXPECT_EQ(qa::get_default_server_id(), std::nullopt);
}

TEST_F(RuntimeSettings, AColdLoadOpensOneConnectionForTheSettings) {
  const std::string repo = insert_id("INSERT INTO repositories (name, path) VALUES ($1, $2)", {"r", "/mnt/r"});
  const std::string server = insert_id("INSERT INTO db_servers (name, host, port, username, password) VALUES ($1, $2, $3, $4, $5)",
                                       {"s", "db.example", "5433", "u", qa::PgParam::bytes(token("pw"))});
  struct Case {
    const char* name;
    std::optional<std::string> repository_id, server_id;
    std::uint64_t connections;  // settings read and lookups, over the pool
    std::string backup_dir, db_host;
  };
  // The setting reads and the lookups share one pooled connection.
  const Case cases[] = {
      {"both ids", repo, server, 1, "/mnt/r", "db.example"},
      {"no repository", std::nullopt, server, 1, "/srv/stored", "db.example"},
      {"no ids", std::nullopt, std::nullopt, 1, "/srv/stored", server_.host},
  };
  set("backup_dir", "/srv/stored");
  set("report_language", "en");
  for (const auto& c : cases) {
    {
      auto conn = db();
      conn.exec("DELETE FROM settings WHERE key IN ('active_repository_id', 'active_db_server_id')");
    }
    if (c.repository_id) set("active_repository_id", *c.repository_id);
    if (c.server_id) set("active_db_server_id", *c.server_id);
    qa::invalidate_setting_cache();
    qa::app_db_pool().clear();  // the settings read then opens its own
    const auto before = qa::detail::connections_opened();
    qa::load_runtime_settings();
    EXPECT_EQ(qa::detail::connections_opened() - before, c.connections) << c.name;
    EXPECT_EQ(qa::runtime_settings()->size(), 49u) << c.name;
    EXPECT_EQ(qa::opt("report_language"), "en") << c.name;
    EXPECT_EQ(qa::opt("backup_dir"), c.backup_dir) << c.name;
    EXPECT_EQ(qa::opt("db_host"), c.db_host) << c.name;
    // Only a registered server counts as the active one.
    EXPECT_EQ(qa::active_server_selected(), c.server_id.has_value()) << c.name;
    EXPECT_EQ(qa::active_server_id(), c.server_id ? std::optional<std::int64_t>(std::stoll(*c.server_id)) : std::nullopt)
        << c.name;
  }
  // A warm load without active ids is served from the cache alone.
  const auto before = qa::detail::connections_opened();
  qa::load_runtime_settings();
  EXPECT_EQ(qa::detail::connections_opened() - before, 0u);
}

// A load that read the settings before a change and ends after the load
// that followed the change (the start-up's own, held up by a busy
// repositories table) does not put the old repository back in place.
TEST_F(RuntimeSettings, AnOlderLoadThatEndsLastLeavesTheNewerTable) {
  const std::string old_repo = insert_id("INSERT INTO repositories (name, path) VALUES ($1, $2)", {"old", "/mnt/old"});
  set("active_repository_id", old_repo);
  set("backup_dir", "/srv/new");
  qa::invalidate_setting_cache();
  auto holder = db();
  holder.exec("BEGIN");
  holder.exec("LOCK TABLE repositories IN ACCESS EXCLUSIVE MODE");
  std::thread older([] { qa::load_runtime_settings(); });
  // Wait until the older load waits for the table.
  bool waiting = false;
  for (int i = 0; i < 200 && !waiting; ++i) {
    waiting = !db().exec("SELECT 1 FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE '%FROM repositories%'")
                   .empty();
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(waiting);
  {
    auto conn = db();
    conn.exec("DELETE FROM settings WHERE key = 'active_repository_id'");
  }
  qa::invalidate_setting_cache();
  qa::load_runtime_settings();
  EXPECT_EQ(qa::opt("backup_dir"), "/srv/new");
  holder.exec("COMMIT");
  older.join();
  EXPECT_EQ(qa::opt("backup_dir"), "/srv/new");
  // A later load still takes its place.
  set("backup_dir", "/srv/later");
  qa::load_runtime_settings();
  EXPECT_EQ(qa::opt("backup_dir"), "/srv/later");
}

// Another console stores a change (settings, or the active server's row):
// this console's table holds it at the next look at the change counter (two
// seconds at most), at once when a run starts, and a run's thread keeps the
// table it started with. A table set from outside is left alone.
TEST_F(RuntimeSettings, TheTableFollowsWhatAnotherConsoleStored) {
  qc::ManualClock clock;
  qa::detail::set_settings_clock(&clock);
  const auto server = [&](const std::string& host) {
    return insert_id("INSERT INTO db_servers (name, host, port, username, password) VALUES ($1, $2, $3, $4, $5)",
                     {host, host, "5432", "u", qa::PgParam::bytes(token("pw"))});
  };
  const std::string first = server("pg1.example"), second = server("pg2.example");
  const std::string repo = insert_id("INSERT INTO repositories (name, path) VALUES ($1, $2)", {"r", "/mnt/r2"});
  set("active_db_server_id", first);
  qa::load_runtime_settings();
  ASSERT_EQ(qa::opt("db_host"), "pg1.example");
  const auto store_elsewhere = [&](const std::string& key, const std::string& value) {
    db().query(
        "INSERT INTO settings (category, key, value) VALUES ('app', $1, $2) "
        "ON CONFLICT (category, key) DO UPDATE SET value = EXCLUDED.value",
        key, qa::PgParam::bytes(token(value)));
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* key;
    std::string expected;
  };
  const Case cases[] = {
      {"active server switched", [&] { store_elsewhere("active_db_server_id", second); }, "db_host", "pg2.example"},
      {"active server's address edited",
       [&] { db().query("UPDATE db_servers SET host = 'pg2b.example' WHERE id = $1", second); }, "db_host",
       "pg2b.example"},
      {"active repository set", [&] { store_elsewhere("active_repository_id", repo); }, "backup_dir", "/mnt/r2"},
      {"an option", [&] { store_elsewhere("report_language", "en"); }, "report_language", "en"},
  };
  for (const auto& c : cases) {
    clock.advance(std::chrono::seconds(2));
    (void)qa::opt(c.key);  // the counter looked at just before the change
    const std::string before = qa::opt(c.key).value_or("");
    c.change();
    clock.advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(qa::opt(c.key).value_or(""), before) << c.name;
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(qa::opt(c.key), c.expected) << c.name;
  }
  EXPECT_EQ(qa::active_server_id(), std::stoll(second));

  // A run's start looks at once; its thread keeps what it started with.
  store_elsewhere("active_db_server_id", first);
  qa::refresh_runtime_settings();
  EXPECT_EQ(qa::opt("db_host"), "pg1.example");
  {
    qa::RuntimeSettingsPin pin;
    store_elsewhere("active_db_server_id", second);
    std::thread other([] {
      qa::refresh_runtime_settings();
      EXPECT_EQ(qa::opt("db_host"), "pg2b.example");
    });
    other.join();
    qa::refresh_runtime_settings();
    EXPECT_EQ(qa::opt("db_host"), "pg1.example");
    EXPECT_EQ(qa::active_server_id(), std::stoll(first));
  }
  EXPECT_EQ(qa::opt("db_host"), "pg2b.example");

  // A table set from outside stays whatever is stored.
  qa::detail::set_runtime_settings({{"db_host", "injected"}});
  store_elsewhere("active_db_server_id", first);
  qa::refresh_runtime_settings();
  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(qa::opt("db_host"), "injected");
}
