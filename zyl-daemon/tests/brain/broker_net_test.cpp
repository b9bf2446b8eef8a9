// The broker's network operations over a real local socket: without a host
// (check order and texts), and with an in-memory host (op_id rules through
// the effect journal, replies, pairing results).
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fake_nethost.hpp"
#include "support/sockdir.hpp"
#include "zyl/daemon/brain.hpp"
#include "zyl/daemon/broker.hpp"
#include "zyl/proto/fatal.hpp"

using namespace zyl;
using namespace zyl::daemon;
using testsupport::FakeNetHost;
namespace fs = std::filesystem;

namespace {

class NetOps : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::temp_dir("brain-net"); }

  // A broker on the journal in dir_; a fresh one after a "restart".
  void start(std::shared_ptr<nethost::NetHost> host) {
    name_ = testsupport::socket_name("net");
    auto b = broker::bind_default(name_, journal(), std::move(host));
    ASSERT_TRUE(b) << b.error().message;
    broker_ = *b;
    spawn_detached([b = broker_] { (void)broker::serve(b); });
    auto c = brain::connect(name_, 1);
    ASSERT_TRUE(c) << c.error().message;
    client_.emplace(std::move(*c));
  }
  fs::path journal() const { return dir_ / "effects.log"; }
  std::string journal_text() const {
    std::ifstream in(journal());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Sends one request and gives the next frame as "kind payload".
  std::string ask(std::string_view kind, json::Value payload) {
    EXPECT_TRUE(brain::send_op(*client_, kind, std::move(payload)));
    return next();
  }
  std::string next() {
    auto env = brain::recv_frame(*client_, std::nullopt);
    if (!env) return "read failed: " + env.error().message;
    return env->kind + " " + json::dump(env->payload);
  }
  static std::string error_frame(std::string_view text) {
    return "error " + json::dump(json::Value{{"message", std::string(text)}});
  }

  fs::path dir_;
  std::string name_;
  broker::SharedBroker broker_;
  std::optional<brain::BrainClient> client_;
};

const json::Value kGoodAddr =
    FakeNetHost::addr_of("2222222222222222222222222222222222222222222222222222222222222222");
constexpr const char* kNoHost = "net disabled: this broker was bound without a network host";

TEST_F(NetOps, without_a_host_payload_is_checked_first_then_the_disabled_texts) {
  start(nullptr);
  struct Case {
    const char* kind;
    json::Value payload;
    std::string want;
  };
  const Case cases[] = {
      {"net-status", nullptr, R"(net-status-reply {"enabled":false,"addr":null,"conn_count":0})"},
      {"net-dial", nullptr,
       error_frame("bad net-dial payload: invalid type: null, expected struct NetDialReq")},
      {"net-dial", json::Value::object(),
       error_frame("bad net-dial payload: missing field `addr`")},
      {"net-dial", json::Value{{"addr", nullptr}}, error_frame(kNoHost)},
      {"net-dial-loopback", 5, error_frame(kNoHost)},
      {"pair-join", json::Value{{"subnet", "s"}},
       error_frame("bad pair-join payload: missing field `code`")},
      {"pair-join", json::Value{{"subnet", "s"}, {"code", "123456"}}, error_frame(kNoHost)},
      {"net-stream-open", json::Value::object(),
       error_frame("bad net-stream-open payload: missing field `conn_id`")},
      {"net-stream-open", json::Value{{"conn_id", 1}}, error_frame("net disabled")},
      {"net-stream-send", json::Value{{"stream_id", 1}},
       error_frame("bad net-stream-send payload: missing field `data_b64`")},
      {"net-stream-send", json::Value{{"stream_id", 1}, {"data_b64", "a"}},
       error_frame("bad net-stream-send base64: invalid input length 1")},
      {"net-stream-send", json::Value{{"stream_id", 1}, {"data_b64", "aGk="}},
       error_frame("net disabled")},
      {"net-streams", "anything", error_frame("net disabled")},
      {"net-stream-subscribe", json::Value{{"stream_id", 1}},
       error_frame("bad net-stream-subscribe payload: missing field `from_seq`")},
      {"net-stream-subscribe", json::Value{{"stream_id", 1}, {"from_seq", 0}},
       error_frame("net disabled")},
      {"net-presence-subscribe", json::Value::array(),
       error_frame("bad net-presence-subscribe payload: invalid length 0, expected struct "
                   "NetPresenceSubscribeReq with 1 element")},
      {"net-presence-subscribe", json::Value{{"from_seq", 0}}, error_frame("net disabled")},
      {"brain-restart", nullptr, R"(brain-restarted {"honored":false})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ask(c.kind, c.payload), c.want) << c.kind << " " << json::dump(c.payload);
}

TEST_F(NetOps, brain_restart_sets_an_installed_flag) {
  start(nullptr);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  broker_->brain_restart.set(flag);
  EXPECT_EQ(ask("brain-restart", nullptr), R"(brain-restarted {"honored":true})");
  EXPECT_TRUE(flag->load());
}

class WithHost : public NetOps {
 protected:
  void SetUp() override {
    NetOps::SetUp();
    host_ = std::make_shared<FakeNetHost>();
    start(host_);
  }
  std::shared_ptr<FakeNetHost> host_;
};

TEST_F(WithHost, status_reports_the_host) {
  auto st = brain::net_status(*client_);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(st->enabled);
  EXPECT_EQ(st->node_id_hex, FakeNetHost::kOwnId);
  EXPECT_EQ(st->addr, FakeNetHost::addr_of(FakeNetHost::kOwnId));
  EXPECT_EQ(st->conn_count, 0u);
}

TEST_F(WithHost, repeated_dial_op_id_dials_once_and_journals_one_pending_and_one_done) {
  auto first = brain::net_dial(*client_, kGoodAddr, 1);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->applied_now);
  EXPECT_EQ(first->op_id, 1u);
  EXPECT_EQ(first->remote_addr, kGoodAddr);
  auto again = brain::net_dial(*client_, kGoodAddr, 1);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->conn_id, first->conn_id);
  EXPECT_FALSE(again->applied_now);
  EXPECT_EQ(host_->dials, 1);
  EXPECT_EQ(journal_text(), "PENDING 0 1 net-dial\nDONE 0 1\n");

  // Same key, other kind: one key per op_id in scope 0.
  EXPECT_EQ(ask("net-stream-open", json::Value{{"conn_id", first->conn_id}, {"op_id", 1}}),
            error_frame("stream-open op already applied but its stream is no longer held (broker "
                        "restarted); retry with a fresh op_id"));
  EXPECT_TRUE(host_->streams.empty());
}

