// A link with a delay, for benches that need a round trip longer than a
// veth's: this kernel has no netem. Holds two tap devices (made beforehand,
// each bridged to one side's veth) and, one thread per direction, reads a
// frame from one, stamps it, and writes it to the other once its delay has
// passed. Frames keep their order and none is dropped here: when the line
// holds its most, it stops reading, and the tap's own queue (the kernel's,
// 1000 frames by default) is the link's buffer. With EVERY and LATE, every
// EVERY-th frame each way (by count) leaves LATE microseconds after its
// time, behind the frames that followed it: a link that reorders.
//
//   zyl-delayline TAP_A TAP_B ONE_WAY_MICROSECONDS [EVERY LATE]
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
#include <cstdint>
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

// Frames held in the order they leave.
struct Ring {
  explicit Ring(std::size_t n) : slots(n), data(n * kFrame) {}
  std::vector<Slot> slots;
  std::vector<unsigned char> data;
  std::size_t head = 0, count = 0;  // the oldest frame held, and how many
  bool full() const { return count == slots.size(); }
  std::size_t tail() const { return (head + count) % slots.size(); }
  unsigned char* frame(std::size_t i) { return &data[i * kFrame]; }
};

// Writes the frames of `r` that are due by `now` to `out`.
void release(Ring& r, int out, Clock::time_point now) {
  while (r.count > 0 && r.slots[r.head].due <= now) {
    const ssize_t k = ::write(out, r.frame(r.head), r.slots[r.head].len);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN) {
      // Rare: wait for room rather than lose the frame.
      pollfd w{out, POLLOUT, 0};
      (void)::poll(&w, 1, 10);
      continue;
    }
    if (k < 0) fail("write");
    r.head = (r.head + 1) % r.slots.size();
    --r.count;
  }
}

// One direction: frames read from `in` leave on `out` `delay` later, and
// every `every`-th of them (0: none) `late` after that.
void carry(int in, int out, std::chrono::microseconds delay, std::uint64_t every, std::chrono::microseconds late) {
  Ring ring(kSlots), held(every > 0 ? kSlots / 8 : 1);
  std::uint64_t seen = 0;
  for (;;) {
    // Wait for a frame to read (unless full) or for the oldest to be due.
    timespec wait{};
    timespec* timeout = nullptr;
    if (ring.count > 0 || held.count > 0) {
      auto due = Clock::time_point::max();
      for (const Ring* r : {&ring, &held})
        if (r->count > 0) due = std::min(due, r->slots[r->head].due);
      const auto left = std::max(Clock::duration::zero(), due - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &wait;
    }
    pollfd p{in, POLLIN, 0};
    // A frame read must have room in either ring.
    const nfds_t n = !ring.full() && !held.full() ? 1 : 0;
    if (::ppoll(&p, n, timeout, nullptr) < 0 && errno != EINTR) fail("ppoll");
    if (n == 1 && (p.revents & POLLIN)) {
      const auto now = Clock::now();
      while (!ring.full() && !held.full()) {
        const bool is_late = every > 0 && (seen + 1) % every == 0;
        Ring& r = is_late ? held : ring;
        const std::size_t i = r.tail();
        const ssize_t k = ::read(in, r.frame(i), kFrame);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno == EAGAIN) break;
        if (k < 0) fail("read");
        ++seen;
        r.slots[i] = {now + delay + (is_late ? late : std::chrono::microseconds(0)), static_cast<std::size_t>(k)};
        ++r.count;
      }
    }
    const auto now = Clock::now();
    release(ring, out, now);
    release(held, out, now);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: %s TAP_A TAP_B ONE_WAY_MICROSECONDS [EVERY LATE_MICROSECONDS]\n", argv[0]);
    return 2;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Wake-ups to the microsecond, not the default 50 us later.
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  const std::chrono::microseconds delay(std::strtoll(argv[3], nullptr, 10));
  const std::uint64_t every = argc == 6 ? std::strtoull(argv[4], nullptr, 10) : 0;
  const std::chrono::microseconds late(argc == 6 ? std::strtoll(argv[5], nullptr, 10) : 0);
  const int a = attach(argv[1]);
  const int b = attach(argv[2]);
  std::printf("ready\n");
  std::fflush(stdout);
  std::thread back([=] { carry(b, a, delay, every, late); });
  carry(a, b, delay, every, late);
}
