// The lookup service: sockets on port 5353, answers for the advertised id,
// and resolutions waiting for answers. Everything but the handle's calls
// runs on the service's strand.
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "../quic/core.hpp"
#include "zyl/platform/mdns.hpp"
#include "zyl/platform/runtime.hpp"

#ifndef IP_MULTICAST_ALL
// Resolves endpoint ids to addresses over multicast DNS and answers queries for the one id
// advertised here. Lookup::open binds a socket per IP family, and arm, on_readable and on_datagram
// form the receive loop: a response settles the waiters it has addresses for, a query for the own
// id gets an answer. A resolution posts a Waiter to the strand, where the query is repeated until
// an answer or the deadline settles its latch. Service's state has no lock, hence the posting;
// pending callbacks keep the Service alive until close ends them.
#define IP_MULTICAST_ALL 49
#endif
#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif

namespace zyl::platform::mdns {

namespace detail {

using quic::detail::from_sockaddr;
using quic::detail::SockAddr;
using quic::detail::to_sockaddr;
using Strand = asio::strand<Executor>;

namespace {

const SocketAddress kGroup4 = SocketAddress::v4_addr({224, 0, 0, 251}, kPort);

// The scope picks the interface when sending. Joining passes 0, as only the address is used there
// and the interface is named separately.
SocketAddress group6(std::uint32_t scope) {
  SocketAddress a;
  a.v6 = true;
  a.ip = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
  a.port = kPort;
  a.scope_id = scope;
  return a;
}

// An interface multicast goes out on and is heard from.
struct Iface {
  unsigned index = 0;
  in_addr v4{};  // IPv4 only
};

struct Interfaces {
  std::vector<Iface> v4;
  std::vector<unsigned> v6;
};

// Lists each usable interface once per family. If the system's list cannot be read the result is
// empty, and open_family then binds sockets that join no group.
Interfaces pick_interfaces(Scope scope) {
  Interfaces out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address is listed with a null ifa_addr.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    const bool lo = (i->ifa_flags & IFF_LOOPBACK) != 0;
    // The loopback interface usually lacks IFF_MULTICAST on Linux, so the flag is demanded only of
    // the others; demanding it here too would leave the Loopback scope with nothing.
    if (scope == Scope::Loopback ? !lo : (lo || !(i->ifa_flags & IFF_MULTICAST))) continue;
    const unsigned index = if_nametoindex(i->ifa_name);
    if (index == 0) continue;
    const auto a = from_sockaddr(i->ifa_addr);
    if (i->ifa_addr->sa_family == AF_INET) {
      if (scope == Scope::Loopback && a.ip[0] != 127) continue;
      Iface f;
      f.index = index;
      std::memcpy(&f.v4, a.ip.data(), 4);
      // getifaddrs gives one entry per address, so an interface may come up several times. The
      // first address is kept; a second entry would send every message twice.
      if (std::none_of(out.v4.begin(), out.v4.end(), [&](const Iface& x) { return x.index == index; }))
        out.v4.push_back(f);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      if (scope == Scope::Loopback && !a.is_loopback()) continue;
      if (std::find(out.v6.begin(), out.v6.end(), index) == out.v6.end()) out.v6.push_back(index);
    }
  }
  freeifaddrs(list);
  return out;
}

// Most callers ignore the result, so an option the kernel refuses does not keep a socket from
// opening.
int set_int(int fd, int level, int opt, int v) { return setsockopt(fd, level, opt, &v, sizeof v); }

unsigned prefix_bits(const sockaddr* mask) {
  if (!mask) return 0;
  const auto m = from_sockaddr(mask);
  unsigned bits = 0;
  for (std::size_t i = 0; i < (m.v6 ? 16u : 4u); ++i) bits += static_cast<unsigned>(__builtin_popcount(m.ip[i]));
  return bits;
}

// Every address of this machine's interfaces that are up, with its prefix.
std::vector<LinkPrefix> local_links() {
  std::vector<LinkPrefix> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    const int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    if (i->ifa_netmask && i->ifa_netmask->sa_family != fam) continue;
    out.push_back(LinkPrefix{from_sockaddr(i->ifa_addr), prefix_bits(i->ifa_netmask)});
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

// One family's socket with its receive buffer and answer timing. Callbacks hold a plain reference
// to it, so it lives behind a unique_ptr in Service::socks and must not move or go before the
// Service does.
struct Sock {
  explicit Sock(const Strand& s) : sock(s) {}
  asio::ip::udp::socket sock;
  bool v6 = false;
  std::vector<Iface> v4_ifaces;   // joined, IPv4
  std::vector<unsigned> v6_ifaces;  // joined, IPv6
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kMaxMessage + 1);
  // Multicast answers: when the last went out, and one held back meanwhile.
  std::chrono::steady_clock::time_point last_answer{};
  // One held-back answer is enough: it serves every query that arrives before it goes out.
  bool answer_pending = false;
  std::unique_ptr<asio::steady_timer> answer_timer;
};

// One resolution in progress. The latch and the result are shared with the waiting task, so they
// outlast the waiter's removal from the map.
struct Waiter {
  EndpointId id;
  std::shared_ptr<platform::detail::Latch> latch;
  std::shared_ptr<std::vector<SocketAddress>> out;
  std::unique_ptr<asio::steady_timer> timer;
  std::chrono::steady_clock::time_point deadline;
};

struct Service : std::enable_shared_from_this<Service> {
  Service(Executor ex, Options o) : strand(asio::make_strand(ex)), opts(o) {}

