// The pseudo-terminal surface: one program under one pseudo-terminal behind a thread-safe handle.
#include "zyl/term/pty.hpp"

#include <utility>

namespace zyl::term {

namespace {
// Spawning opens a terminal, takes its reader and writer, starts the program and puts all of it
// into one shared surface. Input goes through TermInput, where one mutex guards a queue of unsent
// answers, and whatever is queued goes out before new input. The other parts sit behind locks of
// their own: waiting holds the child's lock, while killing and the exit check use the killer's, so
// a blocked wait does not hold them up.
constexpr const char* kMasterPoisoned = "pty master lock poisoned";
constexpr const char* kReaderPoisoned = "pty reader lock poisoned";
constexpr const char* kChildPoisoned = "pty child lock poisoned";
constexpr const char* kKillerPoisoned = "pty killer lock poisoned";

// The library's failures reach callers as kind Other with its text.
IoError as_other(const IoError& e) { return IoError(ErrorKind::Other, e.message); }
}  // namespace

// Needs mu_ held. True means the queue is empty, also after a write error, which discards it;
// false means the terminal took nothing and bytes remain, with the flag left set. If 4 of 6 bytes
// are accepted, the loop tries again with the last 2.
bool TermInput::flush_pending() {
  while (!pending_.empty()) {
    auto n = w_.write_some({reinterpret_cast<const std::uint8_t*>(pending_.data()), pending_.size()});
    if (!n) {
      pending_.clear();  // closed or failed: nobody will read them
      break;
    }
    if (*n == 0) return false;
    pending_.erase(0, *n);
  }
  pending_flag_.store(false, std::memory_order_release);
  return true;
}

// Returns how many bytes were accepted, which may be fewer than given. It is 0 while older answers
// are still stuck: sending input past them could land it in the middle of a half-sent escape
// sequence.
PtyResult<std::size_t> TermInput::write_now(std::span<const std::uint8_t> bytes) {
  std::lock_guard lk(mu_);
  if (!flush_pending()) return 0;
  auto n = w_.write_some(bytes);
  if (!n) return std::unexpected(PtyError::io(n.error()));
  return *n;
}

PtyResult<void> TermInput::write(std::span<const std::uint8_t> bytes) {
  for (;;) {
    auto n = write_now(bytes);
    if (!n) return std::unexpected(std::move(n.error()));
    bytes = bytes.subspan(*n);
    if (bytes.empty()) return {};
    // Waits without mu_, which write_now has already released, so the reader thread can still
    // queue answers while this writer is blocked.
    if (auto r = w_.wait_writable(); !r) return std::unexpected(PtyError::io(r.error()));
  }
}

// An answer that would push the queue past kPendingCap is dropped whole, so the program never
// receives a truncated one. Otherwise it is sent as far as the terminal has room, without waiting.
void TermInput::answer(std::span<const std::uint8_t> bytes) {
  std::lock_guard lk(mu_);
  if (pending_.size() + bytes.size() > kPendingCap) return;
  pending_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Must come before the flush, which clears the flag once the queue is empty; set afterwards, it
  // would report answers that are already gone.
  pending_flag_.store(true, std::memory_order_release);
  flush_pending();
}

// True means answers are still waiting, the reverse of flush_pending's result.
bool TermInput::retry_answers() {
  std::lock_guard lk(mu_);
  return !flush_pending();
}

std::string PtyError::to_string() const {
  switch (kind_) {
    case Kind::Open: return fmt::format("failed to open a pty: {}", inner_.message);
    case Kind::Spawn: return fmt::format("failed to spawn a child under the pty: {}", inner_.message);
    case Kind::Io: return fmt::format("surface i/o failed: {}", inner_.message);
    case Kind::WriterTaken: return "the surface writer was already taken";
    case Kind::ReaderTaken: return "the surface reader was already taken";
  }
  return "surface i/o failed";
}

// The child is copied, not moved, because c is also read for the killer and the process id.
PtySurface::PtySurface(platform::PtyMaster m, platform::PtyWriter w, platform::PtyReader r, platform::PtyChild c)
    : master(std::in_place, std::move(m)),
      writer(std::make_shared<TermInput>(std::move(w))),
      output_reader(std::in_place, std::move(r)),
      child(std::in_place, c),
      killer(std::in_place, c.clone_killer()),
      process_id(c.process_id()) {}

namespace pty {

PtyResult<SharedSurface> spawn(const PtyCommand& cmd, PtySize size) {
  auto pair = platform::open_pty(size);
  if (!pair) return std::unexpected(PtyError::open(pair.error().message));
  // Reader and writer come before the program starts, so that a failure here
  // leaves no program behind that nobody would wait for.
  auto reader = pair->master.try_clone_reader();
  if (!reader) return std::unexpected(PtyError::io(as_other(reader.error())));
  auto writer = pair->master.take_writer();
  if (!writer) return std::unexpected(PtyError::io(as_other(writer.error())));
  auto child = platform::spawn_on(std::move(pair->slave), cmd);
  if (!child) return std::unexpected(PtyError::spawn(child.error().message));
  return std::make_shared<PtySurface>(std::move(pair->master), std::move(*writer), std::move(*reader),
                                      std::move(*child));
}

PtyResult<void> write(PtySurface& surface, std::span<const std::uint8_t> bytes) {
  return surface.writer->write(bytes);
}

PtyResult<void> resize(PtySurface& surface, PtySize size) {
  auto m = surface.master.lock(kMasterPoisoned);
  if (auto r = m->resize(size); !r) return std::unexpected(PtyError::io(as_other(r.error())));
  return {};
}

PtyResult<platform::PtyReader> take_reader(PtySurface& surface) {
  auto slot = surface.output_reader.lock(kReaderPoisoned);
  if (!slot->has_value()) return std::unexpected(PtyError::reader_taken());
  platform::PtyReader r = std::move(**slot);
  // An optional that was moved from still has a value, so without the reset a second caller would
  // get an emptied reader instead of ReaderTaken.
  slot->reset();
  return r;
}

void kill(PtySurface& surface) {
  auto k = surface.killer.lock(kKillerPoisoned);
  [[maybe_unused]] auto r = k->kill();
}

PtyResult<ExitStatus> wait(PtySurface& surface) {
  auto c = surface.child.lock(kChildPoisoned);
  auto r = c->wait();
  if (!r) return std::unexpected(PtyError::io(r.error()));
  return *r;
}

bool has_exited(PtySurface& surface) {
  auto k = surface.killer.lock(kKillerPoisoned);
  return k->has_exited();
}

}  // namespace pty
}  // namespace zyl::term
