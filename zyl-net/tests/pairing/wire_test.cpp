// Pairing frames: the body codec as one table, the framing on a real QUIC
// stream over loopback, and the small ceremony helpers.
#include "zyl/net/pairing/wire.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zyl/net/endpoint.hpp"
#include "zyl/platform/runtime.hpp"

namespace zyl::net::pairing::wire {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// Checks the pairing frame codec on byte vectors in memory, then the framing on a stream between
// two loopback endpoints. The small builders put bodies together by hand from big-endian integers
// and length-prefixed fields, so expected bytes need not come from the encoders under test. For
// the stream tests, SetUp binds both endpoints, connects them and passes one frame through; a test
// then sends on tx and reads on rx, driving each coroutine to its end with block_on.
Bytes cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  // The spans may view temporaries such as a field(...) result, which live only until the end of
  // the caller's full expression, so the bytes are copied and no span is kept.
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Most significant byte first: 65537 becomes 0, 1, 0, 1.
Bytes u32(std::uint32_t v) { return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }
Bytes u64(std::uint64_t v) {
  Bytes b;
  // The shift runs 56, 48, ... 0 and must be signed, since the loop ends when it drops to -8.
  for (int sh = 56; sh >= 0; sh -= 8) b.push_back(std::uint8_t(v >> sh));
  return b;
}
// The length counts bytes and excludes itself: field("lab") is 0, 0, 0, 3, 'l', 'a', 'b'.
Bytes field(std::string_view s) { return cat({u32(std::uint32_t(s.size())), Bytes(s.begin(), s.end())}); }
Bytes field(const Bytes& b) { return cat({u32(std::uint32_t(b.size())), b}); }
// 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte (0x80 to 0xBF), so the
// pair is invalid.
const Bytes kBadUtf8 = {0xC3, 0x28};

// The empty second value is the subnet. It has no place in the encoded entry, so a decoded entry
// compares equal only if it is empty here too; apply_roster puts the joined subnet in. The closing
// 3 is the lease.
store::RosterEntry member(std::string pk, std::optional<json::Value> addr) {
  return store::RosterEntry{std::move(pk), "", "laptop", "mid-1", std::move(addr), "1700000000", 3};
}

// One body and what decoding it gives: a frame, or an error text.
struct Case {
  const char* name;
  Bytes body;
  std::variant<PairingFrame, std::string> want;
};

TEST(PairingFrames, every_kind_decodes_from_its_body_with_its_limits) {
  transcript::Tag tag{};
  // Bytes 0, 1, 2, ... all differ, so a tag read at a shifted offset or in another order would not
  // compare equal.
  for (std::size_t i = 0; i < tag.size(); ++i) tag[i] = std::uint8_t(i);
  Seed seed{};
  seed.fill(0x5A);
  const Bytes hello = encode_hello("lab", 42, std::nullopt);
  const Bytes hello_intro = encode_hello("lab", 42, JoinerIntro{"box", "m-1"});
  // 65,536 bytes is the most one field may hold; 65,537 fails even with every byte present. The
  // body around the first is 1 + 4 + 65,536 = 65,541 bytes, more than a stream frame may carry, so
  // decode limits the field and leaves the frame limit to read_frame.
  const Bytes big(65536, 7), too_big(65537, 7);
  const std::string trunc = "pairing wire protocol error: frame truncated";
  // Kind byte 7, the seed and epoch 9. A body may stop here and decodes with both lists empty, but
  // once a count follows, the entries it announces must follow too.
  auto seed_head = cat({Bytes{7}, seed, u64(9)});

  // A hello either ends after its step or carries a whole intro: one or three stray bytes cannot
  // form a length and count as truncation, as does a label with no machine id, while bytes after a
  // complete intro are ignored. Abort reasons pass through unchecked, so 9 decodes and
  // abort_to_error judges it later. A nonzero done byte reads as true. A count of 0xFFFFFFFF with
  // nothing behind it must end as plain truncation, not as an attempt to hold that many entries.
  const std::vector<Case> cases = {
      {"abort", encode_abort(AbortReason::RateLimited, 8), PairingFrame{Abort{2, 8}}},
      {"abort without its u64", {0, 1}, trunc},
      {"abort with any reason", {0, 9, 0, 0, 0, 0, 0, 0, 0, 0}, PairingFrame{Abort{9, 0}}},
      {"hello without intro", hello, PairingFrame{Hello{"lab", 42, std::nullopt}}},
      {"hello with intro", hello_intro, PairingFrame{Hello{"lab", 42, JoinerIntro{"box", "m-1"}}}},
      {"hello with 1 byte after the step", cat({hello, Bytes{0}}), trunc},
      {"hello with 3 bytes after the step", cat({hello, Bytes{0, 0, 0}}), trunc},
      {"hello with a label but no machine id", cat({hello, field("box")}), trunc},
      {"hello with bytes after the intro", cat({hello_intro, Bytes{1, 2, 3}}),
       PairingFrame{Hello{"lab", 42, JoinerIntro{"box", "m-1"}}}},
      {"hello subnet not utf-8", cat({Bytes{1}, field(kBadUtf8), u64(1)}),
       "pairing wire protocol error: subnet name not utf-8"},
      {"hello label not utf-8", cat({hello, field(kBadUtf8), field("m")}),
       "pairing wire protocol error: intro label not utf-8"},
      {"hello machine id not utf-8", cat({hello, field("box"), field(kBadUtf8)}),
       "pairing wire protocol error: intro machine id not utf-8"},
      {"announce", encode_announce(77), PairingFrame{Announce{77}}},
      {"spake1 of 65,536 bytes", encode_spake1(big), PairingFrame{Spake1{big}}},
      {"spake1 field of 65,537", cat({Bytes{3}, u32(65537), too_big}),
       "pairing wire protocol error: field length out of range"},
      {"spake1 empty", encode_spake1({}), PairingFrame{Spake1{}}},
      {"spake1 field longer than the body", cat({Bytes{3}, u32(10), Bytes{1, 2}}), trunc},
      {"spake2", encode_spake2(Bytes{0x42, 1, 2}, tag), PairingFrame{Spake2{Bytes{0x42, 1, 2}, tag}}},
      {"spake2 without its tag", cat({Bytes{4}, field("x")}), trunc},
      {"confirm", encode_confirm(tag), PairingFrame{Confirm{tag}}},
      {"done true", encode_done(true), PairingFrame{Done{true}}},
      {"done any nonzero", {6, 2}, PairingFrame{Done{true}}},
      {"done false", encode_done(false), PairingFrame{Done{false}}},
      {"seed ending after the epoch", seed_head, PairingFrame{SeedFrame{seed, 9, {}, {}}}},
      {"seed with empty lists", encode_seed(seed, 9, {}, {}), PairingFrame{SeedFrame{seed, 9, {}, {}}}},
      {"seed with members and tombstones",
       [&] {
         // No address, a present null and an object are three different states, and all must come
         // back as they went in.
         std::vector<store::RosterEntry> m = {member("aa", std::nullopt), member("bb", json::Value(nullptr)),
                                              member("cc", json::Value{{"node_id", "cc"}})};
         std::vector<store::Tombstone> t = {{"dd", "", "1700"}};
         return encode_seed(seed, 9, m, t);
       }(),
       PairingFrame{SeedFrame{seed,
                              9,
                              {member("aa", std::nullopt), member("bb", json::Value(nullptr)),
                               member("cc", json::Value{{"node_id", "cc"}})},
                              {{"dd", "", "1700"}}}}},
      {"seed member count no body backs", cat({seed_head, u32(0xFFFFFFFF)}), trunc},
      {"seed tombstone count no body backs", cat({seed_head, u32(0), u32(0xFFFFFFFF)}), trunc},
      {"seed label not utf-8",
       cat({seed_head, u32(1), field("aa"), field(kBadUtf8), field("m"), field(""), field("1"), u64(1), u32(0)}),
       "pairing wire protocol error: roster label not utf-8"},
      {"seed stamp not utf-8", cat({seed_head, u32(0), u32(1), field("aa"), field(kBadUtf8)}),
       "pairing wire protocol error: tombstone stamp not utf-8"},
      {"seed address not json",
       cat({seed_head, u32(1), field("aa"), field("l"), field("m"), field("{nope"), field("1"), u64(1), u32(0)}),
       "pairing wire protocol error: roster address not json"},
      {"seed cut inside the seed", Bytes{7, 1, 2}, trunc},
      {"unknown tag", {8}, "pairing wire protocol error: unknown frame tag 8"},
      {"empty body", {}, trunc},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all cases share the same assertion lines.
    SCOPED_TRACE(c.name);
    auto got = decode(c.body);
    if (auto* frame = std::get_if<PairingFrame>(&c.want)) {
      // ASSERT leaves the whole test, so a wrong outcome ends the table here. The streamed text is
      // evaluated only on failure, which is just when error() has something to give.
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *frame);
    } else {
      // The reverse of the branch above: the kind name is read only when decoding unexpectedly
      // gave a frame.
      ASSERT_FALSE(got.has_value()) << got->kind_name();
      EXPECT_EQ(got.error().text(), std::get<std::string>(c.want));
    }
  }
}

