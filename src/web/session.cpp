// Signed-cookie sessions: encoding, signature and the cookie header.
#include "web/session.hpp"

#include <mutex>

#include "core/crypto.hpp"
#include "core/errors.hpp"

namespace quorvane::web {

namespace {
std::mutex g_secret_mutex;
std::string g_secret;
// Domain separation: the session signature never equals another HMAC the
// program makes under the same secret.
constexpr std::string_view kSalt = "quorvane-session\n";
}  // namespace

Session::Session(core::json data) {
  if (data.is_object()) data_ = std::move(data);
}

bool Session::contains(std::string_view key) const { return data_.contains(std::string(key)); }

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
  const std::string expected = core::hmac_sha256(secret, std::string(kSalt) + payload);
  if (!core::constant_time_equal(mac, expected)) return std::nullopt;
  std::string text;
  try {
    text = core::base64url_decode(payload);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto parsed = core::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string session_cookie_header(const Session& session, std::string_view secret, bool secure) {
  std::string out = std::string(kSessionCookie) + "=";
  if (session.empty()) {
    out += "; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";
  } else {
    out += sign_session(session.data(), secret);
  }
  out += "; HttpOnly; Path=/; SameSite=Lax";
  if (secure) out += "; Secure";
  return out;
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
