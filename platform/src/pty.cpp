// Pseudo-terminals on Linux: open, the program in its own session, resize, wait and kill.
#include "zyl/platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "spawn_common.hpp"

extern char** environ;

namespace zyl::platform {

namespace detail {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The pid stays ours until `reaped` is set under `mu`: wait() only collects
// the zombie while holding `mu`, so kill() under `mu` can never reach a
// recycled pid.
struct ChildState {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;                 // guarded by mu
  std::optional<ExitStatus> status;    // guarded by mu; set when we reaped it

  ChildState() = default;
  ChildState(const ChildState&) = delete;
  ChildState& operator=(const ChildState&) = delete;
  // Nobody can wait for or kill the child any more; collect it when it ends
  // so that it does not stay a zombie for the life of the process.
  ~ChildState();
};

ChildState::~ChildState() {
  if (reaped || pid <= 0) return;
  if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
  try {
    std::thread([p = pid] {
      while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the zombie stays; nothing else is lost.
  }
}

// Closing the input: a flag for writes and an eventfd for the waits. An
// eventfd that could not be made leaves the flag, which waits check after
// every wake-up of theirs; the terminal hanging up still ends them.
struct InputGate {
  std::atomic<bool> closed{false};
  Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

}  // namespace detail

namespace {

using detail::Fd;

IoError errno_io(int err, std::string_view context) { return IoError::from_errno(err, context); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

using detail::decode_wait_status;

IoResult<Fd> above_stdio(Fd fd) {
  const int moved = detail::above_stdio(fd.release());
  if (moved < 0) return std::unexpected(errno_io(errno, "duplicate descriptor"));
  return Fd(moved);
}

// Mirrors execvp's search, done before the child starts so that it only execs.
IoResult<std::string> find_program(const PtyCommand& cmd) {
  const std::string& prog = cmd.program();
  if (prog.empty()) return io_error(ErrorKind::NotFound, "empty program text");
  if (prog.find('/') != std::string::npos) return prog;
  std::string_view path = cmd.get_env("PATH").value_or("/bin:/usr/bin");
  bool denied = false;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = path.find(':', pos);
    std::string_view dir = path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += prog;
    struct stat sb {};
    if (::stat(candidate.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        // A relative hit was found from our folder; the child may run elsewhere.
        if (candidate[0] != '/' && cmd.cwd()) {
          char buf[4096];
          if (::getcwd(buf, sizeof buf) != nullptr) candidate = std::string(buf) + "/" + candidate;
        }
        return candidate;
      }
      denied = true;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (denied) return io_error(ErrorKind::PermissionDenied, fmt::format("{}: permission denied", prog));
  return io_error(ErrorKind::NotFound, fmt::format("{}: program not found", prog));
}

enum class Stage : int { Setsid = 1, ControllingTty, StdStreams, Chdir, Exec };

struct Report {
  int stage;
  int err;
};

// Everything the child needs, built before it starts: it shares our memory
// until it execs (as after vfork), so it runs only async-signal-safe calls,
// allocates nothing and touches nothing of ours but this plan and errno.
struct ChildPlan {
  int slave = -1;
  int report = -1;
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  struct sigaction dfl {};
  sigset_t empty{};
};

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// The child runs on a stack of its own in our memory: the sanitizer's
// bookkeeping of this thread's frames must not see its calls.
#if defined(__SANITIZE_ADDRESS__)
#define ZYL_CHILD_CODE __attribute__((no_sanitize_address))
#else
#define ZYL_CHILD_CODE
#endif

[[noreturn]] ZYL_CHILD_CODE void child_failed(const ChildPlan& p, Stage stage) {
  Report r{static_cast<int>(stage), errno};
  [[maybe_unused]] ssize_t n = ::write(p.report, &r, sizeof r);
  ::_exit(127);
}

[[noreturn]] ZYL_CHILD_CODE void run_child(const ChildPlan& p) {
  if (::setsid() < 0) child_failed(p, Stage::Setsid);
  if (::ioctl(p.slave, TIOCSCTTY, 0) < 0) child_failed(p, Stage::ControllingTty);
  for (int i = 0; i <= 2; ++i) {
    if (p.slave == i) {
      if (::fcntl(i, F_SETFD, 0) < 0) child_failed(p, Stage::StdStreams);
    } else if (::dup2(p.slave, i) < 0) {
      child_failed(p, Stage::StdStreams);
    }
  }
  if (p.cwd != nullptr && ::chdir(p.cwd) < 0) child_failed(p, Stage::Chdir);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &p.dfl, nullptr);
  // Anything this process inherited or opened without close-on-exec stays
  // out of the program. Older kernels lack the call; every descriptor of
  // ours is close-on-exec anyway.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::sigprocmask(SIG_SETMASK, &p.empty, nullptr);
  ::execve(p.path, p.argv, p.envp);
  child_failed(p, Stage::Exec);
  ::_exit(127);
}

ZYL_CHILD_CODE int child_entry(void* plan) { run_child(*static_cast<const ChildPlan*>(plan)); }

// The child's stack until it execs; it calls little more than system calls.
constexpr std::size_t kChildStack = 64 * 1024;

// Starts the child in our address space, this thread suspended until the
// child execs or exits. fork() would copy the whole address space (a broker
// of 1,000 sessions has thousands of mappings: five threads' stacks and
// buffers each) and run the fork handlers, the allocator's among them, which
// take every malloc arena's lock: the other sessions' threads would stall
// for as long as the copy takes. Gives the pid, or -1 with errno set.
pid_t start_child(ChildPlan& plan) {
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  const pid_t pid = ::clone(child_entry, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int err = errno;
  ::munmap(stack, kChildStack);
  errno = err;
  return pid;
}

std::string stage_context(Stage stage, const PtyCommand& cmd, const std::string& path) {
  switch (stage) {
    case Stage::Setsid: return "start a new session";
    case Stage::ControllingTty: return "take the terminal as controlling terminal";
    case Stage::StdStreams: return "attach the terminal to the standard streams";
    case Stage::Chdir: return fmt::format("change to working folder {}", cmd.cwd().value_or(""));
    case Stage::Exec: return fmt::format("execute {}", path);
  }
  return "start the program";
}

}  // namespace

// ---- PtyCommand -------------------------------------------------------------

PtyCommand::PtyCommand(std::string program) : program_(std::move(program)) {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.find('=') == std::string_view::npos || entry.front() == '=') continue;
    env_.emplace_back(entry);
  }
}

void PtyCommand::arg(std::string value) { args_.push_back(std::move(value)); }

void PtyCommand::cwd(std::string dir) { cwd_ = std::move(dir); }

void PtyCommand::env(std::string_view name, std::string_view value) {
  if (name.empty() || name.find('=') != std::string_view::npos || has_nul(name)) {
    bad_env_name_ = true;
    return;
  }
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  for (auto& e : env_) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      e = std::move(entry);
      return;
    }
  }
  env_.push_back(std::move(entry));
}

std::optional<std::string_view> PtyCommand::get_env(std::string_view name) const {
  for (const auto& e : env_) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return std::string_view(e).substr(name.size() + 1);
  }
  return std::nullopt;
}

// ---- reader, writer, master -------------------------------------------------

IoResult<std::size_t> PtyReader::read(std::span<std::uint8_t> buf, bool or_writable, bool drained) {
  // The controlling side is non-blocking for the writer's sake (one open file
  // shared by every clone), so an empty terminal is waited for here.
  for (bool wait_first = drained;; wait_first = false) {
    if (!wait_first) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      // Linux reports a closed child side as EIO on the controlling side.
      if (errno == EIO) return std::size_t{0};
      if (errno != EAGAIN) return errno_error(errno);
    }
    struct pollfd p {fd_.get(), static_cast<short>(POLLIN | (or_writable ? POLLOUT : 0)), 0};
    int r = ::poll(&p, 1, -1);
    if (r < 0) return errno_error(errno);
    if (or_writable && (p.revents & POLLOUT) && !(p.revents & (POLLIN | POLLHUP | POLLERR)))
      return io_error(ErrorKind::WouldBlock, "terminal input has room");
  }
}

