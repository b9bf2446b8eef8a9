// Whole JSON documents of the store: lenient loads, and saves that set an unusable document aside.
#include "zyl/store/document.hpp"

#include <chrono>
#include <string>

#include "zyl/platform/files.hpp"

namespace zyl::store::document {
namespace {

std::uint64_t unix_ms_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

IoError naming(const std::string& what, const IoError& e) {
  return IoError(e.kind, what + ": " + e.message);
}

// Moves an existing document that cannot be used out of the way. A missing
// or usable file stays; a folder in its place is left for the rename to
// refuse; a file that could not be read fails the save and stays too.
IoStatus move_aside_if_unusable(const std::filesystem::path& path, UsableCheck usable) {
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return {};
  ReadText read = read_text(path);
  switch (read.state) {
    case DocState::Absent:
      return {};
    case DocState::Unreadable:
      return std::unexpected(std::move(read.error));
    case DocState::Usable:
      if (usable(read.text)) return {};
      break;
    case DocState::Unusable:
      break;
  }
  std::uint64_t ms = unix_ms_now();
  std::filesystem::path aside = aside_path(path, ms);
  for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(aside, ec)); ++n)
    aside = std::filesystem::path(aside_path(path, ms).string() + "-" + std::to_string(n));
  if (auto r = platform::files::rename(path, aside); !r)
    return std::unexpected(naming("moving aside unusable " + path.string(), r.error()));
  return {};
}

}  // namespace

ReadText read_text(const std::filesystem::path& path) {
  auto bytes = platform::files::read_all(path);
  if (bytes) {
    if (!text::is_utf8(*bytes))
      return {DocState::Unusable,
              {},
              IoError(ErrorKind::InvalidData, "stream did not contain valid UTF-8")};
    return {DocState::Usable, std::move(*bytes), {}};
  }
  if (bytes.error().kind == ErrorKind::NotFound) return {};
  // A folder, a FIFO or a file on the way where a folder should be: nothing
  // there can be the document. A regular file (or one that cannot even be
  // looked at) that did not read whole may hold anything.
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (st.type() == std::filesystem::file_type::not_found ||
      (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st)))
    return {DocState::Unusable, {}, std::move(bytes.error())};
  return {DocState::Unreadable, {}, naming("reading " + path.string(), bytes.error())};
}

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
    if (auto r = create_folders(parent); !r)
      return std::unexpected(naming("creating folder " + parent.string(), r.error()));
  if (auto r = move_aside_if_unusable(path, usable); !r) return r;
  return atomic::write_atomic_locked(held, content, options);
}

IoStatus save(const std::filesystem::path& path, std::string_view content,
              const atomic::WriteOptions& options, UsableCheck usable) {
  atomic::PathLock held(path);
  return save_locked(held, content, options, usable);
}

}  // namespace zyl::store::document
