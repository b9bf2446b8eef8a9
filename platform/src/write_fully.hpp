// The one loop that pushes a whole buffer through a write-like call,
// retrying EINTR and short writes.
#pragma once

#include <cerrno>
#include <cstddef>

#include <sys/types.h>

#include "zyl/proto/error.hpp"

namespace zyl::platform::detail {

// `write(p, n)` behaves like write(2): bytes written, or -1 with errno.
template <class Write>
IoStatus write_fully(const void* buf, std::size_t n, Write write) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = write(p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (r == 0) return io_error(ErrorKind::WriteZero, "failed to write whole buffer");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return {};
}

}  // namespace zyl::platform::detail
