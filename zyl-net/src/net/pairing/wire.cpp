// Pairing frames: their encoding, the frame reader and writer, aborts and pairing errors.
#include "zyl/net/pairing/wire.hpp"

#include <limits>

#include "zyl/proto/json.hpp"
#include "zyl/store/text.hpp"

namespace zyl::net::pairing::wire {
namespace {

// These values are the first byte of a frame's body, so they are part of the protocol: kAbort is
// 0, kHello is 1 and kSeed is 7. Inserting or reordering names renumbers the frames for every
// peer. kind_name does not use this numbering.
enum Tag : std::uint8_t { kAbort = 0, kHello, kAnnounce, kSpake1, kSpake2, kConfirm, kDone, kSeed };

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void put_u8(Bytes& b, std::uint8_t v) { b.push_back(v); }
// Big-endian: the shifts 24, 16, 8 and 0 put the high byte first, so 258 becomes 00 00 01 02. The
// shift count must stay signed, because the loop ends when it reaches -8.
void put_u32(Bytes& b, std::uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<std::uint8_t>(v >> sh));
}
void put_u64(Bytes& b, std::uint64_t v) {
  for (int sh = 56; sh >= 0; sh -= 8) b.push_back(static_cast<std::uint8_t>(v >> sh));
}
void put_raw(Bytes& b, std::span<const std::uint8_t> v) { b.insert(b.end(), v.begin(), v.end()); }
void put_text(Bytes& b, std::string_view s) { put_field(b, bytes_of(s)); }

// The inverse of put_u32 and put_u64: each byte moves the earlier ones up by eight bits, so 01 02
// gives 1 * 256 + 2 = 258. Spans may hold at most eight bytes, or the leading ones are shifted
// out.
std::uint64_t be(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (auto x : b) v = v << 8 | x;
  return v;
}

PairingError truncated() { return PairingError::protocol("frame truncated"); }

// A Hello's texts carry messages of their own.
Result<std::string> hello_text(FrameReader& r, std::string_view message) {
  auto f = r.read_field();
  if (!f) return std::unexpected(f.error());
  std::string_view s(reinterpret_cast<const char*>(f->data()), f->size());
  if (!store::text::is_utf8(s)) return std::unexpected(PairingError::protocol(std::string(message)));
  return std::string(s);
}

// Takes only the start of the message, which read_text completes: "roster label" becomes "roster
// label not utf-8". hello_text is given its whole message instead.
Result<std::string> text_field(FrameReader& r, std::string_view context) {
  auto f = r.read_field();
  if (!f) return std::unexpected(f.error());
  return read_text(*f, context);
}

Result<PairingFrame> decode_hello(FrameReader& r) {
  Hello h;
  auto subnet = hello_text(r, "subnet name not utf-8");
  if (!subnet) return std::unexpected(subnet.error());
  h.subnet = std::move(*subnet);
  auto step = r.read_u64();
  if (!step) return std::unexpected(step.error());
  h.step = *step;
  // No flag says whether an intro follows; leftover bytes do. encode_hello writes both texts or
  // neither, so a Hello with only a label fails as truncated.
  if (r.remaining() != 0) {
    auto label = hello_text(r, "intro label not utf-8");
    if (!label) return std::unexpected(label.error());
    auto mid = hello_text(r, "intro machine id not utf-8");
    if (!mid) return std::unexpected(mid.error());
    h.intro = JoinerIntro{std::move(*label), std::move(*mid)};
  }
  return PairingFrame{std::move(h)};
}

Result<PairingFrame> decode_seed(FrameReader& r) {
  SeedFrame s;
  // The seed has no length prefix, because encode_seed writes it raw. Both sides must therefore
  // agree on TOTP_SEED_LEN.
  auto seed = r.take(TOTP_SEED_LEN);
  if (!seed) return std::unexpected(seed.error());
  std::copy(seed->begin(), seed->end(), s.seed.begin());
  auto epoch = r.read_u64();
  if (!epoch) return std::unexpected(epoch.error());
  s.epoch = *epoch;
  // A body that ends after the epoch is accepted and leaves both lists empty. encode_seed always
  // writes the two counts, so even empty lists arrive as eight zero bytes and go through
  // read_roster.
  if (r.remaining() != 0) {
    auto lists = read_roster(r);
    if (!lists) return std::unexpected(lists.error());
    s.members = std::move(lists->first);
    s.tombstones = std::move(lists->second);
  }
  return PairingFrame{std::move(s)};
}

}  // namespace

