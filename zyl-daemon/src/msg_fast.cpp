// One-pass reading and writing of the hot events and requests.
#include "zyl/daemon/msg_fast.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include "zyl/proto/base64.hpp"
#include "zyl/proto/text.hpp"

namespace zyl::daemon::msg {
namespace {

// The compact form that the generic writer gives these envelopes, cut where
// the values go.
constexpr std::string_view kOutputHead = R"({"protocol_version":1,"kind":"output","payload":{"session_id":)";
constexpr std::string_view kStreamHead = R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":)";
constexpr std::string_view kSeq = R"(,"seq":)";
// Ends with the quote that opens the data string. Base64 needs no JSON escaping, so the encoded
// text can follow directly.
constexpr std::string_view kData = R"(,"data_b64":")";
constexpr std::string_view kTail = R"("}})";
constexpr std::string_view kSendHead = R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":)";
// Like kTail, the send tails begin with the quote that closes the data.
constexpr std::string_view kSendTailFalse = R"(","finish":false}})";
constexpr std::string_view kSendTailTrue = R"(","finish":true}})";
// Has no place for op_id or ack, so a request carrying either does not match and needs the generic
// reader. op_input_bytes accordingly passes neither on.
constexpr std::string_view kInputHead = R"({"protocol_version":1,"kind":"input","payload":{"session_id":)";

using text::decimal_digits;
using text::put_bytes;

// Must equal to the byte what write_body writes, since buffers and length prefixes are made from
// it. An output event with id 7, seq 42 and 3 data bytes takes 62 + 1 + 7 + 2 + 13 + 4 + 3 = 92.
std::size_t body_size(std::string_view head, std::uint64_t id, std::uint64_t seq, std::size_t data_len) {
  return head.size() + decimal_digits(id) + kSeq.size() + decimal_digits(seq) + kData.size() +
         base64::encoded_size(data_len) + kTail.size();
}

// Writes the body at w; gives its end.
char* write_body(char* w, std::string_view head, std::uint64_t id, std::uint64_t seq,
                 std::span<const std::uint8_t> data) {
  w = put_bytes(w, head);
  // The largest 64-bit value has 20 digits, so to_chars cannot fail for want of room and its error
  // code needs no look.
  w = std::to_chars(w, w + 20, id).ptr;
  w = put_bytes(w, kSeq);
  w = std::to_chars(w, w + 20, seq).ptr;
  w = put_bytes(w, kData);
  base64::encode_into(data, w);
  w += base64::encoded_size(data.size());
  return put_bytes(w, kTail);
}

std::string encode_body(std::string_view head, std::uint64_t id, std::uint64_t seq,
                        std::span<const std::uint8_t> data) {
  std::string out;
  const std::size_t n = body_size(head, id, seq, data.size());
  // Skips the zero fill that resize would do. The returned n becomes the string's length, so every
  // one of those bytes must have been written.
  out.resize_and_overwrite(n, [&](char* p, std::size_t) {
    write_body(p, head, id, seq, data);
    return n;
  });
  return out;
}

IoResult<std::string> encode_frame(std::string_view head, std::uint64_t id, std::uint64_t seq,
                                   std::span<const std::uint8_t> data) {
  const std::size_t n = body_size(head, id, seq, data.size());
  // The limit applies to the body without its prefix, and is checked before anything is allocated.
  if (n > codec::kMaxFrame) return std::unexpected(codec::too_large(n));
  std::string out;
  out.resize_and_overwrite(codec::kPrefix + n, [&](char* p, std::size_t) {
    codec::put_length(p, n);
    write_body(p + codec::kPrefix, head, id, seq, data);
    return codec::kPrefix + n;
  });
  return out;
}

// A JSON integer as the writer gives it: digits, no sign, no leading zero,
// within 64 bits.
bool take_u64(std::string_view s, std::size_t& pos, std::uint64_t& out) {
  const std::size_t start = pos;
  std::uint64_t v = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    const auto d = static_cast<std::uint64_t>(s[pos] - '0');
    // Tests before multiplying, so v cannot wrap. With v at 1844674407370955161 a next digit of 5
    // still gives the largest value, while 6 is refused.
    if (v > (kMax - d) / 10) return false;
    v = v * 10 + d;
    ++pos;
  }
  // Refuses an empty run and a form like "07", but takes a lone "0". On failure pos may have moved
  // while out is untouched.
  if (pos == start || (s[start] == '0' && pos - start > 1)) return false;
  out = v;
  return true;
}

