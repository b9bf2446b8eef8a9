// Local sockets on Linux: Unix-domain stream sockets in a private per-user folder, same-user peers
// only.
#include "zyl/platform/localsock.hpp"

#include "write_fully.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zyl::platform::localsock {
namespace {

namespace fs = std::filesystem;

struct DirOverride {
  std::mutex mu;
  std::optional<fs::path> dir;  // guarded by mu
};
// Never destroyed: nodes outlive main and bind sockets on their own threads.
DirOverride& dir_override() {
  static auto* d = new DirOverride;
  return *d;
}

std::string own_folder_name() { return fmt::format("zyl-core-{}", ::geteuid()); }

// The folder and whether it was chosen from outside (set or from the
// environment) rather than named by us.
std::pair<fs::path, bool> default_dir() {
  if (const char* d = std::getenv("ZYL_LOCALSOCK_DIR"); d && *d) return {fs::path(d), true};
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/')
    return {fs::path(x) / "zyl-core", false};
  return {fs::path("/tmp") / own_folder_name(), false};
}

// Others may put files in it: it is not ours to narrow.
bool is_shared(const struct stat& st) { return (st.st_mode & (S_ISVTX | S_IWGRP | S_IWOTH)) != 0; }

// Creates the folder when missing and refuses a link or another user's
// folder; gives the folder the sockets go in. A folder chosen from outside
// keeps its mode unless it is ours and private already (as when we made it):
// when shared (such as /tmp), or ours but readable or enterable by others
// (such as /run for a root service, or a home folder), the sockets go into a
// folder of our own inside it, made and checked as the default one is. A
// folder named by us is narrowed to 0700.
IoResult<fs::path> ensure_private_dir(const fs::path& dir, bool chosen) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(
        IoError::from_errno(errno, fmt::format("local socket folder {}", dir.string())));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR)
      return io_error(ErrorKind::PermissionDenied,
                      fmt::format("local socket folder {} is not a plain folder", dir.string()));
    return std::unexpected(
        IoError::from_errno(err, fmt::format("local socket folder {}", dir.string())));
  }
  struct stat st {};
  IoStatus out;
  bool descend = false;
  if (::fstat(fd, &st) != 0) {
    out = std::unexpected(
        IoError::from_errno(errno, fmt::format("local socket folder {}", dir.string())));
  } else if (chosen && is_shared(st)) {
    descend = true;
  } else if (st.st_uid != ::geteuid()) {
    out = io_error(ErrorKind::PermissionDenied,
                   fmt::format("local socket folder {} belongs to another user", dir.string()));
  } else if ((st.st_mode & 0077) != 0) {
    // Open to others: a chosen folder keeps its mode, one named by us does not.
    if (chosen) {
      descend = true;
    } else if (::fchmod(fd, 0700) != 0) {
      out = std::unexpected(
          IoError::from_errno(errno, fmt::format("local socket folder {}", dir.string())));
    }
  }
  ::close(fd);
  if (!out) return std::unexpected(out.error());
  if (descend) return ensure_private_dir(dir / own_folder_name(), false);
  return dir;
}

IoResult<sockaddr_un> make_addr(std::string_view name, fs::path* path_out) {
  if (name.empty()) return io_error(ErrorKind::InvalidInput, "local socket name is empty");
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return io_error(ErrorKind::InvalidInput, "local socket name holds '/' or NUL");
  if (name == "." || name == "..")
    return io_error(ErrorKind::InvalidInput, "local socket name is not a file name");
  auto dir = runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  fs::path p = *dir / fs::path(std::string(name));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = p.native();
  if (s.size() >= sizeof addr.sun_path)
    return io_error(ErrorKind::InvalidInput, fmt::format("local socket name too long: {}", s));
  std::memcpy(addr.sun_path, s.data(), s.size());
  if (path_out) *path_out = std::move(p);
  return addr;
}

int new_socket() {
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// A socket file answers when something listens on it: a connection succeeds
// or finds the listener's backlog full. Non-blocking, so a busy listener
// cannot hold up the probe.
bool answers(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int r;
  do r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (r != 0 && errno == EINTR);
  bool yes = r == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return yes;
}

int wait_connected(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return -1;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  errno = err;
  return err == 0 ? 0 : -1;
}

bool transient_accept_errno(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNABORTED ||
         err == EINTR;
}

}  // namespace

