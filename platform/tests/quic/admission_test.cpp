// Admission of new connections under a flood of first packets from an
// address that never answers: such packets must not hold the slots that a
// real dialer needs.
#include <random>

#include <asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>

#include "fixture.hpp"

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

// Genuine first flights, each for a connection id of its own: what a dial
// sends first, caught by a socket that never answers.
Task<std::vector<Bytes>> first_flights(Endpoint& client, const EndpointId& id, std::size_t n) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < n; ++i) {
    // A catcher of its own: the abandoned dial's close goes to the old one.
    Sink catcher(ex);
    EndpointAddr to{id, std::nullopt, {catcher.address()}};
    auto r = co_await (client.connect(to, kAlpn) || catcher.next());
    if (r.index() == 1) out.push_back(std::move(std::get<1>(r)));
  }
  co_return out;
}

TEST(QuicAdmission, a_flood_of_first_packets_leaves_room_for_a_real_dial_and_gives_its_slots_back) {
  Net net;
  auto cfg = std::make_shared<TransportConfig>();
  cfg->half_open_timeout = 500ms;
  auto server = net.bind({kAlpn}, cfg);
  auto client = net.bind({kAlpn});
  net.run([&]() -> Task<void> {
    auto flights = co_await first_flights(client, server.id(), 300);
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

TEST(QuicAdmission, half_open_handshakes_are_bounded_per_source_address) {
  Net net;
  auto cfg = std::make_shared<TransportConfig>();
  cfg->retry_threshold = 1000;  // no address validation: the bound alone holds
  cfg->max_half_open_per_source = 8;
  auto server = net.bind({kAlpn}, cfg);
  auto client = net.bind({kAlpn});
  net.run([&]() -> Task<void> {
    auto flights = co_await first_flights(client, server.id(), 20);
    Sink flooder(co_await asio::this_coro::executor);
    for (const auto& f : flights) flooder.send_to(v4_addr(server).direct.at(0), f);
    auto r = co_await (client.connect(v4_addr(server), kAlpn) || sleep(10s));
    CO_ASSERT_EQ(r.index(), 0u);
    // The dialer shares the flood's address, so it is refused too.
    EXPECT_FALSE(std::get<0>(r).has_value());
    EXPECT_EQ(server.stats().half_open, 8u);
    EXPECT_GE(server.stats().refused, 12u);
  }());
}

}  // namespace
}  // namespace zyl::platform::quic::testing
