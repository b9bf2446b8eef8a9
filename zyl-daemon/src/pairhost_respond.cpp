// The pairing host's responding side: one ceremony of the node at a time,
// the joiner recorded after a successful one.

// asio frees its coroutine frames (from aligned_alloc) through its own
// operator delete, which gcc 12 takes for a mismatch once it inlines both.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <utility>

#include <fmt/format.h>

#include "zyl/daemon/pairhost.hpp"
#include "zyl/daemon/registryhost.hpp"
#include "zyl/net/pairing/ceremony.hpp"
#include "zyl/platform/stderr.hpp"
#include "zyl/proto/marker.hpp"
#include "zyl/store/attachment.hpp"
#include "zyl/store/perch.hpp"

namespace zyl::daemon::pairhost {

namespace wire = net::pairing::wire;

LimiterHandle new_limiter_handle() {
  auto h = std::make_shared<Limiter>();
  h->limiter = net::pairing::ratelimit::new_limiter();
  return h;
}

void record_joiner(store::RosterStore& roster, std::string_view subnet, std::string_view joiner_hex,
                   const std::optional<JoinerIntro>& intro, std::optional<json::Value> address, std::uint64_t now) {
  roster.upsert(store::RosterEntry{std::string(joiner_hex), std::string(subnet), intro ? intro->label : "",
                                   intro ? intro->machine_id : "", std::move(address), std::to_string(now), 0});
}

namespace {

// After a successful ceremony: address, rekey repair, tombstones, entry,
// file. Gives the marker line that tells how it went.
std::string record_accepted(store::RosterStore& roster, const wire::AcceptedJoiner& j,
                            const std::optional<json::Value>& address, std::uint64_t now) {
  if (address) seed_peer_addr(j.joiner_hex, *address);
  if (j.intro) {
    // Its outcome is its own to report.
    (void)registryhost::repair_rekeyed_machine(roster, j.subnet, j.joiner_hex, *j.intro,
                                               store::perch::identity_dir() / kRegistryFolder);
  }
  roster.remove_tombstone(j.subnet, j.joiner_hex);
  record_joiner(roster, j.subnet, j.joiner_hex, j.intro, address, now);
  if (auto saved = store::roster::save(roster); !saved)
    return fmt::format("PAIRING_ROSTER_SAVE_FAIL: {}\n", marker::escape(saved.error().text()));
  return fmt::format("PAIRED: joiner {} recorded in subnet '{}'\n", j.joiner_hex, marker::escape(j.subnet));
}

// Gives the joiner up to `bound` to close first; how that went is not looked at.
Task<void> let_close(Connection conn, std::chrono::nanoseconds bound) {
  auto closing = conn.closed();
  (void)co_await platform::within(bound, std::move(closing));
}

// The windows of the responder's lines, made once.
void make_windows(Limiter& l, std::chrono::nanoseconds window) {
  std::call_once(l.told_once, [&] {
    l.no_hello = told_window("PAIRING_ATTEMPT_FAIL: ", "pairing connections dropped without a Hello", window);
    l.no_guess = told_window("PAIRING_ATTEMPT_FAIL: ", "pairing attempts ended before a code was tried", window);
  });
}

}  // namespace

bool turned_away_busy(const Connection& conn, const Limiter& limiter) {
  if (!limiter.mu.locked()) return false;
  conn.close(kBusyCode, kBusyReason);
  return true;
}

Task<void> run_ceremony(Connection conn, proto::identity::VerifyingKey own_key, LimiterHandle limiter,
                        ResponderBounds bounds) {
  if (turned_away_busy(conn, *limiter)) co_return;
  // Read while the connection is surely open: a joiner that has its seed
  // may close it before the recording below.
  const std::optional<json::Value> joiner_addr = peer_address(conn);

  // Until the joiner speaks it holds its place among the connections that
  // wait, which a newer one may take, and nothing more: no gate, no store,
  // no clock.
  auto waiting = wire::await_hello(conn, bounds.hello);
  auto hello = co_await std::move(waiting);
  if (!hello) {
    // Closed at its bound: a dialler that sent no Hello is owed no close wait.
    const std::string why = hello.error().text();
    conn.close(kSilentCode, why);
    auto ex = co_await asio::this_coro::executor;
    make_windows(*limiter, bounds.drop_summary);
    tell_windowed(limiter->no_hello, fmt::format("PAIRING_ATTEMPT_FAIL: {}\n", told_text(why)), ex);
    co_return;
  }

  // The node's one ceremony, from here to the end of the recording; taken
  // before the stores are read, so that each ceremony reads the roster the
  // one before it saved. answer_hello lets it go at once for a Hello for a
  // subnet not held or one the limiter turns away. A Hello that finds it
  // taken is turned away with nothing read. Released on every way out, a
  // cancellation included.
  auto gate = limiter->mu.try_lock();
  if (!gate) {
    conn.close(kBusyCode, kBusyReason);
    co_return;
  }

  // A roster that could not be read would be saved back with only the
  // joiner in it: no ceremony until it reads again.
  auto loaded = store::roster::load_for_save();
  if (!loaded) {
    gate->unlock();
    platform::write_stderr(
        fmt::format("PAIRING_ATTEMPT_FAIL: {}\n", marker::escape(loaded.error().text())));
    conn.close(0, "roster unreadable");
    co_return;
  }
  store::RosterStore roster = std::move(*loaded);
  store::SubnetStore subnets = store::subnet::load();
  store::attachment::retain_subnets(store::attachment::load(), subnets);
  // No temporaries beside a co_await: g++ 12 may destroy them twice.
  const std::string own_hex = proto::identity::public_key_hex(own_key);
  const std::uint64_t refreshed_at = co_await now();
  record_self(roster, subnets, own_hex, refreshed_at);
  const std::uint64_t t = co_await now();

  // Set by the ceremony once the joiner tried a code; the ceremony has
  // ended, cut or not, before this frame reads it.
  bool guessed = false;
  auto ceremony = wire::answer_hello(std::move(*hello), own_key, subnets, roster, limiter->limiter, *gate, t,
                                     bounds.silence, &guessed);
  auto outcome = co_await platform::within(bounds.ceremony, std::move(ceremony));
  std::string told;
  if (!outcome) {
    told = fmt::format("PAIRING_TIMEOUT: ceremony exceeded {}s\n",
                       std::chrono::duration_cast<std::chrono::seconds>(bounds.ceremony).count());
  } else if (!*outcome) {
    told = fmt::format("PAIRING_ATTEMPT_FAIL: {}\n", told_text((*outcome).error().text()));
  } else {
    const std::uint64_t recorded_at = co_await now();
    told = record_accepted(roster, **outcome, joiner_addr, recorded_at);
  }
  // The joiner may know the end before this: once the line is out, the
  // next ceremony finds the node free, not busy with this one.
  gate->unlock();
  // A joiner that tried a code is told in full: the limiter's back-off
  // spaces such attempts.
  if ((outcome && *outcome) || guessed) {
    platform::write_stderr(told);
  } else {
    auto ex = co_await asio::this_coro::executor;
    make_windows(*limiter, bounds.drop_summary);
    tell_windowed(limiter->no_guess, told, ex);
  }
  co_await let_close(conn, bounds.close_wait);
}

}  // namespace zyl::daemon::pairhost
