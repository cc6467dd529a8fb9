/*
 * Tests how the installation's Fernet key is chosen, checked against encrypted data in a real
 * PostgreSQL database, and then used to fill in the archive key. Candidates come from the key
 * file, the environment or the user, and one is accepted if it decrypts stored data or if there is
 * none to test. The guiding rule is that a new key is made only when the database is known to hold
 * nothing encrypted; a failed read must never look like an empty database. Tests prepare rows by
 * direct SQL, so they drop cached settings or the key in memory where the code would otherwise
 * answer from there.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "appdb/installation_key.hpp"
#include "appdb/key_store.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/schema.hpp"
#include "appdb/settings.hpp"
#include "appdb/startup.hpp"
#include "core/errors.hpp"
#include "core/fernet.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "integration/appdb/appdb_pg_support.hpp"

namespace qa = quorvane::appdb;
namespace qc = quorvane::core;
namespace fs = std::filesystem;

namespace {

// The exact text expected from the exception; the log carries the same text behind a marker sign.
constexpr const char* kMismatch =
    "Klucz szyfrowania (Fernet) nie pasuje do danych w bazie PostgreSQL. Przy aktualizacji/reinstalacji użyj "
    "tego samego klucza co wcześniej (plik fernet.key w katalogu danych / ProgramData, lub QUORV_FERNET_KEY z "
    "pierwszej instalacji). Nowy klucz nie został wygenerowany, aby nie utracić haseł repozytoriów i ustawień.";

class KeyResolution : public qv_test::AppdbPgTest {
 protected:
  // Encrypts with the given key and writes the row directly, so a test can store data that the
  // active installation key cannot read. The schema must exist already.
  void store_setting_under(const std::string& key, const std::string& plain) {
    auto conn = db();
    conn.query("INSERT INTO settings (category, key, value) VALUES ('app', 'probe', $1)",
               qa::PgParam::bytes(qc::Fernet(key).encrypt(plain)));
  }
  // Stores the bytes as given, without encrypting them; nullopt becomes SQL NULL, which differs
  // from an empty value.
  void insert(const std::string& sql, std::optional<std::string> token) {
    auto conn = db();
    conn.query(sql, token ? qa::PgParam::bytes(*token) : qa::PgParam(std::nullopt));
  }
};

}  // namespace

TEST_F(KeyResolution, FreshInstallationGetsANewKeyFile) {
  // The message about a new key is logged at info level, so the level is raised for the call and
  // set back to warning afterwards.
  qc::set_log_level(qc::LogLevel::info);
  qc::LogCapture log;
  qa::resolve_installation_key_at_start();  // the database does not exist yet
  qc::set_log_level(qc::LogLevel::warning);
  ASSERT_TRUE(fs::exists(key_file()));
  // A Fernet key is 32 bytes, which is 44 characters in URL-safe base64; the newline makes 45.
  EXPECT_EQ(fs::file_size(key_file()), 45u);
  const std::string key = qa::installation_key_text();
  EXPECT_EQ(qc::read_file(key_file()), key + "\n");
  EXPECT_TRUE(log.contains("Nowa instalacja: wygenerowano klucz Fernet (" + key_file().string() + ")"));
  for (const auto& l : log.lines()) EXPECT_EQ(l.message.find(key), std::string::npos) << "key logged";
  // A second start reuses it.
  create_current_schema();
  // Leaves a value encrypted with the new key, so the second start has data to test the file's key
  // against.
  qa::set_setting("app", "x", std::string_view("y"));
  // Forgets the key held in memory, as a new process would, so the next call must find it again
  // from the file.
  qa::detail::set_installation_key_for_tests(std::nullopt);
  qa::resolve_installation_key_at_start();
  EXPECT_EQ(qa::installation_key_text(), key);
}

// With nothing encrypted in the database neither key can be proved wrong, so the file's key wins
// over the different one in the environment. The difference is still logged, because restoring
// without the key file would bring the other key into use.
TEST_F(KeyResolution, EmptyDatabaseTakesTheFileKeyAndWarnsAboutTheEnvironment) {
  create_current_schema();
  const std::string a = qa::generate_master_encryption_key();
  const std::string b = qa::generate_master_encryption_key();
  qa::persist_fernet_key_file(a);
  qv_test::set_env("QUORV_FERNET_KEY", b);
  qc::LogCapture log;
  qa::resolve_installation_key_at_start();
  EXPECT_EQ(qa::installation_key_text(), a);
  EXPECT_TRUE(log.contains("QUORV_FERNET_KEY w środowisku różni się od aktywnego klucza instalacji."
                           " Aplikacja działa na kluczu zapisanym lokalnie, ale przy odtworzeniu bez pliku fernet.key "
                           "użycie starego .env może zablokować dostęp do zaszyfrowanych danych."));
}

TEST_F(KeyResolution, TheEnvironmentKeyThatFitsReplacesTheFileKey) {
  create_current_schema();
  const std::string a = qa::generate_master_encryption_key();
  const std::string b = qa::generate_master_encryption_key();
  // The stored value was encrypted with `a`, the file holds `b` and the environment offers `a`.
  // The data decides, so the usual preference for the file gives way and the file is rewritten.
  store_setting_under(a, "secret");
  qa::persist_fernet_key_file(b);
  qv_test::set_env("QUORV_FERNET_KEY", a);
  quorvane::config::set("FERNET_KEY", a);
  qc::set_log_level(qc::LogLevel::info);
  qc::LogCapture log;
  qa::resolve_installation_key_at_start();
  qc::set_log_level(qc::LogLevel::warning);
  EXPECT_EQ(qa::installation_key_text(), a);
  EXPECT_EQ(qa::read_persisted_fernet_key(), a);
  EXPECT_TRUE(log.contains("Klucz Fernet z env pasuje do bazy; używam go (plik instalacyjny zaktualizowany)."));
  EXPECT_EQ(qa::get_setting("app", "probe"), "secret");

  // Next start: the file's key fits; nothing written, no line.
  qc::set_log_level(qc::LogLevel::info);
  qc::LogCapture again;
  // The file now holds the fitting key, so this call returns it without touching the file again.
  // The two checks below look for the absence of both log lines.
  EXPECT_EQ(qa::resolve_fernet_key(std::nullopt, target()), a);
  qc::set_log_level(qc::LogLevel::warning);
  EXPECT_FALSE(again.contains("pasuje do bazy"));
  EXPECT_FALSE(again.contains("Klucz Fernet zapisany w"));
}

TEST_F(KeyResolution, NoFittingKeyStopsTheStart) {
  create_current_schema();
  const std::string a = qa::generate_master_encryption_key();
  const std::string b = qa::generate_master_encryption_key();
  store_setting_under(a, "secret");
  qa::persist_fernet_key_file(b);
  qc::LogCapture log;
  try {
    qa::resolve_installation_key_at_start();
    // Reached only if the start did not throw, which would mean it accepted a key that cannot read
    // the data.
    ADD_FAILURE() << "started";
  } catch (const qc::RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), kMismatch);
  }
  EXPECT_TRUE(log.contains(std::string("❌ ") + kMismatch));
  EXPECT_EQ(qa::read_persisted_fernet_key(), b);  // untouched

  // Encrypted data and no candidate at all: the same error, no key made.
  fs::remove(key_file());
  // Having no candidate is not the same as a fresh installation: the stored value proves that a
  // key once existed, so making a new one would leave it unreadable.
  EXPECT_THROW(qa::resolve_fernet_key(std::nullopt, target()), qc::RuntimeFailure);
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(KeyResolution, EncryptedDataProbe) {
  create_empty_database();
  EXPECT_FALSE(qa::database_has_encrypted_secrets(target()));  // no tables at all
  create_current_schema();
  EXPECT_FALSE(qa::database_has_encrypted_secrets(target()));
  // The stored byte is not a valid token. The probe asks whether something is stored and does not
  // try to decrypt it.
  insert("INSERT INTO repositories (name, password) VALUES ('r', $1)", std::string("x"));
  EXPECT_TRUE(qa::database_has_encrypted_secrets(target()));
}

// A database that does not exist is a certain answer: nothing is encrypted there. A refused login
// is not, so it throws; answering false would let a start take the server for a new one and make a
// key.
TEST_F(KeyResolution, MissingDatabaseIsNotAnUnreachableServer) {
  EXPECT_FALSE(qa::database_has_encrypted_secrets(target()));
  auto t = target();
  t.user = "   ";  // blank user connects as postgres
  EXPECT_FALSE(qa::database_has_encrypted_secrets(t));
  t.user = "no_such_role_qv";
  EXPECT_THROW(qa::database_has_encrypted_secrets(t), qc::RuntimeFailure);
}

TEST_F(KeyResolution, KeyTestAgainstStoredValues) {
  create_current_schema();
  const std::string a = qa::generate_master_encryption_key();
  const std::string other = qa::generate_master_encryption_key();
  // Nothing stored (null passwords only): any usable key fits.
  insert("INSERT INTO repositories (name, password) VALUES ('r', $1)", std::nullopt);
  insert("INSERT INTO db_servers (name, password) VALUES ('s', $1)", std::nullopt);
  EXPECT_TRUE(qa::key_unlocks_database(a, target()));
  // An invalid token in settings, then a server password that decrypts.
  store_setting_under(other, "x");
  // The one stored value belongs to another key, so there is something to test against and `a`
  // fails it.
  EXPECT_FALSE(qa::key_unlocks_database(a, target()));
  insert("INSERT INTO db_servers (name, password) VALUES ('s2', $1)", qc::Fernet(a).encrypt("pw"));
  {
    auto conn = db();
    // Removes the row without a password, leaving the one encrypted with `a` as the only server
    // row.
    conn.exec("DELETE FROM db_servers WHERE password IS NULL");
  }
  // One value that decrypts is enough, even though the token in settings still belongs to another
  // key.
  EXPECT_TRUE(qa::key_unlocks_database(a, target()));
  EXPECT_FALSE(qa::key_unlocks_database(qa::generate_master_encryption_key(), target()));
}

TEST_F(KeyResolution, ImportResolution) {
  create_current_schema();
  const std::string a = qa::generate_master_encryption_key();
  const std::string b = qa::generate_master_encryption_key();

  // Nothing stored, no candidates: a new key each time, nothing saved.
  auto n1 = qa::resolve_import_fernet_key(target());
  auto n2 = qa::resolve_import_fernet_key(target());
  // Two calls giving different keys show that the first one was not kept; the check on the key
  // file below confirms it.
  ASSERT_TRUE(n1.key && n2.key);
  EXPECT_NE(*n1.key, *n2.key);
  EXPECT_FALSE(n1.needs_user_key);
  EXPECT_FALSE(fs::exists(key_file()));
  // Nothing stored, a user key: that key.
  EXPECT_EQ(qa::resolve_import_fernet_key(target(), std::string_view(b)).key, b);

  store_setting_under(a, "secret");
  // Nothing fits: ask the user.
  auto none = qa::resolve_import_fernet_key(target(), std::string_view("set-later"), std::string_view(b));
  EXPECT_EQ(none.key, std::nullopt);
  EXPECT_TRUE(none.needs_user_key);
  // The user's key fits; so does the file's: the user's wins.
  qa::persist_fernet_key_file(a);
  // Blanks around a pasted key are cut off before it is tried.
  auto r = qa::resolve_import_fernet_key(target(), std::string_view(" " + a + " "));
  EXPECT_EQ(r.key, a);
  EXPECT_FALSE(r.needs_user_key);
  // A malformed user key is ignored and the file's key found.
  EXPECT_EQ(qa::resolve_import_fernet_key(target(), std::string_view("garbage")).key, a);
  EXPECT_EQ(qa::read_persisted_fernet_key(), a);  // nothing written
}

// Without a database there is nothing to test a candidate against, so the one given is returned
// and no new key is made in its place.
TEST_F(KeyResolution, ImportOfAMissingDatabaseTakesTheFirstCandidate) {
  const std::string a = qa::generate_master_encryption_key();
  auto r = qa::resolve_import_fernet_key(target(), std::nullopt, std::string_view(a));
  EXPECT_EQ(r.key, a);
  EXPECT_FALSE(r.needs_user_key);
}

// The fill at start writes only where no key is stored: a missing row or
// blank text. A row another installation key wrote, or one the start could
// not read, stays byte for byte, and a backup then refuses rather than
// writing over it.
TEST_F(KeyResolution, ArchiveKeyFillTouchesNoStoredKey) {
  create_current_schema();
  const std::string key = qa::generate_master_encryption_key();
  const std::string other = qa::generate_master_encryption_key();
  qa::detail::set_installation_key_for_tests(key);
  enum class Row { missing, blank, other_key, unread };
  struct Case {
    const char* name;
    Row row;
    bool filled;
    const char* warning;
  };
  const Case cases[] = {
      {"missing", Row::missing, true, nullptr},
      {"blank", Row::blank, true, nullptr},
      {"under another key", Row::other_key, false, "nie odszyfrowuje się kluczem instalacji — pozostawione bez zmian"},
      {"read failed", Row::unread, false, "odczyt app.backup_encryption_key nie powiódł się — pozostawione bez zmian"},
  };
  // Reads the raw token and does not go through the settings functions, so a row can be compared
  // byte for byte. ONLY leaves child tables out, which keeps this read working while ordinary
  // reads of the table fail.
  const auto stored_token = [&]() -> std::optional<std::string> {
    auto conn = db();
    auto r = conn.query("SELECT value FROM ONLY settings WHERE category = 'app' AND key = 'backup_encryption_key'");
    if (r.empty()) return std::nullopt;
    return r.bytes(0, 0);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto conn = db();
      // The cases share one category and key, so each must start from an empty table.
      conn.exec("DELETE FROM settings");
      const char* sql = "INSERT INTO settings (category, key, value) VALUES ('app', 'backup_encryption_key', $1)";
      // The blank case is an encrypted text of two blanks: a token is present and decrypts, but it
      // holds no key.
      if (c.row == Row::blank) conn.query(sql, qa::PgParam::bytes(qc::Fernet(key).encrypt("  ")));
      if (c.row == Row::other_key) conn.query(sql, qa::PgParam::bytes(qc::Fernet(other).encrypt("archive-key-B")));
      if (c.row == Row::unread) {
        // A readable key whose read fails: the table gets a child whose
        // file is gone, so every read of it fails while writes still land.
        conn.query(sql, qa::PgParam::bytes(qc::Fernet(key).encrypt("archive-key-A")));
        conn.exec("CREATE EXTENSION IF NOT EXISTS file_fdw");
        conn.exec("CREATE SERVER IF NOT EXISTS qv_gone FOREIGN DATA WRAPPER file_fdw");
        std::string file = (data_dir_ / "gone.csv").string();
        // Doubles each quote for the SQL literal. In "it's" the quote is at 2; the insert gives
        // "it''s" and the search goes on at 4, past both, so it cannot find the same quote again.
        for (std::size_t at = 0; (at = file.find('\'', at)) != std::string::npos; at += 2) file.insert(at, 1, '\'');
        conn.exec("CREATE FOREIGN TABLE settings_gone () INHERITS (settings) SERVER qv_gone OPTIONS (filename '" +
                  file + "')");
      }
    }
    // The row was written by direct SQL, which the settings cache knows nothing about.
    qa::invalidate_setting_cache();
    const auto before = stored_token();
    qc::LogCapture log;
    qa::sync_backup_encryption_key_with_fernet();
    if (c.filled) {
      // The fill uses the installation key's own text as the archive key. The refusal checks below
      // do not apply to a filled row, so the loop moves on.
      EXPECT_EQ(qa::get_setting("app", "backup_encryption_key"), key);
      continue;
    }
    EXPECT_TRUE(log.contains(c.warning));
    // A backup that finds no readable key refuses and writes nothing either;
    // a key under another installation key is told as one that cannot be
    // read, never as one to be set.
    qa::detail::set_runtime_settings({{"backup_encryption_key", ""}});
    try {
      (void)qa::backup_encryption_key();
      ADD_FAILURE() << "an unreadable archive key was handed out";
    } catch (const qc::RuntimeFailure& e) {
      EXPECT_STREQ(e.what(), c.row == Row::other_key ? qa::kBackupKeyUnreadableMessage : qa::kBackupKeyNotStoredMessage);
    }
    qa::detail::reset_runtime_settings();
    // Without its broken child the table can be read normally again.
    if (c.row == Row::unread) db().exec("DROP FOREIGN TABLE settings_gone");
    // Both the fill and the refused backup have run by now, and neither may have altered the row.
    EXPECT_EQ(stored_token(), before);
    // Two missing rows would compare equal as well, so this makes sure that there was a stored key
    // to keep.
    ASSERT_TRUE(before);
  }
}

TEST_F(KeyResolution, ArchiveKeyFillKeepsAKeyStoredMeanwhile) {
  create_current_schema();
  const std::string key = qa::generate_master_encryption_key();
  qa::detail::set_installation_key_for_tests(key);
  const std::string theirs = "archive-key-stored-meanwhile";
  // Each fill finds no usable key, then another writer stores one before
  // the fill writes: that key stays, and is the one a backup uses.
  const std::function<void()> fills[] = {[] { qa::sync_backup_encryption_key_with_fernet(); },
                                         [&] { EXPECT_EQ(qa::backup_encryption_key(), theirs); }};
  // Runs both fills against both starting states, four rounds in all, since a missing row and a
  // blank one may be written in different ways.
  for (const bool blank : {false, true}) {
    for (const auto& fill : fills) {
      SCOPED_TRACE(blank ? "blank row" : "missing row");
      db().exec("DELETE FROM settings");
      if (blank)
        insert("INSERT INTO settings (category, key, value) VALUES ('app', 'backup_encryption_key', $1)",
               qc::Fernet(key).encrypt(" "));
      qa::invalidate_setting_cache();
      qa::detail::set_runtime_settings({{"backup_encryption_key", ""}});
      // The hook runs after the fill has read the row and before its conditional write, which
      // gives the race a fixed order without threads.
      qa::detail::set_before_conditional_write_for_tests(
          [&] { qa::set_setting("app", "backup_encryption_key", std::string_view(theirs)); });
      qc::LogCapture log;
      fill();
      // The hook holds a reference to a local string, so it must not outlive the test.
      qa::detail::set_before_conditional_write_for_tests({});
      qa::detail::reset_runtime_settings();
      EXPECT_TRUE(log.contains("app.backup_encryption_key zmienione w międzyczasie — pozostawione bez zmian"));
      // Read from the row itself, the value is the other writer's, not the installation key the
      // fill would have stored.
      EXPECT_EQ(qa::read_setting("app", "backup_encryption_key").value, theirs);
    }
  }
}

// Walks through a whole first start, in its required order: the key is settled first, because the
// database startup stores an archive key encrypted with it. The last check runs the schema step
// again on a finished schema, which must succeed too.
TEST_F(KeyResolution, StartUpOnAFreshServer) {
  qa::resolve_installation_key_at_start();
  const std::string key = qa::installation_key_text();
  qa::run_database_startup();
  // The exact count makes this fail when a runtime setting is added or removed, so the number has
  // to change along with the set.
  EXPECT_EQ(qa::runtime_settings()->size(), 49u);
  EXPECT_EQ(qa::get_setting("app", "backup_encryption_key"), key);
  EXPECT_EQ(qa::backup_encryption_key(), key);
  EXPECT_TRUE(qa::ensure_application_schema());
}

TEST_F(KeyResolution, AConnectionLostDuringTheProbeIsNotAnEmptyDatabase) {
  // `settings` is a view whose reading ends the session, as a server that
  // goes away between the login and the first query would.
  create_empty_database();
  {
    auto conn = db();
    // Terminating its own backend only sends a signal; the sleep gives the session a point at
    // which to act on it, so the query does not return normally first.
    conn.exec(
        "CREATE FUNCTION qv_end_session() RETURNS SETOF bytea LANGUAGE plpgsql AS "
        "$$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(5); END $$");
    // The view has the name and the column the probe reads, so the connection and login succeed
    // and the loss comes with the first data read.
    conn.exec("CREATE VIEW settings AS SELECT v AS value FROM qv_end_session() AS v");
  }
  const std::string key = qa::generate_master_encryption_key();
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"probe", [&] { qa::database_has_encrypted_secrets(target()); }},
      {"key test", [&] { qa::key_unlocks_database(key, target()); }},
      {"start without a candidate", [&] { qa::resolve_fernet_key(std::nullopt, target()); }},
  };
  // The lost connection must come out as PgError from all three calls. An answer of false would
  // mean "nothing encrypted", and the last call would then make a key for a database that may well
  // hold data.
  for (const auto& c : cases) EXPECT_THROW(c.call(), qa::PgError) << c.name;
  EXPECT_FALSE(fs::exists(key_file()));  // no key was made
}

TEST_F(KeyResolution, ADatabaseWithTheOlderByteaOutputIsReadAlike) {
  create_current_schema();
  {
    auto conn = admin();
    // A setting made on the database applies to sessions opened afterwards, so it is in place
    // before the connections below are made.
    conn.exec("ALTER DATABASE " + conn.quote_identifier(dbname_) + " SET bytea_output = 'escape'");
  }
  const std::string a = qa::generate_master_encryption_key();
  store_setting_under(a, "secret");
  std::string all_bytes;
  // Covers each byte value, among them NUL, quotes and the backslash, which the escape format
  // writes in a special way.
  for (int c = 0; c < 256; ++c) all_bytes.push_back(static_cast<char>(c));
  {
    auto conn = db();
    // The added "\x" is the mark that opens hex output; here it is data and has to come back as
    // two plain characters.
    auto r = conn.query("SELECT $1::bytea, current_setting('bytea_output')", qa::PgParam::bytes(all_bytes + "\\x"));
    // Confirms that the older format is really in use; otherwise the comparison of the bytes would
    // only repeat the hex case.
    EXPECT_EQ(r.at(0, 1), "escape");
    EXPECT_EQ(r.bytes(0, 0), all_bytes + "\\x");
  }
  // Another key is refused and the right one accepted, as with hex output.
  EXPECT_FALSE(qa::key_unlocks_database(qa::generate_master_encryption_key(), target()));
  EXPECT_TRUE(qa::key_unlocks_database(a, target()));
  qa::detail::set_installation_key_for_tests(a);
  EXPECT_EQ(qa::get_setting("app", "probe"), "secret");
}
