// The strict JSON reader: whatever it accepts holds no raw NUL byte (never
// part of JSON text), and its compact dump reads back as the same value.
#include "fuzz.hpp"
#include "zyl/proto/json.hpp"

using namespace zyl;

ZYL_FUZZ_TARGET(input) {
  auto v = json::parse(input);
  if (!v) return;
  ZYL_FUZZ_CHECK(input.find('\0') == std::string_view::npos);
  const std::string once = json::dump(*v);
  auto again = json::parse(once);
  ZYL_FUZZ_CHECK(again);
  ZYL_FUZZ_CHECK(json::dump(*again) == once);
}
