// Keep-alive and idle timeout with scaled timers, through a UDP forwarder
// that can make the peer vanish.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <asio/experimental/awaitable_operators.hpp>

#include "fixture.hpp"

namespace zyl::platform::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* kAlpn = "zyl-test/a/0";

// Relays datagrams between one dialer, which sends to `address()`, and a
// server, which sees them come from a second socket. `pass` false drops them
// both ways; `to_client` false drops the server's only.
//
// A flag decides a datagram's fate when this thread reads it, which on a busy
// machine can be long after it was sent; so what the server sent while its
// datagrams were dropped is left behind with the socket it was sent to
// (reroute), never judged by a flag that has changed since.
class Forwarder {
 public:
  explicit Forwarder(SocketAddress server) : front_(loopback_udp()), back_(loopback_udp()) {
    server_.sin_family = AF_INET;
    server_.sin_port = htons(server.port);
    std::memcpy(&server_.sin_addr, server.ip.data(), 4);
    thread_ = std::thread([this] { loop(); });
  }
  ~Forwarder() {
    {
      std::lock_guard l(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    for (int fd : {front_, back_, next_back_})
      if (fd >= 0) ::close(fd);
  }
  SocketAddress address() const { return SocketAddress::v4_addr({127, 0, 0, 1}, port_of(front_)); }
  std::atomic<bool> pass{true};
  std::atomic<bool> to_client{true};

  // Lets the server's datagrams through again, relayed from now on through a
  // port the server has never sent to.
  void reroute() {
    int fd = loopback_udp();
    std::lock_guard l(m_);
    if (next_back_ >= 0) ::close(next_back_);
    next_back_ = fd;
  }
  // Returns once this thread reads nothing more until resume(): what is sent
  // meanwhile waits in the sockets, as behind a thread the machine does not
  // run.
  void hold() {
    std::unique_lock l(m_);
    hold_ = true;
    cv_.wait(l, [&] { return held_; });
  }
  void resume() {
    {
      std::lock_guard l(m_);
      hold_ = false;
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    std::vector<std::uint8_t> buf(70000);
    sockaddr_in client{};
    for (;;) {
      {
        std::unique_lock l(m_);
        if (hold_ && !done_) {
          held_ = true;
          cv_.notify_all();
          cv_.wait(l, [&] { return !hold_ || done_; });
          held_ = false;
        }
        if (done_) return;
        // Changed only here, between two reads, so no datagram of the old
        // socket is ever read with the new one's freedom.
        if (next_back_ >= 0) {
          ::close(back_);
          back_ = std::exchange(next_back_, -1);
          to_client = true;
        }
      }
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (const pollfd& e : p) {
        if (!(e.revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(e.fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 || !pass) continue;
        if (e.fd == front_) {
          client = from;
          ::sendto(back_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&server_),
                   sizeof server_);
        } else if (from.sin_port == server_.sin_port && from.sin_addr.s_addr == server_.sin_addr.s_addr && to_client &&
                   client.sin_port != 0) {
          ::sendto(front_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&client),
                   sizeof client);
        }
      }
    }
  }
  int front_ = -1;  // the dialer's side
  int back_ = -1;   // the server's side
  sockaddr_in server_{};
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  bool hold_ = false;
  bool held_ = false;
  int next_back_ = -1;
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
  // The forwarder also stalls through the close: then everything the server
  // sent meanwhile is still unread when its datagrams may pass again.
  for (bool stall : {false, true}) {
    const char* name = stall ? "forwarder stalled through the close" : "forwarder keeping up";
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
      if (stall) fwd.hold();
      a->close(3, "gone");
      co_await server.wait_idle();
      fwd.reroute();
      if (stall) fwd.resume();
      // The dialer's next keep-alive meets a connection that no longer exists.
      auto why = co_await (d->closed() || sleep(30s));
      if (why.index() != 0) ADD_FAILURE() << name << ": the dialer's connection stayed open";
      CO_ASSERT_EQ(why.index(), 0u);
      EXPECT_EQ(std::get<0>(why).kind, CloseReason::Kind::Reset) << name << ": " << std::get<0>(why).text;
      EXPECT_GE(server.stats().stateless_resets_sent, 1u) << name;
    }());
  }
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
