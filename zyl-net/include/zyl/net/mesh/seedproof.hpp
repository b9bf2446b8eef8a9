// Seed proofs: the mesh key of a subnet seed, the keyed proof that a node
// knows it, and the messages that carry offers and proofs.
//
// A proof is an HMAC-SHA-256 under the mesh key, bound to both endpoint ids,
// both sides' fresh nonces and the prover's role, so it is worth nothing in
// another exchange or sent back to the side that made it. Messages are bodies
// of length-prefixed frames; decoding never trusts a count from the wire to
// size anything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zyl/proto/identity.hpp"

namespace zyl::net::mesh::seedproof {

inline constexpr std::size_t kMkLen = 32;
inline constexpr std::size_t kNonceLen = 32;
inline constexpr std::size_t kProofLen = 32;
// Largest frame body any read of the exchange accepts.
inline constexpr std::size_t kMaxFrame = 65536;
// At most this many names get room before they are actually read.
inline constexpr std::size_t kNamesReserve = 64;
inline constexpr std::size_t kMaxProofPairs = 2;

inline constexpr std::string_view kMeshKeyLabel = "zyl-core/mesh/mk/v1";
inline constexpr std::string_view kProofLabel = "zyl-core/mesh/seedproof/v1";

using MeshKey = std::array<std::uint8_t, kMkLen>;
using Nonce = std::array<std::uint8_t, kNonceLen>;
using Proof = std::array<std::uint8_t, kProofLen>;
using proto::identity::VerifyingKey;

// The end that opened the connection is the dialer.
enum class SeedProofRole : std::uint8_t { Dialer = 0, Acceptor = 1 };

// "dialer" or "acceptor".
std::string_view role_label(SeedProofRole role);
SeedProofRole peer_role(SeedProofRole role);

// Everything a proof is bound to; keys and nonces always in dialer, acceptor
// order, whichever side computes.
struct ProofInput {
  std::string subnet;
  std::uint64_t epoch = 0;
  VerifyingKey dialer_key;
  VerifyingKey acceptor_key;
  Nonce dialer_nonce{};
  Nonce acceptor_nonce{};
};

// HKDF-SHA-256, no salt, seed as input keying material, info =
// label || u32 len(name) || name || u64 epoch.
MeshKey mesh_key(std::span<const std::uint8_t> seed, std::string_view name, std::uint64_t epoch);
// HMAC-SHA-256 under the mesh key of label || role label || u32 len(subnet) ||
// subnet || u64 epoch || dialer key || acceptor key || dialer nonce || acceptor nonce.
Proof proof(const ProofInput& input, const MeshKey& key, SeedProofRole role);
// Constant-time comparison with the proof for `role`; a value that is not 32
// bytes long never matches.
bool verify(const ProofInput& input, const MeshKey& key, SeedProofRole role,
            std::span<const std::uint8_t> received);

// ---- messages ---------------------------------------------------------------

struct Reserved0 {
  std::array<std::uint8_t, 32> payload{};
  bool operator==(const Reserved0&) const = default;
};
struct Reserved1 {
  std::array<std::uint8_t, 32> payload{};
  bool operator==(const Reserved1&) const = default;
};
// A side's fresh nonce and the names it offers (dialer) or agrees to (acceptor).
struct SubnetOffer {
  Nonce nonce{};
  std::vector<std::string> names;
  bool operator==(const SubnetOffer&) const = default;
};
struct ProofPair {
  std::uint64_t epoch = 0;
  Proof proof{};
  bool operator==(const ProofPair&) const = default;
};
// One side's proofs for one agreed subnet: current first, then previous.
struct SubnetProofs {
  std::vector<ProofPair> proofs;  // at most kMaxProofPairs
  bool operator==(const SubnetProofs&) const = default;
};

// Kind bytes 0..3 in this order. Nobody sends the two reserved kinds; a
// receiver decodes them and the exchange treats them as unexpected.
using SeedProofMessage = std::variant<Reserved0, Reserved1, SubnetOffer, SubnetProofs>;

// The frame body: kind byte, then the payload, integers big-endian. Cannot fail.
std::vector<std::uint8_t> encode_msg(const SeedProofMessage& msg);
// None for an empty body, an unknown kind, a short or over-long payload, more
// than two proof pairs or a name that is not UTF-8.
std::optional<SeedProofMessage> decode_msg(std::span<const std::uint8_t> body);

}  // namespace zyl::net::mesh::seedproof
