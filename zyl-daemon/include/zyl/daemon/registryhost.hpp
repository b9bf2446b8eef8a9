// The machine-rekey repair. A machine paired into a subnet once may come
// back under a fresh node key and pair again; the seed holder then knows it
// under two ids. After a ceremony whose joiner sent an intro, the responder
// calls repair_rekeyed_machine(): it looks up the subnet's registry document
// for instances with the joiner's label and machine id under another id,
// tombstones each such old id in the roster (awareness only: no member is
// removed, nothing is refused), says so in a marker line, drops the old ids
// from the registry and adds them to the eviction list.
//
// The intro is the joiner's own claim about itself; the repair takes it as
// given, so a joiner can name any label and machine id.
//
// Files, all in the registry folder identity/registry/ (never created here):
//   <subnet>.json       the subnet's registry document
//   repair-evict.meta   JSON array of every node id ever removed, sorted, no repeats
//
// Nodes of one process that share the home folder take turns on each file
// between its read and its write. Lock order: the registry file, then the
// eviction list, then a temporary file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zyl/net/pairing/wire.hpp"
#include "zyl/net/registry.hpp"
#include "zyl/proto/error.hpp"
#include "zyl/store/atomic.hpp"
#include "zyl/store/roster.hpp"

namespace zyl::daemon::registryhost {

using net::pairing::wire::JoinerIntro;

// One repair: the intro, the id found in the registry and the joiner's id.
struct RekeyRecord {
  std::string label;
  std::string machine_id;
  std::string old_id;
  std::string new_id;
  bool operator==(const RekeyRecord&) const = default;
};

// Tombstones (in memory: the caller saves the roster) every id under which
// the registry of subnet knows the joiner's machine, prints one
// "MACHINE_REKEYED:" line for each, removes them from the registry and adds
// them to the eviction list. One record per old id in the order found;
// empty, with nothing printed or written, when the registry is missing or
// invalid or knows the machine under no other id. File failures are ignored.
std::vector<RekeyRecord> repair_rekeyed_machine(store::RosterStore& roster, std::string_view subnet,
                                                std::string_view joiner_id,
                                                const JoinerIntro& intro,
                                                const std::filesystem::path& registry_dir);

// The node ids other than joiner_id of the instances whose node_label and
// machine_id equal the intro's, in key and list order, without repeats.
std::vector<std::string> find_rekeyed_members(const net::registry::SubnetRegistry& registry,
                                              const JoinerIntro& intro,
                                              std::string_view joiner_id);

// registry_dir/<subnet>.json
std::filesystem::path registry_path(const std::filesystem::path& registry_dir,
                                    std::string_view subnet);
// registry_dir/repair-evict.meta
std::filesystem::path evict_meta_path(const std::filesystem::path& registry_dir);

// Attempts of the rename in write_json_atomic, and the pause once n of them
// have failed and another follows: 20, 40, 80, 160 ms.
inline constexpr std::uint32_t kRenameAttempts = 5;
std::chrono::milliseconds rename_backoff(std::uint32_t failed_attempts);

// The target with its last extension replaced by "json.tmp" (".json.tmp"
// added when it has none): alpha.json -> alpha.json.tmp,
// repair-evict.meta -> repair-evict.json.tmp.
std::filesystem::path json_temp_path(const std::filesystem::path& target);

// Writes bytes to json_temp_path(target) and renames it over target, trying
// the rename kRenameAttempts times whatever the error. Gives the error of
// the last step tried; the temporary file is left in place on failure.
IoStatus write_json_atomic(const std::filesystem::path& target, std::string_view bytes,
                           const store::atomic::Sleeper& sleep = store::atomic::real_sleep);

}  // namespace zyl::daemon::registryhost
