// Frame bodies of the broker channel: the generic envelope reader, and the
// fast readers of "output", "net-stream-data", "net-stream-send" and "input" checked
// against it. A body the fast path takes must read the same the generic way;
// decode_frame_body otherwise gives exactly what the generic reader gives.
// Bodies also go through the framed readers, which must give the same as
// decoding them.
#include <cstring>

#include "fuzz.hpp"
#include "zyl/daemon/codec.hpp"
#include "zyl/daemon/msg.hpp"
#include "zyl/daemon/msg_fast.hpp"
#include "zyl/proto/base64.hpp"

using namespace zyl;
using namespace zyl::daemon;

namespace {

// The slow reading of one chunk body, used as the yardstick for the fast readers: envelope, kind,
// typed record, then base64. A failure at any step gives nullopt, which never equals a chunk the
// fast reader did return, so the check at the caller fails.
template <class Rec, class Chunk>
std::optional<Chunk> generic_chunk(std::string_view body, std::string_view kind) {
  auto env = codec::decode_body(body);
  if (!env || env->kind != kind) return std::nullopt;
  auto rec = json::read<Rec>(env->payload);
  if (!rec) return std::nullopt;
  auto data = base64::decode(rec->data_b64);
  if (!data) return std::nullopt;
  // Chosen at compile time, so each record type needs only the id field of its own branch.
  if constexpr (std::is_same_v<Chunk, msg::OutputChunk>)
    return Chunk{rec->session_id, rec->seq, std::move(*data)};
  else
    return Chunk{rec->stream_id, rec->seq, std::move(*data)};
}

// A byte source in memory for the framed readers. `at` never passes the end of `data`, so the
// subtraction in read_exact cannot wrap; a short read fails without copying or moving `at`.
struct Mem {
  std::string data;
  std::size_t at = 0;
  IoStatus read_exact(void* p, std::size_t n) {
    if (data.size() - at < n) return io_error(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    std::memcpy(p, data.data() + at, n);
    at += n;
    return {};
  }
};

}  // namespace

ZYL_FUZZ_TARGET(body) {
  const auto out = msg::try_decode_output_event(body);
  // Checked one way only: the fast reader may decline a body that the generic one accepts. The
  // inner parentheses keep the template's comma from splitting the macro's arguments.
  if (out) ZYL_FUZZ_CHECK((out == generic_chunk<msg::OutputEvent, msg::OutputChunk>(body, "output")));
  const auto data = msg::try_decode_stream_data(body);
  if (data) ZYL_FUZZ_CHECK((data == generic_chunk<msg::NetStreamData, msg::StreamDataChunk>(body, "net-stream-data")));
  ZYL_FUZZ_CHECK(!(out && data));
  const auto send = msg::try_decode_stream_send(body);

  auto fast = msg::decode_frame_body(body);
  auto env = codec::decode_body(body);
  if (send) {
    ZYL_FUZZ_CHECK(env && env->kind == "net-stream-send");
    auto rec = json::read<msg::NetStreamSendReq>(env->payload);
    // The fast reader may take only a send without an op_id; one that carries it has to go the
    // generic way.
    ZYL_FUZZ_CHECK(rec && !rec->op_id && rec->stream_id == send->stream_id && rec->finish == send->finish);
    auto bytes = base64::decode(rec->data_b64);
    ZYL_FUZZ_CHECK(bytes && *bytes == send->data);
  }
  msg::SessionInput input;
  const bool is_input = msg::try_decode_input_into(body, input);
  if (is_input) {
    ZYL_FUZZ_CHECK(!send && env && env->kind == "input");
    auto rec = json::read<msg::InputReq>(env->payload);
    ZYL_FUZZ_CHECK(rec && !rec->op_id && rec->session_id == input.session_id);
    auto bytes = base64::decode(rec->data_b64);
    ZYL_FUZZ_CHECK(bytes && *bytes == input.data);
  }
  // Only output and stream data come out of decode_frame_body as chunks. A send or input body
  // lands in the envelope branch below, even when its own fast reader took it.
  if (out) {
    ZYL_FUZZ_CHECK(fast && std::get_if<msg::OutputChunk>(&*fast) && *std::get_if<msg::OutputChunk>(&*fast) == *out);
  } else if (data) {
    ZYL_FUZZ_CHECK(fast && std::get_if<msg::StreamDataChunk>(&*fast) &&
                   *std::get_if<msg::StreamDataChunk>(&*fast) == *data);
  } else if (env) {
    ZYL_FUZZ_CHECK(fast && std::holds_alternative<frame::Envelope>(*fast));
    const auto& e = std::get<frame::Envelope>(*fast);
    ZYL_FUZZ_CHECK(e.protocol_version == env->protocol_version && e.kind == env->kind && e.payload == env->payload);
    // What was read writes out as a body that reads back the same.
    auto encoded = codec::encode_frame(*env);
    // A refused encoding is passed over. An encoded frame starts with its length prefix, which is
    // cut off because decode_body takes the body alone.
    if (encoded) {
      auto back = codec::decode_body(std::string_view(*encoded).substr(codec::kPrefix));
      ZYL_FUZZ_CHECK(back && back->kind == env->kind && back->payload == env->payload);
    }
  } else {
    ZYL_FUZZ_CHECK(!fast && fast.error() == env.error());
  }

  // The framed readers see exactly the body's bytes, whatever its length.
  if (body.size() <= codec::kMaxFrame) {
    // Builds one frame: kPrefix bytes for the length, then the body. Reading moves `at`, so the
    // copies are made before the first read and each reader starts at 0.
    Mem m;
    m.data.resize(codec::kPrefix);
    codec::put_length(m.data.data(), body.size());
    m.data += body;
    Mem m2 = m, m3 = m;
    auto framed = codec::read_frame(m);
    ZYL_FUZZ_CHECK(framed.has_value() == env.has_value());
    if (framed) ZYL_FUZZ_CHECK(framed->kind == env->kind && framed->payload == env->payload);
    auto framed_fast = msg::read_frame_fast(m2);
    ZYL_FUZZ_CHECK(framed_fast.has_value() == fast.has_value());
    auto request = msg::read_request_fast(m3);
    ZYL_FUZZ_CHECK(request.has_value() == env.has_value());
    if (send) {
      ZYL_FUZZ_CHECK(request && std::get_if<msg::StreamSendChunk>(&*request) &&
                     *std::get_if<msg::StreamSendChunk>(&*request) == *send);
    } else if (is_input) {
      ZYL_FUZZ_CHECK(request && std::get_if<msg::SessionInput>(&*request) &&
                     *std::get_if<msg::SessionInput>(&*request) == input);
    } else if (request) {
      // Output and stream data bodies end here too: the request reader must give them as plain
      // envelopes, unlike decode_frame_body. `env` is set whenever `request` is, by the check
      // above.
      const auto* e = std::get_if<frame::Envelope>(&*request);
      ZYL_FUZZ_CHECK(e && e->kind == env->kind && e->payload == env->payload);
    }
  }
}