TEST(PairingFrames, fixed_size_bodies_and_the_seed_tail_have_their_exact_bytes) {
  transcript::Tag tag{};
  tag.fill(0xAB);
  Seed seed{};
  // Kind, reason and a u64: 1 + 1 + 8 = 10.
  EXPECT_EQ(encode_abort(AbortReason::Busy, 0).size(), 10u);
  // The kind byte plus a 32-byte tag.
  EXPECT_EQ(encode_confirm(tag).size(), 33u);
  EXPECT_EQ(encode_done(true), (Bytes{6, 1}));
  EXPECT_EQ(encode_announce(1).size(), 9u);
  auto s = encode_seed(seed, 1, {}, {});
  // Must come before the next check, because end() - 8 on a shorter body would point before its
  // beginning.
  ASSERT_GE(s.size(), 8u);
  // The eight zeros are two u32 counts, members and then tombstones. The encoder writes them for
  // empty lists although the decoder also takes a body without them.
  EXPECT_EQ(Bytes(s.end() - 8, s.end()), Bytes(8, 0));
  // No flag marks a missing intro; the body just ends after the step, which is how the decoder
  // tells the two forms apart.
  EXPECT_EQ(encode_hello("lab", 1, std::nullopt), cat({Bytes{1}, field("lab"), u64(1)}));
  // A member's address is its compact JSON; "null" stays a present null.
  auto one = encode_seed(seed, 1, std::vector{member("aa", json::Value(nullptr))}, {});
  EXPECT_EQ(one, cat({Bytes{7}, seed, u64(1), u32(1), field("aa"), field("laptop"), field("mid-1"), field("null"),
                      field("1700000000"), u64(3), u32(0)}));
}

