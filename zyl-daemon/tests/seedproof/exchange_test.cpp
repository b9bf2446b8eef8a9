// The exchange end to end: two real sides over the in-process duplex pipe
// and over QUIC on loopback, and real sides against scripted peers.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "zyl/daemon/seedproofx.hpp"
#include "zyl/net/endpoint.hpp"
#include "zyl/platform/runtime.hpp"
#include "zyl/proto/identity.hpp"

namespace zyl::daemon::seedproofx {
namespace {

namespace sp = net::mesh::seedproof;
using Bytes = std::vector<std::uint8_t>;
using net::mesh::PreviousSeed;
using namespace std::chrono_literals;

// One side's input to a run. The key is generated per object, so two sides are different nodes,
// and hooks stay unset unless a test fills them in.
struct Side {
  proto::identity::SigningKey key = proto::identity::generate_key();
  std::vector<SubnetMembership> subnets;
  std::optional<SeedProofHooks> hooks;
  json::Value addr = nullptr;
};

// Outcome is an optional set, and the tests tell its two empty-looking forms apart: nullopt is a
// failed exchange, while an empty SubnetSet is a success in which no subnet was accepted on its
// current seed.
struct Pair {
  Outcome dialer;
  Outcome acceptor;
};

// The previous seed comes last here so that it can default to none; SubnetMembership itself takes
// it before the epoch, hence the changed order in the initializer.
SubnetMembership member(std::string name, Bytes seed, std::uint64_t epoch,
                        std::optional<PreviousSeed> prev = std::nullopt) {
  return SubnetMembership{std::move(name), std::move(seed), std::move(prev), epoch};
}

// What the hooks were called with.
struct HookLog {
  // Guards the vectors while hooks run on the exchange's threads. The tests read them without the
  // lock, which holds only because they do so after the side has been joined.
  std::mutex mu;
  std::vector<std::string> standing_asked;
  std::vector<MemberLists> imported;
  std::vector<SeedUpdate> adopted;
  // The set handed to export_members. A subnet accepted on its previous seed alone is not in it,
  // so such a side logs an empty set.
  std::vector<SubnetSet> exported_for;
};

// Builds hooks that record their calls in `log` and answer from fixed data. The closures share
// ownership of the log and hold their own copies of `mine` and `standings`, so copies of the hooks
// can outlive this call.
SeedProofHooks logging_hooks(std::shared_ptr<HookLog> log, MemberLists mine,
                             std::map<std::string, PeerStanding> standings = {}) {
  SeedProofHooks h;
  // Returns the whole of `mine` whatever was accepted, so any filtering by subnet that a test sees
  // was done by the exchange and not here.
  h.export_members = [log, mine](const SubnetSet& accepted, const json::Value&) {
    std::lock_guard lk(log->mu);
    log->exported_for.push_back(accepted);
    return mine;
  };
  h.import_members = [log](std::vector<store::RosterEntry> e, std::vector<store::Tombstone> t) {
    std::lock_guard lk(log->mu);
    log->imported.push_back({std::move(e), std::move(t)});
  };
  // A subnet missing from `standings` gives nullopt, which the verdict treats like AllowPrevious;
  // tests list only the subnets they want to restrict.
  h.peer_standing = [log, standings](const std::string& subnet, const std::string&) -> std::optional<PeerStanding> {
    std::lock_guard lk(log->mu);
    log->standing_asked.push_back(subnet);
    if (auto it = standings.find(subnet); it != standings.end()) return it->second;
    return std::nullopt;
  };
  h.adopt_seed = [log](const std::string& subnet, std::span<const std::uint8_t> seed, std::uint64_t epoch) {
    std::lock_guard lk(log->mu);
    // The span only borrows the seed, so its bytes are copied to stay valid after the hook
    // returns.
    log->adopted.push_back({subnet, Bytes(seed.begin(), seed.end()), epoch});
  };
  return h;
}

class ExchangeOverPipe : public ::testing::Test {
 protected:
  std::unique_ptr<platform::Runtime> rt = platform::Runtime::start().value();

