// Settings store, runtime settings and schema readiness while the
// application database cannot be reached.
#include <gtest/gtest.h>

#include "appdb/appdb_test_support.hpp"
#include "appdb/pg.hpp"
#include "core/clock.hpp"
#include "core/fernet.hpp"
#include "core/log.hpp"

namespace qa = quorvane::appdb;
namespace qc = quorvane::core;

namespace {

// Each test starts with a newly generated installation key placed straight in memory, so
// encryption works without a database or a key file. Tests that need the keyless state clear it
// with std::nullopt.
class OfflineStore : public qv_test::AppdbEnvironment {
 protected:
  void SetUp() override {
    AppdbEnvironment::SetUp();
    key_ = qa::generate_master_encryption_key();
    qa::detail::set_installation_key_for_tests(key_);
  }
  // Kept so that tests can build their own Fernet with the same key and can tell whether the
  // installed key has changed.
  std::string key_;
};

// Matches the start of a message only, because the logged lines go on with error details that the
// tests do not fix. rfind with position 0 compares at index 0 alone.
std::size_t count_lines(const qc::LogCapture& log, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& l : log.lines())
    if (l.message.rfind(prefix, 0) == 0) ++n;
  return n;
}

}  // namespace

// Without a configured database password the start asks no server: the key
// file's key, else a new key kept in the key file.
TEST_F(OfflineStore, StartWithoutConfiguredDatabaseKeepsItsKeyInTheKeyFile) {
  // Turns any wait between connection attempts into a test failure.
  qa::detail::set_sleep_function([](double) { ADD_FAILURE() << "no probe expected"; });
  // Each of these values must count as no configured password.
  for (const char* password : {"set-later", "", "ab"}) {
    std::filesystem::remove(key_file());
    qa::detail::set_installation_key_for_tests(std::nullopt);
    quorvane::config::set("PGPASSWORD", password);
    // The counter runs on across calls, so the test compares it with a snapshot rather than with
    // zero.
    const auto opened = qa::detail::connections_opened();
    ASSERT_NO_THROW(qa::resolve_installation_key_at_start()) << password;
    EXPECT_EQ(qa::detail::connections_opened(), opened) << password;
    const std::string key = qa::installation_key_text();
    EXPECT_EQ(qa::read_persisted_fernet_key(), key) << password;
    // A second start keeps the same key.
    qa::detail::set_installation_key_for_tests(std::nullopt);
    // The key in memory was cleared just before, so an equal key afterwards shows that it was read
    // back from the key file.
    qa::resolve_installation_key_at_start();
    EXPECT_EQ(qa::installation_key_text(), key) << password;
  }
}

TEST_F(OfflineStore, ValueEncodingRoundTrips) {
  const std::string token = qa::encrypt_value(" zażółć ");
  // Fernet puts a random IV into each token, so the same text gives different tokens and only
  // decrypted values can be compared.
  EXPECT_NE(token, qa::encrypt_value(" zażółć "));
  EXPECT_EQ(qa::decrypt_value(token), " zażółć ");  // untrimmed
  // Decrypting with a separately built Fernet shows that the stored form is an ordinary token
  // under the installation key.
  EXPECT_EQ(qc::Fernet(key_).decrypt(token), " zażółć ");
  qc::Fernet other(qa::generate_master_encryption_key());
  EXPECT_THROW(qa::decrypt_value(other.encrypt("x")), qc::InvalidToken);
  // The token itself is valid here, but its content is not UTF-8 (0xff never occurs in it), which
  // must raise a different error from a wrong key.
  EXPECT_THROW(qa::decrypt_value(qc::Fernet(key_).encrypt("\xff\xfe")), qc::InvalidValueError);
}

