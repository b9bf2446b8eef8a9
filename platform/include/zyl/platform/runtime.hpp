// The network runtime: an asio io_context driven by a small pool of named
// worker threads, plus the few tools the network host builds on.
//
//   Runtime::start(opts)            io_context + `workers` threads named `thread_name`
//                                   (defaults: 2, "zyl-broker-net"); error if a thread
//                                   cannot be started.
//   rt.context() / rt.executor()    for asio objects (sockets, timers) living on it.
//   rt.spawn(task)                  detached task on its own strand. A task that ends
//                                   with an exception (zyl::Fatal or other) ends alone:
//                                   "fatal: <text>" goes to stderr, the workers go on.
//                                   A cancelled task ends silently.
//   block_on(rt, task)              an ordinary thread runs a task to its end and gets
//                                   its value (its exception is rethrown there).
//   block_on_bounded(rt, task, b)   the same for a Task<IoResult<T>> under a bound:
//                                   on expiry it returns at once with kind Other and
//                                   bound_expired_message(b), and the task is cancelled
//                                   (its cleanup runs on the runtime afterwards).
//   within(b, task)                 inside a task: a time bound around one awaited
//                                   task; none when it expired (the inner task has been
//                                   cancelled and has ended by then).
//   sleep_for(d)                    inside a task.
//   AsyncMutex                      FIFO async mutex with try_lock; guards are RAII.
//   TaskSet<T>                      tasks whose results are taken in completion order
//                                   (next()); dropping the set aborts what still runs.
//   duplex_pipe()                   in-process byte stream pair, 65,536 bytes buffered
//                                   per direction, with back-pressure and end of stream.
//
// Cancellation: every wait here honours asio cancellation slots. A cancelled
// task sees a system_error (detail::is_cancellation tells) thrown from its current
// co_await and from every later one; let it unwind (RAII cleans up).
//
// Threading rules: block_on* must not be called from a worker thread of any
// Runtime (it is fatal there: a worker would wait on itself). Tasks never hold
// a std::mutex across a co_await; waiting is always a suspension. A Runtime
// must outlive every task, pipe and mutex used on it.
//
// Compiler trap (g++ 12.2): a lambda with captures written inside a co_await
// expression, `co_await f([p] {...})`, is destroyed twice. Name it first.
//
// Example (a broker thread):
//   auto rt = platform::Runtime::start().value();
//   rt->spawn(accept_loop(endpoint));
//   IoResult<Conn> c = platform::block_on_bounded(*rt, dial(addr), 10s);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <shared_mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "zyl/proto/error.hpp"
#include "zyl/proto/fatal.hpp"

