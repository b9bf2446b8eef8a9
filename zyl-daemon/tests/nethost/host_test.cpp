// Two nodes in one process over real loopback QUIC, each a broker with a
// network host, driven by brains over the broker's local socket; a bare QUIC
// endpoint plays the peers that misbehave.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "support/silent_udp.hpp"
#include "zyl/proto/base64.hpp"

using namespace zyl;
using namespace zyl::daemon;
using namespace zyl::testsupport;
using namespace std::chrono_literals;

namespace {

std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// What a send on `sid` fails with once a 300 ms op bound has passed.
std::string bound_passed_300ms(std::uint64_t sid) {
  return fmt::format(
      "send on stream {}: broker QUIC op exceeded the 300ms bound (peer unresponsive) — failing as an ordinary "
      "per-peer error",
      sid);
}

// `from` dials `to` through its brain; gives the dialer's conn id.
std::uint64_t dial(brain::BrainClient& from, brain::BrainClient& to) {
  auto st = brain::net_status(to);
  if (!st) fatal("status: " + st.error().message);
  auto d = brain::net_dial(from, st->addr, std::nullopt);
  if (!d) fatal("dial: " + d.error().message);
  return d->conn_id;
}

void subscribe_presence(brain::BrainClient& c, std::uint64_t from) {
  ASSERT_TRUE(brain::send_op(c, "net-presence-subscribe", json::Value{{"from_seq", from}}));
}

// Waits until the host lists a stream matching `pred` (its reader runs on the
// runtime, so data shows up there a moment after it was sent).
template <class Pred>
msg::NetStreamInfo wait_stream(nethost::Host& h, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    for (auto& s : h.list_streams())
      if (pred(s)) return s;
    std::this_thread::sleep_for(2ms);
  }
  fatal("stream never showed up");
}

std::string error_of(brain::BrainClient& c) {
  auto f = next_frame(c);
  if (f.kind != "error") return "not an error: " + f.kind + " " + json::dump(f.payload);
  return json::find(f.payload, "message")->get<std::string>();
}

TEST(NetHost, status_gives_the_ids_and_a_dial_registers_on_both_sides_connected_first) {
  Node a = Node::start(), b = Node::start();
  // Request helpers drop events that come before their reply, so presence is
  // watched by brains of their own.
  auto ba = a.brain(), bb = b.brain(), watch_a = a.brain(), watch_b = b.brain();
  subscribe_presence(watch_a, 0);
  subscribe_presence(watch_b, 0);
  auto sa = brain::net_status(ba).value(), sb = brain::net_status(bb).value();
  ASSERT_TRUE(sa.enabled);
  EXPECT_EQ(sa.node_id_hex, a.host->node_id_hex());
  EXPECT_EQ(sa.node_id_hex->size(), 64u);
  EXPECT_NE(sa.node_id_hex, sb.node_id_hex);
  EXPECT_EQ(sa.conn_count, 0u);

  auto d = brain::net_dial(bb, sa.addr, std::nullopt).value();
  EXPECT_EQ(d.conn_id, 1u);
  EXPECT_EQ(d.remote_id_hex, *sa.node_id_hex);
  ASSERT_TRUE(d.remote_addr.is_object());
  EXPECT_EQ(json::find(d.remote_addr, "node_id")->get<std::string>(), *sa.node_id_hex);

  auto pb = next_of<msg::NetPresenceEvent>(watch_b);
  EXPECT_EQ(pb, (msg::NetPresenceEvent{0, "connected", 1, *sa.node_id_hex}));
  auto pa = next_of<msg::NetPresenceEvent>(watch_a);
  EXPECT_EQ(pa, (msg::NetPresenceEvent{0, "connected", 1, *sb.node_id_hex}));
  EXPECT_EQ(brain::net_status(ba)->conn_count, 1u);
  EXPECT_EQ(brain::net_status(bb)->conn_count, 1u);
  EXPECT_EQ(a.host->conn_remote_id(1), sb.node_id_hex);

  // The acceptor's first stream event comes after "connected" on a fresh brain.
  auto s = brain::net_stream_open(bb, d.conn_id, std::nullopt).value();
  ASSERT_TRUE(brain::net_stream_send(bb, s.stream_id, bytes_of("hi\n"), std::nullopt, false));
  auto listed = wait_stream(*a.host, [](auto& i) { return i.next_seq > 0; });
  EXPECT_EQ(listed.conn_id, 1u);
  EXPECT_EQ(listed.remote_id_hex, *sb.node_id_hex);
  EXPECT_FALSE(listed.initiated_locally);
  auto fresh = a.brain();
  subscribe_presence(fresh, 0);
  ASSERT_TRUE(brain::net_stream_subscribe(fresh, listed.stream_id, 0));
  EXPECT_EQ(next_frame(fresh).kind, "net-presence-event");
  EXPECT_EQ(next_frame(fresh).kind, "net-stream-data");
}

