// Transfer record lines from a peer's stream. The exact-form chunk reader
// takes only what the generic reader reads as the same chunk; a record that
// reads writes back as a line that reads the same; the one-pass chunk writer
// gives the generic writer's bytes, which the exact-form reader takes back.
// A peer's path resolves under the served root or is refused, and a peer's
// id names a file in the folder it is meant for.
#include <algorithm>

#include "fuzz.hpp"
#include "zyl/daemon/xfer.hpp"
#include "zyl/net/ndjson.hpp"
#include "zyl/net/xfer.hpp"
#include "zyl/proto/base64.hpp"
#include "zyl/store/xfer.hpp"

using namespace zyl;
using namespace zyl::net::xfer;
namespace fs = std::filesystem;

namespace {

// Ids the writer puts between quotes unescaped.
bool plain(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
  });
}

void check_chunk(const Chunk& c) {
  auto bytes = base64::decode(c.data_b64);
  if (!bytes) return;
  const std::string line = encode_chunk_line(c.xfer_id, c.offset, *bytes);
  const std::string generic =
      net::ndjson::encode_line(XferRecord{Chunk{c.xfer_id, c.offset, base64::encode(*bytes)}});
  ZYL_FUZZ_CHECK(line == generic);
  ZYL_FUZZ_CHECK(chunk_line_size(c.xfer_id, c.offset, bytes->size()) == line.size());
  std::string into(line.size(), '\0');
  encode_chunk_line_into(c.xfer_id, c.offset, *bytes, into.data());
  ZYL_FUZZ_CHECK(into == line);
  auto view = try_chunk_view(std::string_view(line).substr(0, line.size() - 1));
  ZYL_FUZZ_CHECK(view.has_value() == plain(c.xfer_id));
  if (view)
    ZYL_FUZZ_CHECK(view->xfer_id == c.xfer_id && view->offset == c.offset &&
                   view->data_b64 == base64::encode(*bytes));
}

void check_path(std::string_view path) {
  const fs::path root = "/srv/root";
  auto p = daemon::xfer::check_path(root, path);
  if (!p) {
    ZYL_FUZZ_CHECK(!p.error().empty());
    return;
  }
  const fs::path rel = p->lexically_relative(root);
  ZYL_FUZZ_CHECK(!rel.empty() && rel.is_relative());
  for (const auto& part : rel) ZYL_FUZZ_CHECK(part != ".." && part != "." && !part.empty());
}

void check_id(std::string_view id) {
  const std::string name = store::xfer::sanitize_id(id);
  ZYL_FUZZ_CHECK(std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  }));
  ZYL_FUZZ_CHECK(name.size() <= id.size());
  const fs::path dir = "/var/progress";
  ZYL_FUZZ_CHECK(store::xfer::progress_path(dir, id, store::XferDirection::Recv).parent_path() ==
                 dir);
  const fs::path dest = "/srv/root/file.bin";
  ZYL_FUZZ_CHECK(daemon::xfer::temp_path(dest, id).parent_path() == dest.parent_path());
}

}  // namespace

ZYL_FUZZ_TARGET(line) {
  auto rec = net::ndjson::decode_line<XferRecord>(line);
  if (auto view = try_chunk_view(line); view && base64::decode(view->data_b64)) {
    ZYL_FUZZ_CHECK(rec && std::holds_alternative<Chunk>(rec->body));
    const auto& c = std::get<Chunk>(rec->body);
    ZYL_FUZZ_CHECK(c.xfer_id == view->xfer_id && c.offset == view->offset &&
                   c.data_b64 == view->data_b64);
  }
  if (!rec) return;

  const std::string once = net::ndjson::encode_line(*rec);
  auto again = net::ndjson::decode_line<XferRecord>(once);
  ZYL_FUZZ_CHECK(again);
  ZYL_FUZZ_CHECK(*again == *rec);
  ZYL_FUZZ_CHECK(net::ndjson::encode_line(*again) == once);
  ZYL_FUZZ_CHECK(again->kind() ==
                 json::find(json::parse(line).value(), "kind")->get<std::string>());

  std::visit(
      [](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        check_id(r.xfer_id);
        if constexpr (std::is_same_v<T, Chunk>) check_chunk(r);
        if constexpr (std::is_same_v<T, Fetch> || std::is_same_v<T, Push>) check_path(r.path);
      },
      rec->body);
}
