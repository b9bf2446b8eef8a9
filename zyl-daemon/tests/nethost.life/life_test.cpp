// A node that runs for long: what finished streams keep, stream credit over
// a connection's life, and subscriptions taken over by other brains. Each
// case runs in a process of its own, so its memory, threads and descriptors
// are the nodes' own.
#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <numeric>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "nethost.life/streams.hpp"
#include "nethost/fixture.hpp"
#include "zyl/net/mesh/seedproof.hpp"
#include "zyl/proto/json.hpp"
#include "../../../platform/tests/support/resident.hpp"
#include "zyl/platform/process.hpp"

using namespace zyl;
using namespace zyl::daemon;
using namespace zyl::testsupport;
using namespace std::chrono_literals;

namespace {

std::uint64_t resident_kib() {
  const std::size_t bytes = testsupport::resident_bytes();
  if (bytes == 0) fatal("no VmRSS");
  return bytes >> 10;
}

std::size_t entries_in(const char* dir) {
  std::size_t n = 0;
  DIR* d = ::opendir(dir);
  if (!d) fatal(fmt::format("opendir {}", dir));
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}
std::size_t threads() { return entries_in("/proc/self/task"); }
std::size_t descriptors() { return entries_in("/proc/self/fd"); }

// Subscribes `c` to stream `id` from 0 and reads it to its end: the bytes
// it carried. The brain client fails on a gap, so they are every read from 0.
std::uint64_t take_whole(brain::BrainClient& c, std::uint64_t id) {
  if (!brain::net_stream_subscribe(c, id, 0)) fatal("subscribe");
  std::uint64_t bytes = 0;
  for (;;) {
    auto e = brain::next_event_until(c, brain::request_deadline(c));
    if (!e) fatal(fmt::format("stream {}: {}", id, e.error().message));
    if (auto* d = std::get_if<msg::StreamDataChunk>(&*e); d && d->stream_id == id)
      bytes += d->data.size();
    if (auto* end = std::get_if<msg::NetStreamEof>(&*e); end && end->stream_id == id) return bytes;
  }
}

// `pieces` copies of `piece` and then the end on `sid` of `from`, while a
// brain of `to` takes the peer's side of the stream whole, subscribed from
// its first read on: that side's id. A stream no brain subscribes to holds
// back once it holds its share of the budget.
std::uint64_t send_taken(nethost::Host& from, std::uint64_t sid, nethost::Host& to,
                         std::set<std::uint64_t>& seen, brain::BrainClient& taker,
                         std::span<const std::uint8_t> piece, std::size_t pieces) {
  if (!from.send_stream(sid, piece, false)) fatal("send");
  const auto theirs = next_finished_remote(to, seen, false);
  auto rest = std::async(std::launch::async, [&, sid] {
    for (std::size_t i = 1; i < pieces; ++i)
      if (!from.send_stream(sid, piece, false)) return false;
    return bool(from.send_stream(sid, {}, true));
  });
  const auto got = take_whole(taker, theirs);
  if (!rest.get()) fatal("send");
  if (got != pieces * piece.size()) fatal(fmt::format("stream {} carried {} bytes", theirs, got));
  return theirs;
}

// `patient`: strangers that spoke may stay silent after it for as long as
// any test runs.
std::shared_ptr<nethost::Host> host_with(std::optional<std::uint64_t> budget, bool member,
                                         std::chrono::nanoseconds first_message = nethost::kFirstMessageBound,
                                         bool patient = false) {
  auto o = loopback_options();
  o.backlog_budget = budget;
  o.first_message = first_message;
  if (patient) {
    o.peer_silence = 1h;
    o.exchange = 1h;
  }
  if (member) {
    net::mesh::SubnetMembership m;
    m.name = "lab";
    m.seed.assign(20, 7);
    m.epoch = 1;
    o.membership = std::make_shared<const net::mesh::MembershipSource>([m] { return std::vector{m}; });
  }
  return nethost::start(std::move(o)).value();
}

TEST(NetHostLife, the_budget_is_read_from_its_setting_in_mib) {
  EXPECT_EQ(nethost::parse_backlog_budget(std::nullopt), nethost::kDefaultBacklogBudget);
  EXPECT_EQ(nethost::parse_backlog_budget("64"), 64ull << 20);
  for (const char* bad : {"", "0", "-1", "12k", " 5", "99999999999999999999"})
    EXPECT_EQ(nethost::parse_backlog_budget(bad), nethost::kDefaultBacklogBudget) << bad;
}

// Without a budget every finished stream that passed a few reads kept a
// 2 MiB slab for good: 200 streams of 320 KiB held about 500 MiB.
TEST(NetHostLife, finished_streams_keep_resident_memory_within_the_budget_and_replay_shows_the_gap) {
  constexpr std::uint64_t kBudget = 16u << 20;
  auto a = host_with(kBudget, false), b = host_with(std::nullopt, false);
  const auto conn = b->dial(*nethost::wrap_addr(a->local_addr())).value().conn_id;
  const std::vector<std::uint8_t> piece(64 * 1024, 'p');
  std::set<std::uint64_t> seen;
  // A brain on a's node, and one that takes each stream as it comes: what a
  // brain was given may go.
  const auto holder = Node::on(a);
  auto taker = holder.brain();
  // A stream within its share goes in whole before its brain comes, which
  // takes its end.
  auto one_stream = [&](std::size_t pieces) {
    const auto sid = b->open_stream(conn).value();
    for (std::size_t i = 0; i < pieces; ++i)
      if (!b->send_stream(sid, piece, false)) fatal("send");
    if (!b->send_stream(sid, {}, true)) fatal("finish");
    const auto theirs = next_finished_remote(*a, seen);
    if (!brain::net_stream_subscribe(taker, theirs, find_stream(*a, theirs).value().next_seq))
      fatal("subscribe");
    if (next_of<msg::NetStreamEof>(taker).stream_id != theirs) fatal("another stream's end");
    return theirs;
  };

  // One stream longer than the budget, which its brain takes whole from its
  // first read on: its oldest reads go, and a subscriber from 0 sees where
  // its reads start.
  const auto big =
      send_taken(*b, b->open_stream(conn).value(), *a, seen, taker, piece, 48 * 16);  // 48 MiB
  const auto big_reads = find_stream(*a, big).value().next_seq;
  EXPECT_GE(big_reads, 48u * 16);
  {
    auto c = holder.brain();
    ASSERT_TRUE(brain::net_stream_subscribe(c, big, 0));
    auto e = brain::next_event_until(c, brain::request_deadline(c));
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().message.find(fmt::format("stream {} gap: got seq ", big)), std::string::npos)
        << e.error().message;
    EXPECT_TRUE(e.error().message.ends_with(" want 0")) << e.error().message;
  }

  // The first streams warm the pools of both nodes.
  const auto first = one_stream(5);
  for (int i = 1; i < 10; ++i) one_stream(5);
  const std::uint64_t before = resident_kib();
  for (int i = 0; i < 200; ++i) one_stream(5);
  const std::uint64_t after = resident_kib();
  [[maybe_unused]] const std::uint64_t grown = after > before ? after - before : 0;
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed memory in its quarantine: resident memory
  // then says nothing of what the host keeps.
  EXPECT_LT(grown, (kBudget >> 10) + 48 * 1024) << "resident memory grew by " << grown << " KiB";
#endif
  EXPECT_EQ(a->list_streams().size(), 211u);  // entries stay; only their bytes went

  // The oldest ended stream that a live brain read went first, all of it:
  // only its end is left, and it tells the subscriber what went. The big
  // one, whose last brain went, keeps what it holds longest, for a brain
  // that may come back, and still shows where its reads start.
  auto c = holder.brain();
  ASSERT_TRUE(brain::net_stream_subscribe(c, first, 0));
  auto e = brain::next_event_until(c, brain::request_deadline(c));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message,
            fmt::format("stream {} gap: ended at seq {} want 0", first, find_stream(*a, first).value().next_seq));
  auto d = holder.brain();
  ASSERT_TRUE(brain::net_stream_subscribe(d, big, 0));
  e = brain::next_event_until(d, brain::request_deadline(d));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message.starts_with(fmt::format("stream {} gap: ", big))) << e.error().message;
  EXPECT_TRUE(e.error().message.ends_with(" want 0")) << e.error().message;
}