TEST(NetHost, a_peer_that_closes_is_removed_before_disconnected_is_published) {
  Node a = Node::start();
  auto ba = a.brain();
  subscribe_presence(ba, 0);
  auto& peer = RawPeer::bind();
  auto conn = peer.connect(*a.host);
  auto up = next_of<msg::NetPresenceEvent>(ba);
  EXPECT_EQ(up.kind, "connected");
  EXPECT_EQ(up.remote_id_hex, peer.ep.id().to_hex());
  EXPECT_EQ(a.host->conn_remote_id(up.conn_id), up.remote_id_hex);

  conn.close(0, "bye");
  auto down = next_of<msg::NetPresenceEvent>(ba);
  EXPECT_EQ(down.kind, "disconnected");
  EXPECT_EQ(down.conn_id, up.conn_id);
  EXPECT_EQ(down.seq, up.seq + 1);
  EXPECT_EQ(a.host->conn_remote_id(up.conn_id), std::nullopt);
  EXPECT_EQ(a.host->conn_count(), 0u);
  // A late subscriber replays both, in order.
  auto late = a.brain();
  subscribe_presence(late, 0);
  EXPECT_EQ(next_of<msg::NetPresenceEvent>(late).kind, "connected");
  EXPECT_EQ(next_of<msg::NetPresenceEvent>(late).kind, "disconnected");
}

struct Linked {
  Node a = Node::start(), b = Node::start();
  brain::BrainClient ba = a.brain(), bb = b.brain();
  std::uint64_t conn_b = dial(bb, ba);
  // A stream opened by b; a's id of it once something arrived.
  std::uint64_t sid_b = brain::net_stream_open(bb, conn_b, std::nullopt).value().stream_id;

  void send(std::string_view text, bool finish = false) {
    if (!brain::net_stream_send(bb, sid_b, bytes_of(text), std::nullopt, finish)) fatal("send");
  }
  std::uint64_t arrived() {
    return wait_stream(*a.host, [](auto& i) { return i.next_seq > 0; }).stream_id;
  }
};

TEST(NetHost, a_peer_that_names_no_protocol_is_closed_before_it_is_routed_or_counted) {
  Node a = Node::start();
  auto watch = a.brain();
  subscribe_presence(watch, 0);
  auto& stranger = RawPeer::bind();
  auto refused = stranger.run(platform::quic::testing_connect_offering_no_protocol(stranger.ep, a.host->local_addr()));
  EXPECT_FALSE(refused.has_value()) << "a connection without a protocol was established";
  if (!refused) {
    // no_application_protocol: CRYPTO_ERROR 0x178.
    const std::string& why = refused.error().message;
    EXPECT_TRUE(why.starts_with("closed by peer: tls alert") && why.ends_with("no_application_protocol (120)")) << why;
  }

  // The next peer's connection is the node's first: the stranger took no
  // row, no id and no presence event.
  auto& peer = RawPeer::bind();
  auto conn = peer.connect(*a.host);
  auto up = next_of<msg::NetPresenceEvent>(watch);
  EXPECT_EQ(up, (msg::NetPresenceEvent{0, "connected", 1, peer.ep.id().to_hex()}));
  EXPECT_EQ(a.host->conn_count(), 1u);
  EXPECT_EQ(a.host->conn_remote_id(1), peer.ep.id().to_hex());
  conn.close(0, "done");
}

TEST(NetHost, subscribers_get_replay_then_live_data_then_eof) {
  Linked l;
  l.send("hello\n");
  const auto sid = l.arrived();
  ASSERT_TRUE(brain::net_stream_subscribe(l.ba, sid, 0));
  auto c0 = next_of<msg::StreamDataChunk>(l.ba);
  EXPECT_EQ(c0.seq, 0u);
  EXPECT_EQ(text_of(c0.data), "hello\n");
  l.send("world\n", true);
  std::string live;
  std::uint64_t next = 1;
  for (;;) {
    auto e = brain::next_event_until(l.ba, brain::request_deadline(l.ba)).value();
    if (auto* c = std::get_if<msg::StreamDataChunk>(&e)) {
      EXPECT_EQ(c->seq, next++);
      live += text_of(c->data);
    } else if (auto* eof = std::get_if<msg::NetStreamEof>(&e)) {
      EXPECT_EQ(eof->next_seq, next);
      break;
    }
  }
  EXPECT_EQ(live, "world\n");

  // A finished stream replays in full, then its eof; from next_seq, the eof alone.
  auto again = l.a.brain();
  ASSERT_TRUE(brain::net_stream_subscribe(again, sid, 0));
  std::string all;
  for (;;) {
    auto f = next_frame(again);
    if (f.kind == "net-stream-eof") break;
    ASSERT_EQ(f.kind, "net-stream-data");
    all += text_of(*base64::decode(json::find(f.payload, "data_b64")->get<std::string>()));
  }
  EXPECT_EQ(all, "hello\nworld\n");
  auto tail = l.a.brain();
  ASSERT_TRUE(brain::send_op(tail, "net-stream-subscribe", json::Value{{"stream_id", sid}, {"from_seq", next}}));
  auto only = next_frame(tail);
  EXPECT_EQ(only.kind, "net-stream-eof");
  EXPECT_EQ(json::find(only.payload, "next_seq")->get<std::uint64_t>(), next);
  EXPECT_EQ(brain::net_status(tail)->enabled, true);  // and nothing came before the reply
}

