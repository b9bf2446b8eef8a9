// Streams over a real connection on loopback: bulk data, back-pressure,
// resets, closes and cancellation.
#include <atomic>
#include <deque>
#include <future>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>

#include "fixture.hpp"

namespace zyl::platform::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
using ::testing::HasSubstr;

constexpr const char* kAlpn = "zyl-test/a/0";

struct Pair {
  Connection dialer;
  Connection acceptor;
};

Task<Pair> connect_pair(Endpoint& client, Endpoint& server) {
  auto [d, a] = co_await (client.connect(v4_addr(server), kAlpn) && accept_one(server));
  if (!d || !a) throw std::runtime_error(!d ? d.error().message : a.error().message);
  co_return Pair{std::move(*d), std::move(*a)};
}

// The acceptor's side learns of a stream when the first bytes arrive.
Task<std::pair<SendStream, RecvStream>> accept_stream(Connection& c) {
  auto r = co_await c.accept_bi();
  if (!r) throw std::runtime_error(r.error().message);
  co_return std::move(*r);
}

Task<std::pair<SendStream, RecvStream>> open_stream(Connection& c) {
  auto r = co_await c.open_bi();
  if (!r) throw std::runtime_error(r.error().message);
  co_return std::move(*r);
}

class QuicStream : public ::testing::Test {
 protected:
  Net net;
  Endpoint server = net.bind({kAlpn});
  Endpoint client = net.bind({kAlpn});
};

TEST_F(QuicStream, sixty_four_mib_cross_both_ways_at_once_byte_identical) {
  constexpr std::uint64_t kSize = 64ull << 20;
  struct Case {
    const char* name;
    bool large_datagrams;
  };
  for (const Case& c : {Case{"loopback-sized datagrams", true}, Case{"ethernet-sized datagrams", false}}) {
    auto cfg = std::make_shared<TransportConfig>();
    cfg->large_loopback_datagrams = c.large_datagrams;
    auto a = net.bind({kAlpn}, cfg);
    auto b = net.bind({kAlpn}, cfg);
    net.run([&]() -> Task<void> {
      auto p = co_await connect_pair(a, b);
      auto [ds, dr] = co_await open_stream(p.dialer);
      auto dialer_side = [&]() -> Task<Received> {
        auto sent = co_await send_pattern(ds, 1, kSize);
        EXPECT_TRUE(sent.has_value());
        co_return Received{};
      };
      auto acceptor_side = [&]() -> Task<Received> {
        auto [as, ar] = co_await accept_stream(p.acceptor);
        auto [got, sent] = co_await (recv_pattern(ar, 1) && send_pattern(as, 2, kSize));
        EXPECT_TRUE(sent.has_value());
        co_return got;
      };
      auto [unused, at_acceptor, at_dialer] = co_await (dialer_side() && acceptor_side() && recv_pattern(dr, 2));
      (void)unused;
      for (const Received* r : {&at_acceptor, &at_dialer}) {
        EXPECT_FALSE(r->error) << c.name << ": " << r->error->message;
        EXPECT_EQ(r->bytes, kSize) << c.name;
        EXPECT_EQ(r->matching, kSize) << c.name;
      }
      auto st = co_await p.dialer.stats();
      if (c.large_datagrams) {
        EXPECT_GT(st.max_udp_payload, 1452u) << c.name;
      } else {
        EXPECT_LE(st.max_udp_payload, 1452u) << c.name;
      }
    }());
  }
}

TEST_F(QuicStream, several_streams_at_once_each_arrive_whole) {
  constexpr int kStreams = 8;
  constexpr std::uint64_t kSize = 8ull << 20;
  net.run([&]() -> Task<void> {
    auto p = co_await connect_pair(client, server);
    std::vector<Received> results(kStreams);
    auto one_dialer_stream = [&](int) -> Task<void> {
      auto [s, r] = co_await open_stream(p.dialer);
      int i = static_cast<int>(s.id() / 4);
      auto [sent, back] = co_await (send_pattern(s, 100 + i, kSize) && recv_pattern(r, 200 + i));
      EXPECT_TRUE(sent.has_value());
      results[i] = back;
    };
    // Echo each stream's bytes back, transformed to the partner pattern, by
    // reading the seed from the first byte's stream position.
    auto serve = [&]() -> Task<void> {
      auto one = [&]() -> Task<void> {
        auto [s, r] = co_await accept_stream(p.acceptor);
        // Which stream this is shows in its QUIC id: opened in order 0, 4, 8...
        int i = static_cast<int>(s.id() / 4);
        auto [got, sent] = co_await (recv_pattern(r, 100 + i) && send_pattern(s, 200 + i, kSize));
        EXPECT_EQ(got.matching, kSize) << "stream " << i;
        EXPECT_TRUE(sent.has_value());
      };
      co_await (one() && one() && one() && one() && one() && one() && one() && one());
    };
    auto dial_all = [&]() -> Task<void> {
      co_await (one_dialer_stream(0) && one_dialer_stream(1) && one_dialer_stream(2) && one_dialer_stream(3) &&
                one_dialer_stream(4) && one_dialer_stream(5) && one_dialer_stream(6) && one_dialer_stream(7));
    };
    co_await (dial_all() && serve());
    for (int i = 0; i < kStreams; ++i) {
      EXPECT_FALSE(results[i].error);
      EXPECT_EQ(results[i].matching, kSize) << "stream " << i;
    }
  }());
}

