// The network host's reads: the task that reads each stream into its
// backlog, where its reads are kept (slabs, buffers of their own), the room
// they take in the budget, and the registration of streams.
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "nethost_parts.hpp"
#include "zyl/platform/slab.hpp"

namespace zyl::daemon::nethost::detail {

namespace q = platform::quic;

namespace {

// ---- tasks that feed the tables -------------------------------------------

platform::Task<void> wait_for_subscriber(EntryPtr e) {
  std::function<void(platform::detail::ParkedPtr)> park = [e](platform::detail::ParkedPtr p) {
    std::unique_lock lk(e->mu);
    if (!e->reader_must_wait()) {
      lk.unlock();
      p->resume({});
      return;
    }
    e->reader_parked = std::move(p);
  };
  std::function<void()> cancel = [e] {
    platform::detail::ParkedPtr p;
    {
      std::lock_guard lk(e->mu);
      p = std::move(e->reader_parked);
    }
    if (p) p->resume(::zyl::platform::detail::cancelled_code());
  };
  co_await platform::detail::suspend(std::move(park), std::move(cancel));
}

// Slabs whose reads are all gone come back here, so a busy node refills
// memory it already has instead of mapping and faulting in new slabs.
class SlabPool {
 public:
  static SlabPool& get() {
    static auto* pool = new SlabPool;
    return *pool;
  }
  std::shared_ptr<platform::Slab> take() {
    {
      std::lock_guard lk(mu_);
      if (!spare_.empty()) {
        auto s = std::move(spare_.back());
        spare_.pop_back();
        return s;
      }
    }
    return source_.take();
  }
  void give(std::shared_ptr<platform::Slab> s) {
    std::lock_guard lk(mu_);
    if (spare_.size() < kKeep) spare_.push_back(std::move(s));
  }

  static constexpr std::size_t kSlab = platform::Slab::kHugePage;

 private:
  // Enough for the slabs one eviction step frees, so that a stream at the
  // budget reuses them rather than mapping fresh ones.
  static constexpr std::size_t kKeep = detail::kEvictStep / kSlab + 2;
  std::mutex mu_;
  std::vector<std::shared_ptr<platform::Slab>> spare_;
  // A few slabs kept ready carry a fast stream across the time the next
  // ones take to map.
  platform::SlabSource source_{kSlab, 2};
};

// The reads laid into one slab share this; the last one gone returns it.
// The slab counts whole against the budget for as long as it is leased: its
// room was taken before it was leased, and goes back with it.
struct SlabLease {
  SlabLease(std::shared_ptr<platform::Slab> s, detail::Charge c) : slab(std::move(s)), charge(std::move(c)) {}
  SlabLease(const SlabLease&) = delete;
  SlabLease& operator=(const SlabLease&) = delete;
  ~SlabLease() { SlabPool::get().give(std::move(slab)); }
  std::shared_ptr<platform::Slab> slab;
  detail::Charge charge;
};

// A read in a buffer of its own, which holds the buffer's charge.
detail::Chunk own_chunk(detail::Bytes b, detail::Charge c) {
  struct Owned {
    detail::Bytes bytes;
    detail::Charge charge;
  };
  auto owner = std::make_shared<const Owned>(Owned{std::move(b), std::move(c)});
  return {std::shared_ptr<const std::uint8_t>(owner, owner->bytes.data()), owner->bytes.size(), false};
}

// Where a stream's reads are kept. A backlog holds up to 4,096 reads of a
// fast stream, so its memory is mostly fresh, and faulting that in page by
// page costs more than the rest of the receiving path: once a stream flows,
// its reads are laid one after another into slabs mapped whole (and reused
// once their reads are gone). Its first reads (most streams carry a few
// small messages) get buffers of their own. What a read is kept in is
// taken from the budget before it is kept.
class ReadSpace {
 public:
  static constexpr std::size_t kRead = q::kMaxRead;
  static_assert(kRead == platform::kPipeCapacity);

  ReadSpace(std::shared_ptr<Tables> t, EntryPtr e) : tables_(std::move(t)), entry_(std::move(e)) {}

