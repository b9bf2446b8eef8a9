// Progress files: their names, their exact bytes, and what the reader
// accepts.
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "support/store_fixture.hpp"
#include "zyl/store/xfer.hpp"

namespace zyl::store::testing {
namespace {

class Progress : public StoreTest {
 protected:
  fs::path folder() const { return dir() / "progress" / "deep"; }
};

TEST_F(Progress, written_file_is_compact_in_key_order_without_a_line_break) {
  const XferProgress rec{"xfer1", "notes/\"plan\"\n.md", 65536, 150000, "active"};
  ASSERT_TRUE(xfer::write_progress(folder(), XferDirection::Send, rec));  // creates the folders
  const fs::path file = folder() / "xfer1.send.json";
  EXPECT_EQ(read_file(file),
            R"({"xfer_id":"xfer1","path":"notes/\"plan\"\n.md","bytes_done":65536,"bytes_total":150000,"state":"active"})");
  EXPECT_EQ(xfer::read_progress(folder(), "xfer1", XferDirection::Send), rec);
  EXPECT_EQ(xfer::read_progress(folder(), "xfer1", XferDirection::Recv), std::nullopt);
}

TEST_F(Progress, ids_are_sanitised_into_file_names) {
  struct Case {
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"xfer1", "xfer1"},
      {"a/b", "a_b"},
      {"a?b", "a_b"},
      {"a/b c", "a_b_c"},
      {"Az09-_", "Az09-_"},
      {"caf\xc3\xa9", "caf_"},        // one scalar value, one "_"
      {"\xf0\x9f\x98\x80!", "__"},    // a four-byte scalar value and "!"
      {"x\xff\xfe", "x__"},           // bytes that are not UTF-8: one each
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xfer::sanitize_id(c.id), c.want) << c.id;
  ASSERT_TRUE(xfer::write_progress(folder(), XferDirection::Recv, {"a/b", "p", 1, 2, "done"}));
  EXPECT_TRUE(fs::exists(folder() / "a_b.recv.json"));
  auto back = xfer::read_progress(folder(), "a?b", XferDirection::Recv);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->xfer_id, "a/b");
}

TEST_F(Progress, reader_table) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"keys in any order", R"({"state":"done","bytes_total":2,"bytes_done":1,"path":"p","xfer_id":"x"})", true},
      {"extra key skipped", R"({"xfer_id":"x","path":"p","bytes_done":1,"bytes_total":2,"state":"done","more":[1]})",
       true},
      {"state missing", R"({"xfer_id":"x","path":"p","bytes_done":1,"bytes_total":2})", false},
      {"count as string", R"({"xfer_id":"x","path":"p","bytes_done":"1","bytes_total":2,"state":"done"})", false},
      {"count negative", R"({"xfer_id":"x","path":"p","bytes_done":-1,"bytes_total":2,"state":"done"})", false},
      {"count fraction", R"({"xfer_id":"x","path":"p","bytes_done":1.5,"bytes_total":2,"state":"done"})", false},
      {"key repeated",
       R"({"xfer_id":"x","xfer_id":"x","path":"p","bytes_done":1,"bytes_total":2,"state":"done"})", false},
      {"text null", R"({"xfer_id":"x","path":null,"bytes_done":1,"bytes_total":2,"state":"done"})", false},
      {"not UTF-8", "{\"xfer_id\":\"\xff\",\"path\":\"p\",\"bytes_done\":1,\"bytes_total\":2,\"state\":\"done\"}",
       false},
      {"trailing garbage", R"({"xfer_id":"x","path":"p","bytes_done":1,"bytes_total":2,"state":"done"}x)", false},
  };
  for (const auto& c : cases) {
    write_file(folder() / "x.recv.json", c.text);
    EXPECT_EQ(xfer::read_progress(folder(), "x", XferDirection::Recv).has_value(), c.reads) << c.name;
  }
  fs::remove(folder() / "x.recv.json");
  EXPECT_EQ(xfer::read_progress(folder(), "x", XferDirection::Recv), std::nullopt);
}

TEST_F(Progress, a_folder_that_cannot_be_created_fails_the_write) {
  write_file(dir() / "blocker", "a file where the folder should be");
  EXPECT_FALSE(xfer::write_progress(dir() / "blocker" / "p", XferDirection::Send, {"x", "p", 0, 0, "active"}));
}

