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

namespace {

IoResult<RecvSession> session_in(platform::Folder folder, std::string_view xfer_id, std::string_view path,
                                 const fs::path& final_path, std::optional<std::uint64_t> total) {
  fs::path temp = temp_path(final_path, xfer_id);
  auto file = platform::PartFile::open_in(folder, temp.filename().string());
  if (!file) {
    if (file.error().kind == ErrorKind::WouldBlock) return io_error(ErrorKind::WouldBlock, std::string(kInProgress));
    return std::unexpected(std::move(file.error()));
  }
  auto held = file->size();
  if (!held) return std::unexpected(std::move(held.error()));
  RecvSession s;
  s.held = *held;
  s.file.emplace(std::move(*file));
  s.folder.emplace(std::move(folder));
  s.xfer_id = std::string(xfer_id);
  s.path = std::string(path);
  s.final_path = final_path;
  s.temp_path = std::move(temp);
  s.total = total.value_or(0);
  s.announced = total.has_value();
  return s;
}

// Adds [from, to) to the merged ranges.
void note_written(std::map<std::uint64_t, std::uint64_t>& ranges, std::uint64_t from, std::uint64_t to) {
  if (from == to) return;
  auto it = ranges.upper_bound(from);
  if (it != ranges.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= from) {
      from = prev->first;
      to = std::max(to, prev->second);
      it = ranges.erase(prev);
    }
  }
  while (it != ranges.end() && it->first <= to) {
    to = std::max(to, it->second);
    it = ranges.erase(it);
  }
  ranges.emplace(from, to);
}

bool wrote_all(const RecvSession& s, std::uint64_t total) {
  if (total == 0) return true;
  return !s.wrote.empty() && s.wrote.begin()->first == 0 && s.wrote.begin()->second >= total;
}

}  // namespace

IoResult<RecvSession> open_temp(std::string_view xfer_id, std::string_view path, const fs::path& final_path,
                                std::optional<std::uint64_t> total) {
  const fs::path parent = final_path.parent_path();
  if (!parent.empty())
    if (auto r = platform::files::create_folders(parent, 0755); !r) return std::unexpected(std::move(r.error()));
  auto folder = platform::Folder::open(parent);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return session_in(std::move(*folder), xfer_id, path, final_path, total);
}

IoResult<RecvSession> open_temp_beneath(std::string_view xfer_id, std::string_view path, const fs::path& root,
                                        const fs::path& rel, std::optional<std::uint64_t> total) {
  // The root is the caller's own path: made when missing, as ever.
  if (auto r = platform::files::create_folders(root, 0755); !r) return std::unexpected(std::move(r.error()));
  auto top = platform::Folder::open(root);
  if (!top) return std::unexpected(std::move(top.error()));
  auto folder = top->open_beneath(rel.parent_path(), true);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return session_in(std::move(*folder), xfer_id, path, root / rel, total);
}

std::string open_failure_text(std::string_view path, const IoError& e) {
  if (e.kind == ErrorKind::InvalidInput && e.message == platform::kLeavesFolder)
    return fmt::format("refused path {}: must be root-relative", path);
  if (e.kind == ErrorKind::WouldBlock && e.message == kInProgress) return std::string(kInProgress);
  return fmt::format("open {}: {}", path, e.message);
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
  note_written(s.wrote, offset, end);
  return {};
}

IoStatus commit(RecvSession& s, std::uint64_t total) {
  if (!s.folder) return io_error(ErrorKind::Other, "commit without a part file");
  const std::string part_name = s.temp_path.filename().string();
  const std::string final_name = s.final_path.filename().string();
  if (s.file) {
    platform::PartFile file = std::move(*s.file);
    s.file.reset();
    // Only bytes this session wrote are committed: a part file of the right
    // length may hold an older transfer's bytes, and bytes past the total
    // are a longer one's.
    const bool whole = wrote_all(s, total);
    if (whole) {
      auto size = file.size();
      if (!size) return std::unexpected(std::move(size.error()));
      if (*size != total)
        if (auto r = file.truncate(total); !r) return r;
    }
    if (auto r = file.sync(); !r) return r;
    if (whole) {
      // The name may lead to another file by now (another transfer's commit
      // onto it): its bytes are not the ones this session wrote.
      auto ours = file.is_named(*s.folder, part_name);
      if (!ours) return std::unexpected(std::move(ours.error()));
      if (!*ours)
        return io_error(ErrorKind::Other,
                        fmt::format("incomplete transfer {}: the part file was replaced while it was written",
                                    s.xfer_id));
      // Renamed while still locked, so no second session opens it between.
      if (auto r = s.folder->rename(part_name, final_name); !r) return r;
      // The rename is reported done: it must outlast a power cut.
      if (auto r = s.folder->sync(); !r) return r;
      s.written = total;
      return {};
    }
    file.close();
  }
  // Committed before: the earlier commit took the part file away.
  if (!s.folder->length(part_name) && s.folder->length(final_name) == total) {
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

std::expected<fs::path, std::string> check_relative(std::string_view path) {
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
  fs::path out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = pos;
    while (end < path.size() && !is_sep(path[end])) ++end;
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return not_relative();
    out /= std::string(part);
  }
  if (out.empty()) return std::unexpected(std::string("refused empty path"));
  return out;
}

std::expected<fs::path, std::string> check_path(const fs::path& root, std::string_view path) {
  auto rel = check_relative(path);
  if (!rel) return std::unexpected(std::move(rel.error()));
  return root / *rel;
}

}  // namespace zyl::daemon::xfer
