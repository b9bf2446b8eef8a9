// Terminal session costs through the broker against a raw pseudo-terminal:
// output throughput of a child writing 256 MiB to one controller, and to a
// controller with 32 viewers attached, against a raw read loop on the same
// child; and input-to-echo latency through `cat` against a raw write/read
// round trip; and the cost of a spawn into a broker that holds 1,000 open
// sessions against one into an empty broker, and the echo latency beside
// them while another brain spawns against that while none does. The broker runs in a process of
// its own, as a node does, and each viewer is a brain in a process of its own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "paired.hpp"
#include "zyl/daemon/broker.hpp"
#include "zyl/daemon/codec.hpp"
#include "zyl/daemon/msg.hpp"
#include "zyl/daemon/transport.hpp"
#include "zyl/platform/localsock.hpp"
#include "zyl/proto/base64.hpp"
#include "zyl/proto/fatal.hpp"
#include "zyl/term/pty.hpp"

using namespace zyl;
using namespace zyl::daemon;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Long enough that the first 4,096 chunks, which grow a new session's
// backlog, weigh little against the steady state.
constexpr std::uint64_t kBytes = 268435456;  // 256 MiB a trial
constexpr int kViewers = 32;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench failed: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

fs::path private_dir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    fs::path p = fs::temp_directory_path() / ("zyl-bench-pty-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      fs::permissions(p, fs::perms::owner_all, ec);
      return p;
    }
  }
  die("no temporary folder");
}

const std::string kWriter = "stty -echo; read go; exec head -c " + std::to_string(kBytes) + " /dev/zero";

term::SharedSurface spawn_raw(const std::string& script) {
  term::PtyCommand cmd("sh");
  cmd.arg("-c");
  cmd.arg(script);
  auto s = term::pty::spawn(cmd, term::pty::pack_size(24, 80));
  if (!s) die(s.error().to_string());
  return *s;
}

