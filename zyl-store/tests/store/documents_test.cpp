// What every JSON document of the store shares: the exact pretty form, the
// table of documents that cannot be used, and that a writer moves such a
// document aside instead of silently replacing it.
#include <gtest/gtest.h>

#include "support/store_fixture.hpp"
#include "zyl/store/access.hpp"
#include "zyl/store/attachment.hpp"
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

class Documents : public testing::StoreTest {};

TEST_F(Documents, pretty_bytes_are_exact) {
  RosterStore roster;
  roster.add_member("home", "ab", "box", "m1", json::Value{{"id", "x"}}, "17", 3);
  // Without an address the key is left out of the output, not written as null. The epoch is the
  // largest 64-bit value and must come out digit for digit, which it would not after passing
  // through a double.
  roster.add_member("home", "cd", "pc", "m2", std::nullopt, "18", 18446744073709551615ull);
  roster.add_tombstone("home", "ef", "19");
  ASSERT_TRUE(roster::save(roster));
  // Compared byte for byte: two spaces for each level, keys in a fixed order and no newline at the
  // end. A change to the writer or to the order of a record's fields shows here.
  EXPECT_EQ(read_file(perch::roster_path()),
            "{\n"
            "  \"members\": [\n"
            "    {\n"
            "      \"pubkey_hex\": \"ab\",\n"
            "      \"subnet\": \"home\",\n"
            "      \"label\": \"box\",\n"
            "      \"machine_id\": \"m1\",\n"
            "      \"address\": {\n"
            "        \"id\": \"x\"\n"
            "      },\n"
            "      \"last_seen\": \"17\",\n"
            "      \"lease_epoch\": 3\n"
            "    },\n"
            "    {\n"
            "      \"pubkey_hex\": \"cd\",\n"
            "      \"subnet\": \"home\",\n"
            "      \"label\": \"pc\",\n"
            "      \"machine_id\": \"m2\",\n"
            "      \"last_seen\": \"18\",\n"
            "      \"lease_epoch\": 18446744073709551615\n"
            "    }\n"
            "  ],\n"
            "  \"tombstones\": [\n"
            "    {\n"
            "      \"pubkey_hex\": \"ef\",\n"
            "      \"subnet\": \"home\",\n"
            "      \"stamp\": \"19\"\n"
            "    }\n"
            "  ]\n"
            "}");

  SubnetStore subnets;
  // Filled in by position, in the order in which the fields appear in the file. The nullopt before
  // the created time is the optional user, which is left out below.
  subnets.subnets.push_back({"home", "00112233445566778899aabbccddeeff00112233", 7, "p",
                             std::nullopt, "1700000000", true});
  ASSERT_TRUE(subnet::save(subnets));
  EXPECT_EQ(read_file(perch::subnet_path()),
            "{\n"
            "  \"subnets\": [\n"
            "    {\n"
            "      \"name\": \"home\",\n"
            "      \"seed_hex\": \"00112233445566778899aabbccddeeff00112233\",\n"
            "      \"epoch\": 7,\n"
            "      \"prev_seed_hex\": \"p\",\n"
            "      \"created\": \"1700000000\",\n"
            "      \"hide_new_endpoints\": true\n"
            "    }\n"
            "  ]\n"
            "}");

  ASSERT_TRUE(peeraddrs::record(peeraddrs::path(), "b", json::Value(2)));
  // Recorded after "b" yet listed before it, so the addresses are written in key order. The second
  // call also has to keep what the first one wrote.
  ASSERT_TRUE(peeraddrs::record(peeraddrs::path(), "a", json::Value::array({1})));
  EXPECT_EQ(read_file(peeraddrs::path()),
            "{\n  \"addrs\": {\n    \"a\": [\n      1\n    ],\n    \"b\": 2\n  }\n}");
}

TEST_F(Documents, empty_documents_write_empty_collections) {
  // Empty collections stay in the file as [] or {} on one line instead of being left out.
  ASSERT_TRUE(roster::save(RosterStore{}));
  EXPECT_EQ(read_file(perch::roster_path()), "{\n  \"members\": [],\n  \"tombstones\": []\n}");
  ASSERT_TRUE(subnet::save(SubnetStore{}));
  EXPECT_EQ(read_file(perch::subnet_path()), "{\n  \"subnets\": []\n}");
  ASSERT_TRUE(peeraddrs::save(PeerAddrStore{}, peeraddrs::path()));
  EXPECT_EQ(read_file(peeraddrs::path()), "{\n  \"addrs\": {}\n}");
}

enum class Doc { Roster, Subnet, Access, Attachment, PeerAddrs };

fs::path path_of(Doc d) {
  switch (d) {
    case Doc::Roster:
      return perch::roster_path();
    case Doc::Subnet:
      return perch::subnet_path();
    case Doc::Access:
      return perch::access_path();
    case Doc::Attachment:
      return attachment::path();
    case Doc::PeerAddrs:
      return peeraddrs::path();
  }
  // Needed only for a value outside the enum; each named document returns above.
  return {};
}

