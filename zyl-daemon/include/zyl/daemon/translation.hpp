// Key translation: a translator child beside a session turns injected text
// into key strokes for the session's terminal.
//
// The broker writes JSON lines to the child ("init" once, "input" for every
// "input" request, "event" per injection) and reads key commands back (key,
// text, delay_ms, commit). One worker per session runs one injection at a
// time under the commit deadline while the input gate holds back the raw
// bytes of "input" requests; a child that fails to commit, or whose input
// cannot be written in time, faults the session's translation for good and
// every later input goes raw.
//
// Threads per translated session: the translation worker and the reader of
// the child's output (both detached).
// Locks: a TranslatorProcess's input lock and child lock are never held
// together; the gate lock is held only inside one InputGate call, never while
// queueing bytes or writing to the child. No lock is held while waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zyl/daemon/codec.hpp"
#include "zyl/platform/child.hpp"
#include "zyl/proto/error.hpp"
#include "zyl/proto/guarded.hpp"
#include "zyl/proto/json.hpp"
#include "zyl/proto/queue.hpp"

namespace zyl::daemon {

using Deadline = std::chrono::steady_clock::time_point;

// Where a chunk for the terminal comes from. Input held back during an
// injection was already answered as applied and already sits in memory, so
// the pipeline's byte bound lets it through when it is released.
enum class Origin { Fresh, Held };

// Input bytes a session may hold behind other bytes: queued for its terminal
// (and in the write under way), or held back during a translated injection.
// A chunk that would join others past it is dropped and raises the session's
// back-pressure; one that finds nothing ahead is taken whatever its size (a
// frame bounds it), and so is held input when it is released.
inline constexpr std::size_t kInputQueueBytes = std::size_t{4} << 20;
// Whether a chunk of `n` bytes may join `ahead` bytes under that bound.
inline bool input_fits(std::size_t ahead, std::size_t n) {
  return weight_fits(ahead == 0, ahead, n, kInputQueueBytes);
}

// What translation needs of a session's input pipeline: queue one chunk for
// the terminal without waiting; true when it was queued. The input pipeline
// passes a closure over its inject_raw, which keeps the pipeline alive for as
// long as the translation worker runs.
using RawInjector = std::function<bool(std::span<const std::uint8_t>, Origin)>;

namespace translation {

// ---- key commands from the child ----
struct Key {
  std::string key;
  bool operator==(const Key&) const = default;
};
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Delay {
  std::uint64_t delay_ms = 0;
  bool operator==(const Delay&) const = default;
};
struct Commit {
  bool commit = false;
  bool operator==(const Commit&) const = default;
};
using KeyCmd = std::variant<Key, Text, Delay, Commit>;

// One line of the child's output (already trimmed): a JSON object matched
// against Key, Text, Delay, Commit in that order, the first whose field is
// present once with the right type; the parse error or "data did not match
// any variant of untagged enum KeyCmd" otherwise.
json::ReadResult<KeyCmd> parse_key_cmd(std::string_view line);

// ---- messages to the child ----
struct Init {
  std::string endpoint_id;
  std::string node;
};
struct InputNotice {};
struct Event {
  std::string envelope;
};
using ToBinary = std::variant<Init, InputNotice, Event>;

// Compact JSON, "type" first, followed by "\n".
std::string to_line(const ToBinary& message);

// ---- key names ----
std::optional<std::vector<std::uint8_t>> key_bytes(std::string_view name);
std::optional<std::uint8_t> ctrl_byte(std::string_view text);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string text_lossy(std::span<const std::uint8_t> bytes);

// One producer (the output reader), one consumer (the worker). The reader
// queues commands only while `KeyWanted` is set (an injection waits for
// them) and waits for room then; anything sent unasked is dropped as it is
// read, so a child that chatters holds no memory.
using KeyQueue = BoundedQueue<KeyCmd>;
using KeyWanted = std::shared_ptr<std::atomic<bool>>;
inline constexpr std::size_t kKeyQueueDepth = 4096;

// The longest line read from the child: the text of any "endpoint-input" a
// brain can send fits, so a translator that types it back is read whole.
inline constexpr std::size_t kMaxKeyLine = codec::kMaxFrame;
// Set by the output reader, before it closes the key queue, when it stopped
// at a line longer than kMaxKeyLine.
using LineTooLong = std::shared_ptr<std::atomic<bool>>;

// The child's input end. A line that had to wait for room leaves `in_flight`
// set while its writer waits outside the lock; no other line may start then.
struct ChildStdin {
  std::shared_ptr<platform::ChildInput> pipe;  // empty once closed
  bool in_flight = false;  // a line is partly written and its writer is waiting
  bool broken = false;     // a line was cut short: the stream is no longer whole
};

class TranslatorProcess {
 public:
  TranslatorProcess(platform::Child child, platform::ChildInput input);
  ~TranslatorProcess();  // shutdown()
  TranslatorProcess(const TranslatorProcess&) = delete;
  TranslatorProcess& operator=(const TranslatorProcess&) = delete;

