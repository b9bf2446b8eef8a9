// Records over a byte stream as JSON lines: the encoder and the line decoder that keeps partial
// lines.
#include "zyl/net/ndjson.hpp"

namespace zyl::net::ndjson {

std::vector<std::string_view> LineDecoder::split(std::string_view chunk) {
  std::vector<std::string_view> lines;
  split_into(chunk, lines);
  return lines;
}

void LineDecoder::split_into(std::string_view chunk, std::vector<std::string_view>& lines) {
  lines.clear();
  completed_.clear();
  std::size_t pos = 0;
  while (pos < chunk.size()) {
    const std::size_t nl = chunk.find('\n', pos);
    if (nl == std::string_view::npos) {
      const std::string_view tail = chunk.substr(pos);
      if (discarding_) break;
      if (partial_.size() + tail.size() > kMaxLine) {
        // Too long already: forget it and skip the rest up to its "\n".
        partial_.clear();
        partial_.shrink_to_fit();
        discarding_ = true;
      } else {
        partial_.append(tail);
      }
      break;
    }
    const std::string_view piece = chunk.substr(pos, nl - pos);
    pos = nl + 1;
    if (discarding_) {
      discarding_ = false;
      continue;
    }
    // The same bound whether the line came whole or in pieces, so the result
    // does not depend on how the stream was cut.
    if (partial_.size() + piece.size() > kMaxLine) {
      partial_.clear();
      continue;
    }
    if (partial_.empty()) {
      // An empty line is dropped like any line that is no record, but
      // before it costs a failed parse.
      if (!piece.empty()) lines.push_back(piece);
    } else {
      // Only the first line of a chunk can have begun earlier.
      partial_.append(piece);
      completed_.swap(partial_);
      partial_.clear();
      lines.push_back(completed_);
    }
  }
}

}  // namespace zyl::net::ndjson
