// The output reader: drains a terminal, answers cursor queries itself and hands chunks on.
#include "zyl/term/reader.hpp"

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "zyl/proto/fatal.hpp"

namespace zyl::term {

Chunk Chunk::copy_of(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return Chunk();
  auto buf = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
  std::memcpy(buf.get(), bytes.data(), bytes.size());
  return Chunk(std::shared_ptr<const std::uint8_t>(buf, buf.get()), bytes.size());
}

ReaderHandle& ReaderHandle::operator=(ReaderHandle&& o) noexcept {
  if (this != &o) {
    if (thread.joinable()) thread.detach();
    stop_requested = std::move(o.stop_requested);
    queries_answered = std::move(o.queries_answered);
    bytes_read = std::move(o.bytes_read);
    thread = std::move(o.thread);
  }
  return *this;
}

ReaderHandle::~ReaderHandle() {
  if (thread.joinable()) thread.detach();
}

namespace reader {

namespace {

constexpr std::size_t kCoalesceAfter = 2048;
constexpr std::array<std::uint8_t, 4> kQuery{0x1b, '[', '6', 'n'};
constexpr std::array<std::uint8_t, 6> kAnswer{0x1b, '[', '1', ';', '1', 'R'};

// Reads land back to back in one slab, and chunks are views of it that keep
// it alive. A slab that no chunk holds any more goes back to a small pool of
// its reader and is reused. So the bytes are never copied, and a reader
// allocates once per slab (every several reads), not once per chunk: only a
// small reference count when its slabs come back, a slab too when its chunks
// are kept (a backlog).
class Slab {
 public:
  static constexpr std::size_t kSize = 64 * 1024;

  // Room for one read of kReadSize bytes.
  std::span<std::uint8_t> room() {
    if (!buf_ || kSize - used_ < kReadSize) renew();
    return {buf_.get() + used_, kReadSize};
  }

  // The first n bytes of the room as a chunk.
  Chunk commit(std::size_t n) {
    Chunk c(std::shared_ptr<const std::uint8_t>(buf_, buf_.get() + used_), n);
    used_ += n;
    return c;
  }

 private:
  // Slabs come back from whichever thread drops their last chunk; the lock
  // orders that thread's reads of the bytes before our next overwrite.
  struct Pool {
    static constexpr std::size_t kKeep = 2;
    std::mutex mu;
    std::vector<std::unique_ptr<std::uint8_t[]>> free;  // guarded by mu

    std::unique_ptr<std::uint8_t[]> take() {
      std::lock_guard lk(mu);
      if (free.empty()) return nullptr;
      auto b = std::move(free.back());
      free.pop_back();
      return b;
    }
    void give(std::uint8_t* p) {
      std::unique_ptr<std::uint8_t[]> b(p);
      std::lock_guard lk(mu);
      if (free.size() < kKeep) free.push_back(std::move(b));
    }
  };
  struct GiveBack {
    std::shared_ptr<Pool> pool;
    void operator()(std::uint8_t* p) const { pool->give(p); }
  };

  void renew() {
    buf_.reset();
    auto raw = pool_->take();
    if (!raw) raw = std::make_unique_for_overwrite<std::uint8_t[]>(kSize);
    buf_ = std::shared_ptr<std::uint8_t>(raw.release(), GiveBack{pool_});
    used_ = 0;
  }

