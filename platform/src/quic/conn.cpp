// One QUIC connection on ngtcp2: callbacks, packet input, the send loop,
// timers and the ways a connection ends. Strand only.
#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "core.hpp"
#include "zyl/proto/fatal.hpp"

namespace zyl::platform::quic::detail {

namespace {

// Room for one GSO batch: at most 64 segments and 64 KiB per sendmsg.
constexpr std::size_t kTxBuf = 65507;
constexpr std::size_t kMaxSegments = 64;
// What an accepting handshake writes at once: its flight, within the three
// times what the dialer sent that it may answer with.
constexpr std::size_t kHandshakeTxBuf = 4096;
// The send quantum (64 KiB) is one datagram once datagrams are as large as
// the loopback interface carries. A flush of one datagram then waits for a
// pacing timer before the next, which caps a stream at one datagram per
// wake-up and keeps the congestion window from ever growing (the sender
// never fills it). On such a path a flush sends this many.
constexpr std::size_t kLargeDatagramBurst = 8;

ConnState* self_of(void* ud) { return static_cast<ConnState*>(ud); }

std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 256)) {
    auto ch = static_cast<unsigned char>(c);
    if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\') {
      out.push_back(static_cast<char>(ch));
    } else {
      out += fmt::format("\\x{:02x}", ch);
    }
  }
  return out;
}

std::string transport_error_name(std::uint64_t code) {
  static constexpr const char* names[] = {
      "no_error",           "internal_error",       "connection_refused",     "flow_control_error",
      "stream_limit_error", "stream_state_error",   "final_size_error",       "frame_encoding_error",
      "transport_parameter_error", "connection_id_limit_error", "protocol_violation", "invalid_token",
      "application_error",  "crypto_buffer_exceeded", "key_update_error",     "aead_limit_reached",
      "no_viable_path"};
  if (code < std::size(names)) return names[code];
  return "transport error";
}

// ---- ngtcp2 callbacks --------------------------------------------------------

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  auto* c = self_of(ud);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret.data(), c->ep->reset_secret.size(),
                                                   cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->register_cid(Cid::of(*cid));
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = self_of(ud);
  Cid k = Cid::of(*cid);
  auto it = c->ep->by_cid.find(k);
  if (it != c->ep->by_cid.end() && it->second.get() == c) c->ep->by_cid.erase(it);
  std::erase(c->cids, k);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  auto* c = self_of(ud);
  if (!c->peer_key) return NGTCP2_ERR_CALLBACK_FAILURE;
  c->on_handshake_completed();
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  auto* c = self_of(ud);
  // On the dialer only this means the acceptor has taken our key.
  if (!c->server) c->handshake_done();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t sid, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void* sud) {
  auto* c = self_of(ud);
  auto* s = static_cast<StreamState*>(sud);
  if (!s || s->recv_handle_gone || s->stop_sent || s->reset_code) {
    // Nobody will read it: hand the credit straight back.
    ngtcp2_conn_extend_max_offset(conn, len);
    ngtcp2_conn_extend_max_stream_offset(conn, sid, len);
    return 0;
  }
  if (len) {
    s->rbuf.append(data, len);
    c->hold(len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  c->mark_readable(*s);
  return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t sid, void* ud) {
  auto* c = self_of(ud);
  if (!ngtcp2_is_bidi_stream(sid)) return 0;
  auto st = c->new_stream(sid);
  while (!c->accept_waiters.empty()) {
    auto op = std::move(c->accept_waiters.front());
    c->accept_waiters.pop_front();
    if (op->done()) continue;
    c->hand_out(*st);
    op->complete(st);
    return 0;
  }
  c->incoming_streams.push_back(std::move(st));
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* ud,
                    void* sud) {
  auto* c = self_of(ud);
  auto* s = static_cast<StreamState*>(sud);
  if (!ngtcp2_conn_is_local_stream(conn, sid) && c->ep->cfg->renew_remote_streams) {
    // One still waiting for accept_bi keeps its credit until it is taken:
    // otherwise a peer could queue ended streams without limit.
    if (s && !s->accepted) {
      s->credit_owed = true;
    } else {
      c->renew_stream();
    }
  }
  if (!s) return 0;
  if (s->stopped && !s->stop_code && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) s->stop_code = code;
  s->open_in_ngtcp2 = false;
  c->drop_local(*s);
  c->remove_from_sendq(*s);
  if (s->writer) {
    auto op = s->writer->op;
    s->writer.reset();
    auto st = c->send_state_error(*s);
    op->complete(st ? std::unexpected(IoError(ErrorKind::BrokenPipe, "stream closed")) : st);
  }
  c->settle_delivery(*s);
  // ngtcp2 holds no pointer into the send buffer any more.
  const std::size_t held_before = s->sbuf.buffered();
  s->sbuf.clear();
  c->held_changed(*s, held_before);
  c->mark_readable(*s);
  auto it = c->streams.find(sid);
  if (it != c->streams.end()) c->streams.erase(it);
  c->check_linger();
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t code, void* ud, void* sud) {
  auto* c = self_of(ud);
  auto* s = static_cast<StreamState*>(sud);
  if (!s) return 0;
  s->reset_code = code;
  c->discard_recv(*s);
  c->mark_readable(*s);
  if (auto notice = std::exchange(s->reset_notice, nullptr)) notice();
  return 0;
}

int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len, void* ud,
                                void* sud) {
  auto* c = self_of(ud);
  auto* s = static_cast<StreamState*>(sud);
  if (!s) return 0;
  const std::size_t held_before = s->sbuf.buffered();
  s->sbuf.ack_to(offset + len);
  c->on_stream_acked(len);
  c->held_changed(*s, held_before);
  ConnState::heard(*s);
  c->settle_delivery(*s);
  c->pump_writer(*s);
  c->check_linger();
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, void* ud, void* sud) {
  auto* c = self_of(ud);
  auto* s = static_cast<StreamState*>(sud);
  if (!s) return 0;
  ConnState::heard(*s);
  s->flow_blocked = false;
  c->make_sendable(*s);
  c->pump_writer(*s);
  return 0;
}

int extend_max_local_streams_bidi_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  self_of(ud)->retry_opens = true;
  return 0;
}

