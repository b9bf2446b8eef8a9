// Bounded multi-producer queue between threads. try_send never waits and
// tells a full queue from a closed one. A queue built with a weight bound
// also counts what its items weigh (bytes, say): a weighted send waits while
// the item would take the sum past the bound, except into an empty queue, so
// one item heavier than the bound still passes.
#pragma once

#include <algorithm>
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
  BoundedQueue(std::size_t capacity, std::size_t max_weight)
      : capacity_(capacity == 0 ? 1 : capacity), max_weight_(max_weight), weighted_(true) {}

  SendResult try_send(T item, std::size_t weight = 0) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return SendResult::Closed;
      if (!room_for(weight)) return SendResult::Full;
      push_locked(std::move(item), weight);
    }
    not_empty_.notify_one();
    return SendResult::Sent;
  }

  // Waits for room; false when the queue is closed.
  bool send(T item, std::size_t weight = 0) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || room_for(weight); });
    if (closed_) return false;
    push_locked(std::move(item), weight);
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
      drop_front_weight();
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
      push_locked(std::move(item), 0);
      closed_ = true;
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
      weights_.clear();
      weight_ = 0;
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
  // The summed weight of what is queued (0 for an unweighted queue).
  std::size_t weight() const {
    std::lock_guard lk(mu_);
    return weight_;
  }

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

  bool room_for(std::size_t weight) const {
    if (items_.size() >= capacity_) return false;
    return !weighted_ || items_.empty() || weight <= max_weight_ - std::min(weight_, max_weight_);
  }
  void push_locked(T item, std::size_t weight) {
    items_.push_back(std::move(item));
    if (weighted_) {
      weights_.push_back(weight);
      weight_ += weight;
    }
    note_size();
  }
  void drop_front_weight() {
    if (!weighted_) return;
    weight_ -= weights_.front();
    weights_.pop_front();
  }

  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lk) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    drop_front_weight();
    note_size();
    lk.unlock();
    not_full_.notify_one();
    return out;
  }

  const std::size_t capacity_;
  const std::size_t max_weight_ = 0;
  const bool weighted_ = false;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  // Weighted queues only: each item's weight, in items_' order, and their sum.
  std::deque<std::size_t> weights_;  // guarded by mu_
  std::size_t weight_ = 0;           // guarded by mu_
  // items_.size() as last seen under mu_, for the spin only.
  std::atomic<std::size_t> size_hint_{0};
};

}  // namespace zyl
