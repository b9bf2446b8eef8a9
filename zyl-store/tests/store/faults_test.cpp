// The roster, the subnets and the peer address book under real faults: a
// document that could not be read is never moved aside or replaced, and a
// write that fails leaves the old document and no temporary file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/nofile.hpp"
#include "support/small_disk.hpp"
#include "support/store_fixture.hpp"
#include "zyl/store/access.hpp"
#include "zyl/store/peeraddrs.hpp"
#include "zyl/store/perch.hpp"
#include "zyl/store/roster.hpp"
#include "zyl/store/subnet.hpp"

namespace zyl::store {
namespace {

using testing::entries_starting;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// One store as its callers use it: loaded for a change, and a new document
// saved over it. Each gives an error text, or none.
struct Store {
  const char* name;
  std::function<fs::path()> path;
  std::string usable;  // a document with content
  std::function<std::optional<std::string>()> load;
  std::function<std::optional<std::string>()> save;
};

const std::string kRoster =
    R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"l","machine_id":"m","last_seen":"1","lease_epoch":1}],"tombstones":[]})";
const std::string kSubnets =
    R"({"subnets":[{"name":"home","seed_hex":"00112233445566778899aabbccddeeff00112233","epoch":1,"created":"2","hide_new_endpoints":false}]})";
const std::string kAddrs = R"({"addrs":{"old":1}})";

std::vector<Store> stores() {
  return {
      {"roster", [] { return perch::roster_path(); }, kRoster,
       []() -> std::optional<std::string> {
         if (auto r = roster::load_for_save(); !r) return r.error().text();
         return std::nullopt;
       },
       []() -> std::optional<std::string> {
         RosterStore r;
         r.add_member("s", "new", "l", "m", std::nullopt, "2", 1);
         if (auto s = roster::save(r); !s) return s.error().text();
         return std::nullopt;
       }},
      {"subnet", [] { return perch::subnet_path(); }, kSubnets,
       []() -> std::optional<std::string> {
         if (auto s = subnet::load_for_save(); !s) return s.error().text();
         return std::nullopt;
       },
       []() -> std::optional<std::string> {
         SubnetStore s;
         const std::uint8_t seed[20] = {7};
         (void)s.create("new", std::span<const std::uint8_t, 20>(seed), 1);
         if (auto r = subnet::save(s); !r) return r.error().text();
         return std::nullopt;
       }},
      // A record loads and saves under one lock.
      {"peer addresses", [] { return peeraddrs::path(); }, kAddrs,
       []() -> std::optional<std::string> {
         auto loaded = peeraddrs::load_checked(peeraddrs::path());
         if (loaded.state == DocState::Unreadable) return loaded.error.message;
         return std::nullopt;
       },
       []() -> std::optional<std::string> {
         if (auto r = peeraddrs::record(peeraddrs::path(), "new", json::Value(2)); !r)
           return r.error().message;
         return std::nullopt;
       }},
  };
}

// Nothing but the document itself beside it: no temporary, nothing aside.
bool only_the_document(const fs::path& p) {
  const std::string name = p.filename().string();
  return entries_starting(p.parent_path(), name + ".tmp").empty() &&
         entries_starting(p.parent_path(), name + ".unusable-").empty();
}

class StoreFaults : public testing::StoreTest {};

// A read that fails for want of a descriptor or of permission says nothing
// of the content: the load says so and the save fails, naming the file.
TEST_F(StoreFaults, a_document_that_cannot_be_read_stays_and_fails_the_save) {
  constexpr uid_t kNobody = 65534;
  struct Fault {
    const char* what;
    std::function<void(const fs::path&)> arrange;
    std::function<std::function<void()>()> begin;  // gives what ends it
    std::string text;
  };
  const Fault faults[] = {
      {"no descriptor left", [](const fs::path&) {},
       [] {
         auto held = std::make_shared<testsupport::NoNewDescriptors>();
         return [held] { held->end(); };
       },
       "too many open files"},
      // Root reads whatever the mode says: the test takes a plain user's
      // effective id, which it may give back.
      {"no permission to read",
       [&](const fs::path& p) {
         ASSERT_EQ(::chmod(p.c_str(), 0200), 0);
         if (::geteuid() != 0) return;
         for (const fs::path& q : {dir(), identity(), p})
           ASSERT_EQ(::chown(q.c_str(), kNobody, kNobody), 0);
       },
       [] {
         const bool root = ::geteuid() == 0;
         if (root) {
           EXPECT_EQ(::seteuid(kNobody), 0);
         }
         return [root] {
           if (root) {
             EXPECT_EQ(::seteuid(0), 0);
           }
         };
       },
       "permission denied"},
  };
  for (const auto& f : faults) {
    for (const auto& s : stores()) {
      SCOPED_TRACE(std::string(f.what) + ", " + s.name);
      const fs::path p = s.path();
      fs::remove_all(identity());
      write_file(p, s.usable);
      f.arrange(p);
      auto end = f.begin();
      const std::optional<std::string> load_error = s.load();
      const std::optional<std::string> save_error = s.save();
      end();
      for (const auto& error : {load_error, save_error}) {
        ASSERT_TRUE(error);
        EXPECT_NE(error->find(p.string()), std::string::npos) << *error;
        EXPECT_NE(error->find(f.text), std::string::npos) << *error;
      }
      ASSERT_TRUE(fs::exists(p));
      fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(read_file(p), s.usable);
      EXPECT_TRUE(only_the_document(p));
      // Once it reads again, the change goes in.
      EXPECT_EQ(s.load(), std::nullopt);
      EXPECT_EQ(s.save(), std::nullopt);
      EXPECT_NE(read_file(p), s.usable);
      EXPECT_TRUE(only_the_document(p));
    }
  }
}

// The serve gate takes an access list it could not read for one it may not trust.
TEST_F(StoreFaults, an_access_list_that_cannot_be_read_is_unusable) {
  write_file(perch::access_path(), R"({"entries":[]})");
  testsupport::NoNewDescriptors held;
  const DocState state = access::load_checked().state;
  held.end();
  EXPECT_EQ(state, DocState::Unusable);
}

// Fills the disk at folder to its last page.
void fill(const fs::path& folder) {
  int fd = ::open((folder / "padding").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string page(4096, 'x');
  while (::write(fd, page.data(), page.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
}

TEST_F(StoreFaults, a_write_on_a_full_disk_fails_naming_the_file_and_leaves_no_temporary) {
  for (const auto& s : stores()) {
    SCOPED_TRACE(s.name);
    fs::create_directories(identity());
    const fs::path p = s.path();
    auto [out, why] = testsupport::on_small_disk(identity(), 64 << 10, [&] {
      write_file(p, s.usable);
      fill(identity());
      auto error = s.save();
      return std::make_tuple(error, read_file(p), only_the_document(p));
    });
    if (!out) GTEST_SKIP() << why;
    const auto& [error, left, only_it] = *out;
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(p.string()), std::string::npos) << *error;
    EXPECT_NE(error->find("no space left on device"), std::string::npos) << *error;
    EXPECT_EQ(left, s.usable);
    EXPECT_TRUE(only_it);
  }
}

}  // namespace
}  // namespace zyl::store
