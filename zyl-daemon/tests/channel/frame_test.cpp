// Frames and envelopes of the broker channel, over byte buffers and over a
// real connected socket pair.

// This file replaces operator new with a malloc-based one to count large
// allocations; the compiler cannot see that new and delete match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zyl/daemon/codec.hpp"
#include "zyl/daemon/msg_fast.hpp"
#include "zyl/daemon/transport.hpp"

using namespace zyl;
using namespace zyl::daemon;
using frame::Envelope;

// Counts large allocations, to show that a refused length allocates nothing.
namespace {
// Constant-initialised, so it is ready even if some static initialiser allocates before this
// file's own start-up code has run; atomic because the socket tests allocate from two threads at
// once.
std::atomic<std::size_t> g_large_allocs{0};
}  // namespace
// Replaces the global allocator for the whole test program. The default array form forwards here
// too, so string, vector and JSON storage taken from the standard allocator passes through the
// counter.
void* operator new(std::size_t n) {
  // The threshold is 1 MiB: far above the small strings the tests handle, far below the 16 MiB
  // body whose buffer a refused length must not get.
  if (n >= (1u << 20)) g_large_allocs.fetch_add(1);
  // malloc(0) may return null, which operator new must not do on success, so an empty request asks
  // for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Must pair with the malloc above: memory from a replaced new may not go to the library's own
// delete.
void operator delete(void* p) noexcept {
  std::free(p);
}
// The sized form has to be replaced along with the plain one, since the compiler may call either
// for the same object.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

// A byte stream over memory that records how much was asked of it.
struct MemStream {
  std::string in;
  std::size_t pos = 0;
  // Grows by the full size of each read, failed ones included, so it shows what a reader tried to
  // get and not what it got.
  std::size_t requested = 0;
  std::string out;
  // Counts calls, not bytes: one write per frame and none for a refused frame are both checked
  // through it.
  std::size_t writes = 0;

  // All or nothing: when fewer than n bytes are left, nothing is copied, the rest is used up and
  // the error is the one a closed socket would give. With 5 bytes left and n = 10, pos moves to
  // the end and the caller sees UnexpectedEof.
  IoStatus read_exact(void* buf, std::size_t n) {
    requested += n;
    if (in.size() - pos < n) {
      pos = in.size();
      return io_error(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    }
    std::memcpy(buf, in.data() + pos, n);
    pos += n;
    return {};
  }
  IoStatus write_all(const void* buf, std::size_t n) {
    ++writes;
    out.append(static_cast<const char*>(buf), n);
    return {};
  }
};

// The four-byte big-endian length put before each body. Each cast keeps the low eight bits of the
// shifted value, so 85 gives 0, 0, 0, 85 and 16777217 gives 1, 0, 0, 1.
std::string prefix(std::uint32_t n) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(n >> 24);
  s[1] = static_cast<char>(n >> 16);
  s[2] = static_cast<char>(n >> 8);
  s[3] = static_cast<char>(n);
  return s;
}

// An envelope whose compact body is exactly `body` bytes long.
Envelope envelope_of_body_size(std::size_t body) {
  // The fixed text is 46 bytes, so body must be at least 46; a smaller value would wrap the
  // unsigned subtraction below into a huge string length. A body of 47 gets a payload of one 'x',
  // which needs no escaping and so counts as exactly one byte.
  const std::size_t overhead =
      std::string(R"({"protocol_version":1,"kind":"k","payload":""})").size();
  return Envelope::make("k", json::Value(std::string(body - overhead, 'x')));
}

// Pins the bytes on the wire, not just that they can be read back: a change in key order, spacing
// or number format would still round-trip but would fail here.
TEST(Frame, hello_frame_of_a_brain_is_85_exact_bytes) {
  MemStream s;
  ASSERT_TRUE(transport::send_hello(s, frame::Role::Brain));
  ASSERT_EQ(s.out.size(), 4u + 85u);
  EXPECT_EQ(s.out.substr(0, 4), prefix(85));
  EXPECT_EQ(
      s.out.substr(4),
      R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})");
  EXPECT_EQ(s.writes, 1u);  // prefix and body in one write
}

