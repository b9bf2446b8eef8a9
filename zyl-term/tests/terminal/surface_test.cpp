// The pseudo-terminal surface with real programs: output, exit, kill, input and resize.
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "zyl/term/pty.hpp"
#include "zyl/term/reader.hpp"

namespace zyl::term {
namespace {

// Runs the script through "sh -c" on a terminal of the given size. A failed spawn only records a
// non-fatal failure and yields null, so every caller asserts on the result before dereferencing
// it.
SharedSurface spawn_sh(const std::string& script, PtySize size = pty::pack_size(24, 80)) {
  PtyCommand cmd("sh");
  cmd.arg("-c");
  cmd.arg(script);
  auto s = pty::spawn(cmd, size);
  EXPECT_TRUE(s) << s.error().to_string();
  return s ? *s : nullptr;
}

// Output gathered by the reader thread.
struct Collector {
  // Guards out, which the reader thread appends to while the test thread may be searching it.
  std::mutex mu;
  std::condition_variable cv;
  std::string out;

  // The returned callback captures this, so the collector has to outlive the reader thread that
  // calls it.
  ChunkCallback callback() {
    return [this](const Chunk& c) {
      std::lock_guard lk(mu);
      out.append(c.text());
      cv.notify_all();
    };
  }
  // Searches the whole accumulated text on each wake-up, so a needle split over two chunks is
  // still found. There is no time limit, so the needle must be something the script really prints.
  std::string wait_for(std::string_view needle) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return out.find(needle) != std::string::npos; });
    return out;
  }
};

TEST(Surface, error_display_texts) {
  struct Case {
    PtyError err;
    const char* text;
  };
  const Case cases[] = {
      {PtyError::open("no ptys"), "failed to open a pty: no ptys"},
      {PtyError::spawn("bad program"), "failed to spawn a child under the pty: bad program"},
      {PtyError::io(IoError(ErrorKind::BrokenPipe, "broken pipe")), "surface i/o failed: broken pipe"},
      {PtyError::writer_taken(), "the surface writer was already taken"},
      {PtyError::reader_taken(), "the surface reader was already taken"},
  };
  for (const auto& c : cases) {
    // The member function and the fmt formatter must give the same text.
    EXPECT_EQ(c.err.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.err), c.text);
  }
}

TEST(Surface, output_exit_code_and_kill_after_exit) {
  auto s = spawn_sh("printf out; exit 7");
  ASSERT_TRUE(s);
  ASSERT_TRUE(pty::process_id(*s).has_value());
  Collector col;
  auto h = reader::start(*s, col.callback());
  ASSERT_TRUE(h);
  auto st = pty::wait(*s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 7u);
  EXPECT_TRUE(pty::has_exited(*s));
  pty::kill(*s);  // already gone: succeeds, signals nobody
  // Joining first means the last chunk has been delivered and nothing else touches col, so out can
  // be read without its mutex.
  h->thread.join();
  EXPECT_EQ(col.out, "out");
  EXPECT_EQ(h->bytes_read->load(), 3u);
}

TEST(Surface, the_reader_is_taken_once) {
  auto s = spawn_sh("exit 0");
  ASSERT_TRUE(s);
  auto h = reader::start(*s, [](const Chunk&) {});
  ASSERT_TRUE(h);
  // The running reader already owns the surface's reader, so a direct take and a second start both
  // report ReaderTaken.
  auto again = pty::take_reader(*s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), PtyError::Kind::ReaderTaken);
  EXPECT_EQ(again.error().to_string(), "the surface reader was already taken");
  auto second = reader::start(*s, [](const Chunk&) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), PtyError::Kind::ReaderTaken);
  pty::wait(*s);
  h->thread.join();
}

TEST(Surface, kill_ends_a_running_program_while_another_thread_waits) {
  auto s = spawn_sh("echo up; sleep 100");
  ASSERT_TRUE(s);
  Collector col;
  auto h = reader::start(*s, col.callback());
  ASSERT_TRUE(h);
  // Proves the shell is running before it is killed.
  col.wait_for("up");
  // A placeholder error that the watcher overwrites; st is read only after the join, which orders
  // the two accesses.
  PtyResult<ExitStatus> st = std::unexpected(PtyError::open(""));
  std::thread watcher([&] { st = pty::wait(*s); });  // holds the child lock
  // Must answer false at once instead of waiting for the child, whose sleep lasts 100 seconds.
  EXPECT_FALSE(pty::has_exited(*s));
  pty::kill(*s);
  watcher.join();
  ASSERT_TRUE(st);
  // Death by signal is reported shell-style as 128 plus the signal number: SIGKILL is 9, giving
  // 137.
  EXPECT_EQ(st->code, 128u + SIGKILL);
  h->thread.join();
}

TEST(Surface, input_is_written_and_resize_is_seen_by_the_program) {
  // The read holds the script between the two size reports until a line of input arrives.
  auto s = spawn_sh("stty size; read line; echo \"got $line\"; stty size", pty::pack_size(30, 90));
  ASSERT_TRUE(s);
  Collector col;
  auto h = reader::start(*s, col.callback());
  ASSERT_TRUE(h);
  col.wait_for("30 90");
  // The resize must precede the write: the newline releases read, and the second stty may run
  // immediately afterwards.
  ASSERT_TRUE(pty::resize(*s, pty::pack_size(50, 132)));
  ASSERT_TRUE(pty::write(*s, "hello\n"));
  EXPECT_EQ(pty::wait(*s)->code, 0u);
  h->thread.join();
  // Searches instead of comparing whole output, because the size reports are in there too.
  EXPECT_NE(col.out.find("got hello"), std::string::npos) << col.out;
  EXPECT_NE(col.out.find("50 132"), std::string::npos) << col.out;
}

TEST(Surface, spawn_failure_names_the_program) {
  PtyCommand cmd("zyl-no-such-program");
  auto s = pty::spawn(cmd, pty::pack_size(24, 80));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), PtyError::Kind::Spawn);
  EXPECT_EQ(s.error().to_string(), "failed to spawn a child under the pty: zyl-no-such-program: program not found");
}

}  // namespace
}  // namespace zyl::term
