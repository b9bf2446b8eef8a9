// The effect journal: at-most-once effects per (scope, op_id), recorded in an append-only log.
#include "zyl/daemon/effect.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "zyl/platform/files.hpp"
#include "zyl/platform/stderr.hpp"
#include "zyl/proto/marker.hpp"
#include "zyl/proto/text.hpp"

namespace zyl::daemon::effect {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPoisoned = "effect journal lock poisoned";

// Ends a torn record that could not be cut off. A newline alone would make
// "DONE 0 1", torn from "DONE 0 12", a whole record; glued to the torn last
// word, the mark leaves a line that reads as no record, or as the PENDING
// that was being written.
constexpr std::string_view kTornEnd = "#\n";

// Words of a line, split at runs of white space. The text is valid UTF-8.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < line.size()) {
    std::size_t at = i;
    char32_t cp;
    i += text::decode_utf8(line, i, cp);
    if (text::is_space(cp)) {
      if (in_word) out.push_back(line.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = at;
    }
  }
  if (in_word) out.push_back(line.substr(start));
  return out;
}

// Every error about the journal says which file it is.
IoError about(const fs::path& path, const IoError& e) {
  return IoError(e.kind, fmt::format("effect journal {}: {}", path.string(), e.message));
}

std::optional<Key> parse_key(const std::vector<std::string_view>& w) {
  if (w.size() < 3) return std::nullopt;
  auto scope = text::parse_plain_u64(w[1]);
  auto op = text::parse_plain_u64(w[2]);
  if (!scope || !op) return std::nullopt;
  return Key{*scope, *op};
}

}  // namespace

IoStatus append_line(platform::AppendFile& file, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  if (auto r = file.append(buf); !r) return r;
  return file.sync_data();
}

IoResult<Loaded> EffectJournal::load(const fs::path& path) {
  Loaded out;
  // The broker refuses to start on a journal it cannot read: say which one.
  auto fail = [&](const IoError& e, std::size_t line = 0) -> IoResult<Loaded> {
    if (line == 0) return std::unexpected(about(path, e));
    return io_error(e.kind, fmt::format("effect journal {} line {}: {}", path.string(), line, e.message));
  };
  // "e": close-on-exec.
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) {
    int err = errno;
    if (err == ENOENT) return out;
    return fail(IoError::from_errno(err));
  }
  out.exists = true;
  std::string text;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  bool failed = std::ferror(f) != 0;
  int err = errno;
  std::fclose(f);
  if (failed) return fail(IoError::from_errno(err));

  std::string_view rest = text;
  for (std::size_t number = 1; !rest.empty(); ++number) {
    auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (nl == std::string_view::npos) {
      // A line without its newline was cut short by a crash; what it holds
      // may be a prefix of anything (a torn write's bytes included), so it
      // counts for nothing.
      out.torn_tail = true;
      break;
    }
    if (!text::is_utf8(line)) return fail(IoError(ErrorKind::InvalidData, "stream did not contain valid UTF-8"), number);
    rest.remove_prefix(nl + 1);
    out.complete_size = text.size() - rest.size();
    auto w = words(line);
    if (w.empty()) continue;
    if (w[0] == "PENDING") {
      if (auto k = parse_key(w); k && !out.done_keys.contains(*k)) out.pending_keys.insert(*k);
    } else if (w[0] == "DONE") {
      if (auto k = parse_key(w)) {
        out.pending_keys.erase(*k);
        out.done_keys.insert(*k);
      }
    }
  }
  return out;
}

IoResult<std::shared_ptr<EffectJournal>> EffectJournal::open(const fs::path& path) {
  // Folders created here and the file itself must be found after a crash:
  // each new entry's folder is synced once.
  std::vector<fs::path> to_sync;
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::path p = parent;
    std::vector<fs::path> missing;
    while (!p.empty() && !fs::exists(p, ec)) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
      p = p.parent_path();
    }
    fs::create_directories(parent, ec);
    if (ec)
      return std::unexpected(about(path, IoError::from_errno(ec.value(), fmt::format("create {}", parent.string()))));
    for (auto& m : missing) to_sync.push_back(m.parent_path());
  }

  auto loaded = load(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto file = platform::AppendFile::open(path);
  if (!file) return std::unexpected(about(path, file.error()));
  if (!loaded->exists) to_sync.insert(to_sync.begin(), parent.empty() ? fs::path(".") : parent);
  for (const auto& d : to_sync)
    if (auto r = platform::files::sync_folder(d); !r)
      return std::unexpected(about(path, IoError(r.error().kind, fmt::format("sync {}: {}", d.string(), r.error().message))));

  State st;
  st.size = loaded->complete_size;
  // Could the torn tail not be cut off, at least no record continues it.
  if (loaded->torn_tail && !(file->truncate(st.size) && file->sync_data())) st.need_newline = true;
  st.done_keys = std::move(loaded->done_keys);
  st.pending_keys = std::move(loaded->pending_keys);
  st.journal_file.emplace(std::move(*file));
  return std::make_shared<EffectJournal>(path, std::move(st));
}

