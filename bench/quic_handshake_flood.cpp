// A member's transfer to an acceptor while strangers on eight addresses of
// their own (127.0.0.2 to 127.0.0.9) dial it with complete handshakes at
// 1,200 a second, against the same transfer alone, in five interleaved
// pairs. The acceptor, the flood and the member are processes of their own;
// the acceptor runs the network runtime the daemon uses (two workers).
//
// Prints the flood's handshakes offered and completed a second and the
// acceptor's CPU under the flood alone (share of one core), then `RATIO
// quic_member_transfer_beside_handshake_flood_vs_alone <flood/alone> <=2.0`.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "paired.hpp"
#include "zyl/platform/quic.hpp"
#include "zyl/platform/runtime.hpp"

namespace {

namespace q = zyl::platform::quic;
using Clock = std::chrono::steady_clock;

// The member sends this in blocks of 1 MiB (256 of them), so keep it a multiple of the block size,
// or the last block overshoots.
constexpr std::uint64_t kBytes = 256ull << 20;
constexpr const char* kAlpn = "zyl-bench/flood/0";
constexpr int kHosts = 8;
constexpr double kFloodRate = 1200;
constexpr int kPairs = 5;

// A child's side of its control pipe: the parent closing it says stop.
void wait_for_stop(int ctrl) {
  char c;
  while (::read(ctrl, &c, 1) > 0) {
  }
}

// Loops because a pipe may take only part of the string; an error drops the rest, and the parent
// then sees a short or empty report.
void write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    auto n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Returns at end of file, which comes only when every copy of the pipe's write end is closed, here
// by the child's exit.
std::string read_all(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<q::Endpoint> bind(zyl::platform::Runtime& rt, q::BindMode mode, q::SecretKey key) {
  q::EndpointOptions o;
  o.secret_key = key;
  o.alpns = {kAlpn};
  o.bind = mode;
  auto ep = q::Endpoint::bind(rt.executor(), std::move(o));
  if (!ep) {
    std::fprintf(stderr, "bind: %s\n", ep.error().message.c_str());
    return std::nullopt;
  }
  return std::move(*ep);
}

// ---- the acceptor -------------------------------------------------------------------

q::Task<void> serve(q::Incoming inc, std::shared_ptr<std::atomic<std::uint64_t>> completed) {
  // Each early return drops one dialer only, because each connection has its own coroutine.
  auto c = inc.accept();
  if (!c) co_return;
  auto conn = co_await c->established();
  if (!conn) co_return;
  // Counted once the handshake is through and before any stream is awaited, so dialers that close
  // at once count, and so does the member.
  ++*completed;
  // A dialer with something to send is the member; the others only close.
  auto st = co_await conn->accept_bi();
  if (!st) co_return;
  // Reads and discards until the stream ends or fails. The close that follows is what the member's
  // clock waits for, so its time covers delivery and not just handing over the last block.
  for (;;) {
    auto chunk = co_await st->second.read_chunk();
    if (!chunk || !*chunk) break;
  }
  conn->close(0, "done");
}

q::Task<void> accept_loop(q::Endpoint ep, std::shared_ptr<std::atomic<std::uint64_t>> completed) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto inc = co_await ep.accept();
    if (!inc) co_return;
    // Detached, so the loop returns to accepting at once and a slow handshake does not hold up the
    // next dialer. The shared pointer keeps the counter alive for as long as a serving coroutine
    // needs it.
    asio::co_spawn(ex, serve(std::move(*inc), completed), asio::detached);
  }
}

[[noreturn]] void acceptor(q::SecretKey key, int ctrl, int out) {
  auto rt = zyl::platform::Runtime::start();
  if (!rt) _exit(1);
  auto ep = bind(**rt, q::BindMode::at(q::SocketAddress::v4_addr({127, 0, 0, 1}, 0)), key);
  if (!ep) _exit(1);
  // Port 0 let the system choose, so the parent learns the real port from this line and blocks on
  // it before it starts any dialer.
  write_all(out, std::to_string(ep->bound_sockets().at(0).port) + "\n");
  auto completed = std::make_shared<std::atomic<std::uint64_t>>(0);
  (*rt)->spawn(accept_loop(*ep, completed));
  wait_for_stop(ctrl);
  const auto st = ep->stats();
  write_all(out, std::to_string(completed->load()) + " " + std::to_string(st.rate_refused) + "\n");
  _exit(0);
}

