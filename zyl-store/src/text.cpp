// Store text files: whole-file UTF-8 reads and environment variables as text.
#include "zyl/store/text.hpp"

#include <cstdlib>
#include <optional>

#include "zyl/platform/files.hpp"

namespace zyl::store::text {

// Gives 0 at or past the end of the text, so a caller that steps by the result must handle 0
// itself.
std::size_t scalar_length(std::string_view s, std::size_t i) {
  char32_t cp;
  return i < s.size() ? zyl::text::decode_utf8(s, i, cp) : 0;
}

IoResult<std::string> read_utf8(const std::filesystem::path& path) {
  auto bytes = platform::files::read_all(path);
  if (!bytes) return bytes;
  if (!is_utf8(*bytes))
    return io_error(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  return bytes;
}

// An unset variable and one that is not UTF-8 both give nothing, while a variable set to nothing
// gives an empty string.
std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!is_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace zyl::store::text