TEST_F(WithHost, dial_without_op_id_writes_no_op_id_key_and_passes_errors_unchanged) {
  EXPECT_EQ(ask("net-dial", json::Value{{"addr", kGoodAddr}}),
            "net-dialed " + json::dump(json::Value{{"conn_id", 1},
                                                   {"remote_id_hex", kGoodAddr["peer"]},
                                                   {"applied_now", true},
                                                   {"remote_addr", kGoodAddr}}));
  EXPECT_EQ(ask("net-dial", json::Value{{"addr", FakeNetHost::addr_of("unreachable")}}),
            error_frame("connect failed: peer unreachable"));
  EXPECT_EQ(ask("net-dial", json::Value{{"addr", 7}}),
            error_frame("bad net-dial addr: not a peer address"));
  EXPECT_TRUE(journal_text().empty());
}

TEST_F(WithHost, failed_dial_keeps_its_key_pending_and_runs_again) {
  const auto bad = json::Value{{"addr", FakeNetHost::addr_of("unreachable")}, {"op_id", 4}};
  EXPECT_EQ(ask("net-dial", bad), error_frame("net-dial failed: connect failed: peer unreachable"));
  EXPECT_EQ(ask("net-dial", bad), error_frame("net-dial failed: connect failed: peer unreachable"));
  EXPECT_EQ(host_->dials, 2);
  EXPECT_EQ(journal_text(), "PENDING 0 4 net-dial\nPENDING 0 4 net-dial\n");
}

TEST_F(WithHost, dialed_connection_that_left_the_table_is_reported) {
  ASSERT_TRUE(brain::net_dial(*client_, kGoodAddr, 5));
  {
    std::lock_guard lk(host_->mu);
    host_->conns.clear();  // the QUIC connection closed
  }
  EXPECT_EQ(ask("net-dial", json::Value{{"addr", kGoodAddr}, {"op_id", 5}}),
            error_frame("dialed connection missing from the conn table"));
}

TEST_F(WithHost, restart_on_the_same_journal_answers_already_applied_and_runs_nothing) {
  auto d = brain::net_dial(*client_, kGoodAddr, 1);
  ASSERT_TRUE(d);
  auto o = brain::net_stream_open(*client_, d->conn_id, 2);
  ASSERT_TRUE(o) << o.error().message;
  const std::string lines = journal_text();
  EXPECT_EQ(lines, "PENDING 0 1 net-dial\nDONE 0 1\nPENDING 0 2 net-send\nDONE 0 2\n");

  auto fresh = std::make_shared<FakeNetHost>();
  start(fresh);
  EXPECT_EQ(ask("net-dial", json::Value{{"addr", kGoodAddr}, {"op_id", 1}}),
            error_frame("net-dial op already applied but its connection is no longer held (broker "
                        "restarted); retry with a fresh op_id"));
  EXPECT_EQ(ask("net-stream-open", json::Value{{"conn_id", 1}, {"op_id", 2}}),
            error_frame("stream-open op already applied but its stream is no longer held (broker "
                        "restarted); retry with a fresh op_id"));
  EXPECT_EQ(fresh->dials, 0);
  EXPECT_TRUE(fresh->streams.empty());
  EXPECT_EQ(journal_text(), lines);
}