TEST(PairingFrames, frame_names_abort_reasons_and_refusal_texts) {
  EXPECT_EQ(unexpected_frame("Spake1", PairingFrame{Done{true}}).text(),
            "pairing wire protocol error: expected Spake1, got Done");
  // The reported name is "Seed", not the type's name SeedFrame.
  EXPECT_EQ(PairingFrame{SeedFrame{}}.kind_name(), "Seed");

  struct AbortCase {
    // The raw byte rather than the enum, so that values with no enumerator can be tried.
    std::uint8_t reason;
    std::uint64_t secs;
    std::string text;
  };
  // Reasons 1 to 6 are known, and 0 and 7 sit just outside on either side. The seconds matter for
  // reason 2 alone: reason 3 also gets 8 here and its text does not show it. Reasons 5 and 6 share
  // one text, and the subnet name appears only for 4.
  const AbortCase cases[] = {
      {1, 0, "pairing refused: a pairing ceremony is already active for this subnet"},
      {2, 8, "pairing refused: pairing rate-limited — retry in 8s"},
      {3, 8, "pairing rejected: TOTP step outside the ±1 window"},
      {4, 0, "pairing rejected: unknown subnet lab"},
      {5, 0, "key confirmation failed — pairing aborted"},
      {6, 0, "key confirmation failed — pairing aborted"},
      {0, 0, "pairing wire protocol error: unknown abort reason 0"},
      {7, 0, "pairing wire protocol error: unknown abort reason 7"},
  };
  // The cast prints a number; a std::uint8_t would be streamed as a character.
  for (const auto& c : cases) EXPECT_EQ(abort_to_error(c.reason, c.secs, "lab").text(), c.text) << int(c.reason);
  // Compares whole errors, so the delay of 8 has to survive as a value and not just inside the
  // text.
  EXPECT_EQ(abort_to_error(2, 8, "lab"), PairingError::refused(CeremonyRefusal::retry_in(8)));
  EXPECT_EQ(abort_to_error(3, 8, "lab"), PairingError::step_outside_window());
  EXPECT_EQ(PairingError::io("x").text(), "pairing wire io: x");
}

