// The per-subnet ceremony limiter as sequences of checks and reports.
#include "zyl/net/pairing/ratelimit.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace zyl::net::pairing::ratelimit {
namespace {

using wire::CeremonyRefusal;

// A check asks to start a ceremony and, when allowed, marks it as running. The other two report
// how it ended.
enum class Op { Check, Fail, Clear };
struct Step {
  Op op;
  // In seconds and passed in by the caller, so the sequences need no waiting. A clear doesn't use
  // it.
  std::uint64_t now;
  // For a check: allowed, or the refusal.
  std::optional<CeremonyRefusal> refused = std::nullopt;
};
struct Case {
  const char* name;
  std::vector<Step> steps;
  // An entry holds the start of the running ceremony or none, the first second at which a check
  // may pass, and the failures in a row.
  std::optional<RateLimitEntry> end;  // none: the subnet has no entry
};

constexpr auto kBusy = CeremonyRefusal{CeremonyRefusal::Kind::Busy, 0};
CeremonyRefusal retry(std::uint64_t s) { return CeremonyRefusal::retry_in(s); }

TEST(RateLimiter, sequences_of_checks_failures_and_clears) {
  // In the second row the check at 160 finds the ceremony of 100 exactly 60 s old, counts it as a
  // failure and refuses until 161. In the third, the failure at 1000 is the second in a row, so
  // the wait is 2 s. In the last, two failures are wiped by the clear, so the failure at 4 waits 1
  // s and ends at 5.
  const std::vector<Case> cases = {
      {"first check allowed, then busy 59 s later",
       {{Op::Check, 100}, {Op::Check, 159, kBusy}},
       RateLimitEntry{100, 0, 0}},
      {"an unreported ceremony counts as failed 60 s on; allowed a second later",
       {{Op::Check, 100}, {Op::Check, 160, retry(1)}, {Op::Check, 161}},
       RateLimitEntry{161, 161, 1}},
      {"second failure at 1000 backs off to 1002",
       {{Op::Check, 900}, {Op::Fail, 900}, {Op::Check, 901}, {Op::Fail, 1000}, {Op::Check, 1001, retry(1)},
        {Op::Check, 1002}},
       RateLimitEntry{1002, 1002, 2}},
      {"clock moved back: zero seconds elapsed, busy",
       {{Op::Check, 500}, {Op::Check, 10, kBusy}},
       RateLimitEntry{500, 0, 0}},
      {"failure and clear of a subnet never checked leave no entry",
       {{Op::Fail, 5}, {Op::Clear, 6}},
       std::nullopt},
      {"clear keeps an idle entry; the next failure starts at 1 s",
       {{Op::Check, 0}, {Op::Fail, 0}, {Op::Check, 1}, {Op::Fail, 1}, {Op::Check, 3}, {Op::Clear, 4},
        {Op::Check, 4}, {Op::Fail, 4}, {Op::Check, 4, retry(1)}},
       RateLimitEntry{std::nullopt, 5, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rl = new_limiter();
    for (const auto& s : c.steps) {
      switch (s.op) {
        case Op::Check: {
          auto r = check(rl, "lab", s.now);
          if (s.refused) {
            ASSERT_FALSE(r.has_value()) << "at " << s.now;
            EXPECT_EQ(r.error(), *s.refused) << "at " << s.now;
          } else {
            // The streamed text is evaluated when the expectation fails, so error() isn't called
            // on an allowed check.
            EXPECT_TRUE(r.has_value()) << "at " << s.now << ": " << r.error().text();
          }
          break;
        }
        case Op::Fail: record_failure(rl, "lab", s.now); break;
        case Op::Clear: clear(rl, "lab"); break;
      }
    }
    auto* e = rl.find("lab");
    if (c.end) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(*e, *c.end);
    } else {
      EXPECT_EQ(e, nullptr);
    }
  }
}

TEST(RateLimiter, back_off_doubles_then_saturates_at_an_hour) {
  // The wait is 2^(n-1) seconds up to 3,600: 12 gives 2,048, and 13 would give 4,096 and is
  // capped. 63 to 65 and the maximum cover counts where a plain 64-bit shift would overflow or be
  // undefined.
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {
      {0, 0},     {1, 1},     {2, 2},     {3, 4},     {11, 1024}, {12, 2048},
      {13, 3600}, {14, 3600}, {63, 3600}, {64, 3600}, {65, 3600}, {std::numeric_limits<std::uint32_t>::max(), 3600},
  };
  for (auto [n, want] : cases) EXPECT_EQ(backoff_secs(n), want) << n;

  // Thirteen failures in a row: the thirteenth waits 3,600 s, not 4,096.
  auto rl = new_limiter();
  std::uint64_t now = 1'000, failed_at = 0;
  for (int i = 0; i < 13; ++i) {
    ASSERT_TRUE(check(rl, "lab", now).has_value());
    record_failure(rl, "lab", now);
    failed_at = now;
    // Jumps to the first second at which a check passes, so each round is allowed and adds one
    // failure.
    now = rl.find("lab")->next_allowed;
  }
  EXPECT_EQ(rl.find("lab")->failures, 13u);
  EXPECT_EQ(now - failed_at, 3600u);
  auto r = check(rl, "lab", now - 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), retry(1));
  EXPECT_EQ(r.error().text(), "pairing rate-limited — retry in 1s");
}

TEST(RateLimiter, counts_and_deadlines_saturate_instead_of_wrapping) {
  constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
  RateLimitEntry e{std::nullopt, 0, std::numeric_limits<std::uint32_t>::max()};
  count_failure(e, 10);
  EXPECT_EQ(e.failures, std::numeric_limits<std::uint32_t>::max());
  // The count stays at its maximum and the wait at its cap: 10 + 3,600.
  EXPECT_EQ(e.next_allowed, 3610u);

  RateLimitEntry near{std::nullopt, 0, 20};
  count_failure(near, kMax64 - 5);
  // Wrapped, the sum would be 3,594, a deadline long past that would let the next check through at
  // once.
  EXPECT_EQ(near.next_allowed, kMax64);
}

TEST(RateLimiter, subnets_are_limited_apart) {
  auto rl = new_limiter();
  ASSERT_TRUE(check(rl, "a", 0).has_value());
  // Allowed while the ceremony of "a" is still running.
  EXPECT_TRUE(check(rl, "b", 0).has_value());
  EXPECT_EQ(check(rl, "a", 1).error(), kBusy);
  EXPECT_EQ(kBusy.text(), "a pairing ceremony is already active for this subnet");
}

}  // namespace
}  // namespace zyl::net::pairing::ratelimit
