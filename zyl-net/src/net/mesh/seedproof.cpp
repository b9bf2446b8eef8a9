// Seed proofs: a subnet seed's mesh key, the keyed proof of knowing it, and the offer and proof
// messages.
#include "zyl/net/mesh/seedproof.hpp"

#include <algorithm>

#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <sodium.h>

#include "zyl/store/text.hpp"

namespace zyl::net::mesh::seedproof {
namespace {

// Most significant byte first, so 258 goes out as 00 00 01 02. get_u32 reads the same order back,
// and mesh_key feeds these bytes to the key derivation, so another order would change the derived
// keys as well as the messages.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_raw(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}
void put_raw(std::vector<std::uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads four bytes with no bounds check, so the caller must have made sure they are there. Each
// byte that is shifted is widened to 32 unsigned bits first; a byte promoted to int could overflow
// when shifted by 24.
std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t get_u64(const std::uint8_t* p) {
  return (std::uint64_t{get_u32(p)} << 32) | get_u32(p + 4);
}

// HMAC-SHA-256 in the shape nettle's HKDF calls it.
void hmac_update(void* ctx, std::size_t n, const std::uint8_t* data) {
  hmac_sha256_update(static_cast<hmac_sha256_ctx*>(ctx), n, data);
}
void hmac_digest(void* ctx, std::size_t n, std::uint8_t* out) {
  hmac_sha256_digest(static_cast<hmac_sha256_ctx*>(ctx), n, out);
}

// Lengths on this wire are 32 bits; a name cannot be longer than a frame.
std::uint32_t len32(std::size_t n) {
  return static_cast<std::uint32_t>(n);
}

// Decodes the two kinds that are a bare payload. The kind byte is already gone, so anything but
// exactly 32 bytes is refused, whether short or with bytes left over.
template <class Fixed>
std::optional<SeedProofMessage> fixed_payload(std::span<const std::uint8_t> rest) {
  if (rest.size() != 32) return std::nullopt;
  Fixed f;
  std::copy(rest.begin(), rest.end(), f.payload.begin());
  return SeedProofMessage(std::move(f));
}

// The layout is the nonce, a 32-bit count, then each name as a 32-bit length and its UTF-8 bytes.
// One bad name refuses the whole offer.
std::optional<SeedProofMessage> decode_offer(std::span<const std::uint8_t> rest) {
  if (rest.size() < kNonceLen + 4) return std::nullopt;
  SubnetOffer offer;
  std::copy_n(rest.begin(), kNonceLen, offer.nonce.begin());
  std::uint32_t count = get_u32(rest.data() + kNonceLen);
  std::size_t pos = kNonceLen + 4;
  // Room for a few names only; a count from the wire sizes nothing.
  offer.names.reserve(std::min<std::size_t>(count, kNamesReserve));
  for (std::uint32_t i = 0; i < count; ++i) {
    // pos never passes rest.size(), so this subtraction cannot wrap, and comparing against what is
    // left avoids a sum pos + n that could overflow. A count larger than the names really sent
    // ends here once the bytes run out.
    if (rest.size() - pos < 4) return std::nullopt;
    std::size_t n = get_u32(rest.data() + pos);
    pos += 4;
    if (rest.size() - pos < n) return std::nullopt;
    std::string_view name(reinterpret_cast<const char*>(rest.data() + pos), n);
    if (!store::text::is_utf8(name)) return std::nullopt;
    offer.names.emplace_back(name);
    pos += n;
  }
  if (pos != rest.size()) return std::nullopt;
  return SeedProofMessage(std::move(offer));
}

std::optional<SeedProofMessage> decode_proofs(std::span<const std::uint8_t> rest) {
  if (rest.size() < 4) return std::nullopt;
  std::uint32_t count = get_u32(rest.data());
  if (count > kMaxProofPairs) return std::nullopt;
  // The size must match the count exactly: two pairs need 4 + 2 * (8 + kProofLen) bytes. This one
  // check is what keeps the unchecked reads in the loop below within bounds.
  if (rest.size() != 4 + std::size_t{count} * (8 + kProofLen)) return std::nullopt;
  SubnetProofs proofs;
  const std::uint8_t* p = rest.data() + 4;
  for (std::uint32_t i = 0; i < count; ++i, p += 8 + kProofLen) {
    ProofPair pair;
    pair.epoch = get_u64(p);
    std::copy_n(p + 8, kProofLen, pair.proof.begin());
    proofs.proofs.push_back(pair);
  }
  return SeedProofMessage(std::move(proofs));
}

}  // namespace

// The label is hashed into every proof, so changing its text makes proofs from the two ends
// disagree.
std::string_view role_label(SeedProofRole role) {
  return role == SeedProofRole::Dialer ? "dialer" : "acceptor";
}

SeedProofRole peer_role(SeedProofRole role) {
  return role == SeedProofRole::Dialer ? SeedProofRole::Acceptor : SeedProofRole::Dialer;
}

// HKDF-SHA-256 over the seed, with label, name and epoch as the info. The length before the name
// and the fixed eight bytes of the epoch keep two different pairs of name and epoch from giving
// the same info.
MeshKey mesh_key(std::span<const std::uint8_t> seed, std::string_view name, std::uint64_t epoch) {
  std::vector<std::uint8_t> info;
  info.reserve(kMeshKeyLabel.size() + 4 + name.size() + 8);
  put_raw(info, kMeshKeyLabel);
  put_u32(info, len32(name.size()));
  put_raw(info, name);
  put_u64(info, epoch);

  // No salt: the extract step keys HMAC with 32 zero bytes.
  static constexpr std::uint8_t kZeroSalt[SHA256_DIGEST_SIZE] = {};
  std::uint8_t prk[SHA256_DIGEST_SIZE];
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, sizeof kZeroSalt, kZeroSalt);
  hkdf_extract(&ctx, &hmac_update, &hmac_digest, SHA256_DIGEST_SIZE, seed.size(),
               seed.data(), prk);
  MeshKey out{};
  // Both HKDF steps expect a context that is already keyed: the extract step with the salt, the
  // expand step with the extracted key. The context is therefore keyed anew here.
  hmac_sha256_set_key(&ctx, sizeof prk, prk);
  hkdf_expand(&ctx, &hmac_update, &hmac_digest, SHA256_DIGEST_SIZE, info.size(),
              info.data(), out.size(), out.data());
  sodium_memzero(prk, sizeof prk);
  sodium_memzero(&ctx, sizeof ctx);
  return out;
}

// An HMAC under the mesh key. Both ends must feed the same fields in the same order, dialer before
// acceptor whoever computes it. The role is part of the input, so a proof made as dialer does not
// pass as the acceptor's.
Proof proof(const ProofInput& input, const MeshKey& key, SeedProofRole role) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), key.data());
  auto update = [&ctx](std::span<const std::uint8_t> b) { hmac_sha256_update(&ctx, b.size(), b.data()); };
  std::uint8_t num[8];
  update(bytes_of(kProofLabel));
  update(bytes_of(role_label(role)));
  std::uint32_t n = len32(input.subnet.size());
  for (int i = 0; i < 4; ++i) num[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  update({num, 4});
  update(bytes_of(input.subnet));
  for (int i = 0; i < 8; ++i) num[i] = static_cast<std::uint8_t>(input.epoch >> (56 - 8 * i));
  update({num, 8});
  update(input.dialer_key.bytes());
  update(input.acceptor_key.bytes());
  update(input.dialer_nonce);
  update(input.acceptor_nonce);
  Proof out{};
  hmac_sha256_digest(&ctx, out.size(), out.data());
  sodium_memzero(&ctx, sizeof ctx);
  return out;
}