bool take(std::string_view s, std::size_t& pos, std::string_view lit) {
  if (s.compare(pos, lit.size(), lit) != 0) return false;
  pos += lit.size();
  return true;
}

struct Parts {
  std::uint64_t id = 0;
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> data;
};

// The base64 text from pos to end, which must be exactly one plain string:
// anything but the alphabet (a quote, a backslash, a second key) fails.
bool take_b64(std::string_view body, std::size_t pos, std::size_t end, std::vector<std::uint8_t>& out) {
  // The quote that ends kData can also be the first character of the tail, as in a body ending in
  // "data_b64":"}}. Then pos is one past end, and end - pos would wrap.
  if (pos > end) return false;
  const std::string_view b64 = body.substr(pos, end - pos);
  out.resize(base64::decoded_max(b64.size()));
  auto n = base64::decode_into(b64, out.data());
  if (!n) return false;
  out.resize(*n);
  return true;
}

// take_b64 into a buffer of any content: only what lies past its size is
// zero-filled on the way to the longest the text may decode to.
bool take_b64_reusing(std::string_view body, std::size_t pos, std::size_t end, std::vector<std::uint8_t>& out) {
  if (pos > end) return false;
  const std::string_view b64 = body.substr(pos, end - pos);
  const std::size_t most = base64::decoded_max(b64.size());
  // A buffer already long enough is not touched here. Old bytes beyond the decoded length are cut
  // off by the last resize, but after a failed decode they remain, so callers must heed the
  // result.
  if (out.size() < most) out.resize(most);
  auto n = base64::decode_into(b64, out.data());
  if (!n) return false;
  out.resize(*n);
  return true;
}

// A request of the form head, id, data, tail: the bytes into a reused buffer.
bool take_id_and_data(std::string_view body, std::string_view head, std::string_view tail, std::uint64_t& id,
                      std::vector<std::uint8_t>& data) {
  if (!body.starts_with(head) || !body.ends_with(tail)) return false;
  std::size_t pos = head.size();
  if (!take_u64(body, pos, id) || !take(body, pos, kData)) return false;
  return take_b64_reusing(body, pos, body.size() - tail.size(), data);
}

bool try_decode_into(std::string_view body, std::string_view head, Parts& p) {
  if (!body.starts_with(head) || !body.ends_with(kTail)) return false;
  std::size_t pos = head.size();
  // The order is fixed and no whitespace is allowed. Any other valid JSON spelling of the event
  // gives false too, so false does not mean that the body is malformed.
  if (!take_u64(body, pos, p.id) || !take(body, pos, kSeq) || !take_u64(body, pos, p.seq) ||
      !take(body, pos, kData))
    return false;
  return take_b64(body, pos, body.size() - kTail.size(), p.data);
}

std::optional<Parts> try_decode(std::string_view body, std::string_view head) {
  Parts p;
  if (!try_decode_into(body, head, p)) return std::nullopt;
  return p;
}

}  // namespace

std::string encode_output_event_body(std::uint64_t session_id, std::uint64_t seq,
                                     std::span<const std::uint8_t> data) {
  return encode_body(kOutputHead, session_id, seq, data);
}

std::string encode_stream_data_body(std::uint64_t stream_id, std::uint64_t seq, std::span<const std::uint8_t> data) {
  return encode_body(kStreamHead, stream_id, seq, data);
}

IoResult<std::string> encode_output_event_frame(std::uint64_t session_id, std::uint64_t seq,
                                                std::span<const std::uint8_t> data) {
  return encode_frame(kOutputHead, session_id, seq, data);
}

std::size_t output_event_frame_size(std::uint64_t session_id, std::uint64_t seq, std::size_t data_len) {
  return codec::kPrefix + body_size(kOutputHead, session_id, seq, data_len);
}

// The caller provides output_event_frame_size bytes for the same ids and data length, and keeps to
// kMaxFrame itself, as nothing here can report an error.
void put_output_event_frame(char* out, std::uint64_t session_id, std::uint64_t seq,
                            std::span<const std::uint8_t> data) {
  codec::put_length(out, body_size(kOutputHead, session_id, seq, data.size()));
  write_body(out + codec::kPrefix, kOutputHead, session_id, seq, data);
}

