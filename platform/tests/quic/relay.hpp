// A UDP forwarder on loopback between one dialer, which sends to
// `address()`, and a server: the paths the quic tests need that loopback
// itself is not. Each way it may lose a share of the datagrams (drawn from
// a seeded generator, so the same ones on every run), hold every one back
// for a delay, or lose everything from some moment on (or lose the server's
// alone); of the server's
// datagrams every `late_every`-th (by count) may leave `late` after the
// others around it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <queue>
#include <random>

#include "fixture.hpp"

namespace zyl::platform::quic::testing {

struct RelayPath {
  int loss_pct = 0;  // each way, or of the server's datagrams alone
  bool loss_one_way = false;
  std::chrono::milliseconds delay{0};  // each way
  std::uint64_t late_every = 0;        // 0: none late
  std::chrono::milliseconds late{0};
  std::uint64_t seed = 1;
  bool lose_from_start = true;  // else loss begins at start_losing()
};

class Relay {
 public:
  using Clock = std::chrono::steady_clock;

  Relay(SocketAddress server, RelayPath path)
      : path_(path), rng_(path.seed), front_(loopback_udp()), back_(loopback_udp()), losing_(path.lose_from_start) {
    server_.sin_family = AF_INET;
    server_.sin_port = htons(server.port);
    std::memcpy(&server_.sin_addr, server.ip.data(), 4);
    thread_ = std::thread([this] { loop(); });
  }
  ~Relay() {
    done_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  SocketAddress address() const { return SocketAddress::v4_addr({127, 0, 0, 1}, port_of(front_)); }
  std::uint64_t late() const { return late_; }
  std::uint64_t lost() const { return lost_; }
  std::uint64_t passed() const { return passed_; }
  // From now on nothing passes either way.
  void cut() { cut_ = true; }
  void start_losing() { losing_ = true; }

 private:
  struct Held {
    Clock::time_point due;
    std::uint64_t seq;
    bool to_server;
    std::vector<std::uint8_t> bytes;
    bool operator>(const Held& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  void send(bool to_server, const std::uint8_t* p, std::size_t n) {
    const sockaddr_in& to = to_server ? server_ : client_;
    ::sendto(to_server ? back_ : front_, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ++passed_;
  }

  void take(bool to_server, const std::uint8_t* p, std::size_t n) {
    const bool may_lose = !to_server || !path_.loss_one_way;
    if (cut_ || (may_lose && losing_ && path_.loss_pct > 0 && static_cast<int>(rng_() % 100) < path_.loss_pct)) {
      ++lost_;
      return;
    }
    auto due = Clock::now() + path_.delay;
    if (!to_server && path_.late_every && ++from_server_ % path_.late_every == 0) {
      due += path_.late;
      ++late_;
    }
    if (due <= Clock::now()) return send(to_server, p, n);
    held_.push(Held{due, seq_++, to_server, {p, p + n}});
  }

  void loop() {
    std::vector<std::uint8_t> buf(70000);
    while (!done_) {
      auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(50));
      if (!held_.empty()) wait = std::max(Clock::duration::zero(), held_.top().due - Clock::now());
      timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::ppoll(p, 2, &ts, nullptr) < 0 && errno != EINTR) return;
      for (const pollfd& e : p) {
        if (!(e.revents & POLLIN)) continue;
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          ssize_t n =
              ::recvfrom(e.fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          const auto size = static_cast<std::size_t>(n);
          if (e.fd == front_) {
            client_ = from;
            take(true, buf.data(), size);
          } else if (client_.sin_port != 0) {
            take(false, buf.data(), size);
          }
        }
      }
      const auto now = Clock::now();
      while (!held_.empty() && held_.top().due <= now) {
        send(held_.top().to_server, held_.top().bytes.data(), held_.top().bytes.size());
        held_.pop();
      }
    }
  }

  const RelayPath path_;
  std::mt19937_64 rng_;  // this thread's only
  int front_ = -1;       // the dialer's side
  int back_ = -1;        // the server's side
  sockaddr_in server_{};
  sockaddr_in client_{};  // this thread's only
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held_;
  std::uint64_t seq_ = 0, from_server_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<bool> cut_{false};
  std::atomic<bool> losing_;
  std::atomic<std::uint64_t> late_{0}, lost_{0}, passed_{0};
  std::thread thread_;
};

}  // namespace zyl::platform::quic::testing
