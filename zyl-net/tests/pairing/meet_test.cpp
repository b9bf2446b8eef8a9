// The rendezvous meet: the derived values against known answers, and probe
// and answer over real QUIC on loopback, found by local-network lookup.
#include "zyl/net/pairing/meet.hpp"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zyl/platform/runtime.hpp"

namespace zyl::net::pairing::meet {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using endpoint::BindMode;
using endpoint::Connection;
using endpoint::EndpointAddr;
using endpoint::QuicEndpoint;
using endpoint::RelayChoice;
using Bytes = std::vector<std::uint8_t>;

std::string hex(std::span<const std::uint8_t> b) { return proto::identity::to_hex(b); }

// Most significant byte first, as the reply's length prefix is sent: 4097 is 0x1001 and becomes 00
// 00 10 01.
Bytes u32(std::uint32_t v) { return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }

TEST(Rendezvous, values_and_ids_match_the_known_answers) {
  EXPECT_EQ(hex(rendezvous::value("ab", 1)), "d20b4472fa8dfd334e0905e3b72df82a4582c2436c8ab422d92cc8f6624cb41e");
  // The seed as Python's hashlib computes it; the id as python3-cryptography
  // derives the Ed25519 public key of that seed.
  const auto key = rendezvous_id(rendezvous::value("ab", 1));
  // Checks the secret and then the public half, so a mismatch shows whether the seed or the key
  // derivation changed.
  EXPECT_EQ(hex(proto::identity::secret_key_bytes(key)),
            "8d25c4e046a23d33a60faa106cb1b141c3f4470448f2e7c27f7d1807c801ea66");
  EXPECT_EQ(proto::identity::public_key_hex(proto::identity::verifying_key(key)),
            "d37fd052311dfdfb3ce0759e51a0ebbada1abc17975f5716da4d0295a6131816");
  // Names are bytes: case matters.
  EXPECT_NE(rendezvous::value("AB", 1), rendezvous::value("ab", 1));

  // There is no step before 0, so the window repeats step 0 in place of wrapping to the largest
  // step. It keeps three entries, two of them equal.
  const auto w0 = rendezvous::window("lab", 0);
  EXPECT_EQ(w0[0], rendezvous::value("lab", 0));
  EXPECT_EQ(w0[1], rendezvous::value("lab", 0));
  EXPECT_EQ(w0[2], rendezvous::value("lab", 1));
  // The order is previous, current, next: 56, 57, 58.
  const auto w = rendezvous::window("lab", 57);
  EXPECT_EQ(w[0], rendezvous::value("lab", 56));
  EXPECT_EQ(w[1], rendezvous::value("lab", 57));
  EXPECT_EQ(w[2], rendezvous::value("lab", 58));
}

TEST(Rendezvous, errors_read_as_their_variant_says) {
  EXPECT_EQ(MeetError::protocol("read len: x").text(), "rendezvous meet protocol error: read len: x");
  EXPECT_EQ(MeetError::from_endpoint(endpoint::EndpointError::connect("no route")).text(),
            "rendezvous meet: connect failed: no route");
}

// Tests make their endpoints as locals, so these go before the runtime does.
class Meet : public ::testing::Test {
 protected:
  std::unique_ptr<platform::Runtime> rt = platform::Runtime::start().value();

  QuicEndpoint node(std::vector<std::string> alpns = {std::string(endpoint::kPairAlpn)}) {
    auto ep = platform::block_on(*rt, endpoint::bind(proto::identity::generate_key(), RelayChoice::disabled(), false,
                                                     std::move(alpns), BindMode::loopback()));
    EXPECT_TRUE(ep) << ep.error().fmt();
    return *ep;
  }
  // The id follows from name and step alone, so two calls with the same arguments give endpoints
  // with the same identity.
  QuicEndpoint meet_endpoint(std::string_view name, std::uint64_t step) {
    auto ep = platform::block_on(*rt, bind_meet_endpoint(name, step, RelayChoice::disabled(), false, BindMode::loopback()));
    EXPECT_TRUE(ep) << ep.error().fmt();
    return *ep;
  }
  // Runs a task on the runtime; its result arrives through the future.
  template <class T>
  std::future<T> start(platform::Task<T> task) {
    // A promise can only be moved; sharing it lets the spawned coroutine keep it alive after
    // start() has returned.
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    // Captures nothing and takes everything as parameters, which are moved into the coroutine's
    // frame. The closure is gone when start() returns, so captures would dangle.
    auto run = [](platform::Task<T> t, std::shared_ptr<std::promise<T>> out) -> platform::Task<void> {
      out->set_value(co_await std::move(t));
    };
    rt->spawn(run(std::move(task), p));
    return f;
  }
  template <class T>
  T await(std::future<T>& f) {
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "task did not end";
      // There is no T to return, and get() would block for good on a task that hangs, so the whole
      // test program ends here.
      std::abort();
    }
    return f.get();
  }
};

