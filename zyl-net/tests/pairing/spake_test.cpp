// SPAKE2 against python-spake2 (an independent implementation run as a
// child process), the pairing ids and tags, and the two-sided ceremony steps.
#include "zyl/net/pairing/spake.hpp"

#include <sodium/crypto_auth_hmacsha256.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zyl/platform/child.hpp"
#include "zyl/proto/hex.hpp"
#include "zyl/proto/identity.hpp"

namespace zyl::net::pairing {
namespace {

using spake::Spake2;
using spake::SpakeError;
using transcript::PairingTranscript;
using transcript::Role;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The helper's arguments travel on one line separated by spaces, where an empty field would
// vanish. The dash keeps its place.
std::string hex_or_dash(std::span<const std::uint8_t> b) { return b.empty() ? "-" : hex::encode(b); }

// python-spake2 playing one side: one exchange per process.
class PythonPeer {
 public:
  // The helper answers line by line, so the calls have an order: the constructor sends the setup
  // line, message() reads the helper's own message, and finish() sends ours and reads the key.
  // Calling finish() first would return the message line as the key.
  PythonPeer(char side, std::span<const std::uint8_t> pw, std::span<const std::uint8_t> id_a,
             std::span<const std::uint8_t> id_b) {
    auto c = platform::spawn_piped(ZYL_TEST_FIXTURES "/spake2_peer.py");
    if (!c) throw std::runtime_error("python helper did not start: " + c.error().message);
    child_.emplace(std::move(*c));
    send(fmt::format("{} {} {} {}", side, hex_or_dash(pw), hex_or_dash(id_a), hex_or_dash(id_b)));
  }
  ~PythonPeer() {
    // A test that stops early leaves the helper waiting for input, so it is ended here and not
    // left to finish by itself.
    if (child_) (void)child_->child.kill();
  }
  Bytes message() { return *hex::decode(line()); }
  // The key, or "error <python exception name>".
  std::string finish(std::span<const std::uint8_t> peer) {
    send(hex_or_dash(peer));
    return line();
  }

