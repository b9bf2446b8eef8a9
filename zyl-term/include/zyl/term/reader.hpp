// The output reader: one thread per terminal that drains its output, answers
// cursor-position queries itself and hands every chunk to a callback.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <thread>

#include "zyl/term/pty.hpp"

namespace zyl::term {

// Terminal output, immutable once read. Copies share the bytes (a reference
// count, no copy of the bytes), so one chunk can sit in a backlog and in many
// subscriber queues at once.
class Chunk {
 public:
  Chunk() = default;
  // A chunk holding its own copy of bytes.
  static Chunk copy_of(std::span<const std::uint8_t> bytes);
  static Chunk copy_of(std::string_view bytes) {
    return copy_of({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  // Shares bytes that `owner` keeps alive.
  Chunk(std::shared_ptr<const std::uint8_t> data, std::size_t size) : data_(std::move(data)), size_(size) {}

  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::shared_ptr<const std::uint8_t> data_;
  std::size_t size_ = 0;
};

// Called on the reader thread with each chunk, in order.
using ChunkCallback = std::function<void(const Chunk&)>;

// The reader thread's handle. The broker keeps it for the session's life and
// never joins the thread; dropping the handle detaches it.
class ReaderHandle {
 public:
  ReaderHandle(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<std::uint64_t>> queries,
               std::shared_ptr<std::atomic<std::uint64_t>> bytes, std::thread t)
      : stop_requested(std::move(stop)), queries_answered(std::move(queries)), bytes_read(std::move(bytes)),
        thread(std::move(t)) {}
  ReaderHandle(ReaderHandle&&) = default;
  ReaderHandle& operator=(ReaderHandle&& o) noexcept;
  ~ReaderHandle();

  // Once set, the loop ends before its next read.
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::shared_ptr<std::atomic<std::uint64_t>> queries_answered;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_read;
  std::thread thread;
};

namespace reader {

// Largest read, and so largest chunk.
inline constexpr std::size_t kReadSize = 8192;

// Takes the surface's reader (ReaderTaken when it is gone, starting nothing)
// and starts the reader thread; Io when the system refuses the thread.
PtyResult<ReaderHandle> start(PtySurface& surface, ChunkCallback on_chunk);

// Starts the thread running read_loop. Failing to start it is fatal.
ReaderHandle spawn_reader(platform::PtyReader reader, SharedWriter writer, ChunkCallback on_chunk);

// Reads until the end of output, a read error other than Interrupted, or a
// stop request; answers each cursor-position query with ESC "[1;1R" before
// the chunk that completed it reaches on_chunk.
void read_loop(platform::PtyReader& reader, const SharedWriter& writer, const ChunkCallback& on_chunk,
               const std::atomic<bool>& stop_requested, std::atomic<std::uint64_t>& queries_answered,
               std::atomic<std::uint64_t>& bytes_read);

// Counts the queries ESC "[6n" completed in `chunk`; `state` (0..3) carries a
// partial match from one chunk to the next and starts at 0.
std::size_t count_cursor_queries(std::uint8_t& state, std::span<const std::uint8_t> chunk);

}  // namespace reader
}  // namespace zyl::term
