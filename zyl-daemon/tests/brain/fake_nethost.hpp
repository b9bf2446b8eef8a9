// An in-memory stand-in for the network host: connections and streams are
// table entries, dials and sends are counted, and a stream's data is whatever
// the test puts into its backlog.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zyl/daemon/nethost.hpp"

namespace zyl::testsupport {

// Keeps a network's state in maps guarded by one mutex, so that tests can drive dials, streams,
// presence and pairing and then look at the public fields. A parsed address leads to a dial, which
// adds a connection under a fresh id; a stream opens only on a known connection and copies its
// remote id. Subscribing replays what is stored and remembers the client. The mutex is not
// recursive, so a method that holds it must not call another that locks it.
struct FakeAddr : daemon::nethost::EndpointAddr {
  std::string peer;  // the node id that a dial reaches, or "unreachable"
  explicit FakeAddr(std::string p) : peer(std::move(p)) {}
};

class FakeNetHost : public daemon::nethost::NetHost {
 public:
  static constexpr const char* kOwnId =
      "1111111111111111111111111111111111111111111111111111111111111111";

  // Addresses are {"peer": "<node id>"}.
  static json::Value addr_of(std::string_view peer) {
    return json::Value{{"peer", std::string(peer)}};
  }

  std::expected<daemon::nethost::EndpointAddrPtr, std::string> read_endpoint_addr(
      const json::Value& v) override {
    // A value that is no object, lacks the key or holds a non-string gets the same error. Any
    // string passes, even "unreachable", which fails only later in dial.
    const auto* peer = v.is_object() ? json::find(v, "peer") : nullptr;
    if (!peer || !peer->is_string()) return std::unexpected(std::string("not a peer address"));
    return std::make_shared<FakeAddr>(peer->get<std::string>());
  }

  std::uint64_t conn_count() override {
    std::lock_guard lk(mu);
    return conns.size();
  }
  std::string node_id_hex() override { return kOwnId; }
  json::Value own_addr_value() override { return addr_of(kOwnId); }

  IoResult<daemon::nethost::Dialed> dial(const daemon::nethost::EndpointAddr& a) override {
    std::lock_guard lk(mu);
    // Counted before the outcome is known, so a failed dial counts too.
    ++dials;
    // The reference cast throws std::bad_cast for an address of another type, so callers pass what
    // read_endpoint_addr made.
    const auto& peer = dynamic_cast<const FakeAddr&>(a).peer;
    if (peer == "unreachable")
      return io_error(ErrorKind::Other, "connect failed: peer unreachable");
    // Dialing one peer twice gives two connections, for example ids 1 and 2 with the same remote
    // id.
    const std::uint64_t id = next_conn++;
    conns[id] = peer;
    return daemon::nethost::Dialed{id, peer};
  }
  void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) override {
    std::lock_guard lk(mu);
    dial_ops[op_id] = conn_id;
  }
  std::optional<std::uint64_t> conn_for_dial_op(std::uint64_t op_id) override {
    std::lock_guard lk(mu);
    auto it = dial_ops.find(op_id);
    if (it == dial_ops.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> conn_remote_id(std::uint64_t conn_id) override {
    std::lock_guard lk(mu);
    auto it = conns.find(conn_id);
    if (it == conns.end()) return std::nullopt;
    return it->second;
  }
  json::Value held_conn_info(std::uint64_t conn_id) override {
    std::lock_guard lk(mu);
    auto it = conns.find(conn_id);
    // The loopback connection is reported as null, just like an unknown id, although
    // conn_remote_id does find it.
    if (it == conns.end() || conn_id == loopback) return nullptr;
    return addr_of(it->second);
  }
  daemon::nethost::Dialed dial_loopback() override {
    std::lock_guard lk(mu);
    // Zero means that no loopback exists yet, which works because ids start at 1. Later calls
    // return the same id, and dials is left alone.
    if (!loopback) {
      loopback = next_conn++;
      conns[loopback] = kOwnId;
    }
    return {loopback, kOwnId};
  }

  IoResult<std::uint64_t> open_stream(std::uint64_t conn_id) override {
    std::lock_guard lk(mu);
    auto it = conns.find(conn_id);
    if (it == conns.end())
      return io_error(ErrorKind::NotFound, fmt::format("no such conn {}", conn_id));
    const std::uint64_t id = next_stream++;
    streams[id] = Stream{conn_id, it->second};
    return id;
  }
  void record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) override {
    std::lock_guard lk(mu);
    open_ops[op_id] = stream_id;
  }
  std::optional<std::uint64_t> stream_for_open_op(std::uint64_t op_id) override {
    std::lock_guard lk(mu);
    auto it = open_ops.find(op_id);
    if (it == open_ops.end()) return std::nullopt;
    return it->second;
  }
  IoStatus send_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes,
                       bool finish) override {
    std::lock_guard lk(mu);
    // Counts attempts, including those on an unknown stream.
    ++sends;
    auto it = streams.find(stream_id);
    if (it == streams.end())
      return io_error(ErrorKind::NotFound, fmt::format("no such stream {}", stream_id));
    it->second.sent.append(bytes.begin(), bytes.end());
    // Once set, the flag stays set: a later send with finish false cannot clear it.
    it->second.send_finished = it->second.send_finished || finish;
    return {};
  }
  std::vector<daemon::msg::NetStreamInfo> list_streams() override {
    std::lock_guard lk(mu);
    std::vector<daemon::msg::NetStreamInfo> out;
    for (const auto& [id, s] : streams)
      out.push_back({id, s.conn_id, s.remote, s.backlog.size(), s.finished, true});
    return out;
  }

