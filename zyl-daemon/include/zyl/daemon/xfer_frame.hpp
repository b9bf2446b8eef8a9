// The broker frame that carries one transfer chunk: a "net-stream-send"
// request (no op_id, not finishing) whose data is the chunk's record line.
//
// The frame is built from the file bytes in one pass: the line's own base64
// text is produced a few kilobytes at a time and encoded again straight into
// the frame, so neither the line nor a JSON document is ever built whole.
// The frame lives in a buffer kept across chunks. Its bytes are exactly
// those of the generic path (the line from ndjson::encode_line, sent through
// brain::net_stream_send).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zyl/net/xfer.hpp"
#include "zyl/proto/error.hpp"

namespace zyl::daemon::xfer {

class ChunkFrameEncoder {
 public:
  explicit ChunkFrameEncoder(std::string_view xfer_id) : head_(xfer_id) {}

  // The whole frame, length prefix included, valid until the next call.
  IoResult<std::string_view> frame(std::uint64_t stream_id, std::uint64_t offset,
                                   std::span<const std::uint8_t> data);

 private:
  net::xfer::ChunkLineHead head_;
  std::string frame_;
};

}  // namespace zyl::daemon::xfer