// ---- errors -------------------------------------------------------------------

std::string CeremonyRefusal::text() const {
  // Every kind but Busy is worded as a rate limit, so a new kind needs its own branch here.
  if (kind == Kind::Busy) return "a pairing ceremony is already active for this subnet";
  return fmt::format("pairing rate-limited — retry in {}s", secs);
}

// The meaning of detail depends on the kind: a message for Io and Protocol, the subnet's name for
// UnknownSubnet. The switch has no default, which lets a compiler warn about a kind without a
// text.
std::string PairingError::text() const {
  switch (kind) {
    case Kind::Io: return fmt::format("pairing wire io: {}", detail);
    case Kind::Protocol: return fmt::format("pairing wire protocol error: {}", detail);
    case Kind::Refused: return fmt::format("pairing refused: {}", refusal.text());
    case Kind::StepOutsideWindow: return "pairing rejected: TOTP step outside the ±1 window";
    case Kind::UnknownSubnet: return fmt::format("pairing rejected: unknown subnet {}", detail);
    case Kind::Spake: return spake.text();
  }
  return {};
}

std::string_view PairingFrame::kind_name() const {
  // Ordered by the variant's index, not by wire tag: Hello is index 0 but tag 1, and Abort is
  // index 7 but tag 0. A new alternative needs its name at the same position as in the variant.
  static constexpr std::string_view names[] = {"Hello", "Announce", "Spake1", "Spake2",
                                               "Confirm", "Done", "Seed", "Abort"};
  return names[body.index()];
}

// ---- reader ---------------------------------------------------------------------

