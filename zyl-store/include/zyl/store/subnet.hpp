// The subnets this machine belongs to, each with its 20-byte seed, in
// identity/subnet.json. The file holds secrets: it is written 0600.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zyl/proto/json.hpp"
#include "zyl/store/document.hpp"

namespace zyl::store {

inline constexpr std::size_t kSeedBytes = 20;
using SubnetSeed = std::array<std::uint8_t, kSeedBytes>;

struct SubnetRecord {
  std::string name;
  std::string seed_hex;
  std::uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;
  std::string created;
  bool hide_new_endpoints = false;

  // The seed decoded from exactly 40 hex digits (either case), else none.
  std::optional<SubnetSeed> seed_bytes() const;
  bool operator==(const SubnetRecord&) const = default;
};

struct SubnetError {
  enum class Kind { AlreadyExists, NotFound, Io };
  Kind kind = Kind::Io;
  // The subnet name, or for Io the message.
  std::string detail;

  // "subnet already exists: {}", "subnet not found: {}", "subnet store io: {}".
  std::string text() const;
};

struct SubnetStore {
  std::vector<SubnetRecord> subnets;

  // Appends a record (created now, hide_new_endpoints false) and gives it;
  // AlreadyExists when the name is taken, the store unchanged.
  std::expected<std::reference_wrapper<SubnetRecord>, SubnetError> create(
      std::string name, std::span<const std::uint8_t, kSeedBytes> seed, std::uint64_t epoch);
  // The first record of that name, byte for byte.
  const SubnetRecord* find(std::string_view name) const;
  SubnetRecord* find(std::string_view name);

  bool operator==(const SubnetStore&) const = default;
};

namespace subnet {

SubnetStore load();
SubnetStore load_from(const std::filesystem::path& path);
Loaded<SubnetStore> load_checked_from(const std::filesystem::path& path);
// The subnets for a caller that saves them back: an error, not the empty
// store, when the file exists but could not be read.
std::expected<SubnetStore, SubnetError> load_for_save();

// Pretty JSON, 0600, durable; an unusable existing file is moved aside
// first, one that cannot be read fails the save.
std::expected<void, SubnetError> save(const SubnetStore& store);
std::expected<void, SubnetError> save_to(const std::filesystem::path& path,
                                         const SubnetStore& store);

// The records in stored order.
inline std::span<const SubnetRecord> records_iter(const SubnetStore& store) {
  return store.subnets;
}

// Whole seconds since the Unix epoch in decimal; "0" before it.
std::string now();

}  // namespace subnet
}  // namespace zyl::store

namespace zyl::json {

template <>
struct Record<store::SubnetRecord> {
  using R = store::SubnetRecord;
  static constexpr std::string_view name = "SubnetRecord";
  static constexpr Absent absent = Absent::Omit;
  static constexpr auto fields = std::make_tuple(
      required("name", &R::name), required("seed_hex", &R::seed_hex), required("epoch", &R::epoch),
      optional("prev_seed_hex", &R::prev_seed_hex), optional("user", &R::user),
      required("created", &R::created), defaulted("hide_new_endpoints", &R::hide_new_endpoints));
};

template <>
struct Record<store::SubnetStore> {
  static constexpr std::string_view name = "SubnetStore";
  static constexpr auto fields =
      std::make_tuple(defaulted("subnets", &store::SubnetStore::subnets));
};

}  // namespace zyl::json

template <>
struct fmt::formatter<zyl::store::SubnetError> : fmt::formatter<std::string_view> {
  auto format(const zyl::store::SubnetError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
