// Password rules: the strength rule a new account password must meet.
//
// A pure function without state. Account creation, the password change of
// the account API and the first-run wizard apply it to a new password; the
// refusal texts are fixed Polish texts shown inside the caller's own message.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quorvane::web::auth {

// The characters that count as special characters, and no others.
inline constexpr std::string_view kSpecialCharacters = "!@#$%^&*()_+-=[]{}|;:,.<>?";

struct PasswordVerdict {
  bool ok = false;
  std::string message;  // empty when ok
};

// Judges `password` (UTF-8, not trimmed): empty, shorter than 8 code points,
// or missing an upper-case letter, a lower-case letter, a digit or a special
// character. Never throws; bytes that are not valid UTF-8 count as one
// character each and belong to no class.
PasswordVerdict validate_password_strength(std::string_view password);

}  // namespace quorvane::web::auth
