// The brain client against a scripted broker on a real local socket: the
// sequence checks of output, stream and presence events, the request helpers
// and what they discard, and the threaded reading mode.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/sockdir.hpp"
#include "zyl/daemon/brain.hpp"
#include "zyl/daemon/codec.hpp"
#include "zyl/daemon/msg.hpp"
#include "zyl/daemon/transport.hpp"
#include "zyl/proto/base64.hpp"

using namespace zyl;
using namespace zyl::daemon;
using frame::Envelope;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One line per event, or the error's text.
std::string describe(const IoResult<brain::BrainEvent>& ev) {
  if (!ev) return "ERR " + ev.error().message;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<T, msg::OutputChunk>)
          return fmt::format("output {} {} {}", e.session_id, e.seq,
                             std::string(e.data.begin(), e.data.end()));
        else if constexpr (std::is_same_v<T, msg::StreamDataChunk>)
          return fmt::format("data {} {} {}", e.stream_id, e.seq,
                             std::string(e.data.begin(), e.data.end()));
        else if constexpr (std::is_same_v<T, msg::NetPresenceEvent>)
          return fmt::format("presence {} {}", e.seq, e.kind);
        else if constexpr (std::is_same_v<T, Envelope>)
          return "envelope " + e.kind;
        else
          return "event " + json::dump(json::write(e));
      },
      *ev);
}

// A broker stand-in: a listener, and the server end of the one brain
// connection after its hello.
class Scripted : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = testsupport::socket_name("scripted");
    auto l = transport::bind(name_);
    ASSERT_TRUE(l) << l.error().message;
    listener_.emplace(std::move(*l));
    // Connecting and the hello need no accept yet: the socket queues them.
    auto c = brain::connect(name_, 1);
    ASSERT_TRUE(c) << c.error().message;
    client_.emplace(std::move(*c));
    auto s = listener_->accept();
    ASSERT_TRUE(s);
    server_.emplace(std::move(*s));
    (void)server_->set_read_timeout(std::chrono::seconds(10));
    auto hello = transport::read_hello(*server_, frame::Role::Brain);
    ASSERT_TRUE(hello) << hello.error().message;
  }

  void push(const Envelope& env) { ASSERT_TRUE(codec::write_frame(*server_, env)); }
  void push_output(std::uint64_t session, std::uint64_t seq, std::string_view data) {
    push(msg::output_envelope(session, seq, bytes_of(data)));
  }
  void push_data(std::uint64_t stream, std::uint64_t seq, std::string_view data) {
    push(msg::net_stream_data_envelope(stream, seq, bytes_of(data)));
  }
  void push_presence(std::uint64_t seq) {
    push(msg::net_presence_envelope({seq, "connected", 1, "ab"}));
  }
  // A frame whose JSON the fast reader does not take (extra key), so it
  // goes the generic way.
  void push_slow_data(std::uint64_t stream, std::uint64_t seq, std::string_view b64) {
    push(Envelope::make(
        "net-stream-data",
        json::Value{
            {"stream_id", stream}, {"seq", seq}, {"data_b64", std::string(b64)}, {"x", 1}}));
  }
  std::string next() { return describe(brain::next_event(*client_)); }
  // The request the client sent, as "kind payload".
  std::string received() {
    auto env = codec::read_frame(*server_);
    if (!env) return "read failed: " + env.error().message;
    return env->kind + " " + json::dump(env->payload);
  }

  std::string name_;
  std::optional<transport::Listener> listener_;
  std::optional<brain::BrainClient> client_;
  std::optional<transport::Stream> server_;
};

TEST_F(Scripted, output_sequence_gap_duplicate_and_bad_base64) {
  push_output(1, 5, "late");
  push_output(1, 0, "a");
  push_output(1, 0, "a-again");
  push_output(1, 1, "b");
  push(Envelope::make("output", json::Value{{"session_id", 1}, {"seq", 2}, {"data_b64", "*"}}));
  push_output(1, 3, "c");
  EXPECT_EQ(next(), "ERR output gap: got seq 5 want 0");
  EXPECT_EQ(next(), "output 1 0 a");
  EXPECT_EQ(next(), "output 1 1 b");  // the duplicate went without a trace
  EXPECT_EQ(next(), "ERR invalid symbol 42, offset 0");
  EXPECT_EQ(client_->output_next_seq, 3u);  // the bad one counts as received
  EXPECT_EQ(next(), "output 1 3 c");
}