namespace zyl::platform {

template <class T>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// The value type a finished Task<T> gives where T may be void.
template <class T>
using Completed = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Rust-style duration text: "10s", "1.5s", "250ms", "20µs", "0ns".
std::string format_duration(std::chrono::nanoseconds d);

// "broker QUIC op exceeded the 10s bound (peer unresponsive) — failing as an
// ordinary per-peer error", with the bound written by format_duration.
std::string bound_expired_message(std::chrono::nanoseconds bound);

// Inside a task: waits `d` on the task's executor.
Task<void> sleep_for(std::chrono::nanoseconds d);

namespace detail {

// A suspended coroutine that any thread may resume once. Resuming posts it to
// its own executor; an error code is thrown there.
class Parked {
 public:
  virtual ~Parked() = default;
  virtual void resume(std::error_code ec) = 0;
};
using ParkedPtr = std::unique_ptr<Parked>;

// A runtime's liveness, as the tasks parked on it see it; see runtime.cpp.
struct RuntimeGate;
// The gate of the runtime whose worker this thread is, when ex is on it.
std::shared_ptr<RuntimeGate> gate_of(const Executor& ex);
// Keeps a runtime's gate closed and locked while its context is destroyed.
struct RuntimeTeardown {
  ~RuntimeTeardown();
  std::shared_ptr<RuntimeGate> gate;
  std::unique_lock<std::shared_mutex> lock;
};

// Suspends the calling coroutine and hands it to `park` at once (on this
// thread). Cancelling the task while it is parked calls `on_cancel` on the
// task's executor, which takes the handle back (if still parked) and resumes
// it with cancelled_code().
Task<void> suspend(std::function<void(ParkedPtr)>&& park, std::function<void()>&& on_cancel);

// A task running on a strand of its own.
class Child {
 public:
  virtual ~Child() = default;
  // Any thread; does nothing once the task has ended.
  virtual void cancel() = 0;
};

// Runs `task` on a new strand of `ex`; `done(e)` is called on that strand when
// it ends (e: its exception or null). With a bound, `on_expiry()` is called
// (on a strand of the timer's own, so even a task that blocks its thread
// cannot hold it up) when the bound passes first, then the task is cancelled.
// With `notify_abandoned`, `done` also hears (with a Fatal) of a task the
// runtime dropped unfinished at shut-down.
// With `heard`, the bound measures silence: it passes only once `bound` has
// gone by both since the start and since the time `heard()` names.
using Heard = std::function<std::chrono::steady_clock::time_point()>;
std::shared_ptr<Child> launch(const Executor& ex, Task<void> task,
                              std::function<void(std::exception_ptr)> done,
                              std::optional<std::chrono::nanoseconds> bound = std::nullopt,
                              std::function<void()> on_expiry = {}, bool notify_abandoned = false,
                              Heard heard = {});

bool is_cancellation(const std::exception_ptr& e);

// What a cancelled wait of ours ends with: ECANCELED like asio's
// operation_aborted, in a category that is never destroyed. Runtime threads
// outlive main, and asio's own category is a static that exit() destroys,
// so a task cancelled then would format a dead object.
const std::error_code& cancelled_code();
std::string describe(const std::exception_ptr& e);
// stderr "fatal: <text>" for an exception that is not a cancellation.
void report_task_end(const std::exception_ptr& e);
// Fatal when the calling thread is a worker of any Runtime.
void forbid_on_worker(const char* what);

// One-shot meeting point between a task and whoever waits for it.
class Latch {
 public:
  // The first settle wins; later ones return false.
  bool settle(std::exception_ptr e);
  bool settle_error(IoError e);
  // An ordinary thread: blocks until settled.
  void wait();
  // A task: suspends until settled.
  Task<void> async_wait();
  // After a wait: the task's exception, moved out so that it is released on
  // the waiter's thread, where it is rethrown.
  std::exception_ptr take_exception();
  const std::optional<IoError>& error() const { return error_; }  // after a wait

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool settled_ = false;          // guarded by mu_
  std::exception_ptr exception_;  // guarded by mu_; read after settled
  std::optional<IoError> error_;  // guarded by mu_; read after settled
  ParkedPtr waiter_;              // guarded by mu_
  std::uint64_t waiter_gen_ = 0;  // guarded by mu_
};

template <class T>
Task<void> fill(Task<T> task, std::shared_ptr<std::optional<Completed<T>>> out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out->emplace();
  } else {
    out->emplace(co_await std::move(task));
  }
}

template <class T>
Task<void> discard(Task<T> task) {
  co_await std::move(task);
}

}  // namespace detail

struct RuntimeOptions {
  std::size_t workers = 2;
  // At most 15 bytes are kept (the kernel's limit).
  std::string thread_name = "zyl-broker-net";
};

class Runtime {
 public:
  static IoResult<std::unique_ptr<Runtime>> start(const RuntimeOptions& opts = {});
  // Stops the workers and drops the tasks that have not ended. Never from one
  // of its own workers.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() noexcept { return ctx_; }
  Executor executor() noexcept { return ctx_.get_executor(); }
  std::size_t worker_count() const noexcept { return workers_.size(); }
  // True on this runtime's own worker threads.
  bool in_worker() const noexcept;

