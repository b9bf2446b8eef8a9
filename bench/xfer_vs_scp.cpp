// 256 MiB between two nodes on loopback, each a broker with a network host
// and a brain: a fetch (B's brain dials A and fetches while A's brain
// serves) and a push (B pushes, A serves), dial included, against scp of
// the same file from and to an sshd of our own on 127.0.0.1 (a free port,
// throwaway host and user keys, no system service touched), timed as a
// whole process.
//
// Trials interleaved, in alternating order, three to a fresh process, each
// side started with nothing dirty and no earlier copy left behind; prints
// MB/s of each side, the peak resident memory of one such process (it holds
// both nodes and both brains), and `RATIO fetch_vs_scp <median fetch speed /
// median scp speed> >=1.0`, then push_vs_scp.
// When sshd or scp cannot run here it prints why and exits 0.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "groups.hpp"
#include "paired.hpp"
#include "xfer.hpp"
#include "zyl/daemon/brain.hpp"
#include "zyl/daemon/xfer.hpp"
#include "zyl/platform/localsock.hpp"
#include "zyl/proto/fatal.hpp"

namespace {

namespace fs = std::filesystem;
namespace brain = zyl::daemon::brain;
namespace dx = zyl::daemon::xfer;
namespace sc = zyl::daemon::tests::xfer;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBytes = 256ull << 20;
constexpr std::size_t kBlock = 1u << 20;

// Stopped and removed at exit, whatever the way out.
pid_t g_sshd = -1;
fs::path g_dir;

void clean_up() {
  if (g_sshd > 0) {
    ::kill(g_sshd, SIGTERM);
    ::waitpid(g_sshd, nullptr, 0);
    g_sshd = -1;
  }
  if (!g_dir.empty()) {
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    g_dir.clear();
  }
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "xfer_vs_scp: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void skip(const std::string& why) {
  std::printf("SKIP xfer_vs_scp: %s\n", why.c_str());
  std::fflush(stdout);
  std::exit(0);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double mbps(double s) { return static_cast<double>(kBytes) / s / 1e6; }

// ---- child processes ----------------------------------------------------------

// Starts argv with standard input from /dev/null and both outputs appended
// to `log`; none when it cannot start.
std::optional<pid_t> spawn(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::nullopt;
  return pid;
}

// The exit status of argv run to its end (-1 when a signal ended it); none
// when it could not start.
std::optional<int> run(const std::vector<std::string>& argv, const fs::path& log) {
  auto pid = spawn(argv, log);
  if (!pid) return std::nullopt;
  int status = 0;
  if (::waitpid(*pid, &status, 0) != *pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string last_line(const fs::path& log) {
  std::ifstream in(log);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last.empty() ? "(no output)" : last;
}

// ---- sshd and scp -------------------------------------------------------------

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    skip("no free TCP port on 127.0.0.1");
  const int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

struct Sshd {
  fs::path dir;
  int port = 0;

  fs::path log() const { return dir / "scp.log"; }
  std::vector<std::string> scp(const std::string& from, const std::string& to) const {
    return {"scp",
            "-q",
            "-F",
            "/dev/null",
            "-c",
            "aes128-gcm@openssh.com",
            "-P",
            std::to_string(port),
            "-i",
            (dir / "user").string(),
            "-o",
            "BatchMode=yes",
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "GlobalKnownHostsFile=/dev/null",
            "-o",
            "LogLevel=ERROR",
            from,
            to};
  }
};

// sshd in the foreground on 127.0.0.1:port, with keys and configuration of
// its own under dir; skips the bench when it cannot serve a copy.
Sshd start_sshd(const fs::path& dir) {
  const fs::path sshd_bin = "/usr/sbin/sshd";
  if (!fs::exists(sshd_bin)) skip("/usr/sbin/sshd is not installed (openssh-server)");
  Sshd s{dir, free_port()};
  fs::create_directories(dir);
  for (const char* key : {"host", "user"}) {
    auto rc = run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / key).string()}, dir / "keygen.log");
    if (!rc) skip("ssh-keygen could not run (openssh-client)");
    if (*rc != 0) skip("ssh-keygen failed: " + last_line(dir / "keygen.log"));
  }
  fs::copy_file(dir / "user.pub", dir / "authorized_keys");
  {
    std::ofstream cfg(dir / "sshd_config");
    cfg << "Port " << s.port << "\nListenAddress 127.0.0.1\nHostKey " << (dir / "host").string()
        << "\nAuthorizedKeysFile " << (dir / "authorized_keys").string() << "\nPidFile "
        << (dir / "sshd.pid").string()
        << "\nStrictModes no\nUsePAM no\nUseDNS no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
           "AuthenticationMethods publickey\nPermitRootLogin prohibit-password\nPrintMotd no\n"
           "Subsystem sftp internal-sftp\nCiphers aes128-gcm@openssh.com\n";
  }
  // sshd run as root insists on its privilege-separation folder, which only
  // the system's own service would otherwise make.
  const fs::path privsep = "/run/sshd";
  if (::geteuid() == 0 && !fs::exists(privsep)) {
    std::error_code ec;
    fs::create_directories(privsep, ec);
    if (ec) skip("cannot create sshd's privilege-separation folder /run/sshd: " + ec.message());
    fs::permissions(privsep, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    std::printf("created /run/sshd, sshd's privilege-separation folder (it was missing)\n");
  }
  const fs::path log = dir / "sshd.log";
  auto pid = spawn({sshd_bin.string(), "-D", "-e", "-f", (dir / "sshd_config").string()}, log);
  if (!pid) skip("sshd could not start");
  g_sshd = *pid;
  // Ready once a copy gets through; an sshd that exits says why in its log.
  const fs::path probe_from = dir / "user.pub";
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(g_sshd, nullptr, WNOHANG) == g_sshd) {
      g_sshd = -1;
      skip("sshd exited: " + last_line(log));
    }
    auto rc = run(s.scp(probe_from.string(), "127.0.0.1:" + (dir / "probe").string()), s.log());
    if (!rc) skip("scp could not run (openssh-client)");
    if (*rc == 0) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  skip("scp to our sshd never succeeded: " + last_line(s.log()) + " / sshd: " + last_line(log));
}

double time_scp(const Sshd& s, const std::string& from, const std::string& to) {
  const auto t0 = Clock::now();
  if (run(s.scp(from, to), s.log()) != 0) die("scp failed: " + last_line(s.log()));
  return seconds_since(t0);
}

// ---- the two nodes -----------------------------------------------------------

struct Nodes {
  std::string name_a, name_b;
  zyl::daemon::broker::SharedBroker node_a, node_b;
  std::optional<brain::BrainClient> brain_a, brain_b;
  zyl::json::Value addr_a;
  std::uint64_t next_op = 1;
  std::vector<std::uint64_t> seen;  // streams at A already served
  fs::path root, progress_a, progress_b;
};

// One transfer between the nodes, dial included; B's brain runs `driver`
// on a thread of its own while A's brain serves here. Seconds until both
// ends are done.
template <class Driver>
double run_nodes(Nodes& n, dx::XferOutcome want, Driver driver) {
  const auto t0 = Clock::now();
  auto dialed = brain::net_dial(*n.brain_b, n.addr_a, n.next_op++);
  if (!dialed) die("dial: " + dialed.error().message);
  const std::uint64_t conn = dialed->conn_id;
  const std::uint64_t op = n.next_op++;
  auto requester = std::async(std::launch::async, [&] { return driver(*n.brain_b, conn, op); });
  const auto s = sc::wait_for_stream_excluding(*n.brain_a, n.seen);
  n.seen.push_back(s.stream_id);
  auto out = dx::serve(*n.brain_a, s.stream_id, "bench", s.remote_id_hex, 0, n.root, n.progress_a);
  if (!out) die("serve: " + out.error().message);
  if (!(*out == want)) die("serve gave " + out->debug());
  auto got = requester.get();
  const double seconds = seconds_since(t0);
  if (!got) die("transfer: " + got.error().message);
  if (*got != kBytes) die("moved " + std::to_string(*got) + " bytes");
  return seconds;
}

void write_source(const fs::path& p) {
  std::vector<char> block(kBlock);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) ^ (i >> 11));
  std::ofstream out(p, std::ios::binary);
  for (std::uint64_t k = 0; k < kBytes / kBlock; ++k) {
    block[0] = static_cast<char>(k);  // no two blocks alike
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  if (!out) die("cannot write " + p.string());
}

