// The address record's JSON form and the bind modes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "fixture.hpp"

namespace zyl::platform::quic::testing {
namespace {

using ::testing::HasSubstr;

// Checks how endpoint addresses are written, read, grouped, published and dialled. Address records
// go to JSON and back, and malformed texts are handed to the same parser. Real endpoints are then
// bound on loopback and on a chosen port, to see which local addresses they take and what record
// they publish. The remaining tests feed fixed address lists to the functions for source grouping,
// record building and dial order, so their results do not depend on the machine's own interfaces.
TEST(QuicAddr, the_json_form_round_trips_and_the_parser_refuses_everything_else) {
  EndpointAddr a{SecretKey::generate().public_key(), std::nullopt,
                 {*SocketAddress::parse("[::1]:4434"), *SocketAddress::parse("127.0.0.1:4433")}};
  // The list above starts with the IPv6 address, while the expected text has IPv4 first.
  // Normalising sets that order before the record is dumped and compared.
  a.normalise();
  auto v = addr_to_json(a);
  EXPECT_EQ(json::dump(v), "{\"node_id\":\"" + a.id.to_hex() +
                               "\",\"relay_url\":null,\"direct_addresses\":[\"127.0.0.1:4433\",\"[::1]:4434\"]}");
  auto back = addr_from_json(v);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, a);

  const std::string id = a.id.to_hex();
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string text;
  };
  // Builds 65 entries with ports 1000 to 1064. Each is a valid, distinct address, so the length of
  // the list is what must get it refused.
  std::string many = "[";
  for (int i = 0; i < 65; ++i) many += (i ? ",\"127.0.0.1:" : "\"127.0.0.1:") + std::to_string(1000 + i) + "\"";
  many += "]";
  const std::vector<Case> bad = {
      {"not an object", "[1,2]"},
      {"missing id", R"({"relay_url":null,"direct_addresses":[]})"},
      {"missing relay", R"({"node_id":")" + id + R"(","direct_addresses":[]})"},
      {"unknown key", R"({"node_id":")" + id + R"(","relay_url":null,"direct_addresses":[],"x":1})"},
      {"repeated key", R"({"node_id":")" + id + R"(","node_id":")" + id + R"(","relay_url":null,"direct_addresses":[]})"},
      {"upper-case id", R"({"node_id":")" + upper + R"(","relay_url":null,"direct_addresses":[]})"},
      {"short id", R"({"node_id":"abcd","relay_url":null,"direct_addresses":[]})"},
      {"id off the curve", R"({"node_id":"02)" + std::string(62, '0') + R"(","relay_url":null,"direct_addresses":[]})"},
      {"relay of a number", R"({"node_id":")" + id + R"(","relay_url":5,"direct_addresses":[]})"},
      {"addresses not a list", R"({"node_id":")" + id + R"(","relay_url":null,"direct_addresses":"127.0.0.1:1"})"},
      {"host name", R"({"node_id":")" + id + R"(","relay_url":null,"direct_addresses":["localhost:1"]})"},
      {"port zero", R"({"node_id":")" + id + R"(","relay_url":null,"direct_addresses":["127.0.0.1:0"]})"},
      {"port too big", R"({"node_id":")" + id + R"(","relay_url":null,"direct_addresses":["127.0.0.1:65536"]})"},
      {"unspecified", R"({"node_id":")" + id + R"(","relay_url":null,"direct_addresses":["0.0.0.0:5"]})"},
      {"NUL inside", R"({"node_id":")" + id + R"(","relay_url":null,"direct_addresses":["127.0.0.1\u0000evil.example:5"]})"},
      {"NUL inside v6", R"({"node_id":")" + id + R"(","relay_url":null,"direct_addresses":["[::1\u0000x]:5"]})"},
      {"v6 without brackets", R"({"node_id":")" + id + R"(","relay_url":null,"direct_addresses":["::1:5"]})"},
      {"too many", R"({"node_id":")" + id + R"(","relay_url":null,"direct_addresses":)" + many + "}"},
  };
  for (const auto& c : bad) {
    // Each text has to pass the plain JSON parser first, even the repeated key and the escaped
    // NUL. The refusal then comes from the address parser and not from a syntax error.
    auto v2 = json::parse(c.text);
    ASSERT_TRUE(v2.has_value()) << c.name;
    EXPECT_FALSE(addr_from_json(*v2).has_value()) << c.name;
  }
}

std::uint16_t free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// On failure this returns an empty Endpoint, which tests as false, and copies the reason to `err`
// if the caller gave one.
Endpoint bind_mode(Net& net, BindMode mode, IoError* err = nullptr) {
  EndpointOptions o;
  o.secret_key = SecretKey::generate();
  o.alpns = {"zyl-test/a/0"};
  o.bind = mode;
  auto ep = Endpoint::bind(net.executor(), o);
  if (!ep) {
    if (err) *err = ep.error();
    return {};
  }
  return *ep;
}

// Strangers are counted by source when room runs out: one host picks any
// address of its IPv6 /64, and an IPv4 peer may arrive IPv4-mapped.
TEST(QuicAddr, a_source_is_an_ipv4_address_or_an_ipv6_slash_64) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Ports never count. 2001:2:0:0:1::1 and 2001:2:0:0:2::1 share their first four groups, the /64,
  // and differ from the fifth on, so they are one source. 2001:2:0:1::1 and 2001:2:0:2::1 differ
  // in the fourth group, so they are two.
  const Case cases[] = {
      {"198.18.0.1:1", "198.18.0.1:2", true},
      {"198.18.0.1:1", "198.18.0.2:1", false},
      {"[2001:2::1]:1", "[2001:2::ffff:1]:9", true},
      {"[2001:2:0:0:1::1]:1", "[2001:2:0:0:2::1]:1", true},
      {"[2001:2:0:1::1]:1", "[2001:2:0:2::1]:1", false},
      {"[::ffff:198.18.0.1]:1", "198.18.0.1:7", true},
      {"[::ffff:198.18.0.1]:1", "198.18.0.2:1", false},
      {"[::1]:1", "127.0.0.1:1", false},
  };
  for (const auto& c : cases) {
    auto a = SocketAddress::parse(c.a), b = SocketAddress::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(source_of(*a) == source_of(*b), c.same) << c.a << " and " << c.b;
  }
}

