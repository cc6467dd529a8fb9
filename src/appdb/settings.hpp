// Settings store.
//
// Small named values of the whole system, addressed by category and key
// ("app", "alerts", "charts"), kept in the table `settings` of the
// application database, each encrypted with the installation key as a
// Fernet token. Reads go through a per-process cache whose entries live 30
// seconds (a missing value is cached too); a write drops the cached entry of
// its key at once. Every write to the settings, the servers or the
// repositories, by any console, moves a change counter in the application
// database in the same transaction (a trigger); a read looks at that counter
// when it last did so at least two seconds before, and a moved counter drops
// the whole cache, so another console's change is seen within seconds. The cache lock is held only for the look-up, the store
// and the invalidation, never while the database is asked or a value is
// decrypted. Every call opens its own connection and closes it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace quorvane::appdb {

inline constexpr double kSettingsCacheTtlSec = 30.0;
// Least interval between two looks at the change counter on reads.
inline constexpr double kSettingsCheckIntervalSec = 2.0;

// ---- Functions ----

// The stored text, trimmed, or nothing (no row, blank, undecryptable, or the
// database unreachable: each logged as a warning). Never throws.
std::optional<std::string> get_setting(std::string_view category, std::string_view key);

// What one read of a stored setting found: a value (trimmed, not blank),
// none (no row, or blank text), a row that does not decrypt under the
// installation key, or no answer from the database. For a writer that must
// tell "nothing stored" from "stored but not readable now".
enum class SettingReadState { found, none, undecryptable, read_failed };
struct SettingRead {
  SettingReadState state = SettingReadState::none;
  std::string value;  // set when found
  std::optional<std::string> stored;  // the row's stored token, when a row was read
};
// Reads (category, key) from the store itself, not the cache, and logs as
// get_setting does. Never throws.
SettingRead read_setting(std::string_view category, std::string_view key);

// Stores `value` for (category, key) in one statement, and only while the
// row is as `seen` found it: still missing, or still holding the very token
// read. Returns false when another writer got there first (the row is then
// left as it is). Throws, as set_setting does, when the write fails.
bool set_setting_if_unchanged(std::string_view category, std::string_view key, std::string_view value,
                              const SettingRead& seen);

// get_setting for several keys of one category, in their order, with the
// same results, warnings and cache entries, but one database connection for
// all the keys that are not fresh in the cache. When that connection or its
// query fails, each of those keys logs its "get_setting: błąd odczytu"
// warning, reads as nothing and stays uncached.
std::vector<std::optional<std::string>> get_settings(std::string_view category,
                                                     const std::vector<std::string>& keys);

// Stores `value` (untrimmed) encrypted; nothing or a blank value is ignored.
// An encryption failure is logged as a warning and swallowed; a database
// failure is logged as an error and rethrown (appdb::PgError).
void set_setting(std::string_view category, std::string_view key, std::optional<std::string_view> value);

// Looks at the change counter (when `force`, or when the last look is at
// least kSettingsCheckIntervalSec old) and drops the whole cache when it
// moved since the last look. True when it moved. Never throws: a counter that
// cannot be read changes nothing.
bool check_stored_settings(bool force);
// How often the counter was seen to move: a table built from the store
// before the number changed may hold values that are no longer stored.
std::uint64_t stored_settings_generation();

// Drops the cached entry of (category, key), or every entry when `category`
// is nothing (the change counter is then read afresh at the next read).
void invalidate_setting_cache(std::optional<std::string_view> category = {},
                              std::optional<std::string_view> key = {});

// The value encoding: the token (ASCII bytes) of the UTF-8 text under the
// current installation key, and back (no trimming). Throw on failure
// (core::InvalidToken for another key or damaged data, core::InvalidValueError
// for a plaintext that is not UTF-8, core::RuntimeFailure without a key).
std::string encrypt_value(std::string_view value);
std::string decrypt_value(std::string_view token);

namespace detail {
// Test seams: the clock of the cache's time stamps (null = the system clock).
void set_settings_clock(core::Clock* clock);
// Number of cached pairs.
std::size_t settings_cache_size();
// Runs `hook` in set_setting_if_unchanged before it writes (empty = none).
void set_before_conditional_write_for_tests(std::function<void()> hook);
}  // namespace detail

}  // namespace quorvane::appdb
