// A node's memory after a fixed mixed load: sessions spawned and ended
// beside pushes of 16 MiB files, the way a node that hosts sessions as well
// as transfers spends its day. Node A hosts the sessions and receives the
// pushes, node B sends them; each node is a process of its own, and this
// process is their brains (one thread a brain).
//
// After the load, what A's allocator holds from the system is set against
// what it has in use (mallinfo2), and A's resident memory (the kernel's
// count) against that of a node with the C library's default number of
// malloc arenas (MALLOC_ARENA_MAX at eight per CPU, the library's own
// default, which a node leaves alone): `RATIO node_malloc_held_vs_in_use`,
// `RATIO node_rss_vs_default_arenas`, and the load's time against the
// default's. Each figure is the median of ZYL_BENCH_TRIALS (3) trials that
// alternate which side runs first.
//
// Then a node's peak: pushes at once that carry more than the backlog
// budget through A (its brains read everything, some die and a new one
// serves from 0), fetches from A beside them and the same sessions. A's
// highest resident count (VmHWM) is set against 256 MiB,
// `RATIO node_peak_resident_vs_256_mib`, with what made up the highest
// sample taken during the load: the slabs, the allocator's arenas (in use
// and free) and the rest. ZYL_BENCH_REF_ENV replaces the reference
// node's allocator settings (for instance "MALLOC_ARENA_MAX=1"), to weigh
// others.
//
// Last, a node serving many fetches at once, each by a brain of its own:
// ZYL_BENCH_FETCHES (64) of a file of ZYL_BENCH_FETCH_MIB (64) MiB, from one
// peer and from 8, every file checked byte for byte. A's highest resident
// count against 256 MiB, `RATIO node_many_fetches_one_peer_resident_vs_256_mib`
// and `..._8_peers_...`, and 8 fetches at once against the same 8 one after
// another, `RATIO node_8_fetches_at_once_vs_one_after_another`. With
// --fetches the bench runs this part alone.
#include <fcntl.h>
#include <malloc.h>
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
#include <fstream>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "xfer.hpp"
#include "zyl/daemon/brain.hpp"
#include "zyl/daemon/codec.hpp"
#include "zyl/daemon/transport.hpp"
#include "zyl/daemon/xfer.hpp"
#include "zyl/platform/localsock.hpp"
#include "zyl/platform/tempdir.hpp"
#include "zyl/proto/fatal.hpp"
#include "zyl/proto/json.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace brain = zyl::daemon::brain;
namespace dx = zyl::daemon::xfer;
namespace sc = zyl::daemon::tests::xfer;
using namespace zyl;
using namespace zyl::daemon;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
constexpr int kSessionBrains = 24;      // brains spawning at once
constexpr int kSessionsPerBrain = 4;    // sessions each brain runs, one after another, a round
constexpr int kPushesPerRound = 4;      // one after another, beside the sessions
constexpr std::uint64_t kPushBytes = 16u << 20;
// Each session writes this much and ends: its backlog holds it until then.
const std::string kSessionScript = "head -c 1048576 /dev/zero | tr '\\0' x; exit 0";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "node_memory: %s\n", what.c_str());
  std::exit(1);
}

// ---- the node process -----------------------------------------------------------

// What the node's memory is made of, from its own side: the kernel's count
// of its resident pages (now and at their highest), those of the backlogs'
// slabs (the only mappings advised for huge pages), and its allocator's.
struct Memory {
  double rss_mib = 0, hwm_mib = 0, slab_mib = 0;
  double heap_mib = 0;  // handed out and not had back
  double held_mib = 0;  // held from the system, in use or free
  double free_mib = 0;  // of that, free in the arenas
  std::size_t arenas = 0;
};

double kib_to_mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024; }
double to_mib(std::size_t b) { return static_cast<double>(b) / (1 << 20); }

// Resident KiB of the mappings advised for huge pages.
std::uint64_t slab_resident_kib() {
  std::ifstream smaps("/proc/self/smaps");
  std::uint64_t total = 0, rss = 0;
  for (std::string l; std::getline(smaps, l);) {
    if (l.rfind("Rss:", 0) == 0) rss = std::stoull(l.substr(4));
    if (l.rfind("VmFlags:", 0) == 0 && (l + " ").find(" hg ") != std::string::npos) total += rss;
  }
  return total;
}

