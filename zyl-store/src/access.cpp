// The access list: loading it, finding an endpoint's entry and saying why a list is unusable.
#include "zyl/store/access.hpp"

#include <system_error>

#include <fmt/format.h>

#include "zyl/store/perch.hpp"
#include "zyl/store/text.hpp"

namespace zyl::store {

const AccessEntry* AccessStore::find_endpoint(std::string_view name) const {
  for (const auto& e : entries)
    if (e.endpoint == name) return &e;
  return nullptr;
}

namespace access {

Loaded<AccessStore> load_checked_from(const std::filesystem::path& path) {
  auto loaded = document::load<AccessStore>(path);
  // A list that could not be read admits no more than one that is damaged.
  if (loaded.state == DocState::Unreadable) loaded.state = DocState::Unusable;
  return loaded;
}

Loaded<AccessStore> load_checked() {
  return load_checked_from(perch::access_path());
}

std::optional<std::string> unusable_reason(const std::filesystem::path& path) {
  auto bytes = text::read_utf8(path);
  if (!bytes) {
    if (bytes.error().kind == ErrorKind::NotFound) return std::nullopt;
    std::string why = bytes.error().message;
    std::error_code ec;
    for (auto p = path.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
      const auto st = std::filesystem::status(p, ec);
      if (!std::filesystem::exists(st)) continue;
      if (!std::filesystem::is_directory(st)) why += fmt::format(" ({} is a file, not a folder)", p.string());
      break;
    }
    return why;
  }
  auto doc = document::parse_as<AccessStore>(*bytes);
  if (!doc) return fmt::format("not a valid access list: {}", doc.error());
  return std::nullopt;
}

AccessStore load_from(const std::filesystem::path& path) {
  return load_checked_from(path).doc;
}

AccessStore load() {
  return load_from(perch::access_path());
}

}  // namespace access
}  // namespace zyl::store
