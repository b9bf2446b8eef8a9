// The endpoint: sockets, routing of datagrams by connection id, incoming
// connections, and the public handles.
#include <netinet/udp.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "core.hpp"

#ifndef SOL_UDP
#define SOL_UDP 17
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zyl::platform::quic {

namespace detail {

namespace {

constexpr std::size_t kRxBuf = 65536 + 256;
// recvmsg calls per wake-up before the acknowledgements go out.
constexpr int kReadBudget = 16;
// How long a Retry token stays good.
constexpr ngtcp2_duration kRetryTokenLife = 10 * NGTCP2_SECONDS;
// The smallest stateless reset a peer recognises (RFC 9000 section 10.3).
constexpr std::size_t kMinReset = 21;

// The half-open table's key for a dialer's source.
std::string source_key(const SocketAddress& a) {
  const SourceKey k = source_of(a);
  return std::string(k.begin(), k.end());
}

// Sources whose allowance of new handshakes is kept; past it the fullest go.
constexpr std::size_t kMaxSourceBuckets = 4096;

}  // namespace

EndpointCore::~EndpointCore() {
  // Connections go first, while the sockets, TLS context and buffer pools
  // they point into still exist.
  accept_waiter.reset();
  drop_connections();
}

EndpointHandle::~EndpointHandle() {
  asio::post(core->strand, [c = core] { c->on_handles_gone(); });
}

ConnHandle::~ConnHandle() {
  asio::post(st->ep->strand, [s = st, keep = core] { s->on_handles_gone(); });
}

namespace {

// Rides in each pending socket read. asio destroys a handler without calling
// it only when its executor goes away; then the endpoint is abandoned.
class ReadGuard {
 public:
  explicit ReadGuard(std::shared_ptr<EndpointCore> c) : core_(std::move(c)) {}
  ReadGuard(ReadGuard&&) noexcept = default;  // leaves the source empty
  ReadGuard& operator=(ReadGuard&&) = delete;
  ~ReadGuard() {
    if (core_) core_->abandon();
  }
  std::shared_ptr<EndpointCore> take() { return std::move(core_); }

 private:
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace

void EndpointCore::abandon() {
  accepting = false;
  std::vector<ConnPtr> all(conns.begin(), conns.end());
  for (auto& c : all) c->abandon();
  for (auto& c : accept_queue) c->abandon();
  auto w = std::move(accept_waiter);
  accept_waiter.reset();
  auto iw = std::move(idle_waiters);
  idle_waiters.clear();
  drop_connections();
}

void EndpointCore::drop_connections() {
  touched.clear();
  accept_queue.clear();
  by_cid.clear();
  // It names connections that go now.
  half_open_by_source.clear();
  handshaking = 0;
  conns.clear();
}

void EndpointCore::start_reading() {
  for (auto& s : socks) arm_read(*s);
}

void EndpointCore::arm_read(UdpSocket& s) {
  if (sockets_closed) return;
  auto on_read = [guard = ReadGuard(shared_from_this()), &s](std::error_code ec) mutable {
    auto self = guard.take();
    if (ec || self->sockets_closed) return;
    self->on_readable(s);
  };
  s.sock.async_wait(asio::ip::udp::socket::wait_read, std::move(on_read));
}

void EndpointCore::on_readable(UdpSocket& s) {
  auto* buf = rxbuf.get();
  std::uint64_t datagrams = 0;
  for (int i = 0; i < kReadBudget; ++i) {
    SockAddr from;
    iovec iov{buf, kRxBuf};
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_name = from.sa();
    msg.msg_namelen = sizeof(from.ss);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    ssize_t n = ::recvmsg(s.sock.native_handle(), &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An ICMP report (or, woken with nothing to read, one of the kernel's
      // own): what it says of a path MTU goes to its connections, and the
      // queue is left empty, which also stops it waking us.
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || i == 0) take_socket_errors(s);
      break;
    }
    from.len = msg.msg_namelen;
    std::size_t total = static_cast<std::size_t>(n);
    std::size_t seg = total;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int g = 0;
        std::memcpy(&g, CMSG_DATA(cm), sizeof g);
        if (g > 0) seg = static_cast<std::size_t>(g);
      }
    }
    for (std::size_t off = 0; off < total; off += seg) {
      ++datagrams;
      on_datagram(s, from, buf + off, std::min(seg, total - off));
    }
  }
  bump(s.datagrams_received, datagrams);
  auto t = std::move(touched);
  touched.clear();
  for (auto& c : t) c->after_input();
  arm_read(s);
}

void EndpointCore::on_datagram(UdpSocket& s, const SockAddr& from, const std::uint8_t* data, std::size_t len) {
  if (len == 0) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (len < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;  // no amplification for short probes
    std::uint8_t out[256];
    std::uint32_t v1 = NGTCP2_PROTO_VER_V1;
    std::uint8_t r = 0;
    randombytes_buf(&r, 1);
    auto n = ngtcp2_pkt_write_version_negotiation(out, sizeof out, r, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, &v1, 1);
    if (n > 0) send_raw(s, from, out, static_cast<std::size_t>(n));
    return;
  }
  if (rv != 0) return;
  auto it = by_cid.find(Cid::of(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    ConnPtr c = it->second;
    if (c->sock != &s) return;
    c->on_datagram(from, data, len);
    if (!c->in_touched) {
      c->in_touched = true;
      touched.push_back(std::move(c));
    }
    return;
  }
  if (data[0] & 0x80) {
    new_incoming(s, from, data, len);
  } else if (!reset_by_peer(s, from, data, len)) {
    // A short header for a connection we do not have: the peer lost us.
    send_stateless_reset(s, from, vc, len);
  }
}

bool EndpointCore::reset_by_peer(UdpSocket& s, const SockAddr& from, const std::uint8_t* data, std::size_t len) {
  // A stateless reset carries no id of ours, only a token at its end: the
  // connections on that path check it (ngtcp2 does, for a packet it cannot
  // read).
  if (len < kMinReset) return false;
  const SocketAddress remote = from_sockaddr(from.sa());
  std::vector<ConnPtr> on_path;
  for (const auto& c : conns)
    if (c->sock == &s && c->remote == remote && (c->phase == Phase::Established || c->phase == Phase::Handshaking))
      on_path.push_back(c);
  bool taken = false;
  for (auto& c : on_path) {
    c->on_datagram(from, data, len);
    if (c->phase != Phase::Established && c->phase != Phase::Handshaking) taken = true;
    if (!c->in_touched) {
      c->in_touched = true;
      touched.push_back(std::move(c));
    }
    if (taken) break;
  }
  return taken;
}

void EndpointCore::send_stateless_reset(UdpSocket& s, const SockAddr& to, const ngtcp2_version_cid& vc,
                                        std::size_t len) {
  // Smaller than what triggered it, so two endpoints cannot loop.
  if (len <= kMinReset || vc.dcidlen == 0) return;
  const std::uint64_t second = now_ns() / NGTCP2_SECONDS;
  if (second != reset_window) {
    reset_window = second;
    resets_in_window = 0;
  }
  if (resets_in_window >= cfg->stateless_resets_per_second) return;
  ++resets_in_window;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret.data(), reset_secret.size(), &cid) != 0) return;
  const std::size_t n = std::min<std::size_t>(len - 1, 64);
  std::uint8_t rnd[64];
  randombytes_buf(rnd, sizeof rnd);
  std::uint8_t out[64];
  auto w = ngtcp2_pkt_write_stateless_reset(out, n, token, rnd, n - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (w <= 0) return;
  // Counted first: the peer may act on the datagram (and read the figures)
  // before this thread gets past the send.
  bump(resets_sent);
  send_raw(s, to, out, static_cast<std::size_t>(w));
}

void EndpointCore::refuse(UdpSocket& s, const SockAddr& from, const ngtcp2_pkt_hd& hd, std::uint64_t code) {
  std::uint8_t out[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  static constexpr char why[] = "not accepting connections";
  auto n = ngtcp2_crypto_write_connection_close(out, sizeof out, hd.version, &hd.scid, &hd.dcid, code,
                                                reinterpret_cast<const std::uint8_t*>(why), sizeof why - 1);
  bump(refused);  // first, as for a reset
  if (n > 0) send_raw(s, from, out, static_cast<std::size_t>(n));
}

void EndpointCore::send_retry(UdpSocket& s, const SockAddr& from, const ngtcp2_pkt_hd& hd, std::size_t len) {
  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  randombytes_buf(scid.data, scid.datalen);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tlen = ngtcp2_crypto_generate_retry_token(token, token_secret.data(), token_secret.size(), hd.version,
                                                 reinterpret_cast<const ngtcp2_sockaddr*>(from.sa()), from.len, &scid,
                                                 &hd.dcid, now_ns());
  if (tlen < 0) return;
  std::uint8_t out[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  // Never more than the datagram that asked for it: no amplification.
  auto n = ngtcp2_crypto_write_retry(out, std::min(sizeof out, len), hd.version, &hd.scid, &scid, &hd.dcid, token,
                                     static_cast<std::size_t>(tlen));
  if (n <= 0) return;
  bump(retries_sent);  // first, as for a reset
  send_raw(s, from, out, static_cast<std::size_t>(n));
}

void EndpointCore::hold_half_open(ConnState& c) {
  c.counted_handshaking = true;
  c.half_open_seq = ++half_open_seq;
  half_open_by_source[c.source_key].push_back(&c);
  ++handshaking;
  half_open_now.store(handshaking, std::memory_order_relaxed);
}

void EndpointCore::release_half_open(ConnState& c) {
  if (!c.counted_handshaking) return;
  c.counted_handshaking = false;
  auto it = half_open_by_source.find(c.source_key);
  if (it == half_open_by_source.end() || std::erase(it->second, &c) == 0) return;
  --handshaking;
  if (it->second.empty()) half_open_by_source.erase(it);
  half_open_now.store(handshaking, std::memory_order_relaxed);
}

void EndpointCore::make_half_open_room(const std::string& source) {
  auto own = half_open_by_source.find(source);
  if (own != half_open_by_source.end() && own->second.size() >= cfg->max_half_open_per_source)
    return shed(*own->second.front());
  if (handshaking < cfg->max_half_open || half_open_by_source.empty()) return;
  // The source holding the most places gives up its oldest; among equals,
  // the one whose oldest came first.
  auto most = half_open_by_source.begin();
  for (auto it = half_open_by_source.begin(); it != half_open_by_source.end(); ++it) {
    const auto n = it->second.size(), m = most->second.size();
    if (n > m || (n == m && it->second.front()->half_open_seq < most->second.front()->half_open_seq)) most = it;
  }
  shed(*most->second.front());
}

void EndpointCore::shed(ConnState& c) {
  auto keep = c.shared_from_this();
  // One CONNECTION_CLOSE tells a real dialer at once; then nothing of the
  // attempt is kept, not even for a closing period.
  if (c.conn) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error(&cc, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::uint8_t buf[NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE];
    auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf, sizeof buf, &cc, now_ns());
    if (n > 0) send_raw(*c.sock, c.remote_sa, buf, static_cast<std::size_t>(n));
  }
  bump(shed_count);
  CloseReason why{CloseReason::Kind::TimedOut, 0, {}, "handshake shed: its place went to a newer dialer"};
  why.text = close_text(why);
  c.die(std::move(why));
}

bool EndpointCore::take_handshake(const std::string& source, ngtcp2_tstamp now) {
  auto refill = [now](Bucket& b, double rate, double cap) {
    if (now > b.at) b.tokens = std::min(cap, b.tokens + rate * static_cast<double>(now - b.at) / 1e9);
    b.at = now;
  };
  const double all_rate = cfg->handshake_rate, rate = cfg->source_handshake_rate,
               burst = std::max<double>(cfg->source_handshake_burst, 1);
  refill(new_handshakes, all_rate, all_rate);
  auto it = source_buckets.find(source);
  if (it == source_buckets.end()) {
    if (source_buckets.size() >= kMaxSourceBuckets) {
      // Sources whose allowance is full again are as good as unknown.
      for (auto e = source_buckets.begin(); e != source_buckets.end();) {
        refill(e->second, rate, burst);
        e = e->second.tokens >= burst ? source_buckets.erase(e) : std::next(e);
      }
      // Still full: the one with most left goes.
      if (source_buckets.size() >= kMaxSourceBuckets)
        source_buckets.erase(std::max_element(source_buckets.begin(), source_buckets.end(), [](const auto& a, const auto& b) {
          return a.second.tokens < b.second.tokens;
        }));
    }
    it = source_buckets.emplace(source, Bucket{burst, now}).first;
  } else {
    refill(it->second, rate, burst);
  }
  Bucket& own = it->second;
  if (new_handshakes.tokens >= 1) {
    // Not under pressure: anyone may start, and what it starts counts
    // against its own share too.
    new_handshakes.tokens -= 1;
    own.tokens = std::max(0.0, own.tokens - 1);
    return true;
  }
  if (own.tokens >= 1) {
    own.tokens -= 1;
    return true;
  }
  return false;
}

void EndpointCore::new_incoming(UdpSocket& s, const SockAddr& from, const std::uint8_t* data, std::size_t len) {
  ngtcp2_pkt_hd hd;
  int rv = ngtcp2_accept(&hd, data, len);
  // Anything else, a 0-RTT packet ahead of its Initial included, is dropped.
  if (rv != 0) return;
  if (!accepting || accept_queue.size() >= cfg->accept_backlog) return refuse(s, from, hd, NGTCP2_CONNECTION_REFUSED);

  // A Retry token says the dialer receives at its address; without one,
  // past the threshold, it has to show that first. A spoofed first packet
  // then costs one stateless answer and holds nothing.
  ngtcp2_cid odcid;
  bool validated = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret.data(),
                                         token_secret.size(), hd.version,
                                         reinterpret_cast<const ngtcp2_sockaddr*>(from.sa()), from.len, &hd.dcid,
                                         kRetryTokenLife, now_ns()) != 0)
      return refuse(s, from, hd, NGTCP2_INVALID_TOKEN);
    validated = true;
  }
  if (!validated) {
    // Tokens of other kinds are never issued here.
    hd.token.base = nullptr;
    hd.token.len = 0;
    if (handshaking >= cfg->retry_threshold) return send_retry(s, from, hd, len);
  }
  const std::string source = source_key(from_sockaddr(from.sa()));
  if (!take_handshake(source, now_ns())) {
    bump(rate_refused);
    return refuse(s, from, hd, NGTCP2_CONNECTION_REFUSED);
  }
  make_half_open_room(source);

  auto c = std::make_shared<ConnState>(this, &s, true);
  if (!c->init_server(hd, from, validated ? &odcid : nullptr)) {
    for (const auto& cid : c->cids) by_cid.erase(cid);
    return;
  }
  conns.insert(c);
  c->source_key = source;
  hold_half_open(*c);
  c->on_datagram(from, data, len);
  if (c->phase == Phase::Dead) return;
  c->in_touched = true;
  touched.push_back(c);
  if (accept_waiter) {
    auto w = std::move(accept_waiter);
    accept_waiter.reset();
    w->complete(c);
  } else {
    accept_queue.push_back(std::move(c));
  }
}