  // Detached task on a strand of its own; its result is dropped.
  template <class T>
  void spawn(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      detail::launch(executor(), std::move(task), &detail::report_task_end);
    } else {
      detail::launch(executor(), detail::discard(std::move(task)), &detail::report_task_end);
    }
  }

 private:
  explicit Runtime(int concurrency);
  void worker_main(std::string name);
  friend std::shared_ptr<detail::RuntimeGate> detail::gate_of(const Executor& ex);

  std::shared_ptr<detail::RuntimeGate> gate_;
  // Held while ctx_ is destroyed (declared before it, so released after).
  detail::RuntimeTeardown teardown_;
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

// Runs a task to its end from an ordinary thread; rethrows its exception.
template <class T>
T block_on(Runtime& rt, Task<T> task) {
  detail::forbid_on_worker("block_on");
  auto out = std::make_shared<std::optional<Completed<T>>>();
  auto latch = std::make_shared<detail::Latch>();
  detail::launch(
      rt.executor(), detail::fill(std::move(task), out),
      [latch](std::exception_ptr e) { latch->settle(std::move(e)); }, std::nullopt, {}, true);
  latch->wait();
  if (auto e = latch->take_exception()) std::rethrow_exception(e);
  if constexpr (!std::is_void_v<T>) return std::move(**out);
}

// Runs a fallible task from an ordinary thread under `bound`. The task's own
// result comes back unchanged; when the bound passes first the call returns
// at once with kind Other and bound_expired_message(bound), and the task is
// cancelled on the runtime.
// With `heard` the bound is one on silence (see detail::launch).
template <class T>
IoResult<T> block_on_bounded(Runtime& rt, Task<IoResult<T>> task, std::chrono::nanoseconds bound,
                             detail::Heard heard = {}) {
  detail::forbid_on_worker("block_on_bounded");
  auto out = std::make_shared<std::optional<IoResult<T>>>();
  auto latch = std::make_shared<detail::Latch>();
  detail::launch(
      rt.executor(), detail::fill(std::move(task), out),
      [latch](std::exception_ptr e) { latch->settle(std::move(e)); }, bound,
      [latch, bound] {
        latch->settle_error(IoError(ErrorKind::Other, bound_expired_message(bound)));
      },
      true, std::move(heard));
  latch->wait();
  if (latch->error()) return std::unexpected(*latch->error());
  if (auto e = latch->take_exception()) std::rethrow_exception(e);
  return std::move(**out);
}

// Inside a task: awaits `task` for at most `bound`. None when the bound passed
// first; the inner task has then been cancelled and has ended. Its exception
// is rethrown here.
template <class T>
Task<std::optional<Completed<T>>> within(std::chrono::nanoseconds bound, Task<T> task, detail::Heard heard = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<std::optional<Completed<T>>>();
  auto latch = std::make_shared<detail::Latch>();
  auto expired = std::make_shared<std::atomic<bool>>(false);
  // This frame holds the latch and the latch holds this task while it waits:
  // an inner task the runtime drops at shut-down settles it all the same, so
  // that the runtime frees this task too instead of leaving the pair.
  auto child = detail::launch(
      ex, detail::fill(std::move(task), out),
      [latch](std::exception_ptr e) { latch->settle(std::move(e)); }, bound,
      [expired] { expired->store(true); }, true, std::move(heard));
  try {
    co_await latch->async_wait();
  } catch (...) {
    child->cancel();
    throw;
  }
  if (expired->load()) co_return std::nullopt;
  if (auto e = latch->take_exception()) std::rethrow_exception(e);
  co_return std::move(*out);
}