// Block by block, so that checking adds nothing to the peak memory.
bool same_file(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(kBlock), bb(kBlock);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    if (fa.gcount() == 0) return true;
  }
}

long peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

void report(const char* name, const std::vector<double>& ours, const std::vector<double>& scp) {
  const auto m = zyl::bench::median_of_each(ours, scp);
  std::printf("%s: median %.0f MB/s against scp %.0f MB/s over %zu trials\n", name, m.ours, m.reference, ours.size());
  std::printf("RATIO %s_vs_scp %.3f >=1.0\n", name, m.ratio());
}

// The parent's folder holds the sshd, the home, the source files and A's
// root; a group adds its nodes' folders and sockets under its own.
struct Shared {
  fs::path dir;
  fs::path root() const { return dir / "root"; }
  fs::path src() const { return root() / "src.bin"; }
  fs::path local() const { return dir / "local.bin"; }
};

// Our commit syncs the file it wrote and scp does not, so the pages scp left
// dirty would be written back during whichever side runs next: every side
// starts with nothing dirty.
template <class F>
double settled(F&& timed) {
  ::sync();
  return timed();
}

// Seconds of (ours, scp), in the order asked.
template <class Ours, class Scp>
std::pair<double, double> both_sides(bool ours_first, Ours&& ours, Scp&& scp) {
  std::pair<double, double> s;
  if (ours_first) {
    s.first = settled(ours);
    s.second = settled(scp);
  } else {
    s.second = settled(scp);
    s.first = settled(ours);
  }
  return s;
}

