// The network host: start, the accept loop and incoming routing, the dial
// step, the tasks that feed the tables, and the broker-facing operations.
//
// Broker threads call in and block on the host's runtime; nothing here
// holds a table lock while a network step waits. Table and delivery rules:
// nethost_tables.hpp.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nethost_room.hpp"
#include "nethost_tables.hpp"
#include "zyl/daemon/nethost_host.hpp"
#include "zyl/daemon/pairhost.hpp"
#include "zyl/daemon/pairhost_meet.hpp"
#include "zyl/daemon/seedproofx.hpp"
#include "zyl/net/pairing/ntp.hpp"
#include "zyl/platform/process.hpp"
#include "zyl/platform/runtime.hpp"
#include "zyl/platform/slab.hpp"
#include "zyl/proto/text.hpp"

namespace zyl::daemon::nethost {

namespace q = platform::quic;
namespace ep = net::endpoint;
using detail::EntryPtr;
using detail::RowPtr;
using detail::Tables;

namespace {

// The broker's opaque address: one endpoint address record.
struct QuicAddr final : EndpointAddr {
  explicit QuicAddr(ep::EndpointAddr a) : addr(std::move(a)) {}
  ep::EndpointAddr addr;
};

// The runtime's bound text says nothing of what was bounded: put what the
// host was doing in front of it. Other errors pass unchanged.
IoError with_context(IoError e, std::chrono::nanoseconds bound, std::string_view doing) {
  if (e.kind == ErrorKind::Other && e.message == platform::bound_expired_message(bound))
    e.message = fmt::format("{}: {}", doing, e.message);
  return e;
}

// "dial PEER at A, B: it did not answer within 10s".
std::string dial_context(const ep::EndpointAddr& addr, std::chrono::nanoseconds bound) {
  std::vector<std::string> tried;
  for (const auto& a : addr.direct) tried.push_back(a.to_string());
  const std::string where =
      tried.empty() ? std::string("(by local-network lookup)") : fmt::format("at {}", fmt::join(tried, ", "));
  return fmt::format("dial {} {}: it did not answer within {}", addr.id.to_hex(), where,
                     platform::format_duration(bound));
}

// Application code a send side is reset with when a send was abandoned.
constexpr std::uint64_t kAbandonedSendCode = 1;

json::Value addr_json(const ep::EndpointAddr& a) {
  try {
    return ep::addr_to_json(a);
  } catch (const std::exception&) {
    return nullptr;
  }
}

void spawn_on(const platform::Executor& ex, platform::Task<void> task) {
  platform::detail::launch(ex, std::move(task), &platform::detail::report_task_end);
}

// A bounded step that registers something decides, under one lock, whether
// it registers or its bound has expired, so what the caller answers matches
// the tables: once registered the result stands even if the bound passed.
template <class T>
struct Verdict {
  std::mutex mu;
  bool expired = false;   // guarded by mu
  std::optional<T> kept;  // guarded by mu
};
template <class T>
using VerdictPtr = std::shared_ptr<Verdict<T>>;

template <class T>
IoResult<T> decide(const VerdictPtr<T>& v, IoResult<T> r) {
  std::lock_guard lk(v->mu);
  if (v->kept) return *v->kept;
  v->expired = true;
  return r;
}

IoError abandoned_at_bound() { return IoError(ErrorKind::Other, "abandoned at its bound"); }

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
  SlabLease(std::shared_ptr<platform::Slab> s, detail::BudgetPtr b) : slab(std::move(s)), budget(std::move(b)) {}
  SlabLease(const SlabLease&) = delete;
  SlabLease& operator=(const SlabLease&) = delete;
  ~SlabLease() {
    budget->kept.fetch_sub(slab->bytes().size());
    SlabPool::get().give(std::move(slab));
  }
  std::shared_ptr<platform::Slab> slab;
  const detail::BudgetPtr budget;
};

detail::Chunk own_chunk(detail::Bytes b) {
  auto owner = std::make_shared<const detail::Bytes>(std::move(b));
  return {std::shared_ptr<const std::uint8_t>(owner, owner->data()), owner->size(), false, owner->capacity()};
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
  // Room for the next read, its budget taken by slab_need()'s caller; none
  // when no slab can be had (its charge is then the caller's to give back).
  // Between reads only the reads pin the slab: one whose reads were all
  // evicted goes back to the pool even while the stream is open.
  std::optional<std::span<std::uint8_t>> slab_room() {
    if (!hold_) {
      auto s = SlabPool::get().take();
      if (!s) return std::nullopt;
      hold_ = std::make_shared<SlabLease>(std::move(s), tables_->budget);
      last_ = hold_;
      used_ = 0;
    }
    return hold_->slab->bytes().subspan(used_, kRead);
  }
  // The n bytes just read into slab_room().
  detail::Chunk take_slab(std::size_t n) {
    const std::uint8_t* at = hold_->slab->bytes().data() + used_;
    detail::Chunk c{std::shared_ptr<const std::uint8_t>(std::move(hold_), at), n, true, 0};
    used_ += n;
    kept_ += n;
    return c;
  }
  // A read kept in a buffer of its own, whose capacity was taken.
  detail::Chunk take_own(detail::Bytes b) {
    kept_ += b.size();
    return own_chunk(std::move(b));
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
void settle_reads(const EntryPtr& e, std::span<const std::uint8_t> last_slab) {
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
  std::vector<detail::Chunk> copies;
  copies.reserve(batch.size());
  std::uint64_t charge = 0;
  for (const auto& [seq, c] : batch) {
    copies.push_back(own_chunk(detail::Bytes(c.bytes().begin(), c.bytes().end())));
    charge += copies.back().charge;
  }
  batch.clear();  // drops our hold on the slab
  if (!e->budget->try_take(charge, e->budget->limit)) return;
  std::lock_guard lk(e->mu);
  // Reads evicted meanwhile are simply not there any more.
  std::size_t i = 0;
  for (auto it = e->backlog.rbegin(); it != e->backlog.rend() && i < copies.size(); ++it) {
    if (!in_last(it->second)) break;
    charge -= copies[i].charge;
    it->second = std::move(copies[i++]);
  }
  e->budget->kept.fetch_sub(charge);
}

// Waits for room of n bytes in the budget; false when the host is going away.
platform::Task<bool> take_room(const std::shared_ptr<Tables>& t, const EntryPtr& e, std::uint64_t n) {
  while (n > 0 && t->make_room(n, *e) != detail::Room::Made) {
    co_await wait_for_subscriber(e);
    std::lock_guard lk(e->mu);
    e->room_wait = detail::RoomWait::None;
    if (e->closed) co_return false;
  }
  co_return true;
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
    if (auto at = space.slab_room()) {
      std::memcpy(at->data(), got.data(), got.size());
      co_return space.take_slab(got.size());
    }
    // No slab to be had: the read keeps a buffer of its own.
    t->budget->kept.fetch_sub(need);
  }
  ReadSpace::fit(got);
  auto room = co_await take_room(t, e, got.capacity());
  if (!room) co_return std::nullopt;
  co_return space.take_own(std::move(got));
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
      if (space.flowing() && space.slab_need() == 0) at = space.slab_room();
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
  settle_reads(e, space.release());
  t->settle(e->stream_id);
  // What it held back for, and its last slab, may give others room.
  t->wake_room_waiters();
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

// The connection is gone: its streams are over once their reads end.
void release_sends_of(const std::shared_ptr<Tables>& t, std::uint64_t conn_id) {
  for (auto& r : t->settle_conn(conn_id)) spawn_on(t->executor, release_send(std::move(r)));
}

std::uint64_t register_stream(const std::shared_ptr<Tables>& t, std::uint64_t conn_id, const std::string& remote_id_hex,
                              detail::StreamSend send, detail::StreamRecv recv, bool initiated_locally) {
  const std::uint64_t id = t->next_stream_id.fetch_add(1);
  auto entry = std::make_shared<detail::StreamEntry>(id, t->stream_backlog_limit, t->budget);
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

// For a stream of a QUIC connection: one registered after the connection
// went (still queued, or opened as it closed) missed watch_close's sweep.
std::uint64_t register_quic_stream(const std::shared_ptr<Tables>& t, const q::Connection& conn, std::uint64_t conn_id,
                                   const std::string& remote_id_hex, q::SendStream send, q::RecvStream recv,
                                   bool initiated_locally) {
  const std::uint64_t id =
      register_stream(t, conn_id, remote_id_hex, std::move(send), std::move(recv), initiated_locally);
  if (conn.close_reason()) release_sends_of(t, conn_id);
  return id;
}

platform::Task<void> accept_streams(q::Connection conn, std::shared_ptr<Tables> t, std::uint64_t conn_id,
                                    std::string remote_id_hex) {
  for (;;) {
    auto s = co_await conn.accept_bi();
    if (!s) co_return;
    register_quic_stream(t, conn, conn_id, remote_id_hex, std::move(s->first), std::move(s->second), false);
  }
}

platform::Task<void> watch_close(q::Connection conn, std::shared_ptr<Tables> t, std::uint64_t conn_id,
                                 std::string remote_id_hex) {
  (void)co_await conn.closed();
  conn = q::Connection();
  {
    std::lock_guard lk(t->conns_mu);
    t->conns.erase(conn_id);
  }
  release_sends_of(t, conn_id);
  std::lock_guard lk(t->presence_mu);
  t->publish_presence("disconnected", conn_id, remote_id_hex);
}

Dialed register_conn(const std::shared_ptr<Tables>& t, const q::Connection& conn, std::set<std::string> accepted) {
  // The handshake authenticated the id, and the endpoint admits valid keys only.
  std::string hex = conn.remote_id().to_hex();
  // A member now: the peer gets its full streams and windows.
  conn.admit();
  const std::uint64_t id = t->next_conn_id.fetch_add(1);
  {
    std::lock_guard lk(t->conns_mu);
    // The host is going: the connection is let go here, on its runtime.
    if (t->conns_closed) return Dialed{id, std::move(hex)};
    detail::ConnEntry row;
    row.remote_id_hex = hex;
    row.conn = conn;
    row.accepted_subnets = std::move(accepted);
    t->conns.emplace(id, std::move(row));
  }
  {
    std::lock_guard lk(t->presence_mu);
    t->publish_presence("connected", id, hex);
  }
  spawn_on(t->executor, accept_streams(conn, t, id, hex));
  spawn_on(t->executor, watch_close(conn, t, id, hex));
  return Dialed{id, std::move(hex)};
}

// ---- the two doors ----------------------------------------------------------

// What a connection handler or a dial needs of the host besides the tables.
struct Admission {
  proto::identity::VerifyingKey own_key;
  net::mesh::SharedMembershipSource membership;  // null: no exchange
  json::Value own_addr;
};

Admission admission(const q::Endpoint& endpoint, const proto::identity::VerifyingKey& own_key,
                    const net::mesh::SharedMembershipSource& membership) {
  // No operation installs seed-proof hooks, so every exchange runs without.
  return Admission{own_key, membership, addr_json(ep::local_addr(endpoint))};
}

// The seed-proof exchange when the host has a membership source; an empty
// set without one. None: the peer is not admitted.
platform::Task<std::optional<std::set<std::string>>> admit(const q::Connection& conn, Admission a,
                                                           seedproofx::SeedProofRole role) {
  if (!a.membership) co_return std::set<std::string>{};
  auto memberships = (*a.membership)();
  auto task = seedproofx::run(conn, a.own_key, role, std::move(memberships), std::nullopt, std::move(a.own_addr));
  auto accepted = co_await std::move(task);
  if (!accepted) co_return std::nullopt;
  co_return std::set<std::string>(accepted->begin(), accepted->end());
}

// Why an exchange as the dialer failed: a peer that turned the connection
// away before judging it (full, or it heard nothing in time) says so in its
// own words; anything else is a failed proof.
IoError refusal_of(const q::Connection& conn) {
  auto why = conn.close_reason();
  if (why && why->kind == q::CloseReason::Kind::ApplicationClosed &&
      (why->code == kFullCode || why->code == pairhost::kSilentCode))
    return IoError(ErrorKind::Other, fmt::format("the peer turned the connection away: {}", why->reason));
  return seedproofx::not_member_error();
}

platform::Task<IoResult<Dialed>> dial_peer(q::Endpoint endpoint, std::shared_ptr<Tables> t, ep::EndpointAddr addr,
                                           Admission a, VerdictPtr<Dialed> verdict) {
  auto c = co_await ep::dial_net(endpoint, std::move(addr));
  if (!c) co_return io_error(ErrorKind::Other, c.error().fmt());
  auto accepted = co_await admit(*c, std::move(a), seedproofx::SeedProofRole::Dialer);
  // Dropping the connection closes it.
  if (!accepted) co_return std::unexpected(refusal_of(*c));
  std::lock_guard lk(verdict->mu);
  if (verdict->expired) co_return std::unexpected(abandoned_at_bound());
  verdict->kept = register_conn(t, *c, std::move(*accepted));
  co_return *verdict->kept;
}

static_assert(seedproofx::kSilentCode == pairhost::kSilentCode);

// Where incoming connections wait to be admitted, one room per protocol,
// and how long one on the node protocol may stay silent.
struct Rooms {
  std::shared_ptr<detail::WaitingRoom> node = std::make_shared<detail::WaitingRoom>(kMaxUnadmitted);
  std::shared_ptr<detail::WaitingRoom> pairing = std::make_shared<detail::WaitingRoom>(kMaxUnadmittedPairing);
  std::chrono::nanoseconds first_message = kFirstMessageBound;
  std::chrono::nanoseconds silence = seedproofx::kPeerSilenceBound;
  std::chrono::nanoseconds exchange = seedproofx::kExchangeBound;
};

// The membership exchange of an incoming connection, cut when its first
// message has not come within the rooms' `first_message`, or when the peer
// has since been silent past their `silence`; the connection is then
// closed at once.
platform::Task<std::optional<std::set<std::string>>> admit_incoming(q::Connection conn, Admission a,
                                                                    Rooms rooms) {
  if (!a.membership) co_return std::set<std::string>{};
  using Clock = std::chrono::steady_clock;
  auto heard = std::make_shared<std::atomic<bool>>(false);
  auto spoke = [heard] { heard->store(true); };
  auto memberships = (*a.membership)();
  auto exchange = seedproofx::run(conn, a.own_key, seedproofx::SeedProofRole::Acceptor, std::move(memberships),
                                  std::nullopt, std::move(a.own_addr), rooms.exchange, spoke, rooms.silence);
  // The bound passes only while nothing has been heard.
  auto since = [heard] { return heard->load() ? Clock::now() : Clock::time_point{}; };
  auto r = co_await platform::within(rooms.first_message, std::move(exchange), since);
  if (!r) {
    const auto why = fmt::format("no first message within {}", platform::format_duration(rooms.first_message));
    conn.close(pairhost::kSilentCode, why);
    co_return std::nullopt;
  }
  if (!*r) co_return std::nullopt;
  co_return std::set<std::string>((*r)->begin(), (*r)->end());
}

platform::Task<void> handle_incoming(q::Incoming incoming, std::shared_ptr<Tables> t, Admission a,
                                     pairhost::LimiterHandle limiter, pairhost::ResponderBounds pairing,
                                     Rooms rooms) {
  auto connecting = incoming.accept();
  if (!connecting) co_return;
  auto conn = co_await connecting->established();
  if (!conn) co_return;
  const bool pairs = conn->alpn() == ep::kPairAlpn;
  // While a ceremony runs a pairing connection is told so, and takes no place.
  if (pairs && pairhost::turned_away_busy(*conn, *limiter)) co_return;
  // Each waiting connection holds memory for its bound: the rooms keep it
  // to a fixed number, the source holding most giving way to newcomers.
  auto seat = (pairs ? rooms.pairing : rooms.node)->take(*conn);
  if (!seat) {
    conn->close(kFullCode, kFullReason);
    co_return;
  }
  if (pairs) {
    // Pairing connections are never registered and never run the exchange.
    auto ceremony = pairhost::run_ceremony(std::move(*conn), a.own_key, std::move(limiter), pairing);
    co_await std::move(ceremony);
    co_return;
  }
  // A peer that fails the exchange is dropped in silence.
  auto admitting = admit_incoming(*conn, std::move(a), rooms);
  auto accepted = co_await std::move(admitting);
  seat.leave();
  if (!accepted) co_return;
  register_conn(t, *conn, std::move(*accepted));
}

// Holds one share of the pairing limiter for its whole life and hands one
// to every handler; the host itself keeps none.
platform::Task<void> accept_loop(q::Endpoint endpoint, std::shared_ptr<Tables> t, proto::identity::VerifyingKey own_key,
                                 net::mesh::SharedMembershipSource membership, pairhost::LimiterHandle limiter,
                                 pairhost::ResponderBounds pairing, Rooms rooms) {
  for (;;) {
    auto incoming = co_await ep::accept_next(endpoint);
    if (!incoming) co_return;
    spawn_on(t->executor, handle_incoming(std::move(*incoming), t, admission(endpoint, own_key, membership), limiter,
                                          pairing, rooms));
  }
}

// ---- stream steps -------------------------------------------------------------

// Application code a stream is reset with when its connection needed the slot.
constexpr std::uint64_t kReclaimedCode = 3;

// A connection out of slots ends our side of its streams that nobody is
// left to answer on: the peer ended its side, and the brain that read the
// stream has gone (one that dies mid-transfer never ends its side). Each is
// then over both ways and gives its slot back once the peer has the end.
// When that frees none, it resets the oldest stream opened here that no
// live brain holds, whatever the peer's side, so that the peer's side ends
// too (its brain may have died as well, and then nobody would ever end it).
// Until a connection runs out, such streams stay as they were, so a new
// brain may still take one up. Returns how many streams opened here it
// ended now or earlier that still hold their slot: the peer's credit for
// them is on its way.
platform::Task<std::size_t> end_unheard_streams(std::shared_ptr<Tables> t, std::uint64_t conn_id) {
  using detail::SendSide;
  std::vector<RowPtr> rows, unheld;  // unheld: opened here, oldest first, no live brain
  {
    std::lock_guard lk(t->streams_mu);
    for (auto& [id, r] : t->streams) {
      if (r->conn_id != conn_id) continue;
      const SendSide side = r->side.load();
      if (r->initiated_locally && (side == SendSide::Open || side == SendSide::Ended)) {
        std::lock_guard ek(r->entry->mu);
        if (!r->entry->live_sub()) unheld.push_back(r);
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
        r->side.store(SendSide::Settled);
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
    t->settle(r->entry->stream_id);
  }
  for (auto& r : unheld) {
    if (closing > 0) break;
    auto guard = r->send_lock.try_lock();
    auto* s = guard ? std::get_if<q::SendStream>(&r->send) : nullptr;
    // A send still running on it holds it; one already reset frees itself.
    if (!s || r->send_reset || !s->holds_slot()) continue;
    const SendSide side = r->side.load();
    if (side != SendSide::Open && side != SendSide::Ended) continue;
    {
      std::lock_guard lk(r->entry->mu);
      if (r->entry->live_sub()) continue;  // a brain took it up meanwhile
    }
    s->abandon(kReclaimedCode);
    detail::end_own_side(*r, SendSide::Reclaimed);
    ++closing;
    t->settle(r->entry->stream_id);
  }
  co_return closing;
}

platform::Task<IoResult<std::uint64_t>> open_quic_stream(q::Connection conn, std::shared_ptr<Tables> t,
                                                         std::uint64_t conn_id, std::string remote_id_hex,
                                                         VerdictPtr<std::uint64_t> verdict) {
  // The seed-proof stream of a dial counts as well: every stream opened here does.
  auto s = co_await conn.open_bi(kMaxPeerStreams);
  if (!s && s.error().kind == ErrorKind::WouldBlock) {
    auto sweep = end_unheard_streams(t, conn_id);
    const std::size_t closing = co_await std::move(sweep);
    // The peer gives the slots back as it takes the ends: wait for its credit.
    if (closing > 0) {
      auto wait = conn.open_bi();
      auto again = co_await std::move(wait);
      s = std::move(again);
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
  verdict->kept = register_quic_stream(t, conn, conn_id, remote_id_hex, std::move(s->first), std::move(s->second), true);
  co_return *verdict->kept;
}

// The buffers of ended sends, for the broker to decode later ones into: a
// brain streaming sends then allocates none. Any thread.
class SpareBuffers {
 public:
  void give(detail::Bytes&& b) {
    if (b.capacity() == 0 || b.capacity() > kLargest) return;
    std::lock_guard lk(mu_);
    if (kept_ + b.capacity() > kMostKept) return;
    kept_ += b.capacity();
    free_.push_back(std::move(b));
  }
  detail::Bytes take() {
    std::lock_guard lk(mu_);
    if (free_.empty()) return {};
    detail::Bytes b = std::move(free_.back());
    free_.pop_back();
    kept_ -= b.capacity();
    return b;
  }

 private:
  static constexpr std::size_t kLargest = 1u << 20;
  static constexpr std::size_t kMostKept = 16u << 20;
  std::mutex mu_;
  std::vector<detail::Bytes> free_;  // guarded by mu_
  std::size_t kept_ = 0;             // guarded by mu_: capacity of free_
};

IoError reset_earlier(std::uint64_t stream_id) {
  return IoError(ErrorKind::BrokenPipe,
                 fmt::format("stream {} cannot send: an earlier send did not finish within its bound, so its "
                             "sending side was reset",
                             stream_id));
}

bool unheard_side(const detail::StreamRow& r) {
  const auto side = r.side.load();
  return side == detail::SendSide::Unheard || side == detail::SendSide::Settled;
}

IoError reclaimed_error(std::uint64_t stream_id) {
  return IoError(ErrorKind::BrokenPipe,
                 fmt::format("stream {} cannot send: no brain held it when its connection needed the slot, so it "
                             "was reset",
                             stream_id));
}

IoError ended_unheard_error(std::uint64_t stream_id) {
  return IoError(ErrorKind::BrokenPipe,
                 fmt::format("stream {} cannot send: its peer had ended its side and no brain read it any more, so "
                             "its sending side was ended when its connection needed the slot",
                             stream_id));
}

// A send abandoned part-way (its bound passed) may have left half a record
// on the wire: reset the sending side so no later record is spliced on.
// The transfer on it is over, so the peer is asked to stop sending too: a
// peer that never learnt of the stream (its first bytes never got there)
// would otherwise keep its side open, and the stream its slot on the
// connection, until the connection ends.
struct ResetIfAbandoned {
  detail::StreamRow& r;
  bool armed = false;
  ~ResetIfAbandoned() {
    if (!armed) return;
    r.send_reset = true;
    detail::end_own_side(r, detail::SendSide::Ended);
    if (auto* s = std::get_if<q::SendStream>(&r.send)) s->abandon(kAbandonedSendCode);
    if (auto* w = std::get_if<platform::PipeWriter>(&r.send)) w->reset();
  }
};

// With `spares`, the buffer goes there once the network side lets go of it:
// when the peer acknowledged it, or, unless the stream took it, once the
// send is over, whichever way it ends.
platform::Task<IoResult<void>> send_on_stream(RowPtr row, std::uint64_t stream_id, detail::Bytes data, bool finish,
                                              std::shared_ptr<SpareBuffers> spares = nullptr) {
  struct GiveBack {
    detail::Bytes& b;
    SpareBuffers* to;
    ~GiveBack() {
      if (to) to->give(std::move(b));
    }
  } give_back{data, spares.get()};
  auto guard = co_await row->send_lock.lock();
  if (row->send_reset) co_return std::unexpected(reset_earlier(stream_id));
  if (row->side.load() == detail::SendSide::Reclaimed) co_return std::unexpected(reclaimed_error(stream_id));
  // Its side is finished already: a lone finish finds it so.
  if (unheard_side(*row)) {
    if (data.empty()) co_return IoStatus{};
    co_return std::unexpected(ended_unheard_error(stream_id));
  }
  if (const auto* gone = std::get_if<detail::SendGone>(&row->send)) {
    if (!data.empty() || (finish && gone->finish_fails)) co_return std::unexpected(gone->error);
    co_return IoStatus{};
  }
  ResetIfAbandoned abandon{*row};
  auto& send = row->send;
  if (!data.empty()) {
    abandon.armed = true;
    IoStatus w;
    if (auto* s = std::get_if<q::SendStream>(&send)) {
      // The stream keeps the buffer itself until the peer has it, then it
      // goes back to the spares.
      q::SendStream::Release release;
      if (spares) release = [spares](detail::Bytes&& b) { spares->give(std::move(b)); };
      w = co_await s->write_owned(std::move(data), std::move(release));
      if (!w) w = io_error(ErrorKind::Other, w.error().message);
    } else if (auto* p = std::get_if<platform::PipeWriter>(&send)) {
      w = co_await p->write_all(data);
    } else {
      w = io_error(ErrorKind::BrokenPipe, fmt::format("stream {} has no sending side", stream_id));
    }
    abandon.armed = false;
    if (!w) co_return w;
  }
  if (finish) {
    IoStatus f;
    if (auto* s = std::get_if<q::SendStream>(&send)) {
      // A finished stream's last records are what a transfer's outcome
      // rests on: it is sent once the peer has acknowledged all of it, and
      // one whose bound passed first is reset, so that the peer does not
      // take for done what this side reported as failed.
      abandon.armed = true;
      f = co_await s->finish();
      if (f) {
        f = co_await s->delivered();
      }
      abandon.armed = false;
      if (f) detail::end_own_side(*row, detail::SendSide::Ended);
      if (!f) f = io_error(ErrorKind::Other, f.error().message);
    } else if (auto* p = std::get_if<platform::PipeWriter>(&send)) {
      f = p->finish();
      if (f) {
        detail::end_own_side(*row, detail::SendSide::Ended);
        // Its ring stays with the reader until it has read it all; this end
        // only still answers later sends, as a finished pipe does.
        auto probe = co_await p->write_all(std::span<const std::uint8_t>());
        if (!probe) send = detail::SendGone{std::move(probe.error()), false};
      }
    }
    if (!f) co_return f;
  }
  co_return IoStatus{};
}

// ---- sends queued by a broker connection ----------------------------------

struct QueuedSend {
  std::uint64_t stream_id = 0;
  detail::Bytes bytes;
  bool finish = false;
  std::chrono::milliseconds bound{};
};

// What the send queues of one host hold together. Each brain's queue may
// keep kFloor bytes whatever the others hold; beyond that it takes room
// only while all queues together hold less than kBytes, so that many
// brains sending at once (a node serving many fetches) share one bound.
// A queue held back waits for its own sends to end, never for another's.
struct SendRoom {
  static constexpr std::uint64_t kBytes = kSendQueueBytes;
  static constexpr std::uint64_t kFloor = kSendQueueFloor;
  std::atomic<std::uint64_t> queued{0};
  std::shared_ptr<SpareBuffers> spares = std::make_shared<SpareBuffers>();

  // Takes `n` bytes for a queue that holds `mine` now, if there is room.
  bool take(std::uint64_t mine, std::uint64_t n) {
    std::uint64_t all = queued.load(std::memory_order_relaxed);
    do {
      if (mine >= kFloor && all >= kBytes) return false;
    } while (!queued.compare_exchange_weak(all, all + n, std::memory_order_relaxed));
    return true;
  }
  void give(std::uint64_t n) { queued.fetch_sub(n, std::memory_order_relaxed); }
};

// What a queue and its runner task share.
struct SendLine {
  // A brain streaming records keeps at most this much ahead of the network,
  // and less while the host's other queues hold their room (SendRoom).
  static constexpr std::size_t kMaxSends = 256;
  static constexpr std::size_t kMaxBytes = 8u << 20;

  explicit SendLine(std::shared_ptr<SendRoom> r) : room(std::move(r)), spares(room->spares) {}

  std::mutex mu;
  std::condition_variable cv;
  std::deque<QueuedSend> todo;  // guarded by mu
  std::size_t unfinished = 0;   // guarded by mu: pushed and not yet ended
  std::size_t bytes = 0;        // guarded by mu: bytes of those
  bool running = false;         // guarded by mu: a runner drains todo
  bool waiting = false;         // guarded by mu: the queue's thread waits on cv
  std::vector<IoError> failed;  // guarded by mu; oldest first
  const std::shared_ptr<SendRoom> room;
  // The host's, shared by all its queues.
  const std::shared_ptr<SpareBuffers> spares;
};

// One trip of a run of sends (bytes, no finish) to the network thread: the
// front one's bytes, and as many of the next as the stream's send buffer
// takes at once. Taken pieces leave `pieces`; the front one also when it
// fails.
platform::Task<IoStatus> send_some_on_stream(RowPtr row, std::uint64_t stream_id, std::deque<detail::Bytes>& pieces,
                                             std::shared_ptr<SpareBuffers> spares) {
  auto guard = co_await row->send_lock.lock();
  if (row->send_reset) co_return std::unexpected(reset_earlier(stream_id));
  if (row->side.load() == detail::SendSide::Reclaimed) co_return std::unexpected(reclaimed_error(stream_id));
  if (unheard_side(*row)) co_return std::unexpected(ended_unheard_error(stream_id));
  ResetIfAbandoned abandon{*row};
  auto* s = std::get_if<q::SendStream>(&row->send);
  if (!s) {
    // Not a network stream: one send at a time.
    detail::Bytes b = std::move(pieces.front());
    pieces.pop_front();
    guard.unlock();
    auto one = send_on_stream(std::move(row), stream_id, std::move(b), false, std::move(spares));
    auto r = co_await std::move(one);
    co_return r;
  }
  q::SendStream::Release release = [spares](detail::Bytes&& b) { spares->give(std::move(b)); };
  abandon.armed = true;
  auto write = s->write_owned_some(pieces, std::move(release));
  auto w = co_await std::move(write);
  abandon.armed = false;
  if (!w) co_return io_error(ErrorKind::Other, w.error().message);
  co_return IoStatus{};
}

IoStatus send_bound_passed(std::uint64_t stream_id, std::chrono::milliseconds bound) {
  return io_error(ErrorKind::Other,
                  fmt::format("send on stream {}: {}", stream_id, platform::bound_expired_message(bound)));
}

// send_stream's steps, with its bound, inside a task.
platform::Task<IoStatus> send_bounded(std::shared_ptr<Tables> t, QueuedSend s, std::shared_ptr<SpareBuffers> spares) {
  RowPtr row = t->row(s.stream_id);
  if (!row) {
    spares->give(std::move(s.bytes));
    co_return std::unexpected(t->missing_stream(s.stream_id));
  }
  auto heard = row->heard;
  auto send = send_on_stream(std::move(row), s.stream_id, std::move(s.bytes), s.finish, std::move(spares));
  auto r = co_await platform::within(s.bound, std::move(send), std::move(heard));
  IoStatus result = r ? std::move(*r) : send_bound_passed(s.stream_id, s.bound);
  // A finish, or a send that failed and so may have reset the sending side.
  if (s.finish || !result) t->settle(s.stream_id);
  co_return result;
}

// A queued send that may share a trip to the network thread with its
// neighbours: bytes and no finish.
bool joins_runs(const QueuedSend& s) { return !s.finish && !s.bytes.empty(); }

// Sends of one stream queued one after another, sent in as few trips to the
// network thread as its send buffer allows. Each keeps its own bound: a
// trip that takes nothing within the bound of the send at its front fails
// that send as it would have failed alone. `done(n, result)` settles the
// next n sends, the first with `result`, the others as sent.
platform::Task<void> send_run(std::shared_ptr<Tables> t, std::vector<QueuedSend>& run,
                              std::shared_ptr<SpareBuffers> spares,
                              const std::function<void(std::size_t, IoStatus)>& done) {
  const std::uint64_t id = run.front().stream_id;
  std::deque<detail::Bytes> pieces;
  for (auto& s : run) pieces.push_back(std::move(s.bytes));
  RowPtr row = t->row(id);
  std::size_t at = 0;
  while (at < run.size()) {
    if (!row) {
      spares->give(std::move(pieces.front()));
      pieces.pop_front();
      done(1, std::unexpected(t->missing_stream(id)));
      ++at;
      continue;
    }
    const std::size_t before = pieces.size();
    const auto bound = run[at].bound;
    auto trip = send_some_on_stream(row, id, pieces, spares);
    auto r = co_await platform::within(bound, std::move(trip), row->heard);
    IoStatus result = r ? std::move(*r) : send_bound_passed(id, bound);
    if (!result) t->settle(id);
    std::size_t taken = before - pieces.size();
    if (taken == 0) {
      // Failed before the network thread took its front piece.
      spares->give(std::move(pieces.front()));
      pieces.pop_front();
      taken = 1;
    }
    done(taken, std::move(result));
    at += taken;
  }
}

platform::Task<void> run_sends(std::shared_ptr<SendLine> line, std::shared_ptr<Tables> t) {
  std::vector<QueuedSend> run;
  std::vector<std::size_t> sizes;
  for (;;) {
    run.clear();
    {
      std::lock_guard lk(line->mu);
      if (line->todo.empty()) {
        line->running = false;
        co_return;
      }
      run.push_back(std::move(line->todo.front()));
      line->todo.pop_front();
      if (joins_runs(run.front()))
        while (!line->todo.empty() && joins_runs(line->todo.front()) &&
               line->todo.front().stream_id == run.front().stream_id) {
          run.push_back(std::move(line->todo.front()));
          line->todo.pop_front();
        }
    }
    sizes.clear();
    for (const auto& s : run) sizes.push_back(s.bytes.size());
    std::size_t settled = 0;
    const std::function<void(std::size_t, IoStatus)> done = [&](std::size_t n, IoStatus r) {
      std::lock_guard lk(line->mu);
      if (!r) line->failed.push_back(std::move(r.error()));
      for (std::size_t i = 0; i < n; ++i) {
        --line->unfinished;
        line->bytes -= sizes[settled];
        line->room->give(sizes[settled++]);
      }
      if (line->waiting) line->cv.notify_one();
    };
    if (run.size() == 1) {
      auto one = send_bounded(t, std::move(run.front()), line->spares);
      IoStatus r = co_await std::move(one);
      done(1, std::move(r));
    } else {
      auto rest = send_run(t, run, line->spares, done);
      co_await std::move(rest);
    }
  }
}

class HostSendQueue final : public SendQueue {
 public:
  HostSendQueue(std::shared_ptr<Tables> t, std::shared_ptr<SendRoom> room,
                std::function<std::chrono::milliseconds()> bound)
      : tables_(std::move(t)), bound_(std::move(bound)), line_(std::make_shared<SendLine>(std::move(room))) {}
  // Every send ends before the queue goes.
  ~HostSendQueue() override { (void)failures(true); }

  void push(std::uint64_t stream_id, std::vector<std::uint8_t> bytes, bool finish) override {
    QueuedSend s{stream_id, std::move(bytes), finish, bound_()};
    bool start = false;
    {
      std::unique_lock lk(line_->mu);
      line_->waiting = true;
      // Counted before it is taken; a queue that finds no room waits for
      // its own sends to end, and there are some: it holds kFloor at least.
      line_->cv.wait(lk, [&] {
        return line_->unfinished < SendLine::kMaxSends && line_->bytes < SendLine::kMaxBytes &&
               line_->room->take(line_->bytes, s.bytes.size());
      });
      line_->waiting = false;
      ++line_->unfinished;
      line_->bytes += s.bytes.size();
      line_->todo.push_back(std::move(s));
      start = !std::exchange(line_->running, true);
    }
    if (start) launch();
  }

  std::vector<IoError> failures(bool all) override {
    std::unique_lock lk(line_->mu);
    if (all) {
      line_->waiting = true;
      line_->cv.wait(lk, [&] { return line_->unfinished == 0; });
      line_->waiting = false;
    }
    return std::exchange(line_->failed, {});
  }

  std::vector<std::uint8_t> spare() override { return line_->spares->take(); }

 private:
  void launch() {
    auto done = [line = line_](std::exception_ptr e) {
      if (!e) return;
      // The runner ended early (the runtime is stopping): what it had not
      // finished fails with the reason.
      std::lock_guard lk(line->mu);
      const std::string why = platform::detail::describe(e);
      for (std::size_t i = 0; i < line->unfinished; ++i) line->failed.push_back(IoError(ErrorKind::Other, why));
      line->todo.clear();
      line->unfinished = 0;
      line->room->give(line->bytes);
      line->bytes = 0;
      line->running = false;
      line->cv.notify_all();
    };
    platform::detail::launch(tables_->executor, run_sends(line_, tables_), std::move(done), std::nullopt, {}, true);
  }

  std::shared_ptr<Tables> tables_;
  std::function<std::chrono::milliseconds()> bound_;
  std::shared_ptr<SendLine> line_;
};

// Rows over for longer than their age leave even when nothing else happens.
platform::Task<void> trim_aged_streams(std::weak_ptr<Tables> tables) {
  using namespace std::chrono_literals;
  std::chrono::nanoseconds every = 1s;
  if (auto t = tables.lock()) every = std::clamp<std::chrono::nanoseconds>(t->over_bound.age / 4, 1s, 60s);
  for (;;) {
    co_await platform::sleep_for(every);
    auto t = tables.lock();
    if (!t) co_return;
    t->trim_over();
  }
}

}  // namespace

// ---- the running host ---------------------------------------------------------

// Sends still running when the host goes: the endpoint is closed, so they
// end soon; each half is cleared once its send lock is free.
platform::Task<void> clear_sends(std::vector<RowPtr> rows) {
  for (auto& r : rows) {
    auto g = co_await r->send_lock.lock();
    r->send = std::monostate{};
  }
}

struct Host::State {
  std::unique_ptr<platform::Runtime> runtime;
  q::Endpoint endpoint;
  std::shared_ptr<Tables> tables;
  net::mesh::SharedMembershipSource membership;
  std::optional<proto::identity::VerifyingKey> own_key;
  std::string own_id_hex;

  std::mutex dial_ops_mu;
  std::map<std::uint64_t, std::uint64_t> dial_ops;  // guarded by dial_ops_mu
  std::mutex open_ops_mu;
  std::map<std::uint64_t, std::uint64_t> open_ops;  // guarded by open_ops_mu
  std::mutex loopback_mu;
  std::optional<std::uint64_t> loopback_conn;  // guarded by loopback_mu
  std::atomic<std::uint64_t> op_bound_ms{static_cast<std::uint64_t>(kDefaultOpBound.count())};
  // What the broker connections' send queues share.
  std::shared_ptr<SendRoom> send_room = std::make_shared<SendRoom>();

  void clear_busy_sends(std::vector<RowPtr> busy) {
    struct Done {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto done = std::make_shared<Done>();
    platform::detail::launch(runtime->executor(), clear_sends(std::move(busy)), [done](std::exception_ptr) {
      std::lock_guard lk(done->mu);
      done->done = true;
      done->cv.notify_all();
    });
    std::unique_lock lk(done->mu);
    done->cv.wait_for(lk, std::chrono::seconds(10), [&] { return done->done; });
  }

  ~State() {
    // Everything that lives on the runtime goes before it does.
    if (endpoint) endpoint.close(0, "node stopped");
    if (tables) {
      tables->close();
      std::map<std::uint64_t, detail::ConnEntry> conns;
      {
        std::lock_guard lk(tables->conns_mu);
        conns.swap(tables->conns);
      }
      std::vector<RowPtr> busy;
      {
        std::lock_guard lk(tables->streams_mu);
        for (auto& [id, r] : tables->streams) {
          // A send half is only touched under its send lock.
          if (auto g = r->send_lock.try_lock()) {
            r->send = std::monostate{};
          } else {
            busy.push_back(r);
          }
        }
      }
      if (!busy.empty()) clear_busy_sends(std::move(busy));
    }
    endpoint = q::Endpoint();
    runtime.reset();
  }
};

Host::Host(std::shared_ptr<State> st) : st_(std::move(st)) {}
Host::~Host() = default;

std::chrono::milliseconds Host::op_bound() const {
  return std::chrono::milliseconds(st_->op_bound_ms.load(std::memory_order_relaxed));
}

void Host::set_op_bound(std::chrono::milliseconds bound) {
  st_->op_bound_ms.store(static_cast<std::uint64_t>(bound.count()), std::memory_order_relaxed);
}

std::uint64_t Host::backlog_bytes() const {
  return st_->tables->budget->kept.load();
}

std::uint64_t Host::backlog_share() const {
  return st_->tables->budget->share();
}

std::uint64_t Host::sends_held() const {
  return st_->send_room->queued.load(std::memory_order_relaxed) + st_->endpoint.stats().send_held;
}

net::endpoint::EndpointAddr Host::local_addr() const { return ep::local_addr(st_->endpoint); }
net::endpoint::QuicEndpoint Host::endpoint() const { return ep::endpoint_handle(st_->endpoint); }

EndpointAddrPtr wrap_addr(net::endpoint::EndpointAddr addr) { return std::make_shared<QuicAddr>(std::move(addr)); }

std::expected<EndpointAddrPtr, std::string> Host::read_endpoint_addr(const json::Value& v) {
  auto a = ep::addr_from_json(v);
  if (!a) return std::unexpected(std::move(a.error()));
  return wrap_addr(std::move(*a));
}

std::uint64_t Host::conn_count() {
  std::lock_guard lk(st_->tables->conns_mu);
  return st_->tables->conns.size();
}

std::string Host::node_id_hex() { return st_->own_id_hex; }

json::Value Host::own_addr_value() { return addr_json(ep::local_addr(st_->endpoint)); }

IoResult<Dialed> Host::dial(const EndpointAddr& addr) {
  const auto* a = dynamic_cast<const QuicAddr*>(&addr);
  if (!a) return io_error(ErrorKind::InvalidInput, "not an endpoint address of this node's network");
  auto verdict = std::make_shared<Verdict<Dialed>>();
  auto task = dial_peer(st_->endpoint, st_->tables, a->addr, admission(st_->endpoint, *st_->own_key, st_->membership),
                        verdict);
  const auto bound = op_bound();
  auto r = decide(verdict, platform::block_on_bounded(*st_->runtime, std::move(task), bound));
  if (!r) return std::unexpected(with_context(std::move(r.error()), bound, dial_context(a->addr, bound)));
  return r;
}

void Host::record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) {
  std::lock_guard lk(st_->dial_ops_mu);
  st_->dial_ops[op_id] = conn_id;
}

std::optional<std::uint64_t> Host::conn_for_dial_op(std::uint64_t op_id) {
  std::lock_guard lk(st_->dial_ops_mu);
  auto it = st_->dial_ops.find(op_id);
  if (it == st_->dial_ops.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Host::conn_remote_id(std::uint64_t conn_id) {
  std::lock_guard lk(st_->tables->conns_mu);
  auto it = st_->tables->conns.find(conn_id);
  if (it == st_->tables->conns.end()) return std::nullopt;
  return it->second.remote_id_hex;
}

json::Value Host::held_conn_info(std::uint64_t conn_id) {
  std::optional<q::Connection> conn;
  {
    std::lock_guard lk(st_->tables->conns_mu);
    auto it = st_->tables->conns.find(conn_id);
    if (it != st_->tables->conns.end()) conn = it->second.conn;
  }
  if (!conn) return nullptr;
  auto a = ep::remote_addr(*conn);
  if (!a.has_addresses()) return nullptr;
  return addr_json(a);
}

Dialed Host::dial_loopback() {
  std::lock_guard lk(st_->loopback_mu);
  if (st_->loopback_conn) return Dialed{*st_->loopback_conn, st_->own_id_hex};
  const std::uint64_t id = st_->tables->next_conn_id.fetch_add(1);
  {
    std::lock_guard ck(st_->tables->conns_mu);
    detail::ConnEntry row;
    row.remote_id_hex = st_->own_id_hex;
    st_->tables->conns.emplace(id, std::move(row));
  }
  st_->loopback_conn = id;
  return Dialed{id, st_->own_id_hex};
}

IoResult<std::uint64_t> Host::open_stream(std::uint64_t conn_id) {
  std::string remote;
  std::optional<q::Connection> conn;
  {
    std::lock_guard lk(st_->tables->conns_mu);
    auto it = st_->tables->conns.find(conn_id);
    if (it == st_->tables->conns.end()) return io_error(ErrorKind::NotFound, fmt::format("no such conn {}", conn_id));
    remote = it->second.remote_id_hex;
    conn = it->second.conn;
  }
  if (!conn) {
    // The loopback pseudo-connection: two streams joined by an in-memory
    // pipe; the far end is registered first and is the one the peer side finds.
    auto [a, b] = platform::duplex_pipe(platform::kPipeCapacity);
    register_stream(st_->tables, conn_id, remote, std::move(b.writer), std::move(b.reader), false);
    return register_stream(st_->tables, conn_id, remote, std::move(a.writer), std::move(a.reader), true);
  }
  const std::string doing = fmt::format("open a stream on conn {} to {}", conn_id, remote);
  auto verdict = std::make_shared<Verdict<std::uint64_t>>();
  auto task = open_quic_stream(std::move(*conn), st_->tables, conn_id, std::move(remote), verdict);
  const auto bound = op_bound();
  auto r = decide(verdict, platform::block_on_bounded(*st_->runtime, std::move(task), bound));
  if (!r) return std::unexpected(with_context(std::move(r.error()), bound, doing));
  return r;
}

void Host::record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) {
  std::lock_guard lk(st_->open_ops_mu);
  st_->open_ops[op_id] = stream_id;
}

std::optional<std::uint64_t> Host::stream_for_open_op(std::uint64_t op_id) {
  std::lock_guard lk(st_->open_ops_mu);
  auto it = st_->open_ops.find(op_id);
  if (it == st_->open_ops.end()) return std::nullopt;
  return it->second;
}

bool Host::stream_held(std::uint64_t stream_id) { return st_->tables->row(stream_id) != nullptr; }

IoStatus Host::send_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes, bool finish) {
  RowPtr row = st_->tables->row(stream_id);
  if (!row) return std::unexpected(st_->tables->missing_stream(stream_id));
  auto heard = row->heard;
  auto task = send_on_stream(std::move(row), stream_id, detail::Bytes(bytes.begin(), bytes.end()), finish);
  const auto bound = op_bound();
  auto r = platform::block_on_bounded(*st_->runtime, std::move(task), bound, std::move(heard));
  // A finish, or a send that failed and so may have reset the sending side.
  if (finish || !r) st_->tables->settle(stream_id);
  if (!r) return std::unexpected(with_context(std::move(r.error()), bound, fmt::format("send on stream {}", stream_id)));
  return r;
}

std::unique_ptr<SendQueue> Host::send_queue() {
  return std::make_unique<HostSendQueue>(st_->tables, st_->send_room, [st = st_] {
    return std::chrono::milliseconds(st->op_bound_ms.load(std::memory_order_relaxed));
  });
}

std::vector<msg::NetStreamInfo> Host::list_streams() {
  std::vector<msg::NetStreamInfo> out;
  std::lock_guard lk(st_->tables->streams_mu);
  out.reserve(st_->tables->streams.size());
  for (const auto& [id, row] : st_->tables->streams) {
    std::lock_guard ek(row->entry->mu);
    msg::NetStreamInfo info;
    info.stream_id = id;
    info.conn_id = row->conn_id;
    info.remote_id_hex = row->remote_id_hex;
    info.next_seq = row->entry->next_seq;
    info.finished = row->entry->finished;
    info.initiated_locally = row->initiated_locally;
    out.push_back(std::move(info));
  }
  return out;
}

IoStatus Host::subscribe_stream(std::uint64_t stream_id, const broker::ClientRef& connection,
                                std::uint64_t from_seq) {
  return st_->tables->subscribe_stream(stream_id, connection, from_seq);
}

void Host::unsubscribe_streams(std::uint64_t stream_id, const broker::ClientRef& connection) {
  st_->tables->unsubscribe_stream(stream_id, connection);
}

void Host::subscribe_presence(const broker::ClientRef& connection, std::uint64_t from_seq) {
  st_->tables->subscribe_presence(connection, from_seq);
}

void Host::unsubscribe_presence(const broker::ClientRef& connection) {
  st_->tables->unsubscribe_presence(connection);
}

std::expected<std::string, PairJoinError> Host::pair_join(const std::string& subnet, const std::string& code,
                                                          const EndpointAddr* responder) {
  std::optional<ep::EndpointAddr> addr;
  if (responder) {
    const auto* a = dynamic_cast<const QuicAddr*>(responder);
    if (!a) return std::unexpected(PairJoinError::other("not an endpoint address of this node's network"));
    addr = a->addr;
  }
  // No bound here: the join bounds its own steps.
  auto task = pairhost::pair_join(ep::endpoint_handle(st_->endpoint), subnet, code, std::move(addr));
  return platform::block_on(*st_->runtime, std::move(task));
}

std::uint64_t parse_backlog_budget(std::optional<std::string_view> mib) {
  if (!mib) return kDefaultBacklogBudget;
  const auto v = text::parse_plain_u64(*mib);
  if (!v || *v == 0 || *v > (UINT64_MAX >> 20)) return kDefaultBacklogBudget;
  return *v << 20;
}

std::uint64_t backlog_budget_from_env() {
  const char* v = std::getenv("ZYL_BACKLOG_BUDGET_MIB");
  return parse_backlog_budget(v ? std::optional<std::string_view>(v) : std::nullopt);
}

IoResult<std::shared_ptr<Host>> start(NetHostOptions opts) {
  // First, so that it holds even when a later step fails; the last start
  // in the process wins.
  net::pairing::ntp::set_enabled(opts.bind.kind != ep::BindKind::Loopback);
  // Before the runtime's threads allocate: the broker's bind comes too late.
  platform::bound_malloc_arenas();
  platform::return_freed_memory();
  auto rt = platform::Runtime::start(platform::RuntimeOptions{2, "zyl-broker-net"});
  if (!rt) return std::unexpected(std::move(rt.error()));
  std::vector<std::string> alpns{std::string(ep::kNetAlpn), std::string(ep::kPairAlpn)};
  auto bound = platform::block_on(
      **rt, ep::bind(opts.secret_key, opts.relay, opts.no_address_lookup, std::move(alpns), opts.bind));
  if (!bound) return io_error(ErrorKind::Other, bound.error().fmt());

  auto st = std::make_shared<Host::State>();
  st->runtime = std::move(*rt);
  st->endpoint = std::move(*bound);
  st->tables = std::make_shared<Tables>(kBacklogLimit, kBacklogLimit,
                                        detail::OverBound{opts.over_streams_kept, opts.over_stream_age});
  st->tables->budget = std::make_shared<detail::ByteBudget>(opts.backlog_budget ? *opts.backlog_budget
                                                                                : backlog_budget_from_env());
  st->tables->executor = st->runtime->executor();
  st->membership = std::move(opts.membership);
  st->own_key = proto::identity::verifying_key(opts.secret_key);
  st->own_id_hex = ep::endpoint_id_hex(st->endpoint);
  auto limiter = pairhost::new_limiter_handle();
  Rooms rooms;
  rooms.first_message = opts.first_message;
  rooms.silence = opts.peer_silence;
  rooms.exchange = opts.exchange;
  st->runtime->spawn(accept_loop(ep::endpoint_handle(st->endpoint), st->tables, *st->own_key, st->membership,
                                 std::move(limiter), opts.pairing, std::move(rooms)));
  st->runtime->spawn(trim_aged_streams(st->tables));
  pairhost::spawn_meet_supervisor(*st->runtime, ep::endpoint_handle(st->endpoint), opts.relay, opts.no_address_lookup,
                                  opts.bind);
  return std::make_shared<Host>(std::move(st));
}

}  // namespace zyl::daemon::nethost
