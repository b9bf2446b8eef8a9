// The seed-proof exchange: on one bidirectional stream of a new connection
// the two ends agree on the subnets they both hold, prove to each other that
// they know each one's seed, and (with hooks) swap member lists and hand a
// newer seed to a peer one seed behind. The result is the set of subnets in
// which the peer is accepted, or none: the exchange has no error texts, the
// caller decides what a failure means (kNotMemberText on the dialing side,
// a silent drop on the accepting side).
//
// Order on the stream (the dialer always writes first in a phase, the
// acceptor reads first; anything else deadlocks two correct ends):
//   dialer: offer -> | <- offer | proofs... -> | <- proofs... | lists -> <- | seeds -> <- | finish
// The member-list and seed phases run only on a side with hooks and can
// never change the result.
//
// Every read is bounded in size (kMaxFrame) and the whole exchange in time
// (kExchangeBound by default), so a peer that goes silent cannot hold a
// handler, a stream and a connection for ever; on a QUIC connection the
// acceptor also waits kPeerSilenceBound at most for the dialer's next bytes
// once it has spoken. Expiry is a failure.
//
// Entry points: run() on a QUIC connection (opens or accepts the stream);
// run_dialer() / run_acceptor() on the two halves of any byte stream, such as
// a QUIC stream pair or the runtime's duplex pipe, which they take over;
// exchange(), initiate() and respond() are the unbounded sides beneath them.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zyl/net/mesh/membership.hpp"
#include "zyl/net/mesh/seedproof.hpp"
#include "zyl/platform/quic.hpp"
#include "zyl/platform/runtime.hpp"
#include "zyl/proto/error.hpp"
#include "zyl/proto/json.hpp"

namespace zyl::daemon::seedproofx {

using platform::Task;
using net::mesh::MemberLists;
using net::mesh::PeerStanding;
using net::mesh::SeedProofHooks;
using net::mesh::SubnetMembership;
using net::mesh::SubnetSet;
using net::mesh::seedproof::MeshKey;
using net::mesh::seedproof::Nonce;
using net::mesh::seedproof::ProofInput;
using net::mesh::seedproof::ProofPair;
using net::mesh::seedproof::SeedProofRole;
using net::mesh::seedproof::VerifyingKey;

inline constexpr std::chrono::seconds kExchangeBound{10};
// The acceptor's wait for the dialer's next bytes once its first message
// came (its proofs after the offer, say): past this the exchange fails.
inline constexpr std::chrono::seconds kPeerSilenceBound{2};
// The application code the acceptor closes a connection with when that
// bound bites (the code of a connection cut for saying nothing).
inline constexpr std::uint64_t kSilentCode = 3;
inline constexpr std::size_t kMaxFrame = net::mesh::seedproof::kMaxFrame;

// What the dialing side reports, as an error of kind Other, when the exchange
// fails for whatever reason.
inline constexpr std::string_view kNotMemberText = "seed-proof failed: peer is not a subnet member";
IoError not_member_error();

// None: the exchange failed. Otherwise the subnets that accepted the peer
// (empty when it proved nothing but previous seeds).
using Outcome = std::optional<SubnetSet>;

// ---- the stream, as the exchange sees it --------------------------------------

class SendHalf {
 public:
  virtual ~SendHalf() = default;
  // True when every byte was taken.
  virtual Task<bool> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Ends this direction; a failure here changes nothing for the exchange.
  virtual Task<void> finish() = 0;
};

class RecvHalf {
 public:
  virtual ~RecvHalf() = default;
  // 1..buf.size() bytes, 0 at the end of the stream, none on a read error.
  virtual Task<std::optional<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;

  // False once a frame was refused unread or cut short: what follows in the
  // stream is no longer a frame boundary, so read_msg reads nothing more.
  bool in_step() const noexcept { return in_step_; }
  void lose_step() noexcept { in_step_ = false; }

  // `f` runs once, when the peer's first whole frame has been read: from
  // then on the peer has spoken.
  void on_first_frame(std::function<void()> f) { first_frame_ = std::move(f); }
  void frame_read() {
    spoke_ = true;
    if (auto f = std::exchange(first_frame_, nullptr)) f();
  }