int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  self_of(ud)->got_stateless_reset = true;
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.acked_stream_data_offset = acked_stream_data_offset_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi_cb;
  cb.recv_stateless_reset = recv_stateless_reset_cb;
  return cb;
}

// Once the endpoint's pool for unread bytes is spent, a stream whose reader
// stops holds its whole window of the connection's credit: at most half of
// the connection's first window, so that the other streams have the rest.
std::uint64_t stream_share(const TransportConfig& cfg) { return cfg.conn_window / 2; }

ngtcp2_cc_algo cc_algo(CongestionControl cc) {
  switch (cc) {
    case CongestionControl::Reno:
      return NGTCP2_CC_ALGO_RENO;
    case CongestionControl::Cubic:
      return NGTCP2_CC_ALGO_CUBIC;
    case CongestionControl::Bbr:
      return NGTCP2_CC_ALGO_BBR;
    case CongestionControl::Bbr2:
      return NGTCP2_CC_ALGO_BBR2;
  }
  return NGTCP2_CC_ALGO_CUBIC;
}

// What a peer is granted at the handshake: all of it, or only what it needs
// to prove itself (TransportConfig::admit_explicitly).
std::uint64_t first_streams(const TransportConfig& cfg) {
  return cfg.admit_explicitly ? std::min(cfg.waiting_streams, cfg.max_remote_bidi_streams) : cfg.max_remote_bidi_streams;
}
std::uint64_t first_window(const TransportConfig& cfg) {
  return cfg.admit_explicitly ? std::min(cfg.waiting_window, cfg.conn_window) : cfg.conn_window;
}
// With explicit admission the window ngtcp2 tunes starts at the waiting
// grant, and credit is sent whenever half of it has been read: every 128 KiB,
// which costs a fast transfer a sixth of its speed. So it may grow up to a
// quarter of the connection's window, and admission grants the rest by hand:
// in all no more than conn_window.
std::uint64_t tuned_window(const TransportConfig& cfg) {
  return cfg.admit_explicitly ? std::max(first_window(cfg), cfg.conn_window / 4) : cfg.max_conn_window;
}

void fill_settings(ngtcp2_settings& s, const TransportConfig& cfg, bool loopback) {
  ngtcp2_settings_default(&s);
  if (loopback && cfg.large_loopback_datagrams && loopback_payload() > NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE) {
    // The loopback path carries 64 KiB datagrams: fewer, bigger packets cost
    // less per byte than probing up to an Ethernet-sized 1452.
    s.max_tx_udp_payload_size = loopback_payload();
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
  }
  s.initial_ts = now_ns();
  s.cc_algo = cc_algo(loopback ? cfg.loopback_congestion : cfg.congestion);
  s.max_window = tuned_window(cfg);
  // 0 leaves auto-tuning off.
  s.max_stream_window = std::min(cfg.max_stream_window, stream_share(cfg));
  auto hs = to_ns(cfg.handshake_timeout);
  s.handshake_timeout = hs == 0 ? UINT64_MAX : hs;
}

