// Key translation: the translator child beside a session that turns injected text into key strokes.
#include "zyl/daemon/translation.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "zyl/platform/stderr.hpp"
#include "zyl/proto/fatal.hpp"
#include "zyl/proto/marker.hpp"
#include "zyl/store/attachment.hpp"
#include "zyl/store/text.hpp"

namespace zyl::json {

// Each record below has one required field with a name of its own, which is how parse_key_cmd
// tells the untagged variants apart.
template <>
struct Record<daemon::translation::Key> {
  static constexpr std::string_view name = "Key";
  static constexpr auto fields = std::make_tuple(required("key", &daemon::translation::Key::key));
};
template <>
struct Record<daemon::translation::Text> {
  static constexpr std::string_view name = "Text";
  static constexpr auto fields = std::make_tuple(required("text", &daemon::translation::Text::text));
};
template <>
struct Record<daemon::translation::Delay> {
  static constexpr std::string_view name = "Delay";
  static constexpr auto fields = std::make_tuple(required("delay_ms", &daemon::translation::Delay::delay_ms));
};
template <>
struct Record<daemon::translation::Commit> {
  static constexpr std::string_view name = "Commit";
  static constexpr auto fields = std::make_tuple(required("commit", &daemon::translation::Commit::commit));
};

}  // namespace zyl::json

namespace zyl::daemon {

namespace {

using Clock = std::chrono::steady_clock;

// Unbounded queues are bounded queues that never fill.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Waits are sliced so that a far-away (saturated) deadline never reaches
// the clock arithmetic of the standard library.
constexpr auto kWaitSlice = std::chrono::hours(1);

// Borrows the characters without copying, so the string must outlive the span; send and try_send
// keep `line` alive for that reason.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using zyl::text::ascii_lower;

// Number of code points of valid UTF-8 text.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so only the first byte of each
  // character counts: "é" is C3 A9 and gives 1.
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

namespace translation {

// ---- key commands ----

json::ReadResult<KeyCmd> parse_key_cmd(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_object()) {
    // The first variant that reads wins, so this order decides for an object that would satisfy
    // several. JSON that parses but is not an object ends at the error below.
    if (auto k = json::read_record<Key>(*v)) return KeyCmd(std::move(*k));
    if (auto t = json::read_record<Text>(*v)) return KeyCmd(std::move(*t));
    if (auto d = json::read_record<Delay>(*v)) return KeyCmd(*d);
    if (auto c = json::read_record<Commit>(*v)) return KeyCmd(*c);
  }
  return std::unexpected(std::string("data did not match any variant of untagged enum KeyCmd"));
}

// ---- messages to the child ----

std::string to_line(const ToBinary& message) {
  json::Value o = json::Value::object();
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Init>) {
          json::push_member(o, "type", "init");
          json::push_member(o, "endpoint_id", m.endpoint_id);
          json::push_member(o, "node", m.node);
        } else if constexpr (std::is_same_v<M, InputNotice>) {
          json::push_member(o, "type", "input");
        } else {
          json::push_member(o, "type", "event");
          json::push_member(o, "envelope", m.envelope);
        }
      },
      message);
  // The newline is what ends a message for the child, so both senders must write it as part of the
  // line or not count the line as sent.
  std::string line = json::dump(o);
  line.push_back('\n');
  return line;
}

// ---- key names ----

