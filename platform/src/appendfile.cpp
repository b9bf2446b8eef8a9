// Append-only files on Linux: one write per append, fdatasync for sync_data().
#include "zyl/platform/appendfile.hpp"

#include "write_fully.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zyl::platform {

IoResult<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  int fd;
  // An existing file keeps its contents and its mode; 0600 applies only when this call creates it.
  // A signal that interrupts the open leads to another try.
  do fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_error(errno);
  return AppendFile(fd);
}

// The source is left with -1, which the destructor skips, so one descriptor is never closed twice.
AppendFile::AppendFile(AppendFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  // Without this check, self-assignment would close the very descriptor it goes on to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

IoStatus AppendFile::append(std::string_view bytes) {
  return detail::write_fully(bytes.data(), bytes.size(),
                             [fd = fd_](const char* p, std::size_t n) { return ::write(fd, p, n); });
}

IoStatus AppendFile::sync_data() {
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return errno_error(errno);
  }
  return {};
}

IoStatus AppendFile::truncate(std::uint64_t size) {
  // Because of O_APPEND the next append lands at the new end; a size beyond the current end fills
  // the gap with zeros.
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return errno_error(errno);
  }
  return {};
}

IoResult<std::uint64_t> AppendFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return errno_error(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace zyl::platform
