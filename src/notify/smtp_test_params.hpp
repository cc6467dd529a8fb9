// Test e-mail parameters: the SMTP values of a test message typed on the
// settings page, before they are saved.
//
// Each value comes first from the request's fields, then from the saved
// runtime settings, last from the configuration. The settings view hands in
// the request data (the JSON body, else the form fields), since this module
// cannot see the HTTP request. The saved password is filled in only for the
// saved server and login: a form that names another server or login without
// a password tests with none, so the stored password never goes to a host
// typed into a form. Nothing is validated, sent or logged here.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace quorvane::notify {

struct SmtpTestParams {
  std::string server;
  long port = 25;
  std::string sender;
  std::string recipients;
  std::string login;     // trimmed, possibly empty
  std::string password;  // trimmed, possibly empty
};

// ---- Functions ----

// The request data: `json_body` (the parsed JSON body of a JSON request;
// nothing when the request is not JSON or its body does not parse) when it
// is a non-empty value, else the form fields as a JSON object of texts.
core::json smtp_test_request_data(const std::optional<core::json>& json_body,
                                  const std::map<std::string, std::string>& form);

// The six values (see the unit comment). Throws core::InvalidValueError when
// `request_data` is neither an object nor an empty value (a non-empty array,
// a non-zero number, a non-empty text), as it cannot be read by key.
SmtpTestParams smtp_params_for_test(const core::json& request_data);

// Whether the saved SMTP password may be used with `server`, `port` and
// `login`: only when all three are the saved ones (the host compared without
// letter case), so that a password never follows a changed host or port.
bool stored_smtp_password_follows(const std::string& server, long port, const std::string& login);

}  // namespace quorvane::notify
