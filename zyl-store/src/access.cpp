#include "zyl/store/access.hpp"

#include "zyl/store/perch.hpp"

namespace zyl::store {

const AccessEntry* AccessStore::find_endpoint(std::string_view name) const {
  for (const auto& e : entries)
    if (e.endpoint == name) return &e;
  return nullptr;
}

namespace access {

Loaded<AccessStore> load_checked_from(const std::filesystem::path& path) {
  return document::load<AccessStore>(path);
}

Loaded<AccessStore> load_checked() {
  return load_checked_from(perch::access_path());
}

AccessStore load_from(const std::filesystem::path& path) {
  return load_checked_from(path).doc;
}

AccessStore load() {
  return load_from(perch::access_path());
}

}  // namespace access
}  // namespace zyl::store
