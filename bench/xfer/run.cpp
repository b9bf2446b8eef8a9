/*
 * Times file transfers between two nodes, and scp and plain TCP copies beside them, by running
 * this same program again in child modes. bench_entry lets child_main take over when argv names a
 * mode, and otherwise runs the bench with clean_up registered. run_transfer brings up two nodes,
 * then the serving brain, and starts the requester once the server has said it is ready. Children
 * answer through their exit status and a log whose last line becomes the failure text. The ids of
 * running nodes and sshd sit in one shared record, and leave it when reaped so that clean_up never
 * signals a stale id.
 */
#include "run.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "xfer.hpp"
#include "zyl/daemon/brain.hpp"
#include "zyl/daemon/xfer.hpp"
#include "zyl/proto/fatal.hpp"
#include "zyl/proto/json.hpp"

// spawn hands this on, so variables a bench sets with setenv, such as ZYL_HOME, reach its
// children.
extern char** environ;

namespace zyl::bench::xfer {

namespace {

namespace brain = zyl::daemon::brain;
namespace dx = zyl::daemon::xfer;
namespace sc = zyl::daemon::tests::xfer;

// Stopped and removed at exit, whatever the way out. Leaked on purpose: the
// bench's exit must not race their destructors.
struct Started {
  std::string name = "bench";
  // -1 while none runs. stop_sshd tests for a positive id, since kill with -1 would signal every
  // process we may signal.
  pid_t sshd = -1;
  std::vector<pid_t> nodes;
  std::vector<std::function<void()>> clean_ups;
};
Started& started() {
  static Started* s = new Started;
  return *s;
}

// For child modes: the message goes to standard error, which spawn points at the log, so the
// parent's last_line can quote it. _Exit runs no exit handlers or destructors.
[[noreturn]] void child_fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// A child of ours that outlives us is of no use to anyone; the setting
// survives exec.
void die_with_parent() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }

int open_netns(const std::string& ns) {
  return ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
}

// a[0] is the namespace and a[1] the program. exec replaces this process without a fork, so the id
// the parent got from spawn is the program's own, and signals, exit status and resource usage all
// belong to it.
[[noreturn]] void netns_main(const std::vector<std::string>& a) {
  die_with_parent();
  const int fd = open_netns(a.at(0));
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) child_fail("setns " + a.at(0) + ": " + std::strerror(errno));
  ::close(fd);
  std::vector<char*> args;
  for (std::size_t i = 1; i < a.size(); ++i) args.push_back(const_cast<char*>(a[i].c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  // Reached only when execvp failed, as it does not return otherwise.
  child_fail("exec " + a.at(1) + ": " + std::strerror(errno));
}

[[noreturn]] void node_main(const std::vector<std::string>& a) {
  die_with_parent();
  fs::create_directories(a.at(1));
  // In a namespace whose link is a veth, loopback would reach nobody.
  const auto bind = a.at(2) == "any" ? zyl::daemon::nethost::BindMode::default_mode()
                                     : zyl::daemon::nethost::BindMode::loopback();
  // Held in a named variable so that it lives as long as the endless pause below.
  auto node = sc::start_node(a.at(0), a.at(1), bind);
  (void)node;
  // Nodes, like the daemon's, are never stopped: this one ends when killed.
  for (;;) ::pause();
}

brain::BrainClient connect_or_fail(const std::string& name) {
  auto c = brain::connect(name, 1);
  if (!c) child_fail("brain connect: " + c.error().message);
  return std::move(*c);
}

// Connects before it says it is ready, so a name that cannot be reached ends this process without
// the ready line and the parent's await_ready sees the pipe close.
[[noreturn]] void serve_main(const std::vector<std::string>& a) {
  die_with_parent();
  auto client = connect_or_fail(a.at(0));
  const std::uint64_t bytes = std::stoull(a.at(4));
  // Seen from the serving side: a fetch by the other node means "sent", a push means "received".
  // For a 16 MiB file the count is 16777216.
  const auto want = a.at(3) == "sent" ? dx::XferOutcome::sent(bytes) : dx::XferOutcome::received(bytes);
  // Ready: the requester may start.
  if (::write(1, "ready\n", 6) != 6) child_fail("cannot tell the parent it is ready");
  // Polled every 5 ms; the requester may take long to come on a busy machine.
  const auto s = sc::wait_for_stream_excluding(client, {}, 12000);
  auto out = dx::serve(client, s.stream_id, "bench", s.remote_id_hex, 0, a.at(1), a.at(2));
  if (!out) child_fail("serve: " + out.error().message);
  // Success needs both the expected kind and the exact byte count; anything else gives a non-zero
  // status, which run_transfer records as served_ok false.
  if (!(*out == want)) child_fail("serve gave " + out->debug());
  std::_Exit(0);
}

// One function does both directions because the arguments have the same layout: node name,
// address, from, to, id, progress and the expected byte count at index 6.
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
  // A transfer that reports success with another size than expected still counts as failed.
  if (*got != std::stoull(a.at(6))) child_fail("moved " + std::to_string(*got) + " bytes");
  std::_Exit(0);
}

// Sockets send without SIGPIPE; files are written.
void write_all_or_fail(int fd, const char* p, std::size_t n, bool socket) {
  // A write may take less than it was given: if 300000 of 1048576 bytes go out, p moves on by
  // 300000 and the next round offers the remaining 748576.
  while (n > 0) {
    // Without MSG_NOSIGNAL a receiver that went away would kill this process by signal, and no
    // reason would reach the log.
    const ssize_t k = socket ? ::send(fd, p, n, MSG_NOSIGNAL) : ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) child_fail(std::string("write: ") + std::strerror(errno));
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

// Everything `in` gives until its end, onto `out`, a block at a time.
void copy_to_end(int in, int out, bool out_is_socket) {
  std::vector<char> buf(kBlock);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) child_fail(std::string("read: ") + std::strerror(errno));
    // Zero is the end of the file or, on a socket, the peer having closed its side; that close is
    // how the receiver learns that the copy is complete.
    if (n == 0) return;
    write_all_or_fail(out, buf.data(), static_cast<std::size_t>(n), out_is_socket);
  }
}