TEST_F(Scripted, stream_sequence_table) {
  struct Step {
    std::uint64_t subscribe_stream = 0;  // when non-zero: subscribe it from `seq` first
    std::uint64_t stream = 0;
    std::uint64_t seq = 0;
    bool slow = false;
    std::string want;
  };
  const Step steps[] = {
      // First sighting of a stream sets its expectation, whatever the number.
      {0, 4, 9, false, "data 4 9 x"},
      {0, 4, 9, false, ""},  // duplicate: dropped, the next step's event comes instead
      {0, 4, 10, true, "data 4 10 x"},
      {0, 4, 12, false, "ERR stream 4 gap: got seq 12 want 11"},
      {0, 4, 11, false, "data 4 11 x"},
      // Subscribing resets the expectation, up or down.
      {7, 7, 3, false, "ERR stream 7 gap: got seq 3 want 0"},
      {7, 7, 0, false, "data 7 0 x"},
      {4, 4, 2, false, "data 4 2 x"},
  };
  for (const auto& s : steps) {
    if (s.subscribe_stream) {
      std::uint64_t from = s.subscribe_stream == 7 ? 0 : 2;
      ASSERT_TRUE(brain::net_stream_subscribe(*client_, s.subscribe_stream, from));
      EXPECT_EQ(received(), fmt::format("net-stream-subscribe {{\"stream_id\":{},\"from_seq\":{}}}",
                                        s.subscribe_stream, from));
    }
    if (s.slow)
      push_slow_data(s.stream, s.seq, "eA==");
    else
      push_data(s.stream, s.seq, "x");
    if (!s.want.empty()) {
      EXPECT_EQ(next(), s.want) << s.stream << " " << s.seq;
    }
  }
}

// Reads a backlog dropped at the tail show only in the end's next_seq.
TEST_F(Scripted, a_stream_end_past_the_reads_taken_is_a_gap) {
  push_data(5, 0, "x");
  push(msg::net_stream_eof_envelope(5, 1));
  push_data(6, 0, "x");
  push(msg::net_stream_eof_envelope(6, 3));
  push(msg::net_stream_eof_envelope(6, 3));  // a repeat of that end is no new loss
  push(msg::net_stream_eof_envelope(8, 2));  // never seen: nothing to hold it to
  EXPECT_EQ(next(), "data 5 0 x");
  EXPECT_EQ(next(), R"(event {"stream_id":5,"next_seq":1})");
  EXPECT_EQ(next(), "data 6 0 x");
  EXPECT_EQ(next(), "ERR stream 6 gap: ended at seq 3 want 1");
  EXPECT_EQ(next(), R"(event {"stream_id":6,"next_seq":3})");
  EXPECT_EQ(next(), R"(event {"stream_id":8,"next_seq":2})");
}

TEST_F(Scripted, presence_first_sighting_duplicate_and_gap) {
  for (std::uint64_t seq : {4, 4, 5, 7, 6}) push_presence(seq);
  EXPECT_EQ(next(), "presence 4 connected");
  EXPECT_EQ(next(), "presence 5 connected");
  EXPECT_EQ(next(), "ERR presence gap: got seq 7 want 6");
  EXPECT_EQ(next(), "presence 6 connected");
}

TEST_F(Scripted, kinds_map_to_their_events_and_unknown_ones_pass_whole) {
  push(msg::exit_envelope(3, 0));
  push(Envelope::make("brain-restarted", json::Value{{"honored", true}}));
  push(Envelope::make("spawned", json::Value{{"pid", 1}}));
  push(msg::error_envelope("boom"));
  auto ev = brain::next_event(*client_);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->index(), 2u);
  ev = brain::next_event(*client_);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->index(), 19u);
  EXPECT_EQ(std::get<Envelope>(*ev).payload, (json::Value{{"honored", true}}));
  EXPECT_EQ(next(), "ERR missing field `session_id`");
  EXPECT_EQ(next(), R"(event {"message":"boom"})");
}

TEST_F(Scripted, helpers_discard_other_events_without_moving_the_stream_expectation) {
  ASSERT_TRUE(brain::net_stream_subscribe(*client_, 3, 0));
  push_data(3, 0, "lost");
  push_output(1, 0, "o");
  push(msg::net_dialed_envelope(8, "ab", 99, true, nullptr));  // another request's reply
  push(msg::net_dialed_envelope(9, "ab", 1, true, nullptr));
  push_data(3, 1, "next");
  auto d = brain::net_dial(*client_, json::Value{{"a", 1}}, 1);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->conn_id, 9u);
  EXPECT_EQ(received(), R"(net-stream-subscribe {"stream_id":3,"from_seq":0})");
  EXPECT_EQ(received(), R"(net-dial {"addr":{"a":1},"op_id":1})");
  EXPECT_EQ(next(), "ERR stream 3 gap: got seq 1 want 0");
}

