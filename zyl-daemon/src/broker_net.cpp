// Network, pairing and brain-restart operations of the broker. Each reads
// its payload first, then requires the network host.
#include <fmt/format.h>

#include "zyl/daemon/broker.hpp"
#include "zyl/daemon/msg.hpp"
#include "zyl/proto/base64.hpp"

namespace zyl::daemon::broker {
namespace {

constexpr const char* kNoHost = "net disabled: this broker was bound without a network host";
constexpr const char* kDisabled = "net disabled";

template <class T>
std::expected<T, std::string> read_payload(const frame::Envelope& env, std::string_view kind) {
  auto r = json::read_record<T>(env.payload);
  if (!r) return std::unexpected(fmt::format("bad {} payload: {}", kind, r.error()));
  return r;
}

std::string unavailable(std::string_view kind) { return std::string(kind) + " is not available on this broker"; }

}  // namespace

void op_net_status(BrokerState& b, const ClientRef& conn) {
  msg::NetStatusReply reply;
  if (auto* host = b.net_host()) {
    reply.enabled = true;
    reply.node_id_hex = nethost::node_id_hex(*host);
    reply.addr = nethost::own_addr_value(*host);
    reply.conn_count = nethost::conn_count(*host);
  }
  send_to_client(conn, msg::to_envelope("net-status-reply", reply));
}

OpStatus op_net_dial(BrokerState& b, const frame::Envelope& env, const ClientRef&) {
  auto req = read_payload<msg::NetDialReq>(env, "net-dial");
  if (!req) return std::unexpected(std::move(req.error()));
  if (!b.net_host()) return std::unexpected(kNoHost);
  return std::unexpected(unavailable("net-dial"));
}

OpStatus op_net_dial_loopback(BrokerState& b, const ClientRef&) {
  if (!b.net_host()) return std::unexpected(kNoHost);
  return std::unexpected(unavailable("net-dial-loopback"));
}

OpStatus op_pair_join(BrokerState& b, const frame::Envelope& env, const ClientRef&) {
  auto req = read_payload<msg::PairJoinReq>(env, "pair-join");
  if (!req) return std::unexpected(std::move(req.error()));
  if (!b.net_host()) return std::unexpected(kNoHost);
  return std::unexpected(unavailable("pair-join"));
}

OpStatus op_net_stream_open(BrokerState& b, const frame::Envelope& env, const ClientRef&) {
  auto req = read_payload<msg::NetStreamOpenReq>(env, "net-stream-open");
  if (!req) return std::unexpected(std::move(req.error()));
  if (!b.net_host()) return std::unexpected(kDisabled);
  return std::unexpected(unavailable("net-stream-open"));
}

OpStatus op_net_stream_send(BrokerState& b, const frame::Envelope& env, const ClientRef&) {
  auto req = read_payload<msg::NetStreamSendReq>(env, "net-stream-send");
  if (!req) return std::unexpected(std::move(req.error()));
  auto bytes = base64::decode(req->data_b64);
  if (!bytes) return std::unexpected(fmt::format("bad net-stream-send base64: {}", base64::error_text(req->data_b64)));
  if (!b.net_host()) return std::unexpected(kDisabled);
  return std::unexpected(unavailable("net-stream-send"));
}

OpStatus op_net_streams(BrokerState& b, const ClientRef&) {
  if (!b.net_host()) return std::unexpected(kDisabled);
  return std::unexpected(unavailable("net-streams"));
}

OpId op_net_stream_subscribe(BrokerState& b, const frame::Envelope& env, const ClientRef&) {
  auto req = read_payload<msg::NetStreamSubscribeReq>(env, "net-stream-subscribe");
  if (!req) return std::unexpected(std::move(req.error()));
  if (!b.net_host()) return std::unexpected(kDisabled);
  return std::unexpected(unavailable("net-stream-subscribe"));
}

OpStatus op_net_presence_subscribe(BrokerState& b, const frame::Envelope& env, const ClientRef&) {
  auto req = read_payload<msg::NetPresenceSubscribeReq>(env, "net-presence-subscribe");
  if (!req) return std::unexpected(std::move(req.error()));
  if (!b.net_host()) return std::unexpected(kDisabled);
  return std::unexpected(unavailable("net-presence-subscribe"));
}

void op_brain_restart(BrokerState& b, const ClientRef& conn) {
  msg::BrainRestarted reply;
  if (const auto* flag = b.brain_restart.get()) {
    (*flag)->store(true, std::memory_order_seq_cst);
    reply.honored = true;
  }
  send_to_client(conn, msg::to_envelope("brain-restarted", reply));
}

}  // namespace zyl::daemon::broker
