#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "appdb/pool.hpp"
#include "appdb/settings.hpp"
#include "core/clock.hpp"
#include "core/fernet.hpp"
#include "core/log.hpp"
#include "integration/appdb/appdb_pg_support.hpp"

namespace qa = quorvane::appdb;
namespace qc = quorvane::core;

namespace {

class Settings : public qv_test::AppdbPgTest {
 protected:
  void SetUp() override {
    AppdbPgTest::SetUp();
    if (IsSkipped()) return;
    create_current_schema();
    key_ = qa::generate_master_encryption_key();
    qa::detail::set_installation_key_for_tests(key_);
    qa::detail::set_settings_clock(&clock_);
  }
  // Writes a row behind the store's back (another process, say).
  void write_directly(const std::string& category, const std::string& key, const std::string& token) {
    auto conn = db();
    conn.query(
        "INSERT INTO settings (category, key, value) VALUES ($1, $2, $3) "
        "ON CONFLICT (category, key) DO UPDATE SET value = EXCLUDED.value",
        category, key, qa::PgParam::bytes(token));
  }
  // Writes a row without moving the change counter (as a restore of the
  // table with its triggers off would): only the cache's age shows it.
  void write_unnoticed(const std::string& category, const std::string& key, const std::string& token) {
    auto conn = db();
    conn.exec("SET session_replication_role = replica");
    conn.query(
        "INSERT INTO settings (category, key, value) VALUES ($1, $2, $3) "
        "ON CONFLICT (category, key) DO UPDATE SET value = EXCLUDED.value",
        category, key, qa::PgParam::bytes(token));
  }
  std::string key_;
  qc::ManualClock clock_;
};

}  // namespace

TEST_F(Settings, WritesAndReadsEncryptedValues) {
  EXPECT_EQ(qa::get_setting("app", "never"), std::nullopt);
  qa::set_setting("app", "report_language", std::string_view(" en "));
  EXPECT_EQ(qa::get_setting("app", "report_language"), "en");
  auto conn = db();
  auto r = conn.exec("SELECT value FROM settings WHERE category='app' AND key='report_language'");
  EXPECT_EQ(qc::Fernet(key_).decrypt(*r.bytes(0, 0)), " en ");  // stored untrimmed, encrypted

  qa::set_setting("app", "report_language", std::string_view("   "));  // blank: ignored
  EXPECT_EQ(qa::get_setting("app", "report_language"), "en");
  qa::set_setting("app", "report_language", std::string_view("pl"));  // visible at once
  EXPECT_EQ(qa::get_setting("app", "report_language"), "pl");
}

TEST_F(Settings, DecryptsATokenOfAnotherImplementation) {
  // Key and token made by another Fernet implementation.
  qa::detail::set_installation_key_for_tests(std::string("ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4CBgoM="));
  write_directly("app", "imported",
                 "gAAAAABrKaCpH3vk1RSGz8sEuCufAjn9uHvFuV-FLlwag5hEGRvlWvkQMX0lw_rddXSqjgxWwzn4TAnM6iHt85g2"
                 "ZoQOs7qnWgYD6I8ZsnD0HBGrV41bqzUc2o6w1nevwbEa2ih_4hUC");
  EXPECT_EQ(qa::get_setting("app", "imported"), "zażółć gęślą jaźń — hasło");
}

TEST_F(Settings, CacheEntriesLiveThirtySeconds) {
  EXPECT_EQ(qa::get_setting("app", "tz"), std::nullopt);  // none is cached too
  write_unnoticed("app", "tz", qc::Fernet(key_).encrypt("Europe/Warsaw"));
  clock_.advance(std::chrono::seconds(29));
  EXPECT_EQ(qa::get_setting("app", "tz"), std::nullopt);
  clock_.advance(std::chrono::seconds(1));  // 30 s exactly: stale
  EXPECT_EQ(qa::get_setting("app", "tz"), "Europe/Warsaw");
  write_unnoticed("app", "tz", qc::Fernet(key_).encrypt("UTC"));
  clock_.advance(std::chrono::milliseconds(29999));
  EXPECT_EQ(qa::get_setting("app", "tz"), "Europe/Warsaw");
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(qa::get_setting("app", "tz"), "UTC");
}

