// Admission of new connections: first packets from addresses that never
// answer must not hold the places that a real dialer needs.
#include <map>
#include <random>

#include <asio/detached.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>

#include "forger.hpp"

namespace zyl::platform::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* kAlpn = "zyl-test/a/0";

// A datagram shaped like a client's first Initial packet, with random
// connection ids and random contents.
Bytes initial_looking(std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes b;
  b.push_back(static_cast<std::uint8_t>(0xc0 | (byte(rng) & 0x03)));
  for (std::uint8_t v : {0, 0, 0, 1}) b.push_back(v);
  for (int part = 0; part < 2; ++part) {
    const int len = 8 + byte(rng) % 13;
    b.push_back(static_cast<std::uint8_t>(len));
    for (int i = 0; i < len; ++i) b.push_back(static_cast<std::uint8_t>(byte(rng)));
  }
  b.push_back(0);  // no token
  const std::size_t rest = 1200 - b.size() - 2;
  b.push_back(static_cast<std::uint8_t>(0x40 | (rest >> 8)));
  b.push_back(static_cast<std::uint8_t>(rest & 0xff));
  while (b.size() < 1200) b.push_back(static_cast<std::uint8_t>(byte(rng)));
  return b;
}

TEST(QuicAdmission, a_flood_of_first_packets_leaves_room_for_a_real_dial_and_gives_its_slots_back) {
  Net net;
  auto cfg = std::make_shared<TransportConfig>();
  cfg->half_open_timeout = 500ms;
  auto server = net.bind({kAlpn}, cfg);
  auto client = net.bind({kAlpn});
  net.run([&]() -> Task<void> {
    auto flights = co_await first_flights(client, server.id(), 300, kAlpn);
    CO_ASSERT_EQ(flights.size(), 300u);
    std::mt19937 rng(14);
    for (int i = 0; i < 100; ++i) flights.push_back(initial_looking(rng));

    Sink flooder(co_await asio::this_coro::executor);
    const SocketAddress to = v4_addr(server).direct.at(0);
    for (const auto& f : flights) flooder.send_to(to, f);

    // Everyone else is still admitted, and at once (the bound is generous).
    auto r = co_await (client.connect(v4_addr(server), kAlpn) || sleep(10s));
    CO_ASSERT_EQ(r.index(), 0u);
    auto& dialed = std::get<0>(r);
    EXPECT_TRUE(dialed.has_value()) << dialed.error().message;
    const auto st = server.stats();
    EXPECT_GE(st.retries_sent, 1u);
    EXPECT_LE(st.half_open, cfg->retry_threshold + 1);

    // The flood's half-open handshakes give their slots back on their own.
    for (int i = 0; i < 200 && server.stats().half_open > 0; ++i) co_await sleep(50ms);
    EXPECT_EQ(server.stats().half_open, 0u);
    if (dialed) dialed->close(0, "");
  }());
}

// Half-open attempts as the acceptor hands them out, in order of arrival,
// each watched until its handshake fails.
struct Attempts {
  std::vector<SocketAddress> from;
  std::vector<bool> failed;
  std::vector<std::string> why;

  static Task<void> watch(std::shared_ptr<Attempts> self, std::size_t i, Connecting c) {
    auto r = co_await c.established();
    if (!r) self->why[i] = r.error().message;
    self->failed[i] = true;
  }
  static Task<void> run(std::shared_ptr<Attempts> self, Endpoint ep) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto inc = co_await ep.accept();
      if (!inc) co_return;
      auto c = inc->accept();
      if (!c) continue;
      self->from.push_back(inc->remote_address());
      self->failed.push_back(false);
      self->why.emplace_back();
      asio::co_spawn(ex, watch(self, self->from.size() - 1, std::move(*c)), asio::detached);
    }
  }
};

