#include "zyl/proto/base64.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace zyl::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits.
struct PairTable {
  std::array<std::uint16_t, 4096> v{};
  constexpr PairTable() {
    for (unsigned i = 0; i < 4096; ++i) {
      auto hi = static_cast<unsigned char>(kAlphabet[i >> 6]);
      auto lo = static_cast<unsigned char>(kAlphabet[i & 63]);
      // Stored so that a little-endian 16-bit store writes hi then lo.
      v[i] = static_cast<std::uint16_t>(hi | (lo << 8));
    }
  }
};
constexpr PairTable kPairs;

// Decoded value of a character shifted into each of its four places; 0xffffffff marks
// a character outside the alphabet, so OR-ing four lookups flags any bad one.
struct DecodeTables {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  constexpr DecodeTables() {
    for (auto& row : t) row.fill(0xffffffffu);
    for (unsigned i = 0; i < 64; ++i) {
      auto c = static_cast<unsigned char>(kAlphabet[i]);
      t[0][c] = i << 18;
      t[1][c] = i << 12;
      t[2][c] = i << 6;
      t[3][c] = i;
    }
  }
};
constexpr DecodeTables kDec;

inline void put2(char* out, std::uint16_t v) { std::memcpy(out, &v, 2); }

}  // namespace

void encode_into(std::span<const std::uint8_t> in, char* out) {
  const std::uint8_t* p = in.data();
  std::size_t n = in.size();
  while (n >= 3) {
    std::uint32_t w = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    put2(out, kPairs.v[w >> 12]);
    put2(out + 2, kPairs.v[w & 0xfff]);
    p += 3;
    n -= 3;
    out += 4;
  }
  if (n == 1) {
    std::uint32_t w = std::uint32_t{p[0]} << 16;
    put2(out, kPairs.v[w >> 12]);
    out[2] = '=';
    out[3] = '=';
  } else if (n == 2) {
    std::uint32_t w = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8;
    put2(out, kPairs.v[w >> 12]);
    out[2] = kAlphabet[(w >> 6) & 63];
    out[3] = '=';
  }
}

std::string encode(std::span<const std::uint8_t> in) {
  std::string out;
  encode_append(in, out);
  return out;
}

void encode_append(std::span<const std::uint8_t> in, std::string& out) {
  std::size_t at = out.size();
  out.resize(at + encoded_size(in.size()));
  encode_into(in, out.data() + at);
}

std::optional<std::size_t> decode_into(std::string_view in, std::uint8_t* out) {
  const std::size_t n = in.size();
  if (n % 4 != 0) return std::nullopt;
  if (n == 0) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  std::uint8_t* o = out;
  const std::size_t full = n - 4;  // the last quad may hold padding
  for (std::size_t i = 0; i < full; i += 4) {
    std::uint32_t w = kDec.t[0][s[i]] | kDec.t[1][s[i + 1]] | kDec.t[2][s[i + 2]] | kDec.t[3][s[i + 3]];
    if (w & 0xff000000u) return std::nullopt;
    o[0] = static_cast<std::uint8_t>(w >> 16);
    o[1] = static_cast<std::uint8_t>(w >> 8);
    o[2] = static_cast<std::uint8_t>(w);
    o += 3;
  }
  const unsigned char* q = s + full;
  if (q[3] != '=') {
    std::uint32_t w = kDec.t[0][q[0]] | kDec.t[1][q[1]] | kDec.t[2][q[2]] | kDec.t[3][q[3]];
    if (w & 0xff000000u) return std::nullopt;
    o[0] = static_cast<std::uint8_t>(w >> 16);
    o[1] = static_cast<std::uint8_t>(w >> 8);
    o[2] = static_cast<std::uint8_t>(w);
    o += 3;
  } else if (q[2] != '=') {
    std::uint32_t w = kDec.t[0][q[0]] | kDec.t[1][q[1]] | kDec.t[2][q[2]];
    if ((w & 0xff000000u) || (w & 0xff)) return std::nullopt;
    o[0] = static_cast<std::uint8_t>(w >> 16);
    o[1] = static_cast<std::uint8_t>(w >> 8);
    o += 2;
  } else {
    std::uint32_t w = kDec.t[0][q[0]] | kDec.t[1][q[1]];
    if ((w & 0xff000000u) || (w & 0xffff)) return std::nullopt;
    o[0] = static_cast<std::uint8_t>(w >> 16);
    o += 1;
  }
  return static_cast<std::size_t>(o - out);
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view in) {
  std::vector<std::uint8_t> out(decoded_max(in.size()));
  auto n = decode_into(in, out.data());
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

std::string error_text(std::string_view in) {
  const std::size_t n = in.size();
  std::size_t pad = 0;
  if (n >= 1 && in[n - 1] == '=') pad = (n >= 2 && in[n - 2] == '=') ? 2 : 1;
  const std::size_t body = n - pad;
  auto sym = [](unsigned char c) { return kDec.t[3][c] != 0xffffffffu; };
  for (std::size_t i = 0; i < body; ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c == '=') return "invalid padding";
    if (!sym(c)) return fmt::format("invalid symbol {}, offset {}", c, i);
  }
  if (body % 4 == 1) return fmt::format("invalid input length {}", n);
  if (n % 4 != 0 || (pad > 0 && body % 4 == 0)) return "invalid padding";
  if (pad > 0) {
    auto last = static_cast<unsigned char>(in[body - 1]);
    unsigned unused = pad == 1 ? 0x3u : 0xFu;
    if (kDec.t[3][last] & unused) return fmt::format("invalid last symbol {}, offset {}", last, body - 1);
  }
  return "invalid base64";
}

}  // namespace zyl::base64
