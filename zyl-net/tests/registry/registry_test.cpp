// The subnet registry document: round trips, refusals, indentation and removing node ids.
#include "zyl/net/registry.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zyl::net::registry {
namespace {

// The document as the reader takes it and as the writer gives it back
// (compact), or none when the whole document must fail.
struct Case {
  const char* what;
  // A view owns nothing, so the text must outlive the table. Literals do; built inputs need named
  // strings.
  std::string_view input;
  std::optional<std::string_view> rewritten;
};

// Parses one input and compares the compact rewriting as text, which makes key order and left-out
// members part of the check. A failed ASSERT returns from this function only, so the remaining
// cases still run.
void check_read(const Case& c) {
  SCOPED_TRACE(c.what);
  auto r = parse(c.input);
  if (!c.rewritten) {
    // The dump is evaluated only when the check fails, which means a document was read and can be
    // shown.
    EXPECT_FALSE(r) << json::dump(to_json(*r));
    return;
  }
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::dump(to_json(*r)), *c.rewritten);
}

// Both maps are written even when empty, with by_id first.
constexpr std::string_view kEmpty = R"({"by_id":{},"node_labels":{}})";

// Output has one form whatever the input looked like: members come in a fixed order, map keys are
// sorted, unknown keys are gone, and optionals that hold nothing are not written. An empty adapter
// list counts as nothing, but an empty list under a by_id key stays.
TEST(SubnetRegistryJson, reads_every_field_and_writes_them_back_in_order) {
  // 18446744073709551615 is 2^64 - 1 and must come back digit for digit, which a double could not
  // manage. Bytewise order puts "B" (0x42) before "a" (0x61) and "é", whose first byte is 0xC3,
  // after "z" (0x7A). Arrays are read by position, so ["bb","Active",4,"r",null,["sh"]] sets
  // resources, skips last_active_ms and sets the adapters; missing trailing members count as
  // absent.
  const Case cases[] = {
      {"empty object", "{}", kEmpty},
      {"both maps empty", R"({"node_labels":{},"by_id":{}})", kEmpty},
      {"only labels", R"({"node_labels":{"n":{"epoch":2,"label":"box"}}})",
       R"({"by_id":{},"node_labels":{"n":{"label":"box","epoch":2}}})"},
      {"every instance field, members shuffled, unknown keys dropped",
       R"({"by_id":{"k":[{"endpoint_type":"ws","machine_id":"m1","x":[1],"node_label":"box",)"
       R"("shell_adapters":["pwsh","bash"],"last_active_ms":18446744073709551615,"resources":"r",)"
       R"("epoch":7,"x":{},"status":"Suspended","node":"aa"}]},"extra":1})",
       R"({"by_id":{"k":[{"node":"aa","status":"Suspended","epoch":7,"resources":"r",)"
       R"("last_active_ms":18446744073709551615,"shell_adapters":["pwsh","bash"],)"
       R"("node_label":"box","machine_id":"m1","endpoint_type":"ws"}]},"node_labels":{}})"},
      {"optionals that hold null and an empty adapter list are left out",
       R"({"by_id":{"k":[{"node":"aa","status":"Offline","epoch":0,"resources":null,)"
       R"("last_active_ms":null,"shell_adapters":[],"node_label":null,"machine_id":null,)"
       R"("endpoint_type":null}]}})",
       R"({"by_id":{"k":[{"node":"aa","status":"Offline","epoch":0}]},"node_labels":{}})"},
      {"status as a single-key map", R"({"by_id":{"k":[{"node":"a","status":{"Dormant":null},"epoch":1}]}})",
       R"({"by_id":{"k":[{"node":"a","status":"Dormant","epoch":1}]},"node_labels":{}})"},
      {"map keys sorted bytewise", R"({"by_id":{"z":[],"é":[],"B":[],"a":[]}})",
       R"({"by_id":{"B":[],"a":[],"z":[],"é":[]},"node_labels":{}})"},
      {"a repeated map key keeps its last value",
       R"({"node_labels":{"n":{"label":"old","epoch":1},"n":{"label":"new","epoch":2}}})",
       R"({"by_id":{},"node_labels":{"n":{"label":"new","epoch":2}}})"},
      {"records as arrays, trailing optionals missing",
       R"({"by_id":{"k":[["aa","Active",3],["bb","Active",4,"r",null,["sh"]]]},)"
       R"("node_labels":{"n":["box",5]}})",
       R"({"by_id":{"k":[{"node":"aa","status":"Active","epoch":3},)"
       R"({"node":"bb","status":"Active","epoch":4,"resources":"r","shell_adapters":["sh"]}]},)"
       R"("node_labels":{"n":{"label":"box","epoch":5}}})"},
      {"the document as an array", R"([{"k":[]}])", R"({"by_id":{"k":[]},"node_labels":{}})"},
  };
  for (const auto& c : cases) check_read(c);
}

