// What the two ways of starting a child (under a pseudo-terminal, with
// pipes) share.
#pragma once

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zyl/platform/pty.hpp"

namespace zyl::platform::detail {

// A wait status as this platform reports it: a program that a signal ends
// exits with 128 + the signal number.
inline ExitStatus decode_wait_status(int st) {
  if (WIFSIGNALED(st)) {
    const int sig = WTERMSIG(st);
    return ExitStatus{static_cast<std::uint32_t>(128 + sig), sig};
  }
  return ExitStatus{static_cast<std::uint32_t>(WEXITSTATUS(st)), 0};
}

// Keeps a descriptor off 0, 1 and 2, which the child overwrites (and a dup2
// of a descriptor onto itself would keep close-on-exec). Takes fd: gives it
// back or its close-on-exec copy from 3 up, the original then closed; -1
// with errno set (fd closed) on failure.
inline int above_stdio(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

}  // namespace zyl::platform::detail
