// The one-pass codec of the hot events and requests against the generic
// path: the same bytes on write, the same values on read, and a fall-back
// for every body that is not in the written form.
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "zyl/daemon/codec.hpp"
#include "zyl/daemon/msg.hpp"
#include "zyl/proto/base64.hpp"

namespace zyl::daemon::msg {
namespace {

// Since 131 is odd, i * 131 + 7 runs through all 256 byte values before it repeats, and the cast
// keeps the low eight bits: pattern(3) is 7, 138 and 13, the last from 269 - 256. Neighbouring
// bytes differ, so a byte that a codec drops, doubles or moves shows up in a comparison.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return v;
}

// The envelope has to fit in a frame, because the result is dereferenced without a check. Cutting
// four bytes removes the length prefix and leaves the JSON body that the body readers take.
std::string generic_body(const frame::Envelope& e) { return codec::encode_frame(e)->substr(4); }

// The generic reading of a body as a stream-data event with decoded bytes.
std::optional<StreamDataChunk> generic_stream(std::string_view body) {
  // The envelope, its kind, the record and the base64 are tried in turn, and a failure at any step
  // gives the same nullopt. Callers learn that there is no chunk but not why; a test that compares
  // errors calls codec::decode_body itself.
  auto env = codec::decode_body(body);
  if (!env || env->kind != "net-stream-data") return std::nullopt;
  auto rec = json::read<NetStreamData>(env->payload);
  if (!rec) return std::nullopt;
  // The record keeps data_b64 as plain text, so bad base64 is found only at this step: "AP8" is a
  // good JSON string but no whole base64 group.
  auto data = base64::decode(rec->data_b64);
  if (!data) return std::nullopt;
  return StreamDataChunk{rec->stream_id, rec->seq, std::move(*data)};
}

// Takes the same steps as generic_stream, but for the "output" kind, whose id is named session_id.
std::optional<OutputChunk> generic_output(std::string_view body) {
  auto env = codec::decode_body(body);
  if (!env || env->kind != "output") return std::nullopt;
  auto rec = json::read<OutputEvent>(env->payload);
  if (!rec) return std::nullopt;
  auto data = base64::decode(rec->data_b64);
  if (!data) return std::nullopt;
  return OutputChunk{rec->session_id, rec->seq, std::move(*data)};
}

TEST(FastPath, writers_match_the_generic_bytes) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Sizes 0 to 4 meet all the base64 endings: one byte ends in two '=', two bytes in one, three in
  // none. 65536 is 3 * 21845 + 1, so the long input ends in two '=' as well and takes 87384
  // characters.
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 100u, 65536u}) {
    // The pairs vary the number of digits written: one, then two from 10 on, then twenty for 2^64
    // - 1, a value that neither a signed 64-bit integer nor a double can hold exactly.
    for (auto [id, seq] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {1, 9}, {10, 99}, {kMax, kMax}}) {
      SCOPED_TRACE(::testing::Message() << n << " " << id << " " << seq);
      const auto data = pattern(n);
      const std::string out = generic_body(output_envelope(id, seq, data));
      const std::string stream = generic_body(net_stream_data_envelope(id, seq, data));
      EXPECT_EQ(encode_output_event_body(id, seq, data), out);
      EXPECT_EQ(encode_stream_data_body(id, seq, data), stream);
      // Frames are compared with their length prefix, so a wrong length is found even where the
      // body is right.
      EXPECT_EQ(*encode_output_event_frame(id, seq, data), *codec::encode_frame(output_envelope(id, seq, data)));
      EXPECT_EQ(*encode_stream_data_frame(id, seq, data),
                *codec::encode_frame(net_stream_data_envelope(id, seq, data)));
      // The readers get the generic writer's bytes and not the fast writer's, so a mistake shared
      // by the fast writer and the fast reader cannot cancel out.
      EXPECT_EQ(try_decode_output_event(out), (OutputChunk{id, seq, data}));
      EXPECT_EQ(try_decode_stream_data(stream), (StreamDataChunk{id, seq, data}));
      // The same id, seq and data under the other kind must be refused, or a caller would get a
      // chunk of the wrong type.
      EXPECT_FALSE(try_decode_stream_data(out));
      EXPECT_FALSE(try_decode_output_event(stream));
    }
  }
}

