// Atomic file replacement through a temporary file beside the target and a rename.
#include "zyl/store/atomic.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "zyl/platform/files.hpp"
#include "zyl/store/text.hpp"

namespace zyl::store::atomic {

// Writers of one path share one slot; the slot lives while anyone holds or
// waits for it. Lock order: registry mutex, then no other; a slot's mutex is
// taken only after the registry mutex was released.
struct PathLock::Slot {
  std::mutex mu;
  std::size_t users = 0;  // guarded by the registry mutex
  std::string key;
};

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<PathLock::Slot>> slots;  // guarded by mu
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: writers may run at exit
  return *r;
}

std::string slot_key(const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(target, ec);
  if (ec) abs = target;
  return abs.lexically_normal().string();
}

// The error of a step, naming the file it failed on.
std::unexpected<IoError> naming(std::string_view step, const std::filesystem::path& file,
                                const IoError& e) {
  return std::unexpected(
      IoError(e.kind, std::string(step) + " " + file.string() + ": " + e.message));
}

}  // namespace

// The target's slot, counted as used until release_slot.
PathLock::Slot* acquire_slot(const std::filesystem::path& target) {
  Registry& r = registry();
  std::string key = slot_key(target);
  std::lock_guard lk(r.mu);
  auto& slot = r.slots[key];
  if (!slot) {
    slot = std::make_unique<PathLock::Slot>();
    slot->key = key;
  }
  ++slot->users;
  return slot.get();
}

void release_slot(PathLock::Slot* slot) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  if (--slot->users == 0) r.slots.erase(slot->key);
}

PathLock::PathLock(const std::filesystem::path& target) : target_(target) {
  slot_ = acquire_slot(target);
  slot_->mu.lock();
}

PathLock::PathLock(PathLock&& o) noexcept
    : target_(std::move(o.target_)), slot_(std::exchange(o.slot_, nullptr)) {}

PathLock::~PathLock() {
  if (!slot_) return;
  slot_->mu.unlock();
  release_slot(slot_);
}

std::filesystem::path temp_path(const std::filesystem::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !text::is_utf8(name)) name = "epoch";
  return target.parent_path() / (name + ".tmp");
}

bool is_retryable(const IoError& error) {
  return error.kind == ErrorKind::PermissionDenied;
}

std::chrono::milliseconds backoff(std::uint32_t failed_attempts) {
  return std::chrono::milliseconds(std::min<std::uint64_t>(2ull * failed_attempts, 50));
}

IoStatus write_atomic_locked(const PathLock& held, std::string_view content,
                             const WriteOptions& options) {
  const std::filesystem::path& target = held.target();
  const std::filesystem::path tmp = temp_path(target);
  if (auto w = platform::files::create_with(tmp, content, {options.mode, options.durable}); !w)
    return naming("writing", tmp, w.error());
  // Anything but a regular file at the target (nothing yet, a folder, a
  // link), and a file system without the exchange, take the rename below.
  if (options.exchange && !options.durable && platform::files::is_regular_no_follow(target) &&
      platform::files::exchange(tmp, target)) {
    (void)platform::files::remove(tmp);
    return {};
  }
  auto renamed = retry(10, [&] { return platform::files::rename(tmp, target); });
  if (!renamed) {
    (void)platform::files::remove(tmp);
    return naming("replacing", target, renamed.error());
  }
  if (options.durable)
    if (auto s = platform::files::sync_folder(target.parent_path()); !s)
      return naming("syncing the folder of", target, s.error());
  return {};
}

FrequentReplacer::FrequentReplacer(std::filesystem::path target)
    : target_(std::move(target)), tmp_(temp_path(target_)), slot_(acquire_slot(target_)) {}

FrequentReplacer::~FrequentReplacer() { release_slot(slot_); }

IoStatus FrequentReplacer::replace(std::string_view content) {
  std::lock_guard lk(slot_->mu);
  if (auto w = platform::files::create_with(tmp_, content, {kFrequent.mode, false}); !w)
    return naming("writing", tmp_, w.error());
  if (failed_swaps_ < 2 && (ours_ || platform::files::is_regular_no_follow(target_))) {
    if (platform::files::exchange(tmp_, target_)) {
      (void)platform::files::remove(tmp_);
      ours_ = true;
      failed_swaps_ = 0;
      return {};
    }
    ++failed_swaps_;
  }
  ours_ = false;
  auto renamed = retry(10, [&] { return platform::files::rename(tmp_, target_); });
  if (!renamed) {
    (void)platform::files::remove(tmp_);
    return naming("replacing", target_, renamed.error());
  }
  ours_ = true;
  return {};
}

IoStatus write_atomic(const std::filesystem::path& target, std::string_view content,
                      const WriteOptions& options) {
  PathLock held(target);
  return write_atomic_locked(held, content, options);
}

IoStatus write_atomic(const std::filesystem::path& target, std::string_view content) {
  return write_atomic(target, content, WriteOptions{});
}

}  // namespace zyl::store::atomic
