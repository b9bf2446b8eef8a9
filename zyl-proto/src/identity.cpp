// Node identity: Ed25519 key pairs through libsodium and the hex form of public keys.
#include "zyl/proto/identity.hpp"

#include <cstring>

#include <sodium.h>

#include "zyl/proto/fatal.hpp"
#include "zyl/proto/hex.hpp"

namespace zyl::proto::identity {
namespace {

// Creates Ed25519 keys from seeds and admits public keys from raw bytes, slices or hex text. The
// three ways in for a public key meet in verifying_key_from_bytes, which checks the point, so the
// slice and hex forms only settle length and digits first. The code that calls into libsodium for
// keys runs ensure_sodium beforehand; its static makes sodium_init run once even with several
// threads, and a failure is raised as fatal on each call.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("libsodium failed to initialise");
}

}  // namespace

std::string IdentityError::text() const {
  switch (kind) {
    case Kind::BadHex:
      return "invalid hex";
    case Kind::BadLength:
      return fmt::format("bad length: expected {} bytes, got {}", expected, got);
    case Kind::BadPublicKey:
      return "invalid ed25519 public key";
  }
  return "invalid hex";
}

std::string IdentityError::debug() const {
  switch (kind) {
    case Kind::BadHex:
      return "BadHex";
    case Kind::BadLength:
      // Doubled braces are fmt's escape for single ones, giving for example "BadLength { expected:
      // 32, got: 31 }".
      return fmt::format("BadLength {{ expected: {}, got: {} }}", expected, got);
    case Kind::BadPublicKey:
      return "BadPublicKey";
  }
  return "BadHex";
}

SigningKey::SigningKey(const KeyBytes& seed) : seed_(seed) {
  ensure_sodium();
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  // Fills public_ from the seed. libsodium also writes its long secret key, which contains the
  // seed, so that local copy is wiped at once.
  crypto_sign_seed_keypair(public_.data(), sk.data(), seed_.data());
  sodium_memzero(sk.data(), sk.size());
}

SigningKey::~SigningKey() {
  // Unlike a plain memset just before the object dies, sodium_memzero is not removed by the
  // optimiser.
  sodium_memzero(seed_.data(), seed_.size());
}

// libsodium's secret key is the seed followed by the public key, so it can be joined from the two
// fields without deriving anything again. The result contains the seed, and wiping it is left to
// the caller.
std::array<std::uint8_t, 64> SigningKey::sodium_secret_key() const {
  std::array<std::uint8_t, 64> sk{};
  std::memcpy(sk.data(), seed_.data(), seed_.size());
  std::memcpy(sk.data() + seed_.size(), public_.data(), public_.size());
  return sk;
}

SigningKey generate_key() {
  ensure_sodium();
  KeyBytes seed{};
  randombytes_buf(seed.data(), seed.size());
  SigningKey key(seed);
  // The key holds its own copy by now, so the local seed can go.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SigningKey signing_key_from_bytes(const KeyBytes& seed) {
  return SigningKey(seed);
}

KeyBytes secret_key_bytes(const SigningKey& key) {
  return key.seed();
}

VerifyingKey verifying_key(const SigningKey& key) {
  return key.verifying_key();
}

std::expected<VerifyingKey, IdentityError> verifying_key_from_bytes(
    std::span<const std::uint8_t, kKeyBytes> bytes) {
  ensure_sodium();
  // Rejects encodings that are not canonical, are not on the curve, or name a point of small order
  // or outside the main subgroup.
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1)
    return std::unexpected(IdentityError::bad_public_key());
  KeyBytes b{};
  std::memcpy(b.data(), bytes.data(), b.size());
  return VerifyingKey(b);
}

std::expected<VerifyingKey, IdentityError> verifying_key_from_slice(
    std::span<const std::uint8_t> bytes) {
  // Must come before first<kKeyBytes>(), which is undefined on a shorter span.
  if (bytes.size() != kKeyBytes)
    return std::unexpected(IdentityError::bad_length(kKeyBytes, bytes.size()));
  return verifying_key_from_bytes(bytes.first<kKeyBytes>());
}

KeyBytes public_key_bytes(const VerifyingKey& key) {
  return key.bytes();
}

std::string public_key_hex(const VerifyingKey& key) {
  return to_hex(key.bytes());
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  return hex::encode(bytes);
}

std::expected<KeyBytes, IdentityError> decode_hex32(std::string_view text) {
  auto bytes = hex::decode(text);
  if (!bytes) return std::unexpected(IdentityError::bad_hex());
  // The length is counted in decoded bytes: 62 digits report 31, while 63 digits already failed
  // above as bad hex.
  if (bytes->size() != kKeyBytes)
    return std::unexpected(IdentityError::bad_length(kKeyBytes, bytes->size()));
  KeyBytes out{};
  std::memcpy(out.data(), bytes->data(), out.size());
  return out;
}

std::expected<VerifyingKey, IdentityError> verifying_key_from_hex(std::string_view text) {
  auto bytes = decode_hex32(text);
  if (!bytes) return std::unexpected(bytes.error());
  return verifying_key_from_bytes(*bytes);
}

}  // namespace zyl::proto::identity
