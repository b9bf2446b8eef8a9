// UDP sockets with segmentation offload: one sendmsg carries a whole batch
// of equal-sized datagrams (UDP_SEGMENT), and the receiver gets coalesced
// batches back (UDP_GRO). Either alone is slower than neither.
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <linux/errqueue.h>
#include <malloc.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "core.hpp"

#ifndef SOL_UDP
#define SOL_UDP 17
#endif
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zyl::platform::quic::detail {

namespace {

void set_buffer(int fd, int force_opt, int opt, int bytes) {
  // Loopback bursts overrun the default buffers; take what the kernel allows.
  if (setsockopt(fd, SOL_SOCKET, force_opt, &bytes, sizeof bytes) == 0) return;
  setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes);
}

}  // namespace

IoResult<std::unique_ptr<UdpSocket>> open_socket(const Strand& strand, const SocketAddress& bind_to, int* os_error) {
  int dummy = 0;
  int& oserr = os_error ? *os_error : dummy;
  const int family = bind_to.v6 ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    oserr = errno;
    return std::unexpected(IoError::from_errno(oserr, fmt::format("open udp socket for {}", bind_to.to_string())));
  }
  int one = 1;
  if (bind_to.v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Datagrams never fragment: path MTU probing relies on it. Yet the
  // kernel never refuses one for a path MTU it learnt: an ICMP report is a
  // claim anyone can forge, and the connection it names weighs it.
  int pmtu = IP_PMTUDISC_PROBE;
  if (bind_to.v6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu);
  } else {
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  }
  // The MTU an ICMP "too big" reports, or the kernel's when it refuses a
  // datagram, comes on the error queue.
  if (bind_to.v6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one);
  } else {
    setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one);
  }
  setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, 8 << 20);
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, 4 << 20);

  SockAddr sa = to_sockaddr(bind_to);
  if (::bind(fd, sa.sa(), sa.len) != 0) {
    oserr = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(oserr, fmt::format("bind {}", bind_to.to_string())));
  }
  auto s = std::make_unique<UdpSocket>(strand);
  s->v6 = bind_to.v6;
  s->local.len = sizeof(s->local.ss);
  if (getsockname(fd, s->local.sa(), &s->local.len) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err, "getsockname"));
  }
  s->local_addr = from_sockaddr(s->local.sa());
  std::error_code ec;
  s->sock.assign(bind_to.v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(IoError(ErrorKind::Other, fmt::format("register udp socket: {}", ec.message())));
  }
  return s;
}

namespace {

// One datagram per message; used when segmentation is refused.
SendResult send_each(UdpSocket& s, const SockAddr& to, const std::uint8_t* data, std::size_t len, std::size_t seg) {
  constexpr std::size_t kBatch = 64;
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  SendResult r;
  while (r.sent < len) {
    std::size_t n = 0;
    for (std::size_t off = r.sent; off < len && n < kBatch; off += seg, ++n) {
      iovs[n].iov_base = const_cast<std::uint8_t*>(data + off);
      iovs[n].iov_len = std::min(seg, len - off);
      std::memset(&msgs[n], 0, sizeof msgs[n]);
      msgs[n].msg_hdr.msg_name = const_cast<sockaddr*>(to.sa());
      msgs[n].msg_hdr.msg_namelen = to.len;
      msgs[n].msg_hdr.msg_iov = &iovs[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
    }
    int k = ::sendmmsg(s.sock.native_handle(), msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (k > 0) bump(s.datagrams_sent, static_cast<std::uint64_t>(k));
    if (k < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        r.blocked = true;
        return r;
      }
      // A datagram the network refuses (too big, unreachable) is lost like any
      // other; loss recovery deals with it. Too big also says the path's MTU
      // fell below it.
      if (errno == EMSGSIZE && !r.too_big) {
        r.too_big = true;
        r.refused_off = r.sent;
        r.refused_len = std::min(seg, len - r.sent);
      }
      r.sent += std::min(seg, len - r.sent);
      continue;
    }
    for (int i = 0; i < k; ++i) r.sent += iovs[i].iov_len;
  }
  return r;
}

}  // namespace

SendResult send_datagrams(UdpSocket& s, const SockAddr& to, const std::uint8_t* data, std::size_t len,
                          std::size_t seg) {
  if (len <= seg || !s.gso) return send_each(s, to, data, len, seg);
  iovec iov{const_cast<std::uint8_t*>(data), len};
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.sa());
  msg.msg_namelen = to.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctrl;
  msg.msg_controllen = sizeof ctrl;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  std::uint16_t seg16 = static_cast<std::uint16_t>(seg);
  std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
  for (;;) {
    ssize_t n = ::sendmsg(s.sock.native_handle(), &msg, MSG_NOSIGNAL);
    if (n >= 0) {
      bump(s.datagrams_sent, (len + seg - 1) / seg);
      return SendResult{len, false};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SendResult{0, true};
    if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
      // No segmentation offload on this path: send one by one from now on.
      // Unless the segments were larger than the path carries, which the
      // kernel refuses as invalid here and as too big one by one.
      auto r = send_each(s, to, data, len, seg);
      if (!r.too_big) s.gso = false;
      return r;
    }
    if (errno == EMSGSIZE) return SendResult{len, false, true, 0, len};
    return SendResult{len, false};
  }
}

