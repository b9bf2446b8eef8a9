// The node's QUIC endpoint layer: binding with its transport settings and lookup, dials and
// accepts.
#include "zyl/net/endpoint.hpp"

#include <optional>

#include <asio/this_coro.hpp>

#include "zyl/platform/mdns.hpp"
#include "zyl/proto/fatal.hpp"

namespace zyl::net::endpoint {

namespace q = platform::quic;

std::string EndpointError::fmt() const {
  if (kind == Kind::Bind) return fmt::format("endpoint bind failed: {}", text);
  return fmt::format("connect failed: {}", text);
}

std::shared_ptr<const TransportConfig> transport_config() {
  auto cfg = std::make_shared<TransportConfig>();
  cfg->keep_alive = std::chrono::seconds(15);
  cfg->idle_timeout = std::chrono::seconds(60);
  // A dial that hears nothing ends with the idle timeout, as a silent peer does later.
  cfg->handshake_timeout = cfg->idle_timeout;
  // A peer may have kMaxPeerStreams open at once; each that ends gives its
  // credit back, so a connection carries any number over its life.
  cfg->max_remote_bidi_streams = kMaxPeerStreams;
  cfg->renew_remote_streams = true;
  // A peer is a stranger until its connection is admitted (the membership
  // exchange, or a pairing ceremony, which never needs more): until then
  // it is granted one stream and 256 KiB, enough for their messages.
  cfg->admit_explicitly = true;
  cfg->waiting_streams = 1;
  cfg->waiting_window = 256u << 10;
  return cfg;
}

namespace {

// The tasks of the calls below, owning all they read once awaited.
Task<std::expected<QuicEndpoint, EndpointError>> bind_task(q::SecretKey secret, RelayChoice relay, bool no_address_lookup,
                                                           std::vector<std::string> alpns, BindMode mode) {
  if (relay.kind == RelayChoice::Kind::Custom && relay.map && !relay.map->urls.empty())
    co_return std::unexpected(EndpointError::bind("relay servers are not supported by this endpoint"));
  q::EndpointOptions opts;
  opts.secret_key = std::move(secret);
  opts.alpns = std::move(alpns);
  opts.bind = mode;
  opts.transport = transport_config();
  // Local-network lookup over multicast DNS, on the endpoint's own executor,
  // answering for this endpoint's addresses; a Loopback endpoint keeps it to
  // the loopback interface. The endpoint holds the only share.
  std::optional<platform::mdns::Lookup> lookup;
  if (!no_address_lookup) {
    platform::mdns::Options lo;
    lo.scope = mode.kind == BindKind::Loopback ? platform::mdns::Scope::Loopback : platform::mdns::Scope::Interfaces;
    auto opened = platform::mdns::Lookup::open(co_await asio::this_coro::executor, lo);
    if (!opened) co_return std::unexpected(EndpointError::bind(fmt::format("local lookup: {}", opened.error().message)));
    lookup = std::move(*opened);
    opts.lookup = lookup->seam();
  }
  auto ep = co_await q::Endpoint::bind_here(std::move(opts));
  if (!ep) co_return std::unexpected(EndpointError::bind(ep.error().message));
  if (lookup) lookup->advertise(ep->id(), ep->bound_sockets());
  co_return std::move(*ep);
}

Task<std::expected<Connection, EndpointError>> connect_task(QuicEndpoint ep, EndpointAddr addr, std::string alpn) {
  auto r = co_await ep.connect(std::move(addr), alpn);
  if (!r) co_return std::unexpected(EndpointError::connect(r.error().message));
  co_return std::move(*r);
}

Task<std::optional<Incoming>> accept_task(QuicEndpoint ep) { co_return co_await ep.accept(); }

}  // namespace

// Not coroutines: the key, the endpoint handle and the ALPN are copied now,
// while the caller's are sure to be there.
Task<std::expected<QuicEndpoint, EndpointError>> bind(const proto::identity::SigningKey& key, RelayChoice relay,
                                                      bool no_address_lookup, std::vector<std::string> alpns,
                                                      BindMode mode) {
  return bind_task(q::SecretKey(proto::identity::secret_key_bytes(key)), std::move(relay), no_address_lookup,
                   std::move(alpns), mode);
}

Task<std::expected<Connection, EndpointError>> connect(const QuicEndpoint& ep, EndpointAddr addr, std::string_view alpn) {
  return connect_task(ep, std::move(addr), std::string(alpn));
}

Task<std::expected<Connection, EndpointError>> dial_net(const QuicEndpoint& ep, EndpointAddr addr) {
  return connect_task(ep, std::move(addr), std::string(kNetAlpn));
}

Task<std::optional<Incoming>> accept_next(const QuicEndpoint& ep) { return accept_task(ep); }

proto::identity::VerifyingKey endpoint_id(const QuicEndpoint& ep) {
  auto id = ep.id();
  auto key = proto::identity::verifying_key_from_bytes(id.bytes);
  // The endpoint only ever holds the public key of its own seed.
  if (!key) fatal("endpoint id is not an ed25519 public key");
  return *key;
}

std::string endpoint_id_hex(const QuicEndpoint& ep) { return proto::identity::public_key_hex(endpoint_id(ep)); }

EndpointAddr local_addr(const QuicEndpoint& ep) { return ep.local_addr(); }

EndpointAddr remote_addr(const Connection& conn) { return conn.remote_addr(); }

QuicEndpoint endpoint_handle(const QuicEndpoint& ep) { return ep; }

}  // namespace zyl::net::endpoint