TEST(NetHost, a_from_seq_beyond_next_seq_replays_nothing_yet_live_data_flows) {
  Linked l;
  l.send("a\n");
  const auto sid = l.arrived();
  ASSERT_TRUE(brain::send_op(l.ba, "net-stream-subscribe", json::Value{{"stream_id", sid}, {"from_seq", 1000}}));
  // A reply on the same connection means the subscription is in place.
  ASSERT_TRUE(brain::net_status(l.ba));
  l.send("b\n");
  auto f = next_frame(l.ba);
  ASSERT_EQ(f.kind, "net-stream-data");
  EXPECT_EQ(json::find(f.payload, "seq")->get<std::uint64_t>(), 1u);
  EXPECT_EQ(json::find(f.payload, "data_b64")->get<std::string>(), base64::encode(bytes_of("b\n")));
}

TEST(NetHost, a_second_subscriber_takes_over_and_an_unsubscribe_naming_another_writer_does_nothing) {
  Linked l;
  l.send("1\n");
  const auto sid = l.arrived();
  ASSERT_TRUE(brain::net_stream_subscribe(l.ba, sid, 0));
  EXPECT_EQ(text_of(next_of<msg::StreamDataChunk>(l.ba).data), "1\n");

  auto second = l.a.brain();
  ASSERT_TRUE(brain::net_stream_subscribe(second, sid, 1));
  ASSERT_TRUE(brain::net_status(second));  // the take-over is done
  l.send("2\n");
  EXPECT_EQ(text_of(next_of<msg::StreamDataChunk>(second).data), "2\n");

  // A writer that is not the subscriber leaves the subscription alone.
  auto [ours, theirs] = platform::localsock::Stream::pair().value();
  auto stranger = std::make_shared<broker::ClientWriter>(std::move(ours).split().second);
  l.a.host->unsubscribe_streams(sid, stranger);
  l.send("3\n", true);
  EXPECT_EQ(text_of(next_of<msg::StreamDataChunk>(second).data), "3\n");
  EXPECT_EQ(next_of<msg::NetStreamEof>(second).next_seq, 3u);

  // The first subscriber heard nothing after the take-over.
  ASSERT_TRUE(brain::send_op(l.ba, "net-status", nullptr));
  EXPECT_EQ(next_frame(l.ba).kind, "net-status-reply");
}

// A brain takes the reads as they come (a stream whose brain is yet to
// come holds back at the reads it keeps instead), and a later one replays.
TEST(NetHost, replay_after_more_than_4096_reads_starts_above_zero) {
  Linked l;
  // Straight through the host: only the number of reads matters here.
  const std::vector<std::uint8_t> record(512, 'x');
  ASSERT_TRUE(l.b.host->send_stream(l.sid_b, record, false));
  const std::uint64_t sid = l.arrived();
  auto keeper = l.a.brain();
  ASSERT_TRUE(brain::net_stream_subscribe(keeper, sid, 0));
  auto kept = std::async(std::launch::async, [&] {
    for (;;) {
      auto e = brain::next_event_until(keeper, brain::request_deadline(keeper));
      if (!e) return false;
      if (auto* end = std::get_if<msg::NetStreamEof>(&*e); end && end->stream_id == sid) return true;
    }
  });
  std::uint64_t reads = 0;
  while (reads <= 4100) {
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(l.b.host->send_stream(l.sid_b, record, false));
    reads = wait_stream(*l.a.host, [&](auto& i) { return i.stream_id == sid; }).next_seq;
  }
  ASSERT_TRUE(l.b.host->send_stream(l.sid_b, {}, true));
  auto done = wait_stream(*l.a.host, [&](auto& i) { return i.stream_id == sid && i.finished; });
  ASSERT_TRUE(kept.get());
  ASSERT_TRUE(brain::send_op(l.ba, "net-stream-subscribe", json::Value{{"stream_id", sid}, {"from_seq", 0}}));
  auto first = next_frame(l.ba);
  ASSERT_EQ(first.kind, "net-stream-data");
  EXPECT_EQ(json::find(first.payload, "seq")->get<std::uint64_t>(), done.next_seq - 4096);
  // What BrainClient makes of it: a gap.
  auto c = l.a.brain();
  ASSERT_TRUE(brain::net_stream_subscribe(c, sid, 0));
  auto e = brain::next_event_until(c, brain::request_deadline(c));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, fmt::format("stream {} gap: got seq {} want 0", sid, done.next_seq - 4096));
}

