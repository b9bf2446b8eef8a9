// Files that carry a transfer's bytes: a part file written at positions and
// forced to stable storage before it is committed, and a source file that is
// opened for reading only when it is a regular file.
//
// Contract: descriptors are close-on-exec; errors are the operating
// system's, as IoError::from_errno gives them; EINTR and short transfers are
// retried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "zyl/proto/error.hpp"

namespace zyl::platform {

class PartFile {
 public:
  // Opens for writing, creating the file (mode 0644) when it is missing and
  // never truncating it.
  static IoResult<PartFile> open(const std::filesystem::path& path);

  PartFile(PartFile&& o) noexcept;
  PartFile& operator=(PartFile&& o) noexcept;
  ~PartFile();

  // Writes all bytes at offset; a position beyond the end leaves a gap that
  // reads as zeros.
  IoStatus write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  IoResult<std::uint64_t> size() const;
  // The data and metadata on stable storage (fsync). Writes are handed to
  // the device in the background as they arrive, so this mostly waits for
  // what the last few writes left.
  IoStatus sync();
  // Closes now; the destructor does nothing afterwards.
  void close() noexcept;

 private:
  explicit PartFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t unflushed_from_ = 0;  // start of the range not yet handed to the device
  std::uint64_t unflushed_to_ = 0;
};

class SourceFile {
 public:
  // Opens without blocking (a FIFO with no writer would otherwise hang the
  // open) and refuses anything but a regular file: a folder gives EISDIR's
  // error, any other kind InvalidInput "not a regular file".
  static IoResult<SourceFile> open_regular(const std::filesystem::path& path);

  SourceFile(SourceFile&& o) noexcept;
  SourceFile& operator=(SourceFile&& o) noexcept;
  ~SourceFile();

  // Length from the file's metadata now.
  IoResult<std::uint64_t> size() const;
  // Reads until buf is full or the file ends; 0 only at the end.
  IoResult<std::size_t> read(std::span<std::uint8_t> buf);

 private:
  explicit SourceFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The length of the file at path, or none when it does not exist or its
// metadata cannot be read (a link is followed).
std::optional<std::uint64_t> file_length(const std::filesystem::path& path);

}  // namespace zyl::platform
