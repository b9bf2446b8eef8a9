// Transfer files on Linux: the part file's positional writes and sync, and the read-only source
// file.
#include "zyl/platform/datafile.hpp"

#include "write_fully.hpp"
#include "zyl/proto/asked_job.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zyl::platform {
namespace {

// Writeback is started once this much was written since the last start, so
// that the final fsync finds little left to do.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;
// A device with a write cache flushes it at fsync, at a cost in proportion
// to what was written since its last flush (0.13 s for 256 MiB on a virtual
// disk): past this much, that flush runs beside the writes instead.
constexpr std::uint64_t kBackgroundSyncStep = std::uint64_t{16} << 20;

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

IoResult<std::uint64_t> fd_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_error(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

std::unexpected<IoError> not_regular() { return io_error(ErrorKind::InvalidInput, "not a regular file"); }
std::unexpected<IoError> leaves_folder() { return io_error(ErrorKind::InvalidInput, std::string(kLeavesFolder)); }

// openat2 with every component kept beneath dirfd. EAGAIN is the kernel
// asking for a retry after a rename raced the lookup.
int open_beneath_fd(int dirfd, const char* rel, int flags) {
  struct open_how how {};
  how.flags = static_cast<__u64>(static_cast<unsigned int>(flags));
  how.resolve = static_cast<__u64>(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  long fd;
  int rounds = 0;
  do fd = ::syscall(SYS_openat2, dirfd, rel, &how, sizeof how);
  while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++rounds < 16)));
  return static_cast<int>(fd);
}

bool clear_nonblock(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// The part file `name` relative to dirfd: refused unless it is a regular
// file, locked, and still the file the name leads to once locked (a commit
// may have renamed the file away between the open and the lock).
IoResult<int> open_part(int dirfd, const char* name) {
  for (int round = 0;; ++round) {
    struct stat st {};
    // Nothing but a regular file is ever opened: opening a device can act.
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) return not_regular();
    int fd;
    do fd = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int err = errno;
      if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) return not_regular();
      return errno_error(err);
    }
    auto fail = [&](std::unexpected<IoError> e) {
      ::close(fd);
      return e;
    };
    if (::fstat(fd, &st) != 0) return fail(errno_error(errno));
    if (!S_ISREG(st.st_mode)) return fail(not_regular());
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return fail(io_error(ErrorKind::WouldBlock, "locked"));
      return fail(errno_error(errno));
    }
    struct stat now {};
    if (::fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      if (!clear_nonblock(fd)) return fail(errno_error(errno));
      return fd;
    }
    ::close(fd);
    if (round == 3) return io_error(ErrorKind::Other, "part file keeps being replaced");
  }
}

SourceFile::Stamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

}  // namespace

// fdatasync on the part file each time it is asked, keeping the first
// error: the kernel reports a failed write-back to one sync call only, so
// the error must reach sync() from here.
struct PartFile::Flusher {
  explicit Flusher(int fd) : job([this, fd] { flush(fd); }) {}

  void flush(int fd) {
    int rc;
    do rc = ::fdatasync(fd);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && error == 0) error = errno;
  }

  int error = 0;  // the job's; read once job.settle() returned
  AskedJob job;   // last: its thread may run at once
};

PartFile::PartFile(int fd) : fd_(fd) {}

IoResult<PartFile> PartFile::open(const std::filesystem::path& path) {
  auto fd = open_part(AT_FDCWD, path.c_str());
  if (!fd) return std::unexpected(std::move(fd.error()));
  return PartFile(*fd);
}

IoResult<PartFile> PartFile::open_in(const Folder& folder, std::string_view name) {
  auto fd = open_part(folder.fd_, std::string(name).c_str());
  if (!fd) return std::unexpected(std::move(fd.error()));
  return PartFile(*fd);
}

PartFile::PartFile(PartFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      unflushed_from_(o.unflushed_from_),
      unflushed_to_(o.unflushed_to_),
      unsynced_(o.unsynced_),
      flusher_(std::move(o.flusher_)) {}

PartFile& PartFile::operator=(PartFile&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    unflushed_from_ = o.unflushed_from_;
    unflushed_to_ = o.unflushed_to_;
    unsynced_ = o.unsynced_;
    flusher_ = std::move(o.flusher_);
  }
  return *this;
}

PartFile::~PartFile() { close(); }

// The flusher goes first: it must never sync a number reused by a new file.
void PartFile::close() noexcept {
  flusher_.reset();
  close_fd(fd_);
}

