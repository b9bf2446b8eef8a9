// A brain that keeps one connection for many transfers: each transfer's
// stream ends both ways and gives its credit back, so the 257th and later
// transfers land like the first.
#include <future>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "xfer.hpp"
#include "xfer/xfer_fixture.hpp"
#include "zyl/daemon/xfer.hpp"

namespace zyl::daemon::tests::xfer {
namespace {

namespace dx = zyl::daemon::xfer;
namespace fs = std::filesystem;
using dx::XferOutcome;

// Two nodes, a brain on each, and B's brain dialled to A.
class ManyFetches : public testsupport::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    nodes_.emplace(start_two_nodes("zyl-xfer-many-"));
    a_.emplace(connect_brain(nodes_->name_a));
    b_.emplace(connect_brain(nodes_->name_b));
    auto status_a = need(brain::net_status(*a_), "a status");
    conn_ = need(brain::net_dial(*b_, status_a.addr, op_++), "dial").conn_id;
    root_ = dir_ / "root";
  }

  std::optional<TwoNodes> nodes_;
  std::optional<brain::BrainClient> a_, b_;
  std::uint64_t conn_ = 0;
  std::uint64_t op_ = 1;
  fs::path root_;
};

TEST_F(ManyFetches, a_thousand_sequential_small_fetches_on_one_connection_all_land) {
  testsupport::write_file(root_ / "small.txt", "a small file\n");
  std::vector<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = fmt::format("m{}", i);
    const fs::path dest = dir_ / "got" / fmt::format("{}.txt", i);
    auto fetched = std::async(std::launch::async, [&, id, dest, o = op_++] {
      return dx::fetch(*b_, conn_, "ling", "small.txt", dest, id, o, dir_ / "progress-b");
    });
    const auto s = wait_for_stream_excluding(*a_, seen);
    seen.push_back(s.stream_id);
    auto out = dx::serve(*a_, s.stream_id, "ling", s.remote_id_hex, 0, root_, dir_ / "progress-a");
    ASSERT_TRUE(out) << i << ": " << out.error().message;
    EXPECT_EQ(*out, XferOutcome::sent(13)) << i << ": " << out->debug();
    auto got = fetched.get();
    ASSERT_TRUE(got) << i << ": " << got.error().message;
    ASSERT_EQ(testsupport::read_file(dest), "a small file\n") << i;
  }
}

// A pusher that gives up sends an err record and finishes its side; the
// serving side must finish its own too, or the stream never ends and its
// credit is lost: past the peer's stream limit no transfer could start.
TEST_F(ManyFetches, pushes_the_pusher_gives_up_on_end_both_ways_and_leave_the_connection_usable) {
  testsupport::write_file(dir_ / "local.txt", "a small file\n");
  std::vector<std::uint64_t> seen;
  auto one = [&](const fs::path& local, const std::string& id) {
    auto pushed = std::async(std::launch::async, [&, local, id, o = op_++] {
      return dx::push(*b_, conn_, "ling", local, "in/" + id, id, o, dir_ / "progress-b");
    });
    const auto s = wait_for_stream_excluding(*a_, seen);
    seen.push_back(s.stream_id);
    auto out = dx::serve(*a_, s.stream_id, "ling", s.remote_id_hex, 0, root_, dir_ / "progress-a");
    return std::pair(std::move(out), pushed.get());
  };
  // /proc files read longer than their length: the pusher sends err.
  for (int i = 0; i < 300; ++i) {
    auto [out, got] = one("/proc/self/status", fmt::format("g{}", i));
    ASSERT_TRUE(out) << i << ": " << out.error().message;
    ASSERT_EQ(out->kind, XferOutcome::Kind::Failed) << i << ": " << out->debug();
    ASSERT_FALSE(got) << i;
  }
  auto [out, got] = one(dir_ / "local.txt", "last");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, XferOutcome::received(13)) << out->debug();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(testsupport::read_file(root_ / "in" / "last"), "a small file\n");
}

}  // namespace
}  // namespace zyl::daemon::tests::xfer