TEST(QuicAdmission, a_full_half_open_table_sheds_the_oldest_attempt_of_the_source_holding_most) {
  Net net;
  auto cfg = std::make_shared<TransportConfig>();
  cfg->retry_threshold = 1000;  // the table alone decides
  cfg->max_half_open = 5;
  cfg->max_half_open_per_source = 3;
  cfg->half_open_timeout = 60s;
  cfg->handshake_rate = 100000;
  auto server = net.bind({kAlpn}, cfg);
  auto client = net.bind({kAlpn});
  // Each step: one more attempt from a source (A to D), and which earlier
  // attempt (by arrival, from 0) gives its place up, if any.
  struct Step {
    char source;
    int shed;
  };
  const Step steps[] = {
      {'A', -1}, {'A', -1}, {'A', -1},
      {'A', 0},                      // A is at its share: its own oldest goes
      {'B', -1}, {'C', -1},          // the table is full: A3 B C
      {'D', 1},                      // A holds most
      {'D', 2},                      // A still holds most
      {'D', 6},                      // D holds most; B and C, alone, stay
  };
  net.run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto flights = co_await first_flights(client, server.id(), std::size(steps), kAlpn);
    CO_ASSERT_EQ(flights.size(), std::size(steps));
    std::map<char, std::unique_ptr<Sink>> sinks;
    for (char c : {'A', 'B', 'C', 'D'})
      sinks[c] = std::make_unique<Sink>(ex, std::array<std::uint8_t, 4>{127, 0, 0, static_cast<std::uint8_t>(2 + c - 'A')});
    auto seen = std::make_shared<Attempts>();
    asio::co_spawn(ex, Attempts::run(seen, server), asio::detached);
    const SocketAddress to = v4_addr(server).direct.at(0);
    std::vector<bool> want(std::size(steps), false);
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      sinks[steps[i].source]->send_to(to, flights[i]);
      for (int t = 0; t < 400 && seen->from.size() <= i; ++t) co_await sleep(25ms);
      if (seen->from.size() != i + 1) {
        ADD_FAILURE() << "step " << i << ": the attempt was not taken";
        co_return;
      }
      EXPECT_EQ(seen->from[i].ip[3], 2 + steps[i].source - 'A') << "step " << i;
      if (steps[i].shed >= 0) want[static_cast<std::size_t>(steps[i].shed)] = true;
      const auto shed = static_cast<std::size_t>(std::count(want.begin(), want.end(), true));
      for (int t = 0; t < 400 && std::count(seen->failed.begin(), seen->failed.end(), true) < static_cast<long>(shed); ++t)
        co_await sleep(25ms);
      for (std::size_t j = 0; j <= i; ++j) {
        EXPECT_EQ(seen->failed[j], want[j]) << "step " << i << ", attempt " << j;
        if (want[j]) {
          EXPECT_THAT(seen->why[j], ::testing::HasSubstr("shed"));
        }
      }
      EXPECT_EQ(server.stats().shed, shed) << "step " << i;
      EXPECT_LE(server.stats().half_open, cfg->max_half_open);
    }
    EXPECT_EQ(server.stats().refused, 0u);
    server.close(0, "");
  }());
}

TEST(QuicAdmission, a_half_open_handshake_ends_on_time_whatever_its_dialer_repeats) {
  Net net;
  auto cfg = std::make_shared<TransportConfig>();
  cfg->half_open_timeout = 1s;
  cfg->handshake_timeout = 120s;
  auto server = net.bind({kAlpn}, cfg);
  auto client = net.bind({kAlpn});
  net.run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto raw = co_await first_flights(client, server.id(), 1, kAlpn);
    CO_ASSERT_EQ(raw.size(), 1u);
    auto flight = Flight::parse(raw[0]);
    CO_ASSERT_TRUE(flight.has_value());
    auto seen = std::make_shared<Attempts>();
    asio::co_spawn(ex, Attempts::run(seen, server), asio::detached);
    // The dialer sends its Initial again ten times a second.
    auto f = std::make_shared<Forger>(ex, std::array<std::uint8_t, 4>{127, 0, 0, 2}, v4_addr(server).direct.at(0),
                                      std::vector<Flight>{*flight});
    f->start(100ms);
    f->dial();
    for (int t = 0; t < 400 && seen->from.empty(); ++t) co_await sleep(25ms);
    CO_ASSERT_EQ(seen->from.size(), 1u);
    // Far less than the handshake timeout, far more than the bound.
    for (int t = 0; t < 300 && !seen->failed[0]; ++t) co_await sleep(100ms);
    EXPECT_TRUE(seen->failed[0]);
    EXPECT_THAT(seen->why[0], ::testing::HasSubstr("timed out"));
    f->stop();
    server.close(0, "");
  }(), 60s);
}

}  // namespace
}  // namespace zyl::platform::quic::testing
