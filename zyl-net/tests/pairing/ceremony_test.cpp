// The pairing ceremony over real QUIC on loopback: both halves against each
// other, every abort reason as one table, and the joiner's store rules.
#include "zyl/net/pairing/ceremony.hpp"

#include <future>

#include <gtest/gtest.h>

#include "zyl/net/endpoint.hpp"
#include "zyl/platform/runtime.hpp"

namespace zyl::net::pairing::wire {
namespace {

using namespace std::chrono_literals;

// 5 s into its step, so every step of the table is well away from an edge.
constexpr std::uint64_t kNow = 1'700'000'015;
// Integer division gives step 56'666'667, which began at 1'700'000'010. The table test divides the
// joiner's clock the same way.
constexpr std::uint64_t kStep = kNow / 30;
// Forty digits, two for each seed byte. The malformed-seed cases are this string one digit shorter
// and one digit longer.
const std::string kSeedHex = "000102030405060708090a0b0c0d0e0f10111213";

Seed seed_of(const std::string& hex) {
  Seed s{};
  // Byte i comes from digits 2i and 2i+1, so the hex must cover the whole seed; stoi throws on an
  // empty or non-hex pair.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return s;
}

store::SubnetRecord record(std::string name, std::string seed_hex, std::uint64_t epoch) {
  store::SubnetRecord r;
  r.name = std::move(name);
  r.seed_hex = std::move(seed_hex);
  r.epoch = epoch;
  r.created = "1700000000";
  return r;
}

// The expected entries are built by this same call, so a member that travelled is compared with
// one made from the same values.
store::RosterEntry member(std::string pk, std::string label = "box") {
  return store::RosterEntry{std::move(pk), "lab", std::move(label), "mid", std::nullopt, "1700000000", 2};
}

// What each side ended with.
struct Outcome {
  Result<void> joiner;
  Result<AcceptedJoiner> responder;
};

// Holds both halves of a ceremony in one process. The halves share no store: accept() gets the
// held stores and the limiter, run_joiner() the joined ones, so whatever shows up on the joiner's
// side must have crossed the connection.
class Ceremony : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialised in order of declaration, and the two
  // bind() calls below already block on this runtime. It is also destroyed after the endpoints.
  std::unique_ptr<platform::Runtime> rt = platform::Runtime::start().value();
  endpoint::QuicEndpoint joiner_ep = bind();
  endpoint::QuicEndpoint responder_ep = bind();

  // The responder's side of the test.
  store::SubnetStore held;
  store::RosterStore held_roster;
  ratelimit::RateLimiter limiter;
  // Read when respond() reaches accept(), so a test that wants a shorter bound sets it before
  // starting the responder.
  std::chrono::nanoseconds hello_bound = kHelloBound;

  // The joiner's side.
  store::SubnetStore joined;
  store::RosterStore joined_roster;

  // One member and one tombstone belong to "lab". The member of "other" is there to show that a
  // different subnet's entries stay behind.
  void SetUp() override {
    held.subnets.push_back(record("lab", kSeedHex, 7));
    held_roster.members.push_back(member(std::string(64, 'a')));
    held_roster.members.push_back(store::RosterEntry{std::string(64, 'c'), "other", "", "", std::nullopt, "1", 0});
    held_roster.tombstones.push_back(store::Tombstone{std::string(64, 'b'), "lab", "1699999999000"});
  }

  // Each call generates a key, so every endpoint has its own id. Failure throws, because this runs
  // in member initialisers and returns a value, where an ASSERT cannot be used.
  endpoint::QuicEndpoint bind() {
    auto ep = platform::block_on(*rt, endpoint::bind(proto::identity::generate_key(), endpoint::RelayChoice::disabled(),
                                                     true, {"zyl-core/pair/0"}, endpoint::BindMode::loopback()));
    if (!ep) throw std::runtime_error(ep.error().fmt());
    return *ep;
  }

