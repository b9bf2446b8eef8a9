// The QUIC endpoint: peer-to-peer QUIC over UDP whose endpoints are named by
// Ed25519 public keys. Built on ngtcp2 and GnuTLS; neither leaks past this
// header.
//
// Identity. TLS 1.3 with raw public keys (RFC 7250) in both directions,
// Ed25519 only. The dialer pins the id of the address it dials and refuses
// any other key; the acceptor requires the dialer's key and learns it. Both
// refuse a key that is not a valid Ed25519 point. Connection::remote_id() is
// the authenticated key.
//
// Threads. An endpoint lives on a strand of the executor it was bound with:
// every packet, timer and ngtcp2 call of the endpoint and of all its
// connections runs there, so nothing inside needs a lock. The public calls
// may be made from any thread or coroutine; the awaitable ones post to that
// strand and complete on the caller's executor. Plain accessors (id(),
// remote_id(), alpn(), local_addr(), paths()) read values fixed before the
// handle was handed out, or atomics.
//
// Awaitables are lazy: nothing runs until they are awaited. What one reads
// then is its own, copied when it was made (the ALPN of connect(), the bytes
// of write_owned()), or a buffer the caller names (a span or string_view
// to write or read into), which must stay until the await returns; a
// temporary container cannot be passed as one. Await a member's task while
// its handle lives, as `co_await h.f()` does.
//
// Cancellation. Every awaitable honours asio cancellation (a bound or a
// parallel group around it ends it at once): it completes by throwing
// a system_error of detail::cancelled_code(). A cancelled write keeps the bytes it
// had already taken; a cancelled open, accept or connect leaves nothing
// behind.
//
// Lifetimes. Handles are shared. An endpoint keeps running while an Endpoint
// handle or one of its connections lives; once the last Endpoint handle is
// gone it accepts nothing more. A connection lives while a Connection, a
// stream or an Incoming of it lives; when the last one goes it is closed with
// code 0 once the data already written has been acknowledged, or after the
// linger timeout when the peer does not take it. Dropping a SendStream finishes it; dropping a RecvStream
// before its end asks the peer to stop sending (code 0).
//
// Speed. Datagrams are sent in segmentation-offload batches and received
// coalesced; a path to a loopback address uses datagrams as large as the
// loopback interface carries. Binding the first endpoint raises glibc's trim
// threshold to 64 MiB, so stream buffers freed 64 KiB at a time stay in the
// process instead of being faulted back in page by page.
//
// Relays, address lookup and NAT traversal: none. A dial needs a direct
// address; a dial by id alone asks the endpoint's AddressLookup (none by
// default) and otherwise fails at once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "zyl/proto/error.hpp"
#include "zyl/proto/json.hpp"

namespace zyl::platform::quic {

// g++ 12 miscompiles a braced temporary (an aggregate such as
// `EndpointAddr{...}`, or a lambda with captures) inside a co_await
// expression: its members are copied bitwise. Name such values first.
template <class T>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Bytes = std::vector<std::uint8_t>;

// Largest read the stream calls hand out by default.
inline constexpr std::size_t kMaxRead = 65536;

// ---- identity ---------------------------------------------------------------

// True when the 32 bytes are a valid Ed25519 public key (on the curve, in the
// main subgroup, not of small order).
bool is_valid_public_key(std::span<const std::uint8_t> bytes);

// An endpoint's id: its Ed25519 public key.
struct EndpointId {
  std::array<std::uint8_t, 32> bytes{};

  // None unless exactly 32 bytes forming a valid key.
  static std::optional<EndpointId> from_bytes(std::span<const std::uint8_t> bytes);
  // 64 hex digits (either case) of a valid key.
  static std::optional<EndpointId> from_hex(std::string_view text);
  // 64 lower-case hex digits.
  std::string to_hex() const;
  auto operator<=>(const EndpointId&) const = default;
};

// The 32-byte Ed25519 seed an endpoint is bound with. Wiped when destroyed.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(std::span<const std::uint8_t, 32> seed);
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();
  // A fresh key from the operating system's random source.
  static SecretKey generate();
  const std::array<std::uint8_t, 32>& seed() const { return seed_; }
  EndpointId public_key() const;

