// Detached subnets, the identity epoch and the machine name as the store reads them.
#include "zyl/store/attachment.hpp"

#include <gtest/gtest.h>

#include "support/store_fixture.hpp"
#include "zyl/store/perch.hpp"

namespace zyl::store {
namespace {

using testing::EnvGuard;
using testing::write_file;

class Attachment : public testing::StoreTest {};

// Only the names matter to the tests; the other fields are fillers.
SubnetStore three_subnets() {
  SubnetStore s;
  for (const char* n : {"a", "b", "c"}) s.subnets.push_back({n, "", 1, {}, {}, "0", false});
  return s;
}

std::vector<std::string> names(const SubnetStore& s) {
  std::vector<std::string> out;
  for (const auto& r : s.subnets) out.push_back(r.name);
  return out;
}

TEST_F(Attachment, detached_subnets_are_left_out_exactly_by_name) {
  struct Case {
    std::optional<std::string> file;
    std::vector<std::string> kept;
  };
  // Names match exactly, so "B" and "c " detach nothing, and unknown names do no harm. A null list
  // makes the document unusable, which detaches nothing rather than everything.
  const Case cases[] = {
      {std::nullopt, {"a", "b", "c"}},
      {R"({"detached":["b","b"]})", {"a", "c"}},
      {R"({"detached":["B","zz","c "]})", {"a", "b", "c"}},
      {R"({"detached":null})", {"a", "b", "c"}},
      {R"({"detached":["c","a"],"other":1})", {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    // Clears the file of the row before, so that a row without one really runs without one.
    std::filesystem::remove(attachment::path());
    if (c.file) write_file(attachment::path(), *c.file);
    auto att = attachment::load();
    auto s = three_subnets();
    attachment::retain_subnets(att, s);
    EXPECT_EQ(names(s), c.kept);
  }
  auto s = three_subnets();
  // With a predicate, true means keep, the reverse of being listed as detached.
  attachment::retain_subnets(s, [](const SubnetRecord& r) { return r.name != "a"; });
  EXPECT_EQ(names(s), (std::vector<std::string>{"b", "c"}));
}

TEST_F(Attachment, epoch_reads_one_unsigned_decimal_or_zero) {
  struct Case {
    std::optional<std::string> file;
    std::uint64_t want;
  };
  // Blanks around the number are allowed, but not within it or other text after it.
  // 18446744073709551615 is the largest value that fits; one more gives 0 instead of wrapping
  // round, and so do a sign, a fraction and a missing file.
  const Case cases[] = {
      {"42\n", 42},
      {" \t 7 \r\n", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"1 2", 0},
      {"-1", 0},
      {"12abc", 0},
      {"1.5", 0},
      {"", 0},
      {"\xff", 0},
      {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    std::filesystem::remove(perch::epoch_path());
    if (c.file) write_file(perch::epoch_path(), *c.file);
    auto e = load_epoch();
    EXPECT_EQ(e.value(), c.want);
    // The path is reported even when the value fell back to 0.
    EXPECT_EQ(e.path(), perch::epoch_path());
  }
}

TEST(MachineName, is_computername_trimmed_or_none) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> want;
  };
  // Only the ends are trimmed, so "my box" keeps its inner space. Blank text and bytes that are
  // not UTF-8 count as no name, not as an empty one.
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},   {"   ", std::nullopt},
      {" box \n", "box"},           {"my box", "my box"}, {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    EnvGuard guard;
    EnvGuard::set("COMPUTERNAME", c.env);
    EXPECT_EQ(machine_name(), c.want) << c.env.value_or("(unset)");
  }
}

}  // namespace
}  // namespace zyl::store
