// One request and its answer over UDP, with blocking calls (the SNTP client
// of the ceremony clock).
//
// Contract the code above relies on:
// - The server is resolved for IPv4 only, by the system's resolver; the
//   first address is used.
// - The socket is bound to 0.0.0.0 port 0 and connected to that address, so
//   the kernel drops datagrams from any other address or port.
// - The request goes out in one datagram; then datagrams are read until
//   `accept` takes one or `timeout` has passed since the first read began.
//   A datagram longer than `max_reply` is cut to `max_reply` bytes.
// - Every call blocks its thread: never call it on a runtime worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zyl/proto/error.hpp"

namespace zyl::platform::udp {

using Accept = std::function<bool(std::span<const std::uint8_t>)>;

// The accepted datagram, none when the time ran out first; an error for a
// failed resolution or socket call (an ICMP refusal included).
IoResult<std::optional<std::vector<std::uint8_t>>> request(const std::string& host, std::uint16_t port,
                                                           std::span<const std::uint8_t> datagram,
                                                           std::size_t max_reply,
                                                           std::chrono::milliseconds timeout,
                                                           const Accept& accept);

}  // namespace zyl::platform::udp
