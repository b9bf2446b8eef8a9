// The network host's tables: connections, streams with their receive
// backlogs, the presence log, and the couriers that carry events to brains.
//
// Lock order: evict_mu, then streams_mu, then one StreamEntry::mu, then a
// Courier's mu or room_mu;
// presence_mu, then a Courier's mu; couriers_mu, then a Courier's mu;
// loopback_mu, then conns_mu. conns_mu is never held with presence_mu,
// streams_mu or an entry. No lock here is held across a co_await or a write
// to a brain: couriers write with no table lock held.
//
// Delivery. A brain connection that subscribes to anything gets a Courier:
// one thread that walks its subscriptions' backlogs from their cursors and
// writes the frames. Producers (stream readers, connection tasks) only
// append under their lock and wake the courier, so a brain that stops
// reading stalls its own courier and nothing else. A subscription's cursor
// walks sequence numbers, so replay and live data meet with no gap and no
// duplicate. A stream reader whose live subscriber lags kLagWindow reads
// behind waits (suspended, not blocking its worker) until the courier has
// taken them, so a slow brain pushes back on the sender instead of losing
// data to the backlog limit. The backlog budget holds a reader back the
// same way, before it would drop reads a live subscriber was not given, and
// it holds back the reader of a stream whose brain is yet to come (no live
// brain subscribes, and one could still answer on it: neither side was
// reset, its connection lives and this node's side is open) once that
// stream holds its share or its read limit: nothing that no brain was given
// is dropped from such a stream, so the next brain replays it from 0. Room
// in the budget is taken before a read is kept, never charged after, so
// readers together never pass it. When room must be made, reads nobody can
// still use go first (streams reset, of a gone connection, or ended both
// ways), then those of other ended streams and of the oldest streams, and
// last what a brain that went was given of a stream whose brain may come
// back; what live subscribers were not given is spared while it can be.
// A reader that finds no room waits in a line (RoomLine) and looks again
// only once room it could use may be there; it registers, then sees whether
// anything changed since it looked, so no wake-up falls between.
//
// Rows. A stream's row stays while anything may still use it: a brain reads
// it, or it may yet be answered (its reads have not ended, or they ended
// cleanly and this node's side is open while the connection lives). Once it
// is over, it joins the over list, where it stays for a brain that comes
// later, up to a count and an age; past either the oldest leave the table,
// and their memory with them. A stream no brain has held for a bound while
// one could still answer on it is reset both ways (nethost.cpp), and so is,
// when its connection needs the slot, the one opened here that no brain
// has held longest; both are decided under the entry's lock, which a
// subscribe takes too, and a subscribe to a stream reset so is refused.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "nethost_evict.hpp"
#include "zyl/daemon/msg.hpp"
#include "zyl/daemon/writer.hpp"
#include "zyl/platform/quic.hpp"
#include "zyl/platform/runtime.hpp"

