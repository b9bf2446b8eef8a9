// Paths that lose much: through a forwarder on loopback that loses a seeded
// share of the datagrams each way, a transfer lands or fails at its own
// bound, and a connection is closed as carrying nothing only when it does.
#include <asio/experimental/awaitable_operators.hpp>

#include "relay.hpp"

namespace zyl::platform::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* kAlpn = "zyl-test/lossy/0";

// The datagrams and controller of a LAN.
std::shared_ptr<TransportConfig> lan_config() {
  auto cfg = std::make_shared<TransportConfig>();
  cfg->large_loopback_datagrams = false;
  cfg->loopback_congestion = CongestionControl::Bbr2;
  return cfg;
}

// The server sends the dialer a stream through `path` for `exposure`:
// what the dialer received by then, and the error that ended it, if any.
// The path loses from the handshake's end on: a handshake has a few seconds
// in all, and what is tested here is the connection it made.
Received exposed(std::shared_ptr<TransportConfig> cfg, RelayPath path, std::chrono::seconds exposure,
                 std::uint64_t total = std::uint64_t{1} << 40) {
  Net net;
  auto server = net.bind({kAlpn}, cfg);
  auto client = net.bind({kAlpn}, cfg);
  path.lose_from_start = false;
  Relay fwd(v4_addr(server).direct.at(0), path);
  auto got = std::make_shared<Received>();
  net.run(
      [&]() -> Task<void> {
        EndpointAddr via{server.id(), std::nullopt, {fwd.address()}};
        auto [d, a] = co_await (client.connect(via, kAlpn) && accept_one(server));
        CO_ASSERT_TRUE(d && a);
        fwd.start_losing();
        auto s = co_await a->open_bi();
        CO_ASSERT_TRUE(s);
        auto read = [](Connection c, std::shared_ptr<Received> out) -> Task<void> {
          auto in = co_await c.accept_bi();
          if (!in) {
            out->error = in.error();
            co_return;
          }
          *out = co_await recv_pattern(in->second, 3);
        };
        co_await ((send_pattern(s->first, 3, total) && read(*d, got)) || sleep(exposure));
        d->close(0, "");
        a->close(0, "");
      }(),
      exposure + 60s);
  return *got;
}

// 35 and 50 % lost each way, 10 ms each way, for 20 s: runs of probe
// timeouts with nothing acknowledged are common, and data moves again after
// them. The rule for a path that carries nothing is given a second, so
// that it would bite within the test if it took those runs for a dead path.
TEST(QuicLossyPath, is_not_closed_while_data_moves) {
  struct Case {
    int loss_pct;
    std::uint64_t seed;
  };
  const Case cases[] = {{35, 1}, {50, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.loss_pct << " % lost, seed " << c.seed);
    auto cfg = lan_config();
    cfg->dead_path_timeout = 1s;
    // A narrow window: a hole holds the sender back, and then only its
    // resends are in flight, as when a fast stream's window fills.
    cfg->stream_window = cfg->max_stream_window = 64u << 10;
    const Received got = exposed(cfg, RelayPath{.loss_pct = c.loss_pct, .delay = 10ms, .seed = c.seed}, 20s);
    EXPECT_FALSE(got.error.has_value()) << got.error->message << " after " << got.bytes << " bytes";
  }
}

// Nothing passes any more: the connection closes by the idle timeout,
// which says what happened, and not as a path too narrow.
TEST(QuicLossyPath, that_carries_nothing_times_out) {
  auto cfg = lan_config();
  cfg->idle_timeout = 2s;
  cfg->dead_path_timeout = 1s;
  Net net;
  auto server = net.bind({kAlpn}, cfg);
  auto client = net.bind({kAlpn}, cfg);
  Relay fwd(v4_addr(server).direct.at(0), RelayPath{});
  net.run(
      [&]() -> Task<void> {
        EndpointAddr via{server.id(), std::nullopt, {fwd.address()}};
        auto [d, a] = co_await (client.connect(via, kAlpn) && accept_one(server));
        CO_ASSERT_TRUE(d && a);
        auto s = co_await a->open_bi();
        CO_ASSERT_TRUE(s);
        fwd.cut();
        auto [sent, why] = co_await (send_pattern(s->first, 5, 8u << 20) && a->closed());
        EXPECT_FALSE(sent);
        EXPECT_EQ(why.kind, CloseReason::Kind::TimedOut) << why.text;
        const CloseReason dialer_why = co_await d->closed();
        EXPECT_EQ(dialer_why.kind, CloseReason::Kind::TimedOut) << dialer_why.text;
      }(),
      60s);
}

// A fifth of what a fast stream with the widest windows sends lost, 40 ms
// each way: its receiver holds more than a thousand holes at times, which
// it must take for loss, not for an attack. It lands, or is still moving
// at the end.
TEST(QuicLossyPath, a_fast_stream_at_a_fifth_lost_is_no_protocol_violation) {
  auto cfg = lan_config();
  cfg->stream_window = cfg->max_stream_window;
  const Received got =
      exposed(cfg, RelayPath{.loss_pct = 20, .loss_one_way = true, .delay = 40ms, .seed = 5}, 30s, 1u << 30);
  EXPECT_FALSE(got.error.has_value()) << got.error->message << " after " << got.bytes << " bytes";
}

}  // namespace
}  // namespace zyl::platform::quic::testing