// Streams that stay open each pin a slab for their newest reads, which
// carry far less than the slab holds: the budget counts the slabs, so 60
// such streams of 320 KiB, which once held about 135 MiB under a 16 MiB
// budget, stay within it.
TEST(NetHostLife, open_streams_keep_resident_memory_within_the_budget) {
  constexpr std::uint64_t kBudget = 16u << 20;
  constexpr std::size_t kPieces = 5;
  auto a = host_with(kBudget, false), b = host_with(std::nullopt, false);
  const auto conn = b->dial(*nethost::wrap_addr(a->local_addr())).value().conn_id;
  const std::vector<std::uint8_t> piece(64 * 1024, 'q');
  const auto holder = Node::on(a);
  auto c = holder.brain();
  std::set<std::uint64_t> seen;
  // Sends one stream's pieces and waits until a's brain was given them all,
  // so that they are all in a's backlog.
  auto one_stream = [&] {
    const auto sid = b->open_stream(conn).value();
    for (std::size_t i = 0; i < kPieces; ++i)
      if (!b->send_stream(sid, piece, false)) fatal("send");
    std::optional<std::uint64_t> theirs;
    if (!eventually([&] {
          for (auto& s : a->list_streams())
            if (!s.initiated_locally && !seen.contains(s.stream_id)) theirs = s.stream_id;
          return theirs.has_value();
        }))
      fatal("no new stream");
    seen.insert(*theirs);
    if (!brain::net_stream_subscribe(c, *theirs, 0)) fatal("subscribe");
    std::size_t got = 0;
    while (got < kPieces * piece.size()) {
      auto d = next_of<msg::StreamDataChunk>(c);
      if (d.stream_id == *theirs) got += d.data.size();
    }
  };
  for (int i = 0; i < 4; ++i) one_stream();  // warms the pools
  const std::uint64_t before = resident_kib();
  for (int i = 0; i < 60; ++i) one_stream();
  const std::uint64_t after = resident_kib();
  [[maybe_unused]] const std::uint64_t grown = after > before ? after - before : 0;
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(grown, (kBudget >> 10) + 48 * 1024) << "resident memory grew by " << grown << " KiB";
#endif
  EXPECT_EQ(a->list_streams().size(), 64u);
}

// Each exchange ends both ways, so its credit comes back; 1,000 of them
// outlast the 256 a connection once carried in all.
TEST(NetHostLife, a_thousand_sequential_exchanges_on_one_connection_all_land) {
  auto a = host_with(std::nullopt, true), b = host_with(std::nullopt, true);
  const auto conn = a->dial(*nethost::wrap_addr(b->local_addr())).value().conn_id;
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    auto sid = a->open_stream(conn);
    ASSERT_TRUE(sid) << "open " << i << ": " << sid.error().message;
    ASSERT_TRUE(a->send_stream(*sid, bytes_of(fmt::format("ask {}\n", i)), true));
    const auto theirs = next_finished_remote(*b, seen);
    auto reply = b->send_stream(theirs, bytes_of(fmt::format("answer {}\n", i)), true);
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_TRUE(eventually([&] { return find_stream(*a, *sid).value().finished; })) << i;
  }
}

// Every stream is held by a live brain, so none is ended to make room.
TEST(NetHostLife, the_257th_stream_open_at_once_is_refused_at_once_and_an_ended_one_gives_room) {
  auto a = host_with(std::nullopt, true), b = host_with(std::nullopt, true);
  const auto conn = a->dial(*nethost::wrap_addr(b->local_addr())).value().conn_id;
  const Node node = Node::on(a);
  auto holder = node.brain();
  std::vector<std::uint64_t> mine;
  for (std::uint64_t i = 0; i < nethost::kMaxPeerStreams; ++i) {
    auto sid = a->open_stream(conn);
    ASSERT_TRUE(sid) << "open " << i << ": " << sid.error().message;
    ASSERT_TRUE(brain::net_stream_subscribe(holder, *sid, 0));
    mine.push_back(*sid);
  }
  // A subscribe has no reply; one to a later request comes after it.
  ASSERT_TRUE(brain::net_status(holder));
  // Refused before the bound could pass: the text is not the bound's.
  auto refused = a->open_stream(conn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            fmt::format("conn {} has no stream left: at most 256 streams opened from each side may be open at once",
                        conn));

  // One exchange that ends both ways frees a place.
  ASSERT_TRUE(a->send_stream(mine.front(), bytes_of("bye\n"), true));
  std::set<std::uint64_t> seen;
  const auto theirs = next_finished_remote(*b, seen);
  ASSERT_TRUE(b->send_stream(theirs, {}, true));
  ASSERT_TRUE(eventually([&] { return find_stream(*a, mine.front()).value().finished; }));
  std::optional<IoResult<std::uint64_t>> again;
  ASSERT_TRUE(eventually([&] {
    again = a->open_stream(conn);
    return again->has_value();
  })) << again->error().message;
}

// Streams a brain read and whose peer answered and ended its side. While
// the brain lives they are its own to end; a brain that died mid-transfer
// never ends them, and they held the connection's slots for good. Once it
// has gone, a connection out of slots ends our side of them, and each gives
// its slot back; their reads stay for a brain that comes later.
TEST(NetHostLife, a_connection_out_of_slots_ends_the_streams_whose_brain_has_gone_after_their_peer_ended) {
  for (const bool brain_dies : {false, true}) {
    SCOPED_TRACE(brain_dies ? "the brain died" : "the brain lives");
    Node a = Node::start();
    auto b = host_with(std::nullopt, false);
    const auto conn = a.host->dial(*nethost::wrap_addr(b->local_addr())).value().conn_id;
    const std::size_t t0 = threads();
    std::optional<brain::BrainClient> reader(a.brain());
    std::vector<std::uint64_t> mine;
    std::set<std::uint64_t> seen;
    for (std::uint64_t i = 0; i < nethost::kMaxPeerStreams; ++i) {
      auto sid = a.host->open_stream(conn);
      ASSERT_TRUE(sid) << "open " << i << ": " << sid.error().message;
      mine.push_back(*sid);
      ASSERT_TRUE(brain::net_stream_subscribe(*reader, *sid, 0));
      ASSERT_TRUE(a.host->send_stream(*sid, bytes_of("ask\n"), false));
      std::optional<std::uint64_t> theirs;
      ASSERT_TRUE(eventually([&] {
        for (auto& s : b->list_streams())
          if (!s.initiated_locally && !seen.contains(s.stream_id)) theirs = s.stream_id;
        return theirs.has_value();
      }));
      seen.insert(*theirs);
      ASSERT_TRUE(b->send_stream(*theirs, bytes_of("answer\n"), true));
    }
    // A subscribe has no reply; the broker answers a later request only
    // after it, so every stream has its reader from here on.
    ASSERT_TRUE(brain::net_status(*reader));
    ASSERT_TRUE(eventually([&] {
      for (auto id : mine)
        if (!find_stream(*a.host, id).value().finished) return false;
      return true;
    }));
    if (!brain_dies) {
      auto refused = a.host->open_stream(conn);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message,
                fmt::format("conn {} has no stream left: at most 256 streams opened from each side may be open at "
                            "once",
                            conn));
      EXPECT_TRUE(a.host->send_stream(mine.front(), bytes_of("still mine\n"), true));
      continue;
    }
    reader.reset();
    // The broker has let go of the brain and its subscriptions.
    ASSERT_TRUE(eventually([&] { return threads() <= t0; })) << t0 << " -> " << threads();
    // As many again as may be open at once, opened while the ended ones
    // give their slots back.
    for (std::uint64_t i = 0; i < nethost::kMaxPeerStreams; ++i) {
      auto sid = a.host->open_stream(conn);
      ASSERT_TRUE(sid) << "open " << i << " past the limit: " << sid.error().message;
    }
    const std::string ended = fmt::format(
        "stream {} cannot send: its peer had ended its side and no brain read it any more, so its sending side was "
        "ended when its connection needed the slot",
        mine.front());
    auto late = a.host->send_stream(mine.front(), bytes_of("late\n"), false);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, ended);
    EXPECT_TRUE(a.host->send_stream(mine.front(), {}, true));
    // A new brain still replays what the stream received, from the start.
    auto later = a.brain();
    ASSERT_TRUE(brain::net_stream_subscribe(later, mine.front(), 0));
    const auto data = next_of<msg::StreamDataChunk>(later);
    EXPECT_EQ(data.seq, 0u);
    EXPECT_EQ(std::string(data.data.begin(), data.data.end()), "answer\n");
    EXPECT_EQ(next_of<msg::NetStreamEof>(later).next_seq, 1u);
  }
}

