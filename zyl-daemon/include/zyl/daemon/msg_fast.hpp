// One-pass codec of the hot messages: the events "output" and
// "net-stream-data", the requests "net-stream-send" and "input".
// Included by msg.hpp.
//
// Writing: the whole frame body (compact Envelope JSON with the record) is
// built in one buffer, base64 written straight into it; the bytes are exactly
// those that codec::encode_frame gives for output_envelope() /
// net_stream_data_envelope().
//
// Reading: try_decode_* recognise only the exact form written above (with
// valid base64) and decode the bytes straight out of the body; they give none
// for anything else (another kind, other key order, white space, escapes,
// extra or repeated keys, the array form, bad base64). decode_frame_body()
// falls back to the strict generic reader for those, so every body reads as
// it would through codec::decode_body.
//
// Typical use:
//   broker:  if (auto f = msg::encode_output_event_frame(id, seq, bytes)) writer->write_encoded(*f);
//   brain:   auto body = msg::read_frame_fast(stream);   // or decode_frame_body(bytes)
//            if (auto* c = std::get_if<msg::StreamDataChunk>(&*body)) ... else the Envelope as usual
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zyl/daemon/codec.hpp"
#include "zyl/daemon/frame.hpp"
#include "zyl/proto/base64.hpp"
#include "zyl/proto/error.hpp"
#include "zyl/proto/fatal.hpp"

namespace zyl::daemon::msg {

// An "output" event with its bytes decoded.
struct OutputChunk {
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const OutputChunk&) const = default;
};

// A "net-stream-data" event with its bytes decoded.
struct StreamDataChunk {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const StreamDataChunk&) const = default;
};

// A "net-stream-send" request without an op_id, its bytes decoded.
struct StreamSendChunk {
  std::uint64_t stream_id = 0;
  std::vector<std::uint8_t> data;
  bool finish = false;
  bool operator==(const StreamSendChunk&) const = default;
};

// An "input" request without an op_id, its bytes decoded: a keystroke's
// frame, read without the generic JSON reader on the way to the terminal.
struct SessionInput {
  std::uint64_t session_id = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const SessionInput&) const = default;
};

// Frame bodies (no length prefix).
std::string encode_output_event_body(std::uint64_t session_id, std::uint64_t seq,
                                     std::span<const std::uint8_t> data);
std::string encode_stream_data_body(std::uint64_t stream_id, std::uint64_t seq, std::span<const std::uint8_t> data);

// Whole frames (4-byte big-endian length, then the body), ready for a
// ClientWriter; InvalidData "frame too large: N bytes" beyond codec::kMaxFrame.
IoResult<std::string> encode_output_event_frame(std::uint64_t session_id, std::uint64_t seq,
                                                std::span<const std::uint8_t> data);
IoResult<std::string> encode_stream_data_frame(std::uint64_t stream_id, std::uint64_t seq,
                                               std::span<const std::uint8_t> data);
// The same frame appended to `out`, which the caller keeps across calls (no
// allocation once it is big enough); `out` is left as it was on an error.
IoStatus append_stream_data_frame(std::string& out, std::uint64_t stream_id, std::uint64_t seq,
                                  std::span<const std::uint8_t> data);

// The "output" frame laid into memory of the caller's: its size (prefix
// included), then the frame written at `out`, which holds that many bytes.
std::size_t output_event_frame_size(std::uint64_t session_id, std::uint64_t seq, std::size_t data_len);
void put_output_event_frame(char* out, std::uint64_t session_id, std::uint64_t seq,
                            std::span<const std::uint8_t> data);

// "net-stream-send" requests without an op_id, as whole frames written into
// a buffer that the caller keeps across calls (no allocation once it is big
// enough); the bytes are those codec::encode_frame gives for the generic
// request. The data is not handed over as one piece: fill gets the base64
// encoder of the data_b64 text and must put exactly data_len bytes into it,
// so that a caller can build the data and encode it in the same pass.
std::size_t stream_send_body_size(std::uint64_t stream_id, std::size_t data_len, bool finish);
// Writes the length prefix and the body up to the data's text; gives its end.
char* put_stream_send_head(char* out, std::uint64_t stream_id, std::size_t body_size);
char* put_stream_send_tail(char* out, bool finish);

