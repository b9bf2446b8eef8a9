// Whole-file primitives for the local store: reading a file, creating a file
// exclusively with a given mode, renaming over a target, forcing data and
// folder entries to stable storage, and creating folders with a mode.
//
// Contract: every descriptor is opened close-on-exec; errors are the
// operating system's, as IoError::from_errno gives them; EINTR is retried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "zyl/proto/error.hpp"

namespace zyl::platform::files {

// Largest file read_all takes unless told otherwise.
inline constexpr std::size_t kMaxReadBytes = std::size_t{16} << 20;

// The whole content of the regular file at path, as bytes. Anything else at
// the path (a FIFO, a device, a socket) is refused at once with InvalidInput
// "not a regular file", a folder with the system's EISDIR, and a file beyond
// max_bytes with InvalidData "file larger than N bytes".
IoResult<std::string> read_all(const std::filesystem::path& path, std::size_t max_bytes = kMaxReadBytes);

struct CreateOptions {
  // Permission bits of the new file (the process umask still applies).
  std::uint32_t mode = 0644;
  // Force the content to stable storage before closing.
  bool sync = false;
};

// Creates a new file at path and writes all of content to it. Whatever held
// the name before (a stale file, a planted link) is unlinked first and the
// file is then created with O_EXCL|O_NOFOLLOW, so the content never goes
// through a link and the mode is always the one asked for. A failure after
// the creation removes the file again.
IoStatus create_with(const std::filesystem::path& path, std::string_view content,
                     const CreateOptions& options);

// rename(2): replaces an existing target atomically.
IoStatus rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Swaps the two names in one step (renameat2 with RENAME_EXCHANGE); both
// must exist. A file system without the exchange gives its own error
// (EINVAL, ENOSYS).
IoStatus exchange(const std::filesystem::path& a, const std::filesystem::path& b);

// True when path names a regular file itself, not through a link.
bool is_regular_no_follow(const std::filesystem::path& path);

// unlink(2).
IoStatus remove(const std::filesystem::path& path);

// fsync(2) of a folder, so that entries created or renamed in it survive a
// power loss. A file system that cannot sync a folder (EINVAL) or cannot
// have changed (EROFS) is no failure.
IoStatus sync_folder(const std::filesystem::path& folder);

// Creates the folder and every missing ancestor, new ones with mode. An
// existing folder is fine; an existing non-folder is an error.
IoStatus create_folders(const std::filesystem::path& folder, std::uint32_t mode);

}  // namespace zyl::platform::files
