// A brain that keeps one connection for many transfers: each transfer's
// stream ends both ways and gives its credit back, so the 257th and later
// transfers land like the first.
#include <future>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "xfer.hpp"
#include "xfer/xfer_fixture.hpp"
#include "zyl/daemon/xfer.hpp"

namespace zyl::daemon::tests::xfer {
namespace {

namespace dx = zyl::daemon::xfer;
namespace fs = std::filesystem;
using dx::XferOutcome;

class ManyFetches : public testsupport::HomeTest {};

TEST_F(ManyFetches, a_thousand_sequential_small_fetches_on_one_connection_all_land) {
  auto nodes = start_two_nodes("zyl-xfer-many-");
  auto a = connect_brain(nodes.name_a);
  auto b = connect_brain(nodes.name_b);
  auto status_a = need(brain::net_status(a), "a status");
  std::uint64_t op = 1;
  const auto conn = need(brain::net_dial(b, status_a.addr, op++), "dial").conn_id;
  const fs::path root = dir_ / "root";
  testsupport::write_file(root / "small.txt", "a small file\n");
  std::vector<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = fmt::format("m{}", i);
    const fs::path dest = dir_ / "got" / fmt::format("{}.txt", i);
    auto fetched = std::async(std::launch::async, [&, id, dest, o = op++] {
      return dx::fetch(b, conn, "ling", "small.txt", dest, id, o, dir_ / "progress-b");
    });
    const auto s = wait_for_stream_excluding(a, seen);
    seen.push_back(s.stream_id);
    auto out = dx::serve(a, s.stream_id, "ling", s.remote_id_hex, 0, root, dir_ / "progress-a");
    ASSERT_TRUE(out) << i << ": " << out.error().message;
    EXPECT_EQ(*out, XferOutcome::sent(13)) << i << ": " << out->debug();
    auto got = fetched.get();
    ASSERT_TRUE(got) << i << ": " << got.error().message;
    ASSERT_EQ(testsupport::read_file(dest), "a small file\n") << i;
  }
}

}  // namespace
}  // namespace zyl::daemon::tests::xfer
