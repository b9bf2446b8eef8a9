// Seed-proof messages a peer sends on a new connection: the first byte picks
// the reader (offer and proof messages, member lists, seed updates, or the
// framing of the stream), the rest is a frame body or the stream. Offers,
// proofs and seed updates write back to the very bytes read; member lists
// (whose addresses are JSON text) to a body that reads back the same and
// then writes the same bytes. Frames read from a stream are the stream's
// bytes in order, each within the cap, and nothing is read once a frame was
// refused or cut short.
#include <algorithm>

#include "fuzz.hpp"
#include "zyl/daemon/seedproofx.hpp"
#include "zyl/net/mesh/seedproof.hpp"
#include "zyl/platform/runtime.hpp"

using namespace zyl;
using namespace zyl::daemon::seedproofx;
namespace sp = zyl::net::mesh::seedproof;

namespace {

// The stream handed out a few bytes a read, as a network would.
class Replay final : public RecvHalf {
 public:
  Replay(std::span<const std::uint8_t> bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  Task<std::optional<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({buf.size(), piece_, bytes_.size() - at_});
    std::copy_n(bytes_.begin() + at_, n, buf.begin());
    at_ += n;
    co_return n;
  }
  std::size_t consumed() const { return at_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

Task<std::vector<std::vector<std::uint8_t>>> read_frames(Replay& recv, std::size_t cap) {
  std::vector<std::vector<std::uint8_t>> frames;
  while (auto body = co_await read_msg(recv, cap)) frames.push_back(std::move(*body));
  co_return frames;
}

void check_stream(std::span<const std::uint8_t> input) {
  if (input.size() < 2) return;
  const std::size_t piece = 1 + input[0] % 16;
  const std::size_t cap = input[1] < 128 ? kMaxFrame : 1 + input[1] % 64;
  const auto stream = input.subspan(2);
  static platform::Runtime* rt = platform::Runtime::start().value().release();
  Replay recv(stream, piece);
  const auto frames = platform::block_on(*rt, read_frames(recv, cap));
  std::size_t at = 0;
  for (const auto& f : frames) {
    ZYL_FUZZ_CHECK(!f.empty() && f.size() <= cap);
    ZYL_FUZZ_CHECK(stream.size() - at >= 4 + f.size());
    const auto want = stream.subspan(at + 4, f.size());
    ZYL_FUZZ_CHECK(std::equal(f.begin(), f.end(), want.begin(), want.end()));
    at += 4 + f.size();
  }
  // Past the last frame: an empty frame (skipped, still in step), or a
  // refused, cut or missing one; nothing behind a refused head is read.
  ZYL_FUZZ_CHECK(recv.consumed() >= at);
  if (!recv.in_step()) ZYL_FUZZ_CHECK(!platform::block_on(*rt, read_msg(recv, cap)));
}

}  // namespace

ZYL_FUZZ_TARGET(input) {
  if (input.empty()) return;
  std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(input.data()) + 1,
                                     input.size() - 1);
  switch (static_cast<unsigned char>(input[0]) % 4) {
    case 0: {
      auto msg = sp::decode_msg(body);
      if (!msg) return;
      if (const auto* proofs = std::get_if<sp::SubnetProofs>(&*msg))
        ZYL_FUZZ_CHECK(proofs->proofs.size() <= sp::kMaxProofPairs);
      const auto once = sp::encode_msg(*msg);
      ZYL_FUZZ_CHECK(std::equal(once.begin(), once.end(), body.begin(), body.end()));
      return;
    }
    case 1: {
      auto lists = decode_member_lists(body);
      if (!lists) return;
      const auto once = encode_member_lists(lists->entries, lists->tombstones);
      auto again = decode_member_lists(once);
      ZYL_FUZZ_CHECK(again);
      ZYL_FUZZ_CHECK(*again == *lists);
      ZYL_FUZZ_CHECK(encode_member_lists(again->entries, again->tombstones) == once);
      return;
    }
    case 2: {
      auto updates = decode_seed_updates(body);
      if (!updates) return;
      const auto once = encode_seed_updates(*updates);
      ZYL_FUZZ_CHECK(std::equal(once.begin(), once.end(), body.begin(), body.end()));
      return;
    }
    default:
      return check_stream(body);
  }
}