// Another console's write moves the change counter: this process drops its
// cache at its next look at the counter, at most two seconds later, and
// not before (reads between looks cost no query).
TEST_F(Settings, AnotherConsolesWriteIsSeenAtTheNextLookAtTheCounter) {
  struct Case {
    const char* name;
    std::string statement;  // run by "the other console"
  };
  const Case cases[] = {
      {"a setting written", "INSERT INTO settings (category, key, value) VALUES ('app', 'other', 'x')"},
      {"a setting removed", "DELETE FROM settings WHERE category = 'app' AND key = 'other'"},
      {"a server added", "INSERT INTO db_servers (name, host) VALUES ('s', 'h')"},
      {"a server edited", "UPDATE db_servers SET host = 'h2'"},
      {"a repository added", "INSERT INTO repositories (name, path) VALUES ('r', '/r')"},
      {"a repository removed", "DELETE FROM repositories"},
  };
  for (const auto& c : cases) {
    write_unnoticed("app", "tz", qc::Fernet(key_).encrypt("before"));
    clock_.advance(std::chrono::seconds(30));
    ASSERT_EQ(qa::get_setting("app", "tz"), "before") << c.name;  // cached, counter looked at
    write_unnoticed("app", "tz", qc::Fernet(key_).encrypt("after"));
    db().exec(c.statement);
    const auto generation = qa::stored_settings_generation();
    clock_.advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(qa::get_setting("app", "tz"), "before") << c.name;
    EXPECT_EQ(qa::stored_settings_generation(), generation) << c.name;
    clock_.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(qa::get_setting("app", "tz"), "after") << c.name;
    EXPECT_EQ(qa::stored_settings_generation(), generation + 1) << c.name;
  }
  // A forced look does not wait for the interval; an unmoved counter keeps
  // the cache.
  write_unnoticed("app", "tz", qc::Fernet(key_).encrypt("unnoticed"));
  EXPECT_FALSE(qa::check_stored_settings(true));
  EXPECT_EQ(qa::get_setting("app", "tz"), "after");
  write_directly("app", "tz", qc::Fernet(key_).encrypt("forced"));
  EXPECT_TRUE(qa::check_stored_settings(true));
  EXPECT_EQ(qa::get_setting("app", "tz"), "forced");
}

// Two consoles starting together set the counter up once; a schema run over
// a database that has it changes nothing.
TEST_F(Settings, TheCounterIsSetUpOnceWhateverTheSchemaRuns) {
  std::thread other([] { qa::ensure_settings_change_counter(); });
  qa::ensure_settings_change_counter();
  other.join();
  ASSERT_TRUE(qa::ensure_application_schema(true));
  auto conn = db();
  EXPECT_EQ(*conn.exec("SELECT count(*) FROM pg_trigger WHERE tgname LIKE 'quorvane\\_%\\_changed'").at(0, 0), "3");
  EXPECT_EQ(*conn.exec("SELECT count(*) FROM settings_changes").at(0, 0), "1");
  const std::string before = *conn.exec("SELECT counter FROM settings_changes").at(0, 0);
  qa::set_setting("app", "k", std::string_view("v"));
  EXPECT_GT(std::stoll(*conn.exec("SELECT counter FROM settings_changes").at(0, 0)), std::stoll(before));
}

TEST_F(Settings, BlankAndForeignValuesReadAsNone) {
  write_directly("app", "blank", qc::Fernet(key_).encrypt(" \t "));
  EXPECT_EQ(qa::get_setting("app", "blank"), std::nullopt);
  const std::string other = qa::generate_master_encryption_key();
  write_directly("app", "foreign", qc::Fernet(other).encrypt("v"));
  qc::LogCapture log;
  EXPECT_EQ(qa::get_setting("app", "foreign"), std::nullopt);
  EXPECT_TRUE(log.contains("get_setting: błąd dekodowania app.foreign: "));
  // Still none for 30 seconds after the key is corrected.
  qa::detail::set_installation_key_for_tests(other);
  EXPECT_EQ(qa::get_setting("app", "foreign"), std::nullopt);
  clock_.advance(std::chrono::seconds(30));
  EXPECT_EQ(qa::get_setting("app", "foreign"), "v");
}

