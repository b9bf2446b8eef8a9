// The subnet's pairing code: TOTP with HMAC-SHA-1 over 30-second steps.
#include "zyl/net/pairing/totp.hpp"

#include <nettle/hmac.h>
#include <sodium/utils.h>

namespace zyl::net::pairing::totp {

std::uint32_t code(std::span<const std::uint8_t, TOTP_SEED_LEN> seed, std::uint64_t step, std::uint32_t digits) {
  std::array<std::uint8_t, 8> counter{};
  // Writes the step big-endian, lowest byte last: step 258 ends in the bytes 1, 2.
  for (int i = 7; i >= 0; --i) {
    counter[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(step);
    step >>= 8;
  }
  hmac_sha1_ctx ctx;
  hmac_sha1_set_key(&ctx, seed.size(), seed.data());
  hmac_sha1_update(&ctx, counter.size(), counter.data());
  std::array<std::uint8_t, SHA1_DIGEST_SIZE> mac{};
  hmac_sha1_digest(&ctx, mac.size(), mac.data());
  // The context holds key material: wipe it with the digest.
  sodium_memzero(&ctx, sizeof ctx);

  // The low four bits give 0 to 15, so off + 3 is at most 18 and stays inside the 20-byte digest.
  std::size_t off = mac[SHA1_DIGEST_SIZE - 1] & 0x0F;
  std::uint32_t bin = (std::uint32_t{mac[off]} << 24 | std::uint32_t{mac[off + 1]} << 16 |
                       std::uint32_t{mac[off + 2]} << 8 | std::uint32_t{mac[off + 3]}) &
                      0x7FFFFFFFu;
  sodium_memzero(mac.data(), mac.size());
  std::uint32_t mod = 1;
  // Stops at 10^9, as 10^10 would overflow 32 bits. Six digits give a modulus of 1000000.
  for (std::uint32_t i = 0; i < digits && i < 9; ++i) mod *= 10;
  // Leading zeros are lost in the number: 42 stands for 000042.
  return bin % mod;
}

}  // namespace zyl::net::pairing::totp
