// The network host's tables: stream backlogs, the presence log and the couriers that deliver to
// brains.
#include "nethost_tables.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "zyl/daemon/codec.hpp"
#include "zyl/daemon/msg.hpp"

namespace zyl::daemon::nethost::detail {

// ---- stream entries -----------------------------------------------------

void StreamEntry::push_chunk(Chunk bytes) {
  const std::uint64_t seq = next_seq++;
  bytes.kept_at = budget->taken.load(std::memory_order_relaxed);
  carried += bytes.size;
  backlog.emplace_back(seq, std::move(bytes));
  while (backlog.size() > limit) {
    carried -= backlog.front().second.size;
    backlog.pop_front();
  }
  if (sub && !sub->dead) sub->courier->notify();
}

std::uint64_t StreamEntry::in_flight_from(std::uint64_t to) const {
  if (backlog.empty() || to <= backlog.front().first) return to;
  std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(to - backlog.front().first, backlog.size()));
  // A small budget gives its streams little room: a sixteenth of it at most.
  const std::uint64_t keep = std::min(kInFlight, budget->limit / 16);
  std::uint64_t bytes = 0;
  while (i > 0 && bytes < keep) bytes += backlog[--i].second.size;
  return backlog[i].first;
}

bool StreamEntry::evict(std::uint64_t target, bool spare_undelivered, bool spare_in_flight) {
  const StreamView v = view();
  const bool live = live_sub();
  const std::uint64_t given_to =
      !live ? given_max : spare_in_flight && !finished ? in_flight_from(sub->cursor) : sub->cursor;
  bool undelivered = false;
  bool dropped = false;
  while (budget->kept.load() > target && !backlog.empty()) {
    const std::uint64_t seq = backlog.front().first;
    const bool given = live ? seq < given_to : !v.holds_ungiven || seq < given_to;
    if (!may_drop(v, {given, backlog.size() == 1}, spare_undelivered)) break;
    undelivered = undelivered || !given;
    dropped = true;
    carried -= backlog.front().second.size;
    // Its charge goes with its last copy (a slab's with its last read).
    backlog.pop_front();
  }
  // Its courier steps the cursor over the gap, and so frees the reader.
  if (undelivered) sub->courier->notify();
  return dropped;
}

bool StreamEntry::lags() const { return !closed && live_sub() && sub->cursor < next_seq; }

bool StreamEntry::awaits_brain() const { return !own_side_ended && !peer_gone && !live_sub(); }

bool StreamEntry::unheard() const { return finished && !live_sub(); }

void StreamEntry::finish() {
  finished = true;
  if (sub && !sub->dead) sub->courier->notify();
}

void StreamEntry::subscribe(SubPtr s, std::uint64_t from_seq) {
  if (sub) {
    // The courier it belonged to sweeps it out.
    sub->active.store(false);
    if (sub->courier != s->courier) sub->courier->notify();
  }
  // The cursor starts at the oldest retained read at the earliest and never
  // beyond next_seq, so live reads after a from_seq from the future still go out.
  const std::uint64_t oldest = backlog.empty() ? next_seq : backlog.front().first;
  s->cursor = std::clamp(from_seq, oldest, next_seq);
  s->eof_sent = false;
  sub = std::move(s);
  claimed_until = {};
  // A reader that waited for room as its stream's brain was yet to come
  // looks again: its brain's reads now decide.
  if (room_wait == RoomWait::InLine) room_wait = RoomWait::None;
}

bool StreamEntry::unsubscribe(const broker::ClientRef& writer) {
  if (!sub || sub->writer != writer) return false;
  if (!sub->dead) unheld_since = Clock::now();
  sub->active.store(false);
  sub.reset();
  return true;
}

bool StreamEntry::reader_must_wait() const {
  if (closed) return false;
  if (lags()) return next_seq - sub->cursor >= kLagWindow || room_wait != RoomWait::None;
  if (room_wait == RoomWait::InLine) return true;
  // Until a brain subscribes, once one more read could pass its share or
  // the reads it keeps: the peer waits for credit meanwhile, as behind a
  // slow subscriber.
  return room_wait == RoomWait::None && awaits_brain() &&
         (carried + platform::quic::kMaxRead > budget->share() || backlog.size() >= limit);
}

