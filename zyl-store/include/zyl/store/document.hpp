// Whole JSON documents of the store. Readers are lenient (an unusable
// document loads as its empty default) but say what they found, and writers
// never silently replace a document that exists and cannot be used: it is
// moved aside to "<name>.unusable-<unix ms>" first, so one bad byte cannot
// cost the subnet seeds or the roster. A document that could not be read at
// all (no descriptor left, no permission, an I/O error) says nothing of its
// content: a writer then fails and leaves it where it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "zyl/proto/error.hpp"
#include "zyl/proto/json.hpp"
#include "zyl/store/atomic.hpp"
#include "zyl/store/text.hpp"

namespace zyl::store {

enum class DocState {
  Absent,      // no file
  Usable,      // read and parsed
  Unusable,    // read whole but not UTF-8 or does not parse, or no regular file at the name
  Unreadable,  // a file that could not be read (error says why): its content is unknown
};

template <class T>
struct Loaded {
  T doc;
  DocState state = DocState::Absent;
  IoError error;  // when Unreadable: the read's error, naming the file
};

namespace document {

// Folders the store creates are private to the user.
inline constexpr std::uint32_t kFolderMode = 0700;

// Creates the folder with its missing ancestors (new ones 0700).
IoStatus create_folders(const std::filesystem::path& folder);

template <class T>
json::ReadResult<T> parse_as(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return json::read<T>(*v);
}

struct ReadText {
  DocState state = DocState::Absent;  // Usable: read whole and UTF-8, not parsed yet
  std::string text;
  IoError error;  // when Unreadable
};

// The document's bytes, and what a failed read says of it.
ReadText read_text(const std::filesystem::path& path);

// Reads path as one document of type T.
template <class T>
Loaded<T> load(const std::filesystem::path& path) {
  ReadText read = read_text(path);
  if (read.state != DocState::Usable) return {T{}, read.state, std::move(read.error)};
  auto doc = parse_as<T>(read.text);
  if (!doc) return {T{}, DocState::Unusable, {}};
  return {std::move(*doc), DocState::Usable, {}};
}

// "<path>.unusable-<unix ms>".
std::filesystem::path aside_path(const std::filesystem::path& path, std::uint64_t unix_ms);

using UsableCheck = bool (*)(std::string_view text);

template <class T>
bool usable_as(std::string_view text) {
  return parse_as<T>(text).has_value();
}

// Creates the parent folder, moves an unusable existing document aside and
// replaces the file with content, holding the path's writer lock throughout.
// A document that could not be read fails the save and stays as it is.
IoStatus save(const std::filesystem::path& path, std::string_view content,
              const atomic::WriteOptions& options, UsableCheck usable);
// The same for a caller that holds the path's lock already.
IoStatus save_locked(const atomic::PathLock& held, std::string_view content,
                     const atomic::WriteOptions& options, UsableCheck usable);

}  // namespace document
}  // namespace zyl::store
