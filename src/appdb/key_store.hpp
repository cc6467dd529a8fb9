// Installation key store.
//
// The installation key is the one Fernet key that encrypts every secret kept
// in the application database (settings values, server and repository
// passwords) and is the fallback archive key. This unit gives the key's form
// and checks, the key file `fernet.key` that keeps it across restarts and
// updates, the container hint file `QUORV_FERNET_KEY.txt`, the candidate keys
// from the key file, the environment (QUORV_FERNET_KEY) and the
// configuration, the probes that ask the application database whether it
// holds encrypted values and whether a key decrypts them, and the two
// resolutions built on them: the one at start (which writes the chosen key
// back to the key file, and makes a new key only for a database without
// encrypted data) and the one of the setup wizard's import (which writes
// nothing). It keeps no state; it logs through the logger "fernet_key_store".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appdb/pg.hpp"

namespace quorvane::appdb {

// ---- Key form, checks and files ----

// The host name under which a container deployment reaches the application
// database, next to "postgres"; it selects the longer start-up probe.
inline constexpr const char* kContainerDbServiceName = "quorvane-db";

// The installation folder (the configuration's base folder).
std::filesystem::path key_store_base_dir();
// `fernet.key` directly in QUORV_DATA_DIR (trimmed) when that is set, else in
// `data` under the installation folder. Worked out at every call.
std::filesystem::path fernet_key_file_path();
// `QUORV_FERNET_KEY.txt` in QUORV_DATA_DIR (empty path when unset).
std::filesystem::path docker_fernet_env_hint_path();

// The trimmed key when it is a usable Fernet key (not blank, not the
// placeholder "set-later", 32 bytes of URL-safe base64, encrypts and decrypts).
bool is_valid_fernet_key(std::optional<std::string_view> key);
// is_valid_fernet_key and also accepted as an archive key.
bool validate_master_encryption_key(std::optional<std::string_view> key);
// A fresh key (44 characters).
std::string generate_master_encryption_key();

// The key on file, or nothing (absent, unreadable, not a key).
std::optional<std::string> read_persisted_fernet_key();
// Writes the trimmed key and one line end, mode 0600, atomically, then reads
// it back. Throws core::InvalidValueError "Invalid Fernet key" for an unusable
// key and core::OsError for a failed write or read-back.
void persist_fernet_key_file(std::optional<std::string_view> key);
// Writes the two-line hint for a container's environment file, only when
// QUORV_IN_DOCKER is "1", the key is usable and QUORV_DATA_DIR is set.
// Throws core::OsError when writing fails.
void write_docker_fernet_env_hint(std::optional<std::string_view> key);

// ---- Candidates and the setup choice ----

struct KeyCandidate {
  std::string source;  // "file", "env" or "config"
  std::string key;
  bool operator==(const KeyCandidate&) const = default;
};

std::optional<std::string> preferred_install_fernet_key(std::optional<std::string_view> config_key = {});
bool should_lock_initial_setup_key(std::optional<std::string_view> config_key = {});

struct SetupKeyChoice {
  std::string key;
  bool reused = false;  // the existing preferred installation key
};
// A pasted key (checked; core::InvalidValueError "Invalid Fernet key"), else
// the preferred installation key, else a new key. Writes nothing.
SetupKeyChoice choose_initial_setup_fernet_key(std::optional<std::string_view> user_key, bool generate_requested,
                                               std::optional<std::string_view> config_key = {});

// ---- Probes against the application database ----

struct KeyProbeTarget {
  std::string host = "127.0.0.1";
  int port = 5432;
  std::string password;
  std::string user = "postgres";  // blank means "postgres"
  std::string dbname = "Quorvane";
};

// The probe target of the configured application database.
KeyProbeTarget configured_key_probe_target();

// True when a settings value, repository password or server password is
// stored. Throws core::RuntimeFailure when the server cannot be reached, and
// PgError when the connection breaks after it opened (never "nothing stored").
bool database_has_encrypted_secrets(const KeyProbeTarget& target);
// True when one stored value decrypts under `key`, or when nothing is stored;
// false when the key is unusable or no connection opens. Throws PgError when
// the connection breaks after it opened.
bool key_unlocks_database(std::string_view key, const KeyProbeTarget& target);

// ---- Resolutions ----

// The installation key that fits the stored data (see the unit comment).
// Throws core::RuntimeFailure with the key-mismatch message when encrypted
// data exists and no candidate fits, or the probe's error when the server is
// unreachable and there is no candidate; a PgError of a connection that broke
// during the probe passes unchanged (it is not retried).
std::string resolve_fernet_key(std::optional<std::string_view> config_key, const KeyProbeTarget& target);

// The installation key of a program that has no application database yet
// (no password configured): the first candidate (written to the key file),
// else a new key kept in the key file. No database is asked. A key file that
// cannot be written is logged and the process runs on the key: the wizard
// stores the key again when it is submitted.
std::string resolve_fernet_key_without_database(std::optional<std::string_view> config_key);

struct ImportKeyResult {
  std::optional<std::string> key;
  bool needs_user_key = false;
};
// The key for adopting an existing application database. Writes nothing.
ImportKeyResult resolve_import_fernet_key(const KeyProbeTarget& target,
                                          std::optional<std::string_view> user_provided_key = {},
                                          std::optional<std::string_view> config_key = {});

namespace detail {
// The usable keys of the key file, QUORV_FERNET_KEY and `config_key`, in this
// order, trimmed, each key once (under its first source).
std::vector<KeyCandidate> collect_candidates(std::optional<std::string_view> config_key);
// Writes the first candidate's key to the key file unless the file holds it;
// a file error is logged as a warning. Returns that key.
std::string persist_install_fernet_candidate(const std::vector<KeyCandidate>& candidates);
// Opens the database with a 4-second connect timeout. Throws PgError.
PgConnection connect_quorvane(const KeyProbeTarget& target);
// True when a connection error means that the database does not exist yet.
bool is_missing_quorvane_db(const PgError& error, std::string_view dbname = "Quorvane");
// database_has_encrypted_secrets with retries while the server comes up:
// each failed attempt but the last logs a warning and pauses `delay_sec`.
bool database_has_encrypted_secrets_with_retry(const KeyProbeTarget& target, int attempts = 8,
                                               double delay_sec = 1.5);
// The probe's pause between attempts (tests replace it).
void set_sleep_function(std::function<void(double seconds)> sleeper);
// Attempts and pause for a host, as the start-up probe chooses them.
std::pair<int, double> probe_schedule_for_host(std::optional<std::string_view> host);
}  // namespace detail

}  // namespace quorvane::appdb
