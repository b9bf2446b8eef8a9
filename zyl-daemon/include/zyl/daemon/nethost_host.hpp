// A node's network host: its own runtime (2 workers named "zyl-broker-net"),
// one QUIC endpoint offering "zyl-core/net/0" then "zyl-core/pair/0", the
// connection, stream and presence tables, and the accept loop. The broker
// reaches it through the NetHost interface (nethost.hpp); start() is how a
// node gets one.
//
// Every call is made from an ordinary thread, never from a runtime worker.
// Dial, stream open and stream send block the caller under the operation
// bound (10 s); the rest take short table locks.
//
// Events (stream data, end of stream, presence) reach a brain through one
// delivery thread per subscribed brain connection, so a brain that stops
// reading never holds up a runtime worker or another brain; a stream whose
// subscriber lags far behind stops reading from the network until it catches
// up, which pushes back on the sender.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zyl/daemon/nethost.hpp"
#include "zyl/daemon/pairhost.hpp"
#include "zyl/daemon/seedproofx.hpp"
#include "zyl/net/endpoint.hpp"
#include "zyl/net/mesh/membership.hpp"
#include "zyl/proto/error.hpp"
#include "zyl/proto/identity.hpp"

namespace zyl::daemon::nethost {

using RelayChoice = net::endpoint::RelayChoice;
using BindMode = net::endpoint::BindMode;

// Streams open at once on one connection from each side; one that has
// ended in both directions gives its credit back.
inline constexpr std::uint64_t kMaxPeerStreams = net::endpoint::kMaxPeerStreams;
// Reads kept per stream, and presence events kept.
inline constexpr std::size_t kBacklogLimit = 4096;
// Streams that are over (their reads have ended, no brain is being given
// them, and nobody can answer on them: reset, of an ended connection, or
// ended by this node too) stay listed for a brain that comes later: this
// many at most, the oldest leaving first, none longer than the age.
inline constexpr std::size_t kOverStreamsKept = 4096;
inline constexpr std::chrono::minutes kOverStreamAge{10};
inline constexpr std::chrono::milliseconds kDefaultOpBound{10'000};
// A stream a brain opened, or was given again for the same op_id, is not
// reset for its connection's slot for this long after, or until a brain
// subscribes to it: the brain is about to.
inline constexpr std::chrono::seconds kOpenClaim{10};
// A stream whose brain is yet to come (no live brain subscribes, and one
// could still answer on it) that no brain has held this long is reset both
// ways, so that what it keeps for that brain goes back.
inline constexpr std::chrono::seconds kUnansweredStreamAge{60};
// An open that reset streams of its connection for a slot waits this long
// at most for the peer to give one back.
inline constexpr std::chrono::seconds kSlotReturnBound{5};
// Incoming connections waiting to be admitted, at most: on "zyl-core/net/0"
// those in the membership exchange, on "zyl-core/pair/0" every connection
// (waiting for its Hello, in its ceremony or in its close wait), each
// protocol in a room of its own. In a full room a newcomer takes the place
// of the oldest connection of the source (an IPv4 address, an IPv6 /64)
// holding the most places, whatever it has sent; that one is closed with
// kFullCode and kFullReason. No newcomer is refused.
inline constexpr std::size_t kMaxUnadmitted = 64;
inline constexpr std::size_t kMaxUnadmittedPairing = 64;
inline constexpr std::uint64_t kFullCode = 2;
inline constexpr std::string_view kFullReason = "too many connections waiting to be admitted";
// A connection on "zyl-core/net/0" whose first membership message has not
// come this long after its handshake is closed with pairhost::kSilentCode.
inline constexpr std::chrono::seconds kFirstMessageBound{5};
// Memory all stream backlogs of a host hold together, unless
// ZYL_BACKLOG_BUDGET_MIB (a non-zero decimal number of MiB) says otherwise.
// It is one bound among several, and they do not add up to 256 MiB: beside
// it a node keeps slabs ready (12 MiB) and spare send buffers (16 MiB), the
// brains' queued sends (kSendQueueBytes and kSendQueueReserve), the streams' send buffers (32 MiB, and 256 KiB more for
// each stream sending), what streams hold received and unread (a pool of
// 64 MiB, and each connection's window), the connections waiting to be
// admitted (32 MiB), a read per stream whose reader waits for room here
// (64 KiB each), and what the QUIC library keeps per connection.
inline constexpr std::uint64_t kDefaultBacklogBudget = 160ull << 20;
// The brains' sends queued at a host for the network, in all, however many
// brains send: kSendQueueBytes, and kSendQueueReserve more for the queues
// that hold less than 256 KiB; each brain's queue keeps 8 MiB at most.
inline constexpr std::uint64_t kSendQueueBytes = 32u << 20;
inline constexpr std::uint64_t kSendQueueReserve = 4u << 20;
// The budget a ZYL_BACKLOG_BUDGET_MIB text names; the default for none or a bad one.
std::uint64_t parse_backlog_budget(std::optional<std::string_view> mib);
std::uint64_t backlog_budget_from_env();

struct NetHostOptions {
  RelayChoice relay = RelayChoice::default_relays();
  proto::identity::SigningKey secret_key = proto::identity::generate_key();
  // Null: no membership source, so no connection runs the seed-proof
  // exchange; with one, every connection on "zyl-core/net/0" runs it first.
  net::mesh::SharedMembershipSource membership;
  BindMode bind = BindMode::default_mode();
  bool no_address_lookup = false;
  // Bytes kept in all stream backlogs; none: backlog_budget_from_env().
  std::optional<std::uint64_t> backlog_budget;
  // Bounds of the responder's pairing ceremonies; tests change them.
  pairhost::ResponderBounds pairing;
  // How long a "zyl-core/net/0" connection may stay silent, and once it has
  // spoken how long it may leave the node waiting; tests change them.
  std::chrono::nanoseconds first_message = kFirstMessageBound;
  std::chrono::nanoseconds peer_silence = seedproofx::kPeerSilenceBound;
  // The whole membership exchange of an incoming connection; tests change it.
  std::chrono::nanoseconds exchange = seedproofx::kExchangeBound;
  // Streams that are over kept, at most, and for how long at most.
  std::size_t over_streams_kept = kOverStreamsKept;
  // How long an opened stream is claimed for its brain, and how long one
  // whose brain is yet to come is kept; tests change them.
  std::chrono::nanoseconds open_claim = kOpenClaim;
  std::chrono::nanoseconds unanswered_age = kUnansweredStreamAge;
  std::chrono::nanoseconds over_stream_age = kOverStreamAge;
};

// The running host. Lives until the process ends in practice; dropping the
// last share stops its runtime and closes its endpoint.
class Host final : public NetHost {
 public:
  struct State;
  explicit Host(std::shared_ptr<State> st);
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  std::expected<EndpointAddrPtr, std::string> read_endpoint_addr(const json::Value& v) override;

  std::uint64_t conn_count() override;
  std::string node_id_hex() override;
  json::Value own_addr_value() override;

  IoResult<Dialed> dial(const EndpointAddr& addr) override;
  void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) override;
  std::optional<std::uint64_t> conn_for_dial_op(std::uint64_t op_id) override;
  std::optional<std::string> conn_remote_id(std::uint64_t conn_id) override;
  json::Value held_conn_info(std::uint64_t conn_id) override;
  Dialed dial_loopback() override;

  IoResult<std::uint64_t> open_stream(std::uint64_t conn_id) override;
  void record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) override;
  std::optional<std::uint64_t> stream_for_open_op(std::uint64_t op_id) override;
  bool stream_held(std::uint64_t stream_id) override;
  IoStatus send_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes,
                       bool finish) override;
  // Sends run on the runtime, one after another, while the caller goes on.
  std::unique_ptr<SendQueue> send_queue() override;
  std::vector<msg::NetStreamInfo> list_streams() override;

  IoStatus subscribe_stream(std::uint64_t stream_id, const broker::ClientRef& connection,
                            std::uint64_t from_seq) override;
  void unsubscribe_streams(std::uint64_t stream_id, const broker::ClientRef& connection) override;
  void subscribe_presence(const broker::ClientRef& connection, std::uint64_t from_seq) override;
  void unsubscribe_presence(const broker::ClientRef& connection) override;

  std::expected<std::string, PairJoinError> pair_join(const std::string& subnet,
                                                      const std::string& code,
                                                      const EndpointAddr* responder) override;

  // The bound of dial, stream open and stream send.
  std::chrono::milliseconds op_bound() const;
  // Tests shorten the bound; nothing else changes it.
  void set_op_bound(std::chrono::milliseconds bound);
  // What the stream backlogs hold against their budget now.
  std::uint64_t backlog_bytes() const;
  // The most a stream whose brain is yet to come takes into its backlog.
  std::uint64_t backlog_share() const;
  // Times a stream's reader went to wait for room in the budget to come
  // free, each after a look for room that found none.
  std::uint64_t room_waits() const;
  // What the brains' sends hold on their way out: queued for the network,
  // and kept in the streams' send buffers until acknowledged.
  std::uint64_t sends_held() const;
  // What of that is queued for the network.
  std::uint64_t sends_queued() const;
  // The endpoint's address record and a shared handle of the endpoint.
  net::endpoint::EndpointAddr local_addr() const;
  net::endpoint::QuicEndpoint endpoint() const;

 private:
  std::shared_ptr<State> st_;
};

// Builds the runtime, binds the endpoint (blocking until it is bound), makes
// the tables and spawns the accept loop. Errors: the runtime's own when its
// threads cannot start; kind Other "endpoint bind failed: {}" when the bind
// fails.
IoResult<std::shared_ptr<Host>> start(NetHostOptions opts);

// The address form the host reads and writes, wrapped for the broker.
EndpointAddrPtr wrap_addr(net::endpoint::EndpointAddr addr);

}  // namespace zyl::daemon::nethost
