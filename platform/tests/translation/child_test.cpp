// Child processes with piped standard input and output.
#include <malloc.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "zyl/platform/child.hpp"
#include "zyl/platform/process.hpp"

namespace fs = std::filesystem;
using namespace zyl;
using namespace zyl::platform;
using namespace std::chrono_literals;

namespace {

// Views the characters in place without copying, so the text has to outlive the returned span; the
// literals and local strings passed in these tests do.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class ChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The disposition belongs to the whole process. With it, a write to a child that has already
    // gone comes back as an error instead of ending the test program.
    ignore_sigpipe();
    std::random_device rd;
    // A fresh random name per test keeps parallel runs out of each other's files.
    dir_ = fs::temp_directory_path() / ("zyl-child-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw, so a failed cleanup cannot fail a test.
    fs::remove_all(dir_, ec);
  }
  std::string fixture(const std::string& name) {
    fs::path to = dir_ / name;
    // Without an overwrite option this throws when the target exists, so a test can ask for each
    // name once.
    fs::copy_file(fs::path(ZYL_TEST_FIXTURES) / name, to);
    // The copy is started by its path, so it needs the execute bit whatever mode the source has.
    fs::permissions(to, fs::perms(0755));
    return to.string();
  }
  fs::path dir_;
};

TEST_F(ChildTest, a_program_that_cannot_start_is_an_error_of_the_spawn) {
  // One program is an absolute path, the other a bare name that has to be searched for; both must
  // end in the same error.
  for (const std::string& program : {(dir_ / "missing").string(), std::string("zyl-no-such-program")}) {
    auto c = spawn_piped(program);
    ASSERT_FALSE(c.has_value()) << program;
    EXPECT_EQ(c.error().kind, ErrorKind::NotFound) << program;
    EXPECT_EQ(c.error().message, "no such file or directory (os error 2)");
  }
}

TEST_F(ChildTest, lines_go_through_a_child_found_in_path_and_it_exits_at_the_end_of_input) {
  auto c = spawn_piped("cat");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  auto n = c->input.write_some(bytes("one\r\ntwo\nthree"));
  ASSERT_TRUE(n.has_value());
  // 5 bytes for "one\r\n", 4 for "two\n" and 5 for "three" make 14.
  EXPECT_EQ(*n, 14u);
  // cat ends only at the end of its input; without this close the unterminated "three" would never
  // be completed and the read would wait.
  c->input.close();
  // Only the "\n" is removed: the "\r" stays, and a last line without a newline still counts as a
  // line.
  for (std::string want : {"one\r", "two", "three"}) {
    auto line = c->output.read_line();
    ASSERT_TRUE(line.has_value() && line->has_value());
    EXPECT_EQ(**line, want);
  }
  // The end of output is a success holding no line, which keeps it distinct from an empty line.
  auto end = c->output.read_line();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  auto st = c->child.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, (ExitStatus{0, 0}));
}

TEST_F(ChildTest, a_line_longer_than_the_limit_fails_even_when_its_end_comes_in_the_same_read) {
  auto c = spawn_piped("cat");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  // The limit does not count the newline: 4999 characters pass and 5000 fail. Both lines with
  // their newlines are 10001 bytes, little enough for a default Linux pipe to take in one write.
  constexpr std::size_t limit = 4999;
  const std::string at_limit(limit, 'a'), past(limit + 1, 'b');
  const std::string text = at_limit + "\n" + past + "\n";
  auto n = c->input.write_some(bytes(text));
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(*n, text.size());
  c->input.close();
  auto first = c->output.read_line(limit);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, at_limit);
  auto second = c->output.read_line(limit);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, ErrorKind::InvalidData);
  (void)c->child.wait();
}

// The buffer grows no further than a line within the limit needs, and a
// long line's memory leaves with it.
TEST_F(ChildTest, the_memory_of_a_long_line_is_what_it_needs_and_leaves_with_it) {
  auto in_use = [] {
    // Large blocks are mapped separately and counted in hblkhd, not uordblks, so a long line's
    // buffer shows up only in the sum.
    const auto m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  constexpr std::size_t mib = std::size_t{1} << 20;
  const std::size_t before = in_use();
  auto c = spawn_piped(fixture("one_long_line.sh"));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  {
    auto line = c->output.read_line(8 * mib);
    ASSERT_TRUE(line.has_value() && line->has_value());
    EXPECT_EQ((*line)->size(), 8 * mib);
    // Measured while the line is still alive. An 8 MiB line may cost less than 9 MiB in all, so a
    // buffer doubled to 16 MiB or a second copy of the line would fail.
    const std::size_t held = in_use();
    EXPECT_LT(held, before + 9 * mib) << "holds " << (held - before) << " bytes for the line";
  }
  auto end = c->output.read_line(8 * mib);
  ASSERT_TRUE(end.has_value() && end->has_value());
  EXPECT_EQ(**end, "end");
  // The long line went out of scope above, so anything near 8 MiB here would be memory kept by the
  // reader.
  const std::size_t after = in_use();
  EXPECT_LT(after, before + (std::size_t{1} << 20)) << "still holds " << (after - before) << " bytes";
  c->input.close();
  (void)c->child.wait();
}

TEST_F(ChildTest, writes_to_a_child_that_never_reads_give_way_at_the_deadline) {
  auto c = spawn_piped(fixture("never_reads.sh"));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  std::string chunk(65536, 'x');
  std::size_t total = 0;
  for (;;) {
    auto n = c->input.write_some(bytes(chunk));
    ASSERT_TRUE(n.has_value());
    // Zero means the pipe is full, not an error; a partial write only adds to the total.
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_GT(total, 0u);
  auto ready = c->input.wait_writable(std::chrono::steady_clock::now() + 20ms);
  ASSERT_TRUE(ready.has_value());
  // A passed deadline is a successful result of false.
  EXPECT_FALSE(*ready);
  // A line small enough to be atomic is refused whole.
  auto small = c->input.write_some(bytes("{\"type\":\"input\"}\n"));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, 0u);

  auto running = c->child.try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(c->child.kill().has_value());
  auto st = c->child.wait();
  ASSERT_TRUE(st.has_value());
  // 137 is 128 + 9, the number of SIGKILL.
  EXPECT_EQ(*st, (ExitStatus{137, 9}));
  // Reaped: the same status again, and kill sends nothing.
  auto again = c->child.try_wait();
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(**again, (ExitStatus{137, 9}));
  EXPECT_TRUE(c->child.kill().has_value());
}

TEST_F(ChildTest, the_child_does_not_inherit_our_ignored_sigpipe) {
  auto c = spawn_piped(fixture("writes_forever.sh"));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  ASSERT_TRUE(c->input.write_some(bytes("y\n")).has_value());
  // A first line shows that the child is already writing before its reader goes away.
  auto first = c->output.read_line();
  ASSERT_TRUE(first.has_value() && first->has_value());
  { ChildOutput gone = std::move(c->output); }  // closes our reading end

  std::optional<ExitStatus> st;
  const auto end = std::chrono::steady_clock::now() + 10s;
  // Polls with a bound because a plain wait() would hang if the child never ended.
  while (!st && std::chrono::steady_clock::now() < end) {
    auto r = c->child.try_wait();
    ASSERT_TRUE(r.has_value());
    st = *r;
    if (!st) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(st.has_value()) << "a child that ignores SIGPIPE writes forever";
  // 13 is SIGPIPE. An ignored signal stays ignored across exec, so this death shows that the spawn
  // put the default back.
  EXPECT_EQ(st->signal, 13);
}

}  // namespace
