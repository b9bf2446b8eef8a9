// What the broker uses of a node's network host. Every call is synchronous,
// made from a broker connection thread; the host guards its own tables.
// The free functions are the broker's way in and forward to the host.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zyl/daemon/msg.hpp"
#include "zyl/daemon/pairjoin.hpp"
#include "zyl/daemon/writer.hpp"
#include "zyl/proto/error.hpp"
#include "zyl/proto/json.hpp"

namespace zyl::daemon::nethost {

// A peer's endpoint address in the QUIC layer's form; opaque to the broker,
// which only hands back what the host read.
class EndpointAddr {
 public:
  virtual ~EndpointAddr() = default;
};
using EndpointAddrPtr = std::shared_ptr<const EndpointAddr>;

struct Dialed {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
};

// The sends of one broker connection, handed over without waiting for each.
// They run one after another in the order pushed, each as send_stream runs
// it (its bound starting when it starts), and their failures come back in
// that order. One thread uses a queue.
class SendQueue {
 public:
  virtual ~SendQueue() = default;
  // Waits while the queue is full.
  virtual void push(std::uint64_t stream_id, std::vector<std::uint8_t> bytes, bool finish) = 0;
  // The failures of the sends that ended since the last call, oldest first;
  // with `all`, once every send pushed has ended.
  virtual std::vector<IoError> failures(bool all) = 0;
  // A buffer for the next send's bytes, of any content: one that an ended
  // send gave back, else an empty one. Streaming through it allocates nothing.
  virtual std::vector<std::uint8_t> spare() { return {}; }
};

class NetHost {
 public:
  virtual ~NetHost() = default;

  // Reads the serialised address form ("addr" of "net-status-reply").
  virtual std::expected<EndpointAddrPtr, std::string> read_endpoint_addr(const json::Value& v) = 0;

  virtual std::uint64_t conn_count() = 0;
  virtual std::string node_id_hex() = 0;
  virtual json::Value own_addr_value() = 0;

  virtual IoResult<Dialed> dial(const EndpointAddr& addr) = 0;
  virtual void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) = 0;
  virtual std::optional<std::uint64_t> conn_for_dial_op(std::uint64_t op_id) = 0;
  virtual std::optional<std::string> conn_remote_id(std::uint64_t conn_id) = 0;
  virtual json::Value held_conn_info(std::uint64_t conn_id) = 0;
  virtual Dialed dial_loopback() = 0;

  virtual IoResult<std::uint64_t> open_stream(std::uint64_t conn_id) = 0;
  virtual void record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) = 0;
  virtual std::optional<std::uint64_t> stream_for_open_op(std::uint64_t op_id) = 0;
  // False once the stream was over and left the host's table; a host that
  // keeps every stream holds them all.
  virtual bool stream_held(std::uint64_t) { return true; }
  virtual IoStatus send_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes,
                               bool finish) = 0;
  // A queue for one connection's sends; this one runs each send as it is pushed.
  virtual std::unique_ptr<SendQueue> send_queue();
  virtual std::vector<msg::NetStreamInfo> list_streams() = 0;

  virtual IoStatus subscribe_stream(std::uint64_t stream_id, const broker::ClientRef& connection,
                                    std::uint64_t from_seq) = 0;
  virtual void unsubscribe_streams(std::uint64_t stream_id,
                                   const broker::ClientRef& connection) = 0;
  virtual void subscribe_presence(const broker::ClientRef& connection, std::uint64_t from_seq) = 0;
  virtual void unsubscribe_presence(const broker::ClientRef& connection) = 0;

  virtual std::expected<std::string, PairJoinError> pair_join(const std::string& subnet,
                                                              const std::string& code,
                                                              const EndpointAddr* responder) = 0;
};

// Each send on the pushing thread, at once.
class ImmediateSendQueue final : public SendQueue {
 public:
  explicit ImmediateSendQueue(NetHost& host) : host_(host) {}
  void push(std::uint64_t stream_id, std::vector<std::uint8_t> bytes, bool finish) override {
    if (auto r = host_.send_stream(stream_id, bytes, finish); !r) failed_.push_back(std::move(r.error()));
    spare_ = std::move(bytes);
  }
  std::vector<IoError> failures(bool) override { return std::exchange(failed_, {}); }
  std::vector<std::uint8_t> spare() override { return std::exchange(spare_, {}); }

 private:
  NetHost& host_;
  std::vector<IoError> failed_;
  std::vector<std::uint8_t> spare_;
};

inline std::unique_ptr<SendQueue> NetHost::send_queue() { return std::make_unique<ImmediateSendQueue>(*this); }

inline std::uint64_t conn_count(NetHost& h) {
  return h.conn_count();
}
inline std::string node_id_hex(NetHost& h) {
  return h.node_id_hex();
}
inline json::Value own_addr_value(NetHost& h) {
  return h.own_addr_value();
}
inline IoResult<Dialed> dial(NetHost& h, const EndpointAddr& addr) {
  return h.dial(addr);
}
inline void record_dial_op(NetHost& h, std::uint64_t op_id, std::uint64_t conn_id) {
  h.record_dial_op(op_id, conn_id);
}
inline std::optional<std::uint64_t> conn_for_dial_op(NetHost& h, std::uint64_t op_id) {
  return h.conn_for_dial_op(op_id);
}
inline std::optional<std::string> conn_remote_id(NetHost& h, std::uint64_t conn_id) {
  return h.conn_remote_id(conn_id);
}
inline json::Value held_conn_info(NetHost& h, std::uint64_t conn_id) {
  return h.held_conn_info(conn_id);
}
inline Dialed dial_loopback(NetHost& h) {
  return h.dial_loopback();
}
inline IoResult<std::uint64_t> open_stream(NetHost& h, std::uint64_t conn_id) {
  return h.open_stream(conn_id);
}
inline void record_stream_open_op(NetHost& h, std::uint64_t op_id, std::uint64_t stream_id) {
  h.record_stream_open_op(op_id, stream_id);
}
inline std::optional<std::uint64_t> stream_for_open_op(NetHost& h, std::uint64_t op_id) {
  return h.stream_for_open_op(op_id);
}
inline bool stream_held(NetHost& h, std::uint64_t stream_id) {
  return h.stream_held(stream_id);
}
inline IoStatus send_stream(NetHost& h, std::uint64_t stream_id,
                            std::span<const std::uint8_t> bytes, bool finish) {
  return h.send_stream(stream_id, bytes, finish);
}
inline std::vector<msg::NetStreamInfo> list_streams(NetHost& h) {
  return h.list_streams();
}
inline IoStatus subscribe_stream(NetHost& h, std::uint64_t stream_id, const broker::ClientRef& c,
                                 std::uint64_t from) {
  return h.subscribe_stream(stream_id, c, from);
}
inline void unsubscribe_streams(NetHost& h, std::uint64_t stream_id, const broker::ClientRef& c) {
  h.unsubscribe_streams(stream_id, c);
}
inline void subscribe_presence(NetHost& h, const broker::ClientRef& c, std::uint64_t from) {
  h.subscribe_presence(c, from);
}
inline void unsubscribe_presence(NetHost& h, const broker::ClientRef& c) {
  h.unsubscribe_presence(c);
}
inline std::expected<std::string, PairJoinError> pair_join(NetHost& h, const std::string& subnet,
                                                           const std::string& code,
                                                           const EndpointAddr* responder) {
  return h.pair_join(subnet, code, responder);
}

}  // namespace zyl::daemon::nethost
