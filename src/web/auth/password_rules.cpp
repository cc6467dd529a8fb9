/*
 * Checks a new password in one pass over its code points, collecting which character classes
 * occur. Length is judged before the classes, so a short password gets only the length message.
 */
#include "web/auth/password_rules.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

namespace quorvane::web::auth {

PasswordVerdict validate_password_strength(std::string_view password) {
  if (password.empty()) return {false, "Hasło nie może być puste"};

  bool upper = false, lower = false, digit = false, special = false;
  std::size_t characters = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(password.data());
  const auto length = static_cast<int32_t>(password.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    ++characters;
    if (c < 0) continue;  // malformed byte sequence
    if (u_hasBinaryProperty(c, UCHAR_UPPERCASE)) upper = true;
    if (u_hasBinaryProperty(c, UCHAR_LOWERCASE)) lower = true;
    const auto numeric = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
    // Superscript two counts as a digit through U_NT_DIGIT; a fraction such as one half has
    // another numeric type and does not.
    if (numeric == U_NT_DECIMAL || numeric == U_NT_DIGIT) digit = true;
    // The range test must precede the cast: U+0121 cut to one byte would be 0x21, the exclamation
    // mark.
    if (c < 0x80 && kSpecialCharacters.find(static_cast<char>(c)) != std::string_view::npos) special = true;
  }
  if (characters < 8) return {false, "Hasło musi mieć minimum 8 znaków"};

  // For "abcdefgh" the list holds the upper-case, digit and special-character texts, joined by
  // commas into one message.
  std::vector<std::string_view> missing;
  if (!upper) missing.emplace_back("wielką literę");
  if (!lower) missing.emplace_back("małą literę");
  if (!digit) missing.emplace_back("cyfrę");
  if (!special) missing.emplace_back("znak specjalny (!@#$%^&*()_+-=[]{}|;:,.<>?)");
  if (missing.empty()) return {true, ""};
  std::string message = "Hasło musi zawierać: ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i) message += ", ";
    message += missing[i];
  }
  return {false, message};
}

}  // namespace quorvane::web::auth
