// Text helpers every layer shares: UTF-8 validation and decoding, trimming
// of Unicode white space, ASCII lower case, and the plain unsigned numbers
// that environment variables hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace zyl::text {

// Decodes the scalar value at s[i] into cp; gives its length in bytes, or 0
// when the bytes there are not UTF-8 (overlong forms, surrogates and values
// beyond U+10FFFF included).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);
bool is_utf8(std::string_view bytes);

// Unicode White_Space, line breaks included.
bool is_space(char32_t c);
// Strips white space at both ends of UTF-8 text.
std::string_view trim(std::string_view s);

std::string ascii_lower(std::string_view s);

// Decimal digits with an optional leading "+", nothing else (no spaces),
// within 64 bits.
std::optional<std::uint64_t> parse_plain_u64(std::string_view s);

// For writers that size a buffer first and then fill it: the count of
// decimal digits of v, and a copy of s to w that gives the end.
constexpr std::size_t decimal_digits(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}
inline char* put_bytes(char* w, std::string_view s) {
  std::memcpy(w, s.data(), s.size());
  return w + s.size();
}

}  // namespace zyl::text
