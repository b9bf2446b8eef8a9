// Strangers flooding an acceptor with handshakes from eight addresses of
// their own: a dialer from another address still gets in, every time.
#include <malloc.h>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "forger.hpp"

namespace zyl::platform::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* kAlpn = "zyl-test/a/0";
constexpr std::uint8_t kFloodHosts = 8;  // 127.0.0.2 to 127.0.0.9

Endpoint bind_at(Net& net, std::array<std::uint8_t, 4> ip, std::shared_ptr<const TransportConfig> cfg = nullptr) {
  EndpointOptions o;
  o.secret_key = SecretKey::generate();
  o.alpns = {kAlpn};
  o.bind = BindMode::at(SocketAddress::v4_addr(ip, 0));
  o.transport = std::move(cfg);
  auto ep = Endpoint::bind(net.executor(), std::move(o));
  EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().message);
  return std::move(*ep);
}

// The acceptor's side: every connection is taken, waited for, and kept
// until its dialer closes it.
struct Acceptor {
  std::atomic<std::size_t> completed{0};

  static Task<void> serve(std::shared_ptr<Acceptor> self, Incoming inc) {
    auto c = inc.accept();
    if (!c) co_return;
    auto conn = co_await c->established();
    if (!conn) co_return;
    ++self->completed;
    co_await conn->closed();
  }
  static Task<void> run(std::shared_ptr<Acceptor> self, Endpoint ep) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto inc = co_await ep.accept();
      if (!inc) co_return;
      asio::co_spawn(ex, serve(self, std::move(*inc)), asio::detached);
    }
  }
};

// Real dialers at full speed: each handshake completes and is closed at once.
struct FullDials {
  std::vector<Endpoint> eps;
  EndpointAddr to;
  std::atomic<std::size_t> in_flight{0};

  static Task<void> one(std::shared_ptr<FullDials> self, std::size_t i) {
    auto c = co_await self->eps[i].connect(self->to, kAlpn);
    if (c) c->close(0, "");
    --self->in_flight;
  }
};

TEST(QuicFloods, a_dialer_from_another_address_is_admitted_ten_of_ten) {
  struct Case {
    const char* name;
    std::size_t at_once;                 // attempts started at once from each address
    bool kept_alive;                     // each attempt's latest packet again every second
    std::size_t per_second;              // attempts started a second from all of them
    bool complete;                       // real dialers that finish the handshake
  };
  const Case cases[] = {
      {"256 half-open kept alive", 32, true, 0, false},
      {"1024 half-open kept alive", 128, true, 0, false},
      {"2000 Initials a second", 0, false, 2000, false},
      {"full handshakes at 1200 a second", 0, false, 1200, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Net net;
    auto cfg = std::make_shared<TransportConfig>();
    if (k.complete) {
      // Lower than the default, so that a flood slowed by a busy machine
      // still goes past it; the member's own share stays as it is.
      cfg->handshake_rate = 32;
    }
    auto server = net.bind({kAlpn}, cfg);
    auto member = bind_at(net, {127, 0, 0, 20});
    auto capture = net.bind({kAlpn});
    net.run(
        [&]() -> Task<void> {
          auto ex = co_await asio::this_coro::executor;
          auto acceptor = std::make_shared<Acceptor>();
          asio::co_spawn(ex, Acceptor::run(acceptor, server), asio::detached);
          const SocketAddress to = v4_addr(server).direct.at(0);

          std::vector<std::shared_ptr<Forger>> forgers;
          auto full = std::make_shared<FullDials>();
          full->to = v4_addr(server);
          if (k.complete) {
            for (std::uint8_t h = 0; h < kFloodHosts; ++h)
              full->eps.push_back(bind_at(net, {127, 0, 0, static_cast<std::uint8_t>(2 + h)}));
          } else {
            auto raw = co_await first_flights(capture, server.id(), 64, kAlpn);
            std::vector<Flight> flights;
            for (const auto& r : raw)
              if (auto f = Flight::parse(r)) flights.push_back(std::move(*f));
            CO_ASSERT_EQ(flights.size(), raw.size());
            for (std::uint8_t h = 0; h < kFloodHosts; ++h) {
              auto f = std::make_shared<Forger>(ex, std::array<std::uint8_t, 4>{127, 0, 0, static_cast<std::uint8_t>(2 + h)},
                                                to, flights);
              f->start(k.kept_alive ? std::optional<std::chrono::nanoseconds>(1s) : std::nullopt);
              for (std::size_t i = 0; i < k.at_once; ++i) f->dial();
              forgers.push_back(std::move(f));
            }
          }

          // Further attempts, spread over the addresses, until the member is done.
          bool flooding = true, paced = false;
          std::size_t started = 0;
          auto pace = [&]() -> Task<void> {
            const auto t0 = std::chrono::steady_clock::now();
            while (flooding && k.per_second > 0) {
              co_await sleep(5ms);
              const auto due = static_cast<std::size_t>(
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * k.per_second);
              for (; started < due; ++started) {
                const std::size_t h = started % kFloodHosts;
                if (!k.complete) {
                  forgers[h]->dial();
                } else if (full->in_flight < 512) {
                  ++full->in_flight;
                  asio::co_spawn(ex, FullDials::one(full, h), asio::detached);
                }
              }
            }
            paced = true;
          };
          asio::co_spawn(ex, pace(), asio::detached);

          // The flood bites before the member dials.
          auto answered = [&] {
            std::size_t n = 0;
            for (const auto& f : forgers) n += f->retries_answered();
            return n;
          };
          for (int i = 0; i < 400 && server.stats().half_open + acceptor->completed + answered() < 100; ++i)
            co_await sleep(50ms);
          EXPECT_GE(server.stats().half_open + acceptor->completed + answered(), 100u) << k.name;

          int admitted = 0;
          for (int i = 0; i < 10; ++i) {
            auto r = co_await (member.connect(v4_addr(server), kAlpn) || sleep(20s));
            if (r.index() == 0 && std::get<0>(r)) {
              ++admitted;
              std::get<0>(r)->close(0, "");
            } else if (r.index() == 0) {
              ADD_FAILURE() << k.name << ": dial " << i << ": " << std::get<0>(r).error().message;
            }
          }
          EXPECT_EQ(admitted, 10) << k.name;
          if (k.complete) {
            // The flood was held to its share, not served at its pace.
            for (int i = 0; i < 400 && server.stats().rate_refused == 0; ++i) co_await sleep(50ms);
            EXPECT_GT(server.stats().rate_refused, 0u) << k.name;
          }

          flooding = false;
          for (int i = 0; i < 400 && !paced; ++i) co_await sleep(10ms);
          for (auto& f : forgers) f->stop();
          for (int i = 0; i < 400 && full->in_flight > 0; ++i) co_await sleep(50ms);
          server.close(0, "");
        }(),
        120s);
  }
}

// What the allocator counts as in use by the whole process.
std::int64_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
}

