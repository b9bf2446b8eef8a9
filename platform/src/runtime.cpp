// Runtime, task launching, cancellation plumbing and the bound helpers.
//
// Every launched task runs on a strand of its own. Cancellation signals are
// emitted only on that strand (asio's slots are not thread-safe), and the
// task's completion runs there too, so "finished" and "cancel" never race.
#include "zyl/platform/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <shared_mutex>
#include <cstdio>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace zyl::platform {

namespace {

// The Runtime whose worker this thread is, if any.
thread_local const Runtime* t_worker_of = nullptr;

// "1.5" from whole=1, frac=500000000, scale=100000000: trailing zeros dropped.
std::string decimal(std::uint64_t whole, std::uint64_t frac, std::uint64_t scale) {
  std::string s = std::to_string(whole);
  if (frac == 0) return s;
  s += '.';
  while (frac > 0 && scale > 0) {
    s += static_cast<char>('0' + frac / scale);
    frac %= scale;
    scale /= 10;
  }
  return s;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const auto total = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  const std::uint64_t secs = total / 1'000'000'000;
  const std::uint64_t nanos = total % 1'000'000'000;
  if (secs > 0) return decimal(secs, nanos, 100'000'000) + "s";
  if (nanos >= 1'000'000) return decimal(nanos / 1'000'000, nanos % 1'000'000, 100'000) + "ms";
  if (nanos >= 1'000) return decimal(nanos / 1'000, nanos % 1'000, 100) + "µs";
  return std::to_string(nanos) + "ns";
}

std::string bound_expired_message(std::chrono::nanoseconds bound) {
  return fmt::format(
      "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary per-peer "
      "error",
      format_duration(bound));
}

Task<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // asio's own error category is a static that exit() destroys while
  // runtime threads go on: a cancelled sleep ends with ours.
  if (ec) throw std::system_error(detail::cancelled_code());
}

namespace detail {

// A parked task may be held by something that outlives its runtime (a
// thread of its own in a blocking call). Waking it posts to the runtime and
// so does destroying it, so both pass this gate: open while the runtime
// runs; closed, with its lock held, while the runtime's context is
// destroyed and for good after. The tearing-down thread itself passes, as
// the context drops its tasks.
struct RuntimeGate {
  std::shared_mutex mu;
  bool open = true;                     // guarded by mu
  std::atomic<std::thread::id> closer;  // the thread tearing down, once set
};

std::shared_ptr<RuntimeGate> gate_of(const Executor& ex) {
  if (t_worker_of == nullptr) return nullptr;
  const asio::execution_context& of_ex = asio::query(ex, asio::execution::context);
  if (&of_ex != &t_worker_of->ctx_) return nullptr;
  return t_worker_of->gate_;
}

// Once the context is gone, before the lock is released: a later thread
// may be given this one's id.
RuntimeTeardown::~RuntimeTeardown() {
  if (gate) gate->closer.store(std::thread::id(), std::memory_order_relaxed);
}

namespace {

class GatePass {
 public:
  explicit GatePass(RuntimeGate* g) {
    if (g == nullptr || g->closer.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
    lk_ = std::shared_lock(g->mu);
    ok_ = g->open;
  }
  explicit operator bool() const { return ok_; }

 private:
  std::shared_lock<std::shared_mutex> lk_;
  bool ok_ = true;
};

template <class Handler>
class ParkedHandler final : public Parked {
 public:
  ParkedHandler(Handler h, std::shared_ptr<RuntimeGate> gate) : gate_(std::move(gate)) {
    new (&h_) Handler(std::move(h));
  }
  ~ParkedHandler() override {
    if (!held_) return;
    // Past its runtime the task is left as it is: freeing it would post there.
    if (GatePass pass(gate_.get()); pass) h_.~Handler();
  }
  void resume(std::error_code ec) override {
    GatePass pass(gate_.get());
    if (!pass || !held_) return;
    held_ = false;
    auto ex = asio::get_associated_executor(h_);
    asio::post(ex, [h = std::move(h_), ec]() mutable { std::move(h)(ec); });
    h_.~Handler();
  }

 private:
  std::shared_ptr<RuntimeGate> gate_;
  bool held_ = true;
  union {
    Handler h_;
  };
};

struct CancelHook {
  std::function<void()> fn;
  void operator()(asio::cancellation_type_t) {
    if (fn) fn();
  }
};

struct SuspendInit {
  std::function<void(ParkedPtr)> park;
  std::function<void()> on_cancel;

  template <class Handler>
  void operator()(Handler&& handler) {
    using H = std::decay_t<Handler>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelHook>(CancelHook{std::move(on_cancel)});
    auto gate = gate_of(asio::get_associated_executor(handler));
    park(std::make_unique<ParkedHandler<H>>(std::forward<Handler>(handler), std::move(gate)));
  }
};

class ChildImpl final : public Child, public std::enable_shared_from_this<ChildImpl> {
 public:
  explicit ChildImpl(const Executor& ex) : strand_(asio::make_strand(ex)) {}

  void cancel() override {
    asio::post(strand_, [self = shared_from_this()] {
      if (!self->finished_) self->signal_.emit(asio::cancellation_type::terminal);
    });
  }

  asio::strand<Executor> strand_;
  asio::cancellation_signal signal_;  // strand_ only
  std::atomic<bool> finished_{false};
  // The bound's timer lives on a strand of its own, so that it expires on
  // time even while the task holds its strand (a blocking call in it).
  std::optional<asio::strand<Executor>> timer_strand_;
  std::optional<asio::steady_timer> timer_;  // timer_strand_ only
};

// The co_spawn completion. When the runtime drops the task unfinished, its
// destructor still tells `done` (when asked to).
class Completion {
 public:
  Completion(std::shared_ptr<ChildImpl> child, std::function<void(std::exception_ptr)> done,
             bool notify_abandoned)
      : child_(std::move(child)), done_(std::move(done)), notify_abandoned_(notify_abandoned) {}
  Completion(Completion&& o) noexcept
      : child_(std::move(o.child_)),
        done_(std::move(o.done_)),
        notify_abandoned_(o.notify_abandoned_) {
    o.done_ = nullptr;
  }
  Completion& operator=(Completion&&) = delete;
  ~Completion() {
    if (done_ && notify_abandoned_) {
      auto done = std::move(done_);
      done_ = nullptr;
      done(std::make_exception_ptr(Fatal("network runtime stopped before the task ended")));
    }
  }

  void operator()(std::exception_ptr e) {
    auto done = std::move(done_);
    done_ = nullptr;
    child_->finished_ = true;
    if (child_->timer_strand_) {
      asio::post(*child_->timer_strand_, [c = child_] {
        if (c->timer_) c->timer_->cancel();
      });
    }
    if (done) done(std::move(e));
  }

 private:
  std::shared_ptr<ChildImpl> child_;
  std::function<void(std::exception_ptr)> done_;
  bool notify_abandoned_;
};

}  // namespace

Task<void> suspend(std::function<void(ParkedPtr)>&& park, std::function<void()>&& on_cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      SuspendInit{std::move(park), std::move(on_cancel)}, asio::use_awaitable);
}

namespace {

// Waits on the child's timer; a sign of life since it was armed moves the
// deadline on instead of expiring. On the timer's strand.
void arm_bound(const std::shared_ptr<ChildImpl>& child, std::chrono::nanoseconds bound,
               std::shared_ptr<std::function<void()>> on_expiry, std::shared_ptr<Heard> heard) {
  child->timer_->async_wait([child, bound, on_expiry, heard](std::error_code ec) {
    if (ec || child->finished_) return;
    if (*heard) {
      const auto next = (*heard)() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound);
      if (next > std::chrono::steady_clock::now()) {
        child->timer_->expires_at(next);
        arm_bound(child, bound, on_expiry, heard);
        return;
      }
    }
    if (*on_expiry) (*on_expiry)();
    child->cancel();
  });
}

}  // namespace

std::shared_ptr<Child> launch(const Executor& ex, Task<void> task,
                              std::function<void(std::exception_ptr)> done,
                              std::optional<std::chrono::nanoseconds> bound,
                              std::function<void()> on_expiry, bool notify_abandoned, Heard heard) {
  auto child = std::make_shared<ChildImpl>(ex);
  if (bound) child->timer_strand_.emplace(asio::make_strand(ex));
  asio::co_spawn(child->strand_, std::move(task),
                 asio::bind_cancellation_slot(
                     child->signal_.slot(),
                     asio::bind_executor(child->strand_,
                                         Completion(child, std::move(done), notify_abandoned))));
  if (bound) {
    // Armed and cancelled on the timer's strand; a task that has ended by
    // then leaves no timer behind.
    asio::post(*child->timer_strand_, [child, d = *bound, on_expiry = std::move(on_expiry),
                                       heard = std::move(heard)]() mutable {
      if (child->finished_) return;
      child->timer_.emplace(*child->timer_strand_, d);
      arm_bound(child, d, std::make_shared<std::function<void()>>(std::move(on_expiry)),
                std::make_shared<Heard>(std::move(heard)));
    });
  }
  return child;
}

namespace {

class CancelledCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zyl.cancelled"; }
  std::string message(int) const override { return "Operation canceled"; }
};

}  // namespace

const std::error_code& cancelled_code() {
  // Leaked on purpose: never destroyed, for threads that outlive main.
  static const auto* code = new std::error_code(ECANCELED, *new CancelledCategory);
  return *code;
}

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& se) {
    return se.code() == asio::error::operation_aborted || se.code() == cancelled_code();
  } catch (...) {
    return false;
  }
}