// Raw: the same child, its output read straight off the terminal.
double raw_throughput() {
  auto surface = spawn_raw(kWriter);
  auto reader = term::pty::take_reader(*surface);
  if (!reader) die("reader");
  // Let the child reach its read with echo off, then start it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!term::pty::write(*surface, std::string_view("\n"))) die("write");
  std::vector<std::uint8_t> buf(8192);
  std::uint64_t got = 0;
  const auto t0 = Clock::now();
  while (got < kBytes) {
    auto n = reader->read(buf);
    if (!n) {
      if (n.error().kind == ErrorKind::Interrupted) continue;
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  const double s = seconds_since(t0);
  if (got < kBytes) die("raw read ended early");
  (void)term::pty::wait(*surface);
  return static_cast<double>(kBytes) / s;
}

struct Brain {
  transport::Stream s;
  // Output passed over while waiting for a reply: a session's first output
  // may come before its "spawned".
  int outputs_passed = 0;
  void send(std::string_view kind, json::Value payload) {
    if (!codec::write_frame(s, frame::Envelope::make(std::string(kind), std::move(payload)))) die("send");
  }
  frame::Envelope wait(std::string_view kind) {
    for (;;) {
      auto e = msg::read_frame_fast(s);
      if (!e) die("read: " + e.error().message);
      if (auto* env = std::get_if<frame::Envelope>(&*e); env && env->kind == kind) return std::move(*env);
      if (auto* c = std::get_if<msg::OutputChunk>(&*e); c && !c->data.empty()) ++outputs_passed;
    }
  }
};

Brain connect_brain(const std::string& name) {
  auto s = transport::connect(name);
  if (!s) die(s.error().message);
  if (!transport::send_hello(*s, frame::Role::Brain)) die("hello");
  return Brain{std::move(*s)};
}

std::uint64_t spawn(Brain& b, const std::string& script) {
  json::Value p = json::Value::object();
  p["program"] = "sh";
  p["args"] = json::Value::array({"-c", script});
  p["rows"] = 24;
  p["cols"] = 80;
  b.send("spawn", std::move(p));
  return b.wait("spawned").payload["session_id"].get<std::uint64_t>();
}

void input(Brain& b, std::uint64_t id, std::string_view bytes) {
  json::Value p = json::Value::object();
  p["session_id"] = id;
  p["data_b64"] = base64::encode(bytes);
  b.send("input", std::move(p));
}

// A viewer's side of the socket, read as fast as it can: the bulk of each
// output frame is passed over where it lies; only the small frames are looked
// at, for the exit or an eviction.
struct ViewerFeed {
  std::string head;      // a length prefix, then a small body, as it arrives
  std::size_t want = 4;  // bytes `head` still needs
  std::size_t skip = 0;  // bytes of a large body still to pass over
  bool prefix = true;
  bool evicted = false;

  // False once the viewer has seen its end.
  bool take(std::string_view data) {
    while (!data.empty()) {
      if (skip > 0) {
        const std::size_t k = std::min(skip, data.size());
        skip -= k;
        data.remove_prefix(k);
        continue;
      }
      const std::size_t k = std::min(want, data.size());
      head.append(data.substr(0, k));
      data.remove_prefix(k);
      if ((want -= k) > 0) continue;
      if (prefix) {
        const auto* q = reinterpret_cast<const unsigned char*>(head.data());
        const std::size_t n = std::size_t{q[0]} << 24 | std::size_t{q[1]} << 16 | std::size_t{q[2]} << 8 | q[3];
        head.clear();
        want = 4;
        if (n >= 256) {
          skip = n;
        } else if (n > 0) {
          want = n;
          prefix = false;
        }
        continue;
      }
      if (head.find("\"viewer_evicted\"") != std::string::npos) {
        evicted = true;
        return false;
      }
      if (head.find("\"kind\":\"exit\"") != std::string::npos) return false;
      head.clear();
      want = 4;
      prefix = true;
    }
    return true;
  }
};

// One viewer, a brain in a process of its own: it subscribes, reports
// itself ready with one byte on `ready`, reads as fast as it can, and exits
// with 0 at the session's end or 3 when it was evicted.
[[noreturn]] void viewer_main(const std::string& name, std::uint64_t id, int ready) {
  auto v = connect_brain(name);
  json::Value p = json::Value::object();
  p["session_id"] = id;
  p["from_seq"] = 0;
  p["intent"] = "viewer";
  v.send("subscribe", std::move(p));
  (void)v.wait("subscribed");
  if (::write(ready, "R", 1) != 1) std::_Exit(1);
  ::close(ready);
  ViewerFeed feed;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto r = v.s.read_some(buf.data(), buf.size());
    if (!r || *r == 0 || !feed.take(std::string_view(buf.data(), *r))) break;
  }
  std::_Exit(feed.evicted ? 3 : 0);
}

// Through the broker: the controller reads and decodes every output frame.
double broker_throughput(const std::string& name, int viewers, int* evicted) {
  auto ctl = connect_brain(name);
  const std::uint64_t id = spawn(ctl, kWriter);
  // This process has no other thread here, so a forked viewer may go on
  // with the code it shares.
  std::vector<pid_t> watchers;
  for (int i = 0; i < viewers; ++i) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) die("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      ::close(p[0]);
      viewer_main(name, id, p[1]);
    }
    ::close(p[1]);
    char c = 0;
    const ssize_t n = ::read(p[0], &c, 1);
    ::close(p[0]);
    if (n != 1) die("a viewer did not subscribe");
    watchers.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = Clock::now();
  input(ctl, id, "\n");
  std::uint64_t got = 0, chunks = 0;
  codec::BufferedReader in(ctl.s);
  while (got < kBytes) {
    auto e = msg::read_frame_fast(in);
    if (!e) die("controller read: " + e.error().message);
    if (auto* c = std::get_if<msg::OutputChunk>(&*e)) {
      got += c->data.size();
      ++chunks;
    }
  }
  const double s = seconds_since(t0);
  if (chunks == 0) die("no output");
  int gone = 0;
  for (const pid_t pid : watchers) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) die("a viewer failed");
    if (WEXITSTATUS(status) == 3) ++gone;
    else if (WEXITSTATUS(status) != 0) die("a viewer failed");
  }
  if (evicted) *evicted = gone;
  return static_cast<double>(kBytes) / s;
}

// One byte through `cat` in raw mode: the echo is the byte coming back.
double raw_echo_ns(int iters) {
  auto surface = spawn_raw("stty raw -echo; printf R; exec cat");
  auto reader = term::pty::take_reader(*surface);
  if (!reader) die("reader");
  std::uint8_t b = 0;
  auto read1 = [&] {
    for (;;) {
      auto n = reader->read(std::span<std::uint8_t>(&b, 1));
      if (n && *n == 1) return;
      if (!n && n.error().kind == ErrorKind::Interrupted) continue;
      die("raw echo read");
    }
  };
  read1();  // "R": raw mode is on
  std::vector<double> lat;
  for (int i = 0; i < iters; ++i) {
    const auto t0 = Clock::now();
    (void)term::pty::write(*surface, std::string_view("x"));
    read1();
    lat.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  term::pty::kill(*surface);
  (void)term::pty::wait(*surface);
  return bench::median(std::move(lat));
}

std::vector<double> broker_echo_latencies(const std::string& name, int iters) {
  auto b = connect_brain(name);
  const std::uint64_t id = spawn(b, "stty raw -echo; printf R; exec cat");
  codec::BufferedReader in(b.s);
  auto read_out = [&] {
    for (;;) {
      auto e = msg::read_frame_fast(in);
      if (!e) die("echo read");
      if (auto* c = std::get_if<msg::OutputChunk>(&*e); c && !c->data.empty()) return;
    }
  };
  if (b.outputs_passed == 0) read_out();  // "R": raw mode is on
  std::vector<double> lat;
  const json::Value p = [&] {
    json::Value v = json::Value::object();
    v["session_id"] = id;
    v["data_b64"] = base64::encode(std::string_view("x"));
    return v;
  }();
  const std::string frame = *codec::encode_frame(frame::Envelope::make("input", p));
  for (int i = 0; i < iters; ++i) {
    const auto t0 = Clock::now();
    if (!b.s.write_all(frame.data(), frame.size())) die("input");
    read_out();
    lat.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  json::Value k = json::Value::object();
  k["session_id"] = id;
  b.send("kill", k);
  return lat;
}

double broker_echo_ns(const std::string& name, int iters) { return bench::median(broker_echo_latencies(name, iters)); }

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() * 99 / 100];
}

