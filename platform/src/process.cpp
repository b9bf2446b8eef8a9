// Process-wide settings on Linux (SIGPIPE ignored, descriptors, the allocator) and the process id.
#include "zyl/platform/process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "zyl/proto/fatal.hpp"

namespace zyl::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::string> boot_id() {
  std::FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "re");
  if (!f) return std::nullopt;
  char buf[64];
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  std::string id(buf, n);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (id.empty()) return std::nullopt;
  return id;
}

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

namespace {

std::chrono::nanoseconds cpu_time(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Resident anonymous memory that the allocator does not count as in use:
// what a trim can give back lies in it. Signed: pages in use that were never
// touched are not resident. Without the kernel's count, none.
std::optional<std::int64_t> resident_not_in_use(const struct mallinfo2& heap) {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  unsigned long long size = 0, resident = 0, file_backed = 0;
  if (std::sscanf(text, "%llu %llu %llu", &size, &resident, &file_backed) != 3) return std::nullopt;
  const auto page = static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
  const auto anon = static_cast<std::int64_t>(resident - std::min(resident, file_backed)) * page;
  return anon - static_cast<std::int64_t>(heap.uordblks + heap.hblkhd);
}

[[noreturn]] void give_back_forever() {
  (void)::pthread_setname_np(::pthread_self(), kGiveBackThread);
  constexpr auto kFree = static_cast<std::int64_t>(kFreeKept);
  auto wait = kReturnPeriod;
  // Resident memory not in use after the last trim, or less since: what
  // grows past it was freed after that trim.
  std::int64_t floor = 0;
  auto looked = std::chrono::steady_clock::now();
  auto others = cpu_time(CLOCK_PROCESS_CPUTIME_ID) - cpu_time(CLOCK_THREAD_CPUTIME_ID);
  for (;;) {
    std::this_thread::sleep_for(wait);
    const auto now = std::chrono::steady_clock::now();
    const auto cpu = cpu_time(CLOCK_PROCESS_CPUTIME_ID) - cpu_time(CLOCK_THREAD_CPUTIME_ID);
    const bool working = (cpu - others) * 100 >= now - looked;
    looked = now;
    others = cpu;
    const struct mallinfo2 heap = ::mallinfo2();
    bool trimmed = false;
    if (const auto idle = resident_not_in_use(heap)) {
      floor = std::min(floor, *idle);
      if (heap.fordblks > kFreeKept && *idle > floor + kFree) {
        (void)::malloc_trim(0);
        floor = resident_not_in_use(::mallinfo2()).value_or(*idle);
        trimmed = true;
      }
    } else if (heap.fordblks > kFreeKept) {
      (void)::malloc_trim(0);  // blind, as without the count nothing else tells
      trimmed = true;
    }
    wait = working || trimmed ? kReturnPeriod : std::min(wait * 2, kIdlePeriod);
  }
}

}  // namespace

void return_freed_memory() {
  if (allocator_set_by_operator()) return;
  static std::once_flag once;
  // Without the thread nothing is returned, as before.
  std::call_once(once, [] { (void)try_spawn_detached([] { give_back_forever(); }); });
}

}  // namespace zyl::platform
