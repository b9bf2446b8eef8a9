// The subnet's pairing code: TOTP (RFC 6238) with HMAC-SHA-1, 30-second
// steps from the Unix epoch and RFC 4226 dynamic truncation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace zyl::net::pairing::totp {

inline constexpr std::size_t TOTP_SEED_LEN = 20;
inline constexpr std::uint64_t kStepSecs = 30;

// (seconds / 30, seconds % 30).
constexpr std::pair<std::uint64_t, std::uint64_t> step(std::uint64_t unix_secs) {
  return {unix_secs / kStepSecs, unix_secs % kStepSecs};
}

// The code of `step` with `digits` decimal digits (0 to 9).
std::uint32_t code(std::span<const std::uint8_t, TOTP_SEED_LEN> seed, std::uint64_t step, std::uint32_t digits);

}  // namespace zyl::net::pairing::totp
