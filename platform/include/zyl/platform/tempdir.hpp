// A fresh private folder that is removed with everything in it when its
// owner lets go of it.
//
// Contract: the folder is new (never one that existed before), mode 0700,
// under the system's temporary folder ($TMPDIR, else /tmp); removal follows
// no links out of the folder and ignores failures.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "zyl/proto/error.hpp"

namespace zyl::platform {

class TempDir {
 public:
  // The folder's name starts with prefix.
  static IoResult<TempDir> create(std::string_view prefix);

  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  void remove() noexcept;
  std::filesystem::path path_;
};

}  // namespace zyl::platform