 private:
  std::array<std::uint8_t, 32> seed_{};
};

// ---- addresses ---------------------------------------------------------------

// An IPv4 or IPv6 socket address.
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only

  static SocketAddress v4_addr(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  // "1.2.3.4:5" or "[::1]:5" (a scope "[fe80::1%2]:5" is numeric). Strict:
  // no names, no missing or surplus parts, port 0..65535.
  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;
  bool is_loopback() const;
  bool is_unspecified() const;
  auto operator<=>(const SocketAddress&) const = default;
};

// Where a dialer is from, as far as one dialer can choose: an IPv4 address
// (an IPv4-mapped IPv6 one included), or an IPv6 /64, which a host commonly
// holds whole. The family (4 or 6), then the first 4 or 8 bytes.
using SourceKey = std::array<std::uint8_t, 9>;
SourceKey source_of(const SocketAddress& a);

// How to reach an endpoint: its id, its direct addresses (a sorted set) and
// a relay slot this endpoint never fills or uses.
struct EndpointAddr {
  EndpointId id;
  std::optional<std::string> relay_url;
  std::vector<SocketAddress> direct;

  static EndpointAddr from_id(EndpointId id) { return EndpointAddr{id, std::nullopt, {}}; }
  bool has_addresses() const { return relay_url.has_value() || !direct.empty(); }
  // Sorts and removes repeats of `direct`.
  void normalise();
  bool operator==(const EndpointAddr&) const = default;
};

// The address record as an opaque JSON value:
//   {"node_id": "<64 hex>", "relay_url": null, "direct_addresses": ["127.0.0.1:4433", "[::1]:4434"]}
json::Value addr_to_json(const EndpointAddr& addr);
// Strict: exactly those three keys, a valid lower-case id, a relay of null or
// a string of at most 2,048 bytes, at most 64 direct addresses each naming a
// port above 0. Addresses come from brains, peers and files.
std::expected<EndpointAddr, std::string> addr_from_json(const json::Value& v);
// One-line form for logs: EndpointAddr { id: <hex>, relay: none, direct: [1.2.3.4:5] }
std::string addr_debug_string(const EndpointAddr& addr);

// The direct addresses an endpoint advertises, from its bound sockets and
// the addresses of this machine's interfaces that are up: a specific bind
// stands for itself; an unspecified bind stands for every interface address
// of its family with its port, leaving out loopback addresses (other
// machines cannot reach them) and IPv6 link-local ones (they need a scope a
// peer cannot know). Only when nothing else is left do loopback addresses
// stay, so a machine without a network still reaches itself. A sorted set.
std::vector<SocketAddress> record_addresses(std::span<const SocketAddress> bound,
                                            std::span<const SocketAddress> interfaces);

// The order in which a dial tries a record's addresses: families alternate,
// starting with the family of the first address, each family in the record's
// order.
std::vector<SocketAddress> dial_order(std::span<const SocketAddress> direct);

// ---- settings ------------------------------------------------------------------

enum class BindKind {
  Default,   // 0.0.0.0:0 and [::]:0
  Loopback,  // 127.0.0.1:0 and [::1]:0
  Port,      // 0.0.0.0:port and [::]:port
  Address,   // that one address only, so that tests can dial from several
};

struct BindMode {
  BindKind kind = BindKind::Default;
  std::uint16_t port = 0;  // Port only
  SocketAddress address{};  // Address only
  static BindMode default_mode() { return {}; }
  static BindMode loopback() { return {BindKind::Loopback, 0}; }
  static BindMode on_port(std::uint16_t p) { return {BindKind::Port, p}; }
  static BindMode at(SocketAddress a) { return {BindKind::Address, 0, a}; }
  bool operator==(const BindMode&) const = default;
};

enum class CongestionControl { Reno, Cubic, Bbr, Bbr2 };

