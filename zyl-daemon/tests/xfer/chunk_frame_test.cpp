// The one-pass chunk frame against the generic path: the chunk's record line
// from the JSON writer, sent as the data of a generic "net-stream-send"
// request, gives the same bytes for every size, id, offset and stream.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zyl/daemon/codec.hpp"
#include "zyl/daemon/msg.hpp"
#include "zyl/daemon/xfer_frame.hpp"
#include "zyl/net/ndjson.hpp"
#include "zyl/net/xfer.hpp"
#include "zyl/proto/base64.hpp"

namespace zyl::daemon::xfer {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + 7) ^ (i >> 9));
  return v;
}

std::string generic_frame(std::uint64_t stream, std::string_view id, std::uint64_t offset,
                          const std::vector<std::uint8_t>& data) {
  const std::string line = net::ndjson::encode_line(
      net::xfer::XferRecord{net::xfer::Chunk{std::string(id), offset, base64::encode(data)}});
  return *codec::encode_frame(msg::to_envelope(
      "net-stream-send", msg::NetStreamSendReq{stream, base64::encode(line), std::nullopt, false}));
}

TEST(ChunkFrame, bytes_equal_the_generic_path) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Sizes around the base64 groups and the encoder's 3,072-byte blocks, and
  // a full and a last, short chunk of a transfer.
  const std::size_t sizes[] = {65536, 0, 1, 2, 3, 4, 5, 3071, 3072, 3073, 3074, 6143, 6144, 6145, 65535, 150000 - 131072};
  const std::string ids[] = {"f0", "", "xfer-1", "quote\"back\\slash", "caf\xc3\xa9", "ctl\x01", "bad\xff"};
  const std::uint64_t offsets[] = {0, 9, 10, 65536, kMax};
  const std::uint64_t streams[] = {0, 7, kMax};
  for (const auto& id : ids) {
    ChunkFrameEncoder enc(id);  // one per transfer, reused for every chunk
    for (std::size_t n : sizes)
      for (std::uint64_t offset : offsets)
        for (std::uint64_t stream : streams) {
          const auto data = pattern(n);
          auto frame = enc.frame(stream, offset, data);
          ASSERT_TRUE(frame);
          ASSERT_EQ(*frame, generic_frame(stream, id, offset, data))
              << "id " << id << " size " << n << " offset " << offset << " stream " << stream;
        }
  }
}

TEST(ChunkFrame, a_chunk_whose_frame_passes_the_bound_is_refused) {
  ChunkFrameEncoder enc("f0");
  // A line of more than 12 MiB has a base64 text beyond the frame's 16 MiB.
  const std::vector<std::uint8_t> data((std::size_t{10} << 20));
  auto frame = enc.frame(1, 0, data);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().kind, ErrorKind::InvalidData);
  EXPECT_TRUE(frame.error().message.starts_with("frame too large: ")) << frame.error().message;
  // The encoder still works afterwards.
  const auto small = pattern(100);
  auto ok = enc.frame(1, 0, small);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, generic_frame(1, "f0", 0, small));
}

}  // namespace
}  // namespace zyl::daemon::xfer