void EndpointCore::send_raw(UdpSocket& s, const SockAddr& to, const std::uint8_t* data, std::size_t len) {
  if (send_datagrams(s, to, data, len, len).too_big) take_socket_errors(s);
}

std::size_t EndpointCore::take_socket_errors(UdpSocket& s) {
  std::vector<std::pair<ConnPtr, std::size_t>> told;
  std::size_t kernel_mtu = 0;
  drain_socket_errors(s, [&](const SocketReport& r) {
    // The kernel's own refusal is for the send that was just made.
    if (r.local) {
      kernel_mtu = r.mtu;
      return;
    }
    for (const auto& c : conns)
      if (c->sock == &s && c->quoted_by(r)) told.emplace_back(c, r.mtu);
  });
  for (auto& [c, mtu] : told) c->on_path_mtu(mtu, false);
  return kernel_mtu;
}

void EndpointCore::conn_dead(const ConnPtr& c) {
  conns.erase(c);
  std::erase(accept_queue, c);
  maybe_idle();
}

void EndpointCore::maybe_idle() {
  if (!conns.empty()) return;
  auto w = std::move(idle_waiters);
  idle_waiters.clear();
  for (auto& op : w) op->complete({});
  if ((handles_gone || closed) && !sockets_closed) {
    sockets_closed = true;
    for (auto& s : socks) {
      std::error_code ec;
      s->sock.close(ec);
    }
  }
}