TEST_F(Scripted, discarded_first_sighting_still_reports_the_loss) {
  push_data(6, 4, "lost");
  push(msg::to_envelope("net-stream-opened", msg::NetStreamOpened{2, 1, 7, true}));
  push(msg::to_envelope("net-stream-opened", msg::NetStreamOpened{3, 1, 8, true}));
  push_data(6, 5, "next");
  auto o = brain::net_stream_open(*client_, 1, 8);
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->stream_id, 3u);
  EXPECT_EQ(next(), "ERR stream 6 gap: got seq 5 want 4");
}

TEST_F(Scripted, helpers_without_op_id_take_the_first_reply) {
  push(msg::net_dialed_envelope(8, "ab", 99, true, nullptr));
  push(msg::to_envelope("net-stream-opened", msg::NetStreamOpened{2, 1, 7, true}));
  auto d = brain::net_dial(*client_, nullptr, std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->conn_id, 8u);
  auto o = brain::net_stream_open(*client_, 1, std::nullopt);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->stream_id, 2u);
  EXPECT_EQ(received(), R"(net-dial {"addr":null})");
  EXPECT_EQ(received(), R"(net-stream-open {"conn_id":1})");
}

TEST_F(Scripted, send_helper_waits_for_its_own_net_sent_and_error_events_end_helpers) {
  push(msg::to_envelope("net-sent", msg::NetSent{5, 1, true}));
  push(msg::to_envelope("net-sent", msg::NetSent{5, 2, false}));
  auto s = brain::net_stream_send(*client_, 5, bytes_of("hi"), 2, true);
  ASSERT_TRUE(s && *s);
  EXPECT_FALSE((*s)->applied_now);
  EXPECT_EQ(received(),
            R"(net-stream-send {"stream_id":5,"data_b64":"aGk=","op_id":2,"finish":true})");

  auto none = brain::net_stream_send(*client_, 5, bytes_of(""), std::nullopt, false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(received(), R"(net-stream-send {"stream_id":5,"data_b64":"","finish":false})");

  push(msg::error_envelope("no such stream 5"));
  auto st = brain::net_streams(*client_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Other);
  EXPECT_EQ(st.error().message, "no such stream 5");

  push(Envelope::make("net-streams-reply", json::Value::array()));
  st = brain::net_streams(*client_);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(st->empty());
}

// The client reads ahead of the frame it takes: frames that arrive many in
// one piece, one cut anywhere, and one larger than what it reads ahead all
// come out whole and in order, whatever kind follows them.
TEST_F(Scripted, frames_read_ahead_come_out_whole_in_any_cut) {
  std::string wire;
  std::vector<std::string> want;
  std::uint64_t seq = 0, presence = 0;
  auto data = [&](std::size_t n) {
    std::string d(n, '\0');
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<char>('a' + (i * 7 + seq) % 26);
    wire += *msg::encode_stream_data_frame(3, seq, bytes_of(d));
    want.push_back(fmt::format("data 3 {} {}", seq++, d));
  };
  for (std::size_t n : {0u, 1u, 5u, 65536u, 65536u, 400u * 1024u, 2u, 65536u}) {
    data(n);
    if (n == 5u || n == 400u * 1024u) {
      wire += *codec::encode_frame(msg::net_presence_envelope({presence, "connected", 1, "ab"}));
      want.push_back(fmt::format("presence {} connected", presence++));
    }
  }
  for (int i = 0; i < 40; ++i) data(1000 + static_cast<std::size_t>(i));
  // Written in pieces of odd sizes, from a thread of its own: the socket
  // holds less than the whole.
  std::thread writer([&] {
    const std::size_t cuts[] = {1, 3, 4, 5, 70000, 2, 300000, 9};
    std::size_t at = 0;
    for (int i = 0; at < wire.size(); ++i) {
      const std::size_t k = std::min(cuts[i % 8], wire.size() - at);
      if (!server_->write_all(wire.data() + at, k)) return;
      at += k;
    }
  });
  for (const auto& w : want) {
    const std::string got = next();
    EXPECT_EQ(got.size(), w.size());
    EXPECT_TRUE(got == w) << got.substr(0, 40) << " want " << w.substr(0, 40);
  }
  writer.join();
}

TEST_F(Scripted, end_of_connection_is_unexpected_eof) {
  server_.reset();
  auto ev = brain::next_event(*client_);
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().kind, ErrorKind::UnexpectedEof);
}