platform::detail::ParkedPtr StreamEntry::release_reader() {
  if (!reader_parked || reader_must_wait()) return nullptr;
  room_wait = RoomWait::None;
  return std::move(reader_parked);
}

namespace {

void wake(platform::detail::ParkedPtr p) {
  if (p) p->resume({});
}

std::string encode_or_empty(const frame::Envelope& env) {
  auto f = codec::encode_frame(env);
  return f ? std::move(*f) : std::string();
}

}  // namespace

void end_by_peer(StreamEntry& e) {
  platform::detail::ParkedPtr reader;
  {
    std::lock_guard lk(e.mu);
    e.peer_gone = true;
    // It waits for no brain now: one more look for room, then as any other.
    if (e.room_wait == RoomWait::InLine) e.room_wait = RoomWait::None;
    reader = e.release_reader();
  }
  wake(std::move(reader));
}

void end_own_side(StreamRow& r, SendSide how) {
  r.side.store(how);
  platform::detail::ParkedPtr reader;
  {
    std::lock_guard lk(r.entry->mu);
    r.entry->own_side_ended = true;
    if (r.entry->room_wait == RoomWait::InLine) r.entry->room_wait = RoomWait::None;
    reader = r.entry->release_reader();
  }
  wake(std::move(reader));
}

// ---- couriers -------------------------------------------------------------

Courier::Courier(std::weak_ptr<Tables> tables, broker::ClientRef writer)
    : tables_(std::move(tables)), writer_(std::move(writer)) {}

void Courier::notify() {
  {
    std::lock_guard lk(mu);
    pending = true;
  }
  cv.notify_one();
}

void Courier::run() {
  std::vector<std::pair<EntryPtr, SubPtr>> subs;
  std::set<const Subscription*> done;
  for (;;) {
    subs.clear();
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return pending || ended; });
      if (ended) return;
      pending = false;
      for (auto& [id, es] : streams) subs.push_back(es);
    }
    deliver_presence();
    bool more = false;
    bool stale = false;
    {
      std::lock_guard lk(mu);
      stale = presence && !presence->active.load();
    }
    done.clear();
    for (auto& [entry, sub] : subs) {
      if (!sub->active.load()) {
        stale = true;
        continue;
      }
      bool end_out = false;
      const bool was_dead = sub->dead;  // written by this thread only
      more = deliver_stream(entry, sub, end_out) || more;
      if (end_out) done.insert(sub.get());
      // Given all of it, or its brain gone: the stream may be over now.
      if (end_out || sub->dead != was_dead)
        if (auto t = tables_.lock()) t->check_over(entry->stream_id);
    }
    if (stale || !done.empty()) {
      // Subscriptions another brain took over, and those whose stream has
      // ended and been delivered whole, which will carry nothing more: forget
      // them, so a brain that lives long walks only its live streams, and end
      // when nothing is left.
      if (auto t = tables_.lock()) {
        t->drop_from_courier(writer_, [&](Courier& c) {
          std::erase_if(c.streams, [&](const auto& kv) {
            return !kv.second.second->active.load() || done.contains(kv.second.second.get());
          });
          if (c.presence && !c.presence->active.load()) c.presence.reset();
        });
      }
    }
    if (more) {
      std::lock_guard lk(mu);
      pending = true;
    }
  }
}

