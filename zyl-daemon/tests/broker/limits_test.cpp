// What one request may cost the broker and what it always gets back: bounded
// parses, error texts and replies that fit a frame, escaped marker lines, and
// requests refused, not the broker ended, when no thread can be had.
#include <string>

#include "terminal/term_client.hpp"
#include "zyl/platform/stderr.hpp"

using namespace termtest;

namespace {

using Limits = Terminal;

json::Value spawn_payload(std::string program, std::string endpoint = "") {
  json::Value p = json::Value::object();
  p["program"] = std::move(program);
  p["args"] = json::Value::array();
  p["rows"] = 24;
  p["cols"] = 80;
  p["endpoint"] = std::move(endpoint);
  return p;
}

std::string prefixed(std::string_view body) {
  std::string f(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) f[static_cast<std::size_t>(i)] = static_cast<char>(n >> (24 - 8 * i));
  return f + std::string(body);
}

TEST_F(Limits, an_error_quoting_a_huge_value_still_fits_in_a_frame) {
  auto b = brain();
  json::Value k = json::Value::object();
  k["session_id"] = std::string(8 << 20, 'z');
  b.send("kill", std::move(k));
  const std::string e = b.error();
  EXPECT_EQ(e.rfind("bad kill payload: invalid type: string \"zzz", 0), 0u) << e.substr(0, 80);
  EXPECT_LT(e.size(), 1024u);
  b.send("spawn", spawn_payload(std::string(8 << 20, 'p')));
  EXPECT_LT(b.error().size(), broker::kMaxErrorText + 8);
}

TEST_F(Limits, a_frame_of_countless_tiny_values_is_refused_and_the_broker_serves_on) {
  auto b = brain();
  std::string body = R"({"protocol_version":1,"kind":"spawn","payload":[)";
  while (body.size() < codec::kMaxFrame - 8) body += "[],";
  body += "[]]}";
  const std::string f = prefixed(body);
  ASSERT_TRUE(b.s.write_all(f.data(), f.size()));
  auto e = codec::read_frame(b.s);
  ASSERT_FALSE(e);  // unreadable frames end the connection silently
  EXPECT_EQ(e.error().kind, ErrorKind::UnexpectedEof);
  auto other = brain();
  EXPECT_TRUE(other.sessions().empty());
}

TEST_F(Limits, a_long_endpoint_is_refused_at_spawn_and_a_reply_beyond_the_frame_limit_is_an_error) {
  auto b = brain();
  b.send("spawn", spawn_payload("true", std::string(broker::kMaxEndpoint + 1, 'e')));
  EXPECT_EQ(b.error(), "spawn refused: endpoint of 4097 bytes is longer than 4096");
  EXPECT_EQ(b.spawn({"true"}, 24, 80, std::string(broker::kMaxEndpoint, 'e')), 1u);

  // "endpoint-injected" repeats the endpoint with a longer kind than the
  // request's: a request at the frame limit gets a reply beyond it.
  const std::string head = R"({"protocol_version":1,"kind":"endpoint-input","payload":{"endpoint":")";
  const std::string tail = R"(","data_b64":""}})";
  const std::string body = head + std::string(codec::kMaxFrame - head.size() - tail.size(), 'q') + tail;
  ASSERT_EQ(body.size(), codec::kMaxFrame);
  const std::string f = prefixed(body);
  ASSERT_TRUE(b.s.write_all(f.data(), f.size()));
  const std::string e = b.error();
  EXPECT_EQ(e.rfind("\"endpoint-injected\" could not be sent: frame too large", 0), 0u) << e;
  EXPECT_TRUE(b.sessions().size() <= 1);  // the connection serves on
}

json::Value subscribe_payload(std::uint64_t id, std::string intent, std::string by) {
  json::Value p = json::Value::object();
  p["session_id"] = id;
  p["from_seq"] = 0;
  p["intent"] = std::move(intent);
  p["by"] = std::move(by);
  return p;
}

// `b` must be subscribed: "exit" goes to subscribers.
void kill_and_reap(Brain& b, std::uint64_t id) {
  json::Value k = json::Value::object();
  k["session_id"] = id;
  b.send("kill", std::move(k));
  EXPECT_TRUE(b.exit_code(id));
}

// `by` comes back whole in "displaced", "subscribed" and every listing, so
// a subscribe is refused past the bound, escaped text at the bound included.
TEST_F(Limits, a_long_by_is_refused_at_subscribe_and_one_at_the_bound_comes_back_whole) {
  auto a = brain();
  const std::uint64_t id = a.spawn({"sh", "-c", "exec sleep 1000"});
  auto b = brain();
  b.send("subscribe", subscribe_payload(id, "take", std::string(broker::kMaxBy + 1, 'b')));
  EXPECT_EQ(b.error(), "subscribe refused: by of 4097 bytes is longer than 4096");

  const std::string longest(broker::kMaxBy, '\x01');  // six bytes each once escaped
  EXPECT_EQ(b.subscribe(id, "control", longest), "controller");
  auto c = brain();
  c.send("subscribe", subscribe_payload(id, "control", "c"));
  const auto busy = c.wait("subscribed");
  EXPECT_EQ(busy.payload["role"], "busy_controlled");
  EXPECT_EQ(busy.payload["by"], longest);
  auto rows = c.sessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].controller_by, longest);
  const std::string other = std::string(broker::kMaxBy - 1, '\x01') + "c";
  EXPECT_EQ(c.subscribe(id, "take", other), "took_control");
  EXPECT_EQ(b.wait("displaced").payload["by"], other);
  // Over the bound, a take is refused before it displaces anyone.
  b.send("subscribe", subscribe_payload(id, "take", other + "!"));
  EXPECT_EQ(b.error(), "subscribe refused: by of 4097 bytes is longer than 4096");
  EXPECT_EQ(c.sessions().at(0).controller_by, other);
  kill_and_reap(c, id);
}

