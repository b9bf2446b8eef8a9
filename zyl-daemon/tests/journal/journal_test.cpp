// The effect journal over real files, with a child process killed in the
// middle of an effect.
#include <atomic>
#include <barrier>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "filling_disk.hpp"
#include "support/sockdir.hpp"
#include "zyl/platform/stderr.hpp"
#include "zyl/daemon/effect.hpp"

using namespace zyl;
using namespace zyl::daemon::effect;
using testsupport::FileSizeLimit;
using testsupport::ignored_line;
namespace fs = std::filesystem;

namespace {

// Reads in binary so the tests can compare the journal byte for byte. A path that cannot be opened
// gives an empty string, the same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Replaces whatever the file held. The stream closes on return, so the bytes are in the file
// before the caller opens it as a journal.
void spit(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// The file can only grow while this lives (FS_APPEND_FL): appends work and
// cutting it fails, as for a journal its administrator made append-only.
class AppendOnly {
 public:
  // Setting the flag can be refused, by the file system or for lack of privilege. The constructor
  // does not report that, so a test has to ask on() and skip.
  explicit AppendOnly(fs::path path) : path_(std::move(path)) { on_ = set(true); }
  ~AppendOnly() { lift(); }
  AppendOnly(const AppendOnly&) = delete;
  AppendOnly& operator=(const AppendOnly&) = delete;
  bool on() const { return on_; }
  // on_ stays true if clearing fails, so the destructor tries again; after a success a second call
  // does nothing. While the flag is set the file can be neither truncated nor removed.
  void lift() {
    if (on_) on_ = !set(false);
  }

 private:
  // Changes the one flag and writes the others back as read. The flag belongs to the file, not the
  // descriptor, so it outlasts the close. The open is read-only because an append-only file
  // refuses a plain open for writing.
  bool set(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }
  fs::path path_;
  bool on_ = false;
};

class Journal : public ::testing::Test {
 protected:
  // path_ is built from dir_, so dir_ must stay declared first. The "state" folder is not made
  // here: open() has to create it, and tests that write the file beforehand make it themselves.
  fs::path dir_ = testsupport::temp_dir("zyl-journal");
  fs::path path_ = dir_ / "state" / "effects.log";

  // A failed open is recorded as a test failure and gives null, without ending the test. Calling
  // it again in one test stands for a restart, since the new journal knows just what the file
  // tells it.
  std::shared_ptr<EffectJournal> open() {
    auto j = EffectJournal::open(path_);
    EXPECT_TRUE(j) << (j ? "" : j.error().message);
    return j ? *j : nullptr;
  }
};

// Applies and reports whether the effect ran.
struct Counted {
  // Goes up before the effect decides to fail, so a failed run counts as well: one failure and one
  // good retry make 2.
  int runs = 0;
  IoResult<ApplyOutcome> apply(EffectJournal& j, std::uint64_t scope, std::uint64_t op,
                               EffectKind k, bool fail = false) {
    return j.apply(scope, op, k, [this, fail]() -> IoStatus {
      ++runs;
      if (fail) return io_error(ErrorKind::Other, "effect failed");
      return {};
    });
  }
};

TEST_F(Journal, missing_file_is_created_with_its_folders_and_starts_empty) {
  auto j = open();
  ASSERT_TRUE(j);
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(fs::file_size(path_), 0u);
  auto loaded = EffectJournal::load(path_);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->done_keys.empty());
  EXPECT_TRUE(loaded->pending_keys.empty());
}

// Pins the exact text of both records: scope, op and kind on the PENDING line, scope and op alone
// on the DONE line. The repeat must leave the file as it was.
TEST_F(Journal, durable_effect_writes_pending_then_done) {
  auto j = open();
  Counted c;
  auto r = c.apply(*j, 0, 1, EffectKind::NetDial);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ApplyOutcome::AppliedNow);
  EXPECT_EQ(slurp(path_), "PENDING 0 1 net-dial\nDONE 0 1\n");
  // The key, not the kind, decides.
  r = c.apply(*j, 0, 1, EffectKind::NetSend);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ApplyOutcome::AlreadyApplied);
  EXPECT_EQ(c.runs, 1);
  EXPECT_EQ(slurp(path_), "PENDING 0 1 net-dial\nDONE 0 1\n");
}

