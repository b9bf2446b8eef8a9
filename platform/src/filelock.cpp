// Exclusive advisory file locks on Linux, one flock(2) per fresh open of the lock file.
#include "zyl/platform/filelock.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zyl::platform {
namespace {

IoResult<int> open_and_lock(const char* path, int flags, mode_t mode) {
  // Non-blocking, so that a FIFO planted at the path fails the open instead
  // of waiting for a reader; flock's own wait is unaffected.
  int fd;
  do fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_error(errno);
  int rc;
  do rc = ::flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return errno_error(err);
  }
  return fd;
}

}  // namespace

IoResult<FileLock> FileLock::exclusive(const std::filesystem::path& lock_file) {
  auto fd = open_and_lock(lock_file.c_str(), O_WRONLY | O_CREAT, 0644);
  if (!fd) return std::unexpected(fd.error());
  return FileLock(*fd);
}

IoResult<FileLock> FileLock::exclusive_folder(const std::filesystem::path& folder) {
  const std::filesystem::path& p = folder.empty() ? std::filesystem::path(".") : folder;
  auto fd = open_and_lock(p.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return std::unexpected(fd.error());
  return FileLock(*fd);
}

FileLock::FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() {
  // Closing the only descriptor of the open file description drops the lock.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace zyl::platform
