// Per-subnet admission of responder ceremonies: one at a time a window, back-off after failures.
#include "zyl/net/pairing/ratelimit.hpp"

#include <limits>

namespace zyl::net::pairing::ratelimit {

// Looks up without creating, unlike check, which inserts an entry. The pointer leads into the map,
// so it must not outlive the entry.
const RateLimitEntry* RateLimiter::find(std::string_view subnet) const {
  auto it = entries.find(std::string(subnet));
  return it == entries.end() ? nullptr : &it->second;
}

RateLimiter new_limiter() { return {}; }

// Doubles per failure up to the cap: 1 failure gives 1 second, 2 give 2, 5 give 16.
std::uint64_t backoff_secs(std::uint32_t failures) {
  if (failures == 0) return 0;
  // Keeps the shift below the width of 64 bits, beyond which it is undefined.
  if (failures >= 64) return kBackoffCapSecs;
  std::uint64_t b = std::uint64_t{1} << (failures - 1);
  return b < kBackoffCapSecs ? b : kBackoffCapSecs;
}

void count_failure(RateLimitEntry& e, std::uint64_t now) {
  // Saturates, since a wrap to 0 would drop the back-off.
  if (e.failures != std::numeric_limits<std::uint32_t>::max()) ++e.failures;
  std::uint64_t b = backoff_secs(e.failures);
  e.next_allowed = now > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                                        : now + b;
}

// Admission also reserves the slot: success sets active_since, which holds until record_failure,
// end_attempt or clear releases it, or the window runs out.
std::expected<void, wire::CeremonyRefusal> check(RateLimiter& rl, std::string_view subnet, std::uint64_t now) {
  auto& e = rl.entries[std::string(subnet)];
  if (e.active_since) {
    // A clock that stepped backwards counts as no time elapsed, so the slot stays busy.
    std::uint64_t elapsed = now > *e.active_since ? now - *e.active_since : 0;
    if (elapsed < kActiveWindowSecs) return std::unexpected(wire::CeremonyRefusal::busy());
    // The earlier ceremony never reported its end: it counts as failed.
    e.active_since.reset();
    // Moves next_allowed forward, so the test below applies the new back-off to this same call.
    count_failure(e, now);
  }
  if (now < e.next_allowed) return std::unexpected(wire::CeremonyRefusal::retry_in(e.next_allowed - now));
  e.active_since = now;
  return {};
}

void record_failure(RateLimiter& rl, std::string_view subnet, std::uint64_t now) {
  auto it = rl.entries.find(std::string(subnet));
  if (it == rl.entries.end()) return;
  it->second.active_since.reset();
  count_failure(it->second, now);
}

// Frees the slot but keeps the failure count and next_allowed, whereas clear forgets those too.
void end_attempt(RateLimiter& rl, std::string_view subnet) {
  auto it = rl.entries.find(std::string(subnet));
  if (it != rl.entries.end()) it->second.active_since.reset();
}

void clear(RateLimiter& rl, std::string_view subnet) {
  auto it = rl.entries.find(std::string(subnet));
  if (it == rl.entries.end()) return;
  it->second = RateLimitEntry{};
}

}  // namespace zyl::net::pairing::ratelimit
