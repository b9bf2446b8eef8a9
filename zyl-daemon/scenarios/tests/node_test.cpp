// The scenarios' shared routines, against real nodes on loopback.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "xfer.hpp"
#include "zyl/net/ndjson.hpp"
#include "zyl/net/xfer.hpp"
#include "zyl/platform/process.hpp"
#include "zyl/platform/files.hpp"
#include "zyl/platform/tempdir.hpp"
#include "../../../platform/tests/support/resident.hpp"

namespace zyl::daemon::tests::xfer {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

template <class F>
std::string fatal_text(F&& body) {
  try {
    body();
  } catch (const Fatal& e) {
    return e.text();
  }
  return "<no fatal error>";
}

std::uint32_t counter_of(const std::string& name) {
  const std::string prefix = fmt::format("zyl-daemon-d5c-{}-", platform::current_process_id());
  EXPECT_THAT(name, StartsWith(prefix));
  EXPECT_TRUE(name.ends_with(".sock")) << name;
  std::uint32_t n = 0;
  auto digits = std::string_view(name).substr(prefix.size());
  digits.remove_suffix(5);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  EXPECT_TRUE(ec == std::errc() && p == digits.data() + digits.size()) << name;
  return n;
}

TEST(ScenarioNode, socket_names_count_up_and_stay_unique_across_threads) {
  const std::uint32_t first = counter_of(unique_socket_name());
  EXPECT_EQ(counter_of(unique_socket_name()), first + 1);

  std::vector<std::string> a, b;
  std::thread ta([&] { for (int i = 0; i < 100; ++i) a.push_back(unique_socket_name()); });
  std::thread tb([&] { for (int i = 0; i < 100; ++i) b.push_back(unique_socket_name()); });
  ta.join();
  tb.join();
  std::set<std::uint32_t> seen;
  for (const auto& n : a) seen.insert(counter_of(n));
  for (const auto& n : b) seen.insert(counter_of(n));
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(*seen.begin(), first + 2);
  EXPECT_EQ(*seen.rbegin(), first + 201);
}

TEST(ScenarioNode, payload_is_150000_bytes_of_i_mod_251) {
  auto p = seed_bytes();
  ASSERT_EQ(p.size(), 150'000u);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[250], 250);
  EXPECT_EQ(p[251], 0);
  EXPECT_EQ(p[502], 0);
  EXPECT_EQ(p.back(), 152);
}

TEST(ScenarioNode, connect_gives_up_on_a_name_nobody_listens_on) {
  EXPECT_EQ(fatal_text([] { connect_brain(unique_socket_name(), 3); }), "brain could not connect");
}

TEST(ScenarioNode, connect_reaches_a_broker_that_starts_listening_meanwhile) {
  auto dir = platform::TempDir::create("zyl-node-test-");
  ASSERT_TRUE(dir);
  const std::string name = unique_socket_name();
  Worker<bool> brain([name] {
    auto c = connect_brain(name);
    return need(brain::net_status(c), "status").enabled;
  });
  auto node = start_node(name, dir->path() / "n");
  EXPECT_TRUE(brain.join("brain"));
  EXPECT_TRUE(std::filesystem::exists(dir->path() / "n" / "effects.log"));
}

TEST(ScenarioNode, each_node_has_its_own_identity_and_reports_it) {
  auto dir = platform::TempDir::create("zyl-node-test-");
  ASSERT_TRUE(dir);
  std::set<std::string> ids;
  for (const char* sub : {"x", "y"}) {
    const std::string name = unique_socket_name();
    auto node = start_node(name, dir->path() / sub);
    auto c = connect_brain(name);
    auto st = need(brain::net_status(c), "status");
    EXPECT_TRUE(st.enabled);
    ASSERT_TRUE(st.node_id_hex);
    EXPECT_EQ(st.node_id_hex->size(), 64u);
    ids.insert(*st.node_id_hex);
  }
  EXPECT_EQ(ids.size(), 2u);
}

// The C library's arenas, from its own report.
std::size_t malloc_arenas() {
  char* info = nullptr;
  std::size_t len = 0;
  FILE* m = ::open_memstream(&info, &len);
  if (m == nullptr) return 0;
  ::malloc_info(0, m);
  std::fclose(m);
  std::size_t n = 0;
  for (const char* p = info; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++n;
  std::free(info);
  return n;
}

// fn's exit code, run in a child process that starts a node first: a fresh
// process, whose allocator and arenas are its own. -1 when it could not run.
int in_a_fresh_node(const std::function<int()>& fn) {
  auto dir = platform::TempDir::create("zyl-node-test-");
  if (!dir) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    auto node = start_node(unique_socket_name(), dir->path() / "n");
    ::_exit(fn());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// An allocator setting from the environment is the operator's, and a node
// leaves it as it is.
bool allocator_set_outside() {
  return std::getenv("MALLOC_ARENA_MAX") != nullptr || std::getenv("GLIBC_TUNABLES") != nullptr;
}

// Every thread that allocates while others do would get an arena of its own,
// up to eight per CPU, each keeping what a burst freed.
TEST(ScenarioNode, a_node_keeps_to_a_bounded_number_of_malloc_arenas_whatever_its_threads) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' allocator has no arenas";
#endif
  if (allocator_set_outside()) GTEST_SKIP() << "the allocator is set from the environment";
  const int code = in_a_fresh_node([] {
    constexpr int kThreads = 16;
    std::atomic<int> holding{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&] {
        std::vector<char> buffer(1 << 20, 'x');
        // Each holds its buffer until all hold one: they allocate at once.
        holding.fetch_add(1);
        while (holding.load() < kThreads) std::this_thread::yield();
      });
    for (auto& t : threads) t.join();
    const std::size_t arenas = malloc_arenas();
    return arenas >= 1 && arenas <= static_cast<std::size_t>(platform::kMallocArenas)
               ? 0
               : 10 + static_cast<int>(std::min<std::size_t>(arenas, 100));
  });
  EXPECT_EQ(code, 0) << "10 + the number of arenas";
}

using testsupport::resident_bytes;

// What a burst freed below memory still in use goes back to the system:
// the allocator alone returns only the free top of an arena.
TEST(ScenarioNode, a_node_gives_back_what_a_burst_freed_below_memory_in_use) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' allocator has no arenas";
#endif
  if (allocator_set_outside()) GTEST_SKIP() << "the allocator is set from the environment";
  const int code = in_a_fresh_node([] {
    // Buffers of a stream's size, the last one kept: the rest lie below it.
    constexpr std::size_t kBlock = 64 << 10, kBlocks = 768;  // 48 MiB
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(std::malloc(kBlock));
      if (blocks.back() == nullptr) return 2;
      std::memset(blocks.back(), 'x', kBlock);
    }
    const std::size_t full = resident_bytes();
    for (std::size_t i = 0; i + 1 < kBlocks; ++i) std::free(blocks[i]);
    const std::size_t want = full - (kBlocks * kBlock) * 3 / 4;
    // Polled, with a bound far past the thread's period.
    for (int i = 0; i < 3000; ++i) {
      if (resident_bytes() <= want) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 1;
  });
  EXPECT_EQ(code, 0) << "1: the freed memory stayed resident";
}

// How many times this process's thread that gives freed memory back went to
// sleep, from the kernel's count; none while no thread of that name runs.
std::optional<std::uint64_t> give_back_sleeps() {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != platform::kGiveBackThread) continue;
    std::ifstream status(task.path() / "status");
    constexpr std::string_view kKey = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
      if (line.starts_with(kKey)) return std::stoull(line.substr(kKey.size()));
  }
  return std::nullopt;
}

