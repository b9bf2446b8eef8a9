// A job that runs on a thread of its own each time it is asked: asks that
// come while it runs are served by one more run, never two at once. For
// work a caller must not wait for but whose newest state is all that counts
// (a progress file, a flush to disk). Destroying it runs what was asked and
// has not yet run, then stops the thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zyl {

class AskedJob {
 public:
  // Throws std::system_error when no thread can be had.
  explicit AskedJob(std::function<void()> job) : job_(std::move(job)), thread_([this] { run(); }) {}
  AskedJob(const AskedJob&) = delete;
  AskedJob& operator=(const AskedJob&) = delete;

  ~AskedJob() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void ask() {
    {
      std::lock_guard lk(mu_);
      asked_ = true;
    }
    cv_.notify_all();
  }

  // Waits until every ask so far has been served. What the job did is then
  // visible to the caller.
  void settle() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !asked_ && !busy_; });
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stopping_ || asked_; });
      if (!asked_) return;
      asked_ = false;
      busy_ = true;
      lk.unlock();
      job_();
      lk.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  const std::function<void()> job_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;     // guarded by mu_
  bool busy_ = false;      // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;     // last: starts once the rest is set
};

}  // namespace zyl
