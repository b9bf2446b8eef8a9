// Identity, application protocols and addresses of real endpoints on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>

#include "fixture.hpp"

namespace zyl::platform::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
using ::testing::HasSubstr;

TEST(QuicHandshake, both_sides_learn_the_authenticated_id_and_the_protocol_routes_the_connection) {
  Net net;
  auto server = net.bind({"zyl-test/a/0", "zyl-test/b/0"});
  auto client = net.bind({"zyl-test/other/0"});
  struct Case {
    std::string alpn;
  };
  for (const Case& c : std::vector<Case>{{"zyl-test/a/0"}, {"zyl-test/b/0"}}) {
    net.run([&]() -> Task<void> {
      auto [dialed, accepted] = co_await (client.connect(v4_addr(server), c.alpn) && accept_one(server));
      EXPECT_TRUE(dialed.has_value()) << (dialed ? "" : dialed.error().message);
      EXPECT_TRUE(accepted.has_value()) << (accepted ? "" : accepted.error().message);
      if (!dialed || !accepted) co_return;
      EXPECT_EQ(dialed->remote_id(), server.id());
      EXPECT_EQ(accepted->remote_id(), client.id());
      EXPECT_EQ(dialed->alpn(), c.alpn);
      EXPECT_EQ(accepted->alpn(), c.alpn);
      // The acceptor sees the dialer's own socket, so it can dial back.
      auto back = accepted->remote_addr();
      CO_ASSERT_EQ(back.direct.size(), 1u);
      EXPECT_EQ(back.id, client.id());
      EXPECT_EQ(back.direct[0], v4_addr(client).direct.at(0));
      dialed->close(0, "done");
    }());
  }
}

TEST(QuicHandshake, unknown_protocol_fails_the_dial_and_the_acceptor_goes_on) {
  struct Case {
    const char* name;
    std::optional<std::string> alpn;  // none: the hello names no protocol at all
  };
  const std::vector<Case> cases = {{"unknown protocol", "zyl-test/unknown/0"}, {"no protocol", std::nullopt}};
  for (const auto& c : cases) {
    Net net;
    auto server = net.bind({"zyl-test/a/0"});
    auto client = net.bind({"zyl-test/a/0"});
    net.run([&]() -> Task<void> {
      IoResult<Connection> bad = std::unexpected(IoError(ErrorKind::Other, "not dialled"));
      if (c.alpn)
        bad = co_await client.connect(v4_addr(server), *c.alpn);
      else
        bad = co_await testing_connect_offering_no_protocol(client, v4_addr(server));
      CO_ASSERT_FALSE(bad.has_value());
      // CRYPTO_ERROR 0x178: the alert's code, 120, above 0x100.
      EXPECT_THAT(bad.error().message, HasSubstr("no_application_protocol (120)")) << c.name;
      // The refused attempt may or may not have reached the queue, but is
      // never handed out established; the next good dial is accepted.
      auto next_good = [&]() -> Task<IoResult<Connection>> {
        for (;;) {
          auto r = co_await accept_one(server);
          if (r) co_return r;
        }
      };
      auto [good, accepted] = co_await (client.connect(v4_addr(server), "zyl-test/a/0") && next_good());
      CO_ASSERT_TRUE(good.has_value() && accepted.has_value());
      EXPECT_EQ(accepted->alpn(), "zyl-test/a/0") << c.name;
      EXPECT_EQ(accepted->remote_id(), client.id()) << c.name;
    }());
  }
}

// The refused attempt ends on the acceptor either while accept() waits
// (accept hands it out and it fails) or before accept() looks (it is
// skipped); in both orders the acceptor takes the next good dial.
TEST(QuicHandshake, a_key_other_than_the_pinned_id_is_refused_and_the_acceptor_goes_on) {
  struct Case {
    const char* name;
    bool refusal_ends_before_accept;
  };
  for (const Case& c : {Case{"accepting throughout", false}, Case{"refusal over before accept", true}}) {
    Net net;
    auto server = net.bind({"zyl-test/a/0"});
    auto client = net.bind({"zyl-test/a/0"});
    net.run([&]() -> Task<void> {
      EndpointAddr wrong = v4_addr(server);
      wrong.id = SecretKey::generate().public_key();
      std::vector<std::string> refusals;
      auto acceptor = [&]() -> Task<IoResult<Connection>> {
        for (;;) {
          auto r = co_await accept_one(server);
          if (r) co_return r;
          refusals.push_back(r.error().message);
        }
      };
      auto dials = [&]() -> Task<std::pair<IoResult<Connection>, IoResult<Connection>>> {
        auto bad = co_await client.connect(wrong, "zyl-test/a/0");
        auto good = co_await client.connect(v4_addr(server), "zyl-test/a/0");
        co_return std::pair{std::move(bad), std::move(good)};
      };
      IoResult<Connection> bad = std::unexpected(IoError(ErrorKind::Other, "not dialled"));
      IoResult<Connection> good = bad, accepted = bad;
      if (c.refusal_ends_before_accept) {
        bad = co_await client.connect(wrong, "zyl-test/a/0");
        auto over = [&] { return server.stats().half_open == 0; };
        const bool ended = co_await eventually(over);
        CO_ASSERT_TRUE(ended);
        auto both = co_await (client.connect(v4_addr(server), "zyl-test/a/0") && acceptor());
        good = std::move(std::get<0>(both));
        accepted = std::move(std::get<1>(both));
        EXPECT_TRUE(refusals.empty()) << c.name << ": an attempt that had ended was handed out";
      } else {
        auto both = co_await (dials() && acceptor());
        std::tie(bad, good) = std::move(std::get<0>(both));
        accepted = std::move(std::get<1>(both));
        EXPECT_LE(refusals.size(), 1u) << c.name;
      }
      CO_ASSERT_FALSE(bad.has_value());
      EXPECT_THAT(bad.error().message, HasSubstr("is not the dialled endpoint id")) << c.name;
      for (const auto& r : refusals) EXPECT_THAT(r, HasSubstr("bad_certificate")) << c.name;
      CO_ASSERT_TRUE(good.has_value());
      CO_ASSERT_TRUE(accepted.has_value());
      EXPECT_EQ(accepted->remote_id(), client.id()) << c.name;
    }());
  }
}

