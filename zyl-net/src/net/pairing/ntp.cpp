// The ceremony clock: the system clock corrected by a cached SNTP offset.
#include "zyl/net/pairing/ntp.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "zyl/platform/random.hpp"
#include "zyl/platform/stderr.hpp"
#include "zyl/platform/udp.hpp"
#include "zyl/proto/fatal.hpp"
#include "zyl/store/text.hpp"

namespace zyl::net::pairing::ntp {
namespace {

// Leap indicator 0, version 4, mode 3 (client).
constexpr std::uint8_t kRequestHead = 0x23;

constexpr std::uint8_t version_of(std::uint8_t head) { return head >> 3 & 0x07; }

std::uint32_t be32(std::span<const std::uint8_t> b) {
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]};
}

// "host:port" with a decimal port; the host may not be empty.
std::optional<std::pair<std::string, std::uint16_t>> split_server(const std::string& server) {
  auto colon = server.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string_view port_text(server.data() + colon + 1, server.size() - colon - 1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) return std::nullopt;
  return std::pair{server.substr(0, colon), port};
}

}  // namespace

std::array<std::uint8_t, kRequestLen> make_request(const Timestamp& transmit) {
  std::array<std::uint8_t, kRequestLen> r{};
  r[0] = kRequestHead;
  std::copy(transmit.begin(), transmit.end(), r.begin() + 40);
  return r;
}