namespace {

struct Named {
  std::string_view name;
  std::string_view bytes;
};

// Names are lower case because key_bytes compares them with a lower-cased name. The array size
// must match the entries: a larger one would add entries with an empty name, which an empty key
// name would match.
constexpr std::array<Named, 25> kKeys{{
    {"enter", "\r"},       {"return", "\r"},      {"cr", "\r"},
    {"newline", "\n"},     {"lf", "\n"},          {"tab", "\t"},
    {"esc", "\x1b"},       {"escape", "\x1b"},    {"backspace", "\x7f"},
    {"bs", "\x7f"},        {"space", " "},        {"up", "\x1b[A"},
    {"down", "\x1b[B"},    {"right", "\x1b[C"},   {"left", "\x1b[D"},
    {"home", "\x1b[H"},    {"end", "\x1b[F"},     {"pageup", "\x1b[5~"},
    {"pgup", "\x1b[5~"},   {"pagedown", "\x1b[6~"}, {"pgdn", "\x1b[6~"},
    {"delete", "\x1b[3~"}, {"del", "\x1b[3~"},    {"insert", "\x1b[2~"},
    {"ins", "\x1b[2~"},
}};

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  auto b = as_bytes(s);
  return {b.begin(), b.end()};
}

}  // namespace

// Takes what follows a "ctrl+" or "c-" prefix: the word "space" or one ASCII character. Anything
// else has no control byte and gives none.
std::optional<std::uint8_t> ctrl_byte(std::string_view text) {
  if (text == "space") return std::uint8_t{0x00};
  if (text.size() != 1) return std::nullopt;
  const auto c = static_cast<unsigned char>(text[0]);
  // Keeping the low five bits maps both cases to the same byte: 'c' is 0x63 and 'C' is 0x43, and
  // both give 0x03.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return static_cast<std::uint8_t>(c & 0x1F);
  switch (c) {
    case '@': return std::uint8_t{0x00};
    case '[': return std::uint8_t{0x1B};
    case '\\': return std::uint8_t{0x1C};
    case ']': return std::uint8_t{0x1D};
    case '^': return std::uint8_t{0x1E};
    case '_': return std::uint8_t{0x1F};
    // Needs its own case, since masking '?' (0x3F) like a letter would give 0x1F, the byte of '_'.
    case '?': return std::uint8_t{0x7F};
    default: return std::nullopt;
  }
}

// Tries the named keys, then the control prefixes, then a lone character. None means the name is
// unknown, and the worker then types nothing for it.
std::optional<std::vector<std::uint8_t>> key_bytes(std::string_view name) {
  const std::string_view trimmed = store::text::trim(name);
  const std::string lower = ascii_lower(trimmed);
  for (const auto& k : kKeys)
    if (k.name == lower) return bytes_of(k.bytes);
  // A prefix decides: no fall-through to the single-character rule.
  for (std::string_view prefix : {std::string_view("ctrl+"), std::string_view("c-")}) {
    // "Ctrl+C" is lower-cased, leaves "c" after the prefix and yields 0x03; "ctrl+f1" leaves two
    // characters and yields none.
    if (lower.starts_with(prefix)) {
      auto b = ctrl_byte(std::string_view(lower).substr(prefix.size()));
      if (!b) return std::nullopt;
      return std::vector<std::uint8_t>{*b};
    }
  }
  // Uses the trimmed name rather than the lower-cased one, so "A" is typed as a capital. A
  // character of several bytes is sent with all of them.
  if (code_points(trimmed) == 1) return bytes_of(trimmed);
  return std::nullopt;
}

// Turns arbitrary injected bytes into valid UTF-8 for the JSON event. Well-formed sequences are
// copied unchanged, and whatever is malformed becomes U+FFFD.
std::string text_lossy(std::span<const std::uint8_t> b) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  const std::size_t n = b.size();
  while (i < n) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    // The narrower ranges set below shut out overlong forms (after E0 and F0), surrogates (after
    // ED) and values above U+10FFFF (after F4). Later bytes use the full 80 to BF range.
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    // Bytes 80 to C1 and F5 to FF cannot begin a sequence, so each becomes a replacement by
    // itself.
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // The longest valid prefix of a sequence becomes one replacement.
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k, ++j) {
      const std::uint8_t lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xBF;
      if (j >= n || b[j] < lo_k || b[j] > hi_k) {
        ok = false;
        break;
      }
    }
    if (ok) out.append(reinterpret_cast<const char*>(&b[i]), len);
    else out.append(kReplacement);
    // On a failure j stands at the offending byte, which is then examined again as a possible
    // start. For E2 82 followed by 'b', the two bytes become one replacement and 'b' is still
    // copied.
    i = j;
  }
  return out;
}

