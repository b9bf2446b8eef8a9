// A fetch over real QUIC between two nodes whose link passes through a relay
// the test can cut: the serving side's records never reach the fetcher.
#include <future>

#include <gtest/gtest.h>

#include "nethost/fixture.hpp"
#include "support/udp_relay.hpp"
#include "xfer.hpp"
#include "xfer.quic/two_nodes.hpp"
#include "zyl/net/endpoint.hpp"

namespace zyl::daemon::tests::xfer {
namespace {

using testsupport::Node;
using testsupport::UdpRelay;

// A's address as B dials it: through the relay.
platform::quic::EndpointAddr through(const Node& a, const UdpRelay& relay) {
  auto addr = a.host->local_addr();
  addr.direct = {*platform::quic::SocketAddress::parse(relay.where())};
  return addr;
}

std::uint16_t v4_port(const Node& n) {
  for (const auto& d : n.host->local_addr().direct)
    if (!d.v6) return d.port;
  return 0;
}

class SilentFetcher : public testsupport::HomeTest {};

// Records the fetcher never acknowledged are not a file sent: serve fails
// once its peer has been silent for the bound, the stream is reset, and the
// fetcher, once it hears again, fails too and keeps its part file.
TEST_F(SilentFetcher, a_serve_whose_records_the_peer_never_acknowledged_fails_and_the_fetch_keeps_its_part_file) {
  Node a = Node::start();
  Node b = Node::start();
  auto ca = a.brain();
  auto cb = b.brain();
  UdpRelay relay(v4_port(a));
  ASSERT_NE(relay.port(), 0);
  ASSERT_NE(v4_port(a), 0);
  const auto conn = brain::net_dial(cb, platform::quic::addr_to_json(through(a, relay)), 1);
  ASSERT_TRUE(conn) << conn.error().message;

  const fs::path root = dir_ / "root";
  const std::string src = payload(150000);
  write_file(root / "f.bin", src);
  const fs::path dest = dir_ / "got" / "f.bin";
  relay.cut_to_dialer(true);
  a.host->set_op_bound(300ms);
  auto fetched = std::async(std::launch::async, [&] {
    return dx::fetch(cb, conn->conn_id, "ling", "f.bin", dest, "s1", 2, dir_ / "prog-b");
  });
  const auto s = wait_for_stream_excluding(ca, {}, testsupport::kPatientStreamPolls);
  auto out = dx::serve(ca, s.stream_id, "ling", s.remote_id_hex, 0, root, dir_ / "prog-a");
  ASSERT_FALSE(out) << out->debug();
  EXPECT_NE(out.error().message.find("exceeded the 300ms bound (peer unresponsive)"), std::string::npos)
      << out.error().message;
  EXPECT_GT(relay.dropped_to_dialer(), 0u);

  relay.cut_to_dialer(false);
  auto got = fetched.get();
  ASSERT_FALSE(got) << "fetched " << *got;
  EXPECT_TRUE(fs::exists(dx::temp_path(dest, "s1")));
  EXPECT_FALSE(fs::exists(dest));
  a.host->set_op_bound(10s);
}

}  // namespace
}  // namespace zyl::daemon::tests::xfer