// One group: two fresh nodes, then `trials` trials of fetch, scp from, push
// and scp to, ours first in every other trial; a row of the four times each.
int run_group(const zyl::bench::GroupChild& g, int trials) {
  const Shared sh{g.args.at(0)};
  const Sshd sshd{sh.dir / "ssh", std::atoi(g.args.at(1).c_str())};
  const fs::path dir = sh.dir / ("group-" + std::to_string(g.index));
  fs::create_directories(dir);
  zyl::platform::localsock::set_runtime_dir(dir / "sock");

  Nodes n;
  n.name_a = sc::unique_socket_name();
  n.name_b = sc::unique_socket_name();
  n.node_a = sc::start_node(n.name_a, dir / "a");
  n.node_b = sc::start_node(n.name_b, dir / "b");
  n.brain_a.emplace(sc::connect_brain(n.name_a));
  n.brain_b.emplace(sc::connect_brain(n.name_b));
  auto st = brain::net_status(*n.brain_a);
  if (!st) die("status: " + st.error().message);
  n.addr_a = st->addr;
  n.root = sh.root();
  n.progress_a = dir / "progress-a";
  n.progress_b = dir / "progress-b";

  const fs::path fetched = dir / "fetched.bin", scp_fetched = dir / "scp-fetched.bin";
  const fs::path pushed = n.root / "pushed.bin", scp_pushed = dir / "scp-pushed.bin";
  // Before each trial, and when the group ends so the next starts clean.
  auto remove_copies = [&] {
    for (const auto& p : {fetched, scp_fetched, pushed, scp_pushed}) fs::remove(p);
  };
  long rss_first_fetch = 0, rss_first_push = 0;
  for (int i = 0; i < trials; ++i) {
    const int trial = g.index * trials + i;
    const std::string id = std::to_string(trial);
    const bool ours_first = trial % 2 == 1;
    remove_copies();

    // Fetch: A's file to B's disk.
    auto fetch = [&] {
      return run_nodes(n, dx::XferOutcome::sent(kBytes),
                       [&](brain::BrainClient& c, std::uint64_t conn, std::uint64_t op) {
                         return dx::fetch(c, conn, "bench", "src.bin", fetched, "f" + id, op, n.progress_b);
                       });
    };
    auto scp_from = [&] { return time_scp(sshd, "127.0.0.1:" + sh.src().string(), scp_fetched.string()); };
    const auto [s_fetch, s_scp_from] = both_sides(ours_first, fetch, scp_from);
    if (!same_file(sh.src(), fetched)) die("the fetched file differs from its source");
    if (i == 0) rss_first_fetch = peak_rss_mib();

    // Push: B's file to A's root.
    auto push = [&] {
      return run_nodes(n, dx::XferOutcome::received(kBytes),
                       [&](brain::BrainClient& c, std::uint64_t conn, std::uint64_t op) {
                         return dx::push(c, conn, "bench", sh.local(), "pushed.bin", "p" + id, op, n.progress_b);
                       });
    };
    auto scp_to = [&] { return time_scp(sshd, sh.local().string(), "127.0.0.1:" + scp_pushed.string()); };
    const auto [s_push, s_scp_to] = both_sides(ours_first, push, scp_to);
    if (!same_file(sh.local(), pushed)) die("the pushed file differs from its source");
    if (i == 0) rss_first_push = peak_rss_mib();

    std::printf("trial %d: fetch %.0f MB/s, scp from %.0f MB/s; push %.0f MB/s, scp to %.0f MB/s\n", trial + 1,
                mbps(s_fetch), mbps(s_scp_from), mbps(s_push), mbps(s_scp_to));
    std::fflush(stdout);
    zyl::bench::write_row(g.results, {s_fetch, s_scp_from, s_push, s_scp_to});
  }
  remove_copies();
  // A node keeps every stream's backlog while it runs, so later trials add
  // to what the first one left.
  if (g.index == 0)
    std::printf(
        "peak resident memory of one group's process (both nodes and brains): %ld MiB after the "
        "first fetch, "
        "%ld MiB after the first push, %ld MiB after %d trials\n",
        rss_first_fetch, rss_first_push, peak_rss_mib(), trials);
  std::fflush(stdout);
  return 0;
}