void EndpointCore::close_all(std::uint64_t code, std::string_view reason) {
  closed = true;
  accepting = false;
  if (accept_waiter) {
    auto w = std::move(accept_waiter);
    accept_waiter.reset();
    w->complete(std::nullopt);
  }
  accept_queue.clear();
  std::vector<ConnPtr> all(conns.begin(), conns.end());
  for (auto& c : all) c->close_app(code, reason, CloseReason::Kind::EndpointClosed);
  maybe_idle();
}

void EndpointCore::on_handles_gone() {
  handles_gone = true;
  accepting = false;
  // No handle is left to dial with; letting the lookup go also ends what it
  // advertises. (Endpoint::connect reads `lookup` only while a handle lives.)
  auto gone = std::move(lookup);
  lookup = nullptr;
  if (accept_waiter) {
    auto w = std::move(accept_waiter);
    accept_waiter.reset();
    w->complete(std::nullopt);
  }
  auto q = std::move(accept_queue);
  accept_queue.clear();
  for (auto& c : q) c->close_app(0, "endpoint closed", CloseReason::Kind::EndpointClosed);
  maybe_idle();
}

UdpSocket* EndpointCore::socket_for(const SocketAddress& to) {
  for (auto& s : socks) {
    if (s->v6 != to.v6) continue;
    // A socket bound to a loopback address reaches loopback peers only.
    if (s->local_addr.is_loopback() && !to.is_loopback()) continue;
    return s.get();
  }
  return nullptr;
}

}  // namespace detail

