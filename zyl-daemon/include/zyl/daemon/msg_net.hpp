// Network, pairing and brain-restart records of the broker channel.
// Included by msg.hpp; include that one.
//
// Absent optionals are left out on write (never written as null), and the
// array form's length error counts the values found. Endpoint addresses
// (`addr`, `remote_addr`, `responder_addr`) are opaque JSON values carried
// unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zyl/daemon/frame.hpp"
#include "zyl/proto/json.hpp"

namespace zyl::daemon::msg {

// Snapshot of the host's network state. `enabled` is the one key a reader insists on; without a
// network host `conn_count` stays 0 and `addr` null.
struct NetStatusReply {
  bool enabled = false;
  std::optional<std::string> node_id_hex;
  json::Value addr;  // null without a network host
  std::uint64_t conn_count = 0;
  bool operator==(const NetStatusReply&) const = default;
};

// A dial needs an address even if its value is null, so a missing `addr` key and an `addr` of null
// are different inputs.
struct NetDialReq {
  json::Value addr;  // required, but null is a value
  // Identifies the operation: the host can record the connection a dial gave under this number
  // (`record_dial_op`) and look it up again (`conn_for_dial_op`).
  std::optional<std::uint64_t> op_id;
  bool operator==(const NetDialReq&) const = default;
};

// Answer to a dial. The connection and the peer's id are required keys, while `applied_now` and
// `remote_addr` are marked as defaulted.
struct NetDialed {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
  json::Value remote_addr;
  bool operator==(const NetDialed&) const = default;
};

// Both texts are required; they reach the host as the first two arguments of `pair_join`.
struct PairJoinReq {
  std::string subnet;
  std::string code;
  // The optional wraps a type that can itself be null, so an address not given stays distinct in
  // memory from a null one. The host takes the responder as a pointer for the same reason: it may
  // have none.
  std::optional<json::Value> responder_addr;
  bool operator==(const PairJoinReq&) const = default;
};

// Success and failure share this one record, so read `ok` before the other fields.
struct PairJoinReply {
  bool ok = false;
  // The key `class`: "no-seed-holder", "wrong-code", "rate-limited",
  // "unknown-subnet", "clock-skew" or "other"; absent on success.
  std::optional<std::string> class_;
  // Kept optional so that no waiting time given is not confused with a wait of 0 seconds.
  std::optional<std::uint64_t> retry_after_secs;
  std::string detail;
  bool operator==(const PairJoinReply&) const = default;
};

// Opens a stream on a connection already held, named by `conn_id`; the optional `op_id` serves as
// in a dial, through `record_stream_open_op` and `stream_for_open_op`.
struct NetStreamOpenReq {
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
  bool operator==(const NetStreamOpenReq&) const = default;
};

struct NetStreamOpened {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
  bool operator==(const NetStreamOpened&) const = default;
};

// Generic form of a send. A request carrying an `op_id`, say 7, is read into this record, since
// StreamSendChunk has no place for one; without it, the exact written form takes the fast path
// instead.
struct NetStreamSendReq {
  std::uint64_t stream_id = 0;
  std::string data_b64;  // any text; the broker decodes it
  std::optional<std::uint64_t> op_id;
  bool finish = false;
  bool operator==(const NetStreamSendReq&) const = default;
};

// Here `op_id` is a plain required number, unlike in NetDialed and NetStreamOpened, so this record
// cannot express a send that had none.
struct NetSent {
  std::uint64_t stream_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
  bool operator==(const NetSent&) const = default;
};

// One row of the stream list, as `NetHost::list_streams` returns it. Streams that are over can
// still appear, because the host keeps a bounded number of them for a while.
struct NetStreamInfo {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::uint64_t next_seq = 0;
  bool finished = false;
  bool initiated_locally = false;
  bool operator==(const NetStreamInfo&) const = default;
};

// Equality compares the rows in order, so the same streams listed in another order are not equal.
struct NetStreamsReply {
  std::vector<NetStreamInfo> streams;
  bool operator==(const NetStreamsReply&) const = default;
};

// `from_seq` is a required key: the 0 here only initialises a record built in code and is no
// fallback for a request that leaves it out.
struct NetStreamSubscribeReq {
  std::uint64_t stream_id = 0;
  std::uint64_t from_seq = 0;
  bool operator==(const NetStreamSubscribeReq&) const = default;
};

// Generic form of the event that StreamDataChunk holds decoded. The text is longer than the bytes
// it carries: 3 bytes take 4 base64 characters, so 3000 bytes take 4000.
struct NetStreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
  bool operator==(const NetStreamData&) const = default;
};

// Carries no data of its own, only the stream and a sequence number, both required.
struct NetStreamEof {
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
  bool operator==(const NetStreamEof&) const = default;
};

struct NetPresenceSubscribeReq {
  std::uint64_t from_seq = 0;
  bool operator==(const NetPresenceSubscribeReq&) const = default;
};

// All four keys are required, and `net_presence_envelope` takes the whole record rather than
// separate values.
struct NetPresenceEvent {
  std::uint64_t seq = 0;
  std::string kind;  // "connected" or "disconnected"; any text reads
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  bool operator==(const NetPresenceEvent&) const = default;
};

