// Keys, socket addresses and the address record's JSON form.
#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core.hpp"
#include "zyl/proto/fatal.hpp"
#include "zyl/proto/hex.hpp"

namespace zyl::platform::quic {

namespace {

// The result sits in a function-local static, so sodium_init runs once even if several threads
// arrive together, and later calls only test the flag. It returns 1 when the library was already
// initialised, which counts as success here; only a negative result is fatal.
void sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) fatal("libsodium could not be initialised");
}

}  // namespace

bool is_valid_public_key(std::span<const std::uint8_t> bytes) {
  sodium_ready();
  // The length test must come first: the point check reads 32 bytes through the bare pointer
  // whatever the span holds. It also refuses 32-byte values that are not canonical curve points or
  // have small order.
  return bytes.size() == crypto_sign_PUBLICKEYBYTES && crypto_core_ed25519_is_valid_point(bytes.data()) == 1;
}

std::optional<EndpointId> EndpointId::from_bytes(std::span<const std::uint8_t> bytes) {
  if (!is_valid_public_key(bytes)) return std::nullopt;
  EndpointId id;
  std::copy(bytes.begin(), bytes.end(), id.bytes.begin());
  return id;
}

// 64 digits make the 32 bytes of a key. The decoded bytes still go through from_bytes, so
// well-formed hex that is no valid point also gives nullopt.
std::optional<EndpointId> EndpointId::from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto raw = hex::decode(text);
  if (!raw) return std::nullopt;
  return from_bytes(*raw);
}

std::string EndpointId::to_hex() const { return hex::encode(bytes); }

// Copies the seed; the caller's own copy stays the caller's to wipe, as generate() does.
SecretKey::SecretKey(std::span<const std::uint8_t, 32> seed) { std::copy(seed.begin(), seed.end(), seed_.begin()); }

// sodium_memzero rather than memset, which may be dropped as a dead store on memory about to go
// away.
SecretKey::~SecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

SecretKey SecretKey::generate() {
  sodium_ready();
  std::array<std::uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  SecretKey k(seed);
  sodium_memzero(seed.data(), seed.size());
  return k;
}

EndpointId SecretKey::public_key() const {
  sodium_ready();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  // The pair is derived from the seed on each call. libsodium's secret key contains the seed
  // itself, so sk has to be wiped just as the seed is.
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed_.data());
  sodium_memzero(sk.data(), sk.size());
  EndpointId id;
  id.bytes = pk;
  return id;
}

// ---- socket addresses ----------------------------------------------------------------

SocketAddress SocketAddress::v4_addr(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  SocketAddress a;
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  a.port = port;
  return a;
}

namespace {

// Takes plain decimal with one spelling per port: "0" passes, "080" and "+80" do not. Five digits
// at most keep the value within unsigned, so 70000 is read whole and then refused by the range
// test.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress a;
  // The address readers below stop at a NUL and would ignore what follows.
  if (text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    // The size comparison guards the index after it: "[::1]" ends at the bracket and has no
    // character there to look at.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    // For "[::1]:5" the bracket closes at 4, so three characters from 1 give "::1" and the port
    // text starts at 6.
    std::string host(text.substr(1, close - 1));
    auto pct = host.find('%');
    if (pct != std::string::npos) {
      std::string_view scope = std::string_view(host).substr(pct + 1);
      unsigned v = 0;
      auto [p, ec] = std::from_chars(scope.data(), scope.data() + scope.size(), v);
      // Interface names such as "%eth0" are refused; the scope must be digits to the end.
      if (scope.empty() || ec != std::errc() || p != scope.data() + scope.size()) return std::nullopt;
      a.scope_id = v;
      // inet_pton knows nothing of scopes, so the host is cut back to the bare address.
      host.resize(pct);
    }
    in6_addr in6{};
    if (inet_pton(AF_INET6, host.c_str(), &in6) != 1) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    a.v6 = true;
    std::memcpy(a.ip.data(), &in6, 16);
    a.port = *port;
    return a;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  // A colon left of the last one means IPv6 without brackets, as in "::1:5", where the port cannot
  // be told from a final group.
  if (host.find(':') != std::string::npos) return std::nullopt;
  in_addr in4{};
  if (inet_pton(AF_INET, host.c_str(), &in4) != 1) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::memcpy(a.ip.data(), &in4, 4);
  a.port = *port;
  return a;
}

// Writes the form that parse() reads. A zero scope is left out, which parses back to the same
// value. The longest text stays within parse()'s limit of 64 characters.
std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v6) {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    if (scope_id != 0) return fmt::format("[{}%{}]:{}", buf, scope_id, port);
    return fmt::format("[{}]:{}", buf, port);
  }
  inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  return fmt::format("{}:{}", buf, port);
}

