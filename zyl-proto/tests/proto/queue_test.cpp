// BoundedQueue::recv_many: bursts taken in order within their caps; the
// lingering form that lets a batch gather; the weight bound of a weighted
// queue.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zyl/proto/queue.hpp"

using namespace zyl;

namespace {

std::size_t length(const std::string& s) { return s.size(); }

// Counted by items alone.
template <class T>
std::size_t recv_up_to(BoundedQueue<T>& q, std::vector<T>& out, std::size_t max_items) {
  return q.recv_many(out, max_items, [](const T&) { return std::size_t{0}; }, 0);
}

TEST(BoundedQueueRecvMany, takes_queued_items_in_order_within_item_and_weight_caps) {
  struct Case {
    std::vector<std::string> queued;
    std::size_t max_items;
    std::size_t max_weight;
    std::vector<std::string> first_batch;
  };
  const std::vector<Case> cases = {
      {{"a", "bb", "ccc"}, 64, 100, {"a", "bb", "ccc"}},
      {{"a", "bb", "ccc"}, 2, 100, {"a", "bb"}},
      {{"a", "bb", "ccc"}, 64, 3, {"a", "bb"}},
      // An item heavier than the cap still goes, alone.
      {{"xxxxx", "y"}, 64, 3, {"xxxxx"}},
      {{"a", "bb"}, 0, 100, {"a"}},
  };
  for (const auto& c : cases) {
    BoundedQueue<std::string> q(16);
    for (const auto& s : c.queued) ASSERT_EQ(q.try_send(s), SendResult::Sent);
    std::vector<std::string> out{"kept"};
    EXPECT_EQ(q.recv_many(out, c.max_items, length, c.max_weight), c.first_batch.size());
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.first_batch.begin(), c.first_batch.end());
    EXPECT_EQ(out, expected);
    EXPECT_EQ(q.size(), c.queued.size() - c.first_batch.size());
  }
}

TEST(BoundedQueueRecvMany, drains_what_was_queued_before_close_then_reports_the_end) {
  BoundedQueue<int> q(8);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(q.try_send(i), SendResult::Sent);
  q.close();
  std::vector<int> out;
  EXPECT_EQ(recv_up_to(q, out, 3), 3u);
  EXPECT_EQ(recv_up_to(q, out, 3), 2u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(recv_up_to(q, out, 3), 0u);
}

TEST(BoundedQueueRecvMany, frees_room_for_every_waiting_sender) {
  BoundedQueue<int> q(2);
  ASSERT_EQ(q.try_send(0), SendResult::Sent);
  ASSERT_EQ(q.try_send(1), SendResult::Sent);
  EXPECT_EQ(q.try_send(9), SendResult::Full);
  std::thread a([&] { EXPECT_TRUE(q.send(2)); });
  std::thread b([&] { EXPECT_TRUE(q.send(3)); });
  std::vector<int> out;
  while (out.size() < 4) ASSERT_GT(recv_up_to(q, out, 64), 0u);
  a.join();
  b.join();
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 1);
  EXPECT_EQ(out[2] + out[3], 5);
}

TEST(BoundedQueueRecvMany, waits_for_a_sender) {
  BoundedQueue<int> q(4);
  std::thread t([&] { EXPECT_EQ(q.try_send(7), SendResult::Sent); });
  std::vector<int> out;
  EXPECT_EQ(recv_up_to(q, out, 64), 1u);
  t.join();
  EXPECT_EQ(out, std::vector<int>{7});
}

// Lingers of an hour: the receiver returns in time only when the sender's
// min_items-th item or a close wakes it.
template <class T>
std::size_t recv_lingering(BoundedQueue<T>& q, std::vector<T>& out, std::size_t min_items,
                           std::chrono::milliseconds linger = std::chrono::hours(1)) {
  return q.recv_many_lingering(out, 64, [](const T&) { return std::size_t{0}; }, 0, min_items, linger);
}

TEST(BoundedQueueRecvManyLingering, the_min_items_th_item_wakes_the_receiver_with_the_whole_batch) {
  BoundedQueue<int> q(16);
  std::vector<int> out;
  std::thread r([&] { EXPECT_EQ(recv_lingering(q, out, 4), 4u); });
  for (int i = 0; i < 4; ++i) ASSERT_EQ(q.try_send(i), SendResult::Sent);
  r.join();
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3}));
  // The next batch gathers the same way, from blocking sends too.
  std::thread r2([&] { EXPECT_EQ(recv_lingering(q, out, 2), 2u); });
  ASSERT_TRUE(q.send(4));
  ASSERT_TRUE(q.send(5));
  r2.join();
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(BoundedQueueRecvManyLingering, fewer_items_go_once_the_linger_ends_or_the_queue_closes) {
  BoundedQueue<int> q(16);
  std::vector<int> out;
  ASSERT_EQ(q.try_send(1), SendResult::Sent);
  EXPECT_EQ(recv_lingering(q, out, 8, std::chrono::milliseconds(5)), 1u);
  EXPECT_EQ(out, std::vector<int>{1});

  ASSERT_EQ(q.try_send(2), SendResult::Sent);
  std::thread r([&] { EXPECT_EQ(recv_lingering(q, out, 8), 1u); });
  q.close();
  r.join();
  EXPECT_EQ(out, (std::vector<int>{1, 2}));
  EXPECT_EQ(recv_lingering(q, out, 8), 0u);
}