  // Serves exactly one connection, on the fixed clock kNow; only the joiner's clock varies between
  // tests. Set-up failures carry the prefix "test:" so that they cannot pass for one of the
  // ceremony's own errors.
  platform::Task<Result<AcceptedJoiner>> respond() {
    auto inc = co_await endpoint::accept_next(responder_ep);
    if (!inc) co_return std::unexpected(PairingError::io("test: no incoming"));
    auto connecting = inc->accept();
    if (!connecting) co_return std::unexpected(PairingError::io("test: accept"));
    auto conn = co_await connecting->established();
    if (!conn) co_return std::unexpected(PairingError::io("test: handshake"));
    auto own = endpoint::endpoint_id(responder_ep);
    auto r = co_await accept(*conn, own, held, held_roster, limiter, kNow, hello_bound);
    co_return r;
  }

  // The strings are taken by value, so the coroutine's frame owns them however late the task runs.
  // The stores are the fixture's and are changed in place.
  platform::Task<Result<void>> join(std::string subnet, std::string code, std::uint64_t now, std::uint64_t offset,
                                    std::optional<JoinerIntro> intro) {
    auto addr = endpoint::local_addr(responder_ep);
    auto conn = co_await endpoint::connect(joiner_ep, addr, "zyl-core/pair/0");
    if (!conn) co_return std::unexpected(PairingError::io("test: connect"));
    auto own = endpoint::endpoint_id(joiner_ep);
    auto r = co_await run_joiner(*conn, own, std::move(subnet), std::move(code), joined, joined_roster, now, offset,
                                 std::move(intro));
    co_return r;
  }

  template <class T>
  Result<T> bounded(platform::Task<Result<T>> t) {
    // Two results are nested here: the outer one is empty when the 30 s ran out, the inner one is
    // the ceremony's own. A hang thus becomes an ordinary error that the test can report.
    auto r = platform::block_on(*rt, platform::within(30s, std::move(t)));
    if (!r) return std::unexpected(PairingError::io("test bound: the ceremony did not end"));
    return std::move(*r);
  }

  Outcome run(std::string subnet, std::string code, std::uint64_t joiner_now = kNow, std::uint64_t offset = 0,
              std::optional<JoinerIntro> intro = JoinerIntro{"laptop", "m-1"}) {
    // bounded() blocks its thread, so the responder needs one of its own. The launch policy
    // matters: a deferred call would start only at get(), after the joiner had already waited in
    // vain for an answer.
    auto responder = std::async(std::launch::async, [this] { return bounded(respond()); });
    auto joiner = bounded(join(std::move(subnet), std::move(code), joiner_now, offset, std::move(intro)));
    // get() waits for the responder to end, so tests may read the limiter and the stores as soon
    // as run() returns.
    return Outcome{std::move(joiner), responder.get()};
  }