// The first byte tags the family, so IPv4 and IPv6 keys cannot collide. The port is left out: all
// ports of one host share a key.
SourceKey source_of(const SocketAddress& a) {
  SourceKey k{};
  const auto& ip = a.ip;
  const bool mapped = a.v6 && std::all_of(ip.begin(), ip.begin() + 10, [](auto b) { return b == 0; }) &&
                      ip[10] == 0xff && ip[11] == 0xff;
  if (!a.v6 || mapped) {
    k[0] = 4;
    std::copy_n(ip.begin() + (mapped ? 12 : 0), 4, k.begin() + 1);
  } else {
    k[0] = 6;
    // Only the /64 prefix counts, so a host changing the lower half of its address keeps the same
    // key.
    std::copy_n(ip.begin(), 8, k.begin() + 1);
  }
  return k;
}

bool SocketAddress::is_loopback() const {
  if (!v6) return ip[0] == 127;
  static constexpr std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == one;
}

bool SocketAddress::is_unspecified() const {
  // An IPv4 address uses just the first four bytes of ip; the rest are not looked at.
  std::size_t n = v6 ? 16 : 4;
  return std::all_of(ip.begin(), ip.begin() + static_cast<std::ptrdiff_t>(n), [](std::uint8_t b) { return b == 0; });
}

// ---- address records ---------------------------------------------------------------

void EndpointAddr::normalise() {
  // unique() drops only neighbouring equals, so the sort has to come first.
  std::sort(direct.begin(), direct.end());
  direct.erase(std::unique(direct.begin(), direct.end()), direct.end());
}

std::vector<SocketAddress> record_addresses(std::span<const SocketAddress> bound,
                                            std::span<const SocketAddress> interfaces) {
  std::vector<SocketAddress> out, loopback;
  for (const auto& b : bound) {
    if (!b.is_unspecified()) {
      out.push_back(b);
      continue;
    }
    for (SocketAddress a : interfaces) {
      if (a.v6 != b.v6 || a.is_unspecified()) continue;
      // Skips link-local fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to
      // febf match. Such addresses need a scope, which means something only on this host.
      if (a.v6 && a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80) continue;
      a.scope_id = 0;
      a.port = b.port;
      (a.is_loopback() ? loopback : out).push_back(a);
    }
  }
  // Interface loopback addresses are used only when nothing else was found.
  if (out.empty()) out = std::move(loopback);
  EndpointAddr r{EndpointId{}, std::nullopt, std::move(out)};
  r.normalise();
  return std::move(r.direct);
}