std::size_t PtyReader::read_ready(std::span<std::uint8_t> buf) {
  // The descriptor is non-blocking: one read either takes what is there or
  // finds nothing, where asking for the count first would cost a second call.
  if (buf.empty()) return 0;
  ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void PtyInputCloser::close() const {
  if (!gate_) return;
  gate_->closed.store(true, std::memory_order_release);
  if (gate_->wake) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(gate_->wake.get(), &one, sizeof one);
  }
}

PtyWriter::PtyWriter(detail::Fd fd) : fd_(std::move(fd)), gate_(std::make_shared<detail::InputGate>()) {}

namespace {
IoError input_closed() { return IoError(ErrorKind::BrokenPipe, "terminal input closed"); }
}  // namespace

IoResult<std::size_t> PtyWriter::write_some(std::span<const std::uint8_t> bytes) {
  if (gate_->closed.load(std::memory_order_acquire)) return std::unexpected(input_closed());
  for (;;) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::size_t{0};
    return errno_error(errno);
  }
}

IoStatus PtyWriter::wait_writable() const {
  for (;;) {
    if (gate_->closed.load(std::memory_order_acquire)) return std::unexpected(input_closed());
    struct pollfd p[2] = {{fd_.get(), POLLOUT, 0}, {gate_->wake.get(), POLLIN, 0}};
    // Without an eventfd, look at the flag now and then.
    int r = ::poll(p, gate_->wake ? 2 : 1, gate_->wake ? -1 : 100);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (p[1].revents & POLLIN) return std::unexpected(input_closed());
    if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return io_error(ErrorKind::BrokenPipe, "terminal hung up");
    if (p[0].revents & POLLOUT) return {};
  }
}

