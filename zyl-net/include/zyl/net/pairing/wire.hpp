// Pairing frames: the length-prefixed binary frames of a ceremony on one
// bidirectional stream of a "zyl-core/pair/0" connection, the errors of
// pairing's wire layer and ceremony, and the small steps around frames.
//
// On the stream a frame is a u32 body length (1 to 65,536) and the body; a
// body is a wire tag byte and the kind's fields (u8, u64, raw bytes, or a
// u32-length-prefixed field of at most 65,536 bytes). Integers are
// big-endian. Nothing read from a frame sizes an allocation before the
// bytes behind it are there: the body buffer is allocated only after its
// length is checked, and roster lists grow as entries are read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "zyl/net/pairing/spake.hpp"
#include "zyl/net/pairing/totp.hpp"
#include "zyl/net/pairing/transcript.hpp"
#include "zyl/platform/quic.hpp"
#include "zyl/proto/identity.hpp"
#include "zyl/store/roster.hpp"

namespace zyl::net::pairing::wire {

using transcript::TAG_LEN;
using totp::TOTP_SEED_LEN;
using Bytes = std::vector<std::uint8_t>;
using Seed = std::array<std::uint8_t, TOTP_SEED_LEN>;

inline constexpr std::size_t kMaxFrame = 65536;
inline constexpr std::size_t kMaxField = 65536;

// ---- errors -------------------------------------------------------------------

// Why a responder will not start a ceremony now (the rate limiter's answer).
struct CeremonyRefusal {
  enum class Kind { Busy, RetryIn };
  Kind kind = Kind::Busy;
  std::uint64_t secs = 0;  // RetryIn only

  static CeremonyRefusal busy() { return {Kind::Busy, 0}; }
  static CeremonyRefusal retry_in(std::uint64_t s) { return {Kind::RetryIn, s}; }
  // "a pairing ceremony is already active for this subnet" /
  // "pairing rate-limited — retry in {}s".
  std::string text() const;
  bool operator==(const CeremonyRefusal&) const = default;
};

struct PairingError {
  enum class Kind { Io, Protocol, Refused, StepOutsideWindow, UnknownSubnet, Spake };
  Kind kind = Kind::Protocol;
  std::string detail;         // Io and Protocol: the inner text; UnknownSubnet: the name
  CeremonyRefusal refusal{};  // Refused only
  spake::SpakeError spake{};  // Spake only

  static PairingError io(std::string t) { return {Kind::Io, std::move(t), {}, {}}; }
  static PairingError protocol(std::string t) { return {Kind::Protocol, std::move(t), {}, {}}; }
  static PairingError refused(CeremonyRefusal r) { return {Kind::Refused, {}, r, {}}; }
  static PairingError step_outside_window() { return {Kind::StepOutsideWindow, {}, {}, {}}; }
  static PairingError unknown_subnet(std::string name) { return {Kind::UnknownSubnet, std::move(name), {}, {}}; }
  static PairingError from_spake(spake::SpakeError e) { return {Kind::Spake, {}, {}, std::move(e)}; }

  // "pairing wire io: {}", "pairing wire protocol error: {}", "pairing
  // refused: {}", "pairing rejected: TOTP step outside the ±1 window",
  // "pairing rejected: unknown subnet {}", or the SpakeError's own text.
  std::string text() const;
  bool operator==(const PairingError&) const = default;
};

template <class T>
using Result = std::expected<T, PairingError>;

// ---- frames ---------------------------------------------------------------------

enum class AbortReason : std::uint8_t {
  Busy = 1,
  RateLimited = 2,
  StepOutsideWindow = 3,
  UnknownSubnet = 4,
  ResponderFailed = 5,
  JoinerConfirmFailed = 6,
};

struct JoinerIntro {
  std::string label;
  std::string machine_id;
  bool operator==(const JoinerIntro&) const = default;
};

struct Hello {
  std::string subnet;
  std::uint64_t step = 0;
  std::optional<JoinerIntro> intro;
  bool operator==(const Hello&) const = default;
};
struct Announce {
  std::uint64_t epoch = 0;
  bool operator==(const Announce&) const = default;
};
struct Spake1 {
  Bytes msg;
  bool operator==(const Spake1&) const = default;
};
struct Spake2 {
  Bytes msg;
  transcript::Tag tag{};
  bool operator==(const Spake2&) const = default;
};
struct Confirm {
  transcript::Tag tag{};
  bool operator==(const Confirm&) const = default;
};
struct Done {
  bool ok = false;
  bool operator==(const Done&) const = default;
};
// Roster records arrive with an empty `subnet`; apply_roster fills it in.
struct SeedFrame {
  Seed seed{};
  std::uint64_t epoch = 0;
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  bool operator==(const SeedFrame&) const = default;
};
struct Abort {
  std::uint8_t reason = 0;  // an AbortReason value, or anything a peer sent
  std::uint64_t retry_after_secs = 0;
  bool operator==(const Abort&) const = default;
};

struct PairingFrame {
  std::variant<Hello, Announce, Spake1, Spake2, Confirm, Done, SeedFrame, Abort> body;
  // "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed", "Abort".
  std::string_view kind_name() const;
  bool operator==(const PairingFrame&) const = default;
};

// ---- body codec ------------------------------------------------------------------

// A cursor over one frame body; every read past its end is "frame truncated".
class FrameReader {
 public:
  explicit FrameReader(std::span<const std::uint8_t> body) : body_(body) {}
  Result<std::span<const std::uint8_t>> take(std::size_t n);
  Result<std::uint8_t> read_u8();
  Result<std::uint32_t> read_u32();
  Result<std::uint64_t> read_u64();
  Result<transcript::Tag> read_tag();
  // A u32 length of at most 65,536, then that many bytes.
  Result<std::span<const std::uint8_t>> read_field();
  std::size_t remaining() const { return body_.size() - pos_; }