TEST(QuicHandshake, endpoints_bound_with_one_key_are_reached_separately) {
  Net net;
  auto key = SecretKey::generate();
  auto first = net.bind({"zyl-test/a/0"}, nullptr, key);
  auto second = net.bind({"zyl-test/a/0"}, nullptr, key);
  auto client = net.bind({"zyl-test/a/0"});
  EXPECT_EQ(first.id(), second.id());
  net.run([&]() -> Task<void> {
    for (Endpoint* ep : {&first, &second}) {
      auto [dialed, accepted] = co_await (client.connect(v4_addr(*ep), "zyl-test/a/0") && accept_one(*ep));
      EXPECT_TRUE(dialed.has_value());
      EXPECT_TRUE(accepted.has_value());
    }
  }());
}

// The TLS library takes protocol names of at most 31 bytes; a longer one in
// an acceptor's list failed every handshake it saw, so it is refused at once.
TEST(QuicHandshake, protocol_names_the_handshake_cannot_carry_are_refused_at_bind_and_dial) {
  struct Case {
    std::size_t bytes;
    bool fits;
  };
  for (const Case& c : std::vector<Case>{{1, true}, {31, true}, {32, false}, {0, false}}) {
    Net net;
    const std::string name(c.bytes, 'p');
    EndpointOptions o;
    o.secret_key = SecretKey::generate();
    o.alpns = {name};
    o.bind = BindMode::loopback();
    auto bound = Endpoint::bind(net.executor(), std::move(o));
    auto client = net.bind({"zyl-test/a/0"});
    auto other = net.bind({"zyl-test/a/0"});
    if (!c.fits) {
      ASSERT_FALSE(bound.has_value()) << c.bytes;
      EXPECT_THAT(bound.error().message, HasSubstr("1 to 31 bytes")) << c.bytes;
      net.run([&]() -> Task<void> {
        auto r = co_await client.connect(v4_addr(other), name);
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput) << c.bytes;
      }());
      continue;
    }
    ASSERT_TRUE(bound.has_value()) << c.bytes << ": " << bound.error().message;
    net.run([&]() -> Task<void> {
      auto [dialed, accepted] = co_await (client.connect(v4_addr(*bound), name) && accept_one(*bound));
      if (!dialed || !accepted) {
        ADD_FAILURE() << c.bytes << " bytes: " << (dialed ? accepted.error().message : dialed.error().message);
        co_return;
      }
      EXPECT_EQ(accepted->alpn(), name);
    }());
  }
}

TEST(QuicHandshake, a_dial_by_id_alone_fails_at_once) {
  Net net;
  auto client = net.bind({"zyl-test/a/0"});
  net.run([&]() -> Task<void> {
    auto r = co_await client.connect(EndpointAddr::from_id(SecretKey::generate().public_key()), "zyl-test/a/0");
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message, HasSubstr("no address known"));
  }());
}

TEST(QuicHandshake, a_dial_to_a_silent_port_ends_at_its_bound_and_leaves_nothing) {
  Net net;
  auto client = net.bind({"zyl-test/a/0"});
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  EndpointAddr silent{SecretKey::generate().public_key(), std::nullopt,
                      {SocketAddress::v4_addr({127, 0, 0, 1}, ntohs(sa.sin_port))}};
  net.run([&]() -> Task<void> {
    auto r = co_await (client.connect(silent, "zyl-test/a/0") || sleep(200ms));
    EXPECT_EQ(r.index(), 1u) << "the dial should not end before its bound";
    // The abandoned attempt is gone from the endpoint.
    co_await client.wait_idle();
  }());
  ::close(fd);
}

