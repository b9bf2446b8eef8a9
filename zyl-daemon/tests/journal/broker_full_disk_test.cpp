// The broker's network operations on a journal whose disk fills between an
// operation's PENDING and DONE lines, over real loopback QUIC: what was done
// is answered as done, and a retry with the op_id does it no second time.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "filling_disk.hpp"
#include "nethost/fixture.hpp"
#include "zyl/platform/stderr.hpp"
#include "zyl/proto/base64.hpp"

using namespace zyl;
using namespace zyl::daemon;
using namespace zyl::testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Everything the peer received on the one stream it was sent, once the
// sender has finished it.
std::string received(Node& peer) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  std::optional<std::uint64_t> sid;
  while (!sid && std::chrono::steady_clock::now() < until) {
    for (auto& s : peer.host->list_streams())
      if (s.finished) sid = s.stream_id;
    if (!sid) std::this_thread::sleep_for(2ms);
  }
  if (!sid) fatal("the peer's stream never finished");
  auto c = peer.brain();
  if (!brain::net_stream_subscribe(c, *sid, 0)) fatal("subscribe");
  std::string all;
  for (;;) {
    auto f = next_frame(c);
    if (f.kind == "net-stream-eof") return all;
    if (f.kind != "net-stream-data") fatal("unexpected " + f.kind);
    auto bytes = base64::decode(json::find(f.payload, "data_b64")->get<std::string>());
    all.append(bytes->begin(), bytes->end());
  }
}

enum class Op { Dial, Open, Send };

struct Case {
  const char* what;
  Op op;
  const char* kind;  // the journal's name of its kind
};

void fill_between_pending_and_done(const Case& c) {
  constexpr std::uint64_t kOp = 7;
  Node peer = Node::start();
  auto peer_brain = peer.brain();
  const auto addr = brain::net_status(peer_brain).value().addr;

  FillingDisk disk;
  const fs::path journal = disk.folder() / "effects.log";
  const std::string pending = fmt::format("PENDING 0 {} {}\n", kOp, c.kind);
  // The op's PENDING line ends the page; its DONE line finds no room.
  const std::string start = ignored_line(FillingDisk::kPage - pending.size());
  { std::ofstream(journal, std::ios::binary) << start; }
  Node node = Node::start(journal);
  auto b = node.brain();
  std::optional<std::uint64_t> conn, stream;
  if (c.op != Op::Dial) conn = brain::net_dial(b, addr, std::nullopt).value().conn_id;
  if (c.op == Op::Send) stream = brain::net_stream_open(b, *conn, std::nullopt).value().stream_id;
  disk.fill(journal);

  const std::string hello = "HELLO;";
  const std::vector<std::uint8_t> bytes(hello.begin(), hello.end());
  // Gives whether the op applied now, after checking that it answers with
  // the same connection or stream each time.
  auto run = [&]() -> bool {
    switch (c.op) {
      case Op::Dial: {
        auto d = brain::net_dial(b, addr, kOp);
        if (!d) return ADD_FAILURE() << d.error().message, false;
        if (!conn) conn = d->conn_id;
        EXPECT_EQ(d->conn_id, *conn);
        EXPECT_EQ(d->remote_id_hex, brain::net_status(peer_brain)->node_id_hex);
        return d->applied_now;
      }
      case Op::Open: {
        auto o = brain::net_stream_open(b, *conn, kOp);
        if (!o) return ADD_FAILURE() << o.error().message, false;
        if (!stream) stream = o->stream_id;
        EXPECT_EQ(o->stream_id, *stream);
        return o->applied_now;
      }
      case Op::Send: {
        auto s = brain::net_stream_send(b, *stream, bytes, kOp, false);
        if (!s || !*s) return ADD_FAILURE() << (s ? "no net-sent" : s.error().message), false;
        EXPECT_EQ((*s)->stream_id, *stream);
        return (*s)->applied_now;
      }
    }
    return false;
  };
  {
    platform::StderrCapture err;
    EXPECT_TRUE(run());
    EXPECT_NE(err.text().find(
                  fmt::format("JOURNAL_DONE_UNWRITTEN:{}: DONE 0 {} kept in memory until a write "
                              "succeeds: {}\n",
                              journal.string(), kOp, disk.error_text())),
              std::string::npos)
        << err.text();
  }
  // What the journal holds after the padding.
  auto records = [&] {
    const std::string all = slurp(journal);
    EXPECT_EQ(all.substr(0, start.size()), start);
    return all.substr(std::min(all.size(), start.size()));
  };
  EXPECT_FALSE(run());  // the brain's retry, on a disk still full
  EXPECT_EQ(records(), pending);

  disk.free();
  EXPECT_FALSE(run());  // and once there is room
  // The effect ran once.
  switch (c.op) {
    case Op::Dial:
      EXPECT_EQ(brain::net_status(b)->conn_count, 1u);
      break;
    case Op::Open:
      EXPECT_EQ(node.host->list_streams().size(), 1u);
      break;
    case Op::Send:  // the peer's bytes tell, below
      break;
  }

  // The held DONE line goes before the next record.
  ASSERT_TRUE(conn);
  auto next = brain::net_stream_open(b, *conn, kOp + 1);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_TRUE(next->applied_now);
  EXPECT_EQ(records(), pending + fmt::format("DONE 0 {}\nPENDING 0 {} net-send\nDONE 0 {}\n", kOp,
                                             kOp + 1, kOp + 1));
  if (c.op == Op::Send) {
    const std::string end = "END;";
    ASSERT_TRUE(brain::net_stream_send(
        b, *stream, std::vector<std::uint8_t>(end.begin(), end.end()), std::nullopt, true));
    EXPECT_EQ(received(peer), "HELLO;END;");
  }
}

TEST(BrokerOnAFullDisk,
     an_op_whose_done_line_cannot_be_written_is_answered_done_and_its_retry_does_nothing) {
  const Case cases[] = {{"net-dial", Op::Dial, "net-dial"},
                        {"net-stream-open", Op::Open, "net-send"},
                        {"net-stream-send", Op::Send, "net-send"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fill_between_pending_and_done(c);
  }
}

}  // namespace
