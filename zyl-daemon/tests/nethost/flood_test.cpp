// A node flooded by strangers from eight addresses stays open to those who
// belong: a joiner with the right code pairs, and a member dialling from an
// address of its own is admitted every time, whether the strangers say
// nothing, offer a subnet and stall, or say Hello and stall.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nethost/fixture.hpp"
#include "pairing/support.hpp"
#include "zyl/net/mesh/membership.hpp"
#include "zyl/net/mesh/seedproof.hpp"

namespace zyl::testsupport {
namespace {

namespace q = platform::quic;

// What each stranger's connection sends before it stalls.
enum class Says { nothing, offer, hello };

// Strangers at 127.0.0.1 to 127.0.0.8, each holding `per_address`
// connections on one protocol that send what `says` says and then nothing,
// each dialled again the moment the node closes it when `redial`. Kept until
// the process ends, like the hosts they dial; their dialling stops with the
// flood.
class Flood {
 public:
  static constexpr std::uint8_t kAddresses = 8;

  Flood(const q::EndpointAddr& to, const std::string& alpn, std::size_t per_address, Says says, bool redial,
        std::uint64_t step)
      : rt_(platform::Runtime::start().value().release()), total_(kAddresses * per_address), says_(says) {
    for (std::uint8_t k = 1; k <= kAddresses; ++k) {
      q::EndpointOptions o;
      o.secret_key = q::SecretKey::generate();
      o.alpns = {alpn};
      o.bind = q::BindMode::at(q::SocketAddress::v4_addr({127, 0, 0, k}, 0));
      auto e = q::Endpoint::bind(rt_->executor(), std::move(o)).value();
      for (std::size_t i = 0; i < per_address; ++i) rt_->spawn(hold(e, to, alpn, says, redial, step, st_));
      eps_.push_back(std::move(e));
    }
  }
  ~Flood() {
    st_->stop = true;
    for (const auto& e : eps_) e.close(0, "");
    EXPECT_TRUE(wait_until([&] { return st_->ended.load() == total_; }));
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Every one of them holds an open connection at once, or (when it speaks)
  // has said its piece, or been turned away, once.
  bool filled() const {
    if (says_ == Says::nothing) return wait_until([&] { return st_->open.load() == total_; });
    return wait_until([&] { return st_->spoke.load() >= total_; });
  }
  // Connections the node closed (to make room, at a bound, or as busy).
  std::uint64_t closed() const { return st_->closed.load(); }

 private:
  struct State {
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> open{0}, ended{0}, spoke{0};
    std::atomic<std::uint64_t> closed{0};
  };
  using Streams = std::pair<q::SendStream, q::RecvStream>;

  // The stranger's piece; the streams stay open with the connection.
  static platform::Task<std::optional<Streams>> speak(q::Connection c, Says says, std::uint64_t step) {
    if (says == Says::nothing) co_return std::nullopt;
    auto s = co_await c.open_bi();
    if (!s) co_return std::nullopt;
    if (says == Says::hello) {
      // The node answers Announce, then waits for a Spake1 that never comes.
      (void)co_await wire::write_frame(s->first, wire::encode_hello("lab", step, std::nullopt));
      co_return std::move(*s);
    }
    net::mesh::seedproof::SubnetOffer offer;
    offer.names = {"lab"};
    const auto body = net::mesh::seedproof::encode_msg(offer);
    std::vector<std::uint8_t> frame(4 + body.size());
    frame[2] = static_cast<std::uint8_t>(body.size() >> 8);
    frame[3] = static_cast<std::uint8_t>(body.size());
    std::copy(body.begin(), body.end(), frame.begin() + 4);
    if (!co_await s->first.write_all(frame)) co_return std::nullopt;
    // The node answers with its own offer, then waits for proofs.
    std::array<std::uint8_t, 4> head{};
    (void)co_await s->second.read_exact(head);
    co_return std::move(*s);
  }

  static platform::Task<void> hold(q::Endpoint e, q::EndpointAddr to, std::string alpn, Says says, bool redial,
                                   std::uint64_t step, std::shared_ptr<State> st) {
    do {
      auto c = co_await e.connect(to, alpn);
      if (!c) {
        // Turned away before its handshake was done on this side.
        ++st->spoke;
        continue;
      }
      ++st->open;
      auto held = co_await speak(*c, says, step);
      ++st->spoke;
      (void)co_await c->closed();
      --st->open;
      ++st->closed;
    } while (redial && !st->stop.load());
    ++st->ended;
  }

  platform::Runtime* rt_;
  const std::size_t total_;
  const Says says_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::vector<q::Endpoint> eps_;
};

std::shared_ptr<nh::Host> member_host(nh::BindMode bind = nh::BindMode::loopback()) {
  auto o = loopback_options();
  o.bind = bind;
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

q::BindMode at(std::uint8_t k) { return q::BindMode::at(q::SocketAddress::v4_addr({127, 0, 0, k}, 0)); }

class Flooded : public PairingHome {
 protected:
  Endpoints eps;
};

struct Case {
  const char* name;
  const char* alpn;
  std::size_t per_address;
  Says says;
  bool redial;
  // How many tries the joiner may need: 2, or any number while it is told
  // the node is busy with a ceremony.
  bool while_busy;
};

// Once, strangers holding every place for connections not yet admitted kept
// joiners out as "busy" with no ceremony running, and members out as "not a
// subnet member", every time; later, offers that stalled kept members out
// for good, and one Hello that stalled held pairing for a minute.
TEST_F(Flooded, a_joiner_pairs_and_a_member_is_admitted_every_time_beside_strangers_from_eight_addresses) {
  hold_subnet("lab");
  const std::vector<Case> cases = {
      {"8 x 8 silent pairing connections", "zyl-core/pair/0", 8, Says::nothing, true, false},
      {"8 x 8 silent node connections", "zyl-core/net/0", 8, Says::nothing, true, false},
      {"64 offers that stall", "zyl-core/net/0", 8, Says::offer, true, false},
      {"128 offers that stall", "zyl-core/net/0", 16, Says::offer, true, false},
      {"8 Hellos that stall", "zyl-core/pair/0", 1, Says::hello, false, true},
  };
  // The joiner and the member each dial from an address of their own.
  const ep::QuicEndpoint joiner = platform::block_on(
      *eps.rt, ep::bind(proto::identity::generate_key(), ep::RelayChoice::disabled(), true, {"zyl-core/pair/0"},
                        at(10)))
                                      .value();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto a = member_host(), b = member_host(at(9));
    // Each dial within its bound, or it fails: the strangers that redial
    // at once keep the node's two workers busy, and eight copies of this
    // test at once keep a machine busy.
    b->set_op_bound(5s);
    const auto to = ipv4_addr(*a);
    Flood flood(to, k.alpn, k.per_address, k.says, k.redial, tclock.step());
    ASSERT_TRUE(flood.filled());

    const auto give_up = std::chrono::steady_clock::now() + 30s;
    for (int tries = 1;; ++tries) {
      auto joined = platform::block_on(*eps.rt, ph::pair_join(joiner, "lab", code_at(tclock.step()), to));
      if (joined) {
        EXPECT_EQ(*joined, "joined subnet 'lab'");
        break;
      }
      const bool busy = joined.error().kind == daemon::PairJoinError::Kind::RateLimited &&
                        !joined.error().retry_after_secs;
      ASSERT_TRUE(tries < 2 || (k.while_busy && busy && std::chrono::steady_clock::now() < give_up))
          << "try " << tries << ": " << joined.error().display();
      // A joiner told the node is busy tries again a little later: one that
      // redials at once goes past its address's share of new handshakes,
      // which the endpoint refuses while strangers keep it busy.
      if (busy) std::this_thread::sleep_for(250ms);
    }
    for (int i = 0; i < 10; ++i) {
      auto dialled = b->dial(*nh::wrap_addr(to));
      ASSERT_TRUE(dialled.has_value()) << "dial " << i << ": " << dialled.error().message;
    }
    EXPECT_EQ(nh::conn_count(*b), 10u);
    // The strangers' connections made room, or were closed at their bounds
    // (Hellos that stall may still be in their close wait).
    if (k.says != Says::hello) {
      EXPECT_GT(flood.closed(), 0u);
    }
  }
}

}  // namespace
}  // namespace zyl::testsupport
