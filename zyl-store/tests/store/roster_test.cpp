// The roster: upserts, members, tombstones, subnet slices and its file.
#include "zyl/store/roster.hpp"

#include <gtest/gtest.h>

#include "support/store_fixture.hpp"
#include "zyl/store/perch.hpp"

namespace zyl::store {
namespace {

using testing::read_file;
using testing::write_file;

// Builds a member with fixed label and machine id. The arguments are not in field order: epoch and
// last_seen come before the address here, so that most calls can leave the last two out.
RosterEntry entry(std::string key, std::string subnet, std::uint64_t epoch, std::string seen = "1",
                  std::optional<json::Value> addr = std::nullopt) {
  return RosterEntry{std::move(key),  std::move(subnet), "label", "mid",
                     std::move(addr), std::move(seen),   epoch};
}

// A member is identified by key and subnet together, compared by exact case. Against the stored
// epoch 5, an offer with 6 replaces it, while 5 and 4 are both kept out: the epoch must be
// strictly higher.
TEST(RosterUpsert, outcome_and_stored_member_follow_key_and_lease_epoch) {
  struct Case {
    const char* what;
    RosterEntry offered;
    UpsertOutcome want;
    std::size_t want_members;
    std::string want_seen_of_first;  // last_seen of the member stored at index 0
  };
  const Case cases[] = {
      {"new key appends", entry("b", "s", 1, "new"), UpsertOutcome::Added, 2, "old"},
      {"same node other subnet appends", entry("a", "t", 1, "new"), UpsertOutcome::Added, 2, "old"},
      {"higher epoch replaces in place", entry("a", "s", 6, "new", json::Value(1)),
       UpsertOutcome::Replaced, 1, "new"},
      {"equal epoch keeps", entry("a", "s", 5, "new", json::Value(1)), UpsertOutcome::Kept, 1,
       "old"},
      {"lower epoch keeps", entry("a", "s", 4, "new"), UpsertOutcome::Kept, 1, "old"},
      {"key differs in case", entry("A", "s", 9, "new"), UpsertOutcome::Added, 2, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RosterStore r;
    r.members.push_back(entry("a", "s", 5, "old"));
    EXPECT_EQ(r.upsert(c.offered), c.want);
    ASSERT_EQ(r.members.size(), c.want_members);
    // Also checks position: an added entry goes after the stored one, so index 0 still says "old".
    EXPECT_EQ(r.members[0].last_seen, c.want_seen_of_first);
    if (c.want == UpsertOutcome::Kept) {
      // The equal-epoch row offers an address that the stored member lacks, so this shows that a
      // refused offer is not merged in field by field.
      EXPECT_FALSE(r.members[0].address);
    }
    if (c.want == UpsertOutcome::Replaced) {
      EXPECT_EQ(r.members[0], c.offered);
    }
  }
}

// Unlike upsert(), add_member() ignores the order of epochs: the stored epoch 9 gives way to 3.
// The target sits at index 1, which shows that it is replaced in place.
TEST(RosterMembers, add_member_overwrites_whatever_the_epochs) {
  RosterStore r;
  r.members.push_back(entry("x", "s", 1));
  r.members.push_back(entry("a", "s", 9));
  r.add_member("s", "a", "new-label", "m2", json::Value("addr"), "2", 3);
  ASSERT_EQ(r.members.size(), 2u);
  EXPECT_EQ(r.members[1], (RosterEntry{"a", "s", "new-label", "m2", json::Value("addr"), "2", 3}));
  // The same key in another subnet is a separate member, so this appends and leaves the entry for
  // "s" alone.
  r.add_member("t", "a", "l", "m", std::nullopt, "3", 1);
  EXPECT_EQ(r.members.size(), 3u);
  EXPECT_EQ(r.members[2].subnet, "t");
}

TEST(RosterTombstones, add_keeps_first_stamp_and_remove_takes_every_match) {
  RosterStore r;
  r.members.push_back(entry("a", "s", 1));
  r.add_tombstone("s", "a", "10");
  // The pair already has a tombstone, so the second call changes nothing and the stamp stays "10".
  r.add_tombstone("s", "a", "20");
  ASSERT_EQ(r.tombstones.size(), 1u);
  EXPECT_EQ(r.tombstones[0].stamp, "10");
  EXPECT_TRUE(r.is_tombstoned("s", "a"));
  EXPECT_FALSE(r.is_tombstoned("S", "a"));
  EXPECT_EQ(r.members.size(), 1u) << "tombstoning leaves the member";

  // Pushed directly, because add_tombstone() does not store a second entry for the same pair.
  r.tombstones.push_back({"a", "s", "30"});  // a duplicate from a hand-edited file
  r.tombstones.push_back({"b", "s", "40"});
  EXPECT_FALSE(r.remove_tombstone("s", "zz"));
  EXPECT_EQ(r.tombstones.size(), 3u);
  // Of the stamps 10, 30 and 40, the first two belong to "a" and go in one call, leaving only the
  // one for "b".
  EXPECT_TRUE(r.remove_tombstone("s", "a"));
  ASSERT_EQ(r.tombstones.size(), 1u);
  EXPECT_EQ(r.tombstones[0].pubkey_hex, "b");
  EXPECT_EQ(r.members.size(), 1u);
}

TEST(RosterSlice, for_subnet_copies_that_subnet_in_order) {
  RosterStore r;
  r.members = {entry("a", "s", 1), entry("b", "t", 1), entry("c", "s", 1)};
  r.tombstones = {{"d", "t", "1"}, {"e", "s", "2"}};
  auto s = r.for_subnet("s");
  ASSERT_EQ(s.members.size(), 2u);
  EXPECT_EQ(s.members[0].pubkey_hex, "a");
  EXPECT_EQ(s.members[1].pubkey_hex, "c");
  ASSERT_EQ(s.tombstones.size(), 1u);
  EXPECT_EQ(s.tombstones[0].pubkey_hex, "e");
  // The slice is a copy, so the source roster still holds its three members.
  EXPECT_EQ(r.members.size(), 3u);
  // A subnet without entries, here one that differs only in case, gives an empty roster and not an
  // error.
  auto none = r.for_subnet("S");
  EXPECT_TRUE(none.members.empty());
  EXPECT_TRUE(none.tombstones.empty());
}

// Uses the fixture because these tests touch the disk: it points ZYL_HOME at a fresh folder, and
// roster_path() follows it.
class RosterFile : public testing::StoreTest {};

TEST_F(RosterFile, round_trips_and_null_address_is_written_without_the_key) {
  // With no file, the checked load reports Absent, while the plain load gives an empty roster.
  EXPECT_EQ(roster::load_checked_from(perch::roster_path()).state, DocState::Absent);
  EXPECT_EQ(roster::load(), RosterStore{});
  write_file(
      perch::roster_path(),
      R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"l","machine_id":"m","address":null,)"
      R"("last_seen":"1","lease_epoch":2,"unknown":true}],"tombstones":[{"pubkey_hex":"a","subnet":"s","stamp":"3"}],"x":1})");
  auto r = roster::load();
  ASSERT_EQ(r.members.size(), 1u);
  EXPECT_FALSE(r.members[0].address);
  ASSERT_TRUE(roster::save(r));
  const std::string written = read_file(perch::roster_path());
  EXPECT_EQ(written.find("address"), std::string::npos);
  EXPECT_EQ(written.find("unknown"), std::string::npos);
  // Compares the whole store, so the tombstone and every member field must survive the save as
  // well.
  EXPECT_EQ(roster::load(), r);
}

}  // namespace
}  // namespace zyl::store