// A meet peer that answers any probe with `reply` as it stands, finishing
// its side only when told to, and then waits for the joiner to close.
platform::Task<bool> raw_answer(QuicEndpoint ep, Bytes reply, bool finish) {
  auto inc = co_await endpoint::accept_next(ep);
  if (!inc) co_return false;
  auto connecting = inc->accept();
  if (!connecting) co_return false;
  auto conn = co_await connecting->established();
  if (!conn) co_return false;
  auto bi = co_await conn->accept_bi();
  if (!bi) co_return false;
  // Returns only once the joiner has finished its side, so the reply is never sent before the
  // whole probe is in.
  auto probe = co_await bi->second.read_to_end(4096);
  if (!probe) co_return false;
  if (!co_await bi->first.write_all(reply)) co_return false;
  // Left unfinished, the stream gives the joiner no end to run into: a reader that wanted more
  // than was sent would wait.
  if (finish) (void)co_await bi->first.finish();
  (void)co_await conn->closed();
  // Reached only after the connection has closed, which keeps it open until the joiner is done
  // with the reply.
  co_return true;
}

// A joiner that sends `probe` bytes and returns what comes back.
platform::Task<std::optional<Bytes>> raw_probe(QuicEndpoint ep, EndpointAddr to, std::size_t probe_len) {
  auto conn = co_await endpoint::connect(ep, std::move(to), kMeetAlpn);
  if (!conn) co_return std::nullopt;
  auto bi = co_await conn->open_bi();
  if (!bi) co_return std::nullopt;
  Bytes probe(probe_len, kProbe);
  (void)co_await bi->first.write_all(probe);
  (void)co_await bi->first.finish();
  // The limit is far above any reply in these tests, so it is the answering side that decides what
  // comes back.
  auto back = co_await bi->second.read_to_end(65536);
  // Closing tells the answering side that the reply was taken; a joiner that stays connected is
  // instead closed for silence.
  conn->close(0, "met");
  if (!back) co_return std::nullopt;
  co_return std::move(*back);
}

TEST_F(Meet, the_meet_endpoint_carries_the_identity_of_its_name_and_step) {
  auto ep = meet_endpoint("lab", 9);
  const auto want = proto::identity::verifying_key(rendezvous_id(rendezvous::value("lab", 9)));
  EXPECT_EQ(endpoint::endpoint_id_hex(ep), proto::identity::public_key_hex(want));
  EXPECT_EQ(ep.alpns(), std::vector<std::string>{std::string(kMeetAlpn)});
}

TEST_F(Meet, reply_lengths_up_to_the_limit_are_read_and_others_refused) {
  auto joiner = node();
  // Only the address is needed, as data to send and compare. Nothing dials it, so the endpoint may
  // go at the end of this statement.
  const auto holder = endpoint::local_addr(node());
  std::string json = json::dump(endpoint::addr_to_json(holder));
  // JSON allows trailing spaces, so the padding brings the body to exactly 4,096 bytes without
  // changing the address. The address text must be shorter than that, or the subtraction would
  // wrap.
  std::string padded = json + std::string(4096 - json.size(), ' ');
  // The announced length is separate from the body so that the two can disagree, as in "{}"
  // announced as 10 bytes.
  auto framed = [](std::string_view body, std::uint32_t len) {
    Bytes b = u32(len);
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  struct Case {
    const char* what;
    Bytes reply;
    bool finish;
    std::string want;  // empty: the holder's address
  };
  // Each bad reply fails at a different stage: two of the four length bytes fail reading the
  // length, 4,097 fails the size check, 2 bytes out of 10 fail reading the body, and length 0 or
  // "[1]" is read in full and fails only when decoded.
  const std::vector<Case> cases = {
      {"4,096 bytes", framed(padded, 4096), true, ""},
      // Not finished: reading any of the body would hang.
      {"4,097 announced", u32(4097), false, "rendezvous meet protocol error: meet reply too large: 4097"},
      {"length 0", u32(0), true, "rendezvous meet protocol error: decode addr: "},
      {"shorter than announced", framed("{}", 10), true, "rendezvous meet protocol error: read addr: "},
      {"half a length", Bytes{0, 0}, true, "rendezvous meet protocol error: read len: "},
      {"not an address", framed("[1]", 3), true, "rendezvous meet protocol error: decode addr: "},
  };
  for (const auto& c : cases) {
    auto peer = meet_endpoint("lab", 1);
    auto served = start(raw_answer(peer, c.reply, c.finish));
    auto got = platform::block_on(*rt, meet(joiner, endpoint::local_addr(peer)));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().text();
      EXPECT_EQ(*got, holder) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      // Only the start is compared, since what follows may be the text of the stream or the JSON
      // parser.
      EXPECT_THAT(got.error().text(), StartsWith(c.want)) << c.what;
    }
    // Shows that the peer got the probe and sent its reply, so the error came from the reply and
    // not from a failed dial.
    EXPECT_TRUE(await(served)) << c.what;
  }
}

