// Password hashes: bcrypt through libcrypt.
//
// New hashes are bcrypt variant 2b at cost 12 with a fresh salt, over the
// password's UTF-8 bytes. Existing 2a, 2b and 2y hashes verify. bcrypt reads
// at most 72 bytes of a password; longer passwords are cut there, the same
// way in hashing and in checking.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::web::auth {

inline constexpr unsigned long kBcryptCost = 12;

// The bcrypt hash text (60 characters) of `password`. Throws
// core::InvalidValueError for a password holding a NUL byte (it would be cut
// short there), core::RuntimeFailure when libcrypt fails.
std::string hash_password(std::string_view password, unsigned long cost = kBcryptCost);

// Whether `password` matches `stored_hash`. Returns false for a password
// holding a NUL byte. Throws core::InvalidValueError when `stored_hash` is not
// a bcrypt hash libcrypt can read (a malformed stored value).
bool check_password(std::string_view password, std::string_view stored_hash);

}  // namespace quorvane::web::auth