TEST_F(Journal, pty_effects_live_in_memory_only) {
  Counted c;
  {
    // This journal is gone before the second open, so the later one starts from the empty file and
    // runs key (7, 3) again, which makes two runs.
    auto j = open();
    EXPECT_EQ(*c.apply(*j, 7, 3, EffectKind::Pty), ApplyOutcome::AppliedNow);
    EXPECT_EQ(*c.apply(*j, 7, 3, EffectKind::Pty), ApplyOutcome::AlreadyApplied);
  }
  EXPECT_EQ(slurp(path_), "");
  auto j = open();
  EXPECT_EQ(*c.apply(*j, 7, 3, EffectKind::Pty), ApplyOutcome::AppliedNow);
  EXPECT_EQ(c.runs, 2);
}

TEST_F(Journal, an_ended_scope_lets_go_of_its_memory_keys_and_keeps_the_durable_ones) {
  auto j = open();
  Counted c;
  for (auto [scope, op] : {std::pair{7u, 1u}, {7u, 2u}, {8u, 1u}})
    EXPECT_EQ(*c.apply(*j, scope, op, EffectKind::Pty), ApplyOutcome::AppliedNow);
  EXPECT_EQ(*c.apply(*j, 7, 3, EffectKind::NetSend), ApplyOutcome::AppliedNow);
  // The three Pty keys count here and the NetSend key does not. Ending scope 7 drops (7, 1) and
  // (7, 2), which leaves (8, 1) as the one memory key.
  EXPECT_EQ(j->memory_keys(), 3u);
  j->end_scope(7);
  EXPECT_EQ(j->memory_keys(), 1u);
  EXPECT_FALSE(j->is_done(7, 1));
  EXPECT_TRUE(j->is_done(8, 1));
  EXPECT_TRUE(j->is_done(7, 3));
  // A key of a durable kind counts for memory-only ones as well.
  EXPECT_EQ(*c.apply(*j, 7, 3, EffectKind::Pty), ApplyOutcome::AlreadyApplied);
  j->forget(8, 1);
  EXPECT_EQ(j->memory_keys(), 0u);
  // Three Pty runs and one NetSend run; the Pty request for (7, 3) was answered from the durable
  // key and ran nothing.
  EXPECT_EQ(c.runs, 4);
}

TEST_F(Journal, failed_effect_stays_pending_and_runs_again) {
  auto j = open();
  Counted c;
  auto r = c.apply(*j, 0, 9, EffectKind::NetSend, /*fail=*/true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "effect failed");
  EXPECT_EQ(slurp(path_), "PENDING 0 9 net-send\n");
  EXPECT_TRUE(j->is_pending(0, 9));
  EXPECT_EQ(*c.apply(*j, 0, 9, EffectKind::NetSend), ApplyOutcome::AppliedNow);
  EXPECT_EQ(c.runs, 2);
  // The retry writes a PENDING line of its own instead of reusing the first, so a key may have
  // several of them before its DONE line.
  EXPECT_EQ(slurp(path_), "PENDING 0 9 net-send\nPENDING 0 9 net-send\nDONE 0 9\n");
}

