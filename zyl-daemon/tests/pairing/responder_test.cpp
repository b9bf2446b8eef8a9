// The responding side: a ceremony that ends at each step releases the
// node-wide gate and writes its one marker line; a successful one records
// the joiner; a Hello meanwhile is turned away as busy; silent pairing
// connections take no gate and only a capped number of places.
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "nethost/fixture.hpp"
#include "pairing/support.hpp"
#include "zyl/net/pairing/ceremony.hpp"
#include "zyl/platform/stderr.hpp"
#include "zyl/store/peeraddrs.hpp"
#include "zyl/store/roster.hpp"

namespace zyl::testsupport {
namespace {

// How a joiner behaves, run on the joiner's endpoint. It gives back what it
// holds (connection, stream) so that a joiner that stalls keeps it open
// until the responder has ended.
using Held = std::shared_ptr<void>;
using Script = std::function<platform::Task<Held>(Endpoints&, std::uint64_t step)>;

platform::Task<Held> send_raw_hello(Endpoints& e, std::string subnet, std::uint64_t step,
                                                            bool as_done) {
  auto c = co_await e.dial();
  if (!c) co_return nullptr;
  auto s = co_await c->open_bi();
  if (!s) co_return nullptr;
  auto body = as_done ? wire::encode_done(true) : wire::encode_hello(subnet, step, std::nullopt);
  (void)co_await wire::write_frame(s->first, body);
  struct Streams {
    ep::Connection conn;
    platform::quic::SendStream tx;
    platform::quic::RecvStream rx;
  };
  auto held = std::make_shared<Streams>(Streams{*c, std::move(s->first), std::move(s->second)});
  co_return held;
}

platform::Task<Held> join_with(Endpoints& e, std::string subnet, std::string code,
                                                       std::uint64_t now) {
  auto c = co_await e.dial();
  if (!c) co_return nullptr;
  store::SubnetStore subnets;
  store::RosterStore roster;
  auto own = ep::endpoint_id(e.joiner);
  std::optional<wire::JoinerIntro> intro = wire::JoinerIntro{"laptop", "m-1"};
  (void)co_await wire::run_joiner(*c, own, std::move(subnet), std::move(code), subnets, roster, now, 0,
                                  std::move(intro));
  co_return nullptr;  // the connection goes once the ceremony ended
}

class Responder : public PairingHome {
 protected:
  Endpoints eps;
  ph::LimiterHandle limiter = ph::new_limiter_handle();
  // The ceremony, the Hello, the close wait, the summary window, the
  // joiner's silence after its Hello.
  ph::ResponderBounds bounds{1s, 300ms, 100ms, ph::kDropSummary, 300ms};