// ---- the flood ------------------------------------------------------------------------

[[noreturn]] void flood(q::EndpointAddr to, int ctrl, int out) {
  auto rt = zyl::platform::Runtime::start();
  if (!rt) _exit(1);
  std::vector<q::Endpoint> eps;
  for (int h = 0; h < kHosts; ++h) {
    auto ep = bind(**rt, q::BindMode::at(q::SocketAddress::v4_addr({127, 0, 0, static_cast<std::uint8_t>(2 + h)}, 0)),
                   q::SecretKey::generate());
    if (!ep) _exit(1);
    eps.push_back(std::move(*ep));
  }
  auto in_flight = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<bool> stop{false};
  // The blocking read gets a thread of its own so that the dialing loop can keep its pace; the
  // loop sees the end of the pipe through `stop`.
  std::thread stopper([&] {
    wait_for_stop(ctrl);
    stop = true;
  });
  // Captures nothing and takes its arguments by value: they live in the coroutine's frame, so a
  // dial does not depend on the loop's variables.
  auto one = [](q::Endpoint from, q::EndpointAddr target, std::shared_ptr<std::atomic<int>> n,
                std::shared_ptr<std::atomic<std::uint64_t>> ok) -> q::Task<void> {
    auto c = co_await from.connect(target, kAlpn);
    if (c) {
      ++*ok;
      c->close(0, "");
    }
    // Reached on success and failure alike; a path that skipped it would use up one of the 512
    // places for good.
    --*n;
  };
  const auto t0 = Clock::now();
  std::uint64_t started = 0;
  while (!stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Dials due are worked out from the total time elapsed, so a late wake-up is made good on the
    // next pass: after 10 ms 12 are due, after 1 s 1,200. The addresses take turns, about 150
    // dials a second each.
    const auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(Clock::now() - t0).count() * kFloodRate);
    for (; started < due; ++started) {
      // A skipped dial still advances `started`, so it counts as offered and is not retried in a
      // burst later.
      if (*in_flight >= 512) continue;  // a dial that waits this long has been dropped
      ++*in_flight;
      (*rt)->spawn(one(eps[started % kHosts], to, in_flight, done));
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  write_all(out, std::to_string(static_cast<double>(started) / secs) + " " +
                     std::to_string(static_cast<double>(done->load()) / secs) + "\n");
  stopper.join();
  _exit(0);
}

// ---- the member ------------------------------------------------------------------------

[[noreturn]] void member(q::EndpointAddr to, int out) {
  auto rt = zyl::platform::Runtime::start();
  if (!rt) _exit(1);
  auto ep = bind(**rt, q::BindMode::at(q::SocketAddress::v4_addr({127, 0, 0, 20}, 0)), q::SecretKey::generate());
  if (!ep) _exit(1);
  auto send = [](q::Endpoint from, q::EndpointAddr target) -> q::Task<double> {
    std::vector<std::uint8_t> block(1 << 20);
    // The cast keeps the low byte, so the block begins 7, 138, 13 (269 - 256).
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131 + 7);
    // Started before the dial, so the member's own handshake beside the flood is part of the
    // measured time.
    const auto t0 = Clock::now();
    auto conn = co_await from.connect(target, kAlpn);
    if (!conn) {
      std::fprintf(stderr, "member: %s\n", conn.error().message.c_str());
      co_return -1;
    }
    auto st = co_await conn->open_bi();
    if (!st) co_return -1;
    for (std::uint64_t off = 0; off < kBytes; off += block.size())
      if (!co_await st->first.write_all(block)) co_return -1;
    if (!co_await st->first.finish()) co_return -1;
    co_await conn->closed();  // the acceptor closes once it has everything
    co_return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  const double secs = zyl::platform::block_on(**rt, send(*ep, to));
  write_all(out, std::to_string(secs) + "\n");
  _exit(0);
}

// ---- the parent ----------------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int ctrl = -1;  // write end; closing it stops the child
  int out = -1;   // read end of what it reports
};