  // Once the peer's first whole frame has been read, a read that waits
  // longer than `silence` for its next bytes fails (zero: no bound).
  void bound_silence(std::chrono::nanoseconds silence) { silence_ = silence; }
  std::chrono::nanoseconds silence() const { return spoke_ ? silence_ : std::chrono::nanoseconds::zero(); }
  // True once a read failed for that bound.
  bool went_silent() const noexcept { return went_silent_; }
  void mark_silent() noexcept { went_silent_ = true; }

 private:
  bool in_step_ = true;
  bool spoke_ = false;
  bool went_silent_ = false;
  std::chrono::nanoseconds silence_{0};
  std::function<void()> first_frame_;
};

// Any sender with `Task<IoStatus> write_all(span)` and a `finish()` that
// returns IoStatus or Task<IoStatus> (QUIC SendStream, PipeWriter).
template <class S>
concept ByteSender = requires(S& s, std::span<const std::uint8_t> b) {
  { s.write_all(b) } -> std::same_as<Task<IoStatus>>;
  s.finish();
};
// Any receiver with `read(span)` or `read_some(span)` giving
// Task<IoResult<size_t>>, 0 at the end (QUIC RecvStream, PipeReader).
template <class R>
concept ByteReceiver = requires(R& r, std::span<std::uint8_t> b) {
  { r.read(b) } -> std::same_as<Task<IoResult<std::size_t>>>;
} || requires(R& r, std::span<std::uint8_t> b) {
  { r.read_some(b) } -> std::same_as<Task<IoResult<std::size_t>>>;
};

// Borrows a sender for the length of an exchange.
template <ByteSender S>
class SendHalfOf final : public SendHalf {
 public:
  explicit SendHalfOf(S& s) : s_(s) {}
  Task<bool> write_all(std::span<const std::uint8_t> bytes) override {
    auto r = co_await s_.write_all(bytes);
    co_return r.has_value();
  }
  Task<void> finish() override {
    if constexpr (std::is_same_v<decltype(s_.finish()), Task<IoStatus>>) {
      (void)co_await s_.finish();
    } else {
      (void)s_.finish();
    }
  }

 private:
  S& s_;
};

// Borrows a receiver for the length of an exchange.
template <ByteReceiver R>
class RecvHalfOf final : public RecvHalf {
 public:
  explicit RecvHalfOf(R& r) : r_(r) {}
  Task<std::optional<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    IoResult<std::size_t> r;
    if constexpr (requires { r_.read(buf); }) {
      r = co_await r_.read(buf);
    } else {
      r = co_await r_.read_some(buf);
    }
    if (!r) co_return std::nullopt;
    co_return *r;
  }

 private:
  R& r_;
};

// ---- framing (u32 big-endian length, then the body) ---------------------------

// False on any write error. A body above the receiver's cap is still written
// whole; the receiver refuses it.
Task<bool> write_msg(SendHalf& send, std::span<const std::uint8_t> body);
// None when the stream ends or fails first, or the length is 0 or above
// `cap`; the body of a refused frame is neither read nor allocated, and the
// half is out of step from then on.
Task<std::optional<std::vector<std::uint8_t>>> read_msg(RecvHalf& recv, std::size_t cap = kMaxFrame);

// ---- proofs and verdicts --------------------------------------------------------

// Memberships by name; when a name occurs twice the later record wins.
using MembershipIndex = std::map<std::string, SubnetMembership, std::less<>>;
MembershipIndex index_memberships(const std::vector<SubnetMembership>& memberships);

// One seed of one agreed subnet, ready for proving and checking.
struct SeedBinding {
  ProofInput input;
  std::uint64_t epoch = 0;
  MeshKey mesh_key{};
};

struct AgreedSubnet {
  std::string name;
  SeedBinding current;
  std::optional<SeedBinding> previous;
};

// The keys and nonces of one exchange, in dialer, acceptor order.
struct ExchangeKeys {
  VerifyingKey dialer_key;
  VerifyingKey acceptor_key;
};
struct ExchangeNonces {
  Nonce dialer_nonce{};
  Nonce acceptor_nonce{};
};

using ProofList = std::vector<ProofPair>;

