// Serve, fetch and push between two whole nodes (a network host and a
// broker each, started by the scenarios' routines) over loopback QUIC, with
// each node's brain on its own BrainClient.
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "xfer.hpp"
#include "xfer/small_disk.hpp"
#include "xfer.quic/two_nodes.hpp"
#include "zyl/daemon/nethost_host.hpp"
#include "zyl/store/xfer.hpp"

namespace zyl::daemon::tests::xfer {
namespace {

using store::XferDirection;

// More than one stream-flow window's worth of chunks, and a last chunk that
// is not full.
constexpr std::size_t kBig = (std::size_t{3} << 20) + 4321;

using Triple = std::tuple<std::uint64_t, std::uint64_t, std::string>;

class Quic : public testsupport::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    nodes_.emplace(start_two_nodes("zyl-xfer-quic-"));
    a_.emplace(connect_brain(nodes_->name_a));
    b_.emplace(connect_brain(nodes_->name_b));
    auto status_a = need(brain::net_status(*a_), "a status");
    auto status_b = need(brain::net_status(*b_), "b status");
    ASSERT_TRUE(status_b.node_id_hex);
    id_b_ = *status_b.node_id_hex;
    conn_ = need(brain::net_dial(*b_, status_a.addr, next_op_++), "dial").conn_id;
    root_ = dir_ / "root";
    prog_a_ = dir_ / "progress-a";
    prog_b_ = dir_ / "progress-b";
    fs::create_directories(root_);
  }

  // The next stream at A that was not seen before.
  StreamMatch incoming() {
    const std::vector<std::uint64_t> seen(seen_.begin(), seen_.end());
    auto s = wait_for_stream_excluding(*a_, seen, testsupport::kPatientStreamPolls);
    seen_.insert(s.stream_id);
    return s;
  }

  IoResult<XferOutcome> serve(brain::BrainClient& c, const StreamMatch& s, std::string_view endpoint = "ling") {
    return dx::serve(c, s.stream_id, endpoint, s.remote_id_hex, 0, root_, prog_a_);
  }

  std::future<IoResult<std::uint64_t>> fetch_async(std::string remote, fs::path dest, std::string id) {
    return std::async(std::launch::async, [this, remote, dest, id, op = next_op_++] {
      return dx::fetch(*b_, conn_, "ling", remote, dest, id, op, prog_b_);
    });
  }
  std::future<IoResult<std::uint64_t>> push_async(fs::path local, std::string remote, std::string id) {
    return std::async(std::launch::async, [this, local, remote, id, op = next_op_++] {
      return dx::push(*b_, conn_, "ling", local, remote, id, op, prog_b_);
    });
  }

  static Triple counts(const fs::path& dir, std::string_view id, XferDirection d) {
    auto p = store::xfer::read_progress(dir, id, d);
    if (!p) return {0, 0, "none"};
    return {p->bytes_done, p->bytes_total, p->state};
  }

  std::optional<TwoNodes> nodes_;
  std::optional<brain::BrainClient> a_, b_;
  std::string id_b_;
  std::uint64_t conn_ = 0;
  std::uint64_t next_op_ = 1;
  std::set<std::uint64_t> seen_;
  fs::path root_, prog_a_, prog_b_;
};

TEST_F(Quic, fetch_lands_byte_identical_and_the_gate_sees_the_handshake_identity) {
  const std::string src = payload(kBig);
  write_file(root_ / "notes" / "big.bin", src);
  const fs::path dest = dir_ / "fetched" / "big.bin";
  auto fetched = fetch_async("notes/big.bin", dest, "q1");
  const auto s = incoming();
  EXPECT_EQ(s.remote_id_hex, id_b_);
  auto out = serve(*a_, s);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, XferOutcome::sent(kBig)) << out->debug();
  auto got = fetched.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, kBig);
  EXPECT_TRUE(read_file(dest) == src);
  EXPECT_FALSE(fs::exists(dx::temp_path(dest, "q1")));
  EXPECT_EQ(counts(prog_a_, "q1", XferDirection::Send), Triple(kBig, kBig, "done"));
  EXPECT_EQ(counts(prog_b_, "q1", XferDirection::Recv), Triple(kBig, kBig, "done"));
}