  Strand strand;
  const Options opts;
  std::vector<std::unique_ptr<Sock>> socks;  // fixed once open
  // Atomic because Lookup::dropped reads it from outside the strand.
  std::atomic<std::uint64_t> dropped{0};

  // strand only
  std::optional<EndpointId> own;
  std::vector<SocketAddress> own_bound;
  // Timers refer to their waiter by serial and not by pointer. Serials are not reused, so a late
  // callback finds either its own waiter or none.
  std::map<std::uint64_t, Waiter> waiters;  // by serial
  std::uint64_t next_serial = 0;
  bool closed = false;
  std::vector<LinkPrefix> links;  // read again at most every few seconds
  std::chrono::steady_clock::time_point links_read{};

  IoStatus open_family(bool v6, const Interfaces& ifs);
  void arm(Sock& s);
  void on_readable(Sock& s);
  void on_datagram(Sock& s, const SocketAddress& from, std::span<const std::uint8_t> data);
  void send_multicast(Sock& s, const Bytes& msg);
  void answer_multicast(Sock& s);
  bool from_local_link(const SocketAddress& from);
  void send_query(const EndpointId& id);
  void start_resolve(Waiter w);
  void wait_more(std::uint64_t serial);
  void finish(std::uint64_t serial, std::vector<SocketAddress> addrs);
  void drop_waiter(const platform::detail::Latch* latch);
  std::vector<SocketAddress> own_addresses() const;
  // In the Loopback scope only loopback addresses pass; otherwise all do. It is applied to
  // senders, to received addresses and to the own addresses sent out.
  bool in_scope(const SocketAddress& a) const {
    return opts.scope != Scope::Loopback || a.is_loopback();
  }
  void close();
};

// Opens, binds and joins one family's socket and adds it to socks. An interface that refuses the
// join is skipped, so success does not mean that any group was joined.
IoStatus Service::open_family(bool v6, const Interfaces& ifs) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open mdns socket"));
  // Every lookup of the process and the machine's own responder share 5353.
  set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  // Like the option before it, this has to be set before bind, which would otherwise fail while
  // another socket holds the port.
  set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  auto s = std::make_unique<Sock>(strand);
  s->v6 = v6;
  SockAddr sa;
  if (v6) {
    // Keeps IPv4 traffic off this socket, so that it does not take what belongs to the IPv4 one or
    // report IPv4 senders as mapped IPv6 addresses.
    set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    // Only the groups this socket joined, on the interfaces it joined them.
    set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
    set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
    // Direct answers too go out with 255 (RFC 6762 section 11).
    set_int(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, 255);
    // Lets other lookups on this machine hear what is sent here; without it two processes on one
    // host could not find each other.
    set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
    SocketAddress any;
    any.v6 = true;
    any.port = kPort;
    sa = to_sockaddr(any);
  } else {
    set_int(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
    set_int(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255);
    set_int(fd, IPPROTO_IP, IP_TTL, 255);
    set_int(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
    // Bound to the group itself: no unicast datagram reaches this socket.
    sa = to_sockaddr(kGroup4);
  }
  if (::bind(fd, sa.sa(), sa.len) != 0) {
    // Saved first, as close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err, fmt::format("bind mdns {}", v6 ? "[::]:5353" : "224.0.0.251:5353")));
  }
  if (v6) {
    for (unsigned index : ifs.v6) {
      ipv6_mreq m{};
      const auto g = to_sockaddr(group6(0));
      m.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(g.sa())->sin6_addr;
      m.ipv6mr_interface = index;
      // Only joined interfaces are remembered, and send_multicast uses no others.
      if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) == 0) s->v6_ifaces.push_back(index);
    }
  } else {
    for (const auto& f : ifs.v4) {
      ip_mreqn m{};
      std::memcpy(&m.imr_multiaddr, kGroup4.ip.data(), 4);
      m.imr_address = f.v4;
      m.imr_ifindex = static_cast<int>(f.index);
      if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) s->v4_ifaces.push_back(f);
    }
  }
  std::error_code ec;
  // From here on the asio socket owns fd and closes it. If assign fails, ownership has not passed
  // and fd is closed by hand.
  s->sock.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(IoError(ErrorKind::Other, ec.message()));
  }
  socks.push_back(std::move(s));
  return {};
}