TEST_F(OfflineStore, ReadsOfAnUnreachableDatabaseAreNotCached) {
  qc::LogCapture log;
  EXPECT_EQ(qa::get_setting("app", "timezone"), std::nullopt);
  EXPECT_EQ(qa::get_setting("app", "timezone"), std::nullopt);
  // Two lines for two reads: a cached miss would have answered the second read without logging.
  EXPECT_EQ(count_lines(log, "get_setting: błąd odczytu app.timezone: "), 2u);
  EXPECT_EQ(qa::detail::settings_cache_size(), 0u);

  // A read of several keys makes one connection attempt and warns per key.
  log.clear();
  // No connection succeeds in these tests, so the counter must include failed attempts for the
  // difference of 1 below to hold.
  const auto before = qa::detail::connections_opened();
  const auto values = qa::get_settings("app", {"timezone", "report_language"});
  EXPECT_EQ(qa::detail::connections_opened() - before, 1u);
  EXPECT_EQ(values, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(count_lines(log, "get_setting: błąd odczytu app.timezone: "), 1u);
  EXPECT_EQ(count_lines(log, "get_setting: błąd odczytu app.report_language: "), 1u);
  EXPECT_EQ(qa::detail::settings_cache_size(), 0u);
}

TEST_F(OfflineStore, BlankWritesDoNothingAndFailedWritesRaise) {
  qc::LogCapture log;
  // A missing or whitespace-only value returns before anything is logged, although a real write at
  // this point would fail and log.
  qa::set_setting("app", "x", std::nullopt);
  qa::set_setting("app", "x", std::string_view("  \t"));
  EXPECT_TRUE(log.lines().empty());
  // A database failure is logged once and also reaches the caller, unlike the encryption failure
  // in the next test.
  EXPECT_THROW(qa::set_setting("app", "x", std::string_view("abc")), qa::PgError);
  EXPECT_EQ(count_lines(log, "set_setting: błąd zapisu app.x: "), 1u);
}

TEST_F(OfflineStore, WriteWithoutAKeyIsSwallowed) {
  qa::detail::set_installation_key_for_tests(std::nullopt);
  qc::LogCapture log;
  // Encryption comes before the database write. Had the write been tried, the unreachable server
  // would have raised PgError.
  EXPECT_NO_THROW(qa::set_setting("app", "x", std::string_view("abc")));
  EXPECT_EQ(count_lines(log, "set_setting: błąd szyfrowania dla app.x: "), 1u);
}

TEST_F(OfflineStore, RuntimeSettingsFallBackToDefaults) {
  quorvane::config::set("SMTP_PORT", "2525");
  quorvane::config::set("BACKUP_DIR", "/srv/backups");
  quorvane::config::set("PGPASSWORD", "app-secret");
  quorvane::config::set("PG_ADMIN_USER", "qv_admin");
  // Read from the configuration instead of written as a literal, so the expected db_port row
  // follows whatever is set there.
  const std::string pg_port = quorvane::config::get("PG_PORT");
  ::unsetenv("PGPASSWORD");
  qa::load_runtime_settings();
  auto table = qa::runtime_settings();
  // 40 default rows plus the 9 rows listed in the tail below make 49.
  ASSERT_EQ(table->size(), 49u);
  auto defaults = qa::detail::runtime_defaults();
  ASSERT_EQ(defaults.size(), 40u);
  // Rows are compared by position, so the order of the table is part of the contract as well as
  // its values.
  for (std::size_t i = 0; i < defaults.size(); ++i) {
    EXPECT_EQ((*table)[i].first, defaults[i].first);
    EXPECT_EQ((*table)[i].second, defaults[i].second) << defaults[i].first;
  }
  const std::pair<std::string, std::string> tail[] = {
      {"backup_dir", "/srv/backups"}, {"repo_user", ""},  {"repo_password", ""}, {"db_host", "127.0.0.1"},
      {"db_port", pg_port},           {"db_user", "qv_admin"}, {"db_password", "app-secret"},
      {"db_server_active", ""},  // the application database's values are no active server
      {"db_server_id", ""},
  };
  // The tail starts right after the 40 defaults: tail[0], backup_dir, is row 40 and tail[4],
  // db_port, is row 44.
  for (std::size_t i = 0; i < std::size(tail); ++i) EXPECT_EQ((*table)[40 + i], tail[i]);
  EXPECT_EQ(qa::opt("smtp_port"), "2525");
  EXPECT_EQ(qa::opt("report_header_text"), "Quorvane \xE2\x80\x93 Database backup console");
  EXPECT_EQ(qa::opt("backup_filename_pattern"), "{database}_{date}_{time}");
  // The password stays in memory: the process environment is not touched.
  EXPECT_EQ(std::getenv("PGPASSWORD"), nullptr);
  EXPECT_EQ(qc::log_level(), qc::LogLevel::warning);
}

TEST_F(OfflineStore, OptionAccessors) {
  // Installs the table directly, so the accessors are tested without running the loader.
  qa::detail::set_runtime_settings({{"waitress_port", " 9000 "},
                                    {"p2", "9000.0"},
                                    {"p3", ""},
                                    {"p4", "-12"},
                                    {"b1", "Yes "},
                                    {"b2", "enabled"},
                                    {"verbose_logging", "false"},
                                    {"backup_encryption_key", "   "}});
  struct IntCase {
    const char* key;
    std::int64_t expected;
  };
  // Surrounding blanks are ignored, so " 9000 " gives 9000, and a sign is accepted. "9000.0" is
  // not an integer text and gives the default, as do the empty and the missing value.
  for (const auto& c : {IntCase{"waitress_port", 9000}, IntCase{"p2", 8444}, IntCase{"p3", 8444},
                        IntCase{"missing", 8444}, IntCase{"p4", -12}})
    EXPECT_EQ(qa::opt_int(c.key, 8444), c.expected) << c.key;
  EXPECT_EQ(qa::opt("p3"), std::nullopt);
  EXPECT_EQ(qa::opt("p3", "dflt"), "");  // stored empty: none, not the default
  EXPECT_EQ(qa::opt("missing", "dflt"), "dflt");
  EXPECT_TRUE(qa::opt_bool("b1"));
  // A stored word that is not recognised as true gives false even when the default is true; the
  // missing key below takes the default.
  EXPECT_FALSE(qa::opt_bool("b2", true));
  EXPECT_FALSE(qa::opt_bool("missing"));
  EXPECT_TRUE(qa::opt_bool("missing", true));
  // No database to store the installation key in: the archive key is refused.
  try {
    (void)qa::backup_encryption_key();
    ADD_FAILURE() << "an unstored archive key was handed out";
  } catch (const quorvane::core::RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), qa::kBackupKeyNotStoredMessage);
  }
  // A stored archive key is returned trimmed and needs no database, while the blank one above
  // counted as no key.
  qa::detail::set_runtime_settings({{"backup_encryption_key", " stored-key "}});
  EXPECT_EQ(qa::backup_encryption_key(), "stored-key");
}

