// Framing, verdicts and the bodies of the member-list and seed phases.
#include <gtest/gtest.h>

#include "zyl/daemon/seedproofx.hpp"
#include "zyl/platform/runtime.hpp"
#include "zyl/proto/identity.hpp"

namespace zyl::daemon::seedproofx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Shifting out each byte gives the same result on any host byte order. For example, 70000 is
// 0x00011170 and becomes 00 01 11 70.
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}
// The high half goes first, so be64(1) is seven zero bytes followed by 01.
Bytes be64(std::uint64_t v) {
  auto hi = be32(static_cast<std::uint32_t>(v >> 32));
  auto lo = be32(static_cast<std::uint32_t>(v));
  hi.insert(hi.end(), lo.begin(), lo.end());
  return hi;
}
// Parts can be written as braced byte lists; {0} is then a single byte of value zero, not an empty
// part.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The prefix counts bytes, not characters. text("") is four zero bytes, which the member-list
// tests use for an absent address.
Bytes text(std::string_view s) {
  return cat({be32(static_cast<std::uint32_t>(s.size())), Bytes(s.begin(), s.end())});
}

// ---- framing ----------------------------------------------------------------

class Framing : public ::testing::Test {
 protected:
  std::unique_ptr<platform::Runtime> rt = platform::Runtime::start().value();
  // Big enough that a whole over-long frame fits without a reader.
  std::pair<platform::PipeEnd, platform::PipeEnd> pipe = platform::duplex_pipe(1 << 20);

  void put(const Bytes& b) { ASSERT_TRUE(platform::block_on(*rt, pipe.first.writer.write_all(b))); }
  // The caller passes in the receiving half because it remembers whether the stream is still in
  // step; a new one per call would lose that between reads.
  std::optional<Bytes> read_one(RecvHalf& recv) { return platform::block_on(*rt, read_msg(recv, kMaxFrame)); }
};

TEST_F(Framing, lengths_from_one_to_the_cap_are_read_and_zero_or_above_the_cap_are_refused) {
  struct Case {
    std::uint32_t length;
    bool ok;
  };
  // Both edges of the range are tested from each side: 0 and 1 at the bottom, 65536 and 65537 at
  // the top.
  for (auto c : {Case{0, false}, Case{1, true}, Case{65536, true}, Case{65537, false}}) {
    SCOPED_TRACE(c.length);
    // A refused frame leaves bytes behind in its pipe, so each length gets a pipe of its own.
    auto p = platform::duplex_pipe(1 << 20);
    Bytes body(c.length, 0x5a);
    // Refused frames send only a little of their body: it must stay unread.
    std::size_t sent = c.ok ? body.size() : std::min<std::size_t>(body.size(), 16);
    auto frame = cat({be32(c.length), Bytes(body.begin(), body.begin() + static_cast<long>(sent))});
    ASSERT_TRUE(platform::block_on(*rt, p.first.writer.write_all(frame)));
    RecvHalfOf<platform::PipeReader> recv(p.second.reader);
    auto got = platform::block_on(*rt, read_msg(recv, kMaxFrame));
    EXPECT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, body);
    } else {
      // The four length bytes have been consumed and the body has not: for 65537 the 16 bytes sent
      // are still there, for 0 there are none.
      EXPECT_EQ(p.second.reader.buffered(), sent);
    }
  }
}

TEST_F(Framing, a_stream_that_ends_inside_a_frame_gives_no_frame) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // The stream ends before the length, within it, and within the body, where 10 bytes are
  // announced and 5 follow.
  for (const auto& c : {Case{"nothing", {}}, Case{"half a length", {0, 0}},
                        Case{"half a body", cat({be32(10), Bytes(5, 1)})}}) {
    SCOPED_TRACE(c.what);
    auto p = platform::duplex_pipe();
    ASSERT_TRUE(platform::block_on(*rt, p.first.writer.write_all(c.bytes)));
    // Without the end of the stream the read would go on waiting for the missing bytes.
    ASSERT_TRUE(p.first.writer.finish());
    RecvHalfOf<platform::PipeReader> recv(p.second.reader);
    EXPECT_FALSE(platform::block_on(*rt, read_msg(recv, kMaxFrame)));
  }
}