int bench_main() {
  constexpr int kPerGroup = 3;
  int trials = 15;
  if (const char* t = std::getenv("ZYL_BENCH_TRIALS")) trials = std::max(1, std::atoi(t));
  const Shared sh{fs::temp_directory_path() / ("zyl-bench-xfer-" + std::to_string(::getpid()))};
  fs::create_directories(sh.root());
  g_dir = sh.dir;
  std::atexit(clean_up);
  // The serve gate reads the home's node key and access list: a fresh home,
  // which the groups inherit.
  ::setenv("ZYL_HOME", (sh.dir / "home").c_str(), 1);
  const Sshd sshd = start_sshd(sh.dir / "ssh");
  write_source(sh.src());
  fs::copy_file(sh.src(), sh.local());

  auto rows = zyl::bench::run_groups((trials + kPerGroup - 1) / kPerGroup, sh.dir,
                                     {sh.dir.string(), std::to_string(sshd.port)});
  if (!rows) die(rows.error());
  std::vector<double> fetch_mbps, scp_from_mbps, push_mbps, scp_to_mbps;
  for (const auto& r : *rows) {
    if (r.size() != 4) die("a group wrote a malformed row");
    fetch_mbps.push_back(mbps(r[0]));
    scp_from_mbps.push_back(mbps(r[1]));
    push_mbps.push_back(mbps(r[2]));
    scp_to_mbps.push_back(mbps(r[3]));
  }
  report("fetch", fetch_mbps, scp_from_mbps);
  report("push", push_mbps, scp_to_mbps);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rc = 1;
  try {
    if (auto g = zyl::bench::group_child(argc, argv)) {
      rc = run_group(*g, 3);
      // Nodes, like the daemon's, are never stopped.
      std::_Exit(rc);
    }
    rc = bench_main();
  } catch (const zyl::Fatal& e) {
    die(e.text());
  }
  clean_up();
  std::_Exit(rc);
}