  IoStatus subscribe_stream(std::uint64_t stream_id, const daemon::broker::ClientRef& c,
                            std::uint64_t from_seq) override {
    std::lock_guard lk(mu);
    auto it = streams.find(stream_id);
    if (it == streams.end())
      return io_error(ErrorKind::NotFound, fmt::format("no such stream {}", stream_id));
    // There is room for one subscriber per stream, so a new one replaces the last.
    it->second.subscriber = c;
    // The sequence number is the index in the backlog. With three entries and from_seq 1, the
    // client gets numbers 1 and 2, then an end event carrying 3 if the stream is finished. A
    // from_seq past the end sends no data but still that end event.
    for (std::uint64_t seq = from_seq; seq < it->second.backlog.size(); ++seq) {
      const auto& d = it->second.backlog[seq];
      daemon::broker::send_to_client(
          c, daemon::msg::net_stream_data_envelope(
                 stream_id, seq, {reinterpret_cast<const std::uint8_t*>(d.data()), d.size()}));
    }
    if (it->second.finished)
      daemon::broker::send_to_client(
          c, daemon::msg::net_stream_eof_envelope(stream_id, it->second.backlog.size()));
    return {};
  }
  void unsubscribe_streams(std::uint64_t stream_id, const daemon::broker::ClientRef& c) override {
    std::lock_guard lk(mu);
    auto it = streams.find(stream_id);
    // A client that was already replaced must not remove its successor, so only the current
    // subscriber is cleared.
    if (it != streams.end() && it->second.subscriber == c) it->second.subscriber.reset();
  }
  void subscribe_presence(const daemon::broker::ClientRef& c, std::uint64_t from_seq) override {
    std::lock_guard lk(mu);
    presence_subscriber = c;
    // Presence events carry their own sequence number, so the filter compares that instead of the
    // position in the vector.
    for (const auto& e : presence)
      if (e.seq >= from_seq)
        daemon::broker::send_to_client(c, daemon::msg::net_presence_envelope(e));
  }
  void unsubscribe_presence(const daemon::broker::ClientRef& c) override {
    std::lock_guard lk(mu);
    if (presence_subscriber == c) presence_subscriber.reset();
  }

  std::expected<std::string, daemon::PairJoinError> pair_join(
      const std::string& subnet, const std::string&,
      const daemon::nethost::EndpointAddr* responder) override {
    std::lock_guard lk(mu);
    // Recorded before the error check, so a test can see which responder a failed join was given;
    // a join without one resets it.
    last_responder =
        responder ? std::optional(dynamic_cast<const FakeAddr*>(responder)->peer) : std::nullopt;
    if (join_error) return std::unexpected(*join_error);
    return daemon::pair_joined_text(subnet);
  }

  struct Stream {
    std::uint64_t conn_id = 0;
    std::string remote;
    std::vector<std::string> backlog;  // what the peer sent, one read per entry
    bool finished = false;
    std::string sent;  // what this side wrote
    bool send_finished = false;
    daemon::broker::ClientRef subscriber;
  };

  std::mutex mu;
  std::uint64_t next_conn = 1;
  std::uint64_t next_stream = 1;
  std::uint64_t loopback = 0;
  std::map<std::uint64_t, std::string> conns;
  std::map<std::uint64_t, Stream> streams;
  std::map<std::uint64_t, std::uint64_t> dial_ops;
  std::map<std::uint64_t, std::uint64_t> open_ops;
  std::vector<daemon::msg::NetPresenceEvent> presence;
  daemon::broker::ClientRef presence_subscriber;
  // While this is set, pair_join fails with it.
  std::optional<daemon::PairJoinError> join_error;
  std::optional<std::string> last_responder;
  int dials = 0;
  int sends = 0;
};

}  // namespace zyl::testsupport