TEST(PairingFrames, step_window_and_remote_key_parsing) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(step_in_window(10, 10));
  EXPECT_TRUE(step_in_window(10, 11));
  EXPECT_TRUE(step_in_window(11, 10));
  EXPECT_FALSE(step_in_window(10, 12));
  // In wrapping arithmetic kMax + 1 is 0, which would make these two neighbours; the window must
  // not wrap round.
  EXPECT_FALSE(step_in_window(0, kMax));
  // The upper edge: these differ by one, and a check that computed kMax + 1 would overflow to 0
  // and could wrongly refuse them.
  EXPECT_TRUE(step_in_window(kMax, kMax - 1));

  auto key = proto::identity::generate_key().verifying_key();
  auto ok = remote_key_from(key.bytes());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, key);
  Bytes not_key(32, 0);  // the all-zero encoding is a small-order point
  auto bad = remote_key_from(not_key);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "pairing wire protocol error: invalid remote id: invalid ed25519 public key");
}

TEST(PairingFrames, apply_roster_upserts_members_and_adds_tombstones_under_the_joined_subnet) {
  store::RosterStore roster;
  // Lease 5 and the stamp "first" are already in place, so the entries applied next meet one known
  // member and one known tombstone.
  roster.add_member("lab", "aa", "old", "m", std::nullopt, "1", 5);
  roster.add_tombstone("lab", "dd", "first");
  // "aa" and "dd" exist already, "bb" and "ee" are new, so each list should grow from one to two.
  // The incoming entries carry an empty subnet and must end up under "lab".
  apply_roster(roster, "lab", {member("aa", std::nullopt), member("bb", std::nullopt)},
               {{"dd", "", "second"}, {"ee", "", "e"}});
  ASSERT_EQ(roster.members.size(), 2u);
  EXPECT_EQ(roster.members[0].label, "old");  // lease 3 does not beat 5
  EXPECT_EQ(roster.members[1].subnet, "lab");
  EXPECT_EQ(roster.members[1].pubkey_hex, "bb");
  ASSERT_EQ(roster.tombstones.size(), 2u);
  // A repeated tombstone leaves the earlier stamp standing; "second" is dropped.
  EXPECT_EQ(roster.tombstones[0].stamp, "first");
  EXPECT_EQ(roster.tombstones[1].subnet, "lab");
}

// ---- on a QUIC stream over loopback -------------------------------------------------

// Two connected endpoints and one stream between them, a frame already through.
struct Linked {
  // Handed over with the streams so that the fixture can hold both connections while a test reads
  // and writes.
  Connection dialed, accepted;
  SendStream tx;
  RecvStream rx;
};