// ---- the child ----

TranslatorProcess::TranslatorProcess(platform::Child c, platform::ChildInput in)
    : child(std::in_place, std::optional<platform::Child>(std::move(c))),
      input(std::in_place, ChildStdin{std::make_shared<platform::ChildInput>(std::move(in)), false, false}) {}

TranslatorProcess::~TranslatorProcess() {
  // A poisoned lock here must not escape a destructor; the child is then
  // reaped by platform::Child's own destructor.
  try {
    // Does nothing more when an earlier shutdown already emptied `child`.
    shutdown(*this);
  } catch (...) {
  }
}

// Starts the program and the thread that reads its output. That thread holds the queue and flags
// but not the process, so it never keeps the TranslatorProcess from being destroyed.
IoResult<std::shared_ptr<TranslatorProcess>> spawn_translator(const std::string& program,
                                                              std::shared_ptr<KeyQueue> keys, KeyWanted wanted,
                                                              LineTooLong too_long) {
  auto spawned = platform::spawn_piped(program);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  auto process = std::make_shared<TranslatorProcess>(std::move(spawned->child), std::move(spawned->input));
  auto output = std::make_shared<platform::ChildOutput>(std::move(spawned->output));
  // Without its reader the translator is of no use: the process ends with
  // `process`, and the session degrades to raw input.
  if (auto t = try_spawn_detached(
          [output, keys, wanted, too_long] { read_translator_output(std::move(*output), keys, wanted, too_long); });
      !t)
    return io_error(ErrorKind::Other, std::move(t.error()));
  return process;
}

namespace {

// Reported once part of a line has been written and the rest has not. Anything written afterwards
// would be joined to that fragment, so the pipe accepts no further lines.
IoError cut_line_error() {
  return IoError(ErrorKind::BrokenPipe, "translator stdin holds a cut-off line");
}

}  // namespace

// Writes one whole line, waiting for room until the deadline. If stdin has already been closed
// when it starts, the message is dropped and the call still succeeds.
IoStatus send(TranslatorProcess& process, const ToBinary& message, Deadline deadline) {
  const std::string line = to_line(message);
  const auto bytes = as_bytes(line);
  // Held for the whole line, waits included, so lines from two callers cannot mix. It is taken
  // before the input lock; try_send takes only the latter and so never queues behind a waiting
  // sender.
  std::lock_guard serial(process.line_mu);

  std::shared_ptr<platform::ChildInput> pipe;
  std::size_t off = 0;
  {
    auto in = process.input.lock(kStdinPoisoned);
    if (!in->pipe) return {};
    if (in->broken) return std::unexpected(cut_line_error());
    auto n = in->pipe->write_some(bytes);
    if (!n) return std::unexpected(std::move(n.error()));
    off = *n;
    if (off == bytes.size()) return {};
    // From here until the line is finished or given up, try_send refuses to write, which keeps a
    // notice from landing in the middle of this line.
    in->in_flight = true;
    // This extra reference keeps the pipe object alive through the unlocked wait, even if
    // close_stdin drops the shared one meanwhile.
    pipe = in->pipe;
  }
  // Wait for room without the lock, so that "input" notices never wait
  // behind a translator that has stopped reading.
  for (;;) {
    auto ready = pipe->wait_writable(deadline);
    auto in = process.input.lock(kStdinPoisoned);
    // If nothing was written, the pipe still stands at a line boundary and stays usable. If 4096
    // bytes of a 10000-byte line went out, it is marked broken for good.
    auto give_up = [&](IoError e) -> IoStatus {
      in->in_flight = false;
      if (off > 0) in->broken = true;
      return std::unexpected(std::move(e));
    };
    // The lock was released during the wait, so the pipe may have been closed since. This is
    // checked before the result of the wait, and so a closed pipe is reported as such rather than
    // as a timeout.
    if (in->pipe != pipe) return give_up(IoError(ErrorKind::BrokenPipe, "translator stdin closed during a write"));
    if (!ready) return give_up(std::move(ready.error()));
    if (!*ready) return give_up(IoError(ErrorKind::TimedOut, "translator stdin write timed out"));
    auto n = pipe->write_some(bytes.subspan(off));
    if (!n) return give_up(std::move(n.error()));
    off += *n;
    if (off == bytes.size()) {
      in->in_flight = false;
      return {};
    }
  }
}

