// The broker's session table: pseudo-terminal sessions, their numbered output
// backlog and their subscribers (one controller, any number of viewers).
//
// Lock order: the session table, then one session, then a connection's
// ClientWriter (always innermost, held for one frame). The session
// information file's own lock is taken inside the session lock. The lock of
// a session's spare frame blocks takes no other lock: it is taken wherever a
// frame's last holder lets go, inside any of these.
//
// Every output chunk is encoded into its "output" frame once; the backlog and
// every subscriber queue share those bytes, so a replay or a fan-out never
// re-encodes anything.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zyl/daemon/msg.hpp"
#include "zyl/daemon/translation.hpp"
#include "zyl/daemon/writer.hpp"
#include "zyl/proto/guarded.hpp"
#include "zyl/proto/queue.hpp"
#include "zyl/term/pty.hpp"
#include "zyl/term/reader.hpp"

namespace zyl::daemon::broker {

inline constexpr const char* kSessionTablePoisoned = "session table lock poisoned";
inline constexpr const char* kSessionPoisoned = "session lock poisoned";

inline constexpr std::size_t kControllerQueueDepth = 4096;
inline constexpr std::size_t kViewerQueueDepth = 256;
inline constexpr std::size_t kViewerCap = 32;
inline constexpr std::chrono::seconds kControllerStall{5};
inline constexpr std::size_t kDefaultInputQueueDepth = 4096;
// The longest endpoint text a spawn takes: every listing repeats it, so a
// few long ones must not push a "sessions-reply" past the frame limit.
inline constexpr std::size_t kMaxEndpoint = 4096;
// The longest `by` a subscribe takes, for the same reason: it comes back in
// "displaced", "subscribed" and every listing.
inline constexpr std::size_t kMaxBy = 4096;
// Once the program has ended, how long "exit" waits for the end of its
// output: a program it left behind may hold the terminal open for good.
inline constexpr std::chrono::seconds kExitOutputGrace{5};

using Clock = std::chrono::steady_clock;
// The clock of the stall rule; tests install their own.
using NowFn = std::function<Clock::time_point()>;

// Bulk output frames are laid back to back in large blocks, mapped whole
// (with huge pages where the system has them) instead of one heap block a
// frame: a new session's backlog otherwise grows by a few fresh pages and a
// heap extension per chunk, and where faults are dear (a virtual machine)
// that cost more than encoding the chunk. A session's first block is small
// and each one it fills is followed by one twice as large, up to a huge
// page: a session that prints a screenful now and then holds little, one
// that streams soon fills whole huge pages. A block goes back to its
// session's spares once no frame in it is held, so a full backlog reuses
// them. The session lock guards everything here but the spares.
struct FrameBlocks {
  struct Spares;
  std::shared_ptr<Spares> spares;   // created with the first block
  std::shared_ptr<char> current;    // the block being filled (aliases its holder)
  std::size_t size = 0;             // of `current`
  std::size_t used = 0;             // bytes of `current` handed out
  std::size_t next = 0;             // size of the next block; 0 before the first
};

// The sending side of a bounded queue; dropping it closes the queue, and the
// receiver drains what was queued before it sees the end.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<BoundedQueue<T>> q) : q_(std::move(q)) {}
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      close();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // `prompt`: wake a receiver that lets items gather at once.
  SendResult try_send(T item, bool prompt = false) {
    return q_ ? q_->try_send(std::move(item), 0, prompt) : SendResult::Closed;
  }
  // The last item, past a full queue; closes it.
  bool send_final(T item) { return q_ && q_->send_final(std::move(item)); }
  // True once closed, by this side or by a receiver that gave up.
  bool closed() const { return !q_ || q_->closed(); }
  void close() {
    if (q_) q_->close();
  }

 private:
  std::shared_ptr<BoundedQueue<T>> q_;
};

struct BacklogItem {
  std::uint64_t seq = 0;
  Frame frame;  // the "output" event for this chunk
};