// Output throughput in paired trials: each trial measures the raw read
// loop, one controller and a controller with 32 viewers back to back, so a
// trial's three figures share the machine's state; each ratio is the median
// of its trials' ratios, printed with the trial it came from. Every viewer
// reads as fast as it can, so a trial in which one was evicted failed: it
// gives no figure, and the line counts it beside the ratio.
void output_section(int trials) {
  std::vector<double> raw, one, many, many_raw;
  int evicted_total = 0, failed = 0;
  for (int t = 0; t < trials; ++t) {
    // The order alternates, so that neither side always runs first.
    double r = 0, o = 0;
    if (t % 2 == 0) {
      r = raw_throughput();
      o = broker_throughput("bench-pty", 0, nullptr);
    } else {
      o = broker_throughput("bench-pty", 0, nullptr);
      r = raw_throughput();
    }
    raw.push_back(r);
    one.push_back(o);
    int evicted = 0;
    const double v = broker_throughput("bench-pty", kViewers, &evicted);
    std::printf("trial %d: raw %.0f MB/s, 1 controller %.0f MB/s, %d viewers %.0f MB/s, %d evicted\n", t + 1, r / 1e6,
                o / 1e6, kViewers, v / 1e6, evicted);
    std::fflush(stdout);
    evicted_total += evicted;
    if (evicted > 0) {
      ++failed;
      continue;
    }
    many.push_back(v);
    many_raw.push_back(r);
  }
  const auto p1 = bench::median_pair(one, raw);
  std::printf("pty output, %d MiB a trial, median pair of %d trials: 1 controller %.0f MB/s against raw %.0f MB/s\n",
              static_cast<int>(kBytes >> 20), trials, p1.ours / 1e6, p1.reference / 1e6);
  std::printf("RATIO pty_output_vs_raw %.2f >=0.85 (evictions 0: no viewers)\n", p1.ratio());
  if (many.empty()) {
    std::printf("pty output with %d viewers: every trial failed, %d of %d viewers evicted\n", kViewers,
                evicted_total, trials * kViewers);
    std::printf("RATIO pty_output_32_viewers_vs_raw 0.00 >=0.6 (evictions %d; %d of %d trials failed)\n",
                evicted_total, failed, trials);
    return;
  }
  const auto pm = bench::median_pair(many, many_raw);
  std::printf("pty output with %d viewers: %.0f MB/s against raw %.0f MB/s, median pair of %zu trials\n", kViewers,
              pm.ours / 1e6, pm.reference / 1e6, many.size());
  std::printf("RATIO pty_output_32_viewers_vs_raw %.2f >=0.6 (evictions %d; %d of %d trials failed)\n", pm.ratio(),
              evicted_total, failed, trials);
}

// Many short rounds, alternated, and the median of their ratios: the echo
// path crosses several threads of the broker, which pinning them all to one
// CPU would serialise, so the pairs share the machine's state instead.
void echo_section(int rounds) {
  std::vector<double> re, be;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      re.push_back(raw_echo_ns(300));
      be.push_back(broker_echo_ns("bench-pty", 300));
    } else {
      be.push_back(broker_echo_ns("bench-pty", 300));
      re.push_back(raw_echo_ns(300));
    }
  }
  const auto pair = bench::median_pair(be, re);
  std::printf("input echo: raw %.1f us, broker %.1f us (the median pair of %zu rounds of 300)\n",
              pair.reference / 1e3, pair.ours / 1e3, re.size());
  std::printf("RATIO input_echo_latency_vs_raw %.2f <=1.5\n", pair.ratio());
}

pid_t start_broker(const fs::path& dir, const std::string& name);

// Spawn cost with many sessions open against an empty broker: each trial
// times one spawn (request to "spawned") into a broker that holds
// kOpenSessions running sessions and one into an empty broker, in
// alternating order; the ratio is the median pair's.
constexpr int kOpenSessions = 1000;