// Alternates the families, starting with that of the first entry, so one unreachable family does
// not hold up the other. Two IPv4 addresses a, b and then an IPv6 c come out as a, c, b. With an
// empty list the loop body never runs, so front() is not reached.
std::vector<SocketAddress> dial_order(std::span<const SocketAddress> direct) {
  std::vector<SocketAddress> first, second;
  for (const auto& a : direct) {
    auto& family = a.v6 == direct.front().v6 ? first : second;
    if (std::find(family.begin(), family.end(), a) == family.end()) family.push_back(a);
  }
  std::vector<SocketAddress> out;
  out.reserve(direct.size());
  for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

json::Value addr_to_json(const EndpointAddr& addr) {
  json::Value o = json::Value::object();
  json::push_member(o, "node_id", addr.id.to_hex());
  // Written as null rather than left out, since addr_from_json insists on the field being present.
  json::push_member(o, "relay_url", addr.relay_url ? json::Value(*addr.relay_url) : json::Value(nullptr));
  json::Value d = json::Value::array();
  for (const auto& a : addr.direct) d.push_back(a.to_string());
  json::push_member(o, "direct_addresses", std::move(d));
  return o;
}

std::expected<EndpointAddr, std::string> addr_from_json(const json::Value& v) {
  constexpr std::size_t kMaxDirect = 64;
  constexpr std::size_t kMaxRelay = 2048;
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "an endpoint address"));
  const json::Value* id = nullptr;
  const json::Value* relay = nullptr;
  const json::Value* direct = nullptr;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    // Each known field maps to its own pointer; one that is already set means the field came
    // twice.
    const json::Value** slot = k == "node_id" ? &id : k == "relay_url" ? &relay : k == "direct_addresses" ? &direct : nullptr;
    if (!slot) return std::unexpected(fmt::format("unknown field `{}` in endpoint address", k));
    if (*slot) return std::unexpected(json::duplicate_field(k));
    *slot = &it.value();
  }
  if (!id) return std::unexpected(json::missing_field("node_id"));
  if (!relay) return std::unexpected(json::missing_field("relay_url"));
  if (!direct) return std::unexpected(json::missing_field("direct_addresses"));

  EndpointAddr out;
  if (!id->is_string()) return std::unexpected(json::invalid_type(*id, "a node id"));
  const auto& id_text = id->get_ref<const std::string&>();
  // Checked here so that a key has a single accepted spelling. Empty text passes this test but
  // fails from_hex's length check.
  bool lower = std::all_of(id_text.begin(), id_text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  auto parsed = lower ? EndpointId::from_hex(id_text) : std::nullopt;
  if (!parsed) return std::unexpected(json::invalid_value(*id, "64 lower-case hex digits of an ed25519 public key"));
  out.id = *parsed;

  if (relay->is_string()) {
    const auto& r = relay->get_ref<const std::string&>();
    if (r.empty() || r.size() > kMaxRelay) return std::unexpected(json::invalid_value(*relay, "a relay url"));
    out.relay_url = r;
  } else if (!relay->is_null()) {
    return std::unexpected(json::invalid_type(*relay, "a relay url or null"));
  }

  if (!direct->is_array()) return std::unexpected(json::invalid_type(*direct, "a list of socket addresses"));
  // Counts entries before duplicates are removed, so 65 copies of one address are refused too.
  if (direct->size() > kMaxDirect) return std::unexpected(json::invalid_length(direct->size(), "at most 64 addresses"));
  for (const auto& e : *direct) {
    if (!e.is_string()) return std::unexpected(json::invalid_type(e, "a socket address"));
    auto a = SocketAddress::parse(e.get_ref<const std::string&>());
    // Port 0 and the wildcard addresses parse, but nobody can dial them.
    if (!a || a->port == 0 || a->is_unspecified())
      return std::unexpected(json::invalid_value(e, "a socket address such as 1.2.3.4:5 or [::1]:5"));
    out.direct.push_back(*a);
  }
  // The sender's order is not kept: the list comes out sorted and without duplicates.
  out.normalise();
  return out;
}

std::string addr_debug_string(const EndpointAddr& addr) {
  std::string d;
  for (const auto& a : addr.direct) {
    if (!d.empty()) d += ", ";
    d += a.to_string();
  }
  return fmt::format("EndpointAddr {{ id: {}, relay: {}, direct: [{}] }}", addr.id.to_hex(),
                     addr.relay_url ? *addr.relay_url : std::string("none"), d);
}

namespace detail {

// Ports are swapped to network order, while the ip bytes are held in that order already and are
// copied. The length is that of the family's own structure, not of the whole storage.
SockAddr to_sockaddr(const SocketAddress& a) {
  SockAddr s;
  if (a.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s.ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(a.port);
    std::memcpy(&in6->sin6_addr, a.ip.data(), 16);
    in6->sin6_scope_id = a.scope_id;
    s.len = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&s.ss);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(a.port);
    std::memcpy(&in4->sin_addr, a.ip.data(), 4);
    s.len = sizeof(sockaddr_in);
  }
  return s;
}

// Any family other than AF_INET6 is read as IPv4, so callers must pass one of the two.
SocketAddress from_sockaddr(const sockaddr* sa) {
  SocketAddress a;
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.v6 = true;
    std::memcpy(a.ip.data(), &in6->sin6_addr, 16);
    a.port = ntohs(in6->sin6_port);
    a.scope_id = in6->sin6_scope_id;
  } else {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.ip.data(), &in4->sin_addr, 4);
    a.port = ntohs(in4->sin_port);
  }
  return a;
}

}  // namespace detail

}  // namespace zyl::platform::quic