// Transport settings shared by every connection of an endpoint. The timer
// values are injectable so tests can scale them down.
struct TransportConfig {
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(15);  // 0: none
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  // A dial or an incoming handshake that has not completed by then fails.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(60);
  // Flow-control windows: initial, and the ceiling auto-tuning may grow to.
  // A stream's window never passes half of conn_window, so one stream whose
  // reader stopped cannot hold back the others even once unread_credit is
  // spent.
  std::uint64_t stream_window = 4u << 20;
  std::uint64_t max_stream_window = 16u << 20;
  std::uint64_t conn_window = 32u << 20;
  std::uint64_t max_conn_window = 32u << 20;
  // Bytes a connection's streams hold received but unread are credited
  // back to the connection as they arrive, up to this much for all
  // connections of the endpoint together: a stream whose reader waits is
  // then held back by its own window alone, and the connection's window
  // stays for its other streams. What streams hold unread is at most each
  // connection's window plus this, in all; past it, unread bytes count
  // against their connection's window again. The pool is shared: all
  // connections to one peer together borrow at most half of what the other
  // peers leave of it, so no peer's slow streams can take what another's
  // need.
  std::uint64_t unread_credit = 64u << 20;
  // Bidirectional streams a peer may have open at once.
  std::uint64_t max_remote_bidi_streams = 128;
  // On, a peer is granted only waiting_streams streams and waiting_window
  // bytes (for all of them) until Connection::admit(), and nothing from
  // unread_credit: a peer still to prove who it is can make the endpoint
  // hold that much and no more. Admission raises both to the settings
  // above with MAX_STREAMS and MAX_DATA. Streams' own windows are as ever;
  // the connection's is three quarters of conn_window at once and grows to
  // conn_window as it is used (max_conn_window does not apply).
  bool admit_explicitly = false;
  std::uint64_t waiting_streams = 1;
  std::uint64_t waiting_window = 256u << 10;
  // Whether a peer's stream that closes gives it credit for a new one; off,
  // max_remote_bidi_streams is all a peer may ever open on a connection.
  bool renew_remote_streams = true;
  // Bytes of one stream kept for (re)transmission; write_all waits when full,
  // and while the peer's credit does not reach the write. A stream keeps
  // send_buffer and grows with its path, to twice the connection's
  // bandwidth-delay product (delivery rate times the smallest round trip)
  // but to max_send_buffer at most; what a connection's streams hold beyond
  // send_buffer each is at most max_conn_send_buffer in all. Sized on the
  // path's own round trip, not the congestion window, a queue the window
  // builds at a bottleneck does not grow the buffer with it. All streams of
  // the endpoint together keep at most endpoint_send_buffer, each at least
  // min_send_buffer whatever the others keep: many streams sending at once
  // share one bound, and a stream waits for room only while it has bytes
  // of its own in flight, whose acknowledgements make room for it.
  std::size_t send_buffer = 4u << 20;
  std::size_t max_send_buffer = 32u << 20;
  std::size_t max_conn_send_buffer = 64u << 20;
  std::size_t endpoint_send_buffer = 32u << 20;
  std::size_t min_send_buffer = 256u << 10;
  // Incoming connections waiting for accept(); more are refused.
  std::size_t accept_backlog = 256;
  // A path to a loopback address uses datagrams as large as the loopback
  // interface carries; off, it probes up to 1452 bytes as elsewhere.
  bool large_loopback_datagrams = true;
  // Chosen by measuring fetch and push between two nodes over links of 0,
  // 20 and 80 ms round trip, and 80 ms with 1 % loss each way: under loss
  // CUBIC and Reno collapse (a 16 MiB fetch did not finish in 30 s) where
  // BBR2 kept 10 MB/s and BBR 7; without loss all four ran alike. On
  // loopback, where nothing is lost, CUBIC (unpaced) costs less per byte.
  CongestionControl congestion = CongestionControl::Bbr2;
  CongestionControl loopback_congestion = CongestionControl::Cubic;

