// SPAKE2 over Ed25519 keyed by the pairing code, and the key confirmation both ways.
#include "zyl/net/pairing/spake.hpp"

#include <algorithm>

#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <sodium/crypto_core_ed25519.h>
#include <sodium/crypto_hash_sha256.h>
#include <sodium/crypto_scalarmult_ed25519.h>
#include <sodium/utils.h>

#include "zyl/proto/fatal.hpp"

namespace zyl::net::pairing::spake {
namespace {

using Point = std::array<std::uint8_t, 32>;

// python-spake2's arbitrary_element(b"M") and (b"N"): HKDF-SHA-256 of the
// seed to 48 bytes, mod p as y, the first y upwards on the curve (x even),
// times 8. Fixed values of the construction, not secrets.
constexpr Point kM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
                      0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
// Side A blinds its message with M and side B with N; finish subtracts the other side's point.
constexpr Point kN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
                      0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& a) {
  // Unlike a plain memset, sodium_memzero is not optimised away when the array is about to die.
  sodium_memzero(a.data(), a.size());
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> b) {
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), b.data(), b.size());
  return out;
}

// HKDF-SHA-256 with an empty salt (HMAC keyed by 32 zero bytes), info
// "SPAKE2 pw", 48 bytes read big-endian and reduced mod L.
std::array<std::uint8_t, 32> password_scalar(std::span<const std::uint8_t> pw) {
  static constexpr std::string_view kInfo = "SPAKE2 pw";
  // An empty span may carry a null data pointer, so an empty password is passed as this byte's
  // address with length 0.
  static const std::uint8_t kEmpty = 0;
  hmac_sha256_ctx ctx;
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> salt{};
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> prk{};
  std::array<std::uint8_t, 48> okm{};
  // Extract step: the HMAC is keyed by the salt and the password is the message.
  hmac_sha256_set_key(&ctx, salt.size(), salt.data());
  hkdf_extract(&ctx, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
               reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE, pw.size(),
               pw.empty() ? &kEmpty : pw.data(), prk.data());
  // Expand step: the same context is keyed again, now with the extracted key, before the info
  // string is fed in.
  hmac_sha256_set_key(&ctx, prk.size(), prk.data());
  hkdf_expand(&ctx, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
              reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE, kInfo.size(),
              reinterpret_cast<const std::uint8_t*>(kInfo.data()), okm.size(), okm.data());
  // libsodium reduces 64 little-endian bytes.
  std::array<std::uint8_t, 64> wide{};
  // The 48 bytes are big-endian, so reversing them puts the least significant byte first. The
  // upper 16 bytes of wide stay zero and the number is unchanged.
  std::reverse_copy(okm.begin(), okm.end(), wide.begin());
  std::array<std::uint8_t, 32> s{};
  crypto_core_ed25519_scalar_reduce(s.data(), wide.data());
  sodium_memzero(&ctx, sizeof ctx);
  wipe(prk);
  wipe(okm);
  wipe(wide);
  return s;
}

}  // namespace

// Copies the bytes and then wipes the source, so after a move only one object holds the key.
SharedKey::SharedKey(SharedKey&& o) noexcept : bytes_(o.bytes_) { wipe(o.bytes_); }
SharedKey& SharedKey::operator=(SharedKey&& o) noexcept {
  // Without this test a self-move would wipe the key it is meant to keep.
  if (this != &o) {
    bytes_ = o.bytes_;
    wipe(o.bytes_);
  }
  return *this;
}
SharedKey::~SharedKey() { wipe(bytes_); }