TEST(QuicHandshake, a_dial_races_the_records_addresses_and_takes_the_one_that_answers) {
  Net net;
  auto server = net.bind({"zyl-test/a/0"});
  auto client = net.bind({"zyl-test/a/0"});
  Sink dead(net.executor(), {127, 0, 0, 2});
  const SocketAddress live = v4_addr(server).direct.at(0);
  struct Case {
    const char* name;
    std::vector<SocketAddress> record;
  };
  const std::vector<Case> cases = {
      {"a dead address first", {dead.address(), live}},
      {"the live address first", {live, dead.address()}},
  };
  for (const auto& c : cases) {
    net.run([&]() -> Task<void> {
      EndpointAddr to{server.id(), std::nullopt, c.record};
      auto [dialed, accepted] = co_await (client.connect(to, "zyl-test/a/0") && accept_one(server));
      CO_ASSERT_TRUE(dialed.has_value());
      EXPECT_TRUE(accepted.has_value()) << c.name;
      EXPECT_EQ(dialed->remote_addr().direct, std::vector<SocketAddress>{live}) << c.name;
      dialed->close(0, "");
      // The losing attempt, if it started, is gone too.
      co_await client.wait_idle();
    }());
  }
}

// A peer that closes the connection the moment its handshake ends has
// answered: the dial ends with its word, and another of its addresses is not
// dialled, which it would take for a second caller. The close often lands
// before the dial has looked at its finished handshake, so many rounds. The
// other address is dialled only once the first has failed, never for being
// slow: a slow handshake on a loaded machine would otherwise race a second
// one, and the refusing side's attempt, abandoned, could end before
// turn_away() looks.
TEST(QuicHandshake, a_peer_that_closes_at_once_has_answered_and_its_other_address_is_not_dialled) {
  Net net;
  auto key = SecretKey::generate();
  auto refusing = net.bind({"zyl-test/a/0"}, nullptr, key);
  auto other = net.bind({"zyl-test/a/0"}, nullptr, key);
  auto patient = std::make_shared<TransportConfig>();
  patient->dial_stagger = std::chrono::hours(1);
  auto client = net.bind({"zyl-test/a/0"}, patient);
  const SocketAddress second = v4_addr(other).direct.at(0);
  const EndpointAddr to{refusing.id(), std::nullopt, {v4_addr(refusing).direct.at(0), second}};
  auto turn_away = [&]() -> Task<bool> {
    auto c = co_await accept_one(refusing);
    if (!c) co_return false;
    c->close(7, "go away");
    co_return true;
  };
  net.run([&]() -> Task<void> {
    for (int round = 0; round < 40; ++round) {
      auto [dialed, turned] = co_await (client.connect(to, "zyl-test/a/0") && turn_away());
      CO_ASSERT_TRUE(turned);
      if (!dialed) {
        EXPECT_THAT(dialed.error().message, HasSubstr("go away")) << "round " << round;
        continue;
      }
      // The close had not arrived yet: it does on this connection (whose
      // address is gone once it has).
      if (dialed->remote_addr().direct == std::vector<SocketAddress>{second}) {
        ADD_FAILURE() << "round " << round << ": the dial went on to the other address";
        dialed->close(0, "");
        continue;
      }
      const CloseReason why = co_await dialed->closed();
      EXPECT_EQ(why.kind, CloseReason::Kind::ApplicationClosed) << "round " << round;
      EXPECT_EQ(why.code, 7u) << "round " << round;
    }
  }());
}

TEST(QuicHandshake, when_every_address_fails_the_first_ones_error_is_reported) {
  Net net;
  auto other = net.bind({"zyl-test/b/0"});
  auto server = net.bind({"zyl-test/a/0"});
  auto client = net.bind({"zyl-test/a/0"});
  net.run([&]() -> Task<void> {
    // The same id at two addresses: one refuses the protocol, one is not that id.
    EndpointAddr to{server.id(), std::nullopt, {v4_addr(other).direct.at(0), v4_addr(server).direct.at(0)}};
    auto none = co_await client.connect(to, "zyl-test/b/0");
    CO_ASSERT_FALSE(none.has_value());
    EXPECT_THAT(none.error().message, HasSubstr("is not the dialled endpoint id"));
  }());
}

TEST(QuicHandshake, keys_outside_the_curve_group_are_not_ids) {
  struct Case {
    const char* name;
    std::string hex;
    bool valid;
  };
  std::vector<Case> cases = {
      {"identity point (small order)", "0100000000000000000000000000000000000000000000000000000000000000", false},
      {"order-2 point", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"not on the curve", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"all zero", std::string(64, '0'), false},
      {"short", std::string(62, 'a'), false},
      {"generated key", SecretKey::generate().public_key().to_hex(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(EndpointId::from_hex(c.hex).has_value(), c.valid) << c.name;
}

}  // namespace
}  // namespace zyl::platform::quic::testing
