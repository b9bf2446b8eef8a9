// Operating-system randomness (getrandom(2)) for keys, seeds and ids.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "zyl/proto/error.hpp"
#include "zyl/proto/fatal.hpp"

namespace zyl::platform {

// Fills out completely; short reads and EINTR are retried.
IoStatus random_bytes(std::span<std::uint8_t> out);

// N random bytes; a failing random source is fatal to the caller.
template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out{};
  if (auto r = random_bytes(out); !r)
    fatal("operating-system random source failed: " + r.error().message);
  return out;
}

}  // namespace zyl::platform
