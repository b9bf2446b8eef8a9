// A value behind a mutex that becomes poisoned when a holder's stack unwinds
// (a Fatal raised while the lock was held), so later users can tell that the
// value may be half-changed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "zyl/proto/fatal.hpp"

namespace zyl {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lk_(std::move(o.lk_)), unwinding_(o.unwinding_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ && lk_.owns_lock() && std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // For condition variables.
    std::unique_lock<std::mutex>& raw() { return lk_; }
    void unlock() { lk_.unlock(); }
    void relock() { lk_.lock(); }

   private:
    friend class Guarded;
    explicit Lock(Guarded* g) : owner_(g), lk_(g->mu_), unwinding_(std::uncaught_exceptions()) {}
    Lock(Guarded* g, std::try_to_lock_t)
        : owner_(g), lk_(g->mu_, std::try_to_lock), unwinding_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lk_;
    int unwinding_;
  };

  Guarded() = default;
  template <class... A>
  explicit Guarded(std::in_place_t, A&&... a) : value_(std::forward<A>(a)...) {}

  // Locks; a poisoned value is fatal to the caller with `poisoned_text`.
  Lock lock(const char* poisoned_text) {
    Lock l(this);
    if (poisoned_) fatal(poisoned_text);
    return l;
  }
  // Locks; none when the value is poisoned (the lock is released again).
  std::optional<Lock> lock_unpoisoned() {
    Lock l(this);
    if (poisoned_) return std::nullopt;
    return std::optional<Lock>(std::move(l));
  }
  // The same without waiting: none as well while another holder has it.
  std::optional<Lock> try_lock_unpoisoned() {
    Lock l(this, std::try_to_lock);
    if (!l.lk_.owns_lock() || poisoned_) return std::nullopt;
    return std::optional<Lock>(std::move(l));
  }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace zyl
