// Bounded multi-producer queue between threads. try_send never waits and
// tells a full queue from a closed one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zyl {

enum class SendResult { Sent, Full, Closed };

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  SendResult try_send(T item) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return SendResult::Closed;
      if (items_.size() >= capacity_) return SendResult::Full;
      items_.push_back(std::move(item));
      note_size();
    }
    not_empty_.notify_one();
    return SendResult::Sent;
  }

  // Waits for room; false when the queue is closed.
  bool send(T item) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    note_size();
    lk.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item; none once the queue is closed and drained.
  std::optional<T> recv() {
    spin_while_empty();
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    return pop_locked(lk);
  }

  // Waits at most `timeout`; none on time-out or when closed and drained.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(mu_);
    not_empty_.wait_for(lk, timeout, [&] { return closed_ || !items_.empty(); });
    return pop_locked(lk);
  }

  // Waits for an item, then moves every queued item into `out` in order, up to
  // `max_items`, and further ones only while their summed `weigh` stays within
  // `max_weight` (the first is always taken). Returns how many were taken; 0
  // once the queue is closed and drained. One wake-up serves a whole burst.
  template <class Weigh>
  std::size_t recv_many(std::vector<T>& out, std::size_t max_items, Weigh&& weigh, std::size_t max_weight) {
    spin_while_empty();
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    std::size_t taken = 0, weight = 0;
    while (!items_.empty() && taken < (max_items == 0 ? 1 : max_items)) {
      const std::size_t w = weigh(items_.front());
      if (taken > 0 && w > max_weight - weight) break;
      weight += w > max_weight - weight ? max_weight - weight : w;
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      ++taken;
    }
    note_size();
    lk.unlock();
    if (taken == 1) not_full_.notify_one();
    else if (taken > 1) not_full_.notify_all();
    return taken;
  }

  std::optional<T> try_recv() {
    std::unique_lock lk(mu_);
    return pop_locked(lk);
  }

  // Queues a last item whatever the room, then closes: a queue's final word
  // (an end-of-stream event) is never refused for lack of room. False, and
  // nothing queued, when it was already closed.
  bool send_final(T item) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      items_.push_back(std::move(item));
      closed_ = true;
      note_size();
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    return true;
  }

  // Receivers drain what is queued, then see the end; senders see Closed.
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // Closes and drops everything queued.
  void close_and_clear() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      items_.clear();
      note_size();
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  // A receiver that finds the queue empty gives up its processor a few times
  // before it sleeps: an item that arrives meanwhile is taken without a
  // futex wake-up on either side, which under streaming output or typing is
  // most of them. Bounded, so an idle receiver costs nothing.
  static constexpr int kSpinYields = 64;
  void spin_while_empty() const {
    for (int i = 0; i < kSpinYields && size_hint_.load(std::memory_order_relaxed) == 0; ++i)
      std::this_thread::yield();
  }
  void note_size() { size_hint_.store(items_.size(), std::memory_order_relaxed); }

  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lk) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    note_size();
    lk.unlock();
    not_full_.notify_one();
    return out;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  // items_.size() as last seen under mu_, for the spin only.
  std::atomic<std::size_t> size_hint_{0};
};

}  // namespace zyl
