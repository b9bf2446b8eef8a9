// What the brains' send queues of one host hold together, however many
// brains send at once.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nethost/fixture.hpp"

using namespace zyl;
using namespace zyl::testsupport;
using namespace std::chrono_literals;

namespace {

// 64 queues send to a node that holds its streams for brains that never
// come, and so soon grants nothing more: the sends back up into the queues,
// which together never hold more than their bound. Each queue once took a
// floor of its own past it, so that the total grew with the brains sending.
TEST(NetHostSends, queues_sending_at_once_together_hold_at_most_their_bound) {
  constexpr int kQueues = 64;
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr int kPieces = 64;  // 4 MiB a queue
  auto o = loopback_options();
  o.backlog_budget = 4u << 20;
  auto b = keep_until_exit(nh::start(std::move(o)).value());
  auto a = keep_until_exit(nh::start(loopback_options()).value());
  a->set_op_bound(2s);
  const auto conn = a->dial(*nh::wrap_addr(b->local_addr())).value().conn_id;
  std::vector<std::uint64_t> streams;
  for (int i = 0; i < kQueues; ++i) streams.push_back(a->open_stream(conn).value());
  std::atomic<std::uint64_t> most{0};
  std::vector<std::thread> brains;
  for (int i = 0; i < kQueues; ++i)
    brains.emplace_back([&, i] {
      auto q = a->send_queue();
      for (int n = 0; n < kPieces; ++n) {
        q->push(streams[i], std::vector<std::uint8_t>(kPiece, 's'), false);
        // Taken: what the queues hold counts it.
        const std::uint64_t now = a->sends_queued();
        std::uint64_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
      }
      (void)q->failures(true);
    });
  for (auto& t : brains) t.join();
  EXPECT_LE(most.load(), nh::kSendQueueBytes + nh::kSendQueueReserve) << "the queues held " << most.load();
  EXPECT_GE(most.load(), nh::kSendQueueBytes / 2) << "the sends never backed up: " << most.load();
  EXPECT_EQ(a->sends_queued(), 0u);
}

}  // namespace
