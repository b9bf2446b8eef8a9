// Files between two nodes on loopback as they are deployed: each node a
// process of its own, each brain a process of its own on its node's local
// socket. A fetch (B's brain dials A and fetches while A's brain serves) and
// a push (B's brain pushes to A's root), against scp of the same file from
// and to an sshd of our own on 127.0.0.1 (a free port, throwaway host and
// user keys, no system service touched), and against one plain TCP
// connection on loopback written to disk with an fsync at the end, the floor
// of any copy.
//
// Every transfer gets two fresh node processes. A side's time runs from the
// start of the requesting process (our brain, scp, the TCP receiver) until
// every process of the copy has exited; the serving brain is up and waiting
// before it starts, as sshd is. Trials interleave the five copies, ours
// first in every other trial, each started with nothing dirty. Prints MB/s
// of each, the peak resident memory of each node and brain process (from
// the kernel's account of each child when it is reaped) and the CPU time of
// each, for 256 MiB and for 1 GiB, and from the 256 MiB trials `RATIO fetch_vs_scp`, `push_vs_scp`
// (ratios of the medians) and `fetch_vs_tcp`.
// ZYL_BENCH_TRIALS and ZYL_BENCH_TRIALS_1G set the trial counts (7 and 3);
// ZYL_BENCH_TRIALS_1G=0 skips the 1 GiB row.
// When sshd or scp cannot run here it prints why and exits 0.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "paired.hpp"
#include "xfer.hpp"
#include "zyl/daemon/brain.hpp"
#include "zyl/daemon/xfer.hpp"
#include "zyl/proto/fatal.hpp"
#include "zyl/proto/json.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace brain = zyl::daemon::brain;
namespace dx = zyl::daemon::xfer;
namespace sc = zyl::daemon::tests::xfer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 1u << 20;

// Stopped and removed at exit, whatever the way out.
pid_t g_sshd = -1;
std::vector<pid_t> g_nodes;
fs::path g_dir;

void clean_up() {
  for (pid_t p : g_nodes) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  g_nodes.clear();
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

// ---- child processes ----------------------------------------------------------

struct SpawnFds {
  int out = -1;   // standard output, else the log
  int fd3 = -1;   // handed over as descriptor 3
};

// Starts argv with standard input from /dev/null and its outputs appended to
// `log`; none when it cannot start.
std::optional<pid_t> spawn(const std::vector<std::string>& argv, const fs::path& log, SpawnFds fds = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fds.out >= 0)
    posix_spawn_file_actions_adddup2(&fa, fds.out, 1);
  else
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
  if (fds.fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fds.fd3, 3);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::nullopt;
  return pid;
}

struct Reaped {
  bool ok = false;    // exited with status 0
  long rss_mib = 0;   // its peak resident memory
  double cpu_s = 0;   // user and system time
};

Reaped reap(pid_t pid) {
  int status = 0;
  rusage u{};
  if (::wait4(pid, &status, 0, &u) != pid) return {};
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, u.ru_maxrss / 1024, secs(u.ru_utime) + secs(u.ru_stime)};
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

// A child of ours that outlives us is of no use to anyone.
void die_with_parent() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }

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

// ---- the processes of a transfer ------------------------------------------------
//
// The bench runs itself in these modes; each ends with status 0 when its
// part went as it should, and says why not on standard error otherwise.
//   --node NAME ROOT                      a node (network host and broker) on socket NAME
//   --serve NAME ROOT PROGRESS KIND BYTES A's brain: serves one transfer, which must end
//                                         as KIND ("sent" or "received") of BYTES
//   --fetch NAME ADDR FROM TO ID PROGRESS BYTES
//   --push NAME ADDR FROM TO ID PROGRESS BYTES
//                                         B's brain: dials ADDR and moves one file
//   --tcp-recv TO                         accepts one connection on descriptor 3 and
//                                         writes what it reads to TO, synced
//   --tcp-send FROM PORT                  sends FROM to 127.0.0.1:PORT

[[noreturn]] void child_fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

[[noreturn]] void node_main(const std::vector<std::string>& a) {
  die_with_parent();
  fs::create_directories(a.at(1));
  auto node = sc::start_node(a.at(0), a.at(1));
  (void)node;
  // Nodes, like the daemon's, are never stopped: this one ends when killed.
  for (;;) ::pause();
}

brain::BrainClient connect_or_fail(const std::string& name) {
  auto c = brain::connect(name, 1);
  if (!c) child_fail("brain connect: " + c.error().message);
  return std::move(*c);
}

