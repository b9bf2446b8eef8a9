// Broker channel frames: a 4-byte big-endian length, then one envelope as compact JSON.
#include "zyl/daemon/codec.hpp"

#include <cstring>
#include <exception>

#include <fmt/format.h>

namespace zyl::daemon::codec {
namespace {

// Printable ASCII other than '"' and '\\' is written as it is. Eight bytes
// at a time: base64 payloads are long.
bool plain(std::string_view s) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t bad = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    bad |= ((x - 0x20 * ones) & ~x & highs)  // a byte below 0x20
           | ((x | (x + ones)) & highs)      // 0x7F or above (a carry only errs on the safe side)
           | has_zero(x ^ (0x22 * ones)) | has_zero(x ^ (0x5C * ones));
  }
  for (; n > 0; ++p, --n) {
    auto c = static_cast<unsigned char>(*p);
    bad |= (c < 0x20) | (c > 0x7E) | (c == '"') | (c == '\\');
  }
  return bad == 0;
}

void append_string(std::string_view s, std::string& out) {
  if (plain(s)) {
    out += '"';
    out += s;
    out += '"';
  } else {
    json::dump_append(json::Value(std::string(s)), out);
  }
}

// Compact JSON, the same bytes as json::dump, with a faster path for the
// long plain strings (base64) that most payloads carry.
void append_value(const json::Value& v, std::string& out) {
  switch (v.type()) {
    case json::Value::value_t::string:
      append_string(v.get_ref<const std::string&>(), out);
      return;
    case json::Value::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string(it.key(), out);
        out += ':';
        append_value(it.value(), out);
      }
      out += '}';
      return;
    }
    case json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        append_value(e, out);
      }
      out += ']';
      return;
    }
    default:
      json::dump_append(v, out);
      return;
  }
}

// An upper estimate of the compact size, so that the frame buffer is
// allocated once instead of growing (and, past the allocator's mapping
// threshold, being mapped afresh) while the body is written.
std::size_t estimate(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      return v.get_ref<const std::string&>().size() + 2;
    case json::Value::value_t::object: {
      std::size_t n = 2;
      for (auto it = v.begin(); it != v.end(); ++it)
        n += it.key().size() + 4 + estimate(it.value());
      return n;
    }
    case json::Value::value_t::array: {
      std::size_t n = 2;
      for (const auto& e : v) n += 1 + estimate(e);
      return n;
    }
    default:
      return 24;
  }
}

}  // namespace

IoError too_large(std::size_t n) {
  return IoError(ErrorKind::InvalidData, fmt::format("frame too large: {} bytes", n));
}

IoResult<std::string> encode_frame(const frame::Envelope& e) {
  // The envelope is written by hand, in its key order, so that the payload is
  // dumped straight into the frame instead of being copied into a record value
  // first. The length is patched in once the body is known.
  std::string out;
  out.reserve(64 + e.kind.size() + estimate(e.payload));
  try {
    out.append(kPrefix, '\0');
    out += "{\"protocol_version\":";
    fmt::format_to(std::back_inserter(out), "{}", e.protocol_version);
    out += ",\"kind\":";
    append_string(e.kind, out);
    out += ",\"payload\":";
    append_value(e.payload, out);
    out += '}';
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& ex) {
    return io_error(ErrorKind::InvalidData, ex.what());
  }
  const std::size_t n = out.size() - kPrefix;
  if (n > kMaxFrame) return std::unexpected(too_large(n));
  put_length(out.data(), n);
  return out;
}

IoResult<frame::Envelope> decode_body(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return io_error(ErrorKind::InvalidData, std::move(v.error()));
  // Take the payload out of the tree before reading the record so that the
  // record reader copies a null instead of the whole payload. The key stays
  // in place, so a repeated "payload" still fails as a duplicate.
  json::Value payload;
  if (v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it.key() == "payload") {
        payload = std::move(it.value());
        it.value() = nullptr;
        break;
      }
    }
  } else if (v->is_array() && v->size() == 3) {
    payload = std::move((*v)[2]);
    (*v)[2] = nullptr;
  }
  auto env = json::read_record<frame::Envelope>(*v);
  if (!env) return io_error(ErrorKind::InvalidData, std::move(env.error()));
  env->payload = std::move(payload);
  return std::move(*env);
}

}  // namespace zyl::daemon::codec
