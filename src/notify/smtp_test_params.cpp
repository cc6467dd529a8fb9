/*
 * Settles the values of a test e-mail one by one, and keeps no state: the settings and the
 * configuration are read again on each call. smtp_test_request_data chooses the request's fields
 * and smtp_params_for_test builds the SmtpTestParams from them. Server, port and login have to be
 * settled before the password, because stored_smtp_password_follows compares those three results
 * with the saved account.
 */
#include "notify/smtp_test_params.hpp"

#include <initializer_list>
#include <limits>

#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvane::notify {

namespace {

// A value that reads as false: null, false, 0, "", [] and {}.
bool is_empty_value(const core::json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// The text form of a request value (a number as its digits).
std::string text_form(const core::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return core::python_float_str(v.get<double>());
  // A number prints as its digits, so 587 gives "587". The replace handler substitutes invalid
  // UTF-8, where the default one would throw.
  return v.dump(-1, ' ', false, core::json::error_handler_t::replace);
}

// The first usable request value of `keys`, trimmed; the empty text when
// none is usable.
std::string from_form(const core::json& data, std::initializer_list<const char*> keys) {
  if (!data.is_object()) return "";
  for (const char* key : keys) {
    const auto it = data.find(key);
    // A null or blank field counts as not typed, so the next key gets its turn: {"email_user": "
    // ", "smtp_user": "bob"} gives "bob".
    if (it == data.end() || it->is_null()) continue;
    const std::string value = core::trim(text_form(*it));
    if (!value.empty()) return value;
  }
  return "";
}

std::string setting(const char* key) { return appdb::opt(key).value_or(""); }

std::string saved_or_configured(const char* key, const char* config_name) {
  std::string value = setting(key);
  return value.empty() ? config::get(config_name) : value;
}

// Text that does not parse as a number is not zero; it stays as it is and read_port deals with it.
bool digits_zero(const std::string& text) {
  const auto n = core::parse_python_int(core::trim(text));
  return n && *n == 0;
}

// Takes plain digits only: "587" gives 587, while "+587" or "abc" gives 25.
long configured_port() {
  const std::string text = core::trim(config::get("SMTP_PORT"));
  if (core::is_ascii_digits(text)) {
    if (const auto n = core::parse_python_int(text)) return static_cast<long>(*n);
  }
  return 25;
}

// Text that is no number, or one outside the range of long (32 bits on some platforms), falls back
// to the configured port: "abc" with SMTP_PORT at 587 gives 587.
long read_port(const std::string& raw) {
  const auto n = core::parse_python_int(core::trim(raw));
  if (n && *n >= std::numeric_limits<long>::min() && *n <= std::numeric_limits<long>::max())
    return static_cast<long>(*n);
  return configured_port();
}

bool same_host(const std::string& a, const std::string& b) {
  return core::iequals_ascii(core::trim(a), core::trim(b));
}

}  // namespace

core::json smtp_test_request_data(const std::optional<core::json>& json_body,
                                  const std::map<std::string, std::string>& form) {
  // An empty body such as {} gives way to the form. A non-empty array is handed on as it is and
  // makes smtp_params_for_test throw.
  if (json_body && !json_body->is_discarded() && !is_empty_value(*json_body)) return *json_body;
  core::json fields = core::json::object();
  for (const auto& [key, value] : form) fields[key] = value;
  return fields;
}

SmtpTestParams smtp_params_for_test(const core::json& request_data) {
  if (!request_data.is_object() && !is_empty_value(request_data))
    throw core::InvalidValueError("request data cannot be read by key: a JSON object is expected");

  SmtpTestParams p;
  const std::string saved_server = saved_or_configured("smtp_server", "SMTP_SERVER");
  p.server = from_form(request_data, {"smtp_server"});
  if (p.server.empty()) p.server = saved_server;

  std::string raw_port = from_form(request_data, {"smtp_port"});
  if (raw_port.empty()) {
    raw_port = setting("smtp_port");
    // A saved port of 0 means that none is saved, so the configuration decides. A typed 0 does not
    // come this way and stays 0.
    if (raw_port.empty() || digits_zero(raw_port)) raw_port = config::get("SMTP_PORT");
  }
  p.port = read_port(raw_port);

  p.sender = from_form(request_data, {"email_from"});
  if (p.sender.empty()) p.sender = saved_or_configured("email_from", "EMAIL_FROM");
  p.recipients = from_form(request_data, {"email_to"});
  if (p.recipients.empty()) p.recipients = saved_or_configured("email_to", "EMAIL_TO");

  const std::string saved_login = core::trim(saved_or_configured("email_user", "EMAIL_USER"));
  p.login = from_form(request_data, {"email_user", "smtp_user"});
  if (p.login.empty()) p.login = saved_login;

  p.password = from_form(request_data, {"email_pass", "smtp_password"});
  if (p.password.empty() && stored_smtp_password_follows(p.server, p.port, p.login)) {
    // The saved password, only for the saved account on the saved server.
    p.password = core::trim(setting("email_pass"));
    if (p.password.empty()) p.password = core::trim(config::get("EMAIL_PASS"));
    if (config::is_placeholder(p.password)) p.password.clear();
  }
  return p;
}

// Chooses the saved port by the same steps as smtp_params_for_test, so a form without a port
// matches. With 587 saved, a typed 465 gives false and the test runs without the stored password.
// Logins must match exactly, letter case included.
bool stored_smtp_password_follows(const std::string& server, long port, const std::string& login) {
  std::string saved_port = setting("smtp_port");
  if (saved_port.empty() || digits_zero(saved_port)) saved_port = config::get("SMTP_PORT");
  return same_host(server, saved_or_configured("smtp_server", "SMTP_SERVER")) && port == read_port(saved_port) &&
         core::trim(login) == core::trim(saved_or_configured("email_user", "EMAIL_USER"));
}

}  // namespace quorvane::notify
