// Atomic replacement of a file: the content goes to "<name>.tmp" beside the
// target, which is then renamed over it, so a reader sees the old or the new
// content and never a part of it. Writers of one target inside this process
// are serialised (they share the temporary name); writers in other processes
// must bring their own lock, as the session information file does.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <type_traits>

#include "zyl/proto/error.hpp"

namespace zyl::store::atomic {

struct WriteOptions {
  // Permission bits of the new file (the umask still applies).
  std::uint32_t mode = 0644;
  // Force the content to disk before the rename and the folder entry after it.
  bool durable = false;
  // Not durable only: when the target is a regular file, swap the two names
  // and remove the old content, instead of renaming over the target. Readers
  // see the same old-or-new content, but the file system does not start
  // writing the new file out as ext4 does for a rename that replaces one
  // (auto_da_alloc), which is most of a replacement's cost. After a crash
  // the file may be empty: for files that are rewritten very often and
  // only observed.
  bool exchange = false;
};

// Identity documents (roster, peer addresses, machine id): durable.
inline constexpr WriteOptions kDurable{0644, true};
// Secrets (node key, subnet seeds): durable and readable by the owner only.
inline constexpr WriteOptions kSecret{0600, true};
// Transfer progress: replaced after every chunk, never forced to disk.
inline constexpr WriteOptions kFrequent{0644, false, true};

// Replaces target with content (mode 0644, not forced to disk). Gives the
// error of the step that failed, naming its file; a failure removes the
// temporary file.
IoStatus write_atomic(const std::filesystem::path& target, std::string_view content);
IoStatus write_atomic(const std::filesystem::path& target, std::string_view content,
                      const WriteOptions& options);
// The name the transfer and pairing code use.
inline IoStatus write_atomic_entry(const std::filesystem::path& target, std::string_view content) {
  return write_atomic(target, content);
}

// target with its final component followed by ".tmp" ("epoch.tmp" when there is none).
std::filesystem::path temp_path(const std::filesystem::path& target);

// A failed rename is worth another attempt when permission was denied (what
// a target held open by another program gives on systems that refuse that).
bool is_retryable(const IoError& error);
// The pause after n failed attempts: min(2n, 50) ms.
std::chrono::milliseconds backoff(std::uint32_t failed_attempts);

using Sleeper = std::function<void(std::chrono::milliseconds)>;
inline void real_sleep(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

// When retry() tries again: up to attempts tries (0 counts as 1), each
// after an error that retryable accepts and a pause of pause(n) once n tries
// have failed.
struct RetryPolicy {
  std::uint32_t attempts = 1;
  std::chrono::milliseconds (*pause)(std::uint32_t failed_attempts) = backoff;
  bool (*retryable)(const IoError& error) = is_retryable;
};

// Runs op (giving an IoResult) as the policy says; the first success or the
// last error.
template <class Op>
auto retry(const RetryPolicy& policy, Op&& op, const Sleeper& sleep = real_sleep)
    -> std::invoke_result_t<Op&> {
  const std::uint32_t count = policy.attempts == 0 ? 1 : policy.attempts;
  for (std::uint32_t failed = 0;;) {
    auto r = op();
    if (r) return r;
    ++failed;
    if (failed >= count || !policy.retryable(r.error())) return r;
    sleep(policy.pause(failed));
  }
}

// Up to count tries while the error is retryable, pausing backoff(n).
template <class Op>
auto retry(std::uint32_t count, Op&& op, const Sleeper& sleep = real_sleep)
    -> std::invoke_result_t<Op&> {
  return retry(RetryPolicy{count, backoff, is_retryable}, op, sleep);
}

// Holds the in-process writer lock of one target path, for callers that
// read, change and write a file as one step.
class PathLock {
 public:
  explicit PathLock(const std::filesystem::path& target);
  PathLock(PathLock&&) noexcept;
  PathLock& operator=(PathLock&&) = delete;
  PathLock(const PathLock&) = delete;
  ~PathLock();

  const std::filesystem::path& target() const { return target_; }

  struct Slot;  // opaque; defined beside the registry

 private:
  std::filesystem::path target_;
  Slot* slot_;
};

// Replaces one target again and again, as write_atomic with kFrequent does
// and under the same in-process lock, at the least cost per replacement: the
// target's lock is kept at hand and the temporary name worked out once, and
// once a swap succeeded the next ones go straight to it without looking at
// what the target is. Each replacement is then the temporary file's create,
// write and close, the swap, and the removal of the old content.
class FrequentReplacer {
 public:
  explicit FrequentReplacer(std::filesystem::path target);
  FrequentReplacer(const FrequentReplacer&) = delete;
  FrequentReplacer& operator=(const FrequentReplacer&) = delete;
  ~FrequentReplacer();

  IoStatus replace(std::string_view content);
  const std::filesystem::path& target() const { return target_; }

 private:
  std::filesystem::path target_;
  std::filesystem::path tmp_;
  PathLock::Slot* slot_;
  bool ours_ = false;     // the last replacement put a regular file at the target
  int failed_swaps_ = 0;  // in a row; at 2 the file system is taken to have no swap
};

// write_atomic for a caller that already holds the target's PathLock.
IoStatus write_atomic_locked(const PathLock& held, std::string_view content,
                             const WriteOptions& options);

}  // namespace zyl::store::atomic
