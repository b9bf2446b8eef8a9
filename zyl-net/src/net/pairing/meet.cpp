// The rendezvous meet: identities per step, the meet endpoint, the probe and its answer.
#include "zyl/net/pairing/meet.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <sodium/crypto_hash_sha256.h>
#include <sodium/utils.h>

#include "zyl/platform/runtime.hpp"
#include "zyl/proto/json.hpp"

namespace zyl::net::pairing {

namespace rendezvous {

// SHA-256 over a label, the name's length in 32 bits, the name and the step in 64 bits. Both sides
// must build exactly these bytes to arrive at the same value without having talked before.
Value value(std::span<const std::uint8_t> name, std::uint64_t step) {
  static constexpr std::string_view kLabel = "zyl-core/pairing/rendezvous/v1";
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const std::uint8_t*>(kLabel.data()), kLabel.size());
  const auto n = static_cast<std::uint32_t>(name.size());
  const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  crypto_hash_sha256_update(&st, len, sizeof len);
  crypto_hash_sha256_update(&st, name.data(), name.size());
  std::uint8_t be[8];
  // The top byte goes first, so step 258 becomes six zero bytes, then 01 02.
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(step >> (56 - 8 * i));
  crypto_hash_sha256_update(&st, be, sizeof be);
  Value out{};
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

// Covers the step before and the step after, so two clocks that are one step apart still meet.
// Step 10 gives the values of 9, 10 and 11; step 0 has no predecessor and gives 0, 0 and 1, with
// the first value twice.
std::array<Value, 3> window(std::span<const std::uint8_t> name, std::uint64_t step) {
  return {value(name, step == 0 ? 0 : step - 1), value(name, step), value(name, step + 1)};
}

}  // namespace rendezvous

namespace meet {

namespace q = platform::quic;
using endpoint::Connection;
using endpoint::EndpointAddr;
using endpoint::QuicEndpoint;
using endpoint::Task;

std::string MeetError::text() const {
  if (kind == Kind::Endpoint) return fmt::format("rendezvous meet: {}", endpoint.fmt());
  return fmt::format("rendezvous meet protocol error: {}", detail);
}

// Hashes the value under a second label and uses the digest as the seed of a signing key. The
// result depends on nothing else, so the side that binds the meet endpoint and the side that dials
// it derive the same key pair on their own.
proto::identity::SigningKey rendezvous_id(const rendezvous::Value& value) {
  static constexpr std::string_view kLabel = "zyl-core/pairing/rendezvous-id/v1";
  proto::identity::KeyBytes seed{};
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const std::uint8_t*>(kLabel.data()), kLabel.size());
  crypto_hash_sha256_update(&st, value.data(), value.size());
  crypto_hash_sha256_final(&st, seed.data());
  auto key = proto::identity::signing_key_from_bytes(seed);
  // The seed is the whole private key in another form, so it is wiped as soon as the key is made.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

// The endpoint carries the identity of a single step, so a later step needs a new endpoint. The
// name is only a view and must stay valid until the task has run its first line.
Task<std::expected<QuicEndpoint, endpoint::EndpointError>> bind_meet_endpoint(std::string_view name,
                                                                              std::uint64_t step,
                                                                              endpoint::RelayChoice relay,
                                                                              bool no_address_lookup,
                                                                              endpoint::BindMode mode) {
  const auto key = rendezvous_id(rendezvous::value(name, step));
  std::vector<std::string> alpns{std::string(kMeetAlpn)};
  co_return co_await endpoint::bind(key, std::move(relay), no_address_lookup, std::move(alpns), mode);
}

namespace {

using Clock = std::chrono::steady_clock;

// When a meet connection was last heard from: it opened its stream, a probe
// byte came, or it took some of the reply. Read from the bound's timer.
struct Hearing {
  // Starts at the moment of construction, so a connection that never opens a stream is measured
  // from there. It is kept as a plain tick count so that it can be atomic.
  std::atomic<Clock::rep> last{Clock::now().time_since_epoch().count()};
  std::mutex mu;  // a leaf lock
  std::function<Clock::time_point()> taking;  // the reply's acknowledgements; guarded by mu
  std::atomic<bool> answered{false};

