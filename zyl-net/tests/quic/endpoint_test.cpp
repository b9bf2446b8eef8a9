// The endpoint wrapper over real loopback sockets, driven from an ordinary
// thread through the network runtime as the network host drives it.
#include "zyl/net/endpoint.hpp"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/accept_one.hpp"
#include "zyl/platform/runtime.hpp"

namespace zyl::net::endpoint {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Runs the endpoint wrapper on real sockets and checks identities, addresses, dials, refusals and
// closing. The test thread stays outside the runtime: asynchronous calls go in through block_on,
// and only the accepting side of a dial is spawned, so that it can progress while the test thread
// waits for the dialing side. Each fixture test gets its own runtime and binds its own endpoints
// under generated keys. The last test needs neither and looks only at settings and error texts.
class EndpointWrapper : public ::testing::Test {
 protected:
  std::unique_ptr<platform::Runtime> rt = platform::Runtime::start().value();

  std::expected<QuicEndpoint, EndpointError> bind_with(const proto::identity::SigningKey& key,
                                                        std::vector<std::string> alpns, BindMode mode,
                                                        RelayChoice relay = RelayChoice::disabled()) {
    return platform::block_on(*rt, bind(key, relay, true, std::move(alpns), mode));
  }
  // The address of an endpoint that existed and is gone: nothing answers there.
  EndpointAddr vanished_addr() {
    auto ep = must_bind({"zyl-core/net/0"});
    // Read while the endpoint is still open. wait_idle then lets the close run to its end before
    // the address is handed out.
    auto addr = local_addr(ep);
    ep.close(0, "");
    platform::block_on(*rt, ep.wait_idle());
    return addr;
  }
  QuicEndpoint must_bind(std::vector<std::string> alpns) {
    auto ep = bind_with(proto::identity::generate_key(), std::move(alpns), BindMode::loopback());
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().fmt());
    return *ep;
  }
  // Dials and accepts at once; the acceptor's connection after its handshake.
  // The dial names the acceptor's IPv4 address alone: a second address
  // raced under load would leave the acceptor an attempt the dialer dropped.
  std::pair<std::expected<Connection, EndpointError>, std::optional<Connection>> dial(
      const QuicEndpoint& from, const QuicEndpoint& to, std::string alpn) {
    // Shared with the spawned task, which may outlive this call when the dial fails and must still
    // have somewhere to put its result.
    auto accepted = std::make_shared<tests::Accepted>();
    auto result = accepted->get_future();
    // Has to be running before the dial, because block_on holds this thread until the dial ends
    // and nobody else would accept.
    rt->spawn(tests::accept_one(to, accepted));
    EndpointAddr v4 = local_addr(to);
    std::erase_if(v4.direct, [](const auto& a) { return a.v6; });
    auto dialed = platform::block_on(*rt, connect(from, v4, std::move(alpn)));
    // A failed dial returns at once, since the acceptor may never get a connection to report.
    // Otherwise the wait is limited to 60 seconds, and get() is called only on a ready future, so
    // it cannot block.
    if (!dialed || result.wait_for(60s) != std::future_status::ready) return {std::move(dialed), std::nullopt};
    return {std::move(dialed), result.get()};
  }
};

TEST_F(EndpointWrapper, a_loopback_bind_listens_on_both_loopback_addresses_with_ports_the_system_picks) {
  auto key = proto::identity::generate_key();
  auto ep = bind_with(key, {"zyl-core/net/0", "zyl-core/pair/0"}, BindMode::loopback());
  ASSERT_TRUE(ep.has_value()) << ep.error().fmt();
  auto addr = local_addr(*ep);
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(addr.direct.empty());
  for (const auto& a : addr.direct) {
    EXPECT_TRUE(a.is_loopback()) << a.to_string();
    EXPECT_NE(a.port, 0);
  }
  EXPECT_EQ(endpoint_id_hex(*ep), proto::identity::public_key_hex(proto::identity::verifying_key(key)));
  EXPECT_EQ(endpoint_id(*ep), proto::identity::verifying_key(key));
  EXPECT_EQ(ep->alpns(), (std::vector<std::string>{"zyl-core/net/0", "zyl-core/pair/0"}));
  // The handle must refer to the same endpoint, not to a second one with equal settings.
  EXPECT_TRUE(endpoint_handle(*ep).same_as(*ep));

  // The same key twice: two endpoints, one id.
  auto again = bind_with(key, {"zyl-core/net/0"}, BindMode::loopback());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(endpoint_id_hex(*again), endpoint_id_hex(*ep));
  // Both endpoints are open at once, so they cannot share a port, and their addresses differ
  // although the ids are equal.
  EXPECT_NE(local_addr(*again).direct, addr.direct);
}

TEST_F(EndpointWrapper, a_port_bind_takes_that_port_on_both_families_and_a_taken_port_fails_the_bind) {
  std::uint16_t port = 0;
  // Takes a port the system has just given out and got back, so the test does not depend on a
  // fixed number.
  for (const auto& a : vanished_addr().direct)
    if (!a.v6) port = a.port;
  ASSERT_NE(port, 0);

  auto ep = bind_with(proto::identity::generate_key(), {"zyl-core/net/0"}, BindMode::on_port(port));
  ASSERT_TRUE(ep.has_value()) << ep.error().fmt();
  for (const auto& s : ep->bound_sockets()) {
    // A port bind listens on the wildcard address, unlike the loopback bind above.
    EXPECT_TRUE(s.is_unspecified());
    EXPECT_EQ(s.port, port);
  }
  // The first endpoint still holds the port. A new key makes no difference, because the conflict
  // is between sockets, not identities.
  auto taken = bind_with(proto::identity::generate_key(), {"zyl-core/net/0"}, BindMode::on_port(port));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind, EndpointError::Kind::Bind);
  EXPECT_THAT(taken.error().fmt(), StartsWith("endpoint bind failed: "));
  EXPECT_THAT(taken.error().fmt(), HasSubstr("address already in use"));
}

