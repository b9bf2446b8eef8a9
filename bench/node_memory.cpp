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
// alternate which side runs first. ZYL_BENCH_REF_ENV replaces the reference
// node's allocator settings (for instance "MALLOC_ARENA_MAX=1"), to weigh
// others.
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

// Answers each line on standard input with "heap IN_USE HELD ARENAS": the
// bytes its allocator has handed out and not had back, the bytes it holds
// from the system (in use or free), and its number of arenas.
[[noreturn]] void node_main(const std::string& name, const fs::path& dir) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) std::_Exit(1);
  platform::localsock::set_runtime_dir(dir / "sock");
  fs::create_directories(dir / name);
  auto node = sc::start_node(name, dir / name);
  (void)node;
  char line[16];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    const struct mallinfo2 mi = ::mallinfo2();
    char* info = nullptr;
    std::size_t info_len = 0;
    std::size_t arenas = 0;
    if (FILE* m = ::open_memstream(&info, &info_len)) {
      ::malloc_info(0, m);
      std::fclose(m);
      for (const char* p = info; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++arenas;
      std::free(info);
    }
    std::printf("heap %zu %zu %zu\n", mi.uordblks + mi.hblkhd, mi.arena + mi.hblkhd, arenas);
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

struct Memory {
  double rss_mib = 0, heap_mib = 0, held_mib = 0;
  std::size_t arenas = 0;
};

Memory memory_of(const Node& n) {
  Memory m;
  std::fputs("m\n", n.ask);
  std::fflush(n.ask);
  std::size_t heap = 0, held = 0;
  if (std::fscanf(n.answer, "heap %zu %zu %zu", &heap, &held, &m.arenas) != 3) die("the node did not say its heap");
  m.heap_mib = static_cast<double>(heap) / (1 << 20);
  m.held_mib = static_cast<double>(held) / (1 << 20);
  std::ifstream status("/proc/" + std::to_string(n.pid) + "/status");
  for (std::string l; std::getline(status, l);)
    if (l.rfind("VmRSS:", 0) == 0) m.rss_mib = std::stod(l.substr(6)) / 1024;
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

void write_source(const fs::path& p) {
  std::vector<char> block(1 << 20);
  std::ofstream out(p, std::ios::binary);
  for (std::uint64_t k = 0; k < kPushBytes / block.size(); ++k) {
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
    const auto ref_env = reference_env();
    std::string ref_text;
    for (const auto& e : ref_env) ref_text += (ref_text.empty() ? "" : " ") + e;
    // Trials alternate which side runs first; each figure is the median of
    // its side's trials.
    int trials = 3;
    if (const char* t = std::getenv("ZYL_BENCH_TRIALS")) trials = std::max(1, std::atoi(t));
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
    std::printf("RATIO node_malloc_held_vs_in_use %.2f <=2.5\n", ours.mem.held_mib / ours.mem.heap_mib);
    std::printf("RATIO node_rss_vs_default_arenas %.2f <=1.0\n", ours.mem.rss_mib / ref.mem.rss_mib);
    std::printf("RATIO node_mixed_load_time_vs_default_arenas %.2f <=1.1\n", ours.load_s / ref.load_s);
  } catch (const zyl::Fatal& e) {
    die(e.text());
  }
  return 0;
}
