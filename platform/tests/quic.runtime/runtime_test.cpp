// The network runtime: its workers, block_on and its bound, within(), durations and teardown.
#include <pthread.h>

#include <functional>
#include <latch>
#include <set>

#include <asio/post.hpp>
#include <asio/system_error.hpp>

#include "helpers.hpp"

namespace zyl::platform::test {
namespace {

// These tests start a real Runtime and watch it from outside: the test thread hands tasks to the
// workers through block_on, block_on_bounded or spawn and checks values, errors and text on
// standard error. Promises and latches report what happened inside a task, above all Cleanup,
// which signals when a task's frame is gone. A bounded call can return before its task has
// unwound, so tests wait for that signal before they touch what the task used. The teardown tests
// keep handles or signals outside the runtime's scope and inspect them after it is destroyed.
struct WorkerSeen {
  std::string name;
  std::thread::id id;
};

// Blocks its worker until `n` such tasks have arrived: only completes when
// that many workers run at once.
Task<WorkerSeen> meet_on_worker(std::latch* all) {
  char name[32] = {};
  // The call needs room for 16 bytes, the longest Linux thread name with its terminator, and 32 is
  // ample.
  pthread_getname_np(pthread_self(), name, sizeof name);
  // This blocks the thread and does not suspend the task. With a single worker the second task
  // could never arrive and the test would hang.
  all->arrive_and_wait();
  co_return WorkerSeen{name, std::this_thread::get_id()};
}

std::vector<WorkerSeen> meet_all_workers(Runtime& rt) {
  // The latch is declared before the set so that it outlives the tasks that point to it. Its count
  // of 2 must match both the number of tasks spawned and the workers available.
  std::latch all(2);
  TaskSet<WorkerSeen> set(rt.executor());
  set.spawn(meet_on_worker(&all));
  set.spawn(meet_on_worker(&all));
  std::vector<WorkerSeen> seen;
  while (auto o = block_on(rt, set.next())) seen.push_back(o->value());
  return seen;
}

TEST_F(RuntimeTest, runs_two_worker_threads_named_zyl_broker_net) {
  EXPECT_EQ(rt->worker_count(), 2u);
  auto seen = meet_all_workers(*rt);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "zyl-broker-net");
  EXPECT_EQ(seen[1].name, "zyl-broker-net");
  // Different thread ids show that there are two workers, not one thread seen twice.
  EXPECT_NE(seen[0].id, seen[1].id);
  EXPECT_FALSE(rt->in_worker());
}

TEST(RuntimeNames, long_thread_names_are_cut_to_the_kernel_limit) {
  auto rt = Runtime::start({.workers = 1, .thread_name = "a-very-long-thread-name"}).value();
  auto name = block_on(*rt, []() -> Task<std::string> {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    co_return std::string(buf);
  }());
  // Linux keeps 15 characters of a thread name plus the terminator, and "a-very-long-thr" is
  // exactly 15 long.
  EXPECT_EQ(name, "a-very-long-thr");
}

TEST(RuntimeStart, zero_workers_is_refused) {
  auto rt = Runtime::start({.workers = 0});
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().kind, ErrorKind::InvalidInput);
}

TEST(Duration, is_written_with_its_unit) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // The largest unit that gives at least 1 is used, with trailing zeros dropped: 1500 ms is 1.5s
  // but 250 ms stays in ms. Seconds are the top unit, so 90 s does not turn into minutes.
  const Case cases[] = {
      {10s, "10s"},     {90s, "90s"},      {1500ms, "1.5s"}, {1s + 1ns, "1.000000001s"},
      {250ms, "250ms"}, {1500us, "1.5ms"}, {20us, "20µs"},   {999ns, "999ns"},
      {0ns, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.want) << c.d.count();
  EXPECT_EQ(bound_expired_message(10s),
            "broker QUIC op exceeded the 10s bound (peer unresponsive) — failing as an ordinary "
            "per-peer error");
}

// ---- bounds -------------------------------------------------------------

