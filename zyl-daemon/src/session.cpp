// Output numbering, backlog and fan-out, and the subscribe rules.
#include "zyl/daemon/session.hpp"

#include <algorithm>

#include "zyl/daemon/codec.hpp"
#include "zyl/platform/slab.hpp"
#include "zyl/proto/fatal.hpp"
#include "zyl/store/info.hpp"
#include "zyl/store/perch.hpp"

namespace zyl::daemon::broker {
namespace {

using ControllerQueue = BoundedQueue<ControllerItem>;
using ViewerQueue = BoundedQueue<Frame>;

// Events are built under the session lock, where a fatal error would leave
// the session poisoned for every brain. One that cannot be encoded (a
// request's text took it past the frame limit) goes to its subscriber as an
// "error" naming it; none, should even that fail.
Frame encode_frame(const frame::Envelope& env) {
  auto f = codec::encode_frame(env);
  if (!f) {
    auto unsent = unsent_envelope(env.kind, f.error());
    f = codec::encode_frame(unsent);
    if (!f) return nullptr;
  }
  return std::make_shared<const std::string>(std::move(*f));
}

// A writer thread takes what queued up while it was writing, up to these, and
// writes it in one gathered send under one hold of the connection's lock: one
// wake-up and one send per burst instead of per frame.
constexpr std::size_t kBatchFrames = 64;
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

std::string_view frame_bytes(const Frame& f) { return f.view(); }
std::string_view frame_bytes(const ControllerItem& i) { return i.frame.view(); }

// Waits for the next burst; 0 once the queue is closed and drained.
template <class Item>
std::size_t recv_batch(BoundedQueue<Item>& queue, std::vector<Item>& batch) {
  return queue.recv_many(batch, kBatchFrames, [](const Item& i) { return frame_bytes(i).size(); }, kBatchBytes);
}

// A viewer's writer lets output gather for a moment before it writes: with
// many viewers, waking every writer (and every brain behind it) once a chunk
// costs more than the output itself. A viewer sees output at most kViewerLinger
// late; its writer wakes at once when kViewerGather frames are queued, half
// the queue's bound, so lingering never gets a viewer evicted. At a
// terminal's pace the linger ends first: while output streams, the reader's
// thread wakes no viewer's writer (a wake-up each is a system call and a
// cross-processor wake on the thread that holds the terminal back). A batch
// of kViewerStream frames or more means a stream, whose next batch is waited
// for as a whole. The controller is never made to wait.
constexpr std::size_t kViewerGather = 128;
constexpr std::size_t kViewerStream = 32;
constexpr std::chrono::milliseconds kViewerLinger{4};
static_assert(kViewerGather * 2 <= kViewerQueueDepth && kViewerStream <= kViewerGather);

// `streaming`: the last batch was a stream's, so the next is waited for as a
// whole (one wake-up a batch rather than one for its first frame too).
std::size_t recv_viewer_batch(ViewerQueue& queue, std::vector<Frame>& batch, bool streaming) {
  return queue.recv_many_lingering(batch, kViewerQueueDepth, [](const Frame& f) { return f.size(); },
                                   4 * kBatchBytes, kViewerGather, kViewerLinger, streaming);
}

// A small output frame (an echo, a prompt) may skip the controller's writer
// thread when that is idle: one thread wake-up less between the program's
// output and the brain, which is most of an echo's latency. Bulk output
// stays with the writer thread, which sends it in batches while the reader
// goes on reading: copying it on the reader's own thread costs the terminal
// more than the wake-up does.
constexpr std::size_t kDirectFrameBytes = 4096;
bool is_bulk(const Frame& frame) { return frame.size() > kDirectFrameBytes; }

// Blocks from kFirstFrameBlock up to a huge page; a frame larger than a
// small share of the largest gets a string of its own.
constexpr std::size_t kFirstFrameBlock = std::size_t{64} << 10;
constexpr std::size_t kFrameBlock = platform::Slab::kHugePage;
constexpr std::size_t kFrameInBlockMax = kFrameBlock / 8;
constexpr std::size_t kFrameAlign = 16;

}  // namespace

struct FrameBlocks::Spares {
  static constexpr std::size_t kKeep = 2;
  std::mutex mu;
  std::vector<std::shared_ptr<platform::Slab>> free;  // guarded by mu