void set_runtime_dir(std::optional<std::filesystem::path> dir) {
  auto& o = dir_override();
  std::lock_guard lk(o.mu);
  o.dir = std::move(dir);
}

IoResult<std::filesystem::path> runtime_dir() {
  std::pair<fs::path, bool> dir;
  {
    auto& o = dir_override();
    std::lock_guard lk(o.mu);
    dir = o.dir ? std::pair{*o.dir, true} : default_dir();
  }
  return ensure_private_dir(dir.first, dir.second);
}

IoResult<std::filesystem::path> socket_path(std::string_view name) {
  fs::path p;
  auto a = make_addr(name, &p);
  if (!a) return std::unexpected(a.error());
  return p;
}

namespace detail {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<std::size_t> read_some(int fd, void* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    int err = errno;
    if (err == EINTR) continue;
    if (err == ECONNRESET) return 0;  // a reset reads as the end of the stream
    if (err == EAGAIN) return io_error(ErrorKind::TimedOut, "local socket read timed out");
    return errno_error(err);
  }
}

IoStatus read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    auto r = read_some(fd, p, n);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return io_error(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    p += *r;
    n -= *r;
  }
  return {};
}

namespace {

// The wait of a bounded write. Its sends never wait in the kernel: the wait
// for room is this one, which counts from the write's last progress, so
// once the bound has passed the write fails, whatever part of it went out
// and however many sends it took.
class SendBound {
 public:
  explicit SendBound(std::optional<std::chrono::milliseconds> bound) : bound_(bound) { progressed(); }
  int flags() const { return bound_ ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_NOSIGNAL; }
  void progressed() {
    if (bound_) deadline_ = std::chrono::steady_clock::now() + *bound_;
  }
  // After a send the socket refused for want of room: waits for room.
  // False, with errno set, once the bound has passed (EAGAIN) or the wait
  // failed.
  bool wait_for_room(int fd) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        errno = EAGAIN;
        return false;
      }
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
      if (r < 0 && errno != EINTR) return false;
      // Room, or an error for the next send to report; either way only
      // before the bound has passed.
      if (r > 0 && std::chrono::steady_clock::now() < deadline_) return true;
    }
  }

 private:
  std::optional<std::chrono::milliseconds> bound_;
  std::chrono::steady_clock::time_point deadline_{};
};

// `send(flags)` behaves like send(2) on the rest of the write.
template <class Send>
ssize_t send_within(int fd, SendBound& bound, Send&& send) {
  for (;;) {
    const ssize_t r = send(bound.flags());
    if (r > 0) bound.progressed();
    if (r >= 0 || errno != EAGAIN || !(bound.flags() & MSG_DONTWAIT)) return r;
    if (!bound.wait_for_room(fd)) return -1;
  }
}

}  // namespace

IoStatus write_all(int fd, const void* buf, std::size_t n, std::optional<std::chrono::milliseconds> bound) {
  SendBound b(bound);
  return platform::detail::write_fully(buf, n, [fd, &b](const char* p, std::size_t k) {
    return send_within(fd, b, [&](int flags) { return ::send(fd, p, k, flags); });
  });
}

IoStatus write_all_pieces(int fd, std::span<const std::string_view> pieces,
                          std::optional<std::chrono::milliseconds> bound) {
  constexpr std::size_t kMaxIov = 64;
  SendBound b(bound);
  std::size_t first = 0, skip = 0;  // next piece, and bytes of it already sent
  while (first < pieces.size()) {
    iovec iov[kMaxIov];
    std::size_t n = 0;
    for (std::size_t i = first; i < pieces.size() && n < kMaxIov; ++i) {
      const std::size_t off = i == first ? skip : 0;
      if (pieces[i].size() == off) continue;
      iov[n].iov_base = const_cast<char*>(pieces[i].data() + off);
      iov[n].iov_len = pieces[i].size() - off;
      ++n;
    }
    if (n == 0) return {};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t r = send_within(fd, b, [&](int flags) { return ::sendmsg(fd, &msg, flags); });
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (r == 0) return io_error(ErrorKind::WriteZero, "failed to write whole buffer");
    auto left = static_cast<std::size_t>(r);
    while (first < pieces.size() && left >= pieces[first].size() - skip) {
      left -= pieces[first].size() - skip;
      skip = 0;
      ++first;
    }
    skip += left;
  }
  return {};
}