TEST_F(QuicStream, reads_split_at_the_requested_size_and_read_exact_and_read_to_end_hold_their_limits) {
  net.run([&]() -> Task<void> {
    auto p = co_await connect_pair(client, server);
    auto [s, r] = co_await open_stream(p.dialer);
    std::vector<std::uint8_t> msg(200000);
    fill_pattern(7, 0, msg);
    EXPECT_TRUE(co_await s.write_all(msg));
    EXPECT_TRUE(co_await s.finish());
    auto [as, ar] = co_await accept_stream(p.acceptor);
    std::vector<std::uint8_t> head(10);
    EXPECT_TRUE(co_await ar.read_exact(head));
    EXPECT_TRUE(std::equal(head.begin(), head.end(), msg.begin()));
    auto chunk = co_await ar.read_chunk(5);
    EXPECT_TRUE(chunk && *chunk && (*chunk)->size() <= 5);
    auto big = co_await ar.read_chunk();
    EXPECT_TRUE(big && *big && (*big)->size() <= kMaxRead);
    auto too_long = co_await ar.read_to_end(1000);
    CO_ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind, ErrorKind::InvalidData);

    // A short stream: read_exact past its end is an early end.
    auto [s2, r2] = co_await open_stream(p.dialer);
    EXPECT_TRUE(co_await s2.write_all(std::string_view("abc")));
    EXPECT_TRUE(co_await s2.finish());
    auto [as2, ar2] = co_await accept_stream(p.acceptor);
    std::vector<std::uint8_t> four(4);
    auto e = co_await ar2.read_exact(four);
    CO_ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, ErrorKind::UnexpectedEof);
    // Writing after finish is refused.
    auto late = co_await s2.write_all(std::string_view("d"));
    EXPECT_FALSE(late);
  }());
}

// Buffers handed back after read_chunk carry the stream's later bytes:
// what arrives is what was sent, byte for byte, however often they return.
TEST_F(QuicStream, chunks_handed_back_carry_later_bytes_intact) {
  net.run([&]() -> Task<void> {
    auto p = co_await connect_pair(client, server);
    auto [s, r] = co_await open_stream(p.dialer);
    std::vector<std::uint8_t> sent(8 << 20);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 31 + (i >> 16));
    EXPECT_TRUE(co_await s.write_all(sent));
    EXPECT_TRUE(co_await s.finish());
    auto [as, ar] = co_await accept_stream(p.acceptor);
    std::vector<std::uint8_t> got;
    got.reserve(sent.size());
    for (;;) {
      auto c = co_await ar.read_chunk();
      CO_ASSERT_TRUE(c.has_value());
      if (!*c) break;
      got.insert(got.end(), (*c)->begin(), (*c)->end());
      ar.recycle(std::move(**c));
    }
    EXPECT_TRUE(got == sent) << got.size();
  }());
}

TEST_F(QuicStream, a_reset_and_a_stop_reach_the_other_side_as_errors) {
  net.run([&]() -> Task<void> {
    auto p = co_await connect_pair(client, server);
    // Reset: the reader's next read fails with the code.
    auto [s, r] = co_await open_stream(p.dialer);
    EXPECT_TRUE(co_await s.write_all(std::string_view("partial")));
    auto [as, ar] = co_await accept_stream(p.acceptor);
    s.reset(7);
    for (;;) {
      auto c = co_await ar.read_chunk();
      if (c && *c) continue;  // bytes that arrived before the reset
      CO_ASSERT_FALSE(c.has_value());
      EXPECT_EQ(c.error().kind, ErrorKind::ConnectionReset);
      EXPECT_THAT(c.error().message, HasSubstr("stream reset by peer: error 7"));
      break;
    }
    // Stop-sending: the writer's blocked write fails with the code.
    auto [s2, r2] = co_await open_stream(p.dialer);
    EXPECT_TRUE(co_await s2.write_all(std::string_view("x")));
    auto [as2, ar2] = co_await accept_stream(p.acceptor);
    ar2.stop(9);
    std::vector<std::uint8_t> lots(32 << 20);
    auto w = co_await s2.write_all(lots);
    CO_ASSERT_FALSE(w.has_value());
    EXPECT_THAT(w.error().message, HasSubstr("sending stopped by peer"));
  }());
}

// The peer keeps both halves and never finishes its side; abandoning the
// stream here still ends it both ways and gives its slot back.
TEST_F(QuicStream, an_abandoned_stream_ends_in_both_directions_whatever_the_peer_keeps) {
  net.run([&]() -> Task<void> {
    auto p = co_await connect_pair(client, server);
    auto [s, r] = co_await open_stream(p.dialer);
    EXPECT_TRUE(co_await s.write_all(std::string_view("partial")));
    auto [as, ar] = co_await accept_stream(p.acceptor);
    EXPECT_EQ(p.dialer.local_streams_open(), 1u);
    s.abandon(5);
    for (;;) {
      auto c = co_await ar.read_chunk();
      if (c && *c) continue;  // bytes that arrived before the reset
      CO_ASSERT_FALSE(c.has_value());
      EXPECT_THAT(c.error().message, HasSubstr("stream reset by peer: error 5"));
      break;
    }
    std::vector<std::uint8_t> lots(32 << 20);
    auto bounded = co_await (as.write_all(lots) || sleep(10s));
    CO_ASSERT_EQ(bounded.index(), 0u);
    const IoStatus& w = std::get<0>(bounded);
    CO_ASSERT_FALSE(w.has_value());
    // Stopped, and closed too once the peer's stack answered the stop.
    EXPECT_THAT(w.error().message, ::testing::AnyOf(HasSubstr("sending stopped by peer"), HasSubstr("stream closed")));
    auto mine = co_await r.read_chunk();
    EXPECT_FALSE(mine.has_value());
    for (int i = 0; i < 2000 && p.dialer.local_streams_open() != 0; ++i) co_await sleep(5ms);
    EXPECT_EQ(p.dialer.local_streams_open(), 0u);
  }());
}

