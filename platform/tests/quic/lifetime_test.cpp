// What an executor that goes away takes with it: endpoints whose handles are
// gone must not outlive it, or their sockets, timers and connections stay for
// the life of the process. A freed socket is the outside sign: its port can
// be bound again. And what the memory freed after a burst does once an
// endpoint has set the allocator up.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>

#include "fixture.hpp"
#include "support/resident.hpp"

namespace zyl::platform::quic::testing {
namespace {

// Binds a plain UDP socket to `a`; the error when something still holds it.
std::error_code bind_again(const SocketAddress& a) {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  std::error_code ec;
  asio::ip::udp::endpoint to;
  if (a.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(a.ip.begin(), a.ip.end(), b.begin());
    to = asio::ip::udp::endpoint(asio::ip::address_v6(b, a.scope_id), a.port);
    s.open(asio::ip::udp::v6(), ec);
    if (!ec) s.set_option(asio::ip::v6_only(true), ec);
  } else {
    to = asio::ip::udp::endpoint(asio::ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]}), a.port);
    s.open(asio::ip::udp::v4(), ec);
  }
  if (!ec) s.bind(to, ec);
  return ec;
}

Task<void> wait_accept(Endpoint ep) { co_await ep.accept(); }
Task<void> wait_closed(Connection c) { co_await c.closed(); }
Task<void> wait_stream(Connection c) { co_await c.accept_bi(); }

struct Case {
  const char* name;
  bool close_first;   // the dialer closes and waits for its own close
  bool waiting_calls;  // tasks still wait on the endpoint and its connections
};

// Connects two endpoints, leaves them as the case says and drops every
// handle; the addresses both were bound to.
Task<std::vector<SocketAddress>> leave_behind(Executor ex, Case c) {
  EndpointOptions so;
  so.secret_key = SecretKey::generate();
  so.alpns = {"t/1"};
  so.bind = BindMode::loopback();
  auto server = Endpoint::bind(ex, std::move(so));
  EndpointOptions co;
  co.secret_key = SecretKey::generate();
  co.alpns = {"t/1"};
  co.bind = BindMode::loopback();
  auto client = Endpoint::bind(ex, std::move(co));
  std::vector<SocketAddress> bound;
  if (!server || !client) {
    ADD_FAILURE() << "bind failed";
    co_return bound;
  }
  for (const auto& ep : {*server, *client})
    for (const auto& s : ep.bound_sockets()) bound.push_back(s);

  auto to = v4_addr(*server);
  // The acceptor's side of the handshake runs before anyone accepts it.
  auto dialled = co_await client->connect(to, "t/1");
  auto inc = co_await server->accept();
  if (!dialled || !inc) {
    ADD_FAILURE() << "connect failed";
    co_return bound;
  }
  auto connecting = inc->accept();
  if (!connecting) {
    ADD_FAILURE() << connecting.error().message;
    co_return bound;
  }
  auto accepted = co_await connecting->established();
  if (!accepted) {
    ADD_FAILURE() << accepted.error().message;
    co_return bound;
  }
  if (c.close_first) {
    dialled->close(7, "bye");
    co_await dialled->closed();
  }
  if (c.waiting_calls) {
    auto here = co_await asio::this_coro::executor;
    asio::co_spawn(here, wait_accept(*server), asio::detached);
    asio::co_spawn(here, wait_closed(*accepted), asio::detached);
    asio::co_spawn(here, wait_stream(*dialled), asio::detached);
    // Each round trip through the endpoint's strand queues behind what the
    // tasks above started there, so once both are back the calls wait.
    co_await accepted->stats();
    co_await accepted->stats();
  }
  co_return bound;
}

TEST(QuicLifetime, an_endpoint_whose_handles_are_gone_is_freed_with_its_executor) {
  const Case cases[] = {
      {"an open connection", false, false},
      {"a connection in its closing period", true, false},
      {"calls still waiting on the endpoint and its connections", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SocketAddress> bound;
    {
      asio::io_context io;
      auto work = asio::make_work_guard(io);
      std::thread t([&io] { io.run(); });
      auto f = asio::co_spawn(asio::make_strand(io), leave_behind(io.get_executor(), c), asio::use_future);
      bound = f.get();
      // Whatever the endpoints still had in flight goes with the executor.
      work.reset();
      io.stop();
      t.join();
    }
    ASSERT_FALSE(bound.empty());
    for (const auto& a : bound) EXPECT_FALSE(bind_again(a)) << a.to_string() << " is still bound";
  }
}

using testsupport::resident_bytes;

// Once an endpoint is bound, an arena keeps a free top of a few MiB, not
// what a burst of stream buffers freed. Runs in a child, whose heap is its own.
TEST(QuicLifetime, a_bound_endpoint_leaves_an_arena_a_small_free_top) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' allocator has no arenas";
#endif
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    {
      Net net;
      auto ep = net.bind({"a"});
      ep.close(0, "done");
    }
    // One buffer larger than what the heap has free, less than the old
    // threshold and the mmap threshold: it comes from the top and goes back there.
    constexpr std::size_t kBytes = 24 << 20;
    void* p = std::malloc(kBytes);
    if (p == nullptr) ::_exit(2);
    std::memset(p, 'x', kBytes);
    asm volatile("" : : "r"(p) : "memory");  // the pages are written before they are counted
    const std::size_t full = resident_bytes();
    std::free(p);
    ::_exit(resident_bytes() + kBytes / 2 <= full ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the freed top stayed resident";
}

}  // namespace
}  // namespace zyl::platform::quic::testing