  Guarded<std::optional<platform::Child>> child;  // emptied once reaped
  Guarded<ChildStdin> input;
  std::mutex line_mu;  // serialises the writers that may wait (send)
};

inline constexpr const char* kChildPoisoned = "translator child lock poisoned";
inline constexpr const char* kStdinPoisoned = "translator stdin lock poisoned";
inline constexpr const char* kGatePoisoned = "input gate lock poisoned";

// Starts the program (no arguments, the broker's folder and environment,
// stdin and stdout piped, stderr inherited) and its output reader thread,
// which feeds `keys` and raises `too_long` if it stops at an overlong line.
// The error of the start otherwise.
IoResult<std::shared_ptr<TranslatorProcess>> spawn_translator(const std::string& program,
                                                              std::shared_ptr<KeyQueue> keys, KeyWanted wanted,
                                                              LineTooLong too_long);

// Writes one whole line, waiting for room at most until `deadline` (one
// attempt is always made, even when it has passed). Success without writing
// when the input was closed. TimedOut when the deadline passes first; a line
// cut short that way leaves the input broken and every later line fails.
IoStatus send(TranslatorProcess& process, const ToBinary& message, Deadline deadline);
// Never waits: the line is dropped (WouldBlock) when the pipe has no room for
// all of it or another line is still being written.
IoStatus try_send(TranslatorProcess& process, const ToBinary& message);

void close_stdin(TranslatorProcess& process);
// Closes the child's input, gives it 500 ms (polled every 20 ms) to exit,
// then kills it; always reaps it. Nothing on a process already stopped.
void shutdown(TranslatorProcess& process);

// Body of the output reader thread.
void read_translator_output(platform::ChildOutput output, std::shared_ptr<KeyQueue> keys, KeyWanted wanted,
                            LineTooLong too_long);

}  // namespace translation

namespace broker {

// What the gate did with bytes offered to it: nothing (no injection runs),
// kept them, or dropped them at the input byte bound.
enum class GateOffer { Passed, Held, Dropped };

// Holds the raw bytes of "input" requests while a translated injection runs,
// within the input byte bound. Every member function is called with the
// gate's mutex held.
struct InputGate {
  std::vector<std::uint8_t> held;  // arrival order
  bool gating = false;

  void start();
  // While gating the bytes are kept (an empty chunk is swallowed), or dropped
  // when they would join held bytes past kInputQueueBytes.
  GateOffer offer(std::span<const std::uint8_t> bytes);
  // All held bytes, or none (and gating ends) when nothing is held.
  std::optional<std::vector<std::uint8_t>> drain();
};
using SharedGate = std::shared_ptr<Guarded<InputGate>>;

// One "endpoint-input" request's bytes waiting for injection. Unbounded.
using JobQueue = BoundedQueue<std::vector<std::uint8_t>>;

// Kept (shared) by the session entry. Releasing it closes `jobs`, and the
// worker then stops the child and ends.
struct TranslationHandle {
  std::shared_ptr<JobQueue> jobs;
  SharedGate gate;
  std::shared_ptr<translation::TranslatorProcess> process;
  std::shared_ptr<std::atomic<bool>> faulted;

  TranslationHandle() = default;
  TranslationHandle(const TranslationHandle&) = delete;
  TranslationHandle& operator=(const TranslationHandle&) = delete;
  ~TranslationHandle();
};

// Starts the translator for a session: spawns it (on failure writes
// "TRANSLATION_SPAWN_FAILED:..." and gives none: the session takes raw
// input), sends "init" {endpoint, machine name}, and starts the worker.
std::shared_ptr<TranslationHandle> start_translation(const std::string& program, const std::string& endpoint,
                                                     RawInjector inject);

// For an "input" request, before its bytes are handled: tells a translator
// that has not faulted, without ever waiting (a full pipe drops the notice).
void notify_input(TranslationHandle& handle);

// Passed unless an injection is running; the caller raises back-pressure for
// bytes Dropped, as for a chunk the input queue refuses.
GateOffer offer_to_gate(TranslationHandle& handle, std::span<const std::uint8_t> bytes);

// For an "endpoint-input" request: queues the bytes for injection and gives
// true, or false when the translation has faulted or its worker has ended
// (the caller then injects them raw).
bool queue_injection(TranslationHandle& handle, std::vector<std::uint8_t> bytes);

// The commit deadline: ZYL_INJECT_COMMIT_DEADLINE_MS (unsigned decimal
// milliseconds, optional leading "+", 0 allowed), else 5 seconds.
using Millis = std::chrono::duration<std::uint64_t, std::milli>;
Millis inject_commit_deadline();
// now + d, saturating at the largest time point.
Deadline deadline_after(Deadline now, Millis d);

// Drains the gate into the pipeline until a drain finds nothing held.
void release_gate(Guarded<InputGate>& gate, const RawInjector& inject);

// Marks the translation faulted, writes "TRANSLATION_FAULT: ..." and stops
// the child.
void translation_fault(std::atomic<bool>& faulted, translation::TranslatorProcess& process, std::string_view reason);

struct WorkerParts {
  RawInjector inject;
  std::shared_ptr<translation::TranslatorProcess> process;
  SharedGate gate;
  std::shared_ptr<JobQueue> jobs;
  std::shared_ptr<translation::KeyQueue> keys;
  std::shared_ptr<std::atomic<bool>> faulted;
  translation::KeyWanted wanted;  // set while an injection waits for commands
  translation::LineTooLong too_long;
};

// Body of the translation worker thread.
void translation_worker(WorkerParts parts);

}  // namespace broker
}  // namespace zyl::daemon
