// Throughput of the in-process duplex pipe against a raw socketpair loop:
// 1 GiB one way, 64 KiB writes and reads on both; both sides on one CPU,
// the ratio the median of 21 interleaved pairs.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "paired.hpp"
#include "zyl/platform/runtime.hpp"

namespace {

using zyl::IoResult;
using zyl::IoStatus;
using zyl::platform::PipeReader;
using zyl::platform::PipeWriter;
using zyl::platform::Task;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTotal = std::size_t{1} << 30;
constexpr std::size_t kChunk = 64u << 10;
constexpr int kRuns = 21;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double socketpair_run() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("socketpair");
    std::exit(1);
  }
  auto t0 = Clock::now();
  std::thread writer([fd = fds[0]] {
    std::vector<std::uint8_t> buf(kChunk, 0x5a);
    std::size_t sent = 0;
    while (sent < kTotal) {
      std::size_t want = std::min(kChunk, kTotal - sent);
      std::size_t off = 0;
      while (off < want) {
        ssize_t n = send(fd, buf.data() + off, want - off, MSG_NOSIGNAL);
        if (n <= 0) std::exit(1);
        off += static_cast<std::size_t>(n);
      }
      sent += want;
    }
    shutdown(fd, SHUT_WR);
  });
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t got = 0;
  for (;;) {
    ssize_t n = read(fds[1], buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  writer.join();
  double s = seconds_since(t0);
  close(fds[0]);
  close(fds[1]);
  if (got != kTotal) std::exit(1);
  return s;
}

Task<IoResult<std::size_t>> pipe_writer(PipeWriter* w) {
  std::vector<std::uint8_t> buf(kChunk, 0x5a);
  std::size_t sent = 0;
  while (sent < kTotal) {
    std::size_t want = std::min(kChunk, kTotal - sent);
    if (auto r = co_await w->write_all({buf.data(), want}); !r)
      co_return std::unexpected(r.error());
    sent += want;
  }
  if (auto r = w->finish(); !r) co_return std::unexpected(r.error());
  co_return sent;
}

Task<IoResult<std::size_t>> pipe_reader(PipeReader* r) {
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t got = 0;
  for (;;) {
    auto n = co_await r->read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return got;
    got += *n;
  }
}

double pipe_run(zyl::platform::Runtime& rt) {
  auto [a, b] = zyl::platform::duplex_pipe();
  zyl::platform::TaskSet<IoResult<std::size_t>> set(rt.executor());
  auto t0 = Clock::now();
  set.spawn(pipe_writer(&a.writer));
  set.spawn(pipe_reader(&b.reader));
  while (auto o = zyl::platform::block_on(rt, set.next())) {
    if (!*o || !o->value() || *o->value() != kTotal) std::exit(1);
  }
  return seconds_since(t0);
}

}  // namespace

int main() {
  // Everything on one CPU: what is compared is the cost of moving the bytes.
  // Spread over two, each side's time depends on whether its two ends
  // happen to share a CPU, and the ratio swings by a fifth between runs.
  zyl::bench::pin_to(zyl::bench::choose_placement().server);
  auto rt = zyl::platform::Runtime::start().value();
  std::vector<double> sock, pipe;
  // A pair that warms the page cache and the allocator, not counted.
  (void)socketpair_run();
  (void)pipe_run(*rt);
  for (int i = 0; i < kRuns; ++i) {
    sock.push_back(socketpair_run());
    pipe.push_back(pipe_run(*rt));
  }
  // Times, so ours/reference is reference time over our time.
  auto m = zyl::bench::median_pair(sock, pipe);
  const double mib = static_cast<double>(kTotal) / (1 << 20);
  std::printf("socketpair   %8.0f MiB/s\n", mib / m.ours);
  std::printf("duplex pipe  %8.0f MiB/s   (median pair of %d)\n", mib / m.reference, kRuns);
  std::printf("RATIO duplex_pipe_vs_socketpair %.2f >=1.0\n", m.ratio());
  return 0;
}