TEST(QuicFloods, half_open_attempts_hold_a_bounded_amount_each_and_give_it_back) {
  // What one half-open attempt may make the acceptor hold, at most.
  constexpr std::int64_t kPerAttempt = 128 << 10;
  Net net;
  auto cfg = std::make_shared<TransportConfig>();
  cfg->handshake_rate = 100000;  // the table fills at once
  cfg->retry_threshold = 0;      // each attempt answers a Retry: one flight serves many
  cfg->half_open_timeout = 2s;
  auto server = net.bind({kAlpn}, cfg);
  auto capture = net.bind({kAlpn});
  net.run(
      [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto acceptor = std::make_shared<Acceptor>();
        asio::co_spawn(ex, Acceptor::run(acceptor, server), asio::detached);
        auto raw = co_await first_flights(capture, server.id(), 32, kAlpn);
        std::vector<Flight> flights;
        for (const auto& r : raw)
          if (auto f = Flight::parse(r)) flights.push_back(std::move(*f));
        CO_ASSERT_EQ(flights.size(), raw.size());
        std::vector<std::shared_ptr<Forger>> forgers;
        for (std::uint8_t h = 0; h < kFloodHosts; ++h)
          forgers.push_back(std::make_shared<Forger>(
              ex, std::array<std::uint8_t, 4>{127, 0, 0, static_cast<std::uint8_t>(2 + h)}, v4_addr(server).direct.at(0),
              flights));
        // The process's own ups and downs settle before the count starts.
        for (int i = 0; i < 3; ++i) co_await sleep(50ms);
        const std::int64_t before = heap_in_use();
        const std::size_t places = cfg->max_half_open;
        for (auto& f : forgers) {
          f->start(std::nullopt);
          for (std::size_t i = 0; i < places / kFloodHosts; ++i) f->dial();
        }
        for (int i = 0; i < 400 && server.stats().half_open < places; ++i) co_await sleep(10ms);
        CO_ASSERT_EQ(server.stats().half_open, places);
        const std::int64_t held = heap_in_use() - before;
        EXPECT_LE(held, kPerAttempt * static_cast<std::int64_t>(places)) << held / static_cast<std::int64_t>(places)
                                                                          << " bytes an attempt";
        for (auto& f : forgers) f->stop();
        for (int i = 0; i < 400 && server.stats().half_open > 0; ++i) co_await sleep(25ms);
        CO_ASSERT_EQ(server.stats().half_open, 0u);
        // Everything they held was let go (within what the table's own
        // buckets keep).
        EXPECT_LE(heap_in_use() - before, std::int64_t{1} << 20);
        server.close(0, "");
      }(),
      60s);
}

}  // namespace
}  // namespace zyl::platform::quic::testing
