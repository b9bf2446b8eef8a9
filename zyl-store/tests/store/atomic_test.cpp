// Atomic replacement: retries, the temporary path and whole-content writes.
#include "zyl/store/atomic.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/store_fixture.hpp"

namespace zyl::store {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

TEST(AtomicRetry, retries_only_permission_errors_with_growing_pauses) {
  struct Case {
    const char* what;
    // Counts attempts in all, not repeats after the first: with 10, twelve denials give 10 calls
    // and 9 pauses. A count of 0 still runs the operation once.
    std::uint32_t count;
    std::vector<ErrorKind> failures;  // the op fails with these, then succeeds
    int want_calls;
    // One pause fewer than calls in each row, since nothing is waited for after the last attempt.
    std::vector<int> want_sleeps_ms;
    bool want_ok;
  };
  const auto P = ErrorKind::PermissionDenied;
  const Case cases[] = {
      {"first try succeeds", 10, {}, 1, {}, true},
      {"three denials then success", 10, {P, P, P}, 4, {2, 4, 6}, true},
      {"denied every time",
       10,
       std::vector<ErrorKind>(12, P),
       10,
       {2, 4, 6, 8, 10, 12, 14, 16, 18},
       false},
      {"not found ends at once", 10, {ErrorKind::NotFound}, 1, {}, false},
      {"denied then not found", 10, {P, ErrorKind::NotFound}, 2, {2}, false},
      {"count one", 1, {P}, 1, {}, false},
      {"count zero runs once", 0, {P, P}, 1, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int calls = 0;
    std::vector<int> sleeps;
    // The pause is passed in as a function, so the test records the lengths without waiting for
    // them.
    auto r = atomic::retry(
        c.count,
        [&]() -> IoStatus {
          // The old value of calls picks the failure: with three denials, calls 0, 1 and 2 fail
          // and call 3 finds the list used up and succeeds.
          std::size_t i = static_cast<std::size_t>(calls++);
          if (i < c.failures.size()) return io_error(c.failures[i], "nope");
          return {};
        },
        [&](std::chrono::milliseconds d) { sleeps.push_back(static_cast<int>(d.count())); });
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(sleeps, c.want_sleeps_ms);
    EXPECT_EQ(r.has_value(), c.want_ok);
  }
}

TEST(AtomicRetry, backoff_is_twice_the_failures_capped_at_fifty) {
  // Two milliseconds for each failure: 25 gives exactly 50, and 26 would give 52 but is held at
  // 50.
  const std::pair<std::uint32_t, int> cases[] = {{0, 0},   {1, 2},   {9, 18},
                                                 {25, 50}, {26, 50}, {1000, 50}};
  for (auto [n, ms] : cases) EXPECT_EQ(atomic::backoff(n), std::chrono::milliseconds(ms)) << n;
}

TEST(AtomicTempPath, sits_beside_the_target_with_tmp_appended) {
  EXPECT_EQ(atomic::temp_path("/a/roster.json"), fs::path("/a/roster.json.tmp"));
  EXPECT_EQ(atomic::temp_path("epoch"), fs::path("epoch.tmp"));
  // Without a usable file name the temporary is called "epoch.tmp": "/a/" ends in no name, and
  // "\xff" is not UTF-8.
  EXPECT_EQ(atomic::temp_path("/a/"), fs::path("/a/epoch.tmp"));
  EXPECT_EQ(atomic::temp_path("/a/\xff"), fs::path("/a/epoch.tmp"));
}

class AtomicWrite : public testing::StoreTest {};

TEST_F(AtomicWrite, creates_and_replaces_whole_content_leaving_no_temporary) {
  const fs::path t = dir() / "doc.json";
  struct Step {
    std::string content;
  };
  // Each content is shorter than the one before, so bytes left over from an earlier write would
  // show. The last step checks that empty content replaces the file too.
  const Step steps[] = {{"a much longer first content"}, {"short"}, {""}};
  for (const auto& s : steps) {
    ASSERT_TRUE(atomic::write_atomic(t, s.content));
    EXPECT_EQ(read_file(t), s.content);
    EXPECT_FALSE(fs::exists(dir() / "doc.json.tmp"));
  }
}

TEST_F(AtomicWrite, stale_temporary_is_replaced) {
  const fs::path t = dir() / "doc.json";
  // Stands for what an interrupted writer leaves behind. It is far longer than the new content, so
  // writing into it without cutting it off would carry x's into the target.
  write_file(dir() / "doc.json.tmp", std::string(4096, 'x'));
  ASSERT_TRUE(atomic::write_atomic(t, "new"));
  EXPECT_EQ(read_file(t), "new");
  EXPECT_FALSE(fs::exists(dir() / "doc.json.tmp"));
}

// write_atomic makes no folders. Its callers do that first, as write_progress does, and
// ProgressFile relies on this NotFound to make a vanished folder again.
TEST_F(AtomicWrite, missing_folder_fails_with_not_found_and_leaves_nothing) {
  const fs::path t = dir() / "absent" / "doc.json";
  auto r = atomic::write_atomic(t, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(dir() / "absent"));
}

TEST_F(AtomicWrite, parent_that_is_a_file_fails_with_not_a_directory) {
  write_file(dir() / "plain", "x");
  auto r = atomic::write_atomic(dir() / "plain" / "doc.json", "x");
  ASSERT_FALSE(r);
  // On Linux 20 is ENOTDIR. It is looked for in the message, which carries the system's error
  // number.
  EXPECT_NE(r.error().message.find("os error 20"), std::string::npos) << r.error().message;
}

TEST_F(AtomicWrite, failed_rename_removes_the_temporary_and_keeps_the_target) {
  // A non-empty folder at the target: rename fails with EISDIR, not retried.
  const fs::path t = dir() / "doc.json";
  write_file(t / "inside", "keep");
  auto r = atomic::write_atomic(t, "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("os error 21"), std::string::npos) << r.error().message;
  // The rename comes after the temporary is written, so a failure there leaves a file to clean up.
  EXPECT_FALSE(fs::exists(dir() / "doc.json.tmp"));
  EXPECT_EQ(read_file(t / "inside"), "keep");
}

TEST_F(AtomicWrite, planted_link_at_the_temporary_name_is_not_followed) {
  const fs::path victim = dir() / "victim";
  write_file(victim, "untouched");
  // An open that followed this link would write the secret into the victim, and the rename would
  // then put the link itself at node.key. The three checks below cover both.
  fs::create_symlink(victim, dir() / "node.key.tmp");
  ASSERT_TRUE(atomic::write_atomic(dir() / "node.key", "secret", atomic::kSecret));
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_EQ(read_file(dir() / "node.key"), "secret");
  EXPECT_FALSE(fs::is_symlink(dir() / "node.key"));
}

TEST_F(AtomicWrite, mode_of_the_new_file_is_the_one_asked_for) {
  ASSERT_TRUE(atomic::write_atomic(dir() / "secret", "s", atomic::kSecret));
  EXPECT_EQ(testing::mode_of(dir() / "secret"), 0600u);
  // Replacing an existing, wider file narrows it too.
  write_file(dir() / "wide", "w");
  // Set outright, so that the umask has no say in the mode the file starts with.
  fs::permissions(dir() / "wide", fs::perms(0644));
  ASSERT_TRUE(atomic::write_atomic(dir() / "wide", "s", atomic::kSecret));
  EXPECT_EQ(testing::mode_of(dir() / "wide"), 0600u);
}

TEST_F(AtomicWrite, reader_sees_only_the_old_or_the_new_content) {
  // By a rename over the target, and by exchanging names with it.
  for (const auto& options : {atomic::WriteOptions{}, atomic::kFrequent}) {
    SCOPED_TRACE(options.exchange ? "exchange" : "rename");
    // Each form gets its own target, so the second starts without a file there, as the first did.
    const fs::path t = dir() / (options.exchange ? "exchanged.json" : "doc.json");
    // The sizes lie far apart, 65536 bytes against 3, so a cut-off or half-written file would
    // equal neither.
    const std::string a(64 * 1024, 'a'), b(3, 'b');
    ASSERT_TRUE(atomic::write_atomic(t, a, options));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
      while (!done) {
        std::string got = read_file(t);
        if (got != a && got != b) ++bad;
      }
    });
    // Even rounds write b and odd rounds a, so each write changes the content while the reader
    // keeps reading.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(atomic::write_atomic(t, i % 2 ? a : b, options));
    // The reader loops until this is set, so it must come before the join.
    done = true;
    reader.join();
    EXPECT_EQ(bad, 0);
    EXPECT_FALSE(fs::exists(atomic::temp_path(t)));
  }
}

TEST_F(AtomicWrite, writers_of_one_path_in_one_process_do_not_collide) {
  // They share "doc.json.tmp"; unserialised, one writer's rename takes the
  // other's half-written file and the other's rename finds nothing.
  const fs::path t = dir() / "doc.json";
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&, w] {
      // Each writer has its own letter and its own length, from 8192 to 8199 bytes, so a mix of
      // two writers would show as differing letters.
      const std::string content(8192 + static_cast<std::size_t>(w), static_cast<char>('a' + w));
      for (int i = 0; i < 50; ++i)
        if (!atomic::write_atomic(t, content)) ++failures;
    });
  for (auto& th : writers) th.join();
  EXPECT_EQ(failures, 0);
  std::string final_content = read_file(t);
  // Stops the test on a short file, so that final_content[0] below exists.
  ASSERT_GE(final_content.size(), 8192u);
  // The writer that ends last is not known, so the file is checked only for being one letter
  // throughout.
  EXPECT_EQ(final_content, std::string(final_content.size(), final_content[0]));
  EXPECT_FALSE(fs::exists(dir() / "doc.json.tmp"));
}

