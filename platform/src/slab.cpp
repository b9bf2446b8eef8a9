#include "zyl/platform/slab.hpp"

#include <cerrno>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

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

}  // namespace zyl::platform