// What a bounded task waits on that never comes; each must end on cancel.
struct Stuck {
  AsyncMutex mutex;
  // The guard is taken from the mutex declared just above, so the order of these two members
  // matters: the mutex must exist first and be destroyed last. While the guard is held, lock() has
  // to wait.
  std::optional<AsyncMutex::Guard> held = mutex.try_lock();
  std::pair<PipeEnd, PipeEnd> pipe = duplex_pipe();
  // As the last member it is destroyed first, and its task may still be reading from the pipe
  // above.
  std::unique_ptr<TaskSet<int>> set;
};

// Waits on whatever the given function returns. The function is taken by value and so lives in the
// task's frame for as long as the wait does.
Task<IoResult<int>> stuck_task(std::function<Task<void>()> wait,
                               std::shared_ptr<std::promise<void>> cleaned) {
  // Lives in the coroutine frame, so its destructor signals on every way out: a normal return, an
  // exception or the destruction of a suspended task.
  Cleanup c{std::move(cleaned)};
  co_await wait();
  co_return 1;
}

TEST_F(RuntimeTest, bound_expiry_fails_with_the_bound_text_and_really_cancels_the_task) {
  struct Case {
    const char* name;
    std::function<Task<void>(Stuck&)> wait;
    std::function<void(Stuck&)> after;  // the primitive is usable again
  };
  // Static storage lets the lambdas below use these without capturing them. Three times the pipe's
  // capacity makes sure that the write cannot complete.
  static std::vector<std::uint8_t> big(3 * kPipeCapacity, 7);
  static std::uint8_t buf[16];
  const Case cases[] = {
      {"timer", [](Stuck&) { return sleep_for(1h); }, [](Stuck&) {}},
      {"pipe read",
       [](Stuck& s) -> Task<void> { (void)co_await s.pipe.first.reader.read_some(buf); },
       [this](Stuck& s) {
         // The cancelled read must have left the reader in order: one byte is written from the
         // other side, and a fresh read has to get it, not find it swallowed by the old one.
         std::uint8_t one = 1;
         auto w = [&]() -> Task<IoStatus> {
           co_return co_await s.pipe.second.writer.write_all({&one, 1});
         };
         ASSERT_TRUE(block_on(*rt, w()));
         auto r = [&]() -> Task<IoResult<std::size_t>> {
           co_return co_await s.pipe.first.reader.read_some(buf);
         };
         EXPECT_EQ(block_on(*rt, r()).value(), 1u);
       }},
      {"pipe write",
       [](Stuck& s) -> Task<void> { (void)co_await s.pipe.first.writer.write_all(big); },
       [this](Stuck& s) {
         // Bytes taken before the cancel stay written; the writer can write again.
         EXPECT_EQ(s.pipe.second.reader.buffered(), kPipeCapacity);
         std::uint8_t one = 1;
         s.pipe.second.reader = PipeReader();  // drop: the next write fails rather than waits
         auto w = [&]() -> Task<IoStatus> {
           co_return co_await s.pipe.first.writer.write_all({&one, 1});
         };
         auto r = block_on(*rt, w());
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().kind, ErrorKind::BrokenPipe);
       }},
      {"mutex lock", [](Stuck& s) -> Task<void> { (void)co_await s.mutex.lock(); },
       [](Stuck& s) {
         // The lock is released only after the cancelled waiter has left the queue, so that
         // nothing competes with the try_lock below.
         wait_until([&] { return s.mutex.waiters() == 0; });
         s.held.reset();
         EXPECT_TRUE(s.mutex.try_lock());
       }},
      {"task set next",
       [this](Stuck& s) -> Task<void> {
         s.set = std::make_unique<TaskSet<int>>(rt->executor());
         // The state is passed as a parameter because parameters are copied into the coroutine's
         // frame. A capture would live in the temporary closure, which is gone after this
         // statement while the task goes on.
         s.set->spawn([](Stuck* st) -> Task<int> {
           (void)co_await st->pipe.second.reader.read_some(buf);
           co_return 2;
         }(&s));
         (void)co_await s.set->next();
       },
       [](Stuck& s) { s.set.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stuck s;
    auto cleaned = make_signal();
    auto fut = cleaned->get_future();
    // This returns when the bound expires, possibly before the task has finished unwinding. The
    // wait on fut therefore has to come before c.after, which uses the same primitives.
    auto r = block_on_bounded(*rt, stuck_task([&] { return c.wait(s); }, cleaned), 20ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    EXPECT_EQ(r.error().message,
              "broker QUIC op exceeded the 20ms bound (peer unresponsive) — failing as an ordinary "
              "per-peer error");
    fut.get();  // the task's frame unwound
    c.after(s);
  }
  // The runtime goes on.
  auto ok = block_on_bounded(
      *rt, []() -> Task<IoResult<int>> { co_return 7; }(), 10s);
  EXPECT_EQ(ok.value(), 7);
}

// Blocks its worker thread until released, as a blocking call inside a task would.
Task<IoResult<int>> hog_thread(std::latch* release, std::shared_ptr<std::promise<void>> cleaned) {
  Cleanup c{std::move(cleaned)};
  // A blocked thread cannot act on a cancellation, so this task ignores the expiry until the latch
  // opens.
  release->wait();
  // Gives the task a point of suspension after the block, where the pending cancellation can take
  // effect.
  co_await sleep_for(0ms);
  co_return 1;
}

TEST_F(RuntimeTest, bound_expires_on_time_even_while_the_task_blocks_its_thread) {
  std::latch release(1);
  auto cleaned = make_signal();
  auto fut = cleaned->get_future();
  // The latch is still closed here, so this call could not return if the expiry had to wait for
  // the blocked worker.
  auto r = block_on_bounded(*rt, hog_thread(&release, cleaned), 20ms);
  // Released before the first assertion, since a failed ASSERT leaves the test and would otherwise
  // keep the worker blocked.
  release.count_down();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, bound_expired_message(20ms));
  // The latch is a local variable used by the task, so the test must not return before the task's
  // frame is gone.
  fut.get();
}

TEST_F(RuntimeTest, bounded_task_result_comes_back_unchanged) {
  auto ok = block_on_bounded(
      *rt,
      []() -> Task<IoResult<std::string>> {
        co_await sleep_for(1ms);
        co_return std::string("done");
      }(),
      10s);
  EXPECT_EQ(ok.value(), "done");

  // An error of the task's own passes through as it is; the bound's text appears only when time
  // runs out.
  auto err = block_on_bounded(
      *rt,
      []() -> Task<IoStatus> { co_return io_error(ErrorKind::NotFound, "no such stream 3"); }(),
      10s);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), IoError(ErrorKind::NotFound, "no such stream 3"));
}