TEST_F(QuicStream, close_codes_and_reasons_arrive_and_pending_reads_end) {
  net.run([&]() -> Task<void> {
    auto p = co_await connect_pair(client, server);
    auto [s, r] = co_await open_stream(p.dialer);
    EXPECT_TRUE(co_await s.write_all(std::string_view("hello")));
    auto [as, ar] = co_await accept_stream(p.acceptor);
    auto first = co_await ar.read_chunk();
    EXPECT_TRUE(first && *first);
    auto closer = [&]() -> Task<void> {
      co_await sleep(20ms);
      p.dialer.close(42, "bye");
      co_return;
    };
    auto lost = co_await (ar.read_chunk() && closer());
    CO_ASSERT_FALSE(lost.has_value());
    EXPECT_THAT(lost.error().message, HasSubstr("connection lost"));
    auto at_acceptor = co_await p.acceptor.closed();
    EXPECT_EQ(at_acceptor.kind, CloseReason::Kind::ApplicationClosed);
    EXPECT_EQ(at_acceptor.code, 42u);
    EXPECT_EQ(at_acceptor.reason, "bye");
    EXPECT_EQ(at_acceptor.text, "closed by peer: code 42, reason \"bye\"");
    auto at_dialer = co_await p.dialer.closed();
    EXPECT_EQ(at_dialer.kind, CloseReason::Kind::LocallyClosed);
    EXPECT_TRUE(p.dialer.paths().at(0).closed);
    EXPECT_TRUE(p.dialer.remote_addr().direct.empty());
    auto after = co_await p.dialer.open_bi();
    EXPECT_FALSE(after.has_value());
  }());
}

TEST_F(QuicStream, a_cancelled_blocked_write_returns_at_once_and_keeps_what_it_took) {
  auto small = std::make_shared<TransportConfig>();
  small->stream_window = small->max_stream_window = 64 * 1024;
  small->send_buffer = 64 * 1024;
  auto tight = net.bind({kAlpn}, small);
  net.run([&]() -> Task<void> {
    auto p = co_await connect_pair(tight, server);
    auto [s, r] = co_await open_stream(p.dialer);
    // Nobody reads: the write blocks on credit and the full send buffer.
    std::vector<std::uint8_t> lots(8 << 20);
    fill_pattern(3, 0, lots);
    asio::cancellation_signal cancel;
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<std::optional<bool>>();
    asio::co_spawn(ex, s.write_all(lots),
                   asio::bind_cancellation_slot(cancel.slot(), [done](std::exception_ptr e, IoStatus) {
                     *done = e != nullptr;  // true: ended by the cancellation
                   }));
    co_await sleep(50ms);
    EXPECT_FALSE(done->has_value()) << "the write should be blocked";
    cancel.emit(asio::cancellation_type::terminal);
    while (!done->has_value()) co_await sleep(1ms);
    EXPECT_TRUE(**done);
    // What it had taken still arrives, as a prefix of what was written.
    auto [as, ar] = co_await accept_stream(p.acceptor);
    EXPECT_TRUE(co_await s.finish());
    auto got = co_await recv_pattern(ar, 3);
    EXPECT_FALSE(got.error);
    EXPECT_GT(got.bytes, 0u);
    EXPECT_LT(got.bytes, lots.size());
    EXPECT_EQ(got.matching, got.bytes);
  }());
}

// Buffers given back by the release of owned writes.
struct Released {
  std::mutex mu;
  std::vector<Bytes> released;  // guarded by mu; kept, so no address is reused
};

// Owned writes of every size, between copied ones, through a send buffer
// smaller than some of them: the bytes arrive whole and in order, and each
// owned buffer comes back to its release exactly once, the long ones
// themselves (no copy was sent in their place).
TEST_F(QuicStream, owned_writes_arrive_whole_and_each_buffer_comes_back_once) {
  auto small = std::make_shared<TransportConfig>();
  small->send_buffer = 256 * 1024;
  auto tight = net.bind({kAlpn}, small);
  auto back = std::make_shared<Released>();
  const std::size_t sizes[] = {87382, 1, 16383, 16384, 300000, 65536, 0, 200000, 3, 87381, 262144};
  std::vector<const std::uint8_t*> long_ones;  // owned and within the send buffer
  std::size_t owned_writes = 0;
  net.run([&]() -> Task<void> {
    auto p = co_await connect_pair(tight, server);
    auto [s, r] = co_await open_stream(p.dialer);
    auto writer = [&]() -> Task<void> {
      std::uint64_t off = 0;
      for (std::size_t i = 0; i < std::size(sizes); ++i) {
        std::vector<std::uint8_t> b(sizes[i]);
        fill_pattern(7, off, b);
        off += b.size();
        if (i % 4 == 3) {
          EXPECT_TRUE(co_await s.write_all(b));  // a copied write between them
          continue;
        }
        ++owned_writes;
        if (b.size() >= 16384 && b.size() <= small->send_buffer) long_ones.push_back(b.data());
        SendStream::Release release = [back](Bytes&& done) {
          std::lock_guard lk(back->mu);
          back->released.push_back(std::move(done));
        };
        auto w = s.write_owned(std::move(b), std::move(release));
        EXPECT_TRUE(co_await std::move(w));
      }
      EXPECT_TRUE(co_await s.finish());
    };
    auto reader = [&]() -> Task<Received> {
      auto [as, ar] = co_await accept_stream(p.acceptor);
      co_return co_await recv_pattern(ar, 7);
    };
    auto got = co_await (writer() && reader());
    std::uint64_t total = 0;
    for (auto n : sizes) total += n;
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.bytes, total);
    EXPECT_EQ(got.matching, total);
    // The last acknowledgements may still be on their way.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lk(back->mu);
        if (back->released.size() >= owned_writes) break;
      }
      co_await sleep(1ms);
    }
  }());
  std::lock_guard lk(back->mu);
  EXPECT_EQ(back->released.size(), owned_writes);
  for (const auto* p : long_ones)
    EXPECT_EQ(std::count_if(back->released.begin(), back->released.end(), [p](const Bytes& b) { return b.data() == p; }),
              1);
}

