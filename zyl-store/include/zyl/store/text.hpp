// Text files of the store: whole-file reads that must be UTF-8, and trimming
// of white space as the store's readers do it (every Unicode White_Space
// character, line breaks included).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zyl/proto/error.hpp"
#include "zyl/proto/text.hpp"

namespace zyl::store::text {

using zyl::text::is_utf8;

// Bytes of the UTF-8 scalar value that starts at s[i], or 0 when the bytes
// there are not one.
std::size_t scalar_length(std::string_view s, std::size_t i);

// The whole file; InvalidData "stream did not contain valid UTF-8" when its
// bytes are not UTF-8, otherwise the system's error (NotFound for a missing file).
IoResult<std::string> read_utf8(const std::filesystem::path& path);

// Strips Unicode white space at both ends of UTF-8 text.
using zyl::text::trim;

// Text of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

}  // namespace zyl::store::text