std::string describe(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report_task_end(const std::exception_ptr& e) {
  if (!e || is_cancellation(e)) return;
  std::string line = "fatal: " + describe(e) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void forbid_on_worker(const char* what) {
  if (t_worker_of != nullptr) fatal(fmt::format("{} called on a network runtime worker", what));
}

bool Latch::settle(std::exception_ptr e) {
  ParkedPtr wake;
  {
    std::lock_guard lk(mu_);
    if (settled_) return false;
    settled_ = true;
    exception_ = std::move(e);
    wake = std::move(waiter_);
  }
  cv_.notify_all();
  if (wake) wake->resume({});
  return true;
}

bool Latch::settle_error(IoError e) {
  ParkedPtr wake;
  {
    std::lock_guard lk(mu_);
    if (settled_) return false;
    settled_ = true;
    error_ = std::move(e);
    wake = std::move(waiter_);
  }
  cv_.notify_all();
  if (wake) wake->resume({});
  return true;
}

std::exception_ptr Latch::take_exception() {
  std::lock_guard lk(mu_);
  return std::exchange(exception_, nullptr);
}

void Latch::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return settled_; });
}

Task<void> Latch::async_wait() {
  {
    std::lock_guard lk(mu_);
    if (settled_) co_return;
  }
  std::uint64_t gen = 0;
  std::function<void(detail::ParkedPtr)> park = [this, &gen](ParkedPtr p) {
    std::unique_lock lk(mu_);
    if (settled_) {
      lk.unlock();
      p->resume({});
      return;
    }
    if (waiter_) fatal("Latch awaited twice at once");
    gen = ++waiter_gen_;
    waiter_ = std::move(p);
  };
  std::function<void()> cancel = [this, &gen] {
    ParkedPtr p;
    {
      std::lock_guard lk(mu_);
      if (waiter_ && waiter_gen_ == gen) p = std::move(waiter_);
    }
    if (p) p->resume(::zyl::platform::detail::cancelled_code());
  };
  // Named first: g++ 12 destroys a capturing lambda written inside a
  // co_await expression twice.
  co_await suspend(std::move(park), std::move(cancel));
}

}  // namespace detail

