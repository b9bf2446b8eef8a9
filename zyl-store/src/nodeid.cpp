// The node key file: loading, creating it once and private, and parsing node ids.
#include "zyl/store/nodeid.hpp"

#include "zyl/platform/filelock.hpp"
#include "zyl/proto/hex.hpp"
#include "zyl/store/atomic.hpp"
#include "zyl/store/document.hpp"
#include "zyl/store/perch.hpp"
#include "zyl/store/text.hpp"

namespace zyl::store::nodeid {
namespace fs = std::filesystem;
namespace {

// Keeps the message but not the error's kind, so callers of the public functions cannot tell
// NotFound from other failures except by its text.
NodeKeyError io(const IoError& e) {
  return {NodeKeyError::Kind::Io, e.message};
}

NodeKeyError io(std::string_view step, const fs::path& file, const IoError& e) {
  return {NodeKeyError::Kind::Io, fmt::format("{} {}: {}", step, file.string(), e.message)};
}

// The key in the file's text, or Malformed.
KeyResult from_text(std::string_view content) {
  // Trimming lets a key file that ends in a line break still count as exactly 64 digits.
  auto seed = parse_hex32(text::trim(content));
  if (!seed) return std::unexpected(NodeKeyError{NodeKeyError::Kind::Malformed, {}});
  return proto::identity::signing_key_from_bytes(*seed);
}

}  // namespace

std::string NodeKeyError::text() const {
  if (kind == Kind::Malformed) return "node key malformed";
  return fmt::format("node key io: {}", message);
}

std::optional<std::array<std::uint8_t, 32>> parse_hex32(std::string_view s) {
  // Two digits make one byte, so 64 digits fill the 32-byte array exactly. The copy below has no
  // bound of its own and relies on this test.
  if (s.size() != 64) return std::nullopt;
  auto bytes = hex::decode(s);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  return hex::encode(bytes);
}

// Returns the existing key, or makes one if the file is missing. The first read takes no lock, so
// the usual case of an existing key costs one read.
KeyResult load_or_create(const fs::path& path) {
  auto content = text::read_utf8(path);
  if (content) return from_text(*content);
  // Only a missing file leads on to creation. One that cannot be read, or whose text is malformed,
  // ends in an error, so an existing key is not replaced by a new identity.
  if (content.error().kind != ErrorKind::NotFound)
    return std::unexpected(io("reading", path, content.error()));

  fs::path parent = path.parent_path();
  if (!parent.empty())
    if (auto r = document::create_folders(parent); !r)
      return std::unexpected(io("creating folder", parent, r.error()));
  // Two creators must not each write a key of their own: serialise on the
  // folder and look again, since another creator may have finished meanwhile.
  auto lock = platform::FileLock::exclusive_folder(parent);
  if (!lock) return std::unexpected(io(lock.error()));
  // This second read decides: a creator that held the lock before has its key on disk by now, and
  // that key is returned in place of a new one.
  content = text::read_utf8(path);
  if (content) return from_text(*content);
  if (content.error().kind != ErrorKind::NotFound)
    return std::unexpected(io("reading", path, content.error()));

  auto key = proto::identity::generate_key();
  std::string hex_seed = to_hex(key.seed());
  auto written = atomic::write_atomic(path, hex_seed, atomic::kSecret);
  std::fill(hex_seed.begin(), hex_seed.end(), '\0');
  // A key that could not be stored is not handed out; otherwise the caller would run under an
  // identity that the next start could not load.
  if (!written) return std::unexpected(io(written.error()));
  return key;
}

// Unlike load_or_create, treats a missing file as an Io error and creates nothing.
KeyResult load_existing(const fs::path& path) {
  auto content = text::read_utf8(path);
  if (!content) return std::unexpected(io("reading", path, content.error()));
  return from_text(*content);
}

KeyResult load_node_key() {
  return load_or_create(perch::node_key_path());
}

}  // namespace zyl::store::nodeid