// Owned writes taken several at a time: every piece arrives in order and
// comes back once; a fresh stream's empty send buffer takes more than the
// first piece in one call, and a piece longer than the buffer still goes.
TEST_F(QuicStream, owned_writes_taken_many_at_once_arrive_in_order_and_each_buffer_comes_back_once) {
  auto small = std::make_shared<TransportConfig>();
  small->send_buffer = 256 * 1024;
  auto tight = net.bind({kAlpn}, small);
  auto back = std::make_shared<Released>();
  const std::size_t sizes[] = {87382, 1, 16383, 65536, 87381, 300000, 0, 200000, 3, 87381, 262144, 16384};
  std::deque<Bytes> pieces;
  std::vector<const std::uint8_t*> long_ones;  // owned whole: within the send buffer, not copied
  std::uint64_t total = 0;
  for (std::size_t n : sizes) {
    Bytes b(n);
    fill_pattern(9, total, b);
    total += n;
    if (n >= 16384 && n <= small->send_buffer) long_ones.push_back(b.data());
    pieces.push_back(std::move(b));
  }
  std::size_t first_call_took = 0;
  net.run([&]() -> Task<void> {
    auto p = co_await connect_pair(tight, server);
    auto [s, r] = co_await open_stream(p.dialer);
    auto writer = [&]() -> Task<void> {
      SendStream::Release release = [back](Bytes&& done) {
        std::lock_guard lk(back->mu);
        back->released.push_back(std::move(done));
      };
      bool first = true;
      while (!pieces.empty()) {
        const std::size_t before = pieces.size();
        auto w = s.write_owned_some(pieces, release);
        EXPECT_TRUE(co_await std::move(w));
        EXPECT_LT(pieces.size(), before);
        if (first) first_call_took = before - pieces.size();
        first = false;
      }
      EXPECT_TRUE(co_await s.finish());
    };
    auto reader = [&]() -> Task<Received> {
      auto [as, ar] = co_await accept_stream(p.acceptor);
      co_return co_await recv_pattern(ar, 9);
    };
    auto got = co_await (writer() && reader());
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.bytes, total);
    EXPECT_EQ(got.matching, total);
    // The last acknowledgements may still be on their way.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lk(back->mu);
        if (back->released.size() >= std::size(sizes)) break;
      }
      co_await sleep(1ms);
    }
  }());
  EXPECT_GT(first_call_took, 1u);
  std::lock_guard lk(back->mu);
  EXPECT_EQ(back->released.size(), std::size(sizes));
  for (const auto* p : long_ones)
    EXPECT_EQ(std::count_if(back->released.begin(), back->released.end(), [p](const Bytes& b) { return b.data() == p; }),
              1);
}

TEST_F(QuicStream, a_slow_reader_holds_the_writer_back) {
  auto small = std::make_shared<TransportConfig>();
  small->stream_window = small->max_stream_window = 256 * 1024;
  small->conn_window = small->max_conn_window = 512 * 1024;
  small->send_buffer = 256 * 1024;
  auto tight_client = net.bind({kAlpn}, small);
  auto tight_server = net.bind({kAlpn}, small);
  net.run([&]() -> Task<void> {
    auto p = co_await connect_pair(tight_client, tight_server);
    auto [s, r] = co_await open_stream(p.dialer);
    std::vector<std::uint8_t> lots(4 << 20);
    auto w = co_await (s.write_all(lots) || sleep(200ms));
    EXPECT_EQ(w.index(), 1u) << "4 MiB cannot be taken while nobody reads";
  }());
}

TEST_F(QuicStream, a_stream_whose_reader_stopped_leaves_credit_for_the_other_streams_of_its_connection) {
  // Settings that would let one stream's window cover the whole connection's.
  auto cfg = std::make_shared<TransportConfig>();
  cfg->stream_window = cfg->max_stream_window = 1 << 20;
  cfg->conn_window = cfg->max_conn_window = 1 << 20;
  auto a = net.bind({kAlpn}, cfg);
  auto b = net.bind({kAlpn}, cfg);
  constexpr std::uint64_t kSecond = 16ull << 20;
  net.run([&]() -> Task<void> {
    auto p = co_await connect_pair(a, b);
    auto [s1, r1] = co_await open_stream(p.dialer);
    auto stalled = [&]() -> Task<IoStatus> {
      auto sent = co_await send_pattern(s1, 1, 64ull << 20);
      co_return sent;
    };
    auto receive_second = [&]() -> Task<Received> {
      auto [as2, ar2] = co_await accept_stream(p.acceptor);
      auto got = co_await recv_pattern(ar2, 2);
      co_return got;
    };
    auto second = [&]() -> Task<Received> {
      // The first stream's reader takes its first bytes, then never reads again.
      auto [as1, ar1] = co_await accept_stream(p.acceptor);
      auto first = co_await ar1.read_chunk();
      EXPECT_TRUE(first && *first);
      auto [s2, r2] = co_await open_stream(p.dialer);
      auto [sent, got] = co_await (send_pattern(s2, 2, kSecond) && receive_second());
      EXPECT_TRUE(sent.has_value());
      co_return got;
    };
    auto r = co_await (stalled() || second() || sleep(60s));
    EXPECT_EQ(r.index(), 1u) << "the second stream never got through";
    if (r.index() != 1) co_return;
    const Received& got = std::get<1>(r);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.bytes, kSecond);
    EXPECT_EQ(got.matching, kSecond);
  }(), 90s);
}