// ---- Runtime ----------------------------------------------------------------

Runtime::Runtime(int concurrency) : gate_(std::make_shared<detail::RuntimeGate>()), ctx_(concurrency) {}

IoResult<std::unique_ptr<Runtime>> Runtime::start(const RuntimeOptions& opts) {
  if (opts.workers == 0)
    return io_error(ErrorKind::InvalidInput, "a runtime needs at least one worker thread");
  std::unique_ptr<Runtime> rt(new Runtime(static_cast<int>(opts.workers)));
  rt->work_.emplace(rt->ctx_.get_executor());
  std::string name = opts.thread_name.substr(0, 15);
  for (std::size_t i = 0; i < opts.workers; ++i) {
    try {
      rt->workers_.emplace_back([r = rt.get(), name] { r->worker_main(name); });
    } catch (const std::system_error& e) {
      // The destructor stops and joins the ones already started.
      return std::unexpected(
          IoError::from_errno(e.code().value(), "failed to spawn runtime worker"));
    }
  }
  return rt;
}

Runtime::~Runtime() {
  work_.reset();
  ctx_.stop();
  for (auto& t : workers_) t.join();
  teardown_.lock = std::unique_lock(gate_->mu);
  teardown_.gate = gate_;
  gate_->open = false;
  gate_->closer.store(std::this_thread::get_id(), std::memory_order_relaxed);
  // ctx_ goes last: its destructor drops the tasks that never ended.
}

bool Runtime::in_worker() const noexcept {
  return t_worker_of == this;
}

void Runtime::worker_main(std::string name) {
  pthread_setname_np(pthread_self(), name.c_str());
  t_worker_of = this;
  guard_thread([this] {
    // A handler that throws ends only itself: report and rejoin the pool.
    for (;;) {
      try {
        ctx_.run();
        return;
      } catch (...) {
        detail::report_task_end(std::current_exception());
      }
    }
  });
}

}  // namespace zyl::platform
