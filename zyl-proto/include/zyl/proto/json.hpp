// Strict JSON for all outside input, and record codecs.
//
// parse(): one reader over nlohmann's SAX interface. It keeps every member of
// an object in order, repeated keys included (so a record can refuse a
// repeated known key), tells unsigned, signed and floating numbers apart
// ("-0" reads as floating -0.0, numbers beyond 64 bits as floating), refuses
// a byte-order mark, trailing data (a NUL byte too) and invalid UTF-8, and
// caps nesting depth.
//
// Records: a specialisation of Record<T> lists T's keys in declaration order.
// Reading takes an object (keys in any order, unknown keys skipped, a known
// key given twice fails) or an array of the values in order. Defaults come
// from T's member initialisers: a key with a default keeps it when missing,
// while the same key holding null fails; an optional key (std::optional)
// treats missing and null alike. Writing emits the keys in declaration order;
// absent optionals are written as null or left out, as the record says.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zyl::json {

using Value = nlohmann::ordered_json;
template <class T>
using ReadResult = std::expected<T, std::string>;

struct ParseOptions {
  std::size_t max_depth = 128;
  // Values (containers and scalars) one input may hold; none means
  // node_budget(text size). A value costs tens of bytes in memory and as
  // little as two in the text, so without a budget a crafted input would
  // cost many times its size.
  std::optional<std::size_t> max_nodes;
};

// The default budget: a floor that small documents never reach, and one
// value per 16 bytes beyond it, so a parse costs a small multiple of its
// input.
inline constexpr std::size_t kNodeFloor = 65536;
inline std::size_t node_budget(std::size_t text_size) { return kNodeFloor + text_size / 16; }

// Parses exactly one JSON value (white space around it allowed); past the
// budget it fails with "node limit exceeded".
ReadResult<Value> parse(std::string_view text, ParseOptions options = {});

// Compact text; never throws on content (invalid UTF-8 is replaced).
std::string dump(const Value& v);
void dump_append(const Value& v, std::string& out);
// Two-space indentation, one key or element per line, no final line break.
std::string dump_pretty(const Value& v);

// The first member named `key` of an object, or null when there is none.
const Value* find(const Value& object, std::string_view key);
// Appends a member without looking for an existing one (keeps repeats).
void push_member(Value& object, std::string key, Value value);

// ---- reading-error texts ----
std::string describe(const Value& v);  // "integer `5`", "string \"x\"", "map", ...
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string unknown_variant(std::string_view got, std::span<const std::string_view> names);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_variants(std::span<const std::string_view> names);
// A string as a quoted literal with escapes: "\"abc\"". Error texts quote
// values from outside, so beyond kQuoteCap bytes the text is cut (at a
// character boundary) and an ellipsis follows the closing quote.
inline constexpr std::size_t kQuoteCap = 256;
std::string quoted(std::string_view s);
// The text itself, cut the same way and followed by an ellipsis when cut.
std::string excerpt(std::string_view s, std::size_t cap = kQuoteCap);

// ---- codecs of single values ----
template <class T, class = void>
struct Codec;

template <class T>
ReadResult<T> read(const Value& v) {
  return Codec<T>::read(v);
}
template <class T>
Value write(const T& t) {
  return Codec<T>::write(t);
}

template <>
struct Codec<Value> {
  static ReadResult<Value> read(const Value& v) { return v; }
  static Value write(const Value& v) { return v; }
};

template <>
struct Codec<bool> {
  static ReadResult<bool> read(const Value& v) {
    if (v.is_boolean()) return v.get<bool>();
    return std::unexpected(invalid_type(v, "a boolean"));
  }
  static Value write(bool b) { return Value(b); }
};

template <>
struct Codec<std::string> {
  static ReadResult<std::string> read(const Value& v) {
    if (v.is_string()) return v.get_ref<const std::string&>();
    return std::unexpected(invalid_type(v, "a string"));
  }
  static Value write(const std::string& s) { return Value(s); }
};

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static ReadResult<T> read(const Value& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
      return std::unexpected(invalid_value(v, int_name<T>()));
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max()) return static_cast<T>(i);
      } else {
        if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) return static_cast<T>(i);
      }
      return std::unexpected(invalid_value(v, int_name<T>()));
    }
    return std::unexpected(invalid_type(v, int_name<T>()));
  }
  static Value write(T t) { return Value(t); }
};

