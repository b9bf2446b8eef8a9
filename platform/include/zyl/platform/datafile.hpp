// Files that carry a transfer's bytes: a part file written at positions and
// forced to stable storage before it is committed, a source file that is
// opened for reading only when it is a regular file, and a folder held open
// so that names are looked up beneath it and nowhere else.
//
// Contract: descriptors are close-on-exec; errors are the operating
// system's, as IoError::from_errno gives them; EINTR and short transfers are
// retried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zyl/proto/error.hpp"

namespace zyl::platform {

class Folder;

// The message of the error given when a path would lead out of the folder it
// is resolved beneath (by "..", an absolute link or a link that climbs out).
inline constexpr std::string_view kLeavesFolder = "path leads out of its folder";

class PartFile {
 public:
  // Opens for writing, creating the file (mode 0644) when it is missing and
  // never truncating it. The name itself is never followed as a link (ELOOP's
  // error) and the open never waits (a FIFO planted there is no writer's
  // end); anything but a regular file is refused with InvalidInput "not a
  // regular file". The handle holds an exclusive lock on the file for its
  // life: a file that another handle holds gives WouldBlock "locked".
  static IoResult<PartFile> open(const std::filesystem::path& path);
  // The same for a plain name in folder.
  static IoResult<PartFile> open_in(const Folder& folder, std::string_view name);

  PartFile(PartFile&& o) noexcept;
  PartFile& operator=(PartFile&& o) noexcept;
  ~PartFile();

  // Writes all bytes at offset; a position beyond the end leaves a gap that
  // reads as zeros.
  IoStatus write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  IoResult<std::uint64_t> size() const;
  // Cuts (or extends with zeros) the file to n bytes.
  IoStatus truncate(std::uint64_t n);
  // The data and metadata on stable storage (fsync). Writes are handed to
  // the device as they arrive, and a file that grows large is flushed to
  // stable storage on a thread of its own as it goes, so this mostly waits
  // for what the last few writes left. An error of one of those flushes is
  // this call's error.
  IoStatus sync();
  // True while `name` in folder is this very file (the name is not followed
  // as a link): the lock guards the file, not its name.
  IoResult<bool> is_named(const Folder& folder, std::string_view name) const;
  // Closes now (and so unlocks); the destructor does nothing afterwards.
  void close() noexcept;

 private:
  struct Flusher;

  explicit PartFile(int fd);

  int fd_ = -1;
  std::uint64_t unflushed_from_ = 0;  // start of the range not yet handed to the device
  std::uint64_t unflushed_to_ = 0;
  std::uint64_t unsynced_ = 0;  // bytes written since the last background flush was asked for
  std::unique_ptr<Flusher> flusher_;
};

class SourceFile {
 public:
  // Opens without blocking (a FIFO with no writer would otherwise hang the
  // open) and refuses anything but a regular file: a folder gives EISDIR's
  // error, any other kind InvalidInput "not a regular file".
  static IoResult<SourceFile> open_regular(const std::filesystem::path& path);
  // The same for rel beneath folder: every link on the way must stay beneath
  // it, else InvalidInput kLeavesFolder.
  static IoResult<SourceFile> open_beneath(const Folder& folder, const std::filesystem::path& rel);

  SourceFile(SourceFile&& o) noexcept;
  SourceFile& operator=(SourceFile&& o) noexcept;
  ~SourceFile();

  // Length from the file's metadata now.
  IoResult<std::uint64_t> size() const;
  // Reads until buf is full or the file ends; 0 only at the end.
  IoResult<std::size_t> read(std::span<std::uint8_t> buf);
  // True while the file's size, modification time and change time are the
  // ones it had when it was opened: a rewrite in place at the same size
  // changes the times.
  IoResult<bool> unchanged() const;

  // Size and times as the metadata gives them.
  struct Stamp {
    std::uint64_t size = 0;
    std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };

 private:
  static IoResult<SourceFile> checked(int fd);
  explicit SourceFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  Stamp opened_;
};

// A folder held open.
class Folder {
 public:
  // The folder at path; links on the way are followed (the caller named it).
  static IoResult<Folder> open(const std::filesystem::path& path);

  Folder(Folder&& o) noexcept;
  Folder& operator=(Folder&& o) noexcept;
  ~Folder();

  // The folder rel beneath this one, each missing folder on the way created
  // (mode 0755) when create is set. Every component is resolved from this
  // folder and must stay beneath it: ".." or a link that leads out gives
  // InvalidInput kLeavesFolder; links that stay beneath are followed.
  IoResult<Folder> open_beneath(const std::filesystem::path& rel, bool create) const;
  // rename(2) of two plain names in this folder; the target is replaced.
  IoStatus rename(std::string_view from, std::string_view to) const;
  // The folder's entries on stable storage (fsync of the folder): until
  // then a rename in it may not survive a power cut.
  IoStatus sync() const;
  // The length of the entry itself (a link is not followed), or none when it
  // does not exist or its metadata cannot be read.
  std::optional<std::uint64_t> length(std::string_view name) const;

 private:
  friend class PartFile;
  friend class SourceFile;
  explicit Folder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The length of the file at path, or none when it does not exist or its
// metadata cannot be read (a link is followed).
std::optional<std::uint64_t> file_length(const std::filesystem::path& path);

}  // namespace zyl::platform
