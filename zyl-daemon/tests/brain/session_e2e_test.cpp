// A terminal session driven through the brain client from end to end.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/sockdir.hpp"
#include "zyl/daemon/brain.hpp"
#include "zyl/daemon/broker.hpp"
#include "zyl/proto/fatal.hpp"

using namespace zyl;
using namespace zyl::daemon;

namespace {

TEST(BrainSession, spawned_echo_delivers_its_output_and_exit) {
  const auto dir = testsupport::temp_dir("brain-e2e");
  ::setenv("ZYL_HOME", (dir / "home").c_str(), 1);
  const std::string name = testsupport::socket_name("e2e");
  auto b = broker::bind_default(name, dir / "effects.log", nullptr);
  ASSERT_TRUE(b) << b.error().message;
  spawn_detached([b = *b] { (void)broker::serve(b); });
  auto c = brain::connect(name, 1);
  ASSERT_TRUE(c) << c.error().message;

  ASSERT_TRUE(brain::send_op(
      *c, "spawn", json::Value{{"program", "echo"}, {"args", {"hi"}}, {"rows", 24}, {"cols", 80}}));
  // A broker that goes quiet fails the test instead of hanging it.
  ASSERT_TRUE(
      std::get<brain::Direct>(c->channel).stream.set_read_timeout(std::chrono::seconds(10)));
  // Output and even the exit can come before "spawned"; the exit is written
  // by its watcher while output goes through the subscriber's queue, so
  // output may also follow it.
  std::optional<std::uint64_t> session;
  std::optional<msg::ExitEvent> exit;
  std::string output;
  while (!session || !exit || output.find("hi") == std::string::npos) {
    auto ev = brain::next_event(*c);
    ASSERT_TRUE(ev) << ev.error().message;
    if (auto* e = std::get_if<msg::ErrorEvent>(&*ev)) FAIL() << e->message;
    if (auto* s = std::get_if<msg::Spawned>(&*ev)) session = s->session_id;
    if (auto* o = std::get_if<msg::OutputChunk>(&*ev))
      output.append(o->data.begin(), o->data.end());
    if (auto* x = std::get_if<msg::ExitEvent>(&*ev)) exit = *x;
  }
  EXPECT_EQ(exit->session_id, *session);
  EXPECT_EQ(exit->code, 0);
}

}  // namespace