TEST_F(RuntimeTest, block_on_gives_the_value_and_rethrows_the_fatal) {
  EXPECT_EQ(block_on(*rt, []() -> Task<int> { co_return 3; }()), 3);
  EXPECT_THROW(block_on(*rt,
                        []() -> Task<void> {
                          fatal("boom");
                          // Never reached, but its presence makes the lambda a coroutine. Without
                          // it fatal would throw while the task was being made, not while it ran.
                          co_return;
                        }()),
               Fatal);
}

// Lets a task reach the runtime it runs on; it must be set before block_inside is spawned.
Runtime* g_rt = nullptr;

Task<void> block_inside() {
  // Waiting here would hold the very worker that may be needed to run the inner task, so the call
  // is refused with a fatal error.
  block_on(*g_rt, []() -> Task<void> { co_return; }());
  co_return;
}

TEST_F(RuntimeTest, block_on_from_a_worker_is_fatal_to_that_task_only) {
  g_rt = rt.get();
  TaskSet<void> set(rt->executor());
  StderrCapture cap;
  set.spawn(block_inside());
  auto o = block_on(*rt, set.next());
  ASSERT_TRUE(o);
  // The set hands the failure over as an error value and not as an exception, so the test thread
  // can read its message.
  ASSERT_FALSE(*o);
  EXPECT_EQ(o->error().message, "block_on called on a network runtime worker");
  EXPECT_EQ(meet_all_workers(*rt).size(), 2u);
}

