// The brain's end of the broker channel: connect, send operations, read typed events.
#include "zyl/daemon/brain.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "zyl/proto/base64.hpp"
#include "zyl/proto/fatal.hpp"

namespace zyl::daemon::brain {
namespace {

constexpr std::size_t kThreadedDepth = 4096;

// Event kinds in the order of BrainEvent's alternatives.
constexpr std::array<std::string_view, 19> kKinds = {
    "output",
    "spawned",
    "exit",
    "subscribed",
    "size",
    "displaced",
    "viewer_evicted",
    "applied",
    "net-status-reply",
    "net-dialed",
    "net-stream-opened",
    "net-sent",
    "net-streams-reply",
    "sessions-reply",
    "pair-joined",
    "net-stream-data",
    "net-stream-eof",
    "net-presence-event",
    "error",
};

// How a read treats stream data: a caller that takes the event moves the
// stream's expectation past it; a request helper that throws it away leaves
// the expectation where it was, so the loss shows as a gap later.
enum class Use { Deliver, Discard };

enum class Seq { Take, Drop };

IoResult<Seq> check_output(BrainClient& c, std::uint64_t session_id, std::uint64_t seq) {
  if (!c.session_next_seq.empty()) {
    auto [it, first] = c.session_next_seq.try_emplace(session_id, seq);
    if (seq < it->second) return Seq::Drop;
    it->second = seq + 1;
    return Seq::Take;
  }
  if (seq < c.output_next_seq) return Seq::Drop;
  if (seq > c.output_next_seq)
    return io_error(ErrorKind::InvalidData,
                    fmt::format("output gap: got seq {} want {}", seq, c.output_next_seq));
  c.output_next_seq = seq + 1;
  return Seq::Take;
}

IoResult<Seq> check_stream(BrainClient& c, std::uint64_t stream_id, std::uint64_t seq, Use use) {
  // The first sighting of a stream sets its expectation.
  auto [it, first] = c.stream_next_seq.try_emplace(stream_id, seq);
  if (seq < it->second) return Seq::Drop;
  if (use == Use::Discard) return Seq::Take;  // expectation unchanged, gap or not
  const bool start_open = !c.stream_start_open.empty() && c.stream_start_open.erase(stream_id) > 0;
  if (seq > it->second && !start_open)
    return io_error(ErrorKind::InvalidData,
                    fmt::format("stream {} gap: got seq {} want {}", stream_id, seq, it->second));
  it->second = seq + 1;
  return Seq::Take;
}

// A stream's end names the next sequence number it would have had: past
// what was taken, the reads between were lost (a backlog dropped them) and
// nothing else would show it.
IoStatus check_stream_end(BrainClient& c, std::uint64_t stream_id, std::uint64_t next_seq, Use use) {
  auto it = c.stream_next_seq.find(stream_id);
  if (use == Use::Discard || it == c.stream_next_seq.end() || next_seq <= it->second) return {};
  const std::uint64_t want = std::exchange(it->second, next_seq);
  return io_error(ErrorKind::InvalidData,
                  fmt::format("stream {} gap: ended at seq {} want {}", stream_id, next_seq, want));
}

IoResult<Seq> check_presence(BrainClient& c, std::uint64_t seq) {
  if (!c.presence_next_seq) c.presence_next_seq = seq;
  if (seq < *c.presence_next_seq) return Seq::Drop;
  if (seq > *c.presence_next_seq)
    return io_error(ErrorKind::InvalidData,
                    fmt::format("presence gap: got seq {} want {}", seq, *c.presence_next_seq));
  c.presence_next_seq = seq + 1;
  return Seq::Take;
}

IoResult<std::vector<std::uint8_t>> decode_b64(std::string_view text) {
  auto bytes = base64::decode(text);
  if (!bytes) return io_error(ErrorKind::InvalidData, base64::error_text(text));
  return std::move(*bytes);
}

template <class T>
IoResult<T> decode_payload(const json::Value& payload) {
  auto r = json::read<T>(payload);
  if (!r) return io_error(ErrorKind::InvalidData, std::move(r.error()));
  return std::move(*r);
}

// Frames come in long runs on a busy stream: one read takes what is there,
// up to this, instead of two reads for each frame.
constexpr std::size_t kReadAhead = 256 * 1024;

// Makes the read-ahead buffer hold at least `want` bytes from in_begin.
IoStatus fill(BrainClient::Buffers& b, transport::Stream& stream, std::size_t want) {
  if (b.in_end - b.in_begin >= want) return {};
  // What is left is part of one frame at most.
  if (b.in_begin > 0) {
    std::memmove(b.in.data(), b.in.data() + b.in_begin, b.in_end - b.in_begin);
    b.in_end -= b.in_begin;
    b.in_begin = 0;
  }
  const std::size_t room = std::max(want, kReadAhead);
  if (b.in.size() < room) b.in.resize_and_overwrite(room, [room](char*, std::size_t) { return room; });
  while (b.in_end < want) {
    auto r = stream.read_some(b.in.data() + b.in_end, b.in.size() - b.in_end);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r == 0) return io_error(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    b.in_end += *r;
  }
  return {};
}

// One frame read into the client's buffers: a stream-data event in its
// written form takes its bytes into the recycled buffer; anything else is
// decoded as read_frame_fast would.
IoResult<msg::FrameBody> read_direct(BrainClient& c, transport::Stream& stream) {
  auto& b = c.buffers;
  if (auto r = fill(b, stream, codec::kPrefix); !r) return std::unexpected(std::move(r.error()));
  const auto* prefix = reinterpret_cast<const unsigned char*>(b.in.data() + b.in_begin);
  const std::size_t n = std::size_t{prefix[0]} << 24 | std::size_t{prefix[1]} << 16 | std::size_t{prefix[2]} << 8 |
                        std::size_t{prefix[3]};
  if (n > codec::kMaxFrame) return std::unexpected(codec::too_large(n));
  if (auto r = fill(b, stream, codec::kPrefix + n); !r) return std::unexpected(std::move(r.error()));
  const std::string_view body(b.in.data() + b.in_begin + codec::kPrefix, n);
  b.in_begin += codec::kPrefix + n;
  msg::StreamDataChunk chunk;
  chunk.data = std::move(b.data);
  if (msg::try_decode_stream_data_into(body, chunk)) return msg::FrameBody(std::move(chunk));
  b.data = std::move(chunk.data);
  return msg::decode_frame_body(body);
}

IoResult<msg::FrameBody> recv_body(BrainClient& c, std::optional<Deadline> deadline) {
  if (auto* d = std::get_if<Direct>(&c.channel)) return read_direct(c, d->stream);
  auto& t = std::get<Threaded>(c.channel);
  std::optional<ReadItem> item;
  if (!deadline) {
    item = t.items->recv();
  } else {
    const auto left = *deadline - Clock::now();
    item = t.items->recv_for(left > Clock::duration::zero() ? left : Clock::duration::zero());
    if (!item && !t.items->closed())
      return io_error(ErrorKind::TimedOut, "brain IPC read deadline elapsed");
  }
  if (!item)
    return io_error(ErrorKind::UnexpectedEof, "brain IPC reader thread ended (conn closed)");
  return std::move(*item);
}

// One event, or none when it was dropped as a duplicate.
IoResult<std::optional<BrainEvent>> decode_event(BrainClient& c, msg::FrameBody body, Use use) {
  if (auto* out = std::get_if<msg::OutputChunk>(&body)) {
    auto s = check_output(c, out->session_id, out->seq);
    if (!s) return std::unexpected(std::move(s.error()));
    if (*s == Seq::Drop) return std::nullopt;
    return BrainEvent(std::move(*out));
  }
  if (auto* data = std::get_if<msg::StreamDataChunk>(&body)) {
    auto s = check_stream(c, data->stream_id, data->seq, use);
    if (!s) return std::unexpected(std::move(s.error()));
    if (*s == Seq::Drop) return std::nullopt;
    return BrainEvent(std::move(*data));
  }
  auto& env = std::get<frame::Envelope>(body);
  std::size_t index = kKinds.size();
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i] == env.kind) {
      index = i;
      break;
    }

