// Operating-system randomness on Linux through getrandom(2).
#include "zyl/platform/random.hpp"

#include <cerrno>

#include <sys/random.h>

namespace zyl::platform {

// Loops until the span is full; on error, its front may already be overwritten.
IoStatus random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    // A call may return fewer bytes than asked; the next pass requests the rest.
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace zyl::platform