// FIFO async mutex. lock() waits by suspending; try_lock() never waits. The
// lock passes straight from unlocker to the longest waiter, so try_lock()
// cannot barge past waiting tasks. A waiter that is cancelled leaves the queue.
class AsyncMutex {
 public:
  struct State;
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : st_(std::move(o.st_)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { unlock(); }
    void unlock();
    explicit operator bool() const noexcept { return st_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  AsyncMutex();
  Task<Guard> lock();
  std::optional<Guard> try_lock();
  bool locked() const;
  // Tasks waiting in lock().
  std::size_t waiters() const;

 private:
  std::shared_ptr<State> st_;
};

// Why a task of a TaskSet ended without a value (its text was also reported
// on stderr).
struct TaskFailure {
  std::string message;
};

template <class T>
using TaskOutcome = std::expected<Completed<T>, TaskFailure>;

// A set of tasks, each on its own strand of `ex`. next() gives their outcomes
// in the order they finish; abort_all() and the destructor cancel every task
// still running (their outcomes are not kept). One next() at a time.
template <class T>
class TaskSet {
 public:
  explicit TaskSet(Executor ex) : ex_(std::move(ex)), st_(std::make_shared<State>()) {}
  ~TaskSet() { abort_all(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(Task<T> task) {
    auto out = std::make_shared<std::optional<Completed<T>>>();
    std::uint64_t id;
    {
      // Entered before launch so that a task ending at once still counts.
      std::lock_guard lk(st_->mu);
      id = st_->next_id++;
      st_->running.emplace(id, nullptr);
    }
    std::weak_ptr<State> weak = st_;
    auto child = detail::launch(
        ex_, detail::fill(std::move(task), out), [weak, id, out](std::exception_ptr e) {
          auto st = weak.lock();
          if (e) detail::report_task_end(e);
          if (!st) return;
          detail::ParkedPtr wake;
          {
            std::lock_guard lk(st->mu);
            if (st->running.erase(id) == 0) return;  // aborted
            if (e) {
              st->finished.emplace_back(std::unexpected(TaskFailure{detail::describe(e)}));
            } else {
              st->finished.emplace_back(std::in_place, std::move(**out));
            }
            wake = std::move(st->waiter);
          }
          if (wake) wake->resume({});
        });
    {
      std::lock_guard lk(st_->mu);
      if (auto it = st_->running.find(id); it != st_->running.end()) {
        it->second = child;
        return;
      }
    }
    // Ended already (then this does nothing) or aborted meanwhile.
    child->cancel();
  }

  // None once no task is running and every outcome was taken.
  Task<std::optional<TaskOutcome<T>>> next() {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard lk(st->mu);
        if (!st->finished.empty()) {
          std::optional<TaskOutcome<T>> o(std::move(st->finished.front()));
          st->finished.pop_front();
          co_return o;
        }
        if (st->running.empty()) co_return std::nullopt;
      }
      std::uint64_t gen = 0;
      std::function<void(detail::ParkedPtr)> park = [st, &gen](detail::ParkedPtr p) {
        std::unique_lock lk(st->mu);
        if (!st->finished.empty() || st->running.empty()) {
          lk.unlock();
          p->resume({});
          return;
        }
        if (st->waiter) fatal("TaskSet::next awaited twice at once");
        gen = ++st->waiter_gen;
        st->waiter = std::move(p);
      };
      std::function<void()> cancel = [st, &gen] {
        detail::ParkedPtr p;
        {
          std::lock_guard lk(st->mu);
          if (st->waiter && st->waiter_gen == gen) p = std::move(st->waiter);
        }
        if (p) p->resume(::zyl::platform::detail::cancelled_code());
      };
      // Named first: g++ 12 destroys a capturing lambda written inside a
      // co_await expression twice.
      co_await detail::suspend(std::move(park), std::move(cancel));
    }
  }

  void abort_all() {
    std::map<std::uint64_t, std::shared_ptr<detail::Child>> running;
    detail::ParkedPtr wake;
    {
      std::lock_guard lk(st_->mu);
      running.swap(st_->running);
      wake = std::move(st_->waiter);
    }
    for (auto& [id, child] : running) {
      if (child) child->cancel();
    }
    if (wake) wake->resume({});
  }

  // Tasks running plus outcomes not yet taken.
  std::size_t size() const {
    std::lock_guard lk(st_->mu);
    return st_->running.size() + st_->finished.size();
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::uint64_t next_id = 0;                                        // guarded by mu
    std::map<std::uint64_t, std::shared_ptr<detail::Child>> running;  // guarded by mu
    std::deque<TaskOutcome<T>> finished;                              // guarded by mu
    detail::ParkedPtr waiter;      // next() parked; guarded by mu
    std::uint64_t waiter_gen = 0;  // guarded by mu
  };

  Executor ex_;
  std::shared_ptr<State> st_;
};

// ---- In-process duplex pipe ----------------------------------------------

inline constexpr std::size_t kPipeCapacity = 65536;

namespace detail {
struct PipeDir;
}
struct PipeEnd;

// The receiving half of one pipe end.
class PipeReader {
 public:
  PipeReader() = default;
  PipeReader(PipeReader&&) noexcept = default;
  PipeReader& operator=(PipeReader&& o) noexcept;
  // Dropping the reader makes the far end's writes fail with BrokenPipe.
  ~PipeReader();

  // Waits for data; gives 1..buf.size() bytes, or 0 at end of stream (the far
  // writer finished or was dropped, and everything buffered was read). An
  // empty buf gives 0 at once. One read at a time per reader.
  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf);
  // Bytes written by the far end and not yet read.
  std::size_t buffered() const;
  explicit operator bool() const noexcept { return dir_ != nullptr; }

 private:
  friend std::pair<PipeEnd, PipeEnd> duplex_pipe(std::size_t);
  explicit PipeReader(std::shared_ptr<detail::PipeDir> d) : dir_(std::move(d)) {}
  void close();
  std::shared_ptr<detail::PipeDir> dir_;
};

// The sending half of one pipe end.
class PipeWriter {
 public:
  PipeWriter() = default;
  PipeWriter(PipeWriter&&) noexcept = default;
  PipeWriter& operator=(PipeWriter&& o) noexcept;
  // Dropping the writer ends the stream as finish() does.
  ~PipeWriter();