// The courier lays a batch of frames one after another into one buffer it
// keeps: each must be the generic frame, whatever the buffer held before.
TEST(FastPath, appended_stream_data_frames_match_the_generic_frames) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::string buf;
  std::string want;
  std::uint64_t seq = 0;
  // The order of sizes matters. After a 65536 entry the buffer is emptied, so the small frames
  // that follow are written where long ones stood. The final 0 comes after such a clear and leaves
  // three frames without data in the buffer for the limit check below.
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 57u, 1200u, 65535u, 65536u, 3u, 65536u, 0u}) {
    for (std::uint64_t id : {std::uint64_t{1}, std::uint64_t{4096}, kMax}) {
      SCOPED_TRACE(::testing::Message() << n << " " << id << " " << seq);
      const auto data = pattern(n);
      ASSERT_TRUE(append_stream_data_frame(buf, id, seq, data));
      want += *codec::encode_frame(net_stream_data_envelope(id, seq, data));
      // The whole buffer is compared after each append, not just its tail, so a frame that damages
      // an earlier one is caught at once.
      ASSERT_EQ(buf, want);
      // The sequence runs 0, 3, 24, 171, so the digit count grows from frame to frame. Later it
      // wraps modulo 2^64, which is well defined for an unsigned type.
      seq = seq * 7 + 3;
    }
    // Reused from empty, as the courier does between batches.
    if (n == 65536u) {
      buf.clear();
      want.clear();
    }
  }
  // Past the limit nothing is appended.
  const std::vector<std::uint8_t> big(12 * 1024 * 1024);
  // The buffer still holds frames here, so the comparison at the end shows both that they survive
  // the refusal and that no half-written frame is left after them.
  const std::string before = buf;
  auto r = append_stream_data_frame(buf, 1, 0, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(buf, before);
}

TEST(FastPath, frame_beyond_the_limit_is_refused_before_anything_is_built) {
  // 12 MiB of data is 16 MiB of base64, which with the envelope is too large.
  const std::vector<std::uint8_t> big(12 * 1024 * 1024);
  auto f = encode_stream_data_frame(1, 0, big);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, ErrorKind::InvalidData);
  // The size in the message counts the body without the four-byte prefix. encode_stream_data_body
  // applies no bound of its own, so it can build the oversized body and supply the exact number to
  // expect.
  EXPECT_EQ(f.error().message,
            fmt::format("frame too large: {} bytes", encode_stream_data_body(1, 0, big).size()));
}