template <class T>
struct Codec<std::optional<T>> {
  static ReadResult<std::optional<T>> read(const Value& v) {
    if (v.is_null()) return std::optional<T>();
    auto r = Codec<T>::read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  static Value write(const std::optional<T>& t) { return t ? Codec<T>::write(*t) : Value(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static ReadResult<std::vector<T>> read(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = Codec<T>::read(e);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
  static Value write(const std::vector<T>& xs) {
    Value a = Value::array();
    for (const auto& x : xs) a.push_back(Codec<T>::write(x));
    return a;
  }
};

// A map of text to values, kept in key order (a repeated key keeps the last).
template <class T>
struct Codec<std::map<std::string, T>> {
  static ReadResult<std::map<std::string, T>> read(const Value& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto r = Codec<T>::read(it.value());
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(it.key(), std::move(*r));
    }
    return out;
  }
  static Value write(const std::map<std::string, T>& m) {
    Value o = Value::object();
    for (const auto& [k, x] : m) o[k] = Codec<T>::write(x);
    return o;
  }
};

// ---- enumerations of unit variants ----
// Specialise Variants<E> with `static constexpr std::array<std::pair<E, std::string_view>, N> all`.
template <class E>
struct Variants;

template <class E>
concept HasVariants = requires { Variants<E>::all; };

template <class E>
std::optional<std::string_view> variant_name(E e) {
  for (const auto& [v, n] : Variants<E>::all)
    if (v == e) return n;
  return std::nullopt;
}

template <class E>
std::array<std::string_view, Variants<E>::all.size()> variant_names() {
  std::array<std::string_view, Variants<E>::all.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = Variants<E>::all[i].second;
  return names;
}

template <HasVariants E>
struct Codec<E> {
  static ReadResult<E> read(const Value& v) {
    const Value* name = &v;
    if (v.is_object()) {
      // A single-key map holding null names a unit variant too.
      if (v.size() != 1) return std::unexpected(invalid_value_map(v));
      auto it = v.begin();
      if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit variant"));
      return by_name(it.key());
    }
    if (!name->is_string()) return std::unexpected(invalid_type(v, "string or map"));
    return by_name(name->get_ref<const std::string&>());
  }
  static Value write(E e) { return Value(std::string(variant_name(e).value_or(""))); }

 private:
  static ReadResult<E> by_name(std::string_view s) {
    for (const auto& [val, n] : Variants<E>::all)
      if (n == s) return val;
    auto names = variant_names<E>();
    return std::unexpected(unknown_variant(s, names));
  }
  static std::string invalid_value_map(const Value& v) {
    return invalid_value(v, "map with a single key");
  }
};

// ---- records ----
enum class Rule { Required, Default, Optional };

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  Rule rule;
};

template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
  return {key, member, Rule::Required};
}
// Missing keeps the member's initial value; null fails.
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member) {
  return {key, member, Rule::Default};
}
// M is std::optional<...> (or Value): missing and null are alike.
template <class T, class M>
constexpr Field<T, M> optional(std::string_view key, M T::*member) {
  return {key, member, Rule::Optional};
}

enum class Absent { WriteNull, Omit };

// Specialise with:
//   static constexpr std::string_view name = "KillReq";
//   static constexpr auto fields = std::make_tuple(required("session_id", &KillReq::session_id));
//   static constexpr Absent absent = Absent::WriteNull;   // optional, default WriteNull
//   static constexpr bool length_counts_found = false;    // optional: network records say how many were found
template <class T>
struct Record;

template <class T>
concept IsRecord = requires { Record<T>::fields; Record<T>::name; };

namespace detail {

template <class T>
constexpr Absent absent_mode() {
  if constexpr (requires { Record<T>::absent; }) return Record<T>::absent;
  else return Absent::WriteNull;
}
template <class T>
constexpr bool counts_found() {
  if constexpr (requires { Record<T>::length_counts_found; }) return Record<T>::length_counts_found;
  else return false;
}
template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

template <class T>
std::string struct_text() {
  return std::string("struct ") + std::string(Record<T>::name);
}
template <class T>
std::string elements_text() {
  constexpr std::size_t k = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
  return struct_text<T>() + " with " + std::to_string(k) + (k == 1 ? " element" : " elements");
}

}  // namespace detail

template <IsRecord T>
ReadResult<T> read_record(const Value& v) {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t K = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  T out{};
  std::optional<std::string> err;

  if (v.is_object()) {
    std::array<bool, K> seen{};
    for (auto it = v.begin(); it != v.end() && !err; ++it) {
      const std::string& key = it.key();
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((std::get<I>(fields).key == key
                    ? (seen[I] ? (err = duplicate_field(key), true)
                               : (seen[I] = true, [&] {
                                   using M = std::remove_cvref_t<decltype(out.*(std::get<I>(fields).member))>;
                                   auto r = Codec<M>::read(it.value());
                                   if (!r) err = std::move(r.error());
                                   else out.*(std::get<I>(fields).member) = std::move(*r);
                                 }(), true))
                    : false) ||
               ...);
      }(std::make_index_sequence<K>{});
    }
    if (err) return std::unexpected(std::move(*err));
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((!err && std::get<I>(fields).rule == Rule::Required && !seen[I]
                  ? (err = missing_field(std::get<I>(fields).key), true)
                  : false) ||
             ...);
    }(std::make_index_sequence<K>{});
    if (err) return std::unexpected(std::move(*err));
    return out;
  }

  if (v.is_array()) {
    const std::size_t n = v.size();
    if (n > K) return std::unexpected(invalid_length(n, "fewer elements in array"));
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((err ? true : [&] {
        const auto& f = std::get<I>(fields);
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        if (I < n) {
          auto r = Codec<M>::read(v[I]);
          if (!r) err = std::move(r.error());
          else out.*(f.member) = std::move(*r);
        } else if (f.rule == Rule::Required) {
          err = invalid_length(detail::counts_found<T>() ? n : I, detail::elements_text<T>());
        }
        return err.has_value();
      }()) || ...);
    }(std::make_index_sequence<K>{});
    if (err) return std::unexpected(std::move(*err));
    return out;
  }

  return std::unexpected(invalid_type(v, detail::struct_text<T>()));
}

template <IsRecord T>
Value write_record(const T& t) {
  constexpr auto& fields = Record<T>::fields;
  Value o = Value::object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = std::remove_cvref_t<decltype(t.*(f.member))>;
              const M& m = t.*(f.member);
              if constexpr (detail::is_optional<M>::value) {
                if (!m.has_value()) {
                  if (detail::absent_mode<T>() == Absent::WriteNull) push_member(o, std::string(f.key), nullptr);
                  return;
                }
              }
              push_member(o, std::string(f.key), Codec<M>::write(m));
            }(),
            ...);
      },
      fields);
  return o;
}

template <IsRecord T>
struct Codec<T> {
  static ReadResult<T> read(const Value& v) { return read_record<T>(v); }
  static Value write(const T& t) { return write_record<T>(t); }
};

}  // namespace zyl::json
