#include "zyl/term/pty.hpp"

#include <utility>

namespace zyl::term {

namespace {
constexpr const char* kMasterPoisoned = "pty master lock poisoned";
constexpr const char* kWriterPoisoned = "pty writer lock poisoned";
constexpr const char* kReaderPoisoned = "pty reader lock poisoned";
constexpr const char* kChildPoisoned = "pty child lock poisoned";
constexpr const char* kKillerPoisoned = "pty killer lock poisoned";

// The library's failures reach callers as kind Other with its text.
IoError as_other(const IoError& e) { return IoError(ErrorKind::Other, e.message); }
}  // namespace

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

PtySurface::PtySurface(platform::PtyMaster m, platform::PtyWriter w, platform::PtyReader r, platform::PtyChild c)
    : master(std::in_place, std::move(m)),
      writer(std::make_shared<Guarded<platform::PtyWriter>>(std::in_place, std::move(w))),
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
  auto w = surface.writer->lock(kWriterPoisoned);
  if (auto r = w->write_all(bytes); !r) return std::unexpected(PtyError::io(r.error()));
  if (auto r = w->flush(); !r) return std::unexpected(PtyError::io(r.error()));
  return {};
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