TEST(FastPath, reader_agrees_with_the_generic_path_on_every_form) {
  // The text stops right after the payload key, so each row that uses it must supply the payload
  // and also the brace that closes the envelope.
  const std::string H = R"({"protocol_version":1,"kind":"net-stream-data","payload":)";
  struct Case {
    std::string name;
    std::string body;
    bool fast;     // the fast reader takes it
    bool generic;  // the generic path gives a chunk
  };
  // No row is fast without being generic: the fast reader may decline a good body, which the
  // generic path then reads, but may not take one that the generic path refuses. The row with
  // "x":"y" after the data still ends like the written form, so a reader that looked only at both
  // ends would take the extra key for base64. In "AB==" the B leaves bits set that belong to no
  // byte, and 18446744073709551616 is 2^64, one above the largest id.
  const std::vector<Case> cases = {
      {"canonical", H + R"({"stream_id":1,"seq":2,"data_b64":"AP8B"}})", true, true},
      {"canonical empty", H + R"({"stream_id":0,"seq":0,"data_b64":""}})", true, true},
      {"reordered keys", H + R"({"seq":2,"stream_id":1,"data_b64":"AP8B"}})", false, true},
      {"envelope keys reordered",
       R"({"kind":"net-stream-data","protocol_version":1,"payload":{"stream_id":1,"seq":2,"data_b64":"AP8B"}})",
       false, true},
      {"extra payload key", H + R"({"stream_id":1,"seq":2,"data_b64":"AP8B","x":1}})", false, true},
      {"extra envelope key", H + R"({"stream_id":1,"seq":2,"data_b64":"AP8B"},"x":"y"})", false, true},
      {"extra key inside string region", H + R"({"stream_id":1,"seq":2,"data_b64":"AP8B","x":"y"}})", false, true},
      {"duplicate data", H + R"({"stream_id":1,"seq":2,"data_b64":"AAAA","data_b64":"BBBB"}})", false, false},
      {"duplicate seq", H + R"({"stream_id":1,"seq":2,"seq":3,"data_b64":"AP8B"}})", false, false},
      {"duplicate payload",
       H + R"({"stream_id":1,"seq":2,"data_b64":"AP8B"},"payload":{"stream_id":1,"seq":2,"data_b64":"AP8B"}})",
       false, false},
      {"escaped base64", H + R"({"stream_id":1,"seq":2,"data_b64":"QQ\u003d\u003d"}})", false, true},
      {"escaped solidus", H + R"({"stream_id":1,"seq":2,"data_b64":"ab\/c"}})", false, true},
      {"escaped kind",
       R"({"protocol_version":1,"kind":"net-stream-d\u0061ta","payload":{"stream_id":1,"seq":2,"data_b64":"AP8B"}})",
       false, true},
      {"array envelope", R"([1,"net-stream-data",{"stream_id":1,"seq":2,"data_b64":"AP8B"}])", false, true},
      {"array payload", H + R"([1,2,"AP8B"]})", false, true},
      {"white space", H + R"({"stream_id": 1,"seq":2,"data_b64":"AP8B"}})", false, true},
      {"trailing white space", H + R"({"stream_id":1,"seq":2,"data_b64":"AP8B"}} )", false, true},
      {"other version", R"({"protocol_version":2,"kind":"net-stream-data","payload":{"stream_id":1,"seq":2,"data_b64":"AP8B"}})",
       false, true},
      {"leading zero", H + R"({"stream_id":01,"seq":2,"data_b64":"AP8B"}})", false, false},
      {"negative", H + R"({"stream_id":1,"seq":-2,"data_b64":"AP8B"}})", false, false},
      {"floating", H + R"({"stream_id":1,"seq":2.0,"data_b64":"AP8B"}})", false, false},
      {"exponent", H + R"({"stream_id":1,"seq":2e0,"data_b64":"AP8B"}})", false, false},
      {"beyond 64 bits", H + R"({"stream_id":18446744073709551616,"seq":2,"data_b64":"AP8B"}})", false, false},
      {"largest id", H + R"({"stream_id":18446744073709551615,"seq":2,"data_b64":"AP8B"}})", true, true},
      {"bad base64 length", H + R"({"stream_id":1,"seq":2,"data_b64":"AP8"}})", false, false},
      {"non-canonical padding", H + R"({"stream_id":1,"seq":2,"data_b64":"AB=="}})", false, false},
      {"padding inside", H + R"({"stream_id":1,"seq":2,"data_b64":"AA==AAAA"}})", false, false},
      {"truncated", H + R"({"stream_id":1,"seq":2,"data_b64":"AP8B")", false, false},
      {"missing seq", H + R"({"stream_id":1,"data_b64":"AP8B"}})", false, false},
      {"string id", H + R"({"stream_id":"1","seq":2,"data_b64":"AP8B"}})", false, false},
      {"output kind", R"({"protocol_version":1,"kind":"output","payload":{"stream_id":1,"seq":2,"data_b64":"AP8B"}})",
       false, false},
      {"empty", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fast = try_decode_stream_data(c.body);
    const auto generic = generic_stream(c.body);
    EXPECT_EQ(fast.has_value(), c.fast);
    EXPECT_EQ(generic.has_value(), c.generic);
    if (fast) {
      EXPECT_EQ(fast, generic);
    }

    // decode_frame_body gives the chunk on the fast path and otherwise
    // exactly what the generic frame reader gives.
    auto body = decode_frame_body(c.body);
    auto env = codec::decode_body(c.body);
    // There are three outcomes. A good envelope around a bad record, such as the one with base64
    // "AP8", belongs to the envelope branch although generic_stream gives no chunk for it. The
    // error branch is for bodies that codec::decode_body itself refuses, such as the truncated
    // one.
    if (fast) {
      ASSERT_TRUE(body);
      ASSERT_TRUE(std::holds_alternative<StreamDataChunk>(*body));
      EXPECT_EQ(std::get<StreamDataChunk>(*body), *fast);
    } else if (env) {
      ASSERT_TRUE(body);
      ASSERT_TRUE(std::holds_alternative<frame::Envelope>(*body));
      const auto& e = std::get<frame::Envelope>(*body);
      EXPECT_EQ(e.protocol_version, env->protocol_version);
      EXPECT_EQ(e.kind, env->kind);
      EXPECT_EQ(e.payload, env->payload);
    } else {
      ASSERT_FALSE(body);
      // The whole error is compared, so trying the fast readers first must not change what a
      // caller is told about a bad body.
      EXPECT_EQ(body.error(), env.error());
    }
  }
}

TEST(FastPath, output_reader_agrees_with_the_generic_path) {
  const std::string H = R"({"protocol_version":1,"kind":"output","payload":)";
  const std::vector<std::pair<std::string, bool>> cases = {
      {H + R"({"session_id":4,"seq":0,"data_b64":"aGk="}})", true},
      {H + R"({"session_id":4,"seq":0,"data_b64":"aGk\u003d"}})", false},
      {H + R"({"seq":0,"session_id":4,"data_b64":"aGk="}})", false},
      {H + R"({"session_id":4,"seq":0,"data_b64":"aGk=","session_id":5}})", false},
      {H + R"([4,0,"aGk="]})", false},
  };
  for (const auto& [body, fast_takes] : cases) {
    SCOPED_TRACE(body);
    const auto fast = try_decode_output_event(body);
    EXPECT_EQ(fast.has_value(), fast_takes);
    // The generic value is looked at only for bodies the fast reader took; for the others this
    // table states no more than that it declines them.
    if (fast) {
      EXPECT_EQ(fast, generic_output(body));
    }
    auto decoded = decode_frame_body(body);
    if (fast) {
      EXPECT_TRUE(decoded && std::holds_alternative<OutputChunk>(*decoded));
    }
  }
}

// The reader sees frames as they come off a byte stream.
struct StringStream {
  std::string data;
  // Offset of the next unread byte. It stays at or below data.size() as long as only read_exact
  // moves it, which keeps the subtraction there from wrapping.
  std::size_t at = 0;
  // This is the one member function of the type, so it is all that read_frame_fast and
  // read_request_fast can call on a stream.
  IoStatus read_exact(void* p, std::size_t n) {
    // A short read fails as a whole: with two bytes left and four asked for, nothing is copied and
    // the offset stays where it was.
    if (data.size() - at < n) return io_error(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    std::memcpy(p, data.data() + at, n);
    at += n;
    return {};
  }
};

TEST(FastPath, read_frame_fast_reads_a_mixed_stream_in_order) {
  StringStream s;
  // The three frames are chosen to bring up the three alternatives of the result: a stream chunk,
  // a plain envelope and an output chunk.
  s.data += *encode_stream_data_frame(5, 0, pattern(300));
  s.data += *codec::encode_frame(size_envelope(1, 24, 80));
  s.data += *encode_output_event_frame(1, 3, pattern(2));
  auto a = read_frame_fast(s);
  auto b = read_frame_fast(s);
  auto c = read_frame_fast(s);
  // By now the data is used up, so this read fails in StringStream and the reader has to pass
  // UnexpectedEof on.
  auto d = read_frame_fast(s);
  // This has to stop the test on a failed read, because the lines below dereference the results.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(std::get<StreamDataChunk>(*a), (StreamDataChunk{5, 0, pattern(300)}));
  EXPECT_EQ(std::get<frame::Envelope>(*b).kind, "size");
  EXPECT_EQ(std::get<OutputChunk>(*c), (OutputChunk{1, 3, pattern(2)}));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, ErrorKind::UnexpectedEof);
}

}  // namespace
}  // namespace zyl::daemon::msg

