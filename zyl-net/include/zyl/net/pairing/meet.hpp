// The rendezvous meet: how a joiner that knows only a subnet's name finds a
// seed holder of it. Both sides derive, per 30-second step, the same Ed25519
// identity from the name; a seed holder binds a short-lived meet endpoint
// with it on "zyl-core/pair-meet/0", and a joiner dials the identities of the
// three steps around its own by id alone (local-network lookup finds them),
// sends a one-byte probe and is answered with the seed holder's main endpoint
// address record.
//
// Knowing the name is enough to learn a seed holder's address; the code is
// needed only in the ceremony that follows.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zyl/net/endpoint.hpp"
#include "zyl/proto/identity.hpp"

namespace zyl::net::pairing {

namespace rendezvous {

using Value = std::array<std::uint8_t, 32>;

// SHA-256 of "zyl-core/pairing/rendezvous/v1", the name's length as a u32,
// the name and the step as a u64 (big-endian).
Value value(std::span<const std::uint8_t> name, std::uint64_t step);
inline Value value(std::string_view name, std::uint64_t step) {
  return value(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()), step);
}
// The values of step - 1 (the step itself at 0), step and step + 1.
std::array<Value, 3> window(std::span<const std::uint8_t> name, std::uint64_t step);
inline std::array<Value, 3> window(std::string_view name, std::uint64_t step) {
  return window(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()), step);
}

}  // namespace rendezvous

namespace meet {

inline constexpr std::string_view kMeetAlpn = "zyl-core/pair-meet/0";
inline constexpr std::uint8_t kProbe = 0x01;
// Largest probe read and largest reply taken.
inline constexpr std::size_t kMaxProbe = 4096;
inline constexpr std::size_t kMaxReply = 4096;
inline constexpr std::chrono::seconds kProbeBound{7};
// A meet connection from which nothing is heard this long (no stream, no
// probe byte, none of the reply taken) is closed with kSilentCode: a
// stranger that says nothing holds its place no longer.
inline constexpr std::chrono::seconds kProbeSilence{5};
inline constexpr std::uint64_t kSilentCode = 3;

struct MeetError {
  enum class Kind { Endpoint, Protocol };
  Kind kind = Kind::Protocol;
  endpoint::EndpointError endpoint{};  // Endpoint only
  std::string detail;                  // Protocol only

  static MeetError from_endpoint(endpoint::EndpointError e) { return {Kind::Endpoint, std::move(e), {}}; }
  static MeetError protocol(std::string t) { return {Kind::Protocol, {}, std::move(t)}; }
  // "rendezvous meet: {}" or "rendezvous meet protocol error: {}".
  std::string text() const;
  bool operator==(const MeetError&) const = default;
};

template <class T>
using MeetResult = std::expected<T, MeetError>;

// The secret key of the meet endpoint for a rendezvous value: SHA-256 of
// "zyl-core/pairing/rendezvous-id/v1" and the value, used as the seed.
proto::identity::SigningKey rendezvous_id(const rendezvous::Value& value);

// Binds the meet endpoint of (name, step), offering only the meet ALPN.
endpoint::Task<std::expected<endpoint::QuicEndpoint, endpoint::EndpointError>> bind_meet_endpoint(
    std::string_view name, std::uint64_t step, endpoint::RelayChoice relay, bool no_address_lookup,
    endpoint::BindMode mode);

// Serves one established meet connection: reads the probe (at most 4,096
// bytes, not looked at), answers with `reply` and returns once the joiner
// has closed the connection, or it has been silent for kProbeSilence (an
// error unless it had its answer).
endpoint::Task<MeetResult<void>> answer_connection(endpoint::Connection conn, endpoint::EndpointAddr reply);

// The next incoming meet connection, served as answer_connection does.
endpoint::Task<MeetResult<void>> answer_probe(const endpoint::QuicEndpoint& meet_ep, endpoint::EndpointAddr reply);

// One probe of `peer`: the address record it answers.
endpoint::Task<MeetResult<endpoint::EndpointAddr>> meet(const endpoint::QuicEndpoint& ep, endpoint::EndpointAddr peer);

// meet() of `id` alone (no direct address) under kProbeBound.
endpoint::Task<MeetResult<endpoint::EndpointAddr>> probe_task(endpoint::QuicEndpoint ep,
                                                              platform::quic::EndpointId id);

// Probes the window of (name, step) at once; the first answer wins and the
// others are stopped. Then connects `ep` to the answered address on
// "zyl-core/pair/0".
endpoint::Task<MeetResult<endpoint::Connection>> probe_window(const endpoint::QuicEndpoint& ep,
                                                              std::string_view name, std::uint64_t step);

}  // namespace meet
}  // namespace zyl::net::pairing

template <>
struct fmt::formatter<zyl::net::pairing::meet::MeetError> : fmt::formatter<std::string_view> {
  auto format(const zyl::net::pairing::meet::MeetError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
