// A node flooded with connections that never speak stays open to those that
// do: a joiner with the right code pairs, and a member's dials are admitted.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nethost/fixture.hpp"
#include "pairing/support.hpp"
#include "zyl/net/mesh/membership.hpp"

namespace zyl::testsupport {
namespace {

namespace q = platform::quic;

// Strangers at 127.0.0.1 to 127.0.0.8, each holding 8 connections on one
// protocol that never send a byte, each dialled again the moment the node
// closes it. Kept until the process ends, like the hosts they dial; their
// dialling stops with the flood.
class Flood {
 public:
  static constexpr std::size_t kAddresses = 8;
  static constexpr std::size_t kPerAddress = 8;

  Flood(const q::EndpointAddr& to, const std::string& alpn) : rt_(platform::Runtime::start().value().release()) {
    for (std::uint8_t k = 1; k <= kAddresses; ++k) {
      q::EndpointOptions o;
      o.secret_key = q::SecretKey::generate();
      o.alpns = {alpn};
      o.bind = q::BindMode::at(q::SocketAddress::v4_addr({127, 0, 0, k}, 0));
      auto e = q::Endpoint::bind(rt_->executor(), std::move(o)).value();
      for (std::size_t i = 0; i < kPerAddress; ++i) rt_->spawn(hold(e, to, alpn, st_));
      eps_.push_back(std::move(e));
    }
  }
  ~Flood() {
    st_->stop = true;
    for (const auto& e : eps_) e.close(0, "");
    EXPECT_TRUE(wait_until([&] { return st_->ended.load() == kAddresses * kPerAddress; }));
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Every one of them holds an open connection at once.
  bool filled() const { return wait_until([&] { return st_->open.load() == kAddresses * kPerAddress; }); }
  // Connections the node closed (to make room, or at their bound).
  std::uint64_t closed() const { return st_->closed.load(); }

 private:
  struct State {
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> open{0}, ended{0};
    std::atomic<std::uint64_t> closed{0};
  };

  static platform::Task<void> hold(q::Endpoint e, q::EndpointAddr to, std::string alpn, std::shared_ptr<State> st) {
    while (!st->stop.load()) {
      auto c = co_await e.connect(to, alpn);
      if (!c) continue;
      ++st->open;
      (void)co_await c->closed();
      --st->open;
      ++st->closed;
    }
    ++st->ended;
  }

  platform::Runtime* rt_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::vector<q::Endpoint> eps_;
};

std::shared_ptr<nh::Host> member_host() {
  auto o = loopback_options();
  net::mesh::SubnetMembership m;
  m.name = "lab";
  m.seed.assign(20, 7);
  m.epoch = 1;
  o.membership = std::make_shared<const net::mesh::MembershipSource>([m] { return std::vector{m}; });
  return nh::start(std::move(o)).value();
}

q::EndpointAddr ipv4_addr(const nh::Host& h) {
  auto to = h.local_addr();
  std::erase_if(to.direct, [](const q::SocketAddress& a) { return a.v6; });
  return to;
}

class Flooded : public PairingHome {
 protected:
  Endpoints eps;
};

// Once, a stranger holding every place for connections not yet admitted
// kept joiners out as "busy" with no ceremony running, and members out as
// "not a subnet member", every time; each place freed went back to it.
TEST_F(Flooded, a_joiner_pairs_and_a_member_is_admitted_every_time_beside_silent_connections_from_eight_addresses) {
  hold_subnet("lab");
  for (const char* alpn : {"zyl-core/pair/0", "zyl-core/net/0"}) {
    SCOPED_TRACE(alpn);
    auto a = member_host(), b = member_host();
    // Each dial within a second, or it fails.
    b->set_op_bound(1s);
    const auto to = ipv4_addr(*a);
    Flood flood(to, alpn);
    ASSERT_TRUE(flood.filled());

    auto joined = platform::block_on(*eps.rt, ph::pair_join(eps.joiner, "lab", code_at(tclock.step()), to));
    ASSERT_TRUE(joined.has_value()) << joined.error().display();
    EXPECT_EQ(*joined, "joined subnet 'lab'");
    for (int i = 0; i < 10; ++i) {
      auto dialled = b->dial(*nh::wrap_addr(to));
      ASSERT_TRUE(dialled.has_value()) << "dial " << i << ": " << dialled.error().message;
    }
    EXPECT_EQ(nh::conn_count(*b), 10u);
    // The strangers' connections made room for them.
    EXPECT_GT(flood.closed(), 0u);
  }
}

}  // namespace
}  // namespace zyl::testsupport