  void heard() { last.store(Clock::now().time_since_epoch().count()); }
  // Gives the later of the two signs of life: if the last probe byte came at second 3 and the last
  // acknowledgement at second 5, the answer is second 5. Before the reply is being sent, only the
  // first one exists.
  Clock::time_point when() {
    Clock::time_point t{Clock::duration(last.load())};
    std::function<Clock::time_point()> f;
    {
      // The function is copied under the lock and called after it is released, so no lock that it
      // may take is ever taken while mu is held.
      std::lock_guard lk(mu);
      f = taking;
    }
    return f ? std::max(t, f()) : t;
  }
};

// Waits for the joiner's stream, reads the probe to its end, sends the address behind a 32-bit
// length and then stays until the connection closes. It notes each sign of life in hearing, which
// answer_connection uses to bound the silence.
Task<MeetResult<void>> serve(Connection conn, EndpointAddr reply, std::shared_ptr<Hearing> hearing) {
  auto bi = co_await conn.accept_bi();
  if (!bi) co_return std::unexpected(MeetError::protocol(fmt::format("accept_bi: {}", bi.error().message)));
  hearing->heard();
  auto& [tx, rx] = *bi;
  // The probe is read to its end and not looked at: anyone may ask.
  std::size_t got = 0;
  for (;;) {
    // Asks for one byte more than is still allowed, so that a probe that is too long is noticed.
    // With kMaxProbe bytes already read it still asks for 1, and the request never falls to 0.
    auto chunk = co_await rx.read_chunk(kMaxProbe + 1 - got);
    if (!chunk) co_return std::unexpected(MeetError::protocol(fmt::format("read probe: {}", chunk.error().message)));
    // An empty chunk without an error is the end of the stream, so the probe is complete.
    if (!*chunk) break;
    hearing->heard();
    got += (*chunk)->size();
    if (got > kMaxProbe)
      co_return std::unexpected(MeetError::protocol(fmt::format("read probe: stream longer than {} bytes", kMaxProbe)));
  }
  std::string text;
  // The dump may throw; catching it here makes it an ordinary MeetError instead of an exception
  // that leaves the coroutine.
  try {
    text = json::dump(endpoint::addr_to_json(reply));
  } catch (const std::exception& e) {
    co_return std::unexpected(MeetError::protocol(fmt::format("encode addr: {}", e.what())));
  }
  const auto n = static_cast<std::uint32_t>(text.size());
  std::vector<std::uint8_t> buf;
  buf.reserve(4 + text.size());
  buf.push_back(static_cast<std::uint8_t>(n >> 24));
  buf.push_back(static_cast<std::uint8_t>(n >> 16));
  buf.push_back(static_cast<std::uint8_t>(n >> 8));
  buf.push_back(static_cast<std::uint8_t>(n));
  buf.insert(buf.end(), text.begin(), text.end());
  {
    // Put in place before the write, so that a joiner that takes the reply slowly is already being
    // heard while write_all waits.
    std::lock_guard lk(hearing->mu);
    hearing->taking = tx.heard_probe();
  }
  auto w = co_await tx.write_all(buf);
  if (!w) co_return std::unexpected(MeetError::protocol(fmt::format("write addr: {}", w.error().message)));
  auto f = co_await tx.finish();
  if (!f) co_return std::unexpected(MeetError::protocol(fmt::format("finish: {}", f.error().message)));
  // Set only once the whole reply has been written and finished. From then on silence no longer
  // means failure, which answer_connection checks after its bound has run out.
  hearing->answered.store(true);
  // Whatever ends it: the joiner's "met", its going away, or its silence.
  (void)co_await conn.closed();
  co_return MeetResult<void>{};
}

}  // namespace

Task<MeetResult<void>> answer_connection(Connection conn, EndpointAddr reply) {
  // Shared by the serving task and by the closure that the bound calls, so it lives until both are
  // done with it.
  auto hearing = std::make_shared<Hearing>();
  auto heard = [hearing] { return hearing->when(); };
  auto serving = serve(conn, std::move(reply), hearing);
  // The bound runs from the latest time that heard gives and not from the start, so a slow joiner
  // may take longer than kProbeSilence in total as long as it keeps being heard.
  auto r = co_await platform::within(kProbeSilence, std::move(serving), heard);
  if (r) co_return std::move(*r);
  // serve was given its own handle to the connection, so this one can still close it after the
  // bound has ended the serving.
  conn.close(kSilentCode, fmt::format("silent for {}s", kProbeSilence.count()));
  // Silent only once it had its answer: it was answered all the same.
  if (hearing->answered.load()) co_return MeetResult<void>{};
  co_return std::unexpected(MeetError::protocol(fmt::format("silent for {}s", kProbeSilence.count())));
}

// Takes one connection and answers it; a caller that wants to serve more must call again. An
// endpoint that has closed is reported as an endpoint error, while a failed handshake is a
// protocol error.
Task<MeetResult<void>> answer_probe(const QuicEndpoint& meet_ep, EndpointAddr reply) {
  auto incoming = co_await endpoint::accept_next(meet_ep);
  if (!incoming)
    co_return std::unexpected(MeetError::from_endpoint(endpoint::EndpointError::bind("meet endpoint closed")));
  auto connecting = incoming->accept();
  if (!connecting) co_return std::unexpected(MeetError::protocol(fmt::format("accept: {}", connecting.error().message)));
  auto conn = co_await connecting->established();
  if (!conn) co_return std::unexpected(MeetError::protocol(fmt::format("connecting: {}", conn.error().message)));
  co_return co_await answer_connection(std::move(*conn), std::move(reply));
}

namespace {

// The probe and its reply on an established meet connection.
Task<MeetResult<EndpointAddr>> probe_on(const Connection& conn) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return std::unexpected(MeetError::protocol(fmt::format("open_bi: {}", bi.error().message)));
  auto& [tx, rx] = *bi;
  const std::uint8_t probe[1] = {kProbe};
  auto w = co_await tx.write_all(std::span<const std::uint8_t>(probe));
  if (!w) co_return std::unexpected(MeetError::protocol(fmt::format("write probe: {}", w.error().message)));
  // The other side reads the probe until the stream ends before it replies, so without this finish
  // both sides would wait for each other.
  auto f = co_await tx.finish();
  if (!f) co_return std::unexpected(MeetError::protocol(fmt::format("finish probe: {}", f.error().message)));
  std::array<std::uint8_t, 4> len{};
  auto rl = co_await rx.read_exact(len);
  if (!rl) co_return std::unexpected(MeetError::protocol(fmt::format("read len: {}", rl.error().message)));
  // The length comes with its top byte first, as serve writes it: 00 00 01 2c is 300.
  const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) |
                          (std::uint32_t{len[2]} << 8) | std::uint32_t{len[3]};
  // Refused before a byte of the reply is read.
  if (n > kMaxReply) co_return std::unexpected(MeetError::protocol(fmt::format("meet reply too large: {}", n)));
  // The size is at most kMaxReply here, so the peer cannot make this side allocate more than that.
  std::vector<std::uint8_t> body(n);
  auto rb = co_await rx.read_exact(body);
  if (!rb) co_return std::unexpected(MeetError::protocol(fmt::format("read addr: {}", rb.error().message)));
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto v = json::parse(text);
  if (!v) co_return std::unexpected(MeetError::protocol(fmt::format("decode addr: {}", v.error())));
  auto addr = endpoint::addr_from_json(*v);
  if (!addr) co_return std::unexpected(MeetError::protocol(fmt::format("decode addr: {}", addr.error())));
  co_return std::move(*addr);
}

}  // namespace

