#include "appdb/settings.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "appdb/installation_key.hpp"
#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace quorvane::appdb {

namespace {

using Pair = std::pair<std::string, std::string>;

struct CacheEntry {
  std::optional<std::string> value;
  double stamp = 0.0;
};

// Guards the cache; never held during database access or decryption.
std::mutex g_settings_cache_lock;
std::map<Pair, CacheEntry> g_settings_cache;
// Counts the invalidations: a read that began before one (and so may hold
// the value from before a write) does not cache what it read.
std::uint64_t g_invalidations = 0;
// The change counter of the application database as last read (nothing
// before the first read and after a full invalidation), when it was last
// looked at, and how often it was seen to move. Guarded by the cache lock.
std::optional<std::int64_t> g_seen_changes;
double g_last_change_check = -std::numeric_limits<double>::infinity();
std::uint64_t g_generation = 0;
std::atomic<core::Clock*> g_clock{nullptr};

double now_seconds() {
  core::Clock* clock = g_clock.load();
  auto tp = clock ? clock->now() : core::system_clock().now();
  return std::chrono::duration<double>(tp.time_since_epoch()).count();
}

// The test hook of set_setting_if_unchanged.
std::mutex g_before_write_lock;
std::function<void()> g_before_write;

std::function<void()> before_conditional_write() {
  std::lock_guard<std::mutex> lock(g_before_write_lock);
  return g_before_write;
}

std::shared_ptr<const InstallationKey> require_key() {
  auto key = installation_key();
  if (!key) throw core::RuntimeFailure("installation key not loaded");
  return key;
}

}  // namespace

std::string encrypt_value(std::string_view value) { return require_key()->cipher.encrypt(value); }

std::string decrypt_value(std::string_view token) {
  std::string plain = require_key()->cipher.decrypt(token);
  if (!core::is_valid_utf8(plain)) throw core::InvalidValueError("'utf-8' codec can't decode the stored value");
  return plain;
}

namespace {

std::uint64_t invalidations() {
  std::lock_guard<std::mutex> lock(g_settings_cache_lock);
  return g_invalidations;
}

// The cached result of `pair` when it is fresh at `now`.
std::optional<std::optional<std::string>> cached_result(const Pair& pair, double now) {
  std::lock_guard<std::mutex> lock(g_settings_cache_lock);
  auto it = g_settings_cache.find(pair);
  if (it != g_settings_cache.end() && now - it->second.stamp < kSettingsCacheTtlSec) return it->second.value;
  return std::nullopt;
}

// Decodes a stored token as the reader hands it out: trimmed text, nothing
// for blank text, nothing (with the warning) for a token that does not
// decode.
std::optional<std::string> decode_stored(const Pair& pair, const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  try {
    std::string text = core::trim(decrypt_value(*token));
    if (!text.empty()) return text;
  } catch (const std::exception& e) {
    core::log_warning("get_setting: błąd dekodowania {}.{}: {}", pair.first, pair.second, e.what());
  }
  return std::nullopt;
}

// Caches what a read that began after `seen` invalidations found, unless
// the cache was invalidated since.
void store_result(const Pair& pair, const std::optional<std::string>& result, double stamp, std::uint64_t seen) {
  std::lock_guard<std::mutex> lock(g_settings_cache_lock);
  if (g_invalidations != seen) return;
  g_settings_cache[pair] = CacheEntry{result, stamp};
}

}  // namespace

