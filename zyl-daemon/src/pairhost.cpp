// The pairing host's clock, errors and recordings, and its joining side.

// asio frees its coroutine frames (from aligned_alloc) through its own
// operator delete, which gcc 12 takes for a mismatch once it inlines both.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "zyl/daemon/pairhost.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zyl/daemon/machineid.hpp"
#include "zyl/net/pairing/ceremony.hpp"
#include "zyl/net/pairing/meet.hpp"
#include "zyl/net/pairing/totp.hpp"
#include "zyl/platform/stderr.hpp"
#include "zyl/proto/fatal.hpp"
#include "zyl/proto/marker.hpp"
#include "zyl/store/attachment.hpp"
#include "zyl/store/peeraddrs.hpp"

namespace zyl::daemon::pairhost {

namespace ep = net::endpoint;
namespace ntp = net::pairing::ntp;
namespace wire = net::pairing::wire;

// ---- lines strangers make the node write ------------------------------------------

std::shared_ptr<ToldWindow> told_window(std::string prefix, std::string what, std::chrono::nanoseconds window) {
  // The window is shared because tell_windowed hands it to a detached task that may still be
  // sleeping when the caller is gone.
  auto w = std::make_shared<ToldWindow>();
  w->prefix = std::move(prefix);
  w->what = std::move(what);
  w->window = window;
  return w;
}

namespace {

// The count of lines held back since the last one, once its window is over.
Task<void> tell_untold(std::shared_ptr<ToldWindow> w, std::chrono::steady_clock::time_point at) {
  // The task sleeps without the lock, so callers can go on adding to the count meanwhile.
  co_await platform::sleep_for(at - std::chrono::steady_clock::now());
  std::uint64_t untold = 0;
  {
    std::lock_guard lk(w->mu);
    // Taking the count and clearing it under one lock means a line held back after this starts a
    // new task, and none is counted twice or lost.
    untold = std::exchange(w->untold, 0);
    // The count line opens a window of its own, so under a steady stream there is about one line
    // for each window, not a fresh burst after each count.
    w->last_line = std::chrono::steady_clock::now();
  }
  platform::write_stderr(
      fmt::format("{}{} more {} within {}\n", w->prefix, untold, w->what, platform::format_duration(w->window)));
}

}  // namespace

// A line after a quiet spell is written at once; later ones inside the window are only counted.
// With a window of 60 s and lines at 0, 10 and 20 s, the first is written, the second starts
// tell_untold for 60 s, the third raises the count to 2, and at 60 s "2 more" is written. A line
// at 70 s is then held back until 120 s, because the count line was the last one out.
void tell_windowed(const std::shared_ptr<ToldWindow>& w, const std::string& line, const platform::Executor& ex) {
  const auto now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point tell_at;
  {
    std::lock_guard lk(w->mu);
    const bool quiet = !w->last_line || now - *w->last_line >= w->window;
    // A count still waiting keeps new lines held back even when the window is already over, since
    // the task may run a little late. Otherwise a new line could get out ahead of the count that
    // precedes it.
    if (!quiet || w->untold > 0) {
      // Only the first held back starts the task that tells the count.
      if (++w->untold > 1) return;
      tell_at = *w->last_line + w->window;
    } else {
      w->last_line = now;
    }
  }
  // A tell_at left at its default means the line may go out now. Both the write and the launch
  // happen after the lock is released, so a slow stderr does not block other callers.
  if (tell_at == std::chrono::steady_clock::time_point{}) {
    platform::write_stderr(line);
    return;
  }
  platform::detail::launch(ex, tell_untold(w, tell_at), &platform::detail::report_task_end);
}

std::string told_text(std::string_view text) {
  // Escaping comes before the cut, so the limit applies to the text as written, however much the
  // escapes lengthen it. A shortened text is at most kToldTextMax bytes plus the three dots.
  std::string out = marker::escape(text);
  if (out.size() <= kToldTextMax) return out;
  // Cut at a character's start.
  std::size_t cut = kToldTextMax;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
  // UTF-8 continuation bytes have the top bits 10. If the limit falls on the second byte of C3 A9,
  // the loop steps back to C3 and the whole character is dropped, not half of it.
  out.resize(cut);
  out += "...";
  return out;
}

// ---- the ceremony clock ---------------------------------------------------------

namespace {
struct ClockSlot {
  std::mutex mu;
  std::shared_ptr<ntp::CeremonyClock> installed;  // guarded by mu; null: the process clock
};
// Never destroyed: nodes outlive main and ask for the clock on their workers.
ClockSlot& clock_slot() {
  static auto* slot = new ClockSlot;
  return *slot;
}
}  // namespace

// The caller gets its own shared reference, so a set_clock running meanwhile cannot destroy a
// clock that is being read.
std::shared_ptr<ntp::CeremonyClock> clock() {
  auto& slot = clock_slot();
  std::lock_guard lk(slot.mu);
  if (slot.installed) return slot.installed;
  return ntp::process_clock();
}

// Passing null goes back to the process clock. Reads already under way finish on the clock they
// took.
void set_clock(std::shared_ptr<ntp::CeremonyClock> c) {
  auto& slot = clock_slot();
  std::lock_guard lk(slot.mu);
  slot.installed = std::move(c);
}

// clock() has released its mutex before the co_await, so no lock is held while the coroutine is
// suspended, perhaps to resume on another thread.
Task<std::uint64_t> now() {
  auto c = clock();
  co_return co_await ntp::corrected_now_async(std::move(c));
}

// ---- errors -------------------------------------------------------------------------

std::string describe_pair_error(const PairJoinError& e) { return e.display(); }

// The kind chosen here steers what follows: Io and Protocol become Other, the one kind that
// explain_by_close refines. A refusal keeps its seconds only when the host named a time to retry
// in.
PairJoinError join_error_from(const PairingError& e) {
  using K = PairingError::Kind;
  switch (e.kind) {
    case K::Io:
    case K::Protocol: return PairJoinError::other(e.detail);
    case K::Refused:
      if (e.refusal.kind == wire::CeremonyRefusal::Kind::RetryIn) return PairJoinError::rate_limited(e.refusal.secs);
      return PairJoinError::rate_limited(std::nullopt);
    case K::StepOutsideWindow: return PairJoinError::clock_skew();
    case K::UnknownSubnet: return PairJoinError::unknown_subnet(e.detail);
    case K::Spake: return PairJoinError::wrong_code();
  }
  // Reached only by a kind outside the enumerators; the switch has no default.
  return PairJoinError::other(e.text());
}

// The busy refusal is recognised by its wording in the error's text, so the pattern must stay in
// step with how the QUIC layer prints a close code and reason. connect_seed_holder relies on the
// RateLimited result to stop probing early.
PairJoinError dial_error(const ep::EndpointError& e) {
  // A seed holder pairing another machine turns the connection away as it
  // is made; that is no absence of a seed holder.
  if (e.text.find(fmt::format("code {}, reason \"{}\"", kBusyCode, kBusyReason)) != std::string::npos)
    return PairJoinError::rate_limited(std::nullopt);
  return PairJoinError::no_seed_holder(e.fmt());
}

// A broken ceremony often shows up as a bare stream error, while the connection knows why it
// ended. Errors that already have a specific kind pass unchanged, as do those of a connection that
// has no close reason.
PairJoinError explain_by_close(PairJoinError e, const Connection& conn) {
  if (e.kind != PairJoinError::Kind::Other) return e;
  auto why = conn.close_reason();
  if (!why) return e;
  using K = platform::quic::CloseReason::Kind;
  switch (why->kind) {
    case K::ApplicationClosed:
      // Code and reason must both match; any other close by the application keeps the ceremony's
      // own error.
      if (why->code == kBusyCode && why->reason == kBusyReason) return PairJoinError::rate_limited(std::nullopt);
      return e;
    case K::TimedOut:
      return PairJoinError::other(fmt::format("the seed holder stopped answering during the ceremony: {}", e.text));
    case K::Reset:
      return PairJoinError::other(
          fmt::format("the seed holder lost the connection during the ceremony (it may have restarted): {}", e.text));
    default:
      return e;
  }
}

PairJoinError ceremony_timeout_error() {
  return PairJoinError::other(fmt::format("ceremony exceeded {}s", kCeremonyBound.count()));
}

PairJoinError seed_save_error(const store::SubnetError& e) {
  return PairJoinError::other(fmt::format("seed save: {}", e.text()));
}

PairJoinError roster_save_error(const store::RosterError& e) {
  return PairJoinError::other(fmt::format("roster save: {}", e.text()));
}

// ---- shared by both sides -------------------------------------------------------------

std::string peer_key_hex(const Connection& conn) {
  // The handshake authenticated the id and the endpoint admits valid keys only.
  auto key = wire::remote_key(conn);
  if (!key) fatal(fmt::format("pairing peer id is not an ed25519 public key: {}", key.error().text()));
  return proto::identity::public_key_hex(*key);
}

// An address is optional everywhere it is used: none known, or one that cannot be turned into
// JSON, gives nullopt, and the callers then skip recording it instead of failing the pairing.
std::optional<json::Value> peer_address(const Connection& conn) {
  auto a = ep::remote_addr(conn);
  if (!a.has_addresses()) return std::nullopt;
  try {
    return ep::addr_to_json(a);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A failed write is only reported, since the pairing itself does not depend on this address.
void seed_peer_addr(std::string_view key_hex, const json::Value& addr) {
  auto r = store::peeraddrs::record(store::peeraddrs::path(), std::string(key_hex), addr);
  if (!r)
    platform::write_stderr(fmt::format("PEER_ADDR_SEED_FAIL:{}: {}\n", key_hex, marker::escape(r.error().message)));
}

// A member is matched by key and subnet together, as one holder can be in several subnets. A known
// one has just its address replaced and keeps its other fields; an unknown one is added with blank
// name and machine id. Without an address the roster is left as it was.
void record_seed_holder(store::RosterStore& roster, std::string_view subnet, std::string_view holder_hex,
                        std::optional<json::Value> address, std::uint64_t now) {
  if (!address) return;
  for (auto& m : roster.members_iter()) {
    if (m.pubkey_hex == holder_hex && m.subnet == subnet) {
      m.address = std::move(*address);
      return;
    }
  }
  roster.upsert(
      store::RosterEntry{std::string(holder_hex), std::string(subnet), "", "", std::move(*address), std::to_string(now), 0});
}

// Adds this machine to each subnet in the given store, so it must run after that store has its
// final content: pair_join calls it once the ceremony is over. A missing name or machine id is
// recorded as an empty string, and no address is given for the node itself.
void record_self(store::RosterStore& roster, const store::SubnetStore& subnets, std::string_view own_hex,
                 std::uint64_t now) {
  const std::string name = store::machine_name().value_or("");
  const std::string mid = machineid::machine_id().value_or("");
  const std::uint64_t epoch = store::load_epoch().value();
  const std::string seen = std::to_string(now);
  for (const auto& rec : store::subnet::records_iter(subnets))
    roster.add_member(rec.name, std::string(own_hex), name, mid, std::nullopt, seen, epoch);
}

// ---- the joining side ---------------------------------------------------------------------

Task<std::expected<Connection, PairJoinError>> connect_seed_holder(QuicEndpoint endpoint, std::string subnet,
                                                                   std::optional<EndpointAddr> addr) {
  // A given address is dialled once, with no fallback to the search by subnet name below.
  if (addr) {
    std::vector<std::string> tried;
    for (const auto& a : addr->direct) tried.push_back(a.to_string());
    // Built before addr is moved into the dial, because the timeout message needs it afterwards.
    // The id stands in when there are no direct addresses.
    const std::string where = tried.empty() ? addr->id.to_hex() : fmt::format("{}", fmt::join(tried, ", "));
    auto connect = ep::connect(endpoint, std::move(*addr), ep::kPairAlpn);
    auto bounded = platform::within(kConnectBound, std::move(connect));
    auto c = co_await std::move(bounded);
    // Two layers: an empty outer value means the bound passed, an error inside it means the dial
    // failed by itself.
    if (!c)
      co_return std::unexpected(dial_error(ep::EndpointError::connect(
          fmt::format("no answer from {} within {}s", where, kConnectBound.count()))));
    if (!*c) co_return std::unexpected(dial_error(c->error()));
    co_return std::move(**c);
  }
  // The give-up time runs on the steady clock, so a correction of the ceremony clock cannot
  // shorten or stretch it.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The time is read anew in each round, so the search moves to the next step's meet endpoint
    // when a boundary passes while it waits.
    const std::uint64_t t = co_await now();
    const std::uint64_t step = net::pairing::totp::step(t).first;
    auto probed = co_await net::pairing::meet::probe_window(endpoint, subnet, step);
    if (probed) co_return std::move(*probed);
    // Found, but pairing another machine.
    if (probed.error().kind == net::pairing::meet::MeetError::Kind::Endpoint) {
      // A busy host will not be found by searching longer, so this ends the search at once; other
      // endpoint errors go on to the next round.
      auto refused = dial_error(probed.error().endpoint);
      if (refused.kind == PairJoinError::Kind::RateLimited) co_return std::unexpected(std::move(refused));
    }
    // Without local-network lookup the meet endpoints can never be found.
    if (!endpoint.has_address_lookup())
      co_return std::unexpected(PairJoinError::no_seed_holder(fmt::format(
          "{} (local-network lookup is off on this node, so no seed holder can be found by subnet name; give "
          "the seed holder's address)",
          probed.error().text())));
    // Checked after the probe, so at least one is made, and the search can overrun the limit by
    // the length of the last probe and pause.
    if (std::chrono::steady_clock::now() - start >= kRendezvousGiveUp)
      co_return std::unexpected(PairJoinError::no_seed_holder(probed.error().text()));
    co_await platform::sleep_for(kRendezvousPause);
  }
}

namespace {

// One ceremony attempt under the bound; none when the bound passed.
Task<std::optional<wire::Result<void>>> attempt(Connection conn, proto::identity::VerifyingKey own_key,
                                                std::string subnet, std::string code, store::SubnetStore& subnets,
                                                store::RosterStore& roster, std::uint64_t offset,
                                                std::optional<JoinerIntro> intro) {
  // The clock is read outside kCeremonyBound, so a slow time lookup does not use up the ceremony's
  // time. The stores are passed by reference and must outlive the attempt.
  const std::uint64_t t = co_await now();
  auto ceremony = wire::run_joiner(std::move(conn), own_key, std::move(subnet), std::move(code), subnets, roster, t,
                                   offset, std::move(intro));
  co_return co_await platform::within(kCeremonyBound, std::move(ceremony));
}

}  // namespace

// The order is load, connect, ceremony with at most one retry, record the holder, save the
// subnets, then record this machine and save the roster. Nothing is written to the two stores'
// files before a ceremony has succeeded.
Task<std::expected<std::string, PairJoinError>> pair_join(QuicEndpoint endpoint, std::string subnet, std::string code,
                                                          std::optional<EndpointAddr> addr) {
  // Both are saved back: one that could not be read fails the join before
  // anything is asked of the seed holder.
  auto subnets_loaded = store::subnet::load_for_save();
  if (!subnets_loaded) co_return std::unexpected(seed_save_error(subnets_loaded.error()));
  auto roster_loaded = store::roster::load_for_save();
  if (!roster_loaded) co_return std::unexpected(roster_save_error(roster_loaded.error()));
  store::SubnetStore subnets = std::move(*subnets_loaded);
  store::RosterStore roster = std::move(*roster_loaded);
  std::optional<JoinerIntro> intro;
  {
    auto name = store::machine_name();
    auto mid = machineid::machine_id();
    // The introduction is sent whole or not at all: if either part is missing, the joiner gives
    // none.
    if (name && mid) intro = JoinerIntro{std::move(*name), std::move(*mid)};
  }

  // addr is passed as a copy here, as the retry may need it again.
  auto conn = co_await connect_seed_holder(endpoint, subnet, addr);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // Read while the connection is surely open: the seed holder may close it
  // once it has sent the seed.
  std::optional<json::Value> holder_addr = peer_address(*conn);
  const auto own_key = ep::endpoint_id(endpoint);

  // Offset 0 tries the code against the current step.
  auto first = co_await attempt(*conn, own_key, subnet, code, subnets, roster, 0, intro);
  // A timeout is not retried, since it says nothing about the code.
  if (!first) co_return std::unexpected(ceremony_timeout_error());
  if (!*first) {
    const PairingError& err = first->error();
    // Only a Spake failure can mean that the code belongs to the step before. The close reason is
    // looked up here, while conn is still the failed connection.
    if (err.kind != PairingError::Kind::Spake) co_return std::unexpected(explain_by_close(join_error_from(err), *conn));

    // Perhaps the code had just rotated: once more against the previous step.
    const PairJoinError wrong = join_error_from(err);
    *conn = Connection();
    co_await platform::sleep_for(kRetryPause);
    auto again = co_await connect_seed_holder(endpoint, subnet, addr);
    // From here on the first verdict stands: a failed dial or a timeout in the retry reports the
    // wrong code, not the later trouble.
    if (!again) co_return std::unexpected(wrong);
    // The retry is a new connection, so the holder's address is read again below from the one
    // actually used.
    conn = std::move(again);
    holder_addr = peer_address(*conn);
    // Example: a code read at the end of step 100 and tested in step 101 fails at offset 0, and
    // this attempt tests it against step 100.
    auto second = co_await attempt(*conn, own_key, subnet, code, subnets, roster, kRetryStepOffset, intro);
    if (!second) co_return std::unexpected(wrong);
    if (!*second) {
      // The first attempt did test the code and failed; a back-off that
      // refused the retry only adds when to try again.
      const PairingError& again_err = (*second).error();
      if (again_err.kind == PairingError::Kind::Refused) {
        auto refused = join_error_from(again_err);
        // The user learns both things: the code was wrong, and how long to wait. A refusal without
        // a time is reported as rate limiting instead.
        if (refused.retry_after_secs) co_return std::unexpected(PairJoinError::wrong_code(refused.retry_after_secs));
        co_return std::unexpected(refused);
      }
      co_return std::unexpected(wrong);
    }
    platform::write_stderr("(code had just rotated \u2014 accepted against the previous step)\n");
  }

  // The key has to be read before conn is replaced by an empty connection below.
  const std::string holder = peer_key_hex(*conn);
  // Must come before record_seed_holder, which takes the address by move.
  if (holder_addr) seed_peer_addr(holder, *holder_addr);
  const std::uint64_t recorded_at = co_await now();
  record_seed_holder(roster, subnet, holder, std::move(holder_addr), recorded_at);
  *conn = Connection();

  // The seed is saved first: if the roster save then fails, the join reports an error but the
  // subnet is already on disk.
  if (auto s = store::subnet::save(subnets); !s) co_return std::unexpected(seed_save_error(s.error()));
  const std::string own_hex = proto::identity::public_key_hex(own_key);
  const std::uint64_t saved_at = co_await now();
  // The store now includes the subnet just joined, so this machine is listed there too.
  record_self(roster, subnets, own_hex, saved_at);
  if (auto r = store::roster::save(roster); !r) co_return std::unexpected(roster_save_error(r.error()));
  co_return pair_joined_text(subnet);
}

}  // namespace zyl::daemon::pairhost
