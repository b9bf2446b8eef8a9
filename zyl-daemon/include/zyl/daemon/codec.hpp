// Frames of the broker channel: a 4-byte big-endian body length, then one
// Envelope as compact JSON. Both functions take any byte stream and keep no
// state between calls.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zyl/daemon/frame.hpp"
#include "zyl/proto/error.hpp"

namespace zyl::daemon::codec {

inline constexpr std::size_t kMaxFrame =
    16 * 1024 * 1024;  // body bytes; this length itself is allowed

template <class S>
concept ByteReader = requires(S& s, void* p, std::size_t n) {
  { s.read_exact(p, n) } -> std::same_as<IoStatus>;
};
template <class S>
concept ByteWriter = requires(S& s, const void* p, std::size_t n) {
  { s.write_all(p, n) } -> std::same_as<IoStatus>;
};

// The whole frame, length prefix included, or InvalidData ("frame too large:
// N bytes") for a body beyond kMaxFrame.
IoResult<std::string> encode_frame(const frame::Envelope& envelope);
// Reads one Envelope from a complete body: one strict parse, whose payload
// value is moved into the envelope.
IoResult<frame::Envelope> decode_body(std::string_view body);
// The error for an announced or built body beyond kMaxFrame.
IoError too_large(std::size_t n);

// The 4-byte big-endian body length that starts every frame.
inline constexpr std::size_t kPrefix = 4;
inline void put_length(char* p, std::size_t n) {
  p[0] = static_cast<char>(n >> 24);
  p[1] = static_cast<char>(n >> 16);
  p[2] = static_cast<char>(n >> 8);
  p[3] = static_cast<char>(n);
}

// One frame's body, exactly as long as its prefix says.
template <ByteReader S>
IoResult<std::string> read_body(S& stream) {
  std::array<unsigned char, kPrefix> prefix;
  if (auto r = stream.read_exact(prefix.data(), prefix.size()); !r)
    return std::unexpected(std::move(r.error()));
  const std::size_t n = std::size_t{prefix[0]} << 24 | std::size_t{prefix[1]} << 16 |
                        std::size_t{prefix[2]} << 8 | std::size_t{prefix[3]};
  // Checked before anything is allocated; the stream stays inside the frame.
  if (n > kMaxFrame) return std::unexpected(too_large(n));
  std::string body;
  // The operation is handed the capacity, which may exceed n: the size is n.
  body.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
  if (auto r = stream.read_exact(body.data(), n); !r) return std::unexpected(std::move(r.error()));
  return body;
}

template <ByteReader S>
IoResult<frame::Envelope> read_frame(S& stream) {
  auto body = read_body(stream);
  if (!body) return std::unexpected(std::move(body.error()));
  return decode_body(*body);
}

// Reads a stream through a buffer, so a burst of frames costs one read call
// instead of two per frame. Large reads bypass the buffer once it is empty.
template <class S>
  requires requires(S& s, void* p, std::size_t n) {
    { s.read_some(p, n) } -> std::same_as<IoResult<std::size_t>>;
  }
class BufferedReader {
 public:
  explicit BufferedReader(S& stream, std::size_t capacity = 256 * 1024) : stream_(stream), buf_(capacity) {}

  IoStatus read_exact(void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      if (begin_ == end_) {
        begin_ = end_ = 0;
        auto r = n >= buf_.size() ? stream_.read_some(p, n) : stream_.read_some(buf_.data(), buf_.size());
        if (!r) return std::unexpected(std::move(r.error()));
        if (*r == 0) return io_error(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
        if (n >= buf_.size()) {
          p += *r;
          n -= *r;
          continue;
        }
        end_ = *r;
      }
      const std::size_t k = std::min(n, end_ - begin_);
      std::memcpy(p, buf_.data() + begin_, k);
      begin_ += k;
      p += k;
      n -= k;
    }
    return {};
  }
  // Bytes read from the stream and not yet taken.
  std::size_t buffered() const { return end_ - begin_; }

 private:
  S& stream_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

// Writes an already encoded frame (one write of prefix and body).
template <ByteWriter S>
IoStatus write_encoded(S& stream, std::string_view encoded) {
  if (auto r = stream.write_all(encoded.data(), encoded.size()); !r) return r;
  if constexpr (requires { stream.flush(); }) return stream.flush();
  return {};
}

template <ByteWriter S>
IoStatus write_frame(S& stream, const frame::Envelope& envelope) {
  auto encoded = encode_frame(envelope);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  return write_encoded(stream, *encoded);
}

}  // namespace zyl::daemon::codec