Memory own_memory() {
  Memory m;
  const struct mallinfo2 mi = ::mallinfo2();
  m.heap_mib = to_mib(mi.uordblks + mi.hblkhd);
  m.held_mib = to_mib(mi.arena + mi.hblkhd);
  m.free_mib = to_mib(mi.fordblks);
  char* info = nullptr;
  std::size_t info_len = 0;
  if (FILE* f = ::open_memstream(&info, &info_len)) {
    ::malloc_info(0, f);
    std::fclose(f);
    for (const char* p = info; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++m.arenas;
    std::free(info);
  }
  std::ifstream status("/proc/self/status");
  for (std::string l; std::getline(status, l);) {
    if (l.rfind("VmRSS:", 0) == 0) m.rss_mib = kib_to_mib(std::stoull(l.substr(6)));
    if (l.rfind("VmHWM:", 0) == 0) m.hwm_mib = kib_to_mib(std::stoull(l.substr(6)));
  }
  m.slab_mib = kib_to_mib(slab_resident_kib());
  return m;
}

// Answers each line on standard input with its Memory.
[[noreturn]] void node_main(const std::string& name, const fs::path& dir) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) std::_Exit(1);
  platform::localsock::set_runtime_dir(dir / "sock");
  fs::create_directories(dir / name);
  auto node = sc::start_node(name, dir / name);
  (void)node;

  char line[16];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    const Memory m = own_memory();
    std::printf("mem %.3f %.3f %.3f %.3f %.3f %.3f %zu\n", m.rss_mib, m.hwm_mib, m.slab_mib, m.heap_mib, m.held_mib,
                m.free_mib, m.arenas);
    std::fflush(stdout);
  }
  std::_Exit(0);
}

struct Node {
  pid_t pid = -1;
  std::string name;
  FILE* ask = nullptr;     // its standard input
  FILE* answer = nullptr;  // its standard output
};

Node start_node(const fs::path& dir, const std::string& name, const std::vector<std::string>& env_extra) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), env_extra.begin(), env_extra.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string d = dir.string();
  char self[] = "/proc/self/exe";
  char mode[] = "--node";
  char* args[] = {self, mode, const_cast<char*>(name.c_str()), const_cast<char*>(d.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, self, &fa, nullptr, args, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) die("cannot start a node");
  return Node{pid, name, ::fdopen(in[1], "w"), ::fdopen(out[0], "r")};
}

void stop_node(Node& n) {
  ::kill(n.pid, SIGKILL);
  (void)::waitpid(n.pid, nullptr, 0);
  std::fclose(n.ask);
  std::fclose(n.answer);
}

Memory memory_of(const Node& n) {
  Memory m;
  std::fputs("m\n", n.ask);
  std::fflush(n.ask);
  // Lines that are not its answer (a tool the node runs under may print some) are passed over.
  char line[512] = {};
  while (std::fgets(line, sizeof line, n.answer) != nullptr && std::strncmp(line, "mem ", 4) != 0) {
  }
  if (std::sscanf(line, "mem %lf %lf %lf %lf %lf %lf %zu", &m.rss_mib, &m.hwm_mib, &m.slab_mib, &m.heap_mib,
                  &m.held_mib, &m.free_mib, &m.arenas) != 7) {
    int status = 0;
    if (::waitpid(n.pid, &status, WNOHANG) == n.pid)
      die(fmt::format("node {} ended ({}) before it said its memory", n.name,
                      WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                          : "status " + std::to_string(WEXITSTATUS(status))));
    die("node " + n.name + " did not say its memory");
  }
  return m;
}

// ---- the brains ----------------------------------------------------------------

