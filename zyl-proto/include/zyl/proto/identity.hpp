// Node identity: Ed25519 key pairs (libsodium) and the hex form of their
// public keys, which is the node id peers, the access list and the serve gate
// compare.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zyl::proto::identity {

inline constexpr std::size_t kKeyBytes = 32;
using KeyBytes = std::array<std::uint8_t, kKeyBytes>;

// The error of key and id parsing.
struct IdentityError {
  enum class Kind { BadHex, BadLength, BadPublicKey };

  Kind kind = Kind::BadHex;
  // Byte counts; meaningful for BadLength only.
  std::size_t expected = 0;
  std::size_t got = 0;

  static IdentityError bad_hex() { return {Kind::BadHex, 0, 0}; }
  static IdentityError bad_length(std::size_t expected, std::size_t got) {
    return {Kind::BadLength, expected, got};
  }
  static IdentityError bad_public_key() { return {Kind::BadPublicKey, 0, 0}; }

  // "invalid hex", "bad length: expected {} bytes, got {}", "invalid ed25519 public key".
  std::string text() const;
  // The variant's name; for BadLength with its fields: "BadLength { expected: 32, got: 31 }".
  std::string debug() const;
  bool operator==(const IdentityError&) const = default;
};

// An Ed25519 public key that is a valid encoded point.
class VerifyingKey {
 public:
  const KeyBytes& bytes() const { return bytes_; }
  bool operator==(const VerifyingKey&) const = default;

 private:
  friend class SigningKey;
  friend std::expected<VerifyingKey, IdentityError> verifying_key_from_bytes(
      std::span<const std::uint8_t, kKeyBytes>);
  explicit VerifyingKey(const KeyBytes& b) : bytes_(b) {}
  KeyBytes bytes_{};
};

// An Ed25519 signing key: the 32-byte seed and the public key derived from it.
// The seed is wiped when the value goes away.
class SigningKey {
 public:
  explicit SigningKey(const KeyBytes& seed);
  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  ~SigningKey();

  const KeyBytes& seed() const { return seed_; }
  VerifyingKey verifying_key() const { return VerifyingKey(public_); }
  // libsodium's 64-byte secret key (seed then public key), for crypto_sign_*.
  std::array<std::uint8_t, 64> sodium_secret_key() const;

  bool operator==(const SigningKey& o) const { return seed_ == o.seed_; }

 private:
  KeyBytes seed_{};
  KeyBytes public_{};
};

// A fresh key from the operating system's random source (libsodium draws it
// with getrandom(2)).
SigningKey generate_key();
// Every 32-byte value is a valid seed.
SigningKey signing_key_from_bytes(const KeyBytes& seed);
KeyBytes secret_key_bytes(const SigningKey& key);
VerifyingKey verifying_key(const SigningKey& key);
// BadPublicKey unless the bytes are a canonical encoding of a point of the
// main subgroup (crypto_core_ed25519_is_valid_point).
std::expected<VerifyingKey, IdentityError> verifying_key_from_bytes(
    std::span<const std::uint8_t, kKeyBytes> bytes);
// The same for a slice of any length: BadLength unless it holds 32 bytes.
std::expected<VerifyingKey, IdentityError> verifying_key_from_slice(
    std::span<const std::uint8_t> bytes);
KeyBytes public_key_bytes(const VerifyingKey& key);
// The 64-character node id.
std::string public_key_hex(const VerifyingKey& key);
// Two lower-case digits per byte, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Parsers of hex identities: BadHex for an odd length or a non-hex character
// (either case accepted), BadLength when the bytes are not 32.
std::expected<KeyBytes, IdentityError> decode_hex32(std::string_view text);
std::expected<VerifyingKey, IdentityError> verifying_key_from_hex(std::string_view text);

}  // namespace zyl::proto::identity

namespace zyl {
using IdentityError = proto::identity::IdentityError;
}

template <>
struct fmt::formatter<zyl::proto::identity::IdentityError> : fmt::formatter<std::string_view> {
  auto format(const zyl::proto::identity::IdentityError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
