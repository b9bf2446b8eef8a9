// The ceremony transcript, the pairing ids used as SPAKE2 identities and the confirmation tags.
#include "zyl/net/pairing/transcript.hpp"

#include <sodium/crypto_auth_hmacsha256.h>
#include <sodium/utils.h>

namespace zyl::net::pairing::transcript {
namespace {

// Separate labels keep the bytes hashed for an id apart from those of a confirmation tag.
constexpr std::string_view kIdLabel = "zyl-core/pairing/id/v1";
constexpr std::string_view kConfirmLabel = "zyl-core/pairing/confirm/v1";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return out;
}

// The prefix holds 32 bits, so a piece must be shorter than 4 GiB.
std::array<std::uint8_t, 4> be32(std::size_t n) {
  auto v = static_cast<std::uint32_t>(n);
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

void put(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
// The prefix fixes where each piece ends: "ab" then "c" encodes differently from "a" then "bc".
void put_lp(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  put(out, be32(b.size()));
  put(out, b);
}

// The HMAC is fed piece by piece; this keeps the length prefixes in one place.
struct Mac {
  crypto_auth_hmacsha256_state st;
  explicit Mac(std::span<const std::uint8_t> key) { crypto_auth_hmacsha256_init(&st, key.data(), key.size()); }
  // The state is derived from the key, so it is wiped however the scope ends.
  ~Mac() { sodium_memzero(&st, sizeof st); }
  void raw(std::span<const std::uint8_t> b) { crypto_auth_hmacsha256_update(&st, b.data(), b.size()); }
  void lp(std::span<const std::uint8_t> b) {
    raw(be32(b.size()));
    raw(b);
  }
  // Finalises the state, so it must be the last call on this object.
  Tag done() {
    Tag t{};
    crypto_auth_hmacsha256_final(&st, t.data());
    return t;
  }
};

}  // namespace

std::string_view role_label(Role role) { return role == Role::Initiator ? "initiator" : "responder"; }

// Both peers build these bytes on their own, so a change to the order, labels or widths breaks
// pairing with peers that lack it.
std::vector<std::uint8_t> pairing_id(const PairingTranscript& t, Role role) {
  std::vector<std::uint8_t> out;
  // 135 is the fixed part: 22 for the label, 13 for the prefixed role, 4 for the subnet's prefix,
  // 24 for the two numbers and 72 for the two keys.
  out.reserve(135 + t.subnet.size());
  put(out, bytes_of(kIdLabel));
  put_lp(out, bytes_of(role_label(role)));
  put_lp(out, bytes_of(t.subnet));
  put_lp(out, be64(t.epoch));
  put_lp(out, be64(t.step));
  put_lp(out, t.joiner_key.bytes());
  put_lp(out, t.responder_key.bytes());
  return out;
}

// The role is part of the input, so the two directions have different tags and a tag sent back to
// its maker does not verify.
Tag confirm_tag(const PairingTranscript& t, std::span<const std::uint8_t> key, Role role,
                std::span<const std::uint8_t> joiner_msg, std::span<const std::uint8_t> responder_msg) {
  Mac mac(key);
  mac.raw(bytes_of(kConfirmLabel));
  // Needs no prefix because both role labels are 9 bytes long.
  mac.raw(bytes_of(role_label(role)));
  mac.lp(joiner_msg);
  mac.lp(responder_msg);
  mac.lp(bytes_of(t.subnet));
  // The fields from here on have a fixed width, so they go in without prefixes.
  mac.raw(be64(t.epoch));
  mac.raw(be64(t.step));
  mac.raw(t.joiner_key.bytes());
  mac.raw(t.responder_key.bytes());
  return mac.done();
}

bool verify_confirm(const PairingTranscript& t, std::span<const std::uint8_t> key, Role role,
                    std::span<const std::uint8_t> joiner_msg, std::span<const std::uint8_t> responder_msg,
                    std::span<const std::uint8_t> received) {
  Tag want = confirm_tag(t, key, role, joiner_msg, responder_msg);
  // The comparison reads TAG_LEN bytes, so a shorter tag must be turned away first.
  if (received.size() != TAG_LEN) return false;
  // Compares in constant time, so the timing does not show how many leading bytes matched.
  return sodium_memcmp(want.data(), received.data(), TAG_LEN) == 0;
}

}  // namespace zyl::net::pairing::transcript