  // A dial to a record with several addresses tries them in turn, each this
  // long after the one before (or at once when the one before failed), and
  // takes the first handshake that completes.
  std::chrono::nanoseconds dial_stagger = std::chrono::milliseconds(250);
  // Once every handle of an established connection is gone it may take this
  // long to deliver what was written; then it is closed regardless.
  std::chrono::nanoseconds linger_timeout = std::chrono::seconds(30);
  // Handshakes still running on the accepting side ("half-open"): at most
  // this many per endpoint and per source (an IPv4 address, an IPv6 /64).
  // A newcomer is never turned away for want of a place: it takes the place
  // of the oldest attempt of its own source when that holds its share, else
  // of the oldest of the source holding the most places when all are taken.
  // A dialer with a source of its own is thus shed only once no source
  // holds more than its one place.
  // Each holds at most about 128 KiB (ngtcp2's and GnuTLS's state for a
  // handshake, most of it ngtcp2's blocks of 64 objects), 16 MiB in all.
  std::size_t max_half_open = 128;
  std::size_t max_half_open_per_source = 16;
  // Past this many half-open handshakes a dialer must first prove that it
  // receives at its address (a stateless Retry), so spoofed first packets
  // cannot hold slots.
  std::size_t retry_threshold = 16;
  // A half-open handshake gives its place up this long after its first
  // Initial, whatever the dialer sent since: repeated Initials and probes
  // do not keep a place.
  std::chrono::nanoseconds half_open_timeout = std::chrono::seconds(5);
  // New handshakes: the endpoint starts handshake_rate a second (as many at
  // once) for anyone; past that each source may start source_handshake_rate
  // a second (source_handshake_burst at once), and a first packet from a
  // source beyond its share is refused without keeping anything. So a flood
  // of complete handshakes costs at most handshake_rate plus each flooding
  // source's share a second, and a dialer from a quiet source still gets in.
  std::uint32_t handshake_rate = 128;
  std::uint32_t source_handshake_rate = 8;
  std::uint32_t source_handshake_burst = 16;
  // Stateless resets sent for packets of unknown connections, at most.
  std::uint32_t stateless_resets_per_second = 100;
  // A path whose MTU falls under a connection: once its datagrams were cut
  // to the 1,200-byte floor (a black hole: full-size datagrams lost while
  // small ones pass), larger sizes are tried again this much later; after a
  // size the kernel refused as too big, or a larger one that did not pass,
  // not before mtu_raise_interval.
  std::chrono::nanoseconds mtu_search_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds mtu_raise_interval = std::chrono::seconds(600);
  // A path that carries not even floor-sized datagrams, while the peer is
  // still heard, is closed (transport error NO_VIABLE_PATH) after this long.
  std::chrono::nanoseconds dead_path_timeout = std::chrono::seconds(8);
  // ... and at least this many floor-sized datagrams were sent since the
  // last one acknowledged: at half of them lost each way, a run of 64
  // failed round trips starts at a datagram one time in 10^8 (16 in a row
  // were seen within seconds).
  std::uint64_t dead_path_datagrams = 64;
};

// Finds direct addresses for an id when a dial names none (a seam for
// local-network lookup, mdns.hpp). Returns no address when it knows none.
// The endpoint lets it go once its last Endpoint handle is gone.
using AddressLookup = std::function<Task<std::vector<SocketAddress>>(EndpointId)>;

struct EndpointOptions {
  SecretKey secret_key;
  // Offered in this order; an acceptor picks the first that the dialer names.
  std::vector<std::string> alpns;
  BindMode bind;
  std::shared_ptr<const TransportConfig> transport;  // null: defaults
  AddressLookup lookup;                              // empty: none
};

// ---- connections -------------------------------------------------------------------

// Why a connection ended.
struct CloseReason {
  enum class Kind {
    ApplicationClosed,  // the peer closed it with an application code
    ConnectionClosed,   // the peer closed it with a transport error (code)
    LocallyClosed,      // close() here (code and reason as sent)
    TimedOut,           // idle timeout, or the handshake did not finish in time
    Reset,              // the peer answered with a stateless reset
    TransportError,     // a protocol or TLS failure here (code as sent)
    EndpointClosed,     // the endpoint was closed
  };
  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;
  std::string reason;
  std::string text;  // display text, lower case
};

class Connection;
class SendStream;
class RecvStream;

namespace detail {
struct EndpointHandle;
struct ConnHandle;
struct StreamState;
}  // namespace detail

// One network path of a connection (this endpoint never migrates, so there
// is one); `closed` once the connection has ended.
struct PathInfo {
  SocketAddress remote;
  bool closed = false;
};