bool Courier::deliver_stream(const EntryPtr& entry, const SubPtr& sub, bool& delivered_end) {
  auto& batch = batch_;
  batch.clear();
  std::optional<std::uint64_t> eof_at;
  std::uint64_t given_to = 0;
  bool more = false;
  platform::detail::ParkedPtr reader;
  auto tables = tables_.lock();
  const std::uint64_t stamp = tables ? tables->stamp_hint.load() : 0;
  std::uint64_t old = 0;  // bytes given that were kept before stamp
  {
    std::lock_guard lk(entry->mu);
    // Not installed yet (the subscriber wakes us once it is), replaced, or dead.
    if (entry->sub != sub || sub->dead) return false;
    // Reads the budget dropped before they were given go on from the
    // oldest one kept, or from the next to come: the subscriber sees the
    // gap in the next sequence number it gets, and the cursor never stays
    // below what the backlog holds.
    const std::uint64_t oldest = entry->backlog.empty() ? entry->next_seq : entry->backlog.front().first;
    if (sub->cursor < oldest) sub->cursor = oldest;
    for (std::size_t i = sub->cursor - oldest; i < entry->backlog.size() && batch.size() < kCourierBatch; ++i) {
      batch.push_back(entry->backlog[i]);
      if (batch.back().second.kept_at < stamp) old += batch.back().second.size;
    }
    sub->cursor += batch.size();
    given_to = sub->cursor;
    more = sub->cursor < entry->next_seq;
    if (!more && entry->finished && !sub->eof_sent) {
      sub->eof_sent = true;
      eof_at = entry->next_seq;
    }
    reader = entry->release_reader();
  }
  if (batch.empty() && !eof_at) {
    wake(std::move(reader));
    return more;
  }

  // A peer's "connected" is always logged before any of its streams exists:
  // deliver it first.
  deliver_presence();
  frames_.clear();
  for (auto& [seq, bytes] : batch) (void)msg::append_stream_data_frame(frames_, entry->stream_id, seq, bytes.bytes());
  // Our hold on the reads goes now, so that eviction may free their slabs,
  // before a reader waiting for room goes on.
  batch.clear();
  wake(std::move(reader));
  // Reads given may go to make room.
  if (tables) tables->room_given(old);
  if (eof_at) frames_ += encode_or_empty(msg::net_stream_eof_envelope(entry->stream_id, *eof_at));
  const std::string_view all[] = {frames_};
  if (!sub->active.load()) return false;
  if (!writer_->write_encoded_all(all)) {
    // The brain is gone: what it missed stays in the backlog for the next
    // subscriber, and the stream reads on.
    {
      std::lock_guard lk(entry->mu);
      sub->dead = true;
      if (entry->sub == sub) entry->unheld_since = StreamEntry::Clock::now();
      reader = entry->release_reader();
    }
    if (tables) tables->room_changed();
  } else {
    std::lock_guard lk(entry->mu);
    entry->given_max = std::max(entry->given_max, given_to);
    delivered_end = eof_at.has_value();
    if (delivered_end) entry->end_given = true;
  }
  wake(std::move(reader));
  return more;
}

void Courier::deliver_presence() {
  SubPtr sub;
  {
    std::lock_guard lk(mu);
    sub = presence;
  }
  if (!sub || !sub->active.load()) return;
  auto tables = tables_.lock();
  if (!tables) return;
  std::vector<msg::NetPresenceEvent> events;
  {
    std::lock_guard lk(tables->presence_mu);
    PresenceHub& hub = tables->presence;
    if (hub.sub != sub || sub->dead) return;
    for (const auto& e : hub.backlog)
      if (e.seq >= sub->cursor) events.push_back(e);
    sub->cursor = hub.next_seq;
  }
  if (events.empty()) return;
  std::vector<std::string> frames;
  frames.reserve(events.size());
  for (const auto& e : events) frames.push_back(encode_or_empty(msg::net_presence_envelope(e)));
  std::vector<std::string_view> views(frames.begin(), frames.end());
  if (!sub->active.load()) return;
  if (!writer_->write_encoded_all(views)) {
    std::lock_guard lk(tables->presence_mu);
    sub->dead = true;
  }
}

// ---- tables ---------------------------------------------------------------

RowPtr Tables::row(std::uint64_t stream_id) {
  std::lock_guard lk(streams_mu);
  auto it = streams.find(stream_id);
  return it == streams.end() ? nullptr : it->second;
}

IoError Tables::missing_stream(std::uint64_t stream_id) const {
  // Ids are issued in order from 1, and a row leaves only once it is over.
  if (stream_id == 0 || stream_id >= next_stream_id.load())
    return IoError(ErrorKind::NotFound, fmt::format("no such stream {}", stream_id));
  return IoError(ErrorKind::NotFound, fmt::format("no such stream {}: it was over and is no longer held", stream_id));
}