TEST(BoundedQueueRecvManyLingering, a_batch_that_cannot_reach_min_items_goes_with_the_final_item) {
  // min_items beyond the capacity: the queue never reaches it, so only the
  // end of the linger or the close lets the batch go.
  BoundedQueue<int> q(2);
  std::vector<int> out;
  std::thread r([&] { EXPECT_EQ(recv_lingering(q, out, 4), 3u); });
  ASSERT_EQ(q.try_send(1), SendResult::Sent);
  ASSERT_EQ(q.try_send(2), SendResult::Sent);
  EXPECT_EQ(q.try_send(3), SendResult::Full);
  ASSERT_TRUE(q.send_final(9));
  r.join();
  EXPECT_EQ(out, (std::vector<int>{1, 2, 9}));
  EXPECT_EQ(recv_lingering(q, out, 4), 0u);
}

TEST(BoundedQueueRecvManyLingering, a_prompt_item_ends_the_linger_with_what_gathered) {
  // Lingering from an empty queue (more is expected) and from a first item:
  // either way the prompt item wakes the receiver with everything queued.
  for (bool early : {false, true}) {
    BoundedQueue<int> q(16);
    std::vector<int> out;
    std::thread r([&] {
      EXPECT_EQ(q.recv_many_lingering(out, 64, [](const int&) { return std::size_t{0}; }, 0, 8,
                                      std::chrono::hours(1), early),
                3u);
    });
    ASSERT_EQ(q.try_send(1), SendResult::Sent);
    ASSERT_EQ(q.try_send(2), SendResult::Sent);
    ASSERT_EQ(q.try_send(3, 0, true), SendResult::Sent);
    r.join();
    EXPECT_EQ(out, (std::vector<int>{1, 2, 3})) << "early " << early;
    // A prompt item taken by a plain receive leaves no wake behind: the next
    // lingering receive still waits for its batch.
    ASSERT_EQ(q.try_send(4, 0, true), SendResult::Sent);
    EXPECT_EQ(q.recv_many(out, 64, [](const int&) { return std::size_t{0}; }, 0), 1u);
    std::thread r2([&] { EXPECT_EQ(recv_lingering(q, out, 2), 2u); });
    ASSERT_EQ(q.try_send(5), SendResult::Sent);
    ASSERT_EQ(q.try_send(6), SendResult::Sent);
    r2.join();
    EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  }
}

TEST(BoundedQueueRecvManyLingering, an_early_linger_ends_with_the_batch_the_close_or_the_time) {
  auto early = [](BoundedQueue<int>& q, std::vector<int>& out, std::chrono::milliseconds linger) {
    return q.recv_many_lingering(out, 64, [](const int&) { return std::size_t{0}; }, 0, 3, linger, true);
  };
  BoundedQueue<int> q(16);
  std::vector<int> out;
  std::thread r([&] { EXPECT_EQ(early(q, out, std::chrono::hours(1)), 3u); });
  for (int i = 0; i < 3; ++i) ASSERT_EQ(q.try_send(i), SendResult::Sent);
  r.join();
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2}));
  // An item that comes after the linger wakes the receiver alone, one that
  // comes within it goes once the linger ends: one item either way.
  std::thread r2([&] { EXPECT_EQ(early(q, out, std::chrono::milliseconds(1)), 1u); });
  ASSERT_EQ(q.try_send(3), SendResult::Sent);
  r2.join();
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3}));
  std::thread r3([&] { EXPECT_EQ(early(q, out, std::chrono::hours(1)), 0u); });
  q.close();
  r3.join();
}

TEST(BoundedQueue, a_final_item_goes_in_past_a_full_queue_and_closes_it) {
  BoundedQueue<int> q(2);
  ASSERT_EQ(q.try_send(1), SendResult::Sent);
  ASSERT_EQ(q.try_send(2), SendResult::Sent);
  EXPECT_EQ(q.try_send(3), SendResult::Full);
  EXPECT_TRUE(q.send_final(9));
  EXPECT_EQ(q.try_send(4), SendResult::Closed);
  EXPECT_FALSE(q.send_final(10));
  std::vector<int> got;
  while (auto v = q.recv()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 9}));
}

TEST(BoundedQueueWeight, holds_at_most_the_weight_bound_but_always_one_item) {
  BoundedQueue<std::string> q(8, 10);
  EXPECT_EQ(q.try_send("aaaaaa", 6), SendResult::Sent);
  EXPECT_EQ(q.try_send("bbbbb", 5), SendResult::Full);  // 11 > 10
  EXPECT_EQ(q.try_send("cccc", 4), SendResult::Sent);   // exactly 10
  EXPECT_EQ(q.try_send("", 1), SendResult::Full);
  EXPECT_EQ(q.weight(), 10u);
  // A waiting sender gets in once enough weight has left.
  std::thread t([&] { EXPECT_TRUE(q.send("bbbbb", 5)); });
  EXPECT_EQ(q.recv(), "aaaaaa");
  t.join();
  EXPECT_EQ(q.weight(), 9u);
  std::vector<std::string> out;
  EXPECT_EQ(q.recv_many(out, 64, length, 100), 2u);
  EXPECT_EQ(q.weight(), 0u);
  // Into an empty queue even an item beyond the bound passes, alone.
  EXPECT_EQ(q.try_send(std::string(50, 'x'), 50), SendResult::Sent);
  EXPECT_EQ(q.try_send("y", 1), SendResult::Full);
  q.close_and_clear();
  EXPECT_EQ(q.weight(), 0u);
  EXPECT_EQ(q.try_send("y", 1), SendResult::Closed);
}

}  // namespace
