// Append-only files whose records must survive a crash: each append is one
// write, and sync_data() forces it to stable storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "zyl/proto/error.hpp"

namespace zyl::platform {

class AppendFile {
 public:
  // Opens for appending, creating the file (mode 0600) when missing.
  static IoResult<AppendFile> open(const std::filesystem::path& path);

  AppendFile(AppendFile&& o) noexcept;
  AppendFile& operator=(AppendFile&& o) noexcept;
  ~AppendFile();

  // Appends the bytes with as few writes as the kernel allows (one, for the
  // short records this is used for); EINTR and short writes are retried.
  IoStatus append(std::string_view bytes);
  // fdatasync: the data and the size needed to read it back.
  IoStatus sync_data();
  // Cuts the file to `size` bytes (a record that was only partly written).
  IoStatus truncate(std::uint64_t size);
  IoResult<std::uint64_t> size() const;

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zyl::platform
