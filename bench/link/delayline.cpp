// A link with a delay, for benches that need a round trip longer than a
// veth's: this kernel has no netem. Holds two tap devices (made beforehand,
// each bridged to one side's veth) and, one thread per direction, reads a
// frame from one, stamps it, and writes it to the other once its delay has
// passed. Frames keep their order and none is dropped here: when the line
// holds its most, it stops reading, and the tap's own queue (the kernel's,
// 1000 frames by default) is the link's buffer.
//
//   zyl-delayline TAP_A TAP_B ONE_WAY_MICROSECONDS
//
// Prints "ready" once both taps are held, then runs until killed.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Frames of a 1500-byte MTU with their Ethernet header fit; the tap has no
// offloads, so nothing larger comes.
constexpr std::size_t kFrame = 2048;
// At 40 ms one way this holds some 600 MB/s of 1514-byte frames.
constexpr std::size_t kSlots = 16384;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "delayline: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

int attach(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) fail("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) fail("attach " + name);
  if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) fail("nonblocking " + name);
  return fd;
}

struct Slot {
  Clock::time_point due;
  std::size_t len = 0;
};

// One direction: frames read from `in` leave on `out` `delay` later.
void carry(int in, int out, std::chrono::microseconds delay) {
  std::vector<Slot> slots(kSlots);
  std::vector<unsigned char> data(kSlots * kFrame);
  std::size_t head = 0, count = 0;  // the oldest frame held, and how many
  for (;;) {
    // Wait for a frame to read (unless full) or for the oldest to be due.
    timespec wait{};
    timespec* timeout = nullptr;
    if (count > 0) {
      const auto left = std::max(Clock::duration::zero(), slots[head].due - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &wait;
    }
    pollfd p{in, POLLIN, 0};
    const nfds_t n = count < kSlots ? 1 : 0;
    if (::ppoll(&p, n, timeout, nullptr) < 0 && errno != EINTR) fail("ppoll");
    if (n == 1 && (p.revents & POLLIN)) {
      const auto now = Clock::now();
      while (count < kSlots) {
        const std::size_t i = (head + count) % kSlots;
        const ssize_t k = ::read(in, &data[i * kFrame], kFrame);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno == EAGAIN) break;
        if (k < 0) fail("read");
        slots[i] = {now + delay, static_cast<std::size_t>(k)};
        ++count;
      }
    }
    const auto now = Clock::now();
    while (count > 0 && slots[head].due <= now) {
      const ssize_t k = ::write(out, &data[head * kFrame], slots[head].len);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && errno == EAGAIN) {
        // Rare: wait for room rather than lose the frame.
        pollfd w{out, POLLOUT, 0};
        (void)::poll(&w, 1, 10);
        continue;
      }
      if (k < 0) fail("write");
      head = (head + 1) % kSlots;
      --count;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s TAP_A TAP_B ONE_WAY_MICROSECONDS\n", argv[0]);
    return 2;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Wake-ups to the microsecond, not the default 50 us later.
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  const std::chrono::microseconds delay(std::strtoll(argv[3], nullptr, 10));
  const int a = attach(argv[1]);
  const int b = attach(argv[2]);
  std::printf("ready\n");
  std::fflush(stdout);
  std::thread back([=] { carry(b, a, delay); });
  carry(a, b, delay);
}