Task<void> throw_fatal(const char* text) {
  // The suspension puts the throw in a later step of the task, and also makes the function a
  // coroutine, so calling it does not throw.
  co_await sleep_for(0ms);
  fatal(text);
}

Task<void> read_one(PipeReader* r, std::shared_ptr<std::promise<int>> got) {
  std::uint8_t b = 0;
  auto n = co_await r->read_some({&b, 1});
  // The value -1 cannot be a byte, so a short read is told apart from every possible result.
  got->set_value(n.value() == 1 ? b : -1);
}

TEST_F(RuntimeTest, fatal_in_one_task_leaves_other_tasks_and_both_workers_running) {
  StderrCapture cap;
  auto [a, b] = duplex_pipe();
  auto got = std::make_shared<std::promise<int>>();
  auto fut = got->get_future();
  // This task waits on an empty pipe while the others fail, and is then asked to finish its work.
  // That shows that their errors did not touch it.
  rt->spawn(read_one(&b.reader, got));
  rt->spawn(throw_fatal("task boom"));
  // A plain handler that throws, outside any task.
  asio::post(rt->context(), [] { fatal("handler boom"); });
  // Each wait searches the whole captured text, so the two messages may arrive in either order.
  cap.wait_for("fatal: task boom\n");
  cap.wait_for("fatal: handler boom\n");

  std::uint8_t v = 42;
  ASSERT_TRUE(block_on(*rt, a.writer.write_all({&v, 1})));
  EXPECT_EQ(fut.get(), 42);
  EXPECT_EQ(meet_all_workers(*rt).size(), 2u);
}

TEST(TaskEnd, a_cancelled_task_ends_silently_and_a_failed_one_is_reported) {
  StderrCapture cap;
  detail::report_task_end(
      std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)));
  detail::report_task_end(nullptr);
  detail::report_task_end(std::make_exception_ptr(Fatal("marker")));
  // Comparing the entire output, and not searching in it, also shows that the cancelled task and
  // the one that ended normally wrote nothing.
  EXPECT_EQ(cap.text(), "fatal: marker\n");
}

// ---- teardown ---------------------------------------------------------------

Task<void> park_into(detail::ParkedPtr* slot, std::promise<void>* parked) {
  std::function<void(detail::ParkedPtr)> park = [slot, parked](detail::ParkedPtr p) {
    *slot = std::move(p);
    // The signal follows the store into the slot, so once the test sees it, the handle is there to
    // be read.
    parked->set_value();
  };
  co_await detail::suspend(std::move(park), [] {});
}

// What parks a task may outlive its runtime: a thread of its own in a
// blocking call, say. Waking or dropping the task afterwards must not reach
// into the runtime that is gone.
TEST(RuntimeTeardown, a_task_parked_past_its_runtime_is_neither_woken_nor_destroyed_into_it) {
  // Both ways of disposing of the handle are tried: resuming it first, or just letting it go.
  for (const bool wake : {true, false}) {
    SCOPED_TRACE(wake ? "woken" : "dropped");
    // Declared outside the inner block, so the handle is still there once the runtime has been
    // destroyed.
    detail::ParkedPtr held;
    std::promise<void> parked;
    {
      auto rt = Runtime::start().value();
      rt->spawn(park_into(&held, &parked));
      // Without this wait the runtime could be gone before the task had parked, and there would be
      // no handle to test.
      parked.get_future().wait();
    }
    ASSERT_TRUE(held);
    if (wake) held->resume({});
    held.reset();
  }
  // A runtime started afterwards runs as ever.
  auto rt = Runtime::start().value();
  EXPECT_EQ(block_on(*rt, []() -> Task<int> { co_return 7; }()), 7);
}

// ---- within -----------------------------------------------------------------

