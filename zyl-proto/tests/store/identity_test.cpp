// Node identity: hex form, key round trips, bad public keys and error texts.
#include "zyl/proto/identity.hpp"

#include <gtest/gtest.h>

namespace zyl::proto::identity {
namespace {

// Checks how node keys turn into bytes and hex and back, and which error each malformed public key
// gives. A seed makes a signing key, which yields the verifying key, whose bytes or hex text are
// then parsed again. Hex text, byte slices and fixed-size arrays are separate ways in, and
// failures come back as IdentityError values that can be compared and printed.
TEST(IdentityHex, is_lower_case_two_digits_per_byte) {
  const std::uint8_t bytes[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "00abff");
  EXPECT_EQ(to_hex({}), "");
}

TEST(IdentityKeys, seed_round_trips_and_public_key_is_deterministic) {
  KeyBytes seed{};
  seed[0] = 7;
  auto a = signing_key_from_bytes(seed);
  auto b = signing_key_from_bytes(seed);
  EXPECT_EQ(secret_key_bytes(a), seed);
  EXPECT_EQ(verifying_key(a), verifying_key(b));
  EXPECT_EQ(public_key_hex(verifying_key(a)).size(), 64u);
  // libsodium's Ed25519 secret key is 64 bytes, the seed followed by the public key; the checks
  // below compare each half.
  auto sk = a.sodium_secret_key();
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), sk.begin()));
  auto pk = public_key_bytes(verifying_key(a));
  EXPECT_TRUE(std::equal(pk.begin(), pk.end(), sk.begin() + 32));

  auto g1 = generate_key(), g2 = generate_key();
  EXPECT_NE(secret_key_bytes(g1), secret_key_bytes(g2));
  auto back = verifying_key_from_bytes(public_key_bytes(verifying_key(g1)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, verifying_key(g1));
}

TEST(IdentityKeys, bytes_that_are_no_curve_point_are_a_bad_public_key) {
  KeyBytes not_a_point{};
  // The encoding is little-endian, so setting byte 0 gives the number 2.
  not_a_point[0] = 2;  // y = 2 has no x on the curve
  auto r = verifying_key_from_bytes(not_a_point);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), IdentityError::bad_public_key());
  EXPECT_EQ(r.error().text(), "invalid ed25519 public key");
}

TEST(IdentityErrors, texts_and_debug_forms) {
  struct Case {
    IdentityError e;
    std::string text, debug;
  };
  const Case cases[] = {
      {IdentityError::bad_hex(), "invalid hex", "BadHex"},
      {IdentityError::bad_length(32, 31), "bad length: expected 32 bytes, got 31",
       "BadLength { expected: 32, got: 31 }"},
      {IdentityError::bad_public_key(), "invalid ed25519 public key", "BadPublicKey"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.text(), c.text);
    // Formatting through fmt must give the same words as text(); the debug form is separate.
    EXPECT_EQ(fmt::format("{}", c.e), c.text);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

TEST(IdentityParsing, hex_ids_parse_or_say_why_not) {
  const std::string valid = public_key_hex(verifying_key(signing_key_from_bytes(KeyBytes{})));
  struct Case {
    std::string text;
    std::optional<IdentityError> error;
  };
  // Lengths are counted in bytes: 62 digits report 31 and 66 report 33. Dropping one digit leaves
  // 63, an odd number that cannot form bytes, so the error is bad hex and not bad length. The last
  // row is well-formed hex of the right length and fails only because it is no curve point.
  const Case cases[] = {
      {valid, std::nullopt},
      {valid.substr(0, 62), IdentityError::bad_length(32, 31)},
      {valid + "00", IdentityError::bad_length(32, 33)},
      {valid.substr(1), IdentityError::bad_hex()},
      {"zz" + valid.substr(2), IdentityError::bad_hex()},
      {"02" + std::string(62, '0'), IdentityError::bad_public_key()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = verifying_key_from_hex(c.text);
    if (!c.error) {
      ASSERT_TRUE(r);
      EXPECT_EQ(public_key_hex(*r), c.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    }
  }
  // A slice carries its length at run time, so a short one is reported with the same error as hex
  // text of 31 bytes.
  const std::uint8_t short_bytes[31] = {};
  auto s = verifying_key_from_slice(short_bytes);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), IdentityError::bad_length(32, 31));
}

}  // namespace
}  // namespace zyl::proto::identity
