// The JSON-lines decoder: however the stream is cut, the same lines come out,
// none longer than the bound and none empty, and the held partial line stays
// within the bound. The first two bytes choose the cut.
#include <vector>

#include "fuzz.hpp"
#include "zyl/net/ndjson.hpp"

using namespace zyl;
using namespace zyl::net;

namespace {

std::vector<std::string> lines_of(std::string_view stream, std::size_t piece) {
  ndjson::LineDecoder d = ndjson::new_decoder();
  std::vector<std::string> out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    for (auto line : d.split(stream.substr(at, piece))) {
      ZYL_FUZZ_CHECK(!line.empty() && line.size() <= ndjson::kMaxLine);
      ZYL_FUZZ_CHECK(line.find('\n') == std::string_view::npos);
      out.emplace_back(line);
    }
    ZYL_FUZZ_CHECK(d.buffered() <= ndjson::kMaxLine);
  }
  return out;
}

}  // namespace

ZYL_FUZZ_TARGET(input) {
  if (input.size() < 2) return;
  const std::size_t piece = 1 + (static_cast<unsigned char>(input[0]) | static_cast<unsigned char>(input[1]) << 8) % 4096;
  const std::string_view stream = input.substr(2);
  const auto whole = lines_of(stream, stream.size() + 1);
  ZYL_FUZZ_CHECK(lines_of(stream, piece) == whole);
  ndjson::LineDecoder d = ndjson::new_decoder();
  for (const auto& v : ndjson::decode_lines<json::Value>(d, stream)) (void)ndjson::encode_line(v);
}