template <class Fill>
IoResult<std::string_view> encode_stream_send_frame_into(std::string& out, std::uint64_t stream_id,
                                                         std::size_t data_len, bool finish, Fill&& fill) {
  const std::size_t n = stream_send_body_size(stream_id, data_len, finish);
  if (n > codec::kMaxFrame) return std::unexpected(codec::too_large(n));
  // The operation is handed the capacity, which may exceed n: the size is n.
  out.resize_and_overwrite(codec::kPrefix + n, [&](char* p, std::size_t) {
    base64::StreamEncoder enc(put_stream_send_head(p, stream_id, n));
    fill(enc);
    if (put_stream_send_tail(enc.finish(), finish) != p + codec::kPrefix + n)
      zyl::fatal("stream-send frame filled with other than its announced length");
    return codec::kPrefix + n;
  });
  return std::string_view(out);
}

inline IoResult<std::string_view> encode_stream_send_frame_into(std::string& out, std::uint64_t stream_id,
                                                                std::span<const std::uint8_t> data, bool finish) {
  return encode_stream_send_frame_into(out, stream_id, data.size(), finish,
                                       [&](base64::StreamEncoder& enc) { enc.put(data); });
}

// The exact written form only; none means "read it the generic way".
std::optional<OutputChunk> try_decode_output_event(std::string_view body);
std::optional<StreamDataChunk> try_decode_stream_data(std::string_view body);
// The same into out, whose data buffer is reused (false: out is unspecified
// but keeps its buffer).
bool try_decode_stream_data_into(std::string_view body, StreamDataChunk& out);
// The request as BrainClient writes it without an op_id.
std::optional<StreamSendChunk> try_decode_stream_send(std::string_view body);
// The same into out, whose data buffer is reused: its bytes may be anything,
// and only growth past its size is zero-filled (false: out is unspecified
// but keeps its buffer).
bool try_decode_stream_send_into(std::string_view body, StreamSendChunk& out);
// The request as the generic writer gives it without an op_id, its session
// first; out's data buffer is reused as above.
bool try_decode_input_into(std::string_view body, SessionInput& out);

// One frame body: a hot event in the written form as its chunk, anything
// else as codec::decode_body reads it (an "output" or "net-stream-data"
// envelope in another form included, its payload not yet read).
using FrameBody = std::variant<frame::Envelope, OutputChunk, StreamDataChunk>;
IoResult<FrameBody> decode_frame_body(std::string_view body);

// codec::read_frame with decode_frame_body in place of decode_body.
template <codec::ByteReader S>
IoResult<FrameBody> read_frame_fast(S& stream) {
  auto body = codec::read_body(stream);
  if (!body) return std::unexpected(std::move(body.error()));
  return decode_frame_body(*body);
}

// The broker's read of one request: the hot send and input in their written
// forms as their chunks, anything else as codec::read_frame reads it.
using RequestBody = std::variant<frame::Envelope, StreamSendChunk, SessionInput>;

// What a reader keeps from one request to the next, so that a brain's stream
// of sends costs no allocation and no zero-filling: the body's text, and the
// buffer the next send's bytes are decoded into. A send's chunk takes that
// buffer with it; the caller puts one back (of any content, or none) before
// the next read. An input's chunk takes it too.
struct RequestBuffers {
  std::string body;
  std::vector<std::uint8_t> data;
};

template <codec::ByteReader S>
IoResult<RequestBody> read_request_fast(S& stream, RequestBuffers& keep) {
  std::array<unsigned char, 4> prefix;
  if (auto r = stream.read_exact(prefix.data(), prefix.size()); !r) return std::unexpected(std::move(r.error()));
  const std::size_t n = std::size_t{prefix[0]} << 24 | std::size_t{prefix[1]} << 16 | std::size_t{prefix[2]} << 8 |
                        std::size_t{prefix[3]};
  if (n > codec::kMaxFrame) return std::unexpected(codec::too_large(n));
  std::string& body = keep.body;
  // The operation is handed the capacity, which may exceed n: the size is n.
  body.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
  if (auto r = stream.read_exact(body.data(), n); !r) return std::unexpected(std::move(r.error()));
  StreamSendChunk c;
  c.data = std::move(keep.data);
  if (try_decode_stream_send_into(body, c)) return RequestBody(std::move(c));
  SessionInput in;
  in.data = std::move(c.data);
  if (try_decode_input_into(body, in)) return RequestBody(std::move(in));
  keep.data = std::move(in.data);
  auto env = codec::decode_body(body);
  if (!env) return std::unexpected(std::move(env.error()));
  return RequestBody(std::move(*env));
}

template <codec::ByteReader S>
IoResult<RequestBody> read_request_fast(S& stream) {
  RequestBuffers fresh;
  return read_request_fast(stream, fresh);
}

}  // namespace zyl::daemon::msg