namespace {

// With streams_mu held. Over: its reads have ended, no brain is still being
// given them, and nobody can answer on it any more: it was reset, its
// connection has ended, or its own side has too. A stream whose peer ended
// its side cleanly and whose brain died stays while its connection lives,
// for a new brain to answer.
bool is_over(const StreamRow& r) {
  std::lock_guard lk(r.entry->mu);
  const StreamEntry& e = *r.entry;
  if (!e.finished) return false;
  if (e.live_sub() && !e.sub->eof_sent) return false;
  return r.conn_gone || e.peer_gone || r.side.load() != SendSide::Open;
}

// With streams_mu held: the rows of the over list past its bound leave the
// table into `gone`, to be freed once the lock is released. One taken up
// again meanwhile stays, and is listed anew once it is over again.
void trim_locked(Tables& t, Tables::Clock::time_point now, std::vector<RowPtr>& gone) {
  while (!t.over.empty()) {
    const auto [id, since] = t.over.front();
    if (t.over.size() <= t.over_bound.rows && now - since < t.over_bound.age) break;
    t.over.pop_front();
    auto it = t.streams.find(id);
    if (it == t.streams.end()) continue;
    it->second->listed_over = false;
    if (!is_over(*it->second)) continue;
    gone.push_back(std::move(it->second));
    t.streams.erase(it);
  }
}

// With streams_mu held.
void list_if_over(Tables& t, StreamRow& r, std::uint64_t stream_id, Tables::Clock::time_point now) {
  if (r.listed_over || !is_over(r)) return;
  r.listed_over = true;
  t.over.emplace_back(stream_id, now);
}

}  // namespace

void Tables::check_over(std::uint64_t stream_id) {
  std::vector<RowPtr> gone;
  {
    std::lock_guard lk(streams_mu);
    auto it = streams.find(stream_id);
    if (it == streams.end()) return;
    const auto now = Clock::now();
    list_if_over(*this, *it->second, stream_id, now);
    trim_locked(*this, now, gone);
  }
  freed(gone);
  // Its reads may be of no use to anyone now.
  room_changed();
}

std::vector<RowPtr> Tables::end_conn(std::uint64_t conn_id) {
  std::vector<RowPtr> rows, gone;
  {
    std::lock_guard lk(streams_mu);
    const auto now = Clock::now();
    for (auto& [id, r] : streams) {
      if (r->conn_id != conn_id) continue;
      r->conn_gone = true;
      rows.push_back(r);
      list_if_over(*this, *r, id, now);
    }
    trim_locked(*this, now, gone);
  }
  // Nobody there waits for an answer: a reader held back for a brain reads
  // on to the loss, which ends its stream.
  for (auto& r : rows) end_by_peer(*r->entry);
  room_changed();
  return rows;
}

void Tables::trim_over() {
  std::vector<RowPtr> gone;
  {
    std::lock_guard lk(streams_mu);
    trim_locked(*this, Clock::now(), gone);
  }
  freed(gone);
}

void Tables::freed(std::vector<RowPtr>& gone) {
  if (gone.empty()) return;
  gone.clear();
  // Their reads went with them.
  room_changed();
}

void Tables::room_given(std::uint64_t old) {
  if (old == 0) return;
  given_old.fetch_add(old);
  if (room_wanted.load()) wake_first(false);
}

void Tables::room_changed() {
  // Read-modify-write, then a look at room_wanted: a reader that registered
  // before this look is woken, and one that registers after it sees the
  // count move and looks again instead of waiting.
  room_changes.fetch_add(1);
  if (room_wanted.load()) wake_first(true);
}

