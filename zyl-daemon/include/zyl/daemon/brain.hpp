// The brain's end of the broker channel: connect and announce a Hello of
// role "brain", send operations, read typed events, and keep per source the
// next sequence number expected of "output", "net-stream-data" and
// "net-presence-event", so that a caller sees them in order, without
// duplicates, and learns of a gap as an InvalidData error (also when a
// stream's "net-stream-eof" names a next sequence number past those taken).
//
// A client is used by one thread at a time and locks nothing.
//
// Request helpers send one request and read until their reply or an "error"
// event (kind Other, its message as text); every other event read meanwhile
// is discarded and lost to the caller. A discarded stream event does not move
// that stream's expectation, so the next event of the stream reports the
// loss as a gap. Transfers over streams are therefore half-duplex.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zyl/daemon/frame.hpp"
#include "zyl/daemon/msg.hpp"
#include "zyl/daemon/transport.hpp"
#include "zyl/proto/error.hpp"
#include "zyl/proto/json.hpp"
#include "zyl/proto/queue.hpp"

namespace zyl::daemon::brain {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// What the event reader gives, one alternative per event kind, in this order;
// an unknown kind comes back as its whole Envelope (the last alternative).
using BrainEvent = std::variant<msg::OutputChunk,         // 0 "output"
                                msg::Spawned,             // 1 "spawned"
                                msg::ExitEvent,           // 2 "exit"
                                msg::SubscribedReply,     // 3 "subscribed"
                                msg::SizeEvent,           // 4 "size"
                                msg::DisplacedEvent,      // 5 "displaced"
                                msg::ViewerEvictedEvent,  // 6 "viewer_evicted"
                                msg::AppliedEvent,        // 7 "applied"
                                msg::NetStatusReply,      // 8 "net-status-reply"
                                msg::NetDialed,           // 9 "net-dialed"
                                msg::NetStreamOpened,     // 10 "net-stream-opened"
                                msg::NetSent,             // 11 "net-sent"
                                msg::NetStreamsReply,     // 12 "net-streams-reply"
                                msg::SessionsReply,       // 13 "sessions-reply"
                                msg::PairJoinReply,       // 14 "pair-joined"
                                msg::StreamDataChunk,     // 15 "net-stream-data"
                                msg::NetStreamEof,        // 16 "net-stream-eof"
                                msg::NetPresenceEvent,    // 17 "net-presence-event"
                                msg::ErrorEvent,          // 18 "error"
                                frame::Envelope>;         // 19 any other kind

// A read result as a reader thread hands it over: a frame body, hot events
// already decoded, or the read's error.
using ReadItem = IoResult<msg::FrameBody>;
using ReadChannel = BoundedQueue<ReadItem>;

// Frames read and written on the calling thread.
struct Direct {
  transport::Stream stream;
};
// Frames read by a separate reader thread into `items` (closed when the
// thread ends; weighted by body bytes) and written on `writer`.
struct Threaded {
  std::shared_ptr<ReadChannel> items;
  transport::SendHalf writer;
};

struct BrainClient {
  std::variant<Direct, Threaded> channel;
  // Bounds the waits of the helpers that use a deadline; none: no bound.
  // Direct mode does not apply deadlines (a frame cut short would leave the
  // stream inside it).
  std::optional<Clock::duration> request_timeout;
  std::uint64_t output_next_seq = 0;
  // When it holds any entry, "output" is tracked per session instead.
  std::map<std::uint64_t, std::uint64_t> session_next_seq;
  std::map<std::uint64_t, std::uint64_t> stream_next_seq;
  // Streams whose next read may come past their expectation once, without a
  // gap: subscribed to with net_stream_subscribe_held and not read since.
  std::set<std::uint64_t> stream_start_open;
  std::optional<std::uint64_t> presence_next_seq;
  std::uint64_t tag = 0;  // the second number given to connect; kept, unused
  // Buffers kept across frames, so that a stream's hot path does not
  // allocate: what Direct mode read ahead of the frames taken (from
  // in_begin to in_end), the bytes a caller handed back with recycle(), and
  // the frame net_stream_send built last.
  struct Buffers {
    std::string in;
    std::size_t in_begin = 0, in_end = 0;
    std::vector<std::uint8_t> data;
    std::string frame;
  } buffers;

