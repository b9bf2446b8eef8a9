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

void ConnState::on_too_big(std::size_t seg) {
  if (!conn || phase == Phase::Dead) return;
  // Written before the cap came down, or already as small as it gets.
  if ((mtu.cap && seg > mtu.cap) || mtu.cap == kFloor) return;
  const ngtcp2_tstamp now = now_ns();
  mtu.failed = std::min(mtu.failed, seg);
  mtu.good = kFloor;
  lower_to(kFloor, after(now, ep->cfg->mtu_raise_interval));
}

void ConnState::on_path_mtu(std::size_t path_mtu) {
  if (!conn || phase == Phase::Dead) return;
  const std::size_t headers = remote.v6 ? 48 : 28;
  const std::size_t fits = std::max(path_mtu > headers ? path_mtu - headers : 0, kFloor);
  const std::size_t size = std::min(tx_size(), path_size());
  if (fits >= size) return;
  const ngtcp2_tstamp now = now_ns();
  mtu.failed = std::min(mtu.failed, size);
  mtu.good = fits;
  lower_to(fits, after(now, ep->cfg->mtu_raise_interval));
}

void ConnState::uncap() {
  Mtu fresh;
  fresh.sent = mtu.sent;
  fresh.acked = mtu.acked;
  fresh.heard_at = mtu.heard_at;
  mtu = fresh;
}

void ConnState::on_stream_sent(std::uint64_t n) { mtu.sent += n; }

void ConnState::on_stream_acked(std::uint64_t n) {
  mtu.acked += n;
  mtu.in_episode = false;
  mtu.stall_since = UINT64_MAX;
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

void ConnState::check_path(ngtcp2_tstamp now) {
  if (!black_hole_watch()) return;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn, &cs);
  if (cs.pto_count < kBlackHolePtos) {
    if (cs.pto_count == 0) mtu.in_episode = false;
    mtu.stall_since = UINT64_MAX;
    return;
  }
  const std::size_t size = std::min(tx_size(), path_size());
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
  // Not even the floor passes, while the peer's own datagrams still come.
  if (now - mtu.stall_since < to_ns(ep->cfg->dead_path_timeout) || mtu.heard_at <= mtu.stall_since) return;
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
