// A fetch whose serving brain dies part-way (its broker connection ends)
// and a new brain that serves the same stream again from sequence 0: the
// fetcher then reads the first life's chunks, every chunk again from offset
// 0 and the done record. The fetch lands byte-identical, the second serve
// reports it sent, and neither waits for ever.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "xfer.hpp"
#include "xfer.quic/two_nodes.hpp"
#include "zyl/net/ndjson.hpp"
#include "zyl/net/xfer.hpp"
#include "zyl/proto/base64.hpp"

namespace zyl::daemon::tests::xfer {
namespace {

constexpr std::size_t kChunk = 65536;
// More than a stream window and more than a brain keeps queued at its
// node, with a last chunk that is not full.
constexpr std::size_t kSize = (std::size_t{20} << 20) + 4321;
constexpr std::size_t kChunks = (kSize + kChunk - 1) / kChunk;
// Waits for events, generously; never a timing under test.
constexpr auto kPatience = 180s;

// A call on a thread of its own. A call still running past the patience is
// a hang: the test process ends there, failed, instead of blocking the run
// (the call cannot be taken back, and the nodes cannot go while it runs).
template <class T>
class Bounded {
 public:
  template <class F>
  explicit Bounded(const char* what, F body) : what_(what) {
    auto p = std::make_shared<std::promise<T>>();
    result_ = p->get_future();
    std::thread([p, body = std::move(body)]() mutable { p->set_value(body()); }).detach();
  }
  T get() {
    if (result_.wait_for(kPatience) != std::future_status::ready) {
      std::fprintf(stderr, "%s did not end within %lld s: it hangs\n", what_,
                   static_cast<long long>(kPatience.count()));
      std::fflush(stderr);
      std::_Exit(1);
    }
    return result_.get();
  }

 private:
  const char* what_;
  std::future<T> result_;
};

class ServingBrainDies : public testsupport::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    nodes_.emplace(start_two_nodes("zyl-xfer-reserve-"));
    b_.emplace(connect_brain(nodes_->name_b));
    auto first = connect_brain(nodes_->name_a);
    const auto status_a = need(brain::net_status(first), "a status");
    conn_ = need(brain::net_dial(*b_, status_a.addr, 1), "dial").conn_id;
    root_ = dir_ / "root";
    fs::create_directories(root_);
  }

  // The first serving brain: reads the stream from 0 up to the fetch
  // record, sends the file's first `chunks` chunk records as serve would,
  // and returns; its caller then drops it, which ends its broker
  // connection with the rest of the transfer unsent.
  static void serve_first_life(brain::BrainClient& c, std::uint64_t stream, const std::string& src,
                               std::size_t chunks) {
    need(brain::net_stream_subscribe(c, stream, 0), "life1 subscribe");
    auto decoder = net::ndjson::new_decoder();
    for (;;) {
      auto event = need(brain::next_event(c), "life1 event");
      if (auto* err = std::get_if<msg::ErrorEvent>(&event))
        fail("life1 broker error", err->message);
      auto* data = std::get_if<msg::StreamDataChunk>(&event);
      if (data == nullptr || data->stream_id != stream) continue;
      for (auto& record :
           net::ndjson::decode_lines<net::xfer::XferRecord>(decoder, as_text(data->data))) {
        auto* f = std::get_if<net::xfer::Fetch>(&record.body);
        if (!f) continue;
        for (std::size_t i = 0; i < chunks; ++i) {
          const std::size_t at = i * kChunk;
          const std::string_view bytes = std::string_view(src).substr(at, kChunk);
          const auto line = net::ndjson::encode_line(
              net::xfer::XferRecord{net::xfer::Chunk{f->xfer_id, at, base64::encode(bytes)}});
          need(brain::net_stream_send(c, stream, as_bytes(line), std::nullopt, false),
               "life1 send");
        }
        return;
      }
    }
  }

  // A new brain serves the stream from 0: the serve says the file went, and
  // the fetch lands it whole.
  void serve_again_and_land(const StreamMatch& s, Bounded<IoResult<std::uint64_t>>& fetched, const fs::path& dest,
                            const std::string& src) {
    Bounded<IoResult<XferOutcome>> served("the second serve", [this, s] {
      auto second = connect_brain(nodes_->name_a);
      return dx::serve(second, s.stream_id, "ling", s.remote_id_hex, 0, root_, dir_ / "progress-a");
    });
    auto out = served.get();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, XferOutcome::sent(kSize)) << out->debug();
    auto got = fetched.get();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, kSize);
    EXPECT_TRUE(read_file(dest) == src);
  }

  std::optional<TwoNodes> nodes_;
  std::optional<brain::BrainClient> b_;
  std::uint64_t conn_ = 0;
  fs::path root_;
};

