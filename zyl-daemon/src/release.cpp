// Digest helpers: lower-case hex and SHA-256 as hex.
#include "zyl/daemon/release.hpp"

#include <array>

#include <sodium.h>

#include "zyl/proto/hex.hpp"

namespace zyl::daemon::release {

std::string hex(std::span<const std::uint8_t> bytes) {
  return zyl::hex::encode(bytes);
}

std::string hex(std::string_view bytes) {
  return zyl::hex::encode(bytes);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  static const int ready =
      sodium_init();  // SHA-256 itself needs no state; this keeps the library's rule
  (void)ready;
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return hex(digest);
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace zyl::daemon::release
