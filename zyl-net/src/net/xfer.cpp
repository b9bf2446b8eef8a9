// Transfer records on a net stream: one compact JSON object per line, read and written.
#include "zyl/net/xfer.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "zyl/proto/base64.hpp"
#include "zyl/proto/text.hpp"

namespace zyl::json {

// The variants' fields; "kind" is handled by XferRecord itself.
template <>
struct Record<net::xfer::Fetch> {
  using R = net::xfer::Fetch;
  static constexpr std::string_view name = "Fetch";
  static constexpr auto fields = std::make_tuple(required("path", &R::path), required("xfer_id", &R::xfer_id),
                                                 defaulted("endpoint", &R::endpoint));
};
template <>
struct Record<net::xfer::Push> {
  using R = net::xfer::Push;
  static constexpr std::string_view name = "Push";
  static constexpr auto fields = std::make_tuple(required("path", &R::path), required("total", &R::total),
                                                 required("xfer_id", &R::xfer_id),
                                                 defaulted("endpoint", &R::endpoint));
};
template <>
struct Record<net::xfer::Chunk> {
  using R = net::xfer::Chunk;
  static constexpr std::string_view name = "Chunk";
  // The chunk line is also written by hand: kChunkHead, kOffset and kData spell out these keys in
  // this order, so a change here must be made there too.
  static constexpr auto fields = std::make_tuple(required("xfer_id", &R::xfer_id), required("offset", &R::offset),
                                                 required("data_b64", &R::data_b64));
};
template <>
struct Record<net::xfer::Done> {
  using R = net::xfer::Done;
  static constexpr std::string_view name = "Done";
  static constexpr auto fields = std::make_tuple(required("xfer_id", &R::xfer_id), required("total", &R::total));
};
template <>
struct Record<net::xfer::Err> {
  using R = net::xfer::Err;
  static constexpr std::string_view name = "Err";
  static constexpr auto fields =
      std::make_tuple(required("xfer_id", &R::xfer_id), required("message", &R::message));
};

}  // namespace zyl::json

namespace zyl::net::xfer {
namespace {

// Wire kinds in the order of the variant's alternatives.
constexpr std::array<std::string_view, 5> kKinds = {"fetch", "push", "chunk", "done", "err"};

// The index stands for both the variant's alternative and the position in kKinds. Reordering one
// without the other would read a record as the wrong kind.
template <std::size_t I>
json::ReadResult<XferRecord> read_as(const json::Value& v) {
  using T = std::variant_alternative_t<I, decltype(XferRecord::body)>;
  auto r = json::read_record<T>(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return XferRecord{std::move(*r)};
}

// With the id, the offset and the base64 between them, these pieces form a line such as
// {"kind":"chunk","xfer_id":"x","offset":0,"data_b64":""}. try_chunk_view compares them byte for
// byte, so a line with extra spaces is left to the generic reader.
constexpr std::string_view kChunkHead = R"({"kind":"chunk","xfer_id":)";
constexpr std::string_view kOffset = R"(,"offset":)";
constexpr std::string_view kData = R"(,"data_b64":")";
constexpr std::string_view kTail = R"("})";

// Ids that the writer puts between quotes unchanged.
bool plain_id(std::string_view id) {
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    // Printable ASCII other than the quote and the backslash needs no escaping in JSON. Everything
    // else, including all non-ASCII text, goes through json::dump.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// The id as a JSON string, exactly as the generic writer gives it.
std::string id_literal(std::string_view id) {
  if (!plain_id(id)) return json::dump(json::Value(std::string(id)));
  std::string out;
  out.reserve(id.size() + 2);
  out += '"';
  out += id;
  out += '"';
  return out;
}

using text::decimal_digits;
using text::put_bytes;

// Must match write_line byte for byte, since that writes through a bare pointer. For the id "x"
// with its quotes, offset 1000 and 3 bytes of data: 26 + 3 + 10 + 4 + 13 + 4 + 2, plus 1 for the
// newline, is 63.
std::size_t line_size(std::size_t id_literal_len, std::uint64_t offset, std::size_t data_len) {
  return kChunkHead.size() + id_literal_len + kOffset.size() + decimal_digits(offset) + kData.size() +
         base64::encoded_size(data_len) + kTail.size() + 1;
}

void write_line(std::string_view lit, std::uint64_t offset, std::span<const std::uint8_t> data, char* w) {
  w = put_bytes(w, kChunkHead);
  w = put_bytes(w, lit);
  w = put_bytes(w, kOffset);
  // Twenty digits hold any 64-bit offset, the largest being 18446744073709551615, so the
  // conversion cannot run out of range and ptr is the end of the digits.
  w = std::to_chars(w, w + 20, offset).ptr;
  w = put_bytes(w, kData);
  base64::encode_into(data, w);
  w += base64::encoded_size(data.size());
  w = put_bytes(w, kTail);
  *w = '\n';
}

}  // namespace

std::string_view XferRecord::kind() const { return kKinds[body.index()]; }

json::Value XferRecord::serialize() const {
  json::Value o = json::Value::object();
  // Goes first because kChunkHead starts with it; otherwise a chunk from this generic path would
  // not match try_chunk_view.
  json::push_member(o, "kind", std::string(kind()));
  std::visit(
      [&](const auto& r) {
        json::Value fields = json::write_record(r);
        for (auto it = fields.begin(); it != fields.end(); ++it) json::push_member(o, it.key(), it.value());
      },
      body);
  return o;
}