TEST_F(Quic, push_commits_once_and_the_pusher_gets_the_echo) {
  const std::string src = payload(kBig);
  write_file(dir_ / "local.bin", src);
  auto pushed = push_async(dir_ / "local.bin", "in/deeper/drop.bin", "q2");
  auto out = serve(*a_, incoming());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, XferOutcome::received(kBig)) << out->debug();
  auto got = pushed.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, kBig);
  EXPECT_TRUE(read_file(root_ / "in" / "deeper" / "drop.bin") == src);
  EXPECT_FALSE(fs::exists(root_ / "in" / "deeper" / "drop.bin.q2.part"));
  EXPECT_EQ(counts(prog_a_, "q2", XferDirection::Recv), Triple(kBig, kBig, "done"));
  EXPECT_EQ(counts(prog_b_, "q2", XferDirection::Send), Triple(kBig, kBig, "done"));
}

// Every refusal on one connection, a stream each: the gate finishes the
// stream without a record; a bad path or source gets an err record that the
// fetcher reports as "fetch refused: " and the same text.
TEST_F(Quic, refusals_reach_the_requester_over_the_wire) {
  write_file(access_path(), R"({"entries":[{"endpoint":"locked","nodes":["someone-else"]}]})");
  write_file(root_ / "f", "data");
  write_file(dir_ / "local.bin", "data");
  fs::create_directories(root_ / "notes");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  struct Case {
    bool push;
    std::string path;
    std::string endpoint;  // what the serving side's gate is asked about
    XferOutcome::Kind kind;
    std::string message_starts;  // serve's message, when it fails
    std::string requester;       // the requester's error, "" for "fetch refused: " + serve's message
  };
  const Case cases[] = {
      {false, "f", "locked", XferOutcome::Kind::Refused, "", "stream ended before Done"},
      {true, "in/x", "locked", XferOutcome::Kind::Refused, "", "stream ended before the commit echo"},
      {false, "missing.txt", "ling", XferOutcome::Kind::Failed, "open missing.txt: ", ""},
      {false, "notes", "ling", XferOutcome::Kind::Failed, "open notes: ", ""},
      {false, "pipe", "ling", XferOutcome::Kind::Failed, "open pipe: not a regular file", ""},
      {false, "../effects.log", "ling", XferOutcome::Kind::Failed,
       "refused path ../effects.log: must be root-relative", ""},
      {true, "../out", "ling", XferOutcome::Kind::Failed, "refused path ../out: must be root-relative", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " at " + c.endpoint);
    const std::string id = "r" + std::to_string(n++);
    auto requested = c.push ? push_async(dir_ / "local.bin", c.path, id) : fetch_async(c.path, dir_ / "got", id);
    auto out = serve(*a_, incoming(), c.endpoint);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->kind, c.kind) << out->debug();
    EXPECT_TRUE(out->message.starts_with(c.message_starts)) << out->message;
    auto got = requested.get();
    ASSERT_FALSE(got);
    if (!c.requester.empty())
      EXPECT_EQ(got.error().message, c.requester);
    else
      EXPECT_EQ(got.error().message, (c.push ? "push refused: " : "fetch refused: ") + out->message);
  }
  EXPECT_FALSE(fs::exists(dir_ / "got"));
  EXPECT_FALSE(fs::exists(root_ / "in"));
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

// The receiving brain reads the push record and the first chunk, writes that
// chunk and dies with the rest unread; a new brain replays the stream from
// sequence 0 into the same part file and commits it, once.
// Nodes whose backlogs share 2 MiB: a transfer far larger than that, whose
// brains read at full speed, holds its reader back instead of losing reads.
class SmallBudget : public Quic {
 protected:
  void SetUp() override {
    ::setenv("ZYL_BACKLOG_BUDGET_MIB", "2", 1);
    Quic::SetUp();
  }
  void TearDown() override {
    ::unsetenv("ZYL_BACKLOG_BUDGET_MIB");
    Quic::TearDown();
  }

