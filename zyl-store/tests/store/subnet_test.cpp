// The subnet store: records, seeds, lookups and error texts.
#include "zyl/store/subnet.hpp"

#include <gtest/gtest.h>

#include "support/store_fixture.hpp"
#include "zyl/store/perch.hpp"

namespace zyl::store {
namespace {

using testing::read_file;

// Gives a repeatable seed whose bytes step by 13 and wrap at 256: from 0xf0 they run 240, 253, 10.
// Different starts give different seeds.
SubnetSeed seed_of(std::uint8_t start) {
  SubnetSeed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(start + i * 13);
  return s;
}

class SubnetFile : public testing::StoreTest {};

TEST_F(SubnetFile, created_record_saves_with_defaults_and_seed_survives) {
  SubnetStore s = subnet::load();
  EXPECT_TRUE(s.subnets.empty());
  auto created = s.create("home", seed_of(0xf0), 4);
  ASSERT_TRUE(created);
  // create() hands back a reference to the record inside the store, not to a copy.
  EXPECT_EQ(&created->get(), &s.subnets.back());
  ASSERT_TRUE(subnet::save(s));
  const std::string text = read_file(perch::subnet_path());
  // Optional fields that were never set are left out of the file, whereas hide_new_endpoints is
  // written even when false.
  EXPECT_EQ(text.find("prev_seed_hex"), std::string::npos);
  EXPECT_EQ(text.find("\"user\""), std::string::npos);
  EXPECT_NE(text.find("\"hide_new_endpoints\": false"), std::string::npos);

  auto loaded = subnet::load();
  ASSERT_EQ(loaded.subnets.size(), 1u);
  const auto& r = loaded.subnets[0];
  EXPECT_EQ(r.epoch, 4u);
  EXPECT_EQ(r.seed_bytes(), seed_of(0xf0));
  EXPECT_EQ(r.seed_hex.size(), 40u);
  // Needed beside the digit check below, which an empty string would also pass.
  EXPECT_FALSE(r.created.empty());
  EXPECT_EQ(r.created.find_first_not_of("0123456789"), std::string::npos);
}

// The refused call offers another seed and epoch 9, so any partial overwrite would show in the
// checks that follow.
TEST(SubnetStoreOps, create_refuses_an_existing_name_and_keeps_the_record) {
  SubnetStore s;
  ASSERT_TRUE(s.create("home", seed_of(1), 1));
  auto again = s.create("home", seed_of(2), 9);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "subnet already exists: home");
  ASSERT_EQ(s.subnets.size(), 1u);
  EXPECT_EQ(s.subnets[0].seed_bytes(), seed_of(1));
  EXPECT_EQ(s.subnets[0].epoch, 1u);
  EXPECT_TRUE(s.create("Home", seed_of(3), 1)) << "names compare case-sensitively";
}

TEST(SubnetStoreOps, find_is_exact_and_takes_the_first_of_equal_names) {
  SubnetStore s;
  // Records are pushed directly because create() refuses a second "a". find() returns the first,
  // with seed "x", while records_iter() still yields both.
  s.subnets.push_back({"a", "x", 1, {}, {}, "0", false});
  s.subnets.push_back({"a", "y", 2, {}, {}, "0", false});
  ASSERT_TRUE(s.find("a"));
  EXPECT_EQ(s.find("a")->seed_hex, "x");
  EXPECT_FALSE(s.find("A"));
  EXPECT_FALSE(s.find("a "));
  EXPECT_EQ(subnet::records_iter(s).size(), 2u);
}

TEST(SubnetSeedBytes, takes_forty_hex_digits_in_either_case) {
  const std::string lower = "00112233445566778899aabbccddeeff00112233";
  std::string upper = lower;
  // The cast to unsigned char matters because toupper() is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  SubnetRecord r;
  r.seed_hex = lower;
  const auto want = r.seed_bytes();
  ASSERT_TRUE(want);
  struct Case {
    std::string hex;
    bool ok;
  };
  // The "g" row and the row with a two-byte character both keep 40 bytes, so a length check alone
  // would not reject them.
  const Case cases[] = {
      {upper, true},
      {lower.substr(0, 38), false},
      {lower + "00", false},
      {"g" + lower.substr(1), false},
      {"\xc3\xa9" + lower.substr(2), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    r.seed_hex = c.hex;
    EXPECT_EQ(r.seed_bytes().has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.seed_bytes(), want);
    }
  }
}

TEST(SubnetErrors, texts_name_the_subject) {
  EXPECT_EQ((SubnetError{SubnetError::Kind::NotFound, "x"}).text(), "subnet not found: x");
  EXPECT_EQ((SubnetError{SubnetError::Kind::Io, "disk"}).text(), "subnet store io: disk");
  // Formatting through fmt must give the same text form as text().
  EXPECT_EQ(fmt::format("{}", SubnetError{SubnetError::Kind::AlreadyExists, "y"}),
            "subnet already exists: y");
}

}  // namespace
}  // namespace zyl::store
