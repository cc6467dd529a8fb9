// Sessions: signed cookie data, authority kept on the server.
//
// The session is a small JSON object kept in the browser's "session" cookie:
// base64url of the compact JSON, a dot, and base64url of its HMAC-SHA256
// under the application's secret key. It is signed, not encrypted: it holds
// the signed-in user's name, the session id, the language and a few flags,
// never a secret. A cookie whose signature does not verify (altered, or
// signed under another secret) counts as no session. The cookie is
// HttpOnly, SameSite=Lax, Secure over TLS (or behind a loopback proxy that
// says https), has no expiry (it ends when the browser closes) and is
// written back only when the session changed.
//
// Authority lives on the server (SessionStore): a sign-in creates a random
// session id whose SHA-256 the application database keeps with the user
// name, the creation and the last use. Each request's cookie is checked
// against that row, and role, permissions and user id are taken from the
// users row (or the configuration administrator's settings), cached for at
// most 5 seconds; whatever the cookie says of them is replaced. A session
// ends at logout, after `session_idle_hours` (12) without use, and
// `session_lifetime_days` (7) after sign-in; a password change or reset,
// blocking, deletion, or a role or permission change ends all sessions of
// that user.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace quorvane::web {

inline constexpr const char* kSessionCookie = "session";

class Session {
 public:
  Session() = default;
  explicit Session(core::json data);

  bool empty() const { return data_.empty(); }
  bool contains(std::string_view key) const;
  // The value of `key`, or null.
  core::json get(std::string_view key) const;
  // The value when it is a string; nullopt otherwise.
  std::optional<std::string> get_string(std::string_view key) const;
  // True only when the value is the JSON true.
  bool get_bool(std::string_view key) const;

  void set(std::string_view key, core::json value);
  void erase(std::string_view key);
  void clear();

  const core::json& data() const { return data_; }
  // True once set/erase/clear changed something.
  bool modified() const { return modified_; }

 private:
  core::json data_ = core::json::object();
  bool modified_ = false;
};

// Cookie value for `data` signed under `secret`.
std::string sign_session(const core::json& data, std::string_view secret);
// The session data of a cookie value, or nullopt when the value is malformed
// or its signature does not verify under `secret`.
std::optional<core::json> verify_session(std::string_view cookie_value, std::string_view secret);

// The Set-Cookie header value for a session (an empty session deletes the
// cookie).
std::string session_cookie_header(const Session& session, std::string_view secret, bool secure);

// The session keys that carry authority: never trusted from the cookie.
inline constexpr const char* kSessionIdKey = "sid";

struct SessionLimits {
  std::chrono::seconds idle{12 * 3600};
  std::chrono::seconds lifetime{7 * 24 * 3600};
};
// The limits from the runtime settings session_idle_hours and
// session_lifetime_days (defaults 12 and 7; values below 1 keep the default).
SessionLimits configured_session_limits();

class SessionStore {
 public:
  explicit SessionStore(const core::Clock& clock = core::system_clock());

  // A new session of `username`; answers the id for the cookie. Throws on
  // database failures.
  std::string create(const std::string& username);
  // The cookie's data with authority from the server: a valid session gets
  // role, permissions and user_id of the account; an unknown, ended or
  // expired session, a blocked or deleted account, or a failure to check
  // loses user, role, permissions, user_id and sid. Data without a user
  // pass unchanged (less any authority keys).
  core::json authorize(core::json data);
  // Ends one session (logout).
  void end(const std::string& session_id);
  // Ends every session of a user.
  void end_user(const std::string& username);
  // Ends every session of the account with this users.id.
  void end_user_id(std::int64_t user_id);
  // Drops what is cached of a user's sessions: their next request reads the
  // account's row again (a change of its permissions).
  void forget_user(const std::string& username);
  // Forgets the cache (tests; a settings change).
  void forget_cache();
  // Test and manual-clock use: override the limits (nullopt: the settings).
  void set_limits(std::optional<SessionLimits> limits);

 private:
  struct Cached {
    std::chrono::steady_clock::time_point fetched;
    std::string username;
    bool valid = false;
    std::string role;
    core::json permissions;
    std::int64_t user_id = 0;
    std::int64_t last_used = 0;  // epoch seconds stored
  };
  std::int64_t now_seconds() const;
  SessionLimits limits() const;
  std::optional<Cached> load(const std::string& digest, const std::string& username);

  const core::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Cached> cache_;
  // Counts the forgets: a row read before one is not cached after it.
  std::uint64_t generation_ = 0;
  std::optional<SessionLimits> limits_;
};

// The process's store.
SessionStore& session_store();
// Creates the sessions table when missing (the application schema's step;
// the store also runs it once before its first statement). Throws.
void ensure_sessions_schema();

// The secret the application signs with (set once at start).
void set_secret_key(std::string secret);
const std::string& secret_key();

}  // namespace quorvane::web