Task<MeetResult<EndpointAddr>> meet(const QuicEndpoint& ep, EndpointAddr peer) {
  auto conn = co_await endpoint::connect(ep, std::move(peer), kMeetAlpn);
  if (!conn) co_return std::unexpected(MeetError::from_endpoint(std::move(conn.error())));
  auto r = co_await probe_on(*conn);
  // Closes on success and on failure alike. The answering side waits for the connection to close
  // after its reply, so this is what ends its wait without running into the silence bound.
  conn->close(0, r ? "met" : "");
  co_return r;
}

// Runs as a task of its own, so it owns its endpoint handle instead of referring to the caller's.
// The single bound covers both the dial and the probe.
Task<MeetResult<EndpointAddr>> probe_task(QuicEndpoint ep, q::EndpointId id) {
  auto one = meet(ep, EndpointAddr::from_id(id));
  auto r = co_await platform::within(kProbeBound, std::move(one));
  if (!r) co_return std::unexpected(MeetError::protocol("meet probe timed out"));
  co_return std::move(*r);
}

// Asks the identities of all three steps at once, takes the first address that comes back and
// dials it for pairing. The connection returned leads to that address, not to the meet endpoint
// that gave it.
Task<MeetResult<Connection>> probe_window(const QuicEndpoint& ep, std::string_view name, std::uint64_t step) {
  auto ex = co_await asio::this_coro::executor;
  platform::TaskSet<MeetResult<EndpointAddr>> probes(ex);
  for (const auto& v : rendezvous::window(name, step)) {
    // Dialing needs only the public half. The address is made from the id alone, so finding the
    // endpoint is left to the lookup.
    const auto pub = proto::identity::public_key_bytes(proto::identity::verifying_key(rendezvous_id(v)));
    auto id = q::EndpointId::from_bytes(pub);
    if (!id) co_return std::unexpected(MeetError::protocol("derived id invalid: not an ed25519 public key"));
    probes.spawn(probe_task(endpoint::endpoint_handle(ep), *id));
  }
  // Holds the error to return if no probe succeeds. Each failure replaces it, so the caller sees
  // the one that came last, and this first text only if there was no probe at all.
  MeetError latest = MeetError::protocol("rendezvous window empty");
  for (;;) {
    auto next = co_await probes.next();
    // Nothing left to wait for means that each probe has ended without an address.
    if (!next) co_return std::unexpected(std::move(latest));
    // Here the task itself failed and gave no outcome; a probe that ran and returned an error is
    // handled below. Neither stops the others.
    if (!*next) {
      latest = MeetError::protocol(fmt::format("probe task: {}", next->error().message));
      continue;
    }
    auto& outcome = **next;
    if (!outcome) {
      latest = std::move(outcome.error());
      continue;
    }
    // The first answer wins, whichever step it belongs to.
    probes.abort_all();
    // The other probes are gone by now, so if this dial fails its error is returned and no other
    // address is tried.
    auto conn = co_await endpoint::connect(ep, std::move(*outcome), endpoint::kPairAlpn);
    if (!conn) co_return std::unexpected(MeetError::from_endpoint(std::move(conn.error())));
    co_return std::move(*conn);
  }
}

}  // namespace meet
}  // namespace zyl::net::pairing
