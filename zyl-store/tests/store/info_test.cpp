// The session information file: setters, unreadable documents and missing perches.
#include "zyl/store/info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/store_fixture.hpp"

namespace zyl::store {
namespace {

using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// A document with the five keys id, started, pid, session_id and state, in the order in which the
// setters write them. Tests use it as a readable start; with a byte order mark before it or a
// second object after it, it no longer reads.
const std::string kBase = R"({"id":"i","started":"t","pid":12,"session_id":"s","state":"running"})";

class InfoFile : public testing::StoreTest {
 protected:
  // The perch folder must exist before a test begins, because an update does not create it: the
  // last part of the missing perch test shows such an update failing and leaving no folder.
  void SetUp() override {
    StoreTest::SetUp();
    perch_ = dir() / "owlery" / "shell";
    fs::create_directories(perch_);
  }
  fs::path info() const { return perch_ / "info.json"; }
  fs::path perch_;
};

// Each case puts down a whole document, applies one setter and compares the resulting bytes, so
// key order, spacing and dropped keys are checked together. A cleared value takes its key out of
// the file; it is not written as null or 0.
TEST_F(InfoFile, setters_write_compact_json_in_key_order_and_drop_cleared_keys) {
  struct Case {
    const char* what;
    std::string before;
    std::function<IoStatus(const fs::path&)> set;
    std::string after;
  };
  // This is kBase without its closing brace, so that a case can append further keys and close the
  // object itself: head plus a viewer_count of 3 and a brace gives the full text to compare.
  const std::string head = R"({"id":"i","started":"t","pid":12,"session_id":"s","state":"running")";
  const Case cases[] = {
      {"viewer count 3 after driven_by", head + R"(,"driven_by":"b"})",
       [](const fs::path& p) { return info::set_viewer_count(p, 3); },
       head + R"(,"driven_by":"b","viewer_count":3})"},
      {"viewer count 0 removes", head + R"(,"viewer_count":5})",
       [](const fs::path& p) { return info::set_viewer_count(p, 0); }, head + "}"},
      {"backpressure true", kBase,
       [](const fs::path& p) { return info::set_input_backpressure(p, true); },
       head + R"(,"input_backpressure":true})"},
      {"backpressure false removes", head + R"(,"input_backpressure":true})",
       [](const fs::path& p) { return info::set_input_backpressure(p, false); }, head + "}"},
      {"driven_by none removes", head + R"(,"driven_by":"b"})",
       [](const fs::path& p) { return info::set_driven_by(p, std::nullopt); }, head + "}"},
      {"driven_by set before viewer_count", head + R"(,"viewer_count":2})",
       [](const fs::path& p) { return info::set_driven_by(p, "me"); },
       head + R"(,"driven_by":"me","viewer_count":2})"},
      {"string pid stays a string",
       R"({"id":"i","started":"t","pid":"p-7","session_id":"s","state":"x"})",
       [](const fs::path& p) { return info::set_viewer_count(p, 1); },
       R"({"id":"i","started":"t","pid":"p-7","session_id":"s","state":"x","viewer_count":1})"},
      {"unknown keys and nulls vanish, spacing goes",
       "{\n  \"state\": \"running\",\n  \"id\": \"i\", \"extra\": [1],\n  \"cwd\": null,\n"
       "  \"started\": \"t\", \"pid\": 12, \"session_id\": \"s\",\n"
       "  \"psyche_host_error\": {\"reason\": \"r\", \"ts\": \"z\", \"attempts\": 2, \"more\": "
       "1}\n}",
       [](const fs::path& p) { return info::set_viewer_count(p, 0); },
       head + R"(,"psyche_host_error":{"reason":"r","ts":"z","attempts":2}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(info(), c.before);
    auto r = c.set(perch_);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(info()), c.after);
  }
  // The lock file outlives the updates and stays empty: it exists to be locked and carries no
  // data.
  EXPECT_TRUE(fs::exists(perch_ / ".info.lock"));
  EXPECT_EQ(fs::file_size(perch_ / ".info.lock"), 0u);
}

// A setter has to read the document before it can change it. When that read fails, the update
// reports NotFound and leaves the bytes as they were, so a damaged document is not replaced by a
// fresh one.
TEST_F(InfoFile, unreadable_documents_are_not_updated) {
  // The numeric pids fail on sign, range and fraction: 4294967296 is 2^32, one more than a 32-bit
  // unsigned value holds. The later entries cover a null pid, a repeated id key, an incomplete
  // psyche_host_error, a byte order mark, text after the object and an empty file.
  const std::string cases[] = {
      R"({"id":"i","started":"t","pid":12,"session_id":"s"})",  // no state
      R"({"id":"i","started":"t","pid":-1,"session_id":"s","state":"x"})",
      R"({"id":"i","started":"t","pid":4294967296,"session_id":"s","state":"x"})",
      R"({"id":"i","started":"t","pid":1.5,"session_id":"s","state":"x"})",
      R"({"id":"i","started":"t","pid":null,"session_id":"s","state":"x"})",
      R"({"id":"i","id":"j","started":"t","pid":1,"session_id":"s","state":"x"})",
      R"({"id":"i","started":"t","pid":1,"session_id":"s","state":"x","psyche_host_error":{"reason":"r"}})",
      "\xEF\xBB\xBF" + kBase,
      kBase + "{}",
      "",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    write_file(info(), text);
    EXPECT_FALSE(info::read_info(perch_));
    auto r = info::set_viewer_count(perch_, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(r.error().message, "info.json absent or unreadable");
    EXPECT_EQ(read_file(info()), text);
  }
}

// A FIFO or a folder where info.json belongs is unreadable at once: the
// update does not wait for a writer while it holds the lock.
TEST_F(InfoFile, an_info_that_is_no_regular_file_fails_without_blocking) {
  ASSERT_EQ(::mkfifo(info().c_str(), 0600), 0);
  EXPECT_FALSE(info::read_info(perch_));
  auto r = info::set_viewer_count(perch_, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "info.json absent or unreadable");
  // The FIFO is still in place, so the failed update did not put a regular file over it.
  EXPECT_TRUE(fs::is_fifo(info()));
}

// A FIFO where the lock file belongs fails the update at once: taking the
// lock does not wait for a reader of it.
TEST_F(InfoFile, a_lock_file_that_is_a_fifo_fails_without_blocking) {
  write_file(info(), kBase);
  const fs::path lock = perch_ / ".info.lock";
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  // The update runs in a thread of its own, so that the test can give it ten seconds and report a
  // hang as a failure instead of hanging with it.
  auto update = std::async(std::launch::async, [&] { return info::set_viewer_count(perch_, 1); });
  const bool returned = update.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // A future from std::async waits for its thread when destroyed, so an update stuck in open must
  // be released before the test may return. Opening the read end without blocking does that, and
  // the descriptor stays open until the update has finished.
  if (!returned) {
    // Let the waiting open through, so that the test ends.
    const int reader = ::open(lock.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    update.wait();
    if (reader >= 0) ::close(reader);
  }
  ASSERT_TRUE(returned) << "the update waited for a reader of the lock file";
  EXPECT_FALSE(update.get());
  EXPECT_EQ(read_file(info()), kBase);
}

TEST_F(InfoFile, missing_info_or_perch_fails_without_creating_info) {
  // The perch exists but holds no info.json. The lock file is there after the failure, which shows
  // that the lock is taken before the document is read.
  auto r = info::set_driven_by(perch_, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "info.json absent or unreadable");
  EXPECT_TRUE(fs::exists(perch_ / ".info.lock"));
  EXPECT_FALSE(fs::exists(info()));

  // Without the perch folder the update fails with NotFound and makes no folder to hold a lock
  // file.
  auto gone = info::set_driven_by(dir() / "owlery" / "absent", "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(dir() / "owlery" / "absent"));
}

// 4294967295 is 2^32 - 1, the largest number a pid can hold, and it must come back as the number
// variant. A boolean fits neither variant, and its error text is compared word for word.
TEST_F(InfoFile, pid_reads_as_number_or_string_only) {
  write_file(info(), R"({"id":"i","started":"t","pid":4294967295,"session_id":"s","state":"x"})");
  auto a = info::read_info(perch_);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pid, PidValue{std::uint32_t{4294967295u}});
  auto bad = json::read<PidValue>(json::Value(true));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "data did not match any variant of untagged enum PidValue");
}

// Gives 0 both for an unreadable document and for one without a count. In the concurrency test
// either would therefore show as a wrong total.
int count_of(const fs::path& perch) {
  auto i = info::read_info(perch);
  return i && i->viewer_count ? static_cast<int>(*i->viewer_count) : 0;
}

// The new count depends on the one just read, so two updates working from the same document would
// lose an increment. An absent count starts from 0, as it does with kBase.
IoStatus increment(const fs::path& perch) {
  return info::update_info(perch,
                           [](InfoJson& i) { i.viewer_count = i.viewer_count.value_or(0) + 1; });
}

// Two child processes and two threads of this process update the same file, so the lock has to
// exclude both other processes and other threads of the same process.
TEST_F(InfoFile, concurrent_updates_in_processes_and_threads_lose_no_increment) {
  write_file(info(), kBase);
  constexpr int kPerWorker = 150;
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    // The children are forked before the threads start, since a forked child keeps just the
    // calling thread and could inherit a mutex that another thread was holding.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status and leaves by _exit, so it does not run the rest
    // of the test or the fixture's teardown on the shared folder.
    if (pid == 0) {
      bool ok = true;
      // The increment stands left of &&, so it still runs after an earlier one has failed.
      for (int i = 0; i < kPerWorker; ++i) ok = increment(perch_).has_value() && ok;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kPerWorker; ++i)
        if (!increment(perch_)) ++failures;
    });
  for (auto& t : threads) t.join();
  // The children must have ended before the count is read, or increments still to come would look
  // lost.
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(failures, 0);
  // Four workers with 150 increments each, starting from no count, must give 600.
  EXPECT_EQ(count_of(perch_), 4 * kPerWorker);
}

}  // namespace
}  // namespace zyl::store