// Streams whose readers have stopped, each written its whole window in owned
// pieces: `acked` counts the bytes the peer has taken (and holds unread).
struct WaitingStreams {
  std::shared_ptr<std::atomic<std::uint64_t>> acked = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<std::pair<SendStream, RecvStream>> ours;
  std::vector<std::pair<SendStream, RecvStream>> theirs;

  Task<void> start(Pair& p, int n, std::uint64_t each) {
    constexpr std::size_t kPiece = 64 * 1024;
    for (int i = 0; i < n; ++i) {
      ours.push_back(co_await open_stream(p.dialer));
      for (std::uint64_t off = 0; off < each; off += kPiece) {
        SendStream::Release count = [a = acked](Bytes&& b) { *a += b.size(); };
        auto write = ours.back().first.write_owned(Bytes(kPiece, static_cast<std::uint8_t>(i)), std::move(count));
        auto w = co_await std::move(write);
        if (!w) throw std::runtime_error(w.error().message);
      }
      theirs.push_back(co_await accept_stream(p.acceptor));
    }
  }
  // Waits (generously) until the peer has taken `want` bytes of them.
  Task<bool> taken(std::uint64_t want) const {
    for (int i = 0; i < 30000 && acked->load() < want; ++i) co_await sleep(1ms);
    co_return acked->load() >= want;
  }
};

TEST_F(QuicStream, streams_whose_readers_wait_hold_back_only_themselves) {
  // The windows as shipped: eight streams holding theirs unread are as much
  // as the connection's whole window.
  auto cfg = std::make_shared<TransportConfig>();
  constexpr int kWaiting = 8;
  ASSERT_EQ(kWaiting * cfg->stream_window, cfg->conn_window);
  auto a = net.bind({kAlpn}, cfg);
  auto b = net.bind({kAlpn}, cfg);
  constexpr std::uint64_t kOther = 16ull << 20;
  net.run([&]() -> Task<void> {
    auto p = co_await connect_pair(a, b);
    WaitingStreams waiting;
    co_await waiting.start(p, kWaiting, cfg->stream_window);
    CO_ASSERT_TRUE(co_await waiting.taken(kWaiting * cfg->stream_window));
    // Another stream on the same connection moves at its own speed.
    auto [s, r] = co_await open_stream(p.dialer);
    auto receive = [&]() -> Task<Received> {
      auto [as, ar] = co_await accept_stream(p.acceptor);
      auto got = co_await recv_pattern(ar, 9);
      co_return got;
    };
    auto moved = co_await ((send_pattern(s, 9, kOther) && receive()) || sleep(30s));
    CO_ASSERT_EQ(moved.index(), 0u);
    const auto& [sent, got] = std::get<0>(moved);
    EXPECT_TRUE(sent.has_value());
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.matching, kOther);
  }(), 60s);
}

TEST_F(QuicStream, what_unread_streams_hold_beyond_the_connection_window_stops_at_the_endpoint_pool) {
  auto cfg = std::make_shared<TransportConfig>();
  cfg->stream_window = cfg->max_stream_window = 1 << 20;
  cfg->conn_window = cfg->max_conn_window = 2 << 20;
  cfg->unread_credit = 4 << 20;
  auto a = net.bind({kAlpn}, cfg);
  auto b = net.bind({kAlpn}, cfg);
  constexpr int kWaiting = 8;  // windows beyond the connection's and the pool
  // A lone peer borrows half the pool: the rest stays for other peers.
  const std::uint64_t most = cfg->conn_window + cfg->unread_credit / 2;
  net.run([&]() -> Task<void> {
    auto p = co_await connect_pair(a, b);
    WaitingStreams waiting;
    // Written in the background: most of it is never credited.
    auto write = [&]() -> Task<void> { co_await waiting.start(p, kWaiting, cfg->stream_window); };
    auto all_taken = [&]() -> Task<void> {
      // Credit goes out once more than half a window of it has gathered,
      // and a piece may straddle where it ends.
      EXPECT_TRUE(co_await waiting.taken(most - cfg->conn_window / 2 - 64 * 1024));
      co_await sleep(300ms);
      EXPECT_LE(waiting.acked->load(), most);
    };
    auto r = co_await (write() || all_taken());
    CO_ASSERT_EQ(r.index(), 1u);
    // Nothing was lost: once read, every stream delivers its whole window.
    std::uint64_t read = 0;
    for (auto& [as, ar] : waiting.theirs) {
      for (std::uint64_t got = 0; got < cfg->stream_window;) {
        auto c = co_await ar.read_chunk();
        CO_ASSERT_TRUE(c && *c);
        got += (*c)->size();
        read += (*c)->size();
      }
    }
    EXPECT_EQ(read, waiting.theirs.size() * cfg->stream_window);
  }(), 60s);
}

