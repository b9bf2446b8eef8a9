// Base64 with the standard alphabet and "=" padding. Decoding requires the
// canonical form: length a multiple of 4, padding only at the end, and zero
// bits in the unused part of the last character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zyl::base64 {

constexpr std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes encoded_size(in.size()) characters to out.
void encode_into(std::span<const std::uint8_t> in, char* out);
std::string encode(std::span<const std::uint8_t> in);
inline std::string encode(std::string_view in) {
  return encode({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()});
}
// Appends to out.
void encode_append(std::span<const std::uint8_t> in, std::string& out);

// Encodes bytes handed over in pieces of any length: the text is that of
// encode_into for the pieces joined, written at out as they come.
class StreamEncoder {
 public:
  explicit StreamEncoder(char* out) : out_(out) {}
  void put(std::span<const std::uint8_t> in);
  void put(std::string_view in) { put({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()}); }
  // Writes the last group with its padding; gives the end of the text.
  char* finish();

 private:
  char* out_;
  std::uint8_t held_[3] = {};
  std::size_t n_held_ = 0;  // at most 2 between calls
};

// Upper bound of the decoded size of `n` characters.
constexpr std::size_t decoded_max(std::size_t n) { return n / 4 * 3; }
// Decodes into out (room for decoded_max); gives the decoded length, or none.
std::optional<std::size_t> decode_into(std::string_view in, std::uint8_t* out);
std::optional<std::vector<std::uint8_t>> decode(std::string_view in);
// Why `in` does not decode ("invalid symbol 42, offset 3", "invalid padding",
// "invalid input length 5", "invalid last symbol 66, offset 3"); for error
// messages, after decode() failed.
std::string error_text(std::string_view in);

}  // namespace zyl::base64