// A threaded client on one end of a socket pair; the test plays the broker
// on the other end, after the client's hello.
class ThreadedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = transport::Stream::pair();
    ASSERT_TRUE(pair);
    auto c = brain::connect_threaded(std::move(pair->first), 1);
    ASSERT_TRUE(c);
    client_.emplace(std::move(*c));
    theirs_.emplace(std::move(pair->second));
    ASSERT_TRUE(transport::read_hello(*theirs_, frame::Role::Brain));
  }
  std::optional<brain::BrainClient> client_;
  std::optional<transport::Stream> theirs_;
};

// A body that is no JSON, one that is no envelope and one with a payload the
// event's record refuses: each is one InvalidData error, and the frame after
// it is read as usual.
TEST_F(ThreadedClient, a_bad_frame_is_one_error_and_the_next_read_takes_the_next_frame) {
  auto& c = client_;
  auto& theirs = *theirs_;
  auto raw = [&](std::string_view body) {
    std::string f(4, '\0');
    codec::put_length(f.data(), body.size());
    f += body;
    ASSERT_TRUE(theirs.write_all(f.data(), f.size()));
  };
  raw("{not json");
  raw(R"({"protocol_version":1})");
  ASSERT_TRUE(codec::write_frame(theirs, Envelope::make("exit", json::Value("three"))));
  ASSERT_TRUE(codec::write_frame(theirs, msg::net_stream_data_envelope(1, 0, bytes_of("z"))));
  for (int i = 0; i < 3; ++i) {
    auto ev = brain::next_event(*c);
    ASSERT_FALSE(ev) << i;
    EXPECT_EQ(ev.error().kind, ErrorKind::InvalidData) << i;
  }
  EXPECT_EQ(describe(brain::next_event(*c)), "data 1 0 z");
}

TEST_F(ThreadedClient, deadline_and_closed_channel_texts) {
  auto& c = client_;
  auto& theirs = *theirs_;

  auto ev = brain::next_event_until(*c, brain::Clock::now() - std::chrono::seconds(1));
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().kind, ErrorKind::TimedOut);
  EXPECT_EQ(ev.error().message, "brain IPC read deadline elapsed");

  ASSERT_TRUE(codec::write_frame(theirs, msg::net_stream_data_envelope(1, 0, bytes_of("z"))));
  EXPECT_EQ(describe(brain::next_event(*c)), "data 1 0 z");
  ASSERT_TRUE(brain::send_op(*c, "net-status", nullptr));
  auto req = codec::read_frame(theirs);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->kind, "net-status");

  theirs.shutdown();
  ev = brain::next_event(*c);
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().kind, ErrorKind::UnexpectedEof);
  ev = brain::next_event(*c);
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().message, "brain IPC reader thread ended (conn closed)");
}

// This process's threads and open descriptors (the folder's own included).
std::size_t entries_in(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
std::size_t threads() { return entries_in("/proc/self/task"); }
std::size_t descriptors() { return entries_in("/proc/self/fd"); }

// Waits for what other threads bring about; false after a generous bound.
template <class Pred>
bool eventually(Pred&& pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// A node that stalls: it neither reads nor closes its end. A client let go of
// meanwhile must not leave its reader thread and socket waiting on it.
TEST(ThreadedClientOfAStalledNode, a_dropped_client_leaves_no_reader_thread_or_descriptor_behind) {
  auto pair = transport::Stream::pair();
  ASSERT_TRUE(pair);
  std::optional<transport::Stream> node(std::move(pair->second));
  const std::size_t threads_before = threads(), fds_before = descriptors();
  {
    auto c = brain::connect_threaded(std::move(pair->first), 1);
    ASSERT_TRUE(c);
    ASSERT_TRUE(brain::send_op(*c, "net-status", nullptr));
    EXPECT_GT(threads(), threads_before);
  }
  EXPECT_TRUE(eventually([&] { return threads() <= threads_before && descriptors() < fds_before; }))
      << "threads " << threads() << " (before " << threads_before << "), descriptors " << descriptors()
      << " (before " << fds_before << ")";
  // What the client sent before it went still reaches the node, then the end.
  ASSERT_TRUE(node->set_read_timeout(std::chrono::seconds(10)));
  ASSERT_TRUE(transport::read_hello(*node, frame::Role::Brain));
  auto req = codec::read_frame(*node);
  ASSERT_TRUE(req) << req.error().message;
  EXPECT_EQ(req->kind, "net-status");
  auto end = codec::read_frame(*node);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, ErrorKind::UnexpectedEof);
}

}  // namespace
