// Transfer files on Linux: the part file's positional writes and sync, and the read-only source
// file.
#include "zyl/platform/datafile.hpp"

#include "write_fully.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zyl::platform {
namespace {

// Writeback is started once this much was written since the last start, so
// that the final fsync finds little left to do.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

IoResult<std::uint64_t> fd_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_error(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

IoResult<PartFile> PartFile::open(const std::filesystem::path& path) {
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_error(errno);
  return PartFile(fd);
}

PartFile::PartFile(PartFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), unflushed_from_(o.unflushed_from_), unflushed_to_(o.unflushed_to_) {}

PartFile& PartFile::operator=(PartFile&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = std::exchange(o.fd_, -1);
    unflushed_from_ = o.unflushed_from_;
    unflushed_to_ = o.unflushed_to_;
  }
  return *this;
}

PartFile::~PartFile() { close_fd(fd_); }

void PartFile::close() noexcept { close_fd(fd_); }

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
  return {};
}

IoResult<std::uint64_t> PartFile::size() const { return fd_size(fd_); }

IoStatus PartFile::sync() {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return errno_error(errno);
  }
  return {};
}

IoResult<SourceFile> SourceFile::open_regular(const std::filesystem::path& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_error(errno);
  SourceFile f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_error(errno);
  if (S_ISDIR(st.st_mode)) return errno_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return io_error(ErrorKind::InvalidInput, "not a regular file");
  // Regular files never block; the flag goes so that reads behave plainly.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno_error(errno);
  return f;
}

SourceFile::SourceFile(SourceFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

SourceFile& SourceFile::operator=(SourceFile&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = std::exchange(o.fd_, -1);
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

std::optional<std::uint64_t> file_length(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace zyl::platform
