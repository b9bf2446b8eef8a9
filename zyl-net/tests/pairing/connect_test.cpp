// Dials whose protocol name is a temporary made in the call, as pairing's
// connect on "zyl-core/pair/0" may be written: the task owns its copy of the
// name however late it is awaited. This label runs in the sanitizer tree,
// where reading the caller's dead temporary is an error, not a lucky read.
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "support/accept_one.hpp"
#include "zyl/net/endpoint.hpp"
#include "zyl/platform/runtime.hpp"

namespace zyl::net::endpoint {
namespace {

using namespace std::chrono_literals;
using tests::accept_one;
using tests::Accepted;

// Longer than a string keeps inline, so its bytes are freed with it.
constexpr const char* kLongAlpn = "zyl-core/pair-long/0";

// The name is a temporary of the statement that awaits the dial, inside a
// coroutine (g++ 12 may keep such a temporary outside the coroutine's frame).
platform::Task<std::expected<Connection, EndpointError>> awaited_in_the_statement(QuicEndpoint from, EndpointAddr to,
                                                                                   bool wrapper, bool long_name) {
  const char* name = long_name ? kLongAlpn : "zyl-core/pair/0";
  if (!wrapper) {
    auto r = co_await from.connect(std::move(to), std::string(name));
    if (!r) co_return std::unexpected(EndpointError::connect(r.error().message));
    co_return std::move(*r);
  }
  co_return co_await connect(from, std::move(to), std::string(name));
}

platform::Task<std::expected<Connection, EndpointError>> as_wrapper_result(platform::quic::Task<IoResult<Connection>> t) {
  auto r = co_await std::move(t);
  if (!r) co_return std::unexpected(EndpointError::connect(r.error().message));
  co_return std::move(*r);
}

TEST(PairingConnect, a_protocol_name_made_in_the_call_reaches_the_peer_however_late_the_dial_is_awaited) {
  struct Case {
    const char* name;
    bool wrapper;    // endpoint::connect, or the QUIC endpoint's own connect
    bool stored;     // the dial is made in one statement and awaited in a later one
    bool long_name;  // a name whose bytes live outside the string
  };
  const std::vector<Case> cases = {
      {"wrapper, awaited in the statement", true, false, false},
      {"wrapper, awaited in the statement, long name", true, false, true},
      {"wrapper, awaited later", true, true, false},
      {"wrapper, awaited later, long name", true, true, true},
      {"endpoint, awaited in the statement", false, false, false},
      {"endpoint, awaited later, long name", false, true, true},
  };
  auto rt = platform::Runtime::start().value();
  auto bind_one = [&](std::vector<std::string> alpns) {
    auto ep = platform::block_on(*rt, endpoint::bind(proto::identity::generate_key(), RelayChoice::disabled(), true,
                                           std::move(alpns), BindMode::loopback()));
    EXPECT_TRUE(ep.has_value());
    return *ep;
  };
  auto server = bind_one({"zyl-core/pair/0", kLongAlpn});
  auto client = bind_one({"zyl-core/pair/0"});
  EndpointAddr to = local_addr(server);
  std::erase_if(to.direct, [](const auto& a) { return a.v6; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = c.long_name ? kLongAlpn : "zyl-core/pair/0";
    auto accepted = std::make_shared<Accepted>();
    auto held = accepted->get_future();
    rt->spawn(accept_one(server, accepted));
    std::expected<Connection, EndpointError> r = std::unexpected(EndpointError::connect("not dialled"));
    if (c.stored) {
      // The temporary name is gone, and its stack room reused, before the
      // task first runs.
      auto task = c.wrapper ? connect(client, to, std::string(want))
                            : as_wrapper_result(client.connect(to, std::string(want)));
      const std::string other(want.size(), '#');
      r = platform::block_on(*rt, std::move(task));
    } else {
      r = platform::block_on(*rt, awaited_in_the_statement(client, to, c.wrapper, c.long_name));
    }
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    EXPECT_EQ(r->alpn(), want);
    ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
    auto peer = held.get();
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->alpn(), want);
    r->close(0, "");
  }
}

}  // namespace
}  // namespace zyl::net::endpoint