[[noreturn]] void serve_main(const std::vector<std::string>& a) {
  die_with_parent();
  auto client = connect_or_fail(a.at(0));
  const std::uint64_t bytes = std::stoull(a.at(4));
  const auto want = a.at(3) == "sent" ? dx::XferOutcome::sent(bytes) : dx::XferOutcome::received(bytes);
  // Ready: the requester may start.
  if (::write(1, "ready\n", 6) != 6) child_fail("cannot tell the parent it is ready");
  // Polled every 5 ms; the requester may take long to come on a busy machine.
  const auto s = sc::wait_for_stream_excluding(client, {}, 12000);
  auto out = dx::serve(client, s.stream_id, "bench", s.remote_id_hex, 0, a.at(1), a.at(2));
  if (!out) child_fail("serve: " + out.error().message);
  if (!(*out == want)) child_fail("serve gave " + out->debug());
  std::_Exit(0);
}

[[noreturn]] void request_main(bool fetch, const std::vector<std::string>& a) {
  die_with_parent();
  auto client = connect_or_fail(a.at(0));
  auto addr = zyl::json::parse(a.at(1));
  if (!addr) child_fail("address: " + addr.error());
  auto dialed = brain::net_dial(client, *addr, 1);
  if (!dialed) child_fail("dial: " + dialed.error().message);
  auto got = fetch ? dx::fetch(client, dialed->conn_id, "bench", a.at(2), a.at(3), a.at(4), 2, a.at(5))
                   : dx::push(client, dialed->conn_id, "bench", a.at(2), a.at(3), a.at(4), 2, a.at(5));
  if (!got) child_fail(std::string(fetch ? "fetch: " : "push: ") + got.error().message);
  if (*got != std::stoull(a.at(6))) child_fail("moved " + std::to_string(*got) + " bytes");
  std::_Exit(0);
}

void write_all_or_fail(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) child_fail(std::string("write: ") + std::strerror(errno));
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

[[noreturn]] void tcp_recv_main(const std::vector<std::string>& a) {
  die_with_parent();
  const int conn = ::accept4(3, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) child_fail(std::string("accept: ") + std::strerror(errno));
  const int out = ::open(a.at(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) child_fail(std::string("open: ") + std::strerror(errno));
  std::vector<char> buf(kBlock);
  for (;;) {
    const ssize_t n = ::read(conn, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) child_fail(std::string("read: ") + std::strerror(errno));
    if (n == 0) break;
    write_all_or_fail(out, buf.data(), static_cast<std::size_t>(n));
  }
  if (::fsync(out) != 0 || ::close(out) != 0) child_fail(std::string("fsync: ") + std::strerror(errno));
  std::_Exit(0);
}

[[noreturn]] void tcp_send_main(const std::vector<std::string>& a) {
  die_with_parent();
  const int in = ::open(a.at(0).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) child_fail(std::string("open: ") + std::strerror(errno));
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(a.at(1))));
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    child_fail(std::string("connect: ") + std::strerror(errno));
  std::vector<char> buf(kBlock);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) child_fail(std::string("read: ") + std::strerror(errno));
    if (n == 0) break;
    write_all_or_fail(s, buf.data(), static_cast<std::size_t>(n));
  }
  ::close(s);
  std::_Exit(0);
}

// ---- the parent's side -----------------------------------------------------------

const std::string& self_exe() {
  static const std::string* p = new std::string(fs::read_symlink("/proc/self/exe").string());
  return *p;
}

struct Node {
  pid_t pid = -1;
  std::string name;
};

Node start_node_process(const std::string& name, const fs::path& root, const fs::path& log) {
  auto pid = spawn({self_exe(), "--node", name, root.string()}, log);
  if (!pid) die("a node could not start");
  g_nodes.push_back(*pid);
  return {*pid, name};
}

Reaped stop_node(const Node& n) {
  ::kill(n.pid, SIGKILL);
  std::erase(g_nodes, n.pid);
  return reap(n.pid);
}

