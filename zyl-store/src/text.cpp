#include "zyl/store/text.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "zyl/platform/files.hpp"

namespace zyl::store::text {
namespace {

// Decodes one scalar value at s[i]; 0 when the bytes there are not UTF-8.
std::size_t utf8_len(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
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
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3Fu);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::size_t scalar_length(std::string_view s, std::size_t i) {
  char32_t cp;
  return i < s.size() ? utf8_len(s, i, cp) : 0;
}

bool is_utf8(std::string_view bytes) {
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_len(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

IoResult<std::string> read_utf8(const std::filesystem::path& path) {
  auto bytes = platform::files::read_all(path);
  if (!bytes) return bytes;
  if (!is_utf8(*bytes))
    return io_error(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  return bytes;
}

std::string_view trim(std::string_view s) {
  char32_t cp;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t n = utf8_len(s, start, cp);
    if (n == 0 || !is_space(cp)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<std::uint8_t>(s[begin]) & 0xC0) == 0x80) --begin;
    std::size_t n = utf8_len(s, begin, cp);
    if (n != end - begin || !is_space(cp)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!is_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace zyl::store::text
