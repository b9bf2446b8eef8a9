// A connection whose path MTU falls mid-transfer goes on in smaller
// datagrams: two endpoints in network namespaces of their own, joined by two
// routers, move a stream while the routers' middle link drops from 1500 to
// 1280, with ICMP and as a black hole, IPv4 and IPv6, either end sending. A
// middle link that carries no floor-sized datagram at all closes the
// connection with its reason instead. A stranger on a third leg forging
// ICMP "too big" reports changes nothing. Needs root and network
// namespaces; skips otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "link/link.hpp"
#include "link/test_main.hpp"
#include "quic/fixture.hpp"
#include "xfer/run.hpp"
#include "zyl/platform/quic.hpp"

namespace {

namespace fs = std::filesystem;
namespace bl = zyl::bench::link;
namespace bx = zyl::bench::xfer;
namespace q = zyl::platform::quic;
using namespace std::chrono_literals;

constexpr std::uint64_t kBytes = 32u << 20;
// Transfers on one connection: the path drops under the first; the second
// runs on what the connection has found since.
constexpr int kRounds = 2;
constexpr const char* kAlpn = "zyl-test/path/0";
// What a stream operation may wait: the broker's bound on a send.
constexpr auto kSendBound = 10s;

std::uint8_t pattern(std::uint64_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

struct Case {
  const char* name;
  bool v6;
  bool icmp;
  bool dialer_sends;  // a push; otherwise the acceptor serves a fetch
  int mtu = 1280;     // of the middle link, once it drops
};

// What the receiving end saw.
struct Outcome {
  std::string error;  // empty: every byte arrived, in order
  std::uint64_t bytes = 0;
};

// The quic tests' two worker threads, as a network host runs; the test's
// own tasks run on one strand of them.
class Runtime {
 public:
  q::Executor executor() { return net_.executor(); }
  template <class T>
  std::future<T> spawn(q::Task<T> body) {
    return asio::co_spawn(strand_, std::move(body), asio::use_future);
  }
  // A gate the test's tasks wait at until open() is called.
  std::shared_ptr<asio::steady_timer> gate() {
    return std::make_shared<asio::steady_timer>(strand_, std::chrono::steady_clock::time_point::max());
  }
  void open(const std::shared_ptr<asio::steady_timer>& g) {
    // A timer due in the past: waits end, and later ones end at once.
    asio::post(strand_, [g] { g->expires_at(std::chrono::steady_clock::now()); });
  }

 private:
  q::testing::Net net_;
  asio::strand<q::Executor> strand_{asio::make_strand(net_.executor())};
};

// What the tasks share: the first transfer's receiver says when a quarter
// is in and reads on once the gate opens (the path has changed by then).
struct Shared {
  std::promise<void> quarter;
  std::shared_ptr<asio::steady_timer> gate;
  // When set, a fetching dialer says when its first transfer is in and
  // waits here before the next.
  std::shared_ptr<asio::steady_timer> between;
  std::promise<void> idle;
};

// The receiving end of the round's stream: reads every byte, checks it and
// adds what it saw to `total`; false once something went wrong.
q::Task<bool> receive(q::RecvStream r, std::shared_ptr<Shared> shared, int round, Outcome* total) {
  std::shared_ptr<Shared> first;
  if (round == 0) first = shared;
  Outcome o;
  auto add = [total](const Outcome& one) {
    total->bytes += one.bytes;
    total->error = one.error;
    return one.error.empty();
  };
  bool told = false;
  for (;;) {
    auto chunk = co_await r.read_chunk();
    if (!chunk) {
      o.error = chunk.error().message;
      co_return add(o);
    }
    if (!*chunk) break;
    for (std::uint8_t b : **chunk) {
      if (b != pattern(o.bytes)) {
        o.error = "byte " + std::to_string(o.bytes) + " differs";
        co_return add(o);
      }
      ++o.bytes;
    }
    if (first && !told && o.bytes >= kBytes / 4) {
      told = true;
      first->quarter.set_value();
      std::error_code ec;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      co_await first->gate->async_wait(token);
    }
  }
  if (o.bytes != kBytes) o.error = "ended after " + std::to_string(o.bytes) + " bytes";
  co_return add(o);
}

q::Task<zyl::IoStatus> send_all(q::SendStream& s) {
  q::Bytes piece(1u << 20);
  for (std::uint64_t at = 0; at < kBytes; at += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = pattern(at + i);
    auto st = co_await s.write_all(piece);
    if (!st) co_return st;
  }
  auto st = co_await s.finish();
  co_return st;
}

// Either end of the transfers, one stream each, one after the other: the
// receiver's outcome when it is the receiver, and nothing as the sender.
q::Task<std::optional<Outcome>> dialer(q::Endpoint ep, q::EndpointAddr to, bool sends,
                                       std::shared_ptr<Shared> shared,
                                       std::shared_ptr<std::promise<q::Connection>> conn_out) {
  const std::string_view alpn = kAlpn;
  auto c = co_await ep.connect(to, alpn);
  if (!c) co_return Outcome{"dial: " + c.error().message, 0};
  conn_out->set_value(*c);
  Outcome o;
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0 && shared->between) {
      shared->idle.set_value();
      std::error_code ec;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      co_await shared->between->async_wait(token);
    }
    auto bi = co_await c->open_bi();
    if (!bi) co_return Outcome{"open: " + bi.error().message, 0};
    auto& [s, r] = *bi;
    if (sends) {
      auto st = co_await send_all(s);
      if (!st) co_return Outcome{"send: " + st.error().message, 0};
      continue;
    }
    const std::string_view request = "?";
    auto st = co_await s.write_all(request);
    if (!st) co_return Outcome{"request: " + st.error().message, 0};
    auto ok = co_await receive(std::move(r), shared, round, &o);
    if (!ok) break;
  }
  if (sends) co_return std::nullopt;
  co_return o;
}

