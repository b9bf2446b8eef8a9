// Digest helpers: lower-case hex and SHA-256 as hex.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zyl::daemon::release {

// Two lower-case digits per byte, high nibble first; n bytes give 2n characters.
std::string hex(std::span<const std::uint8_t> bytes);
std::string hex(std::string_view bytes);

// hex of the 32-byte SHA-256 digest (64 characters).
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace zyl::daemon::release