  static constexpr std::uint64_t kBudget = 2u << 20;
  // Past the budget and within what the serving node's QUIC layer holds for
  // a stream whose reader waits (its 4 MiB window).
  static constexpr std::uint64_t kArrived = kBudget + (1u << 20);

  nethost::Host& host_a() const {
    return dynamic_cast<nethost::Host&>(*nodes_->node_a->net_host());
  }
  // What reached the serving node: in its backlogs and held unread by its
  // QUIC layer.
  std::uint64_t arrived_at_a() const {
    return host_a().backlog_bytes() + host_a().endpoint().stats().unread_bytes;
  }
};

// Each once failed with "stream N gap": the budget dropped reads the
// receiving brain had not been given yet.
TEST_F(SmallBudget, a_fetch_and_a_push_of_16_mib_land_without_a_gap) {
  constexpr std::size_t kSize = (std::size_t{16} << 20) + 4321;
  const std::string src = payload(kSize);
  write_file(root_ / "big.bin", src);
  const fs::path dest = dir_ / "fetched" / "big.bin";
  auto fetched = fetch_async("big.bin", dest, "s1");
  auto served = serve(*a_, incoming());
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(*served, XferOutcome::sent(kSize)) << served->debug();
  auto got = fetched.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(read_file(dest) == src);

  write_file(dir_ / "local.bin", src);
  auto pushed = push_async(dir_ / "local.bin", "in/pushed.bin", "s2");
  auto received = serve(*a_, incoming());
  ASSERT_TRUE(received) << received.error().message;
  EXPECT_EQ(*received, XferOutcome::received(kSize)) << received->debug();
  auto put = pushed.get();
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_TRUE(read_file(root_ / "in" / "pushed.bin") == src);
}

// The serving brain learns of a push only by looking for new streams, so it
// subscribes after the pusher began. Its node once dropped the oldest reads
// of the stream nobody subscribed to yet once the budget was reached, and
// the serve failed with "stream N gap: got seq X want 0"; now the stream's
// reader waits for the brain, and the pusher for credit.
TEST_F(
    SmallBudget,
    a_push_larger_than_the_budget_lands_whole_when_its_serving_brain_subscribes_after_the_budget_arrived) {
  constexpr std::size_t kSize = (std::size_t{8} << 20) + 4321;
  const std::string src = payload(kSize);
  write_file(dir_ / "local.bin", src);
  auto pushed = push_async(dir_ / "local.bin", "in/late.bin", "s3");
  const auto s = incoming();
  EXPECT_TRUE(eventually_within(60s, [&] { return arrived_at_a() >= kArrived; }))
      << "the serving node holds " << arrived_at_a() << " bytes of the push";
  auto received = serve(*a_, s);
  ASSERT_TRUE(received) << received.error().message;
  EXPECT_EQ(*received, XferOutcome::received(kSize)) << received->debug();
  auto put = pushed.get();
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_TRUE(read_file(root_ / "in" / "late.bin") == src);
}