q::Task<std::optional<Outcome>> acceptor(q::Endpoint ep, bool sends, std::shared_ptr<Shared> shared,
                                         std::shared_ptr<std::promise<q::Connection>> conn_out) {
  auto inc = co_await ep.accept();
  if (!inc) co_return Outcome{"accept: endpoint closed", 0};
  auto connecting = inc->accept();
  if (!connecting) co_return Outcome{"accept: " + connecting.error().message, 0};
  auto c = co_await connecting->established();
  if (!c) co_return Outcome{"handshake: " + c.error().message, 0};
  conn_out->set_value(*c);
  Outcome o;
  for (int round = 0; round < kRounds; ++round) {
    auto bi = co_await c->accept_bi();
    if (!bi) co_return Outcome{"accept stream: " + bi.error().message, 0};
    auto& [s, r] = *bi;
    if (!sends) {
      auto ok = co_await receive(std::move(r), shared, round, &o);
      if (!ok) break;
      continue;
    }
    std::uint8_t req = 0;
    const std::span<std::uint8_t> one_byte(&req, 1);
    auto got = co_await r.read_exact(one_byte);
    if (!got) co_return Outcome{"request: " + got.error().message, 0};
    auto st = co_await send_all(s);
    if (!st) co_return Outcome{"send: " + st.error().message, 0};
  }
  if (sends) co_return std::nullopt;
  co_return o;
}

q::Task<q::CloseReason> closed_of(q::Connection c) {
  auto why = co_await c.closed();
  co_return why;
}

q::Task<q::ConnectionStats> stats_of(q::Connection c) {
  auto st = co_await c.stats();
  co_return st;
}