// Forks before any runtime exists in the parent; each child starts its own. `body` must not
// return, or the child would run on into the parent's code.
template <class F>
Child start(F&& body) {
  int c[2], o[2];
  if (::pipe(c) != 0 || ::pipe(o) != 0) std::abort();
  Child ch;
  ch.pid = ::fork();
  if (ch.pid == 0) {
    ::close(c[1]);
    ::close(o[0]);
    body(c[0], o[1]);
  }
  ::close(c[0]);
  ::close(o[1]);
  ch.ctrl = c[1];
  ch.out = o[0];
  return ch;
}

// Reads byte by byte so that nothing after the newline is taken from the pipe; `finish` collects
// the remainder.
std::string read_line(int fd) {
  std::string s;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') s.push_back(ch);
  return s;
}

// The order matters: closing the control pipe asks the child to stop, reading to the end takes its
// last report, and only then is it reaped.
std::string finish(Child& ch) {
  ::close(ch.ctrl);
  std::string rest = read_all(ch.out);
  ::close(ch.out);
  int status = 0;
  ::waitpid(ch.pid, &status, 0);
  return rest;
}

// CPU seconds a process has used.
double cpu_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last one. Two characters on is field 3; 14 and 15 are user and system
  // time in clock ticks, summed over the process's threads.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) ut = std::stoull(field);
    if (i == 15) st = std::stoull(field);
  }
  return static_cast<double>(ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Trial {
  double seconds = -1;
  double cpu_share = 0;  // of the acceptor under the flood alone
  double offered = 0, completed = 0;
};

Trial trial(bool with_flood) {
  Trial t;
  const auto key = q::SecretKey::generate();
  Child acc = start([&](int ctrl, int out) { acceptor(key, ctrl, out); });
  // The leading "0" keeps `stoi` from throwing on an empty line, giving port 0 when the acceptor
  // died early.
  const auto port = static_cast<std::uint16_t>(std::stoi("0" + read_line(acc.out)));
  q::EndpointAddr to{key.public_key(), std::nullopt, {q::SocketAddress::v4_addr({127, 0, 0, 1}, port)}};
  std::optional<Child> fl;
  if (with_flood) {
    fl = start([&](int ctrl, int out) { flood(to, ctrl, out); });
    // Lets the flood get going before the two-second CPU window opens. The member starts after it,
    // so its transfer adds nothing to the share: 0.5 CPU seconds over 2 s would give 0.25.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double c0 = cpu_of(acc.pid);
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    t.cpu_share = (cpu_of(acc.pid) - c0) / std::chrono::duration<double>(Clock::now() - w0).count();
  }
  Child mem = start([&](int, int out) { member(to, out); });
  // Blocks until the transfer ends. A failure reported as "-1.000000" becomes "0-1.000000", which
  // parses as 0, as does an empty line; `main` rejects both.
  t.seconds = std::stod("0" + read_line(mem.out));
  // Children are finished in reverse order of starting. A later child inherits the control write
  // ends of earlier ones, so the acceptor sees its pipe close only after the flood and the member
  // have exited.
  finish(mem);
  if (fl) {
    std::istringstream in(finish(*fl));
    in >> t.offered >> t.completed;
  }
  finish(acc);
  return t;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<double> alone, flooded, share, offered, completed;
  for (int i = 0; i < kPairs; ++i) {
    auto a = trial(false);
    auto f = trial(true);
    if (a.seconds <= 0 || f.seconds <= 0) {
      std::fprintf(stderr, "a transfer failed (alone %.2f s, beside the flood %.2f s)\n", a.seconds, f.seconds);
      return 1;
    }
    alone.push_back(a.seconds);
    flooded.push_back(f.seconds);
    share.push_back(f.cpu_share);
    offered.push_back(f.offered);
    completed.push_back(f.completed);
  }
  const auto m = zyl::bench::median_of_each(flooded, alone);
  std::printf("member transfer of %llu MiB: %.3f s alone, %.3f s beside the flood (medians of %d)\n",
              static_cast<unsigned long long>(kBytes >> 20), m.reference, m.ours, kPairs);
  std::printf("flood from %d addresses: %.0f handshakes/s offered, %.0f/s completed; acceptor CPU %.0f%% of one core\n",
              kHosts, zyl::bench::median(offered), zyl::bench::median(completed), 100 * zyl::bench::median(share));
  std::printf("RATIO quic_member_transfer_beside_handshake_flood_vs_alone %.2f <=2.0\n", m.ratio());
  return 0;
}