TEST_F(WithHost, stream_open_and_send_apply_once_per_op_id) {
  auto d = brain::net_dial(*client_, kGoodAddr, std::nullopt);
  ASSERT_TRUE(d);
  auto o1 = brain::net_stream_open(*client_, d->conn_id, 10);
  auto o2 = brain::net_stream_open(*client_, d->conn_id, 10);
  ASSERT_TRUE(o1 && o2);
  EXPECT_EQ(o1->stream_id, o2->stream_id);
  EXPECT_TRUE(o1->applied_now);
  EXPECT_FALSE(o2->applied_now);
  EXPECT_EQ(o2->conn_id, d->conn_id);
  EXPECT_EQ(host_->streams.size(), 1u);

  const std::string hi = "hi";
  const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(hi.data()),
                                            hi.size()};
  auto s1 = brain::net_stream_send(*client_, o1->stream_id, bytes, 11, true);
  auto s2 = brain::net_stream_send(*client_, o1->stream_id, bytes, 11, true);
  ASSERT_TRUE(s1 && s2);
  ASSERT_TRUE(*s1 && *s2);
  EXPECT_TRUE((*s1)->applied_now);
  EXPECT_FALSE((*s2)->applied_now);
  EXPECT_EQ(host_->streams[o1->stream_id].sent, "hi");
  EXPECT_TRUE(host_->streams[o1->stream_id].send_finished);
  EXPECT_EQ(journal_text(), "PENDING 0 10 net-send\nDONE 0 10\nPENDING 0 11 net-send\nDONE 0 11\n");

  EXPECT_EQ(ask("net-stream-open", json::Value{{"conn_id", 99}}), error_frame("no such conn 99"));
  EXPECT_EQ(ask("net-stream-open", json::Value{{"conn_id", 99}, {"op_id", 12}}),
            error_frame("net-stream-open failed: no such conn 99"));
  EXPECT_EQ(ask("net-stream-send", json::Value{{"stream_id", 99}, {"data_b64", ""}, {"op_id", 13}}),
            error_frame("net-stream-send failed: no such stream 99"));
}

TEST_F(WithHost, send_without_op_id_has_no_reply_and_its_failure_comes_later_as_an_event) {
  auto d = brain::net_dial(*client_, kGoodAddr, std::nullopt);
  auto o = brain::net_stream_open(*client_, d->conn_id, std::nullopt);
  ASSERT_TRUE(o);
  const std::uint8_t x = 'x';
  auto ok = brain::net_stream_send(*client_, o->stream_id, {&x, 1}, std::nullopt, false);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);
  auto bad = brain::net_stream_send(*client_, 42, {&x, 1}, std::nullopt, false);
  ASSERT_TRUE(bad);
  // The first send had no reply: the next frame is the second one's error.
  EXPECT_EQ(next(), error_frame("no such stream 42"));
  EXPECT_EQ(host_->streams[o->stream_id].sent, "x");
}

TEST_F(WithHost, loopback_gives_one_connection_to_ourselves) {
  const std::string want =
      "net-dialed " + json::dump(json::Value{{"conn_id", 1},
                                             {"remote_id_hex", FakeNetHost::kOwnId},
                                             {"applied_now", true},
                                             {"remote_addr", nullptr}});
  EXPECT_EQ(ask("net-dial-loopback", nullptr), want);
  EXPECT_EQ(ask("net-dial-loopback", "ignored"), want);
}

