// Base64 with the standard alphabet and padding; decoding takes the canonical form only.
#include "zyl/proto/base64.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
// 24 input bytes to 32 characters per step, in vector registers: the bytes
// are spread so that each 32-bit lane holds 3 of them, the four 6-bit fields
// are moved into bytes by two multiplies, and the values become characters by
// one table lookup of an offset. Encodes whole steps only; returns how many
// input bytes it took.
__attribute__((target("avx2"))) inline void encode_step(const std::uint8_t* from, char* out) {
  const __m256i spread = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                         14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5);
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
  const __m256i in = _mm256_shuffle_epi8(v, spread);
  const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  const __m256i idx = _mm256_or_si256(t1, t3);
  __m256i sel = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
  sel = _mm256_sub_epi8(sel, _mm256_cmpgt_epi8(idx, _mm256_set1_epi8(25)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_add_epi8(idx, _mm256_shuffle_epi8(offsets, sel)));
}

__attribute__((target("avx2"))) std::size_t encode_avx2(const std::uint8_t* src, std::size_t n, char* out) {
  if (n < 32) return 0;
  // The steps read 32 bytes from 4 before the 24 they encode; the first one
  // cannot read before the input, so it encodes a copy moved up by 4.
  alignas(32) std::uint8_t first[32] = {};
  std::memcpy(first + 4, src, 28);
  encode_step(first, out);
  std::size_t done = 24;
  out += 32;
  while (n - done >= 28) {
    encode_step(src + done - 4, out);
    done += 24;
    out += 32;
  }
  return done;
}

// 32 characters to 24 bytes per step: each character's class comes from two
// nibble lookups (any character outside the alphabet, '=' included, stops the
// vector loop and leaves the rest to the scalar code, which reports it); one
// lookup of an offset turns characters into values, and two multiply-adds
// pack four 6-bit values into 3 bytes. Each step stores 32 bytes, so it runs
// only while 8 bytes of room lie past its 24. Returns how many characters it
// took.
__attribute__((target("avx2"))) std::size_t decode_avx2(const unsigned char* src, std::size_t n,
                                                        std::uint8_t* out) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A,  //
                                          0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10,  //
                                          0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                            0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t done = 0;
  // 32 characters in, and room for a 32-byte store: 44 characters left.
  while (n - done >= 44) {
    __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + done));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(str, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i eq_2f = _mm256_cmpeq_epi8(str, mask_2f);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
    str = _mm256_add_epi8(str, roll);
    const __m256i ab_bc = _mm256_maddubs_epi16(str, _mm256_set1_epi32(0x01400140));
    __m256i bytes = _mm256_madd_epi16(ab_bc, _mm256_set1_epi32(0x00011000));
    bytes = _mm256_shuffle_epi8(bytes, pack);
    bytes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done / 4 * 3), bytes);
    done += 32;
  }
  return done;
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

void encode_into(std::span<const std::uint8_t> in, char* out) {
  const std::uint8_t* p = in.data();
  std::size_t n = in.size();
#if defined(__x86_64__)
  if (kHaveAvx2) {
    const std::size_t k = encode_avx2(p, n, out);
    p += k;
    n -= k;
    out += k / 3 * 4;
  }
#endif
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

void StreamEncoder::put(std::span<const std::uint8_t> in) {
  const std::uint8_t* p = in.data();
  std::size_t n = in.size();
  if (n_held_ > 0) {
    while (n_held_ < 3 && n > 0) {
      held_[n_held_++] = *p++;
      --n;
    }
    if (n_held_ < 3) return;
    encode_into({held_, 3}, out_);
    out_ += 4;
    n_held_ = 0;
  }
  const std::size_t whole = n / 3 * 3;
  encode_into({p, whole}, out_);
  out_ += whole / 3 * 4;
  for (std::size_t i = whole; i < n; ++i) held_[n_held_++] = p[i];
}

char* StreamEncoder::finish() {
  encode_into({held_, n_held_}, out_);
  out_ += encoded_size(n_held_);
  n_held_ = 0;
  return out_;
}

std::optional<std::size_t> decode_into(std::string_view in, std::uint8_t* out) {
  const std::size_t n = in.size();
  if (n % 4 != 0) return std::nullopt;
  if (n == 0) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  std::uint8_t* o = out;
  const std::size_t full = n - 4;  // the last quad may hold padding
  std::size_t i = 0;
#if defined(__x86_64__)
  if (kHaveAvx2) {
    i = decode_avx2(s, n, out);
    o += i / 4 * 3;
  }
#endif
  for (; i < full; i += 4) {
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