enum class SubnetVerdict { Accepted, PreviousOnly, Rejected };

struct ExchangeVerdicts {
  std::vector<std::string> previous_only;  // in the agreed order
  SubnetSet accepted;
  bool operator==(const ExchangeVerdicts&) const = default;
};

struct Checked {
  bool current = false;
  bool previous = false;
  bool operator==(const Checked&) const = default;
};

SeedBinding subnet_proof(std::span<const std::uint8_t> seed, const std::string& name, std::uint64_t epoch,
                         const ExchangeKeys& keys, const ExchangeNonces& nonces);
// None when any name is missing from the index (no partial list).
std::optional<std::vector<AgreedSubnet>> subnet_contexts(const std::vector<std::string>& names,
                                                         const MembershipIndex& index,
                                                         const ExchangeKeys& keys,
                                                         const ExchangeNonces& nonces);
// Current first, then previous when held.
ProofList build_proofs(const AgreedSubnet& subnet, SeedProofRole own_role);
Checked check_subnet(const AgreedSubnet& subnet, const ProofList& peer_list, SeedProofRole peer_role);
SubnetVerdict verdict(bool current_proved, bool previous_proved, std::optional<PeerStanding> standing);
ExchangeVerdicts evaluate_proofs(const std::vector<AgreedSubnet>& subnets,
                                 const std::vector<ProofList>& peer_lists, SeedProofRole peer_role,
                                 const std::string& peer_id_hex, const std::optional<SeedProofHooks>& hooks);
// None when both the accepted set and previous_only are empty.
Outcome outcome(const ExchangeVerdicts& verdicts);
// 32 bytes of operating-system randomness.
Nonce fresh_nonce();

// ---- the exchange ----------------------------------------------------------------

// The dialer's and the acceptor's halves, unbounded. Neither releases the
// stream; each finishes its send half where the exchange says so.
Task<Outcome> initiate(SendHalf& send, RecvHalf& recv, const VerifyingKey& dialer_key,
                       const VerifyingKey& acceptor_key, const std::vector<SubnetMembership>& memberships,
                       const MembershipIndex& index, const std::string& peer_id_hex,
                       const std::optional<SeedProofHooks>& hooks, const json::Value& own_addr);
Task<Outcome> respond(SendHalf& send, RecvHalf& recv, const VerifyingKey& dialer_key,
                      const VerifyingKey& acceptor_key, const std::vector<SubnetMembership>& memberships,
                      const MembershipIndex& index, const std::string& peer_id_hex,
                      const std::optional<SeedProofHooks>& hooks, const json::Value& own_addr);

// One side of the exchange on an open stream, unbounded: orders the keys by
// role, indexes the memberships and runs initiate() or respond().
Task<Outcome> exchange(SendHalf& send, RecvHalf& recv, VerifyingKey own_key, VerifyingKey peer_key,
                       SeedProofRole role, std::vector<SubnetMembership> memberships,
                       std::optional<SeedProofHooks> hooks, json::Value own_addr);

// `task` within `bound`; expiry is a failure. The task runs apart from the
// caller, so it must own what it uses.
Task<Outcome> within_bound(std::chrono::nanoseconds bound, Task<Outcome> task);

namespace detail {
template <ByteSender S, ByteReceiver R>
Task<Outcome> exchange_owning(S send, R recv, VerifyingKey own_key, VerifyingKey peer_key, SeedProofRole role,
                              std::vector<SubnetMembership> memberships, std::optional<SeedProofHooks> hooks,
                              json::Value own_addr) {
  SendHalfOf<S> s(send);
  RecvHalfOf<R> r(recv);
  co_return co_await exchange(s, r, own_key, peer_key, role, std::move(memberships), std::move(hooks),
                              std::move(own_addr));
}
}  // namespace detail