TEST_F(Meet, probes_of_up_to_4096_bytes_are_answered_and_longer_ones_refused) {
  auto joiner = node();
  const auto holder = endpoint::local_addr(node());
  const std::string json = json::dump(endpoint::addr_to_json(holder));
  Bytes want = u32(std::uint32_t(json.size()));
  want.insert(want.end(), json.begin(), json.end());
  // Even an empty probe gets the full answer: finishing the stream is what counts, within the
  // length limit.
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
    auto m = meet_endpoint("lab", 2);
    auto answered = start(answer_probe(m, holder));
    auto back = platform::block_on(*rt, raw_probe(joiner, endpoint::local_addr(m), len));
    ASSERT_TRUE(back) << len;
    EXPECT_EQ(*back, want) << len;
    auto r = await(answered);
    EXPECT_TRUE(r) << len << ": " << r.error().text();
  }
  auto m = meet_endpoint("lab", 2);
  auto answered = start(answer_probe(m, holder));
  // One byte past the limit. The result may be a failed read or an empty one, depending on how the
  // refusal reaches this side, and the last check accepts both.
  auto back = platform::block_on(*rt, raw_probe(joiner, endpoint::local_addr(m), 4097));
  auto r = await(answered);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("rendezvous meet protocol error: read probe: "));
  // No reply byte was sent.
  EXPECT_TRUE(!back || back->empty());
}

// A meet peer that stops where `stops` says and then waits for the meet to
// end its connection: how it was ended.
enum class Stops { before_a_stream, in_the_probe, after_the_answer };
platform::Task<std::optional<platform::quic::CloseReason>> stalled_probe(QuicEndpoint ep, EndpointAddr to, Stops stops) {
  auto conn = co_await endpoint::connect(ep, std::move(to), kMeetAlpn);
  if (!conn) co_return std::nullopt;
  // Declared outside the branch so that the streams live until the connection is closed. Dropped
  // earlier, they could end the probe and it would no longer be a silent one.
  std::optional<std::pair<platform::quic::SendStream, platform::quic::RecvStream>> bi;
  if (stops != Stops::before_a_stream) {
    auto opened = co_await conn->open_bi();
    if (!opened) co_return std::nullopt;
    bi = std::move(*opened);
    // One byte with no finish: the other side has part of a probe and goes on waiting for its end.
    const std::uint8_t probe[1] = {kProbe};
    (void)co_await bi->first.write_all(std::span<const std::uint8_t>(probe));
    if (stops == Stops::after_the_answer) {
      (void)co_await bi->first.finish();
      auto back = co_await bi->second.read_to_end(65536);
      if (!back) co_return std::nullopt;
    }
  }
  auto closing = conn->closed();
  // Longer than the 5 s of silence the meet allows, so running out of time here means that the
  // meet did not close the connection.
  auto why = co_await platform::within(30s, std::move(closing));
  if (!why) co_return std::nullopt;
  co_return std::move(*why);
}

