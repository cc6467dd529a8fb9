/*
 * Checks Fernet tokens against a published vector, a token made elsewhere and round trips, then
 * checks what is refused. A malformed key throws InvalidValueError when the object is built, while
 * a refused token throws InvalidToken when it is read. The calls ending in _at_time take the clock
 * as an argument, and encryption also takes the IV, which makes their results repeatable.
 */
#include "core/fernet.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/crypto.hpp"

namespace qc = quorvane::core;

namespace {

// The format's published vector: key, time 1985-10-26T08:20:00Z, IV 00..0f.
constexpr const char* kVectorKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char* kVectorToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr std::int64_t kVectorTime = 499162800;

std::string iv_0_to_15() {
  std::string iv;
  for (int i = 0; i < 16; ++i) iv.push_back(static_cast<char>(i));
  return iv;
}

}  // namespace

TEST(Fernet, GeneratesThePublishedToken) {
  qc::Fernet f(kVectorKey);
  EXPECT_EQ(f.encrypt_at_time("hello", kVectorTime, iv_0_to_15()), kVectorToken);
}

TEST(Fernet, VerifiesThePublishedTokenWithinItsTimeLimit) {
  qc::Fernet f(kVectorKey);
  EXPECT_EQ(f.decrypt_at_time(kVectorToken, 60, kVectorTime + 1), "hello");
  EXPECT_EQ(f.decrypt(kVectorToken), "hello");  // no age limit
  EXPECT_EQ(f.extract_timestamp(kVectorToken), kVectorTime);
}

TEST(Fernet, RefusesTokensOutsideTheTimeLimit) {
  qc::Fernet f(kVectorKey);
  // With a limit of 60 seconds, an age of 61 is refused and an age of exactly 60 still passes.
  EXPECT_THROW(f.decrypt_at_time(kVectorToken, 60, kVectorTime + 61), qc::InvalidToken);
  // A token stamped 61 seconds ahead of the clock is refused too.
  EXPECT_THROW(f.decrypt_at_time(kVectorToken, 60, kVectorTime - 61), qc::InvalidToken);
  EXPECT_EQ(f.decrypt_at_time(kVectorToken, 60, kVectorTime + 60), "hello");
}

TEST(Fernet, DecryptsATokenOfAnotherImplementation) {
  // Made by another Fernet implementation with the key of bytes 100..131.
  qc::Fernet f("ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4CBgoM=");
  EXPECT_EQ(f.decrypt("gAAAAABrKaCpH3vk1RSGz8sEuCufAjn9uHvFuV-FLlwag5hEGRvlWvkQMX0lw_rddXSqjgxWwzn4TAnM6iHt85g2"
                      "ZoQOs7qnWgYD6I8ZsnD0HBGrV41bqzUc2o6w1nevwbEa2ih_4hUC"),
            "zażółć gęślą jaźń — hasło");
}

TEST(Fernet, RoundTripsAndMakesDistinctTokens) {
  qc::Fernet f(qc::Fernet::generate_key());
  // An empty text and one of exactly 16 bytes each gain a whole block of padding; the NUL bytes
  // show that length does not depend on a terminator.
  for (std::string plain : {std::string(), std::string("x"), std::string(16, 'a'), std::string(1000, '\0')}) {
    auto t1 = f.encrypt(plain);
    auto t2 = f.encrypt(plain);
    // A fresh IV for each call keeps the tokens apart even within the same second.
    EXPECT_NE(t1, t2);
    EXPECT_EQ(f.decrypt(t1), plain);
  }
}

TEST(Fernet, RefusesDamagedTokensAndOtherKeys) {
  qc::Fernet f(kVectorKey);
  std::string tok = kVectorToken;
  std::string flipped_mac = tok;
  // Five from the end lies inside the MAC. The last character before "==" would be a poor choice:
  // four of its six bits are unused, so changing it might leave the decoded bytes the same.
  flipped_mac[tok.size() - 5] = flipped_mac[tok.size() - 5] == 'A' ? 'B' : 'A';
  std::string flipped_body = tok;
  flipped_body[30] = flipped_body[30] == 'A' ? 'B' : 'A';
  const std::string cases[] = {
      "",                                  // empty
      "gAAAAAAdwJ6w",                      // too short
      tok.substr(0, tok.size() - 2),       // padding removed
      "!!!!" + tok.substr(4),              // not base64
      flipped_mac,                         // MAC changed
      flipped_body,                        // ciphertext changed
      qc::base64url_encode("\x81" + qc::base64url_decode(tok).substr(1)),  // version byte
  };
  for (const auto& c : cases) EXPECT_THROW(f.decrypt(c), qc::InvalidToken) << c;
  qc::Fernet other(qc::Fernet::generate_key());
  EXPECT_THROW(other.decrypt(tok), qc::InvalidToken);
}

TEST(Fernet, KeyForm) {
  auto key = qc::Fernet::generate_key();
  // 32 bytes are ten groups of three and two left over: eleven groups of four characters, the last
  // with one "=".
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.back(), '=');
  EXPECT_NE(key, qc::Fernet::generate_key());
  // Keys of 31 and 33 bytes also encode to 44 characters, so checking the text length alone would
  // let them through.
  const std::string bad[] = {"", "set-later", std::string(kVectorKey).substr(0, 43),
                             qc::base64url_encode(std::string(31, 'k')), qc::base64url_encode(std::string(33, 'k'))};
  for (const auto& b : bad) EXPECT_THROW(qc::Fernet{b}, qc::InvalidValueError) << b;
}
