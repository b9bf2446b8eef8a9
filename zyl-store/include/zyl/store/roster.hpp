// The roster: which nodes are members of which subnet, and which former
// members were removed, in identity/roster.json. Callers load the whole
// document, change it in memory and save it whole; nothing is locked
// between the load and the save.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zyl/proto/json.hpp"
#include "zyl/store/document.hpp"

namespace zyl::store {

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<json::Value> address;
  std::string last_seen;
  std::uint64_t lease_epoch = 0;

  RosterEntry clone() const { return *this; }
  bool operator==(const RosterEntry&) const = default;
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;

  Tombstone clone() const { return *this; }
  bool operator==(const Tombstone&) const = default;
};

enum class UpsertOutcome { Added, Replaced, Kept };

struct RosterError {
  std::string message;
  // "roster store io: {}".
  std::string text() const { return fmt::format("roster store io: {}", message); }
};

struct RosterStore {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;

  // Keyed by (pubkey_hex, subnet): appends a new key; replaces the stored
  // entry only for a strictly higher lease_epoch; otherwise keeps it.
  UpsertOutcome upsert(RosterEntry entry);
  // Builds an entry and replaces the one with its key whatever the epochs, or appends.
  void add_member(std::string subnet, std::string pubkey_hex, std::string label,
                  std::string machine_id, std::optional<json::Value> address, std::string last_seen,
                  std::uint64_t lease_epoch);
  bool is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const;
  // Appends unless one for the pair exists (its stamp stays).
  void add_tombstone(std::string subnet, std::string pubkey_hex, std::string stamp);
  // Removes every tombstone of the pair; whether any went.
  bool remove_tombstone(std::string_view subnet, std::string_view pubkey_hex);
  // The members and tombstones of one subnet, in order.
  RosterStore for_subnet(std::string_view subnet) const;

  std::span<RosterEntry> members_iter() { return members; }
  std::span<const RosterEntry> members_iter() const { return members; }

  bool operator==(const RosterStore&) const = default;
};

namespace roster {

RosterStore load();
RosterStore load_from(const std::filesystem::path& path);
// The same, saying whether the file was absent, usable, unusable or unreadable.
Loaded<RosterStore> load_checked_from(const std::filesystem::path& path);
// The roster for a caller that saves it back: an error, not the empty
// roster, when the file exists but could not be read, so that the save
// cannot replace what it never saw.
std::expected<RosterStore, RosterError> load_for_save();

// Pretty JSON, durable; an unusable existing file is moved aside first, one
// that cannot be read fails the save.
std::expected<void, RosterError> save(const RosterStore& store);
std::expected<void, RosterError> save_to(const std::filesystem::path& path,
                                         const RosterStore& store);

}  // namespace roster
}  // namespace zyl::store

namespace zyl::json {

template <>
struct Record<store::RosterEntry> {
  using E = store::RosterEntry;
  static constexpr std::string_view name = "RosterEntry";
  static constexpr Absent absent = Absent::Omit;
  static constexpr auto fields =
      std::make_tuple(required("pubkey_hex", &E::pubkey_hex), required("subnet", &E::subnet),
                      required("label", &E::label), required("machine_id", &E::machine_id),
                      optional("address", &E::address), required("last_seen", &E::last_seen),
                      required("lease_epoch", &E::lease_epoch));
};

template <>
struct Record<store::Tombstone> {
  using T = store::Tombstone;
  static constexpr std::string_view name = "Tombstone";
  static constexpr auto fields =
      std::make_tuple(required("pubkey_hex", &T::pubkey_hex), required("subnet", &T::subnet),
                      required("stamp", &T::stamp));
};

template <>
struct Record<store::RosterStore> {
  using S = store::RosterStore;
  static constexpr std::string_view name = "RosterStore";
  static constexpr auto fields =
      std::make_tuple(defaulted("members", &S::members), defaulted("tombstones", &S::tombstones));
};

}  // namespace zyl::json

template <>
struct fmt::formatter<zyl::store::RosterError> : fmt::formatter<std::string_view> {
  auto format(const zyl::store::RosterError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
