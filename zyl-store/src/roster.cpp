// The roster of subnet members and tombstones: its operations, load and save.
#include "zyl/store/roster.hpp"

#include <algorithm>

#include "zyl/store/perch.hpp"

namespace zyl::store {

// An entry is known by its public key and subnet together, so one key may stand in several
// subnets. Only a strictly higher lease epoch replaces what is stored: against a stored 5, an
// entry with 6 gives Replaced, while 5 or 4 gives Kept and changes nothing. Tombstones are not
// looked at here.
UpsertOutcome RosterStore::upsert(RosterEntry entry) {
  for (auto& m : members) {
    if (m.pubkey_hex != entry.pubkey_hex || m.subnet != entry.subnet) continue;
    if (entry.lease_epoch > m.lease_epoch) {
      m = std::move(entry);
      return UpsertOutcome::Replaced;
    }
    return UpsertOutcome::Kept;
  }
  members.push_back(std::move(entry));
  return UpsertOutcome::Added;
}

// Unlike upsert, this overwrites the entry of the same key and subnet whatever its lease epoch, so
// a lower epoch can replace a higher one. The entry keeps its position in the list.
void RosterStore::add_member(std::string subnet, std::string pubkey_hex, std::string label,
                             std::string machine_id, std::optional<json::Value> address,
                             std::string last_seen, std::uint64_t lease_epoch) {
  RosterEntry e{
      std::move(pubkey_hex), std::move(subnet),    std::move(label), std::move(machine_id),
      std::move(address),    std::move(last_seen), lease_epoch};
  for (auto& m : members) {
    if (m.pubkey_hex == e.pubkey_hex && m.subnet == e.subnet) {
      m = std::move(e);
      return;
    }
  }
  members.push_back(std::move(e));
}

bool RosterStore::is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const {
  return std::any_of(tombstones.begin(), tombstones.end(), [&](const Tombstone& t) {
    return t.subnet == subnet && t.pubkey_hex == pubkey_hex;
  });
}

// The first stamp stays: a second tombstone for the same pair is dropped. The check must come
// before the strings are moved away.
void RosterStore::add_tombstone(std::string subnet, std::string pubkey_hex, std::string stamp) {
  if (is_tombstoned(subnet, pubkey_hex)) return;
  tombstones.push_back(Tombstone{std::move(pubkey_hex), std::move(subnet), std::move(stamp)});
}

bool RosterStore::remove_tombstone(std::string_view subnet, std::string_view pubkey_hex) {
  auto removed = std::erase_if(tombstones, [&](const Tombstone& t) {
    return t.subnet == subnet && t.pubkey_hex == pubkey_hex;
  });
  return removed > 0;
}

// The result is a copy holding one subnet only. Saved over the roster file, it would drop the
// other subnets.
RosterStore RosterStore::for_subnet(std::string_view subnet) const {
  RosterStore out;
  for (const auto& m : members)
    if (m.subnet == subnet) out.members.push_back(m);
  for (const auto& t : tombstones)
    if (t.subnet == subnet) out.tombstones.push_back(t);
  return out;
}

namespace roster {

Loaded<RosterStore> load_checked_from(const std::filesystem::path& path) {
  return document::load<RosterStore>(path);
}

// Drops the load state, so the caller cannot tell an empty roster from a failed load.
RosterStore load_from(const std::filesystem::path& path) {
  return load_checked_from(path).doc;
}

RosterStore load() {
  return load_from(perch::roster_path());
}

// For callers that change the roster and save it. A read failure comes back as an error, since
// going on with an empty roster would write over members that are still on disk.
std::expected<RosterStore, RosterError> load_for_save() {
  auto loaded = load_checked_from(perch::roster_path());
  if (loaded.state == DocState::Unreadable)
    return std::unexpected(RosterError{loaded.error.message});
  return std::move(loaded.doc);
}

std::expected<void, RosterError> save_to(const std::filesystem::path& path,
                                         const RosterStore& store) {
  std::string text = json::dump_pretty(json::write_record(store));
  auto r = document::save(path, text, atomic::kDurable, &document::usable_as<RosterStore>);
  if (!r) return std::unexpected(RosterError{r.error().message});
  return {};
}

std::expected<void, RosterError> save(const RosterStore& store) {
  return save_to(perch::roster_path(), store);
}

}  // namespace roster
}  // namespace zyl::store