// The variant that never waits for room in the pipe: the line goes out at once or the caller gets
// an error. It shares the closed and broken checks with send.
IoStatus try_send(TranslatorProcess& process, const ToBinary& message) {
  const std::string line = to_line(message);
  const auto bytes = as_bytes(line);
  auto in = process.input.lock(kStdinPoisoned);
  if (!in->pipe) return {};
  if (in->broken) return std::unexpected(cut_line_error());
  if (in->in_flight) return io_error(ErrorKind::WouldBlock, "translator stdin busy");
  // Only a write that the pipe takes whole or not at all can be dropped cleanly.
  if (bytes.size() > platform::atomic_write_max())
    return io_error(ErrorKind::WouldBlock, "line too long to write without waiting");
  auto n = in->pipe->write_some(bytes);
  if (!n) return std::unexpected(std::move(n.error()));
  // Nothing was taken, so the line can be given up without marking the pipe broken.
  if (*n == 0) return io_error(ErrorKind::WouldBlock, "translator stdin full");
  if (*n < bytes.size()) {
    in->broken = true;
    return std::unexpected(cut_line_error());
  }
  return {};
}

// A send waiting for room holds its own reference to the pipe; it finds this one gone when it
// takes the lock again, and gives up.
void close_stdin(TranslatorProcess& process) {
  auto in = process.input.lock(kStdinPoisoned);
  in->pipe.reset();
}

// Closes stdin first and gives the child a chance to exit by itself before it is killed. The child
// lock is held throughout, so a second caller waits, then finds the slot empty and returns.
void shutdown(TranslatorProcess& process) {
  close_stdin(process);
  auto child = process.child.lock(kChildPoisoned);
  if (!*child) return;
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    // An error while polling skips the remaining grace time and goes straight to the kill.
    auto r = (*child)->try_wait();
    if (!r) break;
    if (*r) {
      child->reset();
      return;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)(*child)->kill();
  (void)(*child)->wait();
  // Emptying the slot is what makes a later shutdown return early instead of signalling or waiting
  // for the same child again.
  child->reset();
}

// Body of the reader thread: one JSON command a line, passed on to the worker. A line that is not
// a command is reported and skipped, while a read error, the end of output or invalid UTF-8 ends
// the loop.
void read_translator_output(platform::ChildOutput output, std::shared_ptr<KeyQueue> keys, KeyWanted wanted,
                            LineTooLong too_long) {
  for (;;) {
    auto line = output.read_line(kMaxKeyLine);
    // A child that never ends its line is cut off; the worker names why.
    if (!line && line.error().kind == ErrorKind::InvalidData) too_long->store(true, std::memory_order_release);
    if (!line || !*line) break;
    std::string& text = **line;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!store::text::is_utf8(text)) break;
    const std::string_view trimmed = store::text::trim(text);
    if (trimmed.empty()) continue;
    auto cmd = parse_key_cmd(trimmed);
    if (!cmd) {
      // The line is the child's and may be as long as a frame: only its head is quoted.
      platform::write_stderr(fmt::format("TRANSLATION_BIN_BAD_LINE: {}: {}\n", marker::escape(cmd.error()),
                                         marker::escape(json::excerpt(trimmed))));
      continue;
    }
    // Unasked: the worker would only throw it away.
    if (!wanted->load(std::memory_order_acquire)) {
      // Discarded commands never touch the queue, so its closing has to be looked for here, or the
      // thread would go on reading for a worker that has ended.
      if (keys->closed()) break;
      continue;
    }
    if (!keys->send(std::move(*cmd))) break;
  }
  // Reached from every way out of the loop. It lets next_command give up at once instead of
  // waiting out the deadline for answers that cannot come.
  keys->close();
}

}  // namespace translation

