#include "web/auth/password_hash.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "core/errors.hpp"

namespace quorvane::web::auth {

namespace {

// Runs crypt_r on a heap-held work area (it is large) and returns the result
// text, or empty text on failure.
std::string run_crypt(const std::string& phrase, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  // libxcrypt marks failure with a result starting with '*'.
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

bool is_bcrypt_text(std::string_view hash) {
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') return false;
  return hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y';
}

}  // namespace

std::string hash_password(std::string_view password, unsigned long cost) {
  if (password.find('\0') != std::string_view::npos)
    throw core::InvalidValueError("Hasło nie może zawierać znaku NUL");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random source makes libcrypt draw the salt from the system.
  if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting) == nullptr)
    throw core::RuntimeFailure("bcrypt: nie można wygenerować soli");
  std::string hash = run_crypt(std::string(password.substr(0, 72)), setting);
  if (hash.empty()) throw core::RuntimeFailure("bcrypt: błąd obliczania skrótu hasła");
  return hash;
}

bool check_password(std::string_view password, std::string_view stored_hash) {
  if (!is_bcrypt_text(stored_hash)) throw core::InvalidValueError("Invalid salt");
  if (password.find('\0') != std::string_view::npos) return false;
  const std::string computed = run_crypt(std::string(password.substr(0, 72)), std::string(stored_hash));
  if (computed.empty()) throw core::InvalidValueError("Invalid salt");
  return computed.size() == stored_hash.size() &&
         CRYPTO_memcmp(computed.data(), stored_hash.data(), computed.size()) == 0;
}

}  // namespace quorvane::web::auth
