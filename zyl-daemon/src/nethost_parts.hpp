// What the files of the network host share: the steps each one's job
// offers the others (reads and their tables, stream slots, sends).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nethost_tables.hpp"
#include "zyl/daemon/nethost_host.hpp"
#include "zyl/platform/quic.hpp"
#include "zyl/platform/runtime.hpp"

namespace zyl::daemon::nethost::detail {

inline void spawn_on(const platform::Executor& ex, platform::Task<void> task) {
  platform::detail::launch(ex, std::move(task), &platform::detail::report_task_end);
}

// A bounded step that registers something decides, under one lock, whether
// it registers or its bound has expired, so what the caller answers matches
// the tables: once registered the result stands even if the bound passed.
template <class T>
struct Verdict {
  std::mutex mu;
  bool expired = false;   // guarded by mu
  std::optional<T> kept;  // guarded by mu
};
template <class T>
using VerdictPtr = std::shared_ptr<Verdict<T>>;

template <class T>
IoResult<T> decide(const VerdictPtr<T>& v, IoResult<T> r) {
  std::lock_guard lk(v->mu);
  if (v->kept) return *v->kept;
  v->expired = true;
  return r;
}

inline IoError abandoned_at_bound() { return IoError(ErrorKind::Other, "abandoned at its bound"); }

// ---- reads and their tables (nethost_reads.cpp) ----------------------------

// The connection is gone: its streams are over once their reads end.
void release_sends_of(const std::shared_ptr<Tables>& t, std::uint64_t conn_id);
// With a `claim`, the brain that opened the stream is about to subscribe:
// it is not reset for its connection's slot within it.
std::uint64_t register_stream(const std::shared_ptr<Tables>& t, std::uint64_t conn_id, const std::string& remote_id_hex,
                              StreamSend send, StreamRecv recv, bool initiated_locally,
                              std::chrono::nanoseconds claim = {});
// For a stream of a QUIC connection: one registered after the connection
// went (still queued, or opened as it closed) missed watch_close's sweep.
std::uint64_t register_quic_stream(const std::shared_ptr<Tables>& t, const platform::quic::Connection& conn,
                                   std::uint64_t conn_id, const std::string& remote_id_hex,
                                   platform::quic::SendStream send, platform::quic::RecvStream recv,
                                   bool initiated_locally, std::chrono::nanoseconds claim = {});
// A brain is about to subscribe to the stream: it is not reset for its
// connection's slot within `claim`, or until then.
void claim_stream(Tables& t, std::uint64_t stream_id, std::chrono::nanoseconds claim);

// ---- stream slots (nethost_slots.cpp) ---------------------------------------

platform::Task<IoResult<std::uint64_t>> open_quic_stream(platform::quic::Connection conn, std::shared_ptr<Tables> t,
                                                         std::uint64_t conn_id, std::string remote_id_hex,
                                                         std::chrono::nanoseconds claim,
                                                         VerdictPtr<std::uint64_t> verdict);
platform::Task<void> reset_unanswered_streams(std::weak_ptr<Tables> tables, std::chrono::nanoseconds age);

// ---- sends (nethost_sends.cpp) ----------------------------------------------

// The buffers of ended sends, for the broker to decode later ones into: a
// brain streaming sends then allocates none. Any thread.
class SpareBuffers {
 public:
  void give(detail::Bytes&& b) {
    if (b.capacity() == 0 || b.capacity() > kLargest) return;
    std::lock_guard lk(mu_);
    if (kept_ + b.capacity() > kMostKept) return;
    kept_ += b.capacity();
    free_.push_back(std::move(b));
  }
  detail::Bytes take() {
    std::lock_guard lk(mu_);
    if (free_.empty()) return {};
    detail::Bytes b = std::move(free_.back());
    free_.pop_back();
    kept_ -= b.capacity();
    return b;
  }

 private:
  static constexpr std::size_t kLargest = 1u << 20;
  static constexpr std::size_t kMostKept = 16u << 20;
  std::mutex mu_;
  std::vector<detail::Bytes> free_;  // guarded by mu_
  std::size_t kept_ = 0;             // guarded by mu_: capacity of free_
};

// What the send queues of one host hold together: kBytes, and kReserve
// more for queues that hold less than kFloor (a brain's few small sends
// beside others' transfers), whatever the number of queues. A queue that
// finds no room waits for sends to end, its own or another's; each ends
// within its bound (sent, or failed). A send larger than the whole goes
// once nothing else is queued.
struct SendBudget {
  static constexpr std::uint64_t kBytes = kSendQueueBytes;
  static constexpr std::uint64_t kReserve = kSendQueueReserve;
  static constexpr std::uint64_t kFloor = 256u << 10;
  std::atomic<std::uint64_t> queued{0};
  std::shared_ptr<SpareBuffers> spares = std::make_shared<SpareBuffers>();

  // Takes n bytes for a queue that holds `mine`, waiting for them if need be.
  void take(std::uint64_t mine, std::uint64_t n) {
    std::unique_lock lk(mu_);
    if (!fits(mine, n)) {
      ++waiting_;
      cv_.wait(lk, [&] { return fits(mine, n); });
      --waiting_;
    }
    queued.fetch_add(n, std::memory_order_relaxed);
  }
  void give(std::uint64_t n) {
    {
      std::lock_guard lk(mu_);
      queued.fetch_sub(n, std::memory_order_relaxed);
      if (waiting_ == 0) return;
    }
    cv_.notify_all();
  }

 private:
  bool fits(std::uint64_t mine, std::uint64_t n) const {
    const std::uint64_t all = queued.load(std::memory_order_relaxed);
    return all == 0 || all + n <= kBytes || (mine < kFloor && all + n <= kBytes + kReserve);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t waiting_ = 0;  // guarded by mu_
};

// With `spares`, the buffer goes there once the network side lets go of it:
// when the peer acknowledged it, or, unless the stream took it, once the
// send is over, whichever way it ends.
platform::Task<IoResult<void>> send_on_stream(RowPtr row, std::uint64_t stream_id, Bytes data, bool finish,
                                              std::shared_ptr<SpareBuffers> spares = nullptr);
// A queue of a broker connection's sends, run on the tables' executor.
std::unique_ptr<SendQueue> new_send_queue(std::shared_ptr<Tables> t, std::shared_ptr<SendBudget> budget,
                                          std::function<std::chrono::milliseconds()> bound);

}  // namespace zyl::daemon::nethost::detail
