// The peer address book: load, save and record one entry only when it changed.
#include "zyl/store/peeraddrs.hpp"

#include <algorithm>

#include "zyl/store/atomic.hpp"
#include "zyl/store/perch.hpp"

namespace zyl::store {
namespace {

// Equal as JSON values: object members pair up by key, in whatever order
// they were written (the values keep their order, so == would not do).
bool same_value(const json::Value& a, const json::Value& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array())
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_value);
  return a == b;
}

}  // namespace

bool PeerAddrStore::upsert(std::string key, json::Value value) {
  auto it = addrs.find(key);
  if (it != addrs.end()) {
    if (same_value(it->second, value)) return false;
    it->second = std::move(value);
    return true;
  }
  addrs.emplace(std::move(key), std::move(value));
  return true;
}

namespace peeraddrs {
namespace {

std::string serialise(const PeerAddrStore& store) {
  return json::dump_pretty(json::write_record(store));
}

}  // namespace

std::filesystem::path path() {
  return perch::identity_dir() / "peer-addrs.json";
}

Loaded<PeerAddrStore> load_checked(const std::filesystem::path& p) {
  return document::load<PeerAddrStore>(p);
}

PeerAddrStore load(const std::filesystem::path& p) {
  return load_checked(p).doc;
}

IoStatus save(const PeerAddrStore& store, const std::filesystem::path& p) {
  return document::save(p, serialise(store), atomic::kDurable, &document::usable_as<PeerAddrStore>);
}

IoStatus record(const std::filesystem::path& p, std::string key, json::Value value) {
  atomic::PathLock held(p);
  auto loaded = load_checked(p);
  if (loaded.state == DocState::Unreadable) return std::unexpected(std::move(loaded.error));
  PeerAddrStore& store = loaded.doc;
  if (!store.upsert(std::move(key), std::move(value))) return {};
  return document::save_locked(held, serialise(store), atomic::kDurable,
                               &document::usable_as<PeerAddrStore>);
}

}  // namespace peeraddrs
}  // namespace zyl::store
