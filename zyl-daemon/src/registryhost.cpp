// The machine-rekey repair: tombstones and evicts the old ids of a machine that paired again.
#include "zyl/daemon/registryhost.hpp"
#include "zyl/daemon/pairhost.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "zyl/platform/files.hpp"
#include "zyl/platform/stderr.hpp"
#include "zyl/proto/json.hpp"
#include "zyl/proto/marker.hpp"
#include "zyl/proto/text.hpp"
#include "zyl/store/document.hpp"
#include "zyl/store/perch.hpp"
#include "zyl/store/text.hpp"

namespace zyl::daemon::registryhost {
namespace {

using net::registry::SubnetRegistry;

// Unix milliseconds, 0 before the epoch; taken afresh for each tombstone.
std::string stamp_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::to_string(ms < 0 ? 0 : ms);
}

// The first n characters of s (a byte that is not UTF-8 counts as one),
// escaped for a marker line.
std::string head_for_marker(std::string_view s, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t taken = 0; end < s.size() && taken < n; ++taken) {
    char32_t cp;
    std::size_t len = zyl::text::decode_utf8(s, end, cp);
    end += len == 0 ? 1 : len;
  }
  return marker::escape(s.substr(0, end));
}

std::optional<SubnetRegistry> load_registry(const std::filesystem::path& path) {
  auto text = store::text::read_utf8(path);
  if (!text) return std::nullopt;
  auto registry = net::registry::parse(*text);
  if (!registry) return std::nullopt;
  return std::move(*registry);
}

// The eviction list as read, or empty when missing or not an array of texts.
std::set<std::string> load_evicted(const std::filesystem::path& path) {
  auto text = store::text::read_utf8(path);
  if (!text) return {};
  auto ids = store::document::parse_as<std::vector<std::string>>(*text);
  if (!ids) return {};
  return {std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end())};
}

}  // namespace

std::vector<RekeyRecord> repair_rekeyed_machine(store::RosterStore& roster, std::string_view subnet,
                                                std::string_view joiner_id,
                                                const JoinerIntro& intro,
                                                const std::filesystem::path& registry_dir) {
  // A subnet name that is not one plain file name could only name a file
  // outside the registry folder.
  if (!store::perch::is_normal_component(subnet)) return {};
  const std::filesystem::path path = registry_path(registry_dir, subnet);
  // Nodes sharing the home folder inside this process take turns on the
  // file between read and write, so no repair loses another's change.
  store::atomic::PathLock registry_turn(path);
  std::optional<SubnetRegistry> registry = load_registry(path);
  if (!registry) return {};
  std::vector<std::string> old_ids = find_rekeyed_members(*registry, intro, joiner_id);
  if (old_ids.empty()) return {};

  std::vector<RekeyRecord> records;
  records.reserve(old_ids.size());
  for (const std::string& old_id : old_ids) {
    roster.add_tombstone(std::string(subnet), old_id, stamp_now());
    platform::write_stderr(fmt::format(
        "MACHINE_REKEYED:{} machine '{}' (id {}…): last seen as {}…, now presents {}… (roster "
        "tombstoned — awareness only, not a block)\n",
        marker::escape(subnet), pairhost::told_text(intro.label), head_for_marker(intro.machine_id, 8),
        head_for_marker(old_id, 8), head_for_marker(joiner_id, 8)));
    records.push_back(RekeyRecord{intro.label, intro.machine_id, old_id, std::string(joiner_id)});
  }

  registry->remove_nodes(old_ids);
  (void)write_json_atomic(path, json::dump_pretty(net::registry::to_json(*registry)));

  const std::filesystem::path meta = evict_meta_path(registry_dir);
  store::atomic::PathLock meta_turn(meta);
  std::set<std::string> evicted = load_evicted(meta);
  evicted.insert(old_ids.begin(), old_ids.end());
  json::Value list = json::Value::array();
  for (const std::string& id : evicted) list.push_back(id);
  (void)write_json_atomic(meta, json::dump_pretty(list));
  return records;
}

std::vector<std::string> find_rekeyed_members(const SubnetRegistry& registry,
                                              const JoinerIntro& intro,
                                              std::string_view joiner_id) {
  std::vector<std::string> old_ids;
  for (const auto& [key, instances] : registry.by_id) {
    for (const auto& i : instances) {
      if (i.node == joiner_id || i.node_label != intro.label || i.machine_id != intro.machine_id)
        continue;
      if (std::find(old_ids.begin(), old_ids.end(), i.node) == old_ids.end())
        old_ids.push_back(i.node);
    }
  }
  return old_ids;
}

std::filesystem::path registry_path(const std::filesystem::path& registry_dir,
                                    std::string_view subnet) {
  return registry_dir / (std::string(subnet) + ".json");
}

std::filesystem::path evict_meta_path(const std::filesystem::path& registry_dir) {
  return registry_dir / "repair-evict.meta";
}

std::chrono::milliseconds rename_backoff(std::uint32_t failed_attempts) {
  if (failed_attempts == 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::uint64_t{20} << std::min(failed_attempts - 1, 16u));
}

std::filesystem::path json_temp_path(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp.replace_extension("json.tmp");
  return tmp;
}

IoStatus write_json_atomic(const std::filesystem::path& target, std::string_view bytes,
                           const store::atomic::Sleeper& sleep) {
  const std::filesystem::path tmp = json_temp_path(target);
  // Two targets can share a temporary name (a subnet named "repair-evict"
  // and the eviction list): writers in this process take turns on it.
  store::atomic::PathLock tmp_turn(tmp);
  if (auto w = platform::files::create_with(tmp, bytes, {}); !w) return w;
  constexpr store::atomic::RetryPolicy kRename{kRenameAttempts, rename_backoff,
                                               [](const IoError&) { return true; }};
  return store::atomic::retry(
      kRename, [&] { return platform::files::rename(tmp, target); }, sleep);
}

}  // namespace zyl::daemon::registryhost