// A serving brain that never comes: the pusher's sends find no credit and
// fail at their bound, with its text and not a gap, and the stream costs
// the serving node no more than its share. The file is far larger than
// what the pusher's node takes in before the stall (its queue and send
// buffer): the pusher once went on sending after the first failure, each
// send failing again with an event of its own that it did not read, until
// its node, blocked writing them to it, gave its channel up 30 s later.
TEST_F(SmallBudget,
       a_push_whose_serving_brain_never_comes_fails_at_its_bound_and_holds_only_its_share) {
  auto& host_b = dynamic_cast<nethost::Host&>(*nodes_->node_b->net_host());
  host_b.set_op_bound(2s);
  write_file(dir_ / "local.bin", payload(std::size_t{48} << 20));
  auto pushed = push_async(dir_ / "local.bin", "in/never.bin", "s4");
  const auto s = incoming();
  EXPECT_TRUE(eventually_within(60s, [&] { return arrived_at_a() >= kArrived; }))
      << "the serving node holds " << arrived_at_a() << " bytes of the push";
  if (pushed.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the pusher never failed";
    (void)serve(*a_, s);  // lets it end
  }
  auto put = pushed.get();
  ASSERT_FALSE(put);
  EXPECT_TRUE(
      put.error().message.ends_with("broker QUIC op exceeded the 2s bound (peer unresponsive) — "
                                    "failing as an ordinary per-peer error"))
      << put.error().message;
  // Its reads' buffers may each have a little room beyond their bytes.
  EXPECT_LE(host_a().backlog_bytes(), host_a().backlog_share() + 16 * 1024);
  EXPECT_LE(host_a().backlog_share(), kBudget / 4);
  // The pusher stopped at the failure and its channel is as sound as
  // before: no failure of the sends after it is left for its next call.
  auto status = brain::net_status(*b_);
  EXPECT_TRUE(status) << status.error().message;
}

TEST_F(Quic, push_resumes_exactly_once_after_the_receiving_brain_restarts) {
  const std::string src = payload(kBig);
  write_file(dir_ / "local.bin", src);
  auto pushed = push_async(dir_ / "local.bin", "in/drop.bin", "xferR");
  const auto s = incoming();
  const fs::path part = root_ / "in" / "drop.bin.xferR.part";
  push_first_life(*a_, s.stream_id, root_, part, "in/drop.bin", kBig);
  a_.reset();
  EXPECT_EQ(fs::file_size(part), 65536u);

  auto second = connect_brain(nodes_->name_a);
  auto out = serve(second, s);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, XferOutcome::received(kBig)) << out->debug();
  auto got = pushed.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, kBig);
  EXPECT_TRUE(read_file(root_ / "in" / "drop.bin") == src);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(counts(prog_a_, "xferR", XferDirection::Recv), Triple(kBig, kBig, "done"));
}

// A fetch into a disk far smaller than the file fails on the fetcher's
// side; the serving side hears of it and reports the transfer failed, not
// sent. The file is more than the fetching node takes in while its brain
// does not read, so the serving side's done is acknowledged only after that
// brain sent its err record and let go of the stream.
TEST_F(Quic, a_fetch_into_a_full_disk_is_failed_on_both_sides) {
  const fs::path small = dir_ / "small";
  fs::create_directories(small);
  constexpr std::size_t kDisk = std::size_t{1} << 20;
  if (auto [ok, why] = testsupport::on_small_disk(small, kDisk, [] { return true; }); !ok)
    GTEST_SKIP() << "no small disk here: " << why;
  constexpr std::size_t kFile = std::size_t{128} << 20;
  write_file(root_ / "big.bin", payload(kFile));
  auto fetched = std::async(std::launch::async, [&, op = next_op_++] {
    return testsupport::on_small_disk(small, kDisk, [&] {
      auto r = dx::fetch(*b_, conn_, "ling", "big.bin", small / "big.bin", "full", op, prog_b_);
      // The fetching brain is done with it: its node reads the rest alone.
      b_.reset();
      return r;
    });
  });
  auto out = serve(*a_, incoming());
  auto [got, why] = fetched.get();
  ASSERT_TRUE(got) << why;
  ASSERT_FALSE(*got);
  EXPECT_NE(got->error().message.find("no space left on device"), std::string::npos) << got->error().message;
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, XferOutcome::failed(got->error().message)) << out->debug();
  EXPECT_EQ(std::get<2>(counts(prog_a_, "full", XferDirection::Send)), "error");
  EXPECT_EQ(std::get<2>(counts(prog_b_, "full", XferDirection::Recv)), "error");
}

}  // namespace
}  // namespace zyl::daemon::tests::xfer