// Nothing is skipped or repaired: one unreadable member makes the parse fail, even when the rest
// of the document is good.
TEST(SubnetRegistryJson, one_bad_member_fails_the_whole_document) {
  // Places the given members in an instance under "k", beside a good one under "ok". A reader that
  // merely dropped bad entries would still return a document here and so be caught.
  auto with_instance = [](std::string_view members) {
    return std::string(R"({"by_id":{"ok":[{"node":"a","status":"Active","epoch":1}],"k":[{)") +
           std::string(members) + "}]}}";
  };
  // Null stands for absence only in optional members; node is required.
  const std::string node_null = with_instance(R"("node":null,"status":"Active","epoch":1)");
  // Status and epoch have no default, so leaving either out is an error.
  const std::string no_status = with_instance(R"("node":"a","epoch":1)");
  const std::string no_epoch = with_instance(R"("node":"a","status":"Active")");
  // Status names are matched with their exact case.
  const std::string lower_case = with_instance(R"("node":"a","status":"active","epoch":1)");
  const std::string unknown_status = with_instance(R"("node":"a","status":"Gone","epoch":1)");
  // The map form of a status takes one key whose value is null, as {"Dormant":null} does in the
  // test above; a value of 1 or a second key is refused.
  const std::string map_value = with_instance(R"("node":"a","status":{"Active":1},"epoch":1)");
  const std::string map_two = with_instance(R"("node":"a","status":{"Active":null,"Offline":null},"epoch":1)");
  // Unlike the optional text and number members, the adapter list may be missing or empty but not
  // null.
  const std::string adapters_null =
      with_instance(R"("node":"a","status":"Active","epoch":1,"shell_adapters":null)");
  const std::string adapter_number =
      with_instance(R"("node":"a","status":"Active","epoch":1,"shell_adapters":[1])");
  const std::string negative = with_instance(R"("node":"a","status":"Active","epoch":-1)");
  const std::string fraction = with_instance(R"("node":"a","status":"Active","epoch":1.5)");
  // 2^64, one more than the largest epoch that fits.
  const std::string too_big = with_instance(R"("node":"a","status":"Active","epoch":18446744073709551616)");
  // Equal to zero as a number, yet refused: an epoch takes no minus sign at all.
  const std::string minus_zero = with_instance(R"("node":"a","status":"Active","epoch":-0)");
  const std::string ms_string =
      with_instance(R"("node":"a","status":"Active","epoch":1,"last_active_ms":"5")");
  // A known member may appear only once in an instance, whereas a repeated key in the node_labels
  // map just keeps its last value.
  const std::string twice = with_instance(R"("node":"a","status":"Active","epoch":1,"epoch":1)");
  const std::string label_number =
      with_instance(R"("node":"a","status":"Active","epoch":1,"node_label":7)");
  // The control uses the same builder, which shows that the surrounding text parses and that the
  // failures come from the members put into it.
  const std::string good = with_instance(R"("node":"a","status":"Active","epoch":1)");
  // The short arrays show where positional reading stops being lenient: ["a","Active"] and ["box"]
  // both end before the required epoch. At the top level by_id may be missing, but it may not be
  // null, a list or given twice, and nothing may follow the document.
  const Case cases[] = {
      {"control: good members read", good,
       R"({"by_id":{"k":[{"node":"a","status":"Active","epoch":1}],)"
       R"("ok":[{"node":"a","status":"Active","epoch":1}]},"node_labels":{}})"},
      {"node null", node_null, std::nullopt},
      {"status missing", no_status, std::nullopt},
      {"epoch missing", no_epoch, std::nullopt},
      {"status in lower case", lower_case, std::nullopt},
      {"unknown status", unknown_status, std::nullopt},
      {"status map with a value", map_value, std::nullopt},
      {"status map with two keys", map_two, std::nullopt},
      {"shell_adapters null", adapters_null, std::nullopt},
      {"shell_adapters holding a number", adapter_number, std::nullopt},
      {"negative epoch", negative, std::nullopt},
      {"fractional epoch", fraction, std::nullopt},
      {"epoch beyond 64 bits", too_big, std::nullopt},
      {"epoch minus zero", minus_zero, std::nullopt},
      {"last_active_ms as text", ms_string, std::nullopt},
      {"a known key twice in an instance", twice, std::nullopt},
      {"node_label not text", label_number, std::nullopt},
      {"by_id twice", R"({"by_id":{},"by_id":{}})", std::nullopt},
      {"by_id null", R"({"by_id":null})", std::nullopt},
      {"by_id a list", R"({"by_id":[]})", std::nullopt},
      {"a list that is not one", R"({"by_id":{"k":{}}})", std::nullopt},
      {"label without epoch", R"({"node_labels":{"n":{"label":"box"}}})", std::nullopt},
      {"label as a short array", R"({"node_labels":{"n":["box"]}})", std::nullopt},
      {"instance array without epoch", R"({"by_id":{"k":[["a","Active"]]}})", std::nullopt},
      {"not an object", "5", std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"trailing data", "{} {}", std::nullopt},
  };
  for (const auto& c : cases) check_read(c);
}