class PairingStream : public ::testing::Test {
 protected:
  // Declared first and therefore destroyed last, after the endpoints, streams and connections that
  // were used through it.
  std::unique_ptr<platform::Runtime> rt = platform::Runtime::start().value();
  endpoint::QuicEndpoint ep_a, ep_b;
  SendStream tx;
  RecvStream rx;

  void SetUp() override {
    auto bind = [&] {
      auto ep = platform::block_on(*rt, endpoint::bind(proto::identity::generate_key(),
                                                       endpoint::RelayChoice::disabled(), true,
                                                       {"zyl-core/pair/0"}, endpoint::BindMode::loopback()));
      EXPECT_TRUE(ep.has_value());
      return *ep;
    };
    ep_a = bind();
    ep_b = bind();
    // The endpoints come in as parameters, not captures: a coroutine's frame keeps its own copies
    // of parameters, while captures would live in the lambda object.
    auto pair = [](endpoint::QuicEndpoint from, endpoint::QuicEndpoint to)
        -> platform::Task<std::optional<Linked>> {
      auto addr = endpoint::local_addr(to);
      auto conn = co_await endpoint::connect(from, addr, "zyl-core/pair/0");
      if (!conn) co_return std::nullopt;
      auto inc = co_await endpoint::accept_next(to);
      if (!inc) co_return std::nullopt;
      auto connecting = inc->accept();
      if (!connecting) co_return std::nullopt;
      auto accepted = co_await connecting->established();
      if (!accepted) co_return std::nullopt;
      auto bi = co_await conn->open_bi();
      if (!bi) co_return std::nullopt;
      // The acceptor sees the stream once something was sent on it.
      auto hello = encode_done(true);
      auto w = co_await write_frame(bi->first, hello);
      if (!w) co_return std::nullopt;
      auto in = co_await accepted->accept_bi();
      if (!in) co_return std::nullopt;
      // Takes the opening frame off the stream, so a test's first read_one gets the test's own
      // frame.
      auto first = co_await read_frame(in->second);
      if (!first) co_return std::nullopt;
      // Only one direction is used: the dialer's sending half and the acceptor's receiving half.
      co_return Linked{*conn, *accepted, std::move(bi->first), std::move(in->second)};
    };
    auto linked = platform::block_on(*rt, pair(ep_a, ep_b));
    ASSERT_TRUE(linked.has_value());
    held_ = linked->dialed;
    held_conn_ = linked->accepted;
    tx = std::move(linked->tx);
    rx = std::move(linked->rx);
  }
  void TearDown() override {
    // The streams go before the connections that carry them, and all of them while the runtime
    // still exists.
    tx = {};
    rx = {};
    held_ = {};
    held_conn_ = {};
  }

  // Two results are nested: the outer one is empty when 30 seconds pass, the inner one is what
  // read_frame returned. An expired bound becomes an io error whose text matches none of the texts
  // the tests expect, so a hanging reader shows up as a failed comparison.
  Result<PairingFrame> read_one() {
    // Takes a pointer because the stream must stay in the fixture for the next read; it remains
    // valid since block_on ends before the fixture does.
    auto task = [](RecvStream* r) -> platform::Task<Result<PairingFrame>> { co_return co_await read_frame(*r); };
    auto bounded = platform::block_on(*rt, platform::within(30s, task(&rx)));
    if (!bounded) return std::unexpected(PairingError::io("test bound: read_frame did not return"));
    return std::move(*bounded);
  }
  // Puts bytes on the stream as they are, with no length prefix, so tests can send prefixes that
  // write would not produce. A failed ASSERT returns from this helper only, not from the calling
  // test.
  void send_raw(Bytes raw) {
    auto task = [](SendStream* t, Bytes bytes) -> platform::Task<IoStatus> { co_return co_await t->write_all(bytes); };
    ASSERT_TRUE(platform::block_on(*rt, task(&tx, std::move(raw))).has_value());
  }
  // Ends the sending direction; the reader still gets what was sent before and then the end of the
  // stream.
  void finish() {
    auto task = [](SendStream* t) -> platform::Task<IoStatus> { co_return co_await t->finish(); };
    ASSERT_TRUE(platform::block_on(*rt, task(&tx)).has_value());
  }
  // Sends a body through write_frame, which adds the length prefix, and returns the result so the
  // test can judge it.
  Result<void> write(Bytes body) {
    auto task = [](SendStream* t, Bytes bytes) -> platform::Task<Result<void>> { co_return co_await write_frame(*t, bytes); };
    return platform::block_on(*rt, task(&tx, std::move(body)));
  }