TEST_F(EndpointWrapper, relay_maps_cannot_be_used) {
  auto map = std::make_shared<const RelayMap>(RelayMap{{"https://relay.example/"}});
  // A relay map fails the bind itself; the caller does not get an endpoint that quietly works
  // without relays.
  auto r = bind_with(proto::identity::generate_key(), {"zyl-core/net/0"}, BindMode::loopback(), RelayChoice::custom(map));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt(), "endpoint bind failed: relay servers are not supported by this endpoint");
}

TEST_F(EndpointWrapper, without_relays_or_lookup_a_direct_address_still_reaches_the_endpoint) {
  auto server = must_bind({"zyl-core/net/0", "zyl-core/pair/0"});
  auto client = must_bind({"zyl-core/net/0"});
  // The client was bound with the net protocol alone and still dials the pair protocol: the bound
  // list governs what an endpoint accepts, while a dial names its own protocol.
  auto [dialed, accepted] = dial(client, server, "zyl-core/pair/0");
  ASSERT_TRUE(dialed.has_value()) << dialed.error().fmt();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->alpn(), "zyl-core/pair/0");
  EXPECT_EQ(accepted->remote_id(), client.id());
  // The acceptor sees the dialer's own socket, so the address dials back.
  auto back = remote_addr(*accepted);
  // Guards the index below as well as checking that a single path is reported.
  ASSERT_EQ(back.direct.size(), 1u);
  EXPECT_THAT(local_addr(client).direct, ::testing::Contains(back.direct[0]));
  auto json = addr_to_json(remote_addr(*dialed));
  // The address must survive the trip through JSON unchanged, so the parsed value is compared with
  // the original.
  auto parsed = addr_from_json(json);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, remote_addr(*dialed));

  // Once closed, no path is left to report.
  dialed->close(0, "done");
  // Waits until the close has taken effect; only then is the empty address list expected.
  platform::block_on(*rt, dialed->closed());
  EXPECT_TRUE(remote_addr(*dialed).direct.empty());
}

TEST_F(EndpointWrapper, dial_net_to_an_endpoint_without_the_net_protocol_fails_as_a_connect_error) {
  auto pair_only = must_bind({"zyl-core/pair/0"});
  auto client = must_bind({"zyl-core/net/0"});
  // The two sides share no protocol, so the dial must fail although the address is right and the
  // peer is listening.
  auto r = platform::block_on(*rt, dial_net(client, local_addr(pair_only)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, EndpointError::Kind::Connect);
  EXPECT_THAT(r.error().fmt(), StartsWith("connect failed: "));

  // An id without any address: with no relay and no lookup there is nowhere to send, and that too
  // is reported as a connect error.
  auto by_id_only = platform::block_on(*rt, dial_net(client, EndpointAddr::from_id(pair_only.id())));
  ASSERT_FALSE(by_id_only.has_value());
  EXPECT_THAT(by_id_only.error().fmt(), StartsWith("connect failed: "));
}

TEST_F(EndpointWrapper, a_dial_under_the_hosts_bound_ends_at_the_bound) {
  auto client = must_bind({"zyl-core/net/0"});
  // A peer that never answers.
  EndpointAddr silent = vanished_addr();
  // Carries a dial error's own text into the IoError, so a dial that gave up early could not be
  // mistaken for the bound expiring.
  auto task = [](QuicEndpoint ep, EndpointAddr to) -> platform::Task<IoResult<int>> {
    auto c = co_await dial_net(ep, std::move(to));
    if (!c) co_return std::unexpected(IoError(ErrorKind::Other, c.error().fmt()));
    co_return 1;
  };
  auto r = platform::block_on_bounded(*rt, task(client, silent), 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, platform::bound_expired_message(300ms));
}

TEST_F(EndpointWrapper, accept_next_gives_none_once_the_endpoint_is_closed) {
  auto ep = must_bind({"zyl-core/net/0"});
  // Closed before anyone waits. accept_next must notice this and return, since the block_on below
  // has no time limit.
  ep.close(0, "");
  auto r = platform::block_on(*rt, accept_next(ep));
  EXPECT_FALSE(r.has_value());
}

TEST(EndpointWrapperConfig, transport_settings_keep_alive_fifteen_seconds_and_time_out_after_sixty) {
  auto cfg = transport_config();
  // A quarter of the idle timeout, so a quiet connection gets several keep-alives before it would
  // be dropped.
  EXPECT_EQ(cfg->keep_alive, 15s);
  EXPECT_EQ(cfg->idle_timeout, 60s);
  EXPECT_EQ(EndpointError::connect("x").fmt(), "connect failed: x");
  EXPECT_EQ(EndpointError::bind("y").fmt(), "endpoint bind failed: y");
}

}  // namespace
}  // namespace zyl::net::endpoint
