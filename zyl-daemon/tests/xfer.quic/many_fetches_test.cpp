// A brain that keeps one connection for many transfers: each transfer's
// stream ends both ways and gives its credit back, so the 257th and later
// transfers land like the first; so do those after brains that died
// mid-transfer, whose streams end once the connection needs their slots.
#include <atomic>
#include <future>
#include <thread>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "xfer.hpp"
#include "xfer.quic/two_nodes.hpp"
#include "zyl/daemon/nethost_host.hpp"
#include "zyl/net/ndjson.hpp"
#include "zyl/net/xfer.hpp"
#include "zyl/proto/base64.hpp"

namespace zyl::daemon::tests::xfer {
namespace {

namespace quic = zyl::platform::quic;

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
    const auto s = wait_for_stream_excluding(*a_, seen, testsupport::kPatientStreamPolls);
    seen.push_back(s.stream_id);
    auto out = dx::serve(*a_, s.stream_id, "ling", s.remote_id_hex, 0, root_, dir_ / "progress-a");
    ASSERT_TRUE(out) << i << ": " << out.error().message;
    EXPECT_EQ(*out, XferOutcome::sent(13)) << i << ": " << out->debug();
    auto got = fetched.get();
    ASSERT_TRUE(got) << i << ": " << got.error().message;
    ASSERT_EQ(testsupport::read_file(dest), "a small file\n") << i;
  }
}