TEST(SubnetRegistryJson, writer_uses_two_space_indentation_when_asked) {
  auto r = parse(R"({"by_id":{"k":[{"node":"a","status":"Active","epoch":1}]}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::dump_pretty(to_json(*r)),
            "{\n  \"by_id\": {\n    \"k\": [\n      {\n        \"node\": \"a\",\n"
            "        \"status\": \"Active\",\n        \"epoch\": 1\n      }\n    ]\n  },\n"
            "  \"node_labels\": {}\n}");
  // Empty maps stay closed as {} on one line, even when indenting.
  EXPECT_EQ(json::dump_pretty(to_json(SubnetRegistry{})), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");
}

TEST(SubnetRegistry, remove_nodes_counts_instances_and_drops_empty_lists) {
  struct RemoveCase {
    const char* what;
    std::vector<std::string> ids;
    // Counts instances taken out, not ids that matched.
    std::size_t want_removed;
    std::string_view want;
  };
  // "a" sits under two keys and twice in one; "empty" is empty from the start.
  constexpr std::string_view doc =
      R"({"by_id":{"empty":[],"k1":[{"node":"a","status":"Active","epoch":1},)"
      R"({"node":"b","status":"Active","epoch":1},{"node":"a","status":"Dormant","epoch":2}],)"
      R"("k2":[{"node":"a","status":"Active","epoch":3}]},"node_labels":{"a":{"label":"box","epoch":1}}})";
  // "a" has two instances under k1 and one under k2, which gives 3; adding "b" makes 4, and "zz"
  // matches nothing. A list goes once it is empty, so "empty" disappears even with no ids, and k2
  // goes with its only instance. The label for "a" stays in every case, because only by_id is
  // touched. "A" and "a " show that neither case nor spaces are smoothed over.
  const RemoveCase cases[] = {
      {"no ids still drops empty lists", {}, 0,
       R"({"by_id":{"k1":[{"node":"a","status":"Active","epoch":1},)"
       R"({"node":"b","status":"Active","epoch":1},{"node":"a","status":"Dormant","epoch":2}],)"
       R"("k2":[{"node":"a","status":"Active","epoch":3}]},"node_labels":{"a":{"label":"box","epoch":1}}})"},
      {"an id in several lists goes from all of them", {"a"}, 3,
       R"({"by_id":{"k1":[{"node":"b","status":"Active","epoch":1}]},)"
       R"("node_labels":{"a":{"label":"box","epoch":1}}})"},
      {"every id", {"b", "a", "zz"}, 4, R"({"by_id":{},"node_labels":{"a":{"label":"box","epoch":1}}})"},
      {"comparison is exact", {"A", "a "}, 0,
       R"({"by_id":{"k1":[{"node":"a","status":"Active","epoch":1},)"
       R"({"node":"b","status":"Active","epoch":1},{"node":"a","status":"Dormant","epoch":2}],)"
       R"("k2":[{"node":"a","status":"Active","epoch":3}]},"node_labels":{"a":{"label":"box","epoch":1}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Parsed anew for each case, because remove_nodes changes the document in place.
    auto r = parse(doc);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->remove_nodes(c.ids), c.want_removed);
    // Comes after the removal and compares the whole document, so a right count with the wrong
    // instances gone would still fail.
    EXPECT_EQ(json::dump(to_json(*r)), c.want);
  }
}

}  // namespace
}  // namespace zyl::net::registry
