// The ceremony clock: SNTP reply parsing as a table, and the clock against a
// fake SNTP server on 127.0.0.1 with injected system and monotonic clocks.
#include "zyl/net/pairing/ntp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zyl/platform/stderr.hpp"
#include "zyl/proto/fatal.hpp"

namespace zyl::net::pairing::ntp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The originate time the table expects a reply to carry. Its eight bytes all differ and none is
// zero, so an echo that is zeroed or changed in one byte can't match by chance.
constexpr Timestamp kSent = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4};

// A reply as a server writes it: mode 4, stratum 2, our transmit time echoed
// as the originate time, and `unix` as its transmit time.
Bytes reply_for(std::span<const std::uint8_t> request, std::uint64_t unix) {
  // 48 bytes is the NTP header without extensions. Fields not written below stay zero, among them
  // the fraction of the transmit time in bytes 44 to 47.
  Bytes r(48, 0);
  // 0x24 is 00 100 100 in bits: leap indicator 0, version 4, mode 4.
  r[0] = 0x24;
  r[1] = 2;
  // A client puts its transmit time in bytes 40 to 47, and a server returns it in bytes 24 to 31.
  // This echo is what ties a reply to one request.
  std::copy(request.begin() + 40, request.begin() + 48, r.begin() + 24);
  // 1,800,000,000 becomes 4,008,988,800, which still fits 32 bits. The 2040 case, 2,308,988,800,
  // adds up to 4,517,977,600 and keeps 223,010,304 after the cast.
  auto secs = static_cast<std::uint32_t>(unix + kSecsFrom1900To1970);  // wraps into era 1 after 2036
  r[40] = std::uint8_t(secs >> 24);
  r[41] = std::uint8_t(secs >> 16);
  r[42] = std::uint8_t(secs >> 8);
  r[43] = std::uint8_t(secs);
  return r;
}

Bytes sent_request() {
  auto q = make_request(kSent);
  return Bytes(q.begin(), q.end());
}