IoStatus PtyWriter::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = write_some(bytes);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n > 0) {
      bytes = bytes.subspan(*n);
    } else if (auto w = wait_writable(); !w) {
      return w;
    }
  }
  return {};
}

IoStatus PtyWriter::flush() { return {}; }

IoStatus PtyMaster::resize(PtySize size) {
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) < 0) return std::unexpected(errno_io(errno, "set terminal size"));
  return {};
}

IoResult<PtySize> PtyMaster::size() const {
  struct winsize ws {};
  if (::ioctl(fd_.get(), TIOCGWINSZ, &ws) < 0) return std::unexpected(errno_io(errno, "get terminal size"));
  return PtySize{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
}

IoResult<PtyReader> PtyMaster::try_clone_reader() const {
  int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return std::unexpected(errno_io(errno, "clone the terminal reader"));
  return PtyReader(Fd(fd));
}

IoResult<PtyWriter> PtyMaster::take_writer() {
  if (writer_taken_) return io_error(ErrorKind::Other, "cannot take writer more than once");
  int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return std::unexpected(errno_io(errno, "take the terminal writer"));
  writer_taken_ = true;
  return PtyWriter(Fd(fd));
}

// ---- open -------------------------------------------------------------------

IoResult<PtyPair> open_pty(PtySize size) {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return std::unexpected(errno_io(errno, "open /dev/ptmx"));
  auto master = above_stdio(Fd(m));
  if (!master) return std::unexpected(master.error());
  // Shared by the reader, the writer and every other clone.
  if (int fl = ::fcntl(master->get(), F_GETFL); fl < 0 || ::fcntl(master->get(), F_SETFL, fl | O_NONBLOCK) < 0)
    return std::unexpected(errno_io(errno, "make the terminal non-blocking"));
  if (::grantpt(master->get()) < 0) return std::unexpected(errno_io(errno, "grantpt"));
  if (::unlockpt(master->get()) < 0) return std::unexpected(errno_io(errno, "unlockpt"));

  int s = -1;
#ifdef TIOCGPTPEER
  s = ::ioctl(master->get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
#endif
  if (s < 0) {
    char name[128];
    if (::ptsname_r(master->get(), name, sizeof name) != 0) return std::unexpected(errno_io(errno, "ptsname"));
    s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) return std::unexpected(errno_io(errno, fmt::format("open {}", name)));
  }
  Fd slave(s);

  // UTF-8 aware line editing, as a terminal emulator would set it.
  struct termios tio {};
  if (::tcgetattr(slave.get(), &tio) == 0) {
    tio.c_iflag |= IUTF8;
    ::tcsetattr(slave.get(), TCSANOW, &tio);
  }

  PtyPair pair{PtyMaster(std::move(*master)), PtySlave(std::move(slave))};
  if (auto r = pair.master.resize(size); !r) return std::unexpected(r.error());
  return pair;
}

// ---- spawn ------------------------------------------------------------------

IoResult<PtyChild> spawn_on(PtySlave slave, const PtyCommand& cmd) {
  // The child side closes when `slave` goes out of scope, on every path.
  if (has_nul(cmd.program())) return io_error(ErrorKind::InvalidInput, "program text contains a nul byte");
  for (const auto& a : cmd.args())
    if (has_nul(a)) return io_error(ErrorKind::InvalidInput, "argument contains a nul byte");
  if (cmd.cwd() && has_nul(*cmd.cwd()))
    return io_error(ErrorKind::InvalidInput, "working folder contains a nul byte");
  if (cmd.has_bad_env_name())
    return io_error(ErrorKind::InvalidInput, "environment variable name is empty or contains '=' or a nul byte");
  for (const auto& e : cmd.env_entries())
    if (has_nul(e)) return io_error(ErrorKind::InvalidInput, "environment value contains a nul byte");

  auto path = find_program(cmd);
  if (!path) return std::unexpected(path.error());

  std::vector<char*> argv;
  argv.reserve(cmd.args().size() + 2);
  argv.push_back(const_cast<char*>(cmd.program().c_str()));
  for (const auto& a : cmd.args()) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(cmd.env_entries().size() + 1);
  for (const auto& e : cmd.env_entries()) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) < 0) return std::unexpected(errno_io(errno, "create the start-up pipe"));
  Fd report_rd(pipefd[0]);
  auto report_wr = above_stdio(Fd(pipefd[1]));
  if (!report_wr) return std::unexpected(report_wr.error());

  ChildPlan plan;
  plan.slave = slave.fd_.get();
  plan.report = report_wr->get();
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = cmd.cwd() ? cmd.cwd()->c_str() : nullptr;
  plan.dfl.sa_handler = SIG_DFL;
  sigemptyset(&plan.dfl.sa_mask);
  sigemptyset(&plan.empty);

  // No handler of ours may run in the child before its dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = start_child(plan);
  int start_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  slave.fd_.reset();
  report_wr->reset();
  if (pid < 0) return std::unexpected(errno_io(start_err, "start the child"));

  Report rep{};
  ssize_t n;
  do {
    n = ::read(report_rd.get(), &rep, sizeof rep);
  } while (n < 0 && errno == EINTR);
  if (n != 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof rep))
      return std::unexpected(errno_io(rep.err, stage_context(static_cast<Stage>(rep.stage), cmd, *path)));
    return io_error(ErrorKind::Other, "the program failed to start");
  }

  auto state = std::make_shared<detail::ChildState>();
  state->pid = pid;
  return PtyChild(std::move(state));
}

