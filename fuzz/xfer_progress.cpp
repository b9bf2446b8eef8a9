// Transfer progress files: a record that reads writes back as text that
// reads again to the same record and writes the same bytes.
#include "fuzz.hpp"
#include "zyl/store/xfer.hpp"

using namespace zyl::store;

ZYL_FUZZ_TARGET(text) {
  auto rec = xfer::parse_progress(text);
  if (!rec) return;
  const std::string once = xfer::progress_text(*rec);
  auto again = xfer::parse_progress(once);
  ZYL_FUZZ_CHECK(again);
  ZYL_FUZZ_CHECK(*again == *rec);
  ZYL_FUZZ_CHECK(xfer::progress_text(*again) == once);
}
