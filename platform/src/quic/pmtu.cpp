// Path MTU of a connection: a cap on the datagrams ngtcp2 writes, lowered
// when the path stops carrying the size in use and raised again by trying
// larger sizes (RFC 8899, with stream data as the probes). Strand only.
#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core.hpp"

namespace zyl::platform::quic::detail {

namespace {

// The smallest datagram every QUIC path carries.
constexpr std::size_t kFloor = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
// Sizes tried on the way up: IPv6's minimum MTU, a tunnel, PPPoE over
// fibre, PPPoE (each less 48 bytes of IPv6 and UDP headers); then the path's
// own size.
constexpr std::size_t kCandidates[] = {1280 - 48, 1390 - 48, 1454 - 48, 1492 - 48};
// Probe timeouts in a row without an acknowledgement that say the size in
// use no longer passes (about seven probe timeouts of silence).
constexpr std::size_t kBlackHolePtos = 3;

ngtcp2_tstamp after(ngtcp2_tstamp now, std::chrono::nanoseconds d) {
  const auto n = to_ns(d);
  return n >= UINT64_MAX - now ? UINT64_MAX : now + n;
}

}  // namespace

std::size_t ConnState::path_size() const { return ngtcp2_conn_get_path_max_tx_udp_payload_size(conn); }

std::size_t ConnState::tx_size() const {
  const std::size_t max = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  return mtu.cap ? std::min(max, mtu.cap) : max;
}

bool ConnState::black_hole_watch() const {
  // Loopback paths with datagrams of tens of KiB do not probe; nothing there
  // changes its MTU under a connection.
  return conn && phase == Phase::Established && path_size() <= NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
}

void ConnState::lower_to(std::size_t size, ngtcp2_tstamp next_raise) {
  mtu.cap = std::max(size, kFloor);
  mtu.probing = false;
  mtu.raise_at = next_raise;
  mtu.stall_since = UINT64_MAX;
  update_timer();
}

bool ConnState::quoted_by(const SocketReport& r) const {
  if (!conn || r.to.v6 != remote.v6 || r.to.ip != remote.ip || r.to.port != remote.port) return false;
  // Where the quote reaches the destination connection id, it is ours.
  const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn);
  const std::uint8_t* q = r.quoted.data();
  if (r.quoted_len == 0) return true;
  std::size_t at = 1;
  if (q[0] & 0x80) {
    // Long header: version, then the id's length.
    if (r.quoted_len < 6) return true;
    if (q[5] != dcid->datalen) return false;
    at = 6;
  }
  if (r.quoted_len < at + dcid->datalen) return true;
  return std::memcmp(q + at, dcid->data, dcid->datalen) == 0;
}

void ConnState::on_path_mtu(std::size_t path_mtu, bool certain) {
  if (!conn || phase == Phase::Dead) return;
  const std::size_t headers = remote.v6 ? 48 : 28;
  // A claim below what every QUIC path carries is false or of a path QUIC
  // cannot use; the black hole watch finds the latter.
  if (path_mtu < kFloor + headers) return;
  const std::size_t fits = path_mtu - headers;
  const std::size_t size = std::min(tx_size(), path_size());
  if (fits >= size) return;
  const ngtcp2_tstamp now = now_ns();
  if (!certain && !mtu.provisional) {
    // Until a datagram of the size in use is declared lost, the report may
    // be a stranger's: what was before comes back if none is.
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn, &cs);
    mtu.provisional = true;
    mtu.before = {mtu.cap, mtu.good, mtu.failed, mtu.probing, mtu.raise_at};
    mtu.provisional_from = size;
    mtu.provisional_lost = cs.lost_pkts;
    mtu.provisional_mark = mtu.sent;
  }
  if (certain) {
    mtu.provisional = false;
    mtu.failed = std::min(mtu.failed, size);
  }
  mtu.good = fits;
  lower_to(fits, after(now, ep->cfg->mtu_raise_interval));
}

void ConnState::settle_provisional() {
  if (!mtu.provisional || !conn) return;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn, &cs);
  if (cs.lost_pkts > mtu.provisional_lost + 1) {
    // The larger datagrams did not pass: the report was true. (A path that
    // narrows loses what was in flight; one loss alone is the path's own.)
    mtu.provisional = false;
    mtu.failed = std::min(mtu.failed, mtu.provisional_from);
    return;
  }
  if (mtu.acked < mtu.provisional_mark) return;
  // Everything sent before the report came through, none lost.
  mtu.provisional = false;
  mtu.cap = mtu.before.cap;
  mtu.good = mtu.before.good;
  mtu.failed = mtu.before.failed;
  mtu.probing = mtu.before.probing;
  mtu.raise_at = mtu.before.raise_at;
  update_timer();
}

