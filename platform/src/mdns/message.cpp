// The DNS message form multicast DNS uses, read strictly and written plainly.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "zyl/platform/mdns.hpp"

namespace zyl::platform::mdns {

namespace {

// Turns bytes into Message values and back, and writes and reads the TXT records that carry an
// endpoint's addresses. parse drives a Reader through the header and the sections in wire order
// and rejects the whole message at the first fault; encode writes the same layout, with names in
// full. query_for and answer_for build their messages around instance_name, and addresses_for
// reads back the strings answer_for writes, so that format has to change on both sides together.
// No state is kept between calls.
constexpr std::size_t kHeader = 12;
// The least a question (root name, type, class) and a record (root name,
// type, class, ttl, rdata length) can take.
constexpr std::size_t kMinQuestion = 5;
constexpr std::size_t kMinRecord = 11;
constexpr std::string_view kService = "_zyl-core";
constexpr std::string_view kProto = "_udp";
constexpr std::string_view kDomain = "local";
constexpr std::string_view kAddrKey = "addr";

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

  std::size_t pos() const { return pos_; }
  // Cannot wrap below zero: every read checks its length before it moves pos_, so pos_ stays
  // within the span.
  std::size_t left() const { return b_.size() - pos_; }
  // Reads in network byte order. On a short message neither v nor the cursor changes.
  bool u16(std::uint16_t& v) {
    if (left() < 2) return false;
    v = static_cast<std::uint16_t>((b_[pos_] << 8) | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    // Each byte is widened before its shift, since it would otherwise promote to int, which cannot
    // hold 0x80 << 24.
    v = (std::uint32_t{b_[pos_]} << 24) | (std::uint32_t{b_[pos_ + 1]} << 16) | (std::uint32_t{b_[pos_ + 2]} << 8) |
        std::uint32_t{b_[pos_ + 3]};
    pos_ += 4;
    return true;
  }
  bool bytes(std::size_t n, Bytes& out) {
    if (left() < n) return false;
    out.assign(b_.begin() + static_cast<std::ptrdiff_t>(pos_), b_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }

  // A name at the cursor, following compression pointers. The first pointer
  // must point before the name's start and every later one before the one
  // followed last, so the walk visits no byte twice and ends.
  std::expected<Name, std::string> name() {
    Name out;
    // Counts the name's uncompressed length, labels and length bytes together, so pointers cannot
    // be used to build an overlong name. Labels "ab" and "c" make 1 + 3 + 2 = 6.
    std::size_t wire = 1;  // the root's length byte
    std::size_t at = pos_;
    std::size_t bound = pos_;
    std::optional<std::size_t> resume;  // where the cursor goes after a pointer
    for (;;) {
      if (at >= b_.size()) return std::unexpected("name runs past the message");
      const std::uint8_t len = b_[at];
      // Both top bits set mark a pointer, and the other 14 bits are an offset from the start of
      // the message: C0 0C leads to byte 12.
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= b_.size()) return std::unexpected("compression pointer runs past the message");
        const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | b_[at + 1];
        // Taking a pointer from 30 to 20 sets bound to 20. If the labels from 20 lead on to the
        // same pointer at 30, its target 20 is no longer below bound and the loop is refused.
        if (target >= bound)
          return std::unexpected(fmt::format("compression pointer at {} does not point backwards", at));
        // Only the first pointer sets this: the fields after the name follow those two bytes,
        // however many more jumps the name takes.
        if (!resume) resume = at + 2;
        at = bound = target;
        continue;
      }
      if ((len & 0xC0) != 0) return std::unexpected(fmt::format("label type {:#04x} is not supported", len & 0xC0));
      if (len == 0) {
        pos_ = resume ? *resume : at + 1;
        return out;
      }
      if (at + 1 + len > b_.size()) return std::unexpected("label runs past the message");
      wire += 1 + len;
      if (wire > kMaxName) return std::unexpected(fmt::format("name longer than {} bytes", kMaxName));
      // The label's bytes are taken as they are, dots included, which is why a name stays a list
      // of labels and is not joined into one string.
      out.emplace_back(reinterpret_cast<const char*>(b_.data() + at + 1), len);
      at += 1 + len;
    }
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

std::expected<Record, std::string> read_record(Reader& r) {
  Record rec;
  auto n = r.name();
  if (!n) return std::unexpected(n.error());
  rec.name = std::move(*n);
  std::uint16_t klass = 0, rdlen = 0;
  if (!r.u16(rec.type) || !r.u16(klass) || !r.u32(rec.ttl) || !r.u16(rdlen)) return std::unexpected("record cut short");
  // Multicast DNS uses the class field's top bit as a flag: 0x8001 is class 1 with cache_flush
  // set. It is split off here so that class comparisons need no mask, and put_record joins it
  // again.
  rec.cache_flush = (klass & 0x8000) != 0;
  rec.klass = klass & 0x7FFF;
  if (!r.bytes(rdlen, rec.rdata)) return std::unexpected("record data runs past the message");
  return rec;
}

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

// Labels must be 1 to 63 bytes long. An empty one would end the name early, and the length byte of
// a longer one would read back as a pointer or an unsupported type.
void put_name(Bytes& b, const Name& n) {
  for (const auto& l : n) {
    b.push_back(static_cast<std::uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
}

void put_record(Bytes& b, const Record& r) {
  put_name(b, r.name);
  put16(b, r.type);
  put16(b, static_cast<std::uint16_t>(r.klass | (r.cache_flush ? 0x8000 : 0)));
  put32(b, r.ttl);
  put16(b, static_cast<std::uint16_t>(r.rdata.size()));
  b.insert(b.end(), r.rdata.begin(), r.rdata.end());
}

// ASCII letters only and independent of the locale, as DNS compares names; other bytes have to
// match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_label(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Takes five bits at a time from the top and adds no padding. The byte 0xFF gives 11111, which is
// '7'; the remaining 111 is filled up with zeros to 11100, index 28, which is '4', so the result
// is "74". Old bits shifted out of acc do no harm, because at most 12 are still needed.
std::string base32(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto byte : bytes) {
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31u]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31u]);
  return out;
}

// One TXT string "addrN=<address>": the index and the address, or none.
std::optional<std::pair<std::size_t, SocketAddress>> addr_entry(std::string_view s) {
  const auto eq = s.find('=');
  // Allows one or two digits between the key and '=': in "addr7=" the sign is at 5 and in
  // "addr12=" at 6, while "addr=" has it at 4 and is refused.
  if (eq == std::string_view::npos || eq <= kAddrKey.size() || eq > kAddrKey.size() + 2) return std::nullopt;
  if (!same_label(s.substr(0, kAddrKey.size()), kAddrKey)) return std::nullopt;
  std::size_t index = 0;
  const auto digits = s.substr(kAddrKey.size(), eq - kAddrKey.size());
  // Gives each index one spelling, so "addr01" is not taken for "addr1".
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  // addresses_for uses the index for its seen array of kMaxAddrs entries, so this bound must stay.
  if (index >= kMaxAddrs) return std::nullopt;
  auto a = SocketAddress::parse(s.substr(eq + 1));
  if (!a || a->port == 0) return std::nullopt;
  return std::pair{index, *a};
}

}  // namespace

std::expected<Message, std::string> parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxMessage) return std::unexpected(fmt::format("message longer than {} bytes", kMaxMessage));
  if (bytes.size() < kHeader) return std::unexpected("message shorter than its header");
  Reader r(bytes);
  Message m;
  std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  // The results of these six reads can be ignored because the header's 12 bytes were checked
  // above.
  r.u16(m.id);
  r.u16(m.flags);
  r.u16(qd);
  r.u16(an);
  r.u16(ns);
  r.u16(ar);
  // RFC 6762 section 18.3 and 18.11: other opcodes and rcodes are ignored.
  if (((m.flags >> 11) & 0xF) != 0) return std::unexpected("opcode is not a standard query");
  if ((m.flags & 0xF) != 0) return std::unexpected("rcode is not zero");
  const std::size_t records = std::size_t{an} + ns + ar;
  // Checked before anything is reserved, so a short message cannot claim 65535 records and cause a
  // large allocation. Two questions and one record need at least 2 * 5 + 11 = 21 bytes.
  if (std::size_t{qd} * kMinQuestion + records * kMinRecord > r.left())
    return std::unexpected("section counts do not fit the message");
  m.questions.reserve(qd);
  for (std::uint16_t i = 0; i < qd; ++i) {
    Question q;
    auto n = r.name();
    if (!n) return std::unexpected(n.error());
    q.name = std::move(*n);
    std::uint16_t klass = 0;
    if (!r.u16(q.type) || !r.u16(klass)) return std::unexpected("question cut short");
    q.unicast_response = (klass & 0x8000) != 0;
    q.klass = klass & 0x7FFF;
    m.questions.push_back(std::move(q));
  }
  // The order is that of the wire; the sections have no markers, only their counts tell where one
  // ends.
  for (auto [count, section] : {std::pair{an, &m.answers}, std::pair{ns, &m.authority}, std::pair{ar, &m.additional}}) {
    section->reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
      auto rec = read_record(r);
      if (!rec) return std::unexpected(rec.error());
      section->push_back(std::move(*rec));
    }
  }
  if (r.left() != 0) return std::unexpected(fmt::format("{} bytes after the last record", r.left()));
  return m;
}

