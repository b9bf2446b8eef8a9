// Inside of the QUIC endpoint. Everything here except what is marked
// otherwise is touched only on the endpoint's strand.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

// asio's reactor trips GCC's flow analysis (a thread-info pointer it knows is
// set); the warning is about asio, not about this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/async_result.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#pragma GCC diagnostic pop

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include "ngtcp2_patched.hpp"
#include "zyl/platform/quic.hpp"
#include "zyl/platform/runtime.hpp"

namespace zyl::platform::quic::detail {

using Strand = asio::strand<Executor>;

inline ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

inline std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline std::uint64_t to_ns(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

// ---- one pending asynchronous call ------------------------------------------
//
// Created by run_op on the caller's thread, then handed to `start` on the
// strand. Exactly one of complete() and abort() takes effect; both only post
// the caller's handler to its own executor, so they are safe inside ngtcp2
// callbacks.
template <class R>
class Op {
 public:
  using Fn = std::move_only_function<void(std::error_code, R)>;
  explicit Op(Fn fn) : fn_(std::move(fn)) {}

  bool done() const { return done_; }
  // Runs on the strand when the call is cancelled, to unlink the op.
  void on_cancel(std::move_only_function<void()> f) { cancel_ = std::move(f); }
  void complete(R r) {
    if (done_) return;
    done_ = true;
    cancel_ = nullptr;
    auto f = std::move(fn_);
    f({}, std::move(r));
  }
  void abort() {
    if (done_) return;
    done_ = true;
    auto c = std::move(cancel_);
    if (c) c();
    auto f = std::move(fn_);
    f(::zyl::platform::detail::cancelled_code(), R{});
  }

 private:
  Fn fn_;
  std::move_only_function<void()> cancel_;
  bool done_ = false;
};

template <class R>
using OpPtr = std::shared_ptr<Op<R>>;

template <class R, class Start>
struct OpInit {
  Strand strand;
  Start start;

  template <class Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::make_work_guard(asio::get_associated_executor(handler, strand.get_inner_executor()));
    auto op = std::make_shared<Op<R>>(
        [h = std::move(handler), work = std::move(work), slot](std::error_code ec, R r) mutable {
          auto ex = work.get_executor();
          asio::post(ex, [h = std::move(h), ec, r = std::move(r), slot]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec, std::move(r));
          });
        });
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Op<R>>(op), s = strand](asio::cancellation_type) {
        asio::post(s, [weak] {
          if (auto o = weak.lock()) o->abort();
        });
      });
    }
    asio::post(strand, [op, start = std::move(start)]() mutable { start(op); });
  }
};

// An awaitable for an operation that `start(op)` begins on the strand. Not a
// coroutine itself: the initiation is built here, outside any co_await.
template <class R, class Start>
Task<R> run_op(Strand strand, Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, R)>(
      OpInit<R, Start>{std::move(strand), std::move(start)}, asio::use_awaitable);
}

// ---- connection ids ------------------------------------------------------------

struct Cid {
  std::uint8_t len = 0;
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> data{};

  static Cid of(const std::uint8_t* p, std::size_t n) {
    Cid c;
    c.len = static_cast<std::uint8_t>(n);
    std::memcpy(c.data.data(), p, n);
    return c;
  }
  static Cid of(const ngtcp2_cid& c) { return of(c.data, c.datalen); }
  bool operator==(const Cid& o) const {
    return len == o.len && std::memcmp(data.data(), o.data.data(), len) == 0;
  }
};

struct CidHash {
  std::size_t operator()(const Cid& c) const {
    // Ids are random bytes: the first eight are a good hash.
    std::uint64_t h = 0;
    std::memcpy(&h, c.data.data(), c.len < 8 ? c.len : 8);
    return static_cast<std::size_t>(h ^ c.len);
  }
};

inline constexpr std::size_t kScidLen = 16;

// ---- sockets ----------------------------------------------------------------------

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
};

SockAddr to_sockaddr(const SocketAddress& a);
SocketAddress from_sockaddr(const sockaddr* sa);