namespace broker {

// ---- input gate ----

void InputGate::start() {
  gating = true;
  held.clear();
}

// Passed leaves the bytes with the caller; Held means the gate has copied them for release_gate.
// Input that would overflow the limit is dropped whole, never cut.
GateOffer InputGate::offer(std::span<const std::uint8_t> bytes) {
  if (!gating) return GateOffer::Passed;
  if (!input_fits(held.size(), bytes.size())) return GateOffer::Dropped;
  held.insert(held.end(), bytes.begin(), bytes.end());
  return GateOffer::Held;
}

// The gate opens only when a call finds nothing held. Say "ab" is held: the first call returns it
// with the gate still shut, "c" arriving meanwhile is held, the second call returns "c", and the
// third opens the gate. Later input thus cannot overtake earlier input.
std::optional<std::vector<std::uint8_t>> InputGate::drain() {
  if (held.empty()) {
    gating = false;
    return std::nullopt;
  }
  return std::exchange(held, {});
}

// ---- the handle ----

TranslationHandle::~TranslationHandle() {
  // The worker owns copies of the shared parts, not the handle, so closing the queue is what tells
  // it to shut the translator down and end. The check covers a handle whose queue was never set.
  if (jobs) jobs->close();
}

// The result of the write is ignored: a notice that finds the pipe busy or full is simply lost.
void notify_input(TranslationHandle& handle) {
  if (handle.faulted->load()) return;
  (void)translation::try_send(*handle.process, translation::InputNotice{});
}

GateOffer offer_to_gate(TranslationHandle& handle, std::span<const std::uint8_t> bytes) {
  auto gate = handle.gate->lock(translation::kGatePoisoned);
  return gate->offer(bytes);
}

// False means the text was not taken and the caller still has to deliver it. The queue has no
// practical bound, so a refusal comes from its having been closed.
bool queue_injection(TranslationHandle& handle, std::vector<std::uint8_t> bytes) {
  if (handle.faulted->load()) return false;
  return handle.jobs->try_send(std::move(bytes)) == SendResult::Sent;
}

// ---- deadline ----

Millis inject_commit_deadline() {
  // The environment is read again on each call. An unset or unparsable value gives 5000 ms.
  constexpr Millis kDefault{5000};
  const char* raw = std::getenv("ZYL_INJECT_COMMIT_DEADLINE_MS");
  if (!raw) return kDefault;
  const auto v = zyl::text::parse_plain_u64(raw);
  return v ? Millis{*v} : kDefault;
}

// Adds with saturation. With 5,000,000 ns left before the largest time, 5 ms still fits, while 6
// ms exceeds 5,000,000 / 1,000,000 and gives the maximum instead of overflowing.
Deadline deadline_after(Deadline now, Millis d) {
  const std::int64_t now_ns = now.time_since_epoch().count();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto room_ns = static_cast<std::uint64_t>(now_ns >= 0 ? kMax - now_ns : kMax);
  if (d.count() > room_ns / 1'000'000) return Deadline::max();
  return now + std::chrono::nanoseconds(static_cast<std::int64_t>(d.count() * 1'000'000));
}

// ---- worker ----

void release_gate(Guarded<InputGate>& gate, const RawInjector& inject) {
  // Drains in rounds until the gate opens itself. The lock is released before each injection, so
  // offer_to_gate can go on holding new input while the terminal is written to.
  for (;;) {
    std::optional<std::vector<std::uint8_t>> bytes;
    {
      auto g = gate.lock(translation::kGatePoisoned);
      bytes = g->drain();
    }
    if (!bytes) return;
    (void)inject(*bytes, Origin::Held);
  }
}

void translation_fault(std::atomic<bool>& faulted, translation::TranslatorProcess& process, std::string_view reason) {
  // Set before the shutdown, which can take half a second, so that notify_input and
  // queue_injection stop using the translator straight away.
  faulted.store(true);
  platform::write_stderr(
      fmt::format("TRANSLATION_FAULT: {} — terminating binary, reverting to raw inject\n", marker::escape(reason)));
  translation::shutdown(process);
}

namespace {

// The next key command, waiting at most until the deadline; none on time-out
// or when the output reader has ended.
std::optional<translation::KeyCmd> next_command(translation::KeyQueue& keys, Deadline deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    const auto left = std::min<Clock::duration>(deadline - now, kWaitSlice);
    // An empty result may only mean that the slice ran out, hence the loop. The closed check comes
    // after the receive so that commands still queued when the reader ended are taken first.
    if (auto cmd = keys.recv_for(left)) return cmd;
    if (keys.closed()) return std::nullopt;
  }
}

// Sleeps `ms`, but never past the deadline.
void pause_until(std::uint64_t ms, Deadline deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return;
  const Deadline until = deadline_after(now, Millis{ms});
  // A delay of 60000 ms under a 5000 ms deadline stops at the deadline, and the next wait for a
  // command then reports the time-out.
  const Deadline end = std::min(until, deadline);
  for (auto t = Clock::now(); t < end; t = Clock::now())
    std::this_thread::sleep_for(std::min<Clock::duration>(end - t, kWaitSlice));
}

// Jobs queued behind a failed injection were already answered as delivered:
// they go to the terminal raw, and later ones find the queue closed and go
// raw at their callers.
void flush_jobs_raw(JobQueue& jobs, const RawInjector& inject) {
  // Closing before draining means no job can be added after the last one has been taken out.
  jobs.close();
  while (auto job = jobs.try_recv()) (void)inject(*job, Origin::Fresh);
}

}  // namespace