// A takes a subscription, B takes it over, A goes: nothing of A stays.
TEST(NetHostLife, subscriptions_taken_over_leave_no_thread_or_descriptor_behind) {
  Node a = Node::start(), b = Node::start();
  auto ba = a.brain(), bb = b.brain();
  auto st = brain::net_status(ba).value();
  const auto conn = brain::net_dial(bb, st.addr, std::nullopt).value().conn_id;
  const auto sid_b = brain::net_stream_open(bb, conn, std::nullopt).value().stream_id;
  ASSERT_TRUE(brain::net_stream_send(bb, sid_b, bytes_of("x\n"), std::nullopt, false));
  std::uint64_t sid = 0;
  ASSERT_TRUE(eventually([&] {
    for (auto& s : a.host->list_streams())
      if (s.next_seq > 0) sid = s.stream_id;
    return sid != 0;
  }));

  for (const char* kind : {"presence", "stream"}) {
    auto subscribe = [&](brain::BrainClient& c) {
      if (std::string_view(kind) == "presence") {
        ASSERT_TRUE(brain::send_op(c, "net-presence-subscribe", json::Value{{"from_seq", 0}}));
      } else {
        ASSERT_TRUE(brain::net_stream_subscribe(c, sid, 0));
      }
      ASSERT_TRUE(brain::net_status(c));  // the subscription is in place
    };
    auto current = std::make_optional(a.brain());
    subscribe(*current);
    const std::size_t t0 = threads(), d0 = descriptors();
    for (int i = 0; i < 20; ++i) {
      auto next = std::make_optional(a.brain());
      subscribe(*next);
      current.reset();  // the one taken over disconnects
      current = std::move(next);
    }
    EXPECT_TRUE(eventually([&] { return threads() <= t0 && descriptors() <= d0; }))
        << kind << ": threads " << t0 << " -> " << threads() << ", descriptors " << d0 << " -> " << descriptors();
    current.reset();
  }
}

std::uint64_t heap_in_use() {
  const auto m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A peer that opens a stream and goes: its row stays listed, but nothing of
// the connection itself may. Each of these once kept its whole connection
// state (its send buffer alone 64 KiB) for good through the stream's row.
TEST(NetHostLife, connections_that_closed_leave_nothing_of_themselves_in_their_streams_rows) {
  auto a = host_with(std::nullopt, false);
  auto& peer = RawPeer::bind();
  std::set<std::uint64_t> seen;
  auto one = [&] {
    auto c = peer.connect(*a);
    auto talk = [](platform::quic::Connection cn) -> platform::Task<IoStatus> {
      auto s = co_await cn.open_bi();
      if (!s) co_return std::unexpected(s.error());
      auto w = co_await s->first.write_all(std::string_view("hello\n"));
      if (!w) co_return w;
      co_return co_await s->first.finish();
    };
    if (!peer.run(talk(c))) fatal("peer send");
    (void)next_finished_remote(*a, seen);
    c.close(0, "bye");
    c = platform::quic::Connection();
    if (!eventually([&] { return a->conn_count() == 0; })) fatal("the connection stayed");
  };
  for (int i = 0; i < 10; ++i) one();  // warms the pools
  const std::uint64_t before = heap_in_use();
  constexpr int kConns = 300;
  for (int i = 0; i < kConns; ++i) one();
  const std::uint64_t after = heap_in_use();
  [[maybe_unused]] const std::uint64_t grown = after > before ? after - before : 0;
  // A connection kept costs about 75 KiB; a row and its entry well under 2,
  // and the pools still filling up a few MiB in all.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(grown, kConns * 32u * 1024) << "the heap grew by " << grown / 1024 << " KiB";
#endif
  EXPECT_EQ(a->list_streams().size(), kConns + 10u);
  // A send on such a stream fails as on the connection that went.
  auto sent = a->send_stream(*seen.rbegin(), bytes_of("late\n"), false);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message.rfind("connection lost: ", 0), 0u) << sent.error().message;
  auto finished = a->send_stream(*seen.rbegin(), {}, true);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message, sent.error().message);
}

// Each loopback stream is two in-memory pipes of 64 KiB. Once both ends
// finished and read to the end, they hold nothing more: 300 such exchanges
// once kept about 38 MiB for good.
TEST(NetHostLife, loopback_streams_ended_both_ways_let_go_of_their_pipes) {
  auto a = host_with(std::nullopt, false);
  const auto conn = a->dial_loopback().conn_id;
  auto one = [&]() -> std::uint64_t {
    const auto near = a->open_stream(conn).value();
    const auto far = near - 1;
    if (!a->send_stream(near, bytes_of("ask\n"), true)) fatal("near send");
    if (!a->send_stream(far, bytes_of("answer\n"), true)) fatal("far send");
    if (!eventually([&] { return find_stream(*a, near).value().finished && find_stream(*a, far).value().finished; }))
      fatal("not finished");
    return near;
  };
  for (int i = 0; i < 10; ++i) one();  // warms the pools
  const std::uint64_t before = heap_in_use();
  constexpr int kStreams = 300;
  std::uint64_t last = 0;
  for (int i = 0; i < kStreams; ++i) last = one();
  const std::uint64_t after = heap_in_use();
  [[maybe_unused]] const std::uint64_t grown = after > before ? after - before : 0;
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(grown, kStreams * 32u * 1024) << "the heap grew by " << grown / 1024 << " KiB";
#endif
  EXPECT_EQ(a->list_streams().size(), 2u * (kStreams + 10));
  // Sends after the end fail as before, and finishing again is no error.
  auto late = a->send_stream(last, bytes_of("late\n"), false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::BrokenPipe);
  EXPECT_EQ(late.error().message, "write on a finished pipe");
  auto late_fin = a->send_stream(last, bytes_of("late\n"), true);
  ASSERT_FALSE(late_fin);
  EXPECT_EQ(late_fin.error().message, "write on a finished pipe");
  EXPECT_TRUE(a->send_stream(last, {}, true));
  EXPECT_TRUE(a->send_stream(last, {}, false));
}

// A brain that lives long takes stream after stream: the subscription of
// each one goes once its end was delivered, so the brain's delivery thread
// walks only live streams, and ends when none is left. An ended stream
// still replays whole to a later subscribe.
TEST(NetHostLife, a_brain_lets_go_of_each_stream_whose_end_it_was_given) {
  auto a = host_with(std::nullopt, false), b = host_with(std::nullopt, false);
  const auto conn = b->dial(*nethost::wrap_addr(a->local_addr())).value().conn_id;
  const auto holder = Node::on(a);
  auto c = holder.brain();
  ASSERT_TRUE(brain::net_status(c));
  std::set<std::uint64_t> seen;
  std::vector<std::uint64_t> ended;
  const std::size_t t0 = threads();
  for (int i = 0; i < 20; ++i) {
    const auto theirs = b->open_stream(conn).value();
    ASSERT_TRUE(b->send_stream(theirs, bytes_of(fmt::format("piece {}\n", i)), true));
    const auto sid = next_finished_remote(*a, seen);
    ASSERT_TRUE(brain::net_stream_subscribe(c, sid, 0));
    EXPECT_EQ(next_of<msg::StreamDataChunk>(c).data, bytes_of(fmt::format("piece {}\n", i)));
    EXPECT_EQ(next_of<msg::NetStreamEof>(c).next_seq, 1u);
    EXPECT_TRUE(eventually([&] { return threads() <= t0; })) << i << ": threads " << t0 << " -> " << threads();
    ended.push_back(sid);
  }

  // A live stream's data still comes while ended ones are forgotten.
  const auto live_b = b->open_stream(conn).value();
  ASSERT_TRUE(b->send_stream(live_b, bytes_of("live 0\n"), false));
  std::uint64_t live = 0;
  ASSERT_TRUE(eventually([&] {
    for (auto& s : a->list_streams())
      if (!s.initiated_locally && !seen.contains(s.stream_id) && s.next_seq > 0) live = s.stream_id;
    return live != 0;
  }));
  ASSERT_TRUE(brain::net_stream_subscribe(c, live, 0));
  EXPECT_EQ(next_of<msg::StreamDataChunk>(c).data, bytes_of("live 0\n"));
  ASSERT_TRUE(brain::net_stream_subscribe(c, ended.front(), 0));
  EXPECT_EQ(next_of<msg::StreamDataChunk>(c).data, bytes_of("piece 0\n"));
  EXPECT_EQ(next_of<msg::NetStreamEof>(c).next_seq, 1u);
  ASSERT_TRUE(b->send_stream(live_b, bytes_of("live 1\n"), false));
  auto d = next_of<msg::StreamDataChunk>(c);
  EXPECT_EQ(d.stream_id, live);
  EXPECT_EQ(d.data, bytes_of("live 1\n"));
}