Result<std::span<const std::uint8_t>> FrameReader::take(std::size_t n) {
  if (n > remaining()) return std::unexpected(truncated());  // also covers pos + n overflowing
  // The result is a view into the body, so a caller must copy whatever has to outlive it. The
  // position moves only on success, so a take that fails consumes nothing.
  auto out = body_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<std::uint8_t> FrameReader::read_u8() {
  auto b = take(1);
  if (!b) return std::unexpected(b.error());
  return (*b)[0];
}

Result<std::uint32_t> FrameReader::read_u32() {
  auto b = take(4);
  if (!b) return std::unexpected(b.error());
  return static_cast<std::uint32_t>(be(*b));
}

Result<std::uint64_t> FrameReader::read_u64() {
  auto b = take(8);
  if (!b) return std::unexpected(b.error());
  return be(*b);
}

Result<transcript::Tag> FrameReader::read_tag() {
  auto b = take(TAG_LEN);
  if (!b) return std::unexpected(b.error());
  transcript::Tag t{};
  std::copy(b->begin(), b->end(), t.begin());
  return t;
}

// Reads a four-byte length and then that many bytes: 00 00 00 02 61 62 gives "ab", and a length of
// zero gives an empty span. The limit is checked before take, so a huge length is reported as out
// of range and not as truncation.
Result<std::span<const std::uint8_t>> FrameReader::read_field() {
  auto len = read_u32();
  if (!len) return std::unexpected(len.error());
  if (*len > kMaxField) return std::unexpected(PairingError::protocol("field length out of range"));
  return take(*len);
}

// ---- encoders -----------------------------------------------------------------------

void put_field(Bytes& body, std::span<const std::uint8_t> bytes) {
  // The size must stay within kMaxField, or read_field on the other side refuses the frame.
  put_u32(body, static_cast<std::uint32_t>(bytes.size()));
  put_raw(body, bytes);
}

// For subnet "ab", step 3 and no intro, the body is the tag 01, the length 00 00 00 02, the bytes
// 61 62 and eight bytes of step: 15 bytes in all. The outer frame length is added later by
// write_frame.
Bytes encode_hello(std::string_view subnet, std::uint64_t step, const std::optional<JoinerIntro>& intro) {
  // The braces matter here and in the other encoders: they make a body of one byte, the tag.
  // Parentheses would take the tag as a size and give that many zero bytes.
  Bytes b{kHello};
  put_text(b, subnet);
  put_u64(b, step);
  if (intro) {
    put_text(b, intro->label);
    put_text(b, intro->machine_id);
  }
  return b;
}

Bytes encode_announce(std::uint64_t epoch) {
  Bytes b{kAnnounce};
  put_u64(b, epoch);
  return b;
}

Bytes encode_spake1(std::span<const std::uint8_t> msg) {
  Bytes b{kSpake1};
  put_field(b, msg);
  return b;
}

Bytes encode_spake2(std::span<const std::uint8_t> msg, const transcript::Tag& tag) {
  Bytes b{kSpake2};
  // The length prefix tells the reader where the raw tag begins. The tag needs none, as read_tag
  // takes exactly TAG_LEN bytes.
  put_field(b, msg);
  put_raw(b, tag);
  return b;
}

Bytes encode_confirm(const transcript::Tag& tag) {
  Bytes b{kConfirm};
  put_raw(b, tag);
  return b;
}

Bytes encode_done(bool ok) { return Bytes{kDone, static_cast<std::uint8_t>(ok ? 1 : 0)}; }

Bytes encode_seed(const Seed& seed, std::uint64_t epoch, std::span<const store::RosterEntry> members,
                  std::span<const store::Tombstone> tombstones) {
  Bytes b{kSeed};
  put_raw(b, seed);
  put_u64(b, epoch);
  put_u32(b, static_cast<std::uint32_t>(members.size()));
  // These six values are read back by position in read_roster, so both loops must change together.
  // The subnet is not sent; apply_roster fills it in on the receiving side.
  for (const auto& m : members) {
    put_text(b, m.pubkey_hex);
    put_text(b, m.label);
    put_text(b, m.machine_id);
    // A missing address travels as an empty text. That cannot be confused with a present one,
    // since dumped JSON has at least one character.
    put_text(b, m.address ? json::dump(*m.address) : std::string());
    put_text(b, m.last_seen);
    put_u64(b, m.lease_epoch);
  }
  put_u32(b, static_cast<std::uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    put_text(b, t.pubkey_hex);
    put_text(b, t.stamp);
  }
  return b;
}

// Both values are written for every reason, so the body is always 1 + 1 + 8 = 10 bytes.
// abort_to_error uses the seconds only for reason 2.
Bytes encode_abort(AbortReason reason, std::uint64_t retry_after_secs) {
  Bytes b{kAbort};
  put_u8(b, static_cast<std::uint8_t>(reason));
  put_u64(b, retry_after_secs);
  return b;
}

// ---- decoder ------------------------------------------------------------------------

Result<std::string> read_text(std::span<const std::uint8_t> bytes, std::string_view context) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!store::text::is_utf8(s)) return std::unexpected(PairingError::protocol(fmt::format("{} not utf-8", context)));
  return std::string(s);
}