bool check_stored_settings(bool force) {
  {
    std::lock_guard<std::mutex> lock(g_settings_cache_lock);
    const double now = now_seconds();
    if (!force && now - g_last_change_check < kSettingsCheckIntervalSec) return false;
    // Taken before the read, so that readers meanwhile do not ask as well.
    g_last_change_check = now;
  }
  if (!app_db_configured()) return false;
  std::optional<std::int64_t> counter;
  try {
    PgLease conn = app_db_pool().lease(5);
    PgResult r = conn.exec("SELECT counter FROM settings_changes WHERE id = 1");
    if (!r.empty() && r.at(0, 0)) counter = core::parse_python_int(*r.at(0, 0));
  } catch (const std::exception& e) {
    // The reads that follow meet the same fault and tell it. A counter that
    // cannot be read (a database without it) is asked again only after the
    // cache's lifetime, not at every read.
    if (core::log_enabled(core::LogLevel::debug))
      core::log_message(core::LogLevel::debug, fmt::format("check_stored_settings: {}", e.what()));
    std::lock_guard<std::mutex> lock(g_settings_cache_lock);
    g_last_change_check = now_seconds() + kSettingsCacheTtlSec - kSettingsCheckIntervalSec;
    return false;
  }
  if (!counter) return false;
  std::lock_guard<std::mutex> lock(g_settings_cache_lock);
  if (g_seen_changes == counter) return false;
  // The cache goes before the new generation shows: whoever reloads on
  // seeing the generation move reads the store afresh.
  g_settings_cache.clear();
  ++g_invalidations;
  g_seen_changes = counter;
  ++g_generation;
  return true;
}

std::uint64_t stored_settings_generation() {
  std::lock_guard<std::mutex> lock(g_settings_cache_lock);
  return g_generation;
}

namespace {

// The stored (encrypted) value of one setting; nothing when there is no row.
// Throws when the store cannot be read.
std::optional<std::string> stored_token(const Pair& pair) {
  PgLease conn = app_db_pool().lease(5);
  PgResult r = conn.query("SELECT value FROM settings WHERE category=$1 AND key=$2;", pair.first, pair.second);
  if (r.empty()) return std::nullopt;
  return r.bytes(0, 0);
}

void log_read_failure(const Pair& pair, const std::exception& e) {
  core::log_warning("get_setting: błąd odczytu {}.{}: {}", pair.first, pair.second, e.what());
}

}  // namespace

std::optional<std::string> get_setting(std::string_view category, std::string_view key) {
  check_stored_settings(false);
  Pair pair{std::string(category), std::string(key)};
  const double stamp = now_seconds();
  if (auto hit = cached_result(pair, stamp)) return *hit;
  const std::uint64_t seen = invalidations();
  std::optional<std::string> token;
  try {
    token = stored_token(pair);
  } catch (const std::exception& e) {
    log_read_failure(pair, e);
    return std::nullopt;
  }
  std::optional<std::string> result = decode_stored(pair, token);
  store_result(pair, result, stamp, seen);
  return result;
}

SettingRead read_setting(std::string_view category, std::string_view key) {
  const Pair pair{std::string(category), std::string(key)};
  std::optional<std::string> token;
  try {
    token = stored_token(pair);
  } catch (const std::exception& e) {
    log_read_failure(pair, e);
    return {SettingReadState::read_failed, {}, std::nullopt};
  }
  if (!token) return {};
  try {
    std::string text = core::trim(decrypt_value(*token));
    if (text.empty()) return {SettingReadState::none, {}, token};
    return {SettingReadState::found, std::move(text), token};
  } catch (const std::exception& e) {
    core::log_warning("get_setting: błąd dekodowania {}.{}: {}", pair.first, pair.second, e.what());
    return {SettingReadState::undecryptable, {}, token};
  }
}

bool set_setting_if_unchanged(std::string_view category, std::string_view key, std::string_view value,
                              const SettingRead& seen) {
  const std::string token = encrypt_value(value);
  if (const auto hook = before_conditional_write()) hook();
  bool written = false;
  try {
    PgConnection conn = app_db_connect();
    const PgResult r =
        seen.stored ? conn.query("UPDATE settings SET value = $3 WHERE category = $1 AND key = $2 AND value = $4 "
                                 "RETURNING key;",
                                 category, key, PgParam::bytes(token), PgParam::bytes(*seen.stored))
                    : conn.query("INSERT INTO settings (category, key, value) VALUES ($1, $2, $3) "
                                 "ON CONFLICT (category, key) DO NOTHING RETURNING key;",
                                 category, key, PgParam::bytes(token));
    written = !r.empty();
  } catch (const std::exception& e) {
    core::log_error("set_setting: błąd zapisu {}.{}: {}", category, key, e.what());
    throw;
  }
  invalidate_setting_cache(category, key);
  return written;
}

