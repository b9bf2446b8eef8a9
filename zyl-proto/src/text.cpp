// Shared text helpers: UTF-8 validation and decoding, white space trimming, lower case, numbers.
#include "zyl/proto/text.hpp"

#include <charconv>

namespace zyl::text {

// Reads UTF-8 one character at a time and builds validation and trimming on that; lowering and
// number parsing work on plain bytes. decode_utf8 returns the bytes a character takes, or 0 if it
// is malformed, and callers advance by that count. It needs i to be inside s, and cp means nothing
// after a 0.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  std::size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07u;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 << 6 | 0x29, which is
  // 0xE9.
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3Fu);
  }
  // Refuses values written in more bytes than needed, surrogates, and anything above 0x10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

bool is_utf8(std::string_view bytes) {
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {  // runs of ASCII go fast
      ++i;
      continue;
    }
    const std::size_t n = decode_utf8(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) {
  char32_t cp;
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t n = decode_utf8(s, start, cp);
    // A malformed byte counts as content and ends the trimming.
    if (n == 0 || !is_space(cp)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<std::uint8_t>(s[begin]) & 0xC0) == 0x80) --begin;
    const std::size_t n = decode_utf8(s, begin, cp);
    // The character must reach exactly to end; otherwise stray continuation bytes follow it, and
    // they are kept.
    if (n != end - begin || !is_space(cp)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

// Bytes of multi-byte characters are 0x80 or above, so they pass unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::uint64_t> parse_plain_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Refuses an empty string, a lone "+" and a second sign.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Fails on overflow and on leftovers such as the "x" in "12x".
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace zyl::text