TEST(Frame, envelope_round_trips_with_payload_key_order_kept) {
  json::Value payload = json::Value::object();
  // The keys are added out of alphabetical order on purpose; a JSON object that sorts its members
  // would write "alpha" first and fail both text comparisons.
  json::push_member(payload, "zeta", 1);
  json::push_member(payload, "alpha", "two");
  json::push_member(payload, "mid", json::Value::array({1, 2}));
  MemStream s;
  ASSERT_TRUE(codec::write_frame(s, Envelope::make("spawn", payload)));
  EXPECT_EQ(
      s.out.substr(4),
      R"({"protocol_version":1,"kind":"spawn","payload":{"zeta":1,"alpha":"two","mid":[1,2]}})");
  // The written bytes, prefix included, become the input; pos is still 0 because nothing has been
  // read from this stream yet.
  s.in = s.out;
  auto env = codec::read_frame(s);
  // The text after << is evaluated only when the check fails, so error() is not touched on a good
  // result.
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_EQ(env->kind, "spawn");
  EXPECT_EQ(json::dump(env->payload), R"({"zeta":1,"alpha":"two","mid":[1,2]})");
}

// The frame encoder is held to the general JSON writer: for each payload the frame without its
// four prefix bytes must equal the dump of the same envelope as a record. Both sides come from the
// code under test, so fixed expected texts are left to the other tests.
TEST(Frame, body_is_the_compact_json_of_the_envelope_record) {
  const char* payloads[] = {
      "null",
      "true",
      "0",
      "-7",
      "18446744073709551615",
      "1.5",
      "-0.0",
      "1e300",
      "\"plain\"",
      R"("quote \" backslash \\ newline \n tab \t nul \u0000 del \u007f")",
      R"("\u00e9\u4e2d\ud83d\ude00")",
      R"({"b":1,"a":[1,{"z":null,"y":"x"}],"a":2,"":""})",
      R"([[],{},[[]],"k\u001f"])",
      R"({"k\"ey":"v","\u00e9":"\u00e9"})",
  };
  for (const char* text : payloads) {
    auto payload = json::parse(text);
    ASSERT_TRUE(payload) << text;
    // The kind holds a non-ASCII letter and a quote, so escaping is checked on the kind as well as
    // on the payload.
    Envelope env = Envelope::make("k\u00e9\"", *payload);
    auto frame = codec::encode_frame(env);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->substr(4), json::dump(json::write_record(env))) << text;
  }
  // Every character that needs care, at every place of a word-sized run.
  for (unsigned char bad : {0x00, 0x1F, 0x22, 0x5C, 0x7F, 0x80, 0xC3, 0xFF}) {
    // Nineteen bytes make two runs of eight and a tail of three, so the odd byte lands at each
    // offset of a run and also in the leftover that a word-wise scan has to treat apart.
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text(19, 'A');
      text[at] = static_cast<char>(bad);
      // In the last place, at = 18, no byte can follow, so 0xC3 stays a cut-off sequence and the
      // invalid case is covered too.
      if (bad == 0xC3 && at + 1 < text.size()) text[at + 1] = static_cast<char>(0xA9);  // valid "é"
      Envelope env = Envelope::make("k", json::Value(text));
      EXPECT_EQ(codec::encode_frame(env)->substr(4), json::dump(json::write_record(env)))
          << int(bad) << " at " << at;
    }
  }
  // Invalid UTF-8 in a string cannot fail the write.
  auto frame = codec::encode_frame(Envelope::make("k", json::Value(std::string("a\xFF"
                                                                               "b"))));
  ASSERT_TRUE(frame);
  // The stray 0xFF comes out as EF BF BD, the UTF-8 form of U+FFFD. The literals are split before
  // "b" because b is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(frame->substr(4),
            "{\"protocol_version\":1,\"kind\":\"k\",\"payload\":\"a\xEF\xBF\xBD"
            "b\"}");
}

