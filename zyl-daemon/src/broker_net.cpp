// Network, pairing and brain-restart operations of the broker. Each reads
// its payload first, then requires the network host, then calls it.
//
// Operations that carry an op_id go through the effect journal under scope 0:
// every network operation of one broker shares that scope, so an op_id is one
// key whatever the kind. A repeated key runs nothing and is answered from the
// host's op_id maps; those live in memory only, so after a restart on the
// same journal a done key may no longer name anything the host holds.
#include <fmt/format.h>

#include "listing.hpp"
#include "zyl/daemon/broker.hpp"
#include "zyl/daemon/msg.hpp"
#include "zyl/proto/base64.hpp"

namespace zyl::daemon::broker {
namespace {

// Must stay different from every session id: the same journal is passed to exit_watcher, which
// calls end_scope with its session's id, and that drops the in-memory keys of the scope.
constexpr std::uint64_t kNetScope = 0;

// Answered by the dial, loopback and pairing operations; the stream and presence operations answer
// kDisabled for the same missing host.
constexpr const char* kNoHost = "net disabled: this broker was bound without a network host";
constexpr const char* kDisabled = "net disabled";
constexpr const char* kDialGone =
    "net-dial op already applied but its connection is no longer held (broker restarted); "
    "retry with a fresh op_id";
constexpr const char* kOpenGone =
    "stream-open op already applied but its stream is no longer held (broker restarted); "
    "retry with a fresh op_id";
// Differs from kOpenGone in what the host still knows: here the op_id maps to a stream id, but
// that stream is not held any more.
constexpr const char* kOpenOver =
    "stream-open op already applied but its stream is no longer held (it was over and left the stream "
    "table); retry with a fresh op_id";
constexpr const char* kDialMissing = "dialed connection missing from the conn table";

// kind only labels the error text; T alone decides which fields are read.
template <class T>
std::expected<T, std::string> read_payload(const frame::Envelope& env, std::string_view kind) {
  auto r = json::read_record<T>(env.payload);
  if (!r) return std::unexpected(fmt::format("bad {} payload: {}", kind, r.error()));
  return r;
}

// The rows a listing carries: all of them while they fit in one frame, else
// every open stream first and then the newest finished ones, which are the
// ones a brain still looks for.
std::vector<msg::NetStreamInfo> listed(std::vector<msg::NetStreamInfo> rows) {
  // The budget and the charge per row are both multiples of kRow, so the limit works out as
  // kMaxListedStreams rows.
  constexpr std::size_t kRow = 256;  // a row's text stays under it
  return rows_within(std::move(rows), kMaxListedStreams * kRow, [](const msg::NetStreamInfo&) { return kRow; },
                     [](const msg::NetStreamInfo& a, const msg::NetStreamInfo& b) {
                       // Open ranks before finished, then the higher id first: 3 open, 9 finished
                       // and 5 open rank as 5, 3, 9. Two rows with equal fields compare false both
                       // ways, as a strict ordering needs.
                       if (a.finished != b.finished) return !a.finished;
                       return a.stream_id > b.stream_id;
                     });
}

}  // namespace

void op_net_status(BrokerState& b, const ClientRef& conn) {
  msg::NetStatusReply reply;
  // A missing host is not an error here: the client still gets a reply, with the fields below left
  // as they were constructed.
  if (auto* host = b.net_host()) {
    reply.enabled = true;
    reply.node_id_hex = nethost::node_id_hex(*host);
    reply.addr = nethost::own_addr_value(*host);
    reply.conn_count = nethost::conn_count(*host);
  }
  send_to_client(conn, msg::to_envelope("net-status-reply", reply));
}

// Without an op_id every request dials anew. With one, the journal decides whether to dial, and
// the reply is built from the host's maps, because on a repeat the effect has not run and has no
// result to hand over.
OpStatus op_net_dial(BrokerState& b, const frame::Envelope& env, const ClientRef& conn) {
  auto req = read_payload<msg::NetDialReq>(env, "net-dial");
  if (!req) return std::unexpected(std::move(req.error()));
  auto* host = b.net_host();
  if (!host) return std::unexpected(kNoHost);
  // Read before the journal sees the op_id, so a malformed address leaves no pending key behind.
  auto addr = host->read_endpoint_addr(req->addr);
  if (!addr) return std::unexpected(fmt::format("bad net-dial addr: {}", addr.error()));

  if (!req->op_id) {
    auto dialed = nethost::dial(*host, **addr);
    if (!dialed) return std::unexpected(std::move(dialed.error().message));
    send_to_client(conn, msg::net_dialed_envelope(dialed->conn_id, std::move(dialed->remote_id_hex),
                                                  std::nullopt, true,
                                                  nethost::held_conn_info(*host, dialed->conn_id)));
    return {};
  }

  // The key does not include the kind: an op_id already done by a stream open or a send makes a
  // dial with the same number skip its effect.
  const std::uint64_t op_id = *req->op_id;
  // Say op_id 7 arrives twice. The first call dials and returns AppliedNow; the second returns
  // AlreadyApplied without dialing. If the second comes while the first still dials, it waits
  // inside apply. The effect runs on this thread before apply returns.
  auto outcome = b.journal->apply(kNetScope, op_id, effect::EffectKind::NetDial,
                                  [host, op_id, a = *addr]() -> IoStatus {
                                    auto dialed = nethost::dial(*host, *a);
                                    // An error leaves the key not done, so a later request with
                                    // the same op_id dials again.
                                    if (!dialed) return std::unexpected(std::move(dialed.error()));
                                    // Recorded inside the effect, before apply marks the key done.
                                    // Done afterwards, a waiting duplicate could wake to
                                    // AlreadyApplied, find no connection under the op_id and be
                                    // told kDialGone.
                                    nethost::record_dial_op(*host, op_id, dialed->conn_id);
                                    return {};
                                  });
  // Covers a failed dial and also a PENDING line that could not be written, in which case nothing
  // was dialed. A DONE line that fails to be written is not reported here: apply still counts the
  // key as done.
  if (!outcome) return std::unexpected(fmt::format("net-dial failed: {}", outcome.error()));
  auto conn_id = nethost::conn_for_dial_op(*host, op_id);
  if (!conn_id) return std::unexpected(kDialGone);
  // The op_id map and the connection's remote id are separate lookups, so an id found in the first
  // can still be missing from the second.
  auto remote = nethost::conn_remote_id(*host, *conn_id);
  if (!remote) return std::unexpected(kDialMissing);
  send_to_client(conn, msg::net_dialed_envelope(*conn_id, std::move(*remote), op_id,
                                                *outcome == effect::ApplyOutcome::AppliedNow,
                                                nethost::held_conn_info(*host, *conn_id)));
  return {};
}

// Takes no payload and no op_id, so each request dials again and is always answered as applied
// now.
OpStatus op_net_dial_loopback(BrokerState& b, const ClientRef& conn) {
  auto* host = b.net_host();
  if (!host) return std::unexpected(kNoHost);
  auto dialed = nethost::dial_loopback(*host);
  send_to_client(conn, msg::net_dialed_envelope(dialed.conn_id, std::move(dialed.remote_id_hex),
                                                std::nullopt, true, nullptr));
  return {};
}

// A failed attempt is not an operation error: it is answered with "pair-joined" and ok false. Only
// a bad payload, a missing host or an unreadable address returns an error.
OpStatus op_pair_join(BrokerState& b, const frame::Envelope& env, const ClientRef& conn) {
  auto req = read_payload<msg::PairJoinReq>(env, "pair-join");
  if (!req) return std::unexpected(std::move(req.error()));
  auto* host = b.net_host();
  if (!host) return std::unexpected(kNoHost);
  // Stays null when the request names no address. It owns the address while pair_join uses the raw
  // pointer.
  nethost::EndpointAddrPtr responder;
  if (req->responder_addr) {
    auto addr = host->read_endpoint_addr(*req->responder_addr);
    if (!addr)
      return std::unexpected(fmt::format("bad pair-join responder_addr: {}", addr.error()));
    responder = std::move(*addr);
  }
  // Blocks this connection until the attempt ends; the join bounds itself.
  auto joined = nethost::pair_join(*host, req->subnet, req->code, responder.get());
  msg::PairJoinReply reply;
  if (joined) {
    reply.ok = true;
    reply.detail = std::move(*joined);
  } else {
    const PairJoinError& e = joined.error();
    reply.ok = false;
    reply.class_ = std::string(e.class_name());
    // Only these two kinds carry a waiting time into the reply; for others the field is left
    // untouched.
    if (e.kind == PairJoinError::Kind::RateLimited || e.kind == PairJoinError::Kind::WrongCode)
      reply.retry_after_secs = e.retry_after_secs;
    reply.detail = e.display();
  }
  send_to_client(conn, msg::to_envelope("pair-joined", reply));
  return {};
}

OpStatus op_net_stream_open(BrokerState& b, const frame::Envelope& env, const ClientRef& conn) {
  auto req = read_payload<msg::NetStreamOpenReq>(env, "net-stream-open");
  if (!req) return std::unexpected(std::move(req.error()));
  auto* host = b.net_host();
  if (!host) return std::unexpected(kDisabled);

  msg::NetStreamOpened reply;
  reply.conn_id = req->conn_id;
  reply.op_id = req->op_id;
  if (!req->op_id) {
    auto stream = nethost::open_stream(*host, req->conn_id);
    if (!stream) return std::unexpected(std::move(stream.error().message));
    reply.stream_id = *stream;
    reply.applied_now = true;
  } else {
    const std::uint64_t op_id = *req->op_id;
    // Opens are journaled under the same kind as sends. The kind settles whether the key is
    // durable and which name a PENDING line carries, but it does not keep an open and a send with
    // one op_id apart.
    auto outcome = b.journal->apply(kNetScope, op_id, effect::EffectKind::NetSend,
                                    [host, op_id, id = req->conn_id]() -> IoStatus {
                                      auto stream = nethost::open_stream(*host, id);
                                      if (!stream)
                                        return std::unexpected(std::move(stream.error()));
                                      // As with dials, this must happen before the key counts as
                                      // done.
                                      nethost::record_stream_open_op(*host, op_id, *stream);
                                      return {};
                                    });
    if (!outcome)
      return std::unexpected(fmt::format("net-stream-open failed: {}", outcome.error()));
    auto stream = nethost::stream_for_open_op(*host, op_id);
    if (!stream) return std::unexpected(kOpenGone);
    // If op_id 9 opened stream 4 and stream 4 has since left the table, a repeat fails here
    // instead of handing back an id that can no longer be used.
    if (!nethost::stream_held(*host, *stream)) return std::unexpected(kOpenOver);
    reply.stream_id = *stream;
    reply.applied_now = *outcome == effect::ApplyOutcome::AppliedNow;
  }
  send_to_client(conn, msg::to_envelope("net-stream-opened", reply));
  return {};
}

// The op_id also decides the answer: with one, success sends "net-sent"; without one, success is
// silent.
OpStatus op_net_stream_send(BrokerState& b, const frame::Envelope& env, const ClientRef& conn) {
  auto req = read_payload<msg::NetStreamSendReq>(env, "net-stream-send");
  if (!req) return std::unexpected(std::move(req.error()));
  // Decoded ahead of the journal, so bad base64 never touches the op_id.
  auto bytes = base64::decode(req->data_b64);
  if (!bytes)
    return std::unexpected(
        fmt::format("bad net-stream-send base64: {}", base64::error_text(req->data_b64)));
  auto* host = b.net_host();
  if (!host) return std::unexpected(kDisabled);

  if (!req->op_id) return op_net_stream_send_bytes(b, req->stream_id, *bytes, req->finish);
  // The payload is not compared on a repeat: op_id 5 with "ab" and then op_id 5 with "cd" sends
  // only "ab", and the second reply has applied_now false. No host map is needed, since the reply
  // repeats the request's own ids.
  auto outcome = b.journal->apply(
      kNetScope, *req->op_id, effect::EffectKind::NetSend,
      [host, id = req->stream_id, data = std::move(*bytes), finish = req->finish]() -> IoStatus {
        return nethost::send_stream(*host, id, data, finish);
      });
  if (!outcome) return std::unexpected(fmt::format("net-stream-send failed: {}", outcome.error()));
  send_to_client(conn, msg::to_envelope(
                           "net-sent", msg::NetSent{req->stream_id, *req->op_id,
                                                    *outcome == effect::ApplyOutcome::AppliedNow}));
  return {};
}

// Bypasses the journal, so calling it twice sends the bytes twice.
OpStatus op_net_stream_send_bytes(BrokerState& b, std::uint64_t stream_id,
                                  std::span<const std::uint8_t> bytes, bool finish) {
  auto* host = b.net_host();
  if (!host) return std::unexpected(kDisabled);
  // No reply on success; a failure reaches the brain as an "error" event.
  auto sent = nethost::send_stream(*host, stream_id, bytes, finish);
  if (!sent) return std::unexpected(std::move(sent.error().message));
  return {};
}

OpStatus op_net_streams(BrokerState& b, const ClientRef& conn) {
  auto* host = b.net_host();
  if (!host) return std::unexpected(kDisabled);
  // The rows are trimmed because encode_frame refuses a body above kMaxFrame.
  send_to_client(conn,
                 msg::to_envelope("net-streams-reply",
                                  msg::NetStreamsReply{listed(nethost::list_streams(*host))}));
  return {};
}

// Success returns the stream id and sends no reply of its own, where op_subscribe answers with an
// envelope.
OpId op_net_stream_subscribe(BrokerState& b, const frame::Envelope& env, const ClientRef& conn) {
  auto req = read_payload<msg::NetStreamSubscribeReq>(env, "net-stream-subscribe");
  if (!req) return std::unexpected(std::move(req.error()));
  auto* host = b.net_host();
  if (!host) return std::unexpected(kDisabled);
  // The host replays the backlog from from_seq to this connection before it
  // returns; later data follows from the stream's reader.
  if (auto r = nethost::subscribe_stream(*host, req->stream_id, conn, req->from_seq); !r)
    return std::unexpected(std::move(r.error().message));
  return req->stream_id;
}

OpStatus op_net_presence_subscribe(BrokerState& b, const frame::Envelope& env,
                                   const ClientRef& conn) {
  auto req = read_payload<msg::NetPresenceSubscribeReq>(env, "net-presence-subscribe");
  if (!req) return std::unexpected(std::move(req.error()));
  auto* host = b.net_host();
  if (!host) return std::unexpected(kDisabled);
  // Gives no result to check, so past this point the operation succeeds.
  nethost::subscribe_presence(*host, conn, req->from_seq);
  return {};
}

void op_brain_restart(BrokerState& b, const ClientRef& conn) {
  msg::BrainRestarted reply;
  // Null when no flag was installed; the client is answered either way. The flag is raised before
  // the reply goes out, so a client that reads honored as true knows the request is already
  // visible.
  if (const auto* flag = b.brain_restart.get()) {
    (*flag)->store(true, std::memory_order_seq_cst);
    reply.honored = true;
  }
  send_to_client(conn, msg::to_envelope("brain-restarted", reply));
}

}  // namespace zyl::daemon::broker