  // Runs one ceremony against the script; the marker lines it wrote.
  std::string run(const Script& script) {
    platform::StderrCapture cap;
    auto responder = std::async(std::launch::async, [this] {
      auto conn = platform::block_on(*eps.rt, eps.accept_one());
      if (!conn) return false;
      auto own = ep::endpoint_id(eps.responder);
      auto task = ph::run_ceremony(*conn, own, limiter, bounds);
      auto ended = platform::block_on(*eps.rt, platform::within(30s, std::move(task)));
      return ended.has_value();
    });
    auto held = platform::block_on(*eps.rt, script(eps, tclock.step()));
    EXPECT_TRUE(responder.get()) << "the ceremony did not end";
    held.reset();
    // The meets of nodes that earlier tests left running write lines of
    // their own meanwhile.
    std::string lines;
    std::istringstream in(cap.text());
    for (std::string line; std::getline(in, line);)
      if (!line.starts_with("PAIR_MEET_")) lines += line + "\n";
    return lines;
  }
};

struct Case {
  const char* name;
  Script script;
  std::string line;  // the marker line written, without its line feed
  std::uint32_t failures = 0;  // counted by the limiter for "lab" afterwards
};

TEST_F(Responder, a_ceremony_that_ends_at_any_step_releases_the_gate_and_writes_one_line) {
  hold_subnet("lab");
  write_file(store::perch::identity_dir() / "attachment.json", R"({"detached": ["gone"]})");
  hold_subnet("gone");
  const std::uint64_t now = tclock.secs->load();
  const std::vector<Case> cases = {
      {"silent dialler, cut at the Hello bound",
       [](Endpoints& e, std::uint64_t) -> platform::Task<Held> {
         auto c = co_await e.dial();
         co_await platform::sleep_for(500ms);
         co_return std::make_shared<std::optional<ep::Connection>>(std::move(c));
       },
       "PAIRING_ATTEMPT_FAIL: pairing wire io: no Hello within 300ms"},
      {"another frame in place of Hello",
       [](Endpoints& e, std::uint64_t s) { return send_raw_hello(e, "lab", s, true); },
       "PAIRING_ATTEMPT_FAIL: pairing wire protocol error: expected Hello, got Done"},
      {"unknown subnet", [now](Endpoints& e, std::uint64_t) { return join_with(e, "nope", "000000", now); },
       "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet nope"},
      {"detached subnet is unknown", [now](Endpoints& e, std::uint64_t) { return join_with(e, "gone", "0", now); },
       "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet gone"},
      {"a subnet name that would forge a line is escaped",
       [now](Endpoints& e, std::uint64_t) { return join_with(e, "x\nPAIRED: forged\x1b[2J", "0", now); },
       "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet x\\nPAIRED: forged\\x1b[2J"},
      {"step two away",
       [now](Endpoints& e, std::uint64_t s) { return join_with(e, "lab", code_at(s + 2), now + 60); },
       "PAIRING_ATTEMPT_FAIL: pairing rejected: TOTP step outside the \u00b11 window"},
      {"wrong code", [now](Endpoints& e, std::uint64_t s) { return join_with(e, "lab", wrong_code(s), now); },
       "PAIRING_ATTEMPT_FAIL: key confirmation failed \u2014 pairing aborted", 1},
      // It tried no code: the gate is let go at the silence bound, and the
      // subnet's back-off does not grow.
      {"silent after its Hello, cut at the silence bound",
       [](Endpoints& e, std::uint64_t s) -> platform::Task<Held> {
         auto held = co_await send_raw_hello(e, "lab", s, false);
         co_await platform::sleep_for(1500ms);
         co_return held;
       },
       "PAIRING_ATTEMPT_FAIL: pairing wire io: no Spake1 within 300ms"},
      {"a subnet name past 256 bytes is cut in the line",
       [now](Endpoints& e, std::uint64_t) { return join_with(e, std::string(60'000, 'n'), "0", now); },
       "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet " + std::string(256 - 33, 'n') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a limiter that lets the subnet in, and with no
    // drop told lately.
    limiter = ph::new_limiter_handle();
    auto lines = run(c.script);
    EXPECT_EQ(lines, c.line + "\n");
    const auto* entry = limiter->limiter.find("lab");
    EXPECT_EQ(entry ? entry->failures : 0u, c.failures);
    EXPECT_FALSE(limiter->mu.locked());
    EXPECT_TRUE(limiter->mu.try_lock().has_value());
  }
  // None of them wrote a roster.
  EXPECT_FALSE(std::filesystem::exists(store::perch::roster_path()));
}

TEST_F(Responder, success_records_the_joiner_drops_its_tombstones_and_keeps_an_existing_entry) {
  hold_subnet("lab");
  const std::string joiner_hex = ep::endpoint_id_hex(eps.joiner);
  const std::string own_hex = ep::endpoint_id_hex(eps.responder);
  store::RosterStore before;
  before.add_tombstone("lab", joiner_hex, "1699999999000");
  before.add_tombstone("other", joiner_hex, "1699999999000");
  ASSERT_TRUE(store::roster::save(before).has_value());
  const std::uint64_t now = tclock.secs->load();

  auto lines = run([&](Endpoints& e, std::uint64_t s) { return join_with(e, "lab", code_at(s), now); });
  EXPECT_EQ(lines, fmt::format("PAIRED: joiner {} recorded in subnet 'lab'\n", joiner_hex));
  EXPECT_FALSE(limiter->mu.locked());

  auto roster = store::roster::load();
  ASSERT_EQ(roster.members.size(), 2u);
  const auto& self = roster.members[0];
  EXPECT_EQ(self.pubkey_hex, own_hex);
  EXPECT_EQ(self.label, "test-box");
  EXPECT_EQ(self.address, std::nullopt);
  const auto& joiner = roster.members[1];
  EXPECT_EQ(joiner.pubkey_hex, joiner_hex);
  EXPECT_EQ(joiner.subnet, "lab");
  EXPECT_EQ(joiner.label, "laptop");
  EXPECT_EQ(joiner.machine_id, "m-1");
  EXPECT_EQ(joiner.last_seen, std::to_string(now));
  EXPECT_EQ(joiner.lease_epoch, 0u);
  ASSERT_TRUE(joiner.address.has_value());
  EXPECT_EQ((*joiner.address)["node_id"], joiner_hex);
  // Only the joined subnet's tombstone went.
  ASSERT_EQ(roster.tombstones.size(), 1u);
  EXPECT_EQ(roster.tombstones[0].subnet, "other");
  auto addrs = store::peeraddrs::load(store::peeraddrs::path());
  ASSERT_EQ(addrs.addrs.count(joiner_hex), 1u);
  EXPECT_EQ(addrs.addrs[joiner_hex], *joiner.address);

  // Again, with the clock moved on: the existing entry stays as it was.
  tclock.secs->fetch_add(2);
  const std::uint64_t later = tclock.secs->load();
  lines = run([&](Endpoints& e, std::uint64_t s) { return join_with(e, "lab", code_at(s), later); });
  EXPECT_EQ(lines, fmt::format("PAIRED: joiner {} recorded in subnet 'lab'\n", joiner_hex));
  auto again = store::roster::load();
  ASSERT_EQ(again.members.size(), 2u);
  EXPECT_EQ(again.members[1], joiner);
  EXPECT_EQ(again.members[0].last_seen, std::to_string(later));
}

TEST_F(Responder, a_roster_that_cannot_be_read_refuses_the_ceremony_and_stays) {
  hold_subnet("lab");
  const std::string text = write_unreadable(store::perch::roster_path());
  const std::uint64_t now = tclock.secs->load();
  auto lines =
      run([&](Endpoints& e, std::uint64_t s) { return join_with(e, "lab", code_at(s), now); });
  EXPECT_EQ(
      lines,
      fmt::format("PAIRING_ATTEMPT_FAIL: roster store io: reading {}: file larger than {} bytes\n",
                  store::perch::roster_path().string(), platform::files::kMaxReadBytes));
  EXPECT_FALSE(limiter->mu.locked());
  EXPECT_EQ(read_file(store::perch::roster_path()), text);
  EXPECT_FALSE(std::filesystem::exists(store::peeraddrs::path()));
}

// ---- through the network host ----------------------------------------------------

using Streams = std::pair<platform::quic::SendStream, platform::quic::RecvStream>;

// Opens the joiner's stream and sends `body` as its first frame.
platform::Task<std::optional<Streams>> send_first_frame(ep::Connection c, wire::Bytes body) {
  auto s = co_await c.open_bi();
  if (!s) co_return std::nullopt;
  if (!co_await wire::write_frame(s->first, body)) co_return std::nullopt;
  co_return std::move(*s);
}

// Sends `body` as the first frame, then reads the answer, which must be a T.
template <class T>
platform::Task<std::optional<Streams>> send_and_hear(ep::Connection c, wire::Bytes body) {
  auto s = co_await send_first_frame(std::move(c), std::move(body));
  if (!s) co_return std::nullopt;
  auto f = co_await wire::read_frame(s->second);
  if (!f || !std::holds_alternative<T>(f->body)) co_return std::nullopt;
  co_return std::move(*s);
}

// The node's address without its IPv6 ones, so that every dial from this
// process comes from one source address.
ep::EndpointAddr ipv4_addr(const daemon::nethost::Host& host) {
  auto to = host.local_addr();
  std::erase_if(to.direct, [](const platform::quic::SocketAddress& a) { return a.v6; });
  return to;
}

// A node whose pairing connections wait for their Hello for as long as any
// test runs, so that the silent ones a test holds stay.
Node patient_node() {
  auto o = loopback_options();
  o.pairing.hello = 1h;
  return Node::start(std::nullopt, std::move(o));
}

// The pairing route runs the responder, one ceremony at a time, and never
// registers the connection; a joiner that says Hello while a ceremony runs
// past its own is turned away as busy, and sees it so.
TEST_F(Responder, a_hello_while_a_ceremony_runs_is_closed_as_busy) {
  hold_subnet("lab");
  auto o = loopback_options();
  o.pairing.silence = 1h;
  auto node = Node::start(std::nullopt, std::move(o));
  auto& peer = RawPeer::bind({"zyl-core/pair/0"});
  platform::StderrCapture cap;
  auto first = peer.connect(*node.host, "zyl-core/pair/0");
  // The first one holds the gate from its Hello on: it sends nothing more.
  auto hello = wire::encode_hello("lab", tclock.step(), std::nullopt);
  // The Announce says the ceremony holds the gate.
  auto opened = peer.run(send_and_hear<wire::Announce>(first, hello));
  ASSERT_TRUE(opened.has_value());

  // One that says nothing, and a Hello for any subnet, held or not: each
  // is turned away as it comes.
  for (const char* subnet : {"", "lab", "nope"}) {
    SCOPED_TRACE(subnet);
    auto dialled = peer.run(peer.ep.connect(node.host->local_addr(), "zyl-core/pair/0"));
    // Closed before the dialer saw its handshake done: told all the same.
    if (!dialled) {
      EXPECT_NE(dialled.error().message.find("code 1, reason \"pairing busy\""), std::string::npos)
          << dialled.error().message;
      continue;
    }
    auto second = *dialled;
    if (*subnet) peer.run(send_first_frame(second, wire::encode_hello(subnet, tclock.step(), std::nullopt)));
    auto why = peer.run(second.closed());
    EXPECT_EQ(why.kind, platform::quic::CloseReason::Kind::ApplicationClosed);
    EXPECT_EQ(why.code, 1u);
    EXPECT_EQ(why.reason, "pairing busy");
  }
  // A joiner of ours, with the right code, tells its user so.
  auto joined = platform::block_on(
      *eps.rt, ph::pair_join(eps.joiner, "lab", code_at(tclock.step()), node.host->local_addr()));
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().display(),
            "responder busy with another ceremony \u2014 retry once it is done (within a minute)");
  EXPECT_EQ(daemon::nethost::conn_count(*node.host), 0u);

  // The first ends when its joiner goes; then a new one is let in.
  opened.reset();
  first = {};
  ASSERT_TRUE(wait_for_text(cap, "PAIRING_ATTEMPT_FAIL: "));
  EXPECT_EQ(cap.text().find("busy"), std::string::npos);
}

// A stranger that keeps silent pairing connections open, as many as the
// node lets wait, once held the node's pairing gate with the first and
// turned every joiner away as busy; later it filled the places of those
// waiting, and a joiner was told the node was busy although no ceremony ran.
TEST_F(Responder, silent_pairing_connections_filling_the_room_do_not_keep_a_joiner_with_the_right_code_out) {
  hold_subnet("lab");
  auto node = patient_node();
  const auto to = ipv4_addr(*node.host);
  auto& stranger = RawPeer::bind({"zyl-core/pair/0"});
  std::vector<platform::quic::Connection> silent;
  for (std::size_t i = 0; i < daemon::nethost::kMaxUnadmittedPairing; ++i) {
    auto c = stranger.run(stranger.ep.connect(to, "zyl-core/pair/0"));
    ASSERT_TRUE(c.has_value()) << "silent connection " << i << ": " << c.error().message;
    silent.push_back(std::move(*c));
  }

  platform::StderrCapture cap;
  auto joined = platform::block_on(*eps.rt, ph::pair_join(eps.joiner, "lab", code_at(tclock.step()), to));
  ASSERT_TRUE(joined.has_value()) << joined.error().display();
  EXPECT_EQ(*joined, "joined subnet 'lab'");
  // At its first try: no retry against the previous step.
  EXPECT_EQ(cap.text().find("code had just rotated"), std::string::npos) << cap.text();
  ASSERT_TRUE(wait_for_text(cap, "PAIRED: joiner " + ep::endpoint_id_hex(eps.joiner)));
  // One of the oldest silent ones made room for it; the others still wait.
  ASSERT_TRUE(wait_until([&] { return silent[0].close_reason() || silent[1].close_reason(); }));
  std::size_t closed = 0;
  for (std::size_t i = 0; i < silent.size(); ++i) {
    auto why = silent[i].close_reason();
    if (!why) continue;
    ++closed;
    EXPECT_LT(i, 2u);
    EXPECT_EQ(why->code, daemon::nethost::kFullCode);
    EXPECT_EQ(why->reason, daemon::nethost::kFullReason);
  }
  EXPECT_EQ(closed, 1u);
  // The one that gave way is the only attempt that failed.
  const auto text = cap.text();
  const auto fail = text.find("PAIRING_ATTEMPT_FAIL: pairing wire io:");
  EXPECT_EQ(text.find("PAIRING_ATTEMPT_FAIL", fail + 1), std::string::npos) << text;
  EXPECT_EQ(text.find("busy"), std::string::npos) << text;
}

// A pairing connection that sends no Hello is closed at the Hello bound, not
// held through the close wait after it. What strangers make the node write
// comes a line of each kind a window: the first one's own, then a count once
// the window is over. Once, every Hello for a name the node does not hold
// wrote a line of its own.
TEST_F(Responder, what_strangers_make_the_responder_write_comes_in_one_line_of_each_kind_a_window) {
  using Conn = platform::quic::Connection;
  struct Kind {
    const char* name;
    // One stranger's attempt, once its connection is up; then what it sees
    // once every one of them has made its attempt.
    std::function<void(RawPeer&, const Conn&)> attempt, seen;
    std::string first, count;
  };
  const std::vector<Kind> cases = {
      {"no Hello", [](RawPeer&, const Conn&) {},
       [](RawPeer& p, const Conn& c) {
         auto why = p.run(platform::within(30s, c.closed()));
         ASSERT_TRUE(why.has_value()) << "held past the Hello bound";
         EXPECT_EQ(why->kind, platform::quic::CloseReason::Kind::ApplicationClosed);
         EXPECT_EQ(why->code, ph::kSilentCode);
         EXPECT_EQ(why->reason, "pairing wire io: no Hello within 300ms");
       },
       "PAIRING_ATTEMPT_FAIL: pairing wire io: no Hello within 300ms",
       "PAIRING_ATTEMPT_FAIL: 3 more pairing connections dropped without a Hello within 5s"},
      {"a Hello for a subnet not held",
       [this](RawPeer& p, const Conn& c) {
         auto told = p.run(send_and_hear<wire::Abort>(c, wire::encode_hello("nope", tclock.step(), std::nullopt)));
         EXPECT_TRUE(told.has_value());
       },
       [](RawPeer&, const Conn&) {}, "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet nope",
       "PAIRING_ATTEMPT_FAIL: 3 more pairing attempts ended before a code was tried within 5s"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto o = loopback_options();
    o.pairing.hello = 300ms;
    o.pairing.close_wait = 1h;
    o.pairing.drop_summary = 5s;
    auto node = Node::start(std::nullopt, std::move(o));
    const auto to = ipv4_addr(*node.host);
    auto& stranger = RawPeer::bind({"zyl-core/pair/0"});
    platform::StderrCapture cap;
    constexpr std::size_t kStrangers = 4;
    std::vector<Conn> held;
    for (std::size_t i = 0; i < kStrangers; ++i) {
      held.push_back(stranger.run(stranger.ep.connect(to, "zyl-core/pair/0")).value());
      k.attempt(stranger, held.back());
    }
    for (const auto& c : held) k.seen(stranger, c);
    ASSERT_TRUE(wait_for_text(cap, k.first + "\n"));
    ASSERT_TRUE(wait_for_text(cap, k.count + "\n"));
    // The meets of nodes that earlier tests left running write lines too.
    std::string lines;
    std::istringstream in(cap.text());
    for (std::string line; std::getline(in, line);)
      if (!line.starts_with("PAIR_MEET_")) lines += line + "\n";
    EXPECT_EQ(lines, k.first + "\n" + k.count + "\n");
  }
}

// Each ceremony reads the roster the one before it saved. The responder
// once read it before it took the gate, and a ceremony that ran beside the
// recording of the one before saved its stale copy over it: joiners told
// "joined" were missing from the roster.
TEST_F(Responder, every_joiner_told_joined_is_in_the_roster_after_joiners_that_retry_on_busy_at_once) {
  hold_subnet("lab");
  // A large roster, so that reading and writing it take a while.
  store::RosterStore padded;
  for (int i = 0; i < 20'000; ++i)
    padded.add_member("pad", fmt::format("{:064x}", i), "pad", "m", std::nullopt, "1700000000", 0);
  ASSERT_TRUE(store::roster::save(padded).has_value());
  auto node = Node::start();
  const auto to = ipv4_addr(*node.host);
  constexpr std::size_t kJoiners = 6;
  constexpr int kRounds = 3;
  std::vector<ep::QuicEndpoint> joiners;
  for (std::size_t i = 0; i < kJoiners; ++i) joiners.push_back(eps.bind());
  platform::StderrCapture cap;
  // The joiners keep what they get in memory: the roster file is the node's alone.
  auto join_once = [](ep::QuicEndpoint j, ep::EndpointAddr at, std::string code,
                      std::uint64_t now) -> platform::Task<std::optional<bool>> {
    auto c = co_await ep::connect(j, at, "zyl-core/pair/0");
    if (!c) co_return std::nullopt;
    store::SubnetStore subnets;
    store::RosterStore roster;
    const auto own = ep::endpoint_id(j);
    auto r = co_await wire::run_joiner(*c, own, "lab", std::move(code), subnets, roster, now, 0, std::nullopt);
    if (r) co_return true;
    auto why = ph::explain_by_close(ph::join_error_from(r.error()), *c);
    if (why.kind == daemon::PairJoinError::Kind::RateLimited && !why.retry_after_secs) co_return false;
    co_return std::nullopt;
  };
  std::vector<std::future<bool>> runs;
  for (auto& j : joiners) {
    runs.push_back(std::async(std::launch::async, [&, j] {
      for (int round = 0; round < kRounds; ++round) {
        auto joined = platform::block_on(*eps.rt, join_once(j, to, code_at(tclock.step()), tclock.secs->load()));
        if (!joined) return false;
        if (*joined) return true;
        // Busy with another ceremony: again at once.
      }
      return false;
    }));
  }
  std::vector<std::string> told;
  for (std::size_t i = 0; i < kJoiners; ++i)
    if (runs[i].get()) told.push_back(ep::endpoint_id_hex(joiners[i]));
  ASSERT_FALSE(told.empty());
  for (const auto& hex : told) ASSERT_TRUE(wait_for_text(cap, "PAIRED: joiner " + hex));
  const auto roster = store::roster::load();
  for (const auto& hex : told) {
    auto in = [&](const store::RosterEntry& m) { return m.pubkey_hex == hex && m.subnet == "lab"; };
    EXPECT_TRUE(std::ranges::any_of(roster.members, in))
        << hex << " was told it joined and is not in the roster";
  }
  EXPECT_EQ(roster.members.size(), padded.members.size() + 1 + told.size());
}

}  // namespace
}  // namespace zyl::testsupport
