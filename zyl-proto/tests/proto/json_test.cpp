// The strict JSON reader and the record codec rules.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zyl/proto/json.hpp"

using namespace zyl;

namespace {

// Pins down how JSON text is read, written and mapped to C++ structs, down to the exact error
// texts. Text goes through the parser to a value or an error; a value then goes through the field
// list of a Record specialisation to a struct or an error, and writing takes the same list the
// other way. Two small structs, Probe and NetProbe, carry different absence and length rules. The
// closing tests bound the cost of parsing one input and the size of errors that quote it.
TEST(JsonParse, repeated_keys_are_kept_in_order) {
  auto v = json::parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 3u);
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a"}));
  // Of the repeated members, the lookup gives the first: 1, not 3.
  EXPECT_EQ(*json::find(*v, "a"), 1);
}

TEST(JsonParse, numbers_keep_their_kind) {
  auto neg_zero = json::parse("-0");
  ASSERT_TRUE(neg_zero);
  // An integer zero has no sign, so "-0" must become a floating value for its minus to survive.
  EXPECT_TRUE(neg_zero->is_number_float());
  EXPECT_TRUE(std::signbit(neg_zero->get<double>()));
  auto big = json::parse("18446744073709551616");  // 2^64
  ASSERT_TRUE(big);
  // One more than a 64-bit unsigned integer can hold, so it becomes a floating value; the next
  // case, one lower, still fits and stays an exact integer.
  EXPECT_TRUE(big->is_number_float());
  auto max = json::parse("18446744073709551615");
  ASSERT_TRUE(max);
  EXPECT_TRUE(max->is_number_unsigned());
  auto neg = json::parse("-5");
  ASSERT_TRUE(neg);
  // Unsigned values count as integers too, so the second check is what shows that the number is
  // held as signed.
  EXPECT_TRUE(neg->is_number_integer() && !neg->is_number_unsigned());
  EXPECT_TRUE(json::parse("0")->is_number_unsigned());
}

TEST(JsonParse, refuses_what_is_not_one_clean_value) {
  // Nesting of 200 must fail and 100 must pass. The cap lies somewhere between, and this test does
  // not fix its exact value.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  std::string ok_deep(100, '[');
  ok_deep += std::string(100, ']');
  const std::string refused[] = {
      "\xEF\xBB\xBF{}",    // byte-order mark
      "{} {}",             // trailing value
      "1 x",               // trailing garbage
      "\"\xFF\"",          // invalid UTF-8 in a string
      "\"\xC0\x80\"",      // overlong encoding
      "\"\xED\xA0\x80\"",  // encoded surrogate
      deep,                // nesting beyond the cap
      "",                  // nothing
      "{\"a\":1,}",        // trailing comma
      "NaN",
  };
  for (const auto& t : refused) EXPECT_FALSE(json::parse(t)) << t;
  EXPECT_TRUE(json::parse(ok_deep));
  EXPECT_TRUE(json::parse("  {\"a\" : [1, 2.5, true, null, \"\xC3\xA9\"]}  \n"));
}

// The library's lexer stops at a NUL byte as at the end of the input; the
// reader must not take what follows as absent.
TEST(JsonParse, a_nul_byte_is_no_end_of_input) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    const char* want;  // the error text, or nullptr where only refusal matters
  };
  const Case refused[] = {
      {"{\"a\":1}\0junk"s, "trailing characters at line 1 column 8"},
      {"{\"a\":1}\0"s, "trailing characters at line 1 column 8"},
      {"{\"a\":1} \0 junk"s, "trailing characters at line 1 column 9"},  // inside white space
      {"{\"a\":1}\r\n\t\0"s, "trailing characters at line 2 column 2"},
      {"17\0"s, "trailing characters at line 1 column 3"},  // ends a number
      {"\"a\"\0\"b\""s, "trailing characters at line 1 column 4"},
      {"true\0"s, "trailing characters at line 1 column 5"},
      {"\0{\"a\":1}"s, nullptr},  // before the value
      {"[1\0,2]"s, nullptr},      // inside an array
      {"{\"a\"\0:1}"s, nullptr},  // inside an object
      {"\"a\0b\""s, "parse error at line 1, column 3: syntax error while parsing value - invalid string: control "
                    "character U+0000 (NUL) must be escaped to \\u0000; last read: '\"a<U+0000>'"},
  };
  for (const auto& c : refused) {
    auto v = json::parse(c.in);
    ASSERT_FALSE(v) << json::quoted(c.in) << " read as " << json::dump(*v);
    if (c.want) {
      EXPECT_EQ(v.error(), c.want) << json::quoted(c.in);
    }
  }
  // Escaped, a NUL is an ordinary character of a string.
  auto escaped = json::parse(R"({"a":"x\u0000y"} )");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(json::find(*escaped, "a")->get<std::string>(), "x\0y"s);
}