std::optional<std::uint64_t> parse_reply(std::span<const std::uint8_t> reply, const Timestamp& sent) {
  if (reply.size() < kMinReply) return std::nullopt;
  if ((reply[0] & 0x07) != 4) return std::nullopt;
  // Leap indicator 3: the server's own clock is not synchronised.
  if (reply[0] >> 6 == 3) return std::nullopt;
  // A server that answers in another version than ours is not answering us.
  if (version_of(reply[0]) != version_of(kRequestHead)) return std::nullopt;
  if (reply[1] < 1 || reply[1] > 15) return std::nullopt;
  if (!std::equal(sent.begin(), sent.end(), reply.begin() + 24)) return std::nullopt;
  std::uint64_t secs = be32(reply.subspan(40, 4));
  if (secs == 0) return std::nullopt;
  // RFC 4330: a clear top bit is era 1, from 2036-02-07 on.
  if ((secs & 0x8000'0000u) == 0) secs += std::uint64_t{1} << 32;
  if (secs < kSecsFrom1900To1970) return std::nullopt;
  return secs - kSecsFrom1900To1970;
}

std::optional<std::uint64_t> query(const std::string& server, std::chrono::milliseconds timeout) {
  auto hp = split_server(server);
  if (!hp) return std::nullopt;
  auto transmit = platform::random_array<8>();
  auto request = make_request(transmit);
  std::optional<std::uint64_t> secs;
  auto accept = [&](std::span<const std::uint8_t> d) {
    secs = parse_reply(d, transmit);
    return secs.has_value();
  };
  auto r = platform::udp::request(hp->first, hp->second, request, kRequestLen, timeout, accept);
  if (!r || !*r) return std::nullopt;
  return secs;
}

std::uint64_t unix_secs(std::chrono::system_clock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // duration_cast rounds toward zero; a time just before 1970 is still before it.
  if (t.time_since_epoch().count() < 0) return 0;
  return static_cast<std::uint64_t>(s);
}

std::uint64_t system_now() { return unix_secs(std::chrono::system_clock::now()); }

ClockHooks ClockHooks::system() {
  ClockHooks h;
  h.system_clock = [] { return std::chrono::system_clock::now(); };
  h.monotonic = [] { return std::chrono::steady_clock::now(); };
  h.server_setting = [] { return store::text::env_utf8("ZYL_NTP_SERVER"); };
  h.builtin_servers = {"time.cloudflare.com:123", "pool.ntp.org:123"};
  return h;
}

std::uint64_t CeremonyClock::system_now() const { return unix_secs(hooks_.system_clock()); }

std::optional<std::int64_t> CeremonyClock::clock_offset() const {
  if (!enabled_.load(std::memory_order_relaxed)) return std::nullopt;
  std::vector<std::string> servers;
  if (auto setting = hooks_.server_setting()) {
    if (*setting == "off") return std::nullopt;
    servers.push_back(*setting);
  } else {
    servers = hooks_.builtin_servers;
  }
  for (const auto& s : servers) {
    if (auto t = query(s, hooks_.query_timeout))
      return static_cast<std::int64_t>(*t) - static_cast<std::int64_t>(system_now());
  }
  return std::nullopt;
}

std::int64_t CeremonyClock::cached_offset() {
  platform::detail::forbid_on_worker("the blocking ceremony clock read");
  std::lock_guard lk(mu_);
  auto now = hooks_.monotonic();
  if (refreshed_at_ && now - *refreshed_at_ < kCacheLife) return offset_.load(std::memory_order_relaxed);
  refreshed_at_ = now;
  const std::int64_t off = clock_offset().value_or(0);
  offset_.store(off, std::memory_order_relaxed);
  if (off != 0)
    platform::write_stderr(fmt::format(
        "NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock untouched)\n", off));
  return off;
}

std::uint64_t CeremonyClock::add_offset(std::uint64_t sys, std::int64_t off) const {
  if (off >= 0) {
    auto up = static_cast<std::uint64_t>(off);
    return sys > std::numeric_limits<std::uint64_t>::max() - up ? std::numeric_limits<std::uint64_t>::max() : sys + up;
  }
  auto down = static_cast<std::uint64_t>(-(off + 1)) + 1;  // |off| without overflow
  return sys < down ? 0 : sys - down;
}

std::uint64_t CeremonyClock::corrected_now() {
  auto off = cached_offset();
  return add_offset(system_now(), off);
}

std::optional<std::uint64_t> CeremonyClock::try_corrected_now() {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  if (!refreshed_at_ || hooks_.monotonic() - *refreshed_at_ >= kCacheLife) return std::nullopt;
  return add_offset(system_now(), offset_.load(std::memory_order_relaxed));
}

std::uint64_t CeremonyClock::last_known_now() const {
  return add_offset(system_now(), offset_.load(std::memory_order_relaxed));
}

const std::shared_ptr<CeremonyClock>& process_clock() {
  // Never destroyed: nodes outlive main and read the clock on their workers.
  static const auto* clock = new std::shared_ptr<CeremonyClock>(std::make_shared<CeremonyClock>(ClockHooks::system()));
  return *clock;
}

void set_enabled(bool on) { process_clock()->set_enabled(on); }
std::uint64_t corrected_now() { return process_clock()->corrected_now(); }
std::int64_t cached_offset() { return process_clock()->cached_offset(); }
std::optional<std::int64_t> clock_offset() { return process_clock()->clock_offset(); }

platform::Task<std::uint64_t> corrected_now_async(std::shared_ptr<CeremonyClock> clock) {
  if (auto now = clock->try_corrected_now()) co_return *now;
  // The refresh blocks: it runs on a thread of its own while this task waits.
  auto latch = std::make_shared<platform::detail::Latch>();
  auto result = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto started = try_spawn_detached([clock, latch, result] {
    try {
      result->store(clock->corrected_now());
      latch->settle(nullptr);
    } catch (...) {
      latch->settle(std::current_exception());
      throw;
    }
  });
  // Out of threads for now: this reading goes without the refresh, which
  // the next one tries again, rather than ending the task that asked (the
  // meet supervisor would never come back).
  if (!started) co_return clock->last_known_now();
  co_await latch->async_wait();
  if (auto e = latch->take_exception()) std::rethrow_exception(e);
  co_return result->load();
}

}  // namespace zyl::net::pairing::ntp
