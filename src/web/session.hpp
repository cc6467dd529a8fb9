// Signed-cookie sessions.
//
// The session is a small JSON object kept in the browser's "session" cookie:
// base64url of the compact JSON, a dot, and base64url of its HMAC-SHA256
// under the application's secret key. It is signed, not encrypted: it holds
// the signed-in user's name, role, permissions, id and language and a few
// flags, never a secret. A cookie whose signature does not verify (altered,
// or signed under another secret) counts as no session. The cookie is
// HttpOnly, SameSite=Lax, Secure over TLS, has no expiry (it ends when the
// browser closes) and is written back only when the session changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// The secret the application signs with (set once at start).
void set_secret_key(std::string secret);
const std::string& secret_key();

}  // namespace quorvane::web