 private:
  void send(const std::string& text) {
    std::string l = text + "\n";
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(l.data()), l.size());
    // A write may take part of the line or nothing at all. Zero means the pipe is full: the loop
    // waits until it can write again and retries with the same rest.
    while (!rest.empty()) {
      auto n = child_->input.write_some(rest);
      if (!n) throw std::runtime_error("python helper input: " + n.error().message);
      if (*n == 0) (void)child_->input.wait_writable(std::chrono::steady_clock::now() + 30s);
      rest = rest.subspan(*n);
    }
  }
  std::string line() {
    auto l = child_->output.read_line();
    // A failed read and the end of the output are treated alike, since the exchange can't go on
    // after either.
    if (!l || !*l) throw std::runtime_error("python helper ended early (is python3-spake2 installed?)");
    return **l;
  }
  // Optional because the process exists only after the constructor's body has checked that it
  // started.
  std::optional<platform::PipedChild> child_;
};

// Draws new keys on each call, so two samples never stand for the same ceremony. Tests that need
// both sides to agree share or copy one transcript.
PairingTranscript sample_transcript(std::string subnet = "lab") {
  return PairingTranscript{std::move(subnet), 7, 56'666'667, proto::identity::generate_key().verifying_key(),
                           proto::identity::generate_key().verifying_key()};
}

TEST(Spake2Interop, our_side_and_python_spake2_agree_on_the_key_either_way_round) {
  struct Case {
    const char* pw;
    const char* id_a;
    const char* id_b;
  };
  // "000042" checks that the code is taken as text, with its leading zeros, and not as a number.
  // The empty row checks that empty fields don't break either side.
  const Case cases[] = {{"123456", "alice", "bob"}, {"", "", ""}, {"000042", "", "a much longer identity b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pw);
    auto pw = bytes(c.pw), ia = bytes(c.id_a), ib = bytes(c.id_b);
    for (auto ours : {Spake2::Side::A, Spake2::Side::B}) {
      // Python takes the side we don't. The ids stay in A, B order whoever plays which side,
      // because both parties must feed them in alike.
      PythonPeer py(ours == Spake2::Side::A ? 'B' : 'A', pw, ia, ib);
      Bytes mine;
      auto s = Spake2::start(ours, pw, ia, ib, mine);
      ASSERT_EQ(mine.size(), spake::kMessageLen);
      // The first byte names the sender's side, 0x41 for A and 0x42 for B. The 32 bytes after it
      // are the group element.
      EXPECT_EQ(mine[0], static_cast<std::uint8_t>(ours));
      auto theirs = py.message();
      auto key = s.finish(theirs);
      ASSERT_TRUE(key.has_value()) << key.error();
      EXPECT_EQ(py.finish(mine), hex::encode(key->bytes()));
    }
  }
}

TEST(Spake2Interop, a_different_password_gives_python_and_us_different_keys) {
  auto ia = bytes("a"), ib = bytes("b");
  PythonPeer py('B', bytes("123456"), ia, ib);
  Bytes mine;
  auto s = Spake2::start(Spake2::Side::A, bytes("123457"), ia, ib, mine);
  auto key = s.finish(py.message());
  // A wrong password isn't noticed at this stage: both sides finish and get a key, just not the
  // same one. That is why the ceremony adds confirmation tags.
  ASSERT_TRUE(key.has_value());
  EXPECT_NE(py.finish(mine), hex::encode(key->bytes()));
}

TEST(Spake2Interop, the_ceremony_joiner_completes_against_a_python_responder_and_back) {
  auto t = sample_transcript();
  const std::string code = "042917";
  // The initiator is SPAKE2's side A and the responder side B. Python gets these ids as plain
  // bytes, so agreement on the key also shows that our steps feed in the same ids in the same
  // order.
  auto id_a = transcript::pairing_id(t, Role::Initiator);
  auto id_b = transcript::pairing_id(t, Role::Responder);

  // Our joiner, python as the responder's SPAKE2 side B.
  {
    PythonPeer py('B', bytes(code), id_a, id_b);
    auto start = spake::start_joiner(t, code);
    auto b_msg = py.message();
    auto key = *hex::decode(py.finish(start.message));
    // The helper knows SPAKE2 but not the ceremony's tags, so the test makes the responder's tag
    // from the key Python derived.
    auto b_tag = transcript::confirm_tag(t, key, Role::Responder, start.message, b_msg);
    // Checks the responder's tag first and gives the joiner's own tag on success, so a joiner that
    // rejects the responder sends no tag.
    auto j_tag = spake::finish(std::move(start.state), b_msg, b_tag);
    ASSERT_TRUE(j_tag.has_value()) << j_tag.error().text();
    EXPECT_TRUE(transcript::verify_confirm(t, key, Role::Initiator, start.message, b_msg, *j_tag));
  }
  // Python as the joiner's side A, our responder.
  {
    PythonPeer py('A', bytes(code), id_a, id_b);
    auto a_msg = py.message();
    auto reply = spake::finish_responder(t, code, a_msg);
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    auto key = *hex::decode(py.finish(reply->message));
    EXPECT_TRUE(transcript::verify_confirm(t, key, Role::Responder, a_msg, reply->message, reply->tag));
    auto j_tag = transcript::confirm_tag(t, key, Role::Initiator, a_msg, reply->message);
    // The last step of the ceremony: the responder accepts the joiner once this tag, made here
    // from Python's key, matches.
    EXPECT_TRUE(spake::verify_joiner_tag(std::move(reply->state), j_tag).has_value());
  }
}

TEST(Spake2Interop, python_refuses_our_malformed_messages_as_we_refuse_its) {
  Bytes mine;
  auto s = Spake2::start(Spake2::Side::A, bytes("1"), {}, {}, mine);
  PythonPeer py('A', bytes("1"), {}, {});
  (void)py.message();
  EXPECT_EQ(py.finish(mine), "error OffSides");  // A talking to A
  // Our own message fed back to us is also A talking to A, so both implementations refuse the same
  // bytes for the same reason.
  auto r = s.finish(mine);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "bad side");
}

// ---- ceremony steps ----------------------------------------------------------------

TEST(SpakeCeremony, the_right_code_confirms_both_ways_and_every_start_draws_fresh_messages) {
  auto t = sample_transcript();
  auto first = spake::start_joiner(t, "123456");
  auto second = spake::start_joiner(t, "123456");
  // Same code and transcript, yet different messages, because each start draws its own random
  // secret.
  EXPECT_NE(first.message, second.message);

  auto reply = spake::finish_responder(t, "123456", first.message);
  ASSERT_TRUE(reply.has_value());
  auto reply2 = spake::finish_responder(t, "123456", second.message);
  ASSERT_TRUE(reply2.has_value());
  // The tags cover both messages and use a key that depends on them, so a tag from one run is of
  // no use in another.
  EXPECT_NE(reply->tag, reply2->tag);

  // The state is moved in, as it serves a single exchange. The tests start a new joiner for every
  // attempt.
  auto j_tag = spake::finish(std::move(first.state), reply->message, reply->tag);
  ASSERT_TRUE(j_tag.has_value()) << j_tag.error().text();
  EXPECT_TRUE(spake::verify_joiner_tag(std::move(reply->state), *j_tag).has_value());
}

TEST(SpakeCeremony, a_wrong_code_or_another_transcript_fails_key_confirmation_at_the_first_tag) {
  auto t = sample_transcript();
  struct Case {
    const char* name;
    std::string responder_code;
    PairingTranscript responder_t;
  };
  // Each copy changes one field for the responder while the joiner keeps t, so every row shows
  // that this field alone is bound into the exchange.
  auto other_subnet = t, other_epoch = t, other_step = t, other_key = t;
  other_subnet.subnet = "lab2";
  other_epoch.epoch += 1;
  other_step.step += 1;
  // A party in the middle shows its own key to the joiner's responder.
  other_key.joiner_key = proto::identity::generate_key().verifying_key();
  const Case cases[] = {{"wrong code", "654321", t},
                        {"subnet", "123456", other_subnet},
                        {"epoch", "123456", other_epoch},
                        {"step", "123456", other_step},
                        {"substituted key", "123456", other_key}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = spake::start_joiner(t, "123456");
    auto reply = spake::finish_responder(c.responder_t, c.responder_code, start.message);
    // The responder can't tell yet that anything differs, so it replies as usual. The joiner is
    // the first to see a tag and stops there.
    ASSERT_TRUE(reply.has_value());
    auto j = spake::finish(std::move(start.state), reply->message, reply->tag);
    ASSERT_FALSE(j.has_value());
    EXPECT_EQ(j.error(), SpakeError::key_confirmation());
    EXPECT_EQ(j.error().text(), "key confirmation failed — pairing aborted");
  }
}

TEST(SpakeCeremony, malformed_peer_messages_fail_the_handshake_with_their_reason) {
  auto t = sample_transcript();
  auto start = spake::start_joiner(t, "123456");
  // A valid reply to cut, extend and alter. The tag of this exchange is reused for every row
  // below.
  auto good = spake::finish_responder(t, "123456", start.message);
  ASSERT_TRUE(good.has_value());
  Bytes y_two(33, 0);  // y = 2: not a point of the prime-order group
  y_two[0] = 0x42;
  y_two[1] = 0x02;
  Bytes non_canonical(33, 0xFF);  // y = 2^255 - 1, above the field prime
  non_canonical[0] = 0x42;
  // The element is little-endian, so byte 32 is the most significant. 0x7F leaves its top bit, the
  // sign of x, clear, and the other 255 bits are all ones, above the prime 2^255 - 19.
  non_canonical[32] = 0x7F;
  Bytes identity(33, 0);
  identity[0] = 0x42;
  identity[1] = 0x01;  // the neutral element: small order
  struct Case {
    const char* name;
    Bytes msg;
    const char* reason;
  };
  // The first three rows fail on the length, the next two on the side byte and the last three on
  // the element itself. 0x53 belongs to neither side.
  const Case cases[] = {
      {"short", Bytes(good->message.begin(), good->message.end() - 1), "invalid length"},
      {"long", [&] { auto m = good->message; m.push_back(0); return m; }(), "invalid length"},
      {"empty", {}, "invalid length"},
      {"own side", [&] { auto m = good->message; m[0] = 0x41; return m; }(), "bad side"},
      {"unknown side", [&] { auto m = good->message; m[0] = 0x53; return m; }(), "bad side"},
      {"not a group element", y_two, "corrupt message"},
      {"non-canonical", non_canonical, "corrupt message"},
      {"small order", identity, "corrupt message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = spake::start_joiner(t, "123456");
    auto r = spake::finish(std::move(s.state), c.msg, good->tag);
    ASSERT_FALSE(r.has_value());
    // The tag comes from another exchange and wouldn't match here either. Getting a handshake
    // error and not a failed confirmation shows that the message is refused before the tag counts.
    EXPECT_EQ(r.error(), SpakeError::handshake(c.reason));
    EXPECT_EQ(r.error().text(), std::string("SPAKE2 handshake failed: ") + c.reason);

    // The responder refuses the same message from the joiner's side (with
    // the side byte turned round).
    Bytes as_joiner = c.msg;
    // A joiner's message starts with 0x41. Left at 0x42, the rows about length and elements could
    // fail on the side byte and hide the check they are meant for.
    if (!as_joiner.empty() && std::string_view(c.reason) != "bad side") as_joiner[0] = 0x41;
    // For the responder the own side is B, so this row has to carry 0x42. The unknown side byte is
    // wrong for both and stays as it is.
    if (std::string_view(c.name) == "own side") as_joiner[0] = 0x42;
    auto rr = spake::finish_responder(t, "123456", as_joiner);
    ASSERT_FALSE(rr.has_value());
    EXPECT_EQ(rr.error(), SpakeError::handshake(c.reason));
  }
}

// ---- ids and tags ---------------------------------------------------------------------

TEST(PairingTranscriptBytes, pairing_id_for_a_three_byte_subnet_is_138_bytes_in_field_order) {
  auto t = sample_transcript("lab");
  for (auto role : {Role::Initiator, Role::Responder}) {
    auto id = transcript::pairing_id(t, role);
    // The label takes 22 bytes without a prefix. Each field then adds 4 bytes of length: 13 for
    // the role, 7 for "lab", 12 for each of the two numbers and 36 for each key, 138 in all. Both
    // role names have nine letters, so the size is the same for either.
    ASSERT_EQ(id.size(), 138u);
    Bytes want = bytes("zyl-core/pairing/id/v1");
    // Puts the length in front as four big-endian bytes, which keeps neighbouring fields apart:
    // bytes can't move from one field to the next without changing a prefix.
    auto lp = [&](std::span<const std::uint8_t> b) {
      auto n = b.size();
      want.insert(want.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
      want.insert(want.end(), b.begin(), b.end());
    };
    lp(bytes(role == Role::Initiator ? "initiator" : "responder"));
    lp(bytes("lab"));
    lp(Bytes{0, 0, 0, 0, 0, 0, 0, 7});
    lp(Bytes{0, 0, 0, 0, 0x03, 0x60, 0xaa, 0x2b});  // 56,666,667
    lp(t.joiner_key.bytes());
    lp(t.responder_key.bytes());
    EXPECT_EQ(id, want);
  }
  // The role is the one field that differs, and it keeps the ids of the two parties apart.
  EXPECT_NE(transcript::pairing_id(t, Role::Initiator), transcript::pairing_id(t, Role::Responder));
}

TEST(PairingTranscriptBytes, tags_follow_their_layout_and_role_or_order_mistakes_are_rejected) {
  auto t = sample_transcript("lab");
  Bytes key = bytes("any length of key will do");
  // Not real SPAKE2 messages: the tag hashes them as plain bytes, so any content will do here.
  Bytes jm(33, 0x41), rm(33, 0x42);
  jm[5] = 9;
  rm[7] = 3;

  // The layout, rebuilt by hand and fed to libsodium's one-shot HMAC.
  auto by_hand = [&](std::string_view role, bool prefixed_role, bool swapped) {
    // Unlike the pairing id, this layout puts a length before the two messages and the subnet but
    // not before the role, the numbers or the keys. The two flags build near misses of it for the
    // table of wrong tags.
    Bytes in = bytes("zyl-core/pairing/confirm/v1");
    auto be32 = [&](std::size_t n) {
      in.insert(in.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    };
    if (prefixed_role) be32(role.size());
    in.insert(in.end(), role.begin(), role.end());
    const Bytes& first = swapped ? rm : jm;
    const Bytes& second = swapped ? jm : rm;
    be32(first.size());
    in.insert(in.end(), first.begin(), first.end());
    be32(second.size());
    in.insert(in.end(), second.begin(), second.end());
    be32(3);
    in.insert(in.end(), {'l', 'a', 'b'});
    in.insert(in.end(), {0, 0, 0, 0, 0, 0, 0, 7});
    in.insert(in.end(), {0, 0, 0, 0, 0x03, 0x60, 0xaa, 0x2b});
    in.insert(in.end(), t.joiner_key.bytes().begin(), t.joiner_key.bytes().end());
    in.insert(in.end(), t.responder_key.bytes().begin(), t.responder_key.bytes().end());
    return in;
  };
  auto hmac = [&](const Bytes& in) {
    transcript::Tag out{};
    crypto_auth_hmacsha256_state st;
    // Takes the key's length as an argument, so the 25-byte key can be used as it is.
    crypto_auth_hmacsha256_init(&st, key.data(), key.size());
    crypto_auth_hmacsha256_update(&st, in.data(), in.size());
    crypto_auth_hmacsha256_final(&st, out.data());
    return out;
  };

  auto responder_tag = transcript::confirm_tag(t, key, Role::Responder, jm, rm);
  EXPECT_EQ(responder_tag, hmac(by_hand("responder", false, false)));
  EXPECT_TRUE(transcript::verify_confirm(t, key, Role::Responder, jm, rm, responder_tag));

  struct Case {
    const char* name;
    transcript::Tag tag;
  };
  // All three are proper HMACs under the right key, so a rejection comes from the layout or the
  // role and not from a bad key.
  const Case wrong[] = {
      {"messages swapped", hmac(by_hand("responder", false, true))},
      {"role with a length prefix", hmac(by_hand("responder", true, false))},
      {"the other role", transcript::confirm_tag(t, key, Role::Initiator, jm, rm)},
  };
  for (const auto& c : wrong) {
    EXPECT_FALSE(transcript::verify_confirm(t, key, Role::Responder, jm, rm, c.tag)) << c.name;
  }
  // A tag of the wrong length is a mismatch, even as a prefix of the right one.
  EXPECT_FALSE(transcript::verify_confirm(t, key, Role::Responder, jm, rm,
                                          std::span<const std::uint8_t>(responder_tag).first(31)));
  // The right tag with a zero byte after it. A comparison of the first 32 bytes alone would accept
  // it.
  Bytes longer(responder_tag.begin(), responder_tag.end());
  longer.push_back(0);
  EXPECT_FALSE(transcript::verify_confirm(t, key, Role::Responder, jm, rm, longer));
}

TEST(SpakeCeremony, a_confirm_tag_made_with_the_responders_role_is_rejected_by_the_responder) {
  auto t = sample_transcript();
  auto start = spake::start_joiner(t, "123456");
  auto joiner_msg = start.message;
  auto reply = spake::finish_responder(t, "123456", joiner_msg);
  ASSERT_TRUE(reply.has_value());
  // The joiner echoes the responder's own tag back (role "responder").
  auto r = spake::verify_joiner_tag(std::move(reply->state), reply->tag);
  ASSERT_FALSE(r.has_value());
  // The echoed tag has the right key, messages and transcript. The role in the hashed input is the
  // one thing that differs, and it keeps a joiner from proving knowledge of the code by sending
  // back what it received.
  EXPECT_EQ(r.error(), SpakeError::key_confirmation());
}

}  // namespace
}  // namespace zyl::net::pairing
