// The network host's stream slots: what a connection out of slots ends or
// resets to open another, and the streams no brain came for.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nethost_parts.hpp"

namespace zyl::daemon::nethost::detail {

namespace q = platform::quic;

namespace {

// ---- stream steps -------------------------------------------------------------

// Application code a stream is reset with when its connection needed the slot.
constexpr std::uint64_t kReclaimedCode = 3;

// A connection out of slots ends our side of its streams that nobody is
// left to answer on: the peer ended its side, and the brain that read the
// stream has gone (one that dies mid-transfer never ends its side). Each is
// then over both ways and gives its slot back once the peer has the end.
// When that frees none, it resets the stream opened here that no brain has
// held longest, whatever the peer's side, so that the peer's side ends too
// (its brain may have died as well, and then nobody would ever end it); one
// a brain opened or was given again for its op_id and has not subscribed to
// yet is not reset before its claim ends.
// Until a connection runs out, such streams stay as they were, so a new
// brain may still take one up. Returns how many streams opened here it
// ended now or earlier that still hold their slot: the peer's credit for
// them is on its way.
platform::Task<std::size_t> end_unheard_streams(std::shared_ptr<Tables> t, std::uint64_t conn_id) {
  using detail::SendSide;
  using Clock = detail::StreamEntry::Clock;
  std::vector<RowPtr> rows;
  // Opened here and reclaimable, with since when no brain holds them.
  std::vector<std::pair<Clock::time_point, RowPtr>> unheld;
  {
    const auto now = Clock::now();
    std::lock_guard lk(t->streams_mu);
    for (auto& [id, r] : t->streams) {
      if (r->conn_id != conn_id) continue;
      const SendSide side = r->side.load();
      if (r->initiated_locally && (side == SendSide::Open || side == SendSide::Ended)) {
        std::lock_guard ek(r->entry->mu);
        if (r->entry->reclaimable(now)) unheld.emplace_back(r->entry->unheld_since, r);
      }
      if (side == SendSide::Unheard || side == SendSide::Reclaimed) {
        if (r->initiated_locally) rows.push_back(r);
      } else if (side == SendSide::Open) {
        std::lock_guard ek(r->entry->mu);
        if (r->entry->unheard()) rows.push_back(r);
      }
    }
  }
  std::size_t closing = 0;
  for (auto& r : rows) {
    // A send still running on it (a dead brain's last ones) holds it: not now.
    auto guard = r->send_lock.try_lock();
    auto* s = guard ? std::get_if<q::SendStream>(&r->send) : nullptr;
    if (r->side.load() == SendSide::Reclaimed) {
      if (!s || s->holds_slot()) ++closing;
      continue;
    }
    if (r->side.load() == SendSide::Unheard) {
      if (s && !s->holds_slot()) {
        r->side.store(SendSide::SlotFreed);
      } else {
        ++closing;
      }
      continue;
    }
    if (!s || r->send_reset || r->side.load() != SendSide::Open) continue;
    {
      std::lock_guard lk(r->entry->mu);
      if (!r->entry->unheard()) continue;  // a brain took it up meanwhile
    }
    auto f = co_await s->finish();
    detail::end_own_side(*r, f ? SendSide::Unheard : SendSide::Ended);
    if (f && r->initiated_locally) ++closing;
    t->check_over(r->entry->stream_id);
  }
  std::stable_sort(unheld.begin(), unheld.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (auto& [since, r] : unheld) {
    if (closing > 0) break;
    auto guard = r->send_lock.try_lock();
    auto* s = guard ? std::get_if<q::SendStream>(&r->send) : nullptr;
    // A send still running on it holds it; one already reset frees itself.
    if (!s || r->send_reset || !s->holds_slot()) continue;
    const SendSide side = r->side.load();
    if (side != SendSide::Open && side != SendSide::Ended) continue;
    {
      // Decided under the lock a subscribe decides under: a brain that took
      // it up meanwhile keeps it, and none takes it from here on.
      std::lock_guard lk(r->entry->mu);
      if (!r->entry->reclaimable(Clock::now())) continue;
      r->entry->reclaimed = true;
      r->entry->reset_why = "when its connection needed the slot";
    }
    s->abandon(kReclaimedCode);
    detail::end_own_side(*r, SendSide::Reclaimed);
    ++closing;
    t->check_over(r->entry->stream_id);
  }
  co_return closing;
}

// Application code a stream is reset with when no brain came for it.
constexpr std::uint64_t kUnansweredCode = 4;

}  // namespace

platform::Task<IoResult<std::uint64_t>> open_quic_stream(q::Connection conn, std::shared_ptr<Tables> t,
                                                         std::uint64_t conn_id, std::string remote_id_hex,
                                                         std::chrono::nanoseconds claim,
                                                         VerdictPtr<std::uint64_t> verdict) {
  // The seed-proof stream of a dial counts as well: every stream opened here does.
  auto s = co_await conn.open_bi(kMaxPeerStreams);
  if (!s && s.error().kind == ErrorKind::WouldBlock) {
    auto sweep = end_unheard_streams(t, conn_id);
    const std::size_t closing = co_await std::move(sweep);
    // The peer gives the slots back as it takes the ends: wait for its
    // credit, within a bound of its own.
    if (closing > 0) {
      auto wait = platform::within(kSlotReturnBound, conn.open_bi());
      auto again = co_await std::move(wait);
      if (!again)
        co_return io_error(ErrorKind::Other,
                           fmt::format("conn {} has no stream left: the peer did not give back the slots of the "
                                       "streams ended for it within {}",
                                       conn_id, platform::format_duration(kSlotReturnBound)));
      s = std::move(*again);
    }
  }
  if (!s && s.error().kind == ErrorKind::WouldBlock)
    co_return io_error(ErrorKind::Other,
                       fmt::format("conn {} has no stream left: at most {} streams opened from each side may be "
                                   "open at once",
                                   conn_id, kMaxPeerStreams));
  if (!s) co_return io_error(ErrorKind::Other, s.error().message);
  // Too late: dropping the halves ends the stream.
  std::lock_guard lk(verdict->mu);
  if (verdict->expired) co_return std::unexpected(abandoned_at_bound());
  verdict->kept =
      register_quic_stream(t, conn, conn_id, remote_id_hex, std::move(s->first), std::move(s->second), true, claim);
  co_return *verdict->kept;
}

// A stream whose brain is yet to come keeps what it read for that brain; one
// that no brain has held for `age` is reset both ways, so that its peer stops
// waiting for an answer and its reads go first when room is made, and its
// row leaves by the row bounds. A send running on it holds it to the next
// round.
platform::Task<void> reset_unanswered_streams(std::weak_ptr<Tables> tables, std::chrono::nanoseconds age) {
  using namespace std::chrono_literals;
  using Clock = detail::StreamEntry::Clock;
  const auto every = std::clamp<std::chrono::nanoseconds>(age / 4, 50ms, 30s);
  const std::string why = fmt::format("for {}", platform::format_duration(age));
  auto due = [age](const detail::StreamEntry& e, Clock::time_point now) {
    return e.awaits_brain() && e.reclaimable(now) && now - e.unheld_since >= age;
  };
  for (;;) {
    co_await platform::sleep_for(every);
    auto t = tables.lock();
    if (!t) co_return;
    std::vector<RowPtr> rows;
    {
      const auto now = Clock::now();
      std::lock_guard lk(t->streams_mu);
      for (auto& [id, r] : t->streams) {
        std::lock_guard ek(r->entry->mu);
        if (due(*r->entry, now)) rows.push_back(r);
      }
    }
    for (auto& r : rows) {
      auto guard = r->send_lock.try_lock();
      if (!guard) continue;
      {
        // Decided under the lock a subscribe decides under.
        std::lock_guard lk(r->entry->mu);
        if (!due(*r->entry, Clock::now())) continue;
        r->entry->reclaimed = true;
        r->entry->reset_why = why;
      }
      if (auto* s = std::get_if<q::SendStream>(&r->send)) s->abandon(kUnansweredCode);
      if (auto* w = std::get_if<platform::PipeWriter>(&r->send)) w->reset();
      detail::end_own_side(*r, detail::SendSide::Reclaimed);
      detail::end_by_peer(*r->entry);
      t->check_over(r->entry->stream_id);
    }
  }
}

}  // namespace zyl::daemon::nethost::detail
