// The pairing ceremony on one bidirectional stream of a "zyl-core/pair/0"
// connection: the joiner proves it knows the subnet's current code (SPAKE2
// keyed by it, confirmed by tags both ways) and receives the seed, the epoch
// and the roster.
//
// Frames in order: Hello (joiner), Announce, Spake1, Spake2 with the
// responder's tag, Confirm, Done, Seed. Each side waits for the other's frame
// before sending its next, except that the responder sends Done and Seed back
// to back. Neither side sets a timer of its own but the responder's: it gives
// the joiner kHelloBound to open its stream and send Hello, then
// kJoinerSilenceBound for each of its frames after. Callers bound the whole
// ceremony. Nothing here closes the connection: the responder's
// caller closes one whose Hello did not come at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zyl/net/pairing/ratelimit.hpp"
#include "zyl/net/pairing/wire.hpp"
#include "zyl/platform/runtime.hpp"
#include "zyl/proto/identity.hpp"
#include "zyl/store/roster.hpp"
#include "zyl/store/subnet.hpp"

namespace zyl::net::pairing::wire {

// A dialler that never speaks is dropped this soon (its caller closes it).
inline constexpr std::chrono::seconds kHelloBound{5};
// Once it has spoken, the joiner's next frame (Spake1 after Announce,
// Confirm after Spake2) must come whole this soon after the responder's.
inline constexpr std::chrono::seconds kJoinerSilenceBound{2};

// What the responder has once the joiner spoke: its stream, its key and
// its Hello. Nothing of the node is asked for before it.
struct HelloReceived {
  SendStream tx;
  RecvStream rx;
  proto::identity::VerifyingKey joiner_key;
  Hello hello;
};

struct AcceptedJoiner {
  std::string joiner_hex;
  std::string subnet;
  std::optional<JoinerIntro> intro;
  bool operator==(const AcceptedJoiner&) const = default;
};

// What accept() hands run_responder() once the subnet is known and the
// limiter has let the ceremony in.
struct ResponderContext {
  std::string subnet;
  std::vector<store::RosterEntry> members;  // the subnet's, in roster order
  std::vector<store::Tombstone> tombstones;
  std::uint64_t step = 0;  // the Hello's
  std::uint64_t epoch = 0;
  proto::identity::VerifyingKey joiner_key;
  proto::identity::VerifyingKey responder_key;
  std::uint64_t now = 0;
  std::optional<Seed> seed;  // none when the stored seed_hex is not 40 hex digits
  // Set once the joiner's confirmation tag checked out: it knew the code,
  // so a failure after that is not the joiner's.
  bool* joiner_confirmed = nullptr;
  // Set once the joiner's Spake1 came: only then has it guessed the code.
  bool* joiner_guessed = nullptr;
  // How long each of the joiner's frames after its Hello may take to come.
  std::chrono::nanoseconds silence = kJoinerSilenceBound;
};

// The joiner's half. `now` is the ceremony clock sampled by the caller; the
// Hello announces now / 30 minus `step_offset` (floored at 0). On success the
// subnet store holds a record of the subnet (an existing one is kept as it
// was) and the roster the received members and tombstones, in memory only.
Task<Result<void>> run_joiner(Connection conn, proto::identity::VerifyingKey own_key, std::string subnet,
                              std::string code, store::SubnetStore& subnets, store::RosterStore& roster,
                              std::uint64_t now, std::uint64_t step_offset, std::optional<JoinerIntro> intro);

// The responder's half up to the joiner's Hello: its stream, its key and
// the frame, within `hello_bound` ("no Hello within ...").
Task<Result<HelloReceived>> await_hello(Connection conn, std::chrono::nanoseconds hello_bound = kHelloBound);

// The responder's half from the Hello on. `limiter` is guarded by `gate`,
// which the caller holds on entry (an empty guard: the caller holds the
// limiter alone some other way). A Hello for a subnet not in the store, or
// one the limiter turns away, lets the gate go before its Abort is sent;
// otherwise it is still held on return. One limiter check once the subnet is
// known, then clear on success, or on failure record_failure at `now` when
// the joiner guessed the code (sent Spake1) and did not prove it, else
// end_attempt: a ceremony without a guess leaves the back-off alone. Each of
// the joiner's frames after the Hello must come within `silence`. `guessed`,
// when given, is set once the joiner's Spake1 came.
Task<Result<AcceptedJoiner>> answer_hello(HelloReceived h, proto::identity::VerifyingKey own_key,
                                          const store::SubnetStore& subnets, const store::RosterStore& roster,
                                          ratelimit::RateLimiter& limiter, platform::AsyncMutex::Guard& gate,
                                          std::uint64_t now, std::chrono::nanoseconds silence = kJoinerSilenceBound,
                                          bool* guessed = nullptr);

// Both of the above, for a caller that holds `limiter` alone for the whole
// call.
Task<Result<AcceptedJoiner>> accept(Connection conn, proto::identity::VerifyingKey own_key,
                                    const store::SubnetStore& subnets, const store::RosterStore& roster,
                                    ratelimit::RateLimiter& limiter, std::uint64_t now,
                                    std::chrono::nanoseconds hello_bound = kHelloBound);

// From the window check to the Seed frame; only accept() calls it.
Task<Result<void>> run_responder(SendStream& tx, RecvStream& rx, ResponderContext ctx);

}  // namespace zyl::net::pairing::wire