TEST(Frame, oversized_body_is_refused_before_anything_is_written) {
  MemStream s;
  // One byte over the limit of 16777216. The size check has to come before the first write, or the
  // peer would be left with a prefix whose body does not follow.
  auto r = codec::write_frame(s, envelope_of_body_size(codec::kMaxFrame + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(r.error().message, "frame too large: 16777217 bytes");
  EXPECT_EQ(s.writes, 0u);
  EXPECT_TRUE(s.out.empty());
}

TEST(Frame, oversized_announced_length_is_refused_before_allocation_or_reading_on) {
  MemStream s;
  s.in = prefix(codec::kMaxFrame + 1) + std::string(64, 'x');
  // Taken after the input is built, so that only allocations made by the read itself can change
  // the count.
  const std::size_t before = g_large_allocs.load();
  auto r = codec::read_frame(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(r.error().message, "frame too large: 16777217 bytes");
  // Only the prefix was asked for. The 64 bytes behind it are there so that a reader going on
  // would find something to read.
  EXPECT_EQ(s.requested, 4u);
  EXPECT_EQ(g_large_allocs.load(), before);
}

TEST(Frame, short_streams_and_empty_bodies) {
  struct Case {
    const char* what;
    std::string bytes;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"ends inside the prefix", std::string("\0\0", 2), ErrorKind::UnexpectedEof},
      {"ends inside the body", prefix(10) + "{\"pro", ErrorKind::UnexpectedEof},
      {"empty body", prefix(0), ErrorKind::InvalidData},
      {"not json", prefix(3) + "{{{", ErrorKind::InvalidData},
      {"trailing data", prefix(3) + "[] x", ErrorKind::InvalidData},
  };
  for (const auto& c : cases) {
    MemStream s;
    s.in = c.bytes;
    auto r = codec::read_frame(s);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
  }
}

// An envelope may be an object or an array in field order. A missing payload reads as null, and an
// unknown object key is skipped, while a fourth array element is refused. The version must be
// present and fit a u32, but its value is not judged here: 0 passes.
TEST(Frame, envelope_read_table) {
  struct Case {
    const char* body;
    const char* kind;     // expected kind, or null for an error
    const char* payload;  // expected payload text, or the error text
  };
  const Case cases[] = {
      {R"({"protocol_version":1,"kind":"sessions"})", "sessions", "null"},
      {R"({"protocol_version":1,"kind":"sessions","payload":{"a":1}})", "sessions", R"({"a":1})"},
      {R"({"kind":"k","payload":[1],"protocol_version":0})", "k", "[1]"},
      {R"({"protocol_version":1,"kind":"k","extra":{"deep":[1,2]},"payload":2})", "k", "2"},
      {R"([1,"sessions"])", "sessions", "null"},
      {R"([1,"k",{"x":true}])", "k", R"({"x":true})"},
      {R"({"kind":"sessions"})", nullptr, "missing field `protocol_version`"},
      {R"({"protocol_version":1})", nullptr, "missing field `kind`"},
      {R"({"protocol_version":null,"kind":"k"})", nullptr, "invalid type: null, expected u32"},
      {R"({"protocol_version":1,"kind":null})", nullptr, "invalid type: null, expected a string"},
      {R"({"protocol_version":1,"kind":"a","kind":"b"})", nullptr, "duplicate field `kind`"},
      {R"({"protocol_version":1,"kind":"a","payload":1,"payload":2})", nullptr,
       "duplicate field `payload`"},
      {R"([1])", nullptr, "invalid length 1, expected struct Envelope with 3 elements"},
      {R"([])", nullptr, "invalid length 0, expected struct Envelope with 3 elements"},
      {R"([1,"k",null,4])", nullptr, "invalid length 4, expected fewer elements in array"},
      {R"("hello")", nullptr, "invalid type: string \"hello\", expected struct Envelope"},
      {R"({"protocol_version":-1,"kind":"k"})", nullptr,
       "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    // Works on the bare body, without a prefix or a stream, so the errors seen here come from
    // parsing alone.
    auto env = codec::decode_body(c.body);
    if (c.kind) {
      ASSERT_TRUE(env) << c.body << ": " << env.error().message;
      EXPECT_EQ(env->kind, c.kind) << c.body;
      EXPECT_EQ(json::dump(env->payload), c.payload) << c.body;
    } else {
      ASSERT_FALSE(env) << c.body;
      EXPECT_EQ(env.error().kind, ErrorKind::InvalidData) << c.body;
      EXPECT_EQ(env.error().message, c.payload) << c.body;
    }
  }
}

// A body of n bytes: the smallest envelopes with a kind of n - 9 letters, and
// below 9 bytes only spaces, which no reader may take for a frame.
std::string body_of_length(std::size_t n) {
  // Nine bytes is the fixed part of the array form: four before the kind and five after it. At n =
  // 9 the kind is empty, at n = 12 the body is [1,"kkk",{}].
  if (n < 9) return std::string(n, ' ');
  return "[1,\"" + std::string(n - 9, 'k') + "\",{}]";
}

// Leaves freed blocks of every small size full of bytes that break JSON, so
// a body read into more memory than its length would show them.
void dirty_the_heap() {
  // The strings are freed when the function returns, which is the point: the next read is likely
  // to be given one of these blocks. Lengths start at 16 because shorter strings may live inside
  // the string object and take no heap block.
  std::vector<std::string> junk;
  for (int round = 0; round < 8; ++round)
    for (std::size_t n = 16; n <= 96; ++n) junk.emplace_back(n, '}');
}

// Every short length, through one stream read on (its buffers reused) and
// through a fresh stream per frame, by every frame reader.
TEST(Frame, every_body_length_from_1_to_64_reads_as_exactly_its_bytes) {
  // The plain decoder, given the exact body, sets the expectation, error text included. Bodies
  // below nine bytes fail there and return early, so n - 9 further down cannot wrap.
  auto check = [](std::size_t n, IoResult<Envelope> got, const char* how) {
    const std::string body = body_of_length(n);
    auto want = codec::decode_body(body);
    if (!want) {
      ASSERT_FALSE(got) << how << " length " << n;
      EXPECT_EQ(got.error().message, want.error().message) << how << " length " << n;
      return;
    }
    ASSERT_TRUE(got) << how << " length " << n << ": " << got.error().message;
    EXPECT_EQ(got->kind, std::string(n - 9, 'k')) << how << " length " << n;
  };
  // The fast reader returns a variant. std::get throws if it holds another alternative, so the
  // test also requires that these envelopes come back in the general form.
  auto fast = [](auto& stream) -> IoResult<Envelope> {
    auto b = msg::read_frame_fast(stream);
    if (!b) return std::unexpected(std::move(b.error()));
    return std::get<Envelope>(std::move(*b));
  };
  auto request = [](auto& stream) -> IoResult<Envelope> {
    auto b = msg::read_request_fast(stream);
    if (!b) return std::unexpected(std::move(b.error()));
    return std::get<Envelope>(std::move(*b));
  };
  MemStream reused;
  for (std::size_t n = 1; n <= 64; ++n) reused.in += prefix(static_cast<std::uint32_t>(n)) + body_of_length(n);
  // Copied once the input is complete, so each reader has its own position over the same 64
  // frames. A reader that took one byte too many or too few would misread the next prefix and fail
  // from there on.
  MemStream reused_fast = reused, reused_request = reused;
  for (std::size_t n = 1; n <= 64; ++n) {
    dirty_the_heap();
    check(n, codec::read_frame(reused), "reused");
    dirty_the_heap();
    check(n, fast(reused_fast), "reused fast");
    dirty_the_heap();
    check(n, request(reused_request), "reused request");
    MemStream fresh, fresh_fast, fresh_request;
    fresh.in = fresh_fast.in = fresh_request.in = prefix(static_cast<std::uint32_t>(n)) + body_of_length(n);
    dirty_the_heap();
    check(n, codec::read_frame(fresh), "fresh");
    dirty_the_heap();
    check(n, fast(fresh_fast), "fresh fast");
    dirty_the_heap();
    check(n, request(fresh_request), "fresh request");
  }
}

// The version that counts is the one inside the payload: an envelope version of 0 is accepted, a
// payload version of 0 is refused, and 7 passes because only a minimum is enforced. Role names are
// case-sensitive, and a kind quoted in an error is escaped.
TEST(Frame, handshake_check_table) {
  struct Case {
    const char* body;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})",
       nullptr},
      {R"({"protocol_version":0,"kind":"hello","payload":{"protocol_version":7,"role":"brain"}})",
       nullptr},
      {R"({"protocol_version":1,"kind":"hello","payload":[1,"brain"]})", nullptr},
      {R"({"protocol_version":1,"kind":"spawn","payload":null})",
       R"(expected hello frame, got kind "spawn")"},
      {R"({"protocol_version":1,"kind":"he\"llo","payload":null})",
       R"(expected hello frame, got kind "he\"llo")"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})",
       "expected peer role Brain, got Broker"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"brain"}})",
       "peer protocol version 0 below minimum supported 1"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"Brain"}})",
       "unknown variant `Brain`, expected `broker` or `brain`"},
      {R"({"protocol_version":1,"kind":"hello","payload":[1]})",
       "invalid length 1, expected struct Hello with 2 elements"},
      {R"({"protocol_version":1,"kind":"hello"})", "invalid type: null, expected struct Hello"},
  };
  for (const auto& c : cases) {
    MemStream s;
    s.in = prefix(static_cast<std::uint32_t>(std::strlen(c.body))) + c.body;
    auto hello = transport::read_hello(s, frame::Role::Brain);
    if (!c.error) {
      EXPECT_TRUE(hello) << c.body << ": " << hello.error().message;
    } else {
      ASSERT_FALSE(hello) << c.body;
      EXPECT_EQ(hello.error().kind, ErrorKind::InvalidData) << c.body;
      EXPECT_EQ(hello.error().message, c.error) << c.body;
    }
  }
}