void drain_socket_errors(UdpSocket& s, const std::function<void(const SocketReport&)>& on_report) {
  // To the end: a report left queued would wake the socket's reader again
  // and again. The queue is bounded by the socket's receive buffer.
  for (;;) {
    SockAddr to;
    SocketReport r;
    iovec iov{r.quoted.data(), r.quoted.size()};
    alignas(cmsghdr) char ctrl[512];
    msghdr msg{};
    msg.msg_name = to.sa();
    msg.msg_namelen = sizeof(to.ss);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    const ssize_t n = ::recvmsg(s.sock.native_handle(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    to.len = msg.msg_namelen;
    r.quoted_len = static_cast<std::size_t>(n);
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      const bool err = (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_RECVERR) ||
                       (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_RECVERR);
      if (!err) continue;
      sock_extended_err e;
      std::memcpy(&e, CMSG_DATA(cm), sizeof e);
      if (e.ee_errno != EMSGSIZE || e.ee_info == 0 || to.len == 0) continue;
      r.to = from_sockaddr(to.sa());
      r.mtu = e.ee_info;
      r.local = e.ee_origin == SO_EE_ORIGIN_LOCAL;
      on_report(r);
    }
  }
}

std::vector<SocketAddress> interface_ips() {
  std::vector<SocketAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    out.push_back(from_sockaddr(i->ifa_addr));
  }
  freeifaddrs(list);
  return out;
}

std::size_t loopback_payload() {
  static const std::size_t value = [] {
    std::size_t mtu = 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::size_t{0};
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!(i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP)) continue;
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      ifreq req{};
      std::strncpy(req.ifr_name, i->ifa_name, IFNAMSIZ - 1);
      if (ioctl(fd, SIOCGIFMTU, &req) == 0 && req.ifr_mtu > 0) mtu = static_cast<std::size_t>(req.ifr_mtu);
      ::close(fd);
      break;
    }
    freeifaddrs(list);
    constexpr std::size_t kHeaders = 40 + 8;
    return mtu > kHeaders ? std::min<std::size_t>(mtu - kHeaders, 65000) : std::size_t{0};
  }();
  return value;
}

void tune_allocator() {
  static std::once_flag once;
  // Fixing the trim threshold also stops glibc from raising its mmap
  // threshold as big blocks come and go, which would leave every buffer above
  // 128 KiB (a frame, a JSON text) mapped and unmapped on each use: raise it too.
  // The trim threshold is the free top an arena keeps: at 64 MiB each arena
  // kept what a burst freed, tens of MiB at a node's peak.
  std::call_once(once, [] {
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
  });
}

}  // namespace zyl::platform::quic::detail
