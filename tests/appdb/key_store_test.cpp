/*
 * Checks how the installation's Fernet key is validated, kept on file, chosen among its sources
 * and tested against the database. The KeyStore tests run in a private data folder with a database
 * port where nothing listens, so the connection failures are real but need no server. Keys are
 * generated for each test, and environment changes go through set_env. The schedule and
 * missing-database tests call plain functions and need no fixture.
 */
#include "appdb/key_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "appdb/appdb_test_support.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/log.hpp"

namespace qa = quorvane::appdb;
namespace qc = quorvane::core;
namespace fs = std::filesystem;

namespace {

// Plants file contents that persist_fernet_key_file would refuse or tidy. Binary mode keeps the
// bytes exactly as given.
void write_raw(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class KeyStore : public qv_test::AppdbEnvironment {};

}  // namespace

TEST_F(KeyStore, KeyFilePathFollowsTheDataFolder) {
  EXPECT_EQ(qa::fernet_key_file_path(), key_file());
  // A blank folder variable counts as unset: the path falls back to "data" under the base folder
  // instead of becoming relative to the working directory.
  for (const char* blank : {"", "   "}) {
    qv_test::set_env("QUORV_DATA_DIR", std::string(blank));
    EXPECT_EQ(qa::fernet_key_file_path(), qa::key_store_base_dir() / "data" / "fernet.key");
  }
}

TEST_F(KeyStore, ValidKeyChecks) {
  const std::string key = qa::generate_master_encryption_key();
  // A Fernet key is 32 bytes in URL-safe base64: 43 characters and one "=" of padding, 44 in all.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.back(), '=');
  EXPECT_NE(key, qa::generate_master_encryption_key());
  struct Case {
    std::optional<std::string> text;
    bool valid;
  };
  // The 43-character case is a real key without its padding and must fail, while blanks and a line
  // break around a whole key are accepted.
  const Case cases[] = {
      {std::nullopt, false}, {"", false},           {"   ", false},
      {"set-later", false},  {key.substr(0, 43), false}, {key, true},
      {"  " + key + "\n", true},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> arg;
    if (c.text) arg = *c.text;
    EXPECT_EQ(qa::is_valid_fernet_key(arg), c.valid) << c.text.value_or("<none>");
    // Both functions have to give the same verdict for each text, so they cannot drift apart
    // unnoticed.
    EXPECT_EQ(qa::validate_master_encryption_key(arg), c.valid) << c.text.value_or("<none>");
  }
}

TEST_F(KeyStore, ReadingTheKeyFile) {
  const std::string key = qa::generate_master_encryption_key();
  EXPECT_EQ(qa::read_persisted_fernet_key(), std::nullopt);  // no file
  struct Case {
    std::string content;
    std::optional<std::string> expected;
  };
  // Unusable content reads as no key at all, not as an error. The two bytes before the last key
  // are not blanks, so trimming does not remove them and the text is no valid key.
  const Case cases[] = {
      {key + "\n", key},
      {"  " + key + "\n\n\n  ", key},
      {"set-later\n", std::nullopt},
      {key.substr(0, 43) + "\n", std::nullopt},
      {key.substr(0, 20), std::nullopt},
      {"\xff\xfe" + key, std::nullopt},
  };
  for (const auto& c : cases) {
    write_raw(key_file(), c.content);
    // The file changes between rounds with no reset in between, so the reader must look at the
    // file each time and not at a remembered value.
    EXPECT_EQ(qa::read_persisted_fernet_key(), c.expected) << c.content;
  }
}

TEST_F(KeyStore, WritingTheKeyFile) {
  qc::LogCapture log;
  const std::string key = qa::generate_master_encryption_key();
  // The line ending given is replaced by a single newline, hence 44 + 1 = 45 bytes below.
  qa::persist_fernet_key_file(key + "\r\n");
  EXPECT_EQ(qc::read_file(key_file()), key + "\n");
  EXPECT_EQ(fs::file_size(key_file()), 45u);
  // Owner read and write only: the key must not be readable by other accounts of the machine.
  EXPECT_EQ(fs::status(key_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // No temporary file may stay behind, as it would be a second copy of the key.
  EXPECT_FALSE(fs::exists(key_file().string() + ".tmp"));

  for (const char* bad : {"", "set-later", "abc"}) {
    try {
      qa::persist_fernet_key_file(std::string_view(bad));
      // Reached only when no exception came, which would otherwise pass silently.
      ADD_FAILURE() << bad;
    } catch (const qc::InvalidValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid Fernet key");
    }
  }
  // The refusal comes before any write, so a bad text cannot destroy the key already on file.
  EXPECT_EQ(qa::read_persisted_fernet_key(), key);  // untouched

  // Missing parent folders are created.
  qv_test::set_env("QUORV_DATA_DIR", (data_dir_ / "a" / "b").string());
  qa::persist_fernet_key_file(key);
  EXPECT_EQ(qa::read_persisted_fernet_key(), key);
}

TEST_F(KeyStore, ContainerHintIsWrittenOnlyInAContainerWithADataFolder) {
  const std::string key = qa::generate_master_encryption_key();
  const fs::path hint = data_dir_ / "QUORV_FERNET_KEY.txt";
  struct Case {
    std::optional<std::string> in_docker;
    std::string key;
    bool written;
  };
  // The variable must be "1" after trimming; "true" does not count. The one case that writes
  // stands last, so its file is still there for the content check after the loop.
  const Case cases[] = {
      {std::nullopt, key, false}, {"true", key, false}, {"1", "set-later", false}, {" 1 ", key, true},
  };
  for (const auto& c : cases) {
    // Clears the file of the round before; otherwise a case expecting none could fail on an old
    // one.
    fs::remove(hint);
    qv_test::set_env("QUORV_IN_DOCKER", c.in_docker);
    qa::write_docker_fernet_env_hint(c.key);
    EXPECT_EQ(fs::exists(hint), c.written) << c.in_docker.value_or("<unset>");
  }
  EXPECT_EQ(qc::read_file(hint),
            "# Skopiuj wartość do pliku .env obok docker-compose.prod.yml\nQUORV_FERNET_KEY=" + key + "\n");
  // A blank data folder stops the hint even with the container variable still " 1 " from the last
  // case.
  qv_test::set_env("QUORV_DATA_DIR", std::string(" "));
  fs::remove(hint);
  qa::write_docker_fernet_env_hint(key);
  EXPECT_FALSE(fs::exists(hint));
  // The fixture's TearDown does not unset this variable, so the test does it for whatever runs
  // next in the process.
  qv_test::set_env("QUORV_IN_DOCKER", std::nullopt);
}

TEST_F(KeyStore, CandidatesComeFromFileEnvironmentAndConfigurationInOrder) {
  const std::string a = qa::generate_master_encryption_key();
  const std::string b = qa::generate_master_encryption_key();
  const std::string c = qa::generate_master_encryption_key();
  using V = std::vector<qa::KeyCandidate>;

  // A placeholder in the configuration is dropped, leaving no candidate, no preferred key and
  // nothing to lock.
  EXPECT_EQ(qa::detail::collect_candidates(std::string_view("set-later")), V{});
  EXPECT_EQ(qa::preferred_install_fernet_key(), std::nullopt);
  EXPECT_FALSE(qa::should_lock_initial_setup_key());

  qv_test::set_env("QUORV_FERNET_KEY", b + "  \n");
  // The environment text is trimmed before comparison. Of two equal keys the earlier source keeps
  // its name, so the result says "env" and not "config".
  EXPECT_EQ(qa::detail::collect_candidates(std::string_view(b)), (V{{"env", b}}));  // config equal to env: once

  qa::persist_fernet_key_file(a);
  // Three different keys show the full order: file, environment, configuration. The preferred key
  // is the first of them.
  EXPECT_EQ(qa::detail::collect_candidates(std::string_view(c)), (V{{"file", a}, {"env", b}, {"config", c}}));
  EXPECT_EQ(qa::preferred_install_fernet_key(), a);
  EXPECT_TRUE(qa::should_lock_initial_setup_key());

  qv_test::set_env("QUORV_FERNET_KEY", a);
  EXPECT_EQ(qa::detail::collect_candidates(std::nullopt), (V{{"file", a}}));  // same key in file and env
}

TEST_F(KeyStore, SetupKeyChoice) {
  const std::string a = qa::generate_master_encryption_key();
  const std::string c = qa::generate_master_encryption_key();

  // The fixture has left neither a key file nor the environment variable, so a new key is made. It
  // is only returned: saving it is the caller's step.
  auto fresh = qa::choose_initial_setup_fernet_key(std::nullopt, false);
  EXPECT_EQ(fresh.key.size(), 44u);
  EXPECT_FALSE(fresh.reused);
  EXPECT_FALSE(fs::exists(key_file()));  // nothing written

  qa::persist_fernet_key_file(a);
  // A pasted key wins over the one on file and is not reported as reused.
  auto pasted = qa::choose_initial_setup_fernet_key(std::string_view(" " + c + " "), false);
  EXPECT_EQ(pasted.key, c);
  EXPECT_FALSE(pasted.reused);
  // An empty field with the flag set takes the key on file instead of generating one, which could
  // not decrypt secrets stored under the old key.
  auto reused = qa::choose_initial_setup_fernet_key(std::string_view(""), true);
  EXPECT_EQ(reused.key, a);
  EXPECT_TRUE(reused.reused);
  // A text that is no key is refused even though a good key is on file; it is not quietly replaced
  // by that one.
  EXPECT_THROW(qa::choose_initial_setup_fernet_key(std::string_view("not a key"), false), qc::InvalidValueError);
}

TEST_F(KeyStore, WritingBackTheChosenCandidate) {
  const std::string a = qa::generate_master_encryption_key();
  const std::string b = qa::generate_master_encryption_key();
  qa::persist_fernet_key_file(a);
  {
    // The inner block ends this capture before the next write, so the empty log belongs to this
    // call alone.
    qc::LogCapture log;
    EXPECT_EQ(qa::detail::persist_install_fernet_candidate({{"file", a}}), a);
    EXPECT_TRUE(log.lines().empty());  // already on file: no write, no line
  }
  // A key from another source replaces the different one on file.
  EXPECT_EQ(qa::detail::persist_install_fernet_candidate({{"env", b}}), b);
  EXPECT_EQ(qa::read_persisted_fernet_key(), b);

  // A key file that cannot be replaced (a folder stands in its place).
  fs::remove(key_file());
  // A file cannot be put in the place of a folder, so the write fails whatever rights the test
  // runs with.
  fs::create_directory(key_file());
  qc::LogCapture log;
  // The failed save is only logged and the key is still returned, so a start can go on with it.
  EXPECT_EQ(qa::detail::persist_install_fernet_candidate({{"env", a}}), a);
  EXPECT_TRUE(log.contains("Nie udało się zapisać klucza Fernet: "));
}

TEST_F(KeyStore, ApplyingAKeyThatCannotBeSavedStillTakesEffect) {
  const std::string a = qa::generate_master_encryption_key();
  fs::create_directory(key_file());
  // Unlike the write-back at start, applying a key reports the failed save to its caller, and the
  // new key is in force nonetheless. TearDown clears that key from memory for the next test.
  EXPECT_THROW(qa::apply_master_encryption_key(a), qc::OsError);
  EXPECT_EQ(qa::installation_key_text(), a);
}

TEST(KeyProbeSchedule, ContainerHostWaitsLonger) {
  struct Case {
    std::optional<std::string> host;
    int attempts;
    double delay;
  };
  // Host names are compared trimmed and without regard to case. Sleeping between attempts only, 8
  // attempts at 1.5 s wait 7 x 1.5 = 10.5 s in all, and 3 at 1.0 s wait 2 s.
  const Case cases[] = {
      {"postgres", 8, 1.5}, {" PostGres ", 8, 1.5}, {"quorvane-db", 8, 1.5},
      {"127.0.0.1", 3, 1.0}, {"", 3, 1.0},           {std::nullopt, 3, 1.0},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> h;
    if (c.host) h = *c.host;
    auto [attempts, delay] = qa::detail::probe_schedule_for_host(h);
    EXPECT_EQ(attempts, c.attempts) << c.host.value_or("<none>");
    EXPECT_DOUBLE_EQ(delay, c.delay);
  }
}

TEST(KeyProbeMissingDatabase, TellsAMissingDatabaseFromOtherErrors) {
  struct Case {
    std::string message;
    std::string sqlstate;
    bool missing;
  };
  // SQLSTATE 3D000 decides alone, whatever the message says. Without a code the text has to do, in
  // the server's language, and the role message shows that "does not exist" by itself is not
  // enough.
  const Case cases[] = {
      {"anything at all", "3D000", true},
      {"FATAL:  database \"Quorvane\" does not exist", "", true},
      {"FATAL:  role \"bob\" does not exist", "", false},
      {"FATAL:  Datenbank »Quorvane« existiert nicht vorhanden", "", true},
      {"FATAL:  baza danych \"Quorvane\" nie istnieje", "", true},
      {"FATAL:  la base de données « Quorvane » n'existe pas", "", true},
      {"FATAL:  no existe la base de datos «Quorvane»", "", true},
      {"connection refused", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qa::detail::is_missing_quorvane_db(qa::PgError(c.message, c.sqlstate)), c.missing) << c.message;
  // The second argument names the database to look for; "qv_X" matches "qv_x" in the message, so
  // case is ignored.
  EXPECT_TRUE(qa::detail::is_missing_quorvane_db(qa::PgError("database \"qv_x\" does not exist", ""), "qv_X"));
}

TEST_F(KeyStore, ProbeRetriesAStoppedServerThenFails) {
  std::vector<double> sleeps;
  // Pauses are recorded instead of waited for, so the test is quick and can check their number and
  // length. TearDown puts the real sleep back.
  qa::detail::set_sleep_function([&](double s) { sleeps.push_back(s); });
  qa::KeyProbeTarget target;
  target.port = qv_test::closed_local_port();
  qc::LogCapture log;
  try {
    qa::detail::database_has_encrypted_secrets_with_retry(target, 3, 1.0);
    ADD_FAILURE() << "no error";
  } catch (const qc::RuntimeFailure& e) {
    EXPECT_NE(std::string(e.what()).find("Nie można sprawdzić klucza Fernet — brak połączenia z PostgreSQL (127.0.0.1:" +
                                         std::to_string(target.port) + "): "),
              std::string::npos)
        << e.what();
  }
  // Three attempts make two pauses: after the last failure the error is thrown at once.
  EXPECT_EQ(sleeps, (std::vector<double>{1.0, 1.0}));
  std::vector<std::string> warnings;
  for (const auto& l : log.lines())
    if (l.level == qc::LogLevel::warning) {
      EXPECT_EQ(l.logger, "fernet_key_store");
      warnings.push_back(l.message);
    }
  // ASSERT ends the test here on a wrong count, before the lines below index the vector.
  ASSERT_EQ(warnings.size(), 2u);
  // rfind with position 0 tests for a prefix; the rest of the line is left open because it depends
  // on the connection error.
  EXPECT_EQ(warnings[0].rfind("Probe Fernet/PostgreSQL (1/3) — ponawiam za 1.0s: ", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("Probe Fernet/PostgreSQL (2/3) — ponawiam za 1.0s: ", 0), 0u) << warnings[1];

  sleeps.clear();
  // With a single attempt there is nothing to wait for, so no pause may be recorded.
  EXPECT_THROW(qa::detail::database_has_encrypted_secrets_with_retry(target, 1, 1.0), qc::RuntimeFailure);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(KeyStore, KeyTestFailsWithoutConnectionOrUsableKey) {
  qa::KeyProbeTarget target;
  target.port = qv_test::closed_local_port();
  // A yes-or-no question: a bad key and an unreachable server both answer false, where the
  // retrying probe above throws.
  EXPECT_FALSE(qa::key_unlocks_database("not a key", target));
  EXPECT_FALSE(qa::key_unlocks_database(qa::generate_master_encryption_key(), target));
}

TEST_F(KeyStore, UnreachableServerAtStart) {
  // The retries still happen, but without real waiting.
  qa::detail::set_sleep_function([](double) {});
  qa::KeyProbeTarget target;
  target.port = qv_test::closed_local_port();
  // No candidate: the probe's error ends the start.
  EXPECT_THROW(qa::resolve_fernet_key(std::nullopt, target), qc::RuntimeFailure);
  // The failed start must not leave a new key on file, because nothing could tell whether the
  // database already holds secrets under another one.
  EXPECT_FALSE(fs::exists(key_file()));
  // A key only in the configuration: it becomes the key and goes on file.
  const std::string c = qa::generate_master_encryption_key();
  qc::LogCapture log;
  // The key cannot be tested against the stopped server, so it is accepted as it is, saved, and
  // the log points to the setup page.
  EXPECT_EQ(qa::resolve_fernet_key(std::string_view(c), target), c);
  EXPECT_EQ(qa::read_persisted_fernet_key(), c);
  EXPECT_TRUE(log.contains("PostgreSQL 127.0.0.1:" + std::to_string(target.port) +
                           " niedostępny przy starcie — panel wstanie na kluczu instalacyjnym (otwórz /setup). "));
}

TEST_F(KeyStore, ImportResolutionNeedsAReachableServer) {
  qa::KeyProbeTarget target;
  target.port = qv_test::closed_local_port();
  // With both optional arguments empty, an unreachable server ends the import resolution with an
  // error instead of a key.
  EXPECT_THROW(qa::resolve_import_fernet_key(target, std::nullopt, std::nullopt), qc::RuntimeFailure);
}