// The connection's credit is one for all its streams. Each stream once
// weighed it against its own bytes alone: with the bytes of others still
// waiting to go out, a write on a further stream was taken as done though
// the credit could never reach it, and so was every write after it up to
// the credit's size, stream after stream.
TEST_F(QuicStream, writes_on_several_streams_complete_only_as_far_as_the_connections_credit_reaches) {
  auto cfg = std::make_shared<TransportConfig>();
  cfg->stream_window = cfg->max_stream_window = 512 * 1024;
  cfg->conn_window = cfg->max_conn_window = 1 << 20;
  cfg->unread_credit = 0;
  // Small datagrams: the first flight carries a small part of the credit.
  cfg->large_loopback_datagrams = false;
  constexpr int kStreams = 4;
  constexpr std::size_t kPiece = 64 * 1024;
  auto a = net.bind({kAlpn}, cfg);
  // The peer runs on threads of its own, so that it can be stopped: then no
  // acknowledgement comes, and what the streams have written stays waiting
  // to go out behind the first flight.
  std::promise<void> go_on;
  const std::shared_future<void> gone_on = go_on.get_future().share();
  bool let_go = false;
  auto let_peer_go_on = [&] {
    if (!std::exchange(let_go, true)) go_on.set_value();
  };
  Net peer_net;
  auto b = peer_net.bind({kAlpn}, cfg);
  net.run([&]() -> Task<void> {
    auto p = co_await connect_pair(a, b);
    auto stopped = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 2; ++i)
      asio::post(peer_net.executor(), [stopped, gone_on] {
        ++*stopped;
        gone_on.wait();
      });
    while (stopped->load() < 2) co_await sleep(1ms);

    std::vector<std::pair<SendStream, RecvStream>> ours;
    const std::vector<std::uint8_t> piece(kPiece, 'c');
    std::uint64_t done = 0;
    for (int i = 0; i < kStreams; ++i) {
      ours.push_back(co_await open_stream(p.dialer));
      // Its window, piece by piece, until a write waits.
      for (std::uint64_t off = 0; off < cfg->stream_window; off += kPiece) {
        auto w = co_await (ours.back().first.write_all(piece) || sleep(300ms));
        if (w.index() == 1) break;
        CO_ASSERT_TRUE(std::get<0>(w));
        done += kPiece;
      }
    }
    // A write is done once the credit reaches its first byte: at most one
    // piece a stream straddles where the credit ends.
    EXPECT_LE(done, cfg->conn_window + kStreams * kPiece);
  }(), 60s);
  let_peer_go_on();
}

// Waits (generously) until `pred` holds of the endpoint's counters.
template <class Pred>
Task<bool> until_stats(const Endpoint& ep, Pred pred) {
  for (int i = 0; i < 30000 && !pred(ep.stats()); ++i) co_await sleep(1ms);
  co_return pred(ep.stats());
}

template <class Pred>
Task<bool> until_conn_stats(const Connection& c, Pred pred) {
  for (int i = 0; i < 30000; ++i) {
    auto st = co_await c.stats();
    if (pred(st)) co_return true;
    co_await sleep(1ms);
  }
  co_return false;
}

// Once a stranger could open 128 streams and fill the connection's window
// and a share of the pool before anyone had checked who it was.
TEST_F(QuicStream, a_peer_not_yet_admitted_gets_one_stream_and_its_waiting_window_and_everything_once_admitted) {
  auto cfg = std::make_shared<TransportConfig>();
  cfg->admit_explicitly = true;
  auto a = net.bind({kAlpn}, cfg);
  auto b = net.bind({kAlpn}, cfg);
  constexpr std::uint64_t kFirst = 1 << 20;
  net.run([&]() -> Task<void> {
    auto p = co_await connect_pair(a, b);
    auto granted = co_await p.dialer.stats();
    EXPECT_EQ(granted.peer_streams_left, cfg->waiting_streams);
    EXPECT_EQ(granted.peer_data_left, cfg->waiting_window);

    // The dialer's first stream takes more than the window, and a second
    // open waits for credit: neither fails.
    auto [s0, r0] = co_await open_stream(p.dialer);
    std::vector<std::uint8_t> first(kFirst);
    fill_pattern(1, 0, first);
    CO_ASSERT_TRUE(co_await s0.write_all(first));
    CO_ASSERT_TRUE(co_await s0.finish());
    auto second = [&]() -> Task<IoStatus> {
      auto [s1, r1] = co_await open_stream(p.dialer);
      auto sent = co_await send_pattern(s1, 2, 4 << 20);
      co_return sent;
    };
    auto admitted = [&]() -> Task<void> {
      // All the stranger could send is held, and none of it was lent.
      auto all_sent = [&](const EndpointStats& st) { return st.unread_bytes >= cfg->waiting_window; };
      EXPECT_TRUE(co_await until_stats(b, all_sent));
      EXPECT_EQ(b.stats().unread_bytes, cfg->waiting_window);
      EXPECT_EQ(b.stats().unread_lent, 0u);
      auto waiting = co_await p.dialer.stats();
      EXPECT_EQ(waiting.peer_streams_left, 0u);
      EXPECT_EQ(waiting.peer_data_left, 0u);
      p.acceptor.admit();
      // Now unread bytes are lent for, as a member's are.
      auto lent_for = [&](const EndpointStats& st) {
        return st.unread_bytes >= kFirst && st.unread_lent == st.unread_bytes;
      };
      EXPECT_TRUE(co_await until_stats(b, lent_for));
      auto [as0, ar0] = co_await accept_stream(p.acceptor);
      auto got0 = co_await recv_pattern(ar0, 1);
      EXPECT_EQ(got0.matching, kFirst);
      auto [as1, ar1] = co_await accept_stream(p.acceptor);
      auto got1 = co_await recv_pattern(ar1, 2);
      EXPECT_EQ(got1.matching, 4u << 20);
    };
    auto r = co_await ((second() && admitted()) || sleep(60s));
    CO_ASSERT_EQ(r.index(), 0u);
    EXPECT_TRUE(std::get<0>(r).has_value());
    // The full grants: every stream but the two (which may have ended and
    // given theirs back), and more than the waiting window.
    auto full = [&](const ConnectionStats& st) {
      return st.peer_streams_left >= cfg->max_remote_bidi_streams - 2 && st.peer_data_left > cfg->waiting_window;
    };
    EXPECT_TRUE(co_await until_conn_stats(p.dialer, full));
  }(), 90s);
}

