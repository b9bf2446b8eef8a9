// The strict JSON reader: whatever it accepts, its compact dump reads back as
// the same value.
#include "fuzz.hpp"
#include "zyl/proto/json.hpp"

using namespace zyl;

ZYL_FUZZ_TARGET(input) {
  auto v = json::parse(input);
  if (!v) return;
  const std::string once = json::dump(*v);
  auto again = json::parse(once);
  ZYL_FUZZ_CHECK(again);
  ZYL_FUZZ_CHECK(json::dump(*again) == once);
}