// ---- over a real connected socket ----

TEST(FrameSocket, largest_allowed_body_round_trips) {
  auto pair = platform::localsock::Stream::pair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  Envelope big = envelope_of_body_size(codec::kMaxFrame);
  ASSERT_EQ(codec::encode_frame(big)->size(), codec::kMaxFrame + 4);
  // A body of 16 MiB is more than a socket can be expected to buffer, so the write may block until
  // the other end reads; doing both on one thread could hang.
  std::thread writer([&] { EXPECT_TRUE(codec::write_frame(a, big)); });
  auto got = codec::read_frame(b);
  // Joined before the next ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable ends the program.
  writer.join();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->payload.get_ref<const std::string&>().size(),
            big.payload.get_ref<const std::string&>().size());
}

TEST(FrameSocket, refused_write_leaves_the_stream_untouched) {
  auto pair = platform::localsock::Stream::pair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  auto r = codec::write_frame(a, envelope_of_body_size(codec::kMaxFrame + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "frame too large: 16777217 bytes");
  // A second, small frame shows that the refusal sent nothing: any leftover byte would be taken
  // for the start of its prefix.
  ASSERT_TRUE(codec::write_frame(a, Envelope::make("after", nullptr)));
  auto got = codec::read_frame(b);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->kind, "after");
}

