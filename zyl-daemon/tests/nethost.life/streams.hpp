// What the long-running node tests share: waiting for a state, and finding
// the streams a peer opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <thread>

#include "nethost/fixture.hpp"

namespace zyl::testsupport {

// Waits until `pred` holds (work done on other threads shows up a moment later).
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::optional<daemon::msg::NetStreamInfo> find_stream(daemon::nethost::Host& h, std::uint64_t id) {
  for (auto& s : h.list_streams())
    if (s.stream_id == id) return s;
  return std::nullopt;
}

// The stream of `h` that a peer opened and that is not in `seen`, once it
// finished (or as soon as it is there).
inline std::uint64_t next_finished_remote(daemon::nethost::Host& h, std::set<std::uint64_t>& seen,
                                   bool finished = true) {
  std::optional<std::uint64_t> id;
  if (!eventually([&] {
        for (auto& s : h.list_streams())
          if (!s.initiated_locally && (s.finished || !finished) && !seen.contains(s.stream_id)) {
            id = s.stream_id;
            return true;
          }
        return false;
      }))
    fatal("no new finished stream");
  seen.insert(*id);
  return *id;
}

}  // namespace zyl::testsupport
