// AskedJob: asks that come while the job runs are served by one more run,
// settle() waits for them, and destruction runs an outstanding ask.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "zyl/proto/asked_job.hpp"

using namespace zyl;

namespace {

// A job whose first run holds until the test lets it go.
struct HeldJob {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, released = false;
  std::atomic<int> runs{0};

  void body() {
    std::unique_lock lk(mu);
    if (runs.fetch_add(1) == 0) {
      started = true;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
    }
  }
  void wait_started() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started; });
  }
  void release() {
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
  }
};

TEST(AskedJob, asks_during_a_run_make_one_more_run_and_settle_waits_for_it) {
  HeldJob h;
  AskedJob job([&] { h.body(); });
  job.settle();  // nothing asked: returns at once
  EXPECT_EQ(h.runs.load(), 0);
  job.ask();
  h.wait_started();
  for (int i = 0; i < 5; ++i) job.ask();
  h.release();
  job.settle();
  EXPECT_EQ(h.runs.load(), 2);
  job.ask();
  job.settle();
  EXPECT_EQ(h.runs.load(), 3);
}

TEST(AskedJob, destruction_runs_an_ask_not_yet_served) {
  HeldJob h;
  {
    AskedJob job([&] { h.body(); });
    job.ask();
    h.wait_started();
    job.ask();  // waits behind the held run
    h.release();
  }
  EXPECT_EQ(h.runs.load(), 2);
}

}  // namespace