TEST(FrameSocket, refused_read_stops_right_after_the_prefix) {
  auto pair = platform::localsock::Stream::pair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  std::string bytes = prefix(codec::kMaxFrame + 1) + "rest";
  ASSERT_TRUE(a.write_all(bytes.data(), bytes.size()));
  auto r = codec::read_frame(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "frame too large: 16777217 bytes");
  char rest[4];
  // The four bytes after the prefix are still in the socket, so the reader neither consumed nor
  // skipped any of the announced body.
  ASSERT_TRUE(b.read_exact(rest, 4));
  EXPECT_EQ(std::string(rest, 4), "rest");
}

TEST(FrameSocket, closed_peer_reads_as_unexpected_eof) {
  auto pair = platform::localsock::Stream::pair();
  ASSERT_TRUE(pair);
  auto [a, b] = std::move(*pair);
  std::string partial = prefix(10) + "{\"";
  ASSERT_TRUE(a.write_all(partial.data(), partial.size()));
  { auto gone = std::move(a); }
  // The sending end is already gone, so the read finds 2 of the 10 announced bytes and then the
  // end of the stream, instead of waiting for more.
  auto r = codec::read_frame(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::UnexpectedEof);
}

// A NUL byte after the envelope is trailing data as a space and a letter
// would be, for every frame reader; the frame is consumed whole, so the next
// one reads.
TEST(FrameSocket, nul_after_the_envelope_is_refused_by_every_reader) {
  using namespace std::string_literals;
  // A hot request's written form, so the fast readers look at it first.
  const std::string good = R"({"protocol_version":1,"kind":"input","payload":{"session_id":1,"data_b64":"YQ=="}})";
  // The s suffix keeps the NUL: as a plain C string the literal would end at its first byte and
  // add nothing.
  const std::string bad = good + "\0junk"s;
  // Columns count from 1, so the byte just after the 82 of the good body is column 83.
  const std::string want = "trailing characters at line 1 column " + std::to_string(good.size() + 1);
  auto pair = platform::localsock::Stream::pair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  auto send = [&](const std::string& body) {
    const std::string bytes = prefix(static_cast<std::uint32_t>(body.size())) + body;
    ASSERT_TRUE(a.write_all(bytes.data(), bytes.size()));
  };
  // Both frames are sent before either is read, which one thread can do because they are small.
  // The second read must succeed, which proves that the refused frame was taken off the stream up
  // to its last byte.
  auto check = [&](const char* how, auto read) {
    send(bad);
    send(good);
    auto r = read();
    ASSERT_FALSE(r) << how;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << how;
    EXPECT_EQ(r.error().message, want) << how;
    EXPECT_TRUE(read()) << how;
  };
  check("read_frame", [&] { return codec::read_frame(b); });
  check("read_frame_fast", [&] { return msg::read_frame_fast(b); });
  check("read_request_fast", [&] { return msg::read_request_fast(b); });
}