void Tables::wake_first(bool always) {
  for (RoomLine* line : {&held_line, &open_line}) {
    for (;;) {
      std::weak_ptr<StreamEntry> first;
      {
        std::lock_guard lk(room_mu);
        if (line->waiting.empty() || (!always && given_old.load() < line->look_at)) break;
        first = std::move(line->waiting.begin()->second);
        line->waiting.erase(line->waiting.begin());
        room_wanted.store(!held_line.waiting.empty() || !open_line.waiting.empty());
      }
      auto e = first.lock();
      if (!e) continue;
      platform::detail::ParkedPtr reader;
      {
        std::lock_guard lk(e->mu);
        // One that stopped waiting meanwhile (a brain came, the stream ended)
        // holds no place: the next one is let look instead.
        if (e->room_wait != RoomWait::InLine) continue;
        e->room_wait = RoomWait::None;
        reader = e->release_reader();
      }
      wake(std::move(reader));
      break;
    }
  }
}

namespace {

enum class Try { Made, Wait, Again };

// What a look for room saw of the tables as it began.
struct Seen {
  std::uint64_t changes;
  std::uint64_t given_old;
};

// One look of make_room. `dropped_more` is set when it dropped reads that
// the look of a reader holding its reads for a brain could not have.
Try make_room_once(Tables& t, std::uint64_t n, StreamEntry& self, Seen seen, bool& dropped_more) {
  ByteBudget& budget = *t.budget;
  const std::uint64_t limit = budget.limit;
  if (budget.try_take(n, ceiling_for(true, limit))) return Try::Made;
  bool held_for_brain = false;
  {
    std::lock_guard lk(self.mu);
    held_for_brain = self.holds_for_brain();
  }
  const std::uint64_t room = ceiling_for(held_for_brain, limit);
  if (budget.try_take(n, room)) return Try::Made;
  std::lock_guard ek(t.evict_mu);
  if (budget.try_take(n, room)) return Try::Made;
  std::vector<EntryPtr> entries;  // oldest first: ids grow with time
  {
    std::lock_guard lk(t.streams_mu);
    entries.reserve(t.streams.size());
    for (auto& [id, r] : t.streams) entries.push_back(r->entry);
  }
  auto evict_down_to = [&](std::uint64_t target, bool spare, std::initializer_list<Tier> tiers) {
    bool any = false;
    for (Tier pass : tiers)
      for (auto& e : entries) {
        if (budget.kept.load() <= target) return any;
        std::lock_guard lk(e->mu);
        if (tier_of(e->view()) != pass) continue;
        // A stream's own reader spares what its live brain may not have
        // read yet; others' needs do not.
        any = e->evict(target, spare, spare && e.get() == &self) || any;
      }
    return any;
  };
  const std::uint64_t below = drop_target(room, n, limit);
  (void)evict_down_to(below, true, {Tier::Spent, Tier::Ended, Tier::Open});
  if (budget.try_take(n, room)) return Try::Made;
  // The reader waits in its line until room it could use may be there;
  // registered before it looks again, so that a change meanwhile is not missed.
  auto wait_for_room = [&](RoomLine& line, std::uint64_t ceiling) {
    std::lock_guard lk(self.mu);
    std::lock_guard rk(t.room_mu);
    if (t.room_changes.load() != seen.changes) return Try::Again;
    const std::uint64_t kept = budget.kept.load();
    if (kept + n <= ceiling) return Try::Again;
    if (self.room_ticket == 0) self.room_ticket = ++t.next_ticket;
    if (line.waiting.empty() || self.room_ticket <= line.waiting.begin()->first) {
      // First in its line: what it lacked is what reads kept until now,
      // once given, must free before it looks again.
      line.stamp = budget.taken.load();
      line.look_at = seen.given_old + (kept + n - ceiling);
      if (t.given_old.load() >= line.look_at) return Try::Again;
      t.stamp_hint.store(std::max(t.held_line.stamp, t.open_line.stamp));
    }
    line.waiting[self.room_ticket] = self.weak_from_this();
    t.room_wanted.store(true);
    self.room_wait = RoomWait::InLine;
    t.room_waits.fetch_add(1, std::memory_order_relaxed);
    return Try::Wait;
  };
  Then then = Then::DropMore;
  {
    std::lock_guard lk(self.mu);
    then = then_for(self.lags(), self.holds_for_brain());
    if (then == Then::WaitForSubscriber) self.room_wait = RoomWait::Subscriber;
  }
  if (then == Then::WaitForSubscriber) return Try::Wait;
  if (then == Then::WaitForRoom) return wait_for_room(t.held_line, room);
  // What brains that went were given, of streams whose brain may come back
  // (one that comes back may find a gap); then, only as much as this read
  // needs, what live subscribers were not given: each that loses reads sees
  // the gap.
  dropped_more = evict_down_to(below, true, {Tier::Awaited}) || dropped_more;
  if (budget.try_take(n, limit)) return Try::Made;
  dropped_more = evict_down_to(limit - std::min(limit, n), false, {Tier::Spent, Tier::Ended, Tier::Open}) || dropped_more;
  if (budget.try_take(n, limit)) return Try::Made;
  return wait_for_room(t.open_line, limit);
}

}  // namespace