TEST_F(Framing, after_a_refused_frame_nothing_more_is_taken_for_a_frame) {
  // The refused body happens to hold a well-formed frame; reading on would
  // take it as the next message.
  put(cat({be32(70000), be32(3), {1, 2, 3}}));
  RecvHalfOf<platform::PipeReader> recv(pipe.second.reader);
  EXPECT_FALSE(read_one(recv));
  // The refusal is remembered in `recv`, so the next read fails without touching the pipe.
  EXPECT_FALSE(recv.in_step());
  EXPECT_FALSE(read_one(recv));
  // The inner frame is untouched: four length bytes plus three of body.
  EXPECT_EQ(pipe.second.reader.buffered(), 7u);
}

TEST_F(Framing, write_msg_puts_a_big_endian_length_before_the_body) {
  SendHalfOf<platform::PipeWriter> send(pipe.first.writer);
  Bytes body{9, 8, 7};
  ASSERT_TRUE(platform::block_on(*rt, write_msg(send, body)));
  RecvHalfOf<platform::PipeReader> recv(pipe.second.reader);
  EXPECT_EQ(pipe.second.reader.buffered(), 7u);
  EXPECT_EQ(read_one(recv), body);
}

// ---- verdicts ------------------------------------------------------------------

TEST(Verdict, follows_the_standing_table) {
  using S = std::optional<PeerStanding>;
  using V = SubnetVerdict;
  struct Case {
    S standing;
    bool current, previous;
    V want;
  };
  const S none;
  const S allow = PeerStanding::AllowPrevious, refuse = PeerStanding::Refuse, current_only = PeerStanding::CurrentOnly;
  std::vector<Case> cases;
  // No standing and AllowPrevious share one table: a current match wins over a previous one, and a
  // previous match alone gives PreviousOnly.
  for (auto s : {none, allow}) {
    cases.push_back({s, true, true, V::Accepted});
    cases.push_back({s, true, false, V::Accepted});
    cases.push_back({s, false, true, V::PreviousOnly});
    cases.push_back({s, false, false, V::Rejected});
  }
  // Refuse rejects whatever was proved. CurrentOnly looks at the current match alone, so a proved
  // previous seed makes no difference.
  for (bool c : {true, false})
    for (bool p : {true, false}) {
      cases.push_back({refuse, c, p, V::Rejected});
      cases.push_back({current_only, c, p, c ? V::Accepted : V::Rejected});
    }
  for (const auto& c : cases) {
    // Prints -1 when there is no standing, to keep it apart from the enum's own values in a
    // failure message.
    SCOPED_TRACE(::testing::Message() << "standing " << (c.standing ? int(*c.standing) : -1) << " current "
                                      << c.current << " previous " << c.previous);
    EXPECT_EQ(verdict(c.current, c.previous, c.standing), c.want);
  }
}

// The first set of ExchangeVerdicts holds the previous-only subnets and the second the accepted
// ones. Either one being non-empty makes the exchange a success, but only the accepted ones are
// returned, so {"a"} and {"b", "c"} give b and c.
TEST(Verdict, the_exchange_fails_only_when_nothing_was_accepted_or_previous_only) {
  EXPECT_FALSE(outcome(ExchangeVerdicts{}));
  EXPECT_EQ(outcome(ExchangeVerdicts{{"a"}, {}}), SubnetSet{});
  EXPECT_EQ(outcome(ExchangeVerdicts{{}, {"b"}}), SubnetSet{"b"});
  EXPECT_EQ(outcome(ExchangeVerdicts{{"a"}, {"b", "c"}}), (SubnetSet{"b", "c"}));
}

class Proofs : public ::testing::Test {
 protected:
  ExchangeKeys keys{proto::identity::generate_key().verifying_key(), proto::identity::generate_key().verifying_key()};
  ExchangeNonces nonces{fresh_nonce(), fresh_nonce()};

  // Builds the context of a single subnet from the fixture's current keys and nonces. A test that
  // changes a nonce must call this again, since contexts already built belong to the old one.
  AgreedSubnet subnet(Bytes seed, std::uint64_t epoch, std::optional<net::mesh::PreviousSeed> prev) {
    MembershipIndex index;
    index["s"] = SubnetMembership{"s", std::move(seed), std::move(prev), epoch};
    return subnet_contexts({"s"}, index, keys, nonces).value().front();
  }
};