  auto plain = [&]<std::size_t I>() -> IoResult<std::optional<BrainEvent>> {
    using T = std::variant_alternative_t<I, BrainEvent>;
    auto r = decode_payload<T>(env.payload);
    if (!r) return std::unexpected(std::move(r.error()));
    return BrainEvent(std::in_place_index<I>, std::move(*r));
  };

  switch (index) {
    case 0: {
      auto ev = decode_payload<msg::OutputEvent>(env.payload);
      if (!ev) return std::unexpected(std::move(ev.error()));
      auto s = check_output(c, ev->session_id, ev->seq);
      if (!s) return std::unexpected(std::move(s.error()));
      if (*s == Seq::Drop) return std::nullopt;
      // The sequence number counts as received even when the bytes are bad.
      auto bytes = decode_b64(ev->data_b64);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      return BrainEvent(msg::OutputChunk{ev->session_id, ev->seq, std::move(*bytes)});
    }
    case 15: {
      auto ev = decode_payload<msg::NetStreamData>(env.payload);
      if (!ev) return std::unexpected(std::move(ev.error()));
      auto s = check_stream(c, ev->stream_id, ev->seq, use);
      if (!s) return std::unexpected(std::move(s.error()));
      if (*s == Seq::Drop) return std::nullopt;
      if (use == Use::Discard) return BrainEvent(msg::StreamDataChunk{ev->stream_id, ev->seq, {}});
      auto bytes = decode_b64(ev->data_b64);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      return BrainEvent(msg::StreamDataChunk{ev->stream_id, ev->seq, std::move(*bytes)});
    }
    case 17: {
      auto ev = decode_payload<msg::NetPresenceEvent>(env.payload);
      if (!ev) return std::unexpected(std::move(ev.error()));
      auto s = check_presence(c, ev->seq);
      if (!s) return std::unexpected(std::move(s.error()));
      if (*s == Seq::Drop) return std::nullopt;
      return BrainEvent(std::move(*ev));
    }
    case 1:
      return plain.template operator()<1>();
    case 2:
      return plain.template operator()<2>();
    case 3:
      return plain.template operator()<3>();
    case 4:
      return plain.template operator()<4>();
    case 5:
      return plain.template operator()<5>();
    case 6:
      return plain.template operator()<6>();
    case 7:
      return plain.template operator()<7>();
    case 8:
      return plain.template operator()<8>();
    case 9:
      return plain.template operator()<9>();
    case 10:
      return plain.template operator()<10>();
    case 11:
      return plain.template operator()<11>();
    case 12:
      return plain.template operator()<12>();
    case 13:
      return plain.template operator()<13>();
    case 14:
      return plain.template operator()<14>();
    case 16: {
      auto ev = decode_payload<msg::NetStreamEof>(env.payload);
      if (!ev) return std::unexpected(std::move(ev.error()));
      if (auto s = check_stream_end(c, ev->stream_id, ev->next_seq, use); !s) return std::unexpected(std::move(s.error()));
      return BrainEvent(std::move(*ev));
    }
    case 18:
      return plain.template operator()<18>();
    default:
      return BrainEvent(std::in_place_index<19>, std::move(env));
  }
}

