// The effect journal: an operation that carries an op_id takes effect at most
// once per (scope, op_id). Durable kinds record "PENDING scope op_id kind"
// before the effect runs and "DONE scope op_id" after it succeeded, each line
// written in one write and forced to stable storage before the operation goes
// on. A key whose effect failed or never finished runs again when it comes
// back; a request whose key is running in another thread waits for it.
//
// An effect that ran is done while the broker lives, whatever the disk does:
// when its DONE line cannot be written, the key counts as done in memory, a
// marker line on standard error says so, and the line is written with the
// next record that can be. Only a restart before then can run it again.
//
// A record cut short (a crash inside its write, or a failed write) is cut off
// the file: completed by a later newline, "DONE 0 12" torn to "DONE 0 1"
// would read as a different, whole record. One that cannot be cut off is
// spoilt by a mark before the next record's line begins.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "zyl/platform/appendfile.hpp"
#include "zyl/proto/error.hpp"
#include "zyl/proto/guarded.hpp"

namespace zyl::daemon::effect {

class EffectKind {
 public:
  enum Value : std::uint8_t { Pty, Spool, Registry, NetDial, NetSend };

  constexpr EffectKind(Value v) : v_(v) {}  // NOLINT: a kind is spelt EffectKind::NetDial
  constexpr operator Value() const { return v_; }

  constexpr std::string_view name() const {
    switch (v_) {
      case Pty:
        return "pty";
      case Spool:
        return "spool";
      case Registry:
        return "registry";
      case NetDial:
        return "net-dial";
      case NetSend:
        return "net-send";
    }
    return "pty";
  }
  // Durable kinds are written to the file; Pty lives in memory only.
  constexpr bool is_durable() const { return v_ != Pty; }

 private:
  Value v_;
};

enum class ApplyOutcome { AppliedNow, AlreadyApplied };

struct Key {
  std::uint64_t scope = 0;
  std::uint64_t op_id = 0;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    std::uint64_t h =
        k.scope * 0x9E3779B97F4A7C15ull ^ (k.op_id + 0x632BE59BD9B4E019ull + (k.scope << 6));
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};
using KeySet = std::unordered_set<Key, KeyHash>;

struct Loaded {
  KeySet done_keys;
  KeySet pending_keys;
  bool exists = false;              // the file was there
  bool torn_tail = false;           // its last line has no newline (a write cut short)
  std::uint64_t complete_size = 0;  // bytes up to the end of the last complete line
};

using Effect = std::move_only_function<IoStatus()>;

// Writes `line` and its newline in one write, then fdatasync.
IoStatus append_line(platform::AppendFile& file, std::string_view line);

class EffectJournal {
 public:
  // Creates the parent folders, loads the file (running nothing) and opens it
  // for appending.
  static IoResult<std::shared_ptr<EffectJournal>> open(const std::filesystem::path& path);
  // Reads the PENDING and DONE lines. Lines that do not parse are skipped; a
  // last line without its newline is ignored whatever its bytes (open cuts
  // it off); a whole line of invalid UTF-8 fails.
  static IoResult<Loaded> load(const std::filesystem::path& path);

  // Runs `effect` unless (scope, op_id) is done. The effect runs on the
  // calling thread without the journal lock held.
  IoResult<ApplyOutcome> apply(std::uint64_t scope, std::uint64_t op_id, EffectKind kind,
                               Effect effect);

  // Lets go of the memory-only keys of a scope that is never used again (a
  // session that ended); its durable keys stay. An effect of the scope still
  // running when this is called records its key afterwards: its caller
  // forgets that one with forget().
  void end_scope(std::uint64_t scope);
  void forget(std::uint64_t scope, std::uint64_t op_id);

  const std::filesystem::path& journal_path() const { return journal_path_; }
  bool is_done(std::uint64_t scope, std::uint64_t op_id);
  bool is_pending(std::uint64_t scope, std::uint64_t op_id);
  // How many memory-only keys the journal holds, done or pending.
  std::size_t memory_keys();

  // Memory-only keys of one scope, kept apart from the durable ones so that
  // a scope's end lets go of them at once.
  struct ScopeKeys {
    std::unordered_set<std::uint64_t> done;
    std::unordered_set<std::uint64_t> pending;
  };

  struct State {
    KeySet done_keys;     // durable kinds
    KeySet pending_keys;  // durable kinds
    std::unordered_map<std::uint64_t, ScopeKeys> memory;  // memory-only kinds, by scope
    KeySet running;  // keys whose effect runs right now in some thread
    std::optional<platform::AppendFile> journal_file;
    std::uint64_t size = 0;  // the file's length after the last complete record
    // The file may end inside a record that could not be cut off again: the
    // next record spoils it and starts on a fresh line.
    bool need_newline = false;
    // DONE lines of effects that ran but whose line could not be written
    // (each with its newline): their keys count as done, and the lines go
    // before the next record, in its write.
    std::string held;
  };

  EffectJournal(std::filesystem::path path, State state)
      : journal_path_(std::move(path)), state_(std::in_place, std::move(state)) {}

 private:
  IoStatus append(State& st, std::string_view line);
  static bool is_done_locked(const State& st, const Key& key);
  void finish_running(const Key& key);

  std::filesystem::path journal_path_;
  Guarded<State> state_;
  std::condition_variable key_done_;  // signalled when a key leaves `running`
};

}  // namespace zyl::daemon::effect
