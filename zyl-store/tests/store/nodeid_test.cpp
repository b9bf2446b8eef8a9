// The node key file: loads by content, creation, errors and concurrent creators.
#include "zyl/store/nodeid.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/nofile.hpp"
#include "support/store_fixture.hpp"
#include "zyl/store/perch.hpp"

namespace zyl::store {
namespace {

using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;
namespace id = proto::identity;

// The bytes 0x00 to 0x1f in order: 32 bytes written as 64 hex characters.
const std::string kSeedHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Raises the letters a to f and leaves digits alone, which is enough for hex text.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

class NodeKey : public testing::StoreTest {};

// White space around the key is ignored and either case of hex is read, but what remains must be
// exactly 64 hex characters. A file that breaks this gives an error and keeps its content;
// load_or_create makes no new key over it.
TEST_F(NodeKey, key_files_load_or_fail_by_content) {
  id::KeyBytes seed{};
  // Byte i holds the value i, the same seed that kSeedHex spells, so the loaded key can be
  // compared with one built without the file.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  const auto want = id::signing_key_from_bytes(seed);
  using K = nodeid::NodeKeyError::Kind;
  struct Case {
    const char* what;
    std::string content;
    std::optional<K> error;  // none: loads to want
  };
  // The non-ascii case puts one two-byte character in place of two digits, so the length is still
  // 64 bytes and the content alone causes the refusal. A byte that is not valid UTF-8 counts as a
  // failed read, Io, not as Malformed.
  const Case cases[] = {
      {"exact", kSeedHex, std::nullopt},
      {"trailing newline", kSeedHex + "\n", std::nullopt},
      {"surrounding spaces", "  " + kSeedHex + " \r\n", std::nullopt},
      {"upper case", upper(kSeedHex), std::nullopt},
      {"63 characters", kSeedHex.substr(0, 63), K::Malformed},
      {"65 characters", kSeedHex + "0", K::Malformed},
      {"non-hex pair", "zz" + kSeedHex.substr(2), K::Malformed},
      {"non-ascii", "\xc3\xa9" + kSeedHex.substr(2), K::Malformed},
      {"empty", "", K::Malformed},
      {"not utf-8", "\xff" + kSeedHex.substr(1), K::Io},
  };
  const fs::path p = identity() / "node.key";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(p, c.content);
    auto r = nodeid::load_or_create(p);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.error);
      EXPECT_EQ(read_file(p), c.content) << "a bad key file is never rewritten";
    }
  }
}

// The first load creates the folder and the key, and the second must return that same key. The
// file holds the 64 hex characters with no newline, with mode 0600 in a folder of mode 0700.
TEST_F(NodeKey, missing_key_is_created_private_and_loads_back) {
  auto first = nodeid::load_node_key();
  ASSERT_TRUE(first) << first.error().text();
  const fs::path p = perch::node_key_path();
  const std::string content = read_file(p);
  EXPECT_EQ(content.size(), 64u);
  EXPECT_EQ(content, nodeid::to_hex(first->seed()));
  EXPECT_EQ(testing::mode_of(p), 0600u);
  EXPECT_EQ(testing::mode_of(identity()), 0700u);
  auto second = nodeid::load_node_key();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

// Three faults that say nothing about the key's content: each must give an Io error or an error
// text naming the path concerned, and none may lead to a new key.
TEST_F(NodeKey, unreadable_or_uncreatable_key_is_an_io_error) {
  // node.key is a folder: reading it fails with EISDIR.
  fs::create_directories(identity() / "node.key");
  auto r = nodeid::load_or_create(identity() / "node.key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, nodeid::NodeKeyError::Kind::Io);
  EXPECT_TRUE(r.error().text().starts_with("node key io: "));
  EXPECT_NE(r.error().text().find((identity() / "node.key").string()), std::string::npos);
  // The folder to create is a file: ENOTDIR, no key file afterwards.
  write_file(dir() / "blocker", "x");
  auto r2 = nodeid::load_or_create(dir() / "blocker" / "identity" / "node.key");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind, nodeid::NodeKeyError::Kind::Io);
  EXPECT_NE(r2.error().text().find((dir() / "blocker" / "identity").string()), std::string::npos);
  // No descriptor left: the key is not made anew, and the error names it.
  const fs::path p = identity() / "kept.key";
  auto made = nodeid::load_or_create(p);
  ASSERT_TRUE(made);
  // The key was made while descriptors were still free. Both calls run while none can be opened,
  // and their results are checked after end(), when files can be opened again.
  testsupport::NoNewDescriptors held;
  auto r3 = nodeid::load_existing(p);
  auto r4 = nodeid::load_or_create(p);
  held.end();
  ASSERT_FALSE(r3);
  ASSERT_FALSE(r4);
  for (const auto& e : {r3.error(), r4.error()}) {
    EXPECT_NE(e.text().find(p.string()), std::string::npos) << e.text();
    EXPECT_NE(e.text().find("too many open files"), std::string::npos) << e.text();
  }
  // The same key still loads, so load_or_create did not take a file it could not open for a
  // missing one.
  auto again = nodeid::load_existing(p);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
}

// Four children with four threads each, plus the parent, make 17 callers racing to create one
// file. Whoever wins, each must return the key that ends up on disk.
TEST_F(NodeKey, concurrent_creators_in_threads_and_processes_end_with_one_key) {
  const fs::path p = identity() / "node.key";
  const fs::path results = dir() / "results";
  fs::create_directories(results);
  std::vector<pid_t> children;
  for (int c = 0; c < 4; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Sized before the threads start, so each thread writes its own element without a lock. A
      // failed load leaves its element empty, which later shows as a mismatch.
      std::vector<std::string> seen(4);
      std::vector<std::thread> ts;
      for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
          auto k = nodeid::load_or_create(p);
          if (k) seen[static_cast<std::size_t>(t)] = nodeid::to_hex(k->seed());
        });
      for (auto& t : ts) t.join();
      std::string all;
      for (auto& s : seen) all += s + "\n";
      // A child's memory is not visible to the parent, so the keys it saw are handed over in a
      // file named after its index.
      write_file(results / std::to_string(c), all);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // The parent joins the race before it waits for the children.
  auto mine = nodeid::load_or_create(p);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_TRUE(mine);
  const std::string on_disk = read_file(p);
  EXPECT_EQ(nodeid::to_hex(mine->seed()), on_disk);
  for (int c = 0; c < 4; ++c) {
    // One line per thread, each with the key read from disk after all children have ended.
    std::string expected;
    for (int t = 0; t < 4; ++t) expected += on_disk + "\n";
    EXPECT_EQ(read_file(results / std::to_string(c)), expected) << "child " << c;
  }
}

// Unlike the key file, the parser trims nothing: a space followed by 63 digits is 64 characters
// long and is still refused. The other two refusals have 62 and 66 characters.
TEST(NodeIdHex, parse_hex32_takes_exactly_64_ascii_hex_characters) {
  EXPECT_TRUE(nodeid::parse_hex32(kSeedHex));
  EXPECT_TRUE(nodeid::parse_hex32(upper(kSeedHex)));
  EXPECT_FALSE(nodeid::parse_hex32(kSeedHex.substr(2)));
  EXPECT_FALSE(nodeid::parse_hex32(kSeedHex + "00"));
  EXPECT_FALSE(nodeid::parse_hex32(" " + kSeedHex.substr(1)));
  // to_hex writes lower case and two digits per byte, so 0x00 becomes 00.
  const std::uint8_t bytes[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(nodeid::to_hex(bytes), "00abff");
}

}  // namespace
}  // namespace zyl::store