using detail::ConnHandle;
using detail::ConnPtr;
using detail::EndpointCore;
using detail::EndpointHandle;
using detail::OpPtr;
using detail::run_op;

// ---- Endpoint -------------------------------------------------------------------------

namespace {
// GnuTLS takes protocol names of at most 31 bytes: a 32-byte one in an
// acceptor's list fails every handshake it sees, whatever the dialer offers.
constexpr std::size_t kMostAlpnBytes = 31;
bool alpn_fits(const std::string& a) { return !a.empty() && a.size() <= kMostAlpnBytes; }
IoError alpn_size_error() {
  return IoError(ErrorKind::InvalidInput,
                 fmt::format("an application protocol name must be 1 to {} bytes", kMostAlpnBytes));
}
}  // namespace

IoResult<Endpoint> Endpoint::bind(Executor ex, EndpointOptions opts) {
  if (opts.alpns.empty() || opts.alpns.size() > 8)
    return std::unexpected(IoError(ErrorKind::InvalidInput, "between one and eight application protocols are needed"));
  for (const auto& a : opts.alpns)
    if (!alpn_fits(a)) return std::unexpected(alpn_size_error());

  detail::tune_allocator();
  auto core = std::make_shared<EndpointCore>(std::move(ex));
  core->id = opts.secret_key.public_key();
  core->alpns = opts.alpns;
  core->cfg = opts.transport ? opts.transport : std::make_shared<const TransportConfig>();
  core->lookup = std::move(opts.lookup);
  randombytes_buf(core->reset_secret.data(), core->reset_secret.size());
  randombytes_buf(core->token_secret.data(), core->token_secret.size());
  auto tls = detail::make_tls_context(opts.secret_key, opts.alpns);
  if (!tls) return std::unexpected(tls.error());
  core->tls = std::move(*tls);

  SocketAddress v4, v6;
  v6.v6 = true;
  switch (opts.bind.kind) {
    case BindKind::Default: break;
    case BindKind::Loopback:
      v4 = SocketAddress::v4_addr({127, 0, 0, 1}, 0);
      v6.ip[15] = 1;
      break;
    case BindKind::Port:
      v4.port = opts.bind.port;
      v6.port = opts.bind.port;
      break;
    case BindKind::Address:
      v4 = opts.bind.address;  // of either family
      break;
  }
  auto s4 = detail::open_socket(core->strand, v4);
  if (!s4) return std::unexpected(s4.error());
  core->socks.push_back(std::move(*s4));
  // One given address binds that one socket alone.
  if (opts.bind.kind != BindKind::Address) {
    int v6_errno = 0;
    auto s6 = detail::open_socket(core->strand, v6, &v6_errno);
    if (s6) {
      core->socks.push_back(std::move(*s6));
    } else if (v6_errno != EAFNOSUPPORT && v6_errno != EADDRNOTAVAIL) {
      // A machine without IPv6 still gets an endpoint on IPv4; other failures count.
      return std::unexpected(s6.error());
    }
  }
  for (auto& s : core->socks) core->bound.push_back(s->local_addr);
  core->rxbuf.reset(new std::uint8_t[detail::kRxBuf]);
  asio::post(core->strand, [core] { core->start_reading(); });
  return Endpoint(std::make_shared<EndpointHandle>(core));
}

