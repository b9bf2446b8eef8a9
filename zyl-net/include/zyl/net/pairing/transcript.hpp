// What binds a pairing ceremony's SPAKE2 exchange and its confirmation tags
// to the ceremony: the transcript both sides build, the pairing ids used as
// SPAKE2 identities and the HMAC-SHA-256 confirmation tags.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zyl/proto/identity.hpp"

namespace zyl::net::pairing::transcript {

inline constexpr std::size_t TAG_LEN = 32;
using Tag = std::array<std::uint8_t, TAG_LEN>;

struct PairingTranscript {
  std::string subnet;
  std::uint64_t epoch = 0;
  std::uint64_t step = 0;
  proto::identity::VerifyingKey joiner_key;
  proto::identity::VerifyingKey responder_key;
};

// The joiner initiates (SPAKE2 side A), the responder responds (side B).
enum class Role { Initiator, Responder };
std::string_view role_label(Role role);  // "initiator" / "responder"

// 135 + subnet bytes: the id label, then length-prefixed role, subnet,
// epoch, step, joiner key and responder key.
std::vector<std::uint8_t> pairing_id(const PairingTranscript& t, Role role);

// HMAC-SHA-256 under `key` (any length) of the confirm label, the sender's
// role, both messages (the joiner's first) and the transcript.
Tag confirm_tag(const PairingTranscript& t, std::span<const std::uint8_t> key, Role role,
                std::span<const std::uint8_t> joiner_msg, std::span<const std::uint8_t> responder_msg);

// Constant-time; a tag of any length but 32 is a mismatch.
bool verify_confirm(const PairingTranscript& t, std::span<const std::uint8_t> key, Role role,
                    std::span<const std::uint8_t> joiner_msg, std::span<const std::uint8_t> responder_msg,
                    std::span<const std::uint8_t> received);

}  // namespace zyl::net::pairing::transcript
