// Pushes to a node whose backlog takes them whole, so that no send of the
// pusher ever waits: when no brain serves them, the pusher gives up once the
// stream has been silent for the echo bound after its last send; a brain
// that comes after the last send, within the bound, still lands the push.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "xfer.hpp"
#include "xfer.quic/two_nodes.hpp"
#include "zyl/store/xfer.hpp"

namespace zyl::daemon::tests::xfer {
namespace {

// Far past the echo bound: a pusher still waiting by then waits for ever.
constexpr auto kPatience = 120s;

class UnservedPush : public testsupport::HomeTest {
 protected:
  void SetUp() override {
    ::setenv("ZYL_BACKLOG_BUDGET_MIB", "1024", 1);
    HomeTest::SetUp();
    nodes_.emplace(start_two_nodes("zyl-xfer-unserved-"));
    a_.emplace(connect_brain(nodes_->name_a));
    auto b = connect_brain(nodes_->name_b);
    addr_a_ = need(brain::net_status(*a_), "a status").addr;
    conn_ = need(brain::net_dial(b, addr_a_, 1), "dial").conn_id;
    root_ = dir_ / "root";
    fs::create_directories(root_);
  }
  void TearDown() override {
    ::unsetenv("ZYL_BACKLOG_BUDGET_MIB");
    HomeTest::TearDown();
    // Its files are large: a run repeated many times would fill the disk.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A push of `size` bytes from a brain of its own.
  std::future<IoResult<std::uint64_t>> push_async(std::size_t size, const std::string& id) {
    write_file(dir_ / (id + ".bin"), payload(size));
    return std::async(std::launch::async, [this, id, op = op_++] {
      auto c = connect_brain(nodes_->name_b);
      return dx::push(c, conn_, "ling", dir_ / (id + ".bin"), "in/" + id, id, op, dir_ / "progress-b");
    });
  }

  std::optional<TwoNodes> nodes_;
  std::optional<brain::BrainClient> a_;
  json::Value addr_a_;
  std::uint64_t conn_ = 0;
  std::uint64_t op_ = 2;
  fs::path root_;
};

// Each once waited for ever (a 16 MiB push still at 240 s): nothing bounded
// the wait for the commit echo.
TEST_F(UnservedPush, pushes_no_brain_serves_fail_at_the_echo_bound_saying_no_brain_answered) {
  struct Case {
    std::size_t size;
    std::string id;
  };
  const Case cases[] = {{std::size_t{16} << 20, "u16"}, {std::size_t{64} << 20, "u64"}};
  std::vector<std::future<IoResult<std::uint64_t>>> pushes;
  for (const auto& c : cases) pushes.push_back(push_async(c.size, c.id));
  for (std::size_t i = 0; i < pushes.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    if (pushes[i].wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the pusher never failed";
      // Lets the pushes end, so that the test can.
      std::vector<std::uint64_t> seen;
      for (std::size_t k = 0; k < pushes.size(); ++k) {
        auto s = wait_for_stream_excluding(*a_, seen, testsupport::kPatientStreamPolls);
        seen.push_back(s.stream_id);
        (void)dx::serve(*a_, s.stream_id, "ling", s.remote_id_hex, 0, root_, dir_ / "progress-a");
      }
    }
    auto got = pushes[i].get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(got.error().message,
              fmt::format("push {}: no brain answered at the peer within 20 s of the last send", cases[i].id));
    auto shown = store::xfer::read_progress(dir_ / "progress-b", cases[i].id, store::XferDirection::Send);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->state, "error");
    EXPECT_EQ(shown->bytes_done, cases[i].size);
  }
}

// The serving brain comes only after the pusher's last send: the bound
// counts from there, and the brain's answer within it lands the push.
TEST_F(UnservedPush, a_push_lands_when_its_serving_brain_comes_after_the_last_send_within_the_bound) {
  constexpr std::size_t kSize = (std::size_t{16} << 20) + 4321;
  auto pushed = push_async(kSize, "late");
  const auto s = wait_for_stream_excluding(*a_, {}, testsupport::kPatientStreamPolls);
  ASSERT_TRUE(eventually_within(kPatience, [&] {
    auto p = store::xfer::read_progress(dir_ / "progress-b", "late", store::XferDirection::Send);
    return p && p->bytes_done == kSize;
  }));
  auto out = dx::serve(*a_, s.stream_id, "ling", s.remote_id_hex, 0, root_, dir_ / "progress-a");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, XferOutcome::received(kSize)) << out->debug();
  auto got = pushed.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(read_file(root_ / "in" / "late") == payload(kSize));
}

}  // namespace
}  // namespace zyl::daemon::tests::xfer
