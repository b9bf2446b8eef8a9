// Two worker threads driving real endpoints on loopback, and helpers to run
// a test body as a coroutine.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "zyl/platform/quic.hpp"

// gtest's ASSERT_* return from a plain function; inside a coroutine body
// these stop it instead.
#define CO_ASSERT_TRUE(c)                          \
  if (!(c)) {                                      \
    ADD_FAILURE() << "assertion failed: " #c;      \
    co_return;                                     \
  }
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))
#define CO_ASSERT_EQ(a, b) CO_ASSERT_TRUE((a) == (b))

namespace zyl::platform::quic::testing {

using namespace std::chrono_literals;

class Net {
 public:
  Net() : work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Net() {
    work_.reset();
    // Endpoints close their sockets once their connections have drained.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!io_.stopped() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  Executor executor() { return io_.get_executor(); }

  // Runs a test body to its end on a strand of its own. A body that hangs
  // fails the test instead of the suite.
  template <class T>
  T run(Task<T> body, std::chrono::seconds limit = 30s) {
    auto f = asio::co_spawn(asio::make_strand(io_), std::move(body), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "test body did not finish";
      std::abort();
    }
    return f.get();
  }

  Endpoint bind(std::vector<std::string> alpns, std::shared_ptr<const TransportConfig> cfg = nullptr,
                std::optional<SecretKey> key = std::nullopt) {
    EndpointOptions o;
    o.secret_key = key ? *key : SecretKey::generate();
    o.alpns = std::move(alpns);
    o.bind = BindMode::loopback();
    o.transport = std::move(cfg);
    auto ep = Endpoint::bind(executor(), std::move(o));
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().message);
    return std::move(*ep);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline Task<void> sleep(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls `pred` until it holds; false once `limit` has passed without.
// Name the predicate first: a capturing lambda written inside a co_await
// expression is destroyed twice by g++ 12.
template <class Pred>
Task<bool> eventually(Pred pred, std::chrono::nanoseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleep(1ms);
  }
  co_return true;
}

// The only address of a loopback endpoint that is IPv4, so dials agree.
inline EndpointAddr v4_addr(const Endpoint& ep) {
  EndpointAddr a = ep.local_addr();
  std::erase_if(a.direct, [](const SocketAddress& s) { return s.v6; });
  return a;
}

// Accepts the next connection and waits for its handshake.
inline Task<IoResult<Connection>> accept_one(Endpoint& ep) {
  auto inc = co_await ep.accept();
  if (!inc) co_return std::unexpected(IoError(ErrorKind::Other, "endpoint closed"));
  auto c = inc->accept();
  if (!c) co_return std::unexpected(c.error());
  co_return co_await c->established();
}

// A plain UDP socket on a loopback address that never answers: a dead port
// for dials, a place to catch the datagrams a dial sends, or a sender of
// datagrams from an address that never reads the replies.
class Sink {
 public:
  explicit Sink(Executor ex, std::array<std::uint8_t, 4> ip = {127, 0, 0, 1}) : sock_(ex) {
    sock_.open(asio::ip::udp::v4());
    sock_.bind(asio::ip::udp::endpoint(asio::ip::address_v4(ip), 0));
  }
  SocketAddress address() const {
    auto e = sock_.local_endpoint();
    return SocketAddress::v4_addr(e.address().to_v4().to_bytes(), e.port());
  }
  Task<Bytes> next() {
    Bytes buf(70000);
    auto n = co_await sock_.async_receive(asio::buffer(buf), asio::use_awaitable);
    buf.resize(n);
    co_return buf;
  }
  void send_to(const SocketAddress& to, std::span<const std::uint8_t> bytes) {
    asio::ip::udp::endpoint e(asio::ip::address_v4({to.ip[0], to.ip[1], to.ip[2], to.ip[3]}), to.port);
    std::error_code ec;
    sock_.send_to(asio::buffer(bytes.data(), bytes.size()), e, 0, ec);
  }

 private:
  asio::ip::udp::socket sock_;
};

// A plain UDP socket on 127.0.0.1 and a port the system picks, for the
// tests' forwarders: with room for what arrives while its reader does not
// run, and sends that wait for room rather than fail, so a forwarder itself
// loses nothing.
inline int loopback_udp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int size = 8 << 20;
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}})
    if (::setsockopt(fd, SOL_SOCKET, force, &size, sizeof size) != 0)
      ::setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

inline std::uint16_t port_of(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Datagrams both endpoints have sent so far.
inline std::uint64_t datagrams_sent(const Endpoint& a, const Endpoint& b) {
  return a.stats().datagrams_sent + b.stats().datagrams_sent;
}

// Deterministic bytes: the same (seed, offset) always gives the same byte.
inline std::uint8_t pattern_byte(std::uint64_t seed, std::uint64_t off) {
  std::uint64_t z = seed ^ (off / 8) * 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return static_cast<std::uint8_t>(z >> ((off % 8) * 8));
}

inline void fill_pattern(std::uint64_t seed, std::uint64_t off, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern_byte(seed, off + i);
}

// Writes `total` pattern bytes and finishes.
inline Task<IoStatus> send_pattern(SendStream& s, std::uint64_t seed, std::uint64_t total) {
  std::vector<std::uint8_t> buf(1 << 20);
  for (std::uint64_t off = 0; off < total;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - off));
    fill_pattern(seed, off, std::span(buf).first(n));
    if (auto r = co_await s.write_all(std::span(buf).first(n)); !r) co_return r;
    off += n;
  }
  co_return co_await s.finish();
}

// Reads to the end; the number of bytes that matched the pattern in a row
// from the start (equal to the length when everything matched).
struct Received {
  std::uint64_t bytes = 0;
  std::uint64_t matching = 0;
  std::optional<IoError> error;
};

inline Task<Received> recv_pattern(RecvStream& s, std::uint64_t seed) {
  Received r;
  bool ok = true;
  for (;;) {
    auto c = co_await s.read_chunk();
    if (!c) {
      r.error = c.error();
      co_return r;
    }
    if (!*c) co_return r;
    for (auto b : **c) {
      if (ok && b != pattern_byte(seed, r.bytes)) ok = false;
      ++r.bytes;
      if (ok) ++r.matching;
    }
  }
}

}  // namespace zyl::platform::quic::testing
