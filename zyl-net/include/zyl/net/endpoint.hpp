// The thin layer through which every QUIC endpoint of a node is bound, every
// dial is made and every incoming connection is awaited.
//
// Settings: keep-alive 15 s and idle timeout 60 s for every connection; no
// relay servers and no address service (nothing outside this machine is
// reachable), so a `Custom` relay map is refused and a dial by id alone
// fails unless local-network lookup over multicast DNS knows the id. That
// lookup also answers for the endpoint's own addresses; `no_address_lookup`
// switches it off, and a Loopback endpoint keeps it to the loopback
// interface. The awaitables run on the caller's executor; every one of them may be
// cancelled (a bound around it ends it and releases what it holds). Each call
// copies what its task reads (key, endpoint handle, ALPN) before it returns,
// so a temporary may be passed and the task awaited later.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zyl/platform/quic.hpp"
#include "zyl/proto/identity.hpp"
#include "zyl/proto/json.hpp"

namespace zyl::net::endpoint {

template <class T>
using Task = platform::quic::Task<T>;
using QuicEndpoint = platform::quic::Endpoint;
using Connection = platform::quic::Connection;
using Incoming = platform::quic::Incoming;
using EndpointAddr = platform::quic::EndpointAddr;
using TransportConfig = platform::quic::TransportConfig;
using BindMode = platform::quic::BindMode;
using BindKind = platform::quic::BindKind;

inline constexpr std::string_view kNetAlpn = "zyl-core/net/0";
inline constexpr std::string_view kPairAlpn = "zyl-core/pair/0";
// Streams a peer may have open on one connection at once.
inline constexpr std::uint64_t kMaxPeerStreams = 256;

// A list of relay servers; copies of a RelayChoice share one.
struct RelayMap {
  std::vector<std::string> urls;
};

struct RelayChoice {
  enum class Kind { Default, Custom, Disabled };
  Kind kind = Kind::Default;
  std::shared_ptr<const RelayMap> map;  // Custom only

  static RelayChoice default_relays() { return {}; }
  static RelayChoice custom(std::shared_ptr<const RelayMap> m) { return {Kind::Custom, std::move(m)}; }
  static RelayChoice disabled() { return {Kind::Disabled, nullptr}; }
};

struct EndpointError {
  enum class Kind { Bind, Connect };
  Kind kind = Kind::Bind;
  std::string text;  // the QUIC layer's text at the moment of failure

  static EndpointError bind(std::string t) { return {Kind::Bind, std::move(t)}; }
  static EndpointError connect(std::string t) { return {Kind::Connect, std::move(t)}; }
  // "endpoint bind failed: {}" or "connect failed: {}".
  std::string fmt() const;
  bool operator==(const EndpointError&) const = default;
};

// Binds an endpoint with `key` as its identity, offering `alpns` in order.
Task<std::expected<QuicEndpoint, EndpointError>> bind(const proto::identity::SigningKey& key, RelayChoice relay,
                                                      bool no_address_lookup, std::vector<std::string> alpns,
                                                      BindMode mode);
// Keep-alive 15 s, idle timeout 60 s, kMaxPeerStreams streams per peer and
// connection once admitted (Connection::admit()) and one stream and 256 KiB
// before, the rest the endpoint's defaults.
std::shared_ptr<const TransportConfig> transport_config();

// Connects on exactly `alpn` and waits for the handshake; no bound of its own.
Task<std::expected<Connection, EndpointError>> connect(const QuicEndpoint& ep, EndpointAddr addr, std::string_view alpn);
// connect() on "zyl-core/net/0".
Task<std::expected<Connection, EndpointError>> dial_net(const QuicEndpoint& ep, EndpointAddr addr);
// The next incoming attempt, not yet accepted; none once the endpoint is closed.
Task<std::optional<Incoming>> accept_next(const QuicEndpoint& ep);

proto::identity::VerifyingKey endpoint_id(const QuicEndpoint& ep);
std::string endpoint_id_hex(const QuicEndpoint& ep);
// The endpoint's own address record as known now; does not wait.
EndpointAddr local_addr(const QuicEndpoint& ep);
// The peer's id and its addresses on the open paths; empty once closed.
EndpointAddr remote_addr(const Connection& conn);
QuicEndpoint endpoint_handle(const QuicEndpoint& ep);

// The address record's own JSON form (strict reader).
using platform::quic::addr_from_json;
using platform::quic::addr_to_json;

}  // namespace zyl::net::endpoint

template <>
struct fmt::formatter<zyl::net::endpoint::EndpointError> : fmt::formatter<std::string_view> {
  auto format(const zyl::net::endpoint::EndpointError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.fmt(), ctx);
  }
};
