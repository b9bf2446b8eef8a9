// The joining side against a responder whose clock the test sets: the retry
// against the previous step, what a join writes, and how each failure reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pairing/support.hpp"
#include "support/silent_udp.hpp"
#include "zyl/net/pairing/ceremony.hpp"
#include "zyl/platform/stderr.hpp"
#include "zyl/store/peeraddrs.hpp"
#include "zyl/store/roster.hpp"

namespace zyl::testsupport {
namespace {

// Takes the next connection and closes it the moment its handshake ends, as
// a seed holder busy with another ceremony does.
platform::Task<bool> turn_away(Endpoints& eps) {
  // No connection gives false, so the caller can tell a responder that was never reached from one
  // that closed its connection.
  auto conn = co_await eps.accept_one();
  if (!conn) co_return false;
  conn->close(ph::kBusyCode, ph::kBusyReason);
  co_return true;
}

// Plays both ends of a pairing in one process. The joiner goes by tclock and writes its stores
// under the test's home folder, while the responder works from the in-memory members below and is
// handed its time by serve. The two clocks are independent, so a test can put them in different
// steps.
class Join : public PairingHome {
 protected:
  Endpoints eps;
  // The seed holder's side, in memory.
  store::SubnetStore held;
  store::RosterStore held_roster;
  // Shared by all ceremonies of a test, so a failure in the first one counts against the retry.
  // Tests also plant an entry here to start with failures or a back-off already on record.
  net::pairing::ratelimit::RateLimiter limiter = net::pairing::ratelimit::new_limiter();
  // In seconds, and fixed: it does not advance with real time. Dividing it by 30 gives the
  // responder's step.
  std::uint64_t responder_now = kClockStart;

  void SetUp() override {
    PairingHome::SetUp();
    held.subnets.push_back(record("lab", kSeedHex, 5));
    // An unrelated member, there to show that the seed holder's roster reaches the joiner. The
    // seed holder has no entry for itself here, which decides how the joiner records it.
    held_roster.members.push_back(
        store::RosterEntry{std::string(64, 'a'), "lab", "peer", "mid-a", std::nullopt, "1700000000", 1});
  }

  // Serves `count` ceremonies, the responder's clock 2 s later for each.
  platform::Task<std::vector<wire::Result<wire::AcceptedJoiner>>> serve(int count) {
    std::vector<wire::Result<wire::AcceptedJoiner>> out;
    // A failed ceremony is recorded like a good one and the loop goes on, because the joiner's
    // retry arrives as a connection of its own.
    for (int i = 0; i < count; ++i) {
      auto conn = co_await eps.accept_one();
      if (!conn) break;
      auto own = ep::endpoint_id(eps.responder);
      // The first ceremony runs at responder_now and the retry at responder_now + 2. Waits that
      // the limiter reports are therefore exact numbers, whatever the real delay was.
      const std::uint64_t t = responder_now + 2 * static_cast<std::uint64_t>(i);
      auto r = co_await wire::accept(*conn, own, held, held_roster, limiter, t);
      out.push_back(std::move(r));
    }
    co_return out;
  }

