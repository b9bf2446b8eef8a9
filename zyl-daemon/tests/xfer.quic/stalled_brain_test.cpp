// A fetching brain in a process of its own is stopped (SIGSTOP) part-way and
// left stopped past its node's brain-write bound, while a second brain on the
// same node fetches over the same connection.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <signal.h>

#include <gtest/gtest.h>

#include "xfer.hpp"
#include "xfer.quic/two_nodes.hpp"
#include "zyl/daemon/nethost_host.hpp"
#include "zyl/platform/child.hpp"
#include "zyl/platform/localsock.hpp"
#include "zyl/store/xfer.hpp"

namespace zyl::daemon::tests::xfer {
namespace {

// The serving node gives up a send (and resets its side of the stream) well
// before the fetching node gives up on its stopped brain, so by then the
// stalled stream's next read at the fetching node is that reset.
constexpr auto kServerSendBound = 3s;
constexpr auto kBrainWriteBound = 10s;
// Large enough that the fetch is still under way when the test gets round to
// stopping it, on a loaded machine too: faster transfers had outrun the stop.
constexpr std::size_t kStalledSize = std::size_t{128} << 20;
constexpr std::size_t kSecondSize = (std::size_t{8} << 20) + 4321;
// Waits for events, generously; never a timing under test.
constexpr auto kPatience = 180s;

template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(kPatience) == std::future_status::ready;
}

class StalledBrain : public testsupport::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    nodes_.emplace(start_two_nodes("zyl-xfer-stall-"));
    root_ = dir_ / "root";
    fs::create_directories(root_);
  }

  std::optional<TwoNodes> nodes_;
  fs::path root_;
};

TEST_F(StalledBrain, a_stopped_fetching_brain_is_cut_off_and_its_node_goes_on_with_the_other_brains_fetch) {
  // Node A serves, node B fetches. Both bounds apply to connections and
  // sends made from now on.
  auto* host_a = dynamic_cast<nethost::Host*>(nodes_->node_a->net_host());
  ASSERT_NE(host_a, nullptr);
  host_a->set_op_bound(kServerSendBound);
  nodes_->node_b->send_deadline_ms.store(std::chrono::milliseconds(kBrainWriteBound).count());

  const std::string stalled_src = payload(kStalledSize);
  std::string second_src = payload(kSecondSize);
  for (auto& c : second_src) c = static_cast<char>(c ^ 0x5a);
  write_file(root_ / "stalled.bin", stalled_src);
  write_file(root_ / "second.bin", second_src);

  auto serve_a = connect_brain(nodes_->name_a);
  auto serve_a2 = connect_brain(nodes_->name_a);
  auto b = connect_brain(nodes_->name_b);
  auto status_a = need(brain::net_status(serve_a), "a status");
  const std::uint64_t conn = need(brain::net_dial(b, status_a.addr, 1), "dial").conn_id;

  // The stopped brain: a process of its own on node B.
  const fs::path progress_child = dir_ / "progress-child";
  auto spawned = platform::spawn_piped(ZYL_FETCH_BRAIN);
  ASSERT_TRUE(spawned) << spawned.error().message;
  platform::PipedChild child = std::move(*spawned);
  // Operation ids are the node's: the child's stream open takes one of its own.
  const std::string args = fmt::format("{}\n{}\n{}\nstalled.bin\n{}\nstall\n{}\n100\n",
                                       need(platform::localsock::runtime_dir(), "socket folder").string(),
                                       nodes_->name_b, conn, (dir_ / "stalled.bin").string(),
                                       progress_child.string());
  auto wrote = child.input.write_some(as_bytes(args));
  ASSERT_TRUE(wrote && *wrote == args.size());
  auto line = child.output.read_line();
  ASSERT_TRUE(line && *line && **line == "fetching");

  const auto s1 = wait_for_stream_excluding(serve_a, {}, testsupport::kPatientStreamPolls);
  auto served1 = std::async(std::launch::async, [&] {
    return dx::serve(serve_a, s1.stream_id, "ling", s1.remote_id_hex, 0, root_, dir_ / "progress-a");
  });
  auto child_bytes = [&] {
    auto p = store::xfer::read_progress(progress_child, "stall", store::XferDirection::Recv);
    return p ? p->bytes_done : 0;
  };
  ASSERT_TRUE(eventually_within(kPatience, [&] { return child_bytes() > 0; })) << "the child's fetch never began";
  ASSERT_EQ(::kill(static_cast<pid_t>(child.child.process_id()), SIGSTOP), 0);
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_LT(child_bytes(), kStalledSize) << "the child's fetch ended before it was stopped";

  // The stalled stream as node B lists it: the only one B opened so far.
  std::uint64_t stalled_at_b = 0;
  for (const auto& s : need(brain::net_streams(b), "net-streams at b"))
    if (s.initiated_locally) stalled_at_b = s.stream_id;
  ASSERT_NE(stalled_at_b, 0u);

  // The second brain's fetch, beside the stopped one.
  auto fetched2 = std::async(std::launch::async, [&] {
    return dx::fetch(b, conn, "ling", "second.bin", dir_ / "second.bin", "second", 2, dir_ / "progress-b");
  });
  const std::uint64_t seen[] = {s1.stream_id};
  const auto s2 = wait_for_stream_excluding(serve_a2, seen, testsupport::kPatientStreamPolls);
  auto out2 = dx::serve(serve_a2, s2.stream_id, "ling", s2.remote_id_hex, 0, root_, dir_ / "progress-a");
  ASSERT_TRUE(out2) << out2.error().message;
  EXPECT_EQ(*out2, XferOutcome::sent(kSecondSize)) << out2->debug();
  ASSERT_TRUE(ready(fetched2));
  auto got2 = fetched2.get();
  ASSERT_TRUE(got2) << got2.error().message;
  EXPECT_EQ(*got2, kSecondSize);
  EXPECT_TRUE(read_file(dir_ / "second.bin") == second_src);

  // The server's node gave up its sends to the stopped brain, and node B,
  // once its write to that brain passed the bound, read the stalled stream
  // to its end: the reset.
  ASSERT_TRUE(eventually_within(kPatience, [&] {
    for (const auto& s : need(brain::net_streams(b), "net-streams at b"))
      if (s.stream_id == stalled_at_b) return s.finished;
    return false;
  })) << "the stalled stream never ended at node B";

  // A failed write only shuts the connection's sending side, which nothing
  // but the brain can see: keep it stopped until its node's write to it has
  // surely passed the bound (it began soon after the stop), then wake it.
  std::this_thread::sleep_until(stopped_at + 3 * kBrainWriteBound);
  // The stopped brain, woken, finds its connection broken.
  ASSERT_EQ(::kill(static_cast<pid_t>(child.child.process_id()), SIGCONT), 0);
  line = child.output.read_line();
  ASSERT_TRUE(line && *line);
  EXPECT_TRUE((*line)->starts_with("fetch failed: ")) << **line;
  line = child.output.read_line();
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "connection broken");
  auto exit = child.child.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 1u);
  EXPECT_NE(read_file(dir_ / "stalled.bin"), stalled_src);
  // The serving brain's call ends too (its sends went to its node's queue).
  ASSERT_TRUE(ready(served1));

  // Node B goes on serving its brains, old and new.
  EXPECT_TRUE(brain::net_status(b));
  auto fresh = connect_brain(nodes_->name_b);
  EXPECT_TRUE(brain::net_status(fresh));
}

}  // namespace
}  // namespace zyl::daemon::tests::xfer
