// A push whose serving brain, a process of its own, is killed part-way and
// whose stream a new brain serves again from 0. Its node's backlog is small,
// so by the kill it has let go of the first reads the dead brain was given:
// the push record and the first chunks. The new brain takes the transfer up
// from the part file, as far as the dead brain's record counts it, and the
// reads still held. Each case once failed on both sides with "stream N gap:
// got seq X want 0".
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <signal.h>

#include <gtest/gtest.h>

#include "xfer.hpp"
#include "xfer.quic/two_nodes.hpp"
#include "zyl/platform/child.hpp"
#include "zyl/platform/localsock.hpp"
#include "zyl/store/xfer.hpp"

namespace zyl::daemon::tests::xfer {
namespace {

// A stream a brain reads keeps about three quarters of this; the push is
// twice that, so a brain killed past a third of it leaves its first reads
// gone.
constexpr std::size_t kBudgetMib = 32;
constexpr std::size_t kSize = (std::size_t{48} << 20) + 4321;
constexpr auto kPatience = 180s;

class ReservedPush : public testsupport::HomeTest {
 protected:
  void SetUp() override {
    ::setenv("ZYL_BACKLOG_BUDGET_MIB", std::to_string(kBudgetMib).c_str(), 1);
    HomeTest::SetUp();
    nodes_.emplace(start_two_nodes("zyl-xfer-reserve-push-"));
    a_.emplace(connect_brain(nodes_->name_a));
    b_.emplace(connect_brain(nodes_->name_b));
    const auto status_a = need(brain::net_status(*a_), "a status");
    conn_ = need(brain::net_dial(*b_, status_a.addr, op_++), "dial").conn_id;
    root_ = dir_ / "root";
    progress_a_ = dir_ / "progress-a";
    fs::create_directories(root_);
    src_ = payload(kSize);
    write_file(dir_ / "local.bin", src_);
  }
  void TearDown() override {
    ::unsetenv("ZYL_BACKLOG_BUDGET_MIB");
    HomeTest::TearDown();
    // Its files are large: a run repeated many times would fill the disk.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  StreamMatch incoming() {
    auto s = wait_for_stream_excluding(*a_, seen_, testsupport::kPatientStreamPolls);
    seen_.push_back(s.stream_id);
    return s;
  }

  std::future<IoResult<std::uint64_t>> push_async(const std::string& remote, const std::string& id) {
    return std::async(std::launch::async, [this, remote, id, op = op_++] {
      return dx::push(*b_, conn_, "ling", dir_ / "local.bin", remote, id, op, dir_ / "progress-b");
    });
  }

  // Serves `s` in a brain process of its own and kills it once the part
  // file's progress shows `at` bytes written. `killed` false: the brain
  // served the push to its end first (a loaded machine let this thread
  // look too late), and it landed.
  void serve_and_kill(const StreamMatch& s, const std::string& id, std::uint64_t at, bool& killed) {
    killed = false;
    auto spawned = platform::spawn_piped(ZYL_SERVE_BRAIN);
    ASSERT_TRUE(spawned) << spawned.error().message;
    platform::PipedChild child = std::move(*spawned);
    const std::string args = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n",
                                         need(platform::localsock::runtime_dir(), "socket folder").string(),
                                         nodes_->name_a, s.stream_id, s.remote_id_hex, root_.string(),
                                         progress_a_.string());
    auto wrote = child.input.write_some(as_bytes(args));
    ASSERT_TRUE(wrote && *wrote == args.size());
    auto line = child.output.read_line();
    ASSERT_TRUE(line && *line && **line == "serving");
    auto written = [&] {
      auto p = store::xfer::read_progress(progress_a_, id, store::XferDirection::Recv);
      return p ? p->bytes_done : 0;
    };
    ASSERT_TRUE(eventually_within(kPatience, [&] { return written() >= at; })) << "the first brain wrote " << written();
    ASSERT_TRUE(child.child.kill());
    auto exit = child.child.wait();
    ASSERT_TRUE(exit);
    if (exit->signal == SIGKILL) {
      killed = true;
      return;
    }
    line = child.output.read_line();
    ASSERT_TRUE(line && *line);
    ASSERT_EQ(**line, fmt::format("served {}", XferOutcome::received(kSize).debug()))
        << "the first brain ended before it was killed";
  }

  // True when the brain was killed only after its commit (a loaded machine
  // let this thread look too late): a brain serving the stream again gives
  // the echo if the dead one did not, and the push lands.
  bool committed_first(const StreamMatch& s, const std::string& remote,
                       std::future<IoResult<std::uint64_t>>& pushed) {
    if (!fs::exists(root_ / remote)) return false;
    (void)serve_again(s);
    auto got = pushed.get();
    EXPECT_TRUE(got) << got.error().message;
    EXPECT_TRUE(read_file(root_ / remote) == src_);
    fs::remove(root_ / remote);
    return true;
  }