Task<IoResult<Endpoint>> Endpoint::bind_here(EndpointOptions opts) {
  co_return bind(co_await asio::this_coro::executor, std::move(opts));
}

EndpointId Endpoint::id() const { return h_->core->id; }

std::vector<SocketAddress> Endpoint::bound_sockets() const { return h_->core->bound; }

EndpointAddr Endpoint::local_addr() const {
  EndpointAddr a;
  a.id = h_->core->id;
  const auto& bound = h_->core->bound;
  const bool any_unspecified = std::any_of(bound.begin(), bound.end(), [](const auto& b) { return b.is_unspecified(); });
  a.direct = record_addresses(bound, any_unspecified ? detail::interface_ips() : std::vector<SocketAddress>{});
  return a;
}

EndpointStats Endpoint::stats() const {
  const auto& c = *h_->core;
  EndpointStats st;
  for (const auto& s : c.socks) {
    st.datagrams_sent += s->datagrams_sent.load(std::memory_order_relaxed);
    st.datagrams_received += s->datagrams_received.load(std::memory_order_relaxed);
  }
  st.retries_sent = c.retries_sent.load(std::memory_order_relaxed);
  st.stateless_resets_sent = c.resets_sent.load(std::memory_order_relaxed);
  st.refused = c.refused.load(std::memory_order_relaxed);
  st.half_open = static_cast<std::size_t>(c.half_open_now.load(std::memory_order_relaxed));
  st.shed = c.shed_count.load(std::memory_order_relaxed);
  st.rate_refused = c.rate_refused.load(std::memory_order_relaxed);
  st.unread_bytes = c.unread_now.load(std::memory_order_relaxed);
  st.send_held = c.send_held_now.load(std::memory_order_relaxed);
  st.unread_lent = c.lent_now.load(std::memory_order_relaxed);
  return st;
}