// Counters of one endpoint since it was bound, across all its connections.
struct EndpointStats {
  std::uint64_t datagrams_sent = 0;
  std::uint64_t datagrams_received = 0;
  std::uint64_t retries_sent = 0;           // address validation asked of a dialer
  std::uint64_t stateless_resets_sent = 0;  // for packets of unknown connections
  std::uint64_t refused = 0;                // first packets turned away
  std::size_t half_open = 0;                // accepting-side handshakes running now
  std::uint64_t shed = 0;                   // half-open handshakes that gave their place to a newcomer
  std::uint64_t rate_refused = 0;           // of refused: from a source past its share of new handshakes
  std::uint64_t unread_bytes = 0;           // received on open connections, not yet read
  std::uint64_t unread_lent = 0;            // of unread_credit, lent to connections now
  std::uint64_t send_held = 0;              // kept in the streams' send buffers now
};

struct ConnectionStats {
  std::chrono::nanoseconds smoothed_rtt{0};
  std::uint64_t cwnd = 0;
  std::size_t max_udp_payload = 0;
  // The largest datagram the connection sends on its path now.
  std::size_t datagram_size = 0;
  std::chrono::nanoseconds peer_idle_timeout{0};
  // What the peer lets this end send now: streams it may still open, and
  // bytes on all streams together.
  std::uint64_t peer_streams_left = 0;
  std::uint64_t peer_data_left = 0;
  // Packets this end declared lost, and those of them the peer
  // acknowledged afterwards: they were late, not lost. Each of those widens
  // the reordering window, how late a packet may be acknowledged before it
  // counts as lost (0 until the first).
  std::uint64_t packets_lost = 0;
  std::uint64_t spurious_losses = 0;
  std::chrono::nanoseconds reorder_window{0};
};

class Connection {
 public:
  Connection() = default;
  explicit operator bool() const noexcept { return h_ != nullptr; }

  EndpointId remote_id() const;
  const std::string& alpn() const;
  std::vector<PathInfo> paths() const;
  // Peer's id and the remote address of each open path.
  EndpointAddr remote_addr() const;

  // Waits for stream credit when the peer's limit is reached.
  Task<IoResult<std::pair<SendStream, RecvStream>>> open_bi() const;
  // The same, but fails at once (ErrorKind::WouldBlock) while `at_most`
  // streams opened here, this one counted, are open or being opened. A
  // stream stops counting once both its directions have ended.
  Task<IoResult<std::pair<SendStream, RecvStream>>> open_bi(std::uint64_t at_most) const;
  // Streams opened here that are open or being opened.
  std::uint64_t local_streams_open() const;
  // Waits for the peer to open a stream (it must send on it first).
  Task<IoResult<std::pair<SendStream, RecvStream>>> accept_bi() const;
  // The peer has proved itself: with TransportConfig::admit_explicitly, it
  // is granted the full streams and windows from now on. Once is enough.
  void admit() const;

  // Closes at once with an application code and reason; pending calls fail.
  void close(std::uint64_t code, std::string_view reason) const;
  // Waits until the connection has ended, for whatever reason.
  Task<CloseReason> closed() const;
  std::optional<CloseReason> close_reason() const;
  Task<ConnectionStats> stats() const;

  bool same_as(const Connection& o) const { return h_ == o.h_; }

 private:
  friend struct detail::ConnHandle;
  friend class Endpoint;
  friend class Connecting;
  explicit Connection(std::shared_ptr<detail::ConnHandle> h) : h_(std::move(h)) {}
  std::shared_ptr<detail::ConnHandle> h_;
};

