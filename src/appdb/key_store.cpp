/*
 * Finds, checks and stores the Fernet key of the installation. Candidates are gathered in a fixed
 * order (key file, QUORV_FERNET_KEY, configured value), and where a database is available they are
 * tested by decrypting values stored in it. The start-up resolution with a database makes a new
 * key only after a probe found no stored values and no candidate exists, since a new key could not
 * read what an older one encrypted. The chosen key is written to the key file so that the next
 * start finds it first. The only changeable state in memory is the replaceable sleep function,
 * guarded by a mutex.
 */
#include "appdb/key_store.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "archive/ozk_archive.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/fernet.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace quorvane::appdb {

namespace {

const core::Logger& key_log() {
  static const core::Logger logger("fernet_key_store");
  return logger;
}

void key_log_debug(const std::string& message) {
  if (core::log_enabled(core::LogLevel::debug)) core::log_message(core::LogLevel::debug, message, "fernet_key_store");
}

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string trimmed(std::optional<std::string_view> text) { return text ? core::trim(*text) : std::string(); }

std::mutex& sleep_mutex() {
  static std::mutex m;
  return m;
}
// An empty function, the initial state, means that probe_sleep() really sleeps.
std::function<void(double)>& sleeper() {
  static std::function<void(double)> fn;
  return fn;
}

void probe_sleep(double seconds) {
  std::function<void(double)> fn;
  {
    // The function is copied under the lock and called after its release, so a long wait does not
    // block set_sleep_function().
    std::lock_guard<std::mutex> lock(sleep_mutex());
    fn = sleeper();
  }
  if (fn) fn(seconds);
  else std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

constexpr const char* kKeyMismatchMessage =
    "Klucz szyfrowania (Fernet) nie pasuje do danych w bazie PostgreSQL. Przy aktualizacji/reinstalacji użyj "
    "tego samego klucza co wcześniej (plik fernet.key w katalogu danych / ProgramData, lub QUORV_FERNET_KEY z "
    "pierwszej instalacji). Nowy klucz nie został wygenerowany, aby nie utracić haseł repozytoriów i ustawień.";

// These queries and kProbeValueQueries must cover the same columns. A column listed only here
// would report secrets that key_unlocks_database() never tests, and any well-formed key could then
// pass as matching.
const char* const kProbeExistsQueries[] = {
    "SELECT 1 FROM settings WHERE value IS NOT NULL LIMIT 1",
    "SELECT 1 FROM repositories WHERE password IS NOT NULL LIMIT 1",
    "SELECT 1 FROM db_servers WHERE password IS NOT NULL LIMIT 1",
};
const char* const kProbeValueQueries[] = {
    "SELECT value FROM settings WHERE value IS NOT NULL LIMIT 1",
    "SELECT password FROM repositories WHERE password IS NOT NULL LIMIT 1",
    "SELECT password FROM db_servers WHERE password IS NOT NULL LIMIT 1",
};

}  // namespace

// ---- Key form, checks and files ----

fs::path key_store_base_dir() { return fs::absolute(config::base_dir()); }

// A blank QUORV_DATA_DIR counts as unset. With "/data" the file is /data/fernet.key, otherwise
// data/fernet.key under the base directory.
fs::path fernet_key_file_path() {
  std::string data = core::trim(env_value("QUORV_DATA_DIR"));
  if (!data.empty()) return fs::path(data) / "fernet.key";
  return key_store_base_dir() / "data" / "fernet.key";
}

fs::path docker_fernet_env_hint_path() {
  std::string data = core::trim(env_value("QUORV_DATA_DIR"));
  // Unlike the key file there is no fallback directory: an empty path tells the caller to write no
  // hint.
  if (data.empty()) return {};
  return fs::path(data) / "QUORV_FERNET_KEY.txt";
}

bool is_valid_fernet_key(std::optional<std::string_view> key) {
  std::string k = trimmed(key);
  if (k.empty() || k == config::SECRET_PLACEHOLDER) return false;
  try {
    // A malformed key shows up as an exception from the constructor, or at the latest from the
    // round trip, and either becomes false.
    core::Fernet f(k);
    f.decrypt(f.encrypt("probe"));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool validate_master_encryption_key(std::optional<std::string_view> key) {
  if (!is_valid_fernet_key(key)) return false;
  try {
    // The key must also be accepted by the archive format. Dereferencing `key` is sound because
    // the check above has already refused an absent one.
    archive::ensure_key(archive::KeyInput(std::string(*key)));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string generate_master_encryption_key() { return core::Fernet::generate_key(); }

std::optional<std::string> read_persisted_fernet_key() {
  fs::path path = fernet_key_file_path();
  try {
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined reads as no key
    // file.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::string text = core::read_file(path);
    // A file that is not UTF-8 text holds no key.
    if (!core::is_valid_utf8(text)) return std::nullopt;
    std::string key = core::trim(text);
    // A file with unusable content reads like a missing one, which lets the next key source have
    // its turn.
    if (is_valid_fernet_key(key)) return key;
    return std::nullopt;
  } catch (const core::OsError& e) {
    key_log_debug(fmt::format("read_persisted_fernet_key {}: {}", path.string(), e.what()));
    return std::nullopt;
  }
}

void persist_fernet_key_file(std::optional<std::string_view> key) {
  std::string k = trimmed(key);
  if (!is_valid_fernet_key(k)) throw core::InvalidValueError("Invalid Fernet key");
  fs::path path = fernet_key_file_path();
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // A directory that already exists is no error here.
    fs::create_directories(parent, ec);
    if (ec) throw core::OsError("Cannot create " + parent.string() + ": " + ec.message(), ec.value());
  }
  core::write_file_atomic(path, k + "\n", core::kSecretFileMode);
  // Reads the file back through the normal reader, which trims the newline added above. If nothing
  // usable comes back, the empty optional differs from `k` and the write counts as failed.
  if (read_persisted_fernet_key() != k) {
    throw core::OsError("Klucz Fernet nie został zapisany poprawnie w " + path.string() +
                        " (wolumen danych / uprawnienia?). Bez tego pliku restart kontenera użyje innego "
                        "klucza z .env.");
  }
  key_log().info("Klucz Fernet zapisany w {}", path.string());
}

void write_docker_fernet_env_hint(std::optional<std::string_view> key) {
  // Only the value "1" turns the hint on; "true" does not.
  if (core::trim(env_value("QUORV_IN_DOCKER")) != "1") return;
  std::string k = trimmed(key);
  if (!is_valid_fernet_key(k)) return;
  fs::path path = docker_fernet_env_hint_path();
  if (path.empty()) return;
  core::write_file_atomic(path,
                          "# Skopiuj wartość do pliku .env obok docker-compose.prod.yml\nQUORV_FERNET_KEY=" + k + "\n",
                          core::kSecretFileMode);
}

// ---- Candidates and the setup choice ----

std::vector<KeyCandidate> detail::collect_candidates(std::optional<std::string_view> config_key) {
  // A key found in several places is listed once, under the first label. With K in the file and
  // the environment and L in the configuration, the result is file K, config L.
  // resolve_fernet_key() relies on that label to tell whether the key came from the file.
  std::vector<KeyCandidate> out;
  std::set<std::string> taken;
  auto offer = [&](const char* label, std::optional<std::string_view> value) {
    std::string k = trimmed(value);
    if (!is_valid_fernet_key(k) || taken.count(k)) return;
    taken.insert(k);
    out.push_back({label, k});
  };
  auto file_key = read_persisted_fernet_key();
  offer("file", file_key ? std::optional<std::string_view>(*file_key) : std::nullopt);
  const char* env = std::getenv("QUORV_FERNET_KEY");
  offer("env", env ? std::optional<std::string_view>(env) : std::nullopt);
  offer("config", config_key);
  return out;
}

std::optional<std::string> preferred_install_fernet_key(std::optional<std::string_view> config_key) {
  auto candidates = detail::collect_candidates(config_key);
  if (candidates.empty()) return std::nullopt;
  return candidates.front().key;
}

bool should_lock_initial_setup_key(std::optional<std::string_view> config_key) {
  return preferred_install_fernet_key(config_key).has_value();
}

SetupKeyChoice choose_initial_setup_fernet_key(std::optional<std::string_view> user_key, bool /*generate_requested*/,
                                               std::optional<std::string_view> config_key) {
  std::string pasted = trimmed(user_key);
  if (!pasted.empty()) {
    // A pasted key that fails the check is an error; it does not fall through to a stored key,
    // which would silently ignore what the user entered.
    if (!validate_master_encryption_key(pasted)) throw core::InvalidValueError("Invalid Fernet key");
    return {pasted, false};
  }
  if (auto preferred = preferred_install_fernet_key(config_key)) return {*preferred, true};
  return {generate_master_encryption_key(), false};
}

// Takes the first candidate without testing it against a database. A failed write is only logged
// and the key is still returned, so the process can run on it.
std::string detail::persist_install_fernet_candidate(const std::vector<KeyCandidate>& candidates) {
  if (candidates.empty()) throw core::InvalidValueError("no key candidate");
  const std::string& key = candidates.front().key;
  try {
    // Skips the write when the file already holds this key, so an ordinary start leaves the file
    // alone.
    if (read_persisted_fernet_key() != key) persist_fernet_key_file(key);
  } catch (const core::OsError& e) {
    key_log().warning("Nie udało się zapisać klucza Fernet: {}", e.what());
  }
  return key;
}

// ---- Probes ----

KeyProbeTarget configured_key_probe_target() {
  AppDbTarget app = app_db_target();
  KeyProbeTarget t;
  t.host = app.host;
  std::string port = app.port.empty() ? std::string("5432") : app.port;
  auto parsed = core::parse_python_int(port);
  // A number outside the port range gets the same message as text that is no number: "70000" and
  // "abc" are both refused, while "0" passes. The check also guarantees that the cast below fits.
  if (!parsed || *parsed < 0 || *parsed > 65535)
    throw core::InvalidValueError("invalid literal for int() with base 10: " + core::python_repr(port));
  t.port = static_cast<int>(*parsed);
  t.password = app.password;
  t.user = app.user;
  t.dbname = app.dbname;
  return t;
}

PgConnection detail::connect_quorvane(const KeyProbeTarget& target) {
  std::string user = core::trim(target.user);
  if (user.empty()) user = "postgres";
  return PgConnection::open({{"host", target.host},
                             {"port", std::to_string(target.port)},
                             {"user", user},
                             {"dbname", target.dbname.empty() ? std::string("Quorvane") : target.dbname},
                             {"password", target.password},
                             {"connect_timeout", "4"}});
}

bool detail::is_missing_quorvane_db(const PgError& error, std::string_view dbname) {
  // SQLSTATE 3D000 is PostgreSQL's code for a database that does not exist. A failed connection
  // may carry no code, so the message text is examined next, in several server languages.
  if (error.sqlstate() == "3D000") return true;
  std::string text = core::unicode_lower(error.what());
  std::string name = core::unicode_lower(dbname.empty() ? std::string_view("Quorvane") : dbname);
  // The database name must appear as well; otherwise a message such as 'role "bob" does not exist'
  // would pass for a missing database.
  if (text.find(name) == std::string::npos) return false;
  for (const char* fragment : {"does not exist", "nie istnieje", "n'existe pas", "nicht vorhanden", "no existe"})
    if (text.find(fragment) != std::string::npos) return true;
  return false;
}

bool database_has_encrypted_secrets(const KeyProbeTarget& target) {
  std::optional<PgConnection> conn;
  try {
    conn.emplace(detail::connect_quorvane(target));
  } catch (const PgError& e) {
    // A missing database holds no secrets, so false is a true answer. Other connection failures
    // must throw, because false would let resolve_fernet_key() go on to make a new key.
    if (detail::is_missing_quorvane_db(e, target.dbname)) return false;
    throw core::RuntimeFailure(fmt::format("Nie można sprawdzić klucza Fernet — brak połączenia z PostgreSQL ({}:{}): {}",
                                           target.host, target.port, e.what()));
  }
  for (const char* sql : kProbeExistsQueries) {
    bool failed = false;
    try {
      // Only looks for a value that is not null; whether it can be decrypted is left to
      // key_unlocks_database().
      if (!conn->exec(sql).empty()) return true;
    } catch (const PgError&) {
      failed = true;  // the table may not exist yet
    }
    // A connection that broke after it opened fails here, so a lost server
    // never reads as "nothing stored".
    if (failed) conn->rollback();
  }
  return false;
}

bool detail::database_has_encrypted_secrets_with_retry(const KeyProbeTarget& target, int attempts, double delay_sec) {
  // At least one attempt must run, or the loop would end with no answer and an empty error text.
  if (attempts < 1) attempts = 1;
  std::string last_error;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    try {
      return database_has_encrypted_secrets(target);
    } catch (const PgError&) {
      throw;  // a driver error after connecting is not "server unreachable"
    } catch (const core::RuntimeFailure& e) {
      last_error = e.what();
      // No wait follows the last attempt: three attempts mean at most two waits.
      if (attempt < attempts) {
        key_log().warning("Probe Fernet/PostgreSQL ({}/{}) — ponawiam za {:.1f}s: {}", attempt, attempts, delay_sec,
                          last_error);
        probe_sleep(delay_sec);
      }
    }
  }
  throw core::RuntimeFailure(last_error);
}

// True when the key decrypts at least one probed value, or when there was no value to test. A
// malformed key or a failed connection gives false, so false alone does not prove a mismatch.
bool key_unlocks_database(std::string_view key, const KeyProbeTarget& target) {
  std::optional<core::Fernet> cipher;
  std::optional<PgConnection> conn;
  try {
    cipher.emplace(key);
    conn.emplace(detail::connect_quorvane(target));
  } catch (const std::exception&) {
    return false;
  }
  bool tested = false;
  for (const char* sql : kProbeValueQueries) {
    std::optional<std::string> value;
    bool failed = false;
    try {
      PgResult r = conn->exec(sql);
      // An empty table says nothing about the key, so `tested` stays as it is.
      if (r.empty() || r.is_null(0, 0)) continue;
      value = r.bytes(0, 0);
    } catch (const PgError&) {
      failed = true;
    }
    if (failed) {
      // A broken connection fails here instead of counting as "nothing to test".
      conn->rollback();
      continue;
    }
    try {
      cipher->decrypt(*value);
      // One decrypted value is enough, even if an earlier table held one the key could not read.
      return true;
    } catch (const core::InvalidToken&) {
      tested = true;
    }
  }
  // If the only value found is a repository password that does not decrypt, `tested` is true and
  // the answer is false. With three empty tables it stays false and the key is accepted.
  return !tested;
}

// ---- Resolutions ----

namespace detail {

void set_sleep_function(std::function<void(double)> fn) {
  std::lock_guard<std::mutex> lock(sleep_mutex());
  sleeper() = std::move(fn);
}

std::pair<int, double> probe_schedule_for_host(std::optional<std::string_view> host) {
  std::string h = core::unicode_lower(trimmed(host));
  // Allows eight attempts with seven waits of 1.5 s, 10.5 s in total besides the connection time,
  // for a database container that may still be starting. Other hosts get three attempts and 2 s of
  // waiting.
  if (h == "postgres" || h == kContainerDbServiceName) return {8, 1.5};
  return {3, 1.0};
}

}  // namespace detail

std::string resolve_fernet_key_without_database(std::optional<std::string_view> config_key) {
  auto candidates = detail::collect_candidates(config_key);
  // With no database to test against, the first candidate is taken by its order alone.
  if (!candidates.empty()) return detail::persist_install_fernet_candidate(candidates);
  std::string key = generate_master_encryption_key();
  try {
    persist_fernet_key_file(key);
    key_log().info("Nowa instalacja: wygenerowano klucz Fernet ({})", fernet_key_file_path().string());
  } catch (const core::OsError& e) {
    // Here a new key that cannot be saved is still returned and serves this process; the next
    // start will not find it in the file.
    key_log().warning("Nie udało się zapisać klucza Fernet: {}", e.what());
  }
  return key;
}

std::string resolve_fernet_key(std::optional<std::string_view> config_key, const KeyProbeTarget& target) {
  // Collected before the probe because the handler for an unreachable server needs them too.
  auto candidates = detail::collect_candidates(config_key);
  auto [attempts, delay] = detail::probe_schedule_for_host(target.host);
  bool has_secrets = false;
  try {
    has_secrets = detail::database_has_encrypted_secrets_with_retry(target, attempts, delay);
  } catch (const PgError&) {
    throw;
  } catch (const core::RuntimeFailure& e) {
    // With neither a server nor a candidate the start fails. A new key might not fit data that the
    // unreachable database already holds.
    if (candidates.empty()) throw;
    key_log().error("PostgreSQL {}:{} niedostępny przy starcie — panel wstanie na kluczu instalacyjnym (otwórz /setup). {}",
                    target.host, target.port, e.what());
    return detail::persist_install_fernet_candidate(candidates);
  }
  if (has_secrets) {
    for (const auto& candidate : candidates) {
      // The first candidate that fits wins. If the file holds K1, which does not decrypt, and the
      // environment holds K2, which does, K2 is returned and replaces K1 in the file.
      if (!key_unlocks_database(candidate.key, target)) continue;
      try {
        if (read_persisted_fernet_key() != candidate.key) persist_fernet_key_file(candidate.key);
      } catch (const core::OsError& e) {
        key_log().warning("Nie udało się zapisać klucza Fernet: {}", e.what());
      }
      if (candidate.source != "file")
        key_log().info("Klucz Fernet z {} pasuje do bazy; używam go (plik instalacyjny zaktualizowany).",
                       candidate.source);
      return candidate.key;
    }
    // Also reached when there are stored values but no candidate at all; generating a key here
    // would leave those values unreadable.
    throw core::RuntimeFailure(kKeyMismatchMessage);
  }
  if (!candidates.empty()) return detail::persist_install_fernet_candidate(candidates);
  std::string key = generate_master_encryption_key();
  // A write failure is deliberately not caught here, unlike above: values encrypted with a key
  // that was never saved would be lost at the next start.
  persist_fernet_key_file(key);
  key_log().info("Nowa instalacja: wygenerowano klucz Fernet ({})", fernet_key_file_path().string());
  return key;
}

ImportKeyResult resolve_import_fernet_key(const KeyProbeTarget& target, std::optional<std::string_view> user_provided_key,
                                          std::optional<std::string_view> config_key) {
  // Probes once, without the retries used at start-up, and throws when the server cannot be
  // reached.
  bool has_secrets = database_has_encrypted_secrets(target);
  std::vector<std::string> list;
  auto add = [&](std::optional<std::string_view> k) {
    std::string t = trimmed(k);
    if (!is_valid_fernet_key(t)) return;
    for (const auto& existing : list)
      if (existing == t) return;
    list.push_back(t);
  };
  // Added first, so the user's key is tried before the stored ones and wins when several fit.
  add(user_provided_key);
  for (const auto& c : detail::collect_candidates(config_key)) add(c.key);
  // When the database exists but holds no values, the first key already passes here, because there
  // is nothing to contradict it.
  for (const auto& k : list)
    if (key_unlocks_database(k, target)) return {k, false};
  // No key and a true flag tell the caller that stored values exist which none of the known keys
  // opens.
  if (has_secrets) return {std::nullopt, true};
  // Reached, for example, when the database does not exist yet: the probe reports no secrets, but
  // key_unlocks_database() cannot connect and refuses each key. The most preferred one is then
  // used untested.
  if (!list.empty()) return {list.front(), false};
  return {generate_master_encryption_key(), false};
}

}  // namespace quorvane::appdb