  // Writes all bytes, waiting while the pipe is full. Fails with BrokenPipe
  // when the far reader is gone or this half was finished; bytes taken before
  // a failure or a cancellation stay written. One write at a time per writer.
  Task<IoStatus> write_all(std::span<const std::uint8_t> bytes);
  // A temporary container would be gone before the write reads it: name it.
  template <class R>
    requires(!std::is_lvalue_reference_v<R> && !std::ranges::borrowed_range<R>)
  Task<IoStatus> write_all(R&&) = delete;
  // Ends this direction: the far reader reads what is buffered, then end of
  // stream. Finishing again does nothing.
  IoStatus finish();
  // Abandons this direction: what is buffered is dropped and the far
  // reader's reads fail with ConnectionReset. Nothing once finished.
  void reset();
  std::size_t buffered() const;
  explicit operator bool() const noexcept { return dir_ != nullptr; }

 private:
  friend std::pair<PipeEnd, PipeEnd> duplex_pipe(std::size_t);
  explicit PipeWriter(std::shared_ptr<detail::PipeDir> d) : dir_(std::move(d)) {}
  void close();
  std::shared_ptr<detail::PipeDir> dir_;
};

// One end: what the far end writes arrives at `reader`; `writer` sends to it.
struct PipeEnd {
  PipeReader reader;
  PipeWriter writer;
};

// Two connected ends with `capacity` bytes of buffer per direction.
std::pair<PipeEnd, PipeEnd> duplex_pipe(std::size_t capacity = kPipeCapacity);

}  // namespace zyl::platform