// A node with nothing to give back lets that thread sleep: it once woke every
// second for ever, trimming again the pages it had trimmed already.
TEST(ScenarioNode, an_idle_node_lets_the_thread_that_gives_memory_back_sleep) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' allocator has no arenas";
#endif
  if (allocator_set_outside()) GTEST_SKIP() << "the allocator is set from the environment";
  const int code = in_a_fresh_node([] {
    using namespace std::chrono_literals;
    // Its first looks come while the node settles; polled coarsely, as the
    // polling is work of the process too.
    std::optional<std::uint64_t> settled;
    for (int i = 0; i < 600; ++i) {
      settled = give_back_sleeps();
      if (settled && *settled >= 3) break;
      std::this_thread::sleep_for(50ms);
    }
    if (!settled || *settled < 3) return 2;
    // A window of the clock, waited out: a loaded machine delays wake-ups, it
    // adds none. Waking every second makes six.
    constexpr std::uint64_t kMost = 3;
    std::this_thread::sleep_for(6s);
    const auto woke = give_back_sleeps().value_or(*settled) - *settled;
    return woke <= kMost ? 0 : 10 + static_cast<int>(std::min<std::uint64_t>(woke, 100));
  });
  EXPECT_EQ(code, 0) << "2: the thread never settled; else 10 + its wake-ups in the window";
}

