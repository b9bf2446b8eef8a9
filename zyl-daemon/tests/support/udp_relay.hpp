// A loopback UDP relay between a dialer and one target: datagrams that reach
// its front port go to the target, the target's answers go back to the last
// dialer heard from. Either direction can be cut (its datagrams are dropped),
// so a peer can go silent while its process and connection stay up.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace zyl::testsupport {

class UdpRelay {
 public:
  explicit UdpRelay(std::uint16_t target_port) {
    target_.sin_family = AF_INET;
    target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target_.sin_port = htons(target_port);
    front_ = open_loopback(&front_port_);
    back_ = open_loopback(nullptr);
    if (front_ >= 0 && back_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (front_ >= 0) ::close(front_);
    if (back_ >= 0) ::close(back_);
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // 0 when a socket could not be bound.
  std::uint16_t port() const { return front_port_; }
  std::string where() const { return fmt::format("127.0.0.1:{}", front_port_); }
  // Drops what the target sends to the dialer, or lets it through again.
  void cut_to_dialer(bool cut) { cut_to_dialer_ = cut; }
  void cut_to_target(bool cut) { cut_to_target_ = cut; }
  // Datagrams dropped so far, towards the dialer.
  std::uint64_t dropped_to_dialer() const { return dropped_to_dialer_; }

 private:
  static int open_loopback(std::uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ::close(fd);
      return -1;
    }
    if (port) *port = ntohs(sa.sin_port);
    return fd;
  }

  void run() {
    static constexpr std::size_t kMax = 65536;
    auto* buf = new std::uint8_t[kMax];
    sockaddr_in dialer{};
    bool have_dialer = false;
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      // Wakes now and then to see stop_.
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        auto n = ::recvfrom(front_, buf, kMax, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          dialer = from;
          have_dialer = true;
          if (!cut_to_target_)
            (void)::sendto(back_, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
        }
      }
      if (fds[1].revents & POLLIN) {
        auto n = ::recv(back_, buf, kMax, 0);
        if (n > 0 && have_dialer) {
          if (cut_to_dialer_) {
            dropped_to_dialer_.fetch_add(1);
          } else {
            (void)::sendto(front_, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&dialer), sizeof dialer);
          }
        }
      }
    }
    delete[] buf;
  }

  sockaddr_in target_{};
  int front_ = -1;
  int back_ = -1;
  std::uint16_t front_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_to_dialer_{false};
  std::atomic<bool> cut_to_target_{false};
  std::atomic<std::uint64_t> dropped_to_dialer_{0};
  std::thread thread_;
};

}  // namespace zyl::testsupport