Result<std::pair<std::vector<store::RosterEntry>, std::vector<store::Tombstone>>> read_roster(FrameReader& r) {
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  auto count = r.read_u32();
  if (!count) return std::unexpected(count.error());
  // The count is not trusted to size anything: a count the body cannot back
  // ends at the first missing byte.
  for (std::uint32_t i = 0; i < *count; ++i) {
    store::RosterEntry e;
    auto pk = text_field(r, "roster pubkey");
    if (!pk) return std::unexpected(pk.error());
    auto label = text_field(r, "roster label");
    if (!label) return std::unexpected(label.error());
    auto mid = text_field(r, "roster machine_id");
    if (!mid) return std::unexpected(mid.error());
    auto addr = r.read_field();
    if (!addr) return std::unexpected(addr.error());
    // An empty field means that the member has no address, so it must not reach the JSON parser,
    // which would refuse it.
    if (!addr->empty()) {
      auto v = json::parse(std::string_view(reinterpret_cast<const char*>(addr->data()), addr->size()));
      if (!v) return std::unexpected(PairingError::protocol("roster address not json"));
      e.address = std::move(*v);
    }
    auto seen = text_field(r, "roster last_seen");
    if (!seen) return std::unexpected(seen.error());
    auto lease = r.read_u64();
    if (!lease) return std::unexpected(lease.error());
    e.pubkey_hex = std::move(*pk);
    e.label = std::move(*label);
    e.machine_id = std::move(*mid);
    e.last_seen = std::move(*seen);
    e.lease_epoch = *lease;
    members.push_back(std::move(e));
  }
  auto tcount = r.read_u32();
  if (!tcount) return std::unexpected(tcount.error());
  for (std::uint32_t i = 0; i < *tcount; ++i) {
    auto pk = text_field(r, "tombstone pubkey");
    if (!pk) return std::unexpected(pk.error());
    auto stamp = text_field(r, "tombstone stamp");
    if (!stamp) return std::unexpected(stamp.error());
    // The middle member has no source on the wire. apply_roster takes only the key and the stamp
    // from here and passes the subnet itself.
    tombstones.push_back(store::Tombstone{std::move(*pk), {}, std::move(*stamp)});
  }
  return std::pair{std::move(members), std::move(tombstones)};
}

// Expects the body without its outer length, as read_frame passes it. The first byte chooses the
// layout, and an empty body already fails there as truncated.
Result<PairingFrame> decode(std::span<const std::uint8_t> body) {
  FrameReader r(body);
  auto tag = r.read_u8();
  if (!tag) return std::unexpected(tag.error());
  switch (*tag) {
    case kAbort: {
      auto reason = r.read_u8();
      if (!reason) return std::unexpected(reason.error());
      auto secs = r.read_u64();
      if (!secs) return std::unexpected(secs.error());
      // The reason stays a raw number, so a value this side does not know still decodes and is
      // reported by abort_to_error.
      return PairingFrame{Abort{*reason, *secs}};
    }
    case kHello: return decode_hello(r);
    case kAnnounce: {
      auto epoch = r.read_u64();
      if (!epoch) return std::unexpected(epoch.error());
      return PairingFrame{Announce{*epoch}};
    }
    case kSpake1: {
      auto msg = r.read_field();
      if (!msg) return std::unexpected(msg.error());
      // Copied out of the body, because the field is only a view and read_frame's buffer is gone
      // once it returns.
      return PairingFrame{Spake1{Bytes(msg->begin(), msg->end())}};
    }
    case kSpake2: {
      auto msg = r.read_field();
      if (!msg) return std::unexpected(msg.error());
      auto t = r.read_tag();
      if (!t) return std::unexpected(t.error());
      return PairingFrame{Spake2{Bytes(msg->begin(), msg->end()), *t}};
    }
    case kConfirm: {
      auto t = r.read_tag();
      if (!t) return std::unexpected(t.error());
      return PairingFrame{Confirm{*t}};
    }
    case kDone: {
      auto ok = r.read_u8();
      if (!ok) return std::unexpected(ok.error());
      // encode_done writes 0 or 1, but any nonzero byte reads as success.
      return PairingFrame{Done{*ok != 0}};
    }
    case kSeed: return decode_seed(r);
    default: return std::unexpected(PairingError::protocol(fmt::format("unknown frame tag {}", *tag)));
  }
}

// ---- stream -------------------------------------------------------------------------

Task<Result<PairingFrame>> read_frame(RecvStream& rx) {
  std::array<std::uint8_t, 4> len{};
  auto got = co_await rx.read_exact(len);
  if (!got) co_return std::unexpected(PairingError::io(fmt::format("read len: {}", got.error().message)));
  auto n = static_cast<std::size_t>(be(len));
  // Checked before the buffer is allocated, so a length prefix cannot claim more than kMaxFrame
  // bytes of memory. Zero is refused because every frame has at least its tag byte.
  if (n == 0 || n > kMaxFrame)
    co_return std::unexpected(PairingError::protocol(fmt::format("frame length {} out of range", n)));
  Bytes body(n);
  auto rb = co_await rx.read_exact(body);
  if (!rb) co_return std::unexpected(PairingError::io(fmt::format("read body: {}", rb.error().message)));
  co_return decode(body);
}