// Whether the document loads with content (true) or as its empty default.
bool loads_something(Doc d) {
  // Goes through the plain loads, where an absent, an unusable and a truly empty document look the
  // same. A row expected to be usable must therefore hold at least one entry.
  switch (d) {
    case Doc::Roster:
      return !roster::load().members.empty();
    case Doc::Subnet:
      return !subnet::load().subnets.empty();
    case Doc::Access:
      return !access::load().entries.empty();
    case Doc::Attachment:
      return !attachment::load().detached.empty();
    case Doc::PeerAddrs:
      return !peeraddrs::load(peeraddrs::path()).addrs.empty();
  }
  return false;
}

// LE stands without quotes, so a test can put any JSON token in its place: a number, a quoted
// string or null.
const std::string kMember =
    R"({"pubkey_hex":"a","subnet":"s","label":"l","machine_id":"m","last_seen":"1","lease_epoch":LE})";
std::string roster_with(const std::string& lease) {
  std::string m = kMember;
  // The search is case-sensitive, so it passes over "lease_epoch" and finds the marker. With "1e3"
  // the member ends in "lease_epoch":1e3.
  m.replace(m.find("LE"), 2, lease);
  return R"({"members":[)" + m + "]}";
}
// The extra fields follow "created" directly and so must bring their own leading comma.
std::string subnet_with(const std::string& fields) {
  return R"({"subnets":[{"name":"n","seed_hex":"00","epoch":1,"created":"2")" + fields + "}]}";
}

// One bad part spoils the whole document: an access list whose second entry lacks its endpoint
// loads without its first entry too. This is why a single flag for each row is enough.
TEST_F(Documents, unusable_documents_load_as_empty_defaults) {
  struct Case {
    Doc doc;
    std::string text;
    bool usable;
  };
  // The UTF-8 byte order mark, which the reader refuses instead of skipping.
  const std::string bom = "\xEF\xBB\xBF";
  // Blanks may follow the document, but a second value or a zero byte may not, and a repeated key
  // is refused. Epochs must be plain digits within 64 bits, so 1e3, 1.0 and -0 fail although they
  // are whole numbers. Null passes for optional fields such as address, user and prev_seed_hex,
  // but not for label, nodes or hide_new_endpoints.
  const Case cases[] = {
      {Doc::Roster, roster_with("1"), true},
      {Doc::Roster, bom + roster_with("1"), false},
      {Doc::Roster, roster_with("1") + " {}", false},
      {Doc::Roster, roster_with("1") + " \n\t", true},
      {Doc::Roster, roster_with("1") + std::string("\n\0junk", 6), false},
      {Doc::Roster, R"({"members":[],"members":[]})", false},
      {Doc::Roster, roster_with("1e3"), false},
      {Doc::Roster, roster_with("1.0"), false},
      {Doc::Roster, roster_with("18446744073709551616"), false},
      {Doc::Roster, roster_with("18446744073709551615"), true},
      {Doc::Roster, roster_with("-0"), false},
      {Doc::Roster, roster_with("-1"), false},
      {Doc::Roster, roster_with("\"1\""), false},
      {Doc::Roster, roster_with("null"), false},
      {Doc::Roster,
       R"({"members":[{"pubkey_hex":"a","subnet":"s","label":null,"machine_id":"m","last_seen":"1","lease_epoch":1}]})",
       false},
      {Doc::Roster,
       R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"l","machine_id":"m","address":null,"last_seen":"1","lease_epoch":1}]})",
       true},
      {Doc::Roster, "{\"members\":[" + kMember.substr(0, 20) + "\xff\"}]}", false},
      {Doc::Subnet, subnet_with(""), true},
      {Doc::Subnet, subnet_with(R"(,"hide_new_endpoints":null)"), false},
      {Doc::Subnet, subnet_with(R"(,"user":null,"prev_seed_hex":null)"), true},
      {Doc::Subnet, R"({"subnets":[{"name":"n","seed_hex":"00","epoch":1}]})", false},
      {Doc::Subnet, R"({"subnets":[{"name":"n","seed_hex":"00","epoch":1,"created":2}]})", false},
      {Doc::Subnet, R"({"subnets":[{"name":"n","seed_hex":"00","epoch":1e3,"created":"2"}]})",
       false},
      {Doc::Access, R"({"entries":[{"endpoint":"e"}]})", true},
      {Doc::Access, R"({"entries":[{"endpoint":"e","nodes":null}]})", false},
      {Doc::Access, R"({"entries":[{"endpoint":"e"},{"nodes":[]}]})", false},
      {Doc::Access, R"({"entries":[{"endpoint":"e"}]}{"entries":[]})", false},
      {Doc::Attachment, R"({"detached":["a","a"]})", true},
      {Doc::Attachment, R"({"detached":null})", false},
      {Doc::Attachment, R"({"detached":["a",1]})", false},
      {Doc::Attachment, R"({"detached":["a"],"detached":["b"]})", false},
      {Doc::PeerAddrs, R"({"addrs":{"k":1}})", true},
      {Doc::PeerAddrs, R"({"addrs":{"k":1},"addrs":{"j":2}})", false},
      {Doc::PeerAddrs, R"({"addrs":null})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Rows for one document share its path, and each overwrites the text of the one before.
    write_file(path_of(c.doc), c.text);
    EXPECT_EQ(loads_something(c.doc), c.usable);
  }
}