std::optional<Charge> Tables::make_room(std::uint64_t n, StreamEntry& self) {
  for (;;) {
    const Seen seen{room_changes.load(), given_old.load()};
    bool dropped_more = false;
    const Try r = make_room_once(*this, n, self, seen, dropped_more);
    if (dropped_more) room_changed();
    if (r == Try::Wait) return std::nullopt;
    if (r == Try::Again) continue;
    std::uint64_t ticket = 0;
    {
      std::lock_guard lk(self.mu);
      ticket = std::exchange(self.room_ticket, 0);
    }
    if (ticket != 0) {
      {
        std::lock_guard lk(room_mu);
        held_line.waiting.erase(ticket);
        open_line.waiting.erase(ticket);
      }
      // A reader that waited found room: the next one looks.
      wake_first(true);
    }
    return Charge::taken(budget, n);
  }
}

void Tables::publish_presence(std::string_view kind, std::uint64_t conn_id, const std::string& remote_id_hex) {
  msg::NetPresenceEvent e;
  e.seq = presence.next_seq++;
  e.kind = std::string(kind);
  e.conn_id = conn_id;
  e.remote_id_hex = remote_id_hex;
  presence.backlog.push_back(std::move(e));
  while (presence.backlog.size() > presence.limit) presence.backlog.pop_front();
  if (presence.sub && !presence.sub->dead) presence.sub->courier->notify();
}

IoResult<std::shared_ptr<Courier>> Tables::with_courier(const broker::ClientRef& writer,
                                                        const std::function<void(Courier&)>& add) {
  std::lock_guard lk(couriers_mu);
  auto it = couriers.find(writer.get());
  if (it != couriers.end()) {
    std::lock_guard ck(it->second->mu);
    add(*it->second);
    return it->second;
  }
  auto c = std::make_shared<Courier>(weak_from_this(), writer);
  try {
    std::thread([c] { c->run(); }).detach();
  } catch (const std::system_error& e) {
    return io_error(ErrorKind::Other,
                    fmt::format("cannot start the event thread of this brain connection: {}", e.what()));
  }
  {
    std::lock_guard ck(c->mu);
    add(*c);
  }
  couriers.emplace(writer.get(), c);
  return c;
}

void Tables::drop_from_courier(const broker::ClientRef& writer, const std::function<void(Courier&)>& remove) {
  std::shared_ptr<Courier> ended;
  {
    std::lock_guard lk(couriers_mu);
    auto it = couriers.find(writer.get());
    if (it == couriers.end()) return;
    std::lock_guard ck(it->second->mu);
    remove(*it->second);
    if (it->second->streams.empty() && !it->second->presence) {
      it->second->ended = true;
      ended = it->second;
      couriers.erase(it);
    }
  }
  if (ended) ended->cv.notify_one();
}

namespace {

IoError reclaimed_stream(std::uint64_t stream_id, const std::string& why) {
  return IoError(ErrorKind::BrokenPipe,
                 fmt::format("stream {} cannot be subscribed to: no brain held it {}, so it was reset", stream_id, why));
}

}  // namespace