// Routed namespaces for each test, and a folder of its own for their log;
// without namespaces the test is skipped.
template <class Param>
class RoutedTest : public ::testing::TestWithParam<Param> {
 protected:
  void set_up_routed(const std::string& prefix) {
    dir_ = fs::temp_directory_path() / (prefix + std::to_string(::getpid()));
    fs::create_directories(dir_);
    bl::set_log(dir_ / "net.log");
    if (auto why = bl::why_no_namespaces()) GTEST_SKIP() << *why;
    bl::remove_stale_namespaces();
    net_ = bl::set_up_routed();
  }
  void TearDown() override {
    bl::teardown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  bl::Routed net_;
};

class PathMtu : public RoutedTest<Case> {
 protected:
  void SetUp() override {
    set_up_routed("zyl-path-mtu-test-");
    if (IsSkipped()) return;
    if (!GetParam().icmp) bl::drop_too_big(net_, dir_);
  }
};

q::Endpoint bind_at(const bx::Place& p, q::Executor ex, std::shared_ptr<const q::TransportConfig> cfg) {
  std::optional<q::Endpoint> ep;
  // Sockets stay in the namespace they were made in.
  bx::in_place(p, [&] {
    q::EndpointOptions o;
    o.secret_key = q::SecretKey::generate();
    o.alpns = {kAlpn};
    o.transport = cfg;
    auto r = q::Endpoint::bind(ex, std::move(o));
    if (r) ep = std::move(*r);
  });
  if (!ep) bx::die("cannot bind an endpoint in " + p.netns);
  return std::move(*ep);
}

TEST_P(PathMtu, TransferGoesOnInSmallerDatagrams) {
  const Case& c = GetParam();
  const bool lands = c.mtu >= 1280;
  auto cfg = std::make_shared<q::TransportConfig>();
  // Larger datagrams are tried again soon after a black hole.
  cfg->mtu_search_delay = 50ms;
  if (!lands) {
    // The peer's keep-alives are what says it is still there.
    cfg->keep_alive = 500ms;
    cfg->dead_path_timeout = 2s;
    // Past the drop a sender backed off to its probes sends a few floor-sized
    // datagrams a timeout, and may have sent few since the last that passed.
    cfg->dead_path_datagrams = 8;
  }
  Runtime rt;
  auto a = bind_at(net_.a, rt.executor(), cfg);
  auto b = bind_at(net_.b, rt.executor(), cfg);
  q::EndpointAddr to = q::EndpointAddr::from_id(b.id());
  for (const auto& s : b.bound_sockets()) {
    if (s.v6 != c.v6) continue;
    auto addr = q::SocketAddress::parse(c.v6 ? "[" + net_.b6 + "]:0" : net_.b.ip + ":0");
    ASSERT_TRUE(addr);
    addr->port = s.port;
    to.direct.push_back(*addr);
  }
  ASSERT_EQ(to.direct.size(), 1u);

  auto shared = std::make_shared<Shared>();
  shared->gate = rt.gate();
  auto a_conn = std::make_shared<std::promise<q::Connection>>();
  auto b_conn = std::make_shared<std::promise<q::Connection>>();
  auto quarter_in = shared->quarter.get_future();
  auto a_conn_f = a_conn->get_future();
  auto b_conn_f = b_conn->get_future();
  auto at_b = rt.spawn(acceptor(b, !c.dialer_sends, shared, b_conn));
  auto at_a = rt.spawn(dialer(a, to, c.dialer_sends, shared, a_conn));

  auto& receiver_done = c.dialer_sends ? at_b : at_a;
  auto& sender_conn_f = c.dialer_sends ? a_conn_f : b_conn_f;
  auto end = [&] {
    rt.open(shared->gate);
    a.close(0, "test over");
    b.close(0, "test over");
  };
  if (quarter_in.wait_for(30s) != std::future_status::ready) {
    end();
    FAIL() << "a quarter of the transfer did not arrive before the drop";
  }
  ASSERT_EQ(sender_conn_f.wait_for(0s), std::future_status::ready);
  q::Connection sender = sender_conn_f.get();
  const std::size_t headers = c.v6 ? 48 : 28;
  const std::size_t before = rt.spawn(stats_of(sender)).get().datagram_size;
  // The path had taken the sender's datagrams above what it carries next.
  EXPECT_GT(before, static_cast<std::size_t>(c.mtu) - headers);

  bl::set_middle_mtu(net_, c.mtu);
  const auto dropped = std::chrono::steady_clock::now();
  rt.open(shared->gate);
  // Landing or failing, each transfer within the bound.
  const bool ended = receiver_done.wait_for(kRounds * kSendBound) == std::future_status::ready;
  if (!ended) {
    end();
    FAIL() << "the transfers neither landed nor failed within " << kSendBound.count() << " s each";
  }
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped).count();
  auto o = receiver_done.get();
  ASSERT_TRUE(o.has_value());
  if (lands) {
    EXPECT_EQ(o->error, "") << "after " << o->bytes << " bytes";
    EXPECT_EQ(o->bytes, kRounds * kBytes);
    const std::size_t after = rt.spawn(stats_of(sender)).get().datagram_size;
    if (c.icmp) {
      // The routers' ICMP said what the middle link carries.
      EXPECT_EQ(after, static_cast<std::size_t>(c.mtu) - headers);
    } else {
      // Cut to the 1,200-byte floor, then up again: 1232 passes both ways,
      // the next size tried (1342) does not.
      EXPECT_EQ(after, 1232u);
    }
    std::fprintf(stderr, "%s: %.2f s after the drop, datagrams %zu then %zu bytes\n", c.name, took, before, after);
  } else {
    // No datagram of the smallest size passes: closed with its reason.
    EXPECT_NE(o->error, "");
    auto closed = rt.spawn(closed_of(sender));
    ASSERT_EQ(closed.wait_for(kSendBound), std::future_status::ready);
    const auto why = closed.get();
    EXPECT_NE(why.text.find("no viable path"), std::string::npos) << why.text;
  }
  end();
  (void)(c.dialer_sends ? at_a : at_b).wait_for(5s);
}

