// One blocking UDP request and its answer, for the ceremony clock's SNTP query.
#include "zyl/platform/udp.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace zyl::platform::udp {
namespace {

// Closes the descriptor on each way out of the request, early error returns included; -1 means
// nothing was opened.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct AddrList {
  addrinfo* head = nullptr;
  ~AddrList() {
    if (head) ::freeaddrinfo(head);
  }
};

// Whole seconds and the rest in microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

}  // namespace

// Sends the datagram once, then reads replies until `accept` takes one. An empty optional means
// the time ran out; errors are kept for failed calls. The wait for a reply gets the full timeout,
// counted from after the send.
IoResult<std::optional<std::vector<std::uint8_t>>> request(const std::string& host, std::uint16_t port,
                                                           std::span<const std::uint8_t> datagram,
                                                           std::size_t max_reply,
                                                           std::chrono::milliseconds timeout,
                                                           const Accept& accept) {
  addrinfo hints{};
  hints.ai_family = AF_INET;  // the socket is IPv4
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  AddrList list;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list.head); rc != 0 || !list.head)
    return io_error(ErrorKind::Other, std::string("resolve: ") + ::gai_strerror(rc));

  Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return errno_error(errno);
  // Address and port stay zero, so the kernel picks a free local port.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return errno_error(errno);
  timeval tv = to_timeval(timeout);
  if (::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return errno_error(errno);
  // On a datagram socket this sends nothing: it fixes the peer, so the kernel drops datagrams from
  // other addresses.
  if (::connect(s.fd, list.head->ai_addr, list.head->ai_addrlen) != 0) return errno_error(errno);
  ssize_t sent = ::send(s.fd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  if (sent < 0) return errno_error(errno);
  if (static_cast<std::size_t>(sent) != datagram.size()) return io_error(ErrorKind::WriteZero, "short datagram");

  std::vector<std::uint8_t> buf(max_reply);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Worked out anew on each pass, so interrupts and refused replies don't prolong the wait. Less
    // than a millisecond left rounds to 0 and ends it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{s.fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (rc == 0) return std::nullopt;
    // poll can report a datagram that the kernel then discards, for a bad checksum say; without
    // MSG_DONTWAIT this call could block past the deadline.
    ssize_t n = ::recv(s.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno_error(errno);
    }
    std::span<const std::uint8_t> got(buf.data(), static_cast<std::size_t>(n));
    if (accept(got)) return std::vector<std::uint8_t>(got.begin(), got.end());
  }
}

}  // namespace zyl::platform::udp
