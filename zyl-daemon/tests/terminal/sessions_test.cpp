// Terminal sessions end to end: real pseudo-terminals behind a real broker
// socket.
#include <malloc.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "support/nofile.hpp"
#include "term_client.hpp"
#include "zyl/platform/stderr.hpp"
#include "zyl/store/info.hpp"
#include "zyl/store/perch.hpp"

using namespace termtest;

namespace {

std::vector<std::string> sh(std::string script) { return {"sh", "-c", std::move(script)}; }

bool listed(Brain& b, std::uint64_t id) {
  auto rows = b.sessions();
  return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.session_id == id; });
}

TEST_F(Terminal, spawn_streams_output_and_reports_exit_codes_and_signals) {
  struct Case {
    std::vector<std::string> argv;
    std::string out;
    std::int32_t code;
  };
  const std::vector<Case> cases = {
      {sh("printf 'hello-out'; exit 3"), "hello-out", 3},
      {sh("printf 'fine'"), "fine", 0},
      {sh("printf 'killed'; kill -9 $$"), "killed", 128 + 9},
      {sh("printf 'termed'; kill -TERM $$"), "termed", 128 + 15},
  };
  auto b = brain();
  for (const auto& c : cases) {
    const std::uint64_t id = b.spawn(c.argv);
    EXPECT_EQ(b.exit_code(id), c.code) << c.argv[2];
    EXPECT_TRUE(b.wait_output(c.out)) << c.argv[2];
    // The entry is gone before "exit" is written.
    EXPECT_FALSE(listed(b, id)) << c.argv[2];
  }
}

TEST_F(Terminal, first_sessions_count_from_one_and_a_failed_spawn_is_one_error) {
  auto b = brain();
  EXPECT_EQ(b.spawn({"true"}), 1u);
  EXPECT_EQ(b.exit_code(1), 0);
  json::Value p = json::Value::object();
  p["program"] = "/nonexistent/zyl-no-such-program";
  p["rows"] = 24;
  p["cols"] = 80;
  b.send("spawn", std::move(p));
  EXPECT_EQ(b.error().rfind("spawn failed: ", 0), 0u);
  EXPECT_EQ(b.spawn({"true"}), 2u);
}