void fill_params(ngtcp2_transport_params& p, const TransportConfig& cfg) {
  ngtcp2_transport_params_default(&p);
  const std::uint64_t stream_window = std::min(cfg.stream_window, stream_share(cfg));
  p.initial_max_stream_data_bidi_local = stream_window;
  p.initial_max_stream_data_bidi_remote = stream_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = first_window(cfg);
  p.initial_max_streams_bidi = first_streams(cfg);
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = to_ns(cfg.idle_timeout);
  p.active_connection_id_limit = 4;
}

ngtcp2_path make_path(const SockAddr& local, const SockAddr& remote) {
  ngtcp2_path p{};
  p.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.sa()));
  p.local.addrlen = local.len;
  p.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.sa()));
  p.remote.addrlen = remote.len;
  return p;
}

IoError quic_error(std::string_view what, int rv) {
  return IoError(ErrorKind::Other, fmt::format("{}: {}", what, ngtcp2_strerror(rv)));
}

}  // namespace

std::string close_text(const CloseReason& r) {
  auto with_reason = [&](std::string base) {
    if (!r.reason.empty()) base += fmt::format(", reason \"{}\"", printable(r.reason));
    return base;
  };
  switch (r.kind) {
    case CloseReason::Kind::ApplicationClosed: return with_reason(fmt::format("closed by peer: code {}", r.code));
    case CloseReason::Kind::LocallyClosed: return with_reason(fmt::format("closed locally: code {}", r.code));
    case CloseReason::Kind::ConnectionClosed:
      if (r.code >= NGTCP2_CRYPTO_ERROR && r.code <= NGTCP2_CRYPTO_ERROR + 0xff)
        return with_reason(
            fmt::format("closed by peer: tls alert {}", alert_name(static_cast<std::uint8_t>(r.code - NGTCP2_CRYPTO_ERROR))));
      return with_reason(fmt::format("closed by peer: {} (0x{:x})", transport_error_name(r.code), r.code));
    case CloseReason::Kind::TimedOut: return r.text.empty() ? "timed out" : r.text;
    case CloseReason::Kind::Reset: return "reset by peer";
    case CloseReason::Kind::TransportError: return r.text;
    case CloseReason::Kind::EndpointClosed: return with_reason(fmt::format("endpoint closed: code {}", r.code));
  }
  return r.text;
}

namespace {

CloseReason make_reason(CloseReason::Kind kind, std::uint64_t code = 0, std::string reason = {}, std::string text = {}) {
  CloseReason r{kind, code, std::move(reason), std::move(text)};
  r.text = close_text(r);
  return r;
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------

// Three probe timeouts, as the transport asks: a peer that missed our close
// is still answered while it retransmits.
ngtcp2_tstamp ConnState::closing_period() const { return 3 * ngtcp2_conn_get_pto(conn); }

ConnState::ConnState(EndpointCore* e, UdpSocket* s, bool is_server)
    : ep(e), sock(s), server(is_server), timer(ep->strand) {
  admitted = !ep->cfg->admit_explicitly;
  conn_ref.user_data = this;
  conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<ConnState*>(r->user_data)->conn; };
}

ConnState::~ConnState() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

void ConnState::register_cid(const Cid& c) {
  cids.push_back(c);
  ep->by_cid[c] = shared_from_this();
}

IoStatus ConnState::init_client(const SocketAddress& to, const EndpointId& id, const std::string& want_alpn) {
  remote = to;
  remote_sa = to_sockaddr(to);
  pinned = id;
  client_alpn = want_alpn;
  auto s = make_tls_session(*ep->tls, false, client_alpn, &conn_ref);
  if (!s) return std::unexpected(s.error());
  tls = *s;

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  randombytes_buf(dcid.data, dcid.datalen);
  scid.datalen = kScidLen;
  randombytes_buf(scid.data, scid.datalen);
  ngtcp2_settings settings;
  fill_settings(settings, *ep->cfg, to.is_loopback());
  ngtcp2_transport_params params;
  fill_params(params, *ep->cfg);
  auto path = make_path(sock->local, remote_sa);
  auto cb = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return std::unexpected(quic_error("new connection", rv));
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  if (auto ka = to_ns(ep->cfg->keep_alive)) ngtcp2_conn_set_keep_alive_timeout(conn, ka);
  register_cid(Cid::of(scid));
  return {};
}

IoStatus ConnState::init_server(const ngtcp2_pkt_hd& hd, const SockAddr& from, const ngtcp2_cid* odcid) {
  remote_sa = from;
  remote = from_sockaddr(from.sa());
  auto s = make_tls_session(*ep->tls, true, {}, &conn_ref);
  if (!s) return std::unexpected(s.error());
  tls = *s;

  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  randombytes_buf(scid.data, scid.datalen);
  ngtcp2_settings settings;
  fill_settings(settings, *ep->cfg, remote.is_loopback());
  ngtcp2_transport_params params;
  fill_params(params, *ep->cfg);
  if (odcid) {
    // Address validated by a Retry: the dialer proves it saw our token.
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = ngtcp2_vec{const_cast<std::uint8_t*>(hd.token.base), hd.token.len};
  } else {
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep->reset_secret.data(),
                                                   ep->reset_secret.size(), &scid) != 0)
    return std::unexpected(IoError(ErrorKind::Other, "stateless reset token"));
  auto path = make_path(sock->local, remote_sa);
  auto cb = make_callbacks(true);
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return std::unexpected(quic_error("new connection", rv));
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  if (auto ka = to_ns(ep->cfg->keep_alive)) ngtcp2_conn_set_keep_alive_timeout(conn, ka);
  register_cid(Cid::of(scid));
  // The dialer keeps using its own choice of id until it hears ours.
  register_cid(Cid::of(hd.dcid));
  half_open_deadline = now_ns() + to_ns(ep->cfg->half_open_timeout);
  return {};
}