namespace zyl::daemon::msg {
namespace {

std::string send_body(std::uint64_t id, std::span<const std::uint8_t> data, std::optional<std::uint64_t> op_id,
                      bool finish) {
  // Without an op_id this gives the form that try_decode_stream_send takes; with one it gives a
  // valid request that must go the generic way. Like generic_body it needs a request that fits in
  // a frame.
  return codec::encode_frame(to_envelope("net-stream-send",
                                         NetStreamSendReq{id, base64::encode(data), op_id, finish}))
      ->substr(4);
}

// One buffer for every frame, longer ones and shorter ones in turn, so that
// nothing of an earlier frame shows through a later one.
TEST(FastPath, stream_send_frames_written_in_place_are_the_generic_bytes) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::string buf;
  // The longest frame comes first, so the short ones after it are written over its remains, and 7
  // does the same after 65535.
  for (std::size_t n : {65536u, 0u, 1u, 2u, 3u, 4u, 5u, 6u, 31u, 32u, 33u, 65535u, 7u})
    for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{7}, kMax})
      for (bool finish : {false, true}) {
        const auto data = pattern(n);
        auto fast = encode_stream_send_frame_into(buf, id, data, finish);
        ASSERT_TRUE(fast);
        EXPECT_EQ(*fast, *codec::encode_frame(to_envelope(
                             "net-stream-send", NetStreamSendReq{id, base64::encode(data), std::nullopt, finish})))
            << n << " " << id << " " << finish;
      }
  // Past the frame bound it fails as the generic writer does.
  const std::size_t too_many = codec::kMaxFrame / 4 * 3 + 3;
  // This overload takes a byte count and a callback that fills in the data. kMaxFrame / 4 * 3 + 3
  // bytes need kMaxFrame / 4 + 1 groups of four characters, which is over the bound even without
  // the envelope. The size must therefore be refused from the count alone, before the callback
  // runs.
  auto big = encode_stream_send_frame_into(buf, 1, too_many, false, [&](base64::StreamEncoder&) {
    ADD_FAILURE() << "filled a frame that is too large";
  });
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ErrorKind::InvalidData);
  EXPECT_TRUE(big.error().message.starts_with("frame too large: ")) << big.error().message;
}

