// Slabs of mapped memory for long-kept bytes, huge pages where the system offers them.
#include "zyl/platform/slab.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

#include "zyl/proto/fatal.hpp"

namespace zyl::platform {

namespace {

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

IoResult<std::shared_ptr<Slab>> Slab::map(std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  size = round_up(size == 0 ? 1 : size, page);
  // Huge pages need an aligned start: map one huge page more and cut the
  // unaligned ends off.
  const std::size_t span = size + kHugePage;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return errno_error(errno);
  auto* base = static_cast<std::uint8_t*>(raw);
  const auto addr = reinterpret_cast<std::uintptr_t>(base);
  auto* start = base + (round_up(addr, kHugePage) - addr);
  if (start > base) ::munmap(base, static_cast<std::size_t>(start - base));
  if (auto* end = start + size; end < base + span) ::munmap(end, static_cast<std::size_t>(base + span - end));
  // Both are hints: an older kernel or one without huge pages refuses them,
  // and the pages then come one fault at a time.
  (void)::madvise(start, size, MADV_HUGEPAGE);
  (void)::madvise(start, size, MADV_POPULATE_WRITE);
  try {
    return std::shared_ptr<Slab>(new Slab(start, size));
  } catch (...) {
    ::munmap(start, size);
    throw;
  }
}

Slab::~Slab() { ::munmap(data_, size_); }

struct SlabSource::State {
  const std::size_t slab_size;
  const std::size_t ready;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Slab>> spare;  // guarded by mu
  bool started = false;                      // guarded by mu
  bool stopping = false;                     // guarded by mu

  State(std::size_t size, std::size_t n) : slab_size(size), ready(n) {}

  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stopping || spare.size() < ready; });
      if (stopping) return;
      lk.unlock();
      auto s = Slab::map(slab_size);
      lk.lock();
      // Out of memory: the takers map their own and wake the thread again.
      if (!s) {
        cv.wait(lk);
        continue;
      }
      spare.push_back(std::move(*s));
    }
  }
};

SlabSource::SlabSource(std::size_t slab_size, std::size_t ready)
    : st_(std::make_shared<State>(slab_size, ready)) {}

SlabSource::~SlabSource() {
  {
    std::lock_guard lk(st_->mu);
    st_->stopping = true;
    st_->spare.clear();
  }
  st_->cv.notify_all();
}

std::shared_ptr<Slab> SlabSource::take() {
  std::shared_ptr<Slab> s;
  {
    std::lock_guard lk(st_->mu);
    if (!st_->started) {
      st_->started = true;
      // The thread keeps the state; without one every slab is mapped here.
      (void)try_spawn_detached([st = st_] { st->run(); });
    }
    if (!st_->spare.empty()) {
      s = std::move(st_->spare.back());
      st_->spare.pop_back();
    }
  }
  st_->cv.notify_one();
  if (s) return s;
  auto fresh = Slab::map(st_->slab_size);
  return fresh ? std::move(*fresh) : nullptr;
}

}  // namespace zyl::platform