// The CPU time this process (and so its node) has used.
std::chrono::microseconds cpu_used() {
  ::rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const ::timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// A loopback stream of a host: bytes sent on `near` are read into `far`.
struct Pair {
  std::uint64_t near = 0, far = 0;
};
Pair open_pair(nethost::Host& h, std::uint64_t conn) {
  const auto near = h.open_stream(conn).value();
  return {near, near - 1};
}

// What one subscription was given: the data frames' sequence numbers, and
// the end's when it came.
struct Seen {
  std::vector<std::uint64_t> seqs;
  std::optional<std::uint64_t> eof;
};

// Reads frames until every stream of `until` got its end, adding to `seen`.
std::map<std::uint64_t, Seen> read_until_ends(brain::BrainClient& c, const std::set<std::uint64_t>& until,
                                              std::map<std::uint64_t, Seen> seen = {}) {
  auto ended = [&] {
    for (auto id : until)
      if (!seen[id].eof) return false;
    return true;
  };
  while (!ended()) {
    auto f = next_frame(c);
    const auto id = json::find(f.payload, "stream_id");
    if (!id) continue;
    if (f.kind == "net-stream-data")
      seen[id->get<std::uint64_t>()].seqs.push_back(json::find(f.payload, "seq")->get<std::uint64_t>());
    else if (f.kind == "net-stream-eof")
      seen[id->get<std::uint64_t>()].eof = json::find(f.payload, "next_seq")->get<std::uint64_t>();
  }
  return seen;
}

// A subscription has no reply: its first data frame says it is in place.
// The stream's reads being all in by then, its delivery took its first
// batch (16 reads, more than the brain's socket and read-ahead hold) at once
// and stalls in it while the brain reads no further.
std::uint64_t first_seq_of(brain::BrainClient& c, std::uint64_t stream_id) {
  for (;;) {
    auto f = next_frame(c);
    if (f.kind == "net-stream-data" && json::find(f.payload, "stream_id")->get<std::uint64_t>() == stream_id)
      return json::find(f.payload, "seq")->get<std::uint64_t>();
  }
}

constexpr std::uint64_t kSmallBudget = 2u << 20;

// A host under the small budget with a loopback connection, its node, and
// brains that read nothing ahead of their callers: each stalls its delivery
// as soon as its caller stops reading.
struct SmallBudgetNode {
  std::shared_ptr<nethost::Host> a = host_with(kSmallBudget, false);
  std::uint64_t conn = a->dial_loopback().conn_id;
  Node node = Node::on(a);
  brain::BrainClient stalled() const { return node.brain(30s, 1); }
};

// `pieces` reads into the far side of `p` (and its end with `finish`), all
// given to `keeper`, which subscribes first: a stream no brain subscribes to
// would hold back at its share.
void fill_given(nethost::Host& h, const Pair& p, brain::BrainClient& keeper,
                std::span<const std::uint8_t> piece, std::size_t pieces, bool finish) {
  if (!brain::net_stream_subscribe(keeper, p.far, 0) || !brain::net_status(keeper))
    fatal("subscribe");
  auto sent = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < pieces; ++i)
      if (!h.send_stream(p.near, piece, false)) return false;
    return !finish || bool(h.send_stream(p.near, {}, true));
  });
  std::uint64_t got = 0;
  while (got < pieces * piece.size()) {
    auto d = next_of<msg::StreamDataChunk>(keeper);
    if (d.stream_id == p.far) got += d.data.size();
  }
  if (finish && next_of<msg::NetStreamEof>(keeper).stream_id != p.far)
    fatal("another stream's end");
  if (!sent.get()) fatal("send");
}

// Streams for a brain that reads nothing, subscribed before any data flows
// (a reply means they are in place). The first read of each lags no
// subscriber yet, so under a small budget it takes room from the reads
// other stalled subscribers were not given. Their reads fit the budget
// together (each open stream keeps its newest read not given), beside the
// newest of another.
std::vector<Pair> crowd_for(nethost::Host& h, std::uint64_t conn, brain::BrainClient& stalled, int count = 30) {
  std::vector<Pair> crowd;
  for (int i = 0; i < count; ++i) {
    crowd.push_back(open_pair(h, conn));
    if (!brain::net_stream_subscribe(stalled, crowd.back().far, 0)) fatal("subscribe");
  }
  if (!brain::net_status(stalled)) fatal("status");
  return crowd;
}
// One read into each stream of the crowd.
bool crowd_in(nethost::Host& h, const std::vector<Pair>& crowd, std::span<const std::uint8_t> piece) {
  for (auto& p : crowd)
    if (!h.send_stream(p.near, piece, false)) return false;
  return eventually([&] {
    for (auto& p : crowd)
      if (find_stream(h, p.far).value().next_seq == 0) return false;
    return true;
  });
}

// A brain that stops reading, a budget that must drop what it was not
// given: the finished stream's end and the open stream's later data still
// come, with the gap in their sequence numbers, and the reader held back for
// that brain goes on. The courier once looped without waiting on a cursor
// below what the backlog held: the end never came, and the node burned a
// CPU for as long as the brain waited.
TEST(NetHostLife, a_subscriber_whose_reads_the_budget_dropped_gets_the_gap_then_the_rest_without_spinning) {
  SmallBudgetNode n;
  auto& [a, conn, node] = n;
  // One brain for the ended stream, one for the rest.
  auto slow = n.stalled();
  auto slow_too = n.stalled();
  const std::vector<std::uint8_t> piece(64 * 1024, 'g');

  // Subscribed before any data flows; a reply means they are in place.
  const Pair open = open_pair(*a, conn);
  ASSERT_TRUE(brain::net_stream_subscribe(slow_too, open.far, 0));
  const auto more = crowd_for(*a, conn, slow_too);

  // A finished stream of 1.5 MiB that another brain took, subscribed to
  // from 0 once it is in: the brain's delivery stalls in its first batch.
  auto keeper = node.brain();
  const Pair ended = open_pair(*a, conn);
  fill_given(*a, ended, keeper, piece, 24, true);
  ASSERT_TRUE(eventually([&] { return find_stream(*a, ended.far).value().finished; }));
  const auto ended_reads = find_stream(*a, ended.far).value().next_seq;
  ASSERT_TRUE(brain::net_stream_subscribe(slow, ended.far, 0));
  std::map<std::uint64_t, Seen> seen, seen_too;
  seen[ended.far].seqs.push_back(first_seq_of(slow, ended.far));

  // The other brain's delivery stalls the same way, in a stream of its own,
  // before the open stream's data flows: the open stream's reads are then
  // all still to be given when the crowd comes.
  const Pair plug = open_pair(*a, conn);
  fill_given(*a, plug, keeper, piece, 16, false);
  ASSERT_TRUE(brain::net_stream_subscribe(slow_too, plug.far, 0));
  seen_too[plug.far].seqs.push_back(first_seq_of(slow_too, plug.far));

  // An open stream whose reader its stalled brain holds back.
  constexpr int kOpenPieces = 24;
  auto sender = std::async(std::launch::async, [&]() -> IoStatus {
    for (int i = 0; i < kOpenPieces; ++i)
      if (auto r = a->send_stream(open.near, piece, false); !r) return r;
    return {};
  });
  ASSERT_TRUE(eventually([&] { return find_stream(*a, open.far).value().next_seq >= 2; }));

  // Streams of one read each, also for a stalled brain: each takes room
  // from the reads not given, the ended stream's first, then the open one's
  // but for its newest.
  ASSERT_TRUE(crowd_in(*a, more, piece));

  const auto cpu_before = cpu_used();
  // The brain reads again; the open stream's sender could go on only once
  // its reader was let go.
  std::thread reader([&] { seen = read_until_ends(slow, {ended.far}, std::move(seen)); });
  std::thread reader_too([&] { seen_too = read_until_ends(slow_too, {open.far}, std::move(seen_too)); });
  if (sender.wait_for(60s) != std::future_status::ready) fatal("the held reader was never let go");
  auto sent = sender.get();
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_TRUE(a->send_stream(open.near, bytes_of("last\n"), true));
  reader.join();
  reader_too.join();
  const auto cpu = cpu_used() - cpu_before;

  const Seen& e = seen[ended.far];
  EXPECT_EQ(e.eof, ended_reads);
  EXPECT_TRUE(std::ranges::is_sorted(e.seqs) && std::ranges::adjacent_find(e.seqs) == e.seqs.end());
  EXPECT_LT(e.seqs.size(), ended_reads) << "nothing was dropped";

  const Seen& o = seen_too[open.far];
  const auto open_reads = find_stream(*a, open.far).value().next_seq;
  EXPECT_EQ(o.eof, open_reads);
  ASSERT_FALSE(o.seqs.empty());
  EXPECT_TRUE(std::ranges::is_sorted(o.seqs) && std::ranges::adjacent_find(o.seqs) == o.seqs.end());
  EXPECT_EQ(o.seqs.back(), open_reads - 1);  // the later data, with its own sequence number
  EXPECT_LT(o.seqs.size(), open_reads) << "nothing was dropped";
  EXPECT_LT(cpu, 3s) << "the node used " << cpu.count() << " us of CPU while the brain read";
}