 private:
  Connection held_, held_conn_;
};

TEST_F(PairingStream, frames_of_1_to_65536_bytes_are_read_and_a_bad_length_fails_before_any_body) {
  ASSERT_TRUE(write(encode_done(true)).has_value());
  auto small = read_one();
  ASSERT_TRUE(small.has_value()) << small.error().text();
  EXPECT_EQ(*small, PairingFrame{Done{true}});

  Bytes msg(65536 - 5, 1);  // tag + field length + bytes = 65,536
  ASSERT_TRUE(write(encode_spake1(msg)).has_value());
  auto largest = read_one();
  ASSERT_TRUE(largest.has_value()) << largest.error().text();
  EXPECT_EQ(*largest, PairingFrame{Spake1{msg}});

  // Only a prefix, no body: the reader must answer without waiting for one.
  send_raw(u32(65537));
  // A reader that did wait for the body would run into read_one's bound and give a different text.
  auto over = read_one();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "pairing wire protocol error: frame length 65537 out of range");
}

TEST_F(PairingStream, a_zero_length_frame_is_refused) {
  // Zero is refused at the prefix, with a different text from the truncation decode reports for an
  // empty body.
  send_raw(u32(0));
  auto r = read_one();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "pairing wire protocol error: frame length 0 out of range");
}

TEST_F(PairingStream, an_oversized_seed_is_written_and_refused_by_the_reader) {
  Seed seed{};
  std::vector<store::RosterEntry> members;
  // Each member carries 64 key characters and 100 of padding, so 400 of them hold at least 65,600
  // bytes, past the 65,536 limit before any prefix is counted.
  for (int i = 0; i < 400; ++i) members.push_back(member(std::string(64, 'a'), json::Value{{"pad", std::string(100, 'x')}}));
  auto body = encode_seed(seed, 1, members, {});
  ASSERT_GT(body.size(), kMaxFrame);
  // The writer sets no limit of its own. The write also finishes before any read starts, so the
  // stream has to take the whole body without a reader.
  ASSERT_TRUE(write(body).has_value());
  auto r = read_one();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), fmt::format("pairing wire protocol error: frame length {} out of range", body.size()));
}

TEST_F(PairingStream, a_stream_that_ends_inside_a_body_is_an_io_error) {
  send_raw(cat({u32(10), Bytes{0, 1}}));
  // Turns the eight missing bytes into an error; with the stream still open the reader would go on
  // waiting for them.
  finish();
  auto r = read_one();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), StartsWith("pairing wire io: read body: "));
}

TEST_F(PairingStream, an_abort_is_followed_by_the_end_of_the_stream) {
  auto task = [](SendStream* t) -> platform::Task<Result<void>> {
    co_return co_await send_abort(*t, AbortReason::RateLimited, 8);
  };
  ASSERT_TRUE(platform::block_on(*rt, task(&tx)).has_value());
  auto r = read_one();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, (PairingFrame{Abort{2, 8}}));
  // Nothing here calls finish, so send_abort itself must have ended the stream. The error names
  // the length, not the body, because the end falls exactly between two frames.
  auto end = read_one();
  ASSERT_FALSE(end.has_value());
  EXPECT_THAT(end.error().text(), StartsWith("pairing wire io: read len: "));
}

}  // namespace
}  // namespace zyl::net::pairing::wire
