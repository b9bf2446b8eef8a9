// What a node tells the seed-proof exchange about its subnets, and the hooks
// through which an embedder may take part in it. The network host holds both
// and hands copies to every exchange; nothing in the daemon implements them.
// The exchange itself: zyl/daemon/seedproofx.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "zyl/proto/json.hpp"
#include "zyl/store/roster.hpp"

namespace zyl::net::mesh {

using Bytes = std::vector<std::uint8_t>;

// The seed a subnet used before its last change of seed.
struct PreviousSeed {
  Bytes seed;
  std::uint64_t epoch = 0;
  bool operator==(const PreviousSeed&) const = default;
};

// One subnet the node belongs to. Names compare byte for byte; a seed may
// have any length.
struct SubnetMembership {
  std::string name;
  Bytes seed;                           // current seed
  std::optional<PreviousSeed> previous;  // still accepted from peers one seed behind
  std::uint64_t epoch = 0;              // epoch of `seed`
  bool operator==(const SubnetMembership&) const = default;
};

// The node's current subnets, in the order the dialer offers them. Called
// once per connection, from runtime worker threads, possibly several at once.
using MembershipSource = std::function<std::vector<SubnetMembership>()>;
using SharedMembershipSource = std::shared_ptr<const MembershipSource>;

// What the node's own records say of a peer in one subnet. No standing at all
// counts as AllowPrevious.
enum class PeerStanding : std::uint8_t {
  AllowPrevious = 0,  // current proof accepts; previous alone is previous-only
  Refuse = 1,         // rejected whatever it proves
  CurrentOnly = 2,    // only a current proof counts
};

using SubnetSet = std::set<std::string>;

struct MemberLists {
  std::vector<store::RosterEntry> entries;
  std::vector<store::Tombstone> tombstones;
  bool operator==(const MemberLists&) const = default;
};

// Optional hooks of the exchange. Each is called synchronously on a runtime
// worker thread, possibly by several exchanges at once, and must be safe for
// that. An empty callable is treated as one that does nothing (and, for
// peer_standing, answers no standing).
struct SeedProofHooks {
  // The lists this side sends for the subnets in which it accepted the peer;
  // own_addr is the node's endpoint address as JSON (null when it has none).
  std::function<MemberLists(const SubnetSet& accepted, const json::Value& own_addr)> export_members;
  // At most once per exchange, with what the peer sent for this exchange's
  // accepted and previous-only subnets.
  std::function<void(std::vector<store::RosterEntry> entries, std::vector<store::Tombstone> tombstones)>
      import_members;
  // Once per agreed subnet while the peer's proofs are judged.
  std::function<std::optional<PeerStanding>(const std::string& subnet, const std::string& peer_id_hex)>
      peer_standing;
  // Once per newer seed the peer handed over for a subnet that accepted it.
  std::function<void(const std::string& subnet, std::span<const std::uint8_t> seed, std::uint64_t epoch)>
      adopt_seed;
};

}  // namespace zyl::net::mesh