IoStatus EffectJournal::append(State& st, std::string_view line) {
  std::string buf;
  std::uint64_t start = st.size;
  if (st.need_newline) {
    // The torn bytes stay before this record: it ends that much further on,
    // and a later failure must cut back to there, not into it.
    auto end = st.journal_file->size();
    if (!end) return std::unexpected(std::move(end.error()));
    start = *end;
    buf.reserve(kTornEnd.size() + line.size());
    buf.append(kTornEnd);
  }
  buf.append(st.held);
  buf.append(line);
  auto r = append_line(*st.journal_file, buf);
  if (r) {
    st.size = start + buf.size() + 1;
    st.need_newline = false;
    st.held.clear();
    return r;
  }
  // Part of the record may have reached the file: take it back.
  if (!(st.journal_file->truncate(st.size) && st.journal_file->sync_data())) st.need_newline = true;
  return r;
}

void EffectJournal::finish_running(const Key& key) {
  if (auto l = state_.lock_unpoisoned()) (*l)->running.erase(key);
  key_done_.notify_all();
}

IoResult<ApplyOutcome> EffectJournal::apply(std::uint64_t scope, std::uint64_t op_id,
                                            EffectKind kind, Effect effect) {
  const Key key{scope, op_id};
  {
    auto st = state_.lock(kPoisoned);
    // A key whose effect runs in another thread: wait for its end, then
    // decide again (done, or failed and ours to run).
    while (st->running.contains(key)) {
      key_done_.wait(st.raw());
      if (state_.poisoned()) fatal(kPoisoned);
    }
    if (is_done_locked(*st, key)) return ApplyOutcome::AlreadyApplied;
    if (kind.is_durable()) {
      if (auto r = append(*st, fmt::format("PENDING {} {} {}", scope, op_id, kind.name())); !r)
        return std::unexpected(about(journal_path_, r.error()));
      st->pending_keys.insert(key);
    } else {
      st->memory[scope].pending.insert(op_id);
    }
    st->running.insert(key);
  }

  // Whatever ends the effect (an error, or a fatal error unwinding this
  // thread), waiters must learn that the key is free again.
  struct Running {
    EffectJournal* j;
    const Key& k;
    bool armed = true;
    ~Running() {
      if (armed) j->finish_running(k);
    }
  } running{this, key};

  IoStatus result = effect();

  std::string unwritten;  // the marker line, written once the lock is let go
  {
    auto st = state_.lock(kPoisoned);
    st->running.erase(key);
    running.armed = false;
    key_done_.notify_all();
    if (!result) return std::unexpected(std::move(result.error()));
    if (kind.is_durable()) {
      const std::string done = fmt::format("DONE {} {}", scope, op_id);
      if (auto r = append(*st, done); !r) {
        // The effect took place: an error would make its caller retry it, so
        // the key is done all the same and its line waits for the next write.
        st->held.append(done).push_back('\n');
        unwritten = fmt::format("JOURNAL_DONE_UNWRITTEN:{}: {} kept in memory until a write succeeds: {}\n",
                                marker::escape(journal_path_.string()), done, marker::escape(r.error().message));
      }
      st->pending_keys.erase(key);
      st->done_keys.insert(key);
    } else {
      auto& keys = st->memory[scope];
      keys.pending.erase(op_id);
      keys.done.insert(op_id);
    }
  }
  if (!unwritten.empty()) platform::write_stderr(unwritten);
  return ApplyOutcome::AppliedNow;
}

void EffectJournal::end_scope(std::uint64_t scope) { state_.lock(kPoisoned)->memory.erase(scope); }

void EffectJournal::forget(std::uint64_t scope, std::uint64_t op_id) {
  auto st = state_.lock(kPoisoned);
  auto it = st->memory.find(scope);
  if (it == st->memory.end()) return;
  it->second.done.erase(op_id);
  it->second.pending.erase(op_id);
  if (it->second.done.empty() && it->second.pending.empty()) st->memory.erase(it);
}

bool EffectJournal::is_done_locked(const State& st, const Key& key) {
  if (st.done_keys.contains(key)) return true;
  auto it = st.memory.find(key.scope);
  return it != st.memory.end() && it->second.done.contains(key.op_id);
}

bool EffectJournal::is_done(std::uint64_t scope, std::uint64_t op_id) {
  return is_done_locked(*state_.lock(kPoisoned), Key{scope, op_id});
}

bool EffectJournal::is_pending(std::uint64_t scope, std::uint64_t op_id) {
  auto st = state_.lock(kPoisoned);
  if (st->pending_keys.contains(Key{scope, op_id})) return true;
  auto it = st->memory.find(scope);
  return it != st->memory.end() && it->second.pending.contains(op_id);
}

std::size_t EffectJournal::memory_keys() {
  auto st = state_.lock(kPoisoned);
  std::size_t n = 0;
  for (const auto& [scope, keys] : st->memory) n += keys.done.size() + keys.pending.size();
  return n;
}

}  // namespace zyl::daemon::effect
