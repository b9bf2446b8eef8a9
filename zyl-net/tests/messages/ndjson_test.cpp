// The line codec over a stream cut anywhere, lines it must drop, and the
// bound on a line's length.
#include <gtest/gtest.h>

#include "zyl/net/ndjson.hpp"

namespace zyl::net::ndjson {
namespace {

// A small tagged record standing in for the transfer records.
enum class Tag { Open, Data, Close };
struct Rec {
  Tag tag = Tag::Open;
  std::uint64_t n = 0;
  std::optional<std::string> note;
  bool operator==(const Rec&) const = default;
};

}  // namespace
}  // namespace zyl::net::ndjson

namespace zyl::json {
// The specializations must be declared before the codec is first instantiated with Rec, which is
// why the test's namespace is closed here and opened again below.
template <>
struct Variants<net::ndjson::Tag> {
  static constexpr std::array<std::pair<net::ndjson::Tag, std::string_view>, 3> all{
      {{net::ndjson::Tag::Open, "open"}, {net::ndjson::Tag::Data, "data"}, {net::ndjson::Tag::Close, "close"}}};
};
template <>
struct Record<net::ndjson::Rec> {
  using R = net::ndjson::Rec;
  static constexpr std::string_view name = "Rec";
  static constexpr auto fields =
      std::make_tuple(required("tag", &R::tag), required("n", &R::n), optional("note", &R::note));
  // Leaves an unset note out of the output, as the first expectation on encode_line shows.
  static constexpr Absent absent = Absent::Omit;
};
}  // namespace zyl::json

