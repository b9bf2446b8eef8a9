// 256 MiB on one stream from node A's broker ("net-stream-send" in 64 KiB
// records from a brain) to a brain of node B subscribed to that stream
// ("net-stream-data" events), against the QUIC layer alone moving the same
// bytes in 64 KiB writes between two endpoints, each on a runtime of its own
// as the hosts are.
//
// Trials interleaved, in alternating order, three to a fresh process; prints
// the brain-side MB/s of each and `RATIO stream_to_brain_vs_quic <median
// brain speed / median quic speed> >=0.6`.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "groups.hpp"
#include "paired.hpp"
#include "quic_receiver.hpp"
#include "zyl/daemon/brain.hpp"
#include "zyl/daemon/broker.hpp"
#include "zyl/daemon/nethost_host.hpp"
#include "zyl/platform/localsock.hpp"
#include "zyl/platform/quic.hpp"
#include "zyl/platform/runtime.hpp"
#include "zyl/proto/fatal.hpp"

namespace {

namespace q = zyl::platform::quic;
namespace nh = zyl::daemon::nethost;
namespace brain = zyl::daemon::brain;
using Clock = std::chrono::steady_clock;

// Two routes carry the same bytes and yield seconds per trial: run_nodes through two brokers and
// their brains, run_raw through bare endpoints. main starts groups as child processes; in each,
// run_group builds both setups once, alternates the routes and writes a row per trial, which main
// turns into speeds and medians. The send loops write whole records, so kBytes has to be a
// multiple of kRecord (here 4096 records), or more than kBytes would be sent and the count checks
// would fail.
constexpr std::uint64_t kBytes = 256ull << 20;
constexpr std::size_t kRecord = 64u << 10;

// The values repeat every 256 bytes, starting 7, 138, 13. Receivers check only the number of
// bytes, not their values.
std::vector<std::uint8_t> pattern() {
  std::vector<std::uint8_t> b(kRecord);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

// std::exit does not unwind the stack, so locals such as Pair and Raw are not destroyed on this
// way out.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "stream_to_brain: %s\n", what.c_str());
  std::exit(1);
}

// ---- through two nodes -----------------------------------------------------

struct Node {
  std::shared_ptr<nh::Host> host;
  std::string name;
};

// Relay and address lookup are off, so the nodes meet only by the loopback address handed to
// net_dial. The tag keeps the two broker names and effects logs of a group apart.
Node start_node(const std::filesystem::path& dir, const std::string& tag) {
  nh::NetHostOptions o;
  o.relay = nh::RelayChoice::disabled();
  o.bind = nh::BindMode::loopback();
  o.no_address_lookup = true;
  auto h = nh::start(std::move(o));
  if (!h) die("host: " + h.error().message);
  Node n{*h, "s2b-" + tag};
  auto b = zyl::daemon::broker::bind_default(n.name, dir / ("effects-" + tag + ".log"), n.host);
  if (!b) die("broker: " + b.error().message);
  // The lambda holds its own copy of b, since serving goes on after start_node has returned.
  zyl::spawn_detached([b = *b] { (void)zyl::daemon::broker::serve(b); });
  return n;
}

brain::BrainClient connect(const Node& n) {
  auto c = brain::connect(n.name, 1);
  if (!c) die("brain: " + c.error().message);
  return std::move(*c);
}

struct Pair {
  // The nodes must stay declared before the clients: members are initialised in this order, and
  // the constructor connects to a and b, not to the moved-from parameters.
  Node a, b;
  brain::BrainClient sender, receiver;
  // A's id for the connection to B, filled in by run_group after dialing; run_nodes needs it to
  // open streams.
  std::uint64_t conn = 0;
  Pair(Node na, Node nb) : a(std::move(na)), b(std::move(nb)), sender(connect(a)), receiver(connect(b)) {}
};

// Seconds from the first record sent to the last byte read by B's brain.
double run_nodes(Pair& p, const std::vector<std::uint8_t>& block) {
  // Every trial opens a new stream on the one connection, before the clock starts.
  auto opened = brain::net_stream_open(p.sender, p.conn, std::nullopt);
  if (!opened) die("open: " + opened.error().message);
  const std::uint64_t sid_a = opened->stream_id;
  const auto t0 = Clock::now();
  // Sending has a thread of its own so that this one can receive meanwhile. Until sent.get(),
  // p.sender belongs to that thread and p.receiver to this one.
  auto sent = std::async(std::launch::async, [&] {
    for (std::uint64_t off = 0; off < kBytes; off += block.size()) {
      // True only for the record at offset 268369920, the 4096th, which ends the stream.
      const bool last = off + block.size() >= kBytes;
      if (!brain::net_stream_send(p.sender, sid_a, block, std::nullopt, last)) return false;
    }
    return true;
  });
  // B finds the new stream as soon as data arrived on it.
  std::optional<std::uint64_t> sid_b;
  // B has its own id for the stream, so it is looked up rather than taken from sid_a. Finished
  // streams are skipped because earlier trials ran on the same connection. The polling falls
  // within the measured time.
  while (!sid_b) {
    auto streams = brain::net_streams(p.receiver);
    if (!streams) die("streams: " + streams.error().message);
    for (const auto& s : *streams)
      if (!s.initiated_locally && !s.finished && s.next_seq > 0) sid_b = s.stream_id;
    if (!sid_b) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Starts at sequence 0 because records have already arrived by now, and they count towards
  // kBytes too.
  if (!brain::net_stream_subscribe(p.receiver, *sid_b, 0)) die("subscribe");
  std::uint64_t got = 0;
  for (;;) {
    auto e = brain::next_event(p.receiver);
    if (!e) die("event: " + e.error().message);
    if (auto* d = std::get_if<zyl::daemon::msg::StreamDataChunk>(&*e)) {
      if (d->stream_id == *sid_b) got += d->data.size();
    } else if (auto* eof = std::get_if<zyl::daemon::msg::NetStreamEof>(&*e)) {
      if (eof->stream_id == *sid_b) break;
    } else if (auto* err = std::get_if<zyl::daemon::msg::ErrorEvent>(&*e)) {
      die("error event: " + err->message);
    }
  }
  // Taken before sent.get(), so waiting for the sending thread to end is not counted.
  const auto t1 = Clock::now();
  if (!sent.get()) die("send failed");
  if (got != kBytes) die("brain got " + std::to_string(got) + " bytes");
  return std::chrono::duration<double>(t1 - t0).count();
}

// ---- the QUIC layer alone ------------------------------------------------------

struct Raw {
  // Members are destroyed in reverse order, so with the runtimes declared first the endpoints go
  // while their runtimes still exist.
  std::unique_ptr<zyl::platform::Runtime> rt_a, rt_b;
  q::Endpoint a, b;
};

q::Endpoint bind_raw(zyl::platform::Runtime& rt) {
  q::EndpointOptions o;
  o.secret_key = q::SecretKey::generate();
  // Must match the protocol name run_raw passes to connect.
  o.alpns = {"zyl-bench/raw/0"};
  o.bind = q::BindMode::loopback();
  auto ep = q::Endpoint::bind(rt.executor(), std::move(o));
  if (!ep) die("raw bind: " + ep.error().message);
  return std::move(*ep);
}

double run_raw(Raw& r, const std::vector<std::uint8_t>& block) {
  // Captures nothing: a coroutine does not keep its lambda's captures alive, while its parameters
  // live in its own frame. data is only a pointer, so the block has to outlive the task, which it
  // does because run_raw blocks until the task is done.
  auto sender = [](q::Endpoint ep, q::EndpointAddr to, const std::vector<std::uint8_t>* data) -> q::Task<bool> {
    auto conn = co_await ep.connect(std::move(to), "zyl-bench/raw/0");
    if (!conn) co_return false;
    auto st = co_await conn->open_bi();
    if (!st) co_return false;
    for (std::uint64_t off = 0; off < kBytes; off += data->size())
      if (!co_await st->first.write_all(*data)) co_return false;
    if (!co_await st->first.finish()) co_return false;
    (void)co_await conn->closed();
    // Reached once closed() has returned; the receiver was started with close_after, so it closes
    // after reading to the end. Leaving earlier could drop the connection with data still under
    // way.
    co_return true;
  };
  // Connecting is inside the measured time here, whereas run_nodes uses a connection dialed
  // beforehand.
  const auto t0 = Clock::now();
  auto recv_task = zyl::bench::receive_one_stream(r.b, true);
  // block_on holds its thread, so the receiver waits on a second one while this one drives the
  // sender. The lambda is mutable because the task is moved out of it.
  auto got = std::async(std::launch::async, [&, t = std::move(recv_task)]() mutable {
    return zyl::platform::block_on(*r.rt_b, std::move(t));
  });
  auto send_task = sender(r.a, r.b.local_addr(), &block);
  const bool ok = zyl::platform::block_on(*r.rt_a, std::move(send_task));
  const std::uint64_t n = got.get();
  const auto t1 = Clock::now();
  if (!ok || n != kBytes) die("raw transfer moved " + std::to_string(n) + " bytes");
  return std::chrono::duration<double>(t1 - t0).count();
}

// Decimal megabytes: 0.5 s for 268435456 bytes gives about 537 MB/s.
double mbps(double seconds) { return static_cast<double>(kBytes) / seconds / 1e6; }

// One group: a fresh pair of nodes and a fresh pair of raw endpoints, then
// `trials` paired trials in alternating order; a row (brain s, raw s) each.
int run_group(const zyl::bench::GroupChild& g, int trials) {
  const auto dir = std::filesystem::path(g.args.at(0)) / ("group-" + std::to_string(g.index));
  std::filesystem::create_directories(dir);
  // Has to come before the nodes start, so that brokers and brains use this group's own socket
  // folder; the node names are the same in every group.
  zyl::platform::localsock::set_runtime_dir(dir / "sock");
  const auto block = pattern();

  // The order in which the two start_node calls run is unspecified, and nothing below depends on
  // it.
  Pair p(start_node(dir, "a"), start_node(dir, "b"));
  auto status_b = brain::net_status(p.receiver);
  if (!status_b) die("status: " + status_b.error().message);
  auto dialed = brain::net_dial(p.sender, status_b->addr, std::nullopt);
  if (!dialed) die("dial: " + dialed.error().message);
  p.conn = dialed->conn_id;

  Raw raw;
  raw.rt_a = zyl::platform::Runtime::start().value();
  raw.rt_b = zyl::platform::Runtime::start().value();
  raw.a = bind_raw(*raw.rt_a);
  raw.b = bind_raw(*raw.rt_b);

  for (int i = 0; i < trials; ++i) {
    double s_raw = 0, s_nodes = 0;
    // With three trials the raw route goes first in the first and third, the nodes in the second.
    if (i % 2 == 0) {
      s_raw = run_raw(raw, block);
      s_nodes = run_nodes(p, block);
    } else {
      s_nodes = run_nodes(p, block);
      s_raw = run_raw(raw, block);
    }
    // Numbers run on across groups: group 2 with i = 1 prints trial 8.
    std::printf("trial %d: brain %.0f MB/s, quic alone %.0f MB/s\n", g.index * trials + i + 1, mbps(s_nodes),
                mbps(s_raw));
    // The child ends through std::_Exit, which does not flush stdio, so unflushed lines could be
    // lost.
    std::fflush(stdout);
    // Brain seconds first, raw seconds second; main reads the columns in that order.
    zyl::bench::write_row(g.results, {s_nodes, s_raw});
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kPerGroup = 3;
  int trials = 21;
  // atoi gives 0 for text that is not a number, which max raises to one trial.
  if (const char* t = std::getenv("ZYL_BENCH_TRIALS")) trials = std::max(1, std::atoi(t));
  // Comes before any folder is made, as a group child works inside the folder its parent passes as
  // the first argument.
  if (auto g = zyl::bench::group_child(argc, argv)) {
    const int rc = run_group(*g, kPerGroup);
    // Nodes, like the daemon's, are never stopped.
    std::_Exit(rc);
  }
  const auto dir = std::filesystem::temp_directory_path() / ("zyl-bench-s2b-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Rounds up to whole groups: 21 trials make 7 groups, while 22 make 8 and so run 24.
  auto rows = zyl::bench::run_groups((trials + kPerGroup - 1) / kPerGroup, dir, {dir.string()});
  std::error_code ec;
  // Done before rows is checked, so the folder goes even when a group failed and die ends the
  // process.
  std::filesystem::remove_all(dir, ec);
  if (!rows) die(rows.error());
  std::vector<double> brain_mbps, quic_mbps;
  for (const auto& r : *rows) {
    if (r.size() != 2) die("a group wrote a malformed row");
    brain_mbps.push_back(mbps(r[0]));
    quic_mbps.push_back(mbps(r[1]));
  }
  // Each column gets its own median, so the two figures may come from different trials. They are
  // speeds, so ours over reference is better when higher: 600 against 900 MB/s gives 0.667.
  const auto m = zyl::bench::median_of_each(brain_mbps, quic_mbps);
  std::printf("median over %zu trials: brain %.0f MB/s, quic alone %.0f MB/s\n", brain_mbps.size(), m.ours,
              m.reference);
  std::printf("RATIO stream_to_brain_vs_quic %.3f >=0.6\n", m.ratio());
  return 0;
}