TEST(FastPath, stream_send_requests_read_fast_exactly_in_the_brains_form) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t n : {0u, 1u, 3u, 65536u})
    for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{7}, kMax})
      for (bool finish : {false, true}) {
        const auto data = pattern(n);
        EXPECT_EQ(try_decode_stream_send(send_body(id, data, std::nullopt, finish)),
                  (StreamSendChunk{id, data, finish}))
            << n << " " << id << " " << finish;
      }
  // Anything else goes the generic way, which keeps its own errors.
  const std::string good = send_body(5, pattern(3), std::nullopt, false);
  // These bodies are one step away from the written form: an op_id, a base64 text one character
  // short, a leading zero, a null flag, a space, an escape that spells 'A', and an extra key
  // between data and flag.
  const std::string others[] = {
      send_body(5, pattern(3), 9, false),  // an op_id: journalled, generic
      R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"eA=","finish":false}})",
      R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":05,"data_b64":"eA==","finish":false}})",
      R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"eA==","finish":null}})",
      R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5, "data_b64":"eA==","finish":true}})",
      R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"e\u0041==","finish":true}})",
      R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"eA==","x":1,"finish":true}})",
  };
  // The unchanged form must still be taken, otherwise the refusals below would prove nothing.
  ASSERT_TRUE(try_decode_stream_send(good));
  for (const auto& body : others) EXPECT_EQ(try_decode_stream_send(body), std::nullopt) << body;
}

// The generic reading of a send request: its stream, bytes and finish.
std::optional<StreamSendChunk> generic_send(std::string_view body) {
  auto env = codec::decode_body(body);
  if (!env || env->kind != "net-stream-send") return std::nullopt;
  auto rec = json::read<NetStreamSendReq>(env->payload);
  // A StreamSendChunk has no place for an op_id, so a request that carries one counts as not
  // readable here, even though its record is good.
  if (!rec || rec->op_id) return std::nullopt;
  auto data = base64::decode(rec->data_b64);
  if (!data) return std::nullopt;
  return StreamSendChunk{rec->stream_id, std::move(*data), rec->finish};
}