TEST_F(RuntimeTest, within_gives_the_value_or_none_after_the_inner_task_ended) {
  auto fast = block_on(*rt, within(10s, []() -> Task<int> { co_return 5; }()));
  EXPECT_EQ(fast, 5);

  auto cleaned = make_signal();
  auto fut = cleaned->get_future();
  auto slow = block_on(*rt, [](std::shared_ptr<std::promise<void>> c) -> Task<bool> {
    auto r = co_await within(20ms, stuck_task([] { return sleep_for(1h); }, std::move(c)));
    co_return r.has_value();
  }(cleaned));
  EXPECT_FALSE(slow);
  EXPECT_EQ(fut.wait_for(0s), std::future_status::ready);  // ended before within returned

  // A fatal error raised in the inner task passes through within() and then through block_on to
  // the caller.
  EXPECT_THROW(block_on(*rt, within(10s, throw_fatal("inner"))), Fatal);
}

// A runtime stopped while a task waits in within() drops the inner task,
// and the outer one with it: the outer frame held the wait's latch, and the
// latch held the parked outer task, so neither was ever freed.
TEST(RuntimeTeardown, a_task_waiting_in_within_is_freed_with_its_runtime) {
  // Two signals are kept apart because either frame could leak without the other.
  auto outer_gone = make_signal(), inner_gone = make_signal();
  std::promise<void> inner_started;
  {
    auto rt = Runtime::start().value();
    auto inner = [](std::shared_ptr<std::promise<void>> gone, std::promise<void>* started) -> Task<void> {
      Cleanup c{std::move(gone)};
      started->set_value();
      co_await sleep_for(1h);
    };
    // The inner task is a parameter, so until it is passed to within() it belongs to the outer
    // frame and is freed along with it.
    auto outer = [](Task<void> waited, std::shared_ptr<std::promise<void>> gone) -> Task<void> {
      Cleanup c{std::move(gone)};
      (void)co_await within(1h, std::move(waited));
    };
    rt->spawn(outer(inner(inner_gone, &inner_started), outer_gone));
    // The outer task parks in the same step that started the inner one,
    // which the workers finish before they stop.
    inner_started.get_future().wait();
  }
  // A wait of zero only looks at the state: both frames must already be gone when the runtime's
  // destructor has returned, and the one-hour sleeps rule out a normal end.
  EXPECT_EQ(inner_gone->get_future().wait_for(0s), std::future_status::ready);
  EXPECT_EQ(outer_gone->get_future().wait_for(0s), std::future_status::ready)
      << "the task waiting in within() outlived its runtime";
}

TEST_F(RuntimeTest, cancelling_the_outer_task_cancels_the_inner_one) {
  auto cleaned = make_signal();
  auto fut = cleaned->get_future();
  auto r = block_on_bounded(
      *rt,
      [](std::shared_ptr<std::promise<void>> c) -> Task<IoResult<int>> {
        (void)co_await within(1h, stuck_task([] { return sleep_for(1h); }, std::move(c)));
        co_return 1;
      }(cleaned),
      20ms);
  EXPECT_FALSE(r);
  // The inner sleep lasts an hour, so this returns promptly only if the cancellation reached the
  // inner task through within().
  fut.get();
}

// A cancelled sleep ends with our own cancellation code, whose category
// outlives exit(): runtime threads go on after main has returned.
TEST_F(RuntimeTest, a_cancelled_sleep_ends_with_the_cancellation_code_that_is_never_destroyed) {
  // Shared between the test and the task, so the code can still be read after the task's frame has
  // gone.
  auto seen = std::make_shared<std::error_code>();
  const bool finished = block_on(*rt, [](std::shared_ptr<std::error_code> out) -> Task<bool> {
    auto sleeping = [](std::shared_ptr<std::error_code> code) -> Task<void> {
      try {
        co_await sleep_for(1h);
      } catch (const std::system_error& e) {
        *code = e.code();
        // Thrown on so that the task still ends as cancelled; swallowing it would let the task
        // finish normally and give within() a value.
        throw;
      }
    }(out);
    auto done = co_await within(10ms, std::move(sleeping));
    co_return done.has_value();
  }(seen));
  EXPECT_FALSE(finished);
  // Reading the code needs no further wait, because within() returns only after the inner task has
  // ended.
  EXPECT_EQ(*seen, detail::cancelled_code());
  EXPECT_STREQ(seen->category().name(), "zyl.cancelled");
}

}  // namespace
}  // namespace zyl::platform::test
