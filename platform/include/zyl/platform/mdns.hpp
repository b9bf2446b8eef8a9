// Local-network lookup of QUIC endpoints over multicast DNS (RFC 6762, with
// DNS-SD naming after RFC 6763), for the endpoint's AddressLookup seam.
//
// Names. An endpoint id is the service instance "<id>._zyl-core._udp.local",
// <id> being the 32 key bytes in lower-case base32 (RFC 4648, no padding: 52
// characters, one label). Its addresses are the strings "addr0=<address>",
// "addr1=...", ... of one TXT record of that name, at most kMaxAddrs.
//
// Sockets. One socket per family on port 5353 (SO_REUSEADDR and
// SO_REUSEPORT, so every lookup of the process and other responders of the
// machine share the port), joined to 224.0.0.251 and ff02::fb. A Loopback
// lookup sends and listens on the loopback interface only (multicast
// interface 127.0.0.1 and the interface of ::1, loop on) and takes only
// datagrams from loopback addresses; an Interfaces lookup uses every
// interface that is up and multicast-capable. Where a family cannot send on
// its interface (IPv6 multicast on a Linux `lo` without the MULTICAST flag)
// that family stays silent; the other one carries the lookup.
//
// Strictness. Everything received is parsed by parse() before it is looked
// at: counts that cannot fit the message, names over 255 bytes, labels over
// 63, compression pointers that do not point strictly backwards (so no loop),
// bytes left over, non-zero opcode or rcode: the datagram is dropped whole.
// Responses from a port other than 5353 are dropped (RFC 6762 section 11).
//
// Threads. A lookup runs on a strand of the executor it was opened with (the
// QUIC endpoint's); its calls may come from any thread. It lives while a
// Lookup handle or its seam() function does; the last one closes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zyl/platform/quic.hpp"
#include "zyl/proto/error.hpp"

namespace zyl::platform::mdns {

using quic::Bytes;
using quic::Executor;
using quic::EndpointId;
using quic::SocketAddress;
template <class T>
using Task = quic::Task<T>;

inline constexpr std::uint16_t kPort = 5353;
// RFC 6762 section 17: a message is at most 9,000 bytes.
inline constexpr std::size_t kMaxMessage = 9000;
inline constexpr std::size_t kMaxName = 255;
inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxAddrs = 16;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint32_t kTtlSecs = 120;
// A direct answer to a one-shot querier (RFC 6762 section 6.7).
inline constexpr std::uint32_t kOneShotTtlSecs = 10;

// ---- messages ------------------------------------------------------------------

// A name as its labels, without the root.
using Name = std::vector<std::string>;

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;  // without the unicast-response bit
  bool unicast_response = false;
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;  // without the cache-flush bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  Bytes rdata;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authority;
  std::vector<Record> additional;

  bool is_response() const { return (flags & 0x8000) != 0; }
};

// Strict: see the header comment. The error says what was wrong.
std::expected<Message, std::string> parse(std::span<const std::uint8_t> bytes);
// The wire form, names uncompressed. Names and rdata must respect the limits.
Bytes encode(const Message& m);

// Labels compared as DNS does: ASCII case-insensitively.
bool same_name(const Name& a, const Name& b);
// "<base32 id>._zyl-core._udp.local" as labels.
Name instance_name(const EndpointId& id);
// A query (id 0, no flags) for the TXT record of `id`.
Bytes query_for(const EndpointId& id);
// A response (authoritative, id `msg_id`) with the TXT record of `id`
// carrying `addrs` (the first kMaxAddrs), cache-flush set, kTtlSecs. With
// an `echo`, the question section of a direct reply to a one-shot querier,
// the record has no cache-flush bit and kOneShotTtlSecs.
Bytes answer_for(const EndpointId& id, std::span<const SocketAddress> addrs, std::uint16_t msg_id = 0,
                 std::span<const Question> echo = {});
// Whether a question asks for the TXT record of `id` (type TXT or ANY, class
// IN or ANY).
bool asks_for(const Question& q, const EndpointId& id);
// The addresses a response gives for `id` (answers and additional records),
// in record order without repeats; strings that are not "addrN=<address>"
// with N below kMaxAddrs, a port above 0, are skipped.
std::vector<SocketAddress> addresses_for(const Message& m, const EndpointId& id);

// An address of this machine with its prefix length: the link it is on.
struct LinkPrefix {
  SocketAddress addr;
  unsigned bits = 0;
};
// Whether `from` is on one of `links` (an IPv6 link-local source always is).
bool on_local_link(const SocketAddress& from, std::span<const LinkPrefix> links);

// ---- the lookup service -----------------------------------------------------------

enum class Scope {
  Loopback,    // the loopback interface only
  Interfaces,  // every interface that is up and multicast-capable
};

struct Options {
  Scope scope = Scope::Loopback;
  // How long resolve() waits for an answer; the query is repeated every
  // `resend` meanwhile.
  std::chrono::milliseconds timeout{1500};
  std::chrono::milliseconds resend{500};
};

namespace detail {
struct Service;
}

class Lookup {
 public:
  Lookup() = default;
  explicit operator bool() const noexcept { return h_ != nullptr; }

  // Opens the sockets now. Fails only when no family's socket can be opened.
  static IoResult<Lookup> open(Executor ex, Options opts);

  // Answers queries for `id` from now on with the addresses of `bound`
  // (expanded as record_addresses() does). Replaces an earlier call.
  void advertise(EndpointId id, std::vector<SocketAddress> bound) const;
  // The addresses of the first answer for `id`; none after the timeout.
  // Honours cancellation.
  Task<std::vector<SocketAddress>> resolve(EndpointId id) const;
  // For EndpointOptions::lookup; the function keeps the lookup alive.
  quic::AddressLookup seam() const;
  // Datagrams taken and dropped as malformed since open.
  std::uint64_t dropped() const;

 private:
  struct Handle;
  explicit Lookup(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
  std::shared_ptr<Handle> h_;
};

}  // namespace zyl::platform::mdns
