// Byte-exact frame bodies of every writer: key order, nulls in session
// records, left-out optionals in network records.
#include <gtest/gtest.h>

#include "zyl/daemon/codec.hpp"
#include "zyl/daemon/msg.hpp"

namespace zyl::daemon::msg {
namespace {

// Encodes the envelope and drops the first four bytes of the frame, so tests compare the JSON body
// alone. A failed encode is recorded with EXPECT, because ASSERT cannot be used in a function that
// returns a value. The empty string returned then differs from every expected body, so the row
// fails as well.
std::string body_of(const frame::Envelope& e) {
  auto f = codec::encode_frame(e);
  EXPECT_TRUE(f);
  return f ? f->substr(4) : std::string();
}

// Copies the characters one for one into the byte vector that the output builder takes, without a
// terminating zero.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Opens the envelope and stops right after the `payload` key. The row appends the payload and must
// close both objects, which is why the expected texts end in two braces. `kind` goes in unescaped,
// so it must need no escaping.
std::string head(std::string_view kind) {
  return R"({"protocol_version":1,"kind":")" + std::string(kind) + R"(","payload":)";
}

// Compares text, not parsed values, so a changed key order fails here even though the readers
// accept any order.
TEST(Writers, builders_give_exact_bodies) {
  struct Case {
    std::string name;
    frame::Envelope envelope;
    std::string want;
  };
  // Session records write a missing optional as null, as in `pid`, `code` and `controller_by`. In
  // net-dialed a missing `op_id` is left out, while `remote_addr` is a JSON value of its own and
  // appears as null. That value keeps its key order too: z stays before a. Exit codes come in
  // unsigned and go out as signed with the same 32 bits: 0xFFFFFFFF becomes -1 and 0x80000000
  // becomes -2147483648. Bytes go out as padded base64: "hi" gives `aGk=`, and 0, 255, 1 give
  // `AP8B`.
  const std::vector<Case> cases = {
      {"error", error_envelope("boom \"x\""), head("error") + R"({"message":"boom \"x\""}})"},
      {"output", output_envelope(3, 7, bytes("hi")), head("output") + R"({"session_id":3,"seq":7,"data_b64":"aGk="}})"},
      {"output empty", output_envelope(3, 0, {}), head("output") + R"({"session_id":3,"seq":0,"data_b64":""}})"},
      {"size", size_envelope(3, 24, 80), head("size") + R"({"session_id":3,"rows":24,"cols":80}})"},
      {"applied", applied_envelope(3, 9, true), head("applied") + R"({"session_id":3,"op_id":9,"applied_now":true}})"},
      {"viewer_evicted", viewer_evicted_envelope(3), head("viewer_evicted") + R"({"session_id":3}})"},
      {"displaced", displaced_envelope(3, "a\\b"), head("displaced") + R"({"session_id":3,"by":"a\\b"}})"},
      {"subscribed controller", subscribed_envelope(3, SubscribeOutcome::controller()),
       head("subscribed") + R"({"session_id":3,"role":"controller"}})"},
      {"subscribed viewer", subscribed_envelope(3, SubscribeOutcome::viewer()),
       head("subscribed") + R"({"session_id":3,"role":"viewer"}})"},
      {"subscribed busy", subscribed_envelope(3, SubscribeOutcome::busy_controlled("viewer cap reached")),
       head("subscribed") + R"({"session_id":3,"role":"busy_controlled","by":"viewer cap reached"}})"},
      {"subscribed took", subscribed_envelope(3, SubscribeOutcome::took_control()),
       head("subscribed") + R"({"session_id":3,"role":"took_control"}})"},
      {"endpoint-injected", endpoint_injected_envelope("ep", false),
       head("endpoint-injected") + R"({"endpoint":"ep","delivered":false}})"},
      {"exit top bit", exit_envelope(3, 0xFFFFFFFFu), head("exit") + R"({"session_id":3,"code":-1}})"},
      {"exit 2^31", exit_envelope(3, 0x80000000u), head("exit") + R"({"session_id":3,"code":-2147483648}})"},
      {"exit none", exit_envelope(3, std::nullopt), head("exit") + R"({"session_id":3,"code":null}})"},
      {"spawned no pid", spawned_envelope(3, std::nullopt), head("spawned") + R"({"session_id":3,"pid":null}})"},
      {"spawned", spawned_envelope(3, 4242), head("spawned") + R"({"session_id":3,"pid":4242}})"},
      {"sessions empty", sessions_reply_envelope({}), head("sessions-reply") + R"({"sessions":[]}})"},
      {"sessions", sessions_reply_envelope({{{1, "ep", 5, std::nullopt}, {2, "", 0, "me"}}}),
       head("sessions-reply") +
           R"({"sessions":[{"session_id":1,"endpoint":"ep","resume_seq":5,"controller_by":null},)"
           R"({"session_id":2,"endpoint":"","resume_seq":0,"controller_by":"me"}]}})"},
      {"net-dialed no op", net_dialed_envelope(1, "ab", std::nullopt, true, nullptr),
       head("net-dialed") + R"({"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":null}})"},
      {"net-dialed", net_dialed_envelope(1, "ab", 5, false, *json::parse(R"({"z":1,"a":[2]})")),
       head("net-dialed") +
           R"({"conn_id":1,"remote_id_hex":"ab","op_id":5,"applied_now":false,"remote_addr":{"z":1,"a":[2]}}})"},
      {"net-stream-data", net_stream_data_envelope(2, 1, std::vector<std::uint8_t>{0, 255, 1}),
       head("net-stream-data") + R"({"stream_id":2,"seq":1,"data_b64":"AP8B"}})"},
      {"net-stream-data empty", net_stream_data_envelope(2, 0, {}),
       head("net-stream-data") + R"({"stream_id":2,"seq":0,"data_b64":""}})"},
      {"net-stream-eof", net_stream_eof_envelope(2, 4), head("net-stream-eof") + R"({"stream_id":2,"next_seq":4}})"},
      {"net-presence-event", net_presence_envelope({0, "connected", 1, "ab"}),
       head("net-presence-event") + R"({"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"ab"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the envelope's own field; the body check below covers the same number as written.
    EXPECT_EQ(c.envelope.protocol_version, 1u);
    EXPECT_EQ(body_of(c.envelope), c.want);
  }
}

// Works on payloads alone, with no envelope or frame around them. The rule is the opposite of the
// session records': an optional without a value loses its key altogether.
TEST(Writers, network_replies_and_requests_leave_absent_optionals_out) {
  struct Case {
    std::string name;
    json::Value payload;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"status without host", to_payload(NetStatusReply{false, std::nullopt, nullptr, 0}),
       R"({"enabled":false,"addr":null,"conn_count":0})"},
      {"status", to_payload(NetStatusReply{true, "ab", *json::parse(R"({"id":"ab"})"), 2}),
       R"({"enabled":true,"node_id_hex":"ab","addr":{"id":"ab"},"conn_count":2})"},
      {"dial req", to_payload(NetDialReq{nullptr, std::nullopt}), R"({"addr":null})"},
      {"dial req op", to_payload(NetDialReq{"x", 1}), R"({"addr":"x","op_id":1})"},
      {"pair ok", to_payload(PairJoinReply{true, std::nullopt, std::nullopt, "joined subnet 'home'"}),
       R"({"ok":true,"detail":"joined subnet 'home'"})"},
      {"pair limited", to_payload(PairJoinReply{false, "rate-limited", 30, "rate-limited — retry in 30s"}),
       R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited — retry in 30s"})"},
      {"open req", to_payload(NetStreamOpenReq{1, std::nullopt}), R"({"conn_id":1})"},
      {"opened", to_payload(NetStreamOpened{2, 1, 7, true}),
       R"({"stream_id":2,"conn_id":1,"op_id":7,"applied_now":true})"},
      {"opened no op", to_payload(NetStreamOpened{2, 1, std::nullopt, true}),
       R"({"stream_id":2,"conn_id":1,"applied_now":true})"},
      {"send req", to_payload(NetStreamSendReq{2, "AA==", std::nullopt, true}),
       R"({"stream_id":2,"data_b64":"AA==","finish":true})"},
      {"sent", to_payload(NetSent{2, 7, false}), R"({"stream_id":2,"op_id":7,"applied_now":false})"},
      {"streams empty", to_payload(NetStreamsReply{}), R"({"streams":[]})"},
      {"streams", to_payload(NetStreamsReply{{{1, 2, "ab", 3, true, false}}}),
       R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":3,"finished":true,)"
       R"("initiated_locally":false}]})"},
      {"subscribe req", to_payload(NetStreamSubscribeReq{2, 0}), R"({"stream_id":2,"from_seq":0})"},
      {"restarted", to_payload(BrainRestarted{true}), R"({"honored":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Dumps to text first, so that key order is part of the check.
    EXPECT_EQ(json::dump(c.payload), c.want);
  }
}

// What is written reads back as the same value.
TEST(Writers, written_records_read_back_equal) {
  // busy_controlled is the outcome that carries a name, so this covers both flattened keys, `role`
  // and `by`, on the way out and back.
  const SubscribedReply busy{3, SubscribeOutcome::busy_controlled("bob")};
  EXPECT_EQ(*json::read<SubscribedReply>(to_payload(busy)), busy);
  // The address is free-form JSON; an array holding an object shows that nested values survive the
  // trip as well.
  const NetDialed dialed{1, "ab", 5, true, *json::parse(R"({"z":[1,{"b":2,"a":3}]})")};
  EXPECT_EQ(*json::read<NetDialed>(to_payload(dialed)), dialed);
  // One session has no controller and the other has one. The first is written as
  // `"controller_by":null` and must come back as none, not as an empty string.
  const SessionsReply sessions{{{1, "ep", 5, std::nullopt}, {2, "", 0, "me"}}};
  EXPECT_EQ(*json::read<SessionsReply>(to_payload(sessions)), sessions);
}

}  // namespace
}  // namespace zyl::daemon::msg