  // True once the stream flows: its reads then go into slabs. Under a budget
  // of a few slabs, one slab would hold most of it, and a reader held back
  // would keep every other stream from room: reads get buffers of their own.
  bool flowing() const { return kept_ >= kFlowing && tables_->budget->limit >= kSlabbedBudget; }
  // What the budget must give before the next read is kept in a slab: none
  // while the slab being filled holds a whole read (it is held from here to
  // take_slab), a slab otherwise.
  std::uint64_t slab_need() {
    hold_ = last_.lock();
    if (room_in(hold_)) return 0;
    hold_.reset();
    return SlabPool::kSlab;
  }
  // Room for the next read, with the charge slab_need() asked for (none
  // while the slab being filled has room); none when no slab can be had,
  // and the charge goes back. Between reads only the reads pin the slab:
  // one whose reads were all evicted goes back to the pool even while the
  // stream is open.
  std::optional<std::span<std::uint8_t>> slab_space(detail::Charge charge) {
    if (!hold_) {
      auto s = SlabPool::get().take();
      if (!s) return std::nullopt;
      hold_ = std::make_shared<SlabLease>(std::move(s), std::move(charge));
      last_ = hold_;
      used_ = 0;
    }
    return hold_->slab->bytes().subspan(used_, kRead);
  }
  // The n bytes just read into slab_space().
  detail::Chunk take_slab(std::size_t n) {
    const std::uint8_t* at = hold_->slab->bytes().data() + used_;
    detail::Chunk c{std::shared_ptr<const std::uint8_t>(std::move(hold_), at), n, true};
    used_ += n;
    kept_ += n;
    return c;
  }
  // A read kept in a buffer of its own, with the charge of its capacity.
  detail::Chunk take_own(detail::Bytes b, detail::Charge charge) {
    kept_ += b.size();
    return own_chunk(std::move(b), std::move(charge));
  }
  // A short read handed over in a buffer sized for a full one keeps only
  // its own bytes.
  static void fit(detail::Bytes& b) {
    if (b.capacity() - b.size() > kSlack) b = detail::Bytes(b.begin(), b.end());
  }
  // The stream ended: no more reads go into the current slab. Gives the
  // bytes of that slab that the stream's reads pin, the only slab that may
  // be mostly empty (none when no read pins one).
  std::span<const std::uint8_t> release() {
    hold_.reset();
    std::span<const std::uint8_t> last;
    if (auto l = last_.lock()) last = l->slab->bytes().first(used_);
    last_.reset();
    return last;
  }

