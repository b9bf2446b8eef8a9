// Sessions under programs and brains that stop reading: no thread, descriptor
// or other brain is held up by them.
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "term_client.hpp"

using namespace termtest;

namespace {

std::vector<std::string> sh(std::string script) { return {"sh", "-c", std::move(script)}; }

class Stuck : public Terminal {
 protected:
  std::string flag() const { return (dir_ / "flag").string(); }
  bool flag_set() const { return std::filesystem::exists(dir_ / "flag"); }
};

TEST_F(Stuck, a_program_that_stops_reading_gives_back_every_thread_and_descriptor_after_kill) {
  struct Case {
    const char* what;
    std::string script;
    const char* after;  // output that must still arrive while input waits
  };
  const Case cases[] = {
      {"stops reading", "stty -icanon -echo; printf ready; exec sleep 1000", nullptr},
      {"asks for the cursor without reading",
       "stty -icanon -echo; printf ready; while [ ! -e " + flag() +
           " ]; do sleep 0.01; done; printf '\\033[6n'; printf after-query; exec sleep 1000",
       "after-query"},
  };
  auto b = brain();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir_ / "flag");
    (void)b.sessions();  // the connection's thread is running
    const std::size_t fds_before = open_fds(), threads_before = threads();
    const std::uint64_t id = b.spawn(sh(c.script));
    ASSERT_TRUE(b.wait_output("ready"));
    // Far more than the terminal holds: the input writer is left waiting.
    const std::string piece(64 * 1024, 'i');
    for (int i = 0; i < 16; ++i) b.input(id, piece);
    (void)b.sessions();  // every input is queued
    if (c.after) {
      std::ofstream(flag()).put('1');
      EXPECT_TRUE(b.wait_output(c.after));  // the output is not frozen
    }
    json::Value k = json::Value::object();
    k["session_id"] = id;
    b.send("kill", std::move(k));
    EXPECT_EQ(b.exit_code(id), 128 + 9);
    EXPECT_TRUE(eventually([&] { return threads() <= threads_before && open_fds() <= fds_before; }))
        << "threads " << threads() << " (before " << threads_before << "), descriptors " << open_fds()
        << " (before " << fds_before << ")";
  }
}

TEST_F(Stuck, exit_follows_the_last_output_of_every_session) {
  constexpr int kSessions = 40;
  auto b = brain();
  for (int i = 0; i < kSessions; ++i) b.send("spawn", [] {
      json::Value p = json::Value::object();
      p["program"] = "sh";
      p["args"] = json::Value::array({"-c", "echo hello; exit 3"});
      p["rows"] = 24;
      p["cols"] = 80;
      p["endpoint"] = "";
      return p;
    }());
  std::map<std::uint64_t, std::string> out;
  std::map<std::uint64_t, std::int32_t> exits;
  while (exits.size() < static_cast<std::size_t>(kSessions)) {
    auto e = b.next();
    ASSERT_TRUE(e);
    if (e->kind == "output") {
      auto o = json::read_record<msg::OutputEvent>(e->payload);
      ASSERT_TRUE(o);
      EXPECT_FALSE(exits.contains(o->session_id)) << "output after exit";
      auto bytes = base64::decode(o->data_b64);
      out[o->session_id].append(bytes->begin(), bytes->end());
    } else if (e->kind == "exit") {
      auto x = json::read_record<msg::ExitEvent>(e->payload);
      ASSERT_TRUE(x);
      EXPECT_NE(out[x->session_id].find("hello"), std::string::npos) << "session " << x->session_id;
      exits[x->session_id] = x->code.value_or(-1);
    }
  }
  for (const auto& [id, code] : exits) EXPECT_EQ(code, 3) << id;
}

TEST_F(Stuck, a_brain_that_stops_reading_holds_up_no_other_brains_exit) {
  auto ctl = brain();
  // A flood that fills the controller's socket, then a wait for a line.
  const std::uint64_t id =
      ctl.spawn(sh("head -c 3000000 /dev/zero; touch " + flag() + "; read x; exit 3"));
  ASSERT_TRUE(eventually([&] { return flag_set(); }));
  auto viewer = brain();
  EXPECT_EQ(viewer.subscribe(id, "viewer", std::nullopt, std::uint64_t{1} << 62), "viewer");
  ctl.input(id, "go\n");  // the controller writes, but never reads
  EXPECT_EQ(viewer.exit_code(id), 3);
}

TEST_F(Stuck, a_brain_that_stops_reading_is_cut_off_after_the_send_deadline) {
  broker_->send_deadline_ms.store(300);
  auto ctl = brain();
  (void)ctl.sessions();  // the connection's thread is running
  const std::size_t before = threads();
  ctl.spawn(sh("head -c 3000000 /dev/zero; touch " + flag() + "; exec sleep 1000"));
  ASSERT_TRUE(eventually([&] { return flag_set(); }));
  // Reader, input writer, exit watcher, and the controller's writer until
  // its write gives up.
  EXPECT_TRUE(eventually([&] { return threads() <= before + 3; })) << threads() << " threads, " << before << " before";
  // What was sent arrives, then the end of the stream, not a wait.
  for (;;) {
    auto e = codec::read_frame(ctl.s);
    if (e) continue;
    EXPECT_NE(e.error().kind, ErrorKind::TimedOut) << e.error().message;
    break;
  }
  auto other = brain();
  json::Value k = json::Value::object();
  k["session_id"] = 1;
  other.send("kill", std::move(k));
  (void)other.sessions();
}

}  // namespace