TEST_F(Journal, load_table) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<Key> done;
    std::vector<Key> pending;
  };
  // A DONE line wins over PENDING in either order. A record needs its word and two unsigned 64-bit
  // numbers, so "-2" and the 20-digit 99999999999999999999 make their lines void, while a missing
  // kind or extra words do not. A last line without a newline is no record: "DONE 0 1" cut there
  // leaves (0, 1) pending.
  const Case cases[] = {
      {"pending then done", "PENDING 0 1 net-dial\nDONE 0 1\n", {{0, 1}}, {}},
      {"done before pending", "DONE 0 1\nPENDING 0 1 net-dial\n", {{0, 1}}, {}},
      {"pending alone", "PENDING 3 4 net-send\n", {}, {{3, 4}}},
      {"done alone", "DONE 5 6\n", {{5, 6}}, {}},
      {"garbage and short lines",
       "DONE 5\nPENDING x 3 net-dial\nhello world\n\n   \nDONE 1 -2\nPENDING 1 "
       "99999999999999999999 k\n",
       {},
       {}},
      {"extra words and spacing",
       "  DONE\t2   3 trailing words\r\nPENDING 4 5\n",
       {{2, 3}},
       {{4, 5}}},
      {"largest numbers",
       "DONE 18446744073709551615 18446744073709551615\n",
       {{18446744073709551615ull, 18446744073709551615ull}},
       {}},
      {"lower-case words are not records", "done 1 1\npending 2 2 x\n", {}, {}},
      {"torn last line is ignored", "PENDING 0 1 net-dial\nDONE 0 1", {}, {{0, 1}}},
      {"torn line never glues to the next", "PENDING 0 2 net-dial\nPEND", {}, {{0, 2}}},
      {"unicode white space splits words",
       "DONE\xC2\xA0"
       "8 9\n",
       {{8, 9}},
       {}},
  };
  for (const auto& c : cases) {
    spit(dir_ / "t.log", c.text);
    auto l = EffectJournal::load(dir_ / "t.log");
    ASSERT_TRUE(l) << c.what << ": " << l.error().message;
    // Compared as sets, so neither the order of the records nor repeats matter.
    EXPECT_EQ(l->done_keys, KeySet(c.done.begin(), c.done.end())) << c.what;
    EXPECT_EQ(l->pending_keys, KeySet(c.pending.begin(), c.pending.end())) << c.what;
  }
}

TEST_F(Journal, torn_done_line_never_becomes_a_whole_record) {
  // "DONE 0 12" cut short after "DONE 0 1": key (0, 1) never completed,
  // whether open can cut the torn line off or the file can only grow.
  fs::create_directories(path_.parent_path());
  // The plain case goes first because the skip below ends the whole test where the append-only
  // flag cannot be set.
  for (const bool append_only : {false, true}) {
    SCOPED_TRACE(append_only ? "append-only" : "cut off");
    spit(path_, "PENDING 0 12 net-dial\nDONE 0 1");
    {
      // Declared before the journal so that it is destroyed after it: the flag holds for the
      // journal's whole life and is lifted before the file is opened again.
      std::optional<AppendOnly> only;
      if (append_only && !only.emplace(path_).on()) GTEST_SKIP() << "no append-only files here";
      auto j = open();
      Counted c;
      EXPECT_EQ(*c.apply(*j, 0, 5, EffectKind::NetDial), ApplyOutcome::AppliedNow);
    }
    auto j = open();
    // Ending the torn line with a bare newline would turn it into the valid record "DONE 0 1", so
    // keeping it apart from the next record takes more than that.
    EXPECT_FALSE(j->is_done(0, 1));
    EXPECT_TRUE(j->is_pending(0, 12));
    EXPECT_TRUE(j->is_done(0, 5));
  }
}

TEST_F(Journal, a_failed_append_after_a_torn_line_that_stayed_takes_back_only_its_own_bytes) {
  fs::create_directories(path_.parent_path());
  spit(path_, "PENDING 0 12 net-dial\nDONE 0 1");
  AppendOnly only(path_);
  if (!only.on()) GTEST_SKIP() << "no append-only files here";
  auto j = open();  // the torn line stays
  // The flag had to hold during open, to keep the torn line in place. It goes now because taking
  // back a partly written record means cutting the file.
  only.lift();
  Counted c;
  EXPECT_EQ(*c.apply(*j, 0, 5, EffectKind::NetDial), ApplyOutcome::AppliedNow);
  const std::string before = slurp(path_);
  {
    // The disk fills 5 bytes into the next record.
    FileSizeLimit full(before.size() + 5);
    auto r = c.apply(*j, 0, 6, EffectKind::NetDial);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoError::from_errno(EFBIG).kind);
  }
  // Still the one run for (0, 5): an effect does not start unless its PENDING line was written.
  EXPECT_EQ(c.runs, 1);
  EXPECT_EQ(slurp(path_), before);
  auto again = open();
  EXPECT_TRUE(again->is_done(0, 5));
  EXPECT_FALSE(again->is_pending(0, 6));
  EXPECT_FALSE(again->is_done(0, 1));
}