// One side of the whole exchange over any byte stream, within `bound`. The
// halves are taken over and released when the exchange ends, so a caller
// that is cancelled leaves nothing behind.
template <ByteSender S, ByteReceiver R>
Task<Outcome> run_over(S send, R recv, const VerifyingKey& own_key, const VerifyingKey& peer_key, SeedProofRole role,
                       std::vector<SubnetMembership> memberships, std::optional<SeedProofHooks> hooks,
                       json::Value own_addr, std::chrono::nanoseconds bound = kExchangeBound) {
  auto task = detail::exchange_owning(std::move(send), std::move(recv), own_key, peer_key, role,
                                      std::move(memberships), std::move(hooks), std::move(own_addr));
  return within_bound(bound, std::move(task));
}

// The dialer's side, the end that opened the connection.
template <ByteSender S, ByteReceiver R>
Task<Outcome> run_dialer(S send, R recv, const VerifyingKey& own_key, const VerifyingKey& peer_key,
                         std::vector<SubnetMembership> memberships, std::optional<SeedProofHooks> hooks,
                         json::Value own_addr, std::chrono::nanoseconds bound = kExchangeBound) {
  return run_over(std::move(send), std::move(recv), own_key, peer_key, SeedProofRole::Dialer,
                  std::move(memberships), std::move(hooks), std::move(own_addr), bound);
}

// The acceptor's side.
template <ByteSender S, ByteReceiver R>
Task<Outcome> run_acceptor(S send, R recv, const VerifyingKey& own_key, const VerifyingKey& peer_key,
                           std::vector<SubnetMembership> memberships, std::optional<SeedProofHooks> hooks,
                           json::Value own_addr, std::chrono::nanoseconds bound = kExchangeBound) {
  return run_over(std::move(send), std::move(recv), own_key, peer_key, SeedProofRole::Acceptor,
                  std::move(memberships), std::move(hooks), std::move(own_addr), bound);
}

// The exchange on a new QUIC connection: the peer's authenticated id, then
// the dialer opens a bidirectional stream and the acceptor accepts the next
// one, all within `bound`. The stream is released before it returns.
// Everything is taken by value, so the task may be awaited later.
// `first_frame`, when given, runs once the peer's first message has come.
// The acceptor waits at most `silence` for each of the dialer's bytes after
// its first message, and closes the connection with kSilentCode past it.
Task<Outcome> run(platform::quic::Connection conn, VerifyingKey own_key, SeedProofRole role,
                  std::vector<SubnetMembership> memberships, std::optional<SeedProofHooks> hooks,
                  json::Value own_addr, std::chrono::nanoseconds bound = kExchangeBound,
                  std::function<void()> first_frame = {}, std::chrono::nanoseconds silence = kPeerSilenceBound);

// ---- member lists and seed updates (only on a side with hooks) -----------------

struct SeedUpdate {
  std::string subnet;
  std::vector<std::uint8_t> seed;
  std::uint64_t epoch = 0;
  bool operator==(const SeedUpdate&) const = default;
};

std::vector<std::uint8_t> encode_member_lists(const std::vector<store::RosterEntry>& entries,
                                              const std::vector<store::Tombstone>& tombstones);
std::optional<MemberLists> decode_member_lists(std::span<const std::uint8_t> body);
std::vector<std::uint8_t> encode_seed_updates(const std::vector<SeedUpdate>& updates);
std::optional<std::vector<SeedUpdate>> decode_seed_updates(std::span<const std::uint8_t> body);
// For each name the index holds, in order: its current seed and epoch.
std::vector<SeedUpdate> seed_updates_for(const std::vector<std::string>& names, const MembershipIndex& index);

Task<void> member_lists_as_dialer(SendHalf& send, RecvHalf& recv, const SeedProofHooks& hooks,
                                  const ExchangeVerdicts& verdicts, const json::Value& own_addr);
Task<void> member_lists_as_acceptor(SendHalf& send, RecvHalf& recv, const SeedProofHooks& hooks,
                                    const ExchangeVerdicts& verdicts, const json::Value& own_addr);
Task<void> seed_updates_as_dialer(SendHalf& send, RecvHalf& recv, const SeedProofHooks& hooks,
                                  const ExchangeVerdicts& verdicts, const MembershipIndex& index);
Task<void> seed_updates_as_acceptor(SendHalf& send, RecvHalf& recv, const SeedProofHooks& hooks,
                                    const ExchangeVerdicts& verdicts, const MembershipIndex& index);

}  // namespace zyl::daemon::seedproofx