// Enough reads that a stream's backlog spans several slabs; a pattern whose
// period is no power of two shows any read misplaced or reused.
TEST(NetHost, a_fast_stream_arrives_byte_identical_live_and_in_replay_over_quic_and_the_pipe) {
  std::vector<std::uint8_t> data(5u << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  auto receive_all = [](brain::BrainClient& c, std::uint64_t sid) {
    std::vector<std::uint8_t> got;
    for (;;) {
      auto e = brain::next_event_until(c, brain::request_deadline(c));
      if (!e) fatal("next event: " + e.error().message);
      if (auto* d = std::get_if<msg::StreamDataChunk>(&*e); d && d->stream_id == sid)
        got.insert(got.end(), d->data.begin(), d->data.end());
      if (auto* eof = std::get_if<msg::NetStreamEof>(&*e); eof && eof->stream_id == sid) return got;
    }
  };
  for (bool loopback : {false, true}) {
    SCOPED_TRACE(loopback ? "pipe" : "quic");
    Linked l;
    brain::BrainClient& sender = loopback ? l.ba : l.bb;
    std::uint64_t send_sid = l.sid_b, recv_sid = 0;
    if (loopback) {
      ASSERT_TRUE(brain::send_op(l.ba, "net-dial-loopback", nullptr));
      const auto conn = next_of<msg::NetDialed>(l.ba).conn_id;
      send_sid = brain::net_stream_open(l.ba, conn, std::nullopt).value().stream_id;
      recv_sid = send_sid - 1;
    }
    std::thread feed([&] {
      for (std::size_t off = 0; off < data.size(); off += 64 * 1024) {
        std::span<const std::uint8_t> part(data.data() + off, std::min<std::size_t>(64 * 1024, data.size() - off));
        if (!brain::net_stream_send(sender, send_sid, part, std::nullopt, off + part.size() == data.size()))
          fatal("send");
      }
    });
    if (!loopback) recv_sid = l.arrived();
    auto live = l.a.brain();
    ASSERT_TRUE(brain::net_stream_subscribe(live, recv_sid, 0));
    EXPECT_TRUE(receive_all(live, recv_sid) == data);
    feed.join();
    auto replay = l.a.brain();
    ASSERT_TRUE(brain::net_stream_subscribe(replay, recv_sid, 0));
    EXPECT_TRUE(receive_all(replay, recv_sid) == data);
  }
}

// Sends without op_id run while the broker reads on: their failures still
// come in order, before the reply to any later request, and also when the
// brain asks nothing more.
TEST(NetHost, queued_send_failures_come_in_order_before_later_replies_and_without_them) {
  Linked l;
  for (int i = 0; i < 3; ++i) {
    l.send("ok\n");
    ASSERT_TRUE(brain::net_stream_send(l.bb, 900 + i, bytes_of("lost\n"), std::nullopt, false));
  }
  ASSERT_TRUE(brain::send_op(l.bb, "net-status", nullptr));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(error_of(l.bb), fmt::format("no such stream {}", 900 + i));
  EXPECT_EQ(next_frame(l.bb).kind, "net-status-reply");
  ASSERT_TRUE(brain::net_stream_send(l.bb, 990, bytes_of("lost\n"), std::nullopt, true));
  EXPECT_EQ(error_of(l.bb), "no such stream 990");
  // What went through arrived whole and in order.
  l.send("end\n", true);
  const auto sid = l.arrived();
  ASSERT_TRUE(brain::net_stream_subscribe(l.ba, sid, 0));
  std::string got;
  for (;;) {
    auto e = brain::next_event_until(l.ba, brain::request_deadline(l.ba)).value();
    if (auto* c = std::get_if<msg::StreamDataChunk>(&e)) got += text_of(c->data);
    if (std::holds_alternative<msg::NetStreamEof>(e)) break;
  }
  EXPECT_EQ(got, "ok\nok\nok\nend\n");
}

// The broker decodes each send into the buffer of one that ended: sends of
// every size, up and down, with failing ones between them, arrive whole and
// in order, and each failure is still reported in its place.
TEST(NetHost, queued_sends_of_mixed_sizes_arrive_whole_and_failures_keep_their_place) {
  Linked l;
  const std::size_t sizes[] = {87382, 1, 200000, 3, 65536, 0, 5, 87381, 2, 131072};
  std::vector<std::uint8_t> sent;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::vector<std::uint8_t> part(sizes[i]);
    for (std::size_t k = 0; k < part.size(); ++k) part[k] = static_cast<std::uint8_t>((sent.size() + k) % 251);
    ASSERT_TRUE(brain::net_stream_send(l.bb, l.sid_b, part, std::nullopt, false));
    sent.insert(sent.end(), part.begin(), part.end());
    if (i % 3 == 1) {
      ASSERT_TRUE(brain::net_stream_send(l.bb, 900 + i, part, std::nullopt, false));
    }
  }
  ASSERT_TRUE(brain::net_stream_send(l.bb, l.sid_b, {}, std::nullopt, true));
  ASSERT_TRUE(brain::send_op(l.bb, "net-status", nullptr));
  for (std::size_t i = 1; i < std::size(sizes); i += 3) {
    EXPECT_EQ(error_of(l.bb), fmt::format("no such stream {}", 900 + i));
  }
  EXPECT_EQ(next_frame(l.bb).kind, "net-status-reply");
  const auto sid = l.arrived();
  ASSERT_TRUE(brain::net_stream_subscribe(l.ba, sid, 0));
  std::vector<std::uint8_t> got;
  for (;;) {
    auto e = brain::next_event_until(l.ba, brain::request_deadline(l.ba)).value();
    if (auto* c = std::get_if<msg::StreamDataChunk>(&e)) got.insert(got.end(), c->data.begin(), c->data.end());
    if (std::holds_alternative<msg::NetStreamEof>(e)) break;
  }
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

TEST(NetHost, unknown_conns_and_streams_get_the_not_found_texts) {
  Node a = Node::start();
  auto c = a.brain();
  struct Case {
    const char* kind;
    json::Value payload;
    const char* want;
  };
  const Case cases[] = {
      {"net-stream-open", {{"conn_id", 99}}, "no such conn 99"},
      {"net-stream-send", {{"stream_id", 98}, {"data_b64", "eA=="}, {"finish", false}}, "no such stream 98"},
      {"net-stream-subscribe", {{"stream_id", 97}, {"from_seq", 0}}, "no such stream 97"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(brain::send_op(c, k.kind, k.payload));
    EXPECT_EQ(error_of(c), k.want) << k.kind;
  }
  EXPECT_EQ(a.host->open_stream(99).error().kind, ErrorKind::NotFound);
  EXPECT_EQ(a.host->send_stream(98, {}, true).error().kind, ErrorKind::NotFound);
}

TEST(NetHost, a_dial_to_a_silent_udp_port_ends_at_the_10s_bound) {
  Node a = Node::start();
  SilentUdpPort port;
  ASSERT_NE(port.port(), 0);
  auto other = Node::start();  // a real id that nobody answers for at that port
  json::Value addr{{"node_id", other.host->node_id_hex()},
                   {"relay_url", nullptr},
                   {"direct_addresses", json::Value::array({port.where()})}};
  auto c = a.brain();
  EXPECT_EQ(a.host->op_bound(), 10s);
  auto d = brain::net_dial(c, addr, std::nullopt);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message,
            fmt::format("dial {} at 127.0.0.1:{}: it did not answer within 10s: broker QUIC op exceeded the 10s "
                        "bound (peer unresponsive) — failing as an ordinary per-peer error",
                        other.host->node_id_hex(), port.port()));
  EXPECT_EQ(a.host->conn_count(), 0u);
}

TEST(NetHost, op_ids_repeated_after_a_broker_restart_get_the_already_applied_texts) {
  const auto journal = temp_dir("nh-restart") / "effects.log";
  Node first = Node::start(journal), peer = Node::start();
  auto c = first.brain(), p = peer.brain();
  auto addr = brain::net_status(p)->addr;
  auto d = brain::net_dial(c, addr, 1).value();
  EXPECT_TRUE(d.applied_now);
  auto o = brain::net_stream_open(c, d.conn_id, 2).value();
  EXPECT_TRUE(o.applied_now);
  // Repeats on the same broker answer from the op_id maps.
  EXPECT_FALSE(brain::net_dial(c, addr, 1)->applied_now);
  EXPECT_EQ(brain::net_stream_open(c, d.conn_id, 2)->stream_id, o.stream_id);

  Node second = Node::start(journal);
  auto c2 = second.brain();
  auto d2 = brain::net_dial(c2, addr, 1);
  ASSERT_FALSE(d2);
  EXPECT_EQ(d2.error().message,
            "net-dial op already applied but its connection is no longer held (broker restarted); retry with a "
            "fresh op_id");
  auto o2 = brain::net_stream_open(c2, d.conn_id, 2);
  ASSERT_FALSE(o2);
  EXPECT_EQ(o2.error().message,
            "stream-open op already applied but its stream is no longer held (broker restarted); retry with a "
            "fresh op_id");
}

TEST(NetHost, loopback_streams_are_joined_by_a_pipe_and_the_pseudo_connection_is_made_once) {
  Node a = Node::start();
  auto c = a.brain();
  subscribe_presence(c, 0);
  ASSERT_TRUE(brain::send_op(c, "net-dial-loopback", nullptr));
  auto d1 = next_of<msg::NetDialed>(c);
  ASSERT_TRUE(brain::send_op(c, "net-dial-loopback", nullptr));
  auto d2 = next_of<msg::NetDialed>(c);
  EXPECT_EQ(d1.conn_id, d2.conn_id);
  EXPECT_EQ(d1.remote_id_hex, a.host->node_id_hex());
  EXPECT_TRUE(d1.remote_addr.is_null());
  EXPECT_EQ(brain::net_status(c)->conn_count, 1u);

  auto s = brain::net_stream_open(c, d1.conn_id, std::nullopt).value();
  auto streams = brain::net_streams(c).value();
  ASSERT_EQ(streams.size(), 2u);
  std::uint64_t far = 0;
  for (auto& i : streams) {
    EXPECT_EQ(i.conn_id, d1.conn_id);
    if (!i.initiated_locally) far = i.stream_id;
  }
  EXPECT_EQ(far, s.stream_id - 1);
  ASSERT_TRUE(brain::net_stream_subscribe(c, far, 0));
  ASSERT_TRUE(brain::net_stream_send(c, s.stream_id, bytes_of("ping"), std::nullopt, true));
  // The first event is the data: the pseudo-connection publishes no presence.
  auto e = brain::next_event_until(c, brain::request_deadline(c)).value();
  ASSERT_TRUE(std::holds_alternative<msg::StreamDataChunk>(e));
  EXPECT_EQ(text_of(std::get<msg::StreamDataChunk>(e).data), "ping");
  EXPECT_EQ(next_of<msg::NetStreamEof>(c).next_seq, 1u);
}

// A node watched by a brain subscribed to presence, with a bare QUIC peer
// connected to it and the connection's id as that brain learned it.
class NetHostPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    subscribe_presence(c, 0);
    ASSERT_FALSE(HasFatalFailure());
    conn = peer.connect(*a.host);
    conn_id = next_of<msg::NetPresenceEvent>(c).conn_id;
  }

  Node a = Node::start();
  brain::BrainClient c = a.brain();
  RawPeer& peer = RawPeer::bind();
  platform::quic::Connection conn;
  std::uint64_t conn_id = 0;
};