class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&& o) noexcept;
  ~SendStream();
  explicit operator bool() const noexcept { return st_ != nullptr; }

  std::uint64_t id() const;
  // True while the stream, opened here, counts against open_bi's at_most:
  // until both its directions have ended (or its connection has).
  bool holds_slot() const;
  // Takes all bytes, waiting while the stream's send buffer is full; the
  // endpoint keeps them until the peer acknowledges them. It returns once
  // the peer's credit (the stream's and the connection's) reaches its first
  // byte too, so a write the peer grants no room holds until it does.
  Task<IoStatus> write_all(std::span<const std::uint8_t> bytes);
  Task<IoStatus> write_all(std::string_view bytes) {
    return write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // A temporary (a std::string or Bytes made in the call) would be gone
  // before the write reads it: name it, or hand it over with write_owned().
  template <class R>
    requires(!std::is_lvalue_reference_v<R> && !std::ranges::borrowed_range<R>)
  Task<IoStatus> write_all(R&&) = delete;
  // Takes the bytes of an owned write back once the peer has acknowledged
  // all of them, on the endpoint's thread. A stream that ends first frees
  // them instead.
  using Release = std::function<void(Bytes&&)>;
  // write_all without the copy: the stream keeps `bytes` themselves until
  // they are acknowledged (short ones it copies and releases at once).
  Task<IoStatus> write_owned(Bytes bytes, Release release = {});
  // Several owned writes in one trip to the endpoint's thread, which costs
  // more than the writes themselves on a fast stream: the front of `pieces`
  // as write_owned takes it (waiting for room), then as many of the next
  // ones as the send buffer takes whole at once. Taken pieces leave the
  // front of `pieces` (the first one also when the call fails), the rest
  // stay for the next call; `pieces` must outlive the call.
  Task<IoStatus> write_owned_some(std::deque<Bytes>& pieces, Release release = {});
  // Ends the sending direction after the bytes written so far.
  Task<IoStatus> finish();
  // Waits until the peer has acknowledged every byte written so far; fails
  // when the stream is reset or stopped, or the connection ends, first.
  Task<IoStatus> delivered();
  // When the peer last showed it is taking this stream's bytes: it
  // acknowledged some of them, or raised the stream's or the connection's
  // credit. A bound on a send measures the peer's silence from here, so a
  // slow path that keeps moving never trips it. The function may be called
  // from any thread, for as long as it lives.
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> heard_probe() const;
  // Abandons the sending direction; the peer's reads fail with the code.
  void reset(std::uint64_t code);
  // Abandons the whole stream: resets the sending direction and asks the
  // peer to stop sending, both with the code, so the stream ends in both
  // directions whatever the peer does with its halves (and stops counting
  // against open_bi's at_most once the peer answers). Reads here fail.
  void abandon(std::uint64_t code);

 private:
  friend class Connection;
  SendStream(std::shared_ptr<detail::ConnHandle> c, std::shared_ptr<detail::StreamState> s)
      : conn_(std::move(c)), st_(std::move(s)) {}
  void release();
  std::shared_ptr<detail::ConnHandle> conn_;
  std::shared_ptr<detail::StreamState> st_;
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&& o) noexcept;
  ~RecvStream();
  explicit operator bool() const noexcept { return st_ != nullptr; }

  std::uint64_t id() const;
  // The next bytes in stream order, at most `max` (1.. kMaxRead by default);
  // none at the end of the stream. A reset by the peer or the loss of the
  // connection is an error.
  Task<IoResult<std::optional<Bytes>>> read_chunk(std::size_t max = kMaxRead);
  // Reads into buf; 0 only at the end of the stream (or for an empty buf).
  Task<IoResult<std::size_t>> read(std::span<std::uint8_t> buf);
  // Hands back a buffer read_chunk gave once its bytes are taken, so that
  // the stream's next bytes reuse it instead of fresh memory.
  void recycle(Bytes&& b);
  // Fills buf; an end before that is UnexpectedEof.
  Task<IoStatus> read_exact(std::span<std::uint8_t> buf);
  // Everything up to the end; more than `limit` bytes is InvalidData.
  Task<IoResult<Bytes>> read_to_end(std::size_t limit);
  // Asks the peer to stop sending; later reads fail.
  void stop(std::uint64_t code);
  // Calls `f` once, on the endpoint's thread, when the peer resets the
  // stream (soon, if it has already), so that a reader that does not read
  // meanwhile still learns that the stream ended. Replaces an earlier one.
  void on_reset(std::function<void()> f);

 private:
  friend class Connection;
  RecvStream(std::shared_ptr<detail::ConnHandle> c, std::shared_ptr<detail::StreamState> s)
      : conn_(std::move(c)), st_(std::move(s)) {}
  void release();
  std::shared_ptr<detail::ConnHandle> conn_;
  std::shared_ptr<detail::StreamState> st_;
};