namespace zyl::net::ndjson {
namespace {

// One decoder serves all chunks, so an unfinished line carries over from one chunk to the next.
// The records are gathered in the order they come out.
std::vector<Rec> feed_all(LineDecoder& d, const std::vector<std::string>& chunks) {
  std::vector<Rec> out;
  for (const auto& c : chunks) {
    auto got = decode_lines<Rec>(d, c);
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

TEST(Ndjson, encode_line_is_compact_json_in_key_order_and_one_newline) {
  EXPECT_EQ(encode_line(Rec{Tag::Data, 5, std::nullopt}), "{\"tag\":\"data\",\"n\":5}\n");
  // The newline inside the note must come out escaped, since a raw one would end the line early.
  // The é stays as plain UTF-8.
  EXPECT_EQ(encode_line(Rec{Tag::Close, 0, "a\nb \"q\" é"}),
            "{\"tag\":\"close\",\"n\":0,\"note\":\"a\\nb \\\"q\\\" é\"}\n");
}

// The sample holds every kind of line the decoder must drop, between good
// ones; the good ones come out in order however the stream is cut.
const std::string kSample = std::string() +
                            "{\"tag\":\"open\",\"n\":1}\n"
                            "\n"
                            "{\"tag\":\"data\",\"n\":2,\"note\":\"line\\nbreak \\u00e9 é\"}\r\n"
                            "not json\n"
                            "{\"tag\":\"jump\",\"n\":3}\n"
                            "{\"tag\":\"data\",\"n\":3} {\"tag\":\"data\",\"n\":4}\n" +
                            std::string("{\"tag\":\"data\",\"n\":4}\0junk\n", 26) +  // a NUL after the value
                            "{\"tag\":\"data\",\"n\":\"\xff\xfe\"}\n"
                            "{\"tag\":\"data\",\"n\":5,\"n\":6}\n"
                            "  {\"n\":7,\"tag\":\"data\",\"extra\":[1,{}]}  \n"
                            "[\"close\",8]\n"
                            "{\"tag\":\"open\",\"n\":9}";  // unfinished: stays buffered
// Record 2 shows that a carriage return before the newline does no harm. Record 7 has its keys in
// another order and an unknown one, and record 8 is an array read by position. The rest is
// dropped: the blank line, the text that is not JSON, the unknown tag, two values on one line, the
// NUL, the invalid UTF-8 and the repeated key.
const std::vector<Rec> kWant = {
    {Tag::Open, 1, std::nullopt},
    {Tag::Data, 2, "line\nbreak \u00e9 \u00e9"},
    {Tag::Data, 7, std::nullopt},
    {Tag::Close, 8, std::nullopt},
};

TEST(Ndjson, sample_stream_cut_at_every_byte_decodes_the_same_records) {
  // Both ends are included, so an empty chunk before or after the whole sample is covered too.
  for (std::size_t cut = 0; cut <= kSample.size(); ++cut) {
    SCOPED_TRACE(cut);
    LineDecoder d = new_decoder();
    EXPECT_EQ(feed_all(d, {kSample.substr(0, cut), kSample.substr(cut)}), kWant);
    EXPECT_EQ(d.buffered(), std::string_view("{\"tag\":\"open\",\"n\":9}").size());
  }
}

TEST(Ndjson, sample_stream_fed_byte_by_byte_decodes_the_same_records) {
  LineDecoder d = new_decoder();
  std::vector<std::string> bytes;
  // Single bytes also split the two-byte é and the carriage return from its newline, so nothing
  // may be judged before the line is complete.
  for (char c : kSample) bytes.emplace_back(1, c);
  EXPECT_EQ(feed_all(d, bytes), kWant);
  // The unfinished line comes out once its newline arrives.
  EXPECT_EQ(decode_lines<Rec>(d, std::string_view("\n")), (std::vector<Rec>{{Tag::Open, 9, std::nullopt}}));
  EXPECT_EQ(d.buffered(), 0u);
}

TEST(Ndjson, record_split_over_chunks_comes_out_once) {
  LineDecoder d = new_decoder();
  EXPECT_TRUE(decode_lines<Rec>(d, std::string_view("{\"tag\":\"da")).empty());
  EXPECT_TRUE(decode_lines<Rec>(d, std::string_view("ta\",\"n\"")).empty());
  // This chunk ends one record, holds a second in full and starts a third, whose four bytes {"ta
  // stay in the buffer.
  EXPECT_EQ(decode_lines<Rec>(d, std::string_view(":4}\n{\"tag\":\"close\",\"n\":5}\n{\"ta")),
            (std::vector<Rec>{{Tag::Data, 4, std::nullopt}, {Tag::Close, 5, std::nullopt}}));
  EXPECT_EQ(d.buffered(), 4u);
  const std::vector<std::uint8_t> rest{'g', '"', ':', '"', 'o', 'p', 'e', 'n', '"', ',', '"', 'n', '"', ':', '6', '}', '\n'};
  // The rest arrives as a span of bytes and not as text, which must continue the same buffered
  // line.
  EXPECT_EQ(decode_lines<Rec>(d, std::span<const std::uint8_t>(rest)),
            (std::vector<Rec>{{Tag::Open, 6, std::nullopt}}));
}

TEST(Ndjson, empty_lines_are_left_out_before_parsing_and_a_line_ending_at_a_chunk_edge_is_not_empty) {
  LineDecoder d = new_decoder();
  const auto got = d.split("\n\n{\"tag\":\"open\",\"n\":1}\n\n\n{\"tag\":\"close\",\"n\":2}\n\n");
  EXPECT_EQ(got, (std::vector<std::string_view>{R"({"tag":"open","n":1})", R"({"tag":"close","n":2})"}));
  EXPECT_TRUE(d.split(std::string(4096, '\n')).empty());
  EXPECT_TRUE(d.split("{\"tag\":\"open\",\"n\":3}").empty());
  // The first newline ends the line buffered by the call before, although the chunk itself begins
  // with it; only the second one makes an empty line.
  EXPECT_EQ(d.split("\n\n"), (std::vector<std::string_view>{R"({"tag":"open","n":3})"}));
  EXPECT_EQ(d.buffered(), 0u);
}

// A line of exactly `len` bytes before its newline that reads as a record.
std::string line_of(std::size_t len, std::uint64_t n) {
  std::string head = "{\"tag\":\"data\",\"n\":" + std::to_string(n) + ",\"note\":\"";
  std::string tail = "\"}";
  // The length must be at least that of head and tail together, or the subtraction wraps around.
  return head + std::string(len - head.size() - tail.size(), 'x') + tail;
}

TEST(Ndjson, lines_up_to_the_bound_decode_and_longer_ones_are_dropped_however_they_arrive) {
  const std::string at_bound = line_of(kMaxLine, 1);
  const std::string over = line_of(kMaxLine + 1, 2);
  const std::string stream = at_bound + "\n" + over + "\n" + "{\"tag\":\"close\",\"n\":3}\n";
  // Small pieces make a line gather in the buffer, while the last size hands over the whole stream
  // in one call. The bound has to hold both ways.
  for (std::size_t piece : {std::size_t{4096}, std::size_t{65536}, stream.size()}) {
    SCOPED_TRACE(piece);
    LineDecoder d = new_decoder();
    std::vector<Rec> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      auto r = decode_lines<Rec>(d, std::string_view(stream).substr(at, piece));
      got.insert(got.end(), r.begin(), r.end());
      EXPECT_LE(d.buffered(), kMaxLine);
    }
    // Two records, not three: the overlong line in the middle vanishes, and the short one after it
    // still decodes. ASSERT guards the indexing below.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].n, 1u);
    // The padding fills whatever the bound leaves beside the rest of the record, so a note of this
    // size shows that the line was not cut.
    EXPECT_EQ(got[0].note->size(), kMaxLine - std::string_view("{\"tag\":\"data\",\"n\":1,\"note\":\"\"}").size());
    EXPECT_EQ(got[1], (Rec{Tag::Close, 3, std::nullopt}));
  }
}

TEST(Ndjson, endless_line_holds_at_most_the_bound_and_decoding_resumes_after_its_newline) {
  LineDecoder d = new_decoder();
  const std::string junk(64 * 1024, 'a');
  for (int i = 0; i < 48; ++i) {  // 3 MiB without a newline
    EXPECT_TRUE(decode_lines<Rec>(d, junk).empty());
    EXPECT_LE(d.buffered(), kMaxLine);
  }
  EXPECT_EQ(d.buffered(), 0u);  // past the bound nothing of it is kept
  // The text before the newline still belongs to the dropped line and gives no record. Decoding
  // starts afresh only after that newline.
  EXPECT_EQ(decode_lines<Rec>(d, std::string_view("tail of it\n{\"tag\":\"open\",\"n\":1}\n")),
            (std::vector<Rec>{{Tag::Open, 1, std::nullopt}}));
}

}  // namespace
}  // namespace zyl::net::ndjson