json::ReadResult<XferRecord> XferRecord::deserialize(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct XferRecord"));
  const json::Value* kind = nullptr;
  // Walks all members instead of looking the key up, so that a second "kind" is found and refused.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() != "kind") continue;
    if (kind) return std::unexpected(json::duplicate_field("kind"));
    kind = &it.value();
  }
  if (!kind) return std::unexpected(json::missing_field("kind"));
  if (!kind->is_string()) return std::unexpected(json::invalid_type(*kind, "a string"));
  const auto& name = kind->get_ref<const std::string&>();
  // "kind" itself is skipped by the variant's reader as a key it does not know.
  if (name == kKinds[0]) return read_as<0>(v);
  // The index is a template argument and must be a constant, hence one line per kind. A new kind
  // needs its line here as well as its entry in kKinds.
  if (name == kKinds[1]) return read_as<1>(v);
  if (name == kKinds[2]) return read_as<2>(v);
  if (name == kKinds[3]) return read_as<3>(v);
  if (name == kKinds[4]) return read_as<4>(v);
  return std::unexpected(json::unknown_variant(name, kKinds));
}

std::size_t chunk_line_size(std::string_view xfer_id, std::uint64_t offset, std::size_t data_len) {
  return line_size(id_literal(xfer_id).size(), offset, data_len);
}

// The buffer must have room for chunk_line_size of the same id, offset and data length. The
// newline is included, but no terminating NUL is written.
void encode_chunk_line_into(std::string_view xfer_id, std::uint64_t offset, std::span<const std::uint8_t> data,
                            char* out) {
  write_line(id_literal(xfer_id), offset, data, out);
}

std::string encode_chunk_line(std::string_view xfer_id, std::uint64_t offset,
                              std::span<const std::uint8_t> data) {
  const std::string lit = id_literal(xfer_id);
  std::string out;
  // The operation is handed the capacity, which may exceed n: the size is n.
  const std::size_t n = line_size(lit.size(), offset, data.size());
  // Spares the string a zero fill before write_line overwrites it. That is valid only because
  // write_line sets all n bytes.
  out.resize_and_overwrite(n, [&](char* p, std::size_t) {
    write_line(lit, offset, data, p);
    return n;
  });
  return out;
}

ChunkLineHead::ChunkLineHead(std::string_view xfer_id) {
  const std::string lit = id_literal(xfer_id);
  // Reserves room for the longest offset, 20 digits, so that at() can append without reallocating.
  buf_.reserve(kChunkHead.size() + lit.size() + kOffset.size() + 20 + kData.size());
  buf_ += kChunkHead;
  buf_ += lit;
  buf_ += kOffset;
  fixed_ = buf_.size();
}

// Cuts the buffer back to the fixed part and appends the new offset, so the id is encoded once for
// all chunks. The view is valid only until the next call, and the caller still has to add the
// base64, the closing quote and brace, and the newline.
std::string_view ChunkLineHead::at(std::uint64_t offset) {
  buf_.resize(fixed_);
  char digits[20];
  buf_.append(digits, std::to_chars(digits, digits + sizeof digits, offset).ptr);
  buf_ += kData;
  return buf_;
}

// An empty result means only that the line is not in the exact form written here; it may still be
// a valid record for the generic reader. The line must come without its newline, and the view
// points into it.
std::optional<ChunkView> try_chunk_view(std::string_view line) {
  if (!line.starts_with(kChunkHead) || !line.ends_with(kTail)) return std::nullopt;
  std::size_t pos = kChunkHead.size();
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  ++pos;
  const std::size_t id_end = line.find('"', pos);
  if (id_end == std::string_view::npos) return std::nullopt;
  ChunkView view;
  view.xfer_id = line.substr(pos, id_end - pos);
  if (!plain_id(view.xfer_id)) return std::nullopt;
  pos = id_end + 1;
  if (line.compare(pos, kOffset.size(), kOffset) != 0) return std::nullopt;
  pos += kOffset.size();
  // Digits as the writer gives them: no sign, no leading zero, 64 bits.
  const std::size_t num = pos;
  std::uint64_t v = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') {
    const auto d = static_cast<std::uint64_t>(line[pos] - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161, a next digit of 5
    // gives the 64-bit maximum and passes, while 6 is refused.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
    ++pos;
  }
  // Refuses a missing number and a leading zero: "0" passes, "07" does not.
  if (pos == num || (line[num] == '0' && pos - num > 1)) return std::nullopt;
  view.offset = v;
  if (line.compare(pos, kData.size(), kData) != 0) return std::nullopt;
  pos += kData.size();
  const std::size_t end = line.size() - kTail.size();
  // The last quote of kData and the first of kTail can be the same character when the line ends in
  // "data_b64":"} and then pos is one past end. Without this check the length below would wrap.
  if (pos > end) return std::nullopt;
  // Not checked here: a caller whose base64 decode fails reads the line the
  // generic way, which also catches a quote inside (a second key).
  view.data_b64 = line.substr(pos, end - pos);
  return view;
}

}  // namespace zyl::net::xfer