TEST(ScenarioNode, bind_failure_is_fatal_with_its_cause) {
  auto dir = platform::TempDir::create("zyl-node-test-");
  ASSERT_TRUE(dir);
  // The journal's folder cannot be made under a plain file.
  ASSERT_TRUE(platform::files::create_with(dir->path() / "file", "x", {}));
  auto text = fatal_text([&] { start_node(unique_socket_name(), dir->path() / "file" / "n"); });
  EXPECT_THAT(text, StartsWith("bind broker: "));
}

// A loopback pseudo-connection gives two listed streams for one open.
struct TwoStreams : ::testing::Test {
  void SetUp() override {
    auto d = platform::TempDir::create("zyl-node-test-");
    ASSERT_TRUE(d);
    dir.emplace(std::move(*d));
    socket = unique_socket_name();
    node = start_node(socket, dir->path() / "n");
    client.emplace(connect_brain(socket));
    ASSERT_TRUE(brain::send_op(*client, "net-dial-loopback", nullptr));
    for (;;) {
      auto ev = need(brain::next_event(*client), "loopback dial");
      if (auto* d2 = std::get_if<msg::NetDialed>(&ev)) {
        conn = d2->conn_id;
        break;
      }
      ASSERT_EQ(std::get_if<msg::ErrorEvent>(&ev), nullptr);
    }
    open_pair();
    streams = need(brain::net_streams(*client), "streams");
    ASSERT_EQ(streams.size(), 2u);
  }
  // A new pair of joined streams: sender is the end we opened.
  void open_pair() {
    auto before = need(brain::net_streams(*client), "streams");
    sender = need(brain::net_stream_open(*client, conn, next_op++), "open").stream_id;
    for (const auto& s : need(brain::net_streams(*client), "streams")) {
      bool old = false;
      for (const auto& b : before) old = old || b.stream_id == s.stream_id;
      if (!old && s.stream_id != sender) receiver = s.stream_id;
    }
    ASSERT_NE(receiver, 0u);
  }
  void send(const std::string& bytes) {
    ASSERT_TRUE(brain::net_stream_send(*client, sender, as_bytes(bytes), std::nullopt, false));
  }
  std::uint64_t conn = 0, next_op = 7, sender = 0, receiver = 0;
  std::optional<platform::TempDir> dir;
  std::string socket;
  broker::SharedBroker node;
  std::optional<brain::BrainClient> client;
  std::vector<msg::NetStreamInfo> streams;
};

TEST_F(TwoStreams, wait_takes_the_first_listed_stream_not_excluded) {
  auto first = wait_for_stream(*client);
  EXPECT_EQ(first.stream_id, streams[0].stream_id);
  EXPECT_EQ(first.remote_id_hex, streams[0].remote_id_hex);

  const std::uint64_t skip_first[] = {streams[0].stream_id};
  EXPECT_EQ(wait_for_stream_excluding(*client, skip_first).stream_id, streams[1].stream_id);
  EXPECT_TRUE(stream_not_excluded(streams[1], skip_first));
  EXPECT_FALSE(stream_not_excluded(streams[0], skip_first));
}