TEST(JsonDump, writes_keys_in_order_and_never_fails_on_bad_text) {
  json::Value o = json::Value::object();
  json::push_member(o, "z", 1);
  json::push_member(o, "a", std::string("\xFF"));
  // The byte FF is not valid UTF-8 and is written as the replacement character U+FFFD, the bytes
  // EF BF BD, instead of making the dump fail.
  EXPECT_EQ(json::dump(o), "{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}");
  EXPECT_EQ(json::quoted("a\"b\\\n"), R"("a\"b\\\n")");
  std::string out = "prefix:";
  json::dump_append(json::Value::array({1, "x"}), out);
  EXPECT_EQ(out, R"(prefix:[1,"x"])");
}

// A record with one field of each rule.
struct Probe {
  std::string name;                 // required
  std::uint16_t port = 8080;        // defaulted
  std::optional<std::string> note;  // optional
};
struct NetProbe {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> op_id;
  bool flag = false;
};

}  // namespace

namespace zyl::json {
// The specialisation has to stand in zyl::json, so the unnamed namespace is closed before it and
// reopened after it.
template <>
struct Record<Probe> {
  static constexpr std::string_view name = "Probe";
  // The order of this list matters: it gives each element's field when a record is read from an
  // array, and the order of members when it is written.
  static constexpr auto fields =
      std::make_tuple(required("name", &Probe::name), defaulted("port", &Probe::port),
                      optional("note", &Probe::note));
};
template <>
struct Record<NetProbe> {
  static constexpr std::string_view name = "NetProbe";
  static constexpr auto fields =
      std::make_tuple(required("id", &NetProbe::id), optional("op_id", &NetProbe::op_id),
                      required("flag", &NetProbe::flag));
  // An empty optional is left out when written. Probe, which does not set this, writes it as null.
  static constexpr Absent absent = Absent::Omit;
  // Makes the error for a short array name how many elements were there: [7] reports 1 and
  // [7,null] reports 2, so a null counts as found.
  static constexpr bool length_counts_found = true;
};
}  // namespace zyl::json

namespace {

TEST(Record, read_table) {
  struct Case {
    const char* in;
    const char* want;  // "name port note" or the error text
  };
  // Null is accepted only for the optional field; the defaulted port takes its default when
  // missing but refuses null. Names match by exact case, so "Port" is ignored as unknown and port
  // stays 8080. A repeated field is an error even if its second value is null. An array may stop
  // early once the required name is given, but may not run past three elements.
  const Case cases[] = {
      {R"({"name":"a"})", "a 8080 -"},
      {R"({"name":"a","port":1,"note":"n"})", "a 1 n"},
      {R"({"note":null,"name":"a"})", "a 8080 -"},
      {R"({"name":"a","unknown":{"x":[1]},"Port":5})", "a 8080 -"},
      {R"(["a"])", "a 8080 -"},
      {R"(["a",2])", "a 2 -"},
      {R"(["a",2,null])", "a 2 -"},
      {R"(["a",2,"n"])", "a 2 n"},
      {R"({"port":1})", "missing field `name`"},
      {R"({"name":"a","port":null})", "invalid type: null, expected u16"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"name":"a","note":"x","note":null})", "duplicate field `note`"},
      {R"({"name":"a","port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"name":"a","port":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"([])", "invalid length 0, expected struct Probe with 3 elements"},
      {R"(["a",1,"n",4])", "invalid length 4, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct Probe"},
      {R"(null)", "invalid type: null, expected struct Probe"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.in);
    ASSERT_TRUE(v) << c.in;
    auto r = json::read_record<Probe>(*v);
    // Success and failure both become one string, so a single column of the table can hold either;
    // "-" stands for an absent note.
    std::string got =
        r ? r->name + " " + std::to_string(r->port) + " " + r->note.value_or("-") : r.error();
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(Record, network_records_count_the_values_found) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {R"([7])", "invalid length 1, expected struct NetProbe with 3 elements"},
      {R"([7,null])", "invalid length 2, expected struct NetProbe with 3 elements"},
      {R"([])", "invalid length 0, expected struct NetProbe with 3 elements"},
  };
  for (const auto& c : cases) {
    // The parse result is used unchecked because every input in the table is valid JSON; a new row
    // must keep to that.
    auto r = json::read_record<NetProbe>(*json::parse(c.in));
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.err) << c.in;
  }
}

