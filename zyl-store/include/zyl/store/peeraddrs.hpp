// The peer address book, identity/peer-addrs.json: one JSON value (an
// endpoint address) per text key, listed in key order.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "zyl/proto/error.hpp"
#include "zyl/proto/json.hpp"
#include "zyl/store/document.hpp"

namespace zyl::store {

struct PeerAddrStore {
  std::map<std::string, json::Value> addrs;

  // Whether the store changed: false when the key holds a value equal as JSON
  // (object member order ignored), which is then kept as it was.
  bool upsert(std::string key, json::Value value);
  bool operator==(const PeerAddrStore&) const = default;
};

namespace peeraddrs {

std::filesystem::path path();
PeerAddrStore load(const std::filesystem::path& path);
Loaded<PeerAddrStore> load_checked(const std::filesystem::path& path);
// Pretty JSON, durable; an unusable existing file is moved aside first, one
// that cannot be read fails the save.
IoStatus save(const PeerAddrStore& store, const std::filesystem::path& path);
// Load, upsert, and save only when the entry changed. Calls for one file in
// this process run one at a time, so concurrent records lose no entry. A
// file that exists but could not be read fails the record untouched.
IoStatus record(const std::filesystem::path& path, std::string key, json::Value value);

}  // namespace peeraddrs
}  // namespace zyl::store

namespace zyl::json {

template <>
struct Record<store::PeerAddrStore> {
  static constexpr std::string_view name = "PeerAddrStore";
  static constexpr auto fields = std::make_tuple(defaulted("addrs", &store::PeerAddrStore::addrs));
};

}  // namespace zyl::json
