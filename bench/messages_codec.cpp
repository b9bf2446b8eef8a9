// Encode + decode of one 64 KiB "net-stream-data" event: the one-pass codec
// against plain nlohmann dump/parse of the same envelope, both with the same
// base64 so that only the JSON handling differs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "paired.hpp"
#include "zyl/daemon/msg.hpp"
#include "zyl/proto/base64.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace msg = zyl::daemon::msg;

constexpr std::size_t kSize = 64 * 1024;
constexpr int kIters = 200;
// With an odd number of rounds, the median is one measured round, not a blend of two.
constexpr int kRounds = 15;

// Fills the buffer from a xorshift generator with a fixed seed, so each run measures the same
// bytes. The seed must not be zero: shifts and xors of zero stay zero.
std::vector<std::uint8_t> payload() {
  std::vector<std::uint8_t> v(kSize);
  std::uint32_t x = 2463534242u;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

// Volatile, so the compiler must carry out each update and cannot discard the decoded bytes that
// feed it.
volatile std::size_t g_sink = 0;

// Returns the seconds taken by kIters round trips. The loop index is the sequence number, so
// successive bodies differ.
double fast_round(const std::vector<std::uint8_t>& data) {
  const auto t0 = Clock::now();
  for (int i = 0; i < kIters; ++i) {
    std::string body = msg::encode_stream_data_body(7, static_cast<std::uint64_t>(i), data);
    auto chunk = msg::try_decode_stream_data(body);
    if (!chunk || chunk->data.size() != data.size()) std::abort();
    g_sink = g_sink + chunk->data[static_cast<std::size_t>(i) % kSize];
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ordered_json keeps insertion order, so the keys are dumped in the order they are assigned here.
double nlohmann_round(const std::vector<std::uint8_t>& data) {
  using J = nlohmann::ordered_json;
  const auto t0 = Clock::now();
  for (int i = 0; i < kIters; ++i) {
    J payload_obj = J::object();
    payload_obj["stream_id"] = 7;
    payload_obj["seq"] = i;
    payload_obj["data_b64"] = zyl::base64::encode(data);
    J env = J::object();
    env["protocol_version"] = 1;
    env["kind"] = "net-stream-data";
    // Moved so that the reference is not charged for copying the long base64 string.
    env["payload"] = std::move(payload_obj);
    std::string body = env.dump();

    J back = J::parse(body);
    const auto& p = back.at("payload");
    auto id = p.at("stream_id").get<std::uint64_t>();
    // get_ref reads the string in place, which spares the reference another copy.
    auto bytes = zyl::base64::decode(p.at("data_b64").get_ref<const std::string&>());
    if (!bytes || bytes->size() != data.size() || id != 7) std::abort();
    g_sink = g_sink + (*bytes)[static_cast<std::size_t>(i) % kSize];
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  const auto data = payload();
  // Same bytes on both paths before anything is timed.
  if (msg::encode_stream_data_body(7, 0, data) !=
      zyl::json::dump(*zyl::json::parse(msg::encode_stream_data_body(7, 0, data))))
    std::abort();

  // One untimed round of each warms caches and the allocator; the results are dropped.
  fast_round(data);
  nlohmann_round(data);
  std::vector<double> fast, ref;
  // The two sides alternate, so a slow drift in machine speed affects both.
  for (int r = 0; r < kRounds; ++r) {
    fast.push_back(fast_round(data));
    ref.push_back(nlohmann_round(data));
  }
  // Payload bytes per round, each counted once although encoded and decoded: 65536 * 200 / 1e6 =
  // 13.1 MB, so a median of 0.01 s prints about 1311 MB/s.
  const double mb = static_cast<double>(kSize) * kIters / 1e6;
  const double fast_mbs = mb / zyl::bench::median(fast);
  const double ref_mbs = mb / zyl::bench::median(ref);
  std::printf("stream_data_codec        %8.1f MB/s (encode+decode, 64 KiB net-stream-data)\n", fast_mbs);
  std::printf("nlohmann_dump_parse      %8.1f MB/s\n", ref_mbs);
  std::printf("RATIO stream_data_codec_vs_nlohmann %.2f >=2.0\n", fast_mbs / ref_mbs);
  return 0;
}
