// One QUIC stream, 256 MiB memory to memory between two endpoints on
// loopback, against Debian's ngtcp2 example programs (gtlsserver and
// gtlsclient) moving the same size in the same run, in five interleaved
// pairs.
//
// Prints the median pair's throughput (handshake included, as for the
// examples, whose time also includes starting the client process), handshake
// time and CPU per byte, then `RATIO quic_stream_vs_gtls_examples
// <ours/theirs> >=2.0`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include "zyl/platform/quic.hpp"
#include "zyl/platform/runtime.hpp"
#include "paired.hpp"
#include "quic_receiver.hpp"

extern char** environ;

namespace {

namespace q = zyl::platform::quic;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBytes = 256ull << 20;
constexpr const char* kAlpn = "zyl-bench/stream/0";

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double self_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

struct Figures {
  double seconds = 0;  // handshake and transfer
  double handshake_ms = 0;
  double cpu_seconds = 0;
  std::uint64_t bytes = 0;
};

std::optional<Figures> run_ours(bool large_datagrams) {
  // The network runtime the daemon uses: two workers.
  auto rt = zyl::platform::Runtime::start();
  if (!rt) {
    std::fprintf(stderr, "runtime: %s\n", rt.error().message.c_str());
    return std::nullopt;
  }

  auto bind = [&] {
    q::EndpointOptions o;
    o.secret_key = q::SecretKey::generate();
    o.alpns = {kAlpn};
    o.bind = q::BindMode::loopback();
    auto cfg = std::make_shared<q::TransportConfig>();
    cfg->large_loopback_datagrams = large_datagrams;
    o.transport = cfg;
    return q::Endpoint::bind((*rt)->executor(), o);
  };
  auto server = bind();
  auto client = bind();
  if (!server || !client) {
    std::fprintf(stderr, "bind failed: %s\n", (!server ? server.error() : client.error()).message.c_str());
    return std::nullopt;
  }
  q::EndpointAddr target = server->local_addr();
  std::erase_if(target.direct, [](const q::SocketAddress& a) { return a.v6; });

  std::vector<std::uint8_t> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131 + 7);

  auto sender = [&]() -> q::Task<double> {
    auto t0 = Clock::now();
    auto conn = co_await client->connect(target, kAlpn);
    if (!conn) {
      std::fprintf(stderr, "connect failed: %s\n", conn.error().message.c_str());
      co_return -1;
    }
    double hs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    auto st = co_await conn->open_bi();
    if (!st) co_return -1;
    for (std::uint64_t off = 0; off < kBytes; off += block.size())
      if (!co_await st->first.write_all(block)) co_return -1;
    if (!co_await st->first.finish()) co_return -1;
    auto why = co_await conn->closed();  // the receiver closes once it has everything
    (void)why;
    co_return hs;
  };

  auto hs_box = std::make_shared<std::promise<double>>();
  auto hs_f = hs_box->get_future();
  auto run_sender = [](decltype(sender) s, std::shared_ptr<std::promise<double>> out) -> q::Task<void> {
    out->set_value(co_await s());
  };
  double cpu0 = self_cpu();
  auto t0 = Clock::now();
  (*rt)->spawn(run_sender(sender, hs_box));
  std::uint64_t got = zyl::platform::block_on(**rt, zyl::bench::receive_one_stream(*server, false));
  auto t1 = Clock::now();
  double cpu1 = self_cpu();
  double hs = hs_f.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? hs_f.get() : -1;

  server = {};
  client = {};
  // Let the closes go out before the runtime stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (got != kBytes || hs < 0) {
    std::fprintf(stderr, "our transfer moved %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(kBytes));
    return std::nullopt;
  }
  return Figures{std::chrono::duration<double>(t1 - t0).count(), hs, cpu1 - cpu0, got};
}

// ---- the example programs ----------------------------------------------------------

