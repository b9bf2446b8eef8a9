// The machine id: the system value, and the fallback file created, reused, replaced or kept.
#include "zyl/daemon/machineid.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/nofile.hpp"
#include "zyl/daemon/release.hpp"
#include "zyl/platform/filelock.hpp"

namespace zyl::daemon {
namespace {

namespace fs = std::filesystem;

// Gives each test its own home folder through ZYL_HOME. The variable belongs to the whole process,
// so the old state is saved and put back, including the case where it was not set.
class MachineId : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zyl-machineid-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `tmpl` holds the real path only after this
    // call.
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    home_ = tmpl;
    const char* old = std::getenv("ZYL_HOME");
    // Copied into a string because the pointer from getenv may no longer be valid after the setenv
    // below.
    old_home_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("ZYL_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_)
      ::setenv("ZYL_HOME", old_home_->c_str(), 1);
    else
      ::unsetenv("ZYL_HOME");
    // With an error code, remove_all reports a failed cleanup without throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  fs::path file() const { return home_ / "identity" / "machine-id"; }
  // A file that is missing or cannot be opened reads as an empty string, so comparing with known
  // contents also checks that the file is there.
  static std::string get(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void put(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the contents are written
    // before the code under test runs.
    std::ofstream(p, std::ios::binary) << s;
  }
  fs::path home_;
  std::optional<std::string> old_home_;
};

TEST_F(MachineId, system_value_is_used_without_touching_the_file) {
  auto id = machineid::machine_id_from(" abc \n");
  ASSERT_TRUE(id);
  // The system value is trimmed first, then hashed behind a fixed prefix, so " abc \n" gives the
  // same id as "abc".
  EXPECT_EQ(*id, release::sha256_hex(std::string("zyl-machine-id:abc")));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(home_ / "identity"));
}

TEST_F(MachineId, fallback_file_is_created_once_and_reused) {
  auto first = machineid::machine_id_from(std::nullopt);
  ASSERT_TRUE(first);
  const std::string raw = get(file());
  EXPECT_EQ(raw.size(), 64u);
  EXPECT_EQ(raw.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The file keeps the raw value; the id handed out is derived from it and is not what the file
  // contains.
  EXPECT_EQ(*first, machineid::derive(raw));
  const auto written = fs::last_write_time(file());
  // Setting the time back by an hour makes a rewrite visible even if it happened within the clock
  // resolution of the file system.
  fs::last_write_time(file(), written - std::chrono::hours(1));
  EXPECT_EQ(machineid::machine_id_from(std::nullopt), first);
  EXPECT_EQ(fs::last_write_time(file()), written - std::chrono::hours(1));
  EXPECT_EQ(machineid::machine_id_from("   "), first) << "a blank system value is none";
}

TEST_F(MachineId, fallback_file_is_trimmed_and_replaced_when_unusable) {
  const std::string raw(64, 'a');
  put(file(), raw + "\n");
  EXPECT_EQ(machineid::load_or_create(), raw);
  EXPECT_EQ(machineid::machine_id_from(std::nullopt), machineid::derive(raw));
  // The two unusable forms: bytes that are not UTF-8, and a file with nothing left after trimming.
  for (const std::string& bad : {std::string("\xff\xfe"), std::string(" \n")}) {
    put(file(), bad);
    auto fresh = machineid::load_or_create();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->size(), 64u);
    EXPECT_EQ(get(file()), *fresh);
  }
}

TEST_F(MachineId, unwritable_identity_folder_gives_none) {
  // A regular file takes the folder's name, so the folder cannot be created, even by root.
  put(home_ / "identity", "a file where the folder should be");
  EXPECT_EQ(machineid::machine_id_from(std::nullopt), std::nullopt);
}

// Drops the calling thread's right to ignore file permissions (a root test
// run has it), so that the mode bits of a folder hold for this thread alone.
// Capabilities are per thread when set through the raw system call.
bool drop_permission_override() {
  // This version splits each capability set over two 32-bit words, hence the array below. Pid 0
  // means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    // Both capabilities have numbers below 32, so they are in the first word. They are cleared
    // from the permitted set as well, since the kernel refuses an effective capability that is not
    // permitted, and a permitted one could be raised again.
    data[0].effective &= ~(1u << cap);
    data[0].permitted &= ~(1u << cap);
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

// A folder that can be written and searched but not opened for reading: the
// folder lock cannot be taken, while a plain write into it would succeed.
TEST_F(MachineId, folder_lock_that_cannot_be_taken_writes_nothing_and_gives_none) {
  const fs::path folder = home_ / "identity";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_write | fs::perms::owner_exec);
  // The thread only records what it saw, and the test thread does the checking afterwards. The
  // optionals start as "unset" so that nullopt can only come from the calls themselves.
  struct Seen {
    bool dropped = false, probe_written = false, lock_failed = false;
    std::optional<std::string> raw = std::string("unset");
    std::optional<std::string> id = std::string("unset");
  } seen;
  // Runs on its own thread because the dropped capabilities cannot be regained; they disappear
  // with the thread, and later tests keep theirs.
  std::thread([&] {
    if (!(seen.dropped = drop_permission_override())) return;
    const fs::path probe = folder / "probe";
    // The probe proves that a plain write into the folder works, so the missing id later is due to
    // the lock. It is removed again because the folder has to be empty at the end.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    seen.probe_written = fd >= 0 && ::write(fd, "x", 1) == 1;
    if (fd >= 0) ::close(fd);
    ::unlink(probe.c_str());
    {
      // The inner scope releases the lock, should it have been taken, before the calls under test
      // ask for it.
      auto lock = platform::FileLock::exclusive_folder(folder);
      seen.lock_failed = !lock && lock.error().kind == ErrorKind::PermissionDenied;
    }
    seen.raw = machineid::load_or_create_at(file());
    seen.id = machineid::machine_id_from(std::nullopt);
  }).join();
  // Listing the folder below and removing it in TearDown both need read permission again.
  fs::permissions(folder, fs::perms::owner_all);
  ASSERT_TRUE(seen.dropped);
  ASSERT_TRUE(seen.probe_written) << "the folder must take a plain write";
  ASSERT_TRUE(seen.lock_failed) << "the folder lock must fail with permission denied";
  EXPECT_EQ(seen.raw, std::nullopt);
  EXPECT_EQ(seen.id, std::nullopt);
  EXPECT_TRUE(fs::is_empty(folder)) << "neither machine-id nor its temporary file is left";
}

// A fallback file that exists but cannot be read may hold the id the rekey
// repair knows this machine by: the call gives none and the file stays as
// it is, whatever a lock and a write could still do. Each fault runs on a
// thread of its own, so that a dropped permission goes with it.
TEST_F(MachineId, fallback_file_that_cannot_be_read_is_kept_and_gives_none) {
  // The trailing newline is part of what must be kept, while derive() trims it, so the final id
  // check still matches.
  const std::string kept = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n";
  struct Fault {
    const char* name;
    std::function<bool(const fs::path& file)> begin;  // false: the fault could not be made
    std::function<void(const fs::path& file)> end;
  };
  // Declared outside the faults so that one lambda can start the shortage and the other can end
  // it.
  std::optional<testsupport::NoNewDescriptors> none;
  const Fault faults[] = {
      {"no permission to read",
       [](const fs::path& f) {
         // The mode is changed before the capabilities are dropped; without that drop a root run
         // could read the file despite its mode.
         fs::permissions(f, fs::perms::none);
         return drop_permission_override();
       },
       [](const fs::path& f) {
         fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
       }},
      {"no descriptor left",
       [&](const fs::path&) {
         // Stays in force until reset(), so both calls under test run without a descriptor to open
         // the file.
         none.emplace();
         return true;
       },
       [&](const fs::path&) { none.reset(); }},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    put(file(), kept);
    struct Seen {
      bool made = false;
      std::optional<std::string> raw = std::string("unset");
      std::optional<std::string> id = std::string("unset");
    } seen;
    std::thread([&] {
      seen.made = fault.begin(file());
      seen.raw = machineid::load_or_create_at(file());
      seen.id = machineid::machine_id_from(std::nullopt);
      // Must run before the checks, because get() and the directory listing below need the
      // permission and the descriptors back.
      fault.end(file());
    }).join();
    ASSERT_TRUE(seen.made);
    EXPECT_EQ(seen.raw, std::nullopt);
    EXPECT_EQ(seen.id, std::nullopt);
    EXPECT_EQ(get(file()), kept) << "the file is kept byte for byte";
    // Counts the entries of the identity folder; the one expected is the machine-id file itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()),
              1)
        << "no temporary file is left";
    EXPECT_EQ(machineid::machine_id_from(std::nullopt), machineid::derive(kept))
        << "once the file can be read, the machine keeps its id";
  }
}

TEST(MachineIdDerive, trims_and_hashes_with_the_prefix) {
  EXPECT_EQ(machineid::derive("  x\n"), machineid::derive("x"));
  // The owned variant has to agree with derive(), or the same raw value would give two different
  // ids.
  EXPECT_EQ(machineid::derive_owned("x"), machineid::derive("x"));
  EXPECT_EQ(machineid::derive("x").size(), 64u);
}

TEST(Release, hex_and_sha256_of_known_inputs) {
  EXPECT_EQ(release::hex(std::string_view()), "");
  // 0x00 checks that a leading zero digit is kept, and the other two that the digits are lower
  // case.
  const std::uint8_t bytes[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(release::hex(bytes), "00abff");
  // The digests of the empty input and of "abc" are the well-known SHA-256 test values, so they
  // check the hash independently of this code.
  EXPECT_EQ(release::sha256_hex(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(release::sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zyl::daemon
