// The eviction policy of the stream backlogs, apart from the waiting: the
// order streams give up reads in, which reads may go, and what a look for
// room does next.
#include <gtest/gtest.h>

#include "../../src/nethost_evict.hpp"

namespace {

using namespace zyl::daemon::nethost::detail;

TEST(EvictPolicy, streams_give_up_reads_nobody_can_use_first_and_what_an_awaited_one_holds_last) {
  struct Case {
    StreamView s;
    Tier want;
  };
  const Case cases[] = {
      {{.spent = true, .holds_ungiven = false, .finished = true}, Tier::Spent},
      // Reset while its brain was yet to come: nobody can answer on it now.
      {{.spent = true, .holds_ungiven = true, .finished = false}, Tier::Spent},
      {{.spent = false, .holds_ungiven = false, .finished = true}, Tier::Ended},
      {{.spent = false, .holds_ungiven = false, .finished = false}, Tier::Open},
      // A push whose pusher ended its side and waits for its echo.
      {{.spent = false, .holds_ungiven = true, .finished = true}, Tier::Awaited},
      {{.spent = false, .holds_ungiven = true, .finished = false}, Tier::Awaited},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tier_of(c.s), c.want) << c.s.spent << c.s.holds_ungiven << c.s.finished;
}

TEST(EvictPolicy, a_read_no_brain_was_given_stays_for_the_brain_to_come_and_an_open_streams_last_shows_the_gap) {
  struct Case {
    const char* what;
    StreamView s;
    ReadView r;
    bool spare_ungiven;
    bool want;
  };
  const StreamView live_open{.spent = false, .holds_ungiven = false, .finished = false};
  const StreamView live_ended{.spent = false, .holds_ungiven = false, .finished = true};
  const StreamView awaited{.spent = false, .holds_ungiven = true, .finished = true};
  const StreamView spent{.spent = true, .holds_ungiven = false, .finished = true};
  const Case cases[] = {
      {"given, of a live stream", live_open, {.given = true, .only = true}, true, true},
      {"given to a brain that went, of an awaited stream", awaited, {.given = true, .only = false}, true, true},
      {"not given, of an awaited stream", awaited, {.given = false, .only = false}, false, false},
      {"not given, spared", live_open, {.given = false, .only = false}, true, false},
      {"not given, not spared, more kept after it", live_open, {.given = false, .only = false}, false, true},
      {"not given, not spared, the last of an open stream", live_open, {.given = false, .only = true}, false, false},
      {"not given, not spared, the last of an ended stream", live_ended, {.given = false, .only = true}, false, true},
      {"not given, of a stream nobody can use", spent, {.given = false, .only = true}, false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(may_drop(c.s, c.r, c.spare_ungiven), c.want) << c.what;
}

TEST(EvictPolicy, a_reader_holding_for_a_brain_leaves_a_quarter_free_and_waits_where_others_drop_more) {
  constexpr std::uint64_t kMiB = 1u << 20;
  struct Case {
    bool lags;
    bool holds_for_brain;
    std::uint64_t limit;
    std::uint64_t n;
    std::uint64_t want_ceiling;
    std::uint64_t want_target;
    Then want_then;
  };
  const Case cases[] = {
      // A live brain that lags: it holds for that brain, and waits for it.
      {true, true, 160 * kMiB, 64 * 1024, 120 * kMiB, 116 * kMiB - 64 * 1024, Then::WaitForSubscriber},
      // Its brain is yet to come: it waits for room to come free.
      {false, true, 160 * kMiB, 64 * 1024, 120 * kMiB, 116 * kMiB - 64 * 1024, Then::WaitForRoom},
      // Its brain keeps up: the whole budget, and it drops what it must.
      {false, false, 160 * kMiB, 64 * 1024, 160 * kMiB, 156 * kMiB - 64 * 1024, Then::DropMore},
      // A small budget drops a sixteenth at a time.
      {false, false, 4 * kMiB, 64 * 1024, 4 * kMiB, 4 * kMiB - 256 * 1024 - 64 * 1024, Then::DropMore},
      // A read larger than the ceiling drops everything it may.
      {false, true, 1 * kMiB, 2 * kMiB, 768 * 1024, 0, Then::WaitForRoom},
  };
  for (const auto& c : cases) {
    const std::uint64_t ceiling = ceiling_for(c.holds_for_brain, c.limit);
    EXPECT_EQ(ceiling, c.want_ceiling) << c.limit << " " << c.holds_for_brain;
    EXPECT_EQ(drop_target(ceiling, c.n, c.limit), c.want_target) << c.limit << " " << c.n;
    EXPECT_EQ(then_for(c.lags, c.holds_for_brain), c.want_then) << c.lags << c.holds_for_brain;
  }
}

}  // namespace
