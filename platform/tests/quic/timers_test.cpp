// Keep-alive and idle timeout with scaled timers, through a UDP forwarder
// that can make the peer vanish.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "fixture.hpp"

namespace zyl::platform::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* kAlpn = "zyl-test/a/0";

// Relays datagrams between one dialer and a server; `pass` false drops them.
class Forwarder {
 public:
  explicit Forwarder(SocketAddress server) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    server_.sin_family = AF_INET;
    server_.sin_port = htons(server.port);
    std::memcpy(&server_.sin_addr, server.ip.data(), 4);
    thread_ = std::thread([this] { loop(); });
  }
  ~Forwarder() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  SocketAddress address() const { return SocketAddress::v4_addr({127, 0, 0, 1}, port_); }
  std::atomic<bool> pass{true};
  std::atomic<bool> to_client{true};  // false drops the server's datagrams only

 private:
  void loop() {
    std::vector<std::uint8_t> buf(70000);
    sockaddr_in client{};
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0 || !pass) continue;
      bool from_server = from.sin_port == server_.sin_port && from.sin_addr.s_addr == server_.sin_addr.s_addr;
      if (!from_server) client = from;
      if (from_server && !to_client) continue;
      const sockaddr_in& to = from_server ? client : server_;
      ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in server_{};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::shared_ptr<const TransportConfig> scaled(std::chrono::milliseconds keep_alive) {
  auto c = std::make_shared<TransportConfig>();
  c->keep_alive = keep_alive;
  // Long enough that a loaded machine's stalls never pass for silence.
  c->idle_timeout = 1500ms;
  c->handshake_timeout = 2s;
  return c;
}

TEST(QuicTimers, keep_alive_holds_a_quiet_connection_and_idle_timeout_ends_a_vanished_one) {
  struct Case {
    const char* name;
    std::chrono::milliseconds keep_alive;
    bool vanish;
    bool expect_open;
  };
  const std::vector<Case> cases = {
      {"quiet with keep-alive", 100ms, false, true},
      {"quiet without keep-alive", 0ms, false, false},
      {"peer vanished", 100ms, true, false},
  };
  for (const auto& c : cases) {
    Net net;
    auto server = net.bind({kAlpn}, scaled(c.keep_alive));
    auto client = net.bind({kAlpn}, scaled(c.keep_alive));
    Forwarder fwd(v4_addr(server).direct.at(0));
    net.run([&]() -> Task<void> {
      EndpointAddr via{server.id(), std::nullopt, {fwd.address()}};
      auto [d, a] = co_await (client.connect(via, kAlpn) && accept_one(server));
      CO_ASSERT_TRUE(d && a);
      if (c.vanish) fwd.pass = false;
      if (c.expect_open) {
        // Three idle timeouts of silence from the application.
        co_await sleep(4500ms);
      } else {
        for (Connection* conn : {&*d, &*a}) co_await (conn->closed() || sleep(30s));
      }
      for (Connection* conn : {&*d, &*a}) {
        auto why = conn->close_reason();
        if (c.expect_open) {
          EXPECT_FALSE(why.has_value()) << c.name << ": " << why->text;
        } else {
          EXPECT_TRUE(why.has_value()) << c.name;
          if (why) {
            EXPECT_EQ(why->kind, CloseReason::Kind::TimedOut) << c.name << ": " << why->text;
          }
        }
      }
      d->close(0, "");
    }());
  }
}

TEST(QuicTimers, a_peer_that_lost_the_connection_answers_with_a_stateless_reset) {
  Net net;
  auto cfg = std::make_shared<TransportConfig>();
  cfg->keep_alive = 50ms;
  cfg->idle_timeout = 60s;
  auto server = net.bind({kAlpn}, cfg);
  auto client = net.bind({kAlpn}, cfg);
  Forwarder fwd(v4_addr(server).direct.at(0));
  net.run([&]() -> Task<void> {
    EndpointAddr via{server.id(), std::nullopt, {fwd.address()}};
    auto [d, a] = co_await (client.connect(via, kAlpn) && accept_one(server));
    CO_ASSERT_TRUE(d && a);
    // The server closes, the dialer never hears of it, and the server's
    // closing period runs out: it forgets the connection.
    fwd.to_client = false;
    a->close(3, "gone");
    co_await server.wait_idle();
    fwd.to_client = true;
    // The dialer's next keep-alive meets a connection that no longer exists.
    auto why = co_await (d->closed() || sleep(30s));
    CO_ASSERT_EQ(why.index(), 0u);
    EXPECT_EQ(std::get<0>(why).kind, CloseReason::Kind::Reset) << std::get<0>(why).text;
    EXPECT_GE(server.stats().stateless_resets_sent, 1u);
  }());
}

TEST(QuicTimers, default_transport_asks_for_a_sixty_second_idle_timeout_and_fifteen_second_keep_alive) {
  TransportConfig defaults;
  EXPECT_EQ(defaults.keep_alive, 15s);
  EXPECT_EQ(defaults.idle_timeout, 60s);
  Net net;
  auto server = net.bind({kAlpn});
  auto client = net.bind({kAlpn});
  net.run([&]() -> Task<void> {
    auto [d, a] = co_await (client.connect(v4_addr(server), kAlpn) && accept_one(server));
    CO_ASSERT_TRUE(d && a);
    auto st = co_await d->stats();
    EXPECT_EQ(st.peer_idle_timeout, 60s);
    d->close(0, "");
  }());
}

}  // namespace
}  // namespace zyl::platform::quic::testing