// ---- child ------------------------------------------------------------------

std::optional<std::uint32_t> PtyChild::process_id() const { return static_cast<std::uint32_t>(state_->pid); }

IoResult<ExitStatus> PtyChild::wait() {
  auto& s = *state_;
  auto settled = [&s]() -> std::optional<IoResult<ExitStatus>> {
    if (!s.reaped) return std::nullopt;
    if (s.status) return IoResult<ExitStatus>(*s.status);
    return IoResult<ExitStatus>(std::unexpected(errno_io(ECHILD, "wait for the child")));
  };
  {
    std::lock_guard lk(s.mu);
    if (auto r = settled()) return *r;
  }
  // Wait without reaping, so the pid stays reserved until we hold the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno == EINTR) continue;
    int err = errno;
    std::lock_guard lk(s.mu);
    if (auto r = settled()) return *r;
    if (err == ECHILD) s.reaped = true;  // collected elsewhere: the pid is no longer ours
    return std::unexpected(errno_io(err, "wait for the child"));
  }
  std::lock_guard lk(s.mu);
  if (auto r = settled()) return *r;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(s.pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  s.reaped = true;
  if (r < 0) return std::unexpected(errno_io(errno, "wait for the child"));
  s.status = decode_wait_status(st);
  return *s.status;
}

IoStatus ChildKiller::kill() {
  std::lock_guard lk(state_->mu);
  if (state_->reaped) return {};
  if (::kill(state_->pid, SIGKILL) < 0) return std::unexpected(errno_io(errno, "kill the child"));
  return {};
}

bool ChildKiller::has_exited() const {
  std::lock_guard lk(state_->mu);
  if (state_->reaped) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0)
    return errno == ECHILD;
  return info.si_pid != 0;
}

}  // namespace zyl::platform
