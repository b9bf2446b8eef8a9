// Lower-case hex: two digits per byte, high nibble first, no separators.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zyl::hex {

std::string encode(std::span<const std::uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
  return encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}
// Accepts either letter case; none for an odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace zyl::hex