IoResult<BrainEvent> read_event(BrainClient& c, std::optional<Deadline> deadline, Use use) {
  for (;;) {
    auto body = recv_body(c, deadline);
    if (!body) return std::unexpected(std::move(body.error()));
    auto ev = decode_event(c, std::move(*body), use);
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (*ev) return std::move(**ev);
  }
}

// Reads until a T that `accept` takes, or an "error" event; everything else
// is discarded.
template <class T, class Accept>
IoResult<T> await_reply(BrainClient& c, std::optional<Deadline> deadline, Accept accept) {
  for (;;) {
    auto ev = read_event(c, deadline, Use::Discard);
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (auto* r = std::get_if<T>(&*ev); r && accept(*r)) return std::move(*r);
    if (auto* e = std::get_if<msg::ErrorEvent>(&*ev))
      return io_error(ErrorKind::Other, std::move(e->message));
  }
}

constexpr auto any_reply = [](const auto&) { return true; };

template <class T>
auto same_op(std::optional<std::uint64_t> op_id) {
  return [op_id](const T& r) { return !op_id || r.op_id == op_id; };
}

}  // namespace

void BrainClient::close_threaded() noexcept {
  if (auto* t = std::get_if<Threaded>(&channel); t && t->items) {
    t->items->close_and_clear();
    // Both ways: the reader must not wait for a node that may never answer
    // (one stalled); what was written still reaches it, then the end.
    t->writer.shutdown();
    t->items.reset();
  }
}

