// Table-driven record reads: each row is a JSON text and either the exact
// value it reads as or the exact error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "zyl/proto/json.hpp"

namespace zyl::testing {

template <class T>
struct ReadCase {
  std::string_view input;
  std::optional<T> want;  // none: the read fails with `error`
  std::string error = {};
};

template <class T>
void check_reads(const std::vector<ReadCase<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto v = json::parse(c.input);
    ASSERT_TRUE(v) << v.error();
    auto r = json::read<T>(*v);
    if (c.want) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace zyl::testing