// A stream that has not ended and whose sender waits (as a pusher waits for
// its answer) keeps the last read its stalled subscriber was not given:
// that read shows the gap. Once every read not given was dropped, nothing
// came, and the brain and the peer waited for each other for ever.
TEST(NetHostLife, an_open_stream_whose_reads_the_budget_dropped_still_shows_its_gap_with_nothing_more_sent) {
  SmallBudgetNode n;
  auto& [a, conn, node] = n;
  auto slow = n.stalled();
  auto slow_too = n.stalled();
  const std::vector<std::uint8_t> piece(64 * 1024, 'w');

  // The oldest stream, so that its reads go first: all of it in (another
  // brain took it) before the brain subscribes from 0, whose delivery then
  // stalls in its first batch.
  auto keeper = node.brain();
  const Pair waits = open_pair(*a, conn);
  constexpr std::uint64_t kReads = 24;
  fill_given(*a, waits, keeper, piece, kReads, false);
  ASSERT_TRUE(eventually([&] { return find_stream(*a, waits.far).value().next_seq == kReads; }));
  // Reads of half a pipe, which each go in whole: 56 of them hold more than
  // the budget leaves beside what the stalled brain was not given. Their
  // brain's delivery stalls first in a stream of its own, so that none of
  // them is given.
  const auto more = crowd_for(*a, conn, slow_too, 56);
  const Pair plug = open_pair(*a, conn);
  fill_given(*a, plug, keeper, piece, 16, false);
  ASSERT_TRUE(brain::net_stream_subscribe(slow_too, plug.far, 0));
  (void)first_seq_of(slow_too, plug.far);
  ASSERT_TRUE(brain::net_stream_subscribe(slow, waits.far, 0));
  std::vector<std::uint64_t> seqs{first_seq_of(slow, waits.far)};
  ASSERT_TRUE(crowd_in(*a, more, std::span(piece).first(piece.size() / 2)));

  // Nothing more is sent: the last read still comes, past the gap.
  while (seqs.empty() || seqs.back() != kReads - 1) {
    auto f = brain::recv_frame(slow, brain::request_deadline(slow));
    ASSERT_TRUE(f) << "after seqs " << fmt::format("{}", seqs) << ": " << f.error().message;
    if (f->kind == "net-stream-data" && json::find(f->payload, "stream_id")->get<std::uint64_t>() == waits.far)
      seqs.push_back(json::find(f->payload, "seq")->get<std::uint64_t>());
  }
  EXPECT_LT(seqs.size(), kReads) << "nothing was dropped";
  EXPECT_TRUE(std::ranges::is_sorted(seqs) && std::ranges::adjacent_find(seqs) == seqs.end());
  ASSERT_TRUE(a->send_stream(waits.near, {}, true));
  EXPECT_EQ(read_until_ends(slow, {waits.far})[waits.far].eof, kReads);
}

// A stream nobody subscribes to yet holds back once it holds its share of
// the budget, and a stalled subscriber loses none of the reads it was not
// given: each stream's brain gets every read from 0, then the end, and the
// sender of the stream nobody subscribed to waits for its brain meanwhile.
// The reads of that stream were once dropped, reads no brain was ever
// given, and its brain, coming later, found a gap.
TEST(NetHostLife, reads_no_brain_was_given_outlast_the_budget_until_their_brain_comes) {
  SmallBudgetNode n;
  auto& [a, conn, node] = n;
  // The unsubscribed stream's sender waits for its brain all along.
  a->set_op_bound(120s);
  auto slow = n.stalled();
  const std::vector<std::uint8_t> piece(64 * 1024, 'o');

  const Pair held = open_pair(*a, conn);
  ASSERT_TRUE(brain::net_stream_subscribe(slow, held.far, 0));
  ASSERT_TRUE(brain::net_status(slow));  // the subscription is in place
  constexpr std::uint64_t kPieces = 100;
  auto sender = std::async(std::launch::async, [&]() -> IoStatus {
    for (std::uint64_t i = 0; i < kPieces; ++i)
      if (auto r = a->send_stream(held.near, piece, false); !r) return r;
    return a->send_stream(held.near, {}, true);
  });
  ASSERT_TRUE(eventually([&] { return find_stream(*a, held.far).value().next_seq >= 16; }));

  // Three times the budget, for a brain yet to come. While the held stream
  // fills the budget to where a slow brain's streams wait, this one takes
  // nothing in.
  const Pair other = open_pair(*a, conn);
  constexpr std::uint64_t kOther = 96;
  auto other_sender = std::async(std::launch::async, [&]() -> IoStatus {
    for (std::uint64_t i = 0; i < kOther; ++i)
      if (auto r = a->send_stream(other.near, piece, false); !r) return r;
    return a->send_stream(other.near, {}, true);
  });

  const auto cpu_before = cpu_used();
  std::map<std::uint64_t, Seen> seen;
  std::thread reader([&] { seen = read_until_ends(slow, {held.far}); });
  if (sender.wait_for(60s) != std::future_status::ready) fatal("the held reader was never let go");
  auto sent = sender.get();
  ASSERT_TRUE(sent) << sent.error().message;
  reader.join();
  const auto cpu = cpu_used() - cpu_before;
  const auto reads = find_stream(*a, held.far).value().next_seq;
  EXPECT_GE(reads, kPieces);
  EXPECT_EQ(seen[held.far].eof, reads);
  std::vector<std::uint64_t> all(reads);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(seen[held.far].seqs, all);
  EXPECT_LT(cpu, 3s) << "the node used " << cpu.count() << " us of CPU while the brain read";

  // Its sender still waits.
  EXPECT_FALSE(find_stream(*a, other.far).value().finished);
  // Its brain comes: it gets all of it from 0, and the sender goes on.
  auto late = node.brain();
  EXPECT_EQ(take_whole(late, other.far), kOther * piece.size());
  ASSERT_EQ(other_sender.wait_for(60s), std::future_status::ready);
  auto other_sent = other_sender.get();
  EXPECT_TRUE(other_sent) << other_sent.error().message;
}

// A brain that dies while its stream is open leaves what the stream holds
// for the next brain, which replays it whole from 0 after more than the
// budget arrived; meanwhile the stream takes in no more than its share, and
// its sender waits for credit. Its reads were once dropped as soon as the
// budget needed room, and the next brain found a gap.
TEST(NetHostLife, a_stream_whose_brain_died_keeps_its_reads_for_the_next_brain_past_the_budget) {
  auto a = host_with(kSmallBudget, false), b = host_with(std::nullopt, false);
  const auto conn = b->dial(*nethost::wrap_addr(a->local_addr())).value().conn_id;
  const std::vector<std::uint8_t> piece(64 * 1024, 'd');
  const auto holder = Node::on(a);
  std::set<std::uint64_t> seen;
  const auto sid = b->open_stream(conn).value();
  ASSERT_TRUE(b->send_stream(sid, piece, false));
  const auto theirs = next_finished_remote(*a, seen, false);
  const std::size_t before_brain = threads();
  {
    auto first = holder.brain();
    ASSERT_TRUE(brain::net_stream_subscribe(first, theirs, 0));
    EXPECT_EQ(next_of<msg::StreamDataChunk>(first).seq, 0u);
  }  // it dies
  // Its node let go of it (its connection's thread and its delivery thread
  // ended), so that what the stream took in before is what that brain had.
  ASSERT_TRUE(eventually([&] { return threads() <= before_brain; }));

  // Half as much again as the budget, which the stream's window lets in
  // while its reader waits.
  constexpr std::size_t kPieces = 48;
  for (std::size_t i = 1; i < kPieces; ++i) ASSERT_TRUE(b->send_stream(sid, piece, false));
  EXPECT_TRUE(eventually([&] {
    return a->backlog_bytes() + a->endpoint().stats().unread_bytes >= kPieces * piece.size();
  })) << "the node holds "
      << a->backlog_bytes() << " bytes in its backlogs";
  EXPECT_LE(a->backlog_bytes(), a->backlog_share() + 16 * 1024);
  EXPECT_FALSE(find_stream(*a, theirs).value().finished);

  ASSERT_TRUE(b->send_stream(sid, {}, true));
  auto next = holder.brain();
  EXPECT_EQ(take_whole(next, theirs), kPieces * piece.size());
}

// The node's address without its IPv6 ones, so that every dial from this
// process comes from one source address.
platform::quic::EndpointAddr ipv4_addr(const nethost::Host& h) {
  auto to = h.local_addr();
  std::erase_if(to.direct, [](const platform::quic::SocketAddress& s) { return s.v6; });
  return to;
}

using Streams = std::pair<platform::quic::SendStream, platform::quic::RecvStream>;

// A bare endpoint of a stranger at 127.0.0.k, kept until the process ends.
RawPeer& peer_at(std::uint8_t k) {
  auto& p = *new RawPeer;
  p.rt = platform::Runtime::start().value();
  platform::quic::EndpointOptions o;
  o.secret_key = platform::quic::SecretKey::generate();
  o.alpns = {"zyl-core/net/0"};
  o.bind = platform::quic::BindMode::at(platform::quic::SocketAddress::v4_addr({127, 0, 0, k}, 0));
  p.ep = platform::quic::Endpoint::bind(p.rt->executor(), std::move(o)).value();
  return p;
}

