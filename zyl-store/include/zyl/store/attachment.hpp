// Small readers of per-machine state the system never writes: the subnets
// this machine is detached from (identity/attachment.json), the identity
// epoch (identity/epoch) and the machine name (COMPUTERNAME).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "zyl/store/subnet.hpp"

namespace zyl::store {

struct AttachmentStore {
  std::set<std::string> detached;

  bool is_detached(std::string_view subnet) const;
  bool operator==(const AttachmentStore&) const = default;
};

namespace attachment {

std::filesystem::path path();
AttachmentStore load();
AttachmentStore load_from(const std::filesystem::path& path);
// Drops from the in-memory subnet store every detached subnet, keeping order.
void retain_subnets(const AttachmentStore& attachment, SubnetStore& subnets);
// Keeps the records for which keep is true, in order.
void retain_subnets(SubnetStore& subnets, const std::function<bool(const SubnetRecord&)>& keep);

}  // namespace attachment

class EpochRecord {
 public:
  EpochRecord(std::filesystem::path path, std::uint64_t value)
      : path_(std::move(path)), value_(value) {}
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t value() const { return value_; }

 private:
  std::filesystem::path path_;
  std::uint64_t value_;
};

// The identity epoch; 0 when the file is missing or holds no unsigned
// 64-bit decimal number (white space around it allowed).
EpochRecord load_epoch();
EpochRecord load_epoch_from(const std::filesystem::path& path);

// COMPUTERNAME trimmed; none when unset, not UTF-8 or blank.
std::optional<std::string> machine_name();

}  // namespace zyl::store
