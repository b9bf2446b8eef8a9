// The subnet registry: one JSON document per subnet that files node
// instances under text keys and keeps node labels. This daemon creates none
// and only edits one in the machine-rekey repair, so every field it does not
// interpret is kept as data and written back unchanged.
//
// JSON form: {"by_id": {key: [Instance...]}, "node_labels": {key: NodeLabel}},
// both maps in ascending key order. An Instance leaves out its absent
// optional members and an empty "shell_adapters"; reading follows the
// strict record rules of zyl/proto/json.hpp (a known key twice fails the
// document, unknown keys are skipped, a repeated map key keeps its last
// value, a record may also come as an array of its values).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zyl/proto/json.hpp"

namespace zyl::net::registry {

enum class Status { Active, Dormant, Suspended, Offline };

struct Instance {
  std::string node;  // a node id: 64 lower-case hex characters of its public key
  Status status = Status::Active;
  std::uint64_t epoch = 0;
  std::optional<std::string> resources;
  std::optional<std::uint64_t> last_active_ms;
  std::vector<std::string> shell_adapters;
  std::optional<std::string> node_label;  // the machine's label
  std::optional<std::string> machine_id;
  std::optional<std::string> endpoint_type;
  bool operator==(const Instance&) const = default;
};

struct NodeLabel {
  std::string label;
  std::uint64_t epoch = 0;
  bool operator==(const NodeLabel&) const = default;
};

struct SubnetRegistry {
  std::map<std::string, std::vector<Instance>> by_id;
  std::map<std::string, NodeLabel> node_labels;

  // Removes every instance whose node is one of ids (exact text), then
  // every by_id entry left with an empty list (empty before or not). Gives
  // the number of instances removed; node_labels stays as it is.
  std::size_t remove_nodes(std::span<const std::string> ids);

  bool operator==(const SubnetRegistry&) const = default;
};

// The document in text, or the reader's complaint.
json::ReadResult<SubnetRegistry> parse(std::string_view text);
// Its JSON value; the caller picks the layout (json::dump, json::dump_pretty).
json::Value to_json(const SubnetRegistry& registry);

}  // namespace zyl::net::registry

namespace zyl::json {

template <>
struct Variants<net::registry::Status> {
  static constexpr std::array<std::pair<net::registry::Status, std::string_view>, 4> all{{
      {net::registry::Status::Active, "Active"},
      {net::registry::Status::Dormant, "Dormant"},
      {net::registry::Status::Suspended, "Suspended"},
      {net::registry::Status::Offline, "Offline"},
  }};
};

template <>
struct Record<net::registry::Instance> {
  using I = net::registry::Instance;
  static constexpr std::string_view name = "Instance";
  static constexpr Absent absent = Absent::Omit;
  static constexpr auto fields = std::make_tuple(
      required("node", &I::node), required("status", &I::status), required("epoch", &I::epoch),
      optional("resources", &I::resources), optional("last_active_ms", &I::last_active_ms),
      defaulted("shell_adapters", &I::shell_adapters), optional("node_label", &I::node_label),
      optional("machine_id", &I::machine_id), optional("endpoint_type", &I::endpoint_type));
};

// The record rules, and an empty "shell_adapters" left out of the text.
template <>
struct Codec<net::registry::Instance> {
  static ReadResult<net::registry::Instance> read(const Value& v) {
    return read_record<net::registry::Instance>(v);
  }
  static Value write(const net::registry::Instance& instance) {
    Value o = write_record(instance);
    if (instance.shell_adapters.empty()) o.erase("shell_adapters");
    return o;
  }
};

template <>
struct Record<net::registry::NodeLabel> {
  using L = net::registry::NodeLabel;
  static constexpr std::string_view name = "NodeLabel";
  static constexpr auto fields =
      std::make_tuple(required("label", &L::label), required("epoch", &L::epoch));
};

template <>
struct Record<net::registry::SubnetRegistry> {
  using R = net::registry::SubnetRegistry;
  static constexpr std::string_view name = "SubnetRegistry";
  static constexpr auto fields =
      std::make_tuple(defaulted("by_id", &R::by_id), defaulted("node_labels", &R::node_labels));
};

}  // namespace zyl::json