brain::BrainClient connect_brain(const std::string& name) {
  for (int i = 0; i < 3000; ++i) {
    if (auto c = brain::connect(name, 1)) return std::move(*c);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("a node never listened");
}

// Spawns sessions one after another, each read to its exit.
void session_brain(const std::string& node, int sessions) {
  auto s = transport::connect(node);
  if (!s || !transport::send_hello(*s, frame::Role::Brain)) die("session brain connect");
  for (int i = 0; i < sessions; ++i) {
    json::Value p = json::Value::object();
    p["program"] = "sh";
    p["args"] = json::Value::array({"-c", kSessionScript});
    p["rows"] = 24;
    p["cols"] = 80;
    if (!codec::write_frame(*s, frame::Envelope::make("spawn", std::move(p)))) die("spawn");
    for (;;) {
      auto e = codec::read_frame(*s);
      if (!e) die("session brain read: " + e.error().message);
      if (e->kind == "error") die("spawn: " + json::dump(e->payload));
      if (e->kind == "exit") break;
    }
  }
}

// Pushes from B to A one after another, A's brain serving each. A's
// streams stay listed after their end: `served` holds those done with.
void pushes(const fs::path& dir, const std::string& a, const std::string& b, const json::Value& a_addr,
            int count, std::uint64_t& op, std::vector<std::uint64_t>& served) {
  auto server = connect_brain(a);
  auto sender = connect_brain(b);
  auto dialed = brain::net_dial(sender, a_addr, ++op);
  if (!dialed) die("dial: " + dialed.error().message);
  for (int i = 0; i < count; ++i) {
    const std::string id = "m" + std::to_string(op + 1);
    std::thread serve([&] {
      const auto s = sc::wait_for_stream_excluding(server, served, 12000);
      served.push_back(s.stream_id);
      auto out = dx::serve(server, s.stream_id, "bench", s.remote_id_hex, 0, dir / "a-root", dir / "a-progress");
      if (!out) die("serve: " + out.error().message);
    });
    auto got = dx::push(sender, dialed->conn_id, "bench", dir / "source.bin", "in/" + id + ".bin", id, ++op,
                        dir / "b-progress");
    serve.join();
    if (!got || *got != kPushBytes) die("push: " + (got ? std::to_string(*got) : got.error().message));
  }
}

struct Outcome {
  Memory mem;
  double load_s = 0;
};

Outcome run_load(const fs::path& dir, const std::string& tag, const std::vector<std::string>& env) {
  Node a = start_node(dir, "a-" + tag, env);
  Node b = start_node(dir, "b-" + tag, env);
  json::Value a_addr;
  {
    auto c = connect_brain(a.name);
    auto st = brain::net_status(c);
    if (!st) die("status: " + st.error().message);
    a_addr = st->addr;
    (void)connect_brain(b.name);
  }
  std::uint64_t op = 0;
  std::vector<std::uint64_t> served;
  const auto t0 = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    std::vector<std::thread> brains;
    for (int i = 0; i < kSessionBrains; ++i) brains.emplace_back(session_brain, a.name, kSessionsPerBrain);
    pushes(dir, a.name, b.name, a_addr, kPushesPerRound, op, served);
    for (auto& t : brains) t.join();
    std::error_code ec;
    fs::remove_all(dir / "a-root" / "in", ec);
  }
  Outcome o;
  o.load_s = std::chrono::duration<double>(Clock::now() - t0).count();
  o.mem = memory_of(a);
  stop_node(a);
  stop_node(b);
  return o;
}

// ---- the peak -------------------------------------------------------------------

// Pushes at once, each lane one after another on a connection of its own:
// 512 MiB through A's backlogs, more than their budget holds.
constexpr int kPeakLanes = 4;
constexpr int kPeakPushesPerLane = 8;
// Lanes of fetches from A beside them, as many each.
constexpr int kFetchLanes = 2;
// One push in this many has its first serving brain die after a few reads,
// and a new brain serves it from sequence 0.
constexpr int kKillEvery = 4;
constexpr int kReadsBeforeDeath = 64;

// One incoming push, served to its end.
void serve_one(const fs::path& dir, const std::string& a, const msg::NetStreamInfo& s, bool kill) {
  if (kill) {
    auto doomed = connect_brain(a);
    if (!brain::net_stream_subscribe(doomed, s.stream_id, 0)) die("subscribe");
    // A fetch's request is one read: what came within a moment does.
    const auto until = brain::Clock::now() + std::chrono::milliseconds(200);
    for (int i = 0; i < kReadsBeforeDeath; ++i)
      if (!brain::next_event_until(doomed, until)) break;
  }
  auto c = connect_brain(a);
  auto out = dx::serve(c, s.stream_id, "bench", s.remote_id_hex, 0, dir / "a-root", dir / "a-progress");
  if (!out || (out->kind != dx::XferOutcome::Kind::Received && out->kind != dx::XferOutcome::Kind::Sent))
    die("peak serve: " + (out ? out->debug() : out.error().message));
}