// Fetches served at once, each by a brain of its own: what their sends hold
// on the serving node (queued for the network, and in the streams' send
// buffers) once grew by 12 MiB a fetch, outside any bound, so that 64 of
// them took 800 MiB. They share the host's bounds now, and all land.
TEST_F(ManyFetches, fetches_served_at_once_share_the_bound_of_what_their_sends_hold_and_all_land) {
  constexpr int kFetches = 16;
  constexpr std::size_t kSize = (std::size_t{8} << 20) + 4321;
  const std::string src = testsupport::payload(kSize);
  testsupport::write_file(root_ / "big.bin", src);
  auto& host_a = dynamic_cast<nethost::Host&>(*nodes_->node_a->net_host());
  const quic::TransportConfig quic_defaults;
  // The queues' whole bound, which one send (a chunk record at most) may
  // pass when it goes alone.
  constexpr std::uint64_t kRecord = 96u << 10;
  const std::uint64_t bound = nethost::kSendQueueBytes + nethost::kSendQueueReserve + kRecord +
                              quic_defaults.endpoint_send_buffer +
                              kFetches * quic_defaults.min_send_buffer;

  std::atomic<bool> over{false};
  std::atomic<std::uint64_t> most{0};
  std::thread sampler([&] {
    while (!over) {
      most = std::max<std::uint64_t>(most, host_a.sends_held());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::future<IoResult<std::uint64_t>>> fetched;
  for (int i = 0; i < kFetches; ++i)
    fetched.push_back(std::async(std::launch::async, [&, i, o = op_++] {
      auto c = connect_brain(nodes_->name_b);
      return dx::fetch(c, conn_, "ling", "big.bin", dir_ / "got" / fmt::format("{}.bin", i), fmt::format("c{}", i),
                       o, dir_ / "progress-b");
    }));
  std::vector<std::future<IoResult<XferOutcome>>> served;
  std::vector<std::uint64_t> seen;
  while (static_cast<int>(seen.size()) < kFetches) {
    const auto s = wait_for_stream_excluding(*a_, seen, testsupport::kPatientStreamPolls);
    seen.push_back(s.stream_id);
    served.push_back(std::async(std::launch::async, [&, s] {
      auto c = connect_brain(nodes_->name_a);
      return dx::serve(c, s.stream_id, "ling", s.remote_id_hex, 0, root_, dir_ / "progress-a");
    }));
  }
  for (auto& f : served) {
    auto out = f.get();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, XferOutcome::sent(kSize)) << out->debug();
  }
  for (int i = 0; i < kFetches; ++i) {
    auto got = fetched[i].get();
    ASSERT_TRUE(got) << i << ": " << got.error().message;
    EXPECT_TRUE(testsupport::read_file(dir_ / "got" / fmt::format("{}.bin", i)) == src) << i;
  }
  over = true;
  sampler.join();
  EXPECT_LE(most.load(), bound) << "at most " << most.load();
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
    const auto s = wait_for_stream_excluding(*a_, seen, testsupport::kPatientStreamPolls);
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

// What a push or a fetch sends before it waits for the peer's answer, sent
// by a brain that then dies without a word: its socket closes with the
// stream still open on its side.
void die_mid_transfer(const std::string& node, std::uint64_t conn, std::uint64_t op, bool push,
                      const std::string& id, const std::string& content) {
  using net::xfer::XferRecord;
  auto dying = connect_brain(node);
  auto opened = brain::net_stream_open(dying, conn, op);
  ASSERT_TRUE(opened) << opened.error().message;
  const std::uint64_t sid = opened->stream_id;
  ASSERT_TRUE(brain::net_stream_subscribe(dying, sid, 0));
  std::vector<XferRecord> records;
  if (push) {
    records.push_back(XferRecord{net::xfer::Push{"in/" + id, content.size(), id, "ling"}});
    records.push_back(XferRecord{net::xfer::Chunk{id, 0, base64::encode(content)}});
    records.push_back(XferRecord{net::xfer::Done{id, content.size()}});
  } else {
    records.push_back(XferRecord{net::xfer::Fetch{"small.txt", id, "ling"}});
  }
  for (const auto& r : records) {
    const std::string line = net::ndjson::encode_line(r);
    const std::vector<std::uint8_t> bytes(line.begin(), line.end());
    ASSERT_TRUE(brain::net_stream_send(dying, sid, bytes, std::nullopt, false));
  }
}

// Pushes and fetches of one small file from B to A, whose requesting brains
// may die mid-transfer; A's brain serves each new stream.
class DyingBrains : public ManyFetches {
 protected:
  const std::string content_ = "a small file\n";

  void SetUp() override {
    ManyFetches::SetUp();
    testsupport::write_file(root_ / "small.txt", content_);
    testsupport::write_file(dir_ / "local.txt", content_);
  }

  XferOutcome answered(bool push) const {
    return push ? XferOutcome::received(content_.size()) : XferOutcome::sent(content_.size());
  }
  IoResult<XferOutcome> serve_next() {
    const auto s = wait_for_stream_excluding(*a_, seen_, testsupport::kPatientStreamPolls);
    seen_.push_back(s.stream_id);
    return dx::serve(*a_, s.stream_id, "ling", s.remote_id_hex, 0, root_, dir_ / "progress-a");
  }
  IoResult<std::uint64_t> transfer(brain::BrainClient& c, bool push, const std::string& id, std::uint64_t op) {
    return push ? dx::push(c, conn_, "ling", dir_ / "local.txt", "in/" + id, id, op, dir_ / "progress-b")
                : dx::fetch(c, conn_, "ling", "small.txt", dir_ / "got" / id, id, op, dir_ / "progress-b");
  }
  fs::path landed(bool push, const std::string& id) const { return push ? root_ / "in" / id : dir_ / "got" / id; }

  std::vector<std::uint64_t> seen_;
};

// Each once held one of the connection's 256 stream slots for good: the
// peer answered and ended its side, but the dead brain never ended ours.
// The transfer after 260 of them lands.
TEST_F(DyingBrains, transfers_whose_requesting_brains_die_mid_transfer_leave_the_connection_usable) {
  for (const bool push : {true, false}) {
    SCOPED_TRACE(push ? "pushes" : "fetches");
    for (int i = 0; i < 260; ++i) {
      die_mid_transfer(nodes_->name_b, conn_, op_++, push, fmt::format("{}{}", push ? "p" : "f", i), content_);
      if (HasFatalFailure()) return;
      auto out = serve_next();
      ASSERT_TRUE(out) << i << ": " << out.error().message;
      ASSERT_EQ(*out, answered(push)) << i << ": " << out->debug();
    }
    const std::string id = push ? "last-push" : "last-fetch";
    auto requested = std::async(std::launch::async, [&, o = op_++] { return transfer(*b_, push, id, o); });
    auto out = serve_next();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, answered(push)) << out->debug();
    auto got = requested.get();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, content_.size());
    EXPECT_EQ(testsupport::read_file(landed(push, id)), content_);
  }
}

// A brain that died mid-transfer, its peer answered: a new brain that runs
// the same transfer with the same op_id gets the same stream, replays the
// answer from its start, and the file lands once.
TEST_F(DyingBrains, a_new_brain_resumes_a_transfer_whose_brain_died_and_it_lands_once) {
  for (const bool push : {true, false}) {
    SCOPED_TRACE(push ? "push" : "fetch");
    const std::string id = push ? "resumed-push" : "resumed-fetch";
    const std::uint64_t op = op_++;
    die_mid_transfer(nodes_->name_b, conn_, op, push, id, content_);
    if (HasFatalFailure()) return;
    auto out = serve_next();
    ASSERT_TRUE(out) << out.error().message;
    const auto streams_at_a = need(brain::net_streams(*a_), "streams").size();

    auto again = connect_brain(nodes_->name_b);
    auto got = transfer(again, push, id, op);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, content_.size());
    EXPECT_EQ(testsupport::read_file(landed(push, id)), content_);
    EXPECT_FALSE(fs::exists(dx::temp_path(landed(push, id), id)));
    // No second stream reached A: the transfer was served once.
    EXPECT_EQ(need(brain::net_streams(*a_), "streams").size(), streams_at_a);
  }
}

}  // namespace
}  // namespace zyl::daemon::tests::xfer