void ConnState::uncap() {
  Mtu fresh;
  fresh.sent = mtu.sent;
  fresh.acked = mtu.acked;
  fresh.heard_at = mtu.heard_at;
  fresh.full_sent = mtu.full_sent;
  fresh.full_acked = mtu.full_acked;
  fresh.stall_sent = mtu.stall_sent;
  mtu = fresh;
}

void ConnState::on_stream_sent(std::uint64_t n) { mtu.sent += n; }

void ConnState::on_stream_acked(std::uint64_t n) {
  mtu.acked += n;
  mtu.in_episode = false;
  mtu.stall_since = UINT64_MAX;
  mtu.stall_sent = mtu.full_sent;
  settle_provisional();
  // A few full datagrams sent at the candidate size came through.
  if (mtu.probing && mtu.acked > mtu.probe_mark + 2 * mtu.cap) {
    mtu.probing = false;
    mtu.good = mtu.cap;
    if (mtu.cap >= path_size()) {
      uncap();
    } else {
      mtu.raise_at = now_ns();
    }
  }
}

void ConnState::maybe_raise(ngtcp2_tstamp now) {
  if (!mtu.cap || mtu.probing || mtu.in_episode || now < mtu.raise_at || !conn) return;
  const std::size_t top = path_size();
  const std::size_t cur = std::min(tx_size(), top);
  auto next = [&] {
    for (std::size_t c : kCandidates)
      if (c > cur && c < mtu.failed && c < top) return c;
    return top > cur && top < mtu.failed ? top : std::size_t{0};
  };
  std::size_t c = next();
  if (c == 0 && mtu.failed != SIZE_MAX) {
    // The search ended below the path's size a while ago: it may pass now.
    mtu.failed = SIZE_MAX;
    c = next();
  }
  if (c == 0) {
    uncap();
    return;
  }
  mtu.cap = c;
  mtu.probing = true;
  mtu.probe_mark = mtu.sent;
  mtu.raise_at = UINT64_MAX;
}

ngtcp2_tstamp ConnState::dead_path_deadline() const {
  // Until the rest holds, a datagram sent or heard calls check_path again.
  if (mtu.stall_since == UINT64_MAX || mtu.heard_at <= mtu.stall_since ||
      mtu.full_sent - mtu.stall_sent < ep->cfg->dead_path_datagrams)
    return UINT64_MAX;
  return after(mtu.stall_since, ep->cfg->dead_path_timeout);
}

void ConnState::check_path(ngtcp2_tstamp now) {
  if (!black_hole_watch()) return;
  settle_provisional();
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn, &cs);
  std::uint64_t acked_any = 0, acked_full = 0;
  ngtcp2_conn_get_acked_pkts(conn, &acked_any, &acked_full);
  if (acked_full != mtu.full_acked) {
    // A datagram of the floor's size came through: whatever the probe
    // count says, the path carries them.
    mtu.full_acked = acked_full;
    mtu.stall_since = UINT64_MAX;
    mtu.stall_sent = mtu.full_sent;
  }
  const std::size_t size = std::min(tx_size(), path_size());
  if (cs.pto_count < kBlackHolePtos) {
    if (cs.pto_count == 0) mtu.in_episode = false;
    // At the floor a stall ends only when a datagram of its size comes
    // through (above): an acknowledged keep-alive resets the probe count
    // without saying that the path carries the floor.
    if (size > kFloor) mtu.stall_since = UINT64_MAX;
    return;
  }
  if (size > kFloor) {
    if (mtu.in_episode) return;
    mtu.in_episode = true;
    mtu.failed = std::min(mtu.failed, size);
    if (mtu.probing && mtu.good >= kFloor) {
      // The candidate did not pass: back to the last size that did.
      lower_to(mtu.good, after(now, ep->cfg->mtu_raise_interval));
    } else {
      mtu.good = kFloor;
      lower_to(kFloor, after(now, ep->cfg->mtu_search_delay));
    }
    return;
  }
  if (mtu.stall_since == UINT64_MAX) {
    mtu.stall_since = now;
    update_timer();
    return;
  }
  // Not even the floor passes, while the peer's own datagrams still come:
  // none of ours of that size came through for the timeout, nor of the
  // many sent since the last that did.
  if (now < dead_path_deadline()) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  static constexpr char why[] = "path carries no datagrams";
  ngtcp2_connection_close_error_set_transport_error(&cc, NGTCP2_NO_VIABLE_PATH,
                                                    reinterpret_cast<const std::uint8_t*>(why), sizeof why - 1);
  CloseReason r{CloseReason::Kind::TransportError, NGTCP2_NO_VIABLE_PATH, {},
                fmt::format("no viable path: the path carries no datagrams of {} bytes", kFloor)};
  close_transport(cc, std::move(r));
}

}  // namespace zyl::platform::quic::detail