TEST_F(Proofs, a_proof_counts_only_under_its_own_epoch_and_role) {
  // The peer holds seed B at epoch 2 with A at epoch 1 before it.
  auto peer = subnet({2}, 2, net::mesh::PreviousSeed{{1}, 1});
  // The list holds a pair for each seed the peer has, the current one first and the previous one
  // after it.
  auto peer_list = build_proofs(peer, SeedProofRole::Dialer);
  ASSERT_EQ(peer_list.size(), 2u);
  EXPECT_EQ(peer_list[0].epoch, 2u);
  EXPECT_EQ(peer_list[1].epoch, 1u);

  struct Case {
    const char* what;
    AgreedSubnet mine;
    ProofList theirs;
    SeedProofRole role;
    Checked want;
  };
  // Keeps the proof bytes and replaces only the claimed epoch, to show that a correct MAC is not
  // enough.
  auto mk = [](std::uint64_t e, const ProofPair& p) { return ProofPair{e, p.proof}; };
  // The wanted pair reads {current proved, previous proved}, seen from my side. One seed behind,
  // my current {1} at epoch 1 matches the peer's second pair. One seed ahead, my previous {2} at
  // epoch 2 matches its first pair, while nothing matches epoch 3.
  std::vector<Case> cases{
      {"same seeds", subnet({2}, 2, net::mesh::PreviousSeed{{1}, 1}), peer_list, SeedProofRole::Dialer,
       {true, true}},
      {"one seed behind: the peer's previous is my current", subnet({1}, 1, std::nullopt), peer_list,
       SeedProofRole::Dialer, {true, false}},
      {"one seed ahead: only my previous is proved", subnet({3}, 3, net::mesh::PreviousSeed{{2}, 2}), peer_list,
       SeedProofRole::Dialer, {false, true}},
      {"checked for the wrong role", subnet({2}, 2, std::nullopt), peer_list, SeedProofRole::Acceptor,
       {false, false}},
      // The MAC is right for epoch 2, but the pair claims epoch 9.
      {"epoch matching neither is ignored", subnet({2}, 2, std::nullopt), {mk(9, peer_list[0])},
       SeedProofRole::Dialer, {false, false}},
      {"no pairs", subnet({2}, 2, std::nullopt), {}, SeedProofRole::Dialer, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_subnet(c.mine, c.theirs, c.role), c.want);
  }
}

TEST_F(Proofs, fresh_nonces_make_fresh_proofs) {
  auto a = build_proofs(subnet({7}, 1, std::nullopt), SeedProofRole::Dialer);
  // Only the dialer's nonce changes; keys, seed, epoch and role stay the same, so the differing
  // proof is due to the nonce alone.
  nonces.dialer_nonce = fresh_nonce();
  auto b = build_proofs(subnet({7}, 1, std::nullopt), SeedProofRole::Dialer);
  EXPECT_NE(a[0].proof, b[0].proof);
}

TEST(Index, the_later_of_two_records_with_one_name_wins) {
  // The second record for "a" comes last and also has the higher epoch, 5 against 1.
  auto index = index_memberships({{"a", {1}, std::nullopt, 1}, {"b", {2}, std::nullopt, 1}, {"a", {3}, std::nullopt, 5}});
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("a").epoch, 5u);
  EXPECT_EQ(index.at("a").seed, Bytes{3});
}

// ---- member lists and seed updates --------------------------------------------------

TEST(MemberLists, entries_and_tombstones_travel_field_by_field) {
  // The entries cover the three forms of an address (absent, JSON null, an object), empty text,
  // and both ends of the 64-bit range in the last field.
  std::vector<store::RosterEntry> entries{
      {"aa", "s", "laptop", "m1", std::nullopt, "100", 3},
      {"bb", "s", "", "", json::Value(nullptr), "", 0},
      {"cc", "t", "x", "y", json::parse(R"({"node_id":"cc","direct_addresses":["127.0.0.1:5"]})").value(), "7",
       ~std::uint64_t{0}},
  };
  std::vector<store::Tombstone> tombstones{{"dd", "s", "1700000000000"}};
  auto body = encode_member_lists(entries, tombstones);
  auto back = decode_member_lists(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, entries);
  EXPECT_EQ(back->tombstones, tombstones);
  // No address: length 0; JSON null: the four bytes "null", read back as present.
  auto first = cat({be32(3), text("aa"), text("s"), text("laptop"), text("m1"), be32(0)});
  // Compares only the start of the body: the count of 3 and the first entry up to and including
  // its address length.
  EXPECT_TRUE(std::equal(first.begin(), first.end(), body.begin()));
  ASSERT_TRUE(back->entries[1].address.has_value());
  EXPECT_TRUE(back->entries[1].address->is_null());
}