BrainClient& BrainClient::operator=(BrainClient&& other) noexcept {
  if (this == &other) return *this;
  close_threaded();
  channel = std::move(other.channel);
  request_timeout = other.request_timeout;
  output_next_seq = other.output_next_seq;
  session_next_seq = std::move(other.session_next_seq);
  stream_next_seq = std::move(other.stream_next_seq);
  stream_start_open = std::move(other.stream_start_open);
  presence_next_seq = other.presence_next_seq;
  tag = other.tag;
  buffers = std::move(other.buffers);
  return *this;
}

IoResult<BrainClient> connect(std::string_view name, std::uint64_t tag) {
  auto stream = transport::connect(name);
  if (!stream) return std::unexpected(std::move(stream.error()));
  if (auto r = transport::send_hello(*stream, frame::Role::Brain); !r)
    return std::unexpected(std::move(r.error()));
  return BrainClient(Direct{std::move(*stream)}, tag);
}

IoResult<BrainClient> connect_threaded(transport::Stream stream, std::uint64_t tag, std::size_t read_ahead_bytes) {
  if (auto r = transport::send_hello(stream, frame::Role::Brain); !r)
    return std::unexpected(std::move(r.error()));
  auto [rx, tx] = std::move(stream).split();
  auto items = std::make_shared<ReadChannel>(kThreadedDepth, read_ahead_bytes);
  spawn_detached([items, rx = std::make_shared<transport::RecvHalf>(std::move(rx))] {
    codec::BufferedReader in(*rx);
    for (;;) {
      // A body that does not decode is handed over as its error and the next
      // frame follows it; only a failed read leaves the stream where no
      // frame starts.
      auto body = codec::read_body(in);
      if (!body) {
        (void)items->send(ReadItem(std::unexpected(std::move(body.error()))));
        break;
      }
      const std::size_t weight = body->size();
      if (!items->send(msg::decode_frame_body(*body), weight)) break;
    }
    items->close();
  });
  return BrainClient(Threaded{std::move(items), std::move(tx)}, tag);
}

IoStatus send_op(BrainClient& c, std::string_view kind, json::Value payload) {
  const auto env = frame::Envelope::make(std::string(kind), std::move(payload));
  return std::visit(
      [&](auto& ch) -> IoStatus {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(ch)>, Direct>)
          return codec::write_frame(ch.stream, env);
        else
          return codec::write_frame(ch.writer, env);
      },
      c.channel);
}

IoStatus send_encoded(BrainClient& c, std::string_view frame) {
  return std::visit([&](auto& ch) -> IoStatus {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(ch)>, Direct>)
      return codec::write_encoded(ch.stream, frame);
    else
      return codec::write_encoded(ch.writer, frame);
  }, c.channel);
}

void recycle(BrainClient& c, std::vector<std::uint8_t>&& data) {
  if (data.capacity() > c.buffers.data.capacity()) c.buffers.data = std::move(data);
}

IoResult<frame::Envelope> recv_frame(BrainClient& c, std::optional<Deadline> deadline) {
  auto body = recv_body(c, deadline);
  if (!body) return std::unexpected(std::move(body.error()));
  if (auto* out = std::get_if<msg::OutputChunk>(&*body))
    return msg::output_envelope(out->session_id, out->seq, out->data);
  if (auto* data = std::get_if<msg::StreamDataChunk>(&*body))
    return msg::net_stream_data_envelope(data->stream_id, data->seq, data->data);
  return std::move(std::get<frame::Envelope>(*body));
}

IoResult<BrainEvent> next_event_until(BrainClient& c, std::optional<Deadline> deadline) {
  return read_event(c, deadline, Use::Deliver);
}

IoResult<BrainEvent> next_event(BrainClient& c) {
  return next_event_until(c, std::nullopt);
}

IoResult<std::optional<BrainEvent>> next_event_by(BrainClient& c, Deadline deadline) {
  for (;;) {
    if (auto* d = std::get_if<Direct>(&c.channel); d && c.buffers.in_end == c.buffers.in_begin) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !d->stream.readable_within(left)) return std::nullopt;
    }
    auto body = recv_body(c, deadline);
    if (!body && body.error().kind == ErrorKind::TimedOut) return std::nullopt;
    if (!body) return std::unexpected(std::move(body.error()));
    auto ev = decode_event(c, std::move(*body), Use::Deliver);
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (*ev) return std::move(*ev);
  }
}