// A peer that takes the data of a stream and never reads it.
TEST_F(NetHostPeer, a_send_abandoned_at_its_bound_resets_the_stream_and_later_sends_fail) {
  const auto sid = a.host->open_stream(conn_id).value();
  a.host->set_op_bound(300ms);
  const std::vector<std::uint8_t> big(32u << 20, 'z');
  auto first = a.host->send_stream(sid, big, false);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, bound_passed_300ms(sid));
  a.host->set_op_bound(10s);
  for (bool finish : {false, true}) {
    auto later = a.host->send_stream(sid, bytes_of("next record\n"), finish);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message,
              fmt::format("stream {} cannot send: an earlier send did not finish within its bound, so its sending "
                          "side was reset",
                          sid));
  }
  // The peer never sees a clean end after the cut-off record: its reads fail.
  auto reads_end_in_reset = [](platform::quic::Connection cn) -> platform::Task<bool> {
    auto s = co_await cn.accept_bi();
    if (!s) co_return false;
    for (;;) {
      auto r = co_await s->second.read_chunk();
      if (!r) co_return true;
      if (!*r) co_return false;
    }
  };
  auto task = reads_end_in_reset(conn);
  EXPECT_TRUE(peer.run(std::move(task)));
}

// A peer that takes a stream's first window and never reads it: a send it
// grants no credit for fails at its bound, named, instead of being taken
// into the send buffer where nothing waits on it while its brain waits for
// an answer that cannot come.
TEST(NetHostCredit, a_send_the_peer_grants_no_credit_for_fails_at_its_bound) {
  Node a = Node::start();
  brain::BrainClient c = a.brain();
  subscribe_presence(c, 0);
  ASSERT_FALSE(HasFatalFailure());
  auto narrow = std::make_shared<platform::quic::TransportConfig>();
  narrow->stream_window = narrow->max_stream_window = 1 << 20;
  RawPeer& peer = RawPeer::bind({"zyl-core/net/0"}, narrow);
  auto conn = peer.connect(*a.host);
  const auto conn_id = next_of<msg::NetPresenceEvent>(c).conn_id;
  const auto sid = a.host->open_stream(conn_id).value();
  const std::vector<std::uint8_t> window(narrow->stream_window, 'w');
  ASSERT_TRUE(a.host->send_stream(sid, window, false));
  a.host->set_op_bound(300ms);
  // The send buffer has room for it; the peer's credit does not.
  auto more = a.host->send_stream(sid, bytes_of("done\n"), false);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message, bound_passed_300ms(sid));
}