INSTANTIATE_TEST_SUITE_P(Paths, PathMtu,
                         ::testing::Values(Case{"v4_icmp_push", false, true, true}, Case{"v4_icmp_fetch", false, true, false},
                                           Case{"v4_blackhole_push", false, false, true},
                                           Case{"v4_blackhole_fetch", false, false, false},
                                           Case{"v6_icmp_push", true, true, true}, Case{"v6_icmp_fetch", true, true, false},
                                           Case{"v6_blackhole_push", true, false, true},
                                           Case{"v6_blackhole_fetch", true, false, false},
                                           // IPv6 links carry 1280 at least.
                                           Case{"v4_no_floor_push", false, true, true, 1100},
                                           Case{"v4_no_floor_blackhole_fetch", false, false, false, 1180}),
                         [](const auto& p) { return std::string(p.param.name); });

// A stranger's ICMP "too big": to `victim`, quoting a UDP datagram from
// its port to `peer`, with the MTU it claims; the quote carries a short
// header with a connection id of the stranger's guessing, or ends with the
// UDP header. Sent from the stranger's own address.
struct Forgery {
  bool v6;
  std::string victim, peer;
  std::uint16_t victim_port, peer_port;
  int mtu;
  bool quote_cid;
};

std::uint16_t inet_sum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void forge(const bx::Place& stranger, const Forgery& f) {
  std::vector<std::uint8_t> m(8);  // the ICMP header
  const std::size_t ip_len = f.v6 ? 40 : 20;
  std::vector<std::uint8_t> ip(ip_len);
  std::vector<std::uint8_t> udp(8);
  std::vector<std::uint8_t> quic;
  if (f.quote_cid) {
    quic.assign(40, 0x5a);
    quic[0] = 0x41;  // a short header
  }
  const std::size_t claimed = ip_len + 8 + 1400;
  put16(&udp[0], f.victim_port);
  put16(&udp[2], f.peer_port);
  put16(&udp[4], 8 + 1400);
  const int family = f.v6 ? AF_INET6 : AF_INET;
  if (f.v6) {
    m[0] = 2;  // packet too big; the kernel sums it
    m[4] = static_cast<std::uint8_t>(f.mtu >> 24);
    m[5] = static_cast<std::uint8_t>(f.mtu >> 16);
    put16(&m[6], static_cast<std::uint32_t>(f.mtu));
    ip[0] = 0x60;
    put16(&ip[4], 8 + 1400);
    ip[6] = IPPROTO_UDP;
    ip[7] = 64;
    inet_pton(AF_INET6, f.victim.c_str(), &ip[8]);
    inet_pton(AF_INET6, f.peer.c_str(), &ip[24]);
  } else {
    m[0] = 3;  // destination unreachable: fragmentation needed
    m[1] = 4;
    put16(&m[6], static_cast<std::uint32_t>(f.mtu));
    ip[0] = 0x45;
    put16(&ip[2], static_cast<std::uint32_t>(claimed));
    ip[6] = 0x40;  // don't fragment
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    inet_pton(AF_INET, f.victim.c_str(), &ip[12]);
    inet_pton(AF_INET, f.peer.c_str(), &ip[16]);
    put16(&ip[10], inet_sum(ip.data(), ip.size()));
  }
  m.insert(m.end(), ip.begin(), ip.end());
  m.insert(m.end(), udp.begin(), udp.end());
  m.insert(m.end(), quic.begin(), quic.end());
  if (!f.v6) put16(&m[2], inet_sum(m.data(), m.size()));
  bx::in_place(stranger, [&] {
    const int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, f.v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
    if (fd < 0) bx::die(std::string("raw socket: ") + std::strerror(errno));
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (f.v6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      inet_pton(AF_INET6, f.victim.c_str(), &sa->sin6_addr);
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      inet_pton(AF_INET, f.victim.c_str(), &sa->sin_addr);
      len = sizeof *sa;
    }
    const ssize_t n = ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    const int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(m.size())) bx::die(std::string("send the forgery: ") + std::strerror(err));
  });
}

struct ForgedCase {
  const char* name;
  bool v6;
  int mtu;
  bool quote_cid;
};

class ForgedIcmp : public RoutedTest<ForgedCase> {
 protected:
  void SetUp() override {
    set_up_routed("zyl-forged-icmp-test-");
    if (IsSkipped()) return;
    stranger_ = bl::add_stranger(net_);
  }

  bx::Place stranger_;
};

std::uint16_t port_of(const q::Endpoint& ep, bool v6) {
  for (const auto& s : ep.bound_sockets())
    if (s.v6 == v6) return s.port;
  return 0;
}