void ConnState::admit() {
  if (admitted || ended || !conn) return;
  admitted = true;
  const auto& cfg = *ep->cfg;
  if (auto more = cfg.max_remote_bidi_streams - first_streams(cfg) + streams_owed)
    ngtcp2_conn_extend_max_streams_bidi(conn, more);
  streams_owed = 0;
  if (cfg.conn_window > tuned_window(cfg)) ngtcp2_conn_extend_max_offset(conn, cfg.conn_window - tuned_window(cfg));
  lend();
  schedule_flush();
}

void ConnState::on_handshake_completed() {
  gnutls_datum_t d{};
  if (gnutls_alpn_get_selected_protocol(tls, &d) == 0 && d.data)
    alpn.assign(reinterpret_cast<const char*>(d.data), d.size);
  remote_id = *peer_key;
  // The acceptor has checked the dialer's key by now; the dialer waits for
  // HANDSHAKE_DONE, which says the acceptor took ours.
  if (server) handshake_done();
}

void ConnState::handshake_done() {
  if (phase != Phase::Handshaking) return;
  phase = Phase::Established;
  ep->release_half_open(*this);
  auto waiters = std::move(established_waiters);
  established_waiters.clear();
  for (auto& w : waiters) w->complete({});
}

void ConnState::set_reason(CloseReason why) {
  std::lock_guard lk(reason_mu);
  if (!reason) reason = std::move(why);
}

IoError ConnState::lost_error() const {
  std::lock_guard lk(reason_mu);
  return IoError(ErrorKind::ConnectionReset,
                 fmt::format("connection lost: {}", reason ? reason->text : std::string("closed")));
}

void ConnState::fail_everything(const CloseReason& why) {
  ended = true;
  give_back_lent();
  ep->release_half_open(*this);
  auto est = std::move(established_waiters);
  established_waiters.clear();
  for (auto& w : est) w->complete(std::unexpected(IoError(ErrorKind::Other, why.text)));
  auto cw = std::move(closed_waiters);
  closed_waiters.clear();
  for (auto& w : cw) w->complete(why);
  auto aw = std::move(accept_waiters);
  accept_waiters.clear();
  for (auto& w : aw) w->complete(std::unexpected(lost_error()));
  auto ow = std::move(open_waiters);
  open_waiters.clear();
  for (auto& w : ow) w->complete(std::unexpected(lost_error()));
  // Streams not yet accepted stay queued: what they received can still be read.
  sendq.clear();
  for (auto& [id, s] : streams) {
    s->in_sendq = false;
    if (s->writer) {
      auto op = s->writer->op;
      s->writer.reset();
      op->complete(std::unexpected(lost_error()));
    }
    settle_delivery(*s);
    if (s->reader) mark_readable(*s);
  }
  // Readers get what was buffered, then the end or the loss.
  auto rd = std::move(readable);
  readable.clear();
  for (auto& s : rd) {
    s->in_readable = false;
    deliver(*s);
  }
}

