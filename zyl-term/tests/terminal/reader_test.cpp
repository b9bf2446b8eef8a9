// The output reader with real terminals: cursor queries, chunks and the end of output.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zyl/term/pty.hpp"
#include "zyl/term/reader.hpp"

namespace zyl::term {
namespace {

// The query matcher is checked alone on a table of split inputs; the remaining tests run real
// shell scripts under a pseudo-terminal with a live reader thread. Their callbacks write to local
// variables by reference from that thread, so each test joins it before checking them. The
// handle's destructor would only detach the thread, which could then outlive those locals.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(CursorQueries, counted_across_chunks_with_carried_state) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::size_t> counts;  // per chunk
  };
  // In the case where ESC restarts in the next chunk, the first chunk leaves the state at 2. The
  // new ESC is not the expected "6" but does begin a query, so the state becomes 1 and "[6n"
  // completes it, giving counts 0 and 1.
  const Case cases[] = {
      {"one query inside text", {"a\x1b[6nb"}, {1}},
      {"two queries back to back", {"\x1b[6n\x1b[6n"}, {2}},
      {"a second ESC restarts the match", {"\x1b\x1b[6n"}, {1}},
      {"split before the last byte", {"x\x1b[6", "ny"}, {0, 1}},
      {"split after ESC", {"\x1b", "[6n"}, {0, 1}},
      {"split across three reads", {"\x1b", "[", "6n"}, {0, 0, 1}},
      {"a broken query does not count", {"\x1b[5n\x1b[6x"}, {0}},
      {"a broken split resets", {"\x1b[6", "x", "n"}, {0, 0, 0}},
      {"ESC ends one chunk and restarts in the next", {"\x1b[", "\x1b[6n"}, {0, 1}},
      {"an empty chunk keeps the state", {"\x1b[", "", "6n"}, {0, 0, 1}},
      {"queries after long runs of plain text",
       {std::string(5000, 'z') + "\x1b[6n" + std::string(3000, '[') + "\x1b[6n", std::string(70, '6') + "\x1b"},
       {2, 0}},
  };
  for (const auto& c : cases) {
    // Fresh for each case but shared by its chunks, which is what carries a partial match across.
    std::uint8_t state = 0;
    std::vector<std::size_t> got;
    for (const auto& ch : c.chunks) got.push_back(reader::count_cursor_queries(state, bytes(ch)));
    EXPECT_EQ(got, c.counts) << c.name;
  }
}

SharedSurface spawn_sh(const std::string& script) {
  PtyCommand cmd("sh");
  cmd.arg("-c");
  cmd.arg(script);
  auto s = pty::spawn(cmd, pty::pack_size(24, 80));
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
  // Callers therefore check the returned pointer themselves.
  EXPECT_TRUE(s) << s.error().to_string();
  return s ? *s : nullptr;
}

// The program prints the queries in raw mode, then reads back exactly the
// answers it expects and prints them in hex.
TEST(Reader, answers_cursor_queries_into_the_terminal_and_passes_them_on) {
  struct Case {
    const char* name;
    const char* printf_arg;
    std::string output;  // what the callback must see first
    std::size_t answers;
  };
  const Case cases[] = {
      {"one query", "a\\033[6nb", "a\x1b[6nb", 1},
      {"two queries", "x\\033[6n\\033[6ny", "x\x1b[6n\x1b[6ny", 2},
      {"double ESC", "\\033\\033[6n", "\x1b\x1b[6n", 1},
  };
  for (const auto& c : cases) {
    // Raw mode lets head receive an answer that has no newline, and turning echo off keeps the
    // answer out of the output. Each answer is 6 bytes, so two queries make head read 12. tr
    // squeezes spaces and line ends into single spaces, hence the one trailing space expected
    // below.
    std::string script = fmt::format("stty raw -echo; printf '{}'; head -c {} | od -An -tx1 -v | tr -s ' \\n' '  '",
                                     c.printf_arg, 6 * c.answers);
    auto s = spawn_sh(script);
    ASSERT_TRUE(s);
    std::string out;
    auto h = reader::start(*s, [&out](const Chunk& ch) { out.append(ch.text()); });
    ASSERT_TRUE(h);
    // The script ends only after head has all its bytes, so a missing answer shows up as a hang
    // here rather than a failed comparison.
    EXPECT_EQ(pty::wait(*s)->code, 0u) << c.name;
    h->thread.join();
    std::string hex;
    for (std::size_t i = 0; i < c.answers; ++i) hex += " 1b 5b 31 3b 31 52";
    EXPECT_EQ(out.substr(0, c.output.size()), c.output) << c.name;
    EXPECT_EQ(out.substr(c.output.size()), hex + " ") << c.name;
    EXPECT_EQ(h->queries_answered->load(), c.answers) << c.name;
    EXPECT_EQ(h->bytes_read->load(), out.size()) << c.name;
  }
}