// A transfer's own progress file writes what write_progress writes, step
// after step, and keeps landing when its file or folder is taken away.
TEST_F(Progress, a_transfers_file_writes_the_same_bytes_step_after_step) {
  struct Case {
    std::string id, path;
  };
  const Case cases[] = {
      {"xfer1", "notes/plan.md"},
      {"a/b", "notes/\"plan\"\n.md"},       // escapes in the path
      {"caf\xc3\xa9", "caf\xc3\xa9/\x01"},   // UTF-8 and a control character
      {"x\xff", "p\\q"},                   // a byte that is not UTF-8, a backslash
      {"", ""},
  };
  const fs::path other = dir() / "generic";
  for (const auto& c : cases) {
    xfer::ProgressFile file(folder(), XferDirection::Recv, c.id, c.path);
    const fs::path ours = xfer::progress_path(folder(), c.id, XferDirection::Recv);
    const fs::path theirs = xfer::progress_path(other, c.id, XferDirection::Recv);
    const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
    const std::tuple<std::uint64_t, std::uint64_t, std::string> steps[] = {
        {0, 150000, "active"}, {65536, 150000, "active"}, {big, big, "active"}, {7, 0, "done"}, {1, 2, "error"}};
    for (const auto& [done, total, state] : steps) {
      ASSERT_TRUE(file.write(done, total, state)) << c.id;
      ASSERT_TRUE(xfer::write_progress(other, XferDirection::Recv, {c.id, c.path, done, total, state}));
      EXPECT_EQ(read_file(ours), read_file(theirs)) << c.id << " " << done;
    }
    EXPECT_FALSE(fs::exists(atomic::temp_path(ours))) << c.id;
  }
  xfer::ProgressFile file(folder(), XferDirection::Send, "t", "p");
  const fs::path target = folder() / "t.send.json";
  ASSERT_TRUE(file.write(1, 9, "active"));
  fs::remove(target);
  ASSERT_TRUE(file.write(2, 9, "active"));  // no file to swap with: renamed into place
  EXPECT_EQ(xfer::read_progress(folder(), "t", XferDirection::Send), (XferProgress{"t", "p", 2, 9, "active"}));
  fs::remove_all(folder());
  ASSERT_TRUE(file.write(3, 9, "active"));  // the folder is made again
  EXPECT_EQ(xfer::read_progress(folder(), "t", XferDirection::Send), (XferProgress{"t", "p", 3, 9, "active"}));
  write_file(atomic::temp_path(target), "left by a writer that died");
  ASSERT_TRUE(file.write(4, 9, "done"));
  EXPECT_EQ(xfer::read_progress(folder(), "t", XferDirection::Send), (XferProgress{"t", "p", 4, 9, "done"}));
  EXPECT_FALSE(fs::exists(atomic::temp_path(target)));
}

TEST_F(Progress, a_transfers_file_that_cannot_be_made_fails_until_it_can) {
  write_file(dir() / "blocker", "a file where the folder should be");
  xfer::ProgressFile file(dir() / "blocker" / "p", XferDirection::Send, "x", "p");
  EXPECT_FALSE(file.write(0, 1, "active"));
  EXPECT_FALSE(file.write(1, 1, "active"));
  fs::remove(dir() / "blocker");
  ASSERT_TRUE(file.write(1, 1, "done"));
  EXPECT_EQ(xfer::read_progress(dir() / "blocker" / "p", "x", XferDirection::Send),
            (XferProgress{"x", "p", 1, 1, "done"}));
}

// Steps posted from the transfer's thread, read by another process's view
// of the file meanwhile: every read is a whole record, bytes_done never goes
// back, and the state asked last is the one that stays.
TEST_F(Progress, posted_steps_are_whole_in_order_and_end_in_the_last_state_asked) {
  struct Case {
    const char* how;
    bool write_last;  // end with write(), else let the destructor write what was posted
  };
  for (const Case c : {Case{"write", true}, Case{"destructor", false}}) {
    const std::string id = std::string("posted-") + c.how;
    const std::uint64_t steps = 3000;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, backwards{0}, seen{0};
    std::thread reader([&] {
      std::uint64_t last = 0;
      while (!stop.load()) {
        auto text = read_file(xfer::progress_path(folder(), id, XferDirection::Recv));
        if (text.empty()) continue;  // not yet there
        auto rec = xfer::parse_progress(text);
        if (!rec) {
          ++torn;
          continue;
        }
        if (rec->bytes_done < last) ++backwards;
        last = rec->bytes_done;
        ++seen;
      }
    });
    {
      xfer::ProgressFile file(folder(), XferDirection::Recv, id, "p");
      ASSERT_TRUE(file.write(0, steps, "active"));
      for (std::uint64_t i = 1; i <= steps; ++i) file.post(i, steps, "active");
      if (c.write_last) {
        ASSERT_TRUE(file.write(steps, steps, "done"));
        // Nothing posted before the write lands after it.
        EXPECT_EQ(xfer::read_progress(folder(), id, XferDirection::Recv),
                  (XferProgress{id, "p", steps, steps, "done"}));
      }
    }
    stop = true;
    reader.join();
    const std::string want_state = c.write_last ? "done" : "active";
    EXPECT_EQ(xfer::read_progress(folder(), id, XferDirection::Recv),
              (XferProgress{id, "p", steps, steps, want_state}))
        << c.how;
    EXPECT_FALSE(fs::exists(atomic::temp_path(xfer::progress_path(folder(), id, XferDirection::Recv)))) << c.how;
    EXPECT_EQ(torn.load(), 0) << c.how;
    EXPECT_EQ(backwards.load(), 0) << c.how;
  }
}

}  // namespace
}  // namespace zyl::store::testing

namespace zyl::store::testing {
namespace {

// A post that lands while the writer thread is between taking the ask and
// reading the posted record is served by one more run; that run must write
// the newest state again, never an older one. The second post of each
// round comes a little later than the one before, sweeping across the
// writer thread's first run; the file must end with the second post.
TEST_F(Progress, a_post_that_races_the_writer_never_brings_back_an_older_state) {
  int wrong = 0;
  std::string example;
  for (int round = 0; round < 4000; ++round) {
    const std::string id = "race" + std::to_string(round);
    {
      xfer::ProgressFile file(folder(), XferDirection::Send, id, "p");
      file.post(1, 2, "active");
      const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(50 * (round % 1000));
      while (std::chrono::steady_clock::now() < until) {
      }
      file.post(2, 2, "active");
    }
    auto rec = xfer::read_progress(folder(), id, XferDirection::Send);
    if (!rec || rec->state != "active" || rec->bytes_done != 2) {
      if (wrong++ == 0) example = rec ? "\"" + rec->state + "\" at " + std::to_string(rec->bytes_done) : "none";
    }
  }
  EXPECT_EQ(wrong, 0) << "e.g. " << example;
}

}  // namespace
}  // namespace zyl::store::testing
