// Runtime settings and option accessors.
//
// The options the running server consults all the time (client-tool paths,
// mail, HTTP address/port/threads, TLS, report look, archive format and
// naming, Gotify and the alert webhook, retention, chart anomalies, and the
// connection values of the active repository and database server) are read
// from the settings store (category "app") with their defaults into one
// process-wide table. A load builds a new table and swaps it in as a whole,
// so a reader sees either the previous or the new content, never a half;
// of two loads that overlap, the one that began last stays in place.
// A loaded table follows the store: a read that finds the store's change
// counter moved (looked at every few seconds, see appdb/settings.hpp) loads
// the table again, so a change another console stored is in force here
// within seconds. A run looks at the counter when it starts and keeps the
// table it started with on its thread (RuntimeSettingsPin): the server and
// repository it resolves are the stored ones, and stay the same throughout.
// The table holds text only; `smtp_port` and `db_port` are whole numbers in
// decimal text.
//
// The active server's password stays in this table (`db_password`): code
// that starts a client tool for that server puts it into the child's
// environment only. Nothing here changes the process environment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace quorvane::appdb {

// The table's entries in their fixed order (49 after a load).
using RuntimeSettingsTable = std::vector<std::pair<std::string, std::string>>;

// ---- Functions ----

// Loads the table (see the unit comment) and sets the log threshold (INFO
// while verbose logging is on, else WARNING). Never throws in normal use.
void load_runtime_settings();

// The current table (empty before the first load; the pinned one on a
// thread that holds a pin). Never null. A loaded table is loaded again first
// when the store changed since (looked at every few seconds).
std::shared_ptr<const RuntimeSettingsTable> runtime_settings();

// Looks at the store's change counter now and loads the table again when the
// stored values changed since it was loaded (a table set from outside, tests,
// stays). Called when a run starts. Never throws in normal use.
void refresh_runtime_settings();

// Holds, for as long as it lives, the table in force when it begins
// (reloaded first when the counter, looked at every few seconds, moved) as
// the table every read on this thread sees. An inner pin on a thread that holds one changes nothing; before the
// first load nothing is pinned.
class RuntimeSettingsPin {
 public:
  RuntimeSettingsPin();
  ~RuntimeSettingsPin();
  RuntimeSettingsPin(const RuntimeSettingsPin&) = delete;
  RuntimeSettingsPin& operator=(const RuntimeSettingsPin&) = delete;

 private:
  bool owner_ = false;
};

// The value of `key`: nothing when the key is missing or stored as the empty
// text. On an empty table this call first runs the loader.
std::optional<std::string> opt(std::string_view key);
// The value of `key`, `default_value` when the key is missing, the empty
// text when it is stored empty. Never loads an empty table.
std::string opt(std::string_view key, std::string_view default_value);
// The value read as a base-10 integer (surrounding blanks allowed), else
// `fallback`. Starts the loader on an empty table.
std::int64_t opt_int(std::string_view key, std::int64_t fallback);
// True for a true word ("1", "true", "yes", "on", trimmed, any case), false
// for any other value, `fallback` for no value. Starts the loader on an
// empty table.
bool opt_bool(std::string_view key, bool fallback = false);

// The refusal of work on "the default server" while no active server is
// set: such work never falls back to the application database's cluster.
inline constexpr const char* kNoActiveServerMessage = "Nie wybrano serwera.";
// Its translation key (English text "No server selected.").
inline constexpr const char* kNoActiveServerKey = "No server selected.";
// The refusal in `lang` (the translation of kNoActiveServerKey; the Polish
// text is kNoActiveServerMessage).
std::string no_active_server_message(std::string_view lang);
// True when the settings name an active server that exists: db_host,
// db_port, db_user and db_password are then its values ("db_server_active"
// of the table). Starts the loader on an empty table.
bool active_server_selected();
// The id of that server ("db_server_id" of the table): nothing unless
// active_server_selected(). Work on "the default server" checks rights
// against this id, the server it acts on.
std::optional<std::int64_t> active_server_id();
// Throws core::InvalidValueError(kNoActiveServerMessage) unless
// active_server_selected().
void assert_active_server_selected();

// The verbose-logging switch (lower-cased, not trimmed; never loads).
bool is_verbose_logging();
// Writes `message` at INFO while verbose logging is on.
void log_debug(std::string_view message);
// The refusal of work that needs the archive key while it cannot be stored.
inline constexpr const char* kBackupKeyNotStoredMessage =
    "Klucz szyfrowania kopii zapasowych nie jest jeszcze zapisany w bazie aplikacji (baza niedostępna). "
    "Operacja wymagająca tego klucza zostaje odrzucona: skonfiguruj bazę aplikacji (/setup) i spróbuj ponownie.";

// The refusal of work that needs the archive key while the stored key does
// not decrypt with this installation's key (a row written under another
// one): it is neither missing nor to be set again.
inline constexpr const char* kBackupKeyUnreadableMessage =
    "The stored archive key cannot be read with this installation's key: it was written under another installation "
    "key, and it is left as it is. Backups stay refused until the installation key it was written under is back.";

// The archive key text: the trimmed setting backup_encryption_key, else the
// installation key once it has been stored in that setting (stored here when
// missing). Throws core::BackupKeyUnreadable kBackupKeyUnreadableMessage when the
// stored row does not decrypt with the installation key, and
// kBackupKeyNotStoredMessage when the key cannot be stored (application
// database unreachable, no installation key) or the stored row could not be
// read: a stored row is never written over.
std::string backup_encryption_key();

// Loose coercions of any JSON value.
bool to_bool(const core::json& v, bool default_value = false);
std::int64_t to_int(const core::json& v, std::int64_t default_value = 0);

namespace detail {
// Empties the table (tests).
void reset_runtime_settings();
// Replaces the table (tests).
void set_runtime_settings(RuntimeSettingsTable table);
// The built-in defaults, as a load would build them now.
RuntimeSettingsTable runtime_defaults();
}  // namespace detail

}  // namespace quorvane::appdb
