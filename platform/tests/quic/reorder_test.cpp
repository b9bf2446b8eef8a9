// A path that reorders: a UDP forwarder on loopback holds back one datagram
// in 50 of the sending side's for 20 ms, as links that bond, balance or
// retransmit below IP do. A late datagram must not pass for a lost one once
// the sender has seen one come back.
#include <asio/experimental/awaitable_operators.hpp>

#include "relay.hpp"

namespace zyl::platform::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr const char* kAlpn = "zyl-test/reorder/0";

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
    Relay fwd(v4_addr(server).direct.at(0), RelayPath{.late_every = 50, .late = 20ms});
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
          const std::uint64_t late = fwd.late();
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