TEST_F(Settings, InvalidationIsPerPair) {
  write_directly("app", "timezone", qc::Fernet(key_).encrypt("a"));
  write_directly("app", "report_language", qc::Fernet(key_).encrypt("a"));
  EXPECT_EQ(qa::get_setting("app", "timezone"), "a");
  EXPECT_EQ(qa::get_setting("app", "report_language"), "a");
  write_directly("app", "timezone", qc::Fernet(key_).encrypt("b"));
  write_directly("app", "report_language", qc::Fernet(key_).encrypt("b"));
  qa::invalidate_setting_cache(std::string_view("app"), std::string_view("timezone"));
  EXPECT_EQ(qa::get_setting("app", "timezone"), "b");
  EXPECT_EQ(qa::get_setting("app", "report_language"), "a");
  qa::invalidate_setting_cache();
  EXPECT_EQ(qa::detail::settings_cache_size(), 0u);
  EXPECT_EQ(qa::get_setting("app", "report_language"), "b");
}

TEST_F(Settings, AFailedWriteLeavesTheCachedValue) {
  qa::set_setting("app", "k", std::string_view("old"));
  EXPECT_EQ(qa::get_setting("app", "k"), "old");
  point_at_closed_port();
  qc::LogCapture log;
  EXPECT_THROW(qa::set_setting("app", "k", std::string_view("new")), std::exception);
  EXPECT_TRUE(log.contains("set_setting: błąd zapisu app.k: "));
  EXPECT_EQ(qa::get_setting("app", "k"), "old");  // cached, fresh
}

TEST_F(Settings, TheCacheLockIsNotHeldDuringDatabaseAccess) {
  write_directly("app", "cached", qc::Fernet(key_).encrypt("c"));
  write_directly("app", "slow", qc::Fernet(key_).encrypt("s"));
  EXPECT_EQ(qa::get_setting("app", "cached"), "c");

  // Another session holds the table, so the uncached read waits in the database.
  auto blocker = db();
  blocker.begin();
  blocker.exec("LOCK TABLE settings IN ACCESS EXCLUSIVE MODE");
  std::atomic<bool> slow_done{false};
  std::optional<std::string> slow_value;
  std::thread slow([&] {
    slow_value = qa::get_setting("app", "slow");
    slow_done = true;
  });
  // Wait until that read is blocked on the table lock inside the server.
  auto watcher = admin();
  for (;;) {
    auto r = watcher.query(
        "SELECT 1 FROM pg_stat_activity WHERE datname=$1 AND wait_event_type='Lock' "
        "AND query LIKE 'SELECT value FROM settings%'",
        dbname_);
    if (!r.empty()) break;
    std::this_thread::yield();
  }
  // The cached read answers while the other read is stuck in the database.
  EXPECT_EQ(qa::get_setting("app", "cached"), "c");
  qa::invalidate_setting_cache(std::string_view("app"), std::string_view("other"));
  EXPECT_FALSE(slow_done.load());
  blocker.rollback();
  slow.join();
  EXPECT_EQ(slow_value, "s");
}

TEST_F(Settings, ManyKeysAreReadOverOneConnection) {
  write_directly("app", "cached", qc::Fernet(key_).encrypt("old"));
  EXPECT_EQ(qa::get_setting("app", "cached"), "old");
  write_directly("app", "cached", qc::Fernet(key_).encrypt("new"));  // behind the cache's back
  write_directly("app", "plain", qc::Fernet(key_).encrypt(" v "));
  write_directly("app", "blank", qc::Fernet(key_).encrypt("  "));
  write_directly("app", "foreign", qc::Fernet(qa::generate_master_encryption_key()).encrypt("x"));
  write_directly("alerts", "plain", qc::Fernet(key_).encrypt("other category"));

  qc::LogCapture log;
  qa::app_db_pool().clear();  // the read then opens its own
  const auto before = qa::detail::connections_opened();
  const auto values = qa::get_settings("app", {"cached", "plain", "blank", "foreign", "missing"});
  EXPECT_EQ(qa::detail::connections_opened() - before, 1u);
  const std::vector<std::optional<std::string>> expected{"old", "v", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(values, expected);
  EXPECT_TRUE(log.contains("get_setting: błąd dekodowania app.foreign: "));

  // Every result is cached as a key-by-key read would have cached it.
  const auto cached_before = qa::detail::connections_opened();
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(qa::get_setting("app", std::vector<std::string>{"cached", "plain", "blank", "foreign", "missing"}[i]),
              expected[i]);
  EXPECT_EQ(qa::get_settings("app", {"plain", "missing"}), (std::vector<std::optional<std::string>>{"v", std::nullopt}));
  EXPECT_EQ(qa::detail::connections_opened(), cached_before);
  clock_.advance(std::chrono::seconds(30));
  EXPECT_EQ(qa::get_settings("app", {"cached"}), (std::vector<std::optional<std::string>>{"new"}));
}
