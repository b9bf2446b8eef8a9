// asio frees its coroutine frames (from aligned_alloc) through its own
// operator delete, which gcc 12 takes for a mismatch once it inlines both.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "zyl/net/pairing/ceremony.hpp"

#include <utility>

#include <fmt/format.h>

#include "zyl/platform/runtime.hpp"

namespace zyl::net::pairing::wire {

namespace {

// An offset larger than the step gives 0 instead of wrapping: step 5 with offset 2 gives 3, with
// offset 7 it gives 0.
std::uint64_t hello_step(std::uint64_t now, std::uint64_t offset) {
  auto s = totp::step(now).first;
  return s > offset ? s - offset : 0;
}

// Responder steps 1 to 3: the joiner's stream, its key and its Hello.
Task<Result<HelloReceived>> open_hello(Connection conn) {
  auto s = co_await conn.accept_bi();
  if (!s) co_return std::unexpected(PairingError::io(fmt::format("accept_bi: {}", s.error().message)));
  auto key = remote_key(conn);
  if (!key) co_return std::unexpected(key.error());
  auto f = co_await read_frame(s->second);
  if (!f) co_return std::unexpected(f.error());
  auto* hello = std::get_if<Hello>(&f->body);
  if (!hello) co_return std::unexpected(unexpected_frame("Hello", *f));
  co_return HelloReceived{std::move(s->first), std::move(s->second), *key, std::move(*hello)};
}

// Whole seconds are shown as seconds and the rest as milliseconds, so 2000 ms reads "2s" and 1500
// ms reads "1500ms". What is below a millisecond is cut off.
std::string seconds_text(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

// The joiner's next frame, which must come whole within `silence`.
Task<Result<PairingFrame>> read_joiner_frame(RecvStream& rx, std::chrono::nanoseconds silence, const char* awaited) {
  auto reading = read_frame(rx);
  // There are two layers of result: an empty r means the time ran out, while a filled one holds
  // what read_frame returned, which may itself be an error.
  auto r = co_await platform::within(silence, std::move(reading));
  if (!r) co_return std::unexpected(PairingError::io(fmt::format("no {} within {}", awaited, seconds_text(silence))));
  co_return std::move(*r);
}

}  // namespace

// The joiner sends Hello, Spake1 and Confirm, and reads Announce, Spake2, Done and Seed, in strict
// turn; a frame of another kind ends the ceremony. Nothing is stored until the Seed has come,
// after a Done that says ok.
Task<Result<void>> run_joiner(Connection conn, proto::identity::VerifyingKey own_key, std::string subnet,
                              std::string code, store::SubnetStore& subnets, store::RosterStore& roster,
                              std::uint64_t now, std::uint64_t step_offset, std::optional<JoinerIntro> intro) {
  auto s = co_await conn.open_bi();
  if (!s) co_return std::unexpected(PairingError::io(fmt::format("open_bi: {}", s.error().message)));
  auto& [tx, rx] = *s;
  auto responder_key = remote_key(conn);
  if (!responder_key) co_return std::unexpected(responder_key.error());
  // The same step goes into the Hello and into the transcript below. The responder derives its
  // code from the announced step, so the two must not differ.
  const std::uint64_t step = hello_step(now, step_offset);

  const Bytes hello = encode_hello(subnet, step, intro);
  if (auto w = co_await write_frame(tx, hello); !w) co_return w;

  auto f = co_await read_frame(rx);
  if (!f) co_return std::unexpected(f.error());
  std::uint64_t epoch = 0;
  if (auto* a = std::get_if<Announce>(&f->body)) {
    epoch = a->epoch;
  } else if (auto* ab = std::get_if<Abort>(&f->body)) {
    co_return std::unexpected(abort_to_error(ab->reason, ab->retry_after_secs, subnet));
  } else {
    co_return std::unexpected(unexpected_frame("Announce", *f));
  }

  // Both ends must fill in the same values in the same order: subnet, epoch, step, joiner's key,
  // responder's key. run_responder builds its transcript to match, with the joiner's key first
  // there too.
  transcript::PairingTranscript t{subnet, epoch, step, own_key, *responder_key};
  auto started = spake::start_joiner(std::move(t), code);
  const Bytes spake1 = encode_spake1(started.message);
  if (auto w = co_await write_frame(tx, spake1); !w) co_return w;

  f = co_await read_frame(rx);
  if (!f) co_return std::unexpected(f.error());
  Spake2 reply;
  if (auto* sp = std::get_if<Spake2>(&f->body)) {
    reply = std::move(*sp);
  } else if (auto* ab = std::get_if<Abort>(&f->body)) {
    co_return std::unexpected(abort_to_error(ab->reason, ab->retry_after_secs, subnet));
  } else {
    co_return std::unexpected(unexpected_frame("Spake2", *f));
  }

  // The responder's tag is checked before this side's own tag is sent, so a responder that fails
  // the check gets an abort and no Confirm.
  auto own_tag = spake::finish(std::move(started.state), reply.msg, reply.tag);
  if (!own_tag) {
    auto w = co_await send_abort(tx, AbortReason::JoinerConfirmFailed, 0);
    // If the abort cannot be written, the stream error is returned in place of the failed
    // confirmation. The responder's aborts below follow the same pattern.
    if (!w) co_return w;
    co_return std::unexpected(PairingError::from_spake(own_tag.error()));
  }
  const Bytes confirm = encode_confirm(*own_tag);
  if (auto w = co_await write_frame(tx, confirm); !w) co_return w;
  // A failed finish means a lost stream, which the next read reports.
  (void)co_await tx.finish();

  f = co_await read_frame(rx);
  if (!f) co_return std::unexpected(f.error());
  if (auto* d = std::get_if<Done>(&f->body)) {
    // The responder sends a false Done when the joiner's tag does not verify, so this is reported
    // as a failed key confirmation and no Seed is awaited.
    if (!d->ok) co_return std::unexpected(PairingError::from_spake(spake::SpakeError::key_confirmation()));
  } else if (auto* ab = std::get_if<Abort>(&f->body)) {
    // Both tags checked out on this side, so the code was right: a responder
    // that fails now could not hand the subnet over, and a retry would only
    // fail the same way.
    if (ab->reason == static_cast<std::uint8_t>(AbortReason::ResponderFailed))
      co_return std::unexpected(PairingError::protocol("responder failed after key confirmation"));
    co_return std::unexpected(abort_to_error(ab->reason, ab->retry_after_secs, subnet));
  } else {
    co_return std::unexpected(unexpected_frame("Done", *f));
  }

  f = co_await read_frame(rx);
  if (!f) co_return std::unexpected(f.error());
  auto* seed = std::get_if<SeedFrame>(&f->body);
  if (!seed) co_return std::unexpected(unexpected_frame("Seed", *f));

  // A subnet that is already stored counts as success, so pairing again still applies the roster
  // below. Any other store error returns before the roster is touched.
  auto created = subnets.create(subnet, seed->seed, seed->epoch);
  if (!created && created.error().kind != store::SubnetError::Kind::AlreadyExists)
    co_return std::unexpected(PairingError::protocol(fmt::format("seed store: {}", created.error().text())));
  apply_roster(roster, subnet, std::move(seed->members), std::move(seed->tombstones));
  co_return Result<void>{};
}

// One bound covers the whole opening, from waiting for the joiner's stream to reading its Hello,
// so time spent on the first part is taken from the second.
Task<Result<HelloReceived>> await_hello(Connection conn, std::chrono::nanoseconds hello_bound) {
  auto opening = open_hello(std::move(conn));
  auto bounded = co_await platform::within(hello_bound, std::move(opening));
  if (!bounded)
    co_return std::unexpected(PairingError::io(fmt::format("no Hello within {}", seconds_text(hello_bound))));
  co_return std::move(*bounded);
}

// Runs the two responder halves, await_hello and answer_hello, one after the other for a caller
// that has no gate to hand over.
Task<Result<AcceptedJoiner>> accept(Connection conn, proto::identity::VerifyingKey own_key,
                                    const store::SubnetStore& subnets, const store::RosterStore& roster,
                                    ratelimit::RateLimiter& limiter, std::uint64_t now,
                                    std::chrono::nanoseconds hello_bound) {
  auto waiting = await_hello(std::move(conn), hello_bound);
  auto opened = co_await std::move(waiting);
  if (!opened) co_return std::unexpected(opened.error());
  // answer_hello takes a gate by reference and unlocks it when it refuses. This path holds no
  // lock, so it passes an empty guard.
  platform::AsyncMutex::Guard none;
  auto answering = answer_hello(std::move(*opened), own_key, subnets, roster, limiter, none, now);
  auto r = co_await std::move(answering);
  co_return r;
}

// Once the limiter has allowed an attempt, each return below settles it with record_failure,
// end_attempt or clear. A new return added after the check must do the same, or the limiter is
// never told that the attempt ended.
Task<Result<AcceptedJoiner>> answer_hello(HelloReceived h, proto::identity::VerifyingKey own_key,
                                          const store::SubnetStore& subnets, const store::RosterStore& roster,
                                          ratelimit::RateLimiter& limiter, platform::AsyncMutex::Guard& gate,
                                          std::uint64_t now, std::chrono::nanoseconds silence, bool* guessed_out) {
  auto& [tx, rx, joiner_key, hello] = h;

  const store::SubnetRecord* rec = subnets.find(hello.subnet);
  if (!rec) {
    // The gate is released before the abort is written, so a joiner that is slow to take it does
    // not hold up whoever waits for the gate. The refusal by the limiter below does the same.
    gate.unlock();
    auto w = co_await send_abort(tx, AbortReason::UnknownSubnet, 0);
    if (!w) co_return std::unexpected(w.error());
    co_return std::unexpected(PairingError::unknown_subnet(hello.subnet));
  }

  if (auto allowed = ratelimit::check(limiter, hello.subnet, now); !allowed) {
    const CeremonyRefusal r = allowed.error();
    const bool busy = r.kind == CeremonyRefusal::Kind::Busy;
    gate.unlock();
    // Only a rate limit tells the joiner how long to wait; a busy subnet sends 0 seconds.
    auto w = co_await send_abort(tx, busy ? AbortReason::Busy : AbortReason::RateLimited, busy ? 0 : r.secs);
    if (!w) co_return std::unexpected(w.error());
    co_return std::unexpected(PairingError::refused(r));
  }

  auto mine = roster.for_subnet(hello.subnet);
  std::optional<Seed> seed;
  // A seed that cannot be read does not end the attempt here. It stays empty, run_responder
  // answers ResponderFailed, and as no guess was made the attempt is closed without counting as a
  // failure.
  if (auto b = rec->seed_bytes()) {
    seed.emplace();
    std::copy(b->begin(), b->end(), seed->begin());
  }
  bool confirmed = false, guessed = false;
  // This is the last use of rec. What the exchange needs is put into the context first, because
  // the store may change while the exchange waits for the joiner.
  ResponderContext ctx{hello.subnet, std::move(mine.members), std::move(mine.tombstones), hello.step, rec->epoch,
                       joiner_key,   own_key,                 now,                       seed,       &confirmed,
                       &guessed,     silence};
  // With the caller's flag in place of the local one, the caller can see the guess while the
  // exchange still runs. The flag must start out false: run_responder only sets it to true, and it
  // decides below whether a failure counts.
  if (guessed_out) ctx.joiner_guessed = guessed_out;
  auto ran = co_await run_responder(tx, rx, std::move(ctx));
  if (guessed_out) guessed = *guessed_out;
  if (!ran) {
    // Only a joiner that guessed the code and did not prove it counts
    // against the subnet: one silent after its Hello guessed nothing.
    if (guessed && !confirmed) {
      // A joiner that sends its Spake1 and then goes silent or drops the stream lands here too, so
      // leaving early does not make a guess free.
      ratelimit::record_failure(limiter, hello.subnet, now);
    } else {
      // Reached when the exchange failed before a Spake1 came, for instance on a step outside the
      // window, or after the joiner had proved the code, for instance when the Seed frame was too
      // large.
      ratelimit::end_attempt(limiter, hello.subnet);
    }
    co_return std::unexpected(ran.error());
  }
  ratelimit::clear(limiter, hello.subnet);
  co_return AcceptedJoiner{proto::identity::public_key_hex(joiner_key), hello.subnet, hello.intro};
}

// Checks the step and the seed, announces the epoch, then trades Spake1, Spake2 and Confirm before
// it sends Done and Seed. The two flags in the context record how far the joiner got, which
// answer_hello needs to judge a failure.
Task<Result<void>> run_responder(SendStream& tx, RecvStream& rx, ResponderContext ctx) {
  // The joiner chooses the step and the code is derived from it, so the step is held to the window
  // around this side's clock first. Without this, the code of a long past step would still be
  // accepted.
  if (!step_in_window(totp::step(ctx.now).first, ctx.step)) {
    auto w = co_await send_abort(tx, AbortReason::StepOutsideWindow, 0);
    if (!w) co_return w;
    co_return std::unexpected(PairingError::step_outside_window());
  }
  if (!ctx.seed) {
    auto w = co_await send_abort(tx, AbortReason::ResponderFailed, 0);
    if (!w) co_return w;
    co_return std::unexpected(PairingError::protocol("stored seed is malformed"));
  }
  // The joiner typed the code of the step it announced.
  const std::string code = code_text(*ctx.seed, ctx.step);

  const Bytes announce = encode_announce(ctx.epoch);
  if (auto w = co_await write_frame(tx, announce); !w) co_return w;

  auto f = co_await read_joiner_frame(rx, ctx.silence, "Spake1");
  if (!f) co_return std::unexpected(f.error());
  Bytes joiner_msg;
  if (auto* s1 = std::get_if<Spake1>(&f->body)) {
    joiner_msg = std::move(s1->msg);
    // From here a failure counts as a wrong guess until joiner_confirmed is set as well.
    if (ctx.joiner_guessed) *ctx.joiner_guessed = true;
  } else if (std::holds_alternative<Abort>(f->body)) {
    // An abort at this point is reported as a failed confirmation, but the guess flag is still
    // unset, so answer_hello does not count it against the subnet.
    co_return std::unexpected(PairingError::from_spake(spake::SpakeError::key_confirmation()));
  } else {
    co_return std::unexpected(unexpected_frame("Spake1", *f));
  }

  transcript::PairingTranscript t{ctx.subnet, ctx.epoch, ctx.step, ctx.joiner_key, ctx.responder_key};
  auto reply = spake::finish_responder(std::move(t), code, joiner_msg);
  if (!reply) {
    auto w = co_await send_abort(tx, AbortReason::ResponderFailed, 0);
    if (!w) co_return w;
    co_return std::unexpected(PairingError::from_spake(reply.error()));
  }
  const Bytes spake2 = encode_spake2(reply->message, reply->tag);
  if (auto w = co_await write_frame(tx, spake2); !w) co_return w;

  f = co_await read_joiner_frame(rx, ctx.silence, "Confirm");
  if (!f) co_return std::unexpected(f.error());
  transcript::Tag joiner_tag{};
  if (auto* c = std::get_if<Confirm>(&f->body)) {
    joiner_tag = c->tag;
  } else if (std::holds_alternative<Abort>(f->body)) {
    co_return std::unexpected(PairingError::from_spake(spake::SpakeError::key_confirmation()));
  } else {
    co_return std::unexpected(unexpected_frame("Confirm", *f));
  }

  // The seed is sent only past this check. A wrong tag is answered with a false Done, not an
  // abort, and the joiner turns that into the same key confirmation error.
  if (auto ok = spake::verify_joiner_tag(std::move(reply->state), joiner_tag); !ok) {
    const Bytes done = encode_done(false);
    if (auto w = co_await write_frame(tx, done); !w) co_return w;
    (void)co_await tx.finish();
    co_return std::unexpected(PairingError::from_spake(ok.error()));
  }
  // Set before the Seed frame is built, so that a frame over the limit, which is no fault of the
  // joiner, is not counted as a wrong guess.
  if (ctx.joiner_confirmed) *ctx.joiner_confirmed = true;

  // Checked before Done: a Seed the joiner would refuse must not follow a
  // Done that tells it the ceremony succeeded.
  const Bytes seed = encode_seed(*ctx.seed, ctx.epoch, ctx.members, ctx.tombstones);
  if (seed.size() > kMaxFrame) {
    auto w = co_await send_abort(tx, AbortReason::ResponderFailed, 0);
    if (!w) co_return w;
    co_return std::unexpected(PairingError::protocol(
        fmt::format("seed frame of {} bytes exceeds the {}-byte frame limit", seed.size(), kMaxFrame)));
  }
  const Bytes done = encode_done(true);
  if (auto w = co_await write_frame(tx, done); !w) co_return w;
  // Done and Seed go out back to back, in the order the joiner reads them. It has finished its
  // sending side by then, so no answer comes in between.
  if (auto w = co_await write_frame(tx, seed); !w) co_return w;
  (void)co_await tx.finish();
  co_return Result<void>{};
}

}  // namespace zyl::net::pairing::wire