TEST_F(ServingBrainDies, a_new_brain_serves_the_fetch_again_from_0_and_it_lands) {
  const std::string src = payload(kSize);
  write_file(root_ / "big.bin", src);
  // Chunks the first life sends before it dies: none (it read the request
  // only), a few, and most of the file (past what its node keeps queued).
  const std::size_t cases[] = {0, 3, kChunks - 2};
  std::uint64_t op = 2;
  std::vector<std::uint64_t> seen;
  for (const std::size_t first_chunks : cases) {
    SCOPED_TRACE(fmt::format("the first brain sent {} chunks", first_chunks));
    const std::string id = fmt::format("re{}", first_chunks);
    const fs::path dest = dir_ / "fetched" / (id + ".bin");
    Bounded<IoResult<std::uint64_t>> fetched("the fetch", [this, dest, id, op = op++] {
      return dx::fetch(*b_, conn_, "ling", "big.bin", dest, id, op, dir_ / "progress-b");
    });
    StreamMatch s;
    {
      auto first = connect_brain(nodes_->name_a);
      s = wait_for_stream_excluding(first, seen, testsupport::kPatientStreamPolls);
      seen.push_back(s.stream_id);
      serve_first_life(first, s.stream_id, src, first_chunks);
    }
    serve_again_and_land(s, fetched, dest, src);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(fs::exists(dx::temp_path(dest, id)));
  }
}

// Nodes whose backlogs share 2 MiB, so that other transfers take the room
// of reads already given.
class ServingBrainDiesSmallBudget : public ServingBrainDies {
 protected:
  void SetUp() override {
    ::setenv("ZYL_BACKLOG_BUDGET_MIB", "2", 1);
    ServingBrainDies::SetUp();
  }
  void TearDown() override {
    ::unsetenv("ZYL_BACKLOG_BUDGET_MIB");
    ServingBrainDies::TearDown();
  }

  // Another brain on each node: B sends A far more than the budget on a
  // stream of its own, once a brain of A reads it (a stream nobody reads
  // yet would lose its own first reads), and that brain reads it all.
  // `excluded`: the streams at A already taken.
  void press(std::span<const std::uint64_t> excluded) {
    auto sender = connect_brain(nodes_->name_b);
    const auto opened = need(brain::net_stream_open(sender, conn_, 100), "press open");
    need(brain::net_stream_send(sender, opened.stream_id, as_bytes("hello\n"), std::nullopt, false),
         "press hello");
    auto reader = connect_brain(nodes_->name_a);
    const auto s = wait_for_stream_excluding(reader, excluded, testsupport::kPatientStreamPolls);
    need(brain::net_stream_subscribe(reader, s.stream_id, 0), "press subscribe");
    const std::string piece(kChunk - 1, 'p');
    const std::size_t pieces = kSize / kChunk;
    Bounded<bool> sent("the pressing sends", [&sender, &piece, pieces, id = opened.stream_id] {
      for (std::size_t i = 0; i < pieces; ++i)
        if (!brain::net_stream_send(sender, id, as_bytes(piece + "\n"), std::nullopt,
                                    i + 1 == pieces))
          return false;
      return true;
    });
    std::size_t got = 0;
    for (;;) {
      auto event = need(brain::next_event(reader), "press read");
      if (auto* err = std::get_if<msg::ErrorEvent>(&event))
        fail("press broker error", err->message);
      if (auto* d = std::get_if<msg::StreamDataChunk>(&event); d && d->stream_id == s.stream_id)
        got += d->data.size();
      if (auto* e = std::get_if<msg::NetStreamEof>(&event); e && e->stream_id == s.stream_id) break;
    }
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(got, 6 + pieces * kChunk);
  }
};

// The fetch's request is all its stream carries, and its brain was given it
// and died. Another stream through the same node's backlogs needs their room:
// the request must still be there for the brain that serves the stream from 0,
// which once waited for it for ever, and so did the fetch.
TEST_F(ServingBrainDiesSmallBudget, the_request_a_dead_brain_was_given_stays_for_the_next_one) {
  const std::string src = payload(kSize);
  write_file(root_ / "big.bin", src);
  write_file(dir_ / "local.bin", src);
  const fs::path dest = dir_ / "fetched.bin";
  Bounded<IoResult<std::uint64_t>> fetched("the fetch", [this, dest] {
    return dx::fetch(*b_, conn_, "ling", "big.bin", dest, "kept", 2, dir_ / "progress-b");
  });
  StreamMatch s;
  {
    auto first = connect_brain(nodes_->name_a);
    s = wait_for_stream_excluding(first, {}, testsupport::kPatientStreamPolls);
    serve_first_life(first, s.stream_id, src, 0);
  }

  const std::uint64_t seen[] = {s.stream_id};
  press(seen);

  serve_again_and_land(s, fetched, dest, src);
}

}  // namespace
}  // namespace zyl::daemon::tests::xfer