// A's brains: one looks for new streams and gives each to a brain of its own.
// Only pushes, which come from `pusher`, have a brain killed: a fetch's
// request is all its stream carries, and a brain that died after it leaves
// nothing the budget must keep for a new one.
void serve_pushes(const fs::path& dir, const std::string& a, const std::string& pusher, int count) {
  auto lister = connect_brain(a);
  std::vector<std::uint64_t> seen;
  std::vector<std::thread> serves;
  while (static_cast<int>(seen.size()) < count) {
    auto streams = brain::net_streams(lister);
    if (!streams) die("net-streams: " + streams.error().message);
    for (const auto& s : *streams) {
      if (s.initiated_locally || std::find(seen.begin(), seen.end(), s.stream_id) != seen.end()) continue;
      seen.push_back(s.stream_id);
      const bool kill = s.remote_id_hex == pusher && seen.size() % kKillEvery == 0;
      serves.emplace_back([&dir, &a, s, kill] { serve_one(dir, a, s, kill); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& t : serves) t.join();
}

// B's brain of one lane.
void push_lane(const fs::path& dir, const std::string& b, const json::Value& a_addr, int lane) {
  auto sender = connect_brain(b);
  std::uint64_t op = static_cast<std::uint64_t>(lane) << 32;
  auto dialed = brain::net_dial(sender, a_addr, ++op);
  if (!dialed) die("dial: " + dialed.error().message);
  for (int i = 0; i < kPeakPushesPerLane; ++i) {
    const std::string id = fmt::format("p{}-{}", lane, i);
    auto got = dx::push(sender, dialed->conn_id, "bench", dir / "source.bin", "in/" + id + ".bin", id, ++op,
                        dir / "b-progress");
    if (!got || *got != kPushBytes) die("peak push: " + (got ? std::to_string(*got) : got.error().message));
    std::error_code ec;
    fs::remove(dir / "a-root" / "in" / (id + ".bin"), ec);
  }
}

// C's brain of one lane that fetches from A: A's node sends.
void fetch_lane(const fs::path& dir, const std::string& b, const json::Value& a_addr, int lane) {
  auto sender = connect_brain(b);
  std::uint64_t op = static_cast<std::uint64_t>(lane) << 32;
  auto dialed = brain::net_dial(sender, a_addr, ++op);
  if (!dialed) die("dial: " + dialed.error().message);
  for (int i = 0; i < kPeakPushesPerLane; ++i) {
    const std::string id = fmt::format("f{}-{}", lane, i);
    const fs::path to = dir / "b-got" / (id + ".bin");
    auto got = dx::fetch(sender, dialed->conn_id, "bench", "source.bin", to, id, ++op, dir / "b-progress");
    if (!got || *got != kPushBytes) die("peak fetch: " + (got ? std::to_string(*got) : got.error().message));
    std::error_code ec;
    fs::remove(to, ec);
  }
}

struct Peak {
  Memory at;  // the sample with the most resident
  double hwm_mib = 0;
  double load_s = 0;
};

// Pushes that fill A's backlog budget beside sessions, A's memory sampled
// all along; its highest resident count at the end.
Peak run_peak(const fs::path& dir, const std::string& tag) {
  Node a = start_node(dir, "a-" + tag, {});
  Node b = start_node(dir, "b-" + tag, {});
  Node c = start_node(dir, "c-" + tag, {});
  json::Value a_addr;
  std::string b_id;
  {
    auto ca = connect_brain(a.name);
    auto st = brain::net_status(ca);
    if (!st) die("status: " + st.error().message);
    a_addr = st->addr;
    auto cb = connect_brain(b.name);
    auto sb = brain::net_status(cb);
    if (!sb || !sb->node_id_hex) die("status of B");
    b_id = *sb->node_id_hex;
    (void)connect_brain(c.name);
  }
  Peak p;
  std::atomic<bool> done{false};
  const auto t0 = Clock::now();
  std::thread load([&] {
    std::vector<std::thread> brains;
    for (int i = 0; i < kSessionBrains; ++i) brains.emplace_back(session_brain, a.name, kRounds * kSessionsPerBrain);
    std::thread servers(serve_pushes, std::cref(dir), std::cref(a.name), std::cref(b_id),
                        (kPeakLanes + kFetchLanes) * kPeakPushesPerLane);
    for (int l = 0; l < kPeakLanes; ++l)
      brains.emplace_back(push_lane, std::cref(dir), std::cref(b.name), std::cref(a_addr), l);
    for (int l = 0; l < kFetchLanes; ++l)
      brains.emplace_back(fetch_lane, std::cref(dir), std::cref(c.name), std::cref(a_addr), kPeakLanes + l);
    servers.join();
    for (auto& t : brains) t.join();
    done = true;
  });
  while (!done) {
    const Memory m = memory_of(a);
    if (m.rss_mib > p.at.rss_mib) p.at = m;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  load.join();
  p.load_s = std::chrono::duration<double>(Clock::now() - t0).count();
  p.hwm_mib = memory_of(a).hwm_mib;
  stop_node(a);
  stop_node(b);
  stop_node(c);
  return p;
}

// ---- many fetches at once ------------------------------------------------------

void write_source(const fs::path& p, std::uint64_t bytes = kPushBytes);

// Whether `got` holds what `want` does, byte for byte.
bool same_file(const fs::path& got, const fs::path& want) {
  std::ifstream a(got, std::ios::binary), b(want, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  for (;;) {
    a.read(x.data(), static_cast<std::streamsize>(x.size()));
    b.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (a.gcount() != b.gcount() || std::memcmp(x.data(), y.data(), static_cast<std::size_t>(a.gcount())) != 0)
      return false;
    if (!a || !b) return !a && !b;
  }
}

struct Fetched {
  double seconds = 0;
  double hwm_mib = 0;
};

// `count` fetches of A's "many.bin" at once, from `peers` nodes of their own
// (a connection each, the peer's brains sharing it), each served by a brain
// of its own on A; every file is checked byte for byte. With `one_by_one`
// the fetches run one after another instead. A's highest resident count.
Fetched run_fetches(const fs::path& dir, const std::string& tag, int count, int peers, std::uint64_t bytes,
                    bool one_by_one) {
  Node a = start_node(dir, "a-" + tag, {});
  std::vector<Node> from;
  for (int i = 0; i < peers; ++i) from.push_back(start_node(dir, fmt::format("f{}-{}", i, tag), {}));
  json::Value a_addr;
  {
    auto ca = connect_brain(a.name);
    auto st = brain::net_status(ca);
    if (!st) die("status: " + st.error().message);
    a_addr = st->addr;
  }
  std::vector<std::uint64_t> conns;
  std::vector<brain::BrainClient> dialers;
  for (int i = 0; i < peers; ++i) {
    dialers.push_back(connect_brain(from[i].name));
    auto dialed = brain::net_dial(dialers.back(), a_addr, 1);
    if (!dialed) die("dial: " + dialed.error().message);
    conns.push_back(dialed->conn_id);
  }
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  Fetched out;
  const auto t0 = Clock::now();
  std::thread load([&] {
    std::thread servers(serve_pushes, std::cref(dir), std::cref(a.name), std::string(), count);
    auto one = [&](int i) {
      const int peer = i % peers;
      auto c = connect_brain(from[peer].name);
      const std::string id = fmt::format("many{}", i);
      const fs::path to = dir / "b-got" / (tag + id + ".bin");
      auto got = dx::fetch(c, conns[peer], "bench", "many.bin", to, id, 2 + static_cast<std::uint64_t>(i),
                           dir / "b-progress");
      if (!got || *got != bytes) die("many fetch: " + (got ? std::to_string(*got) : got.error().message));
      if (!same_file(to, dir / "a-root" / "many.bin")) ++bad;
      std::error_code ec;
      fs::remove(to, ec);
    };
    if (one_by_one) {
      for (int i = 0; i < count; ++i) one(i);
    } else {
      std::vector<std::thread> brains;
      for (int i = 0; i < count; ++i) brains.emplace_back(one, i);
      for (auto& t : brains) t.join();
    }
    servers.join();
    done = true;
  });
  while (!done) {
    (void)memory_of(a);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  load.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  out.hwm_mib = memory_of(a).hwm_mib;
  if (bad > 0) die(fmt::format("{} of {} fetched files differ from the source", bad.load(), count));
  stop_node(a);
  for (auto& n : from) stop_node(n);
  return out;
}

int env_int(const char* name, int fallback) {
  if (const char* v = std::getenv(name)) return std::max(1, std::atoi(v));
  return fallback;
}

// ZYL_BENCH_FETCHES (64) fetches of ZYL_BENCH_FETCH_MIB (64) MiB at once from
// one peer and from 8, then 8 at once against the same 8 one after another,
// each figure the median of ZYL_BENCH_TRIALS.
void many_fetches(const fs::path& dir, int trials) {
  const int count = env_int("ZYL_BENCH_FETCHES", 64);
  const std::uint64_t bytes = static_cast<std::uint64_t>(env_int("ZYL_BENCH_FETCH_MIB", 64)) << 20;
  write_source(dir / "a-root" / "many.bin", bytes);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> one_peer, many_peers, one_s, many_s, eight, eight_seq;
  for (int t = 0; t < trials; ++t) {
    const auto x = run_fetches(dir, fmt::format("m1p{}", t), count, 1, bytes, false);
    one_peer.push_back(x.hwm_mib);
    one_s.push_back(x.seconds);
    const auto y = run_fetches(dir, fmt::format("m8p{}", t), count, 8, bytes, false);
    many_peers.push_back(y.hwm_mib);
    many_s.push_back(y.seconds);
    // Paired and interleaved: which of the two runs first alternates.
    if (t % 2 == 0) {
      eight.push_back(run_fetches(dir, fmt::format("e{}", t), 8, 1, bytes, false).seconds);
      eight_seq.push_back(run_fetches(dir, fmt::format("s{}", t), 8, 1, bytes, true).seconds);
    } else {
      eight_seq.push_back(run_fetches(dir, fmt::format("s{}", t), 8, 1, bytes, true).seconds);
      eight.push_back(run_fetches(dir, fmt::format("e{}", t), 8, 1, bytes, false).seconds);
    }
  }
  std::printf("node A serving %d fetches of %llu MiB at once, every file byte-identical: from one peer resident at "
              "most %.0f MiB in %.1f s, from 8 peers %.0f MiB in %.1f s; 8 at once %.2f s, one after another %.2f s\n",
              count, static_cast<unsigned long long>(bytes >> 20), median(one_peer), median(one_s),
              median(many_peers), median(many_s), median(eight), median(eight_seq));
  std::printf("RATIO node_many_fetches_one_peer_resident_vs_256_mib %.2f <=1.0\n", median(one_peer) / 256);
  std::printf("RATIO node_many_fetches_8_peers_resident_vs_256_mib %.2f <=1.0\n", median(many_peers) / 256);
  std::printf("RATIO node_8_fetches_at_once_vs_one_after_another %.2f\n", median(eight) / median(eight_seq));
  std::error_code ec;
  fs::remove(dir / "a-root" / "many.bin", ec);
}

void write_source(const fs::path& p, std::uint64_t bytes) {
  std::vector<char> block(1 << 20);
  std::ofstream out(p, std::ios::binary);
  for (std::uint64_t k = 0; k < bytes / block.size(); ++k) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + k) ^ (i >> 11));
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  if (!out) die("cannot write the source file");
}

Outcome median_outcome(const std::vector<Outcome>& v) {
  auto med = [&](auto field) {
    std::vector<double> x;
    for (const auto& o : v) x.push_back(field(o));
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  Outcome m;
  m.mem.rss_mib = med([](const Outcome& o) { return o.mem.rss_mib; });
  m.mem.heap_mib = med([](const Outcome& o) { return o.mem.heap_mib; });
  m.mem.held_mib = med([](const Outcome& o) { return o.mem.held_mib; });
  m.mem.arenas = static_cast<std::size_t>(med([](const Outcome& o) { return static_cast<double>(o.mem.arenas); }));
  m.load_s = med([](const Outcome& o) { return o.load_s; });
  return m;
}

std::vector<std::string> reference_env() {
  if (const char* e = std::getenv("ZYL_BENCH_REF_ENV")) {
    std::vector<std::string> out;
    std::istringstream in(e);
    for (std::string w; in >> w;) out.push_back(w);
    if (!out.empty()) return out;
  }
  return {"MALLOC_ARENA_MAX=" + std::to_string(8 * std::thread::hardware_concurrency())};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc > 3 && std::string_view(argv[1]) == "--node") node_main(argv[2], argv[3]);
    auto tmp = platform::TempDir::create("zyl-bench-mem-");
    if (!tmp) die("no temporary folder: " + tmp.error().message);
    const fs::path dir = tmp->path();
    platform::localsock::set_runtime_dir(dir / "sock");
    fs::create_directories(dir / "a-root");
    write_source(dir / "source.bin");
    fs::create_directories(dir / "b-got");
    fs::create_hard_link(dir / "source.bin", dir / "a-root" / "source.bin");
    int trials = 3;
    if (const char* t = std::getenv("ZYL_BENCH_TRIALS")) trials = std::max(1, std::atoi(t));
    // --fetches: the many fetches alone.
    if (argc > 1 && std::string_view(argv[1]) == "--fetches") {
      many_fetches(dir, trials);
      return 0;
    }
    const auto ref_env = reference_env();
    std::string ref_text;
    for (const auto& e : ref_env) ref_text += (ref_text.empty() ? "" : " ") + e;
    // Trials alternate which side runs first; each figure is the median of
    // its side's trials.
    std::vector<Outcome> refs, ourss;
    for (int t = 0; t < trials; ++t) {
      const std::string n = std::to_string(t);
      if (t % 2 == 0) {
        refs.push_back(run_load(dir, "ref" + n, ref_env));
        ourss.push_back(run_load(dir, "ours" + n, {}));
      } else {
        ourss.push_back(run_load(dir, "ours" + n, {}));
        refs.push_back(run_load(dir, "ref" + n, ref_env));
      }
    }
    const Outcome ref = median_outcome(refs);
    const Outcome ours = median_outcome(ourss);
    const int sessions = kRounds * kSessionBrains * kSessionsPerBrain;
    const int pushed = kRounds * kPushesPerRound;
    auto line = [](const Outcome& o) {
      return fmt::format("resident {:.0f} MiB, the allocator holding {:.0f} MiB for {:.1f} MiB in use in {} arenas, "
                         "load {:.1f} s",
                         o.mem.rss_mib, o.mem.held_mib, o.mem.heap_mib, o.mem.arenas, o.load_s);
    };
    std::printf("node A after %d sessions (%d at once) and %d pushes of 16 MiB: %s; with %s: %s\n", sessions,
                kSessionBrains, pushed, line(ours).c_str(), ref_text.c_str(), line(ref).c_str());
    // The peak, on nodes of its own: the median of its trials' highest.
    std::vector<Peak> peaks;
    for (int t = 0; t < trials; ++t) peaks.push_back(run_peak(dir, "peak" + std::to_string(t)));
    std::sort(peaks.begin(), peaks.end(), [](const Peak& x, const Peak& y) { return x.hwm_mib < y.hwm_mib; });
    const Peak& peak = peaks[peaks.size() / 2];
    const Memory& at = peak.at;
    std::printf("node A at its peak, %d pushes of 16 MiB (%d at once, one in %d with its first brain killed) and %d "
                "fetches (%d at once) beside %d sessions, in %.1f s: resident at most %.0f MiB, against 256 MiB; "
                "at the highest sample, %.0f MiB: slabs %.0f MiB, the allocator's %.0f MiB in use, %.0f MiB else "
                "(its free memory not yet given back, code, stacks), its %zu arenas holding %.0f MiB\n",
                kPeakLanes * kPeakPushesPerLane, kPeakLanes, kKillEvery, kFetchLanes * kPeakPushesPerLane, kFetchLanes,
                sessions, peak.load_s, peak.hwm_mib, at.rss_mib, at.slab_mib, at.heap_mib,
                at.rss_mib - at.slab_mib - at.heap_mib, at.arenas, at.held_mib);
    std::printf("RATIO node_malloc_held_vs_in_use %.2f <=2.5\n", ours.mem.held_mib / ours.mem.heap_mib);
    std::printf("RATIO node_rss_vs_default_arenas %.2f <=1.0\n", ours.mem.rss_mib / ref.mem.rss_mib);
    std::printf("RATIO node_mixed_load_time_vs_default_arenas %.2f <=1.1\n", ours.load_s / ref.load_s);
    std::printf("RATIO node_peak_resident_vs_256_mib %.2f <=1.0\n", peak.hwm_mib / 256);
    many_fetches(dir, trials);
  } catch (const zyl::Fatal& e) {
    die(e.text());
  }
  return 0;
}