// Computes own = x·B + pw·M for side A, or x·B + pw·N for side B, and writes it to out. The
// returned state keeps x and pw for the one finish call that must follow. Both sides must pass
// id_a and id_b in the same order, whichever side they play.
Spake2 Spake2::start(Side side, std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                     std::span<const std::uint8_t> id_b, Message& out) {
  Spake2 s;
  s.side_ = side;
  s.pw_ = password_scalar(password);
  s.pw_hash_ = sha256(password);
  // Hashing brings identities of any length to 32 bytes, so finish can join them without length
  // prefixes.
  s.id_a_hash_ = sha256(id_a);
  s.id_b_hash_ = sha256(id_b);
  crypto_core_ed25519_scalar_random(s.x_.data());
  Point xb{}, blind{};
  const Point& mine = side == Side::A ? kM : kN;
  // Neither can fail: x is never 0, and a zero password scalar has
  // probability 2^-252.
  if (crypto_scalarmult_ed25519_base_noclamp(xb.data(), s.x_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(blind.data(), s.pw_.data(), mine.data()) != 0 ||
      crypto_core_ed25519_add(s.own_.data(), xb.data(), blind.data()) != 0)
    fatal("spake2 start: group operation failed");
  wipe(xb);
  // Message layout: one side byte, then the 32-byte point.
  out.assign(kMessageLen, 0);
  out[0] = static_cast<std::uint8_t>(side);
  std::copy(s.own_.begin(), s.own_.end(), out.begin() + 1);
  return s;
}

Spake2::Spake2(Spake2&& o) noexcept
    : side_(o.side_),
      finished_(o.finished_),
      x_(o.x_),
      pw_(o.pw_),
      pw_hash_(o.pw_hash_),
      id_a_hash_(o.id_a_hash_),
      id_b_hash_(o.id_b_hash_),
      own_(o.own_) {
  wipe(o.x_);
  wipe(o.pw_);
  wipe(o.pw_hash_);
  // Marks the source as used, so a finish on it ends in fatal instead of running with wiped
  // scalars.
  o.finished_ = true;
}

Spake2::~Spake2() {
  wipe(x_);
  wipe(pw_);
  wipe(pw_hash_);
}

// Turns the peer's message into the shared key. A wrong password is not detected here: the two
// sides just get different keys, which the confirmation tags then expose.
std::expected<SharedKey, std::string> Spake2::finish(std::span<const std::uint8_t> peer) {
  if (finished_) fatal("spake2 finish called twice");
  // Set before the peer's message is examined, so a rejected message uses up the state as well and
  // x never serves two attempts.
  finished_ = true;
  if (peer.size() != kMessageLen) return std::unexpected("invalid length");
  const auto other = side_ == Side::A ? Side::B : Side::A;
  // Each side accepts only the opposite side byte, which also turns away its own message sent back
  // to it.
  if (peer[0] != static_cast<std::uint8_t>(other)) return std::unexpected("bad side");
  Point theirs{};
  std::copy(peer.begin() + 1, peer.end(), theirs.begin());
  // Canonical, on the curve, in the prime-order subgroup, not of small order.
  if (!crypto_core_ed25519_is_valid_point(theirs.data())) return std::unexpected("corrupt message");

  // The peer blinded with its own point. Side A gets y·B + pw·N, subtracts pw·N and multiplies by
  // x, giving x·y·B; side B reaches the same point from x·B + pw·M.
  const Point& unblind = side_ == Side::A ? kN : kM;
  Point pw_u{}, diff{}, k{};
  bool ok = crypto_scalarmult_ed25519_noclamp(pw_u.data(), pw_.data(), unblind.data()) == 0 &&
            crypto_core_ed25519_sub(diff.data(), theirs.data(), pw_u.data()) == 0 &&
            // Fails only when the peer sent exactly pw·N (or pw·M): the identity.
            crypto_scalarmult_ed25519_noclamp(k.data(), x_.data(), diff.data()) == 0;
  // Wiped ahead of the branch so that the failure path clears them too; pw_hash_ is still needed
  // for the key and goes later, or in the destructor.
  wipe(x_);
  wipe(pw_);
  wipe(diff);
  if (!ok) {
    wipe(k);
    return std::unexpected("corrupt message");
  }
  // Ordered by side, not by sender: A's message comes first on both ends, otherwise the hashes
  // would differ.
  const Point& x_msg = side_ == Side::A ? own_ : theirs;
  const Point& y_msg = side_ == Side::A ? theirs : own_;
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  // The key is the SHA-256 of six 32-byte pieces. Their fixed size marks the boundaries, and their
  // order must be the same on both sides.
  crypto_hash_sha256_update(&st, pw_hash_.data(), pw_hash_.size());
  crypto_hash_sha256_update(&st, id_a_hash_.data(), id_a_hash_.size());
  crypto_hash_sha256_update(&st, id_b_hash_.data(), id_b_hash_.size());
  crypto_hash_sha256_update(&st, x_msg.data(), x_msg.size());
  crypto_hash_sha256_update(&st, y_msg.data(), y_msg.size());
  crypto_hash_sha256_update(&st, k.data(), k.size());
  SharedKey key;
  crypto_hash_sha256_final(&st, key.mut().data());
  sodium_memzero(&st, sizeof st);
  wipe(k);
  wipe(pw_hash_);
  return key;
}

std::string SpakeError::text() const {
  if (kind == Kind::Handshake) return fmt::format("SPAKE2 handshake failed: {}", reason);
  return "key confirmation failed — pairing aborted";
}

namespace {

std::span<const std::uint8_t> code_bytes(std::string_view code) {
  return {reinterpret_cast<const std::uint8_t*>(code.data()), code.size()};
}

}  // namespace

// The joiner plays side A and the responder side B. The transcript enters through both ids, so
// peers that disagree on the subnet, epoch, step or either key derive different keys even with the
// same code.
JoinerStart start_joiner(transcript::PairingTranscript t, std::string_view code) {
  using transcript::Role;
  auto id_a = transcript::pairing_id(t, Role::Initiator);
  auto id_b = transcript::pairing_id(t, Role::Responder);
  Message msg;
  auto spake = Spake2::start(Spake2::Side::A, code_bytes(code), id_a, id_b, msg);
  // One copy goes out to the peer; the other stays in the handshake because the confirmation tags
  // cover it.
  Message own = msg;
  return JoinerStart{JoinerHandshake{std::move(spake), std::move(t), std::move(own)}, std::move(msg)};
}

std::expected<transcript::Tag, SpakeError> finish(JoinerHandshake&& state, std::span<const std::uint8_t> responder_msg,
                                                  std::span<const std::uint8_t> responder_tag) {
  using transcript::Role;
  // Takes the state over, so its secrets are wiped on every return and the caller cannot try again
  // with it.
  JoinerHandshake st = std::move(state);
  auto key = st.spake.finish(responder_msg);
  if (!key) return std::unexpected(SpakeError::handshake(std::move(key.error())));
  // The responder has to prove the key first. A peer with the wrong code therefore gets no tag
  // from the joiner.
  if (!transcript::verify_confirm(st.transcript, key->bytes(), Role::Responder, st.own, responder_msg, responder_tag))
    return std::unexpected(SpakeError::key_confirmation());
  // The initiator's tag, which the responder checks in verify_joiner_tag.
  return transcript::confirm_tag(st.transcript, key->bytes(), Role::Initiator, st.own, responder_msg);
}

// Runs start and finish in one call, since the joiner's message is already here. Success does not
// yet prove that the joiner knows the code: that takes verify_joiner_tag on the returned
// ResponderConfirm.
std::expected<ResponderReply, SpakeError> finish_responder(transcript::PairingTranscript t, std::string_view code,
                                                           std::span<const std::uint8_t> joiner_msg) {
  using transcript::Role;
  auto id_a = transcript::pairing_id(t, Role::Initiator);
  auto id_b = transcript::pairing_id(t, Role::Responder);
  Message msg;
  auto spake = Spake2::start(Spake2::Side::B, code_bytes(code), id_a, id_b, msg);
  auto key = spake.finish(joiner_msg);
  if (!key) return std::unexpected(SpakeError::handshake(std::move(key.error())));
  // The joiner's message goes first, as in finish, where the joiner passes its own message in that
  // place.
  auto tag = transcript::confirm_tag(t, key->bytes(), Role::Responder, joiner_msg, msg);
  // joiner_msg is only a view of the caller's buffer, so the state kept for the later check needs
  // its own copy.
  Message joiner(joiner_msg.begin(), joiner_msg.end());
  Message mine = msg;
  return ResponderReply{std::move(msg), tag,
                        ResponderConfirm{std::move(t), std::move(*key), std::move(joiner), std::move(mine)}};
}

std::expected<void, SpakeError> verify_joiner_tag(ResponderConfirm&& state, std::span<const std::uint8_t> joiner_tag) {
  // One attempt per state: the key moves into this local and is wiped on return, whether the tag
  // matches or not.
  ResponderConfirm st = std::move(state);
  if (!transcript::verify_confirm(st.transcript, st.key.bytes(), transcript::Role::Initiator, st.joiner_msg,
                                  st.responder_msg, joiner_tag))
    return std::unexpected(SpakeError::key_confirmation());
  return {};
}

}  // namespace zyl::net::pairing::spake