TEST_F(Meet, a_probe_that_goes_silent_is_closed_and_answered_only_if_it_had_its_answer) {
  struct Case {
    const char* what;
    Stops stops;
    bool answered;
  };
  const Case cases[] = {
      {"no stream", Stops::before_a_stream, false},
      {"a probe not finished", Stops::in_the_probe, false},
      {"the answer taken, the connection kept", Stops::after_the_answer, true},
  };
  auto joiner = node();
  const auto holder = endpoint::local_addr(node());
  // A meet of its own: copies of this test may run at once, and the meet's
  // id follows from the name and the step.
  const std::string name = "lab-" + proto::identity::to_hex(holder.id.bytes).substr(0, 16);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = meet_endpoint(name, 4);
    auto answered = start(answer_probe(m, holder));
    auto why = platform::block_on(*rt, stalled_probe(joiner, endpoint::local_addr(m), c.stops));
    ASSERT_TRUE(why);
    EXPECT_EQ(why->kind, platform::quic::CloseReason::Kind::ApplicationClosed);
    // The code is the same in all three cases, including the one that had its answer; only the
    // result of answer_probe tells them apart.
    EXPECT_EQ(why->code, kSilentCode);
    auto r = await(answered);
    if (c.answered) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "rendezvous meet protocol error: silent for 5s");
    }
  }
}

TEST_F(Meet, a_closed_meet_endpoint_ends_the_answer) {
  auto m = meet_endpoint("lab", 3);
  // Closed before answer_probe starts, which must then return an error and not wait for a probe
  // that cannot come.
  m.close(0, "");
  auto r = platform::block_on(*rt, answer_probe(m, endpoint::local_addr(m)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "rendezvous meet: endpoint bind failed: meet endpoint closed");
}

TEST_F(Meet, the_window_search_finds_the_holder_by_id_alone_and_the_first_answer_wins) {
  const std::uint64_t step = 1000;
  auto holder = node();
  auto joiner = node();
  // step - 1 answers at once with nothing usable; step + 1 answers properly
  // only after that; step itself has no responder and is never found.
  auto bad = meet_endpoint("lab", step - 1);
  auto good = meet_endpoint("lab", step + 1);
  platform::AsyncMutex order;
  // Taken before either task starts, so the good side cannot get the lock first, whatever order
  // the runtime runs them in.
  auto held = order.try_lock();
  auto bad_side = [](QuicEndpoint ep, platform::AsyncMutex::Guard g) -> platform::Task<bool> {
    auto ok = co_await raw_answer(ep, u32(0), true);
    // raw_answer returns only after the joiner has closed that connection, so the good answer
    // starts once the bad one has been dealt with. A search that gave up at the first bad reply
    // would fail here.
    g.unlock();
    co_return ok;
  };
  // Takes a pointer to the mutex, which must outlive the task; the test waits for good_done before
  // it ends.
  auto good_side = [](QuicEndpoint ep, EndpointAddr reply, platform::AsyncMutex* m) -> platform::Task<MeetResult<void>> {
    auto g = co_await m->lock();
    co_return co_await answer_probe(ep, std::move(reply));
  };
  auto bad_done = start(bad_side(bad, std::move(*held)));
  auto good_done = start(good_side(good, endpoint::local_addr(holder), &order));
  // The holder keeps the connection: one it dropped at once would be a
  // refusal, which ends the joiner's dial.
  auto accepted = start([](QuicEndpoint ep) -> platform::Task<std::optional<Connection>> {
    auto inc = co_await endpoint::accept_next(ep);
    if (!inc) co_return std::nullopt;
    auto c = inc->accept();
    if (!c) co_return std::nullopt;
    auto conn = co_await c->established();
    if (!conn) co_return std::nullopt;
    co_return std::move(*conn);
  }(holder));

  // The joiner is given no address, only the name and the step. It tries 999, 1000 and 1001, and
  // only the last leads to the holder.
  auto conn = platform::block_on(*rt, probe_window(joiner, "lab", step));
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(conn->remote_id(), holder.id());
  auto held_conn = await(accepted);
  ASSERT_TRUE(held_conn);
  // The connection returned is a second one, dialled to the address in the reply on the pairing
  // protocol, not the one the probe went over.
  EXPECT_EQ(held_conn->alpn(), endpoint::kPairAlpn);
  EXPECT_TRUE(await(bad_done));
  auto g = await(good_done);
  EXPECT_TRUE(g) << g.error().text();
}

TEST_F(Meet, a_window_nobody_serves_ends_with_the_last_probes_error) {
  auto joiner = node();
  // All three steps of the window, 4, 5 and 6, have to fail before the search may end.
  auto r = platform::block_on(*rt, probe_window(joiner, "nobody-serves-this", 5));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("rendezvous meet: connect failed: "));
}

}  // namespace
}  // namespace zyl::net::pairing::meet
