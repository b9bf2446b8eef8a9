// The peer address book: changes only written, extra keys, concurrent records.
#include "zyl/store/peeraddrs.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/store_fixture.hpp"

namespace zyl::store {
namespace {

using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

class PeerAddrs : public testing::StoreTest {};

// Recording an equal value must leave the file untouched, while a different value under the same
// key replaces the old one.
TEST_F(PeerAddrs, record_writes_only_a_change) {
  const fs::path p = peeraddrs::path();
  ASSERT_TRUE(peeraddrs::record(p, "k", json::Value{{"ip", "1.2.3.4"}}));
  EXPECT_TRUE(fs::exists(p)) << "the identity folder is created";
  const auto before = fs::last_write_time(p);
  const std::string bytes = read_file(p);
  // Set the time back so that an unwanted rewrite would show.
  fs::last_write_time(p, before - std::chrono::hours(1));
  ASSERT_TRUE(peeraddrs::record(p, "k", json::Value{{"ip", "1.2.3.4"}}));
  // A rewrite would set the time to the present, so the time an hour back proves that nothing was
  // written even though the bytes would be the same.
  EXPECT_EQ(fs::last_write_time(p), before - std::chrono::hours(1));
  EXPECT_EQ(read_file(p), bytes);
  ASSERT_TRUE(peeraddrs::record(p, "k", json::Value{{"ip", "5.6.7.8"}}));
  EXPECT_EQ(peeraddrs::load(p).addrs.at("k"), (json::Value{{"ip", "5.6.7.8"}}));
}

TEST_F(PeerAddrs, extra_keys_are_dropped_and_missing_addrs_is_empty) {
  const fs::path p = peeraddrs::path();
  // A document without addrs still counts as Usable and reads as an empty book.
  write_file(p, R"({"other":1})");
  EXPECT_TRUE(peeraddrs::load(p).addrs.empty());
  EXPECT_EQ(peeraddrs::load_checked(p).state, DocState::Usable);
  write_file(p, R"({"addrs":{"z":1},"other":1})");
  ASSERT_TRUE(peeraddrs::record(p, "a", json::Value(2)));
  // The new key a comes before the older z, because entries are written in key order and not in
  // order of arrival. The key other is gone after the save.
  EXPECT_EQ(read_file(p), "{\n  \"addrs\": {\n    \"a\": 2,\n    \"z\": 1\n  }\n}");
}

// Eight threads record ten distinct keys each. A record that saved over another's change would
// leave fewer than 80 entries.
TEST_F(PeerAddrs, concurrent_records_in_one_process_lose_no_entry) {
  const fs::path p = peeraddrs::path();
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(peeraddrs::record(p, "k" + std::to_string(t) + "-" + std::to_string(i),
                                      json::Value(i)));
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(peeraddrs::load(p).addrs.size(), 80u);
}

// Values are compared as JSON, not as text: the order of object keys does not matter at any depth
// shown, while array order and type do, so 1 and "1" differ.
TEST(PeerAddrStoreOps, upsert_reports_change_by_json_value_equality) {
  struct Case {
    const char* stored;
    const char* given;
    bool changed;
  };
  const Case cases[] = {
      {"1", "1", false},
      {"1", "\"1\"", true},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},
      {R"({"a":{"x":[1,{"p":1,"q":2}],"y":null},"b":2})", R"({"b":2,"a":{"y":null,"x":[1,{"q":2,"p":1}]}})", false},
      {R"({"a":1,"b":2})", R"({"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", true},
      {R"({"a":1,"b":2})", R"({"a":2,"b":1})", true},
      {R"([1,2])", R"([2,1])", true},
      {R"([1,2])", R"([1,2,3])", true},
      {R"({"a":[]})", R"({"a":{}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " then " + c.given);
    PeerAddrStore s;
    // The first upsert of a key into an empty store counts as a change.
    EXPECT_TRUE(s.upsert("k", *json::parse(c.stored)));
    EXPECT_EQ(s.upsert("k", *json::parse(c.given)), c.changed);
    // A changed value replaces the stored one whole and is not merged: {"a":1} given after
    // {"a":1,"b":2} leaves no b.
    EXPECT_EQ(json::dump(s.addrs.at("k")), c.changed ? c.given : c.stored);
    EXPECT_EQ(s.addrs.size(), 1u);
  }
}

}  // namespace
}  // namespace zyl::store
