// Transfer record lines: what a reader accepts, the exact bytes a writer
// gives, and the chunk line's one-pass writer and exact-form reader against
// the generic codec.
#include <gtest/gtest.h>

#include "zyl/net/ndjson.hpp"
#include "zyl/net/xfer.hpp"
#include "zyl/proto/base64.hpp"

namespace zyl::net::xfer {
namespace {

// Turns a refused line into an empty optional and drops the reason, so the tables can state the
// expected result as one value for both outcomes.
std::optional<XferRecord> decode(std::string_view line) {
  auto r = ndjson::decode_line<XferRecord>(line);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Wraps any one of the record types in the XferRecord that the codec works on, so table rows can
// name just the body.
XferRecord rec(auto body) { return XferRecord{std::move(body)}; }

TEST(XferRecords, reader_table) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<XferRecord> want;  // none: the line is dropped
  };
  const std::string max = "18446744073709551615";
  // Numbers are taken only as plain digits that fit 64 bits: 18446744073709551615 is read, one
  // more is refused, and so are -0, 1.0 and 1e3. A repeated key is harmless only if the record has
  // no such field: path may come twice in a chunk, offset may not, even with equal values. A
  // missing endpoint reads as empty, but an explicit null drops the line.
  const Case cases[] = {
      {"fetch", R"({"kind":"fetch","path":"a/b","xfer_id":"x","endpoint":"ling"})", rec(Fetch{"a/b", "x", "ling"})},
      {"endpoint missing reads empty", R"({"kind":"fetch","path":"p","xfer_id":"x"})", rec(Fetch{"p", "x", ""})},
      {"endpoint null", R"({"kind":"fetch","path":"p","xfer_id":"x","endpoint":null})", std::nullopt},
      {"kind anywhere", R"({"total":5,"kind":"done","xfer_id":"x"})", rec(Done{"x", 5})},
      {"white space and CR around", " {\"kind\":\"done\",\"xfer_id\":\"x\",\"total\":0} \r", rec(Done{"x", 0})},
      {"unknown keys skipped, repeats too",
       R"({"kind":"chunk","xfer_id":"x","path":1,"path":[2],"offset":3,"data_b64":"QQ=="})",
       rec(Chunk{"x", 3, "QQ=="})},
      {"field twice", R"({"kind":"chunk","xfer_id":"x","offset":1,"offset":1,"data_b64":""})", std::nullopt},
      {"kind twice", R"({"kind":"done","kind":"done","xfer_id":"x","total":1})", std::nullopt},
      {"kind missing", R"({"xfer_id":"x","total":1})", std::nullopt},
      {"kind capitalised", R"({"kind":"Done","xfer_id":"x","total":1})", std::nullopt},
      {"kind unknown", R"({"kind":"abort","xfer_id":"x"})", std::nullopt},
      {"kind a number", R"({"kind":0,"xfer_id":"x","total":1})", std::nullopt},
      {"field missing", R"({"kind":"err","xfer_id":"x"})", std::nullopt},
      {"string field null", R"({"kind":"err","xfer_id":null,"message":"m"})", std::nullopt},
      {"string field a number", R"({"kind":"err","xfer_id":7,"message":"m"})", std::nullopt},
      {"escapes decoded", R"({"kind":"err","xfer_id":"x","message":"a\"b\u00e9"})", rec(Err{"x", "a\"b\xc3\xa9"})},
      {"total max", R"({"kind":"push","path":"p","total":)" + max + R"(,"xfer_id":"x"})",
       rec(Push{"p", 18446744073709551615u, "x", ""})},
      {"total beyond 64 bits", R"({"kind":"push","path":"p","total":18446744073709551616,"xfer_id":"x"})",
       std::nullopt},
      {"total as string", R"({"kind":"push","path":"p","total":"5","xfer_id":"x"})", std::nullopt},
      {"total negative", R"({"kind":"push","path":"p","total":-1,"xfer_id":"x"})", std::nullopt},
      {"total minus zero", R"({"kind":"push","path":"p","total":-0,"xfer_id":"x"})", std::nullopt},
      {"total fraction", R"({"kind":"push","path":"p","total":1.0,"xfer_id":"x"})", std::nullopt},
      {"total exponent", R"({"kind":"push","path":"p","total":1e3,"xfer_id":"x"})", std::nullopt},
      {"offset negative", R"({"kind":"chunk","xfer_id":"x","offset":-5,"data_b64":""})", std::nullopt},
      {"two records on one line",
       R"({"kind":"done","xfer_id":"x","total":1}{"kind":"done","xfer_id":"x","total":1})", std::nullopt},
      {"array form", R"(["done","x",1])", std::nullopt},
      {"not an object", R"("done")", std::nullopt},
  };
  // Compares whole optionals, so a line wrongly accepted, wrongly dropped or read with a wrong
  // value fails alike; the row's name tells which one.
  for (const auto& c : cases) EXPECT_EQ(decode(c.line), c.want) << c.name;
}