void ConnState::close_transport(const ngtcp2_connection_close_error& ccerr, CloseReason why) {
  if (phase == Phase::Closing || phase == Phase::Draining || phase == Phase::Dead) return;
  auto self = shared_from_this();
  if (conn) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::uint8_t buf[NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE];
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ns());
    if (n > 0) {
      close_pkt.assign(buf, buf + n);
      ep->send_raw(*sock, remote_sa, close_pkt.data(), close_pkt.size());
    }
  }
  set_reason(why);
  fail_everything(why);
  // With no word from the peer yet there is nobody to repeat the close to.
  if (close_pkt.empty() || !conn || !received_any) {
    finish_dead();
    return;
  }
  phase = Phase::Closing;
  drain_deadline = now_ns() + closing_period();
  update_timer();
}

void ConnState::close_app(std::uint64_t code, std::string_view why, CloseReason::Kind kind) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(why.data()),
                                                      why.size());
  close_transport(cc, make_reason(kind, code, std::string(why)));
}

void ConnState::enter_draining(CloseReason why) {
  if (phase == Phase::Closing || phase == Phase::Draining || phase == Phase::Dead) return;
  auto self = shared_from_this();
  set_reason(why);
  fail_everything(why);
  phase = Phase::Draining;
  drain_deadline = now_ns() + closing_period();
  update_timer();
}

void ConnState::die(CloseReason why) {
  if (phase == Phase::Dead) return;
  auto self = shared_from_this();
  set_reason(why);
  fail_everything(why);
  finish_dead();
}

void ConnState::finish_dead() {
  if (phase == Phase::Dead) return;
  auto self = shared_from_this();
  phase = Phase::Dead;
  ended = true;
  give_back_lent();
  ep->unread_now.fetch_sub(held, std::memory_order_relaxed);
  held = 0;
  ++timer_gen;
  timer.cancel();
  for (const auto& c : cids) {
    auto it = ep->by_cid.find(c);
    if (it != ep->by_cid.end() && it->second.get() == this) ep->by_cid.erase(it);
  }
  cids.clear();
  for (auto& [id, s] : streams) {
    s->open_in_ngtcp2 = false;
    drop_local(*s);
    const std::size_t held_before = s->sbuf.buffered();
    s->sbuf.clear();
    held_changed(*s, held_before);
  }
  streams.clear();
  sendq.clear();
  if (conn) {
    ngtcp2_conn_del(conn);
    conn = nullptr;
  }
  if (tls) {
    gnutls_deinit(tls);
    tls = nullptr;
  }
  ep->conn_dead(self);
}

void ConnState::abandon() {
  // Moved out first: what the ops hold may post, never call back in here.
  auto est = std::move(established_waiters);
  established_waiters.clear();
  auto cw = std::move(closed_waiters);
  closed_waiters.clear();
  auto aw = std::move(accept_waiters);
  accept_waiters.clear();
  auto ow = std::move(open_waiters);
  open_waiters.clear();
  for (auto& [id, st] : streams) {
    st->writer.reset();
    st->reader.reset();
    st->delivery_waiters.clear();
  }
  for (auto& st : readable) st->reader.reset();
  for (auto& st : incoming_streams) st->reader.reset();
  readable.clear();
  sendq.clear();
}

void ConnState::on_handles_gone() {
  handles_gone = true;
  if (phase == Phase::Dead || phase == Phase::Closing || phase == Phase::Draining) return;
  if (phase == Phase::Handshaking) {
    close_app(0, "", CloseReason::Kind::LocallyClosed);
    return;
  }
  linger = true;
  if (auto t = to_ns(ep->cfg->linger_timeout)) {
    linger_deadline = now_ns() + t;
    update_timer();
  }
  check_linger();
}

void ConnState::check_linger() {
  if (!linger || phase != Phase::Established || linger_posted) return;
  // Often called from inside ngtcp2 callbacks, where no close may be written.
  linger_posted = true;
  asio::post(ep->strand, [self = shared_from_this(), keep = keep_ep()] {
    self->linger_posted = false;
    if (self->phase != Phase::Established) return;
    for (const auto& [id, s] : self->streams)
      if (s->send_busy()) return;
    // Everything written has been acknowledged: nothing is lost by closing.
    self->close_app(0, "", CloseReason::Kind::LocallyClosed);
  });
}

// ---- input ------------------------------------------------------------------------

CloseReason ConnState::peer_close_reason() {
  if (got_stateless_reset) return make_reason(CloseReason::Kind::Reset);
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn, &cc);
  std::string why(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return make_reason(CloseReason::Kind::ApplicationClosed, cc.error_code, std::move(why));
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return make_reason(CloseReason::Kind::TimedOut);
    default:
      return make_reason(CloseReason::Kind::ConnectionClosed, cc.error_code, std::move(why));
  }
}