TEST(QuicAddr, bind_modes_choose_the_local_addresses) {
  // Declared before the endpoints so that it is destroyed after them: its destructor waits for
  // their remaining work to end before it joins the threads.
  Net net;
  auto lo = bind_mode(net, BindMode::loopback());
  ASSERT_TRUE(lo);
  for (const auto& s : lo.bound_sockets()) {
    EXPECT_TRUE(s.is_loopback()) << s.to_string();
    EXPECT_NE(s.port, 0);
  }
  // IPv4 comes first in the list. at(0) also throws on an empty list, which the loop above would
  // let pass.
  EXPECT_FALSE(lo.bound_sockets().at(0).v6);

  const std::uint16_t p = free_udp_port();
  auto on_port = bind_mode(net, BindMode::on_port(p));
  ASSERT_TRUE(on_port);
  for (const auto& s : on_port.bound_sockets()) {
    EXPECT_TRUE(s.is_unspecified()) << s.to_string();
    EXPECT_EQ(s.port, p);
  }
  // Its record lists this machine's addresses with the port (which ones is
  // the record builder's case below).
  auto rec = on_port.local_addr();
  // Checked on its own because the loop below would pass on an empty record.
  EXPECT_FALSE(rec.direct.empty());
  for (const auto& a : rec.direct) EXPECT_EQ(a.port, p) << a.to_string();

  IoError err;
  // `on_port` is still alive and holds the port, so a second bind to it has to fail.
  EXPECT_FALSE(bind_mode(net, BindMode::on_port(p), &err));
  EXPECT_THAT(err.message, HasSubstr("address already in use"));
}

SocketAddress addr(const char* text) {
  // A bad literal is reported with EXPECT, since ASSERT cannot be used in a function that returns
  // a value. The caller then goes on with a default address.
  auto a = SocketAddress::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(SocketAddress{});
}

std::vector<SocketAddress> addrs(std::initializer_list<const char*> texts) {
  std::vector<SocketAddress> out;
  for (const char* t : texts) out.push_back(addr(t));
  return out;
}

TEST(QuicAddr, the_record_leaves_out_what_other_machines_cannot_reach) {
  // Interface addresses as the system lists them (ports are ignored).
  const auto ifs = addrs({"127.0.0.1:0", "192.168.1.20:0", "[::1]:0", "[fe80::1%2]:0", "[2001:db8::5]:0",
                          "10.0.0.7:0", "[fd00::9]:0"});
  struct Case {
    const char* name;
    std::vector<SocketAddress> bound;
    std::vector<SocketAddress> interfaces;
    std::vector<SocketAddress> want;
  };
  const std::vector<Case> cases = {
      {"unspecified on both families: every routable address with the port, no loopback, no link-local",
       addrs({"0.0.0.0:4433", "[::]:4434"}), ifs,
       addrs({"10.0.0.7:4433", "192.168.1.20:4433", "[2001:db8::5]:4434", "[fd00::9]:4434"})},
      {"unspecified IPv4 only", addrs({"0.0.0.0:5000"}), ifs, addrs({"10.0.0.7:5000", "192.168.1.20:5000"})},
      {"bound to loopback: the loopback sockets themselves", addrs({"127.0.0.1:6000", "[::1]:6001"}), ifs,
       addrs({"127.0.0.1:6000", "[::1]:6001"})},
      {"a machine with nothing but loopback still reaches itself", addrs({"0.0.0.0:7000", "[::]:7001"}),
       addrs({"127.0.0.1:0", "[::1]:0", "[fe80::1%1]:0"}), addrs({"127.0.0.1:7000", "[::1]:7001"})},
      {"repeats collapse", addrs({"0.0.0.0:8000"}), addrs({"10.0.0.7:0", "10.0.0.7:0"}), addrs({"10.0.0.7:8000"})},
  };
  for (const auto& c : cases) EXPECT_EQ(record_addresses(c.bound, c.interfaces), c.want) << c.name;
}

TEST(QuicAddr, dials_alternate_families_from_the_first_address_on) {
  struct Case {
    std::vector<SocketAddress> record;
    std::vector<SocketAddress> want;
  };
  const std::vector<Case> cases = {
      {addrs({"10.0.0.1:1", "10.0.0.2:1", "[2001:db8::1]:1", "[2001:db8::2]:1", "10.0.0.3:1"}),
       addrs({"10.0.0.1:1", "[2001:db8::1]:1", "10.0.0.2:1", "[2001:db8::2]:1", "10.0.0.3:1"})},
      {addrs({"[::1]:2", "127.0.0.1:3", "127.0.0.2:4"}), addrs({"[::1]:2", "127.0.0.1:3", "127.0.0.2:4"})},
      {addrs({"127.0.0.2:4", "127.0.0.1:3", "127.0.0.2:4"}), addrs({"127.0.0.2:4", "127.0.0.1:3"})},
  };
  for (const auto& c : cases) EXPECT_EQ(dial_order(c.record), c.want);
}

}  // namespace
}  // namespace zyl::platform::quic::testing