TEST(XferRecords, writer_puts_kind_first_then_fields_in_order_compactly) {
  struct Case {
    XferRecord record;
    const char* want;
  };
  // An empty endpoint is still written out. In the last row the record holds a real line break
  // while the expected text has a backslash and an n: a raw line break would end the record early.
  const Case cases[] = {
      {rec(Fetch{"notes/plan.md", "xfer1", ""}),
       R"({"kind":"fetch","path":"notes/plan.md","xfer_id":"xfer1","endpoint":""})"},
      {rec(Push{"in/drop.bin", 150000, "xferR", "ling"}),
       R"({"kind":"push","path":"in/drop.bin","total":150000,"xfer_id":"xferR","endpoint":"ling"})"},
      {rec(Chunk{"xfer1", 131072, "QUJD"}), R"({"kind":"chunk","xfer_id":"xfer1","offset":131072,"data_b64":"QUJD"})"},
      {rec(Done{"xfer1", 0}), R"({"kind":"done","xfer_id":"xfer1","total":0})"},
      {rec(Err{"x", "line\nbreak \"q\""}), R"({"kind":"err","xfer_id":"x","message":"line\nbreak \"q\""})"},
  };
  for (const auto& c : cases) {
    // The writer ends each record with a line feed, which the table leaves out; decode then gets
    // the text without it.
    EXPECT_EQ(ndjson::encode_line(c.record), std::string(c.want) + "\n");
    EXPECT_EQ(decode(c.want), c.record) << c.want;
  }
}

TEST(XferRecords, chunk_fast_path_matches_the_generic_codec) {
  const std::string data = "any bytes \x00\xff here";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  // Two ids that need no escaping, one of them empty, then a quote with a backslash, a non-ASCII
  // letter and a control byte. The explicit length 4 counts "ctl" and the byte 0x01.
  const std::string ids[] = {"xfer1", "", "with \"quote\" and \\", "caf\xc3\xa9", std::string("ctl\x01", 4)};
  for (const auto& id : ids) {
    // One digit and the full twenty: the offset's width is part of the line length checked below.
    for (std::uint64_t offset : {0ull, 7ull, 18446744073709551615ull}) {
      const std::string fast = encode_chunk_line(id, offset, bytes);
      const std::string generic = ndjson::encode_line(rec(Chunk{id, offset, base64::encode(bytes)}));
      EXPECT_EQ(fast, generic) << id;
      // The predicted size has to be exact and includes the line feed, since fast equals the
      // generic line that ends in one.
      EXPECT_EQ(fast.size(), chunk_line_size(id, offset, bytes.size()));
      std::string_view line(fast);
      // Drops the line feed before reading. The view points into fast, which therefore has to stay
      // alive and unchanged.
      line.remove_suffix(1);
      auto view = try_chunk_view(line);
      // The generic reader must take every line, including those the fast reader declines.
      auto read = decode(line);
      ASSERT_TRUE(read);
      EXPECT_EQ(std::get<Chunk>(read->body).offset, offset);
      if (view) {  // the exact form is taken only where nothing needs unescaping
        EXPECT_EQ(view->xfer_id, id);
        EXPECT_EQ(view->offset, offset);
        EXPECT_EQ(view->data_b64, base64::encode(bytes));
      } else {
        // Declining is allowed only for an id with one of these bytes, so "xfer1" and the empty id
        // must take the fast path.
        EXPECT_NE(id.find_first_of("\"\\\x01\xc3"), std::string::npos) << id;
      }
    }
  }
}

TEST(XferRecords, chunk_fast_reader_leaves_every_other_form_to_the_generic_one) {
  // Each line but the last is a chunk that strays from the exact form in one detail: key order, a
  // space, a leading zero, a minus sign, an offset one past the maximum, an escaped letter, a
  // trailing space. The last is another kind of record.
  const char* lines[] = {
      R"({"kind":"chunk","offset":0,"xfer_id":"x","data_b64":"QQ=="})",
      R"({"kind":"chunk", "xfer_id":"x","offset":0,"data_b64":"QQ=="})",
      R"({"kind":"chunk","xfer_id":"x","offset":00,"data_b64":"QQ=="})",
      R"({"kind":"chunk","xfer_id":"x","offset":-0,"data_b64":"QQ=="})",
      R"({"kind":"chunk","xfer_id":"x","offset":18446744073709551616,"data_b64":"QQ=="})",
      R"({"kind":"chunk","xfer_id":"\u0078","offset":0,"data_b64":"QQ=="})",
      R"({"kind":"chunk","xfer_id":"x","offset":0,"data_b64":"QQ=="} )",
      R"({"kind":"done","xfer_id":"x","total":0})",
  };
  // A refusal here does not mean the line is bad. The first one merely has its keys in another
  // order, which the generic reader accepts, so a caller has to fall back to that reader before
  // dropping anything.
  for (const char* l : lines) EXPECT_FALSE(try_chunk_view(l)) << l;
  // The base64 text is the caller's to check: a second key inside it shows
  // there as undecodable base64, and the generic reader drops the line.
  const char* smuggled = R"({"kind":"chunk","xfer_id":"x","offset":0,"data_b64":"QQ==","kind":"chunk"})";
  // The view succeeds, with QQ==","kind":"chunk as its base64 text.
  auto view = try_chunk_view(smuggled);
  ASSERT_TRUE(view);
  // Quotes, commas and colons are outside the base64 alphabet, so decoding fails. A caller of the
  // fast reader must decode the data before acting on the chunk, or it would accept a line that
  // the generic reader drops for its second kind.
  EXPECT_FALSE(base64::decode(view->data_b64));
  EXPECT_FALSE(decode(smuggled));
}

}  // namespace
}  // namespace zyl::net::xfer
