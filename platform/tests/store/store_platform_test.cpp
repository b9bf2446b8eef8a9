// The platform layers under the local store: file creation, exclusive locks,
// the machine id file, the user data folder and the random source.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zyl/platform/filelock.hpp"
#include "zyl/platform/files.hpp"
#include "zyl/platform/homedir.hpp"
#include "zyl/platform/machineguid.hpp"
#include "zyl/platform/random.hpp"

namespace zyl::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test a new folder on the real file system and removes it afterwards, so files, links,
// locks and id files can be made freely. The aliases Files, Locks and MachineGuid are this same
// fixture under other suite names. Tests prepare content with put, call the platform function,
// then read back with get or inspect the file status. The user data and random tests need no
// folder and do without the fixture.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a mutable string, and dir_
    // is set only once the folder exists.
    std::string tmpl = (fs::temp_directory_path() / "zyl-platform-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error code overload does not throw on file system errors, so a failed clean-up does not
    // fail the test.
    fs::remove_all(dir_, ec);
  }
  // Replaces the old content. The stream is a temporary, so the file is flushed and closed before
  // the next statement runs.
  static void put(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
  }
  // A file that cannot be opened gives an empty string, not an error.
  static std::string get(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

using Files = TempDir;

TEST_F(Files, create_with_replaces_stale_files_and_links_with_a_fresh_file) {
  const fs::path p = dir_ / "f.tmp";
  put(dir_ / "victim", "keep");
  // The target path starts as a link to victim. Writing through it would change victim, so
  // create_with has to replace the link itself.
  fs::create_symlink(dir_ / "victim", p);
  ASSERT_TRUE(files::create_with(p, "new", {0600, true}));
  EXPECT_FALSE(fs::is_symlink(p));
  EXPECT_EQ(get(p), "new");
  EXPECT_EQ(get(dir_ / "victim"), "keep");
  EXPECT_EQ(static_cast<unsigned>(fs::status(p).permissions()) & 0777u, 0600u);
  // This time a regular file is in the way, and empty content must still replace "new".
  ASSERT_TRUE(files::create_with(p, "", {}));
  EXPECT_EQ(get(p), "");
}

TEST_F(Files, read_all_and_errors_carry_the_system_cause) {
  put(dir_ / "f", std::string(100000, 'z'));
  auto r = files::read_all(dir_ / "f");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 100000u);
  auto missing = files::read_all(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message, "no such file or directory (os error 2)");
  // A folder can be opened for reading but not read, which Linux reports as error 21.
  auto folder = files::read_all(dir_);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message.find("os error 21"), std::string::npos);
}

// What is not a regular file is refused at once, without waiting for a
// writer; size is capped.
TEST_F(Files, read_all_refuses_fifos_devices_and_files_beyond_the_cap) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    ErrorKind kind;
    std::string message;
  };
  // One byte more than the cap of 1000 used below. The cap is inclusive: the same file is accepted
  // when 1001 is allowed.
  put(dir_ / "big", std::string(1001, 'b'));
  const Case cases[] = {
      {dir_ / "fifo", ErrorKind::InvalidInput, "not a regular file"},
      {"/dev/zero", ErrorKind::InvalidInput, "not a regular file"},
      {"/dev/null", ErrorKind::InvalidInput, "not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = files::read_all(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path;
    EXPECT_EQ(r.error().message, c.message) << c.path;
  }
  auto big = files::read_all(dir_ / "big", 1000);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(big.error().message, "file larger than 1000 bytes");
  auto at_cap = files::read_all(dir_ / "big", 1001);
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->size(), 1001u);
  // The default cap is checked before anything is read.
  ASSERT_EQ(::truncate((dir_ / "big").c_str(), static_cast<off_t>(files::kMaxReadBytes + 1)), 0);
  // The file was stretched to one byte over the default cap without writing data, so the limit is
  // reached without producing that much content.
  EXPECT_EQ(files::read_all(dir_ / "big").error().message, fmt::format("file larger than {} bytes", files::kMaxReadBytes));
}