TEST(Record, write_follows_declaration_order_and_absent_rules) {
  EXPECT_EQ(json::dump(json::write_record(Probe{"a", 1, std::nullopt})),
            R"({"name":"a","port":1,"note":null})");
  EXPECT_EQ(json::dump(json::write_record(NetProbe{3, std::nullopt, true})),
            R"({"id":3,"flag":true})");
  EXPECT_EQ(json::dump(json::write_record(NetProbe{3, 9, false})),
            R"({"id":3,"op_id":9,"flag":false})");
}

TEST(JsonParse, node_budget_bounds_what_one_input_may_cost) {
  // Three bytes per empty array: far denser than any real message.
  std::string dense = "[";
  // Makes 200000 inner arrays, which with the outer one are 200001 nodes. That is the explicit
  // budget that passes below, while the default budget refuses the same text.
  for (int i = 0; i < 200000; ++i) dense += i ? ",[]" : "[]";
  dense += "]";
  auto r = json::parse(dense);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "node limit exceeded");
  // Within an explicit budget, and the default budget's floor.
  EXPECT_TRUE(json::parse(dense, {.max_nodes = 200001}));
  // The array itself counts as a node, so [1,2,3] costs four: a budget of 3 fails and 4, reached
  // exactly, passes.
  EXPECT_FALSE(json::parse("[1,2,3]", {.max_nodes = 3}));
  EXPECT_TRUE(json::parse("[1,2,3]", {.max_nodes = 4}));
  std::string floor = "[";
  // Adds one zero fewer than the floor, because the enclosing array is the remaining node. The
  // total is exactly json::kNodeFloor.
  for (std::size_t i = 0; i + 1 < json::kNodeFloor; ++i) floor += i ? ",0" : "0";
  floor += "]";
  EXPECT_TRUE(json::parse(floor));
  // A long string is one value, whatever its size.
  EXPECT_TRUE(json::parse("\"" + std::string(1 << 20, 'a') + "\""));
}

TEST(JsonErrors, quoted_values_are_capped_at_a_character_boundary) {
  const std::string big(100000, 'x');
  const std::string q = json::quoted(big);
  // The cap counts the text between the quotes, and the ellipsis follows the closing quote, so a
  // cut value differs from one that really ends in an ellipsis.
  EXPECT_EQ(q, "\"" + std::string(json::kQuoteCap, 'x') + "\"\u2026");
  EXPECT_EQ(json::quoted("short"), "\"short\"");
  // A cut never splits a character: 'é' is two bytes.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\u00e9";
  const std::string e = json::excerpt(accents);
  EXPECT_EQ(e, accents.substr(0, json::kQuoteCap) + "\u2026");
  EXPECT_EQ(json::excerpt("abc"), "abc");
  // The leading single byte moves each two-byte character to an odd offset. A cut at the cap would
  // now split one, so the excerpt ends one byte earlier. This relies on json::kQuoteCap being even
  // and below the 400 bytes of accents.
  const std::string odd = "a" + accents;
  EXPECT_EQ(json::excerpt(odd), odd.substr(0, json::kQuoteCap - 1) + "\u2026");

  // Every text that quotes an input value stays small.
  const std::string texts[] = {
      json::invalid_type(json::Value(big), "u64"),
      json::duplicate_field(big),
      json::unknown_variant(big, std::vector<std::string_view>{"a", "b"}),
      json::parse("[\"" + big).error(),
      json::parse("{\"" + big + "\":tru}").error(),
      json::parse("\"" + big + "\x01\"").error(),
  };
  // Four times the cap leaves room for the fixed wording around a quoted value. Only the first 80
  // characters are printed, so a failure does not flood the log.
  for (const auto& t : texts) EXPECT_LT(t.size(), 4 * json::kQuoteCap) << t.substr(0, 80);
}

}  // namespace