// The counts come from the vectors, so callers fill in only id, flags and the sections. Each count
// has to fit 16 bits.
Bytes encode(const Message& m) {
  Bytes b;
  b.reserve(512);
  put16(b, m.id);
  put16(b, m.flags);
  put16(b, static_cast<std::uint16_t>(m.questions.size()));
  put16(b, static_cast<std::uint16_t>(m.answers.size()));
  put16(b, static_cast<std::uint16_t>(m.authority.size()));
  put16(b, static_cast<std::uint16_t>(m.additional.size()));
  for (const auto& q : m.questions) {
    put_name(b, q.name);
    put16(b, q.type);
    put16(b, static_cast<std::uint16_t>(q.klass | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* section : {&m.answers, &m.authority, &m.additional})
    for (const auto& rec : *section) put_record(b, rec);
  return b;
}

bool same_name(const Name& a, const Name& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_label);
}

// The id becomes a single label in front of the service's fixed ones, as in
// "<base32>._zyl-core._udp.local". Asking and answering sides both derive the name here, so a
// change stops them from finding peers that still use the old form.
Name instance_name(const EndpointId& id) {
  return {base32(id.bytes), std::string(kService), std::string(kProto), std::string(kDomain)};
}

Bytes query_for(const EndpointId& id) {
  Message m;
  m.questions.push_back(Question{instance_name(id), kTypeTxt, kClassIn, false});
  return encode(m);
}

// A non-empty echo marks the reply to a one-shot querier, which matches it by the repeated id and
// questions. With the defaults the answer is meant for the multicast group and sets cache_flush.
Bytes answer_for(const EndpointId& id, std::span<const SocketAddress> addrs, std::uint16_t msg_id,
                 std::span<const Question> echo) {
  Message m;
  m.id = msg_id;
  m.flags = 0x8400;  // response, authoritative
  m.questions.assign(echo.begin(), echo.end());
  // A one-shot querier is no cache to flush and should not keep the answer long.
  const bool one_shot = !echo.empty();
  Record rec{instance_name(id), kTypeTxt, kClassIn, !one_shot, one_shot ? kOneShotTtlSecs : kTtlSecs, {}};
  // Addresses past kMaxAddrs are left out, since addr_entry refuses their index; the first ones
  // given win.
  const std::size_t n = std::min(addrs.size(), kMaxAddrs);
  for (std::size_t i = 0; i < n; ++i) {
    const auto s = fmt::format("{}{}={}", kAddrKey, i, addrs[i].to_string());
    rec.rdata.push_back(static_cast<std::uint8_t>(s.size()));
    rec.rdata.insert(rec.rdata.end(), s.begin(), s.end());
  }
  // A TXT record holds at least one string (RFC 6763 section 6.1).
  if (rec.rdata.empty()) rec.rdata.push_back(0);
  m.answers.push_back(std::move(rec));
  return encode(m);
}

bool on_local_link(const SocketAddress& from, std::span<const LinkPrefix> links) {
  // IPv6 link-local, fe80::/10: the first byte and the top two bits of the second. Such a source
  // is on the link whatever prefixes are listed.
  if (from.v6 && from.ip[0] == 0xfe && (from.ip[1] & 0xc0) == 0x80) return true;
  for (const auto& l : links) {
    if (l.addr.v6 != from.v6) continue;
    const unsigned width = from.v6 ? 128 : 32;
    // Clamped so that the loop stays inside the address.
    const unsigned bits = std::min(l.bits, width);
    bool same = true;
    for (unsigned i = 0; i < bits && same; i += 8) {
      const unsigned n = std::min(8u, bits - i);
      // Keeps the top n bits of the byte. For a /20 the third byte has n = 4, and 0xff00 >> 4 is
      // 0x0ff0, cut to the mask 0xf0.
      const auto mask = static_cast<std::uint8_t>(0xff00u >> n);
      same = (from.ip[i / 8] & mask) == (l.addr.ip[i / 8] & mask);
    }
    if (same) return true;
  }
  return false;
}

bool asks_for(const Question& q, const EndpointId& id) {
  return (q.type == kTypeTxt || q.type == kTypeAny) && (q.klass == kClassIn || q.klass == kTypeAny) &&
         same_name(q.name, instance_name(id));
}

// Collects the addresses of every matching record in the order found and without repeats. The
// authority section is not looked at, and a message without a match gives an empty list.
std::vector<SocketAddress> addresses_for(const Message& m, const EndpointId& id) {
  const Name want = instance_name(id);
  std::vector<SocketAddress> out;
  for (const auto* section : {&m.answers, &m.additional}) {
    for (const auto& rec : *section) {
      if (rec.type != kTypeTxt || rec.klass != kClassIn || !same_name(rec.name, want)) continue;
      std::array<bool, kMaxAddrs> seen{};
      std::vector<SocketAddress> found;
      std::size_t at = 0;
      const auto& d = rec.rdata;
      bool whole = true;
      while (at < d.size()) {
        const std::size_t len = d[at];
        // A string running past its record spoils the whole record.
        if (at + 1 + len > d.size()) {
          whole = false;
          break;
        }
        const std::string_view s(reinterpret_cast<const char*>(d.data() + at + 1), len);
        // Moves on before the entry is judged, so a skipped or empty string still advances the
        // loop.
        at += 1 + len;
        auto e = addr_entry(s);
        // A key seen again in one record is ignored (RFC 6763 section 6.4).
        if (!e || seen[e->first]) continue;
        seen[e->first] = true;
        // Held in found until the record has been read to its end; only then is it known that none
        // of it must be thrown away.
        found.push_back(e->second);
      }
      if (!whole) continue;
      for (const auto& a : found)
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

}  // namespace zyl::platform::mdns