TEST(MemberLists, bodies_that_do_not_decode_are_dropped_whole) {
  // One valid entry as a base: six text fields, of which the empty fifth is the absent address,
  // then eight bytes for the last number.
  auto entry = cat({text("aa"), text("s"), text("l"), text("m"), text(""), text("1"), be64(1)});
  struct Case {
    const char* what;
    Bytes body;
    bool ok;
  };
  // A body is taken only if every field decodes and no byte is left over. The case of 1,000,000
  // entries has a count far beyond what the remaining four bytes could hold, and the cut lease
  // epoch supplies seven bytes of eight.
  std::vector<Case> cases{
      {"empty lists", cat({be32(0), be32(0)}), true},
      {"one entry", cat({be32(1), entry, be32(0)}), true},
      {"a byte too many", cat({be32(1), entry, be32(0), {0}}), false},
      {"tombstone count missing", cat({be32(1), entry}), false},
      {"1,000,000 entries announced in 8 bytes", cat({be32(1000000), be32(0)}), false},
      {"text that is not UTF-8", cat({be32(1), be32(1), {0xff}, text("s"), text("l"), text("m"), text(""),
                                      text("1"), be64(1), be32(0)}),
       false},
      {"address that is not JSON", cat({be32(1), text("aa"), text("s"), text("l"), text("m"), text("{"), text("1"),
                                        be64(1), be32(0)}),
       false},
      {"lease epoch cut", cat({be32(1), text("aa"), text("s"), text("l"), text("m"), text(""), text("1"),
                               Bytes(7, 0)}),
       false},
      {"tombstone cut", cat({be32(0), be32(1), text("aa"), text("s")}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_member_lists(c.body).has_value(), c.ok);
  }
}

TEST(SeedUpdates, seeds_of_any_bytes_round_trip_and_leftovers_are_refused) {
  // Unlike names, seeds are plain bytes: ff 00 fe is no valid text and must still survive, as must
  // a seed of length zero.
  std::vector<SeedUpdate> updates{{"s", {0xff, 0x00, 0xfe}, 9}, {"t", {}, 0}};
  auto body = encode_seed_updates(updates);
  EXPECT_EQ(decode_seed_updates(body), updates);
  EXPECT_EQ(decode_seed_updates(cat({be32(0)})), std::vector<SeedUpdate>{});
  auto extra = body;
  extra.push_back(0);
  EXPECT_FALSE(decode_seed_updates(extra));
  // The seed announces three bytes and one follows.
  EXPECT_FALSE(decode_seed_updates(cat({be32(1), text("s"), be32(3), {1}})));
  // The name is the single byte c0, which cannot occur in UTF-8.
  EXPECT_FALSE(decode_seed_updates(cat({be32(1), be32(1), {0xc0}, text(""), be64(1)})));
  // No bytes at all is not an empty list; that one still needs its count of zero, as tested above.
  EXPECT_FALSE(decode_seed_updates({}));
}

TEST(SeedUpdates, are_built_from_the_current_seeds_of_held_names_in_order) {
  auto index = index_memberships({{"a", {1}, net::mesh::PreviousSeed{{0}, 1}, 2}, {"b", {5}, std::nullopt, 7}});
  // The result follows the order of the names asked for, not that of the index, and skips "zz",
  // which is not held. For "a" the current seed at epoch 2 is sent and the previous one at epoch 1
  // is not.
  EXPECT_EQ(seed_updates_for({"b", "zz", "a"}, index),
            (std::vector<SeedUpdate>{{"b", {5}, 7}, {"a", {1}, 2}}));
}

}  // namespace
}  // namespace zyl::daemon::seedproofx
