// The ceremony clock: Unix seconds of the system clock corrected by an
// offset learnt from an SNTP server, cached for 900 s. The operating
// system's clock is never changed.
//
// SNTP replies are authenticated as far as SNTP allows: the query goes out
// on a connected IPv4 socket (datagrams from another address or port never
// arrive), it carries a random transmit timestamp, and only a reply that
// echoes it as its originate timestamp, in server mode (4) and our version
// (4) with a stratum of 1 to 15 and a leap indicator other than 3 (server
// unsynchronised), is taken. Transmit times are read in NTP era 1 when their top bit
// is clear (February 2036 onwards).
//
// Blocking. A refresh runs the SNTP queries under the cache lock with
// blocking calls (up to 1.5 s to send and 1.5 s to receive per server, plus
// name resolution). The blocking readers (corrected_now, cached_offset) are
// for ordinary threads only and are fatal on a runtime worker; tasks read the
// clock with corrected_now_async, which answers at once from a fresh cache
// and otherwise hands the refresh to a thread of its own and suspends (when
// no thread can be started, it answers with the last offset learnt and leaves
// the refresh due).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zyl/platform/runtime.hpp"

namespace zyl::net::pairing::ntp {

inline constexpr std::uint64_t kSecsFrom1900To1970 = 2'208'988'800;
inline constexpr std::size_t kRequestLen = 48;
inline constexpr std::size_t kMinReply = 44;
inline constexpr std::chrono::milliseconds kQueryTimeout{1500};
inline constexpr std::chrono::seconds kCacheLife{900};

using Timestamp = std::array<std::uint8_t, 8>;  // NTP seconds and fraction, big-endian

// 0x23 (version 4, client), zeros, and `transmit` in bytes 40 to 47.
std::array<std::uint8_t, kRequestLen> make_request(const Timestamp& transmit);
// The reply's transmit time in Unix seconds; none unless it is at least 44
// bytes, mode 4, version 4, leap indicator 0 to 2, stratum 1 to 15, echoes
// `sent` in bytes 24 to 31, and its transmit seconds are neither 0 nor
// before 1970.
std::optional<std::uint64_t> parse_reply(std::span<const std::uint8_t> reply, const Timestamp& sent);
// One query of "host:port" (IPv4); the server's Unix seconds, or none.
std::optional<std::uint64_t> query(const std::string& server, std::chrono::milliseconds timeout);
// Whole seconds since 1970; 0 for a time before it.
std::uint64_t unix_secs(std::chrono::system_clock::time_point t);
std::uint64_t system_now();

// Where a clock reads its time and its settings; tests put their own.
struct ClockHooks {
  std::function<std::chrono::system_clock::time_point()> system_clock;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // ZYL_NTP_SERVER: none when unset or not UTF-8.
  std::function<std::optional<std::string>()> server_setting;
  // Tried in order when the setting is absent.
  std::vector<std::string> builtin_servers;
  std::chrono::milliseconds query_timeout = kQueryTimeout;

  // The system's clocks, the environment and two public servers on port 123.
  static ClockHooks system();
};

class CeremonyClock {
 public:
  explicit CeremonyClock(ClockHooks hooks) : hooks_(std::move(hooks)) {}

  // The correction switch, read only by a refresh.
  void set_enabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  std::uint64_t system_now() const;
  // A fresh offset from the configured servers (server minus system), or none.
  std::optional<std::int64_t> clock_offset() const;
  // Ordinary threads only: the offset, refreshed first when stale.
  std::int64_t cached_offset();
  std::uint64_t corrected_now();
  // Without waiting: none when a refresh is due or another thread runs one.
  std::optional<std::uint64_t> try_corrected_now();
  // Without waiting or refreshing: the system clock with the last offset learnt.
  std::uint64_t last_known_now() const;

 private:
  std::uint64_t add_offset(std::uint64_t sys, std::int64_t off) const;
  ClockHooks hooks_;
  std::atomic<bool> enabled_{true};
  std::mutex mu_;  // held for a whole refresh, queries included
  // Written under mu_; read without it when no refresh can be had.
  std::atomic<std::int64_t> offset_{0};
  std::optional<std::chrono::steady_clock::time_point> refreshed_at_;  // guarded by mu_
};

// The process's one clock: every network host of the process shares it.
const std::shared_ptr<CeremonyClock>& process_clock();

void set_enabled(bool on);
std::uint64_t corrected_now();
std::int64_t cached_offset();
std::optional<std::int64_t> clock_offset();

// For tasks: never blocks the worker it runs on.
platform::Task<std::uint64_t> corrected_now_async(std::shared_ptr<CeremonyClock> clock = process_clock());

}  // namespace zyl::net::pairing::ntp