// `honored` is required, so an empty object is not read as a refusal.
struct BrainRestarted {
  bool honored = false;
  bool operator==(const BrainRestarted&) const = default;
};

// ---- builders of the network replies and events ----

// "net-dialed" {conn_id, remote_id_hex, op_id (left out when none), applied_now, remote_addr}.
frame::Envelope net_dialed_envelope(std::uint64_t conn_id, std::string remote_id_hex,
                                    std::optional<std::uint64_t> op_id, bool applied_now, json::Value remote_addr);
// "net-stream-data" {stream_id, seq, data_b64}; the hot path is encode_stream_data_frame.
frame::Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq,
                                         std::span<const std::uint8_t> data);
// "net-stream-eof" {stream_id, next_seq}.
frame::Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq);
// "net-presence-event" {seq, kind, conn_id, remote_id_hex}.
frame::Envelope net_presence_envelope(const NetPresenceEvent& event);

}  // namespace zyl::daemon::msg

namespace zyl::json {

// Specialises Record for one message struct. The alias `R` must come before `fields`, because the
// arguments name members as `&R::x` and are expanded inside the specialisation. `#T` makes the
// struct's bare name, such as "NetDialReq", the record's name, so renaming a struct changes that
// text too. The closing semicolon is part of the macro, which is why the uses below have none.
#define ZYL_NET_RECORD(T, ...)                                   \
  template <>                                                    \
  struct Record<daemon::msg::T> {                                \
    using R = daemon::msg::T;                                    \
    static constexpr std::string_view name = #T;                 \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
    static constexpr Absent absent = Absent::Omit;               \
    static constexpr bool length_counts_found = true;            \
  };

// Each entry ties a key's text to a member, so a member can be renamed without touching the wire,
// as `class_` under "class" shows. Order matters: the array form goes by position, and the fast
// codec in msg_fast.hpp recognises one exact key order. Moving `seq` behind `data_b64` in
// NetStreamData, for example, would make the generic writer's bytes differ from those of
// `encode_stream_data_body`, so both must change together.
ZYL_NET_RECORD(NetStatusReply, required("enabled", &R::enabled), optional("node_id_hex", &R::node_id_hex),
               defaulted("addr", &R::addr), defaulted("conn_count", &R::conn_count))
ZYL_NET_RECORD(NetDialReq, required("addr", &R::addr), optional("op_id", &R::op_id))
ZYL_NET_RECORD(NetDialed, required("conn_id", &R::conn_id), required("remote_id_hex", &R::remote_id_hex),
               optional("op_id", &R::op_id), defaulted("applied_now", &R::applied_now),
               defaulted("remote_addr", &R::remote_addr))
ZYL_NET_RECORD(PairJoinReq, required("subnet", &R::subnet), required("code", &R::code),
               optional("responder_addr", &R::responder_addr))
ZYL_NET_RECORD(PairJoinReply, required("ok", &R::ok), optional("class", &R::class_),
               optional("retry_after_secs", &R::retry_after_secs), defaulted("detail", &R::detail))
ZYL_NET_RECORD(NetStreamOpenReq, required("conn_id", &R::conn_id), optional("op_id", &R::op_id))
ZYL_NET_RECORD(NetStreamOpened, required("stream_id", &R::stream_id), required("conn_id", &R::conn_id),
               optional("op_id", &R::op_id), defaulted("applied_now", &R::applied_now))
ZYL_NET_RECORD(NetStreamSendReq, required("stream_id", &R::stream_id), required("data_b64", &R::data_b64),
               optional("op_id", &R::op_id), defaulted("finish", &R::finish))
ZYL_NET_RECORD(NetSent, required("stream_id", &R::stream_id), required("op_id", &R::op_id),
               defaulted("applied_now", &R::applied_now))
ZYL_NET_RECORD(NetStreamInfo, required("stream_id", &R::stream_id), required("conn_id", &R::conn_id),
               required("remote_id_hex", &R::remote_id_hex), required("next_seq", &R::next_seq),
               defaulted("finished", &R::finished), defaulted("initiated_locally", &R::initiated_locally))
ZYL_NET_RECORD(NetStreamsReply, defaulted("streams", &R::streams))
ZYL_NET_RECORD(NetStreamSubscribeReq, required("stream_id", &R::stream_id), required("from_seq", &R::from_seq))
ZYL_NET_RECORD(NetStreamData, required("stream_id", &R::stream_id), required("seq", &R::seq),
               required("data_b64", &R::data_b64))
ZYL_NET_RECORD(NetStreamEof, required("stream_id", &R::stream_id), required("next_seq", &R::next_seq))
ZYL_NET_RECORD(NetPresenceSubscribeReq, required("from_seq", &R::from_seq))
ZYL_NET_RECORD(NetPresenceEvent, required("seq", &R::seq), required("kind", &R::kind),
               required("conn_id", &R::conn_id), required("remote_id_hex", &R::remote_id_hex))
ZYL_NET_RECORD(BrainRestarted, required("honored", &R::honored))

#undef ZYL_NET_RECORD

}  // namespace zyl::json