// The role is that of the side that made the received proof, since the proof is computed again
// with it and compared in constant time.
bool verify(const ProofInput& input, const MeshKey& key, SeedProofRole role,
            std::span<const std::uint8_t> received) {
  Proof want = proof(input, key, role);
  // Must come before the comparison, which reads want.size() bytes from both buffers.
  if (received.size() != want.size()) return false;
  return sodium_memcmp(want.data(), received.data(), want.size()) == 0;
}

std::vector<std::uint8_t> encode_msg(const SeedProofMessage& msg) {
  std::vector<std::uint8_t> out;
  // The kind byte is the variant's index, so the order of the alternatives in SeedProofMessage is
  // part of the wire format and must agree with the cases in decode_msg.
  out.push_back(static_cast<std::uint8_t>(msg.index()));
  if (auto* r0 = std::get_if<Reserved0>(&msg)) {
    put_raw(out, r0->payload);
  } else if (auto* r1 = std::get_if<Reserved1>(&msg)) {
    put_raw(out, r1->payload);
  } else if (auto* offer = std::get_if<SubnetOffer>(&msg)) {
    put_raw(out, offer->nonce);
    put_u32(out, len32(offer->names.size()));
    for (const auto& name : offer->names) {
      put_u32(out, len32(name.size()));
      put_raw(out, name);
    }
  } else {
    const auto& proofs = std::get<SubnetProofs>(msg);
    put_u32(out, len32(proofs.proofs.size()));
    for (const auto& pair : proofs.proofs) {
      put_u64(out, pair.epoch);
      put_raw(out, pair.proof);
    }
  }
  return out;
}

std::optional<SeedProofMessage> decode_msg(std::span<const std::uint8_t> body) {
  if (body.empty()) return std::nullopt;
  auto rest = body.subspan(1);
  switch (body[0]) {
    case 0:
      return fixed_payload<Reserved0>(rest);
    case 1:
      return fixed_payload<Reserved1>(rest);
    case 2:
      return decode_offer(rest);
    case 3:
      return decode_proofs(rest);
    default:
      return std::nullopt;
  }
}

}  // namespace zyl::net::mesh::seedproof
