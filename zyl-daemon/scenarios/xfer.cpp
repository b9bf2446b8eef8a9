// What the transfer scenarios share: whole in-process nodes, brains, streams, payload and checks.
#include "xfer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "zyl/platform/process.hpp"

namespace zyl::daemon::tests::xfer {

namespace {
// Shared by every scenario of the process, so no two nodes share a name.
std::atomic<std::uint32_t> g_socket_counter{0};

// Every node started, for remove_socket_files. Weak: a broker that is gone
// has removed its file itself.
struct Started {
  std::mutex mu;
  std::vector<std::weak_ptr<broker::BrokerState>> nodes;  // guarded by mu
};
// Never destroyed: nodes start on scenario threads that may outlive main.
Started& started() {
  static auto* s = new Started;
  return *s;
}
}  // namespace

void remove_socket_files() {
  auto& s = started();
  std::lock_guard lock(s.mu);
  for (const auto& weak : s.nodes) {
    if (auto node = weak.lock()) node->listener.remove_file();
  }
}

void fail(std::string_view what, std::string_view error) {
  fatal(fmt::format("{}: {}", what, error));
}

void step(std::string_view text) { platform::harness::print(fmt::format("{}\n", text)); }

void check_bytes(std::string_view what, std::span<const std::uint8_t> got,
                 std::span<const std::uint8_t> want) {
  if (std::ranges::equal(got, want)) return;
  auto [g, w] = std::ranges::mismatch(got, want);
  const auto at = static_cast<std::size_t>(g - got.begin());
  std::string where = fmt::format("first difference at byte {}", at);
  if (g != got.end() && w != want.end()) {
    where += fmt::format(" (got {}, want {})", *g, *w);
  }
  fatal(fmt::format("{}: got {} bytes, want {}; {}", what, got.size(), want.size(), where));
}

nethost::NetHostOptions test_net_options() {
  nethost::NetHostOptions o;
  o.relay = nethost::RelayChoice::disabled();
  o.secret_key = proto::identity::generate_key();
  o.membership = nullptr;
  o.bind = nethost::BindMode::loopback();
  o.no_address_lookup = true;
  return o;
}

void run_broker_thread(broker::SharedBroker broker) {
  // An accept error only ends this node's accept thread.
  (void)broker::serve(std::move(broker));
}

broker::SharedBroker start_node(std::string_view socket_name, const std::filesystem::path& root,
                                nethost::BindMode bind) {
  auto options = test_net_options();
  options.bind = bind;
  auto host = nethost::start(std::move(options));
  if (!host) fail("net host start", host.error().message);
  auto bound = broker::bind_default(socket_name, root / "effects.log", std::move(*host));
  if (!bound) fail("bind broker", bound.error().message);
  broker::SharedBroker node = std::move(*bound);
  {
    auto& s = started();
    std::lock_guard lock(s.mu);
    s.nodes.push_back(node);
  }
  // Unnamed and detached; it holds the broker's second share. A failure to
  // start it is fatal to the scenario.
  spawn_detached([share = node] { run_broker_thread(share); });
  return node;
}

TwoNodes start_two_nodes(std::string_view dir_prefix) {
  auto dir = need(platform::TempDir::create(dir_prefix), "tempdir");
  std::string name_a = unique_socket_name();
  std::string name_b = unique_socket_name();
  auto node_a = start_node(name_a, dir.path() / "a");
  auto node_b = start_node(name_b, dir.path() / "b");
  step(fmt::format("nodes up: A on {}, B on {}, in {}", name_a, name_b, dir.path().string()));
  return {std::move(dir), std::move(name_a), std::move(name_b), std::move(node_a),
          std::move(node_b)};
}

std::string unique_socket_name() {
  const std::uint32_t n = g_socket_counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("zyl-daemon-d5c-{}-{}.sock", platform::current_process_id(), n);
}

brain::BrainClient connect_brain(std::string_view socket_name, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    if (auto c = brain::connect(socket_name, 1)) return std::move(*c);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fatal("brain could not connect");
}

bool stream_not_excluded(const msg::NetStreamInfo& s, std::span<const std::uint64_t> excluded) {
  return std::ranges::find(excluded, s.stream_id) == excluded.end();
}

StreamMatch wait_for_stream_excluding(brain::BrainClient& client,
                                      std::span<const std::uint64_t> excluded, int polls) {
  // Looked up once, not scanned for every listed stream of every poll: a
  // caller that excludes every stream it served lists more each time.
  const std::unordered_set<std::uint64_t> skip(excluded.begin(), excluded.end());
  for (int i = 0; i < polls; ++i) {
    auto streams = need(brain::net_streams(client), "net-streams");
    for (const auto& s : streams) {
      if (!skip.contains(s.stream_id)) return {s.stream_id, s.remote_id_hex};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fatal("transfer stream never appeared at the target's broker");
}

StreamMatch wait_for_stream(brain::BrainClient& client) {
  return wait_for_stream_excluding(client, {});
}

std::uint8_t seed_byte(std::uint32_t i) { return static_cast<std::uint8_t>(i % 251); }

std::vector<std::uint8_t> seed_bytes() {
  std::vector<std::uint8_t> out(kPayloadSize);
  for (std::uint32_t i = 0; i < kPayloadSize; ++i) out[i] = seed_byte(i);
  return out;
}

}  // namespace zyl::daemon::tests::xfer