// Handles one injection at a time: shut the gate, send the text as an event, type what the
// translator answers until it commits, then release the held input. It ends when the job queue
// closes or at the first injection that fails.
void translation_worker(WorkerParts p) {
  static constexpr std::string_view kNoCommit = "no {commit} within INJECT_COMMIT_DEADLINE";
  static constexpr std::string_view kStdinFailed = "stdin write failed";

  // An injection that ended without its commit. Its text, answered as
  // delivered, goes raw while none of it was typed; once some was, nothing
  // of it does, since typing it again would double what the program read.
  // Either way it goes ahead of the input held behind it.
  auto fail = [&](const std::vector<std::uint8_t>& job, bool typed, std::string_view reason) {
    // The order keeps the input in sequence: this job, then what was held behind it, then the jobs
    // still queued. Only after that comes the shutdown, which may take a while.
    if (!typed) (void)p.inject(job, Origin::Fresh);
    release_gate(*p.gate, p.inject);
    flush_jobs_raw(*p.jobs, p.inject);
    translation_fault(*p.faulted, *p.process, reason);
    // Makes the reader thread end, since its next send or closed check finds the queue shut.
    p.keys->close_and_clear();
  };

  for (;;) {
    auto job = p.jobs->recv();
    // The queue was closed from outside, as the handle's destructor does, so this is an orderly
    // end and no fault is reported.
    if (!job) {
      translation::shutdown(*p.process);
      p.keys->close_and_clear();
      return;
    }
    // Answers to earlier injections, or commands sent unasked.
    while (p.keys->try_recv()) {
    }
    // Set after the old commands are thrown away and before the event is sent: earlier, stale
    // answers could pass as new ones; later, a quick answer could be discarded by the reader.
    p.wanted->store(true, std::memory_order_release);
    {
      auto g = p.gate->lock(translation::kGatePoisoned);
      // The gate shuts before the translator sees the text, so input arriving during the injection
      // waits behind it.
      g->start();
    }
    // The deadline bounds the whole injection, the write of the event included.
    const Deadline deadline = deadline_after(Clock::now(), inject_commit_deadline());
    auto sent = translation::send(*p.process, translation::Event{translation::text_lossy(*job)}, deadline);
    if (!sent) {
      fail(*job, false, kStdinFailed);
      return;
    }

    bool committed = false;
    bool typed = false;
    auto type = [&](std::span<const std::uint8_t> b) {
      // Records whether any byte was passed to the terminal, which decides in `fail` if the raw
      // text may still be sent. An unknown key or an empty text leaves it unchanged.
      typed = typed || !b.empty();
      (void)p.inject(b, Origin::Fresh);
    };
    // Commands that follow the commit stay in the queue and are thrown away when the next job
    // starts.
    while (!committed) {
      auto cmd = next_command(*p.keys, deadline);
      if (!cmd) break;
      std::visit(
          [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, translation::Key>) {
              if (auto b = translation::key_bytes(c.key)) type(*b);
            } else if constexpr (std::is_same_v<C, translation::Text>) {
              type(as_bytes(c.text));
            } else if constexpr (std::is_same_v<C, translation::Delay>) {
              pause_until(c.delay_ms, deadline);
            } else {
              committed = true;  // false commits exactly like true
            }
          },
          *cmd);
    }

    // Cleared on success and failure alike, so the reader drops whatever the translator sends
    // between injections.
    p.wanted->store(false, std::memory_order_release);
    if (!committed) {
      // Cut off at an overlong line, or out of time or output.
      if (p.too_long->load(std::memory_order_acquire))
        fail(*job, typed,
             fmt::format("translator line longer than the {}-byte frame limit", translation::kMaxKeyLine));
      else
        fail(*job, typed, kNoCommit);
      return;
    }
    // The committed text is already out, so the held input now follows it and the gate opens for
    // direct input.
    release_gate(*p.gate, p.inject);
  }
}