std::optional<std::string> find_program(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// cpu >= 0 starts the program pinned to that one CPU (it inherits the pin
// of the thread that spawns it).
pid_t spawn(const std::vector<std::string>& argv, bool quiet, int cpu = -1) {
  cpu_set_t before;
  CPU_ZERO(&before);
  if (cpu >= 0) {
    sched_getaffinity(0, sizeof before, &before);
    zyl::bench::pin_to(cpu);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (cpu >= 0) sched_setaffinity(0, sizeof before, &before);
  return rc == 0 ? pid : -1;
}

int run_and_wait(const std::vector<std::string>& argv, rusage* ru, int cpu = -1) {
  pid_t pid = spawn(argv, true, cpu);
  if (pid < 0) return -1;
  int status = 0;
  wait4(pid, &status, 0, ru);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint16_t free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

struct Theirs {
  std::optional<Figures> figures;
  std::string why_not;
};

// The server and the client each on a CPU of their own: left to share two
// CPUs, the scheduler now and then puts both on one, and a run takes 40%
// longer.
Theirs run_examples(zyl::bench::Placement cpus) {
  auto server = find_program("gtlsserver");
  auto client = find_program("gtlsclient");
  if (!server || !client) return {std::nullopt, "gtlsserver/gtlsclient not installed (packages ngtcp2-server, ngtcp2-client)"};
  auto openssl = find_program("openssl");
  if (!openssl) return {std::nullopt, "openssl not installed: no throwaway certificate for gtlsserver"};

  char tmpl[] = "/tmp/zyl-bench-quic-XXXXXX";
  if (!mkdtemp(tmpl)) return {std::nullopt, "no temporary folder"};
  std::string dir = tmpl;
  std::string key = dir + "/key.pem", cert = dir + "/cert.pem";
  rusage ru{};
  if (run_and_wait({*openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost"},
                   &ru) != 0) {
    std::filesystem::remove_all(dir);
    return {std::nullopt, "openssl could not make a throwaway certificate"};
  }

  std::uint16_t port = free_udp_port();
  std::string ps = std::to_string(port);
  pid_t srv = spawn({*server, "-q", "--max-dyn-length=300M", "127.0.0.1", ps, key, cert}, true, cpus.server);
  if (srv < 0) {
    std::filesystem::remove_all(dir);
    return {std::nullopt, "gtlsserver did not start"};
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  Theirs out;
  std::vector<std::string> cli = {*client, "-q", "--exit-on-all-streams-close", "127.0.0.1", ps,
                                  "https://127.0.0.1:" + ps + "/" + std::to_string(kBytes)};
  auto t0 = Clock::now();
  rusage cru{};
  int rc = run_and_wait(cli, &cru, cpus.client);
  auto t1 = Clock::now();
  kill(srv, SIGTERM);
  rusage sru{};
  int st = 0;
  wait4(srv, &st, 0, &sru);
  std::filesystem::remove_all(dir);
  if (rc != 0) return {std::nullopt, "gtlsclient failed (exit " + std::to_string(rc) + ")"};
  out.figures = Figures{std::chrono::duration<double>(t1 - t0).count(), NAN, cpu_seconds(cru) + cpu_seconds(sru), kBytes};
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // Both sides on the same two CPUs: our two workers share them, the
  // example server and client get one each.
  const auto cpus = zyl::bench::choose_placement();
  zyl::bench::pin_to_both(cpus);
  // --ours-only: skip the example programs (for profiling).
  const bool ours_only = argc > 1 && std::string(argv[1]) == "--ours-only";
  const double mib = static_cast<double>(kBytes) / (1 << 20);
  auto mbs = [](const Figures& f) { return static_cast<double>(f.bytes) / 1e6 / f.seconds; };
  auto ns_per_byte = [](const Figures& f) { return f.cpu_seconds * 1e9 / static_cast<double>(f.bytes); };

  auto first = run_ours(true);
  if (!first) {
    std::printf("RATIO quic_stream_vs_gtls_examples nan >=2.0\n");
    return 1;
  }
  // For comparison only: the same with the datagram size of other paths.
  if (auto small = run_ours(false))
    std::printf("ours with 1452-byte datagrams: %.0f MB/s, cpu %.2f ns/byte\n", mbs(*small), ns_per_byte(*small));
  if (ours_only) {
    std::printf("ours:     %.0f MiB in %.3f s = %.0f MB/s, handshake %.2f ms, cpu %.2f ns/byte\n", mib,
                first->seconds, mbs(*first), first->handshake_ms, ns_per_byte(*first));
    return 0;
  }

  // Interleaved pairs, ours then theirs; the ratio is the median pair's.
  constexpr int kPairs = 5;
  std::vector<Figures> our_runs, their_runs;
  std::vector<double> our_s, their_s;
  std::string why_not;
  for (int i = 0; i < kPairs; ++i) {
    auto o = i == 0 ? first : run_ours(true);
    auto t = run_examples(cpus);
    if (!t.figures) {
      why_not = t.why_not;
      break;
    }
    if (!o) continue;
    our_runs.push_back(*o);
    their_runs.push_back(*t.figures);
    // Throughput is the inverse of time: the median pair of times, the other
    // way round.
    our_s.push_back(o->seconds);
    their_s.push_back(t.figures->seconds);
  }
  if (our_runs.empty()) {
    std::printf("examples: not run: %s\n", why_not.c_str());
    std::printf("RATIO quic_stream_vs_gtls_examples nan >=2.0\n");
    return 0;
  }
  const auto m = zyl::bench::median_pair(their_s, our_s);
  const Figures& ours = our_runs[m.index];
  const Figures& theirs = their_runs[m.index];
  std::printf("ours:     %.0f MiB in %.3f s = %.0f MB/s, handshake %.2f ms, cpu %.2f ns/byte\n", mib, ours.seconds,
              mbs(ours), ours.handshake_ms, ns_per_byte(ours));
  std::printf("examples: %.0f MiB in %.3f s = %.0f MB/s (process start and handshake included), cpu %.2f ns/byte\n",
              mib, theirs.seconds, mbs(theirs), ns_per_byte(theirs));
  std::printf("(the median pair of %zu)\n", our_runs.size());
  std::printf("RATIO quic_stream_vs_gtls_examples %.2f >=2.0\n", mbs(ours) / mbs(theirs));
  return 0;
}
