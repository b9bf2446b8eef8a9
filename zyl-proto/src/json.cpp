// Strict JSON for outside input over nlohmann's SAX interface, the writers and the error texts.
#include "zyl/proto/json.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace zyl::json {
namespace {

using Members = std::vector<std::pair<const std::string, Value>>;

// Builds a Value keeping repeated keys, with a depth cap.
class StrictSax {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  // max_depth limits the containers open at one time, so 0 admits scalars only. max_nodes limits
  // the values in the whole document, where a container counts as one and keys do not count.
  StrictSax(std::size_t max_depth, std::size_t max_nodes) : max_depth_(max_depth), max_nodes_(max_nodes) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(number_integer_t i) {
    // Non-negative integers arrive as unsigned, so 0 here is "-0": a float.
    if (i == 0) return put(Value(-0.0));
    return put(Value(i));
  }
  bool number_unsigned(number_unsigned_t u) { return put(Value(u)); }
  bool number_float(number_float_t f, const string_t&) { return put(Value(f)); }
  bool string(string_t& s) { return put(Value(std::move(s))); }
  bool binary(binary_t&) { return fail("binary values are not json"); }

  bool start_object(std::size_t) { return open(Value::object()); }
  // Held until place() takes it for the next value. A nested object is placed when it opens, so
  // its own keys cannot overwrite the name it is stored under.
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view w = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto p = w.find("] "); p != std::string_view::npos && w.starts_with("[json.")) w.remove_prefix(p + 2);
    // The library quotes the offending token whole.
    if (error_.empty()) error_ = excerpt(w, 2 * kQuoteCap);
    return false;
  }

  // Moves the tree out, so it is good for one call, after the parse has succeeded.
  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  // Stores v in the innermost open container, or as the root, and returns its address. The
  // addresses in stack_ stay valid because a container's vector grows only while it is on top: its
  // children have been closed and popped by then, so moving them leaves no dangling pointer
  // behind.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back();
    if (top->is_array()) {
      top->get_ref<Value::array_t&>().push_back(std::move(v));
      return &top->get_ref<Value::array_t&>().back();
    }
    // Appends to the vector beneath the object type. The object's own insertion looks for an equal
    // key first and would not add a second one; this way {"a":1,"a":2} keeps both members in
    // order.
    auto& m = static_cast<Members&>(top->get_ref<Value::object_t&>());
    m.emplace_back(std::move(key_), std::move(v));
    return &m.back().second;
  }
  // Counts before comparing: with a limit of 3 the third value passes and the fourth fails.
  bool count() { return ++nodes_ <= max_nodes_; }
  bool put(Value v) {
    if (!count()) return fail("node limit exceeded");
    place(std::move(v));
    return true;
  }
  bool open(Value v) {
    // Checked before the container is stored: with max_depth 2, "[[" is accepted and a third "["
    // fails.
    if (stack_.size() >= max_depth_) return fail("recursion limit exceeded");
    if (!count()) return fail("node limit exceeded");
    // The container goes into the tree while still empty and is filled in place through this
    // pointer.
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    // Drops only the pointer; the finished container already sits in its parent.
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  std::size_t max_nodes_;
  std::size_t nodes_ = 0;
  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
};

// Keeps a float recognisable as one: 1.0 formats as "1" and becomes "1.0", while 1e+20 has an "e"
// and stays. NaN and the infinities are handled first, or they would get ".0" as well.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// "trailing characters at line L column C" for the byte at `at` (both
// counted from 1, the column in bytes).
std::string trailing_at(std::string_view text, std::size_t at) {
  // For "1\n" followed by a NUL, at is 2: one line break precedes it, so the line is 2, line_start
  // is 2 and the column is 1.
  const std::string_view before = text.substr(0, at);
  const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
  const std::size_t last_break = before.rfind('\n');
  const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  return fmt::format("trailing characters at line {} column {}", line, at - line_start + 1);
}

}  // namespace

