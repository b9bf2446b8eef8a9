// A slot written at most once and read without a lock once set.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace zyl {

template <class T>
class OnceSlot {
 public:
  // False when the slot already holds a value (the new one is dropped).
  bool set(T value) {
    std::lock_guard lk(mu_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }
  // The value, or null while the slot is empty.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  explicit operator bool() const { return get() != nullptr; }

 private:
  std::mutex mu_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace zyl
