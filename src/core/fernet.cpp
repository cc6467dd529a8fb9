/*
 * Builds and opens Fernet tokens with the two key halves that the constructor sets and nothing
 * changes afterwards. Encrypting stamps the time, adds a fresh IV, encrypts and signs the result.
 * Every reading path goes through verified_payload, which checks the signature before the time
 * stamp is used or anything is decrypted. Decrypting with a time limit checks the age first and
 * then calls the unlimited form, so such a token is verified twice.
 */
#include "core/fernet.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <memory>

#include "core/crypto.hpp"

namespace quorvane::core {

namespace {

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kHeaderSize = 1 + 8 + 16;  // version, time, IV
constexpr std::size_t kMacSize = 32;
constexpr std::int64_t kMaxClockSkew = 60;

// URL-safe base64 as the format's other implementations read it: padding
// required, either alphabet accepted. Nothing when the text does not decode.
std::optional<std::string> decode_b64url_padded(std::string_view text) {
  // The decoder called below tolerates missing padding, so the multiple-of-four rule has to be
  // enforced here.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string normalised(text);
  for (char& c : normalised) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  try {
    return base64url_decode(normalised);
  } catch (const InvalidValueError&) {
    return std::nullopt;
  }
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Lets the unique_ptr free the context on every way out, including the throws and early returns.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// AES-128-CBC with PKCS#7 padding; nothing when decryption fails (padding).
std::optional<std::string> aes128_cbc(bool encrypt, std::string_view key, std::string_view iv,
                                      std::string_view input) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw RuntimeFailure("EVP_CIPHER_CTX_new failed");
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1)
    throw RuntimeFailure("AES initialisation failed");
  // Padding adds 1 to 16 bytes, so the output may exceed the input by a whole block: 16 bytes
  // encrypt to 32, 5 bytes to 16.
  std::string out(input.size() + 16, '\0');
  int len1 = 0;
  int len2 = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len1,
                       reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1)
    return std::nullopt;
  // Writes the last block behind the `len1` bytes already there. When decrypting, this is the step
  // that detects bad padding.
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len1, &len2) != 1)
    return std::nullopt;
  out.resize(static_cast<std::size_t>(len1 + len2));
  return out;
}

}  // namespace

Fernet::Fernet(std::string_view key) {
  auto raw = decode_b64url_padded(key);
  if (!raw || raw->size() != 32)
    throw InvalidValueError("Fernet key must be 32 url-safe base64-encoded bytes.");
  // The order is fixed by the format; swapping the halves would make existing tokens fail
  // verification.
  signing_key_ = raw->substr(0, 16);
  encryption_key_ = raw->substr(16, 16);
}

std::string Fernet::generate_key() { return base64url_encode(random_bytes(32), true); }

std::string Fernet::encrypt(std::string_view plaintext) const {
  return encrypt_at_time(plaintext, unix_now(), random_bytes(16));
}

std::string Fernet::encrypt_at_time(std::string_view plaintext, std::int64_t unix_seconds,
                                    std::string_view iv16) const {
  if (iv16.size() != 16) throw InvalidValueError("Fernet IV must be 16 bytes");
  auto ciphertext = aes128_cbc(true, encryption_key_, iv16, plaintext);
  if (!ciphertext) throw RuntimeFailure("AES encryption failed");
  std::string data;
  data.reserve(kHeaderSize + ciphertext->size() + kMacSize);
  data.push_back(static_cast<char>(kVersion));
  auto ts = static_cast<std::uint64_t>(unix_seconds);
  // Most significant byte first: a time of 258 ends in the bytes 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<char>((ts >> shift) & 0xFF));
  data.append(iv16);
  data.append(*ciphertext);
  // The MAC is computed over the data as it stands before the append, so it covers version, time,
  // IV and ciphertext but not itself.
  data.append(hmac_sha256(signing_key_, data));
  return base64url_encode(data, true);
}

std::string Fernet::verified_payload(std::string_view token, std::int64_t* timestamp) const {
  auto data = decode_b64url_padded(token);
  // The minimum is 25 + 16 + 32 = 73 bytes, because even an empty plaintext encrypts to one full
  // padding block. It also keeps the fixed offsets below in range.
  if (!data || data->size() < kHeaderSize + 16 + kMacSize) throw InvalidToken();
  if (static_cast<unsigned char>((*data)[0]) != kVersion) throw InvalidToken();
  std::string_view view(*data);
  std::string_view signed_part = view.substr(0, view.size() - kMacSize);
  std::string_view mac = view.substr(view.size() - kMacSize);
  if (!constant_time_equal(hmac_sha256(signing_key_, signed_part), mac)) throw InvalidToken();
  std::uint64_t ts = 0;
  for (std::size_t i = 1; i <= 8; ++i) ts = (ts << 8) | static_cast<unsigned char>(view[i]);
  if (timestamp) *timestamp = static_cast<std::int64_t>(ts);
  // Returned as a copy, since the views point into `data`, which ends with this call.
  return std::string(signed_part);
}

std::string Fernet::decrypt(std::string_view token, std::optional<std::int64_t> ttl_seconds) const {
  if (ttl_seconds) return decrypt_at_time(token, *ttl_seconds, unix_now());
  std::string signed_part = verified_payload(token, nullptr);
  std::string_view view(signed_part);
  // The IV follows the version byte and the 8 time bytes, hence offset 9.
  std::string_view iv = view.substr(9, 16);
  std::string_view ciphertext = view.substr(kHeaderSize);
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) throw InvalidToken();
  auto plain = aes128_cbc(false, encryption_key_, iv, ciphertext);
  // Bad padding raises the same error as a bad signature, so callers handle one kind of refusal.
  if (!plain) throw InvalidToken();
  return *plain;
}

std::string Fernet::decrypt_at_time(std::string_view token, std::int64_t ttl_seconds,
                                    std::int64_t now_unix_seconds) const {
  std::int64_t ts = 0;
  verified_payload(token, &ts);
  // The limit itself is still accepted: with a stamp of 1000 and a limit of 60, 1060 passes and
  // 1061 is refused.
  if (ts + ttl_seconds < now_unix_seconds) throw InvalidToken();
  // Allows for clocks that differ between machines: at 1000, a stamp of 1060 passes and 1061 does
  // not.
  if (now_unix_seconds + kMaxClockSkew < ts) throw InvalidToken();
  // Must pass no limit, or decrypt would call back into this method without end.
  return decrypt(token, std::nullopt);
}

std::int64_t Fernet::extract_timestamp(std::string_view token) const {
  std::int64_t ts = 0;
  verified_payload(token, &ts);
  return ts;
}

}  // namespace quorvane::core
