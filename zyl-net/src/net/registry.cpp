// The subnet registry document: reading, writing and removing node ids.
#include "zyl/net/registry.hpp"

#include <algorithm>

#include "zyl/store/document.hpp"

namespace zyl::net::registry {

// Counts removed instances, not ids: a node listed under two keys counts twice.
std::size_t SubnetRegistry::remove_nodes(std::span<const std::string> ids) {
  std::size_t removed = 0;
  for (auto& [key, instances] : by_id) {
    removed += std::erase_if(instances, [&](const Instance& i) {
      return std::find(ids.begin(), ids.end(), i.node) != ids.end();
    });
  }
  // A separate pass, because erasing a key inside the loop above would invalidate its iterator.
  // Keys that were already empty go as well.
  std::erase_if(by_id, [](const auto& entry) { return entry.second.empty(); });
  return removed;
}

json::ReadResult<SubnetRegistry> parse(std::string_view text) {
  return store::document::parse_as<SubnetRegistry>(text);
}

json::Value to_json(const SubnetRegistry& registry) {
  return json::write(registry);
}

}  // namespace zyl::net::registry
