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

// Whether an item of `weight` may join `held` under `max_weight`: always
// when nothing is held (`empty`), so one item heavier than the bound still
// passes; otherwise only within what is left of the bound.
inline bool weight_fits(bool empty, std::size_t held, std::size_t weight, std::size_t max_weight) {
  return empty || weight <= max_weight - std::min(held, max_weight);
}

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(std::size_t capacity, std::size_t max_weight)
      : capacity_(capacity == 0 ? 1 : capacity), max_weight_(max_weight), weighted_(true) {}

  // `prompt` wakes a lingering receiver at once, short of its min_items.
  SendResult try_send(T item, std::size_t weight = 0, bool prompt = false) {
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return SendResult::Closed;
      if (!room_for(weight)) return SendResult::Full;
      push_locked(std::move(item), weight);
      wake = items_.size() >= wake_at_ || prompt;
      if (prompt) prompt_ = true;
    }
    if (wake) not_empty_.notify_one();
    return SendResult::Sent;
  }

  // Waits for room; false when the queue is closed.
  bool send(T item, std::size_t weight = 0) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || room_for(weight); });
    if (closed_) return false;
    push_locked(std::move(item), weight);
    const bool wake = items_.size() >= wake_at_;
    lk.unlock();
    if (wake) not_empty_.notify_one();
    return true;
  }

  // Waits for an item; none once the queue is closed and drained.
  std::optional<T> recv() {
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
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    return take_many_locked(lk, out, max_items, weigh, max_weight);
  }

  // As recv_many, but once the first item is there it waits up to `linger`
  // more for `min_items` to gather before taking them. Senders wake it only
  // for the first item, for the min_items-th and for a prompt one (which ends
  // the wait), so a receiver that keeps up with a steady stream sleeps and
  // wakes once a batch, not once an item. With `early` (more is expected)
  // the linger starts at once, before the first item: an item that comes
  // within it does not wake the receiver alone. For a single receiver.
  template <class Weigh, class Rep, class Period>
  std::size_t recv_many_lingering(std::vector<T>& out, std::size_t max_items, Weigh&& weigh, std::size_t max_weight,
                                  std::size_t min_items, std::chrono::duration<Rep, Period> linger,
                                  bool early = false) {
    std::unique_lock lk(mu_);
    if (!closed_ && !prompt_ && items_.empty() && early) {
      // The stream is expected to go on: one wake-up for the batch, not one
      // for its first item and another for the rest.
      wake_at_ = min_items;
      not_empty_.wait_for(lk, linger, [&] { return closed_ || prompt_ || items_.size() >= min_items; });
      wake_at_ = 1;
      if (!items_.empty() || closed_) return take_many_locked(lk, out, max_items, weigh, max_weight);
    }
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    if (!closed_ && !prompt_ && items_.size() < min_items) {
      wake_at_ = min_items;
      not_empty_.wait_for(lk, linger, [&] { return closed_ || prompt_ || items_.size() >= min_items; });
      wake_at_ = 1;
    }
    return take_many_locked(lk, out, max_items, weigh, max_weight);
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
      prompt_ = false;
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
  template <class Weigh>
  std::size_t take_many_locked(std::unique_lock<std::mutex>& lk, std::vector<T>& out, std::size_t max_items,
                               Weigh& weigh, std::size_t max_weight) {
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
    if (items_.empty()) prompt_ = false;
    lk.unlock();
    if (taken == 1) not_full_.notify_one();
    else if (taken > 1) not_full_.notify_all();
    return taken;
  }

  bool room_for(std::size_t weight) const {
    if (items_.size() >= capacity_) return false;
    return !weighted_ || weight_fits(items_.empty(), weight_, weight, max_weight_);
  }
  void push_locked(T item, std::size_t weight) {
    items_.push_back(std::move(item));
    if (weighted_) {
      weights_.push_back(weight);
      weight_ += weight;
    }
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
    if (items_.empty()) prompt_ = false;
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
  // The queue size at which a sender wakes the receiver: 1, or a lingering
  // receiver's min_items. Guarded by mu_.
  std::size_t wake_at_ = 1;
  // A prompt item may be queued (cleared once the queue empties). Guarded by mu_.
  bool prompt_ = false;
  // Weighted queues only: each item's weight, in items_' order, and their sum.
  std::deque<std::size_t> weights_;  // guarded by mu_
  std::size_t weight_ = 0;           // guarded by mu_
};

}  // namespace zyl