// Descriptor 3 is the listening socket that time_tcp made and spawn handed over, already bound in
// the receiver's namespace.
[[noreturn]] void tcp_recv_main(const std::vector<std::string>& a) {
  die_with_parent();
  const int conn = ::accept4(3, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) child_fail(std::string("accept: ") + std::strerror(errno));
  const int out = ::open(a.at(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) child_fail(std::string("open: ") + std::strerror(errno));
  copy_to_end(conn, out, false);
  // time_tcp waits for this process to end, so the time it measures includes bringing the data to
  // disk.
  if (::fsync(out) != 0 || ::close(out) != 0) child_fail(std::string("fsync: ") + std::strerror(errno));
  std::_Exit(0);
}

// Takes numeric addresses only, no host names. Port 0 is allowed and makes bind choose a free one.
sockaddr_in ipv4(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) die("not an IPv4 address: " + ip);
  return a;
}

[[noreturn]] void tcp_send_main(const std::vector<std::string>& a) {
  die_with_parent();
  const int in = ::open(a.at(0).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) child_fail(std::string("open: ") + std::strerror(errno));
  const sockaddr_in addr = ipv4(a.at(1), std::stoi(a.at(2)));
  // Needs no ready line from the receiver: the socket was listening before either child started,
  // so the kernel completes the connection even if accept comes later.
  if (::connect(3, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    child_fail(std::string("connect: ") + std::strerror(errno));
  copy_to_end(in, 3, true);
  ::close(3);
  std::_Exit(0);
}

// A TCP socket made at `p`, at descriptor 10 or above so that handing it
// over as 3 always clears close-on-exec.
int tcp_socket_at(const Place& p) {
  int s = -1;
  // A socket belongs to the namespace it was made in for good, so the child that inherits it need
  // not enter that namespace.
  in_place(p, [&] { s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  if (s < 0) die(std::string("socket: ") + std::strerror(errno));
  // Gives the lowest free number from 10 up: a socket that came out as 3 is copied to 10 and the 3
  // is closed.
  const int high = ::fcntl(s, F_DUPFD_CLOEXEC, 10);
  ::close(s);
  return high;
}

// The port the kernel chose after a bind to port 0, in host byte order. 0 stands for failure, as
// no bound socket has that port.
int bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// A TCP port no one holds at p.
int free_port(const Place& p) {
  // Binds to port 0 to learn a number, then closes the socket, because sshd has to bind the port
  // itself.
  const int fd = tcp_socket_at(p);
  const sockaddr_in a = ipv4(p.ip, 0);
  const int port = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? bound_port(fd) : 0;
  ::close(fd);
  if (port == 0) skip("no free TCP port on " + p.ip);
  return port;
}

struct Node {
  pid_t pid = -1;
  std::string name;
};

// Returns without waiting for the node to listen; node_addr does that. The id is recorded at once,
// so that a die in between still kills the node.
Node start_node_process(const std::string& name, const fs::path& root, const Place& at_place, const fs::path& log) {
  auto pid = spawn(at(at_place, {self_exe(), "--node", name, root.string(), at_place.netns.empty() ? "loopback" : "any"}),
                   log);
  if (!pid) die("a node could not start");
  started().nodes.push_back(*pid);
  return {*pid, name};
}

// Ended by a signal, the node comes back with ok false; callers use just the memory and CPU
// figures, which cover its whole life.
Reaped stop_node(const Node& n) {
  ::kill(n.pid, SIGKILL);
  std::erase(started().nodes, n.pid);
  return reap(n.pid);
}

// The node's network address, asked by a brain of ours that leaves before
// the transfer; it also waits for the node to listen.
zyl::json::Value node_addr(const Node& n, const fs::path& log) {
  // 3000 tries with 10 ms between them, so a node gets at least 30 s to come up.
  for (int i = 0; i < 3000; ++i) {
    // WNOHANG gives 0 while the node runs. Its id coming back means it ended and has now been
    // reaped, so it must leave the list before die leads to clean_up.
    if (::waitpid(n.pid, nullptr, WNOHANG) == n.pid) {
      std::erase(started().nodes, n.pid);
      die("a node exited: " + last_line(log));
    }
    // A failed connect just means not listening yet and is tried again; a failed status after a
    // good connect ends the bench.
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
  // Reads one byte at a time, so nothing past the newline is taken from the pipe.
  while (got != "ready\n") {
    const ssize_t n = ::read(fd, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    // 0 means that the child ended without the line. It is seen only because run_transfer closed
    // its own write end first; otherwise this read would wait forever.
    if (n <= 0) die("the serving brain never became ready: " + last_line(log));
    got += ch;
    if (got.size() > 6) die("the serving brain said: " + got);
  }
}

// Waits for pid to end, at most `limit`; false when it had not by then.
bool await_exit(pid_t pid, std::chrono::seconds limit) {
  // A pidfd turns readable when the process ends but does not reap it, so the caller's reap still
  // gets the status and usage.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // reap waits without a bound
  pollfd p{fd, POLLIN, 0};
  int rc = 0;
  const auto until = Clock::now() + limit;
  do {
    // Worked out anew after an interruption: with a limit of 30 s, one after 10 s leaves 20000 ms.
    // The floor of 0 matters because a negative timeout makes poll wait without end.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
  } while (rc < 0 && errno == EINTR);
  ::close(fd);
  return rc > 0;
}

}  // namespace

void set_name(std::string name) { started().name = std::move(name); }

void on_clean_up(std::function<void()> f) { started().clean_ups.push_back(std::move(f)); }

// Waits for sshd to be gone before it returns, and resets the id so that a second call does
// nothing. Benches call it between links, and clean_up calls it again at the end.
void stop_sshd() {
  auto& s = started();
  if (s.sshd > 0) {
    ::kill(s.sshd, SIGTERM);
    ::waitpid(s.sshd, nullptr, 0);
    s.sshd = -1;
  }
}

// Processes go first, because the registered functions delete the namespaces and folders they run
// in.
void clean_up() {
  auto& s = started();
  for (pid_t p : s.nodes) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  s.nodes.clear();
  stop_sshd();
  // Latest first: a folder may hold what an earlier one made.
  while (!s.clean_ups.empty()) {
    // Taken off the list before it runs, so it cannot run twice if it leads back here.
    auto f = std::move(s.clean_ups.back());
    s.clean_ups.pop_back();
    f();
  }
}

// std::exit runs clean_up through the handler bench_entry registered. In a child mode no handler
// is registered yet, so nothing of the parent's is touched.
void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", started().name.c_str(), what.c_str());
  std::exit(1);
}

// Status 0, so a machine that lacks a needed program does not make the bench fail. Leaves through
// clean_up as die does.
void skip(const std::string& why) {
  std::printf("SKIP %s: %s\n", started().name.c_str(), why.c_str());
  std::fflush(stdout);
  std::exit(0);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::optional<pid_t> spawn(const std::vector<std::string>& argv, const fs::path& log, SpawnFds fds) {
  std::vector<char*> args;
  // These point into argv's strings, which outlive the posix_spawnp call below.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Several processes share one log; with O_APPEND each write lands at its end instead of over
  // another's output.
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added, so descriptor 2 is already the log when 1 is
  // made a copy of it.
  if (fds.out >= 0)
    posix_spawn_file_actions_adddup2(&fa, fds.out, 1);
  else
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
  if (fds.fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fds.fd3, 3);
  pid_t pid = -1;
  // Returns an error number instead of setting errno. For a command wrapped by at the program
  // started is this one, so a missing scp in a namespace shows as exit status 1, not as none.
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::nullopt;
  return pid;
}

// wait4 gives the usage of this one child, where getrusage would add up all children. A failed
// wait gives the defaults: not ok, zero usage.
Reaped reap(pid_t pid) {
  int status = 0;
  rusage u{};
  if (::wait4(pid, &status, 0, &u) != pid) return {};
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  // Linux counts ru_maxrss in KiB, so 51200 becomes 50 MiB; a fraction is dropped.
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, u.ru_maxrss / 1024, secs(u.ru_utime) + secs(u.ru_stime)};
}

std::optional<int> run(const std::vector<std::string>& argv, const fs::path& log) {
  auto pid = spawn(argv, log);
  if (!pid) return std::nullopt;
  int status = 0;
  if (::waitpid(*pid, &status, 0) != *pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Blank lines are passed over, and a log that is empty or cannot be opened gives "(no output)", so
// messages built from it are never blank.
std::string last_line(const fs::path& log) {
  std::ifstream in(log);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last.empty() ? "(no output)" : last;
}

// Resolved once from /proc, so starting children depends neither on the working directory nor on
// how argv[0] was written.
const std::string& self_exe() {
  static const std::string* p = new std::string(fs::read_symlink("/proc/self/exe").string());
  return *p;
}

// Each mode function ends the process, so this returns only when argv names none of them, and the
// caller goes on as the bench.
void child_main(int argc, char** argv) {
  if (argc < 2 || std::strncmp(argv[1], "--", 2) != 0) return;
  // A missing argument (at) or a malformed number (stoull) throws; caught here, it becomes a line
  // in the log and status 1.
  try {
    const std::string mode = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (mode == "--netns") netns_main(args);
    if (mode == "--node") node_main(args);
    if (mode == "--serve") serve_main(args);
    if (mode == "--fetch") request_main(true, args);
    if (mode == "--push") request_main(false, args);
    if (mode == "--tcp-recv") tcp_recv_main(args);
    if (mode == "--tcp-send") tcp_send_main(args);
  } catch (const zyl::Fatal& e) {
    child_fail(e.text());
  } catch (const std::exception& e) {
    child_fail(e.what());
  }
}

int bench_entry(int argc, char** argv, std::string name, int (*bench_main)()) {
  // Has to come before the handlers below: a child that registered clean_up or the signal handlers
  // would act as the bench itself.
  child_main(argc, argv);
  set_name(std::move(name));
  std::atexit(clean_up);
  // An interrupted run still stops what it started and deletes what it made.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, [](int) { std::exit(1); });
  int rc = 1;
  try {
    rc = bench_main();
  } catch (const std::exception& e) {
    die(e.what());
  }
  clean_up();
  // The exit handler does not run again after this. _Exit does not flush stdio either, so
  // bench_main must flush its output before it returns.
  std::_Exit(rc);
}

// With netns "n1", {"scp", "-q"} becomes {this program, "--netns", "n1", "scp", "-q"}; with no
// netns argv comes back unchanged.
std::vector<std::string> at(const Place& p, std::vector<std::string> argv) {
  if (p.netns.empty()) return argv;
  std::vector<std::string> out{self_exe(), "--netns", p.netns};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void in_place(const Place& p, const std::function<void()>& f) {
  if (p.netns.empty()) return f();
  // Opened before the switch, as it is the way back. The path is thread-self because setns moves
  // just the calling thread.
  const int here = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int there = open_netns(p.netns);
  if (here < 0 || there < 0 || ::setns(there, CLONE_NEWNET) != 0)
    die("cannot enter network namespace " + p.netns + ": " + std::strerror(errno));
  ::close(there);
  // f has to return normally: an exception would skip the way back and leave this thread in p's
  // namespace.
  f();
  // Fatal, since sockets and children made later would otherwise land in the wrong namespace.
  if (::setns(here, CLONE_NEWNET) != 0) die(std::string("cannot leave a network namespace: ") + std::strerror(errno));
  ::close(here);
}

// ---- sshd and scp ----

std::vector<std::string> Sshd::scp(const std::string& from, const std::string& to) const {
  // Keeps the user's own ssh settings, keys and known hosts out of the measurement. BatchMode
  // makes scp fail instead of asking a question, and the cipher is the one the sshd_config below
  // allows. Host keys are not remembered because start_sshd makes a new one each time.
  return at(client, {"scp",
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
                     to});
}

Sshd start_sshd(const fs::path& dir, const Place& server, const Place& client) {
  const fs::path sshd_bin = "/usr/sbin/sshd";
  if (!fs::exists(sshd_bin)) skip("/usr/sbin/sshd is not installed (openssh-server)");
  Sshd s{dir, server, client, free_port(server)};
  fs::create_directories(dir);
  // Old keys are removed first, because ssh-keygen asks before it overwrites a file and its input
  // here is /dev/null. A bench may use the same folder for several links.
  for (const char* key : {"host", "user"}) {
    std::error_code ec;
    fs::remove(dir / key, ec);
    fs::remove(dir / (std::string(key) + ".pub"), ec);
    auto rc = run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / key).string()}, dir / "keygen.log");
    if (!rc) skip("ssh-keygen could not run (openssh-client)");
    if (*rc != 0) skip("ssh-keygen failed: " + last_line(dir / "keygen.log"));
  }
  fs::copy_file(dir / "user.pub", dir / "authorized_keys", fs::copy_options::overwrite_existing);
  {
    // The inner scope closes the stream, so the whole configuration is on file before sshd reads
    // it.
    std::ofstream cfg(dir / "sshd_config");
    cfg << "Port " << s.port << "\nListenAddress " << server.ip << "\nHostKey " << (dir / "host").string()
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
    // Mode 0755: sshd refuses a folder that group or others can write to.
    fs::permissions(privsep, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    std::printf("created /run/sshd, sshd's privilege-separation folder (it was missing)\n");
  }
  const fs::path log = dir / "sshd.log";
  // -D keeps sshd from forking away, so the id from spawn stays its own; -e sends its messages to
  // standard error and so into sshd.log.
  auto pid = spawn(at(server, {sshd_bin.string(), "-D", "-e", "-f", (dir / "sshd_config").string()}), log);
  if (!pid) skip("sshd could not start");
  auto& st = started();
  st.sshd = *pid;
  // Ready once a copy gets through; an sshd that exits says why in its log.
  const fs::path probe_from = dir / "user.pub";
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(st.sshd, nullptr, WNOHANG) == st.sshd) {
      // Already reaped by the waitpid above, so the id must not be signalled by clean_up when skip
      // exits.
      st.sshd = -1;
      skip("sshd exited: " + last_line(log));
    }
    // A real copy tests more than an open port: keys, cipher and file transfer have to work as
    // well. With 250 tries and 20 ms pauses, sshd gets at least 5 s.
    auto rc = run(s.scp(probe_from.string(), s.remote(dir / "probe")), s.log());
    if (!rc) skip("scp could not run (openssh-client)");
    if (*rc == 0) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  skip("scp to our sshd never succeeded: " + last_line(s.log()) + " / sshd: " + last_line(log));
}

std::optional<double> time_scp(const Sshd& s, const std::string& from, const std::string& to) {
  const auto t0 = Clock::now();
  // An empty optional also compares unequal to 0, so a scp that could not start and one that
  // failed both give none. The time includes scp's start and the ssh handshake.
  if (run(s.scp(from, to), s.log()) != 0) return std::nullopt;
  return seconds_since(t0);
}

// ---- transfers ----

void Peaks::take(const Peaks& o) {
  // Each figure is raised on its own, so the four peaks may come from different transfers.
  node_a = std::max(node_a, o.node_a);
  node_b = std::max(node_b, o.node_b);
  brain_a = std::max(brain_a, o.brain_a);
  brain_b = std::max(brain_b, o.brain_b);
}

Timed run_transfer(const fs::path& dir, int id, const std::string& mode, const std::string& kind, std::uint64_t bytes,
                   const fs::path& root, const std::vector<std::string>& args, const Place& a_place,
                   const Place& b_place, std::optional<std::chrono::seconds> limit) {
  const fs::path log = dir / "transfer.log";
  // The id keeps sockets and folders of successive transfers apart: id 3 uses a3.sock and
  // node-a-3. Callers must not reuse one within a run.
  const std::string tag = std::to_string(id);
  Node a = start_node_process("a" + tag + ".sock", dir / ("node-a-" + tag), a_place, log);
  Node b = start_node_process("b" + tag + ".sock", dir / ("node-b-" + tag), b_place, log);
  const auto addr = zyl::json::dump(node_addr(a, log));
  (void)node_addr(b, log);

  int ready[2];
  // O_CLOEXEC keeps the write end out of other children; the server still gets it, because the
  // copy spawn makes as descriptor 1 does not carry the flag.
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
  // Name and address come first, then the four in args, so the byte count lands at index 6, where
  // request_main reads it.
  argv.push_back(std::to_string(bytes));
  // Starts after nodes and server are up, so their start is not counted, but the requester's own
  // start, connect and dial are.
  const auto t0 = Clock::now();
  auto requester = spawn(argv, log);
  if (!requester) die("the requesting brain could not start");
  Timed t;
  t.addr = addr;
  // The limit covers the requester. Past it both brains are killed, so that the two reaps below
  // cannot hang.
  if (limit && !await_exit(*requester, *limit)) {
    t.ok = false;
    t.timed_out = true;
    t.failure = "not done within " + std::to_string(limit->count()) + " s";
    ::kill(*requester, SIGKILL);
    ::kill(*server, SIGKILL);
  }
  const Reaped rb = reap(*requester);
  // The requester may end a little before the server has finished; a server that takes over 15 s
  // more is killed and so counts as failed.
  if (!await_exit(*server, std::chrono::seconds(15))) ::kill(*server, SIGKILL);
  const Reaped ra = reap(*server);
  t.seconds = seconds_since(t0);
  t.served_ok = ra.ok;
  // Skipped after a timeout, whose message would otherwise be replaced by the log's last line.
  if (t.ok && (!rb.ok || !ra.ok)) {
    t.ok = false;
    t.failure = last_line(log);
  }
  if (!t.ok && !limit) die(mode.substr(2) + " failed: " + t.failure);
  t.peaks.brain_a = ra.rss_mib;
  t.peaks.brain_b = rb.rss_mib;
  // The nodes are stopped after both brains have ended, so their memory and CPU figures take in
  // the whole transfer.
  const Reaped na = stop_node(a), nb = stop_node(b);
  t.peaks.node_a = na.rss_mib;
  t.peaks.node_b = nb.rss_mib;
  // Positional, in the order of Cpu's fields: node A, node B, brain A (the server), brain B (the
  // requester).
  t.cpu = {na.cpu_s, nb.cpu_s, ra.cpu_s, rb.cpu_s};
  std::error_code ec;
  fs::remove_all(dir / ("node-a-" + tag), ec);
  fs::remove_all(dir / ("node-b-" + tag), ec);
  return t;
}

std::optional<double> time_tcp(const fs::path& dir, const fs::path& from, const fs::path& to, const Place& recv_place,
                               const Place& send_place) {
  const fs::path log = dir / "tcp.log";
  const int listener = tcp_socket_at(recv_place);
  const sockaddr_in a = ipv4(recv_place.ip, 0);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0)
    die("no TCP listener on " + recv_place.ip);
  const int sender = tcp_socket_at(send_place);
  const auto t0 = Clock::now();
  auto recv = spawn({self_exe(), "--tcp-recv", to.string()}, log, {-1, listener});
  // The port is read from the listener, so the parent must keep its copy open until this call is
  // done.
  auto send = spawn({self_exe(), "--tcp-send", from.string(), recv_place.ip, std::to_string(bound_port(listener))},
                    log, {-1, sender});
  ::close(listener);
  ::close(sender);
  if (!recv || !send) die("the TCP copy could not start");
  // A single & evaluates both sides, so both children are reaped even when the first one failed;
  // && would leave the other behind.
  const bool ok = reap(*send).ok & reap(*recv).ok;
  const double s = seconds_since(t0);
  if (!ok) return std::nullopt;
  return s;
}

// ---- files ----

void write_source(const fs::path& p, std::uint64_t bytes) {
  std::vector<char> block(kBlock);
  // The first term repeats every 256 bytes, and i >> 11 alters it every 2048: byte 0 is 7, byte
  // 2048 is 7 ^ 1 = 6. Data that lands at a wrong offset is thus likelier to be noticed by
  // same_file.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) ^ (i >> 11));
  std::ofstream out(p, std::ios::binary);
  // Writes whole blocks, so bytes has to be a multiple of 1 MiB: 16 MiB gives 16 rounds.
  for (std::uint64_t k = 0; k < bytes / kBlock; ++k) {
    block[0] = static_cast<char>(k);  // no two blocks alike
    // The two bytes hold the low 16 bits of k: block 255 starts 255, 0 and block 256 starts 0, 1.
    // The numbering repeats after 65536 blocks, or 64 GiB.
    block[1] = static_cast<char>(k >> 8);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  if (!out) die("cannot write " + p.string());
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  // A file that cannot be opened counts as different, so a copy that is missing fails the check.
  if (!fa || !fb) return false;
  std::vector<char> ba(kBlock), bb(kBlock);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    // Sizes need no separate check: files of different length give different counts in some round.
    // At 2.5 MiB the rounds read 1, 1, 0.5 and then 0 MiB, and the round with 0 on both sides
    // means equal.
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    if (fa.gcount() == 0) return true;
  }
}

void interleave(bool ours_first, const std::vector<std::vector<std::function<void()>>>& groups) {
  for (const auto& group : groups) {
    std::vector<const std::function<void()>*> order;
    for (const auto& copy : group) order.push_back(&copy);
    // Turns round the copies inside a group while the groups keep their order: {fetch, scp, tcp}
    // runs as tcp, scp, fetch, still before the push group.
    if (!ours_first) std::ranges::reverse(order);
    for (const auto* copy : order) {
      ::sync();
      (*copy)();
    }
  }
}

}  // namespace zyl::bench::xfer