TEST(JournalOnAFullDisk, an_effect_whose_done_line_cannot_be_written_is_done_and_its_line_follows_when_there_is_room) {
  testsupport::FillingDisk disk;
  const fs::path path = disk.folder() / "effects.log";
  const std::string pending = "PENDING 0 3 net-send\n";
  // The PENDING line ends the journal's page exactly; its DONE line needs
  // the next one.
  const std::string start = ignored_line(testsupport::FillingDisk::kPage - pending.size());
  spit(path, start);
  auto j = EffectJournal::open(path);
  ASSERT_TRUE(j) << j.error().message;
  // Filled after open and before the first apply: fill() measures the journal or pads around it,
  // so the file must already have its starting size.
  disk.fill(path);
  // Notes in the test report which of the two ways of filling the disk this run used.
  RecordProperty("disk", disk.is_tmpfs() ? "tmpfs" : "file size limit");
  Counted c;
  {
    platform::StderrCapture err;
    auto r = c.apply(**j, 0, 3, EffectKind::NetSend);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, ApplyOutcome::AppliedNow);
    EXPECT_EQ(err.text(), "JOURNAL_DONE_UNWRITTEN:" + path.string() + ": DONE 0 3 kept in memory until a write succeeds: " +
                              disk.error_text() + "\n");
  }
  // No part of the DONE line may be left behind, or the next append would join it.
  EXPECT_EQ(slurp(path), start + pending);
  // Done while this journal lives, under any kind.
  EXPECT_TRUE((*j)->is_done(0, 3));
  EXPECT_FALSE((*j)->is_pending(0, 3));
  EXPECT_EQ(*c.apply(**j, 0, 3, EffectKind::NetSend), ApplyOutcome::AlreadyApplied);
  EXPECT_EQ(*c.apply(**j, 0, 3, EffectKind::NetDial), ApplyOutcome::AlreadyApplied);
  EXPECT_EQ(c.runs, 1);
  // A new key whose PENDING line cannot be written runs nothing, and says
  // which journal failed.
  auto refused = c.apply(**j, 0, 4, EffectKind::NetSend);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "effect journal " + path.string() + ": " + disk.error_text());
  EXPECT_EQ(c.runs, 1);
  EXPECT_EQ(slurp(path), start + pending);

  disk.free();
  EXPECT_EQ(*c.apply(**j, 0, 5, EffectKind::NetDial), ApplyOutcome::AppliedNow);
  EXPECT_EQ(c.runs, 2);
  // The held DONE line goes out ahead of the new key's PENDING line, so the file catches up with
  // memory before another effect starts.
  EXPECT_EQ(slurp(path), start + pending + "DONE 0 3\nPENDING 0 5 net-dial\nDONE 0 5\n");
  auto l = EffectJournal::load(path);
  ASSERT_TRUE(l);
  // Read afresh from the file, so a later start also knows (0, 3) as done; the padding line adds
  // no key.
  EXPECT_EQ(l->done_keys, (KeySet{{0, 3}, {0, 5}}));
  EXPECT_TRUE(l->pending_keys.empty());
}

TEST_F(Journal, invalid_utf8_makes_open_fail_naming_the_file_and_line) {
  fs::create_directories(path_.parent_path());
  for (const std::string text : {"DONE 0 1\n\xFF\xFE\n", "DONE 0 1\n\xFF\xFE\nDONE 0 2\n", "DONE 0 1\n\xFF\xFE\nDO"}) {
    spit(path_, text);
    auto j = EffectJournal::open(path_);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(j.error().message, "effect journal " + path_.string() + " line 2: stream did not contain valid UTF-8");
  }
  // A folder in the journal's place makes reading fail for another reason. The text of that error
  // is left open; rfind at position 0 checks just that the message starts with the journal's name.
  fs::remove(path_);
  fs::create_directory(path_);
  auto folder = EffectJournal::load(path_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message.rfind("effect journal " + path_.string() + ": ", 0), 0u) << folder.error().message;
}