IoResult<std::string> encode_stream_data_frame(std::uint64_t stream_id, std::uint64_t seq,
                                               std::span<const std::uint8_t> data) {
  return encode_frame(kStreamHead, stream_id, seq, data);
}

IoStatus append_stream_data_frame(std::string& out, std::uint64_t stream_id, std::uint64_t seq,
                                  std::span<const std::uint8_t> data) {
  const std::size_t n = body_size(kStreamHead, stream_id, seq, data.size());
  // Checked before out is touched, so a refused frame leaves the earlier ones as they were.
  if (n > codec::kMaxFrame) return std::unexpected(codec::too_large(n));
  const std::size_t at = out.size();
  // The first at characters are kept and p is the start of the whole string, hence the offsets.
  // Growth may move the string, so data must not point into out.
  out.resize_and_overwrite(at + codec::kPrefix + n, [&](char* p, std::size_t) {
    codec::put_length(p + at, n);
    write_body(p + at + codec::kPrefix, kStreamHead, stream_id, seq, data);
    return at + codec::kPrefix + n;
  });
  return {};
}

std::optional<OutputChunk> try_decode_output_event(std::string_view body) {
  auto p = try_decode(body, kOutputHead);
  if (!p) return std::nullopt;
  return OutputChunk{p->id, p->seq, std::move(p->data)};
}

std::optional<StreamDataChunk> try_decode_stream_data(std::string_view body) {
  auto p = try_decode(body, kStreamHead);
  if (!p) return std::nullopt;
  return StreamDataChunk{p->id, p->seq, std::move(p->data)};
}

bool try_decode_stream_data_into(std::string_view body, StreamDataChunk& out) {
  Parts p;
  // Lends the caller's buffer to the decoder so that its capacity is used again. It is handed back
  // on failure too, when out holds whatever had been read by then.
  p.data = std::move(out.data);
  const bool ok = try_decode_into(body, kStreamHead, p);
  out = StreamDataChunk{p.id, p.seq, std::move(p.data)};
  return ok;
}

std::size_t stream_send_body_size(std::uint64_t stream_id, std::size_t data_len, bool finish) {
  return kSendHead.size() + decimal_digits(stream_id) + kData.size() + base64::encoded_size(data_len) +
         (finish ? kSendTailTrue : kSendTailFalse).size();
}

// First of three steps: the caller writes the base64 text at the returned pointer, then calls
// put_stream_send_tail at its end. body_size must come from stream_send_body_size with the same
// id, data length and finish.
char* put_stream_send_head(char* out, std::uint64_t stream_id, std::size_t body_size) {
  codec::put_length(out, body_size);
  char* w = put_bytes(out + codec::kPrefix, kSendHead);
  w = std::to_chars(w, w + 20, stream_id).ptr;
  return put_bytes(w, kData);
}

char* put_stream_send_tail(char* out, bool finish) {
  return put_bytes(out, finish ? kSendTailTrue : kSendTailFalse);
}

bool try_decode_stream_send_into(std::string_view body, StreamSendChunk& c) {
  // The ending picks the tail to strip. A body with neither tail sets finish to false and then
  // fails the ends_with test.
  c.finish = body.ends_with(kSendTailTrue);
  return take_id_and_data(body, kSendHead, c.finish ? kSendTailTrue : kSendTailFalse, c.stream_id, c.data);
}

bool try_decode_input_into(std::string_view body, SessionInput& in) {
  return take_id_and_data(body, kInputHead, kTail, in.session_id, in.data);
}

std::optional<StreamSendChunk> try_decode_stream_send(std::string_view body) {
  StreamSendChunk c;
  if (!try_decode_stream_send_into(body, c)) return std::nullopt;
  return c;
}

// The two heads differ, so at most one fast form can match. Everything else, stream sends and
// input included, goes to the generic decoder, whose error is the one reported.
IoResult<FrameBody> decode_frame_body(std::string_view body) {
  if (auto c = try_decode_stream_data(body)) return FrameBody(std::move(*c));
  if (auto c = try_decode_output_event(body)) return FrameBody(std::move(*c));
  auto env = codec::decode_body(body);
  if (!env) return std::unexpected(std::move(env.error()));
  return FrameBody(std::move(*env));
}

}  // namespace zyl::daemon::msg
