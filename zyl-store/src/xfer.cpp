// Transfer progress files: names, reads and atomic replacement after every step.
#include "zyl/store/xfer.hpp"

#include "zyl/store/atomic.hpp"
#include "zyl/store/document.hpp"
#include "zyl/store/text.hpp"

namespace zyl::store::xfer {

std::string_view direction_word(XferDirection d) {
  return d == XferDirection::Send ? "send" : "recv";
}

std::string sanitize_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size();) {
    const char c = id[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += c;
      ++i;
      continue;
    }
    out += '_';
    const std::size_t n = text::scalar_length(id, i);
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::filesystem::path progress_path(const std::filesystem::path& progress_dir, std::string_view xfer_id,
                                    XferDirection direction) {
  std::string name = sanitize_id(xfer_id);
  name += '.';
  name += direction_word(direction);
  name += ".json";
  return progress_dir / name;
}

std::string progress_text(const XferProgress& record) {
  return json::dump(json::write_record(record));
}

IoStatus write_progress(const std::filesystem::path& progress_dir, XferDirection direction,
                        const XferProgress& record) {
  if (auto r = document::create_folders(progress_dir); !r) return r;
  return atomic::write_atomic(progress_path(progress_dir, record.xfer_id, direction), progress_text(record),
                              atomic::kFrequent);
}

std::optional<XferProgress> read_progress(const std::filesystem::path& progress_dir, std::string_view xfer_id,
                                          XferDirection direction) {
  auto text = text::read_utf8(progress_path(progress_dir, xfer_id, direction));
  if (!text) return std::nullopt;
  return parse_progress(*text);
}

std::optional<XferProgress> parse_progress(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto r = json::read_record<XferProgress>(*v);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace zyl::store::xfer