IoResult<std::optional<BrainEvent>> event_if_ready(BrainClient& c) {
  for (;;) {
    if (auto* d = std::get_if<Direct>(&c.channel);
        d && c.buffers.in_end == c.buffers.in_begin && !d->stream.readable_within(std::chrono::milliseconds(0)))
      return std::nullopt;
    // A direct channel reads the frame it found begun to its end.
    auto body = recv_body(c, Clock::now());
    if (!body && body.error().kind == ErrorKind::TimedOut) return std::nullopt;
    if (!body) return std::unexpected(std::move(body.error()));
    auto ev = decode_event(c, std::move(*body), Use::Deliver);
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (*ev) return std::move(*ev);
  }
}

std::optional<Deadline> request_deadline(const BrainClient& c) {
  if (!c.request_timeout) return std::nullopt;
  return Clock::now() + *c.request_timeout;
}

IoResult<msg::NetStatusReply> net_status(BrainClient& c) {
  if (auto r = send_op(c, "net-status", nullptr); !r) return std::unexpected(std::move(r.error()));
  return await_reply<msg::NetStatusReply>(c, std::nullopt, any_reply);
}

IoResult<std::vector<msg::NetStreamInfo>> net_streams(BrainClient& c) {
  if (auto r = send_op(c, "net-streams", nullptr); !r) return std::unexpected(std::move(r.error()));
  auto reply = await_reply<msg::NetStreamsReply>(c, std::nullopt, any_reply);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->streams);
}

IoResult<msg::NetDialed> net_dial(BrainClient& c, json::Value addr,
                                  std::optional<std::uint64_t> op_id) {
  const auto deadline = request_deadline(c);
  if (auto r = send_op(c, "net-dial", msg::to_payload(msg::NetDialReq{std::move(addr), op_id})); !r)
    return std::unexpected(std::move(r.error()));
  // A reply to an earlier request cut short carries that request's op_id.
  return await_reply<msg::NetDialed>(c, deadline, same_op<msg::NetDialed>(op_id));
}

IoResult<msg::NetStreamOpened> net_stream_open(BrainClient& c, std::uint64_t conn_id,
                                               std::optional<std::uint64_t> op_id) {
  const auto deadline = request_deadline(c);
  if (auto r =
          send_op(c, "net-stream-open", msg::to_payload(msg::NetStreamOpenReq{conn_id, op_id}));
      !r)
    return std::unexpected(std::move(r.error()));
  return await_reply<msg::NetStreamOpened>(c, deadline, same_op<msg::NetStreamOpened>(op_id));
}

IoResult<std::optional<msg::NetSent>> net_stream_send(BrainClient& c, std::uint64_t stream_id,
                                                      std::span<const std::uint8_t> bytes,
                                                      std::optional<std::uint64_t> op_id,
                                                      bool finish) {
  if (!op_id) {
    // The broker's hot request: written in one pass, the same bytes as the
    // generic writer gives.
    auto frame = msg::encode_stream_send_frame_into(c.buffers.frame, stream_id, bytes, finish);
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (auto r = send_encoded(c, *frame); !r) return std::unexpected(std::move(r.error()));
    return std::optional<msg::NetSent>();
  }
  const auto deadline = request_deadline(c);
  msg::NetStreamSendReq req{stream_id, base64::encode(bytes), op_id, finish};
  if (auto r = send_op(c, "net-stream-send", msg::to_payload(req)); !r)
    return std::unexpected(std::move(r.error()));
  auto sent = await_reply<msg::NetSent>(
      c, deadline, [id = *op_id](const msg::NetSent& s) { return s.op_id == id; });
  if (!sent) return std::unexpected(std::move(sent.error()));
  return std::optional<msg::NetSent>(std::move(*sent));
}

IoStatus net_stream_subscribe(BrainClient& c, std::uint64_t stream_id, std::uint64_t from_seq) {
  c.stream_next_seq[stream_id] = from_seq;
  c.stream_start_open.erase(stream_id);
  return send_op(c, "net-stream-subscribe",
                 msg::to_payload(msg::NetStreamSubscribeReq{stream_id, from_seq}));
}

IoStatus net_stream_subscribe_held(BrainClient& c, std::uint64_t stream_id, std::uint64_t from_seq) {
  auto r = net_stream_subscribe(c, stream_id, from_seq);
  c.stream_start_open.insert(stream_id);
  return r;
}

}  // namespace zyl::daemon::brain