  // Made from kSeedHex and not from the stored seed, so the joiner's code stays right even in the
  // cases where the responder's stored seed is malformed.
  std::string code_at(std::uint64_t step) { return code_text(seed_of(kSeedHex), step); }
};

TEST_F(Ceremony, success_hands_over_seed_epoch_and_the_subnets_roster_and_clears_the_limiter) {
  auto out = run("lab", code_at(kStep));
  // The streamed text is evaluated only if the check fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(out.joiner.has_value()) << out.joiner.error().text();
  ASSERT_TRUE(out.responder.has_value()) << out.responder.error().text();

  EXPECT_EQ(out.responder->joiner_hex, endpoint::endpoint_id_hex(joiner_ep));
  EXPECT_EQ(out.responder->subnet, "lab");
  EXPECT_EQ(out.responder->intro, (JoinerIntro{"laptop", "m-1"}));
  ASSERT_EQ(joined.subnets.size(), 1u);
  EXPECT_EQ(joined.subnets[0].name, "lab");
  EXPECT_EQ(joined.subnets[0].seed_hex, kSeedHex);
  EXPECT_EQ(joined.subnets[0].epoch, 7u);
  // Only the subnet's own members and tombstones travel.
  ASSERT_EQ(joined_roster.members.size(), 1u);
  EXPECT_EQ(joined_roster.members[0], member(std::string(64, 'a')));
  ASSERT_EQ(joined_roster.tombstones.size(), 1u);
  EXPECT_EQ(joined_roster.tombstones[0], (store::Tombstone{std::string(64, 'b'), "lab", "1699999999000"}));
  ASSERT_NE(limiter.find("lab"), nullptr);
  // Success leaves an entry in its default state; it does not remove the entry, hence the null
  // check before it.
  EXPECT_EQ(*limiter.find("lab"), ratelimit::RateLimitEntry{});
}

// One ceremony and what each side reports.
struct Case {
  const char* name;
  std::string subnet;
  std::int64_t joiner_steps;  // the joiner's clock, in steps from the responder's
  // False makes the loop pick a code that is certain to differ from the right one.
  bool right_code;
  std::string seed_hex;  // the responder's stored seed
  // Runs after the limiter has been reset for the case; empty when the case starts from a new
  // limiter.
  std::function<void(ratelimit::RateLimiter&)> before;
  // None means that this side succeeds. The two are separate because the sides do not always
  // report the same error.
  std::optional<PairingError> joiner_err, responder_err;
  // The limiter's entry for the subnet afterwards; none: no entry at all.
  std::optional<ratelimit::RateLimitEntry> entry;
};

TEST_F(Ceremony, each_outcome_gives_its_abort_its_errors_and_its_limiter_state) {
  const auto kc = PairingError::from_spake(spake::SpakeError::key_confirmation());
  const ratelimit::RateLimitEntry cleared{};
  // The second field is the time before which a new try is refused, the third the number of
  // failures: one wrong code at kNow blocks until kNow + 1.
  const ratelimit::RateLimitEntry one_failure{std::nullopt, kNow + 1, 1};
  // Lets the limiter book an attempt itself, 10 s before the ceremony. The case then expects that
  // entry unchanged, so being refused as busy neither restarts nor ends the attempt under way.
  auto active = [](ratelimit::RateLimiter& l) { (void)ratelimit::check(l, "lab", kNow - 10); };
  auto backing_off = [](ratelimit::RateLimiter& l) {
    // Written directly, to save five failed ceremonies. The wait reported is what is left at kNow:
    // (kNow + 16) - kNow = 16 s.
    l.entries["lab"] = ratelimit::RateLimitEntry{std::nullopt, kNow + 16, 5};
  };
  // With a malformed stored seed the two sides differ on purpose: the joiner sees the same key
  // confirmation error as for a wrong code, while the responder names its stored seed. The joiner
  // is not charged with a failure either, so the entry ends cleared.
  const std::vector<Case> cases = {
      {"same step", "lab", 0, true, kSeedHex, {}, {}, {}, cleared},
      {"joiner one step ahead", "lab", 1, true, kSeedHex, {}, {}, {}, cleared},
      {"joiner one step behind", "lab", -1, true, kSeedHex, {}, {}, {}, cleared},
      // No code was tried before the Abort: the back-off stays as it was.
      {"two steps ahead: Abort 3", "lab", 2, true, kSeedHex, {}, PairingError::step_outside_window(),
       PairingError::step_outside_window(), cleared},
      {"two steps behind: Abort 3", "lab", -2, true, kSeedHex, {}, PairingError::step_outside_window(),
       PairingError::step_outside_window(), cleared},
      {"wrong code: Abort 6 both sides", "lab", 0, false, kSeedHex, {}, kc, kc, one_failure},
      {"unknown subnet: Abort 4, limiter untouched", "elsewhere", 0, true, kSeedHex, {},
       PairingError::unknown_subnet("elsewhere"), PairingError::unknown_subnet("elsewhere"), std::nullopt},
      {"busy: Abort 1", "lab", 0, true, kSeedHex, active, PairingError::refused(CeremonyRefusal::busy()),
       PairingError::refused(CeremonyRefusal::busy()), ratelimit::RateLimitEntry{kNow - 10, 0, 0}},
      {"backing off: Abort 2 with the rest", "lab", 0, true, kSeedHex, backing_off,
       PairingError::refused(CeremonyRefusal::retry_in(16)), PairingError::refused(CeremonyRefusal::retry_in(16)),
       ratelimit::RateLimitEntry{std::nullopt, kNow + 16, 5}},
      {"seed of 39 hex: Abort 5, no guess", "lab", 0, true, kSeedHex.substr(0, 39), {}, kc,
       PairingError::protocol("stored seed is malformed"), cleared},
      {"seed of 41 hex: Abort 5, no guess", "lab", 0, true, kSeedHex + "0", {}, kc,
       PairingError::protocol("stored seed is malformed"), cleared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limiter and the joiner's stores carry over from one ceremony to the next, so each case
    // starts them afresh; otherwise a failure in one case would have the next one refused.
    limiter = ratelimit::new_limiter();
    held.subnets[0].seed_hex = c.seed_hex;
    joined = {};
    joined_roster = {};
    if (c.before) c.before(limiter);
    // A negative shift works through unsigned wrap-around: -2 steps is -60, which becomes 2^64 -
    // 60, and adding it to 1'700'000'015 wraps to 1'699'999'955.
    const std::uint64_t jnow = kNow + static_cast<std::uint64_t>(c.joiner_steps * 30);
    // The code belongs to the joiner's own step, so two steps behind it is the right code for
    // 56'666'665. What fails there is the distance between the steps, not the code.
    const std::uint64_t jstep = jnow / 30;
    auto code = code_at(jstep);
    // The right code could itself be "000000"; "000001" is then the wrong one.
    if (!c.right_code) code = code == "000000" ? "000001" : "000000";

    auto out = run(c.subnet, code, jnow);
    if (c.joiner_err) {
      ASSERT_FALSE(out.joiner.has_value());
      EXPECT_EQ(out.joiner.error(), *c.joiner_err) << out.joiner.error().text();
      // A joiner that fails must leave both of its stores as they were, whichever abort ended the
      // ceremony.
      EXPECT_TRUE(joined.subnets.empty());
      EXPECT_EQ(joined_roster, store::RosterStore{});
    } else {
      EXPECT_TRUE(out.joiner.has_value()) << out.joiner.error().text();
      EXPECT_EQ(joined.subnets.size(), 1u);
    }
    if (c.responder_err) {
      ASSERT_FALSE(out.responder.has_value());
      EXPECT_EQ(out.responder.error(), *c.responder_err) << out.responder.error().text();
    } else {
      EXPECT_TRUE(out.responder.has_value()) << out.responder.error().text();
    }
    // Looks up the subnet the joiner asked for, so the unknown-subnet case checks that no entry
    // was made for "elsewhere".
    const auto* e = limiter.find(c.subnet);
    if (c.entry) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(*e, *c.entry);
    } else {
      EXPECT_EQ(e, nullptr);
    }
  }
}

TEST_F(Ceremony, a_retry_with_step_offset_one_announces_the_previous_step_and_step_zero_stays_zero) {
  // The joiner's clock moved into the next step after the code was read.
  auto out = run("lab", code_at(kStep), kNow + 30, 1);
  // The clock at kNow + 30 is in step 56'666'668; offset 1 takes it back to 56'666'667, the step
  // the code was read in.
  EXPECT_TRUE(out.joiner.has_value()) << out.joiner.error().text();
  EXPECT_TRUE(out.responder.has_value()) << out.responder.error().text();
  // Offset 1 at step 0 announces 0, not the largest step: outside the window.
  joined = {};
  // A clock of 10 s is in step 0, since 10 / 30 is 0. The limiter is not reset in between: the
  // success above cleared it, so this run is not refused as busy.
  auto far = run("lab", code_at(0), 10, 1);
  ASSERT_FALSE(far.joiner.has_value());
  EXPECT_EQ(far.joiner.error(), PairingError::step_outside_window());
}

TEST_F(Ceremony, a_joiner_that_holds_the_subnet_keeps_its_seed_and_epoch_and_still_takes_the_roster) {
  // A well-formed seed and an epoch that both differ from the responder's, so overwriting either
  // one would show. The code still comes from the responder's seed, and so the ceremony itself
  // succeeds.
  joined.subnets.push_back(record("lab", std::string(40, 'f'), 99));
  // Also covers a joiner that sends no introduction: the responder must report none, not an empty
  // one.
  auto out = run("lab", code_at(kStep), kNow, 0, std::nullopt);
  ASSERT_TRUE(out.joiner.has_value()) << out.joiner.error().text();
  ASSERT_TRUE(out.responder.has_value());
  EXPECT_EQ(out.responder->intro, std::nullopt);
  ASSERT_EQ(joined.subnets.size(), 1u);
  EXPECT_EQ(joined.subnets[0].seed_hex, std::string(40, 'f'));
  EXPECT_EQ(joined.subnets[0].epoch, 99u);
  EXPECT_EQ(joined_roster.members.size(), 1u);
  EXPECT_EQ(joined_roster.tombstones.size(), 1u);
}

TEST_F(Ceremony, a_seed_frame_too_large_for_a_frame_aborts_before_done_and_does_not_count_against_the_joiner) {
  // Each entry has a distinct 64-digit key and a 100-byte label. The labels alone come to 60,000
  // bytes, and even at 32 bytes a key the keys add 19,200, which is past the 65,536 limit.
  for (int i = 0; i < 600; ++i) held_roster.members.push_back(member(fmt::format("{:064x}", i), std::string(100, 'l')));
  auto out = run("lab", code_at(kStep));
  ASSERT_FALSE(out.responder.has_value());
  // Only the start and the end of the text are checked, because the size between them depends on
  // how the roster is encoded.
  EXPECT_TRUE(out.responder.error().detail.starts_with("seed frame of ")) << out.responder.error().text();
  EXPECT_TRUE(out.responder.error().detail.ends_with(" bytes exceeds the 65536-byte frame limit"));
  ASSERT_FALSE(out.joiner.has_value());
  // Not "wrong code": both tags had checked out.
  EXPECT_EQ(out.joiner.error(), PairingError::protocol("responder failed after key confirmation"));
  EXPECT_TRUE(joined.subnets.empty());
  EXPECT_EQ(joined_roster, store::RosterStore{});
  // The joiner's code was right: the fault is the responder's.
  ASSERT_NE(limiter.find("lab"), nullptr);
  EXPECT_EQ(*limiter.find("lab"), ratelimit::RateLimitEntry{});
}

TEST_F(Ceremony, a_dialler_that_never_sends_hello_is_dropped_at_the_hello_bound_without_touching_the_limiter) {
  // Set before the responder's thread starts, which reads it.
  hello_bound = 300ms;
  auto responder = std::async(std::launch::async, [this] { return bounded(respond()); });
  auto silent = [](endpoint::QuicEndpoint from, endpoint::EndpointAddr to) -> platform::Task<std::optional<Connection>> {
    auto conn = co_await endpoint::connect(from, to, "zyl-core/pair/0");
    if (!conn) co_return std::nullopt;
    co_return *conn;
  };
  // The connection is kept in this variable while the responder waits, so that the bound ends the
  // wait and not a dialler that went away.
  auto conn = platform::block_on(*rt, silent(joiner_ep, endpoint::local_addr(responder_ep)));
  ASSERT_TRUE(conn.has_value());
  auto r = responder.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PairingError::io("no Hello within 300ms"));
  // Not even a cleared entry: without a Hello there is no subnet name to file one under.
  EXPECT_TRUE(limiter.entries.empty());
}

