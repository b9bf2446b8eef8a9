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
#include <vector>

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

// Slabs of one size mapped ahead of need by a thread of its own, so that
// whoever fills them does not wait for their faults (which, for memory the
// process never had, cost milliseconds a slab). The thread starts with the
// first take() and keeps `ready` slabs mapped from then on.
class SlabSource {
 public:
  SlabSource(std::size_t slab_size, std::size_t ready);
  SlabSource(const SlabSource&) = delete;
  SlabSource& operator=(const SlabSource&) = delete;
  ~SlabSource();

  // A mapped slab: a ready one, else one mapped now (also when the thread
  // cannot start). Null only when mapping fails.
  std::shared_ptr<Slab> take();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace zyl::platform
