// Time-based codes against the published RFC 4226 and RFC 6238 vectors.
#include "zyl/net/pairing/totp.hpp"

#include <gtest/gtest.h>

#include "zyl/net/pairing/wire.hpp"

namespace zyl::net::pairing {
namespace {

// Checks time-based codes and their text form against known answers, all from one 20-byte seed
// that the helper builds from ASCII digits. A test either hands counters straight to totp::code,
// or first turns seconds into a step with totp::step and passes that step to code and
// wire::code_text.
std::array<std::uint8_t, 20> rfc_seed() {
  std::array<std::uint8_t, 20> s{};
  const char* text = "12345678901234567890";
  // Stops at 20, so the literal's terminating NUL never enters the seed.
  for (std::size_t i = 0; i < 20; ++i) s[i] = static_cast<std::uint8_t>(text[i]);
  return s;
}

TEST(Totp, rfc4226_hotp_vectors_for_counters_0_to_9) {
  const std::uint32_t want[] = {755224, 287082, 359152, 969429, 338314, 254676, 287922, 162583, 399871, 520489};
  auto seed = rfc_seed();
  for (std::uint64_t c = 0; c < 10; ++c) EXPECT_EQ(totp::code(seed, c, 6), want[c]) << "counter " << c;
}

TEST(Totp, rfc6238_sha1_vectors_with_eight_digits_and_their_six_digit_texts) {
  struct Case {
    std::uint64_t secs;
    std::uint32_t eight;
    const char* text;
  };
  // The eight-digit column is a number, so 07081804 stands as 7081804; its text column keeps the
  // zero, as "081804".
  const Case cases[] = {
      {59, 94287082, "287082"},         {1111111109, 7081804, "081804"},  {1111111111, 14050471, "050471"},
      {1234567890, 89005924, "005924"}, {2000000000, 69279037, "279037"}, {20000000000, 65353130, "353130"},
  };
  auto seed = rfc_seed();
  for (const auto& c : cases) {
    auto [step, into] = totp::step(c.secs);
    EXPECT_EQ(totp::code(seed, step, 8), c.eight) << c.secs;
    // Leading zeros stay: the text is always six digits.
    EXPECT_EQ(wire::code_text(seed, step), c.text) << c.secs;
    EXPECT_EQ(wire::code_text(seed, step).size(), 6u);
    (void)into;
  }
}

TEST(Totp, steps_are_thirty_seconds_from_the_epoch_and_the_code_ignores_seconds_within_a_step) {
  EXPECT_EQ(totp::step(29), (std::pair<std::uint64_t, std::uint64_t>{0, 29}));
  EXPECT_EQ(totp::step(30), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
  EXPECT_EQ(totp::step(59), (std::pair<std::uint64_t, std::uint64_t>{1, 29}));
  auto seed = rfc_seed();
  auto first = wire::code_text(seed, totp::step(1'700'000'010).first);
  // 1,700,000,010 is 30 × 56,666,667, so the loop starts on a step's first second and its 30
  // values stay within that step.
  for (std::uint64_t s = 1'700'000'010; s < 1'700'000'040; ++s) {
    auto [step, into] = totp::step(s);
    if (step != totp::step(1'700'000'010).first) break;
    EXPECT_EQ(wire::code_text(seed, step), first);
  }
  // Zero digits keep nothing of the value: any number modulo 10^0 is 0.
  EXPECT_EQ(totp::code(seed, 1, 0), 0u);
}

}  // namespace
}  // namespace zyl::net::pairing