// A "subscribe" whose `by` fills its own frame: the "displaced" it would
// send the controller could not fit one.
TEST_F(Limits, a_take_whose_by_fills_its_frame_costs_no_other_brain_anything) {
  auto a = brain();
  const std::uint64_t id = a.spawn({"cat"});
  auto b = brain();
  ASSERT_EQ(b.subscribe(id, "control", "b"), "controller");

  auto c = brain();
  const std::string head =
      R"({"protocol_version":1,"kind":"subscribe","payload":[)" + std::to_string(id) + R"(,0,"take",")";
  const std::string tail = R"("]})";
  const std::string by(codec::kMaxFrame - head.size() - tail.size(), 'c');
  ASSERT_FALSE(codec::encode_frame(msg::displaced_envelope(id, by)));
  const std::string f = prefixed(head + by + tail);
  ASSERT_TRUE(c.s.write_all(f.data(), f.size()));
  EXPECT_EQ(c.error(), "subscribe refused: by of " + std::to_string(by.size()) + " bytes is longer than 4096");
  EXPECT_EQ(c.sessions().size(), 1u);

  { auto gone = std::move(b); }  // its clean-up leaves the session
  auto d = brain();
  const std::uint64_t next = d.spawn({"true"});
  EXPECT_GT(next, id);
  EXPECT_EQ(d.exit_code(next), 0);
  auto rows = d.sessions();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].session_id, id);
  const std::string role = d.subscribe(id, "take", "d");
  EXPECT_TRUE(role == "controller" || role == "took_control") << role;
  d.input(id, "still-here\n");
  EXPECT_TRUE(d.wait_output("still-here"));
  kill_and_reap(d, id);
}

TEST_F(Limits, brain_text_in_marker_lines_is_escaped) {
  auto b = brain();
  const std::string endpoint = std::string("line\nbreak\0nul\x1b[2J", 18);
  json::Value p = spawn_payload("sh", endpoint);
  p["args"] = json::Value::array({"-c", "exec sleep 1000"});
  b.send("spawn", std::move(p));
  const std::uint64_t id = b.wait("spawned").payload["session_id"].get<std::uint64_t>();
  platform::StderrCapture cap;
  json::Value in = json::Value::object();
  in["endpoint"] = endpoint;
  in["data_b64"] = base64::encode(std::string_view("x"));
  b.send("endpoint-input", std::move(in));
  b.wait("endpoint-injected");
  EXPECT_EQ(cap.text(), "ENDPOINT_INJECT:line\\nbreak\\0nul\\x1b[2J (1 bytes, idle-direct — activity not yet gated)\n");
  kill_and_reap(b, id);
}

TEST_F(Limits, a_thread_that_cannot_be_started_refuses_only_its_request_or_connection) {
  auto b = brain();
  const std::uint64_t id = b.spawn({"sh", "-c", "exec sleep 1000"});
  refuse_thread_starts(0);
  b.send("spawn", spawn_payload("true"));
  const std::string spawn_error = b.error();
  b.send("subscribe", [&] {
    json::Value p = json::Value::object();
    p["session_id"] = id;
    p["from_seq"] = 0;
    p["intent"] = "viewer";
    return p;
  }());
  const std::string subscribe_error = b.error();
  // A connection that cannot get its thread is closed at once.
  auto turned_away = transport::connect(name_);
  ASSERT_TRUE(turned_away);
  (void)turned_away->set_read_timeout(std::chrono::seconds(20));
  auto none = codec::read_frame(*turned_away);
  refuse_thread_starts(std::nullopt);
  EXPECT_EQ(spawn_error.rfind("spawn failed: failed to spawn thread", 0), 0u) << spawn_error;
  EXPECT_EQ(subscribe_error.rfind("subscribe failed: failed to spawn thread", 0), 0u) << subscribe_error;
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::UnexpectedEof);

  // Nothing is poisoned and nothing was lost.
  auto rows = b.sessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_id, id);
  auto again = brain();
  EXPECT_EQ(again.subscribe(id, "viewer"), "viewer");
  const std::uint64_t next = again.spawn({"true"});
  EXPECT_GT(next, id);
  EXPECT_EQ(again.exit_code(next), 0);
  kill_and_reap(again, id);
}

TEST_F(Limits, a_spawn_refused_at_any_of_its_threads_leaves_nothing_behind) {
  // A spawn starts the input writer, the controller's writer, the output
  // reader and the exit watcher, in that order.
  struct Case {
    std::size_t allowed;
    const char* error;
  };
  const Case cases[] = {
      {0, "spawn failed: failed to spawn thread"},
      {1, "spawn failed: failed to spawn thread"},
      {2, "drain failed: surface i/o failed: failed to spawn thread"},
      {3, "spawn failed: failed to spawn thread"},
  };
  auto b = brain();
  (void)b.sessions();  // the connection's thread is running
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowed);
    const std::size_t fds_before = open_fds(), threads_before = threads();
    refuse_thread_starts(c.allowed);
    b.send("spawn", [] {
      json::Value p = spawn_payload("sh");
      p["args"] = json::Value::array({"-c", "exec sleep 1000"});
      return p;
    }());
    const std::string e = b.error();
    refuse_thread_starts(std::nullopt);
    EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
    EXPECT_TRUE(b.sessions().empty());
    EXPECT_TRUE(eventually([&] { return threads() <= threads_before && open_fds() <= fds_before; }))
        << "threads " << threads() << " (before " << threads_before << "), descriptors " << open_fds()
        << " (before " << fds_before << ")";
  }
}

}  // namespace