void ConnState::on_datagram(const SockAddr& from, const std::uint8_t* data, std::size_t len) {
  switch (phase) {
    case Phase::Dead:
    case Phase::Draining: return;
    case Phase::Closing:
      // Answer a peer that missed our close, less and less often.
      ++close_resends;
      if ((close_resends & (close_resends - 1)) == 0)
        ep->send_raw(*sock, remote_sa, close_pkt.data(), close_pkt.size());
      return;
    default: break;
  }
  received_any = true;
  auto path = make_path(sock->local, from);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ns();
  mtu.heard_at = ts;
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, ts);
  if (rv != 0) return on_read_error(rv);
}

void ConnState::on_read_error(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING: enter_draining(peer_close_reason()); return;
    case NGTCP2_ERR_DROP_CONN:
      die(make_reason(CloseReason::Kind::TransportError, 0, {}, "connection dropped: invalid packet"));
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      die(make_reason(CloseReason::Kind::TransportError, 0, {}, "peer does not speak quic version 1"));
      return;
    case NGTCP2_ERR_IDLE_CLOSE: die(make_reason(CloseReason::Kind::TimedOut)); return;
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      std::string text = !verify_error.empty() ? fmt::format("handshake failed: {}", verify_error)
                                               : fmt::format("handshake failed: tls alert {}", alert_name(alert));
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
      close_transport(cc, make_reason(CloseReason::Kind::TransportError, NGTCP2_CRYPTO_ERROR + alert, {}, text));
      return;
    }
    default: {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
      close_transport(cc, make_reason(CloseReason::Kind::TransportError, cc.error_code, {},
                                      fmt::format("protocol error: {}", ngtcp2_strerror(rv))));
      return;
    }
  }
}

void ConnState::after_input() {
  in_touched = false;
  if (phase == Phase::Dead) return;
  auto rd = std::move(readable);
  readable.clear();
  for (auto& s : rd) {
    s->in_readable = false;
    deliver(*s);
  }
  notice_stops();
  notice_credit();
  size_send_buffers();
  flush();
}

void ConnState::notice_stops() {
  if (phase != Phase::Established || !conn) return;
  // A STOP_SENDING arrives only with input, so this runs after input. The
  // query names a length beyond any stream's limit: ngtcp2 refuses it as an
  // invalid argument when the stream is writable and as shut when it was
  // stopped, in both cases before writing anything, so no packet goes out.
  static std::uint8_t unused;
  const ngtcp2_vec too_long{&unused, static_cast<std::size_t>(NGTCP2_MAX_VARINT) + 1};
  std::vector<StreamState*> stopped;
  for (const auto& [id, st] : streams) {
    if (!st->writer || st->in_sendq || st->stopped || st->reset_sent) continue;
    ngtcp2_ssize nd = -1;
    auto rv = ngtcp2_conn_writev_stream(conn, nullptr, nullptr, nullptr, 0, &nd, 0, st->id, &too_long, 1, now_ns());
    if (rv == NGTCP2_ERR_STREAM_SHUT_WR) stopped.push_back(st.get());
  }
  for (auto* st : stopped) mark_stopped(*st);
}

// ---- output ------------------------------------------------------------------------

void ConnState::schedule_flush() {
  if (flush_posted || phase == Phase::Dead) return;
  flush_posted = true;
  asio::post(ep->strand, [self = shared_from_this(), keep = keep_ep()] {
    self->flush_posted = false;
    self->flush();
  });
}

bool ConnState::send_batch(const std::uint8_t* data, std::size_t len, std::size_t seg, const SockAddr& to) {
  auto r = send_datagrams(*sock, to, data, len, seg);
  if (seg >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) mtu.full_sent += r.sent / seg;
  if (r.too_big) {
    // Believed only when the kernel refused the datagram itself. An ICMP
    // report pending on the socket fails the next send the same way, the
    // datagram not sent at all: it goes again, once.
    if (const std::size_t refused = ep->take_socket_errors(*sock)) {
      on_path_mtu(refused, true);
    } else {
      auto again = send_datagrams(*sock, to, data + r.refused_off, r.refused_len, seg);
      if (again.too_big) {
        if (const std::size_t kernel_mtu = ep->take_socket_errors(*sock)) on_path_mtu(kernel_mtu, true);
      }
    }
  }
  if (!r.blocked) return true;
  // Keep the rest in txbuf and wait for room; flush() writes nothing new meanwhile.
  tx_off = static_cast<std::size_t>(data - txbuf.get()) + r.sent;
  tx_len = static_cast<std::size_t>(data - txbuf.get()) + len;
  tx_seg = seg;
  tx_to = to;
  send_blocked = true;
  auto on_room = [self = shared_from_this(), keep = keep_ep()](std::error_code ec) {
    if (!ec) self->on_writable();
  };
  sock->sock.async_wait(asio::ip::udp::socket::wait_write, std::move(on_room));
  return false;
}