TEST_F(TwoStreams, wait_gives_up_when_every_stream_is_excluded) {
  const std::uint64_t all[] = {streams[0].stream_id, streams[1].stream_id};
  EXPECT_EQ(fatal_text([&] { wait_for_stream_excluding(*client, all, 3); }),
            "transfer stream never appeared at the target's broker");
}

std::string line(net::xfer::XferRecord r) { return net::ndjson::encode_line(r); }
std::string push_line(std::uint64_t total = kPayloadSize) {
  return line({net::xfer::Push{"in/drop.bin", total, "xferR", "ling"}});
}
std::string chunk_line(std::uint64_t offset, std::string_view data_b64) {
  return line({net::xfer::Chunk{"xferR", offset, std::string(data_b64)}});
}

// The part file already holds more than the first chunk: the first life must
// write over its start and never truncate it.
TEST_F(TwoStreams, first_life_writes_only_the_first_chunk_in_place) {
  const auto root = dir->path() / "root";
  const auto part = root / "in" / "drop.bin.xferR.part";
  for (bool same_event : {true, false}) {
    std::filesystem::remove_all(root);
    client.emplace(connect_brain(socket));
    open_pair();
    ASSERT_TRUE(platform::files::create_folders(root / "in", 0755));
    ASSERT_TRUE(platform::files::create_with(part, "XXXXXXXXXX", {}));
    if (same_event) {
      send(push_line() + chunk_line(0, "aGVsbG8=") + chunk_line(5, "d29ybGQ="));
    } else {
      send(push_line());
      send(chunk_line(0, "aGVsbG8=") + chunk_line(5, "d29ybGQ="));
    }
    push_first_life(*client, receiver, root, part);
    EXPECT_EQ(platform::files::read_all(part).value_or("?"), "helloXXXXX") << same_event;
  }
}

TEST_F(TwoStreams, first_life_refuses_a_bad_chunk_before_writing_anything) {
  const auto root = dir->path() / "root";
  const auto part = root / "in" / "drop.bin.xferR.part";
  send(push_line() + chunk_line(0, "aGVsbG8"));
  EXPECT_EQ(fatal_text([&] { push_first_life(*client, receiver, root, part); }), "chunk b64");
  EXPECT_FALSE(std::filesystem::exists(part));
}

TEST_F(TwoStreams, first_life_checks_the_push_record) {
  send(push_line(7));
  EXPECT_THAT(fatal_text([&] { push_first_life(*client, receiver, dir->path(), dir->path() / "p"); }),
              StartsWith("push record (path, total): assertion `left == right` failed"));
}

TEST(ScenarioChecks, failures_name_the_step_and_show_both_values) {
  EXPECT_EQ(fatal_text([] { check_eq("count", std::uint64_t{3}, std::uint64_t{4}); }),
            "count: assertion `left == right` failed\n  left: 3\n right: 4");
  const std::uint8_t want[] = {1, 2, 3};
  const std::uint8_t got[] = {1, 9, 3, 4};
  EXPECT_EQ(fatal_text([&] { check_bytes("same", got, want); }),
            "same: got 4 bytes, want 3; first difference at byte 1 (got 9, want 2)");
  EXPECT_EQ(fatal_text([&] { check_bytes("same", std::span(got).first(2), std::span(got)); }),
            "same: got 2 bytes, want 4; first difference at byte 2");
  Worker<int> w([]() -> int { fatal("fetch: stream 3 gap: got seq 2 want 1"); });
  EXPECT_EQ(fatal_text([&] { w.join("fetch thread"); }),
            "fetch thread: fetch: stream 3 gap: got seq 2 want 1");
}

}  // namespace
}  // namespace zyl::daemon::tests::xfer
