#include "zyl/platform/process.hpp"

#include <csignal>

namespace zyl::platform {

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace zyl::platform
