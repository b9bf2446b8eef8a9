// Base64 against libsodium's codec as an oracle.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "zyl/proto/base64.hpp"

using namespace zyl;

namespace {

// Checks the base64 encoder, the piecewise encoder and the decoder against libsodium, which serves
// as the reference. Random bytes are encoded both ways and compared, then decoded back; random and
// altered text is given to both decoders, which must agree on whether it is accepted and on the
// bytes. The two helpers wrap libsodium's C calls so that their results compare directly with
// ours. Exact refusal texts come from a hand-written table, as libsodium gives none.
std::string sodium_encode(const std::vector<std::uint8_t>& in) {
  std::string out(sodium_base64_encoded_len(in.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), in.data(), in.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // its terminating NUL
  return out;
}

std::optional<std::vector<std::uint8_t>> sodium_decode(const std::string& in) {
  // Whole groups of four give three bytes each, and the extra three leave room for an incomplete
  // last group: 7 characters reserve 6 bytes, though at most 5 can come out.
  std::vector<std::uint8_t> out(in.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), in.data(), in.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Given an end pointer, libsodium stops at the first character it cannot use and still reports
  // success. Without this check "aGk=\n" would pass, with the end at 4 of 5 characters.
  if (end != in.data() + in.size()) return std::nullopt;
  out.resize(len);
  return out;
}

TEST(Base64, encoding_matches_libsodium_on_random_input) {
  std::mt19937_64 rng(1234);
  for (int i = 0; i < 3000; ++i) {
    // Mostly short, where every tail and the first vector step meet; some
    // long, where the steady vector loop runs.
    std::vector<std::uint8_t> in(i % 100 == 0 ? rng() % 70000 : rng() % 300);
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    std::string ours = base64::encode(in);
    ASSERT_EQ(ours, sodium_encode(in));
    auto back = base64::decode(ours);
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, in);
  }
}

TEST(Base64, pieces_of_any_length_encode_as_their_whole) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 2000; ++i) {
    std::vector<std::uint8_t> in(i % 50 == 0 ? rng() % 20000 : rng() % 200);
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    // Cut points anywhere, empty pieces and one-byte runs included.
    std::string out(base64::encoded_size(in.size()) + 8, '#');
    // The encoder gets a bare pointer and no length, so the buffer must have its full size
    // beforehand. The eight '#' after the expected end show any overrun.
    base64::StreamEncoder enc(out.data());
    std::size_t at = 0;
    while (at < in.size()) {
      // About one piece in four has 0 to 2 bytes, so groups of three are often split between
      // calls. A piece of zero leaves the position unchanged and the loop simply draws again.
      const std::size_t k = std::min<std::size_t>(in.size() - at, rng() % 4 == 0 ? rng() % 3 : rng() % 500);
      enc.put(std::span<const std::uint8_t>(in.data() + at, k));
      at += k;
    }
    char* end = enc.finish();
    ASSERT_EQ(static_cast<std::size_t>(end - out.data()), base64::encoded_size(in.size()));
    ASSERT_EQ(out.substr(0, base64::encoded_size(in.size())), sodium_encode(in)) << i;
    ASSERT_EQ(out.substr(base64::encoded_size(in.size())), "########");  // nothing written past the end
  }
}

TEST(Base64, decoding_agrees_with_libsodium_on_random_text) {
  // Mostly near-valid text: alphabet characters, padding and a few strays,
  // so that both acceptance and refusal are exercised.
  const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/==-_ *\n";
  std::mt19937_64 rng(99);
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string s(rng() % 13, ' ');
    // Three draws in four stay within the first 64 characters, the alphabet itself; the rest may
    // also pick padding or a stray. Raising the share of strays would leave few texts that decode.
    for (auto& c : s) c = chars[rng() % (rng() % 4 == 0 ? chars.size() : 64)];
    auto ours = base64::decode(s);
    auto theirs = sodium_decode(s);
    ASSERT_EQ(ours.has_value(), theirs.has_value()) << '"' << s << '"';
    if (ours) {
      ++accepted;
      ASSERT_EQ(*ours, *theirs) << s;
    } else {
      EXPECT_FALSE(base64::error_text(s).empty());
    }
  }
  // Agreement would prove little if nearly every text were refused, so a minimum number of
  // accepted ones is required.
  EXPECT_GT(accepted, 1000);
}

TEST(Base64, any_byte_anywhere_in_long_text_is_judged_as_libsodium_judges_it) {
  // Long enough for the vector loop; every byte value at every place.
  std::mt19937_64 rng(7);
  // 200 bytes are 66 groups of three and two bytes over, so the text has 268 characters and ends
  // in one '='. The replaced byte therefore also lands on the padding.
  std::vector<std::uint8_t> in(200);
  for (auto& b : in) b = static_cast<std::uint8_t>(rng());
  const std::string good = base64::encode(in);
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (int v = 0; v < 256; ++v) {
      std::string s = good;
      s[at] = static_cast<char>(v);
      auto ours = base64::decode(s);
      if (v >= 128) {
        // libsodium takes some bytes above 127 for letters; no base64 text
        // holds them.
        ASSERT_FALSE(ours) << "byte " << v << " at " << at;
        continue;
      }
      auto theirs = sodium_decode(s);
      ASSERT_EQ(ours.has_value(), theirs.has_value()) << "byte " << v << " at " << at;
      if (ours) {
        ASSERT_EQ(*ours, *theirs);
      }
    }
  }
}

TEST(Base64, non_canonical_forms_are_refused) {
  struct Case {
    const char* in;
    const char* why;
  };
  // Symbols are reported by character code and offset from zero. In "aGl=" the 'l' stands for 37,
  // binary 100101, whose low two bits belong to no byte and must be zero; 'k' is 36 and passes. In
  // "aR==" four such bits must be zero, but 'R' is 17, binary 010001.
  const Case cases[] = {
      {"aGk", "invalid padding"},
      {"aGk==", "invalid padding"},
      {"aGl=", "invalid last symbol 108, offset 2"},
      {"aR==", "invalid last symbol 82, offset 1"},
      {"a===", "invalid padding"},
      {"aG=k", "invalid padding"},
      {"aGk=aGk=", "invalid padding"},
      {"aGk*", "invalid symbol 42, offset 3"},
      {"aG k", "invalid symbol 32, offset 2"},
      {"aGk=\n", "invalid padding"},
      {"aGk\n", "invalid symbol 10, offset 3"},
      {"aGk-", "invalid symbol 45, offset 3"},
      {"a", "invalid input length 1"},
      {"=", "invalid padding"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(base64::decode(c.in)) << c.in;
    EXPECT_EQ(base64::error_text(c.in), c.why) << c.in;
  }
  // Empty text is valid and decodes to no bytes, rather than being refused.
  EXPECT_EQ(base64::decode("")->size(), 0u);
  EXPECT_EQ(*base64::decode("aGk="), (std::vector<std::uint8_t>{'h', 'i'}));
}

}  // namespace
