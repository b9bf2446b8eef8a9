// The node key file: the Ed25519 seed as 64 lower-case hex characters in
// identity/node.key. A node.key that exists but is malformed is an error and
// is never overwritten.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zyl/proto/identity.hpp"

namespace zyl::store::nodeid {

struct NodeKeyError {
  enum class Kind { Io, Malformed };
  Kind kind = Kind::Io;
  // The underlying I/O error's text (Io only).
  std::string message;

  // "node key io: {}" or "node key malformed".
  std::string text() const;
};

using KeyResult = std::expected<proto::identity::SigningKey, NodeKeyError>;

// load_or_create(perch::node_key_path()).
KeyResult load_node_key();

// Loads the key at path; when the file does not exist, creates a fresh key
// (the parent folder 0700, the file 0600, forced to disk). Creators in any
// number of threads and processes end with the one key on disk: creation
// runs under an exclusive lock on the parent folder and looks again first.
KeyResult load_or_create(const std::filesystem::path& path);

// Loads the key at path and never creates one: a missing file is an Io
// error like any other read failure.
KeyResult load_existing(const std::filesystem::path& path);

// 32 bytes from exactly 64 ASCII hex characters (either case), else none.
std::optional<std::array<std::uint8_t, 32>> parse_hex32(std::string_view text);

std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace zyl::store::nodeid

template <>
struct fmt::formatter<zyl::store::nodeid::NodeKeyError> : fmt::formatter<std::string_view> {
  auto format(const zyl::store::nodeid::NodeKeyError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
