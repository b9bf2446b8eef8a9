// Process-wide settings on Linux (SIGPIPE ignored) and the process id.
#include "zyl/platform/process.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "zyl/proto/fatal.hpp"

namespace zyl::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

std::uint64_t raise_descriptor_limit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

namespace {

bool allocator_set_by_operator() {
  return std::getenv("MALLOC_ARENA_MAX") != nullptr || std::getenv("GLIBC_TUNABLES") != nullptr;
}

}  // namespace

void bound_malloc_arenas() {
  if (allocator_set_by_operator()) return;
  ::mallopt(M_ARENA_MAX, kMallocArenas);
}

void return_freed_memory() {
  if (allocator_set_by_operator()) return;
  static std::once_flag once;
  std::call_once(once, [] {
    // Without the thread nothing is returned, as before.
    (void)try_spawn_detached([] {
      for (;;) {
        std::this_thread::sleep_for(kReturnPeriod);
        if (::mallinfo2().fordblks > kFreeKept) (void)::malloc_trim(0);
      }
    });
  });
}

}  // namespace zyl::platform
