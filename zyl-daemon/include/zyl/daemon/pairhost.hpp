// The pairing host inside the daemon: the joining side (find a seed holder,
// run the joiner's ceremony, retry once against the previous step, save the
// seed, roster and peer address) and the responding side (one ceremony of the
// node at a time behind the limiter's mutex, the joiner recorded afterwards).
//
// Everything here runs as tasks of the network host's runtime and never
// blocks a worker on a long wait: the ceremony clock is read through
// ntp::corrected_now_async, and the store reads and writes are small files.
// Store files are loaded, changed in memory and saved without a lock between
// joins, ceremonies and other writers; the last save wins. A failed or cut-off
// ceremony writes none of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zyl/daemon/pairjoin.hpp"
#include "zyl/net/endpoint.hpp"
#include "zyl/net/pairing/ceremony.hpp"
#include "zyl/net/pairing/ntp.hpp"
#include "zyl/net/pairing/ratelimit.hpp"
#include "zyl/net/pairing/wire.hpp"
#include "zyl/platform/runtime.hpp"
#include "zyl/proto/identity.hpp"
#include "zyl/proto/json.hpp"
#include "zyl/store/roster.hpp"
#include "zyl/store/subnet.hpp"

namespace zyl::daemon::pairhost {

template <class T>
using Task = platform::Task<T>;
using Connection = net::endpoint::Connection;
using QuicEndpoint = net::endpoint::QuicEndpoint;
using EndpointAddr = net::endpoint::EndpointAddr;
using net::pairing::wire::JoinerIntro;
using net::pairing::wire::PairingError;

// Each ceremony attempt, on either side; also the number in "ceremony exceeded {}s".
inline constexpr std::chrono::seconds kCeremonyBound{60};
inline constexpr std::chrono::milliseconds kRetryPause{1200};
inline constexpr std::uint64_t kRetryStepOffset = 1;
inline constexpr std::chrono::milliseconds kRendezvousPause{500};
inline constexpr std::chrono::seconds kRendezvousGiveUp{75};
// Connecting to a seed holder at a given address, like a dial.
inline constexpr std::chrono::seconds kConnectBound{10};
// Only while a ceremony runs.
inline constexpr std::uint64_t kBusyCode = 1;
inline constexpr std::string_view kBusyReason = "pairing busy";
// A connection closed at its bound for saying nothing (either protocol).
inline constexpr std::uint64_t kSilentCode = 3;
// Lines strangers make the responder write (a pairing connection dropped
// without a Hello, an attempt that ended before it tried a code): one of
// each kind at most in this long, the rest counted into one at its end.
inline constexpr std::chrono::minutes kDropSummary{1};
// A peer's text (a subnet name, say) in a marker line, escaped, at most.
inline constexpr std::size_t kToldTextMax = 256;
inline constexpr std::chrono::seconds kCloseWait{10};
inline constexpr std::string_view kRegistryFolder = "registry";

// ---- lines strangers make the node write ------------------------------------------

// One kind of line: the first of a window is written whole, the rest of
// the window only counted, and the count written once the window is over
// as "{prefix}{n} more {what} within {window}".
struct ToldWindow {
  std::string prefix;
  std::string what;
  std::chrono::nanoseconds window = kDropSummary;
  std::mutex mu;  // a leaf lock
  std::optional<std::chrono::steady_clock::time_point> last_line;  // guarded by mu
  std::uint64_t untold = 0;                                        // guarded by mu
};
std::shared_ptr<ToldWindow> told_window(std::string prefix, std::string what,
                                        std::chrono::nanoseconds window = kDropSummary);
// Writes `line` (ended by a line feed) or counts it; the count's line comes
// from a task of `ex`.
void tell_windowed(const std::shared_ptr<ToldWindow>& w, const std::string& line, const platform::Executor& ex);
// A peer's text escaped for a marker line and cut to kToldTextMax bytes.
std::string told_text(std::string_view text);

// ---- the ceremony clock ---------------------------------------------------------

// The clock every time reading of the pairing host goes through: the
// process's ceremony clock unless a test installed its own (null restores it).
std::shared_ptr<net::pairing::ntp::CeremonyClock> clock();
void set_clock(std::shared_ptr<net::pairing::ntp::CeremonyClock> c);
// Unix seconds of that clock; never blocks the worker it runs on.
Task<std::uint64_t> now();

// ---- errors -------------------------------------------------------------------------

std::string describe_pair_error(const PairJoinError& e);
PairJoinError join_error_from(const PairingError& e);
PairJoinError dial_error(const net::endpoint::EndpointError& e);
// A failed attempt explained by how its connection ended, when that says
// more than the stream's error: a seed holder busy with another joiner
// (RateLimited without a wait), or one that stopped answering or lost the
// connection mid-ceremony (Other, the error's text after the reason).
PairJoinError explain_by_close(PairJoinError e, const Connection& conn);
PairJoinError ceremony_timeout_error();
PairJoinError seed_save_error(const store::SubnetError& e);
PairJoinError roster_save_error(const store::RosterError& e);

// ---- shared by both sides -------------------------------------------------------------

// The peer's authenticated key as 64 lower-case hex digits.
std::string peer_key_hex(const Connection& conn);
// The peer's address record as JSON; none without a transport address.
std::optional<json::Value> peer_address(const Connection& conn);
// Stores the peer's address (read when its connection was made: the peer may
// close once it has what it came for) under its key in the peer address file;
// a failed write is reported by "PEER_ADDR_SEED_FAIL:{}: {}" and otherwise
// ignored.
void seed_peer_addr(std::string_view key_hex, const json::Value& addr);
// The seed holder's roster entry for the subnet gets the address its
// connection showed (an existing entry keeps everything else); `now` fills
// a new one's last_seen. Nothing without an address.
void record_seed_holder(store::RosterStore& roster, std::string_view subnet, std::string_view holder_hex,
                        std::optional<json::Value> address, std::uint64_t now);
// The node's own entry in every subnet of the store: machine name, machine
// id, identity epoch, no address, last seen `now`.
void record_self(store::RosterStore& roster, const store::SubnetStore& subnets, std::string_view own_hex,
                 std::uint64_t now);

// ---- the joining side ---------------------------------------------------------------------

// Dials the given address on "zyl-core/pair/0", or without one searches the
// rendezvous window every 500 ms until a failed probe ends 75 s or more after
// the start.
Task<std::expected<Connection, PairJoinError>> connect_seed_holder(QuicEndpoint ep, std::string subnet,
                                                                   std::optional<EndpointAddr> addr);
// "joined subnet '{}'" or why not.
Task<std::expected<std::string, PairJoinError>> pair_join(QuicEndpoint ep, std::string subnet, std::string code,
                                                          std::optional<EndpointAddr> addr);

// ---- the responding side ------------------------------------------------------------------

// The node's one rate limiter behind the mutex whose holder may run a
// responder ceremony: the node-wide gate, taken only once a joiner's Hello
// has come. Shared by the accept loop and its connection handlers.
struct Limiter {
  platform::AsyncMutex mu;
  net::pairing::ratelimit::RateLimiter limiter;  // guarded by mu
  // Pairing connections dropped without a Hello, and attempts that ended
  // before they tried a code: each told a window at a time. Made by the
  // first pairing connection, whose bounds give the window.
  std::once_flag told_once;
  std::shared_ptr<ToldWindow> no_hello, no_guess;
};
using LimiterHandle = std::shared_ptr<Limiter>;
LimiterHandle new_limiter_handle();

// Bounds of a responder ceremony; tests shorten them.
struct ResponderBounds {
  std::chrono::nanoseconds ceremony = kCeremonyBound;
  std::chrono::nanoseconds hello = net::pairing::wire::kHelloBound;
  std::chrono::nanoseconds close_wait = kCloseWait;
  std::chrono::nanoseconds drop_summary = kDropSummary;
  std::chrono::nanoseconds silence = net::pairing::wire::kJoinerSilenceBound;
};

// True, having closed the connection with code 1 and "pairing busy", when a
// ceremony runs.
bool turned_away_busy(const Connection& conn, const Limiter& limiter);

// One incoming "zyl-core/pair/0" connection: closed as "pairing busy" at
// once while a ceremony runs; else its Hello awaited without the gate (a
// connection without one within the bound is closed then, and counted into
// one marker line a minute at most); turned away as busy when the gate is
// taken by then, with nothing read; else, holding the gate, the stores
// read, the ceremony, and on success the joiner recorded, then one marker
// line (one a minute at most for attempts that tried no code).
Task<void> run_ceremony(Connection conn, proto::identity::VerifyingKey own_key, LimiterHandle limiter,
                        ResponderBounds bounds = {});
// Adds the joiner's entry (label and machine id from the intro, the address
// its connection showed, last seen `now`, lease epoch 0); an entry already
// there for the key and subnet stays as it was.
void record_joiner(store::RosterStore& roster, std::string_view subnet, std::string_view joiner_hex,
                   const std::optional<JoinerIntro>& intro, std::optional<json::Value> address, std::uint64_t now);

}  // namespace zyl::daemon::pairhost