std::vector<std::optional<std::string>> get_settings(std::string_view category,
                                                     const std::vector<std::string>& keys) {
  check_stored_settings(false);
  const double stamp = now_seconds();
  std::vector<std::optional<std::string>> results(keys.size());
  std::vector<std::size_t> misses;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (auto hit = cached_result(Pair{std::string(category), keys[i]}, stamp)) results[i] = *hit;
    else misses.push_back(i);
  }
  if (misses.empty()) return results;
  const std::uint64_t seen = invalidations();

  // One query for every key that was not fresh in the cache.
  std::map<std::string, std::optional<std::string>> tokens;
  try {
    std::string sql = "SELECT key, value FROM settings WHERE category=$1 AND key IN (";
    std::vector<PgParam> params{PgParam(category)};
    for (std::size_t m = 0; m < misses.size(); ++m) {
      if (m) sql += ", ";
      sql += "$" + std::to_string(m + 2);
      params.emplace_back(keys[misses[m]]);
    }
    sql += ")";
    PgLease conn = app_db_pool().lease(5);
    PgResult r = conn.exec(sql, params);
    for (std::size_t row = 0; row < r.rows(); ++row)
      if (r.at(row, 0)) tokens[*r.at(row, 0)] = r.bytes(row, 1);
  } catch (const std::exception& e) {
    // As key-by-key reads would: one warning per key, nothing cached.
    for (std::size_t i : misses)
      core::log_warning("get_setting: błąd odczytu {}.{}: {}", category, keys[i], e.what());
    return results;
  }
  for (std::size_t i : misses) {
    Pair pair{std::string(category), keys[i]};
    auto it = tokens.find(keys[i]);
    results[i] = decode_stored(pair, it == tokens.end() ? std::nullopt : it->second);
    store_result(pair, results[i], stamp, seen);
  }
  return results;
}

void set_setting(std::string_view category, std::string_view key, std::optional<std::string_view> value) {
  if (!value || core::trim(*value).empty()) return;
  std::string token;
  try {
    token = encrypt_value(*value);
  } catch (const std::exception& e) {
    core::log_warning("set_setting: błąd szyfrowania dla {}.{}: {}", category, key, e.what());
    return;
  }
  try {
    PgConnection conn = app_db_connect();
    conn.query(
        "INSERT INTO settings (category, key, value) VALUES ($1, $2, $3) "
        "ON CONFLICT (category, key) DO UPDATE SET value = EXCLUDED.value;",
        category, key, PgParam::bytes(token));
  } catch (const std::exception& e) {
    core::log_error("set_setting: błąd zapisu {}.{}: {}", category, key, e.what());
    throw;
  }
  invalidate_setting_cache(category, key);
}

void invalidate_setting_cache(std::optional<std::string_view> category, std::optional<std::string_view> key) {
  std::lock_guard<std::mutex> lock(g_settings_cache_lock);
  ++g_invalidations;
  if (!category) {
    g_settings_cache.clear();
    // The counter is read again at the next read: after a switch of the
    // application database (or of tests) the old number means nothing.
    g_seen_changes.reset();
    g_last_change_check = -std::numeric_limits<double>::infinity();
    return;
  }
  g_settings_cache.erase(Pair{std::string(*category), key ? std::string(*key) : std::string()});
}

namespace detail {

void set_settings_clock(core::Clock* clock) { g_clock.store(clock); }

void set_before_conditional_write_for_tests(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_before_write_lock);
  g_before_write = std::move(hook);
}

std::size_t settings_cache_size() {
  std::lock_guard<std::mutex> lock(g_settings_cache_lock);
  return g_settings_cache.size();
}

}  // namespace detail

}  // namespace quorvane::appdb
