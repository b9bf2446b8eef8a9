// Whole-file primitives of the local store on Linux: read, create exclusively, rename, sync,
// folders.
#include "zyl/platform/files.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "write_fully.hpp"

namespace zyl::platform::files {
namespace {

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

IoResult<std::string> read_all(const std::filesystem::path& path, std::size_t max_bytes) {
  // Non-blocking, so that a FIFO or a device planted at the path is refused
  // below instead of holding the reader (and whatever lock it holds).
  int fd = open_retry(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_error(errno);
  if (S_ISDIR(st.st_mode)) return errno_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return io_error(ErrorKind::InvalidInput, "not a regular file");
  auto too_large = [&] { return io_error(ErrorKind::InvalidData, fmt::format("file larger than {} bytes", max_bytes)); };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    // One byte past the cap tells a file that grew beyond it.
    const std::size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return too_large();
  }
  return out;
}

IoStatus create_with(const std::filesystem::path& path, std::string_view content,
                     const CreateOptions& options) {
  // Usually the name is free. When something holds it, unlink that (unlink
  // never follows a link) and try again; another process may recreate the
  // name in between, so a few rounds settle it, after which EEXIST is returned.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open_retry(path.c_str(), flags, static_cast<mode_t>(options.mode));
  for (int round = 0; fd < 0 && errno == EEXIST && round < 3; ++round) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_error(errno);
    fd = open_retry(path.c_str(), flags, static_cast<mode_t>(options.mode));
  }
  if (fd < 0) return errno_error(errno);
  // The file is ours alone: a failure takes it away again.
  auto failed = [&](IoError e) {
    ::unlink(path.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = detail::write_fully(content.data(), content.size(),
                                   [fd](const char* p, std::size_t n) { return ::write(fd, p, n); });
      !w) {
    ::close(fd);
    return failed(std::move(w.error()));
  }
  if (options.sync && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return failed(IoError::from_errno(err));
  }
  if (::close(fd) != 0 && errno != EINTR) return failed(IoError::from_errno(errno));
  return {};
}

IoStatus rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_error(errno);
  return {};
}

IoStatus exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return errno_error(errno);
  return {};
}

bool is_regular_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

IoStatus remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return errno_error(errno);
  return {};
}

IoStatus sync_folder(const std::filesystem::path& folder) {
  const std::filesystem::path& p = folder.empty() ? std::filesystem::path(".") : folder;
  int fd = open_retry(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; that is no failure of ours.
  if (rc != 0 && err != EINVAL && err != EROFS) return errno_error(err);
  return {};
}

IoStatus create_folders(const std::filesystem::path& folder, std::uint32_t mode) {
  if (folder.empty()) return {};
  if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) == 0) return {};
  int err = errno;
  struct stat st {};
  if (err == EEXIST) {
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errno_error(err);
  }
  if (err != ENOENT) return errno_error(err);
  std::filesystem::path parent = folder.parent_path();
  if (parent.empty() || parent == folder) return errno_error(err);
  if (auto r = create_folders(parent, mode); !r) return r;
  if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) == 0) return {};
  err = errno;
  if (err == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return errno_error(err);
}

}  // namespace zyl::platform::files
