// Pairing frame bodies a peer sends during a ceremony: what decodes writes
// back, through the encoders, as a body that decodes to the same frame and
// then to the same bytes; an abort reason of any value maps to an error
// with a text; a peer's SPAKE2 message either completes the responder's
// handshake or fails it, and a joiner never accepts a guessed tag.
#include "fuzz.hpp"
#include "zyl/net/pairing/wire.hpp"

using namespace zyl::net::pairing;
using namespace zyl::net::pairing::wire;

namespace {

struct Encode {
  Bytes operator()(const Hello& h) const { return encode_hello(h.subnet, h.step, h.intro); }
  Bytes operator()(const Announce& a) const { return encode_announce(a.epoch); }
  Bytes operator()(const Spake1& s) const { return encode_spake1(s.msg); }
  Bytes operator()(const Spake2& s) const { return encode_spake2(s.msg, s.tag); }
  Bytes operator()(const Confirm& c) const { return encode_confirm(c.tag); }
  Bytes operator()(const Done& d) const { return encode_done(d.ok); }
  Bytes operator()(const SeedFrame& s) const {
    return encode_seed(s.seed, s.epoch, s.members, s.tombstones);
  }
  Bytes operator()(const Abort& a) const {
    return encode_abort(static_cast<AbortReason>(a.reason), a.retry_after_secs);
  }
};

void check_spake(const PairingFrame& frame) {
  static const transcript::PairingTranscript t{
      "home", 7, 56'666'667, zyl::proto::identity::generate_key().verifying_key(),
      zyl::proto::identity::generate_key().verifying_key()};
  if (const auto* s1 = std::get_if<Spake1>(&frame.body)) {
    auto r = spake::finish_responder(t, "123456", s1->msg);
    if (!r) ZYL_FUZZ_CHECK(r.error().kind == spake::SpakeError::Kind::Handshake);
  } else if (const auto* s2 = std::get_if<Spake2>(&frame.body)) {
    auto j = spake::start_joiner(t, "123456");
    ZYL_FUZZ_CHECK(!spake::finish(std::move(j.state), s2->msg, s2->tag));
  }
}

}  // namespace

ZYL_FUZZ_TARGET(input) {
  std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(input.data()),
                                     input.size());
  auto frame = decode(body);
  if (!frame) {
    ZYL_FUZZ_CHECK(!frame.error().text().empty());
    return;
  }
  ZYL_FUZZ_CHECK(!frame->kind_name().empty());
  if (const auto* a = std::get_if<Abort>(&frame->body))
    ZYL_FUZZ_CHECK(!abort_to_error(a->reason, a->retry_after_secs, "subnet").text().empty());

  const Bytes once = std::visit(Encode{}, frame->body);
  auto again = decode(once);
  ZYL_FUZZ_CHECK(again);
  ZYL_FUZZ_CHECK(*again == *frame);
  ZYL_FUZZ_CHECK(std::visit(Encode{}, again->body) == once);
  check_spake(*frame);
}
