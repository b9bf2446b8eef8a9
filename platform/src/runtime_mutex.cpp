// FIFO async mutex. The std::mutex inside guards only the queue and is never
// held across a suspension; the lock itself passes from the unlocker straight
// to the longest waiter.
#include <deque>

#include "zyl/platform/runtime.hpp"

namespace zyl::platform {

struct AsyncMutex::State {
  struct Waiter {
    std::uint64_t id;
    detail::ParkedPtr parked;
  };
  mutable std::mutex mu;
  bool locked = false;         // guarded by mu
  std::deque<Waiter> waiters;  // guarded by mu; oldest first
  std::uint64_t next_id = 0;   // guarded by mu
};

AsyncMutex::AsyncMutex() : st_(std::make_shared<State>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    st_ = std::move(o.st_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (!st_) return;
  auto st = std::move(st_);
  detail::ParkedPtr next;
  {
    std::lock_guard lk(st->mu);
    if (st->waiters.empty()) {
      st->locked = false;
    } else {
      next = std::move(st->waiters.front().parked);
      st->waiters.pop_front();
    }
  }
  if (next) next->resume({});
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto st = st_;
  {
    std::lock_guard lk(st->mu);
    if (!st->locked) {
      st->locked = true;
      co_return Guard(st);
    }
  }
  std::uint64_t id = 0;
  std::function<void(detail::ParkedPtr)> park = [st, &id](detail::ParkedPtr p) {
    std::unique_lock lk(st->mu);
    if (!st->locked) {
      st->locked = true;
      lk.unlock();
      p->resume({});
      return;
    }
    id = ++st->next_id;
    st->waiters.push_back({id, std::move(p)});
  };
  std::function<void()> cancel = [st, &id] {
    detail::ParkedPtr p;
    {
      std::lock_guard lk(st->mu);
      for (auto it = st->waiters.begin(); it != st->waiters.end(); ++it) {
        if (it->id == id) {
          p = std::move(it->parked);
          st->waiters.erase(it);
          break;
        }
      }
    }
    if (p) p->resume(::zyl::platform::detail::cancelled_code());
  };
  // Named first: g++ 12 destroys a capturing lambda written inside a
  // co_await expression twice.
  co_await detail::suspend(std::move(park), std::move(cancel));
  // Resumed without error: the lock was handed to us.
  co_return Guard(st);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(st_->mu);
  if (st_->locked) return std::nullopt;
  st_->locked = true;
  return Guard(st_);
}

bool AsyncMutex::locked() const {
  std::lock_guard lk(st_->mu);
  return st_->locked;
}

std::size_t AsyncMutex::waiters() const {
  std::lock_guard lk(st_->mu);
  return st_->waiters.size();
}

}  // namespace zyl::platform
