/*
 * Checks encoders, digests and random bytes against known vectors and edge cases, including the
 * malformed input that must be refused.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace qc = quorvane::core;

TEST(Crypto, Base64Vectors) {
  // RFC 4648 section 10.
  const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char* enc[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(qc::base64_encode(plain[i]), enc[i]);
    EXPECT_EQ(qc::base64_decode(enc[i]), plain[i]);
  }
  // Bytes fb ff split into the values 62, 63 and 60, so the text holds both characters that differ
  // from plain Base64; false leaves out the padding.
  EXPECT_EQ(qc::base64url_encode("\xfb\xff", false), "-_8");
  EXPECT_EQ(qc::base64url_decode("-_8"), "\xfb\xff");
  EXPECT_EQ(qc::base64url_decode("-_8="), "\xfb\xff");
  // The plain decoder insists on padding, while the URL form above takes text with or without it.
  EXPECT_THROW(qc::base64_decode("Zg"), qc::InvalidValueError);
  EXPECT_THROW(qc::base64_decode("Z!=="), qc::InvalidValueError);
  // One character carries six bits, too few for a byte.
  EXPECT_THROW(qc::base64url_decode("a"), qc::InvalidValueError);
}

TEST(Crypto, DigestsAndHmac) {
  EXPECT_EQ(qc::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(qc::hex_encode(qc::md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  // RFC 4231 test case 2.
  EXPECT_EQ(qc::hex_encode(qc::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The explicit length keeps the leading NUL, which would otherwise end the text at once.
  EXPECT_EQ(qc::hex_decode("00ff10"), std::string("\x00\xff\x10", 3));
  EXPECT_THROW(qc::hex_decode("0g"), qc::InvalidValueError);
  EXPECT_TRUE(qc::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(qc::constant_time_equal("abc", "abd"));
  EXPECT_FALSE(qc::constant_time_equal("abc", "abcd"));
  EXPECT_EQ(qc::random_bytes(32).size(), 32u);
  EXPECT_NE(qc::random_bytes(16), qc::random_bytes(16));
}
