// Sessions: cookie encoding, signature and header; the server-side store.
#include "web/session.hpp"

#include <mutex>

#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "core/json_read.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "web/auth/permissions.hpp"

namespace quorvane::web {

namespace {
std::mutex g_secret_mutex;
std::string g_secret;
// Domain separation: the session signature never equals another HMAC the
// program makes under the same secret.
constexpr std::string_view kSalt = "quorvane-session\n";
}  // namespace

// A value that is not an object, such as null or an array, is dropped and data_ stays an empty
// object, which the key lookups below rely on. modified_ stays false, because loading data is not
// a change.
Session::Session(core::json data) {
  if (data.is_object()) data_ = std::move(data);
}

bool Session::contains(std::string_view key) const { return data_.contains(std::string(key)); }

// Hands out a copy. An absent key and a key holding null give the same answer; contains tells them
// apart.
core::json Session::get(std::string_view key) const {
  auto it = data_.find(std::string(key));
  return it == data_.end() ? core::json() : *it;
}

std::optional<std::string> Session::get_string(std::string_view key) const {
  auto it = data_.find(std::string(key));
  if (it == data_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool Session::get_bool(std::string_view key) const {
  auto it = data_.find(std::string(key));
  return it != data_.end() && it->is_boolean() && it->get<bool>();
}

void Session::set(std::string_view key, core::json value) {
  // operator[] adds an absent key with a null value, so one comparison serves new and old keys.
  // Setting "lang" to "en" twice changes the data the first time and does nothing the second.
  auto& slot = data_[std::string(key)];
  if (slot != value) {
    slot = std::move(value);
    modified_ = true;
  } else if (slot.is_null()) {
    modified_ = true;  // a new key holding null
  }
}

void Session::erase(std::string_view key) {
  if (data_.erase(std::string(key)) > 0) modified_ = true;
}

void Session::clear() {
  if (!data_.empty()) modified_ = true;
  data_ = core::json::object();
}

std::string sign_session(const core::json& data, std::string_view secret) {
  // The payload is in base64url without padding, whose alphabet has no dot, so the dot joined
  // below is the one separator in the value. The HMAC covers the salt and this encoded text, not
  // the JSON itself.
  const std::string payload = core::base64url_encode(data.dump(-1, ' ', true), false);
  const std::string mac = core::hmac_sha256(secret, std::string(kSalt) + payload);
  return payload + "." + core::base64url_encode(mac, false);
}

std::optional<core::json> verify_session(std::string_view cookie_value, std::string_view secret) {
  if (secret.empty() || cookie_value.size() > 8192) return std::nullopt;
  auto dot = cookie_value.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string payload(cookie_value.substr(0, dot));
  std::string mac;
  try {
    mac = core::base64url_decode(cookie_value.substr(dot + 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The signature is checked over the payload exactly as received, before it is decoded or parsed.
  // Unsigned text therefore does not reach the JSON reader, and the order of keys in a fresh dump
  // does not matter.
  const std::string expected = core::hmac_sha256(secret, std::string(kSalt) + payload);
  if (!core::constant_time_equal(mac, expected)) return std::nullopt;
  std::string text;
  try {
    text = core::base64url_decode(payload);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto parsed = core::read_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

std::string session_cookie_header(const Session& session, std::string_view secret, bool secure) {
  std::string out = std::string(kSessionCookie) + "=";
  if (session.empty()) {
    out += "; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";
  } else {
    out += sign_session(session.data(), secret);
  }
  // Both branches share these attributes. A browser replaces or drops a cookie only when name and
  // path match, so a deletion with another Path would leave the old cookie in place.
  out += "; HttpOnly; Path=/; SameSite=Lax";
  if (secure) out += "; Secure";
  return out;
}

// ---------------------------------------------------------------------------
// Server-side store
// ---------------------------------------------------------------------------

namespace {

constexpr auto kAuthorityCache = std::chrono::seconds(5);
// The last use is written at most this often per session.
constexpr std::int64_t kTouchInterval = 60;
constexpr std::size_t kCacheBound = 10'000;

std::mutex g_schema_mutex;
std::string g_schema_ready_for;

std::string schema_key() {
  const auto t = appdb::app_db_target();
  return t.host + "\x1f" + t.port + "\x1f" + t.dbname;
}

void ensure_schema_once() {
  const std::string key = schema_key();
  {
    // The lock ends with this block because ensure_sessions_schema takes the same mutex, which is
    // not recursive. Two first callers may both go on; the statements there tolerate being
    // repeated.
    std::lock_guard lock(g_schema_mutex);
    if (g_schema_ready_for == key) return;
  }
  ensure_sessions_schema();
}

bool is_programming_error(const appdb::PgError& e) {
  // The first two characters of an SQLSTATE are its class. Class 42 covers a missing table or
  // column, for example 42703 for an unknown column; a lost connection is class 08 and is not
  // matched.
  const std::string cls = e.sqlstate().substr(0, 2);
  return cls == "42" || cls == "20" || cls == "21" || cls == "3D" || cls == "3F" || cls == "44";
}

bool configuration_admin(const std::string& username) {
  const std::string admin = config::get("USERNAME");
  const std::string secret = config::get("PASSWORD");
  return !admin.empty() && !secret.empty() && !config::is_placeholder(secret) && admin == username;
}

void strip_identity(core::json& data) {
  for (const char* key : {"user", "role", "permissions", "user_id", kSessionIdKey}) data.erase(key);
}

}  // namespace

void ensure_sessions_schema() {
  std::lock_guard lock(g_schema_mutex);
  auto conn = appdb::app_db_lease();
  conn.exec(
      "CREATE TABLE IF NOT EXISTS web_sessions (id_hash CHAR(64) PRIMARY KEY, username VARCHAR(255) NOT NULL, "
      "created_at BIGINT NOT NULL, last_used BIGINT NOT NULL)");
  conn.exec("CREATE INDEX IF NOT EXISTS web_sessions_username ON web_sessions (username)");
  // Recorded last: if a statement throws, the old key stays and the next caller tries again. A
  // change of host, port or database name gives another key and so another setup.
  g_schema_ready_for = schema_key();
}

SessionLimits configured_session_limits() {
  SessionLimits limits;
  try {
    const auto hours = appdb::opt_int("session_idle_hours", 12);
    const auto days = appdb::opt_int("session_lifetime_days", 7);
    // Each limit is checked alone. With 0 hours and 30 days stored, idle stays at 12 hours while
    // lifetime becomes 30 days.
    if (hours >= 1 && hours <= 24 * 366) limits.idle = std::chrono::hours(hours);
    if (days >= 1 && days <= 3660) limits.lifetime = std::chrono::hours(24 * days);
  } catch (const std::exception&) {
    // The defaults stand.
  }
  return limits;
}

SessionStore::SessionStore(const core::Clock& clock) : clock_(clock) {}

std::int64_t SessionStore::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
}

SessionLimits SessionStore::limits() const {
  {
    std::lock_guard lock(mutex_);
    // Settings are read after the lock is released, so a slow read holds up no other request. A
    // caller must not hold mutex_ already.
    if (limits_) return *limits_;
  }
  return configured_session_limits();
}

void SessionStore::set_limits(std::optional<SessionLimits> limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
  // Cached verdicts were reached under the old limits, so they are dropped, and the new generation
  // keeps a load already under way from storing another one.
  cache_.clear();
  ++generation_;
}

std::string SessionStore::create(const std::string& username) {
  ensure_schema_once();
  // 32 random bytes give 64 hex characters, the length authorize demands. The browser gets this id
  // while the table gets its SHA-256, so a stored row does not reveal a usable id.
  const std::string id = core::hex_encode(core::random_bytes(32));
  const std::int64_t now = now_seconds();
  const SessionLimits l = limits();
  auto conn = appdb::app_db_lease();
  // Sign-in is the moment to drop sessions that ended by time.
  conn.query("DELETE FROM web_sessions WHERE last_used <= $1 OR created_at <= $2",
             static_cast<long long>(now - l.idle.count()), static_cast<long long>(now - l.lifetime.count()));
  conn.query("INSERT INTO web_sessions (id_hash, username, created_at, last_used) VALUES ($1, $2, $3, $3)",
             core::sha256_hex(id), username, static_cast<long long>(now));
  return id;
}

// A refusal comes back as an entry with valid false, not as nullopt, so authorize can cache it
// too. Database failures throw and are not cached.
std::optional<SessionStore::Cached> SessionStore::load(const std::string& digest, const std::string& username) {
  ensure_schema_once();
  Cached entry;
  // Taken before the queries, so the cache age counts from before the row was read and not from
  // when the answer arrived.
  entry.fetched = clock_.steady_now();
  entry.username = username;
  auto conn = appdb::app_db_lease();
  const auto row = conn.query("SELECT username, created_at, last_used FROM web_sessions WHERE id_hash=$1", digest);
  if (row.empty()) return entry;
  if (row.at(0, 0).value_or("") != username) return entry;
  const std::int64_t created = core::parse_python_int(row.at(0, 1).value_or("0")).value_or(0);
  const std::int64_t last_used = core::parse_python_int(row.at(0, 2).value_or("0")).value_or(0);
  const std::int64_t now = now_seconds();
  const SessionLimits l = limits();
  // A session ends at the limit itself: with 12 hours of idle time, one last used exactly 43200
  // seconds ago is removed. The cleanup in create draws the line at the same second.
  if (now - created >= l.lifetime.count() || now - last_used >= l.idle.count()) {
    conn.query("DELETE FROM web_sessions WHERE id_hash=$1", digest);
    return entry;
  }

  appdb::PgResult account;
  bool full = true;
  try {
    account = conn.query("SELECT id, role, COALESCE(blocked, false), permissions FROM users WHERE username=$1", username);
  } catch (const appdb::PgError& e) {
    // The narrower query serves a users table without the blocked or permissions columns. Other
    // failures, such as a lost connection, are passed on and not mistaken for an old table.
    if (!is_programming_error(e)) throw;
    full = false;
    account = conn.query("SELECT id, role FROM users WHERE username=$1", username);
  }
  if (!account.empty()) {
    if (full && account.at(0, 2).value_or("f") == "t") {
      conn.query("DELETE FROM web_sessions WHERE username=$1", username);
      return entry;
    }
    entry.user_id = core::parse_python_int(account.at(0, 0).value_or("0")).value_or(0);
    entry.role = auth::normalized_role(account.at(0, 1));
    if (entry.role == "admin") {
      // Null permissions go with the admin role. Other accounts get an object, which stays empty
      // when the stored text is missing, unreadable or not an object.
      entry.permissions = nullptr;
    } else {
      entry.permissions = core::json::object();
      const std::string text = full ? core::trim(account.at(0, 3).value_or("")) : std::string();
      if (!text.empty()) {
        auto parsed = core::read_json(text);
        if (parsed && parsed->is_object()) entry.permissions = std::move(*parsed);
      }
    }
  } else if (configuration_admin(username)) {
    entry.user_id = 0;
    entry.role = "admin";
    entry.permissions = nullptr;
  } else {
    // The account is gone.
    conn.query("DELETE FROM web_sessions WHERE username=$1", username);
    return entry;
  }
  entry.valid = true;
  entry.last_used = last_used;
  // A session last used 59 seconds ago costs no write, one of 60 seconds does. The stored time can
  // therefore lag behind the real last use.
  if (now - last_used >= kTouchInterval) {
    conn.query("UPDATE web_sessions SET last_used=$1 WHERE id_hash=$2", static_cast<long long>(now), digest);
    entry.last_used = now;
  }
  return entry;
}

core::json SessionStore::authorize(core::json data) {
  if (!data.is_object()) return core::json::object();
  data.erase("role");
  data.erase("permissions");
  data.erase("user_id");
  if (!data.contains("user")) {
    data.erase(kSessionIdKey);
    return data;
  }
  const auto user_it = data.find("user");
  const auto sid_it = data.find(kSessionIdKey);
  if (!user_it->is_string() || sid_it == data.end() || !sid_it->is_string() || sid_it->get<std::string>().size() != 64) {
    strip_identity(data);
    return data;
  }
  const std::string username = user_it->get<std::string>();
  const std::string digest = core::sha256_hex(sid_it->get<std::string>());
  std::optional<Cached> entry;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(digest);
    // An expired entry is left in place and overwritten after the load. The generation is read
    // under the same lock as the lookup, so a forget that comes later is noticed.
    if (it != cache_.end() && clock_.steady_now() - it->second.fetched < kAuthorityCache) entry = it->second;
    generation = generation_;
  }
  if (!entry) {
    try {
      entry = load(digest, username);
    } catch (const std::exception& e) {
      core::log_warning("Sesja: nie udało się sprawdzić sesji użytkownika: {}", e.what());
      strip_identity(data);
      return data;
    }
    std::lock_guard lock(mutex_);
    // A session ended or an account changed while the row was read: what
    // was read serves this request only.
    if (generation == generation_) {
      // A full cache is emptied whole; the price is one database check for each session that
      // returns.
      if (cache_.size() >= kCacheBound) cache_.clear();
      cache_[digest] = *entry;
    }
  }
  // The name is compared again because a cached entry was found by the id's digest alone.
  if (!entry->valid || entry->username != username) {
    strip_identity(data);
    return data;
  }
  data["role"] = entry->role;
  data["permissions"] = entry->permissions;
  data["user_id"] = entry->user_id;
  return data;
}

void SessionStore::end(const std::string& session_id) {
  if (session_id.empty()) return;
  const std::string digest = core::sha256_hex(session_id);
  {
    std::lock_guard lock(mutex_);
    cache_.erase(digest);
    ++generation_;
  }
  ensure_schema_once();
  auto conn = appdb::app_db_lease();
  conn.query("DELETE FROM web_sessions WHERE id_hash=$1", digest);
}

void SessionStore::end_user(const std::string& username) {
  forget_user(username);
  ensure_schema_once();
  auto conn = appdb::app_db_lease();
  conn.query("DELETE FROM web_sessions WHERE username=$1", username);
  // A request that read the session before the delete caches nothing.
  forget_user(username);
}

void SessionStore::forget_user(const std::string& username) {
  std::lock_guard lock(mutex_);
  std::erase_if(cache_, [&](const auto& e) { return e.second.username == username; });
  ++generation_;
}

void SessionStore::end_user_id(std::int64_t user_id) {
  ensure_schema_once();
  std::string username;
  {
    // The lease ends with this block, before end_user takes its own, so one call does not hold two
    // connections. The name comes from the users row, so the row must still exist.
    auto conn = appdb::app_db_lease();
    const auto r = conn.query("SELECT username FROM users WHERE id=$1", static_cast<long long>(user_id));
    if (r.empty() || !r.at(0, 0)) return;
    username = *r.at(0, 0);
  }
  end_user(username);
}

void SessionStore::forget_cache() {
  std::lock_guard lock(mutex_);
  cache_.clear();
  ++generation_;
}

SessionStore& session_store() {
  static SessionStore store;
  return store;
}

void set_secret_key(std::string secret) {
  std::lock_guard lock(g_secret_mutex);
  g_secret = std::move(secret);
}

const std::string& secret_key() {
  std::lock_guard lock(g_secret_mutex);
  return g_secret;
}

}  // namespace quorvane::web
