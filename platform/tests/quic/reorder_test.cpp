// A path that reorders: a UDP forwarder on loopback holds back one datagram
// in 50 of the sending side's for 20 ms, as links that bond, balance or
// retransmit below IP do. A late datagram must not pass for a lost one once
// the sender has seen one come back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <deque>

#include <asio/experimental/awaitable_operators.hpp>

#include "fixture.hpp"

namespace zyl::platform::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr const char* kAlpn = "zyl-test/reorder/0";

// Relays datagrams between one dialer, which sends to `address()`, and a
// server. Of the server's datagrams, every `every`-th (by count, so the same
// ones on every run) leaves `delay` after the others around it; the rest
// and all of the dialer's pass at once.
class Reorderer {
 public:
  Reorderer(SocketAddress server, std::uint64_t every, std::chrono::milliseconds delay)
      : every_(every), delay_(delay), front_(loopback_udp()), back_(loopback_udp()) {
    server_.sin_family = AF_INET;
    server_.sin_port = htons(server.port);
    std::memcpy(&server_.sin_addr, server.ip.data(), 4);
    thread_ = std::thread([this] { loop(); });
  }
  ~Reorderer() {
    done_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  SocketAddress address() const { return SocketAddress::v4_addr({127, 0, 0, 1}, port_of(front_)); }
  std::uint64_t delayed() const { return delayed_; }

 private:
  struct Held {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
  };

  void to_client(const std::uint8_t* p, std::size_t n) {
    ::sendto(front_, p, n, 0, reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
  }

  void loop() {
    std::vector<std::uint8_t> buf(70000);
    std::deque<Held> held;  // due in order: one delay for all
    std::uint64_t from_server = 0;
    while (!done_) {
      auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(50));
      if (!held.empty()) wait = std::max(Clock::duration::zero(), held.front().due - Clock::now());
      timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::ppoll(p, 2, &ts, nullptr) < 0 && errno != EINTR) return;
      for (const pollfd& e : p) {
        if (!(e.revents & POLLIN)) continue;
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          ssize_t n =
              ::recvfrom(e.fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          const auto size = static_cast<std::size_t>(n);
          if (e.fd == front_) {
            client_ = from;
            ::sendto(back_, buf.data(), size, 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
          } else if (client_.sin_port != 0) {
            if (++from_server % every_ == 0) {
              held.push_back({Clock::now() + delay_, {buf.begin(), buf.begin() + n}});
              ++delayed_;
            } else {
              to_client(buf.data(), size);
            }
          }
        }
      }
      const auto now = Clock::now();
      while (!held.empty() && held.front().due <= now) {
        to_client(held.front().bytes.data(), held.front().bytes.size());
        held.pop_front();
      }
    }
  }

  const std::uint64_t every_;
  const std::chrono::milliseconds delay_;
  int front_ = -1;  // the dialer's side
  int back_ = -1;   // the server's side
  sockaddr_in server_{};
  sockaddr_in client_{};  // this thread's only
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> delayed_{0};
  std::thread thread_;
};

Task<Received> accept_and_read(const Connection& c, std::uint64_t seed) {
  auto s = co_await c.accept_bi();
  if (!s) co_return Received{0, 0, s.error()};
  co_return co_await recv_pattern(s->second, seed);
}

// 32 MiB in datagrams of at most 1452 bytes: some 23,600 of the server's,
// so about 470 of them late. Each controller sees the same path; loopback
// stands for a LAN here, with the datagram size and controller of one.
TEST(QuicReordering, late_datagrams_are_told_from_lost_ones_by_what_comes_back) {
  constexpr std::uint64_t kTotal = 32u << 20;
  const std::vector<std::pair<const char*, CongestionControl>> cases = {
      {"bbr2", CongestionControl::Bbr2},
      {"cubic", CongestionControl::Cubic},
  };
  for (const auto& [name, cc] : cases) {
    SCOPED_TRACE(name);
    auto cfg = std::make_shared<TransportConfig>();
    cfg->large_loopback_datagrams = false;
    cfg->loopback_congestion = cc;
    Net net;
    auto server = net.bind({kAlpn}, cfg);
    auto client = net.bind({kAlpn}, cfg);
    Reorderer fwd(v4_addr(server).direct.at(0), 50, 20ms);
    net.run(
        [&]() -> Task<void> {
          EndpointAddr via{server.id(), std::nullopt, {fwd.address()}};
          auto [d, a] = co_await (client.connect(via, kAlpn) && accept_one(server));
          CO_ASSERT_TRUE(d && a);
          auto s = co_await a->open_bi();
          CO_ASSERT_TRUE(s);
          auto [sent, got] = co_await (send_pattern(s->first, 7, kTotal) && accept_and_read(*d, 7));
          EXPECT_TRUE(sent);
          EXPECT_FALSE(got.error.has_value());
          EXPECT_EQ(got.matching, kTotal);
          const ConnectionStats st = co_await a->stats();
          const std::uint64_t late = fwd.delayed();
          EXPECT_GE(late, 100u);
          // The first late ones are taken for lost, and come back; from
          // then on the window holds them.
          EXPECT_GE(st.spurious_losses, 1u);
          EXPECT_LE(st.packets_lost, late / 5) << late << " datagrams came late, " << st.spurious_losses
                                               << " of the losses declared were spurious";
          d->close(0, "");
        }(),
        120s);
  }
}

}  // namespace
}  // namespace zyl::platform::quic::testing
