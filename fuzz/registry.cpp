// Subnet registry documents: one that reads writes back as text that reads
// again to the same document, and removing nodes never leaves an empty list
// or a removed node behind.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "zyl/net/registry.hpp"

using namespace zyl;
using namespace zyl::net::registry;

ZYL_FUZZ_TARGET(input) {
  auto doc = parse(input);
  if (!doc) return;
  const std::string once = json::dump(to_json(*doc));
  auto again = parse(once);
  ZYL_FUZZ_CHECK(again);
  ZYL_FUZZ_CHECK(*again == *doc);
  ZYL_FUZZ_CHECK(json::dump(to_json(*again)) == once);

  // Remove every other node seen.
  std::vector<std::string> ids;
  std::size_t instances = 0;
  bool take = true;
  for (const auto& [key, list] : doc->by_id) {
    instances += list.size();
    for (const auto& i : list) {
      if (take) ids.push_back(i.node);
      take = !take;
    }
  }
  const auto labels = doc->node_labels;
  const std::size_t removed = doc->remove_nodes(ids);
  std::size_t left = 0;
  for (const auto& [key, list] : doc->by_id) {
    ZYL_FUZZ_CHECK(!list.empty());
    left += list.size();
    for (const auto& i : list)
      ZYL_FUZZ_CHECK(std::find(ids.begin(), ids.end(), i.node) == ids.end());
  }
  ZYL_FUZZ_CHECK(removed + left == instances);
  ZYL_FUZZ_CHECK(doc->node_labels == labels);
}