TEST_F(Files, create_folders_makes_ancestors_with_the_mode_and_refuses_files) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(files::create_folders(deep, 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  // Looks at the topmost new folder, since the mode must apply to the ancestors and not just to
  // the last one.
  EXPECT_EQ(static_cast<unsigned>(fs::status(dir_ / "a").permissions()) & 0777u, 0700u);
  ASSERT_TRUE(files::create_folders(deep, 0700)) << "an existing folder is fine";
  put(dir_ / "file", "x");
  EXPECT_FALSE(files::create_folders(dir_ / "file", 0700));
  // Here a plain file stands where a parent folder is needed, which the system reports as error
  // 20.
  auto under = files::create_folders(dir_ / "file" / "sub", 0700);
  ASSERT_FALSE(under);
  EXPECT_NE(under.error().message.find("os error 20"), std::string::npos);
}

using Locks = TempDir;

TEST_F(Locks, exclusive_lock_excludes_threads_and_processes_and_keeps_the_file) {
  const fs::path lock = dir_ / ".lock";
  const fs::path counter = dir_ / "counter";
  put(lock, "content stays");
  put(counter, "0");
  // Reading, adding and writing back are separate steps, so two holders at once could both read 5
  // and both write 6, losing a count. The lock l is held until the function returns, after the new
  // value is on file.
  auto bump = [&] {
    auto l = FileLock::exclusive(lock);
    if (!l) return false;
    int v = std::stoi(get(counter));
    put(counter, std::to_string(v + 1));
    return true;
  };
  constexpr int kEach = 200;
  // Forked before the threads start, because a child keeps only the thread that called fork and
  // could inherit a mutex that nobody will unlock.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = true;
    // bump() stands first so that it still runs after an earlier failure. The child reports
    // through its exit code, and _exit ends it without the fixture's clean-up, which would delete
    // the folder the parent is still using.
    for (int i = 0; i < kEach; ++i) ok = bump() && ok;
    ::_exit(ok ? 0 : 1);
  }
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(bump());
    });
  for (auto& t : ts) t.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Two threads and the child add 200 each, so anything below 600 means an update was lost.
  EXPECT_EQ(get(counter), std::to_string(3 * kEach));
  // Taking the lock must not truncate or rewrite the file it is taken on.
  EXPECT_EQ(get(lock), "content stays");
}

TEST_F(Locks, folder_lock_needs_an_existing_folder) {
  EXPECT_TRUE(FileLock::exclusive_folder(dir_));
  auto missing = FileLock::exclusive_folder(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  // Locking a file does not create its parent folder, so this fails with NotFound too.
  auto missing_file = FileLock::exclusive(dir_ / "absent" / ".lock");
  ASSERT_FALSE(missing_file);
  EXPECT_EQ(missing_file.error().kind, ErrorKind::NotFound);
}

using MachineGuid = TempDir;

TEST_F(MachineGuid, first_file_with_content_wins_and_blank_gives_none) {
  const fs::path a = dir_ / "etc-machine-id", b = dir_ / "dbus-machine-id";
  const std::vector<fs::path> both = {a, b};
  EXPECT_EQ(machine_guid_from(both), std::nullopt) << "neither exists";
  // The surrounding spaces and newline must be trimmed from the value returned.
  put(b, "  dbus-id\n");
  EXPECT_EQ(machine_guid_from(both), "dbus-id") << "falls back to the second";
  put(a, "etc-id\n");
  EXPECT_EQ(machine_guid_from(both), "etc-id");
  put(a, " \n\t");
  put(b, "\n");
  EXPECT_EQ(machine_guid_from(both), std::nullopt) << "white space only";
  // The real files give none or a non-blank value.
  auto real = machine_guid();
  // The result depends on the machine running the test, so having no id is accepted as well.
  if (real) {
    EXPECT_FALSE(real->empty());
  }
}

TEST(UserDataDir, xdg_when_absolute_then_home) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> want;
  };
  // A relative or empty XDG_DATA_HOME is ignored in favour of HOME, and an empty HOME counts as
  // unset. With neither usable there is no folder at all.
  const Case cases[] = {
      {"/x", "/h", "/x"},
      {"rel", "/h", "/h/.local/share"},
      {"", "/h", "/h/.local/share"},
      {std::nullopt, "/h", "/h/.local/share"},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  // Returns a copy, because set changes the environment the pointer refers to. An unset variable
  // stays distinct from an empty one, so it can be restored as unset.
  auto save = [](const char* n) {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto set = [](const char* n, const std::optional<std::string>& v) {
    if (v)
      ::setenv(n, v->c_str(), 1);
    else
      ::unsetenv(n);
  };
  const auto old_xdg = save("XDG_DATA_HOME"), old_home = save("HOME");
  for (const auto& c : cases) {
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    auto got = user_data_dir();
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want);
  }
  set("XDG_DATA_HOME", old_xdg);
  set("HOME", old_home);
}

TEST(Random, fills_large_buffers_with_varying_bytes) {
  // 1048576 bytes, far above the 256 that a single getentropy call accepts, so filling must also
  // work for large requests.
  std::vector<std::uint8_t> a(1 << 20), b(1 << 20);
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  // Two independent fills of this size are equal with negligible probability; a source that
  // repeated itself would be caught here.
  EXPECT_NE(a, b);
  EXPECT_NE(random_array<32>(), random_array<32>());
  // An empty request succeeds without anything to fill.
  EXPECT_TRUE(random_bytes({}));
}

}  // namespace
}  // namespace zyl::platform