// Waits once for the socket to become readable and reads nothing itself, so on_readable has to
// call it again. The captured self keeps the Service, and with it s, alive during the wait.
void Service::arm(Sock& s) {
  s.sock.async_wait(asio::ip::udp::socket::wait_read, [self = shared_from_this(), &s](std::error_code ec) {
    if (ec || self->closed) return;
    self->on_readable(s);
  });
}

void Service::on_readable(Sock& s) {
  // A bounded batch per wake-up, so a flood cannot hold the strand.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    // With MSG_TRUNC the datagram's full length is returned even if the buffer held less, so an
    // oversized one is noticed and counted rather than parsed cut off.
    const ssize_t n = ::recvfrom(s.sock.native_handle(), s.buf.data(), s.buf.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN, or an error the next datagram may not have
    }
    const auto len = static_cast<std::size_t>(n);
    if (len > kMaxMessage) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const auto src = from_sockaddr(reinterpret_cast<const sockaddr*>(&from));
    on_datagram(s, src, std::span<const std::uint8_t>(s.buf.data(), len));
  }
  // If the batch ended with datagrams still queued, the new wait completes promptly, and other
  // work on the strand gets its turn in between.
  arm(s);
}

// Sorts a datagram into response or query. Malformed messages are counted in dropped, while
// well-formed ones that do not concern this service are ignored without a count.
void Service::on_datagram(Sock& s, const SocketAddress& from, std::span<const std::uint8_t> data) {
  // A loopback lookup hears only this machine.
  if (!in_scope(from)) return;
  auto m = parse(data);
  if (!m) {
    dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (m->is_response()) {
    if (from.port != kPort) return;
    // A response from beyond the local links is not ours to take (RFC 6762 section 11).
    if (opts.scope == Scope::Interfaces && !from_local_link(from)) return;
    // Gathered first and finished afterwards, because finish erases from waiters and would
    // invalidate the iterator of the loop over it.
    std::vector<std::pair<std::uint64_t, std::vector<SocketAddress>>> answered;
    for (const auto& [serial, w] : waiters) {
      auto addrs = addresses_for(*m, w.id);
      // If this leaves no address, the waiter is not settled and goes on waiting for a better
      // answer.
      std::erase_if(addrs, [this](const SocketAddress& a) { return !in_scope(a); });
      if (!addrs.empty()) answered.emplace_back(serial, std::move(addrs));
    }
    for (auto& [serial, addrs] : answered) finish(serial, std::move(addrs));
    return;
  }
  if (!own) return;
  std::vector<Question> asked;
  for (const auto& q : m->questions)
    if (asks_for(q, *own)) asked.push_back(q);
  if (asked.empty()) return;
  if (from.port == kPort) {
    answer_multicast(s);
  } else {
    // A one-shot querier not on 5353 is answered directly (RFC 6762 section 6.7).
    const auto reply = answer_for(*own, own_addresses(), m->id, asked);
    const auto to = to_sockaddr(from);
    (void)::sendto(s.sock.native_handle(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT, to.sa(), to.len);
  }
}

// Sends the message once on each joined interface. The outgoing interface is a setting of the
// socket, so it has to be set anew before every send.
void Service::send_multicast(Sock& s, const Bytes& msg) {
  const int fd = s.sock.native_handle();
  // A family whose interface cannot carry multicast fails here and stays silent.
  if (s.v6) {
    for (unsigned index : s.v6_ifaces) {
      const auto to = to_sockaddr(group6(index));
      set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(index));
      (void)::sendto(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT, to.sa(), to.len);
    }
  } else {
    const auto to = to_sockaddr(kGroup4);
    for (const auto& f : s.v4_ifaces) {
      ip_mreqn m{};
      m.imr_address = f.v4;
      m.imr_ifindex = static_cast<int>(f.index);
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
      (void)::sendto(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT, to.sa(), to.len);
    }
  }
}

bool Service::from_local_link(const SocketAddress& from) {
  const auto now = std::chrono::steady_clock::now();
  // The interface list is read at most once in five seconds as long as it is not empty, so
  // responses do not each cost a system query. An address added meanwhile may take that long to
  // count as local.
  if (links.empty() || now - links_read > std::chrono::seconds(5)) {
    links = local_links();
    links_read = now;
  }
  return on_local_link(from, links);
}

// Callers must have checked that own is set. The limit is kept per socket, so all interfaces of a
// family share it.
void Service::answer_multicast(Sock& s) {
  // At most one multicast answer a second on an interface (RFC 6762
  // section 6); queries meanwhile are answered once the second is over.
  const auto now = std::chrono::steady_clock::now();
  if (now - s.last_answer >= std::chrono::seconds(1)) {
    s.last_answer = now;
    send_multicast(s, answer_for(*own, own_addresses()));
    return;
  }
  if (s.answer_pending) return;
  s.answer_pending = true;
  if (!s.answer_timer) s.answer_timer = std::make_unique<asio::steady_timer>(strand);
  // With an answer sent at 10.0 s, queries at 10.2 and 10.7 s lead to a single answer at 11.0 s.
  s.answer_timer->expires_at(s.last_answer + std::chrono::seconds(1));
  s.answer_timer->async_wait([self = shared_from_this(), &s](std::error_code ec) {
    // Cleared before the early return, so that a later query can schedule an answer again.
    s.answer_pending = false;
    if (ec || self->closed || !self->own) return;
    s.last_answer = std::chrono::steady_clock::now();
    // Id and addresses are read now, not when the query came, so an advertise in between is
    // reflected.
    self->send_multicast(s, answer_for(*self->own, self->own_addresses()));
  });
}

void Service::send_query(const EndpointId& id) {
  const auto q = query_for(id);
  for (auto& s : socks) send_multicast(*s, q);
}

// Worked out anew for each answer. The interfaces' addresses are fetched only if a bound address
// is unspecified, since such an address tells a peer nothing about where to connect.
std::vector<SocketAddress> Service::own_addresses() const {
  const bool any_unspecified =
      std::any_of(own_bound.begin(), own_bound.end(), [](const SocketAddress& b) { return b.is_unspecified(); });
  auto addrs = quic::record_addresses(own_bound, any_unspecified ? quic::detail::interface_ips()
                                                                 : std::vector<SocketAddress>{});
  std::erase_if(addrs, [this](const SocketAddress& a) { return !in_scope(a); });
  return addrs;
}

// Registers the waiter, sends the first query and starts its timer. After close it settles at once
// with an empty result, so the caller does not hang.
void Service::start_resolve(Waiter w) {
  if (closed) {
    w.latch->settle(nullptr);
    return;
  }
  w.timer = std::make_unique<asio::steady_timer>(strand);
  // Set once; resending does not extend it.
  w.deadline = std::chrono::steady_clock::now() + opts.timeout;
  const auto serial = next_serial++;
  // Copied because w is moved into the map before the query goes out.
  const auto id = w.id;
  waiters.emplace(serial, std::move(w));
  send_query(id);
  wait_more(serial);
}

// Schedules the next resend, or the end if the deadline comes first. With a resend of 1 s and a
// timeout of 3 s, queries go out at about 0, 1 and 2 s and the waiter ends at 3 s. The serial must
// be in waiters, as at() throws otherwise.
void Service::wait_more(std::uint64_t serial) {
  auto& w = waiters.at(serial);
  const auto now = std::chrono::steady_clock::now();
  const bool last = now + opts.resend >= w.deadline;
  w.timer->expires_at(last ? w.deadline : now + opts.resend);
  w.timer->async_wait([self = shared_from_this(), serial, last](std::error_code ec) {
    // A waiter finished meanwhile is gone, even when its timer had already fired.
    auto it = self->waiters.find(serial);
    if (ec || it == self->waiters.end()) return;
    // Nothing arrived in time: the caller gets an empty list, not an error.
    if (last) return self->finish(serial, {});
    self->send_query(it->second.id);
    self->wait_more(serial);
  });
}

// Stores the result before settling the latch, since the woken task reads it straight away.
// Erasing the waiter destroys its timer, which cancels the pending wait. An unknown serial does
// nothing.
void Service::finish(std::uint64_t serial, std::vector<SocketAddress> addrs) {
  auto it = waiters.find(serial);
  if (it == waiters.end()) return;
  *it->second.out = std::move(addrs);
  it->second.latch->settle(nullptr);
  waiters.erase(it);
}

// Used when the waiting task was left by an exception. The latch's address identifies the waiter;
// if finish came first there is no match and nothing happens.
void Service::drop_waiter(const platform::detail::Latch* latch) {
  std::erase_if(waiters, [latch](const auto& kv) { return kv.second.latch.get() == latch; });
}

// Closing the sockets aborts their waits, whose callbacks then let go of the Service, and the
// waiters left over are settled with empty results. closed is set first so that callbacks and
// resolutions arriving later stop early. A second call does nothing.
void Service::close() {
  if (closed) return;
  closed = true;
  for (auto& s : socks) {
    std::error_code ec;
    s->sock.close(ec);
  }
  while (!waiters.empty()) finish(waiters.begin()->first, {});
}

}  // namespace detail

