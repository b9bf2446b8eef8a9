// Transfer records: one compact JSON object per line on a net stream.
//
//   {"kind":"fetch","path":P,"xfer_id":X,"endpoint":E}
//   {"kind":"push","path":P,"total":N,"xfer_id":X,"endpoint":E}
//   {"kind":"chunk","xfer_id":X,"offset":N,"data_b64":B}
//   {"kind":"done","xfer_id":X,"total":N}
//   {"kind":"err","xfer_id":X,"message":M}
//
// Reading is strict where a peer could confuse the drivers and lenient
// elsewhere: "kind" exactly once and byte for byte one of the five; a field
// of the chosen variant twice fails; keys of other variants are skipped;
// every field is required but "endpoint" (missing reads as ""); null is
// never a value; counts are plain unsigned 64-bit integers only.
//
// Chunks dominate a transfer, so their line has a one-pass writer and a
// reader of the exact written form, both giving the same result as the
// generic codec.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "zyl/proto/json.hpp"

namespace zyl::net::xfer {

struct Fetch {
  std::string path;
  std::string xfer_id;
  std::string endpoint;
  bool operator==(const Fetch&) const = default;
};

struct Push {
  std::string path;
  std::uint64_t total = 0;
  std::string xfer_id;
  std::string endpoint;
  bool operator==(const Push&) const = default;
};

struct Chunk {
  std::string xfer_id;
  std::uint64_t offset = 0;
  std::string data_b64;
  bool operator==(const Chunk&) const = default;
};

struct Done {
  std::string xfer_id;
  std::uint64_t total = 0;
  bool operator==(const Done&) const = default;
};

struct Err {
  std::string xfer_id;
  std::string message;
  bool operator==(const Err&) const = default;
};

struct XferRecord {
  std::variant<Fetch, Push, Chunk, Done, Err> body;

  // "fetch", "push", "chunk", "done" or "err".
  std::string_view kind() const;

  json::Value serialize() const;
  static json::ReadResult<XferRecord> deserialize(const json::Value& v);

  bool operator==(const XferRecord&) const = default;
};

// A chunk line as it stands in the stream: the views point into the line.
struct ChunkView {
  std::string_view xfer_id;  // unescaped: the written form has no escapes
  std::uint64_t offset = 0;
  std::string_view data_b64;
};

// The chunk's line, byte for byte what ndjson::encode_line gives for the
// record, with the bytes base64-encoded straight into it.
std::string encode_chunk_line(std::string_view xfer_id, std::uint64_t offset,
                              std::span<const std::uint8_t> data);
// Size of that line, for callers that place it in a larger buffer.
std::size_t chunk_line_size(std::string_view xfer_id, std::uint64_t offset, std::size_t data_len);
// Writes the line at out (chunk_line_size bytes).
void encode_chunk_line_into(std::string_view xfer_id, std::uint64_t offset,
                            std::span<const std::uint8_t> data, char* out);

// The same line in three parts, for a writer that puts the base64 text of
// the data where it wants it: head(offset), base64(data), kChunkLineTail.
// The id's JSON form is worked out once; a head lives in a buffer kept
// across calls and is valid until the next one.
inline constexpr std::string_view kChunkLineTail = "\"}\n";
class ChunkLineHead {
 public:
  explicit ChunkLineHead(std::string_view xfer_id);
  std::string_view at(std::uint64_t offset);

 private:
  std::string buf_;
  std::size_t fixed_ = 0;  // the part before the offset's digits
};

// The exact written form of a chunk line (without its "\n") and nothing
// else: none means "read it the generic way". The base64 text is not
// checked here.
std::optional<ChunkView> try_chunk_view(std::string_view line);

}  // namespace zyl::net::xfer

namespace zyl::json {

template <>
struct Codec<net::xfer::XferRecord> {
  static ReadResult<net::xfer::XferRecord> read(const Value& v) {
    return net::xfer::XferRecord::deserialize(v);
  }
  static Value write(const net::xfer::XferRecord& r) { return r.serialize(); }
};

}  // namespace zyl::json