TEST(Reader, query_split_over_two_writes_is_answered_once) {
  // The pause makes it likely that the two parts arrive in separate reads, so the match has to
  // survive from one chunk to the next. od -c prints ESC as 033.
  auto s = spawn_sh("stty raw -echo; printf '\\033[6'; sleep 0.05; printf 'n'; head -c 6 | od -An -c");
  ASSERT_TRUE(s);
  std::string out;
  auto h = reader::start(*s, [&out](const Chunk& ch) { out.append(ch.text()); });
  ASSERT_TRUE(h);
  EXPECT_EQ(pty::wait(*s)->code, 0u);
  h->thread.join();
  EXPECT_EQ(h->queries_answered->load(), 1u);
  EXPECT_NE(out.find("033   [   1   ;   1   R"), std::string::npos) << out;
}

TEST(Reader, program_without_output_ends_the_thread_without_a_callback) {
  auto s = spawn_sh("exit 0");
  ASSERT_TRUE(s);
  int calls = 0;
  auto h = reader::start(*s, [&calls](const Chunk&) { ++calls; });
  ASSERT_TRUE(h);
  h->thread.join();  // ends at the end of output
  // A read of 0 bytes ends the loop before the callback, so no empty chunk is delivered.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(h->bytes_read->load(), 0u);
  EXPECT_EQ(pty::wait(*s)->code, 0u);
}

// Chunks that are kept must never be overwritten by later reads, whether the
// reader's buffer is reused or replaced.
TEST(Reader, kept_chunks_keep_their_bytes_while_the_reader_goes_on) {
  // About 1.09 MB of output, more than sixteen slabs of 64 KiB, so the reader has to change slabs
  // many times.
  constexpr int kLines = 150000;
  std::string want;
  // This script leaves the terminal in its default mode, which turns each newline written into
  // "\r\n".
  for (int i = 1; i <= kLines; ++i) want += std::to_string(i) + "\r\n";

  auto s = spawn_sh(fmt::format("seq 1 {}", kLines));
  ASSERT_TRUE(s);
  std::string seen;
  struct Kept {
    std::size_t offset;
    Chunk chunk;
  };
  std::vector<Kept> kept;
  std::size_t largest = 0;
  std::size_t n = 0;
  auto h = reader::start(*s, [&](const Chunk& c) {
    largest = std::max(largest, c.size());
    // Runs before the append, while seen.size() is still the offset at which this chunk starts.
    if (n++ % 3 == 0) kept.push_back({seen.size(), c});  // hold some, drop the rest
    seen.append(c.text());
  });
  ASSERT_TRUE(h);
  EXPECT_EQ(pty::wait(*s)->code, 0u);
  h->thread.join();
  EXPECT_EQ(seen, want);
  EXPECT_LE(largest, reader::kReadSize);
  ASSERT_FALSE(kept.empty());
  // Checked only after all reads are done: seen was copied on delivery, so a later overwrite of a
  // kept chunk would show up only here.
  for (const auto& k : kept) ASSERT_EQ(k.chunk.text(), std::string_view(want).substr(k.offset, k.chunk.size()));
}

}  // namespace
}  // namespace zyl::term