// Frames straddling the buffer, and one larger than it, read back in order
// through a small buffered reader; the end inside a frame is still an error.
TEST(FrameSocket, buffered_reader_gives_the_same_frames_as_the_stream) {
  auto pair = platform::localsock::Stream::pair();
  ASSERT_TRUE(pair);
  auto [a, b] = std::move(*pair);
  // With the four-byte prefix, 59, 60 and 61 make frames of 63, 64 and 65 bytes, on either side of
  // the 64-byte buffer. No size may go below the 46 that envelope_of_body_size needs.
  const std::vector<std::size_t> sizes = {50, 59, 60, 61, 200, 1000, 47, 5000, 55};
  // The thread owns the sending end, so it closes when the thread ends and the last read meets the
  // end of the stream. Were it kept in the test, that read would wait forever.
  std::thread writer([&, a = std::move(a)]() mutable {
    for (std::size_t n : sizes) ASSERT_TRUE(codec::write_frame(a, envelope_of_body_size(n)));
    std::string partial = prefix(10) + "{\"";
    ASSERT_TRUE(a.write_all(partial.data(), partial.size()));
  });
  codec::BufferedReader in(b, 64);
  for (std::size_t n : sizes) {
    auto got = codec::read_frame(in);
    ASSERT_TRUE(got) << got.error().message;
    // Compared as encoded bytes, which covers version, kind and payload in one check.
    EXPECT_EQ(*codec::encode_frame(*got), *codec::encode_frame(envelope_of_body_size(n)));
  }
  writer.join();
  auto r = codec::read_frame(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::UnexpectedEof);
}

}  // namespace