const std::vector<std::string>& Endpoint::alpns() const { return h_->core->alpns; }

const TransportConfig& Endpoint::transport() const { return *h_->core->cfg; }

bool Endpoint::has_address_lookup() const { return static_cast<bool>(h_->core->lookup); }

namespace detail {
namespace {

// One dial racing the addresses of a record: the next attempt starts a
// stagger after the one before or as soon as it fails; the first handshake
// that completes wins and the others are closed. Strand only. Held by its
// attempts' waiters and its timer; the caller's op names it weakly.
struct Dial : std::enable_shared_from_this<Dial> {
  using R = IoResult<std::shared_ptr<ConnHandle>>;
  Dial(EndpointCore* e, OpPtr<R> o) : ep(e), op(std::move(o)), stagger(e->strand) {}

  EndpointCore* const ep;  // alive while a handler holds keep-alive of it
  OpPtr<R> op;
  std::vector<std::pair<SocketAddress, UdpSocket*>> targets;
  EndpointId peer;
  std::string alpn;
  std::size_t next = 0;
  std::size_t running = 0;
  std::vector<std::weak_ptr<ConnState>> attempts;
  std::optional<IoError> first_error;
  asio::steady_timer stagger;
  bool over = false;

  void start_next() {
    if (over) return;
    while (next < targets.size()) {
      const std::size_t i = next++;
      auto [to, sock] = targets[i];
      auto c = std::make_shared<ConnState>(ep, sock, false);
      if (auto st = c->init_client(to, peer, alpn); !st) {
        for (const auto& cid : c->cids) ep->by_cid.erase(cid);
        note(i, st.error());
        continue;
      }
      ep->conns.insert(c);
      ++running;
      attempts.push_back(c);
      // Waiters may complete inside ngtcp2 callbacks: the outcome is looked
      // at from the strand.
      auto w = std::make_shared<Op<IoStatus>>([self = shared_from_this(), i, wc = c->weak_from_this()](
                                                   std::error_code, IoStatus st) {
        asio::post(self->ep->strand, [self, i, wc, st = std::move(st), keep = self->ep->shared_from_this()] {
          self->settled(i, wc, st);
        });
      });
      c->established_waiters.push_back(w);
      c->flush();
      if (next < targets.size()) arm();
      return;
    }
    if (running == 0) give_up();
  }

  void arm() {
    stagger.expires_after(ep->cfg->dial_stagger);
    stagger.async_wait([self = shared_from_this(), keep = ep->shared_from_this()](std::error_code ec) {
      if (!ec) self->start_next();
    });
  }

  void settled(std::size_t i, const std::weak_ptr<ConnState>& wc, const IoStatus& st) {
    --running;
    if (over) return;
    auto c = wc.lock();
    if (st && c) {
      // The handshake completed: this address reached the peer, and the
      // dial is over. A peer that closed at once has given its answer (a
      // refusal, say): another of its addresses would be a second
      // connection to it, which it would take for a new caller.
      over = true;
      stagger.cancel();
      close_others(c.get());
      if (c->ended)
        return op->complete(std::unexpected(IoError(ErrorKind::Other, c->reason ? c->reason->text : "connection ended")));
      return op->complete(std::make_shared<ConnHandle>(std::move(c)));
    }
    note(i, st ? IoError(ErrorKind::Other, "connection ended") : st.error());
    if (next < targets.size()) {
      // No reason to wait out the stagger.
      stagger.cancel();
      return start_next();
    }
    if (running == 0) give_up();
  }

  void note(std::size_t i, IoError e) {
    if (i == 0 || !first_error) first_error = std::move(e);
  }

  void give_up() {
    over = true;
    op->complete(std::unexpected(first_error ? std::move(*first_error) : IoError(ErrorKind::Other, "dial failed")));
  }

  void close_others(const ConnState* keep) {
    for (auto& w : attempts)
      if (auto c = w.lock(); c && c.get() != keep) c->close_app(0, "", CloseReason::Kind::LocallyClosed);
  }

