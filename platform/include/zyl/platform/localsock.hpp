// Local sockets: the stand-in for named pipes. A name denotes a Unix-domain
// stream socket file in a per-user folder of mode 0700; the socket file is
// 0600, and a listener accepts only peers running as the same user.
//
// Folder: the one set with set_runtime_dir(), else $ZYL_LOCALSOCK_DIR, else
// "$XDG_RUNTIME_DIR/zyl-core", else "/tmp/zyl-core-<uid>". It is created 0700
// when missing, and refused when it is a symbolic link or belongs to another
// user (unless shared, below). A folder named by us is narrowed to 0700. A set
// or $ZYL_LOCALSOCK_DIR folder keeps its mode whatever it is: unless it is
// ours and closed to others already (as one we made is), the sockets go into
// "zyl-core-<uid>" inside it, held to the rules of a folder named by us. Such
// a folder that is shared (sticky, or writable by group or others, as /tmp)
// may be another user's.
//
// Every descriptor is close-on-exec, sends never raise SIGPIPE, EINTR is
// retried, and a connection reset while reading reads as UnexpectedEof.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zyl/proto/error.hpp"

namespace zyl::platform::localsock {

// Overrides the folder for this process (tests); none restores the default.
void set_runtime_dir(std::optional<std::filesystem::path> dir);
// The folder the sockets are in, created and checked.
IoResult<std::filesystem::path> runtime_dir();
// The socket file a name denotes. A name that is empty, holds '/' or NUL, or
// is too long for a socket address fails with InvalidInput.
IoResult<std::filesystem::path> socket_path(std::string_view name);

namespace detail {
// Owns one descriptor shared by the two halves of a split stream.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // How long one write may go without progress; none waits for ever.
  void set_send_bound(std::optional<std::chrono::milliseconds> bound) {
    send_bound_ms_.store(bound ? std::max<std::int64_t>(bound->count(), 1) : -1, std::memory_order_relaxed);
  }
  std::optional<std::chrono::milliseconds> send_bound() const {
    const auto ms = send_bound_ms_.load(std::memory_order_relaxed);
    if (ms < 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
  }

 private:
  int fd_;
  std::atomic<std::int64_t> send_bound_ms_{-1};
};
using SharedFd = std::shared_ptr<Fd>;

IoStatus read_exact(int fd, void* buf, std::size_t n);
IoResult<std::size_t> read_some(int fd, void* buf, std::size_t n);
// With a bound, the write fails (WouldBlock) once that long has passed
// without the socket taking a byte of it, however much went before; the
// bytes sent stay sent.
IoStatus write_all(int fd, const void* buf, std::size_t n, std::optional<std::chrono::milliseconds> bound = {});
IoStatus write_all_pieces(int fd, std::span<const std::string_view> pieces,
                          std::optional<std::chrono::milliseconds> bound = {});
IoResult<std::size_t> write_now(int fd, const void* buf, std::size_t n);
bool readable_within(int fd, std::chrono::milliseconds wait);
void shutdown(int fd, bool read, bool write);
// SO_RCVTIMEO; none waits forever.
IoStatus set_read_timeout(int fd, std::optional<std::chrono::milliseconds> timeout);
}  // namespace detail

// The receiving half of a connection. One thread reads it at a time.
class RecvHalf {
 public:
  RecvHalf(RecvHalf&&) noexcept = default;
  RecvHalf& operator=(RecvHalf&&) noexcept = default;
  RecvHalf(const RecvHalf&) = delete;
  RecvHalf& operator=(const RecvHalf&) = delete;

  // Fills buf completely; end of stream (also a reset) is UnexpectedEof.
  IoStatus read_exact(void* buf, std::size_t n) { return detail::read_exact(fd_->get(), buf, n); }
  // Reads at least one byte; 0 at end of stream.
  IoResult<std::size_t> read_some(void* buf, std::size_t n) {
    return detail::read_some(fd_->get(), buf, n);
  }
  // True when a read would not wait (bytes, the end of the stream or an
  // error are there) now or within `wait`.
  bool readable_within(std::chrono::milliseconds wait) const { return detail::readable_within(fd_->get(), wait); }
  // Ends the connection in both directions for every holder of either half:
  // the peer reads end of stream, later writes fail.
  void shutdown() { detail::shutdown(fd_->get(), true, true); }