  BrainClient(std::variant<Direct, Threaded> ch, std::uint64_t t)
      : channel(std::move(ch)), tag(t) {}
  BrainClient(BrainClient&&) noexcept = default;
  BrainClient& operator=(BrainClient&& other) noexcept;
  // A threaded client ends its connection so that the reader thread ends.
  ~BrainClient() { close_threaded(); }

 private:
  void close_threaded() noexcept;
};

// Connects to the broker's local socket and sends Hello{role brain}; waits
// for nothing back. The client starts in Direct mode.
IoResult<BrainClient> connect(std::string_view name, std::uint64_t tag);
// Announces Hello on an already connected stream and moves reading to a
// reader thread (Threaded mode). The thread reads ahead of the caller by at
// most 4,096 frames and `read_ahead_bytes` of frame bodies (one frame
// always); a body that does not decode reaches the caller as its error and
// reading goes on with the next frame.
inline constexpr std::size_t kReadAheadBytes = std::size_t{64} << 20;
IoResult<BrainClient> connect_threaded(transport::Stream stream, std::uint64_t tag,
                                       std::size_t read_ahead_bytes = kReadAheadBytes);

IoStatus send_op(BrainClient& c, std::string_view kind, json::Value payload);
// Writes an already encoded frame (length prefix and body) as it is.
IoStatus send_encoded(BrainClient& c, std::string_view frame);
// Hands back the bytes of a "net-stream-data" event the caller is done
// with; the next one read in Direct mode reuses their buffer.
void recycle(BrainClient& c, std::vector<std::uint8_t>&& data);
// The next frame as an Envelope (hot events rebuilt into one).
IoResult<frame::Envelope> recv_frame(BrainClient& c, std::optional<Deadline> deadline);
IoResult<BrainEvent> next_event_until(BrainClient& c, std::optional<Deadline> deadline);
IoResult<BrainEvent> next_event(BrainClient& c);
// The next event, or none once `deadline` has passed with nothing begun to
// arrive; in both modes (a frame that has begun is read to its end).
IoResult<std::optional<BrainEvent>> next_event_by(BrainClient& c, Deadline deadline);
// The next event when the broker has already begun to send it (the rest of
// a frame it began is waited for); none when nothing is there yet.
IoResult<std::optional<BrainEvent>> event_if_ready(BrainClient& c);
std::optional<Deadline> request_deadline(const BrainClient& c);

// ---- request helpers ----
IoResult<msg::NetStatusReply> net_status(BrainClient& c);
IoResult<std::vector<msg::NetStreamInfo>> net_streams(BrainClient& c);
// With an op_id only the reply carrying that op_id ends the wait; without
// one, the first "net-dialed" / "net-stream-opened".
IoResult<msg::NetDialed> net_dial(BrainClient& c, json::Value addr,
                                  std::optional<std::uint64_t> op_id);
IoResult<msg::NetStreamOpened> net_stream_open(BrainClient& c, std::uint64_t conn_id,
                                               std::optional<std::uint64_t> op_id);
// Without an op_id it returns at once with none (no reply comes; a failure
// arrives later as an "error" event); with one it waits for its "net-sent".
IoResult<std::optional<msg::NetSent>> net_stream_send(BrainClient& c, std::uint64_t stream_id,
                                                      std::span<const std::uint8_t> bytes,
                                                      std::optional<std::uint64_t> op_id,
                                                      bool finish);
// Resets the stream's expectation to from_seq, then sends; no reply.
IoStatus net_stream_subscribe(BrainClient& c, std::uint64_t stream_id, std::uint64_t from_seq);
// The same, for a caller that can do without the reads the node let go: when
// the node no longer holds from_seq its replay begins at the oldest read it
// holds, and the first read's seq (past from_seq) says so, with no gap error.
// Any later gap is one.
IoStatus net_stream_subscribe_held(BrainClient& c, std::uint64_t stream_id, std::uint64_t from_seq);

}  // namespace zyl::daemon::brain