IoStatus Tables::subscribe_stream(std::uint64_t stream_id, const broker::ClientRef& writer, std::uint64_t from_seq) {
  RowPtr r = row(stream_id);
  if (!r) return std::unexpected(missing_stream(stream_id));
  {
    std::lock_guard lk(r->entry->mu);
    if (r->entry->reclaimed) return std::unexpected(reclaimed_stream(stream_id, r->entry->reset_why));
  }
  auto sub = std::make_shared<Subscription>();
  sub->writer = writer;
  auto courier = with_courier(writer, [&](Courier& c) { c.streams[stream_id] = {r->entry, sub}; });
  if (!courier) return std::unexpected(std::move(courier.error()));
  sub->courier = *courier;
  platform::detail::ParkedPtr reader;
  bool reclaimed = false;
  std::string why;
  {
    // Decided under the lock the reclaim decides under: a stream reset for
    // its slot meanwhile takes no brain, and one this brain took is not reset.
    std::lock_guard lk(r->entry->mu);
    reclaimed = r->entry->reclaimed;
    why = r->entry->reset_why;
    if (!reclaimed) {
      r->entry->subscribe(sub, from_seq);
      reader = r->entry->release_reader();
    }
  }
  if (reclaimed) {
    drop_from_courier(writer, [&](Courier& c) {
      auto it = c.streams.find(stream_id);
      if (it != c.streams.end() && it->second.second == sub) c.streams.erase(it);
    });
    return std::unexpected(reclaimed_stream(stream_id, why));
  }
  wake(std::move(reader));
  (*courier)->notify();
  return {};
}

void Tables::unsubscribe_stream(std::uint64_t stream_id, const broker::ClientRef& writer) {
  RowPtr r = row(stream_id);
  if (r) {
    platform::detail::ParkedPtr reader;
    {
      std::lock_guard lk(r->entry->mu);
      (void)r->entry->unsubscribe(writer);
      reader = r->entry->release_reader();
    }
    wake(std::move(reader));
    // Reads its brain was not given may now go (check_over says so).
    check_over(stream_id);
  }
  // Also when another brain took the subscription over: the writer's
  // courier forgets it, and ends when that was all it carried.
  drop_from_courier(writer, [&](Courier& c) {
    auto it = c.streams.find(stream_id);
    if (it == c.streams.end()) return;
    it->second.second->active.store(false);
    c.streams.erase(it);
  });
}

void Tables::subscribe_presence(const broker::ClientRef& writer, std::uint64_t from_seq) {
  auto sub = std::make_shared<Subscription>();
  sub->writer = writer;
  auto courier = with_courier(writer, [&](Courier& c) { c.presence = sub; });
  // Without a thread to deliver them this brain gets no presence events;
  // the operation has no way to say so.
  if (!courier) return;
  sub->courier = *courier;
  {
    std::lock_guard lk(presence_mu);
    if (presence.sub) {
      presence.sub->active.store(false);
      if (presence.sub->courier != sub->courier) presence.sub->courier->notify();
    }
    const std::uint64_t oldest = presence.backlog.empty() ? presence.next_seq : presence.backlog.front().seq;
    sub->cursor = std::clamp(from_seq, oldest, presence.next_seq);
    presence.sub = sub;
  }
  (*courier)->notify();
}

void Tables::unsubscribe_presence(const broker::ClientRef& writer) {
  {
    std::lock_guard lk(presence_mu);
    if (presence.sub && presence.sub->writer == writer) {
      presence.sub->active.store(false);
      presence.sub.reset();
    }
  }
  drop_from_courier(writer, [](Courier& c) {
    if (!c.presence) return;
    c.presence->active.store(false);
    c.presence.reset();
  });
}

void Tables::close() {
  {
    std::lock_guard lk(conns_mu);
    conns_closed = true;
  }
  std::vector<RowPtr> rows;
  {
    std::lock_guard lk(streams_mu);
    streams_closed = true;
    for (auto& [id, r] : streams) rows.push_back(r);
  }
  for (auto& r : rows) {
    platform::detail::ParkedPtr reader;
    {
      std::lock_guard lk(r->entry->mu);
      r->entry->closed = true;
      reader = std::move(r->entry->reader_parked);
    }
    wake(std::move(reader));
  }
}

}  // namespace zyl::daemon::nethost::detail
