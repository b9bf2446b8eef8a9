// Whole JSON documents of the store: lenient loads, and saves that set an unusable document aside.
#include "zyl/store/document.hpp"

#include <chrono>

#include "zyl/platform/files.hpp"

namespace zyl::store::document {
namespace {

std::uint64_t unix_ms_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Moves an existing document that cannot be used out of the way. A missing
// or usable file stays; a folder in its place is left for the rename to refuse.
IoStatus move_aside_if_unusable(const std::filesystem::path& path, UsableCheck usable) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) return {};
  auto bytes = text::read_utf8(path);
  if (bytes && usable(*bytes)) return {};
  if (!bytes && bytes.error().kind == ErrorKind::NotFound) return {};
  std::uint64_t ms = unix_ms_now();
  std::filesystem::path aside = aside_path(path, ms);
  for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(aside, ec)); ++n)
    aside = std::filesystem::path(aside_path(path, ms).string() + "-" + std::to_string(n));
  if (auto r = platform::files::rename(path, aside); !r)
    return std::unexpected(
        IoError(r.error().kind,
                "moving aside unusable " + path.filename().string() + ": " + r.error().message));
  return {};
}

}  // namespace

IoStatus create_folders(const std::filesystem::path& folder) {
  return platform::files::create_folders(folder, kFolderMode);
}

std::filesystem::path aside_path(const std::filesystem::path& path, std::uint64_t unix_ms) {
  return std::filesystem::path(path.string() + ".unusable-" + std::to_string(unix_ms));
}

IoStatus save_locked(const atomic::PathLock& held, std::string_view content,
                     const atomic::WriteOptions& options, UsableCheck usable) {
  const auto& path = held.target();
  if (auto parent = path.parent_path(); !parent.empty())
    if (auto r = create_folders(parent); !r) return r;
  if (auto r = move_aside_if_unusable(path, usable); !r) return r;
  return atomic::write_atomic_locked(held, content, options);
}

IoStatus save(const std::filesystem::path& path, std::string_view content,
              const atomic::WriteOptions& options, UsableCheck usable) {
  atomic::PathLock held(path);
  return save_locked(held, content, options, usable);
}

}  // namespace zyl::store::document