// Copies one direction byte for byte until it ends.
platform::Task<void> pump(RecvStream from, SendStream to) {
  for (;;) {
    auto c = co_await from.read_chunk();
    // A failed read and the end of the stream both leave the loop, and both lead to finish(), so
    // the far side sees this direction end too.
    if (!c || !*c) break;
    if (!co_await to.write_all(**c)) break;
  }
  (void)co_await to.finish();
}

// Takes the joiner's connection, dials the responder itself and relays
// every byte of the one stream both ways.
platform::Task<bool> relay(endpoint::QuicEndpoint mitm, endpoint::EndpointAddr responder) {
  auto inc = co_await endpoint::accept_next(mitm);
  if (!inc) co_return false;
  auto connecting = inc->accept();
  if (!connecting) co_return false;
  auto from_joiner = co_await connecting->established();
  if (!from_joiner) co_return false;
  // The relay ends up with two separate connections, and on each of them the peer's identity is
  // the relay's own, not that of the other half.
  auto to_responder = co_await endpoint::connect(mitm, responder, "zyl-core/pair/0");
  if (!to_responder) co_return false;
  // A QUIC peer learns of a stream only when something arrives on it, so this waits for the
  // joiner's first bytes before the matching stream is opened.
  auto j = co_await from_joiner->accept_bi();
  if (!j) co_return false;
  auto r = co_await to_responder->open_bi();
  if (!r) co_return false;
  platform::TaskSet<void> pumps(co_await asio::this_coro::executor);
  // The pairs are (send, receive), so the streams are crossed: what is received from the joiner is
  // sent to the responder, and the reverse below.
  pumps.spawn(pump(std::move(j->second), std::move(r->first)));
  pumps.spawn(pump(std::move(r->second), std::move(j->first)));
  // Both connections are locals of this coroutine, so it must not return before both directions
  // have ended.
  while (co_await pumps.next()) {
  }
  co_return true;
}