struct UdpSocket {
  explicit UdpSocket(const Strand& s) : sock(s) {}
  asio::ip::udp::socket sock;
  SockAddr local;         // as bound (may be unspecified)
  SocketAddress local_addr;
  bool v6 = false;
  bool gso = true;         // cleared when the kernel refuses segmentation
  // Written on the strand only; read from any thread.
  std::atomic<std::uint64_t> datagrams_sent{0};
  std::atomic<std::uint64_t> datagrams_received{0};
};

// Adds to a counter that only the strand writes.
inline void bump(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) {
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Result of one send attempt.
struct SendResult {
  std::size_t sent = 0;  // bytes taken (whole datagrams)
  bool blocked = false;  // the socket buffer is full; wait for writable
  bool too_big = false;  // the kernel refused a datagram as larger than the path carries
  // The first bytes refused so, taken as sent: a datagram, or a whole batch.
  std::size_t refused_off = 0, refused_len = 0;
};

// `os_error` receives the errno of a failure.
IoResult<std::unique_ptr<UdpSocket>> open_socket(const Strand& strand, const SocketAddress& bind_to,
                                                int* os_error = nullptr);
// Sends `len` bytes as datagrams of `seg` bytes (the last may be shorter).
SendResult send_datagrams(UdpSocket& s, const SockAddr& to, const std::uint8_t* data, std::size_t len,
                          std::size_t seg);
// A path MTU the kernel queued on a socket (IP_RECVERR): from an ICMP "too
// big", a claim of whoever sent it, or the kernel's own refusal of a send.
struct SocketReport {
  SocketAddress to;     // the refused datagram's destination (port 0 when the kernel names none)
  std::size_t mtu = 0;  // IP headers included
  bool local = false;   // the kernel refused a send itself
  // The first bytes of the refused datagram's payload, as an ICMP quotes them.
  std::array<std::uint8_t, 64> quoted{};
  std::size_t quoted_len = 0;
};
void drain_socket_errors(UdpSocket& s, const std::function<void(const SocketReport&)>& on_report);
// The addresses of this machine's interfaces that are up, all of them.
std::vector<SocketAddress> interface_ips();
// The largest UDP payload the loopback interface carries (its MTU less the
// IPv6 and UDP headers, at most 65,000); 0 when it cannot be read.
std::size_t loopback_payload();
// Keeps freed memory in the process: stream buffers come and go 64 KiB at a
// time, and handing each back to the kernel costs a page fault per page when
// the next one is filled. An arena keeps a free top of kTrimThreshold at
// most, room for many such buffers. Once per process.
inline constexpr int kTrimThreshold = 4 << 20;
void tune_allocator();

// ---- TLS -------------------------------------------------------------------------

struct TlsContext {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t prio = nullptr;
  std::vector<std::string> alpns;
  ~TlsContext();
};

IoResult<std::unique_ptr<TlsContext>> make_tls_context(const SecretKey& key, std::vector<std::string> alpns);
// A session for one connection; `ref` becomes the session pointer. A client
// offers exactly `client_alpn` (nothing when it is empty).
IoResult<gnutls_session_t> make_tls_session(const TlsContext& ctx, bool server, const std::string& client_alpn,
                                            ngtcp2_crypto_conn_ref* ref);

// ---- state ---------------------------------------------------------------------------

struct EndpointCore;
struct ConnState;

// The bytes of one sending direction kept until the peer acknowledges them.
// Chunks never grow past their reserved capacity, so ngtcp2 may keep pointers.
// Spare send chunks of one endpoint: reusing them spares a page fault per
// chunk, which costs more than the copy into it.
struct ChunkPool {
  static constexpr std::size_t kKeep = 256;  // 16 MiB
  std::vector<Bytes> spare;
  Bytes take(std::size_t capacity) {
    if (spare.empty()) {
      Bytes b;
      b.reserve(capacity);
      return b;
    }
    Bytes b = std::move(spare.back());
    spare.pop_back();
    return b;
  }
  void give(Bytes&& b) {
    if (spare.size() >= kKeep) return;
    b.clear();
    spare.push_back(std::move(b));
  }
};

struct SendBuf {
  static constexpr std::size_t kChunk = 64 * 1024;
  // A writer's own buffer taken whole: nothing is appended to it, and once
  // acknowledged it goes to its release, if any.
  struct Chunk {
    Bytes b;
    SendStream::Release release;
    bool owned = false;
  };
  ChunkPool* pool = nullptr;  // the endpoint's; set when the stream is made
  std::deque<Chunk> chunks;
  std::uint64_t base = 0;    // stream offset of chunks.front()[0]
  std::uint64_t acked = 0;   // every byte below is acknowledged
  std::uint64_t queued = 0;  // every byte below was handed to ngtcp2
  std::uint64_t end = 0;     // every byte below was written
  std::size_t buffered() const { return static_cast<std::size_t>(end - acked); }
  void append(const std::uint8_t* p, std::size_t n);
  void append_owned(Bytes&& b, SendStream::Release&& release);
  void ack_to(std::uint64_t off);
  // Up to `max` vectors covering [queued, end).
  std::size_t pending_vecs(ngtcp2_vec* out, std::size_t max) const;
  void clear();
};

struct RecvBuf {
  ChunkPool* pool = nullptr;  // the endpoint's; set when the stream is made
  std::deque<Bytes> chunks;
  std::uint64_t total = 0;  // bytes ever appended
  std::size_t front_off = 0;
  std::size_t bytes = 0;
  void append(const std::uint8_t* p, std::size_t n);
  // Hands over up to `max` bytes, moving a whole chunk out when it fits.
  Bytes take(std::size_t max);
  // Copies up to `max` bytes out; emptied chunks go back to the pool.
  std::size_t copy_out(std::uint8_t* dst, std::size_t max);
  void clear();

 private:
  void drop_front();
};

struct StreamState {
  std::int64_t id = -1;
  std::weak_ptr<ConnState> conn;  // set once
  bool open_in_ngtcp2 = true;     // until ngtcp2's stream_close
  // Opened here and counted in ConnState::local_bidi; set and cleared on
  // the strand, read from any thread.
  std::atomic<bool> counts_local{false};
  // Opened by the peer: handed to accept_bi yet, and whether its close
  // still owes the peer a new stream's credit (given when it is handed out).
  bool accepted = false;
  bool credit_owed = false;

  // sending
  SendBuf sbuf;
  bool fin_requested = false;
  bool fin_sent = false;
  bool reset_sent = false;
  // The peer sent STOP_SENDING. ngtcp2 0.12 has no callback for it and
  // reports it only by refusing writes (see ConnState::notice_stops); the
  // code comes with the stream's close, if ever.
  bool stopped = false;
  std::optional<std::uint64_t> stop_code;
  bool in_sendq = false;
  bool flow_blocked = false;
  struct Writer {
    OpPtr<IoStatus> op;
    const std::uint8_t* data = nullptr;
    std::size_t len = 0;
    std::size_t taken = 0;
    // An owned write: data points into it, and it is taken whole.
    std::optional<Bytes> owned;
    SendStream::Release release;
    // Owned pieces that follow it, taken as far as they fit once it is.
    std::deque<Bytes>* more = nullptr;
    std::uint64_t at = 0;  // stream offset of its first byte
  };
  std::optional<Writer> writer;
  // delivered() calls waiting for every written byte to be acknowledged.
  std::vector<OpPtr<IoStatus>> delivery_waiters;
  // steady-clock ns of the peer's last acknowledgement or credit for this
  // stream; read from any thread, and apart so that a reader of it keeps
  // nothing else of the stream.
  std::shared_ptr<std::atomic<std::int64_t>> heard_ns = std::make_shared<std::atomic<std::int64_t>>(0);

  // receiving
  RecvBuf rbuf;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;  // RESET_STREAM from the peer
  std::function<void()> reset_notice;       // RecvStream::on_reset's
  bool stop_sent = false;
  bool recv_handle_gone = false;
  bool in_readable = false;
  // One pending read: either a chunk handed over, or a copy into `into`.
  struct Reader {
    OpPtr<IoResult<std::optional<Bytes>>> chunk_op;
    OpPtr<IoResult<std::size_t>> into_op;
    std::uint8_t* into = nullptr;
    std::size_t max = 0;
    const void* key() const { return chunk_op ? static_cast<const void*>(chunk_op.get()) : into_op.get(); }
  };
  std::optional<Reader> reader;

  bool send_busy() const {
    return !reset_sent && !stopped && (sbuf.acked < sbuf.end || (fin_requested && !fin_sent));
  }
};

using StreamPtr = std::shared_ptr<StreamState>;

// What the connections to one peer have borrowed of the endpoint's pool.
struct PeerLoan {
  std::uint64_t lent = 0;
  std::size_t conns = 0;
};

struct IdHash {
  std::size_t operator()(const EndpointId& id) const {
    // Ids are public keys: any eight bytes are a good hash.
    std::size_t h = 0;
    std::memcpy(&h, id.bytes.data(), sizeof h);
    return h;
  }
};

enum class Phase { Handshaking, Established, Closing, Draining, Dead };

// Ownership runs one way: the endpoint owns its connections (conns,
// by_cid), and a connection only points back. Whatever runs a connection's
// code holds the endpoint as well: a user handle (ConnHandle), the endpoint
// itself, or a handler that captured keep_ep(). So no cycle keeps either
// alive once the handles are gone and the executor drops its handlers.
struct ConnState : std::enable_shared_from_this<ConnState> {
  ConnState(EndpointCore* ep, UdpSocket* sock, bool server);
  ~ConnState();

  EndpointCore* const ep;  // not owning; see above
  UdpSocket* sock;
  const bool server;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  SockAddr remote_sa;

  // Fixed before any handle reaches a user; read from any thread after.
  SocketAddress remote;
  EndpointId remote_id;
  std::string alpn;
  std::atomic<bool> ended{false};
  mutable std::mutex reason_mu;
  std::optional<CloseReason> reason;  // guarded by reason_mu; set once

  // handshake
  std::optional<EndpointId> pinned;  // client: the id we dialled
  std::string client_alpn;
  std::optional<EndpointId> peer_key;  // from the verify callback
  std::string verify_error;
  bool got_stateless_reset = false;
  Phase phase = Phase::Handshaking;
  std::vector<OpPtr<IoStatus>> established_waiters;
  std::vector<OpPtr<CloseReason>> closed_waiters;

  // connection ids routed to us by the endpoint
  std::vector<Cid> cids;

  // streams
  std::unordered_map<std::int64_t, StreamPtr> streams;
  std::deque<StreamPtr> incoming_streams;
  std::deque<OpPtr<IoResult<StreamPtr>>> accept_waiters;
  std::deque<OpPtr<IoResult<StreamPtr>>> open_waiters;
  std::deque<StreamPtr> sendq;
  std::vector<StreamPtr> readable;
  bool retry_opens = false;
  // Bytes the streams hold received and unread, and how much of that the
  // connection has been credited for already (from the endpoint's pool).
  std::uint64_t held = 0;
  std::uint64_t lent = 0;
  // steady-clock ns of the last rise of the peer's credit for the whole
  // connection (read from any thread), and the credit left as last seen.
  std::shared_ptr<std::atomic<std::int64_t>> credit_heard_ns = std::make_shared<std::atomic<std::int64_t>>(0);
  std::uint64_t data_left_seen = 0;
  // What one stream's send buffer may hold now, from the path's estimates
  // (send_buffer until there are any), and what all streams hold.
  std::size_t path_send_cap = 0;
  std::uint64_t send_held = 0;
  // The peer's share of the pool, from its first loan until the end.
  PeerLoan* loan = nullptr;
  // Until admitted the peer has only the waiting grants; the stream credit
  // it earned meanwhile comes with admission.
  bool admitted = true;
  std::uint64_t streams_owed = 0;
  // Streams opened here (or being opened) that ngtcp2 has not closed yet;
  // raised by the caller of open_bi, lowered on the strand.
  std::atomic<std::uint64_t> local_bidi{0};

  // timers and sending
  asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX;
  std::uint64_t timer_gen = 0;
  bool expiry_posted = false;
  bool flush_posted = false;
  bool in_touched = false;
  std::unique_ptr<std::uint8_t[]> txbuf;  // tx_cap bytes, from the first flush
  std::size_t tx_cap = 0;
  std::size_t tx_off = 0, tx_len = 0, tx_seg = 0;  // a batch the socket refused
  bool send_blocked = false;
  Bytes close_pkt;
  std::uint64_t close_resends = 0;

  bool handles_gone = false;
  bool linger = false;
  bool linger_posted = false;
  ngtcp2_tstamp linger_deadline = UINT64_MAX;  // closed then, delivered or not
  bool counted_handshaking = false;
  // Accepting side, until the handshake completes: the place is given up
  // then, a fixed time after the first Initial.
  ngtcp2_tstamp half_open_deadline = UINT64_MAX;
  std::string source_key;  // the remote's source, as half_open_by_source holds it
  std::uint64_t half_open_seq = 0;  // order of arrival among half-open handshakes
  bool received_any = false;  // a datagram came from the peer
  ngtcp2_tstamp drain_deadline = UINT64_MAX;
  SockAddr tx_to;

  // Path MTU. ngtcp2 0.12 only ever raises its datagram size on a path, so
  // the size it may write is capped here: lowered when an ICMP report that
  // quotes this connection says the path carries less (provisionally, until
  // a datagram is declared lost), when the kernel refuses a send as larger
  // than its interface, or when the path has become a black hole for
  // full-size datagrams (three probe timeouts in a row without an
  // acknowledgement), then raised again candidate by candidate, each kept
  // once stream data sent at that size is acknowledged. 0: no cap.
  struct Mtu {
    std::size_t cap = 0;
    std::size_t good = 0;             // largest size acknowledged since the cap came
    std::size_t failed = SIZE_MAX;    // smallest size found not to pass
    bool probing = false;             // cap is a candidate not yet acknowledged
    std::uint64_t probe_mark = 0;     // stream bytes sent before the candidate
    ngtcp2_tstamp raise_at = UINT64_MAX;
    bool in_episode = false;          // a black hole was acted on; until an ack ends it
    ngtcp2_tstamp stall_since = UINT64_MAX;  // at the floor, stalled since
    ngtcp2_tstamp heard_at = 0;              // the peer's last datagram
    std::uint64_t sent = 0, acked = 0;       // stream bytes, all streams
    // Datagrams of the floor's size or more: sent, and sent by the time one
    // was last seen acknowledged; ack-eliciting packets of that size
    // acknowledged.
    std::uint64_t full_sent = 0, stall_sent = 0, full_acked = 0;
    // Lowered by an ICMP report not yet borne out: what was before, the
    // size then in use, the losses declared and the stream bytes sent then.
    bool provisional = false;
    struct {
      std::size_t cap = 0, good = 0, failed = SIZE_MAX;
      bool probing = false;
      ngtcp2_tstamp raise_at = UINT64_MAX;
    } before;
    std::size_t provisional_from = 0;
    std::uint64_t provisional_lost = 0, provisional_mark = 0;
  } mtu;
  // What flush() may write as one datagram now.
  std::size_t tx_size() const;
  // The size ngtcp2 would use on the path without a cap.
  std::size_t path_size() const;
  // Whether an ICMP report is about this connection's datagrams.
  bool quoted_by(const SocketReport& r) const;
  // The path carries datagrams of `mtu` bytes (IP headers included): an
  // ICMP's claim, or `certain` when the kernel refused a send itself.
  void on_path_mtu(std::size_t mtu, bool certain);
  // Bears out or takes back a lowering on an ICMP report.
  void settle_provisional();
  // After an expiry: black hole suspected, a candidate found wanting, or a
  // path that carries not even the smallest datagram.
  void check_path(ngtcp2_tstamp now);
  // When check_path would close the connection as carrying nothing.
  ngtcp2_tstamp dead_path_deadline() const;
  void on_stream_acked(std::uint64_t n);
  void on_stream_sent(std::uint64_t n);
  void lower_to(std::size_t size, ngtcp2_tstamp next_raise);
  void maybe_raise(ngtcp2_tstamp now);
  // Back to ngtcp2's own size.
  void uncap();
  bool black_hole_watch() const;

  // -- on the strand --
  IoStatus init_client(const SocketAddress& to, const EndpointId& id, const std::string& alpn);
  // `odcid`: the dialer's first destination id when it came back with a Retry
  // token, whose id it now uses instead.
  IoStatus init_server(const ngtcp2_pkt_hd& hd, const SockAddr& from, const ngtcp2_cid* odcid);
  void on_datagram(const SockAddr& from, const std::uint8_t* data, std::size_t len);
  void on_read_error(int rv);
  void on_handshake_completed();
  CloseReason peer_close_reason();
  bool send_batch(const std::uint8_t* data, std::size_t len, std::size_t seg, const SockAddr& to);
  // stream calls arriving from handles
  void start_write(const StreamPtr& s, const OpPtr<IoStatus>& op, const std::uint8_t* data, std::size_t len);
  void start_write_owned(const StreamPtr& s, const OpPtr<IoStatus>& op, Bytes&& bytes, SendStream::Release&& release,
                         std::deque<Bytes>* more = nullptr);
  // Both writes' common start: checks, then the writer takes over.
  void start_writer(const StreamPtr& s, const OpPtr<IoStatus>& op, StreamState::Writer&& w);
  void start_finish(const StreamPtr& s, const OpPtr<IoStatus>& op);
  void start_delivered(const StreamPtr& s, const OpPtr<IoStatus>& op);
  // Answers delivery waiters once everything is acknowledged, or the stream
  // can no longer get there.
  void settle_delivery(StreamState& s);
  // The peer acknowledged or credited: its silence on the stream ends.
  static void heard(StreamState& s);
  void notice_credit();
  // Re-reads the path's estimates into path_send_cap.
  void size_send_buffers();
  // The most stream `s` may hold buffered now.
  std::size_t send_cap(const StreamState& s) const;
  // Keeps send_held in step with a stream's buffer: `before` is what the
  // stream held before the change.
  void held_changed(const StreamState& s, std::size_t before);
  void start_read(const StreamPtr& s, StreamState::Reader r);
  void reset_stream(StreamState& s, std::uint64_t code);
  void stop_stream(StreamState& s, std::uint64_t code);
  void send_handle_dropped(StreamState& s);
  void recv_handle_dropped(StreamState& s);
  void remove_from_sendq(StreamState& s);
  void mark_stopped(StreamState& s);
  IoStatus send_state_error(const StreamState& s) const;
  void after_input();
  void flush();
  void schedule_flush();
  void update_timer();
  void on_timer();
  void on_writable();
  void close_app(std::uint64_t code, std::string_view reason, CloseReason::Kind kind);
  // Our own deadlines on top of ngtcp2's expiry: half-open and linger.
  ngtcp2_tstamp own_deadline() const;
  // Writers that nothing will call ngtcp2 for (held back by flow control or
  // waiting for acknowledgements) learn here whether the peer stopped them.
  void notice_stops();
  void close_transport(const ngtcp2_connection_close_error& ccerr, CloseReason why);
  void enter_draining(CloseReason why);
  void die(CloseReason why);
  void finish_dead();
  ngtcp2_tstamp closing_period() const;
  void on_handles_gone();
  void check_linger();
  void set_reason(CloseReason why);
  void fail_everything(const CloseReason& why);
  IoError lost_error() const;
  // A strong share of the endpoint for a handler to carry.
  std::shared_ptr<EndpointCore> keep_ep() const;

  StreamPtr new_stream(std::int64_t id);
  // A stream opened here closed, or an open ended without one.
  void drop_local(StreamState& s);
  void try_open(const OpPtr<IoResult<StreamPtr>>& op);
  // A stream the peer opened goes to the application.
  void hand_out(StreamState& s);
  void make_sendable(StreamState& s);
  void pump_writer(StreamState& s);
  // Appends the owned pieces at the front of `more` that fit the send
  // buffer whole now; true when it took any.
  bool take_more(StreamState& s, std::deque<Bytes>& more, const SendStream::Release& release);
  void deliver(StreamState& s);
  void mark_readable(StreamState& s);
  void consume(StreamState& s, std::size_t n);
  void discard_recv(StreamState& s);
  // n bytes were buffered for a reader; n buffered bytes were read or dropped.
  void hold(std::size_t n);
  void unhold(std::size_t n);
  // Credits the connection for held bytes it has no credit for, as far as
  // the endpoint's pool goes.
  void lend();
  // The connection ended: its credit goes back to the pool.
  void give_back_lent();
  // Lowers what the connection and its peer have borrowed by n.
  void repay(std::uint64_t n);
  // The full grants, for a peer that proved itself.
  void admit();
  // Credit for one more stream of the peer's, now or with admission.
  void renew_stream();
  // Whether the peer's credit reaches the stream's byte at offset `at`, once
  // what waits to be sent before it, on this stream and the others, took its share.
  bool credit_reaches(const StreamState& s, std::uint64_t at) const;
  void register_cid(const Cid& c);
  void handshake_done();
  // The executor is going away: drops every pending call without completing it.
  void abandon();
};

using ConnPtr = std::shared_ptr<ConnState>;

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  explicit EndpointCore(Executor ex) : strand(asio::make_strand(ex)) {}
  ~EndpointCore();

  Strand strand;
  // fixed at bind
  EndpointId id;
  std::vector<std::string> alpns;
  std::shared_ptr<const TransportConfig> cfg;
  AddressLookup lookup;  // dropped on the strand once no Endpoint handle is left
  std::unique_ptr<TlsContext> tls;
  std::array<std::uint8_t, 32> reset_secret{};
  std::array<std::uint8_t, 32> token_secret{};  // Retry tokens
  std::vector<std::unique_ptr<UdpSocket>> socks;
  std::vector<SocketAddress> bound;  // actual addresses of socks

  // strand only
  std::unordered_map<Cid, ConnPtr, CidHash> by_cid;
  std::unordered_set<ConnPtr> conns;
  std::deque<ConnPtr> accept_queue;
  OpPtr<std::optional<ConnPtr>> accept_waiter;
  std::vector<OpPtr<std::monostate>> idle_waiters;
  std::size_t handshaking = 0;  // half-open, accepting side
  // Half-open handshakes by source (an IPv4 address, an IPv6 /64), oldest
  // first; an entry goes with its last handshake.
  std::unordered_map<std::string, std::deque<ConnState*>> half_open_by_source;
  std::uint64_t half_open_seq = 0;
  // New handshakes: the endpoint's own allowance, and each recent source's
  // (a source whose allowance is full again needs no entry).
  struct Bucket {
    double tokens = 0;
    ngtcp2_tstamp at = 0;  // when tokens was last brought up to date
  };
  Bucket new_handshakes;
  std::unordered_map<std::string, Bucket> source_buckets;
  // Stateless resets: the second they are counted in and how many so far.
  std::uint64_t reset_window = 0;
  std::uint32_t resets_in_window = 0;
  bool accepting = true;
  bool closed = false;
  bool handles_gone = false;
  bool sockets_closed = false;
  std::vector<ConnPtr> touched;
  std::unique_ptr<std::uint8_t[]> rxbuf;
  ChunkPool chunk_pool;  // send buffers
  ChunkPool recv_pool;   // receive buffers read by copying
  // Credit lent to connections for the bytes their streams hold unread, in
  // all (at most TransportConfig::unread_credit); whether a connection was
  // refused some since the pool last had room.
  std::uint64_t lent = 0;
  bool lend_short = false;
  std::unordered_map<EndpointId, PeerLoan, IdHash> loans;
  // Mirrors for stats(): bytes open connections hold unread, and lent.
  std::atomic<std::uint64_t> unread_now{0};
  std::atomic<std::uint64_t> lent_now{0};
  // What all streams keep in their send buffers (strand only), and its
  // mirror for stats().
  std::uint64_t send_held = 0;
  std::atomic<std::uint64_t> send_held_now{0};

  // Written on the strand only; read from any thread.
  std::atomic<std::uint64_t> retries_sent{0};
  std::atomic<std::uint64_t> resets_sent{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> half_open_now{0};
  std::atomic<std::uint64_t> shed_count{0};
  std::atomic<std::uint64_t> rate_refused{0};

  void start_reading();
  void arm_read(UdpSocket& s);
  void on_readable(UdpSocket& s);
  void on_datagram(UdpSocket& s, const SockAddr& from, const std::uint8_t* data, std::size_t len);
  void new_incoming(UdpSocket& s, const SockAddr& from, const std::uint8_t* data, std::size_t len);
  void refuse(UdpSocket& s, const SockAddr& from, const ngtcp2_pkt_hd& hd, std::uint64_t code);
  void send_retry(UdpSocket& s, const SockAddr& from, const ngtcp2_pkt_hd& hd, std::size_t len);
  void send_stateless_reset(UdpSocket& s, const SockAddr& to, const ngtcp2_version_cid& vc, std::size_t len);
  // True when a connection on the datagram's path took it as a stateless reset.
  bool reset_by_peer(UdpSocket& s, const SockAddr& from, const std::uint8_t* data, std::size_t len);
  // Counts a half-open handshake in and out.
  void hold_half_open(ConnState& c);
  void release_half_open(ConnState& c);
  // Makes room for a newcomer from `source` (see TransportConfig::max_half_open).
  void make_half_open_room(const std::string& source);
  // Closes a half-open handshake and keeps nothing of it.
  void shed(ConnState& c);
  // Whether a new handshake from `source` may start now; takes its share if so.
  bool take_handshake(const std::string& source, ngtcp2_tstamp now);
  void send_raw(UdpSocket& s, const SockAddr& to, const std::uint8_t* data, std::size_t len);
  // Hands the path MTUs ICMP reported on `s` to the connections they are
  // for; the MTU of the kernel's own refusal of a send, 0 when none.
  std::size_t take_socket_errors(UdpSocket& s);
  void conn_dead(const ConnPtr& c);
  void maybe_idle();
  // The pool has room again: connections refused credit get it.
  void relend();
  void close_all(std::uint64_t code, std::string_view reason);
  void on_handles_gone();
  UdpSocket* socket_for(const SocketAddress& to);
  // The executor is being destroyed with this endpoint still running. Pending
  // calls hold coroutines that may hold handles of this endpoint, and nothing
  // will complete them any more: drop them and every connection, so those
  // shares go away with the executor's own handlers.
  void abandon();
  // Lets go of every connection this endpoint holds.
  void drop_connections();
};

// The user-facing share of an endpoint and of a connection: when the last
// copy goes, the strand hears of it.
struct EndpointHandle {
  explicit EndpointHandle(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
  EndpointHandle(const EndpointHandle&) = delete;
  EndpointHandle& operator=(const EndpointHandle&) = delete;
  ~EndpointHandle();
  std::shared_ptr<EndpointCore> core;
};

// Holds the endpoint too: a connection's handles keep its endpoint running.
struct ConnHandle {
  explicit ConnHandle(ConnPtr s) : core(s->keep_ep()), st(std::move(s)) {}
  ConnHandle(const ConnHandle&) = delete;
  ConnHandle& operator=(const ConnHandle&) = delete;
  ~ConnHandle();
  std::shared_ptr<EndpointCore> core;
  ConnPtr st;
};

inline std::shared_ptr<EndpointCore> ConnState::keep_ep() const { return ep->shared_from_this(); }

std::string close_text(const CloseReason& r);
std::string alert_name(std::uint8_t alert);

}  // namespace zyl::platform::quic::detail