TEST_F(Documents, saving_over_an_unusable_document_moves_it_aside_first) {
  struct Case {
    const char* what;
    fs::path path;
    // Loads, changes and saves as a caller would, and tells whether the save went through. It is
    // run twice for each document, so it must also work on its own result.
    std::function<bool()> save;
  };
  const Case cases[] = {
      {"subnet", perch::subnet_path(),
       [] {
         auto s = subnet::load();
         const std::uint8_t seed[20] = {1};
         // On the second run the subnet is already there, and create would answer AlreadyExists.
         if (!s.find("new")) {
           EXPECT_TRUE(s.create("new", std::span<const std::uint8_t, 20>(seed), 1));
         }
         return subnet::save(s).has_value();
       }},
      {"roster", perch::roster_path(),
       [] {
         auto r = roster::load();
         // The second run replaces the same member, so the roster does not grow.
         r.add_member("s", "k", "l", "m", std::nullopt, "1", 1);
         return roster::save(r).has_value();
       }},
      {"peer addresses", peeraddrs::path(),
       [] { return peeraddrs::record(peeraddrs::path(), "k", json::Value(1)).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The byte \xff makes the text invalid UTF-8. The file can be opened but not used, so the load
    // gives an empty document and the save has something to move aside.
    const std::string damaged = "{\"one bad byte\": \xff}";
    write_file(c.path, damaged);
    ASSERT_TRUE(c.save());
    // Only the start of the name is fixed, so the moved file is looked up by its prefix.
    auto aside = entries_starting(c.path.parent_path(), c.path.filename().string() + ".unusable-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), damaged);
    // Together with the copy found above, this shows that the damaged text was moved and a new
    // document took its place.
    EXPECT_NE(read_file(c.path), damaged);
    // A second save over the now usable document keeps no further copy.
    ASSERT_TRUE(c.save());
    EXPECT_EQ(
        entries_starting(c.path.parent_path(), c.path.filename().string() + ".unusable-").size(),
        1u);
  }
}

TEST_F(Documents, secrets_are_private_and_created_folders_too) {
  SubnetStore s;
  const std::uint8_t seed[20] = {};
  ASSERT_TRUE(s.create("n", std::span<const std::uint8_t, 20>(seed), 1));
  ASSERT_TRUE(subnet::save(s));
  // 0600 lets only the owner read the seeds, and 0700 closes the folder that the save itself had
  // to make.
  EXPECT_EQ(testing::mode_of(perch::subnet_path()), 0600u);
  EXPECT_EQ(testing::mode_of(identity()), 0700u);
}

TEST_F(Documents, save_into_a_folder_that_cannot_exist_reports_the_failure) {
  // A plain file holds the name of the folder that the saves need, so the folder cannot be made
  // and each save must fail.
  write_file(dir() / "identity", "not a folder");
  auto r = roster::save(RosterStore{});
  ASSERT_FALSE(r);
  // The prefix tells which store failed, so the roster and subnet errors must not be mixed up.
  EXPECT_TRUE(r.error().text().starts_with("roster store io: ")) << r.error().text();
  auto s = subnet::save(SubnetStore{});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("subnet store io: ")) << s.error().text();
  EXPECT_FALSE(peeraddrs::save(PeerAddrStore{}, peeraddrs::path()));
}

TEST_F(Documents, access_list_reports_absent_usable_and_unusable_apart) {
  struct Case {
    const char* what;
    // Changes what the rows before have left on disk, so the order matters: the first row needs an
    // untouched folder, the fifth puts a folder where the file was, and the last clears the parent
    // and puts a file in its place.
    std::function<void()> arrange;
    DocState want;
  };
  const fs::path p = perch::access_path();
  // Absent is for a file that is not there at all. An empty file, a folder under its name or a
  // parent that is a plain file all count as Unusable, so a damaged access list is not taken for
  // one that was never written.
  const Case cases[] = {
      {"missing", [] {}, DocState::Absent},
      {"usable", [&] { write_file(p, R"({"entries":[]})"); }, DocState::Usable},
      {"empty file", [&] { write_file(p, ""); }, DocState::Unusable},
      {"null nodes", [&] { write_file(p, R"({"entries":[{"endpoint":"e","nodes":null}]})"); },
       DocState::Unusable},
      {"a folder in its place",
       [&] {
         fs::remove(p);
         fs::create_directories(p);
       },
       DocState::Unusable},
      {"trust is a file",
       [&] {
         fs::remove_all(p.parent_path());
         write_file(p.parent_path(), "x");
       },
       DocState::Unusable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto loaded = access::load_checked();
    EXPECT_EQ(loaded.state, c.want);
    // The list is empty in each row, the usable one included, so only the state tells the cases
    // apart.
    EXPECT_TRUE(loaded.doc.entries.empty());
  }
}

}  // namespace
}  // namespace zyl::store