TEST(SntpReply, only_a_server_reply_that_echoes_our_transmit_time_gives_a_time) {
  const auto req = sent_request();
  const auto good = reply_for(req, 1'800'000'000);
  // Copies the accepted reply and replaces one byte, so a row built with it differs from a good
  // reply in that byte alone.
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto r = good;
    r[at] = v;
    return r;
  };
  // Writes raw NTP seconds, counted from 1900. The rows use it for field values that are easier to
  // state directly than as Unix times.
  auto secs = [&](std::uint32_t s) {
    auto r = good;
    r[40] = std::uint8_t(s >> 24), r[41] = std::uint8_t(s >> 16), r[42] = std::uint8_t(s >> 8), r[43] = std::uint8_t(s);
    return r;
  };
  struct Case {
    const char* name;
    Bytes reply;
    std::optional<std::uint64_t> want;
  };
  // The first byte packs leap indicator (2 bits), version (3) and mode (3): 0xE4 is 11 100 100, so
  // leap 3, version 4, mode 4, and 0x1C is 00 011 100, so version 3. 44 bytes are enough because
  // the transmit seconds end at byte 43 and the fraction isn't used. A seconds value of 1 reads as
  // era 1, 2^32 + 1 seconds after 1900, while 0x80000000 stays in era 0, where it falls before
  // 1970 and gives no time.
  const Case cases[] = {
      {"a full reply", good, 1'800'000'000},
      {"44 bytes are enough", Bytes(good.begin(), good.begin() + 44), 1'800'000'000},
      {"43 bytes", Bytes(good.begin(), good.begin() + 43), std::nullopt},
      {"mode 3 (a client)", with(0, 0x23), std::nullopt},
      {"leap indicator 3 (server unsynchronised)", with(0, 0xE4), std::nullopt},
      {"leap indicator 1 (a leap second due)", with(0, 0x64), 1'800'000'000},
      {"leap indicator 2 (a leap second due)", with(0, 0xA4), 1'800'000'000},
      {"version 3", with(0, 0x1C), std::nullopt},
      {"version 5", with(0, 0x2C), std::nullopt},
      {"version 0", with(0, 0x04), std::nullopt},
      {"stratum 0 (kiss of death)", with(1, 0), std::nullopt},
      {"stratum 16 (unsynchronised)", with(1, 16), std::nullopt},
      {"stratum 15", with(1, 15), 1'800'000'000},
      {"originate not our transmit time", with(31, 5), std::nullopt},
      {"originate zero", [&] { auto r = good; std::fill(r.begin() + 24, r.begin() + 32, 0); return r; }(), std::nullopt},
      {"zero seconds", secs(0), std::nullopt},
      {"before 1970", secs(0x8000'0000u), std::nullopt},
      {"the first second of 1970", secs(2'208'988'800u), 0},
      {"era 1: 2040", reply_for(req, 2'208'988'800 + 100'000'000), 2'208'988'800 + 100'000'000},
      {"era 1: its first second (2036-02-07)", secs(1), 4'294'967'297 - kSecsFrom1900To1970},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_reply(c.reply, kSent), c.want) << c.name;
  // 0x23 is leap 0, version 4, mode 3: the client's first byte, which the table above refuses when
  // it comes back in a reply.
  EXPECT_EQ(req[0], 0x23);
  EXPECT_EQ(req.size(), 48u);
}

TEST(SntpReply, system_seconds_before_1970_read_as_zero) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_secs(system_clock::time_point(-5s)), 0u);
  // Minus 1 ms is 0 s when truncated and -1 s when floored. Either way the result has to be 0, not
  // a negative count wrapped into a huge unsigned one.
  EXPECT_EQ(unix_secs(system_clock::time_point(-1ms)), 0u);
  // The 999 ms are dropped, not rounded up to the next second.
  EXPECT_EQ(unix_secs(system_clock::time_point(1'700'000'000s + 999ms)), 1'700'000'000u);
}

// ---- fake server ---------------------------------------------------------------------

int udp_socket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the kernel picks a free one and port_of reads it back. Tests
  // running at the same time therefore don't compete for a fixed port.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Answers every request with the datagrams `script` gives for it, each sent
// from the server's socket or from a second socket on another port.
class FakeSntp {
 public:
  struct Out {
    Bytes bytes;
    // Such a datagram can be right in every byte and still come from a port the client didn't ask.
    bool from_other_port = false;
  };
  using Script = std::function<std::vector<Out>(std::span<const std::uint8_t> request)>;

  // Both sockets are bound and the flags initialised before the body starts the thread, so run()
  // finds every member ready. A request that arrives before the first receive waits in the
  // socket's buffer.
  explicit FakeSntp(Script script) : script_(std::move(script)), fd_(udp_socket()), other_(udp_socket()) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeSntp() {
    // Has to be set before the datagram below goes out. In the other order the thread could wake,
    // see no stop, drop the empty datagram as too short and block again, and the join would hang.
    stop_ = true;
    int poke = udp_socket();  // wakes the blocked receive
    sockaddr_in to = addr();
    ::sendto(poke, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // run() may use both sockets until it returns, so they are closed after the join.
    thread_.join();
    ::close(poke);
    ::close(fd_);
    ::close(other_);
  }
  std::string server() const { return fmt::format("127.0.0.1:{}", port_of(fd_)); }
  int requests() const { return requests_.load(); }

 private:
  sockaddr_in addr() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_of(fd_));
    return a;
  }
  void run() {
    for (;;) {
      std::array<std::uint8_t, 512> buf{};
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (stop_) return;
      // Covers a failed receive (-1) as well as a short datagram. The scripts copy bytes 40 to 47
      // of the request, so anything below 48 must not reach them.
      if (n < 48) continue;
      // Counted before any reply is sent, so a client that holds an answer finds its request
      // already in requests().
      ++requests_;
      // The datagrams leave in the order the script lists them. Tests that send a bad reply ahead
      // of a good one rely on it.
      for (const auto& o : script_(std::span<const std::uint8_t>(buf.data(), std::size_t(n))))
        ::sendto(o.from_other_port ? other_ : fd_, o.bytes.data(), o.bytes.size(), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  // Runs on the server's thread, so whatever it captures by reference has to outlive the join in
  // the destructor.
  Script script_;
  int fd_, other_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A server whose clock reads `unix`.
FakeSntp::Script answers(std::uint64_t unix) {
  return [unix](std::span<const std::uint8_t> req) { return std::vector<FakeSntp::Out>{{reply_for(req, unix)}}; };
}

// A clock whose system time, monotonic time and setting the test moves.
struct TestClock {
  // 42 s ahead of the server most tests use. The hooks capture a copy of the shared pointer, so
  // the test can move the time after the clock has taken them, and the value lives as long as the
  // clock can read it.
  std::shared_ptr<std::atomic<std::int64_t>> system = std::make_shared<std::atomic<std::int64_t>>(1'800'000'042);
  // Moved separately from the system time, because the age of a cached offset is measured on this
  // clock and the offset itself on the other.
  std::shared_ptr<std::atomic<std::int64_t>> mono = std::make_shared<std::atomic<std::int64_t>>(1'000);
  // None makes the clock turn to its built-in list of servers.
  std::shared_ptr<std::optional<std::string>> setting = std::make_shared<std::optional<std::string>>();
  std::shared_ptr<CeremonyClock> clock;

  explicit TestClock(std::optional<std::string> server, std::vector<std::string> builtin = {}) {
    *setting = std::move(server);
    ClockHooks h;
    h.system_clock = [s = system] { return std::chrono::system_clock::time_point(std::chrono::seconds(s->load())); };
    h.monotonic = [m = mono] { return std::chrono::steady_clock::time_point(std::chrono::seconds(m->load())); };
    h.server_setting = [s = setting] { return *s; };
    h.builtin_servers = std::move(builtin);
    clock = std::make_shared<CeremonyClock>(std::move(h));
  }
};

// The whole line with its newline, since the tests compare the captured text exactly. The number
// is server time minus system time: 1,800,000,000 - 1,800,000,042 = -42.
constexpr const char* kLine = "NTP_TOTP_OFFSET: ceremony clock corrected by -42s (system clock skewed; OS clock untouched)\n";

TEST(CeremonyClock, a_server_42_seconds_behind_gives_offset_minus_42_and_one_line) {
  FakeSntp server(answers(1'800'000'000));
  TestClock tc(server.server());
  platform::StderrCapture cap;
  EXPECT_EQ(tc.clock->cached_offset(), -42);
  EXPECT_EQ(tc.clock->corrected_now(), 1'800'000'000u);
  EXPECT_EQ(cap.text(), kLine);
  // Two readings but one request: the monotonic clock hasn't moved, so the second reading uses the
  // cached offset.
  EXPECT_EQ(server.requests(), 1);
}

TEST(CeremonyClock, an_offset_of_zero_writes_nothing) {
  // The same second as TestClock's initial system time. The server is still asked, but with no
  // skew there is nothing to report.
  FakeSntp server(answers(1'800'000'042));
  TestClock tc(server.server());
  platform::StderrCapture cap;
  EXPECT_EQ(tc.clock->cached_offset(), 0);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(cap.text(), "");
}

TEST(CeremonyClock, datagrams_that_fail_the_checks_are_ignored_and_a_later_good_reply_is_taken) {
  using Out = FakeSntp::Out;
  struct Case {
    const char* name;
    std::function<Out(std::span<const std::uint8_t>)> bad;
  };
  // Each bad reply carries 1,000,000,000 or no time at all, while the good one carries
  // 1,800,000,000, so a bad reply taken by mistake shows up in the result.
  const Case cases[] = {
      {"from another port", [](auto req) { return Out{reply_for(req, 1'000'000'000), true}; }},
      {"without the echoed timestamp",
       [](auto req) {
         auto r = reply_for(req, 1'000'000'000);
         std::fill(r.begin() + 24, r.begin() + 32, 0);
         return Out{r};
       }},
      {"43 bytes", [](auto req) { auto r = reply_for(req, 1'000'000'000); r.resize(43); return Out{r}; }},
      {"zero seconds",
       [](auto req) { auto r = reply_for(req, 0); std::fill(r.begin() + 40, r.begin() + 44, 0); return Out{r}; }},
      {"stratum 0", [](auto req) { auto r = reply_for(req, 1'000'000'000); r[1] = 0; return Out{r}; }},
      {"leap indicator 3", [](auto req) { auto r = reply_for(req, 1'000'000'000); r[0] |= 0xC0; return Out{r}; }},
      {"version 3", [](auto req) { auto r = reply_for(req, 1'000'000'000); r[0] = 0x1C; return Out{r}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSntp server([&](std::span<const std::uint8_t> req) {
      // The bad datagram goes first, so query has to discard it and keep listening on the same
      // request.
      return std::vector<Out>{c.bad(req), Out{reply_for(req, 1'800'000'000)}};
    });
    // The 10 s are an upper limit that a slow machine won't reach. A good reply ends the wait
    // early.
    EXPECT_EQ(query(server.server(), 10s), std::optional<std::uint64_t>(1'800'000'000));
  }
}

// A server whose clock is not synchronised, or that speaks another version,
// is no answer: the ceremony clock stays the system's.
TEST(CeremonyClock, a_server_that_only_sends_discarded_replies_leaves_the_clock_uncorrected) {
  struct Case {
    const char* name;
    // The first byte of the reply. 0 is a marker: that row keeps the good first byte and sets the
    // stratum to 0 instead.
    std::uint8_t head;
  };
  const Case cases[] = {
      {"kiss of death", 0},
      {"leap indicator 3", 0xE4},
      {"version 3", 0x1C},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSntp server([&](std::span<const std::uint8_t> req) {
      // 1,000 s ahead of the system time, so an accepted reply would move corrected_now to
      // 1,800,001,042 and write a line.
      auto r = reply_for(req, 1'800'001'042);
      if (c.head == 0) {
        r[1] = 0;
      } else {
        r[0] = c.head;
      }
      return std::vector<FakeSntp::Out>{{r}};
    });
    TestClock tc(server.server());
    platform::StderrCapture cap;
    EXPECT_EQ(tc.clock->corrected_now(), 1'800'000'042u);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(cap.text(), "");
  }
}

TEST(CeremonyClock, a_reply_only_from_another_port_is_no_answer) {
  FakeSntp server([](std::span<const std::uint8_t> req) {
    return std::vector<FakeSntp::Out>{{reply_for(req, 1'800'000'000), true}};
  });
  EXPECT_EQ(query(server.server(), 300ms), std::nullopt);
  // Shows that the request did reach the server, so the missing answer isn't due to a query that
  // went nowhere.
  EXPECT_EQ(server.requests(), 1);
}

TEST(CeremonyClock, readings_within_900_seconds_share_one_refresh) {
  FakeSntp server(answers(1'800'000'000));
  TestClock tc(server.server());
  platform::StderrCapture cap;
  EXPECT_EQ(tc.clock->cached_offset(), -42);
  *tc.mono += 899;
  *tc.system += 10;
  // The offset is 899 s old and still valid. The system time is now 1,800,000,052, and
  // 1,800,000,052 - 42 = 1,800,000,010.
  EXPECT_EQ(tc.clock->corrected_now(), 1'800'000'010u);  // the cached offset on the new system time
  EXPECT_EQ(server.requests(), 1);
  *tc.mono += 1;
  // At an age of exactly 900 s the offset is stale. The server still says 1,800,000,000, which
  // gives -52 against the moved system time.
  EXPECT_EQ(tc.clock->cached_offset(), -52);
  EXPECT_EQ(server.requests(), 2);
  // The line comes with every refresh that finds a skew.
  EXPECT_EQ(cap.text(), std::string(kLine) + "NTP_TOTP_OFFSET: ceremony clock corrected by -52s (system clock skewed; "
                                             "OS clock untouched)\n");
}

TEST(CeremonyClock, correction_off_or_unusable_settings_leave_the_system_clock_and_cache_zero) {
  // One server serves all rows, so the count of zero at the end covers every one of them.
  FakeSntp server(answers(1'800'000'000));
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    bool enabled;
  };
  const Case cases[] = {
      {"switch off (a loopback host)", server.server(), false},
      {"\"off\"", "off", true},
      {"\"OFF\" is a server without a port", "OFF", true},
      {"a host without a port", "127.0.0.1", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClock tc(c.setting);
    // Has to come before the first reading, because that reading fixes the cached offset for the
    // next 900 s.
    tc.clock->set_enabled(c.enabled);
    EXPECT_EQ(tc.clock->corrected_now(), 1'800'000'042u);
    // Cached for 900 s even when the switch comes on meanwhile.
    tc.clock->set_enabled(true);
    *tc.mono += 899;
    // In the first row the server is now allowed and would give -42. Zero shows that the result of
    // the disabled reading is cached like any other.
    EXPECT_EQ(tc.clock->cached_offset(), 0);
  }
  EXPECT_EQ(server.requests(), 0);
}

TEST(CeremonyClock, with_the_built_in_list_a_server_without_a_usable_answer_is_followed_by_the_next) {
  FakeSntp first([](std::span<const std::uint8_t> req) {
    auto r = reply_for(req, 1'000'000'000);
    r.resize(43);
    return std::vector<FakeSntp::Out>{{r}};
  });
  FakeSntp second(answers(1'800'000'000));
  TestClock tc(std::nullopt, {first.server(), second.server()});
  platform::StderrCapture cap;
  EXPECT_EQ(tc.clock->cached_offset(), -42);
  // The first server was asked and did reply, but with 43 bytes, so its answer is unusable and the
  // clock goes on to the second.
  EXPECT_EQ(first.requests(), 1);
  EXPECT_EQ(second.requests(), 1);
}

TEST(CeremonyClock, a_system_clock_before_1970_reads_as_zero_plus_the_offset) {
  FakeSntp server(answers(42));
  TestClock tc(server.server());
  *tc.system = -100;
  platform::StderrCapture cap;
  // The system time of -100 counts as 0, so the offset is 42 - 0 = 42, not 142, and the corrected
  // time is 0 + 42.
  EXPECT_EQ(tc.clock->corrected_now(), 42u);
}

// A clock whose server stands at 1,800,000,000 s, read by tasks on a runtime.
struct AsyncClock : ::testing::Test {
  // The order of these members matters: tc needs the server's port, and destruction in reverse
  // takes down the runtime before the clock and the server its tasks use.
  FakeSntp server{answers(1'800'000'000)};
  TestClock tc{server.server()};
  std::unique_ptr<platform::Runtime> rt = platform::Runtime::start().value();
  platform::StderrCapture cap;
  // Runs the asynchronous reading on the runtime and holds the test's own thread until the result
  // is there.
  std::uint64_t read() { return platform::block_on(*rt, corrected_now_async(tc.clock)); }
};

TEST_F(AsyncClock, tasks_read_the_clock_without_blocking_their_worker) {
  // Stale: the refresh runs on a thread of its own.
  EXPECT_EQ(read(), 1'800'000'000u);
  // Fresh: answered at once from the cache.
  EXPECT_EQ(read(), 1'800'000'000u);
  EXPECT_EQ(server.requests(), 1);
}

// Thread starts refused until it goes, whatever ends the test.
struct NoThreads {
  NoThreads() { refuse_thread_starts(0); }
  ~NoThreads() { refuse_thread_starts(std::nullopt); }
};

TEST_F(AsyncClock, a_refresh_that_gets_no_thread_reads_the_last_offset_and_the_next_reading_refreshes) {
  EXPECT_EQ(read(), 1'800'000'000u);
  *tc.mono += 900;
  *tc.system += 10;
  std::optional<std::uint64_t> got;
  {
    // The guard ends with this block, so the last reading of the test can start a thread again.
    NoThreads refused;
    try {
      got = read();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the reading failed: " << e.what();
    }
  }
  // The stale offset on the new system time: 1,800,000,052 - 42. A fresh offset would have given
  // 1,800,000,000.
  EXPECT_EQ(got, 1'800'000'010u);
  // No query went out, and the refused refresh doesn't make the old offset count as fresh: the
  // next reading asks the server although neither clock has moved.
  EXPECT_EQ(server.requests(), 1);
  // The server's clock stood still: the new offset is -52.
  EXPECT_EQ(read(), 1'800'000'000u);
  EXPECT_EQ(server.requests(), 2);
}

}  // namespace
}  // namespace zyl::net::pairing::ntp