  void abandon() {
    over = true;
    stagger.cancel();
    close_others(nullptr);
  }
};

}  // namespace
}  // namespace detail

// Not coroutines: the name and the handle are copied now, while the
// caller's are sure to be there, and the task owns its copies.
Task<IoResult<Connection>> Endpoint::connect(EndpointAddr addr, std::string_view alpn) const {
  return dial(h_, std::move(addr), std::string(alpn), false);
}

Task<IoResult<Connection>> testing_connect_offering_no_protocol(const Endpoint& ep, EndpointAddr addr) {
  return Endpoint::dial(ep.h_, std::move(addr), {}, true);
}

Task<IoResult<Connection>> Endpoint::dial(std::shared_ptr<detail::EndpointHandle> h, EndpointAddr addr,
                                          std::string alpn, bool no_protocol) {
  if (!no_protocol && !alpn_fits(alpn)) co_return std::unexpected(alpn_size_error());
  auto core = h->core;
  std::vector<SocketAddress> targets = addr.direct;
  if (targets.empty() && core->lookup) targets = co_await core->lookup(addr.id);
  if (targets.empty())
    co_return std::unexpected(IoError(ErrorKind::NotFound, fmt::format("no address known for endpoint {}", addr.id.to_hex())));
  targets = dial_order(targets);
  using R = detail::Dial::R;
  auto start = [core, targets, peer = addr.id, alpn](OpPtr<R> op) {
    if (core->closed || core->sockets_closed)
      return op->complete(std::unexpected(IoError(ErrorKind::Other, "endpoint closed")));
    auto dial = std::make_shared<detail::Dial>(core.get(), op);
    dial->peer = peer;
    dial->alpn = alpn;
    for (const auto& t : targets)
      if (auto* sock = core->socket_for(t)) dial->targets.emplace_back(t, sock);
    if (dial->targets.empty())
      return op->complete(std::unexpected(
          IoError(ErrorKind::Other, fmt::format("no local socket reaches {}", targets.front().to_string()))));
    // An abandoned dial leaves nothing behind.
    op->on_cancel([w = std::weak_ptr<detail::Dial>(dial)] {
      if (auto d = w.lock()) d->abandon();
    });
    dial->start_next();
  };
  auto r = co_await run_op<R>(core->strand, std::move(start));
  if (!r) co_return std::unexpected(r.error());
  co_return Connection(std::move(*r));
}

Task<std::optional<Incoming>> Endpoint::accept() const {
  auto core = h_->core;
  using R = std::optional<std::shared_ptr<ConnHandle>>;
  auto start = [core](OpPtr<R> op) {
    while (!core->accept_queue.empty()) {
      auto c = std::move(core->accept_queue.front());
      core->accept_queue.pop_front();
      // An attempt that already failed leaves no trace.
      if (c->ended) continue;
      return op->complete(std::make_shared<ConnHandle>(std::move(c)));
    }
    if (!core->accepting || core->accept_waiter) return op->complete(std::nullopt);
    core->accept_waiter = std::make_shared<detail::Op<std::optional<ConnPtr>>>(
        [op](std::error_code, std::optional<ConnPtr> c) {
          if (!c) return op->complete(std::nullopt);
          op->complete(std::make_shared<ConnHandle>(std::move(*c)));
        });
    op->on_cancel([core, raw = core->accept_waiter.get()] {
      if (core->accept_waiter.get() == raw) core->accept_waiter.reset();
    });
  };
  auto r = co_await run_op<R>(core->strand, std::move(start));
  if (!r) co_return std::nullopt;
  co_return Incoming(std::move(*r));
}

void Endpoint::close(std::uint64_t code, std::string_view reason) const {
  auto core = h_->core;
  asio::post(core->strand, [core, code, why = std::string(reason)] { core->close_all(code, why); });
}

Task<void> Endpoint::wait_idle() const {
  auto core = h_->core;
  auto start = [core](OpPtr<std::monostate> op) {
    if (core->conns.empty()) return op->complete({});
    core->idle_waiters.push_back(op);
    op->on_cancel([core, raw = op.get()] {
      std::erase_if(core->idle_waiters, [raw](const auto& o) { return o.get() == raw; });
    });
  };
  co_await run_op<std::monostate>(core->strand, std::move(start));
}

// ---- Incoming, Connecting -------------------------------------------------------------

SocketAddress Incoming::remote_address() const { return h_->st->remote; }

