// The pseudo-terminal surface: one program under one pseudo-terminal, behind
// a small thread-safe handle shared by the session entry, the input writer
// and the exit watcher.
//
// Every piece has its own lock and each operation holds exactly one of them,
// so there is no order between them. The exit watcher holds `child` for the
// whole life of the program while it waits; kill goes through `killer` and
// never waits for it. The input's lock is never held while waiting for room
// in the terminal, so a program that stops reading its input holds up
// neither the output reader's answers nor the end of the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zyl/platform/pty.hpp"
#include "zyl/proto/error.hpp"
#include "zyl/proto/guarded.hpp"

namespace zyl::term {

using PtySize = platform::PtySize;
using PtyCommand = platform::PtyCommand;
using ExitStatus = platform::ExitStatus;

// Failure of a surface operation.
class PtyError {
 public:
  enum class Kind { Open, Spawn, Io, WriterTaken, ReaderTaken };

  static PtyError open(std::string text) { return PtyError(Kind::Open, IoError(ErrorKind::Other, std::move(text))); }
  static PtyError spawn(std::string text) {
    return PtyError(Kind::Spawn, IoError(ErrorKind::Other, std::move(text)));
  }
  static PtyError io(IoError e) { return PtyError(Kind::Io, std::move(e)); }
  static PtyError writer_taken() { return PtyError(Kind::WriterTaken, {}); }
  static PtyError reader_taken() { return PtyError(Kind::ReaderTaken, {}); }

  Kind kind() const { return kind_; }
  // Open, Spawn: the library's text (kind Other); Io: the I/O error.
  const IoError& inner() const { return inner_; }
  // "failed to open a pty: ...", "surface i/o failed: ..." and the rest.
  std::string to_string() const;
  bool operator==(const PtyError&) const = default;

 private:
  PtyError(Kind k, IoError e) : kind_(k), inner_(std::move(e)) {}
  Kind kind_;
  IoError inner_;
};

template <class T>
using PtyResult = std::expected<T, PtyError>;

// The terminal's input, shared by the input writer thread and the output
// reader's cursor answers.
class TermInput {
 public:
  explicit TermInput(platform::PtyWriter w) : closer_(w.closer()), w_(std::move(w)) {}

  // Writes every byte, in order, after any answers still pending. Waits for
  // room with the lock released (an answer may then land between two parts
  // of `bytes`); fails once closed or when the terminal fails.
  PtyResult<void> write(std::span<const std::uint8_t> bytes);
  // As much of `bytes` as the terminal takes now, after any pending answers,
  // never waiting: how many bytes went in (0 while answers are still pending
  // or the input is full); fails once closed or when the terminal fails.
  PtyResult<std::size_t> write_now(std::span<const std::uint8_t> bytes);
  // An answer from the terminal side: written now as far as it fits, never
  // waited for; the rest stays pending, whole answers in order, and goes
  // first with the next write or retry_answers(). Answers beyond
  // kPendingCap bytes are dropped: a program that asks without reading
  // must not grow memory.
  void answer(std::span<const std::uint8_t> bytes);
  // Writes pending answers as far as they fit; true when some are still left.
  bool retry_answers();
  bool answers_pending() const { return pending_flag_.load(std::memory_order_acquire); }
  // Ends every wait and fails every later write. Any thread, no lock.
  void close() { closer_.close(); }

  static constexpr std::size_t kPendingCap = 4096;

 private:
  // With mu_ held: writes pending answers as far as they fit; true when all
  // are out.
  bool flush_pending();
  platform::PtyInputCloser closer_;
  std::mutex mu_;
  platform::PtyWriter w_;    // writes under mu_; wait_writable() without it
  std::string pending_;      // guarded by mu_
  std::atomic<bool> pending_flag_{false};  // !pending_.empty(), for lock-free looks
};
using SharedWriter = std::shared_ptr<TermInput>;

struct PtySurface {
  PtySurface(platform::PtyMaster m, platform::PtyWriter w, platform::PtyReader r, platform::PtyChild c);

  Guarded<platform::PtyMaster> master;                      // resize
  SharedWriter writer;                                      // write, cursor answers (own lock)
  Guarded<std::optional<platform::PtyReader>> output_reader;  // taken once
  Guarded<platform::PtyChild> child;                        // wait; held while waiting
  Guarded<platform::ChildKiller> killer;                    // kill, has_exited
  const std::optional<std::uint32_t> process_id;            // set once at spawn
};

using SharedSurface = std::shared_ptr<PtySurface>;

namespace pty {

// Opens a terminal of `size`, starts `cmd` on it and builds the surface.
PtyResult<SharedSurface> spawn(const PtyCommand& cmd, PtySize size);

// All bytes (see TermInput::write).
PtyResult<void> write(PtySurface& surface, std::span<const std::uint8_t> bytes);
// Ends the session's input: waits for room end, later writes fail at once.
inline void close_input(PtySurface& surface) { surface.writer->close(); }
inline PtyResult<void> write(PtySurface& surface, std::string_view bytes) {
  return write(surface, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

PtyResult<void> resize(PtySurface& surface, PtySize size);

// Moves the output reader out; ReaderTaken once it is gone.
PtyResult<platform::PtyReader> take_reader(PtySurface& surface);

// Kills the program; always succeeds, also when it has already ended. A
// program already reaped is not signalled.
void kill(PtySurface& surface);

// Blocks until the program ends. The code is the exit code, or 128 + the
// signal number for a program ended by a signal.
PtyResult<ExitStatus> wait(PtySurface& surface);

// True once the program has ended, whether or not wait() has seen it yet.
// Never blocks, and does not wait for a thread blocked in wait().
bool has_exited(PtySurface& surface);

inline std::optional<std::uint32_t> process_id(const PtySurface& surface) { return surface.process_id; }

inline SharedWriter shared_writer(const PtySurface& surface) { return surface.writer; }

inline PtySize pack_size(std::uint16_t rows, std::uint16_t cols) { return PtySize{rows, cols, 0, 0}; }

}  // namespace pty
}  // namespace zyl::term

template <>
struct fmt::formatter<zyl::term::PtyError> : fmt::formatter<std::string_view> {
  auto format(const zyl::term::PtyError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