// The node's network address, asked by a brain of ours that leaves before
// the transfer; it also waits for the node to listen.
zyl::json::Value node_addr(const Node& n, const fs::path& log) {
  for (int i = 0; i < 3000; ++i) {
    if (::waitpid(n.pid, nullptr, WNOHANG) == n.pid) {
      std::erase(g_nodes, n.pid);
      die("a node exited: " + last_line(log));
    }
    if (auto c = brain::connect(n.name, 1)) {
      auto st = brain::net_status(*c);
      if (!st) die("status: " + st.error().message);
      return st->addr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("a node never listened: " + last_line(log));
}

// Waits for the line "ready" on fd, which the child writes once it can serve.
void await_ready(int fd, const fs::path& log) {
  std::string got;
  char ch;
  while (got != "ready\n") {
    const ssize_t n = ::read(fd, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("the serving brain never became ready: " + last_line(log));
    got += ch;
    if (got.size() > 6) die("the serving brain said: " + got);
  }
}

struct Peaks {
  long node_a = 0, node_b = 0, brain_a = 0, brain_b = 0;
  void take(const Peaks& o) {
    node_a = std::max(node_a, o.node_a);
    node_b = std::max(node_b, o.node_b);
    brain_a = std::max(brain_a, o.brain_a);
    brain_b = std::max(brain_b, o.brain_b);
  }
};

// CPU seconds of each process of one transfer.
struct Cpu {
  double node_a = 0, node_b = 0, brain_a = 0, brain_b = 0;
};

struct Timed {
  double seconds = 0;
  Peaks peaks;
  Cpu cpu;
};

// One transfer between two fresh node processes: A's brain serves, B's
// brain requests with `mode` ("--fetch" or "--push") and `args` after its
// node's name and A's address.
Timed run_transfer(const fs::path& dir, int id, const std::string& mode, const std::string& kind,
                   std::uint64_t bytes, const fs::path& root, const std::vector<std::string>& args) {
  const fs::path log = dir / "transfer.log";
  const std::string tag = std::to_string(id);
  Node a = start_node_process("a" + tag + ".sock", dir / ("node-a-" + tag), log);
  Node b = start_node_process("b" + tag + ".sock", dir / ("node-b-" + tag), log);
  const auto addr = zyl::json::dump(node_addr(a, log));
  (void)node_addr(b, log);

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) die("pipe");
  auto server = spawn({self_exe(), "--serve", a.name, root.string(), (dir / "progress-a").string(), kind,
                       std::to_string(bytes)},
                      log, {ready[1], -1});
  ::close(ready[1]);
  if (!server) die("the serving brain could not start");
  await_ready(ready[0], log);
  ::close(ready[0]);

  std::vector<std::string> argv{self_exe(), mode, b.name, addr};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(std::to_string(bytes));
  const auto t0 = Clock::now();
  auto requester = spawn(argv, log);
  if (!requester) die("the requesting brain could not start");
  const Reaped rb = reap(*requester);
  const Reaped ra = reap(*server);
  Timed t;
  t.seconds = seconds_since(t0);
  if (!rb.ok || !ra.ok) die(mode.substr(2) + " failed: " + last_line(log));
  t.peaks.brain_a = ra.rss_mib;
  t.peaks.brain_b = rb.rss_mib;
  const Reaped na = stop_node(a), nb = stop_node(b);
  t.peaks.node_a = na.rss_mib;
  t.peaks.node_b = nb.rss_mib;
  t.cpu = {na.cpu_s, nb.cpu_s, ra.cpu_s, rb.cpu_s};
  std::error_code ec;
  fs::remove_all(dir / ("node-a-" + tag), ec);
  fs::remove_all(dir / ("node-b-" + tag), ec);
  return t;
}

double time_tcp(const fs::path& dir, const fs::path& from, const fs::path& to) {
  const fs::path log = dir / "tcp.log";
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    die("no TCP listener on 127.0.0.1");
  // Above 3, so that handing it over as 3 always clears close-on-exec.
  const int listener = ::fcntl(l, F_DUPFD_CLOEXEC, 10);
  ::close(l);
  const auto t0 = Clock::now();
  auto recv = spawn({self_exe(), "--tcp-recv", to.string()}, log, {-1, listener});
  auto send = spawn({self_exe(), "--tcp-send", from.string(), std::to_string(ntohs(a.sin_port))}, log);
  ::close(listener);
  if (!recv || !send) die("the TCP copy could not start");
  const bool ok = reap(*send).ok & reap(*recv).ok;
  const double s = seconds_since(t0);
  if (!ok) die("the TCP copy failed: " + last_line(log));
  return s;
}

void write_source(const fs::path& p, std::uint64_t bytes) {
  std::vector<char> block(kBlock);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) ^ (i >> 11));
  std::ofstream out(p, std::ios::binary);
  for (std::uint64_t k = 0; k < bytes / kBlock; ++k) {
    block[0] = static_cast<char>(k);  // no two blocks alike
    block[1] = static_cast<char>(k >> 8);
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

// Our commit syncs the file it wrote and scp does not, so the pages scp left
// dirty would be written back during whichever side runs next: every side
// starts with nothing dirty.
template <class F>
auto settled(F&& timed) {
  ::sync();
  return timed();
}

struct Row {
  std::vector<double> fetch, scp_from, tcp, push, scp_to;  // MB/s
  Peaks fetch_peaks, push_peaks;
  std::vector<Cpu> fetch_cpu, push_cpu;
};

struct Run {
  const Sshd& sshd;
  fs::path dir;
  fs::path root() const { return dir / "root"; }
  int next_id = 0;
};

Row run_row(Run& r, std::uint64_t bytes, const std::string& label, int trials, int order_offset) {
  const std::string src_name = "src-" + label + ".bin";
  const fs::path src = r.root() / src_name, local = r.dir / ("local-" + label + ".bin");
  write_source(src, bytes);
  fs::copy_file(src, local, fs::copy_options::overwrite_existing);
  const fs::path fetched = r.dir / "fetched.bin", scp_fetched = r.dir / "scp-fetched.bin",
                 tcp_copied = r.dir / "tcp.bin", pushed = r.root() / "pushed.bin",
                 scp_pushed = r.dir / "scp-pushed.bin";
  auto remove_copies = [&] {
    for (const auto& p : {fetched, scp_fetched, tcp_copied, pushed, scp_pushed}) fs::remove(p);
  };
  auto mbps = [&](double s) { return static_cast<double>(bytes) / s / 1e6; };
  Row row;
  for (int i = 0; i < trials; ++i) {
    const bool ours_first = (i + order_offset) % 2 == 1;
    remove_copies();
    auto fetch = [&] {
      const int id = r.next_id++;
      return run_transfer(r.dir, id, "--fetch", "sent", bytes, r.root(),
                          {src_name, fetched.string(), "f" + std::to_string(id), (r.dir / "progress-b").string()});
    };
    auto push = [&] {
      const int id = r.next_id++;
      return run_transfer(r.dir, id, "--push", "received", bytes, r.root(),
                          {local.string(), "pushed.bin", "p" + std::to_string(id), (r.dir / "progress-b").string()});
    };
    auto scp_from = [&] { return time_scp(r.sshd, "127.0.0.1:" + src.string(), scp_fetched.string()); };
    auto scp_to = [&] { return time_scp(r.sshd, local.string(), "127.0.0.1:" + scp_pushed.string()); };
    auto tcp = [&] { return time_tcp(r.dir, src, tcp_copied); };

    Timed f, p;
    double s_from = 0, s_to = 0, s_tcp = 0;
    if (ours_first) {
      f = settled(fetch);
      s_from = settled(scp_from);
      s_tcp = settled(tcp);
      p = settled(push);
      s_to = settled(scp_to);
    } else {
      s_tcp = settled(tcp);
      s_from = settled(scp_from);
      f = settled(fetch);
      s_to = settled(scp_to);
      p = settled(push);
    }
    if (!same_file(src, fetched)) die("the fetched file differs from its source");
    if (!same_file(local, pushed)) die("the pushed file differs from its source");
    if (!same_file(src, tcp_copied)) die("the TCP copy differs from its source");
    row.fetch.push_back(mbps(f.seconds));
    row.scp_from.push_back(mbps(s_from));
    row.tcp.push_back(mbps(s_tcp));
    row.push.push_back(mbps(p.seconds));
    row.scp_to.push_back(mbps(s_to));
    row.fetch_peaks.take(f.peaks);
    row.fetch_cpu.push_back(f.cpu);
    row.push_cpu.push_back(p.cpu);
    row.push_peaks.take(p.peaks);
    std::printf(
        "%s trial %d: fetch %.0f MB/s, scp from %.0f MB/s, tcp %.0f MB/s; push %.0f MB/s, scp to %.0f MB/s\n",
        label.c_str(), i + 1, mbps(f.seconds), mbps(s_from), mbps(s_tcp), mbps(p.seconds), mbps(s_to));
    std::fflush(stdout);
  }
  remove_copies();
  fs::remove(src);
  fs::remove(local);
  return row;
}

void report_row(const std::string& label, const Row& row) {
  using zyl::bench::median;
  const double f = median(row.fetch), sf = median(row.scp_from), t = median(row.tcp), p = median(row.push),
               st = median(row.scp_to);
  std::printf(
      "%s over %zu trials (medians): fetch %.0f MB/s, scp from %.0f MB/s, tcp %.0f MB/s; push %.0f MB/s, scp to "
      "%.0f MB/s; fetch/scp %.2f, push/scp %.2f, fetch/tcp %.2f\n",
      label.c_str(), row.fetch.size(), f, sf, t, p, st, f / sf, p / st, f / t);
  const auto& fp = row.fetch_peaks;
  const auto& pp = row.push_peaks;
  std::printf(
      "%s peak resident memory (largest over its trials): fetch: sending node %ld MiB, receiving node %ld MiB, "
      "serving brain %ld MiB, fetching brain %ld MiB; push: receiving node %ld MiB, sending node %ld MiB, "
      "serving brain %ld MiB, pushing brain %ld MiB\n",
      label.c_str(), fp.node_a, fp.node_b, fp.brain_a, fp.brain_b, pp.node_a, pp.node_b, pp.brain_a, pp.brain_b);
  // Where the work goes, which a busy machine does not blur as it does times.
  auto cpu = [](const std::vector<Cpu>& v, double Cpu::*m) {
    std::vector<double> x;
    for (const auto& c : v) x.push_back(c.*m);
    return median(x);
  };
  std::printf(
      "%s CPU seconds per transfer (medians): fetch: sending node %.2f, receiving node %.2f, serving brain %.2f, "
      "fetching brain %.2f; push: receiving node %.2f, sending node %.2f, serving brain %.2f, pushing brain %.2f\n",
      label.c_str(), cpu(row.fetch_cpu, &Cpu::node_a), cpu(row.fetch_cpu, &Cpu::node_b),
      cpu(row.fetch_cpu, &Cpu::brain_a), cpu(row.fetch_cpu, &Cpu::brain_b), cpu(row.push_cpu, &Cpu::node_a),
      cpu(row.push_cpu, &Cpu::node_b), cpu(row.push_cpu, &Cpu::brain_a), cpu(row.push_cpu, &Cpu::brain_b));
  std::fflush(stdout);
}

void report_ratios(const Row& row) {
  using zyl::bench::median;
  std::printf("RATIO fetch_vs_scp %.3f >=1.5\n", median(row.fetch) / median(row.scp_from));
  std::printf("RATIO push_vs_scp %.3f >=1.5\n", median(row.push) / median(row.scp_to));
  std::printf("RATIO fetch_vs_tcp %.3f >=0.7\n", median(row.fetch) / median(row.tcp));
  std::fflush(stdout);
}

int trials_from(const char* var, int fallback) {
  if (const char* t = std::getenv(var)) return std::max(0, std::atoi(t));
  return fallback;
}

int bench_main() {
  const int trials = std::max(1, trials_from("ZYL_BENCH_TRIALS", 7));
  const int trials_1g = trials_from("ZYL_BENCH_TRIALS_1G", 3);
  const fs::path dir = fs::temp_directory_path() / ("zyl-bench-xfer-" + std::to_string(::getpid()));
  fs::create_directories(dir / "root");
  fs::create_directories(dir / "sock");
  g_dir = dir;
  std::atexit(clean_up);
  // The serve gate reads the home's node key and access list: a fresh home,
  // and a socket folder of our own, for every process of the run.
  ::setenv("ZYL_HOME", (dir / "home").c_str(), 1);
  ::setenv("ZYL_LOCALSOCK_DIR", (dir / "sock").c_str(), 1);
  const Sshd sshd = start_sshd(dir / "ssh");
  Run r{sshd, dir};
  const Row small = run_row(r, 256ull << 20, "256 MiB", trials, 0);
  report_row("256 MiB", small);
  if (trials_1g > 0) report_row("1 GiB", run_row(r, 1ull << 30, "1 GiB", trials_1g, 1));
  // The ratios last, from the 256 MiB trials.
  report_ratios(small);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rc = 1;
  try {
    if (argc >= 2 && argv[1][0] == '-' && argv[1][1] == '-') {
      const std::string mode = argv[1];
      const std::vector<std::string> args(argv + 2, argv + argc);
      if (mode == "--node") node_main(args);
      if (mode == "--serve") serve_main(args);
      if (mode == "--fetch") request_main(true, args);
      if (mode == "--push") request_main(false, args);
      if (mode == "--tcp-recv") tcp_recv_main(args);
      if (mode == "--tcp-send") tcp_send_main(args);
      child_fail("unknown mode " + mode);
    }
    rc = bench_main();
  } catch (const zyl::Fatal& e) {
    if (argc >= 2 && argv[1][0] == '-') child_fail(e.text());
    die(e.text());
  } catch (const std::exception& e) {
    if (argc >= 2 && argv[1][0] == '-') child_fail(e.what());
    die(e.what());
  }
  clean_up();
  std::_Exit(rc);
}
