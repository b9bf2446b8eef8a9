// Memory for bytes a process keeps for a while in large amounts (a stream's
// receive backlog): whole slabs mapped at once, backed by huge pages where
// the system offers them and faulted in when mapped, so filling a slab costs
// a few faults instead of one per page. Where every page fault is dear (a
// virtual machine), faulting fresh memory page by page costs more than
// everything else a fast stream does.
//
// Contract: a slab's bytes are writable and zero-filled; they stay valid for
// the slab's life and its mapping goes when the slab does. Huge pages and the
// faulting ahead are best effort: a system without them gives plain pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "zyl/proto/error.hpp"

namespace zyl::platform {

class Slab {
 public:
  // Size of one huge page; slabs of a multiple of it gain the most.
  static constexpr std::size_t kHugePage = 2u << 20;

  // A slab of `size` bytes (rounded up to whole pages).
  static IoResult<std::shared_ptr<Slab>> map(std::size_t size);

  Slab(const Slab&) = delete;
  Slab& operator=(const Slab&) = delete;
  ~Slab();

  std::span<std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  Slab(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace zyl::platform
