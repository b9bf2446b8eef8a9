// A transfer chunk straight from file bytes to its broker frame, in one pass.
#include "zyl/daemon/xfer_frame.hpp"

#include <algorithm>

#include "zyl/daemon/msg_fast.hpp"
#include "zyl/proto/base64.hpp"

namespace zyl::daemon::xfer {
namespace {

// Data bytes per block of the line's base64 text: the block's text stays in
// the first-level cache between its two encodings.
constexpr std::size_t kBlockBytes = 3072;

}  // namespace

IoResult<std::string_view> ChunkFrameEncoder::frame(std::uint64_t stream_id, std::uint64_t offset,
                                                    std::span<const std::uint8_t> data) {
  const std::string_view head = head_.at(offset);
  const std::size_t line_len = head.size() + base64::encoded_size(data.size()) + net::xfer::kChunkLineTail.size();
  return msg::encode_stream_send_frame_into(frame_, stream_id, line_len, false, [&](base64::StreamEncoder& enc) {
    enc.put(head);
    char text[base64::encoded_size(kBlockBytes)];
    for (std::size_t at = 0; at < data.size(); at += kBlockBytes) {
      const auto block = data.subspan(at, std::min(kBlockBytes, data.size() - at));
      base64::encode_into(block, text);
      enc.put(std::string_view(text, base64::encoded_size(block.size())));
    }
    enc.put(net::xfer::kChunkLineTail);
  });
}

}  // namespace zyl::daemon::xfer