  // Runs `body` (a push, its first brain killed by serve_and_kill, and what
  // follows) under ids id-0, id-1...: again while the brain was not killed
  // in time, a few times at most.
  template <class Body>
  void with_a_kill(const std::string& id, Body body) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      bool killed = false;
      body(fmt::format("{}-{}", id, attempt), killed);
      if (HasFatalFailure() || killed) return;
    }
    FAIL() << "the first brain always ended before this machine let the test kill it";
  }

  IoResult<XferOutcome> serve_again(const StreamMatch& s) {
    auto second = connect_brain(nodes_->name_a);
    return dx::serve(second, s.stream_id, "ling", s.remote_id_hex, 0, root_, progress_a_);
  }

  // Streams nobody serves, each holding what B sent on it.
  void hold_streams(int n) {
    for (int i = 0; i < n; ++i) {
      const auto opened = need(brain::net_stream_open(*b_, conn_, op_++), "held open");
      const std::string piece((1u << 20) - 1, 'h');
      need(brain::net_stream_send(*b_, opened.stream_id, as_bytes(piece + "\n"), std::nullopt, false),
           "held send");
      incoming();
    }
  }

  std::optional<TwoNodes> nodes_;
  std::optional<brain::BrainClient> a_, b_;
  std::uint64_t conn_ = 0;
  std::uint64_t op_ = 1;
  std::vector<std::uint64_t> seen_;
  int held_ = 0;  // streams held so far
  fs::path root_, progress_a_;
  std::string src_;
};

TEST_F(ReservedPush, a_push_whose_serving_brain_is_killed_at_any_moment_is_served_again_and_lands_once) {
  struct Case {
    std::uint64_t kill_at;  // bytes the first brain wrote
    int held_streams;       // streams beside it that nobody serves (opened once)
  };
  const Case cases[] = {
      {std::uint64_t{1} << 20, 0},  {std::uint64_t{18} << 20, 0}, {std::uint64_t{26} << 20, 0},
      {std::uint64_t{34} << 20, 0}, {std::uint64_t{22} << 20, 6},  {std::uint64_t{34} << 20, 6},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("k{}", n++);
    SCOPED_TRACE(fmt::format("{}: killed at {} bytes beside {} held streams", id, c.kill_at, c.held_streams));
    if (c.held_streams > held_) {
      hold_streams(c.held_streams - held_);
      held_ = c.held_streams;
    }
    with_a_kill(id, [&](const std::string& xid, bool& killed) {
      const std::string remote = "in/" + xid + ".bin";
      auto pushed = push_async(remote, xid);
      const auto s = incoming();
      serve_and_kill(s, xid, c.kill_at, killed);
      if (HasFatalFailure()) return;
      if (killed && committed_first(s, remote, pushed)) {
        killed = false;
        return;
      }
      if (killed) {
        auto out = serve_again(s);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(*out, XferOutcome::received(kSize)) << out->debug();
      }
      ASSERT_EQ(pushed.wait_for(kPatience), std::future_status::ready);
      auto got = pushed.get();
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, kSize);
      EXPECT_TRUE(read_file(root_ / remote) == src_);
      EXPECT_FALSE(fs::exists(dx::temp_path(root_ / remote, xid)));
      EXPECT_FALSE(fs::exists(store::xfer::resume_path(progress_a_, xid)));
      fs::remove(root_ / remote);
    });
    if (HasFatalFailure()) return;
  }
}

// What the dead brain left cannot be trusted to take the transfer up: the
// new brain says why, on both sides, instead of a bare gap, and commits
// nothing.
TEST_F(ReservedPush, a_push_that_cannot_be_taken_up_fails_saying_why) {
  struct Case {
    std::string id;
    std::function<void(const std::string& id, const fs::path& part, const fs::path& record)> spoil;
    std::string why;
  };
  const Case cases[] = {
      {"gone", [](const std::string&, const fs::path& part, const fs::path&) { fs::remove(part); },
       ", and the part file of transfer {} that held them is gone"},
      {"norecord", [](const std::string&, const fs::path&, const fs::path& record) { fs::remove(record); },
       ", and no record of transfer {} says what its part file holds"},
      {"other",
       [this](const std::string& id, const fs::path&, const fs::path&) {
         auto rec = store::xfer::read_resume(progress_a_, id);
         ASSERT_TRUE(rec);
         rec->stream_id += 1000;
         ASSERT_TRUE(store::xfer::ResumeFile(progress_a_, id).write(*rec));
       },
       ", and the record of transfer {} is another stream's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    with_a_kill(c.id, [&](const std::string& xid, bool& killed) {
      const std::string remote = "in/" + xid + ".bin";
      auto pushed = push_async(remote, xid);
      const auto s = incoming();
      serve_and_kill(s, xid, std::uint64_t{30} << 20, killed);
      if (HasFatalFailure()) return;
      if (!killed || committed_first(s, remote, pushed)) {
        killed = false;
        return;
      }
      c.spoil(xid, dx::temp_path(root_ / remote, xid), store::xfer::resume_path(progress_a_, xid));
      if (HasFatalFailure()) return;
      auto out = serve_again(s);
      ASSERT_TRUE(out) << out.error().message;
      ASSERT_EQ(out->kind, XferOutcome::Kind::Failed) << out->debug();
      EXPECT_TRUE(
          out->message.starts_with(fmt::format("serve: stream {}: the node let go of reads 0 to ", s.stream_id)))
          << out->message;
      EXPECT_TRUE(out->message.ends_with(fmt::format(fmt::runtime(c.why), xid))) << out->message;
      ASSERT_EQ(pushed.wait_for(kPatience), std::future_status::ready);
      auto got = pushed.get();
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "push refused: " + out->message);
      EXPECT_FALSE(fs::exists(root_ / remote));
    });
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zyl::daemon::tests::xfer