  // Both sides at once; each releases its end of the pipe when it is done,
  // so a side that stops early ends the other's reads.
  Pair run_pair(const Side& d, const Side& a, std::chrono::nanoseconds bound = kExchangeBound) {
    // The two sides need a thread each: the dialer waits for an answer to its offer while the
    // acceptor waits for that offer, so running them one after the other would leave the first
    // waiting until its bound.
    auto [dend, aend] = platform::duplex_pipe();
    auto dk = d.key.verifying_key();
    auto ak = a.key.verifying_key();
    Pair out;
    // The pipe end is moved into the closure, and `mutable` lets the body move its halves on into
    // run_dialer. Everything else is captured by reference, so the join below must come before
    // this function returns.
    std::thread dialer([&, end = std::move(dend)]() mutable {
      out.dialer = platform::block_on(*rt, run_dialer(std::move(end.writer), std::move(end.reader), dk, ak,
                                                      d.subnets, d.hooks, d.addr, bound));
    });
    // This thread writes only out.acceptor and the other only out.dialer. They are separate
    // objects, so no lock is needed, and `out` is complete once the join returns.
    out.acceptor = platform::block_on(*rt, run_acceptor(std::move(aend.writer), std::move(aend.reader), ak, dk,
                                                        a.subnets, a.hooks, a.addr, bound));
    dialer.join();
    return out;
  }
};

TEST_F(ExchangeOverPipe, members_agree_on_the_subnets_both_hold) {
  // The expected outcomes are given per side because they can differ, as in the last case, where
  // one side is a seed behind.
  struct Case {
    const char* what;
    std::vector<SubnetMembership> dialer, acceptor;
    Outcome want_dialer, want_acceptor;
  };
  // Worked through for the second case: the offer b, a, b collapses to a and b, and "c" stays out
  // because the dialer never named it. In the epoch case the seed bytes are equal, but a proof
  // counts only under its own epoch, so 1 against 2 proves nothing. In the last case the acceptor
  // proves epochs 2 and 1, and the pair for epoch 1 matches the dialer's current seed.
  std::vector<Case> cases{
      {"one shared subnet", {member("home", {1, 2}, 1)}, {member("home", {1, 2}, 1)}, SubnetSet{"home"},
       SubnetSet{"home"}},
      {"offered b, a, b; held a, b", {member("b", {2}, 1), member("a", {1}, 1), member("b", {2}, 1)},
       {member("a", {1}, 1), member("b", {2}, 1), member("c", {3}, 1)}, SubnetSet{"a", "b"}, SubnetSet{"a", "b"}},
      {"one of two seeds differs", {member("a", {1}, 1), member("b", {2}, 1)},
       {member("a", {1}, 1), member("b", {9}, 1)}, SubnetSet{"a"}, SubnetSet{"a"}},
      {"names differ only in case", {member("Home", {1}, 1)}, {member("home", {1}, 1)}, std::nullopt, std::nullopt},
      {"no membership at all", {}, {member("home", {1}, 1)}, std::nullopt, std::nullopt},
      {"nothing proved", {member("home", {1}, 1)}, {member("home", {2}, 1)}, std::nullopt, std::nullopt},
      {"same seed, other epoch", {member("home", {1}, 1)}, {member("home", {1}, 2)}, std::nullopt, std::nullopt},
      // The dialer is one seed behind: the acceptor accepts it previous-only
      // (success, empty set); the dialer sees the acceptor prove its current.
      {"previous seed only", {member("home", {1}, 1)}, {member("home", {2}, 2, PreviousSeed{{1}, 1})},
       SubnetSet{"home"}, SubnetSet{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New sides for each case mean new keys, so nothing carries over from the case before.
    Side d, a;
    d.subnets = c.dialer;
    a.subnets = c.acceptor;
    auto r = run_pair(d, a);
    EXPECT_EQ(r.dialer, c.want_dialer);
    EXPECT_EQ(r.acceptor, c.want_acceptor);
  }
}

TEST_F(ExchangeOverPipe, a_refuse_standing_rejects_a_correct_proof) {
  auto log = std::make_shared<HookLog>();
  Side d, a;
  d.subnets = {member("a", {1}, 1), member("b", {2}, 1)};
  a.subnets = d.subnets;
  // Only the acceptor has hooks, so "a" is refused on that side alone.
  a.hooks = logging_hooks(log, {}, {{"a", PeerStanding::Refuse}});
  auto r = run_pair(d, a);
  EXPECT_EQ(r.acceptor, SubnetSet{"b"});
  // The refusal is local to the acceptor. Its proofs for "a" still verify at the dialer, which
  // therefore keeps both subnets.
  EXPECT_EQ(r.dialer, (SubnetSet{"a", "b"}));
  // The standing is asked once per subnet, in name order, for refused and accepted subnets alike.
  EXPECT_EQ(log->standing_asked, (std::vector<std::string>{"a", "b"}));

  // Refused everywhere: the acceptor fails.
  a.hooks = logging_hooks(log, {}, {{"a", PeerStanding::Refuse}, {"b", PeerStanding::Refuse}});
  // With both subnets refused nothing is left in either verdict set, so the result is nullopt and
  // not an empty set.
  EXPECT_EQ(run_pair(d, a).acceptor, std::nullopt);
}

TEST_F(ExchangeOverPipe, current_only_standing_does_not_take_a_previous_seed) {
  Side d, a;
  d.subnets = {member("home", {1}, 1)};
  a.subnets = {member("home", {2}, 2, PreviousSeed{{1}, 1})};
  // The same memberships without this standing give the acceptor an empty set, a success.
  // CurrentOnly turns the previous-seed match into a rejection, and as "home" is the only subnet,
  // the whole exchange fails.
  a.hooks = logging_hooks(std::make_shared<HookLog>(), {}, {{"home", PeerStanding::CurrentOnly}});
  EXPECT_EQ(run_pair(d, a).acceptor, std::nullopt);
}

TEST_F(ExchangeOverPipe, hooks_swap_member_lists_and_bring_a_node_one_seed_behind_up_to_date) {
  auto dlog = std::make_shared<HookLog>();
  auto alog = std::make_shared<HookLog>();
  // The second field is the subnet, by which the exchange decides whether an entry belongs.
  // "other" is held by neither side, so e_other must not arrive.
  store::RosterEntry e_home{"aa", "home", "x", "m", std::nullopt, "1", 1};
  store::RosterEntry e_other{"bb", "other", "y", "n", std::nullopt, "2", 2};
  store::Tombstone t_home{"cc", "home", "5"};
  Side d, a;
  // The dialer is one seed behind in "home".
  d.subnets = {member("home", {1}, 1)};
  // Epoch 1 with seed {1} is the dialer's current seed and the acceptor's previous one. The dialer
  // therefore accepts "home" in full, while the acceptor takes it as previous-only.
  a.subnets = {member("home", {2}, 2, PreviousSeed{{1}, 1})};
  d.hooks = logging_hooks(dlog, {{e_home}, {}});
  a.hooks = logging_hooks(alog, {{e_home, e_other}, {t_home}});
  auto r = run_pair(d, a);
  EXPECT_EQ(r.dialer, SubnetSet{"home"});
  EXPECT_EQ(r.acceptor, SubnetSet{});

  // Each side exports for what it accepted; the entry of a subnet outside
  // this exchange is dropped, the rest imported.
  EXPECT_EQ(dlog->exported_for, std::vector<SubnetSet>{SubnetSet{"home"}});
  // The acceptor exports for an empty set, yet the dialer still receives its "home" records, as
  // the next checks show.
  EXPECT_EQ(alog->exported_for, std::vector<SubnetSet>{SubnetSet{}});
  ASSERT_EQ(dlog->imported.size(), 1u);
  // Of the acceptor's two entries and one tombstone, e_other is gone and the rest arrives in a
  // single import call.
  EXPECT_EQ(dlog->imported[0], (MemberLists{{e_home}, {t_home}}));
  ASSERT_EQ(alog->imported.size(), 1u);
  EXPECT_EQ(alog->imported[0], (MemberLists{{e_home}, {}}));  // previous-only subnets count

  // The acceptor hands its current seed to the dialer, which accepted it.
  EXPECT_EQ(dlog->adopted, (std::vector<SeedUpdate>{{"home", {2}, 2}}));
  // Seeds move towards the side that is behind: the dialer had epoch 1 and adopts epoch 2, and the
  // acceptor, already at 2, is handed nothing.
  EXPECT_TRUE(alog->adopted.empty());
}

TEST_F(ExchangeOverPipe, hooks_on_one_side_only_leave_the_result_alone) {
  // Both placements are run because the two roles take their turns in a different order, and
  // either may be the one whose peer has no hooks.
  for (bool on_dialer : {true, false}) {
    SCOPED_TRACE(on_dialer ? "hooks on the dialer" : "hooks on the acceptor");
    auto log = std::make_shared<HookLog>();
    Side d, a;
    d.subnets = {member("home", {1}, 1)};
    a.subnets = d.subnets;
    (on_dialer ? d : a).hooks = logging_hooks(log, {});
    auto r = run_pair(d, a);
    EXPECT_EQ(r.dialer, SubnetSet{"home"});
    EXPECT_EQ(r.acceptor, SubnetSet{"home"});
    // Empty means import_members was not called at all; a call with empty lists would have left
    // one element here.
    EXPECT_TRUE(log->imported.empty());
    EXPECT_TRUE(log->adopted.empty());
  }
}

// ---- real sides against scripted peers ----------------------------------------------------

Task<bool> put_msg(platform::PipeWriter& w, const sp::SeedProofMessage& m) {
  SendHalfOf<platform::PipeWriter> s(w);
  // The encoded body is a local of the coroutine, so it stays alive in the coroutine's frame while
  // write_msg is suspended.
  auto body = sp::encode_msg(m);
  co_return co_await write_msg(s, body);
}
// Gives nullopt when read_msg yields no body, which covers both an ended stream and a refused
// frame length. A test that has to tell them apart must also look at the reader's buffer.
Task<std::optional<sp::SeedProofMessage>> get_msg(platform::PipeReader& r) {
  RecvHalfOf<platform::PipeReader> h(r);
  auto body = co_await read_msg(h);
  if (!body) co_return std::nullopt;
  co_return sp::decode_msg(*body);
}

// Replaces one of the two sides with messages the test writes itself, so that it can send what a
// real side would not. `real` is configured first, then start() runs it, and the test must join
// the returned thread before it reads the outcome.
class ScriptedPeer : public ExchangeOverPipe {
 protected:
  // The first end belongs to the real side and the second to the test.
  std::pair<platform::PipeEnd, platform::PipeEnd> pipe = platform::duplex_pipe();
  Side real;
  proto::identity::SigningKey peer_key = proto::identity::generate_key();

  // The real side runs on a thread of its own while the test plays the peer
  // on `pipe.second`.
  std::thread start(SeedProofRole role, Outcome& out, std::chrono::nanoseconds bound = kExchangeBound) {
    // The closure refers to the fixture and to `out`, so both must outlive the thread. `role` and
    // `bound` are copied because they are parameters of start().
    return std::thread([this, role, &out, bound]() mutable {
      auto own = real.key.verifying_key();
      auto peer = peer_key.verifying_key();
      // This takes the end out of the fixture, so the pipe serves one run. Tests that loop assign
      // a new pipe before they call start() again.
      platform::PipeEnd end = std::move(pipe.first);
      if (role == SeedProofRole::Dialer) {
        out = platform::block_on(*rt, run_dialer(std::move(end.writer), std::move(end.reader), own, peer,
                                                 real.subnets, real.hooks, real.addr, bound));
      } else {
        out = platform::block_on(*rt, run_acceptor(std::move(end.writer), std::move(end.reader), own, peer,
                                                   real.subnets, real.hooks, real.addr, bound));
      }
    });
  }
  auto& peer_w() { return pipe.second.writer; }
  auto& peer_r() { return pipe.second.reader; }
};

// A proof is bound to the role of its maker. The dialer checks what it receives as an acceptor's
// proof, so its own proofs, though made from the right seed, do not match.
TEST_F(ScriptedPeer, proofs_sent_back_to_the_dialer_do_not_verify) {
  real.subnets = {member("home", {1}, 1)};
  // A value no exchange here can produce, so the final check cannot pass merely because `out` was
  // never written.
  Outcome out = SubnetSet{"unset"};
  auto t = start(SeedProofRole::Dialer, out);
  auto offer = platform::block_on(*rt, get_msg(peer_r()));
  ASSERT_TRUE(offer && std::holds_alternative<sp::SubnetOffer>(*offer));
  sp::SubnetOffer answer{sp::Nonce{}, {"home"}};
  ASSERT_TRUE(platform::block_on(*rt, put_msg(peer_w(), answer)));
  auto proofs = platform::block_on(*rt, get_msg(peer_r()));
  ASSERT_TRUE(proofs && std::holds_alternative<sp::SubnetProofs>(*proofs));
  ASSERT_TRUE(platform::block_on(*rt, put_msg(peer_w(), *proofs)));  // reflected
  t.join();
  EXPECT_EQ(out, std::nullopt);
}

// The dialer offered only "home", so an answer that adds "work" names a subnet for which it has no
// seed. One such name ends the exchange, even though "home" itself was agreed.
TEST_F(ScriptedPeer, a_dialer_that_gets_an_agreed_name_it_does_not_hold_sends_no_proof) {
  real.subnets = {member("home", {1}, 1)};
  Outcome out = SubnetSet{"unset"};
  auto t = start(SeedProofRole::Dialer, out);
  ASSERT_TRUE(platform::block_on(*rt, get_msg(peer_r())));
  sp::SubnetOffer answer{sp::Nonce{}, {"home", "work"}};
  ASSERT_TRUE(platform::block_on(*rt, put_msg(peer_w(), answer)));
  // Next comes the end of the dialer's stream, not a proof.
  EXPECT_EQ(platform::block_on(*rt, get_msg(peer_r())), std::nullopt);
  t.join();
  EXPECT_EQ(out, std::nullopt);
  // A missing message could also mean a refused or half-sent frame. An empty buffer shows that the
  // dialer left no unread bytes behind.
  EXPECT_EQ(peer_r().buffered(), 0u);
}

TEST_F(ScriptedPeer, the_acceptor_answers_the_names_it_holds_in_byte_order_once_each) {
  real.subnets = {member("z", {1}, 1), member("\xc3\xa9", {2}, 1), member("a", {3}, 1), member("b", {4}, 1)};
  Outcome out = SubnetSet{"unset"};
  auto t = start(SeedProofRole::Acceptor, out);
  // The offer is out of order, repeats "b", and contains two names the acceptor lacks: "x", and
  // "A", which differs from "a" by case.
  sp::SubnetOffer offer{sp::Nonce{}, {"z", "\xc3\xa9", "b", "a", "b", "x", "A"}};
  ASSERT_TRUE(platform::block_on(*rt, put_msg(peer_w(), offer)));
  auto answer = platform::block_on(*rt, get_msg(peer_r()));
  ASSERT_TRUE(answer && std::holds_alternative<sp::SubnetOffer>(*answer));
  // Names are ordered as unsigned bytes: "z" is 0x7a and the last name starts with 0xc3, so it
  // sorts last. Comparing signed chars would put it first.
  EXPECT_EQ(std::get<sp::SubnetOffer>(*answer).names, (std::vector<std::string>{"a", "b", "z", "\xc3\xa9"}));
  // Ending the stream where the proofs are due lets the acceptor stop at once instead of waiting
  // for its bound.
  ASSERT_TRUE(peer_w().finish());
  t.join();
  EXPECT_EQ(out, std::nullopt);
}

TEST_F(ScriptedPeer, unexpected_messages_end_the_exchange) {
  struct Case {
    const char* what;
    sp::SeedProofMessage msg;
  };
  // Both messages are well-formed frames, so it is their kind at this point of the exchange, not
  // the framing, that ends it.
  std::vector<Case> cases{{"reserved kind instead of an offer", sp::Reserved0{}},
                          {"proofs instead of an offer", sp::SubnetProofs{}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous pass moved its end of the old pipe into a thread, so each pass needs a new
    // pipe.
    pipe = platform::duplex_pipe();
    real.subnets = {member("home", {1}, 1)};
    Outcome out = SubnetSet{"unset"};
    auto t = start(SeedProofRole::Acceptor, out);
    ASSERT_TRUE(platform::block_on(*rt, put_msg(peer_w(), c.msg)));
    t.join();
    EXPECT_EQ(out, std::nullopt);
  }
}

TEST_F(ScriptedPeer, a_silent_dialer_ends_the_acceptor_at_the_bound) {
  struct Case {
    const char* what;
    bool offer_first;
  };
  // The second case shows that the bound also covers the wait for proofs, not just the wait for
  // the first message.
  for (auto c : {Case{"never speaks", false}, Case{"stops after its offer", true}}) {
    SCOPED_TRACE(c.what);
    pipe = platform::duplex_pipe();
    real.subnets = {member("home", {1}, 1)};
    Outcome out = SubnetSet{"unset"};
    // A short bound replaces the default one because both cases have to wait until it runs out.
    auto t = start(SeedProofRole::Acceptor, out, 200ms);
    if (c.offer_first) {
      sp::SubnetOffer offer{sp::Nonce{}, {"home"}};
      ASSERT_TRUE(platform::block_on(*rt, put_msg(peer_w(), offer)));
    }
    t.join();  // returns only because of the bound: the peer never ends its stream
    EXPECT_EQ(out, std::nullopt);
  }
}

TEST_F(ScriptedPeer, after_an_oversized_member_list_frame_the_acceptor_reads_nothing_more) {
  auto log = std::make_shared<HookLog>();
  real.subnets = {member("home", {1}, 1)};
  real.hooks = logging_hooks(log, {});
  Outcome out = SubnetSet{"unset"};
  auto t = start(SeedProofRole::Acceptor, out);

  // An honest dialer up to the proofs.
  auto dk = peer_key.verifying_key();
  auto ak = real.key.verifying_key();
  // The nonce goes into the proofs below, so the same offer object is used for sending and for
  // computing them.
  sp::SubnetOffer offer{fresh_nonce(), {"home"}};
  ASSERT_TRUE(platform::block_on(*rt, put_msg(peer_w(), offer)));
  auto answer = platform::block_on(*rt, get_msg(peer_r()));
  ASSERT_TRUE(answer);
  // The scripted peer uses the real side's own memberships, which gives it the same seed and epoch
  // and so lets it build proofs that verify.
  auto index = index_memberships(real.subnets);
  // Keys and nonces are given dialer first, then acceptor. The test plays the dialer, so its own
  // key and nonce lead in both.
  ExchangeKeys keys{dk, ak};
  ExchangeNonces nonces{offer.nonce, std::get<sp::SubnetOffer>(*answer).nonce};
  auto subnets = subnet_contexts({"home"}, index, keys, nonces).value();
  sp::SubnetProofs mine{build_proofs(subnets[0], SeedProofRole::Dialer)};
  ASSERT_TRUE(platform::block_on(*rt, put_msg(peer_w(), mine)));
  // The acceptor's proofs are read to keep in step with the protocol but are not checked, as this
  // test is only about what follows them.
  ASSERT_TRUE(platform::block_on(*rt, get_msg(peer_r())));

  // A member-list frame above the cap whose first bytes are a well-formed
  // seed-update frame handing over a seed for "home".
  auto updates = encode_seed_updates({{"home", {6, 6, 6}, 9}});
  Bytes raw{0x00, 0x01, 0x11, 0x71};  // 70,001
  std::uint32_t n = static_cast<std::uint32_t>(updates.size());
  // Writes n as four big-endian bytes, highest first. The update takes 27 bytes (count 4, name
  // 4+4, seed 4+3, epoch 8), so this appends 00 00 00 1b.
  for (int s = 24; s >= 0; s -= 8) raw.push_back(static_cast<std::uint8_t>(n >> s));
  raw.insert(raw.end(), updates.begin(), updates.end());
  ASSERT_TRUE(platform::block_on(*rt, peer_w().write_all(raw)));
  ASSERT_TRUE(peer_w().finish());
  t.join();
  // The result was settled by the proofs. Losing the member-list phase afterwards does not take it
  // back; it only leaves both hooks uncalled.
  EXPECT_EQ(out, SubnetSet{"home"});
  EXPECT_TRUE(log->imported.empty());
  EXPECT_TRUE(log->adopted.empty());
}

// ---- over QUIC on loopback ----------------------------------------------------------------------

class ExchangeOverQuic : public ::testing::Test {
 protected:
  std::unique_ptr<platform::Runtime> rt = platform::Runtime::start().value();

  // Relays are disabled and the socket is bound to loopback, so these tests need no network beyond
  // the machine itself.
  net::endpoint::QuicEndpoint bind(const proto::identity::SigningKey& key) {
    auto ep = platform::block_on(*rt, net::endpoint::bind(key, net::endpoint::RelayChoice::disabled(), true,
                                                          {std::string(net::endpoint::kNetAlpn)},
                                                          net::endpoint::BindMode::loopback()));
    EXPECT_TRUE(ep.has_value());
    return *ep;
  }

  // The parameters are taken by value because a coroutine keeps them in its frame across
  // suspensions, where references could dangle. The bound is passed to run() only, so waiting for
  // the connection and the handshake does not count towards it.
  static Task<Outcome> accept_side(net::endpoint::QuicEndpoint ep, VerifyingKey own, Side side,
                                   std::chrono::nanoseconds bound = kExchangeBound) {
    auto inc = co_await net::endpoint::accept_next(ep);
    // A failure before the exchange is reported as a set holding its description. It then equals
    // neither nullopt nor an expected set, and the failed check prints what went wrong.
    if (!inc) co_return SubnetSet{"accept failed"};
    auto connecting = inc->accept();
    if (!connecting) co_return SubnetSet{"accept failed"};
    auto conn = co_await connecting->established();
    if (!conn) co_return SubnetSet{"handshake failed"};
    co_return co_await run(*conn, own, SeedProofRole::Acceptor, side.subnets, side.hooks, side.addr, bound);
  }
  // Returns an IoResult where the acceptor returns a plain Outcome, because the text a failed dial
  // reports is itself under test.
  static Task<IoResult<SubnetSet>> dial_side(net::endpoint::QuicEndpoint ep, net::endpoint::EndpointAddr to,
                                             VerifyingKey own, Side side) {
    auto conn = co_await net::endpoint::dial_net(ep, to);
    if (!conn) co_return std::unexpected(IoError(ErrorKind::Other, conn.error().fmt()));
    auto r = co_await run(*conn, own, SeedProofRole::Dialer, side.subnets, side.hooks, side.addr);
    // run() gives no reason for its failure, so nullopt is turned into the fixed not-member error
    // here; a connection that could not be made keeps its own text above.
    if (!r) co_return std::unexpected(not_member_error());
    co_return std::move(*r);
  }

  std::pair<IoResult<SubnetSet>, Outcome> run_pair(const Side& d, const Side& a) {
    // Both endpoints are bound before the thread starts, so the acceptor's address is known by the
    // time the dialer asks for it.
    auto dep = bind(d.key);
    auto aep = bind(a.key);
    Outcome accepted;
    // Captures by reference, so the join has to come before the locals `aep` and `accepted` go out
    // of scope.
    std::thread acceptor([&] { accepted = platform::block_on(*rt, accept_side(aep, a.key.verifying_key(), a)); });
    auto dialed = platform::block_on(*rt, dial_side(dep, net::endpoint::local_addr(aep), d.key.verifying_key(), d));
    acceptor.join();
    return {std::move(dialed), std::move(accepted)};
  }
};

TEST_F(ExchangeOverQuic, two_members_agree) {
  Side d, a;
  // "work" is held by the dialer alone and so must be missing from both results.
  d.subnets = {member("home", {1, 2, 3}, 4), member("work", {9}, 1)};
  a.subnets = {member("home", {1, 2, 3}, 4)};
  auto [dialed, accepted] = run_pair(d, a);
  ASSERT_TRUE(dialed) << dialed.error().message;
  EXPECT_EQ(*dialed, SubnetSet{"home"});
  EXPECT_EQ(accepted, SubnetSet{"home"});
}

TEST_F(ExchangeOverQuic, a_dialer_that_is_not_a_member_fails_with_the_not_member_text) {
  Side d, a;
  // Name and epoch match the acceptor's record and only the seed differs, so the names are agreed
  // and it is the proofs that fail.
  d.subnets = {member("home", {7}, 4)};
  a.subnets = {member("home", {1, 2, 3}, 4)};
  auto [dialed, accepted] = run_pair(d, a);
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().kind, ErrorKind::Other);
  EXPECT_EQ(dialed.error().message, "seed-proof failed: peer is not a subnet member");
  EXPECT_EQ(accepted, std::nullopt);
}

TEST_F(ExchangeOverQuic, a_dialer_that_connects_and_never_opens_a_stream_is_let_go_at_the_bound) {
  Side d, a;
  a.subnets = {member("home", {1}, 1)};
  auto dep = bind(d.key);
  auto aep = bind(a.key);
  Outcome accepted = SubnetSet{"unset"};
  std::thread acceptor(
      [&] { accepted = platform::block_on(*rt, accept_side(aep, a.key.verifying_key(), a, 300ms)); });
  auto conn = platform::block_on(*rt, net::endpoint::dial_net(dep, net::endpoint::local_addr(aep)));
  ASSERT_TRUE(conn) << conn.error().fmt();
  acceptor.join();  // the connection stays open and silent all along
  EXPECT_EQ(accepted, std::nullopt);
}

}  // namespace
}  // namespace zyl::daemon::seedproofx