void ConnState::on_writable() {
  if (phase == Phase::Dead || !send_blocked) return;
  send_blocked = false;
  const std::uint8_t* p = txbuf.get() + tx_off;
  std::size_t n = tx_len - tx_off;
  std::memmove(txbuf.get(), p, n);
  if (send_batch(txbuf.get(), n, tx_seg, tx_to)) flush();
}

void ConnState::flush() {
  if (phase == Phase::Dead || phase == Phase::Closing || phase == Phase::Draining || !conn) return;
  auto self = shared_from_this();
  if (retry_opens) {
    retry_opens = false;
    while (!open_waiters.empty()) {
      auto op = std::move(open_waiters.front());
      open_waiters.pop_front();
      if (op->done()) continue;
      std::size_t before = open_waiters.size();
      try_open(op);
      if (open_waiters.size() > before) {
        // Still blocked: put it back at the head of the line.
        open_waiters.pop_back();
        open_waiters.push_front(std::move(op));
        break;
      }
    }
  }
  if (send_blocked) {
    update_timer();
    return;
  }

  // Half-open attempts, a stranger's among them, hold a small buffer; a
  // batch's worth comes with the handshake's end. Nothing waits in it here.
  const std::size_t want = server && phase == Phase::Handshaking ? kHandshakeTxBuf : kTxBuf;
  if (tx_cap < want) {
    txbuf.reset(new std::uint8_t[want]);
    tx_cap = want;
  }
  const ngtcp2_tstamp ts = now_ns();
  maybe_raise(ts);
  std::size_t max_udp = std::min(tx_size(), tx_cap);
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  std::size_t max_pkts = std::clamp<std::size_t>(quantum / max_udp, 1, std::min(kMaxSegments, tx_cap / max_udp));
  if (max_udp > tx_cap / 2) max_pkts = std::max(max_pkts, kLargeDatagramBurst);

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::uint8_t* buf = txbuf.get();
  std::size_t len = 0, seg = 0, npkts = 0, total_pkts = 0;
  SockAddr to;
  bool stop = false;

  while (!stop) {
    StreamPtr s;
    ngtcp2_vec vecs[16];
    std::size_t nv = 0;
    std::uint64_t given = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    if (!sendq.empty()) {
      s = sendq.front();
      nv = s->sbuf.pending_vecs(vecs, std::size(vecs));
      for (std::size_t i = 0; i < nv; ++i) given += vecs[i].len;
      if (nv > 0 && ngtcp2_conn_get_max_data_left(conn) == 0) {
        // Connection-level credit is gone: control frames only.
        s.reset();
        nv = 0;
        given = 0;
      } else {
        sid = s->id;
        if (s->fin_requested && !s->fin_sent && s->sbuf.queued + given == s->sbuf.end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    auto nwrite =
        ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf + len, max_udp, &ndatalen, flags, sid, vecs, nv, ts);
    if (s && ndatalen >= 0) {
      s->sbuf.queued += static_cast<std::uint64_t>(ndatalen);
      on_stream_sent(static_cast<std::uint64_t>(ndatalen));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(ndatalen) == given) s->fin_sent = true;
      if (s->sbuf.queued == s->sbuf.end && (!s->fin_requested || s->fin_sent)) remove_from_sendq(*s);
      // A writer may wait for its bytes to go out.
      if (ndatalen > 0 && s->writer) pump_writer(*s);
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->flow_blocked = true;
        remove_from_sendq(*s);
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) continue;
      if (s && nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
        if (!s->reset_sent && !(s->fin_requested && s->fin_sent)) mark_stopped(*s);
        remove_from_sendq(*s);
        continue;
      }
      if (s && nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        remove_from_sendq(*s);
        continue;
      }
      if (len) send_batch(buf, len, seg, to);
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(nwrite), nullptr, 0);
      close_transport(cc, make_reason(CloseReason::Kind::TransportError, cc.error_code, {},
                                      fmt::format("protocol error: {}", ngtcp2_strerror(static_cast<int>(nwrite)))));
      return;
    }
    if (nwrite == 0) {
      if (len) send_batch(buf, len, seg, to);
      break;
    }
    const std::size_t n = static_cast<std::size_t>(nwrite);
    // Share the send quantum between streams.
    if (s && s->in_sendq && sendq.size() > 1 && sendq.front() == s) {
      sendq.pop_front();
      sendq.push_back(s);
    }
    ++total_pkts;
    if (npkts == 0) {
      seg = n;
      to.len = ps.path.remote.addrlen;
      std::memcpy(&to.ss, ps.path.remote.addr, ps.path.remote.addrlen);
    } else if (n > seg) {
      // A bigger datagram cannot join the batch: send the batch, start anew.
      if (!send_batch(buf, len, seg, to)) break;  // the new datagram is lost; recovery resends it
      std::memmove(buf, buf + len, n);
      len = 0;
      npkts = 0;
      seg = n;
    }
    len += n;
    ++npkts;
    if (n < seg || len + max_udp > tx_cap || npkts >= kMaxSegments || total_pkts >= max_pkts) {
      if (!send_batch(buf, len, seg, to)) break;
      len = 0;
      npkts = 0;
      if (total_pkts >= max_pkts) stop = true;
      // The path may have refused the batch as too big.
      max_udp = std::min(tx_size(), tx_cap);
    }
  }
  // Pacing before the first round trip works from the 333 ms initial guess
  // and would hold the dialer's second flight back by tens of milliseconds.
  if (ngtcp2_conn_get_handshake_completed(conn)) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  data_left_seen = ngtcp2_conn_get_max_data_left(conn);
  update_timer();
}