TEST_F(Journal, open_errors_name_the_journal) {
  // Its folder cannot be made under a plain file.
  spit(dir_ / "file", "x");
  const fs::path under_file = dir_ / "file" / "state" / "effects.log";
  auto j = EffectJournal::open(under_file);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message, "effect journal " + under_file.string() + ": " +
                                   IoError::from_errno(ENOTDIR, "create " + under_file.parent_path().string()).message);

  // It cannot be opened for appending: a read-only file system as root, a
  // read-only file otherwise.
  const fs::path ro = dir_ / "ro";
  fs::create_directories(ro);
  // The remount happens inside the callback, while the small disk is mounted: the folder exists,
  // but the log cannot be created in it, which gives EROFS.
  auto [opened, why] = testsupport::on_small_disk(ro, 4096, [&] {
    (void)::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
    return EffectJournal::open(ro / "effects.log");
  });
  int err = EROFS;
  // Empty when the small disk could not be set up. A file its owner may only read then refuses the
  // append with EACCES.
  if (!opened) {
    spit(ro / "effects.log", "");
    fs::permissions(ro / "effects.log", fs::perms::owner_read);
    opened.emplace(EffectJournal::open(ro / "effects.log"));
    err = EACCES;
  }
  // The star unwraps the optional; what must be false is the open result inside it.
  ASSERT_FALSE(*opened);
  EXPECT_EQ(opened->error().message, "effect journal " + (ro / "effects.log").string() + ": " + IoError::from_errno(err).message);
}

TEST_F(Journal, torn_tail_is_cut_off_whatever_its_bytes_and_never_joins_the_next_record) {
  fs::create_directories(path_.parent_path());
  // A torn write may leave any bytes: half a character, or garbage.
  for (const std::string tail : {"PENDING 0 2 net-di", "PENDING 0 2 net-d\xC3", "\xFF\xFE", "\x80" "DONE 0 2"}) {
    SCOPED_TRACE(tail);
    spit(path_, "PENDING 0 1 net-dial\nDONE 0 1\n" + tail);
    {
      auto j = open();
      ASSERT_TRUE(j);
      Counted c;
      EXPECT_EQ(*c.apply(*j, 0, 1, EffectKind::NetDial), ApplyOutcome::AlreadyApplied);
      EXPECT_EQ(*c.apply(*j, 0, 3, EffectKind::NetDial), ApplyOutcome::AppliedNow);
      EXPECT_EQ(c.runs, 1);
    }
    // Key (0, 2) leaves no trace, not even as pending: its PENDING line was never whole, and an
    // effect runs only after that line is written.
    EXPECT_EQ(slurp(path_), "PENDING 0 1 net-dial\nDONE 0 1\nPENDING 0 3 net-dial\nDONE 0 3\n");
    auto l = EffectJournal::load(path_);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->done_keys, (KeySet{{0, 1}, {0, 3}}));
    EXPECT_TRUE(l->pending_keys.empty());
  }
}

