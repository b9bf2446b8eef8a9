// Reading the network records: opaque address values, optionals that read
// alike when missing or null, and the array form counting the values found.
#include <gtest/gtest.h>

#include "read_table.hpp"
#include "zyl/daemon/msg.hpp"

namespace zyl::daemon::msg {
namespace {

using testing::check_reads;
using testing::ReadCase;

// The text must be valid JSON, because the parse result is dereferenced without a check. It builds
// the expected address values in the tables below.
json::Value j(std::string_view text) { return *json::parse(text); }

TEST(NetRecords, net_status_reply_defaults) {
  // A row is the JSON text, the record expected or nullopt, and for a failure the error text.
  // Missing and null read alike for node_id_hex and addr, but conn_count is a plain number:
  // missing it becomes 0, while null is an error. In the array form [false] is enough, since the
  // fields after the first have defaults, and [] is not.
  check_reads<NetStatusReply>({
      {R"({"enabled":true})", NetStatusReply{true, std::nullopt, nullptr, 0}},
      {R"({"enabled":true,"node_id_hex":null,"addr":null,"conn_count":2})",
       NetStatusReply{true, std::nullopt, nullptr, 2}},
      {R"({"enabled":true,"node_id_hex":"ab","addr":{"id":"ab","addrs":["127.0.0.1:1"]},"conn_count":0})",
       NetStatusReply{true, "ab", j(R"({"id":"ab","addrs":["127.0.0.1:1"]})"), 0}},
      {R"([false])", NetStatusReply{false, std::nullopt, nullptr, 0}},
      {R"({})", std::nullopt, "missing field `enabled`"},
      {R"([])", std::nullopt, "invalid length 0, expected struct NetStatusReply with 4 elements"},
      {R"({"enabled":true,"conn_count":null})", std::nullopt, "invalid type: null, expected u64"},
      {R"({"enabled":true,"conn_count":-3})", std::nullopt, "invalid value: integer `-3`, expected u64"},
  });
}

TEST(NetRecords, net_dial_req_takes_any_addr_value_null_included) {
  // Here null is a value like any other, so {"addr":null} reads while {} lacks the field. An array
  // may stop after the address, because op_id is optional, but a third element is one too many.
  check_reads<NetDialReq>({
      {R"({"addr":null})", NetDialReq{nullptr, std::nullopt}},
      {R"({"addr":{"z":1,"a":[true,"x"]},"op_id":null})", NetDialReq{j(R"({"z":1,"a":[true,"x"]})"), std::nullopt}},
      {R"({"op_id":1,"addr":"anything"})", NetDialReq{"anything", 1}},
      {R"([{"id":"ab"}])", NetDialReq{j(R"({"id":"ab"})"), std::nullopt}},
      {R"({})", std::nullopt, "missing field `addr`"},
      {R"({"op_id":1})", std::nullopt, "missing field `addr`"},
      {R"([])", std::nullopt, "invalid length 0, expected struct NetDialReq with 2 elements"},
      {R"([1,2,3])", std::nullopt, "invalid length 3, expected fewer elements in array"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct NetDialReq"},
      {R"({"addr":1,"addr":2})", std::nullopt, "duplicate field `addr`"},
  });
}

TEST(NetRecords, net_dial_req_keeps_the_addr_key_order) {
  auto v = json::parse(R"({"addr":{"z":1,"a":2,"m":{"y":0,"b":1}}})");
  ASSERT_TRUE(v);
  auto r = json::read<NetDialReq>(*v);
  ASSERT_TRUE(r);
  // Comparing the dumped text pins the order at both levels: z stays before a, and y before b in
  // the inner object.
  EXPECT_EQ(json::dump(r->addr), R"({"z":1,"a":2,"m":{"y":0,"b":1}})");
}

TEST(NetRecords, net_dialed_and_stream_opened_defaults) {
  // The array form follows the field order, so [1,"ab"] fills the two required fields and the
  // other three take their defaults. [1] fails, and its message gives the one value found next to
  // the five of the full record.
  check_reads<NetDialed>({
      {R"({"conn_id":1,"remote_id_hex":"ab"})", NetDialed{1, "ab", std::nullopt, false, nullptr}},
      {R"({"conn_id":1,"remote_id_hex":"ab","op_id":4,"applied_now":true,"remote_addr":[1]})",
       NetDialed{1, "ab", 4, true, j("[1]")}},
      {R"([1,"ab"])", NetDialed{1, "ab", std::nullopt, false, nullptr}},
      {R"([1])", std::nullopt, "invalid length 1, expected struct NetDialed with 5 elements"},
      {R"({"conn_id":1,"remote_id_hex":"ab","applied_now":null})", std::nullopt,
       "invalid type: null, expected a boolean"},
  });
  // A null op_id reads as missing, while conn_id has no default and must be there.
  check_reads<NetStreamOpened>({
      {R"({"stream_id":2,"conn_id":1})", NetStreamOpened{2, 1, std::nullopt, false}},
      {R"({"stream_id":2,"conn_id":1,"op_id":null,"applied_now":true})", NetStreamOpened{2, 1, std::nullopt, true}},
      {R"({"stream_id":2})", std::nullopt, "missing field `conn_id`"},
  });
}

TEST(NetRecords, pair_join_records) {
  // The code has to be a string but its content is not checked, so "12" and "x" both read, while
  // the number 123456 is refused and not turned into text. A null responder_addr means that there
  // is none, unlike the addr of NetDialReq, where null is kept as the value.
  check_reads<PairJoinReq>({
      {R"({"subnet":"home","code":"123456"})", PairJoinReq{"home", "123456", std::nullopt}},
      {R"({"subnet":"home","code":"12","responder_addr":null})", PairJoinReq{"home", "12", std::nullopt}},
      {R"({"subnet":"home","code":"x","responder_addr":{"id":"ab"}})",
       PairJoinReq{"home", "x", j(R"({"id":"ab"})")}},
      {R"({"subnet":"home"})", std::nullopt, "missing field `code`"},
      {R"({"subnet":"home","code":123456})", std::nullopt, "invalid type: integer `123456`, expected a string"},
  });
  // Only ok is required, and the reader does not tie the other fields to it: a refusal without a
  // class still reads. The detail defaults to an empty string but may not be null.
  check_reads<PairJoinReply>({
      {R"({"ok":false})", PairJoinReply{false, std::nullopt, std::nullopt, ""}},
      {R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"d"})",
       PairJoinReply{false, "rate-limited", 30, "d"}},
      {R"({"ok":true,"class":null,"retry_after_secs":null,"detail":"joined"})",
       PairJoinReply{true, std::nullopt, std::nullopt, "joined"}},
      {R"({"ok":true,"detail":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"detail":"x"})", std::nullopt, "missing field `ok`"},
  });
}

TEST(NetRecords, stream_send_and_sent) {
  // Only the stream and the data are required, and empty data counts as present. A missing finish
  // is false, but a null one is an error.
  check_reads<NetStreamSendReq>({
      {R"({"stream_id":1,"data_b64":"AA=="})", NetStreamSendReq{1, "AA==", std::nullopt, false}},
      {R"({"stream_id":1,"data_b64":"","op_id":3,"finish":true})", NetStreamSendReq{1, "", 3, true}},
      {R"({"stream_id":1,"data_b64":"","finish":null})", std::nullopt, "invalid type: null, expected a boolean"},
      {R"([1])", std::nullopt, "invalid length 1, expected struct NetStreamSendReq with 4 elements"},
  });
  // The op_id that a NetStreamSendReq may leave out is required here, so null fails as well.
  check_reads<NetSent>({
      {R"({"stream_id":1,"op_id":3})", NetSent{1, 3, false}},
      {R"({"stream_id":1})", std::nullopt, "missing field `op_id`"},
      {R"({"stream_id":1,"op_id":null})", std::nullopt, "invalid type: null, expected u64"},
  });
}

TEST(NetRecords, streams_reply_and_info) {
  // The one field has a default, so {} and [] both give an empty list. Elements may mix the two
  // forms: the object takes false for its last two flags, while [4,5,"cd"] stops before the
  // required next_seq and fails.
  check_reads<NetStreamsReply>({
      {R"({})", NetStreamsReply{}},
      {R"([])", NetStreamsReply{}},
      {R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":3},[4,5,"cd",6,true,true]]})",
       NetStreamsReply{{NetStreamInfo{1, 2, "ab", 3, false, false}, NetStreamInfo{4, 5, "cd", 6, true, true}}}},
      {R"({"streams":[[4,5,"cd"]]})", std::nullopt,
       "invalid length 3, expected struct NetStreamInfo with 6 elements"},
      {R"({"streams":{}})", std::nullopt, "invalid type: map, expected a sequence"},
  });
}

TEST(NetRecords, stream_subscribe_eof_presence) {
  // Unknown keys are skipped whatever they hold, and names match by case, so From_seq counts as
  // unknown and from_seq as missing.
  check_reads<NetStreamSubscribeReq>({
      {R"({"stream_id":1,"from_seq":0,"extra":[{"a":null}]})", NetStreamSubscribeReq{1, 0}},
      {R"({"stream_id":1,"From_seq":0})", std::nullopt, "missing field `from_seq`"},
      {R"({"stream_id":1,"from_seq":0,"from_seq":1})", std::nullopt, "duplicate field `from_seq`"},
  });
  check_reads<NetStreamEof>({
      {R"([1,9])", NetStreamEof{1, 9}},
      {R"({"stream_id":1})", std::nullopt, "missing field `next_seq`"},
  });
  check_reads<NetPresenceSubscribeReq>({
      {R"({"from_seq":4})", NetPresenceSubscribeReq{4}},
      {R"([])", std::nullopt, "invalid length 0, expected struct NetPresenceSubscribeReq with 1 element"},
      {R"(false)", std::nullopt, "invalid type: boolean `false`, expected struct NetPresenceSubscribeReq"},
  });
  // The reader checks types and not meaning: an unfamiliar kind and an id that is not hex both
  // pass through as they are.
  check_reads<NetPresenceEvent>({
      {R"({"seq":0,"kind":"whatever","conn_id":1,"remote_id_hex":"not hex"})",
       NetPresenceEvent{0, "whatever", 1, "not hex"}},
      {R"([0,"connected",1])", std::nullopt, "invalid length 3, expected struct NetPresenceEvent with 4 elements"},
  });
  // "%%" is not base64 but reads here, because decoding is a separate step; a caller has to expect
  // it to fail after a good read.
  check_reads<NetStreamData>({
      {R"({"stream_id":1,"seq":0,"data_b64":"%%"})", NetStreamData{1, 0, "%%"}},
      {R"({"stream_id":1,"seq":0,"data_b64":"","seq":1})", std::nullopt, "duplicate field `seq`"},
      {R"({"stream_id":1,"data_b64":""})", std::nullopt, "missing field `seq`"},
  });
}

}  // namespace
}  // namespace zyl::daemon::msg