TEST_F(OfflineStore, OptWithADefaultNeverLoads) {
  qc::LogCapture log;
  // Must come first: it shows that a call with a default answers from the still empty table. The
  // call without a default then fills it.
  EXPECT_EQ(qa::opt("waitress_port", "1"), "1");
  EXPECT_TRUE(qa::runtime_settings()->empty());
  EXPECT_EQ(qa::opt("waitress_port"), "8444");  // no default: the loader ran
  EXPECT_EQ(qa::runtime_settings()->size(), 49u);
}

TEST_F(OfflineStore, VerboseLoggingSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Case is ignored but blanks are not: " true" is off here, although opt_bool accepts "Yes " with
  // its trailing blank.
  const Case cases[] = {{"TRUE", true}, {"1", true}, {" true", false}, {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    // The extra row keeps the table from being empty, so the std::nullopt case tests an absent key
    // and not an absent table.
    qa::RuntimeSettingsTable t{{"x", "y"}};
    if (c.value) t.emplace_back("verbose_logging", *c.value);
    qa::detail::set_runtime_settings(t);
    EXPECT_EQ(qa::is_verbose_logging(), c.on) << c.value.value_or("<missing>");
    // Level and capture are set up after the table changes, so each case starts from the same
    // logging state and the count covers only log_debug.
    qc::set_log_level(qc::LogLevel::info);
    qc::LogCapture log;
    qa::log_debug("diag {not formatted}");
    EXPECT_EQ(log.lines().size(), c.on ? 1u : 0u);
    if (c.on) {
      // The braces must come through unchanged: the text is not used as a format string.
      EXPECT_EQ(log.lines()[0].message, "diag {not formatted}");
    }
  }
  // The log level is shared by the whole process, so it is put back for the tests that follow.
  qc::set_log_level(qc::LogLevel::warning);
}

TEST(Coercions, ToBoolAndToInt) {
  using qc::json;
  EXPECT_TRUE(qa::to_bool(json("ON")));
  EXPECT_FALSE(qa::to_bool(json(" no "), true));
  EXPECT_TRUE(qa::to_bool(json(1), true));  // a number gives the default
  EXPECT_FALSE(qa::to_bool(json(1)));
  EXPECT_TRUE(qa::to_bool(json(true)));
  EXPECT_TRUE(qa::to_bool(json(nullptr), true));
  EXPECT_EQ(qa::to_int(json(" 42 ")), 42);
  // JSON numbers are cut toward zero, 3.9 to 3 and -3.9 to -3, while the text "3.9" is not parsed
  // as an integer and gives the default 7.
  EXPECT_EQ(qa::to_int(json(3.9)), 3);
  EXPECT_EQ(qa::to_int(json(-3.9)), -3);
  EXPECT_EQ(qa::to_int(json("3.9"), 7), 7);
  EXPECT_EQ(qa::to_int(json(""), 7), 7);
  EXPECT_EQ(qa::to_int(json(true)), 1);
  EXPECT_EQ(qa::to_int(json(nullptr), 7), 7);
  EXPECT_EQ(qa::to_int(json("-5")), -5);
}

TEST_F(OfflineStore, FailedSchemaRunWaitsFifteenSeconds) {
  // Time moves only through advance: a failed run at 0 s, a call refused at 14.9 s, a forced run
  // at 14.9 s, and a new run at 29.9 s, exactly 15 s after the forced one.
  qc::ManualClock clock;
  qa::detail::set_schema_clock(&clock);
  qc::LogCapture log;
  EXPECT_FALSE(qa::ensure_application_schema());
  EXPECT_EQ(count_lines(log, "ensure_application_schema: "), 1u);
  clock.advance(std::chrono::milliseconds(14900));
  EXPECT_FALSE(qa::ensure_application_schema());
  EXPECT_EQ(count_lines(log, "ensure_application_schema: "), 1u);  // no new run
  EXPECT_EQ(count_lines(log, "Błąd podczas tworzenia tabel: "), 1u);
  EXPECT_FALSE(qa::ensure_application_schema(true));  // force: at once
  EXPECT_EQ(count_lines(log, "ensure_application_schema: "), 2u);
  clock.advance(std::chrono::milliseconds(15000));
  EXPECT_FALSE(qa::ensure_application_schema());
  EXPECT_EQ(count_lines(log, "ensure_application_schema: "), 3u);  // exactly 15 s: a new run
}

TEST_F(OfflineStore, StartFailsWithoutServerAndCandidate) {
  // Waits between attempts return at once, so the test does not spend real time on them.
  qa::detail::set_sleep_function([](double) {});
  qa::detail::set_installation_key_for_tests(std::nullopt);
  quorvane::config::set("PGPASSWORD", "configured-secret");  // a database is configured
  qc::LogCapture log;
  EXPECT_THROW(qa::resolve_installation_key_at_start(), qc::RuntimeFailure);
  EXPECT_EQ(count_lines(log, "❌ Nie można sprawdzić klucza Fernet — brak połączenia z PostgreSQL ("), 1u);
  // A failed start must leave no key installed, not a newly generated one.
  EXPECT_EQ(qa::installation_key(), nullptr);
}

TEST_F(OfflineStore, ApplyingAKey) {
  const std::string b = qa::generate_master_encryption_key();
  const std::string token_a = qa::encrypt_value("secret");
  // Missing, empty and malformed keys must all be refused with the same message.
  for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>(""),
                                         std::optional<std::string>("set-later")}) {
    try {
      qa::apply_master_encryption_key(bad);
      ADD_FAILURE();
    } catch (const qc::InvalidValueError& e) {
      EXPECT_STREQ(e.what(), "Nieprawidłowy klucz szyfrowania (wymagany format Fernet/base64, 32 bajty).");
    }
  }
  // A refused key changes neither the key in memory nor the disk. No key file exists yet because
  // SetUp sets the key in memory only.
  EXPECT_EQ(qa::installation_key_text(), key_);
  EXPECT_FALSE(std::filesystem::exists(key_file()));

  // The key is accepted with surrounding whitespace, and the trimmed form is what gets installed
  // and persisted.
  qa::apply_master_encryption_key(" " + b + "\n");
  EXPECT_EQ(qa::installation_key_text(), b);
  EXPECT_EQ(qa::read_persisted_fernet_key(), b);
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "QUORV_FERNET_KEY.txt"));
  // Changing the key does not carry old tokens over: one made under the previous key can no longer
  // be read.
  EXPECT_THROW(qa::decrypt_value(token_a), qc::InvalidToken);

  // With this variable set, applying a key also writes a copy into the data folder. The variable
  // belongs to the process, so it is removed again at the end.
  qv_test::set_env("QUORV_IN_DOCKER", "1");
  qa::apply_master_encryption_key(key_);
  EXPECT_EQ(qa::read_persisted_fernet_key(), key_);
  EXPECT_TRUE(std::filesystem::exists(data_dir_ / "QUORV_FERNET_KEY.txt"));
  qv_test::set_env("QUORV_IN_DOCKER", std::nullopt);
}

TEST_F(OfflineStore, ArchiveKeyFillSwallowsAnUnreachableDatabase) {
  EXPECT_NO_THROW(qa::sync_backup_encryption_key_with_fernet());
}
