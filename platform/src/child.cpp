// Child processes on Linux: spawned with piped standard input and output, waited for and killed.
#include "zyl/platform/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "spawn_common.hpp"

// Starts a program with its standard input and output tied to two pipes and hands back three
// owners: the process, the write end of its input and the read end of its output. spawn_piped
// makes the pipes, spawns, closes the ends that the child uses and returns the rest. Writers then
// alternate write_some and wait_writable on a non-blocking descriptor, while read_line blocks
// until it has a line or the end. Dropping the process owner kills and reaps a child that has not
// been waited for.
extern char** environ;

namespace zyl::platform {

namespace {

// Leaves -1 behind, so a second call does nothing and cannot close a number the kernel has since
// given to another file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

IoResult<int> above_stdio(int fd) {
  const int moved = detail::above_stdio(fd);
  if (moved < 0) return errno_error(errno);
  return moved;
}

struct PipeEnds {
  int read = -1;
  int write = -1;
  ~PipeEnds() {
    close_fd(read);
    close_fd(write);
  }
};

IoStatus make_pipe(PipeEnds& p) {
  int fds[2];
  // Close-on-exec keeps both ends out of programs spawned meanwhile by other threads; a stray copy
  // of a write end would hold back the reader's end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error(errno);
  auto r = above_stdio(fds[0]);
  if (!r) {
    ::close(fds[1]);
    return std::unexpected(r.error());
  }
  // Stored before the second end is moved, so that a failure below leaves this one to the
  // destructor of PipeEnds.
  p.read = *r;
  auto w = above_stdio(fds[1]);
  if (!w) return std::unexpected(w.error());
  p.write = *w;
  return {};
}


// Milliseconds until the deadline for poll, rounded up and capped.
int poll_timeout(Deadline deadline) {
  auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return 0;
  auto left = deadline - now;
  constexpr auto kCap = std::chrono::milliseconds(INT_MAX / 2);
  // Compared before the conversion to int, which a distant deadline would overflow. The capped
  // wait ends early and wait_writable simply polls again.
  if (left >= kCap) return static_cast<int>(kCap.count());
  // With 0.4 ms left this gives 1; rounding down would give 0 and make the caller's loop spin
  // until the deadline.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// posix_spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  // Each flag is set once its init has succeeded, since destroying an object that was not
  // initialised is undefined.
  bool attr_ok = false;
  bool actions_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

// ---- ChildInput ----

ChildInput::ChildInput(ChildInput&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
ChildInput& ChildInput::operator=(ChildInput&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
ChildInput::~ChildInput() { close(); }

// Closing the write end is what lets the child read end of file on its standard input.
void ChildInput::close() { close_fd(fd_); }

IoResult<std::size_t> ChildInput::write_some(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return io_error(ErrorKind::BrokenPipe, "child input is closed");
  if (bytes.empty()) return std::size_t{0};
  for (;;) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // A full pipe is no error: 0 tells the caller to use wait_writable and then offer the same
    // bytes again.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return errno_error(errno);
  }
}

// A deadline already past still gets one poll with timeout 0, so true is possible then; false
// means the deadline came with the pipe still full.
IoResult<bool> ChildInput::wait_writable(Deadline deadline) {
  if (fd_ < 0) return io_error(ErrorKind::BrokenPipe, "child input is closed");
  for (;;) {
    pollfd p{fd_, POLLOUT, 0};
    int timeout = poll_timeout(deadline);
    int rc = ::poll(&p, 1, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    // POLLERR/POLLHUP: the reader is gone; the next write says so.
    if (rc > 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// On the non-blocking pipe, write_some takes a piece of up to this size whole or not at all; a
// longer one may be taken in part.
std::size_t atomic_write_max() { return PIPE_BUF; }

// ---- ChildOutput ----

ChildOutput::ChildOutput(ChildOutput&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)), eof_(o.eof_) {}
ChildOutput& ChildOutput::operator=(ChildOutput&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    eof_ = o.eof_;
  }
  return *this;
}
ChildOutput::~ChildOutput() { close_fd(fd_); }

IoResult<std::optional<std::string>> ChildOutput::read_line(std::size_t max_line) {
  char chunk[4096];
  // Past this the line has failed: the buffer never needs to hold more.
  const std::size_t most = max_line > buf_.max_size() - sizeof chunk ? buf_.max_size() : max_line + sizeof chunk;
  auto too_long = [&]() -> IoResult<std::optional<std::string>> {
    // Swapping with an empty string gives the memory back, where clear() would keep the capacity.
    std::string().swap(buf_);
    return io_error(ErrorKind::InvalidData, "child output line too long");
  };
  // Bytes before this index are known to hold no newline, so a long line is not searched again
  // after each read.
  std::size_t scanned = 0;
  for (;;) {
    auto nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      if (nl > max_line) return too_long();
      if (nl > sizeof chunk) {
        // A long line takes the buffer and the rest (less than one read) a
        // new one, so its memory leaves with it instead of staying here.
        std::string line = std::move(buf_);
        buf_.assign(line, nl + 1);
        line.resize(nl);
        return std::optional<std::string>(std::move(line));
      }
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return std::optional<std::string>(std::move(line));
    }
    scanned = buf_.size();
    if (scanned > max_line) return too_long();
    if (eof_ || fd_ < 0) {
      // At the end, bytes without a final newline count as one last line; the call after that
      // finds the buffer empty and returns no line.
      if (buf_.empty()) return std::optional<std::string>();
      std::string line = std::move(buf_);
      buf_.clear();
      return std::optional<std::string>(std::move(line));
    }
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    const std::size_t need = buf_.size() + static_cast<std::size_t>(n);
    if (need > buf_.capacity()) {
      // Doubling, but never past what the limit can use; a string's own
      // growth would double past it.
      std::string grown;
      // With max_line 10000, most is 14096: a capacity of 8192 that must hold 12288 bytes asks for
      // 14096, not 16384. need cannot exceed most, because at most max_line bytes were held before
      // a read of up to 4096.
      grown.reserve(std::min(std::max(need, buf_.capacity() * 2), most));
      grown.append(buf_);
      buf_.swap(grown);
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

// ---- Child ----

Child::Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    discard();
    pid_ = std::exchange(o.pid_, -1);
    status_ = o.status_;
  }
  return *this;
}

Child::~Child() { discard(); }

// A pid stays reserved until it is waited for, so while status_ is empty it still means this
// child. Once status_ is set the number may belong to another process and must not be signalled.
void Child::discard() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    // Reaps the killed child, which would otherwise stay a zombie; this blocks until it has ended.
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

IoResult<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return io_error(ErrorKind::InvalidInput, "no child process");
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>();
    if (r == pid_) {
      // Kept because a child can be reaped once; later calls to try_wait, wait and kill answer
      // from here.
      status_ = detail::decode_wait_status(raw);
      return status_;
    }
    if (errno == EINTR) continue;
    return errno_error(errno);
  }
}

IoStatus Child::kill() {
  if (status_) return {};
  if (pid_ <= 0) return io_error(ErrorKind::InvalidInput, "no child process");
  if (::kill(pid_, SIGKILL) != 0) return errno_error(errno);
  return {};
}

IoResult<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return io_error(ErrorKind::InvalidInput, "no child process");
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) {
      status_ = detail::decode_wait_status(raw);
      return *status_;
    }
    if (r < 0 && errno == EINTR) continue;
    return errno_error(errno);
  }
}

// ---- spawning ----

IoResult<PipedChild> spawn_piped(const std::string& program) {
  PipeEnds in, out;
  if (auto r = make_pipe(in); !r) return std::unexpected(r.error());
  if (auto r = make_pipe(out); !r) return std::unexpected(r.error());

  SpawnSetup s;
  int rc = posix_spawnattr_init(&s.attr);
  // The posix_spawn family returns its error number instead of setting errno, hence rc here and
  // below.
  if (rc != 0) return errno_error(rc);
  s.attr_ok = true;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The broker ignores SIGPIPE; the child must not inherit that.
  rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return errno_error(rc);

  rc = posix_spawn_file_actions_init(&s.actions);
  if (rc != 0) return errno_error(rc);
  s.actions_ok = true;
  // These run in order in the child, so out.write must not be descriptor 0, or the first dup2
  // would overwrite it; make_pipe passes both ends through above_stdio beforehand. The copies lose
  // close-on-exec and so outlive the exec.
  rc = posix_spawn_file_actions_adddup2(&s.actions, in.read, STDIN_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out.write, STDOUT_FILENO);
  if (rc != 0) return errno_error(rc);

  std::string prog = program;
  char* argv[] = {prog.data(), nullptr};
  pid_t pid = -1;
  if (program.find('/') == std::string::npos)
    rc = posix_spawnp(&pid, prog.c_str(), &s.actions, &s.attr, argv, environ);
  else
    rc = posix_spawn(&pid, prog.c_str(), &s.actions, &s.attr, argv, environ);
  if (rc != 0) return errno_error(rc);

  // Owned from here on, so that a failing fcntl below kills and reaps the child on return.
  Child child(pid);
  // If the parent kept these, read_line would see no end of file after the child exits, and writes
  // to a dead child would not fail.
  close_fd(in.read);
  close_fd(out.write);
  int flags = ::fcntl(in.write, F_GETFL);
  // The flag belongs to this end alone; the child's end of the same pipe stays blocking.
  if (flags < 0 || ::fcntl(in.write, F_SETFL, flags | O_NONBLOCK) < 0) return errno_error(errno);
  ChildInput input(std::exchange(in.write, -1));
  ChildOutput output(std::exchange(out.read, -1));
  return PipedChild{std::move(child), std::move(input), std::move(output)};
}

}  // namespace zyl::platform