IoResult<Connecting> Incoming::accept() {
  if (!h_) return std::unexpected(IoError(ErrorKind::InvalidInput, "incoming handle is empty"));
  if (h_->st->ended) {
    std::lock_guard lk(h_->st->reason_mu);
    return std::unexpected(
        IoError(ErrorKind::Other, h_->st->reason ? h_->st->reason->text : std::string("connection attempt ended")));
  }
  return Connecting(h_);
}

void Incoming::refuse() {
  if (!h_) return;
  auto c = h_->st;
  asio::post(c->ep->strand,
             [c, keep = h_->core] { c->close_app(0, "refused", CloseReason::Kind::LocallyClosed); });
}

Task<IoResult<Connection>> Connecting::established() {
  if (!h_) co_return std::unexpected(IoError(ErrorKind::InvalidInput, "connecting handle is empty"));
  auto c = h_->st;
  auto start = [c](OpPtr<IoStatus> op) {
    if (c->phase == detail::Phase::Established) return op->complete({});
    if (c->ended) {
      std::lock_guard lk(c->reason_mu);
      return op->complete(std::unexpected(IoError(ErrorKind::Other, c->reason ? c->reason->text : "connection ended")));
    }
    c->established_waiters.push_back(op);
    op->on_cancel([w = c->weak_from_this(), raw = op.get()] {
      if (auto cc = w.lock()) std::erase_if(cc->established_waiters, [raw](const auto& o) { return o.get() == raw; });
    });
  };
  auto r = co_await run_op<IoStatus>(c->ep->strand, std::move(start));
  if (!r) co_return std::unexpected(r.error());
  co_return Connection(h_);
}

// ---- Connection ---------------------------------------------------------------------------

EndpointId Connection::remote_id() const { return h_->st->remote_id; }

const std::string& Connection::alpn() const { return h_->st->alpn; }

std::vector<PathInfo> Connection::paths() const { return {PathInfo{h_->st->remote, h_->st->ended.load()}}; }

EndpointAddr Connection::remote_addr() const {
  EndpointAddr a;
  a.id = h_->st->remote_id;
  for (const auto& p : paths())
    if (!p.closed) a.direct.push_back(p.remote);
  return a;
}

void Connection::close(std::uint64_t code, std::string_view reason) const {
  if (!h_) return;
  auto c = h_->st;
  asio::post(c->ep->strand, [c, keep = h_->core, code, why = std::string(reason)] {
    c->close_app(code, why, CloseReason::Kind::LocallyClosed);
  });
}

Task<CloseReason> Connection::closed() const {
  auto c = h_->st;
  auto start = [c](OpPtr<CloseReason> op) {
    {
      std::lock_guard lk(c->reason_mu);
      if (c->reason) return op->complete(*c->reason);
    }
    c->closed_waiters.push_back(op);
    op->on_cancel([w = c->weak_from_this(), raw = op.get()] {
      if (auto cc = w.lock()) std::erase_if(cc->closed_waiters, [raw](const auto& o) { return o.get() == raw; });
    });
  };
  co_return co_await run_op<CloseReason>(c->ep->strand, std::move(start));
}

std::optional<CloseReason> Connection::close_reason() const {
  std::lock_guard lk(h_->st->reason_mu);
  return h_->st->reason;
}

void Connection::admit() const {
  if (!h_) return;
  auto c = h_->st;
  asio::post(c->ep->strand, [c, keep = h_->core] { c->admit(); });
}

Task<ConnectionStats> Connection::stats() const {
  auto c = h_->st;
  auto start = [c](OpPtr<ConnectionStats> op) {
    ConnectionStats s;
    if (c->conn) {
      ngtcp2_conn_stat cs;
      ngtcp2_conn_get_conn_stat(c->conn, &cs);
      s.smoothed_rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
      s.cwnd = cs.cwnd;
      s.max_udp_payload = cs.max_tx_udp_payload_size;
      s.datagram_size = std::min(c->tx_size(), c->path_size());
      s.packets_lost = cs.lost_pkts;
      s.spurious_losses = cs.spurious_lost_pkts;
      s.reorder_window = std::chrono::nanoseconds(cs.reorder_window);
      if (const auto* p = ngtcp2_conn_get_remote_transport_params(c->conn))
        s.peer_idle_timeout = std::chrono::nanoseconds(p->max_idle_timeout);
      s.peer_streams_left = ngtcp2_conn_get_streams_bidi_left(c->conn);
      s.peer_data_left = ngtcp2_conn_get_max_data_left(c->conn);
    }
    op->complete(s);
  };
  co_return co_await run_op<ConnectionStats>(c->ep->strand, std::move(start));
}

}  // namespace zyl::platform::quic