// ---- timers -------------------------------------------------------------------------

void ConnState::update_timer() {
  if (phase == Phase::Dead || !conn) return;
  const bool ending = phase == Phase::Closing || phase == Phase::Draining;
  const ngtcp2_tstamp e = ending ? drain_deadline : std::min(ngtcp2_conn_get_expiry(conn), own_deadline());
  if (e == UINT64_MAX) return;
  const ngtcp2_tstamp now = now_ns();
  if (e <= now) {
    if (!expiry_posted) {
      expiry_posted = true;
      asio::post(ep->strand, [self = shared_from_this(), keep = keep_ep()] {
        self->expiry_posted = false;
        self->on_timer();
      });
    }
    return;
  }
  // A timer set for an earlier moment fires and looks again; moving it later
  // is not worth a re-arm.
  if (armed != UINT64_MAX && armed <= e) return;
  armed = e;
  const auto gen = ++timer_gen;
  timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(e)));
  timer.async_wait([self = shared_from_this(), keep = keep_ep(), gen](std::error_code ec) {
    if (gen != self->timer_gen) return;
    self->armed = UINT64_MAX;
    if (ec) return;
    self->on_timer();
  });
}

ngtcp2_tstamp ConnState::own_deadline() const {
  ngtcp2_tstamp e = linger ? linger_deadline : UINT64_MAX;
  e = std::min(e, dead_path_deadline());
  if (phase == Phase::Handshaking) e = std::min(e, half_open_deadline);
  return e;
}

void ConnState::on_timer() {
  if (phase == Phase::Dead || !conn) return;
  auto self = shared_from_this();
  const ngtcp2_tstamp now = now_ns();
  if (phase == Phase::Closing || phase == Phase::Draining) {
    if (now >= drain_deadline) {
      finish_dead();
    } else {
      update_timer();
    }
    return;
  }
  if (phase == Phase::Handshaking && now >= half_open_deadline) {
    // The dialer has had its time: give the place back, silently.
    die(make_reason(CloseReason::Kind::TimedOut, 0, {}, "handshake timed out"));
    return;
  }
  if (linger && now >= linger_deadline) {
    // The peer does not take what was written; it has had its time.
    close_app(0, "", CloseReason::Kind::LocallyClosed);
    return;
  }
  if (ngtcp2_conn_get_expiry(conn) > now) {
    check_path(now);
    if (phase != Phase::Established && phase != Phase::Handshaking) return;
    update_timer();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn, now);
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      die(make_reason(CloseReason::Kind::TimedOut));
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      die(make_reason(CloseReason::Kind::TimedOut, 0, {}, "handshake timed out"));
    } else {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
      close_transport(cc, make_reason(CloseReason::Kind::TransportError, cc.error_code, {},
                                      fmt::format("protocol error: {}", ngtcp2_strerror(rv))));
    }
    return;
  }
  check_path(now);
  if (phase != Phase::Established && phase != Phase::Handshaking) return;
  flush();
}

}  // namespace zyl::platform::quic::detail
