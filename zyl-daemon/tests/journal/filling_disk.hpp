// A disk for the journal that fills on demand, so that a chosen write fails
// for real: as root a tmpfs of two pages seen through a descriptor of its
// own, else a limit on file size for the whole process.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "support/sockdir.hpp"
#include "xfer/small_disk.hpp"
#include "zyl/proto/error.hpp"

namespace zyl::testsupport {

// Writes of this process past `bytes` into any file fail with EFBIG while
// this lives (SIGXFSZ ignored meanwhile): a disk that fills at that size.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action_);
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    const struct rlimit low { static_cast<rlim_t>(bytes), old_limit_.rlim_max };
    ::setrlimit(RLIMIT_FSIZE, &low);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit old_limit_ {};
  struct sigaction old_action_ {};
};

// fill() leaves the journal room up to the end of the page it ends in and
// no more; free() gives the room back. A journal padded so that a record
// ends exactly on a page's end takes that record and fails on the next.
class FillingDisk {
 public:
  static constexpr std::uint64_t kPage = 4096;

  FillingDisk() {
    const auto base = temp_dir("zyl-journal-disk");
    // The mount lives on in the descriptor after the thread that made it has
    // gone, and /proc/self/fd/N leads into it from every thread.
    auto [fd, why] = on_small_disk(
        base, 2 * kPage, [&] { return ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (fd && *fd >= 0) {
      root_ = *fd;
      folder_ = "/proc/self/fd/" + std::to_string(root_);
    } else {
      folder_ = base;
    }
  }
  ~FillingDisk() {
    free();
    if (root_ >= 0) ::close(root_);
  }
  FillingDisk(const FillingDisk&) = delete;
  FillingDisk& operator=(const FillingDisk&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  bool is_tmpfs() const { return root_ >= 0; }
  // What a write past the room fails with.
  std::string error_text() const {
    return IoError::from_errno(is_tmpfs() ? ENOSPC : EFBIG).message;
  }

  // `journal` must be the only file on the disk but the pad.
  void fill(const std::filesystem::path& journal) {
    if (!is_tmpfs()) {
      const auto size = std::filesystem::file_size(journal);
      limit_.emplace((size + kPage - 1) / kPage * kPage);
      return;
    }
    pad_ = ::open((folder_ / "pad").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    static const std::string page(kPage, 'p');
    while (::write(pad_, page.data(), page.size()) > 0) {
    }
  }
  void free() {
    limit_.reset();
    if (pad_ >= 0) {
      (void)!::ftruncate(pad_, 0);
      ::close(pad_);
      pad_ = -1;
    }
  }

 private:
  int root_ = -1;
  int pad_ = -1;
  std::filesystem::path folder_;
  std::optional<FileSizeLimit> limit_;
};

// A line the journal ignores, `n` bytes long with its newline (n >= 2).
inline std::string ignored_line(std::size_t n) {
  return "#" + std::string(n - 2, 'x') + "\n";
}

}  // namespace zyl::testsupport
