// SPAKE2 over the Ed25519 group, keyed by the pairing code, and the key
// confirmation both ways that the ceremony runs on top of it.
//
// The SPAKE2 construction is the one of python-spake2 0.8 (and of the Rust
// spake2 crate) with its Ed25519 parameters, byte for byte, so either side
// interoperates with those: blinding elements M and N are its
// hash-to-group of the seeds "M" and "N"; the password scalar is
// HKDF-SHA-256(salt empty, info "SPAKE2 pw") to 48 bytes, big-endian, mod L;
// a message is a side byte ("A" or "B") then the 32-byte element; the key is
// SHA-256(SHA-256(pw) | SHA-256(idA) | SHA-256(idB) | X | Y | K). Group
// operations are libsodium's. Scalars and keys are wiped when dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zyl/net/pairing/transcript.hpp"

namespace zyl::net::pairing::spake {

inline constexpr std::size_t kMessageLen = 33;
using Message = std::vector<std::uint8_t>;

// 32 secret bytes, wiped when dropped or moved from.
class SharedKey {
 public:
  SharedKey() = default;
  SharedKey(const SharedKey&) = delete;
  SharedKey& operator=(const SharedKey&) = delete;
  SharedKey(SharedKey&& o) noexcept;
  SharedKey& operator=(SharedKey&& o) noexcept;
  ~SharedKey();
  std::span<const std::uint8_t, 32> bytes() const { return bytes_; }
  std::span<std::uint8_t, 32> mut() { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// One side of a plain SPAKE2 exchange.
class Spake2 {
 public:
  enum class Side : std::uint8_t { A = 0x41, B = 0x42 };

  // Draws a fresh random scalar; `out` receives the 33-byte message.
  static Spake2 start(Side side, std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                      std::span<const std::uint8_t> id_b, Message& out);

  Spake2(Spake2&& o) noexcept;
  Spake2& operator=(Spake2&&) = delete;
  Spake2(const Spake2&) = delete;
  ~Spake2();

  // The shared key, or the reason the peer's message is unusable: "invalid
  // length", "bad side" or "corrupt message". Usable once.
  std::expected<SharedKey, std::string> finish(std::span<const std::uint8_t> peer);

 private:
  Spake2() = default;
  Side side_ = Side::A;
  bool finished_ = false;
  std::array<std::uint8_t, 32> x_{};        // the random scalar
  std::array<std::uint8_t, 32> pw_{};       // the password scalar
  std::array<std::uint8_t, 32> pw_hash_{};  // SHA-256 of the password
  std::array<std::uint8_t, 32> id_a_hash_{};
  std::array<std::uint8_t, 32> id_b_hash_{};
  std::array<std::uint8_t, 32> own_{};  // our element, without the side byte
};

struct SpakeError {
  enum class Kind { Handshake, KeyConfirmation };
  Kind kind = Kind::Handshake;
  std::string reason;  // Handshake only

  static SpakeError handshake(std::string r) { return {Kind::Handshake, std::move(r)}; }
  static SpakeError key_confirmation() { return {Kind::KeyConfirmation, {}}; }
  // "SPAKE2 handshake failed: {}" / "key confirmation failed — pairing aborted".
  std::string text() const;
  bool operator==(const SpakeError&) const = default;
};

// The joiner between its Spake1 and the responder's Spake2.
struct JoinerHandshake {
  Spake2 spake;
  transcript::PairingTranscript transcript;
  Message own;
};

struct JoinerStart {
  JoinerHandshake state;
  Message message;  // for the Spake1 frame
};

// The responder between its Spake2 and the joiner's Confirm.
struct ResponderConfirm {
  transcript::PairingTranscript transcript;
  SharedKey key;
  Message joiner_msg;
  Message responder_msg;
};

struct ResponderReply {
  Message message;      // for the Spake2 frame
  transcript::Tag tag;  // likewise
  ResponderConfirm state;
};

JoinerStart start_joiner(transcript::PairingTranscript t, std::string_view code);
// The joiner's tag for its Confirm frame, once the responder's tag verified.
std::expected<transcript::Tag, SpakeError> finish(JoinerHandshake&& state, std::span<const std::uint8_t> responder_msg,
                                                  std::span<const std::uint8_t> responder_tag);
std::expected<ResponderReply, SpakeError> finish_responder(transcript::PairingTranscript t, std::string_view code,
                                                           std::span<const std::uint8_t> joiner_msg);
std::expected<void, SpakeError> verify_joiner_tag(ResponderConfirm&& state, std::span<const std::uint8_t> joiner_tag);

}  // namespace zyl::net::pairing::spake

template <>
struct fmt::formatter<zyl::net::pairing::spake::SpakeError> : fmt::formatter<std::string_view> {
  auto format(const zyl::net::pairing::spake::SpakeError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