TEST_F(Terminal, two_hundred_programs_that_exit_at_once_leave_no_entries) {
  constexpr int kBrains = 10, kEach = 20;
  std::vector<Brain> brains;
  for (int i = 0; i < kBrains; ++i) brains.push_back(brain());
  std::vector<std::thread> threads;
  for (auto& b : brains)
    threads.emplace_back([&b] {
      std::vector<std::uint64_t> ids;
      for (int i = 0; i < kEach; ++i) ids.push_back(b.spawn({"true"}));
      for (auto id : ids) EXPECT_EQ(b.exit_code(id), 0);
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(brains[0].sessions().empty());
}

TEST_F(Terminal, a_connection_that_asks_again_and_again_holds_no_more_memory_for_it) {
  auto owner = brain();
  const std::uint64_t id = owner.spawn(sh("exec sleep 1000"));
  EXPECT_EQ(owner.subscribe(id, "take", "owner"), "controller");
  auto c = brain();
  // Each request is refused (the session is controlled), so none starts a
  // thread or keeps a seat: whatever stays allocated is the connection's
  // bookkeeping.
  std::string batch;
  for (int i = 0; i < 1000; ++i) {
    json::Value p = json::Value::object();
    p["session_id"] = id;
    p["from_seq"] = 0;
    p["intent"] = "control";
    p["by"] = "x";
    batch += *codec::encode_frame(Envelope::make("subscribe", std::move(p)));
  }
  auto round = [&] {
    ASSERT_TRUE(c.s.write_all(batch.data(), batch.size()));
    for (int i = 0; i < 1000; ++i) {
      auto r = c.wait("subscribed");
      ASSERT_EQ(r.payload["role"].get<std::string>(), "busy_controlled");
    }
  };
  // Heap and mapped blocks: a large array is mapped on its own.
  auto in_use = [] {
    const auto m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  round();
  const std::size_t before = in_use();
  for (int i = 0; i < 200; ++i) round();
  const std::size_t after = in_use();
  EXPECT_LT(after, before + (std::size_t{1} << 20)) << "grew by " << (after - before) << " bytes";
  json::Value k = json::Value::object();
  k["session_id"] = id;
  owner.send("kill", std::move(k));
  EXPECT_EQ(owner.exit_code(id), 128 + 9);
}

TEST_F(Terminal, resize_is_for_the_controller_and_viewers_hear_the_new_size) {
  auto ctl = brain();
  auto viewer = brain();
  const std::uint64_t id = ctl.spawn(sh("stty size; read x; stty size; read y"), 24, 80);
  ASSERT_TRUE(ctl.wait_output("24 80"));

  EXPECT_EQ(viewer.subscribe(id, "viewer"), "viewer");
  auto first = viewer.wait("size");
  EXPECT_EQ(json::dump(first.payload), R"({"session_id":)" + std::to_string(id) + R"(,"rows":24,"cols":80})");

  json::Value r = json::Value::object();
  r["session_id"] = id;
  r["rows"] = 40;
  r["cols"] = 100;
  viewer.send("resize", r);
  EXPECT_EQ(viewer.error(), "resize is controller-exclusive: only the interactive controller may resize");

  ctl.send("resize", r);
  auto size = viewer.wait("size");
  EXPECT_EQ(json::dump(size.payload), R"({"session_id":)" + std::to_string(id) + R"(,"rows":40,"cols":100})");
  ctl.input(id, "\n");
  EXPECT_TRUE(ctl.wait_output("40 100"));
  ctl.input(id, "\n");
  EXPECT_EQ(ctl.exit_code(id), 0);
  // The controller never got a "size" event.
  for (const auto& e : ctl.pending) EXPECT_NE(e.kind, "size");
}

TEST_F(Terminal, kill_from_another_connection_ends_the_program) {
  auto ctl = brain();
  auto other = brain();
  const std::uint64_t id = ctl.spawn({"cat"});
  json::Value k = json::Value::object();
  k["session_id"] = id;
  other.send("kill", k);
  EXPECT_EQ(ctl.exit_code(id), 128 + 9);
  EXPECT_FALSE(listed(ctl, id));
  other.send("kill", k);
  EXPECT_EQ(other.error(), "no such session " + std::to_string(id));
  ctl.input(id, "x", 5);
  EXPECT_EQ(ctl.error(), "no such session " + std::to_string(id));
}

TEST_F(Terminal, input_with_an_op_id_applies_once_and_acknowledges) {
  auto b = brain();
  const std::uint64_t id = b.spawn({"cat"});
  b.input(id, "one\n", 1);
  auto a1 = b.wait("applied");
  EXPECT_EQ(json::dump(a1.payload), R"({"session_id":)" + std::to_string(id) + R"(,"op_id":1,"applied_now":true})");
  // The echo, then cat's copy: cat is running, so later lines come in pairs.
  ASSERT_TRUE(b.wait_output("one\r\none\r\n"));
  b.input(id, "one\n", 1);
  auto a2 = b.wait("applied");
  EXPECT_EQ(a2.payload["applied_now"], false);
  b.input(id, "two\n");  // no op_id: no reply
  ASSERT_TRUE(b.wait_output("two\r\ntwo\r\n"));  // echo, then cat
  std::size_t ones = 0;
  for (std::size_t p = b.output.find("one"); p != std::string::npos; p = b.output.find("one", p + 1)) ++ones;
  EXPECT_EQ(ones, 2u);
  for (const auto& e : b.pending) EXPECT_NE(e.kind, "applied");
}

// A spawn that finds no descriptor left says so, and the next one, with
// descriptors back, works. Runs in a child, whose limit it lowers.
TEST(TerminalLimits, a_spawn_without_descriptors_left_says_so) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers need the descriptors this test takes away";
#endif
  const std::string name = testsupport::socket_name("nofd");
  const auto dir = testsupport::temp_dir("zyl-nofd");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto b = broker::bind_default(name, dir / "effects.log", nullptr);
    if (!b) ::_exit(10);
    spawn_detached([b = *b] { (void)broker::serve(b); });
    auto s = transport::connect(name);
    if (!s || !transport::send_hello(*s, frame::Role::Brain)) ::_exit(11);
    Brain brain{std::move(*s), {}, {}};
    (void)brain.sessions();  // the broker serves this connection
    testsupport::NoNewDescriptors none;
    json::Value p = json::Value::object();
    p["program"] = "true";
    p["args"] = json::Value::array();
    p["rows"] = 24;
    p["cols"] = 80;
    p["endpoint"] = "";
    brain.send("spawn", p);
    const std::string error = brain.error();
    none.end();
    if (error.rfind("spawn failed: ", 0) != 0 || error.find("too many open files") == std::string::npos) {
      platform::write_stderr(error + "\n");
      ::_exit(12);
    }
    brain.send("spawn", p);
    if (brain.wait("spawned").kind != "spawned") ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Terminal, an_ended_sessions_op_ids_leave_the_journal_while_a_live_ones_apply_once) {
  auto b = brain();
  const std::uint64_t ended = b.spawn({"cat"});
  const std::uint64_t live = b.spawn({"cat"});
  for (std::uint64_t op = 1; op <= 3; ++op) {
    b.input(ended, "x\n", op);
    EXPECT_EQ(b.wait("applied").payload["applied_now"], true);
  }
  b.input(live, "y\n", 1);
  EXPECT_EQ(b.wait("applied").payload["applied_now"], true);
  EXPECT_EQ(broker_->journal->memory_keys(), 4u);

  json::Value k = json::Value::object();
  k["session_id"] = ended;
  b.send("kill", k);
  EXPECT_EQ(b.exit_code(ended), 128 + 9);
  // The watcher lets go of the keys before it sends "exit".
  EXPECT_EQ(broker_->journal->memory_keys(), 1u);
  EXPECT_FALSE(broker_->journal->is_done(ended, 1));
  b.input(live, "y\n", 1);
  EXPECT_EQ(b.wait("applied").payload["applied_now"], false);
}

// Reports how many bytes it read once it has read `n`, in raw mode so that
// every byte counts and none is echoed; with a `flag`, it reads nothing
// until that file exists.
std::vector<std::string> counter(std::size_t n, const std::filesystem::path& flag = {}) {
  const std::string wait = flag.empty() ? "" : "while [ ! -e '" + flag.string() + "' ]; do sleep 0.01; done; ";
  return sh("stty raw -echo; printf READY; " + wait + "printf 'read %s.' \"$(head -c " + std::to_string(n) +
            " | wc -c)\"");
}
std::string counted(std::size_t n) { return "read " + std::to_string(n) + "."; }

// A translator script, runnable from the test's folder.
std::string translator(const std::filesystem::path& dir, const std::string& name) {
  const auto to = dir / name;
  std::filesystem::copy_file(std::filesystem::path(ZYL_TEST_FIXTURES) / name, to,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms(0755));
  return to.string();
}

bool logged(const std::filesystem::path& log, std::string_view text) {
  std::ifstream in(log);
  for (std::string l; std::getline(in, l);)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Input answered as applied or delivered reaches the program whole.
TEST_F(Terminal, one_input_larger_than_the_byte_bound_into_an_idle_session_arrives_whole) {
  constexpr std::size_t n = std::size_t{5} << 20;
  auto b = brain();
  const std::uint64_t id = b.spawn(counter(n));
  ASSERT_TRUE(b.wait_output("READY"));
  b.input(id, std::string(n, 'i'), 1);
  EXPECT_EQ(b.wait("applied").payload["applied_now"], true);
  ASSERT_TRUE(b.wait_output(counted(n))) << b.output;
  EXPECT_EQ(b.exit_code(id), 0);
}

TEST_F(Terminal, input_held_during_an_injection_arrives_whole_behind_bytes_still_queued) {
  const auto log = dir_ / "log";
  ::setenv("ZYL_FIXTURE_LOG", log.c_str(), 1);
  ::setenv("ZYL_INJECT_COMMIT_DEADLINE_MS", "120000", 1);
  constexpr std::size_t mib = std::size_t{1} << 20;
  const std::size_t total = mib + std::string_view("typed").size() + 5 * mib;
  const auto flag = dir_ / "go";
  auto b = brain();
  const std::uint64_t id = b.spawn(counter(total, flag), 24, 80, "ep-hold", translator(dir_, "hold_input.sh"));
  ASSERT_TRUE(b.wait_output("READY"));
  // It waits in the terminal's write, so the release below finds bytes ahead.
  b.input(id, std::string(mib, 'a'), 1);
  EXPECT_EQ(b.wait("applied").payload["applied_now"], true);
  EXPECT_TRUE(b.endpoint_input("ep-hold", "hold"));
  // The injection is gated from before its event was sent.
  ASSERT_TRUE(eventually([&] { return logged(log, R"("envelope":"hold")"); }));
  // Held whole though past the byte bound, since nothing is held ahead of it.
  b.input(id, std::string(5 * mib, 'b'), 2);
  EXPECT_EQ(b.wait("applied").payload["applied_now"], true);
  for (std::uint64_t op = 3; op <= 6; ++op) {
    b.input(id, "", op);
    EXPECT_EQ(b.wait("applied").payload["applied_now"], true) << op;
  }
  b.input(id, "");  // the sixth notice: the translator types and commits
  // The next injection starts only once the held input was released.
  EXPECT_TRUE(b.endpoint_input("ep-hold", "next"));
  ASSERT_TRUE(eventually([&] { return logged(log, R"("envelope":"next")"); }));
  std::ofstream(flag).put('1');
  ASSERT_TRUE(b.wait_output(counted(total))) << b.output;
  EXPECT_EQ(b.exit_code(id), 0);
  ::unsetenv("ZYL_INJECT_COMMIT_DEADLINE_MS");
  ::unsetenv("ZYL_FIXTURE_LOG");
}

TEST_F(Terminal, an_endpoint_input_longer_than_a_mebibyte_is_typed_back_whole) {
  ::setenv("ZYL_INJECT_COMMIT_DEADLINE_MS", "120000", 1);
  constexpr std::size_t n = 1'200'000;
  platform::StderrCapture err;
  auto b = brain();
  const std::uint64_t id = b.spawn(counter(n), 24, 80, "ep-echo", translator(dir_, "echo_text.sh"));
  ASSERT_TRUE(b.wait_output("READY"));
  EXPECT_TRUE(b.endpoint_input("ep-echo", std::string(n, 'e')));
  ASSERT_TRUE(b.wait_output(counted(n))) << b.output;
  EXPECT_EQ(b.exit_code(id), 0);
  EXPECT_EQ(err.text().find("TRANSLATION_FAULT"), std::string::npos) << err.text();
  ::unsetenv("ZYL_INJECT_COMMIT_DEADLINE_MS");
}

TEST_F(Terminal, unsubscribe_of_an_unknown_session_writes_a_debug_line_and_succeeds) {
  auto b = brain();
  platform::StderrCapture cap;
  json::Value u = json::Value::object();
  u["session_id"] = 777;
  b.send("unsubscribe", u);
  EXPECT_TRUE(b.sessions().empty());  // no error came before the reply
  EXPECT_NE(cap.text().find("DBG unsubscribe: no session 777\n"), std::string::npos);
  for (const auto& e : b.pending) EXPECT_NE(e.kind, "error");
}

TEST_F(Terminal, the_child_inherits_no_descriptor_but_its_terminal) {
  auto b = brain();
  const std::uint64_t id = b.spawn(sh("for f in /proc/$$/fd/*; do [ -e \"$f\" ] && printf '<%s>' \"${f##*/}\"; done; printf '<end>'"));
  EXPECT_EQ(b.exit_code(id), 0);
  ASSERT_TRUE(b.wait_output("<end>"));
  std::set<std::string> fds;
  for (std::size_t p = b.output.find('<'); p != std::string::npos; p = b.output.find('<', p + 1))
    fds.insert(b.output.substr(p + 1, b.output.find('>', p) - p - 1));
  // The shell's glob has closed its folder by the time the test runs.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "end"}));
}

TEST_F(Terminal, a_viewer_that_never_reads_is_evicted_while_the_controller_keeps_flowing) {
  auto ctl = brain();
  auto viewer = brain();
  const std::uint64_t id = ctl.spawn(sh("read go; head -c 16777216 /dev/zero; printf END-OF-DATA"));
  EXPECT_EQ(viewer.subscribe(id, "viewer"), "viewer");
  ctl.input(id, "\n");
  EXPECT_EQ(ctl.exit_code(id), 0);
  EXPECT_TRUE(ctl.wait_output("END-OF-DATA"));
  // Only now does the viewer read: what its queue held, then the eviction.
  auto ev = viewer.wait("viewer_evicted");
  EXPECT_EQ(json::dump(ev.payload), R"({"session_id":)" + std::to_string(id) + "}");
  EXPECT_EQ(viewer.output.find("END-OF-DATA"), std::string::npos);
}

TEST_F(Terminal, a_subscriber_replays_the_backlog_and_the_listing_shows_its_resume_point) {
  auto first = brain();
  const std::uint64_t id = first.spawn(sh("printf 'ab-cd'; read x"));
  ASSERT_TRUE(first.wait_output("ab-cd"));
  // The spawner leaves; the session runs on without a controller.
  { auto gone = std::move(first); }
  auto second = brain();
  for (;;) {  // the clean-up of the first connection runs on its own thread
    auto rows = second.sessions();
    ASSERT_EQ(rows.size(), 1u);
    if (!rows[0].controller_by) break;
  }
  EXPECT_EQ(second.subscribe(id, "control", std::string("bob")), "controller");
  ASSERT_TRUE(second.wait_output("ab-cd"));
  auto rows = second.sessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].controller_by, "bob");
  EXPECT_GE(rows[0].resume_seq, 1u);
  second.input(id, "\n");
  EXPECT_EQ(second.exit_code(id), 0);
}

// ---- the session information file ----

class TerminalInfo : public Terminal {
 protected:
  void SetUp() override {
    home_ = testsupport::temp_dir("zyl-term-home");
    ::setenv("ZYL_HOME", home_.c_str(), 1);
    Terminal::SetUp();
  }
  std::filesystem::path perch(std::string_view endpoint) {
    auto dir = store::perch::endpoint_perch_dir(endpoint);
    EXPECT_TRUE(dir);
    std::filesystem::create_directories(*dir);
    store::InfoJson info;
    info.id = std::string(endpoint);
    info.started = "now";
    info.pid = store::PidValue(std::uint32_t{1});
    info.session_id = "s";
    info.state = "running";
    EXPECT_TRUE(store::info::write_info(*dir, info));
    return *dir;
  }
  std::filesystem::path home_;
};

TEST_F(TerminalInfo, driven_by_and_viewer_count_follow_the_subscriptions) {
  const auto dir = perch("ep-info");
  auto spawner = brain();
  auto alice = brain();
  auto viewer = brain();
  const std::uint64_t id = spawner.spawn({"cat"}, 24, 80, "ep-info");
  auto info = [&] { return store::info::read_info(dir); };
  ASSERT_TRUE(info());
  EXPECT_EQ(info()->driven_by, std::nullopt);
  EXPECT_EQ(alice.subscribe(id, "control", std::string("alice")), "controller");
  EXPECT_EQ(info()->driven_by, "alice");
  EXPECT_EQ(viewer.subscribe(id, "viewer"), "viewer");
  EXPECT_EQ(viewer.subscribe(id, "viewer"), "viewer");
  EXPECT_EQ(info()->viewer_count, 2u);
  json::Value u = json::Value::object();
  u["session_id"] = id;
  viewer.send("unsubscribe", u);
  viewer.sessions();
  EXPECT_EQ(info()->viewer_count, std::nullopt);
  alice.send("unsubscribe", u);
  alice.sessions();
  EXPECT_EQ(info()->driven_by, std::nullopt);
  json::Value k = json::Value::object();
  k["session_id"] = id;
  spawner.send("kill", k);
  spawner.sessions();
}

TEST_F(TerminalInfo, input_backpressure_shows_in_info_while_the_terminal_is_full_and_clears_after_the_next_accepted_chunk) {
  ::setenv("ZYL_INPUT_QUEUE_DEPTH", "1", 1);
  const auto dir = perch("ep-bp");
  const auto flag = home_ / "go";
  auto b = brain();
  // Reads nothing until the flag file exists: the terminal fills up.
  const std::uint64_t id = b.spawn(
      sh("stty -icanon -echo; printf READY; while [ ! -e '" + flag.string() + "' ]; do sleep 0.01; done; exec cat >/dev/null"), 24,
      80, "ep-bp");
  ::unsetenv("ZYL_INPUT_QUEUE_DEPTH");
  ASSERT_TRUE(b.wait_output("READY"));
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 4; ++i) b.input(id, big);
  b.sessions();
  EXPECT_EQ(store::info::read_info(dir)->input_backpressure, true);
  std::ofstream(flag).put('1');
  // Once the terminal drains, a chunk is accepted and the flag goes.
  while (store::info::read_info(dir)->input_backpressure) {
    b.input(id, "y");
    b.sessions();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(store::info::read_info(dir)->input_backpressure, std::nullopt);
  json::Value k = json::Value::object();
  k["session_id"] = id;
  b.send("kill", k);
  EXPECT_EQ(b.exit_code(id), 128 + 9);
}

// Input held back during an injection keeps to the input byte bound: past it
// a chunk is dropped and raises back-pressure, as at the queue, and the next
// chunk held clears it.
TEST_F(TerminalInfo, input_held_during_an_injection_keeps_to_the_byte_bound_and_raises_backpressure_past_it) {
  const auto log = home_ / "log";
  ::setenv("ZYL_FIXTURE_LOG", log.c_str(), 1);
  ::setenv("ZYL_INJECT_COMMIT_DEADLINE_MS", "120000", 1);
  const auto dir = perch("ep-gate");
  auto bp = [&] { return store::info::read_info(dir)->input_backpressure; };
  constexpr std::size_t mib = std::size_t{1} << 20;
  const std::size_t total = std::string_view("typed").size() + 4 * mib;
  auto b = brain();
  // Reads `total` bytes and tells how many of them were "k".
  const std::uint64_t id =
      b.spawn(sh("stty raw -echo; printf READY; printf 'read %s.' \"$(head -c " + std::to_string(total) +
                 " | tr -cd k | wc -c)\""),
              24, 80, "ep-gate", translator(home_, "hold_input.sh"));
  ASSERT_TRUE(b.wait_output("READY"));
  EXPECT_TRUE(b.endpoint_input("ep-gate", "hold"));
  ASSERT_TRUE(eventually([&] { return logged(log, R"("envelope":"hold")"); }));
  struct Step {
    std::size_t size;
    char fill;
    std::optional<bool> backpressure;  // in the information file after it
  };
  // Six notices: the translator then types and commits.
  const std::vector<Step> steps = {{3 * mib, 'h', std::nullopt}, {2 * mib, 'd', true}, {mib, 'k', std::nullopt},
                                   {1, 'd', true},               {0, 'd', std::nullopt}, {0, 'd', std::nullopt}};
  std::uint64_t op = 0;
  for (const auto& step : steps) {
    b.input(id, std::string(step.size, step.fill), ++op);
    EXPECT_EQ(b.wait("applied").payload["applied_now"], true) << op;
    EXPECT_EQ(bp(), step.backpressure) << op;
  }
  // What was dropped never comes: all of the held "k" comes within `total`.
  ASSERT_TRUE(b.wait_output(counted(mib))) << b.output.substr(0, 200);
  EXPECT_EQ(b.exit_code(id), 0);
  ::unsetenv("ZYL_INJECT_COMMIT_DEADLINE_MS");
  ::unsetenv("ZYL_FIXTURE_LOG");
}

}  // namespace