ReadResult<Value> parse(std::string_view text, ParseOptions options) {
  // The library skips a UTF-8 byte order mark without complaint, so it has to be refused before
  // the parse.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
  StrictSax sax(options.max_depth, options.max_nodes.value_or(node_budget(text.size())));
  // The last two arguments make anything after the value an error and keep comments from being
  // accepted.
  bool ok = Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  if (!ok) {
    std::string e = sax.error();
    // Covers a parse that stopped without recording a text.
    if (e.empty()) e = "invalid json";
    return std::unexpected(std::move(e));
  }
  // The library's lexer takes a NUL byte for the end of the input, so the
  // parse stops at the first one outside a string (inside one it is an
  // error): after a success any NUL lies past the value and whatever
  // follows it went unread.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) return std::unexpected(trailing_at(text, nul));
  return sax.take();
}

std::string dump(const Value& v) {
  std::string out;
  dump_append(v, out);
  return out;
}

void dump_append(const Value& v, std::string& out) {
  // Straight into `out`, without a temporary string per call.
  nlohmann::detail::serializer<Value> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                        nlohmann::detail::error_handler_t::replace);
  // Compact output with non-ASCII characters written as they are. The replace handler above turns
  // invalid UTF-8 into U+FFFD where the default would throw.
  s.dump(v, false, false, 0);
}

std::string dump_pretty(const Value& v) { return v.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace); }

// Scans in order, so of repeated keys the first is found. The pointer refers into the object, and
// a later push_member may move the members and leave it dangling.
const Value* find(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (it.key() == key) return &it.value();
  return nullptr;
}

// A value that is not an object is replaced by an empty one, losing its content. The key is not
// checked against those present: a repeated one is appended, and find still returns the earlier.
void push_member(Value& object, std::string key, Value value) {
  if (!object.is_object()) object = Value::object();
  static_cast<Members&>(object.get_ref<Value::object_t&>()).emplace_back(std::move(key), std::move(value));
}

namespace {
// The length of the longest prefix of s within cap that ends on a UTF-8
// character boundary.
std::size_t cut_at(std::string_view s, std::size_t cap) {
  if (s.size() <= cap) return s.size();
  // s[n] is the first byte left out, and it exists because s is longer than cap. If it is a
  // continuation byte, the cut would split a character, so n steps back to that character's first
  // byte: "a" plus the two bytes of "é" with cap 2 gives 1.
  std::size_t n = cap;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}
constexpr std::string_view kEllipsis = "\u2026";
}  // namespace

// cap limits the bytes taken from s; the ellipsis comes on top.
std::string excerpt(std::string_view s, std::size_t cap) {
  const std::size_t n = cut_at(s, cap);
  std::string out(s.substr(0, n));
  if (n < s.size()) out += kEllipsis;
  return out;
}

// Cuts before escaping, so an escape sequence is never split, though the escaped text may be
// longer than kQuoteCap. The ellipsis follows the closing quote, which sets it apart from the
// content.
std::string quoted(std::string_view s) {
  const std::size_t n = cut_at(s, kQuoteCap);
  std::string out =
      Value(std::string(s.substr(0, n))).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  if (n < s.size()) out += kEllipsis;
  return out;
}

// Scalars are shown with their value, containers by kind only, so a large array or object cannot
// swell the message.
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Value::value_t::string: return fmt::format("string {}", json::quoted(v.get_ref<const std::string&>()));
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}
std::string invalid_value(const Value& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
// The key is shortened here, while missing_field prints its key whole.
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", excerpt(key)); }
std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

// One name gives `a`, two give `a` or `b`, and three give one of `a`, `b`, `c`.
std::string expected_variants(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string s = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("`{}`", names[i]);
  }
  return s;
}

std::string unknown_variant(std::string_view got, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", excerpt(got), expected_variants(names));
}

}  // namespace zyl::json