IoStatus PartFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::uint64_t pos = offset;
  auto r = detail::write_fully(bytes.data(), bytes.size(), [&](const char* p, std::size_t n) {
    const ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(pos));
    if (w > 0) pos += static_cast<std::uint64_t>(w);
    return w;
  });
  if (!r) return r;
  if (unflushed_to_ == unflushed_from_) {
    unflushed_from_ = offset;
    unflushed_to_ = pos;
  } else {
    unflushed_from_ = std::min(unflushed_from_, offset);
    unflushed_to_ = std::max(unflushed_to_, pos);
  }
  if (unflushed_to_ - unflushed_from_ >= kWritebackStep) {
    // Only starts the device writes; a failure here shows again at sync().
    (void)::sync_file_range(fd_, static_cast<off_t>(unflushed_from_),
                            static_cast<off_t>(unflushed_to_ - unflushed_from_), SYNC_FILE_RANGE_WRITE);
    unflushed_from_ = unflushed_to_ = 0;
  }
  unsynced_ += bytes.size();
  if (unsynced_ >= kBackgroundSyncStep) {
    unsynced_ = 0;
    if (!flusher_) {
      // Without a thread the final fsync does it all, as for a small file.
      try {
        flusher_ = std::make_unique<Flusher>(fd_);
      } catch (const std::system_error&) {
      }
    }
    if (flusher_) flusher_->job.ask();
  }
  return {};
}

IoResult<std::uint64_t> PartFile::size() const { return fd_size(fd_); }

IoStatus PartFile::truncate(std::uint64_t n) {
  while (::ftruncate(fd_, static_cast<off_t>(n)) != 0) {
    if (errno != EINTR) return errno_error(errno);
  }
  return {};
}

IoStatus PartFile::sync() {
  if (flusher_) {
    flusher_->job.settle();
    if (flusher_->error != 0) return errno_error(flusher_->error);
  }
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return errno_error(errno);
  }
  return {};
}

IoResult<bool> PartFile::is_named(const Folder& folder, std::string_view name) const {
  struct stat mine {}, there {};
  if (::fstat(fd_, &mine) != 0) return errno_error(errno);
  if (::fstatat(folder.fd_, std::string(name).c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return errno_error(errno);
  }
  return mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

IoResult<SourceFile> SourceFile::open_regular(const std::filesystem::path& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_error(errno);
  return checked(fd);
}

IoResult<SourceFile> SourceFile::open_beneath(const Folder& folder, const std::filesystem::path& rel) {
  const int fd = open_beneath_fd(folder.fd_, rel.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EXDEV) return leaves_folder();
    return errno_error(errno);
  }
  return checked(fd);
}

IoResult<SourceFile> SourceFile::checked(int fd) {
  SourceFile f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_error(errno);
  if (S_ISDIR(st.st_mode)) return errno_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return not_regular();
  // Regular files never block; the flag goes so that reads behave plainly.
  if (!clear_nonblock(fd)) return errno_error(errno);
  f.opened_ = stamp_of(st);
  return f;
}

IoResult<bool> SourceFile::unchanged() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return errno_error(errno);
  return stamp_of(st) == opened_;
}

SourceFile::SourceFile(SourceFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), opened_(o.opened_) {}

SourceFile& SourceFile::operator=(SourceFile&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = std::exchange(o.fd_, -1);
    opened_ = o.opened_;
  }
  return *this;
}

SourceFile::~SourceFile() { close_fd(fd_); }

IoResult<std::uint64_t> SourceFile::size() const { return fd_size(fd_); }

IoResult<std::size_t> SourceFile::read(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t r = ::read(fd_, buf.data() + got, buf.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

IoResult<Folder> Folder::open(const std::filesystem::path& path) {
  const char* p = path.empty() ? "." : path.c_str();
  int fd;
  do fd = ::open(p, O_PATH | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_error(errno);
  return Folder(fd);
}

Folder::Folder(Folder&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Folder::~Folder() { close_fd(fd_); }

IoResult<Folder> Folder::open_beneath(const std::filesystem::path& rel, bool create) const {
  // Each prefix is resolved from this folder, not from the last one opened,
  // so that a link which climbs back but stays beneath still works.
  std::filesystem::path prefix;
  std::optional<Folder> cur;
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    prefix /= part;
    int fd = -1;
    for (int round = 0;; ++round) {
      fd = open_beneath_fd(fd_, prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) break;
      if (errno == EXDEV) return leaves_folder();
      if (errno != ENOENT || !create || round == 2) return errno_error(errno);
      const int parent = cur ? cur->fd_ : fd_;
      if (::mkdirat(parent, part.c_str(), 0755) != 0 && errno != EEXIST) return errno_error(errno);
    }
    cur = Folder(fd);
  }
  if (cur) return std::move(*cur);
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno_error(errno);
  return Folder(fd);
}

IoStatus Folder::rename(std::string_view from, std::string_view to) const {
  if (::renameat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str()) != 0) return errno_error(errno);
  return {};
}

IoStatus Folder::sync() const {
  // The held descriptor is O_PATH, which fsync refuses.
  int fd;
  do fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_error(errno);
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return errno_error(err);
  return {};
}

std::optional<std::uint64_t> Folder::length(std::string_view name) const {
  struct stat st {};
  if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> file_length(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace zyl::platform
