// The subnets this machine belongs to, with their seeds, saved private.
#include "zyl/store/subnet.hpp"

#include <chrono>

#include "zyl/proto/hex.hpp"
#include "zyl/store/perch.hpp"

namespace zyl::store {

// The length is checked before decoding: a 20-byte seed needs exactly 40 hex digits. That keeps
// the copy below within the fixed array and leaves no byte of it unset. A wrong length or a bad
// digit gives nothing.
std::optional<SubnetSeed> SubnetRecord::seed_bytes() const {
  if (seed_hex.size() != 2 * kSeedBytes) return std::nullopt;
  auto bytes = hex::decode(seed_hex);
  if (!bytes) return std::nullopt;
  SubnetSeed out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string SubnetError::text() const {
  switch (kind) {
    case Kind::AlreadyExists:
      return fmt::format("subnet already exists: {}", detail);
    case Kind::NotFound:
      return fmt::format("subnet not found: {}", detail);
    case Kind::Io:
      return fmt::format("subnet store io: {}", detail);
  }
  // Reached only by a kind outside the enum, which is reported like Io.
  return fmt::format("subnet store io: {}", detail);
}

// Changes the list in memory only; the caller still has to save it. The returned reference points
// into the vector, so it must not be used after another create, which may move the records
// elsewhere.
std::expected<std::reference_wrapper<SubnetRecord>, SubnetError> SubnetStore::create(
    std::string name, std::span<const std::uint8_t, kSeedBytes> seed, std::uint64_t epoch) {
  if (find(name))
    return std::unexpected(SubnetError{SubnetError::Kind::AlreadyExists, std::move(name)});
  SubnetRecord r;
  r.name = std::move(name);
  r.seed_hex = hex::encode(seed);
  r.epoch = epoch;
  r.created = subnet::now();
  subnets.push_back(std::move(r));
  return std::ref(subnets.back());
}

// Compares names exactly, case included. The pointer stays good only until the vector grows or its
// records move.
const SubnetRecord* SubnetStore::find(std::string_view name) const {
  for (const auto& r : subnets)
    if (r.name == name) return &r;
  return nullptr;
}

SubnetRecord* SubnetStore::find(std::string_view name) {
  for (auto& r : subnets)
    if (r.name == name) return &r;
  return nullptr;
}

namespace subnet {

Loaded<SubnetStore> load_checked_from(const std::filesystem::path& path) {
  return document::load<SubnetStore>(path);
}

SubnetStore load_from(const std::filesystem::path& path) {
  return load_checked_from(path).doc;
}

SubnetStore load() {
  return load_from(perch::subnet_path());
}

// An unreadable file is an Io error here, not an empty store: adding one subnet to an empty store
// and saving it would lose the seeds of the others.
std::expected<SubnetStore, SubnetError> load_for_save() {
  auto loaded = load_checked_from(perch::subnet_path());
  if (loaded.state == DocState::Unreadable)
    return std::unexpected(SubnetError{SubnetError::Kind::Io, loaded.error.message});
  return std::move(loaded.doc);
}

// The records hold seeds as plain hex, hence kSecret, where the roster uses kDurable.
std::expected<void, SubnetError> save_to(const std::filesystem::path& path,
                                         const SubnetStore& store) {
  std::string text = json::dump_pretty(json::write_record(store));
  auto r = document::save(path, text, atomic::kSecret, &document::usable_as<SubnetStore>);
  if (!r) return std::unexpected(SubnetError{SubnetError::Kind::Io, r.error().message});
  return {};
}

std::expected<void, SubnetError> save(const SubnetStore& store) {
  return save_to(perch::subnet_path(), store);
}

// Whole seconds since 1970 as decimal text, such as "1700000000". A clock set before 1970 gives
// "0", so no minus sign appears.
std::string now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? std::string("0") : std::to_string(s);
}

}  // namespace subnet
}  // namespace zyl::store