namespace zyl::daemon::nethost::detail {

using Bytes = std::vector<std::uint8_t>;

// The memory all backlogs of a host hold, against one budget: the buffers
// of reads kept alone and every slab that a read still pins, whole, so that
// the limit bounds what the backlogs cost and not only what they carry.
struct ByteBudget {
  explicit ByteBudget(std::uint64_t l) : limit(l) {}
  const std::uint64_t limit;
  std::atomic<std::uint64_t> kept{0};
  std::atomic<std::uint64_t> taken{0};  // every byte ever taken
  // Takes n bytes when kept stays within `room`; all or nothing.
  bool try_take(std::uint64_t n, std::uint64_t room) {
    std::uint64_t cur = kept.load();
    do {
      if (cur > room || n > room - cur) return false;
    } while (!kept.compare_exchange_weak(cur, cur + n));
    taken.fetch_add(n, std::memory_order_relaxed);
    return true;
  }
  // What one stream whose brain is yet to come may take in before its
  // reader waits for that brain.
  std::uint64_t share() const { return limit / kStreamShare; }
  static constexpr std::uint64_t kStreamShare = 8;
};
using BudgetPtr = std::shared_ptr<ByteBudget>;

// Bytes taken from a budget, given back when the value goes.
class Charge {
 public:
  Charge() = default;
  // Holds n bytes already taken from `budget`.
  static Charge taken(BudgetPtr budget, std::uint64_t n) { return Charge(std::move(budget), n); }
  Charge(Charge&& o) noexcept : budget_(std::move(o.budget_)), n_(std::exchange(o.n_, 0)) {}
  Charge& operator=(Charge&& o) noexcept {
    if (this != &o) {
      give_back();
      budget_ = std::move(o.budget_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge() { give_back(); }
  std::uint64_t bytes() const { return n_; }
  // Takes n of its bytes into a value of their own.
  Charge split(std::uint64_t n) {
    n = std::min(n, n_);
    n_ -= n;
    return Charge(budget_, n);
  }

 private:
  Charge(BudgetPtr b, std::uint64_t n) : budget_(std::move(b)), n_(n) {}
  void give_back() {
    if (budget_ && n_ > 0) budget_->kept.fetch_sub(n_);
    n_ = 0;
  }
  BudgetPtr budget_;
  std::uint64_t n_ = 0;
};

// One read of a stream, immutable once read. Copies share the bytes with
// whatever holds them (a buffer of their own, or a slab of many reads), and
// that holds its charge against the budget: it goes back with the last copy.
struct Chunk {
  std::shared_ptr<const std::uint8_t> data;
  std::size_t size = 0;
  bool in_slab = false;       // shares a slab with other reads
  std::uint64_t kept_at = 0;  // the budget's `taken` when the read was kept
  std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }
};

// Reads a live subscriber may lag before its stream stops reading.
inline constexpr std::uint64_t kLagWindow = 256;
// Frames a courier takes from one subscription before it looks at the next.
inline constexpr std::size_t kCourierBatch = 16;
// The newest reads a live brain was given of an open stream, this many
// bytes of them, may still be on their way to it (the channel's buffers and
// its reader's): the stream's own reader, making room, spares them as it
// spares what was not given, so that a brain that dies leaves them for the
// one that takes the transfer up after it. A sixteenth of the budget at most.
inline constexpr std::uint64_t kInFlight = 2u << 20;

// Why a reader waits for room.
enum class RoomWait : std::uint8_t {
  None,
  Subscriber,  // until its live subscriber was given every read
  InLine,      // in a RoomLine, until it is let look again
};

class Courier;
struct StreamEntry;

// Readers waiting for room to come free, by ticket (oldest first). Only
// the first looks again, when brains were given as much as it lacked of
// what it could not free, or on a change; one that then finds room lets the
// next look. Reads kept after its look are no room it lacked: traffic
// beside it wakes it only with reads that were there when it looked.
struct RoomLine {
  std::map<std::uint64_t, std::weak_ptr<StreamEntry>> waiting;
  std::uint64_t stamp = 0;    // the budget's `taken` when the first reader looked in vain
  std::uint64_t look_at = 0;  // the tables' given_old at which it looks again
};

// One subscription of one brain connection. Fields other than `active` and
// `writer` are guarded by the lock of what it subscribes to (the stream
// entry or the presence hub).
struct Subscription {
  broker::ClientRef writer;
  std::shared_ptr<Courier> courier;
  std::uint64_t cursor = 0;  // next seq to deliver
  bool eof_sent = false;
  bool dead = false;  // a write to the brain failed: it no longer holds the reader back
  // Cleared, under the owner's lock, when the subscription is replaced or
  // removed; the courier checks it before each write.
  std::atomic<bool> active{true};
};
using SubPtr = std::shared_ptr<Subscription>;

struct StreamEntry : std::enable_shared_from_this<StreamEntry> {
  StreamEntry(std::uint64_t id, std::uint64_t lim, BudgetPtr b) : stream_id(id), limit(lim), budget(std::move(b)) {}

  std::mutex mu;
  const std::uint64_t stream_id;
  const std::uint64_t limit;
  const BudgetPtr budget;
  std::deque<std::pair<std::uint64_t, Chunk>> backlog;  // guarded by mu; oldest first
  std::uint64_t next_seq = 0;                           // guarded by mu
  bool finished = false;                                // guarded by mu
  SubPtr sub;                                           // guarded by mu
  platform::detail::ParkedPtr reader_parked;            // guarded by mu
  bool closed = false;  // guarded by mu; the host is going away, nothing parks
  RoomWait room_wait = RoomWait::None;  // guarded by mu: the reader waits for room in the budget
  std::uint64_t room_ticket = 0;  // guarded by mu: its place in a RoomLine; 0 for none yet
  // Guarded by mu: this node's sending side has ended, so no brain can
  // answer on the stream any more and none is waited for.
  bool own_side_ended = false;
  // Guarded by mu: the peer reset the stream or its connection ended, so
  // nobody there waits for an answer and none is waited for.
  bool peer_gone = false;
  std::uint64_t carried = 0;     // guarded by mu; the bytes its reads carry
  // Guarded by mu: reads below this seq were given to a brain (which may
  // have gone since); only those may go while its brain is yet to come.
  std::uint64_t given_max = 0;
  bool end_given = false;  // guarded by mu: a brain was given every read and the end
  using Clock = std::chrono::steady_clock;
  // Guarded by mu: since when no live brain holds it (from its registration
  // while none has yet); of the streams a connection may reset for a slot,
  // the one unheld longest goes first.
  Clock::time_point unheld_since = Clock::now();
  // Guarded by mu: a brain opened it, or was given it again for the same
  // op_id, and is about to subscribe: it is not reset for a slot before.
  Clock::time_point claimed_until{};
  // Guarded by mu: reset by the host (for its connection's slot, or as no
  // brain came for it); no brain subscribes to it any more.
  bool reclaimed = false;
  std::string reset_why;  // guarded by mu: "no brain held it ...", why it was reset
  // With mu held: it may be reset for its connection's slot now.
  bool reclaimable(Clock::time_point now) const { return !reclaimed && !live_sub() && claimed_until <= now; }

  // With mu held. The read holds its charge against the budget.
  void push_chunk(Chunk bytes);
  // Drops the oldest reads until the budget holds no more than `target`
  // (a slab's memory goes with the last read in it); with
  // `spare_undelivered`, never a read a live subscriber has not been given;
  // never an open stream's newest read that one has not been given, and
  // nothing that no brain was given of a stream whose brain is yet to come.
  // True when it dropped any.
  // A subscriber that loses reads is woken to step over the gap.
  // With `spare_in_flight`, the newest kInFlight bytes a live subscriber
  // was given count as not given.
  bool evict(std::uint64_t target, bool spare_undelivered, bool spare_in_flight = false);
  // With mu held: the seq from which the reads before `to` carry the last
  // kInFlight bytes, or a sixteenth of the budget when less (those may not
  // have reached their brain yet).
  std::uint64_t in_flight_from(std::uint64_t to) const;
  // True while a live subscriber has not been given every read.
  bool lags() const;
  // With mu held: what the eviction policy sees of it.
  StreamView view() const { return {spent(), holds_ungiven(), finished}; }
  bool live_sub() const { return sub && !sub->dead; }
  // True while no live brain subscribes and one could still answer on the
  // stream: neither side was reset, its connection lives and this node's
  // side is open. Its peer may be waiting for that answer (a pusher for its
  // echo) with its own side ended cleanly.
  bool awaits_brain() const;
  // True once nobody can use its reads to answer on it any more: it was
  // reset, its connection ended, or it ended both ways.
  bool spent() const { return peer_gone || (finished && own_side_ended); }
  // True while its brain is yet to come and no brain took all of it, the
  // end too: what no brain was given then stays for the next one.
  bool holds_ungiven() const { return awaits_brain() && !end_given; }
  // True while its reads are held for a brain: they lag a live subscriber,
  // or one is yet to come.
  bool holds_for_brain() const { return lags() || awaits_brain(); }
  // True once the peer has ended its side and no live brain subscribes:
  // nobody is left to answer on the stream.
  bool unheard() const;
  void finish();
  // Replaces the subscriber; the courier replays from from_seq.
  void subscribe(SubPtr sub, std::uint64_t from_seq);
  bool unsubscribe(const broker::ClientRef& writer);
  // True when the reader must wait for the subscriber.
  bool reader_must_wait() const;
  // Takes the parked reader when it may go on (to resume once mu is released).
  platform::detail::ParkedPtr release_reader();
};
using EntryPtr = std::shared_ptr<StreamEntry>;

struct PresenceHub {
  explicit PresenceHub(std::uint64_t lim) : limit(lim) {}
  const std::uint64_t limit;
  std::deque<msg::NetPresenceEvent> backlog;
  std::uint64_t next_seq = 0;
  SubPtr sub;
};

// A sending half let go of (its connection went, or its pipe was finished):
// what a send on it gave then, which later sends give too.
struct SendGone {
  IoError error;      // of a send with bytes
  bool finish_fails;  // a lone finish fails with it too
};
using StreamSend = std::variant<std::monostate, platform::quic::SendStream, platform::PipeWriter, SendGone>;
using StreamRecv = std::variant<platform::quic::RecvStream, platform::PipeReader>;

// How a stream's sending side ended, if it has.
enum class SendSide : std::uint8_t {
  Open,
  Ended,    // finished or reset by a send
  Unheard,  // finished by the host: nobody was left to answer and its connection needed the slot
  SlotFreed,  // as Unheard, and the stream no longer holds a slot
  Reclaimed,  // reset by the host: no live brain held it when its connection needed the slot, or for long
};

struct StreamRow {
  std::string remote_id_hex;
  EntryPtr entry;
  std::uint64_t conn_id = 0;
  bool initiated_locally = false;
  // One send at a time, held across its waits.
  platform::AsyncMutex send_lock;
  StreamSend send;          // guarded by send_lock
  bool send_reset = false;  // guarded by send_lock: an abandoned write reset the send side
  // Written under send_lock; read without it to pass rows by.
  std::atomic<SendSide> side{SendSide::Open};
  // When the peer last took this stream's bytes (QUIC streams only; fixed
  // at registration): a send's bound is on the peer's silence from then.
  platform::detail::Heard heard;
  bool conn_gone = false;    // guarded by the tables' streams_mu
  bool listed_over = false;  // guarded by the tables' streams_mu: in the over list
};
using RowPtr = std::shared_ptr<StreamRow>;

// The peer reset the stream or its connection ended: nobody there waits
// for an answer, and the reader goes on to the end it will meet.
void end_by_peer(StreamEntry& e);

// This node's sending side of the stream ended (`how`, with its send_lock
// held): what the stream still receives waits for no brain.
void end_own_side(StreamRow& r, SendSide how);

struct ConnEntry {
  std::string remote_id_hex;
  std::optional<platform::quic::Connection> conn;  // none for the loopback pseudo-connection
  std::set<std::string> accepted_subnets;
};

struct Tables;

// The delivery thread of one brain connection.
class Courier : public std::enable_shared_from_this<Courier> {
 public:
  Courier(std::weak_ptr<Tables> tables, broker::ClientRef writer);
  // Wakes the thread: something it subscribes to has news.
  void notify();

 private:
  friend struct Tables;
  void run();
  // Delivers what one stream subscription has pending; true when more
  // remains. `delivered_end` is set once the stream's end went out with it.
  bool deliver_stream(const EntryPtr& entry, const SubPtr& sub, bool& delivered_end);
  void deliver_presence();

  std::weak_ptr<Tables> tables_;
  broker::ClientRef writer_;
  // The courier thread's own: the reads of one batch and their frames, one
  // after another, kept across batches so that delivering allocates nothing.
  std::vector<std::pair<std::uint64_t, Chunk>> batch_;
  std::string frames_;
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;                                        // guarded by mu
  bool ended = false;                                          // guarded by mu (and couriers_mu)
  std::map<std::uint64_t, std::pair<EntryPtr, SubPtr>> streams;  // guarded by mu
  SubPtr presence;                                             // guarded by mu
};

// How many rows of streams that are over stay, and for how long at most.
struct OverBound {
  std::size_t rows;
  std::chrono::nanoseconds age;
};

struct Tables : std::enable_shared_from_this<Tables> {
  using Clock = std::chrono::steady_clock;
  Tables(std::uint64_t presence_limit, std::uint64_t backlog_limit, OverBound bound)
      : presence(presence_limit), stream_backlog_limit(backlog_limit), over_bound(bound) {}

  std::mutex presence_mu;
  PresenceHub presence;  // guarded by presence_mu

  std::atomic<std::uint64_t> next_conn_id{1};
  std::mutex conns_mu;
  std::map<std::uint64_t, ConnEntry> conns;  // guarded by conns_mu
  // Set by close(): what registers later would outlive the runtime that its
  // handles post to, so it is let go at once instead.
  bool conns_closed = false;  // guarded by conns_mu

  std::atomic<std::uint64_t> next_stream_id{1};
  std::mutex streams_mu;
  std::map<std::uint64_t, RowPtr> streams;  // guarded by streams_mu
  bool streams_closed = false;              // guarded by streams_mu; as conns_closed
  const std::uint64_t stream_backlog_limit;
  BudgetPtr budget = std::make_shared<ByteBudget>(UINT64_MAX);
  std::mutex evict_mu;  // one eviction at a time; taken before streams_mu
  const OverBound over_bound;
  // Ids of rows that were over when listed, oldest first, and since when.
  std::deque<std::pair<std::uint64_t, Clock::time_point>> over;  // guarded by streams_mu
  // Readers waiting for room to come free, oldest first. A leaf lock.
  std::mutex room_mu;
  RoomLine held_line;  // guarded by room_mu: readers that hold their reads for a brain
  RoomLine open_line;  // guarded by room_mu: the others
  std::uint64_t next_ticket = 0;  // guarded by room_mu
  std::atomic<bool> room_wanted{false};
  // The later of the two lines' stamps.
  std::atomic<std::uint64_t> stamp_hint{0};
  // Bytes of reads kept before stamp_hint that brains were given since:
  // room a line's first reader could not free when it looked.
  std::atomic<std::uint64_t> given_old{0};
  // Counts the changes after which every line's first reader looks again
  // (a stream ended, rows left, a brain went).
  std::atomic<std::uint64_t> room_changes{0};
  // Times a reader went to wait for room to come free, after a look that
  // found none.
  std::atomic<std::uint64_t> room_waits{0};

  // The host runtime's executor, where the tables' tasks are spawned.
  platform::Executor executor;

  std::mutex couriers_mu;
  std::map<const broker::ClientWriter*, std::shared_ptr<Courier>> couriers;  // guarded by couriers_mu

  RowPtr row(std::uint64_t stream_id);
  // What naming a stream that is not in the table gives: one that was and
  // left it is told apart from an id never issued.
  IoError missing_stream(std::uint64_t stream_id) const;
  // Something that may have made the stream over happened to it: lists it
  // as over if it is, and takes out of the table the rows past the bound.
  // Takes no lock the caller may hold.
  void check_over(std::uint64_t stream_id);
  // The connection ended: its streams are over once their reads have
  // ended, and their readers stop waiting for brains. Gives the
  // connection's rows.
  std::vector<RowPtr> end_conn(std::uint64_t conn_id);
  // Takes out the rows past the bound's age.
  void trim_over();
  // Frees rows taken out of the table, with no table lock held.
  void freed(std::vector<RowPtr>& gone);
  // Takes n bytes of the budget for `self` (a read of its own, or a slab)
  // before they are kept: their charge. When they do not fit, drops reads
  // as the eviction policy says (nethost_evict.hpp). When that is not
  // enough, gives none and marks self's reader to wait: for its lagging
  // brain, or in a RoomLine. A reader that waited in a line and finds room
  // lets the next one look; one that dropped what a held reader could not
  // lets every line's first look. Takes no lock the caller may hold.
  std::optional<Charge> make_room(std::uint64_t n, StreamEntry& self);
  // Brains were given `old` bytes of reads kept before stamp_hint: a line
  // whose first reader can now free what it lacked lets it look again.
  // Takes no lock the caller may hold but a courier's.
  void room_given(std::uint64_t old);
  // Something changed that may give any waiting reader room: each line's
  // first reader looks again. Takes no lock the caller may hold but a
  // courier's.
  void room_changed();
  // Lets the first reader of each line look again: always, or only when
  // brains were given what it lacked.
  void wake_first(bool always);
  // With presence_mu held: appends one event and wakes its subscriber.
  void publish_presence(std::string_view kind, std::uint64_t conn_id, const std::string& remote_id_hex);

  IoStatus subscribe_stream(std::uint64_t stream_id, const broker::ClientRef& writer, std::uint64_t from_seq);
  void unsubscribe_stream(std::uint64_t stream_id, const broker::ClientRef& writer);
  void subscribe_presence(const broker::ClientRef& writer, std::uint64_t from_seq);
  void unsubscribe_presence(const broker::ClientRef& writer);

  // The courier of a writer, started when there is none (an error when its
  // thread cannot start); `add` runs under the courier's lock.
  IoResult<std::shared_ptr<Courier>> with_courier(const broker::ClientRef& writer,
                                                  const std::function<void(Courier&)>& add);
  // `remove` runs under the courier's lock; a courier left carrying nothing ends.
  void drop_from_courier(const broker::ClientRef& writer, const std::function<void(Courier&)>& remove);
  // The host is going away: wakes every parked reader and stops parking,
  // and takes in no more connections or streams.
  void close();
};

}  // namespace zyl::daemon::nethost::detail