// B serves A two fetches on one connection: the stranger forges reports to
// B of A's address, at A's port and at another, in the first fetch and
// while the connection is idle between them; then A dials again and fetches.
TEST_P(ForgedIcmp, ChangesNothing) {
  const ForgedCase& c = GetParam();
  auto cfg = std::make_shared<q::TransportConfig>();
  Runtime rt;
  auto a = bind_at(net_.a, rt.executor(), cfg);
  auto b = bind_at(net_.b, rt.executor(), cfg);
  const std::string a_ip = c.v6 ? net_.a6 : net_.a.ip;
  const std::string b_ip = c.v6 ? net_.b6 : net_.b.ip;
  q::EndpointAddr to = q::EndpointAddr::from_id(b.id());
  auto addr = q::SocketAddress::parse(c.v6 ? "[" + b_ip + "]:0" : b_ip + ":0");
  ASSERT_TRUE(addr);
  addr->port = port_of(b, c.v6);
  to.direct.push_back(*addr);
  const std::uint16_t a_port = port_of(a, c.v6);
  auto forge_both = [&] {
    for (std::uint16_t port : {a_port, static_cast<std::uint16_t>(a_port + 1)})
      forge(stranger_, Forgery{c.v6, b_ip, a_ip, addr->port, port, c.mtu, c.quote_cid});
  };

  auto shared = std::make_shared<Shared>();
  shared->gate = rt.gate();
  shared->between = rt.gate();
  auto a_conn = std::make_shared<std::promise<q::Connection>>();
  auto b_conn = std::make_shared<std::promise<q::Connection>>();
  auto quarter_in = shared->quarter.get_future();
  auto idle = shared->idle.get_future();
  auto b_conn_f = b_conn->get_future();
  auto at_b = rt.spawn(acceptor(b, true, shared, b_conn));
  auto at_a = rt.spawn(dialer(a, to, false, shared, a_conn));
  auto end = [&] {
    rt.open(shared->gate);
    rt.open(shared->between);
    a.close(0, "test over");
    b.close(0, "test over");
  };
  if (quarter_in.wait_for(30s) != std::future_status::ready) {
    end();
    FAIL() << "a quarter of the first fetch did not arrive";
  }
  q::Connection sender = b_conn_f.get();
  const std::size_t before = rt.spawn(stats_of(sender)).get().datagram_size;
  forge_both();
  rt.open(shared->gate);
  if (idle.wait_for(kSendBound) != std::future_status::ready) {
    end();
    FAIL() << "the fetch the stranger's report came in did not land within " << kSendBound.count() << " s";
  }
  forge_both();
  rt.open(shared->between);
  if (at_a.wait_for(kSendBound) != std::future_status::ready) {
    end();
    FAIL() << "the fetch on the idle connection did not land within " << kSendBound.count() << " s";
  }
  auto o = at_a.get();
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->error, "") << "after " << o->bytes << " bytes";
  EXPECT_EQ(o->bytes, kRounds * kBytes);
  // The reports were taken back once the datagrams they named came through.
  EXPECT_EQ(rt.spawn(stats_of(sender)).get().datagram_size, before);
  (void)at_b.wait_for(kSendBound);

  // A new dial, and a fetch on it.
  auto again = std::make_shared<Shared>();
  again->gate = rt.gate();
  rt.open(again->gate);
  auto at_b2 = rt.spawn(acceptor(b, true, again, std::make_shared<std::promise<q::Connection>>()));
  auto at_a2 = rt.spawn(dialer(a, to, false, again, std::make_shared<std::promise<q::Connection>>()));
  if (at_a2.wait_for(kRounds * kSendBound) != std::future_status::ready) {
    end();
    FAIL() << "a new dial and its fetches did not land within " << kRounds * kSendBound.count() << " s";
  }
  auto o2 = at_a2.get();
  ASSERT_TRUE(o2.has_value());
  EXPECT_EQ(o2->error, "");
  EXPECT_EQ(o2->bytes, kRounds * kBytes);
  end();
  (void)at_b2.wait_for(5s);
}

INSTANTIATE_TEST_SUITE_P(Reports, ForgedIcmp,
                         ::testing::Values(ForgedCase{"v4_552", false, 552, false},
                                           ForgedCase{"v4_1100_quoting_an_id", false, 1100, true},
                                           ForgedCase{"v4_1280", false, 1280, false},
                                           ForgedCase{"v6_552", true, 552, false},
                                           ForgedCase{"v6_1100", true, 1100, false},
                                           ForgedCase{"v6_1280", true, 1280, false},
                                           ForgedCase{"v6_1280_quoting_an_id", true, 1280, true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace

int main(int argc, char** argv) { return bl::run_tests(argc, argv); }