// A stranger's connection that sends a whole first membership message (an
// offer of "lab", which the node holds, and `padding` empty names) and
// nothing more: it has spoken.
platform::Task<std::optional<Streams>> offer_and_stall(platform::quic::Connection c, std::size_t padding = 0) {
  auto s = co_await c.open_bi();
  if (!s) co_return std::nullopt;
  net::mesh::seedproof::SubnetOffer offer;
  offer.names = {"lab"};
  offer.names.resize(1 + padding);
  const auto body = net::mesh::seedproof::encode_msg(offer);
  if (body.size() > net::mesh::seedproof::kMaxFrame) co_return std::nullopt;
  std::vector<std::uint8_t> frame(4 + body.size());
  frame[1] = static_cast<std::uint8_t>(body.size() >> 16);
  frame[2] = static_cast<std::uint8_t>(body.size() >> 8);
  frame[3] = static_cast<std::uint8_t>(body.size());
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  if (!co_await s->first.write_all(frame)) co_return std::nullopt;
  // The node answers with its own offer once it has read ours.
  std::array<std::uint8_t, 4> head{};
  if (!co_await s->second.read_exact(head)) co_return std::nullopt;
  co_return std::move(*s);
}

struct Stalled {
  platform::quic::Connection conn;
  Streams streams;
  bool shed() const {
    auto why = conn.close_reason();
    return why && why->kind == platform::quic::CloseReason::Kind::ApplicationClosed &&
           why->code == nethost::kFullCode && why->reason == nethost::kFullReason;
  }
};

// One connection from `p` whose offer the node has answered; it then stalls.
Stalled stall_from(RawPeer& p, const platform::quic::EndpointAddr& to, std::size_t padding = 0) {
  auto c = p.run(p.ep.connect(to, "zyl-core/net/0"));
  if (!c) fatal("connect: " + c.error().message);
  auto s = p.run(offer_and_stall(*c, padding));
  if (!s) fatal("the node did not answer the offer");
  return Stalled{std::move(*c), std::move(*s)};
}

// Connections that wait to be admitted sit in a room of fixed size. Past it
// a newcomer takes the place of the oldest connection of the source that
// holds the most places, whatever it has sent; a source with one place
// keeps it while others hold more.
TEST(NetHostLife, past_the_room_a_newcomer_takes_the_place_of_the_oldest_of_the_source_holding_most) {
  auto a = host_with(std::nullopt, true, 1h, true);
  const auto to = ipv4_addr(*a);
  auto &pa = peer_at(2), &pb = peer_at(3), &pc = peer_at(4);
  // The oldest of all, alone at its address.
  const Stalled alone = stall_from(pc, to);
  std::vector<Stalled> from_b, from_a;
  for (int i = 0; i < 20; ++i) from_b.push_back(stall_from(pb, to));
  for (int i = 0; i < 43; ++i) from_a.push_back(stall_from(pa, to));
  static_assert(nethost::kMaxUnadmitted == 1 + 20 + 43);
  // Newcomers from B: A holds the most for twelve of them, then B.
  for (int i = 0; i < 13; ++i) from_b.push_back(stall_from(pb, to));
  auto shed = [](const std::vector<Stalled>& v) { return std::ranges::count_if(v, &Stalled::shed); };
  ASSERT_TRUE(eventually([&] { return shed(from_a) + shed(from_b) == 13; }));
  for (std::size_t i = 0; i < from_a.size(); ++i) EXPECT_EQ(from_a[i].shed(), i < 12) << "A " << i;
  for (std::size_t i = 0; i < from_b.size(); ++i) EXPECT_EQ(from_b[i].shed(), i == 0) << "B " << i;
  EXPECT_FALSE(alone.conn.close_reason().has_value());
  EXPECT_EQ(a->conn_count(), 0u);
}

// Offers that stall, as many as the node lets wait, once kept every member
// out: the room was full of connections that had spoken, and each newcomer
// was turned away.
TEST(NetHostLife, a_member_is_admitted_beside_offers_that_stall_filling_the_room_from_one_address) {
  auto a = host_with(std::nullopt, true, 1h, true), b = host_with(std::nullopt, true);
  auto& stranger = peer_at(2);
  const auto to = ipv4_addr(*a);
  std::vector<Stalled> stalled;
  for (std::size_t i = 0; i < nethost::kMaxUnadmitted; ++i) stalled.push_back(stall_from(stranger, to));
  for (int i = 0; i < 3; ++i) {
    auto dialled = b->dial(*nethost::wrap_addr(to));
    ASSERT_TRUE(dialled.has_value()) << i << ": " << dialled.error().message;
  }
  EXPECT_EQ(b->conn_count(), 3u);
  // The stranger's oldest made room for the first; an admitted one leaves
  // its place, though perhaps only after the next has come: the oldest
  // few gave way, one a dial at most, and no other.
  ASSERT_TRUE(eventually([&] { return stalled[0].shed(); }));
  const auto shed = std::ranges::count_if(stalled, &Stalled::shed);
  EXPECT_LE(shed, 3);
  for (std::size_t i = 0; i < stalled.size(); ++i)
    EXPECT_EQ(stalled[i].conn.close_reason().has_value(), std::cmp_less(i, shed)) << i;
}

// A connection whose first membership message has not come whole within
// its bound is closed then, in words of its own; so is one that, once it
// has spoken, leaves the node waiting past the silence bound (an offer
// with no proofs after it once kept its place for the exchange's 10 s).
TEST(NetHostLife, a_connection_silent_before_or_after_its_first_message_is_closed_at_its_bound) {
  auto o = loopback_options();
  o.first_message = 300ms;
  o.peer_silence = 400ms;
  o.exchange = 1h;
  net::mesh::SubnetMembership m;
  m.name = "lab";
  m.seed.assign(20, 7);
  m.epoch = 1;
  o.membership = std::make_shared<const net::mesh::MembershipSource>([m] { return std::vector{m}; });
  auto a = nethost::start(std::move(o)).value();
  auto& peer = RawPeer::bind();
  enum class Says { nothing, header, offer };
  struct Case {
    const char* name;
    Says says;
    const char* reason;
  };
  for (const Case& k : {Case{"silent", Says::nothing, "no first message within 300ms"},
                        Case{"a header alone", Says::header, "no first message within 300ms"},
                        Case{"an offer and no proofs", Says::offer, "peer silent for 400ms"}}) {
    SCOPED_TRACE(k.name);
    auto c = peer.run(peer.ep.connect(ipv4_addr(*a), "zyl-core/net/0")).value();
    std::optional<Streams> held;
    if (k.says == Says::header) {
      held = peer.run([](platform::quic::Connection cn) -> platform::Task<std::optional<Streams>> {
        auto s = co_await cn.open_bi();
        if (!s) co_return std::nullopt;
        const std::array<std::uint8_t, 4> head{0, 0, 1, 0};
        if (!co_await s->first.write_all(head)) co_return std::nullopt;
        co_return std::move(*s);
      }(c));
      ASSERT_TRUE(held.has_value());
    } else if (k.says == Says::offer) {
      held = peer.run(offer_and_stall(c));
      ASSERT_TRUE(held.has_value());
    }
    auto why = peer.run(platform::within(30s, c.closed()));
    ASSERT_TRUE(why.has_value()) << "held past the bound";
    EXPECT_EQ(why->kind, platform::quic::CloseReason::Kind::ApplicationClosed);
    EXPECT_EQ(why->code, pairhost::kSilentCode);
    EXPECT_EQ(why->reason, k.reason);
  }
  EXPECT_EQ(a->conn_count(), 0u);
}