TEST_F(Journal, restart_after_sigkill_mid_effect_skips_the_finished_effect_and_runs_the_unfinished_one_once) {
  int ready[2];
  // The child sends one byte from inside its second effect, and the parent waits for it before
  // killing. If the child exits early, the read returns 0 and the test fails instead of hanging,
  // because the parent closes its own write end first.
  ASSERT_EQ(::pipe(ready), 0);
  // Records which effects actually ran, across both processes.
  const fs::path ran = dir_ / "ran";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves by _exit or by the signal, so it does not go on into the rest of the test
  // run. The exit codes tell which step failed.
  if (child == 0) {
    ::close(ready[0]);
    auto j = EffectJournal::open(path_);
    if (!j) ::_exit(10);
    auto mark = [&](const char* what) {
      // The temporary stream is flushed and closed at the end of this statement, so the mark is in
      // the file before the byte is sent and survives the kill.
      std::ofstream(ran, std::ios::app) << what << "\n";
      return IoStatus{};
    };
    if (!(*j)->apply(0, 1, EffectKind::NetDial, [&] { return mark("1"); })) ::_exit(11);
    (void)(*j)->apply(0, 2, EffectKind::NetSend, [&]() -> IoStatus {
      mark("2");
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();  // killed here, inside the effect
    });
    ::_exit(12);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  // The second effect never returned, so its PENDING line has no DONE line after it.
  EXPECT_EQ(slurp(path_), "PENDING 0 1 net-dial\nDONE 0 1\nPENDING 0 2 net-send\n");

  auto j = open();
  Counted again;
  // Done before the crash: not run again.
  EXPECT_EQ(*again.apply(*j, 0, 1, EffectKind::NetDial), ApplyOutcome::AlreadyApplied);
  EXPECT_EQ(again.runs, 0);
  // Started but never recorded as done: it runs, once.
  EXPECT_TRUE(j->is_pending(0, 2));
  EXPECT_EQ(*again.apply(*j, 0, 2, EffectKind::NetSend), ApplyOutcome::AppliedNow);
  EXPECT_EQ(*again.apply(*j, 0, 2, EffectKind::NetSend), ApplyOutcome::AlreadyApplied);
  EXPECT_EQ(again.runs, 1);
  // Counted writes no marks, so both lines come from the child; the rerun of (0, 2) shows in
  // again.runs instead.
  EXPECT_EQ(slurp(ran), "1\n2\n");
}

TEST_F(Journal, concurrent_requests_for_one_key_run_the_effect_once) {
  auto j = open();
  constexpr int kThreads = 8;
  std::atomic<int> runs{0};
  std::atomic<int> applied_now{0}, already{0};
  std::barrier start(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&] {
      // Lets the threads go together, so that they ask for the key while its effect is still
      // running.
      start.arrive_and_wait();
      auto r = j->apply(0, 42, EffectKind::NetDial, [&]() -> IoStatus {
        runs.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // keep the others overlapping
        return {};
      });
      // Inside a thread this leaves just the lambda; the counts checked after the joins then come
      // out short.
      ASSERT_TRUE(r);
      (*r == ApplyOutcome::AppliedNow ? applied_now : already).fetch_add(1);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(applied_now.load(), 1);
  EXPECT_EQ(already.load(), kThreads - 1);
  EXPECT_EQ(slurp(path_), "PENDING 0 42 net-dial\nDONE 0 42\n");
}

TEST_F(Journal, waiter_runs_the_effect_when_the_first_one_fails) {
  auto j = open();
  constexpr int kThreads = 6;
  std::atomic<int> runs{0};
  std::atomic<int> errors{0}, applied_now{0}, already{0};
  std::barrier start(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&] {
      start.arrive_and_wait();
      auto r = j->apply(1, 1, EffectKind::NetSend, [&]() -> IoStatus {
        // fetch_add gives the value before the addition, so n is 0 for the first run alone, and
        // that run fails.
        int n = runs.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (n == 0) return io_error(ErrorKind::Other, "first attempt fails");
        return {};
      });
      if (!r)
        errors.fetch_add(1);
      else
        (*r == ApplyOutcome::AppliedNow ? applied_now : already).fetch_add(1);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 2);
  // The failure goes to the caller whose run it was. A waiter then takes over as the second run,
  // and the other 6 - 2 = 4 find the key done.
  EXPECT_EQ(errors.load(), 1);
  EXPECT_EQ(applied_now.load(), 1);
  EXPECT_EQ(already.load(), kThreads - 2);
}

TEST_F(Journal, different_keys_run_side_by_side) {
  // The lock is not held while an effect runs: a second key completes while
  // the first is still inside its effect.
  auto j = open();
  std::atomic<bool> release{false};
  std::thread slow([&] {
    (void)j->apply(0, 1, EffectKind::NetDial, [&]() -> IoStatus {
      while (!release.load()) std::this_thread::yield();
      return {};
    });
  });
  Counted c;
  // If the lock were held during effects, this call could wait for the slow effect, which waits
  // for the release below, and the test would hang rather than fail.
  EXPECT_EQ(*c.apply(*j, 0, 2, EffectKind::NetDial), ApplyOutcome::AppliedNow);
  release = true;
  // The key becomes done after its effect returns, so the join has to come before the check.
  slow.join();
  EXPECT_TRUE(j->is_done(0, 1));
}

}  // namespace