double spawn_ms(Brain& b) {
  const auto t0 = Clock::now();
  spawn(b, "exit 0");
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void spawn_section(const fs::path& dir, int trials) {
  const pid_t empty_pid = start_broker(dir, "bench-spawn-empty");
  const pid_t full_pid = start_broker(dir, "bench-spawn-full");
  auto empty = connect_brain("bench-spawn-empty");
  auto full = connect_brain("bench-spawn-full");
  for (int i = 0; i < kOpenSessions; ++i) spawn(full, "exec cat");
  std::vector<double> at_full, at_empty;
  for (int t = 0; t < trials; ++t) {
    if (t % 2 == 0) {
      at_empty.push_back(spawn_ms(empty));
      at_full.push_back(spawn_ms(full));
    } else {
      at_full.push_back(spawn_ms(full));
      at_empty.push_back(spawn_ms(empty));
    }
  }
  const auto pair = bench::median_pair(at_full, at_empty);
  std::printf("spawn: %.2f ms into an empty broker, %.2f ms beside %d open sessions (the median pair of %d)\n",
              pair.reference, pair.ours, kOpenSessions, trials);
  std::printf("RATIO pty_spawn_at_%d_sessions_vs_empty %.2f <=2.0\n", kOpenSessions, pair.ratio());

  // Input-to-echo latency of one more session beside them, while another
  // brain spawns a session every 50 ms (a pace that a spawn which copies
  // the broker cannot keep) and while none does.
  std::vector<double> busy, quiet;
  for (int round = 0; round < 6; ++round) {
    if (round % 2 == 0) {
      quiet.push_back(p99(broker_echo_latencies("bench-spawn-full", 300)));
      continue;
    }
    std::atomic<bool> stop{false};
    std::thread spawner([&] {
      auto s = connect_brain("bench-spawn-full");
      while (!stop.load()) {
        const auto next = Clock::now() + std::chrono::milliseconds(50);
        spawn(s, "exit 0");
        std::this_thread::sleep_until(next);
      }
    });
    busy.push_back(p99(broker_echo_latencies("bench-spawn-full", 300)));
    stop = true;
    spawner.join();
  }
  const auto echo = bench::median_pair(busy, quiet);
  std::printf("echo beside %d sessions, 99th percentile: %.0f us with a brain spawning every 50 ms, %.0f us without\n",
              kOpenSessions, echo.ours / 1e3, echo.reference / 1e3);
  std::printf("RATIO echo_p99_while_spawning_vs_quiet %.2f <=2.0\n", echo.ratio());
  for (pid_t pid : {empty_pid, full_pid}) {
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, nullptr, 0);
  }
}

// The broker runs in a process of its own, as a node does: this mode binds
// it, reports readiness with one byte on standard output and serves until
// killed.
[[noreturn]] void broker_main(const fs::path& dir, const std::string& name) {
  // Never outlive the bench, whatever ends it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) std::_Exit(1);
  platform::localsock::set_runtime_dir(dir / "sock");
  auto broker = broker::bind_default(name, dir / (name + ".log"), nullptr);
  if (!broker) die(broker.error().message);
  if (::write(1, "R", 1) != 1) die("ready");
  ::dup2(2, 1);
  (void)broker::serve(*broker);
  die("broker ended");
}

pid_t start_broker(const fs::path& dir, const std::string& name) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  const std::string d = dir.string();
  char self[] = "/proc/self/exe";
  char mode[] = "--broker";
  char* args[] = {self, mode, const_cast<char*>(d.c_str()), const_cast<char*>(name.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, self, &fa, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) die("cannot start the broker");
  char c = 0;
  const ssize_t n = ::read(p[0], &c, 1);
  ::close(p[0]);
  if (n != 1) die("the broker did not start");
  return pid;
}

}  // namespace

// Arguments: optionally one section alone, "output", "echo" or "spawn" (for
// profiling). ZYL_BENCH_TRIALS sets the number of output trials.
int main(int argc, char** argv) {
  if (argc > 3 && std::string_view(argv[1]) == "--broker") broker_main(argv[2], argv[3]);
  const std::string only = argc > 1 ? argv[1] : "";
  int trials = 5;
  if (const char* t = std::getenv("ZYL_BENCH_TRIALS")) trials = std::max(1, std::atoi(t));
  const fs::path dir = private_dir();
  platform::localsock::set_runtime_dir(dir / "sock");
  const pid_t broker = start_broker(dir, "bench-pty");
  if (only.empty() || only == "output") output_section(trials);
  if (only.empty() || only == "echo") echo_section(21);
  if (only.empty() || only == "spawn") spawn_section(dir, 31);
  ::kill(broker, SIGKILL);
  (void)::waitpid(broker, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