// An offer padded with empty names, as many as a frame holds, once kept
// them parsed until the exchange's bound: 511 KiB more a stranger that
// stalls than one that offers a single name.
TEST(NetHostLife, offers_padded_with_names_that_stall_leave_their_names_behind) {
  auto a = host_with(std::nullopt, true, 1h, true);
  auto& stranger = peer_at(2);
  const auto to = ipv4_addr(*a);
  std::vector<Stalled> stalled;
  // The first few take what a node and a peer keep for good (pools, caches).
  for (int i = 0; i < 4; ++i) stalled.push_back(stall_from(stranger, to));
  // What one more that stalls costs, both ends of its connection counted.
  constexpr std::size_t kOffers = 24;
  auto each = [&](std::size_t padding) {
    const std::uint64_t before = heap_in_use();
    for (std::size_t i = 0; i < kOffers; ++i) stalled.push_back(stall_from(stranger, to, padding));
    const std::uint64_t after = heap_in_use();
    return after > before ? (after - before) / kOffers : 0;
  };
  const std::uint64_t plain = each(0);
  const std::uint64_t padded = each(16'369);  // a frame's worth of empty names
  [[maybe_unused]] const std::uint64_t more = padded > plain ? padded - plain : 0;
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(more, 128u << 10) << "a padded offer that stalls holds " << more / 1024 << " KiB more";
#endif
  for (const auto& s : stalled) EXPECT_FALSE(s.conn.close_reason().has_value());
}

// A host dropped just as a member's admission completes once kept that
// connection in its tables past its runtime: its handle then posted to a
// runtime already gone and corrupted the heap. The race is narrow, so it
// is run many times; the sanitizer trees see a miss at once.
TEST(NetHostLife, a_host_dropped_as_a_member_is_admitted_lets_go_of_it_before_its_runtime) {
  auto b = host_with(std::nullopt, true);
  for (int i = 0; i < 40; ++i) {
    auto a = host_with(std::nullopt, true);
    // The dial returns once the dialer's side is done; the acceptor
    // registers the member a moment later, while `a` is being dropped.
    auto dialled = b->dial(*nethost::wrap_addr(a->local_addr()));
    ASSERT_TRUE(dialled.has_value()) << i << ": " << dialled.error().message;
    a.reset();
  }
}

// A node that drops its host while strangers wait to be admitted frees the
// host whole. Each waiting connection's handler once stayed parked for good
// with everything it held: the connection, and through it the host's
// endpoint and its sockets.
TEST(NetHostLife, a_host_dropped_while_connections_wait_to_be_admitted_frees_all_it_held) {
  auto& peer = RawPeer::bind();
  // A host's start starts the process's one thread that gives freed memory
  // back, which stays: it is running before the count.
  platform::return_freed_memory();
  const std::size_t t0 = threads(), d0 = descriptors();
  {
    auto a = host_with(std::nullopt, true);
    auto to = a->local_addr();
    std::erase_if(to.direct, [](const platform::quic::SocketAddress& s) { return s.v6; });
    std::vector<platform::quic::Connection> waiting;
    for (std::size_t i = 0; i < nethost::kMaxUnadmitted + 1; ++i) {
      auto dial = peer.ep.connect(to, "zyl-core/net/0");
      waiting.push_back(peer.run(std::move(dial)).value());
    }
    // One past the room takes the place of one of the oldest once every one
    // before it holds its place, which its handler takes as it starts the
    // exchange.
    ASSERT_TRUE(eventually([&] { return waiting[0].close_reason() || waiting[1].close_reason(); }));
  }
  EXPECT_EQ(threads(), t0);
  EXPECT_EQ(descriptors(), d0) << "the dropped host kept descriptors open";
}

// A stranger with a random key that sends a frame header whose body never
// comes, then fills as many streams as it is let: the node once took its
// whole connection window and a share of the pool for them (80 MiB within
// seconds), and the members' transfers crawled beside it.
TEST(NetHostLife, a_connection_never_admitted_holds_only_its_waiting_window_and_members_move_beside_it) {
  auto a = host_with(std::nullopt, true), b = host_with(std::nullopt, true);
  const auto conn = b->dial(*nethost::wrap_addr(a->local_addr())).value().conn_id;
  auto& stranger = RawPeer::bind({"zyl-core/net/0", "zyl-core/pair/0"});
  // On either protocol: a pairing connection is never admitted at all.
  for (const char* alpn : {"zyl-core/pair/0", "zyl-core/net/0"}) {
    auto probe = stranger.connect(*a, alpn);
    const auto granted = stranger.run(probe.stats());
    EXPECT_EQ(granted.peer_streams_left, 1u) << alpn;
    EXPECT_LE(granted.peer_data_left, 256u << 10) << alpn;
    probe.close(0, "");
  }
  auto c = stranger.connect(*a);

  // Bytes of the stranger's the node has acknowledged beyond the header.
  auto taken = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto fill = [](platform::quic::Connection cn,
                 std::shared_ptr<std::atomic<std::uint64_t>> counter) -> platform::Task<void> {
    auto first = co_await cn.open_bi();
    if (!first) co_return;
    const std::array<std::uint8_t, 4> header{0, 1, 0, 0};  // 65,536 bytes follow, never
    auto head = co_await first->first.write_all(header);
    if (!head) co_return;
    std::vector<std::pair<platform::quic::SendStream, platform::quic::RecvStream>> held;
    for (int i = 0; i < 24; ++i) {
      auto s = co_await cn.open_bi();
      if (!s) co_return;
      for (int k = 0; k < 64; ++k) {
        platform::quic::SendStream::Release count = [counter](platform::quic::Bytes&& got) { *counter += got.size(); };
        auto write = s->first.write_owned(platform::quic::Bytes(64 * 1024, 's'), std::move(count));
        auto w = co_await std::move(write);
        if (!w) co_return;
      }
      held.push_back(std::move(*s));
    }
    (void)co_await cn.closed();
  };
  stranger.rt->spawn(fill(c, taken));

  // A member's transfer goes through whole meanwhile.
  const std::vector<std::uint8_t> piece(64 * 1024, 'm');
  std::set<std::uint64_t> seen;
  const auto holder = Node::on(a);
  auto taker = holder.brain();
  const auto far = send_taken(*b, b->open_stream(conn).value(), *a, seen, taker, piece, 32 * 16);
  EXPECT_GE(find_stream(*a, far).value().next_seq, 32u * 16);

  EXPECT_EQ(taken->load(), 0u) << "the node took bytes of streams it never accepted";
  const auto st = a->endpoint().stats();
  EXPECT_LE(st.unread_bytes, 256u << 10);
  EXPECT_EQ(st.unread_lent, 0u);
  c.close(0, "");
}


// The text of the next frame, which must be an "error".
std::string error_of(brain::BrainClient& c) {
  auto f = next_frame(c);
  if (f.kind != "error") return "not an error: " + f.kind + " " + json::dump(f.payload);
  return json::find(f.payload, "message")->get<std::string>();
}

// Everything a subscriber of `stream_id` is given up to the end.
std::string read_whole(brain::BrainClient& c, std::uint64_t stream_id) {
  std::string got;
  for (;;) {
    auto e = brain::next_event_until(c, brain::request_deadline(c));
    if (!e) fatal("next event: " + e.error().message);
    if (auto* d = std::get_if<msg::StreamDataChunk>(&*e); d && d->stream_id == stream_id)
      got.append(d->data.begin(), d->data.end());
    if (auto* eof = std::get_if<msg::NetStreamEof>(&*e); eof && eof->stream_id == stream_id) return got;
    if (auto* err = std::get_if<msg::ErrorEvent>(&*e)) fatal("error event: " + err->message);
  }
}

std::string gone_text(std::uint64_t id) { return fmt::format("no such stream {}: it was over and is no longer held", id); }

// A peer that reconnects and opens every stream it may each time, one line
// and its end on each: every row once stayed, and 60 such connections left
// 15,360 rows and 47 MiB of heap. A row a brain still reads stays through
// all of it; the newest still replay, and the ones gone are said to be.
TEST(NetHostLife, a_peer_that_reconnects_with_all_its_streams_leaves_at_most_the_bound_of_rows_and_their_memory) {
  auto a = host_with(std::nullopt, false);
  const Node node = Node::on(a);
  // The stalled brain must outlast the whole run, which a sanitized build
  // stretches past the broker's usual bound on a write to a brain.
  node.broker->send_deadline_ms.store(std::chrono::milliseconds(1h).count());
  auto& peer = RawPeer::bind();
  const std::string big(2u << 20, 'b');
  std::set<std::uint64_t> seen;
  std::vector<std::uint64_t> firsts;  // each round's first stream
  // One connection: its streams, each ended by the peer, and then its end.
  auto round = [&](int r, const std::function<void()>& before_close = {}) {
    auto c = peer.connect(*a);
    // Each stream's send buffer goes back to the peer's pool once the node
    // has acknowledged it, so that the pool is as full after every round
    // and the heap shows what the node keeps.
    auto talk = [](platform::quic::Connection cn, int at, const std::string* first) -> platform::Task<IoStatus> {
      std::vector<platform::quic::SendStream> sent;
      for (std::uint64_t i = 0; i < nethost::kMaxPeerStreams; ++i) {
        auto s = co_await cn.open_bi();
        if (!s) co_return std::unexpected(s.error());
        const std::string line = i == 0 && first ? *first : fmt::format("line {}.{}\n", at, i);
        auto w = co_await s->first.write_all(line);
        if (!w) co_return w;
        auto f = co_await s->first.finish();
        if (!f) co_return f;
        sent.push_back(std::move(s->first));
      }
      for (auto& s : sent) {
        auto d = co_await s.delivered();
        if (!d) co_return d;
      }
      co_return IoStatus{};
    };
    if (!peer.run(talk(c, r, r == 0 ? &big : nullptr))) fatal("peer send");
    std::vector<std::uint64_t> mine;
    if (!eventually([&] {
          mine.clear();
          for (auto& s : a->list_streams())
            if (s.finished && !seen.contains(s.stream_id)) mine.push_back(s.stream_id);
          return mine.size() == nethost::kMaxPeerStreams;
        }))
      fatal("the streams did not all end");
    seen.insert(mine.begin(), mine.end());
    firsts.push_back(*std::min_element(mine.begin(), mine.end()));
    if (before_close) before_close();
    c.close(0, "bye");
    c = platform::quic::Connection();
    if (!eventually([&] { return a->conn_count() == 0; })) fatal("the connection stayed");
  };

  // The first round's first stream is big, and goes to a brain that stops
  // reading: its delivery stalls before the end. Three rounds warm the pools.
  auto stalled = node.brain(30s, 1);
  std::optional<msg::StreamDataChunk> head;
  round(0, [&] {
    ASSERT_TRUE(brain::net_stream_subscribe(stalled, firsts.front(), 0));
    head = next_of<msg::StreamDataChunk>(stalled);  // the subscription is in place
  });
  ASSERT_TRUE(head);
  ASSERT_EQ(head->seq, 0u);
  const auto held = firsts.front();
  round(1);
  round(2);

  [[maybe_unused]] const std::uint64_t before = heap_in_use();
  constexpr int kRounds = 60;
  for (int r = 3; r < 3 + kRounds; ++r) round(r);
  // The over rows leave as their connections' ends are seen, and what they
  // held goes with them.
  std::size_t rows = 0;
  EXPECT_TRUE(eventually([&] {
    rows = a->list_streams().size();
    return rows <= nethost::kOverStreamsKept + 1;
  })) << rows << " rows";
#if !defined(__SANITIZE_ADDRESS__)
  std::uint64_t grown = 0;
  EXPECT_TRUE(eventually([&] {
    const std::uint64_t now = heap_in_use();
    grown = now > before ? now - before : 0;
    return grown < 16u << 20;
  })) << "the heap grew by " << grown / 1024 << " KiB";
#endif
  EXPECT_TRUE(find_stream(*a, held)) << "a row a brain still reads left";

  // The newest replay whole; one gone is said to be, by id.
  auto later = node.brain();
  const auto newest = *seen.rbegin();
  ASSERT_TRUE(brain::net_stream_subscribe(later, newest, 0));
  EXPECT_EQ(read_whole(later, newest), fmt::format("line {}.{}\n", 2 + kRounds, nethost::kMaxPeerStreams - 1));
  const auto gone = firsts[1];
  EXPECT_FALSE(find_stream(*a, gone));
  ASSERT_TRUE(brain::net_stream_subscribe(later, gone, 0));
  EXPECT_EQ(error_of(later), gone_text(gone));
  auto sent = a->send_stream(gone, bytes_of("late\n"), false);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(sent.error().message, gone_text(gone));

  // The stalled brain still gets all of its stream, then its end.
  EXPECT_TRUE(std::string(head->data.begin(), head->data.end()) + read_whole(stalled, held) == big);
}


std::shared_ptr<nethost::Host> host_keeping(std::size_t rows, std::chrono::nanoseconds age) {
  auto o = loopback_options();
  o.over_streams_kept = rows;
  o.over_stream_age = age;
  return nethost::start(std::move(o)).value();
}

// Ordinary use on a connection that lives on: an exchange over both ways
// and read to its end leaves the table once past the bound of count or age,
// and naming it then says it is no longer held, and so does one ended both
// ways that nobody read. A stream whose peer has not ended, and one that
// nobody has read yet whose own side is open (its brain died, and a new one
// may still answer it), stay.
TEST(NetHostLife, streams_over_on_a_live_connection_leave_past_the_bound_and_those_still_of_use_stay) {
  struct Case {
    const char* name;
    std::size_t rows;
    std::chrono::nanoseconds age;
    std::size_t kept;  // exchanges left, the newest
  };
  const Case cases[] = {{"by count", 8, nethost::kOverStreamAge, 8}, {"by age", nethost::kOverStreamsKept, 0ns, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto a = host_keeping(k.rows, k.age);
    const Node node = Node::on(a);
    auto b = host_with(std::nullopt, false);
    const auto conn = a->dial(*nethost::wrap_addr(b->local_addr())).value().conn_id;
    auto c = node.brain();
    std::set<std::uint64_t> seen_a, seen_b;
    // Our question with our end on a new stream; the peer's answer, with its
    // end when `ends`.
    auto ask = [&](std::optional<std::uint64_t> op_id, std::string_view answer, bool ends) {
      const auto sid = brain::net_stream_open(c, conn, op_id).value().stream_id;
      if (!brain::net_stream_subscribe(c, sid, 0)) fatal("subscribe");
      if (!brain::net_stream_send(c, sid, bytes_of("ask\n"), std::nullopt, true)) fatal("send");
      const auto theirs = next_finished_remote(*b, seen_b);
      if (!b->send_stream(theirs, bytes_of(answer), ends)) fatal("answer");
      return std::pair{sid, theirs};
    };

    const auto [open, open_theirs] = ask(std::nullopt, "partial\n", false);
    EXPECT_EQ(next_of<msg::StreamDataChunk>(c).data, bytes_of("partial\n"));
    // The peer's streams that nobody reads: its side ended, and ours too
    // on one of them.
    const auto b_conn = find_stream(*b, open_theirs).value().conn_id;
    const auto unread_theirs = b->open_stream(b_conn).value();
    ASSERT_TRUE(b->send_stream(unread_theirs, bytes_of("unread\n"), true));
    const auto unread = next_finished_remote(*a, seen_a);
    const auto ended_theirs = b->open_stream(b_conn).value();
    ASSERT_TRUE(b->send_stream(ended_theirs, bytes_of("ended\n"), true));
    const auto ended = next_finished_remote(*a, seen_a);
    ASSERT_TRUE(a->send_stream(ended, {}, true));

    constexpr std::uint64_t kExchanges = 20, kOp = 100;
    std::vector<std::uint64_t> exchanges;
    for (std::uint64_t i = 0; i < kExchanges; ++i) {
      const auto sid = ask(kOp + i, fmt::format("answer {}\n", i), true).first;
      EXPECT_EQ(read_whole(c, sid), fmt::format("answer {}\n", i));
      exchanges.push_back(sid);
    }
    auto held = [&] {
      std::size_t n = 0;
      for (auto id : exchanges) n += find_stream(*a, id).has_value();
      return n;
    };
    EXPECT_TRUE(eventually([&] { return held() == k.kept; })) << held() << " exchanges held";
    for (std::size_t i = 0; i < kExchanges; ++i)
      EXPECT_EQ(find_stream(*a, exchanges[i]).has_value(), i >= kExchanges - k.kept) << i;
    EXPECT_TRUE(find_stream(*a, open)) << "a stream whose peer has not ended left";
    EXPECT_TRUE(find_stream(*a, unread)) << "a stream nobody read left";
    EXPECT_FALSE(find_stream(*a, ended)) << "a stream ended both ways that nobody read stayed";

    // Gone: by op_id, by id; an id never issued is still unknown.
    auto again = brain::net_stream_open(c, conn, kOp);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message,
              "stream-open op already applied but its stream is no longer held (it was over and left the stream "
              "table); retry with a fresh op_id");
    auto other = node.brain();
    ASSERT_TRUE(brain::net_stream_subscribe(other, exchanges.front(), 0));
    EXPECT_EQ(error_of(other), gone_text(exchanges.front()));
    auto late = a->send_stream(exchanges.front(), bytes_of("late\n"), false);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, gone_text(exchanges.front()));
    EXPECT_EQ(a->send_stream(1'000'000, {}, true).error().message, "no such stream 1000000");
    if (k.kept > 0) {
      // Held: the same op_id gives the same stream, which replays.
      auto last = brain::net_stream_open(c, conn, kOp + kExchanges - 1).value();
      EXPECT_FALSE(last.applied_now);
      EXPECT_EQ(last.stream_id, exchanges.back());
      ASSERT_TRUE(brain::net_stream_subscribe(other, exchanges.back(), 0));
      EXPECT_EQ(read_whole(other, exchanges.back()), fmt::format("answer {}\n", kExchanges - 1));
    }

    // A brain that comes later still reads the unread one, and answers it
    // with its end: it is over then.
    ASSERT_TRUE(brain::net_stream_subscribe(other, unread, 0));
    EXPECT_EQ(read_whole(other, unread), "unread\n");
    ASSERT_TRUE(a->send_stream(unread, {}, true));
    EXPECT_TRUE(eventually([&] { return find_stream(*a, unread).has_value() == (k.kept > 0); }));
    EXPECT_TRUE(find_stream(*a, open));
  }
}

}  // namespace