 private:
  static constexpr std::size_t kFlowing = 4 * kRead;
  static constexpr std::size_t kSlack = 4096;
  static constexpr std::uint64_t kSlabbedBudget = 8 * SlabPool::kSlab;
  // Whether `slab`, the one being filled, still holds a whole read.
  bool room_in(const std::shared_ptr<SlabLease>& slab) const {
    return slab && slab->slab->bytes().size() - used_ >= kRead;
  }
  std::shared_ptr<Tables> tables_;
  EntryPtr entry_;
  std::uint64_t kept_ = 0;
  std::weak_ptr<SlabLease> last_;    // the slab being filled
  std::shared_ptr<SlabLease> hold_;  // it, while a read goes into it
  std::size_t used_ = 0;
};

// An ended stream moves the reads of its last slab, which may be mostly
// empty, into buffers of their own size, so that slab goes back to the pool
// and what the stream keeps costs what it holds. Its other slabs are full.
// The copies' room is taken first; without it the reads stay where they are.
void compact_last_slab(const EntryPtr& e, std::span<const std::uint8_t> last_slab) {
  if (last_slab.empty()) return;
  auto in_last = [&](const detail::Chunk& c) {
    return c.in_slab && c.data.get() >= last_slab.data() && c.data.get() < last_slab.data() + last_slab.size();
  };
  std::vector<std::pair<std::uint64_t, detail::Chunk>> batch;
  {
    std::lock_guard lk(e->mu);
    // Its reads are the newest ones.
    for (auto it = e->backlog.rbegin(); it != e->backlog.rend() && in_last(it->second); ++it)
      batch.emplace_back(it->first, it->second);
  }
  if (batch.empty()) return;
  std::vector<detail::Bytes> bytes;
  bytes.reserve(batch.size());
  std::uint64_t need = 0;
  for (const auto& [seq, c] : batch) {
    bytes.emplace_back(c.bytes().begin(), c.bytes().end());
    need += bytes.back().capacity();
  }
  batch.clear();  // drops our hold on the slab
  if (!e->budget->try_take(need, e->budget->limit)) return;
  auto room = detail::Charge::taken(e->budget, need);
  std::vector<detail::Chunk> copies;
  copies.reserve(bytes.size());
  for (auto& b : bytes) {
    auto charge = room.split(b.capacity());
    copies.push_back(own_chunk(std::move(b), std::move(charge)));
  }
  std::lock_guard lk(e->mu);
  // Reads evicted meanwhile are simply not there any more; copies not put
  // in their place give their charge back as they go.
  std::size_t i = 0;
  for (auto it = e->backlog.rbegin(); it != e->backlog.rend() && i < copies.size(); ++it) {
    if (!in_last(it->second)) break;
    copies[i].kept_at = it->second.kept_at;
    it->second = std::move(copies[i++]);
  }
}

// Waits for room of n bytes in the budget: its charge; none when the host
// is going away.
platform::Task<std::optional<detail::Charge>> take_room(const std::shared_ptr<Tables>& t, const EntryPtr& e,
                                                        std::uint64_t n) {
  if (n == 0) co_return detail::Charge();
  for (;;) {
    auto charge = t->make_room(n, *e);
    if (charge) co_return std::move(*charge);
    co_await wait_for_subscriber(e);
    std::lock_guard lk(e->mu);
    e->room_wait = detail::RoomWait::None;
    if (e->closed) co_return std::nullopt;
  }
}

// Keeps `got`, read into a buffer outside the budget: in the slab being
// filled, a new slab or a buffer of its own, whose room is taken first. None
// when the host is going away.
platform::Task<std::optional<detail::Chunk>> keep(std::shared_ptr<Tables> t, EntryPtr e, ReadSpace& space,
                                                  detail::Bytes& got) {
  if (space.flowing()) {
    const std::uint64_t need = space.slab_need();
    auto room = co_await take_room(t, e, need);
    if (!room) co_return std::nullopt;
    if (auto at = space.slab_space(std::move(*room))) {
      std::memcpy(at->data(), got.data(), got.size());
      co_return space.take_slab(got.size());
    }
    // No slab to be had: the read keeps a buffer of its own.
  }
  ReadSpace::fit(got);
  auto room = co_await take_room(t, e, got.capacity());
  if (!room) co_return std::nullopt;
  co_return space.take_own(std::move(got), std::move(*room));
}

// One read at a time into the backlog, until the end, a reset or a lost
// connection, all of which end the stream alike. A read's room is taken
// before it is kept, once its bytes are there: a reader that waits for
// bytes holds no room. A reader whose subscriber lags waits for it there
// rather than drop reads it was not given.
platform::Task<void> read_stream(detail::StreamRecv recv, EntryPtr e, std::shared_ptr<Tables> t) {
  ReadSpace space(t, e);
  auto* rs = std::get_if<q::RecvStream>(&recv);
  auto* pr = std::get_if<platform::PipeReader>(&recv);
  // A reset ends a stream whose reader waits for a brain too.
  if (rs) {
    rs->on_reset([w = std::weak_ptr<detail::StreamEntry>(e)] {
      if (auto entry = w.lock()) detail::end_by_peer(*entry);
    });
  }
  bool failed = false;
  for (;;) {
    std::optional<detail::Chunk> chunk;
    if (rs) {
      // The bytes come as the stream's own buffer, taken without a copy on
      // the connection's strand. Once the stream flows they are copied into
      // a slab, beside it, and the buffer goes back for the next bytes; a
      // stream that waits holds no slab while it waits.
      auto r = co_await rs->read_chunk(ReadSpace::kRead);
      if (!r) failed = true;
      if (!r || !*r || (*r)->empty()) break;
      detail::Bytes got = std::move(**r);
      auto kept = co_await keep(t, e, space, got);
      if (!kept) break;
      if (kept->in_slab) rs->recycle(std::move(got));
      chunk = std::move(kept);
    } else {
      // Into the slab being filled while it has room (its room is taken),
      // else into a buffer first.
      std::optional<std::span<std::uint8_t>> at;
      if (space.flowing() && space.slab_need() == 0) at = space.slab_space(detail::Charge());
      if (at) {
        auto n = co_await pr->read_some(*at);
        if (!n) failed = true;
        if (!n || *n == 0) break;
        chunk = space.take_slab(*n);
      } else {
        detail::Bytes b(ReadSpace::kRead);
        auto n = co_await pr->read_some(b);
        if (!n) failed = true;
        if (!n || *n == 0) break;
        b.resize(*n);
        auto kept = co_await keep(t, e, space, b);
        if (!kept) break;
        chunk = std::move(kept);
      }
    }
    bool must_wait = false;
    {
      std::lock_guard lk(e->mu);
      e->push_chunk(std::move(*chunk));
      must_wait = e->reader_must_wait();
    }
    if (must_wait) co_await wait_for_subscriber(e);
  }
  // A reset or a lost connection: nobody there waits for an answer.
  if (failed) detail::end_by_peer(*e);
  {
    std::lock_guard lk(e->mu);
    e->finish();
  }
  compact_last_slab(e, space.release());
  // What it held back for, and its last slab, may give others room:
  // check_over lets the waiting readers look.
  t->check_over(e->stream_id);
}

// A stream's sending half holds the whole state of its connection. Once the
// connection is gone the row lets go of it and keeps only the error a send
// on it gives, so a closed connection costs no more than its rows.
platform::Task<void> release_send(RowPtr row) {
  auto guard = co_await row->send_lock.lock();
  auto* s = std::get_if<q::SendStream>(&row->send);
  if (!s) co_return;
  // Nothing is written: only what the stream answers any send now.
  auto probe = co_await s->write_all(std::span<const std::uint8_t>());
  if (probe) co_return;
  row->send = detail::SendGone{IoError(ErrorKind::Other, std::move(probe.error().message)), true};
}

}  // namespace

void release_sends_of(const std::shared_ptr<Tables>& t, std::uint64_t conn_id) {
  for (auto& r : t->end_conn(conn_id)) spawn_on(t->executor, release_send(std::move(r)));
}

std::uint64_t register_stream(const std::shared_ptr<Tables>& t, std::uint64_t conn_id, const std::string& remote_id_hex,
                              detail::StreamSend send, detail::StreamRecv recv, bool initiated_locally,
                              std::chrono::nanoseconds claim) {
  const std::uint64_t id = t->next_stream_id.fetch_add(1);
  auto entry = std::make_shared<detail::StreamEntry>(id, t->stream_backlog_limit, t->budget);
  entry->claimed_until = entry->unheld_since + claim;
  auto row = std::make_shared<detail::StreamRow>();
  row->remote_id_hex = remote_id_hex;
  row->entry = entry;
  row->conn_id = conn_id;
  row->initiated_locally = initiated_locally;
  if (const auto* qs = std::get_if<q::SendStream>(&send)) row->heard = qs->heard_probe();
  row->send = std::move(send);
  {
    std::lock_guard lk(t->streams_mu);
    // The host is going: the stream's halves end here, on its runtime.
    if (t->streams_closed) return id;
    t->streams.emplace(id, std::move(row));
  }
  spawn_on(t->executor, read_stream(std::move(recv), std::move(entry), t));
  return id;
}

std::uint64_t register_quic_stream(const std::shared_ptr<Tables>& t, const q::Connection& conn, std::uint64_t conn_id,
                                   const std::string& remote_id_hex, q::SendStream send, q::RecvStream recv,
                                   bool initiated_locally, std::chrono::nanoseconds claim) {
  const std::uint64_t id =
      register_stream(t, conn_id, remote_id_hex, std::move(send), std::move(recv), initiated_locally, claim);
  if (conn.close_reason()) release_sends_of(t, conn_id);
  return id;
}

void claim_stream(Tables& t, std::uint64_t stream_id, std::chrono::nanoseconds claim) {
  RowPtr r = t.row(stream_id);
  if (!r) return;
  const auto until = detail::StreamEntry::Clock::now() + claim;
  std::lock_guard lk(r->entry->mu);
  if (!r->entry->live_sub()) r->entry->claimed_until = std::max(r->entry->claimed_until, until);
}

}  // namespace zyl::daemon::nethost::detail