  // What one run leaves to check: the joiner's outcome, the responder's result for each ceremony
  // in order, and the text both wrote to standard error.
  struct Ran {
    std::expected<std::string, daemon::PairJoinError> joined;
    std::vector<wire::Result<wire::AcceptedJoiner>> served;
    std::string lines;
  };
  // `ceremonies` has to match the connections the joiner will make. With too many, serve waits for
  // a connection that never comes; with 0 it returns at once and nobody answers.
  Ran run(const std::string& code, int ceremonies) {
    platform::StderrCapture cap;
    // The responder needs a thread of its own because pair_join blocks this one until the join
    // ends, and the two must talk to each other meanwhile.
    auto responder = std::async(std::launch::async, [this, ceremonies] {
      // If the 60 s pass first, the results gathered so far are lost and an empty vector comes
      // back, so a check on served.size() fails instead of the test hanging.
      auto r = platform::block_on(*eps.rt, platform::within(60s, serve(ceremonies)));
      return r ? std::move(*r) : std::vector<wire::Result<wire::AcceptedJoiner>>{};
    });
    auto joined = platform::block_on(*eps.rt, ph::pair_join(eps.joiner, "lab", code, ep::local_addr(eps.responder)));
    // Wait for the responder before reading the capture, so that whatever it writes is in the text
    // too.
    auto served = responder.get();
    return Ran{std::move(joined), std::move(served), cap.text()};
  }
};

TEST_F(Join, a_code_read_just_before_the_step_changed_is_taken_on_the_retry_and_the_join_is_saved) {
  // The member read the code in the responder's step; the joiner's clock is
  // already in the next one.
  const std::uint64_t step = responder_now / 30;
  // One whole step ahead: if the responder is in step S, the joiner is in S + 1. The code belongs
  // to S, so the first attempt fails and the retry against the previous step, S again, matches.
  tclock.secs->store(responder_now + 30);
  auto ran = run(code_at(step), 2);
  ASSERT_TRUE(ran.joined.has_value()) << ran.joined.error().display();
  EXPECT_EQ(*ran.joined, "joined subnet 'lab'");
  EXPECT_EQ(ran.lines, "(code had just rotated \u2014 accepted against the previous step)\n");
  ASSERT_EQ(ran.served.size(), 2u);
  EXPECT_FALSE(ran.served[0].has_value());
  EXPECT_TRUE(ran.served[1].has_value());

  const std::string holder = ep::endpoint_id_hex(eps.responder);
  const std::string self = ep::endpoint_id_hex(eps.joiner);
  auto subnets = store::subnet::load();
  ASSERT_EQ(subnets.subnets.size(), 1u);
  EXPECT_EQ(subnets.subnets[0].name, "lab");
  EXPECT_EQ(subnets.subnets[0].seed_hex, kSeedHex);
  EXPECT_EQ(subnets.subnets[0].epoch, 5u);
  // The file holds the subnet's seed, so its owner alone may read or write it. The mask leaves
  // just the permission bits to compare.
  EXPECT_EQ(std::filesystem::status(store::perch::subnet_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto roster = store::roster::load();
  // The order is fixed: the members received from the seed holder, then the seed holder itself,
  // then this node.
  ASSERT_EQ(roster.members.size(), 3u);
  EXPECT_EQ(roster.members[0].pubkey_hex, std::string(64, 'a'));
  const auto& seed_holder = roster.members[1];
  EXPECT_EQ(seed_holder.pubkey_hex, holder);
  EXPECT_EQ(seed_holder.subnet, "lab");
  // The received roster had no entry for the seed holder, so the joiner made this one and knows no
  // label for it. The time in it comes from the joiner's clock, 30 s ahead of the responder's.
  EXPECT_EQ(seed_holder.label, "");
  EXPECT_EQ(seed_holder.last_seen, std::to_string(responder_now + 30));
  ASSERT_TRUE(seed_holder.address.has_value());
  EXPECT_EQ((*seed_holder.address)["node_id"], holder);
  EXPECT_EQ((*seed_holder.address)["direct_addresses"].size(), 1u);
  const auto& own = roster.members[2];
  EXPECT_EQ(own.pubkey_hex, self);
  EXPECT_EQ(own.label, "test-box");
  EXPECT_EQ(own.address, std::nullopt);
  EXPECT_EQ(own.lease_epoch, 0u);

  // The address is kept twice, in the roster entry and in the peer address store, and the two must
  // agree.
  auto addrs = store::peeraddrs::load(store::peeraddrs::path());
  ASSERT_EQ(addrs.addrs.count(holder), 1u);
  EXPECT_EQ(addrs.addrs[holder], *seed_holder.address);
}

TEST_F(Join, a_store_that_cannot_be_read_fails_the_join_before_the_seed_holder_is_asked) {
  const std::filesystem::path subnets = store::perch::subnet_path(),
                              roster = store::perch::roster_path();
  struct Case {
    std::filesystem::path unreadable, untouched;
  };
  // Each store takes a turn as the unreadable one, while the other must not be created. This
  // catches a join that checks one store and writes it before looking at the second.
  for (const auto& c : {Case{roster, subnets}, Case{subnets, roster}}) {
    SCOPED_TRACE(c.unreadable.filename().string());
    // Without this, the roster left unreadable by the first case would still exist in the second,
    // where it is the file that must be absent.
    std::filesystem::remove_all(store::perch::identity_dir());
    const std::string text = write_unreadable(c.unreadable);
    // No ceremony is served, so an error that names the file, and not a failed connection, shows
    // that the stores were read before dialling.
    auto ran = run(code_at(tclock.step()), 0);
    ASSERT_FALSE(ran.joined.has_value());
    const std::string said = ran.joined.error().display();
    EXPECT_NE(said.find(c.unreadable.string()), std::string::npos) << said;
    EXPECT_NE(said.find("file larger than"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(c.untouched));
    // The failed join must leave the unreadable file as it was, byte for byte, and not replace it
    // with a fresh store.
    EXPECT_EQ(read_file(c.unreadable), text);
  }
}

TEST_F(Join, a_wrong_code_fails_both_attempts_as_wrong_code_and_writes_nothing) {
  auto ran = run(wrong_code(tclock.step()), 2);
  ASSERT_FALSE(ran.joined.has_value());
  EXPECT_EQ(ran.joined.error().display(), "pairing confirmation failed (wrong code?)");
  EXPECT_EQ(ran.joined.error().class_name(), "wrong-code");
  // Both attempts reached the responder: one for the joiner's current step and one for the step
  // before.
  EXPECT_EQ(ran.served.size(), 2u);
  EXPECT_EQ(ran.lines, "");
  EXPECT_FALSE(std::filesystem::exists(store::perch::subnet_path()));
  EXPECT_FALSE(std::filesystem::exists(store::perch::roster_path()));
  EXPECT_FALSE(std::filesystem::exists(store::peeraddrs::path()));
}

TEST_F(Join, a_wrong_code_whose_retry_the_back_off_refused_is_still_a_wrong_code_with_the_wait) {
  // Three failures already: the next one backs off 8 s, longer than the
  // retry pause. The first attempt did test the code.
  limiter.entries["lab"] = net::pairing::ratelimit::RateLimitEntry{std::nullopt, 0, 3};
  // The first ceremony fails at responder_now, the fourth failure on record, which blocks the
  // subnet until responder_now + 8. The retry is served at responder_now + 2, so 8 - 2 = 6 s are
  // left to wait.
  auto ran = run(wrong_code(tclock.step()), 2);
  ASSERT_FALSE(ran.joined.has_value());
  EXPECT_EQ(ran.joined.error().display(), "pairing confirmation failed (wrong code?) \u2014 retry in 6s");
  EXPECT_EQ(ran.joined.error().class_name(), "wrong-code");
  EXPECT_EQ(ran.joined.error().retry_after_secs, std::optional<std::uint64_t>(6));
}

// A seed holder that turns the joiner away because it pairs another machine.
TEST_F(Join, a_busy_seed_holder_is_reported_busy_with_a_retry_not_as_missing) {
  // Uses turn_away in place of run, since serve would carry out a real ceremony.
  auto responder = std::async(std::launch::async, [this] {
    return platform::block_on(*eps.rt, platform::within(60s, turn_away(eps)));
  });
  auto joined = platform::block_on(*eps.rt, ph::pair_join(eps.joiner, "lab", code_at(tclock.step()),
                                                          ep::local_addr(eps.responder)));
  auto closed = responder.get();
  // The outer value says the 60 s were not exceeded, the inner one that a connection came and was
  // closed.
  ASSERT_TRUE(closed && *closed);
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().class_name(), "rate-limited");
  // Busy shares its class with the back-off but has no number of seconds to give; callers must
  // cope with the class coming without a wait.
  EXPECT_EQ(joined.error().retry_after_secs, std::nullopt);
  EXPECT_EQ(joined.error().display(),
            "responder busy with another ceremony \u2014 retry once it is done (within a minute)");
  EXPECT_FALSE(std::filesystem::exists(store::perch::subnet_path()));
}

// Nothing answers at the given address: the connect step gives up at its
// bound, as a dial does, well before the ceremony's 60 s.
TEST_F(Join, an_address_where_nothing_answers_fails_at_the_connect_bound) {
  testsupport::SilentUdpPort port;
  ASSERT_NE(port.port(), 0);
  auto silent = ep::local_addr(eps.responder);
  const std::string where = port.where();
  // Keeps the responder's endpoint id and swaps just the direct addresses, so the dial goes to the
  // silent port.
  silent.direct = {platform::quic::SocketAddress::parse(where).value()};
  auto joined = platform::block_on(*eps.rt, ph::pair_join(eps.joiner, "lab", code_at(tclock.step()), silent));
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().class_name(), "no-seed-holder");
  EXPECT_EQ(joined.error().display(),
            fmt::format("no seed-holder found: connect failed: no answer from {} within 10s", where));
}

// The rendezvous needs local-network lookup; without it the join ends at
// the first probe instead of searching for 75 s.
TEST_F(Join, a_meet_without_local_lookup_fails_at_once_and_says_why) {
  // The precondition of this test: with lookup on, the join would start a real search.
  ASSERT_FALSE(eps.joiner.has_address_lookup());
  const auto start = std::chrono::steady_clock::now();
  auto joined =
      platform::block_on(*eps.rt, ph::pair_join(eps.joiner, "lab", code_at(tclock.step()), std::nullopt));
  ASSERT_FALSE(joined.has_value());
  // A loose bound on purpose: it shows that the search did not run its full length without
  // depending on the machine's speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, ph::kRendezvousGiveUp);
  EXPECT_EQ(joined.error().class_name(), "no-seed-holder");
  EXPECT_THAT(joined.error().display(), ::testing::StartsWith("no seed-holder found: rendezvous meet: "));
  EXPECT_THAT(joined.error().display(),
              ::testing::HasSubstr("local-network lookup is off on this node, so no seed holder can be found by "
                                   "subnet name; give the seed holder's address"));
}

TEST_F(Join, a_refusal_on_the_first_attempt_is_not_retried) {
  // The second field is the time until which the subnet is refused. The ceremony is served at
  // responder_now, so exactly 16 s remain.
  limiter.entries["lab"] = net::pairing::ratelimit::RateLimitEntry{std::nullopt, responder_now + 16, 4};
  auto ran = run(code_at(tclock.step()), 1);
  ASSERT_FALSE(ran.joined.has_value());
  EXPECT_EQ(ran.joined.error().display(), "rate-limited \u2014 retry in 16s");
  EXPECT_EQ(ran.served.size(), 1u);
  // The back-off entry stays in the limiter, yet the next answer is about the missing subnet: that
  // check takes precedence over the wait.
  held.subnets.clear();
  ran = run(code_at(tclock.step()), 1);
  ASSERT_FALSE(ran.joined.has_value());
  EXPECT_EQ(ran.joined.error().display(), "responder holds no subnet 'lab'");
}

// Needs no fixture: the mapping functions are called directly, with no network or home folder.
TEST(PairJoinErrors, each_pairing_error_maps_to_its_join_error_and_text) {
  namespace spk = net::pairing::spake;
  struct Case {
    wire::PairingError in;
    std::string text;
    std::string_view cls;
    std::optional<std::uint64_t> secs;
  };
  // I/O and protocol errors keep their own text under "other". Both SPAKE failures, a corrupt
  // message and a failed confirmation, read as a wrong code. A wait appears solely where the
  // refusal brought one.
  const std::vector<Case> cases = {
      {wire::PairingError::io("read len: reset"), "read len: reset", "other", {}},
      {wire::PairingError::protocol("expected Seed, got Abort"), "expected Seed, got Abort", "other", {}},
      {wire::PairingError::refused(wire::CeremonyRefusal::retry_in(16)), "rate-limited \u2014 retry in 16s",
       "rate-limited", 16},
      {wire::PairingError::refused(wire::CeremonyRefusal::busy()),
       "responder busy with another ceremony \u2014 retry once it is done (within a minute)", "rate-limited", {}},
      {wire::PairingError::step_outside_window(), "TOTP step rejected \u2014 check this machine's clock", "clock-skew",
       {}},
      {wire::PairingError::unknown_subnet("lab"), "responder holds no subnet 'lab'", "unknown-subnet", {}},
      {wire::PairingError::from_spake(spk::SpakeError::handshake("corrupt message")),
       "pairing confirmation failed (wrong code?)", "wrong-code", {}},
      {wire::PairingError::from_spake(spk::SpakeError::key_confirmation()),
       "pairing confirmation failed (wrong code?)", "wrong-code", {}},
  };
  for (const auto& c : cases) {
    auto e = ph::join_error_from(c.in);
    EXPECT_EQ(ph::describe_pair_error(e), c.text);
    EXPECT_EQ(e.class_name(), c.cls);
    EXPECT_EQ(e.retry_after_secs, c.secs);
  }
  EXPECT_EQ(ph::ceremony_timeout_error().display(), "ceremony exceeded 60s");
  EXPECT_EQ(ph::dial_error(ep::EndpointError::connect("timed out")).display(),
            "no seed-holder found: connect failed: timed out");
  // Turned away busy while the connection was being made.
  auto busy = ph::dial_error(ep::EndpointError::connect("closed by peer: code 1, reason \"pairing busy\""));
  // A dial error carries its cause as text, so the busy close has to be recognised from that text.
  // Otherwise it would read as a missing seed holder, like the timeout above.
  EXPECT_EQ(busy.class_name(), "rate-limited");
  EXPECT_EQ(busy.retry_after_secs, std::nullopt);
  // The text nests from the outside in: the step of the join that failed, then the store's own
  // error, then the cause.
  EXPECT_EQ(ph::seed_save_error(store::SubnetError{store::SubnetError::Kind::Io, "disk full"}).display(),
            "seed save: subnet store io: disk full");
  EXPECT_EQ(ph::roster_save_error(store::RosterError{"disk full"}).display(), "roster save: roster store io: disk full");
}

}  // namespace
}  // namespace zyl::testsupport