  // A spare of at least `size` bytes; smaller ones, from before the blocks
  // grew, are let go.
  std::shared_ptr<platform::Slab> take(std::size_t size) {
    std::lock_guard lk(mu);
    while (!free.empty()) {
      auto b = std::move(free.back());
      free.pop_back();
      if (b->bytes().size() >= size) return b;
    }
    return nullptr;
  }
  // From whichever thread lets go of a block's last frame; the lock orders
  // that thread's reads of the frames before the block is filled again.
  void give(std::shared_ptr<platform::Slab> b) {
    std::lock_guard lk(mu);
    if (free.size() < kKeep) free.push_back(std::move(b));
    else b.reset();
  }
};

namespace {

// Room for n bytes of frame in the session's current block, or a new one;
// none when no block could be had.
char* frame_room(FrameBlocks& b, std::size_t n) {
  if (n > kFrameInBlockMax) return nullptr;
  if (!b.current || b.size - b.used < n) {
    // Each block the session fills is followed by a larger one, and the
    // first is large enough for a few frames.
    b.next = b.current ? std::min(kFrameBlock, 2 * b.next) : std::max(b.next, kFirstFrameBlock);
    while (b.next < 4 * n && b.next < kFrameBlock) b.next *= 2;
    b.current.reset();
    if (!b.spares) b.spares = std::make_shared<FrameBlocks::Spares>();
    auto block = b.spares->take(b.next);
    if (!block) {
      auto mapped = platform::Slab::map(b.next);
      if (!mapped) return nullptr;
      block = std::move(*mapped);
    }
    char* base = reinterpret_cast<char*>(block->bytes().data());
    b.size = block->bytes().size();
    b.used = 0;
    b.current = std::shared_ptr<char>(
        base, [block = std::move(block), spares = b.spares](char*) mutable { spares->give(std::move(block)); });
  }
  char* at = b.current.get() + b.used;
  b.used = std::min(b.size, b.used + (n + kFrameAlign - 1) / kFrameAlign * kFrameAlign);
  return at;
}

Frame output_frame(Session& s, std::uint64_t seq, std::span<const std::uint8_t> bytes) {
  const std::size_t n = msg::output_event_frame_size(s.id, seq, bytes.size());
  if (n - codec::kPrefix > codec::kMaxFrame) zyl::fatal("OutputEvent serializes");
  if (n > kDirectFrameBytes) {
    if (char* at = frame_room(s.frame_blocks, n)) {
      msg::put_output_event_frame(at, s.id, seq, bytes);
      return Frame(std::shared_ptr<const char>(s.frame_blocks.current, at), n);
    }
  }
  auto f = msg::encode_output_event_frame(s.id, seq, bytes);
  if (!f) zyl::fatal("OutputEvent serializes");
  return std::make_shared<const std::string>(std::move(*f));
}

// While the terminal streams bulk output, the controller's writer lets
// frames gather before it wakes: a wake-up per chunk is a futex call and a
// cross-processor wake on the reader's thread, which is what holds the
// terminal back. At a terminal's pace the linger ends before kControllerGather
// frames are there, so the writer wakes on its own and the reader wakes it
// not at all. Anything small (an echo, a prompt, the end of a burst) wakes
// it at once, so interactive output is never held; bulk is at most
// kControllerLinger late.
constexpr std::size_t kControllerGather = 32;
constexpr std::chrono::microseconds kControllerLinger{1000};

std::size_t recv_controller_burst(ControllerQueue& queue, std::vector<ControllerItem>& batch) {
  auto weigh = [](const ControllerItem& i) { return i.frame.size(); };
  return queue.recv_many_lingering(batch, kBatchFrames, weigh, kBatchBytes, kControllerGather, kControllerLinger,
                                   true);
}

// Writes whole frames, in order; false when the write failed (everything in
// the batch is then dropped, as a lone frame would be).
template <class Item>
bool write_batch(ClientWriter& conn, const std::vector<Item>& batch, std::vector<std::string_view>& views) {
  views.clear();
  for (const auto& item : batch) views.emplace_back(frame_bytes(item));
  return conn.write_encoded_all(views);
}

// A writer thread that ends, however, closes its queue and lets go of what
// it held: the next offer finds the seat dead (a viewer is evicted, a
// controller loses control) instead of filling a queue nobody drains.
template <class Item>
struct CloseOnEnd {
  BoundedQueue<Item>& queue;
  ~CloseOnEnd() { queue.close_and_clear(); }
};

struct ControllerPump {
  std::uint64_t id;
  ClientRef conn;
  std::vector<BacklogItem> replay;
  std::shared_ptr<ControllerQueue> queue;
  Unwritten unwritten;
  std::shared_ptr<std::atomic<std::uint64_t>> delivered;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::uint64_t g;
};

void controller_pump(ControllerPump p) {
  CloseOnEnd<ControllerItem> closer{*p.queue};
  for (const auto& item : p.replay) {
    // Checked under the writer lock: once a newer controller is visible, no
    // replayed frame of this one is written.
    bool ok = p.conn->write_encoded_if(
        item.frame.view(), [&] { return p.generation->load(std::memory_order_acquire) == p.g; });
    if (!ok) return;
    raise_delivered(*p.delivered, item.seq);
  }
  p.replay.clear();
  p.unwritten->fetch_sub(1, std::memory_order_release);
  std::vector<ControllerItem> batch;
  std::vector<std::string_view> views;
  bool bulk = false;
  for (;;) {
    const std::size_t n = bulk ? recv_controller_burst(*p.queue, batch) : recv_batch(*p.queue, batch);
    if (n == 0) break;
    bulk = is_bulk(batch.back().frame);
    if (!write_batch(*p.conn, batch, views)) return;
    for (const auto& item : batch)
      if (item.seq) advance_delivered(*p.delivered, *item.seq);
    p.unwritten->fetch_sub(batch.size(), std::memory_order_release);
    batch.clear();
  }
}

// Every frame for a controller's writer thread goes through here, so that
// `unwritten` counts it before the thread can have written it. Anything but
// bulk output wakes a writer that lets bulk gather.
SendResult offer_to_controller(ControllerSlot& c, ControllerItem item, bool final = false) {
  c.unwritten->fetch_add(1, std::memory_order_relaxed);
  const bool prompt = !item.seq || !is_bulk(item.frame);
  const SendResult r = final ? (c.queue.send_final(std::move(item)) ? SendResult::Sent : SendResult::Closed)
                             : c.queue.try_send(std::move(item), prompt);
  if (r != SendResult::Sent) c.unwritten->fetch_sub(1, std::memory_order_relaxed);
  return r;
}

// Stands in a controller's queue for the rest of a frame whose head went out
// straight from the reader: the connection sends that rest before any other
// frame, so writing nothing finishes it. Never destroyed: readers go on
// after main has returned.
const Frame& rest_of_frame() {
  static const auto* frame = new Frame(std::make_shared<const std::string>());
  return *frame;
}

struct ViewerPump {
  ClientRef conn;
  std::uint64_t id;
  std::vector<Frame> initial;
  std::shared_ptr<ViewerQueue> queue;
  std::shared_ptr<std::atomic<bool>> evicted;
};

void viewer_pump(ViewerPump p) {
  CloseOnEnd<Frame> closer{*p.queue};
  std::vector<Frame> batch;
  std::vector<std::string_view> views;
  // The replay goes out in batches too: a backlog of thousands of frames is
  // not thousands of sends.
  for (std::size_t i = 0; i < p.initial.size(); i += kBatchFrames) {
    const auto end = p.initial.begin() + static_cast<std::ptrdiff_t>(std::min(p.initial.size(), i + kBatchFrames));
    batch.assign(p.initial.begin() + static_cast<std::ptrdiff_t>(i), end);
    if (!write_batch(*p.conn, batch, views)) return;
  }
  batch.clear();
  p.initial.clear();
  bool streaming = false;
  for (;;) {
    const std::size_t n = recv_viewer_batch(*p.queue, batch, streaming);
    if (n == 0) break;
    streaming = n >= kViewerStream;
    if (!write_batch(*p.conn, batch, views)) return;
    batch.clear();
  }
  if (p.evicted->load(std::memory_order_acquire))
    send_to_client(p.conn, msg::viewer_evicted_envelope(p.id));
}

// Offers one frame to every viewer; those that refuse it are evicted.
void offer_to_viewers(Session& s, const Frame& frame) {
  if (s.viewers.empty()) return;
  bool any = false;
  for (auto it = s.viewers.begin(); it != s.viewers.end();) {
    if (it->second.queue.try_send(frame) == SendResult::Sent) {
      ++it;
      continue;
    }
    it->second.evicted->store(true, std::memory_order_release);
    it = s.viewers.erase(it);  // drops the slot: its queue closes
    any = true;
  }
  if (any) publish_viewer_count(s);
}

}  // namespace

Session new_session(std::uint64_t id, std::size_t backlog_limit, std::string endpoint, std::uint16_t rows,
                    std::uint16_t cols) {
  Session s;
  s.id = id;
  s.backlog_limit = backlog_limit;
  s.endpoint = std::move(endpoint);
  s.rows = rows;
  s.cols = cols;
  return s;
}

void on_pty_output(const SharedSession& session, std::span<const std::uint8_t> bytes) {
  PushReport r;
  {
    auto s = session->lock(kSessionPoisoned);
    r = push_output(*s, bytes);
  }
  if (r.report) {
    auto s = session->lock(kSessionPoisoned);
    drop_stalled_controller(*s, r.generation);
  }
}

namespace {
PushReport offer_output_to_controller(Session& s, std::uint64_t seq, Frame frame) {
  const auto now = s.now();
  const std::uint64_t g = s.generation->load(std::memory_order_acquire);
  if (!s.controller) return {};
  ControllerSlot& c = *s.controller;
  if (!is_bulk(frame) && c.unwritten->load(std::memory_order_acquire) == 0) {
    switch (c.conn->write_now(frame)) {
      case ClientWriter::Now::Written:
        c.last_delivery = now;
        advance_delivered(*s.delivered, seq);
        return {};
      case ClientWriter::Now::Started:
        frame = rest_of_frame();  // the writer thread finishes it and counts it delivered
        break;
      case ClientWriter::Now::Refused:
        break;
    }
  }
  switch (offer_to_controller(c, ControllerItem{std::move(frame), seq})) {
    case SendResult::Sent:
      c.last_delivery = now;
      return {};
    case SendResult::Closed:
      return {true, g};
    case SendResult::Full:
      if (now - c.last_delivery >= kControllerStall) return {true, g};
      return {};
  }
  return {};
}
}  // namespace

PushReport push_output(Session& s, std::span<const std::uint8_t> bytes) {
  const std::uint64_t seq = s.next_seq++;
  Frame frame = output_frame(s, seq, bytes);
  s.backlog.push_back(BacklogItem{seq, frame});
  while (s.backlog.size() > s.backlog_limit) s.backlog.pop_front();
  if (s.exit_queued) return {};  // every queue ended with "exit"
  // The controller first: its frame may go out from here at once, while the
  // viewers' writers let output gather anyway.
  const PushReport r = offer_output_to_controller(s, seq, frame);
  offer_to_viewers(s, frame);
  return r;
}

void drop_stalled_controller(Session& s, std::uint64_t g) {
  if (s.generation->load(std::memory_order_acquire) == g) take_controller(s);
}

void take_controller(Session& s) {
  if (!s.controller) return;
  s.controller.reset();  // its queue closes; the writer drains and ends
  publish_driven_by(s);
}

void end_output(Session& s) {
  s.output_ended = true;
  s.output_end->notify_all();
}

void queue_exit(Session& s) {
  if (s.exit_queued || !s.exit_frame) return;
  s.exit_queued = true;
  if (s.controller) (void)offer_to_controller(*s.controller, ControllerItem{s.exit_frame, std::nullopt}, true);
  for (auto& [vid, v] : s.viewers) (void)v.queue.send_final(s.exit_frame);
}

StartResult attach_controller(Session& s, const ClientRef& connection, std::optional<std::string> by,
                              std::uint64_t from_seq, Frame farewell) {
  const std::uint64_t g = s.generation->fetch_add(1, std::memory_order_acq_rel) + 1;
  std::vector<BacklogItem> replay;
  for (const auto& item : s.backlog)
    if (item.seq >= from_seq) replay.push_back(item);  // shares the encoded frames
  auto queue = std::make_shared<ControllerQueue>(kControllerQueueDepth);
  auto unwritten = std::make_shared<std::atomic<std::size_t>>(1);  // the replay
  if (s.exit_queued && queue->send_final(ControllerItem{s.exit_frame, std::nullopt})) unwritten->fetch_add(1);
  auto started = try_spawn_detached(
      [p = ControllerPump{s.id, connection, std::move(replay), queue, unwritten, s.delivered, s.generation,
                          g}]() mutable { controller_pump(std::move(p)); });
  // A controller being replaced keeps its seat when no thread could be had.
  if (!started) return started;
  if (s.controller && farewell)
    (void)offer_to_controller(*s.controller, ControllerItem{std::move(farewell), std::nullopt});
  s.controller =
      ControllerSlot{Sender<ControllerItem>(queue), std::move(unwritten), connection, std::move(by), s.now()};
  publish_driven_by(s);
  return {};
}

StartResult add_viewer(Session& s, const ClientRef& connection, std::uint64_t from_seq) {
  const std::uint64_t vid = s.next_viewer_id;
  std::vector<Frame> initial;
  if (auto size = encode_frame(msg::size_envelope(s.id, s.rows, s.cols))) initial.push_back(std::move(size));
  for (const auto& item : s.backlog)
    if (item.seq >= from_seq) initial.push_back(item.frame);
  auto queue = std::make_shared<ViewerQueue>(kViewerQueueDepth);
  if (s.exit_queued) (void)queue->send_final(s.exit_frame);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  auto started = try_spawn_detached([p = ViewerPump{connection, s.id, std::move(initial), queue, evicted}]() mutable {
    viewer_pump(std::move(p));
  });
  if (!started) return started;
  ++s.next_viewer_id;
  s.viewers.emplace(vid, ViewerSlot{Sender<Frame>(queue), connection, evicted});
  return {};
}

namespace {
// Seats whose writer thread has ended (its brain went away) count for
// nothing: they leave before a new viewer is counted against the cap.
void drop_dead_viewers(Session& s) {
  if (std::erase_if(s.viewers, [](const auto& kv) { return kv.second.queue.closed(); }) > 0) publish_viewer_count(s);
}
}  // namespace

std::expected<msg::SubscribeOutcome, std::string> apply_subscribe(Session& s, const ClientRef& connection,
                                                                  std::uint64_t from_seq, msg::AttachIntent intent,
                                                                  const std::optional<std::string>& by) {
  using msg::SubscribeOutcome;
  auto viewer = [&]() -> std::expected<SubscribeOutcome, std::string> {
    if (auto r = add_viewer(s, connection, from_seq); !r) return std::unexpected(std::move(r.error()));
    publish_viewer_count(s);
    return SubscribeOutcome::viewer();
  };
  auto control = [&](SubscribeOutcome outcome, Frame farewell = nullptr) -> std::expected<SubscribeOutcome, std::string> {
    if (auto r = attach_controller(s, connection, by, from_seq, std::move(farewell)); !r)
      return std::unexpected(std::move(r.error()));
    return outcome;
  };
  if (intent == msg::AttachIntent::Viewer) {
    drop_dead_viewers(s);
    if (s.viewers.size() >= kViewerCap) return SubscribeOutcome::busy_controlled("viewer cap reached");
    return viewer();
  }
  if (!s.controller || s.controller->by == by) return control(SubscribeOutcome::controller());
  if (!by) return viewer();
  if (!s.controller->by) return control(SubscribeOutcome::controller());
  if (intent == msg::AttachIntent::Take)
    return control(SubscribeOutcome::took_control(), encode_frame(msg::displaced_envelope(s.id, *by)));
  return SubscribeOutcome::busy_controlled(*s.controller->by);
}

void broadcast_size(Session& s, std::uint16_t rows, std::uint16_t cols) {
  s.rows = rows;
  s.cols = cols;
  if (s.viewers.empty()) return;
  if (auto size = encode_frame(msg::size_envelope(s.id, rows, cols))) offer_to_viewers(s, size);
}

void publish_driven_by(Session& s) {
  if (s.endpoint.empty()) return;
  if (auto dir = store::perch::endpoint_perch_dir(s.endpoint)) (void)store::info::set_driven_by(*dir, controller_by(s));
}

void publish_viewer_count(Session& s) {
  if (s.endpoint.empty()) return;
  if (auto dir = store::perch::endpoint_perch_dir(s.endpoint))
    (void)store::info::set_viewer_count(*dir, static_cast<std::uint32_t>(s.viewers.size()));
}

std::optional<std::string> controller_by(const Session& s) {
  if (!s.controller) return std::nullopt;
  return s.controller->by;
}

bool is_controller(const Session& s, const ClientRef& connection) {
  return s.controller && s.controller->conn == connection;
}

std::uint64_t resume_seq(const Session& s) { return s.delivered->load(std::memory_order_acquire); }

std::vector<ClientRef> subscriber_conns(const Session& s) {
  std::vector<ClientRef> out;
  out.reserve(s.viewers.size() + 1);
  if (s.controller) out.push_back(s.controller->conn);
  for (const auto& [vid, v] : s.viewers) out.push_back(v.conn);
  return out;
}

void raise_delivered(std::atomic<std::uint64_t>& delivered, std::uint64_t seq) {
  std::uint64_t cur = delivered.load(std::memory_order_acquire);
  while (cur < seq + 1 &&
         !delivered.compare_exchange_weak(cur, seq + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

void advance_delivered(std::atomic<std::uint64_t>& delivered, std::uint64_t seq) {
  std::uint64_t expected = seq;
  (void)delivered.compare_exchange_strong(expected, seq + 1, std::memory_order_acq_rel, std::memory_order_acquire);
}

std::optional<msg::SessionInfo> session_info(const std::string& endpoint, std::uint64_t session_id,
                                             const SharedSession& session) {
  auto s = session->lock_unpoisoned();
  if (!s) return std::nullopt;
  return msg::SessionInfo{session_id, endpoint, resume_seq(**s), controller_by(**s)};
}

}  // namespace zyl::daemon::broker
