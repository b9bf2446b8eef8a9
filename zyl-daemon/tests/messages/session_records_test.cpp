// Reading the session-side records: defaults, optionals, the array form and
// the exact error texts.
#include <functional>

#include <gtest/gtest.h>

#include "read_table.hpp"
#include "zyl/daemon/msg.hpp"

namespace zyl::daemon::msg {
namespace {

using testing::check_reads;
using testing::ReadCase;

// Each row is parsed and then read as SpawnReq, in object and in array form. Keys may come in any
// sequence and unknown ones such as `extra` are skipped, however deeply nested. A default covers
// an absent key only: `args` and `endpoint` may be left out, yet null fails for both, while `cwd`
// and `translation_binary` are optionals and take null as none. 65536 is one past the u16 maximum
// of 65535, so it fails on range, not on type.
TEST(SessionRecords, spawn_req_defaults_array_form_and_errors) {
  // The braces follow the record's field order, which is also the order of the array form:
  // program, args, rows, cols, endpoint, cwd, env, translation_binary. Moving a field therefore
  // breaks these values and the array rows together.
  const SpawnReq minimal{"sh", {}, 24, 80, "", std::nullopt, {}, std::nullopt};
  // The object row gives `env` as B then A and the array row gives A then B, yet both must equal
  // this value: the order of keys inside `env` does not count.
  const SpawnReq full{"/bin/sh", {"-c", "echo hi"}, 30, 100, "ep1", "/tmp", {{"A", "1"}, {"B", "2"}}, "/usr/bin/tr"};
  // For a short array the reported length is the position of the first element that is missing and
  // has no default, not the array's size. `["sh"]` holds one element, but position 1 (args) is
  // filled by its default and position 2 (rows) cannot be, so the text says 2. An array that is
  // too long reports its real size, 9 here. Trailing elements with defaults may be dropped, so
  // `["sh",[],24,80]` reads as the minimal record.
  check_reads<SpawnReq>({
      {R"({"program":"sh","rows":24,"cols":80})", minimal},
      {R"({"cols":80,"rows":24,"program":"sh","cwd":null,"translation_binary":null})", minimal},
      {R"({"translation_binary":"/usr/bin/tr","env":{"B":"2","A":"1"},"cwd":"/tmp","endpoint":"ep1",)"
       R"("cols":100,"rows":30,"args":["-c","echo hi"],"program":"/bin/sh","extra":[1,{"x":null}]})",
       full},
      {R"(["sh",[],24,80])", minimal},
      {R"(["/bin/sh",["-c","echo hi"],30,100,"ep1","/tmp",{"A":"1","B":"2"},"/usr/bin/tr"])", full},
      {R"(["sh"])", std::nullopt, "invalid length 2, expected struct SpawnReq with 8 elements"},
      {R"([])", std::nullopt, "invalid length 0, expected struct SpawnReq with 8 elements"},
      {R"(["sh",[],24,80,"",null,{},null,0])", std::nullopt, "invalid length 9, expected fewer elements in array"},
      {R"({"program":"sh","rows":65536,"cols":80})", std::nullopt,
       "invalid value: integer `65536`, expected u16"},
      {R"({"program":"sh","rows":-1,"cols":80})", std::nullopt, "invalid value: integer `-1`, expected u16"},
      {R"({"program":"sh","rows":24,"cols":80,"env":{"A":1}})", std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {R"({"program":"sh","rows":24,"cols":80,"args":null})", std::nullopt,
       "invalid type: null, expected a sequence"},
      {R"({"program":"sh","rows":24,"cols":80,"endpoint":null})", std::nullopt,
       "invalid type: null, expected a string"},
      {R"({"rows":24,"cols":80})", std::nullopt, "missing field `program`"},
      {R"({"program":"sh","cols":80})", std::nullopt, "missing field `rows`"},
      {R"({"program":"sh","rows":24,"cols":80,"program":"rm"})", std::nullopt, "duplicate field `program`"},
      {R"("sh")", std::nullopt, "invalid type: string \"sh\", expected struct SpawnReq"},
  });
}

// An absent `pid` and a null one read alike, as none, and `[1]` does too because the missing
// second element is optional. The error for `[]` still counts optional fields, hence 2 elements.
// 4294967296 is 2^32, one past what a u32 holds.
TEST(SessionRecords, spawned_pid_is_optional) {
  check_reads<Spawned>({
      {R"({"session_id":1,"pid":4321})", Spawned{1, 4321}},
      {R"({"session_id":1})", Spawned{1, std::nullopt}},
      {R"({"session_id":1,"pid":null})", Spawned{1, std::nullopt}},
      {R"([1])", Spawned{1, std::nullopt}},
      {R"([])", std::nullopt, "invalid length 0, expected struct Spawned with 2 elements"},
      {R"({"session_id":1,"pid":4294967296})", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {R"({"pid":1})", std::nullopt, "missing field `session_id`"},
  });
}

// `intent` has a default but is no optional: left out it reads as Control, while an explicit null
// is an error. `by` beside it is an optional and accepts both. A variant may be written as a
// string or as an object with the variant as key and null as value, so `{"viewer":null}` equals
// `"viewer"`. Names match by exact case, and a number is refused here, unlike `role` in
// SubscribedReply.
TEST(SessionRecords, subscribe_req_intent_defaults_to_control_but_null_fails) {
  // The array form fills `intent` and `by` from their defaults when they are cut off: `[1,2]`
  // gives Control and none. `[1]` stops at position 1, `from_seq`, which has no default.
  check_reads<SubscribeReq>({
      {R"({"session_id":1,"from_seq":0})", SubscribeReq{1, 0, AttachIntent::Control, std::nullopt}},
      {R"({"session_id":1,"from_seq":5,"intent":"viewer","by":"alice"})",
       SubscribeReq{1, 5, AttachIntent::Viewer, "alice"}},
      {R"({"session_id":1,"from_seq":0,"intent":"take","by":null})",
       SubscribeReq{1, 0, AttachIntent::Take, std::nullopt}},
      {R"({"session_id":1,"from_seq":0,"intent":{"viewer":null}})",
       SubscribeReq{1, 0, AttachIntent::Viewer, std::nullopt}},
      {R"([1,2,"take","x"])", SubscribeReq{1, 2, AttachIntent::Take, "x"}},
      {R"([1,2])", SubscribeReq{1, 2, AttachIntent::Control, std::nullopt}},
      {R"({"session_id":1,"from_seq":0,"intent":null})", std::nullopt,
       "invalid type: null, expected string or map"},
      {R"({"session_id":1,"from_seq":0,"intent":"boss"})", std::nullopt,
       "unknown variant `boss`, expected one of `viewer`, `control`, `take`"},
      {R"({"session_id":1,"from_seq":0,"intent":"Viewer"})", std::nullopt,
       "unknown variant `Viewer`, expected one of `viewer`, `control`, `take`"},
      {R"({"session_id":1,"from_seq":0,"intent":3})", std::nullopt,
       "invalid type: integer `3`, expected string or map"},
      {R"([1])", std::nullopt, "invalid length 1, expected struct SubscribeReq with 4 elements"},
      {R"({"session_id":1})", std::nullopt, "missing field `from_seq`"},
      {R"({"session_id":1,"from_seq":0,"intent":"viewer","intent":"take"})", std::nullopt,
       "duplicate field `intent`"},
  });
}

// The outcome has no key of its own: `role` and `by` sit beside `session_id` in the same object,
// in any order. That leaves no positions to read by, so an array is refused as a wrong type, where
// the other records here would report a length or read it.
TEST(SessionRecords, subscribed_reply_reads_flattened_outcome_from_objects_only) {
  // `by` is looked at only when the role needs it. With `took_control` even the number 7 passes,
  // while `busy_controlled` demands a string and fails on an absent or null one. `role` may also
  // be an index into the variants in the order the error text lists them: 1 is viewer, 2 is
  // busy_controlled, and 4 or -1 falls outside 0 to 3. Reordering the variants would change what
  // such numbers mean.
  check_reads<SubscribedReply>({
      {R"({"session_id":3,"role":"controller"})", SubscribedReply{3, SubscribeOutcome::controller()}},
      {R"({"role":"viewer","by":"ignored","session_id":3})", SubscribedReply{3, SubscribeOutcome::viewer()}},
      {R"({"session_id":3,"role":"busy_controlled","by":"bob"})",
       SubscribedReply{3, SubscribeOutcome::busy_controlled("bob")}},
      {R"({"session_id":3,"role":"took_control","by":7,"zz":null})",
       SubscribedReply{3, SubscribeOutcome::took_control()}},
      {R"({"session_id":3,"role":1})", SubscribedReply{3, SubscribeOutcome::viewer()}},
      {R"({"session_id":3,"role":2,"by":"bob"})", SubscribedReply{3, SubscribeOutcome::busy_controlled("bob")}},
      {R"({"session_id":3,"role":"busy_controlled"})", std::nullopt, "missing field `by`"},
      {R"({"session_id":3,"role":"busy_controlled","by":null})", std::nullopt,
       "invalid type: null, expected a string"},
      {R"({"session_id":3})", std::nullopt, "missing field `role`"},
      {R"({"role":"viewer"})", std::nullopt, "missing field `session_id`"},
      {R"([3,"controller"])", std::nullopt, "invalid type: sequence, expected struct SubscribedReply"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct SubscribedReply"},
      {R"({"session_id":3,"role":"boss"})", std::nullopt,
       "unknown variant `boss`, expected one of `controller`, `viewer`, `busy_controlled`, `took_control`"},
      {R"({"session_id":3,"role":4})", std::nullopt,
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"session_id":3,"role":-1})", std::nullopt,
       "invalid value: integer `-1`, expected variant index 0 <= i < 4"},
      {R"({"session_id":3,"role":true})", std::nullopt,
       "invalid type: boolean `true`, expected variant identifier"},
      {R"({"session_id":3,"role":"viewer","role":"controller"})", std::nullopt, "duplicate field `role`"},
      {R"({"session_id":3,"session_id":4,"role":"viewer"})", std::nullopt, "duplicate field `session_id`"},
      {R"({"session_id":3,"role":"busy_controlled","by":"a","by":"b"})", std::nullopt, "duplicate field `by`"},
      {R"({"session_id":"3","role":"viewer"})", std::nullopt, "invalid type: string \"3\", expected u64"},
  });
}

// Reading does not decode `data_b64`: "not base64!" goes through as plain text, so whoever uses
// the record has to handle bad base64. `ack` becomes true only when absent; null is an error. In
// `[1,"",null]` the null stands for `op_id`, and the missing fourth element gives `ack` its
// default.
TEST(SessionRecords, input_req_ack_defaults_true_and_op_id_is_optional) {
  check_reads<InputReq>({
      {R"({"session_id":1,"data_b64":"aGk="})", InputReq{1, "aGk=", std::nullopt, true}},
      {R"({"session_id":1,"data_b64":"not base64!","op_id":null,"ack":false})",
       InputReq{1, "not base64!", std::nullopt, false}},
      {R"({"session_id":1,"data_b64":"","op_id":9})", InputReq{1, "", 9, true}},
      {R"([1,"",null])", InputReq{1, "", std::nullopt, true}},
      {R"({"session_id":1,"data_b64":"","ack":null})", std::nullopt, "invalid type: null, expected a boolean"},
      {R"({"session_id":1})", std::nullopt, "missing field `data_b64`"},
      {R"([1])", std::nullopt, "invalid length 1, expected struct InputReq with 4 elements"},
      {R"({"session_id":1,"data_b64":"","op_id":1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64"},
  });
}

// `op_id` is required here and null fails, in contrast to InputReq, where it may be absent. The
// flag's default is also the other way round: a missing `applied_now` reads as false.
TEST(SessionRecords, applied_event_requires_op_id) {
  check_reads<AppliedEvent>({
      {R"({"session_id":1,"op_id":2,"applied_now":true})", AppliedEvent{1, 2, true}},
      {R"({"session_id":1,"op_id":2})", AppliedEvent{1, 2, false}},
      {R"([1,2])", AppliedEvent{1, 2, false}},
      {R"({"session_id":1})", std::nullopt, "missing field `op_id`"},
      {R"({"session_id":1,"op_id":null})", std::nullopt, "invalid type: null, expected u64"},
      {R"([1])", std::nullopt, "invalid length 1, expected struct AppliedEvent with 3 elements"},
  });
}

// Repeats are judged per known key. `extra` given twice is skipped twice, but a second
// `session_id` fails even when its value is the same. `Session_id` counts as an unknown key, so
// the error is about the missing lower-case one.
TEST(SessionRecords, kill_req_skips_unknown_keys_and_matches_case) {
  // 18446744073709551615 is 2^64 - 1 and still reads as u64. One more no longer fits an integer,
  // so the parser keeps it as floating point, and the text complains about the type instead of the
  // range that -1 is reported for.
  check_reads<KillReq>({
      {R"({"session_id":7})", KillReq{7}},
      {R"({"session_id":7,"extra":{"deep":[1,2,{"x":null}]}})", KillReq{7}},
      {R"({"extra":1,"extra":2,"session_id":7})", KillReq{7}},
      {R"([7])", KillReq{7}},
      {R"({"Session_id":7})", std::nullopt, "missing field `session_id`"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct KillReq"},
      {R"(7)", std::nullopt, "invalid type: integer `7`, expected struct KillReq"},
      {R"([])", std::nullopt, "invalid length 0, expected struct KillReq with 1 element"},
      {R"([7,8])", std::nullopt, "invalid length 2, expected fewer elements in array"},
      {R"({"session_id":-1})", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {R"({"session_id":18446744073709551615})", KillReq{18446744073709551615ull}},
      {R"({"session_id":18446744073709551616})", std::nullopt,
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"session_id":7,"session_id":7})", std::nullopt, "duplicate field `session_id`"},
  });
}

// The code is a signed 32-bit number, so -1 reads and 2147483648, which is 2^31, is one too many.
// Null and an absent key both mean that no code is known.
TEST(SessionRecords, exit_event_code_is_optional_and_signed) {
  check_reads<ExitEvent>({
      {R"({"session_id":1,"code":0})", ExitEvent{1, 0}},
      {R"({"session_id":1,"code":-1})", ExitEvent{1, -1}},
      {R"({"session_id":1,"code":null})", ExitEvent{1, std::nullopt}},
      {R"({"session_id":1})", ExitEvent{1, std::nullopt}},
      {R"({"session_id":1,"code":2147483648})", std::nullopt,
       "invalid value: integer `2147483648`, expected i32"},
  });
}

// The only field has a default, so `{}` and `[]` both read as a reply with no sessions, though an
// explicit null list still fails.
TEST(SessionRecords, sessions_reply_reads_empty_forms_and_element_forms) {
  // Elements choose their form one by one: a single list may mix an object with an array such as
  // `[2,"ep",5,"me"]`. An element's error comes out unchanged, without its index or the key
  // `sessions`, so `missing field` here speaks of the inner record.
  check_reads<SessionsReply>({
      {R"({})", SessionsReply{}},
      {R"([])", SessionsReply{}},
      {R"({"sessions":[]})", SessionsReply{}},
      {R"({"sessions":[{"session_id":1},[2,"ep",5,"me"]]})",
       SessionsReply{{SessionInfo{1, "", 0, std::nullopt}, SessionInfo{2, "ep", 5, "me"}}}},
      {R"({"sessions":[{"session_id":1,"controller_by":null,"resume_seq":3}]})",
       SessionsReply{{SessionInfo{1, "", 3, std::nullopt}}}},
      {R"({"sessions":null})", std::nullopt, "invalid type: null, expected a sequence"},
      {R"({"sessions":[{}]})", std::nullopt, "missing field `session_id`"},
      {R"({"sessions":[[]]})", std::nullopt, "invalid length 0, expected struct SessionInfo with 4 elements"},
  });
}

TEST(SessionRecords, small_records_read_objects_and_arrays) {
  check_reads<ResizeReq>({
      {R"({"session_id":1,"rows":24,"cols":80})", ResizeReq{1, 24, 80}},
      {R"([1,24])", std::nullopt, "invalid length 2, expected struct ResizeReq with 3 elements"},
  });
  check_reads<SizeEvent>({{R"([1,24,80])", SizeEvent{1, 24, 80}}});
  // An empty `data_b64` is a valid value, but leaving the key out is an error: the field has no
  // default.
  check_reads<OutputEvent>({
      {R"({"data_b64":"","seq":4,"session_id":1})", OutputEvent{1, 4, ""}},
      {R"({"session_id":1,"seq":4})", std::nullopt, "missing field `data_b64`"},
  });
  // `by` is a plain string here, so null fails, while SubscribeReq takes null for its field of the
  // same name.
  check_reads<DisplacedEvent>({
      {R"({"session_id":1,"by":"carol"})", DisplacedEvent{1, "carol"}},
      {R"({"session_id":1,"by":null})", std::nullopt, "invalid type: null, expected a string"},
  });
  check_reads<ViewerEvictedEvent>({{R"({"session_id":9})", ViewerEvictedEvent{9}}});
  check_reads<UnsubscribeReq>({{R"([9])", UnsubscribeReq{9}}});
  check_reads<EndpointInputReq>({
      {R"({"endpoint":"ep","data_b64":"AA=="})", EndpointInputReq{"ep", "AA=="}},
      {R"({"data_b64":"AA=="})", std::nullopt, "missing field `endpoint`"},
  });
  // `code` is not a field of ErrorEvent and is skipped like other unknown keys; only the message
  // survives.
  check_reads<ErrorEvent>({
      {R"({"message":"boom","code":1})", ErrorEvent{"boom"}},
      {R"(["boom"])", ErrorEvent{"boom"}},
      {R"([])", std::nullopt, "invalid length 0, expected struct ErrorEvent with 1 element"},
  });
}

// Every record's texts for an empty array and for a non-object, in one place.
TEST(SessionRecords, array_and_type_error_texts_name_each_record) {
  struct Case {
    // Serves as the trace label and also as the struct name expected in the type error, so it must
    // be spelled exactly as the reader prints it.
    std::string name;
    // Hides the record type, so that readers of different records fit in one table. The bool only
    // says that the read worked; the record itself is dropped.
    std::function<json::ReadResult<bool>(const json::Value&)> read;
    // Otherwise the tail of the error, from `struct` on; the loop puts the fixed beginning in
    // front.
    std::string empty_array;  // "" when the empty array reads
  };
  // The tag argument carries T into the lambda, since a call cannot name a lambda's template
  // parameter directly. No record has to be built for it.
  auto reader = []<class T>(std::type_identity<T>) {
    return [](const json::Value& v) -> json::ReadResult<bool> {
      auto r = json::read<T>(v);
      // Passes the error text on unchanged while the result type goes from T to bool.
      if (!r) return std::unexpected(r.error());
      return true;
    };
  };
  // The counts cover every field, optional and defaulted ones included, so a field added to a
  // record changes its row here. One field gives `element`, more give `elements`. SubscribedReply
  // has no row because an empty array gives it a type error, not a length error; its own test
  // covers that.
  const std::vector<Case> cases = {
      {"KillReq", reader(std::type_identity<KillReq>{}), "struct KillReq with 1 element"},
      {"Spawned", reader(std::type_identity<Spawned>{}), "struct Spawned with 2 elements"},
      {"InputReq", reader(std::type_identity<InputReq>{}), "struct InputReq with 4 elements"},
      {"SpawnReq", reader(std::type_identity<SpawnReq>{}), "struct SpawnReq with 8 elements"},
      {"ExitEvent", reader(std::type_identity<ExitEvent>{}), "struct ExitEvent with 2 elements"},
      {"ResizeReq", reader(std::type_identity<ResizeReq>{}), "struct ResizeReq with 3 elements"},
      {"SizeEvent", reader(std::type_identity<SizeEvent>{}), "struct SizeEvent with 3 elements"},
      {"OutputEvent", reader(std::type_identity<OutputEvent>{}), "struct OutputEvent with 3 elements"},
      {"SessionInfo", reader(std::type_identity<SessionInfo>{}), "struct SessionInfo with 4 elements"},
      {"AppliedEvent", reader(std::type_identity<AppliedEvent>{}), "struct AppliedEvent with 3 elements"},
      {"SubscribeReq", reader(std::type_identity<SubscribeReq>{}), "struct SubscribeReq with 4 elements"},
      {"DisplacedEvent", reader(std::type_identity<DisplacedEvent>{}), "struct DisplacedEvent with 2 elements"},
      {"UnsubscribeReq", reader(std::type_identity<UnsubscribeReq>{}), "struct UnsubscribeReq with 1 element"},
      {"EndpointInputReq", reader(std::type_identity<EndpointInputReq>{}),
       "struct EndpointInputReq with 2 elements"},
      {"ViewerEvictedEvent", reader(std::type_identity<ViewerEvictedEvent>{}),
       "struct ViewerEvictedEvent with 1 element"},
      {"SessionsReply", reader(std::type_identity<SessionsReply>{}), ""},
      {"ErrorEvent", reader(std::type_identity<ErrorEvent>{}), "struct ErrorEvent with 1 element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto arr = c.read(json::Value::array());
    // Only SessionsReply takes this branch. In the other rows the first field has no default, so
    // the missing position is 0.
    if (c.empty_array.empty()) {
      EXPECT_TRUE(arr);
    } else {
      // Must hold before `error()` is read, which is meaningful only on a failed result. As an
      // ASSERT it also ends the test, so later rows are not run.
      ASSERT_FALSE(arr);
      EXPECT_EQ(arr.error(), "invalid length 0, expected " + c.empty_array);
    }
    // Despite the variable's name this is a boolean, which none of the records accepts as its
    // outer value.
    auto num = c.read(json::Value(true));
    ASSERT_FALSE(num);
    EXPECT_EQ(num.error(), "invalid type: boolean `true`, expected struct " + c.name);
  }
}

}  // namespace
}  // namespace zyl::daemon::msg
