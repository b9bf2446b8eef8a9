// What the stream backlogs give up when a read finds no room in their
// budget: the order streams go in, which of a stream's reads may go, how full
// the budget may be for a reader, and what a look for room does when dropping
// given reads was not enough. Pure functions: the tables apply them, and the
// waiting that may follow a look lives there (nethost_tables.cpp).
#pragma once

#include <algorithm>
#include <cstdint>

namespace zyl::daemon::nethost::detail {

// The most an eviction frees below the budget at once.
inline constexpr std::uint64_t kEvictStep = 4u << 20;
// A reader that holds its reads for a brain takes room only while this
// share of the budget stays free (1/4), so that streams whose brains keep
// up, and new ones, still find room without dropping what a slow one was
// not given.
inline constexpr std::uint64_t kFreeShare = 4;

// What the policy sees of one stream.
struct StreamView {
  bool spent = false;          // nobody can still use its reads: reset, of a gone connection, or ended both ways
  bool holds_ungiven = false;  // its brain is yet to come, and no brain was given all of it and the end
  bool finished = false;       // its reads have ended
};

// Streams give up reads by tier, the first first: those nobody can still
// use, other ended ones, the rest, and last those whose brain may come back
// (only what a brain that went was given).
enum class Tier : std::uint8_t { Spent, Ended, Open, Awaited };

constexpr Tier tier_of(StreamView s) {
  if (s.spent) return Tier::Spent;
  if (s.holds_ungiven) return Tier::Awaited;
  return s.finished ? Tier::Ended : Tier::Open;
}

// The oldest read a stream keeps, as the policy sees it.
struct ReadView {
  bool given = false;  // its brain was given it (for an awaited stream: a brain that went)
  bool only = false;   // the stream keeps no other read
};

// Whether that read may go; the stream's later reads stay when it may not.
// What no brain was given of an awaited stream stays for the brain to come;
// with `spare_ungiven`, so does what a live brain was not given yet. An open
// stream keeps its newest read not given: only a read past a gap shows the
// gap, and its peer may send nothing more until it hears back.
constexpr bool may_drop(StreamView s, ReadView r, bool spare_ungiven) {
  if (r.given) return true;
  if (s.holds_ungiven || spare_ungiven) return false;
  return s.finished || !r.only;
}

// How full the budget may be for a reader's next read.
constexpr std::uint64_t ceiling_for(bool holds_for_brain, std::uint64_t limit) {
  return holds_for_brain ? limit - limit / kFreeShare : limit;
}

// What a look drops down to: a step below the ceiling, so that a stream at
// the budget does not walk every stream for each read; a small step, so that
// the slabs it frees fit the pool that hands them out again.
constexpr std::uint64_t drop_target(std::uint64_t ceiling, std::uint64_t n, std::uint64_t limit) {
  return ceiling - std::min(ceiling, n + std::min(limit / 16, kEvictStep));
}

// What a look does once dropping the given reads of every tier but the
// awaited one left no room.
enum class Then : std::uint8_t {
  WaitForSubscriber,  // its own live brain lags: it waits for that brain rather than take others' reads
  WaitForRoom,        // it holds its reads for a brain to come: it waits for room to come free
  DropMore,           // given reads of awaited streams, then, only as much as it needs, reads not given yet
};

constexpr Then then_for(bool lags, bool holds_for_brain) {
  if (lags) return Then::WaitForSubscriber;
  return holds_for_brain ? Then::WaitForRoom : Then::DropMore;
}

}  // namespace zyl::daemon::nethost::detail
