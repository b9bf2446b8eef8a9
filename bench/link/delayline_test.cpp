// The delay line keeps every frame it carries, in order, each way, across
// many turns of its ring; told to, it makes every 50th frame late. Needs root, network namespaces and /dev/net/tun;
// skips otherwise. Waits only for datagrams to arrive, each with a bound
// that ends a test that would otherwise hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/link.hpp"
#include "link/test_main.hpp"
#include "xfer/run.hpp"

namespace {

namespace fs = std::filesystem;
namespace bl = zyl::bench::link;
namespace bx = zyl::bench::xfer;

sockaddr_in ipv4(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A UDP socket made at p, bound to its address.
int udp_at(const bx::Place& p) {
  int fd = -1;
  bx::in_place(p, [&] { fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  const sockaddr_in a = ipv4(p.ip, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return -1;
  // Room for a whole window, whatever the default.
  const int room = 8 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

class DelayLine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zyl-delayline-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    bl::set_log(dir_ / "net.log");
    if (auto why = bl::why_no_namespaces()) GTEST_SKIP() << *why;
    if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun";
    bl::remove_stale_namespaces();
    sides_ = bl::set_up(link());
    // Resolves each side's address first: frames waiting for it are the
    // kernel's to drop, not the line's.
    ASSERT_TRUE(bl::ping_ms(sides_.a, sides_.b, dir_, 1));
    ASSERT_TRUE(bl::ping_ms(sides_.b, sides_.a, dir_, 1));
  }
  virtual bl::Link link() const { return {"test", 10, 0}; }
  void TearDown() override {
    bl::teardown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Sends `windows` windows of `window` numbered datagrams from `from` to
  // `to`, each window once the one before has all arrived; the numbers
  // that arrived, in their order.
  std::vector<std::uint32_t> carry(const bx::Place& from, const bx::Place& to, int windows, int window) {
    const int rx = udp_at(to), tx = udp_at(from);
    EXPECT_GE(rx, 0);
    EXPECT_GE(tx, 0);
    const sockaddr_in dest = ipv4(to.ip, port_of(rx));
    std::vector<std::uint32_t> got;
    std::vector<unsigned char> buf(1200);
    std::uint32_t next = 0;
    for (int w = 0; w < windows; ++w) {
      for (int i = 0; i < window; ++i, ++next) {
        std::memcpy(buf.data(), &next, sizeof next);
        if (::sendto(tx, buf.data(), buf.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dest),
                     sizeof dest) != static_cast<ssize_t>(buf.size()))
          ADD_FAILURE() << "sendto: " << std::strerror(errno);
      }
      while (got.size() < next) {
        pollfd p{rx, POLLIN, 0};
        if (::poll(&p, 1, 10'000) != 1) {
          ADD_FAILURE() << "datagram " << got.size() << " never came";
          ::close(rx);
          ::close(tx);
          return got;
        }
        std::uint32_t n = 0;
        if (::recv(rx, buf.data(), buf.size(), 0) >= static_cast<ssize_t>(sizeof n)) {
          std::memcpy(&n, buf.data(), sizeof n);
          got.push_back(n);
        }
      }
    }
    ::close(rx);
    ::close(tx);
    return got;
  }

  fs::path dir_;
  bl::Sides sides_;
};

// 20,000 frames a way turn the line's 16,384-frame ring more than once.
TEST_F(DelayLine, KeepsEveryFrameInOrderEachWay) {
  for (const auto& [from, to] : {std::pair{sides_.a, sides_.b}, std::pair{sides_.b, sides_.a}}) {
    const auto got = carry(from, to, 40, 500);
    ASSERT_EQ(got.size(), 20'000u) << from.ip << " to " << to.ip;
    for (std::uint32_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i) << from.ip << " to " << to.ip;
  }
}

// Every 50th frame each way (by count, ping's and address resolution's
// included) comes 20 ms late, behind the frames sent after it; none is lost.
class ReorderingLine : public DelayLine {
 protected:
  bl::Link link() const override { return {"test", 10, 0, 50, 20}; }
};

TEST_F(ReorderingLine, HoldsBackEveryFiftiethFrameAndLosesNone) {
  for (const auto& [from, to] : {std::pair{sides_.a, sides_.b}, std::pair{sides_.b, sides_.a}}) {
    const auto got = carry(from, to, 40, 500);
    ASSERT_EQ(got.size(), 20'000u) << from.ip << " to " << to.ip;
    std::vector<bool> seen(got.size());
    std::uint32_t highest = 0;
    std::size_t behind = 0;  // came after a later one
    for (std::uint32_t n : got) {
      ASSERT_LT(n, seen.size());
      ASSERT_FALSE(seen[n]) << n << " came twice";
      seen[n] = true;
      if (n < highest) ++behind;
      highest = std::max(highest, n);
    }
    // Only the late ones can come behind, at most one in 50; a late one
    // that nothing sent within 20 ms after it overtook (the last of a
    // window, or one whose sender the machine held up) comes in order.
    EXPECT_LE(behind, 20'000u / 50 + 1) << from.ip << " to " << to.ip;
    EXPECT_GE(behind, 20'000u / 50 / 2) << from.ip << " to " << to.ip;
  }
}

}  // namespace

int main(int argc, char** argv) { return bl::run_tests(argc, argv); }