// Shared by the copies of a Lookup; the service is closed when the last of them goes.
struct Lookup::Handle {
  explicit Handle(std::shared_ptr<detail::Service> s) : svc(std::move(s)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    // Posted, because the last copy may go on any thread while close touches strand-only state.
    // The captured pointer keeps the Service alive until then.
    asio::post(svc->strand, [s = svc] { s->close(); });
  }
  std::shared_ptr<detail::Service> svc;
};

IoResult<Lookup> Lookup::open(Executor ex, Options opts) {
  auto svc = std::make_shared<detail::Service>(std::move(ex), opts);
  const auto ifs = detail::pick_interfaces(opts.scope);
  auto v4 = svc->open_family(false, ifs);
  auto v6 = svc->open_family(true, ifs);
  // One working family is enough. If both fail, only the IPv4 error is reported.
  if (!v4 && !v6) return std::unexpected(v4.error());
  // Receiving starts only after both sockets are in socks, so no handler runs while the vector is
  // still being filled.
  asio::post(svc->strand, [svc] {
    for (auto& s : svc->socks) svc->arm(*s);
  });
  return Lookup(std::make_shared<Handle>(std::move(svc)));
}

// Replaces the id and addresses advertised before. It returns at once, and the change takes effect
// when the strand gets to it.
void Lookup::advertise(EndpointId id, std::vector<SocketAddress> bound) const {
  auto svc = h_->svc;
  asio::post(svc->strand, [svc, id, bound = std::move(bound)]() mutable {
    svc->own = id;
    svc->own_bound = std::move(bound);
  });
}

