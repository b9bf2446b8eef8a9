// Fresh private temporary folders (mkdtemp), removed with their content.
#include "zyl/platform/tempdir.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace zyl::platform {

IoResult<TempDir> TempDir::create(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / std::string(prefix)).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    const int err = errno;
    // Say where it was tried and where that came from, so the fix is plain.
    const char* tmpdir = std::getenv("TMPDIR");
    std::string source;
    if (!tmpdir || !*tmpdir)
      source = "TMPDIR is unset";
    else if (ec)
      source = fmt::format("TMPDIR={} is not a folder, so /tmp was used", tmpdir);
    else
      source = fmt::format("from TMPDIR={}", tmpdir);
    return std::unexpected(
        IoError::from_errno(err, fmt::format("create temporary folder in {} ({})",
                                             std::filesystem::path(pattern).parent_path().string(), source)));
  }
  return TempDir(std::filesystem::path(pattern));
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // does not follow links
  path_.clear();
}

}  // namespace zyl::platform