 private:
  std::span<const std::uint8_t> body_;
  std::size_t pos_ = 0;
};

// Appends a u32 length (the low 32 bits of the size) and the bytes.
void put_field(Bytes& body, std::span<const std::uint8_t> bytes);

Bytes encode_hello(std::string_view subnet, std::uint64_t step, const std::optional<JoinerIntro>& intro);
Bytes encode_announce(std::uint64_t epoch);
Bytes encode_spake1(std::span<const std::uint8_t> msg);
Bytes encode_spake2(std::span<const std::uint8_t> msg, const transcript::Tag& tag);
Bytes encode_confirm(const transcript::Tag& tag);
Bytes encode_done(bool ok);
Bytes encode_seed(const Seed& seed, std::uint64_t epoch, std::span<const store::RosterEntry> members,
                  std::span<const store::Tombstone> tombstones);
Bytes encode_abort(AbortReason reason, std::uint64_t retry_after_secs);

Result<PairingFrame> decode(std::span<const std::uint8_t> body);
// The UTF-8 text of a field, or Protocol "{context} not utf-8".
Result<std::string> read_text(std::span<const std::uint8_t> bytes, std::string_view context);
// The member and tombstone lists at the end of a Seed body.
Result<std::pair<std::vector<store::RosterEntry>, std::vector<store::Tombstone>>> read_roster(FrameReader& r);

// ---- on the stream -----------------------------------------------------------------

using platform::quic::Connection;
using platform::quic::RecvStream;
using platform::quic::SendStream;
template <class T>
using Task = platform::quic::Task<T>;

Task<Result<PairingFrame>> read_frame(RecvStream& rx);
Task<Result<void>> write_frame(SendStream& tx, std::span<const std::uint8_t> body);
// Writes an Abort and finishes the send side (whose outcome is ignored).
Task<Result<void>> send_abort(SendStream& tx, AbortReason reason, std::uint64_t retry_after_secs);

// ---- ceremony helpers ------------------------------------------------------------------

// The six-digit code text of the seed at a step, zero-padded.
std::string code_text(std::span<const std::uint8_t, TOTP_SEED_LEN> seed, std::uint64_t step);
// The joiner's error for a received Abort.
PairingError abort_to_error(std::uint8_t reason, std::uint64_t retry_after_secs, std::string_view subnet);
// Protocol "expected {wanted}, got {kind}".
PairingError unexpected_frame(std::string_view wanted, const PairingFrame& got);
// The peer's authenticated Ed25519 key, or Protocol "invalid remote id: {}".
Result<proto::identity::VerifyingKey> remote_key(const Connection& conn);
Result<proto::identity::VerifyingKey> remote_key_from(std::span<const std::uint8_t> id_bytes);
// |a - b| < 2.
constexpr bool step_in_window(std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) < 2; }
// The joiner's use of a received Seed's lists: upsert each member and add
// each tombstone under `subnet`; the roster is changed in memory only.
void apply_roster(store::RosterStore& roster, std::string_view subnet, std::vector<store::RosterEntry> members,
                  std::vector<store::Tombstone> tombstones);

}  // namespace zyl::net::pairing::wire

template <>
struct fmt::formatter<zyl::net::pairing::wire::PairingError> : fmt::formatter<std::string_view> {
  auto format(const zyl::net::pairing::wire::PairingError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
template <>
struct fmt::formatter<zyl::net::pairing::wire::CeremonyRefusal> : fmt::formatter<std::string_view> {
  auto format(const zyl::net::pairing::wire::CeremonyRefusal& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