 private:
  friend class Stream;
  explicit RecvHalf(detail::SharedFd fd) : fd_(std::move(fd)) {}
  detail::SharedFd fd_;
};

// The sending half of a connection. One thread writes it at a time.
class SendHalf {
 public:
  SendHalf(SendHalf&&) noexcept = default;
  SendHalf& operator=(SendHalf&&) noexcept = default;
  SendHalf(const SendHalf&) = delete;
  SendHalf& operator=(const SendHalf&) = delete;

  IoStatus write_all(const void* buf, std::size_t n) {
    return detail::write_all(fd_->get(), buf, n, fd_->send_bound());
  }
  // The pieces back to back, gathered into as few sends as the socket takes.
  IoStatus write_all_pieces(std::span<const std::string_view> pieces) {
    return detail::write_all_pieces(fd_->get(), pieces, fd_->send_bound());
  }
  // Sends what the socket takes at once, without waiting: possibly nothing
  // (0), or only the start of the buffer.
  IoResult<std::size_t> write_now(const void* buf, std::size_t n) { return detail::write_now(fd_->get(), buf, n); }
  IoStatus flush() { return {}; }
  // The peer reads end of stream after what was written.
  void shutdown_write() { detail::shutdown(fd_->get(), false, true); }
  // Ends the connection in both directions for every holder of either half,
  // as RecvHalf::shutdown does: a read waiting on it ends.
  void shutdown() { detail::shutdown(fd_->get(), true, true); }
  // A write (write_all, write_all_pieces) that makes no progress for this
  // long fails (kind WouldBlock): the whole write, not one send of it, so a
  // write that sent part of its bytes and then waited out the bound does
  // not start waiting again. The bytes sent before stay sent. None waits
  // forever.
  IoStatus set_write_timeout(std::optional<std::chrono::milliseconds> timeout) {
    fd_->set_send_bound(timeout);
    return {};
  }

 private:
  friend class Stream;
  explicit SendHalf(detail::SharedFd fd) : fd_(std::move(fd)) {}
  detail::SharedFd fd_;
};

// A connected stream. The descriptor closes when the stream, or both of its
// halves, are gone.
class Stream {
 public:
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  IoStatus read_exact(void* buf, std::size_t n) { return detail::read_exact(fd_->get(), buf, n); }
  IoResult<std::size_t> read_some(void* buf, std::size_t n) {
    return detail::read_some(fd_->get(), buf, n);
  }
  IoStatus write_all(const void* buf, std::size_t n) {
    return detail::write_all(fd_->get(), buf, n, fd_->send_bound());
  }
  IoStatus flush() { return {}; }
  void shutdown() { detail::shutdown(fd_->get(), true, true); }
  void shutdown_write() { detail::shutdown(fd_->get(), false, true); }

  // Reads that wait longer than this fail with TimedOut; none waits forever.
  IoStatus set_read_timeout(std::optional<std::chrono::milliseconds> timeout);

  std::pair<RecvHalf, SendHalf> split() && {
    auto fd = std::move(fd_);
    return {RecvHalf(fd), SendHalf(fd)};
  }

  // Both ends of a connected pair (tests, in-process channels).
  static IoResult<std::pair<Stream, Stream>> pair();

 private:
  friend class Listener;
  friend IoResult<Stream> connect(std::string_view name);
  explicit Stream(int fd) : fd_(std::make_shared<detail::Fd>(fd)) {}
  detail::SharedFd fd_;
};

struct AcceptError {
  IoError error;
  // Running out of descriptors or memory, or an aborted connection: the
  // listener itself is fine and accepting again later can succeed.
  bool transient = false;
};

class Listener {
 public:
  // Binds and listens. A socket file left behind by a listener that is gone
  // is replaced; one that still answers fails with AlreadyExists.
  static IoResult<Listener> bind(std::string_view name);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // Waits for the next peer of this user; peers of other users are closed
  // at once and waiting goes on.
  std::expected<Stream, AcceptError> accept() const;

  const std::filesystem::path& path() const { return path_; }

  // Removes the socket file while it is still ours and goes on listening:
  // connections made already are served, new ones by name find nothing.
  // For a listener that lives until the process ends without closing.
  void remove_file() const noexcept;

 private:
  Listener(int fd, std::filesystem::path path, unsigned long long ino)
      : fd_(fd), path_(std::move(path)), ino_(ino) {}
  // Stops listening and removes the socket file; the destructor and move
  // assignment share it.
  void close() noexcept;
  int fd_ = -1;
  std::filesystem::path path_;
  unsigned long long ino_ = 0;  // the socket file we made; unlinked only while still ours
};

IoResult<Stream> connect(std::string_view name);

}  // namespace zyl::platform::localsock