// One peer whose slow streams came first once took the whole pool, and the
// next peer's slow streams then pinned its connection's window: its other
// streams stood still.
TEST_F(QuicStream, two_peers_whose_slow_streams_pass_the_pool_both_keep_moving) {
  auto cfg = std::make_shared<TransportConfig>();
  cfg->stream_window = cfg->max_stream_window = 256 * 1024;
  cfg->conn_window = cfg->max_conn_window = 2 << 20;
  cfg->unread_credit = 4 << 20;
  // As a node has it: credit goes back as soon as a little has been read.
  cfg->admit_explicitly = true;
  auto node = net.bind({kAlpn}, cfg);
  auto first_peer = net.bind({kAlpn}, cfg);
  auto second_peer = net.bind({kAlpn}, cfg);
  // Together beyond the pool and a window: the second's slow streams fill
  // its window unless the first left it a share.
  constexpr int kFirstSlow = 14, kSecondSlow = 10;
  constexpr std::uint64_t kTransfer = 8 << 20;
  net.run([&]() -> Task<void> {
    auto p1 = co_await connect_pair(first_peer, node);
    auto p2 = co_await connect_pair(second_peer, node);
    for (auto* p : {&p1, &p2}) {
      p->dialer.admit();
      p->acceptor.admit();
    }
    WaitingStreams slow1, slow2;
    auto fill = [&](Pair& p, WaitingStreams& w, int n) -> Task<bool> {
      co_await w.start(p, n, cfg->stream_window);
      co_return co_await w.taken(n * cfg->stream_window);
    };
    auto filled = co_await (fill(p1, slow1, kFirstSlow) || sleep(30s));
    CO_ASSERT_EQ(filled.index(), 0u);
    CO_ASSERT_TRUE(std::get<0>(filled));
    filled = co_await (fill(p2, slow2, kSecondSlow) || sleep(30s));
    CO_ASSERT_EQ(filled.index(), 0u);
    CO_ASSERT_TRUE(std::get<0>(filled));
    EXPECT_LE(node.stats().unread_lent, cfg->unread_credit);

    auto transfer = [&](Pair& p, std::uint64_t seed) -> Task<Received> {
      auto [s, r] = co_await open_stream(p.dialer);
      auto receive = [&]() -> Task<Received> {
        auto [as, ar] = co_await accept_stream(p.acceptor);
        auto got = co_await recv_pattern(ar, seed);
        co_return got;
      };
      auto [sent, got] = co_await (send_pattern(s, seed, kTransfer) && receive());
      EXPECT_TRUE(sent.has_value());
      co_return got;
    };
    auto moved = co_await ((transfer(p1, 21) && transfer(p2, 22)) || sleep(60s));
    CO_ASSERT_EQ(moved.index(), 0u);  // else a peer's transfer stood still
    const auto& [got1, got2] = std::get<0>(moved);
    EXPECT_EQ(got1.matching, kTransfer);
    EXPECT_EQ(got2.matching, kTransfer);
  }(), 120s);
}

TEST_F(QuicStream, a_write_the_peer_gives_no_credit_for_waits_until_it_does) {
  auto cfg = std::make_shared<TransportConfig>();
  cfg->stream_window = cfg->max_stream_window = 64 * 1024;
  cfg->conn_window = cfg->max_conn_window = 128 * 1024;
  auto a = net.bind({kAlpn}, cfg);
  auto b = net.bind({kAlpn}, cfg);
  net.run([&]() -> Task<void> {
    auto p = co_await connect_pair(a, b);
    auto [s, r] = co_await open_stream(p.dialer);
    std::vector<std::uint8_t> window(cfg->stream_window, 'v');
    CO_ASSERT_TRUE(co_await s.write_all(window));
    // The send buffer (4 MiB) has room for it; the peer's credit does not.
    std::vector<std::uint8_t> more(256 * 1024, 'w');
    auto w = co_await (s.write_all(more) || sleep(500ms));
    EXPECT_EQ(w.index(), 1u) << "a write the peer has no credit for was taken as done";
    auto [as, ar] = co_await accept_stream(p.acceptor);
    auto again = [&]() -> Task<IoStatus> {
      auto st = co_await s.write_all(std::string_view("!"));
      co_return st;
    };
    auto drain = [&]() -> Task<std::uint64_t> {
      std::uint64_t n = 0;
      while (n < window.size() + more.size() + 1) {
        auto c = co_await ar.read_chunk();
        if (!c || !*c) break;
        n += (*c)->size();
      }
      co_return n;
    };
    // The first write was cancelled with what it had taken; read, it all goes.
    auto [st, n] = co_await (again() && drain());
    EXPECT_TRUE(st.has_value());
    EXPECT_EQ(n, window.size() + more.size() + 1);
  }());
}

TEST_F(QuicStream, a_writer_waiting_for_credit_from_an_idle_reader_sends_next_to_nothing) {
  auto small = std::make_shared<TransportConfig>();
  small->stream_window = small->max_stream_window = 256 * 1024;
  small->conn_window = small->max_conn_window = 512 * 1024;
  small->send_buffer = 1 << 20;
  auto tight_client = net.bind({kAlpn}, small);
  auto tight_server = net.bind({kAlpn}, small);
  net.run([&]() -> Task<void> {
    auto p = co_await connect_pair(tight_client, tight_server);
    auto [s, r] = co_await open_stream(p.dialer);
    EXPECT_TRUE(co_await s.write_all(std::string_view("x")));
    auto [as, ar] = co_await accept_stream(p.acceptor);
    // The reader takes nothing for two seconds while the writer waits.
    std::uint64_t quiet = 0;
    auto watch = [&]() -> Task<void> {
      co_await sleep(300ms);  // the first window's worth goes out
      const auto before = datagrams_sent(tight_client, tight_server);
      co_await sleep(2s);
      quiet = datagrams_sent(tight_client, tight_server) - before;
    };
    std::vector<std::uint8_t> lots(4 << 20);
    auto w = co_await (s.write_all(lots) || watch());
    EXPECT_EQ(w.index(), 1u) << "the writer cannot finish while nobody reads";
    EXPECT_LE(quiet, 20u) << "datagrams sent while the writer waited for credit";
    // Credit still moves once the reader reads again.
    auto more = co_await ar.read_chunk();
    EXPECT_TRUE(more && *more);
  }());
}

