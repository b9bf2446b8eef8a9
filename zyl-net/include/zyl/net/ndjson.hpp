// Records over a byte stream, one per line: compact JSON, then "\n".
//
// Stream reads do not follow record boundaries, so LineDecoder keeps the
// unfinished last line across chunks. A line that does not read as a record
// of the type is dropped without a trace and its neighbours still decode.
// The peer controls line lengths, so a line longer than kMaxLine bytes is
// dropped too (up to its "\n"), and the decoder never holds more than
// kMaxLine bytes of it; a full transfer chunk line is far below that.
//
// Both sides are generic over the record type: anything with a json::Codec
// (a json::Record, or a hand-written codec such as a tagged union).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zyl/proto/fatal.hpp"
#include "zyl/proto/json.hpp"

namespace zyl::net::ndjson {

// Longest line kept or decoded, in bytes before its "\n".
inline constexpr std::size_t kMaxLine = std::size_t{1} << 20;

// The record's line. A record that cannot be serialised is fatal ("wire
// record serializes").
template <class T>
std::string encode_line(const T& record) {
  std::string out;
  out.reserve(128);
  try {
    json::dump_append(json::write(record), out);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    zyl::fatal("wire record serializes");
  }
  out += '\n';
  return out;
}

class LineDecoder {
 public:
  // Cuts the lines that `chunk` completes, in order, without their "\n".
  // The views stay valid until the next call; empty and overlong lines are
  // left out.
  std::vector<std::string_view> split(std::string_view chunk);
  // The same into `lines` (cleared first), whose room a caller keeps.
  void split_into(std::string_view chunk, std::vector<std::string_view>& lines);

  // Bytes of the unfinished line held now (at most kMaxLine).
  std::size_t buffered() const { return partial_.size(); }

 private:
  std::string partial_;    // bytes after the last "\n" seen
  std::string completed_;  // the one line per call that began in an earlier chunk
  bool discarding_ = false;  // inside an overlong line, until its "\n"
};

inline LineDecoder new_decoder() { return LineDecoder{}; }

// Parses one line as exactly one record (white space around it allowed).
template <class T>
json::ReadResult<T> decode_line(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return std::unexpected(std::move(v.error()));
  return json::read<T>(*v);
}

// The records of the lines that this chunk completed, in order.
template <class T>
std::vector<T> decode_lines(LineDecoder& decoder, std::string_view chunk) {
  std::vector<T> out;
  for (std::string_view line : decoder.split(chunk)) {
    if (auto r = decode_line<T>(line)) out.push_back(std::move(*r));
  }
  return out;
}

template <class T>
std::vector<T> decode_lines(LineDecoder& decoder, std::span<const std::uint8_t> chunk) {
  return decode_lines<T>(decoder, std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
}

}  // namespace zyl::net::ndjson