// One frame for the controller: a seq for "output", none for "displaced".
struct ControllerItem {
  Frame frame;
  std::optional<std::uint64_t> seq;
};

// Frames given to a controller's writer thread and not yet written (its
// replay counts as one until it is done). At 0 the thread is idle, and an
// output frame may go out straight from the reader: nothing of this
// controller's can be waiting to pass before it.
using Unwritten = std::shared_ptr<std::atomic<std::size_t>>;

struct ControllerSlot {
  Sender<ControllerItem> queue;
  Unwritten unwritten;
  ClientRef conn;
  std::optional<std::string> by;  // none for the brain that spawned the session
  Clock::time_point last_delivery;  // when `queue` last accepted a chunk
};

struct ViewerSlot {
  Sender<Frame> queue;
  ClientRef conn;
  std::shared_ptr<std::atomic<bool>> evicted;  // set just before an eviction drops the slot
};

struct Session {
  std::uint64_t id = 0;
  std::string endpoint;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::deque<BacklogItem> backlog;  // oldest first, consecutive seqs
  FrameBlocks frame_blocks;
  std::size_t backlog_limit = 4096;
  std::uint64_t next_seq = 0;
  std::optional<ControllerSlot> controller;
  // Outside the session lock: controller writer threads use them without it.
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> delivered = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::map<std::uint64_t, ViewerSlot> viewers;
  std::uint64_t next_viewer_id = 0;
  NowFn now = [] { return Clock::now(); };
  // The end. "exit" goes into every subscriber's own queue, behind the last
  // output: once the program's exit is known (`exit_frame`) and the reader
  // has passed on the end of the output (`output_ended`, or the grace ran
  // out). Subscribers that come later find it at the end of their replay.
  bool output_ended = false;
  Frame exit_frame;          // the "exit" event, once known
  bool exit_queued = false;  // every queue has it; no further output is offered
  std::shared_ptr<std::condition_variable> output_end = std::make_shared<std::condition_variable>();
};

using SharedSession = std::shared_ptr<Guarded<Session>>;

// ---- input pipeline ----

// The bytes queued for (or being written into) one terminal.
using InputBytes = std::shared_ptr<std::atomic<std::size_t>>;

// A chunk queued for the terminal and the bytes it counts against the bound
// until it is written: a chunk whose head went straight into the terminal
// still counts whole, as one in the writer's hands does.
struct InputChunk {
  std::vector<std::uint8_t> bytes;
  std::size_t counted = 0;
};

// The session's single raw input path: a bounded queue drained into the
// terminal by one writer thread. While nothing is queued or being written,
// a chunk goes straight into the terminal as far as it takes it without
// waiting, which spares the writer thread's wake-up on every keystroke; the
// rest is queued. Releasing the last reference closes the queue; the writer
// writes what is left and ends.
struct InputPipeline {
  Sender<InputChunk> queue;
  // Past kInputQueueBytes only by a chunk that came alone or was released.
  InputBytes queued_bytes = std::make_shared<std::atomic<std::size_t>>(0);
  term::SharedWriter terminal;  // for the direct writes
  // Held while a chunk is written directly or queued, so that a direct write
  // never passes a queued chunk.
  std::mutex inject_mu;
  std::string endpoint;
  std::atomic<bool> backpressure{false};
  // Serialises publications, each of which writes the flag's value at that
  // moment, so the file can never be left showing an older transition.
  std::mutex publish_mu;
};
using SharedInput = std::shared_ptr<InputPipeline>;

// ---- the table ----

struct SessionEntry {
  std::string endpoint;
  SharedSession session;
  term::SharedSurface pty;
  SharedInput input;
  std::shared_ptr<term::ReaderHandle> reader;
  std::shared_ptr<TranslationHandle> translation;  // null without a translator
};

using SessionMap = std::map<std::uint64_t, std::shared_ptr<SessionEntry>>;
using SessionTable = Guarded<SessionMap>;

// ---- sessions, output and subscriptions (session locked by the caller
// unless stated) ----