// A peer that reads slowly but steadily: each send waits longer than the
// bound for the credit its first byte needs, yet the peer grants some well
// within the bound all along, so none fails.
TEST(NetHostCredit, sends_to_a_peer_that_reads_slowly_but_steadily_never_fail_at_the_bound) {
  Node a = Node::start();
  brain::BrainClient c = a.brain();
  subscribe_presence(c, 0);
  ASSERT_FALSE(HasFatalFailure());
  constexpr std::size_t kWindow = 64u << 10;
  constexpr std::size_t kSend = 1u << 20;
  constexpr std::size_t kSends = 3;
  auto narrow = std::make_shared<platform::quic::TransportConfig>();
  narrow->stream_window = narrow->max_stream_window = kWindow;
  RawPeer& peer = RawPeer::bind({"zyl-core/net/0"}, narrow);
  auto conn = peer.connect(*a.host);
  const auto conn_id = next_of<msg::NetPresenceEvent>(c).conn_id;
  const auto sid = a.host->open_stream(conn_id).value();
  // A window at a time, a pause after each: a megabyte takes about a second.
  auto slow_reader = [](platform::quic::Connection cn) -> platform::Task<std::size_t> {
    auto s = co_await cn.accept_bi();
    if (!s) co_return 0;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::vector<std::uint8_t> buf(kWindow);
    std::size_t got = 0;
    while (got < kSend * kSends) {
      auto r = co_await s->second.read_exact(buf);
      if (!r) co_return got;
      got += buf.size();
      pause.expires_after(60ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return got;
  };
  auto read = std::async(std::launch::async, [&] { return peer.run(slow_reader(conn)); });
  a.host->set_op_bound(600ms);
  const std::vector<std::uint8_t> block(kSend, 's');
  for (std::size_t i = 0; i < kSends; ++i) {
    auto sent = a.host->send_stream(sid, block, false);
    ASSERT_TRUE(sent) << "send " << i << ": " << sent.error().message;
  }
  a.host->set_op_bound(10s);
  EXPECT_EQ(read.get(), kSend * kSends);
}

// Queued sends of one stream share trips to the network thread, yet each
// keeps its bound: towards a peer that never reads, the send that waits for
// room past its bound fails with the bound's text, and every send queued
// behind it fails on its own with the reset's, in order, one report each.
TEST_F(NetHostPeer, queued_sends_towards_a_peer_that_never_reads_fail_one_by_one_once_a_bound_passes) {
  const auto sid = a.host->open_stream(conn_id).value();
  a.host->set_op_bound(300ms);
  // Far beyond what the peer's credit and the send buffer take (a few MiB).
  constexpr int kSends = 400;
  const std::vector<std::uint8_t> part(87382, 'q');
  auto s = a.brain();
  for (int i = 0; i < kSends; ++i) ASSERT_TRUE(brain::net_stream_send(s, sid, part, std::nullopt, false));
  ASSERT_TRUE(brain::send_op(s, "net-status", nullptr));
  const std::string bound = bound_passed_300ms(sid);
  const std::string reset =
      fmt::format("stream {} cannot send: an earlier send did not finish within its bound, so its sending side was "
                  "reset",
                  sid);
  EXPECT_EQ(error_of(s), bound);
  int failed = 1;
  for (;;) {
    auto f = next_frame(s);
    if (f.kind != "error") {
      EXPECT_EQ(f.kind, "net-status-reply");
      break;
    }
    EXPECT_EQ(json::find(f.payload, "message")->get<std::string>(), reset);
    ++failed;
  }
  // The sends that went through before the stall fit the peer's credit and
  // the send buffer: well under half of them.
  EXPECT_GT(failed, kSends / 2);
  EXPECT_LE(failed, kSends);
  a.host->set_op_bound(10s);
}

TEST_F(NetHostPeer, a_peer_may_have_a_fixed_number_of_streams_open_at_once_and_an_ended_one_gives_room) {
  // The peer keeps its receiving halves: dropping one would stop the
  // host's sending side and so end the stream.
  std::vector<platform::quic::RecvStream> kept;
  auto open_many = [](platform::quic::Connection cn, std::uint64_t n,
                      std::vector<platform::quic::RecvStream>* keep) -> platform::Task<bool> {
    for (std::uint64_t i = 0; i < n; ++i) {
      auto s = co_await cn.open_bi();
      if (!s) co_return false;
      if (!co_await s->first.write_all(std::string_view("x"))) co_return false;
      s->first = {};  // finished; the stream closes once both ends are done
      keep->push_back(std::move(s->second));
    }
    co_return true;
  };
  auto first = open_many(conn, nethost::kMaxPeerStreams, &kept);
  ASSERT_TRUE(peer.run(std::move(first)));
  auto finished_on_conn = [&] {
    std::vector<std::uint64_t> ids;
    for (auto& i : a.host->list_streams())
      if (i.conn_id == conn_id && i.finished) ids.push_back(i.stream_id);
    return ids;
  };
  for (auto until = std::chrono::steady_clock::now() + 30s;
       finished_on_conn().size() < nethost::kMaxPeerStreams && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(2ms);
  const auto ids = finished_on_conn();
  ASSERT_EQ(ids.size(), nethost::kMaxPeerStreams);
  // All of them are open while the host has not finished its side: one more waits.
  auto one_more = [](platform::quic::Connection cn, std::chrono::seconds bound) -> platform::Task<bool> {
    auto opened = co_await platform::within(bound, cn.open_bi());
    if (!opened || !*opened) co_return false;
    const std::string_view y("y");
    auto w = co_await (*opened)->first.write_all(y);
    co_return w.has_value();
  };
  auto extra = one_more(conn, 2s);
  EXPECT_FALSE(peer.run(std::move(extra)));
  // One that ends both ways gives its credit back.
  ASSERT_TRUE(a.host->send_stream(ids.front(), {}, true));
  auto later = one_more(conn, 30s);
  EXPECT_TRUE(peer.run(std::move(later)));
  std::uint64_t n = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    n = 0;
    for (auto& i : a.host->list_streams()) n += i.conn_id == conn_id;
    if (n > nethost::kMaxPeerStreams) break;
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(n, nethost::kMaxPeerStreams + 1);
}

// A peer that takes every stream and keeps both halves without reading or
// finishing, with windows far smaller than one send: each send stalls and is
// abandoned at its bound. Every such stream still ends both ways, so the
// connection opens many more of them than may be open at once, here or at
// the peer.
TEST(NetHost, streams_whose_sends_were_abandoned_at_their_bound_end_both_ways_and_give_their_slots_back) {
  constexpr std::uint64_t kCredit = 8;  // streams the peer lets be open at once
  auto cfg = std::make_shared<platform::quic::TransportConfig>();
  cfg->stream_window = cfg->max_stream_window = 64 * 1024;
  cfg->conn_window = cfg->max_conn_window = 128 * 1024;
  cfg->max_remote_bidi_streams = kCredit;
  Node a = Node::start();
  auto watch = a.brain();
  subscribe_presence(watch, 0);
  auto& peer = RawPeer::bind({"zyl-core/net/0"}, cfg);
  auto conn = peer.connect(*a.host);
  const auto conn_id = next_of<msg::NetPresenceEvent>(watch).conn_id;
  using Halves = std::pair<platform::quic::SendStream, platform::quic::RecvStream>;
  auto keep_all = [](platform::quic::Connection cn, std::shared_ptr<std::vector<Halves>> kept) -> platform::Task<void> {
    for (;;) {
      auto s = co_await cn.accept_bi();
      if (!s) co_return;
      kept->push_back(std::move(*s));
    }
  };
  peer.rt->spawn(keep_all(conn, std::make_shared<std::vector<Halves>>()));

  // Beyond the host's send buffer and the peer's window together.
  const std::vector<std::uint8_t> big(5u << 20, 'p');
  // Sends on `sid` until one was abandoned part-way, as a later send shows
  // (one whose bound passed before it began leaves the stream as it was).
  auto abandon = [&](std::uint64_t sid) {
    const std::string reset = fmt::format(
        "stream {} cannot send: an earlier send did not finish within its bound, so its sending side was reset", sid);
    for (int tries = 0; tries < 20; ++tries) {
      if (a.host->send_stream(sid, big, false)) return false;  // the peer took it all: no stall
      auto probe = a.host->send_stream(sid, bytes_of("x"), false);
      if (!probe && probe.error().message == reset) return true;
    }
    return false;
  };
  for (std::uint64_t done = 0; done < nethost::kMaxPeerStreams + kCredit; done += kCredit) {
    a.host->set_op_bound(10s);
    std::vector<std::uint64_t> sids;
    for (std::uint64_t k = 0; k < kCredit; ++k) {
      auto sid = a.host->open_stream(conn_id);
      ASSERT_TRUE(sid) << "stream " << done + k << ": " << sid.error().message;
      sids.push_back(*sid);
    }
    a.host->set_op_bound(50ms);
    std::atomic<std::uint64_t> abandoned{0};
    std::vector<std::thread> senders;
    for (auto sid : sids)
      senders.emplace_back([&, sid] {
        if (abandon(sid)) abandoned.fetch_add(1);
      });
    for (auto& t : senders) t.join();
    ASSERT_EQ(abandoned.load(), kCredit) << "after " << done << " streams";
  }
  a.host->set_op_bound(10s);
  auto last = a.host->open_stream(conn_id);
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_TRUE(a.host->send_stream(*last, bytes_of("still here\n"), true));
}

}  // namespace

namespace {

std::shared_ptr<nethost::Host> member_host(std::string subnet, std::uint8_t seed_byte) {
  auto o = loopback_options();
  net::mesh::SubnetMembership m;
  m.name = std::move(subnet);
  m.seed.assign(20, seed_byte);
  m.epoch = 1;
  o.membership = std::make_shared<const net::mesh::MembershipSource>([m] { return std::vector{m}; });
  return nethost::start(std::move(o)).value();
}

TEST(NetHost, with_membership_sources_only_members_are_registered) {
  auto a = member_host("lab", 7), b = member_host("lab", 7), stranger = member_host("lab", 8);
  auto d = b->dial(*nethost::wrap_addr(a->local_addr()));
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->remote_id_hex, a->node_id_hex());
  EXPECT_EQ(b->conn_count(), 1u);

  auto refused = stranger->dial(*nethost::wrap_addr(a->local_addr()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Other);
  EXPECT_EQ(refused.error().message, "seed-proof failed: peer is not a subnet member");
  EXPECT_EQ(stranger->conn_count(), 0u);
}

}  // namespace