IoResult<std::size_t> write_now(int fd, const void* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::size_t{0};
    return errno_error(errno);
  }
}

bool readable_within(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, static_cast<int>(wait.count()));
  while (r < 0 && errno == EINTR);
  // An error is for the read to report.
  return r != 0;
}

void shutdown(int fd, bool read, bool write) {
  int how = read && write ? SHUT_RDWR : read ? SHUT_RD : SHUT_WR;
  ::shutdown(fd, how);
}

IoStatus set_read_timeout(int fd, std::optional<std::chrono::milliseconds> timeout) {
  timeval tv{};
  if (timeout) {
    auto ms = timeout->count() <= 0 ? 1 : timeout->count();
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return errno_error(errno);
  return {};
}

}  // namespace detail

IoStatus Stream::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return detail::set_read_timeout(fd_->get(), timeout);
}

IoResult<std::pair<Stream, Stream>> Stream::pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errno_error(errno);
  return std::pair<Stream, Stream>{Stream(fds[0]), Stream(fds[1])};
}

IoResult<Listener> Listener::bind(std::string_view name) {
  fs::path path;
  auto addr = make_addr(name, &path);
  if (!addr) return std::unexpected(addr.error());

  // Two binders of one name must not both decide the old file is stale and
  // remove each other's fresh socket: the check-and-replace runs under a
  // lock on the folder.
  int lock_fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock_fd < 0)
    return std::unexpected(IoError::from_errno(
        errno, fmt::format("local socket folder {}", path.parent_path().string())));
  while (::flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock_fd};

  int fd = new_socket();
  if (fd < 0) return errno_error(errno);
  auto fail = [&](IoError e) -> IoResult<Listener> {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  auto os_error = [&](int err) {
    return IoError::from_errno(err, fmt::format("local socket {}", path.string()));
  };
  const auto* sa = reinterpret_cast<const sockaddr*>(&*addr);
  if (::bind(fd, sa, sizeof *addr) != 0) {
    int err = errno;
    if (err != EADDRINUSE) return fail(os_error(err));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(os_error(errno));
    if (!S_ISSOCK(st.st_mode))
      return fail(IoError(ErrorKind::AlreadyExists,
                          fmt::format("{} exists and is not a socket", path.string())));
    if (answers(*addr))
      return fail(IoError(
          ErrorKind::AlreadyExists,
          fmt::format("local socket name {} is served by another listener", std::string(name))));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
    if (::bind(fd, sa, sizeof *addr) != 0) return fail(os_error(errno));
  }
  // The folder is 0700 already; this narrows the file for a folder that
  // someone widened later.
  ::chmod(path.c_str(), 0600);
  struct stat st {};
  unsigned long long ino =
      ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
  if (::listen(fd, SOMAXCONN) != 0) {
    IoError e = os_error(errno);
    ::unlink(path.c_str());
    return fail(std::move(e));
  }
  return Listener(fd, std::move(path), ino);
}

Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), ino_(std::exchange(o.ino_, 0)) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    ino_ = std::exchange(o.ino_, 0);
  }
  return *this;
}

Listener::~Listener() { close(); }

void Listener::remove_file() const noexcept {
  if (fd_ < 0) return;
  // Unless another listener has replaced it since.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && static_cast<unsigned long long>(st.st_ino) == ino_)
    ::unlink(path_.c_str());
}

void Listener::close() noexcept {
  if (fd_ < 0) return;
  remove_file();
  ::close(fd_);
  fd_ = -1;
}

std::expected<Stream, AcceptError> Listener::accept() const {
  const uid_t me = ::geteuid();
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR) continue;
      return std::unexpected(AcceptError{IoError::from_errno(err), transient_accept_errno(err)});
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != me) {
      ::close(fd);
      continue;
    }
    return Stream(fd);
  }
}

IoResult<Stream> connect(std::string_view name) {
  auto addr = make_addr(name, nullptr);
  if (!addr) return std::unexpected(addr.error());
  int fd = new_socket();
  if (fd < 0) return errno_error(errno);
  int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  // An interrupted connect goes on in the background; wait for its end.
  if (r != 0 && errno == EINTR) r = wait_connected(fd);
  if (r != 0) {
    IoError e = IoError::from_errno(errno);
    ::close(fd);
    return std::unexpected(std::move(e));
  }
  return Stream(fd);
}

}  // namespace zyl::platform::localsock
