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

TEST(QuicAddr, the_json_form_round_trips_and_the_parser_refuses_everything_else) {
  EndpointAddr a{SecretKey::generate().public_key(), std::nullopt,
                 {*SocketAddress::parse("[::1]:4434"), *SocketAddress::parse("127.0.0.1:4433")}};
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

TEST(QuicAddr, bind_modes_choose_the_local_addresses) {
  Net net;
  auto lo = bind_mode(net, BindMode::loopback());
  ASSERT_TRUE(lo);
  for (const auto& s : lo.bound_sockets()) {
    EXPECT_TRUE(s.is_loopback()) << s.to_string();
    EXPECT_NE(s.port, 0);
  }
  EXPECT_FALSE(lo.bound_sockets().at(0).v6);

  const std::uint16_t p = free_udp_port();
  auto on_port = bind_mode(net, BindMode::on_port(p));
  ASSERT_TRUE(on_port);
  for (const auto& s : on_port.bound_sockets()) {
    EXPECT_TRUE(s.is_unspecified()) << s.to_string();
    EXPECT_EQ(s.port, p);
  }
  // Its record lists this machine's addresses with the port, loopback included.
  auto rec = on_port.local_addr();
  EXPECT_THAT(rec.direct, ::testing::Contains(SocketAddress::v4_addr({127, 0, 0, 1}, p)));

  IoError err;
  EXPECT_FALSE(bind_mode(net, BindMode::on_port(p), &err));
  EXPECT_THAT(err.message, HasSubstr("address already in use"));
}

}  // namespace
}  // namespace zyl::platform::quic::testing