std::string framed(std::string_view body) {
  std::string out(4, '\0');
  // The length is written over the four placeholder bytes. Unlike codec::encode_frame this takes
  // any text as the body, which lets the tests frame malformed requests.
  codec::put_length(out.data(), body.size());
  return out.append(body);
}

// The broker reads every request with one set of buffers and gives each
// send's buffer back, whatever it holds, before the next read: sizes up and
// down, buffers that are longer, shorter or empty, and bodies that are not
// in the fast form between them, all read as the generic path reads them.
TEST(FastPath, stream_sends_decoded_into_reused_buffers_match_the_generic_path) {
  struct Case {
    std::string body;
    std::size_t given_back;  // size of the garbage buffer handed back after it
  };
  const std::vector<std::size_t> sizes = {87382, 0, 1, 2, 3, 65536, 5, 200000, 87383, 4, 87381};
  std::vector<Case> cases;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const bool finish = i % 3 == 2;
    // The buffer handed back has the size found five places further on, wrapping at the end: after
    // the 87382-byte send it is 65536 bytes long, after the empty one it is 5. The next read thus
    // meets buffers both too short and too long for it.
    cases.push_back({send_body(i * 1000, pattern(sizes[i]), std::nullopt, finish), sizes[(i + 5) % sizes.size()]});
  }
  // Not the fast form: these go the generic way with their own errors, and
  // the buffer survives them.
  const std::vector<std::string> others = {
      R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"a*k=","finish":false}})",
      R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"aGk","finish":true}})",
      R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":"5","data_b64":"aGk=","finish":false}})",
      R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":7,"finish":false}})",
      R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"aGk=","finish":1}})",
      send_body(5, pattern(10), 3, false),
  };
  // Inserting at 2 * i + 1 puts one odd body after each of the first six good ones, since every
  // earlier insertion has moved the rest along by one.
  for (std::size_t i = 0; i < others.size(); ++i)
    cases.insert(cases.begin() + static_cast<std::ptrdiff_t>(2 * i + 1), Case{others[i], 100000});

  StringStream s;
  // All frames share one stream, so a read that takes too few or too many bytes spoils the frames
  // after it as well.
  for (const auto& c : cases) s.data += framed(c.body);
  RequestBuffers keep;
  // The first buffer is longer than the largest send, 200000 bytes, so any garbage left past the
  // decoded data would show as a wrong size.
  keep.data.assign(300000, 0xee);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    auto got = read_request_fast(s, keep);
    ASSERT_TRUE(got) << got.error().message;
    const auto want = generic_send(c.body);
    // Both branches check against generic_send: a chunk needs a generic value, and an envelope
    // needs there to be none. Good sends therefore cannot slip through on the slow path unnoticed.
    if (auto* chunk = std::get_if<StreamSendChunk>(&*got)) {
      ASSERT_TRUE(want);
      // A plain truth check keeps a failure readable, as it prints the two sizes and not up to
      // 200000 bytes.
      EXPECT_TRUE(*chunk == *want) << "size " << chunk->data.size() << " want " << want->data.size();
      EXPECT_EQ(try_decode_stream_send(c.body), *want);
    } else {
      // Read as codec::decode_body reads it: the handler then gives its error
      // (or journals it, with an op_id).
      EXPECT_FALSE(want);
      EXPECT_EQ(std::get<frame::Envelope>(*got).kind, "net-stream-send");
    }
    keep.data.assign(c.given_back, 0xa5);
  }
  // A frame past the bound is refused before its body is read.
  StringStream big;
  // The explicit count of 4 makes the string exactly the prefix. Only two bytes follow it, so a
  // reader that went on to the body would report UnexpectedEof and not InvalidData.
  big.data = std::string("\x7f\xff\xff\xff", 4) + "xx";
  auto refused = read_request_fast(big, keep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidData);
  EXPECT_TRUE(refused.error().message.starts_with("frame too large: ")) << refused.error().message;
}