namespace {
void spawn_failed(std::string_view program, std::string_view error) {
  platform::write_stderr(fmt::format("TRANSLATION_SPAWN_FAILED:{}: {} — degrading to raw inject\n",
                                     marker::escape(program), marker::escape(error)));
}
}  // namespace

// Returns null when the program, its reader thread or the worker thread cannot be started; each
// case is logged and leaves the session on raw injection.
std::shared_ptr<TranslationHandle> start_translation(const std::string& program, const std::string& endpoint,
                                                     RawInjector inject) {
  auto keys = std::make_shared<translation::KeyQueue>(translation::kKeyQueueDepth);
  auto wanted = std::make_shared<std::atomic<bool>>(false);
  auto too_long = std::make_shared<std::atomic<bool>>(false);
  // No one else has the process yet, so the Init message sent below is the first line the child
  // gets, ahead of any notice or event.
  auto process = translation::spawn_translator(program, keys, wanted, too_long);
  if (!process) {
    spawn_failed(program, process.error().message);
    return nullptr;
  }
  (void)translation::send(**process, translation::Init{endpoint, store::machine_name().value_or("")},
                          deadline_after(Clock::now(), inject_commit_deadline()));

  auto handle = std::make_shared<TranslationHandle>();
  handle->jobs = std::make_shared<JobQueue>(kUnbounded);
  handle->gate = std::make_shared<Guarded<InputGate>>();
  handle->process = *process;
  handle->faulted = std::make_shared<std::atomic<bool>>(false);

  // Everything the worker shares is copied here without the handle itself; holding the handle
  // would keep its destructor, and so the worker's end, from ever coming.
  WorkerParts parts{std::move(inject), handle->process, handle->gate, handle->jobs,
                    keys, handle->faulted, wanted, too_long};
  if (auto t = try_spawn_detached([parts] { translation_worker(parts); }); !t) {
    spawn_failed(program, t.error());
    // Without a worker no injection could be answered, so the child is stopped here explicitly.
    translation::shutdown(*handle->process);
    return nullptr;
  }
  return handle;
}

}  // namespace broker
}  // namespace zyl::daemon