Session new_session(std::uint64_t id, std::size_t backlog_limit, std::string endpoint, std::uint16_t rows,
                    std::uint16_t cols);

// The output reader's callback; takes the session lock itself.
void on_pty_output(const SharedSession& session, std::span<const std::uint8_t> bytes);

struct PushReport {
  bool report = false;  // the controller is stalled or gone
  std::uint64_t generation = 0;
};
PushReport push_output(Session& session, std::span<const std::uint8_t> bytes);
void drop_stalled_controller(Session& session, std::uint64_t generation);

// The reader has passed on its last chunk.
void end_output(Session& session);
// Puts `exit_frame` into every subscriber's queue, as its last item.
void queue_exit(Session& session);

// Starting a subscriber's writer thread can fail (the system is out of
// threads): then nothing changed, and the text says why.
using StartResult = std::expected<void, std::string>;

void take_controller(Session& session);
// With `farewell`, that frame goes to the controller being replaced, last.
StartResult attach_controller(Session& session, const ClientRef& connection, std::optional<std::string> by,
                              std::uint64_t from_seq, Frame farewell = nullptr);
StartResult add_viewer(Session& session, const ClientRef& connection, std::uint64_t from_seq);
std::expected<msg::SubscribeOutcome, std::string> apply_subscribe(Session& session, const ClientRef& connection,
                                                                  std::uint64_t from_seq, msg::AttachIntent intent,
                                                                  const std::optional<std::string>& by);
void broadcast_size(Session& session, std::uint16_t rows, std::uint16_t cols);

void publish_driven_by(Session& session);
void publish_viewer_count(Session& session);

std::optional<std::string> controller_by(const Session& session);
bool is_controller(const Session& session, const ClientRef& connection);
std::uint64_t resume_seq(const Session& session);
std::vector<ClientRef> subscriber_conns(const Session& session);

// delivered := max(delivered, seq + 1).
void raise_delivered(std::atomic<std::uint64_t>& delivered, std::uint64_t seq);
// delivered := seq + 1 only when it is seq.
void advance_delivered(std::atomic<std::uint64_t>& delivered, std::uint64_t seq);

// Locks the session and describes it for "sessions-reply"; none for a
// poisoned one, which a fatal error may have left half-changed.
std::optional<msg::SessionInfo> session_info(const std::string& endpoint, std::uint64_t session_id,
                                             const SharedSession& session);

// ---- input (input.cpp) ----

// ZYL_INPUT_QUEUE_DEPTH when it is a non-zero unsigned decimal (optional
// leading "+"), else 4096.
std::size_t input_queue_depth();
std::size_t parse_input_queue_depth(std::optional<std::string_view> text);

// Creates the queue and starts the input writer thread; the text of the
// failure when the thread cannot be started.
std::expected<SharedInput, std::string> build_input_pipeline(term::SharedSurface surface, std::string endpoint);
// Queues a chunk without waiting; true when queued. A full queue drops it and
// raises back-pressure; a closed one drops it silently. Held input is not
// held back by the byte bound.
bool inject_raw(InputPipeline& pipeline, std::span<const std::uint8_t> bytes, Origin origin = Origin::Fresh);
// Mirrors the pipeline's current flag into its endpoint's information file.
void publish_input_backpressure(InputPipeline& pipeline);
// A chunk was taken (queued, written or held at the gate) or dropped for
// lack of room: back-pressure follows, and only its changes are published.
void note_room(InputPipeline& pipeline, bool taken);
// Hands a RawInjector to the translator that keeps the pipeline alive.
RawInjector raw_injector(SharedInput pipeline);

// ---- the terminal ----

// Resolves the program and starts it under a new terminal.
term::PtyResult<term::SharedSurface> spawn_pty(const std::string& program, const std::vector<std::string>& args,
                                               term::PtySize size, const std::optional<std::string>& cwd,
                                               const std::map<std::string, std::string>& env);

}  // namespace zyl::daemon::broker
