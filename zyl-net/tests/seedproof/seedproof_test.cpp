// Mesh keys and proofs against answers computed independently (make_kat.py,
// python3-cryptography), and the message codec's refusals.
#include "zyl/net/mesh/seedproof.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "zyl/proto/identity.hpp"
#include "zyl/proto/json.hpp"

namespace zyl::net::mesh::seedproof {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes two digits at a time and drops an unpaired last one, so "abc" gives the single byte 0xab.
// A pair such as "zz" makes std::stoi throw, which ends the running test as failed.
Bytes unhex(std::string_view h) {
  Bytes out;
  // Written as i + 1 < size because size() - 1 would wrap around for an empty string.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view h) {
  auto b = unhex(h);
  std::array<std::uint8_t, N> out{};
  // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to return
  // one. After a wrong length the copy below still stays within both buffers, and missing bytes
  // remain zero.
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}
VerifyingKey key_of(std::string_view h) {
  return proto::identity::verifying_key_from_hex(h).value();
}

TEST(SeedProofKnownAnswers, mesh_keys_and_both_proofs_match_the_independent_generator) {
  // ZYL_TEST_FIXTURES is a string macro the build has to define as the fixture directory.
  std::ifstream f(std::string(ZYL_TEST_FIXTURES) + "/seedproof_kat.json");
  ASSERT_TRUE(f) << "fixture missing";
  std::stringstream ss;
  ss << f.rdbuf();
  auto doc = json::parse(ss.str());
  ASSERT_TRUE(doc) << doc.error();
  // An empty or cut-down list would let the loop pass without testing much, so a least number of
  // cases is required.
  ASSERT_GE(doc->size(), 4u);
  for (const auto& c : *doc) {
    std::string name = c["name"].get<std::string>();
    SCOPED_TRACE(name);
    auto seed = unhex(c["seed_hex"].get<std::string>());
    auto epoch = c["epoch"].get<std::uint64_t>();
    // The mesh key comes first because both proofs are made with it; if it is wrong, the proof
    // comparisons below can be expected to fail as well.
    auto mk = mesh_key(seed, name, epoch);
    EXPECT_EQ(proto::identity::to_hex(mk), c["mesh_key_hex"].get<std::string>());

    ProofInput in{name,
                  epoch,
                  key_of(c["dialer_key_hex"].get<std::string>()),
                  key_of(c["acceptor_key_hex"].get<std::string>()),
                  unhex_array<32>(c["dialer_nonce_hex"].get<std::string>()),
                  unhex_array<32>(c["acceptor_nonce_hex"].get<std::string>())};
    // Both calls get the same input and key, so the role alone accounts for any difference between
    // the two results.
    auto dialer = proof(in, mk, SeedProofRole::Dialer);
    auto acceptor = proof(in, mk, SeedProofRole::Acceptor);
    EXPECT_EQ(proto::identity::to_hex(dialer), c["dialer_proof_hex"].get<std::string>());
    EXPECT_EQ(proto::identity::to_hex(acceptor), c["acceptor_proof_hex"].get<std::string>());

    // The role is bound in: a proof verifies only for the role that made it.
    EXPECT_TRUE(verify(in, mk, SeedProofRole::Dialer, dialer));
    EXPECT_FALSE(verify(in, mk, SeedProofRole::Acceptor, dialer));
    EXPECT_FALSE(verify(in, mk, SeedProofRole::Dialer, acceptor));
    // Both variants agree with the right proof in every byte they share with it, so a verify that
    // compared only the common prefix would wrongly accept them.
    Bytes short_proof(dialer.begin(), dialer.end() - 1);
    Bytes long_proof(dialer.begin(), dialer.end());
    long_proof.push_back(0);
    EXPECT_FALSE(verify(in, mk, SeedProofRole::Dialer, short_proof));
    EXPECT_FALSE(verify(in, mk, SeedProofRole::Dialer, long_proof));
  }
}

TEST(SeedProof, every_bound_input_changes_the_proof) {
  // The keys are new on each run. That is fine here because proofs are compared only with each
  // other, never with stored values.
  auto k1 = proto::identity::generate_key().verifying_key();
  auto k2 = proto::identity::generate_key().verifying_key();
  Bytes seed{1, 2, 3};
  // The nonces start as all zeros, so setting a single byte to 1 below is sure to be a change.
  ProofInput base{"a", 1, k1, k2, Nonce{}, Nonce{}};
  auto mk = mesh_key(seed, "a", 1);
  auto p = proof(base, mk, SeedProofRole::Dialer);

  // Each call edits a fresh copy of base, so edits do not add up. The mesh key stays the one for
  // "a" and epoch 1, so a changed subnet or epoch has to show through the proof input itself, not
  // through another key.
  auto changed = [&](auto edit) {
    ProofInput in = base;
    edit(in);
    return proof(in, mk, SeedProofRole::Dialer) != p;
  };
  EXPECT_TRUE(changed([](ProofInput& in) { in.subnet = "A"; }));
  EXPECT_TRUE(changed([](ProofInput& in) { in.epoch = 2; }));
  // The same two keys in swapped places: the proof has to depend on which side holds which key,
  // not just on the pair.
  EXPECT_TRUE(changed([&](ProofInput& in) { std::swap(in.dialer_key, in.acceptor_key); }));
  EXPECT_TRUE(changed([](ProofInput& in) { in.dialer_nonce[31] = 1; }));
  EXPECT_TRUE(changed([](ProofInput& in) { in.acceptor_nonce[0] = 1; }));
  // The same check for the key derivation: epoch, name and seed are each changed alone against mk.
  EXPECT_NE(mesh_key(seed, "a", 2), mk);
  EXPECT_NE(mesh_key(seed, "b", 1), mk);
  EXPECT_NE(mesh_key(Bytes{1, 2, 4}, "a", 1), mk);
}

// ---- codec -----------------------------------------------------------------

Bytes be32(std::uint32_t v) {
  // Each cast keeps the low 8 bits of the shifted value, so 1000000 becomes 00 0f 42 40.
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes fill(std::size_t n, std::uint8_t v = 0) {
  return Bytes(n, v);
}
// Adds neither a length nor a terminator; callers put be32 of the length in front themselves.
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(SeedProofMessages, each_kind_encodes_to_its_layout_and_decodes_back) {
  Proof pr{};
  pr[0] = 9;
  struct Case {
    const char* what;
    SeedProofMessage msg;
    std::size_t size;
  };
  // An offer is 1 kind byte, 32 nonce bytes and a 4-byte count, 37 in all; each name adds 4 bytes
  // of length and its text, so "ab" and "" give 37 + 6 + 4 = 47. Proofs take 1 + 4 bytes and 40
  // for each pair, an 8-byte number and a 32-byte proof.
  std::vector<Case> cases{
      {"reserved 0", Reserved0{}, 33},
      {"reserved 1", Reserved1{}, 33},
      {"offer without names", SubnetOffer{Nonce{}, {}}, 37},
      {"offer with two names", SubnetOffer{Nonce{}, {"ab", ""}}, 37 + 4 + 2 + 4},
      {"no proofs", SubnetProofs{}, 5},
      {"one proof", SubnetProofs{{{7, pr}}}, 45},
      {"two proofs", SubnetProofs{{{7, pr}, {~std::uint64_t{0}, pr}}}, 85},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto body = encode_msg(c.msg);
    EXPECT_EQ(body.size(), c.size);
    // The kind byte is the index of the alternative in the variant, so reordering the variant's
    // types would change the encoding.
    EXPECT_EQ(body[0], c.msg.index());
    auto back = decode_msg(body);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.msg);
  }
  // Integers are big-endian.
  auto body = encode_msg(SubnetProofs{{{0x0102030405060708, pr}}});
  // Skips the kind byte: four bytes of count, here 1, then the eight bytes of the number.
  EXPECT_EQ(Bytes(body.begin() + 1, body.begin() + 13), (Bytes{0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(SeedProofMessages, decoder_refuses_what_does_not_fit_the_layout) {
  struct Case {
    const char* what;
    Bytes body;
    bool ok;
  };
  // Most refused bodies miss an accepted layout by little. Three pairs in 120 bytes are exactly 3
  // * 40, so it is the count that is refused there, not the length.
  std::vector<Case> cases{
      {"empty body", {}, false},
      {"reserved 0 of 33 bytes", cat({{0}, fill(32)}), true},
      {"reserved 0 of 34 bytes", cat({{0}, fill(33)}), false},
      {"reserved 1 of 32 bytes", cat({{1}, fill(31)}), false},
      {"kind 4", cat({{4}, fill(32)}), false},
      {"kind 255", {255}, false},
      {"truncated offer: nonce only", cat({{2}, fill(32)}), false},
      {"truncated offer: name length cut", cat({{2}, fill(32), be32(1), {0, 0}}), false},
      {"truncated offer: name cut", cat({{2}, fill(32), be32(1), be32(3), text("ab")}), false},
      {"offer with one byte too many", cat({{2}, fill(32), be32(1), be32(2), text("ab"), {0}}), false},
      {"offer with a name that is not UTF-8", cat({{2}, fill(32), be32(2), be32(1), text("a"), be32(1), {0xff}}),
       false},
      {"offer with an empty name", cat({{2}, fill(32), be32(1), be32(0)}), true},
      // A million names announced in 40 bytes: refused at the first name
      // whose length cannot be read (and nothing was sized from the count).
      {"offer announcing 1,000,000 names", cat({{2}, fill(32), be32(1000000), {0, 0, 0}}), false},
      {"proofs: count only, 0 pairs", cat({{3}, be32(0)}), true},
      {"proofs: count cut", cat({{3}, {0, 0, 0}}), false},
      {"proofs: 1 pair", cat({{3}, be32(1), fill(40)}), true},
      {"proofs: 2 pairs", cat({{3}, be32(2), fill(80)}), true},
      {"proofs: 3 pairs with 120 bytes", cat({{3}, be32(3), fill(120)}), false},
      {"proofs: 1 pair cut", cat({{3}, be32(1), fill(39)}), false},
      {"proofs: 1 pair and a byte too many", cat({{3}, be32(1), fill(41)}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares acceptance only; decoded values are checked in the round-trip test above and the
    // names test below.
    EXPECT_EQ(decode_msg(c.body).has_value(), c.ok);
  }
}

TEST(SeedProofMessages, names_are_kept_byte_for_byte_in_order_with_repeats) {
  // The nonce is filled with 7 so that the last check can tell a copied nonce from a zeroed one.
  auto body = cat({{2}, fill(32, 7), be32(3), be32(1), text("b"), be32(1), text("B"), be32(1), text("b")});
  auto m = decode_msg(body);
  ASSERT_TRUE(m);
  // Gives null if another kind was decoded. The pointer refers into m, which must outlive it.
  auto* offer = std::get_if<SubnetOffer>(&*m);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->names, (std::vector<std::string>{"b", "B", "b"}));
  EXPECT_EQ(offer->nonce[0], 7);
}

}  // namespace
}  // namespace zyl::net::mesh::seedproof
