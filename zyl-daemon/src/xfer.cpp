// The pieces of a transfer that do not talk to the broker: outcomes, the
// receive session and its part file, progress records, the gate and the
// path check. The drivers are in xfer_drivers.cpp.
#include "zyl/daemon/xfer.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "zyl/platform/files.hpp"
#include "zyl/platform/stderr.hpp"
#include "zyl/proto/identity.hpp"
#include "zyl/proto/marker.hpp"
#include "zyl/store/access.hpp"
#include "zyl/store/document.hpp"
#include "zyl/store/nodeid.hpp"
#include "zyl/store/perch.hpp"

namespace zyl::daemon::xfer {
namespace fs = std::filesystem;

bool XferOutcome::operator==(const XferOutcome& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Sent:
    case Kind::Received:
      return bytes == o.bytes;
    case Kind::Failed:
      return message == o.message;
    default:
      return true;
  }
}

std::string XferOutcome::debug() const {
  switch (kind) {
    case Kind::Refused:
      return "Refused";
    case Kind::Sent:
      return fmt::format("Sent {{ bytes: {} }}", bytes);
    case Kind::Received:
      return fmt::format("Received {{ bytes: {} }}", bytes);
    case Kind::Failed:
      return fmt::format("Failed({})", json::quoted(message));
    case Kind::Detached:
      return "Detached";
  }
  return "Detached";
}

// ---- receive session ----

fs::path temp_path(const fs::path& final_path, std::string_view xfer_id) {
  std::string name = final_path.filename().string();
  name += '.';
  name += store::xfer::sanitize_id(xfer_id);
  name += ".part";
  return final_path.parent_path() / name;
}

IoResult<RecvSession> open_temp(std::string_view xfer_id, std::string_view path, const fs::path& final_path,
                                std::optional<std::uint64_t> total) {
  if (auto parent = final_path.parent_path(); !parent.empty())
    if (auto r = platform::files::create_folders(parent, 0755); !r) return std::unexpected(std::move(r.error()));
  fs::path temp = temp_path(final_path, xfer_id);
  auto file = platform::PartFile::open(temp);
  if (!file) return std::unexpected(std::move(file.error()));
  auto held = file->size();
  if (!held) return std::unexpected(std::move(held.error()));
  RecvSession s;
  s.held = *held;
  s.file.emplace(std::move(*file));
  s.xfer_id = std::string(xfer_id);
  s.path = std::string(path);
  s.final_path = final_path;
  s.temp_path = std::move(temp);
  s.total = total.value_or(0);
  s.announced = total.has_value();
  return s;
}

std::optional<std::string> chunk_refusal(const RecvSession& s, std::uint64_t offset, std::size_t len) {
  // A chunk may only continue or overwrite what the part file holds: a gap
  // would read as zeros and a file of the right length could be committed
  // with a hole in it.
  if (offset > s.held)
    return fmt::format("chunk at offset {} leaves a gap: the part file holds {} bytes", offset, s.held);
  if (s.announced) {
    const std::uint64_t end = offset + len;
    if (end < offset || end > s.total)
      return fmt::format("chunk at offset {} of {} bytes passes the announced total {}", offset, len, s.total);
  }
  return std::nullopt;
}

IoStatus write_chunk(RecvSession& s, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (!s.file) return io_error(ErrorKind::Other, "chunk after commit");
  if (auto why = chunk_refusal(s, offset, bytes.size())) return io_error(ErrorKind::InvalidData, std::move(*why));
  if (auto r = s.file->write_at(offset, bytes); !r) return r;
  const std::uint64_t end = offset + bytes.size();
  s.written = std::max(s.written, end);
  s.held = std::max(s.held, end);
  return {};
}

IoStatus commit(RecvSession& s, std::uint64_t total) {
  if (s.file) {
    platform::PartFile file = std::move(*s.file);
    s.file.reset();
    if (auto r = file.sync(); !r) return r;
    file.close();
  }
  if (platform::file_length(s.temp_path) == total) {
    if (auto r = platform::files::rename(s.temp_path, s.final_path); !r) return r;
    s.written = total;
    return {};
  }
  if (platform::file_length(s.final_path) == total) {
    (void)platform::files::remove(s.temp_path);
    s.written = total;
    return {};
  }
  return io_error(ErrorKind::Other,
                  fmt::format("incomplete transfer {}: temp holds neither {} bytes nor a committed final",
                              s.xfer_id, total));
}

// ---- progress ----

store::XferProgress progress_record(std::string_view xfer_id, std::string_view path, std::uint64_t bytes_done,
                                    std::uint64_t bytes_total, std::string_view state) {
  return {std::string(xfer_id), std::string(path), bytes_done, bytes_total, std::string(state)};
}

// ---- gate and path ----

std::optional<std::string> own_node_id() {
  auto key = store::nodeid::load_existing(store::perch::node_key_path());
  if (!key) return std::nullopt;
  return proto::identity::public_key_hex(proto::identity::verifying_key(*key));
}

namespace {
// Set while an unusable list has been reported.
std::atomic<bool> access_warned{false};
}  // namespace

std::optional<std::string> access_list_problem() {
  const fs::path path = store::perch::access_path();
  auto why = store::access::unusable_reason(path);
  if (!why) return std::nullopt;
  return fmt::format("access list {}: {}; every peer but this node is refused until it is mended", path.string(),
                     *why);
}

bool access_denied(std::string_view endpoint, std::string_view remote_id_hex) {
  if (auto own = own_node_id(); own && *own == remote_id_hex) return false;
  auto loaded = store::access::load_checked();
  // A list that exists but cannot be read says nothing about who is let in;
  // treating it as empty would open every endpoint.
  if (loaded.state == store::DocState::Unusable) {
    if (!access_warned.exchange(true)) {
      auto problem = access_list_problem();
      platform::write_stderr(fmt::format("ACCESS_LIST_UNUSABLE: {}\n",
                                         marker::escape(problem.value_or("access list cannot be used"))));
    }
    return true;
  }
  access_warned.store(false);
  const store::AccessEntry* entry = loaded.doc.find_endpoint(endpoint);
  if (!entry) return false;
  return std::find(entry->nodes.begin(), entry->nodes.end(), remote_id_hex) == entry->nodes.end();
}

std::expected<fs::path, std::string> check_path(const fs::path& root, std::string_view path) {
  auto not_relative = [&] { return std::unexpected(fmt::format("refused path {}: must be root-relative", path)); };
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(fmt::format("refused path {}: contains NUL", path));
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  // A leading separator is a root (or, doubled, a share or device prefix);
  // a letter and a colon is a drive.
  if (!path.empty() && is_sep(path[0])) return not_relative();
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return not_relative();
  fs::path out = root;
  bool named = false;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = pos;
    while (end < path.size() && !is_sep(path[end])) ++end;
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return not_relative();
    out /= std::string(part);
    named = true;
  }
  if (!named) return std::unexpected(std::string("refused empty path"));
  return out;
}

}  // namespace zyl::daemon::xfer