// The body must hold between 1 and kMaxFrame bytes, or the peer's read_frame refuses it. Length
// and body are two writes: if the second fails, the peer has a length without its body, and no
// further frame can follow on this stream.
Task<Result<void>> write_frame(SendStream& tx, std::span<const std::uint8_t> body) {
  auto n = static_cast<std::uint32_t>(body.size());
  std::array<std::uint8_t, 4> len{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  auto a = co_await tx.write_all(len);
  if (!a) co_return std::unexpected(PairingError::io(fmt::format("write len: {}", a.error().message)));
  auto b = co_await tx.write_all(body);
  if (!b) co_return std::unexpected(PairingError::io(fmt::format("write body: {}", b.error().message)));
  co_return Result<void>{};
}

// The abort is the last frame on the stream, as finish closes the sending side after it. The
// result of finish is dropped, so only a failed write is reported.
Task<Result<void>> send_abort(SendStream& tx, AbortReason reason, std::uint64_t retry_after_secs) {
  auto body = encode_abort(reason, retry_after_secs);
  auto w = co_await write_frame(tx, body);
  if (!w) co_return w;
  (void)co_await tx.finish();
  co_return Result<void>{};
}

// ---- ceremony helpers ---------------------------------------------------------------

std::string code_text(std::span<const std::uint8_t, TOTP_SEED_LEN> seed, std::uint64_t step) {
  // Padded with zeros to six digits: a code of 4217 becomes "004217". Both sides must use this
  // padded text, not the number.
  return fmt::format("{:06}", totp::code(seed, step, 6));
}

PairingError abort_to_error(std::uint8_t reason, std::uint64_t retry_after_secs, std::string_view subnet) {
  // The numbers are those AbortReason has on the wire. Reasons 5 and 6 give the same error, so a
  // caller cannot tell them apart, and the subnet in case 4 is the caller's argument because the
  // frame carries none.
  switch (reason) {
    case 1: return PairingError::refused(CeremonyRefusal::busy());
    case 2: return PairingError::refused(CeremonyRefusal::retry_in(retry_after_secs));
    case 3: return PairingError::step_outside_window();
    case 4: return PairingError::unknown_subnet(std::string(subnet));
    case 5:
    case 6: return PairingError::from_spake(spake::SpakeError::key_confirmation());
    default: return PairingError::protocol(fmt::format("unknown abort reason {}", reason));
  }
}

PairingError unexpected_frame(std::string_view wanted, const PairingFrame& got) {
  return PairingError::protocol(fmt::format("expected {}, got {}", wanted, got.kind_name()));
}

Result<proto::identity::VerifyingKey> remote_key_from(std::span<const std::uint8_t> id_bytes) {
  auto k = proto::identity::verifying_key_from_slice(id_bytes);
  if (!k) return std::unexpected(PairingError::protocol(fmt::format("invalid remote id: {}", k.error().text())));
  return *k;
}

Result<proto::identity::VerifyingKey> remote_key(const Connection& conn) {
  // Held in a local so that the span over its bytes stays valid during the call; the key comes
  // back by value.
  auto id = conn.remote_id();
  return remote_key_from(id.bytes);
}

// Overwrites each member's subnet with the given one. All members are stored before the first
// tombstone, so for a key in both lists the tombstone is what the store sees last.
void apply_roster(store::RosterStore& roster, std::string_view subnet, std::vector<store::RosterEntry> members,
                  std::vector<store::Tombstone> tombstones) {
  for (auto& m : members) {
    m.subnet = std::string(subnet);
    roster.upsert(std::move(m));
  }
  for (auto& t : tombstones) roster.add_tombstone(std::string(subnet), std::move(t.pubkey_hex), std::move(t.stamp));
}

}  // namespace zyl::net::pairing::wire