TEST_F(WithHost, streams_listing_and_subscription_replay) {
  auto d = brain::net_dial(*client_, kGoodAddr, std::nullopt);
  auto o = brain::net_stream_open(*client_, d->conn_id, std::nullopt);
  ASSERT_TRUE(o);
  {
    std::lock_guard lk(host_->mu);
    host_->streams[o->stream_id].backlog = {"a", "b"};
    host_->streams[o->stream_id].finished = true;
  }
  auto list = brain::net_streams(*client_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].next_seq, 2u);

  EXPECT_EQ(ask("net-stream-subscribe", json::Value{{"stream_id", 77}, {"from_seq", 0}}),
            error_frame("no such stream 77"));
  ASSERT_TRUE(brain::net_stream_subscribe(*client_, o->stream_id, 1));
  auto ev = brain::next_event(*client_);
  ASSERT_TRUE(ev);
  auto* data = std::get_if<msg::StreamDataChunk>(&*ev);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->seq, 1u);
  EXPECT_EQ(std::string(data->data.begin(), data->data.end()), "b");
  ev = brain::next_event(*client_);
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<msg::NetStreamEof>(*ev), (msg::NetStreamEof{o->stream_id, 2}));

  {
    std::lock_guard lk(host_->mu);
    host_->presence = {{0, "connected", 1, "ab"}, {1, "disconnected", 1, "ab"}};
  }
  ASSERT_TRUE(brain::send_op(*client_, "net-presence-subscribe", json::Value{{"from_seq", 1}}));
  ev = brain::next_event(*client_);
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<msg::NetPresenceEvent>(*ev).kind, "disconnected");
}

// Stream rows are never removed, so a node that ran for long lists more of
// them than one frame carries: the listing must still come, with every open
// stream and the newest finished ones, and the connection stays usable.
TEST_F(WithHost, a_listing_of_more_streams_than_a_frame_holds_keeps_the_open_and_the_newest_ones) {
  constexpr std::uint64_t kRows = 120000;  // about 21 MB of listing
  {
    std::lock_guard lk(host_->mu);
    for (std::uint64_t id = 1; id <= kRows; ++id) {
      FakeNetHost::Stream s{1, std::string(64, 'a')};
      s.finished = id % 1000 != 0;
      host_->streams.emplace(id, std::move(s));
    }
  }
  auto list = brain::net_streams(*client_);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->size(), broker::kMaxListedStreams);
  std::set<std::uint64_t> ids;
  for (const auto& s : *list) ids.insert(s.stream_id);
  for (std::uint64_t open = 1000; open <= kRows; open += 1000)
    EXPECT_TRUE(ids.contains(open)) << open;
  EXPECT_TRUE(ids.contains(kRows - 1));
  EXPECT_FALSE(ids.contains(1));
  EXPECT_TRUE(brain::net_status(*client_));
}

TEST_F(WithHost, pair_join_outcomes_become_pair_joined_replies) {
  struct Case {
    std::optional<PairJoinError> error;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, R"({"ok":true,"detail":"joined subnet 'lab'"})"},
      {PairJoinError::no_seed_holder("meet timed out"),
       R"({"ok":false,"class":"no-seed-holder","detail":"no seed-holder found: meet timed out"})"},
      {PairJoinError::wrong_code(),
       R"j({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})j"},
      {PairJoinError::wrong_code(7),
       "{\"ok\":false,\"class\":\"wrong-code\",\"retry_after_secs\":7,\"detail\":\"pairing confirmation failed "
       "(wrong code?) \u2014 retry in 7s\"}"},
      {PairJoinError::rate_limited(30),
       "{\"ok\":false,\"class\":\"rate-limited\",\"retry_after_secs\":30,\"detail\":\"rate-limited "
       "\u2014 retry in 30s\"}"},
      {PairJoinError::rate_limited(std::nullopt),
       "{\"ok\":false,\"class\":\"rate-limited\",\"detail\":\"responder busy with another ceremony \u2014 retry "
       "once it is done (within a minute)\"}"},
      {PairJoinError::unknown_subnet("lab"),
       R"({"ok":false,"class":"unknown-subnet","detail":"responder holds no subnet 'lab'"})"},
      {PairJoinError::clock_skew(),
       "{\"ok\":false,\"class\":\"clock-skew\",\"detail\":\"TOTP step rejected \u2014 check this "
       "machine's clock\"}"},
      {PairJoinError::other("seed store io: disk full"),
       R"({"ok":false,"class":"other","detail":"seed store io: disk full"})"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(host_->mu);
      host_->join_error = c.error;
    }
    EXPECT_EQ(ask("pair-join", json::Value{{"subnet", "lab"}, {"code", "123456"}}),
              "pair-joined " + c.want);
  }
  EXPECT_FALSE(host_->last_responder);

  {
    std::lock_guard lk(host_->mu);
    host_->join_error.reset();
  }
  EXPECT_EQ(ask("pair-join",
                json::Value{{"subnet", "lab"}, {"code", "1"}, {"responder_addr", kGoodAddr}}),
            R"(pair-joined {"ok":true,"detail":"joined subnet 'lab'"})");
  EXPECT_EQ(host_->last_responder, kGoodAddr["peer"].get<std::string>());
  EXPECT_EQ(ask("pair-join", json::Value{{"subnet", "lab"}, {"code", "1"}, {"responder_addr", 3}}),
            error_frame("bad pair-join responder_addr: not a peer address"));
}

}  // namespace