TEST_F(QuicStream, a_connection_whose_handles_are_gone_waits_for_a_peer_that_never_reads_only_so_long) {
  auto cfg = std::make_shared<TransportConfig>();
  cfg->stream_window = cfg->max_stream_window = 64 * 1024;
  cfg->conn_window = cfg->max_conn_window = 128 * 1024;
  cfg->send_buffer = 1 << 20;
  cfg->keep_alive = 50ms;
  cfg->idle_timeout = 30s;
  cfg->linger_timeout = 300ms;
  auto dialer_ep = net.bind({kAlpn}, cfg);
  auto acceptor_ep = net.bind({kAlpn}, cfg);
  net.run([&]() -> Task<void> {
    auto p = co_await connect_pair(dialer_ep, acceptor_ep);
    {
      auto [s, r] = co_await open_stream(p.dialer);
      std::vector<std::uint8_t> lots(512 * 1024);
      EXPECT_TRUE(co_await s.write_all(lots));
      p.dialer = Connection();
    }
    // The peer answers keep-alives but never reads past its window.
    auto [as, ar] = co_await accept_stream(p.acceptor);
    auto why = co_await (p.acceptor.closed() || sleep(10s));
    CO_ASSERT_EQ(why.index(), 0u);
    EXPECT_EQ(std::get<0>(why).kind, CloseReason::Kind::ApplicationClosed);
    EXPECT_EQ(std::get<0>(why).code, 0u);
  }());
}

TEST_F(QuicStream, open_waits_for_stream_credit) {
  auto two = std::make_shared<TransportConfig>();
  two->max_remote_bidi_streams = 2;
  auto strict = net.bind({kAlpn}, two);
  net.run([&]() -> Task<void> {
    auto p = co_await connect_pair(client, strict);
    std::vector<std::pair<SendStream, RecvStream>> open;
    for (int i = 0; i < 2; ++i) {
      open.push_back(co_await open_stream(p.dialer));
      EXPECT_TRUE(co_await open.back().first.write_all(std::string_view("x")));
      EXPECT_TRUE(co_await open.back().first.finish());
    }
    auto blocked = co_await (p.dialer.open_bi() || sleep(100ms));
    EXPECT_EQ(blocked.index(), 1u) << "a third stream needs credit";
    // The peer finishes one stream both ways; its credit comes back.
    auto finish_one = [&]() -> Task<void> {
      auto [as, ar] = co_await accept_stream(p.acceptor);
      auto all = co_await ar.read_to_end(10);
      EXPECT_TRUE(all.has_value());
      EXPECT_TRUE(co_await as.finish());
      // Either of the two may have arrived first.
      auto& mine = open.front().first.id() == as.id() ? open.front() : open.back();
      auto end = co_await mine.second.read_to_end(10);
      EXPECT_TRUE(end.has_value());
    };
    auto third = co_await (p.dialer.open_bi() && finish_one());
    EXPECT_TRUE(third.has_value());
  }());
}

TEST_F(QuicStream, streams_nobody_accepted_hold_their_credit_even_once_they_ended) {
  auto eight = std::make_shared<TransportConfig>();
  eight->max_remote_bidi_streams = 8;
  auto strict = net.bind({kAlpn}, eight);
  net.run([&]() -> Task<void> {
    auto p = co_await connect_pair(client, strict);
    constexpr int kStreams = 40;
    int opened = 0;
    // Each stream ends at once both ways: the dialer finishes and stops
    // reading, so the acceptor's side is reset in answer and closes.
    auto cycle = [&]() -> Task<void> {
      for (; opened < kStreams; ++opened) {
        auto [s, r] = co_await open_stream(p.dialer);
        EXPECT_TRUE(co_await s.write_all(std::string_view("x")));
        EXPECT_TRUE(co_await s.finish());
        r.stop(0);
      }
    };
    auto first = co_await (cycle() || sleep(2s));
    EXPECT_EQ(first.index(), 1u) << "the acceptor queued " << opened << " streams it never accepted";
    EXPECT_LE(opened, 8 + 1);
    // Accepting them gives the credit back, and every one carried its byte.
    auto drain = [&]() -> Task<void> {
      for (int i = 0; i < kStreams; ++i) {
        auto [as, ar] = co_await accept_stream(p.acceptor);
        auto all = co_await ar.read_to_end(10);
        EXPECT_TRUE(all.has_value() && all->size() == 1u);
      }
    };
    if (opened < kStreams) co_await (cycle() && drain());
    EXPECT_EQ(opened, kStreams);
  }());
}

TEST_F(QuicStream, dropping_every_handle_delivers_what_was_written_then_closes_with_code_zero) {
  net.run([&]() -> Task<void> {
    auto p = co_await connect_pair(client, server);
    constexpr std::uint64_t kSize = 4 << 20;
    {
      auto [s, r] = co_await open_stream(p.dialer);
      EXPECT_TRUE(co_await send_pattern(s, 5, kSize));
      p.dialer = Connection();
    }
    auto [as, ar] = co_await accept_stream(p.acceptor);
    auto got = co_await recv_pattern(ar, 5);
    EXPECT_FALSE(got.error) << got.error->message << " after " << got.bytes;
    EXPECT_EQ(got.matching, kSize);
    auto why = co_await p.acceptor.closed();
    EXPECT_EQ(why.kind, CloseReason::Kind::ApplicationClosed);
    EXPECT_EQ(why.code, 0u);
  }());
}

}  // namespace
}  // namespace zyl::platform::quic::testing