TEST_F(Ceremony, a_man_in_the_middle_relaying_every_byte_fails_key_confirmation_even_with_the_right_code) {
  auto mitm = bind();
  auto responder = std::async(std::launch::async, [this] { return bounded(respond()); });
  // The lambda refers to mitm. If an ASSERT returns early, futures from std::async wait in their
  // destructors, and they are destroyed before mitm because they were declared after it.
  auto relayed = std::async(std::launch::async, [&] {
    auto r = platform::block_on(*rt, platform::within(30s, relay(mitm, endpoint::local_addr(responder_ep))));
    return r.value_or(false);
  });
  // The captures live in the closure, not in the coroutine's frame, so the lambda needs a name
  // that outlasts the task; one called as a temporary would leave the references dangling.
  auto through_mitm = [&]() -> platform::Task<Result<void>> {
    auto addr = endpoint::local_addr(mitm);
    auto conn = co_await endpoint::connect(joiner_ep, addr, "zyl-core/pair/0");
    if (!conn) co_return std::unexpected(PairingError::io("test: connect"));
    auto own = endpoint::endpoint_id(joiner_ep);
    std::optional<JoinerIntro> intro;
    std::string subnet = "lab";
    std::string code = code_at(kStep);
    auto r = co_await run_joiner(*conn, own, std::move(subnet), std::move(code), joined, joined_roster, kNow, 0,
                                 std::move(intro));
    co_return r;
  };
  auto joiner = bounded(through_mitm());
  const auto kc = PairingError::from_spake(spake::SpakeError::key_confirmation());
  ASSERT_FALSE(joiner.has_value());
  // The code is right and the bytes are unaltered, so the one difference from the success case is
  // the connection each half holds. The tags must therefore depend on that, or this would succeed.
  EXPECT_EQ(joiner.error(), kc);
  auto r = responder.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kc);
  // Shows that the relay ran until both directions had ended, so the failure does not come from a
  // relay that never got going.
  EXPECT_TRUE(relayed.get());
  EXPECT_TRUE(joined.subnets.empty());
}

}  // namespace
}  // namespace zyl::net::pairing::wire