  std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
  std::shared_ptr<std::uint8_t> buf_;
  std::size_t used_ = 0;
};

}  // namespace

std::size_t count_cursor_queries(std::uint8_t& state, std::span<const std::uint8_t> chunk) {
  std::size_t found = 0;
  std::uint8_t s = state;
  const std::uint8_t* p = chunk.data();
  const std::uint8_t* const end = p + chunk.size();
  while (p != end) {
    if (s == 0) {
      // Outside a query only an ESC matters: skip straight to the next one,
      // so bulk output costs a memchr, not a step per byte.
      p = static_cast<const std::uint8_t*>(std::memchr(p, kQuery[0], static_cast<std::size_t>(end - p)));
      if (p == nullptr) break;
      s = 1;
      ++p;
      continue;
    }
    const std::uint8_t b = *p++;
    if (b == kQuery[s]) {
      if (++s == kQuery.size()) {
        ++found;
        s = 0;
      }
    } else {
      s = b == kQuery[0] ? 1 : 0;
    }
  }
  state = s;
  return found;
}

void read_loop(platform::PtyReader& reader, const SharedWriter& writer, const ChunkCallback& on_chunk,
               const std::atomic<bool>& stop_requested, std::atomic<std::uint64_t>& queries_answered,
               std::atomic<std::uint64_t>& bytes_read) {
  Slab slab;
  std::uint8_t matcher = 0;
  // The last chunk was a small one that took all the terminal had: the next
  // read would find it empty, so the reader waits first.
  bool drained = false;
  while (!stop_requested.load(std::memory_order_relaxed)) {
    std::span<std::uint8_t> room = slab.room();
    // Answers that found the terminal's input full go out once it has room,
    // so the wait for output also wakes for that.
    auto n = reader.read(room, writer->answers_pending(), drained);
    drained = false;
    if (!n) {
      if (n.error().kind == ErrorKind::WouldBlock) {
        (void)writer->retry_answers();
        continue;
      }
      if (n.error().kind == ErrorKind::Interrupted) continue;
      return;
    }
    if (*n == 0) return;
    // The terminal hands out at most its line buffer per read; when that
    // came full, take what followed it into the same chunk.
    std::size_t got = *n;
    if (got >= kCoalesceAfter) got += reader.read_ready(room.subspan(got));
    // After bulk the reader reads again at once, even when the chunk fell
    // short of its room: while a program streams, the terminal is mostly
    // passing on more, and a read waits for that itself, where a wait first
    // would cost a call more per chunk.
    drained = got < kCoalesceAfter;
    Chunk chunk = slab.commit(got);

    std::size_t queries = count_cursor_queries(matcher, chunk.bytes());
    if (queries > 0) {
      // Never waits: a program that is not reading its input gets the
      // answers once it makes room.
      for (std::size_t i = 0; i < queries; ++i) writer->answer(kAnswer);
      queries_answered.fetch_add(queries, std::memory_order_relaxed);
    }
    on_chunk(chunk);
    bytes_read.fetch_add(chunk.size(), std::memory_order_relaxed);
  }
}

namespace {
std::expected<ReaderHandle, std::string> try_spawn_reader(platform::PtyReader reader, SharedWriter writer,
                                                         ChunkCallback on_chunk) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto queries = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The thread owns reader, writer reference and callback; they go when it ends.
  auto body = [r = std::make_shared<platform::PtyReader>(std::move(reader)), w = std::move(writer),
               cb = std::move(on_chunk), stop, queries, bytes] { read_loop(*r, w, cb, *stop, *queries, *bytes); };
  auto t = try_spawn_thread(std::move(body));
  if (!t) return std::unexpected(std::move(t.error()));
  return ReaderHandle(std::move(stop), std::move(queries), std::move(bytes), std::move(*t));
}
}  // namespace

ReaderHandle spawn_reader(platform::PtyReader reader, SharedWriter writer, ChunkCallback on_chunk) {
  auto h = try_spawn_reader(std::move(reader), std::move(writer), std::move(on_chunk));
  if (!h) fatal(std::move(h.error()));
  return std::move(*h);
}

PtyResult<ReaderHandle> start(PtySurface& surface, ChunkCallback on_chunk) {
  auto r = pty::take_reader(surface);
  if (!r) return std::unexpected(r.error());
  auto h = try_spawn_reader(std::move(*r), pty::shared_writer(surface), std::move(on_chunk));
  if (!h) return std::unexpected(PtyError::io(IoError(ErrorKind::Other, std::move(h.error()))));
  return std::move(*h);
}

}  // namespace reader
}  // namespace zyl::term
