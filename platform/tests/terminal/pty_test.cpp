// Pseudo-terminals with real programs: exit codes, output, resize, sessions and kill.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zyl/platform/pty.hpp"

namespace zyl::platform {
namespace {

struct Running {
  PtyMaster master;
  PtyReader reader;
  PtyWriter writer;
  PtyChild child;
};

Running start(const std::string& script, PtySize size = {24, 80, 0, 0}) {
  auto pair = open_pty(size);
  EXPECT_TRUE(pair) << pair.error().message;
  auto reader = pair->master.try_clone_reader();
  auto writer = pair->master.take_writer();
  EXPECT_TRUE(reader && writer);
  PtyCommand cmd("sh");
  cmd.arg("-c");
  cmd.arg(script);
  auto child = spawn_on(std::move(pair->slave), cmd);
  EXPECT_TRUE(child) << child.error().message;
  return Running{std::move(pair->master), std::move(*reader), std::move(*writer), std::move(*child)};
}

// Reads until the end of output; fails the test on a read error.
std::string read_all(PtyReader& r) {
  std::string out;
  std::vector<std::uint8_t> buf(8192);
  while (true) {
    auto n = r.read(buf);
    if (!n && n.error().kind == ErrorKind::Interrupted) continue;
    EXPECT_TRUE(n) << n.error().message;
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Reads until `needle` has appeared.
std::string read_until(PtyReader& r, std::string_view needle) {
  std::string out;
  std::vector<std::uint8_t> buf(8192);
  while (out.find(needle) == std::string::npos) {
    auto n = r.read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

IoStatus send(PtyWriter& w, std::string_view s) {
  return w.write_all({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

TEST(Pty, exit_codes_and_signals_are_reported_as_codes) {
  struct Case {
    const char* script;
    std::uint32_t code;
    int signal;
  };
  const Case cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"exit 255", 255, 0},
      {"kill -TERM $$", 128 + SIGTERM, SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL, SIGKILL},
      {"kill -HUP $$", 128 + SIGHUP, SIGHUP},
  };
  for (const auto& c : cases) {
    Running r = start(c.script);
    read_all(r.reader);
    auto st = r.child.wait();
    ASSERT_TRUE(st) << c.script;
    EXPECT_EQ(st->code, c.code) << c.script;
    EXPECT_EQ(st->signal, c.signal) << c.script;
    // A second wait gives the same status.
    EXPECT_EQ(r.child.wait().value(), *st) << c.script;
  }
}

TEST(Pty, output_arrives_and_its_end_is_zero_rather_than_an_error) {
  Running r = start("printf 'hello\\nworld'");
  EXPECT_EQ(read_all(r.reader), "hello\r\nworld");
  // Reading again past the end stays at the end.
  std::uint8_t b[16];
  auto n = r.reader.read(b);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(r.child.wait()->code, 0u);
}

TEST(Pty, program_sees_size_before_and_after_resize) {
  Running r = start("stty size; read x; stty size", {24, 80, 0, 0});
  std::string first = read_until(r.reader, "24 80");
  EXPECT_NE(first.find("24 80"), std::string::npos) << first;
  ASSERT_TRUE(r.master.resize({40, 100, 0, 0}));
  EXPECT_EQ(r.master.size().value(), (PtySize{40, 100, 0, 0}));
  ASSERT_TRUE(send(r.writer, "\n"));
  std::string rest = read_all(r.reader);
  EXPECT_NE(rest.find("40 100"), std::string::npos) << rest;
  EXPECT_EQ(r.child.wait()->code, 0u);
}

TEST(Pty, child_runs_in_its_own_session_with_the_terminal_as_controlling_tty) {
  Running r = start("echo tty-ok >/dev/tty && read -r pid comm state ppid pgrp sid rest </proc/$$/stat && echo \"$$ $sid\"");
  std::string out = read_all(r.reader);
  auto pid = std::to_string(*r.child.process_id());
  EXPECT_NE(out.find("tty-ok"), std::string::npos) << out;
  EXPECT_NE(out.find(pid + " " + pid), std::string::npos) << out;
  EXPECT_EQ(r.child.wait()->code, 0u);
}

// The terminal is the child's controlling terminal for job control too: a
// Ctrl-C typed into it reaches the program as SIGINT.
TEST(Pty, ctrl_c_typed_into_the_terminal_interrupts_the_program) {
  Running r = start("trap 'echo got-int; exit 5' INT; echo ready; while :; do sleep 0.05; done");
  std::string out = read_until(r.reader, "ready");
  ASSERT_NE(out.find("ready"), std::string::npos) << out;
  ASSERT_TRUE(send(r.writer, "\x03"));
  out += read_all(r.reader);
  EXPECT_NE(out.find("got-int"), std::string::npos) << out;
  EXPECT_EQ(r.child.wait()->code, 5u);
}

std::atomic<int> g_fork_handlers_run{0};

// A spawn neither copies this process nor runs its fork handlers: the C
// library's own handler takes every malloc arena's lock for the time of the
// copy, which stalls every thread of a broker that allocates meanwhile.
TEST(Pty, spawn_runs_no_fork_handler_of_this_process) {
  ASSERT_EQ(::pthread_atfork([] { g_fork_handlers_run.fetch_add(1); }, nullptr, nullptr), 0);
  Running r = start("echo started");
  EXPECT_NE(read_all(r.reader).find("started"), std::string::npos);
  EXPECT_EQ(r.child.wait()->code, 0u);
  EXPECT_EQ(g_fork_handlers_run.load(), 0);
}

TEST(Pty, no_descriptor_of_this_process_reaches_the_child) {
  // A descriptor opened without close-on-exec, as a careless library or the
  // parent of this process might leave one.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  int high = ::dup2(stray, 77);
  ASSERT_EQ(high, 77);
  Running r = start("ls /proc/$$/fd");
  std::string out = read_all(r.reader);
  ::close(stray);
  ::close(high);
  std::set<std::string> fds;
  std::istringstream in(out);
  for (std::string w; in >> w;) fds.insert(w);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << out;
  EXPECT_EQ(r.child.wait()->code, 0u);
}

TEST(Pty, child_starts_with_empty_signal_mask_and_default_dispositions) {
  struct sigaction ign {}, old_int {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &ign, &old_int), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  Running r = start("exec grep -E '^Sig(Blk|Ign)' /proc/self/status");
  std::string out = read_all(r.reader);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  // Only the standard signals: the C library's reserved real-time signals
  // cannot be reset through it and may come ignored from whoever started us.
  auto at = out.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << out;
  unsigned long long ignored = std::stoull(out.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << out;
  EXPECT_EQ(r.child.wait()->code, 0u);
}

TEST(Pty, working_folder_and_environment_reach_the_child) {
  auto pair = open_pty({24, 80, 0, 0});
  ASSERT_TRUE(pair);
  auto reader = pair->master.try_clone_reader();
  ASSERT_TRUE(reader);
  PtyCommand cmd("sh");
  cmd.arg("-c");
  cmd.arg("pwd; echo \"[$ZYL_PTY_TEST]\"");
  cmd.cwd("/tmp");
  cmd.env("ZYL_PTY_TEST", "first");
  cmd.env("ZYL_PTY_TEST", "second");
  auto child = spawn_on(std::move(pair->slave), cmd);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(read_all(*reader), "/tmp\r\n[second]\r\n");
  EXPECT_EQ(child->wait()->code, 0u);
}

TEST(Pty, spawn_failures_are_reported_and_name_what_failed) {
  struct Case {
    std::string program;
    std::optional<std::string> cwd;
    std::optional<std::pair<std::string, std::string>> env;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"zyl-no-such-program", {}, {}, ErrorKind::NotFound, "zyl-no-such-program: program not found"},
      {"/nonexistent/prog", {}, {}, ErrorKind::NotFound, "execute /nonexistent/prog: no such file or directory"},
      {"sh", "/nonexistent-folder", {}, ErrorKind::NotFound, "change to working folder /nonexistent-folder"},
      {"", {}, {}, ErrorKind::NotFound, "empty program text"},
      {"sh", {}, std::pair<std::string, std::string>{"A=B", "c"}, ErrorKind::InvalidInput, "environment variable name"},
  };
  for (const auto& c : cases) {
    auto pair = open_pty({24, 80, 0, 0});
    ASSERT_TRUE(pair);
    PtyCommand cmd(c.program);
    if (c.cwd) cmd.cwd(*c.cwd);
    if (c.env) cmd.env(c.env->first, c.env->second);
    auto child = spawn_on(std::move(pair->slave), cmd);
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().kind, c.kind) << child.error().message;
    EXPECT_NE(child.error().message.find(c.text), std::string::npos) << child.error().message;
  }
  // The failed starts left no child behind to collect.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Pty, kill_ends_a_running_program_with_code_137) {
  Running r = start("echo up; sleep 100");
  read_until(r.reader, "up");
  ChildKiller k = r.child.clone_killer();
  EXPECT_FALSE(k.has_exited());
  ASSERT_TRUE(k.kill());
  auto st = r.child.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 137u);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(k.has_exited());
}

TEST(Pty, exit_is_seen_without_waiting_before_the_status_is_collected) {
  Running r = start("exit 4");
  read_all(r.reader);
  ChildKiller k = r.child.clone_killer();
  // The end of output comes when the child has closed the terminal, which
  // can be a moment before it is a zombie; wait on it without reaping.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*r.child.process_id()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(k.has_exited());
  EXPECT_EQ(r.child.wait()->code, 4u);
}

// The reaped pid is handed to a new process through ns_last_pid; a kill
// through the old handle must not reach it.
TEST(Pty, kill_after_reap_does_not_signal_a_process_that_reused_the_pid) {
  Running r = start("exit 0");
  read_all(r.reader);
  ASSERT_TRUE(r.child.wait());
  pid_t old_pid = static_cast<pid_t>(*r.child.process_id());

  std::FILE* f = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
  if (f == nullptr) GTEST_SKIP() << "cannot steer pid allocation here";
  std::fprintf(f, "%d", old_pid - 1);
  bool wrote = std::fclose(f) == 0;
  if (!wrote) GTEST_SKIP() << "cannot steer pid allocation here";
  pid_t victim = ::fork();
  if (victim == 0) {
    ::pause();
    ::_exit(0);
  }
  if (victim != old_pid) {
    ::kill(victim, SIGTERM);
    ::waitpid(victim, nullptr, 0);
    GTEST_SKIP() << "another process took the pid first";
  }

  EXPECT_TRUE(r.child.clone_killer().kill());
  // Whatever signal reaches the victim first ends it; only ours is SIGTERM.
  ::kill(victim, SIGTERM);
  int st = 0;
  ASSERT_EQ(::waitpid(victim, &st, 0), victim);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
}

TEST(Pty, writer_is_taken_once_and_readers_are_independent_copies) {
  auto pair = open_pty({24, 80, 0, 0});
  ASSERT_TRUE(pair);
  ASSERT_TRUE(pair->master.take_writer());
  EXPECT_FALSE(pair->master.take_writer());
  auto a = pair->master.try_clone_reader();
  auto b = pair->master.try_clone_reader();
  EXPECT_TRUE(a && b);
}

// A child whose handles are all dropped is still collected once it ends.
TEST(Pty, dropped_child_does_not_stay_a_zombie) {
  pid_t pid;
  {
    Running r = start("exit 0");
    read_all(r.reader);
    pid = static_cast<pid_t>(*r.child.process_id());
  }
  auto zombie = [pid] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string num, comm, state;
    if (!(in >> num >> comm >> state)) return false;
    return state == "Z";
  };
  // Bounded only to keep a broken build from hanging.
  for (int i = 0; i < 5000 && zombie(); ++i) ::usleep(1000);
  EXPECT_FALSE(zombie());
}

TEST(PtyInput, writes_never_block_and_closing_the_input_ends_a_wait) {
  auto r = start("stty -icanon -echo; printf ready; exec sleep 1000");
  read_until(r.reader, "ready");
  // A program that reads nothing: the terminal takes a bounded amount, then
  // nothing, without keeping the caller.
  const std::vector<std::uint8_t> block(64 * 1024, 'w');
  std::size_t taken = 0;
  for (;;) {
    auto n = r.writer.write_some(block);
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    taken += *n;
    ASSERT_LT(taken, std::size_t{64} << 20);
  }
  EXPECT_GT(taken, 0u);
  // A write that waits for room ends once the input is closed elsewhere.
  std::optional<IoStatus> waited;
  std::thread writer([&] { waited = r.writer.write_all(block); });
  r.writer.closer().close();
  writer.join();
  ASSERT_TRUE(waited);
  ASSERT_FALSE(*waited);
  EXPECT_EQ(waited->error().kind, ErrorKind::BrokenPipe);
  auto after = r.writer.write_some(block);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ErrorKind::BrokenPipe);
  EXPECT_FALSE(r.writer.wait_writable());
  ASSERT_TRUE(r.child.clone_killer().kill());
  EXPECT_EQ(r.child.wait()->code, 137u);
}

TEST(PtyInput, a_read_that_waits_for_output_can_also_wake_for_room_in_the_input) {
  auto r = start("stty -echo; printf ready; exec cat >/dev/null");
  read_until(r.reader, "ready");
  std::vector<std::uint8_t> buf(64);
  auto n = r.reader.read(buf, true);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ErrorKind::WouldBlock);
  ASSERT_TRUE(r.child.clone_killer().kill());
  (void)r.child.wait();
  EXPECT_EQ(read_all(r.reader), "");
}

}  // namespace
}  // namespace zyl::platform
