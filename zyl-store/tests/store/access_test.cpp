// The access list: first exact match, the empty forms and changes between loads.
#include "zyl/store/access.hpp"

#include <gtest/gtest.h>

#include "support/store_fixture.hpp"
#include "zyl/store/perch.hpp"

namespace zyl::store {
namespace {

using testing::write_file;

class AccessList : public testing::StoreTest {};

TEST_F(AccessList, find_endpoint_takes_the_first_exact_match) {
  // The name "files" stands twice, "only" has neither nodes nor users, and "extra" and "more" are
  // unknown fields, which must not make the list unusable.
  write_file(perch::access_path(),
             R"({"entries":[{"endpoint":"files","nodes":["n1"],"extra":1},)"
             R"({"endpoint":"files","nodes":["n2"]},{"endpoint":"only"}],"more":true})");
  auto a = access::load();
  ASSERT_EQ(a.entries.size(), 3u);
  ASSERT_TRUE(a.find_endpoint("files"));
  EXPECT_EQ(a.find_endpoint("files")->nodes, std::vector<std::string>{"n1"});
  const AccessEntry* only = a.find_endpoint("only");
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->nodes.empty());
  EXPECT_TRUE(only->users.empty());
  // Lookup neither folds case nor trims blanks.
  for (const char* miss : {"Files", "files ", "", "nope"})
    EXPECT_FALSE(a.find_endpoint(miss)) << miss;
}

TEST_F(AccessList, empty_forms_and_changes_between_loads) {
  // Blank text loads as an empty list just as "{}" does, because load hides the state;
  // load_checked is what tells them apart.
  for (const char* text : {"", "  \n", "{}", R"({"entries":[]})"}) {
    write_file(perch::access_path(), text);
    EXPECT_TRUE(access::load().entries.empty()) << text;
  }
  // The same process has already loaded this path, so a list kept from an earlier load would show
  // here.
  write_file(perch::access_path(), R"({"entries":[{"endpoint":"e"}]})");
  EXPECT_EQ(access::load().entries.size(), 1u);
  EXPECT_EQ(access::load_checked().state, DocState::Usable);
}

}  // namespace
}  // namespace zyl::store
