// The runtime's async mutex and task set: order, try_lock, cancellation and completion order.
#include "helpers.hpp"

namespace zyl::platform::test {
namespace {

// Takes the lock, records its turn, and holds the lock until it reads one
// byte from `gate` (when given).
Task<void> lock_and_record(AsyncMutex* m, int i, std::vector<int>* order,
                           PipeReader* gate = nullptr) {
  auto g = co_await m->lock();
  order->push_back(i);  // under the async lock
  if (gate) {
    std::uint8_t b;
    (void)co_await gate->read_some({&b, 1});
  }
}

TEST_F(RuntimeTest, mutex_hands_the_lock_to_waiters_in_arrival_order) {
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::vector<int> order;
  auto [gate_in, gate] = duplex_pipe();
  TaskSet<void> set(rt->executor());
  for (int i = 0; i < 6; ++i) {
    set.spawn(lock_and_record(&m, i, &order, &gate.reader));
    wait_until([&] { return m.waiters() == static_cast<std::size_t>(i + 1); });
  }
  EXPECT_FALSE(m.try_lock());
  held.reset();
  // The lock went to the first waiter, which holds it at the gate: no barging.
  EXPECT_FALSE(m.try_lock());
  std::vector<std::uint8_t> opens(6, 0);
  ASSERT_TRUE(block_on(*rt, gate_in.writer.write_all(opens)));
  while (auto o = block_on(*rt, set.next())) EXPECT_TRUE(*o);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(m.locked());
  EXPECT_TRUE(m.try_lock());
}

TEST_F(RuntimeTest, mutex_try_lock_fails_while_held_and_the_guard_releases) {
  AsyncMutex m;
  {
    auto g = block_on(*rt, m.lock());
    EXPECT_TRUE(g);
    EXPECT_TRUE(m.locked());
    EXPECT_FALSE(m.try_lock());
    AsyncMutex::Guard moved = std::move(g);
    EXPECT_FALSE(g);
    EXPECT_TRUE(m.locked());
  }
  EXPECT_FALSE(m.locked());
  auto t = m.try_lock();
  ASSERT_TRUE(t);
  t->unlock();
  t->unlock();  // a second unlock does nothing
  EXPECT_FALSE(m.locked());
}

TEST_F(RuntimeTest, cancelled_mutex_waiter_leaves_the_queue_without_taking_the_lock) {
  AsyncMutex m;
  auto held = m.try_lock();
  std::vector<int> order;
  TaskSet<void> first(rt->executor());
  first.spawn(lock_and_record(&m, 1, &order));
  wait_until([&] { return m.waiters() == 1; });
  auto r = block_on_bounded(
      *rt,
      [](AsyncMutex* mu) -> Task<IoStatus> {
        (void)co_await mu->lock();
        co_return IoStatus{};
      }(&m),
      20ms);
  EXPECT_FALSE(r);
  wait_until([&] { return m.waiters() == 1; });  // the cancelled one has left
  held.reset();
  while (auto o = block_on(*rt, first.next())) EXPECT_TRUE(*o);
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_TRUE(m.try_lock());
}

// ---- task sets --------------------------------------------------------------

Task<int> read_tag(PipeReader* r, std::shared_ptr<std::promise<void>> cleaned) {
  Cleanup c{std::move(cleaned)};
  std::uint8_t b = 0;
  auto n = co_await r->read_some({&b, 1});
  co_return n.value() == 1 ? b : -1;
}

void send_byte(Runtime& rt, PipeWriter& w, std::uint8_t v) {
  ASSERT_TRUE(block_on(rt, w.write_all({&v, 1})));
}

TEST_F(RuntimeTest, task_set_yields_outcomes_in_completion_order) {
  std::vector<std::pair<PipeEnd, PipeEnd>> pipes;
  for (int i = 0; i < 3; ++i) pipes.push_back(duplex_pipe());
  TaskSet<int> set(rt->executor());
  for (auto& p : pipes) set.spawn(read_tag(&p.second.reader, nullptr));
  EXPECT_EQ(set.size(), 3u);
  for (int i : {2, 0, 1}) {
    send_byte(*rt, pipes[i].first.writer, static_cast<std::uint8_t>(10 + i));
    auto o = block_on(*rt, set.next());
    ASSERT_TRUE(o);
    EXPECT_EQ(o->value(), 10 + i);
  }
  EXPECT_FALSE(block_on(*rt, set.next()).has_value());
  EXPECT_EQ(set.size(), 0u);
}

TEST_F(RuntimeTest, dropping_a_task_set_aborts_the_tasks_still_running) {
  auto [a, b] = duplex_pipe();
  auto [c, d] = duplex_pipe();
  auto cleaned1 = make_signal();
  auto cleaned2 = make_signal();
  auto f1 = cleaned1->get_future();
  auto f2 = cleaned2->get_future();
  {
    TaskSet<int> set(rt->executor());
    set.spawn(read_tag(&b.reader, cleaned1));
    set.spawn(read_tag(&d.reader, cleaned2));
    send_byte(*rt, a.writer, 1);
    EXPECT_EQ(block_on(*rt, set.next())->value(), 1);
  }
  f1.get();
  f2.get();  // the one still waiting was cancelled
  // Nothing consumes the pipe any more: the byte stays buffered.
  send_byte(*rt, c.writer, 2);
  EXPECT_EQ(d.reader.buffered(), 1u);
}

TEST_F(RuntimeTest, task_set_abort_all_wakes_a_waiting_next_with_none) {
  auto [a, b] = duplex_pipe();
  auto cleaned = make_signal();
  auto gone = cleaned->get_future();
  TaskSet<int> set(rt->executor());
  set.spawn(read_tag(&b.reader, cleaned));
  auto waiter = std::async(std::launch::async, [&] { return block_on(*rt, set.next()); });
  set.abort_all();
  EXPECT_FALSE(waiter.get().has_value());
  EXPECT_EQ(set.size(), 0u);
  // The aborted task reads the pipe until the runtime has destroyed it.
  gone.get();
  // The set takes new tasks after an abort.
  set.spawn([]() -> Task<int> { co_return 9; }());
  EXPECT_EQ(block_on(*rt, set.next())->value(), 9);
}

Task<int> fail_with(const char* text) {
  co_await sleep_for(0ms);
  fatal(text);
}

TEST_F(RuntimeTest, task_set_reports_a_failed_task_and_keeps_the_others) {
  StderrCapture cap;
  auto [a, b] = duplex_pipe();
  TaskSet<int> set(rt->executor());
  set.spawn(read_tag(&b.reader, nullptr));
  set.spawn(fail_with("poisoned table"));
  auto o = block_on(*rt, set.next());
  ASSERT_TRUE(o);
  ASSERT_FALSE(*o);
  EXPECT_EQ(o->error().message, "poisoned table");
  EXPECT_NE(cap.text().find("fatal: poisoned table\n"), std::string::npos);
  send_byte(*rt, a.writer, 4);
  EXPECT_EQ(block_on(*rt, set.next())->value(), 4);
}

}  // namespace
}  // namespace zyl::platform::test
