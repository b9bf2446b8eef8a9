// The access list, identity/trust/access.json: per endpoint name, the node
// ids admitted to it. The system only reads it. A list that exists but
// cannot be used loads as empty like every store document, and
// load_checked() says so, so that the serve gate can refuse every peer but
// the node itself instead of treating the endpoint as unrestricted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zyl/proto/json.hpp"
#include "zyl/store/document.hpp"

namespace zyl::store {

struct AccessEntry {
  std::string endpoint;
  std::vector<std::string> nodes;
  std::vector<std::string> users;
  bool operator==(const AccessEntry&) const = default;
};

struct AccessStore {
  std::vector<AccessEntry> entries;

  // The first entry whose endpoint equals the name byte for byte.
  const AccessEntry* find_endpoint(std::string_view name) const;
  bool operator==(const AccessStore&) const = default;
};

namespace access {

AccessStore load();
AccessStore load_from(const std::filesystem::path& path);
Loaded<AccessStore> load_checked();
Loaded<AccessStore> load_checked_from(const std::filesystem::path& path);

// Why the list at path cannot be used, for a person to mend: the read or
// parse error, and the ancestor that is a file when a folder on the way
// is not one (a ZYL_HOME that names a file). None when the list is usable
// or absent.
std::optional<std::string> unusable_reason(const std::filesystem::path& path);

}  // namespace access
}  // namespace zyl::store

namespace zyl::json {

template <>
struct Record<store::AccessEntry> {
  using E = store::AccessEntry;
  static constexpr std::string_view name = "AccessEntry";
  static constexpr auto fields =
      std::make_tuple(required("endpoint", &E::endpoint), defaulted("nodes", &E::nodes),
                      defaulted("users", &E::users));
};

template <>
struct Record<store::AccessStore> {
  static constexpr std::string_view name = "AccessStore";
  static constexpr auto fields =
      std::make_tuple(defaulted("entries", &store::AccessStore::entries));
};

}  // namespace zyl::json
