// The end-to-end transfer scenarios and what they share: composing a whole
// node (network host plus broker) inside this process, unique socket names,
// connecting a brain with retries, waiting for a transfer stream, the test
// payload, and the checks that fail a scenario.
//
// A scenario fails by raising a fatal error whose text names the step; the
// harness reports it and the other scenario goes on. Nodes are never
// stopped: each lives until the process ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zyl/daemon/brain.hpp"
#include "zyl/daemon/broker.hpp"
#include "zyl/daemon/nethost_host.hpp"
#include "zyl/platform/harness.hpp"
#include "zyl/platform/tempdir.hpp"
#include "zyl/proto/fatal.hpp"

namespace zyl::daemon::tests::xfer {

inline constexpr std::string_view kFetchScenario =
    "fetch_lands_byte_identical_with_progress_both_ends";
inline constexpr std::string_view kPushScenario = "push_survives_target_brain_restart_exactly_once";

inline constexpr std::size_t kPayloadSize = 150'000;
inline constexpr int kConnectAttempts = 300;
inline constexpr int kStreamPolls = 400;

// ---- the entry and its list ----

// The scenarios in their fixed order.
std::vector<platform::harness::Scenario> scenario_list();
int main(int argc, char** argv, std::vector<platform::harness::Scenario> list);

void fetch_test_entry();
void push_test_entry();
void fetch_lands_byte_identical_with_progress_both_ends();
void push_survives_target_brain_restart_exactly_once();

// The push scenario's first brain of the receiving node: subscribes to the
// stream from 0, reads records until the first chunk, writes that chunk into
// the part file by hand (created when missing, never truncated) and returns,
// leaving everything after it unread. The push record must name want_path
// and want_total.
void push_first_life(brain::BrainClient& client, std::uint64_t stream_id,
                     const std::filesystem::path& root, const std::filesystem::path& part,
                     std::string_view want_path = "in/drop.bin",
                     std::uint64_t want_total = kPayloadSize);

// ---- one node ----

nethost::NetHostOptions test_net_options();
// Starts a network host and binds a broker on `socket_name` with its journal
// at root/"effects.log"; the broker's accept loop runs on a detached thread
// that holds its own share. Its endpoint binds as `bind` says (a node in a
// network namespace of its own is reached on its link's address, not on
// loopback). Fatal: "net host start: {}", "bind broker: {}".
broker::SharedBroker start_node(std::string_view socket_name, const std::filesystem::path& root,
                                nethost::BindMode bind = nethost::BindMode::loopback());
void run_broker_thread(broker::SharedBroker broker);
// Removes the socket file of every node this process started, each still
// serving the connections it has. The entry calls it last: the names hold
// the process id and are never bound again, so a file left per node would
// pile up run after run.
void remove_socket_files();
// "zyl-daemon-d5c-{pid}-{n}.sock", n counting from 0 across the process.
std::string unique_socket_name();

// Fatal "brain could not connect" after `attempts` tries 10 ms apart.
brain::BrainClient connect_brain(std::string_view socket_name, int attempts = kConnectAttempts);

struct StreamMatch {
  std::uint64_t stream_id = 0;
  std::string remote_id_hex;
};
bool stream_not_excluded(const msg::NetStreamInfo& s, std::span<const std::uint64_t> excluded);
// The first stream the client's broker lists whose id is not excluded,
// polled `polls` times 5 ms apart. Fatal: "net-streams: {}", "transfer
// stream never appeared at the target's broker".
StreamMatch wait_for_stream_excluding(brain::BrainClient& client,
                                      std::span<const std::uint64_t> excluded,
                                      int polls = kStreamPolls);
StreamMatch wait_for_stream(brain::BrainClient& client);

// A scenario's fresh temporary folder T and its two nodes, A then B, with
// roots T/"a" and T/"b". Fatal: "tempdir".
struct TwoNodes {
  platform::TempDir dir;
  std::string name_a, name_b;
  broker::SharedBroker node_a, node_b;
};
TwoNodes start_two_nodes(std::string_view dir_prefix);

std::uint8_t seed_byte(std::uint32_t i);
std::vector<std::uint8_t> seed_bytes();

// ---- checks ----

// "{what}: {error}" as a fatal error.
[[noreturn]] void fail(std::string_view what, std::string_view error);

template <class T>
T need(std::expected<T, IoError> r, std::string_view what) {
  if (!r) fail(what, r.error().message);
  return std::move(*r);
}
inline void need(IoStatus r, std::string_view what) {
  if (!r) fail(what, r.error().message);
}

// An equality check without a text of its own reports both values.
template <class A, class B>
void check_eq(std::string_view what, const A& left, const B& right) {
  if (!(left == right)) {
    fatal(fmt::format("{}: assertion `left == right` failed\n  left: {}\n right: {}", what, left,
                      right));
  }
}
// Byte contents, described by their lengths and first difference.
void check_bytes(std::string_view what, std::span<const std::uint8_t> got,
                 std::span<const std::uint8_t> want);

inline std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A step's line in the scenario's captured output.
void step(std::string_view text);

// ---- worker threads ----

// A thread that runs body with the scenario's captured output. The body's
// captures live as long as the Worker: a body that must drop what it was
// handed when the thread ends moves it into a local first. join() waits
// for it and gives body's result; when body failed, join is fatal with
// "{what}: {body's text}". A worker never joined (its scenario failed
// first) is left to run on: it may be waiting on a peer that never answers.
template <class R>
class Worker {
 public:
  template <class F>
  explicit Worker(F body) {
    std::packaged_task<R()> task(
        [capture = platform::harness::current_capture(), body = std::move(body)]() mutable {
          platform::harness::CaptureScope scope(std::move(capture));
          return body();
        });
    result_ = task.get_future();
    try {
      thread_ = std::thread(std::move(task));
    } catch (const std::system_error& e) {
      fatal(fmt::format("failed to start a worker thread: {}", e.what()));
    }
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    if (thread_.joinable()) thread_.detach();
  }

  R join(std::string_view what) {
    thread_.join();
    try {
      return result_.get();
    } catch (const std::exception& e) {
      fail(what, e.what());
    }
  }

 private:
  std::future<R> result_;
  std::thread thread_;
};

}  // namespace zyl::daemon::tests::xfer