// The exchanging form gives what the rename gives: whole old-or-new content,
// no temporary left, and no other kind of file at the target touched.
TEST_F(AtomicWrite, exchanging_names_replaces_like_a_rename) {
  const fs::path t = dir() / "p.json";
  // The first round has no target to exchange names with and must still succeed. In later rounds
  // the old content ends up under the temporary name, and the check that the name is gone shows it
  // was removed.
  for (const std::string content : {"first, on a missing target", "second", ""}) {
    ASSERT_TRUE(atomic::write_atomic(t, content, atomic::kFrequent));
    EXPECT_EQ(read_file(t), content);
    EXPECT_FALSE(fs::exists(dir() / "p.json.tmp"));
  }

  // A folder at the target is never swapped away: the rename's EISDIR.
  const fs::path folder = dir() / "folder.json";
  write_file(folder / "inside", "keep");
  // On Linux an exchange of names can also swap a file with a folder, so the exchanging form has
  // to refuse this itself to match a rename.
  auto r = atomic::write_atomic(folder, "x", atomic::kFrequent);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("os error 21"), std::string::npos) << r.error().message;
  EXPECT_EQ(read_file(folder / "inside"), "keep");
  EXPECT_FALSE(fs::exists(dir() / "folder.json.tmp"));

  // A link at the target is replaced by the file; what it pointed to stays.
  write_file(dir() / "victim", "untouched");
  fs::create_symlink(dir() / "victim", dir() / "link.json");
  // Exchanging would leave the link under the temporary name, so it must go without touching the
  // file it points to.
  ASSERT_TRUE(atomic::write_atomic(dir() / "link.json", "new", atomic::kFrequent));
  EXPECT_FALSE(fs::is_symlink(dir() / "link.json"));
  EXPECT_EQ(read_file(dir() / "link.json"), "new");
  EXPECT_EQ(read_file(dir() / "victim"), "untouched");
}

}  // namespace
}  // namespace zyl::store
