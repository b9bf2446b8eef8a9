// Per-subnet admission of responder ceremonies: one active ceremony per
// subnet within a 60-second window, and after failures an exponential
// back-off (1 s, 2 s, 4 s, ... capped at 3,600 s). Times are Unix seconds
// of the ceremony clock passed in by the caller. No lock of its own: the
// responder holds the mutex around it for the whole ceremony.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zyl/net/pairing/wire.hpp"

namespace zyl::net::pairing::ratelimit {

inline constexpr std::uint64_t kActiveWindowSecs = 60;
inline constexpr std::uint64_t kBackoffCapSecs = 3600;

struct RateLimitEntry {
  std::optional<std::uint64_t> active_since;
  std::uint64_t next_allowed = 0;
  std::uint32_t failures = 0;  // saturates
  bool operator==(const RateLimitEntry&) const = default;
};

// Entries are created by the first check of a subnet and never removed.
struct RateLimiter {
  std::unordered_map<std::string, RateLimitEntry> entries;
  const RateLimitEntry* find(std::string_view subnet) const;
};

RateLimiter new_limiter();
// Allowed (the subnet's ceremony counts as active from `now`) or the refusal.
std::expected<void, wire::CeremonyRefusal> check(RateLimiter& rl, std::string_view subnet, std::uint64_t now);
// Ends the subnet's active ceremony as a failure; nothing for an unknown subnet.
void record_failure(RateLimiter& rl, std::string_view subnet, std::uint64_t now);
// Ends it as a success and forgets the failures; nothing for an unknown subnet.
void clear(RateLimiter& rl, std::string_view subnet);
// Ends the subnet's running ceremony without counting a failure (one that
// failed after the joiner had proven the code).
void end_attempt(RateLimiter& rl, std::string_view subnet);
// 0 for no failure, 2^(n-1) up to 3,600, and 3,600 from n = 64 on.
std::uint64_t backoff_secs(std::uint32_t failures);
void count_failure(RateLimitEntry& e, std::uint64_t now);

}  // namespace zyl::net::pairing::ratelimit
