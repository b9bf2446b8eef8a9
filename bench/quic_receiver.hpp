// The receiving side of the QUIC-only benchmarks: takes the first
// connection and its first stream, reads it to the end and gives the bytes
// read (0 when anything failed on the way).
#pragma once

#include <cstdint>

#include "zyl/platform/quic.hpp"

namespace zyl::bench {

// With close_after, the connection is closed once everything arrived, which
// tells a sender waiting on closed() that it may stop.
inline platform::quic::Task<std::uint64_t> receive_one_stream(platform::quic::Endpoint ep, bool close_after) {
  auto inc = co_await ep.accept();
  if (!inc) co_return 0;
  auto connecting = inc->accept();
  if (!connecting) co_return 0;
  auto conn = co_await connecting->established();
  if (!conn) co_return 0;
  auto st = co_await conn->accept_bi();
  if (!st) co_return 0;
  std::uint64_t got = 0;
  for (;;) {
    auto c = co_await st->second.read_chunk();
    if (!c || !*c) break;
    got += (*c)->size();
  }
  if (close_after) conn->close(0, "done");
  co_return got;
}

}  // namespace zyl::bench
