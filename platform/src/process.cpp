// Process-wide settings on Linux (SIGPIPE ignored) and the process id.
#include "zyl/platform/process.hpp"

#include <unistd.h>

#include <csignal>

namespace zyl::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace zyl::platform
