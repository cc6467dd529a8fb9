// The running process's installation key.
//
// The key text and its Fernet cipher, held together as one value that is
// replaced at once, so a reader always sees a matching pair. The start-up
// step finds the key (see key_store.hpp) before anything is served; applying
// a new key replaces the pair while the program runs and makes it durable in
// the key file and, in a container, in the hint file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fernet.hpp"

namespace quorvane::appdb {

struct InstallationKey {
  std::string key;     // the key text (trimmed, valid)
  core::Fernet cipher;  // the cipher of the key's UTF-8 bytes
};

// ---- Functions ----

// The start-up step: resolves the key against the configured application
// database (waiting for its server), warns when QUORV_FERNET_KEY differs
// from the preferred key, sets the key state and runs the cipher's
// self-test. Throws core::RuntimeFailure when no key fits (after logging
// "❌ <message>") or the self-test fails; other errors (a PG_PORT that is not
// a number, a key file that cannot be written for a new key) pass unchanged.
void resolve_installation_key_at_start();

// Puts a new installation key into force and writes the key file and the
// container hint. Throws core::InvalidValueError "Nieprawidłowy klucz
// szyfrowania (wymagany format Fernet/base64, 32 bajty)." for an unusable
// key (nothing changes); core::OsError from writing the files (the process
// already uses the new key then).
void apply_master_encryption_key(std::optional<std::string_view> key);

// Stores the installation key in the setting app.backup_encryption_key when
// no row holds it or its row holds blank text. A row that does not decrypt,
// or a read that failed, leaves the setting as it is (a warning). Never
// throws.
void sync_backup_encryption_key_with_fernet();

// ---- Getters ----

// The current key state, or null before the start-up step.
std::shared_ptr<const InstallationKey> installation_key();
// The current key text ("" before the start-up step).
std::string installation_key_text();
// True when this process's start made the key: no key file, no
// QUORV_FERNET_KEY and no configured key were there to be found.
bool installation_key_made_at_start();

namespace detail {
// Sets the key state directly (tests; the key must be a valid Fernet key).
void set_installation_key_for_tests(std::optional<std::string> key);
void set_key_made_at_start_for_tests(bool made);
}  // namespace detail

}  // namespace quorvane::appdb