// An input as a brain writes it: the session, then the bytes.
std::string input_body(std::uint64_t id, std::string_view data_b64) {
  json::Value p = json::Value::object();
  // The two assignments fix the key order in the text. Swapped, they would give the form with
  // data_b64 first, which the test below expects to be read as an envelope.
  p["session_id"] = id;
  p["data_b64"] = std::string(data_b64);
  return generic_body(frame::Envelope::make("input", std::move(p)));
}

// Keystrokes read fast in that form alone, with a buffer that earlier
// requests left behind; everything else reads as an envelope, whose handler
// gives its own error or journals it.
TEST(FastPath, input_requests_read_fast_in_the_brains_form_and_generically_otherwise) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string body;
    // The input expected from the fast reader, or nullopt where the request must come back as an
    // envelope or fail as codec::decode_body does.
    std::optional<SessionInput> fast;
  };
  std::vector<Case> cases;
  for (std::size_t n : {1u, 0u, 2u, 3u, 4096u, 5u})
    for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{7}, kMax})
      cases.push_back({input_body(id, base64::encode(pattern(n))), SessionInput{id, pattern(n)}});
  const char* const others[] = {
      R"({"protocol_version":1,"kind":"input","payload":{"session_id":7,"data_b64":"eA==","op_id":3}})",
      R"({"protocol_version":1,"kind":"input","payload":{"session_id":7,"data_b64":"eA==","ack":false}})",
      R"({"protocol_version":1,"kind":"input","payload":{"data_b64":"eA==","session_id":7}})",
      R"({"protocol_version":1,"kind":"input","payload":{"session_id":7,"data_b64":"eA="}})",
      R"({"protocol_version":1,"kind":"input","payload":{"session_id":07,"data_b64":"eA=="}})",
      R"({"protocol_version":1,"kind":"input","payload":{"session_id":18446744073709551616,"data_b64":"eA=="}})",
      R"({"protocol_version":1,"kind":"input","payload":{"session_id":7,"data_b64":"e\u0041=="}})",
      R"({"protocol_version":1,"kind":"input","payload":{"session_id":7, "data_b64":"eA=="}})",
      R"({"protocol_version":1,"kind":"input","payload":{"session_id":7,"data_b64":"eA=="},"x":1})",
  };
  // As in the send test, the odd bodies land at places 1, 3, 5 and so on, between good ones.
  for (std::size_t i = 0; i < std::size(others); ++i)
    cases.insert(cases.begin() + static_cast<std::ptrdiff_t>(2 * i + 1), Case{others[i], std::nullopt});

  StringStream s;
  for (const auto& c : cases) s.data += framed(c.body);
  RequestBuffers keep;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    // The garbage is refilled before each read and is longer than the largest input, 4096 bytes,
    // so a result that is not cut to size is noticed.
    keep.data.assign(9000, 0xa5);
    auto got = read_request_fast(s, keep);
    auto want = codec::decode_body(c.body);
    ASSERT_EQ(got.has_value(), want.has_value());
    // Where both readers fail there is no value to compare, but the loop goes on with the same
    // stream, so the failed read must have consumed its whole frame.
    if (!got) continue;
    if (c.fast) {
      auto* in = std::get_if<SessionInput>(&*got);
      ASSERT_NE(in, nullptr);
      EXPECT_TRUE(*in == *c.fast) << in->data.size() << " bytes";
      // The generic reading agrees.
      auto rec = json::read_record<InputReq>(want->payload);
      ASSERT_TRUE(rec);
      EXPECT_FALSE(rec->op_id);
      EXPECT_EQ(rec->session_id, in->session_id);
      EXPECT_EQ(base64::decode(rec->data_b64), in->data);
      // Gives the decoded buffer back for reuse; the next round fills it with garbage again before
      // reading.
      keep.data = std::move(in->data);
    } else {
      auto* env = std::get_if<frame::Envelope>(&*got);
      ASSERT_NE(env, nullptr);
      EXPECT_EQ(env->kind, "input");
      EXPECT_EQ(env->payload, want->payload);
    }
  }
}

}  // namespace
}  // namespace zyl::daemon::msg