// An accepted connection whose handshake may still be running.
class Connecting {
 public:
  Connecting() = default;
  explicit operator bool() const noexcept { return h_ != nullptr; }
  // Waits for the handshake; the error text says why it failed.
  Task<IoResult<Connection>> established();

 private:
  friend class Incoming;
  explicit Connecting(std::shared_ptr<detail::ConnHandle> h) : h_(std::move(h)) {}
  std::shared_ptr<detail::ConnHandle> h_;
};

// A connection attempt the endpoint received and nobody has accepted yet.
// Dropping it refuses the attempt.
class Incoming {
 public:
  Incoming() = default;
  explicit operator bool() const noexcept { return h_ != nullptr; }
  SocketAddress remote_address() const;
  // Fails when the attempt has already ended.
  IoResult<Connecting> accept();
  void refuse();

 private:
  friend class Endpoint;
  explicit Incoming(std::shared_ptr<detail::ConnHandle> h) : h_(std::move(h)) {}
  std::shared_ptr<detail::ConnHandle> h_;
};

class Endpoint {
 public:
  Endpoint() = default;
  explicit operator bool() const noexcept { return h_ != nullptr; }

  // Opens the sockets of `opts.bind` now. Errors name the address that failed.
  static IoResult<Endpoint> bind(Executor ex, EndpointOptions opts);
  // The same on the executor of the calling coroutine.
  static Task<IoResult<Endpoint>> bind_here(EndpointOptions opts);

  EndpointId id() const;
  // The bound sockets' addresses; for unspecified binds, every address of
  // this machine's interfaces that is up, with the bound port.
  EndpointAddr local_addr() const;
  std::vector<SocketAddress> bound_sockets() const;
  const std::vector<std::string>& alpns() const;
  const TransportConfig& transport() const;
  // Whether a dial by id alone can find addresses (EndpointOptions::lookup).
  bool has_address_lookup() const;
  // Counters read now; does not wait.
  EndpointStats stats() const;

  // Dials `addr` offering exactly `alpn` and waits until the peer has taken
  // our key. The name and this handle are copied at the call, so a
  // temporary name is fine. The peer must present the key named by addr.id. Several
  // addresses are raced in dial_order(), dial_stagger apart; the first
  // handshake to complete wins and the others are abandoned. When all fail,
  // the error is that of the first address.
  Task<IoResult<Connection>> connect(EndpointAddr addr, std::string_view alpn) const;
  // The next incoming attempt; none once the endpoint is closed. One caller
  // at a time. An attempt that has already ended when accept() looks at it
  // (refused in its handshake, given up by its dialer, timed out) is
  // skipped and never handed out: a failed dial may or may not be seen
  // here, so wait for the next attempt rather than for that one. One handed
  // out can still fail in Incoming::accept() or Connecting::established().
  Task<std::optional<Incoming>> accept() const;
  // Stops accepting and closes every connection with the code and reason.
  void close(std::uint64_t code, std::string_view reason) const;
  // Waits until no connection of this endpoint is left (closing ones drain).
  Task<void> wait_idle() const;

  bool same_as(const Endpoint& o) const { return h_ == o.h_; }

 private:
  friend Task<IoResult<Connection>> testing_connect_offering_no_protocol(const Endpoint&, EndpointAddr);
  explicit Endpoint(std::shared_ptr<detail::EndpointHandle> h) : h_(std::move(h)) {}
  // The task of connect(); with `no_protocol` it offers none.
  static Task<IoResult<Connection>> dial(std::shared_ptr<detail::EndpointHandle> h, EndpointAddr addr,
                                         std::string alpn, bool no_protocol);
  std::shared_ptr<detail::EndpointHandle> h_;
};

// Dials as a foreign client may that offers no application protocol at all;
// for tests of how an acceptor refuses it.
Task<IoResult<Connection>> testing_connect_offering_no_protocol(const Endpoint& ep, EndpointAddr addr);

}  // namespace zyl::platform::quic