namespace {

// Holds the service itself, so the task outlives every handle safely.
Task<std::vector<SocketAddress>> resolve_on(std::shared_ptr<detail::Service> svc, EndpointId id) {
  auto latch = std::make_shared<platform::detail::Latch>();
  auto out = std::make_shared<std::vector<SocketAddress>>();
  detail::Waiter w;
  w.id = id;
  w.latch = latch;
  w.out = out;
  asio::post(svc->strand, [svc, w = std::move(w)]() mutable { svc->start_resolve(std::move(w)); });
  try {
    co_await latch->async_wait();
  } catch (...) {
    // Without this the abandoned waiter would go on sending queries until its deadline. keep holds
    // the latch until the strand has compared the pointer, so its address cannot be reused by
    // another latch meanwhile.
    asio::post(svc->strand, [svc, raw = latch.get(), keep = latch] { svc->drop_waiter(raw); });
    throw;
  }
  // Written on the strand before the latch was settled.
  co_return std::move(*out);
}

}  // namespace

// The task holds the Service but not the Handle, so a pending resolution does not keep the lookup
// open: when the last Lookup goes, close settles it with an empty list.
Task<std::vector<SocketAddress>> Lookup::resolve(EndpointId id) const { return resolve_on(h_->svc, id); }

// The returned function holds a copy of this Lookup, so the service stays open at least as long as
// the function exists.
quic::AddressLookup Lookup::seam() const {
  return [self = *this](EndpointId id) { return self.resolve(id); };
}

// Relaxed is enough, as the count orders no other data.
std::uint64_t Lookup::dropped() const { return h_->svc->dropped.load(std::memory_order_relaxed); }

}  // namespace zyl::platform::mdns
